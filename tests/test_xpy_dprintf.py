"""The tracer runtime's debug log, driven through the probe module under every
interpreter of the matrix: domains per mask and target, the guard, pending exceptions,
exception logs, reprs, frame texts and the native writers.  A log target that fails
in any way never makes the log raise."""
import textwrap

import pytest

from interpreters import matrix

PRELUDE = """
import _xpy_probe as p

class Sink(object):
    def __init__(self, on_write=None):
        self.parts = []
        self.on_write = on_write
    def write(self, s):
        self.parts.append(s)
        if self.on_write:
            self.on_write()
    def flush(self):
        pass
    def text(self):
        return "".join(self.parts)

def pending():
    try:
        raise KeyError("the program's own")
    except KeyError as e:
        return e
"""


def probe(py, body):
    return py.run(PRELUDE + textwrap.dedent(body))


@pytest.mark.parametrize("py", matrix())
def test_domains_follow_the_mask_and_the_target(py):
    got = probe(py, """
        p.dp_new(0)
        out = [p.dp_state(0)]
        sink = Sink()
        for file, fileno, mask in [(sink, -1, None), (sink, -1, 1), (sink, -1, 8), (sink, -1, 16),
                                   (sink, -1, 32), (sink, -1, 2 | 128 | 256 | 512),
                                   (None, 2, 84), (None, -1, None)]:
            p.dp_set(0, file, fileno, mask)
            out.append(p.dp_state(0))
        p.dp_clear(0)
        out.append(p.dp_state(0))
        p.dp_free(0)
        print(json.dumps(out))
    """)
    on = [s["on"] for s in got]
    assert on == [[], ["core", "internal_failures"], [], [], [], [],
                  ["filenames", "threading", "initial_monitoring_callbacks",
                   "second_monitoring_callbacks"],
                  ["core", "internal_failures"], [], []]
    assert [(s["py"], s["native"]) for s in got] == [(0, 0)] + [(1, 0)] * 6 + [(0, 1)] + [(0, 0)] * 2
    assert got[0]["mask"] == 84 and got[-2]["mask"] == 84 and got[-1]["mask"] == 84
    assert [s["buffers"] for s in got] == [2] * 9 + [0]


@pytest.mark.parametrize("py", matrix())
def test_a_domain_writes_to_its_target_and_an_off_domain_writes_nothing(py):
    got = probe(py, """
        sink = Sink()
        p.dp_new(1)
        p.dp_set(1, sink, -1, 4 | 2)
        p.dp_log(1, "core", "one %d\\n", None)
        p.dp_log(1, "filenames", "two\\n", None)
        p.dp_log(1, "threading", "never\\n", None)
        p.dp_set(1, None, -1, None)
        p.dp_log(1, "core", "after\\n", None)
        p.dp_free(1)
        print(json.dumps(sink.parts))
    """)
    # No time stamp, kind or line ending added; the text goes through as the argument.
    assert got == ["one %d\n", "two\n"]


@pytest.mark.parametrize("py", matrix())
def test_a_write_that_logs_again_is_written_once(py):
    got = probe(py, """
        def again():
            p.dp_log(0, "core", "inner\\n", None)
            p.dprintf(4, "inner process\\n", None)
        process = Sink(lambda: p.dprintf(4, "inner\\n", None))
        p.set_dprintf_file(process, -1)
        per_module = Sink(again)
        p.dp_new(0)
        p.dp_set(0, per_module, -1, None)
        p.dp_log(0, "core", "outer\\n", None)
        p.dprintf(4, "outer process\\n", None)
        p.dp_free(0)
        print(json.dumps([per_module.parts, process.parts]))
    """)
    # The process-wide log has its own guard, so a per-module write may use it.
    assert got == [["outer\n"], ["inner process\n", "outer process\n"]]


WRITERS = {
    "dp_log": "p.dp_log(0, 'core', 'text\\n', exc)",
    "dp_logexception": "p.dp_logexception(0, 'core', exc)",
    "dprintf": "p.dprintf(4, 'text\\n', exc)",
    "dprintf_repr": "p.dprintf_repr(4, '<', Odd(), '>\\n', exc)",
    "dlogexception": "p.dlogexception(exc)",
}

TARGETS = {
    "sink": "Sink()",
    "no write": "object()",
    "write raises": "Raising('write')",
    "flush raises": "Raising('flush')",
}


@pytest.mark.parametrize("py", matrix())
@pytest.mark.parametrize("target", sorted(TARGETS))
@pytest.mark.parametrize("repr_raises", [False, True], ids=["plain repr", "repr raises"])
def test_pending_exceptions_stay_and_bad_targets_never_raise(py, target, repr_raises):
    got = probe(py, """
        class Raising(object):
            def __init__(self, which):
                self.which = which
            def write(self, s):
                if self.which == "write":
                    raise IOError("write fails")
            def flush(self):
                if self.which == "flush":
                    raise IOError("flush fails")
        class Odd(object):
            def __repr__(self):
                if %r:
                    raise ValueError("repr fails")
                return "odd"
        file = %s
        p.dp_new(0)
        p.dp_set(0, file, -1, None)
        p.set_dprintf_file(file, -1)
        kept = {}
        for name, call in sorted(%r.items()):
            for exc in (pending(), None):
                kept[name + (" pending" if exc else "")] = eval(call)
        p.dp_free(0)
        print(json.dumps([kept, sys.stderr is sys.__stderr__]))
    """ % (repr_raises, TARGETS[target], WRITERS))
    kept, stderr_back = got
    assert kept == dict([(n + " pending", 1) for n in WRITERS] + [(n, -1) for n in WRITERS])
    assert stderr_back


@pytest.mark.parametrize("py", matrix())
def test_the_exception_log_writes_the_header_and_the_traceback(py):
    got = probe(py, """
        def failing():
            return 1 / 0
        try:
            failing()
        except ZeroDivisionError as e:
            exc = e
            tb = sys.exc_info()[2]
        if not hasattr(exc, "__traceback__"):
            exc = sys.exc_info()[1]
        process, module = Sink(), Sink()
        p.set_dprintf_file(process, -1)
        p.dp_new(0)
        p.dp_set(0, module, -1, None)
        out = [p.dlogexception(exc), p.dp_logexception(0, "core", exc)]
        saved, sys.stderr = sys.stderr, None
        out += [p.dlogexception(exc), p.dp_logexception(0, "core", exc)]
        sys.stderr = saved
        p.dprintf(4, "later\\n", None)
        p.dp_log(0, "core", "later\\n", None)
        # Without a process-wide file the header goes nowhere, the traceback still does.
        p.set_dprintf_file(None, -1)
        alone = Sink()
        p.dp_set(0, alone, -1, None)
        out.append(p.dp_logexception(0, "core", exc))
        p.dp_free(0)
        print(json.dumps([out, process.text(), module.text(), alone.text()]))
    """)
    kept, process, module, alone = got
    header = "EXCEPTION IN DEBUG TRACER:\n"
    assert kept == [1, 1, 1, 1, 1]
    # The process-wide log: its own header and traceback, then the header of the
    # per-module log, then the two headers written while sys.stderr was None.
    # (2.7's exceptions carry no traceback of their own: only the last line shows.)
    opening = header + ("Traceback" if py.version >= (3, 0) else "ZeroDivisionError")
    assert process.startswith(opening) and "ZeroDivisionError" in process
    assert process.count(header) == 4 and process.endswith(header * 3 + "later\n")
    assert "ZeroDivisionError" in module and header not in module
    assert module.endswith("later\n") and module.count("ZeroDivisionError") >= 1
    assert "ZeroDivisionError" in alone and header not in alone


@pytest.mark.parametrize("py", matrix())
def test_reprs_into_the_buffers(py):
    got = probe(py, """
        class Raising(object):
            def __repr__(self):
                raise ValueError("no repr")
        class Logging(object):
            def __repr__(self):
                p.dprintf(4, "from repr\\n", None)
                return "logged"
        sink = Sink()
        p.set_dprintf_file(sink, -1)
        p.dp_new(0)
        out = [len(p.dp_repr(0, 1, "x" * 5000)), p.dp_repr(0, 2, (1, "a")),
               p.dp_repr(0, 1, Raising()), p.dp_repr(None, 1, [1])]
        p.dprintf_repr(4, "got ", Logging(), "!\\n", None)
        p.dprintf_repr(4, "got ", Raising(), "!\\n", None)
        p.dprintf_repr(8, "masked ", 1, "\\n", None)
        p.dp_clear(0)
        out += [p.dp_repr(0, 1, 1), p.dp_repr(0, 2, 2)]
        p.dp_free(0)
        print(json.dumps([out, sink.text()]))
    """)
    out, text = got
    assert out == [4000, "(1, 'a')", "exception getting repr in fill_str_with_repr()", "[1]",
                   "get_dprintf_repr_str1() failure: _repr_str1 is NULL",
                   "<error generating repr: no buffer available>"]
    assert text.startswith("got logged!\nexception getting repr in DPRINTF_REPR\n"
                           "EXCEPTION IN DEBUG TRACER:\n")
    assert "no repr" in text and "from repr" not in text and "masked" not in text


@pytest.mark.parametrize("py", matrix())
def test_checked_texts(py):
    got = probe(py, """
        accented = u"caf\\xe9".encode("utf-8")
        before = [p.check_str(None), p.check_str(b"plain"), p.check_str(accented)]
        p.set_dprintf_file(Sink(), -1)
        after = [p.check_str(None), p.check_str(b"plain"), p.check_str(accented)]
        objects = [p.check_pystr(o) for o in (5, None, "text", u"uni", b"bytes", u"caf\\xe9")]
        class S(str):
            pass
        objects.append(p.check_pystr(S("sub")))
        print(json.dumps([before, after, [o.decode("ascii") for o in objects]]))
    """)
    before, after, objects = got
    assert before == [[0, "(NULL)"], [1, ""], [1, ""]]
    assert after == [[0, "(NULL)"], [1, ""], [0, "(non-ascii string)"]]
    bytes_text = "bytes" if py.version < (3, 0) else "(non-PyString PyObject*)"
    # 2.7's unicode objects give their text only when it is ASCII.
    accented_text = "(NULL)" if py.version < (3, 0) else "(non-ascii string)"
    assert objects == ["(non-PyString PyObject*)", "(non-PyString PyObject*)", "text", "uni",
                       bytes_text, accented_text, "sub"]


@pytest.mark.parametrize("py", matrix())
def test_the_interpreters_formatter_and_the_mask(py):
    got = probe(py, """
        sink = Sink()
        out = [p.set_dprintf_mask(2 | 4)]
        p.set_dprintf_file(sink, -1)
        p.dprintf_number(4, 255)
        p.dprintf_number(64, 1)
        p.dprintf_number(2, -7)
        print(json.dumps([out, sink.parts]))
    """)
    assert got == [[6], ["n=255 x=ff\n", "n=-7 x=fffffff9\n"]]


@pytest.mark.parametrize("py", matrix())
def test_the_native_target_is_set_only_with_a_file(py):
    got = probe(py, """
        import os, tempfile
        fd, path = tempfile.mkstemp()
        out = [p.set_dprintf_file(None, fd), p.set_dprintf_file(Sink(), fd)]
        p.no_tstate(4, "no thread state\\n")
        p.no_tstate(8, "masked\\n")
        p.dp_new(0)
        p.dp_set(0, None, fd, 4)
        p.dp_no_py(0, "core", "native %s\\n")
        p.dp_no_py(0, "filenames", "off\\n")
        out.append(p.set_dprintf_file(None, fd))
        p.no_tstate(4, "after\\n")
        p.dp_free(0)
        os.close(fd)
        with open(path) as f:
            out.append(f.read())
        os.unlink(path)
        print(json.dumps(out))
    """)
    fd = got[1]
    assert got[0] == -1 and fd >= 0 and got[2] == -1
    assert got[3] == "no thread state\nnative %s\n"


@pytest.mark.parametrize("py", matrix())
def test_frame_texts(py):
    got = probe(py, """
        def where():
            return p.frame_str(sys._getframe())
        text = where()
        code = where.__code__ if hasattr(where, "__code__") else where.func_code
        print(json.dumps([text, p.frame_str(None), code.co_firstlineno, code.co_filename]))
    """)
    text, none, first, filename = got
    assert none == "<NULL>"
    assert text == "line %d of where (%s: %d)" % (first + 1, filename, first)

