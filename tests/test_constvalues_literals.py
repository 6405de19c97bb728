"""The literal support: the builtin class of a literal text (its first token, string
prefixes typed as the scanner's stored facts type them), the records of literals, the
element hints of tuple literals, the inferred hint of dict literals, typed literals of
stored facts kept alone or giving way to instances, bad arguments and references."""
import sys

import pytest

import leakcheck
from deduceengine_support import make_engine, module_scope  # noqa: F401
from pysource import _quickget, constvalues, symrec

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

SOURCE = '''\
x = 1
t = (1.5, True)
d = {'a': 1}
n = None
class C:
    pass
c = C()
'''

ANY = "().Any"


@pytest.fixture
def world(scanned):
    return scanned({"m.py": SOURCE})


@pytest.fixture
def lit(world):
    return world.fEngine._fLiteralSupport


@pytest.fixture
def builtins(world):
    return world.fMgr.fLocCache.GetBuiltinLoc()


@pytest.fixture
def mod(world):
    return symrec.Scope(world.Loc("m.py"), "")


@pytest.fixture
def ctx(world, builtins):
    """A context whose whole expression lies where specialized tuple classes live, so
    that element hints come back from the prefixer unchanged."""
    c = world.fEngine.NewContext()
    c.fWholeExpr = symrec.Scope(builtins, "").ExprIn("q")
    yield c
    c.Done()


def resolve(world, name):
    c = world.fEngine.NewContext()
    try:
        return world.fEngine.ResolveToResult(
            symrec.FullyScopedName(world.Loc("m.py"), "", name), c).resolved
    finally:
        c.Done()


def entries(records):
    return {(r.ibytes, r.scope_name) for r in records}


TEMPLATE = "from.string.templatelib.import.Template|0|"


# ---------------------------------------------------------------------------
# The class of a literal text.

@pytest.mark.parametrize("literal, expected", [
    ("None", "None|0|"),
    (None, None),                        # no text, no first token
    ("True", "bool|0|"),
    ("False", "bool|0|"),
    ("x", None),                         # any other name
    ("42", "int|0|"),
    ("0x1f", "int|0|"),
    ("1j", "complex|0|"),                # imaginary numbers, whatever their digits
    ("1.5J", "complex|0|"),
    ("1e-3j", "complex|0|"),
    ("0x1f + 1j", "int|0|"),             # only the first number decides
    ("1.5", "float|0|"),
    ("1e3", "float|0|"),
    ("'a'", "str|0|"),
    ("r'a'", "str|0|"),
    ("f'{x}'", "str|0|"),
    ("u'a'", "str|0|"),                  # unicode is str from Python 3 on
    ("b'a'", "bytes|0|"),
    ("rb'a'", "bytes|0|"),
    ("BR'a'", "bytes|0|"),
    ("t'{x}'", TEMPLATE),
    ("Rt'a'", TEMPLATE),
    ("(1)", "tuple|0|"),                 # only the first token decides
    ("()", "tuple|0|"),
    ("[1] + x", "list|0|"),
    ("{}", "dict|0|"),
    ("{'a': 1}", "dict|0|"),
    ("{1, 2}", "set|0|"),
    ("{", None),                         # braces not closed
    ("{1} - x", None),
    ("-1", None),
    ("", None),
])
def test_class_of_a_literal(lit, literal, expected):
    assert lit._ClassNameForLiteral(literal) == expected


@pytest.mark.parametrize("literal, tok_type, expected", [
    ("x", 2, "int|0|"),                  # a number id: the text is read as a number
    ("x", 7, "tuple|0|"),
    ("'a'", 1, None),                    # a name id: no class for a name but True/False
    ("True", 1, "bool|0|"),
    ("None", 2, "None|0|"),              # None before the id
])
def test_a_given_token_id_replaces_the_tokenizer(lit, literal, tok_type, expected):
    assert lit._ClassNameForLiteral(literal, initial_tok_type=tok_type) == expected


@pytest.mark.parametrize("version", [(3, 12, 0), (2, 7, 18)])
@pytest.mark.parametrize("literal", ["'a'", "u'a'", "b'a'", "rb'a'", "t'a'", "f'a'", "U'a'"])
def test_string_classes_agree_with_the_stored_facts(scanned, version, literal):
    folder = scanned({"m.py": "v = %s\n" % literal}, version_triple=version)
    e = folder.fEngine
    [(_, _, ibytes)] = e.LookupName(symrec.FullyScopedName(folder.Loc("m.py"), "", "v"),
                                    ctx=e.NewContext())
    found = set()
    e._fLiteralSupport._AddResolvedsForLiteral(found, None, literal, None, None)
    [inferred] = found
    unpack = symrec.packedops.UnpackTypedLiteral
    assert unpack(inferred.ibytes)[0] == unpack(ibytes.split(b";")[0])[0]


# ---------------------------------------------------------------------------
# Records of literal texts.

@pytest.mark.parametrize("cls_name, literal, expected", [
    (None, "42", {(b":tint|0|: 42", "")}),
    ("int", None, {(b":tint|0|:", "")}),                  # a class alone: no value text
    (None, "()", {(b":ttuple|0|: ()", "")}),              # no elements: the literal type
    (None, "(1.5, True)", {(b":i", "tuple|0|[float|0|,bool|0|]")}),
    (None, "(nope,)", {(b":ttuple|0|: (nope,)", "")}),    # every hint Any: the literal type
    ("tuple|0|[int]", "(1,)", {(b":ttuple|0|[int]: (1,)", "")}),   # subscripts given
    (None, "{'a': 1}", {(b":Ydict|0|[str|0|, int|0|]", ""), (b":tdict|0|: {'a': 1}", "")}),
    (None, "{}", {(b":tdict|0|: {}", "")}),
    (None, "{1, 2}", {(b":tset|0|: {1, 2}", "")}),
    (None, "-1", set()),
])
def test_records_of_a_literal(lit, mod, ctx, builtins, cls_name, literal, expected):
    found = set()
    assert lit._AddResolvedsForLiteral(found, cls_name, literal, mod, ctx) is None
    assert entries(found) == expected
    assert all(r.loc == builtins and not r.conditional for r in found)


# ---------------------------------------------------------------------------
# Element hints of tuple literals.

@pytest.mark.parametrize("literal, expected", [
    ("(1, 'a')", "[().Literal[1],().Literal['a']]"),
    ("(1.5, True)", "[float|0|,bool|0|]"),
    ("(None,)", "[().Literal[None]]"),
    ("(0x1f, 1j, b'x')", "[().Literal[0x1f],().Literal[1j],().Literal[b'x']]"),
    ("(f'{x}',)", "[str|0|]"),
    ("([1], {1: 2}, {1})", "[list|0|,dict|0|,set|0|]"),     # braces resolved by the engine
    ("((1.5,), 2)", "[tuple|0|[float|0|],().Literal[2]]"),
    ("((), 2)", "[tuple|0|,().Literal[2]]"),                # an inner tuple without hints
    ("(x, nope)", "[().Literal[1],().Any]"),                # names resolved in the scope
    ("(1.5, (f(a, b), nope))", "[float|0|,tuple|0|]"),       # commas inside brackets
    ("(1.5, (f(a, b), c))", "[float|0|,tuple|0|[().Any,C|0|]]"),
    ("()", None),
    ("(nope, other)", None),                                # every hint Any
    ("(1,,2)", None),                                       # an empty element
    ("(,)", None),
    ("(1, 2", None),
    ("[1, 2]", None),
    ("", None),
])
def test_tuple_subscripts(lit, mod, ctx, literal, expected):
    assert lit._GetLiteralTupleSubscripts(literal, mod, ctx) == expected


@pytest.mark.parametrize("depth", [150, 100_000])
def test_deeply_nested_tuples_are_hinted_to_a_bounded_depth(lit, mod, ctx, depth):
    # Each level is read again from its own text: past a hundred nested levels an inner
    # tuple is the plain class, so neither the work nor the C stack grows without bound.
    got = lit._GetLiteralTupleSubscripts("(" * depth + "1.5," + ")" * depth, mod, ctx)
    assert got == "[tuple|0|" * 100 + "[tuple|0|" + "]" * 101


def test_subscripts_are_prefixed_for_the_builtins_module(world, lit, mod):
    # Read from the module, the element hints name what they meant there.
    c = world.fEngine.NewContext()
    c.fWholeExpr = mod.ExprIn("q")
    try:
        got = lit._GetLiteralTupleSubscripts("(C(), 1.5)", mod, c)
    finally:
        c.Done()
    first, second = got[1:-1].split(",")
    assert first.startswith("(:u") and first.endswith(" C|0|)") and "m.py" in first
    assert second == "float|0|"


def test_specialized_tuple_record(lit, mod, ctx, builtins):
    r = lit._SpecializedTupleSingle("(1.5, True)", mod, ctx)
    assert (r.ibytes, r.scope_name, r.loc) == (b":i", "tuple|0|[float|0|,bool|0|]", builtins)
    assert lit._SpecializedTupleSingle("(nope,)", mod, ctx) is None


@pytest.mark.parametrize("toks, start, end, expected", [
    (["(", "1", ",", "x", ")"], 1, 2, "().Literal[1]"),
    (["(", "1", ",", "x", ")"], 3, 4, "().Literal[1]"),     # x = 1 in the module
    (["(", "-", "1", ")"], 1, 3, "int|0|"),                  # no class: the engine's answer
    (["(", "nope", ")"], 1, 2, ANY),
    (["(", "1.5", ")"], 1, 2, "float|0|"),
])
def test_hint_of_a_token_range(lit, mod, ctx, toks, start, end, expected):
    types = [_quickget.GetTokenType(t) for t in toks]
    assert lit._HintForToks(toks, types, start, end, mod, ctx) == expected


# ---------------------------------------------------------------------------
# Inferred hints of dict literals.

@pytest.mark.parametrize("literal, expected", [
    ("{'a': 1, 'b': 2.5}", "dict|0|[str|0|, float|0| | int|0|]"),
    ("{'a': [1]}", "dict|0|[str|0|, ().Any]"),              # a value of several tokens
    ("{'a': True, 'b': f'x'}", "dict|0|[str|0|, bool|0| | str|0|]"),
    ("{'a': None}", "dict|0|[str|0|, None|0|]"),
    ("{b'a': (1, 2), 1: x}", "dict|0|[bytes|0| | int|0|, ().Any]"),
    ("{x: 1, f(a, b): 2}", "dict|0|[().Any, int|0|]"),      # keys without class add nothing
    ("{}", None),
    ("{1, 2}", None),                                       # a set display
    ("{x: y}", None),                                       # nothing has a class
    ("{: 1}", None),                                        # an empty key
    ("{1: 2, 3}", None),                                    # an entry without a key
    ("{**a}", None),
    ("{1: 2", None),
    ("[1: 2]", None),
])
def test_dict_hint(lit, mod, ctx, builtins, literal, expected):
    r = lit._InferredHintForDict(literal, mod, ctx)
    if expected is None:
        assert r is None
    else:
        assert (r.ibytes, r.loc, r.scope_name) == (b":Y" + expected.encode(), builtins, "")
        assert r.IsTypeHint()


@pytest.mark.parametrize("hints, expected", [
    (set(), ANY),
    ({"str|0|", "int|0|"}, "int|0| | str|0|"),
    ({"int|0|", ANY}, ANY),
    (frozenset({"b", "a", "C"}), "C | a | b"),               # code-point order
])
def test_one_hint_for_a_set(lit, hints, expected):
    assert lit._HintSetToSingleHint(hints) == expected


# ---------------------------------------------------------------------------
# Typed literals of stored facts.

def test_stored_literals_lie_in_the_builtins_top_level(world, builtins):
    [t] = resolve(world, "t")
    assert (t.ibytes, t.loc, t.scope_name) == (
        b":ttuple|0|[float|0|,bool|0|]: (1.5,True)", builtins, "")
    [d] = resolve(world, "d")           # no inferred hint for a stored dict literal
    assert (d.ibytes, d.loc) == (b":tdict|0|: {'a': 1}", builtins)


def literal_record(world, entry, scope="C|0|"):
    return symrec.SingleResolvedInfo(entry, world.Loc("m.py"), scope, None)


@pytest.mark.parametrize("start, entry, expected", [
    # Alone, or beside None: kept, moved to the builtins' top level.
    ([], b":tint|0|: 1", {(b":tint|0|: 1", "")}),
    (["none"], b":tint|0|: 1", {(b":tint|0|: 1", ""), (b":i", "None|0|")}),
    ([], b":ttuple|0|: (1.5,)", {(b":ttuple|0|[float|0|]: (1.5,)", "")}),
    # Beside another value: every typed literal gives way to its class's instance.
    (["C", "str"], b":tint|0|: 1", {(b":i", "C|0|"), (b":i", "str|0|"), (b":i", "int|0|")}),
    (["C"], b":ttuple|0|: (1.5,)", {(b":i", "C|0|"), (b":i", "tuple|0|[float|0|]")}),
    # None stays a literal type whatever stands beside it.
    (["C"], b":tNone|0|: None", {(b":i", "C|0|"), (b":tNone|0|: None", "")}),
])
def test_a_stored_literal_added_to_a_set(world, lit, ctx, builtins, start, entry, expected):
    memo = world.fMgr.fLocCache
    made = {"none": lambda: memo.fNoneInstanceSingle,
            "C": lambda: symrec.CreateSingleResolvedForInstance(world.Loc("m.py"), "C|0|"),
            "str": lambda: literal_record(world, b":tstr|0|: 'a'")}
    memo.FetchSingleResolveds()
    found = {made[s]() for s in start}
    assert lit._AddResolvedsForLiteralSingle(found, literal_record(world, entry), ctx) is None
    assert entries(found) == expected


def test_instance_of_a_typed_literal(world, lit, ctx):
    memo = world.fMgr.fLocCache
    memo.FetchSingleResolveds()
    none = lit._GetInstanceSingleForTypedLiteralSingle(literal_record(world, b":tNone|0|:"), ctx)
    assert none == memo.fNoneInstanceSingle
    pair = lit._GetInstanceSingleForTypedLiteralSingle(
        literal_record(world, b":ttuple|0|: (1.5, True)"), ctx)
    assert (pair.ibytes, pair.scope_name) == (b":i", "tuple|0|[float|0|,bool|0|]")


def test_without_a_builtins_module_nothing_is_added(make_engine):
    e = make_engine()
    lit = e._fLiteralSupport
    assert e._fLocCache.GetBuiltinLoc() is None
    record = symrec.SingleResolvedInfo(b":tint|0|: 1", module_scope().loc, "", None)
    found = set()
    lit._AddResolvedsForLiteralSingle(found, record, None)
    lit._AddResolvedsForLiteral(found, None, "(1.5,)", None, None)
    assert found == set()
    assert lit._GetLiteralTupleSubscripts("(1.5,)", None, None) is None
    assert lit._SpecializedTupleSingle("(1.5,)", None, None) is None
    assert lit._InferredHintForDict("{1: 2}", None, None) is None


# ---------------------------------------------------------------------------
# Bad arguments: a clear exception, the set untouched.

@pytest.mark.parametrize("method, args, error", [
    ("_ClassNameForLiteral", (b"1",), TypeError),
    ("_ClassNameForLiteral", (1,), TypeError),
    ("_ClassNameForLiteral", ("1", "7"), TypeError),
    ("_ClassNameForLiteral", (), TypeError),
    ("_GetLiteralTupleSubscripts", (b"(1,)", None, None), TypeError),
    ("_GetLiteralTupleSubscripts", ("(1,)", None), TypeError),
    ("_InferredHintForDict", (None, None, None), TypeError),
    ("_HintSetToSingleHint", (["int|0|"],), TypeError),
    ("_HintForToks", (("1",), [2], 0, 1, None, None), TypeError),
    ("_HintForToks", (["1"], [2], 0, 2, None, None), IndexError),
    ("_HintForToks", (["1"], [2], 1, 1, None, None), IndexError),
    ("_HintForToks", (["1"], [2], -1, 0, None, None), IndexError),
    ("_HintForToks", ([1], [2], 0, 1, None, None), TypeError),
    ("_HintForToks", (["x", "y"], [1, 1], 0, 2, None, None), AttributeError),   # no scope
    ("_AddResolvedsForLiteralSingle", (frozenset(), "single", None), TypeError),
    ("_AddResolvedsForLiteralSingle", (set(), "single", None), TypeError),
    # A lone surrogate cannot be tokenized: the encoding error, not a class beside it.
    ("_ClassNameForLiteral", ("'\udcd9'",), UnicodeEncodeError),
    ("_HintForToks", (["'\udcd9'"], [3], 0, 1, None, None), UnicodeEncodeError),
])
def test_bad_arguments(lit, method, args, error):
    with pytest.raises(error):
        getattr(lit, method)(*args)


def test_a_failed_walk_leaves_the_set_as_it_was(world, lit):
    # A tuple literal's element hints need a context; without one the prefixer fails.
    found = {literal_record(world, b":tint|0|: 1"), literal_record(world, b":ttuple|0|: (1.5,)")}
    before = set(found)
    with pytest.raises(AttributeError):
        lit._ReplaceTypedLiteralSingles(found, None)
    assert found == before


def test_the_support_cannot_be_made_from_anything_but_an_engine():
    with pytest.raises(TypeError):
        constvalues.CLiteralSupport(None)
    with pytest.raises(TypeError):
        constvalues.CLiteralSupport()


# ---------------------------------------------------------------------------
# References.

def test_the_operations_keep_no_references(world, lit, mod, ctx):
    record = literal_record(world, b":ttuple|0|: (1.5, 'a')")
    texts = ["(1.5, (True, x))", "{'a': 1, 'b': [2]}", "t'{x}'"]
    held = [record, mod, ctx, *texts]

    def workload():
        found = set()
        for text in texts:
            lit._AddResolvedsForLiteral(found, None, text, mod, ctx)
            lit._ClassNameForLiteral(text)
        lit._AddResolvedsForLiteralSingle(found, record, ctx)
        lit._AddResolvedsForLiteralSingle(set(), record, ctx)
        lit._InferredHintForDict(texts[1], mod, ctx)
        lit._HintSetToSingleHint({"a", "b"})

    workload()
    before = sum(map(sys.getrefcount, held))
    for _ in range(200):
        workload()
    assert sum(map(sys.getrefcount, held)) - before < 20
    if leakcheck.counts_references(constvalues):
        assert min(leakcheck.reference_growth(workload, 200) for _ in range(2)) < 100
    else:
        assert min(leakcheck.memory_growth(workload, 200) for _ in range(2)) < 20000
