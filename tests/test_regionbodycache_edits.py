"""pysource.regionbodycache: the change finder's incremental pass, through the edit
model, on small edits and on random edits of standard-library files."""
import importlib
import random
import textwrap

import pytest

import stdlibfiles
from pysource import regionbodycache as rb
from scopenames import Buffer, code_names, fresh, read


def edit(text, first, count, new_rows):
    buf = Buffer(textwrap.dedent(text))
    sets = buf.replace(first, count, new_rows)
    names = [(l.fFirstLine, l.fScopeName, l.fLocalScopeName) for l in buf.lines]
    assert code_names(buf.lines) == code_names(fresh(buf.text))
    buf.close()
    return sets, names


@pytest.mark.parametrize("text, first, count, new_rows, sets, changed", [
    # Retyping inside a function body: the function's contents changed, nothing else.
    ("def f():\n    x = 1\n    y = 2\nz = 3\n", 1, 1, ["    x = 4\n"],
     ({"f|0|"}, set(), set()), {1: ("f|0|", None)}),
    # Removing the first of two defs f renumbers the second and its body.
    ("def f(): pass\nx = 1\ndef f():\n    y = 1\n", 0, 1, [],
     ({"", "f|0|"}, set(), {"f|0|", "f|1|"}),
     {1: ("", "f|0|"), 2: ("f|0|", None)}),
    # Inserting a def f before an existing one: the old one becomes f|1|.
    ("x = 1\ndef f():\n    y = 1\n", 1, 0, ["def f(): pass\n"],
     ({"", "f|1|"}, set(), {"f|0|", "f|1|"}),
     {1: ("", "f|0|"), 2: ("", "f|1|"), 3: ("f|1|", None)}),
    # Removing a class line: its method and the method's body move to the module.
    ("class A:\n    def m(self):\n        x = 1\ny = 2\n", 0, 1, [],
     ({"", "A|0|", "A|0|.m|0|", "m|0|"}, {"A|0|"}, {"A|0|.m|0|", "m|0|"}),
     {0: ("", "m|0|"), 1: ("m|0|", None), 2: ("", None)}),
    # Renaming a def: old and new full names, the body follows.
    ("class A:\n    def m(self):\n        x = 1\n    def n(self): pass\n", 1, 1,
     ["    def k(self):\n"],
     ({"A|0|", "A|0|.k|0|", "A|0|.m|0|"}, set(), {"A|0|.k|0|", "A|0|.m|0|"}),
     {1: ("A|0|", "k|0|"), 2: ("A|0|.k|0|", None), 3: ("A|0|", "n|0|")}),
    # Indenting a line into the function before it.
    ("def f():\n    x = 1\ny = 2\nz = 3\n", 2, 1, ["    y = 2\n"],
     ({"", "f|0|"}, set(), set()), {2: ("f|0|", None), 3: ("", None)}),
    # A comment block dedented below the line before it, ended by module-level code.
    ("def f():\n    x = 1\ny = 2\n", 2, 0, ["    # deep\n", "# left\n"],
     ({"", "f|0|"}, set(), set()), {2: ("f|0|", None), 3: ("", None), 4: ("", None)}),
    # Dedented comment lines that run to the end of the list.
    ("def f():\n    x = 1\n", 2, 0, ["# a\n", "  # b\n"],
     ({""} | {"f|0|"}, set(), set()), {2: ("", None), 3: ("f|0|", None)}),
    # A comment right after a header, at the body's indentation.
    ("class A:\n    x = 1\n", 1, 0, ["    # c\n"],
     ({"A|0|"}, set(), set()), {1: ("A|0|", None), 2: ("A|0|", None)}),
])
def test_edits(text, first, count, new_rows, sets, changed):
    got_sets, names = edit(text, first, count, new_rows)
    assert got_sets == sets
    by_row = {row: (scope, local) for row, scope, local in names}
    for row, expected in changed.items():
        assert by_row[row] == expected, row


def test_removal_landing_on_a_comment_checks_the_code_after_it():
    # The comment keeps the module's name when the def after it goes; removing the
    # class line then lands on that comment, whose name stays, and the indented line
    # after it must still leave the class.
    buf = Buffer("class A:\n# note\ndef f():\n    pass\n")
    buf.replace(2, 1, [])
    assert [l.fScopeName for l in buf.lines] == ["", "", "A|0|"]
    assert buf.replace(0, 1, []) == ({"", "A|0|"}, {"A|0|"}, set())
    assert code_names(buf.lines) == code_names(fresh(buf.text)) == [(1, "", None)]
    buf.close()


def test_renumbering_carries_the_name_past_a_dedented_comment():
    # A comment typed at column 0 right after a header takes the module's name; when
    # the class before goes, the renumbered class's body beyond the comment follows.
    buf = Buffer("class C:\n    x = 1\nclass C:\n    y = 1\n    def f(): pass\n")
    buf.replace(3, 0, ["# note\n"])
    assert buf.lines[3].fScopeName == ""
    buf.replace(0, 1, ["@deco\n"])
    assert code_names(buf.lines) == code_names(fresh(buf.text))
    assert [l.fScopeName for l in buf.lines][4:] == ["C|0|", "C|0|"]
    buf.close()


# Comment lines: the incremental pass names an edited comment from the line just
# before it, the whole-list pass a run of them by the code after the run.
@pytest.mark.parametrize("text, first, count, new_rows, row, incremental, whole", [
    # A later line of a column-0 comment block after a function body, edited alone.
    ("def f():\n    x = 1\n# a\n# b\ny = 2\n", 3, 1, ["# c\n"], 3, "f|0|", ""),
    # A comment at a header's indentation right after it.
    ("def f():\n    x = 1\n", 1, 0, ["# c\n"], 1, "", "f|0|"),
    # A dedented comment keeps its name when only the code after it changes.
    ("def f():\n    x = 1\n# c\ny = 2\n", 3, 1, ["    y = 2\n"], 2, "", "f|0|"),
])
def test_comment_names_differ_as_documented(text, first, count, new_rows, row, incremental,
                                            whole):
    buf = Buffer(text)
    buf.replace(first, count, new_rows)
    by_row = {l.fFirstLine: l.fScopeName for l in buf.lines}
    fresh_rows = {l.fFirstLine: l.fScopeName for l in fresh(buf.text)}
    assert (by_row[row], fresh_rows[row]) == (incremental, whole)
    assert code_names(buf.lines) == code_names(fresh(buf.text))
    buf.close()


@pytest.mark.parametrize("text, unnamed, i, expected", [
    ("x = 1\ny = 2\n", [0, 1], 0, ""),          # position 0: the module, no look back
    ("def f():\n    x = 1\ny = 2\n", [0, 1, 2], 2, ""),  # indent 0: the module
    ("def f():\n    x = 1\n    y = 2\n", [1], 2, None),  # an unnamed line on the way
    ("def f():\n    x = 1\n    y = 2\n", [2], 2, "f|0|"),
    ("class A:\n    def m(self):\n        x\n    # c\n", [3], 3, "A|0|.m|0|"),
    # Runs of comments (a blank line is no line of its own): the walk back passes
    # them to the code before.
    ("def f():\n    x = 1\n    # a\n\n    # b\n    # c\n", [], 4, "f|0|"),
    ("def f():\n    # a\n    # b\n", [], 2, "f|0|"),
    ("def f():\n    x = 1\n    # a\n    # b\n", [1], 3, None),
    ("# a\n\n# b\n# c\n", [], 2, ""),
    ("class A:\n    def m(self):\n        x\n    # a\n    # b\n    y = 1\n", [], 5, "A|0|"),
    ("class A:\n    def m(self):\n        x\n        # a\n        # b\n        y = 1\n", [], 5,
     "A|0|.m|0|"),
])
def test_containing_scope_search(text, unnamed, i, expected):
    lines = fresh(text)
    for k in unnamed:
        lines[k].SetScopeName(None)
    finder = rb.CChangeFinder(lines)
    finder._PrepareForFind()
    assert finder._FindScopeNameContainingLogical(i) == expected
    finder._Clear()


def test_removed_lines_without_names_or_past_the_end():
    lines = read("x = 1\ny = 2\n")
    finder = rb.CChangeFinder(lines)
    finder.FindChanges(list(lines), [])
    finder._PrepareForFind()
    unnamed = read("z = 3\n")[0]
    far = read("w = 1\n")[0]
    far.SetScopeName("")
    far.SetLineRange(40, 1)
    assert finder._ProcessRemovedLogicals([unnamed, far]) == []
    assert finder._fCurrentContentsChanges == {""}
    finder._Clear()


def test_position_listed_twice_is_handled_once():
    buf = Buffer("def f():\n    x = 1\n    y = 2\n")
    old = buf.lines[1]
    sets = buf.replace(1, 1, ["    x = 5\n"])
    assert old.fScopeName == "f|0|"  # the removed line keeps its name
    assert sets == ({"f|0|"}, set(), set())
    buf.close()


@pytest.mark.parametrize("method, args, error", [
    ("_ProcessRemovedLogicals", (None,), TypeError),
    ("_ProcessRemovedLogicals", ((),), TypeError),
    ("_ProcessRemovedLogicals", ([None],), AttributeError),
    ("_ProcessRemovedLogicals", ([1],), TypeError),
    ("_ProcessAddedLogicals", (None, []), TypeError),
    ("_ProcessAddedLogicals", ([], None), AttributeError),
    ("_ProcessAddedLogicals", ([], ()), TypeError),
    ("_UpdateContainingScope", ("line", 0, 5), TypeError),
    ("_FindScopeNameContainingLogical", ("0",), TypeError),
    ("_UpdateScopesSeen", (), TypeError),
])
def test_incremental_argument_errors(method, args, error):
    lines = read("x = 1\n")
    finder = rb.CChangeFinder(lines)
    finder.FindChanges(list(lines), [])
    finder._PrepareForFind()
    args = tuple(lines[0] if a == "line" else a for a in args)
    with pytest.raises(error):
        getattr(finder, method)(*args)
    finder._Clear()


def test_no_renumbering_without_definition_changes():
    buf = Buffer("def f():\n    x = 1\ndef g():\n    y = 1\n")
    counted = []
    finder = buf.finder
    lines = buf.lines
    finder._PrepareForFind()
    finder._fLogicalList[1].SetScopeName(None)
    finder._ProcessAddedLogicals([lines[1]], [])
    counted.append(dict(finder._fScopesSeen))
    finder._Clear()
    assert counted == [{}]
    assert lines[1].fScopeName == "f|0|"
    buf.close()


# ---------------------------------------------------------------------------
# Random edits of real files: after each, the names of code lines and definitions
# equal a fresh whole-list naming of the new text.

def _retype(row, rng):
    letters = [k for k, ch in enumerate(row) if ch.isalpha()]
    if not letters:
        return None
    k = rng.choice(letters)
    return [row[:k] + "q" + row[k + 1:]]


def random_edit(buf, rng):
    rows = buf.rows
    if not rows:
        return buf.replace(0, 0, ["x = 1\n"])
    r = rng.randrange(len(rows))
    kind = rng.choice(["delete", "duplicate", "indent", "comment", "def", "rename", "retype"])
    indent = rng.choice(["", "    ", "        "])
    if kind == "delete":
        return buf.replace(r, min(rng.randint(1, 4), len(rows) - r), [])
    if kind == "duplicate":
        return buf.replace(r, 1, [rows[r], rows[r]])
    if kind == "indent":
        return buf.replace(r, 1, ["    " + rows[r]])
    if kind == "comment":
        return buf.replace(r, 0, [indent + "# note\n"])
    if kind == "def":
        return buf.replace(r, 0, [indent + "def f(): pass\n"])
    if kind == "rename":
        defs = [k for k, row in enumerate(rows) if row.lstrip().startswith(("def ", "class "))]
        if defs:
            k = rng.choice(defs)
            return buf.replace(k, 1, [rows[k].replace("def ", "def z", 1).replace("class ", "class z", 1)])
    new = _retype(rows[r], rng)
    return buf.replace(r, 1, new) if new else None


FILES = 24
EDITS = 12


@pytest.fixture(scope="module")
def sources():
    return [text for _, text in stdlibfiles.parsable_sources() if 100 < text.count("\n") < 4000]


@pytest.mark.parametrize("seed", range(4))
def test_random_edits_match_fresh_naming(sources, seed):
    rng = random.Random(seed)
    for text in rng.sample(sources, FILES // 4):
        buf = Buffer(text)
        for step in range(EDITS):
            random_edit(buf, rng)
            assert code_names(buf.lines) == code_names(fresh(buf.text)), (seed, step)
        buf.close()


@pytest.mark.parametrize("module, attr, args", [
    ("_quickget", "FindIndexOfLogical", ("x = 1\ndef f():\n    y = 1\n", 1, 0, ["def f(): pass\n"])),
    ("_quickget", "IndexForLineno", ("class A:\n    def m(self):\n        x = 1\ny = 2\n", 0, 1, [])),
    # The def renumbered after the insertion has its index tested.
    ("symrec", "LeafScopeNameHasIndex", ("x = 1\ndef f():\n    y = 1\n", 1, 0, ["def f(): pass\n"])),
    # A body line retyped takes its name from the def above it.
    ("regionbodycache", "GetFullNameForScopeDef", ("def f():\n    x = 1\n", 1, 1, ["    x = 2\n"])),
])
def test_other_modules_functions_are_looked_up_at_each_call(monkeypatch, module, attr, args):
    owner = importlib.import_module("pysource." + module)

    expected = edit(*args)
    calls = []
    search = getattr(owner, attr)

    def counted(*call):
        calls.append(call)
        return search(*call)

    monkeypatch.setattr(owner, attr, counted)
    assert edit(*args) == expected
    assert calls
