"""The cost of debugging under sys.monitoring with quickmonitor's first callback: the
method-calls workload (200,000 calls of a function summing i * 2 over range(3), with a
line in it that never runs) timed by the program itself (the fastest of five runs in
one call), each configuration in a fresh child, five rounds interleaved, medians as
ratios to the untraced run:

  (a) attached, no breakpoint
  (b) a breakpoint in another function
  (c) a breakpoint on the never-run line, so every line of the hot function meets the
      first callback
  (d) stepping over the line that runs each timed call

Peers in the same run: the driver with the same decisions made by a Python first
callback, the standard library's bdb on its monitoring and settrace backends, and
debugpy through bench/dapclient.py; a peer more than ten times slower than untraced
runs a tenth of the calls, its time scaled up.
Targets: (a) and (b) at most 1.05x untraced, (d) 1.1x, and in (c) quickmonitor adds at
most half the time the Python first callback adds."""
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
PYTHON_TREE = ROOT / "build" / "python"
DRIVER = PYTHON_TREE / "tserver" / "mondriver.py"
ORACLE = ROOT / "tests" / "bdboracle.py"
CALLS = 200000
ROUNDS = 5

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import common  # noqa: E402
import dapclient  # noqa: E402

WORKLOAD, LINES = common.method_calls_program(never_run_line=True, pick="min")

# (label, breakpoint line or None, script for the driver)
CONFIGS = [
    ("(a) attached, no breakpoint", None, []),
    ("(b) breakpoint in another function", LINES["return 0"], []),
    ("(c) breakpoint on the never-run line", LINES["total = -1"], []),
    ("(d) stepping over the timed calls", LINES["times.append(timed(k))"],
     [{"do": ["step_over"]}, {"do": ["continue_run"]}] * 5),
]


class Tool:
    def __init__(self, name, argv, scale=1, why_not=None):
        self.name, self.argv, self.scale, self.why_not = name, argv, scale, why_not

    def scale_in(self, label):
        """The share of the calls it runs in a configuration (more than ten times
        slower than untraced: a tenth)."""
        return 10 if label == CONFIGS[2][0] and self.name != "quickmonitor" else self.scale


def tools(work):
    found = [
        Tool("quickmonitor", [DRIVER, "--first", "c"]),
        Tool("Python first callback", [DRIVER, "--first", "python"]),
        Tool("bdb monitoring", [ORACLE, PYTHON_TREE / "tserver", "--backend", "monitoring"],
             scale=10, why_not=None if sys.version_info >= (3, 14) else "before 3.14"),
        Tool("bdb settrace", [ORACLE, PYTHON_TREE / "tserver", "--backend", "settrace"],
             scale=10),
    ]
    try:
        import debugpy  # noqa: F401
        why = None
    except ImportError:
        why = "python3-debugpy is not installed"
    found.append(Tool("debugpy", [], why_not=why))
    return found


def child_env():
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP")}
    env.update(PYTHONPATH=str(PYTHON_TREE), PYTHONDONTWRITEBYTECODE="1",
               PYDEVD_DISABLE_FILE_VALIDATION="1")
    return env


def run_once(work, tool, breakpoint_line, script, scale=1):
    """The program's own time for its calls, in seconds (scaled to CALLS)."""
    prog = work / "workload.py"
    args = [sys.executable]
    calls = CALLS // scale
    if tool is not None and tool.name == "debugpy":
        rc, out, err, _ = dapclient.debugpy_session(
            sys.executable, str(prog), [str(calls)],
            [breakpoint_line] if breakpoint_line else [], bool(script), env=child_env(),
            cwd=str(work), timeout=600)
        return parse_elapsed(tool, rc, out, err) * CALLS / calls
    if tool is not None:
        script_path = work / "script.json"
        script_path.write_text(json.dumps(script))
        args += [str(a) for a in tool.argv] + ["--log", str(work / "log.jsonl"),
                                               "--script", str(script_path)]
        if breakpoint_line is not None:
            args += ["--break", "%s:%d" % (prog, breakpoint_line)]
    proc = subprocess.run(args + [str(prog), str(calls)], capture_output=True, text=True,
                          env=child_env(), cwd=str(work), timeout=600)
    return parse_elapsed(tool, proc.returncode, proc.stdout, proc.stderr) * CALLS / calls


def parse_elapsed(tool, rc, out, err):
    lines = [line for line in out.splitlines() if line.startswith("ELAPSED ")]
    if rc != 0 or len(lines) != 1:
        raise RuntimeError("%s failed (%d): %s%s" % (tool.name if tool else "untraced",
                                                     rc, out, err[-2000:]))
    return float(lines[0].split()[1])


def main():
    # Every child on one processor: on a shared machine the processors' speeds differ
    # from one moment to the next more than the figures measured here.
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {max(os.sched_getaffinity(0))})
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        (work / "workload.py").write_text(WORKLOAD)
        peers = tools(work)
        live = [t for t in peers if t.why_not is None]
        times = {}
        for _ in range(ROUNDS):
            for label, line, script in CONFIGS:
                times.setdefault((label, None), []).append(run_once(work, None, None, []))
                for tool in live:
                    times.setdefault((label, tool.name), []).append(
                        run_once(work, tool, line, script, tool.scale_in(label)))
    # Each run against the untraced run just before it in the same round.
    med = {k: statistics.median(v) for k, v in times.items()}
    ratio = {(label, name): statistics.median(t / b for t, b in zip(v, times[(label, None)]))
             for (label, name), v in times.items() if name is not None}
    print("bench_monitor: %d calls of work(3) under sys.monitoring, median of %d children "
          "per cell, ratio to untraced in the same round (Python %s)"
          % (CALLS, ROUNDS, sys.version.split()[0]))
    for tool in peers:
        if tool.why_not:
            print("  %s: skipped, %s" % (tool.name, tool.why_not))
        elif tool.scale != 1:
            print("  %s: %d calls, time scaled up %dx" % (tool.name, CALLS // tool.scale,
                                                        tool.scale))
    print("  in (c) every peer runs %d calls, time scaled up 10x" % (CALLS // 10))
    header = "%-38s %10s" % ("configuration", "untraced")
    for tool in live:
        header += " %22s" % tool.name
    print(header)
    for label, _, _ in CONFIGS:
        row = "%-38s %8.1fms" % (label, med[(label, None)] * 1e3)
        for tool in live:
            row += " %12.1fms %6.2fx" % (med[(label, tool.name)] * 1e3, ratio[(label, tool.name)])
        print(row)
    print("targets:")
    for label, target in ((CONFIGS[0][0], 1.05), (CONFIGS[1][0], 1.05), (CONFIGS[3][0], 1.1)):
        r = ratio[(label, "quickmonitor")]
        print("  %-38s quickmonitor %.2fx untraced, target %.2fx: %s"
              % (label, r, target, "met" if r <= target else "MISSED"))
    label = CONFIGS[2][0]
    ours, python = ratio[(label, "quickmonitor")] - 1, ratio[(label, "Python first callback")] - 1
    print("  %-38s quickmonitor adds %.2fx the untraced time, the Python first callback "
          "%.2fx (%.2f of it), target at most 0.5: %s"
          % (label, ours, python, ours / python, "met" if ours <= 0.5 * python else "MISSED"))

if __name__ == "__main__":
    main()
