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
