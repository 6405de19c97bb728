"""pysource.placememo: the location cache over the stand-in analysis factory, which
answers from small directory trees made for each test."""
import gc
import os
import subprocess
import sys
import textwrap
import types
import weakref

import pytest

import pysource
from conftest import PYTHON_TREE, TEST_EXT
from pysource import manager, placememo, scoperec, symrec
from zirkbase import location

L = location.CreateFromPath

TREE = {
    "stubs/builtins.pyi": "class int: ...\nclass property: ...\n",
    "stubs/typing.pyi": "",
    "stubs/app.pyi": "",
    "stubs/shim.py": "",
    "lib/types.py": "",
    "lib/typing.py": "",
    "lib/functools.py": "",
    "lib/os.py": "",
    "lib/json/__init__.py": "",
    "lib/json/decoder.py": "",
    "site/extpkg/__init__.py": "",
    "site/extmod.py": "",
    "proj/main.py": "",
    "proj/app/__init__.py": "",
    "proj/app/core.py": "",
    "proj/app/mod.py": "",
    "proj/app/mod.pyi": "",
    "proj/app/data.txt": "",
    "proj/app/sub/__init__.py": "",
    "proj/app/sub/leaf.py": "",
    "proj/app/notpkg/readme.txt": "",
}


_LOC = location.CreateFromUrl("file:///probe/types.py")


@pytest.fixture
def cache_and_factory(make_cache):
    return make_cache()


def run_python(code, *flags):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PYTHON_TREE), str(TEST_EXT)]))
    return subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, env=env)


# ---------------------------------------------------------------------------
# Construction, the singleton and the dummy cache


@pytest.mark.parametrize("call, message", [
    (lambda: placememo.CPlaceMemo(), "CPlaceMemo() takes exactly 1 positional argument (0 given)"),
    (lambda: placememo.CPlaceMemo(None, None),
     "CPlaceMemo() takes exactly 1 positional argument (2 given)"),
    (lambda: placememo.CPlaceMemo(mgr=None), "CPlaceMemo() got an unexpected keyword argument 'mgr'"),
    (lambda: placememo._InvalidateLocCache(),
     "_InvalidateLocCache() takes exactly 1 positional argument (0 given)"),
    (lambda: placememo.CPlaceMemo(None).IsInitFile(),
     "IsInitFile() takes exactly 1 positional argument (0 given)"),
    (lambda: placememo.CPlaceMemo(None).IsBuiltinScope(None),
     "IsBuiltinScope() takes exactly 2 positional arguments (1 given)"),
])
def test_bad_argument_lists(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keyword_forms():
    cache = placememo.CPlaceMemo(ana_mgr=None)
    assert placememo._InvalidateLocCache(obj=cache) is None
    assert cache.ResolveImportNameToLoc(mod_loc=None, name_str=None) is None


def test_manager_without_factory_gives_a_cache_that_knows_nothing():
    class Manager:
        fAnalysisFactory = None
    cache = placememo.CPlaceMemo(Manager())
    assert cache.GetTypesLoc() is None and cache.GetPrimaryLocation(_LOC) is _LOC


def test_before_the_manager_exists_each_call_makes_a_new_dummy(monkeypatch):
    monkeypatch.setattr(manager, "_gAnalysisMgr", None)
    first, second = placememo.GetLocCache(), placememo.GetLocCache()
    assert first is not second
    assert first.GetBuiltinLoc() is None and first.GetBuiltinScope() is None


LOC_PY = location.CreateFromUrl("file:///nowhere/pkg/__init__.py")


@pytest.mark.parametrize("method, args, expected", [
    ("GetBuiltinLoc", (), None),
    ("GetBuiltinScope", (), None),
    ("_NonInlineGetBuiltinScope", (), None),
    ("GetTypingLoc", (), None),
    ("GetTypingPyiLoc", (), None),
    ("GetTypesLoc", (), None),
    ("IsBuiltinLoc", (LOC_PY,), False),
    ("IsTypingLoc", (LOC_PY,), False),
    ("IsTypingPyiLoc", (LOC_PY,), False),
    ("IsTypesLoc", (LOC_PY,), False),
    ("IsBuiltinScope", (symrec.GlobalScope(LOC_PY), None), False),
    ("IsPyiLocation", (LOC_PY,), False),
    ("IsStdlibModule", (LOC_PY,), False),
    ("IsSitePackagesModule", (LOC_PY,), False),
    ("WantDerivedInfo", (LOC_PY,), False),
    ("GetPrimaryLocation", (LOC_PY,), LOC_PY),
    ("GetSecondaryLocations", (LOC_PY,), []),
    ("ArePrimaryLocsEquivalent", (LOC_PY, LOC_PY), True),
    ("GetPythonVersionTriple", (), None),
    ("GetPythonMajorVersion", (), 0),
    ("GetImportNameForLoc", (LOC_PY,), ""),
    ("GetPrimaryLocForImportName", ("os",), None),
    ("GetImplicitImportPairs", (LOC_PY,), []),
    ("GetImplicitPackageInfo", (LOC_PY,), None),
    ("FetchSingleResolveds", (), False),
    ("GetBuiltinTypeInstanceSingleResolved", ("str",), None),
    ("GetKnownPropertyClassScopes", (), set()),
    ("GetTypesClassScope", ("FunctionType", None), None),
    ("ResolveImportNameToLoc", (LOC_PY, None), None),
])
def test_dummy_answers_as_if_nothing_were_known(method, args, expected):
    cache = placememo.CPlaceMemo(None)
    assert getattr(cache, method)(*args) == expected
    assert getattr(cache, method)(*args) == expected


def test_dummy_gives_new_containers_each_time():
    cache = placememo.CPlaceMemo(None)
    assert cache.GetSecondaryLocations(LOC_PY) is not cache.GetSecondaryLocations(LOC_PY)
    assert cache.GetImplicitImportPairs(LOC_PY) is not cache.GetImplicitImportPairs(LOC_PY)
    assert cache._fSecondaryLocationsCache == {} and cache._fImportNamesInPackageCache == {}
    assert cache.GetKnownPropertyClassScopes() is not cache.GetKnownPropertyClassScopes()


@pytest.mark.parametrize("call, message", [
    (lambda c: c.ResolveImportNameToLoc(LOC_PY, "os"),
     "ResolveImportNameToLoc called before fAnalysisFactory was set"),
    (lambda c: c.ResolveImportInfoBytesToLoc(LOC_PY, b"x"),
     "ResolveImportInfoBytesToLoc called before fAnalysisFactory was set"),
])
def test_resolvers_without_factory_assert(call, message):
    cache = placememo.CPlaceMemo(None)
    with pytest.raises(AssertionError) as info:
        call(cache)
    assert str(info.value) == message


@pytest.mark.parametrize("call", [
    "cache.ResolveImportNameToLoc(loc, 'os'), cache._fResolvedImportNameCache",
    "cache.ResolveImportInfoBytesToLoc(loc, b'x'), cache._fResolvedImportInModuleCache",
])
def test_resolvers_without_factory_answer_none_with_assertions_off(call):
    r = run_python(f"""
        from pysource import placememo
        from zirkbase import location
        cache = placememo.CPlaceMemo(None)
        loc = location.CreateFromUrl("file:///m.py")
        print(*({call}))
    """, "-O")
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["None", "{}"]


def test_resolve_info_bytes_takes_bytes_only():
    cache = placememo.CPlaceMemo(None)
    assert cache.ResolveImportInfoBytesToLoc(LOC_PY, None) is None
    with pytest.raises(TypeError, match=r"^Expected bytes, got str$"):
        cache.ResolveImportInfoBytesToLoc(LOC_PY, "x")


def test_cache_and_factory_cycle_is_collected():
    factory = manager.CAnalysisFactory()
    mgr = manager.CAnalysisMgr(factory)
    gone = weakref.ref(factory)
    del factory, mgr
    gc.collect()
    assert gone() is None


def test_singleton_follows_the_manager(make_cache):
    cache, factory = make_cache()
    assert placememo.GetLocCache() is cache and placememo.GetLocCache() is cache
    assert placememo._InvalidateLocCache(object()) is None
    assert placememo.GetLocCache() is cache
    # Destroying the singleton empties the slot; the next call asks the manager again.
    replacement, _ = make_cache()
    cache.destroy()
    assert placememo.GetLocCache() is replacement


# ---------------------------------------------------------------------------
# Each question reaches the factory once between clearings


QUESTIONS = [
    ("GetBuiltinLoc", lambda c, at: c.GetBuiltinLoc(), "FindBuiltinsLoc"),
    ("IsBuiltinLoc", lambda c, at: c.IsBuiltinLoc(at("proj/main.py")), "FindBuiltinsLoc"),
    ("GetTypingLoc", lambda c, at: c.GetTypingLoc(), "GetTypingLocations"),
    ("IsTypingPyiLoc", lambda c, at: c.IsTypingPyiLoc(at("lib/typing.py")), "GetTypingLocations"),
    ("GetTypesLoc", lambda c, at: c.IsTypesLoc(at("lib/types.py")), "GetAllLocsForName"),
    ("IsPyiLocation", lambda c, at: c.IsPyiLocation(at("stubs/shim.py")),
     "UnderInterfaceOrStubsDir"),
    ("IsStdlibModule", lambda c, at: c.IsStdlibModule(at("lib/os.py")), "IsStdlibModule"),
    ("IsSitePackagesModule", lambda c, at: c.IsSitePackagesModule(at("site/extmod.py")),
     "IsSitePackagesModule"),
    ("GetPrimaryLocation", lambda c, at: c.GetPrimaryLocation(at("proj/app/mod.pyi")),
     "GetPrimaryLocation"),
    ("GetSecondaryLocations", lambda c, at: c.GetSecondaryLocations(at("proj/app/mod.py")),
     "GetSecondaryLocations"),
    ("GetImportNameForLoc", lambda c, at: c.GetImportNameForLoc(at("proj/app/core.py")),
     "GetImportNameForLocation"),
    ("GetPrimaryLocForImportName", lambda c, at: c.GetPrimaryLocForImportName("json"),
     "GetAllLocsForName"),
    ("ResolveImportNameToLoc", lambda c, at: c.ResolveImportNameToLoc(at("proj/main.py"), "app"),
     "GetAllLocsForName"),
    ("ResolveImportNameToLoc unresolved",
     lambda c, at: c.ResolveImportNameToLoc(at("proj/main.py"), "nosuch"), "GetAllLocsForName"),
    ("GetImplicitImportPairs", lambda c, at: c.GetImplicitImportPairs(at("proj/app/__init__.py")),
     "ListAllModuleNamesInDir"),
    ("GetKnownPropertyClassScopes", lambda c, at: c.GetKnownPropertyClassScopes(),
     "GetAllLocsForName"),
]


@pytest.mark.parametrize("ask, method", [q[1:] for q in QUESTIONS], ids=[q[0] for q in QUESTIONS])
def test_each_question_reaches_the_factory_once(cache_and_factory, at, ask, method):
    cache, factory = cache_and_factory
    first = ask(cache, at)
    asked = factory.CallCount(method)
    assert asked >= 1
    assert ask(cache, at) == first and factory.CallCount(method) == asked
    factory.emit("import-resolution-changed")
    assert ask(cache, at) == first and factory.CallCount(method) == 2 * asked


def test_version_is_read_once(make_cache):
    cache, factory = make_cache()
    reads = []

    class Config:
        @property
        def version_triple(self):
            reads.append(1)
            return (3, 12, 4)
    factory.fPyConfig = Config()
    assert cache.GetPythonMajorVersion() == 3 and cache.GetPythonVersionTriple() == (3, 12, 4)
    assert cache._fPythonVersionTriple == (3, 12, 4) and len(reads) == 1


@pytest.mark.parametrize("setup, ask, method", [
    ("FindBuiltinsLoc", lambda c, at: c.GetBuiltinScope(), "FindBuiltinsLoc"),
    ("GetPrimaryLocation", lambda c, at: c.GetPrimaryLocation(at("proj/main.py")),
     "GetPrimaryLocation"),
    ("GetImportNameForLocation", lambda c, at: c.GetImportNameForLoc(at("proj/main.py")),
     "GetImportNameForLocation"),
    ("GetTypingLocations", lambda c, at: c.GetTypingPyiLoc(), "GetTypingLocations"),
    ("GetAllLocsForName", lambda c, at: c.GetPrimaryLocForImportName("json"),
     "GetAllLocsForName"),
    ("GetAllLocsForName", lambda c, at: c.GetTypesLoc(), "GetAllLocsForName"),
])
def test_nothing_answers_are_asked_again(make_cache, at, setup, ask, method):
    cache, factory = make_cache()
    nothing = [] if setup in ("GetTypingLocations", "GetAllLocsForName") else None
    real = getattr(factory, setup)

    def answer_nothing(*args):
        factory._Record(setup, *args)
        return nothing
    factory.__dict__[setup] = answer_nothing
    assert ask(cache, at) in (None, "")
    assert ask(cache, at) in (None, "")
    assert factory.CallCount(method) == 2
    factory.__dict__[setup] = real
    assert ask(cache, at) is not None and factory.CallCount(method) == 3


def test_version_none_is_asked_again(make_cache):
    cache, factory = make_cache(version_triple=None)
    factory.fPyConfig.version_triple = None
    assert cache.GetPythonVersionTriple() is None and cache.GetPythonMajorVersion() == 0
    factory.fPyConfig.version_triple = (2, 7, 18)
    assert cache.GetPythonMajorVersion() == 2


@pytest.mark.parametrize("triple, exc, message", [
    ([3, 1, 0], TypeError, "Expected tuple, got list"),
    ((), IndexError, "tuple index out of range"),
    (("3",), TypeError, "Expected int, got str"),
])
def test_bad_version_triples(make_cache, triple, exc, message):
    cache, factory = make_cache()
    factory.fPyConfig.version_triple = triple
    with pytest.raises(exc) as info:
        cache.GetPythonMajorVersion()
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# Invalidation


def test_signal_clears_answers_but_not_the_factory(cache_and_factory, at):
    cache, factory = cache_and_factory
    core = at("proj/app/core.py")
    assert cache.GetImportNameForLoc(core) == "app.core"
    old = cache._fImportNameForLoc
    factory.SetPaths(project_dirs=[location.PathOf(at("proj/app"))])
    assert old == {core: "app.core"} and cache._fImportNameForLoc == {}
    assert cache.GetImportNameForLoc(core) == "core"
    cache.Clear()
    assert cache.GetImportNameForLoc(core) == "core"
    assert factory.CallCount("GetImportNameForLocation") == 3


def test_destroyed_cache_forgets_its_factory(cache_and_factory, at):
    cache, factory = cache_and_factory
    assert cache.GetBuiltinLoc() == at("stubs/builtins.pyi")
    cache.destroy()
    assert cache.GetBuiltinLoc() is None and cache.GetPrimaryLocation(LOC_PY) is LOC_PY
    # The connection ended with the cache: emitting reaches nothing of it.
    factory.emit("import-resolution-changed")
    assert factory.CallCount("FindBuiltinsLoc") == 1


def test_destroying_the_singleton_empties_the_slot(make_cache, monkeypatch):
    cache, factory = make_cache()
    assert placememo.GetLocCache() is cache
    cache.destroy()
    mgr = manager.GetAnalysisMgr()
    other = placememo.CPlaceMemo(mgr)
    monkeypatch.setattr(mgr, "fLocCache", other)
    assert placememo.GetLocCache() is other
    other.destroy()


# ---------------------------------------------------------------------------
# Well-known module locations


def test_builtins_group(make_cache, at):
    cache, factory = make_cache()
    builtins = at("stubs/builtins.pyi")
    factory.__dict__["GetAllLocsForName"] = lambda *args: []
    assert cache.GetBuiltinLoc() is builtins and cache._NonInlineGetBuiltinLoc() is builtins
    assert cache.GetBuiltinScope() is symrec.GlobalScope(builtins)
    assert cache.IsBuiltinLoc(builtins) and not cache.IsBuiltinLoc(at("lib/os.py"))


def test_builtins_group_finds_an_equal_location_made_apart(make_cache, at):
    # The hashes kept by identity must not hide an equal location of another object.
    cache, factory = make_cache()
    builtins = at("stubs/builtins.pyi")
    factory.__dict__["GetAllLocsForName"] = lambda *args: []
    twin = type(builtins)(builtins.fUrl)
    assert twin is not builtins and cache.IsBuiltinLoc(twin)
    assert not cache.IsBuiltinLoc(type(builtins)(at("lib/os.py").fUrl))


@pytest.mark.parametrize("extra", [0, 3, 40])
def test_builtins_group_membership_at_every_table_size(make_cache, at, extra):
    # A small set's table and a grown one: every member and an equal twin of it is
    # found, and no other location, however its hash falls in the table.
    cache, factory = make_cache()
    others = [at(f"stubs/more{i}/builtins.pyi") for i in range(extra)]
    factory.__dict__["GetAllLocsForName"] = lambda *args: others
    members = [at("stubs/builtins.pyi")] + others
    assert all(cache.IsBuiltinLoc(loc) for loc in members)
    assert all(cache.IsBuiltinLoc(type(loc)(loc.fUrl)) for loc in members)
    assert not any(cache.IsBuiltinLoc(at(f"lib/m{i}.py")) for i in range(200))


@pytest.mark.parametrize("scope_name, name, expected", [
    ("int", None, True),
    ("int", "int", True),
    ("int", "int|0|", True),
    ("int", "str", False),
    ("list[int]", "list", True),
])
def test_is_builtin_scope(cache_and_factory, at, scope_name, name, expected):
    cache, _ = cache_and_factory
    assert cache.IsBuiltinScope(symrec.Scope(at("stubs/builtins.pyi"), scope_name), name) is expected
    assert cache.IsBuiltinScope(symrec.Scope(at("lib/os.py"), scope_name), name) is False


def test_is_builtin_scope_rejects_non_scopes(cache_and_factory):
    cache, _ = cache_and_factory
    assert cache.IsBuiltinScope(None, "int") is False
    with pytest.raises(TypeError, match=r"^Cannot convert int to CScope$"):
        cache.IsBuiltinScope(3, None)


def test_typing_group(cache_and_factory, at):
    cache, _ = cache_and_factory
    py, pyi = at("lib/typing.py"), at("stubs/typing.pyi")
    assert cache.GetTypingLoc() is py and cache.GetTypingPyiLoc() is pyi
    assert cache.IsTypingLoc(py) and cache.IsTypingLoc(pyi)
    assert not cache.IsTypingPyiLoc(py) and cache.IsTypingPyiLoc(pyi)
    assert not cache.IsTypingLoc(at("lib/types.py"))


def test_typing_without_stub(make_cache, at):
    cache, _ = make_cache(stubs=[])
    assert cache.GetTypingLoc() is at("lib/typing.py") and cache.GetTypingPyiLoc() is None


def test_types_group(cache_and_factory, at):
    cache, factory = cache_and_factory
    assert cache.GetTypesLoc() is at("lib/types.py") and cache.IsTypesLoc(at("lib/types.py"))
    assert ("GetAllLocsForName", "types", None, False, False) in factory.fCalls


def test_factory_errors_propagate_and_leave_the_group_unfetched(make_cache, at):
    cache, factory = make_cache()

    def broken(*args):
        raise RuntimeError("no listing")
    factory.__dict__["GetAllLocsForName"] = broken
    with pytest.raises(RuntimeError, match="no listing"):
        cache.GetBuiltinLoc()
    del factory.__dict__["GetAllLocsForName"]
    assert cache.GetBuiltinScope() is symrec.GlobalScope(at("stubs/builtins.pyi"))


# ---------------------------------------------------------------------------
# Location classification


@pytest.mark.parametrize("url, expected", [
    ("file:///p/__init__.py", True),
    ("file:///p/__init__.pyi", True),
    ("file:///p/__init__.so", True),
    ("file:///p.d/__init__", False),
    ("file:///p/x__init__.py", False),
    ("file:///p/__init__x.py", False),
    ("file:///p/init.py", False),
    ("__init__.py", False),
])
def test_is_init_file(url, expected):
    assert placememo.CPlaceMemo(None).IsInitFile(location.CreateFromUrl(url)) is expected


@pytest.mark.parametrize("method", ["IsInitFile", "IsPyiLocation"])
def test_urls_must_be_text(method):
    with pytest.raises(TypeError, match=r"^Expected str, got NoneType$"):
        getattr(placememo.CPlaceMemo(None), method)(location.CResourceLocation(None))


@pytest.mark.parametrize("rel, expected, asks", [
    ("stubs/typing.pyi", True, 0),
    ("stubs/shim.py", True, 1),
    ("proj/main.py", False, 1),
    ("proj/app/data.txt", False, 0),
])
def test_is_pyi_location(cache_and_factory, at, rel, expected, asks):
    cache, factory = cache_and_factory
    assert cache.IsPyiLocation(at(rel)) is expected
    assert cache.IsPyiLocation(at(rel)) is expected
    assert factory.CallCount("UnderInterfaceOrStubsDir") == asks


@pytest.mark.parametrize("rel, expected", [
    ("proj/app/core.py", True),
    ("proj/app/mod.pyi", False),
    ("stubs/builtins.pyi", False),
    ("lib/os.py", False),
    ("site/extmod.py", False),
])
def test_want_derived_info(cache_and_factory, at, rel, expected):
    cache, _ = cache_and_factory
    assert cache.WantDerivedInfo(at(rel)) is expected


def test_want_derived_info_without_factory_asks_nothing_else():
    cache = placememo.CPlaceMemo(None)
    assert cache.WantDerivedInfo(location.CreateFromUrl("file:///x/m.pyi")) is False
    assert cache.WantDerivedInfo(location.CreateFromUrl("file:///x/m.py")) is False


def test_primary_and_secondary_locations(cache_and_factory, at):
    cache, _ = cache_and_factory
    py, pyi = at("proj/app/mod.py"), at("proj/app/mod.pyi")
    assert cache.GetPrimaryLocation(pyi) is py and cache.GetPrimaryLocation(py) is py
    secondary = cache.GetSecondaryLocations(py)
    assert secondary == [pyi] and cache.GetSecondaryLocations(py) is secondary
    assert cache.ArePrimaryLocsEquivalent(py, pyi)
    assert not cache.ArePrimaryLocsEquivalent(py, at("proj/app/core.py"))


def test_primary_locations_compare_by_identity(make_cache, at):
    cache, factory = make_cache()
    factory.__dict__["GetPrimaryLocation"] = lambda loc: location.CResourceLocation("file:///same")
    assert not cache.ArePrimaryLocsEquivalent(at("proj/main.py"), at("proj/app/core.py"))


def test_secondary_locations_given_as_tuple_are_kept_as_list(make_cache, at):
    cache, factory = make_cache()
    factory.__dict__["GetSecondaryLocations"] = lambda loc: (at("proj/main.py"),)
    assert cache.GetSecondaryLocations(at("proj/app/core.py")) == [at("proj/main.py")]
    assert cache._fSecondaryLocationsCache == {at("proj/app/core.py"): [at("proj/main.py")]}


# ---------------------------------------------------------------------------
# Import-name resolution


@pytest.mark.parametrize("importer, name, target", [
    ("proj/app/core.py", ".sub", "proj/app/sub/__init__.py"),
    ("proj/app/core.py", ".sub.leaf", "proj/app/sub/leaf.py"),
    ("proj/app/core.py", ".", "proj/app/__init__.py"),
    ("proj/app/sub/leaf.py", "..core", "proj/app/core.py"),
    ("proj/app/sub/leaf.py", ".core", None),
    ("proj/main.py", "app.sub.leaf", "proj/app/sub/leaf.py"),
    ("proj/main.py", "json.decoder", "lib/json/decoder.py"),
    ("proj/main.py", "extpkg", "site/extpkg/__init__.py"),
    ("proj/main.py", "app.nosuch", None),
    (None, "os", "lib/os.py"),
    (None, ".core", None),
    # A path separator is no part of a module name, not even of an existing path.
    ("proj/main.py", "json/decoder", None),
    ("proj/app/core.py", "./core", None),
    ("proj/main.py", "app.sub/leaf", None),
])
def test_resolve_import_name(cache_and_factory, at, importer, name, target):
    cache, factory = cache_and_factory
    mod_loc = at(importer) if importer else None
    expected = at(target) if target else None
    assert cache.ResolveImportNameToLoc(mod_loc, name) is expected
    assert cache._fResolvedImportNameCache == {(mod_loc, name): expected}
    asked = factory.CallCount("GetAllLocsForName")
    assert cache.ResolveImportNameToLoc(mod_loc, name) is expected
    assert factory.CallCount("GetAllLocsForName") == asked


def test_same_relative_name_from_two_directories(cache_and_factory, at):
    cache, _ = cache_and_factory
    core, leaf = at("proj/app/core.py"), at("proj/app/sub/leaf.py")
    assert cache.ResolveImportNameToLoc(core, ".core") is core
    assert cache.ResolveImportNameToLoc(leaf, ".leaf") is leaf
    assert cache.ResolveImportNameToLoc(leaf, ".core") is None
    assert len(cache._fResolvedImportNameCache) == 3
    assert cache._fPkgLocForModLoc == {core: at("proj/app"), leaf: at("proj/app/sub")}


def test_resolution_passes_directory_and_stub_flag(cache_and_factory, at):
    cache, factory = cache_and_factory
    cache.ResolveImportNameToLoc(None, "os")
    assert factory.fCalls[-1] == ("GetAllLocsForName", "os", None, False, False)
    assert cache._fPkgLocForModLoc == {}
    stub = at("proj/app/mod.pyi")
    assert cache.ResolveImportNameToLoc(stub, ".mod") is stub
    assert factory.fCalls[-1] == ("GetAllLocsForName", ".mod", at("proj/app"), False, True)
    assert cache.ResolveImportNameToLoc(at("proj/app/core.py"), ".mod") is at("proj/app/mod.py")


def test_module_without_directory_is_remembered(cache_and_factory):
    cache, factory = cache_and_factory
    top = location.CreateFromUrl("file:///")
    assert cache.ResolveImportNameToLoc(top, ".x") is None
    assert cache._fPkgLocForModLoc == {top: None}
    assert factory.fCalls[-1] == ("GetAllLocsForName", ".x", None, False, False)


def test_import_names_and_primary_locations(cache_and_factory, at):
    cache, _ = cache_and_factory
    assert cache.GetImportNameForLoc(at("proj/app/sub/__init__.py")) == "app.sub"
    assert cache.GetImportNameForLoc(at("lib/json/decoder.py")) == "json.decoder"
    assert cache.GetPrimaryLocForImportName("app") is at("proj/app/__init__.py")
    assert cache.GetPrimaryLocForImportName("nosuch") is None
    assert cache._fPrimaryLocForImportName == {"app": at("proj/app/__init__.py")}


def test_import_entries_differing_in_logical_index_share_an_entry(cache_and_factory, at):
    cache, _ = cache_and_factory
    ops = symrec.packedops
    entry = symrec.kImportPrefix + b"json"
    first = ops.AppendLogicalIndexBytesSuffix(entry, b"1")
    second = ops.AppendLogicalIndexBytesSuffix(entry, b"2")
    main = at("proj/main.py")
    assert cache.ResolveImportInfoBytesToLoc(main, first) is at("lib/json/__init__.py")
    assert cache.ResolveImportInfoBytesToLoc(main, second) is at("lib/json/__init__.py")
    assert len(cache._fResolvedImportInModuleCache) == 1


def test_non_import_entry_resolves_to_none_without_asking(cache_and_factory, at):
    cache, factory = cache_and_factory
    main = at("proj/main.py")
    entry = symrec.kTypedLiteralPrefix + b"str|0|" + symrec.kClassInstanceSuffix
    assert cache.ResolveImportInfoBytesToLoc(main, entry) is None
    assert cache._fResolvedImportInModuleCache == {(main, entry): None}
    assert factory.CallCount("GetAllLocsForName") == 0


# ---------------------------------------------------------------------------
# Implicit package imports


def names_of(pairs, init):
    assert all(loc is init for loc, _ in pairs)
    return sorted(name for _, name in pairs)


def test_implicit_imports_of_a_package(cache_and_factory, at):
    cache, _ = cache_and_factory
    init = at("proj/app/__init__.py")
    pairs = cache.GetImplicitImportPairs(init)
    assert names_of(pairs, init) == ["core", "mod", "sub"]
    assert cache.GetImplicitImportPairs(init) is pairs


def test_implicit_imports_through_a_secondary_init_file(cache_and_factory, at):
    cache, _ = cache_and_factory
    pairs = cache.GetImplicitImportPairs(at("stubs/app.pyi"))
    assert names_of(pairs, at("proj/app/__init__.py")) == ["core", "mod", "sub"]


def test_module_that_is_no_package_has_no_implicit_imports(cache_and_factory, at):
    cache, _ = cache_and_factory
    core = at("proj/app/core.py")
    assert cache.GetImplicitImportPairs(core) == []
    assert cache._fImportNamesInPackageCache == {core: []}
    assert cache.GetImplicitPackageInfo(core) is None
    assert cache._fImplicitPackageInfoCache == {}


def test_init_is_never_a_pair(make_cache, at):
    cache, factory = make_cache()
    factory.__dict__["ListAllModuleNamesInDir"] = lambda d: (frozenset({"__init__", "a"}), {"b"})
    assert names_of(cache.GetImplicitImportPairs(at("lib/json/__init__.py")),
                    at("lib/json/__init__.py")) == ["a", "b"]


def test_listing_must_have_two_parts(make_cache, at):
    cache, factory = make_cache()
    factory.__dict__["ListAllModuleNamesInDir"] = lambda d: ({"a"}, {"b"}, {"c"})
    init = at("proj/app/__init__.py")
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        cache.GetImplicitImportPairs(init)
    assert cache._fImportNamesInPackageCache == {}


def test_implicit_package_info_is_built_once(cache_and_factory, at):
    cache, _ = cache_and_factory
    init = at("proj/app/__init__.py")
    info = cache.GetImplicitPackageInfo(init)
    assert type(info) is scoperec.CScopeRec and cache.GetImplicitPackageInfo(init) is info
    assert cache._fImplicitPackageInfoCache == {init: info}
    assert info.key.for_scope == symrec.GlobalScope(init)
    assert info.type_equivs == {name: b":n-1;:f. " + name.encode()
                                for name in ("core", "mod", "sub")}


def test_implicit_package_info_of_a_secondary_init_file(cache_and_factory, at):
    cache, _ = cache_and_factory
    stub = at("stubs/app.pyi")
    info = cache.GetImplicitPackageInfo(stub)
    init = at("proj/app/__init__.py")
    prefixed = symrec.PrefixExprWithLocationAndScope(":f. core", init, "", False).encode()
    assert info.key.for_scope == symrec.GlobalScope(stub)
    assert info.type_equivs["core"] == b":n-1;" + prefixed


# ---------------------------------------------------------------------------
# Prebuilt records and well-known class scopes


def test_records_need_builtins_and_typing(make_cache):
    cache, _ = make_cache(stdlib_dir=None, stubs=["stubs/builtins.pyi"])
    assert cache.GetBuiltinLoc() is not None and cache.GetTypingLoc() is None
    assert cache.FetchSingleResolveds() is False
    assert cache.fStrSingleResolved is None and cache.fAllStringSingleResolveds == set()


def test_string_and_none_records(cache_and_factory):
    cache, _ = cache_and_factory
    assert cache.FetchSingleResolveds() is True
    strings = cache.fAllStringSingleResolveds
    assert strings == {cache.fBytesSingleResolved, cache.fStrSingleResolved,
                       cache.fUnicodeSingleResolved}
    assert len(strings) == 3 and cache.fNoneTypedLiteralSingle not in strings
    assert cache.fNoneInstanceSingle is not None and cache.fNoneClassSingle is not None


def test_builtin_instance_record_is_one_per_class(cache_and_factory):
    cache, _ = cache_and_factory
    record = cache.GetBuiltinTypeInstanceSingleResolved("str")
    assert cache.GetBuiltinTypeInstanceSingleResolved(b"str") is record
    assert list(cache._fBuiltinTypeInstanceSingleResolvedCache) == ["str|0|"]


def test_property_scopes(cache_and_factory, at):
    cache, _ = cache_and_factory
    scopes = cache.GetKnownPropertyClassScopes()
    assert scopes == {symrec.Scope(at("stubs/builtins.pyi"), "property"),
                      symrec.Scope(at("lib/types.py"), "DynamicClassAttribute"),
                      symrec.Scope(at("lib/functools.py"), "cached_property")}
    assert cache.GetKnownPropertyClassScopes() is scopes


def test_property_scopes_without_types_and_functools(make_cache, at):
    cache, _ = make_cache(stdlib_dir=None)
    assert cache.GetKnownPropertyClassScopes() == {
        symrec.Scope(at("stubs/builtins.pyi"), "property")}


def test_property_scopes_wait_for_builtins(make_cache, at):
    cache, factory = make_cache()
    real = factory.FindBuiltinsLoc
    factory.__dict__["FindBuiltinsLoc"] = lambda: None
    assert cache.GetKnownPropertyClassScopes() == set() and cache._fPropertyClassScopes is None
    factory.__dict__["FindBuiltinsLoc"] = real
    assert len(cache.GetKnownPropertyClassScopes()) == 3


class Context:
    """An inference context that records its sub-contexts' use."""

    def __init__(self, incomplete=False, fail_sub=False):
        self.log, self.incomplete, self.fail_sub = [], incomplete, fail_sub

    def SubContext(self, isolated):
        if self.fail_sub:
            raise RuntimeError("no sub-context")
        self.log.append(("sub", isolated))
        return SubContext(self)


class SubContext:
    def __init__(self, parent):
        self.parent = parent
        self.fIncomplete = parent.incomplete

    def Done(self):
        self.parent.log.append("done")


class Engine:
    """Resolves every name to `resolved`, or raises `error`, recording the names."""

    def __init__(self, resolved=(), error=None, on_resolve=None):
        self.names, self.resolved, self.error, self.on_resolve = [], resolved, error, on_resolve

    def ResolveToResult(self, name, ctx):
        self.names.append(name)
        if self.on_resolve:
            self.on_resolve()
        if self.error:
            raise self.error
        return types.SimpleNamespace(resolved=list(self.resolved))


def test_types_class_scope_without_types_module(make_cache):
    cache, _ = make_cache(stdlib_dir=None)
    assert cache.GetTypesClassScope("FunctionType", Context()) is None
    assert cache.GetTypesClassScope("ModuleType", Context()) is None
    assert cache._fTypesClassScopeCache == {"FunctionType": None, "ModuleType": None}


def test_types_class_scope_failure_is_not_remembered(make_cache):
    cache, factory = make_cache()

    def broken(name, *args):
        raise RuntimeError("lookup failed")
    factory.__dict__["GetAllLocsForName"] = broken
    with pytest.raises(RuntimeError, match="lookup failed"):
        cache.GetTypesClassScope("FunctionType", Context())
    assert cache._fTypesClassScopeCache == {}


def test_types_class_scope_resolves_once(make_cache):
    engine = Engine()
    cache, _ = make_cache(engine=engine)
    ctx = Context()
    assert cache.GetTypesClassScope("FunctionType", ctx) is None
    assert cache.GetTypesClassScope("FunctionType", ctx) is None
    assert len(engine.names) == 1 and ctx.log == [("sub", True), "done"]


def test_types_class_scope_recursion_answers_none(make_cache):
    inner = []
    engine = Engine(on_resolve=lambda: inner.append(
        manager.GetAnalysisMgr().fLocCache.GetTypesClassScope("X", Context())))
    cache, _ = make_cache(engine=engine)
    assert cache.GetTypesClassScope("X", Context()) is None and inner == [None]


def test_incomplete_types_class_scope_is_resolved_again(make_cache):
    engine = Engine()
    cache, _ = make_cache(engine=engine)
    assert cache.GetTypesClassScope("X", Context(incomplete=True)) is None
    assert cache._fTypesClassScopeCache == {}
    cache.GetTypesClassScope("X", Context())
    assert len(engine.names) == 2


@pytest.mark.parametrize("engine, ctx, exc, message, log", [
    (Engine(error=RuntimeError("engine failed")), Context(), RuntimeError, "engine failed",
     [("sub", True), "done"]),
    (Engine(resolved=[3]), Context(), TypeError, "Cannot convert int to CSingleResolvedInfo",
     [("sub", True), "done"]),
    (Engine(), Context(fail_sub=True), RuntimeError, "no sub-context", []),
])
def test_failed_types_class_scope_is_resolved_again(make_cache, engine, ctx, exc, message, log):
    cache, _ = make_cache(engine=engine)
    with pytest.raises(exc) as info:
        cache.GetTypesClassScope("X", ctx)
    assert str(info.value) == message and ctx.log == log
    assert cache._fTypesClassScopeCache == {}
    engine.error, engine.resolved, ctx.fail_sub = None, (), False
    assert cache.GetTypesClassScope("X", ctx) is None
    assert cache._fTypesClassScopeCache == {"X": None}
