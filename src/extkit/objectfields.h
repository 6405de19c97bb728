// One list of the object fields of a layout, for a class whose fields always hold an
// object (None where empty): the fresh state, the collector's slots and the release all
// read it, so a field added to the layout is added once.
#pragma once

#include <type_traits>

#include "gcfields.h"
#include "ref.h"

namespace extkit {

// A field shown to the collector (it may take part in a cycle), and one that is not
// (a text, a name): both are set to None in a fresh instance and released with it.
template <auto Member>
struct Collected {
  static constexpr decltype(Member) kMember = Member;
  static constexpr bool kCollected = true;
};

template <auto Member>
struct Uncollected {
  static constexpr decltype(Member) kMember = Member;
  static constexpr bool kCollected = false;
};

// ObjectFields<Collected<&T::fA>, Uncollected<&T::fB>, ...>, in the layout's order:
//   SetNone(o)     every field None (a fresh instance's fields are null before it)
//   Traverse       tp_traverse over the collected fields
//   ClearToNone    tp_clear: None in the collected fields
//   Dealloc        tp_dealloc: untracks the instance, releases every field, tp_free
template <class First, class... Rest>
struct ObjectFields {
  using Object =
      typename gcfields_internal::FieldOwner<std::remove_cv_t<decltype(First::kMember)>>::type;
  static_assert(!std::is_void_v<Object>, "ObjectFields takes pointers to PyObject* fields");
  static_assert((std::is_same_v<std::remove_cv_t<decltype(Rest::kMember)>, PyObject* Object::*> &&
                 ...),
                "ObjectFields takes PyObject* fields of one struct");

  static void SetNone(Object* o) {
    SetField(o->*First::kMember, Py_None);
    (SetField(o->*Rest::kMember, Py_None), ...);
  }

  static int Traverse(PyObject* self, visitproc visit, void* arg) {
    auto* o = reinterpret_cast<Object*>(self);
    int r = 0;
    auto one = [&](bool collected, PyObject* field) {
      if (r == 0 && collected && field) r = visit(field, arg);
    };
    one(First::kCollected, o->*First::kMember);
    (one(Rest::kCollected, o->*Rest::kMember), ...);
    return r;
  }

  static int ClearToNone(PyObject* self) {
    auto* o = reinterpret_cast<Object*>(self);
    auto one = [](bool collected, PyObject*& field) {
      if (collected) SetField(field, Py_None);
    };
    one(First::kCollected, o->*First::kMember);
    (one(Rest::kCollected, o->*Rest::kMember), ...);
    return 0;
  }

  static void Dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    auto* o = reinterpret_cast<Object*>(self);
    auto one = [](PyObject*& field) { Py_CLEAR(field); };
    one(o->*First::kMember);
    (one(o->*Rest::kMember), ...);
    Py_TYPE(self)->tp_free(self);
  }
};

}  // namespace extkit
