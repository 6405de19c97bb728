"""The fasttracer module's functions under every interpreter of the matrix: results,
argument errors with their parse names, init's checks, reset, the stream routines and
the exports of the built module."""
import subprocess
import textwrap

import pytest

from conftest import PYTHON_TREE
from interpreters import matrix, tool

PRELUDE = """
import sys, os
sys.path.insert(0, %r)
import fasttracer as ft
REAL_IMPORT = __import__

def noop(*args):
    return None

def init(**kw):
    args = dict(idle=0.0, mode=2, hooks=noop, checksum=noop, idle_cb=noop, line=noop,
                ret=noop, exc=noop, quit=noop, import_cb=None, default_import=REAL_IMPORT,
                internal={})
    args.update(kw)
    return ft.init(args["idle"], args["mode"], args["hooks"], args["checksum"], args["idle_cb"],
                   args["line"], args["ret"], args["exc"], args["quit"], args["import_cb"],
                   args["default_import"], args["internal"])

def join_fully(t):
    # Python 2's join returns before the thread leaves its bottom frame (where its quit
    # is reported); its count of running threads drops only after that.
    t.join()
    if sys.version_info[0] == 2:
        import thread, time
        deadline = time.time() + 30
        while thread._count() and time.time() < deadline:
            time.sleep(0.001)

def error(call, *args):
    try:
        call(*args)
    except Exception as e:
        return [type(e).__name__, str(e)]
    return None
""" % str(PYTHON_TREE)


def run(py, body):
    return py.run(PRELUDE + textwrap.dedent(body))


@pytest.mark.parametrize("py", matrix())
def test_module_shape(py):
    got = run(py, """
        names = sorted(n for n in dir(ft) if not n.startswith("__") or n == "__import__")
        undocumented = sorted(n for n in names if callable(getattr(ft, n))
                              and not getattr(ft, n).__doc__)
        print(json.dumps([len([n for n in names if callable(getattr(ft, n))]),
                          ft.kUsesSysMonitoring, undocumented]))
    """)
    assert got == [87, False, ["__import__", "bootstrap_new_thread", "thread_exiting",
                               "trace_dispatch"]]


INIT_CHECKS = [
    ("hooks", "5", "install_thread_hooks_cb must be callable"),
    ("checksum", "5", "get_checksum_cb must be callable"),
    ("idle_cb", "5", "idle_cb must be callable"),
    ("line", "5", "line_cb must be callable"),
    ("ret", "5", "return_cb must be callable"),
    ("exc", "5", "exception_cb must be callable"),
    ("quit", "5", "quit_cb must be callable"),
    ("import_cb", "5", "import_cb must be None or callable"),
    ("default_import", "None", "default_import must be callable"),
    ("internal", "[]", "internal_modules_map must be a dict"),
    ("default_import", "ft.__import__",
     "The default import hook cannot be equal to our import hook"),
]


@pytest.mark.parametrize("py", matrix())
def test_init_checks_its_arguments_in_order(py):
    got = run(py, """
        out = []
        for key, value, _ in %r:
            out.append(error(lambda: init(**{key: eval(value)})))
        class D(dict):
            pass
        out.append(init(internal=D(), import_cb=noop))
        out.append(init(import_cb=None))
        out.append(error(ft.init, 1.0))
        print(json.dumps(out))
    """ % INIT_CHECKS)
    kinds = ["TypeError"] * 10 + ["AssertionError"]
    assert got[:-3] == [[k, m] for k, (_, _, m) in zip(kinds, INIT_CHECKS)]
    assert got[-3:-1] == [None, None]
    assert got[-1][0] == "TypeError" and "tracer_init" in got[-1][1]


# (call, arguments, the name the interpreter's argument error shows)
PARSE_ERRORS = [
    ("set_autoquit", "()", "set_autoquit"),
    ("set_idle_period", "()", "tracer_set_idle_period"),
    ("set_debug_all_threads", "()", "set_debug_all_threads"),
    ("set_debug_thread_cb", "(1, 2)", "set_debug_thread_cb"),
    ("set_dprintf_mask", "()", "set_dprintf_mask"),
    ("get_dprintf_mask", "(1,)", "get_dprintf_mask"),
    ("stop_trace", "(1,)", "tracer_stop_trace"),
    ("set_exception_mode", "()", "tracer_set_exception_mode"),
    ("get_use_idle_thread", "(1,)", "get_use_idle_thread"),
    ("get_save_and_restore_errno", "(1,)", "get_save_and_restore_errno"),
    ("step_into", "(1,)", "step_into"),
    ("step_out_to_frame", "()", "step_out_to_frame"),
    ("get_thread_name", "()", "get_thread_name"),
    ("get_frame_file", "(1,)", "get_frame_file"),
    ("is_internal_frame", "(None,)", "is_internal_frame"),
    ("raise_exception", "(1,)", "raise_exception"),
    ("set_break", "('f', 'c', 1)", "tracer_set_break"),
    ("get_file_breaks", "(1,)", "tracer_get_file_breaks"),
    ("set_always_stop_excepts", "([],)", "set_always_stop_excepts"),
    ("set_exc_catch_info_list", "((),)", "set_exc_catch_info_list"),
    ("register_module", "()", "register_module"),
    ("lookup_canonical_pathname", "()", "lookup_canonical_pathname"),
    ("PyFrame_LocalsToFast", "(1, 0)", "PyFrame_LocalsToFast"),
    ("breakpointhook", "(1,)", "breakpointhook"),
]


@pytest.mark.parametrize("py", matrix())
def test_argument_errors_name_the_parse_name(py):
    got = run(py, """
        out = []
        for name, args, _ in %r:
            out.append(error(getattr(ft, name), *eval(args)))
        print(json.dumps(out))
    """ % PARSE_ERRORS)
    for (name, _, shown), result in zip(PARSE_ERRORS, got):
        assert result is not None and result[0] == "TypeError", (name, result)
        assert shown in result[1], (name, result)


@pytest.mark.parametrize("py", matrix())
def test_settings_and_results(py):
    got = run(py, """
        init()
        out = {}
        ft.set_save_and_restore_errno(1); a = ft.get_save_and_restore_errno()
        ft.set_save_and_restore_errno(65536); out["errno"] = [a, ft.get_save_and_restore_errno()]
        # Only from 3.7 on can the idle thread be switched on.
        ft.set_use_idle_thread(65537)
        out["idle"] = ft.get_use_idle_thread() == (sys.version_info >= (3, 7))
        ft.set_exception_mode(4); out["mode"] = ft.get_exception_mode()
        out["eval"] = ft.get_use_eval_frame()
        ft.set_dprintf_mask(12); out["mask"] = ft.get_dprintf_mask()
        out["canonical"] = ft.get_use_canonical_pathnames()
        ft.set_always_stop_excepts(()); out["empty"] = ft.get_always_stop_excepts()
        ft.set_never_stop_excepts((KeyError,))
        out["never"] = [t.__name__ for t in ft.get_never_stop_excepts()]
        out["step_over_any"] = ft.step_over(1, 2, 3)
        out["tracing"] = ft.get_tracing()
        out["exiting"] = [ft.set_autoquit(0), ft.exiting_on_exception()][1]
        out["getpid"] = ft.getpid() == os.getpid()
        out["ints"] = [type(ft.get_current_tstate_id()).__name__ in ("int", "long"),
                       type(ft.get_tracing()).__name__]
        out["breaks"] = [ft.get_breaks("f", 1), ft.get_file_breaks("f"),
                         list(ft.get_changed_bps_lists()), ft.exception_loc_ignored("f", 1)]
        out["sublang"] = [ft.sub_language_get_active_hook(1),
                          ft.sub_language_get_frame_category(1, None)]
        out["curr"] = error(ft.get_curr_frame, 12345)
        out["unknown"] = [ft.get_thread_name(12345), ft.get_thread_ident_for_tstate_id(12345)]
        out["notmod"] = error(ft.register_module, 5)
        ft.reset()
        out["after_reset"] = [ft.get_always_stop_excepts(), ft.get_never_stop_excepts(),
                              ft.get_tracing()]
        print(json.dumps(out, sort_keys=True))
    """)
    assert got == {
        "errno": [1, 0], "idle": True, "mode": 4, "eval": 1, "mask": 12, "canonical": 1,
        "empty": [], "never": ["KeyError"], "step_over_any": None, "tracing": 1,
        "exiting": 0, "getpid": True, "ints": [True, "int"],
        "breaks": [[], [], [[], []], 0],
        "sublang": [None, -1],
        "curr": ["IndexError", "get_curr_frame called for unknown or terminated thread"],
        "unknown": [None, None], "notmod": ["TypeError", "object is not a module instance"],
        "after_reset": [[], [], 0],
    }


@pytest.mark.parametrize("py", matrix())
def test_raise_exception_pending_count_and_clearing(py):
    # A pending exception is raised at the thread's next traced event, in its code.
    got = run(py, """
        init()
        tid = ft.get_current_tstate_id()
        ft.raise_exception(tid, None)
        def victim():
            x = 1
            return x
        ft.start_trace()
        caught = None
        try:
            ft.raise_exception(tid, KeyError("pending"))
            victim()
        except KeyError as e:
            caught = str(e)
        # Replaced and cleared within one line: no event comes between.
        ft.raise_exception(tid, ValueError("dropped")); ft.raise_exception(tid, None)
        after = victim()
        ft.stop_trace()
        print(json.dumps([caught, after]))
    """)
    assert got == ["'pending'", 1]


@pytest.mark.parametrize("py", matrix())
def test_second_init_releases_the_first_callbacks(py):
    got = run(py, """
        import weakref, gc
        class CB(object):
            def __call__(self, *a):
                return None
        first = CB()
        ref = weakref.ref(first)
        init(line=first, ret=first, quit=first)
        del first
        gc.collect()
        alive = ref() is not None
        init()
        gc.collect()
        print(json.dumps([alive, ref() is None]))
    """)
    assert got == [True, True]


@pytest.mark.parametrize("py", matrix())
def test_debug_server_lock_counts_per_thread(py):
    got = run(py, """
        init()
        out = [ft.is_dbgserver_mutex_held()]
        out += [ft.acquire_dbgserver_mutex(), ft.acquire_dbgserver_mutex(),
                ft.is_dbgserver_mutex_held()]
        ft.release_dbgserver_mutex()
        out.append(ft.is_dbgserver_mutex_held())
        ft.release_dbgserver_mutex()
        out.append(ft.is_dbgserver_mutex_held())
        ft.release_dbgserver_mutex()  # not held: nothing happens
        out.append(ft.is_dbgserver_mutex_held())
        print(json.dumps(out))
    """)
    assert got == [0, 1, 1, 1, 1, 0, 0]


@pytest.mark.parametrize("py", matrix())
def test_tstate_tracing_counter(py):
    got = run(py, """
        before = ft.get_tstate_tracing()
        ft.add_to_tstate_tracing(2)
        raised = ft.get_tstate_tracing()
        ft.add_to_tstate_tracing(-2)
        print(json.dumps([raised - before, ft.get_tstate_tracing() - before,
                          ft.get_tstate_use_tracing() in (0, 1)]))
    """)
    assert got == [2, 0, True]


@pytest.mark.parametrize("py", matrix())
def test_canonical_pathnames(py, tmp_path):
    target = tmp_path / "real.py"
    target.write_text("x = 1\n")
    link = tmp_path / "link.py"
    link.symlink_to(target)
    got = run(py, """
        out = [ft.lookup_canonical_pathname(%r),
               list(ft.register_canonical_pathname(%r)),
               list(ft.register_canonical_pathname(%r)),
               list(ft.register_canonical_pathname(%r, None)),
               ft.lookup_canonical_pathname(%r)]
        print(json.dumps(out))
    """ % (str(target), str(target), str(target), str(link), str(link)))
    # The link is a new name of a known file: newly registered, under the file's first name.
    assert got == [None, [str(target), 1], [str(target), 0], [str(target), 1], str(target)]


# (buffer size, offset, data, copied or the error)
COPIES = [
    (10, 6, b"abcdef", 4),
    (10, 0, b"abc", 3),
    (4, 4, b"abc", 0),
    (4, -1, b"abc", "ValueError"),
    (4, 5, b"abc", "ValueError"),
]


@pytest.mark.parametrize("py", matrix())
def test_copy_into_buffer(py):
    got = run(py, """
        import array
        out = []
        for size, offset, data in %r:
            buf = array.array("b", b"." * size)
            try:
                n = ft.CopyIntoBuffer(buf, offset, data)
            except ValueError:
                n = "ValueError"
            text = buf.tobytes() if hasattr(buf, "tobytes") else buf.tostring()
            out.append([n, text.decode("ascii")])
        out.append(error(ft.CopyIntoBuffer, b"read-only", 0, b"x")[0])
        print(json.dumps(out))
    """ % [(s, o, d) for s, o, d, _ in COPIES])
    assert [n for n, _ in got[:-1]] == [c for _, _, _, c in COPIES]
    assert got[0][1] == "......abcd"
    assert got[2][1] == "...."
    assert got[3][1] == "...." and got[4][1] == "...."
    # Bytes are no writable buffer (Python 3 says so through the buffer protocol).
    assert got[-1] in ("TypeError", "BufferError")


@pytest.mark.parametrize("py", matrix())
def test_file_buffer_count(py, tmp_path):
    data = tmp_path / "data.txt"
    data.write_text("line one\nline two\n")
    got = run(py, """
        f = open(%r)
        first = ft.GetFileBufferCount(f)
        f.readline()
        middle = ft.GetFileBufferCount(f)
        f.read()
        last = ft.GetFileBufferCount(f)
        print(json.dumps([first, middle, last, ft.GetFileBufferCount(5)]))
    """ % str(data))
    if py.version[0] == 2:
        assert got == [0, 9, 0, -1]
    else:
        assert got == [-1, -1, -1, -1]


@pytest.mark.skipif("asan" in str(PYTHON_TREE), reason="the sanitizer build exports its own")
def test_exports_are_the_entries_the_xpy_functions_and_the_fd_array():
    out = tool(["nm", "-D", "--defined-only", PYTHON_TREE / "fasttracer.so"]).stdout
    names = sorted(line.split()[-1] for line in out.splitlines() if line.strip())
    assert names == ["CreateFDArray", "PyInit_fasttracer", "XPy_DbgSetFailOnImport",
                     "XPy_SetDPrintfFile", "XPy_SetDPrintfMask", "XPy_SetDPrintfNativeFile",
                     "initfasttracer"]


@pytest.mark.parametrize("py", matrix())
def test_create_fd_array(py, tmp_path):
    got = run(py, """
        import ctypes
        lib = ctypes.PyDLL(ft.__file__)
        lib.CreateFDArray.argtypes = [ctypes.py_object]
        lib.CreateFDArray.restype = ctypes.POINTER(ctypes.c_int)
        class Fileno(object):
            def __init__(self, n):
                self.n = n
            def fileno(self):
                if self.n is None:
                    raise OSError("no descriptor")
                return self.n
        out = []
        libc = ctypes.CDLL(None)
        libc.free.argtypes = [ctypes.c_void_p]
        for items, count in [([], 1), ([Fileno(3), Fileno(7)], 2)]:
            array = lib.CreateFDArray(items)
            out.append([array[i] for i in range(count)])
            libc.free(ctypes.cast(array, ctypes.c_void_p))  # the caller's to free
        for bad in [(Fileno(3),), [Fileno(None)], [object()]]:
            out.append(error(lib.CreateFDArray, bad)[0])
        print(json.dumps(out))
    """)
    assert got == [[-1], [3, 7], "SystemError", "OSError", "AttributeError"]


SINK = """
class Sink(object):
    def __init__(self):
        self.parts = []
    def write(self, s):
        self.parts.append(s)
    def flush(self):
        pass
"""


@pytest.mark.parametrize("py", matrix())
def test_call_events_read_frames_in_place_once_a_start_has_callers(py):
    # A start from the top level has no caller to read both ways: the decision waits for
    # a start from deeper, where every interpreter of the matrix reads alike.
    got = run(py, SINK + textwrap.dedent("""
        sink = Sink()
        ft.set_dprintf_file(sink, -1, 0)
        init()
        def decided():
            log = "".join(sink.parts).splitlines()
            return [line for line in log if line.startswith("call events read frames")]
        ft.start_trace()
        ft.stop_trace()
        out = [decided()]
        def deeper():
            ft.start_trace()
            ft.stop_trace()
        deeper()
        deeper()
        out.append(decided())
        ft.set_dprintf_file(None, -1, 0)
        print(json.dumps(out))
    """))
    assert got == [[], ["call events read frames in place"]]


@pytest.mark.parametrize("py", matrix())
def test_failing_callbacks_leave_no_exception_behind(py):
    got = run(py, SINK + textwrap.dedent("""
        def boom(*args):
            raise KeyError("callback")
        out = {}
        sink = Sink()
        ft.set_dprintf_file(sink, -1, 0)
        # The import callback fails: the import still answers its module.
        init(import_cb=boom, quit=boom)
        ft.start_trace()
        import json as again
        out["import"] = again.__name__
        try:
            import no_such_module_here
        except ImportError:
            out["failed_import"] = "ImportError"
        # A policy answer that is no integer debugs the thread; quit_cb fails quietly.
        import threading
        ft.set_debug_thread_cb(lambda tid: "not a number")
        done = []
        def inner():
            return 1
        t = threading.Thread(target=lambda: done.append(inner()))
        t.start()
        t.join()
        out["after_thread"] = done == [1]
        ft.stop_trace()
        log = "".join(sink.parts)
        out["logged"] = ["IMPORT HOOK returning NULL" in log, "Exception raised by import callback" in log]
        ft.set_dprintf_file(None, -1, 0)
        print(json.dumps(out, sort_keys=True))
    """))
    assert got == {"import": "json", "failed_import": "ImportError", "after_thread": True,
                   "logged": [True, True]}


@pytest.mark.parametrize("py", matrix())
def test_a_failing_thread_hook_callback_fails_start_and_stop_after_their_steps(py):
    got = run(py, """
        calls = []
        def hooks(flag):
            calls.append(flag)
            raise ValueError("hooks %d" % flag)
        init(hooks=hooks)
        out = [error(ft.start_trace), ft.get_tracing()]
        def probe():
            return ft.get_curr_frame(ft.get_current_tstate_id()) is not None
        out.append(error(ft.stop_trace))
        out.append(calls)
        print(json.dumps(out))
    """)
    assert got == [["ValueError", "hooks 1"], 1, ["ValueError", "hooks 0"], [1, 0]]


@pytest.mark.parametrize("py", matrix())
def test_thread_policy_answers(py):
    got = run(py, """
        import threading
        quits = []
        def hooks(flag):
            threading.settrace(ft.bootstrap_new_thread if flag else None)
        init(hooks=hooks, quit=lambda: quits.append(1))
        ft.start_trace()
        def fails(tid):
            raise RuntimeError("policy")
        out = []
        for name, answer in [("zero", 0), ("one", 1), ("two", 2), ("text", "x"),
                             ("raises", None)]:
            ft.set_debug_thread_cb(fails if answer is None else (lambda tid, a=answer: a))
            before = len(quits)
            t = threading.Thread(target=lambda: None, name=name)
            t.start()
            join_fully(t)
            # The thread was debugged when its bottom frame's exit was reported.
            if len(quits) > before:
                out.append(name)
        ft.stop_trace()
        print(json.dumps(out))
    """)
    # Every answer but 0 debugs the thread, as does a failing or non-integer one.
    assert got == ["one", "two", "text", "raises"]


@pytest.mark.parametrize("py", matrix())
def test_import_cb_is_not_called_for_its_own_imports(py):
    got = run(py, """
        seen = []
        def import_cb(module):
            seen.append(module.__name__)
            import string
        init(import_cb=import_cb)
        ft.start_trace()
        del seen[:]
        import json
        ft.stop_trace()
        print(json.dumps(seen))
    """)
    assert got == ["json"]


@pytest.mark.parametrize("py", matrix())
def test_checksums_are_asked_only_while_enabled(py, tmp_path):
    files = [tmp_path / ("m%d.py" % i) for i in range(2)]
    for f in files:
        f.write_text("import sys\ndef f():\n    return sys._getframe()\n")
    got = run(py, """
        asked = []
        init()
        ft.init(0.0, 2, noop, lambda name: asked.append(os.path.basename(name)), noop, noop,
                noop, noop, noop, None, REAL_IMPORT, {})
        out = []
        for flag, path in zip((0, 1), %r):
            ft.enable_checksums(flag)
            g = {"__file__": path, "sys": sys}
            exec(compile(open(path).read(), path, "exec"), g)
            ft.get_frame_file(g["f"]())
            out.append(list(asked))
        print(json.dumps(out))
    """ % [str(f) for f in files])
    assert got == [[], ["m1.py"]]


@pytest.mark.parametrize("py", matrix())
@pytest.mark.parametrize("canonical", [0, 1])
def test_a_module_file_is_read_for_its_checksum_once_as_it_is_imported(py, tmp_path, canonical):
    (tmp_path / "fresh_mod.py").write_text("def f():\n    return 1\n")
    got = run(py, """
        asked = []
        def checksum(name):
            asked.append(os.path.basename(name))
            return "sum of " + os.path.basename(name)
        sys.path.insert(0, %r)
        init(checksum=checksum)
        ft.enable_checksums(1)
        ft.set_use_canonical_pathnames(%d)
        ft.start_trace()
        import fresh_mod
        fresh_mod.f()
        ft.stop_trace()
        print(json.dumps([n for n in asked if n.startswith("fresh_mod")]))
    """ % (str(tmp_path), canonical))
    # Without canonical pathnames no checksum is asked for.
    assert got == ["fresh_mod.py"] * canonical


@pytest.mark.parametrize("py", matrix())
def test_every_function_before_init_answers_or_raises(py):
    got = run(py, """
        frame = sys._getframe()
        calls = [("start_trace", ()), ("stop_trace", ()), ("reset", ()), ("step_into", ()),
                 ("step_over", ()), ("step_out", ()), ("continue_run", ()), ("stop", ()),
                 ("get_threads", ()), ("get_curr_frame", (ft.get_current_tstate_id(),)),
                 ("is_botframe", (frame,)), ("get_frame_file", (frame,)),
                 ("is_internal_frame", (frame,)), ("register_module", (sys,)),
                 ("get_new_imports", ()), ("breakpointhook", ()), ("__import__", ("os",)),
                 ("trace_dispatch", (frame, "line", None)),
                 ("bootstrap_new_thread", (frame, "call", None)), ("thread_exiting", ()),
                 ("acquire_dbgserver_mutex", ()), ("release_dbgserver_mutex", ()),
                 ("exiting_on_exception", ()), ("fork_ok", ()), ("destroy", ())]
        out = []
        for name, args in calls:
            try:
                getattr(ft, name)(*args)
                out.append(None)
            except Exception as e:
                out.append([name, type(e).__name__])
        print(json.dumps(out))
    """)
    assert [r for r in got if r is not None] == [["start_trace", "RuntimeError"],
                                                ["__import__", "RuntimeError"]]


# Argument tuples every module function is tried with before `init`: none, the wrong
# types, and the shapes the functions take (frame and event, file and line, a whole
# breakpoint).
BEFORE_INIT_ARGS = """[(), (None,), (0,), (frame,), ("f.py",), ("f.py", 1), ("f.py", 1, 1),
                       (frame, "line", None), (None, None, None),
                       ("f.py", "x", 1, 1, 0, None, 0)]"""


@pytest.mark.parametrize("py", matrix())
def test_each_function_in_a_fresh_process_before_init_answers_or_raises(py):
    # Every function of the module, found by listing it, each call in a child forked
    # before anything else ran: a crash or a hang there is reported with its call.
    got = run(py, """
        import signal
        frame = sys._getframe()
        names = sorted(n for n in dir(ft) if type(getattr(ft, n)) is type(ft.init))
        crashed = []
        for name in names:
            for args in %s:
                pid = os.fork()
                if pid == 0:
                    signal.alarm(20)
                    try:
                        getattr(ft, name)(*args)
                    except BaseException:
                        pass
                    os._exit(0)
                status = os.waitpid(pid, 0)[1]
                if status != 0:
                    crashed.append([name, repr(args), status])
        print(json.dumps([crashed, "clear_all_breaks" in names, "__import__" in names]))
    """ % BEFORE_INIT_ARGS)
    assert got == [[], True, True]


# Each change of a state the quick answers of call, return and line events depend on,
# made while a function of a module file runs often enough for its calls to be answered
# quickly; what the events after it must show.
QUICK_SESSION = SINK + """
import json, sys, threading, time
import fasttracer as ft
seen = []
sink = Sink()
def noop(*args):
    return None
def f(n):
    total = 0
    for i in range(n):
        total += i
    return total
def stopped(event):
    def stop(frame, *rest):
        seen.append(event + " " + frame.f_code.co_name)
        ft.continue_run()
    return stop
class Hook(object):
    def __getattr__(self, name):
        def method(*args):
            seen.append(name)
            return []
        return method
# The holder tells the main thread that it has the debug-server lock by releasing a
# plain lock: one call that waits for nothing.  While the lock is held every other
# thread stops at its next event, keeping the locks it has; with an Event the two could
# wait for each other, its wait running lines under the lock that its set takes.
def holder(held):
    ft.acquire_dbgserver_mutex()
    held.release()
    time.sleep(0.2)
    seen.append("released")
    ft.release_dbgserver_mutex()
def hold_lock():
    held = threading.Lock()
    held.acquire()
    t = threading.Thread(target=holder, args=(held,))
    t.start()
    held.acquire()
    return t.join
CHANGES = {
    "idle period": lambda: ft.set_idle_period(1.0),
    "pending exception": lambda: ft.raise_exception(None, ValueError),
    "thread policy": lambda: ft.set_debug_thread_cb(lambda tid: seen.append("asked") or 1),
    "stepping": ft.step_into,
    "debug log": lambda: (ft.set_dprintf_mask(-1), ft.set_dprintf_file(sink, -1, 0)),
    "sub-language hook": lambda: ft.register_sub_language_hook(Hook()),
    "lock held elsewhere": hold_lock,
}
def session(change):
    ft.start_trace()
    after = None
    for k in range(60):
        try:
            if k == 50:
                seen.append("changed")
                # The call of f is the first event after the change.
                after = change(); f(10)
                seen.append("ran")
            else:
                f(3)
        except ValueError:
            seen.append("raised")
    ft.set_dprintf_file(None, -1, 0)
    ft.stop_trace()
    if callable(after):
        after()
def main(name, real_import):
    ft.init(0.0, 2, noop, noop, lambda: seen.append("idle"), stopped("line"), stopped("return"), noop, noop, None,
            real_import, {})
    session(CHANGES[name])
    log = "".join(sink.parts).splitlines()
    print(json.dumps([seen[:3], any(line.startswith("in call: name = f,") for line in log)]))
"""


@pytest.mark.parametrize("py", matrix())
@pytest.mark.parametrize("change, expected", [
    ("idle period", [["changed", "idle", "ran"], False]),
    ("pending exception", [["changed", "raised"], False]),
    ("thread policy", [["changed", "asked", "ran"], False]),
    ("stepping", [["changed", "line f", "ran"], False]),
    ("debug log", [["changed", "ran"], True]),
    ("sub-language hook", [["changed", "_GetMarkerFrames", "ran"], False]),
    ("lock held elsewhere", [["changed", "released", "ran"], False]),
])
def test_quick_answers_see_each_change_of_their_states(py, tmp_path, change, expected):
    (tmp_path / "quick.py").write_text(QUICK_SESSION)
    got = py.run("""
        import sys
        sys.path[:0] = [%r, %r]
        import quick
        quick.main(%r, __import__)
    """ % (str(PYTHON_TREE), str(tmp_path), change))
    assert got == expected
