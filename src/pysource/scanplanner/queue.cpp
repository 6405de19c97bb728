// pysource.scanplanner: the scan queue's structure, adding, taking the first scan, the
// per-location index with its pending location sets, and completing and removing
// scans.
#include "pysource/scanplanner/internal.h"

namespace scanplanner {

// ---------------------------------------------------------------------------
// Helpers shared by the queue's sources.

PyObject* NewItem(PyObject* scope, PyObject* scan_name, PyObject* priority) {
  // The record is the module's own named tuple class, whose constructor only makes a
  // tuple of its type from the fields: made here the same way, without the call through
  // its Python-level __new__.
  auto* type = reinterpret_cast<PyTypeObject*>(gState.CScanItem);
  if (!PyType_Check(gState.CScanItem) || !PyType_IsSubtype(type, &PyTuple_Type)) {
    return PyObject_CallFunctionObjArgs(gState.CScanItem, scope, scan_name, priority, nullptr);
  }
  Ref fields(PyTuple_Pack(3, scope, scan_name, priority));
  if (!fields) return nullptr;
  Ref args(PyTuple_Pack(1, fields.get()));
  if (!args) return nullptr;
  return PyTuple_Type.tp_new(type, args.get(), nullptr);
}

bool CheckScope(PyObject* o) {
  if (PyObject_TypeCheck(o, symrec::gShared.scope.type)) return true;
  extkit::RaiseExpected("CScope", o);
  return false;
}

PyObject* RecencyGet(PyObject* dict, PyObject* key, bool move_to_first) {
  auto* rd = reinterpret_cast<recencydict::CRecencyDict*>(dict);
  recencydict::GetArgs opt;
  opt.n = 2;
  opt.dflt = Py_None;
  opt.move_to_first = move_to_first;
  return rd->vtab->get(rd, key, &opt);
}

int RecencySet(PyObject* dict, PyObject* key, PyObject* value, bool first) {
  auto* rd = reinterpret_cast<recencydict::CRecencyDict*>(dict);
  recencydict::SetArgs opt;
  opt.n = 1;
  opt.first = first;
  Ref r(rd->vtab->Set(rd, key, value, &opt));
  return r ? 0 : -1;
}

PyObject* RecencyPop(PyObject* dict, PyObject* key) {
  auto* rd = reinterpret_cast<recencydict::CRecencyDict*>(dict);
  return rd->vtab->pop(rd, key, Py_None);
}

Py_ssize_t RecencyLength(PyObject* dict) {
  auto* rd = reinterpret_cast<recencydict::CRecencyDict*>(dict);
  return rd->vtab->length(rd);
}

Py_ssize_t BisectByName(PyObject* list, PyObject* name) {
  Py_ssize_t lo = 0, hi = PyList_GET_SIZE(list);
  while (lo < hi) {
    const Py_ssize_t mid = (lo + hi) / 2;
    Ref mid_name(NameOf(PyList_GET_ITEM(list, mid)));
    if (!mid_name) return -1;
    int less;
    if (PyUnicode_CheckExact(mid_name.get()) && PyUnicode_CheckExact(name)) {
      less = PyUnicode_Compare(mid_name.get(), name) < 0;
    } else {
      less = PyObject_RichCompareBool(mid_name.get(), name, Py_LT);
      if (less < 0) return -1;
    }
    if (less) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

int NameAtIs(PyObject* list, Py_ssize_t i, PyObject* name) {
  if (i >= PyList_GET_SIZE(list)) return 0;
  Ref at(NameOf(PyList_GET_ITEM(list, i)));
  if (!at) return -1;
  return PyObject_RichCompareBool(at.get(), name, Py_EQ);
}

int IsWholeFile(PyObject* scope) {
  Ref name(NameOf(scope));
  if (!name) return -1;
  return PyObject_RichCompareBool(name.get(), *sharedlayouts::gSymrec.kWildcardScope, Py_EQ);
}

int CallModule(PyObject* module_attr, PyObject* fn_name, PyObject* arg, PyObject** out) {
  Ref mod(PyObject_GetAttr(gState.module, module_attr));
  if (!mod) return -1;
  *out = PyObject_CallMethodOneArg(mod.get(), fn_name, arg);
  return *out ? 0 : -1;
}

namespace {

using Q = ScanQueue;

// ---------------------------------------------------------------------------
// Structure and adding.

int SetScansToOrder(Q* self, PyObject* scans_to_order) {
  if (scans_to_order != Py_None && !PyDict_Check(scans_to_order)) {
    extkit::RaiseExpected("dict", scans_to_order);
    return -1;
  }
  extkit::SetField(self->_fScansToOrder, scans_to_order);
  return 0;
}

SingleQueue* GetSingleQueue(Q* self, PyObject* scan_name, Py_ssize_t priority) {
  Py_ssize_t order = 0;
  PyObject* found = nullptr;
  if (PyDict_Check(self->_fScansToOrder)) {
    found = PyDict_GetItemWithError(self->_fScansToOrder, scan_name);  // borrowed
    if (!found && PyErr_Occurred()) return nullptr;
  }
  if (found) {
    order = PyLong_AsSsize_t(found);
    if (order == -1 && PyErr_Occurred()) return nullptr;
  } else if (extkit::gDebugChecks) {
    Ref text(PyObject_Str(scan_name));
    if (!text) return nullptr;
    PySys_FormatStdout("Scan without order: %U\n", text.get());
  }
  PyObject* queues = self->_fOrderedQueues;
  Py_ssize_t i = 0;
  for (const Py_ssize_t n = PyList_GET_SIZE(queues); i < n; ++i) {
    SingleQueue* q = SingleQueueAt(queues, i);
    if (!q) return nullptr;
    if (q->fPriority == priority && q->fOrder == order) return reinterpret_cast<SingleQueue*>(Py_NewRef(Obj(q)));
    if (q->fPriority > priority || (q->fPriority == priority && q->fOrder > order)) break;
  }
  SingleQueue* made = NewSingleScanQueue(scan_name, priority, order);
  if (!made) return nullptr;
  if (PyList_Insert(queues, i, Obj(made)) < 0) {
    Py_DECREF(Obj(made));
    return nullptr;
  }
  return made;
}

PyObject* FindScanPriority(Q* self, PyObject* scope, PyObject* scan_name) {
  Ref loc(LocOf(scope));
  if (!loc) return nullptr;
  // Held: the look-up below hashes and compares the scan name, which may run Python code.
  Ref record = Ref::borrow(LocationRecord(self, loc.get()));
  if (record) {
    Ref name(NameOf(scope));
    if (!name) return nullptr;
    Ref key(PyTuple_Pack(2, name.get(), scan_name));
    if (!key) return nullptr;
    PyObject* prio = PyDict_GetItemWithError(PyTuple_GET_ITEM(record.get(), 1), key.get());
    if (!prio && PyErr_Occurred()) return nullptr;
    return Py_NewRef(prio ? prio : Py_None);
  }
  if (PyErr_Occurred()) return nullptr;
  PyObject* waiting = WaitingEntryOf(self, loc.get());
  if (!waiting) return PyErr_Occurred() ? nullptr : Py_NewRef(Py_None);
  PyObject* check = PyTuple_GET_ITEM(waiting, 1);
  if (check != Py_None) return Py_NewRef(check);
  Ref it(PyObject_GetIter(PyTuple_GET_ITEM(waiting, 0)));
  if (!it) return nullptr;
  Ref first(PyIter_Next(it.get()));
  if (!first) return PyErr_Occurred() ? nullptr : Py_NewRef(Py_None);
  return PyObject_GetAttr(first.get(), S.priority);
}

// Sets fAnyAsyncInspectLocation when the location module says that `loc` is inspected
// asynchronously; 0, or -1 with an exception set.  While the flag is false, a location
// known not to be is not asked about again: `*last_sync_loc`, the one found so for the
// previous scope (the scopes of one file mostly come together), and any location the
// index holds, asked about when its first scan came in (only Clear, which empties the
// index, resets the flag).
int NoteAsyncInspect(Q* self, PyObject* loc, Ref* last_sync_loc) {
  if (self->fAnyAsyncInspectLocation || loc == last_sync_loc->get()) return 0;
  const int indexed = PyDict_Contains(self->_fPerLocationInfo, loc);
  if (indexed < 0) return -1;
  if (indexed) {
    *last_sync_loc = Ref::borrow(loc);
    return 0;
  }
  PyObject* answer;
  if (CallModule(S.location, S.IsAsyncInspectLocation, loc, &answer) < 0) return -1;
  const int is_async = PyObject_IsTrue(answer);
  Py_DECREF(answer);
  if (is_async < 0) return -1;
  if (is_async) {
    self->fAnyAsyncInspectLocation = 1;
  } else {
    *last_sync_loc = Ref::borrow(loc);
  }
  return 0;
}

int AddScanScopes(Q* self, PyObject* scope_seq, PyObject* scan_name, PyObject* priority_obj,
                  int add_to_check) {
  Ref prio_obj;
  if (!priority_obj || priority_obj == Py_None) {
    prio_obj.reset(PyLong_FromSsize_t(gState.kBackgroundPriority));
  } else {
    prio_obj = Ref::borrow(priority_obj);
  }
  if (!prio_obj) return -1;
  const Py_ssize_t priority = PyLong_AsSsize_t(prio_obj.get());
  if (priority == -1 && PyErr_Occurred()) return -1;
  Ref ready(PyList_New(0));
  if (!ready) return -1;
  Ref it(PyObject_GetIter(scope_seq));
  if (!it) return -1;
  Ref last_sync_loc;
  while (Ref scope{PyIter_Next(it.get())}) {
    if (!CheckScope(scope.get())) return -1;
    Ref loc(LocOf(scope.get()));
    if (!loc || NoteAsyncInspect(self, loc.get(), &last_sync_loc) < 0) return -1;
    const int is_ready = Vt(self)->IsTreeBranchReady(self, loc.get());
    if (is_ready < 0) return -1;
    if (is_ready) {
      if (PyList_Append(ready.get(), scope.get()) < 0) return -1;
      continue;
    }
    Ref item(NewItem(scope.get(), scan_name, prio_obj.get()));
    if (!item) return -1;
    Ref items(PyList_New(1));
    if (!items) return -1;
    PyList_SET_ITEM(items.get(), 0, item.release());
    if (Vt(self)->_AddItemsWaitingForInspect(self, loc.get(), items.get()) < 0) return -1;
    if (add_to_check &&
        Vt(self)->_SetWholeFileCheckWaitingForInspect(self, loc.get(), prio_obj.get()) < 0) {
      return -1;
    }
  }
  if (PyErr_Occurred()) return -1;
  if (PyList_GET_SIZE(ready.get()) == 0) return 0;
  return Vt(self)->_AddReadyScanScopes(self, ready.get(), scan_name, priority, add_to_check);
}

// One scope of _AddReadyScanScopes into `q`.  `*wild` is the whole-file scope of the
// previous scope's location, kept for the next scope of the same file.
int AddReadyScope(Q* self, SingleQueue* q, PyObject* scope, PyObject* scan_name,
                  Py_ssize_t priority, PyObject* prio_obj, int add_to_check, Ref* wild) {
  if (!CheckScope(scope)) return -1;
  Ref loc(LocOf(scope));
  if (!loc) return -1;
  Ref name(NameOf(scope));
  if (!name) return -1;
  Ref existing(Vt(self)->_FindScanPriority(self, scope, scan_name));
  if (!existing) return -1;
  if (existing.get() != Py_None) {
    const int worse = PyObject_RichCompareBool(existing.get(), prio_obj, Py_GT);
    if (worse < 0) return -1;
    if (!worse) return 0;
    if (Vt(self)->RemoveScan(self, scope, scan_name, existing.get(), 1) < 0) return -1;
  }
  const int whole = PyObject_RichCompareBool(name.get(), *sharedlayouts::gSymrec.kWildcardScope,
                                             Py_EQ);
  if (whole < 0) return -1;
  if (!whole) {
    if (!*wild || reinterpret_cast<symrec::CScope*>(wild->get())->loc != loc.get()) {
      wild->reset(Obj(symrec::gShared.WildcardScope(loc.get())));
      if (!*wild) return -1;
    }
    Ref whole_prio(Vt(self)->_FindScanPriority(self, wild->get(), scan_name));
    if (!whole_prio) return -1;
    if (whole_prio.get() != Py_None) {
      const int covered = PyObject_RichCompareBool(whole_prio.get(), prio_obj, Py_LE);
      if (covered < 0) return -1;
      if (covered) return 0;
    }
  }
  const int first = PySet_Contains(self->_fVisibleDocLocs, loc.get());
  if (first < 0) return -1;
  Ref scope_list(RecencyGet(q->fOrderedDict, loc.get(), first));
  if (!scope_list) return -1;
  if (scope_list.get() == Py_None) {
    Ref fresh(PyList_New(1));
    if (!fresh) return -1;
    PyList_SET_ITEM(fresh.get(), 0, Py_NewRef(scope));
    if (RecencySet(q->fOrderedDict, loc.get(), fresh.get(), first) < 0) return -1;
  } else {
    PyObject* list = scope_list.get();
    if (!PyList_Check(list) || PyList_GET_SIZE(list) == 0) {
      extkit::RaiseExpected("non-empty scope list", list);
      return -1;
    }
    const int head_whole = IsWholeFile(PyList_GET_ITEM(list, 0));
    if (head_whole < 0) return -1;
    if (head_whole) return 0;
    if (whole) {
      Ref old(PyList_GetSlice(list, 0, PyList_GET_SIZE(list)));
      if (!old) return -1;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(old.get()); ++i) {
        if (Vt(self)->_RemoveScanFromPerLocationMap(self, PyList_GET_ITEM(old.get(), i),
                                                    scan_name, priority) < 0) {
          return -1;
        }
      }
      Ref only(PyList_New(1));
      if (!only) return -1;
      PyList_SET_ITEM(only.get(), 0, Py_NewRef(scope));
      if (PyList_SetSlice(list, 0, PyList_GET_SIZE(list), only.get()) < 0) return -1;
    } else {
      const Py_ssize_t idx = BisectByName(list, name.get());
      if (idx < 0) return -1;
      const int same = NameAtIs(list, idx, name.get());
      if (same < 0) return -1;
      if (same) return 0;
      if (PyList_Insert(list, idx, scope) < 0) return -1;
    }
  }
  if (Vt(self)->_AddScanToPerLocationMap(self, scope, scan_name, priority) < 0) return -1;
  if (add_to_check && PyDict_SetItem(self->_fWholeFilesToCheck, loc.get(), prio_obj) < 0) {
    return -1;
  }
  return 0;
}

int AddReadyScanScopes(Q* self, PyObject* ready_scope_list, PyObject* scan_name,
                       Py_ssize_t priority, int add_to_check) {
  Ref q(Obj(Vt(self)->_GetSingleQueue(self, scan_name, priority)));
  if (!q) return -1;
  Ref prio_obj(PyLong_FromSsize_t(priority));
  if (!prio_obj) return -1;
  Ref it(PyObject_GetIter(ready_scope_list));
  if (!it) return -1;
  Ref wild;
  while (Ref scope{PyIter_Next(it.get())}) {
    if (AddReadyScope(self, reinterpret_cast<SingleQueue*>(q.get()), scope.get(), scan_name,
                      priority, prio_obj.get(), add_to_check, &wild) < 0) {
      return -1;
    }
  }
  return PyErr_Occurred() ? -1 : 0;
}

// ---------------------------------------------------------------------------
// Taking the first scan.

PyObject* EmptyItem() { return NewItem(Py_None, Py_None, Py_None); }

PyObject* FirstOrNone(Q* self) {
  PyObject* queues = self->_fOrderedQueues;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(queues); ++i) {
    SingleQueue* single = SingleQueueAt(queues, i);
    if (!single) return nullptr;
    Ref q = Ref::borrow(Obj(single));
    auto* rd = reinterpret_cast<recencydict::CRecencyDict*>(single->fOrderedDict);
    if (rd->_fFirst == Py_None) continue;
    auto* front = reinterpret_cast<recencydict::_CRecencyDictItem*>(rd->_fFirst);
    Ref loc = Ref::borrow(front->key);
    Ref scopes = Ref::borrow(front->val);
    const int ready = Vt(self)->IsTreeBranchReady(self, loc.get());
    if (ready < 0) return nullptr;
    if (!ready) {
      if (Vt(self)->_MoveScansForLocToWaitingForInspect(self, loc.get(), nullptr) < 0) {
        return nullptr;
      }
      return Py_NewRef(Py_None);
    }
    if (!PyList_Check(scopes.get()) || PyList_GET_SIZE(scopes.get()) == 0) {
      extkit::RaiseExpected("non-empty list", scopes.get());
      return nullptr;
    }
    Ref prio(PyLong_FromSsize_t(single->fPriority));
    if (!prio) return nullptr;
    return NewItem(PyList_GET_ITEM(scopes.get(), 0), single->fScanName, prio.get());
  }
  return EmptyItem();
}

PyObject* First(Q* self) {
  for (;;) {
    PyObject* item = Vt(self)->_FirstOrNone(self);
    if (item != Py_None) return item;
    Py_DECREF(item);
  }
}

// ---------------------------------------------------------------------------
// The per-location index and the pending location sets.

PyObject* NewLocationRecord() {
  Ref defaultdict(PyObject_GetAttrString(gState.collections, "defaultdict"));
  if (!defaultdict) return nullptr;
  Ref counts(PyObject_CallOneArg(defaultdict.get(), Obj(&PyLong_Type)));
  if (!counts) return nullptr;
  Ref pairs(PyDict_New());
  if (!pairs) return nullptr;
  return PyTuple_Pack(2, counts.get(), pairs.get());
}

// The (scan count, location count) pair of a scan name, read and made.
bool ReadTotals(PyObject* totals, Py_ssize_t* scans, Py_ssize_t* locs) {
  if (!PyTuple_Check(totals) || PyTuple_GET_SIZE(totals) != 2) {
    extkit::RaiseExpected("pair of counts", totals);
    return false;
  }
  *scans = PyLong_AsSsize_t(PyTuple_GET_ITEM(totals, 0));
  if (*scans == -1 && PyErr_Occurred()) return false;
  *locs = PyLong_AsSsize_t(PyTuple_GET_ITEM(totals, 1));
  return !(*locs == -1 && PyErr_Occurred());
}

PyObject* MakeTotals(Py_ssize_t scans, Py_ssize_t locs) {
  Ref a(PyLong_FromSsize_t(scans));
  Ref b(PyLong_FromSsize_t(locs));
  return a && b ? PyTuple_Pack(2, a.get(), b.get()) : nullptr;
}

Ref OneSet(PyObject* loc) {
  Ref set(PySet_New(nullptr));
  if (set && PySet_Add(set.get(), loc) < 0) set.reset(nullptr);
  return set;
}

// Adds `delta` to the count of `key` in the dict `counts`; a count reaching 0 is
// deleted.  Returns the new count, -1 with an exception set.
Py_ssize_t AddToCount(PyObject* counts, PyObject* key, Py_ssize_t delta) {
  PyObject* found = PyDict_GetItemWithError(counts, key);
  if (!found && PyErr_Occurred()) return -1;
  Py_ssize_t n = 0;
  if (found) {
    n = PyLong_AsSsize_t(found);
    if (n == -1 && PyErr_Occurred()) return -1;
  }
  n += delta;
  if (n == 0) return PyDict_DelItem(counts, key) < 0 ? -1 : 0;
  Ref v(PyLong_FromSsize_t(n));
  if (!v || PyDict_SetItem(counts, key, v.get()) < 0) return -1;
  return n;
}

int AddScanToPerLocationMap(Q* self, PyObject* scope, PyObject* scan_name, Py_ssize_t priority) {
  Ref loc(LocOf(scope));
  if (!loc) return -1;
  Ref record = Ref::borrow(LocationRecord(self, loc.get()));
  if (!record) {
    if (PyErr_Occurred()) return -1;
    record.reset(NewLocationRecord());
    if (!record || PyDict_SetItem(self->_fPerLocationInfo, loc.get(), record.get()) < 0) return -1;
    Ref added = OneSet(loc.get());
    Ref none_removed(PySet_New(nullptr));
    if (!added || !none_removed ||
        Vt(self)->_UpdatePendingSets(self, added.get(), none_removed.get()) < 0) {
      return -1;
    }
  }
  Ref name(NameOf(scope));
  if (!name) return -1;
  Ref key(PyTuple_Pack(2, name.get(), scan_name));
  if (!key) return -1;
  PyObject* pairs = PyTuple_GET_ITEM(record.get(), 1);
  const int present = PyDict_Contains(pairs, key.get());
  if (present < 0 || !extkit::DebugCheck(!present)) return -1;
  Ref prio(PyLong_FromSsize_t(priority));
  if (!prio || PyDict_SetItem(pairs, key.get(), prio.get()) < 0) return -1;
  const Py_ssize_t loc_count = AddToCount(PyTuple_GET_ITEM(record.get(), 0), scan_name, 1);
  if (loc_count < 0) return -1;
  Py_ssize_t scans = 0, locs = 0;
  PyObject* totals = PyDict_GetItemWithError(self->_fPerScanNameCounts, scan_name);
  if (!totals && PyErr_Occurred()) return -1;
  if (totals && !ReadTotals(totals, &scans, &locs)) return -1;
  scans += 1;
  if (loc_count == 1) locs += 1;
  if (!extkit::DebugCheck(scans >= locs)) return -1;
  Ref pair(MakeTotals(scans, locs));
  if (!pair) return -1;
  return PyDict_SetItem(self->_fPerScanNameCounts, scan_name, pair.get());
}

int RemoveScanFromPerLocationMap(Q* self, PyObject* scope, PyObject* scan_name,
                                 Py_ssize_t priority) {
  Ref loc(LocOf(scope));
  if (!loc) return -2;
  Ref record = Ref::borrow(LocationRecord(self, loc.get()));
  if (!record) return PyErr_Occurred() ? -2 : 0;
  Ref name(NameOf(scope));
  if (!name) return -2;
  Ref key(PyTuple_Pack(2, name.get(), scan_name));
  if (!key) return -2;
  PyObject* pairs = PyTuple_GET_ITEM(record.get(), 1);
  PyObject* recorded = PyDict_GetItemWithError(pairs, key.get());
  if (!recorded) return PyErr_Occurred() ? -2 : 0;
  Ref prio(PyLong_FromSsize_t(priority));
  if (!prio) return -2;
  const int same = PyObject_RichCompareBool(recorded, prio.get(), Py_EQ);
  if (same <= 0) return same < 0 ? -2 : 0;
  if (PyDict_DelItem(pairs, key.get()) < 0) return -2;
  if (PyDict_GET_SIZE(pairs) == 0) {
    if (PyDict_DelItem(self->_fPerLocationInfo, loc.get()) < 0) return -2;
    Ref removed = OneSet(loc.get());
    if (!removed || Vt(self)->_UpdatePendingSets(self, Py_None, removed.get()) < 0) return -2;
  }
  PyObject* counts = PyTuple_GET_ITEM(record.get(), 0);
  if (AddToCount(counts, scan_name, -1) < 0) return -2;
  PyObject* totals = PyDict_GetItemWithError(self->_fPerScanNameCounts, scan_name);
  if (!totals) {
    if (PyErr_Occurred() || !extkit::DebugCheck(false)) return -2;
    return 1;
  }
  Py_ssize_t scans = 0, locs = 0;
  if (!ReadTotals(totals, &scans, &locs)) return -2;
  scans -= 1;
  const int still = PyDict_Contains(counts, scan_name);
  if (still < 0) return -2;
  if (!still) locs -= 1;
  if (scans == 0) {
    if (!extkit::DebugCheck(locs == 0)) return -2;
    return PyDict_DelItem(self->_fPerScanNameCounts, scan_name) < 0 ? -2 : 1;
  }
  if (!extkit::DebugCheck(scans >= locs)) return -2;
  Ref pair(MakeTotals(scans, locs));
  if (!pair || PyDict_SetItem(self->_fPerScanNameCounts, scan_name, pair.get()) < 0) return -2;
  return 1;
}

// The pending sets updated when they and the sets given are plain sets, as the queue
// makes them: a location added that is pending as removed cancels out, any other is
// pending as added.  1 when done, 0 when a set is of another kind, -1 on failure.
int UpdatePlainSets(Q* self, PyObject* added_set, PyObject* removed_set) {
  Ref added = Ref::borrow(self->_fPendingLocationsAdded);
  Ref removed = Ref::borrow(self->_fPendingLocationsRemoved);
  if (!PySet_CheckExact(added.get()) || !PySet_CheckExact(removed.get()) ||
      (added_set && (!PySet_CheckExact(added_set) || added_set == added.get() ||
                     added_set == removed.get())) ||
      (removed_set && !PySet_CheckExact(removed_set))) {
    return 0;
  }
  if (added_set) {
    Ref it(PyObject_GetIter(added_set));
    if (!it) return -1;
    while (Ref loc{PyIter_Next(it.get())}) {
      const int cancelled = PySet_Discard(removed.get(), loc.get());
      if (cancelled < 0 || (!cancelled && PySet_Add(added.get(), loc.get()) < 0)) return -1;
    }
    if (PyErr_Occurred()) return -1;
  }
  if (removed_set) {
    Ref r(PyNumber_InPlaceOr(removed.get(), removed_set));
    if (!r) return -1;
  }
  return 1;
}

int UpdatePendingSets(Q* self, PyObject* added_set, PyObject* removed_set) {
  const int plain = UpdatePlainSets(self, added_set == Py_None ? nullptr : added_set,
                                    removed_set == Py_None ? nullptr : removed_set);
  if (plain < 0) return -1;
  if (plain) {
    added_set = removed_set = nullptr;
  }
  if (added_set && added_set != Py_None) {
    const Py_ssize_t n = PyObject_Length(added_set);
    if (n < 0) return -1;
    if (n > 0) {
      Ref added = Ref::borrow(added_set);
      Ref both(PyObject_CallMethod(added_set, "intersection", "(O)", self->_fPendingLocationsRemoved));
      if (!both) return -1;
      if (PyObject_Length(both.get()) > 0) {
        Ref r(PyObject_CallMethod(self->_fPendingLocationsRemoved, "difference_update", "(O)",
                                  both.get()));
        if (!r) return -1;
        added.reset(PyNumber_Subtract(added_set, both.get()));
        if (!added) return -1;
      }
      Ref r(PyObject_CallMethod(self->_fPendingLocationsAdded, "update", "(O)", added.get()));
      if (!r) return -1;
    }
  }
  if (removed_set && removed_set != Py_None) {
    Ref r(PyObject_CallMethod(self->_fPendingLocationsRemoved, "update", "(O)", removed_set));
    if (!r) return -1;
  }
  if (self->_fSignalEmitIdle != Py_None) return 0;
  Ref callback(PyObject_GetAttr(Obj(self), S._SignalEmitIdle));
  if (!callback) return -1;
  PyObject* handle;
  if (CallModule(S.timeout, S.idle_add, callback.get(), &handle) < 0) return -1;
  extkit::SetField(self->_fSignalEmitIdle, handle);
  Py_DECREF(handle);
  return 0;
}

int Emit(Q* self, PyObject* signal, PyObject* locs) {
  Ref r(PyObject_CallMethodObjArgs(Obj(self), S.emit, signal, Obj(self), locs, nullptr));
  return r ? 0 : -1;
}

int SignalEmitIdle(Q* self) {
  Ref added = Ref::borrow(self->_fPendingLocationsAdded);
  Ref removed = Ref::borrow(self->_fPendingLocationsRemoved);
  Ref fresh_added(PySet_New(nullptr));
  Ref fresh_removed(PySet_New(nullptr));
  if (!fresh_added || !fresh_removed) return -1;
  extkit::SetField(self->_fPendingLocationsAdded, fresh_added.get());
  extkit::SetField(self->_fPendingLocationsRemoved, fresh_removed.get());
  extkit::SetField(self->_fSignalEmitIdle, Py_None);
  if (PySet_GET_SIZE(added.get()) > 0 && Emit(self, S.locations_added, added.get()) < 0) return -1;
  if (PySet_GET_SIZE(removed.get()) > 0 && Emit(self, S.locations_removed, removed.get()) < 0) {
    return -1;
  }
  return 0;
}

PyObject* GetPendingDictForLoc(Q* self, PyObject* loc) {
  PyObject* record = LocationRecord(self, loc);
  if (!record) return PyErr_Occurred() ? nullptr : Py_NewRef(Py_None);
  return Py_NewRef(PyTuple_GET_ITEM(record, 1));
}

// ---------------------------------------------------------------------------
// Completing and removing.

PyObject* CountKey(PyObject* scan_item) {
  Ref scope(PyObject_GetAttr(scan_item, S.scope));
  if (!scope) return nullptr;
  Ref scan_name(PyObject_GetAttr(scan_item, S.scan_name));
  if (!scan_name) return nullptr;
  return NewItem(scope.get(), scan_name.get(), Py_None);
}

int ScanCompleted(Q* self, PyObject* scan_item) {
  Ref key(CountKey(scan_item));
  if (!key) return -1;
  if (AddToCount(self->_fCompletedCount, key.get(), 1) < 0) return -1;
  ItemParts parts;
  if (!parts.Read(scan_item)) return -1;
  const int removed = Vt(self)->RemoveScan(self, parts.scope.get(), parts.scan_name.get(),
                                           parts.priority.get(), 1);
  return removed < 0 ? -1 : 0;
}

// The completions recorded under `key`, 0 when none; reading inserts nothing.
Py_ssize_t CompletedCount(Q* self, PyObject* key) {
  PyObject* n = PyDict_GetItemWithError(self->_fCompletedCount, key);
  if (!n) return PyErr_Occurred() ? -1 : 0;
  return PyLong_AsSsize_t(n);
}

Py_ssize_t GetScanCount(Q* self, PyObject* scan_item) {
  Ref key = Ref::borrow(scan_item);
  Ref priority(PyObject_GetAttr(scan_item, S.priority));
  if (!priority) return -1;
  if (priority.get() != Py_None) {
    key.reset(CountKey(scan_item));
    if (!key) return -1;
  }
  Py_ssize_t count = CompletedCount(self, key.get());
  if (count < 0) return -1;
  Ref scope(PyObject_GetAttr(scan_item, S.scope));
  if (!scope) return -1;
  const int whole = IsWholeFile(scope.get());
  if (whole < 0) return -1;
  if (!whole) {
    Ref loc(LocOf(scope.get()));
    if (!loc) return -1;
    Ref wild(Obj(symrec::gShared.WildcardScope(loc.get())));
    if (!wild) return -1;
    Ref scan_name(PyObject_GetAttr(scan_item, S.scan_name));
    if (!scan_name) return -1;
    Ref whole_key(NewItem(wild.get(), scan_name.get(), Py_None));
    if (!whole_key) return -1;
    const Py_ssize_t more = CompletedCount(self, whole_key.get());
    if (more < 0) return -1;
    count += more;
  }
  return count;
}

// RemoveScan's step in the location's waiting entry: 1 when a selected item was there,
// 0 when none, -2 on failure.
int RemoveWaiting(Q* self, PyObject* loc, PyObject* entry, PyObject* scope, PyObject* scan_name,
                  PyObject* priority) {
  PyObject* items = PyTuple_GET_ITEM(entry, 0);
  int removed = 0;
  if (priority == Py_None) {
    Ref name(NameOf(scope));
    if (!name) return -2;
    Ref snapshot(PySequence_List(items));
    if (!snapshot) return -2;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.get()); ++i) {
      PyObject* item = PyList_GET_ITEM(snapshot.get(), i);
      Ref item_scope(PyObject_GetAttr(item, S.scope));
      if (!item_scope) return -2;
      Ref item_name(NameOf(item_scope.get()));
      if (!item_name) return -2;
      Ref item_scan(PyObject_GetAttr(item, S.scan_name));
      if (!item_scan) return -2;
      int match = PyObject_RichCompareBool(item_name.get(), name.get(), Py_EQ);
      if (match > 0) match = PyObject_RichCompareBool(item_scan.get(), scan_name, Py_EQ);
      if (match < 0) return -2;
      if (match) {
        if (PySet_Discard(items, item) < 0) return -2;
        removed = 1;
      }
    }
  } else {
    Ref item(NewItem(scope, scan_name, priority));
    if (!item) return -2;
    removed = PySet_Discard(items, item.get());
    if (removed < 0) return -2;
  }
  if (PySet_GET_SIZE(items) == 0 && PyDict_DelItem(self->_fWaitingForInspectByLoc, loc) < 0) {
    return -2;
  }
  return removed;
}

int RemoveScan(Q* self, PyObject* scope, PyObject* scan_name, PyObject* priority_obj,
               int remove_waiting) {
  Ref loc(LocOf(scope));
  if (!loc) return -2;
  Ref name(NameOf(scope));
  if (!name) return -2;
  Ref prio = Ref::borrow(priority_obj ? priority_obj : Py_None);
  if (remove_waiting) {
    Ref entry = Ref::borrow(WaitingEntryOf(self, loc.get()));
    if (entry) {
      const int r = RemoveWaiting(self, loc.get(), entry.get(), scope, scan_name, prio.get());
      // The mend: a location whose waiting entry held no matching item may still have
      // the scan ready in a single queue; it is looked for there as well.
      if (r != 0) return r;
    } else if (PyErr_Occurred()) {
      return -2;
    }
  }
  if (prio.get() == Py_None) {
    prio.reset(Vt(self)->_FindScanPriority(self, scope, scan_name));
    if (!prio) return -2;
    if (prio.get() == Py_None) return 0;
  }
  const Py_ssize_t priority = PyLong_AsSsize_t(prio.get());
  if (priority == -1 && PyErr_Occurred()) return -2;
  const int in_index = Vt(self)->_RemoveScanFromPerLocationMap(self, scope, scan_name, priority);
  if (in_index <= 0) return in_index;
  Ref q(Obj(Vt(self)->_GetSingleQueue(self, scan_name, priority)));
  if (!q) return -2;
  PyObject* ordered = reinterpret_cast<SingleQueue*>(q.get())->fOrderedDict;
  Ref list(RecencyGet(ordered, loc.get(), true));
  if (!list) return -2;
  if (!PyList_Check(list.get())) return 0;
  const Py_ssize_t i = BisectByName(list.get(), name.get());
  if (i < 0) return -2;
  const int at = NameAtIs(list.get(), i, name.get());
  if (at <= 0) return at < 0 ? -2 : 0;
  if (PyList_SetSlice(list.get(), i, i + 1, nullptr) < 0) return -2;
  if (PyList_GET_SIZE(list.get()) == 0) {
    Ref gone(RecencyPop(ordered, loc.get()));
    if (!gone) return -2;
  }
  return 1;
}

int RemoveAllForLocations(Q* self, PyObject* loc_seq, PyObject* scan_name_set,
                          int remove_waiting) {
  PyObject* filter = scan_name_set ? scan_name_set : Py_None;
  if (filter != Py_None && !PySet_Check(filter)) {
    extkit::RaiseExpected("set", filter);
    return -1;
  }
  Ref it(PyObject_GetIter(loc_seq));
  if (!it) return -1;
  while (Ref loc{PyIter_Next(it.get())}) {
    bool kept = false;
    PyObject* record = LocationRecord(self, loc.get());
    if (!record && PyErr_Occurred()) return -1;
    if (record) {
      Ref items(PyDict_Items(PyTuple_GET_ITEM(record, 1)));
      if (!items) return -1;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        PyObject* key = PyTuple_GET_ITEM(pair, 0);
        if (!CheckPairKey(key)) return -1;
        PyObject* scope_name = PyTuple_GET_ITEM(key, 0);
        PyObject* scan_name = PyTuple_GET_ITEM(key, 1);
        if (filter != Py_None) {
          const int wanted = PySet_Contains(filter, scan_name);
          if (wanted < 0) return -1;
          if (!wanted) {
            kept = true;
            continue;
          }
        }
        Ref scope(Obj(symrec::gShared.Scope(loc.get(), scope_name, nullptr)));
        if (!scope) return -1;
        if (Vt(self)->RemoveScan(self, scope.get(), scan_name, PyTuple_GET_ITEM(pair, 1),
                                 remove_waiting) < 0) {
          return -1;
        }
      }
    }
    if (!kept && remove_waiting) {
      const int r = PyDict_Contains(self->_fWaitingForInspectByLoc, loc.get());
      if (r < 0 || (r && PyDict_DelItem(self->_fWaitingForInspectByLoc, loc.get()) < 0)) return -1;
    }
  }
  return PyErr_Occurred() ? -1 : 0;
}

int Empty(Q* self, int include_waiting) {
  if (PyDict_GET_SIZE(self->_fPerLocationInfo) != 0) return 0;
  if (!include_waiting) return 1;
  return PyDict_GET_SIZE(self->_fWaitingForInspectByLoc) == 0 &&
         PySet_GET_SIZE(self->_fScanItemsWaitingForData) == 0;
}

PyObject* GetAllLocations(Q* self) {
  Ref locs(PySet_New(self->_fPerLocationInfo));
  if (!locs) return nullptr;
  Ref r(PyObject_CallMethod(locs.get(), "update", "(O)", self->_fWaitingForInspectByLoc));
  return r ? locs.release() : nullptr;
}

int ClearQueue(Q* self) {
  Ref had(PySet_New(self->_fPerLocationInfo));
  if (!had) return -1;
  Ref queues = Ref::borrow(self->_fOrderedQueues);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(queues.get()); ++i) {
    Ref r(PyObject_CallMethodNoArgs(PyList_GET_ITEM(queues.get(), i), S.destroy));
    if (!r) return -1;
  }
  Ref fresh(PyList_New(0));
  if (!fresh) return -1;
  extkit::SetField(self->_fOrderedQueues, fresh.get());
  PyDict_Clear(self->_fPerLocationInfo);
  PyDict_Clear(self->_fPerScanNameCounts);
  PyDict_Clear(self->_fWaitingForInspectByLoc);
  PyDict_Clear(self->_fCompletedCount);
  PyDict_Clear(self->_fWholeFilesToCheck);
  if (Vt(self)->_UpdatePendingSets(self, Py_None, had.get()) < 0) return -1;
  self->fAnyAsyncInspectLocation = 0;
  return 0;
}

int DestroyImpl(Q* self) {
  if (Vt(self)->Clear(self) < 0) return -1;
  if (self->_fSignalEmitIdle == Py_None) return 0;
  PyObject* r;
  if (CallModule(S.timeout, S.idle_remove, self->_fSignalEmitIdle, &r) < 0) return -1;
  Py_DECREF(r);
  return 0;
}

}  // namespace

void FillQueueTable(_CScanQueue_vtab* t) {
  t->_destroy_impl = DestroyImpl;
  t->Empty = Empty;
  t->GetPendingDictForLoc = GetPendingDictForLoc;
  t->_AddScanToPerLocationMap = AddScanToPerLocationMap;
  t->_RemoveScanFromPerLocationMap = RemoveScanFromPerLocationMap;
  t->_FindScanPriority = FindScanPriority;
  t->SetScansToOrder = SetScansToOrder;
  t->_GetSingleQueue = GetSingleQueue;
  t->AddScanScopes = AddScanScopes;
  t->_AddReadyScanScopes = AddReadyScanScopes;
  t->_FirstOrNone = FirstOrNone;
  t->First = First;
  t->GetScanCount = GetScanCount;
  t->ScanCompleted = ScanCompleted;
  t->RemoveScan = RemoveScan;
  t->RemoveAllForLocations = RemoveAllForLocations;
  t->Clear = ClearQueue;
  t->_UpdatePendingSets = UpdatePendingSets;
  t->_SignalEmitIdle = SignalEmitIdle;
  t->GetAllLocations = GetAllLocations;
}

}  // namespace scanplanner
