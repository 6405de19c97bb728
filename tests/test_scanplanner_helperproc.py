"""pysource.helperproc with a real child process: a planner hands a project folder's
whole-file scans to the analysis helper process over the same database, hears the
child's reports through its pump, and takes the work back when the child dies."""
import sqlite3
import time

import pytest

from plannerenv import PRIMARY, Env
from pysource import helperproc
from zirkbase import location, timeout

kFiles = {
    "base.py": "class Base:\n    def run(self):\n        return 1\n",
    "shapes.py": "from base import Base\n\nclass Square(Base):\n    side = 2\n",
    "tools.py": "import shapes\nimport extra\n\ndef area(sq):\n    return sq.side ** 2\n",
    "extra.py": "from base import Base\n\nclass Extra(Base):\n    pass\n",
    "app.py": "from tools import area\nfrom shapes import Square\n\nprint(area(Square()))\n",
    "types_.pyi": "def helper(x: int) -> str: ...\n",
    "edited.py": "import base\n\nclass Edited(base.Base):\n    pass\n",
}
kEdited = "edited.py"  # open in an editor: scanned by the parent
kImported = "extra.py"  # not offered: scanned as an import of a file offered
kOffered = [rel for rel in kFiles if rel != kImported]


@pytest.fixture
def env(tmp_path):
    e = Env(tmp_path, files=kFiles)
    # The planner's ends and the child's reports, in order, with the locations the
    # planner counted in the helper at each end.
    e.heard = []
    e.planner.connect("end", lambda *args: e.heard.append(("end", set(e.planner._fLocsQueuedInHelper))))
    yield e
    proxy = e.mgr.fHelperProcessProxy
    if proxy is not None:
        proxy.Close()
    e.close()


def _start(env):
    proxy = helperproc.StartHelperProcess(env.mgr, env.planner)
    obj = env.mgr._fHelperProcessSupport.fHelperCallbackObj
    for signal in (helperproc.kSignalAdded, helperproc.kSignalRemoved):
        obj.connect(signal, lambda _, locs, signal=signal: env.heard.append((signal, set(locs))))
    return proxy


def _pump_until(env, proxy, done, seconds=120.0):
    end = time.monotonic() + seconds
    while not done():
        assert time.monotonic() < end, "the helper process did not finish in time"
        timeout.RunIdleTurn()
        proxy.Pump(wait=0 if timeout.PendingIdle() else 0.02)


def _ended(env, proxy):
    """Whether the latest burst ended with the child answering every request and
    reporting every location it was given or took removed."""
    return bool(env.heard) and env.heard[-1][0] == "end" and not proxy.Busy()


def _settle():
    # The parent's own records are written from idle time after the burst.
    for _ in range(1000):
        if not timeout.PendingIdle():
            return
        timeout.RunIdleTurn()


def _queue_project(env):
    env.mgr.fCacheMgr.OpenBuffer(env.loc(kEdited), location.GetLastModificationTime(env.loc(kEdited)))
    env.planner.AddScopesToPrimaryQueue([env.scope(rel, "*") for rel in kOffered])


def _records_by_file(env):
    con = sqlite3.connect(env.db.fPath)
    try:
        assert con.execute("PRAGMA integrity_check").fetchone() == ("ok",)
        rows = con.execute("SELECT f.url, count(r.file_id) FROM files f "
                           "LEFT JOIN records r ON r.file_id = f.id GROUP BY f.url")
        return dict(rows.fetchall())
    finally:
        con.close()


def _reported(env, signal):
    return set().union(*[locs for name, locs in env.heard if name == signal])


def test_project_split_between_child_and_parent(env):
    p = env.planner
    proxy = _start(env)
    _queue_project(env)
    # The edited file stays with the parent; the rest waits for the flush.
    assert env.queued_names() == {(kEdited, "*", PRIMARY): 1}
    assert p._fLocsQueuedInHelper == {env.loc(rel) for rel in kOffered if rel != kEdited}
    # A file the parent's own scan imports may be asked of the child again after the
    # child reported it done: the burst ends again after that request's report.
    _pump_until(env, proxy, lambda: _ended(env, proxy))
    _settle()
    assert all(held == set() for name, held in env.heard if name == "end")
    added = _reported(env, helperproc.kSignalAdded)
    assert {env.loc(rel) for rel in kFiles if rel != kEdited} <= added
    assert env.loc(kEdited) not in added
    assert added == _reported(env, helperproc.kSignalRemoved)
    records = _records_by_file(env)
    assert all(records.get(env.loc(rel).fUrl, 0) > 0 for rel in kFiles), records
    # What the child saved, the parent's cache reads.
    assert env.cache.GetScopeRec(env.scope("shapes.py", "Square")) is not None
    assert p.QueuesEmpty() and proxy.Alive()


def test_flush_empties_both_sides(env):
    p = env.planner
    proxy = _start(env)
    _queue_project(env)
    _pump_until(env, proxy, lambda: _reported(env, helperproc.kSignalAdded))
    p.FlushQueue()
    assert p.QueuesEmpty() and p._fLocsQueuedInHelper == set()
    # The child holds nothing once the planner has taken its reports, which it does in
    # a later idle turn than the one they arrive in: a later request is its only work.
    _pump_until(env, proxy, lambda: _reported(env, helperproc.kSignalAdded)
                <= _reported(env, helperproc.kSignalRemoved)
                and p._fLocsQueuedInHelper == set())
    events = len(env.heard)
    p.AddScopesToPrimaryQueue([env.scope("base.py", "*")])
    _pump_until(env, proxy, lambda: any(e[0] == "end" for e in env.heard[events:]))
    assert p._fLocsQueuedInHelper == set()


@pytest.mark.parametrize("noticed_by", ["pump", "request"])
def test_killed_child_gives_its_work_back(env, noticed_by):
    p = env.planner
    proxy = _start(env)
    assert proxy.WaitReady()
    if noticed_by == "pump":
        _queue_project(env)
        timeout.RunIdleTurn()  # the flush: the child has the pairs
        proxy.Kill()
        _pump_until(env, proxy, lambda: not proxy.Alive())
    else:
        # The hand-off itself meets the dead child: the next idle turn hears of it.
        proxy.Kill()
        proxy._fProc.wait()
        _queue_project(env)
        timeout.RunIdleTurn()
        assert proxy.Alive() and p._fLocsQueuedInHelper
        timeout.RunIdleTurn()
        assert not proxy.Alive()
    assert env.mgr.fHelperProcessProxy is None
    assert p._fLocsQueuedInHelper == set() and p._fPendingHelperPairsFirst == {}
    _pump_until(env, proxy, lambda: any(e[0] == "end" for e in env.heard))
    _settle()
    records = _records_by_file(env)
    assert all(records.get(env.loc(rel).fUrl, 0) > 0 for rel in kFiles), records
    # Later requests stay with the parent.
    p.AddScopesToPrimaryQueue([env.scope("base.py", "*")])
    assert p._fLocsQueuedInHelper == set()


def test_requests_to_a_gone_helper_fail_clearly(env):
    proxy = _start(env)
    proxy.Kill()
    _pump_until(env, proxy, lambda: not proxy.Alive())
    with pytest.raises(helperproc.CHelperProcessGone):
        proxy.AddPairsToPrimaryQueue([(env.loc("base.py"), "*")], True)
    with pytest.raises(helperproc.CHelperProcessGone):
        proxy.FlushQueue()


@pytest.mark.parametrize("inherited, given, expected", [
    ("yes", None, "yes"),
    (None, {"ZIRK_HELPER_MEMTRACE": "1"}, "1"),
    ("yes", {"ZIRK_HELPER_MEMTRACE": "0"}, "0"),
    (None, None, None),
])
def test_memory_trace_setting_reaches_the_child(env, monkeypatch, inherited, given, expected):
    if inherited is None:
        monkeypatch.delenv("ZIRK_HELPER_MEMTRACE", raising=False)
    else:
        monkeypatch.setenv("ZIRK_HELPER_MEMTRACE", inherited)
    proxy = helperproc.StartHelperProcess(env.mgr, env.planner, env=given)
    assert proxy.WaitReady()
    with open(f"/proc/{proxy.fPid}/environ", "rb") as f:
        child_env = dict(entry.split(b"=", 1) for entry in f.read().split(b"\0") if entry)
    value = child_env.get(b"ZIRK_HELPER_MEMTRACE")
    assert value == (None if expected is None else expected.encode())


def test_main_loop_clock_pumps_only_while_the_child_is_busy(env):
    proxy = _start(env)
    assert proxy._CB_Pump not in timeout.PendingTimeouts()
    _queue_project(env)
    end = time.monotonic() + 120.0
    while not _ended(env, proxy):
        assert time.monotonic() < end, "the helper process did not finish in time"
        if not timeout.RunIdleTurn():
            time.sleep(0.01)
        timeout.AdvanceClock(helperproc.kPumpMs)
    timeout.AdvanceClock(helperproc.kPumpMs)
    assert proxy._CB_Pump not in timeout.PendingTimeouts()
    _settle()
    assert _records_by_file(env).keys() >= {env.loc(rel).fUrl for rel in kFiles}


def test_a_manager_without_a_database_gets_no_helper(env):
    env.mgr.fAnalysisDb = None
    with pytest.raises(ValueError, match="analysis database"):
        helperproc.StartHelperProcess(env.mgr, env.planner)
    assert env.mgr.fHelperProcessProxy is None and env.mgr._fHelperProcessSupport is None
