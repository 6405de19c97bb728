"""pysource.scanplanner.CScanPlanner: running one queue item, through scripted
scanners in place of the real ones: the choice of runner, the scanners kept between
slices, retirement, the failure limit and the release of parked items."""
import io
import os
import subprocess
import sys
import types

import pytest

from plannerenv import DERIVED, PRIMARY, Env, kFiles
from pysource import regionscan, scanplanner, symrec
from zirkbase import timeout

kStates = {name: getattr(regionscan, name) for name in (
    "kReadyToScan", "kTimedOut", "kWaitingForData", "kFinishedScanning", "kScanAbandoned")}
kThrough = ("kFinishedScanning", "kScanAbandoned")
kTables = {
    "primary-whole": "_CScanPlanner__fActivePrimaryWholeFileScanners",
    "primary-single": "_CScanPlanner__fActivePrimarySingleRegionScanners",
    "secondary-whole": "_CScanPlanner__fActiveSecondaryWholeFileScanners",
    "secondary-single": "_CScanPlanner__fActiveSecondarySingleRegionScanners",
}


class Scripts:
    """Scanner classes whose instances answer, scan after scan, the states of
    `script` (names of states, or exceptions to raise); `made` lists them."""

    def __init__(self):
        self.script = []
        self.made = []
        self.saved = 2
        scripts = self

        class Scanner:
            def __init__(self, *args, **kwargs):
                self.args, self.kwargs = args, kwargs
                self.steps = list(scripts.script)
                self.ends = []
                self.destroyed = False
                self.disconnected = []
                self.connected = []
                self.saved = scripts.saved
                self.fInfo = None
                self.filtered = []
                scripts.made.append(self)

            def Scan(self, end_time):
                self.ends.append(end_time)
                step = self.steps.pop(0)
                if callable(step):
                    step = step(self)
                if isinstance(step, BaseException):
                    raise step
                return kStates[step]

            def destroy(self):
                self.destroyed = True

            def disconnect(self, handler):
                self.disconnected.append(handler)

            def connect_while_alive(self, signal, fn, owner):
                self.connected.append((signal, fn, owner))
                return "handler-%d" % len(self.connected)

            def FilterNeedsScan(self, pairs):
                # Keeps the pairs of other files, as a whole-file scan of this one
                # scans its own scopes anyway.
                self.filtered.append(set(pairs))
                return {p for p in pairs if p[0].loc != self.args[0]}

            def SaveToInfoCache(self, can_write):
                assert can_write is False
                return self.saved

        self.module = types.SimpleNamespace(
            CWholeFilePrimaryScanner=Scanner, CSingleScopePrimaryScanner=Scanner,
            CWholeFileSecondaryScanner=Scanner, CSingleScopeSecondaryScanner=Scanner,
            CreateClassInstInfo=regionscan.CreateClassInstInfo, **kStates)


@pytest.fixture
def env(tmp_path):
    e = Env(tmp_path, files=dict(kFiles, **{"builtins.pyi": "class object: ...\n"}))
    yield e
    e.close()


@pytest.fixture
def scripts(env, monkeypatch):
    # The real primary scan of m.py first, so that its scopes have records.
    assert env.scan_whole("m.py")
    s = Scripts()
    monkeypatch.setattr(scanplanner, "regionscan", s.module)
    return s


@pytest.fixture
def log(env):
    out = io.StringIO()
    env.planner.fLog.SetOutputFile(out)
    return out


def item(env, rel, name, scan, priority=1):
    return scanplanner.CScanItem(env.scope(rel, name), scan, priority)


def key_of(env, kind, rel, name):
    scope = env.scope(rel, name)
    return {"primary-whole": scope.loc, "primary-single": scope,
            "secondary-whole": scope.loc, "secondary-single": (scope.loc, scope.name)}[kind]


def completions(env, it):
    return env.planner._fScanTripleCompletedCount.get((it.scope, it.scan_name), 0)


@pytest.mark.parametrize("scan, name, kind", [
    (PRIMARY, "*", "primary-whole"),
    (DERIVED, "*", "secondary-whole"),
    (DERIVED, "A", "secondary-single"),
    ("other-scan", "*", "secondary-whole"),
])
def test_item_runs_the_runner_of_its_kind(env, scripts, scan, name, kind):
    p = env.planner
    scripts.script = ["kTimedOut"]
    it = item(env, "m.py", name, scan)
    assert p._DoSingleScan(it, 12.5) is True
    (scanner,) = scripts.made
    assert scanner.ends == [12.5]
    for k, table in kTables.items():
        held = getattr(p, table)
        assert held == ({key_of(env, kind, "m.py", name): scanner} if k == kind else {})
    assert completions(env, it) == 0 and p.fActiveScanItem is None


def test_scanner_arguments(env, scripts):
    p = env.planner
    scripts.script = ["kTimedOut"]
    p._DoSingleScan(item(env, "m.py", "*", PRIMARY), 1.0)
    p._DoSingleScan(item(env, "m.py", "*", DERIVED), 1.0)
    p._DoSingleScan(item(env, "m.py", "A", DERIVED), 1.0)
    primary, whole, single = scripts.made
    loc = env.loc("m.py")
    assert primary.args == (loc, PRIMARY)
    assert primary.kwargs == {"incomplete_scope_set": p._fIncompleteScansByLoc[loc], "log": p.fLog}
    assert whole.args == (loc, DERIVED, p.fLog) and whole.kwargs == {}
    record, logger, shared, mgr = single.args
    assert record is not None and logger is p.fLog and shared is None and mgr is env.mgr


# A finished whole-file primary scan goes on to its follow-ups, tested on their own.
@pytest.mark.parametrize("kind, scan, name, last", [
    (kind, scan, name, last)
    for kind, scan, name in [("primary-whole", PRIMARY, "*"), ("secondary-whole", DERIVED, "*"),
                             ("secondary-single", DERIVED, "A")]
    for last in ("kTimedOut", "kReadyToScan", "kScanAbandoned", "kFinishedScanning")
    if (kind, last) != ("primary-whole", "kFinishedScanning")])
def test_scanner_kept_until_through(env, scripts, log, kind, scan, name, last):
    p = env.planner
    scripts.script = ["kTimedOut", "kTimedOut", last]
    first, second = item(env, "m.py", name, scan), item(env, "m.py", name, scan, 2)
    assert p._DoSingleScan(first, 1.0) is True
    assert p._DoSingleScan(first, 1.5) is True
    # A new item of the same key resumes the scanner in progress.
    through = last in kThrough
    assert p._DoSingleScan(second, 2.0) is (not through)
    (scanner,) = scripts.made
    assert scanner.ends == [1.0, 1.5, 2.0] and scanner.destroyed is through
    table = getattr(p, kTables[kind])
    assert table == ({} if through else {key_of(env, kind, "m.py", name): scanner})
    assert completions(env, second) == (1 if through else 0)
    lines = log.getvalue().splitlines()
    which = "primary" if kind == "primary-whole" else "secondary"
    started = ["IdleAnalysis: Starting %s whole file scan: %r" % (which, env.loc("m.py"))]
    finished = ["IdleAnalysis: Finished %s whole file scan: %r" % (which, env.loc("m.py"))]
    if kind == "secondary-single":
        started = finished = []
    assert [x for x in lines if "whole file scan" in x] == started + (finished if through else [])


def test_abandoned_primary_whole_file_queues_nothing(env, scripts):
    p = env.planner
    loc = env.loc("m.py")
    p._fIncompleteScansByLoc[loc].add("A")
    scripts.script = ["kScanAbandoned"]
    assert p._DoSingleScan(item(env, "m.py", "*", PRIMARY), 1.0) is False
    assert env.queued() == {} and p._fIncompleteScansByLoc[loc] == {"A"}


def test_waiting_secondary_is_not_parked(env, scripts):
    p = env.planner
    scripts.script = ["kWaitingForData"]
    it = item(env, "m.py", "*", DERIVED)
    assert p._DoSingleScan(it, 1.0) is True
    assert p._fScannerWaiters == {} and len(p._fScanQueue._fScanItemsWaitingForData) == 0
    assert len(p._CScanPlanner__fActiveSecondaryWholeFileScanners) == 1


@pytest.mark.parametrize("scan, name", [(DERIVED, "*"), (DERIVED, "A")])
def test_secondary_without_derived_info_is_done_unscanned(env, scripts, scan, name):
    p = env.planner
    it = item(env, "s.pyi", name, scan)
    assert p._DoSingleScan(it, 1.0) is False
    assert scripts.made == [] and completions(env, it) == 1


def test_secondary_scope_without_record_is_done_unscanned(env, scripts):
    it = item(env, "n.py", "B", DERIVED)
    assert env.planner._DoSingleScan(it, 1.0) is False
    assert scripts.made == [] and completions(env, it) == 1


def test_secondary_without_builtins_dropped_uncounted(tmp_path, monkeypatch):
    e = Env(tmp_path)  # no builtins module in the project
    try:
        s = Scripts()
        monkeypatch.setattr(scanplanner, "regionscan", s.module)
        s.script = ["kTimedOut"]
        p = e.planner
        for name in ("*", "A"):
            it = item(e, "m.py", name, DERIVED)
            assert p._DoSingleScan(it, 1.0) is False and completions(e, it) == 0
        assert s.made == []
        assert p._DoSingleScan(item(e, "m.py", "*", PRIMARY), 1.0) is True and len(s.made) == 1
    finally:
        e.close()


def test_active_item_during_hook_and_scan(env, scripts):
    p = env.planner
    seen = []
    it = item(env, "m.py", "*", DERIVED)

    class Step(Exception):
        pass

    scripts.script = [Step()]
    scanplanner._DbgSetScanHook(lambda x: seen.append((x, p.fActiveScanItem)))
    try:
        with pytest.raises(Step):
            p._DoSingleScan(it, 1.0)
    finally:
        scanplanner._DbgSetScanHook(None)
    assert seen == [(it, it)] and p.fActiveScanItem is None


# Scans announced while an item runs are queued at its priority unless the signal
# names one; a running whole-file derived scan first filters them through its scanner.
@pytest.mark.parametrize("scan, name, signal_priority, filtered, queued_at", [
    (DERIVED, "*", None, True, 2),
    (DERIVED, "*", 0, True, 0),
    (PRIMARY, "*", None, False, 2),
    (DERIVED, "A", None, False, 2),
])
def test_needs_scan_while_an_item_runs(env, scripts, scan, name, signal_priority,
                                       filtered, queued_at):
    p = env.planner
    pairs = {(env.scope("m.py", "g"), PRIMARY), (env.scope("s.pyi", "h"), PRIMARY)}

    def announce(scanner):
        env.cache.emit("needs-scan-added", env.cache, pairs, signal_priority)
        return "kTimedOut"

    scripts.script = [announce]
    before = env.queued_names()
    assert not any(k[:2] in {("m.py", "g"), ("s.pyi", "h")} for k in before)
    assert p._DoSingleScan(item(env, "m.py", name, scan, priority=2), 1.0) is True
    (scanner,) = scripts.made
    assert scanner.filtered == ([pairs] if filtered else [])
    expected = {**before, ("s.pyi", "h", PRIMARY): queued_at}
    if not filtered:
        expected[("m.py", "g", PRIMARY)] = queued_at
    assert env.queued_names() == expected


@pytest.mark.parametrize("kind, scan, name", [
    ("primary-whole", PRIMARY, "*"),
    ("secondary-whole", DERIVED, "*"),
    ("secondary-single", DERIVED, "A"),
])
def test_failure_limit_gives_up_and_retires_scanner(env, scripts, capsys, kind, scan, name):
    p = env.planner
    scripts.script = [ValueError("one"), ValueError("two"), ValueError("three"), "kTimedOut"]
    it = item(env, "m.py", name, scan)
    for text in ("one", "two"):
        with pytest.raises(ValueError, match=text):
            p._DoSingleScan(it, 1.0)
        assert completions(env, it) == 0
    (scanner,) = scripts.made
    assert getattr(p, kTables[kind]) == {key_of(env, kind, "m.py", name): scanner}
    assert p._DoSingleScan(it, 1.0) is False
    assert completions(env, it) == 1
    assert capsys.readouterr().out == "Abandoning scan of %r (%s) after 3 failures\n" % (
        it.scope, scan)
    # The scanner that raised is gone: the next item of that key starts afresh.
    assert scanner.destroyed and getattr(p, kTables[kind]) == {}
    scripts.script = ["kTimedOut"]
    assert p._DoSingleScan(it, 1.0) is True and len(scripts.made) == 2


def test_hook_failures_count_like_scan_failures(env, scripts):
    p = env.planner
    it = item(env, "m.py", "A", DERIVED)

    def hook(_):
        raise RuntimeError("hook")

    scanplanner._DbgSetScanHook(hook)
    try:
        for _ in range(2):
            with pytest.raises(RuntimeError):
                p._DoSingleScan(it, 1.0)
        assert p._DoSingleScan(it, 1.0) is False
    finally:
        scanplanner._DbgSetScanHook(None)
    assert scripts.made == [] and p._fScanFailureCounts[(it.scope, DERIVED)] == 3


def test_interrupt_passes_uncounted(env, scripts):
    p = env.planner
    scripts.script = [KeyboardInterrupt(), "kTimedOut"]
    it = item(env, "m.py", "*", DERIVED)
    with pytest.raises(KeyboardInterrupt):
        p._DoSingleScan(it, 1.0)
    assert p._fScanFailureCounts == {} and p.fActiveScanItem is None
    # The scanner stays and the next run resumes it.
    assert p._DoSingleScan(it, 2.0) is True and len(scripts.made) == 1


def test_release_without_waiters_does_nothing(env, scripts):
    p = env.planner
    p._CScanPlanner__ReleaseScannerWaiters(object())
    assert env.names() == [] and p._fIdleProcId is None


def test_release_requeues_every_parked_item(env, scripts):
    p = env.planner
    q = p._fScanQueue
    scanner = scripts.module.CWholeFilePrimaryScanner()
    parked = [item(env, "m.py", "A", PRIMARY, 1), item(env, "m.py", "A", DERIVED, 2),
              item(env, "n.py", "B", PRIMARY, 0)]
    for it in parked:
        q.StartWaitingForData(it)
    # The last one was dropped from waiting before the release: it stays out.
    q.DropWaitingForData(parked[2])
    p._fScannerWaiters[scanner] = ({(it.scope, it.scan_name): it for it in parked}, "handler")
    p._CScanPlanner__ReleaseScannerWaiters(scanner)
    assert p._fScannerWaiters == {} and scanner.disconnected == ["handler"]
    assert env.names() == ["scheduled"] and timeout.PendingIdle().count(p._CB_DoIdleAnalysis) == 1
    assert env.queued_names() == {("m.py", "A", PRIMARY): 1, ("m.py", "A", DERIVED): 2}
    assert p.QueuesEmpty() is False and p.QueuesEmpty(False) is False


def test_instance_scope_is_built_not_scanned(env, scripts, log):
    name = symrec.GetInstanceNameForClass("A|0|")
    it = item(env, "m.py", name, PRIMARY)
    assert env.planner._DoSingleScan(it, 1.0) is False
    assert scripts.made == [] and log.getvalue() == "" and completions(env, it) == 1


@pytest.mark.parametrize("last", ["kFinishedScanning", "kScanAbandoned"])
def test_discarded_scope_scan_over_three_slices(env, scripts, log, last):
    p = env.planner
    scripts.script = ["kTimedOut", "kTimedOut", last]
    scripts.saved = 0
    it = item(env, "m.py", "A", PRIMARY)
    assert [p._DoSingleScan(it, t) for t in (1.0, 2.0, 3.0)] == [True, True, False]
    (scanner,) = scripts.made
    loc = env.loc("m.py")
    assert scanner.args == (it.scope,)
    assert scanner.kwargs == {"incomplete_scope_set": p._fIncompleteScansByLoc[loc], "log": p.fLog}
    assert scanner.destroyed and p._CScanPlanner__fActivePrimarySingleRegionScanners == {}
    assert log.getvalue().splitlines() == [
        "IdleAnalysis: starting primary scope scan: scope=%r, file=%r" % (it.scope.name, loc),
        "IdleAnalysis: finished primary scope scan: scope=%r, file=%r, saved=0" % (
            it.scope.name, loc)]
    # A record the cache discarded asks for nothing more.
    assert env.queued() == {}


@pytest.mark.parametrize("name", ["*", "A"])
def test_waiting_primary_is_parked_once_per_scope(env, scripts, name):
    p = env.planner
    q = p._fScanQueue
    scripts.script = ["kWaitingForData"] * 3
    older = item(env, "m.py", name, PRIMARY, 1)
    p.AddScopesToPrimaryQueue([older.scope], priority=1)
    assert p._DoSingleScan(older, 1.0) is True
    assert p._DoSingleScan(older, 2.0) is True   # the same item again
    (scanner,) = scripts.made
    assert scanner.connected == [("scan-state-changed", p._CScanPlanner__ReleaseScannerWaiters, p)]
    assert list(q._fScanItemsWaitingForData) == [older] and env.queued() == {}
    newer = item(env, "m.py", name, PRIMARY, 2)
    assert p._DoSingleScan(newer, 3.0) is True
    assert p._fScannerWaiters == {scanner: ({(older.scope, PRIMARY): newer}, "handler-1")}
    assert list(q._fScanItemsWaitingForData) == [newer] and len(scanner.connected) == 1
    # The scanner's change of state gives back only the newer item.
    scanner.connected[0][1](scanner)
    assert env.queued_names() == {("m.py", name, PRIMARY): 2}
    assert scanner.disconnected == ["handler-1"] and p._fScannerWaiters == {}


kWaitScript = """
import pathlib, sys, tempfile
sys.path.insert(0, "tests")
from plannerenv import Env, PRIMARY
from pysource import scanplanner
e = Env(pathlib.Path(tempfile.mkdtemp(dir=".tmp")))
class Scanner:
    def connect_while_alive(self, *args):
        return "handler"
p = e.planner
scanner = Scanner()
for rel in ("m.py", "n.py"):
    p._WaitForScannerToBeReady(scanner, scanplanner.CScanItem(e.scope(rel, "*"), PRIMARY, 1))
e.close()
"""


@pytest.mark.parametrize("value, lines", [(None, 0), ("0", 0), ("yes", 1), ("True", 1)])
def test_memory_trace_line_at_first_parking(value, lines):
    env = dict(os.environ)
    env.pop("ZIRK_HELPER_MEMTRACE", None)
    if value is not None:
        env["ZIRK_HELPER_MEMTRACE"] = value
    os.makedirs(".tmp", exist_ok=True)
    out = subprocess.run([sys.executable, "-c", kWaitScript], env=env, capture_output=True,
                         text=True, check=True).stdout.splitlines()
    assert len(out) == lines
    if lines:
        assert out[0].startswith("scanplan: WAIT scanner=Scanner loc=file://")
        assert out[0].endswith(" scope='*' scan=%r remote=False mapped=False async_inspect=False"
                               " ready=True scanners_waiting=1" % PRIMARY)


kWaitKindScript = """
import pathlib, sys, tempfile
sys.path.insert(0, "tests")
from plannerenv import Env, PRIMARY
from pysource import scanplanner, symrec
from zirkbase import location
e = Env(pathlib.Path(tempfile.mkdtemp(dir=".tmp")))
loc = eval(sys.argv[1])
if sys.argv[2] == "inspected":
    location._gInspected.add(loc)
class Scanner:
    def connect_while_alive(self, *args):
        return "handler"
e.planner._WaitForScannerToBeReady(
    Scanner(), scanplanner.CScanItem(symrec.WildcardScope(loc), PRIMARY, 1))
e.close()
"""


@pytest.mark.parametrize("make, inspected, flags", [
    ("location.CreateFromUrl('zk-async://host/r.py')", "no",
     "remote=True mapped=False async_inspect=True ready=False"),
    ("location.CreateFromUrl('zk-async://host/r.py')", "inspected",
     "remote=True mapped=False async_inspect=True ready=True"),
    ("location.CMappedFileLocation('zk-async://host/c.py')", "no",
     "remote=True mapped=True async_inspect=True ready=False"),
    ("location.CreateFromUrl('other://host/o.py')", "no",
     "remote=False mapped=False async_inspect=False ready=True"),
])
def test_memory_trace_line_tells_the_kind_of_location(make, inspected, flags):
    env = dict(os.environ, ZIRK_HELPER_MEMTRACE="1")
    os.makedirs(".tmp", exist_ok=True)
    out = subprocess.run([sys.executable, "-c", kWaitKindScript, make, inspected], env=env,
                         capture_output=True, text=True, check=True).stdout.splitlines()
    (line,) = out
    url = make.split("'")[1]
    assert line == ("scanplan: WAIT scanner=Scanner loc=%s scope='*' scan=%r %s"
                    " scanners_waiting=1" % (url, PRIMARY, flags))


def test_analysis_made_only_when_asked(env):
    loc = env.loc("m.py")
    get = env.planner._CScanPlanner__GetAnalysis
    assert get(loc, False) is None
    made = get(loc, True)
    assert type(made).__name__ == "CPySourceAnalysis" and get(loc, False) is made


def test_entry_points_take_keywords_in_any_order(env, scripts):
    scripts.script = ["kTimedOut", "kTimedOut"]
    it = item(env, "m.py", "*", DERIVED)
    assert env.planner._DoSingleScan(end_time=3, scan_item=it) is True
    assert env.planner._DoSingleScan(it, 4.0) is True
    assert scripts.made[0].ends == [3.0, 4.0] and type(scripts.made[0].ends[0]) is float


@pytest.mark.parametrize("call", [
    lambda p, it: p._CScanPlanner__DoScans("soon"),
    lambda p, it: p._DoSingleScan(it, "soon"),
    lambda p, it: p._DoSingleScan(it),
    lambda p, it: p._DoSingleScan(it, 1.0, 2.0),
    lambda p, it: p._DoSingleScan(it, end_time=1.0, deadline=2.0),
    lambda p, it: p._CScanPlanner__DoSecondarySingleScopeScan(scan_item=it, end_time=1.0),
])
def test_bad_arguments_run_nothing(env, scripts, call):
    it = item(env, "m.py", "*", DERIVED)
    with pytest.raises((TypeError, ValueError)):
        call(env.planner, it)
    assert scripts.made == [] and env.planner.fActiveScanItem is None
