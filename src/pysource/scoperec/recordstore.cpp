// pysource.scoperec: the serialized record store over three usage dictionaries:
// storing, lookup, removal, retiring, trimming, clearing, a file's scopes and records,
// the idle pass that offers files with nothing left to the cache, and the database
// side (the write queue, the token tables, writing and reading a file's rows).
#include <cstdint>
#include <cstring>

#include "extkit/debugchecks.h"
#include "pysource/scoperec/recordstore.h"
#include "pysource/sharedlayouts.h"

namespace scoperec::store {

namespace {

// ---------------------------------------------------------------------------
// _CSerializedRecordStore

using Store = _CSerializedRecordStore;
using Entry = _CPerFileEntry;

// Calls that changed rows of the database (saves, deletions, clears), counted so that
// a read can tell that rows it holds may be older than the database's.
uint64_t gDatabaseChanges = 0;

Store* AsStore(PyObject* o) { return reinterpret_cast<Store*>(o); }

// A usage dictionary field, borrowed; TypeError once the collector cleared it.
UsageDict* UsageField(PyObject* field) {
  if (IsUsage(field)) return AsUsage(field);
  extkit::RaiseExpected("_CKeyedUsageDictByLocScope", field);
  return nullptr;
}

// The three usage dictionaries, main first; false with an exception when one is
// missing.  `keep` holds them for the caller.
bool Dicts(Store* self, UsageDict* out[3], Ref keep[3]) {
  // The positions are a contract with the callers, which index the result by number: 0 is the main
  // dictionary, 1 holds records trimmed while still unwritten, 2 holds trimmed transient ones.
  // Reordering this array would send records to the wrong side store in Trim and change the search
  // order of the look-up.
  PyObject* fields[] = {self->_fRecordsByForScope, self->_fTrimmedToWriteRecordsForScope,
                        self->_fTrimmedTransientRecordsForScope};
  for (int i = 0; i < 3; ++i) {
    // The pointers in `out` are borrowed and stay valid as long as the caller's `keep` array
    // lives. The calls made through them can run Python code, so the store's own fields are no
    // guarantee that the dictionaries outlive the call.
    out[i] = UsageField(fields[i]);
    if (!out[i]) return false;
    keep[i] = Ref::borrow(fields[i]);
  }
  return true;
}

// The table filed under `loc` in `dict`, made by `make` when there is none.  The
// location's hash is Python code that may file a table meanwhile: one made here goes
// in only where none was made since.  A new reference, or null with an exception set.
template <class Make>
PyObject* FiledTable(PyObject* dict, PyObject* loc, Make make) {
  PyObject* found = nullptr;
  // PyDict_GetItemRef gives 1 for a hit, 0 for a miss and -1 for a failure. A hit and a failure
  // both leave here: `found` is then the table or null with the exception set, which is what the
  // caller expects.
  if (PyDict_GetItemRef(dict, loc, &found) != 0) return found;
  Ref fresh(make(nullptr));
  // PyDict_SetDefaultRef sets `found` to whatever the dictionary holds afterwards, `fresh` or a
  // table that was filed in the meantime. Returning `found` rather than `fresh` therefore gives
  // the caller the table that others will also see.
  if (!fresh || PyDict_SetDefaultRef(dict, loc, fresh.get(), &found) < 0) return nullptr;
  return found;
}

// Adds `key` to the set of its location in _fPendingDbDeletesByLoc.
int QueueDbDelete(Store* self, PyObject* key, PyObject* loc) {
  // The keys of a location form a set, so removing the same key twice before a write leads to one
  // row deletion. SendPendingDeletes drains the set on the next write of the file.
  PyObject* by_loc = DictField(self->_fPendingDbDeletesByLoc);
  if (!by_loc) return -1;
  Ref keep = Ref::borrow(by_loc);
  Ref keys(FiledTable(by_loc, loc, PySet_New));
  return keys ? PySet_Add(keys.get(), key) : -1;
}

// Takes the key's record out of its file's write queue and keeps two invariants:
// _fToWriteRecordCount is the sum of the sizes of the per-file tables, and a table that runs empty
// leaves _fToWriteByLoc. Returns 0 both when a record was dropped and when none was queued, -1
// with an exception set. With 2 records queued for a file and 5 in all, the first removal gives 1
// and 4, the second gives 3 and drops the file's table.
int Store_DiscardFromToWrite(Store* self, PyObject* key) {
  CScope* scope = ForScope(key);
  if (!scope) return -1;
  PyObject* queue = DictField(self->_fToWriteByLoc);
  if (!queue) return -1;
  Ref keep = Ref::borrow(queue), loc = Ref::borrow(scope->loc);
  Ref queued(DictGet(queue, loc.get()));
  if (!queued) return -1;
  if (queued.get() == Py_None) return 0;
  if (!DictField(queued.get())) return -1;
  const int removed = DictDiscard(queued.get(), key);
  // An absent key ends here with 0 before the count is touched; lowering it for a key that was not
  // queued would make the total drift from the tables.
  if (removed <= 0) return removed;
  self->_fToWriteRecordCount -= 1;
  if (PyDict_GET_SIZE(queued.get()) != 0) return 0;
  // WriteOneFileToDatabase and GetToWriteCount read a missing table as nothing queued. An empty
  // table left behind would keep the file from taking the early exit of the write.
  if (DictDiscard(queue, loc.get()) < 0) return -1;
  // The location's hash may have queued records in the table meanwhile: it goes back.
  if (PyDict_GET_SIZE(queued.get()) == 0) return 0;
  PyObject* refiled = nullptr;
  if (PyDict_SetDefaultRef(queue, loc.get(), queued.get(), &refiled) < 0) return -1;
  Py_DECREF(refiled);
  return 0;
}

// Enters `record` in its file's write queue under `key`, the newer record replacing a
// queued one.
int QueueWrite(Store* self, PyObject* key, PyObject* loc, PyObject* record) {
  PyObject* queue = DictField(self->_fToWriteByLoc);
  if (!queue) return -1;
  Ref keep = Ref::borrow(queue);
  Ref queued(FiledTable(queue, loc, [](PyObject*) { return PyDict_New(); }));
  if (!queued || !DictField(queued.get())) return -1;
  // The total grows by the change in size, not by one per call. A new key in a table of 3 adds 4 -
  // 3 = 1, while a newer record under a queued key adds 3 - 3 = 0.
  const Py_ssize_t before = PyDict_GET_SIZE(queued.get());
  if (PyDict_SetItem(queued.get(), key, record) < 0) return -1;
  self->_fToWriteRecordCount += PyDict_GET_SIZE(queued.get()) - before;
  return 0;
}

// Puts a record in the main dictionary, then brings the write queue in line with it. The result
// tells how the record compares with the one it replaced; -2 reports a failure with an exception
// set. Callers in C++ test for a negative result, since the codes for the comparison are not
// negative.
int Store_StoreSerializedRecord(Store* self, PyObject* record_obj) {
  // The type test that follows deals with None again, so the function does not rest on the
  // debugging check alone to stop it.
  if (!extkit::DebugCheck(record_obj != Py_None)) return -2;
  if (!IsRecord(record_obj)) {
    extkit::RaiseNoneOrCannotConvert(record_obj, "key", "_CSerializedRecord");
    return -2;
  }
  // The caller may hold the record through a container that Python code run below can change. The
  // record and its key are therefore held for the whole call.
  Ref keep_record = Ref::borrow(record_obj);
  _CSerializedRecord* record = AsRecord(record_obj);
  Ref key = Ref::borrow(record->key);
  if (!CheckKeyArg(key.get(), "key")) return -2;
  UsageDict* main = UsageField(self->_fRecordsByForScope);
  if (!main) return -2;
  Ref keep_main = Ref::borrow(Obj(main));
  // SetValue hands back the value it replaced, or None when the key was new. That earlier record
  // is what the new one is compared with, so the two steps cannot be swapped without a separate
  // look-up.
  Ref prev(UVt(main)->SetValue(main, key.get(), record_obj));
  if (!prev) return -2;
  // A key without an earlier record reports kInfoChanged, so a first store looks to the caller
  // like a change of content.
  const int result = prev.get() == Py_None ? kInfoChanged
                                           : record->vtab->IsEquivalent(record, prev.get());
  if (result < 0) return -2;
  CScope* scope = ForScope(key.get());
  if (!scope) return -2;
  Ref loc = Ref::borrow(scope->loc);
  // A record that needs no writing still has to cancel a queued one of the same key: the queued
  // record has just been replaced in the main dictionary, and saving it later would write
  // superseded data. This is also why a row read from the database must not be stored over an
  // unwritten record without PutBack restoring the latter.
  const int r = record->to_write ? QueueWrite(self, key.get(), loc.get(), record_obj)
                                 : SVt(self)->_DiscardFromToWrite(self, key.get());
  return r < 0 ? -2 : result;
}

// Drops the key from the three dictionaries and the write queue, and with `remove_from_db` also
// queues the deletion of its row. Returns 1 when the main dictionary held a record and 0 when it
// did not, even if a side store had one; -2 reports a failure. The row itself stays in the
// database until the file is next written.
int Store_RemoveRecordForKey(Store* self, PyObject* key, int remove_from_db) {
  Ref keep_key = Ref::borrow(key);
  UsageDict* d[3];
  Ref keep[3];
  if (!Dicts(self, d, keep)) return -2;
  Ref removed(UVt(d[0])->DiscardValueForKey(d[0], key));
  if (!removed) return -2;
  for (int i = 1; i < 3; ++i) {
    Ref side(UVt(d[i])->DiscardValueForKey(d[i], key));
    if (!side) return -2;
  }
  if (SVt(self)->_DiscardFromToWrite(self, key) < 0) return -2;
  if (remove_from_db) {
    CScope* scope = ForScope(key);
    if (!scope || QueueDbDelete(self, key, scope->loc) < 0) return -2;
  }
  return removed.get() != Py_None;
}

// Ends the record's life in the database while look-ups can still find it in memory. The copy in
// the unwritten side store goes too, since it was kept there for a write that is no longer wanted.
// A key without a record in the main dictionary still gets its row deletion queued.
int Store_RetireRecordDbState(Store* self, PyObject* key) {
  Ref keep_key = Ref::borrow(key);
  UsageDict* d[3];
  Ref keep[3];
  if (!Dicts(self, d, keep)) return -1;
  Ref side(UVt(d[1])->DiscardValueForKey(d[1], key));
  if (!side || SVt(self)->_DiscardFromToWrite(self, key) < 0) return -1;
  Ref record(UVt(d[0])->GetValueForKey(d[0], key, 0));
  if (!record) return -1;
  if (record.get() != Py_None) {
    if (!IsRecord(record.get())) {
      extkit::RaiseCannotConvert(record.get(), "_CSerializedRecord");
      return -1;
    }
    // Clearing the flag matters for a later Trim: SetAside would otherwise move the record to the
    // unwritten side store as if its write were still due.
    AsRecord(record.get())->to_write = 0;
  }
  CScope* scope = ForScope(key);
  if (!scope) return -1;
  return QueueDbDelete(self, key, scope->loc);
}

// Searches the main dictionary, then the unwritten records, then the transient ones, and returns
// the first hit. Without `include_trimmed` the search ends after the main dictionary, whatever it
// found. None means not found; null means an exception is set. `move_to_first` is handed to each
// dictionary searched, so a hit can change the usage order that Trim works from.
PyObject* Store_LookupSerializedRecord(Store* self, PyObject* key, int move_to_first,
                                       int include_trimmed) {
  UsageDict* d[3];
  Ref keep[3];
  if (!Dicts(self, d, keep)) return nullptr;
  for (int i = 0; i < 3; ++i) {
    Ref found(UVt(d[i])->GetValueForKey(d[i], key, move_to_first));
    // One test covers the three ways to finish: a failed look-up (null), a hit, and a miss in the
    // last dictionary, which returns the None it was given.
    if (!found || found.get() != Py_None || i == 2) return found.release();
    if (!include_trimmed) return found.release();
  }
  Py_RETURN_NONE;  // not reached
}

// The target of a trim to `count` scopes: floor(3 * count / 4), 0 for negative counts.
Py_ssize_t TrimTarget(Py_ssize_t count) {
  if (count <= 0) return 0;
  // This takes away a quarter rounded up, which equals the floor of three quarters without
  // computing 3 * count, a product that could overflow for a large count. For 10 it is 10 - (2 +
  // 1) = 7, for 8 it is 8 - 2 = 6, and for 1 it is 1 - (0 + 1) = 0.
  return count - (count / 4 + (count % 4 != 0));
}

// A debugging pass over the files of the cache, run after a trim. When the flag is off it returns
// 0 before touching the cache, and a failure to read the flag passes through as -1.
int VerifyScopesWritten(Store* self) {
  const int on = ModuleFlag(N.kVerifyScopesWritten);
  if (on <= 0) return on;
  Ref per_file_dict(PyObject_GetAttr(self->_fInfoCache, N._fPerFileDict));
  if (!per_file_dict) return -1;
  // PyMapping_Values returns a list of its own, so entries may come and go in the cache's
  // dictionary while the check below runs Python code.
  Ref entries(PyMapping_Values(per_file_dict.get()));
  if (!entries) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); ++i) {
    PyObject* entry = PyList_GET_ITEM(entries.get(), i);
    Ref loc(PyObject_GetAttr(entry, N.loc));
    if (!loc) return -1;
    Ref mtime(PyObject_GetAttr(entry, N.disk_mtime));
    if (!mtime || SVt(self)->_DbgCheckAllScopeNames(self, loc.get(), mtime.get(), 1) < 0) {
      return -1;
    }
  }
  return 0;
}

// Sets the records of one trimmed scope aside: transient ones, then unwritten ones,
// each to its side store; the others are dropped.
int SetAside(UsageDict* transient, UsageDict* unwritten, PyObject* values) {
  if (!DictField(values)) return -1;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(values, &pos, &key, &value)) {
    Ref k = Ref::borrow(key), v = Ref::borrow(value);
    if (!IsRecord(v.get())) {
      extkit::RaiseCannotConvert(v.get(), "_CSerializedRecord");
      return -1;
    }
    _CSerializedRecord* record = AsRecord(v.get());
    // The transient test comes first, so a transient record that is also marked to be written goes
    // to the transient store. An unwritten record stays in the write queue as well; the side store
    // is what lets look-ups and GetDatabaseReadNeeded still find it. A record with neither mark
    // loses its place in memory here.
    UsageDict* side = record->vtab->IsTransient(record) ? transient
                      : record->to_write                ? unwritten
                                                        : nullptr;
    if (!side) continue;
    Ref prev(UVt(side)->SetValue(side, k.get(), v.get()));
    if (!prev) return -1;
  }
  return 0;
}

// Shrinks the main dictionary when it holds `count` scopes or more, with -1 standing for
// fMaxRecordCount. The unit is the scope, and a popped scope takes its records with it. With a
// count of 100, a store of 99 scopes is left alone and one of 100 goes down to 75, so that the
// stores that follow do not each cause a trim. A count of 0 empties the dictionary.
int Store_Trim(Store* self, Py_ssize_t count) {
  if (count == -1) count = self->fMaxRecordCount;
  UsageDict* d[3];
  Ref keep[3];
  if (!Dicts(self, d, keep)) return -1;
  Py_ssize_t n = UVt(d[0])->Length(d[0]);
  if (n < 0) return -1;
  if (n < count) return 0;
  const Py_ssize_t target = TrimTarget(count);
  while (n > target) {
    // Scopes leave from the end opposite to the one that `move_to_first` moves them to, so those
    // used least recently go first. The pair is the scope and its dictionary of records, and it is
    // already out of the main dictionary when SetAside sorts the records.
    Ref pair(UVt(d[0])->PopLastItem(d[0]));
    if (!pair || RecordCacheEvent(N.serialized_store, N.trim_scope, 1) < 0 ||
        SetAside(d[2], d[1], PyTuple_GET_ITEM(pair.get(), 1)) < 0) {
      return -1;
    }
    // The length is read again rather than counted down, because the steps of the loop can run
    // Python code that stores or removes records.
    n = UVt(d[0])->Length(d[0]);
    if (n < 0) return -1;
  }
  return VerifyScopesWritten(self);
}

// Withdraws the pending discard pass from the idle loop.
int CancelDiscardPass(Store* self) {
  // None in this field means that no pass is scheduled, so the function can be called at any time.
  // The tag is forgotten once the idle loop has dropped the pass; if that call fails, the tag
  // stays and a later attempt can use it again.
  if (self->_fScheduledIdleToMaybeDiscardLocs == Py_None) return 0;
  Ref remove(TimeoutFunction(N.idle_remove));
  if (!remove) return -1;
  Ref r(PyObject_CallOneArg(remove.get(), self->_fScheduledIdleToMaybeDiscardLocs));
  if (!r) return -1;
  extkit::SetField(self->_fScheduledIdleToMaybeDiscardLocs, Py_None);
  return 0;
}

// Empties what the store holds in memory but leaves _fPendingDbDeletesByLoc alone, since those
// deletions concern rows that are still in the database. It also serves as _destroy_impl, so it
// runs at the end of the store's life as well as for a plain reset. The dictionaries are cleared
// before the noted files and the scheduled pass: should clearing the main one signal a removed
// file, the handler adds to both, and the steps below undo that.
int Store_Clear(Store* self) {
  UsageDict* d[3];
  Ref keep[3];
  if (!Dicts(self, d, keep)) return -1;
  for (UsageDict* u : d) {
    if (UVt(u)->Clear(u) < 0) return -1;
  }
  // The three containers are fetched before any of them is emptied, so a field that was already
  // cleared raises while the queue and its count still agree.
  Ref queue = Ref::borrow(DictField(self->_fToWriteByLoc));
  if (!queue) return -1;
  Ref tokens = Ref::borrow(DictField(self->_fPerFileTokensByLoc));
  if (!tokens) return -1;
  Ref discard = Ref::borrow(SetField(self->_fMaybeDiscardLocs));
  if (!discard) return -1;
  PyDict_Clear(queue.get());
  PyDict_Clear(tokens.get());
  // The total has to be reset together with the queue it counts, or GetToWriteCount without a
  // location would report writes that no longer exist.
  self->_fToWriteRecordCount = 0;
  if (PySet_Clear(discard.get()) < 0) return -1;
  return CancelDiscardPass(self);
}

// Adds the scopes of `loc` in a side store to `set`.
int AddScopesOf(UsageDict* d, PyObject* loc, PyObject* set) {
  // GetScopeDictForLoc gives a dictionary keyed by scope, or None for a file that this store knows
  // nothing of; the latter adds nothing and is no error.
  Ref scopes(UVt(d)->GetScopeDictForLoc(d, loc));
  if (!scopes) return -1;
  if (scopes.get() == Py_None) return 0;
  Py_ssize_t pos = 0;
  PyObject* scope;
  while (PyDict_Next(scopes.get(), &pos, &scope, nullptr)) {
    if (PySet_Add(set, scope) < 0) return -1;
  }
  return 0;
}

// Collects the scopes of a file in a set, so a scope with records both in the main dictionary and
// in a side store appears once. The main dictionary's answer is a new set and is extended in
// place.
PyObject* Store_GetScopesForLoc(Store* self, PyObject* loc, int include_trimmed) {
  UsageDict* d[3];
  Ref keep[3];
  if (!Dicts(self, d, keep)) return nullptr;
  Ref set(UVt(d[0])->GetScopesForLoc(d[0], loc, 0));
  if (!set) return nullptr;
  if (include_trimmed && (AddScopesOf(d[1], loc, set.get()) < 0 ||
                          AddScopesOf(d[2], loc, set.get()) < 0)) {
    return nullptr;
  }
  return set.release();
}

// The ValueError for a specialized scope of the reads; 0 for an unspecialized one.
int CheckUnspecialized(PyObject* scope_obj) {
  auto* scope = reinterpret_cast<CScope*>(scope_obj);
  const int specialized = scope->vtab->IsSpecialized(scope);
  // A failing IsSpecialized and a specialized scope both end in -1. In the first case the
  // exception is already set, in the second the ValueError below is raised with the unspecialized
  // name, so that the caller can see which scope to ask for.
  if (specialized <= 0) return specialized < 0 ? -1 : 0;
  Ref name(symrec::CScope_UnspecializedName(scope));
  if (!name) return -1;
  PyErr_Format(PyExc_ValueError,
               "serialized store requires an unspecialized scope: %S (unspecialized %R)",
               scope_obj, name.get());
  return -1;
}

// Gathers the records of one scope from the three dictionaries into a list that belongs to the
// caller: main records first, then unwritten ones, then transient ones. A scope without records
// gives an empty list, not None.
PyObject* Store_GetRecordsForScope(Store* self, PyObject* scope, int) {
  if (CheckUnspecialized(scope) < 0) return nullptr;
  UsageDict* d[3];
  Ref keep[3];
  if (!Dicts(self, d, keep)) return nullptr;
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (UsageDict* u : d) {
    Ref values(UVt(u)->GetValueDictForScope(u, scope));
    if (!values) return nullptr;
    if (values.get() == Py_None) continue;
    if (!DictField(values.get())) return nullptr;
    Py_ssize_t pos = 0;
    PyObject* record;
    while (PyDict_Next(values.get(), &pos, nullptr, &record)) {
      if (PyList_Append(list.get(), record) < 0) return nullptr;
    }
  }
  return list.release();
}

// Adds up the lengths of the scope's dictionaries without building a list, so it costs little for
// a large scope. -1 reports a failure, which is distinct from the count 0 of an unknown scope.
Py_ssize_t Store_GetRecordCountForScope(Store* self, PyObject* scope, int) {
  if (CheckUnspecialized(scope) < 0) return -1;
  UsageDict* d[3];
  Ref keep[3];
  if (!Dicts(self, d, keep)) return -1;
  Py_ssize_t total = 0;
  for (UsageDict* u : d) {
    Ref values(UVt(u)->GetValueDictForScope(u, scope));
    if (!values) return -1;
    if (values.get() == Py_None) continue;
    const Py_ssize_t n = PyObject_Length(values.get());
    if (n < 0) return -1;
    total += n;
  }
  return total;
}

// Walks the scopes that GetScopesForLoc returned and joins their record lists. The set of scopes
// is a snapshot: a scope whose records go away during the walk adds an empty list. Scopes come in
// set order, so the order of the result carries no meaning.
PyObject* Store_GetRecordsForLoc(Store* self, PyObject* loc, int include_trimmed) {
  Ref scopes(SVt(self)->GetScopesForLoc(self, loc, include_trimmed));
  if (!scopes) return nullptr;
  Ref it(PyObject_GetIter(scopes.get()));
  if (!it) return nullptr;
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  while (Ref scope{PyIter_Next(it.get())}) {
    Ref records(SVt(self)->GetRecordsForScope(self, scope.get(), 1));
    if (!records) return nullptr;
    const Py_ssize_t end = PyList_GET_SIZE(list.get());
    // Assigning to the empty slice at the end appends the whole list in one step. With 3 records
    // so far, the slice 3 to 3 is replaced by the new ones.
    if (PyList_SetSlice(list.get(), end, end, records.get()) < 0) return nullptr;
  }
  // PyIter_Next returns null at the end and on failure alike, so the error indicator decides
  // whether the list is complete.
  if (PyErr_Occurred()) return nullptr;
  return list.release();
}

// Forgets a file's records in the three dictionaries and its write queue. Queued row deletions and
// the token table are left as they are; InvalidatePerFileTokensForLoc is the separate step for the
// table. A file that is not known is no error.
int Store_RemoveRecordsForLoc(Store* self, PyObject* loc) {
  Ref keep_loc = Ref::borrow(loc);
  UsageDict* d[3];
  Ref keep[3];
  if (!Dicts(self, d, keep)) return -1;
  for (UsageDict* u : d) {
    if (UVt(u)->RemoveValuesForLoc(u, loc) < 0) return -1;
  }
  PyObject* queue = DictField(self->_fToWriteByLoc);
  if (!queue) return -1;
  Ref keep_queue = Ref::borrow(queue);
  Ref queued(DictGet(queue, loc));
  if (!queued) return -1;
  if (queued.get() == Py_None) return 0;
  // Counted after the removal, whose hash may queue more in the table meanwhile.
  if (DictDiscard(queue, loc) < 0) return -1;
  const Py_ssize_t n = PyObject_Length(queued.get());
  if (n < 0) return -1;
  // The file's table left the queue as a whole, so the total falls by its size. With 7 queued in
  // all and 3 of them for this file, 4 remain.
  self->_fToWriteRecordCount -= n;
  return 0;
}

// The class is looked up by name in the module's dictionary at the time of use. A missing name
// gives null without an exception, which the caller has to turn into one.
PyObject* PerFileEntryType() {
  return PyDict_GetItemWithError(gState.module_dict, N.per_file_entry);  // borrowed
}

// Asks the owning cache for the entry of a file through its Python method and checks the class of
// the answer, since other functions here cast it to the C struct and write to its fields. None
// passes through unchecked: with `create` false it stands for a file that has no entry.
PyObject* Store_GetPerFile(Store* self, PyObject* loc, int create) {
  Ref cache = Ref::borrow(self->_fInfoCache);
  Ref entry(PyObject_CallMethodObjArgs(cache.get(), N._GetPerFile, loc,
                                       create ? Py_True : Py_False, nullptr));
  if (!entry || entry.get() == Py_None) return entry.release();
  PyObject* type = PerFileEntryType();
  if (!type) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "no _CPerFileEntry class");
    return nullptr;
  }
  if (!PyObject_TypeCheck(entry.get(), reinterpret_cast<PyTypeObject*>(type))) {
    extkit::RaiseCannotConvert(entry.get(), "_CPerFileEntry");
    return nullptr;
  }
  return entry.release();
}

// Notes a file for the idle pass and schedules that pass when none is waiting. However many files
// are noted before the loop becomes idle, one pass handles them together; the set also absorbs a
// file that is noted twice.
int Store_MaybeDiscardLocInIdle(Store* self, PyObject* loc) {
  Ref noted = Ref::borrow(SetField(self->_fMaybeDiscardLocs));
  if (!noted || PySet_Add(noted.get(), loc) < 0) return -1;
  if (self->_fScheduledIdleToMaybeDiscardLocs != Py_None) return 0;
  Ref add(TimeoutFunction(N.idle_add));
  if (!add) return -1;
  // The bound method holds a reference to the store, so the store lives at least as long as the
  // idle loop keeps the method. CancelDiscardPass is what ends this before the pass has run.
  Ref pass(PyObject_GetAttr(Obj(self), N.idle_method));
  if (!pass) return -1;
  Ref tag(PyObject_CallOneArg(add.get(), pass.get()));
  if (!tag) return -1;
  extkit::SetField(self->_fScheduledIdleToMaybeDiscardLocs, tag.get());
  return 0;
}

// Writes what is pending for the noted files and then offers them to the cache, which decides in
// MaybeDiscardPerFile whether the entry goes. The tag is reset first, because this pass is no
// longer pending: a file noted while it runs must be able to schedule another one.
int Store_IdleToMaybeDiscardLocs(Store* self) {
  extkit::SetField(self->_fScheduledIdleToMaybeDiscardLocs, Py_None);
  Ref fresh(PySet_New(nullptr));
  if (!fresh) return -1;
  // The set changes hands without touching reference counts: `taken` takes over the field's
  // reference and the field receives the fresh set. Nothing is called between the two assignments,
  // so no one sees the field without a valid set. The loop then walks a set that later notes do
  // not reach; adding to a set during iteration would raise.
  Ref taken(self->_fMaybeDiscardLocs);
  self->_fMaybeDiscardLocs = fresh.release();
  Ref it(PyObject_GetIter(taken.get()));
  if (!it) return -1;
  while (Ref loc{PyIter_Next(it.get())}) {
    // The entry is looked up without creating it: a file that the cache no longer knows has
    // nothing to write and nothing to discard.
    Ref per_file(SVt(self)->_GetPerFile(self, loc.get(), 0));
    if (!per_file) return -1;
    if (per_file.get() == Py_None) continue;
    // The write has to come before the offer, because it reads the entry's flags, scans done and
    // checksum. Once the cache has dropped the entry, that state would no longer be at hand for
    // the queued records.
    if (SVt(self)->WriteOneFileToDatabase(self, per_file.get()) < 0) return -1;
    Ref cache = Ref::borrow(self->_fInfoCache);
    Ref r(PyObject_CallMethodOneArg(cache.get(), N.MaybeDiscardPerFile, loc.get()));
    if (!r) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

// ---------------------------------------------------------------------------
// The database side: the write queue, the token tables and the writing of one file.

Entry* AsEntry(PyObject* o) { return reinterpret_cast<Entry*>(o); }

// The owning cache's database object, `_fAnaMgr.fAnalysisDb`, reached at each use.
PyObject* Database(Store* self) {
  Ref cache = Ref::borrow(self->_fInfoCache);
  Ref mgr(PyObject_GetAttr(cache.get(), N._fAnaMgr));
  if (!mgr) return nullptr;
  return PyObject_GetAttr(mgr.get(), N.fAnalysisDb);
}

// The first entry of the cache's fScanNames: the primary scan name.
PyObject* PrimaryScanName(Store* self) {
  Ref cache = Ref::borrow(self->_fInfoCache);
  Ref names(PyObject_GetAttr(cache.get(), N.fScanNames));
  if (!names) return nullptr;
  return PySequence_GetItem(names.get(), 0);
}

Py_ssize_t Store_GetToWriteCount(Store* self, PyObject* loc) {
  // Without a location the running total is returned, with no walk over the files. With one, the
  // size of that file's table is the answer.
  if (loc == Py_None) return self->_fToWriteRecordCount;
  PyObject* queue = DictField(self->_fToWriteByLoc);
  if (!queue) return -1;
  Ref keep = Ref::borrow(queue);
  Ref queued(DictGet(queue, loc));
  if (!queued) return -1;
  return queued.get() == Py_None ? 0 : PyObject_Length(queued.get());
}

// The file's table in memory (new reference), None when there is none.
PyObject* TokensInMemory(Store* self, PyObject* loc) {
  PyObject* tables = DictField(self->_fPerFileTokensByLoc);
  if (!tables) return nullptr;
  Ref keep = Ref::borrow(tables);
  Ref found(DictGet(tables, loc));
  // The table is cast to a C struct by the callers, so its class is checked here, once for all of
  // them. None is let through and means that no table is loaded.
  if (found && found.get() != Py_None && !gImp.per_file_tokens.IsInstance(found.get())) {
    extkit::RaiseCannotConvert(found.get(), "CPerFileTokens");
    return nullptr;
  }
  return found.release();
}

factcodec::CPerFileTokens* AsTokens(PyObject* o) {
  return reinterpret_cast<factcodec::CPerFileTokens*>(o);
}

// A stored table that does not decode: the file's serialized records, coded against
// it, leave memory, and its entry is set to clear the old rows and rescan, so no old
// blob is ever read against the table that replaces it.
// What a damaged database value raises when it is decoded: any value can be stored in
// any column, so these mean the file's data is damaged, not that the code is wrong.
bool DamagedValueError() {
  // An exception must be set when this is called, as PyErr_ExceptionMatches looks at the current
  // one. Subclasses match too, so a UnicodeDecodeError counts as damage by way of ValueError.
  // Other errors, such as a MemoryError, do not match and are passed on by the callers.
  return PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError) ||
         PyErr_ExceptionMatches(PyExc_AssertionError) ||
         PyErr_ExceptionMatches(PyExc_OverflowError);
}

// Forgets the file's data, read and in the database, so that it is scanned again; one
// line says that `what` of it was damaged.
int ForgetDamagedFile(Store* self, PyObject* loc, const char* what) {
  Ref text(PyUnicode_FromFormat("Corrupt %s for %R; will rescan", what, loc));
  if (!text || PrintText(text.get()) < 0) return -1;
  // Records in memory go first, including queued ones: they were coded against the data being
  // given up, and a later write must not save them again.
  if (SVt(self)->RemoveRecordsForLoc(self, loc) < 0) return -1;
  // The entry is created if need be, because it is what carries the request to clear the rows to
  // the next WriteOneFileToDatabase.
  Ref entry(SVt(self)->_GetPerFile(self, loc, 1));
  if (!entry) return -1;
  if (entry.get() == Py_None) return 0;
  Entry* e = AsEntry(entry.get());
  e->clear_db = 1;
  // The damaged rows stay in the database until the next write clears them. With no names listed,
  // GetDatabaseReadNeeded and ReadUnreadRecordsFromDb find nothing to read for the file, so the
  // same damage is not met again in the meantime.
  extkit::SetField(e->all_db_scope_names, gState.kEmptyFrozenset);
  return e->vtab->SetScansDone(e, N.empty);
}

// Returns the token table that the file's records are coded against: the one in memory if there is
// one, otherwise the one decoded from the database, otherwise an empty table after damage. The
// file is the one of the key's for_scope. The result is a new reference to the table filed in
// _fPerFileTokensByLoc, so records built from it and records read through it share their tokens.
PyObject* Store_PerFileTokensForKey(Store* self, PyObject* key, PyObject* disk_mtime) {
  CScope* scope = ForScope(key);
  if (!scope) return nullptr;
  Ref loc = Ref::borrow(scope->loc);
  Ref tokens(TokensInMemory(self, loc.get()));
  if (!tokens || tokens.get() != Py_None) return tokens.release();
  Ref keep_ser;
  factcodec::CScopeRecSerializer* ser = CacheSerializer(self->_fInfoCache, &keep_ser);
  if (!ser) return nullptr;
  Ref db(Database(self));
  if (!db) return nullptr;
  Ref data(PyObject_CallMethodObjArgs(db.get(), N.ReadFileTokenData, loc.get(), disk_mtime,
                                      nullptr));
  // A read that fails and a table that does not decode are damage alike.
  tokens.reset(data ? ser->vtab->DecodeTokenTable(ser, data.get()) : nullptr);
  if (!tokens) {
    // A different kind of error leaves the function with its exception in place. For damage the
    // exception must be cleared before the calls below, which run Python code and expect no error
    // to be pending.
    if (!DamagedValueError()) return nullptr;
    PyErr_Clear();
    tokens.reset(PyObject_CallNoArgs(Obj(gImp.per_file_tokens.type)));
    if (!tokens || ForgetDamagedFile(self, loc.get(), "token table") < 0) return nullptr;
  }
  // The field is read here and not at the start, since the database and the decoder ran Python
  // code in between.
  PyObject* tables = DictField(self->_fPerFileTokensByLoc);
  if (!tables) return nullptr;
  Ref keep_tables = Ref::borrow(tables);
  // A table made while the database ran Python code (by a store, which read the same
  // rows first) is the one its records were built with: it stays.
  PyObject* kept = nullptr;
  if (PyDict_SetDefaultRef(tables, loc.get(), tokens.get(), &kept) < 0) return nullptr;
  return kept;
}

// Gives the token tables that a save has to carry: a list with one pair of location and encoded
// bytes, or an empty list when no table is loaded or NeedsWrite finds nothing new.
// WriteOneFileToDatabase passes the list on as it is, and walks it again after the save to mark
// what was written.
PyObject* Store_FileTokensToWriteForLoc(Store* self, PyObject* loc) {
  Ref tokens(TokensInMemory(self, loc));
  if (!tokens) return nullptr;
  Ref list(PyList_New(0));
  if (!list || tokens.get() == Py_None) return list.release();
  factcodec::CPerFileTokens* t = AsTokens(tokens.get());
  const int needs = t->vtab->NeedsWrite(t);
  if (needs <= 0) return needs < 0 ? nullptr : list.release();
  Ref keep_ser;
  factcodec::CScopeRecSerializer* ser = CacheSerializer(self->_fInfoCache, &keep_ser);
  if (!ser) return nullptr;
  Ref bytes(ser->vtab->EncodeTokenTable(ser, t));
  if (!bytes) return nullptr;
  Ref pair(PyTuple_Pack(2, loc, bytes.get()));
  if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
  return list.release();
}

// A file without a loaded table is no error. After this, the next PerFileTokensForKey for the file
// goes to the database again.
int Store_InvalidatePerFileTokensForLoc(Store* self, PyObject* loc) {
  PyObject* tables = DictField(self->_fPerFileTokensByLoc);
  if (!tables) return -1;
  Ref keep = Ref::borrow(tables);
  return DictDiscard(tables, loc) < 0 ? -1 : 0;
}

// The first five fields of the key's database row: the row deletion tuple.
PyObject* RowKeyTuple(PyObject* key) {
  CScope* for_scope = ForScope(key);
  if (!for_scope) return nullptr;
  PyObject* scanned = reinterpret_cast<CScopeRecKey*>(key)->scanned_scope;
  // The scanned scope is about to be read as a C struct, so its class is tested first; the error
  // has the wording Python would give for a missing attribute.
  if (!IsScope(scanned)) {
    PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute 'loc'",
                 Py_TYPE(scanned)->tp_name);
    return nullptr;
  }
  CScope* s = reinterpret_cast<CScope*>(scanned);
  return PyTuple_Pack(5, for_scope->loc, for_scope->name,
                      reinterpret_cast<CScopeRecKey*>(key)->scan_name, s->loc, s->name);
}

// Sends the file's queued deletions before its rows.  They leave the store only once the database
// took them, so a failed call sends them again with the next write; keys queued while
// the call ran stay.
int SendPendingDeletes(Store* self, PyObject* db, PyObject* loc, PyObject* pending) {
  // The keys are copied to a list because the set can change while the database runs Python code.
  // The copy also tells afterwards which keys were sent: with A and B sent and C queued during the
  // call, C alone is left.
  Ref sent(PySequence_List(pending));
  if (!sent) return -1;
  Ref rows(PyList_New(PyList_GET_SIZE(sent.get())));
  if (!rows) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sent.get()); ++i) {
    PyObject* key = PyList_GET_ITEM(sent.get(), i);
    if (!IsKey(key)) {
      extkit::RaiseCannotConvert(key, "CScopeRecKey");
      return -1;
    }
    PyObject* row = RowKeyTuple(key);
    if (!row) return -1;
    // PyList_SET_ITEM takes over the reference to the row. Slots that are not filled yet are null,
    // which the list tolerates when an early return frees it.
    PyList_SET_ITEM(rows.get(), i, row);
  }
  Ref r(PyObject_CallMethodOneArg(db, N.DeleteRecords, rows.get()));
  // The count goes up before the result is looked at, since a call that failed may still have
  // changed rows. StoreRows then treats rows it holds as outdated rather than risk storing deleted
  // ones.
  ++gDatabaseChanges;
  if (!r) return -1;
  PyObject* by_loc = DictField(self->_fPendingDbDeletesByLoc);
  if (!by_loc) return -1;
  Ref keep = Ref::borrow(by_loc);
  // The set is looked up again, as the one passed in may have been dropped or replaced during the
  // call.
  Ref now(DictGet(by_loc, loc));
  if (!now) return -1;
  if (now.get() == Py_None) return 0;
  if (!SetField(now.get())) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sent.get()); ++i) {
    if (PySet_Discard(now.get(), PyList_GET_ITEM(sent.get(), i)) < 0) return -1;
  }
  // An empty set is removed so that the next write finds None for the file and can take its early
  // exit.
  return PySet_GET_SIZE(now.get()) == 0 && DictDiscard(by_loc, loc) < 0 ? -1 : 0;
}

// The truth of a database answer.
int Answer(PyObject* db, PyObject* method, std::initializer_list<PyObject*> args,
           PyObject* kwnames = nullptr) {
  // There is room for the database object and seven arguments. Names in `kwnames` belong to the
  // last values, and the count passed on covers the database object and the positional ones. For
  // SaveDataForFile that is 7 values with 1 name, so 6 are positional and the checksum goes by
  // keyword. Returns 1 or 0 for the truth of the answer, -1 on failure.
  PyObject* argv[8];
  size_t n = 0;
  argv[n++] = db;
  for (PyObject* a : args) argv[n++] = a;
  const size_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  Ref r(PyObject_VectorcallMethod(method, argv, n - nkw,
                                  kwnames));
  if (!r) return -1;
  return PyObject_IsTrue(r.get());
}

int DbgCheck(Store* self, PyObject* loc, PyObject* mtime, int check_file) {
  return SVt(self)->_DbgCheckAllScopeNames(self, loc, mtime, check_file);
}

// A debugging check: the module scope must be among the file's database names once
// scans are done, or the next read would find the file without its module.
int CheckModuleScopeWritten(Store* self, PyObject* db, Entry* e, PyObject* mtime,
                            PyObject* rows) {
  Ref primary(PrimaryScanName(self));
  if (!primary) return -1;
  Ref answer(PyObject_CallMethodObjArgs(db, N.ReadScopeNames, e->loc, primary.get(), mtime,
                                        nullptr));
  if (!answer) return -1;
  Ref names(PySequence_GetItem(answer.get(), 0));
  if (!names) return -1;
  const int found = PySequence_Contains(names.get(), N.empty);
  if (found != 0) return found < 0 ? -1 : 0;
  // Printing runs Python code that could replace these fields of the entry, so the values to be
  // shown are held first. A missing module scope is reported and the write goes on; -1 is returned
  // when a database call or the printing itself fails.
  Ref keep_done = Ref::borrow(e->fScansDone), keep_loc = Ref::borrow(e->loc);
  Ref head(PyUnicode_FromString(
      "__WriteOneFileToDatabase error: global scope not in db when scans_done != ''"));
  if (!head || PrintText(head.get()) < 0 || PrintLine("loc = ", keep_loc.get()) < 0 ||
      PrintLine("scans done = ", keep_done.get()) < 0 ||
      PrintLine("names_in_db = ", names.get()) < 0 || PrintLine("to_write_list = ", rows) < 0) {
    return -1;
  }
  return 0;
}

// Clears the file's database data; the queued records wait for the next write, which
// then carries the whole token table.
int ClearFileData(Store* self, PyObject* db, Entry* e, PyObject* mtime) {
  Ref loc = Ref::borrow(e->loc);
  if (DbgCheck(self, loc.get(), mtime, 0) < 0) return -1;
  Ref locs(PyList_New(1));
  if (!locs) return -1;
  PyList_SET_ITEM(locs.get(), 0, Py_NewRef(loc.get()));
  const int ok = Answer(db, N.ClearInfoForFiles, {locs.get()});
  ++gDatabaseChanges;
  // A false answer leaves clear_db set and the other state as it was, so the next write of the
  // file tries the clearing again.
  if (ok <= 0) return ok;
  e->clear_db = 0;
  // The name set follows the database: with the rows gone, no scope of the file can be read back,
  // and GetDatabaseReadNeeded must not ask for one.
  extkit::SetField(e->all_db_scope_names, gState.kEmptyFrozenset);
  const int scans = PyObject_IsTrue(e->fScansDone);
  if (scans < 0) return -1;
  // The clearing also removed the stored scans done. The entry still has them, so they are marked
  // as owed and the next write has something to do even if no record is queued.
  if (scans) e->fScansDoneNeedsToBeWritten = 1;
  Ref tokens(TokensInMemory(self, loc.get()));
  if (!tokens) return -1;
  if (tokens.get() == Py_None) return 0;
  // The table in memory stays in use, because the queued records are coded against it. Marked as
  // unpersisted, it is sent whole next time and not just from where the last save ended.
  Ref r(AsTokens(tokens.get())->vtab->MarkUnpersisted(AsTokens(tokens.get())));
  return r ? 0 : -1;
}

// s.add(item) for the entry's set of database names.
int AddName(PyObject* names, PyObject* name) {
  // A plain set is extended directly. Another type goes through its own `add`, which a frozenset
  // lacks; MarkRecordsWritten therefore swaps an empty collection for a new set before it adds
  // names.
  if (PySet_CheckExact(names)) return PySet_Add(names, name);
  Ref r(PyObject_CallMethodOneArg(names, N.add, name));
  return r ? 0 : -1;
}

// The records written (the queue's (key, record) pairs when the rows were made) leave
// the queue and the unwritten side store.  A record queued under the same key while
// the rows were saved (the database runs Python code) is another object and stays
// queued for the next write.
int MarkRecordsWritten(Store* self, Entry* e, PyObject* written) {
  const Py_ssize_t n_names = PyObject_Length(e->all_db_scope_names);
  if (n_names < 0) return -1;
  // An empty collection here can be the shared kEmptyFrozenset that a clearing put in place. It
  // has to be replaced by a set of the entry's own before a name can be added.
  if (n_names == 0) {
    Ref fresh(PySet_New(nullptr));
    if (!fresh) return -1;
    extkit::SetField(e->all_db_scope_names, fresh.get());
  }
  Ref primary(PrimaryScanName(self));
  if (!primary) return -1;
  UsageDict* unwritten = UsageField(self->_fTrimmedToWriteRecordsForScope);
  if (!unwritten) return -1;
  Ref keep_unwritten = Ref::borrow(Obj(unwritten));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(written); ++i) {
    PyObject* pair = PyList_GET_ITEM(written, i);
    PyObject* obj = PyTuple_GET_ITEM(pair, 1);
    if (!IsRecord(obj)) {
      extkit::RaiseCannotConvert(obj, "_CSerializedRecord");
      return -1;
    }
    _CSerializedRecord* record = AsRecord(obj);
    // With the flag down, a later Trim drops the record instead of setting it aside as unwritten.
    record->to_write = 0;
    Ref key = Ref::borrow(PyTuple_GET_ITEM(pair, 0));
    if (!CheckKeyArg(key.get(), "key")) return -1;
    auto* k = reinterpret_cast<CScopeRecKey*>(key.get());
    // The name set lists scopes by the primary scan, the scan name that the debugging check also
    // passes to ReadScopeNames. A row saved for another scan leaves the set alone, or the check
    // would report a mismatch.
    const int is_primary = PyObject_RichCompareBool(k->scan_name, primary.get(), Py_EQ);
    if (is_primary < 0) return -1;
    if (is_primary) {
      CScope* scope = ForScope(key.get());
      Ref names = Ref::borrow(e->all_db_scope_names);
      if (!scope || AddName(names.get(), scope->name) < 0) return -1;
    }
    // The queue and the file's table are fetched again for each record, because comparisons,
    // hashing and the removals in this loop can run Python code that changes them.
    Ref queue = Ref::borrow(DictField(self->_fToWriteByLoc));
    if (!queue) return -1;
    Ref queued(DictGet(queue.get(), e->loc));
    if (!queued) return -1;
    // Three cases: the file has no table any more, so nothing is queued; the table is a dictionary
    // and is asked for the key; or it is something else, and DictField has set the exception.
    Ref now(queued.get() == Py_None ? Py_NewRef(Py_None)
            : DictField(queued.get()) ? DictGet(queued.get(), key.get())
                                      : nullptr);
    if (!now) return -1;
    // The comparison is by identity. If the queue now holds a different object for the key, that
    // one is newer than the saved row and has to remain.
    if (now.get() == obj && SVt(self)->_DiscardFromToWrite(self, key.get()) < 0) return -1;
    Ref side(UVt(unwritten)->GetValueForKey(unwritten, key.get(), 0));
    if (!side) return -1;
    if (side.get() == obj) {
      Ref dropped(UVt(unwritten)->DiscardValueForKey(unwritten, key.get()));
      if (!dropped) return -1;
    }
  }
  return 0;
}

// The files being written, as (store, location).  The database calls of a write run
// Python code, and a second write of the same file begun there would overlap the
// first: a row it saves would be removed by the deletion the first is sending, and a
// deletion it sends would come before the first's save of that row.  Such a write
// leaves the file to the next one.
using WritingFile = UnderWay<Store>;

// Brings the database up to date for one file: queued deletions first, then either a clearing of
// the file's data or a save of the queued rows, scans done and token table. The in-memory state is
// settled once the database has accepted the data, so a false answer or an exception from the save
// leaves the queued records for the next call. A file that is already being written returns 0 at
// once.
int Store_WriteOneFileToDatabase(Store* self, PyObject* per_file) {
  if (!PyObject_TypeCheck(per_file, &gPerFileEntryType)) {
    extkit::RaiseCannotConvert(per_file, "_CPerFileEntry");
    return -1;
  }
  Ref keep_entry = Ref::borrow(per_file);
  Entry* e = AsEntry(per_file);
  Ref loc = Ref::borrow(e->loc);
  const int busy = WritingFile::Held(self, loc.get());
  if (busy != 0) return busy < 0 ? -1 : 0;
  // The object marks the file as being written until the function returns, by whichever path, so
  // an error exit cannot leave the file blocked.
  WritingFile writing(self, loc.get());
  PyObject* queue = DictField(self->_fToWriteByLoc);
  if (!queue) return -1;
  PyObject* deletes = DictField(self->_fPendingDbDeletesByLoc);
  if (!deletes) return -1;
  Ref keep_queue = Ref::borrow(queue), keep_deletes = Ref::borrow(deletes);
  // The table is held by a reference of its own, as removals during the write can take it out of
  // the queue.
  Ref to_write(DictGet(queue, loc.get()));
  if (!to_write) return -1;
  Ref pending(DictGet(deletes, loc.get()));
  if (!pending) return -1;
  // Nothing is owed: no queued record, no clearing, no deletion and no scans done to store.
  // Leaving here spares the database a call for files that have not changed.
  if (to_write.get() == Py_None && !e->clear_db && pending.get() == Py_None &&
      !e->fScansDoneNeedsToBeWritten) {
    return 0;
  }
  Ref db(Database(self));
  if (!db) return -1;
  // A key that was removed and stored again since the last write is in both queues. Deleting first
  // and saving afterwards leaves its new row in place; the other order would delete the row just
  // saved.
  if (pending.get() != Py_None && SendPendingDeletes(self, db.get(), loc.get(),
                                                      pending.get()) < 0) {
    return -1;
  }
  Ref keep_ser;
  factcodec::CScopeRecSerializer* ser = CacheSerializer(self->_fInfoCache, &keep_ser);
  // What is written is the queue as it is now: the rows are made from its pairs, and
  // only those leave the queue once saved.
  if (!ser) return -1;
  // PyDict_Items makes a list of (key, record) tuples that holds its own references.
  // MarkRecordsWritten later compares these very objects with what is queued by then.
  Ref written(to_write.get() == Py_None  ? PyList_New(0)
              : DictField(to_write.get()) ? PyDict_Items(to_write.get())
                                          : nullptr);
  if (!written) return -1;
  Ref rows(PyList_New(PyList_GET_SIZE(written.get())));
  if (!rows) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(written.get()); ++i) {
    PyObject* record = PyTuple_GET_ITEM(PyList_GET_ITEM(written.get(), i), 1);
    PyObject* row = ser->vtab->DatabaseTupleForSerializedRecord(ser, record);
    if (!row) return -1;
    PyList_SET_ITEM(rows.get(), i, row);
  }
  Ref mtime(PyFloat_FromDouble(e->disk_mtime));
  if (!mtime) return -1;
  if (e->clear_db) return ClearFileData(self, db.get(), e, mtime.get()) < 0 ? -1 : 0;
  // Deletions alone need no save. Scans done that are owed do, even with an empty list of rows.
  if (PyList_GET_SIZE(rows.get()) == 0 && !e->fScansDoneNeedsToBeWritten) return 0;
  if (DbgCheck(self, loc.get(), mtime.get(), 0) < 0) return -1;
  Ref tables(SVt(self)->_FileTokensToWriteForLoc(self, loc.get()));
  if (!tables) return -1;
  // The token table as encoded: tokens a store adds while the database runs Python code
  // are not in the saved table, so they stay owed.
  Ref encoded_table(TokensInMemory(self, loc.get()));
  if (!encoded_table) return -1;
  Py_ssize_t encoded = 0;
  if (encoded_table.get() != Py_None) {
    factcodec::CPerFileTokens* table = AsTokens(encoded_table.get());
    // The count is taken after the table was encoded and before the save. If 40 tokens were
    // encoded and a store adds 3 during the save, the written count becomes 40 while the table
    // holds 43, and the next write sees that it has grown.
    encoded = table->vtab->TokenCount(table);
    if (encoded < 0) return -1;
  }
  Ref kwnames(PyTuple_Pack(1, N.eol_checksum));
  if (!kwnames) return -1;
  // `done` is held for the save and for the identity test after it: if the entry's value has been
  // replaced in the meantime, the new one has not been saved.
  Ref done = Ref::borrow(e->fScansDone), checksum = Ref::borrow(e->fEOLBlindChecksum);
  const int ok = Answer(db.get(), N.SaveDataForFile,
                        {loc.get(), rows.get(), done.get(), mtime.get(), tables.get(),
                         checksum.get()},
                        kwnames.get());
  ++gDatabaseChanges;
  // A false answer from the save is not an error. The queue, the flags and the token count are
  // untouched at this point, so the next write offers the same data again.
  if (ok <= 0) return ok;
  Ref seq(PySequence_Fast(tables.get(), "token tables must be a list"));
  if (!seq) return -1;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    Ref pair[2];
    if (!extkit::UnpackExactly(PySequence_Fast_GET_ITEM(seq.get(), i), 2, pair)) return -1;
    Ref tokens(TokensInMemory(self, pair[0].get()));
    if (!tokens) return -1;
    if (tokens.get() == Py_None) continue;
    // The table's written count is set when it is the very object that was encoded. A different
    // table under the same location was filed during the save and none of its tokens are known to
    // be in the database.
    if (pair[0].get() == loc.get() && tokens.get() == encoded_table.get()) {
      AsTokens(tokens.get())->fWrittenCount = encoded;
      continue;
    }
    if (pair[0].get() == loc.get()) continue;  // a table made during the save is owed
    Ref r(AsTokens(tokens.get())->vtab->MarkWritten(AsTokens(tokens.get())));
    if (!r) return -1;
  }
  const int verify = ModuleFlag(N.kVerifyScopesWritten);
  const int scans = verify > 0 ? PyObject_IsTrue(e->fScansDone) : 0;
  if (verify < 0 || scans < 0) return -1;
  if (scans && CheckModuleScopeWritten(self, db.get(), e, mtime.get(), rows.get()) < 0) {
    return -1;
  }
  // Scans done changed during the save stay owed to the next write.
  if (e->fScansDone == done.get()) e->fScansDoneNeedsToBeWritten = 0;
  if (PyList_GET_SIZE(written.get()) && MarkRecordsWritten(self, e, written.get()) < 0) {
    return -1;
  }
  // The second check follows the update of the name set and also looks at the file's own scopes.
  // Run before MarkRecordsWritten, it would find the new rows missing from the names in memory.
  return DbgCheck(self, loc.get(), mtime.get(), 1);
}

// ---------------------------------------------------------------------------
// Reading records back from the database.

// Whether usage dictionary `d` holds `scope` among its file's scopes (the usage order
// stays as it is).
int HoldsScope(UsageDict* d, PyObject* scope) {
  Ref scopes(UVt(d)->GetScopeDictForLoc(d, reinterpret_cast<CScope*>(scope)->loc));
  if (!scopes) return -1;
  return scopes.get() == Py_None ? 0 : PyDict_Contains(scopes.get(), scope);
}

// Decides whether a look-up for the scope has to go to the database. Returns 1 or 0, and -2 on
// failure. A scope that the database does not list gives 0, as does a listed scope that the main
// dictionary already holds.
int Store_GetDatabaseReadNeeded(Store* self, PyObject* scope) {
  if (CheckUnspecialized(scope) < 0) return -2;
  Ref keep_scope = Ref::borrow(scope);
  UsageDict* d[3];
  Ref keep[3];
  if (!Dicts(self, d, keep)) return -2;
  // Unwritten trimmed records ask for a read even when the database has no row of the scope,
  // because ReadRecordsFromDb is what moves them back into the main dictionary.
  const int unwritten = HoldsScope(d[1], scope);
  if (unwritten != 0) return unwritten < 0 ? -2 : 1;
  Ref entry(SVt(self)->_GetPerFile(self, reinterpret_cast<CScope*>(scope)->loc, 1));
  if (!entry) return -2;
  if (entry.get() == Py_None) {
    extkit::RaiseNoneAttribute("all_db_scope_names");
    return -2;
  }
  Ref names = Ref::borrow(AsEntry(entry.get())->all_db_scope_names);
  const int in_db = PySequence_Contains(names.get(), reinterpret_cast<CScope*>(scope)->name);
  if (in_db <= 0) return in_db < 0 ? -2 : 0;
  const int in_memory = HoldsScope(d[0], scope);
  return in_memory < 0 ? -2 : !in_memory;
}

// A null item stands for a scope that could not be made; the exception of its maker is then passed
// on with a null result. This lets callers put the result of a constructor straight into the list.
PyObject* ListOf(std::initializer_list<PyObject*> items) {
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (PyObject* item : items) {
    if (!item || PyList_Append(list.get(), item) < 0) return nullptr;
  }
  return list.release();
}

// Widens the request for one scope. The answer is an empty list when the database does not list
// the scope, a wildcard for the whole file when that is small enough, the scope with the module
// scope of its file, or the scope alone.
PyObject* Store_GetScopesToReadFromDb(Store* self, PyObject* per_file, PyObject* scope_obj) {
  Ref keep_entry = Ref::borrow(per_file);
  Entry* e = AsEntry(per_file);
  auto* scope = reinterpret_cast<CScope*>(scope_obj);
  UsageDict* main = UsageField(self->_fRecordsByForScope);
  if (!main) return nullptr;
  Ref keep_main = Ref::borrow(Obj(main));
  const Py_ssize_t held = UVt(main)->Length(main);
  if (held < 0) return nullptr;
  // The room left is counted in scopes, like the limit of Trim. It can be zero or negative, and
  // then a whole file with at least one listed scope does not fit.
  const Py_ssize_t room = self->fMaxRecordCount - held;
  Ref names = Ref::borrow(e->all_db_scope_names);
  // PySet_Check does not accept a frozenset, so an entry that still has the empty frozenset of a
  // cleared file gives an empty list here.
  if (!PySet_Check(names.get())) return PyList_New(0);
  const int listed = PySet_Contains(names.get(), scope->name);
  if (listed <= 0) return listed < 0 ? nullptr : PyList_New(0);
  const Py_ssize_t count = PySet_GET_SIZE(names.get());
  Ref loc = Ref::borrow(e->loc);
  Ref scope_dict(UVt(main)->GetScopeDictForLoc(main, loc.get()));
  if (!scope_dict) return nullptr;
  // The whole file is read if it has fewer scopes than the limit, fits in the room left and has
  // none in memory. With a limit of 50 and a maximum of 1000 scopes, 900 of them held, a file of
  // 40 scopes is read whole. With 970 held the room is 30 and it is not, nor is a file of 60
  // scopes in either case.
  if (count < self->fMaxForAllScopeRead && room >= count && scope_dict.get() == Py_None) {
    Ref wildcard(Obj(symrec::gShared.WildcardScope(loc.get())));
    return ListOf({wildcard.get()});
  }
  const int module = PyUnicode_Check(scope->name) && PyUnicode_GET_LENGTH(scope->name) == 0;
  if (module) return ListOf({scope_obj});
  Ref global(Obj(symrec::gShared.GlobalScope(loc.get())));
  if (!global) return nullptr;
  if (scope_dict.get() != Py_None) {
    // The module scope is added to the request unless it is already in memory, so a second
    // function of the same file does not read it again.
    const int has_module = PyDict_Contains(scope_dict.get(), global.get());
    if (has_module != 0) return has_module < 0 ? nullptr : ListOf({scope_obj});
  }
  return ListOf({scope_obj, global.get()});
}

// Counts a database read in the read statistics, while they are installed.
int CountRead(PyObject* read) {
  if (gState.kDbgCacheStats == Py_None) return 0;
  if (RecordCacheEvent(N.serialized_store, N.db_read_calls, 1) < 0) return -1;
  Ref seen = Ref::borrow(gState.kDbgDbScopesRead);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(read); ++i) {
    PyObject* scope = PyList_GET_ITEM(read, i);
    // The set of scopes read so far tells a first read from a repeated one. Repeated reads show
    // scopes that were trimmed and then needed again.
    const int again = PySequence_Contains(seen.get(), scope);
    if (again < 0 || (!again && PySet_Add(seen.get(), scope) < 0) ||
        RecordCacheEvent(N.serialized_store, again ? N.db_read_again : N.db_read_first, 1) < 0) {
      return -1;
    }
  }
  return 0;
}

// The records of `scope` trimmed while unwritten go back into the main
// dictionary and the write queue, so a row read never cancels a newer record's write.
int PutBack(Store* self, UsageDict* main, UsageDict* unwritten, PyObject* scope) {
  // Popping takes the records out of the side store, so a second call for the same scope finds
  // None and does nothing. ReadRecordsFromDb relies on this when a scope is in both of its lists.
  Ref values(UVt(unwritten)->PopValueDictForScope(unwritten, scope));
  if (!values) return -1;
  if (values.get() == Py_None) return 0;
  Ref records(PyMapping_Values(values.get()));
  if (!records) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records.get()); ++i) {
    PyObject* obj = PyList_GET_ITEM(records.get(), i);
    if (!IsRecord(obj)) {
      extkit::RaiseCannotConvert(obj, "_CSerializedRecord");
      return -1;
    }
    Ref key = Ref::borrow(AsRecord(obj)->key);
    if (!CheckKeyArg(key.get(), "key")) return -1;
    CScope* for_scope = ForScope(key.get());
    if (!for_scope) return -1;
    // The side record overwrites a row that the read has just stored under the key, since it is
    // newer than the database. If it is still queued, QueueWrite replaces it by itself and the
    // total does not change.
    Ref prev(UVt(main)->SetValue(main, key.get(), obj));
    if (!prev || QueueWrite(self, key.get(), for_scope->loc, obj) < 0) return -1;
  }
  return 0;
}

constexpr int kRowFields = 11;

// Takes back the records a read stored that the store still holds: rows the database
// changed after they were read.  0, or -1 with an exception set.
int WithdrawRows(Store* self, UsageDict* main, PyObject* mine) {
  Py_ssize_t pos = 0;
  PyObject *key, *record;
  while (PyDict_Next(mine, &pos, &key, &record)) {
    Ref now(UVt(main)->GetValueForKey(main, key, 0));
    if (!now) return -1;
    // A record is taken back if it is still the object this read stored; one that other code
    // stored since then stays. The database side is left alone, as the rows there are the current
    // ones.
    if (now.get() == record && SVt(self)->RemoveRecordForKey(self, key, 0) < 0) return -1;
  }
  return 0;
}

// Whether the row's record of `key` in `scope` is stored: not when the scope has records
// in memory that this read did not store, held before the read or stored while Python
// code ran (the database's call, or the decoding of a row), as those are newer than the
// database's; nor over a record of the key that such code stored.  `stored_set` holds the
// scopes this read stored, `mine` the records by key.  1 or 0, -1 with an exception set.
int TakeRow(UsageDict* main, PyObject* loc, PyObject* scope, PyObject* key,
            PyObject* stored_set, PyObject* mine) {
  Ref scope_dict(UVt(main)->GetScopeDictForLoc(main, loc));
  if (!scope_dict) return -1;
  if (scope_dict.get() == Py_None) return 1;
  const int held = PyDict_Contains(scope_dict.get(), scope);
  // A scope that the main dictionary does not hold takes the row. Suppose a read brings rows k1
  // and k2 of such a scope: k1 is admitted here, and k2 then finds the scope held and is judged by
  // the tests below.
  if (held <= 0) return held < 0 ? -1 : 1;
  Ref now(UVt(main)->GetValueForKey(main, key, 0));
  if (!now) return -1;
  // The scope is held but this key is not. The row is admitted if the scope came from this read,
  // like k2 above. For a scope that was in memory before, it is refused, so older rows do not mix
  // with newer records.
  if (now.get() == Py_None) return PySet_Contains(stored_set, scope);
  PyObject* ours = nullptr;
  if (PyDict_GetItemRef(mine, key, &ours) < 0) return -1;
  Ref keep_ours(ours);
  // The key has a record: it may be replaced if it came from this read, which happens when two
  // rows share a key and the later one wins.
  return ours == now.get();
}

// Stores the rows that TakeRow admits; the scopes stored are added to `stored` in order.
int StoreRows(Store* self, Entry* e, UsageDict* main, PyObject* read, PyObject* stored) {
  Ref loc = Ref::borrow(e->loc);
  Ref names(PyList_New(PyList_GET_SIZE(read)));
  if (!names) return -1;
  // The database is asked by scope name, so the list carries the names of the scopes to read in
  // the same order.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(read); ++i) {
    PyList_SET_ITEM(names.get(), i,
                    Py_NewRef(reinterpret_cast<CScope*>(PyList_GET_ITEM(read, i))->name));
  }
  Ref cache = Ref::borrow(self->_fInfoCache);
  Ref scans(PyObject_GetAttr(cache.get(), N.fScanNames));
  if (!scans) return -1;
  Ref mtime(PyFloat_FromDouble(e->disk_mtime));
  if (!mtime) return -1;
  Ref db(Database(self));
  if (!db) return -1;
  Ref rows(PyObject_CallMethodObjArgs(db.get(), N.ReadScopeDataRecords, loc.get(), scans.get(),
                                      names.get(), mtime.get(), nullptr));
  if (!rows) return -1;
  if (!PyList_Check(rows.get())) {
    extkit::RaiseExpected("list", rows.get());
    return -1;
  }
  // The count is remembered once the rows are here. Decoding and storing them can run Python code
  // that writes or clears files, and a different count then shows that the rows may be outdated.
  // The counter is shared by the stores, so a change made through another one counts as well.
  const uint64_t changes = gDatabaseChanges;
  Ref keep_ser;
  factcodec::CScopeRecSerializer* ser = CacheSerializer(cache.get(), &keep_ser);
  if (!ser) return -1;
  Ref stored_set(PySet_New(nullptr)), mine(PyDict_New());
  if (!stored_set || !mine) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows.get()); ++i) {
    Ref row = Ref::borrow(PyList_GET_ITEM(rows.get(), i));
    if (!PyTuple_Check(row.get())) {
      extkit::RaiseExpected("tuple", row.get());
      return -1;
    }
    // A tuple of the wrong length is raised to the caller and does not count as damage, although
    // it is a ValueError too: it leaves directly, without passing through DamagedValueError.
    if (PyTuple_GET_SIZE(row.get()) != kRowFields) {
      PyErr_Format(PyExc_ValueError, "a database row has %d fields, not %zd", kRowFields,
                   PyTuple_GET_SIZE(row.get()));
      return -1;
    }
    // A row the database gave in its shape but whose values do not decode is damaged:
    // the file's data is forgotten and the file scanned again.
    Ref record(ser->vtab->SerializedRecordForDatabaseTuple(ser, row.get(), mtime.get()));
    if (!record) {
      if (!DamagedValueError()) return -1;
      PyErr_Clear();
      // This ends the read without an error. Rows stored by earlier turns of the loop are removed
      // along with the file's other records, so no part of a damaged file stays behind.
      return ForgetDamagedFile(self, loc.get(), "database row");
    }
    if (!IsRecord(record.get())) {
      extkit::RaiseCannotConvert(record.get(), "_CSerializedRecord");
      return -1;
    }
    Ref key = Ref::borrow(AsRecord(record.get())->key);
    if (!CheckKeyArg(key.get(), "key")) return -1;
    CScope* for_scope = ForScope(key.get());
    if (!for_scope || !extkit::DebugCheck(for_scope->loc == loc.get())) return -1;
    Ref scope = Ref::borrow(Obj(for_scope));
    const int take = TakeRow(main, loc.get(), scope.get(), key.get(), stored_set.get(), mine.get());
    if (take < 0) return -1;
    // The database changed while Python code ran: the rows are void, and the next look-up
    // reads them again.
    if (gDatabaseChanges != changes) return WithdrawRows(self, main, mine.get());
    if (!take) continue;
    // A failed store gives -2 here, hence the test for a negative result. The record is entered in
    // `mine` as well, which is how TakeRow and WithdrawRows later recognize it as one of this
    // read.
    if (SVt(self)->StoreSerializedRecord(self, record.get()) < 0 ||
        PyDict_SetItem(mine.get(), key.get(), record.get()) < 0) {
      return -1;
    }
    // The set answers quickly whether a scope is known, the list keeps the order. Both get a scope
    // once, however many of its rows are stored.
    const int known = PySet_Contains(stored_set.get(), scope.get());
    if (known < 0 || (!known && (PySet_Add(stored_set.get(), scope.get()) < 0 ||
                                 PyList_Append(stored, scope.get()) < 0))) {
      return -1;
    }
  }
  return 0;
}

// Reads scopes of one file into the main dictionary. A list of one scope is checked for need and
// may be widened; a longer list is read as given. Trimmed records that were still unwritten are
// put back at the end, so that they win over the rows.
int Store_ReadRecordsFromDb(Store* self, PyObject* per_file, PyObject* scope_list) {
  if (!PyObject_TypeCheck(per_file, &gPerFileEntryType)) {
    extkit::RaiseCannotConvert(per_file, "_CPerFileEntry");
    return -1;
  }
  if (!PyList_Check(scope_list)) {
    extkit::RaiseExpected("list", scope_list);
    return -1;
  }
  Ref keep_entry = Ref::borrow(per_file),
      keep_list = Ref::borrow(scope_list);
  Ref db(Database(self));
  // Trimming comes before the choice of scopes, so that the room for a whole-file read is measured
  // on the trimmed store. A trim after the read could throw out scopes that were just fetched.
  if (!db || SVt(self)->Trim(self, -1) < 0) return -1;
  Ref read;
  if (PyList_GET_SIZE(scope_list) == 1) {
    Ref scope = Ref::borrow(PyList_GET_ITEM(scope_list, 0));
    if (!IsScope(scope.get())) {
      extkit::RaiseExpected("CScope", scope.get());
      return -1;
    }
    const int needed = SVt(self)->GetDatabaseReadNeeded(self, scope.get());
    if (needed < 0) return -1;
    read.reset(needed ? SVt(self)->_CSerializedRecordStore__GetScopesToReadFromDb(
                            self, per_file, scope.get())
                      : PyList_New(0));
  } else {
    // The list is copied, since the caller's list could be changed by Python code between the
    // class check below and the reading of the rows.
    read.reset(PyList_GetSlice(scope_list, 0, PyList_GET_SIZE(scope_list)));
  }
  if (!read) return -1;
  if (PyList_GET_SIZE(read.get()) == 0) return 0;
  // StoreRows and the later steps cast the items to the C struct, so their class is settled here
  // for widened and given lists alike.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(read.get()); ++i) {
    if (!IsScope(PyList_GET_ITEM(read.get(), i))) {
      extkit::RaiseExpected("CScope", PyList_GET_ITEM(read.get(), i));
      return -1;
    }
  }
  if (CountRead(read.get()) < 0) return -1;
  UsageDict* d[3];
  Ref keep[3];
  Ref stored(PyList_New(0));
  if (!stored || !Dicts(self, d, keep) ||
      StoreRows(self, AsEntry(per_file), d[0], read.get(), stored.get()) < 0) {
    return -1;
  }
  // Both lists are needed. After a whole-file read, `read` holds the wildcard alone, and the
  // actual scopes are in `stored`. A requested scope without a row in the database is in `read`
  // but not in `stored`, and its unwritten records must come back too.
  for (PyObject* list : {read.get(), stored.get()}) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
      if (PutBack(self, d[0], d[1], PyList_GET_ITEM(list, i)) < 0) return -1;
    }
  }
  return 0;
}

// Loads what the database lists for a file and the main dictionary lacks. The comparison is made
// by name, because the entry keeps names and the dictionary keeps scopes. With a, b and c listed
// and b in memory, scopes for a and c are requested.
int Store_ReadUnreadRecordsFromDb(Store* self, PyObject* loc) {
  Ref keep_loc = Ref::borrow(loc);
  Ref entry(SVt(self)->_GetPerFile(self, loc, 1));
  if (!entry) return -1;
  if (entry.get() == Py_None) {
    extkit::RaiseNoneAttribute("all_db_scope_names");
    return -1;
  }
  // Trimmed records are left out, so a scope that is in a side store but not in the main
  // dictionary counts as unread. It is then read, and its unwritten records are put back.
  Ref scopes(SVt(self)->GetScopesForLoc(self, loc, 0));
  if (!scopes) return -1;
  Ref in_memory(PySet_New(nullptr));
  if (!in_memory) return -1;
  Ref it(PyObject_GetIter(scopes.get()));
  if (!it) return -1;
  while (Ref scope{PyIter_Next(it.get())}) {
    Ref name(PyObject_GetAttr(scope.get(), S.name));
    if (!name || PySet_Add(in_memory.get(), name.get()) < 0) return -1;
  }
  if (PyErr_Occurred()) return -1;
  Ref names = Ref::borrow(AsEntry(entry.get())->all_db_scope_names);
  Ref unread(PyNumber_Subtract(names.get(), in_memory.get()));
  if (!unread) return -1;
  Ref unread_it(PyObject_GetIter(unread.get()));
  if (!unread_it) return -1;
  Ref list(PyList_New(0));
  if (!list) return -1;
  while (Ref name{PyIter_Next(unread_it.get())}) {
    Ref scope(Obj(symrec::gShared.Scope(loc, name.get(), nullptr)));
    if (!scope) {
      if (!DamagedValueError()) return -1;
      PyErr_Clear();
      // A listed name from which no scope can be made is treated like a damaged row: the file is
      // forgotten and the call succeeds without reading anything.
      return ForgetDamagedFile(self, loc, "scope name");
    }
    if (PyList_Append(list.get(), scope.get()) < 0) return -1;
  }
  if (PyErr_Occurred()) return -1;
  if (PyList_GET_SIZE(list.get()) == 0) return 0;
  // A single unread scope takes the path for lists of one, with its check for need and its
  // widening to the module scope.
  return SVt(self)->ReadRecordsFromDb(self, entry.get(), list.get());
}

// ---------------------------------------------------------------------------
// The scope-name check of a file (debugging aid, off unless kVerifyScopesWritten).

// The "Scope name mismatch" assertion of the entry's names against the database's.
int CheckNamesMatch(PyObject* loc, PyObject* in_memory, PyObject* in_db) {
  // A set and a frozenset with the same members compare equal, so the type of the entry's
  // collection does not matter. The differences are worked out after a mismatch, for the message,
  // and a mismatch passes when debugging checks are off.
  const int same = PyObject_RichCompareBool(in_memory, in_db, Py_EQ);
  if (same != 0) return same < 0 ? -1 : 0;
  if (!extkit::gDebugChecks) return 0;
  Ref memory_set(PySet_New(in_memory));
  if (!memory_set) return -1;
  Ref not_in_db(PyNumber_Subtract(memory_set.get(), in_db));
  if (!not_in_db) return -1;
  Ref not_in_memory(PyNumber_Subtract(in_db, memory_set.get()));
  if (!not_in_memory) return -1;
  PyErr_Format(PyExc_AssertionError, "Scope name mismatch for %S\n Not in db: %R\nNot in memory: %S",
               loc, not_in_db.get(), not_in_memory.get());
  return -1;
}

// The file's scopes in the database against the names recorded for it.
int CheckFileScopes(Store* self, PyObject* db, PyObject* loc, PyObject* mtime,
                    PyObject* primary, PyObject* db_names) {
  Ref get_all(ModuleGlobalAttr(N.analysisdb, N._DbgGetAllScopeNames));
  if (!get_all) return -1;
  Ref scopes(PyObject_CallFunctionObjArgs(get_all.get(), loc, mtime, nullptr));
  if (!scopes) return -1;
  if (scopes.get() == Py_None) return 0;
  // The database must list at least the scopes of the file. Extra names are allowed if their
  // records say that the scope does not exist, which the rest of the function checks by reading
  // and decoding them.
  Ref superset(PyObject_CallMethodOneArg(db_names, N.issuperset, scopes.get()));
  if (!superset) return -1;
  const int covers = PyObject_IsTrue(superset.get());
  if (covers < 0 || !extkit::DebugCheck(covers)) return -1;
  Ref extra(PyObject_CallMethodOneArg(db_names, N.difference, scopes.get()));
  if (!extra) return -1;
  if (PySet_GET_SIZE(extra.get()) == 0) return 0;
  Ref scans(PyList_New(1));
  if (!scans) return -1;
  Ref names(PySequence_List(extra.get()));
  if (!names) return -1;
  PyList_SET_ITEM(scans.get(), 0, Py_NewRef(primary));
  Ref rows(PyObject_CallMethodObjArgs(db, N.ReadScopeDataRecords, loc, scans.get(), names.get(),
                                      mtime, nullptr));
  if (!rows) return -1;
  Ref it(PyObject_GetIter(rows.get()));
  if (!it) return -1;
  Ref keep_ser;
  factcodec::CScopeRecSerializer* ser = CacheSerializer(self->_fInfoCache, &keep_ser);
  if (!ser) return -1;
  while (Ref row{PyIter_Next(it.get())}) {
    Ref rec(ser->vtab->SerializedRecordForDatabaseTuple(ser, row.get(), mtime));
    if (!rec) return -1;
    if (!IsRecord(rec.get())) {
      extkit::RaiseCannotConvert(rec.get(), "_CSerializedRecord");
      return -1;
    }
    _CSerializedRecord* r = AsRecord(rec.get());
    Ref key = Ref::borrow(r->key);
    // The record's data can be decoded only against the token table of the file it belongs to, so
    // the table is fetched by the record's key before ReadScopeRec is called.
    Ref tokens(SVt(self)->PerFileTokensForKey(self, key.get(), mtime));
    if (!tokens) return -1;
    Ref incomplete(PyBool_FromLong(r->incomplete));
    Ref data = Ref::borrow(r->serialized_data);
    Ref info(ser->vtab->ReadScopeRec(ser, reinterpret_cast<CScopeRecKey*>(key.get()), mtime,
                                     incomplete.get(), data.get(), AsTokens(tokens.get())));
    if (!info) return -1;
    Ref missing(PyObject_GetAttr(info.get(), N.does_not_exist));
    if (!missing) return -1;
    const int marked = PyObject_IsTrue(missing.get());
    if (marked < 0 || !extkit::DebugCheck(marked)) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

// Compares the entry's names with the database and, with `check_file`, the database with the
// scopes of the file itself. Returns 0 when the names agree or the check does not apply; a
// mismatch is raised as an exception, which the wrapper below turns into a report.
int CheckAllScopeNames(Store* self, PyObject* loc, PyObject* mtime_obj, int check_file) {
  const int verify = ModuleFlag(N.kVerifyScopesWritten);
  if (verify <= 0) return verify;
  const double t = PyFloat_AsDouble(mtime_obj);
  // -1.0 is a valid float as well as the failure value of PyFloat_AsDouble, so the error indicator
  // has to be asked too.
  if (t == -1.0 && PyErr_Occurred()) return -1;
  if (t <= 1.0) return 0;
  Ref cache = Ref::borrow(self->_fInfoCache);
  Ref mgr(PyObject_GetAttr(cache.get(), N._fAnaMgr));
  if (!mgr) return -1;
  Ref db(PyObject_GetAttr(mgr.get(), N.fAnalysisDb));
  if (!db) return -1;
  Ref primary(PyObject_GetAttr(mgr.get(), N.fPrimaryScanName));
  if (!primary) return -1;
  Ref entry(SVt(self)->_GetPerFile(self, loc, 0));
  if (!entry || !extkit::DebugCheck(entry.get() != Py_None)) return -1;
  if (entry.get() == Py_None) {
    extkit::RaiseNoneAttribute("clear_db");
    return -1;
  }
  Entry* e = AsEntry(entry.get());
  // A file waiting to be cleared can have rows in the database while its names in memory are
  // already empty, as after ForgetDamagedFile. Comparing the two would report a difference that
  // the next write removes.
  if (e->clear_db) return 0;
  Ref answer(PyObject_CallMethodObjArgs(db.get(), N.ReadScopeNames, loc, primary.get(),
                                        mtime_obj, nullptr));
  if (!answer) return -1;
  Ref first(PySequence_GetItem(answer.get(), 0));
  if (!first) return -1;
  Ref db_names(PySet_New(first.get()));
  if (!db_names) return -1;
  Ref in_memory = Ref::borrow(e->all_db_scope_names);
  if (CheckNamesMatch(loc, in_memory.get(), db_names.get()) < 0) return -1;
  if (!check_file) return 0;
  // The file's own scopes are compared once the primary scan is done; before that, rows for some
  // of them may not have been made yet.
  const int done = e->vtab->IsPrimaryScanDone(e);
  if (done < 0) return -1;
  return done ? CheckFileScopes(self, db.get(), loc, mtime_obj, primary.get(), db_names.get())
              : 0;
}

// Every failure of the check is reported, never raised; only a failing report is.
int Store_DbgCheckAllScopeNames(Store* self, PyObject* loc, PyObject* mtime, int check_file) {
  Ref keep_loc = Ref::borrow(loc),
      keep_mtime = Ref::borrow(mtime);
  if (CheckAllScopeNames(self, loc, mtime, check_file) == 0) return 0;
  // The exception is taken out of the error indicator before the report function is looked up,
  // since Python calls must not start with an error pending.
  Ref exc(PyErr_GetRaisedException());
  Ref report(ModuleGlobalAttr(N.reflect, N.ReportCurrentException));
  if (!report) return -1;
  Ref kwnames(PyTuple_Pack(1, N.suppress_gui));
  if (!kwnames) return -1;
  // The one value belongs to the keyword in `kwnames` and the count of positional arguments is 0,
  // so the call amounts to suppress_gui=True. The exception goes along so that the report can find
  // it as the one being handled.
  PyObject* argv[] = {Py_True};
  Ref r(extkit::CallWhileHandling(exc.get(), report.get(), argv, 0, kwnames.get()));
  return r ? 0 : -1;
}

// The methods reach one another through this table and not by direct calls, so an entry changed
// here takes effect for internal callers too. The base part is left empty and is copied in by
// PublishRecordStoreClasses; it has to be there before the first store is made.
_CSerializedRecordStore_vtab gStoreVtab = {
    .base = {},
    .Clear = Store_Clear,
    .PerFileTokensForKey = Store_PerFileTokensForKey,
    ._FileTokensToWriteForLoc = Store_FileTokensToWriteForLoc,
    .InvalidatePerFileTokensForLoc = Store_InvalidatePerFileTokensForLoc,
    .StoreSerializedRecord = Store_StoreSerializedRecord,
    .RemoveRecordForKey = Store_RemoveRecordForKey,
    .RetireRecordDbState = Store_RetireRecordDbState,
    .LookupSerializedRecord = Store_LookupSerializedRecord,
    .RemoveRecordsForLoc = Store_RemoveRecordsForLoc,
    .GetRecordsForScope = Store_GetRecordsForScope,
    .GetRecordCountForScope = Store_GetRecordCountForScope,
    .GetRecordsForLoc = Store_GetRecordsForLoc,
    .GetToWriteCount = Store_GetToWriteCount,
    ._DiscardFromToWrite = Store_DiscardFromToWrite,
    .GetScopesForLoc = Store_GetScopesForLoc,
    .GetDatabaseReadNeeded = Store_GetDatabaseReadNeeded,
    .Trim = Store_Trim,
    .WriteOneFileToDatabase = Store_WriteOneFileToDatabase,
    .ReadRecordsFromDb = Store_ReadRecordsFromDb,
    .ReadUnreadRecordsFromDb = Store_ReadUnreadRecordsFromDb,
    ._GetPerFile = Store_GetPerFile,
    ._CSerializedRecordStore__GetScopesToReadFromDb = Store_GetScopesToReadFromDb,
    ._MaybeDiscardLocInIdle = Store_MaybeDiscardLocInIdle,
    ._IdleToMaybeDiscardLocs = Store_IdleToMaybeDiscardLocs,
    ._DbgCheckAllScopeNames = Store_DbgCheckAllScopeNames,
};

using StoreSlots = destroyable::DerivedFields<
    &gSerializedRecordStoreType, &Store::_fInfoCache, &Store::_fRecordsByForScope,
    &Store::_fToWriteByLoc, &Store::_fPerFileTokensByLoc,
    &Store::_fTrimmedToWriteRecordsForScope, &Store::_fTrimmedTransientRecordsForScope,
    &Store::_fMaybeDiscardLocs, &Store::_fScheduledIdleToMaybeDiscardLocs,
    &Store::_fPendingDbDeletesByLoc>;

// The object fields are set to None before anyone can use the store. A method called before
// __init__ then meets None, which the field checks turn into a TypeError, where a null pointer
// would crash.
PyObject* Store_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = destroyable::gShared.destroyable.type->tp_new(type, args, kwds);
  if (!o) return nullptr;
  AsStore(o)->base.vtab = &gStoreVtab.base;
  StoreSlots::SetAllNone(o);
  return o;
}

// The handler of the main dictionary's "loc-removed": (dictionary, location, extra...).
int OnLocRemoved(PyObject* self, PyObject*, PyObject* loc, extkit::Items) {
  // This is how the idle pass gets its work: the last scope of a file leaving the main dictionary
  // makes the file a candidate for discarding. The file is noted and nothing is written here,
  // because the signal can arrive in the middle of a trim or removal.
  return SVt(AsStore(self))->_MaybeDiscardLocInIdle(AsStore(self), loc);
}

// PyCFunction_New keeps a pointer to this definition and does not copy it, so it has to live as
// long as the handlers made from it. That is why it is static.
PyMethodDef gOnLocRemovedDef =
    extkit::Method<OnLocRemoved, "cb_loc_removed", AsNone, extkit::PlainCount,
                   extkit::Arg<"dictionary">, extkit::Arg<"location">,
                   extkit::Rest<"extra">>::FastDef("Notes a file whose last scope left the main "
                                                   "dictionary.");

// Sets the limits, builds the containers and connects the main dictionary to the idle pass. The
// base class is initialized first with its signals. A failure part of the way through leaves the
// remaining fields at None, which later calls report as a TypeError.
int StoreInit(Store* self, PyObject* info_cache, Py_ssize_t trim_count, Py_ssize_t read_max) {
  PyObject* o = reinterpret_cast<PyObject*>(self);
  if (InitWithSignals(o) < 0) return -1;
  self->fMaxForAllScopeRead = read_max;
  self->fMaxRecordCount = trim_count;
  Ref deletes(PyDict_New());
  if (!deletes) return -1;
  extkit::SetField(self->_fPendingDbDeletesByLoc, deletes.get());
  extkit::SetField(self->_fInfoCache, info_cache);
  // The handler holds a reference to the store. If the dictionary keeps the handler, store and
  // dictionary keep each other alive, and it takes the type's traverse and clear slots for the
  // collector to free them.
  Ref handler(PyCFunction_New(&gOnLocRemovedDef, o));
  if (!handler) return -1;
  Ref main(NewUsageDict());
  if (!main) return -1;
  // The side dictionaries are not connected: a file leaving one of them does not make it a
  // candidate for discarding. The connection is made before the dictionary is filed in the store,
  // so no removal goes unnoticed.
  Ref connected(PyObject_CallMethodObjArgs(main.get(), N.connect, N.loc_removed, handler.get(),
                                           nullptr));
  if (!connected) return -1;
  extkit::SetField(self->_fRecordsByForScope, main.get());
  Ref unwritten(NewUsageDict());
  if (!unwritten) return -1;
  Ref transient(NewUsageDict());
  if (!transient) return -1;
  Ref queue(PyDict_New());
  if (!queue) return -1;
  Ref tokens(PyDict_New());
  if (!tokens) return -1;
  Ref noted(PySet_New(nullptr));
  if (!noted) return -1;
  extkit::SetField(self->_fTrimmedToWriteRecordsForScope, unwritten.get());
  extkit::SetField(self->_fTrimmedTransientRecordsForScope, transient.get());
  extkit::SetField(self->_fToWriteByLoc, queue.get());
  extkit::SetField(self->_fPerFileTokensByLoc, tokens.get());
  self->_fToWriteRecordCount = 0;
  extkit::SetField(self->_fMaybeDiscardLocs, noted.get());
  extkit::SetField(self->_fScheduledIdleToMaybeDiscardLocs, Py_None);
  return 0;
}

using StoreInitForm =
    extkit::Method<StoreInit, "__init__", AsNone,
                   extkit::Arg<"info_cache", extkit::InstanceOf<&gInfoCacheType, true>>,
                   extkit::Arg<"record_trim_count">, extkit::Arg<"all_scope_read_max">>;

// The Python forms.

bool CheckKeyOrNone(PyObject* o) { return extkit::CheckInstanceArg(o, &gScopeRecKeyType, "key", true); }

// A key argument that may be None by its declared class, but the operation needs a key.
bool NeedKey(PyObject* o) {
  if (!CheckKeyOrNone(o)) return false;
  if (o != Py_None) return true;
  extkit::RaiseNoneAttribute("for_scope");
  return false;
}

// A per-file entry argument: its class or None; None has no `loc`.
bool NeedEntry(PyObject* o) {
  if (!extkit::CheckInstanceArg(o, &gPerFileEntryType, "per_file", true)) return false;
  if (o != Py_None) return true;
  extkit::RaiseNoneAttribute("loc");
  return false;
}

// The two arguments whose None the operation cannot use.
template <bool (*Check)(PyObject*)>
struct Needed {
  using CType = PyObject*;
  // The value is handed over as a borrowed pointer even when the check fails; the false result
  // tells the caller that an exception is set and the value is not to be used.
  static bool FromPython(PyObject* o, const char*, PyObject** out) {
    *out = o;
    return Check(o);
  }
};
using KeyArg = Needed<NeedKey>;
using EntryArg = Needed<NeedEntry>;
using ScopeArg = extkit::InstanceOf<&symrec::gShared.scope.type>;

// The defaults given here apply to calls from Python; C++ callers go through the method table and
// pass the arguments in full. The int results of the C++ functions become None, a bool or a number
// according to the third template argument, and a new method needs an entry in both tables to be
// reachable from both sides.
PyMethodDef gStoreMethods[] = {
    Method<Store_Clear, "Clear", AsNone>::Def(
        "Drops the records, the queued writes, the token tables and a pending "
        "discard pass; queued database deletions stay."),
    Method<Store_PerFileTokensForKey, "PerFileTokensForKey", AsObject<>, Arg<"key", KeyArg>,
           Arg<"disk_mtime">>::Def(
        "PerFileTokensForKey(key, disk_mtime) -> the file's CPerFileTokens, read from "
        "the database once"),
    Method<Store_FileTokensToWriteForLoc, "_FileTokensToWriteForLoc", AsObject<>,
           Arg<"loc">>::Def(),
    Method<Store_InvalidatePerFileTokensForLoc, "InvalidatePerFileTokensForLoc", AsNone,
           Arg<"loc">>::Def("InvalidatePerFileTokensForLoc(loc): forgets the file's token table."),
    Method<Store_StoreSerializedRecord, "StoreSerializedRecord", extkit::AsInt<>,
           Arg<"record", extkit::Exact<&gSerializedRecordType, true>>>::Def(
        "StoreSerializedRecord(record) -> kNoChange, kInfoChanged or "
        "kIncompleteChanged"),
    Method<Store_RemoveRecordForKey, "RemoveRecordForKey", AsBool, Arg<"key", KeyArg>,
           Opt<"remove_from_db", Flag, 0>>::Def(
        "RemoveRecordForKey(key, remove_from_db=False) -> whether the main "
        "store held a record"),
    Method<Store_RetireRecordDbState, "RetireRecordDbState", AsNone, Arg<"key", KeyArg>>::Def(
        "RetireRecordDbState(key): drops the pending write and queues the "
        "row's deletion; the record stays."),
    Method<Store_LookupSerializedRecord, "LookupSerializedRecord", AsObject<>, Arg<"key", KeyArg>,
           Opt<"move_to_first", Flag, 1>, Opt<"include_trimmed", Flag, 0>>::Def(
        "LookupSerializedRecord(key, move_to_first=True, include_trimmed=False)"),
    Method<Store_RemoveRecordsForLoc, "RemoveRecordsForLoc", AsNone, Arg<"loc">>::Def(
        "RemoveRecordsForLoc(loc): drops every record of the file from memory."),
    Method<Store_GetRecordsForScope, "GetRecordsForScope", AsObject<>, Arg<"scope", ScopeArg>,
           Opt<"include_trimmed", Flag, 1>>::Def(
        "GetRecordsForScope(scope, include_trimmed=True) -> a new list"),
    Method<Store_GetRecordCountForScope, "GetRecordCountForScope", AsCount<>,
           Arg<"scope", ScopeArg>, Opt<"include_trimmed", Flag, 1>>::Def(
        "GetRecordCountForScope(scope, include_trimmed=True) -> an integer"),
    Method<Store_GetRecordsForLoc, "GetRecordsForLoc", AsObject<>, Arg<"loc">,
           Opt<"include_trimmed", Flag, 1>>::Def(
        "GetRecordsForLoc(loc, include_trimmed=True) -> a new list"),
    Method<Store_GetToWriteCount, "GetToWriteCount", AsCount<>,
           Opt<"loc", extkit::Object, extkit::kNone>>::Def(
        "GetToWriteCount(loc=None) -> the number of queued records (of the file)"),
    Method<Store_DiscardFromToWrite, "_DiscardFromToWrite", AsNone, Arg<"key", KeyArg>>::Def(),
    Method<Store_GetScopesForLoc, "GetScopesForLoc", AsObject<>, Arg<"loc">,
           Opt<"include_trimmed", Flag, 0>>::Def(
        "GetScopesForLoc(loc, include_trimmed=False) -> a new set"),
    Method<Store_GetDatabaseReadNeeded, "GetDatabaseReadNeeded", AsBool,
           Arg<"scope", ScopeArg>>::Def(
        "GetDatabaseReadNeeded(scope) -> whether the scope's records must be "
        "read from the database"),
    Method<Store_Trim, "Trim", AsNone, Opt<"count", extkit::Size, -1>>::Def(
        "Trim(count=-1): at count scopes or more, down to three quarters."),
    Method<Store_WriteOneFileToDatabase, "WriteOneFileToDatabase", AsNone,
           Arg<"per_file", EntryArg>>::Def(
        "WriteOneFileToDatabase(per_file): sends the file's pending deletions, "
        "clearing, queued rows, scans done and grown token table."),
    Method<Store_ReadRecordsFromDb, "ReadRecordsFromDb", AsNone, Arg<"per_file", EntryArg>,
           Arg<"scope_list", extkit::InstanceOf<&PyList_Type>>>::Def(
        "ReadRecordsFromDb(per_file, scope_list): reads the scopes' rows "
        "(one scope widened to its module scope or the whole file)."),
    Method<Store_ReadUnreadRecordsFromDb, "ReadUnreadRecordsFromDb", AsNone, Arg<"loc">>::Def(
        "ReadUnreadRecordsFromDb(loc): reads every database scope of the "
        "file that has no records in memory."),
    Method<Store_GetPerFile, "_GetPerFile", AsObject<>, Arg<"loc">, Arg<"create", Flag>>::Def(),
    Method<Store_GetScopesToReadFromDb, "_CSerializedRecordStore__GetScopesToReadFromDb",
           AsObject<>, Arg<"per_file", EntryArg>, Arg<"scope", ScopeArg>>::Def(),
    Method<Store_MaybeDiscardLocInIdle, "_MaybeDiscardLocInIdle", AsNone, Arg<"loc">>::Def(),
    Method<Store_IdleToMaybeDiscardLocs, "_IdleToMaybeDiscardLocs", AsNone>::Def(),
    Method<Store_DbgCheckAllScopeNames, "_DbgCheckAllScopeNames", AsNone, Arg<"loc">,
           Arg<"mtime">, Opt<"check_file", Flag, 1>>::Def(),
    Method<Store_Clear, "_destroy_impl", AsNone>::Def(),
    EXTKIT_PICKLING_REFUSED,
    extkit::kEndMethods};

// The fields are visible to Python for inspection. The plain counts are read-only there, so Python
// code cannot bring _fToWriteRecordCount out of step with the queue through this table.
PyMemberDef gStoreMembers[] = {
    {"fMaxRecordCount", Py_T_PYSSIZET, offsetof(Store, fMaxRecordCount), Py_READONLY, nullptr},
    {"fMaxForAllScopeRead", Py_T_PYSSIZET, offsetof(Store, fMaxForAllScopeRead), Py_READONLY,
     nullptr},
    SCOPEREC_FIELD(Store, _fInfoCache),
    SCOPEREC_FIELD(Store, _fRecordsByForScope),
    SCOPEREC_FIELD(Store, _fToWriteByLoc),
    SCOPEREC_FIELD(Store, _fPerFileTokensByLoc),
    SCOPEREC_FIELD(Store, _fTrimmedToWriteRecordsForScope),
    SCOPEREC_FIELD(Store, _fTrimmedTransientRecordsForScope),
    {"_fToWriteRecordCount", Py_T_PYSSIZET, offsetof(Store, _fToWriteRecordCount), Py_READONLY,
     nullptr},
    SCOPEREC_FIELD(Store, _fMaybeDiscardLocs),
    SCOPEREC_FIELD(Store, _fScheduledIdleToMaybeDiscardLocs),
    SCOPEREC_FIELD(Store, _fPendingDbDeletesByLoc),
    {nullptr, 0, 0, 0, nullptr}};
#undef SCOPEREC_FIELD

// Creates the interned strings that the functions above use for attribute names, signal names and
// event names. It must run before the first store is made, because an empty slot would be passed
// to Python as a null name. The field name and the text differ in places, as with idle_method,
// which stands for "_IdleToMaybeDiscardLocs".
int InternStoreNames() {
  const struct {
    PyObject** slot;
    const char* text;
  } table[] = {
      {&N.loc_added, "loc-added"},
      {&N.loc_removed, "loc-removed"},
      {&N.serialized_store, "_fSerializedStore"},
      {&N.trim_scope, "trim-scope"},
      {&N.Clear, "Clear"},
      {&N.connect, "connect"},
      {&N.timeout, "timeout"},
      {&N.idle_add, "idle_add"},
      {&N.idle_remove, "idle_remove"},
      {&N.idle_method, "_IdleToMaybeDiscardLocs"},
      {&N._GetPerFile, "_GetPerFile"},
      {&N.MaybeDiscardPerFile, "MaybeDiscardPerFile"},
      {&N._fPerFileDict, "_fPerFileDict"},
      {&N.loc, "loc"},
      {&N.disk_mtime, "disk_mtime"},
      {&N.kVerifyScopesWritten, "kVerifyScopesWritten"},
      {&N.print, "print"},
      {&N.per_file_entry, "_CPerFileEntry"},
      {&N._fAnaMgr, "_fAnaMgr"},
      {&N.fAnalysisDb, "fAnalysisDb"},
      {&N.fScanNames, "fScanNames"},
      {&N.fPrimaryScanName, "fPrimaryScanName"},
      {&N.ReadFileTokenData, "ReadFileTokenData"},
      {&N.DeleteRecords, "DeleteRecords"},
      {&N.ClearInfoForFiles, "ClearInfoForFiles"},
      {&N.SaveDataForFile, "SaveDataForFile"},
      {&N.ReadScopeNames, "ReadScopeNames"},
      {&N.ReadScopeDataRecords, "ReadScopeDataRecords"},
      {&N.eol_checksum, "eol_checksum"},
      {&N.add, "add"},
      {&N.empty, ""},
      {&N.analysisdb, "analysisdb"},
      {&N._DbgGetAllScopeNames, "_DbgGetAllScopeNames"},
      {&N.reflect, "reflect"},
      {&N.ReportCurrentException, "ReportCurrentException"},
      {&N.suppress_gui, "suppress_gui"},
      {&N.issuperset, "issuperset"},
      {&N.difference, "difference"},
      {&N.does_not_exist, "does_not_exist"},
      {&N.db_read_calls, "db-read-calls"},
      {&N.db_read_first, "db-read-scope-first"},
      {&N.db_read_again, "db-read-scope-again"},
  };
  return extkit::InternAll(table);
}

}  // namespace

// Takes back one particular record, as opposed to whatever is stored under its key now. If the
// main dictionary still holds this object, the key is removed from memory as a whole; otherwise
// its copy in the write queue goes, if that is still the one queued. The database row is not
// touched, and a record that is already gone gives 0.
int WithdrawRecord(_CSerializedRecordStore* self, PyObject* record_obj) {
  if (!IsRecord(record_obj)) {
    extkit::RaiseCannotConvert(record_obj, "_CSerializedRecord");
    return -1;
  }
  Ref keep_record = Ref::borrow(record_obj);
  Ref key = Ref::borrow(AsRecord(record_obj)->key);
  UsageDict* main = UsageField(self->_fRecordsByForScope);
  if (!main) return -1;
  Ref keep_main = Ref::borrow(Obj(main));
  Ref held(UVt(main)->GetValueForKey(main, key.get(), 0));
  if (!held) return -1;
  // Identity decides, not equality: a record with the same content stored later belongs to another
  // caller and must stay.
  if (held.get() == record_obj) {
    return SVt(self)->RemoveRecordForKey(self, key.get(), 0) < 0 ? -1 : 0;
  }
  // Another record took the key meanwhile: only a queued copy of this one goes.
  CScope* scope = ForScope(key.get());
  if (!scope) return -1;
  PyObject* queue = DictField(self->_fToWriteByLoc);
  if (!queue) return -1;
  Ref keep_queue = Ref::borrow(queue), loc = Ref::borrow(scope->loc);
  Ref queued(DictGet(queue, loc.get()));
  if (!queued) return -1;
  if (queued.get() == Py_None) return 0;
  if (!DictField(queued.get())) return -1;
  Ref mine(DictGet(queued.get(), key.get()));
  if (!mine) return -1;
  // A different object under the key is the newer record waiting to be written, and discarding it
  // would lose its write.
  return mine.get() == record_obj ? SVt(self)->_DiscardFromToWrite(self, key.get()) : 0;
}

}  // namespace scoperec::store

namespace scoperec {

// Fills in the store type and publishes it in module `m`. Names and the imported emit function
// come first, then the record and usage dictionary classes, since a store creates usage
// dictionaries as soon as it is initialized. Returns 0, or -1 with an exception set.
int PublishRecordStoreClasses(PyObject* m) {
  if (store::InternStoreNames() < 0 ||
      extkit::Import(destroyable::kModuleName, destroyable::k_Emit, store::gEmit) < 0) {
    return -1;
  }
  if (store::ReadySerializedRecord(m) < 0 || store::ReadyUsageDict(m) < 0) return -1;

  const destroyable::DestroyableClass& base = destroyable::gShared.destroyable;
  // The base methods are copied by value, so they must be complete when this runs; later changes
  // to the base table would not reach the stores.
  store::gStoreVtab.base = *base.methods;
  // The local name matches the namespace. This compiles because the name before `::` is looked up
  // among namespaces and types and passes over variables, so `store::` still means the namespace
  // below.
  PyTypeObject& store = gSerializedRecordStoreType;
  store.tp_base = base.type;
  store.tp_new = store::Store_new;
  store.tp_init = store::StoreInitForm::Init<"_CSerializedRecordStore">;
  // The three slots come from the same list of fields. An object field added to the struct has to
  // be added to that list too, or the collector will not see its reference and deallocation will
  // not release it.
  store.tp_dealloc = store::StoreSlots::Dealloc;
  store.tp_traverse = store::StoreSlots::Traverse;
  store.tp_clear = store::StoreSlots::Clear;
  store.tp_methods = store::gStoreMethods;
  store.tp_members = store::gStoreMembers;
  store.tp_doc =
      "_CSerializedRecordStore(info_cache, record_trim_count, all_scope_read_max)\n--\n\n"
      "The bounded in-memory store of serialized records, with its side stores and "
      "write queue.";
  return extkit::PublishType(m, &store, &store::gStoreVtab);
}

// The flag for garbage collection goes together with the traverse and clear slots that are filled
// in at publishing time; the type is not usable before that step.
PyTypeObject gSerializedRecordStoreType =
    extkit::StaticType("pysource.scoperec._CSerializedRecordStore",
                       sizeof(_CSerializedRecordStore), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

}  // namespace scoperec
