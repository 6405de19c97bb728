"""pysource.regionbodycache: the change finder's state, its entry point and the
whole-list naming, checked on small texts and against `ast` over the standard
library."""
import textwrap

import pytest

import stdlibfiles
from pysource import regionbodycache as rb
from scopenames import ast_names, fresh, is_code, is_def, name_all, read


def names(text):
    """(row, containing name, local name) of every line after a whole-list run."""
    return [(l.fFirstLine, l.fScopeName, l.fLocalScopeName) for l in fresh(textwrap.dedent(text))]


@pytest.mark.parametrize("text, expected", [
    ("", []),
    ("# a\n\n# b\n", [(0, "", None), (2, "", None)]),
    ("def f():\n    x\ndef f():\n    y\n",
     [(0, "", "f|0|"), (1, "f|0|", None), (2, "", "f|1|"), (3, "f|1|", None)]),
    ("class A:\n    def f(self): pass\nclass A:\n    def f(self): pass\n",
     [(0, "", "A|0|"), (1, "A|0|", "f|0|"), (2, "", "A|1|"), (3, "A|1|", "f|0|")]),
    ("class A:\n    class B:\n        def m(self):\n            x = 1\n",
     [(0, "", "A|0|"), (1, "A|0|", "B|0|"), (2, "A|0|.B|0|", "m|0|"), (3, "A|0|.B|0|.m|0|", None)]),
    ("if x:\n    def f(): pass\nelse:\n    def f(): pass\n",
     [(0, "", None), (1, "", "f|0|"), (2, "", None), (3, "", "f|1|")]),
    ("class A: pass\ndef A(): pass\n", [(0, "", "A|0|"), (1, "", "A|1|")]),
    ("@deco\ndef f():\n    pass\n", [(0, "", None), (1, "", "f|0|"), (2, "f|0|", None)]),
    ("def f():\n    x = 1\n# tail\n", [(0, "", "f|0|"), (1, "f|0|", None), (2, "", None)]),
    ("def f():\n    x = 1\n# t1\n# t2\n",
     [(0, "", "f|0|"), (1, "f|0|", None), (2, "", None), (3, "", None)]),
    ("class A:\n    def f(self):\n        pass\n    # c\n",
     [(0, "", "A|0|"), (1, "A|0|", "f|0|"), (2, "A|0|.f|0|", None), (3, "A|0|.f|0|", None)]),
    ("def f():\n    x = 1\n# c1\n    # c2\ndef g(): pass\n",
     [(0, "", "f|0|"), (1, "f|0|", None), (2, "", None), (3, "f|0|", None), (4, "", "g|0|")]),
    ("def f():\n    x = 1\n    # c\n    y = 2\n",
     [(0, "", "f|0|"), (1, "f|0|", None), (2, "f|0|", None), (3, "f|0|", None)]),
    ("async def f():\n    await x\n", [(0, "", "f|0|"), (1, "f|0|", None)]),
])
def test_whole_list_names(text, expected):
    assert names(text) == expected


def test_whole_list_change_sets():
    text = "class A:\n    def f(self): pass\ndef g():\n    def h(): pass\n"
    contents, classes, functions = name_all(read(text))
    assert contents == {"", "A|0|", "A|0|.f|0|", "g|0|", "g|0|.h|0|"}
    assert classes == {"A|0|"}
    assert functions == {"A|0|.f|0|", "g|0|", "g|0|.h|0|"}


@pytest.mark.parametrize("text", ["", "# only\n\n# comments\n"])
def test_empty_and_comment_only_lists(text):
    assert name_all(read(text)) == ({""}, set(), set())


def test_whole_list_run_records_removed_definitions():
    old = fresh("class K:\n    def m(self): pass\nx = 1\n")
    lines = read("y = 2\n")
    finder = rb.CChangeFinder(lines)
    contents, classes, functions = finder.FindChanges(list(lines), old)
    assert contents == {"", "K|0|"}
    assert classes == {"K|0|"} and functions == {"K|0|.m|0|"}


BETWEEN_RUNS = {"_fCurrentClassChanges": None, "_fCurrentFunctionChanges": None,
                "_fCurrentContentsChanges": None, "_fScopesSeen": None,
                "_fEndIndexForScopesSeen": 0, "_fNextChangeIndex": -1,
                "_fLastProcessedIndex": -1, "_fLastAddedScopeIndentLevel": -1}


def state(finder):
    return {k: getattr(finder, k) for k in BETWEEN_RUNS}


def test_state_between_runs_during_and_after_failure():
    lines = read("def f():\n    pass\n")
    finder = rb.CChangeFinder(lines)
    assert finder._fLogicalList is lines and state(finder) == BETWEEN_RUNS
    finder._PrepareForFind()
    assert finder._fCurrentContentsChanges == set() and finder._fScopesSeen == {}
    with pytest.raises(ValueError, match="FindChanges cannot be called recursively"):
        finder.FindChanges([], [])
    assert finder._fCurrentContentsChanges == set()
    finder._Clear()
    assert state(finder) == BETWEEN_RUNS
    # A run that fails ends between runs, names written before the failure stay.
    lines.append(42)
    with pytest.raises(TypeError):
        finder.FindChanges(list(lines), [])
    assert state(finder) == BETWEEN_RUNS
    assert lines[0].fLocalScopeName == "f|0|"


def test_nested_find_changes_leaves_outer_run_intact():
    lines = read("def f():\n    pass\n")
    finder = rb.CChangeFinder(lines)
    seen = []
    finder._PrepareForFind()
    finder._LogicalInScopeChanged(lines[0], "X")
    try:
        finder.FindChanges(list(lines), [])
    except ValueError as e:
        seen.append(str(e))
    assert seen == ["FindChanges cannot be called recursively"]
    assert finder._fCurrentContentsChanges == {"X"}
    assert finder._fCurrentFunctionChanges == {"X.f"}
    finder._Clear()


@pytest.mark.parametrize("args, error", [
    ((1, []), TypeError), (([], ()), TypeError), ((None, []), TypeError), (([], None), TypeError),
    (([],), TypeError),
])
def test_find_changes_argument_errors(args, error):
    finder = rb.CChangeFinder(read("x = 1\n"))
    with pytest.raises(error):
        finder.FindChanges(*args)
    assert state(finder) == BETWEEN_RUNS


def test_after_destroy():
    finder = rb.CChangeFinder(read("x = 1\n"))
    finder.destroy()
    assert finder._fLogicalList is None
    with pytest.raises(TypeError):
        finder.FindChanges([], [])
    assert state(finder) == BETWEEN_RUNS


@pytest.mark.parametrize("local, index, expected", [
    ("f", 0, "f|0|"), ("f", 3, "f|3|"), ("f|2|", 2, "f|2|"), ("f|2|", 0, "f|0|"), ("f", -1, None),
    (None, 0, None),
])
def test_leaf_scope_with_index(local, index, expected):
    line = read("def f(): pass\n")[0]
    line.SetLocalScopeName(local)
    finder = rb.CChangeFinder([line])
    assert finder._GetLeafScopeWithIndex(line, index) == expected


def test_scope_counting_and_name_pairs():
    lines = read("def f(): pass\ndef f(): pass\nx = 1\n")
    finder = rb.CChangeFinder(lines)
    finder._PrepareForFind()
    assert [finder._UpdateScopesSeenWithStartScopeLogical(l, "", True) for l in lines[:2]] == [0, 1]
    assert finder._fScopesSeen == {"f": 1}
    lines[0].SetLocalScopeName("f|5|")
    assert finder._UpdateScopesSeenWithStartScopeLogical(lines[0], "A|0|", False) == 0
    assert finder._fScopesSeen == {"f": 1, "A|0|.f": 0}
    assert finder._SetLogicalScopeNames(lines[2], 2, ("", None)) is True
    assert finder._SetLogicalScopeNames(lines[2], 2, ("", None)) is False
    assert finder._fCurrentContentsChanges == set()  # a containing name alone records nothing
    assert finder._SetLogicalScopeNames(lines[1], 1, ["", "f|1|"]) is True
    assert finder._fCurrentFunctionChanges == {"f|1|"}
    with pytest.raises(ValueError):
        finder._SetLogicalScopeNames(lines[1], 1, ("", "f|1|", "x"))
    with pytest.raises(TypeError):
        finder._UpdateLogicalScopeName(lines[2], 2, 5)
    assert finder._DbgAssertScopeNamesCorrect() is True
    finder._Clear()


# ---------------------------------------------------------------------------
# The oracle: every parsable standard-library file, in slices spread over workers.

SLICES = 8


@pytest.mark.parametrize("part", range(SLICES))
def test_whole_list_names_match_ast(part):
    checked = 0
    for k, (path, text) in enumerate(stdlibfiles.parsable_sources()):
        if k % SLICES != part:
            continue
        lines = fresh(text)
        defs, containing = ast_names(text)
        for line in lines:
            if not is_code(line):
                continue
            row = line.fFirstLine
            if is_def(line):
                assert (line.fScopeName, line.fLocalScopeName) == defs[row], (path, row)
            else:
                assert line.fScopeName == containing(row), (path, row)
        cache = rb.CRegionBodyCache(lines)
        by_scope = {}
        for line in lines:
            if is_code(line):
                by_scope.setdefault(line.fScopeName, []).append(line)
        for line in lines:
            if is_def(line):
                by_scope.setdefault(rb.GetFullNameForScopeDef(line), [])
        for scope, expected in by_scope.items():
            assert cache.GetBodyOfScope(scope) == expected, (path, scope)
        for line in lines:
            if is_def(line):
                assert cache.GetScopeDef(rb.GetFullNameForScopeDef(line)) is line, path
        cache.destroy()
        checked += 1
    assert checked > 0



@pytest.mark.parametrize("attr, expected", [
    # No line opens a scope: the definitions' local names get no index.
    ("IsScopeStartLogical", [(0, "", "A"), (1, "", "f"), (2, "", None), (3, "", None)]),
    # The comment is taken for code, which its indent puts in the class.
    ("IsWhitespaceLogical",
     [(0, "", "A|0|"), (1, "A|0|", "f|0|"), (2, "A|0|.f|0|", None), (3, "A|0|", None)]),
])
def test_kind_tests_are_looked_up_at_each_call(monkeypatch, attr, expected):
    from pysource import stmtline

    text = "class A:\n    def f(self):\n        pass\n    # c\n"
    assert names(text) != expected
    monkeypatch.setattr(stmtline, attr, lambda line: False)
    assert names(text) == expected


def test_scope_counting_takes_the_kind_test_as_patched(monkeypatch):
    from pysource import stmtline

    def counts():
        lines = fresh("def f(): pass\ndef f(): pass\nclass A:\n    def g(self): pass\n")
        finder = rb.CChangeFinder(lines)
        finder._PrepareForFind()
        finder._UpdateScopesSeen(len(lines))
        seen = dict(finder._fScopesSeen)
        finder._Clear()
        return seen

    assert counts() == {"f": 1, "A": 0, "A|0|.g": 0}
    monkeypatch.setattr(stmtline, "IsScopeStartLogical", lambda line: False)
    assert counts() == {}
