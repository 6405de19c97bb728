// pysource.scoperec: the per-file entry.  One file's modification time, the scope
// names the database holds for it, its scans done and the flags of its next write;
// the operations that drop or list what the record store and the cross-file index
// hold of the file; and the dependency stamp of a stored record with its check.
#include "extkit/gcfields.h"
#include "pysource/placememo.h"
#include "extkit/methods.h"
#include "pysource/scoperec/internal.h"

namespace scoperec {

namespace {

using symrec::CScope;
using Entry = _CPerFileEntry;
using Cross = _CCrossFileData;
using Store = _CSerializedRecordStore;

using extkit::Obj;
// Unchecked cast, so the object must already be known to be an entry: one from CheckedEntry, or
// one the type machinery passes in.
Entry* AsEntry(PyObject* o) { return reinterpret_cast<Entry*>(o); }

// Strings made once by InternEntryNames: attribute and method names of the cache and its records,
// the separators of scan names, event names and the two log formats.
struct EntryNames {
  PyObject *_fCrossFileData, *_fSerializedStore, *_fPerFileDict, *_GetPerFile, *fScanNames,
      *fLog, *GetDiskModTimeUsed, *comma, *star, *empty, *mtimes_mismatch, *import_mismatch,
      *IsTransient, *_IsPrimaryKey, *store, *MergeScopesSeen, *MergeResolvedImports,
      *disk_mtime, *needs_scan, *mtime_change;
};
EntryNames N;

// The entry's two companions, each of its class (the collector may have cleared a
// field to None); `keep` holds them across calls that can run Python code.
Cross* CrossOf(Entry* self, Ref* keep) {
  return Companion<Cross>(self->_fCrossFileData, &gCrossFileDataType, "_CCrossFileData", keep);
}
Store* StoreOf(Entry* self, Ref* keep) {
  return Companion<Store>(self->_fSerializedStore, &gSerializedRecordStoreType,
                          "_CSerializedRecordStore", keep);
}
bool IsScope(PyObject* o) { return symrec::gShared.scope.IsInstance(o); }

// A value that must be a _CPerFileEntry or None.
PyObject* CheckedEntry(PyObject* found) {
  // Takes over the caller's reference. A null passes through with its error still set, None and a
  // real entry go back unchanged, and anything else is released and turned into a conversion
  // error, so callers may cast a result that is neither null nor None.
  if (found && found != Py_None && !PyObject_TypeCheck(found, &gPerFileEntryType)) {
    extkit::RaiseCannotConvert(found, "_CPerFileEntry");
    Py_DECREF(found);
    return nullptr;
  }
  return found;
}

// ---------------------------------------------------------------------------
// Scans done.

// Whether the primary scan name is one of the ","-separated names of fScansDone: with
// "p2" done, "p" is not.
int Entry_IsPrimaryScanDone(Entry* self) {
  // Returns 1 or 0, and -2 with an exception set on error. The primary name is item 0 of the
  // cache's fScanNames; with no scan names at all the answer is 0. While fScansDone is still the
  // None that Entry_new leaves, the call raises instead of answering.
  Ref keep_cross;
  Cross* cross = CrossOf(self, &keep_cross);
  if (!cross) return -2;
  Ref cache = Ref::borrow(cross->_fInfoCache);
  Ref names(PyObject_GetAttr(cache.get(), N.fScanNames));
  if (!names) return -2;
  const Py_ssize_t n = PyObject_Length(names.get());
  if (n <= 0) return n < 0 ? -2 : 0;
  Ref primary(PySequence_GetItem(names.get(), 0));
  if (!primary) return -2;
  if (!PyUnicode_Check(primary.get())) {
    extkit::RaiseExpected("str", primary.get());
    return -2;
  }
  Ref done = Ref::borrow(self->fScansDone);
  if (!PyUnicode_Check(done.get())) {
    extkit::RaiseExpected("str", done.get());
    return -2;
  }
  // Splitting makes the test compare whole names, where a substring search would not. For "p2,q"
  // the parts are ["p2", "q"], so "p" gives 0 and "q" gives 1.
  Ref parts(PyUnicode_Split(done.get(), N.comma, -1));
  if (!parts) return -2;
  const int found = PySequence_Contains(parts.get(), primary.get());
  return found < 0 ? -2 : found;
}

// Storing an equal string changes nothing and leaves the write flag as it was, so repeating a call
// costs no database write. A current value that is not a str, such as the initial None, skips the
// comparison and is replaced.
int Entry_SetScansDone(Entry* self, PyObject* scans_done) {
  if (!PyUnicode_Check(scans_done)) {
    extkit::RaiseExpected("str", scans_done);
    return -1;
  }
  if (PyUnicode_Check(self->fScansDone)) {
    const int same = PyUnicode_Compare(scans_done, self->fScansDone);
    // PyUnicode_Compare returns -1 both for "less than" and for failure, so the pending exception
    // has to tell them apart.
    if (same == -1 && PyErr_Occurred()) return -1;
    if (same == 0) return 0;
  }
  extkit::SetField(self->fScansDone, scans_done);
  self->fScansDoneNeedsToBeWritten = 1;
  return 0;
}

// ---------------------------------------------------------------------------
// Other entries, dropping and listing.

// The cache's entry of `loc` in its _fPerFileDict, or None.
PyObject* LookupPerFile(PyObject* cache, PyObject* loc) {
  // The result is a new reference, or null with an exception set. A missing key is reported as
  // None, so callers can tell "no entry" from "lookup failed".
  Ref dict(PyObject_GetAttr(cache, N._fPerFileDict));
  if (!dict) return nullptr;
  if (!PyDict_Check(dict.get())) {
    extkit::RaiseExpected("dict", dict.get());
    return nullptr;
  }
  PyObject* found = nullptr;
  // PyDict_GetItemRef returns 0 and leaves `found` null for a missing key, and -1 only on an error
  // such as a failing hash. On success it already hands over a new reference.
  if (PyDict_GetItemRef(dict.get(), loc, &found) < 0) return nullptr;
  return found ? found : Py_NewRef(Py_None);
}

// The entry's own location is recognised by pointer and answered without touching the cache; an
// equal but distinct object goes through the dictionary. With `create` 0 an unknown location
// yields None; otherwise the cache's _GetPerFile is asked for the entry.
PyObject* Entry_GetOtherPerFile(Entry* self, PyObject* loc, int create) {
  if (loc == self->loc) return Py_NewRef(Obj(self));
  Ref cache = Ref::borrow(self->fInfoCache);
  PyObject* found = CheckedEntry(LookupPerFile(cache.get(), loc));
  // Error, entry found and "do not create" all leave here. Past this line `found` can only be
  // None, whose reference is dropped before the cache is called.
  if (!found || found != Py_None || !create) return found;
  Py_DECREF(found);
  return CheckedEntry(
      PyObject_CallMethodObjArgs(cache.get(), N._GetPerFile, loc, Py_True, nullptr));
}

// The stored records go first, then the active keys. A failure in the store returns at once and
// leaves the active keys as they were. The location is held in a local because these calls can run
// Python code that changes the entry.
int Entry_ClearAllInfo(Entry* self) {
  Ref keep_store, keep_cross;
  Ref loc = Ref::borrow(self->loc);
  Store* store = StoreOf(self, &keep_store);
  if (!store || SVt(store)->RemoveRecordsForLoc(store, loc.get()) < 0) return -1;
  Cross* cross = CrossOf(self, &keep_cross);
  if (!cross) return -1;
  Ref keys(CVt(cross)->GetInfoKeysByForLoc(cross, loc.get(), Py_None, Py_None));
  if (!keys) return -1;
  return CVt(cross)->RemoveInfoKeySet(cross, keys.get());
}

// Drops what scans of the named scopes produced, for scopes given by name. With scopes_changed
// set, the scans that depend on those scopes are also queued to run again.
int Entry_DiscardInfoForScannedScopes(Entry* self, PyObject* scanned_scopes, int scopes_changed) {
  Ref keep_cross;
  Cross* cross = CrossOf(self, &keep_cross);
  if (!cross) return -1;
  Ref loc = Ref::borrow(self->loc);
  const int every = PySequence_Contains(scanned_scopes, N.star);
  if (every < 0) return -1;
  // A "*" among the names leaves the selection at None, which InvalidateFile also passes when it
  // means the whole file. Otherwise names become scopes of this file: ["f", "g"] gives a set of
  // two scopes with this loc.
  Ref selection = Ref::borrow(Py_None);
  if (!every) {
    selection.reset(PySet_New(nullptr));
    if (!selection) return -1;
    Ref it(PyObject_GetIter(scanned_scopes));
    if (!it) return -1;
    while (Ref name{PyIter_Next(it.get())}) {
      Ref scope(Obj(symrec::gShared.Scope(loc.get(), name.get(), nullptr)));
      if (!scope || PySet_Add(selection.get(), scope.get()) < 0) return -1;
    }
    // PyIter_Next returns null both at the end and on an error, so without this test a failed
    // iteration would pass for a complete but shorter selection.
    if (PyErr_Occurred()) return -1;
  }
  // The dependent keys are computed and marked while this file's own keys are still in place; the
  // removal comes last.
  if (scopes_changed) {
    Ref dependent(CVt(cross)->GetDependentScanKeys(cross, loc.get(), selection.get()));
    if (!dependent) return -1;
    Ref reported(CVt(cross)->AddNeedsScanInfoKeySet(cross, dependent.get()));
    if (!reported) return -1;
  }
  Ref keys(CVt(cross)->GetScannedLocInfoKeys(cross, loc.get(), selection.get(), Py_None));
  if (!keys) return -1;
  return CVt(cross)->RemoveInfoKeySet(cross, keys.get());
}

// Joins the scopes that have serialized records with those that have active keys, since either can
// exist without the other. The second group is merged into the store's result through its
// `update`; if that group is a dict, its keys are what a set takes from it.
PyObject* Entry_GetScopesInMemory(Entry* self) {
  Ref keep_store, keep_cross;
  Ref loc = Ref::borrow(self->loc);
  Store* store = StoreOf(self, &keep_store);
  if (!store) return nullptr;
  Ref result(SVt(store)->GetScopesForLoc(store, loc.get(), 1));
  if (!result) return nullptr;
  Cross* cross = CrossOf(self, &keep_cross);
  if (!cross) return nullptr;
  Ref for_scopes(CVt(cross)->GetForLocDict(cross, loc.get()));
  if (!for_scopes) return nullptr;
  if (for_scopes.get() != Py_None) {
    Ref updated(PyObject_CallMethodOneArg(result.get(), S.update, for_scopes.get()));
    if (!updated) return nullptr;
  }
  return result.release();
}

// The names of the scopes in memory, a new set.
PyObject* NamesInMemory(Entry* self) {
  // Goes through the table and reduces scopes to their names, so two scopes with the same name
  // count once.
  Ref scopes(self->vtab->GetScopesInMemory(self));
  if (!scopes) return nullptr;
  Ref names(PySet_New(nullptr));
  if (!names) return nullptr;
  Ref it(PyObject_GetIter(scopes.get()));
  if (!it) return nullptr;
  while (Ref scope{PyIter_Next(it.get())}) {
    Ref name(PyObject_GetAttr(scope.get(), S.name));
    if (!name || PySet_Add(names.get(), name.get()) < 0) return nullptr;
  }
  return PyErr_Occurred() ? nullptr : names.release();
}

// The entry's time holds a special value, not a real time, while the file is edited but unsaved.
// UpdateDiskMtime sets it, and the exact comparison works because that value is copied, not
// computed.
bool InUnsavedBuffer(Entry* self) {
  return self->disk_mtime == gState.kFileModifiedInMemoryMtime;
}

// The database's names do not apply to an unsaved buffer.
PyObject* Entry_GetScopeNamesNotInMemory(Entry* self) {
  // With database names {"f", "g"} and "g" and "h" in memory, the result is {"f"}. The names in
  // memory are gathered first, as that runs Python code, and the database set is read afterwards
  // so that a replacement made meanwhile is seen.
  if (InUnsavedBuffer(self)) return PyTuple_New(0);
  Ref names(NamesInMemory(self));
  Ref db_names = Ref::borrow(self->all_db_scope_names);
  if (!names) return nullptr;
  return PyNumber_Subtract(db_names.get(), names.get());
}

PyObject* Entry_GetAllScopeNames(Entry* self) {
  Ref names(NamesInMemory(self));
  // One exit for two cases: a null releases as null with its exception set, and for an unsaved
  // buffer the names in memory are the whole answer. Otherwise {"f", "g"} from the database and
  // {"g", "h"} from memory give {"f", "g", "h"}.
  if (!names || InUnsavedBuffer(self)) return names.release();
  Ref db_names = Ref::borrow(self->all_db_scope_names);
  return PyNumber_Or(db_names.get(), names.get());
}

// Asks from the most to the least immediate place and stops at the first hit, so a scope that is
// active and also stored answers 2. Since -1 is a valid answer here, errors are reported as -2.
int Entry_GetScopeCacheStatus(Entry* self, PyObject* scope) {
  Ref keep_cross, keep_store, keep_scope = Ref::borrow(scope), loc = Ref::borrow(self->loc);
  Cross* cross = CrossOf(self, &keep_cross);
  if (!cross) return -2;
  Ref for_scopes(CVt(cross)->GetForLocDict(cross, loc.get()));
  if (!for_scopes) return -2;
  if (for_scopes.get() != Py_None) {
    const int active = PyDict_Check(for_scopes.get())
                           ? PyDict_Contains(for_scopes.get(), scope)
                           : PySequence_Contains(for_scopes.get(), scope);
    if (active != 0) return active < 0 ? -2 : 2;
  }
  Store* store = StoreOf(self, &keep_store);
  if (!store) return -2;
  // The count is used only as zero or not: three stored records and one both answer 1.
  const Py_ssize_t stored = SVt(store)->GetRecordCountForScope(store, scope, 1);
  if (stored != 0) return stored < 0 ? -2 : 1;
  Ref name(PyObject_GetAttr(scope, S.name));
  Ref db_names = Ref::borrow(self->all_db_scope_names);
  if (!name) return -2;
  const int in_db = PySequence_Contains(db_names.get(), name.get());
  return in_db < 0 ? -2 : (in_db ? 0 : -1);
}

// ---------------------------------------------------------------------------
// The dependency stamp and its check.

PyObject* Entry_BuildDepMtimes(Entry* self, PyObject* scopes_seen) {
  // Maps the location of each other file seen to the time the cache uses for it. None gives an
  // empty dict, not None. For an entry of file a and seen scopes a:x, b:f and b:g, the stamp has
  // one item, for b.
  Ref stamp(PyDict_New());
  if (!stamp || scopes_seen == Py_None) return stamp.release();
  Ref cache = Ref::borrow(self->fInfoCache);
  Ref it(PyObject_GetIter(scopes_seen));
  if (!it) return nullptr;
  while (Ref scope{PyIter_Next(it.get())}) {
    if (scope.get() == Py_None) {
      extkit::RaiseNoneAttribute("loc");
      return nullptr;
    }
    if (!IsScope(scope.get())) {
      extkit::RaiseExpected("CScope", scope.get());
      return nullptr;
    }
    // The cast relies on the IsScope test just above. The location is held because asking the
    // cache for its time can run Python code.
    Ref loc = Ref::borrow(reinterpret_cast<CScope*>(scope.get())->loc);
    if (loc.get() == self->loc) continue;
    const int stamped = PyDict_Contains(stamp.get(), loc.get());
    if (stamped < 0) return nullptr;
    // Each location is asked for once, so many scopes of one file cost one time lookup and cannot
    // leave that file stamped with two different times.
    if (stamped) continue;
    Ref mtime(PyObject_CallMethodOneArg(cache.get(), N.GetDiskModTimeUsed, loc.get()));
    if (!mtime) return nullptr;
    // Stamps are normalised to plain floats, so an int such as 5 is kept as 5.0. A result of -1.0
    // may be a real value, so only a pending exception makes it an error.
    if (!PyFloat_CheckExact(mtime.get())) {
      const double t = PyFloat_AsDouble(mtime.get());
      if (t == -1.0 && PyErr_Occurred()) return nullptr;
      mtime.reset(PyFloat_FromDouble(t));
      if (!mtime) return nullptr;
    }
    if (PyDict_SetItem(stamp.get(), loc.get(), mtime.get()) < 0) return nullptr;
  }
  return PyErr_Occurred() ? nullptr : stamp.release();
}

// Writes one mismatch line to the cache's logger: fLog(format, *values).
int LogMismatch(Entry* self, PyObject* format, std::initializer_list<PyObject*> values) {
  Ref cache = Ref::borrow(self->fInfoCache);
  Ref log(PyObject_GetAttr(cache.get(), N.fLog));
  if (!log) return -1;
  Ref args(PyTuple_New(1 + static_cast<Py_ssize_t>(values.size())));
  if (!args) return -1;
  // PyTuple_SET_ITEM takes over the reference it is given, hence the new reference for the format
  // and for each value. The number of values has to fit the format: three for the time mismatch,
  // four for the import mismatch.
  PyTuple_SET_ITEM(args.get(), 0, Py_NewRef(format));
  Py_ssize_t i = 1;
  for (PyObject* v : values) PyTuple_SET_ITEM(args.get(), i++, Py_NewRef(v));
  Ref r(PyObject_Call(log.get(), args.get(), nullptr));
  return r ? 0 : -1;
}

// Whether every stamped time still equals the current disk_mtime of its file's entry.
int StampsMatch(Entry* self, PyObject* dep_mtimes) {
  // Returns 1 when nothing differs, 0 at the first difference, which is logged, and -2 on error.
  // Later stamps are not looked at after a mismatch.
  if (!PyDict_Check(dep_mtimes)) {
    extkit::RaiseExpected("dict", dep_mtimes);
    return -2;
  }
  // The loop below calls the cache and its logger, which can drop the caller's last reference to
  // this dict, so one is held here. The key and value are held in each pass for the same reason.
  Ref keep = Ref::borrow(dep_mtimes);
  const Py_ssize_t size = PyDict_Size(dep_mtimes);
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(dep_mtimes, &pos, &k, &v)) {
    Ref dep_loc = Ref::borrow(k), value = Ref::borrow(v);
    const double stamped = PyFloat_AsDouble(value.get());
    if (stamped == -1.0 && PyErr_Occurred()) return -2;
    // A stamp for the entry's own file is converted but not compared. Others are looked up with
    // `create` 1, so a file the cache has no entry for yet gets one, and its current time is then
    // compared.
    if (dep_loc.get() != self->loc) {
      Ref other(self->vtab->_GetOtherPerFile(self, dep_loc.get(), 1));
      if (!other) return -2;
      if (other.get() == Py_None) {
        extkit::RaiseNoneAttribute("disk_mtime");
        return -2;
      }
      const double current = AsEntry(other.get())->disk_mtime;
      // Any difference counts, not just a newer file: a stamp of 20.0 against a current 10.0 also
      // fails, as when an older copy is put back.
      if (stamped != current) {
        Ref a(PyFloat_FromDouble(stamped));
        if (!a) return -2;
        Ref b(PyFloat_FromDouble(current));
        if (!b || LogMismatch(self, N.mtimes_mismatch, {dep_loc.get(), a.get(), b.get()}) < 0) {
          return -2;
        }
        return 0;
      }
    }
    // PyDict_Next must not continue over a dict that was resized, and the calls above can run code
    // that does so. The check sits at the end of the pass, before the next step uses `pos`.
    if (PyDict_Size(dep_mtimes) != size) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return -2;
    }
  }
  return 1;
}

// Whether every recorded import still resolves to what it resolved to when stored.
int ImportsMatch(Entry* self, PyObject* resolved_imports) {
  // Returns 1, 0 or -2 like StampsMatch. An empty collection is valid at once, without fetching
  // the location cache. None must not reach this point; Entry_CheckDepends filters it out.
  const Py_ssize_t n = PyObject_Length(resolved_imports);
  if (n <= 0) return n < 0 ? -2 : 1;
  Ref memo(Obj(gImp.GetLocCache()));
  if (!memo) return -2;
  Ref it(PyObject_GetIter(resolved_imports));
  if (!it) return -2;
  auto* cache = reinterpret_cast<placememo::CPlaceMemo*>(memo.get());
  while (Ref item{PyIter_Next(it.get())}) {
    // Each item is a triple: the two arguments for resolving the import, then the location it
    // resolved to when recorded. If the first two now give y where the third item is x, the
    // difference is logged and the answer is 0.
    Ref t[3];
    if (!extkit::UnpackExactly(item.get(), 3, t)) return -2;
    Ref resolved(placememo::MethodsOf(cache)->ResolveImportNameToLoc(cache, t[0].get(),
                                                                      t[1].get()));
    if (!resolved) return -2;
    Ref differ(PyObject_RichCompare(resolved.get(), t[2].get(), Py_NE));
    if (!differ) return -2;
    const int drifted = PyObject_IsTrue(differ.get());
    if (drifted < 0) return -2;
    if (drifted) {
      if (LogMismatch(self, N.import_mismatch,
                      {t[0].get(), t[1].get(), resolved.get(), t[2].get()}) < 0) {
        return -2;
      }
      return 0;
    }
  }
  return PyErr_Occurred() ? -2 : 1;
}

// The times are checked first, and imports are resolved only if they all hold. None for either
// argument means there is nothing to check on that side, so two Nones give 1.
int Entry_CheckDepends(Entry* self, PyObject* dep_mtimes, PyObject* resolved_imports) {
  // StampsMatch can run Python code before the imports are read, so they are held from the start.
  // It holds the stamp dict itself.
  Ref keep_imports = Ref::borrow(resolved_imports);
  if (dep_mtimes != Py_None) {
    const int match = StampsMatch(self, dep_mtimes);
    if (match != 1) return match;
  }
  return resolved_imports == Py_None ? 1 : ImportsMatch(self, resolved_imports);
}

// ---------------------------------------------------------------------------
// Storing a new record of the file and rebuilding one from its serialized form.

CScopeRec* AsRec(PyObject* o) { return reinterpret_cast<CScopeRec*>(o); }

// A record's truth of `IsTransient`, asked as its Python method.
int AskTransient(PyObject* info) {
  // Looking the method up by name lets a Python subclass's override answer. Both a failed call and
  // a failed truth test come back as -1.
  Ref r(PyObject_CallMethodNoArgs(info, N.IsTransient));
  if (!r) return -1;
  return PyObject_IsTrue(r.get());
}

// The debug event "store" / "<primary|derived>-<changed|incomplete|nochange>".
int RecordStoreEvent(Entry* self, PyObject* key, int result) {
  // With statistics off this returns before _IsPrimaryKey is called, so that Python call is made
  // for statistics alone. A derived key with kIncompleteChanged is recorded as
  // "derived-incomplete".
  if (gState.kDbgCacheStats == Py_None) return 0;
  Ref cache = Ref::borrow(self->fInfoCache);
  Ref answer(PyObject_CallMethodOneArg(cache.get(), N._IsPrimaryKey, key));
  if (!answer) return -1;
  const int primary = PyObject_IsTrue(answer.get());
  if (primary < 0) return -1;
  const char* outcome = result == kInfoChanged         ? "changed"
                        : result == kIncompleteChanged ? "incomplete"
                                                       : "nochange";
  Ref event(PyUnicode_FromFormat("%s-%s", primary ? "primary" : "derived", outcome));
  if (!event) return -1;
  return RecordCacheEvent(N.store, event.get(), 1);
}

// The record's form for the database, stamped and stored in the record store (which
// queues it); the store's comparison result.
int SerializeAndStore(Entry* self, PyObject* info) {
  // The tokens for the key and time are fetched first, the serializer encodes the record with
  // them, and the result is stamped, then filed. Returns the store's comparison result, or a
  // negative value with an exception set.
  Ref keep_ser, keep_store;
  factcodec::CScopeRecSerializer* ser = CacheSerializer(self->fInfoCache, &keep_ser, true);
  if (!ser) return -2;
  Store* store = StoreOf(self, &keep_store);
  if (!store) return -2;
  CScopeRec* rec = AsRec(info);
  Ref key = Ref::borrow(rec->key), mtime = Ref::borrow(rec->disk_mtime);
  Ref tokens(SVt(store)->PerFileTokensForKey(store, key.get(), mtime.get()));
  if (!tokens) return -2;
  if (!gImp.per_file_tokens.IsInstance(tokens.get())) {
    extkit::RaiseCannotConvert(tokens.get(), "CPerFileTokens");
    return -2;
  }
  Ref record(ser->vtab->SerializedRecordForInfo(
      ser, rec, reinterpret_cast<factcodec::CPerFileTokens*>(tokens.get())));
  if (!record) return -2;
  // The exact type is required because dep_mtimes is written through a raw cast further down.
  if (!Py_IS_TYPE(record.get(), &gSerializedRecordType)) {
    extkit::RaiseCannotConvert(record.get(), "_CSerializedRecord");
    return -2;
  }
  Ref seen = Ref::borrow(rec->scopes_seen);
  Ref stamp(self->vtab->_BuildDepMtimes(self, seen.get()));
  if (!stamp) return -2;
  // Reading the dependencies' times runs Python code; a record queued for an entry
  // the cache dropped meanwhile would never be written.
  if (EntryStillHeld(self->fInfoCache, self->loc, Obj(self), "a record of it was stored") <= 0) {
    return -2;
  }
  // The stamp goes in before the record is handed to the store, so it is never queued without its
  // dependencies.
  extkit::SetField(reinterpret_cast<_CSerializedRecord*>(record.get())->dep_mtimes, stamp.get());
  const int stored = SVt(store)->StoreSerializedRecord(store, record.get());
  if (stored < 0) return stored;
  // Filing the record hashes its keys, Python code too: if the entry went meanwhile,
  // the record is taken back out, else it would wait for a write that never comes.
  const int held =
      EntryStillHeld(self->fInfoCache, self->loc, Obj(self), "a record of it was stored");
  if (held > 0) return stored;
  if (held == 0) {
    // EntryStillHeld has set the exception to report. It is put aside so that the withdrawal runs
    // with no error pending, then restored, which hands its reference back. If the withdrawal
    // itself fails, its own error is reported and the saved one is dropped.
    PyObject* exc = PyErr_GetRaisedException();
    if (store::WithdrawRecord(store, record.get()) < 0) {
      Py_XDECREF(exc);
      return -2;
    }
    PyErr_SetRaisedException(exc);
  }
  return -2;
}

// The records being stored, as (entry, key): a store runs Python code (location
// hashes, signal handlers) between comparing the record with the one it replaces and
// filing it, so a second store of the same key begun there would have its change
// answered from a stale comparison, or leave the memory and the write queue holding
// different records.  It is refused.
using StoringKey = UnderWay<Entry>;

// 1 when `key` of `entry` is being stored already (RuntimeError set), 0 when not, -1 on
// error.
int StoreRefused(Entry* entry, PyObject* key) {
  // A negative result passes through with its exception, so the caller treats any nonzero answer
  // as "do not store".
  const int storing = StoringKey::Held(entry, key);
  if (storing > 0) {
    PyErr_Format(PyExc_RuntimeError, "CInfoCacheImpl: a record of %R is being stored already",
                 key);
  }
  return storing;
}

// Puts the record in memory, in the record store, or both, and returns how it compares with the
// one it replaces; -2 is an error. A scope already in memory gets it there, as does a transient
// record; a non-transient record is also serialized. So a non-transient record of a scope not in
// memory goes to the store alone.
int Entry_StoreScopeRec(Entry* self, PyObject* info) {
  if (info == Py_None) {
    extkit::RaiseNoneAttribute("key");
    return -2;
  }
  if (!PyObject_TypeCheck(info, &gScopeRecType)) {
    extkit::RaiseCannotConvert(info, "CScopeRec");
    return -2;
  }
  Ref keep_info = Ref::borrow(info);
  Ref key = Ref::borrow(AsRec(info)->key);
  if (!PyObject_TypeCheck(key.get(), &gScopeRecKeyType)) {
    extkit::RaiseCannotConvert(key.get(), "CScopeRecKey");
    return -2;
  }
  // The entry must still be the cache's own before anything changes, otherwise the record would be
  // filed through an entry the cache no longer uses. Both tests set the exception when they
  // refuse.
  if (EntryStillHeld(self->fInfoCache, self->loc, Obj(self), "a record of it was stored") <= 0 ||
      StoreRefused(self, key.get()) != 0) {
    return -2;
  }
  // Registered only after the refusal test, which would otherwise find this very store. It lasts
  // until the function returns, on the error paths too.
  StoringKey storing(self, key.get());
  Ref for_scope = Ref::borrow(reinterpret_cast<CScopeRecKey*>(key.get())->for_scope);
  Ref keep_cross;
  Cross* cross = CrossOf(self, &keep_cross);
  if (!cross) return -2;
  Ref info_dict(CVt(cross)->GetInfoDictForScope(cross, for_scope.get()));
  if (!info_dict) return -2;
  if (info_dict.get() != Py_None && !PyDict_Check(info_dict.get())) {
    extkit::RaiseExpected("dict", info_dict.get());
    return -2;
  }
  int in_memory = info_dict.get() != Py_None;
  if (!in_memory) {
    // A transient record is never serialized, so memory is the only place that can keep it, even
    // when its scope has no active key yet.
    in_memory = AskTransient(info);
    if (in_memory < 0) return -2;
  }
  int result = kNoChange;
  if (in_memory) {
    // The unmarking signal runs handlers: it goes first, so that activating the key
    // and storing its record follow each other with no Python code between.
    Ref marked = Ref::borrow(cross->_fAllNeedsScanInfoKeys);
    // Membership is tested first so that a key that was not marked causes no unmarking signal.
    const int needs_scan = PySequence_Contains(marked.get(), key.get());
    if (needs_scan < 0 ||
        (needs_scan && CVt(cross)->RemoveNeedsScanInfoKey(cross, key.get()) < 0)) {
      return -2;
    }
    const int active = ActivateKey(cross, key.get());
    if (active < 0) return -2;
    // A key that is already gone again must not receive a record, since memory would then hold one
    // under an inactive key.
    if (!active) {
      PyErr_Format(PyExc_RuntimeError, "CInfoCacheImpl: the key %R was removed while it was stored",
                   key.get());
      return -2;
    }
    Ref prev(CVt(cross)->UpdateExistingSourceInfo(cross, key.get(), info));
    if (!prev) return -2;
    // The comparison is with the record that was in memory a moment ago, which the update
    // returned.
    result = AsRec(info)->vtab->IsEquivalent(AsRec(info), prev.get());
    if (result < 0) return -2;
  }
  // Asked here even if asked above: a scope found in memory skipped the earlier question, and
  // handlers may have run since.
  const int transient = AskTransient(info);
  if (transient < 0) return -2;
  if (!transient) {
    const int stored = SerializeAndStore(self, info);
    if (stored < 0) return -2;
    // The comparison made in memory wins. The store's own result counts only when the record did
    // not go to memory, so a caller gets one answer per store.
    if (!in_memory) result = stored;
  }
  return RecordStoreEvent(self, key.get(), result) < 0 ? -2 : result;
}

// Merges a non-empty set of the serialized record into the rebuilt one.
int MergeIfAny(PyObject* info, PyObject* method, PyObject* values) {
  // None and an empty collection return 0 without a call into Python; the merge method's own
  // result is discarded.
  if (values == Py_None) return 0;
  const Py_ssize_t n = PyObject_Length(values);
  if (n <= 0) return n < 0 ? -1 : 0;
  Ref r(PyObject_CallMethodOneArg(info, method, values));
  return r ? 0 : -1;
}

// Reverses SerializeAndStore: the decoder rebuilds the record from its data, then the two
// collections kept beside that data are merged in. Nothing is activated or filed here; callers
// such as KeepAsTransient do that.
PyObject* Entry_CreateInfoFromSerializedRecord(Entry* self, PyObject* record_obj) {
  if (!Py_IS_TYPE(record_obj, &gSerializedRecordType)) {
    extkit::RaiseCannotConvert(record_obj, "_CSerializedRecord");
    return nullptr;
  }
  Ref keep_record = Ref::borrow(record_obj);
  auto* record = reinterpret_cast<_CSerializedRecord*>(record_obj);
  Ref keep_ser, keep_store;
  factcodec::CScopeRecSerializer* ser = CacheSerializer(self->fInfoCache, &keep_ser);
  if (!ser) return nullptr;
  Store* store = StoreOf(self, &keep_store);
  if (!store) return nullptr;
  // The entry's current time is used, not the one in the serialized record. This is how a record
  // rebuilt after UpdateDiskMtime switched to the unsaved buffer carries the buffer's time.
  Ref mtime(PyFloat_FromDouble(self->disk_mtime));
  if (!mtime) return nullptr;
  Ref key = Ref::borrow(record->key);
  if (!PyObject_TypeCheck(key.get(), &gScopeRecKeyType)) {
    extkit::RaiseCannotConvert(key.get(), "CScopeRecKey");
    return nullptr;
  }
  Ref tokens(SVt(store)->PerFileTokensForKey(store, key.get(), mtime.get()));
  if (!tokens) return nullptr;
  if (!gImp.per_file_tokens.IsInstance(tokens.get())) {
    extkit::RaiseCannotConvert(tokens.get(), "CPerFileTokens");
    return nullptr;
  }
  Ref incomplete(PyBool_FromLong(record->incomplete));
  Ref data = Ref::borrow(record->serialized_data);
  Ref info(ser->vtab->ReadScopeRec(ser, reinterpret_cast<CScopeRecKey*>(key.get()), mtime.get(),
                                   incomplete.get(), data.get(),
                                   reinterpret_cast<factcodec::CPerFileTokens*>(tokens.get())));
  // None is a regular result that the caller has to handle. It is returned before the merges,
  // which call methods a None does not have.
  if (!info || info.get() == Py_None) return info.release();
  Ref seen = Ref::borrow(record->scopes_seen), imports = Ref::borrow(record->resolved_imports);
  if (MergeIfAny(info.get(), N.MergeScopesSeen, seen.get()) < 0 ||
      MergeIfAny(info.get(), N.MergeResolvedImports, imports.get()) < 0) {
    return nullptr;
  }
  return info.release();
}

// ---------------------------------------------------------------------------
// A new modification time of the file.

// The stored record of an active key, taken into the unsaved buffer's time: its live
// record gets the time, or, without one, the record is rebuilt when its dependencies
// still hold; a key left without a live record is marked needs-scan.
int KeepAsTransient(Entry* self, Cross* cross, _CSerializedRecord* record) {
  Ref key = Ref::borrow(record->key);
  record->disk_mtime = gState.kFileModifiedInMemoryMtime;
  Ref deps = Ref::borrow(record->dep_mtimes), imports = Ref::borrow(record->resolved_imports);
  // Checked before looking for a live record, so an error here stops the work even when a live
  // record would not need the answer.
  const int valid = self->vtab->_CheckDepends(self, deps.get(), imports.get());
  if (valid < 0) return -1;
  Ref active_keys = Ref::borrow(cross->_fAllInfoKeys);
  const int active = PySequence_Contains(active_keys.get(), key.get());
  if (active < 0) return -1;
  if (active) {
    Ref existing(CVt(cross)->LookupExistingSourceInfo(cross, key.get()));
    if (!existing) return -1;
    if (existing.get() != Py_None) {
      Ref unsaved(PyFloat_FromDouble(gState.kFileModifiedInMemoryMtime));
      if (!unsaved) return -1;
      // A native record gets the time written straight into its field; any other object gets it
      // through its attribute. Either way the live record stays in place and nothing is decoded.
      if (PyObject_TypeCheck(existing.get(), &gScopeRecType)) {
        extkit::SetField(AsRec(existing.get())->disk_mtime, unsaved.get());
        return 0;
      }
      return PyObject_SetAttr(existing.get(), N.disk_mtime, unsaved.get());
    }
  }
  Ref info;
  // If the dependencies no longer hold, `info` stays null and the key ends up marked for a scan
  // below.
  if (valid) {
    info.reset(self->vtab->CreateInfoFromSerializedRecord(self, Obj(record)));
    if (!info) return -1;
  }
  // Decoding runs Python code: the key becomes active after it, beside its record.
  const int activated = ActivateKey(cross, key.get());
  // A 0 here means the key was removed again while being activated. That is accepted as "nothing
  // to keep" and returns 0, whereas Entry_StoreScopeRec raises in the same situation.
  if (activated <= 0) return activated;
  // The rebuilt record is filed under its own key. A null or None record falls through to the
  // marking, so an active key is not left without either a record or a pending scan.
  if (info && info.get() != Py_None) {
    Ref info_key = Ref::borrow(AsRec(info.get())->key);
    Ref prev(CVt(cross)->UpdateExistingSourceInfo(cross, info_key.get(), info.get()));
    return prev ? 0 : -1;
  }
  return CVt(cross)->AddNeedsScanInfoKey(cross, key.get(), 0) < 0 ? -1 : 0;
}

// The records stamped with the old time stay in memory as transient ones, since the
// unsaved buffer still holds what they describe; the others go.
int KeepRecordsInBuffer(Entry* self, double old) {
  Ref keep_store, keep_cross;
  Store* store = StoreOf(self, &keep_store);
  if (!store) return -1;
  Cross* cross = CrossOf(self, &keep_cross);
  if (!cross) return -1;
  Ref loc = Ref::borrow(self->loc);
  Ref records(SVt(store)->GetRecordsForLoc(store, loc.get(), 1));
  if (!records) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records.get()); ++i) {
    PyObject* obj = PyList_GET_ITEM(records.get(), i);
    if (!Py_IS_TYPE(obj, &gSerializedRecordType)) {
      extkit::RaiseCannotConvert(obj, "_CSerializedRecord");
      return -1;
    }
    auto* record = reinterpret_cast<_CSerializedRecord*>(obj);
    Ref key = Ref::borrow(record->key);
    // The record leaves the store before its time is compared. The list still holds it, so it can
    // be rebuilt from afterwards.
    if (SVt(store)->RemoveRecordForKey(store, key.get(), 0) < 0) return -1;
    // With an old time of 20.0, a record stamped 10.0 describes an earlier version and is simply
    // gone, while one stamped 20.0 is carried over. The comparison must come before
    // KeepAsTransient, which overwrites the record's time.
    if (record->disk_mtime != old) continue;
    if (KeepAsTransient(self, cross, record) < 0) return -1;
  }
  // Entry_GetScopeCacheStatus reads this set without asking whether the buffer is unsaved, so
  // names left here would still answer 0, "in the database".
  extkit::SetField(self->all_db_scope_names, gState.kEmptyFrozenset);
  return 0;
}

// Every scan that read the file is to run again, and the file's cached and stored
// data goes, as none of it describes the new version.
int InvalidateFile(Entry* self, PyObject* changed_key_set) {
  Ref keep_cross;
  Cross* cross = CrossOf(self, &keep_cross);
  Ref loc = Ref::borrow(self->loc);
  if (!cross) return -1;
  // The keys are gathered before ClearAllInfo, which removes the file's active keys. Scanned keys
  // k1, k2 and dependents k2, k3 merge into k1, k2, k3, which are marked, counted for statistics
  // and reported through changed_key_set.
  Ref keys(CVt(cross)->GetScannedLocInfoKeys(cross, loc.get(), Py_None, Py_None));
  if (!keys) return -1;
  Ref dependent(CVt(cross)->GetDependentScanKeys(cross, loc.get(), Py_None));
  if (!dependent) return -1;
  Ref added(PyObject_CallMethodOneArg(keys.get(), S.update, dependent.get()));
  if (!added) return -1;
  if (gState.kDbgCacheStats != Py_None) {
    const Py_ssize_t n = PyObject_Length(keys.get());
    if (n < 0 || RecordCacheEvent(N.needs_scan, N.mtime_change, n) < 0) return -1;
  }
  Ref reported(CVt(cross)->AddNeedsScanInfoKeySet(cross, keys.get()));
  if (!reported) return -1;
  Ref updated(PyObject_CallMethodOneArg(changed_key_set, S.update, keys.get()));
  if (!updated) return -1;
  extkit::SetField(self->all_db_scope_names, gState.kEmptyFrozenset);
  // Set on this path but not in KeepRecordsInBuffer: a new version on disk makes the database's
  // data obsolete, while an unsaved edit leaves it alone.
  self->clear_db = 1;
  if (self->vtab->ClearAllInfo(self) < 0) return -1;
  // Clearing the scans through SetScansDone also raises the write flag if the string really
  // changes.
  return self->vtab->SetScansDone(self, N.empty);
}

// An equal time does nothing. Going from 1700.5 to the unsaved buffer's value keeps the records in
// memory; going from 1700.5 to 1800.0, or from the unsaved value to a disk time, invalidates the
// file. changed_key_set is filled only by the invalidating path.
int Entry_UpdateDiskMtime(Entry* self, double disk_mtime, PyObject* changed_key_set) {
  const double old = self->disk_mtime;
  if (disk_mtime == old) return 0;
  Ref keep_set = Ref::borrow(changed_key_set);
  // Assigned before either path runs, because both read it back: rebuilt records take their time
  // from it.
  self->disk_mtime = disk_mtime;
  // Keeping the records needs an old time above 1.0 or the value for a missing file. Any other old
  // time invalidates even when the new state is an unsaved buffer.
  if (disk_mtime == gState.kFileModifiedInMemoryMtime &&
      (old > 1.0 || old == gState.kFileDoesNotExistMtime)) {
    return KeepRecordsInBuffer(self, old);
  }
  return InvalidateFile(self, changed_key_set);
}

// ---------------------------------------------------------------------------
// The table, construction and the collector.

const _CPerFileEntry_vtab kEntryVtab = {
    .ClearAllInfo = Entry_ClearAllInfo,
    ._GetOtherPerFile = Entry_GetOtherPerFile,
    .DiscardInfoForScannedScopes = Entry_DiscardInfoForScannedScopes,
    .StoreScopeRec = Entry_StoreScopeRec,
    ._BuildDepMtimes = Entry_BuildDepMtimes,
    ._CheckDepends = Entry_CheckDepends,
    .CreateInfoFromSerializedRecord = Entry_CreateInfoFromSerializedRecord,
    .GetScopesInMemory = Entry_GetScopesInMemory,
    .GetScopeNamesNotInMemory = Entry_GetScopeNamesNotInMemory,
    .GetScopeCacheStatus = Entry_GetScopeCacheStatus,
    .GetAllScopeNames = Entry_GetAllScopeNames,
    .UpdateDiskMtime = Entry_UpdateDiskMtime,
    .IsPrimaryScanDone = Entry_IsPrimaryScanDone,
    .SetScansDone = Entry_SetScansDone,
};

// Every object field but fScansDone, which holds a str: the ones the collector sees.
using EntryGc = extkit::GcFields<&Entry::fInfoCache, &Entry::loc, &Entry::all_db_scope_names,
                                 &Entry::fProjectLocs, &Entry::serialized_data_dict,
                                 &Entry::fEOLBlindChecksum, &Entry::_fCrossFileData,
                                 &Entry::_fSerializedStore>;

// Fields become None instead of null, so code that reads them always has an object to hold. After
// a collection, the class checks in CrossOf and StoreOf then turn the None into an exception.
void SetAllNone(PyObject* o) {
  for (auto field : EntryGc::kFields) extkit::SetField(AsEntry(o)->*field, Py_None);
}

// tp_alloc returns zeroed memory, so the flags start at 0 and the time at 0.0. The object fields
// are filled here because methods can be called on an entry whose __init__ has not run.
PyObject* Entry_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  Entry* self = AsEntry(o);
  self->vtab = &kEntryVtab;
  SetAllNone(o);
  self->fScansDone = Py_NewRef(Py_None);
  return o;
}

// Breaks reference cycles while keeping the entry readable. fScansDone is left alone, since a str
// cannot be part of a cycle.
int Entry_clear(PyObject* o) {
  SetAllNone(o);
  return 0;
}

void Entry_dealloc(PyObject* o) {
  // Untracked before any field goes, so that a collection started by a release below does not
  // visit a half-dismantled entry. fScansDone is outside EntryGc and has to be released
  // separately.
  PyObject_GC_UnTrack(o);
  EntryGc::Clear(o);
  Py_CLEAR(AsEntry(o)->fScansDone);
  Py_TYPE(o)->tp_free(o);
}

// The cache's attribute `name`, which must be of class `type`.
PyObject* Companion(PyObject* cache, PyObject* name, PyTypeObject* type, const char* type_name) {
  // A failed attribute lookup skips the type test and returns null with its exception. The exact
  // class is required because the stored value is later used through a C struct.
  Ref value(PyObject_GetAttr(cache, name));
  if (value && !Py_IS_TYPE(value.get(), type)) {
    extkit::RaiseExpected(type_name, value.get());
    return nullptr;
  }
  return value.release();
}

// Copies the two companions from the cache, so the cache must have them before it creates entries.
// A failure returns midway: the fields not yet reached keep what they held, None on a new object.
int EntryInit(Entry* self, PyObject* info_cache, PyObject* loc, PyObject* disk_mtime) {
  extkit::SetField(self->fInfoCache, info_cache);
  Ref cross(Companion(info_cache, N._fCrossFileData, &gCrossFileDataType, "_CCrossFileData"));
  if (!cross) return -1;
  extkit::SetField(self->_fCrossFileData, cross.get());
  Ref store(Companion(info_cache, N._fSerializedStore, &gSerializedRecordStoreType,
                      "_CSerializedRecordStore"));
  if (!store) return -1;
  extkit::SetField(self->_fSerializedStore, store.get());
  extkit::SetField(self->loc, loc);
  const double mtime = PyFloat_AsDouble(disk_mtime);
  if (mtime == -1.0 && PyErr_Occurred()) return -1;
  self->disk_mtime = mtime;
  self->fDatabaseChanged = 0;
  extkit::SetField(self->all_db_scope_names, gState.kEmptyFrozenset);
  Ref empty(PyTuple_New(0));
  if (!empty) return -1;
  extkit::SetField(self->fProjectLocs, empty.get());
  self->clear_db = 0;
  extkit::SetField(self->fScansDone, N.empty);
  // A new entry's scan string is due for writing from the start, since SetScansDone would not
  // raise the flag for an equal string.
  self->fScansDoneNeedsToBeWritten = 1;
  extkit::SetField(self->fEOLBlindChecksum, Py_None);
  return 0;
}

using EntryInitForm =
    extkit::Method<EntryInit, "__init__", extkit::AsNone,
                   extkit::Arg<"info_cache", extkit::InstanceOf<&gInfoCacheType>>,
                   extkit::Arg<"loc">, extkit::Arg<"disk_mtime">>;

// ---------------------------------------------------------------------------
// The Python forms: the argument checks, then the table's operation.

using extkit::Arg;
using extkit::AsBool;
using extkit::AsNone;
using extkit::AsObject;
using extkit::InstanceOf;
using extkit::Method;

// In the table's order; _GetOtherPerFile has no Python form.
PyMethodDef gEntryMethods[] = {
    Method<Entry_ClearAllInfo, "ClearAllInfo", AsNone>::Def(
        "Drops every stored record and every active key of the file."),
    Method<Entry_DiscardInfoForScannedScopes, "DiscardInfoForScannedScopes", AsNone,
           Arg<"scanned_scopes">, Arg<"scopes_changed", extkit::Truth>>::Def(
        "DiscardInfoForScannedScopes(scanned_scopes, scopes_changed)"),
    Method<Entry_StoreScopeRec, "StoreScopeRec", extkit::AsInt<>,
           Arg<"info", InstanceOf<&gScopeRecType, true>>>::Def(
        "StoreScopeRec(info) -> kNoChange, kInfoChanged or kIncompleteChanged"),
    Method<Entry_BuildDepMtimes, "_BuildDepMtimes", AsObject<>, Arg<"scopes_seen">>::Def(
        "_BuildDepMtimes(scopes_seen) -> {loc: mtime} of the other files"),
    Method<Entry_CheckDepends, "_CheckDepends", AsBool,
           Arg<"dep_mtimes", extkit::ExpectedInstance<&PyDict_Type, true>>,
           Arg<"resolved_imports", extkit::ExpectedInstance<&PyFrozenSet_Type, true>>>::Def(
        "_CheckDepends(dep_mtimes, resolved_imports) -> whether still valid"),
    Method<Entry_CreateInfoFromSerializedRecord, "CreateInfoFromSerializedRecord", AsObject<>,
           Arg<"record", InstanceOf<&gSerializedRecordType>>>::Def(
        "CreateInfoFromSerializedRecord(record) -> a new CScopeRec, or None "
        "when its blob does not decode"),
    Method<Entry_GetScopesInMemory, "GetScopesInMemory", AsObject<>>::Def(),
    Method<Entry_GetScopeNamesNotInMemory, "GetScopeNamesNotInMemory", AsObject<>>::Def(),
    Method<Entry_GetScopeCacheStatus, "GetScopeCacheStatus", extkit::AsInt<>,
           Arg<"scope", InstanceOf<&symrec::gShared.scope.type, true>>>::Def(
        "GetScopeCacheStatus(scope) -> 2 active, 1 stored, 0 in the "
        "database, -1 nowhere"),
    Method<Entry_GetAllScopeNames, "GetAllScopeNames", AsObject<>>::Def(),
    Method<Entry_UpdateDiskMtime, "UpdateDiskMtime", AsNone, Arg<"disk_mtime">,
           Arg<"changed_key_set", InstanceOf<&PySet_Type, true>>>::Def(
        "UpdateDiskMtime(disk_mtime, changed_key_set): brings the file's "
        "cached data in line with a new modification time."),
    Method<Entry_IsPrimaryScanDone, "IsPrimaryScanDone", AsBool>::Def(),
    Method<Entry_SetScansDone, "SetScansDone", AsNone,
           Arg<"scans_done", InstanceOf<&PyUnicode_Type>>>::Def(),
    EXTKIT_PICKLING_REFUSED,
    extkit::kEndMethods};

// The closure is not a pointer but the byte offset of the flag within the entry, put there by
// SCOPEREC_FLAG. The field must be an int, or the read takes the wrong width.
PyObject* GetFlag(PyObject* self, void* closure) {
  return PyBool_FromLong(*reinterpret_cast<int*>(reinterpret_cast<char*>(self) +
                                                 reinterpret_cast<Py_ssize_t>(closure)));
}

// With no setter given, Python code can read the flag but assigning to it raises AttributeError.
#define SCOPEREC_FLAG(name) \
  {#name, GetFlag, nullptr, nullptr, reinterpret_cast<void*>(offsetof(Entry, name))}
PyGetSetDef gEntryGetSet[] = {
    SCOPEREC_FLAG(clear_db),
    SCOPEREC_FLAG(fDatabaseChanged),
    SCOPEREC_FLAG(fScansDoneNeedsToBeWritten),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};
#undef SCOPEREC_FLAG

// Py_T_OBJECT_EX raises AttributeError for a null field, while the None set by Entry_new reads as
// a plain None.
#define SCOPEREC_FIELD(name) \
  {#name, Py_T_OBJECT_EX, offsetof(Entry, name), Py_READONLY, nullptr}
PyMemberDef gEntryMembers[] = {
    SCOPEREC_FIELD(fInfoCache),
    SCOPEREC_FIELD(loc),
    {"disk_mtime", Py_T_DOUBLE, offsetof(Entry, disk_mtime), Py_READONLY, nullptr},
    SCOPEREC_FIELD(all_db_scope_names),
    SCOPEREC_FIELD(fProjectLocs),
    SCOPEREC_FIELD(serialized_data_dict),
    SCOPEREC_FIELD(fScansDone),
    SCOPEREC_FIELD(fEOLBlindChecksum),
    SCOPEREC_FIELD(_fCrossFileData),
    SCOPEREC_FIELD(_fSerializedStore),
    {nullptr, 0, 0, 0, nullptr}};
#undef SCOPEREC_FIELD

// A new member of EntryNames needs a row here. Without one it stays null and would be handed to
// the Python calls as a name.
int InternEntryNames() {
  const struct {
    PyObject** slot;
    const char* text;
  } table[] = {
      {&N._fCrossFileData, "_fCrossFileData"},
      {&N._fSerializedStore, "_fSerializedStore"},
      {&N._fPerFileDict, "_fPerFileDict"},
      {&N._GetPerFile, "_GetPerFile"},
      {&N.fScanNames, "fScanNames"},
      {&N.fLog, "fLog"},
      {&N.GetDiskModTimeUsed, "GetDiskModTimeUsed"},
      {&N.comma, ","},
      {&N.star, "*"},
      {&N.empty, ""},
      {&N.mtimes_mismatch, "mtimes mismatch for %r: %r != %r"},
      {&N.import_mismatch, "resolved-import mismatch for %r %r: %r != %r"},
      {&N.IsTransient, "IsTransient"},
      {&N._IsPrimaryKey, "_IsPrimaryKey"},
      {&N.store, "store"},
      {&N.MergeScopesSeen, "MergeScopesSeen"},
      {&N.MergeResolvedImports, "MergeResolvedImports"},
      {&N.disk_mtime, "disk_mtime"},
      {&N.needs_scan, "needs-scan"},
      {&N.mtime_change, "mtime-change"},
  };
  return extkit::InternAll(table);
}

}  // namespace

// The names are created before the type is published, because its methods use them unchecked. The
// slots, too, must be filled before PublishType completes the type.
int PublishPerFileEntry(PyObject* m) {
  if (InternEntryNames() < 0) return -1;
  PyTypeObject& t = gPerFileEntryType;
  t.tp_new = Entry_new;
  t.tp_init = EntryInitForm::Init<"_CPerFileEntry">;
  t.tp_dealloc = Entry_dealloc;
  t.tp_traverse = EntryGc::Traverse;
  t.tp_clear = Entry_clear;
  t.tp_methods = gEntryMethods;
  t.tp_members = gEntryMembers;
  t.tp_getset = gEntryGetSet;
  t.tp_doc =
      "_CPerFileEntry(info_cache, loc, disk_mtime)\n--\n\n"
      "One file's state in the scope facts cache: the modification time its cached "
      "records belong to, the scope names of the database, the scans done and the "
      "flags of its next database write.";
  return extkit::PublishType(m, &t, &kEntryVtab);
}

// Only the name, size and flags are set here; the behaviour is filled in by PublishPerFileEntry.
// The GC flag is what makes the traverse and clear slots set there necessary.
PyTypeObject gPerFileEntryType =
    extkit::StaticType("pysource.scoperec._CPerFileEntry", sizeof(_CPerFileEntry),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

// Returns 1 when the key is active, 0 when it is not there after being added, and -1 on error. The
// set is read again because adding can run code that removes the key; callers must treat 0 as its
// own case.
int ActivateKey(_CCrossFileData* cross, PyObject* key) {
  if (CVt(cross)->AddInfoKey(cross, key) < 0) return -1;
  Ref all = Ref::borrow(cross->_fAllInfoKeys);
  return PySet_Contains(all.get(), key);
}

// Compares by identity, so a missing entry and a new entry for the same location both count as
// lost. Returns 1, 0 or -1, and the last two leave an exception set, so a caller that gets 0 can
// return an error directly.
int EntryStillHeld(PyObject* cache, PyObject* loc, PyObject* entry, const char* doing) {
  Ref held(LookupPerFile(cache, loc));
  if (!held) return -1;
  if (held.get() == entry) return 1;
  PyErr_Format(PyExc_RuntimeError, "CInfoCacheImpl: the entry of %R changed while %s", loc,
               doing);
  return 0;
}

}  // namespace scoperec
