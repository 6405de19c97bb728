"""xquickmonitor's module functions: pathname kinds, internal pathnames and frames, the
module's own log, the tracing counter through dbgpythonapi, the new-object callback,
frames and thread identity, reset; and the behaviours in which it differs from
quickmonitor, as one table run against both modules."""
import importlib
import sys
import threading

import pytest

from xqmon_common import clean_module, fresh_code, xqm  # noqa: F401


class Recorder:
    def __init__(self):
        self.lines = []

    def write(self, text):
        self.lines.append(text)


@pytest.mark.parametrize("name, kind", [
    ("", 4), ("<frozen importlib._bootstrap>", 3), ("<frozen >", 3), ("<frozenset>", 4),
    ("<frozen", 0), ("<string>", 4), ("<>", 4), ("<", 0), (">", 0),
    ("x-zirkide-python-shell://a", 5), ("x-zirkide-python-shell:/", 0), ("/a/b.py", 0),
    ("\udcff<x>", 0), ("<\udcff>", 4),
])
def test_pathname_kinds(name, kind):
    assert xqm.GetPathnameKind(name) == kind


@pytest.mark.parametrize("value, expected", [(None, False), (5, False), (b"/dbg/x.py", False),
                                             ("/dbg/x.py", True), ("/DBG/x.py", False)])
def test_internal_pathnames(clean_module, value, expected):
    internal = {"/dbg/x.py": 1}
    xqm.SetInternalPathnameDict(internal)
    assert xqm._gInternalPathnameDict is internal
    assert xqm.IsInternalPathname(value) is expected


def test_the_internal_dict_is_kept_by_reference_and_left_alone_by_reset(clean_module):
    internal = {}
    xqm.SetInternalPathnameDict(internal)
    internal["/later.py"] = 1
    assert xqm.IsInternalPathname("/later.py") is True
    xqm.reset()
    assert internal == {"/later.py": 1} and xqm._gInternalPathnameDict == {}
    assert xqm._gInternalPathnameDict is not internal


def test_internal_frames_are_skipped_by_get_non_internal_frame(clean_module):
    import inspect
    def inner(depth):
        return xqm.GetNonInternalFrame(depth)
    def outer(depth):
        return inner(depth)
    here = sys._getframe()
    assert xqm.GetNonInternalFrame() is here
    assert outer(None).f_code is inner.__code__
    xqm.SetInternalPathnameDict({inspect.getsourcefile(inner): 1})
    # Every frame of this file is internal now: the first frame of another file.
    first = outer(None)
    assert first is None or first.f_code.co_filename != __file__
    xqm.SetInternalPathnameDict({})
    assert outer(0).f_code is inner.__code__
    assert outer(1).f_code is outer.__code__
    assert outer(10**6) is None


def test_is_internal_frame_of_a_non_frame_raises():
    with pytest.raises(AttributeError):
        xqm.IsInternalFrame(5)


def test_is_internal_frame_makes_no_record(clean_module):
    frame = sys._getframe()
    assert xqm.IsInternalFrame(frame) is False
    assert xqm.CPerCodeObject.GetPerCodeObject(frame.f_code, False) is None


@pytest.mark.parametrize("mask, domain, called", [(0, 4, False), (4, 4, True), (4, 8, False),
                                                  (12, 8, True)])
def test_dprintf(clean_module, mask, domain, called):
    calls = []
    def text():
        calls.append(1)
        return "line"
    f = Recorder()
    xqm.dprintf(domain, text)   # no file: nothing, and `s` is not called
    assert calls == []
    xqm.set_dprintf_file(f, 7, None)
    xqm.set_dprintf_mask(mask)
    assert xqm.get_dprintf_mask() == mask
    xqm.dprintf(domain, text)
    xqm.dprintf(domain, "plain")
    assert f.lines == (["line", "plain"] if called else [])


def test_dprintf_refuses_a_callable_that_returns_no_text(clean_module):
    xqm.set_dprintf_file(Recorder(), -1, None)
    xqm.set_dprintf_mask(1)
    with pytest.raises(TypeError, match="^s must be a string or a callable that returns a string$"):
        xqm.dprintf(1, lambda: 5)


def test_dprintf_passes_write_errors_on(clean_module):
    xqm.set_dprintf_file(object(), -1, None)
    xqm.set_dprintf_mask(1)
    with pytest.raises(AttributeError):
        xqm.dprintf(1, "x")


class TracingLevel:
    """Whether monitoring events reach a function called under the current level."""

    def __enter__(self):
        self.tool = sys.monitoring.PROFILER_ID
        self.events = []
        sys.monitoring.use_tool_id(self.tool, "xqmon-test")
        sys.monitoring.register_callback(self.tool, sys.monitoring.events.PY_START,
                                         lambda code, offset: self.events.append(code.co_name))
        sys.monitoring.set_events(self.tool, sys.monitoring.events.PY_START)
        return self

    def __exit__(self, *exc):
        sys.monitoring.set_events(self.tool, 0)
        sys.monitoring.register_callback(self.tool, sys.monitoring.events.PY_START, None)
        sys.monitoring.free_tool_id(self.tool)

    def reaches(self):
        def probe():
            return 1
        before = self.events.count("probe")
        probe()
        return self.events.count("probe") > before


def test_add_to_thread_state_tracing(clean_module):
    with TracingLevel() as level:
        assert level.reaches()
        xqm.AddToThreadStateTracing(2)
        assert not level.reaches()
        xqm.AddToThreadStateTracing(-1)
        assert not level.reaches()
        xqm.AddToThreadStateTracing(-1)
        assert level.reaches()
        xqm.AddToThreadStateTracing(0)
        assert level.reaches()


def test_add_to_thread_state_tracing_logs_one_line(clean_module):
    f = Recorder()
    xqm.set_dprintf_file(f, -1, None)
    xqm.set_dprintf_mask(xqm.kLogOther)
    xqm.AddToThreadStateTracing(1)
    xqm.AddToThreadStateTracing(-1)
    assert f.lines == ["AddToThreadStateTracing() count=1\n", "AddToThreadStateTracing() count=-1\n"]


def test_the_new_object_callback(clean_module):
    assert xqm._CallNewObjectCallback(None, 1) is None
    got = []
    with TracingLevel() as level:
        xqm._CallNewObjectCallback(lambda obj: got.append((obj, level.reaches())), "rec")
        assert got == [("rec", False)]
        def raising(obj):
            raise LookupError(obj)
        with pytest.raises(LookupError, match="rec2"):
            xqm._CallNewObjectCallback(raising, "rec2")
        assert level.reaches()


def test_identity_and_frames():
    import os
    assert xqm._GetPid() == os.getpid()
    assert xqm._GetThreadIdent() == threading.get_ident()
    assert xqm._GetPythonFrame(0) is sys._getframe()
    assert xqm._GetPythonFrame(this_module_depth=99) is sys._getframe()
    result = []
    t = threading.Thread(target=lambda: result.append(xqm._GetThreadIdent()))
    t.start()
    t.join()
    assert result == [t.ident]


def test_frame_code_matches():
    frame = sys._getframe()
    assert xqm._FrameCodeMatches(None, frame.f_code) is False
    assert xqm._FrameCodeMatches(frame, frame.f_code) is True
    assert xqm._FrameCodeMatches(frame, fresh_code()) is False


def test_thread_state_dict():
    d = xqm._GetThreadStateDict()
    assert type(d) is dict and xqm._GetThreadStateDict() is d


def test_bench_callback():
    calls = []
    assert xqm._bench_callback(calls.append, "code", 3) == 3 and calls == ["code"] * 3
    assert xqm._bench_callback(calls.append, "code", -1) == 0 and len(calls) == 3
    with pytest.raises(ZeroDivisionError):
        xqm._bench_callback(lambda c: 1 / 0, None, 5)


def test_reset_steps(clean_module, tmp_path):
    f = Recorder()
    xqm.set_dprintf_file(f, -1, None)
    xqm.set_dprintf_mask(7)
    xqm.register_canonical_pathname(str(tmp_path))
    xqm.set_checksum_callback(len)
    xqm.CPerFile.GetPerFile("/p.py")
    xqm.CPerFile.SetNewPerFileCreatedCallback(id)
    xqm.CPerCodeObject.GetPerCodeObject(fresh_code(), True, None)
    xqm.CPerCodeObject.SetNewPerCodeObjectCreatedCallback(id)
    xqm._GetThreadStateDict()[xqm._gThreadStateDictKey] = "capsule"
    del f.lines[:]
    assert xqm.reset() is None
    assert (xqm._gDPrintfFile, xqm._gDPrintfMask, xqm._gThisProcessPid) == (None, 0, xqm._GetPid())
    assert xqm._gCanonicalPathnameMgr.fByName == {} and xqm.get_checksum_callback() is None
    assert (xqm.CPerFile._fPerFileDict, xqm.CPerFile._fByChecksum) == ({}, {})
    assert xqm.CPerFile._fNewPerFileCreatedCallback is None
    assert xqm.CPerCodeObject._fPerCodeObjectDict == {}
    assert xqm.CPerCodeObject._fNewPerCodeObjectCreatedCallback is None
    assert xqm._gThreadStateDictKey not in xqm._GetThreadStateDict()
    assert f.lines == []


def test_update_this_process_pid():
    import os
    assert xqm.UpdateThisProcessPid() is None and xqm._gThisProcessPid == os.getpid()


# ---------------------------------------------------------------------------
# Where xquickmonitor differs from quickmonitor: one table, both modules.

QUICKMONITOR = importlib.import_module("quickmonitor")


def frozen_kind(m):
    return m.GetPathnameKind("<frozenset>")


def internal_frame_of_non_frame(m):
    try:
        return m.IsInternalFrame(5)
    except AttributeError:
        return "AttributeError"


def reset_keeps_the_debuggers_dict(m):
    d = {"/dbg.py": 1}
    m.SetInternalPathnameDict(d)
    m.reset()
    return d


def register_with_kind(m):
    try:
        return m.register_canonical_pathname("/any.py", None, 3)
    except TypeError:
        return "TypeError"


def shell_lookup(m):
    m.reset()
    return m.lookup_canonical_pathname("x-zirkide-python-shell://1")


@pytest.mark.parametrize("case, xquick, quick", [
    (frozen_kind, 4, 3),
    (internal_frame_of_non_frame, "AttributeError", False),
    (reset_keeps_the_debuggers_dict, {"/dbg.py": 1}, {}),
    (register_with_kind, "/any.py", "TypeError"),
    (shell_lookup, "x-zirkide-python-shell://1", None),
], ids=lambda v: getattr(v, "__name__", None))
@pytest.mark.parametrize("module", ["xquickmonitor", "quickmonitor"])
def test_differences_from_quickmonitor(clean_module, module, case, xquick, quick):
    if module == "quickmonitor":
        m, expected = QUICKMONITOR, quick
    else:
        m, expected = xqm, xquick
    try:
        assert case(m) == expected
    finally:
        m.reset()


def test_get_python_frame_on_a_thread_without_a_frame_raises(monkeypatch):
    import _thread
    caught = []
    done = threading.Event()
    monkeypatch.setattr(sys, "unraisablehook", lambda u: (caught.append(u.exc_value), done.set()))
    # The new thread calls the function straight from C: no Python frame runs there.
    _thread.start_new_thread(xqm._GetPythonFrame, (0,))
    assert done.wait(10)
    assert type(caught[0]) is RuntimeError and "no current frame" in str(caught[0])
