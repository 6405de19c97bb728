"""Subscripts of tuples specialized with their element types, through the engine over
a scanned folder: items, slices, variable-length tuples and the value finder's index
values, checked against Python's own indexing of a list of the same length; and the
index normalization and argument re-parsing helpers."""
import itertools
import re
import sys

import pytest

import _specialcases_probe as probe
import leakcheck
from pysource import deducespecialcases as ds, symrec

# A sanitizer build resolves many times slower than the editor's half second allows.
pytestmark = pytest.mark.usefixtures("generous_inference_budget")

CLASSES = "".join(f"class C{i}: pass\n" for i in range(4))
SOURCES = {"m.py": (
    "import typing\n"
    + CLASSES
    + "t: tuple[int, str] = (1, 'a')\n"
    "v: tuple[int, ...] = (1,)\n"
    "t0: tuple[()] = ()\n"
    "t1: tuple[C0] = (C0(),)\n"
    "t2: tuple[C0, C1] = (C0(), C1())\n"
    "t3: tuple[C0, C1, C2] = (C0(), C1(), C2())\n"
    "t4: tuple[C0, C1, C2, C3] = (C0(), C1(), C2(), C3())\n"
    "one = 1\n")}


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    import scannedfolder
    yield from scannedfolder.ScannedTree(tmp_path_factory, "tuples", SOURCES)


@pytest.fixture
def ctx(folder):
    made = folder.fEngine.NewContext()
    yield made
    made.Done()


def resolve(folder, ctx, text):
    expr = symrec.FullyScopedName(folder.Loc("m.py"), "", text, False)
    return folder.fEngine.ResolveToResult(expr, ctx).resolved


def names(got):
    """The class scope names, each element text's location and scope prefix dropped."""
    return sorted(re.sub(r"\(:u\S+ :s (\w+)\)", r"\1", s.GetClassScope().name) for s in got)


@pytest.mark.parametrize("text, expected", [
    ("t[0]", ["int|0|"]),
    ("t[-1]", ["str|0|"]),
    ("t[2]", []),
    ("t[-3]", []),
    ("t[one]", ["str|0|"]),             # the value finder's one value
    ("t[undefined]", ["int|0|", "str|0|"]),  # no value: every element
    ("t[:]", ["tuple|0|[int,str]"]),
    ("t[1:]", ["tuple|0|[str]"]),
    ("t[:1]", ["tuple|0|[int]"]),
    ("t[-1:]", ["tuple|0|[str]"]),
    ("t[2:1]", []),
    ("t[5:]", []),
    ("t[::2]", []),
    ("t[::]", []),
    ("t[0, 1]", []),
    ("v[0]", ["int|0|"]),
    ("v[7]", ["int|0|"]),
    ("v[1:]", ["tuple|0|[int,...]"]),
])
def test_subscripts(folder, ctx, text, expected):
    assert names(resolve(folder, ctx, text)) == expected


@pytest.fixture
def whole_ctx(folder):
    """A context whose whole expression is read in m.py, as the engine sets it."""
    made = folder.fEngine.NewContext()
    made.fWholeExpr = symrec.FullyScopedName(folder.Loc("m.py"), "", "t[0]", False)
    yield made
    made.Done()


class Values(ds._CSpecializedTupleSupport):
    """A tuple support whose index values come from VALUES, reached through its table."""
    VALUES = {}

    def _FindIntVals(self, s, ctx):
        return list(self.VALUES.get(s, []))


def resolve_with_values(folder, ctx, text, trailer, values):
    e = folder.fEngine
    support = Values(e, e._fTypingSupportImpl)
    support.VALUES = values
    left = frozenset(resolve(folder, ctx, text))
    consumed = []
    got = probe.single(support, "ResolveGetItem", left, trailer, ctx, consumed)
    assert consumed == list(left)
    support.destroy()
    return got


@pytest.mark.parametrize("trailer, values, expected", [
    ("[x]", {"x": [0, 1]}, ["int|0|", "str|0|"]),
    ("[x]", {"x": [1, 1, 9]}, ["str|0|"]),
    ("[x:]", {"x": [0, 1]}, ["tuple|0|[int,str]", "tuple|0|[str]"]),
    # Four start-stop pairs are tried, five or more give nothing.
    ("[x:y]", {"x": [0, 1], "y": [1, 2]}, ["tuple|0|[int,str]", "tuple|0|[int]",
                                           "tuple|0|[str]"]),
    ("[x:y]", {"x": [0, 1, 0], "y": [1, 2]}, []),
    ("[x:y]", {"x": [0], "y": []}, []),
])
def test_index_values_from_the_finder(folder, whole_ctx, trailer, values, expected):
    assert names(resolve_with_values(folder, whole_ctx, "t", trailer, values)) == expected


def test_an_empty_answer_still_takes_the_tuple(folder, ctx, whole_ctx):
    # The support took the record: the general rules do not add tuple items for it.
    support = folder.fEngine._fSpecialCasedTypesSupport._fSingleSpecialCasedList[2]
    assert type(support) is ds._CSpecializedTupleSupport
    left = frozenset(resolve(folder, ctx, "t"))
    for trailer, made in [("[5]", []), ("[0, 1]", None), ("[0]", ["int|0|"])]:
        consumed = []
        got = probe.single(support, "ResolveGetItem", left, trailer, whole_ctx, consumed)
        assert consumed == list(left)
        assert (got if got is None else names(got)) == made
    other = frozenset(resolve(folder, ctx, "one"))
    consumed = []
    assert probe.single(support, "ResolveGetItem", other, "[0]", whole_ctx, consumed) is None
    assert consumed == []


def tuple_text(n):
    return f"t{n}"


@pytest.mark.parametrize("n", range(0, 5))
def test_literal_indexes_agree_with_python(folder, ctx, n):
    items = list(range(n))
    for i in range(-n - 2, n + 2):
        try:
            expected = [f"C{items[i]}|0|"]
        except IndexError:
            expected = []
        assert names(resolve(folder, ctx, f"{tuple_text(n)}[{i}]")) == expected, i


@pytest.mark.parametrize("n", range(0, 5))
def test_literal_slices_agree_with_python(folder, ctx, n):
    items = list(range(n))
    bounds = [None] + list(range(-n - 1, n + 2))
    for a, b in itertools.product(bounds, bounds):
        picked = items[a:b]
        text = f"{tuple_text(n)}[{'' if a is None else a}:{'' if b is None else b}]"
        if picked == items:
            expected = names(resolve(folder, ctx, tuple_text(n)))  # the tuple itself
        else:
            expected = [f"tuple|0|[{','.join(f'C{i}' for i in picked)}]"] if picked else []
        assert names(resolve(folder, ctx, text)) == expected, text


@pytest.mark.parametrize("index, length, item, bound", [
    (-1, 3, 2, 2), (3, 3, -1, 3), (-5, 3, -1, 0), (7, 3, -1, 3), (0, 3, 0, 0),
    (0, 0, -1, 0), (-1, 0, -1, 0), (5, 0, -1, 0),
])
def test_normalize_index(folder, index, length, item, bound):
    support = folder.fEngine._fSpecialCasedTypesSupport._fSingleSpecialCasedList[2]
    assert support._NormalizeIndexVal(index, length, False) == item
    assert support._NormalizeIndexVal(index, length, 1) == bound
    assert probe.normalize(support, index, length, False) == item
    assert probe.normalize(support, index, length, True) == bound


@pytest.mark.parametrize("args", [(None, 3, False), ("1", 3, False), (1, 2.5, True)])
def test_normalize_index_needs_integers(folder, args):
    support = folder.fEngine._fSpecialCasedTypesSupport._fSingleSpecialCasedList[2]
    with pytest.raises(TypeError):
        support._NormalizeIndexVal(*args)


@pytest.mark.parametrize("subs, expected", [
    (["int", "..."], True), (["int", "str"], False), (["..."], False),
    (["int", "...", "str"], False), ([], False),
])
def test_variable_length(folder, subs, expected):
    support = folder.fEngine._fSpecialCasedTypesSupport._fSingleSpecialCasedList[2]
    assert support._IsVariableLength(subs) is expected


def test_variable_length_checks(folder):
    support = folder.fEngine._fSpecialCasedTypesSupport._fSingleSpecialCasedList[2]
    with pytest.raises(TypeError, match="has no len"):
        support._IsVariableLength(None)
    with pytest.raises(TypeError, match="def_subscripts"):
        support._IsVariableLength(("int", "..."))


def test_find_int_vals_keeps_integers(folder, whole_ctx):
    support = folder.fEngine._fSpecialCasedTypesSupport._fSingleSpecialCasedList[2]
    assert support._FindIntVals("one", whole_ctx) == [1]
    assert support._FindIntVals(b"-2", whole_ctx) == [-2]
    assert support._FindIntVals("'a'", whole_ctx) == []
    assert support._FindIntVals("True", whole_ctx) == [True]


class TestParseArgs:
    def test_call_and_definition(self, folder):
        got = ds._ParseArgsToNodes("a, b=1")
        assert len(got) == 2
        assert len(ds._ParseArgsToNodes(b"a, *, b: int = 1", True)) == 3
        assert ds._ParseArgsToNodes(" \t ") == [] and ds._ParseArgsToNodes("", True) == []

    def test_indexed_scope_names_stay_one_name(self, folder):
        got = ds._ParseArgsToNodes("C0|0|, x")
        assert got is not None and len(got) == 2

    @pytest.mark.parametrize("text, defining", [("a b c", False), ("(", True), ("1 +", False)])
    def test_unparsable_text_prints_three_lines(self, folder, capsys, text, defining):
        assert ds._ParseArgsToNodes(text, defining) is None
        out = capsys.readouterr().out.splitlines()
        assert out[0] == f"Failed to parse arguments: {text.strip()!r}"
        assert out[1].startswith("  exc = ")
        assert out[2].startswith(f"  defining = {defining}, token_list = [")
        assert len(out) == 3


ODD_TEXTS = ["", "(", ")", "[", "]", "'", '"""', ":", "::", ":::", "a:b:c:d", "\x00", "\ud800",
             "a|0|", "|0|", "lambda", "**", "*", "=", "1e999", "-", "0x", "'a':'b'", "[:]",
             "(1:2)", "a[:]", "x" * 2000, "(" * 200, "é:ü", "1_000", "#", "\\", "\n1"]


@pytest.mark.parametrize("text", ODD_TEXTS)
def test_any_subscript_text_gives_a_frozenset_or_nothing(folder, ctx, whole_ctx, text):
    support = folder.fEngine._fSpecialCasedTypesSupport._fSingleSpecialCasedList[2]
    left = frozenset(resolve(folder, ctx, "t"))
    got = probe.single(support, "ResolveGetItem", left, f"[{text}]", whole_ctx, [])
    assert got is None or all(x in got for x in got)
    for single in left:
        for op in ["_ResolveGetItemSingleArg", "_ResolveGetItemSingleSliceArg"]:
            assert type(getattr(support, op)(single, text, whole_ctx)) is frozenset


# The parser's grammar takes a bare * as the only parameter (Python rejects it only when
# compiling), so the text parses; the parameter list is then the lone "*" leaf, which
# the argument-record reader takes as a single parameter name and, with the
# interpreter's debug checks on, refuses with an AssertionError of the leaf and its
# text.  Only a parse failure is printed and gives None, so the error passes through.
BARE_STAR = pytest.mark.xfail(
    strict=True, raises=AssertionError,
    reason="a lone bare * parses, and the argument-record reader's debug check refuses the "
           "\"*\" leaf as a parameter name")


@pytest.mark.parametrize("text, defining", [(t, False) for t in ODD_TEXTS] + [
    pytest.param(t, True, marks=BARE_STAR) if t == "*" else (t, True) for t in ODD_TEXTS])
def test_any_argument_text_gives_records_or_none(folder, capsys, text, defining):
    got = ds._ParseArgsToNodes(text, defining)
    out = capsys.readouterr().out
    if got is None:
        # Nothing printed only when the text parsed to another kind of node.
        assert out == "" or (out.startswith("Failed to parse arguments: ")
                             and len(out.splitlines()) == 3)
    else:
        assert isinstance(got, list) and out == ""


def test_supports_hold_nothing_after_their_calls(folder, ctx, whole_ctx, capsys):
    # Every path of the two built supports and the dispatcher, errors included.
    e = folder.fEngine
    d = e._fSpecialCasedTypesSupport
    tuples, typevars = d._fSingleSpecialCasedList[2], d._fSingleSpecialCasedList[3]
    left = frozenset(resolve(folder, ctx, "t")) | frozenset(resolve(folder, ctx, "v"))
    cls = frozenset(s for s in resolve(folder, ctx, "typing.TypeVar") if s.IsClass())
    assert cls and len(left) == 2
    held = [left, cls, whole_ctx, tuples, typevars]
    name = symrec.FullyScopedName(folder.Loc("m.py"), "", "'Q'", False)

    def workload():
        for trailer in ["[0]", "[-1]", "[9]", "[one]", "[:]", "[1:]", "[x:y:z]", "[0, 1]",
                        "[\x00]"]:
            probe.dispatch(d, "ResolveGetItem", left, trailer, whole_ctx)
        probe.dispatch(d, "ResolveCall", cls | left, "('V', int, bound=C0)", whole_ctx)
        typevars.CreateTypeVarSpFormInstance(name, ["a=1", "b"], whole_ctx)
        typevars.disable_ResolveGetItem(set(left), None, whole_ctx)
        for bad in [lambda: probe.dispatch(d, "ResolveGetItem", left, b"[0]", whole_ctx),
                    lambda: typevars.ResolveCall(cls, "(1)", whole_ctx, None),
                    lambda: tuples._NormalizeIndexVal(None, 1, 0)]:
            try:
                bad()
            except (TypeError, AttributeError):
                pass
        ds._ParseArgsToNodes("a, b=1")
        ds._ParseArgsToNodes("a, *b, c: int = 1", True)
        ds._ParseArgsToNodes("a b")
        capsys.readouterr()

    workload()
    before = sum(map(sys.getrefcount, held))
    for _ in range(100):
        workload()
    assert sum(map(sys.getrefcount, held)) - before < 20
    if leakcheck.counts_references(ds):
        assert min(leakcheck.reference_growth(workload, 100) for _ in range(2)) < 100
    else:
        assert min(leakcheck.memory_growth(workload, 100) for _ in range(2)) < 20000
