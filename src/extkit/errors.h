// The errors several modules raise with the same words, each raised by one function.
// A raiser sets the exception and returns nothing: the caller returns the failure value
// of its own result kind (methods.h writes those down).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace extkit {

// TypeError "Expected %s, got %.200s" for a value of the wrong (or a subclassed) type.
inline void RaiseExpected(const char* type_name, PyObject* got) {
  PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", type_name, Py_TYPE(got)->tp_name);
}

// Whether `ok`; when not, the error of RaiseExpected is set: a type test and its error
// on one line.
inline bool CheckExpected(bool ok, const char* type_name, PyObject* got) {
  if (!ok) RaiseExpected(type_name, got);
  return ok;
}

// TypeError "Cannot convert %.200s to %.200s" for a value that is not an instance of
// the class a C routine needs.
inline void RaiseCannotConvert(PyObject* got, const char* class_name) {
  PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(got)->tp_name,
               class_name);
}

// TypeError "object of type 'NoneType' has no len()": what len(None) raises, for a
// text argument that is None where its length is needed.
inline void RaiseNoneHasNoLen() {
  PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
}

// TypeError "'<type>' object is not subscriptable": what indexing a value that holds
// no items raises.
inline void RaiseNotSubscriptable(PyObject* o) {
  PyErr_Format(PyExc_TypeError, "'%.200s' object is not subscriptable", Py_TYPE(o)->tp_name);
}

// TypeError "'<type>' object is not iterable": what iterating a value that holds no
// items raises.
inline void RaiseNotIterable(PyObject* o) {
  PyErr_Format(PyExc_TypeError, "'%.200s' object is not iterable", Py_TYPE(o)->tp_name);
}

// AttributeError "'NoneType' object has no attribute '<attr>'": what the equivalent
// Python code raises when an object it reads through is None.
inline void RaiseNoneAttribute(const char* attr) {
  PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%s'", attr);
}

// What reading `attr` through `got` in place of a `type_name` raises: the attribute
// error of None, else "Expected <type_name>, got ...".
inline void RaiseNoneAttributeOrExpected(PyObject* got, const char* attr,
                                         const char* type_name) {
  if (got == Py_None) {
    RaiseNoneAttribute(attr);
  } else {
    RaiseExpected(type_name, got);
  }
}

// What reading `attr` through `got` in place of a `class_name` raises: the attribute
// error of None, else the conversion error.
inline void RaiseNoneOrCannotConvert(PyObject* got, const char* attr, const char* class_name) {
  if (got == Py_None) {
    RaiseNoneAttribute(attr);
  } else {
    RaiseCannotConvert(got, class_name);
  }
}

// TypeError "Both sub and whole must be strings" for a substring test given a text that
// is not exactly bytes.
inline void RaiseNotBothTexts() {
  PyErr_SetString(PyExc_TypeError, "Both sub and whole must be strings");
}

}  // namespace extkit
