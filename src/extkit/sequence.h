// Reading sequences item by item: exact tuples and lists directly, any other sequence
// through the interpreter; the members of an iterable, an exact frozenset's from its
// table, and a walk of them one at a time; and refilling a list that nothing else
// holds.
#pragma once

#include "ref.h"

namespace extkit {

// The last item of a list, removed: a new reference; null with the list empty (no
// exception set) or on failure.  From an exact list the item's own reference is handed
// on, as list.pop() does, without the slice assignment's general path.
inline PyObject* PopLast(PyObject* list) {
  const Py_ssize_t n = PyList_GET_SIZE(list);
  if (n == 0) return nullptr;
#ifndef Py_GIL_DISABLED
  if (PyList_CheckExact(list)) {
    PyObject* last = PyList_GET_ITEM(list, n - 1);
    Py_SET_SIZE(list, n - 1);
    return last;
  }
#endif
  PyObject* last = Py_NewRef(PyList_GET_ITEM(list, n - 1));
  if (PyList_SetSlice(list, n - 1, n, nullptr) < 0) {
    Py_DECREF(last);
    return nullptr;
  }
  return last;
}

// list(seq), a new reference: an exact tuple's items go into a list of their number at
// once, without the interpreter's general extension through an iterator.
inline PyObject* ListOf(PyObject* seq) {
  if (!PyTuple_CheckExact(seq)) return PySequence_List(seq);
  const Py_ssize_t n = PyTuple_GET_SIZE(seq);
  PyObject* list = PyList_New(n);
  if (!list) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyList_SET_ITEM(list, i, Py_NewRef(PyTuple_GET_ITEM(seq, i)));
  }
  return list;
}

// Empties a list whose one reference is its caller's, for reuse.  Untracked first, the
// list is out of reach of any code its items' releases run, as a list being freed is;
// they go last to first, as a freed list's do.  The caller tracks it again to hand it out.
inline void EmptyHeldList(PyObject* list) {
  PyObject_GC_UnTrack(list);
  PyObject** items = reinterpret_cast<PyListObject*>(list)->ob_item;
  Py_ssize_t n = PyList_GET_SIZE(list);
  Py_SET_SIZE(list, 0);
  while (--n >= 0) Py_XDECREF(items[n]);
}

// len(seq), or -1 with an exception.
inline Py_ssize_t SeqLength(PyObject* seq) {
  if (PyTuple_CheckExact(seq)) return PyTuple_GET_SIZE(seq);
  if (PyList_CheckExact(seq)) return PyList_GET_SIZE(seq);
  return PyObject_Length(seq);
}

// Item i of the `n` items, a negative i counting from the end as in Python; null with
// IndexError "<kind> index out of range" outside them.
inline Ref IndexedItem(PyObject* const* items, Py_ssize_t n, Py_ssize_t i, const char* kind) {
  if (i < 0) i += n;
  if (i < 0 || i >= n) {
    PyErr_Format(PyExc_IndexError, "%s index out of range", kind);
    return Ref();
  }
  return Ref::borrow(items[i]);
}

// seq[i], a negative i counting from the end as in Python; null with IndexError
// outside the sequence.  A new reference: a comparison may run code that shrinks a list.
inline Ref SeqItem(PyObject* seq, Py_ssize_t i) {
  if (PyTuple_CheckExact(seq)) {
    return IndexedItem(&PyTuple_GET_ITEM(seq, 0), PyTuple_GET_SIZE(seq), i, "tuple");
  }
  if (PyList_CheckExact(seq)) {
    return IndexedItem(PySequence_Fast_ITEMS(seq), PyList_GET_SIZE(seq), i, "list");
  }
  Ref index(PyLong_FromSsize_t(i));
  if (!index) return Ref();
  return Ref(PyObject_GetItem(seq, index.get()));
}

// seq[i] as a C long; false with an exception for an index outside the sequence or an
// item that is no integer.
inline bool SeqLong(PyObject* seq, Py_ssize_t i, long* out) {
  // A small int of an exact list or tuple, the common case, is read where it is.
  if ((PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) && i >= 0 &&
      i < PySequence_Fast_GET_SIZE(seq)) {
    auto* item = reinterpret_cast<PyLongObject*>(PySequence_Fast_GET_ITEM(seq, i));
    if (PyLong_CheckExact(item) && PyUnstable_Long_IsCompact(item)) {
      *out = static_cast<long>(PyUnstable_Long_CompactValue(item));
      return true;
    }
  }
  Ref item = SeqItem(seq, i);
  if (!item) return false;
  const long v = PyLong_AsLong(item.get());
  if (v == -1 && PyErr_Occurred()) return false;
  *out = v;
  return true;
}

// Calls fn(item), an int function of a borrowed reference (negative with an exception
// set), for each member of `iterable` until one call is negative; 0, or -1 with an
// exception set.  An exact frozenset is read from its table without an iterator: it is
// filled once and never loses a member, so its table has no deleted slots and stays
// where it is while fn runs (the caller holds the set).  Other iterables go through
// their iterator, each item held while fn runs.
template <class Fn>
int ForEachMember(PyObject* iterable, Fn&& fn) {
#ifndef Py_GIL_DISABLED
  if (PyFrozenSet_CheckExact(iterable)) {
    auto* so = reinterpret_cast<PySetObject*>(iterable);
    for (Py_ssize_t i = 0; i <= so->mask; ++i) {
      const setentry& e = so->table[i];
      // A deleted slot, were there one, holds a placeholder key of hash -1.
      if (e.key && e.hash != -1 && fn(e.key) < 0) return -1;
    }
    return 0;
  }
#endif
  Ref it(PyObject_GetIter(iterable));
  if (!it) return -1;
  while (Ref item{PyIter_Next(it.get())}) {
    if (fn(item.get()) < 0) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

// The members of `iterable` one at a time, in its iterator's order; an exact set or
// frozenset is read from its table as its iterator reads it, without an iterator object
// (a set whose size changes meanwhile fails with the iterator's RuntimeError), any other
// iterable through its iterator.  The walk holds the iterable.
class Members {
 public:
  explicit Members(PyObject* iterable) : held_(Ref::borrow(iterable)) {
#ifndef Py_GIL_DISABLED
    if (PyAnySet_CheckExact(iterable)) {
      used_ = PySet_GET_SIZE(iterable);
      return;
    }
#endif
    it_ = Ref(PyObject_GetIter(iterable));
  }
  // False, with an exception set, when the iterable gave no iterator.
  bool Ok() const { return used_ >= 0 || it_; }
  // The next member, a new reference; null at the end or with an exception set.
  // `unchanged`: no code that can reach the set ran since the walk began, so that a
  // set's walk ends once it gave each member, without reading the slots left.
  Ref Next(bool unchanged = false) {
    if (used_ < 0) return it_ ? Ref(PyIter_Next(it_.get())) : Ref();
    auto* so = reinterpret_cast<PySetObject*>(held_.get());
    if (so->used != used_) {
      PyErr_SetString(PyExc_RuntimeError, "Set changed size during iteration");
      return Ref();
    }
    if (unchanged && given_ == used_) return Ref();
    while (pos_ <= so->mask) {
      const setentry& e = so->table[pos_++];
      // A deleted slot holds a placeholder key of hash -1.
      if (!e.key || e.hash == -1) continue;
      ++given_;
      return Ref::borrow(e.key);
    }
    return Ref();
  }

 private:
  Ref held_;
  Ref it_;
  Py_ssize_t used_ = -1;  // the set's size when walked by its table, else -1
  Py_ssize_t pos_ = 0;
  Py_ssize_t given_ = 0;  // the members given so far
};

// A list of `n` items, `item(i)` giving each as a new reference (null with an exception):
// `held` refilled in its own storage when its owner alone holds it (with `holders`
// references) and the storage fits (not more than about twice what is needed, so that
// an idle owner holds no more than its last use needs), else a new list.  The items of
// `held` must be objects whose release runs no code (texts, numbers, tuples of them).
// A failure leaves `held` a whole list, its first items new.
template <class Item>
PyObject* RefilledList(PyObject* held, Py_ssize_t holders, Py_ssize_t n, Item&& item) {
  auto* list = reinterpret_cast<PyListObject*>(held);
  if (!PyList_CheckExact(held) || Py_REFCNT(held) != holders || n == 0 || list->allocated < n ||
      list->allocated > 2 * n + 16) {
    Ref made(PyList_New(n));
    if (!made) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* o = item(i);
      if (!o) return nullptr;
      PyList_SET_ITEM(made.get(), i, o);
    }
    return made.release();
  }
  // The size grows with the items placed, so that a collection that `item` sets off
  // sees none but whole ones.
  const Py_ssize_t old = PyList_GET_SIZE(held);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* o = item(i);
    if (!o) return nullptr;
    if (i < old) {
      Py_SETREF(list->ob_item[i], o);
    } else {
      list->ob_item[i] = o;
      Py_SET_SIZE(list, i + 1);
    }
  }
  for (Py_ssize_t i = n; i < old; ++i) Py_DECREF(list->ob_item[i]);
  Py_SET_SIZE(list, n);
  return Py_NewRef(held);
}

// The same with the items of `tuple`.
inline PyObject* RefilledList(PyObject* held, Py_ssize_t holders, PyObject* tuple) {
  return RefilledList(held, holders, PyTuple_GET_SIZE(tuple),
                      [tuple](Py_ssize_t i) { return Py_NewRef(PyTuple_GET_ITEM(tuple, i)); });
}

}  // namespace extkit
