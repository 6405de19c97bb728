"""The secondary scan of a scanned module in the real facts cache: global and nonlocal
declarations give the engine the assignments made in the declaring function."""
import pytest

import resolveoracle
import scannedfolder
from pysource import regionscan as rs, symrec

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

SOURCE = '''\
def setup():
    global G
    G = 1

def outer():
    x = ""
    def inner():
        nonlocal x
        x = 2
    inner()
    return x

def by_param(p=""):
    def inner():
        nonlocal p
        p = 2.0

class K:
    y = 1.0
    def m(self):
        y = b""
        def n():
            nonlocal y
            y = 3
'''


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    yield from scannedfolder.ScannedTree(tmp_path_factory, "secondary", {"gm.py": SOURCE})


def classes(folder, scope_name, name):
    return {resolveoracle.RecordClassName(r) or resolveoracle.HintClassName(r)
            for r in folder.Resolve("gm.py", scope_name, name)}


CASES = [
    # (scope, name, before the secondary scan, after it)
    ("", "G", set(), {"int"}),
    ("outer", "x", {"str"}, {"str", "int"}),
    ("by_param", "p", {"str"}, {"str", "float"}),
    ("K.m", "y", {"bytes"}, {"bytes", "int"}),
    ("K", "y", {"float"}, {"float"}),
]


def test_declarations_reach_the_engine_after_the_secondary_scan(folder):
    before = [classes(folder, scope, name) for scope, name, _, _ in CASES]
    assert before == [expected for _, _, expected, _ in CASES]
    s = rs.CWholeFileSecondaryScanner(folder.Loc("gm.py"), folder.fMgr.fDerivedScanName, None)
    try:
        assert s.Scan(1e300) is rs.kFinishedScanning
    finally:
        s.destroy()
    after = [classes(folder, scope, name) for scope, name, _, _ in CASES]
    assert after == [expected for _, _, _, expected in CASES]
    module = folder.fCache.GetScopeRec(symrec.Scope(folder.Loc("gm.py"), ""))
    assert module.type_equivs["G"] == b":ssetup|0| :!G;:ssetup|0| :n1"


CALLED = '''\
import os
def h(a: int, b, c: str = ""):
    pass
class K:
    def __init__(self, a: int, b):
        pass
class E:
    pass
k = K(1, 2)
'''


@pytest.fixture(scope="module")
def called(tmp_path_factory):
    yield from scannedfolder.ScannedTree(tmp_path_factory, "called", {"cm.py": CALLED})


@pytest.mark.parametrize("name, expected", [
    ("h", [("h|0|", 0, frozenset({0, 2}))]),
    # A constructor call reaches __init__ as a bound method: its first parameter is the
    # new object, not an argument.
    ("K", [("K|0|.__init__|0|", 1, frozenset({0}))]),
    ("E", []),
    ("k", []),
    ("os", []),
])
def test_called_records_give_derived_entries(called, name, expected):
    loc = called.Loc("cm.py")
    module = called.fCache.GetScopeRec(symrec.Scope(loc, ""))
    s = rs.CSingleScopeSecondaryScanner(module, None, ana_mgr=called.fMgr)
    ctx = called.fEngine.NewContext()
    try:
        entries, methods = s._ProcessCalledResolved(frozenset(called.Resolve("cm.py", "", name)),
                                                    False, ctx)
    finally:
        ctx.Done()
        s.destroy()
    assert [(e[0].key.for_scope.name, e[1], e[2]) for e in entries] == expected
    assert methods == []
    assert all(e[0].key.scan_name == ":derived" for e in entries)


# ---------------------------------------------------------------------------
# The invariants the fuzz harness checks, over a file scanned into the real cache.

def scanned_run(tmp_path, text):
    import scancaches
    (tmp_path / "src").mkdir()
    path = tmp_path / "src" / "m.py"
    path.write_text(text)
    return scancaches.SecondaryRun(str(path), str(tmp_path))


@pytest.mark.parametrize("text, stored", [
    (SOURCE, {"setup|0|": [""], "outer|0|.inner|0|": ["outer|0|"],
              "by_param|0|.inner|0|": ["by_param|0|"], "K|0|.m|0|.n|0|": ["K|0|.m|0|"]}),
    ("global g\nnonlocal n\n", {}),
    ("def f(:\n  global\n", {}),
])
def test_a_scanned_file_keeps_the_harness_invariants(tmp_path, text, stored):
    run = scanned_run(tmp_path, text)
    try:
        assert run.fScanner.Scan(1e300) is rs.kFinishedScanning
        run.Check()
        assert {scanned.name: [r.key.for_scope.name for r in recs]
                for scanned, recs in run.fCache.stored} == stored
        assert run.fCache.fRecords == sum(len(v) for v in stored.values())
    finally:
        run.Destroy()


@pytest.mark.parametrize("entry, target, fault", [
    (b":sf|0| :!x", "", None),
    (b":tint|0|: 1", "", None),
    (b":!x", "", "x"),
    (b":sg|0| :!x", "", "x"),
    (b":!x", "f", None),
    (b":!x", "other", "x"),
])
def test_the_harness_invariants_catch_unprefixed_facts(tmp_path, entry, target, fault):
    import scancaches
    from pysource import scoperec
    from zirkbase import location
    loc = location.CreateFromPath(str(tmp_path / "m.py"))
    other = location.CreateFromPath(str(tmp_path / "o.py"))
    scanned = symrec.Scope(loc, "f")
    target_scope = symrec.Scope(other, "") if target == "other" else symrec.Scope(loc, target)
    rec = scoperec.CScopeRec(scoperec.CScopeRecKey(target_scope, ":derived", scanned),
                             b"", 1.0, False)
    rec.type_equivs = {"x": entry}

    class Wants:
        def WantDerivedInfo(self, loc):
            return True
    if fault is None:
        scancaches.CheckDerived([(scanned, [rec])], loc, Wants(), ":derived")
    else:
        with pytest.raises(AssertionError, match=fault):
            scancaches.CheckDerived([(scanned, [rec])], loc, Wants(), ":derived")


DEPENDING = {
    "helpers.py": "def helper():\n    return 1\n",
    "user.py": ("from helpers import helper\n"
                "def run():\n"
                "    global result\n"
                "    result = helper()\n"),
}


@pytest.fixture(scope="module")
def depending(tmp_path_factory):
    yield from scannedfolder.ScannedTree(tmp_path_factory, "depending", DEPENDING)


def test_an_imported_module_read_makes_the_scan_depend_on_it(depending):
    import _regionscan_probe as probe
    engine = depending.fEngine
    user, helpers = depending.Loc("user.py"), depending.Loc("helpers.py")

    def called(scanner, name, entry, ctx):
        # What the called-name scan does first: resolve the called name in the scope.
        engine.ResolveToResult(symrec.FullyScopedName(user, "run|0|", name, False), ctx)
        return False, None
    from pysource import scoperec
    stored = depending.fCache.GetScopeRec(symrec.Scope(user, "run"), merge_secondary=False)
    # The call as a called entry, taken first (items are taken from the end).
    run = scoperec.CScopeRec(stored.key, b"", stored.disk_mtime, False)
    run.type_equivs = {"result": stored.type_equivs["result"], "helper": b":Chelper()"}
    s = rs.CSingleScopeSecondaryScanner(run, None, ana_mgr=depending.fMgr)
    probe.set_called_handler(called)
    try:
        assert s.Scan(1e300) is rs.kFinishedScanning
    finally:
        probe.set_called_handler(None)
    try:
        assert s.DependsOnLocs({helpers}) is True
        assert s.DependsOnLocs({helpers}, helpers) is False
        assert s.DependsOnLocs({depending.Loc("other.py")}) is False
    finally:
        s.destroy()
