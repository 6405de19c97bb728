// Answers kept by the identity of a pair of objects: a direct-mapped table whose
// every slot keeps the latest pair that fell in it, for a question asked again and
// again of the same two objects, answered then by two pointer compares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "ref.h"

namespace extkit {

// Each slot holds its three objects, so no freed object's address comes back as
// another's.  The objects live with the process.
template <size_t Slots>
class PairSlots {
 public:
  // The answer kept for (a, b), borrowed, or null.
  PyObject* Find(PyObject* a, PyObject* b) const {
    const Slot& s = slots_[Index(a, b)];
    return s.a == a && s.b == b ? s.value : nullptr;
  }

  // Keeps `value` for (a, b) in place of the pair its slot held.
  void Keep(PyObject* a, PyObject* b, PyObject* value) {
    Slot& s = slots_[Index(a, b)];
    PyObject* old[] = {std::exchange(s.a, Py_NewRef(a)), std::exchange(s.b, Py_NewRef(b)),
                       std::exchange(s.value, Py_NewRef(value))};
    for (PyObject* o : old) Py_XDECREF(o);
  }

 private:
  struct Slot {
    PyObject* a = nullptr;
    PyObject* b = nullptr;
    PyObject* value = nullptr;
  };
  static size_t Index(PyObject* a, PyObject* b) {
    const uintptr_t mix =
        (reinterpret_cast<uintptr_t>(a) >> 4) ^ (reinterpret_cast<uintptr_t>(b) >> 3);
    return mix % Slots;
  }
  Slot slots_[Slots];
};

}  // namespace extkit
