// A bounded free list of destroyed instances of one class, so that construction can
// reuse their memory.  For a class tracked by the cyclic collector, the instance is
// untracked by its deallocation before Give and tracked again by Take.
#pragma once

#include <cstring>

#include "ref.h"

namespace extkit {

template <class T, int kMax>
class FreeList {
 public:
  explicit constexpr FreeList(PyTypeObject* type) : type_(type) {}

  // A zeroed instance with one reference (tracked, for a collected class), taken from
  // the list when it holds one.
  T* Take() {
    if (count_ == 0) return reinterpret_cast<T*>(type_->tp_alloc(type_, 0));
    T* self = items_[--count_];
    memset(static_cast<void*>(self), 0, sizeof(T));
    PyObject_Init(reinterpret_cast<PyObject*>(self), type_);
    if (PyType_IS_GC(type_)) PyObject_GC_Track(self);
    return self;
  }

  // Keeps `self`, whose references the caller has already released, or frees it when
  // the list is full or `self` is of another type.
  void Give(T* self) {
    auto* obj = reinterpret_cast<PyObject*>(self);
    if (Py_IS_TYPE(obj, type_) && count_ < kMax) {
      items_[count_++] = self;
    } else {
      Py_TYPE(obj)->tp_free(obj);
    }
  }

  int size() const { return count_; }

 private:
  PyTypeObject* type_;
  T* items_[kMax] = {};
  int count_ = 0;
};

}  // namespace extkit
