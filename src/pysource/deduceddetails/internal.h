// What the sources of pysource.deduceddetails share.
#pragma once

#include "pysource/deduceddetails.h"

namespace deduceddetails {

extern PyTypeObject gDeducedDetailsType;
extern PyTypeObject gClassDetailsType;
extern PyTypeObject gDetailsStoreType;

// Ready and bind the details classes and the store interface (the store's base must
// be bound first).
int CreateDetailsClasses(PyObject* m);
int CreateStoreClasses(PyObject* m);

// A read-only attribute over an object field of T.
template <class T, PyObject* T::*Field>
PyObject* GetMember(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<T*>(self)->*Field);
}

template <class T, int T::*Field>
PyObject* GetFlagMember(PyObject* self, void*) {
  return PyBool_FromLong(reinterpret_cast<T*>(self)->*Field);
}

}  // namespace deduceddetails
