"""fasttracer's frame evaluation function under every interpreter of the matrix: the
replacement of 3.6 to 3.11 installed by start_trace and restored by reset, untouched
from 3.12 on, and a thread started by native code traced from its first frame where it
is replaced."""
import pytest

from interpreters import matrix
from test_fasttracer_breaks import drive_breaks
from test_fasttracer_driver import stops
from test_fasttracer_module import run


@pytest.mark.parametrize("py", matrix(since=(3, 9)))
def test_installed_by_start_and_restored_by_reset(py):
    # The interpreter's own function is the default one until the tracer replaces it.
    got = run(py, """
        import ctypes
        api = ctypes.pythonapi
        api.PyInterpreterState_Get.restype = ctypes.c_void_p
        get = api._PyInterpreterState_GetEvalFrameFunc
        get.restype = ctypes.c_void_p
        get.argtypes = [ctypes.c_void_p]
        default = ctypes.cast(api._PyEval_EvalFrameDefault, ctypes.c_void_p).value
        def replaced():
            return get(api.PyInterpreterState_Get()) != default
        init()
        out = [replaced()]
        ft.start_trace(); out.append(replaced())
        ft.stop_trace(); out.append(replaced())
        ft.reset(); out.append(replaced())
        init()
        ft.start_trace(); out.append(replaced())
        ft.set_use_eval_frame(0); out.append(replaced())
        ft.set_use_eval_frame(1); out.append(replaced())
        ft.stop_trace(); ft.reset()
        print(json.dumps(out))
    """)
    on = py.version < (3, 12)
    assert got == [False, on, on, False, on, False, on]


NATIVE_THREAD = """
import sys, time
try:
    import _thread
except ImportError:
    import thread as _thread
import fasttracer as ft

done = []

def worker():
    x = 1
    done.append(x)

if %d == 0:
    ft.set_use_eval_frame(0)
_thread.start_new_thread(worker, ())
while not done:
    time.sleep(0.01)
time.sleep(0.1)
"""


@pytest.mark.parametrize("py", matrix(since=(3, 6)))
@pytest.mark.parametrize("use_eval_frame", [1, 0])
def test_a_thread_started_by_native_code_is_traced_from_its_first_frame(py, tmp_path,
                                                                         use_eval_frame):
    # Only where the function is replaced (3.6 to 3.11): from 3.12 on, tracing reaches
    # the threads that exist or that the threading module starts.
    traced = use_eval_frame == 1 and py.version < (3, 12)
    script = [{"kind": "line", "at": ["worker", 11], "do": ["continue_run"]}] if traced else []
    _, records = drive_breaks(py, tmp_path, NATIVE_THREAD % use_eval_frame, script,
                              [{"file": str(tmp_path / "prog.py"), "line": 11}])
    assert stops(records) == ([("line", "worker", 11)] if traced else [])
