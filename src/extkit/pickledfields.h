// Pickling of a class whose state is the values of its fields.  `__reduce__` answers
// (copyreg.__newobj__, (class,), state), so that unpickling makes the object with the
// class's tp_new alone (no constructor runs), and `__setstate__` stores the state
// back: a tuple of the fields' values in the order given.  An object field is held
// as it is (None for an empty one), an int field as a flag (a bool; the item's truth
// is stored), a Py_ssize_t field as an int.
//   using Pickled = extkit::PickledFields<&T::fList, &T::fIsSlice, &T::fCount>;
//   PyMethodDef gMethods[] = {..., Pickled::ReduceDef(), Pickled::SetStateDef(), kEnd};
// A state of another shape raises TypeError "<class> state must be a tuple of <n>
// items"; an item that does not convert leaves every field as it was.
#pragma once

#include <tuple>
#include <type_traits>

#include "errors.h"
#include "ref.h"

namespace extkit {

namespace pickledfields_internal {

template <class M>
struct MemberOf;
template <class T, class V>
struct MemberOf<V T::*> {
  using Owner = T;
  using Value = V;
};

template <auto Member>
using Value = typename MemberOf<decltype(Member)>::Value;

template <auto Member>
PyObject* ToState(const typename MemberOf<decltype(Member)>::Owner* o) {
  using V = Value<Member>;
  if constexpr (std::is_same_v<V, PyObject*>) {
    return Py_NewRef(o->*Member ? o->*Member : Py_None);
  } else if constexpr (std::is_same_v<V, int>) {
    return PyBool_FromLong(o->*Member);
  } else {
    static_assert(std::is_same_v<V, Py_ssize_t>, "a pickled field is an object, flag or size");
    return PyLong_FromSsize_t(o->*Member);
  }
}

// The item converted for the field; an object item is borrowed from the state.
template <auto Member>
bool FromState(PyObject* item, Value<Member>* out) {
  using V = Value<Member>;
  if constexpr (std::is_same_v<V, PyObject*>) {
    *out = item;
    return true;
  } else if constexpr (std::is_same_v<V, int>) {
    *out = PyObject_IsTrue(item);
    return *out >= 0;
  } else {
    *out = PyNumber_AsSsize_t(item, PyExc_OverflowError);
    return !(*out == -1 && PyErr_Occurred());
  }
}

template <auto Member>
void Store(typename MemberOf<decltype(Member)>::Owner* o, Value<Member> v) {
  if constexpr (std::is_same_v<Value<Member>, PyObject*>) {
    SetField(o->*Member, v);
  } else {
    o->*Member = v;
  }
}

}  // namespace pickledfields_internal

template <auto First, auto... Rest>
struct PickledFields {
  using Object = typename pickledfields_internal::MemberOf<decltype(First)>::Owner;
  static_assert((std::is_same_v<typename pickledfields_internal::MemberOf<decltype(Rest)>::Owner,
                                Object> &&
                 ...),
                "PickledFields takes fields of one struct");
  static constexpr Py_ssize_t kCount = 1 + sizeof...(Rest);

  static PyObject* Reduce(PyObject* self, PyObject*) {
    const auto* o = reinterpret_cast<const Object*>(self);
    Ref items[] = {Ref(pickledfields_internal::ToState<First>(o)),
                   Ref(pickledfields_internal::ToState<Rest>(o))...};
    Ref state(PyTuple_New(kCount));
    if (!state) return nullptr;
    for (Py_ssize_t i = 0; i < kCount; ++i) {
      if (!items[i]) return nullptr;
      PyTuple_SET_ITEM(state.get(), i, items[i].release());
    }
    Ref copyreg(PyImport_ImportModule("copyreg"));
    if (!copyreg) return nullptr;
    Ref newobj(PyObject_GetAttrString(copyreg.get(), "__newobj__"));
    if (!newobj) return nullptr;
    return Py_BuildValue("(O(O)O)", newobj.get(), reinterpret_cast<PyObject*>(Py_TYPE(self)),
                         state.get());
  }

  static PyObject* SetState(PyObject* self, PyObject* state) {
    if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != kCount) {
      PyErr_Format(PyExc_TypeError, "%s state must be a tuple of %zd items",
                   Py_TYPE(self)->tp_name, kCount);
      return nullptr;
    }
    std::tuple<pickledfields_internal::Value<First>, pickledfields_internal::Value<Rest>...>
        values;
    if (!ConvertEach<0, First, Rest...>(state, values)) return nullptr;
    StoreEach<0, First, Rest...>(reinterpret_cast<Object*>(self), values);
    Py_RETURN_NONE;
  }

  static PyMethodDef ReduceDef() { return {"__reduce__", Reduce, METH_NOARGS, nullptr}; }
  static PyMethodDef SetStateDef() { return {"__setstate__", SetState, METH_O, nullptr}; }

 private:
  template <size_t I, auto M, auto... More, class Values>
  static bool ConvertEach(PyObject* state, Values& values) {
    if (!pickledfields_internal::FromState<M>(PyTuple_GET_ITEM(state, I), &std::get<I>(values))) {
      return false;
    }
    if constexpr (sizeof...(More) > 0) {
      return ConvertEach<I + 1, More...>(state, values);
    } else {
      return true;
    }
  }

  template <size_t I, auto M, auto... More, class Values>
  static void StoreEach(Object* o, Values& values) {
    pickledfields_internal::Store<M>(o, std::get<I>(values));
    if constexpr (sizeof...(More) > 0) StoreEach<I + 1, More...>(o, values);
  }
};

}  // namespace extkit
