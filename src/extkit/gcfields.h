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

// A field the collector is not shown (a text, a name: it takes part in no cycle),
// released with the instance all the same: GcFields<&T::fA, kUncollected<&T::fB>>.
template <auto Member>
struct Uncollected {
  static constexpr decltype(Member) kMember = Member;
};
template <auto Member>
inline constexpr Uncollected<Member> kUncollected{};

template <auto F>
constexpr auto MemberOf() {
  if constexpr (requires { decltype(F)::kMember; }) {
    return decltype(F)::kMember;
  } else {
    return F;
  }
}

template <auto F>
constexpr bool IsCollected() {
  return !requires { decltype(F)::kMember; };
}

}  // namespace gcfields_internal

using gcfields_internal::kUncollected;

// GcFields<&T::fA, &T::fB>::Traverse, ::Clear and ::Dealloc serve as tp_traverse,
// tp_clear and tp_dealloc of a class with layout T.  Each takes the fields in the order
// given; Traverse and Clear the collected ones (all but those marked kUncollected),
// Dealloc every one.  Clear releases them and leaves null, and Dealloc untracks the
// instance before releasing them and handing its memory to tp_free.  A class whose
// fields are never null takes ClearToNone as tp_clear, which stores None in the
// collected ones, and SetNone (every field None) for a new instance.
template <auto First, auto... Rest>
struct GcFields {
  using Object = typename gcfields_internal::FieldOwner<
      std::remove_cv_t<decltype(gcfields_internal::MemberOf<First>())>>::type;
  static_assert(!std::is_void_v<Object>, "GcFields takes pointers to PyObject* fields");
  static_assert((std::is_same_v<std::remove_cv_t<decltype(gcfields_internal::MemberOf<Rest>())>,
                                PyObject* Object::*> &&
                 ...),
                "GcFields takes PyObject* fields of one struct");

  static constexpr PyObject* Object::* kFields[] = {gcfields_internal::MemberOf<First>(),
                                                    gcfields_internal::MemberOf<Rest>()...};
  static constexpr size_t kCount = 1 + sizeof...(Rest);

  // Each slot is the fields' code one after another, the offsets fixed at compile time
  // and the fields the collector is not shown left out (no loop over a table).
  static int Traverse(PyObject* self, visitproc visit, void* arg) {
    auto* object = reinterpret_cast<Object*>(self);
    int r = 0;
    static_cast<void>((r = Visit<First>(object, visit, arg)) != 0 ||
                      (((r = Visit<Rest>(object, visit, arg)) != 0) || ...));
    return r;
  }

  static int Clear(PyObject* self) {
    auto* object = reinterpret_cast<Object*>(self);
    ClearIfCollected<First>(object);
    (ClearIfCollected<Rest>(object), ...);
    return 0;
  }

  static void SetNone(Object* object) {
    SetField(object->*gcfields_internal::MemberOf<First>(), Py_None);
    (SetField(object->*gcfields_internal::MemberOf<Rest>(), Py_None), ...);
  }

  static int ClearToNone(PyObject* self) {
    auto* object = reinterpret_cast<Object*>(self);
    NoneIfCollected<First>(object);
    (NoneIfCollected<Rest>(object), ...);
    return 0;
  }

  static void Dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    ReleaseAll(self);
    Py_TYPE(self)->tp_free(self);
  }

  // tp_new of a class whose listed fields start None (its other fields zero).
  static PyObject* NewNone(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* o = type->tp_alloc(type, 0);
    if (o) SetNone(reinterpret_cast<Object*>(o));
    return o;
  }

  // The same for a class with the C-level method table `*Vtab` in its field `vtab`.
  template <auto Vtab>
  static PyObject* NewNoneWithTable(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    PyObject* o = NewNone(type, args, kwds);
    if (o) reinterpret_cast<Object*>(o)->vtab = Vtab;
    return o;
  }

  // tp_dealloc of a class outside the collector.
  static void DeallocUntracked(PyObject* self) {
    ReleaseAll(self);
    Py_TYPE(self)->tp_free(self);
  }

 private:
  template <auto F>
  static int Visit(Object* object, visitproc visit, void* arg) {
    if constexpr (gcfields_internal::IsCollected<F>()) {
      Py_VISIT(object->*gcfields_internal::MemberOf<F>());
    }
    return 0;
  }

  template <auto F>
  static void ClearIfCollected(Object* object) {
    if constexpr (gcfields_internal::IsCollected<F>()) {
      Py_CLEAR(object->*gcfields_internal::MemberOf<F>());
    }
  }

  template <auto F>
  static void NoneIfCollected(Object* object) {
    if constexpr (gcfields_internal::IsCollected<F>()) {
      SetField(object->*gcfields_internal::MemberOf<F>(), Py_None);
    }
  }

  template <auto F>
  static void Release(Object* object) {
    Py_CLEAR(object->*gcfields_internal::MemberOf<F>());
  }

  static void ReleaseAll(PyObject* self) {
    auto* object = reinterpret_cast<Object*>(self);
    Release<First>(object);
    (Release<Rest>(object), ...);
  }
};

// Whether `o` can refer to nothing the collector follows: an object of a class outside
// it, or a tuple or frozen set left untracked, which holds only such objects.  An
// untracked object of any other class may still refer to objects, so it does not count.
inline bool LeadsNowhere(PyObject* o) {
  return !PyObject_IS_GC(o) ||
         ((PyTuple_CheckExact(o) || PyFrozenSet_CheckExact(o)) && !PyObject_GC_IsTracked(o));
}

// Takes a new tuple, or a filled list that only ever holds such items, out of the
// collector when none of its items leads anywhere, as the collector's own first pass
// over a tuple would.
inline void UntrackIfInert(PyObject* sequence) {
  PyObject** items = PySequence_Fast_ITEMS(sequence);
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence); ++i) {
    if (!LeadsNowhere(items[i])) return;
  }
  PyObject_GC_UnTrack(sequence);
}

// Takes a frozen set out of the collector when none of its items leads anywhere: it
// cannot change after, so it stays so.  Anything else is left as it is.  0, or -1 with
// an exception set.
inline int UntrackFrozenIfInert(PyObject* set) {
  if (!PyFrozenSet_CheckExact(set) || !PyObject_GC_IsTracked(set)) return 0;
  Ref it(PyObject_GetIter(set));
  if (!it) return -1;
  while (Ref item{PyIter_Next(it.get())}) {
    if (!LeadsNowhere(item.get())) return 0;
  }
  if (PyErr_Occurred()) return -1;
  PyObject_GC_UnTrack(set);
  return 0;
}

// A new empty frozen set, which the collector need not walk.
inline PyObject* NewEmptyFrozenSet() {
  PyObject* set = PyFrozenSet_New(nullptr);
  if (set) PyObject_GC_UnTrack(set);
  return set;
}

// Puts `holder`, left out of the collector while its fields led nowhere, back in once
// `value`, just stored in one of them, leads somewhere.
inline void TrackIfLeads(PyObject* holder, PyObject* value) {
  if (PyObject_IS_GC(holder) && !PyObject_GC_IsTracked(holder) && !LeadsNowhere(value)) {
    PyObject_GC_Track(holder);
  }
}

// Puts a list left out of the collector while it led nowhere back in as Python code
// gets it, since that code may store anything in it.  Returns `o`.
inline PyObject* TrackHandedOut(PyObject* o) {
  if (o && PyList_CheckExact(o) && !PyObject_GC_IsTracked(o)) PyObject_GC_Track(o);
  return o;
}

// A new empty list for a table that only ever holds objects leading nowhere (numbers,
// texts): the collector need not walk it, however long it lives or grows.  The list
// stays out of the collector, so an item that leads somewhere must never go in.
inline PyObject* NewInertList() {
  PyObject* list = PyList_New(0);
  if (list) PyObject_GC_UnTrack(list);
  return list;
}

}  // namespace extkit
