"""The whole-file scanner against the interpreter's own symbol table: for every
parsable standard-library file, the names that the module's record and each class's
record mark as set (an identifier key whose value carries the first-set marker and
an index) are the names `symtable` reports as assigned or imported in the module's
table and in each class's table."""
import ast
import re
import symtable

import pytest

import stdlibfiles
from scancaches import ScanFile as scan
from pysource import symrec

kShards = 8
_SET = re.compile(rb":n-?[0-9]+\Z")

# Names the interpreter's table holds that no source line binds: a generic class's
# type parameters.
IMPLICIT = {"__type_params__"}
# Names bound only on lines the grammars cannot parse (a string after a lambda's ':'
# read as a type hint; an annotated target in parentheses).
KNOWN_MISSING = {("inspect.py", "", "formatargvalues"), ("ann_module.py", "", "pars")}


def mangled(name, cls):
    """`name` as the interpreter's table holds it in the class `cls`."""
    stripped = cls.lstrip("_")
    if name.startswith("__") and not name.endswith("__") and stripped:
        return "_%s%s" % (stripped, name)
    return name


def set_names(rec, cls=None):
    names = set()
    for key, value in rec.type_equivs.items():
        if key.isidentifier() and any(_SET.match(p) for p in symrec.NonNestedSplit(value, b";")):
            names.add(mangled(key, cls) if cls else key)
    return names


def table_names(table):
    return {s.get_name() for s in table.get_symbols()
            if s.is_assigned() or s.is_imported()} - IMPLICIT


def classes(tree):
    """(scope name, class node) of every class of the module `tree`."""
    return [(name, node) for name, node, _ in stdlibfiles.named_scopes(tree)
            if isinstance(node, ast.ClassDef)]


def class_tables(table):
    """{line: table} of every class table under `table`."""
    found, stack = {}, [table]
    while stack:
        t = stack.pop()
        if t.get_type() == symtable.SymbolTableType.CLASS:
            found[t.get_lineno()] = t
        stack.extend(t.get_children())
    return found


def disagreements(path, src):
    recs = scan(path)
    table = symtable.symtable(src, str(path), "exec")
    tree = ast.parse(src)
    by_line = class_tables(table)
    scopes = [("", None, tree, table)] + [
        (name, node.name, node, by_line.get(node.lineno)) for name, node in classes(tree)]
    found = []
    for name, cls, node, t in scopes:
        rec = recs.get(name)
        if rec is None or t is None:
            found.append((path.name, name, "no record" if rec is None else "no table"))
            continue
        recorded = set_names(rec, cls)
        expected = table_names(t)
        unrecorded = {mangled(n, cls) if cls else n
                      for n in stdlibfiles.unrecorded_bindings(node)}
        missing = {n for n in expected - recorded - unrecorded
                   if (path.name, name, n) not in KNOWN_MISSING}
        extra = recorded - expected
        if missing or extra:
            found.append((path.name, name, sorted(missing), sorted(extra)))
    return found


@pytest.mark.parametrize("src, expected", [
    ("import os\nx = 1\nclass A:\n    y = 2\n    def m(self):\n        self.z = 3\n",
     {"": {"os", "x", "A"}, "A|0|": {"y", "m"}}),
    ("class A:\n    __p = 1\n    class B:\n        __q = 2\nclass A:\n    pass\n",
     {"": {"A"}, "A|0|": {"_A__p", "B"}, "A|0|.B|0|": {"_B__q"}, "A|1|": set()}),
    ("def f():\n    class C:\n        k: int = 1\n        j: int\n",
     {"": {"f"}, "f|0|.C|0|": {"k"}}),
])
def test_small_files(tmp_path, src, expected):
    path = tmp_path / "m.py"
    path.write_text(src)
    recs = scan(path)
    names = dict(classes(ast.parse(src)))
    assert {n: set_names(recs[n], names[n].name if n else None) for n in expected} == expected
    assert disagreements(path, src) == []


@pytest.mark.parametrize("shard", range(kShards))
def test_standard_library_names_agree_with_the_symbol_table(shard):
    found = []
    for k, (path, src) in enumerate(stdlibfiles.parsable_sources()):
        if k % kShards == shard:
            found.extend(disagreements(path, src))
    assert found == []
