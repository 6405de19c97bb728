"""Instance attributes and properties against the interpreter: every attribute a
method assigns to `self` is found by LookupName in the class's instance scope, at the
class's location; and a name of a class body is a property to IsSingleResolvedProperty
exactly when `inspect.getattr_static` gives a `property`, apart from what the oracle
leaves uncompared (property-like objects that are no property, property subclasses,
properties only a base class or another call makes)."""
import ast
import importlib
import sys

import pytest

import instanceoracle
from pysource import symrec
from zirkbase import location

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

FIXTURE = (
    "import functools\n"
    "class Point:\n"
    "    kind: str\n"
    "    def __init__(self, x, y):\n"
    "        self.x, self.y = x, y\n"
    "        self.kind = 'point'\n"
    "        if x:\n"
    "            self.tag = [x]\n"
    "        for i in range(2):\n"
    "            self.last = i\n"
    "    @property\n"
    "    def norm(self):\n"
    "        return self.x\n"
    "    @norm.setter\n"
    "    def norm(self, v):\n"
    "        self.scale = v\n"
    "    def getr(self):\n"
    "        return 1\n"
    "    r = property(getr)\n"
    "    @functools.cached_property\n"
    "    def cached(self):\n"
    "        return 2\n"
    "    def plain(self):\n"
    "        self.count = 0\n"
    "    def other(this):\n"
    "        this.via_other_name = 1\n"
)

# Standard library modules that import without side effects.
kModules = ["pprint", "textwrap", "shlex", "argparse", "difflib", "calendar", "string",
            "dataclasses", "ipaddress", "zipfile"]



def Check(folder, loc, src, module=None):
    e = instanceoracle.CBuiltinByLookupEngine(folder.fMgr.fDeduceEngine, folder.fMgr)
    try:
        return _Check(e, folder, loc, src, module)
    finally:
        e.destroy()


def _Check(e, folder, loc, src, module):
    locs = {loc, folder.fMgr.fLocCache.GetPrimaryLocation(loc)}
    pairs = instanceoracle.SelfAttributes(src)
    missing = instanceoracle.InstanceLookups(e, loc, pairs, e.NewContext, locs)
    wrong = []
    Check.compared = {}
    if module is not None:
        for cls, scope_name in instanceoracle.TopClasses(ast.parse(src)):
            runtime = instanceoracle.RuntimeProperties(module, cls.name)
            for name, expected in (runtime or {}).items():
                if expected is None:
                    continue
                found = e.LookupName(symrec.FullyScopedName(loc, scope_name, name),
                                     ctx=e.NewContext())
                if not instanceoracle.FoundAt(found, locs):
                    continue
                defs = Definitions(e, found)
                if not defs:
                    continue
                got = any(e.IsSingleResolvedProperty(r, None) for r in defs)
                Check.compared[(scope_name, name)] = got
                if got != expected:
                    wrong.append((scope_name, name, expected))
    return missing, wrong


def Definitions(e, found):
    ctx = e.NewContext()
    it = e.SingleIterFromLookupResults(found, ctx=ctx)
    from deducectx_support import c_object
    from pysource import deduceiterators
    end = c_object(deduceiterators, "kExhaustedIterValue")
    out = []
    while (r := it.GetNext()) is not end:
        if r.IsDef() or r.IsPlainEquiv():
            out.append(r)
    it.Done()
    return out


def test_fixture_module(scanned, tmp_path):
    folder = scanned({"pointmod.py": FIXTURE})
    sys.path.insert(0, folder.fFolders[0])
    try:
        module = importlib.import_module("pointmod")
        missing, wrong = Check(folder, folder.Loc("pointmod.py"), FIXTURE, module)
    finally:
        sys.path.remove(folder.fFolders[0])
        sys.modules.pop("pointmod", None)
    assert {a for _, a in instanceoracle.SelfAttributes(FIXTURE)} == {
        "x", "y", "kind", "tag", "last", "scale", "count", "via_other_name"}
    assert missing == [] and wrong == []
    assert Check.compared == {("Point|0|", "norm"): True, ("Point|0|", "r"): True,
                              ("Point|0|", "plain"): False, ("Point|0|", "getr"): False,
                              ("Point|0|", "__init__"): False, ("Point|0|", "other"): False}


@pytest.mark.parametrize("name", kModules)
def test_standard_library_classes(standard_library, name):
    folder = standard_library
    module = importlib.import_module(name)
    path = module.__file__
    with open(path, encoding="utf-8") as f:
        src = f.read()
    missing, wrong = Check(folder, location.CreateFromPath(path), src, module)
    assert missing == [] and wrong == []
    assert instanceoracle.SelfAttributes(src) and Check.compared
