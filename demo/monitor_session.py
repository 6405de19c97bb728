"""A short debugging session of demo/debugged.py under sys.monitoring with the first
callback of each monitoring module (quickmonitor, then xquickmonitor): the scripted
debugger stand-in stops at a breakpoint, steps over the line and continues; each stop is
printed with its line and the frame's variables."""
import json
import os
import pathlib
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
DRIVER = HERE.parent / "build" / "python" / "tserver" / "mondriver.py"
PROGRAM = HERE / "debugged.py"


def main(module):
    lines = PROGRAM.read_text().splitlines()
    bp = next(n for n, text in enumerate(lines, 1) if "total = total_price(basket)" in text)
    script = [{"at": ["main", bp], "do": ["step_over"]}, {"do": ["continue_run"]}]
    print("\nA monitoring session of %s under %s: a breakpoint at line %d, "
          "a step over, continue" % (PROGRAM.name, module.rsplit(".", 1)[-1], bp))
    with tempfile.TemporaryDirectory() as tmp:
        script_path = pathlib.Path(tmp) / "script.json"
        log = pathlib.Path(tmp) / "log.jsonl"
        script_path.write_text(json.dumps(script))
        proc = subprocess.run([sys.executable, str(DRIVER), "--module", module, "--log",
                               str(log), "--script", str(script_path), "--break",
                               "%s:%d" % (PROGRAM, bp), str(PROGRAM)], capture_output=True,
                              text=True,
                              env=dict(os.environ, PYTHONPATH=str(DRIVER.parent.parent)))
        records = [json.loads(r) for r in log.read_text().splitlines()]
    for r in records:
        if r["kind"] == "line":
            print("  stop: %s:%d in %s() on %s: %s" % (r["file"], r["line"], r["func"],
                                                      r["thread"], lines[r["line"] - 1].strip()))
            for name, value in sorted(r["locals"].items()):
                print("        %s = %s" % (name, value))
        elif r["kind"] == "failure":
            print("  failure: %s" % r["text"])
    print("  the program printed: %s" % proc.stdout.strip())
    if proc.returncode != 0:
        print(proc.stderr)
        sys.exit(proc.returncode)


for name in ("quickmonitor", "tserver.xquickmonitor"):
    main(name)
