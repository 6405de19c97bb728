"""The tracer runtime's binding of the interpreter's C interface, under every interpreter
of the matrix: the probe module binds, its facts match the interpreter, its fallbacks
and accessors behave per version."""
import textwrap

import pytest

from interpreters import matrix

PROBE = "import _xpy_probe as p\n"


def probe(py, body, **kw):
    """Runs a scenario that uses the probe as `p`."""
    return py.run(PROBE + textwrap.dedent(body), **kw)


def version_rule(version, table):
    """The value of the first (since, value) row of `table` that `version` reaches."""
    for since, value in table:
        if version >= since:
            return value
    raise AssertionError(version)


@pytest.mark.parametrize("py", matrix())
def test_the_probe_binds_and_reports_the_interpreter(py):
    facts = probe(py, """
        import platform
        f = p.facts()
        f["expected_version"] = list(sys.version_info[:3])
        f["expected_api"] = sys.api_version
        f["has_totals"] = hasattr(sys, "gettotalrefcount")
        print(json.dumps(f))
    """)
    assert facts["initialized"] == 1
    assert facts["version"] == facts["expected_version"]
    assert facts["api_version"] == facts["expected_api"]
    # No interpreter of the matrix traces references in object headers, so each binds
    # as a release build; one that keeps reference totals is never counted in place.
    assert facts["pydebug_build"] == 0
    assert facts["can_update_refcount_directly"] == (0 if facts["has_totals"] else 1)
    assert facts["refcnt_is_32bit"] == (1 if py.version >= (3, 12) else 0)
    assert facts["pyobject"]["refcnt"] == 0 and facts["pyobject"]["type"] == 8
    assert facts["max_align"] == (16 if py.version >= (3, 8) else 0)


@pytest.mark.parametrize("py", matrix())
def test_binding_again_finds_the_table_bound(py):
    rc, same, major, minor = probe(py, "print(json.dumps(p.bind_again()))")
    assert (rc, same, (major, minor)) == (0, 1, py.version)


@pytest.mark.parametrize("py", matrix(since=(3, 5)))
def test_a_module_created_in_two_phases(py):
    got = py.run("import _xpy_multiphase as m\nprint(json.dumps([m.__name__, m.answer]))")
    assert got == ["_xpy_multiphase", 42]


@pytest.mark.parametrize("py", matrix(since=(3, 0)))
@pytest.mark.parametrize("create, exec_, gil, slots", [
    (0, 0, 0, [((3, 0), None)]),
    (0, 0, 1, [((3, 13), [4, 3]), ((3, 0), None)]),
    (0, 1, 0, [((3, 12), [2, 3]), ((3, 5), [2])]),
    (1, 1, 1, [((3, 13), [1, 2, 4, 3]), ((3, 12), [1, 2, 3]), ((3, 5), [1, 2])]),
])
def test_module_definition_slots(py, create, exec_, gil, slots):
    got = probe(py, "print(json.dumps(p.module_def_slots(%d, %d, %d)))" % (create, exec_, gil))
    assert got == version_rule(py.version, slots)


@pytest.mark.parametrize("py", matrix())
def test_eval_frame_accessors_work_only_on_their_versions(py):
    got = probe(py, "print(json.dumps(p.eval_frame()))")
    works = version_rule(py.version, [((3, 12), None), ((3, 11), "PyInterpreterFrame"),
                                      ((3, 9), "WithThreadState"), ((3, 6), "NoThreadState"),
                                      ((2, 0), None)])
    for form, result in got.items():
        assert result == ([1, 0] if form == works else [0, -1]), form


# ---------------------------------------------------------------------------
# Fallbacks.

FRAME_FALLBACKS = """
    def outer():
        return inner()
    def inner():
        f = sys._getframe()
        got = {}
        for m in ("PyFrame_GetBack", "PyFrame_GetCode", "PyFrame_GetGlobals",
                  "PyFrame_GetBuiltins", "PyFrame_GetLocals", "PyFrame_GetGenerator"):
            try:
                r = p.fallback(m, f)
                got[m] = {"PyFrame_GetBack": r is f.f_back and "f_back",
                          "PyFrame_GetCode": r is f.f_code and "f_code",
                          "PyFrame_GetGlobals": r is f.f_globals and "f_globals",
                          "PyFrame_GetBuiltins": r is f.f_builtins and "f_builtins"}.get(m, repr(r))
                if r is None:
                    got[m] = "None"
            except RuntimeError as e:
                got[m] = "RuntimeError: %s" % e
        got["line"] = p.fallback("PyFrame_GetLineNumber", f) == f.f_lineno
        outermost = f
        while outermost.f_back is not None:
            outermost = outermost.f_back
        try:
            got["outermost_back"] = repr(p.fallback("PyFrame_GetBack", outermost))
        except RuntimeError as e:
            got["outermost_back"] = "RuntimeError"
        return got
    print(json.dumps(outer()))
"""


@pytest.mark.parametrize("py", matrix())
def test_frame_fallbacks_read_the_frame_fields(py):
    got = probe(py, FRAME_FALLBACKS)
    assert got["line"] is True
    if py.version <= (3, 10):
        assert got["PyFrame_GetBack"] == "f_back"
        assert got["PyFrame_GetCode"] == "f_code"
        assert got["PyFrame_GetGlobals"] == "f_globals"
        assert got["PyFrame_GetBuiltins"] == "f_builtins"
        # A function frame's locals stay unmade until asked for.
        assert got["PyFrame_GetLocals"] == "None"
        assert got["outermost_back"] == "None"
    else:
        assert got["PyFrame_GetBack"] == (
            "RuntimeError: PyFrame_GetBack not available and frame_offsets.back not set")
        assert got["PyFrame_GetCode"] == "None" and got["PyFrame_GetLocals"] == "None"
    assert got["PyFrame_GetGenerator"] == "None"


@pytest.mark.parametrize("py", matrix())
def test_tracing_fallbacks_move_the_counter(py):
    calls, before, top, after = probe(py, "print(json.dumps(p.tracing_enter_leave(2)))")
    assert (before, after) == (0, 0)
    if py.version >= (3, 11):
        assert (calls, top) == (0, 0)
    else:
        # Only 3.10 recomputes whether tracing is on, once per zero crossing.
        assert top == 2 and calls == (2 if py.version == (3, 10) else 0)


@pytest.mark.parametrize("py", matrix())
def test_the_tracing_accessors_enter_and_leave(py):
    before, inside = probe(py, "print(json.dumps(p.add_tracing(3)))")
    assert before == 0 and inside == 3


@pytest.mark.parametrize("py", matrix(since=(3, 8)))
@pytest.mark.parametrize("base, align", [("float", 16), ("float", 8), ("object", 16),
                                         ("dict", 16)])
def test_type_data_follows_the_base_size_rounded_up(py, base, align):
    got, size = probe(py, """
        class C(%s):
            pass
        print(json.dumps([p.type_data_offset(C, %d), C.__base__.__basicsize__]))
    """ % (base, align))
    assert got == -(-size // align) * align


@pytest.mark.parametrize("py", matrix())
@pytest.mark.parametrize("call, expected", [
    ("p.fallback('PyIter_NextItem', iter([]))", [0, None]),
    ("p.fallback('PyIter_NextItem', iter([5]))", [1, 5]),
    ("p.fallback('PyDict_GetItemRef', {'k': 1}, 'k')", [1, 1]),
    ("p.fallback('PyDict_GetItemRef', {'k': 1}, 'x')", [0, None]),
    ("(lambda d: [p.fallback('PyDict_Pop', d, 'k'), sorted(d)])({'k': 2, 'j': 3})",
     [[1, 2], ["j"]]),
    ("p.fallback('PyDict_Pop', {}, 'k')", [0, None]),
    ("p.fallback('PyObject_CallOneArg', abs, -4)", 4),
    ("p.fallback('PyObject_CallNoArgs', list)", []),
    ("p.fallback('_PyUnicode_AsString', u'abc') == b'abc'", True),
])
def test_fallbacks_of_plain_functions(py, call, expected):
    assert probe(py, "print(json.dumps(%s))" % call) == expected


@pytest.mark.parametrize("py", matrix())
@pytest.mark.parametrize("call, error, message", [
    ("p.fallback('PyCapsule_New', None)", "RuntimeError", "PyCapsule not available"),
    ("p.fallback('_PyUnicode_AsString', 5)", "SystemError", None),
    # Python 2's look-up stands in for the erroring one and swallows the error.
    ("p.fallback('PyDict_GetItemRef', {}, [])", "TypeError", None),
])
def test_failing_fallbacks_raise(py, call, error, message):
    if py.version < (3, 0) and "GetItemRef" in call:
        assert probe(py, "print(json.dumps(%s))" % call) == [0, None]
        return
    proc = probe(py, """
        try:
            %s
            print(json.dumps(None))
        except Exception as e:
            print(json.dumps([type(e).__name__, str(e)]))
    """ % call, check=False)
    import json
    name, text = json.loads(proc.stdout.strip().splitlines()[-1])
    assert name == error
    if message:
        assert text == message and message in proc.stderr


# ---------------------------------------------------------------------------
# Accessors.

@pytest.mark.parametrize("py", matrix())
def test_frame_accessors_agree_with_the_frame(py):
    got = probe(py, """
        def f():
            frame = sys._getframe()
            for x in [1]:
                try:
                    iblock = p.call("get_frame_iblock", frame)
                finally:
                    pass
            code = frame.f_code
            depth = 0
            walk = frame
            while walk is not None:
                depth += 1
                walk = walk.f_back
            return {
                "iblock": iblock,
                "back": p.call("get_frame_back", frame) is frame.f_back,
                "outermost": [p.call("is_outermost_frame", frame),
                              p.call("is_outermost_frame", sys._getframe(1))],
                "lineno": p.call("get_frame_lineno", frame) == frame.f_lineno,
                "code": p.call("get_frame_code", frame) is code,
                "globals": p.call("get_frame_globals", frame) is frame.f_globals,
                "builtins": p.call("get_frame_builtins", frame) is frame.f_builtins,
                "filename": p.call("get_frame_filename", frame) == code.co_filename,
                "code_name": p.call("get_frame_code_name", frame),
                "code_names": [p.call("borrow_code_name", code), p.call("get_code_name", code)],
                "code_filename": p.call("borrow_code_filename", code) == code.co_filename
                                 == p.call("get_code_filename", code),
                "firstlineno": p.call("get_code_firstlineno", code) == code.co_firstlineno,
                "trace": p.call("borrow_frame_trace", frame),
                "depth": [p.thread_call("get_stack_depth", None), depth],
                "type": p.call("XPy_BorrowType", frame) is type(frame),
            }
        print(json.dumps(f()))
    """)
    # The loop pushes a block of its own only before 3.8.
    assert got["iblock"] == version_rule(py.version, [((3, 11), -1), ((3, 8), 1), ((2, 0), 2)])
    for key in ("back", "lineno", "code", "globals", "builtins", "filename", "code_filename",
                "firstlineno", "type"):
        assert got[key] is True, key
    assert got["outermost"] == [0, 1]
    assert got["code_name"] == "f" and got["code_names"] == ["f", "f"]
    assert got["trace"] is None
    assert got["depth"][0] == got["depth"][1]


@pytest.mark.parametrize("py", matrix())
def test_frame_trace_set_and_read_back(py):
    got = probe(py, """
        def tracer(*a):
            return tracer
        def f():
            frame = sys._getframe()
            p.two("set_frame_trace", frame, tracer)
            seen = p.call("borrow_frame_trace", frame) is tracer and frame.f_trace is tracer
            p.two("set_frame_trace", frame, None)
            cleared = p.call("borrow_frame_trace", frame) is None and frame.f_trace is None
            lines = p.two("set_frame_trace_lines", frame, False)
            flag = getattr(frame, "f_trace_lines", None)
            return [seen, cleared, lines, flag]
        print(json.dumps(f()))
    """)
    assert got[:3] == [True, True, 0]
    assert got[3] is (False if py.version >= (3, 7) else None)


@pytest.mark.parametrize("py", matrix())
def test_frame_like_objects_are_served_by_attributes(py):
    got = probe(py, """
        class Like(object):
            f_back = None
            f_globals = {"g": 1}
            f_locals = {"l": 2}
            f_trace = None
        class Chained(Like):
            pass
        like, chained = Like(), Chained()
        chained.f_back = like
        print(json.dumps([p.call("get_frame_back", like), p.call("get_frame_back", chained) is like,
                          p.call("get_frame_globals", like), p.call("get_frame_locals", like),
                          p.call("borrow_frame_trace", like)]))
    """)
    assert got == [None, True, {"g": 1}, {"l": 2}, None]


@pytest.mark.parametrize("py", matrix())
def test_traceback_accessors(py):
    got = probe(py, """
        def fail():
            raise ValueError
        try:
            fail()
        except ValueError:
            tb = sys.exc_info()[2]
        last = tb.tb_next
        print(json.dumps([p.call("borrow_traceback_frame", tb) is tb.tb_frame,
                          p.call("get_traceback_frame", tb) is tb.tb_frame,
                          p.call("borrow_traceback_next", tb) is last,
                          p.call("borrow_traceback_next", last)]))
    """)
    assert got == [True, True, True, None]


@pytest.mark.parametrize("py", matrix())
def test_suspended_generator_frames(py):
    got = probe(py, """
        def gen():
            yield 1
            yield 2
        fresh = gen()
        suspended = gen()
        next(suspended)
        def running():
            return p.call("get_frame_suspended_generator", sys._getframe())
        print(json.dumps([p.call("get_frame_suspended_generator", suspended.gi_frame),
                          p.call("get_frame_suspended_generator", fresh.gi_frame),
                          running(), p.call("get_frame_suspended_generator", object()),
                          p.call("get_generator_suspended", 5)]))
    """)
    # Up to 3.9 the value-stack top tells (a fresh frame's points at its stack, a
    # running one's is cleared); 3.10 reads the frame state; later versions ask the
    # generator.
    fresh, running = version_rule(py.version, [((3, 11), (0, 0)), ((3, 10), (0, 1)),
                                               ((2, 0), (1, 0))])
    assert got[0] == 1
    assert got[1:4] == [fresh, running, 0]
    assert got[4] == 0


@pytest.mark.parametrize("py", matrix())
def test_thread_state_accessors(py):
    got = probe(py, """
        try:
            import threading
            ident = threading.current_thread().ident
        except ImportError:
            ident = None
        t = lambda name: p.thread_call(name, None)
        print(json.dumps({"id": t("get_thread_state_thread_id") == ident,
                          "use": [t("get_thread_state_use_tracing"),
                                  t("set_use_tracing_roundtrip")],
                          "tracing": t("get_thread_state_tracing"),
                          "what": t("get_thread_state_what_event"),
                          "traceobj": t("borrow_thread_state_traceobj"),
                          "frame": p.thread_call("get_thread_state_frame", None) is sys._getframe()}))
    """)
    assert got["id"] is True and got["tracing"] == 0 and got["traceobj"] is None
    assert got["frame"] is True
    assert got["use"] == ([1, 1] if py.version >= (3, 10) else [0, 7])
    assert got["what"] == (-1 if py.version < (3, 12) else got["what"])


@pytest.mark.parametrize("py", matrix())
def test_another_threads_trace_function(py):
    got = probe(py, """
        import threading
        ready, done = threading.Event(), threading.Event()
        def worker():
            ready.set()
            done.wait(30)
        th = threading.Thread(target=worker)
        th.start()
        ready.wait(30)
        set_rc = p.thread_call("set_noop_trace", th.ident)
        clear_rc = p.thread_call("clear_trace", th.ident)
        own = [p.thread_call("set_noop_trace", None), p.thread_call("clear_trace", None)]
        done.set()
        th.join()
        print(json.dumps([set_rc, clear_rc, own]))
    """)
    other = 0 if (3, 10) <= py.version <= (3, 12) else -1
    assert got == [other, other, [0, 0]]


@pytest.mark.parametrize("py", matrix())
@pytest.mark.parametrize("call, expected", [
    ("p.two('string_objects_equal', 'ab', 'ab')", 1),
    ("p.two('string_objects_equal', 'ab', 'abc')", 0),
    ("p.two('string_objects_equal', 'ab', 5)", 0),
    ("p.two('pyobjects_equal', 1, 1.0)", 1),
    ("p.two('pyobjects_equal', [1], [2])", 0),
    ("p.two('do_one_arg_call', abs, -3)", 3),
    ("p.two('do_two_arg_call', max, 2)", 2),
    ("p.two('do_three_arg_call', (lambda a, b, c: a + b + c), 2)", 6),
    ("p.module('sys') is sys", True),
    ("p.module('no_such_module_here')", None),
    ("p.two('get_attrib', 5, 'real')", 5),
])
def test_call_and_comparison_helpers(py, call, expected):
    assert probe(py, "print(json.dumps(%s))" % call) == expected


@pytest.mark.parametrize("py", matrix())
def test_cached_pid_follows_a_fork(py):
    got = probe(py, """
        import os
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.write(w, str(int(p.facts()["cached_pid"] == os.getpid())).encode())
            os._exit(0)
        os.waitpid(pid, 0)
        print(json.dumps([os.read(r, 10).decode(), p.facts()["cached_pid"] == os.getpid()]))
    """)
    assert got == ["1", True]


@pytest.mark.parametrize("py", matrix(only=["3.14d"]))
def test_accessors_leave_reference_totals_alone(py):
    got = probe(py, """
        def f():
            frame = sys._getframe()
            p.churn(frame, 100)
            before = sys.gettotalrefcount()
            p.churn(frame, 5000)
            return sys.gettotalrefcount() - before
        print(json.dumps([f() for _ in range(3)]))
    """)
    assert min(abs(d) for d in got) <= 2, got


# A code object's look-alikes: a name made afresh at every look-up, and a kept one.
ODD_OBJECTS = """
        class Fresh(object):
            @property
            def co_name(self):
                return "fresh-%d" % id(self)
        class Kept(object):
            co_name = "kept"
"""


@pytest.mark.parametrize("py", matrix())
@pytest.mark.parametrize("call, expected", [
    # A borrowed attribute that only the look-up keeps alive would die on release.
    ("p.call('borrow_code_name', Fresh())", None),
    ("p.call('borrow_code_name', Kept())", "kept"),
    ("p.call('borrow_code_name', 5)", None),
    ("p.call('get_code_name', Kept())", "kept"),
    # The get_ forms leave the look-up's error set.
    ("p.call('get_code_filename', 5)", "AttributeError"),
    ("p.call('get_code_firstlineno', Kept())", "AttributeError"),
    ("p.call('get_code_firstlineno', Kept().__class__)", "AttributeError"),
])
def test_attribute_accessors_on_odd_objects(py, call, expected):
    got = probe(py, ODD_OBJECTS + """
        try:
            print(json.dumps(%s))
        except Exception as e:
            print(json.dumps(type(e).__name__))
    """ % call)
    assert got == expected


# The accessors' failures, each logged in the process-wide log once it has a file:
# (the call, the line it writes, the exception logged after it or None, the first
# version that reaches it).
ACCESSOR_FAILURES = [
    # An attribute that only the look-up keeps alive, and a failed look-up.
    ("p.call('borrow_code_name', Fresh())", "borrow_attrib failed\n", None, (2, 7)),
    ("p.call('borrow_code_name', 5)", "borrow_attrib failed\n", "AttributeError", (2, 7)),
    ("p.call('get_code_firstlineno', Kept())", "get_code_firstlineno", "AttributeError", (2, 7)),
    # A name that has no UTF-8 form.
    ("p.two('get_attrib', Kept(), u'\\udc80')", "FAILURE: Could not convert unicode to UTF-8: ",
     None, (3, 0)),
]


@pytest.mark.parametrize("py", matrix())
@pytest.mark.parametrize("call, line, exception, since", ACCESSOR_FAILURES,
                         ids=[c[0].split("'")[1] + "-" + type(c[2]).__name__ for c in ACCESSOR_FAILURES])
def test_accessor_failures_are_logged(py, call, line, exception, since):
    if py.version < since:
        return
    got = probe(py, ODD_OBJECTS + """
        class Log(object):
            parts = []
            def write(self, s):
                self.parts.append(s)
            def flush(self):
                pass
        p.set_dprintf_file(Log(), -1)
        p.set_dprintf_mask(-1)
        try:
            %s
        except Exception:
            pass
        print(json.dumps("".join(Log.parts)))
    """ % call)
    assert got.startswith(line), got
    assert (exception is not None) == ("EXCEPTION IN DEBUG TRACER" in got), got
    assert exception is None or exception in got
