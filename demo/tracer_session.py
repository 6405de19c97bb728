"""A short debugging session of demo/debugged.py under fasttracer, driven by the
scripted debugger stand-in: a breakpoint in main(), a step into total_price(), steps
over its lines, a conditional breakpoint in unit_price(), a step out that stops at its
return, and continue.  Each stop is printed with its file, line and function, the
source line and the values the debugger shows there."""
import json
import os
import pathlib
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
DRIVER = HERE.parent / "build" / "python" / "tserver" / "tracerdriver.py"
PROGRAM = HERE / "debugged.py"


def line_of(lines, text):
    return next(n for n, line in enumerate(lines, 1) if line.strip() == text)


def main():
    lines = PROGRAM.read_text().splitlines()
    start = line_of(lines, "total = total_price(basket)")
    price = line_of(lines, "return prices.get(item, 10)")
    cond = 'item == "cheese"'
    breaks = [{"file": str(PROGRAM), "line": start},
              {"file": str(PROGRAM), "line": price, "cond": cond}]
    script = [
        {"at": ["main", start], "do": [["local", "basket"], "step_into"]},
        {"at": ["total_price", line_of(lines, "total = 0")], "do": ["step_over"]},
        {"at": ["total_price", line_of(lines, "for item, count in basket:")],
         "do": ["step_over"]},
        {"at": ["total_price", line_of(lines, "price = unit_price(item)")],
         "do": [["local", "item"], ["local", "count"], ["local", "total"], "step_over"]},
        {"at": ["total_price", line_of(lines, "total += price * count")],
         "do": [["local", "price"], "continue_run"]},
        {"at": ["unit_price", price], "do": [["local", "item"], "step_out"]},
        {"kind": "return", "at": ["unit_price", price], "do": ["continue_run"]},
    ]
    print("\nA debugging session of %s under fasttracer: a breakpoint at line %d, a step "
          "into, steps over, a breakpoint at line %d on the condition %s, a step out to "
          "its return, continue" % (PROGRAM.name, start, price, cond))
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        (work / "script.json").write_text(json.dumps(script))
        (work / "breaks.json").write_text(json.dumps(breaks))
        log = work / "log.jsonl"
        proc = subprocess.run([sys.executable, str(DRIVER), "--log", str(log), "--script",
                               str(work / "script.json"), "--breaks", str(work / "breaks.json"),
                               str(PROGRAM)], capture_output=True, text=True,
                              env=dict(os.environ, PYTHONPATH=str(DRIVER.parent.parent)))
        records = [json.loads(r) for r in log.read_text().splitlines()] if log.exists() else []
    for r in records:
        if r["kind"] in ("line", "return"):
            what = "returns %s" % r["value"] if r["kind"] == "return" else "stops"
            print("  %s:%d in %s() %s: %s" % (r["file"], r["line"], r["func"], what,
                                             lines[r["line"] - 1].strip()))
        elif r["kind"] == "local":
            print("        %s = %s" % (r["name"], r["value"]))
        elif r["kind"] == "failure":
            print("  failure: %s" % r["text"])
    print("  the program printed: %s" % proc.stdout.strip())
    if proc.returncode != 0 or any(r["kind"] == "failure" for r in records):
        print(proc.stderr)
        sys.exit(proc.returncode or 1)


main()
