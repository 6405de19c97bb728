// The collector's slots for a class whose references are a fixed list of object fields
// of its layout: visiting them, clearing them, and releasing an instance.
#pragma once

#include <type_traits>

#include "ref.h"

namespace extkit {

namespace gcfields_internal {

// The struct a pointer to a PyObject* field belongs to; void for any other member.
template <class Member>
struct FieldOwner {
  using type = void;
};

template <class T>
struct FieldOwner<PyObject* T::*> {
  using type = T;
};

}  // namespace gcfields_internal

// GcFields<&T::fA, &T::fB>::Traverse, ::Clear and ::Dealloc serve as tp_traverse,
// tp_clear and tp_dealloc of a class with layout T.  Each takes the fields in the order
// given; Clear releases them and leaves null, and Dealloc untracks the instance before
// releasing them and handing its memory to tp_free.  A class whose fields are never
// null takes ClearToNone as tp_clear, which stores None in them, and SetNone for a new
// instance.
template <auto First, auto... Rest>
struct GcFields {
  using Object = typename gcfields_internal::FieldOwner<decltype(First)>::type;
  static_assert(!std::is_void_v<Object>, "GcFields takes pointers to PyObject* fields");
  static_assert((std::is_same_v<decltype(Rest), PyObject* Object::*> && ...),
                "GcFields takes PyObject* fields of one struct");

  static constexpr PyObject* Object::* kFields[] = {First, Rest...};

  static int Traverse(PyObject* self, visitproc visit, void* arg) {
    auto* object = reinterpret_cast<Object*>(self);
    for (auto field : kFields) Py_VISIT(object->*field);
    return 0;
  }

  static int Clear(PyObject* self) {
    auto* object = reinterpret_cast<Object*>(self);
    for (auto field : kFields) Py_CLEAR(object->*field);
    return 0;
  }

  static void SetNone(Object* object) {
    for (auto field : kFields) SetField(object->*field, Py_None);
  }

  static int ClearToNone(PyObject* self) {
    SetNone(reinterpret_cast<Object*>(self));
    return 0;
  }

  static void Dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Clear(self);
    Py_TYPE(self)->tp_free(self);
  }

  // tp_new of a class whose listed fields start None (its other fields zero).
  static PyObject* NewNone(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* o = type->tp_alloc(type, 0);
    if (o) SetNone(reinterpret_cast<Object*>(o));
    return o;
  }

  // tp_dealloc of a class outside the collector.
  static void DeallocUntracked(PyObject* self) {
    Clear(self);
    Py_TYPE(self)->tp_free(self);
  }
};

}  // namespace extkit
