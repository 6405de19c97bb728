"""pysource.scanplanner.CScanPlanner: the idle registration, suspension, the
collector during a burst, the status timer, and the slice."""
import gc
import io
import sys

import pytest

from plannerenv import PRIMARY, env  # noqa: F401 (env: the fixture)
from pysource import scanplanner
from zirkbase import timeout
from zirkutils import reflect


def queue_file(env, rel="m.py"):
    env.planner.AddScopesToPrimaryQueue([env.scope(rel, "*")])


def test_schedule_registers_once_at_idle_priority(env):
    p = env.planner
    queue_file(env)
    queue_file(env, "n.py")
    assert env.names() == ["scheduled"] and timeout._gIdle[p._fIdleProcId][0] == 7
    assert timeout.PendingIdle()[0] == p._CB_DoIdleAnalysis


def test_no_schedule_without_python_path(env):
    env.mgr.fPyConfig.python_path_locs = []
    queue_file(env)
    assert env.planner._fIdleProcId is None and env.names() == []


@pytest.mark.parametrize("calls, scheduled", [
    (["s", "r"], True),
    (["s", "s", "r"], False),
    (["s", "s", "r", "r"], True),
    (["r"], False),            # unpaired: the count goes below zero
    (["r", "s"], True),
])
def test_nested_suspension(env, calls, scheduled):
    p = env.planner
    for c in calls:
        (p.SuspendIdleScans if c == "s" else p.ResumeIdleScans)()
    queue_file(env)
    assert (p._fIdleProcId is not None) is scheduled
    depth = calls.count("s") - calls.count("r")
    assert p._fIdleScanSuspendCount == depth


def test_suspension_counts_of_scheduled_and_end(env):
    p = env.planner
    p.SuspendIdleScans()
    queue_file(env)  # held off
    assert env.names() == []
    p.ResumeIdleScans()
    p.SuspendIdleScans()
    p.SuspendIdleScans()
    p.ResumeIdleScans()
    p.ResumeIdleScans()
    assert env.names() == ["scheduled", "end", "scheduled"]


def test_resume_with_only_waiting_items_schedules_nothing(env):
    p = env.planner
    item = scanplanner.CScanItem(env.scope("m.py", "A"), PRIMARY, 1)
    p._fScanQueue.StartWaitingForData(item)
    p.SuspendIdleScans()
    p.ResumeIdleScans()
    assert p._fIdleProcId is None and p.QueuesEmpty() is False and p.QueuesEmpty(False) is True


@pytest.fixture
def collector():
    was = gc.isenabled()
    gc.enable()
    yield
    (gc.enable if was else gc.disable)()


def test_suppress_and_resume(env, collector):
    p = env.planner
    p._SuppressGc()
    assert not gc.isenabled() and p._fGcSuppressed and p._fLastGcCollect > 0
    p._SuppressGc()
    p._ResumeGc()
    assert gc.isenabled() and not p._fGcSuppressed
    p._ResumeGc()
    assert gc.isenabled()


def test_collection_disabled_by_someone_else_is_left_off(env, collector):
    gc.disable()
    p = env.planner
    p._SuppressGc()
    assert not p._fGcSuppressed
    p._ResumeGc()
    p._CancelIdle()
    assert not gc.isenabled()


def test_suspend_mid_burst_resumes_collection(env, collector):
    p = env.planner
    queue_file(env)
    p._SuppressGc()
    p.SuspendIdleScans()
    assert gc.isenabled() and not p._fGcSuppressed and env.names() == ["scheduled", "end"]


def test_cancel_without_registration(env, collector):
    p = env.planner
    p._SuppressGc()
    p._CancelIdle()
    assert gc.isenabled() and env.names() == []


def test_flush_mid_burst_resumes_collection(env, collector):
    p = env.planner
    queue_file(env)
    p._SuppressGc()
    p.FlushQueue()
    assert env.names() == ["scheduled", "end"]
    assert not p._fGcSuppressed and gc.isenabled()


def test_flush_without_burst_leaves_collection_alone(env, collector):
    gc.disable()
    env.planner.FlushQueue()
    assert not gc.isenabled() and env.names() == []


@pytest.fixture
def interval():
    yield scanplanner.SetGcCollectIntervalDuringScans
    scanplanner.SetGcCollectIntervalDuringScans(10.0)


def test_periodic_collection(env, collector, interval, monkeypatch):
    p = env.planner
    seen = []
    real = gc.collect
    monkeypatch.setattr(gc, "collect", lambda gen=2: seen.append(gen) or real(gen))
    p._SuppressGc()
    p._MaybePeriodicGcCollect()
    assert seen == []  # within the interval
    interval(1e-9)
    before = p._fLastGcCollect
    p._MaybePeriodicGcCollect()
    assert seen == [1] and p._fLastGcCollect > before
    interval(0)
    p._MaybePeriodicGcCollect()
    assert seen == [1]
    p._ResumeGc()
    assert seen == [1, 0]


def test_periodic_collection_only_while_suppressed(env, interval, monkeypatch):
    seen = []
    monkeypatch.setattr(gc, "collect", lambda gen=2: seen.append(gen))
    interval(1e-9)
    env.planner._MaybePeriodicGcCollect()
    env.planner._ResumeGc()
    assert seen == []


def test_one_status_timer_and_its_last_tick(env):
    p = env.planner
    p._CScanPlanner__EnsureStatusTimeout()
    assert p._CScanPlanner__fStatusTimeout is None  # nothing queued
    queue_file(env)
    p._CScanPlanner__EnsureStatusTimeout()
    p._CScanPlanner__EnsureStatusTimeout()
    assert len(timeout.PendingTimeouts()) == 1
    timeout.AdvanceClock(2000)
    updates = [e for e in env.events if e[0] == "scan-status-update"]
    assert len(updates) == 2 and updates[0][1] is p
    status = updates[0][2]
    assert status.waiting_count == 0
    assert [(s.scan_name, s.priority, s.file_count) for s in status.queue_status_list] == [
        (PRIMARY, 1, 1)]
    p._fScanQueue.Clear()
    timeout.AdvanceClock(1000)
    assert len([e for e in env.events if e[0] == "scan-status-update"]) == 3
    assert p._CScanPlanner__fStatusTimeout is None and timeout.PendingTimeouts() == []
    timeout.AdvanceClock(5000)
    assert len([e for e in env.events if e[0] == "scan-status-update"]) == 3


def test_status_timer_not_for_waiting_items(env):
    p = env.planner
    p._fScanQueue.StartWaitingForData(scanplanner.CScanItem(env.scope("m.py", "A"), PRIMARY, 1))
    p._CScanPlanner__EnsureStatusTimeout()
    assert timeout.PendingTimeouts() == []


def test_status_counts_waiting(env):
    p = env.planner
    queue_file(env)
    queue_file(env, "n.py")
    p._fScanQueue.StartWaitingForData(scanplanner.CScanItem(env.scope("m.py", "A"), PRIMARY, 1))
    status = p.GetStatus()
    assert isinstance(status, scanplanner.CScanStatus)
    assert status.waiting_count == 1 and status.queue_status_list[0].file_count == 2


def test_locations_added_schedules(env):
    p = env.planner
    p._fScanQueue.emit("locations-added", p._fScanQueue, frozenset())
    assert p._fIdleProcId is not None and env.names() == ["scheduled"]


@pytest.fixture
def log(env):
    out = io.StringIO()
    env.planner.fLog.SetOutputFile(out)
    return out


@pytest.mark.parametrize("remote, deadline", [(True, 1e12), (False, 0.0)])
def test_nothing_checked_or_scanned(env, remote, deadline):
    p = env.planner
    queue_file(env)
    before = env.queued()
    if remote:
        env.factory._fModFileCache.emit("suspend")
    assert p.fWaitingForRemote is remote
    p._CScanPlanner__DoScans(deadline)
    assert env.queued() == before and p._fLastScanCompleted == {}
    assert p._CScanPlanner__fActiveLoc is None


def test_quitting_slice_ends_for_good(env, log):
    p = env.planner
    queue_file(env)
    handle = p._fIdleProcId
    p.Quitting()
    assert p._CB_DoIdleAnalysis() is False
    assert p._fIdleProcId is handle
    assert log.getvalue().splitlines()[-1] == (
        "IdleAnalysis: Returning False from _CB_DoIdleAnalysis because Zirk in quitting")
    queue_file(env, "n.py")
    assert env.names() == ["scheduled"]


def test_failing_slice_reports_and_unregisters(env, log, monkeypatch):
    p = env.planner
    reported = []
    monkeypatch.setattr(reflect, "ReportCurrentException",
                        lambda *a, **k: reported.append(type(sys.exception())))
    was = gc.isenabled()
    gc.enable()
    try:
        queue_file(env)
        before = env.queued()

        def hook(_):
            raise LookupError("scan")

        scanplanner._DbgSetScanHook(hook)
        with pytest.raises(LookupError):
            p._CB_DoIdleAnalysis()
        assert gc.isenabled() and p._fIdleProcId is None and p._fGcSuppressed is False
    finally:
        scanplanner._DbgSetScanHook(None)
        if not was:
            gc.disable()
    assert reported == [LookupError] and env.queued() == before
    assert log.getvalue().splitlines()[-1] == (
        "IdleAnalysis: Exception raised in _CB_DoIdleAnalysis(); implicitly returning None")
    assert p._fActiveIdleStart >= 0  # the burst stays open
    queue_file(env, "n.py")
    assert env.names() == ["scheduled", "scheduled"]
