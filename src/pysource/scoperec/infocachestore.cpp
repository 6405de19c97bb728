// pysource.scoperec: the facts cache's write path.  AddScopeRec stores one scan
// record (rejecting one built from contents older than the file's), a scan's list of
// records replaces what that scan produced before, and FinishedWithScans drops the
// keys still marked as needing a scan when a scan cycle ends.  Each store reports the
// changed scopes and the dependent scans to run again: the scans that read a changed
// record are filtered (instance scopes spared by a method's record, derived re-marks
// bounded by the refinement policy, argument refreshes) and marked in the index.
#include "extkit/debugchecks.h"
#include "pysource/scoperec/internal.h"
#include "pysource/sharedlayouts.h"

namespace scoperec {

namespace {

using Impl = CInfoCacheImpl;
using Cross = _CCrossFileData;
using Store = _CSerializedRecordStore;
using Entry = _CPerFileEntry;
using symrec::CScope;

using extkit::Obj;
const auto Vt = ImplVt;
const auto PerFile = CachePerFile;

// Returns the argument itself as a borrowed pointer, or null with a Python error set. No reference
// is taken, so a caller that goes on to run Python code needs its own hold on the object.
CScope* ScopeArg(PyObject* scope) {
  if (!symrec::gShared.scope.IsInstance(scope)) {
    extkit::RaiseCannotConvert(scope, "CScope");
    return nullptr;
  }
  return reinterpret_cast<CScope*>(scope);
}

// Checks the record and then its key, because ForScope and KeyOf cast the key without looking at
// its type. Code that receives a record as a plain object passes it through here first. The result
// is borrowed, and null means that an error is set.
CScopeRec* RecordArg(PyObject* rec) {
  if (!PyObject_TypeCheck(rec, &gScopeRecType)) {
    // A None record fails as a record's attribute would.
    extkit::RaiseNoneOrCannotConvert(rec, "key", "CScopeRec");
    return nullptr;
  }
  auto* r = reinterpret_cast<CScopeRec*>(rec);
  if (!PyObject_TypeCheck(r->key, &gScopeRecKeyType)) {
    extkit::RaiseCannotConvert(r->key, "CScopeRecKey");
    return nullptr;
  }
  return r;
}

// Borrowed and unchecked: valid only for a record that RecordArg accepted. Callers wrap the scope
// in a Ref before running code that could replace the record's key.
CScope* ForScope(CScopeRec* rec) {
  return reinterpret_cast<CScope*>(reinterpret_cast<CScopeRecKey*>(rec->key)->for_scope);
}

// {loc: {name}} added into `changed`.
int AddChanged(PyObject* changed, PyObject* loc, PyObject* name) {
  PyObject* names = nullptr;
  Ref fresh(PySet_New(nullptr));
  if (!fresh) return -1;
  // SetDefaultRef hands back a strong reference to whichever set the dict now holds: the fresh one
  // for a new location, the existing one otherwise. Adding "f" and then "g" under one location
  // therefore gives a single entry {loc: {"f", "g"}}, and a repeated name changes nothing.
  if (PyDict_SetDefaultRef(changed, loc, fresh.get(), &names) < 0) return -1;
  Ref keep(names);
  return PySet_Add(names, name);
}

// A null result means that an error is set, for example when the item cannot be hashed.
Ref OneSet(PyObject* item) {
  Ref s(PySet_New(nullptr));
  if (s && PySet_Add(s.get(), item) < 0) s.reset();
  return s;
}

// None for the wildcard scope (every scope of the file), else {scope}.
Ref ScopeSet(CScope* scope) {
  // PyUnicode_Compare returns -1 both for "sorts before" and for failure, so only the pending
  // error tells the two apart.
  const int wild = PyUnicode_Compare(scope->name, *sharedlayouts::gSymrec.kWildcardScope);
  if (wild == -1 && PyErr_Occurred()) return Ref();
  if (wild == 0) return Ref::borrow(Py_None);
  return OneSet(Obj(scope));
}

// Reads the scope's database records first when the store still owes them, so a
// store compares against what the database holds.
int ReadIfNeeded(Store* store, PyObject* entry, CScope* scope) {
  // The answer has three states: negative for failure, zero for nothing to read, and positive when
  // the scope's records have to be loaded before anything is compared.
  const int needed = SVt(store)->GetDatabaseReadNeeded(store, Obj(scope));
  if (needed < 0) return -1;
  if (!needed) return 0;
  Ref list(PyList_New(1));
  if (!list) return -1;
  // PyList_SET_ITEM steals a reference, hence the new one; without it the list's destruction would
  // release a reference that belongs to someone else.
  PyList_SET_ITEM(list.get(), 0, Py_NewRef(Obj(scope)));
  return SVt(store)->ReadRecordsFromDb(store, entry, list.get()) < 0 ? -1 : 0;
}

Ref DependentKeys(Cross* cross, CScope* scope) {
  Ref scopes = OneSet(Obj(scope));
  return scopes ? Ref(CVt(cross)->GetDependentScanKeys(cross, scope->loc, scopes.get())) : Ref();
}

// None counts as empty, so callers can pass on an optional set unchecked. The result is 1, 0, or
// -1 with an error set.
int IsNonEmptySet(PyObject* o) {
  if (o == Py_None) return 0;
  const Py_ssize_t n = PyObject_Length(o);
  return n < 0 ? -1 : n > 0;
}

// Emits needs-scan-added(cache, set, priority).
int EmitNeedsScanSignal(Impl* self, PyObject* needs_scan, PyObject* priority) {
  Ref name(PyUnicode_FromString("needs-scan-added"));
  if (!name) return -1;
  Ref r(
      PyObject_CallMethod(Obj(self), "emit", "OOOO", name.get(), Obj(self), needs_scan, priority));
  return r ? 0 : -1;
}

// needs-scan-added(cache, set, None) when the set holds anything.
int EmitNeedsScan(Impl* self, PyObject* needs_scan) {
  // PySet_Size gives -1 with an error for something that is not a set, and that value is returned
  // as the failure. An empty set returns 0, which is success without a signal.
  const Py_ssize_t n = PySet_Size(needs_scan);
  if (n <= 0) return static_cast<int>(n);
  return EmitNeedsScanSignal(self, needs_scan, Py_None);
}

// With write permission the idle work runs now, inside the call; otherwise it is only scheduled.
// Either way the result is a new reference, or null on failure.
PyObject* Housekeeping(Impl* self, bool allow_write) {
  return allow_write ? Vt(self)->_DoIdle(self) : Vt(self)->_ScheduleIdle(self);
}

// The file's current time: -1.0 while its open buffer is modified, else its disk time.
double CurrentTime(Impl* self, PyObject* loc) {
  // An open buffer with unsaved edits takes precedence over the disk. A buffer that is unmodified,
  // a missing buffer and a missing manager all fall through to the disk time. Failure is -2.0 with
  // an error set, so callers test both.
  if (self->fCacheMgr != Py_None) {
    Ref mgr = Ref::borrow(self->fCacheMgr);
    Ref buffer(PyObject_CallMethod(mgr.get(), "DoesCacheBufferExist", "OO", loc, Py_True));
    if (!buffer) return -2.0;
    if (buffer.get() != Py_None) {
      Ref modified(PyObject_CallMethod(buffer.get(), "IsModified", nullptr));
      if (!modified) return -2.0;
      const int t = PyObject_IsTrue(modified.get());
      if (t < 0) return -2.0;
      if (t) return gState.kFileModifiedInMemoryMtime;
    }
  }
  return Vt(self)->base.GetDiskMTime(&self->base, loc);
}

// The modification-time rule: 1 to store, 0 to discard, -1 on failure.
int CheckMtime(Impl* self, Entry* entry, CScopeRec* rec) {
  // A record without a time makes no claim about which contents it was built from, and is stored
  // without a comparison.
  if (rec->disk_mtime == Py_None) return 1;
  const double mtime = PyFloat_AsDouble(rec->disk_mtime);
  // -1.0 is also a legitimate time, the one for a modified buffer, so it is a failure only when an
  // error is pending.
  if (mtime == -1.0 && PyErr_Occurred()) return -1;
  // The usual case: the record matches what the entry already holds, and neither the buffer nor
  // the disk has to be consulted.
  if (mtime == entry->disk_mtime) return 1;
  Ref loc = Ref::borrow(entry->loc);
  const double now = CurrentTime(self, loc.get());
  if (now == -2.0 && PyErr_Occurred()) return -1;
  // The entry's time differs, so the file itself decides. With the entry at 100.0 and a record at
  // 105.0, a file now at 105.0 means the entry is behind and moves forward; a file now at 110.0
  // means the record is outdated, and it is discarded with the entry untouched.
  if (now != mtime) return 0;
  Ref stale(PySet_New(nullptr));
  // The entry takes the new time before the caller stores the record, so the record goes into an
  // entry of its own time. The set passed along is then announced for this one file.
  if (!stale || entry->vtab->UpdateDiskMtime(entry, mtime, stale.get()) < 0) return -1;
  Ref files = OneSet(loc.get());
  if (!files) return -1;
  Ref priority(PyLong_FromLong(2));
  if (!priority) return -1;
  Ref r(Vt(self)->_EmitNeedsScanAdded(self, stale.get(), files.get(), priority.get()));
  return r ? 1 : -1;
}

// Stores one record under its for-scope's entry: the store's result code, -2 on
// failure.  Dependent scans of a facts change go into `needs_scan`.
int StoreOne(Impl* self, Store* store, Cross* cross, PyObject* entry, CScopeRec* rec,
             PyObject* needs_scan) {
  CScope* for_scope = ForScope(rec);
  Ref keep_scope = Ref::borrow(Obj(for_scope));
  // The dependants are collected before the store changes anything. The filtering later removes
  // keys from this same set, so it must not be reused afterwards as the full list of readers.
  Ref deps = DependentKeys(cross, for_scope);
  if (!deps || ReadIfNeeded(store, entry, for_scope) < 0) return -2;
  auto* e = reinterpret_cast<Entry*>(entry);
  const int result = e->vtab->StoreScopeRec(e, Obj(rec));
  // Only a change of facts can affect other scans. An unchanged or merely incomplete record
  // returns here and leaves `needs_scan` as it was.
  if (result != kInfoChanged) return result;
  const int some = IsNonEmptySet(deps.get());
  if (some < 0) return -2;
  if (some) {
    // This adds (scanned scope, scan name) pairs to `needs_scan` but sends no needs-scan-added
    // signal itself. The callers do that once they have finished storing, so a list of records
    // leads to one signal instead of one per record.
    Ref r(Vt(self)->_MaybeInvalidateDependantScans(self, Obj(rec), deps.get(), needs_scan));
    if (!r) return -2;
  }
  return result;
}

// Runs one record through the time check, the store and the signals, and returns one of three
// codes: discarded, unchanged or changed. Null means that an error is set. Discarded and unchanged
// records return early, without a scopes-modified signal and without idle work.
PyObject* AddScopeRecImpl(Impl* self, PyObject* scope_rec, bool allow_write) {
  Ref keep_self = Ref::borrow(Obj(self)), keep_rec = Ref::borrow(scope_rec);
  CScopeRec* rec = RecordArg(scope_rec);
  if (!rec) return nullptr;
  if (CacheLog(self, "AddScopeRec called scope_rec.key %r", {rec->key}) < 0) return nullptr;
  CScope* for_scope = ForScope(rec);
  Ref keep_scope = Ref::borrow(Obj(for_scope));
  Ref entry(PerFile(self, for_scope->loc, true));
  if (!entry) return nullptr;
  // The check comes before the store and index are fetched, because a record that fails it must
  // not touch either of them.
  const int pass = CheckMtime(self, reinterpret_cast<Entry*>(entry.get()), rec);
  if (pass < 0) return nullptr;
  if (!pass) {
    if (CacheLog(self, "  not adding info because disk_mtime differs") < 0) return nullptr;
    return PyLong_FromLong(gState.kAddDiscarded);
  }
  Ref keep_store, keep_cross;
  Store* store = StoreOf(self, &keep_store);
  if (!store) return nullptr;
  Cross* cross = CrossOf(self, &keep_cross);
  if (!cross) return nullptr;
  Ref needs(PySet_New(nullptr));
  if (!needs) return nullptr;
  const int result = StoreOne(self, store, cross, entry.get(), rec, needs.get());
  if (result == -2) return nullptr;
  // The set of needed scans is still empty here, since only a change of facts fills it, so
  // returning without a signal loses nothing.
  if (result == kNoChange) return PyLong_FromLong(gState.kAddUnchanged);
  if (EmitNeedsScan(self, needs.get()) < 0) return nullptr;
  Ref info(PyDict_New()), incomplete(PyDict_New());
  if (!info || !incomplete) return nullptr;
  // The two dicts tell listeners how a scope changed: facts in the first, any other stored change
  // in the second. Exactly one of them gets an entry here, but both are passed on.
  PyObject* target = result == kInfoChanged ? info.get() : incomplete.get();
  if (AddChanged(target, reinterpret_cast<Entry*>(entry.get())->loc, for_scope->name) < 0) {
    return nullptr;
  }
  Ref emitted(Vt(self)->_EmitScopesModified(self, info.get(), incomplete.get()));
  if (!emitted) return nullptr;
  Ref idle(Housekeeping(self, allow_write));
  if (!idle) return nullptr;
  return PyLong_FromLong(gState.kAddChanged);
}

// Drops the keys of the scan's earlier run that this run no longer produced, their
// database rows too, so the rows do not come back as facts when the scope is read
// again.  A key whose merged record was live in the index counts as a change even
// when the store held no record of it (an edited buffer's records live only there).
int DropLeftovers(Store* store, Cross* cross, PyObject* old_keys, PyObject* info) {
  // Walks a copy, because the removals below run handlers that could alter the set.
  Ref keys(PySequence_List(old_keys));
  if (!keys) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    PyObject* key = PyList_GET_ITEM(keys.get(), i);
    // Looked up before the key is removed, since afterwards the index could no longer tell whether
    // the scope had a live merged record.
    Ref live(CVt(cross)->LookupExistingSourceInfo(cross, key));
    if (!live) return -1;
    // Removing an earlier key runs handlers, which can have removed this one already.
    Ref active_keys = Ref::borrow(cross->_fAllInfoKeys);
    // The index's key collection may be a set or another container, so the generic membership test
    // stands in when the set call would not apply.
    const int active = PySet_Check(active_keys.get()) ? PySet_Contains(active_keys.get(), key)
                                                      : PySequence_Contains(active_keys.get(), key);
    if (active < 0 || (active && CVt(cross)->RemoveInfoKey(cross, key) < 0)) return -1;
    const int removed = SVt(store)->RemoveRecordForKey(store, key, 1);
    if (removed < 0) return -1;
    // Either sign of earlier presence is enough: a record removed from the store, or a merged
    // record that was live. A key with neither was invisible to readers and is not reported.
    if (removed || live.get() != Py_None) {
      auto* scope = reinterpret_cast<CScope*>(reinterpret_cast<CScopeRecKey*>(key)->for_scope);
      if (AddChanged(info, scope->loc, scope->name) < 0) return -1;
    }
  }
  return 0;
}

// Stores the records one by one, then removes what an earlier run of the same scan left behind,
// and only then sends the signals, at most one of each kind. Unlike AddScopeRecImpl it makes no
// modification-time check and returns True whether or not anything changed.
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
  if (CacheLog(self, "AddScopeRecListForSingleScan called scan_name = %r, scope_rec_list = %r",
          {scan_name, rec_list}) < 0) {
    return nullptr;
  }
  // A private list keeps the records alive and the iteration stable while stores and handlers run
  // Python code. It also lets the caller pass any iterable.
  Ref records(PySequence_List(rec_list));
  if (!records) return nullptr;
  Ref info(PyDict_New());
  if (!info) return nullptr;
  Ref incomplete(PyDict_New());
  if (!incomplete) return nullptr;
  Ref needs(PySet_New(nullptr));
  if (!needs) return nullptr;
  Ref keep_store, keep_cross;
  Store* store = StoreOf(self, &keep_store);
  if (!store) return nullptr;
  Cross* cross = CrossOf(self, &keep_cross);
  if (!cross) return nullptr;
  Ref scanned_entry(PerFile(self, scanned_scope->loc, true));
  if (!scanned_entry) return nullptr;
  Ref scopes(ScopeSet(scanned_scope));
  if (!scopes) return nullptr;
  Ref names(OneSet(scan_name));
  if (!names) return nullptr;
  // Taken before the first store, so it holds the keys of the earlier run only. The loop strikes
  // out each key that is produced again. If the earlier run gave A, B and C and this one gives A,
  // C and D, then B is left for DropLeftovers.
  Ref old_keys(CVt(cross)->GetScannedLocInfoKeys(cross, scanned_scope->loc, scopes.get(),
                                                 names.get()));
  if (!old_keys) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records.get()); ++i) {
    CScopeRec* rec = RecordArg(PyList_GET_ITEM(records.get(), i));
    if (!rec) return nullptr;
    Ref keep_rec = Ref::borrow(Obj(rec));
    auto* given = reinterpret_cast<CScopeRecKey*>(rec->key);
    // A record of another scanned scope would never match the earlier keys of this scan, and the
    // leftovers would be computed wrongly. The comparison runs only while debug checks are on.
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
    // Built from the call's own scan name and scanned scope, so it equals the matching key in
    // `old_keys`. The discard comes before the store result is looked at: an unchanged record was
    // still produced by this run and must not be dropped as a leftover.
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
  // Leftovers wait until the whole list is stored, because only then is it known which earlier
  // keys did not come back. Their scopes are reported as changed facts, next to those of the
  // stored records.
  if (PySet_GET_SIZE(old_keys.get()) &&
      DropLeftovers(store, cross, old_keys.get(), info.get()) < 0) {
    return nullptr;
  }
  if (PySet_GET_SIZE(needs.get())) {
    // The same shape and order as the pairs that AddDepKeysImpl adds, (scanned scope, scan name),
    // so that the discard finds it by equality.
    Ref self_pair(PyTuple_Pack(2, scanned, scan_name));
    if (!self_pair || PySet_Discard(needs.get(), self_pair.get()) < 0) return nullptr;
    // The scan that has just run is not asked for again; the rest still is.
    if (EmitNeedsScan(self, needs.get()) < 0) return nullptr;
  }
  if (PyDict_GET_SIZE(info.get()) || PyDict_GET_SIZE(incomplete.get())) {
    Ref r(Vt(self)->_EmitScopesModified(self, info.get(), incomplete.get()));
    if (!r) return nullptr;
  }
  // Idle work runs or is scheduled even when nothing changed, whereas an unchanged record in
  // AddScopeRecImpl skips it.
  Ref idle(Housekeeping(self, allow_write));
  return idle ? Py_NewRef(Py_True) : nullptr;
}

// ---------------------------------------------------------------------------
// Dependent-scan invalidation: which scans that read a changed record run again.

CScopeRecKey* KeyOf(CScopeRec* rec) { return reinterpret_cast<CScopeRecKey*>(rec->key); }
// Unchecked cast: the key must come from KeyList or from a record that RecordArg accepted. The
// scope is borrowed from the key.
CScope* ScopeOf(PyObject* key) {
  return reinterpret_cast<CScope*>(reinterpret_cast<CScopeRecKey*>(key)->for_scope);
}

// Needed ahead of Empty and the other PySet_GET_SIZE uses, which read the size straight from the
// object without a type check.
bool SetArg(PyObject* o) {
  if (PySet_Check(o)) return true;
  extkit::RaiseExpected("set", o);
  return false;
}

// The keys of a set, as a list to walk while the set changes; every item a key.
Ref KeyList(PyObject* set) {
  // The whole set is checked before anyone acts on it, so an item of the wrong type fails the call
  // before any key has been handled.
  Ref keys(PySequence_List(set));
  if (!keys) return keys;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    PyObject* k = PyList_GET_ITEM(keys.get(), i);
    if (!PyObject_TypeCheck(k, &gScopeRecKeyType)) {
      extkit::RaiseCannotConvert(k, "CScopeRecKey");
      return Ref();
    }
  }
  return keys;
}

// Counts a "dep-marks" event while statistics are on.
int CountDepMark(const char* event) {
  // Returns before any string is built, so the calls spread through the filtering cost almost
  // nothing while statistics are off.
  if (gState.kDbgCacheStats == Py_None) return 0;
  Ref name(PyUnicode_FromString("dep-marks"));
  if (!name) return -1;
  Ref ev(PyUnicode_FromString(event));
  if (!ev) return -1;
  return RecordCacheEvent(name.get(), ev.get(), 1);
}

int IsInstanceName(CScope* scope) {
  Ref name = Ref::borrow(scope->name);
  return gImp.IsInstanceScope(name.get());
}

// Failure is -2 here, as in PolicyAllows and MethodSkipsImpl; callers test for any negative value.
int IsMarked(Cross* cross, PyObject* key) {
  Ref marked = Ref::borrow(cross->_fAllNeedsScanInfoKeys);
  const int t = PySequence_Contains(marked.get(), key);
  return t < 0 ? -2 : t;
}

// The installed policy's answer for `key` (AllowMark, or AllowArgRefresh with
// `arg_refresh`); 0 without a policy.
int PolicyAllows(Impl* self, PyObject* key, bool arg_refresh) {
  Ref policy = Ref::borrow(self->_fDerivedRefinementMarkPolicy);
  // No policy means refusal. A derived record then re-marks no derived dependant that is not
  // already marked, and no argument refresh is scheduled.
  if (policy.get() == Py_None) return 0;
  if (!PyObject_TypeCheck(policy.get(), &gDerivedRefinementPolicyType)) {
    extkit::RaiseCannotConvert(policy.get(), "CDerivedRefinementPolicy");
    return -2;
  }
  auto* p = reinterpret_cast<CDerivedRefinementPolicy*>(policy.get());
  return arg_refresh ? p->vtab->AllowArgRefresh(p, key) : p->vtab->AllowMark(p, key);
}

bool Empty(PyObject* set) { return PySet_GET_SIZE(set) == 0; }

// Drops from `dep_keys` every key for which `drop` answers 1; -1 on failure.
template <class F>
int DropKeys(PyObject* dep_keys, F drop) {
  // The set is changed while its copy is walked. Discarding a key that has meanwhile gone is
  // harmless, because PySet_Discard reports a missing item as 0 and not as an error.
  Ref keys = KeyList(dep_keys);
  if (!keys) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    PyObject* k = PyList_GET_ITEM(keys.get(), i);
    const int d = drop(k);
    if (d < 0) return -1;
    if (d && PySet_Discard(dep_keys, k) < 0) return -1;
  }
  return 0;
}

// Answers whether a stored record is a method's that leaves instance scopes alone: 1 to spare
// them, 0 to treat them like other dependants, -2 on failure. The scope name needs a dot outside
// any nesting, the scope must not itself be an instance scope, and the primary record's kind must
// be a function, method or unbound method.
int MethodSkipsImpl(Impl* self, CScopeRec* rec) {
  // A record that carries either kind of instance information may matter to instance scopes, so
  // they are not spared. None and an empty container both count as carrying nothing.
  for (PyObject* inst : {rec->inst_type_equivs, rec->_inst_domains}) {
    if (inst == Py_None) continue;
    const int t = PyObject_IsTrue(inst);
    if (t < 0) return -2;
    if (t) return 0;
  }
  CScope* scope = ForScope(rec);
  Ref keep_scope = Ref::borrow(Obj(scope));
  Ref dot(PyUnicode_FromString("."));
  if (!dot) return -2;
  const Py_ssize_t at = gImp.NonNestedFind(scope->name, dot.get(), nullptr);
  if (at == -2 || (at < 0 && PyErr_Occurred())) return -2;
  // No top-level dot: a scope named "run" stops here with 0, while "C.run" goes on to the
  // remaining tests.
  if (at < 0) return 0;
  const int inst = IsInstanceName(scope);
  if (inst != 0) return inst < 0 ? -2 : 0;
  const int primary = Vt(self)->_IsPrimaryKey(self, rec->key);
  if (primary < 0) return -2;
  signed char kind = rec->scope_kind;
  // A derived record's own kind is not relied on; the kind comes from the scope's primary record.
  // Without a primary record the kind is unknown, and the answer is 0, which keeps the instance
  // dependants.
  if (!primary) {
    Ref found(Vt(self)->base.GetPrimaryScopeRec(&self->base, Obj(scope)));
    if (!found) return -2;
    if (found.get() == Py_None) return 0;
    if (!PyObject_TypeCheck(found.get(), &gScopeRecType)) {
      extkit::RaiseCannotConvert(found.get(), "CScopeRec");
      return -2;
    }
    kind = reinterpret_cast<CScopeRec*>(found.get())->scope_kind;
  }
  const auto& g = sharedlayouts::gSymrec;
  return kind == *g.kFunctionKind || kind == *g.kMethodKind || kind == *g.kUnboundMethodKind;
}

// Marks the keys in the index and adds the scan behind each one to `needs_scan`. With None for
// `needs_scan` a private set is used, which only the signal can show to anyone. The priority
// matters only when `emit` is set.
PyObject* AddDepKeysImpl(Impl* self, PyObject* dep_keys, PyObject* needs_scan,
                         PyObject* priority, bool emit) {
  Ref keep_self = Ref::borrow(Obj(self)), keep_keys = Ref::borrow(dep_keys);
  if (!SetArg(dep_keys)) return nullptr;
  Ref needs = needs_scan == Py_None ? Ref(PySet_New(nullptr)) : Ref::borrow(needs_scan);
  if (!needs || !SetArg(needs.get())) return nullptr;
  Ref keep_cross;
  Cross* cross = CrossOf(self, &keep_cross);
  if (!cross) return nullptr;
  // Copied and type-checked before marking, because marking runs handlers that could change the
  // set and the loop below casts the items without a check.
  Ref keys(KeyList(dep_keys));
  if (!keys) return nullptr;
  // Marking runs the index's change signal, which drops the scopes' merged records.
  Ref marked(CVt(cross)->AddNeedsScanInfoKeySet(cross, dep_keys));
  if (!marked) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    auto* k = reinterpret_cast<CScopeRecKey*>(PyList_GET_ITEM(keys.get(), i));
    // A scan is identified by what it scans and its name, not by the scope a key is for. Keys for
    // scopes f and g that came from the same scan of module m collapse into one pair, so that scan
    // is requested once.
    Ref pair(PyTuple_Pack(2, k->scanned_scope, k->scan_name));
    if (!pair || PySet_Add(needs.get(), pair.get()) < 0) return nullptr;
  }
  // Sent even for an empty set, unlike through EmitNeedsScan, and with the caller's priority.
  if (emit && EmitNeedsScanSignal(self, needs.get(), priority) < 0) return nullptr;
  Py_RETURN_NONE;
}

// For a record about scope S made by scanning another scope T, asks for S's own scan of the same
// name to run again. It is skipped when S was itself the scanned scope, when that scan is already
// marked, or when the policy refuses. Each of these outcomes is counted and returns None.
PyObject* ScheduleArgRefreshImpl(Impl* self, CScopeRec* rec, PyObject* needs_scan) {
  Ref keep_rec = Ref::borrow(Obj(rec));
  CScopeRecKey* k = KeyOf(rec);
  Ref for_scope = Ref::borrow(k->for_scope), scan_name = Ref::borrow(k->scan_name);
  const int own = PyObject_RichCompareBool(for_scope.get(), k->scanned_scope, Py_EQ);
  if (own < 0) return nullptr;
  if (own) return CountDepMark("arg-refresh-self") < 0 ? nullptr : Py_NewRef(Py_None);
  auto* scope = reinterpret_cast<CScope*>(for_scope.get());
  Ref self_key(ScopeRecKey(scope, scan_name.get(), scope));
  Ref keep_cross;
  if (!self_key) return nullptr;
  Cross* cross = CrossOf(self, &keep_cross);
  if (!cross) return nullptr;
  // Tested before the policy, so a scan that is already waiting does not reach the policy at all.
  const int marked = IsMarked(cross, self_key.get());
  if (marked < 0) return nullptr;
  if (marked) return CountDepMark("arg-refresh-pending") < 0 ? nullptr : Py_NewRef(Py_None);
  const int allow = PolicyAllows(self, self_key.get(), true);
  if (allow < 0) return nullptr;
  if (!allow) return CountDepMark("arg-refresh-denied") < 0 ? nullptr : Py_NewRef(Py_None);
  if (CountDepMark("arg-refresh-scheduled") < 0) return nullptr;
  Ref one = OneSet(self_key.get());
  if (!one) return nullptr;
  // Does not emit: the pair (S, scan name) lands in `needs_scan`, and announcing it is left to the
  // caller. It differs from the record's own pair, because S is not the scanned scope at this
  // point.
  return AddDepKeysImpl(self, one.get(), needs_scan, Py_None, false);
}

// Whether the record's own (scanned scope, scan name) pair is absent from
// `needs_scan`, as the filtering guarantees; AssertionError otherwise.
bool CheckOwnPairAbsent(CScopeRecKey* k, PyObject* needs_scan) {
  Ref pair(PyTuple_Pack(2, k->scanned_scope, k->scan_name));
  if (!pair) return false;
  const int in = PySet_Contains(needs_scan, pair.get());
  if (in < 0) return false;
  if (in) PyErr_Format(PyExc_AssertionError, "own scan %R already needs a scan", pair.get());
  return !in;
}

// The filtering of the dependants; 0 when nothing is left to mark, 1 to mark what is
// left, -1 on failure.
int FilterDependants(Impl* self, CScopeRec* rec, PyObject* dep_keys, PyObject* needs_scan) {
  // Removes keys from `dep_keys` in place, in stages, with the tests on the changed record first.
  // A result of 0 also covers the argument refresh, which does its own marking, so the caller must
  // not take the set's contents as a sign of work left to do.
  CScopeRecKey* k = KeyOf(rec);
  const int method = MethodSkipsImpl(self, rec);
  // A failure from the method test is folded into this value, so the single check below covers
  // both calls.
  const int primary = method < 0 ? -2 : Vt(self)->_IsPrimaryKey(self, rec->key);
  if (primary < 0) return -1;
  auto inst_skip = [](PyObject* dep) -> int {
    const int inst = IsInstanceName(ScopeOf(dep));
    if (inst <= 0) return inst < 0 ? -1 : 0;
    return CountDepMark("inst-skip-method") < 0 ? -1 : 1;
  };
  if (primary) {
    // A primary record re-marks its dependants without asking the policy; the only ones spared at
    // this stage are instance scopes, and only for a method's record.
    if (method && DropKeys(dep_keys, inst_skip) < 0) return -1;
  } else {
    const int inst = IsInstanceName(ScopeOf(rec->key));
    // A derived record about an instance scope invalidates nothing, whatever depends on it.
    if (inst != 0) return inst < 0 ? -1 : 0;
    const int arg_only = rec->vtab->IsArgOnlyRecord(rec);
    if (arg_only < 0) return -1;
    if (arg_only) {
      // A record that holds only argument information leaves the dependants alone. At most the
      // scope's own scan is requested, and the filtering ends here.
      Ref r(ScheduleArgRefreshImpl(self, rec, needs_scan));
      return r ? 0 : -1;
    }
    Ref keep_cross;
    Cross* cross = CrossOf(self, &keep_cross);
    if (!cross) return -1;
    // Decides one dependant of a derived record. Primary dependants are kept. Among derived ones,
    // instance scopes may be spared, keys already marked are kept without consulting the policy,
    // and the policy decides the rest. The order matters, because a policy answer is requested
    // only for a key that would be newly marked.
    auto drop = [&](PyObject* dep) -> int {
      const int dep_primary = Vt(self)->_IsPrimaryKey(self, dep);
      if (dep_primary != 0) return dep_primary < 0 ? -1 : 0;
      if (method) {
        const int skip = inst_skip(dep);
        if (skip != 0) return skip;
      }
      const int marked = IsMarked(cross, dep);
      if (marked != 0) return marked < 0 ? -1 : 0;
      const int allow = PolicyAllows(self, dep, false);
      return allow < 0 ? -1 : !allow;
    };
    if (DropKeys(dep_keys, drop) < 0) return -1;
  }
  if (Empty(dep_keys)) return 0;
  // Records of this scan for the same scope made by scanning a scope the changed
  // record itself depends on are not invalidated.
  if (rec->scopes_seen != Py_None) {
    Ref seen(PySequence_List(rec->scopes_seen));
    if (!seen) return -1;
    auto* for_scope = reinterpret_cast<CScope*>(k->for_scope);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seen.get()); ++i) {
      CScope* scanned = ScopeArg(PyList_GET_ITEM(seen.get(), i));
      if (!scanned) return -1;
      // For a changed record (S, n, T) that has seen U and V, this removes the keys (S, n, U) and
      // (S, n, V). Leaving them in would let records that feed each other keep re-marking one
      // another.
      Ref other(ScopeRecKey(for_scope, k->scan_name, scanned));
      if (!other || PySet_Discard(dep_keys, other.get()) < 0) return -1;
      if (Empty(dep_keys)) return 0;
    }
  }
  // A scan can depend on the very record it produced; that alone is no reason to run it again.
  if (PySet_Discard(dep_keys, rec->key) < 0) return -1;
  if (Empty(dep_keys)) return 0;
  // The other records of the same scan of the same scanned scope.
  auto same_scan = [k](PyObject* dep) -> int {
    auto* d = reinterpret_cast<CScopeRecKey*>(dep);
    // Zero and -1 are both returned as they are, which suits DropKeys: keep the key, or fail. The
    // scopes are compared only when the names match.
    const int name = PyObject_RichCompareBool(d->scan_name, k->scan_name, Py_EQ);
    if (name <= 0) return name;
    return PyObject_RichCompareBool(d->scanned_scope, k->scanned_scope, Py_EQ);
  };
  // After this step no remaining key can produce the pair (scanned scope, scan name) of the
  // changed record itself, which is what CheckOwnPairAbsent verifies after marking.
  if (DropKeys(dep_keys, same_scan) < 0) return -1;
  if (Empty(dep_keys)) return 0;
  if (gState.kDbgCacheStats != Py_None) {
    Ref keys = KeyList(dep_keys);
    if (!keys) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
      const int dep_primary = Vt(self)->_IsPrimaryKey(self, PyList_GET_ITEM(keys.get(), i));
      if (dep_primary < 0) return -1;
      // Both words have seven letters, so each event name, such as "from-primary-to-derived",
      // takes 23 characters plus the terminator.
      char event[32];
      PyOS_snprintf(event, sizeof event, "from-%s-to-%s", primary ? "primary" : "derived",
                    dep_primary ? "primary" : "derived");
      if (CountDepMark(event) < 0) return -1;
    }
  }
  return 1;
}

// Filters the dependants and marks what remains. The caller's `dep_keys` is modified in the
// process, and new pairs go into `needs_scan` without a signal. While debug checks are on, the
// record's own scan must be absent from `needs_scan` both before and after.
PyObject* MaybeInvalidateImpl(Impl* self, PyObject* added_info, PyObject* dep_keys,
                              PyObject* needs_scan) {
  Ref keep_self = Ref::borrow(Obj(self));
  Ref keep_args[] = {Ref::borrow(added_info), Ref::borrow(dep_keys), Ref::borrow(needs_scan)};
  CScopeRec* rec = RecordArg(added_info);
  if (!rec || !SetArg(dep_keys) || !SetArg(needs_scan)) return nullptr;
  CScopeRecKey* k = KeyOf(rec);
  Ref keep_key = Ref::borrow(rec->key);
  if (extkit::gDebugChecks) {
    if (k->scan_name == Py_None) {
      PyErr_Format(PyExc_AssertionError, "record key %R without a scan name", rec->key);
      return nullptr;
    }
    if (!CheckOwnPairAbsent(k, needs_scan)) return nullptr;
  }
  const int left = FilterDependants(self, rec, dep_keys, needs_scan);
  if (left < 0) return nullptr;
  if (left) {
    Ref r(AddDepKeysImpl(self, dep_keys, needs_scan, Py_None, false));
    if (!r) return nullptr;
  }
  if (extkit::gDebugChecks && !CheckOwnPairAbsent(k, needs_scan)) return nullptr;
  Py_RETURN_NONE;
}

// {loc: {scope names}} of the for-scopes of `keys` added into `changed`.
int AddKeysToChanged(PyObject* changed, PyObject* keys) {
  // None stands for no keys, so the added and removed sets can be handed over directly.
  if (keys == Py_None) return 0;
  Ref list = KeyList(keys);
  if (!list) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
    CScope* scope = ScopeOf(PyList_GET_ITEM(list.get(), i));
    if (AddChanged(changed, scope->loc, scope->name) < 0) return -1;
  }
  return 0;
}

// Drops the merged records of each scope whose keys gained or lost a needs-scan mark, since a
// merged record depends on which of its parts are marked.
PyObject* NeedsScanKeysUpdatedImpl(Impl* self, PyObject* added_set, PyObject* removed_set) {
  Ref keep_self = Ref::borrow(Obj(self));
  Ref keep_args[] = {Ref::borrow(added_set), Ref::borrow(removed_set)};
  Ref merged = Ref::borrow(self->_fMergedInfoCache);
  // An exact type test: a subclass is refused too, before the cast below.
  if (!Py_IS_TYPE(merged.get(), &gScopeDependantCacheType)) {
    extkit::RaiseExpected("CScopeDependantCache", merged.get());
    return nullptr;
  }
  auto* dep = reinterpret_cast<CScopeDependantCache*>(merged.get());
  // Without statistics both sets go into one dict and a single invalidation, so a scope present in
  // both is handled once.
  if (gState.kDbgCacheStats == Py_None) {
    Ref changed(PyDict_New());
    if (!changed || AddKeysToChanged(changed.get(), added_set) < 0 ||
        AddKeysToChanged(changed.get(), removed_set) < 0 ||
        dep->vtab->InvalidateScopesInChangedDict(dep, changed.get(), Py_None, nullptr) < 0) {
      return nullptr;
    }
    Py_RETURN_NONE;
  }
  const std::pair<PyObject*, const char*> parts[] = {{added_set, "inval-needs-scan-add"},
                                                     {removed_set, "inval-needs-scan-remove"}};
  // With statistics the sets are handled separately, so that the number of dropped records can be
  // counted under the cause that dropped them. A set that is None or empty is skipped and records
  // no event.
  for (auto [keys, event] : parts) {
    const int some = IsNonEmptySet(keys);
    if (some < 0) return nullptr;
    if (!some) continue;
    Ref changed(PyDict_New()), dropped(PySet_New(nullptr));
    if (!changed || !dropped || AddKeysToChanged(changed.get(), keys) < 0 ||
        dep->vtab->InvalidateScopesInChangedDict(dep, changed.get(), dropped.get(), nullptr) <
            0) {
      return nullptr;
    }
    Ref name = Ref::borrow(dep->fName);
    Ref ev(PyUnicode_FromString(event));
    if (!ev || RecordCacheEvent(name.get(), ev.get(), PySet_GET_SIZE(dropped.get())) < 0) {
      return nullptr;
    }
  }
  Py_RETURN_NONE;
}

}  // namespace

// Returns a new reference. With `create` off, None is a valid answer meaning that the file has no
// entry, and callers must test for it. With `create` on, None is rejected as a wrong type, so
// callers can cast the result directly.
PyObject* CachePerFile(CInfoCacheImpl* self, PyObject* loc, bool create) {
  Ref r(ImplVt(self)->_GetPerFile(self, loc, create));
  if (!r) return nullptr;
  if (!PyObject_TypeCheck(r.get(), &gPerFileEntryType) && !(r.get() == Py_None && !create)) {
    extkit::RaiseCannotConvert(r.get(), "_CPerFileEntry");
    return nullptr;
  }
  return r.release();
}

PyObject* Impl_AddScopeRec(CInfoCache* self, PyObject* scope_rec, const AllowWriteArgs* opt) {
  // Writing is off unless the caller actually passed the option: missing options and a count of
  // zero both mean false.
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
  if (CacheLog(self, "FinishedWithScans called scan_name = %r, scope = %r",
               {scan_name, scope_obj}) < 0) {
    return nullptr;
  }
  CScope* scope = ScopeArg(scope_obj);
  if (!scope) return nullptr;
  // Looked up without creating an entry. A file the cache has no entry for gets no cleanup, and
  // the call returns None.
  Ref entry(PerFile(self, scope->loc, false));
  if (!entry) return nullptr;
  if (entry.get() == Py_None) Py_RETURN_NONE;
  Ref keep_store, keep_cross;
  Store* store = StoreOf(self, &keep_store);
  if (!store) return nullptr;
  Cross* cross = CrossOf(self, &keep_cross);
  if (!cross) return nullptr;
  // For the wildcard scope this is None, which widens the query below from one scope to the whole
  // file.
  Ref scopes(ScopeSet(scope));
  if (!scopes) return nullptr;
  Ref names(OneSet(scan_name));
  if (!names) return nullptr;
  Ref marked(
      CVt(cross)->GetScannedLocNeedsScanInfoKeys(cross, scope->loc, scopes.get(), names.get()));
  if (!marked) return nullptr;
  const int some = IsNonEmptySet(marked.get());
  if (some <= 0) return some < 0 ? nullptr : Py_NewRef(Py_None);
  Ref keys(PySequence_List(marked.get()));
  // The keys are copied first, because the removal receives the marked set itself and can run
  // handlers, while the loop below still needs each key.
  if (!keys || CVt(cross)->RemoveInfoKeySet(cross, marked.get()) < 0) return nullptr;
  Ref changed(PyDict_New());
  if (!changed) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    PyObject* key = PyList_GET_ITEM(keys.get(), i);
    // Only a failure matters here. Unlike in DropLeftovers, the scope is reported as changed even
    // if the store held no record, because the key has already left the index.
    if (SVt(store)->RemoveRecordForKey(store, key, 1) < 0) return nullptr;
    auto* for_scope = reinterpret_cast<CScope*>(reinterpret_cast<CScopeRecKey*>(key)->for_scope);
    if (AddChanged(changed.get(), for_scope->loc, for_scope->name) < 0) return nullptr;
  }
  if (!PyDict_GET_SIZE(changed.get())) Py_RETURN_NONE;
  // Nothing became merely incomplete, but the signal takes both dicts, so the second one is empty.
  Ref empty(PyDict_New());
  if (!empty) return nullptr;
  Ref r(Vt(self)->_EmitScopesModified(self, changed.get(), empty.get()));
  return r ? Py_NewRef(Py_None) : nullptr;
}

}  // namespace scoperec

namespace scoperec {

// The second parameter is unnamed because the handler has no use for it; the cache to update is
// `self`.
PyObject* Impl_CB_NeedsScanKeysUpdated(CInfoCacheImpl* self, PyObject*, PyObject* added_set,
                                       PyObject* removed_set) {
  return NeedsScanKeysUpdatedImpl(self, added_set, removed_set);
}

PyObject* Impl_AddDepKeysToNeedsScan(CInfoCacheImpl* self, PyObject* dep_keys,
                                     PyObject* needs_scan, PyObject* priority, int emit) {
  return AddDepKeysImpl(self, dep_keys, needs_scan, priority, emit != 0);
}

PyObject* Impl_MaybeInvalidateDependantScans(CInfoCacheImpl* self, PyObject* added_info,
                                             PyObject* dep_keys, PyObject* needs_scan) {
  return MaybeInvalidateImpl(self, added_info, dep_keys, needs_scan);
}

// The result is 1, 0, or -2 with an error set. The argument is held for the whole call, since the
// test can run Python code.
int Impl_MethodStoreSkipsInstanceDeps(CInfoCacheImpl* self, PyObject* added_info) {
  Ref keep = Ref::borrow(added_info);
  CScopeRec* rec = RecordArg(added_info);
  if (!rec) return -2;
  return MethodSkipsImpl(self, rec);
}

PyObject* Impl_ScheduleArgRefreshScan(CInfoCacheImpl* self, PyObject* added_info,
                                      PyObject* needs_scan) {
  Ref keep = Ref::borrow(added_info);
  CScopeRec* rec = RecordArg(added_info);
  // Both arguments are checked here because ScheduleArgRefreshImpl takes an already verified
  // record and tests the set only if it gets as far as marking.
  if (!rec || !SetArg(needs_scan)) return nullptr;
  return ScheduleArgRefreshImpl(self, rec, needs_scan);
}

}  // namespace scoperec
