// pysource.scoperec: how the facts cache follows the environment's changes.  An edit
// of scopes of an open file asks for their scans again; a save point moves the file's
// records to the saved or the edited version; files changed on disk get their new
// time and whole-file rescans; a change of import resolution forgets the secondary
// files.  ClearFiles drops what the cache holds of files (their database rows too on
// request), and discarding by scope name decides whether a file's entry stays.
#include "extkit/debugchecks.h"
#include "pysource/scoperec/internal.h"
#include "pysource/sharedlayouts.h"

namespace scoperec {

namespace {

using Impl = CInfoCacheImpl;
using Entry = _CPerFileEntry;
using Cross = _CCrossFileData;
using Store = _CSerializedRecordStore;

struct ChangeNames {
  PyObject *fLocation, *fLogicalCache, *fMatchedDiskMTime, *_GetInitialReadCompleted,
      *_GetLastKnownModTime, *DoesCacheBufferExist, *RemoveLocToWatch, *clear, *empty,
      *clear_files_line;
};
ChangeNames C;

using extkit::Obj;
const auto Vt = ImplVt;
Entry* AsEntry(PyObject* o) { return reinterpret_cast<Entry*>(o); }
PyObject* Wildcard() { return *sharedlayouts::gSymrec.kWildcardScope; }

// A time from the environment as the cache keeps it: a negative one means no file.
int TimeValue(PyObject* value, double* out) {
  const double t = PyFloat_AsDouble(value);
  if (t == -1.0 && PyErr_Occurred()) return -1;
  *out = t < 0.0 ? gState.kFileDoesNotExistMtime : t;
  return 0;
}

PyObject* EmitNeeds(Impl* self, PyObject* keys, PyObject* whole_files, PyObject* priority) {
  return Vt(self)->_EmitNeedsScanAdded(self, keys, whole_files, priority);
}

// ---------------------------------------------------------------------------
// The handlers of the environment's signals.

PyObject* ImportResolutionChangedImpl(Impl* self) {
  Ref secondary = Ref::borrow(self->_CInfoCacheImpl__fSecondaryFiles);
  Ref reverse = Ref::borrow(self->_fReverseSecondaryFiles);
  Ref r(PyObject_CallMethodNoArgs(secondary.get(), C.clear));
  if (r) r.reset(PyObject_CallMethodNoArgs(reverse.get(), C.clear));
  return r ? Py_NewRef(Py_None) : nullptr;
}

// Whether every key of `keys` is marked now (the debug check after marking).
bool AllMarked(Cross* cross, PyObject* keys) {
  Ref marked = Ref::borrow(cross->_fAllNeedsScanInfoKeys);
  Ref it(PyObject_GetIter(keys));
  if (!it) return false;
  while (Ref key{PyIter_Next(it.get())}) {
    const int in = PySequence_Contains(marked.get(), key.get());
    if (in < 0) return false;
    if (!in) {
      PyErr_Format(PyExc_AssertionError, "key %R not marked as needing a scan", key.get());
      return false;
    }
  }
  return !PyErr_Occurred();
}

PyObject* ScopesChangedImpl(Impl* self, PyObject* ana, PyObject* scopes) {
  Ref keep_self = Ref::borrow(Obj(self));
  Ref keep_args[] = {Ref::borrow(ana), Ref::borrow(scopes)};
  Ref loc(PyObject_GetAttr(ana, C.fLocation));
  if (!loc) return nullptr;
  Ref entry_obj(HeldEntry(self, loc.get()));
  if (!entry_obj) return nullptr;
  if (entry_obj.get() == Py_None) Py_RETURN_NONE;
  Entry* entry = AsEntry(entry_obj.get());
  Ref logical(PyObject_GetAttr(ana, C.fLogicalCache));
  if (!logical) return nullptr;
  Ref matched(PyObject_GetAttr(logical.get(), C.fMatchedDiskMTime));
  if (!matched) return nullptr;
  // Lines read from the contents the records were built from change nothing; while
  // the file is edited its time says nothing about the lines.
  if (entry->disk_mtime != gState.kFileModifiedInMemoryMtime) {
    Ref recorded(PyFloat_FromDouble(entry->disk_mtime));
    const int same = recorded ? PyObject_RichCompareBool(matched.get(), recorded.get(), Py_EQ)
                              : -1;
    if (same < 0) return nullptr;
    if (same) Py_RETURN_NONE;
  }
  if (entry->vtab->SetScansDone(entry, C.empty) < 0) return nullptr;
  Ref entry_loc = Ref::borrow(entry->loc);
  const int whole = PySequence_Contains(scopes, Wildcard());
  if (whole < 0) return nullptr;
  Ref whole_files(PySet_New(nullptr));
  if (!whole_files) return nullptr;
  Ref scope_set = Ref::borrow(Py_None);
  if (whole) {
    if (PySet_Add(whole_files.get(), entry_loc.get()) < 0) return nullptr;
  } else {
    scope_set.reset(PySet_New(nullptr));
    if (!scope_set) return nullptr;
    Ref it(PyObject_GetIter(scopes));
    if (!it) return nullptr;
    while (Ref name{PyIter_Next(it.get())}) {
      Ref scope(Obj(symrec::gShared.Scope(entry_loc.get(), name.get(), nullptr)));
      if (!scope || PySet_Add(scope_set.get(), scope.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  Ref keep_cross;
  Cross* cross = CrossOf(self, &keep_cross);
  if (!cross) return nullptr;
  Ref keys(CVt(cross)->GetScannedLocInfoKeys(cross, entry_loc.get(), scope_set.get(), Py_None));
  if (!keys) return nullptr;
  Ref marked(CVt(cross)->AddNeedsScanInfoKeySet(cross, keys.get()));
  if (!marked) return nullptr;
  if (extkit::gDebugChecks && !AllMarked(cross, keys.get())) return nullptr;
  Ref priority(PyLong_FromLong(1));
  if (!priority) return nullptr;
  return EmitNeeds(self, keys.get(), whole_files.get(), priority.get());
}

PyObject* SavePointImpl(Impl* self, PyObject* savable, PyObject* not_modified) {
  Ref keep_self = Ref::borrow(Obj(self));
  Ref keep_args[] = {Ref::borrow(savable), Ref::borrow(not_modified)};
  Ref loc(PyObject_GetAttr(savable, C.fLocation));
  if (!loc) return nullptr;
  Ref entry_obj(CachePerFile(self, loc.get(), false));
  if (!entry_obj) return nullptr;
  if (entry_obj.get() == Py_None) Py_RETURN_NONE;
  Entry* entry = AsEntry(entry_obj.get());
  Ref read(PyObject_CallMethodNoArgs(savable, C._GetInitialReadCompleted));
  if (!read) return nullptr;
  const int completed = PyObject_IsTrue(read.get());
  if (completed <= 0) return completed < 0 ? nullptr : Py_NewRef(Py_None);
  const int saved = PyObject_IsTrue(not_modified);
  if (saved < 0) return nullptr;
  double new_time = gState.kFileModifiedInMemoryMtime;
  if (saved) {
    Ref known(PyObject_CallMethodNoArgs(savable, C._GetLastKnownModTime));
    if (!known || TimeValue(known.get(), &new_time) < 0) return nullptr;
  }
  if (entry->disk_mtime == new_time) Py_RETURN_NONE;
  Ref entry_loc = Ref::borrow(entry->loc);
  if (new_time == gState.kFileModifiedInMemoryMtime) {
    // Every stored record of the file comes into memory, to be carried over as a
    // record of the edited contents.
    Ref keep_store;
    Store* store = StoreOf(self, &keep_store);
    if (!store || SVt(store)->ReadUnreadRecordsFromDb(store, entry_loc.get()) < 0) {
      return nullptr;
    }
  }
  Ref changed(PySet_New(nullptr));
  if (!changed || entry->vtab->UpdateDiskMtime(entry, new_time, changed.get()) < 0) {
    return nullptr;
  }
  if (PySet_GET_SIZE(changed.get()) == 0) Py_RETURN_NONE;
  Ref no_files(PySet_New(nullptr));
  if (!no_files) return nullptr;
  return EmitNeeds(self, changed.get(), no_files.get(), Py_None);
}

PyObject* ExternalChangesImpl(Impl* self, PyObject* locs_changed) {
  Ref keep_self = Ref::borrow(Obj(self)), keep_changes = Ref::borrow(locs_changed);
  Ref taken(PyList_New(0));  // (loc, entry) of the files the cache knows
  if (!taken) return nullptr;
  Ref whole_files(PySet_New(nullptr));
  if (!whole_files) return nullptr;
  Ref it(PyObject_GetIter(locs_changed));
  if (!it) return nullptr;
  while (Ref loc{PyIter_Next(it.get())}) {
    Ref entry(HeldEntry(self, loc.get()));
    if (!entry) return nullptr;
    if (entry.get() == Py_None) continue;
    Ref pair(PyTuple_Pack(2, loc.get(), entry.get()));
    if (!pair || PyList_Append(taken.get(), pair.get()) < 0 ||
        PySet_Add(whole_files.get(), loc.get()) < 0) {
      return nullptr;
    }
  }
  if (PyErr_Occurred()) return nullptr;
  if (PyList_GET_SIZE(taken.get()) == 0) Py_RETURN_NONE;
  Ref keys(PySet_New(nullptr));
  if (!keys) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(taken.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(taken.get(), i);
    PyObject* loc = PyTuple_GET_ITEM(pair, 0);
    Entry* entry = AsEntry(PyTuple_GET_ITEM(pair, 1));
    // The editor's contents, not the disk's, are what the cache holds of the file.
    if (entry->disk_mtime == gState.kFileModifiedInMemoryMtime) continue;
    Ref record(PyObject_GetItem(locs_changed, loc));
    if (!record) return nullptr;
    Ref index(PyLong_FromLong(1));
    if (!index) return nullptr;
    Ref value(PyObject_GetItem(record.get(), index.get()));
    double new_time;
    if (!value || TimeValue(value.get(), &new_time) < 0) return nullptr;
    if (new_time != entry->disk_mtime &&
        entry->vtab->UpdateDiskMtime(entry, new_time, keys.get()) < 0) {
      return nullptr;
    }
  }
  Ref priority(PyLong_FromLong(2));
  if (!priority) return nullptr;
  return EmitNeeds(self, keys.get(), whole_files.get(), priority.get());
}

// ---------------------------------------------------------------------------
// Discarding a file's records, and ClearFiles.

bool IsWholeFile(PyObject* names) {
  if (PyList_GET_SIZE(names) != 1) return false;
  PyObject* only = PyList_GET_ITEM(names, 0);
  return PyUnicode_Check(only) && PyUnicode_Compare(only, Wildcard()) == 0;
}

// Whether `names` lists at least every scope the file holds in memory: 1 or 0, -1 on
// failure.
int NamesEveryScopeInMemory(Entry* entry, PyObject* names) {
  Ref in_memory(entry->vtab->GetScopesInMemory(entry));
  if (!in_memory) return -1;
  const Py_ssize_t n = PyObject_Length(in_memory.get());
  if (n < 0) return -1;
  if (PyList_GET_SIZE(names) < n) return 0;
  Ref it(PyObject_GetIter(in_memory.get()));
  if (!it) return -1;
  while (Ref scope{PyIter_Next(it.get())}) {
    if (!symrec::gShared.scope.IsInstance(scope.get())) {
      extkit::RaiseCannotConvert(scope.get(), "CScope");
      return -1;
    }
    const int in = PySequence_Contains(names, reinterpret_cast<symrec::CScope*>(scope.get())->name);
    if (in <= 0) return in;
  }
  return PyErr_Occurred() ? -1 : 1;
}

// The decision table: whether the entry stays after the discard; -1 on failure.
int EntryStays(Impl* self, Entry* entry, PyObject* names, bool whole, bool remove_if_empty) {
  if (!remove_if_empty || entry->clear_db) return 1;
  if (entry->disk_mtime == gState.kFileDoesNotExistMtime) {
    entry->fScansDoneNeedsToBeWritten = 0;
    return 0;
  }
  if (entry->fScansDoneNeedsToBeWritten) return 1;
  if (whole) return 0;
  const int every = NamesEveryScopeInMemory(entry, names);
  if (every <= 0) return every < 0 ? -1 : 1;
  Ref keep_store;
  Store* store = StoreOf(self, &keep_store);
  if (!store) return -1;
  const Py_ssize_t to_write = SVt(store)->GetToWriteCount(store, entry->loc);
  if (to_write < 0) return -1;
  return to_write != 0;
}

PyObject* DiscardImpl(Impl* self, PyObject* per_file, PyObject* scope_name_seq,
                      bool scopes_changed, bool remove_if_empty) {
  Ref keep_self = Ref::borrow(Obj(self));
  Ref keep_args[] = {Ref::borrow(per_file), Ref::borrow(scope_name_seq)};
  if (!PyObject_TypeCheck(per_file, &gPerFileEntryType)) {
    extkit::RaiseCannotConvert(per_file, "_CPerFileEntry");
    return nullptr;
  }
  Entry* entry = AsEntry(per_file);
  Ref names(PySequence_List(scope_name_seq));
  if (!names) return nullptr;
  const bool whole = IsWholeFile(names.get());
  const int stays = EntryStays(self, entry, names.get(), whole, remove_if_empty);
  if (stays < 0) return nullptr;
  if (!whole) {
    Ref added(Vt(self)->_AddInstanceScopesToDiscard(self, names.get()));
    if (!added) return nullptr;
    if (stays) {
      const int r = entry->vtab->DiscardInfoForScannedScopes(entry, names.get(), scopes_changed);
      return r < 0 ? nullptr : Py_NewRef(Py_None);
    }
  }
  if (entry->vtab->ClearAllInfo(entry) < 0) return nullptr;
  if (stays) Py_RETURN_NONE;
  Ref loc = Ref::borrow(entry->loc);
  Ref dict = Ref::borrow(self->_fPerFileDict);
  const int held = PyDict_Check(dict.get()) ? PyDict_Contains(dict.get(), loc.get()) : 0;
  if (held <= 0) return held < 0 ? nullptr : Py_NewRef(Py_None);
  if (PyDict_DelItem(dict.get(), loc.get()) < 0) return nullptr;
  Ref savable = Ref::borrow(self->fSavableMgr);
  Ref r(PyObject_CallMethodOneArg(savable.get(), C.RemoveLocToWatch, loc.get()));
  return r ? Py_NewRef(Py_None) : nullptr;
}

PyObject* AddInstanceScopesImpl(PyObject* scope_name_list) {
  if (!PyList_Check(scope_name_list)) {
    extkit::RaiseExpected("list", scope_name_list);
    return nullptr;
  }
  Ref keep = Ref::borrow(scope_name_list);
  Ref names(PySequence_List(scope_name_list));
  if (!names) return nullptr;
  Ref found(PySet_New(nullptr));
  if (!found) return nullptr;
  auto add_instance = [&](PyObject* name) {
    Ref inst(gImp.GetInstanceNameForClass(name));
    if (!inst) return -1;
    return PySet_Add(found.get(), inst.get());
  };
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
    PyObject* name = PyList_GET_ITEM(names.get(), i);
    if (name == Py_None) continue;
    if (!PyUnicode_Check(name)) {
      extkit::RaiseExpected("str", name);
      return nullptr;
    }
    if (PyUnicode_GET_LENGTH(name) == 0) continue;  // the module level has none
    if (add_instance(name) < 0) return nullptr;
    Ref parent(symrec::gShared.ParentScopeName(name));
    if (!parent) return nullptr;
    if (!PyUnicode_Check(parent.get())) {
      extkit::RaiseExpected("str", parent.get());
      return nullptr;
    }
    if (PyUnicode_GET_LENGTH(parent.get()) > 0 && add_instance(parent.get()) < 0) return nullptr;
  }
  Ref it(PyObject_GetIter(found.get()));
  if (!it) return nullptr;
  while (Ref inst{PyIter_Next(it.get())}) {
    if (PyList_Append(scope_name_list, inst.get()) < 0) return nullptr;
  }
  return PyErr_Occurred() ? nullptr : Py_NewRef(Py_None);
}

PyObject* WholeFileList() { return Py_BuildValue("[O]", Wildcard()); }

PyObject* ClearFilesImpl(Impl* self, PyObject* loc_seq, bool clear_db) {
  Ref keep_self = Ref::borrow(Obj(self)), keep_seq = Ref::borrow(loc_seq);
  Ref locs(PySet_New(loc_seq));
  if (!locs) return nullptr;
  Ref loc_list(PySequence_List(locs.get()));
  PyObject* flag = clear_db ? Py_True : Py_False;
  if (!loc_list || CacheLog(self, C.clear_files_line, {flag, locs.get()}) < 0) {
    return nullptr;
  }
  Ref changed(PyDict_New());
  if (!changed) return nullptr;
  Ref entries(PyList_New(0));
  if (!entries) return nullptr;
  const Py_ssize_t n = PyList_GET_SIZE(loc_list.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* loc = PyList_GET_ITEM(loc_list.get(), i);
    Ref entry(HeldEntry(self, loc));
    if (!entry) return nullptr;
    if (entry.get() == Py_None) continue;
    Ref every(PySet_New(nullptr));
    if (!every || PySet_Add(every.get(), Wildcard()) < 0 ||
        PyDict_SetItem(changed.get(), loc, every.get()) < 0) {
      return nullptr;
    }
    if (!clear_db && PyList_Append(entries.get(), entry.get()) < 0) return nullptr;
  }
  Ref emitted(Vt(self)->_EmitScopesModified(self, changed.get(), Py_None));
  if (!emitted) return nullptr;
  if (clear_db) {
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref entry(CachePerFile(self, PyList_GET_ITEM(loc_list.get(), i), true));
      if (!entry || PyList_Append(entries.get(), entry.get()) < 0) return nullptr;
    }
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); ++i) {
    PyObject* per_file = PyList_GET_ITEM(entries.get(), i);
    Entry* entry = AsEntry(per_file);
    Ref every(WholeFileList());
    if (!every) return nullptr;
    if (clear_db) {
      // Marked before the discard, so the entry stays (watched) until a write has
      // cleared its rows; a file whose write cannot happen yet keeps the request.
      if (entry->vtab->SetScansDone(entry, C.empty) < 0) return nullptr;
      entry->clear_db = 1;
    }
    Ref r(Vt(self)->_CInfoCacheImpl__DiscardScopeRec(self, per_file, every.get(), clear_db, 1));
    if (r && clear_db) r.reset(Vt(self)->_WritePerFileToDatabase(self, per_file));
    if (!r) return nullptr;
  }
  // An entry of edited contents whose buffer is gone stands for no file now.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); ++i) {
    Entry* entry = AsEntry(PyList_GET_ITEM(entries.get(), i));
    if (entry->disk_mtime != gState.kFileModifiedInMemoryMtime) continue;
    bool gone = true;
    if (self->fCacheMgr != Py_None) {
      Ref mgr = Ref::borrow(self->fCacheMgr);
      Ref buffer(PyObject_CallMethodObjArgs(mgr.get(), C.DoesCacheBufferExist, entry->loc,
                                            Py_True, nullptr));
      if (!buffer) return nullptr;
      gone = buffer.get() == Py_None;
    }
    if (gone) entry->disk_mtime = gState.kFileDoesNotExistMtime;
  }
  Py_RETURN_NONE;
}

}  // namespace

PyObject* Impl_CB_ImportResolutionChanged(CInfoCacheImpl* self) {
  return ImportResolutionChangedImpl(self);
}

PyObject* Impl_CB_ScopesChanged(CInfoCacheImpl* self, PyObject* ana, PyObject* scopes) {
  return ScopesChangedImpl(self, ana, scopes);
}

PyObject* Impl_CB_SavableSavePoint(CInfoCacheImpl* self, PyObject* savable,
                                   PyObject* not_modified) {
  return SavePointImpl(self, savable, not_modified);
}

PyObject* Impl_CB_ExternalChanges(CInfoCacheImpl* self, PyObject*, PyObject* locs_changed) {
  return ExternalChangesImpl(self, locs_changed);
}

PyObject* Impl_ClearFiles(CInfoCacheImpl* self, PyObject* loc_seq, int clear_db) {
  return ClearFilesImpl(self, loc_seq, clear_db != 0);
}

PyObject* Impl_DiscardScopeRec(CInfoCacheImpl* self, PyObject* per_file, PyObject* scope_name_seq,
                               int scopes_changed, int remove_if_empty) {
  return DiscardImpl(self, per_file, scope_name_seq, scopes_changed != 0, remove_if_empty != 0);
}

PyObject* Impl_AddInstanceScopesToDiscard(CInfoCacheImpl*, PyObject* scope_name_list) {
  return AddInstanceScopesImpl(scope_name_list);
}

int InternChangeNames() {
  const std::pair<PyObject**, const char*> names[] = {
      {&C.fLocation, "fLocation"},
      {&C.fLogicalCache, "fLogicalCache"},
      {&C.fMatchedDiskMTime, "fMatchedDiskMTime"},
      {&C._GetInitialReadCompleted, "_GetInitialReadCompleted"},
      {&C._GetLastKnownModTime, "_GetLastKnownModTime"},
      {&C.DoesCacheBufferExist, "DoesCacheBufferExist"},
      {&C.RemoveLocToWatch, "RemoveLocToWatch"},
      {&C.clear, "clear"},
      {&C.empty, ""},
      {&C.clear_files_line, "CInfoCache.ClearFiles called (clear_db=%r): %r"},
  };
  return extkit::InternAll(names);
}

}  // namespace scoperec
