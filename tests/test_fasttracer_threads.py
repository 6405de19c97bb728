"""fasttracer started and stopped from one thread while other threads start, trace and
end: each run in its own interpreter with a time limit, a crash failing the test."""
import textwrap

import pytest

from conftest import PYTHON_TREE
from interpreters import matrix

# A toggler thread acts on the tracer in a loop while rounds of workers run, every third
# starting and joining one more thread; each worker leaves its record as the debugger's
# thread hook does.  A short switch interval lets threads end in the middle of the
# toggler's walks.  The old interpreter lock (no switch interval) passes only at a check
# interval and mostly back to the thread that let it go, so there the toggler, whose calls
# hold it through whole walks, pauses a little after each pass for the workers to run.
SCENARIO = """
import os, threading, time
sys.path.insert(0, %r)
import fasttracer as ft

def noop(*args):
    return None

def checksum(name):
    return "%%08x" %% (sum(bytearray(name.encode("utf-8"))) & 0xffffffff)

ft.init(0.0, 2, noop, checksum, noop, noop, noop, noop, noop, None, __import__, {})
threading.settrace(ft.bootstrap_new_thread)
if hasattr(sys, "setswitchinterval"):
    sys.setswitchinterval(1e-5)
else:
    sys.setcheckinterval(1)
done = []

def policy(tstate_id):
    return sum(range(50)) and 1

def pause():
    if not hasattr(sys, "setswitchinterval"):
        time.sleep(0.0002)

def toggler():
    while not done:
%s
        pause()

def work(i):
    total = 0
    for k in range(200):
        total += k
    if i %% 3 == 0:
        t = threading.Thread(target=work, args=(1,))
        t.start()
        t.join()
    ft.thread_exiting()

ft.start_trace()
toggling = threading.Thread(target=toggler)
toggling.start()
for _ in range(%d):
    workers = [threading.Thread(target=work, args=(i,)) for i in range(20)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
done.append(1)
toggling.join()
ft.stop_trace()
print(json.dumps("ended"))
"""

# What the toggler does, and the rounds of workers it does it over.
TOGGLES = {
    # Stop and start, and a breakpoint edit, which walks every thread's frames.
    "stop-start": ("ft.stop_trace()\nft.start_trace()\nft.clear_all_breaks()", 60),
    # A reset empties the thread table while new threads ask the policy callback (Python
    # code, during which the reset runs) whether to trace them.
    "reset-policy": ("ft.reset()\nft.set_debug_thread_cb(policy)\nft.start_trace()", 30),
}


@pytest.mark.parametrize("toggle", sorted(TOGGLES))
@pytest.mark.parametrize("py", matrix())
def test_tracer_driven_from_a_thread_while_threads_come_and_go(py, toggle):
    body, rounds = TOGGLES[toggle]
    proc = py.run(SCENARIO % (str(PYTHON_TREE), textwrap.indent(body, " " * 8), rounds),
                  check=False, timeout=600)
    assert (proc.returncode, proc.stdout.strip().splitlines()[-1:]) == (0, ['"ended"']), \
        proc.stderr[-3000:]
