// Empty lists kept for reuse by the size of their storage: where a list is made and
// dropped with each of many short-lived objects (the child list of every inner node of
// every parsed line), a new one takes a kept one's object and storage, which making it
// would allocate and dropping it free.
#pragma once

#include "sequence.h"

namespace extkit {

// Holds up to kMaxLists lists for each storage size from 1 to kMaxItems, and of each
// size no more than it has handed out and not had back: lists made elsewhere (a tree
// built by other code and released as the pool's are) do not pile up here.  A kept list
// is empty, untracked by the collector and held here alone, so no code can reach it.
// A pool lives as long as the process: its kept lists are never freed.
template <Py_ssize_t kMaxItems, int kMaxLists>
class ListPool {
 public:
  // A list of the `n` objects at `items`, whose references it takes: a kept list of that
  // size or a new one.  A new reference; null with an exception, the references left
  // with the caller.
  PyObject* ListOf(PyObject* const* items, Py_ssize_t n) {
    if (PyObject* list = Reuse(items, n)) return list;
    PyObject* list = PyList_New(n);
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(list, i, items[i]);
    return list;
  }

  // Releases the caller's reference to `list`.  An exact list that nothing else holds,
  // with storage of a size the pool has lists out of, is emptied and kept.
  void Release(PyObject* list) {
#ifndef Py_GIL_DISABLED
    auto* l = reinterpret_cast<PyListObject*>(list);
    if (PyList_CheckExact(list) && Py_REFCNT(list) == 1 && l->allocated > 0 &&
        l->allocated <= kMaxItems && out_[l->allocated] > 0) {
      EmptyHeldList(list);
      // Those releases may have had lists back meanwhile.
      const Py_ssize_t size = l->allocated;
      if (out_[size] > 0) {
        --out_[size];
        lists_[size][count_[size]++] = l;
        return;
      }
    }
#endif
    Py_DECREF(list);
  }

 private:
  // Counts a list of `n` items as handed out and gives a kept one of that size the
  // references at `items`, tracked again; null when none is kept.
  PyObject* Reuse(PyObject* const* items, Py_ssize_t n) {
#ifndef Py_GIL_DISABLED
    if (n <= 0 || n > kMaxItems) return nullptr;
    if (out_[n] < kMaxLists) ++out_[n];
    if (count_[n] == 0) return nullptr;
    PyListObject* list = lists_[n][--count_[n]];
    for (Py_ssize_t i = 0; i < n; ++i) list->ob_item[i] = items[i];
    Py_SET_SIZE(list, n);
    PyObject_GC_Track(list);
    return Obj(list);
#else
    (void)items;
    (void)n;
    return nullptr;
#endif
  }

  PyListObject* lists_[kMaxItems + 1][kMaxLists] = {};
  int count_[kMaxItems + 1] = {};  // the lists kept
  int out_[kMaxItems + 1] = {};    // the lists handed out and not had back, at most kMaxLists
};

}  // namespace extkit
