// pysource.scanplanner: the active and visible documents.  Their queued background scans
// move up to the interactive priority, the active document's in front; scans of a
// document that stops being visible are not moved back.
#include "pysource/scanplanner/internal.h"

namespace scanplanner {

namespace {

using Q = ScanQueue;

// Inserts each scope of `moved` into the sorted scope list `target`, before any equal
// name.
int InsertSorted(PyObject* target, PyObject* moved) {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(moved); ++i) {
    PyObject* scope = PyList_GET_ITEM(moved, i);
    Ref name(NameOf(scope));
    if (!name) return -1;
    // The position is looked up anew for each scope because earlier inserts shift the list. With
    // target [b, d] and moved [a, c], a goes in at 0 and c at 2, giving [a, b, c, d].
    const Py_ssize_t at = BisectByName(target, name.get());
    if (at < 0 || PyList_Insert(target, at, scope) < 0) return -1;
  }
  return 0;
}

// Drops the index pairs of these scopes at the given priority. The list itself is left as it is,
// so the caller has to deal with the queue entry that holds the scopes.
int UnindexAll(Q* self, PyObject* scopes, PyObject* scan_name, Py_ssize_t priority) {
  // Walking a copy keeps the loop bound and the borrowed items valid even if `scopes` changes
  // during the calls.
  Ref snapshot(PyList_GetSlice(scopes, 0, PyList_GET_SIZE(scopes)));
  if (!snapshot) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.get()); ++i) {
    if (Vt(self)->_RemoveScanFromPerLocationMap(self, PyList_GET_ITEM(snapshot.get(), i),
                                                scan_name, priority) < 0) {
      return -1;
    }
  }
  return 0;
}

// Moves queued scans of `loc` from one queue to the other, either those named or, with None, the
// location's whole entry, then rewrites their priority in the location's index. Both queues must
// be for the same scan name, since the index keys are built from the target's name alone. A
// location without a record has nothing to move and gives 0.
int MoveScansBetweenQueues(Q* self, PyObject* loc, PyObject* names_to_move,
                           SingleQueue* from_queue, SingleQueue* to_queue) {
  if (extkit::gDebugChecks) {
    const int same = PyObject_RichCompareBool(from_queue->fScanName, to_queue->fScanName, Py_EQ);
    if (same < 0 || !extkit::DebugCheck(same)) return -1;
  }
  PyObject* record = LocationRecord(self, loc);
  if (!record) return PyErr_Occurred() ? -1 : 0;
  // Held by its own reference: iterating and comparing the names can run Python code that drops
  // the record, and the pairs are not written until the very end.
  Ref pairs = Ref::borrow(PyTuple_GET_ITEM(record, 1));
  Ref moved;
  if (names_to_move == Py_None) {
    moved.reset(RecencyPop(from_queue->fOrderedDict, loc));
    if (!moved) return -1;
  } else {
    moved.reset(PyList_New(0));
    if (!moved) return -1;
    Ref held(RecencyGet(from_queue->fOrderedDict, loc, false));
    if (!held) return -1;
    if (PyList_Check(held.get()) && PyList_GET_SIZE(held.get()) > 0) {
      Ref it(PyObject_GetIter(names_to_move));
      if (!it) return -1;
      while (Ref name{PyIter_Next(it.get())}) {
        const Py_ssize_t at = BisectByName(held.get(), name.get());
        if (at < 0) return -1;
        // Bisecting yields a position whether or not the name is there, hence the equality check;
        // a name not queued here is skipped.
        const int found = NameAtIs(held.get(), at, name.get());
        if (found < 0) return -1;
        if (!found) continue;
        // Append before deleting, so `moved` owns a reference by the time the source list gives up
        // its own.
        if (PyList_Append(moved.get(), PyList_GET_ITEM(held.get(), at)) < 0 ||
            PyList_SetSlice(held.get(), at, at + 1, nullptr) < 0) {
          return -1;
        }
      }
      if (PyErr_Occurred()) return -1;
      // An emptied list may not stay behind, since GetFileCount counts the locations a queue
      // holds.
      if (PyList_GET_SIZE(held.get()) == 0) {
        Ref gone(RecencyPop(from_queue->fOrderedDict, loc));
        if (!gone) return -1;
      }
    }
  }
  if (!PyList_Check(moved.get()) || PyList_GET_SIZE(moved.get()) == 0) return 0;
  Ref target(RecencyGet(to_queue->fOrderedDict, loc, true));
  if (!target) return -1;
  PyObject* scan_name = to_queue->fScanName;
  if (!PyList_Check(target.get()) || PyList_GET_SIZE(target.get()) == 0) {
    if (RecencySet(to_queue->fOrderedDict, loc, moved.get(), true) < 0) return -1;
  } else {
    // A whole-file scope is looked for at index 0 and makes the other scopes of the same scan
    // redundant. If the target has one, the moved scopes, already off the source queue, just lose
    // their index pairs.
    const int target_whole = IsWholeFile(PyList_GET_ITEM(target.get(), 0));
    if (target_whole < 0) return -1;
    if (target_whole) return UnindexAll(self, moved.get(), scan_name, from_queue->fPriority);
    const int moved_whole = IsWholeFile(PyList_GET_ITEM(moved.get(), 0));
    if (moved_whole < 0) return -1;
    if (moved_whole) {
      // The target's pairs are dropped while its list still names the scopes. The slice assignment
      // then replaces the contents in place, so the queue keeps the same list object.
      if (UnindexAll(self, target.get(), scan_name, to_queue->fPriority) < 0) return -1;
      Ref only(PyList_GetSlice(moved.get(), 0, 1));
      if (!only) return -1;
      if (PyList_SetSlice(target.get(), 0, PyList_GET_SIZE(target.get()), only.get()) < 0) {
        return -1;
      }
    } else if (InsertSorted(target.get(), moved.get()) < 0) {
      return -1;
    }
  }
  Ref prio(PyLong_FromSsize_t(to_queue->fPriority));
  if (!prio) return -1;
  // The pair's key stays and its value changes: a pair stored with 5 holds 2 after a move into a
  // queue of priority 2.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(moved.get()); ++i) {
    Ref name(PyObject_GetAttr(PyList_GET_ITEM(moved.get(), i), S.name));
    if (!name) return -1;
    Ref key(PyTuple_Pack(2, name.get(), scan_name));
    if (!key || PyDict_SetItem(pairs.get(), key.get(), prio.get()) < 0) return -1;
  }
  return 0;
}

// Promotes or fronts the queued scans of one location.
int PromoteLocation(Q* self, PyObject* loc) {
  PyObject* record = LocationRecord(self, loc);
  if (!record) return PyErr_Occurred() ? -1 : 0;
  // A copied list, because the moves below write new priorities into the dict being walked.
  Ref entries(PyDict_Items(PyTuple_GET_ITEM(record, 1)));
  if (!entries) return -1;
  Ref seen(PySet_New(nullptr));
  if (!seen) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); ++i) {
    PyObject* entry = PyList_GET_ITEM(entries.get(), i);
    if (!CheckPairKey(PyTuple_GET_ITEM(entry, 0))) return -1;
    PyObject* scan_name = PyTuple_GET_ITEM(PyTuple_GET_ITEM(entry, 0), 1);
    PyObject* prio = PyTuple_GET_ITEM(entry, 1);
    // A move takes the location's whole entry in a queue, so each (scan name, priority) is handled
    // once. Scopes f, g and h queued for one scan at priority 5 give three entries but a single
    // move.
    Ref pair(PyTuple_Pack(2, scan_name, prio));
    if (!pair) return -1;
    const int done = PySet_Contains(seen.get(), pair.get());
    if (done < 0 || (!done && PySet_Add(seen.get(), pair.get()) < 0)) return -1;
    if (done) continue;
    const Py_ssize_t priority = PyLong_AsSsize_t(prio);
    if (priority == -1 && PyErr_Occurred()) return -1;
    Ref q(Obj(Vt(self)->_GetSingleQueue(self, scan_name, priority)));
    if (!q) return -1;
    auto* from = reinterpret_cast<SingleQueue*>(q.get());
    // Smaller numbers are more urgent. A scan already at the interactive priority or better keeps
    // its queue, and the lookup serves to bring the location to the front.
    if (priority <= gState.kInteractivePriority) {
      Ref moved(RecencyGet(from->fOrderedDict, loc, true));
      if (!moved) return -1;
      continue;
    }
    Ref target(Obj(Vt(self)->_GetSingleQueue(self, scan_name, gState.kInteractivePriority)));
    if (!target) return -1;
    if (Vt(self)->_MoveScansBetweenQueues(self, loc, Py_None, from,
                                          reinterpret_cast<SingleQueue*>(target.get())) < 0) {
      return -1;
    }
  }
  return 0;
}

int UpdateForVisibleDocuments(Q* self, PyObject* active_loc, PyObject* visible_locs) {
  Ref visible(PySet_New(visible_locs));
  if (!visible) return -1;
  if (active_loc != Py_None && PySet_Add(visible.get(), active_loc) < 0) return -1;
  int same = PyObject_RichCompareBool(active_loc, self->_fActiveDocLoc, Py_EQ);
  if (same > 0) same = PyObject_RichCompareBool(visible.get(), self->_fVisibleDocLocs, Py_EQ);
  // Here 1 means that both the active location and the visible set are unchanged, so nothing is
  // reordered; 0 goes on to the update.
  if (same != 0) return same < 0 ? -1 : 0;
  extkit::SetField(self->_fActiveDocLoc, active_loc);
  extkit::SetField(self->_fVisibleDocLocs, visible.get());
  Ref order(PyList_New(0));
  if (!order || PyList_Append(order.get(), active_loc) < 0) return -1;
  Ref it(PyObject_GetIter(visible.get()));
  if (!it) return -1;
  while (Ref loc{PyIter_Next(it.get())}) {
    const int is_active = PyObject_RichCompareBool(loc.get(), active_loc, Py_EQ);
    if (is_active < 0 || (!is_active && PyList_Append(order.get(), loc.get()) < 0)) return -1;
  }
  if (PyErr_Occurred()) return -1;
  // Walked backwards because each promotion puts its location in front of the earlier ones. For
  // [A, B, C] the calls run C, B, A, which leaves the active document A first. None stands at
  // index 0 when no document is active.
  for (Py_ssize_t i = PyList_GET_SIZE(order.get()) - 1; i >= 0; --i) {
    PyObject* loc = PyList_GET_ITEM(order.get(), i);
    if (loc == Py_None) continue;
    if (PromoteLocation(self, loc) < 0) return -1;
  }
  return 0;
}

}  // namespace

void FillVisibleTable(_CScanQueue_vtab* t) {
  t->UpdateForVisibleDocuments = UpdateForVisibleDocuments;
  t->_MoveScansBetweenQueues = MoveScansBetweenQueues;
}

}  // namespace scanplanner
