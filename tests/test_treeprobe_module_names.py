"""The names that the walkers record as defined on the module-level lines of the
standard library, against what the interpreter's own symbol table says the module
binds."""
import ast
import symtable

import pytest

from pysource import _quickget as qg
from pysource import stmtline as sl
from pysource import treeprobe as tp

import stdlibfiles

SET = b":n"


def module_level_lines(lines):
    """The lines outside every def and class body: a def or class line opens a body
    that holds every following line indented deeper than it."""
    body_indent = None
    for line in lines:
        if all(k == qg.kTokenId_COMMENT for k in line.fTokTypes):
            continue  # a comment ends no body, wherever it starts
        if body_indent is not None:
            if line.fIndentLevel > body_indent:
                continue
            body_indent = None
        yield line
        toks = [t for t, k in zip(line.fToks, line.fTokTypes) if k != qg.kTokenId_COMMENT]
        if toks and toks[-1] == ":" and toks[toks[0] == "async"] in ("def", "class"):
            body_indent = line.fIndentLevel


def recorded_names(analyzer, src):
    names = set()
    for line in module_level_lines(sl.LogicalsForText(src)):
        analyzer.AnalyzeSingleLogical(line, False)
        for name, info in line.fTypeEquivs or ():
            # An attribute or subscript target binds no name of the module.
            if info == SET and name.decode().isidentifier():
                names.add(name.decode())
    return names


def table_names(src, filename):
    table = symtable.symtable(src, filename, "exec")
    return {s.get_name() for s in table.get_symbols() if s.is_assigned() or s.is_imported()}


@pytest.mark.parametrize("src, expected", [
    ("import os.path\nfrom m import a as b, c\nx = y = 1\n", {"os", "b", "c", "x", "y"}),
    ("def f():\n    g = 1\nclass C:\n    h = 2\nk = 3\n", {"f", "C", "k"}),
    ("if a:\n    b = 1\nelse:\n    c, *d = e\ntry:\n    import f\nexcept E as g:\n    pass\n",
     {"b", "c", "d", "f", "g"}),
    ("with a as (b, c):\n    for i, j in k:\n        pass\n", {"b", "c", "i", "j"}),
])
def test_module_level_names_of_small_files(src, expected):
    a = tp.CPGenAnalyzerImpl((3, 14, 0))
    assert recorded_names(a, src) == expected == table_names(src, "<case>")


# Names the walkers miss for reasons of their own: a def line that gets a syntax record
# (a string after a lambda's ':' read as a type hint), and an annotated target in
# parentheses, which binds no name for the assignment visitor.
KNOWN_MISSING = {("inspect.py", "formatargvalues"), ("ann_module.py", "pars")}


def test_standard_library_module_names_agree_with_the_symbol_table():
    a = tp.CPGenAnalyzerImpl((3, 14, 0))
    disagreements = []
    for path, src in stdlibfiles.parsable_sources():
        recorded = recorded_names(a, src)
        expected = table_names(src, str(path))
        unrecorded = stdlibfiles.unrecorded_bindings(ast.parse(src))
        missing = {n for n in expected - recorded - unrecorded
                   if (path.name, n) not in KNOWN_MISSING}
        extra = recorded - expected
        if missing or extra:
            disagreements.append((str(path), sorted(missing), sorted(extra)))
    assert disagreements == []


def _items(n, item):
    return ", ".join(item % i for i in range(n))


# Statements whose value is too large to walk: every name they bind is kept, and the
# value's kind as far as its first elements tell it; a call or comprehension binds no
# type of its own here.
LARGE = [
    ("D = {%s}" % _items(1000, "'k%d': (1, 2)"), {"D": b":tdict|0|: {'k0': (1,),}"}),
    ("L = [\n" + "".join("    %d,\n" % i for i in range(5000)) + "]", {"L": b":tlist|0|: [0,]"}),
    ("S = {%s}" % _items(6000, "%d"), {"S": b":tset|0|: {0,}"}),
    ("T = (%s)" % _items(6000, "%d"), {"T": b":ttuple|0|: (0,)"}),
    ("U = %s" % _items(6000, "%d"), {"U": b":ttuple|0|: (0,)"}),
    ("C = dict(%s)" % _items(4000, "a%d=1"), {"C": b"dict(a0=1,)"}),
    ("N = [%s]" % _items(2000, "[[[%d, {'a': (1,)}]]]"), {"N": b":tlist|0|: [[[[]]],]"}),
    ("P = " + "[" * 45 + "1" + "]" * 45, {"P": b":tlist|0|: [[[[]]]]"}),
    ("A: dict = {%s}" % _items(4000, "'k%d': 1"), {"A": b":tdict|0|: {'k0': 1,}"}),
    ("a, (b, c) = d = [%s]" % _items(6000, "%d"),
     {"a": b":tint|0|: 0", "b": None, "c": None, "d": b":tlist|0|: [0,]"}),
    ("for x in [%s]:\n    pass" % _items(6000, "%d"), {"x": None}),
    # No walk limit is passed, but the line is past the length the analyzer parses.
    ("J = " + " ".join(["'s'"] * 12000), {"J": b":tstr|0|: 's'"}),
    ("F = [%s]" % _items(6000, "f'{x%d}'"), {"F": b":tlist|0|: [f'',]"}),
]


@pytest.mark.parametrize("src, kinds", LARGE, ids=[s[:12] for s, _ in LARGE])
def test_large_statement_keeps_its_names(src, kinds):
    a = tp.CPGenAnalyzerImpl((3, 14, 0))
    line = sl.LogicalsForText(src + "\n")[0]
    failure = a.AnalyzeSingleLogical(line, False)
    # Past the reader's length an assignment is read in its reduced form and analysed
    # whole; below it the walk stops at a limit.
    if len(line.fToks) < 30:
        assert failure is None
    else:
        assert failure is not None and "exceeded" in failure.msg
    pairs = line.fTypeEquivs
    assert {n.decode() for n, i in pairs if i == SET} == set(kinds)
    for name, kind in kinds.items():
        if kind is not None:
            assert (name.encode(), kind) in pairs


def test_large_literals_against_symtable(tmp_path):
    """A whole-file scan of a file of large literals of every kind, small statements
    between them: the module record holds every name the symbol table says is bound."""
    import scancaches

    src = "import os\n" + "".join("%s\nk%d = %d\n" % (s, i, i) for i, (s, _) in enumerate(LARGE))
    path = tmp_path / "literals.py"
    path.write_text(src)
    record = scancaches.ScanFile(path)[""]
    # A name only read (a global use) has no binding entry (":n" and its line).
    stored = {n for n, info in record.type_equivs.items()
              if not n.startswith("__") and any(p.startswith(b":n") for p in info.split(b";"))}
    assert stored == table_names(src, str(path))


def test_a_long_assignment_is_read_cut_with_its_places_and_text():
    """The reduced form's tokens keep their rows and columns in the whole line, whose
    text stays as written."""
    src = "X = [\n" + "".join("    (%d, 'a'),  # c\n" % i for i in range(6000)) + "]\n"
    line = sl.LogicalsForText(src)[0]
    assert line.fLineText == src and line.fLineCount == 6002
    assert line.fToks == ("X", "=", "[", "(", "0", ",", ")", ",", "]")
    rows = src.split("\n")
    for tok, (row, col) in zip(line.fToks, line.fPositions):
        assert rows[row].encode()[col:col + len(tok)] == tok.encode()
    assert line.fPositions[-1] == (6001, 0)


# Lines whose first word binds the names of a list the reduced form would cut are read
# whole; other long lines are cut.
@pytest.mark.parametrize("src, cut", [
    ("def f(%s): pass" % _items(6000, "a%d"), False),
    ("class C(%s): pass" % _items(6000, "B%d"), False),
    ("from m import (%s)" % _items(6000, "a%d"), False),
    ("global %s" % _items(6000, "a%d"), False),
    ("for %s in x: pass" % _items(6000, "a%d"), False),
    ("with %s: pass" % _items(6000, "a%d"), False),
    ("del %s" % _items(6000, "a%d"), False),
    ("print(%s)" % _items(6000, "%d"), True),
    ("return [%s]" % _items(6000, "%d"), True),
    ("if x in {%s}: pass" % _items(6000, "%d"), True),
    # Without an assignment a form still too long is not made.
    ("a" + ".b" * 6000, False),
])
def test_which_long_lines_are_read_cut(src, cut):
    line = sl.LogicalsForText(src + "\n")[0]
    assert (len(line.fToks) < 30) == cut
