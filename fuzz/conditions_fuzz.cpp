// Fuzz harness of the simple condition evaluator of pysource.deduceengine (the
// sanitizer build), run in an embedded interpreter.
//
// Input: any bytes, the condition of a conditional entry, given to the evaluator's
// EvaluateSimpleCondition through its method table.  The engine is the native engine
// of the stand-in analysis manager analysing for Python 3.12.0, so version tests
// read a fixed triple; the evaluator's cache keeps what earlier inputs answered.  The
// bytes object holds exactly the input, so that a read past it reaches the sanitizer.
//
// Invariants: the answer is true or false, or the has-attribute test reached the
// engine's resolution, which is not built yet (NotImplementedError), or its name
// token is a string literal that the debug checks of ObjectForStringLiteral refuse
// (AssertionError, a sanitizer build runs with them); the evaluator
// writes at most two lines to standard output; and a version test runs no Python
// frame (the interpreter's profile hook counts them, with the collector off so that no
// finalizer of earlier garbage counts).  The main loop's own functions do not count:
// the evaluator's cache, grown past its trim count, schedules its trim there, as every
// cache does; the loop runs its idle work after each input, as the editor's does
// between events, so the cache is trimmed and stays bounded.
#include "pyembed.h"

#include <cstring>

#include "pysource/deduceengine.h"

namespace {

using fuzzembed::Die;

PyObject* gChecks = nullptr;
PyObject* gScope = nullptr;
PyObject* gCtx = nullptr;
PyObject* gStart = nullptr;
PyObject* gFinish = nullptr;
deduceengine::CSimpleConditionEvaluator* gEvaluator = nullptr;

constexpr char kSetUp[] = R"(
import gc, io, sys
from pysource import manager, symrec
from zirkbase import location, timeout

factory = manager.CAnalysisFactory(stdlib_dir=None, version_triple=(3, 12, 0))
mgr = manager.CreateAnalysisMgr(factory)
engine = mgr.CreateDeduceEngine()._fTurboEngine
evaluator = engine._fSimpleConditionEvaluator
scope = symrec.Scope(location.CreateFromPath("/fuzz/m.py"), "")
ctx = engine.NewContext(end_time=1e300)
frames = [0]

loop_globals = vars(timeout)

def profile(frame, event, arg):
    if event == "call" and frame.f_code is not finish.__code__ \
            and frame.f_globals is not loop_globals:
        frames[0] += 1

# The collector stays off while the hook counts: garbage that earlier inputs left may
# be collected at any allocation, and a finalizer it runs is a frame of its own.
def start():
    frames[0] = 0
    sys.stdout = io.StringIO()
    gc.disable()
    sys.setprofile(profile)

def finish():
    sys.setprofile(None)
    gc.enable()
    out, sys.stdout = sys.stdout.getvalue(), sys.__stdout__
    timeout.RunUntilIdle()
    return out.count("\n"), frames[0]
)";

[[noreturn]] void Fail(const char* what, PyObject* condition) {
  fprintf(stderr, "condition evaluator invariant broken: %s\n", what);
  if (PyErr_Occurred()) PyErr_Print();
  PyObject_Print(condition, stderr, 0);
  fputc('\n', stderr);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzembed::StartInterpreter();
  gChecks = fuzzembed::RunChecks(kSetUp);
  if (deduceengine::ImportShared() < 0) Die("binding deduceengine");
  gScope = fuzzembed::Global(gChecks, "scope");
  gCtx = fuzzembed::Global(gChecks, "ctx");
  gStart = fuzzembed::Global(gChecks, "start");
  gFinish = fuzzembed::Global(gChecks, "finish");
  PyObject* ev = fuzzembed::Global(gChecks, "evaluator");
  if (!deduceengine::gShared.evaluator.IsInstance(ev)) Die("the engine's evaluator");
  gEvaluator = reinterpret_cast<deduceengine::CSimpleConditionEvaluator*>(ev);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PyObject* condition = fuzzembed::InputBytes(data, size);
  const bool version = size >= 16 && memmem(data, size, "sys.version_info", 16) != nullptr;
  PyObject* started = PyObject_CallNoArgs(gStart);
  if (!started) Die("start");
  Py_DECREF(started);
  const auto* methods =
      reinterpret_cast<const deduceengine::CSimpleConditionEvaluator_vtab*>(gEvaluator->base.vtab);
  const int answer = methods->EvaluateSimpleCondition(gEvaluator, gScope, condition, gCtx);
  PyObject* exc = answer < 0 ? PyErr_GetRaisedException() : nullptr;
  PyObject* finished = PyObject_CallNoArgs(gFinish);
  if (!finished) Die("finish");
  long lines = -1, frames = -1;
  if (!PyArg_ParseTuple(finished, "ll", &lines, &frames)) Die("finish's answer");
  Py_DECREF(finished);
  if (answer < 0) {
    PyErr_SetRaisedException(exc);
    const bool documented =
        fuzzembed::PendingIs(PyExc_NotImplementedError, nullptr) ||
        fuzzembed::PendingIs(PyExc_AssertionError,
                             "Failed to convert string literal to object: b=", true);
    if (answer != -2 || !documented || version) {
      Fail("an answer other than true, false or the unbuilt resolution", condition);
    }
    PyErr_Clear();
  } else if (answer > 1) {
    Fail("an answer other than true or false", condition);
  }
  if (lines > 2) Fail("more than two lines written", condition);
  if (version && frames != 0) Fail("a version test ran Python code", condition);
  Py_DECREF(condition);
  return 0;
}
