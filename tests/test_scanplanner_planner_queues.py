"""pysource.scanplanner.CScanPlanner: feeding the queue, the needs-scan and edit-line
handlers, removal, flushing, failure counts and membership."""
import pytest

from plannerenv import DERIVED, PRIMARY, Env, env  # noqa: F401 (env: the fixture)
from pysource import analysis, scanplanner, symrec
from zirkbase import location, timeout


@pytest.mark.parametrize("first, priority, expected", [
    (True, None, 1),
    (False, None, 2),
    (False, 0, 0),
    (True, 2, 2),
])
def test_primary_default_priorities(env, first, priority, expected):
    env.planner.AddScopesToPrimaryQueue([env.scope("m.py", "A")], first, priority)
    assert env.queued_names() == {("m.py", "A", PRIMARY): expected}
    assert env.names() == ["scheduled"]


def test_empty_primary_still_schedules(env):
    env.planner.AddScopesToPrimaryQueue([])
    assert env.queued() == {} and env.planner._fIdleProcId is not None


def test_secondary_keeps_files_that_want_derived_facts(env):
    p = env.planner
    p.AddScopesToSecondaryQueue([env.scope("s.pyi", "h")], first=False)
    assert env.queued() == {} and p._fIdleProcId is None
    p.AddScopesToSecondaryQueue([env.scope("m.py", "A"), env.scope("s.pyi", "h")], first=False)
    assert env.queued_names() == {("m.py", "A", DERIVED): 2}


def test_needs_scan_set(env):
    p = env.planner
    env.mgr.fCacheMgr.OpenBuffer(env.loc("n.py"), 1.0)
    inst = symrec.Scope(env.loc("n.py"), "B|0|:")
    p.AddNeedsScanSetToQueues({
        (env.scope("m.py", "A"), PRIMARY),   # not open: the whole file
        (env.scope("n.py", "B"), PRIMARY),   # open: the scope
        (inst, PRIMARY),                     # an instance scope as it is
        (env.scope("m.py", "g"), DERIVED),
        (env.scope("s.pyi", "h"), DERIVED),  # stubs want no derived facts
        (env.scope("m.py", "A"), ":other"),
    })
    assert env.queued_names() == {
        ("m.py", "*", PRIMARY): 1, ("n.py", "B", PRIMARY): 1, ("m.py", "g", DERIVED): 1}
    assert set(p._fScanQueue.GetPendingDictForLoc(env.loc("n.py"))) == {
        (env.scope("n.py", "B").name, PRIMARY), (inst.name, PRIMARY)}


@pytest.mark.parametrize("bad", [[(1, 2, 3)], [("x",)], [5]])
def test_needs_scan_set_non_pair_queues_nothing(env, bad):
    with pytest.raises((ValueError, TypeError)):
        env.planner.AddNeedsScanSetToQueues([(env.scope("m.py", "g"), DERIVED)] + bad)
    assert env.queued() == {} and env.names() == []


def test_needs_scan_without_cache_mgr_scans_whole_files(tmp_path):
    e = Env(tmp_path, helper_process=True)
    try:
        inst = symrec.Scope(e.loc("m.py"), "A|0|:")
        e.planner.AddNeedsScanSetToQueues({(e.scope("n.py", "B"), PRIMARY), (inst, PRIMARY)})
        assert e.queued_names() == {("n.py", "*", PRIMARY): 1, ("m.py", "A", PRIMARY): 1}
        assert e.planner._CacheBufferFor(e.loc("n.py"), True) is None
    finally:
        e.close()


def test_cache_buffer_for(env):
    buf = env.mgr.fCacheMgr.OpenBuffer(env.loc("m.py"), 3.0)
    assert env.planner._CacheBufferFor(env.loc("m.py"), True) is buf
    assert env.planner._CacheBufferFor(env.loc("n.py"), True) is None


def test_basic_modules_once(env):
    p = env.planner
    p._QueueBasicModules(0)
    assert p._fAllBasicModuleQueued is False and env.queued() == {}  # no builtins stub
    env.factory.FindBuiltinsLoc = lambda: env.loc("m.py")
    env.factory.GetAllLocsForName = lambda name, d, exact: (
        [env.loc("m.py")] if name == "builtins" else [env.loc("n.py")] if name == "sys" else [])
    env.factory.GetTypingLocations = lambda: [env.loc("s.pyi")]
    p._QueueBasicModules(0)
    assert p._fAllBasicModuleQueued is True
    assert env.queued_names() == {("m.py", "*", PRIMARY): 0, ("n.py", "*", PRIMARY): 0,
                                  ("s.pyi", "*", PRIMARY): 0}
    p._fScanQueue.Clear()
    p._QueueBasicModules(0)
    assert env.queued() == {}


# -- the needs-scan signal


def emit_needs(env, pairs, priority=None):
    env.cache.emit("needs-scan-added", env.cache, pairs, priority)


@pytest.mark.parametrize("priority, expected", [(None, 1), (0, 0), (2, 2)])
def test_needs_scan_signal_priority(env, priority, expected):
    emit_needs(env, {(env.scope("m.py", "A"), PRIMARY), (env.scope("m.py", "g"), DERIVED)},
               priority)
    assert env.queued_names() == {("m.py", "A", PRIMARY): expected,
                                  ("m.py", "g", DERIVED): expected}


def test_needs_scan_signal_scopes_stay_scopes(env):
    # Unlike the needs-scan set, the signal's pairs are queued as they are.
    emit_needs(env, [(env.scope("m.py", "A"), PRIMARY), (env.scope("s.pyi", "h"), DERIVED),
                     (env.scope("s.pyi", "h"), PRIMARY)])
    assert env.queued_names() == {("m.py", "A", PRIMARY): 1, ("s.pyi", "h", PRIMARY): 1}


def test_needs_scan_signal_empty_still_schedules(env):
    emit_needs(env, set())
    assert env.names() == ["scheduled"]


def test_needs_scan_handler_non_pair(env):
    with pytest.raises(ValueError):
        env.planner._CB_NeedsScanAdded(env.cache, [(env.scope("m.py", "A"), PRIMARY), (1,)],
                                       None)
    assert env.queued() == {} and env.names() == []


def test_needs_scan_handler_raising_inside_emit(env):
    # The emitter reports the handler's error and goes on.
    emit_needs(env, [(1, 2, 3)])
    assert env.queued() == {}


# -- the edit line


class Ana(analysis.CPySourceAnalysis):
    """A file analysis whose lines lie in the scopes `lines` gives."""
    lines = {3: "A"}
    asked = None

    def FindScopeContainingLine(self, lineno):
        self.asked = lineno
        return self.lines.get(lineno, "")


@pytest.fixture
def ana(env):
    a = Ana(env.loc("m.py"))
    yield a
    a.destroy()


def test_edit_line_in_file_without_incomplete_scans(env, ana):
    ana.SetActiveEditLineno(3)
    assert env.planner._fIncompleteScansByLoc == {} and env.queued() == {}


@pytest.mark.parametrize("line, expected", [
    (3, {"A.f", "g"}),
    (7, {"A", "A.f"}),
    (-1, {"A", "A.f", "g"}),
    (99, {"A", "A.f", "g"}),
])
def test_edit_line_queues_other_incomplete_scopes(env, ana, line, expected):
    p, loc = env.planner, env.loc("m.py")
    full = {name: env.scope("m.py", name).name for name in ("A", "A.f", "g")}
    ana.lines = {3: full["A"], 7: full["g"]}
    p._fIncompleteScansByLoc[loc].update(full.values())
    p._fLastScanCompleted[loc] = {("A", PRIMARY): 1.0}
    p._fScanFailureCounts[(env.scope("m.py", "A"), PRIMARY)] = 1
    p._fDerivedRefinementPolicy._fCountsForLoc[loc] = {"k": 1}
    ana.SetActiveEditLineno(line)
    assert {name for (_, name, _) in env.queued()} == {full[n] for n in expected}
    assert set(env.queued_names().values()) == {1}
    assert ana.asked == (None if line == -1 else line)
    assert loc not in p._fLastScanCompleted and p._fScanFailureCounts == {}
    assert loc not in p._fDerivedRefinementPolicy._fCountsForLoc
    assert p._fIncompleteScansByLoc[loc] == set(full.values())


def test_edit_line_in_only_incomplete_scope_changes_nothing(env, ana):
    p, loc = env.planner, env.loc("m.py")
    p._fIncompleteScansByLoc[loc].add("A")
    p._fLastScanCompleted[loc] = {}
    ana.SetActiveEditLineno(3)
    assert env.queued() == {} and loc in p._fLastScanCompleted


# -- removal, flushing and failures


def test_remove_locations_from_any_iterable(env):
    p = env.planner
    for make in (set, list, lambda locs: (loc for loc in locs)):
        p.AddScopesToPrimaryQueue([env.scope("m.py", "A"), env.scope("n.py", "B")])
        p.RemoveLocationsFromQueue(make([env.loc("m.py")]))
        assert env.queued_names() == {("n.py", "B", PRIMARY): 1}
        p._fScanQueue.Clear()
    with pytest.raises(TypeError):
        p.RemoveLocationsFromQueue(5)


def test_flush_queue(env):
    p = env.planner
    m = env.loc("m.py")
    p.AddScopesToPrimaryQueue([env.scope("m.py", "A")])
    item = scanplanner.CScanItem(env.scope("n.py", "B"), PRIMARY, 1)
    p._fScanQueue.StartWaitingForData(item)

    class Scanner:
        disconnected = []

        def disconnect(self, handler):
            self.disconnected.append(handler)
    scanner = Scanner()
    p._fScannerWaiters[scanner] = ({(item.scope, PRIMARY): item}, "handler")
    p._fLastScanCompleted[m] = {}
    p._fMTimeAtLastWholeFileCheck[m] = 1.0
    p._fScanFailureCounts[(item.scope, PRIMARY)] = 1
    p._fDerivedRefinementPolicy._fCountsForLoc[m] = {}
    p._fLocsQueuedInHelper.add(m)
    p._fPendingHelperPairsFirst[m] = "*"
    env.mgr.fCacheMgr.fRegisteredEOLBlindChecksums.append(1)
    env.mgr.fCacheMgr.fRegisteredEOLBlindChecksums.append(1)
    env.factory._fModFileCache.Suspend()
    p.FlushQueue()
    assert env.names() == ["scheduled", "end"] and p._fIdleProcId is None
    assert p.QueuesEmpty() is True and p._fScannerWaiters == {}
    assert Scanner.disconnected == ["handler"]
    assert (p._fLastScanCompleted, p._fMTimeAtLastWholeFileCheck, p._fScanFailureCounts) == (
        {}, {}, {})
    assert p._fDerivedRefinementPolicy._fCountsForLoc == {}
    assert not (p._fAllBasicModuleQueued or p.fWaitingForRemote)
    assert env.mgr.fCacheMgr.fRegisteredEOLBlindChecksums == []
    assert p._fPendingHelperPairsFirst == {} and p._CB_DoIdleAnalysis not in timeout.PendingIdle()


def test_flush_tells_helper_process(env):
    calls = []

    class Proxy:
        def FlushQueue(self, callback="unset"):
            calls.append(callback)
    env.planner.FlushQueue()
    assert env.names() == [] and calls == []
    env.mgr.fHelperProcessProxy = Proxy()
    env.planner.FlushQueue()
    assert calls == [None]


def test_three_failures_at_three_priorities(env, capsys):
    p = env.planner
    scope = env.scope("m.py", "A")
    entry = env.cache._GetPerFile(env.loc("m.py"), True)
    answers = [p._RecordScanFailure(scanplanner.CScanItem(scope, PRIMARY, prio))
               for prio in (0, 1, 2)]
    assert answers == [False, False, True]
    assert capsys.readouterr().out == f"Abandoning scan of {scope!r} ({PRIMARY}) after 3 failures\n"
    assert entry.fScansDone == PRIMARY
    assert p._RecordScanFailure(scanplanner.CScanItem(scope, PRIMARY, 1)) is True
    assert p._fScanFailureCounts[(scope, PRIMARY)] == 4


def test_clear_failures_for_one_file(env):
    p = env.planner
    p._ClearScanFailuresForLoc(env.loc("m.py"))
    keys = [(env.scope("m.py", "A"), PRIMARY), (env.scope("n.py", "B"), PRIMARY),
            (env.scope("m.py", "g"), DERIVED)]
    p._fScanFailureCounts.update(dict.fromkeys(keys, 1))
    p._ClearScanFailuresForLoc(env.loc("m.py"))
    assert list(p._fScanFailureCounts) == [keys[1]]


def test_clear_last_scan_info(env):
    p = env.planner
    m = env.loc("m.py")
    p.ClearLastScanInfo([env.loc("n.py")])
    p._fMTimeAtLastWholeFileCheck[m] = 1.0
    p._fLastScanCompleted[m] = {}
    p.ClearLastScanInfo(iter([m]))
    assert p._fMTimeAtLastWholeFileCheck == {} and p._fLastScanCompleted == {}


def test_membership(env):
    p = env.planner
    m, n, s = env.loc("m.py"), env.loc("n.py"), env.loc("s.pyi")
    p.AddScopesToPrimaryQueue([env.scope("m.py", "A")])
    p.AddScopesToSecondaryQueue([env.scope("n.py", "B")])
    p._fPendingHelperPairsLast[s] = "*"
    assert [p.LocationInPrimaryScanQueue(loc) for loc in (m, n, s)] == [True, False, False]
    assert [p.LocationInSecondaryScanQueue(loc) for loc in (m, n, s)] == [False, True, False]
    assert [p.LocationInScanQueues(loc) for loc in (m, n, s)] == [True, True, True]
    assert p.LocationInScanQueues(location.CreateFromPath("/none.py")) is False
    assert p.QueuesEmpty() is False
