// pysource.scoperec: the facts cache's per-file side.  Modification times of files,
// per-file entries made on demand and filled from the analysis database, secondary
// files, dropping entries once nothing of a file is left in memory, and the scans-done
// status kept per file version.
#include "pysource/scoperec/internal.h"

namespace scoperec {

namespace {

using Impl = CInfoCacheImpl;
using Entry = _CPerFileEntry;

struct ReadNames {
  PyObject *DoesCacheBufferExist, *IsModified, *_GetLastKnownModTime, *location,
      *IsAsyncInspectLocation, *fInspectTime, *GetLastModTimes, *AddFileLocToWatch,
      *RemoveFileLocsToWatch, *fAnalysisDb, *ReadScopeNames, *GetScansDone, *kVerifyScopesWritten,
      *GetAnalysisMgr, *manager, *fAnalysisFactory, *GetSecondaryLocations, *fCacheMgr,
      *kEnableEOLBlindChecksums, *_RegisterEOLBlindChecksums, *comma, *no_module_scope,
      *names_line, *scans_line, *zero;
};
ReadNames R;

PyObject* Obj(void* p) { return static_cast<PyObject*>(p); }
const CInfoCacheImpl_vtab* Vt(Impl* self) {
  return reinterpret_cast<const CInfoCacheImpl_vtab*>(self->base.base.vtab);
}
const _CPerFileEntry_vtab* EVt(Entry* e) { return e->vtab; }

// A module global bound by the body's Python imports (a new reference).
PyObject* Global(PyObject* name) {
  PyObject* v = nullptr;
  if (PyDict_GetItemRef(gState.module_dict, name, &v) == 0) {
    PyErr_Format(PyExc_AttributeError, "module 'pysource.scoperec' has no attribute '%U'", name);
  }
  return v;
}

// The truth of a module flag read at each use; a missing flag is false.
int GlobalFlag(PyObject* name) {
  PyObject* v = nullptr;
  if (PyDict_GetItemRef(gState.module_dict, name, &v) <= 0) return PyErr_Occurred() ? -1 : 0;
  Ref keep(v);
  return PyObject_IsTrue(v);
}

// Whether `ok`; otherwise TypeError naming the expected `what` and `o`'s class.
bool Expect(bool ok, const char* what, PyObject* o) {
  if (!ok) extkit::RaiseExpected(what, o);
  return ok;
}

PyObject* AnalysisDb(Impl* self) {
  Ref mgr = Ref::borrow(self->_fAnaMgr);
  return PyObject_GetAttr(mgr.get(), R.fAnalysisDb);
}

// The truth of obj.<method>(), -1 with an exception set.
int CallTruth(PyObject* obj, PyObject* method) {
  Ref r(PyObject_CallMethodNoArgs(obj, method));
  return r ? PyObject_IsTrue(r.get()) : -1;
}

// Unpacks a pair answered by the database into `first` and `second` (borrowed from
// `*keep`); ValueError for another length, as tuple unpacking reports it.
bool UnpackPair(PyObject* answer, Ref* keep, PyObject** first, PyObject** second) {
  keep->reset(PySequence_Tuple(answer));
  if (!*keep) return false;
  const Py_ssize_t n = PyTuple_GET_SIZE(keep->get());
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

bool CheckEntryObj(PyObject* o) {
  if (PyObject_TypeCheck(o, &gPerFileEntryType)) return true;
  extkit::RaiseCannotConvert(o, "_CPerFileEntry");
  return false;
}

PyObject* OneItemList(PyObject* item) {
  PyObject* list = PyList_New(1);
  if (list) PyList_SET_ITEM(list, 0, Py_NewRef(item));
  return list;
}

// Fills a new or externally changed entry from the database: its scope names, project
// locations, scans done and checksum.  0, or -1 with an exception set.
int ReadEntryFromDb(Impl* self, Entry* e) {
  e->fDatabaseChanged = 0;
  Ref loc = Ref::borrow(e->loc);
  Ref db(AnalysisDb(self));
  Ref names_list = Ref::borrow(self->fScanNames);
  Ref primary(db ? PySequence_GetItem(names_list.get(), 0) : nullptr);
  Ref mtime(primary ? PyFloat_FromDouble(e->disk_mtime) : nullptr);
  Ref answer(mtime ? PyObject_CallMethodObjArgs(db.get(), R.ReadScopeNames, loc.get(),
                                                primary.get(), mtime.get(), nullptr)
                   : nullptr);
  if (!answer) return -1;
  Ref pair;
  PyObject *names, *projects;
  if (!UnpackPair(answer.get(), &pair, &names, &projects)) return -1;
  if (!Expect(projects == Py_None || PyTuple_Check(projects), "tuple or None", projects)) {
    return -1;
  }
  Ref name_set(PySet_New(names));
  if (!name_set) return -1;
  extkit::SetField(e->all_db_scope_names, name_set.get());
  extkit::SetField(e->fProjectLocs, projects);
  Ref empty(PyUnicode_New(0, 0));
  if (!empty) return -1;
  if (PySet_GET_SIZE(name_set.get()) == 0) return EVt(e)->SetScansDone(e, empty.get());
  Ref query(PyDict_New());
  if (!query || PyDict_SetItem(query.get(), loc.get(), mtime.get()) < 0) return -1;
  Ref done_dict(PyObject_CallMethodOneArg(db.get(), R.GetScansDone, query.get()));
  if (!done_dict) return -1;
  if (!Expect(PyDict_Check(done_dict.get()), "dict", done_dict.get())) return -1;
  PyObject* found = nullptr;
  if (PyDict_GetItemRef(done_dict.get(), loc.get(), &found) < 0) return -1;
  Ref found_ref(found);
  Ref scans_pair;
  PyObject* scans = empty.get();
  PyObject* checksum = Py_None;
  if (found && !UnpackPair(found, &scans_pair, &scans, &checksum)) return -1;
  Ref keep_scans = Ref::borrow(scans), keep_checksum = Ref::borrow(checksum);
  if (EVt(e)->SetScansDone(e, scans) < 0) return -1;
  if (e->fEOLBlindChecksum == Py_None) extkit::SetField(e->fEOLBlindChecksum, checksum);
  const int verify = GlobalFlag(R.kVerifyScopesWritten);
  if (verify < 0) return -1;
  int done = EVt(e)->IsPrimaryScanDone(e);
  if (done < 0) return -1;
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
  if (!done) return 0;
  Ref names_now = Ref::borrow(e->all_db_scope_names);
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
  Ref scans = Ref::borrow(e->fScansDone);
  if (!Expect(PyUnicode_Check(scans.get()), "str", scans.get())) return nullptr;
  if (PyUnicode_GET_LENGTH(scans.get()) == 0) return PySet_New(nullptr);
  Ref parts(PyUnicode_Split(scans.get(), R.comma, -1));
  return parts ? PySet_New(parts.get()) : nullptr;
}

}  // namespace

double Impl_GetDiskMTime(CInfoCache* cache, PyObject* loc) {
  Impl* self = reinterpret_cast<Impl*>(cache);
  Ref keep_self = Ref::borrow(Obj(self));
  Ref cache_mgr = Ref::borrow(self->fCacheMgr);
  if (cache_mgr.get() != Py_None) {
    Ref buffer(PyObject_CallMethodObjArgs(cache_mgr.get(), R.DoesCacheBufferExist, loc, Py_True,
                                          nullptr));
    if (!buffer) return -2.0;
    if (buffer.get() != Py_None) {
      const int modified = CallTruth(buffer.get(), R.IsModified);
      if (modified < 0) return -2.0;
      if (modified) return gState.kFileModifiedInMemoryMtime;
      Ref t(PyObject_CallMethodNoArgs(buffer.get(), R._GetLastKnownModTime));
      const double d = t ? PyFloat_AsDouble(t.get()) : -1.0;
      return d == -1.0 && PyErr_Occurred() ? -2.0 : d;
    }
  }
  Ref location(Global(R.location));
  Ref is_async(location ? PyObject_CallMethodOneArg(location.get(), R.IsAsyncInspectLocation, loc)
                        : nullptr);
  const int async_loc = is_async ? PyObject_IsTrue(is_async.get()) : -1;
  if (async_loc < 0) return -2.0;
  if (async_loc) {
    Ref inspect(PyObject_GetAttr(loc, R.fInspectTime));
    const int waiting = inspect ? PyObject_RichCompareBool(inspect.get(), R.zero, Py_EQ) : -1;
    if (waiting < 0) return -2.0;
    if (waiting) return gState.kFileWaitingForInspectMtime;
  }
  Ref savable = Ref::borrow(self->fSavableMgr);
  Ref locs(OneItemList(loc));
  Ref times(locs ? PyObject_CallMethodObjArgs(savable.get(), R.GetLastModTimes, locs.get(),
                                              Py_True, nullptr)
                 : nullptr);
  Ref t(times ? PySequence_GetItem(times.get(), 0) : nullptr);
  const int missing = t ? PyObject_RichCompareBool(t.get(), R.zero, Py_EQ) : -1;
  if (missing < 0) return -2.0;
  if (missing) return gState.kFileDoesNotExistMtime;
  const double d = PyFloat_AsDouble(t.get());
  return d == -1.0 && PyErr_Occurred() ? -2.0 : d;
}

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
    entry.reset(mtime ? PyObject_CallFunctionObjArgs(Obj(&gPerFileEntryType), Obj(self), loc,
                                                     mtime.get(), nullptr)
                      : nullptr);
    if (!entry || PyDict_SetItem(dict.get(), loc, entry.get()) < 0) return nullptr;
    Ref savable = Ref::borrow(self->fSavableMgr);
    Ref watched(PyObject_CallMethodOneArg(savable.get(), R.AddFileLocToWatch, loc));
    if (!watched) return nullptr;
    is_new = true;
  }
  if (!CheckEntryObj(entry.get())) return nullptr;
  auto* e = reinterpret_cast<Entry*>(entry.get());
  const double m = e->disk_mtime;
  if (!((m > 1.0 || m == 0.0) && (is_new || e->fDatabaseChanged))) return entry.release();
  if (ReadEntryFromDb(self, e) < 0) return nullptr;
  e->fScansDoneNeedsToBeWritten = 0;
  return entry.release();
}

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
  return t == -2.0 && PyErr_Occurred() ? nullptr : PyFloat_FromDouble(t);
}

PyObject* Impl_GetSecondaryFiles(Impl* self, PyObject* loc) {
  Ref keep_self = Ref::borrow(Obj(self));
  Ref known = Ref::borrow(self->_CInfoCacheImpl__fSecondaryFiles);
  if (!Expect(PyDict_Check(known.get()), "dict", known.get())) return nullptr;
  PyObject* found = nullptr;
  if (PyDict_GetItemRef(known.get(), loc, &found) != 0) return found;
  Ref manager(Global(R.manager));
  Ref mgr(manager ? PyObject_CallMethodNoArgs(manager.get(), R.GetAnalysisMgr) : nullptr);
  Ref factory(mgr ? PyObject_GetAttr(mgr.get(), R.fAnalysisFactory) : nullptr);
  Ref answer(factory ? PyObject_CallMethodOneArg(factory.get(), R.GetSecondaryLocations, loc)
                     : nullptr);
  if (!answer) return nullptr;
  Ref secondary(PyTuple_Check(answer.get()) ? answer.release() : PySequence_Tuple(answer.get()));
  if (!secondary || PyDict_SetItem(known.get(), loc, secondary.get()) < 0) return nullptr;
  Ref reverse = Ref::borrow(self->_fReverseSecondaryFiles);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(secondary.get()); ++i) {
    Ref primaries(PyObject_GetItem(reverse.get(), PyTuple_GET_ITEM(secondary.get(), i)));
    if (!primaries) return nullptr;
    if (!Expect(PySet_Check(primaries.get()), "set", primaries.get())) return nullptr;
    if (PySet_Add(primaries.get(), loc) < 0) return nullptr;
  }
  return secondary.release();
}

PyObject* Impl_MaybeDiscardPerFile(Impl* self, PyObject* loc) {
  Ref keep_self = Ref::borrow(Obj(self));
  Ref entry(Vt(self)->_GetPerFile(self, loc, 0));
  if (!entry) return nullptr;
  if (entry.get() == Py_None) Py_RETURN_NONE;
  if (!CheckEntryObj(entry.get())) return nullptr;
  if (reinterpret_cast<Entry*>(entry.get())->clear_db) Py_RETURN_NONE;
  Ref store_ref = Ref::borrow(self->_fSerializedStore);
  Ref cross_ref = Ref::borrow(self->_fCrossFileData);
  if (!Expect(Py_IS_TYPE(store_ref.get(), &gSerializedRecordStoreType), "_CSerializedRecordStore", store_ref.get())) return nullptr;
  if (!Expect(Py_IS_TYPE(cross_ref.get(), &gCrossFileDataType), "_CCrossFileData", cross_ref.get())) return nullptr;
  auto* store = reinterpret_cast<_CSerializedRecordStore*>(store_ref.get());
  auto* cross = reinterpret_cast<_CCrossFileData*>(cross_ref.get());
  Ref pending = Ref::borrow(store->_fPendingDbDeletesByLoc);
  const int has_pending = PySequence_Contains(pending.get(), loc);
  if (has_pending) return has_pending < 0 ? nullptr : Py_NewRef(Py_None);
  const auto* svt = reinterpret_cast<const _CSerializedRecordStore_vtab*>(store->base.vtab);
  Ref scopes(svt->GetScopesForLoc(store, loc, 1));
  const Py_ssize_t n_scopes = scopes ? PyObject_Length(scopes.get()) : -1;
  if (n_scopes) return n_scopes < 0 ? nullptr : Py_NewRef(Py_None);
  Ref wildcard(Obj(symrec::gShared.WildcardScope(loc)));
  if (!wildcard) return nullptr;
  const auto* cvt = reinterpret_cast<const _CCrossFileData_vtab*>(cross->base.vtab);
  const long long count = cvt->GetInfoCountForScope(cross, wildcard.get(), 1);
  if (count) return count < 0 ? nullptr : Py_NewRef(Py_None);
  Ref dict = Ref::borrow(self->_fPerFileDict);
  if (PyDict_DelItem(dict.get(), loc) < 0) return nullptr;
  Ref locs(OneItemList(loc));
  Ref savable = Ref::borrow(self->fSavableMgr);
  Ref r(locs ? PyObject_CallMethodOneArg(savable.get(), R.RemoveFileLocsToWatch, locs.get())
             : nullptr);
  return r ? Py_NewRef(Py_None) : nullptr;
}

PyObject* Impl_ChangeScansDone(Impl* self, PyObject* loc, PyObject* scan_name, int done,
                               PyObject* mtime) {
  Ref keep_self = Ref::borrow(Obj(self));
  Ref entry(Vt(self)->_GetPerFile(self, loc, 1));
  if (!entry || !CheckEntryObj(entry.get())) return nullptr;
  auto* e = reinterpret_cast<Entry*>(entry.get());
  if (mtime != Py_None) {
    const double t = PyFloat_AsDouble(mtime);
    if (t == -1.0 && PyErr_Occurred()) return nullptr;
    if (t != e->disk_mtime) Py_RETURN_NONE;
  }
  Ref names(ScansDoneSet(e));
  const int listed = names ? PySet_Contains(names.get(), scan_name) : -1;
  if (listed < 0) return nullptr;
  if ((done != 0) == (listed != 0)) Py_RETURN_NONE;
  if ((done ? PySet_Add(names.get(), scan_name) : PySet_Discard(names.get(), scan_name)) < 0) {
    return nullptr;
  }
  Ref sorted(PySequence_List(names.get()));
  if (!sorted || PyList_Sort(sorted.get()) < 0) return nullptr;
  Ref joined(PyUnicode_Join(R.comma, sorted.get()));
  if (!joined || EVt(e)->SetScansDone(e, joined.get()) < 0) return nullptr;
  const int verify = GlobalFlag(R.kVerifyScopesWritten);
  if (verify < 0) return nullptr;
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
  if (e->disk_mtime != t) Py_RETURN_NONE;
  extkit::SetField(e->fEOLBlindChecksum, checksum);
  Ref mgr = Ref::borrow(self->_fAnaMgr);
  Ref cache_mgr(PyObject_GetAttr(mgr.get(), R.fCacheMgr));
  if (!cache_mgr) return nullptr;
  if (cache_mgr.get() == Py_None) Py_RETURN_NONE;
  Ref enabled(PyObject_GetAttr(mgr.get(), R.kEnableEOLBlindChecksums));
  const int on = enabled ? PyObject_IsTrue(enabled.get()) : -1;
  if (on <= 0) return on < 0 ? nullptr : Py_NewRef(Py_None);
  Ref triple(PyTuple_Pack(3, loc, mtime, checksum));
  Ref list(triple ? OneItemList(triple.get()) : nullptr);
  Ref r(list ? PyObject_CallMethodOneArg(cache_mgr.get(), R._RegisterEOLBlindChecksums, list.get())
             : nullptr);
  return r ? Py_NewRef(Py_None) : nullptr;
}

PyObject* Impl_GetScansDoneForMultipleFiles(Impl* self, PyObject* loc_mtime_dict) {
  Ref keep_self = Ref::borrow(Obj(self));
  if (!Expect(PyDict_Check(loc_mtime_dict), "dict", loc_mtime_dict)) return nullptr;
  Ref given = Ref::borrow(loc_mtime_dict);
  Ref per_file = Ref::borrow(self->_fPerFileDict);
  if (!Expect(PyDict_Check(per_file.get()), "dict", per_file.get())) return nullptr;
  Ref items(PyDict_Items(given.get()));
  Ref result(items ? PyDict_New() : nullptr);
  Ref ask(result ? PyDict_New() : nullptr);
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
      current = t ? PyObject_RichCompareBool(t.get(), mtime, Py_EQ) : -1;
      if (current < 0) return nullptr;
      if (current) {
        Ref pair(PyTuple_Pack(2, e->fScansDone, e->fEOLBlindChecksum));
        if (!pair || PyDict_SetItem(result.get(), loc, pair.get()) < 0) return nullptr;
      }
    }
    if (!current && PyDict_SetItem(ask.get(), loc, mtime) < 0) return nullptr;
  }
  if (PyDict_GET_SIZE(ask.get()) == 0) return result.release();
  Ref db(AnalysisDb(self));
  Ref answer(db ? PyObject_CallMethodOneArg(db.get(), R.GetScansDone, ask.get()) : nullptr);
  if (!answer) return nullptr;
  if (!Expect(PyDict_Check(answer.get()), "dict", answer.get())) return nullptr;
  if (PyDict_Update(result.get(), answer.get()) < 0) return nullptr;
  return result.release();
}

// ---------------------------------------------------------------------------
// Python forms.

namespace {
Impl* Self(PyObject* o) { return reinterpret_cast<Impl*>(o); }
int Truth(PyObject* o, int dflt) { return o ? PyObject_IsTrue(o) : dflt; }
}  // namespace

EXTKIT_FASTCALL(PyImpl_GetPerFile) {
  SCOPEREC_PARSE("_GetPerFile", 2, "loc", "create");
  const int create = Truth(a[1], 0);
  if (create < 0) return nullptr;
  return Vt(Self(self))->_GetPerFile(Self(self), a[0], create);
}

EXTKIT_FASTCALL(PyImpl_GetSecondaryFiles) {
  SCOPEREC_PARSE("_GetSecondaryFiles", 1, "loc");
  return Vt(Self(self))->_GetSecondaryFiles(Self(self), a[0]);
}

EXTKIT_FASTCALL(PyImpl_MaybeDiscardPerFile) {
  SCOPEREC_PARSE("MaybeDiscardPerFile", 1, "loc");
  return Vt(Self(self))->MaybeDiscardPerFile(Self(self), a[0]);
}

EXTKIT_FASTCALL(PyImpl_ChangeScansDone) {
  SCOPEREC_PARSE("ChangeScansDone", 3, "loc", "scan_name", "done", "mtime");
  const int done = Truth(a[2], 0);
  if (done < 0) return nullptr;
  return Vt(Self(self))->ChangeScansDone(Self(self), a[0], a[1], done, a[3] ? a[3] : Py_None);
}

EXTKIT_FASTCALL(PyImpl_SetEOLBlindChecksum) {
  SCOPEREC_PARSE("SetEOLBlindChecksum", 3, "loc", "checksum", "mtime");
  return Vt(Self(self))->SetEOLBlindChecksum(Self(self), a[0], a[1], a[2]);
}

EXTKIT_FASTCALL(PyImpl_GetScansDoneForMultipleFiles) {
  SCOPEREC_PARSE("GetScansDoneForMultipleFiles", 1, "loc_mtime_dict");
  return Vt(Self(self))->GetScansDoneForMultipleFiles(Self(self), a[0]);
}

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
  };
  for (const auto& [slot, text] : names) {
    if (*slot) continue;
    if (!(*slot = PyUnicode_InternFromString(text))) return -1;
  }
  if (!R.zero && !(R.zero = PyLong_FromLong(0))) return -1;
  return 0;
}

}  // namespace scoperec
