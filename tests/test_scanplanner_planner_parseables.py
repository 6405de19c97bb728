"""pysource.scanplanner.CScanPlanner: files offered for background analysis, kept by
their probable type and examined in idle-time batches when many; and the
modification times collected once the files are inspected."""
import contextlib
import io
import os
import types

import pytest

from deducectx_support import install_clock
from plannerenv import PRIMARY, Env, env  # noqa: F401 (env: the fixture)
from pysource import scanplanner
from zirkbase import location, mime, timeout
from zirkutils import fileattribmgr


class Types:
    """A file attribute manager that answers from the file's name, noting the sizes
    of the dicts it fills; `fail_at` makes that call (counted from 1) raise."""

    def __init__(self):
        self.asked = []
        self.fail_at = None
        self.on_ask = None

    def GetMultipleProbableMimeTypes(self, types_by_loc):
        self.asked.append(list(types_by_loc))
        if len(self.asked) == self.fail_at:
            raise RuntimeError("no types")
        if self.on_ask is not None:
            self.on_ask()
        for loc in types_by_loc:
            types_by_loc[loc] = mime.kPythonMimeType if loc.fUrl.endswith(".py") else "text/plain"
        return "ignored"


@pytest.fixture(autouse=True)
def still_clock():
    # Slices end by the engine's clock: standing still, the batches a case expects to
    # fit in one slice do whatever the machine's load; cases about the slice's end set
    # a moving clock of their own.
    restore = install_clock(Stepping(0.0))
    yield
    restore()


@pytest.fixture
def types_mgr(monkeypatch):
    t = Types()
    monkeypatch.setattr(scanplanner, "fileattribmgr",
                        types.SimpleNamespace(GetFileAttribMgr=lambda: t))
    return t


def files(env, n, prefix="f", ext=".py"):
    return [env.loc("%s%d%s" % (prefix, i, ext)) for i in range(n)]


def queued_files(env):
    """{(file name, scope name): priority} of the queued primary scans."""
    return {(f, name): prio for (f, name, scan), prio in env.queued_names().items()
            if scan == PRIMARY}


# --- The stand-in's types ------------------------------------------------------------

@pytest.mark.parametrize("name, analyzable", [
    ("a.py", True), ("a.pyi", True), ("a.pyw", True), ("a.pi", True),
    ("a.txt", False), ("a.html", False), ("a.pyc", False), ("Makefile", False),
    ("a.PY", True),
])
def test_stand_in_types_agree_with_the_analyzable_set(tmp_path, name, analyzable):
    loc = location.CreateFromPath(str(tmp_path / name))
    found = {loc: None}
    fileattribmgr.GetFileAttribMgr().GetMultipleProbableMimeTypes(found)
    assert (found[loc] in mime.kAnalyzableMimeTypes) is analyzable


@pytest.mark.parametrize("steps, calls", [
    # (what the data cache reports, in order), then the callback's arguments after each
    ([], [[False]]),  # only local files: at once, before the request returns
    ([("inspect", [0]), ("inspect", [1]), ("inspect", [0, 1])], [[], [], [False], [False]]),
    ([("fail", [1]), ("inspect", [0, 1])], [[], [True], [True]]),
    ([("fail", [7]), ("inspect", [0, 1])], [[], [], [False]]),  # another request's file
])
def test_stand_in_waits_for_inspections(env, steps, calls):
    remote = {i: location.CreateFromUrl("%s://host/w%d.py" % (location.kAsyncInspectScheme, i))
              for i in (0, 1, 7)}
    data = env.mgr.fLocationDataCache
    got = []
    try:
        wanted = [env.loc("m.py")] + ([remote[0], remote[1]] if steps else [])
        location._WaitForInspectMultiple(wanted, got.append, True)
        seen = [list(got)]
        for kind, which in steps:
            (data.Inspect if kind == "inspect" else data.FailInspect)(
                [remote[i] for i in which])
            timeout.RunIdleTurn()
            seen.append(list(got))
    finally:
        data.Clear()
    assert seen == calls


# --- Offering files ----------------------------------------------------------------

def test_small_set_is_examined_at_once(env, types_mgr):
    p = env.planner
    locs = [env.loc("a.py"), env.loc("b.txt"), env.loc("a.py"), env.loc("c.py")]
    p.AddParseablesToQueue(iter(locs))
    assert types_mgr.asked == [[env.loc("a.py"), env.loc("b.txt"), env.loc("c.py")]]
    assert queued_files(env) == {("a.py", "*"): 2, ("c.py", "*"): 2}
    assert p._fPendingParseables == [] and p._fPendingParseablesIdle is None


@pytest.mark.parametrize("locs", [[], ["b.txt", "c.html"]])
def test_nothing_analyzable_queues_nothing(env, types_mgr, locs):
    env.planner.AddParseablesToQueue([env.loc(n) for n in locs], 1)
    assert len(types_mgr.asked) == 1 and env.queued() == {}
    assert env.planner._fIdleProcId is None


@pytest.mark.parametrize("priority, stored", [(0, 0), (1, 1), (None, 1)])
def test_priority_is_the_queue_entries(env, types_mgr, priority, stored):
    # None leaves the choice to the queue: interactive for work wanted first.
    env.planner._AddParseablesNow([env.loc("a.py")], priority)
    assert queued_files(env) == {("a.py", "*"): stored}


@pytest.mark.parametrize("n, at_once", [(1000, True), (1001, False)])
def test_largest_set_examined_at_once(env, types_mgr, n, at_once):
    p = env.planner
    p.AddParseablesToQueue(files(env, n))
    assert len(types_mgr.asked) == (1 if at_once else 0)
    assert (p._fPendingParseablesIdle is None) is at_once
    assert p.QueuesEmpty() is False


def test_large_set_is_worked_off_in_batches(env, types_mgr):
    p = env.planner
    p.AddParseablesToQueue(files(env, 1001), 0)
    assert p._fPendingParseablesIdle is not None and timeout.PendingIdle() != []
    assert [len(locs) for locs, _ in p._fPendingParseables] == [1001]
    # Both batches fit in one slice; the callback is then dropped.
    assert p._CB_ResolvePendingParseables() is False
    assert [len(a) for a in types_mgr.asked] == [1000, 1]
    assert p._fPendingParseables == [] and p._fPendingParseablesIdle is None
    assert len(queued_files(env)) == 1001 and set(queued_files(env).values()) == {0}


def test_idle_callback_runs_at_the_planners_priority(env, types_mgr):
    p = env.planner
    p.AddParseablesToQueue(files(env, 1500))
    tag = p._fPendingParseablesIdle
    assert timeout._gIdle[tag][0] == p.fIdlePriority
    timeout.RunIdleTurn()
    assert tag not in timeout._gIdle and p._fPendingParseablesIdle is None
    assert len(queued_files(env)) == 1500


class Stepping:
    """A set clock that moves on `stride` seconds at each reading."""

    def __init__(self, stride):
        self.now, self.stride = 50.0, stride

    def __call__(self):
        self.now += self.stride
        return self.now


@pytest.mark.parametrize("stride, per_call", [(0.02, [2, 1]), (0.05, [1, 1, 1])])
def test_slice_ends_after_the_batch_that_passes_it(env, types_mgr, stride, per_call):
    # Each batch reads the clock once after it: 0.02 s per batch fits two batches in
    # the 0.03 s slice, 0.05 s only one, which still finishes.
    p = env.planner
    p.AddParseablesToQueue(files(env, 2500))
    restore = install_clock(Stepping(stride))
    try:
        done, answers = [], []
        while p._fPendingParseables:
            before = len(types_mgr.asked)
            answers.append(p._CB_ResolvePendingParseables())
            done.append(len(types_mgr.asked) - before)
    finally:
        restore()
    assert done == per_call and answers == [True] * (len(per_call) - 1) + [False]
    assert len(queued_files(env)) == 2500


def test_sets_are_worked_off_oldest_first_small_ones_ahead(env, types_mgr):
    p = env.planner
    first, second = files(env, 1200, "a"), files(env, 1100, "b")
    p.AddParseablesToQueue(first, 1)
    tag = p._fPendingParseablesIdle
    p.AddParseablesToQueue(second, 0)
    assert p._fPendingParseablesIdle == tag  # one callback serves every set
    p.AddParseablesToQueue(files(env, 3, "c"))
    assert [len(a) for a in types_mgr.asked] == [3]
    restore = install_clock(Stepping(1.0))
    try:
        while p._CB_ResolvePendingParseables():
            pass
    finally:
        restore()
    asked = types_mgr.asked[1:]
    assert [len(a) for a in asked] == [1000, 200, 1000, 100]
    assert [loc for a in asked for loc in a] == first + second
    prios = queued_files(env)
    assert {prios[("a0.py", "*")], prios[("b0.py", "*")], prios[("c0.py", "*")]} == {1, 0, 2}


def test_failing_batch_gives_up_every_pending_set(env, types_mgr, monkeypatch):
    p = env.planner
    out = io.StringIO()
    p.fLog.SetOutputFile(out)
    reported = []
    monkeypatch.setattr(scanplanner, "reflect", types.SimpleNamespace(
        ReportCurrentException=lambda: reported.append(repr(__import__("sys").exception()))))
    p.AddParseablesToQueue(files(env, 1500, "a"))
    p.AddParseablesToQueue(files(env, 1500, "b"))
    types_mgr.fail_at = 1
    # Assertions are on under the tests: the exception leaves the callback too.
    with pytest.raises(RuntimeError, match="no types"):
        p._CB_ResolvePendingParseables()
    assert p._fPendingParseables == [] and p._fPendingParseablesIdle is None
    assert "Exception raised in _CB_ResolvePendingParseables()" in out.getvalue()
    assert reported == ["RuntimeError('no types')"] and env.queued() == {}
    assert p.QueuesEmpty() is True
    # A later large set starts over with a callback of its own.
    p.AddParseablesToQueue(files(env, 1001, "c"))
    assert p._fPendingParseablesIdle is not None
    assert p._CB_ResolvePendingParseables() is False and len(queued_files(env)) == 1001


def test_malformed_entry_counts_as_a_failing_batch(env, types_mgr):
    p = env.planner
    p.AddParseablesToQueue(files(env, 1001))
    p._fPendingParseables.insert(0, ("just one",))
    with pytest.raises(ValueError):
        p._CB_ResolvePendingParseables()
    assert p._fPendingParseables == [] and p._fPendingParseablesIdle is None


def test_flush_drops_the_pending_sets(env, types_mgr):
    p = env.planner
    p.AddParseablesToQueue(files(env, 1001))
    tag = p._fPendingParseablesIdle
    p.FlushQueue()
    assert p._fPendingParseables == [] and p._fPendingParseablesIdle is None
    assert tag not in timeout._gIdle and p.QueuesEmpty() is True


def test_real_types_over_a_folder(env):
    p = env.planner
    p.AddParseablesToQueue([env.loc(n) for n in ("m.py", "n.py", "s.pyi", "notes.txt")])
    assert queued_files(env) == {("m.py", "*"): 2, ("n.py", "*"): 2, ("s.pyi", "*"): 2}


@pytest.mark.parametrize("call", [
    lambda p: p.AddParseablesToQueue(),
    lambda p: p.AddParseablesToQueue([], 1, 2),
    lambda p: p.AddParseablesToQueue(5),
    lambda p: p._AddParseablesNow([]),
    lambda p: p._AddParseablesNow(locs=[], priority=1, more=2),
    lambda p: p._CB_ResolvePendingParseables(1),
    lambda p: p._CB_ResolvePendingParseables(now=True),
])
def test_bad_calls(env, types_mgr, call):
    with pytest.raises(TypeError):
        call(env.planner)
    assert types_mgr.asked == [] and env.queued() == {}


def test_keywords(env, types_mgr):
    env.planner.AddParseablesToQueue(priority=0, loc_seq=[env.loc("a.py")])
    env.planner._AddParseablesNow(priority=1, locs=[env.loc("b.py")])
    assert queued_files(env) == {("a.py", "*"): 0, ("b.py", "*"): 1}


# --- Modification times --------------------------------------------------------------

kAsync = location.kAsyncInspectScheme


@pytest.fixture
def times(env):
    """The tables the planner announced and those its callbacks got."""
    got = types.SimpleNamespace(signalled=[], called=[])
    env.planner.connect("modtimes-updated", got.signalled.append)
    yield got
    env.mgr.fLocationDataCache.Clear()


def test_times_from_buffers_and_the_cache(env, times):
    p = env.planner
    m, n, s = env.loc("m.py"), env.loc("n.py"), env.loc("s.pyi")
    env.mgr.fCacheMgr.OpenBuffer(m, 12.5, modified=True)
    env.mgr.fCacheMgr.OpenBuffer(n, 7.25)
    p._CScanPlanner__GetModtimes([m, n, s, m], times.called.append)
    want = {m: -2, n: 7.25, s: os.stat(location.PathOf(s)).st_mtime}
    assert times.called == [want] and times.signalled == [want]
    assert type(times.called[0][s]) is float and type(times.called[0][m]) is int
    assert list(times.called[0]) == [m, n, s]


def test_empty_sequence_still_reports(env, times):
    env.planner._CScanPlanner__GetModtimes([], times.called.append, True)
    assert times.called == times.signalled == [{}]


def test_without_editor_every_time_comes_from_the_cache(tmp_path):
    with contextlib.closing(Env(tmp_path, helper_process=True)) as e:
        got = []
        e.planner._CScanPlanner__GetModtimes([e.loc("m.py"), e.loc("gone.py")], got.append)
        assert got == [{e.loc("m.py"): os.stat(location.PathOf(e.loc("m.py"))).st_mtime,
                        e.loc("gone.py"): 0.0}]


def test_waits_for_inspection(env, times):
    p = env.planner
    remote = [location.CreateFromUrl("%s://host/a%d.py" % (kAsync, i)) for i in range(2)]
    p._CScanPlanner__GetModtimes(remote + [env.loc("m.py")], times.called.append)
    assert times.called == [] and timeout.PendingIdle() == []
    data = env.mgr.fLocationDataCache
    data.Inspect(remote[:1])
    assert timeout.PendingIdle() == []
    data.Inspect(remote[1:])
    # The callback comes from the main loop, after the last inspection.
    assert times.called == []
    timeout.RunIdleTurn()
    assert len(times.called) == 1 and set(times.called[0]) == set(remote + [env.loc("m.py")])
    assert times.signalled == times.called


def test_failed_inspection_aborts(env, times, capsys):
    p = env.planner
    remote = [location.CreateFromUrl("%s://host/b.py" % kAsync)]
    p._CScanPlanner__GetModtimes(remote, times.called.append)
    env.mgr.fLocationDataCache.FailInspect(remote)
    timeout.RunIdleTurn()
    assert times.called == [] and times.signalled == []
    assert capsys.readouterr().out == (
        "Skipping modtime processing due to remote agent abort: %s\n" % remote)


def test_failing_callback_propagates_after_the_signal(env, times):
    def fail(table):
        raise RuntimeError("callback broke")
    with pytest.raises(RuntimeError, match="callback broke"):
        env.planner._CScanPlanner__GetModtimes([env.loc("m.py")], fail)
    assert len(times.signalled) == 1


@pytest.mark.parametrize("call", [
    lambda p: p._CScanPlanner__GetModtimes([]),
    lambda p: p._CScanPlanner__GetModtimes([], print, False, 1),
    lambda p: p._CScanPlanner__GetModtimes([], print, force=False, extra=1),
])
def test_modtimes_bad_calls(env, times, call):
    with pytest.raises(TypeError):
        call(env.planner)
    assert times.signalled == []


def test_modtimes_callback_takes_one_argument(env, times):
    calls = []
    location_mod = scanplanner.location
    try:
        scanplanner.location = types.SimpleNamespace(
            _WaitForInspectMultiple=lambda locs, cb, force: calls.append(cb))
        env.planner._CScanPlanner__GetModtimes([], times.called.append, force="again")
    finally:
        scanplanner.location = location_mod
    (cb,) = calls
    with pytest.raises(TypeError):
        cb()
    with pytest.raises(TypeError):
        cb(False, True)
    cb(abort=False)
    assert times.called == [{}]


def test_no_leak_over_intake_and_modtimes(env, types_mgr):
    # Files of no analyzable type, and pending sets put in place by hand: the queue
    # and the main loop's registrations hold what they are given until they end.
    import leakcheck
    p = env.planner
    locs = files(env, 1001, ext=".txt")

    def workload():
        p._fPendingParseables.append((list(locs), 2))
        p._CB_ResolvePendingParseables()
        p.AddParseablesToQueue(locs[:3])
        p._CScanPlanner__GetModtimes(locs[:2], lambda table: None)
        del types_mgr.asked[:]
    if leakcheck.counts_references(scanplanner):
        assert leakcheck.reference_growth(workload, 100) < 100
    else:
        assert leakcheck.memory_growth(workload, 100) < 20000
