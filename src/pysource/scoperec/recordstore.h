// What the record store's three sources share (serializedrecord.cpp, usagedict.cpp,
// recordstore.cpp): the names they intern, small checks of keys, scopes and dict
// fields, and the parts of each class the others use.
#pragma once

#include "extkit/methods.h"
#include "pysource/scoperec/internal.h"

namespace scoperec::store {

using extkit::Params;
using extkit::ParseArgs;
using symrec::CScope;

using extkit::Obj;

// Names interned at class creation.
struct StoreNames {
  PyObject *loc_added, *loc_removed, *serialized_store, *trim_scope, *Clear, *connect,
      *timeout, *idle_add, *idle_remove, *idle_method, *_GetPerFile, *MaybeDiscardPerFile,
      *_fPerFileDict, *loc, *disk_mtime, *kVerifyScopesWritten, *print, *per_file_entry,
      *_fAnaMgr, *fAnalysisDb, *fScanNames, *fPrimaryScanName, *ReadFileTokenData,
      *DeleteRecords, *ClearInfoForFiles, *SaveDataForFile, *ReadScopeNames,
      *ReadScopeDataRecords, *eol_checksum, *add, *empty, *analysisdb, *_DbgGetAllScopeNames,
      *reflect, *ReportCurrentException, *suppress_gui, *issuperset, *difference,
      *does_not_exist, *db_read_calls, *db_read_first, *db_read_again;
};
inline StoreNames N;

inline destroyable::_Emit_fn* gEmit = nullptr;

// ---------------------------------------------------------------------------
// Shared checks and small dict helpers.

inline bool IsKey(PyObject* o) { return PyObject_TypeCheck(o, &gScopeRecKeyType); }
inline bool IsScope(PyObject* o) { return symrec::gShared.scope.IsInstance(o); }

inline bool CheckKeyArg(PyObject* o, const char* name) {
  return extkit::CheckInstanceArg(o, &gScopeRecKeyType, name, false);
}

// The key's scope: a CScope, or null with TypeError for a key not initialized.
inline CScope* ForScope(PyObject* key) {
  PyObject* scope = reinterpret_cast<CScopeRecKey*>(key)->for_scope;
  if (!IsScope(scope)) {
    extkit::RaiseExpected("CScope", scope);
    return nullptr;
  }
  return reinterpret_cast<CScope*>(scope);
}

// The `for_scope` of any object, borrowed through `*keep`.
inline PyObject* ForScopeOf(PyObject* key, Ref* keep) {
  if (IsKey(key)) {
    CScope* scope = ForScope(key);
    if (!scope) return nullptr;
    *keep = Ref::borrow(Obj(scope));
  } else {
    keep->reset(PyObject_GetAttr(key, S.for_scope));
  }
  return keep->get();
}

// The `loc` of a scope (any object with one for a non-CScope).
inline PyObject* LocOf(PyObject* scope, Ref* keep) {
  if (IsScope(scope)) {
    *keep = Ref::borrow(reinterpret_cast<CScope*>(scope)->loc);
  } else {
    keep->reset(PyObject_GetAttr(scope, S.loc));
  }
  return keep->get();
}

// d.get(key) as a new reference, None when absent.
inline PyObject* DictGet(PyObject* d, PyObject* key) {
  PyObject* found;
  if (PyDict_GetItemRef(d, key, &found) < 0) return nullptr;
  return found ? found : Py_NewRef(Py_None);
}

// del d[key] when present; 1 removed, 0 absent, -1 error.
inline int DictDiscard(PyObject* d, PyObject* key) { return PyDict_Pop(d, key, nullptr); }

using extkit::Arg;
using extkit::AsBool;
using extkit::AsCount;
using extkit::AsNone;
using extkit::AsObject;
using extkit::Method;
using extkit::Opt;
using Flag = extkit::Truth;

// The `timeout` module's function `name`, looked up at each call so that a test can
// replace the module or the function.
inline PyObject* TimeoutFunction(PyObject* name) {
  PyObject* module = PyDict_GetItemWithError(gState.module_dict, N.timeout);  // borrowed
  if (!module) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_AttributeError, "scoperec has no timeout");
    return nullptr;
  }
  Ref keep = Ref::borrow(module);
  return PyObject_GetAttr(keep.get(), name);
}

// A read-only object member row of a class's layout `type`.
#define SCOPEREC_FIELD(type, name) \
  {#name, Py_T_OBJECT_EX, offsetof(type, name), Py_READONLY, nullptr}

// ---------------------------------------------------------------------------
// The record in its database form (serializedrecord.cpp).

inline _CSerializedRecord* AsRecord(PyObject* o) {
  return reinterpret_cast<_CSerializedRecord*>(o);
}
inline bool IsRecord(PyObject* o) { return Py_IS_TYPE(o, &gSerializedRecordType); }
// Writes `text`, or `prefix` and the representation of `value`, as one line with the
// host's print (the records' and the store's debugging checks report through them).
int PrintText(PyObject* text);
int PrintLine(const char* prefix, PyObject* value);

// ---------------------------------------------------------------------------
// The usage dictionary (usagedict.cpp).

using UsageDict = _CKeyedUsageDictByLocScope;
inline UsageDict* AsUsage(PyObject* o) { return reinterpret_cast<UsageDict*>(o); }
inline bool IsUsage(PyObject* o) { return Py_IS_TYPE(o, &gKeyedUsageDictType); }
inline const _CKeyedUsageDictByLocScope_vtab* UVt(UsageDict* self) {
  return reinterpret_cast<const _CKeyedUsageDictByLocScope_vtab*>(self->base.vtab);
}
// A new empty usage dictionary.
PyObject* NewUsageDict();

// Each class readied and bound in `m`: the record, then the usage dictionary.
int ReadySerializedRecord(PyObject* m);
int ReadyUsageDict(PyObject* m);

}  // namespace scoperec::store
