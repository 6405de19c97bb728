// pysource.scoperec: the facts cache's write path.  AddScopeRec stores one scan
// record (rejecting one built from contents older than the file's), a scan's list of
// records replaces what that scan produced before, and FinishedWithScans drops the
// keys still marked as needing a scan when a scan cycle ends.  Each store reports the
// changed scopes and the dependent scans to run again.
#include "extkit/debugchecks.h"
#include "pysource/_quickget.h"
#include "pysource/scoperec/internal.h"
#include "pysource/sharedlayouts.h"

namespace scoperec {

namespace {

using Impl = CInfoCacheImpl;
using Cross = _CCrossFileData;
using Store = _CSerializedRecordStore;
using Entry = _CPerFileEntry;
using symrec::CScope;

PyObject* Obj(void* p) { return static_cast<PyObject*>(p); }
const CInfoCacheImpl_vtab* Vt(Impl* self) {
  return reinterpret_cast<const CInfoCacheImpl_vtab*>(self->base.base.vtab);
}

// Writes `fmt % args` through the cache's logger (which writes only when it has an
// output file); 0, or -1 with an exception set.
int Log(Impl* self, const char* fmt, PyObject* args) {
  if (!Py_IS_TYPE(self->fLog, quickget::gShared.logger.type)) return 0;
  Ref logger = Ref::borrow(self->fLog);
  Ref text(PyUnicode_FromString(fmt));
  if (!text) return -1;
  quickget::LogArgs opt;
  if (args) {
    opt.n = 1;
    opt.args = args;
  }
  Ref r(quickget::Log1(reinterpret_cast<quickget::CLogger*>(logger.get()), text.get(), &opt));
  return r ? 0 : -1;
}

// The per-file entry of `loc` through the table (None without one when not creating).
PyObject* PerFile(Impl* self, PyObject* loc, bool create) {
  Ref r(Vt(self)->_GetPerFile(self, loc, create));
  if (!r) return nullptr;
  if (!PyObject_TypeCheck(r.get(), &gPerFileEntryType) && !(r.get() == Py_None && !create)) {
    extkit::RaiseCannotConvert(r.get(), "_CPerFileEntry");
    return nullptr;
  }
  return r.release();
}

CScope* ScopeArg(PyObject* scope) {
  if (!symrec::gShared.scope.IsInstance(scope)) {
    extkit::RaiseCannotConvert(scope, "CScope");
    return nullptr;
  }
  return reinterpret_cast<CScope*>(scope);
}

CScopeRec* RecordArg(PyObject* rec) {
  if (!PyObject_TypeCheck(rec, &gScopeRecType)) {
    // A None record fails as a record's attribute would.
    if (rec == Py_None) {
      PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'key'");
    } else {
      extkit::RaiseCannotConvert(rec, "CScopeRec");
    }
    return nullptr;
  }
  auto* r = reinterpret_cast<CScopeRec*>(rec);
  if (!PyObject_TypeCheck(r->key, &gScopeRecKeyType)) {
    extkit::RaiseCannotConvert(r->key, "CScopeRecKey");
    return nullptr;
  }
  return r;
}

CScope* ForScope(CScopeRec* rec) {
  return reinterpret_cast<CScope*>(reinterpret_cast<CScopeRecKey*>(rec->key)->for_scope);
}

// {loc: {name}} added into `changed`.
int AddChanged(PyObject* changed, PyObject* loc, PyObject* name) {
  PyObject* names = nullptr;
  Ref fresh(PySet_New(nullptr));
  if (!fresh) return -1;
  if (PyDict_SetDefaultRef(changed, loc, fresh.get(), &names) < 0) return -1;
  Ref keep(names);
  return PySet_Add(names, name);
}

Ref OneSet(PyObject* item) {
  Ref s(PySet_New(nullptr));
  if (s && PySet_Add(s.get(), item) < 0) s.reset();
  return s;
}

// None for the wildcard scope (every scope of the file), else {scope}.
Ref ScopeSet(CScope* scope) {
  const int wild = PyUnicode_Compare(scope->name, *sharedlayouts::gSymrec.kWildcardScope);
  if (wild == -1 && PyErr_Occurred()) return Ref();
  if (wild == 0) return Ref::borrow(Py_None);
  return OneSet(Obj(scope));
}

// Reads the scope's database records first when the store still owes them, so a
// store compares against what the database holds.
int ReadIfNeeded(Store* store, PyObject* entry, CScope* scope) {
  const int needed = SVt(store)->GetDatabaseReadNeeded(store, Obj(scope));
  if (needed < 0) return -1;
  if (!needed) return 0;
  Ref list(PyList_New(1));
  if (!list) return -1;
  PyList_SET_ITEM(list.get(), 0, Py_NewRef(Obj(scope)));
  return SVt(store)->ReadRecordsFromDb(store, entry, list.get()) < 0 ? -1 : 0;
}

Ref DependentKeys(Cross* cross, CScope* scope) {
  Ref scopes = OneSet(Obj(scope));
  return scopes ? Ref(CVt(cross)->GetDependentScanKeys(cross, scope->loc, scopes.get())) : Ref();
}

int IsNonEmptySet(PyObject* o) {
  if (o == Py_None) return 0;
  const Py_ssize_t n = PyObject_Length(o);
  return n < 0 ? -1 : n > 0;
}

// needs-scan-added(set, None) when the set holds anything.
int EmitNeedsScan(Impl* self, PyObject* needs_scan) {
  const Py_ssize_t n = PySet_Size(needs_scan);
  if (n <= 0) return static_cast<int>(n);
  Ref name(PyUnicode_FromString("needs-scan-added"));
  Ref r(name ? PyObject_CallMethod(Obj(self), "emit", "OOO", name.get(), needs_scan, Py_None)
             : nullptr);
  return r ? 0 : -1;
}

PyObject* Housekeeping(Impl* self, bool allow_write) {
  return allow_write ? Vt(self)->_DoIdle(self) : Vt(self)->_ScheduleIdle(self);
}

// The file's current time: -1.0 while its open buffer is modified, else its disk time.
double CurrentTime(Impl* self, PyObject* loc) {
  if (self->fCacheMgr != Py_None) {
    Ref mgr = Ref::borrow(self->fCacheMgr);
    Ref buffer(PyObject_CallMethod(mgr.get(), "DoesCacheBufferExist", "OO", loc, Py_True));
    if (!buffer) return -2.0;
    if (buffer.get() != Py_None) {
      Ref modified(PyObject_CallMethod(buffer.get(), "IsModified", nullptr));
      const int t = modified ? PyObject_IsTrue(modified.get()) : -1;
      if (t < 0) return -2.0;
      if (t) return gState.kFileModifiedInMemoryMtime;
    }
  }
  return Vt(self)->base.GetDiskMTime(&self->base, loc);
}

// The modification-time rule: 1 to store, 0 to discard, -1 on failure.
int CheckMtime(Impl* self, Entry* entry, CScopeRec* rec) {
  if (rec->disk_mtime == Py_None) return 1;
  const double mtime = PyFloat_AsDouble(rec->disk_mtime);
  if (mtime == -1.0 && PyErr_Occurred()) return -1;
  if (mtime == entry->disk_mtime) return 1;
  Ref loc = Ref::borrow(entry->loc);
  const double now = CurrentTime(self, loc.get());
  if (now == -2.0 && PyErr_Occurred()) return -1;
  if (now != mtime) return 0;
  Ref stale(PySet_New(nullptr));
  if (!stale || entry->vtab->UpdateDiskMtime(entry, mtime, stale.get()) < 0) return -1;
  Ref files = OneSet(loc.get());
  Ref priority(files ? PyLong_FromLong(2) : nullptr);
  Ref r(priority ? Vt(self)->_EmitNeedsScanAdded(self, stale.get(), files.get(), priority.get())
                 : nullptr);
  return r ? 1 : -1;
}

// Stores one record under its for-scope's entry: the store's result code, -2 on
// failure.  Dependent scans of a facts change go into `needs_scan`.
int StoreOne(Impl* self, Store* store, Cross* cross, PyObject* entry, CScopeRec* rec,
             PyObject* needs_scan) {
  CScope* for_scope = ForScope(rec);
  Ref keep_scope = Ref::borrow(Obj(for_scope));
  Ref deps = DependentKeys(cross, for_scope);
  if (!deps || ReadIfNeeded(store, entry, for_scope) < 0) return -2;
  auto* e = reinterpret_cast<Entry*>(entry);
  const int result = e->vtab->StoreScopeRec(e, Obj(rec));
  if (result != kInfoChanged) return result;
  const int some = IsNonEmptySet(deps.get());
  if (some < 0) return -2;
  if (some) {
    Ref r(Vt(self)->_MaybeInvalidateDependantScans(self, Obj(rec), deps.get(), needs_scan));
    if (!r) return -2;
  }
  return result;
}

PyObject* AddScopeRecImpl(Impl* self, PyObject* scope_rec, bool allow_write) {
  Ref keep_self = Ref::borrow(Obj(self)), keep_rec = Ref::borrow(scope_rec);
  CScopeRec* rec = RecordArg(scope_rec);
  if (!rec) return nullptr;
  Ref log_args(PyTuple_Pack(1, rec->key));
  if (!log_args || Log(self, "AddScopeRec called scope_rec.key %r", log_args.get()) < 0) {
    return nullptr;
  }
  CScope* for_scope = ForScope(rec);
  Ref keep_scope = Ref::borrow(Obj(for_scope));
  Ref entry(PerFile(self, for_scope->loc, true));
  if (!entry) return nullptr;
  const int pass = CheckMtime(self, reinterpret_cast<Entry*>(entry.get()), rec);
  if (pass < 0) return nullptr;
  if (!pass) {
    if (Log(self, "  not adding info because disk_mtime differs", nullptr) < 0) return nullptr;
    return PyLong_FromLong(gState.kAddDiscarded);
  }
  Ref keep_store, keep_cross;
  Store* store = StoreOf(self, &keep_store);
  Cross* cross = store ? CrossOf(self, &keep_cross) : nullptr;
  Ref needs(cross ? PySet_New(nullptr) : nullptr);
  if (!needs) return nullptr;
  const int result = StoreOne(self, store, cross, entry.get(), rec, needs.get());
  if (result == -2) return nullptr;
  if (result == kNoChange) return PyLong_FromLong(gState.kAddUnchanged);
  if (EmitNeedsScan(self, needs.get()) < 0) return nullptr;
  Ref info(PyDict_New()), incomplete(PyDict_New());
  if (!info || !incomplete) return nullptr;
  PyObject* target = result == kInfoChanged ? info.get() : incomplete.get();
  if (AddChanged(target, reinterpret_cast<Entry*>(entry.get())->loc, for_scope->name) < 0) {
    return nullptr;
  }
  Ref emitted(Vt(self)->_EmitScopesModified(self, info.get(), incomplete.get()));
  Ref idle(emitted ? Housekeeping(self, allow_write) : nullptr);
  return idle ? PyLong_FromLong(gState.kAddChanged) : nullptr;
}

// Drops the keys of the scan's earlier run that this run no longer produced, their
// database rows too, so the rows do not come back as facts when the scope is read
// again.  A key whose merged record was live in the index counts as a change even
// when the store held no record of it (an edited buffer's records live only there).
int DropLeftovers(Store* store, Cross* cross, PyObject* old_keys, PyObject* info) {
  Ref keys(PySequence_List(old_keys));
  if (!keys) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    PyObject* key = PyList_GET_ITEM(keys.get(), i);
    Ref live(CVt(cross)->LookupExistingSourceInfo(cross, key));
    if (!live || CVt(cross)->RemoveInfoKey(cross, key) < 0) return -1;
    const int removed = SVt(store)->RemoveRecordForKey(store, key, 1);
    if (removed < 0) return -1;
    if (removed || live.get() != Py_None) {
      auto* scope = reinterpret_cast<CScope*>(reinterpret_cast<CScopeRecKey*>(key)->for_scope);
      if (AddChanged(info, scope->loc, scope->name) < 0) return -1;
    }
  }
  return 0;
}

PyObject* AddListImpl(Impl* self, PyObject* scanned, PyObject* scan_name, PyObject* rec_list,
                      bool allow_write) {
  Ref keep_self = Ref::borrow(Obj(self));
  Ref keep_args[] = {Ref::borrow(scanned), Ref::borrow(scan_name), Ref::borrow(rec_list)};
  CScope* scanned_scope = ScopeArg(scanned);
  if (!scanned_scope) return nullptr;
  if (!PyUnicode_Check(scan_name)) {
    extkit::RaiseExpected("str", scan_name);
    return nullptr;
  }
  Ref log_args(PyTuple_Pack(2, scan_name, rec_list));
  if (!log_args || Log(self, "AddScopeRecListForSingleScan called scan_name = %r, "
                             "scope_rec_list = %r", log_args.get()) < 0) {
    return nullptr;
  }
  Ref records(PySequence_List(rec_list));
  Ref info(records ? PyDict_New() : nullptr), incomplete(info ? PyDict_New() : nullptr);
  Ref needs(incomplete ? PySet_New(nullptr) : nullptr);
  if (!needs) return nullptr;
  Ref keep_store, keep_cross;
  Store* store = StoreOf(self, &keep_store);
  Cross* cross = store ? CrossOf(self, &keep_cross) : nullptr;
  Ref scanned_entry(cross ? PerFile(self, scanned_scope->loc, true) : nullptr);
  Ref scopes(scanned_entry ? ScopeSet(scanned_scope) : Ref());
  Ref names(scopes ? OneSet(scan_name) : Ref());
  Ref old_keys(names ? CVt(cross)->GetScannedLocInfoKeys(cross, scanned_scope->loc, scopes.get(),
                                                         names.get())
                     : nullptr);
  if (!old_keys) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records.get()); ++i) {
    CScopeRec* rec = RecordArg(PyList_GET_ITEM(records.get(), i));
    if (!rec) return nullptr;
    Ref keep_rec = Ref::borrow(Obj(rec));
    auto* given = reinterpret_cast<CScopeRecKey*>(rec->key);
    if (extkit::gDebugChecks) {
      const int same = PyObject_RichCompareBool(given->scanned_scope, scanned, Py_EQ);
      if (same < 0) return nullptr;
      if (!same) {
        PyErr_Format(PyExc_AssertionError, "record %R of another scanned scope than %R",
                     rec->key, scanned);
        return nullptr;
      }
    }
    CScope* for_scope = ForScope(rec);
    Ref keep_scope = Ref::borrow(Obj(for_scope));
    Ref key(ScopeRecKey(for_scope, scan_name, scanned_scope));
    if (!key || PySet_Discard(old_keys.get(), key.get()) < 0) return nullptr;
    Ref entry(PerFile(self, for_scope->loc, true));
    if (!entry) return nullptr;
    const int result = StoreOne(self, store, cross, entry.get(), rec, needs.get());
    if (result == -2) return nullptr;
    if (result == kNoChange) continue;
    PyObject* target = result == kInfoChanged ? info.get() : incomplete.get();
    if (AddChanged(target, for_scope->loc, for_scope->name) < 0) return nullptr;
  }
  if (PySet_GET_SIZE(old_keys.get()) &&
      DropLeftovers(store, cross, old_keys.get(), info.get()) < 0) {
    return nullptr;
  }
  if (PySet_GET_SIZE(needs.get())) {
    Ref self_pair(PyTuple_Pack(2, scanned, scan_name));
    if (!self_pair || PySet_Discard(needs.get(), self_pair.get()) < 0) return nullptr;
    // The scan that has just run is not asked for again; the rest still is.
    Ref name(PyUnicode_FromString("needs-scan-added"));
    Ref r(name ? PyObject_CallMethod(Obj(self), "emit", "OOO", name.get(), needs.get(), Py_None)
               : nullptr);
    if (!r) return nullptr;
  }
  if (PyDict_GET_SIZE(info.get()) || PyDict_GET_SIZE(incomplete.get())) {
    Ref r(Vt(self)->_EmitScopesModified(self, info.get(), incomplete.get()));
    if (!r) return nullptr;
  }
  Ref idle(Housekeeping(self, allow_write));
  return idle ? Py_NewRef(Py_True) : nullptr;
}

}  // namespace

PyObject* Impl_AddScopeRec(CInfoCache* self, PyObject* scope_rec, const AllowWriteArgs* opt) {
  const bool allow = opt && opt->n > 0 && opt->allow_write;
  return AddScopeRecImpl(reinterpret_cast<Impl*>(self), scope_rec, allow);
}

PyObject* Impl_AddScopeRecListForSingleScan(CInfoCache* self, PyObject* scanned_scope,
                                            PyObject* scan_name, PyObject* scope_rec_list,
                                            const AllowWriteArgs* opt) {
  const bool allow = opt && opt->n > 0 && opt->allow_write;
  return AddListImpl(reinterpret_cast<Impl*>(self), scanned_scope, scan_name, scope_rec_list,
                     allow);
}

PyObject* Impl_FinishedWithScans(CInfoCache* base, PyObject* scope_obj, PyObject* scan_name) {
  Impl* self = reinterpret_cast<Impl*>(base);
  Ref keep_self = Ref::borrow(Obj(self));
  Ref keep_args[] = {Ref::borrow(scope_obj), Ref::borrow(scan_name)};
  Ref log_args(PyTuple_Pack(2, scan_name, scope_obj));
  if (!log_args ||
      Log(self, "FinishedWithScans called scan_name = %r, scope = %r", log_args.get()) < 0) {
    return nullptr;
  }
  CScope* scope = ScopeArg(scope_obj);
  if (!scope) return nullptr;
  Ref entry(PerFile(self, scope->loc, false));
  if (!entry) return nullptr;
  if (entry.get() == Py_None) Py_RETURN_NONE;
  Ref keep_store, keep_cross;
  Store* store = StoreOf(self, &keep_store);
  Cross* cross = store ? CrossOf(self, &keep_cross) : nullptr;
  Ref scopes(cross ? ScopeSet(scope) : Ref());
  Ref names(scopes ? OneSet(scan_name) : Ref());
  Ref marked(names ? CVt(cross)->GetScannedLocNeedsScanInfoKeys(cross, scope->loc, scopes.get(),
                                                                names.get())
                   : nullptr);
  if (!marked) return nullptr;
  const int some = IsNonEmptySet(marked.get());
  if (some <= 0) return some < 0 ? nullptr : Py_NewRef(Py_None);
  Ref keys(PySequence_List(marked.get()));
  if (!keys || CVt(cross)->RemoveInfoKeySet(cross, marked.get()) < 0) return nullptr;
  Ref changed(PyDict_New());
  if (!changed) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    PyObject* key = PyList_GET_ITEM(keys.get(), i);
    if (SVt(store)->RemoveRecordForKey(store, key, 1) < 0) return nullptr;
    auto* for_scope = reinterpret_cast<CScope*>(reinterpret_cast<CScopeRecKey*>(key)->for_scope);
    if (AddChanged(changed.get(), for_scope->loc, for_scope->name) < 0) return nullptr;
  }
  if (!PyDict_GET_SIZE(changed.get())) Py_RETURN_NONE;
  Ref empty(PyDict_New());
  Ref r(empty ? Vt(self)->_EmitScopesModified(self, changed.get(), empty.get()) : nullptr);
  return r ? Py_NewRef(Py_None) : nullptr;
}

}  // namespace scoperec
