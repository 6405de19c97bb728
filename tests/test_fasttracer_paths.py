"""fasttracer's code-object pathnames, its fast path for line events and its reference
balance, under every interpreter of the matrix (the reference totals under the debug
interpreter only)."""
import textwrap

import pytest

from conftest import PYTHON_TREE
from interpreters import matrix

PRELUDE = """
import sys, os, threading
sys.path.insert(0, %r)
import fasttracer as ft
REAL_IMPORT = __import__

def noop(*args):
    return None

def init(line=noop):
    ft.init(0.0, 2, noop, noop, noop, line, noop, noop, noop, None, REAL_IMPORT, {})

def frame_in(source, filename, file_value, name="f"):
    # A frame of code compiled under `filename`, run in globals whose __file__ is
    # `file_value`.
    g = {"__name__": "m", "sys": sys}
    if file_value is not None:
        g["__file__"] = file_value
    exec(compile(source, filename, "exec"), g)
    return g[name]()
""" % str(PYTHON_TREE)

GRAB = "def f():\n    return sys._getframe()\n"


def run(py, body):
    return py.run(PRELUDE + textwrap.dedent(body))


@pytest.mark.parametrize("py", matrix())
def test_relative_path_rule(py, tmp_path):
    source = tmp_path / "mod.py"
    source.write_text(GRAB)
    other = tmp_path / "other.py"
    other.write_text(GRAB)
    shell = "x-zirkide-python-shell://7/shell"
    cases = [
        # (co_filename, __file__, reported)
        ("<string>", str(source), "<string>"),
        ("<frozen mod>", str(source), str(source)),
        (str(source), str(source) + "c", str(source)),
        (str(tmp_path / "gone.py"), str(other) + "c", str(other)),
        (shell, str(source), shell),
        (str(source), None, str(source)),
        (str(source), str(other), str(source)),
    ]
    got = run(py, """
        out = []
        for canonical in (1, 0):
            ft.set_use_canonical_pathnames(canonical)
            out.append([ft.get_frame_file(frame_in(%r, co, mod)) for co, mod, _ in %r])
        print(json.dumps(out))
    """ % (GRAB, [tuple(c) for c in cases]))
    assert got == [[want for _, _, want in cases]] * 2


MODULE_A = """
def top():
    def nested():
        return sys._getframe()
    return nested()

class K(object):
    def meth(self):
        return sys._getframe()
"""

MODULE_B = "from a import top\n"


@pytest.mark.parametrize("py", matrix())
def test_registration_walks(py, tmp_path):
    (tmp_path / "a.py").write_text("import sys\n" + textwrap.dedent(MODULE_A))
    (tmp_path / "b.py").write_text(MODULE_B)
    moved = tmp_path / "moved.py"
    moved.write_text("# another file\n")
    got = run(py, """
        sys.path.insert(0, %r)
        init()
        ft.set_use_canonical_pathnames(0)
        import a, b
        base = lambda f: os.path.basename(ft.get_frame_file(f))
        out = {}
        # An imported function keeps its module's file, whatever module registers it.
        out["b"] = os.path.basename(ft.register_module(b))
        out["imported"] = base(a.top())
        # The first registration wins: nested code and methods take their module's file.
        a.__file__ = %r
        out["registered"] = os.path.basename(ft.register_module(a))
        a.__file__ = %r
        out["again"] = os.path.basename(ft.register_module(a))
        out["kept"] = [base(a.top()), base(a.K().meth())]
        # A frame's own resolution with canonical pathnames on registers by force (its
        # source gone, the frame's module file names it).
        os.remove(%r)
        ft.set_use_canonical_pathnames(1)
        ft.get_frame_file(a.top())
        ft.set_use_canonical_pathnames(0)
        out["forced"] = base(a.top())
        print(json.dumps(out, sort_keys=True))
    """ % (str(tmp_path), str(tmp_path / "a.py"), str(moved), str(tmp_path / "a.py")))
    assert got == {"b": "b.py", "imported": "a.py", "registered": "a.py",
                   "again": "moved.py", "kept": ["a.py", "a.py"], "forced": "moved.py"}


@pytest.mark.parametrize("py", matrix())
def test_get_frame_file_of_a_non_frame_fails(py):
    got = run(py, """
        try:
            ft.get_frame_file(5)
        except TypeError as e:
            print(json.dumps("TypeError"))
    """)
    assert got == "TypeError"


@pytest.mark.parametrize("py", matrix())
def test_a_line_event_without_a_trace_function_makes_no_record(py):
    got = run(py, """
        init()
        go = threading.Event()
        out = {}
        def quiet():
            go.wait()
            ft.thread_exiting()
            a = 1
            b = a + 1
            out["ids"] = ft.get_threads(); out["me"] = ft.get_current_tstate_id()
        t = threading.Thread(target=quiet)
        t.start()
        ft.start_trace()
        go.set()
        t.join()
        ft.stop_trace()
        print(json.dumps(out["me"] in out["ids"]))
    """)
    assert got is False


@pytest.mark.parametrize("py", matrix(only=["3.14d"]))
def test_reference_totals_stay_flat_over_a_traced_run(py):
    got = run(py, """
        stops = []
        def line(frame):
            stops.append(frame.f_lineno)
            if len(stops) % 3:
                ft.step_into()
            else:
                ft.continue_run()
        init(line)
        def add(a, b):
            return a + b
        def gen():
            yield 1
            yield 2
        def work():
            ft.breakpointhook()
            total = add(1, 2)
            for v in gen():
                total += v
            try:
                {}["missing"]
            except KeyError:
                total += 1
            return total
        ft.start_trace()
        for _ in range(5):
            work()
        before = sys.gettotalrefcount()
        for _ in range(50):
            work()
        after = sys.gettotalrefcount()
        ft.stop_trace()
        print(json.dumps([after - before, len(stops)]))
    """)
    delta, count = got
    assert count > 100
    assert abs(delta) < 50


@pytest.mark.parametrize("py", matrix())
def test_entries_live_in_code_extra_data_or_the_fallback_dictionary(py, tmp_path):
    (tmp_path / "c.py").write_text("def f():\n    return 1\n")
    got = run(py, """
        sys.path.insert(0, %r)
        init()
        import c
        code = c.f.__code__
        before = sys.getrefcount(code)
        ft.register_module(c)
        print(json.dumps(sys.getrefcount(code) - before))
    """ % str(tmp_path))
    # Before 3.7 the table's dictionary keeps each registered code object alive by one
    # reference; from 3.7 the entry hangs off the code object itself.
    assert got == (1 if py.version < (3, 7) else 0)


@pytest.mark.parametrize("py", matrix())
def test_each_code_object_keeps_its_own_file_as_others_come_and_go(py, tmp_path):
    # Code objects that die make room for new ones at the same addresses; before 3.7
    # the table drops them only in its periodic clean-up, and what it found by address
    # must go with them.
    got = run(py, """
        init()
        ft.set_use_canonical_pathnames(0)
        source = "def f():\\n    return ft.get_frame_file(sys._getframe())\\n"
        wrong = []
        ft.start_trace()
        for i in range(12000):
            name = os.path.join(%r, "m%%d.py" %% (i %% 50))
            space = {"ft": ft, "sys": sys}
            exec(compile(source, name, "exec"), space)
            found = space["f"]()
            if found != name:
                wrong.append([i, found, name])
        ft.stop_trace()
        print(json.dumps(wrong[:3]))
    """ % str(tmp_path))
    assert got == []
