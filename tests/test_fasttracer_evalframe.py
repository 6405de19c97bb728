"""fasttracer's frame evaluation function under every interpreter of the matrix: the
replacement of 3.6 to 3.11 installed by start_trace and restored by reset, untouched
from 3.12 on, chained to another component's function that was in place before it, and
a thread started by Python or by native code traced from its first frame where it is
replaced.  The probe module reads the current function on every version and stands for
the other component (a function that counts its calls) and for native code (a thread
of its own taking the interpreter through its GIL-state calls)."""
import textwrap

import pytest

from conftest import TEST_EXT
from interpreters import matrix
from test_fasttracer_breaks import drive_breaks
from test_fasttracer_driver import stops
from test_fasttracer_module import run

PROBE = """
import _xpy_probe as probe
now = probe.eval_frame_now
"""


def run_probe(py, body):
    return run(py, PROBE + textwrap.dedent(body))


@pytest.mark.parametrize("py", matrix(since=(3, 6)))
def test_installed_by_start_and_restored_by_reset(py):
    # The interpreter's own function is current until the tracer replaces it; from 3.9
    # the interpreter's accessor says the same as the probe.
    got = run_probe(py, """
        if sys.version_info >= (3, 9):
            import ctypes
            api = ctypes.pythonapi
            api.PyInterpreterState_Get.restype = ctypes.c_void_p
            get = api._PyInterpreterState_GetEvalFrameFunc
            get.restype = ctypes.c_void_p
            get.argtypes = [ctypes.c_void_p]
            default = ctypes.cast(api._PyEval_EvalFrameDefault, ctypes.c_void_p).value
        def state():
            got = now()
            if sys.version_info >= (3, 9):
                assert (get(api.PyInterpreterState_Get()) != default) == (got != "default")
            return got
        init()
        out = [state()]
        ft.start_trace(); out.append(state())
        ft.stop_trace(); out.append(state())
        ft.reset(); out.append(state())
        init()
        ft.start_trace(); out.append(state())
        ft.set_use_eval_frame(0); out.append(state())
        ft.set_use_eval_frame(1); out.append(state())
        ft.stop_trace(); ft.reset()
        print(json.dumps(out))
    """)
    tracer = "other" if py.version < (3, 12) else "default"
    assert got == ["default", tracer, tracer, "default", tracer, "default", tracer]


@pytest.mark.parametrize("py", matrix(since=(3, 6)))
def test_init_after_a_stopped_session_puts_the_function_back(py):
    # Stopping leaves the replacement in place; a second init must not forget the
    # function the replacement calls (every later frame would call a null function).
    got = run_probe(py, """
        def f():
            return 1
        init()
        ft.start_trace(); ft.stop_trace()
        init()
        out = [now(), f()]
        ft.start_trace(); out += [f()]
        ft.stop_trace(); ft.reset()
        print(json.dumps(out))
    """)
    assert got == ["default", 1, 1]


@pytest.mark.parametrize("py", matrix(since=(3, 6)))
def test_chains_to_another_components_function_and_restores_it(py):
    # The counting function was installed first: the tracer's replacement calls it as
    # the default (its count rises by every call while tracing) and puts it back.
    got = run_probe(py, """
        def f():
            return 1
        def counted(n=50):
            before = probe.eval_frame_calls()
            for _ in range(n):
                f()
            return probe.eval_frame_calls() - before >= n
        probe.counting_eval_frame(1)
        out = [now(), counted()]
        init()
        ft.start_trace(); out += [now(), counted()]
        ft.set_use_eval_frame(0); out.append(now())
        ft.set_use_eval_frame(1); out += [now(), counted()]
        ft.stop_trace(); out.append(now())
        ft.reset(); out += [now(), counted()]
        probe.counting_eval_frame(0); out += [now(), counted()]
        print(json.dumps(out))
    """)
    tracer = "other" if py.version < (3, 12) else "counting"
    assert got == ["counting", True, tracer, True, "counting", tracer, True, tracer,
                   "counting", True, "default", False]


@pytest.mark.parametrize("py", matrix(until=(2, 7)))
def test_the_probe_has_no_function_to_replace_before_3_6(py):
    got = run_probe(py, """
        out = [now()]
        try:
            probe.counting_eval_frame(1)
        except RuntimeError as e:
            out.append(str(e))
        print(json.dumps(out))
    """)
    assert got == [None, "no frame evaluation function to replace here"]


THREAD = """
import sys, time
sys.path.insert(0, %(ext)r)
try:
    import _thread
except ImportError:
    import thread as _thread
import fasttracer as ft
import _xpy_probe

done = []

def worker():
    x = 1
    done.append(x)

if %(use)d == 0:
    ft.set_use_eval_frame(0)
if %(native)d:
    _xpy_probe.run_on_native_thread(worker)
else:
    _thread.start_new_thread(worker, ())
while not done:
    time.sleep(0.01)
time.sleep(0.1)
"""
WORKER_LINE = THREAD.lstrip("\n").splitlines().index("    x = 1") + 1


@pytest.mark.parametrize("py", matrix(since=(3, 6)))
@pytest.mark.parametrize("native", [0, 1], ids=["python_thread", "native_thread"])
@pytest.mark.parametrize("use_eval_frame", [1, 0])
def test_a_new_thread_is_traced_from_its_first_frame(py, tmp_path, use_eval_frame, native):
    # Only where the function is replaced (3.6 to 3.11): from 3.12 on, tracing reaches
    # the threads that exist or that the threading module starts.
    traced = use_eval_frame == 1 and py.version < (3, 12)
    script = ([{"kind": "line", "at": ["worker", WORKER_LINE], "do": ["continue_run"]}]
              if traced else [])
    program = THREAD % {"ext": str(TEST_EXT), "use": use_eval_frame, "native": native}
    _, records = drive_breaks(py, tmp_path, program, script,
                              [{"file": str(tmp_path / "prog.py"), "line": WORKER_LINE}])
    assert stops(records) == ([("line", "worker", WORKER_LINE)] if traced else [])
