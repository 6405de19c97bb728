"""pysource.scanplanner.CScanPlanner: whole bursts over a real project folder: files
scanned, their imports and derived scans followed, files found current on the next
check, missing files dropped."""
import gc
import io
import os
import types

import pytest

from plannerenv import DERIVED, PRIMARY, Env, kFiles
from pysource import scanplanner
from zirkbase import timeout

kProject = dict(kFiles, **{"builtins.pyi": "class object: ...\nclass int: ...\n"})


@pytest.fixture
def env(tmp_path):
    e = Env(tmp_path, files=kProject)
    e.mgr.CreateDeduceEngine()
    yield e
    e.close()


def queue(env, *rels, first=False, priority=None):
    env.planner.AddScopesToPrimaryQueue([env.scope(rel, "*") for rel in rels], first=first,
                                        priority=priority)


def touch(env, rel, text):
    path = env.root / rel
    path.write_text(text)
    st = os.stat(path)
    os.utime(path, (st.st_atime, st.st_mtime + 10))


def done(env, rel):
    return env.cache.GetScansDoneForMultipleFiles(
        {env.loc(rel): env.cache.GetDiskMTime(env.loc(rel))}).get(env.loc(rel))


def test_burst_scans_follows_and_ends(env):
    p = env.planner
    queue(env, "n.py")
    timeout.RunUntilIdle()
    assert p.QueuesEmpty() is True and env.names()[-1] == "end"
    # n.py imports m.py, which imports os outside the project.
    for rel in ("n.py", "m.py"):
        text = done(env, rel)[0]
        assert PRIMARY in text and DERIVED in text
    completed = p._fScanTripleCompletedCount
    assert completed[(env.scope("n.py", "*"), PRIMARY)] == 1
    assert completed[(env.scope("m.py", "*"), DERIVED)] == 1
    assert env.loc("n.py") in p._CScanPlanner__fCompletedLocs
    assert all(not getattr(p, t) for t in (
        "_CScanPlanner__fActivePrimaryWholeFileScanners",
        "_CScanPlanner__fActiveSecondaryWholeFileScanners",
        "_CScanPlanner__fActivePrimarySingleRegionScanners",
        "_CScanPlanner__fActiveSecondarySingleRegionScanners"))
    assert p._fIdleProcId is None and p._fActiveIdleStart < 0


def test_current_files_are_not_scanned_again(env):
    p = env.planner
    queue(env, "m.py", "n.py")
    timeout.RunUntilIdle()
    before = dict(p._fScanTripleCompletedCount)
    # A new planner: nothing recent to skip by, only the stored records to go by.
    p.ClearLastScanInfo([env.loc("m.py"), env.loc("n.py")])
    queue(env, "m.py", "n.py")
    timeout.RunUntilIdle()
    assert dict(p._fScanTripleCompletedCount) == before and p.QueuesEmpty() is True
    completed = p._fLastScanCompleted[env.loc("m.py")]
    assert ("*", PRIMARY) in completed


def test_changed_file_is_scanned_again(env):
    p = env.planner
    queue(env, "m.py")
    timeout.RunUntilIdle()
    touch(env, "m.py", kFiles["m.py"] + "\ndef k():\n    pass\n")
    p.ClearLastScanInfo([env.loc("m.py")])
    queue(env, "m.py")
    timeout.RunUntilIdle()
    assert p._fScanTripleCompletedCount[(env.scope("m.py", "*"), PRIMARY)] == 2
    assert env.cache.GetScopeRec(env.scope("m.py", "k")) is not None


def test_missing_file_loses_its_scans(env):
    p = env.planner
    queue(env, "m.py")
    queue(env, "n.py")
    (env.root / "n.py").unlink()
    p._CScanPlanner__CheckWholeFiles(1e12)
    assert p._fMTimeAtLastWholeFileCheck[env.loc("n.py")] == 0.0
    assert [k[0] for k in env.queued()] == [env.loc("m.py")]


@pytest.mark.parametrize("age, skipped", [(4.9, True), (5.0, False)])
def test_recent_completion_skips(env, monkeypatch, age, skipped):
    p = env.planner
    clock = [1000.0]
    monkeypatch.setattr(scanplanner._quickget, "GetNowTime", lambda: clock[0])
    queue(env, "m.py", first=True, priority=0)
    p._fLastScanCompleted[env.loc("m.py")] = {("*", PRIMARY): 1000.0 - age}
    started = []

    def hook(item):
        started.append(item.scope)
        clock[0] += 100.0  # the slice ends with this scan

    scanplanner._DbgSetScanHook(hook)
    try:
        p._CScanPlanner__DoScans(1001.0)
    finally:
        scanplanner._DbgSetScanHook(None)
    if skipped:
        assert started == [] and (env.loc("m.py"), "*", PRIMARY) not in env.queued()
    else:
        assert started == [env.scope("m.py", "*")]


def test_scope_scans_queue_their_instance_scope(env):
    p = env.planner
    queue(env, "m.py")
    timeout.RunUntilIdle()
    # A file found current loses every queued scan: this one changed since.
    touch(env, "m.py", kFiles["m.py"] + "\nx = 1\n")
    cls = env.scope("m.py", "A")
    p.AddScopesToPrimaryQueue([cls, env.scope("m.py", "g")], first=True)
    timeout.RunUntilIdle()
    completed = p._fScanTripleCompletedCount
    assert completed[(cls, PRIMARY)] == 1 and completed[(cls, DERIVED)] == 1
    instance = cls.InstanceForClass()
    assert completed[(instance, PRIMARY)] == 1
    assert p._fScanFailureCounts == {}


@pytest.mark.parametrize("kind, holder, expect", [
    ("class", None, "own"),
    ("def", "class", "parent"),
    ("def", None, None),
    (None, None, None),
])
def test_instance_scope_for_scanner(env, kind, holder, expect):
    from pysource import stmtline
    types_ = {"class": stmtline.kClassDef, "def": stmtline.kFunctionDef}
    scope = env.scope("m.py", "A") if expect != "parent" else env.scope("m.py", "A").ChildScope("f")
    scanner = types.SimpleNamespace(
        fScopeDef=None if kind is None else types.SimpleNamespace(fType=types_[kind]),
        fContainingClassDef=holder)
    got = env.planner._InstanceScopeForScanner(scanner, scope)
    want = {"own": scope.InstanceForClass,
            "parent": lambda: scope.Parent().InstanceForClass(), None: lambda: None}[expect]()
    assert got == want


def test_instance_scope_for_scanner_wants_a_scope(env):
    with pytest.raises(TypeError):
        env.planner._InstanceScopeForScanner(types.SimpleNamespace(fScopeDef=None), "A")


@pytest.fixture
def scanned(env):
    assert env.scan_whole("m.py")
    return env


def test_instance_record_from_class_and_methods(scanned):
    env = scanned
    instance = env.scope("m.py", "A").InstanceForClass()
    built = env.planner.BuildInstanceScopeNoScanning(instance, 0)
    assert built is not None and built.key.for_scope == instance
    assert env.cache.GetScopeRec(instance, merge_secondary=False) is not None
    assert env.queued() == {}


def test_instance_rebuild_reads_the_class_record_again(scanned):
    # The planner keeps the method scopes it last found; a record whose info bytes
    # changed in place must not get the old ones.
    env = scanned
    cls = env.scope("m.py", "A")
    assert env.planner.BuildInstanceScopeNoScanning(cls.InstanceForClass(), 0) is not None
    env.cache.GetPrimaryScopeRec(cls).type_equivs["f"] = b":UA|0|.k|0|(self)"
    assert env.planner.BuildInstanceScopeNoScanning(cls.InstanceForClass(), 0) is None
    assert [name for _, name, _ in env.queued()] == ["A|0|.k|0|"]


def test_instance_of_a_class_that_is_not_there(scanned):
    env = scanned
    instance = env.scope("m.py", "Z").InstanceForClass()
    built = env.planner.BuildInstanceScopeNoScanning(instance, 0)
    module_rec = env.cache.GetScopeRec(env.scope("m.py", "Z").Parent())
    assert built.does_not_exist is True and built.disk_mtime == module_rec.disk_mtime
    assert env.cache.GetPrimaryScopeRec(env.scope("m.py", "Z")).does_not_exist is True
    assert env.queued() == {}


def test_instance_of_an_unscanned_file_queues_its_parent(env):
    instance = env.scope("n.py", "B").InstanceForClass()
    assert env.planner.BuildInstanceScopeNoScanning(instance, 0) is None
    assert list(env.queued_names()) == [("n.py", "", PRIMARY)]


@pytest.fixture
def engine_planner(scanned):
    # A planner made after the engine, which it keeps from its construction.
    p = scanplanner.CScanPlanner(7, scanned.mgr)
    yield p
    p.destroy()


@pytest.mark.parametrize("ahead, stored", [(-5.0, False), (30.0, True)])
def test_instance_record_through_inference(scanned, engine_planner, ahead, stored):
    env = scanned
    instance = env.scope("m.py", "A").InstanceForClass()
    got = engine_planner._TryToScanInstanceScopeNow(
        instance, scanplanner._quickget.GetNowTime() + ahead)
    if stored:
        assert got is not None and got == env.cache.GetScopeRec(instance)
    else:
        assert got is None


class StridingClock:
    """A set clock that moves on a stride at each reading and keeps its readings."""

    def __init__(self, stride):
        self.now, self.stride, self.read = 5000.0, stride, []

    def __call__(self):
        self.now += self.stride
        self.read.append(self.now)
        return self.now


def test_no_scan_starts_after_the_slice_deadline(env):
    from deducectx_support import install_clock
    p = env.planner
    queue(env, "m.py", "n.py")
    clock = StridingClock(0.003)
    starts, slices_scanning = [], 0
    scanplanner._DbgSetScanHook(lambda item: starts.append(clock.now))
    restore = install_clock(clock)
    try:
        for _ in range(300):
            if p._fIdleProcId is None:
                break
            clock.read.clear()
            del starts[:]
            again = p._CB_DoIdleAnalysis()
            if clock.read:
                deadline = clock.read[0] + 0.05
                assert all(start < deadline for start in starts)
            slices_scanning += bool(starts)
            if not again:
                break
    finally:
        restore()
        scanplanner._DbgSetScanHook(None)
    # The work took several slices; whatever they left is still queued.
    assert slices_scanning > 2
    assert (p._fIdleProcId is None) is p.QueuesEmpty(False)


def test_interrupted_scan_is_finished_later(env, monkeypatch):
    from zirkutils import reflect
    monkeypatch.setattr(reflect, "ReportCurrentException", lambda *a, **k: None)
    p = env.planner
    queue(env, "n.py")
    calls = []

    def hook(item):
        calls.append(item)
        if len(calls) == 3:
            raise KeyboardInterrupt

    scanplanner._DbgSetScanHook(hook)
    try:
        with pytest.raises(KeyboardInterrupt):
            timeout.RunUntilIdle()
    finally:
        scanplanner._DbgSetScanHook(None)
    interrupted = calls[-1]
    assert p._fIdleProcId is None and p.fActiveScanItem is None
    assert (interrupted.scope.loc, interrupted.scope.name, interrupted.scan_name) in env.queued()
    assert p._fScanFailureCounts == {}
    p._ScheduleIdle()
    timeout.RunUntilIdle()
    assert p.QueuesEmpty() is True and PRIMARY in done(env, "n.py")[0]


@pytest.fixture
def collecting(monkeypatch):
    """Collection on, the young generations collected between every two slices; the
    generations collected are listed."""
    was = gc.isenabled()
    gc.enable()
    scanplanner.SetGcCollectIntervalDuringScans(1e-9)
    seen, real = [], gc.collect
    monkeypatch.setattr(gc, "collect", lambda gen=2: seen.append(gen) or real(gen))
    yield seen
    scanplanner.SetGcCollectIntervalDuringScans(10.0)
    (gc.enable if was else gc.disable)()


def test_collection_is_off_while_a_burst_scans(env, collecting):
    p = env.planner
    out = io.StringIO()
    p.fLog.SetOutputFile(out)
    queue(env, "m.py", "n.py")
    enabled = []
    scanplanner._DbgSetScanHook(lambda item: enabled.append(gc.isenabled()))
    try:
        timeout.RunUntilIdle()
    finally:
        scanplanner._DbgSetScanHook(None)
    assert env.names()[-1] == "end" and len(enabled) > 3 and not any(enabled)
    # The young generations between slices, the youngest as the burst ends, and
    # collection on again after it.
    assert 1 in collecting and collecting[-1] == 0 and gc.isenabled()
    periodic = [x for x in out.getvalue().splitlines() if "Periodic in-burst" in x]
    assert len(periodic) == collecting.count(1)
