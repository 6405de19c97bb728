"""How the analysis of one logical line grows with the line: for each shape of deep
nesting or many items on one line, the time and the peak traced memory of reading the
text into logical lines and analysing them, per input byte, at 1,000, 4,000 and 16,000
levels or items.  The peer of each size is the smallest size of the same shape: the
ratio of the largest to the smallest per-byte figure is about 1 where the growth is
linear.  Each measurement runs in its own interpreter under a time budget; one over the
budget is shown as such, and its ratio as a lower bound."""
import os
import pathlib
import subprocess
import sys

SIZES = (1000, 4000, 16000)
BUDGET = 15.0  # seconds for one measurement

SHAPES = {
    "parentheses": 'lambda n: "x = " + "(" * n + "1" + ")" * n + "\\n"',
    "attribute chain": 'lambda n: "x = a" + ".b" * n + "\\n"',
    "mapping pattern": 'lambda n: "match v:\\n case " + "{1: " * n + "x" + "}" * n + ":\\n  pass\\n"',
    "class pattern": 'lambda n: "match v:\\n case " + "A(" * n + "x" + ")" * n + ":\\n  pass\\n"',
    "sequence pattern": 'lambda n: "match v:\\n case " + "[" * n + "x" + "]" * n + ":\\n  pass\\n"',
    "decorators": 'lambda n: "".join("@d%d\\n" % i for i in range(n)) + "def f(): pass\\n"',
    "f-string fields on one row": 'lambda n: "y = f\'" + "{x}" * n + "\'\\n"',
    "string-hinted parameters":
        'lambda n: "def f(" + ", ".join("a%d: \'int\'" % i for i in range(n)) + "): pass\\n"',
}

MEASURE = """
import contextlib, io, sys, time, tracemalloc
from pysource import stmtline, treeprobe
analyzer = treeprobe.CPGenAnalyzerImpl(sys.version_info[:3])
text = ({shape})({n})
tracemalloc.start()
start = time.perf_counter()
with contextlib.redirect_stdout(io.StringIO()):
    for line in stmtline.LogicalsForText(text):
        analyzer.AnalyzeSingleLogical(line, False)
elapsed = time.perf_counter() - start
print(len(text.encode()), elapsed, tracemalloc.get_traced_memory()[1])
"""

tree = pathlib.Path(__file__).resolve().parent.parent / "build" / "python"
env = dict(os.environ, PYTHONPATH=str(tree))


def measure(shape, n):
    """(bytes, seconds, peak bytes), or None when over the budget."""
    try:
        done = subprocess.run([sys.executable, "-c", MEASURE.format(shape=shape, n=n)],
                              capture_output=True, text=True, env=env, timeout=BUDGET,
                              check=True)
    except subprocess.TimeoutExpired:
        return None
    size, seconds, peak = done.stdout.split()
    return int(size), float(seconds), int(peak)


print(f"{'shape':28} {'levels':>7} {'us/byte':>9} {'peak B/byte':>12}")
for name, shape in SHAPES.items():
    rows = [(n, measure(shape, n)) for n in SIZES]
    for n, m in rows:
        if m is None:
            print(f"{name:28} {n:7} {'over ' + str(BUDGET) + ' s':>9}")
        else:
            print(f"{name:28} {n:7} {m[1] / m[0] * 1e6:9.3f} {m[2] / m[0]:12.1f}")
    first, last = rows[0][1], rows[-1][1]
    if first is None:
        continue
    if last is None:
        size = len(eval(shape)(SIZES[-1]).encode())
        print(f"{name:28} ratio largest/smallest: time > {BUDGET / size / (first[1] / first[0]):.1f}")
    else:
        print(f"{name:28} ratio largest/smallest: time {last[1] / last[0] / (first[1] / first[0]):.2f}"
              f"  memory {last[2] / last[0] / (first[2] / first[0]):.2f}")
