"""Attributes of standard-library modules against the modules' own objects: for each
public name N of the stub of each module M of resolveoracle.kAttrModules that the
running M has, the inferred `M.N` holds a record of what getattr(M, N) is (a module
record, the class itself, a def for a function or method, an instance of the value's
class), or differs as intended (a base class or protocol named by the hint, an enum
member found as the literal of its value, a stub
def or class for a runtime-private type, a declaration waiting for special forms,
generic subscripts or type-variable bindings with no record of a wrong class).  The
oracle runs in a fresh interpreter over its own scanned folder."""
import ast
import json
import os

import pytest

import resolveoracle

HERE = os.path.dirname(os.path.abspath(__file__))

_SCRIPT = """
import json, sys, sysconfig, tempfile
sys.path.insert(0, %(here)r)
import resolveoracle, scannedfolder
from deducectx_support import c_double
c_double("kMaxInferenceTime").value = 3600.0
work = tempfile.mkdtemp(prefix="zk-attrs-")
scannedfolder.WriteTree(work + "/src", {"probe.py": "".join(
    "import %%s\\n" %% m for m in resolveoracle.kAttrModules)})
folder = scannedfolder.CScannedFolder([work + "/src"], work,
                                      stdlib_dir=sysconfig.get_paths()["stdlib"])
try:
    rows = resolveoracle.AttrOracle(folder, folder.Loc("probe.py"), resolveoracle.kAttrModules)
finally:
    folder.Destroy()
print(json.dumps(rows))
"""

# Engine faults the oracle shows, each reported: (module, name) -> why.
KNOWN_FAULTS = {
    ("random", "random"): "a method of a base class named by a dotted name (_random.Random) "
                          "is not found on the derived class",
    ("random", "getrandbits"): "the same, through SystemRandom's base",
    ("os", "altsep"): "the posix branch's None is lost through the star import of os.path; "
                      "only the Windows module's str remains",
}


@pytest.fixture(scope="module")
def rows():
    from conftest import run_fresh
    r = run_fresh(_SCRIPT % {"here": HERE})
    assert r.returncode == 0, r.stderr[-4000:]
    return json.loads(r.stdout.splitlines()[-1])


@pytest.mark.parametrize("module", resolveoracle.kAttrModules)
def test_stub_names_resolve_to_their_runtime_objects(rows, module):
    assert rows[module], "no public stub name of the module was compared"
    left = {(module, name): found for name, how, _, found in rows[module]
            if how not in ("agree", "base", "enum", "private", "waiting")}
    assert set(left) == {k for k in KNOWN_FAULTS if k[0] == module}, left


@pytest.mark.parametrize("src, name, waiting", [
    ("X: int\n", "X", False),
    ("X: Final[int]\n", "X", True),                     # special form
    ("X: dict[str, int]\n", "X", True),                 # generic subscript
    ("X: Any\n", "X", True),
    ("X = TypeVar('X')\n", "X", True),                  # binding
    ("X = 1\n", "X", False),
    ("X = Y\n", "X", False),                            # a plain equivalence
    ("if sys.platform == 'win32':\n    X: Final[int]\nelse:\n    def X(): ...\n", "X", False),
    ("def X(): ...\n", "X", False),
])
def test_declarations_waiting_for_the_typing_support(src, name, waiting):
    assert resolveoracle.Waiting(resolveoracle.StubBindings(ast.parse(src))[name]) is waiting


@pytest.mark.parametrize("src, names", [
    ("from a import b as b\nfrom a import c\nimport d as d\nimport e\n", ["b", "d"]),
    ("_T = TypeVar('_T')\nclass _P: ...\nclass P: ...\n", ["P"]),
    ("if sys.version_info >= (3, 12):\n    def f(): ...\nelse:\n    f: int\n", ["f"]),
])
def test_public_stub_names(src, names):
    assert sorted(resolveoracle.StubBindings(ast.parse(src))) == names
