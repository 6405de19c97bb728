// The debug-check switch: each module reads the interpreter's __debug__ once when it
// loads, and the checks written as assertions run only while it was true.  Inline
// code compiled into another module reads that module's own copy.
#pragma once

#include "ref.h"

namespace extkit {

inline bool gDebugChecks = true;

// Reads builtins.__debug__ into gDebugChecks; true when it cannot be found.
inline int ReadDebugChecks() {
  Ref builtins(PyImport_ImportModule("builtins"));
  if (!builtins) return -1;
  PyObject* flag = nullptr;
  if (PyObject_GetOptionalAttrString(builtins.get(), "__debug__", &flag) < 0) return -1;
  if (!flag) {
    gDebugChecks = true;
    return 0;
  }
  const int on = PyObject_IsTrue(flag);
  Py_DECREF(flag);
  if (on < 0) return -1;
  gDebugChecks = on != 0;
  return 0;
}

// A debug check: true when the checks are off or `ok` holds, else a bare
// AssertionError and false.
inline bool DebugCheck(bool ok) {
  if (ok || !gDebugChecks) return true;
  PyErr_SetNone(PyExc_AssertionError);
  return false;
}

}  // namespace extkit
