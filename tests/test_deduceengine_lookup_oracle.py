"""Name lookup against the interpreter's own symbol table: for every name read in
every module and function scope of the standard library, the scope LookupName finds
it in is the one `symtable` says binds it (local: that function; free: the enclosing
function binding it; global: the module when it binds the name, else the builtins),
apart from the intended differences lookuporacle.Intended lists.  Sharded: each worker
scans only the files of its shard and what their lookups reach."""
import pytest

import lookuporacle

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

kShards = 8


@pytest.mark.parametrize("shard", range(kShards))
def test_standard_library_lookups_agree_with_the_symbol_table(standard_library, shard):
    folder = standard_library
    assert lookuporacle.StdlibDisagreements(folder, shard, kShards) == []


@pytest.mark.parametrize("src, scope, name, expected", [
    ("x = 1\ndef f():\n    return x\n", "f", "x", "module"),
    ("def f(a):\n    def g():\n        return a\n", "f.g", "a", "free"),
    ("def f():\n    y = 1\n    return y\n", "f", "y", "local"),
    ("def f():\n    return len\n", "f", "len", "builtins"),
    ("def f():\n    global G\n    return G\n", "f", "G", "builtins"),
])
def test_the_symbol_table_side(tmp_path, src, scope, name, expected):
    path = tmp_path / "m.py"
    tables = dict(lookuporacle.SymbolTables(src, path))
    parts = scope.split(".")
    parents = [tables.get(".".join(parts[:i])) for i in range(len(parts) + 1)]
    assert lookuporacle.ExpectedScope(tables[scope], parents, name)[0] == expected
