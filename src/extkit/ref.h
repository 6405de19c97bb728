// Owned references and error-path helpers shared by every extension module.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include "errors.h"

namespace extkit {

// An object layout's pointer as the object pointer the C API takes.
template <class T>
PyObject* Obj(T* p) {
  return reinterpret_cast<PyObject*>(p);
}

// An owned (strong) reference.  Construct from a new reference with Ref(p) or
// Ref::steal(p); from a borrowed one with Ref::borrow(p).
class Ref {
 public:
  Ref() noexcept = default;
  explicit Ref(PyObject* owned) noexcept : p_(owned) {}
  Ref(const Ref& o) noexcept : p_(Py_XNewRef(o.p_)) {}
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ~Ref() { Py_XDECREF(p_); }

  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  static Ref steal(PyObject* owned) noexcept { return Ref(owned); }
  static Ref borrow(PyObject* borrowed) noexcept { return Ref(Py_XNewRef(borrowed)); }

  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // Hands the reference to the caller (for returning a new reference).
  [[nodiscard]] PyObject* release() noexcept {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }

  // Replaces the held object with a new reference, dropping the old one.
  void reset(PyObject* owned = nullptr) noexcept {
    PyObject* old = p_;
    p_ = owned;
    Py_XDECREF(old);
  }

 private:
  PyObject* p_ = nullptr;
};

// Replaces an owned object field with a new strong reference to `value`.
inline void SetField(PyObject*& field, PyObject* value) noexcept {
  PyObject* old = field;
  field = Py_NewRef(value);
  Py_XDECREF(old);
}

// Calls `callable` with `exc` as the exception being handled (what sys.exception()
// answers inside an except clause), so that reporters such as logging.exception see
// it; the previously handled exception is restored afterwards.
inline PyObject* CallWhileHandling(PyObject* exc, PyObject* callable, PyObject* const* args,
                                   size_t nargs, PyObject* kwnames = nullptr) {
  PyObject* previous = PyErr_GetHandledException();
  PyErr_SetHandledException(exc);
  PyObject* result = PyObject_Vectorcall(callable, args, nargs, kwnames);
  PyErr_SetHandledException(previous);
  Py_XDECREF(previous);
  return result;
}

// Raises `type` with `message`, the pending exception (if any) becoming its cause;
// for a step that must fail with an exception of its own, such as ImportError from a
// module's initialization.
inline void RaiseChained(PyObject* type, const char* message) {
  PyObject* cause = PyErr_GetRaisedException();
  PyErr_SetString(type, message);
  if (!cause) return;
  PyObject* exc = PyErr_GetRaisedException();
  PyException_SetContext(exc, Py_NewRef(cause));
  PyException_SetCause(exc, cause);
  PyErr_SetRaisedException(exc);
}

// Reports the pending exception, which cannot be passed on (a finaliser's), as
// unraisable: its traceback on sys.stderr, then sys.unraisablehook with `context` as
// the object.  Clears the exception.
inline void ReportUnraisable(const char* context) {
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) return;
  PyErr_DisplayException(exc);
  PyObject* ctx = PyUnicode_FromString(context);
  PyErr_SetRaisedException(exc);
  PyErr_WriteUnraisable(ctx ? ctx : Py_None);
  Py_XDECREF(ctx);
}

// Sets `at` to `value` for the life of the object, then back to what it held: a
// call's own record published to the calls it makes, nested calls each restoring it.
template <class T>
class Restored {
 public:
  Restored(T& at, T value) : at_(at), old_(at) { at_ = value; }
  ~Restored() { at_ = old_; }
  Restored(const Restored&) = delete;
  Restored& operator=(const Restored&) = delete;

 private:
  T& at_;
  T old_;
};

// Whether `a` and `b` are the same object or equal ones: 1, 0, or -1 with an exception.
inline int SameOrEqual(PyObject* a, PyObject* b) {
  return a == b ? 1 : PyObject_RichCompareBool(a, b, Py_EQ);
}

}  // namespace extkit
