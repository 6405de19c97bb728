"""pysource.scanplanner.CScanPlanner: handing whole-file scans to the analysis helper
process through a recording proxy: routing, the two pending maps, the batched flush,
and following the helper starting and going away."""
import pytest

from plannerenv import DERIVED, PRIMARY, env  # noqa: F401 (env: the fixture)
from pysource import helperproc, symrec
from zirkbase import location, timeout

kRemote = location.CreateFromUrl("ssh://host/m.py")
kBadPairMessage = "helper-bound scan pairs are expected to be whole-file (*)"


@pytest.fixture
def proxy(env):
    rec = helperproc.CRecordingHelperProxy()
    env.mgr.fHelperProcessProxy = rec
    return rec


def _support(env):
    support = helperproc.CHelperProcessSupport()
    env.mgr._fHelperProcessSupport = support
    return support


def _sent(proxy):
    return [(call[1], call[2], call[3]) for call in proxy.fCalls
            if call[0] == "AddPairsToPrimaryQueue"]


@pytest.mark.parametrize("rel, name, buffer, remote, to_helper", [
    ("m.py", "*", False, False, True),
    ("s.pyi", "*", False, False, True),
    ("m.py", "A", False, False, False),
    ("m.py", "*", True, False, False),
    (None, "*", False, True, False),
])
def test_routing_of_primary_scopes(env, proxy, rel, name, buffer, remote, to_helper):
    p = env.planner
    scope = symrec.WildcardScope(kRemote) if remote else env.scope(rel, name)
    if buffer:
        env.mgr.fCacheMgr.OpenBuffer(scope.loc, 1.0)
    assert p._CanSendToHelperProcess(scope.loc, name) is to_helper
    p.AddScopesToPrimaryQueue([scope])
    assert (scope.loc in p._fPendingHelperPairsFirst) is to_helper
    assert (scope.loc in p._fLocsQueuedInHelper) is to_helper
    assert bool(env.queued()) is not to_helper
    # Everything sent to the helper leaves the local queue unscheduled.
    assert env.names() == ([] if to_helper else ["scheduled"])


def test_no_proxy_offers_nothing(env):
    p = env.planner
    p.AddScopesToPrimaryQueue([env.scope("m.py", "*"), env.scope("n.py", "B")], False)
    assert p._fLocsQueuedInHelper == set() and p._fPendingHelperPairsLast == {}
    assert env.queued_names() == {("m.py", "*", PRIMARY): 2, ("n.py", "B", PRIMARY): 2}


def test_split_call_keeps_order_and_first(env, proxy):
    p = env.planner
    m, n, s = env.loc("m.py"), env.loc("n.py"), env.loc("s.pyi")
    p.AddScopesToPrimaryQueue([env.scope("s.pyi", "*"), env.scope("n.py", "B"),
                               env.scope("m.py", "*")], first=False)
    assert list(p._fPendingHelperPairsLast.items()) == [(s, "*"), (m, "*")]
    assert env.queued_names() == {("n.py", "B", PRIMARY): 2}
    assert p.LocationInScanQueues(m) and not p.QueuesEmpty()


# Requests in order as (file, first); the maps' contents in order afterwards.
@pytest.mark.parametrize("requests, first_map, last_map", [
    ([("m.py", False), ("m.py", True)], ["m.py"], []),
    ([("m.py", True), ("m.py", False)], ["m.py"], []),
    ([("m.py", True), ("n.py", True), ("m.py", True)], ["n.py", "m.py"], []),
    ([("m.py", False), ("n.py", False), ("m.py", False)], [], ["n.py", "m.py"]),
    ([("m.py", True), ("n.py", True), ("s.pyi", False), ("n.py", False)],
     ["m.py", "n.py"], ["s.pyi"]),
    ([("n.py", True), ("m.py", False), ("m.py", True)], ["n.py", "m.py"], []),
])
def test_pending_maps(env, requests, first_map, last_map):
    p = env.planner
    for rel, first in requests:
        p._QueueHelperPairsForFlush([(env.loc(rel), "*")], first)
    assert list(p._fPendingHelperPairsFirst) == [env.loc(r) for r in first_map]
    assert list(p._fPendingHelperPairsLast) == [env.loc(r) for r in last_map]
    assert p._fLocsQueuedInHelper == {env.loc(rel) for rel, _ in requests}
    assert timeout.PendingIdle() == [p._CB_FlushHelperQueue]


def test_flush_sends_first_batch_then_last_once(env, proxy):
    p = env.planner
    m, n, s = env.loc("m.py"), env.loc("n.py"), env.loc("s.pyi")
    p._QueueHelperPairsForFlush(iter([(s, "*")]), 0)
    p._QueueHelperPairsForFlush([(m, "*"), (n, "*")], "yes")
    assert p._fHelperFlushIdleTag is not None
    assert timeout.RunIdleTurn() == 1
    assert _sent(proxy) == [([(m, "*"), (n, "*")], True, None), ([(s, "*")], False, None)]
    assert p._fHelperFlushIdleTag is None and timeout.PendingIdle() == []
    assert (p._fPendingHelperPairsFirst, p._fPendingHelperPairsLast) == ({}, {})
    assert p._fLocsQueuedInHelper == {m, n, s}


def test_empty_request_registers_a_flush_that_sends_nothing(env, proxy):
    p = env.planner
    p._QueueHelperPairsForFlush([], True)
    assert timeout.PendingIdle() == [p._CB_FlushHelperQueue]
    timeout.RunIdleTurn()
    assert proxy.fCalls == [] and p._fHelperFlushIdleTag is None


def test_flush_with_the_proxy_gone(env, proxy):
    p = env.planner
    m, n = env.loc("m.py"), env.loc("n.py")
    p._QueueHelperPairsForFlush([(m, "*")], True)
    p._QueueHelperPairsForFlush([(n, "*")], False)
    env.mgr.fHelperProcessProxy = None
    assert p._CB_FlushHelperQueue() is False
    assert proxy.fCalls == []
    assert (p._fPendingHelperPairsFirst, p._fPendingHelperPairsLast) == ({}, {})
    # Counted as in the helper until the planner hears that it went.
    assert p._fLocsQueuedInHelper == {m, n} and not p.QueuesEmpty()
    p._UpdateForHelperProcess()
    assert p._fLocsQueuedInHelper == set()
    assert env.queued_names() == {("m.py", "*", PRIMARY): 2, ("n.py", "*", PRIMARY): 2}


def test_failing_hand_off_keeps_its_locations(env, proxy):
    p = env.planner
    m, n = env.loc("m.py"), env.loc("n.py")
    p._QueueHelperPairsForFlush([(m, "*")], True)
    p._QueueHelperPairsForFlush([(n, "*")], False)
    proxy.fFail = helperproc.CHelperProcessGone("down")
    with pytest.raises(helperproc.CHelperProcessGone):
        timeout.RunIdleTurn()
    assert len(proxy.fCalls) == 1 and p._fHelperFlushIdleTag is None
    assert p._fPendingHelperPairsFirst == {} and list(p._fPendingHelperPairsLast) == [n]
    assert p._fLocsQueuedInHelper == {m, n}
    # The later batch waits for the next request's flush.
    proxy.fFail = None
    p._QueueHelperPairsForFlush([], True)
    timeout.RunIdleTurn()
    assert _sent(proxy)[1:] == [([(n, "*")], False, None)]


def test_bad_pair_fails_after_counting_every_location(env):
    p = env.planner
    m, n, s = env.loc("m.py"), env.loc("n.py"), env.loc("s.pyi")
    with pytest.raises(AssertionError, match=r"^helper-bound scan pairs are expected to be "
                                             r"whole-file \(\*\)$"):
        p._QueueHelperPairsForFlush([(m, "*"), (n, "B"), (s, "*")], True)
    assert p._fLocsQueuedInHelper == {m, n, s}
    assert list(p._fPendingHelperPairsFirst) == [m] and p._fHelperFlushIdleTag is None


@pytest.mark.parametrize("call, args, kwargs", [
    ("_CanSendToHelperProcess", (1,), {}),
    ("_QueueHelperPairsForFlush", ([],), {}),
    ("_QueueHelperPairsForFlush", (), {"for_daemon": [], "first": 1, "other": 2}),
    ("_CB_FlushHelperQueue", (1,), {}),
    ("_UpdateForHelperProcess", (), {"force": True}),
    ("_QueueHelperPairsForFlush", ([1], True), {}),
])
def test_bad_arguments(env, call, args, kwargs):
    with pytest.raises(TypeError):
        getattr(env.planner, call)(*args, **kwargs)
    assert env.planner._fPendingHelperPairsFirst == {}


def test_keywords(env):
    p = env.planner
    assert p._CanSendToHelperProcess(scope_name="*", loc=env.loc("m.py")) is True
    p._QueueHelperPairsForFlush(first=False, for_daemon=[(env.loc("m.py"), "*")])
    assert list(p._fPendingHelperPairsLast) == [env.loc("m.py")]


def test_helper_gone_takes_back_every_location(env, proxy):
    p = env.planner
    m, n, s = env.loc("m.py"), env.loc("n.py"), env.loc("s.pyi")
    p.AddScopesToPrimaryQueue([env.scope("m.py", "*"), env.scope("n.py", "*")], priority=0)
    timeout.RunIdleTurn()
    p._QueueHelperPairsForFlush([(s, "*")], True)
    env.mgr.fHelperProcessProxy = None
    p._UpdateForHelperProcess()
    assert p._CB_DoIdleAnalysis in timeout.PendingIdle()
    assert (p._fPendingHelperPairsFirst, p._fHelperFlushIdleTag, p._fLocsQueuedInHelper) == (
        {}, None, set())
    assert env.queued() == {(loc, "*", PRIMARY): 2 for loc in (m, n, s)}


def test_helper_start_moves_single_whole_file_primary_entries_once(env):
    p = env.planner
    m, n, s = env.loc("m.py"), env.loc("n.py"), env.loc("s.pyi")
    p.AddScopesToPrimaryQueue([env.scope("m.py", "*")], priority=0)
    p.AddScopesToPrimaryQueue([env.scope("n.py", "B")])
    env.mgr.fCacheMgr.OpenBuffer(s, 1.0)
    p.AddScopesToPrimaryQueue([env.scope("s.pyi", "*")], first=False)
    p.AddScopesToSecondaryQueue([env.scope("m.py", "A")])
    support = _support(env)
    rec = helperproc.CRecordingHelperProxy()
    env.mgr.fHelperProcessProxy = rec
    p._UpdateForHelperProcess()
    assert p._fHelperCallbackObjConnected is support.fHelperCallbackObj
    assert list(p._fPendingHelperPairsFirst) == [m] and p._fLocsQueuedInHelper == {m}
    assert env.queued_names() == {("n.py", "B", PRIMARY): 1, ("s.pyi", "*", PRIMARY): 2,
                                  ("m.py", "A", DERIVED): 1}
    # The same callback object again: nothing moves, nothing connects twice.
    env.mgr.fCacheMgr.CloseBuffer(s)
    p._UpdateForHelperProcess()
    assert list(p._fPendingHelperPairsFirst) == [m] and (s, "*", PRIMARY) in env.queued()
    support.fHelperCallbackObj.emit(helperproc.kSignalAdded, support.fHelperCallbackObj, [n])
    assert p._fLocsQueuedInHelper == {m, n}
    # A new callback object: what now qualifies moves, at its queue's priority.
    support.fHelperCallbackObj = helperproc.CHelperCallbackObj()
    p._UpdateForHelperProcess()
    assert list(p._fPendingHelperPairsFirst) == [m, s]
    assert (s, "*", PRIMARY) not in env.queued()


def test_callback_object_without_proxy_requeues_locally_at_same_priority(env):
    p = env.planner
    p.AddScopesToPrimaryQueue([env.scope("m.py", "*")], priority=0)
    p.AddScopesToPrimaryQueue([env.scope("n.py", "*")], first=False)
    _support(env)
    p._UpdateForHelperProcess()
    assert env.queued_names() == {("m.py", "*", PRIMARY): 0, ("n.py", "*", PRIMARY): 2}
    assert p._fLocsQueuedInHelper == set() and p._fPendingHelperPairsFirst == {}


@pytest.mark.parametrize("held, reported", [
    (["m.py", "n.py"], ["m.py"]),
    ([], ["s.pyi"]),
    (["m.py"], []),
])
def test_removed_report(env, held, reported):
    p = env.planner
    support = _support(env)
    p._UpdateForHelperProcess()
    obj = support.fHelperCallbackObj
    heard = []
    p._fScanQueue.connect("locations-removed", lambda *args: heard.append(args))
    obj.emit(helperproc.kSignalAdded, obj, [env.loc(r) for r in held])
    assert p._fLocsQueuedInHelper == {env.loc(r) for r in held} and heard == []
    obj.emit(helperproc.kSignalRemoved, obj, [env.loc(r) for r in reported])
    assert p._fLocsQueuedInHelper == {env.loc(r) for r in held if r not in reported}
    assert heard == [(p._fScanQueue, frozenset(env.loc(r) for r in reported))]
    assert type(heard[0][1]) is frozenset


def test_destroyed_planner_hears_no_reports(env):
    p = env.planner
    support = _support(env)
    p._UpdateForHelperProcess()
    p._QueueHelperPairsForFlush([(env.loc("m.py"), "*")], True)
    p.destroy()
    assert timeout.PendingIdle() == []
    obj = support.fHelperCallbackObj
    obj.emit(helperproc.kSignalAdded, obj, [env.loc("n.py")])
    assert env.loc("n.py") not in p._fLocsQueuedInHelper
