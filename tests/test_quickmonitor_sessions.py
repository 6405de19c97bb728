"""Debugging sessions under sys.monitoring: the scripted debugger stand-in mondriver.py
runs real programs with quickmonitor's first callback (and with the same decisions made
in Python), under every interpreter that has the monitoring interface.  The standard
library's bdb, driven by the same script, is the oracle of where a session stops.  The
driver itself fails a session when its own code reaches its second callback or when an
event comes back where it answered DISABLE since the last restart."""
import json
import os
import subprocess
import textwrap

import pytest

from conftest import PYTHON_TREE, ROOT
from test_quickmonitor import MONITORING

DRIVER = PYTHON_TREE / "tserver" / "mondriver.py"
ORACLE = ROOT / "tests" / "bdboracle.py"

PROG = """
import threading
import helper


def loop(n):
    total = 0
    for i in range(n):
        total += i
    return total


def guarded(x):
    try:
        return helper.risky(x)
    except ValueError:
        return 0


def main():
    a = loop(3)
    b = helper.fact(3)
    c = sum(helper.squares(3))
    d = guarded(-1)
    out = []
    t = threading.Thread(target=helper.background, args=(out,))
    t.start()
    t.join()
    return a + b + c + d + out[0]


main()
"""

HELPER = """
def fact(n):
    if n <= 1:
        return 1
    return n * fact(n - 1)


def squares(n):
    for i in range(n):
        yield i * i


def risky(x):
    if x < 0:
        raise ValueError(x)
    return x


def background(out):
    total = 0
    for i in range(50):
        total += i
    out.append(total)
"""

FILES = {"prog.py": PROG, "helper.py": HELPER}


def env():
    e = {k: v for k, v in os.environ.items()
         if k not in ("PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP")}
    e.update(PYTHONPATH=str(PYTHON_TREE), PYTHONDONTWRITEBYTECODE="1")
    return e


def write_files(tmp_path, files):
    for name, text in files.items():
        (tmp_path / name).write_text(textwrap.dedent(text).lstrip("\n"))


def session(py, tmp_path, tool, script, breaks=(), options=(), name="driver", files=FILES):
    """Runs PROG under `tool` (the driver or the oracle, as a list of the script and
    its first arguments) with the script and breakpoints (file:fragment, the line of
    the fragment); returns the records.  Any failure record fails the test."""
    (tmp_path / (name + ".json")).write_text(json.dumps(script))
    log = tmp_path / (name + ".jsonl")
    args = [str(py.path)] + [str(a) for a in tool] + [
        "--log", str(log), "--script", str(tmp_path / (name + ".json"))] + list(options)
    for spec in breaks:
        args += ["--break", "%s:%d" % (tmp_path / spec[0], line_of(spec, files))]
    proc = subprocess.run(args + [str(tmp_path / "prog.py")], capture_output=True, text=True,
                          env=env(), timeout=120, cwd=str(tmp_path))
    records = [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []
    failures = [r["text"] for r in records if r["kind"] == "failure"]
    assert not failures and proc.returncode == 0, (name, failures, proc.stdout, proc.stderr)
    return records


def line_of(spec, files=FILES):
    """The line of a file holding a fragment of text."""
    name, fragment = spec
    lines = textwrap.dedent(files[name]).lstrip("\n").splitlines()
    found = [i + 1 for i, text in enumerate(lines) if fragment in text]
    assert len(found) == 1, spec
    return found[0]


def stops(records):
    return [(r["file"], r["func"], r["line"]) for r in records if r["kind"] == "line"]


def resolve(script):
    """A script's actions with their (file, fragment) places turned into paths and lines."""
    out = []
    for actions in script:
        out.append({"do": [[a[0], a[1][0], line_of(a[1])] if a[0] in ("break", "clear") else a
                           for a in ([x] if isinstance(x, str) else x for x in actions)]})
    return out


# (id, breakpoints, the actions at each stop)
SESSIONS = [
    ("over-a-whole-function", [("prog.py", "a = loop(3)")],
     [["step_over"]] * 8 + [["continue_run"]]),
    ("into-over-out", [("prog.py", "a = loop(3)")],
     [["step_into"], ["step_over"], ["step_over"], ["step_out"], ["step_into"],
      ["step_over"], ["step_into"], ["step_out"], ["step_into"], ["step_over"], ["step_over"],
      ["continue_run"]]),
    ("loop-breakpoint-cleared", [("prog.py", "total += i")],
     [["continue_run"], ["continue_run"], [["clear", ("prog.py", "total += i")],
                                           "continue_run"]]),
    ("recursion", [("helper.py", "return n * fact")],
     [["continue_run"], ["step_into"], ["step_over"], ["step_over"], ["continue_run"]]),
    ("generator", [("prog.py", "c = sum(")],
     [["step_into"], ["step_over"], ["step_over"], ["step_over"], ["step_over"],
      ["continue_run"]]),
    ("caught-exception", [("helper.py", "raise ValueError")],
     [["step_over"], ["step_over"], ["step_over"], ["step_over"], ["continue_run"]]),
    ("break-set-at-a-stop", [("prog.py", "a = loop(3)")],
     [[["break", ("helper.py", "if x < 0")], "continue_run"],
      [["clear", ("helper.py", "if x < 0")], "step_over"], ["continue_run"]]),
    ("second-thread", [("prog.py", "t.start()")],
     [["step_over"], ["step_over"], ["continue_run"]]),
]


def oracles(py):
    yield "settrace"
    if py.version >= (3, 14):
        yield "monitoring"


@pytest.mark.parametrize("py", MONITORING)
@pytest.mark.parametrize("name, breaks, script", SESSIONS, ids=[s[0] for s in SESSIONS])
def test_stops_equal_those_of_bdb(py, tmp_path, name, breaks, script):
    write_files(tmp_path, FILES)
    script = resolve(script)
    got = {}
    for first in ("c", "python"):
        records = session(py, tmp_path, [DRIVER, "--first", first], script, breaks,
                          name="driver-" + first)
        got[first] = stops(records)
        assert [r["thread"] for r in records if r["kind"] == "line"] == \
            ["MainThread"] * len(script)
    for backend in oracles(py):
        records = session(py, tmp_path, [ORACLE, PYTHON_TREE / "tserver"], script, breaks,
                          ["--backend", backend], name="bdb-" + backend)
        got[backend] = stops(records)
    assert len(got["c"]) == len(script)
    assert all(v == got["settrace"] for v in got.values()), got


def session_end(records):
    return [r for r in records if r["kind"] == "session"]


HOT = """
def hot(counts, word):
    i = 0
    while i < len(word):
        counts[word[i]] = counts.get(word[i], 0) + 1
        i += 1
    if not word:
        counts.clear()


def main():
    counts = {}
    for _ in range(200):
        hot(counts, "monitoring")
    done = 1
    return done


main()
"""


@pytest.mark.parametrize("py", MONITORING)
@pytest.mark.parametrize("first", ["c", "python"])
@pytest.mark.parametrize("where", ["elsewhere", "never-run line"])
def test_disabled_code_raises_no_further_events(py, tmp_path, first, where):
    # 200 calls of ten iterations: every place of `hot` answered DISABLE once (the loop's
    # condition is two of them) would come
    # back thousands of times; with a breakpoint on a line of `hot` that never runs, the
    # first callback answers its lines itself.
    files = {"prog.py": HOT}
    write_files(tmp_path, files)
    bp = {"elsewhere": "done = 1", "never-run line": "counts.clear()"}[where]
    script = [{"do": ["continue_run"]}] if where == "elsewhere" else []
    records = session(py, tmp_path, [DRIVER, "--first", first], script, [("prog.py", bp)],
                      name="hot", files=files)
    (end,) = session_end(records)
    assert end["second_calls"] < 200, end


SPIN = """
import threading
import time

progress = [0, 0]
done = []


def spin(k):
    while not done:
        progress[k] += 1
        time.sleep(0.001)


def main():
    workers = [threading.Thread(target=spin, args=(k,), name="w%d" % k) for k in (0, 1)]
    for w in workers:
        w.start()
    while min(progress) < 5:
        time.sleep(0.001)
    done.append(1)
    for w in workers:
        w.join()


main()
"""


@pytest.mark.parametrize("py", MONITORING)
@pytest.mark.parametrize("first", ["c", "python"])
def test_suspended_threads_run_no_line_until_resumed(py, tmp_path, first):
    files = {"prog.py": SPIN}
    write_files(tmp_path, files)
    script = [{"at": ["main", line_of(("prog.py", "done.append(1)"), files)],
               "do": [["watch", "progress", 0.2], "suspend", ["watch", "progress", 0.3],
                      "resume", ["watch", "progress", 0.2], "continue_run"]}]
    records = session(py, tmp_path, [DRIVER, "--first", first], script,
                      [("prog.py", "done.append(1)")], files=files)
    free, held, resumed = [r["moved"] for r in records if r["kind"] == "watch"]
    assert min(free) > 5 and min(resumed) > 5
    assert max(held) <= 1  # at most the line each was in when suspended
    assert [r["threads"] for r in records if r["kind"] in ("suspend", "resume")] == \
        [["w0", "w1"], ["w0", "w1"]]
    (end,) = session_end(records)
    assert end["locks_free"] and end["stops"] == 1


@pytest.mark.parametrize("py", MONITORING)
def test_a_breakpoint_stops_another_thread(py, tmp_path):
    write_files(tmp_path, FILES)
    records = session(py, tmp_path, [DRIVER], [{"do": ["step_over"]}, {"do": ["continue_run"]}],
                      [("helper.py", "total = 0")])
    assert stops(records) == [("helper.py", "background", 19), ("helper.py", "background", 20)]
    assert [r["thread"] for r in records if r["kind"] == "line"] == \
        ["Thread-1 (background)"] * 2


@pytest.mark.parametrize("py", MONITORING)
def test_repeated_sessions_keep_memory_flat(py, tmp_path):
    write_files(tmp_path, FILES)
    name, breaks, script = SESSIONS[1]
    records = session(py, tmp_path, [DRIVER, "--repeat", 30], resolve(script), breaks)
    ends = session_end(records)
    assert [e["stops"] for e in ends] == [len(script)] * 30
    memory = [e["memory"] for e in ends]
    # The interpreter's own caches settle over the first sessions; a record, frame or
    # thread kept per session would add kilobytes each time.
    assert memory[-1] - memory[19] < 10 * 4096, memory


@pytest.mark.parametrize("py", MONITORING)
@pytest.mark.parametrize("module", ["quickmonitor", "tserver.xquickmonitor"])
def test_either_monitoring_module_serves_the_driver(py, tmp_path, module):
    write_files(tmp_path, FILES)
    name, breaks, script = SESSIONS[1]
    records = session(py, tmp_path, [DRIVER, "--module", module], resolve(script), breaks)
    assert len(stops(records)) == len(script)


# Imports that load many modules, among them two empty packages (whose code objects are
# equal though their files differ); pygments where the interpreter has it.
IMPORTS = """
import concurrent.futures
import email.mime.text
import importlib.metadata
import json
import logging.handlers
try:
    from pygments.lexers import PythonLexer
except ImportError:
    PythonLexer = None


def main():
    names = sorted(json.loads('{"b": 1, "a": 2}'))
    return names


main()
"""


@pytest.mark.parametrize("py", MONITORING)
@pytest.mark.parametrize("module, first", [
    ("quickmonitor", "c"), ("quickmonitor", "python"), ("tserver.xquickmonitor", "c")])
def test_session_over_an_import_heavy_program(py, tmp_path, module, first):
    files = {"prog.py": IMPORTS}
    write_files(tmp_path, files)
    script = [{"do": ["step_over"]}, {"do": ["continue_run"]}]
    records = session(py, tmp_path, [DRIVER, "--module", module, "--first", first], script,
                      [("prog.py", "names = sorted(")], files=files)
    assert stops(records) == [("prog.py", "main", line_of(("prog.py", f), files))
                              for f in ("names = sorted(", "return names")]
