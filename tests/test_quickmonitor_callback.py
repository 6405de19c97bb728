"""`quickmonitor.CInitialCallback.Callback`, the first callback of every monitoring event,
called directly and under the interpreter's monitoring interface; each scenario runs in a
child of every interpreter that has that interface."""
import pytest

from test_quickmonitor import ATTEMPT, MONITORING, PRELUDE, run

# The scenario's own pieces: a target function, its record and the thread's record, a
# second callback that notes its arguments, and one `CInitialCallback` per event kind.
SETUP = ATTEMPT + """
import _xpy_probe as probe
from zirkbase import dlog
mon = sys.monitoring
E = mon.events
def target(n):
    total = 0
    for i in range(n):
        total += i
    return total
code = target.__code__
LINE = code.co_firstlineno + 2
seen = []
def second(*args, **kw):
    seen.append(args)
    return "second"
IDS = {"LINE": E.LINE, "PY_START": E.PY_START, "PY_RESUME": E.PY_RESUME,
       "PY_RETURN": E.PY_RETURN, "PY_YIELD": E.PY_YIELD, "OTHER": E.CALL}
def args_of(event, line=LINE):
    if event == "LINE":
        return (code, line)
    if event in ("PY_RETURN", "PY_YIELD"):
        return (code, 0, 5)
    return (code, 0)
rec = qm.CPerCodeObject.GetPerCodeObject(code)
me = qm.CPerThread.GetPerThread()
me.fDebugPolicy = 2
"""

# event, breakpoint lines ("hit": the event's line, "miss": another), record counts
# (stepping, return), thread state, and whether the second callback runs.
CASES = [
    ("LINE", None, (0, 0), "", True),
    ("LINE", "hit", (0, 0), "", True),
    ("LINE", "miss", (0, 0), "", False),
    ("LINE", "miss", (0, 0), "stepping", False),
    ("LINE", "miss", (0, 0), "stepping, every thread", True),
    ("LINE", "miss", (1, 0), "", True),
    ("LINE", "miss", (0, 1), "", False),
    ("LINE", "miss", (0, 0), "every thread", False),
    ("LINE", "miss", (0, 0), "suspension possible", False),
    ("LINE", "hit", (0, 0), "suspension possible", True),
    ("LINE", "hit", (0, 0), "policy 0", False),
    ("LINE", None, (1, 1), "policy 0", False),
    ("PY_START", "hit", (0, 0), "", False),
    ("PY_START", "hit", (0, 0), "stepping", True),
    ("PY_START", None, (0, 0), "", True),
    ("PY_START", "hit", (1, 0), "", True),
    ("PY_RESUME", "miss", (0, 0), "", False),
    ("PY_RESUME", "miss", (0, 1), "", False),
    ("PY_RETURN", "hit", (0, 0), "", False),
    ("PY_RETURN", "hit", (0, 1), "", True),
    ("PY_RETURN", None, (0, 0), "", True),
    ("PY_YIELD", "hit", (0, 1), "", True),
    ("PY_YIELD", "miss", (0, 0), "", False),
    ("OTHER", "miss", (0, 0), "", True),
    ("OTHER", "miss", (0, 0), "policy 0", False),
]


@pytest.mark.parametrize("interp", MONITORING)
def test_results_by_event_record_and_thread_state(interp):
    got = run(interp, SETUP + """
results = []
for event, lines, (stepping, returns), thread in %r:
    cb = qm.CInitialCallback(IDS[event], second, 1)
    rec.fEnabledBpLinenos = {"hit": {LINE}, "miss": {LINE + 100}, None: None}[lines]
    rec.fSteppingEventsNeededCount = stepping
    rec.fReturnEventsNeededCount = returns
    me.fSteppingEventsNeeded = "stepping" in thread
    me.fDebugPolicy = 0 if thread == "policy 0" else 2
    cb.fSteppingEventsNeededEveryThread = int("every thread" in thread)
    cb.fAnySuspendThread = int(thread == "suspension possible")
    del seen[:]
    args = args_of(event)
    result = cb.Callback(*args)
    results.append([result, seen == [args]])
print(json.dumps([results, len(dlog.gRecords)]))
""" % ([c[:4] for c in CASES],))
    results, logged = got
    assert results == [["second", True] if c[4] else [None, False] for c in CASES]
    assert logged == 0


@pytest.mark.parametrize("interp", MONITORING)
def test_disable_marker_results(interp, tmp_path):
    own = tmp_path / "own.py"
    own.write_text("def helper():\n    return 1\n")
    got = run(interp, SETUP + """
ns = {}
exec(compile(open(%r).read(), %r, "exec"), ns)
own_code = ns["helper"].__code__
qm.SetInternalPathnameDict({qm.get_canonical_pathname(%r): 1})
def disabling(*args):
    seen.append(args)
    return mon.DISABLE
out = []
for can_disable in (1, 0):
    cb = qm.CInitialCallback(E.LINE, second, can_disable)
    out.append([cb.Callback(own_code, 2) is mon.DISABLE, cb.Callback(own_code, 2) is None,
                cb.Callback("not code", 2) is mon.DISABLE, cb.Callback(3) is mon.DISABLE])
rec.fEnabledBpLinenos = None
out.append(qm.CInitialCallback(E.PY_START, disabling, 0).Callback(code, 0) is mon.DISABLE)
print(json.dumps([out, len(seen), len(dlog.gRecords)]))
""" % (str(own), str(own), str(own)))
    assert got == [[[True, False, True, True], [False, True, True, True], True], 1, 0]


@pytest.mark.parametrize("interp", MONITORING)
def test_a_line_off_the_set_makes_no_thread_record(interp):
    got = run(interp, SETUP + """
qm.reset()
rec = qm.CPerCodeObject.GetPerCodeObject(code)
rec.fEnabledBpLinenos = {LINE}
cb = qm.CInitialCallback(E.LINE, second, 1)
miss = [cb.Callback(code, LINE + 1), dict(qm.CPerThread._fPerThreadDict)]
hit = [cb.Callback(code, LINE), list(qm.CPerThread._fPerThreadDict) == [threading.get_ident()]]
print(json.dumps([miss, hit]))
""")
    assert got == [[None, {}], ["second", True]]


# A scenario's broken piece, set up before the event; every one ends on the failure road.
FAILURES = [
    ("no argument", "args = ()"),
    ("raising second callback", "cb = qm.CInitialCallback(E.LINE, lambda *a: 1 / 0, 1)"),
    ("non-callable second callback", "cb = qm.CInitialCallback(E.LINE, 5, 1)"),
    ("raising policy callback",
     "me.fDebugPolicy = -1\nqm.CPerThread.SetDebugPolicyCallback(lambda tid: 1 / 0)"),
    ("line set not a container", "rec.fEnabledBpLinenos = 5"),
    ("suspend lock None",
     "cb.fAnySuspendThread = 1\nme.fCheckSuspendLock = 1\nme.fSuspendLock = None"),
    ("suspend lock without release",
     "class Half:\n    def acquire(self): return True\n"
     "cb.fAnySuspendThread = 1\nme.fCheckSuspendLock = 1\nme.fSuspendLock = Half()"),
]


@pytest.mark.parametrize("interp", MONITORING)
@pytest.mark.parametrize("name, breakage", FAILURES, ids=[f[0] for f in FAILURES])
def test_failures_are_logged_once_and_keep_the_handled_exception(interp, name, breakage):
    got = run(interp, SETUP + """
rec.fEnabledBpLinenos = {LINE}
cb = qm.CInitialCallback(E.LINE, second, 1)
args = (code, LINE)
%s
try:
    raise KeyError("the program's own")
except KeyError:
    result = attempt(lambda: cb.Callback(*args))
    after = repr(sys.exc_info()[1])
records = [[kind, list(a), type(exc).__name__] for kind, a, exc in dlog.gRecords]
print(json.dumps([result, after, records, sys.exc_info()[1] is None]))
""" % breakage)
    result, after, records, cleared = got
    assert result == ["ok", "None"]
    assert after == repr(KeyError("the program's own"))
    assert len(records) == 1 and records[0][:2] == ["LogException", [None, True]]
    assert records[0][2] != "KeyError"
    assert cleared


@pytest.mark.parametrize("interp", MONITORING)
def test_a_raising_log_exception_is_suppressed_too(interp):
    got = interp.run(PRELUDE + """
from zirkbase import dlog
def failing(*args):
    raise RuntimeError("log down")
dlog.LogException = failing
import quickmonitor as qm
""" + SETUP + """
cb = qm.CInitialCallback(E.LINE, lambda *a: 1 / 0, 1)
rec.fEnabledBpLinenos = None
print(json.dumps([attempt(lambda: cb.Callback(code, LINE)), sys.exc_info()[1] is None]))
""")
    assert got == [["ok", "None"], True]


# errno before the call, what the second callback writes, and errno afterwards; a saved 0
# is not written back.
ERRNO_CASES = [(7, 99, 7), (7, None, 7), (0, 99, 99), (0, None, 0)]


@pytest.mark.parametrize("interp", MONITORING)
@pytest.mark.parametrize("suspension", [0, 1])
def test_errno_around_the_second_callback(interp, suspension):
    got = run(interp, SETUP + """
out = []
rec.fEnabledBpLinenos = None
for before, written in %r:
    def changing(*args):
        if written is not None:
            probe.set_errno(written)
        return "x"
    cb = qm.CInitialCallback(E.LINE, changing, 1)
    cb.fAnySuspendThread = %d
    out.append((probe.set_errno(before), cb.Callback(code, LINE), probe.get_errno())[2])
print(json.dumps(out))
""" % ([c[:2] for c in ERRNO_CASES], suspension))
    assert got == [c[2] for c in ERRNO_CASES]


@pytest.mark.parametrize("interp", MONITORING)
def test_a_suspended_thread_waits_on_its_lock(interp):
    got = run(interp, SETUP + """
rec.fEnabledBpLinenos = None
cb = qm.CInitialCallback(E.LINE, second, 1)
lock = threading.Lock()
ready = threading.Event()
done = []
def worker():
    pt = qm.CPerThread.GetPerThread()
    pt.fDebugPolicy = 2
    pt.fSuspendLock = lock
    pt.fCheckSuspendLock = 1
    ready.set()
    done.append(cb.Callback(code, LINE))
lock.acquire()
cb.fAnySuspendThread = 1
t = threading.Thread(target=worker)
t.start()
ready.wait()
t.join(0.3)
waiting = [t.is_alive(), list(done)]
lock.release()
t.join()
print(json.dumps([waiting, done, lock.acquire(False), len(dlog.gRecords)]))
""")
    assert got == [[True, []], ["second"], True, 0]


@pytest.mark.parametrize("interp", MONITORING)
def test_a_forked_child_answers_none_until_its_pid_is_updated(interp):
    got = run(interp, SETUP + """
rec.fEnabledBpLinenos = None
cb = qm.CInitialCallback(E.LINE, second, 1)
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    before = [cb.Callback("x") is None, cb.Callback(code, LINE), len(seen)]
    qm.UpdateThisProcessPid()
    after = [cb.Callback("x") is mon.DISABLE, cb.Callback(code, LINE)]
    os.write(w, json.dumps([before, after]).encode())
    os._exit(0)
os.close(w)
child = json.loads(os.read(r, 4096).decode())
os.waitpid(pid, 0)
print(json.dumps([child, cb.Callback("x") is mon.DISABLE]))
""")
    assert got == [[[True, None, 0], [True, "second"]], True]


@pytest.mark.parametrize("interp", MONITORING)
def test_registered_with_the_monitoring_interface(interp):
    got = run(interp, SETUP + """
rec.fEnabledBpLinenos = {LINE}
lines = []
def on_line(code_obj, line):
    lines.append(line)
    return None
def on_start(code_obj, offset):
    return mon.DISABLE
tool = 4
mon.use_tool_id(tool, "callback test")
line_cb = qm.CInitialCallback(E.LINE, on_line, 1)
start_cb = qm.CInitialCallback(E.PY_START, on_start, 1)
mon.register_callback(tool, E.LINE, line_cb.Callback)
mon.register_callback(tool, E.PY_START, start_cb.Callback)
mon.set_local_events(tool, code, E.LINE | E.PY_START)
target(3)
target(2)
mon.set_local_events(tool, code, 0)
mon.free_tool_id(tool)
print(json.dumps([sorted(set(lines)) == [LINE], len(lines)]))
""")
    assert got == [True, 7]


# The log mask, what the event meets, and lines that must and must not be written.
LOG_CASES = [
    ("kLogInitialMonitoringCallbacks", "miss",
     ["Initial callback called for "],
     ["Initial callback -- invoking second callback\n", "acquiring fSuspendLock"]),
    ("kLogInitialMonitoringCallbacks", "start",
     ["  CInitialCallback.SkipSecondCallback(): event id %d; returning True\n",
      "Initial callback -- skipping second callback\n"], ["fSuspendLock"]),
    ("kLogInitialMonitoringCallbacks", "not code",
     ["Initial callback -- first arg 'x' is not a PyCodeObject; returning DISABLE\n"], []),
    ("kLogThreading", "suspend",
     ["fCheckSuspendLock is true; acquiring fSuspendLock: thread_id=%d\n",
      "acquired fSuspendLock: thread_id=%d\n", "released fSuspendLock: thread_id=%d\n"],
     ["Initial callback"]),
    ("kLogInternalFailures", "raise",
     ["CInitialCallback_Callback() failed and exception suppressed\n", "ZeroDivisionError"],
     ["Initial callback"]),
]


@pytest.mark.parametrize("interp", MONITORING)
@pytest.mark.parametrize("mask, situation, present, absent", LOG_CASES)
def test_messages_go_to_their_log_domains(interp, tmp_path, mask, situation, present, absent):
    log = tmp_path / "log.txt"
    got = run(interp, SETUP + """
f = open(%r, "w")
qm.set_dprintf_file(f, -1, 0)
qm.set_dprintf_mask(qm.%s)
rec.fEnabledBpLinenos = {LINE}
situation = %r
if situation == "raise":
    qm.CInitialCallback(E.LINE, lambda *a: 1 / 0, 1).Callback(code, LINE)
elif situation == "start":
    qm.CInitialCallback(E.PY_START, second, 1).Callback(code, 0)
elif situation == "not code":
    qm.CInitialCallback(E.LINE, second, 1).Callback("x", 1)
else:
    cb = qm.CInitialCallback(E.LINE, second, 1)
    if situation == "suspend":
        cb.fAnySuspendThread = 1
        me.fCheckSuspendLock = 1
        me.fSuspendLock = threading.Lock()
    cb.Callback(code, LINE + 1)
qm.set_dprintf_file(None, -1, 0)
f.close()
print(json.dumps([E.PY_START, threading.get_ident()]))
""" % (str(log), mask, situation))
    start_id, ident = got
    text = log.read_text()
    for line in present:
        assert line.replace("%d", str(start_id if "event id" in line else ident)) in text
    for line in absent:
        assert line not in text


@pytest.mark.parametrize("interp", MONITORING)
def test_repeated_events_keep_memory_flat(interp):
    got = run(interp, SETUP + """
import tracemalloc
cbs = [qm.CInitialCallback(E.LINE, second, 1), qm.CInitialCallback(E.PY_RETURN, second, 1),
       qm.CInitialCallback(E.LINE, lambda *a: 1 / 0, 1)]
rec.fEnabledBpLinenos = {LINE}
def round():
    for i in range(2000):
        for cb in cbs:
            cb.Callback(code, LINE + i % 2)
        cbs[1].Callback(code, 0, [i])
        cbs[0].Callback("x", i)
    del seen[:]
    del dlog.gRecords[:]
    gc.collect()
round()
tracemalloc.start()
round()
first = tracemalloc.get_traced_memory()[0]
for _ in range(5):
    round()
print(json.dumps(tracemalloc.get_traced_memory()[0] - first))
""")
    assert got < 16 * 1024  # a reference kept per event would be hundreds of kilobytes


@pytest.mark.parametrize("interp", MONITORING)
def test_a_failing_second_callback_never_reaches_the_program(interp):
    got = run(interp, SETUP + """
rec.fEnabledBpLinenos = None
def failing(*args):
    raise ValueError("tracer's own")
tool = 4
mon.use_tool_id(tool, "callback test")
line_cb = qm.CInitialCallback(E.LINE, failing, 1)
mon.register_callback(tool, E.LINE, line_cb.Callback)
mon.set_local_events(tool, code, E.LINE)
seen_inside = []
try:
    try:
        raise KeyError("the program's own")
    except KeyError:
        seen_inside.append(target(2))
        seen_inside.append(repr(sys.exc_info()[1]))
        raise
except KeyError as e:
    seen_inside.append(repr(e))
mon.set_local_events(tool, code, 0)
mon.free_tool_id(tool)
logged = sorted(set(type(exc).__name__ for kind, a, exc in dlog.gRecords))
print(json.dumps([seen_inside, logged, len(dlog.gRecords) > 0]))
""")
    own = repr(KeyError("the program's own"))
    assert got == [[1, own, own], ["ValueError"], True]
