// pysource.scoperec: the facts cache's read side.  Modification times of files,
// per-file entries made on demand and filled from the analysis database, secondary
// files, dropping entries once nothing of a file is left in memory, and the scans-done
// status kept per file version; the records of one scope rebuilt from the record store
// and counted, the merged lookup through the merged-record cache, and the queries over
// several scopes and files.
#include "extkit/pairslots.h"
#include "pysource/scoperec/internal.h"
#include "pysource/sharedlayouts.h"

#include <cstdint>
#include <utility>

namespace scoperec {

namespace {

using Impl = CInfoCacheImpl;
using Entry = _CPerFileEntry;

// Names and log formats that InternReadNames fills in. The pointers are null until it has run, so
// it has to succeed before a function here uses R. The log formats must keep as many %r
// conversions as their callers pass values: no_module_scope is given one value, top_not_read two,
// list_none three.
struct ReadNames {
  PyObject *DoesCacheBufferExist, *IsModified, *_GetLastKnownModTime, *location,
      *IsAsyncInspectLocation, *fInspectTime, *GetLastModTimes, *AddFileLocToWatch,
      *RemoveFileLocsToWatch, *fAnalysisDb, *ReadScopeNames, *GetScansDone, *kVerifyScopesWritten,
      *GetAnalysisMgr, *manager, *fAnalysisFactory, *GetSecondaryLocations, *fCacheMgr,
      *kEnableEOLBlindChecksums, *_RegisterEOLBlindChecksums, *comma, *no_module_scope,
      *names_line, *scans_line, *zero, *DoesResourceExist, *needs_scan, *no_records,
      *depends_drop, *decode_drop, *depends_failed, *decode_failed, *top_not_read,
      *scans_done_line, *db_names_line, *none_loc, *not_in_merged, *list_none,
      *returning_merged, *Copy, *GetAllImports, *GetAllClasses;
};
ReadNames R;

using extkit::Obj;
const auto Vt = ImplVt;
const _CPerFileEntry_vtab* EVt(Entry* e) { return e->vtab; }

// Whether `ok`; otherwise TypeError naming the expected `what` and `o`'s class.
bool Expect(bool ok, const char* what, PyObject* o) {
  if (!ok) extkit::RaiseExpected(what, o);
  return ok;
}

// A new reference to the manager's database, or null with an exception set. The manager is held
// for the read because an attribute look-up can run Python code that puts another object in the
// field.
PyObject* AnalysisDb(Impl* self) {
  Ref mgr = Ref::borrow(self->_fAnaMgr);
  return PyObject_GetAttr(mgr.get(), R.fAnalysisDb);
}

// The truth of obj.<method>(), -1 with an exception set.
int CallTruth(PyObject* obj, PyObject* method) {
  Ref r(PyObject_CallMethodNoArgs(obj, method));
  if (!r) return -1;
  return PyObject_IsTrue(r.get());
}

// Unpacks a pair answered by the database into `first` and `second` (borrowed from
// `*keep`); ValueError for another length, as tuple unpacking reports it.
bool UnpackPair(PyObject* answer, Ref* keep, PyObject** first, PyObject** second) {
  // The cache's own pairs are tuples: held as they are, as the conversion would.
  keep->reset(PyTuple_CheckExact(answer) ? Py_NewRef(answer) : PySequence_Tuple(answer));
  // Null here means the answer could not be iterated, and the exception from the conversion
  // stands.
  if (!*keep) return false;
  const Py_ssize_t n = PyTuple_GET_SIZE(keep->get());
  // An answer of one item reports "expected 2, got 1"; one of three reports "too many values". The
  // pointers `first` and `second` are set only on success and stay good as long as `*keep` holds
  // the tuple, so callers that go on to run other code keep `*keep` alive beside them.
  if (n != 2) {
    if (n < 2) {
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
    } else {
      PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    return false;
  }
  *first = PyTuple_GET_ITEM(keep->get(), 0);
  *second = PyTuple_GET_ITEM(keep->get(), 1);
  return true;
}

// Guards the casts to Entry*: the per-file dict is an ordinary Python dict, so what it answers is
// checked before a field of it is read through the C layout.
bool CheckEntryObj(PyObject* o) {
  if (PyObject_TypeCheck(o, &gPerFileEntryType)) return true;
  extkit::RaiseCannotConvert(o, "_CPerFileEntry");
  return false;
}

PyObject* OneItemList(PyObject* item) {
  PyObject* list = PyList_New(1);
  // PyList_SET_ITEM takes over a reference, hence the new one made for it; the caller's own
  // reference to `item` is untouched.
  if (list) PyList_SET_ITEM(list, 0, Py_NewRef(item));
  return list;
}

// 1 when a scope name the database holds for the file at `loc` is no scope name (any
// value fits any column), 0 when all are, -1 with an exception set.
int HoldsDamagedName(PyObject* loc, PyObject* names) {
  // Tries each name the way later code will use it: it must be a str, make a scope for this
  // location, and survive having its subscripts removed. The first name that fails ends the walk
  // with 1, so one bad name condemns the whole set.
  Ref it(PyObject_GetIter(names));
  if (!it) return -1;
  while (Ref name{PyIter_Next(it.get())}) {
    if (!PyUnicode_Check(name.get())) return 1;
    Ref scope(reinterpret_cast<PyObject*>(symrec::gShared.Scope(loc, name.get(), nullptr)));
    if (scope) {
      // A name whose brackets do not pair is refused later, where its subscripts are
      // removed: it is damage too.
      Ref bare(symrec::gShared.RemoveAllScopeNameSubscripts(name.get()));
      if (bare) continue;
    }
    // ValueError and AssertionError are how a name is refused, so they count as damage and are
    // cleared. Anything else, such as MemoryError, says nothing about the name and goes up to the
    // caller; taking it for damage would discard good data.
    if (!PyErr_ExceptionMatches(PyExc_ValueError) &&
        !PyErr_ExceptionMatches(PyExc_AssertionError)) {
      return -1;
    }
    PyErr_Clear();
    return 1;
  }
  // PyIter_Next answers null both at the end and on an error, so the pending exception tells the
  // two apart.
  return PyErr_Occurred() ? -1 : 0;
}

// Fills a new or externally changed entry from the database: its scope names, project
// locations, scans done and checksum.  0, or -1 with an exception set.
int ReadEntryFromDb(Impl* self, Entry* e) {
  // Cleared before the query, not after it: a change flagged while the query runs Python code then
  // stays set, and the next _GetPerFile reads the entry again.
  e->fDatabaseChanged = 0;
  Ref loc = Ref::borrow(e->loc);
  Ref db(AnalysisDb(self));
  if (!db) return -1;
  Ref primary(CachePrimaryScanName(self));
  if (!primary) return -1;
  Ref mtime(PyFloat_FromDouble(e->disk_mtime));
  if (!mtime) return -1;
  // The query carries the modification time the entry was made with, not a fresh one, so names and
  // times in the entry belong to the same version of the file. The answer is a pair: the scope
  // names and the project locations.
  Ref answer(PyObject_CallMethodObjArgs(db.get(), R.ReadScopeNames, loc.get(), primary.get(),
                                        mtime.get(), nullptr));
  if (!answer) return -1;
  Ref pair;
  PyObject *names, *projects;
  if (!UnpackPair(answer.get(), &pair, &names, &projects)) return -1;
  if (!Expect(projects == Py_None || PyTuple_Check(projects), "tuple or None", projects)) {
    return -1;
  }
  // A new mutable set made from whatever iterable the database gave. The entry holds this same
  // set, so the damage check below examines the names the entry will use.
  Ref name_set(PySet_New(names));
  if (!name_set) return -1;
  extkit::SetField(e->all_db_scope_names, name_set.get());
  extkit::SetField(e->fProjectLocs, projects);
  // The empty string plays two parts below: as a scans-done value it means that no scan is done,
  // and as a scope name it is the top-level module scope looked for in all_db_scope_names.
  Ref empty(PyUnicode_New(0, 0));
  if (!empty) return -1;
  const int damaged = HoldsDamagedName(loc.get(), name_set.get());
  if (damaged < 0) return -1;
  if (damaged) {
    // The file's data is forgotten, as for any damaged row, and the file scanned again.
    Ref text(PyUnicode_FromString("Corrupt scope name for %r; will rescan"));
    if (!text) return -1;
    Ref args(PyTuple_Pack(1, loc.get()));
    if (!args || CriticalLog(text.get(), args.get()) < 0) return -1;
    // The mark also keeps the entry in the cache: _MaybeDiscardPerFile leaves an entry with
    // clear_db alone. The names become the empty set and no scan counts as done, so nothing of the
    // damaged row is used from here on.
    e->clear_db = 1;
    extkit::SetField(e->all_db_scope_names, gState.kEmptyFrozenset);
    return EVt(e)->SetScansDone(e, empty.get());
  }
  // Without scope names there is nothing a finished scan could stand for, so the entry says that
  // no scan is done and the second query is spared.
  if (PySet_GET_SIZE(name_set.get()) == 0) return EVt(e)->SetScansDone(e, empty.get());
  // GetScansDone takes a dict of location to time and answers a dict of location to (scans,
  // checksum). It is asked here for one file; Impl_GetScansDoneForMultipleFiles uses the same call
  // for many.
  Ref query(PyDict_New());
  if (!query || PyDict_SetItem(query.get(), loc.get(), mtime.get()) < 0) return -1;
  Ref done_dict(PyObject_CallMethodOneArg(db.get(), R.GetScansDone, query.get()));
  if (!done_dict) return -1;
  if (!Expect(PyDict_Check(done_dict.get()), "dict", done_dict.get())) return -1;
  PyObject* found = nullptr;
  if (PyDict_GetItemRef(done_dict.get(), loc.get(), &found) < 0) return -1;
  Ref found_ref(found);
  Ref scans_pair;
  // Defaults for a file the database does not answer for: no scan done and no checksum. They also
  // keep both pointers valid when `found` is null.
  PyObject* scans = empty.get();
  PyObject* checksum = Py_None;
  if (found && !UnpackPair(found, &scans_pair, &scans, &checksum)) return -1;
  Ref keep_scans = Ref::borrow(scans), keep_checksum = Ref::borrow(checksum);
  if (EVt(e)->SetScansDone(e, scans) < 0) return -1;
  // A checksum already in the entry wins over the database's. On a re-read after fDatabaseChanged,
  // one set through Impl_SetEOLBlindChecksum is therefore kept.
  if (e->fEOLBlindChecksum == Py_None) extkit::SetField(e->fEOLBlindChecksum, checksum);
  const int verify = ModuleFlag(R.kVerifyScopesWritten);
  if (verify < 0) return -1;
  int done = EVt(e)->IsPrimaryScanDone(e);
  if (done < 0) return -1;
  // With kVerifyScopesWritten on, the store compares the file's scope names with what is written.
  // That call may alter the entry, so whether the primary scan is done is asked again afterwards
  // instead of reusing the earlier answer.
  if (verify && done) {
    Ref store = Ref::borrow(self->_fSerializedStore);
    if (!Expect(PyObject_TypeCheck(store.get(), &gSerializedRecordStoreType),
                "_CSerializedRecordStore", store.get())) {
      return -1;
    }
    auto* s = reinterpret_cast<_CSerializedRecordStore*>(store.get());
    const auto* svt = reinterpret_cast<const _CSerializedRecordStore_vtab*>(s->base.vtab);
    if (svt->_DbgCheckAllScopeNames(s, loc.get(), mtime.get(), 1) < 0) return -1;
    if ((done = EVt(e)->IsPrimaryScanDone(e)) < 0) return -1;
  }
  // A file whose primary scan is not done may well lack its module scope, so the consistency test
  // below applies to finished ones only.
  if (!done) return 0;
  Ref names_now = Ref::borrow(e->all_db_scope_names);
  // A finished primary scan should have left the module scope, whose name is empty. With names
  // {"", "A"} the entry is accepted; with {"A"} alone the three log lines are written and the
  // scans-done string is emptied, so the file counts as not scanned.
  const int has_module = PySequence_Contains(names_now.get(), empty.get());
  if (has_module) return has_module < 0 ? -1 : 0;
  Ref scans_now = Ref::borrow(e->fScansDone);
  Ref a1(PyTuple_Pack(1, loc.get()));
  if (!a1 || CriticalLog(R.no_module_scope, a1.get()) < 0) return -1;
  Ref a2(PyTuple_Pack(1, names_now.get()));
  if (!a2 || CriticalLog(R.names_line, a2.get()) < 0) return -1;
  Ref a3(PyTuple_Pack(1, scans_now.get()));
  if (!a3 || CriticalLog(R.scans_line, a3.get()) < 0) return -1;
  return EVt(e)->SetScansDone(e, empty.get());
}

// The scans-done string of an entry as a set of names.
PyObject* ScansDoneSet(Entry* e) {
  // Turns the comma-joined string into a set: "a,b" gives {"a", "b"}. The empty string is handled
  // apart because splitting it would give one empty name, and the set would then claim a scan that
  // has no name.
  Ref scans = Ref::borrow(e->fScansDone);
  if (!Expect(PyUnicode_Check(scans.get()), "str", scans.get())) return nullptr;
  if (PyUnicode_GET_LENGTH(scans.get()) == 0) return PySet_New(nullptr);
  Ref parts(PyUnicode_Split(scans.get(), R.comma, -1));
  if (!parts) return nullptr;
  return PySet_New(parts.get());
}

}  // namespace

// The modification time the cache works with for a file. An in-memory buffer is asked first, then
// a location inspected asynchronously, then the savable manager. Three states are answered as
// marker values from gState in place of a time: modified in memory, waiting for inspection, and
// not existing. Failure is -2.0 with an exception set, and callers test both.
double Impl_GetDiskMTime(CInfoCache* cache, PyObject* loc) {
  Impl* self = reinterpret_cast<Impl*>(cache);
  Ref keep_self = Ref::borrow(Obj(self));
  Ref cache_mgr = Ref::borrow(self->fCacheMgr);
  if (cache_mgr.get() != Py_None) {
    // Despite its name, the call's answer is used as the buffer itself, or None when there is
    // none. A buffer settles the question here, and the disk is not asked.
    Ref buffer(PyObject_CallMethodObjArgs(cache_mgr.get(), R.DoesCacheBufferExist, loc, Py_True,
                                          nullptr));
    if (!buffer) return -2.0;
    if (buffer.get() != Py_None) {
      const int modified = CallTruth(buffer.get(), R.IsModified);
      if (modified < 0) return -2.0;
      // Unsaved text matches no time on disk, so a marker stands in for it.
      // Impl_GetInfoListToMerge recognises the same marker and takes the file to exist without
      // asking.
      if (modified) return gState.kFileModifiedInMemoryMtime;
      Ref t(PyObject_CallMethodNoArgs(buffer.get(), R._GetLastKnownModTime));
      if (!t) return -2.0;
      const double d = PyFloat_AsDouble(t.get());
      // PyFloat_AsDouble reports failure as -1.0 with an exception set, which is turned into this
      // function's own -2.0. A genuine -1.0 without an exception is passed on as a value.
      return d == -1.0 && PyErr_Occurred() ? -2.0 : d;
    }
  }
  Ref location(ModuleGlobal(R.location));
  if (!location) return -2.0;
  Ref is_async(PyObject_CallMethodOneArg(location.get(), R.IsAsyncInspectLocation, loc));
  if (!is_async) return -2.0;
  const int async_loc = PyObject_IsTrue(is_async.get());
  if (async_loc < 0) return -2.0;
  // For such a location an fInspectTime equal to 0 means its inspection has not come back yet. The
  // marker is answered instead of asking for the time, which the look-up below would do.
  if (async_loc) {
    Ref inspect(PyObject_GetAttr(loc, R.fInspectTime));
    if (!inspect) return -2.0;
    const int waiting = PyObject_RichCompareBool(inspect.get(), R.zero, Py_EQ);
    if (waiting < 0) return -2.0;
    if (waiting) return gState.kFileWaitingForInspectMtime;
  }
  Ref savable = Ref::borrow(self->fSavableMgr);
  Ref locs(OneItemList(loc));
  if (!locs) return -2.0;
  Ref times(PyObject_CallMethodObjArgs(savable.get(), R.GetLastModTimes, locs.get(), Py_True,
                                       nullptr));
  if (!times) return -2.0;
  Ref t(PySequence_GetItem(times.get(), 0));
  if (!t) return -2.0;
  const int missing = PyObject_RichCompareBool(t.get(), R.zero, Py_EQ);
  if (missing < 0) return -2.0;
  // The savable manager gives 0 for a file it has no time for. The marker keeps that state apart
  // from a real time.
  if (missing) return gState.kFileDoesNotExistMtime;
  const double d = PyFloat_AsDouble(t.get());
  return d == -1.0 && PyErr_Occurred() ? -2.0 : d;
}

// Whether an entry's facts are read from the database now: when it is new or the
// database changed under it.
bool NeedsDatabaseRead(const Entry* e, bool is_new) {
  // A time for which HasDatabaseTime is false rules the database out whatever the flags say.
  // Otherwise a new entry is read once, and a known one again only after fDatabaseChanged was set;
  // ReadEntryFromDb clears that flag, so the look-ups that follow cost no query.
  return HasDatabaseTime(e->disk_mtime) && (is_new || e->fDatabaseChanged);
}

// The file's entry as a new reference, None when it is unknown and `create` is 0, or null on
// failure. `create` governs only the making of an entry: a known entry whose database rows changed
// is read again even with `create` 0, so a plain look-up can still run Python code.
PyObject* Impl_GetPerFile(Impl* self, PyObject* loc, int create) {
  Ref keep_self = Ref::borrow(Obj(self));
  Ref dict = Ref::borrow(self->_fPerFileDict);
  if (!Expect(PyDict_Check(dict.get()), "dict", dict.get())) return nullptr;
  PyObject* found = nullptr;
  if (PyDict_GetItemRef(dict.get(), loc, &found) < 0) return nullptr;
  Ref entry(found);
  bool is_new = false;
  if (!entry) {
    if (!create) Py_RETURN_NONE;
    const double t = Vt(self)->base.GetDiskMTime(&self->base, loc);
    if (t == -2.0 && PyErr_Occurred()) return nullptr;
    Ref mtime(PyFloat_FromDouble(t));
    if (!mtime) return nullptr;
    entry.reset(
        PyObject_CallFunctionObjArgs(Obj(&gPerFileEntryType), Obj(self), loc, mtime.get(), nullptr));
    if (!entry) return nullptr;
    // Reading the time and hashing the location run Python code, which may have made
    // the file's entry meanwhile and changed it: that one stays, not replaced by ours.
    PyObject* filed = nullptr;
    // PyDict_SetDefaultRef answers 0 when our entry went in and 1 when one was there already;
    // `filed` is the one in the dict either way. Only the call that put its entry in starts the
    // watch and counts it as new, so a file is not watched twice for one entry.
    const int made = PyDict_SetDefaultRef(dict.get(), loc, entry.get(), &filed);
    if (made < 0) return nullptr;
    entry.reset(filed);
    if (made == 0) {
      Ref savable = Ref::borrow(self->fSavableMgr);
      Ref watched(PyObject_CallMethodOneArg(savable.get(), R.AddFileLocToWatch, loc));
      if (!watched) return nullptr;
      is_new = true;
    }
  }
  if (!CheckEntryObj(entry.get())) return nullptr;
  auto* e = reinterpret_cast<Entry*>(entry.get());
  const bool read = NeedsDatabaseRead(e, is_new);
  if (read) {
    if (ReadEntryFromDb(self, e) < 0) return nullptr;
    // The values just came from the database, so there is nothing to write back. Clearing the flag
    // after the read means the SetScansDone calls made during it cannot leave it set.
    e->fScansDoneNeedsToBeWritten = 0;
  }
  // The watch and the database run Python code, which can drop the entry: one no
  // longer held is never handed out, as what is stored in it would stay unwritten.
  if ((read || is_new) &&
      EntryStillHeld(Obj(self), loc, entry.get(), "it was read from the database") <= 0) {
    return nullptr;
  }
  return entry.release();
}

// The time the cache's facts are based on, which can differ from the time on disk now: an entry's
// stored time is answered without looking at the file. Without an entry the file's time is read,
// or None is answered when `read_if_needed` is 0; no entry is made in either case.
PyObject* Impl_GetDiskModTimeUsed(CInfoCache* cache, PyObject* loc, const ReadIfNeededArgs* opt) {
  Impl* self = reinterpret_cast<Impl*>(cache);
  const int read = extkit::OptGiven(opt, 0) ? opt->read_if_needed : 1;
  Ref entry(Vt(self)->_GetPerFile(self, loc, 0));
  if (!entry) return nullptr;
  if (entry.get() != Py_None) {
    if (!CheckEntryObj(entry.get())) return nullptr;
    return PyFloat_FromDouble(reinterpret_cast<Entry*>(entry.get())->disk_mtime);
  }
  if (!read) Py_RETURN_NONE;
  const double t = Vt(self)->base.GetDiskMTime(cache, loc);
  // -2.0 alone does not prove a failure, so the pending exception is tested too.
  return t == -2.0 && PyErr_Occurred() ? nullptr : PyFloat_FromDouble(t);
}

// The file's secondary files as a tuple, worked out once by the analysis factory and remembered.
// Working them out also enters the file in the reverse index, under each secondary file, so that
// primaries can be found from there.
PyObject* Impl_GetSecondaryFiles(Impl* self, PyObject* loc) {
  Ref keep_self = Ref::borrow(Obj(self));
  Ref known = Ref::borrow(self->_CInfoCacheImpl__fSecondaryFiles);
  if (!Expect(PyDict_Check(known.get()), "dict", known.get())) return nullptr;
  PyObject* found = nullptr;
  // Covers two outcomes at once: 1 returns the remembered tuple as a new reference, and -1 returns
  // null with the exception set, because `found` is null then. Only 0, not remembered, goes on.
  if (PyDict_GetItemRef(known.get(), loc, &found) != 0) return found;
  Ref manager(ModuleGlobal(R.manager));
  if (!manager) return nullptr;
  Ref mgr(PyObject_CallMethodNoArgs(manager.get(), R.GetAnalysisMgr));
  if (!mgr) return nullptr;
  Ref factory(PyObject_GetAttr(mgr.get(), R.fAnalysisFactory));
  if (!factory) return nullptr;
  Ref answer(PyObject_CallMethodOneArg(factory.get(), R.GetSecondaryLocations, loc));
  if (!answer) return nullptr;
  // A tuple is taken over as it is and its reference passes from `answer` to `secondary`; another
  // sequence is copied. The look-ups that use the remembered value require a tuple.
  Ref secondary(PyTuple_Check(answer.get()) ? answer.release() : PySequence_Tuple(answer.get()));
  // Remembered before the reverse index is filled, so that a call for the same file made from
  // Python code during the loop finds the tuple instead of working it out again.
  if (!secondary || PyDict_SetItem(known.get(), loc, secondary.get()) < 0) return nullptr;
  Ref reverse = Ref::borrow(self->_fReverseSecondaryFiles);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(secondary.get()); ++i) {
    // Goes through the mapping's own subscript, so a key not there yet is answered the mapping's
    // way. The set that comes back is changed in place and is not stored again, so it has to be
    // the one the mapping holds.
    Ref primaries(PyObject_GetItem(reverse.get(), PyTuple_GET_ITEM(secondary.get(), i)));
    if (!primaries) return nullptr;
    if (!Expect(PySet_Check(primaries.get()), "set", primaries.get())) return nullptr;
    if (PySet_Add(primaries.get(), loc) < 0) return nullptr;
  }
  return secondary.release();
}

namespace {

// Whether the cache holds nothing of `loc` that its entry stands for: no database deletion
// pending, no record in the store, no key in the cross-file index.  1 or 0, -1 with an
// exception set.
int HoldsNothingOf(_CSerializedRecordStore* store, _CCrossFileData* cross, PyObject* loc) {
  // The cheap membership test comes first and the first thing found ends the search. A pending
  // deletion counts as something held: without the entry it could be lost sight of although the
  // store and the index are both empty for the file.
  Ref pending = Ref::borrow(store->_fPendingDbDeletesByLoc);
  const int has_pending = PySequence_Contains(pending.get(), loc);
  if (has_pending) return has_pending < 0 ? -1 : 0;
  Ref scopes(SVt(store)->GetScopesForLoc(store, loc, 1));
  if (!scopes) return -1;
  const Py_ssize_t n_scopes = PyObject_Length(scopes.get());
  if (n_scopes) return n_scopes < 0 ? -1 : 0;
  Ref wildcard(Obj(symrec::gShared.WildcardScope(loc)));
  if (!wildcard) return -1;
  // Asked with the file's wildcard scope, the count covers the keys of the whole file and not
  // those of one scope.
  const long long count = CVt(cross)->GetInfoCountForScope(cross, wildcard.get(), 1);
  if (count) return count < 0 ? -1 : 0;
  return 1;
}

}  // namespace

// Drops the file's entry and its watch when nothing in memory depends on them, and otherwise
// changes nothing. Both outcomes answer None; null means an exception.
PyObject* Impl_MaybeDiscardPerFile(Impl* self, PyObject* loc) {
  Ref keep_self = Ref::borrow(Obj(self));
  Ref entry(Vt(self)->_GetPerFile(self, loc, 0));
  if (!entry) return nullptr;
  if (entry.get() == Py_None) Py_RETURN_NONE;
  if (!CheckEntryObj(entry.get())) return nullptr;
  // An entry marked for clearing carries work that HoldsNothingOf does not look at. Dropping it
  // would lose the mark, and the database rows would be believed again.
  if (reinterpret_cast<Entry*>(entry.get())->clear_db) Py_RETURN_NONE;
  Ref store_ref = Ref::borrow(self->_fSerializedStore);
  Ref cross_ref = Ref::borrow(self->_fCrossFileData);
  // The exact types are required here, where other functions of this cache accept subclasses too.
  if (!Expect(Py_IS_TYPE(store_ref.get(), &gSerializedRecordStoreType), "_CSerializedRecordStore", store_ref.get())) return nullptr;
  if (!Expect(Py_IS_TYPE(cross_ref.get(), &gCrossFileDataType), "_CCrossFileData", cross_ref.get())) return nullptr;
  auto* store = reinterpret_cast<_CSerializedRecordStore*>(store_ref.get());
  auto* cross = reinterpret_cast<_CCrossFileData*>(cross_ref.get());
  const int empty = HoldsNothingOf(store, cross, loc);
  if (empty <= 0) return empty < 0 ? nullptr : Py_NewRef(Py_None);
  // The look-ups above can run Python code: only the entry examined is dropped, and
  // only while the cache still holds it.
  Ref dict = Ref::borrow(self->_fPerFileDict);
  if (!Expect(PyDict_Check(dict.get()), "dict", dict.get())) return nullptr;
  PyObject* now = nullptr;
  if (PyDict_GetItemRef(dict.get(), loc, &now) < 0) return nullptr;
  Ref held(now);
  // Another entry may have been filed for this location while the checks ran. It was not examined,
  // so it is left alone.
  if (held.get() != entry.get()) Py_RETURN_NONE;
  // The key's hash may run Python code again, which may drop the entry first, or store
  // in it: an entry that holds something once popped goes back, unless another took
  // its place.
  const int popped = PyDict_Pop(dict.get(), loc, nullptr);
  // PyDict_Pop answers 0 when the key was already gone. Whoever removed it is then also the one to
  // end the watch, so nothing more is done.
  if (popped <= 0) return popped < 0 ? nullptr : Py_NewRef(Py_None);
  const int still_empty = HoldsNothingOf(store, cross, loc);
  if (still_empty <= 0) {
    if (still_empty < 0) return nullptr;
    PyObject* kept = nullptr;
    // Puts the entry back only if the place is still free. The call hands over a new reference to
    // whichever entry is in the dict, and that is released at once.
    if (PyDict_SetDefaultRef(dict.get(), loc, entry.get(), &kept) < 0) return nullptr;
    Py_DECREF(kept);
    Py_RETURN_NONE;
  }
  Ref locs(OneItemList(loc));
  Ref savable = Ref::borrow(self->fSavableMgr);
  if (!locs) return nullptr;
  // The watch is ended last, once the entry is out and confirmed empty. Ending it earlier could
  // leave an entry that went back into the dict without a watch on its file.
  Ref r(PyObject_CallMethodOneArg(savable.get(), R.RemoveFileLocsToWatch, locs.get()));
  return r ? Py_NewRef(Py_None) : nullptr;
}

// Adds a scan name to the file's scans-done string or takes it out. With "a,c" stored, adding "b"
// gives the set {a, b, c} and the string "a,b,c"; taking out "a" gives "c". The entry is made if
// needed, and a real change also drops what is merged from the file.
PyObject* Impl_ChangeScansDone(Impl* self, PyObject* loc, PyObject* scan_name, int done,
                               PyObject* mtime) {
  Ref keep_self = Ref::borrow(Obj(self));
  Ref entry(Vt(self)->_GetPerFile(self, loc, 1));
  if (!entry || !CheckEntryObj(entry.get())) return nullptr;
  auto* e = reinterpret_cast<Entry*>(entry.get());
  if (mtime != Py_None) {
    const double t = PyFloat_AsDouble(mtime);
    if (t == -1.0 && PyErr_Occurred()) return nullptr;
    // The report is about another version of the file than the one the entry describes, so it is
    // ignored. Accepting it would mark the current text as scanned when it was not.
    if (t != e->disk_mtime) Py_RETURN_NONE;
  }
  Ref names(ScansDoneSet(e));
  if (!names) return nullptr;
  const int listed = PySet_Contains(names.get(), scan_name);
  if (listed < 0) return nullptr;
  // Nothing to change. Returning here also spares the merged cache, which would otherwise be
  // emptied for this file at each repeated report.
  if ((done != 0) == (listed != 0)) Py_RETURN_NONE;
  if ((done ? PySet_Add(names.get(), scan_name) : PySet_Discard(names.get(), scan_name)) < 0) {
    return nullptr;
  }
  // Set order varies, so the names are sorted before joining: the same scans then give the same
  // string whatever order they finished in.
  Ref sorted(PySequence_List(names.get()));
  if (!sorted || PyList_Sort(sorted.get()) < 0) return nullptr;
  Ref joined(PyUnicode_Join(R.comma, sorted.get()));
  if (!joined || EVt(e)->SetScansDone(e, joined.get()) < 0) return nullptr;
  // A merged record of a scope the file lacks says its scan is needed while the scan
  // is not done; a finished scan stores nothing for that scope, so drop what is merged
  // from the file here, else every lookup would scan the file again.
  Ref merged = Ref::borrow(self->_fMergedInfoCache);
  if (!Expect(PyObject_TypeCheck(merged.get(), &gScopeDependantCacheType),
              "CScopeDependantCache", merged.get())) {
    return nullptr;
  }
  auto* mc = reinterpret_cast<CScopeDependantCache*>(merged.get());
  // Builds {loc: {wildcard}}, which names the file as a whole as changed. Merged records that took
  // something from it go, those of other files that have it as a secondary file included, as their
  // stored scopes name it.
  Ref whole(PySet_New(nullptr)), changed(PyDict_New());
  if (!whole || !changed || PySet_Add(whole.get(), *sharedlayouts::gSymrec.kWildcardScope) < 0 ||
      PyDict_SetItem(changed.get(), loc, whole.get()) < 0 ||
      mc->vtab->InvalidateScopesInChangedDict(mc, changed.get(), Py_None, nullptr) < 0) {
    return nullptr;
  }
  const int verify = ModuleFlag(R.kVerifyScopesWritten);
  if (verify < 0) return nullptr;
  // While scopes are being verified, a file with a finished scan is written out at once, so that
  // the check in ReadEntryFromDb compares with current rows. Only this location is passed, and an
  // empty scans-done string writes nothing.
  if (verify && PyObject_Length(e->fScansDone) > 0) {
    Ref locs(OneItemList(loc));
    if (!locs) return nullptr;
    WriteToDatabaseArgs opt;
    opt.n = 1;
    opt.loc_seq = locs.get();
    Ref r(Vt(self)->base.WriteToDatabase(&self->base, &opt));
    if (!r) return nullptr;
  }
  Py_RETURN_NONE;
}

// Stores the checksum for exactly the version of the file the entry describes and passes it to the
// cache manager when that is enabled. An empty checksum, a None time, a time of zero or less, or a
// time other than the entry's is quietly ignored with None.
PyObject* Impl_SetEOLBlindChecksum(Impl* self, PyObject* loc, PyObject* checksum,
                                   PyObject* mtime) {
  Ref keep_self = Ref::borrow(Obj(self));
  const int has_checksum = PyObject_IsTrue(checksum);
  if (has_checksum <= 0 || mtime == Py_None) return has_checksum < 0 ? nullptr : Py_NewRef(Py_None);
  const double t = PyFloat_AsDouble(mtime);
  if (t == -1.0 && PyErr_Occurred()) return nullptr;
  if (t <= 0) Py_RETURN_NONE;
  Ref entry(Vt(self)->_GetPerFile(self, loc, 1));
  if (!entry || !CheckEntryObj(entry.get())) return nullptr;
  auto* e = reinterpret_cast<Entry*>(entry.get());
  // The comparison is exact and comes after the entry was fetched, since making it reads the
  // file's time: a file saved meanwhile gives another time, and the old text's checksum is not
  // attached to the new one.
  if (e->disk_mtime != t) Py_RETURN_NONE;
  extkit::SetField(e->fEOLBlindChecksum, checksum);
  Ref mgr = Ref::borrow(self->_fAnaMgr);
  // This is the analysis manager's own fCacheMgr, read at each call, and not the fCacheMgr field
  // of this cache that Impl_GetDiskMTime uses. None means there is nobody to tell; the entry has
  // its checksum already.
  Ref cache_mgr(PyObject_GetAttr(mgr.get(), R.fCacheMgr));
  if (!cache_mgr) return nullptr;
  if (cache_mgr.get() == Py_None) Py_RETURN_NONE;
  Ref enabled(PyObject_GetAttr(mgr.get(), R.kEnableEOLBlindChecksums));
  if (!enabled) return nullptr;
  const int on = PyObject_IsTrue(enabled.get());
  if (on <= 0) return on < 0 ? nullptr : Py_NewRef(Py_None);
  Ref triple(PyTuple_Pack(3, loc, mtime, checksum));
  if (!triple) return nullptr;
  Ref list(OneItemList(triple.get()));
  if (!list) return nullptr;
  Ref r(PyObject_CallMethodOneArg(cache_mgr.get(), R._RegisterEOLBlindChecksums, list.get()));
  return r ? Py_NewRef(Py_None) : nullptr;
}

// Answers {loc: (scans done, checksum)} for the versions asked about. Files with a current entry
// are answered from memory and the rest go to the database in a single query. No entries are made,
// so asking about many files does not fill the cache.
PyObject* Impl_GetScansDoneForMultipleFiles(Impl* self, PyObject* loc_mtime_dict) {
  Ref keep_self = Ref::borrow(Obj(self));
  if (!Expect(PyDict_Check(loc_mtime_dict), "dict", loc_mtime_dict)) return nullptr;
  Ref given = Ref::borrow(loc_mtime_dict);
  Ref per_file = Ref::borrow(self->_fPerFileDict);
  if (!Expect(PyDict_Check(per_file.get()), "dict", per_file.get())) return nullptr;
  // A snapshot: the look-ups and comparisons below can run Python code that changes the caller's
  // dict, which would upset iterating it directly. The list also keeps each location and time
  // alive through its turn.
  Ref items(PyDict_Items(given.get()));
  if (!items) return nullptr;
  Ref result(PyDict_New());
  if (!result) return nullptr;
  Ref ask(PyDict_New());
  if (!ask) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    PyObject* loc = PyTuple_GET_ITEM(item, 0);
    PyObject* mtime = PyTuple_GET_ITEM(item, 1);
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(per_file.get(), loc, &found) < 0) return nullptr;
    Ref entry(found);
    int current = 0;
    if (entry && PyObject_TypeCheck(entry.get(), &gPerFileEntryType)) {
      auto* e = reinterpret_cast<Entry*>(entry.get());
      Ref t(PyFloat_FromDouble(e->disk_mtime));
      if (!t) return nullptr;
      // Python equality is used because the caller's time can be of another type: an entry time of
      // 5.0 matches a given 5. A mismatch sends the file to the database with the caller's time,
      // not the entry's.
      current = PyObject_RichCompareBool(t.get(), mtime, Py_EQ);
      if (current < 0) return nullptr;
      // Another process changed the file's rows since the entry read them (a helper
      // process's scan at the same time): the database answers.
      if (e->fDatabaseChanged) current = 0;
      if (current) {
        Ref pair(PyTuple_Pack(2, e->fScansDone, e->fEOLBlindChecksum));
        if (!pair || PyDict_SetItem(result.get(), loc, pair.get()) < 0) return nullptr;
      }
    }
    if (!current && PyDict_SetItem(ask.get(), loc, mtime) < 0) return nullptr;
  }
  // When memory answered everything, the database is not even looked up.
  if (PyDict_GET_SIZE(ask.get()) == 0) return result.release();
  Ref db(AnalysisDb(self));
  if (!db) return nullptr;
  Ref answer(PyObject_CallMethodOneArg(db.get(), R.GetScansDone, ask.get()));
  if (!answer) return nullptr;
  if (!Expect(PyDict_Check(answer.get()), "dict", answer.get())) return nullptr;
  // A file the database does not answer for has no key in the result, so callers must allow for
  // missing locations.
  if (PyDict_Update(result.get(), answer.get()) < 0) return nullptr;
  return result.release();
}


// ---------------------------------------------------------------------------
// The records of one scope: the index's dict rebuilt from the store, and counts.

namespace {

// Adds (scope, scan_name) to `needs` and scope to `seen`; 0, or -1.
int AddNeed(PyObject* needs, PyObject* scope, PyObject* scan_name, PyObject* seen) {
  // Scope and need go in together, which keeps the rule that a needed scan's scope is among the
  // scopes seen. Impl_GetScopeRec relies on it: the scopes seen decide when a cached answer is
  // dropped, and with the debug flag on the rule is asserted there.
  Ref pair(PyTuple_Pack(2, scope, scan_name));
  return pair && PySet_Add(needs, pair.get()) == 0 && PySet_Add(seen, scope) == 0 ? 0 : -1;
}

// Reads the key's fields without a check, so callers pass it through CheckKey first. The need is
// for the scope that was scanned, which is where a new scan has to run.
int AddKeyNeed(PyObject* needs, PyObject* key, PyObject* seen) {
  auto* k = reinterpret_cast<CScopeRecKey*>(key);
  return AddNeed(needs, k->scanned_scope, k->scan_name, seen);
}

bool CheckKey(PyObject* key) {
  if (PyObject_TypeCheck(key, &gScopeRecKeyType)) return true;
  extkit::RaiseExpected("CScopeRecKey", key);
  return false;
}

// Takes back the scope's trimmed transient records into the index; 0, or -1.
int TakeBackTrimmed(_CCrossFileData* cross, PyObject* scope) {
  // Popping removes the trimmed records from where they were kept, so each is put back into the
  // index here or is gone. None means that there were none.
  Ref trimmed(CVt(cross)->PopTrimmedTransientInfoDictForScope(cross, scope));
  if (!trimmed) return -1;
  if (trimmed.get() == Py_None) return 0;
  if (!Expect(PyDict_Check(trimmed.get()), "dict", trimmed.get())) return -1;
  Ref items(PyDict_Items(trimmed.get()));
  if (!items) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* key = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 0);
    PyObject* rec = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 1);
    const int active = ActivateKey(cross, key);
    if (active < 0) return -1;
    // A key that ActivateKey declines is passed over without an error, and its trimmed record is
    // not restored.
    if (!active) continue;
    Ref r(CVt(cross)->UpdateExistingSourceInfo(cross, key, rec));
    if (!r) return -1;
  }
  return 0;
}

// Takes the scope's trimmed records back and rebuilds its dict in the index, then calls
// `each(key, record, marked)` for every record of it that exists, `marked` whether its
// key is marked as needing a scan.  0, 1 when the index holds nothing for the scope,
// or -1.
template <class Each>
int ForEachRecord(Impl* self, _CCrossFileData* cross, PyObject* scope, PyObject* needs_scan_set,
                  PyObject* all_scopes_seen, Each each) {
  // The trimmed records must be back before the dict is built, otherwise they would be missing
  // from it and from the walk.
  if (TakeBackTrimmed(cross, scope) < 0) return -1;
  Ref dict(Vt(self)->_GetInfoDictForScope(self, scope, needs_scan_set, all_scopes_seen));
  if (!dict) return -1;
  if (dict.get() == Py_None) return 1;
  if (!Expect(PyDict_Check(dict.get()), "dict", dict.get())) return -1;
  // The walk goes over a copy of the items because `each` and the membership test can run Python
  // code that changes the index's dict.
  Ref items(PyDict_Items(dict.get()));
  if (!items) return -1;
  Ref marked = Ref::borrow(cross->_fAllNeedsScanInfoKeys);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* key = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 0);
    PyObject* rec = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 1);
    if (!CheckKey(key)) return -1;
    if (!Expect(PyObject_TypeCheck(rec, &gScopeRecType), "CScopeRec", rec)) return -1;
    auto* r = reinterpret_cast<CScopeRec*>(rec);
    // A record that only states that its scope does not exist is no fact to count or merge.
    if (r->does_not_exist) continue;
    const int is_marked = PySequence_Contains(marked.get(), key);
    if (is_marked < 0 || each(key, r, is_marked != 0) < 0) return -1;
  }
  return 0;
}

// The per-file entry of the scope's file, made on demand, held by `*keep`.
Entry* EntryFor(Impl* self, PyObject* loc, Ref* keep) {
  keep->reset(CachePerFile(self, loc, true));
  return reinterpret_cast<Entry*>(keep->get());
}

// Reads the scope's records from the database when the store asks for it: 1 when
// read, 0 when not needed, -1 on failure.
int ReadIfNeeded(_CSerializedRecordStore* store, Entry* e, PyObject* scope) {
  // Passes "not needed" and failure straight through as 0 and -1. Callers must run this before
  // they count or collect, as the records come into the store here.
  const int needed = SVt(store)->GetDatabaseReadNeeded(store, scope);
  if (needed <= 0) return needed;
  Ref scopes(OneItemList(scope));
  return scopes && SVt(store)->ReadRecordsFromDb(store, Obj(e), scopes.get()) >= 0 ? 1 : -1;
}

// A None set becomes a new empty one that the caller never sees.
PyObject* SetOrNew(PyObject* o, Ref* keep) {
  // The pointer handed back is borrowed from `*keep`, or null when no set could be made. With a
  // set given, additions reach the caller; with None they go into one that disappears with
  // `*keep`.
  keep->reset(o == Py_None ? PySet_New(nullptr) : Py_NewRef(o));
  return keep->get();
}

// Adds every item of `items` to the set `set`; 0, or -1.
int AddAll(PyObject* set, PyObject* items) {
  Ref it(PyObject_GetIter(items));
  if (!it) return -1;
  while (Ref one{PyIter_Next(it.get())}) {
    if (PySet_Add(set, one.get()) < 0) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

bool CheckScope(PyObject* scope) {
  if (PyObject_TypeCheck(scope, symrec::gShared.scope.type)) return true;
  extkit::RaiseNoneAttributeOrExpected(scope, "loc", "CScope");
  return false;
}

// Checks the dependencies of the serialized record `item` unless it is a primary scan's,
// then decodes it when they hold: `*ok` says whether they did, `*decoded` is the record
// made (None when it no longer decodes).  0, or -1 with an exception set.
int CheckAndDecode(Entry* e, PyObject* item, int primary, int* ok, Ref* decoded) {
  // The cast is unchecked, so `item` must have passed the _CSerializedRecord type test already.
  auto* rec = reinterpret_cast<_CSerializedRecord*>(item);
  *ok = 1;
  decoded->reset();
  // A primary scan's record is taken to depend on nothing outside its own file, so only other
  // scans' records have their dependency times and resolved imports tested.
  if (!primary) {
    Ref deps = Ref::borrow(rec->dep_mtimes), imports = Ref::borrow(rec->resolved_imports);
    *ok = EVt(e)->_CheckDepends(e, deps.get(), imports.get());
    if (*ok < 0) return -1;
  }
  if (!*ok) return 0;
  decoded->reset(EVt(e)->CreateInfoFromSerializedRecord(e, item));
  return *decoded ? 0 : -1;
}

// The decodings of a record that Python code replaced each time before the lookup
// gives up.
constexpr int kMaxDecodes = 8;

}  // namespace

// Gives the index's dict of key to record for one scope, after turning stored records that are not
// in it yet into live ones. Records that are stale or no longer decode are removed and their scans
// added to `needs_scan_set`, with their scopes in `all_scopes_seen`. None means the index holds
// nothing for the scope; null is a failure.
PyObject* Impl_GetInfoDictForScope(Impl* self, PyObject* scope, PyObject* needs_scan_set,
                                   PyObject* all_scopes_seen) {
  Ref keep_self = Ref::borrow(Obj(self));
  if (!CheckScope(scope)) return nullptr;
  Ref keep_scope = Ref::borrow(scope);
  Ref keep_store, keep_cross;
  _CSerializedRecordStore* store = StoreOf(self, &keep_store);
  if (!store) return nullptr;
  _CCrossFileData* cross = CrossOf(self, &keep_cross);
  if (!cross) return nullptr;
  Ref dict(CVt(cross)->GetInfoDictForScope(cross, scope));
  if (!dict) return nullptr;
  Ref records(SVt(store)->GetRecordsForScope(store, scope, 0));
  if (!records) return nullptr;
  Ref seq(PySequence_List(records.get()));
  if (!seq) return nullptr;
  const Py_ssize_t n = PyList_GET_SIZE(seq.get());
  // If the dict already has the key of every stored record, it is returned as it is. With stored
  // keys {k1, k2} and a dict of {k1, k2, k3} nothing is decoded; with a dict of {k1} the slow path
  // runs for all stored records.
  bool all_held = dict.get() != Py_None;
  if (all_held && !Expect(PyDict_Check(dict.get()), "dict", dict.get())) return nullptr;
  // The store's dicts can be given anything from Python: every item is checked before
  // a field of one is read.
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(seq.get(), i);
    if (!Expect(PyObject_TypeCheck(item, &gSerializedRecordType), "_CSerializedRecord", item)) {
      return nullptr;
    }
    // Once one key is missing the membership tests stop, but the loop goes on for the type checks
    // that the second loop relies on.
    if (!all_held) continue;
    const int has = PyDict_Contains(dict.get(), reinterpret_cast<_CSerializedRecord*>(item)->key);
    if (has < 0) return nullptr;
    all_held = has;
  }
  if (all_held) return dict.release();
  Ref keep_entry;
  Entry* e = EntryFor(self, reinterpret_cast<symrec::CScope*>(scope)->loc, &keep_entry);
  if (!e) return nullptr;
  Ref drop(PySet_New(nullptr));
  if (!drop) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    // The record and its key are held on their own: decoding can make the store replace or drop
    // the record, and the key is still needed afterwards to look up what took its place.
    Ref held = Ref::borrow(PyList_GET_ITEM(seq.get(), i));
    Ref key = Ref::borrow(reinterpret_cast<_CSerializedRecord*>(held.get())->key);
    if (!CheckKey(key.get())) return nullptr;
    const int primary = Vt(self)->_IsPrimaryKey(self, key.get());
    if (primary < 0) return nullptr;
    int ok = 1;
    Ref decoded;
    for (int tries = 0;; ++tries) {
      if (CheckAndDecode(e, held.get(), primary, &ok, &decoded) < 0) return nullptr;
      // That ran Python code, which may have stored a newer record of the key, taken in
      // its turn, or removed it.
      Ref now(SVt(store)->LookupSerializedRecord(store, key.get(), 0, 1));
      if (!now) return nullptr;
      // The same record still being there confirms the decoding. None means it was removed
      // meanwhile, and the test after the loop then skips the key without marking it for a scan.
      // Anything else is a newer record, and it is decoded in turn.
      if (now.get() == held.get() || now.get() == Py_None) {
        held = std::move(now);
        break;
      }
      if (!Expect(PyObject_TypeCheck(now.get(), &gSerializedRecordType), "_CSerializedRecord",
                  now.get())) {
        return nullptr;
      }
      // `tries` starts at 0 and is tested after a decoding, so the error comes after the ninth one
      // in a row whose record was replaced. That is why the message gives kMaxDecodes + 1. Without
      // the bound, code that stores a record on each decoding would keep this loop going forever.
      if (tries == kMaxDecodes) {
        PyErr_Format(PyExc_RuntimeError,
                     "CInfoCacheImpl: the record of %R changed at each of %d decodings", key.get(),
                     kMaxDecodes + 1);
        return nullptr;
      }
      held = std::move(now);
    }
    if (held.get() == Py_None) continue;
    // Decoding runs Python code: the key becomes active only after it, beside its
    // record, so no handler sees an active key without one.
    const int active = ActivateKey(cross, key.get());
    if (active < 0) return nullptr;
    if (!active) continue;
    // Three ways out: a decoded record goes into the index, while a record with failed
    // dependencies and one that decodes to None are both counted as events, logged and dropped.
    if (ok) {
      if (decoded.get() != Py_None) {
        Ref r(CVt(cross)->UpdateExistingSourceInfo(cross, key.get(), decoded.get()));
        if (!r) return nullptr;
        continue;
      }
      // A record that no longer decodes is dropped and rescanned like a stale one;
      // kept, its key would stay active with no record and the scope would answer
      // nothing until the file changed.
      if (RecordCacheEvent(R.needs_scan, R.decode_drop, 1) < 0) return nullptr;
    } else if (RecordCacheEvent(R.needs_scan, R.depends_drop, 1) < 0) {
      return nullptr;
    }
    auto* scanned = reinterpret_cast<symrec::CScope*>(
        reinterpret_cast<CScopeRecKey*>(key.get())->scanned_scope);
    PyObject* line = ok ? R.decode_failed : R.depends_failed;
    if (CacheLog(self, line, {scanned->loc, scanned->name}) < 0) return nullptr;
    // Only collected here. Removal from the store and the marking as needing a scan happen after
    // the loop, for the whole set at once.
    if (PySet_Add(drop.get(), key.get()) < 0) return nullptr;
  }
  if (PySet_GET_SIZE(drop.get()) > 0) {
    Ref keys(PySequence_List(drop.get()));
    if (!keys) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
      if (SVt(store)->RemoveRecordForKey(store, PyList_GET_ITEM(keys.get(), i), 0) < 0) {
        return nullptr;
      }
    }
    Ref reported(CVt(cross)->AddNeedsScanInfoKeySet(cross, drop.get()));
    if (!reported) return nullptr;
    // The needs handed to the caller are the keys that AddNeedsScanInfoKeySet answers, not simply
    // those in `drop`.
    Ref it(PyObject_GetIter(reported.get()));
    if (!it) return nullptr;
    while (Ref key{PyIter_Next(it.get())}) {
      if (!CheckKey(key.get()) || AddKeyNeed(needs_scan_set, key.get(), all_scopes_seen) < 0) {
        return nullptr;
      }
    }
    if (PyErr_Occurred()) return nullptr;
  }
  // Asked again instead of reusing `dict`, which may have been None at the start although the
  // updates above have since given the scope its records.
  return CVt(cross)->GetInfoDictForScope(cross, scope);
}

// The primary scan's record of a scope in its own file, unmerged, or None. The scans found to be
// needed on the way are gathered in local sets and dropped, so this is a look-up that does not ask
// for a rescan.
PyObject* Impl_GetPrimaryScopeRec(CInfoCache* cache, PyObject* scope) {
  Impl* self = reinterpret_cast<Impl*>(cache);
  Ref keep_self = Ref::borrow(Obj(self));
  Ref needs(PySet_New(nullptr)), seen(PySet_New(nullptr));
  if (!needs || !seen) return nullptr;
  Ref dict(Vt(self)->_GetInfoDictForScope(self, scope, needs.get(), seen.get()));
  if (!dict) return nullptr;
  if (dict.get() == Py_None) Py_RETURN_NONE;
  Ref primary(CachePrimaryScanName(self));
  if (!primary) return nullptr;
  auto* s = reinterpret_cast<symrec::CScope*>(scope);
  // In the primary record's key the scope stands on both sides: it is the scope that was scanned
  // and the scope the record describes.
  Ref key(ScopeRecKey(s, primary.get(), s));
  if (!key) return nullptr;
  PyObject* rec = nullptr;
  if (PyDict_GetItemRef(dict.get(), key.get(), &rec) < 0) return nullptr;
  return rec ? rec : Py_NewRef(Py_None);
}

// Counts the scope's usable records: -2 is a failure with an exception set, -1 means there is no
// usable primary record, and otherwise the count includes the primary one. A primary and two other
// records give 3; if the primary's key is marked as needing a scan, the two others alone give -1.
Py_ssize_t Impl_CountInfoRecordsForLoc(Impl* self, PyObject* loc, PyObject* scope,
                                       int merge_secondary) {
  (void)loc;
  (void)merge_secondary;
  Ref keep_self = Ref::borrow(Obj(self));
  if (!CheckScope(scope)) return -2;
  Ref keep_scope = Ref::borrow(scope);
  Ref keep_entry, keep_store, keep_cross;
  Entry* e = EntryFor(self, reinterpret_cast<symrec::CScope*>(scope)->loc, &keep_entry);
  if (!e) return -2;
  _CSerializedRecordStore* store = StoreOf(self, &keep_store);
  if (!store) return -2;
  _CCrossFileData* cross = CrossOf(self, &keep_cross);
  if (!cross || ReadIfNeeded(store, e, scope) < 0) return -2;
  Ref needs(PySet_New(nullptr)), seen(PySet_New(nullptr));
  if (!needs || !seen) return -2;
  Py_ssize_t count = 0;
  bool has_primary = false;
  const int none = ForEachRecord(self, cross, scope, needs.get(), seen.get(),
                                 [&](PyObject* key, CScopeRec*, bool marked) -> int {
                                   if (marked) return 0;
                                   ++count;
                                   const int primary = Vt(self)->_IsPrimaryKey(self, key);
                                   if (primary > 0) has_primary = true;
                                   return primary < 0 ? -1 : 0;
                                 });
  // A result of 1, nothing in the index, needs no case of its own: no primary record was met, so
  // the answer is -1.
  if (none < 0) return -2;
  return has_primary ? count : -1;
}

// Adds up the counts of the scope and, when merging, of the same-named scope in each secondary
// file. -1 stands for "no records anywhere" and is not added: own count -1 and secondary counts 3
// and -1 give 3, while all -1 gives -1. Failure is -2.
Py_ssize_t Impl_CountScopeRecRecords(CInfoCache* cache, PyObject* scope,
                                     const MergeSecondaryArgs* opt) {
  Impl* self = reinterpret_cast<Impl*>(cache);
  Ref keep_self = Ref::borrow(Obj(self));
  const int merge = extkit::OptGiven(opt, 0) ? opt->merge_secondary : 1;
  if (!CheckScope(scope)) return -2;
  auto* s = reinterpret_cast<symrec::CScope*>(scope);
  Ref keep_scope = Ref::borrow(scope);
  Py_ssize_t n = Vt(self)->_CountInfoRecordsForLoc(self, s->loc, scope, merge);
  if (n == -2) return -2;
  bool found = n >= 0;
  Py_ssize_t total = found ? n : 0;
  if (!merge) return found ? total : -1;
  Ref secondary(Vt(self)->_GetSecondaryFiles(self, s->loc));
  if (!secondary) return -2;
  if (!Expect(PyTuple_Check(secondary.get()), "tuple", secondary.get())) return -2;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(secondary.get()); ++i) {
    PyObject* other_loc = PyTuple_GET_ITEM(secondary.get(), i);
    // The same scope name is looked for in the other file. The count is then for that file alone,
    // so secondary files of secondary files are not followed.
    Ref other(Obj(symrec::gShared.NormalizedScope(other_loc, s->name, nullptr)));
    if (!other) return -2;
    n = Vt(self)->_CountInfoRecordsForLoc(self, other_loc, other.get(), merge);
    if (n == -2) return -2;
    if (n >= 0) {
      total += n;
      found = true;
    }
  }
  return found ? total : -1;
}

// Collects one file's records of a scope for merging: a list with the primary scan's record first,
// or None when there is no usable primary record. `needs_scan_set` and `all_scopes_seen` are
// filled even when the answer is None, so callers can still learn that a scan is wanted.
PyObject* Impl_GetInfoListToMerge(Impl* self, PyObject* scope, PyObject* all_scopes_seen,
                                  PyObject* needs_scan_set) {
  Ref keep_self = Ref::borrow(Obj(self));
  if (!CheckScope(scope)) return nullptr;
  Ref keep_scope = Ref::borrow(scope);
  auto* s = reinterpret_cast<symrec::CScope*>(scope);
  Ref loc = Ref::borrow(s->loc);
  Ref keep_entry, keep_store, keep_cross;
  Entry* e = EntryFor(self, loc.get(), &keep_entry);
  if (!e) return nullptr;
  _CSerializedRecordStore* store = StoreOf(self, &keep_store);
  if (!store) return nullptr;
  _CCrossFileData* cross = CrossOf(self, &keep_cross);
  if (!cross) return nullptr;
  Ref primary_name(CachePrimaryScanName(self));
  if (!primary_name) return nullptr;
  const int read = ReadIfNeeded(store, e, scope);
  if (read < 0) return nullptr;
  if (!read) {
    // Reached when no database read was needed. If neither the store nor the index knows the
    // scope, the block below decides whether the file has to be scanned or the scope simply is not
    // there.
    const Py_ssize_t stored = SVt(store)->GetRecordCountForScope(store, scope, 0);
    if (stored < 0) return nullptr;
    const long long held = stored ? 1 : CVt(cross)->GetInfoCountForScope(cross, scope, 1);
    if (held < 0) return nullptr;
    if (!stored && !held) {
      Ref scans(ScansDoneSet(e));
      if (!scans) return nullptr;
      const int listed = PySet_Contains(scans.get(), primary_name.get());
      if (listed < 0) return nullptr;
      // -1 means not asked yet. The resource is then asked about at most once although two tests
      // below want the answer; a failure leaves -1 and is returned at once.
      int exists = -1;
      auto file_exists = [&]() -> int {
        if (exists != -1) return exists;
        if (e->disk_mtime == gState.kFileModifiedInMemoryMtime) return exists = 1;
        return exists = CallTruth(loc.get(), R.DoesResourceExist);
      };
      bool request = false;
      // The primary scan is not done, so the missing records prove nothing. A scan is requested,
      // but only for a file that exists: for one that is gone the request could never be met and
      // would come back at each look-up.
      if (!listed) {
        const int ex = file_exists();
        if (ex < 0) return nullptr;
        if (ex) {
          if (RecordCacheEvent(R.needs_scan, R.no_records, 1) < 0) return nullptr;
          request = true;
        }
      }
      // A finished primary scan with no trace of the top-level module scope contradicts itself,
      // since that scope should exist in a scanned file. It is logged with the entry's state and
      // scanned again. For other scopes a finished scan without records just means there is no
      // such scope.
      if (!request && symrec::IsTopLevelModuleScope(s->name)) {
        const int done = EVt(e)->IsPrimaryScanDone(e);
        if (done < 0) return nullptr;
        const int ex = done ? file_exists() : 0;
        if (ex < 0) return nullptr;
        if (ex) {
          Ref a1(PyTuple_Pack(2, loc.get(), s->name));
          if (!a1) return nullptr;
          Ref a2(PyTuple_Pack(1, e->fScansDone));
          if (!a2) return nullptr;
          Ref a3(PyTuple_Pack(1, e->all_db_scope_names));
          if (!a3 || CriticalLog(R.top_not_read, a1.get()) < 0 ||
              CriticalLog(R.scans_done_line, a2.get()) < 0 ||
              CriticalLog(R.db_names_line, a3.get()) < 0) {
            return nullptr;
          }
          request = true;
        }
      }
      if (request && AddNeed(needs_scan_set, scope, primary_name.get(), all_scopes_seen) < 0) {
        return nullptr;
      }
    }
  }
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  CScopeRec* primary_rec = nullptr;  // borrowed from `list`
  const int none = ForEachRecord(
      self, cross, scope, needs_scan_set, all_scopes_seen,
      [&](PyObject* key, CScopeRec* r, bool marked) -> int {
        // A marked record is out of date: its scan is reported as needed and the record itself is
        // left out of the merge.
        if (marked) return AddKeyNeed(needs_scan_set, key, all_scopes_seen);
        if (PySet_Add(all_scopes_seen, reinterpret_cast<CScopeRecKey*>(key)->scanned_scope) < 0) {
          return -1;
        }
        // What the record was built from counts as seen too, so a change in one of those scopes
        // also drops the merged result.
        if (r->scopes_seen != Py_None) {
          Ref rec_seen = Ref::borrow(r->scopes_seen);
          if (AddAll(all_scopes_seen, rec_seen.get()) < 0) return -1;
        }
        const int primary = Vt(self)->_IsPrimaryKey(self, key);
        if (primary < 0) return -1;
        PyObject* rec = reinterpret_cast<PyObject*>(r);
        if (!primary) return PyList_Append(list.get(), rec);
        primary_rec = r;
        // Placed first wherever it comes in the dict's order, because Impl_GetScopeRec copies the
        // first item as the base and merges the rest into it.
        return PyList_Insert(list.get(), 0, rec);
      });
  if (none < 0) return nullptr;
  if (none) Py_RETURN_NONE;
  Ref scope_set(PySet_New(nullptr));
  if (!scope_set || PySet_Add(scope_set.get(), scope) < 0) return nullptr;
  // Keys can be marked as needing a scan without having a record in the dict, and the walk above
  // does not meet those. They are asked for separately, limited to this one scope.
  Ref pending(CVt(cross)->GetForLocNeedsScanInfoKeys(cross, loc.get(), scope_set.get(), Py_None));
  if (!pending) return nullptr;
  Ref it(PyObject_GetIter(pending.get()));
  if (!it) return nullptr;
  while (Ref key{PyIter_Next(it.get())}) {
    if (!CheckKey(key.get()) || AddKeyNeed(needs_scan_set, key.get(), all_scopes_seen) < 0) {
      return nullptr;
    }
  }
  if (PyErr_Occurred() || PySet_Add(all_scopes_seen, scope) < 0) return nullptr;
  // Other scans' records are of no use without the primary one to merge them into, so the list is
  // given up. The needs gathered so far remain in the caller's set.
  if (!primary_rec) Py_RETURN_NONE;
  // An instance scope's facts go with its class, so the class scope is added to those seen. A
  // cached merge of the instance is then dropped when the class changes.
  if (primary_rec->scope_kind == *sharedlayouts::gSymrec.kInstanceKind) {
    Ref cls_name(gImp.GetClassForInstanceName(s->name));
    if (!cls_name) return nullptr;
    Ref cls(Obj(symrec::gShared.NormalizedScope(loc.get(), cls_name.get(), nullptr)));
    if (!cls || PySet_Add(all_scopes_seen, cls.get()) < 0) return nullptr;
  }
  return list.release();
}


// ---------------------------------------------------------------------------
// Merged lookups.

namespace {

// The interpreter's debug flag (-d), under which the lookups check their arguments;
// fixed for the process, so read once.
int DebugFlag() {
  static int debug = -1;
  if (debug >= 0) return debug;
  PyObject* flags = PySys_GetObject("flags");  // borrowed
  // No flags object means the checks are off, and that answer is not remembered. Failures are not
  // remembered either, so a later call tries again.
  if (!flags) return 0;
  Ref keep = Ref::borrow(flags);
  Ref v(PyObject_GetAttrString(flags, "debug"));
  if (!v) return -1;
  const int on = PyObject_IsTrue(v.get());
  if (on >= 0) debug = on;
  return on;
}

// A lookup's entry and secondary files with one hash of the location (from the memo of
// location hashes), where the table's own slots would give them without doing
// anything else: the held entry when it needs no database read, the known secondary
// files.  What this leaves unset is asked of the slots.  0, or -1 on failure.
int HeldEntryAndSecondary(Impl* self, PyObject* loc, int merge, Ref* entry, Ref* secondary) {
  const CInfoCacheImpl_vtab* vt = Vt(self);
  // The shortcut copies what the standard slots do, so it is taken only while the table still
  // holds them. With another function in a slot everything is left unset and the caller goes
  // through the table.
  if (vt->_GetPerFile != Impl_GetPerFile || vt->_GetSecondaryFiles != Impl_GetSecondaryFiles ||
      !PyDict_Check(self->_fPerFileDict) ||
      !PyDict_Check(self->_CInfoCacheImpl__fSecondaryFiles)) {
    return 0;
  }
  const Py_hash_t hash = symrec::LocationHash(loc);
  if (hash == -1) return -1;
  // The hash ran Python code, which may have replaced the fields.
  Ref keep_dict = Ref::borrow(self->_fPerFileDict);
  if (!PyDict_Check(keep_dict.get())) return 0;
  // Gives a borrowed reference, and null both for a missing key and for an error; the pending
  // exception decides between them.
  PyObject* found = _PyDict_GetItem_KnownHash(keep_dict.get(), loc, hash);
  if (!found) return PyErr_Occurred() ? -1 : 0;
  if (!PyObject_TypeCheck(found, &gPerFileEntryType)) return 0;
  // An entry that needs a database read is left unset on purpose: the caller then goes through
  // _GetPerFile, which does the reading.
  if (NeedsDatabaseRead(reinterpret_cast<Entry*>(found), false)) return 0;
  *entry = Ref::borrow(found);
  if (!merge) return 0;
  Ref keep_known = Ref::borrow(self->_CInfoCacheImpl__fSecondaryFiles);
  if (!PyDict_Check(keep_known.get())) return 0;
  PyObject* known = _PyDict_GetItem_KnownHash(keep_known.get(), loc, hash);
  if (known) *secondary = Ref::borrow(known);
  return known || !PyErr_Occurred() ? 0 : -1;
}

// The merged cache's key (scope, secondary files) for a scope, kept from its last read
// in a small table by the identity of the scope and of its secondary files: a key the
// cache stores is then found by identity, its hash already in the tuple, where a new
// tuple was made, hashed and compared at every read.  A key made anew is replaced by
// the equal one the cache holds, which stays the first stored: the cache's look-ups
// then meet it by identity rather than comparing the two.
extkit::PairSlots<1024> gMergedKeys;

// The key (a new reference), or null with an exception set.
PyObject* MergedCacheKey(CScopeDependantCache* cache, PyObject* scope, PyObject* secondary) {
  // A kept key is matched by the identity of both objects. An equal but distinct scope or tuple
  // misses here and goes the longer way, which ends at the key the cache already holds.
  if (PyObject* kept = gMergedKeys.Find(scope, secondary)) return Py_NewRef(kept);
  Ref made(PyTuple_Pack(2, scope, secondary));
  if (!made) return nullptr;
  PyObject* key = HeldKey(cache, made.get());
  if (key) gMergedKeys.Keep(scope, secondary, key);
  return key;
}

}  // namespace

// The merged record of a scope: None when nothing is known, null on failure. It takes the entry
// and secondary files, tries the merged cache, and on a miss collects each file's list through
// _GetInfoListToMerge, merges them into a copy of the first record and caches that with the
// primary scans still needed. `needs_scan_set`, if given, receives the needs.
PyObject* Impl_GetScopeRec(CInfoCache* cache, PyObject* scope, const GetScopeRecArgs* opt) {
  Impl* self = reinterpret_cast<Impl*>(cache);
  Ref keep_self = Ref::borrow(Obj(self));
  const int merge = extkit::OptGiven(opt, 0) ? opt->merge_secondary : 1;
  PyObject* given = extkit::OptGiven(opt, 1) ? opt->needs_scan_set : Py_None;
  if (!CheckScope(scope)) return nullptr;
  Ref keep_scope = Ref::borrow(scope), keep_given = Ref::borrow(given);
  auto* s = reinterpret_cast<symrec::CScope*>(scope);
  const int debug = DebugFlag();
  if (debug < 0) return nullptr;
  if (debug && given != Py_None && PySet_GET_SIZE(given) != 0) {
    PyErr_SetString(PyExc_AssertionError, "needs_scan_set must be empty");
    return nullptr;
  }
  Ref loc = Ref::borrow(s->loc);
  if (loc.get() == Py_None) {
    if (debug) {
      PyErr_SetString(PyExc_AssertionError, "None loc passed to GetScopeRec()");
      return nullptr;
    }
    return CacheLog(self, R.none_loc, {}) < 0 ? nullptr : Py_NewRef(Py_None);
  }
  Ref keep_entry, secondary;
  if (HeldEntryAndSecondary(self, loc.get(), merge, &keep_entry, &secondary) < 0) return nullptr;
  Entry* e = keep_entry ? reinterpret_cast<Entry*>(keep_entry.get())
                        : EntryFor(self, loc.get(), &keep_entry);
  if (!e) return nullptr;
  if (!secondary) {
    // Without merging the secondary files are an empty tuple, which makes the cache key (scope,
    // ()). It differs from (scope, (x,)) for a file with a secondary file x, so the two kinds of
    // answer do not mix; for a file without secondary files they share one.
    secondary.reset(merge ? Vt(self)->_GetSecondaryFiles(self, loc.get()) : PyTuple_New(0));
  }
  if (!secondary) return nullptr;
  if (!Expect(PyTuple_Check(secondary.get()), "tuple", secondary.get())) return nullptr;
  Ref merged_cache = Ref::borrow(self->_fMergedInfoCache);
  if (!Expect(PyObject_TypeCheck(merged_cache.get(), &gScopeDependantCacheType),
              "CScopeDependantCache", merged_cache.get())) {
    return nullptr;
  }
  auto* mc = reinterpret_cast<CScopeDependantCache*>(merged_cache.get());
  Ref cache_key(MergedCacheKey(mc, scope, secondary.get()));
  if (!cache_key) return nullptr;
  // The cache answers (stored value, its scopes), the value None on a miss.
  Ref found(mc->vtab->LookupInCache(mc, cache_key.get()));
  Ref found_pair;
  PyObject *hit, *hit_scopes;
  if (!found || !UnpackPair(found.get(), &found_pair, &hit, &hit_scopes)) return nullptr;
  // Values are stored as a pair, so a remembered "nothing known" is (None, needs) and still a hit.
  // Only a bare None is a miss.
  if (hit != Py_None) {
    Ref pair;
    PyObject *rec, *primary_needs;
    if (!UnpackPair(hit, &pair, &rec, &primary_needs)) return nullptr;
    // The needs of nearly every hit are the shared empty frozenset.
    if (given != Py_None &&
        !(PyFrozenSet_CheckExact(primary_needs) && PySet_GET_SIZE(primary_needs) == 0)) {
      const Py_ssize_t n = PyObject_Length(primary_needs);
      if (n < 0 || (n > 0 && AddAll(given, primary_needs) < 0)) return nullptr;
    }
    if (rec != Py_None) {
      if (!Expect(PyObject_TypeCheck(rec, &gScopeRecType), "CScopeRec", rec)) return nullptr;
      PyObject*& held = reinterpret_cast<CScopeRec*>(rec)->disk_mtime;
      // The cached record can outlast the time it was made with, so its disk_mtime is brought up
      // to the entry's before it is handed out. A new float is made only when the value differs or
      // is not a plain float.
      if (!PyFloat_CheckExact(held) || PyFloat_AS_DOUBLE(held) != e->disk_mtime) {
        Ref t(PyFloat_FromDouble(e->disk_mtime));
        if (!t) return nullptr;
        extkit::SetField(held, t.get());
      }
    }
    // Hits share one record object: the caller gets the cached record itself, not a copy, and what
    // it changes there is seen by later look-ups.
    return Py_NewRef(rec);
  }
  if (CacheLog(self, R.not_in_merged, {loc.get(), s->name}) < 0) return nullptr;
  Ref seen(PySet_New(nullptr));
  Ref needs;
  // The scope itself is seen from the start, so even an answer of None is dropped from the cache
  // when that scope changes.
  if (!seen || PySet_Add(seen.get(), scope) < 0 || !SetOrNew(given, &needs)) return nullptr;
  Ref list(Vt(self)->_GetInfoListToMerge(self, scope, seen.get(), needs.get()));
  if (!list) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(secondary.get()); ++i) {
    PyObject* other_loc = PyTuple_GET_ITEM(secondary.get(), i);
    Ref other(Obj(symrec::gShared.NormalizedScope(other_loc, s->name, nullptr)));
    if (!other) return nullptr;
    // The same `seen` and `needs` sets go through all the files, so the cached result depends on
    // the scopes of the secondary files as well as on its own.
    Ref more(Vt(self)->_GetInfoListToMerge(self, other.get(), seen.get(), needs.get()));
    if (!more) return nullptr;
    if (more.get() == Py_None) continue;
    // If the file itself has no usable record, the first secondary file that has one supplies the
    // list, and with it the base record of the merge.
    if (list.get() == Py_None) {
      list = std::move(more);
    } else {
      Ref grown(PySequence_InPlaceConcat(list.get(), more.get()));
      if (!grown) return nullptr;
      list = std::move(grown);
    }
  }
  Ref result;
  if (list.get() == Py_None) {
    if (CacheLog(self, R.list_none, {loc.get(), s->name, needs.get()}) < 0) return nullptr;
    result = Ref::borrow(Py_None);
  } else {
    if (!Expect(PyList_Check(list.get()) && PyList_GET_SIZE(list.get()) > 0, "non-empty list",
                list.get())) {
      return nullptr;
    }
    Ref base = Ref::borrow(PyList_GET_ITEM(list.get(), 0));
    Ref rest(PyList_GetSlice(list.get(), 1, PyList_GET_SIZE(list.get())));
    if (!rest) return nullptr;
    // The base record belongs to the index, and the merge below writes into its first argument.
    // Merging into the original would put other files' facts into the index's own record.
    Ref copy(PyObject_CallMethodObjArgs(base.get(), R.Copy, Py_False, Py_False, nullptr));
    if (!copy) return nullptr;
    if (!Expect(PyObject_TypeCheck(copy.get(), &gScopeRecType), "CScopeRec", copy.get())) {
      return nullptr;
    }
    Ref no_inst(PyList_New(0));
    if (!no_inst) return nullptr;
    Ref merged(
        MergeScopeRecSeq(reinterpret_cast<CScopeRec*>(copy.get()), rest.get(), no_inst.get()));
    if (!merged) return nullptr;
    // The merge changed the copy in place, so the copy is the result; the value returned by
    // MergeScopeRecSeq is only tested for failure.
    result = std::move(copy);
  }
  Ref primary_name(CachePrimaryScanName(self));
  if (!primary_name) return nullptr;
  Ref primary_list(PyList_New(0));
  if (!primary_list) return nullptr;
  Ref it(PyObject_GetIter(needs.get()));
  if (!it) return nullptr;
  // Only needs for the primary scan are cached. Of {(s, primary), (t, other)} the pair (s,
  // primary) is stored, so this first look-up reports both to the caller and later hits report the
  // first alone.
  while (Ref pair{PyIter_Next(it.get())}) {
    if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) continue;
    const int is_primary =
        PyObject_RichCompareBool(PyTuple_GET_ITEM(pair.get(), 1), primary_name.get(), Py_EQ);
    if (is_primary < 0 || (is_primary && PyList_Append(primary_list.get(), pair.get()) < 0)) {
      return nullptr;
    }
  }
  if (PyErr_Occurred()) return nullptr;
  Ref primary_needs(PyFrozenSet_New(primary_list.get()));
  if (!primary_needs) return nullptr;
  if (debug) {
    Ref pairs(PySequence_List(needs.get()));
    if (!pairs) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
      PyObject* pair = PyList_GET_ITEM(pairs.get(), i);
      const int in = PySet_Contains(seen.get(), PyTuple_GET_ITEM(pair, 0));
      if (in < 0) return nullptr;
      if (!in) {
        PyErr_SetString(PyExc_AssertionError, "a needed scan's scope is not in the scopes seen");
        return nullptr;
      }
    }
  }
  Ref value(PyTuple_Pack(2, result.get(), primary_needs.get()));
  // Stored together with the scopes seen, through which ChangeScansDone and other invalidations
  // find the value. A scope missing from that set would leave an outdated record in the cache.
  if (!value || mc->vtab->AddToCache(mc, cache_key.get(), value.get(), seen.get()) < 0) {
    return nullptr;
  }
  if (CacheLog(self, R.returning_merged, {loc.get(), s->name, needs.get()}) < 0) return nullptr;
  return result.release();
}

// ---------------------------------------------------------------------------
// Queries over several scopes and files.

namespace {

// GetScopeRec through the table, with `merge` (-1: the defaults).
PyObject* LookUp(Impl* self, PyObject* scope, int merge) {
  GetScopeRecArgs opt;
  // A null argument block makes GetScopeRec use its defaults, which merge the secondary files. 0
  // and 1 are passed on explicitly.
  if (merge >= 0) {
    opt.n = 1;
    opt.merge_secondary = merge;
  }
  return Vt(self)->base.GetScopeRec(&self->base, scope, merge >= 0 ? &opt : nullptr);
}

// Appends (loc, ibytes) to `out` when `ibytes` is one class entry; 0, or -1.
int AppendIfClass(PyObject* out, PyObject* loc, PyObject* ibytes) {
  // Callers have checked that `ibytes` is a bytes object; the macro used here does not. An entry
  // of another kind is passed over without an error.
  if (symrec::GetInfoBytesKind(PyBytes_AS_STRING(ibytes)) != *sharedlayouts::gSymrec.kClassKind) {
    return 0;
  }
  Ref pair(PyTuple_Pack(2, loc, ibytes));
  if (!pair) return -1;
  return PyList_Append(out, pair.get());
}

// A database item that is not a class pair: skipped, or with assertion checks on an
// AssertionError "<what><repr of shown>".  True when skipped.
bool SkipItem(const char* what, PyObject* shown) {
  if (!extkit::gDebugChecks) return true;
  Ref text(PyUnicode_FromFormat("%s%R", what, shown));
  if (text) PyErr_SetObject(PyExc_AssertionError, text.get());
  return false;
}

// Filters the database's answer into `out`; 0, or -1.
int AppendDbClasses(PyObject* out, PyObject* answer) {
  if (!Expect(PyList_Check(answer), "list", answer)) return -1;
  // Copied to a tuple so that Python code run by an item's repr in SkipItem cannot shorten the
  // list during the walk.
  Ref items(PyList_AsTuple(answer));
  if (!items) return -1;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyTuple_GET_ITEM(items.get(), i);
    if (!PyTuple_Check(item)) {
      if (!SkipItem("Not a tuple: item=", item)) return -1;
      continue;
    }
    // The shape is tested before the kind, since the kind is read from the bytes of the second
    // item. Accepted items are appended as the database's own pairs, the same (loc, bytes) form
    // AppendIfClass makes.
    if (PyTuple_GET_SIZE(item) != 2 || !PyBytes_Check(PyTuple_GET_ITEM(item, 1))) {
      if (!SkipItem("Not a pair with pair[1] bytes: pair=", item)) return -1;
      continue;
    }
    PyObject* ibytes = PyTuple_GET_ITEM(item, 1);
    if (symrec::GetInfoBytesKind(PyBytes_AS_STRING(ibytes)) != *sharedlayouts::gSymrec.kClassKind) {
      if (!SkipItem("Not class ibytes: ibytes=", ibytes)) return -1;
      continue;
    }
    if (PyList_Append(out, item) < 0) return -1;
  }
  return 0;
}

// Per location of `loc_seq`: its entry without creating one, given to `in_memory`
// (which may ask for the location to be read as well), or, without one, the location
// queued for the database.  The queue, or null.
template <class InMemory>
PyObject* SplitByEntry(Impl* self, PyObject* loc_seq, InMemory in_memory) {
  // The callback answers -1 for failure, 0 when memory has settled the location, and more than 0
  // when the database is to be asked as well. The queue keeps the order of `loc_seq`, and a
  // location given twice is handled twice.
  Ref queued(PyList_New(0));
  if (!queued) return nullptr;
  Ref it(PyObject_GetIter(loc_seq));
  if (!it) return nullptr;
  while (Ref loc{PyIter_Next(it.get())}) {
    Ref entry(CachePerFile(self, loc.get(), false));
    if (!entry) return nullptr;
    bool ask = entry.get() == Py_None;
    if (!ask) {
      const int more = in_memory(loc.get(), entry.get());
      if (more < 0) return nullptr;
      ask = more;
    }
    if (ask && PyList_Append(queued.get(), loc.get()) < 0) return nullptr;
  }
  return PyErr_Occurred() ? nullptr : queued.release();
}

// db.<method>(queued, primary scan name).
PyObject* AskDb(Impl* self, PyObject* method, PyObject* queued) {
  Ref db(AnalysisDb(self));
  if (!db) return nullptr;
  Ref primary(CachePrimaryScanName(self));
  if (!primary) return nullptr;
  return PyObject_CallMethodObjArgs(db.get(), method, queued, primary.get(), nullptr);
}

// The entry object of a Python-level per_file argument: None raises AttributeError.
bool EntryArg(PyObject* o) {
  if (o != Py_None) return CheckEntryObj(o);
  extkit::RaiseNoneAttribute("loc");
  return false;
}

}  // namespace

// Looks up several scopes of one file and answers their records in the order asked, with None in
// the place of an unknown scope. The scopes that need a database read are gathered first and read
// in one go, so the look-ups that follow find them in the store instead of querying one by one.
PyObject* Impl_GetMultipleScopeRecs(Impl* self, PyObject* loc, PyObject* scope_seq,
                                    int merge_secondary) {
  Ref keep_self = Ref::borrow(Obj(self)), keep_seq = Ref::borrow(scope_seq);
  Ref keep_entry, keep_store;
  Entry* e = EntryFor(self, loc, &keep_entry);
  if (!e) return nullptr;
  _CSerializedRecordStore* store = StoreOf(self, &keep_store);
  if (!store) return nullptr;
  Ref to_read(PyList_New(0));
  if (!to_read) return nullptr;
  Ref it(PyObject_GetIter(scope_seq));
  if (!it) return nullptr;
  while (Ref scope{PyIter_Next(it.get())}) {
    if (!Expect(PyObject_TypeCheck(scope.get(), symrec::gShared.scope.type), "CScope",
                scope.get())) {
      return nullptr;
    }
    const int needed = SVt(store)->GetDatabaseReadNeeded(store, scope.get());
    if (needed < 0 || (needed && PyList_Append(to_read.get(), scope.get()) < 0)) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  if (PyList_GET_SIZE(to_read.get()) > 0 &&
      SVt(store)->ReadRecordsFromDb(store, Obj(e), to_read.get()) < 0) {
    return nullptr;
  }
  Ref result(PyList_New(0));
  if (!result) return nullptr;
  // The scopes are walked a second time, so `scope_seq` has to be something that can be iterated
  // twice, such as a list. An iterator would be used up by the first pass and give an empty
  // result.
  it.reset(PyObject_GetIter(scope_seq));
  if (!it) return nullptr;
  while (Ref scope{PyIter_Next(it.get())}) {
    Ref rec(LookUp(self, scope.get(), merge_secondary));
    if (!rec || PyList_Append(result.get(), rec.get()) < 0) return nullptr;
  }
  return PyErr_Occurred() ? nullptr : result.release();
}

// The scope names of a file as a set, with those of its secondary files if asked for. With
// `include_inst_scopes` 0 the names are filtered into a second set, leaving the instance scopes
// out.
PyObject* Impl_GetAllScopeNames(Impl* self, PyObject* loc, int include_inst_scopes,
                                int include_secondary_files) {
  Ref keep_self = Ref::borrow(Obj(self));
  Ref keep_entry;
  Entry* e = EntryFor(self, loc, &keep_entry);
  if (!e) return nullptr;
  Ref listed(EVt(e)->GetAllScopeNames(e));
  if (!listed) return nullptr;
  Ref names(PySet_CheckExact(listed.get()) ? listed.release() : PySet_New(listed.get()));
  if (!names) return nullptr;
  if (include_secondary_files) {
    Ref secondary(Vt(self)->_GetSecondaryFiles(self, loc));
    if (!secondary) return nullptr;
    if (!Expect(PyTuple_Check(secondary.get()), "tuple", secondary.get())) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(secondary.get()); ++i) {
      // Secondary files are asked without instance scopes and without their own secondary files.
      // The second 0 ends the recursion after one level, even for files that name each other; the
      // first means that a secondary file's instance scopes stay out whatever this call was given.
      Ref more(Vt(self)->GetAllScopeNames(self, PyTuple_GET_ITEM(secondary.get(), i), 0, 0));
      if (!more || AddAll(names.get(), more.get()) < 0) return nullptr;
    }
  }
  if (include_inst_scopes) return names.release();
  Ref kept(PySet_New(nullptr));
  if (!kept) return nullptr;
  Ref it(PyObject_GetIter(names.get()));
  if (!it) return nullptr;
  while (Ref name{PyIter_Next(it.get())}) {
    const int inst = gImp.IsInstanceScope(name.get());
    if (inst < 0 || (!inst && PySet_Add(kept.get(), name.get()) < 0)) return nullptr;
  }
  return PyErr_Occurred() ? nullptr : kept.release();
}

// The import entries of a file's primary records in memory, joined with semicolons, or None when
// there are none. The database is not asked for rows that are not loaded.
PyObject* Impl_GetAllInMemoryImports(Impl* self, PyObject* per_file) {
  Ref keep_self = Ref::borrow(Obj(self)), keep_entry = Ref::borrow(per_file);
  if (!EntryArg(per_file)) return nullptr;
  Ref loc = Ref::borrow(reinterpret_cast<Entry*>(per_file)->loc);
  Ref keep_store, keep_cross, keep_ser;
  _CSerializedRecordStore* store = StoreOf(self, &keep_store);
  if (!store) return nullptr;
  _CCrossFileData* cross = CrossOf(self, &keep_cross);
  if (!cross) return nullptr;
  factcodec::CScopeRecSerializer* ser = CacheSerializer(Obj(self), &keep_ser);
  if (!ser) return nullptr;
  Ref primary(CachePrimaryScanName(self));
  if (!primary) return nullptr;
  Ref scopes(SVt(store)->GetScopesForLoc(store, loc.get(), 1));
  if (!scopes) return nullptr;
  Ref held(CVt(cross)->GetScopesWithExistingInfo(cross, loc.get(), 1));
  if (!held) return nullptr;
  // A record can be in the store, in the index or in both, so the scopes of the two are joined.
  // The set makes a scope found in both count once.
  Ref all(PySet_New(scopes.get()));
  if (!all || AddAll(all.get(), held.get()) < 0) return nullptr;
  Ref kept(PyList_New(0));
  if (!kept) return nullptr;
  Ref it(PyObject_GetIter(all.get()));
  if (!it) return nullptr;
  while (Ref scope{PyIter_Next(it.get())}) {
    if (!Expect(PyObject_TypeCheck(scope.get(), symrec::gShared.scope.type), "CScope",
                scope.get())) {
      return nullptr;
    }
    auto* s = reinterpret_cast<symrec::CScope*>(scope.get());
    Ref key(ScopeRecKey(s, primary.get(), s));
    if (!key) return nullptr;
    Ref stored(SVt(store)->LookupSerializedRecord(store, key.get(), 0, 1));
    if (!stored) return nullptr;
    Ref value;
    // A stored record already has its import bytes split off and is preferred. Only a record that
    // is live in the index and not stored has to go through the serializer to extract them.
    if (stored.get() != Py_None) {
      if (!Expect(PyObject_TypeCheck(stored.get(), &gSerializedRecordType), "_CSerializedRecord",
                  stored.get())) {
        return nullptr;
      }
      value = Ref::borrow(reinterpret_cast<_CSerializedRecord*>(stored.get())->import_ibytes);
    } else {
      Ref rec(CVt(cross)->LookupExistingSourceInfo(cross, key.get()));
      if (!rec) return nullptr;
      if (rec.get() == Py_None) continue;
      if (!Expect(PyObject_TypeCheck(rec.get(), &gScopeRecType), "CScopeRec", rec.get())) {
        return nullptr;
      }
      Ref pair(ser->vtab->_ExtractClassesAndImports(ser, reinterpret_cast<CScopeRec*>(rec.get())));
      if (!pair) return nullptr;
      if (!Expect(PyTuple_Check(pair.get()) && PyTuple_GET_SIZE(pair.get()) == 2, "pair",
                  pair.get())) {
        return nullptr;
      }
      value = Ref::borrow(PyTuple_GET_ITEM(pair.get(), 1));
    }
    // None and empty values are left out, so that joining them does not give empty entries between
    // semicolons.
    if (value.get() == Py_None) continue;
    const Py_ssize_t n = PyObject_Length(value.get());
    if (n < 0 || (n > 0 && PyList_Append(kept.get(), value.get()) < 0)) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  if (PyList_GET_SIZE(kept.get()) == 0) Py_RETURN_NONE;
  return PyBytes_Join(S.semicolon, kept.get());
}

// (loc, imports) pairs for the files given. A file with an entry is answered from memory alone,
// and if that has no imports the file has no pair in the result. Files without an entry are put to
// the database in one query, and its pairs follow the ones from memory.
PyObject* Impl_GetAllImports(Impl* self, PyObject* loc_seq) {
  Ref keep_self = Ref::borrow(Obj(self)), keep_seq = Ref::borrow(loc_seq);
  Ref result(PyList_New(0));
  if (!result) return nullptr;
  Ref queued(SplitByEntry(self, loc_seq, [&](PyObject* loc, PyObject* entry) -> int {
    Ref joined(Vt(self)->_CInfoCacheImpl__GetAllInMemoryImports(self, entry));
    if (!joined) return -1;
    if (joined.get() == Py_None) return 0;
    Ref pair(PyTuple_Pack(2, loc, joined.get()));
    return pair && PyList_Append(result.get(), pair.get()) == 0 ? 0 : -1;
  }));
  if (!queued) return nullptr;
  if (PyList_GET_SIZE(queued.get()) == 0) return result.release();
  Ref answer(AskDb(self, R.GetAllImports, queued.get()));
  if (!answer) return nullptr;
  Ref it(PyObject_GetIter(answer.get()));
  if (!it) return nullptr;
  while (Ref pair{PyIter_Next(it.get())}) {
    if (PyList_Append(result.get(), pair.get()) < 0) return nullptr;
  }
  return PyErr_Occurred() ? nullptr : result.release();
}

// (loc, class bytes) pairs for the classes among the scopes of the file that are in memory. A
// scope with a record of its own is judged by that record's kind; one without is looked up in its
// parent's record.
PyObject* Impl_GetAllInMemoryClasses(Impl* self, PyObject* per_file) {
  Ref keep_self = Ref::borrow(Obj(self)), keep_entry = Ref::borrow(per_file);
  if (!CheckEntryObj(per_file)) return nullptr;
  auto* e = reinterpret_cast<Entry*>(per_file);
  Ref loc = Ref::borrow(e->loc);
  Ref scopes(EVt(e)->GetScopesInMemory(e));
  if (!scopes) return nullptr;
  Ref result(PyList_New(0));
  if (!result) return nullptr;
  Ref it(PyObject_GetIter(scopes.get()));
  if (!it) return nullptr;
  while (Ref scope{PyIter_Next(it.get())}) {
    if (!Expect(PyObject_TypeCheck(scope.get(), symrec::gShared.scope.type), "CScope",
                scope.get())) {
      return nullptr;
    }
    Ref name = Ref::borrow(reinterpret_cast<symrec::CScope*>(scope.get())->name);
    const Py_ssize_t len = PyObject_Length(name.get());
    const int inst = len > 0 ? gImp.IsInstanceScope(name.get()) : 0;
    if (len < 0 || inst < 0) return nullptr;
    // The empty name is the module itself and instance scopes are no classes, so neither is looked
    // up. IsInstanceScope is asked only about names that are not empty.
    if (len == 0 || inst) continue;
    // Not merged with secondary files, so that a class is reported for the file it is in. The
    // look-up of the parent further down uses the defaults and does merge.
    Ref rec(LookUp(self, scope.get(), 0));
    if (!rec) return nullptr;
    if (rec.get() != Py_None) {
      if (!Expect(PyObject_TypeCheck(rec.get(), &gScopeRecType), "CScopeRec", rec.get())) {
        return nullptr;
      }
      Ref ibytes = Ref::borrow(reinterpret_cast<CScopeRec*>(rec.get())->scope_ibytes);
      if (!Expect(PyBytes_Check(ibytes.get()), "bytes", ibytes.get()) ||
          AppendIfClass(result.get(), loc.get(), ibytes.get()) < 0) {
        return nullptr;
      }
      continue;
    }
    // A class without a record of its own is described in its parent's facts.
    Ref split(symrec::gShared.ParentAndLeafScopeNames(name.get()));
    Ref halves;
    PyObject *parent, *leaf;
    if (!split || !UnpackPair(split.get(), &halves, &parent, &leaf)) return nullptr;
    Ref parent_scope(Obj(symrec::gShared.NormalizedScope(loc.get(), parent, nullptr)));
    if (!parent_scope) return nullptr;
    Ref parent_rec(LookUp(self, parent_scope.get(), -1));
    if (!parent_rec) return nullptr;
    if (parent_rec.get() == Py_None) continue;
    if (!Expect(PyObject_TypeCheck(parent_rec.get(), &gScopeRecType), "CScopeRec",
                parent_rec.get())) {
      return nullptr;
    }
    Ref equivs = Ref::borrow(reinterpret_cast<CScopeRec*>(parent_rec.get())->type_equivs);
    if (equivs.get() == Py_None) continue;
    // type_equivs is looked up by bare names, so the subscripts of the leaf are taken off first;
    // with them left on the look-up would miss.
    Ref bare(gImp.RemoveAllScopeIndicies(leaf, nullptr));
    if (!bare) return nullptr;
    PyObject* found = nullptr;
    if (!Expect(PyDict_Check(equivs.get()), "dict", equivs.get()) ||
        PyDict_GetItemRef(equivs.get(), bare.get(), &found) < 0) {
      return nullptr;
    }
    Ref value(found);
    if (!value || value.get() == Py_None) continue;
    // One name can have several entries joined by semicolons. The split leaves alone semicolons
    // nested inside an entry, which a plain split would cut through; each part is then kept only
    // if it is a class.
    Ref parts(gImp.NonNestedSplit(value.get(), S.semicolon, nullptr));
    if (!parts) return nullptr;
    Ref seq(PySequence_Fast(parts.get(), "NonNestedSplit gave no sequence"));
    if (!seq) return nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      PyObject* part = PySequence_Fast_GET_ITEM(seq.get(), i);
      if (!Expect(PyBytes_Check(part), "bytes", part) ||
          AppendIfClass(result.get(), loc.get(), part) < 0) {
        return nullptr;
      }
    }
  }
  return PyErr_Occurred() ? nullptr : result.release();
}

// The classes of the files given, from memory and the database. Unlike Impl_GetAllImports, a file
// with an entry can go to both: its loaded scopes are answered from memory, and if it has others
// that are not loaded it is queued as well.
PyObject* Impl_GetAllClasses(Impl* self, PyObject* loc_seq) {
  Ref keep_self = Ref::borrow(Obj(self)), keep_seq = Ref::borrow(loc_seq);
  Ref result(PyList_New(0));
  if (!result) return nullptr;
  bool overlap = false;
  Ref queued(SplitByEntry(self, loc_seq, [&](PyObject*, PyObject* entry) -> int {
    Ref found(Vt(self)->_CInfoCacheImpl__GetAllInMemoryClasses(self, entry));
    if (!found) return -1;
    if (!Expect(PyList_Check(found.get()), "list", found.get())) return -1;
    const Py_ssize_t end = PyList_GET_SIZE(result.get());
    if (PyList_SetSlice(result.get(), end, end, found.get()) < 0) return -1;
    auto* e = reinterpret_cast<Entry*>(entry);
    Ref missing(EVt(e)->GetScopeNamesNotInMemory(e));
    if (!missing) return -1;
    const int some = PyObject_IsTrue(missing.get());
    // Such a file is answered twice, so a class that is loaded and also in the database would be
    // listed twice.
    if (some > 0) overlap = true;
    return some;
  }));
  if (!queued) return nullptr;
  if (PyList_GET_SIZE(queued.get()) > 0) {
    Ref answer(AskDb(self, R.GetAllClasses, queued.get()));
    if (!answer || AppendDbClasses(result.get(), answer.get()) < 0) return nullptr;
  }
  if (!overlap) return result.release();
  // Equal pairs from the two sources become one here: (loc, b) from memory and the same from the
  // database leave a single pair. The result is sorted in this case only; without overlap it keeps
  // the order in which it was gathered.
  Ref distinct(PySet_New(result.get()));
  if (!distinct) return nullptr;
  Ref sorted(PySequence_List(distinct.get()));
  if (!sorted || PyList_Sort(sorted.get()) < 0) return nullptr;
  return sorted.release();
}

// ---------------------------------------------------------------------------
// The bodies of Python forms that do more than call the table entry.

namespace {
bool ScopeArg(PyObject* o) {
  return extkit::CheckInstanceArg(o, symrec::gShared.scope.type, "scope", true);
}
}  // namespace

PyObject* InfoListToMergeForm(Impl* self, PyObject* scope, PyObject* all_scopes_seen,
                              PyObject* needs_scan_set) {
  Ref seen, needs;
  if (!SetOrNew(all_scopes_seen, &seen) || !SetOrNew(needs_scan_set, &needs)) return nullptr;
  // The two slots take their sets in opposite order: this one the scopes seen and then the needs,
  // _GetInfoDictForScope the needs and then the scopes seen. Both are plain object pointers, so
  // the compiler would not notice a swap.
  return Vt(self)->_GetInfoListToMerge(self, scope, seen.get(), needs.get());
}

PyObject* InfoDictForScopeForm(Impl* self, PyObject* scope, PyObject* needs_scan_set,
                               PyObject* all_scopes_seen) {
  Ref seen, needs;
  if (!SetOrNew(needs_scan_set, &needs) || !SetOrNew(all_scopes_seen, &seen)) return nullptr;
  return Vt(self)->_GetInfoDictForScope(self, scope, needs.get(), seen.get());
}

// The scope is checked after the flag is read, as the form always did.
Py_ssize_t CountInfoRecordsForLocForm(Impl* self, PyObject* loc, PyObject* scope, int merge) {
  // A refused scope is answered with -2, the failure value of the count itself, since -1 is a
  // valid answer that means there is no primary record.
  if (!ScopeArg(scope)) return -2;
  return Vt(self)->_CountInfoRecordsForLoc(self, loc, scope, merge);
}

// Fills R; 0, or -1 with an exception set. A field added to ReadNames needs a line in this table,
// or it stays null and fails at its first use.
int InternReadNames() {
  const std::pair<PyObject**, const char*> names[] = {
      {&R.DoesCacheBufferExist, "DoesCacheBufferExist"},
      {&R.IsModified, "IsModified"},
      {&R._GetLastKnownModTime, "_GetLastKnownModTime"},
      {&R.location, "location"},
      {&R.IsAsyncInspectLocation, "IsAsyncInspectLocation"},
      {&R.fInspectTime, "fInspectTime"},
      {&R.GetLastModTimes, "GetLastModTimes"},
      {&R.AddFileLocToWatch, "AddFileLocToWatch"},
      {&R.RemoveFileLocsToWatch, "RemoveFileLocsToWatch"},
      {&R.fAnalysisDb, "fAnalysisDb"},
      {&R.ReadScopeNames, "ReadScopeNames"},
      {&R.GetScansDone, "GetScansDone"},
      {&R.kVerifyScopesWritten, "kVerifyScopesWritten"},
      {&R.GetAnalysisMgr, "GetAnalysisMgr"},
      {&R.manager, "manager"},
      {&R.fAnalysisFactory, "fAnalysisFactory"},
      {&R.GetSecondaryLocations, "GetSecondaryLocations"},
      {&R.fCacheMgr, "fCacheMgr"},
      {&R.kEnableEOLBlindChecksums, "kEnableEOLBlindChecksums"},
      {&R._RegisterEOLBlindChecksums, "_RegisterEOLBlindChecksums"},
      {&R.comma, ","},
      {&R.no_module_scope, "_GetPerFile(%r): no top level module scope in all_db_scope_names"},
      {&R.names_line, "  all_db_scope_names = %r"},
      {&R.scans_line, "  fScansDone = %r"},
      {&R.DoesResourceExist, "DoesResourceExist"},
      {&R.needs_scan, "needs-scan"},
      {&R.no_records, "no-records"},
      {&R.depends_drop, "depends-drop"},
      {&R.decode_drop, "decode-drop"},
      {&R.depends_failed, "_CheckDepends failed for %r: %r"},
      {&R.decode_failed, "stored record does not decode for %r: %r"},
      {&R.top_not_read,
       "GetScopeRec(%r, %r): top level module scope not read when primary scan is done"},
      {&R.scans_done_line, "  scans_done = %r"},
      {&R.db_names_line, "  all_db_scope_names = %r"},
      {&R.none_loc, "None loc passed to GetScopeRec()"},
      {&R.not_in_merged, "GetScopeRec(%r, %r): not in _fMergedInfoCache"},
      {&R.list_none, "GetScopeRec(%r, %r): info_list is None\n  needs_scan_set = %r"},
      {&R.returning_merged, "GetScopeRec(%r, %r): returning merged_info\n  needs_scan_set = %r"},
      {&R.Copy, "Copy"},
      {&R.GetAllImports, "GetAllImports"},
      {&R.GetAllClasses, "GetAllClasses"},
  };
  if (extkit::InternAll(names) < 0) return -1;
  // The number 0 is not a string, so it is made apart from the table. It is made once and kept, so
  // a second call does not leak the first object.
  if (!R.zero && !(R.zero = PyLong_FromLong(0))) return -1;
  return 0;
}

}  // namespace scoperec
