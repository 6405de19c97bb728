"""xquickmonitor in children of every interpreter it loads on (3.12, 3.13, 3.14 and the
debug 3.14): import, globals, calls through the vectorcall slot, the records, a fresh
module object on re-import, a failed binding retried, release of everything with the
module, flat memory; and the clean refusal of the interpreters without sys.monitoring."""
import pytest

from interpreters import matrix
from xqmon_common import CHILD_PRELUDE, MONITORING_INTERPRETERS

SCENARIO = CHILD_PRELUDE + """
import atexit, gc, os, shutil, sys, tempfile
from tserver import xquickmonitor as x
out = {}
out["type"] = type(x).__name__
out["line"] = x.kPyLineEventId == sys.monitoring.events.LINE
out["disable"] = x.kSysMonitoringDisable is sys.monitoring.DISABLE
out["kinds"] = [x.GetPathnameKind(p) for p in ["", "<frozen os>", "<frozenset>", "x-zirkide-python-shell://", "/a"]]
out["map"] = list(map(x.GetPathnameKind, ["<s>", "/b"]))
errors = []
for args, kwargs in [((), {}), (("a", None, 1), {}), (("a",), {"pathname": "a"}), (("a",), {"zz": 1}), ((1,), {})]:
    try:
        x.lookup_canonical_pathname(*args, **kwargs)
    except TypeError as e:
        errors.append(str(e))
out["errors"] = errors
d = tempfile.mkdtemp()
atexit.register(shutil.rmtree, d, True)
a = os.path.join(d, "a.py")
open(a, "w").close()
os.link(a, os.path.join(d, "b.py"))
out["canonical"] = [x.get_canonical_pathname(a) == a, x.get_canonical_pathname(os.path.join(d, "b.py")) == a]
def probe():
    return sys._getframe()
frame = probe()
rec = x.CPerCodeObject.GetPerCodeObject(probe.__code__, True, frame)
out["record"] = [rec.fCanonicalPathname == os.path.abspath(__file__) if "__file__" in globals() else True,
                 x.CPerCodeObject.GetPerCodeObject(probe.__code__) is rec, rec.fUpdatePathnameNeeded]
x.reset()
out["reset_mend"] = x.CPerCodeObject.GetPerCodeObject(probe.__code__, False) is None
try:
    x._Code_GetExtra(probe.__code__, 250)
except ValueError:
    out["unsafe_extra"] = "ValueError"
try:
    type(x.get_canonical_pathname.__default_args__)(0, 8)
except TypeError:
    out["unsafe_struct"] = "TypeError"
try:
    x.reset.__m__ = 1
except AttributeError:
    out["unsafe_m"] = "AttributeError"
print(json.dumps(out))
"""


@pytest.mark.parametrize("interp", MONITORING_INTERPRETERS)
def test_the_module_in_each_interpreter(interp):
    out = interp.run(SCENARIO)
    assert out == {
        "type": "_ModuleSubclass_xquickmonitor", "line": True, "disable": True,
        "kinds": [4, 3, 4, 5, 0], "map": [4, 0],
        "errors": ["argument is missing", "Excess positional arguments passed to function",
                   "argument has both a positional value and a keyword value",
                   "Excess keyword arguments passed to function", "expected str, got <class 'int'>"],
        "canonical": [True, True], "record": [True, True, False], "reset_mend": True,
        "unsafe_extra": "ValueError", "unsafe_struct": "TypeError", "unsafe_m": "AttributeError"}


REIMPORT = CHILD_PRELUDE + """
import gc, importlib, weakref
import tserver.xquickmonitor as first
per_file_class = weakref.ref(first.CPerFile)
manager = weakref.ref(first._gCanonicalPathnameMgr)
first.CPerFile.GetPerFile("/p.py")
first.CPerCodeObject.GetPerCodeObject(compile("pass", "/c.py", "exec"), True, None)
del sys.modules["tserver.xquickmonitor"]
second = importlib.import_module("tserver.xquickmonitor")
out = [second is not first, second.CPerFile is not first.CPerFile,
       second._gCanonicalPathnameMgr is not first._gCanonicalPathnameMgr,
       second.CPerFile._fPerFileDict == {}]
del first
gc.collect()
out += [per_file_class() is None, manager() is None]
print(json.dumps(out))
"""


@pytest.mark.parametrize("interp", MONITORING_INTERPRETERS)
def test_a_fresh_module_object_on_reimport_and_release_of_the_old(interp):
    assert interp.run(REIMPORT) == [True] * 6


RETRY = CHILD_PRELUDE + """
import ctypes, importlib, os
so = os.path.join(sys.path[0], "tserver", "xquickmonitor.so")
lib = ctypes.CDLL(so)
lib.XPy_DbgSetFailOnImport(1)
out = []
try:
    import tserver.xquickmonitor
except ImportError as e:
    out.append(str(e))
lib.XPy_DbgSetFailOnImport(0)
x = importlib.import_module("tserver.xquickmonitor")
out.append(x.GetPathnameKind("<frozen os>"))
print(json.dumps(out))
"""


@pytest.mark.parametrize("interp", MONITORING_INTERPRETERS)
def test_a_failed_binding_is_retried(interp):
    assert interp.run(RETRY) == ["Unable to init XPy", 3]


GROWTH = CHILD_PRELUDE + """
import gc, importlib, tracemalloc
def cycle():
    x = importlib.import_module("tserver.xquickmonitor")
    x.CPerFile.GetPerFile("/p.py")
    code = compile("def f(): pass", "/g.py", "exec").co_consts[0]
    x.CPerCodeObject.GetPerCodeObject(code, True, None)
    x.get_canonical_pathname("/nowhere/q.py")
    del sys.modules["tserver.xquickmonitor"]
    del x, code
    gc.collect()
for _ in range(5):
    cycle()
tracemalloc.start()
base = tracemalloc.get_traced_memory()[0]
for _ in range(40):
    cycle()
grown = tracemalloc.get_traced_memory()[0] - base
print(json.dumps(grown))
"""


@pytest.mark.parametrize("interp", matrix(only=["3.14", "3.14d"]))
def test_memory_stays_flat_over_import_cycles(interp):
    # Forty module objects with records come and go; what stays is the interpreter's
    # own (interned names, caches: about 190 kB here, most of it after the first
    # cycles), far below one module's worth.
    assert interp.run(GROWTH, timeout=300) < 300_000


TEARDOWN = CHILD_PRELUDE + """
from tserver import xquickmonitor as x
def f():
    return sys._getframe()
x.CPerCodeObject.GetPerCodeObject(f.__code__, True, f())
kept = compile("def g(): pass", "/nowhere/g.py", "exec").co_consts[0]
x.CPerCodeObject.GetPerCodeObject(kept, True, None)
x.CPerFile.GetPerFile("/p.py")
print(json.dumps("done"))
"""


@pytest.mark.parametrize("interp", MONITORING_INTERPRETERS)
def test_records_alive_at_exit_are_released_quietly(interp):
    # The records outlive the module's teardown; their code objects die after it.
    proc = interp.run(TEARDOWN, check=False)
    assert (proc.returncode, proc.stdout.strip(), proc.stderr) == (0, '"done"', "")


OLDER = CHILD_PRELUDE + """
try:
    import tserver.xquickmonitor
    print(json.dumps("imported"))
except Exception as e:
    print(json.dumps([type(e).__name__, str(e)]))
"""


@pytest.mark.parametrize("interp", matrix(since=(3, 6), until=(3, 11)))
def test_interpreters_without_monitoring_refuse_the_import(interp):
    assert interp.run(OLDER) == ["AttributeError", "module 'sys' has no attribute 'monitoring'"]


MISSING_NEIGHBOURS = CHILD_PRELUDE + """
import atexit, os, shutil, tempfile, types
root = tempfile.mkdtemp()
atexit.register(shutil.rmtree, root, True)
os.mkdir(os.path.join(root, "pkg"))
shutil.copy(os.path.join(sys.path[0], "tserver", "xquickmonitor.so"), os.path.join(root, "pkg"))
sys.path.insert(0, root)
out = []
import importlib
for step in ("dbgpythonapi", "dlog"):
    try:
        import pkg.xquickmonitor
        out.append("imported")
    except (ImportError, AttributeError) as e:
        out.append([type(e).__name__, step in str(e)])
    # The neighbour is there next time; the environment's package then lacks dlog.
    with open(os.path.join(root, "pkg", "dbgpythonapi.py"), "w") as f:
        f.write("")
    importlib.invalidate_caches()
    sys.modules["zirkbase"] = types.ModuleType("zirkbase")
print(json.dumps(out))
"""


@pytest.mark.parametrize("interp", matrix(only=["3.14", "3.14d"]))
def test_missing_neighbour_modules_fail_the_import(interp):
    # The import machinery passes over a from-list name it cannot find; the module's
    # look-up of the attribute then fails.
    assert interp.run(MISSING_NEIGHBOURS) == [["AttributeError", True], ["AttributeError", True]]
