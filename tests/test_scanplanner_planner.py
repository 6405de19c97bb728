"""pysource.scanplanner.CScanPlanner: construction, its fields, the connections it
makes to the environment, its reactions to the environment's signals, quitting and
destruction."""
import gc
import sys

import pytest

from plannerenv import DERIVED, PRIMARY, Env, env  # noqa: F401 (env: the fixture)
from pysource import analysis, manager, scanplanner, scoperec
from zirkbase import containers, hostlink, timeout
import config
from cache import textstore


FIELDS = [
    "fAnaMgr", "_fInfoCache", "_fDeduceEngine", "fPrefMgr", "fCacheMgr", "fSingletons",
    "_fScanQueue", "_CScanPlanner__fActiveLoc",
    "_CScanPlanner__fActivePrimaryWholeFileScanners",
    "_CScanPlanner__fActivePrimarySingleRegionScanners", "_fScannerWaiters",
    "_CScanPlanner__fActiveSecondaryWholeFileScanners",
    "_CScanPlanner__fActiveSecondarySingleRegionScanners", "_fIncompleteScansByLoc",
    "_fCompletedScanCount", "_fIdleProcId", "_fMTimeAtLastWholeFileCheck",
    "_fPendingParseables", "_fPendingParseablesIdle", "fIdlePriority",
    "_CScanPlanner__fCompletedLocs", "_CScanPlanner__fStatusTimeout", "_fLastScanCompleted",
    "_fDerivedRefinementPolicy", "_fScanFailureCounts", "_CScanPlanner__fQuitting",
    "_fAllBasicModuleQueued", "_fAnalyzeFoundImports", "_fRemoteLocationsReady",
    "_fActiveScanNowPairs", "_fPendingScanNowPairs", "fActiveScanItem",
    "_fScanTripleCompletedCount", "fLog", "_fActiveIdleStart", "_fLastLogQueue",
    "fWaitingForRemote", "_fLocsQueuedInHelper", "_fPendingHelperPairsFirst",
    "_fPendingHelperPairsLast", "_fHelperFlushIdleTag", "_fHelperCallbackObjConnected",
    "_fIdleScanSuspendCount", "_fGcSuppressed", "_fLastGcCollect",
]


def test_fields_after_construction(env):
    p, mgr = env.planner, env.mgr
    assert len(FIELDS) == 45
    assert (p.fAnaMgr, p._fInfoCache, p._fDeduceEngine, p.fPrefMgr, p.fCacheMgr) == (
        mgr, mgr.fInfoCache, mgr.fDeduceEngine, mgr.fPrefMgr, mgr.fCacheMgr)
    assert isinstance(p._fScanQueue, scanplanner._CScanQueue)
    assert isinstance(p._fDerivedRefinementPolicy, scanplanner._CDerivedRefinementPolicy)
    assert p.fIdlePriority == 7 and p.fSingletons is None and p.fActiveScanItem is None
    assert p._fIdleProcId is None and p._CScanPlanner__fStatusTimeout is None
    assert p._fActiveIdleStart == p._fLastLogQueue == p._fLastGcCollect == -1.0
    assert p._fAnalyzeFoundImports is True and p._fIdleScanSuspendCount == 0
    assert not (p._CScanPlanner__fQuitting or p._fAllBasicModuleQueued or p.fWaitingForRemote
                or p._fGcSuppressed)
    assert p._fIncompleteScansByLoc["x"] == set() and p._fScanTripleCompletedCount["x"] == 0
    assert p.fLog.fName == "IdleAnalysis" and p.QueuesEmpty() is True
    assert p._fLocsQueuedInHelper == set() and p._fPendingHelperPairsFirst == {}


@pytest.mark.parametrize("name", [f for f in FIELDS if f != "_fAnalyzeFoundImports"])
def test_fields_are_read_only(env, name):
    with pytest.raises(AttributeError):
        setattr(env.planner, name, None)


@pytest.mark.parametrize("value, stored", [(0, False), ([], False), ("x", True), (2, True)])
def test_analyze_found_imports_takes_truth(env, value, stored):
    env.planner._fAnalyzeFoundImports = value
    assert env.planner._fAnalyzeFoundImports is stored


def test_containers_are_handed_out_by_reference(env):
    p = env.planner
    p._fScanFailureCounts["k"] = 1
    assert p._fScanFailureCounts == {"k": 1}


def test_no_subclassing():
    with pytest.raises(TypeError):
        type("Sub", (scanplanner.CScanPlanner,), {})


def test_policy_installed_in_cache(env):
    assert env.cache._fDerivedRefinementMarkPolicy is env.planner._fDerivedRefinementPolicy


def test_keywords_build_the_same_planner(env):
    p = scanplanner.CScanPlanner(ana_mgr=env.mgr, idle_priority=5)
    assert p.fIdlePriority == 5 and p.fAnaMgr is env.mgr
    p.destroy()


@pytest.mark.parametrize("args, error", [
    ((), TypeError),
    ((5,), TypeError),
    ((5, None, None), TypeError),
    (("5", "mgr"), TypeError),
    ((2 ** 31, "mgr"), OverflowError),
    ((-2 ** 31 - 1, "mgr"), OverflowError),
])
def test_bad_arguments(args, error):
    with pytest.raises(error):
        scanplanner.CScanPlanner(*args)


class BadMgr:
    fInfoCache = None


def test_info_cache_must_be_a_facts_cache(env):
    env.mgr.fInfoCache = object()
    with pytest.raises(TypeError, match="CInfoCache"):
        scanplanner.CScanPlanner(1, env.mgr)
    env.mgr.fInfoCache = env.cache


@pytest.mark.parametrize("missing", ["fDeduceEngine", "fLocationDataCache", "fPrefMgr"])
def test_missing_manager_attribute_half_built_is_freed(env, missing):
    class Mgr:
        pass
    mgr = Mgr()
    for name in ("fInfoCache", "fDeduceEngine", "fPrefMgr", "fCacheMgr", "fLocationDataCache",
                 "fAnalysisFactory", "fSavableMgr"):
        if name != missing:
            setattr(mgr, name, getattr(env.mgr, name))
    with pytest.raises(AttributeError, match=missing):
        scanplanner.CScanPlanner(1, mgr)


def test_half_built_planner_destroys_cleanly():
    p = scanplanner.CScanPlanner.__new__(scanplanner.CScanPlanner)
    p.destroy()
    assert p._fScanQueue is None


# -- connections and reactions


def handlers(obj, signal):
    return [r for r in obj._CDestroyable__fSignalCatchers.get(signal, [])]


def test_connections_without_savable_mgr_cache_mgr(tmp_path):
    e = Env(tmp_path, helper_process=True)
    try:
        e.factory.fSavableMgr = None
        p = scanplanner.CScanPlanner(1, e.mgr)
        store = textstore.CTextStore(e.loc("m.py"))
        # No text-store reaction: an edit leaves the failure counts alone.
        p._fScanFailureCounts[(e.scope("m.py", "A"), PRIMARY)] = 2
        store.SetText("x = 1\n")
        assert p._fScanFailureCounts
        p.destroy()
    finally:
        e.close()


def test_no_remote_modules_without_remote_support(env, monkeypatch):
    for name in ("zirkbase.hostlink", "zirkbase.containers"):
        monkeypatch.delitem(sys.modules, name)
    scanplanner.CScanPlanner(1, env.mgr).destroy()
    assert "zirkbase.hostlink" not in sys.modules and "zirkbase.containers" not in sys.modules


def test_remote_server_stop_empties_ready_set(tmp_path, monkeypatch):
    monkeypatch.setattr(config, "kAvailRemoteSupport", True)
    e = Env(tmp_path)
    try:
        e.planner._fRemoteLocationsReady.update({1, 2})
        ready = e.planner._fRemoteLocationsReady
        hostlink.CRemoteServerManager().Stop()
        assert ready == set() and e.planner._fRemoteLocationsReady is ready
        ready.add(3)
        containers.CContainerInspectorManager().Stop()
        assert ready == set()
    finally:
        e.close()


def test_mod_cache_suspension_has_no_nesting(env):
    mod_cache = env.factory._fModFileCache
    mod_cache.Suspend()
    mod_cache.Suspend()
    assert env.planner.fWaitingForRemote is True
    mod_cache.Unsuspend()
    assert env.planner.fWaitingForRemote is False


def history(env, rel):
    p, loc = env.planner, env.loc(rel)
    p._fMTimeAtLastWholeFileCheck[loc] = 12.0
    p._fLastScanCompleted[loc] = {("A", PRIMARY): 1.0}
    p._fScanFailureCounts[(env.scope(rel, "A"), PRIMARY)] = 2
    p._fDerivedRefinementPolicy._fCountsForLoc[loc] = {"k": 1}
    return loc


def left(env, loc):
    p = env.planner
    return (loc in p._fMTimeAtLastWholeFileCheck, loc in p._fLastScanCompleted,
            bool(p._fScanFailureCounts), loc in p._fDerivedRefinementPolicy._fCountsForLoc)


class LogicalCache:
    def __init__(self, mtime):
        self.fMatchedDiskMTime = mtime


@pytest.mark.parametrize("mtime, kept", [
    (12.0, (True, True, True, True)),     # this disk state was checked already
    (13.0, (False, False, False, False)),
    (0.0, (False, False, False, False)),  # no file
    (-1.0, (False, False, False, False)),  # modified in memory
])
def test_modified_reaction(env, mtime, kept):
    loc = history(env, "m.py")
    ana = analysis.CPySourceAnalysis(loc, LogicalCache(mtime))
    ana.Modified()
    assert left(env, loc) == kept


def test_text_modified_reaction_keeps_whole_file_check(env):
    loc = history(env, "m.py")
    textstore.CTextStore(loc).SetText("x = 2\n")
    assert left(env, loc) == (True, False, False, False)


def test_text_modified_without_history(env):
    textstore.CTextStore(env.loc("n.py")).SetText("")
    assert env.planner._fLastScanCompleted == {}


class Scanner:
    """A secondary scanner in flight that depends on the files `deps`."""

    def __init__(self, deps):
        self.deps, self.destroyed = set(deps), False

    def DependsOnLocs(self, locs, skip_loc):
        return bool(self.deps & set(locs))

    def destroy(self):
        self.destroyed = True


def test_edits_abandon_dependent_secondary_scans(env):
    p = env.planner
    m, n = env.loc("m.py"), env.loc("n.py")
    whole, single, other = Scanner([m]), Scanner([m]), Scanner([n])
    p._CScanPlanner__fActiveSecondaryWholeFileScanners[n] = whole
    p._CScanPlanner__fActiveSecondarySingleRegionScanners[(n, "B")] = single
    p._CScanPlanner__fActiveSecondarySingleRegionScanners[(m, "A")] = other
    textstore.CTextStore(m).SetText("")
    assert whole.destroyed and single.destroyed and not other.destroyed
    assert list(p._CScanPlanner__fActiveSecondarySingleRegionScanners) == [(m, "A")]
    assert p._CScanPlanner__fActiveSecondaryWholeFileScanners == {}


def test_external_change_clears_history_of_scanned_files(env):
    p = env.planner
    loc = history(env, "m.py")
    n = env.loc("n.py")
    p._fScanFailureCounts[(env.scope("n.py", "B"), PRIMARY)] = 1
    env.factory.fSavableMgr.emit("external-files-changed", env.factory.fSavableMgr,
                                 {loc: None, n: None})
    # n.py was never scanned: its failures stay.
    assert left(env, loc) == (True, False, True, False)
    assert list(p._fScanFailureCounts) == [(env.scope("n.py", "B"), PRIMARY)]


def test_import_resolution_change(env):
    p = env.planner
    env.factory.emit("import-resolution-changed")
    assert p._fIdleProcId is None  # nothing queued
    p.AddScopesToPrimaryQueue([env.scope("m.py", "*")])
    assert env.names() == ["scheduled"]
    env.mgr.fPyConfig.python_path_locs = []
    env.factory.emit("import-resolution-changed")
    env.factory.emit("import-resolution-changed")
    assert p._fIdleProcId is None and env.names() == ["scheduled", "end"]
    env.mgr.fPyConfig.python_path_locs = [env.loc("m.py")]
    env.factory.emit("import-resolution-changed")
    assert p._fIdleProcId is not None and env.names() == ["scheduled", "end", "scheduled"]


def test_import_resolution_with_empty_path_resumes_collection(env):
    p = env.planner
    p.AddScopesToPrimaryQueue([env.scope("m.py", "*")])
    gc.enable()
    p._SuppressGc()
    env.mgr.fPyConfig.python_path_locs = []
    env.factory.emit("import-resolution-changed")
    assert p._fGcSuppressed is False and gc.isenabled()


# -- quitting and destruction


def test_destroy_after_quitting(env):
    p = env.planner
    p.AddScopesToPrimaryQueue([env.scope("m.py", "*")])
    p._CScanPlanner__EnsureStatusTimeout()
    p.Quitting()
    p.Quitting()
    assert p._CScanPlanner__fQuitting is True and p._fIdleProcId is not None
    queue = p._fScanQueue
    p._fPendingParseables.append(([env.loc("m.py")], 2))
    p.destroy()
    assert env.names() == ["scheduled", "end"] and p._fIdleProcId is None
    assert timeout.PendingIdle() == [] and timeout.PendingTimeouts() == []
    assert p._fPendingParseables == [] and queue.destroyed()


def test_destroy_idle_planner_emits_no_end(env):
    env.planner.destroy()
    assert env.names() == [] and env.planner._fScanQueue.destroyed()


def test_destroy_ends_scanners_in_flight(env):
    p = env.planner
    scanners = [Scanner([]) for _ in range(4)]
    p._CScanPlanner__fActivePrimaryWholeFileScanners[1] = scanners[0]
    p._CScanPlanner__fActivePrimarySingleRegionScanners[2] = scanners[1]
    p._CScanPlanner__fActiveSecondaryWholeFileScanners[3] = scanners[2]
    p._CScanPlanner__fActiveSecondarySingleRegionScanners[4] = scanners[3]
    p.destroy()
    assert all(s.destroyed for s in scanners)


def test_destroyed_planner_follows_no_signal(env):
    p = env.planner
    loc = history(env, "m.py")
    p.destroy()
    analysis.CPySourceAnalysis(loc, LogicalCache(0.0)).Modified()
    textstore.CTextStore(loc).SetText("")
    env.cache.emit("needs-scan-added", env.cache, {(env.scope("m.py", "A"), PRIMARY)}, None)
    env.factory.emit("import-resolution-changed")
    env.factory.fSavableMgr.emit("external-files-changed", env.factory.fSavableMgr, {loc: 1})
    assert left(env, loc) == (True, True, True, True)
    assert timeout.PendingIdle() == []


def test_planners_leak_nothing(env):
    import leakcheck
    mgr = env.mgr

    def workload():
        p = scanplanner.CScanPlanner(3, mgr)
        p._fScanQueue.SetScansToOrder({PRIMARY: 0, DERIVED: 1})
        p.AddNeedsScanSetToQueues({(env.scope("m.py", "A"), PRIMARY),
                                   (env.scope("m.py", "g"), DERIVED)})
        p._CScanPlanner__EnsureStatusTimeout()
        p._RecordScanFailure(scanplanner.CScanItem(env.scope("m.py", "A"), PRIMARY, 1))
        p.FlushQueue()
        p.destroy()
        half = scanplanner.CScanPlanner.__new__(scanplanner.CScanPlanner)
        try:
            half.__init__(1, BadMgr())
        except AttributeError:
            pass
        half.destroy()
        del p, half
        timeout.Reset()
        gc.collect()

    if leakcheck.counts_references(scanplanner):
        assert leakcheck.reference_growth(workload, 20) < 200
    else:
        assert leakcheck.memory_growth(workload, 20) < 20000


# -- the manager's coordinator


def test_the_manager_makes_its_planner_over_its_facts_cache(env):
    mgr = env.mgr
    mgr.fScanPlanner = None  # back to the manager's own
    made = mgr.fScanPlanner
    assert isinstance(made, scanplanner.CScanPlanner) and mgr.fScanPlanner is made
    assert made._fInfoCache is env.cache and made.fIdlePriority == timeout.PRIORITY_LOW_IDLE
    # Made over one cache, it serves that one only.
    mgr.fInfoCache = None
    assert made.destroyed() and isinstance(mgr.fScanPlanner, manager.CScanPlanner)
    mgr.fInfoCache = env.cache
    again = mgr.fScanPlanner
    assert again is not made and not again.destroyed()
    # One assigned replaces the made one and stays, whatever the cache.
    mgr.fScanPlanner = env.planner
    assert again.destroyed()
    mgr.fInfoCache = None
    assert mgr.fScanPlanner is env.planner and not env.planner.destroyed()
    mgr.fInfoCache = env.cache


def test_the_manager_destroys_the_planner_it_made_after_its_cache(tmp_path):
    e = Env(tmp_path)
    e.mgr.fScanPlanner = None
    made = e.mgr.fScanPlanner
    e.close()  # the cache first, then the manager
    assert made.destroyed()


def test_a_manager_without_a_facts_cache_keeps_the_stand_in(tmp_path):
    mgr = manager.CAnalysisMgr(manager.CAnalysisFactory(project_dirs=[str(tmp_path)]))
    try:
        assert isinstance(mgr.fScanPlanner, manager.CScanPlanner)
        mgr.fInfoCache = object()  # not a facts cache
        assert isinstance(mgr.fScanPlanner, manager.CScanPlanner)
        assert mgr.UseStandInPlanner() is mgr.fScanPlanner
    finally:
        mgr.Destroy()
