// Test-only module that binds pysource.scoperec the way an analysis module does: the
// record classes with their method tables, the shared empty frozenset by address and
// the two exported functions; it also lets a test stand in for the serializer's
// record writer, whose body the codec does not have yet.
#include <cstring>

#include "extkit/args.h"
#include "extkit/module.h"
#include "pysource/factcodec.h"
#include "pysource/scoperec.h"
#include "pysource/symrec.h"

namespace {

using extkit::Ref;
using scoperec::gShared;

factcodec::FineCursorClass gCursor;
factcodec::PerFileTokensClass gTokens;
factcodec::SerializerClass gSerializer;
decltype(factcodec::CScopeRecSerializer_vtab::WriteScopeRec) gRealWrite = nullptr;
PyObject* gWriteResult = nullptr;  // what the stand-in writer returns; null raises
Py_ssize_t gWriteCalls = 0;

PyObject* FakeWriteScopeRec(factcodec::CScopeRecSerializer*, scoperec::CScopeRec*,
                            factcodec::CPerFileTokens*) {
  ++gWriteCalls;
  if (!gWriteResult) {
    PyErr_SetString(PyExc_RuntimeError, "writer failed");
    return nullptr;
  }
  return Py_NewRef(gWriteResult);
}

factcodec::CScopeRecSerializer_vtab& SerializerTable() {
  return *const_cast<factcodec::CScopeRecSerializer_vtab*>(gSerializer.methods);
}

// fake_writer(result): the serializer's WriteScopeRec returns `result` from now on
// (an exception for an instance of BaseException); fake_writer() restores the real one.
// Returns the number of calls of the stand-in so far.
PyObject* FakeWriter(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs == 0) {
    SerializerTable().WriteScopeRec = gRealWrite;
  } else {
    Py_CLEAR(gWriteResult);
    if (!PyExceptionInstance_Check(args[0])) gWriteResult = Py_NewRef(args[0]);
    SerializerTable().WriteScopeRec = FakeWriteScopeRec;
  }
  return PyLong_FromSsize_t(gWriteCalls);
}

PyObject* EmptyFrozenset(PyObject*, PyObject*) { return Py_NewRef(*gShared.kEmptyFrozenset); }

// scope_rec_key(for_scope, scan_name, scanned_scope) through the C export, unchecked
// but for the scope classes.
PyObject* ScopeRecKey(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) return PyErr_Format(PyExc_TypeError, "three arguments");
  for (Py_ssize_t i : {0, 2}) {
    if (!extkit::CheckInstanceArg(args[i], symrec::gShared.scope.type, "scope", true)) {
      return nullptr;
    }
  }
  return gShared.ScopeRecKey(reinterpret_cast<symrec::CScope*>(args[0]), args[1],
                             reinterpret_cast<symrec::CScope*>(args[2]));
}

// merge_seq(primary, other, inst) through the C export; any sequence objects.
PyObject* MergeSeq(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) return PyErr_Format(PyExc_TypeError, "three arguments");
  if (!extkit::CheckExactArg(args[0], gShared.rec.type, "primary", true)) return nullptr;
  return gShared.MergeScopeRecSeq(reinterpret_cast<scoperec::CScopeRec*>(args[0]), args[1],
                                  args[2]);
}

scoperec::CScopeRec* Record(PyObject* o) {
  if (extkit::CheckExactArg(o, gShared.rec.type, "rec", false)) {
    return reinterpret_cast<scoperec::CScopeRec*>(o);
  }
  return nullptr;
}

// info_bytes(rec, name[, default[, inst]]): the inline lookup compiled in here.
PyObject* InfoBytes(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 2 || nargs > 4) return PyErr_Format(PyExc_TypeError, "two to four arguments");
  scoperec::CScopeRec* rec = Record(args[0]);
  if (!rec) return nullptr;
  scoperec::GetInfoBytesArgs opt;
  opt.n = static_cast<int>(nargs - 2);
  if (nargs > 2) opt.dflt = args[2];
  if (nargs > 3) opt.inst = PyObject_IsTrue(args[3]);
  if (opt.inst < 0) return nullptr;
  return scoperec::CScopeRec_GetInfoBytes(rec, args[1], &opt);
}

// is_equivalent(rec, other): the table entry's raw result (-2 with an exception).
PyObject* IsEquivalent(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) return PyErr_Format(PyExc_TypeError, "two arguments");
  scoperec::CScopeRec* rec = Record(args[0]);
  if (!rec) return nullptr;
  const int r = rec->vtab->IsEquivalent(rec, args[1]);
  PyObject* exc = PyErr_GetRaisedException();
  Ref code(PyLong_FromLong(r));
  Ref name(exc ? PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exc)), "__name__")
               : Py_NewRef(Py_None));
  Py_XDECREF(exc);
  if (!code || !name) return nullptr;
  return PyTuple_Pack(2, code.get(), name.get());
}

// Sets the owner field of a _CCrossFileData, which its constructor only lets a
// CInfoCacheImpl fill, so that a test can own one with a small stand-in cache.
PyObject* SetCrossFileOwner(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) return PyErr_Format(PyExc_TypeError, "two arguments");
  Ref module(PyImport_ImportModule("pysource.scoperec"));
  Ref cls(module ? PyObject_GetAttrString(module.get(), "_CCrossFileData") : nullptr);
  if (!cls) return nullptr;
  if (!PyObject_TypeCheck(args[0], reinterpret_cast<PyTypeObject*>(cls.get()))) {
    return PyErr_Format(PyExc_TypeError, "a _CCrossFileData is required");
  }
  auto* cross = reinterpret_cast<scoperec::_CCrossFileData*>(args[0]);
  Py_SETREF(cross->_fInfoCache, Py_NewRef(args[1]));
  Py_RETURN_NONE;
}

// set_per_file_fields(entry, name=value, ...): writes fields of a _CPerFileEntry as
// the facts cache does, which Python code can only read.  The flags take the value's
// truth, disk_mtime a float, the others the object itself.
scoperec::_CPerFileEntry* PerFileArg(PyObject* o) {
  Ref module(PyImport_ImportModule("pysource.scoperec"));
  Ref cls(module ? PyObject_GetAttrString(module.get(), "_CPerFileEntry") : nullptr);
  if (!cls) return nullptr;
  if (!PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(cls.get()))) {
    PyErr_SetString(PyExc_TypeError, "a _CPerFileEntry is required");
    return nullptr;
  }
  return reinterpret_cast<scoperec::_CPerFileEntry*>(o);
}

PyObject* SetPerFileFields(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  if (nargs != 1) return PyErr_Format(PyExc_TypeError, "one positional argument");
  auto* entry = PerFileArg(args[0]);
  if (!entry) return nullptr;
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    const char* name = PyUnicode_AsUTF8(PyTuple_GET_ITEM(kwnames, i));
    PyObject* value = args[nargs + i];
    if (!name) return nullptr;
    const struct {
      const char* name;
      int* flag;
      PyObject** field;
    } kFields[] = {
        {"clear_db", &entry->clear_db, nullptr},
        {"fDatabaseChanged", &entry->fDatabaseChanged, nullptr},
        {"fScansDoneNeedsToBeWritten", &entry->fScansDoneNeedsToBeWritten, nullptr},
        {"all_db_scope_names", nullptr, &entry->all_db_scope_names},
        {"fProjectLocs", nullptr, &entry->fProjectLocs},
        {"fEOLBlindChecksum", nullptr, &entry->fEOLBlindChecksum},
        {"fScansDone", nullptr, &entry->fScansDone},
        {"_fCrossFileData", nullptr, &entry->_fCrossFileData},
        {"_fSerializedStore", nullptr, &entry->_fSerializedStore},
    };
    bool done = false;
    if (strcmp(name, "disk_mtime") == 0) {
      const double t = PyFloat_AsDouble(value);
      if (t == -1.0 && PyErr_Occurred()) return nullptr;
      entry->disk_mtime = t;
      done = true;
    }
    for (const auto& f : kFields) {
      if (done || strcmp(f.name, name) != 0) continue;
      if (f.flag) {
        const int truth = PyObject_IsTrue(value);
        if (truth < 0) return nullptr;
        *f.flag = truth;
      } else {
        Py_SETREF(*f.field, Py_NewRef(value));
      }
      done = true;
    }
    if (!done) return PyErr_Format(PyExc_KeyError, "no field %s", name);
  }
  Py_RETURN_NONE;
}

// per_file_slot(entry, name, *args): the raw result of a method-table slot of a
// _CPerFileEntry, as (result, name of the exception's class or None); truth and status
// slots give their integer, object slots their object (None on failure).
PyObject* PerFileSlot(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 2) return PyErr_Format(PyExc_TypeError, "an entry and a slot name");
  auto* entry = PerFileArg(args[0]);
  const char* name = entry ? PyUnicode_AsUTF8(args[1]) : nullptr;
  if (!name) return nullptr;
  const auto* vt = entry->vtab;
  auto arg = [&](Py_ssize_t i) { return i + 2 < nargs ? args[i + 2] : Py_None; };
  Ref object;
  long code = 0;
  bool object_slot = false;
  if (strcmp(name, "_GetOtherPerFile") == 0) {
    object_slot = true;
    object.reset(vt->_GetOtherPerFile(entry, arg(0), PyObject_IsTrue(arg(1))));
  } else if (strcmp(name, "_CheckDepends") == 0) {
    code = vt->_CheckDepends(entry, arg(0), arg(1));
  } else if (strcmp(name, "IsPrimaryScanDone") == 0) {
    code = vt->IsPrimaryScanDone(entry);
  } else if (strcmp(name, "GetScopeCacheStatus") == 0) {
    code = vt->GetScopeCacheStatus(entry, arg(0));
  } else if (strcmp(name, "StoreScopeRec") == 0) {
    code = vt->StoreScopeRec(entry, arg(0));
  } else if (strcmp(name, "CreateInfoFromSerializedRecord") == 0) {
    object_slot = true;
    object.reset(vt->CreateInfoFromSerializedRecord(entry, arg(0)));
  } else if (strcmp(name, "UpdateDiskMtime") == 0) {
    code = vt->UpdateDiskMtime(entry, 5.0, arg(0));
  } else {
    return PyErr_Format(PyExc_KeyError, "no slot %s", name);
  }
  PyObject* exc = PyErr_GetRaisedException();
  Ref result(!object_slot ? PyLong_FromLong(code)
                          : object ? object.release() : Py_NewRef(Py_None));
  Ref exc_name(exc ? PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exc)),
                                            "__name__")
                   : Py_NewRef(Py_None));
  Py_XDECREF(exc);
  if (!result || !exc_name) return nullptr;
  return PyTuple_Pack(2, result.get(), exc_name.get());
}

PyObject* gLastError = nullptr;  // the exception of the last failed slot call

// (result, name of the exception's class or None) of a raw table call; the result is
// None on failure.  last_error() gives the exception itself.
PyObject* SlotOutcome(PyObject* result) {
  PyObject* exc = PyErr_GetRaisedException();
  if (exc) Py_XSETREF(gLastError, Py_NewRef(exc));
  Ref value(result ? result : Py_NewRef(Py_None));
  Ref exc_name(exc ? PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exc)),
                                            "__name__")
                   : Py_NewRef(Py_None));
  Py_XDECREF(exc);
  if (!exc_name) return nullptr;
  return PyTuple_Pack(2, value.get(), exc_name.get());
}

bool IsInstanceOf(PyObject* o, const char* class_name) {
  Ref module(PyImport_ImportModule("pysource.scoperec"));
  Ref cls(module ? PyObject_GetAttrString(module.get(), class_name) : nullptr);
  if (!cls) return false;
  if (PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(cls.get()))) return true;
  PyErr_Format(PyExc_TypeError, "a %s is required", class_name);
  return false;
}

// cache_slot(cache, name, *args): the interface's table entry `name` called natively on
// a CInfoCache; optional arguments are given when passed (flags by truth).  Returns
// (result, exception class name or None); numeric slots give their raw number.
PyObject* CacheSlot(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 2) return PyErr_Format(PyExc_TypeError, "a cache and a slot name");
  if (!IsInstanceOf(args[0], "CInfoCache")) return nullptr;
  auto* cache = reinterpret_cast<scoperec::CInfoCache*>(args[0]);
  const auto* vt = reinterpret_cast<const scoperec::CInfoCache_vtab*>(cache->base.vtab);
  const char* name = PyUnicode_AsUTF8(args[1]);
  if (!name) return nullptr;
  PyObject* const* a = args + 2;
  const int given = static_cast<int>(nargs - 2);
  auto flag = [&](int i) { return PyObject_IsTrue(a[i]); };
  auto count_after = [&](int required) { return given > required ? given - required : 0; };
  PyObject* r = nullptr;
  if (strcmp(name, "GetDiskMTime") == 0) {
    const double t = vt->GetDiskMTime(cache, a[0]);
    PyObject* exc = PyErr_GetRaisedException();
    Ref value(PyFloat_FromDouble(t));
    PyErr_SetRaisedException(exc);
    return SlotOutcome(value.release());
  } else if (strcmp(name, "CountScopeRecRecords") == 0) {
    scoperec::MergeSecondaryArgs opt;
    opt.n = count_after(1);
    if (opt.n) opt.merge_secondary = flag(1);
    const Py_ssize_t n = vt->CountScopeRecRecords(cache, a[0], &opt);
    PyObject* exc = PyErr_GetRaisedException();
    Ref value(PyLong_FromSsize_t(n));
    PyErr_SetRaisedException(exc);
    return SlotOutcome(value.release());
  } else if (strcmp(name, "AddScopeRec") == 0) {
    scoperec::AllowWriteArgs opt;
    opt.n = count_after(1);
    if (opt.n) opt.allow_write = flag(1);
    r = vt->AddScopeRec(cache, a[0], &opt);
  } else if (strcmp(name, "AddScopeRecListForSingleScan") == 0) {
    scoperec::AllowWriteArgs opt;
    opt.n = count_after(3);
    if (opt.n) opt.allow_write = flag(3);
    r = vt->AddScopeRecListForSingleScan(cache, a[0], a[1], a[2], &opt);
  } else if (strcmp(name, "GetDiskModTimeUsed") == 0) {
    scoperec::ReadIfNeededArgs opt;
    opt.n = count_after(1);
    if (opt.n) opt.read_if_needed = flag(1);
    r = vt->GetDiskModTimeUsed(cache, a[0], &opt);
  } else if (strcmp(name, "GetScopeRec") == 0) {
    scoperec::GetScopeRecArgs opt;
    opt.n = count_after(1);
    if (opt.n > 0) opt.merge_secondary = flag(1);
    if (opt.n > 1) opt.needs_scan_set = a[2];
    r = vt->GetScopeRec(cache, a[0], &opt);
  } else if (strcmp(name, "GetPrimaryScopeRec") == 0) {
    r = vt->GetPrimaryScopeRec(cache, a[0]);
  } else if (strcmp(name, "SetDerivedRefinementMarkPolicy") == 0) {
    r = vt->SetDerivedRefinementMarkPolicy(cache, a[0]);
  } else if (strcmp(name, "WriteToDatabase") == 0) {
    scoperec::WriteToDatabaseArgs opt;
    opt.n = given;
    if (given > 0) opt.loc_seq = a[0];
    if (given > 1) opt.max_time = a[1];
    r = vt->WriteToDatabase(cache, &opt);
  } else if (strcmp(name, "FinishedWithScans") == 0) {
    r = vt->FinishedWithScans(cache, a[0], a[1]);
  } else if (strcmp(name, "ScheduleWriteToDatabase") == 0) {
    r = vt->ScheduleWriteToDatabase(cache);
  } else if (strcmp(name, "Trim") == 0) {
    r = vt->Trim(cache);
  } else if (strcmp(name, "BeginDeferScopesModified") == 0) {
    r = vt->BeginDeferScopesModified(cache);
  } else if (strcmp(name, "FlushScopesModified") == 0) {
    r = vt->FlushScopesModified(cache);
  } else {
    return PyErr_Format(PyExc_KeyError, "no slot %s", name);
  }
  return SlotOutcome(r);
}

// policy_slot(policy, name, key): AllowMark or AllowArgRefresh through the policy's
// table: (1, 0 or -2, exception class name or None).
PyObject* PolicySlot(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) return PyErr_Format(PyExc_TypeError, "a policy, a slot name and a key");
  if (!IsInstanceOf(args[0], "CDerivedRefinementPolicy")) return nullptr;
  auto* policy = reinterpret_cast<scoperec::CDerivedRefinementPolicy*>(args[0]);
  const char* name = PyUnicode_AsUTF8(args[1]);
  if (!name) return nullptr;
  const int r = strcmp(name, "AllowMark") == 0 ? policy->vtab->AllowMark(policy, args[2])
                                                : policy->vtab->AllowArgRefresh(policy, args[2]);
  PyObject* exc = PyErr_GetRaisedException();
  Ref value(PyLong_FromLong(r));
  PyErr_SetRaisedException(exc);
  return SlotOutcome(value.release());
}

PyObject* LastError(PyObject*, PyObject*) {
  return Py_NewRef(gLastError ? gLastError : Py_None);
}

PyMethodDef gFunctions[] = {
    {"last_error", LastError, METH_NOARGS, nullptr},
    {"cache_slot", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(CacheSlot)),
     METH_FASTCALL, nullptr},
    {"policy_slot", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(PolicySlot)),
     METH_FASTCALL, nullptr},
    {"set_cross_file_owner",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(SetCrossFileOwner)),
     METH_FASTCALL, nullptr},
    {"empty_frozenset", EmptyFrozenset, METH_NOARGS, nullptr},
    {"set_per_file_fields",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(SetPerFileFields)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"per_file_slot", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(PerFileSlot)),
     METH_FASTCALL, nullptr},
    {"scope_rec_key", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ScopeRecKey)),
     METH_FASTCALL, nullptr},
    {"merge_seq", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(MergeSeq)),
     METH_FASTCALL, nullptr},
    {"info_bytes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(InfoBytes)),
     METH_FASTCALL, nullptr},
    {"is_equivalent", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(IsEquivalent)),
     METH_FASTCALL, nullptr},
    {"fake_writer", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(FakeWriter)),
     METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr}};

int Body(PyObject* m) {
  if (symrec::ImportShared() < 0 || scoperec::ImportShared() < 0 ||
      factcodec::ImportClasses(gCursor, gTokens, gSerializer) < 0) {
    return -1;
  }
  if (!gRealWrite) gRealWrite = gSerializer.methods->WriteScopeRec;
  return PyModule_AddFunctions(m, gFunctions);
}

}  // namespace

EXTKIT_MODULE(_scoperec_probe, "_scoperec_probe", Body)
