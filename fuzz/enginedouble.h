// What the harnesses over info-bytes cursors share: a bare CDeduceEngine whose condition
// evaluator answers the parity of the condition's length, so that conditions are taken
// and dropped, and evaluation of one expression in __main__.  After StartInterpreter
// and the binding of destroyable and deduceengine.
#pragma once

#include "pyembed.h"

#include "pysource/deduceengine.h"

namespace fuzzembed {

// The value of `expr` in __main__: a new reference; aborts when it raises.
inline PyObject* Eval(const char* expr) {
  PyObject* main = PyImport_AddModule("__main__");
  PyObject* globals = main ? PyModule_GetDict(main) : nullptr;
  PyObject* r = globals ? PyRun_String(expr, Py_eval_input, globals, globals) : nullptr;
  if (!r) Die(expr);
  return r;
}

inline deduceengine::CSimpleConditionEvaluator_vtab gEvaluatorVtab;

inline int EvaluateByLength(deduceengine::CSimpleConditionEvaluator*, PyObject*,
                            PyObject* condition, PyObject*) {
  return static_cast<int>(PyBytes_GET_SIZE(condition) & 1);
}

inline PyObject* MakeEvaluator() {
  PyTypeObject* type = deduceengine::gShared.evaluator.type;
  PyObject* o = destroyable::gShared.destroyable.type->tp_new(type, nullptr, nullptr);
  if (!o) Die("making the evaluator");
  auto* ev = reinterpret_cast<deduceengine::CSimpleConditionEvaluator*>(o);
  gEvaluatorVtab = *deduceengine::gShared.evaluator.methods;
  gEvaluatorVtab.EvaluateSimpleCondition = EvaluateByLength;
  ev->base.vtab = &gEvaluatorVtab.base;
  ev->_fEngine = Py_NewRef(Py_None);
  ev->_fEvaluationCache = Py_NewRef(Py_None);
  return o;
}

// A bare engine holding a location cache without a manager and the evaluator above.
inline PyObject* MakeEngine() {
  Py_DECREF(Eval("exec('from pysource import deduceengine, placememo') or 0"));
  PyObject* engine = Eval("deduceengine.CDeduceEngine()");
  auto* e = reinterpret_cast<deduceengine::CDeduceEngine*>(engine);
  Py_SETREF(e->_fLocCache, Eval("placememo.CPlaceMemo(None)"));
  Py_SETREF(e->_fSimpleConditionEvaluator, MakeEvaluator());
  return engine;
}

// Whether the pending exception is one an info-bytes cursor documents: ValueError
// "Invalid start"; DecodeUrl's for a bad escape in a URL (not hex, or a signed number,
// "%-8" reading as -8) or one standing for bytes that are not UTF-8; and the assertions
// of Scope's debug checks on a scope name it refuses.  Leaves it pending.
inline bool PendingIsCursorError() {
  return PendingIs(PyExc_ValueError, "Invalid start") ||
         PendingIs(PyExc_ValueError, "invalid literal for int() with base 16", true) ||
         PendingIs(PyExc_ValueError, "byte must be in range(0, 256)") ||
         PyErr_ExceptionMatches(PyExc_UnicodeDecodeError) ||
         PyErr_ExceptionMatches(PyExc_AssertionError);
}

}  // namespace fuzzembed
