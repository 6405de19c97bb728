"""fasttracer started and stopped from one thread while other threads start, trace and
end: each run in its own interpreter with a time limit, a crash failing the test."""
import textwrap

import pytest

from conftest import PYTHON_TREE
from interpreters import matrix

# A toggler thread stops and starts tracing (and edits breakpoints, which walks every
# thread's frames) while rounds of workers run, every third starting and joining one
# more thread; each worker leaves its record as the debugger's thread hook does.  A short
# switch interval lets threads end in the middle of the toggler's walks.
SCENARIO = """
import os, threading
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

def toggler():
    while not done:
        ft.stop_trace()
        ft.start_trace()
        ft.clear_all_breaks()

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

ROUNDS = 60


@pytest.mark.parametrize("py", matrix())
def test_start_and_stop_from_a_thread_while_threads_come_and_go(py):
    proc = py.run(SCENARIO % (str(PYTHON_TREE), ROUNDS), check=False, timeout=600)
    assert (proc.returncode, proc.stdout.strip().splitlines()[-1:]) == (0, ['"ended"']), \
        proc.stderr[-3000:]
