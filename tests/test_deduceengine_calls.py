"""Calls in the engine: the call trailer over the callables of its base, what one
callable yields (Type[X] hints, declared return hints, recorded return and yield
values), the builtins whose result depends on their arguments (object.__new__, super,
type), the context-manager transform of decorated generator functions, and the
supports a call reaches (callables, special cases, typed literals)."""
import sys

import pytest

import _deduceiter_probe as probe
from deduceengine_support import resolve
from pysource import deducecalls, deducectx, deduceengine, srccodetools, symrec

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

SOURCE = '''\
import sys
import contextlib
class Foo:
    pass
class Bar:
    pass
if sys.argv:
    cls = Foo
    val = 1
else:
    cls = Bar
    val = ""
class C:
    def meth(self):
        return 1
class A:
    pass
class B(A):
    def meth(self):
        def inner():
            return super()
        return super()
    attr = super()
def one():
    return 1
def two():
    return one
def nothing():
    pass
def loop():
    return loop
def gen():
    yield 1
    return ""
@contextlib.contextmanager
def managed():
    yield ""
def contextmanager(f):
    return f
@contextmanager
def own_managed():
    yield ""
def super():
    return 1
def outer():
    return super()
'''


class Engine(deduceengine.CTurboDeduceEngineImpl):
    """The engine with what a test scripts: `answers` gives the records of a term's
    text (in any scope), recorded as a step of the context with `record_steps`;
    `hints` the records of a hint text; `asked` keeps every term resolved and
    `expanded` every term whose result is expanded."""

    def __init__(self, py_engine, mgr):
        super().__init__(py_engine, mgr)
        self.answers = {}
        self.hints = {}
        self.asked = []
        self.expanded = []
        self.record_steps = False

    def ResolveToResult(self, fully_scoped, ctx=None):
        self.asked.append(fully_scoped.name)
        found = self.answers.get(fully_scoped.name)
        if found is not None:
            result = deducectx.ResolveResult(frozenset(found), None)
            if self.record_steps:               # as a resolution of its own records it
                ctx.AddResolutionStep(fully_scoped, result.resolved)
            return result
        return super().ResolveToResult(fully_scoped, ctx)

    def ResolveHint(self, term, ctx):
        if term.name in self.hints:
            self.asked.append(("hint", term.scope_name, term.name))
            return frozenset(self.hints[term.name])
        return super().ResolveHint(term, ctx)

    def _EnsureTypingReplaced(self, term, result, ctx):
        self.expanded.append(term)
        return super()._EnsureTypingReplaced(term, result, ctx)


@pytest.fixture
def make(scanned):
    made = []

    def build(source=SOURCE, version_triple=None):
        folder = scanned({"m.py": source}, version_triple=version_triple)
        engine = Engine(folder.fMgr.fDeduceEngine, folder.fMgr)
        folder.fMgr.fAnalysisFactory.emit("import-resolution-changed")
        engine.folder = folder
        engine.loc = folder.Loc("m.py")
        made.append(engine)
        return engine
    yield build
    for engine in made:
        engine.destroy()


@pytest.fixture
def e(make):
    return make()


def term(e, name, scope=""):
    return symrec.FullyScopedName(e.loc, scope, name)


def shown(records):
    return sorted((chr(s.kind), s.ibytes.decode(), s.scope_name) for s in records)


def inst(name):
    return ("i", ":i", name)


def record(e, ibytes, scope_name="", condition=None):
    return symrec.SingleResolvedInfo(ibytes, e.loc, scope_name, condition)


def one_record(e, name, scope=""):
    (r,) = resolve(e, name, scope).resolved
    return r


def result_of(*records):
    return deducectx.ResolveResult(frozenset(records), None)


def shared_empty(e):
    return resolve(e, "nosuchname")


def in_context(e, scope=""):
    """A context whose whole expression stands in `scope`, as during a resolution."""
    ctx = e.NewContext()
    ctx.SetWholeExpr(term(e, "x", scope), False)
    return ctx


def call_one(e, callable_record, trailer="()", scope=""):
    out = set()
    e._AddResolvedsForSingleCallable(out, callable_record, trailer, in_context(e, scope))
    return out


# ---------------------------------------------------------------------------
# The call trailer.

@pytest.mark.parametrize("expr, expected", [
    ("C()", [inst("C|0|")]),                 # a class gives its instance
    ("one()", [inst("int|0|")]),             # the returned literal as an instance
    ("two()()", [inst("int|0|")]),           # a def returned by a call, called
    ("C().meth()", [inst("int|0|")]),
    ("cls()", [inst("Bar|0|"), inst("Foo|0|")]),
    ("nothing()", []),                       # no recorded return value
    ("sys()", []),                           # a module is not called
    ("C()()", []),                           # nor an instance
])
def test_call_of_each_kind_of_base(e, expr, expected):
    assert shown(resolve(e, expr).resolved) == expected


@pytest.mark.parametrize("trailer", ["", "(", ")", "x", "(x", "x)", "[0]", ".x"])
def test_not_a_call_trailer_gives_the_shared_empty_result_unexpanded(e, trailer):
    base = resolve(e, "C")
    r = e._ResolveCall(base, term(e, "C"), trailer, e.NewContext())
    assert r is shared_empty(e) and e.expanded == []


def test_an_empty_base_gives_the_shared_empty_result(e):
    special = Special({})
    probe.set_engine_member(e, "_fSpecialCasedTypesSupport", special)
    r = e._ResolveCall(result_of(), None, "()", e.NewContext())
    assert r is shared_empty(e) and special.asked == []


def test_no_callable_selected_gives_a_new_empty_result(e):
    r = e._ResolveCall(resolve(e, "sys"), term(e, "sys"), "()", e.NewContext())
    assert r.resolved == frozenset() and r is not shared_empty(e) and r.typing_replaced is None


class Special(probe.SpecialCases):
    """The special cases' call step from a table: a record in `answers` is consumed
    and answered with the records listed for it."""

    def __init__(self, answers):
        self.answers = answers
        self.asked = []

    def ResolveGetAttr(self, left, trailer, ctx):
        return None, left

    def ResolveCall(self, left, trailer, ctx):
        self.asked.append((left, trailer))
        made = set()
        for s in left:
            made |= self.answers.get(s, set())
        rest = frozenset(s for s in left if s not in self.answers)
        return (made or None), (left if rest == left else rest)


def test_a_special_case_answer_is_the_whole_result(e):
    c, one = one_record(e, "C"), one_record(e, "one")
    made = record(e, b":tint|0|: 7")
    special = Special({c: {made}})
    probe.set_engine_member(e, "_fSpecialCasedTypesSupport", special)
    r = e._ResolveCall(result_of(c, one), None, "(1)", e.NewContext())
    # The ordinary callable beside the consumed record is not evaluated, and the
    # special answer is returned as it is (no literal replaced).
    assert r.resolved == frozenset({made}) and special.asked == [(frozenset({c, one}), "(1)")]


def test_without_a_special_answer_every_record_is_evaluated(e):
    c, one = one_record(e, "C"), one_record(e, "one")
    probe.set_engine_member(e, "_fSpecialCasedTypesSupport", Special({}))
    r = e._ResolveCall(result_of(c, one), None, "()", in_context(e))
    assert shown(r.resolved) == [inst("C|0|"), inst("int|0|")]


def test_literals_in_the_outcome_become_instances(e):
    e.answers["return"] = [record(e, b":tint|0|: 1"), record(e, b":tint|0|: 2"),
                           record(e, b":tstr|0|: ''")]
    r = e._ResolveCall(resolve(e, "nothing"), None, "()", in_context(e))
    builtins = e.folder.fMgr.fLocCache.GetBuiltinLoc()
    assert shown(r.resolved) == [inst("int|0|"), inst("str|0|")]
    assert all(s.loc == builtins for s in r.resolved)


@pytest.mark.parametrize("bad, exc", [
    (dict(base_result=None), TypeError),
    (dict(base_result=frozenset()), TypeError),
    (dict(trailer=None), TypeError),
    (dict(trailer=b"()"), TypeError),
    (dict(ctx=None), TypeError),
])
def test_bad_arguments_of_the_call_step(e, bad, exc):
    args = dict(base_result=resolve(e, "C"), base_term=None, trailer="()", ctx=e.NewContext())
    args.update(bad)
    with pytest.raises(exc):
        e._ResolveCall(args["base_result"], args["base_term"], args["trailer"], args["ctx"])


def test_forty_calls_in_a_row_stop_at_the_term_limit(e):
    expr = "loop" + "()" * 40
    below = expr[:-2]
    assert resolve(e, expr).resolved == frozenset()
    # The terms below the top are cached with the reason: a hit replays it.
    assert e._fResolvedCache.FindCachedResult(term(e, below), None) is not None
    ctx = e.NewContext()
    assert e.ResolveToResult(term(e, below), ctx).resolved == frozenset()
    assert ctx.fReasonIncomplete == "too-many-terms"
    # Each prefix first: every base is then a hit, and the whole chain resolves.
    e.ClearAllCaches()
    for i in range(41):
        assert shown(resolve(e, "loop" + "()" * i).resolved) == [("d", ":dloop|0|()", "")], i


# ---------------------------------------------------------------------------
# One callable, its cases in order.

@pytest.mark.parametrize("ibytes, expected", [
    (b":yType[Foo]", [("y", ":yFoo", "S|0|")]),            # declared stays declared
    (b":YType[Foo]", [("Y", ":YFoo", "S|0|")]),            # inferred stays inferred
    (b":y().Type[Foo]", [("y", ":yFoo", "S|0|")]),         # typing's Type
    (b":yType[A, B]", [("y", ":yA, B", "S|0|")]),          # the text between the brackets
    (b":yType[A].Type[B]", [("y", ":yB", "S|0|")]),        # the later of two
    (b":yType", []),                                       # nothing after it
    (b":yType.x", []),                                     # not a subscript
    (b":yType()", []),
    (b":ytype[Foo]", []),                                  # the builtin, lower case
    (b":yList[Foo]", []),
    (b":yint", []),
])
def test_a_type_hint_callable(e, ibytes, expected):
    callable_record = record(e, ibytes, "S", b"cond")
    got = call_one(e, callable_record)
    assert shown(got) == expected
    assert all(s.conditional == b"cond" and s.loc == e.loc for s in got)
    assert e.asked == []


@pytest.mark.parametrize("ibytes", [b":i", b":M", b":tint|0|: 1", b":nx"])
def test_a_record_neither_class_nor_def_adds_nothing(e, ibytes):
    assert call_one(e, record(e, ibytes, "C|0|")) == set() and e.asked == []


def test_a_declared_return_hint_wins_over_the_body(e):
    e.answers["return"] = [record(e, b":tint|0|: 1")]
    e.hints["str"] = [record(e, b":i", "str|0|")]
    f = record(e, b":dtext|0|()->str")
    assert shown(call_one(e, f)) == [inst("str|0|")]
    # Resolved as a hint in the def's argument scope; the body is never looked at.
    assert e.asked == [("hint", "<def-line-text>|0|", "str")]


def test_a_declared_return_hint_with_yields_is_no_generator(e):
    e.answers["yield"] = [record(e, b":tint|0|: 1")]
    e.hints["int"] = [record(e, b":i", "int|0|")]
    assert shown(call_one(e, record(e, b":dg|0|()->int"))) == [inst("int|0|")]
    assert "yield" not in e.asked


def test_recorded_returns_are_added(e):
    e.answers["return"] = [record(e, b":i", "C|0|"), record(e, b":i", "A|0|")]
    assert shown(call_one(e, one_record(e, "one"))) == [inst("A|0|"), inst("C|0|")]


def test_declared_hints_returned_outside_their_own_lookup_are_added_unexpanded(e):
    hint = record(e, b":yint")
    e.answers["return"] = [hint]
    assert call_one(e, one_record(e, "one")) == {hint}
    assert e.expanded == []


def test_declared_hints_returned_by_their_own_lookup_are_expanded(e):
    e.answers["return"] = [record(e, b":yint")]
    e.record_steps = True
    ctx = in_context(e)
    ctx.BeginSubStep(term(e, "one()"))
    out = set()
    e._AddResolvedsForSingleCallable(out, one_record(e, "one"), "()", ctx)
    assert shown(out) == [inst("int|0|")]
    assert e.expanded == [term(e, "return", "one|0|")]


def test_an_inferred_hint_among_the_returns_is_added_unexpanded(e):
    returned = {record(e, b":yint"), record(e, b":Ystr")}
    e.answers["return"] = returned
    e.record_steps = True
    ctx = in_context(e)
    ctx.BeginSubStep(term(e, "one()"))
    out = set()
    e._AddResolvedsForSingleCallable(out, one_record(e, "one"), "()", ctx)
    assert out == returned and e.expanded == []


def hint_text_or_skip(e, yields, scope):
    try:
        return e._TypeHintForResolved(frozenset(yields), scope, e.NewContext())
    except NotImplementedError:
        pytest.skip("the hint text of a set is not built in this engine")


def test_a_generator_function_gives_one_iterator_hint(e):
    f = one_record(e, "gen")
    yields = resolve(e, "yield", "gen|0|").resolved
    text = hint_text_or_skip(e, yields, symrec.Scope(e.loc, "gen|0|"))
    got = call_one(e, f)
    assert shown(got) == [("Y", ":Y().Iterator[%s]" % text.decode(), "gen|0|")]
    (r,) = got
    assert r.loc == e.loc and r.conditional is None
    assert "return" in e.asked          # looked at first, but not added


def test_a_decorated_generator_function_gives_a_context_manager(e):
    f = one_record(e, "managed")
    yields = resolve(e, "yield", "managed|0|").resolved
    text = hint_text_or_skip(e, yields, symrec.Scope(e.loc, "managed|0|"))
    assert shown(call_one(e, f)) == [
        ("Y", ":Y().ContextManager[%s]" % text.decode(), "managed|0|")]


def test_a_class_is_never_a_generator(e):
    e.answers["yield"] = [record(e, b":tint|0|: 1")]
    assert shown(call_one(e, one_record(e, "C"))) == [inst("C|0|")]
    assert "yield" not in e.asked


def test_a_builtin_of_another_name_is_an_ordinary_def(e):
    e.hints["int"] = [record(e, b":i", "int|0|")]
    (length,) = resolve(e, "len").resolved
    assert shown(call_one(e, length, "([])")) == [inst("int|0|")]


def test_the_typing_primitives_are_asked_after_the_returns(e):
    # The typing support answers None for a callable that is no typing primitive.
    typing = e._fTypingSupportImpl
    assert typing.GetResolvedForTypingPrimitiveCall(one_record(e, "one"), "()", e.loc, "",
                                                    e.NewContext()) is None


# ---------------------------------------------------------------------------
# object.__new__, super and type.

@pytest.mark.parametrize("expr, expected", [
    ("object.__new__(cls)", [inst("Bar|0|"), inst("Foo|0|")]),
    ("object.__new__(C)", [inst("C|0|")]),
    ("object.__new__()", []),
    ("object.__new__(one)", []),                # not a class
    ("type(val)", [("c", ":cint|0|", ""), ("c", ":cstr|0|", "")]),
    ("type(C())", [("c", ":cC|0|", "")]),
    ("type('N', (), {})", []),             # a new class, which has no record (not str)
    ("type(val, 1, 2)", []),
    ("type(val, 1)", []),
    ("type()", []),
    ("type(C)", []),                            # a class has no class here
    ("type(sys)", []),
])
def test_builtins_whose_result_depends_on_the_arguments(e, expr, expected):
    got = resolve(e, expr).resolved
    assert [(k, ib.split("(")[0], sn) for k, ib, sn in shown(got)] == expected


def test_the_class_of_a_literal_is_the_builtin_one(e):
    # val = 1 and val = "" in the module: their classes stand in the builtins module,
    # not in the file the literals were written in.
    builtins = e._fLocCache.GetBuiltinLoc()
    got = resolve(e, "type(val)").resolved
    assert got and {r.loc for r in got} == {builtins}


def test_object_new_of_a_specialized_class_makes_the_plain_instance(e):
    e.answers["Pair"] = [symrec.CreateSingleResolvedForClass(e.loc, "Pair|0|[int]")]
    assert shown(resolve(e, "object.__new__(Pair)").resolved) == [inst("Pair|0|")]


def test_a_builtin_rule_ends_the_call_even_when_it_adds_nothing(e):
    (new,) = resolve(e, "object.__new__").resolved
    e.hints["Self"] = [record(e, b":i", "C|0|")]
    assert call_one(e, new, "()") == set()
    assert not any(isinstance(a, tuple) for a in e.asked) and "return" not in e.asked


def test_a_function_of_the_module_named_super_is_an_ordinary_def(e):
    assert shown(resolve(e, "super()").resolved) == [inst("int|0|")]
    assert shown(resolve(e, "super()", "outer|0|").resolved) == [inst("int|0|")]


SUPER_SOURCE = '''\
class A:
    pass
class X:
    pass
class B(A, X):
    def meth(self):
        def inner():
            return 1
        return 1
    def __init__(self):
        pass
def f():
    pass
'''


class Store(probe.DetailsStore):
    """Details of classes with bases set, `details` by class record, for the sets of
    records super asks for; the engine's own store answers everything else."""

    def __init__(self, details, real):
        self.details = details
        self.real = real
        self.asked = []

    def GetDetails(self, arg, ctx):
        if not isinstance(arg, (set, frozenset)):
            return self.real.GetDetails(arg, ctx)
        self.asked.append(frozenset(arg))
        for r in arg:
            if r in self.details:
                return self.details[r]
        return None


@pytest.fixture
def bases(make):
    """An engine over SUPER_SOURCE whose details store knows B's bases: A, X and one
    base that does not resolve."""
    e = make(SUPER_SOURCE)
    real = e._fDetailsStore
    ctx = e.NewContext()
    records = {n: one_record(e, n) for n in "ABX"}
    details = {n: real.GetDetails(frozenset({r}), ctx) for n, r in records.items()}
    probe.set_details(details["B"], records["B"], "B|0|",
                      [("A", details["A"]), ("Missing", None), ("X", details["X"])])
    e.store = Store({records["B"]: details["B"]}, real)
    probe.set_engine_member(e, "_fDetailsStore", e.store)
    e.records = records
    return e


@pytest.mark.parametrize("expr, scope, expected", [
    ("super()", "B|0|.meth|0|", [inst("A|0|"), inst("X|0|")]),
    ("super(B, self)", "B|0|.meth|0|", [inst("A|0|"), inst("X|0|")]),
    ("super(B, self)", "", [inst("A|0|"), inst("X|0|")]),
    ("super(B)", "", [("c", ":cA|0|()", ""), ("c", ":cX|0|()", "")]),
])
def test_super_gives_the_immediate_bases(bases, expr, scope, expected):
    ctx = bases.NewContext()
    assert shown(bases.ResolveToResult(term(bases, expr, scope), ctx).resolved) == expected
    # The base that does not resolve marks the inference, the others are still added.
    assert ctx.fReasonIncomplete == "unresolved-base-class"


def test_an_attribute_through_super_is_bound_to_each_base_instance(bases):
    # None of A or X has one: object's, found through each instance, bound to it with
    # that instance's class as seen from object's body (another file).
    ctx = bases.NewContext()
    got = bases.ResolveToResult(term(bases, "super().__init__", "B|0|.meth|0|"), ctx).resolved
    assert ctx.fReasonIncomplete == "unresolved-base-class"
    (object_scope,) = {r.scope for r in got}
    support = bases._fCallableSupport
    expected = []
    for cls in ("A|0|", "X|0|"):
        hint = support._GetTypeHintForScope(symrec.Scope(bases.loc, cls + ":"), object_scope)
        assert hint.startswith("(:u") and hint.endswith(" " + cls[0] + ")")
        expected.append(("m", ":mobject|0|.__init__|0|[" + hint + "](self)->None", "object|0|"))
    assert shown(got) == sorted(expected)


@pytest.mark.parametrize("expr, scope", [
    ("super()", ""),                            # module level
    ("super()", "f|0|"),                        # a module-level function
    ("super()", "B|0|.meth|0|.inner|0|"),       # a function nested in a method
    ("super()", "B|0|"),                        # a class body
    ("super(B, self, 1)", "B|0|.meth|0|"),      # too many arguments
    ("super(one)", ""),                         # nothing with details
])
def test_super_forms_that_give_nothing(bases, expr, scope):
    ctx = bases.NewContext()
    assert bases.ResolveToResult(term(bases, expr, scope), ctx).resolved == frozenset()
    assert ctx.fReasonIncomplete is None


def test_super_with_the_engines_own_store_gives_the_class_statements_bases(make):
    e = make(SUPER_SOURCE)
    ctx = e.NewContext()
    resolved = e.ResolveToResult(term(e, "super()", "B|0|.meth|0|"), ctx).resolved
    assert sorted(shown(resolved)) == [inst("A|0|"), inst("X|0|")]
    assert ctx.fReasonIncomplete is None


def test_super_under_python_2_adds_nothing(make):
    e = make(SUPER_SOURCE, version_triple=(2, 7, 18))
    e.store = Store({}, e._fDetailsStore)
    probe.set_engine_member(e, "_fDetailsStore", e.store)
    assert resolve(e, "super()", "B|0|.meth|0|").resolved == frozenset()
    assert e.store.asked == []


def test_super_arguments_that_do_not_parse_add_nothing(bases, monkeypatch):
    def refuse(text, *args, **kwargs):
        raise ValueError("unbalanced")
    monkeypatch.setattr(srccodetools, "ParseInvokeArgs", refuse)
    assert resolve(bases, "super(B)").resolved == frozenset()


def test_a_failure_of_super_other_than_parsing_reaches_the_caller(bases):
    def broken(arg, ctx):
        raise KeyError("store")
    bases.store.GetDetails = broken
    with pytest.raises(KeyError):
        resolve(bases, "super(B)")


# ---------------------------------------------------------------------------
# The context-manager transform and its two tests.

def typing_instance(e, name):
    loc = e.folder.fMgr.fLocCache.GetTypingLoc()
    return symrec.CreateSingleResolvedForInstance(loc, name)


def typing_class(e, name):
    loc = e.folder.fMgr.fLocCache.GetTypingLoc()
    return symrec.CreateSingleResolvedForClass(loc, name)


@pytest.mark.parametrize("records, expected", [
    (lambda e: [typing_instance(e, "Iterator|0|[int]")], "int"),
    (lambda e: [typing_instance(e, "Generator|0|[str, None, None]")], "str"),
    (lambda e: [typing_class(e, "Iterator|0|[bytes]")], "bytes"),       # a class too
    (lambda e: [record(e, b":Y().Iterator[int]")], "int"),
    (lambda e: [record(e, b":Y().Generator[A, B, C]")], "A"),
    (lambda e: [record(e, b":y().Iterator[int]")], None),    # declared hints are not read
    (lambda e: [record(e, b":YIterator[int]")], None),       # not typing's
    (lambda e: [typing_instance(e, "Iterator|0|")], None),   # no subscripts
    (lambda e: [typing_instance(e, "Iterator|0|[]")], None), # no terms
    (lambda e: [typing_instance(e, "Iterable|0|[int]")], None),
    (lambda e: [record(e, b":i", "C|0|")], None),
    (lambda e: [], None),
])
def test_yield_type_of_a_return_set(e, records, expected):
    assert e._ExtractYieldTypeFromIteratorOrGenerator(set(records(e))) == expected


def test_the_class_pass_comes_before_the_hint_pass(e):
    found = {record(e, b":Y().Iterator[int]"), typing_instance(e, "Iterator|0|[str]")}
    assert e._ExtractYieldTypeFromIteratorOrGenerator(found) == "str"


def unpacked(e, name):
    return e._fCallableSupport.GetUnpackedDefInfo(one_record(e, name))


@pytest.mark.parametrize("name, decorated", [
    ("managed", True),          # the standard library's contextmanager
    ("own_managed", False),     # a function of that name elsewhere
    ("gen", False),             # no decorators
])
def test_decorated_with_the_standard_context_manager(e, name, decorated):
    ctx = e.NewContext()
    assert e._IsDecoratedWithContextManager(unpacked(e, name), one_record(e, name), ctx) is decorated


def test_no_def_information_is_not_decorated(e):
    assert e._IsDecoratedWithContextManager(None, one_record(e, "gen"), e.NewContext()) is False
    assert e.asked == ["gen"]


def test_one_of_several_records_of_a_decorator_is_enough(e):
    info = unpacked(e, "own_managed")
    (std,) = resolve(e, "contextlib.contextmanager").resolved
    e.answers["contextmanager"] = [one_record(e, "contextmanager"), std]
    assert e._IsDecoratedWithContextManager(info, one_record(e, "own_managed"),
                                            e.NewContext()) is True


def test_the_transform_makes_one_context_manager_hint(e):
    f = one_record(e, "managed")
    got = e._TransformContextManagerReturn({typing_instance(e, "Iterator|0|[int]")},
                                           unpacked(e, "managed"), f, e.NewContext())
    assert shown(got) == [("Y", ":Y().ContextManager[int]", "managed|0|")]
    (r,) = got
    assert r.loc == e.loc and r.conditional is None


@pytest.mark.parametrize("name, returned", [
    ("managed", lambda e: {record(e, b":i", "C|0|")}),               # no yield type
    ("own_managed", lambda e: {typing_instance(e, "Iterator|0|[int]")}),  # not decorated
    ("gen", lambda e: {typing_instance(e, "Iterator|0|[int]")}),
])
def test_the_transform_keeps_other_return_sets(e, name, returned):
    assert e._TransformContextManagerReturn(returned(e), unpacked(e, name), one_record(e, name),
                                            e.NewContext()) is None


def test_decorators_are_resolved_only_once_a_yield_type_is_found(e):
    info = unpacked(e, "managed")
    f = one_record(e, "managed")
    e.asked.clear()
    assert e._TransformContextManagerReturn(set(), info, f, e.NewContext()) is None
    assert e.asked == []


def test_a_declared_iterator_hint_of_a_decorated_def_becomes_a_context_manager(make):
    e = make("import contextlib\nfrom typing import Iterator\n"
             "@contextlib.contextmanager\ndef m() -> Iterator[int]:\n    yield 1\n")
    e.hints["Iterator[int]"] = [typing_instance(e, "Iterator|0|[int]")]
    assert shown(call_one(e, one_record(e, "m"))) == [
        ("Y", ":Y().ContextManager[int]", "m|0|")]


# ---------------------------------------------------------------------------
# The supports a call reaches.

def test_matching_callables_are_the_classes_and_defs(e):
    records = {one_record(e, "C"), one_record(e, "one"), one_record(e, "sys"),
               record(e, b":i", "C|0|"), record(e, b":tint|0|: 1"), record(e, b":yType[C]")}
    ctx = e.NewContext()
    try:
        got = e._fCallableSupport.FindMatchingCallables(frozenset(records), "(1, 2)", True, ctx)
    finally:
        ctx.Done()
    assert got == {one_record(e, "C"), one_record(e, "one")}


def test_defs_of_two_names_are_two_groups(e):
    records = [one_record(e, "one"), one_record(e, "two")]
    ctx = e.NewContext()
    try:
        groups = e._fCallableSupport.FindOverloadGroups(frozenset(records), ctx)
    finally:
        ctx.Done()
    defs = [[o.def_single for o in g.overload_list] for g in groups]
    assert sorted(defs, key=lambda d: d[0].ibytes) == [[r] for r in records]
    assert all(isinstance(g, deducecalls._COverloadGroup) for g in groups)


def test_def_information_is_parsed_once_and_kept(e):
    support = e._fCallableSupport
    f = record(e, b":dtext|0|(a, b=1)->str")
    info = support.GetUnpackedDefInfo(f)
    assert info.return_hint == "str" and len(info.arg_info_list) == 2
    assert support.GetUnpackedDefInfo(f) is info
    other = symrec.SingleResolvedInfo(f.ibytes, e.loc, "C|0|", None)   # another scope
    assert support.GetUnpackedDefInfo(other) is not info
    assert support.GetUnpackedDefInfo(one_record(e, "C")) is None


@pytest.mark.parametrize("given, expected", [
    ([], []),
    ([("i", "C|0|")], [("i", "C|0|")]),                                    # untouched
    ([("t", "int|0|: 1"), ("t", "int|0|: 2")], [("i", "int|0|")]),         # one instance
    ([("t", "int|0|: 1"), ("t", "str|0|: 'a'"), ("i", "C|0|")],
     [("i", "C|0|"), ("i", "int|0|"), ("i", "str|0|")]),
    ([("t", "None|0|: None")], [("i", "None|0|")]),                      # the None instance
    ([("t", "tuple|0|: ()")], [("i", "tuple|0|")]),                      # no elements
    # A tuple's class specialized with the hints of its elements.
    ([("t", "tuple|0|: (1.5, True)")], [("i", "tuple|0|[float|0|,bool|0|]")]),
])
def test_typed_literals_become_instances(e, given, expected):
    def made(kind, payload):
        if kind == "i":
            return symrec.CreateSingleResolvedForInstance(e.loc, payload)
        return record(e, (":t" + payload).encode())
    found = {made(k, p) for k, p in given}
    ctx = e.NewContext()
    ctx.SetWholeExpr(symrec.FullyScopedName(e.loc, "", "x"), True)
    try:
        e._fLiteralSupport._ReplaceTypedLiteralSingles(found, ctx)
    finally:
        ctx.Done()
    assert sorted((chr(s.kind), s.scope_name) for s in found) == sorted(expected)


def test_replacing_literals_wants_a_set(e):
    with pytest.raises(TypeError):
        e._fLiteralSupport._ReplaceTypedLiteralSingles(frozenset(), None)


# ---------------------------------------------------------------------------
# Bad input: a clear exception, never a crash.

@pytest.mark.parametrize("method, args, exc", [
    ("_AddResolvedsForSingleCallable", lambda e: (frozenset(), one_record(e, "C"), "()"), TypeError),
    ("_AddResolvedsForSingleCallable", lambda e: (set(), "C", "()"), TypeError),
    ("_AddResolvedsForSingleCallable", lambda e: (set(), one_record(e, "one"), None), TypeError),
    ("_ExtractYieldTypeFromIteratorOrGenerator", lambda e: (None,), TypeError),
    ("_ExtractYieldTypeFromIteratorOrGenerator", lambda e: ([1],), TypeError),
    ("_IsDecoratedWithContextManager", lambda e: (object(), one_record(e, "gen")), AttributeError),
    ("_IsDecoratedWithContextManager",
     lambda e: (symrec.CDefInfo(b":d", "gen|0|", "()", [1]), one_record(e, "gen")), TypeError),
    ("_TransformContextManagerReturn",
     lambda e: ({typing_instance(e, "Iterator|0|[int]")}, unpacked(e, "managed"), None), TypeError),
])
def test_bad_arguments_of_the_callable_steps(e, method, args, exc):
    with pytest.raises(exc):
        getattr(e, method)(*args(e), in_context(e))


@pytest.mark.parametrize("decorators", [None, (), []])
def test_a_def_without_decorators_is_not_decorated(e, decorators):
    info = symrec.CDefInfo(b":d", "gen|0|", "()", decorators)
    assert e._IsDecoratedWithContextManager(info, one_record(e, "gen"), e.NewContext()) is False
    assert e.asked == ["gen"]


@pytest.mark.parametrize("trailer", ["(]", "(,)", "(=1)", "(*)", "((((())", "(\\)"])
@pytest.mark.parametrize("builtin", ["object.__new__", "type", "super"])
def test_a_bad_argument_text_of_a_builtin_call_adds_nothing(e, builtin, trailer):
    builtins = e.folder.fMgr.fLocCache.GetBuiltinLoc()
    ctx = e.NewContext()
    (callable_record,) = e.ResolveToResult(symrec.FullyScopedName(builtins, "", builtin), ctx).resolved
    assert call_one(e, callable_record, trailer) == set()
