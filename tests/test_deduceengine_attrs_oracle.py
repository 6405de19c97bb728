"""Attributes of standard-library modules against the modules' own objects: for each
public name N of the stub of each module M of resolveoracle.kAttrModules that the
running M has, the inferred `M.N` holds a record of what getattr(M, N) is (a module
record, the class itself, a def for a function or method, an instance of the value's
class), or differs as intended (a base class or protocol named by the hint, an enum
member found as the literal of its value, a stub def or class for a runtime-private
type, a declaration waiting for special forms, generic subscripts or type-variable
bindings, or a method inherited from a base class, with no record of a wrong class).
The oracle runs in a fresh interpreter over its own scanned folder."""
import ast
import json
import os

import pytest

import resolveoracle

HERE = os.path.dirname(os.path.abspath(__file__))

_SCRIPT = """
import json, sys
sys.path.insert(0, %(here)r)
import resolveoracle
probe = "".join("import %%s\\n" %% m for m in resolveoracle.kAttrModules)
with resolveoracle.ScannedFixture({"probe.py": probe}) as (folder, src):
    rows = resolveoracle.AttrOracle(folder, folder.Loc("probe.py"), resolveoracle.kAttrModules)
print(json.dumps(rows))
"""

# Engine faults the oracle shows, each reported: (module, name) -> why.
KNOWN_FAULTS = {}


@pytest.fixture(scope="module", params=[(), ("-O",)], ids=["asserts", "O"])
def rows(request):
    from conftest import run_fresh
    r = run_fresh(_SCRIPT % {"here": HERE}, *request.param)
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


class FakeRecord:
    """A record of kind `kind` defining `defined` (class and def kinds) or standing for
    an instance of `cls` (the instance kind)."""

    def __init__(self, kind, name):
        self.kind = ord(kind)
        self.fName = name

    def GetDefinedScopeName(self):
        return self.fName + "|0|" if chr(self.kind) in "cdmU" else None

    def GetClassNameOfInstance(self):
        return self.fName + "|0|"


@pytest.mark.parametrize("modname, name, stub, records, how", [
    ("json", "dumps", "def dumps(obj): ...\n", [("d", "dumps")], "agree"),
    ("json", "dumps", "def dumps(obj): ...\n", [("c", "JSONEncoder"), ("d", "dumps")], "agree"),
    ("json", "dumps", "def dumps(obj): ...\n", [("c", "JSONEncoder")], "wrong"),
    ("json", "dumps", "def dumps(obj): ...\n", [], "missing"),
    ("types", "LambdaType", "LambdaType = FunctionType\n", [("c", "FunctionType")], "agree"),
    ("os", "sep", "sep: str\n", [("i", "str")], "agree"),
    ("os", "sep", "sep: str\n", [("i", "bytes")], "wrong"),
    ("os", "altsep", "from .path import altsep as altsep\n", [("i", "None")], "agree"),
    ("os", "altsep", "from .path import altsep as altsep\n", [("i", "str")], "wrong"),
    ("re", "IGNORECASE", "IGNORECASE: Final = RegexFlag.IGNORECASE\n", [("i", "int")], "enum"),
    ("colorsys", "ONE_THIRD", "ONE_THIRD: Final[float]\n", [], "waiting"),
    ("colorsys", "ONE_THIRD", "ONE_THIRD: Final[float]\n", [("i", "str")], "wrong"),
    ("colorsys", "ONE_THIRD", "ONE_THIRD: Final[float]\n", [("c", "float")], "wrong"),
    ("dataclasses", "KW_ONLY", "class KW_ONLY: ...\n", [("c", "KW_ONLY")], "private"),
    ("random", "random", "random = _inst.random\n", [], "waiting"),     # inherited method
    ("random", "seed", "seed = _inst.seed\n", [], "missing"),           # its own method
])
def test_classification(modname, name, stub, records, how):
    import importlib
    value = getattr(importlib.import_module(modname), name)
    decls = resolveoracle.StubBindings(ast.parse(stub))[name]
    got = resolveoracle.ClassifyAttr(modname, name, value, decls,
                                     [FakeRecord(k, n) for k, n in records])
    assert got == how
