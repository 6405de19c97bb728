"""fasttracer's idle thread under every interpreter of the matrix from 3.7 on: idle
calls through pending calls and from the idle thread itself, stopping, interpreter exit,
a forked child, and a period under one clock tick; and on every interpreter, the events
the dispatcher counts toward its own idle call."""
import pytest

from conftest import PYTHON_TREE
from interpreters import matrix
from test_fasttracer_module import run

SETUP = """
import os, threading, time
calls = []
main_ident = threading.current_thread().ident
t0 = time.time()

def idle():
    calls.append([os.getpid(), threading.current_thread().ident == main_ident])

def tasks():
    return len(os.listdir("/proc/self/task"))

def hooks(flag):
    threading.settrace(ft.bootstrap_new_thread if flag else None)

def busy(seconds):
    end = time.time() + seconds
    while time.time() < end:
        pass
"""


def run_idle(py, period, body):
    return run(py, SETUP + """
init(idle=%r, idle_cb=idle, hooks=hooks)
""" % period + body)


@pytest.mark.parametrize("py", matrix(since=(3, 7)))
def test_idle_calls_through_pending_calls(py):
    # The main thread is not debugged: only the idle thread's pending calls reach it.
    got = run_idle(py, 1.0, """
ft.set_debug_thread_cb(lambda tid: 0)
ft.set_use_idle_thread(1)
before = tasks()
ft.start_trace()
started = tasks()
busy(2.5)
ft.stop_trace()
print(json.dumps([started - before, len(calls), all(main for _, main in calls)]))
""")
    started, count, on_main = got
    assert started == 1 and count >= 2 and on_main


@pytest.mark.parametrize("py", matrix(since=(3, 7)))
def test_idle_calls_from_the_idle_thread_while_main_waits(py):
    got = run_idle(py, 1.0, """
def work():
    x = 1
    time.sleep(4.5)

ft.set_use_idle_thread(1)
ft.start_trace()
w = threading.Thread(target=work)
w.start()
time.sleep(4.5)
w.join()
ft.stop_trace()
print(json.dumps([main for _, main in calls]))
""")
    assert False in got


@pytest.mark.parametrize("py", matrix(since=(3, 7)))
def test_switched_off_the_thread_ends_within_a_tenth_of_the_period(py):
    got = run_idle(py, 5.0, """
ft.start_trace()
ft.set_use_idle_thread(1)
time.sleep(0.2)
running = tasks()
start = time.time()
ft.set_use_idle_thread(0)
while tasks() == running and time.time() - start < 5:
    time.sleep(0.005)
took = time.time() - start
ft.stop_trace()
print(json.dumps([running - tasks(), took < 0.5]))
""")
    assert got == [1, True]


@pytest.mark.parametrize("py", matrix(since=(3, 7)))
@pytest.mark.parametrize("with_atexit", [0, 1])
def test_the_program_exits_cleanly_while_the_idle_thread_runs(py, with_atexit):
    for _ in range(3):
        proc = py.run(PRELUDE_FOR_EXIT % (str(PYTHON_TREE), with_atexit), check=False,
                      timeout=60)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.strip().endswith("done")


PRELUDE_FOR_EXIT = """
import atexit, time, threading
sys.path.insert(0, %r)
import fasttracer as ft
def noop(*a): return None
ft.init(1.0, 2, noop, noop, noop, noop, noop, noop, noop, None, __import__, {})
if %d:
    atexit.register(ft.atexit_func)
ft.set_use_idle_thread(1)
ft.start_trace()
end = time.time() + 1.2
while time.time() < end:
    pass
print("done")
"""


@pytest.mark.parametrize("py", matrix(since=(3, 7)))
def test_a_forked_child_with_fork_ok_gets_its_own(py):
    got = run_idle(py, 1.0, """
ft.set_debug_thread_cb(lambda tid: 0)
ft.set_use_idle_thread(1)
ft.start_trace()
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    alone = tasks()
    ft.fork_ok()
    mine = tasks()
    del calls[:]
    busy(2.5)
    os.write(w, json.dumps([alone, mine, len(calls), all(p == os.getpid() for p, _ in calls)]).encode())
    os._exit(0)
os.waitpid(pid, 0)
child = json.loads(os.read(r, 1000).decode())
parent = tasks()
ft.stop_trace()
print(json.dumps([child, parent]))
""")
    (alone, mine, count, own), parent = got
    assert (alone, mine, parent) == (1, 2, 2)
    assert count >= 2 and own


@pytest.mark.parametrize("py", matrix(since=(3, 7)))
def test_a_period_under_one_tick_queues_nothing(py):
    got = run_idle(py, 0.5, """
ft.set_debug_thread_cb(lambda tid: 0)
ft.set_use_idle_thread(1)
ft.start_trace()
running = tasks()
busy(1.5)
ft.stop_trace()
print(json.dumps([running, calls]))
""")
    assert got == [2, []]


@pytest.mark.parametrize("py", matrix(until=(3, 6)))
def test_no_idle_thread_before_3_7(py):
    got = run_idle(py, 1.0, """
ft.set_use_idle_thread(1)
ft.start_trace()
print(json.dumps([ft.get_use_idle_thread(), tasks()]))
ft.stop_trace()
""")
    assert got == [0, 1]


# Lines 4 to 23 each set n; line 25 never runs.
COUNTED = "n = 0\ndef f():\n    global n\n" + "".join("    n = %d\n" % i for i in range(1, 21)) + \
    "    if n < 0:\n        n = -1\n    return n\n"


@pytest.mark.parametrize("py", matrix())
def test_an_event_counts_once_toward_the_idle_call(py, tmp_path):
    # The idle call comes after a fixed number of events; a line of a frame with a
    # trace function of its own (a breakpoint in its code) is one event, as elsewhere.
    (tmp_path / "counted.py").write_text(COUNTED)
    got = run_idle(py, 1.0, """
import sys
sys.path.insert(0, %r)
import counted
where = []
def session(with_break):
    # In a fresh frame each time: the events before f's are the same in both.
    init(idle=1.0, idle_cb=lambda: where.append(counted.n))
    if with_break:
        ft.set_break(os.path.realpath(counted.__file__), "", 25, 1, 0, None, 0)
    ft.start_trace()
    counted.f()
    ft.stop_trace()
    ft.clear_all_breaks()
for with_break in (0, 1):
    session(with_break)
    where.append("|")
print(json.dumps(where))
""" % str(tmp_path))
    cut = got.index("|")
    assert got[:1] == got[cut + 1:cut + 2] != []
