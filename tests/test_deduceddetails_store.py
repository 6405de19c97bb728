"""pysource.deduceddetails: the details store over fixture projects scanned with the
tests' own builtins, typing and enum stubs and the real engine: bases across sources
and stubs, enumerations, generics, aliases, Literal forms, method flags, instance
details, statistics, the cache and the bounds of creation."""
import os

import pytest

import detailsproject
from detailsproject import AllBaseNames, BaseNames
from pysource import deduceddetails, symrec

pytestmark = pytest.mark.usefixtures("generous_inference_budget")


@pytest.fixture
def project(tmp_path):
    made = []

    def make(files):
        p = detailsproject.Project(str(tmp_path / f"p{len(made)}"), files)
        made.append(p)
        return p

    yield make
    for p in reversed(made):
        p.Destroy()


def stub_path(name):
    return os.path.join(detailsproject.kStubs, name)


# ---------------------------------------------------------------------------
# The own stubs


@pytest.mark.parametrize("name, stub", [
    ("int", "builtins.pyi"), ("object", "builtins.pyi"), ("bool", "builtins.pyi"),
    ("list", "builtins.pyi"), ("staticmethod", "builtins.pyi"),
    ("Generic", "typing.pyi"), ("Literal", "typing.pyi"), ("List", "typing.pyi"),
    ("IntFlag", "enum.pyi"), ("Enum", "enum.pyi"),
])
def test_names_resolve_to_classes_of_the_own_stubs(project, name, stub):
    p = project({"m.py": "from typing import *\nfrom enum import Enum, IntFlag\n"})
    found = p.Resolve("m.py", "", name)
    assert {(s.loc.fUrl, s.IsClass()) for s in found} >= {
        ("file://" + stub_path(stub), True)}


def test_the_own_stubs_scan_and_classify(project):
    p = project({"m.py": "x = 1\n"})
    locs = p.fLocCache
    assert locs.GetBuiltinLoc().fUrl == "file://" + stub_path("builtins.pyi")
    assert locs.GetTypingPyiLoc().fUrl == "file://" + stub_path("typing.pyi")
    assert locs.GetTypingLoc().fUrl == "file://" + os.path.join(detailsproject.kLib, "typing.py")
    ctx = p.Ctx()
    try:
        for stub, module in [("builtins.pyi", "builtins"), ("typing.pyi", "typing"),
                             ("enum.pyi", "enum")]:
            loc = p.StubLoc(stub)
            assert locs.IsPyiLocation(loc)
            assert locs.GetImportNameForLoc(loc) == module
            assert p.fEngine.GetScopeRec(symrec.Scope(loc, ""), ctx) is not None
    finally:
        ctx.Done()


@pytest.mark.parametrize("name", ["int", "object", "str"])
def test_the_engine_and_store_take_builtins_from_the_own_stubs(project, name):
    p = project({"m.py": f"v = {name}\n"})
    details = p.BuiltinDetails(name)
    assert type(details) is deduceddetails.CClassDetails
    assert details.fPrimarySingle.loc.fUrl == "file://" + stub_path("builtins.pyi")
    assert details.fNoSubscriptsDefinedScopeName == f"{name}|0|"
