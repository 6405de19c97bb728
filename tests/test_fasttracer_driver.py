"""fasttracer stepping real programs under the debugger's stand-in driver, under every
interpreter of the matrix.  Each program stops first at breakpoint() (before 3.7 the
driver's builtin of that name is the tracer's hook itself); the driver answers every
stop from a script guarded by the expected function and line, so a wrong stop fails
the run."""
import json
import os
import subprocess
import textwrap

import pytest

from conftest import PYTHON_TREE
from interpreters import matrix

DRIVER = PYTHON_TREE / "tserver" / "tracerdriver.py"
STOP_KINDS = ("line", "return", "exception")


def drive(py, tmp_path, program, script, options=(), files=None, expect_rc=0):
    for name, text in dict(files or {}, **{"prog.py": program}).items():
        (tmp_path / name).write_text(textwrap.dedent(text).lstrip("\n"))
    (tmp_path / "script.json").write_text(json.dumps(script))
    log = tmp_path / "log.jsonl"
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP")}
    env.update(PYTHONPATH=str(PYTHON_TREE), PYTHONDONTWRITEBYTECODE="1")
    proc = subprocess.run([str(py.path), str(DRIVER), "--log", str(log), "--script",
                           str(tmp_path / "script.json")] + list(options)
                          + [str(tmp_path / "prog.py")],
                          capture_output=True, text=True, env=env, timeout=120, cwd=str(tmp_path))
    records = [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []
    failures = [r["text"] for r in records if r["kind"] == "failure"]
    assert not failures and proc.returncode == expect_rc, (failures, proc.stdout, proc.stderr)
    # What happened while tracing, without the initial scan's module registrations.
    start = next(i for i, r in enumerate(records) if r["kind"] == "thread_hooks")
    return proc, records[start + 1:]


def stops(records):
    return [(r["kind"], r["func"], r["line"]) for r in records if r["kind"] in STOP_KINDS]


def at(line, func="main", kind="line", *do):
    return {"kind": kind, "at": [func, line], "do": list(do)}


CALLS = """
def add(a, b):
    c = a + b
    return c

def main():
    breakpoint()
    x = add(1, 2)
    y = add(x, 3)
    return y

main()
"""

LOOP = """
def loop(n):
    total = 0
    for i in range(n): total += i
    return total

def main():
    breakpoint()
    a = 1
    b = 2
    c = 3
    d = loop(4)
    return d

main()
"""

GENERATOR = """
def gen():
    yield 1
    yield 2

def main():
    g = gen()
    breakpoint()
    a = next(g)
    b = next(g)
    return a + b

main()
"""

STOP_ITERATION = """
def main():
    it = iter([])
    try:
        breakpoint()
        next(it)
    except StopIteration:
        pass
    return 1

main()
"""

HANDLED = """
def main():
    breakpoint()
    try:
        {}["k"]
    except KeyError:
        pass
    return 2

main()
"""

# (id, program, script, the stops as (kind, function, line))
SCENARIOS = [
    ("into-over-return-out", CALLS,
     [at(6, "main", "line", "step_over"), at(7, "main", "line", "step_into"),
      at(2, "add", "line", "step_over"), at(3, "add", "line", "step_over"),
      at(3, "add", "return", "step_into"), at(8, "main", "line", "step_into"),
      at(2, "add", "line", "step_out"), at(3, "add", "return", "step_out"),
      at(9, "main", "line", "stop"), at(9, "main", "return", "continue_run")],
     [("line", "main", 6), ("line", "main", 7), ("line", "add", 2), ("line", "add", 3),
      ("return", "add", 3), ("line", "main", 8), ("line", "add", 2), ("return", "add", 3),
      ("line", "main", 9), ("return", "main", 9)]),
    ("range-line-frame", LOOP,
     [at(7, "main", "line", ["step_over_line_range", 8, 9]), at(10, "main", "line", "step_over"),
      at(11, "main", "line", "step_into"), at(2, "loop", "line", "step_over"),
      at(3, "loop", "line", "step_over_line"), at(4, "loop", "line", ["step_out_to_frame", 1]),
      at(12, "main", "line", "continue_run")],
     [("line", "main", 7), ("line", "main", 10), ("line", "main", 11), ("line", "loop", 2),
      ("line", "loop", 3), ("line", "loop", 4), ("line", "main", 12)]),
    ("generator-yield-at-return-frame", GENERATOR,
     [at(7, "main", "line", "step_over"), at(8, "main", "line", "step_into"),
      at(2, "gen", "line", "step_over"), at(3, "gen", "line", "continue_run")],
     [("line", "main", 7), ("line", "main", 8), ("line", "gen", 2), ("line", "gen", 3)]),
    ("stop-iteration-ends-a-step", STOP_ITERATION,
     [at(4, "main", "line", "step_over"), at(5, "main", "line", "continue_run")],
     [("line", "main", 4), ("line", "main", 5)]),
    ("stop-iteration-outside-stepping", STOP_ITERATION,
     [at(4, "main", "line", "continue_run")],
     [("line", "main", 4)]),
    ("handled-exception-mode-2", HANDLED,
     [at(2, "main", "line", "continue_run")],
     [("line", "main", 2)]),
    ("handled-exception-mode-1", HANDLED,
     [at(2, "main", "line", ["exception_mode", 1], "continue_run"),
      at(4, "main", "exception", "continue_run")],
     [("line", "main", 2), ("exception", "main", 4)]),
]


@pytest.mark.parametrize("py", matrix())
@pytest.mark.parametrize("name,program,script,expected", SCENARIOS,
                         ids=[s[0] for s in SCENARIOS])
def test_stepping(py, tmp_path, name, program, script, expected):
    _, records = drive(py, tmp_path, program, script)
    assert stops(records) == expected
    stopped = [r for r in records if r["kind"] in STOP_KINDS]
    # Every callback runs with the debug-server lock, stopped in the frame it is given.
    assert all(r["held"] == 1 and r["curr"] for r in stopped)
    if name == "into-over-return-out":
        assert [r["value"] for r in stopped if r["kind"] == "return"] == ["3", "6", "6"]


@pytest.mark.parametrize("py", matrix())
def test_raise_exception_at_a_stop(py, tmp_path):
    proc, records = drive(py, tmp_path, """
        def main():
            breakpoint()
            x = 1
            return x

        try:
            main()
        except KeyError as e:
            print("caught %s" % e)
    """, [at(2, "main", "line", ["raise_exception", "KeyError", "injected"], "continue_run")])
    assert stops(records) == [("line", "main", 2)]
    assert "caught" in proc.stdout and "'injected'" in proc.stdout


@pytest.mark.parametrize("py", matrix())
def test_unhandled_exception_leaves_the_bottom_frame(py, tmp_path):
    # The bottom frame of the main thread is the driver's own outermost frame: the
    # exception is reported once, as leaving it (before 3.11 at the raise reaching it,
    # from 3.11 as it is left), and quit_cb follows.
    proc, records = drive(py, tmp_path, """
        def main():
            breakpoint()
            raise ValueError("boom")

        main()
    """, [at(2, "main", "line", "continue_run"), {"kind": "exception", "do": ["continue_run"]}],
        expect_rc=1)
    exceptions = [r for r in records if r["kind"] == "exception"]
    assert [(r["exc"], r["exiting"], r["file"]) for r in exceptions] == \
        [("ValueError", 1, "tracerdriver.py")]
    kinds = [r["kind"] for r in records]
    assert kinds.index("quit") > kinds.index("exception")
    assert "ValueError: boom" in proc.stderr


THREADS = """
import sys, threading, time

def worker():
    return 1

def main():
    t = threading.Thread(target=worker, name="w1")
    t.start()
    t.join()
    # Python 2's join returns before the thread leaves its bottom frame; its count of
    # running threads drops only after that.
    if sys.version_info[0] == 2:
        import thread
        deadline = time.time() + 30
        while thread._count() and time.time() < deadline:
            time.sleep(0.001)

main()
"""


@pytest.mark.parametrize("py", matrix())
@pytest.mark.parametrize("options,expected", [
    ((), ["_bootstrap"]),
    (("--autoquit", "0"), []),
    (("--ignore-thread", "w1"), []),
], ids=["autoquit", "no-autoquit", "policy-0"])
def test_quit_when_a_threads_bottom_frame_is_left(py, tmp_path, options, expected):
    _, records = drive(py, tmp_path, THREADS, [], options)
    quits = [r for r in records if r["kind"] == "quit"]
    # The thread is named after its target; the interpreter may run more code on it
    # after its bootstrap frame (finalizers), each a bottom frame of its own.
    # (Python 2 names it "__bootstrap".)
    assert [q["left"].lstrip("_") for q in quits if q["left"].lstrip("_") == "bootstrap"] == \
        [e.lstrip("_") for e in expected]
    assert all(q["thread"] == "worker" for q in quits)
    if options == ("--autoquit", "0") or options == ("--ignore-thread", "w1"):
        assert quits == []


@pytest.mark.parametrize("py", matrix())
def test_a_thread_is_traced_from_its_first_frame(py, tmp_path):
    _, records = drive(py, tmp_path, """
        import threading

        def worker():
            breakpoint()
            a = 1
            return a

        def main():
            t = threading.Thread(target=worker)
            t.start()
            t.join()

        main()
    """, [at(4, "worker", "line", "step_over"), at(5, "worker", "line", "continue_run")])
    stopped = [r for r in records if r["kind"] in STOP_KINDS]
    assert stops(records) == [("line", "worker", 4), ("line", "worker", 5)]
    assert [r["thread"] for r in stopped] == ["worker", "worker"]


SPIN = """
import threading, time

progress = [0]
done = []

def spin():
    while not done:
        progress[0] += 1
        time.sleep(0.001)

def main():
    t = threading.Thread(target=spin)
    t.start()
    while progress[0] < 5:
        time.sleep(0.001)
    breakpoint()
    done.append(1)
    t.join()

main()
"""


@pytest.mark.parametrize("py", matrix())
@pytest.mark.parametrize("debug_all", [1, 0])
def test_other_threads_wait_while_one_is_stopped(py, tmp_path, debug_all):
    _, records = drive(py, tmp_path, SPIN,
                       [at(16, "main", "line", ["watch", "progress", 0.3], "continue_run")],
                       ("--debug-all-threads", str(debug_all)))
    moved = [r["moved"] for r in records if r["kind"] == "watch"]
    assert len(moved) == 1
    if debug_all:
        assert moved[0] <= 1  # at most the step it was in when the stop began
    else:
        assert moved[0] > 5


@pytest.mark.parametrize("py", matrix())
def test_a_record_removed_while_held_lives_until_released(py, tmp_path):
    _, records = drive(py, tmp_path, """
        def main():
            breakpoint()
            x = 1
            breakpoint()
            return x

        main()
    """, [at(2, "main", "line", "drop_record", "step_over"),
          at(4, "main", "line", "continue_run")])
    assert [(r["before"], r["after"]) for r in records if r["kind"] == "drop_record"] == \
        [(True, False)]
    # The thread's new record is not tracing yet: no stop at line 3, only the next hook.
    assert stops(records) == [("line", "main", 2), ("line", "main", 4)]


@pytest.mark.parametrize("py", matrix())
def test_import_cb_once_per_import_statement(py, tmp_path):
    _, records = drive(py, tmp_path, """
        import os
        import os

        def f():
            import os.path

        f()
        f()
    """, [])
    end = next(i for i, r in enumerate(records) if r["kind"] == "thread_hooks")
    imports = [r["module"] for r in records[:end] if r["kind"] == "import"]
    assert imports == ["os", "os", "os", "os"]


@pytest.mark.parametrize("py", matrix())
def test_new_imports_list_with_a_reload(py, tmp_path):
    _, records = drive(py, tmp_path, """
        import helper
        try:
            from importlib import reload
        except ImportError:
            pass
        reload(helper)
        exec("x = 1")
        breakpoint()
    """, [at(8, "<module>", "line", "new_imports", "new_imports", "continue_run")],
        files={"helper.py": "VALUE = 1\n"})
    lists = [r["files"] for r in records if r["kind"] == "new_imports"]
    # Code run from a string has a pseudo file name: never listed.
    assert [f for f in lists[0] if f in ("prog.py", "helper.py", "<string>")] == \
        ["prog.py", "helper.py", "helper.py"]
    assert lists[1] == []


# The main thread is named after its outermost frame of the program once a call has five
# frames of the program under it; the stop at the end shows whether that happened.
NAMING_PARTS = """
def look():
    breakpoint()
    return 0

def h():
    return 1

def g():
    h()
    yield 1
    h()
    yield 2

def a(then):
    return b(then)

def b(then):
    return then()
"""


@pytest.mark.parametrize("py", matrix())
@pytest.mark.parametrize("name, steps, expected", [
    # Two and three frames deep: too shallow.
    ("shallow", "h()\nnext(g())\n", None),
    # A caller first counted shallow, then the base of a deep enough chain.
    ("deeper from the same caller", "h()\na(lambda: a(h))\n", "<module>"),
    # A generator first resumed from the top, then from deeper: a call it makes counts
    # the frames under its new resumption, not its first.
    ("generator resumed deeper", "it = g()\nnext(it)\na(lambda: next(it))\n", "<module>"),
    # Calls made from native code (map, sum) count the frames of the program under it.
    ("shallow through native callers", "h()\nsum(g())\nlist(map(lambda x: h(), [1]))\n",
     None),
    ("deeper through native callers",
     "h()\nsum(g())\nlist(map(lambda x: a(lambda: sum(g())), [1]))\n", "<module>"),
])
def test_thread_name_from_the_depth_of_each_call(py, tmp_path, name, steps, expected):
    if py.version < (3, 0):
        # On 2.7 the driver's own log writing runs the json module under the tracer, deep
        # enough to name the thread first; a name once given stays.
        expected = "dumps"
    program = NAMING_PARTS + "\n" + steps + "look()\n"
    _, records = drive(py, tmp_path, program, [at(2, "look", "line", "continue_run")])
    stopped = [r for r in records if r["kind"] in STOP_KINDS]
    assert [(r["func"], r["thread"]) for r in stopped] == [("look", expected)]
