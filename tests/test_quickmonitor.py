"""The monitoring-callback module `quickmonitor` under every interpreter that has the
monitoring interface (3.12 and later); each scenario runs in a child interpreter."""
import json
import os

import pytest

import interpreters
from conftest import PYTHON_TREE, ROOT

MONITORING = interpreters.matrix(since=(3, 12))

PRELUDE = """
import sys, os, gc, json, threading
sys.path.insert(0, %r)
sys.path.insert(0, %r)
""" % (str(ROOT / "tests"), str(PYTHON_TREE))


def run(interp, body, **kw):
    return interp.run(PRELUDE + "import quickmonitor as qm\n" + body, **kw)


# A scenario helper: the result of a call, or the exception's type and text.
ATTEMPT = """
def attempt(fn):
    try:
        return ["ok", repr(fn())]
    except Exception as e:
        return [type(e).__name__, str(e)]
"""


# ---------------------------------------------------------------------------
# Import.

FUNCTIONS = ["lookup_canonical_pathname", "register_canonical_pathname", "set_dprintf_file",
             "set_dprintf_mask", "get_dprintf_mask", "dprintf", "get_canonical_pathname",
             "set_checksum_callback", "get_checksum_callback", "SetInternalPathnameDict",
             "IsInternalFrame", "GetNonInternalFrame", "GetPathnameKind", "UpdateThisProcessPid",
             "AddToThreadStateTracing", "reset"]


@pytest.mark.parametrize("interp", MONITORING)
def test_import_constants_classes_and_subclasses(interp):
    got = run(interp, """
m = sys.monitoring.events
consts = {k: getattr(qm, k) for k in dir(qm) if k.startswith("k")}
for name, value in [("kPyLineEventId", m.LINE), ("kPyStartEventId", m.PY_START),
                    ("kPyReturnEventId", m.PY_RETURN), ("kPyYieldEventId", m.PY_YIELD),
                    ("kPyResumeEventId", m.PY_RESUME)]:
    consts[name] = consts[name] == value
names = [c.__module__ + "." + c.__name__ for c in
         (qm.CInitialCallback, qm.CPerThread, qm.CPerCodeObject, qm.CPerFile)]
functions = [n for n, v in vars(qm).items()
             if callable(v) and not isinstance(v, type) and not n.startswith("_")]
class SubFile(qm.CPerFile): pass
class SubCode(qm.CPerCodeObject): pass
class SubCb(qm.CInitialCallback): pass
class SubThread(qm.CPerThread): pass
def f(): pass
sub = [SubFile("/no/such").fCanonicalPathname, SubCode(f.__code__, None).fPathnameToReport,
       SubCb(3, len, 0)._fSecondCallback is len, SubThread(1).fThreadId,
       type(SubFile.GetPerFile("/s")).__name__, 1 in qm.CPerThread._fPerThreadDict]
# A second module object in the same process keeps the members where they are.
first = qm
del sys.modules["quickmonitor"]
import quickmonitor as again
cb = again.CInitialCallback(7, print, 1)
cb.fAnySuspendThread = 5
again_members = [again is not first, cb._fSecondCallback is print, cb._fCanReturnDisable,
                 cb.fAnySuspendThread, cb.fSteppingEventsNeededEveryThread,
                 again.CPerFile("/a").fChecksum, again.CPerThread(2).fDebugPolicy]
print(json.dumps([consts, names, functions, sub, again_members]))
""")
    consts, names, functions, sub, again_members = got
    assert consts == {
        "kPyLineEventId": True, "kPyStartEventId": True, "kPyReturnEventId": True,
        "kPyYieldEventId": True, "kPyResumeEventId": True,
        "kLogOther": 1, "kLogFilenames": 2, "kLogCore": 4, "kLogBreakpoints": 8,
        "kLogExceptions": 16, "kLogIO": 32, "kLogInternalFailures": 64, "kLogThreading": 128,
        "kLogInitialMonitoringCallbacks": 256, "kLogSecondMonitoringCallbacks": 512,
        "kRegularPathname": 0, "kFrozenImportLibPathname": 3, "kPseudoPathname": 4,
        "kZirkShellPathname": 5}
    assert names == ["quickmonitor.CInitialCallback", "quickmonitor.CPerThread",
                     "quickmonitor.CPerCodeObject", "quickmonitor.CPerFile"]
    assert functions == FUNCTIONS  # in the order of the module's method table
    assert sub == ["/no/such", "<string>", True, 1, "CPerFile", True]
    assert again_members == [True, True, 1, 5, 0, None, -1]


@pytest.mark.parametrize("interp", interpreters.matrix(since=(3, 6)))
def test_import_without_monitoring_fails(interp):
    got = interp.run(PRELUDE + """
if hasattr(sys, "monitoring"):
    del sys.monitoring
try:
    import quickmonitor
    print(json.dumps("imported"))
except AttributeError as e:
    print(json.dumps(["AttributeError", str(e)]))
""")
    assert got == ["AttributeError", "No sys.monitoring attribute"]


@pytest.mark.parametrize("interp", MONITORING)
@pytest.mark.parametrize("setup, error", [
    ("sys.modules['zirkbase.dlog'] = None", "ImportError"),
    ("import types; d = types.ModuleType('zirkbase.dlog'); d.Log = print; "
     "sys.modules['zirkbase.dlog'] = d", "AttributeError"),
])
def test_import_fails_with_a_failing_debug_log_module(interp, setup, error):
    got = interp.run(PRELUDE + setup + """
try:
    import quickmonitor
    print(json.dumps("imported"))
except Exception as e:
    print(json.dumps([c.__name__ for c in type(e).__mro__]))
""")
    assert error in got


# ---------------------------------------------------------------------------
# Fast-call arguments and truth values.

MISSING = ["TypeError", "argument is missing"]
BOTH = ["TypeError", "argument has both a positional value and a keyword value"]
EXCESS_KW = ["TypeError", "Excess keyword arguments passed to function"]
EXCESS_POS = ["TypeError", "Excess positional arguments passed to function"]

FASTARG_CASES = [
    ("qm.GetPathnameKind()", MISSING),
    ("qm.GetPathnameKind('<x>')", ["ok", "4"]),
    ("qm.GetPathnameKind(pathname='<x>')", ["ok", "4"]),
    ("qm.GetPathnameKind('<x>', '<y>')", EXCESS_POS),
    ("qm.GetPathnameKind('<x>', pathname='<y>')", BOTH),
    ("qm.GetPathnameKind(path='<x>')", MISSING),
    ("qm.GetPathnameKind('<x>', other=1)", EXCESS_KW),
    ("qm.IsInternalFrame()", MISSING),
    ("qm.IsInternalFrame(1, 2)", EXCESS_POS),
    ("qm.IsInternalFrame(frame=1)", ["ok", "False"]),
    ("qm.GetNonInternalFrame() is sys._getframe()", ["ok", "True"]),
    ("qm.UpdateThisProcessPid()", ["ok", "None"]),
    ("qm.UpdateThisProcessPid(1)", EXCESS_POS),
    ("qm.UpdateThisProcessPid(x=1)", EXCESS_KW),
    ("qm.reset(1)", EXCESS_POS),
    ("qm.CPerFile.GetPerFile()", MISSING),
    ("qm.CPerFile.GetPerFile('/a', False, 3)", EXCESS_POS),
    ("qm.CPerFile.GetPerFile(pathname='/a', create=False)", ["ok", "None"]),
    ("qm.CPerFile.GetAllPerFiles(1)", EXCESS_POS),
    ("qm.CPerCodeObject.GetPerCodeObject(code_object=f.__code__, create=False)", ["ok", "None"]),
    ("qm.CPerThread.GetPerThread(thread_id=None, create=False, x=1)", EXCESS_KW),
    ("qm.CPerThread.GetPerThread(None, thread_id=None)", BOTH),
    ("qm.CPerThread.GetPerThread(create=False)", ["ok", "None"]),
    ("qm.CPerThread.GetAllPerThreads()", ["ok", "[]"]),
]

# get_istrue through `create`: True, False and None by identity, the rest by truth value.
ISTRUE_CASES = [
    ("True", "created"), ("False", "None"), ("None", "None"), ("[]", "None"), ("0", "None"),
    ("'x'", "created"), ("[0]", "created"), ("Bad()", "ZeroDivisionError"),
]


@pytest.mark.parametrize("interp", MONITORING)
def test_fast_call_arguments(interp):
    got = run(interp, ATTEMPT + """
def f(): pass
print(json.dumps([attempt(lambda c=c: eval(c)) for c in %r]))
""" % [c for c, _ in FASTARG_CASES])
    assert got == [list(expected) for _, expected in FASTARG_CASES]


@pytest.mark.parametrize("interp", MONITORING)
def test_truth_values_of_create(interp):
    got = run(interp, """
class Bad:
    def __bool__(self): 1 / 0
out = []
for i, c in enumerate(%r):
    try:
        r = qm.CPerFile.GetPerFile("/t/%%d" %% i, eval(c))
        out.append("None" if r is None else "created")
    except Exception as e:
        out.append(type(e).__name__)
print(json.dumps(out))
""" % [c for c, _ in ISTRUE_CASES])
    assert got == [expected for _, expected in ISTRUE_CASES]


# ---------------------------------------------------------------------------
# Pathname kinds.

KIND_CASES = [
    ("", 4), ("<string>", 4), ("<>", 4), ("<frozen importlib._bootstrap>", 3),
    ("<frozenset>", 3), ("<frozen", 0), ("<frozen x", 0), ("<", 0), ("<frozen>", 3),
    ("<froze>", 4), ("x-zirkide-python-shell://", 5), ("x-zirkide-python-shell://a/b", 5),
    ("X-ZIRKIDE-PYTHON-SHELL://a", 0), ("x-zirkide-python-shell:/", 0), ("/a/b.py", 0),
    ("a>", 0), ("<a\x00b>", 4), ("\udcff", None),
]


@pytest.mark.parametrize("interp", MONITORING)
def test_pathname_kinds(interp):
    got = run(interp, ATTEMPT + """
print(json.dumps([attempt(lambda p=p: qm.GetPathnameKind(p)) for p in %r] +
                 [attempt(lambda: qm.GetPathnameKind(b"<x>"))]))
""" % [p for p, _ in KIND_CASES])
    expected = [["ok", repr(k)] if k is not None else ["UnicodeEncodeError", got[-2][1]]
                for _, k in KIND_CASES]
    assert got[:-1] == expected
    assert got[-1][0] == "TypeError"


# ---------------------------------------------------------------------------
# Per-file records.

@pytest.mark.parametrize("interp", MONITORING)
def test_per_file_registry_and_callback(interp):
    got = run(interp, """
seen = []
qm.CPerFile.SetNewPerFileCreatedCallback(seen.append)
a = qm.CPerFile.GetPerFile("/x/a.py")
b = qm.CPerFile.GetPerFile("/x/a.py")
none = qm.CPerFile.GetPerFile("/x/b.py", False)
direct = qm.CPerFile("/x/c.py")
print(json.dumps([a is b, len(seen), seen[0] is a, none, 
                  [p.fCanonicalPathname for p in qm.CPerFile.GetAllPerFiles()],
                  a.fChecksum, a.fBpSetByLineno, len(a.fKnownPerCodeObjects),
                  len(qm.CPerFile.GetPerFileSetForChecksum("abc"))]))
""")
    assert got == [True, 1, True, None, ["/x/a.py"], None, {}, 0, 0]


@pytest.mark.parametrize("interp", MONITORING)
def test_per_file_checksums_from_file_contents(interp, tmp_path):
    for name, text in (("one.py", "x = 1\n"), ("two.py", "x = 1\n"), ("three.py", "y = 2\n")):
        (tmp_path / name).write_text(text)
    got = run(interp, """
import hashlib
def checksum(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()
qm.set_checksum_callback(checksum)
d = %r
one, two, three = (qm.CPerFile.GetPerFile(os.path.join(d, n)) for n in ("one.py", "two.py", "three.py"))
names = lambda s: sorted(os.path.basename(p.fCanonicalPathname) for p in s)
before = [names(qm.CPerFile.GetPerFileSetForChecksum(one.fChecksum)),
          names(qm.CPerFile.GetPerFileSetForChecksum(three.fChecksum))]
same = qm.CPerFile.GetPerFileSetForChecksum(one.fChecksum) is qm.CPerFile._fByChecksum[one.fChecksum]
old_three = three.fChecksum
three.UpdateChecksum()
unchanged = three.fChecksum == old_three
with open(os.path.join(d, "three.py"), "w") as f:
    f.write("x = 1\\n")
three.UpdateChecksum()
after = [names(qm.CPerFile.GetPerFileSetForChecksum(one.fChecksum)),
         old_three in qm.CPerFile._fByChecksum]
print(json.dumps([before, same, unchanged, after]))
""" % str(tmp_path))
    assert got == [[["one.py", "two.py"], ["three.py"]], True, True,
                   [["one.py", "three.py", "two.py"], False]]


# ---------------------------------------------------------------------------
# Per-code-object records.

@pytest.mark.parametrize("interp", MONITORING)
def test_per_code_object_pathnames(interp, tmp_path):
    got = run(interp, """
def code_named(name):
    return compile("def f(): pass", "x", "exec").replace(co_filename=name)
out = {}
for label, name in [("pyc", %r), ("PYC", %r), ("string", "<string>"), ("empty", ""),
                    ("shell", "x-zirkide-python-shell://7")]:
    r = qm.CPerCodeObject(code_named(name), None)
    out[label] = [r.fPathnameToReport, r.fCanonicalPathname, r.fIsInternal,
                  len(qm.CPerFile.GetAllPerFiles())]
try:
    qm.CPerCodeObject(1, None)
except TypeError as e:
    out["bad"] = str(e)
print(json.dumps(out))
""" % (str(tmp_path / "m.pyc"), str(tmp_path / "M.PYC")))
    py = str(tmp_path / "m.py")
    assert got == {
        "pyc": [py, py, False, 1],
        "PYC": [str(tmp_path / "M.PY"), str(tmp_path / "M.PY"), False, 2],
        "string": ["<string>", None, False, 2],
        "empty": ["", None, False, 2],
        "shell": ["x-zirkide-python-shell://7", "x-zirkide-python-shell://7", False, 3],
        "bad": "code_object must be a PyCodeObject"}


@pytest.mark.parametrize("interp", MONITORING)
@pytest.mark.parametrize("module", ["quickmonitor", "tserver.xquickmonitor"])
def test_equal_code_objects_of_two_files_have_records_of_their_own(interp, module):
    # Code objects compare by value, not by file: two empty modules have equal ones.
    got = interp.run(PRELUDE + """
qm = __import__(%r, fromlist=["*"])
a = compile("x = 1\\n", "/tmp/a.py", "exec")
b = compile("x = 1\\n", "/tmp/b.py", "exec")
ra = qm.CPerCodeObject.GetPerCodeObject(a, True, None)
before = qm.CPerCodeObject.GetPerCodeObject(b, False, None)
rb = qm.CPerCodeObject.GetPerCodeObject(b, True, None)
print(json.dumps([a == b, before is None, ra is rb, ra.fCanonicalPathname,
                  rb.fCanonicalPathname, qm.CPerCodeObject.GetPerCodeObject(a, False, None) is ra]))
""" % module)
    assert got == [True, True, False, "/tmp/a.py", "/tmp/b.py", True]


@pytest.mark.parametrize("interp", MONITORING)
@pytest.mark.parametrize("module, function", [
    ("importlib._bootstrap_external", "_path_join"), ("posixpath", "join")])
def test_frozen_modules_report_their_file(interp, module, function):
    got = run(interp, """
import importlib
mod = importlib.import_module(%r)
fn = getattr(mod, %r)
code = fn.__code__
# A frame of the module's own code: its globals carry the module's __file__.
got = []
def profiler(f, event, arg):
    if f.f_code is code and not got:
        got.append(f)
sys.setprofile(profiler)
try:
    fn("a", "b")
finally:
    sys.setprofile(None)
r = qm.CPerCodeObject.GetPerCodeObject(code, True, got[0])
print(json.dumps([code.co_filename, mod.__file__, r.fPathnameToReport, r.fCanonicalPathname,
                  qm.GetPathnameKind(code.co_filename)]))
""" % (module, function))
    filename, module_file, report, canonical, kind = got
    if filename.startswith("<frozen"):
        assert kind == 3
        assert report == canonical == module_file
    else:  # a build that does not freeze the module reports the file itself
        assert kind == 0
        assert report == canonical == filename


@pytest.mark.parametrize("interp", MONITORING)
def test_per_code_object_update_death_and_reset(interp, tmp_path):
    got = run(interp, """
import types
def frame_with_file(code, path):
    got = []
    def tracer(f, event, arg):
        if f.f_code is code and not got:
            got.append(f)
    sys.setprofile(tracer)
    try:
        exec(code, {"__file__": path, "__name__": "m"})
    finally:
        sys.setprofile(None)
    return got[0]
code = compile("x = 1", "<frozen m>", "exec")
r = qm.CPerCodeObject(code, None)
first = [r.fCanonicalPathname, len(qm.CPerFile.GetAllPerFiles())]
frame = frame_with_file(code, %r)
same = qm.CPerCodeObject.GetPerCodeObject(code, True, frame) is r
moved = [r.fCanonicalPathname, [(p.fCanonicalPathname, len(p.fKnownPerCodeObjects))
                                for p in qm.CPerFile.GetAllPerFiles()]]
del frame
wr = r.fCodeObjectWeakRef
per_file = qm.CPerFile.GetPerFile(r.fCanonicalPathname)
del code, r
gc.collect()
dead = [wr() is None, len(qm.CPerCodeObject._fPerCodeObjectDict), len(per_file.fKnownPerCodeObjects)]

# Records from before a reset are not found; the new one replaces the old in the slot.
code2 = compile("y = 2", %r, "exec")
old = qm.CPerCodeObject.GetPerCodeObject(code2)
old.fEnabledBpLinenos = {1}
qm.reset()
after_reset = qm.CPerCodeObject.GetPerCodeObject(code2, False)
new = qm.CPerCodeObject.GetPerCodeObject(code2)
found = [p.fCanonicalPathname for p in qm.CPerFile.GetAllPerFiles()]
del code2
gc.collect()
refs_old = sys.getrefcount(old)
mend = [after_reset, new is not old, new.fEnabledBpLinenos, refs_old, found,
        len(qm.CPerCodeObject._fPerCodeObjectDict), len(qm.CPerFile.GetAllPerFiles()[0].fKnownPerCodeObjects)]
print(json.dumps([first, same, moved, dead, mend]))
""" % (str(tmp_path / "m.py"), str(tmp_path / "n.py")))
    first, same, moved, dead, mend = got
    m_py, n_py = str(tmp_path / "m.py"), str(tmp_path / "n.py")
    assert first == ["<frozen m>", 1]
    assert same
    assert moved == [m_py, [["<frozen m>", 0], [m_py, 1]]]
    assert dead == [True, 0, 0]
    # The old record is held by the test alone (getrefcount's own argument aside).
    assert mend == [None, True, None, 2, [n_py], 0, 0]


@pytest.mark.parametrize("interp", MONITORING)
def test_records_replaced_after_resets_are_freed_while_the_code_lives(interp, tmp_path):
    # A record's weak reference calls back a bound method of the record: the slot letting
    # an older record go must break that cycle, or every reset keeps one record per live
    # code object.  Each instance holds a reference to its class.
    got = run(interp, """
code = compile("y = 2", %r, "exec")
instances = []
for _ in range(20):
    qm.CPerCodeObject.GetPerCodeObject(code)
    qm.reset()
    gc.collect()
    instances.append(sys.getrefcount(qm.CPerCodeObject))
print(json.dumps([instances[-1] - instances[1], code.co_name]))
""" % str(tmp_path / "n.py"))
    assert got == [0, "<module>"]


@pytest.mark.parametrize("interp", MONITORING)
def test_new_record_callback_runs_without_events_and_raising_is_reported(interp):
    got = run(interp, ATTEMPT + """
events = []
mon = sys.monitoring
mon.use_tool_id(3, "t")
mon.register_callback(3, mon.events.LINE, lambda code, line: events.append(code.co_name))
def noisy(record):
    x = 1
    y = 2
    return x + y
def raising(record):
    raise ValueError("no")
qm.CPerCodeObject.SetNewPerCodeObjectCreatedCallback(noisy)
mon.set_events(3, mon.events.LINE)
def f(): pass
rec = qm.CPerCodeObject.GetPerCodeObject(f.__code__)
qm.CPerCodeObject.SetNewPerCodeObjectCreatedCallback(raising)
def g(): pass
failed = attempt(lambda: qm.CPerCodeObject.GetPerCodeObject(g.__code__))
qm.CPerThread.SetNewPerThreadCreatedCallback(raising)
failed_thread = attempt(lambda: qm.CPerThread(12345))
def h():
    a = 1
    return a
h()
mon.set_events(3, 0)
print(json.dumps([sorted(set(events)), failed, failed_thread]))
""")
    names, failed, failed_thread = got
    assert "noisy" not in names and "raising" not in names and "h" in names
    assert failed == ["ValueError", "no"]
    assert failed_thread == ["ValueError", "no"]


# ---------------------------------------------------------------------------
# Per-thread records.

@pytest.mark.parametrize("interp", MONITORING)
def test_per_thread_records(interp):
    got = run(interp, ATTEMPT + """
created = []
qm.CPerThread.SetNewPerThreadCreatedCallback(created.append)
me = qm.CPerThread.GetPerThread()
again = qm.CPerThread.GetPerThread()
mine = [me is again, me.fThreadId == threading.get_ident(), me.fDebugPolicy, me.fStopAtNextLine,
        list(me.fSteppingCodeObjects), me.fThreadName, me.fCheckSuspendLock, len(created)]
bad_id = attempt(lambda: qm.CPerThread.GetPerThread("x"))

# A record made for another thread is adopted by that thread.
go, ready = threading.Event(), threading.Event()
seen = {}
def worker():
    ready.set()
    go.wait()
    seen["own"] = qm.CPerThread.GetPerThread()
    seen["policy"] = seen["own"].GetDebugPolicy()
t = threading.Thread(target=worker)
t.start()
ready.wait()
other = qm.CPerThread.GetPerThread(t.ident)
none_before = qm.CPerThread.GetPerThread(t.ident + 1, False)
other.fDebugPolicy = 7
go.set()
t.join()
gc.collect()
exited = [seen["own"] is other, t.ident in qm.CPerThread._fPerThreadDict,
          other in qm.CPerThread.GetAllPerThreads(), other.fDebugPolicy,
          attempt(lambda: other.fThreadId)[0], attempt(lambda: other.fSuspendLock)[0], none_before]
del seen

calls = []
def policy(tid):
    calls.append(tid)
    return 0
qm.CPerThread.SetDebugPolicyCallback(policy)
policies = [me.GetDebugPolicy(), me.GetDebugPolicy(), len(calls)]
qm.CPerThread.SetDebugPolicyCallback(lambda tid: 2)
policies += [me.GetDebugPolicy()]
qm.CPerThread.SetDebugPolicyCallback(None)
me.fDebugPolicy = -1
policies += [me.GetDebugPolicy()]
names = []
def namer(pt):
    names.append(1)
    return "main"
qm.CPerThread.SetGetThreadNameCallback(namer)
name = [me.FindThreadName(), me.FindThreadName(), me.fThreadName, len(names)]
print(json.dumps([mine, bad_id[0], exited, policies, name]))
""")
    mine, bad_id, exited, policies, name = got
    assert mine == [True, True, -1, False, [], None, 0, 1]
    assert bad_id == "TypeError"
    assert exited == [True, False, False, 7, "AttributeError", "AttributeError", None]
    assert policies == [0, 0, 1, 2, 1]
    assert name == [0, 0, "main", 1]


@pytest.mark.parametrize("interp", MONITORING)
def test_thread_exit_with_many_threads_and_reset(interp):
    got = run(interp, """
def work():
    pt = qm.CPerThread.GetPerThread()
    pt.fStopFrame = sys._getframe()
threads = [threading.Thread(target=work) for _ in range(20)]
for t in threads: t.start()
for t in threads: t.join()
gc.collect()
left = len(qm.CPerThread._fPerThreadDict)
me = qm.CPerThread.GetPerThread()
qm.CPerThread.SetDebugPolicyCallback(len)
internal = {"x": 1}
qm.SetInternalPathnameDict(internal)
qm.set_checksum_callback(len)
qm.set_dprintf_mask(qm.kLogCore)
qm.CPerFile.GetPerFile("/q")
qm.reset()
state = [len(qm.CPerThread._fPerThreadDict), qm.CPerThread._fDebugPolicyCallback,
         qm.CPerThread._fNewPerThreadCreatedCallback, qm.CPerThread._fGetThreadNameCallback,
         qm.CPerFile._fPerFilesDict, qm.CPerFile._fByChecksum,
         qm.CPerFile._fNewPerFileCreatedCallback, qm.CPerCodeObject._fPerCodeObjectDict,
         qm.CPerCodeObject._fNewPerCodeObjectCreatedCallback, internal,
         qm.get_checksum_callback(), qm.get_dprintf_mask(), attempt_thread_id(me)]
fresh = qm.CPerThread.GetPerThread()
print(json.dumps([left, state, fresh is not me]))
""".replace("attempt_thread_id(me)", "hasattr(me, 'fThreadId')"))
    left, state, fresh = got
    assert left == 0
    assert state == [0, None, None, None, {}, {}, None, {}, None, {}, None, 0, False]
    assert fresh


# ---------------------------------------------------------------------------
# Module functions.

@pytest.mark.parametrize("interp", MONITORING)
def test_canonical_pathnames_follow_the_file(interp, tmp_path):
    real = tmp_path / "real.py"
    real.write_text("x = 1\n")
    os.symlink(real, tmp_path / "link.py")
    os.link(real, tmp_path / "hard.py")
    got = run(interp, ATTEMPT + """
d = %r
names = [os.path.join(d, n) for n in ("real.py", "link.py", "hard.py")]
first = qm.get_canonical_pathname(names[1])
got = [qm.get_canonical_pathname(n) for n in names]
stats = [os.stat(n).st_ino for n in names]
print(json.dumps([first, got, len(set(stats)), qm.lookup_canonical_pathname(pathname=names[0]),
                  qm.lookup_canonical_pathname(os.path.join(d, "unknown.py")),
                  qm.register_canonical_pathname(os.path.join(d, "new.py"), checksum=None),
                  qm.get_canonical_pathname(""), qm.get_canonical_pathname("<x>"),
                  attempt(lambda: qm.get_canonical_pathname(b"x"))[0],
                  attempt(lambda: qm.lookup_canonical_pathname(3))[0],
                  attempt(lambda: qm.register_canonical_pathname("/a\\x00b"))[0],
                  qm.get_checksum_callback()]))
frozen = "<frozen zz>"
print(json.dumps(None) if qm.get_canonical_pathname(frozen) is not frozen else "")
""" % str(tmp_path))
    link = str(tmp_path / "link.py")
    assert got == [link, [link, link, link], 1, link, None, str(tmp_path / "new.py"), None, None,
                   "TypeError", "TypeError", "ValueError", None]


@pytest.mark.parametrize("interp", MONITORING)
def test_dprintf_writes_only_when_enabled(interp, tmp_path):
    log = tmp_path / "log.txt"
    got = run(interp, ATTEMPT + """
calls = []
def text():
    calls.append(1)
    return "from callable"
f = open(%r, "w")
qm.dprintf(qm.kLogCore, "before file")
qm.set_dprintf_file(f, -1, 0)
qm.set_dprintf_mask(qm.kLogCore)
qm.dprintf(qm.kLogThreading, text)
qm.dprintf(qm.kLogCore, "one|")
qm.dprintf(domain=qm.kLogCore, s=text)
qm.dprintf(qm.kLogCore, "\\udcff")
errors = [attempt(lambda: qm.dprintf(qm.kLogCore, lambda: 3)),
          attempt(lambda: qm.dprintf(qm.kLogCore, 3))[0]]
mask = qm.get_dprintf_mask()
f.flush()
print(json.dumps([len(calls), errors, mask]))
""" % str(log))
    assert got == [1, [["TypeError", "s must be a string or a callable that returns a string"],
                       "TypeError"], 4]
    assert log.read_text() == "one|from callable"


@pytest.mark.parametrize("interp", MONITORING)
def test_failures_are_logged_to_the_internal_failures_domain(interp, tmp_path):
    log = tmp_path / "log.txt"
    run(interp, ATTEMPT + """
f = open(%r, "w")
qm.set_dprintf_file(f, -1, 0)
qm.set_dprintf_mask(qm.kLogInternalFailures)
attempt(lambda: qm.GetPathnameKind(3))
attempt(lambda: qm.IsInternalFrame())
f.flush()
print(json.dumps(0))
""" % str(log))
    text = log.read_text()
    for line in ("Exception in GetPathnameKind_direct\n", "Exception in GetPathnameKind\n",
                 "Exception in IsInternalFrame\n"):
        assert line in text


@pytest.mark.parametrize("interp", MONITORING)
def test_internal_frames_and_tracing_counter(interp, tmp_path):
    helper = tmp_path / "helper.py"
    helper.write_text("import quickmonitor as qm\n"
                      "def call(fn, *a):\n    return fn(*a)\n"
                      "def outer(n):\n    return qm.GetNonInternalFrame(n)\n")
    got = run(interp, ATTEMPT + """
sys.path.insert(0, %r)
qm.SetInternalPathnameDict({qm.get_canonical_pathname(%r): 1})
import helper
def mine():
    return helper.call(helper.outer, 0)
def mine1():
    return helper.call(helper.outer, 1)
skipped = mine().f_code.co_name
one = mine1().f_code.co_name
none = qm.GetNonInternalFrame(1000)
internal = [qm.IsInternalFrame(sys._getframe()), qm.IsInternalFrame(None)]
errors = [attempt(lambda: qm.AddToThreadStateTracing(2 ** 31))[0],
          attempt(lambda: qm.AddToThreadStateTracing("x"))[0]]
events = []
mon = sys.monitoring
mon.use_tool_id(3, "t")
mon.register_callback(3, mon.events.LINE, lambda code, line: events.append(code.co_name))
def quiet():
    a = 1
    return a
def loud():
    a = 1
    return a
mon.set_events(3, mon.events.LINE)
qm.AddToThreadStateTracing(1)
quiet()
qm.AddToThreadStateTracing(-1)
qm.AddToThreadStateTracing(0)
loud()
mon.set_events(3, 0)
print(json.dumps([skipped, one, none, internal, errors, sorted(set(events) & {"quiet", "loud"})]))
""" % (str(tmp_path), str(helper)))
    assert got == ["mine", "<module>", None, [False, False], ["OverflowError", "TypeError"], ["loud"]]


# ---------------------------------------------------------------------------
# Outside text as co_filename, and robustness.

BAD_FILENAMES = ["", "<x>", "<frozen a>", "x-zirkide-python-shell://z", "\udcff", "a\x00b",
                 "/tmp/a\x00b.py", "y" * 100 * 1024, "rel/name.py", "<frozen", "\ud800<"]


@pytest.mark.parametrize("interp", MONITORING)
def test_any_code_filename_gives_a_record_or_a_logged_failure(interp, tmp_path):
    log = tmp_path / "log.txt"
    got = run(interp, """
f = open(%r, "w")
qm.set_dprintf_file(f, -1, 0)
qm.set_dprintf_mask(qm.kLogInternalFailures)
out = []
for name in %r:
    code = compile("pass", "x", "exec").replace(co_filename=name)
    try:
        r = qm.CPerCodeObject.GetPerCodeObject(code)
        out.append(["ok", "\\x00" in (r.fPathnameToReport or "") and len(r.fPathnameToReport) == len(name)
                    or "\\x00" not in name])
    except Exception as e:
        out.append([type(e).__name__])
f.flush()
print(json.dumps(out))
""" % (str(log), BAD_FILENAMES))
    assert len(got) == len(BAD_FILENAMES)
    for name, result in zip(BAD_FILENAMES, got):
        assert result[0] in ("ok", "ValueError", "UnicodeEncodeError"), (name, result)
        if result[0] == "ok":
            assert result[1], name
    assert "Exception in CPerCodeObject.__init__" in log.read_text()


@pytest.mark.parametrize("interp", MONITORING)
def test_exit_with_records_alive(interp):
    proc = run(interp, """
def f(): pass
keep = [qm.CPerCodeObject.GetPerCodeObject(f.__code__), qm.CPerThread.GetPerThread(),
        qm.CPerFile.GetPerFile("/x"), qm.CInitialCallback(1, print, 1)]
def work():
    qm.CPerThread.GetPerThread()
    qm.CPerCodeObject.GetPerCodeObject(work.__code__)
t = threading.Thread(target=work)
t.start(); t.join()
# A thread still running at exit, with its record cached.
started, never = threading.Event(), threading.Event()
def linger():
    keep.append(qm.CPerThread.GetPerThread())
    qm.CPerThread.GetPerThread()
    started.set()
    never.wait()
threading.Thread(target=linger, daemon=True).start()
started.wait()
sys.modules["keep"] = keep
print(json.dumps(0))
""", check=False)
    assert proc.returncode == 0, proc.stderr


@pytest.mark.parametrize("interp", MONITORING)
def test_record_churn_does_not_grow(interp):
    rounds = 1000
    got = run(interp, """
import leakcheck
qm.set_checksum_callback(lambda p: str(len(p)))
def code_records():
    code = compile("def f(): pass", "/tmp/churn.py", "exec")
    qm.CPerCodeObject.GetPerCodeObject(code)
def file_records():
    qm.CPerFile.GetPerFile("/tmp/c.py").UpdateChecksum()
def thread_records():
    t = threading.Thread(target=lambda: qm.CPerThread.GetPerThread())
    t.start()
    t.join()
def records_for_other_threads():
    qm.CPerThread(99999)
    del qm.CPerThread._fPerThreadDict[99999]
def initial_callbacks():
    qm.CInitialCallback(1, print, 0)
out = {}
for workload in (code_records, file_records, thread_records, records_for_other_threads,
                 initial_callbacks):
    memory = leakcheck.memory_growth(workload, %d)
    refs = leakcheck.reference_growth(workload, %d) if hasattr(sys, "gettotalrefcount") else 0
    out[workload.__name__] = [memory, refs]
print(json.dumps(out))
""" % (rounds, rounds), timeout=600)
    # Under the sanitizer build freed blocks wait in quarantine, and the traced memory of
    # some of these workloads grows by a few bytes a round while their reference totals
    # stay flat: there the totals are what is compared.
    sanitized = "asan" in os.environ.get("LD_PRELOAD", "")
    for name, (memory, refs) in got.items():
        # Far less than one object a round: what grows is the interpreter's own tables.
        assert sanitized or memory < 32 * rounds, (name, memory)
        assert refs < 100, (name, refs)


# A whole monitoring session, as the debugger runs one: six first callbacks registered
# and their events set, a little traced code, everything unregistered and the tool id
# freed, the module reset.
MONITORING_SESSION = """
M = sys.monitoring
E = M.events
EVENTS = [E.PY_START, E.PY_RESUME, E.PY_RETURN, E.PY_YIELD, E.LINE, E.RAISE]
TOOL = 3
def fib(k):
    return k if k < 2 else fib(k - 1) + fib(k - 2)
def session():
    M.use_tool_id(TOOL, "sessions")
    callbacks = [mod.CInitialCallback(ev, lambda *a: None, True) for ev in EVENTS]
    events = 0
    for ev, cb in zip(EVENTS, callbacks):
        M.register_callback(TOOL, ev, cb.Callback)
        events |= ev
    M.set_events(TOOL, events)
    fib(6)
    M.set_events(TOOL, 0)
    for ev in EVENTS:
        M.register_callback(TOOL, ev, None)
    M.free_tool_id(TOOL)
    mod.reset()
"""


@pytest.mark.parametrize("interp", MONITORING)
@pytest.mark.parametrize("module", ["quickmonitor", "tserver.xquickmonitor"])
def test_repeated_monitoring_sessions_keep_blocks_flat(interp, module):
    got = run(interp, MONITORING_SESSION + """
import importlib
mod = importlib.import_module(%r)
try:
    from _testcapi import type_get_version
except ImportError:
    type_get_version = None
classes = [mod.CInitialCallback, mod.CPerThread, mod.CPerCodeObject, mod.CPerFile]
def versions():
    if type_get_version is None:
        return None
    # A look-up first: a class given a new version only gets its number when next read.
    for cls in classes:
        hasattr(cls, "no_such_attribute")
    return [type_get_version(cls) for cls in classes]
for i in range(400):
    session()
gc.collect()
before, versions_before = sys.getallocatedblocks(), versions()
for i in range(400):
    session()
gc.collect()
print(json.dumps([sys.getallocatedblocks() - before, versions_before, versions()]))
""" % module, timeout=300)
    growth, versions_before, versions_after = got
    # A class rewritten at every reset takes a new version each time until it has used
    # up its versions, and each new version leaves attribute cache entries behind.
    assert growth < 40, growth
    assert versions_before == versions_after


# The debugger's callbacks that raise or answer wrongly: the caller sees the exception.
CALLBACK_FAILURES = [
    ("qm.CPerThread.SetDebugPolicyCallback(boom); pt.fDebugPolicy = -1; pt.GetDebugPolicy()",
     "ZeroDivisionError"),
    ("qm.CPerThread.SetDebugPolicyCallback(lambda t: 'x'); pt.fDebugPolicy = -1; "
     "pt.GetDebugPolicy()", "TypeError"),
    ("qm.CPerThread.SetGetThreadNameCallback(boom); pt.FindThreadName()", "ZeroDivisionError"),
    ("qm.CPerFile.SetNewPerFileCreatedCallback(boom); qm.CPerFile.GetPerFile('/new')",
     "ZeroDivisionError"),
    ("qm.set_checksum_callback(lambda p: 3); qm.CPerCodeObject(code_in('/c.py'), None)",
     "TypeError"),
    ("qm.set_checksum_callback(boom); qm.CPerFile('/d.py').fChecksum", "ok"),
]


@pytest.mark.parametrize("interp", MONITORING)
def test_raising_callbacks(interp):
    got = run(interp, ATTEMPT + """
def boom(*args):
    1 / 0
def code_in(name):
    return compile("pass", "x", "exec").replace(co_filename=name)
pt = qm.CPerThread.GetPerThread()
out = []
for statement in %r:
    try:
        exec(statement)
        out.append("ok")
    except Exception as e:
        out.append(type(e).__name__)
    qm.reset()
    pt = qm.CPerThread.GetPerThread()
print(json.dumps(out))
""" % [s for s, _ in CALLBACK_FAILURES])
    assert got == [expected for _, expected in CALLBACK_FAILURES]


@pytest.mark.parametrize("interp", MONITORING)
def test_removal_runs_once_by_either_path(interp):
    got = run(interp, """
code = compile("pass", "/x/once.py", "exec")
r = qm.CPerCodeObject.GetPerCodeObject(code)
per_file = qm.CPerFile.GetPerFile("/x/once.py")
r._cb_code_object_dealloc("ignored", key=1)
after_call = [len(qm.CPerCodeObject._fPerCodeObjectDict), len(per_file.fKnownPerCodeObjects)]
# The slot still holds the record; the free function finds nothing left to remove.
still = qm.CPerCodeObject.GetPerCodeObject(code, False) is r
del code
gc.collect()
print(json.dumps([after_call, still, len(qm.CPerCodeObject._fPerCodeObjectDict),
                  len(per_file.fKnownPerCodeObjects)]))
""")
    assert got == [[0, 0], True, 0, 0]


@pytest.mark.parametrize("interp", MONITORING)
@pytest.mark.parametrize("module_file, expected", [
    (5, "<frozen m>"), (None, "<frozen m>"), ("/y/m.pyc", "/y/m.py"), ("/y/m.py", "/y/m.py"),
])
def test_frozen_code_takes_only_a_str_file(interp, module_file, expected):
    got = run(interp, """
code = compile("x = 1", "<frozen m>", "exec")
got = []
def tracer(f, event, arg):
    if f.f_code is code and not got:
        got.append(f)
sys.setprofile(tracer)
exec(code, {"__file__": %r, "__name__": "m"})
sys.setprofile(None)
r = qm.CPerCodeObject(code, got[0])
print(json.dumps([r.fPathnameToReport, r.fCanonicalPathname]))
""" % (module_file,))
    assert got == [expected, expected]


@pytest.mark.parametrize("interp", MONITORING)
def test_a_failed_binding_fails_the_import(interp):
    got = interp.run(PRELUDE + """
import ctypes
lib = ctypes.CDLL(os.path.join(sys.path[0], "quickmonitor.so"))
lib.XPy_DbgSetFailOnImport(1)
try:
    import quickmonitor
    first = "imported"
except ImportError:
    first = "ImportError"
lib.XPy_DbgSetFailOnImport(0)
import quickmonitor
print(json.dumps([first, quickmonitor.kLogCore]))
""")
    assert got == ["ImportError", 4]


@pytest.mark.parametrize("interp", MONITORING)
def test_a_thread_cache_from_before_a_reset_is_not_used(interp):
    got = run(interp, """
step, done = threading.Event(), threading.Event()
seen = []
def worker():
    seen.append(qm.CPerThread.GetPerThread())
    seen.append(qm.CPerThread.GetPerThread())
    done.set()
    step.wait()
    seen.append(qm.CPerThread.GetPerThread())
t = threading.Thread(target=worker)
t.start()
done.wait()
qm.reset()
step.set()
t.join()
gc.collect()
print(json.dumps([seen[0] is seen[1], seen[2] is not seen[0],
                  len(qm.CPerThread._fPerThreadDict), hasattr(seen[2], "fThreadId")]))
""")
    # The thread's new record was registered, and left with its thread.
    assert got == [True, True, 0, False]


CONSTRUCTOR_AND_MEMBER_CASES = [
    ("qm.CInitialCallback('x', print, 1)", "TypeError"),
    ("qm.CInitialCallback(1, print)", "TypeError"),
    ("qm.CInitialCallback(1, print, 1, 2)", "TypeError"),
    ("qm.CPerThread()", "TypeError"),
    ("qm.CPerCodeObject(f.__code__)", "TypeError"),
    ("qm.CPerFile()", "TypeError"),
    ("cb._mod = 1", "AttributeError"),
    ("cb._fCanReturnDisable = 0", "AttributeError"),
    ("cb.fAnySuspendThread = 'x'", "TypeError"),
    ("cb.fSteppingEventsNeededEveryThread = 3", "ok"),
    ("pt.fThreadId = 1", "AttributeError"),
    ("pt.fThreadName = 'n'", "AttributeError"),
    ("pt.fSteppingEventsNeeded = True", "ok"),
    ("pt.fDebugPolicy = 'x'", "TypeError"),
    ("del pt.fStopFrame; pt.fStopFrame", "AttributeError"),
    ("rec.fIsInternal = True", "AttributeError"),
    ("rec.fSteppingEventsNeededCount = 2 ** 40", "ok"),
    ("rec.fReturnEventsNeededCount = 'x'", "TypeError"),
    ("rec.fEnabledBpLinenos = {3}", "ok"),
    ("pf.fChecksum = 'c'", "AttributeError"),
]


@pytest.mark.parametrize("interp", MONITORING)
def test_constructor_arguments_and_member_access(interp):
    got = run(interp, """
def f(): pass
cb = qm.CInitialCallback(1, print, 1)
pt = qm.CPerThread.GetPerThread()
rec = qm.CPerCodeObject.GetPerCodeObject(f.__code__)
pf = qm.CPerFile.GetPerFile("/m.py")
out = []
for statement in %r:
    try:
        exec(statement)
        out.append("ok")
    except Exception as e:
        out.append(type(e).__name__)
print(json.dumps(out))
""" % [s for s, _ in CONSTRUCTOR_AND_MEMBER_CASES])
    assert got == [expected for _, expected in CONSTRUCTOR_AND_MEMBER_CASES]


@pytest.mark.parametrize("interp", MONITORING)
def test_internal_pathname_dictionary_of_any_kind(interp, tmp_path):
    mod = tmp_path / "inner.py"
    mod.write_text("import sys\ndef frame():\n    return sys._getframe()\n")
    got = run(interp, """
sys.path.insert(0, %r)
canonical = qm.get_canonical_pathname(%r)
qm.SetInternalPathnameDict([canonical])
import inner
first = qm.IsInternalFrame(inner.frame())
d = {canonical: None}
qm.SetInternalPathnameDict(d)
# The record made above keeps the answer it got then.
kept = qm.IsInternalFrame(inner.frame())
code = compile("pass", canonical, "exec")
fresh = qm.CPerCodeObject(code, None).fIsInternal
qm.reset()
print(json.dumps([first, kept, fresh, d]))
""" % (str(tmp_path), str(mod)))
    assert got == [False, False, True, {}]


@pytest.mark.parametrize("interp", MONITORING)
def test_the_current_threads_record_comes_from_its_cache(interp):
    got = run(interp, """
import ctypes
get_dict = ctypes.pythonapi.PyThreadState_GetDict
get_dict.restype = ctypes.c_void_p  # a borrowed reference
def capsules():
    values = ctypes.cast(get_dict(), ctypes.py_object).value.values()
    return sum(type(v).__name__ == "PyCapsule" for v in values)
class CountingDict(dict):
    lookups = 0
    def __getitem__(self, key):
        CountingDict.lookups += 1
        return dict.__getitem__(self, key)
qm.CPerThread._fPerThreadDict = CountingDict()
out = {}
def lookups(fn):
    before = CountingDict.lookups
    fn()
    return CountingDict.lookups - before
out["main"] = [capsules(), lookups(qm.CPerThread.GetPerThread), capsules(),
               lookups(qm.CPerThread.GetPerThread), lookups(qm.CPerThread.GetPerThread)]
go, ready = threading.Event(), threading.Event()
def worker():
    ready.set()
    go.wait()
    out["worker"] = [capsules(), lookups(qm.CPerThread.GetPerThread), capsules(),
                     lookups(qm.CPerThread.GetPerThread)]
t = threading.Thread(target=worker)
t.start()
ready.wait()
out["made for it"] = lookups(lambda: qm.CPerThread.GetPerThread(t.ident))
go.set()
t.join()
print(json.dumps(out))
""")
    assert got == {"main": [0, 1, 1, 0, 0], "made for it": 1, "worker": [0, 1, 1, 0]}


# After the module's clear function ran, everything finds the state gone: calls fail with
# a clear error, and the deaths of records, code objects and threads only release.
AFTER_CLEAR = [
    ("qm.CPerThread.GetPerThread()", "RuntimeError"),
    ("qm.CPerCodeObject.GetPerCodeObject(f.__code__)", "RuntimeError"),
    ("qm.CPerFile.GetPerFile('/a')", "RuntimeError"),
    ("qm.reset()", "RuntimeError"),
    ("qm.get_canonical_pathname('/a')", "RuntimeError"),
    ("qm.CPerThread(5)", "RuntimeError"),
    ("qm.CPerFile('/b')", "RuntimeError"),
    ("qm.CInitialCallback(1, print, 1)", "RuntimeError"),
    ("qm.GetPathnameKind('<x>')", "ok"),
    ("qm.IsInternalFrame(sys._getframe())", "RuntimeError"),
    ("pt.GetDebugPolicy()", "RuntimeError"),
    ("pf.UpdateChecksum()", "RuntimeError"),
    ("qm.dprintf(4, 'x')", "ok"),
    ("qm.get_dprintf_mask()", "ok"),
]


@pytest.mark.parametrize("interp", MONITORING)
def test_after_the_module_is_cleared(interp):
    proc = run(interp, """
import ctypes
def clear_module(mod):
    get_def = ctypes.pythonapi.PyModule_GetDef
    get_def.restype = ctypes.c_void_p
    get_def.argtypes = [ctypes.py_object]
    base = get_def(mod)
    word = ctypes.sizeof(ctypes.c_void_p)
    at = object().__sizeof__() + 3 * word   # after the definition's base record
    assert ctypes.string_at(ctypes.c_void_p.from_address(base + at).value) == b"quickmonitor"
    # m_name, m_doc, m_size, m_methods, m_slots, m_traverse, then m_clear
    clear = ctypes.c_void_p.from_address(base + at + 6 * word).value
    return ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(clear)(mod)
def f(): pass
code = compile("def g(): pass", "/tmp/cleared.py", "exec")
rec = qm.CPerCodeObject.GetPerCodeObject(code)
pt = qm.CPerThread.GetPerThread()
pf = qm.CPerFile.GetPerFile("/tmp/x.py")
stop, ready = threading.Event(), threading.Event()
def work():
    qm.CPerThread.GetPerThread()
    ready.set()
    stop.wait()
t = threading.Thread(target=work)
t.start()
ready.wait()
cleared = clear_module(qm)
out = []
for statement in %r:
    try:
        exec(statement)
        out.append("ok")
    except Exception as e:
        out.append(type(e).__name__)
stop.set()
t.join()
del code, rec, pt, pf
gc.collect()
print(json.dumps([cleared, out]))
""" % [s for s, _ in AFTER_CLEAR], check=False)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout.splitlines()[-1]) == [0, [e for _, e in AFTER_CLEAR]]


@pytest.mark.parametrize("interp", MONITORING)
def test_help_texts(interp):
    got = run(interp, """
names = ["set_dprintf_file", "set_dprintf_mask", "dprintf", "lookup_canonical_pathname",
         "register_canonical_pathname", "get_canonical_pathname", "set_checksum_callback",
         "get_checksum_callback"]
print(json.dumps({n: getattr(qm, n).__doc__ for n in names}))
""")
    assert got.pop("set_dprintf_file") == (
        "Set the dprintf file. Args are (file_obj, fileno, win32_handle), "
        "Invalid fileno is -1; invalid win32_handle is 0")
    assert got.pop("set_dprintf_mask") == (
        "Set the dprintf mask -- use bitwise or'd (|'d) kLog* constants")
    assert got.pop("dprintf") == (
        "dprintf(domain: int, s: str | callable) -- writes s to dprintf log if enabled for "
        "given domain. The s arg mayy be a callback to be called if domain is enabled; "
        "callable will be called w/o args and needs to return a str")
    # The canonical-pathname and checksum-callback functions have an empty help text.
    assert not any(got.values()), got
