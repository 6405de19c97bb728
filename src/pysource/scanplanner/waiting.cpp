// pysource.scanplanner: the scans the queue parks: those of locations whose tree branch
// is not ready (with a whole-file check asked for them), released when the location
// data cache reports the location ready; those whose scanner waits for data; the
// batches of whole files to check; and the queries on what is queued or waiting.
#include "pysource/scanplanner/internal.h"

namespace scanplanner {

namespace {

using Q = ScanQueue;

// Answers 1 for ready, 0 for not ready and -2 on failure. The tests run from cheap to costly: the
// flag settles it without a Python call, then a location that is not inspected asynchronously
// counts as ready, and the location data cache is asked last.
int IsTreeBranchReady(Q* self, PyObject* leaf_loc) {
  if (!self->fAnyAsyncInspectLocation) return 1;
  PyObject* answer;
  if (CallModule(S.location, S.IsAsyncInspectLocation, leaf_loc, &answer) < 0) return -2;
  const int is_async = PyObject_IsTrue(answer);
  Py_DECREF(answer);
  if (is_async <= 0) return is_async < 0 ? -2 : 1;
  Ref ready(PyObject_CallMethodObjArgs(self->_fLocationDataCache, S.TreeBranchReady, leaf_loc,
                                       Py_True, nullptr));
  if (!ready) return -2;
  const int r = PyObject_IsTrue(ready.get());
  return r < 0 ? -2 : r;
}

// The waiting entry of `loc` (borrowed), made as (new set, None) when absent.
PyObject* WaitingEntry(Q* self, PyObject* loc) {
  PyObject* entry = WaitingEntryOf(self, loc);
  if (entry || PyErr_Occurred()) return entry;
  Ref items(PySet_New(nullptr));
  if (!items) return nullptr;
  Ref made(PyTuple_Pack(2, items.get(), Py_None));
  if (!made || PyDict_SetItem(self->_fWaitingForInspectByLoc, loc, made.get()) < 0) return nullptr;
  return made.get();  // the dict holds it
}

// Merges the items into the location's parked set, where equal items collapse into one. The set is
// changed in place, so the check priority stored beside it stays as it was.
int AddItemsWaitingForInspect(Q* self, PyObject* loc, PyObject* item_seq) {
  PyObject* entry = WaitingEntry(self, loc);
  if (!entry) return -1;
  // Held because the update can run Python code that replaces or removes the entry.
  Ref items = Ref::borrow(PyTuple_GET_ITEM(entry, 0));
  Ref r(PyObject_CallMethod(items.get(), "update", "(O)", item_seq));
  return r ? 0 : -1;
}

// Stores the check priority beside the parked items. The entry is a tuple and can't be changed, so
// a new one is packed around the same set and what was parked before is kept. A null or None
// priority overwrites an earlier one.
int SetWholeFileCheckWaitingForInspect(Q* self, PyObject* loc, PyObject* check_priority) {
  PyObject* entry = WaitingEntryOf(self, loc);
  if (!entry && PyErr_Occurred()) return -1;
  Ref items;
  if (entry) {
    items = Ref::borrow(PyTuple_GET_ITEM(entry, 0));
  } else {
    items.reset(PySet_New(nullptr));
    if (!items) return -1;
  }
  Ref pair(PyTuple_Pack(2, items.get(), check_priority ? check_priority : Py_None));
  if (!pair) return -1;
  return PyDict_SetItem(self->_fWaitingForInspectByLoc, loc, pair.get());
}

// Takes the location's pending scans out of the queues and parks them as items until the location
// is reported ready. The items are built in full before anything is removed, so a failure while
// building them leaves the queues as they were.
int MoveScansForLocToWaitingForInspect(Q* self, PyObject* loc, PyObject* check_priority) {
  Ref pending(Vt(self)->GetPendingDictForLoc(self, loc));
  if (!pending) return -1;
  if (pending.get() == Py_None) return 0;
  Ref entries(PyDict_Items(pending.get()));
  if (!entries) return -1;
  const Py_ssize_t n = PyList_GET_SIZE(entries.get());
  Ref items(PyList_New(n));
  if (!items) return -1;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(entries.get(), i);
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    if (!CheckPairKey(key)) return -1;
    // The pending dict is keyed by (scope name, scan name) with the priority as value, so the
    // scope object is made again from the location and the name.
    Ref scope(Obj(symrec::gShared.Scope(loc, PyTuple_GET_ITEM(key, 0), nullptr)));
    if (!scope) return -1;
    PyObject* item = NewItem(scope.get(), PyTuple_GET_ITEM(key, 1), PyTuple_GET_ITEM(pair, 1));
    if (!item) return -1;
    // The list takes over the new reference, so `item` must not be released here.
    PyList_SET_ITEM(items.get(), i, item);
  }
  // PopWholeFilesToCheck passes the priority in, as it has already popped the location from the
  // dict. With none given, the one still stored there is used, read and held before the removal
  // below.
  Ref check = Ref::borrow(check_priority ? check_priority : Py_None);
  if (check.get() == Py_None) {
    PyObject* stored = PyDict_GetItemWithError(self->_fWholeFilesToCheck, loc);
    if (!stored && PyErr_Occurred()) return -1;
    if (stored) check = Ref::borrow(stored);
  }
  Ref locs(PyList_New(1));
  if (!locs) return -1;
  PyList_SET_ITEM(locs.get(), 0, Py_NewRef(loc));
  if (Vt(self)->RemoveAllForLocations(self, locs.get(), Py_None, 0) < 0 ||
      Vt(self)->_AddItemsWaitingForInspect(self, loc, items.get()) < 0) {
    return -1;
  }
  // Comes after the items are parked and keeps their set, adding the check priority to the same
  // entry.
  return Vt(self)->_SetWholeFileCheckWaitingForInspect(self, loc, check.get());
}

// Releases the parked scans of the locations reported ready. Their items are regrouped by scan
// name, priority and check flag, so that scopes which belong together go back in one call.
int TreeBranchesNowReady(Q* self, PyObject*, PyObject* ready_set) {
  Ref waiting_locs(PySet_New(self->_fWaitingForInspectByLoc));
  if (!waiting_locs) return -1;
  Ref ready(PyObject_CallMethod(ready_set, "intersection", "(O)", waiting_locs.get()));
  if (!ready) return -1;
  const Py_ssize_t n = PyObject_Length(ready.get());
  if (n <= 0) return n < 0 ? -1 : 0;
  Ref groups(PyDict_New());  // (scan name, priority, check flag) -> scopes, in order met
  if (!groups) return -1;
  Ref it(PyObject_GetIter(ready.get()));
  if (!it) return -1;
  while (Ref loc{PyIter_Next(it.get())}) {
    // The entry is looked up again because Python code run since the intersection was taken may
    // have removed it.
    PyObject* found = WaitingEntryOf(self, loc.get());
    if (!found) {
      if (PyErr_Occurred()) return -1;
      continue;
    }
    // The reference is taken before the deletion, which drops the dict's own. The ready entries
    // are gone before the first scopes are handed on, so an entry parked during those calls is not
    // deleted by this loop.
    Ref entry = Ref::borrow(found);
    if (PyDict_DelItem(self->_fWaitingForInspectByLoc, loc.get()) < 0) return -1;
    // Whether a check was asked for is passed on, not its priority. Locations A with check
    // priority 3 and B with None, each holding one item for the same scan at priority 5, form two
    // groups: one with True, one with False.
    PyObject* flag = PyTuple_GET_ITEM(entry.get(), 1) != Py_None ? Py_True : Py_False;
    Ref items(PySequence_List(PyTuple_GET_ITEM(entry.get(), 0)));
    if (!items) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      ItemParts parts;
      if (!parts.Read(PyList_GET_ITEM(items.get(), i))) return -1;
      Ref key(PyTuple_Pack(3, parts.scan_name.get(), parts.priority.get(), flag));
      if (!key) return -1;
      PyObject* scopes = PyDict_GetItemWithError(groups.get(), key.get());
      if (!scopes) {
        if (PyErr_Occurred()) return -1;
        Ref fresh(PyList_New(0));
        if (!fresh || PyDict_SetItem(groups.get(), key.get(), fresh.get()) < 0) return -1;
        // Still valid after `fresh` goes out of scope, as the groups dict holds the list.
        scopes = fresh.get();
      }
      if (PyList_Append(scopes, parts.scope.get()) < 0) return -1;
    }
  }
  if (PyErr_Occurred()) return -1;
  Ref group_items(PyDict_Items(groups.get()));
  if (!group_items) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(group_items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(group_items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    const Py_ssize_t priority = PyLong_AsSsize_t(PyTuple_GET_ITEM(key, 1));
    if (priority == -1 && PyErr_Occurred()) return -1;
    if (Vt(self)->_AddReadyScanScopes(self, PyTuple_GET_ITEM(pair, 1), PyTuple_GET_ITEM(key, 0),
                                      priority, PyTuple_GET_ITEM(key, 2) == Py_True) < 0) {
      return -1;
    }
  }
  return 0;
}

// Inspection failures and a cleared cache release nothing: the items stay parked until
// a later ready signal names their location.
int InspectFailed(Q*, PyObject*, PyObject*) { return 0; }
int LocReadyCleared(Q*, PyObject*) { return 0; }

// Answers None when there is nothing to check, and otherwise a list of (location, priority) pairs,
// last added first. That list can be empty when the popped locations were all not ready, so
// callers must tell the two results apart.
PyObject* PopWholeFilesToCheck(Q* self, Py_ssize_t max_files) {
  PyObject* to_check = self->_fWholeFilesToCheck;
  if (PyDict_GET_SIZE(to_check) == 0) return Py_NewRef(Py_None);
  Ref result(PyList_New(0));
  if (!result) return nullptr;
  while (PyList_GET_SIZE(result.get()) <= max_files && PyDict_GET_SIZE(to_check) > 0) {
    Ref newest(PyObject_CallMethod(to_check, "popitem", nullptr));
    if (!newest || PyList_Append(result.get(), newest.get()) < 0) return nullptr;
  }
  // Without asynchronously inspected locations each one would count as ready, so the batch is
  // returned unfiltered.
  if (!self->fAnyAsyncInspectLocation) return result.release();
  Ref ready(PyList_New(0));
  if (!ready) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(result.get()); ++i) {
    PyObject* entry = PyList_GET_ITEM(result.get(), i);
    PyObject* loc = PyTuple_GET_ITEM(entry, 0);
    const int is_ready = Vt(self)->IsTreeBranchReady(self, loc);
    if (is_ready < 0) return nullptr;
    if (is_ready) {
      if (PyList_Append(ready.get(), entry) < 0) return nullptr;
    } else if (Vt(self)->_MoveScansForLocToWaitingForInspect(self, loc,
                                                             PyTuple_GET_ITEM(entry, 1)) < 0) {
      return nullptr;
    }
  }
  return ready.release();
}

// Takes the scan out of the queue and then parks it. An item already parked is left alone, and a
// failed removal parks nothing, so the scan does not end up in both places through this call.
int StartWaitingForData(Q* self, PyObject* scan_item) {
  const int parked = PySet_Contains(self->_fScanItemsWaitingForData, scan_item);
  if (parked != 0) return parked < 0 ? -1 : 0;
  ItemParts parts;
  if (!parts.Read(scan_item)) return -1;
  if (Vt(self)->RemoveScan(self, parts.scope.get(), parts.scan_name.get(), parts.priority.get(),
                           1) < 0) {
    return -1;
  }
  return PySet_Add(self->_fScanItemsWaitingForData, scan_item);
}

int FinishedWaitingForData(Q* self, PyObject* scan_item) {
  // Discard answers 1 when the item was parked, 0 when not. A scan that was dropped or already
  // released is therefore not queued again by a late or repeated call.
  const int parked = PySet_Discard(self->_fScanItemsWaitingForData, scan_item);
  if (parked <= 0) return parked;
  ItemParts parts;
  if (!parts.Read(scan_item)) return -1;
  Ref scopes(PyList_New(1));
  if (!scopes) return -1;
  PyList_SET_ITEM(scopes.get(), 0, Py_NewRef(parts.scope.get()));
  return Vt(self)->AddScanScopes(self, scopes.get(), parts.scan_name.get(), parts.priority.get(),
                                 0);
}

// Forgets the parked item without queueing it again; an item that is not parked is no error.
int DropWaitingForData(Q* self, PyObject* scan_item) {
  return PySet_Discard(self->_fScanItemsWaitingForData, scan_item) < 0 ? -1 : 0;
}

// Answers 1 or 0, and -2 on failure. With a null or None scan name, having a record is enough.
int LocationInQueue(Q* self, PyObject* loc, PyObject* scan_name) {
  // Held: hashing the scan name can run Python code that drops the record.
  Ref record = Ref::borrow(LocationRecord(self, loc));
  if (!record) return PyErr_Occurred() ? -2 : 0;
  if (!scan_name || scan_name == Py_None) return 1;
  const int r = PyDict_Contains(PyTuple_GET_ITEM(record.get(), 0), scan_name);
  return r < 0 ? -2 : r;
}

// Sums the locations held by the matching queues, where None for the scan name or the priority
// matches any. A location is counted once per queue: one queued for two scans adds 2 when both
// arguments are None.
Py_ssize_t GetFileCount(Q* self, PyObject* scan_name, PyObject* priority) {
  // Held because comparing the caller's arguments can run Python code that replaces the list.
  Ref queues = Ref::borrow(self->_fOrderedQueues);
  Py_ssize_t count = 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(queues.get()); ++i) {
    SingleQueue* q = SingleQueueAt(queues.get(), i);
    if (!q) return -1;
    if (priority != Py_None) {
      Ref own(PyLong_FromSsize_t(q->fPriority));
      if (!own) return -1;
      const int same = PyObject_RichCompareBool(priority, own.get(), Py_EQ);
      if (same < 0) return -1;
      if (!same) continue;
    }
    if (scan_name != Py_None) {
      const int same = PyObject_RichCompareBool(scan_name, q->fScanName, Py_EQ);
      if (same < 0) return -1;
      if (!same) continue;
    }
    const Py_ssize_t n = RecencyLength(q->fOrderedDict);
    if (n < 0) return -1;
    count += n;
  }
  return count;
}

// Adds two different units: locations waiting for inspection and single scans waiting for data.
// One location with ten parked scans plus two scans waiting for data gives 3.
Py_ssize_t GetWaitingCount(Q* self) {
  return PyDict_GET_SIZE(self->_fWaitingForInspectByLoc) +
         PySet_GET_SIZE(self->_fScanItemsWaitingForData);
}

}  // namespace

void FillWaitingTable(_CScanQueue_vtab* t) {
  t->LocationInQueue = LocationInQueue;
  t->_MoveScansForLocToWaitingForInspect = MoveScansForLocToWaitingForInspect;
  t->GetFileCount = GetFileCount;
  t->GetWaitingCount = GetWaitingCount;
  t->PopWholeFilesToCheck = PopWholeFilesToCheck;
  t->_AddItemsWaitingForInspect = AddItemsWaitingForInspect;
  t->_SetWholeFileCheckWaitingForInspect = SetWholeFileCheckWaitingForInspect;
  t->_CB_TreeBranchesNowReady = TreeBranchesNowReady;
  t->_CB_InspectFailed = InspectFailed;
  t->_CB_LocReadyCleared = LocReadyCleared;
  t->StartWaitingForData = StartWaitingForData;
  t->FinishedWaitingForData = FinishedWaitingForData;
  t->DropWaitingForData = DropWaitingForData;
  t->IsTreeBranchReady = IsTreeBranchReady;
}

}  // namespace scanplanner
