"""Resolution against the modules' own objects: every module-level name that a fixture
package or a side-effect-free standard-library module binds in source by an import,
a def, a class or the assignment of a literal resolves to records that include the
kind its object has (a module record at that module's file, a class or def record
defining the name, a typed literal of its class), apart from the intended differences
resolveoracle.Intended lists.  Sharded: each worker resolves the modules of its shard
and scans what they reach."""
import importlib
import sys

import pytest

import resolveoracle

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

kShards = 4


@pytest.mark.parametrize("shard", range(kShards))
def test_standard_library_names_resolve_to_their_objects_kinds(standard_library, shard):
    folder = standard_library
    assert resolveoracle.StdlibDisagreements(folder, shard, kShards) == []


FIXTURE = {
    "orpkg/__init__.py": "from . import sub\nfrom .sub import Thing, helper\nVERSION = '1.0'\n",
    "orpkg/sub.py": ("import os\nimport os.path as osp\nfrom collections import OrderedDict\n"
                     "class Thing:\n    pass\n"
                     "def helper():\n    return 1\n"
                     "RATE = 1.5\nCOUNT = 3\nNAME = b'x'\nFLAG = True\nNOTHING = None\n"),
    "orpkg/deep/__init__.py": "",
    "orpkg/deep/leaf.py": ("from .. import sub\nfrom ..sub import Thing as T, COUNT\n"
                           "import orpkg.sub\n"
                           "def to_class(f):\n    return T\n"
                           "@to_class\n"
                           "def made():\n    return 0\n"
                           "if COUNT:\n    LIMIT = 10\nelse:\n    LIMIT = 'none'\n"),
}


@pytest.mark.parametrize("module, intended", [
    ("orpkg", {}),
    ("orpkg.sub", {}),
    ("orpkg.deep.leaf", {"made": "decorated"}),      # the def, not the class it became
])
def test_fixture_package_names_resolve_to_their_objects_kinds(scanned, monkeypatch, module,
                                                               intended):
    folder = scanned(FIXTURE)
    monkeypatch.syspath_prepend(folder.fFolders[0])
    for name in [m for m in sys.modules if m == "orpkg" or m.startswith("orpkg.")]:
        monkeypatch.delitem(sys.modules, name)
    mod = importlib.import_module(module)
    with open(mod.__file__, encoding="utf-8") as f:
        src = f.read()
    found = resolveoracle.Disagreements(folder, mod, mod.__file__, src)
    assert resolveoracle.Intended(mod, src, found) == intended


@pytest.mark.parametrize("src, name, kind", [
    ("import os\n", "os", "import"),
    ("def f(): pass\n", "f", "def"),
    ("class C: pass\n", "C", "class"),
    ("X = 1\n", "X", "literal"),
    ("X = y\n", "X", "other"),
    ("if a:\n    X = 1\nelse:\n    X = 2\n", "X", "literal"),
    ("def f():\n    X = 1\n", "X", None),               # not at module level
])
def test_the_source_side(src, name, kind):
    import ast
    binds = resolveoracle.Bindings(ast.parse(src))
    assert [how for how, _ in binds.get(name, [])][:1] == ([kind] if kind else [])
