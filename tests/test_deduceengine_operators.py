"""Parse nodes and operators in the engine: a node resolved by its class (operators,
unary operators, parentheses, number and string literals, anything else by its text),
operator chains through the special methods of the first operand, membership,
identity and "not" as bool, classes joined by "|" as a typing union; the literal
support's node text and literal records; the recursion bound of nested nodes."""
import pytest

from deduceengine_support import make_engine, module_scope, outcomes_in_subprocess  # noqa: F401
from pysource import deducectx, deduceengine, symrec, treeprobe

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

SOURCE = '''\
x = 1
f = 1.5
s = {1}
d = {"k": 1}
class C:
    pass
'''


def result(records):
    return deducectx.ResolveResult(frozenset(records), None)


class OpEngine(deduceengine.CTurboDeduceEngineImpl):
    """The engine with the attribute and call steps it is asked for kept.  With
    `scripted_attrs` every attribute step answers one marker record named after its
    trailer, and the call step answers the records it was given; `resolves` scripts
    ResolveToResult for some texts (text -> records)."""

    def __init__(self, py_engine, mgr):
        super().__init__(py_engine, mgr)
        self.attrs = []
        self.calls = []
        self.asked = []
        self.resolves = {}
        self.scripted_attrs = False

    def ResolveToResult(self, fully_scoped, ctx=None):
        self.asked.append(fully_scoped.name)
        if fully_scoped.name in self.resolves:
            return result(self.resolves[fully_scoped.name])
        return super().ResolveToResult(fully_scoped, ctx)

    def _ResolveGetAttr(self, base_result, base_term, trailer, ctx):
        self.attrs.append((frozenset(base_result.resolved), base_term, trailer))
        if self.scripted_attrs:
            return result({marker(self, "attr" + trailer)})
        return super()._ResolveGetAttr(base_result, base_term, trailer, ctx)

    def _ResolveCall(self, base_result, base_term, trailer, ctx):
        self.calls.append((frozenset(base_result.resolved), base_term, trailer))
        return result({marker(self, "called")})


def marker(e, name):
    return symrec.SingleResolvedInfo(b":c" + name.encode(), e.mod.loc, "", None)


@pytest.fixture
def e(scanned):
    folder = scanned({"m.py": SOURCE})
    engine = OpEngine(folder.fMgr.fDeduceEngine, folder.fMgr)
    engine.folder = folder
    engine.mod = symrec.Scope(folder.Loc("m.py"), "")
    yield engine
    engine.destroy()


def whole_context(e, text):
    """A context whose request resolves `text` in the module, as ResolveToResult sets it."""
    ctx = e.NewContext()
    ctx.fWholeExpr = e.mod.ExprIn(text)
    return ctx


def resolve(e, text, ctx=None):
    node = deduceengine.ParseTextToNode(text)
    assert node is not None, text
    own = ctx is None
    ctx = ctx or whole_context(e, text)
    try:
        return e._ResolveNode(node, e.mod, ctx)
    finally:
        if own:
            ctx.Done()


def names(r):
    return {(s.ibytes, s.scope_name) for s in r.resolved}


def shared_empty(e):
    """The module's shared empty result, as a resolution past its deadline answers (of
    a name never resolved, so never cached)."""
    return e.ResolveToResult(symrec.FullyScopedName(e.mod.loc, "", "never_resolved", False),
                             e.NewContext(end_time=1.0))


def builtin(name, value=None):
    return (b":t" + name.encode() + b"|0|:" + (b" " + value.encode() if value else b""), "")


# ---------------------------------------------------------------------------
# Parse-node resolution.

@pytest.mark.parametrize("text, expected", [
    ("1", {builtin("int")}),
    ("0x1f", {builtin("int")}),
    ("1.5", {builtin("float")}),
    ("1e3", {builtin("float")}),
    ("x", {builtin("int", "1")}),          # a name: resolved by its text
    ("(x)", {builtin("int", "1")}),        # one pair of parentheses unwrapped
    ("((x))", {builtin("int", "1")}),      # two pairs, twice
    ("(1.5)", {builtin("float")}),
    ("C", {(b":cC|0|()", "")}),
    ("not x", {builtin("bool")}),
    ("x or x", set()),                     # boolean operators yield nothing
    ("x and 1", set()),
])
def test_nodes_by_class(e, text, expected):
    assert names(resolve(e, text)) == expected


@pytest.mark.parametrize("version, cases", [
    ((3, 12, 0), [("'a'", "str"), ('"""a"""', "str"), ("u'a'", "str"), ("r'a'", "str"),
                  ("f'a'", "str"), ("b'a'", "bytes"), ("rb'a'", "bytes"),
                  # Prefix letters of either case, r aside.
                  ("B'a'", "bytes"), ("Rb'a'", "bytes"), ("rB'a'", "bytes"), ("BR'a'", "bytes"),
                  ("U'a'", "str"), ("F'a'", "str"),
                  ("t'a'", symrec.builtintypenames.kTemplateClass),
                  ("T'a'", symrec.builtintypenames.kTemplateClass),
                  ("Rt'a'", symrec.builtintypenames.kTemplateClass)]),
    ((2, 7, 18), [("'a'", "str"), ("b'a'", "str"), ("B'a'", "str"), ("u'a'", "unicode"),
                  ("U'a'", "unicode"), ("ur'a'", "unicode"), ("UR'a'", "unicode"),
                  ("r'a'", "str")]),
])
def test_string_literal_classes(scanned, version, cases):
    folder = scanned({"m.py": "x = 1\n"}, version_triple=version)
    e = folder.fEngine
    mod = symrec.Scope(folder.Loc("m.py"), "")
    builtins = folder.fMgr.fLocCache.GetBuiltinLoc()
    for text, cls in cases:
        ctx = e.NewContext()
        r = e._ResolveNode(deduceengine.ParseTextToNode(text), mod, ctx)
        named = symrec.EnsureScopeNameIndicies(cls)
        assert {(s.ibytes, s.loc) for s in r.resolved} == {
            (b":t" + named.encode() + b":", builtins)}, text
        ctx.Done()


def test_without_a_builtins_module_literals_and_not_give_a_new_empty_result(make_engine):
    e = make_engine()
    assert e._fLocCache.GetBuiltinLoc() is None
    scope = module_scope()
    ctx = e.NewContext()
    shared = e._ResolveNode(deduceengine.ParseTextToNode("a or b"), scope, ctx)
    assert shared.resolved == frozenset()
    for text in ("1", "1.5", "'a'"):
        r = e._ResolveNode(deduceengine.ParseTextToNode(text), scope, ctx)
        assert r.resolved == frozenset() and r is not shared, text
    # No bool record either: "not" answers a new empty result, which leaves the
    # operator expression's set empty, and so the shared one.
    node = deduceengine.ParseTextToNode("a")
    r = e._FindResolvedForUnaryOperator("not", node, scope, ctx)
    assert r.resolved == frozenset() and r is not shared
    assert e._ResolveNode(deduceengine.ParseTextToNode("not a"), scope, ctx) is shared
    ctx.Done()


def test_an_empty_pair_of_parentheses_has_no_text_and_so_no_result(e):
    # Two children: not unwrapped; the converter renders no text for it.
    assert resolve(e, "()") is shared_empty(e)
    assert e.asked == ["never_resolved"]


@pytest.mark.parametrize("text, asked", [
    ("x.real", "x.real"),
    ("C()", "C()"),             # a call with its arguments left out
    ("C(x, 1)", "C()"),
    ("len('abc')", "len()"),
    ("{1: x}", "{}"),           # displays too
    ("[x, 1]", "[x,1]"),        # an emptied list display is taken whole
])
def test_other_nodes_are_resolved_by_their_text_without_nested_parts(e, text, asked):
    e.resolves = {asked: {marker(e, "found")}}
    assert names(resolve(e, text)) == {(b":cfound", "")}
    assert e.asked[0] == asked


@pytest.mark.parametrize("text, asked", [
    ("d['k']", "d['k']"),
    ("d[x]", "d[x]"),
    ("x[1:2]", "x[1: 2]"),
    ("C()[0]", "C()[0]"),
    ("dict[str, int]", "dict[str,int]"),
])
def test_an_emptied_subscript_is_resolved_whole(e, text, asked):
    # "d[]" would read as an item of iterating d: the whole text is resolved instead
    # (its prefixes after it, by the driver).
    resolve(e, text)
    assert e.asked[0] == asked and "[]" not in "".join(e.asked)


def test_a_subscripted_operand_adds_through_its_value_not_a_key(e):
    e.scripted_attrs = True
    e.resolves = {"d['k']": {marker(e, "value")}}
    assert names(resolve(e, "d['k'] + 1")) == {(b":ccalled", "")}
    assert e.asked[0] == "d['k']"
    assert e.attrs == [(frozenset({marker(e, "value")}), None, ".__add__")]


def test_a_parenthesized_tuple_resolves_its_inner_node(e):
    class Seeing(OpEngine):
        def _ResolveNode(self, node, scope, ctx):
            self.seen.append(type(node).__name__)
            return super()._ResolveNode(node, scope, ctx)
    engine = Seeing(e.folder.fMgr.fDeduceEngine, e.folder.fMgr)
    engine.mod, engine.seen = e.mod, []
    resolve(engine, "(x, 1)")
    assert engine.seen == ["CAtom", "CTestListStarExpr"]
    engine.destroy()


@pytest.mark.parametrize("node, error", [
    (None, None),           # no node, no text: the shared empty result
    ("x", TypeError),
    (5, TypeError),
])
def test_bad_nodes(e, node, error):
    ctx = e.NewContext()
    if error is None:
        assert e._ResolveNode(node, e.mod, ctx) is shared_empty(e)
    else:
        with pytest.raises(error):
            e._ResolveNode(node, e.mod, ctx)
    with pytest.raises(TypeError):
        e._FindResolvedForUnaryOperator(b"-", deduceengine.ParseTextToNode("x"), e.mod, ctx)
    ctx.Done()


def test_the_driver_resolves_a_parenthesized_first_part_as_a_node(e):
    e.scripted_attrs = True
    ctx = e.NewContext()
    r = e.ResolveToResult(e.mod.ExprIn("(x + 1).real"), ctx)
    assert [t for _, _, t in e.attrs] == [".__add__", ".real"]
    assert e.attrs[1][0] == frozenset({marker(e, "called")})
    assert names(r) == {(b":cattr.real", "")}
    ctx.Done()


def test_resolution_by_text_goes_through_the_resolved_cache(e):
    ctx = e.NewContext()
    first = resolve(e, "x", ctx)
    assert resolve(e, "x", ctx) is first
    ctx.Done()


def test_parse_node_resolution_in_an_inner_scope(scanned):
    folder = scanned({"m.py": "x = 1\ndef g():\n    x = 1.5\n    return x\n"})
    e = folder.fEngine
    ctx = e.NewContext()
    inner = symrec.Scope(folder.Loc("m.py"), "g|0|")
    r = e._ResolveNode(deduceengine.ParseTextToNode("(x)"), inner, ctx)
    assert {s.ibytes for s in r.resolved} == {b":tfloat|0|: 1.5"}
    ctx.Done()


# ---------------------------------------------------------------------------
# Operators.

BINARY = [("==", ".__eq__"), ("!=", ".__ne__"), ("<>", ".__ne__"), ("<", ".__lt__"),
          ("<=", ".__le__"), (">", ".__gt__"), (">=", ".__ge__"), ("+", ".__add__"),
          ("-", ".__sub__"), ("*", ".__mul__"), ("@", ".__matmul__"), ("/", ".__truediv__"),
          ("//", ".__floordiv__"), ("%", ".__mod__"), ("**", ".__pow__"), ("&", ".__and__"),
          ("|", ".__or__"), ("^", ".__xor__"), ("<<", ".__lshift__"), (">>", ".__rshift__")]
UNARY = [("-", ".__neg__"), ("+", ".__pos__"), ("~", ".__invert__")]


class Chain(treeprobe.COperatorExpression):
    """An operator chain built by hand: terms parsed from `terms`, the operators `ops`."""

    def GetTermCount(self):
        return len(self.terms)

    def GetTerm(self, i):
        return self.terms[i]

    def GetOperatorStr(self, i):
        return self.ops[i] if i < len(self.ops) else None


def chain(terms, ops):
    node = Chain()
    node.terms = [deduceengine.ParseTextToNode(t) for t in terms]
    node.ops = ops
    return node


@pytest.mark.parametrize("op, slot", BINARY)
@pytest.mark.parametrize("parsed", [True, False])
def test_binary_operators_call_the_first_operands_special_method(e, op, slot, parsed):
    e.scripted_attrs = True
    ctx = e.NewContext()
    node = deduceengine.ParseTextToNode(f"x {op} s") if parsed else chain(["x", "s"], [op])
    r = e._ResolveNode(node, e.mod, ctx)
    x = frozenset(resolve(e, "x").resolved)
    assert e.attrs == [(x, None, slot)]
    assert e.calls == [(frozenset({marker(e, "attr" + slot)}), None, "()")]
    assert names(r) == {(b":ccalled", "")}
    if op != "|":           # the union test reads the operands' texts first
        assert "s" not in e.asked       # the right operand takes no part
    ctx.Done()


@pytest.mark.parametrize("op, slot", UNARY)
def test_unary_operators_call_the_operands_special_method(e, op, slot):
    e.scripted_attrs = True
    assert names(resolve(e, f"{op}x")) == {(b":ccalled", "")}
    assert e.attrs == [(frozenset(resolve(e, "x").resolved), None, slot)]
    assert e.calls == [(frozenset({marker(e, "attr" + slot)}), None, "()")]


@pytest.mark.parametrize("text, base", [
    ("x ** 2", "x"),
    ("x.real ** 2", "x.real"),
    ("x ** s ** 2", "x"),           # the exponent, itself a power, takes no part
    ("d['k'] ** 2", "d['k']"),      # a subscripted base taken whole
])
def test_a_power_goes_through_its_bases_pow(e, text, base):
    # A power parses as an atom with an exponent; its text leaves the exponent out, so
    # read as text it would be its base (x ** 2 would have x's literal value).
    e.scripted_attrs = True
    e.resolves = {"d['k']": {marker(e, "value")}}
    assert names(resolve(e, text)) == {(b":ccalled", "")}
    assert e.asked[0] == base and "s" not in e.asked
    assert [t for _, _, t in e.attrs if t != ".real"] == [".__pow__"]


def test_a_power_of_nothing_is_the_shared_empty_result(e):
    assert resolve(e, "nosuchname ** 2") is shared_empty(e)
    assert e.attrs == [] and e.calls == []


@pytest.mark.parametrize("op", ["in", "not in", "is", "is not"])
def test_membership_and_identity_give_bool_after_the_left_operand(e, op):
    assert names(resolve(e, f"x {op} s")) == {builtin("bool")}
    assert e.asked == ["x"] and e.attrs == [] and e.calls == []
    e.asked.clear()
    assert resolve(e, f"nosuchname {op} s") is shared_empty(e)   # an empty left side


def test_not_gives_bool_without_resolving_its_operand(e):
    assert names(resolve(e, "not nosuchname")) == {builtin("bool")}
    assert e.asked == []


def test_the_special_methods_of_the_builtin_class_are_found(e):
    resolve(e, "x + 1")
    ((base, term, trailer),) = e.calls
    assert (term, trailer) == (None, "()")
    assert {chr(s.kind) for s in base} <= {"m", "d", "U"} and base
    assert all(b"__add__" in (s.scope_name.encode() + s.ibytes) for s in base)


@pytest.mark.parametrize("text", [
    "nosuchname + 1",       # the first operand resolves to nothing
    "C - 1",                # its class has no such special method
])
def test_nothing_to_call_gives_the_shared_empty_result(e, text):
    assert resolve(e, text) is shared_empty(e)
    assert e.calls == []


def test_a_chain_folds_left_to_right(e):
    e.scripted_attrs = True
    r = resolve(e, "x < s < d")
    assert [t for _, _, t in e.attrs] == [".__lt__", ".__lt__"]
    # The second comparison's method is looked up on the first one's call result.
    assert e.attrs[1][0] == frozenset({marker(e, "called")})
    assert names(r) == {(b":ccalled", "")}
    assert e.asked == ["x"]


def test_a_chain_mixing_arithmetic_and_membership(e):
    e.scripted_attrs = True
    assert names(resolve(e, "x + 1 in s")) == {builtin("bool")}
    assert [t for _, _, t in e.attrs] == [".__add__"]
    assert names(resolve(e, "x in s and x")) == set()


def test_an_empty_step_ends_the_chain(e):
    class Once(OpEngine):
        def _ResolveCall(self, base_result, base_term, trailer, ctx):
            self.calls.append(trailer)
            return result(set()) if len(self.calls) == 1 else result({marker(self, "late")})
    engine = Once(e.folder.fMgr.fDeduceEngine, e.folder.fMgr)
    engine.mod, engine.scripted_attrs = e.mod, True
    assert resolve(engine, "x + 1 + 2") is shared_empty(engine)
    assert engine.calls == ["()"]
    engine.destroy()


def test_slot_results(e):
    ctx = e.NewContext()
    x = e.ResolveToResult(e.mod.ExprIn("x"), ctx)
    r = e._FindResolvedsForSlotResult(x, ".__neg__", deduceengine.ParseTextToNode("s"), ctx)
    assert names(r) == {(b":ccalled", "")}
    assert [(t, term) for _, term, t in e.calls] == [("()", None)]
    assert e._FindResolvedsForSlotResult(x, ".__nosuch__", None, ctx) is shared_empty(e)
    assert e._FindResolvedsForSlotResult(shared_empty(e), ".__neg__", None, ctx) is \
        shared_empty(e)
    assert len(e.calls) == 1
    ctx.Done()


@pytest.mark.parametrize("args, error", [
    ((None, ".__neg__", None), AttributeError),
    ((1, ".__neg__", None), TypeError),
    (("x", b".__neg__", None), TypeError),
])
def test_slot_result_bad_arguments(e, args, error):
    ctx = e.NewContext()
    if args[0] == "x":
        args = (e.ResolveToResult(e.mod.ExprIn("x"), ctx),) + args[1:]
    with pytest.raises(error):
        e._FindResolvedsForSlotResult(*args, ctx)
    ctx.Done()


def test_operator_expression_adds_to_the_callers_set(e):
    ctx = e.NewContext()
    node = deduceengine.ParseTextToNode("x is s")
    kept = marker(e, "kept")
    found = {kept}
    assert e._AddResolvedsForOperatorExpressionNode(found, node, e.mod, ctx) is None
    assert {r.ibytes for r in found} == {b":ckept", b":tbool|0|:"}
    with pytest.raises(TypeError):
        e._AddResolvedsForOperatorExpressionNode(found, deduceengine.ParseTextToNode("x"),
                                                 e.mod, ctx)
    with pytest.raises(TypeError):
        e._AddResolvedsForOperatorExpressionNode(frozenset(), node, e.mod, ctx)
    ctx.Done()


def test_unary_operator_entry(e):
    ctx = e.NewContext()
    term = deduceengine.ParseTextToNode("nosuchname")
    assert names(e._FindResolvedForUnaryOperator("not", term, e.mod, ctx)) == {builtin("bool")}
    assert e.asked == []
    assert e._FindResolvedForUnaryOperator("-", term, e.mod, ctx) is shared_empty(e)
    assert e.asked[0] == "nosuchname"
    ctx.Done()


CHECKS = '''\
import sys
sys.path[:0] = {paths!r}
from pysource import deduceengine, manager, symrec
factory = manager.CAnalysisFactory(stdlib_dir=None, version_triple=(3, 12, 0))
mgr = manager.CreateAnalysisMgr(factory)
e = mgr.CreateDeduceEngine()._fTurboEngine
ctx = e.NewContext()
term = deduceengine.ParseTextToNode("a")
for op in ("!", "not in"):
    try:
        r = e._FindResolvedForUnaryOperator(op, term, None, ctx)
        print("outcome:", len(r.resolved), r.typing_replaced is None)
    except AssertionError as err:
        print("outcome: AssertionError", err.args)
'''


@pytest.mark.parametrize("flags, expected", [
    ([], ["AssertionError ()", "AssertionError ()"]),
    (["-O"], ["0 False", "0 False"]),      # the shared empty result
])
def test_an_unknown_unary_operator_is_checked_only_with_assertions_on(flags, expected):
    outcomes, errors = outcomes_in_subprocess(CHECKS, flags)
    assert outcomes == expected, errors


# ---------------------------------------------------------------------------
# Classes joined by "|".

def union_names(r):
    return {(s.ibytes, s.loc) for s in r.resolved}


def read_in_typing(e, union):
    """The union's subscripts as the typing module reads them: each term but None
    carries the module's location and top level (this engine knows no builtins)."""
    encoded = symrec.EncodeUrl(e.mod.loc.fUrl)
    url = encoded.decode() if isinstance(encoded, bytes) else encoded
    terms = symrec.SplitSubscripts(union)
    return "[%s]" % ",".join(t if t == "None" else "(:u%s :s %s)" % (url, t) for t in terms)


@pytest.mark.parametrize("text, resolves, union", [
    ("int | None", {}, "[int,None]"),
    ("None | int", {}, "[None,int]"),          # terms in order; the class second is enough
    ("int | str | C", {}, "[int,str,C]"),
    ("C | x", {}, "[C,x]"),
    # An emptied subscript is taken whole, never read as the iteration of list.
    ("list[int] | None", {"list[int]": "cls"}, "[list[int],None]"),
    ("dict[str, int] | None", {"dict[str,int]": "cls"}, "[dict[str,int],None]"),
])
def test_a_union_of_classes(e, text, resolves, union):
    e.resolves = {k: {marker(e, "cls")} for k in resolves}
    r = resolve(e, text)
    typing = e.folder.fMgr.fLocCache.GetTypingLoc()
    assert union_names(r) == {(b":cUnion" + read_in_typing(e, union).encode(), typing)}
    assert r.typing_replaced is None
    assert e.attrs == []


def test_the_class_test_ends_at_the_first_class(e):
    ctx = whole_context(e, "C | x | nosuchname")
    node = deduceengine.ParseTextToNode("C | x | nosuchname")
    r = e._FindResolvedForOrTypingUnionExpr(node, e.mod, ctx)
    assert {s.ibytes for s in r.resolved} == {
        b":cUnion" + read_in_typing(e, "[C,x,nosuchname]").encode()}
    assert e.asked == ["C"]
    ctx.Done()


@pytest.mark.parametrize("text", [
    "x | 1",          # instances only: the ordinary operator
    "s | s",
    ("C", "x", "+"),  # another operator in the chain (built by hand: C | x + ...)
    "x",              # one term
])
def test_not_a_union_of_classes(e, text):
    ctx = e.NewContext()
    node = (deduceengine.ParseTextToNode(text) if isinstance(text, str)
            else chain(text[:2], ["|", text[2]]))
    if not isinstance(node, treeprobe.COperatorExpression):
        with pytest.raises(TypeError):
            e._FindResolvedForOrTypingUnionExpr(node, e.mod, ctx)
    else:
        assert e._FindResolvedForOrTypingUnionExpr(node, e.mod, ctx) is None
    ctx.Done()


def test_instances_joined_by_bar_resolve_through_or(e):
    e.scripted_attrs = True
    assert names(resolve(e, "s | s")) == {(b":ccalled", "")}
    assert [t for _, _, t in e.attrs] == [".__or__"]


def test_an_operand_without_text_is_left_out(e):
    # A unary minus has no text without its nested parts.
    r = resolve(e, "C | -x | None")
    assert {s.ibytes for s in r.resolved} == {b":cUnion" + read_in_typing(e, "[C,None]").encode()}


def test_the_typing_support_prefixes_subscripts_for_the_typing_module(e):
    t = e._fTypingSupportImpl
    typing_top = symrec.Scope(e.folder.fMgr.fLocCache.GetTypingLoc(), "")
    ctx = whole_context(e, "int | None")
    try:
        assert t._PrefixSubscripts("[int,None]", typing_top, ctx) == read_in_typing(e, "[int,None]")
        assert t._PrefixSubscripts("[a]", e.mod, ctx, from_scope=e.mod, in_literal=True) == "[a]"
    finally:
        ctx.Done()


# ---------------------------------------------------------------------------
# The literal support.

@pytest.mark.parametrize("text, expected", [
    ("a", "a"),
    ("a.b.c", "a.b.c"),
    ("()", None),
    ("(a)", None),              # parentheses kept: no text of a name

    ("x + y", None),
    ("f(x)", "f()"),
    ("d['k']", "d[]"),
    ("a[1][2].b(c)", "a[][].b()"),
    ("f(g(x))[h[1]]", "f()[]"),
    ("'abc'", "''"),
    ("[1, 2]", "[]"),
    ("{1: 2}", "{}"),
])
def test_text_without_nested_parts(e, text, expected):
    lit = e._fLiteralSupport
    assert lit.TextForNodeWithoutNested(deduceengine.ParseTextToNode(text)) == expected


def test_text_without_nested_parts_of_nothing(e):
    lit = e._fLiteralSupport
    assert lit.TextForNodeWithoutNested(None) is None
    with pytest.raises(TypeError):
        lit.TextForNodeWithoutNested("a")
    with pytest.raises(TypeError):
        lit.TextForNodeWithoutNested()


@pytest.mark.parametrize("cls_name, literal, expected", [
    ("int", None, b":tint|0|:"),
    ("int|0|", None, b":tint|0|:"),
    ("bool", None, b":tbool|0|:"),
    ("int", "42", b":tint|0|: 42"),
    ("str", "'a b'", b":tstr|0|: 'a b'"),
    ("tuple|0|[int]", "(1,)", b":ttuple|0|[int]: (1,)"),    # subscripts: the record alone
    (None, None, None),                                      # no class: nothing
])
def test_literal_records(e, cls_name, literal, expected):
    lit = e._fLiteralSupport
    found = set()
    assert lit._AddResolvedsForLiteral(found, cls_name, literal, e.mod, None) is None
    builtins = e.folder.fMgr.fLocCache.GetBuiltinLoc()
    if expected is None:
        assert found == set()
    else:
        (r,) = found
        assert (r.ibytes, r.loc, r.scope_name, r.conditional) == (expected, builtins, "", None)


@pytest.mark.parametrize("cls_name, literal, expected", [
    # A tuple of hinted elements: the instance of its specialized class alone.
    ("tuple", "(1.5, 2.5)", {(b":i", "tuple|0|[float|0|,float|0|]")}),
    # A dict of classed keys and values: its inferred hint beside the literal type.
    ("dict", "{1: 2}", {(b":Ydict|0|[int|0|, int|0|]", ""), (b":tdict|0|: {1: 2}", "")}),
    (None, "42", {(b":tint|0|: 42", "")}),                   # the class from the text
])
def test_literal_records_of_displays_and_found_classes(e, cls_name, literal, expected):
    found = set()
    # Read where the specialized tuple class lives, its element hints need no prefixes.
    builtins = e.folder.fMgr.fLocCache.GetBuiltinLoc()
    ctx = e.NewContext()
    ctx.fWholeExpr = symrec.Scope(builtins, "").ExprIn(literal)
    try:
        e._fLiteralSupport._AddResolvedsForLiteral(found, cls_name, literal, e.mod, ctx)
    finally:
        ctx.Done()
    assert {(r.ibytes, r.scope_name) for r in found} == expected


def test_literal_records_without_a_builtins_module(make_engine):
    e = make_engine()
    found = set()
    e._fLiteralSupport._AddResolvedsForLiteral(found, "int", None, None, None)
    assert found == set()


@pytest.mark.parametrize("args, error", [
    ((frozenset(), "int", None, None, None), TypeError),
    ((set(), b"int", None, None, None), TypeError),
    ((set(), "int", None, None), TypeError),
    ((None, "int", None, None, None), TypeError),
])
def test_literal_records_bad_arguments(e, args, error):
    with pytest.raises(error):
        e._fLiteralSupport._AddResolvedsForLiteral(*args)


# ---------------------------------------------------------------------------
# Bounds.

DEEP = 10_000


def test_ten_thousand_nested_parentheses(e):
    ctx = e.NewContext()
    r = resolve(e, "(" * DEEP + "x" + ")" * DEEP, ctx)
    # Within the interpreter's bound: unwrapped to the name.
    assert names(r) == {builtin("int", "1")}
    assert not ctx.fIncomplete
    ctx.Done()


def test_nesting_past_the_interpreters_bound_is_recursive_inference(e):
    class Overriding(OpEngine):
        def _ResolveNode(self, node, scope, ctx):
            return super()._ResolveNode(node, scope, ctx)
    engine = Overriding(e.folder.fMgr.fDeduceEngine, e.folder.fMgr)
    engine.mod = e.mod
    ctx = engine.NewContext()
    # Each level is a Python frame too: the interpreter's recursion limit ends it.
    r = resolve(engine, "(" * DEEP + "x" + ")" * DEEP, ctx)
    assert r.resolved == frozenset()
    assert (ctx.fIncomplete, ctx.fReasonIncomplete) == (True, "recursive-inference")
    ctx.Done()
    engine.destroy()


class LoopFactor(treeprobe.CFactorExpr):
    """A unary minus whose operand is itself."""

    def GetChildText(self, i):
        return "-"

    def GetChild(self, i):
        return self


class LoopSum(treeprobe.COperatorExpression):
    """A sum whose first term is itself."""

    def GetTermCount(self):
        return 2

    def GetTerm(self, i):
        return self

    def GetOperatorStr(self, i):
        return "+" if i == 0 else None


class LoneMinus(treeprobe.CFactorExpr):
    """A unary minus without its operand."""

    def GetChildText(self, i):
        return "-" if i == 0 else None

    def GetChild(self, i):
        return None


def test_missing_operands_give_the_shared_empty_result(e):
    ctx = e.NewContext()
    assert e._ResolveNode(LoneMinus(), e.mod, ctx) is shared_empty(e)
    lone_not = chain([], ["not"])
    lone_not.terms = [None]                 # one term, and that one missing
    assert e._ResolveNode(lone_not, e.mod, ctx) is shared_empty(e)
    assert e._ResolveNode(chain([], []), e.mod, ctx) is shared_empty(e)    # no terms
    assert e.attrs == [] and e.calls == [] and not ctx.fIncomplete
    ctx.Done()


@pytest.mark.parametrize("node_class", [LoopFactor, LoopSum])
def test_a_cyclic_tree_ends_as_recursive_inference(e, node_class):
    ctx = e.NewContext()
    r = e._ResolveNode(node_class(), e.mod, ctx)
    assert r.resolved == frozenset()
    assert (ctx.fIncomplete, ctx.fReasonIncomplete) == (True, "recursive-inference")
    ctx.Done()
    # A fresh context is not marked.
    ctx = e.NewContext()
    assert names(resolve(e, "not x", ctx)) == {builtin("bool")} and not ctx.fIncomplete
    ctx.Done()


def test_a_long_sum_past_the_deadline(e):
    ctx = e.NewContext(end_time=1.0)
    r = resolve(e, " + ".join(["x"] * DEEP), ctx)
    assert r.resolved == frozenset()
    assert ctx.fReasonIncomplete == "out-of-time"
    assert e.calls == []
    ctx.Done()


def test_a_long_sum_in_time(e):
    e.scripted_attrs = True
    r = resolve(e, " + ".join(["x"] * DEEP))
    assert names(r) == {(b":ccalled", "")}
    assert len(e.calls) == DEEP - 1
