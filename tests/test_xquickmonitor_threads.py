"""xquickmonitor's per-thread state and first callback: CInitialCallback's decisions
as a table of events, its failures (logged, never the program's), CPerThread's registry and
callbacks, the current-thread cache across real threads, the thread-exit capsule,
reset with live threads, the suspension wait, a forked child, and the two mends."""
import gc
import importlib
import io
import os
import sys
import threading
import weakref

import pytest

from xqmon_common import CHILD_PRELUDE, MONITORING_INTERPRETERS, clean_module, xqm  # noqa: F401

P = xqm.CPerThread
CB = xqm.CInitialCallback
EV = sys.monitoring.events
DISABLE = sys.monitoring.DISABLE


def fresh_code():
    return compile("def f():\n    return 1\n", "/nowhere/threads_%d.py" % id(object()), "exec").co_consts[0]


def record_for(code, linenos=None, stepping=0, returns=0, internal=False):
    rec = xqm.CPerCodeObject.GetPerCodeObject(code, True, sys._getframe())
    rec.fEnabledBpLinenos = linenos
    rec.fSteppingEventsNeededCount = stepping
    rec.fReturnEventsNeededCount = returns
    rec.fIsInternal = internal
    return rec


def in_thread(fn):
    out = []
    t = threading.Thread(target=lambda: out.append(fn()))
    t.start()
    t.join()
    return out[0]


class Second:
    def __init__(self, result="second"):
        self.calls = []
        self.result = result

    def __call__(self, *args, **kw):
        self.calls.append((args, kw))
        return self.result


# ---------------------------------------------------------------------------
# The decision table.

S = "second"
EVENT_CASES = [
    # event, line set, line, stepping count, return count, thread stepping, policy, result
    ("LINE", {3}, 3, 0, 0, False, 1, S),
    ("LINE", {3}, 4, 0, 0, False, 1, None),
    ("LINE", None, 4, 0, 0, False, 1, S),
    ("LINE", {3}, 4, 1, 0, False, 1, S),
    ("LINE", {3}, 4, 0, 0, True, 1, None),  # the quick line test ignores the thread
    ("LINE", {3}, 4, 0, 0, "every", 1, S),
    ("LINE", {3}, None, 0, 0, False, 1, None),
    ("LINE", None, 4, 0, 0, False, 0, None),
    ("LINE", None, 4, 0, 0, False, -1, S),
    ("PY_START", {3}, None, 0, 0, False, 1, None),
    ("PY_START", None, None, 0, 0, False, 1, S),
    ("PY_START", {3}, None, 0, 1, False, 1, None),
    ("PY_START", {3}, None, 2, 0, False, 1, S),
    ("PY_RESUME", {3}, None, 0, 0, True, 1, S),
    ("PY_RESUME", {3}, None, 0, 0, False, 1, None),
    ("PY_RETURN", {3}, None, 0, 1, False, 1, S),
    ("PY_RETURN", {3}, None, 0, 0, False, 1, None),
    ("PY_YIELD", {3}, None, 0, 1, False, 1, S),
    ("PY_YIELD", None, None, 0, 0, False, 0, None),
    ("CALL", {3}, None, 0, 0, False, 1, S),
]


@pytest.mark.parametrize("module", ["xquickmonitor", "quickmonitor"])
@pytest.mark.parametrize("event, linenos, line, stepping, returns, thread_stepping, policy, expected",
                         EVENT_CASES)
def test_event_table(clean_module, module, event, linenos, line, stepping, returns, thread_stepping,
                     policy, expected):
    # Both monitoring modules decide these events alike.
    m = xqm if module == "xquickmonitor" else importlib.import_module("quickmonitor")
    m.reset()
    code = fresh_code()
    rec = m.CPerCodeObject.GetPerCodeObject(code, True, sys._getframe())
    rec.fEnabledBpLinenos, rec.fSteppingEventsNeededCount, rec.fReturnEventsNeededCount = linenos, stepping, returns
    pt = m.CPerThread.GetPerThread()
    pt.fSteppingEventsNeeded = bool(thread_stepping)
    pt.fDebugPolicy = policy
    second = Second()
    cb = m.CInitialCallback(getattr(EV, event), second, 1 if m is not xqm else True)
    cb.fSteppingEventsNeededEveryThread = thread_stepping == "every"
    # A LINE event's argument is its line; the others get an offset.
    args = (code, line) if event == "LINE" and line is not None else (code, 8)
    assert cb.Callback(*args) == expected
    assert second.calls == ([(args, {})] if expected == S else [])
    m.reset()


@pytest.mark.parametrize("can_disable, expected, line", [
    (True, DISABLE, "  internal code returning DISABLE\n"),
    (False, None, "  internal code returning None\n"),
])
def test_internal_code_creates_no_thread_record(clean_module, can_disable, expected, line):
    code = fresh_code()
    record_for(code, internal=True)
    log = io.StringIO()
    xqm.set_dprintf_file(log, None, None)
    xqm.set_dprintf_mask(xqm.kLogInitialMonitoringCallbacks)
    assert CB(EV.PY_START, Second(), can_disable).Callback(code, 0) is expected
    assert log.getvalue() == line
    assert P.GetAllPerThreads() == []


def test_quick_line_test_creates_no_thread_record(clean_module):
    code = fresh_code()
    record_for(code, {3})
    assert CB(EV.LINE, Second(), True).Callback(code, 4) is None
    assert P.GetAllPerThreads() == []
    # With a suspension possible, the thread's record is looked up (and made).
    cb = CB(EV.LINE, Second(), True)
    cb.fAnySuspendThread = True
    assert cb.Callback(code, 4) is None
    assert len(P.GetAllPerThreads()) == 1


def test_a_new_code_object_gets_its_record_from_the_running_frame(clean_module):
    code = fresh_code()
    assert xqm.CPerCodeObject.GetPerCodeObject(code, False) is None
    second = Second()
    assert CB(EV.PY_START, second, True).Callback(code, 0) == S
    assert xqm.CPerCodeObject.GetPerCodeObject(code, False) is not None


def test_the_second_callbacks_result_and_keywords(clean_module):
    code = fresh_code()
    record_for(code)
    second = Second(DISABLE)
    cb = CB(EV.PY_START, second, False)
    # Keywords are not passed on; the marker from the second callback comes back as is.
    assert cb.Callback(code, 0, extra=1) is DISABLE
    assert second.calls == [((code, 0), {})]


class BadFile:
    def write(self, text):
        raise OSError("log full")


def raising_second(*args):
    raise KeyError("second")


# (breakage, the callable's arguments): each a failure of the first callback or of the
# second that must not reach the debugged program.
CALLBACK_FAILURES = [
    ("second callback raises", lambda code: (CB(EV.PY_START, raising_second, True), (code, 0))),
    ("log write fails", lambda code: (
        P.GetPerThread().__setattr__("fDebugPolicy", 0) or xqm.set_dprintf_file(BadFile(), None, None)
        or xqm.set_dprintf_mask(xqm.kLogInitialMonitoringCallbacks)
        or CB(EV.PY_START, Second(), True), (code, 0))),
    ("no code object", lambda code: (CB(EV.PY_START, Second(), True), ())),
]


@pytest.mark.parametrize("name, setup", CALLBACK_FAILURES, ids=[c[0] for c in CALLBACK_FAILURES])
def test_failures_are_logged_and_answered_none(clean_module, name, setup):
    from zirkbase import dlog
    code = fresh_code()
    record_for(code)
    cb, args = setup(code)
    dlog.Clear()
    try:
        raise LookupError("the program's own")
    except LookupError:
        result = cb.Callback(*args)
        handled = sys.exc_info()[1]
    assert result is None and repr(handled) == repr(LookupError("the program's own"))
    (kind, log_args, logged), = dlog.gRecords
    assert (kind, log_args) == ("LogException", (None, True))
    assert type(logged) is not LookupError and sys.exc_info()[1] is None


def test_a_raising_log_exception_is_suppressed_too(clean_module, monkeypatch):
    from zirkbase import dlog
    code = fresh_code()
    record_for(code)

    def failing(*args):
        raise RuntimeError("log down")
    monkeypatch.setattr(dlog, "LogException", failing)
    assert CB(EV.PY_START, raising_second, True).Callback(code, 0) is None


@pytest.mark.parametrize("first", [None, "code", 5, object()])
def test_an_event_on_something_but_code_is_disabled(clean_module, first):
    second = Second()
    assert CB(EV.LINE, second, False).Callback(first, 3) is DISABLE and second.calls == []


@pytest.mark.parametrize("call, error, message", [
    (lambda cb: CB.Callback(), TypeError, "expected CInitialCallback, got None"),
    (lambda cb: CB.Callback(object(), fresh_code()), TypeError, "expected CInitialCallback, got <class 'object'>"),
    (lambda cb: cb._SkipDetermination(fresh_code(), "3"), TypeError, "expected int | None, got <class 'str'>"),
    (lambda cb: CB("1", None, True), TypeError, "expected int, got <class 'str'>"),
    (lambda cb: CB(1, None, 1), TypeError, "expected bool, got <class 'int'>"),
    (lambda cb: cb._SkipSecondCallback(None, None, P.GetPerThread(), None), TypeError,
     "expected CPerCodeObject, got <class 'NoneType'>"),
    (lambda cb: cb._SuspendIfNeeded(1), TypeError, "expected CPerThread, got <class 'int'>"),
    (lambda cb: P.GetPerThread("1"), TypeError, "expected int | None, got <class 'str'>"),
    (lambda cb: P.GetPerThread(None, 1), TypeError, "expected bool, got <class 'int'>"),
    (lambda cb: xqm._CPerThreadTssCache.Store(1), TypeError, "expected CPerThread, got <class 'int'>"),
    (lambda cb: P._CCleanupSupport(1), TypeError, "expected CPerThread, got <class 'int'>"),
    (lambda cb: cb.__init__(1, None, True), AttributeError, "The final attribute '_fSecondCallback' is already set"),
    (lambda cb: delattr(cb, "_fSecondCallback"), TypeError, "cannot delete"),
    (lambda cb: delattr(cb, "fAnySuspendThread"), TypeError, "cannot delete"),
    (lambda cb: CB._SkipDetermination.__name__ and CB.__GetPerThreadCalledFromCallback, AttributeError,
     "no attribute '__GetPerThreadCalledFromCallback'"),
])
def test_bad_input(clean_module, call, error, message):
    cb = CB(EV.PY_START, Second(), True)
    with pytest.raises(error, match=message.replace("|", r"\|").replace("(", r"\(")):
        call(cb)


def test_callback_fields(clean_module):
    second = Second()
    cb = CB(EV.LINE, second, 0 == 0)
    assert (cb._fEventId, cb._fSecondCallback, cb._fCanReturnDisable, cb.fAnySuspendThread,
            cb.fSteppingEventsNeededEveryThread) == (EV.LINE, second, True, False, False)
    cb.fAnySuspendThread = 7
    assert cb.fAnySuspendThread is True and cb._IsInitialCallbackLogging() is False
    assert cb._kOffsetForGetFrameInGetPerCodeObject == 0
    assert cb.Callback.__func__.__name__ == "CInitialCallback_Callback"


def test_real_monitoring_registration(clean_module):
    code_seen = []

    def second(code, *args):
        code_seen.append(code.co_name)
    tool = 4
    sys.monitoring.use_tool_id(tool, "xqm-test")
    try:
        cb = CB(EV.PY_START, second, True)
        sys.monitoring.register_callback(tool, EV.PY_START, cb.Callback)
        sys.monitoring.set_events(tool, EV.PY_START)

        def watched():
            return 1
        watched()
    finally:
        sys.monitoring.set_events(tool, 0)
        sys.monitoring.register_callback(tool, EV.PY_START, None)
        sys.monitoring.free_tool_id(tool)
    assert "watched" in code_seen


# ---------------------------------------------------------------------------
# CPerThread and the current-thread cache.

def test_get_per_thread_creates_caches_and_tells_the_callback(clean_module):
    seen = []
    P.SetNewPerThreadCreatedCallback(seen.append)
    assert P.GetPerThread(None, False) is None
    pt = P.GetPerThread()
    assert seen == [pt] and pt.fThreadId == xqm._GetThreadIdent()
    assert P._fPerThreadDict == {pt.fThreadId: pt} and pt._fPyTssDataPtr != 0
    assert P.GetPerThread() is pt and seen == [pt]
    assert (pt.fDebugPolicy, pt.fThreadName, type(pt.fSteppingCodeObjects)) == (-1, None, set)
    with pytest.raises(AttributeError):
        pt._fPyTssDataPtr = 0


def test_a_record_made_for_another_thread_is_adopted_there(clean_module):
    ready, go = threading.Event(), threading.Event()
    out = {}

    def worker():
        out["tid"] = xqm._GetThreadIdent()
        ready.set()
        go.wait()
        out["got"] = P.GetPerThread()
        out["cached"] = P.GetPerThread()
    t = threading.Thread(target=worker)
    t.start()
    ready.wait()
    made = P.GetPerThread(out["tid"])
    assert made._fPyTssDataPtr == 0 and P._fCleanupSupportByThreadId[out["tid"]]._fFinalizer is None
    go.set()
    t.join()
    assert out["got"] is made and out["cached"] is made
    gc.collect()
    # Its capsule was armed there: the thread's exit discarded it.
    assert out["tid"] in P._fCleanedUpThreadIds and out["tid"] not in P._fPerThreadDict
    assert made.fSuspendLock is None


def test_thread_exit_leaves_its_id_in_the_cleaned_up_set_only(clean_module):
    tid = in_thread(lambda: P.GetPerThread().fThreadId)
    gc.collect()
    assert P._fCleanedUpThreadIds == {tid}
    assert P._fPerThreadDict == {} and P._fCleanupSupportByThreadId == {} and P._fDestructorActiveThreadIds == set()
    # A later look-up of that id makes a fresh record and forgets the clean-up.
    again = P.GetPerThread(tid)
    assert again.fThreadId == tid and tid not in P._fCleanedUpThreadIds


def test_detach_from_another_thread_empties_the_record(clean_module):
    ready, go = threading.Event(), threading.Event()
    out = {}

    def worker():
        out["pt"] = P.GetPerThread()
        ready.set()
        go.wait()
        out["after"] = xqm._CPerThreadTssCache.Get()
    t = threading.Thread(target=worker)
    t.start()
    ready.wait()
    xqm._CPerThreadTssCache.Detach(out["pt"])
    assert out["pt"]._fPyTssDataPtr == 0
    go.set()
    t.join()
    assert out["after"] is None


def test_store_twice_and_a_second_object(clean_module):
    cache = xqm._CPerThreadTssCache
    a = P.GetPerThread()
    first = a._fPyTssDataPtr
    cache.Store(a)
    assert cache.Get() is a and a._fPyTssDataPtr != 0
    b = P(12345)
    cache.Store(b)
    assert a._fPyTssDataPtr == 0 and cache.Get() is b and first != 0
    cache.Detach(a)  # never stored now: nothing changes
    assert cache.Get() is b
    cache.Clear()
    assert cache.Get() is None and b._fPyTssDataPtr == 0
    cache._DropCurrentSlot()


def test_debug_policy_and_thread_name(clean_module):
    pt = P.GetPerThread()
    assert pt.GetDebugPolicy() == 1 and pt.fDebugPolicy == 1
    asked = []
    P.SetDebugPolicyCallback(lambda tid: asked.append(tid) or -1)
    assert pt.fDebugPolicy == -1
    assert pt.GetDebugPolicy() == -1 and pt.GetDebugPolicy() == -1 and len(asked) == 2
    P.SetDebugPolicyCallback(lambda tid: "x")
    with pytest.raises(TypeError):
        pt.GetDebugPolicy()
    assert pt.fDebugPolicy == -1
    names = [None, "main"]
    P.SetGetThreadNameCallback(lambda p: names.pop(0))
    pt.FindThreadName()
    assert pt.fThreadName is None
    pt.FindThreadName()
    P.SetGetThreadNameCallback(lambda p: "other")
    pt.FindThreadName()
    assert pt.fThreadName == "main"


def test_a_raising_new_thread_callback(clean_module):
    def raising(pt):
        raise ValueError("no")
    P.SetNewPerThreadCreatedCallback(raising)
    with pytest.raises(ValueError):
        P.GetPerThread()
    assert len(P.GetAllPerThreads()) == 1 and xqm._CPerThreadTssCache.Get() is None


def test_clear_and_discard(clean_module):
    pt = P.GetPerThread()
    pt._Clear()
    assert (pt.fSuspendLock, pt.fSteppingCodeObjects, pt.fDebugPolicy, pt._fPyTssDataPtr) == (None, None, -1, 0)
    assert P._fPerThreadDict[pt.fThreadId] is pt
    P._fCleanedUpThreadIds.add(99)
    P._DiscardPerThread(99)
    assert 99 not in P._fCleanedUpThreadIds
    support = P._fCleanupSupportByThreadId[pt.fThreadId]
    P._DiscardPerThread(pt.fThreadId)
    assert P._fPerThreadDict == {} and support.fPerThread is None and support._fFinalizer is None


# ---------------------------------------------------------------------------
# The capsule.

def test_rearming_replaces_the_capsule_without_firing(clean_module):
    def run():
        pt = P.GetPerThread()
        support = P._fCleanupSupportByThreadId[pt.fThreadId]
        support.SetCapsuleInThreadStateDict()
        support.SetCapsuleInThreadStateDict()
        return pt.fThreadId, list(P._fCleanedUpThreadIds)
    tid, during = in_thread(run)
    gc.collect()
    assert during == [] and P._fCleanedUpThreadIds == {tid}


def test_a_capsule_of_another_support_fires_at_once(clean_module):
    def run():
        pt = P.GetPerThread()
        other = P._CCleanupSupport(P(777))
        other.SetCapsuleInThreadStateDict()
        fired = pt.fThreadId in P._fCleanedUpThreadIds
        # The thread goes on: its next look-up makes a fresh record.
        again = P.GetPerThread()
        return fired, pt.fSuspendLock, again is not None and again is not pt
    fired, lock, fresh = in_thread(run)
    assert fired and lock is None and fresh


def test_get_per_thread_in_a_running_destructor(clean_module):
    # While this thread counts as running a destructor, a cleaned-up id gets no record.
    me = xqm._GetThreadIdent()
    P._fCleanedUpThreadIds.add(me)
    P._fDestructorActiveThreadIds.add(me)
    try:
        assert P._CCleanupSupport._IsCapsuleDestructorBeingInvoked() is True
        assert P.GetPerThread() is None and P._fPerThreadDict == {}
    finally:
        P._fDestructorActiveThreadIds.discard(me)
    assert P._CCleanupSupport._IsCapsuleDestructorBeingInvoked() is False
    assert P.GetPerThread().fThreadId == me and me not in P._fCleanedUpThreadIds


def test_the_nested_classes_can_be_subclassed(clean_module):
    class Support(P._CCleanupSupport):
        pass

    class Capsule(P._CCapsule):
        __slots__ = ()
    support = Support(P(5))
    assert support.fPerThread.fThreadId == 5 and support._fFinalizer is None
    assert P._CCapsule.__slots__ == ("__weakref__",) and weakref.ref(Capsule())


def test_a_failing_destructor_prints_and_raises_nothing(clean_module, capfd):
    def run():
        pt = P.GetPerThread()
        support = P._fCleanupSupportByThreadId[pt.fThreadId]
        support.Clear(False)  # the finalizer stays armed, fPerThread is None
        return pt.fThreadId
    tid = in_thread(run)
    gc.collect()
    err = capfd.readouterr().err
    assert "AttributeError: 'NoneType' object has no attribute 'fThreadId'" in err
    assert P._fDestructorActiveThreadIds == set() and tid not in P._fCleanedUpThreadIds
    # The registry lock was released.
    assert P._fRegistryLock.acquire(blocking=False)
    P._fRegistryLock.release()


def test_reset_with_live_threads(clean_module):
    stop = threading.Event()
    ready = threading.Barrier(3)
    records = []

    def worker():
        records.append(P.GetPerThread())
        ready.wait()
        stop.wait()
        records.append(P.GetPerThread())
    threads = [threading.Thread(target=worker) for _ in range(2)]
    for t in threads:
        t.start()
    ready.wait()
    mine = P.GetPerThread()
    xqm.reset()
    assert P._fPerThreadDict == {} and P._fCleanupSupportByThreadId == {}
    assert all(r._fPyTssDataPtr == 0 for r in records + [mine])
    stop.set()
    for t in threads:
        t.join()
    gc.collect()
    # Each thread got a fresh record after the reset; their exits cleaned those up.
    assert [r for r in records[2:] if r in records[:2]] == []
    assert P._fPerThreadDict == {}


# ---------------------------------------------------------------------------
# Suspension.

def test_suspension_of_two_threads_while_a_third_is_stopped(clean_module):
    code = fresh_code()
    record_for(code, {3})
    cb = CB(EV.LINE, Second(), True)
    cb.fAnySuspendThread = True
    log = io.StringIO()
    xqm.set_dprintf_file(log, None, None)
    xqm.set_dprintf_mask(xqm.kLogThreading)
    entered = threading.Barrier(3)
    done = []

    def worker():
        pt = P.GetPerThread()
        pt.fCheckSuspendLock = True
        pt.fSuspendLock.acquire()  # held as the debugger would, released below
        held.append(pt)
        entered.wait()
        # The lock is released by the main thread; the event then waits for nothing.
        done.append(cb.Callback(code, 4))
    held = []
    threads = [threading.Thread(target=worker) for _ in range(2)]
    for t in threads:
        t.start()
    entered.wait()
    assert done == []
    for pt in held:
        pt.fSuspendLock.release()
    for t in threads:
        t.join()
    assert done == [None, None]
    text = log.getvalue()
    for pt in held:
        for head in ("fCheckSuspendLock is true; acquiring fSuspendLock", "fSuspendLock acquired",
                     "fSuspendLock released"):
            assert "%s: thread_id=%d)\n" % (head, pt.fThreadId) in text


def test_suspension_releases_the_lock_when_a_log_write_fails(clean_module):
    pt = P.GetPerThread()
    pt.fCheckSuspendLock = True
    writes = []

    class FailSecond:
        def write(self, text):
            writes.append(text)
            if len(writes) == 2:
                raise OSError("full")
    xqm.set_dprintf_file(FailSecond(), None, None)
    xqm.set_dprintf_mask(xqm.kLogThreading)
    cb = CB(EV.LINE, Second(), True)
    with pytest.raises(OSError):
        cb._SuspendIfNeeded(pt)
    assert pt.fSuspendLock.acquire(blocking=False)


# ---------------------------------------------------------------------------
# Children: every interpreter, fork, the mends.

SCENARIO = CHILD_PRELUDE + """
import gc, os, sys, threading
from tserver import xquickmonitor as x
E = sys.monitoring.events
out = {}
code = compile("def f():\\n    return 1\\n", "/nowhere/child.py", "exec").co_consts[0]
rec = x.CPerCodeObject.GetPerCodeObject(code, True, sys._getframe())
rec.fEnabledBpLinenos = {3}
cb = x.CInitialCallback(E.LINE, lambda *a: "second", True)
out["table"] = [cb.Callback(code, 3), cb.Callback(code, 4)]
t = threading.Thread(target=lambda: x.CPerThread.GetPerThread())
t.start(); t.join(); gc.collect()
out["cleaned"] = len(x.CPerThread._fCleanedUpThreadIds)
# A record freed without Detach (the registry replaced under it) leaves no dangling slot.
pt = x.CPerThread.GetPerThread()
x.CPerThread._fCleanupSupportByThreadId[pt.fThreadId].Clear()
x.CPerThread._fPerThreadDict = {}
x.CPerThread._fCleanupSupportByThreadId = {}
del pt; gc.collect()
out["freed"] = x._CPerThreadTssCache.Get() is None
if hasattr(os, "fork"):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        first = cb.Callback(code, 3)
        x.UpdateThisProcessPid()
        second = cb.Callback(code, 3)
        os.write(w, repr([first, second]).encode()); os._exit(0)
    os.waitpid(pid, 0)
    out["fork"] = os.read(r, 100).decode()
# The cache key outlives a re-import: the other module object's record is a miss.
x.CPerThread.GetPerThread()
del sys.modules["tserver.xquickmonitor"]
import tserver
del tserver.xquickmonitor
from tserver import xquickmonitor as y
out["reimport"] = [y is not x, y._CPerThreadTssCache.Get() is None, type(y.CPerThread.GetPerThread()) is y.CPerThread]
print(json.dumps(out))
"""


@pytest.mark.parametrize("interp", MONITORING_INTERPRETERS)
def test_threads_fork_and_mends_in_each_interpreter(interp):
    out = interp.run(SCENARIO)
    assert out == {"table": ["second", None], "cleaned": 1, "freed": True,
                   "fork": "[None, 'second']", "reimport": [True, True, True]}


# Events of code that runs while the interpreter clears an ending thread's state, after
# its clean-up: the module's own finalizer frames, and a thread-local's finalizer (which
# some interpreters clear after the clean-up).  They make no record for the ended
# thread; a later thread, which may reuse its ident, is still seen.
EXIT_SCENARIO = CHILD_PRELUDE + """
import gc, importlib, sys, threading
m = importlib.import_module(%r)
P = m.CPerThread
E = sys.monitoring.events
seen = []
def second(code, *args):
    seen.append((threading.get_ident(), code.co_name))
tool = 3
sys.monitoring.use_tool_id(tool, "thread-exit")
for event in (E.PY_START, E.PY_RETURN):
    sys.monitoring.register_callback(tool, event, m.CInitialCallback(event, second, False).Callback)
local = threading.local()
class Late:
    def __del__(self):
        late_work()
def late_work():
    return 0
def body(idents):
    local.late = Late()
    idents.append(threading.get_ident())
sys.monitoring.set_events(tool, E.PY_START | E.PY_RETURN)
idents = []
for _ in range(2):
    t = threading.Thread(target=body, args=(idents,))
    t.start()
    t.join()
sys.monitoring.set_events(tool, 0)
gc.collect()
main = threading.get_ident()
left = [pt for pt in P._fPerThreadDict.values() if pt.fThreadId != main]
print(json.dumps({"left": len(left),
                  "records": sum(1 for pt in left if getattr(pt, "_fPyTssDataPtr", 1)),
                  "seen": [(i, "body") in seen for i in idents]}))
"""


@pytest.mark.parametrize("interp", MONITORING_INTERPRETERS)
@pytest.mark.parametrize("module", ["tserver.xquickmonitor", "quickmonitor"])
def test_an_ended_thread_leaves_no_record(interp, module):
    out = interp.run(EXIT_SCENARIO % module)
    assert out == {"left": 0, "records": 0, "seen": [True, True]}


def test_records_and_callbacks_leave_no_growth(clean_module):
    from leakcheck import memory_growth
    code = fresh_code()
    record_for(code, {3})
    cb = CB(EV.LINE, lambda *a: None, True)

    def churn():
        in_thread(lambda: cb.Callback(code, 3))
        cb.Callback(code, 4)
        P.GetPerThread()._Clear()
        xqm.reset()
    assert memory_growth(churn, 200) < 20000
