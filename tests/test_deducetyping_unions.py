"""Splitting hint texts at union bars: bars in brackets, strings and scope-name index
suffixes do not split."""
import sys

import pytest

from pysource import deduceengine, deducetyping, manager

pytestmark = pytest.mark.usefixtures("generous_inference_budget")


@pytest.fixture
def support(monkeypatch):
    monkeypatch.setattr(manager, "_gAnalysisMgr", None)
    mgr = manager.CreateAnalysisMgr(manager.CAnalysisFactory(stdlib_dir=None))
    t = deducetyping.CTypingGenericSupport(deduceengine.CDeduceEngine(), mgr)
    yield t
    t.destroy()
    mgr.Destroy()


@pytest.mark.parametrize("text, parts", [
    ("int", None),
    ("int | None", ["int", "None"]),
    ("a | b |c", ["a", "b", "c"]),
    ("Union[a | b]", None),                       # nested in a subscript
    ("Union[a | b] | c", ["Union[a | b]", "c"]),
    ("f(a | b)", None),
    ("'a | b'", None),                            # inside a string literal
    ("a|1|", None),                               # an index suffix
    ("a|1| | b|2|", ["a|1|", "b|2|"]),
    ("x.a|2|.b | c", ["x.a|2|.b", "c"]),
    ("<lambda>|0| | c", ["<lambda>|0|", "c"]),    # suffix of a pseudo component
    ("1|2| b", ["1", "2", "b"]),                  # digits are not a name
    ("a|12", ["a", "12"]),                        # no closing bar
    (" | |", None),
    ("a |", ["a"]),
    ("| a", None),
    ("", None),
    ("\u00e9t\u00e9 | b", ["\u00e9t\u00e9", "b"]),  # positions count characters
    ("a\t|\u00a0b\x1c", ["a", "b"]),             # parts stripped as str.strip strips
    ("a\u200b | b", ["a\u200b", "b"]),            # a zero-width space is no white space
])
def test_split_union(support, text, parts):
    assert support.SplitPossibleVbarUnion(text) == parts


@pytest.mark.parametrize("args, parts", [
    (("a | b", 0, sys.maxsize, False), ["a ", " b"]),
    (("a | | b", 0, sys.maxsize, False), ["a ", " ", " b"]),  # a space part is kept
    (("a | b | c", -5), ["b", "c"]),               # negative positions count from the end
    (("a | b | c", 0, -4), ["a", "b"]),
    (("a | b", 0, 100), ["a", "b"]),
    (("a | b", 3, 3), None),
    (("a | b", 4, 1), None),
    (("a | b", 0, 2), None),                       # the bar lies beyond the end
    (("a | b", 0, 3, 0), ["a "]),
])
def test_split_union_range_and_strip(support, args, parts):
    assert support.SplitPossibleVbarUnion(*args) == parts


@pytest.mark.parametrize("text, start, end, pos", [
    ("a | b", 0, 5, 2),
    ("a | b", 3, 5, -1),
    ("a|1| | b", 0, 8, 5),
    ("a|1|", 0, 3, 1),                             # the suffix must close before the end
    ("[a|b] | c", 0, 9, 6),
    ("a | b", 5, 0, -1),
    ("a|", 0, 100, 1),                             # an end past the text is its end
    ("a|1| | b", 0, sys.maxsize, 5),
])
def test_find_next_union_bar(support, text, start, end, pos):
    assert support._FindNextUnionVbar(text, start, end) == pos


@pytest.mark.parametrize("call, exc", [
    (lambda t: t.SplitPossibleVbarUnion(None), TypeError),
    (lambda t: t.SplitPossibleVbarUnion(b"a|b"), TypeError),
    (lambda t: t.SplitPossibleVbarUnion("a", "0"), TypeError),
    (lambda t: t.SplitPossibleVbarUnion(), TypeError),
    (lambda t: t.SplitPossibleVbarUnion("a", 0, 1, True, 5), TypeError),
    (lambda t: t._FindNextUnionVbar("a", 0), TypeError),
    (lambda t: t._FindNextUnionVbar(1, 0, 1), TypeError),
    (lambda t: t.SplitPossibleVbarUnion("a", 1 << 80), OverflowError),
])
def test_split_union_bad_arguments(support, call, exc):
    with pytest.raises(exc):
        call(support)


class _CommaSplitting(deducetyping.CTypingGenericSupport):
    """Splits at commas instead of bars: the split must search through the table."""

    def _FindNextUnionVbar(self, text, start, end):
        pos = text.find(",", start, end)
        return pos


@pytest.mark.parametrize("found, error", [
    (lambda text, start, end: 0, ValueError),   # a search going back
    (lambda text, start, end: -7, ValueError),
    (lambda text, start, end: -2, ValueError),          # the failure value, nothing raised
    (lambda text, start, end: "1", TypeError),
    (lambda text, start, end: 1 / 0, ZeroDivisionError),
])
def test_split_union_redefined_search_fails(support, monkeypatch, found, error):
    t = _CommaSplitting(support._fEngine, manager.GetAnalysisMgr())
    monkeypatch.setattr(_CommaSplitting, "_FindNextUnionVbar",
                        lambda self, text, start, end: found(text, start, end))
    try:
        with pytest.raises(error):
            t.SplitPossibleVbarUnion("a, b")
    finally:
        t.destroy()


def test_split_union_through_redefined_search(support):
    t = _CommaSplitting(support._fEngine, manager.GetAnalysisMgr())
    try:
        assert t.SplitPossibleVbarUnion("a, b | c,d") == ["a", "b | c", "d"]
        assert t.SplitPossibleVbarUnion("a | b") is None
        # the hint splitter's precondition asks the redefined search too
        assert t.SplitHintNameFromPossibleSubscripts("Box[a | b]") == ("Box", ["a | b"])
    finally:
        t.destroy()


@pytest.mark.parametrize("hint, result", [
    ("Box", ("Box", None)),
    ("Box[int, Item]", ("Box", ["int", "Item"])),
    ("Box[int, dict[str, Item]]", ("Box", ["int", "dict[str, Item]"])),
    ("Box[int", ("Box", ["int"])),                     # no closing bracket
    ("Box[int] extra", ("Box", ["int"])),             # text after it is ignored
    ("[int]", ("", ["int"])),
    ("Box [ int ,str ]", ("Box ", ["int", "str"])),   # the name is not stripped
    ("Box[]", ("Box", [])),                           # as the splitter gives an empty range
    ("Lit['[', 'a,b']", ("Lit", ["'['", "'a,b'"])),   # brackets and commas in strings
    ("'Box[int]'", ("'Box[int]'", None)),             # the only "[" is in a string
    ("f(a[0])", ("f(a[0])", None)),                   # nested in a call
    ("m.Box|0|[Item|1|]", ("m.Box|0|", ["Item|1|"])),  # index suffixes
    ("\u00e9[\u00e0, b]", ("\u00e9", ["\u00e0", "b"])),
    ("", ("", None)),
])
def test_split_hint_name(support, hint, result):
    assert support.SplitHintNameFromPossibleSubscripts(hint) == result


@pytest.mark.parametrize("hint, exc", [
    (None, TypeError),
    (b"Box[int]", TypeError),
    ("a | Box[int]", AssertionError),   # a union is not one hint
])
def test_split_hint_name_bad_input(support, hint, exc):
    with pytest.raises(exc):
        support.SplitHintNameFromPossibleSubscripts(hint)


# ---------------------------------------------------------------------------
# A scanned hint written as a "|" union resolves to each of its members.

UNION_SOURCES = {
    "m.py": (
        "from other import Other\n"
        "class Item: pass\n"
        "def f(x: Item | int | str, y: 'Item | None' = None, z: Other | bytes = b'') "
        "-> Item | int | str:\n"
        "    return x\n"
        "v: int | Other = 1\n"),
    "other.py": "class Other: pass\n",
}


@pytest.fixture(scope="module")
def union_folder(tmp_path_factory):
    import scannedfolder
    yield from scannedfolder.ScannedTree(tmp_path_factory, "unions", UNION_SOURCES)


@pytest.mark.parametrize("scope, name, members", [
    ("f|0|", "x", {("m.py", "Item|0|"), ("builtins", "int|0|"), ("builtins", "str|0|")}),
    ("f|0|", "y", {("m.py", "Item|0|"), ("builtins", "None|0|")}),   # a string hint
    ("f|0|", "z", {("other.py", "Other|0|"), ("builtins", "bytes|0|")}),
    ("", "f()", {("m.py", "Item|0|"), ("builtins", "int|0|"), ("builtins", "str|0|")}),
    ("", "v", {("builtins", "int|0|"), ("other.py", "Other|0|")}),
])
def test_a_scanned_union_hint_resolves_to_its_members(union_folder, scope, name, members):
    places = {union_folder.Loc("m.py"): "m.py", union_folder.Loc("other.py"): "other.py",
              union_folder.fMgr.fLocCache.GetBuiltinLoc(): "builtins"}
    got = union_folder.Resolve("m.py", scope, name)
    assert all(s.IsInstance() for s in got)
    assert {(places.get(s.loc, "?"), s.GetClassScope().name) for s in got} == members
