"""Scans given slices too short for their work, and scanners used after their end:
every scan ends whatever the slice, and a destroyed scanner refuses at once.  Each
case runs in its own interpreter under a time limit."""
import pytest

from conftest import ROOT, run_fresh

SETUP = """
import atexit, os, shutil, sys, tempfile, time
sys.path.insert(0, {tests!r})
from scancaches import FileCache
from pysource import manager, regionscan as rs, symrec
from zirkbase import location
folder = tempfile.mkdtemp()
atexit.register(shutil.rmtree, folder, True)
mgr = manager.CreateAnalysisMgr(manager.CAnalysisFactory(project_dirs=[folder]))
mgr.fInfoCache = FileCache(mgr.fLocCache)
path = os.path.join(folder, "m.py")
with open(path, "w") as f:
    f.write("".join(f"class C{{i}}:\\n    def m(self):\\n        pass\\n" for i in range(3000)))
loc = location.CreateFromPath(path)
"""


def run_isolated(code):
    done = run_fresh(SETUP.format(tests=str(ROOT / "tests")) + code, timeout=60)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout.split()


# A look-up that walks the whole file takes longer than one slice; its answer must
# survive the slice, or every later slice walks again and the scan never ends.
@pytest.mark.parametrize("name, not_found", [
    ("Nope.x", True),      # no such class
    ("C5.nope", True),     # a class without that method
    ("Nope", True),
    ("C2999.m", False),    # the last definition of the file
])
def test_a_scan_in_tiny_slices_ends(name, not_found):
    out = run_isolated(f"""
s = rs.CSingleScopePrimaryScanner(symrec.Scope(loc, {name!r}))
for calls in range(1, 5001):
    state = s.Scan(time.time() + 0.001)
    if state is not rs.kTimedOut:
        break
print(state, s._fNotFound, s.fInfo.does_not_exist, calls < 5000)
""")
    assert out == ["finished", str(not_found), str(not_found), "True"]


@pytest.mark.parametrize("make", [
    "rs.CWholeFilePrimaryScanner(loc, 'primary')",
    "rs.CSingleScopePrimaryScanner(symrec.Scope(loc, 'C5.m'))",
])
@pytest.mark.parametrize("before", ["", "s.Scan(1e300)"])
def test_a_destroyed_scanner_refuses_to_scan(make, before):
    out = run_isolated(f"""
s = {make}
{before}
s.destroy()
t = time.time()
try:
    s.Scan(1e300)
except RuntimeError as e:
    print("refused", "destroyed" in str(e))
print(time.time() - t < 0.05)
""")
    assert out == ["refused", "True", "True"]
