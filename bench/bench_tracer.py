"""The cost of debugging under fasttracer: the method-calls workload (200,000 calls of
a function summing i * 2 over range(3)), its figure the median of five runs timed by
the program itself, each debugger in a child of the same interpreter, in three
scenarios:

  no breakpoint;
  a breakpoint elsewhere: on a line of a function of the same file that never runs;
  stepping over: a breakpoint on the line that calls one timed run; each stop there
      steps over the run, the stop ending the step continues to the next run's.

Peers in the same run: untraced; the floor, the probe module's no-op C trace function
(what any trace-function tracer pays the interpreter); a no-op Python trace function;
bdb on its settrace backend (on 3.14 also on its monitoring backend); and on 3.14
debugpy, driven over the Debug Adapter Protocol by bench/dapclient.py.  A peer more
than ten times slower than untraced runs a tenth of the calls, its time scaled up.
3.14 first, then the pyenv interpreters present (all but debugpy).
Then the program shapes, each with no breakpoint, against untraced and the floor: the
same calls from main(); the same calls from module level (the loop and the timing at
the top of the script); work in a large imported standard-library stack (email, json);
many short-lived functions (a closure made and called per iteration); generators;
threads (four at once, each traced).
With --instructions (and --against another build's python tree, --jobs N, versions),
callgrind's instruction counts instead of times, the other build beside this one.
Goals: fasttracer at most 1.2x the floor in every scenario and shape; the project's goal
of at most 1.5x untraced with no breakpoint, which no trace-function tracer reaches where
the floor alone is above it."""
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
PYTHON_TREE = ROOT / "build" / "python"
TEST_EXT = ROOT / "build" / "testext"
PEERS = HERE / "tracerpeers.py"
CALLS = 200000
PYENV_VERSIONS = ["2.7.18", "3.6.15", "3.7.16", "3.8.18", "3.9.18", "3.10.13", "3.11.7",
                  "3.12.1", "3.13.0"]

sys.path.insert(0, str(HERE))
import common  # noqa: E402
import dapclient  # noqa: E402

WORKLOAD, LINES = common.method_calls_program(never_run_line=False, pick="median")
RUNS = 5

# (name, breakpoint line or None, whether each stop at it steps over)
SCENARIOS = [
    ("no breakpoint", None, False),
    ("breakpoint elsewhere", LINES["return 0"], False),
    ("stepping over", LINES["times.append(timed(k))"], True),
]
PEER_SCENARIO = {"no breakpoint": "none", "breakpoint elsewhere": "elsewhere",
                 "stepping over": "step"}


# The shapes' programs, read alike by 2.7 and every 3.x: each takes the call count,
# times five runs of its loop itself and prints "ELAPSED <seconds>" of the median.
SHAPE_TIMING = '''
import sys
import time

clock = getattr(time, "perf_counter", time.time)
k = int(sys.argv[1])
'''

SHAPE_REPORT = '''
times.sort()
print("ELAPSED %r" % times[2])
'''

WORK = '''
def work(n):
    total = 0
    for i in range(n):
        total += i * 2
    return total
'''

SHAPES = [
    ("calls from main()", WORKLOAD),
    ("calls from module level", SHAPE_TIMING + '''

''' + WORK + '''

times = []
for _ in range(5):
    t0 = clock()
    s = 0
    for _ in range(k):
        s += work(3)
    times.append(clock() - t0)
''' + SHAPE_REPORT),
    ("email and json stack", SHAPE_TIMING + '''
import email
import email.utils
import json

MESSAGE = "From: a@example.org\\nTo: b@example.org\\nSubject: s %d\\n\\nbody %d\\n"


def one(i):
    msg = email.message_from_string(MESSAGE % (i, i))
    record = {"to": msg["To"], "subject": msg["Subject"], "n": i,
              "addr": email.utils.parseaddr(msg["From"])}
    return len(json.loads(json.dumps(record))["subject"])


def main():
    times = []
    for _ in range(5):
        t0 = clock()
        for i in range(k // 200):
            one(i)
        times.append(clock() - t0)
    return times


times = main()
''' + SHAPE_REPORT),
    ("many short-lived functions", SHAPE_TIMING + '''

def make(i):
    def add(x):
        return x + i
    return add


def main():
    times = []
    for _ in range(5):
        t0 = clock()
        s = 0
        for i in range(k):
            s += make(i)(1)
        times.append(clock() - t0)
    return times


times = main()
''' + SHAPE_REPORT),
    ("generators", SHAPE_TIMING + '''

def numbers(n):
    for i in range(n):
        yield i * 2


def main():
    times = []
    for _ in range(5):
        t0 = clock()
        s = 0
        for _ in range(k):
            s += sum(numbers(3))
        times.append(clock() - t0)
    return times


times = main()
''' + SHAPE_REPORT),
    ("threads", SHAPE_TIMING + '''
import threading


''' + WORK + '''

def calls(count):
    for _ in range(count):
        work(3)


def main():
    times = []
    for _ in range(5):
        t0 = clock()
        threads = [threading.Thread(target=calls, args=(k // 4,)) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        times.append(clock() - t0)
    return times


times = main()
''' + SHAPE_REPORT),
]
SHAPE_NAMES = ["untraced", "floor", "fasttracer"]


class Failed(Exception):
    pass


def child_env(tree=PYTHON_TREE):
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP")}
    env.update(PYTHONPATH=os.pathsep.join([str(tree), str(TEST_EXT)]),
               PYTHONDONTWRITEBYTECODE="1", PYDEVD_DISABLE_FILE_VALIDATION="1")
    return env


def elapsed(rc, out, err, who):
    lines = [line for line in out.splitlines() if line.startswith("ELAPSED ")]
    if rc != 0 or len(lines) != 1:
        raise Failed("%s failed (%s): %s%s" % (who, rc, out[-500:], err[-1500:]))
    return float(lines[0].split()[1])


def run_child(python, work, debugger, scenario, calls, program="workload.py"):
    """The program's median run in seconds, for `calls` calls."""
    name, line, step = scenario
    prog = str(work / program)
    if debugger == "debugpy":
        rc, out, err, stops = dapclient.debugpy_session(
            python, prog, [str(calls)], [line] if line else [], step, env=child_env(),
            cwd=str(work), timeout=600)
        want = 2 * RUNS if step else 0
        if rc == 0 and stops != want:
            raise Failed("debugpy stopped %d times, not %d" % (stops, want))
        return elapsed(rc, out, err, debugger)
    proc = subprocess.run(child_command(python, work, debugger, scenario, calls, program),
                          capture_output=True, text=True, env=child_env(), cwd=str(work),
                          timeout=600)
    return elapsed(proc.returncode, proc.stdout, proc.stderr, debugger)


def child_command(python, work, debugger, scenario, calls, program, tree=PYTHON_TREE,
                  files=None):
    """The command line of a child: the program under `debugger` (fasttracer from `tree`,
    its script, breakpoints and log in `files`, else `work`)."""
    name, line, step = scenario
    prog = str(work / program)
    files = files or work
    args = [python]
    if debugger == "fasttracer":
        script = [{"do": ["step_over"]}, {"do": ["continue_run"]}] * RUNS if step else []
        (files / "script.json").write_text(json.dumps(script))
        (files / "breaks.json").write_text(json.dumps([{"file": prog, "line": line}]
                                                      if line else []))
        args += [str(tree / "tserver" / "tracerdriver.py"), "--log", str(files / "log.jsonl"),
                 "--script", str(files / "script.json"), "--breaks", str(files / "breaks.json")]
    elif debugger != "untraced":
        args += [str(PEERS), debugger, PEER_SCENARIO[name], str(line or 0)]
    return args + [prog, str(calls)]


def measure(python, work, debugger, scenario, untraced, program="workload.py"):
    """(seconds for CALLS calls, the calls run): a tenth first; the whole when the
    tenth shows it within ten times the untraced time."""
    tenth = run_child(python, work, debugger, scenario, CALLS // 10, program) * 10
    if debugger != "untraced" and tenth > 10 * untraced:
        return tenth, CALLS // 10
    return run_child(python, work, debugger, scenario, CALLS, program), CALLS


def bench_shapes(python, work):
    """Each program shape with no breakpoint: untraced, the floor and fasttracer."""
    print("  program shapes, no breakpoint:")
    failed = []
    for index, (shape, _) in enumerate(SHAPES):
        program = "shape%d.py" % index
        times = {}
        try:
            for name in SHAPE_NAMES:
                times[name] = measure(python, work, name, SCENARIOS[0],
                                      times.get("untraced", (None,))[0], program)
        except (Failed, subprocess.TimeoutExpired, OSError) as e:
            failed.append((shape, str(e).strip().splitlines()[-1][:200]))
            continue
        untraced, floor, ours = (times[name][0] for name in SHAPE_NAMES)
        print("    %-28s untraced %8.1f ms  floor %8.1f ms (%5.2fx)  fasttracer %8.1f ms "
              "(%5.2fx untraced, %5.2fx the floor, goal 1.2x: %s)%s"
              % (shape, untraced * 1e3, floor * 1e3, floor / untraced, ours * 1e3,
                 ours / untraced, ours / floor, "met" if ours <= 1.2 * floor else "MISSED",
                 "" if times["fasttracer"][1] == CALLS else " (a tenth, scaled)"))
    for shape, why in failed:
        print("    %-28s not measured, %s" % (shape, why))


def debuggers(version, is_root):
    names = ["untraced", "floor", "settrace", "bdb"]
    if version >= (3, 14):
        names.append("bdb-monitoring")
    if is_root:
        names.append("debugpy")
    return names + ["fasttracer"]


LABELS = {"untraced": "untraced", "floor": "floor: no-op C trace function",
          "settrace": "no-op Python settrace", "bdb": "bdb (settrace)",
          "bdb-monitoring": "bdb (monitoring)", "debugpy": "debugpy", "fasttracer": "fasttracer"}


def bench_interpreter(label, python, version, is_root, work):
    print("\n%s: %d calls of work(3), the median of %d runs timed in the program"
          % (label, CALLS, RUNS))
    names = debuggers(version, is_root)
    why_not = {}
    if "debugpy" in names:
        try:
            import debugpy  # noqa: F401
        except ImportError:
            why_not["debugpy"] = "python3-debugpy is not installed"
    results = []
    for scenario in SCENARIOS:
        untraced, _ = measure(python, work, "untraced", scenario, None)
        times = {"untraced": (untraced, CALLS)}
        for name in names[1:]:
            if name in why_not:
                continue
            try:
                times[name] = measure(python, work, name, scenario, untraced)
            except (Failed, dapclient.DapError, subprocess.TimeoutExpired, OSError) as e:
                why_not[name] = str(e).strip().splitlines()[-1][:200]
        ours = times.get("fasttracer")
        print("  %s:" % scenario[0])
        for name in names:
            if name not in times:
                continue
            t, calls = times[name]
            row = "    %-32s %9.1f ms  %7.2fx untraced" % (LABELS[name], t * 1e3, t / untraced)
            if ours and name not in ("untraced", "fasttracer"):
                row += "  fasttracer %6.2fx its time" % (ours[0] / t)
            if calls != CALLS:
                row += "  (%d calls, scaled)" % calls
            print(row)
        results.append((scenario[0], times))
    for name, why in sorted(why_not.items()):
        print("  %s: not measured, %s" % (LABELS[name], why))
    print("  goals:")
    for scenario, times in results:
        if "fasttracer" not in times or "floor" not in times:
            print("    %-22s fasttracer or the floor not measured" % scenario)
            continue
        over_floor = times["fasttracer"][0] / times["floor"][0]
        row = "    %-22s fasttracer %.2fx the floor, goal 1.2x: %s" % (
            scenario, over_floor, "met" if over_floor <= 1.2 else "MISSED")
        if scenario == "no breakpoint":
            over = times["fasttracer"][0] / times["untraced"][0]
            floor = times["floor"][0] / times["untraced"][0]
            row += "; %.2fx untraced, project goal 1.5x: %s" % (
                over, "met" if over <= 1.5 else "MISSED (the floor alone is %.2fx)" % floor)
        print(row)
    bench_shapes(python, work)


def instructions(python, work, debugger, scenario, calls, program, tree):
    """The instructions callgrind counts in a child running `calls` calls, less those of
    the same child running none (start-up and exit cancel)."""
    counts = []
    # One string hash for every child: with random ones the dictionaries' layouts, and so
    # the counts, differ from run to run by up to 2%.
    env = dict(child_env(tree), PYTHONHASHSEED="0")
    for n in (calls, 0):
        files = pathlib.Path(tempfile.mkdtemp(dir=str(work)))
        command = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"]
        proc = subprocess.run(command + child_command(python, work, debugger, scenario, n,
                                                      program, tree, files),
                              capture_output=True, text=True, env=env,
                              cwd=str(files), timeout=3600)
        # Older valgrinds say "Collected : N", newer ones "I   refs: N,NNN".
        found = [line.replace(",", "") for line in proc.stderr.splitlines()
                 if "Collected :" in line or "I   refs:" in line]
        if proc.returncode != 0 or not found:
            raise Failed("%s failed under callgrind (%s): %s" % (debugger, proc.returncode,
                                                                  proc.stderr[-1500:]))
        counts.append(int(found[-1].split()[-1]))
    return counts[0] - counts[1]


def bench_instructions(label, python, work, other, jobs):
    """Each shape with no breakpoint and main() in each scenario, counted by callgrind:
    untraced, the floor, fasttracer and, given `other` (another build's python tree),
    fasttracer from there; all in one run, so a loaded machine moves no figure."""
    import concurrent.futures
    calls = CALLS // 100
    runs = [(shape, SCENARIOS[0], "shape%d.py" % i) for i, (shape, _) in enumerate(SHAPES)]
    runs += [(SHAPES[0][0], scenario, "shape0.py") for scenario in SCENARIOS[1:]]
    who = [("untraced", PYTHON_TREE), ("floor", PYTHON_TREE), ("fasttracer", PYTHON_TREE)]
    if other:
        who.append(("fasttracer", other))
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        counted = {(i, j): pool.submit(instructions, python, work, name, scenario, calls,
                                       program, tree)
                   for i, (_, scenario, program) in enumerate(runs)
                   for j, (name, tree) in enumerate(who)}
        print("\n%s: instructions of %d calls (callgrind), over the floor" % (label, calls))
        for i, (shape, scenario, _) in enumerate(runs):
            try:
                n = [counted[(i, j)].result() for j in range(len(who))]
            except (Failed, subprocess.TimeoutExpired, OSError) as e:
                print("  %-44s not measured, %s" % (shape, str(e).strip().splitlines()[-1][:200]))
                continue
            row = "  %-44s untraced %7.1fM  floor %7.1fM (%4.2fx)  fasttracer %7.1fM %5.2fx" % (
                "%s, %s" % (shape, scenario[0]), n[0] / 1e6, n[1] / 1e6, n[1] / n[0],
                n[2] / 1e6, n[2] / n[1])
            if other:
                row += "  other build %7.1fM %5.2fx" % (n[3] / 1e6, n[3] / n[1])
            print(row)
            sys.stdout.flush()


def pyenv_interpreters():
    root = None
    for candidate in (os.environ.get("DEVROOT_PYENV"), os.environ.get("PYENV_ROOT"),
                      os.path.expanduser("~/.pyenv")):
        if candidate and os.path.isdir(os.path.join(candidate, "versions")):
            root = pathlib.Path(candidate)
            break
    found = []
    for full in PYENV_VERSIONS:
        major, minor = (int(p) for p in full.split(".")[:2])
        path = (root / "versions" / full / "bin" / ("python%d.%d" % (major, minor))
                if root else None)
        found.append(("Python %s (pyenv)" % full, path, (major, minor)))
    return found


def main():
    if "--instructions" in sys.argv:
        # bench_tracer.py --instructions [--against PYTHON_TREE] [--jobs N] [VERSION...]
        args = sys.argv[1:]
        other = pathlib.Path(args[args.index("--against") + 1]).resolve() \
            if "--against" in args else None
        jobs = int(args[args.index("--jobs") + 1]) if "--jobs" in args else 4
        wanted = [a for a in args if a[:1].isdigit() and a not in (str(jobs),)]
        with tempfile.TemporaryDirectory() as tmp:
            work = pathlib.Path(tmp)
            for index, (_, source) in enumerate(SHAPES):
                (work / ("shape%d.py" % index)).write_text(source.lstrip("\n"))
            found = [("Python %s" % sys.version.split()[0], sys.executable,
                      sys.version_info[:2])] + pyenv_interpreters()
            for label, path, version in found:
                if wanted and "%d.%d" % version not in wanted:
                    continue
                if path is None or not os.access(str(path), os.X_OK):
                    print("\n%s: not present" % label)
                    continue
                bench_instructions(label, str(path), work, other, jobs)
        return
    # Every child on one processor: on a shared machine the processors' speeds differ
    # from one moment to the next more than the figures measured here.
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {max(os.sched_getaffinity(0))})
    print("bench_tracer: debuggers against untraced runs of the same interpreter, each "
          "in its own child; fasttracer's time over each peer's")
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        (work / "workload.py").write_text(WORKLOAD)
        for index, (_, source) in enumerate(SHAPES):
            (work / ("shape%d.py" % index)).write_text(source.lstrip("\n"))
        bench_interpreter("Python %s" % sys.version.split()[0], sys.executable,
                          sys.version_info[:2], True, work)
        for label, path, version in pyenv_interpreters():
            if path is None or not os.access(str(path), os.X_OK):
                print("\n%s: not present" % label)
                continue
            bench_interpreter(label, str(path), version, False, work)


main()
