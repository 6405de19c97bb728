"""The completion module's load: both classes published before the other analysis
modules load, the module-level imports, the hidden constant, and the name finder's
fields and method table."""
import textwrap

import pytest

from deduceengine_support import make_engine  # noqa: F401  (fixture)
from suggestbuilder_support import project, resolve  # noqa: F401  (fixture)

from pysource import deducedefined, suggestbuilder

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

kImportsFirst = ["regionscan", "deduceengine", "scanplanner", "deduceddetails", "deducecalls",
                 "deducetyping", "deduceiterators", "constvalues", "deducespecialcases",
                 "deducectx", "canonicalize", "deducedefined"]


@pytest.mark.parametrize("module", kImportsFirst)
def test_each_importer_loads_first_in_a_fresh_interpreter(fresh, module):
    r = fresh(textwrap.dedent(f"""\
        from pysource import {module}
        from pysource import suggestbuilder
        assert suggestbuilder.CSuggestBuilder.__module__ == "pysource.suggestbuilder"
        print("ok")
        """))
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr


def test_classes_are_published_before_the_other_modules_load(fresh):
    # The first analysis module it imports sees both classes already.
    r = fresh(textwrap.dedent("""\
        import builtins, sys
        real_import = builtins.__import__
        seen = []
        def watching(name, *args, **kwargs):
            m = sys.modules.get("pysource.suggestbuilder")
            if m is not None and not seen and name.startswith("pysource") and "suggest" not in name:
                seen.append((name, hasattr(m, "CSuggestBuilder"), hasattr(m, "CSingleScopeNameFinder")))
            return real_import(name, *args, **kwargs)
        builtins.__import__ = watching
        from pysource import suggestbuilder
        print(seen)
        """))
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip().endswith("True, True)]"), r.stdout


def test_module_level_imports_and_hidden_constant():
    import operator, sys, typing
    from pysource import deduceengine, scoperec, symrec, textkit, treeprobe
    from zirkbase import destroyable, hostlink, location, util
    for name, mod in [("operator", operator), ("sys", sys), ("typing", typing),
                      ("destroyable", destroyable), ("location", location),
                      ("hostlink", hostlink), ("util", util), ("symrec", symrec),
                      ("deduceengine", deduceengine), ("scoperec", scoperec),
                      ("textkit", textkit), ("treeprobe", treeprobe)]:
        assert getattr(suggestbuilder, name) is mod
    assert not hasattr(suggestbuilder, "kBasicTypeNames")


@pytest.mark.parametrize("cls", [suggestbuilder.CSuggestBuilder,
                                 suggestbuilder.CSingleScopeNameFinder])
def test_classes_cannot_be_subclassed(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_name_finder_fields(make_engine):
    e = make_engine()
    f = suggestbuilder.CSingleScopeNameFinder(e)
    assert f._fEngine is e
    assert (f.fNamesUsed, f.fDefinedNames, f.fFromFutureNames, f._fNamesToSkip) == (
        set(), set(), set(), set())
    assert f._fNamesForKind == [None] * 256
    assert (f._fIncludeDotted, f._fIncludeSubscripted, f._fIncludePrivate) == (1, 1, 1)
    assert type(f._fIsDefinedSupport) is deducedefined.CIsDefinedSupport
    assert f._fIsDefinedSupport._fLocCache is e._fLocCache
    with pytest.raises(AttributeError):
        f.fNamesUsed = set()
    with pytest.raises(TypeError):
        suggestbuilder.CSingleScopeNameFinder(object())
    with pytest.raises(TypeError):
        suggestbuilder.CSingleScopeNameFinder(e, e)
    f.destroy()


@pytest.mark.parametrize("call", [
    lambda f: f.Find(None, False, None),
    lambda f: f._MaybeAddSingleName(None, "a", b"", "", None),
    lambda f: f._IsFromFutureImportName(None),
])
def test_name_finder_operations_read_through_none(make_engine, call):
    f = suggestbuilder.CSingleScopeNameFinder(make_engine())
    with pytest.raises(AttributeError):
        call(f)
    f.destroy()


@pytest.mark.parametrize("module, entry", [
    ("pysource.symrec", "JoinTwoScopeNames"),
    ("pysource.symrec", "IsPrivateName"),
])
def test_a_missing_entry_fails_the_load(fresh, module, entry):
    r = fresh(textwrap.dedent(f"""\
        import builtins, sys
        real_import = builtins.__import__
        def removing(name, *args, **kwargs):
            first = "{module}" not in sys.modules
            got = real_import(name, *args, **kwargs)
            if first and "{module}" in sys.modules:
                del sys.modules["{module}"].__c_api__["{entry}"]
            return got
        builtins.__import__ = removing
        from pysource import suggestbuilder
        """))
    assert r.returncode != 0
    last = r.stderr.splitlines()[-1]
    assert last.startswith("ImportError: ") and entry in last, r.stderr
    assert "in init pysource." in r.stderr, r.stderr


def test_local_name_read_at_use(project, monkeypatch):
    from zirkbase import location
    b = suggestbuilder.CSuggestBuilder(project.fEngine)
    try:
        monkeypatch.delattr(location, "GetLocalName")
        with pytest.raises(NameError):
            b._AddToDomainsFromSingleNameResolved(set(), resolve(project, "email"))
    finally:
        b.destroy()
