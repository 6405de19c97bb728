// pysource.scoperec: the serialized record store.  The record in its database form
// with its factory and free list, the usage dictionary that groups values by scope in
// order of use and indexes them by location, and the record store over three of
// those: storing, lookup, removal, retiring, trimming, clearing, a file's scopes and
// records, and the idle pass that offers files with nothing left to the cache.
#include <cstring>

#include "extkit/debugchecks.h"
#include "extkit/freelist.h"
#include "extkit/methods.h"
#include "pysource/scoperec/internal.h"
#include "pysource/sharedlayouts.h"

namespace scoperec {

namespace {

using extkit::Params;
using extkit::ParseArgs;
using symrec::CScope;

PyObject* Obj(void* p) { return static_cast<PyObject*>(p); }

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
StoreNames N;

destroyable::_Emit_fn* gEmit = nullptr;

// ---------------------------------------------------------------------------
// Shared checks and small dict helpers.

bool IsKey(PyObject* o) { return PyObject_TypeCheck(o, &gScopeRecKeyType); }
bool IsScope(PyObject* o) { return symrec::gShared.scope.IsInstance(o); }

bool CheckKeyArg(PyObject* o, const char* name) {
  return extkit::CheckInstanceArg(o, &gScopeRecKeyType, name, false);
}

// The key's scope: a CScope, or null with TypeError for a key not initialized.
CScope* ForScope(PyObject* key) {
  PyObject* scope = reinterpret_cast<CScopeRecKey*>(key)->for_scope;
  if (!IsScope(scope)) {
    extkit::RaiseExpected("CScope", scope);
    return nullptr;
  }
  return reinterpret_cast<CScope*>(scope);
}

// The `for_scope` of any object, borrowed through `*keep`.
PyObject* ForScopeOf(PyObject* key, Ref* keep) {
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
PyObject* LocOf(PyObject* scope, Ref* keep) {
  if (IsScope(scope)) {
    *keep = Ref::borrow(reinterpret_cast<CScope*>(scope)->loc);
  } else {
    keep->reset(PyObject_GetAttr(scope, S.loc));
  }
  return keep->get();
}

// A field that must hold exactly a dict (a set); TypeError after the collector
// cleared it.
PyObject* DictField(PyObject* field) {
  if (PyDict_CheckExact(field)) return field;
  extkit::RaiseExpected("dict", field);
  return nullptr;
}
PyObject* SetField(PyObject* field) {
  if (PySet_CheckExact(field)) return field;
  extkit::RaiseExpected("set", field);
  return nullptr;
}

// d.get(key) as a new reference, None when absent.
PyObject* DictGet(PyObject* d, PyObject* key) {
  PyObject* found;
  if (PyDict_GetItemRef(d, key, &found) < 0) return nullptr;
  return found ? found : Py_NewRef(Py_None);
}

// del d[key] when present; 1 removed, 0 absent, -1 error.
int DictDiscard(PyObject* d, PyObject* key) { return PyDict_Pop(d, key, nullptr); }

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
PyObject* TimeoutFunction(PyObject* name) {
  PyObject* module = PyDict_GetItemWithError(gState.module_dict, N.timeout);  // borrowed
  if (!module) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_AttributeError, "scoperec has no timeout");
    return nullptr;
  }
  Ref keep = Ref::borrow(module);
  return PyObject_GetAttr(keep.get(), name);
}

// ---------------------------------------------------------------------------
// _CSerializedRecord

_CSerializedRecord* AsRecord(PyObject* o) { return reinterpret_cast<_CSerializedRecord*>(o); }
bool IsRecord(PyObject* o) { return Py_IS_TYPE(o, &gSerializedRecordType); }

constexpr int kRecordFreeListSize = 2000;
extkit::FreeList<_CSerializedRecord, kRecordFreeListSize> gRecordFree(&gSerializedRecordType);

int Record_IsEquivalent(_CSerializedRecord* self, PyObject* other_obj) {
  if (other_obj == Py_None) return kInfoChanged;
  if (!IsRecord(other_obj)) {
    extkit::RaiseCannotConvert(other_obj, "_CSerializedRecord");
    return -2;
  }
  Ref keep_self = Ref::borrow(Obj(self)), keep_other = Ref::borrow(other_obj);
  _CSerializedRecord* other = AsRecord(other_obj);
  Ref key = Ref::borrow(self->key), other_key = Ref::borrow(other->key);
  const int same_key = PyObject_RichCompareBool(key.get(), other_key.get(), Py_EQ);
  if (same_key < 0) return -2;
  if (!same_key) return kInfoChanged;
  PyObject* a = self->serialized_data;
  PyObject* b = other->serialized_data;
  if (a != b) {
    if (!PyBytes_Check(a) || !PyBytes_Check(b) || PyBytes_GET_SIZE(a) != PyBytes_GET_SIZE(b) ||
        memcmp(PyBytes_AS_STRING(a), PyBytes_AS_STRING(b), PyBytes_GET_SIZE(a)) != 0) {
      return kInfoChanged;
    }
  }
  return self->incomplete == other->incomplete ? kNoChange : kIncompleteChanged;
}

int Record_IsTransient(_CSerializedRecord* self) {
  if (symrec::ValidOnDiskMtime(self->disk_mtime, 0)) return self->depends_transient != 0;
  return 1;
}

// Writes `text` as one line with the host's print.
int PrintText(PyObject* text) {
  PyObject* print = PyDict_GetItemWithError(PyEval_GetBuiltins(), N.print);  // borrowed
  if (!print) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'print' is not defined");
    return -1;
  }
  Ref keep = Ref::borrow(print);
  Ref r(PyObject_CallOneArg(keep.get(), text));
  return r ? 0 : -1;
}

// Writes `prefix` and the representation of `value` as one line with the host's print.
int PrintLine(const char* prefix, PyObject* value) {
  Ref text(PyUnicode_FromFormat("%s%R", prefix, value));
  return text ? PrintText(text.get()) : -1;
}

int Record_DbgValidate(_CSerializedRecord* self, int print_errors) {
  Ref keep = Ref::borrow(Obj(self));
  Ref ibytes = Ref::borrow(self->class_ibytes);
  if (!PyBytes_Check(ibytes.get())) {
    PyErr_Format(PyExc_TypeError, "object of type '%.200s' has no len()",
                 Py_TYPE(ibytes.get())->tp_name);
    return -2;
  }
  if (PyBytes_GET_SIZE(ibytes.get()) == 0) return 1;
  int valid = 1;
  Ref parts(gImp.NonNestedSplit(ibytes.get(), S.semicolon, nullptr));
  if (!parts) return -2;
  Ref seq(PySequence_Fast(parts.get(), "NonNestedSplit gave no sequence"));
  if (!seq) return -2;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    PyObject* part = PySequence_Fast_GET_ITEM(seq.get(), i);
    if (!PyBytes_Check(part)) {
      extkit::RaiseExpected("bytes", part);
      return -2;
    }
    if (symrec::GetInfoBytesKind(PyBytes_AS_STRING(part)) == *sharedlayouts::gSymrec.kClassKind) {
      continue;
    }
    valid = 0;
    if (print_errors && (PrintLine("Failure in DbgValidate(): self.key=", self->key) < 0 ||
                         PrintLine("  Non-class: self.class_ibytes=", ibytes.get()) < 0)) {
      return -2;
    }
  }
  return valid;
}

const _CSerializedRecord_vtab kRecordVtab = {
    Record_IsEquivalent,
    Record_IsTransient,
    Record_DbgValidate,
};

// Every object field of a record: None in a fresh one, visited and set to None by the
// collector, released before the record's memory goes back to the free list.
using RecordFields =
    extkit::GcFields<&_CSerializedRecord::key, &_CSerializedRecord::serialized_data,
                     &_CSerializedRecord::class_ibytes, &_CSerializedRecord::import_ibytes,
                     &_CSerializedRecord::scopes_seen, &_CSerializedRecord::dep_mtimes,
                     &_CSerializedRecord::resolved_imports>;

// A record with every object field None, from the free list when it holds one.
_CSerializedRecord* NewRecord() {
  _CSerializedRecord* self = gRecordFree.Take();
  if (!self) return nullptr;
  self->vtab = &kRecordVtab;
  RecordFields::SetNone(self);
  return self;
}

PyObject* Record_new(PyTypeObject*, PyObject* args, PyObject* kwds) {
  if (!extkit::CheckNoArgs("_CSerializedRecord", args, kwds)) return nullptr;
  return Obj(NewRecord());
}

void Record_dealloc(PyObject* o) {
  PyObject_GC_UnTrack(o);
  RecordFields::Clear(o);
  gRecordFree.Give(AsRecord(o));
}

bool CheckNoneOr(PyObject* o, PyTypeObject* type, const char* name) {
  return extkit::CheckExactArg(o, type, name, true);
}

EXTKIT_FASTCALL(SerializedRecordFactory) {
  static const char* const kNames[] = {"key",         "serialized_data",  "class_ibytes",
                                       "import_ibytes", "scopes_seen",    "resolved_imports",
                                       "incomplete",  "modified",         "disk_mtime",
                                       "depends_transient", "dep_mtimes", nullptr};
  static const Params kParams{"_SerializedRecord", kNames, 9};
  PyObject* a[11];
  (void)self;
  if (!ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr;
  const int incomplete = PyObject_IsTrue(a[6]);
  const int modified = incomplete < 0 ? -1 : PyObject_IsTrue(a[7]);
  const int depends_transient = modified < 0 ? -1 : Truth(a[9], 0);
  if (depends_transient < 0) return nullptr;
  const double disk_mtime = PyFloat_AsDouble(a[8]);
  if (disk_mtime == -1.0 && PyErr_Occurred()) return nullptr;
  PyObject* dep_mtimes = a[10] ? a[10] : Py_None;
  if (dep_mtimes != Py_None && !PyDict_Check(dep_mtimes)) {
    extkit::RaiseExpected("dict", dep_mtimes);
    return nullptr;
  }
  if (!extkit::CheckInstanceArg(a[0], &gScopeRecKeyType, "key", true) ||
      !CheckNoneOr(a[1], &PyBytes_Type, "serialized_data") ||
      !CheckNoneOr(a[2], &PyBytes_Type, "class_ibytes") ||
      !CheckNoneOr(a[3], &PyBytes_Type, "import_ibytes") ||
      !CheckNoneOr(a[4], &PyFrozenSet_Type, "scopes_seen") ||
      !CheckNoneOr(a[5], &PyFrozenSet_Type, "resolved_imports")) {
    return nullptr;
  }
  _CSerializedRecord* rec = NewRecord();
  if (!rec) return nullptr;
  extkit::SetField(rec->key, a[0]);
  extkit::SetField(rec->serialized_data, a[1]);
  extkit::SetField(rec->class_ibytes, a[2]);
  extkit::SetField(rec->import_ibytes, a[3]);
  extkit::SetField(rec->scopes_seen, a[4]);
  extkit::SetField(rec->resolved_imports, a[5]);
  extkit::SetField(rec->dep_mtimes, dep_mtimes);
  rec->incomplete = incomplete;
  rec->to_write = modified;
  rec->disk_mtime = disk_mtime;
  rec->depends_transient = depends_transient;
  return Obj(rec);
}

PyMethodDef gRecordMethods[] = {
    Method<Record_IsEquivalent, "IsEquivalent", extkit::AsInt<>,
           Arg<"other", extkit::Exact<&gSerializedRecordType, true>>>::Def(
        "IsEquivalent(other) -> kNoChange, kInfoChanged or kIncompleteChanged"),
    Method<Record_IsTransient, "IsTransient", AsBool>::Def(
        "Whether the record may never be written to the database."),
    Method<Record_DbgValidate, "DbgValidate", AsBool, Opt<"print_errors", Flag, 1>>::Def(
        "DbgValidate(print_errors=True): whether class_ibytes holds only "
        "class entries."),
    EXTKIT_PICKLING_REFUSED,
    {nullptr, nullptr, 0, nullptr}};

PyObject* Record_flag(PyObject* o, void* closure) {
  const int* flag = reinterpret_cast<const int*>(reinterpret_cast<const char*>(o) +
                                                 reinterpret_cast<Py_ssize_t>(closure));
  return PyBool_FromLong(*flag);
}

PyObject* Record_disk_mtime(PyObject* o, void*) {
  return PyFloat_FromDouble(AsRecord(o)->disk_mtime);
}

#define SCOPEREC_FLAG(name) \
  {#name, Record_flag, nullptr, nullptr, reinterpret_cast<void*>(offsetof(_CSerializedRecord, name))}
PyGetSetDef gRecordGetSets[] = {
    SCOPEREC_FLAG(depends_transient),
    SCOPEREC_FLAG(incomplete),
    SCOPEREC_FLAG(to_write),
    {"disk_mtime", Record_disk_mtime, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};
#undef SCOPEREC_FLAG

#define SCOPEREC_FIELD(type, name) \
  {#name, Py_T_OBJECT_EX, offsetof(type, name), Py_READONLY, nullptr}
PyMemberDef gRecordMembers[] = {
    SCOPEREC_FIELD(_CSerializedRecord, key),
    SCOPEREC_FIELD(_CSerializedRecord, serialized_data),
    SCOPEREC_FIELD(_CSerializedRecord, class_ibytes),
    SCOPEREC_FIELD(_CSerializedRecord, import_ibytes),
    SCOPEREC_FIELD(_CSerializedRecord, scopes_seen),
    SCOPEREC_FIELD(_CSerializedRecord, dep_mtimes),
    SCOPEREC_FIELD(_CSerializedRecord, resolved_imports),
    {nullptr, 0, 0, 0, nullptr}};

// ---------------------------------------------------------------------------
// _CKeyedUsageDictByLocScope

using UsageDict = _CKeyedUsageDictByLocScope;

UsageDict* AsUsage(PyObject* o) { return reinterpret_cast<UsageDict*>(o); }
bool IsUsage(PyObject* o) { return Py_IS_TYPE(o, &gKeyedUsageDictType); }

const _CKeyedUsageDictByLocScope_vtab* UVt(UsageDict* self) {
  return reinterpret_cast<const _CKeyedUsageDictByLocScope_vtab*>(self->base.vtab);
}

recencydict::CRecencyDict* AsRecency(PyObject* o) {
  if (sharedlayouts::gBound.recency_dict.IsInstance(o)) {
    return reinterpret_cast<recencydict::CRecencyDict*>(o);
  }
  extkit::RaiseExpected("CRecencyDict", o);
  return nullptr;
}

// rd.get(key, None, move_to_first)
PyObject* RecencyGet(recencydict::CRecencyDict* rd, PyObject* key, bool move_to_first) {
  recencydict::GetArgs opt;
  opt.n = 2;
  opt.dflt = Py_None;
  opt.move_to_first = move_to_first;
  return rd->vtab->get(rd, key, &opt);
}

// Emits `signal` of `self` with (self, loc).  Handlers that raise are reported by the
// emission itself; only a failure of the emission machinery is an error here.
int EmitLocSignal(PyObject* self, PyObject* signal, PyObject* loc) {
  Ref table = Ref::borrow(reinterpret_cast<destroyable::CDestroyable*>(self)->
                          _CDestroyable__fSignalCatchers);
  if (table.get() == Py_None) return 0;
  Ref args(PyTuple_Pack(2, self, loc));
  if (!args) return -1;
  return gEmit(self, table.get(), signal, args.get()) == -2 && PyErr_Occurred() ? -1 : 0;
}

// Stores (value not None) or removes (None) `key` in the value dict of its scope in
// `rd`, leaving the usage order alone; a new scope goes to the least recently used
// end.  Returns the previous value or None.
PyObject* SetInLocScopeKeyedDict(recencydict::CRecencyDict* rd, PyObject* key, PyObject* value) {
  Ref keep_rd = Ref::borrow(Obj(rd));
  Ref scope_keep;
  PyObject* scope = ForScopeOf(key, &scope_keep);
  if (!scope) return nullptr;
  Ref values(RecencyGet(rd, scope, false));
  if (!values) return nullptr;
  if (values.get() != Py_None && !PyDict_Check(values.get())) {
    extkit::RaiseExpected("dict", values.get());
    return nullptr;
  }
  if (value == Py_None) {
    if (values.get() == Py_None) Py_RETURN_NONE;
    PyObject* previous = nullptr;
    if (PyDict_Pop(values.get(), key, &previous) < 0) return nullptr;
    Ref prev(previous ? previous : Py_NewRef(Py_None));
    if (PyDict_GET_SIZE(values.get()) == 0) {
      Ref popped(rd->vtab->pop(rd, scope, Py_None));
      if (!popped) return nullptr;
    }
    return prev.release();
  }
  Ref prev;
  if (values.get() == Py_None) {
    values.reset(PyDict_New());
    if (!values) return nullptr;
    recencydict::SetArgs opt;
    opt.n = 1;
    opt.first = false;
    Ref r(rd->vtab->Set(rd, scope, values.get(), &opt));
    if (!r) return nullptr;
    prev = Ref::borrow(Py_None);
  } else {
    prev.reset(DictGet(values.get(), key));
    if (!prev) return nullptr;
  }
  if (PyDict_SetItem(values.get(), key, value) < 0) return nullptr;
  return prev.release();
}

recencydict::CRecencyDict* Recency(UsageDict* self) { return AsRecency(self->_fRecencyDict); }

int Usage_IncrementScopeCount(UsageDict* self, PyObject* scope) {
  Ref keep_self = Ref::borrow(Obj(self));
  PyObject* by_loc = DictField(self->_fScopesForLoc);
  Ref loc_keep;
  PyObject* loc = by_loc ? LocOf(scope, &loc_keep) : nullptr;
  if (!loc) return -1;
  Ref keep_by_loc = Ref::borrow(by_loc);
  Ref scopes(DictGet(by_loc, loc));
  if (!scopes) return -1;
  const bool is_new = scopes.get() == Py_None;
  if (is_new) {
    scopes.reset(PyDict_New());
    if (!scopes || PyDict_SetItem(by_loc, loc, scopes.get()) < 0) return -1;
  } else if (!DictField(scopes.get())) {
    return -1;
  }
  Ref count(DictGet(scopes.get(), scope));
  if (!count) return -1;
  Ref one(PyLong_FromLong(1));
  Ref grown(one ? (count.get() == Py_None ? one : Ref(PyNumber_Add(count.get(), one.get())))
                : Ref());
  if (!grown || PyDict_SetItem(scopes.get(), scope, grown.get()) < 0) return -1;
  return is_new ? EmitLocSignal(Obj(self), N.loc_added, loc) : 0;
}

// Drops `loc` from the location index and emits "loc-removed" when its scope dict
// `scopes` has become empty.
int DropLocIfEmpty(UsageDict* self, PyObject* by_loc, PyObject* loc, PyObject* scopes) {
  if (PyDict_GET_SIZE(scopes) != 0) return 0;
  if (DictDiscard(by_loc, loc) < 0) return -1;
  return EmitLocSignal(Obj(self), N.loc_removed, loc);
}

// The scope dict of `loc` (new reference), None when it has none.
PyObject* ScopesOfLoc(UsageDict* self, PyObject* loc) {
  PyObject* by_loc = DictField(self->_fScopesForLoc);
  if (!by_loc) return nullptr;
  Ref keep = Ref::borrow(by_loc);
  Ref scopes(DictGet(by_loc, loc));
  if (!scopes || (scopes.get() != Py_None && !DictField(scopes.get()))) return nullptr;
  return scopes.release();
}

int Usage_DecrementScopeCount(UsageDict* self, PyObject* key) {
  Ref keep_self = Ref::borrow(Obj(self));
  Ref scope_keep, loc_keep;
  PyObject* scope = ForScopeOf(key, &scope_keep);
  PyObject* loc = scope ? LocOf(scope, &loc_keep) : nullptr;
  if (!loc) return -1;
  Ref scopes(ScopesOfLoc(self, loc));
  if (!scopes) return -1;
  if (scopes.get() == Py_None) return 0;
  Ref count(DictGet(scopes.get(), scope));
  if (!count) return -1;
  if (count.get() != Py_None) {
    Ref one(PyLong_FromLong(1));
    if (!one) return -1;
    Ref less(PyNumber_Subtract(count.get(), one.get()));
    if (!less) return -1;
    const int zero = PyObject_Not(less.get());
    if (zero < 0) return -1;
    if (zero ? DictDiscard(scopes.get(), scope) < 0
             : PyDict_SetItem(scopes.get(), scope, less.get()) < 0) {
      return -1;
    }
  }
  Ref by_loc = Ref::borrow(self->_fScopesForLoc);
  return DropLocIfEmpty(self, by_loc.get(), loc, scopes.get());
}

int Usage_Clear(UsageDict* self) {
  Ref keep_self = Ref::borrow(Obj(self));
  Ref rd = Ref::borrow(self->_fRecencyDict);
  if (!AsRecency(rd.get())) return -1;
  Ref r(PyObject_CallMethodNoArgs(rd.get(), N.Clear));
  if (!r) return -1;
  Ref by_loc = Ref::borrow(DictField(self->_fScopesForLoc));
  if (!by_loc) return -1;
  PyDict_Clear(by_loc.get());
  return 0;
}

PyObject* Usage_SetValue(UsageDict* self, PyObject* key, PyObject* value) {
  if (!extkit::DebugCheck(value != Py_None)) return nullptr;
  Ref keep_self = Ref::borrow(Obj(self));
  recencydict::CRecencyDict* rd = Recency(self);
  if (!rd) return nullptr;
  Ref prev(SetInLocScopeKeyedDict(rd, key, value));
  if (!prev) return nullptr;
  if (prev.get() == Py_None) {
    Ref scope_keep;
    PyObject* scope = ForScopeOf(key, &scope_keep);
    if (!scope || UVt(self)->_IncrementScopeCountInScopesForLoc(self, scope) < 0) return nullptr;
  }
  return prev.release();
}

PyObject* Usage_DiscardValueForKey(UsageDict* self, PyObject* key) {
  Ref keep_self = Ref::borrow(Obj(self));
  recencydict::CRecencyDict* rd = Recency(self);
  if (!rd) return nullptr;
  Ref prev(SetInLocScopeKeyedDict(rd, key, Py_None));
  if (!prev) return nullptr;
  if (prev.get() != Py_None && UVt(self)->_DecrementScopeCountInScopesForLoc(self, key) < 0) {
    return nullptr;
  }
  return prev.release();
}

PyObject* Usage_GetValueForKey(UsageDict* self, PyObject* key, int move_to_first) {
  recencydict::CRecencyDict* rd = Recency(self);
  Ref scope_keep;
  PyObject* scope = rd ? ForScopeOf(key, &scope_keep) : nullptr;
  if (!scope) return nullptr;
  Ref keep_rd = Ref::borrow(Obj(rd));
  Ref values(RecencyGet(rd, scope, move_to_first != 0));
  if (!values) return nullptr;
  if (values.get() == Py_None) return values.release();
  if (!DictField(values.get())) return nullptr;
  return DictGet(values.get(), key);
}

PyObject* Usage_GetValueDictForScope(UsageDict* self, PyObject* scope) {
  recencydict::CRecencyDict* rd = Recency(self);
  if (!rd) return nullptr;
  Ref keep_rd = Ref::borrow(Obj(rd));
  return RecencyGet(rd, scope, true);
}

// The number of values of one scope's value dict in `rd` (0 without one).
Py_ssize_t ValueCountOf(recencydict::CRecencyDict* rd, PyObject* scope) {
  Ref values(RecencyGet(rd, scope, false));
  if (!values) return -1;
  if (values.get() == Py_None) return 0;
  return PyObject_Length(values.get());
}

Py_ssize_t Usage_GetValueCount(UsageDict* self, PyObject* scope) {
  Ref keep_self = Ref::borrow(Obj(self));
  recencydict::CRecencyDict* rd = Recency(self);
  if (!rd) return -1;
  Ref keep_rd = Ref::borrow(Obj(rd));
  if (!IsScope(scope)) {
    extkit::RaiseExpected("CScope", scope);
    return -1;
  }
  PyObject* wildcard = *sharedlayouts::gSymrec.kWildcardScope;
  const int is_wildcard =
      PyObject_RichCompareBool(reinterpret_cast<CScope*>(scope)->name, wildcard, Py_EQ);
  if (is_wildcard < 0) return -1;
  if (!is_wildcard) return ValueCountOf(rd, scope);
  Ref scopes(ScopesOfLoc(self, reinterpret_cast<CScope*>(scope)->loc));
  if (!scopes) return -1;
  if (scopes.get() == Py_None) return 0;
  Ref members(PyDict_Keys(scopes.get()));
  if (!members) return -1;
  Py_ssize_t total = 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(members.get()); ++i) {
    PyObject* member = PyList_GET_ITEM(members.get(), i);
    if (!IsScope(member)) {
      extkit::RaiseExpected("CScope", member);
      return -1;
    }
    const int skip =
        PyObject_RichCompareBool(reinterpret_cast<CScope*>(member)->name, wildcard, Py_EQ);
    if (skip < 0) return -1;
    if (skip) continue;
    const Py_ssize_t n = ValueCountOf(rd, member);
    if (n < 0) return -1;
    total += n;
  }
  return total;
}

// Removes `scope` from the location index; "loc-removed" when it was the location's
// last.
int UnindexScope(UsageDict* self, PyObject* scope) {
  Ref loc_keep;
  PyObject* loc = LocOf(scope, &loc_keep);
  if (!loc) return -1;
  Ref scopes(ScopesOfLoc(self, loc));
  if (!scopes) return -1;
  if (scopes.get() == Py_None) return 0;
  if (DictDiscard(scopes.get(), scope) < 0) return -1;
  Ref by_loc = Ref::borrow(self->_fScopesForLoc);
  return DropLocIfEmpty(self, by_loc.get(), loc, scopes.get());
}

PyObject* Usage_PopValueDictForScope(UsageDict* self, PyObject* scope) {
  Ref keep_self = Ref::borrow(Obj(self));
  if (UnindexScope(self, scope) < 0) return nullptr;
  recencydict::CRecencyDict* rd = Recency(self);
  if (!rd) return nullptr;
  Ref keep_rd = Ref::borrow(Obj(rd));
  Ref popped(rd->vtab->pop(rd, scope, Py_None));
  // The "loc-removed" above runs while the values are still held, so a handler may have
  // stored under the scope again; those values left with the dict, and the scope leaves
  // the index once more (nothing when it was not stored again).
  if (!popped || UnindexScope(self, scope) < 0) return nullptr;
  return popped.release();
}

PyObject* Usage_GetScopesForLoc(UsageDict* self, PyObject* loc, int) {
  Ref scopes(ScopesOfLoc(self, loc));
  if (!scopes) return nullptr;
  return PySet_New(scopes.get() == Py_None ? nullptr : scopes.get());
}

PyObject* Usage_GetScopeDictForLoc(UsageDict* self, PyObject* loc) {
  return ScopesOfLoc(self, loc);
}

int Usage_RemoveValuesForLoc(UsageDict* self, PyObject* loc) {
  Ref keep_self = Ref::borrow(Obj(self));
  Ref scopes(ScopesOfLoc(self, loc));
  if (!scopes) return -1;
  Ref members(scopes.get() == Py_None ? PyList_New(0) : PyDict_Keys(scopes.get()));
  recencydict::CRecencyDict* rd = members ? Recency(self) : nullptr;
  if (!rd) return -1;
  Ref keep_rd = Ref::borrow(Obj(rd));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(members.get()); ++i) {
    Ref popped(rd->vtab->pop(rd, PyList_GET_ITEM(members.get(), i), Py_None));
    if (!popped) return -1;
  }
  PyObject* by_loc = DictField(self->_fScopesForLoc);
  if (!by_loc) return -1;
  Ref keep_by_loc = Ref::borrow(by_loc);
  const int removed = DictDiscard(by_loc, loc);
  if (removed <= 0) return removed;
  return EmitLocSignal(Obj(self), N.loc_removed, loc);
}

Py_ssize_t Usage_Length(UsageDict* self) {
  recencydict::CRecencyDict* rd = Recency(self);
  if (!rd) return -1;
  const Py_ssize_t n = rd->vtab->length(rd);
  return n < 0 ? -1 : n;
}

PyObject* Usage_PopLastItem(UsageDict* self) {
  Ref keep_self = Ref::borrow(Obj(self));
  recencydict::CRecencyDict* rd = Recency(self);
  if (!rd) return nullptr;
  Ref keep_rd = Ref::borrow(Obj(rd));
  Ref pair(rd->vtab->PopLastItem(rd));
  if (!pair) return nullptr;
  if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
    PyErr_SetString(PyExc_TypeError, "PopLastItem() of an empty dictionary");
    return nullptr;
  }
  if (UnindexScope(self, PyTuple_GET_ITEM(pair.get(), 0)) < 0) return nullptr;
  return pair.release();
}

_CKeyedUsageDictByLocScope_vtab gUsageVtab = {
    .base = {},
    .Clear = Usage_Clear,
    .SetValue = Usage_SetValue,
    .DiscardValueForKey = Usage_DiscardValueForKey,
    .GetValueForKey = Usage_GetValueForKey,
    .GetValueDictForScope = Usage_GetValueDictForScope,
    .GetValueCount = Usage_GetValueCount,
    .PopValueDictForScope = Usage_PopValueDictForScope,
    .GetScopesForLoc = Usage_GetScopesForLoc,
    .GetScopeDictForLoc = Usage_GetScopeDictForLoc,
    .RemoveValuesForLoc = Usage_RemoveValuesForLoc,
    .Length = Usage_Length,
    .PopLastItem = Usage_PopLastItem,
    ._IncrementScopeCountInScopesForLoc = Usage_IncrementScopeCount,
    ._DecrementScopeCountInScopesForLoc = Usage_DecrementScopeCount,
};

using UsageSlots = destroyable::DerivedFields<&gKeyedUsageDictType,
                                              &UsageDict::_fRecencyDict,
                                              &UsageDict::_fScopesForLoc>;

PyObject* Usage_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = destroyable::gShared.destroyable.type->tp_new(type, args, kwds);
  if (!o) return nullptr;
  AsUsage(o)->base.vtab = &gUsageVtab.base;
  UsageSlots::SetAllNone(o);
  return o;
}

// CDestroyable's initialization with the class's kSignals, looked up on the object.
int InitWithSignals(PyObject* self) {
  Ref signals(PyObject_GetAttr(self, S.kSignals));
  if (!signals) return -1;
  Ref base_args(PyTuple_Pack(1, signals.get()));
  if (!base_args) return -1;
  return destroyable::gShared.destroyable.type->tp_init(self, base_args.get(), nullptr);
}

PyObject* NewUsageDict() {
  return PyObject_CallNoArgs(Obj(&gKeyedUsageDictType));
}

int Usage_init(PyObject* o, PyObject* args, PyObject* kwds) {
  if (!extkit::CheckNoArgs("_CKeyedUsageDictByLocScope", args, kwds) || InitWithSignals(o) < 0) {
    return -1;
  }
  Ref rd(PyObject_CallNoArgs(Obj(sharedlayouts::gBound.recency_dict.type)));
  if (!rd) return -1;
  Ref by_loc(PyDict_New());
  if (!by_loc) return -1;
  extkit::SetField(AsUsage(o)->_fRecencyDict, rd.get());
  extkit::SetField(AsUsage(o)->_fScopesForLoc, by_loc.get());
  return 0;
}

// The Python forms: the argument checks, then the table's operation.

using Key = extkit::InstanceOf<&gScopeRecKeyType>;
using Scope = extkit::InstanceOf<&symrec::gShared.scope.type>;

PyMethodDef gUsageMethods[] = {
    Method<Usage_Clear, "Clear", AsNone>::Def("Removes everything, without a signal."),
    Method<Usage_SetValue, "SetValue", AsObject<>, Arg<"key", Key>, Arg<"value">>::Def(
        "SetValue(key, value) -> the key's previous value or None"),
    Method<Usage_DiscardValueForKey, "DiscardValueForKey", AsObject<>, Arg<"key", Key>>::Def(
        "DiscardValueForKey(key) -> the removed value or None"),
    Method<Usage_GetValueForKey, "GetValueForKey", AsObject<>, Arg<"key", Key>,
           Opt<"move_to_first", Flag, 1>>::Def(
        "GetValueForKey(key, move_to_first=True) -> the value or None"),
    Method<Usage_GetValueDictForScope, "GetValueDictForScope", AsObject<>,
           Arg<"scope", Scope>>::Def(
        "GetValueDictForScope(scope) -> the scope's live value dict or None"),
    Method<Usage_GetValueCount, "GetValueCount", AsCount<>, Arg<"scope", Scope>>::Def(
        "GetValueCount(scope) -> the number of values of the scope ('*': of "
        "the file)"),
    Method<Usage_PopValueDictForScope, "PopValueDictForScope", AsObject<>,
           Arg<"scope", Scope>>::Def(
        "PopValueDictForScope(scope) -> the removed value dict or None"),
    Method<Usage_GetScopesForLoc, "GetScopesForLoc", AsObject<>, Arg<"loc">,
           Opt<"include_trimmed", Flag, 0>>::Def(
        "GetScopesForLoc(loc, include_trimmed=False) -> a new set of scopes"),
    Method<Usage_GetScopeDictForLoc, "GetScopeDictForLoc", AsObject<>, Arg<"loc">>::Def(
        "GetScopeDictForLoc(loc) -> the live scope dict or None"),
    Method<Usage_RemoveValuesForLoc, "RemoveValuesForLoc", AsNone, Arg<"loc">>::Def(
        "RemoveValuesForLoc(loc): drops every scope of the location."),
    Method<Usage_Length, "Length", AsCount<>>::Def("The number of scopes held."),
    Method<Usage_PopLastItem, "PopLastItem", AsObject<>>::Def(
        "Removes the least recently used scope: (scope, value dict)."),
    Method<Usage_IncrementScopeCount, "_IncrementScopeCountInScopesForLoc", AsNone,
           Arg<"scope", Scope>>::Def(),
    Method<Usage_DecrementScopeCount, "_DecrementScopeCountInScopesForLoc", AsNone,
           Arg<"key", Key>>::Def(),
    EXTKIT_PICKLING_REFUSED,
    {nullptr, nullptr, 0, nullptr}};

PyMemberDef gUsageMembers[] = {
    SCOPEREC_FIELD(UsageDict, _fRecencyDict),
    SCOPEREC_FIELD(UsageDict, _fScopesForLoc),
    {nullptr, 0, 0, 0, nullptr}};

}  // namespace

PyObject* SetInLocScopeKeyedDictForm(PyObject* loc_scope_dict, PyObject* key, PyObject* value) {
  recencydict::CRecencyDict* rd = AsRecency(loc_scope_dict);
  return rd ? SetInLocScopeKeyedDict(rd, key, value) : nullptr;
}

namespace {

// ---------------------------------------------------------------------------
// _CSerializedRecordStore

using Store = _CSerializedRecordStore;
using Entry = _CPerFileEntry;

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
  PyObject* fields[] = {self->_fRecordsByForScope, self->_fTrimmedToWriteRecordsForScope,
                        self->_fTrimmedTransientRecordsForScope};
  for (int i = 0; i < 3; ++i) {
    out[i] = UsageField(fields[i]);
    if (!out[i]) return false;
    keep[i] = Ref::borrow(fields[i]);
  }
  return true;
}

// Adds `key` to the set of its location in _fPendingDbDeletesByLoc.
int QueueDbDelete(Store* self, PyObject* key, PyObject* loc) {
  PyObject* by_loc = DictField(self->_fPendingDbDeletesByLoc);
  if (!by_loc) return -1;
  Ref keep = Ref::borrow(by_loc);
  Ref keys(DictGet(by_loc, loc));
  if (!keys) return -1;
  if (keys.get() == Py_None) {
    keys.reset(PySet_New(nullptr));
    if (!keys || PyDict_SetItem(by_loc, loc, keys.get()) < 0) return -1;
  }
  return PySet_Add(keys.get(), key);
}

int Store_DiscardFromToWrite(Store* self, PyObject* key) {
  CScope* scope = ForScope(key);
  PyObject* queue = scope ? DictField(self->_fToWriteByLoc) : nullptr;
  if (!queue) return -1;
  Ref keep = Ref::borrow(queue), loc = Ref::borrow(scope->loc);
  Ref queued(DictGet(queue, loc.get()));
  if (!queued) return -1;
  if (queued.get() == Py_None) return 0;
  if (!DictField(queued.get())) return -1;
  const int removed = DictDiscard(queued.get(), key);
  if (removed <= 0) return removed;
  self->_fToWriteRecordCount -= 1;
  if (PyDict_GET_SIZE(queued.get()) == 0 && DictDiscard(queue, loc.get()) < 0) return -1;
  return 0;
}

// Enters `record` in its file's write queue under `key`, the newer record replacing a
// queued one.
int QueueWrite(Store* self, PyObject* key, PyObject* loc, PyObject* record) {
  PyObject* queue = DictField(self->_fToWriteByLoc);
  if (!queue) return -1;
  Ref keep = Ref::borrow(queue);
  Ref queued(DictGet(queue, loc));
  if (!queued) return -1;
  if (queued.get() == Py_None) {
    queued.reset(PyDict_New());
    if (!queued || PyDict_SetItem(queue, loc, queued.get()) < 0) return -1;
  } else if (!DictField(queued.get())) {
    return -1;
  }
  const Py_ssize_t before = PyDict_GET_SIZE(queued.get());
  if (PyDict_SetItem(queued.get(), key, record) < 0) return -1;
  self->_fToWriteRecordCount += PyDict_GET_SIZE(queued.get()) - before;
  return 0;
}

int Store_StoreSerializedRecord(Store* self, PyObject* record_obj) {
  if (!extkit::DebugCheck(record_obj != Py_None)) return -2;
  if (!IsRecord(record_obj)) {
    if (record_obj == Py_None) {
      extkit::RaiseNoneAttribute("key");
    } else {
      extkit::RaiseCannotConvert(record_obj, "_CSerializedRecord");
    }
    return -2;
  }
  Ref keep_self = Ref::borrow(Obj(self)), keep_record = Ref::borrow(record_obj);
  _CSerializedRecord* record = AsRecord(record_obj);
  Ref key = Ref::borrow(record->key);
  if (!CheckKeyArg(key.get(), "key")) return -2;
  UsageDict* main = UsageField(self->_fRecordsByForScope);
  if (!main) return -2;
  Ref keep_main = Ref::borrow(Obj(main));
  Ref prev(UVt(main)->SetValue(main, key.get(), record_obj));
  if (!prev) return -2;
  const int result = prev.get() == Py_None ? kInfoChanged
                                           : record->vtab->IsEquivalent(record, prev.get());
  if (result < 0) return -2;
  CScope* scope = ForScope(key.get());
  if (!scope) return -2;
  Ref loc = Ref::borrow(scope->loc);
  const int r = record->to_write ? QueueWrite(self, key.get(), loc.get(), record_obj)
                                 : SVt(self)->_DiscardFromToWrite(self, key.get());
  return r < 0 ? -2 : result;
}

int Store_RemoveRecordForKey(Store* self, PyObject* key, int remove_from_db) {
  Ref keep_self = Ref::borrow(Obj(self)), keep_key = Ref::borrow(key);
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

int Store_RetireRecordDbState(Store* self, PyObject* key) {
  Ref keep_self = Ref::borrow(Obj(self)), keep_key = Ref::borrow(key);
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
    AsRecord(record.get())->to_write = 0;
  }
  CScope* scope = ForScope(key);
  return scope ? QueueDbDelete(self, key, scope->loc) : -1;
}

PyObject* Store_LookupSerializedRecord(Store* self, PyObject* key, int move_to_first,
                                       int include_trimmed) {
  Ref keep_self = Ref::borrow(Obj(self));
  UsageDict* d[3];
  Ref keep[3];
  if (!Dicts(self, d, keep)) return nullptr;
  for (int i = 0; i < 3; ++i) {
    Ref found(UVt(d[i])->GetValueForKey(d[i], key, move_to_first));
    if (!found || found.get() != Py_None || i == 2) return found.release();
    if (!include_trimmed) return found.release();
  }
  Py_RETURN_NONE;  // not reached
}

// The target of a trim to `count` scopes: floor(3 * count / 4), 0 for negative counts.
Py_ssize_t TrimTarget(Py_ssize_t count) {
  if (count <= 0) return 0;
  return count - (count / 4 + (count % 4 != 0));
}

// The module flag kVerifyScopesWritten, read at each use.
int VerifyFlag() {
  PyObject* flag = PyDict_GetItemWithError(gState.module_dict, N.kVerifyScopesWritten);
  if (!flag) return PyErr_Occurred() ? -1 : 0;
  Ref keep = Ref::borrow(flag);
  return PyObject_IsTrue(flag);
}

int VerifyScopesWritten(Store* self) {
  const int on = VerifyFlag();
  if (on <= 0) return on;
  Ref per_file_dict(PyObject_GetAttr(self->_fInfoCache, N._fPerFileDict));
  if (!per_file_dict) return -1;
  Ref entries(PyMapping_Values(per_file_dict.get()));
  if (!entries) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); ++i) {
    PyObject* entry = PyList_GET_ITEM(entries.get(), i);
    Ref loc(PyObject_GetAttr(entry, N.loc));
    Ref mtime(loc ? PyObject_GetAttr(entry, N.disk_mtime) : nullptr);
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
    UsageDict* side = record->vtab->IsTransient(record) ? transient
                      : record->to_write                ? unwritten
                                                        : nullptr;
    if (!side) continue;
    Ref prev(UVt(side)->SetValue(side, k.get(), v.get()));
    if (!prev) return -1;
  }
  return 0;
}

int Store_Trim(Store* self, Py_ssize_t count) {
  Ref keep_self = Ref::borrow(Obj(self));
  if (count == -1) count = self->fMaxRecordCount;
  UsageDict* d[3];
  Ref keep[3];
  if (!Dicts(self, d, keep)) return -1;
  Py_ssize_t n = UVt(d[0])->Length(d[0]);
  if (n < 0) return -1;
  if (n < count) return 0;
  const Py_ssize_t target = TrimTarget(count);
  while (n > target) {
    Ref pair(UVt(d[0])->PopLastItem(d[0]));
    if (!pair || RecordCacheEvent(N.serialized_store, N.trim_scope, 1) < 0 ||
        SetAside(d[2], d[1], PyTuple_GET_ITEM(pair.get(), 1)) < 0) {
      return -1;
    }
    n = UVt(d[0])->Length(d[0]);
    if (n < 0) return -1;
  }
  return VerifyScopesWritten(self);
}

// Withdraws the pending discard pass from the idle loop.
int CancelDiscardPass(Store* self) {
  if (self->_fScheduledIdleToMaybeDiscardLocs == Py_None) return 0;
  Ref remove(TimeoutFunction(N.idle_remove));
  if (!remove) return -1;
  Ref r(PyObject_CallOneArg(remove.get(), self->_fScheduledIdleToMaybeDiscardLocs));
  if (!r) return -1;
  extkit::SetField(self->_fScheduledIdleToMaybeDiscardLocs, Py_None);
  return 0;
}

int Store_Clear(Store* self) {
  Ref keep_self = Ref::borrow(Obj(self));
  UsageDict* d[3];
  Ref keep[3];
  if (!Dicts(self, d, keep)) return -1;
  for (UsageDict* u : d) {
    if (UVt(u)->Clear(u) < 0) return -1;
  }
  Ref queue = Ref::borrow(DictField(self->_fToWriteByLoc));
  Ref tokens = Ref::borrow(queue ? DictField(self->_fPerFileTokensByLoc) : nullptr);
  Ref discard = Ref::borrow(tokens ? SetField(self->_fMaybeDiscardLocs) : nullptr);
  if (!discard) return -1;
  PyDict_Clear(queue.get());
  PyDict_Clear(tokens.get());
  self->_fToWriteRecordCount = 0;
  if (PySet_Clear(discard.get()) < 0) return -1;
  return CancelDiscardPass(self);
}

// Adds the scopes of `loc` in a side store to `set`.
int AddScopesOf(UsageDict* d, PyObject* loc, PyObject* set) {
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
  if (specialized <= 0) return specialized < 0 ? -1 : 0;
  Ref name(symrec::CScope_UnspecializedName(scope));
  if (!name) return -1;
  PyErr_Format(PyExc_ValueError,
               "serialized store requires an unspecialized scope: %S (unspecialized %R)",
               scope_obj, name.get());
  return -1;
}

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

PyObject* Store_GetRecordsForLoc(Store* self, PyObject* loc, int include_trimmed) {
  Ref keep_self = Ref::borrow(Obj(self));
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
    if (PyList_SetSlice(list.get(), end, end, records.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return list.release();
}

int Store_RemoveRecordsForLoc(Store* self, PyObject* loc) {
  Ref keep_self = Ref::borrow(Obj(self)), keep_loc = Ref::borrow(loc);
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
  const Py_ssize_t n = PyObject_Length(queued.get());
  if (n < 0) return -1;
  self->_fToWriteRecordCount -= n;
  return DictDiscard(queue, loc) < 0 ? -1 : 0;
}

PyObject* PerFileEntryType() {
  return PyDict_GetItemWithError(gState.module_dict, N.per_file_entry);  // borrowed
}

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

int Store_MaybeDiscardLocInIdle(Store* self, PyObject* loc) {
  Ref noted = Ref::borrow(SetField(self->_fMaybeDiscardLocs));
  if (!noted || PySet_Add(noted.get(), loc) < 0) return -1;
  if (self->_fScheduledIdleToMaybeDiscardLocs != Py_None) return 0;
  Ref add(TimeoutFunction(N.idle_add));
  if (!add) return -1;
  Ref pass(PyObject_GetAttr(Obj(self), N.idle_method));
  if (!pass) return -1;
  Ref tag(PyObject_CallOneArg(add.get(), pass.get()));
  if (!tag) return -1;
  extkit::SetField(self->_fScheduledIdleToMaybeDiscardLocs, tag.get());
  return 0;
}

int Store_IdleToMaybeDiscardLocs(Store* self) {
  Ref keep_self = Ref::borrow(Obj(self));
  extkit::SetField(self->_fScheduledIdleToMaybeDiscardLocs, Py_None);
  Ref fresh(PySet_New(nullptr));
  if (!fresh) return -1;
  Ref taken(self->_fMaybeDiscardLocs);
  self->_fMaybeDiscardLocs = fresh.release();
  Ref it(PyObject_GetIter(taken.get()));
  if (!it) return -1;
  while (Ref loc{PyIter_Next(it.get())}) {
    Ref per_file(SVt(self)->_GetPerFile(self, loc.get(), 0));
    if (!per_file) return -1;
    if (per_file.get() == Py_None) continue;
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
  return mgr ? PyObject_GetAttr(mgr.get(), N.fAnalysisDb) : nullptr;
}

// The first entry of the cache's fScanNames: the primary scan name.
PyObject* PrimaryScanName(Store* self) {
  Ref cache = Ref::borrow(self->_fInfoCache);
  Ref names(PyObject_GetAttr(cache.get(), N.fScanNames));
  return names ? PySequence_GetItem(names.get(), 0) : nullptr;
}

Py_ssize_t Store_GetToWriteCount(Store* self, PyObject* loc) {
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
  return PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError) ||
         PyErr_ExceptionMatches(PyExc_AssertionError) ||
         PyErr_ExceptionMatches(PyExc_OverflowError);
}

// Forgets the file's data, read and in the database, so that it is scanned again; one
// line says that `what` of it was damaged.
int ForgetDamagedFile(Store* self, PyObject* loc, const char* what) {
  Ref text(PyUnicode_FromFormat("Corrupt %s for %R; will rescan", what, loc));
  if (!text || PrintText(text.get()) < 0) return -1;
  if (SVt(self)->RemoveRecordsForLoc(self, loc) < 0) return -1;
  Ref entry(SVt(self)->_GetPerFile(self, loc, 1));
  if (!entry) return -1;
  if (entry.get() == Py_None) return 0;
  Entry* e = AsEntry(entry.get());
  e->clear_db = 1;
  extkit::SetField(e->all_db_scope_names, gState.kEmptyFrozenset);
  return e->vtab->SetScansDone(e, N.empty);
}

PyObject* Store_PerFileTokensForKey(Store* self, PyObject* key, PyObject* disk_mtime) {
  Ref keep_self = Ref::borrow(Obj(self));
  CScope* scope = ForScope(key);
  if (!scope) return nullptr;
  Ref loc = Ref::borrow(scope->loc);
  Ref tokens(TokensInMemory(self, loc.get()));
  if (!tokens || tokens.get() != Py_None) return tokens.release();
  Ref keep_ser;
  factcodec::CScopeRecSerializer* ser = CacheSerializer(self->_fInfoCache, &keep_ser);
  Ref db(ser ? Database(self) : nullptr);
  if (!db) return nullptr;
  Ref data(PyObject_CallMethodObjArgs(db.get(), N.ReadFileTokenData, loc.get(), disk_mtime,
                                      nullptr));
  tokens.reset(data ? ser->vtab->DecodeTokenTable(ser, data.get()) : nullptr);
  if (!tokens) {
    if (!DamagedValueError()) return nullptr;
    PyErr_Clear();
    tokens.reset(PyObject_CallNoArgs(Obj(gImp.per_file_tokens.type)));
    if (!tokens || ForgetDamagedFile(self, loc.get(), "token table") < 0) return nullptr;
  }
  PyObject* tables = DictField(self->_fPerFileTokensByLoc);
  if (!tables) return nullptr;
  Ref keep_tables = Ref::borrow(tables);
  if (PyDict_SetItem(tables, loc.get(), tokens.get()) < 0) return nullptr;
  return tokens.release();
}

PyObject* Store_FileTokensToWriteForLoc(Store* self, PyObject* loc) {
  Ref keep_self = Ref::borrow(Obj(self));
  Ref tokens(TokensInMemory(self, loc));
  if (!tokens) return nullptr;
  Ref list(PyList_New(0));
  if (!list || tokens.get() == Py_None) return list.release();
  factcodec::CPerFileTokens* t = AsTokens(tokens.get());
  const int needs = t->vtab->NeedsWrite(t);
  if (needs <= 0) return needs < 0 ? nullptr : list.release();
  Ref keep_ser;
  factcodec::CScopeRecSerializer* ser = CacheSerializer(self->_fInfoCache, &keep_ser);
  Ref bytes(ser ? ser->vtab->EncodeTokenTable(ser, t) : nullptr);
  if (!bytes) return nullptr;
  Ref pair(PyTuple_Pack(2, loc, bytes.get()));
  if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
  return list.release();
}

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
    PyList_SET_ITEM(rows.get(), i, row);
  }
  Ref r(PyObject_CallMethodOneArg(db, N.DeleteRecords, rows.get()));
  if (!r) return -1;
  PyObject* by_loc = DictField(self->_fPendingDbDeletesByLoc);
  if (!by_loc) return -1;
  Ref keep = Ref::borrow(by_loc);
  Ref now(DictGet(by_loc, loc));
  if (!now) return -1;
  if (now.get() == Py_None) return 0;
  if (!SetField(now.get())) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sent.get()); ++i) {
    if (PySet_Discard(now.get(), PyList_GET_ITEM(sent.get(), i)) < 0) return -1;
  }
  return PySet_GET_SIZE(now.get()) == 0 && DictDiscard(by_loc, loc) < 0 ? -1 : 0;
}

// The truth of a database answer.
int Answer(PyObject* db, PyObject* method, std::initializer_list<PyObject*> args,
           PyObject* kwnames = nullptr) {
  PyObject* argv[8];
  size_t n = 0;
  argv[n++] = db;
  for (PyObject* a : args) argv[n++] = a;
  const size_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  Ref r(PyObject_VectorcallMethod(method, argv, n - nkw,
                                  kwnames));
  return r ? PyObject_IsTrue(r.get()) : -1;
}

int DbgCheck(Store* self, PyObject* loc, PyObject* mtime, int check_file) {
  return SVt(self)->_DbgCheckAllScopeNames(self, loc, mtime, check_file);
}

// A debugging check: the module scope must be among the file's database names once
// scans are done, or the next read would find the file without its module.
int CheckModuleScopeWritten(Store* self, PyObject* db, Entry* e, PyObject* mtime,
                            PyObject* rows) {
  Ref primary(PrimaryScanName(self));
  Ref answer(primary ? PyObject_CallMethodObjArgs(db, N.ReadScopeNames, e->loc, primary.get(),
                                                  mtime, nullptr)
                     : nullptr);
  Ref names(answer ? PySequence_GetItem(answer.get(), 0) : nullptr);
  const int found = names ? PySequence_Contains(names.get(), N.empty) : -1;
  if (found != 0) return found < 0 ? -1 : 0;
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
  if (ok <= 0) return ok;
  e->clear_db = 0;
  extkit::SetField(e->all_db_scope_names, gState.kEmptyFrozenset);
  const int scans = PyObject_IsTrue(e->fScansDone);
  if (scans < 0) return -1;
  if (scans) e->fScansDoneNeedsToBeWritten = 1;
  Ref tokens(TokensInMemory(self, loc.get()));
  if (!tokens) return -1;
  if (tokens.get() == Py_None) return 0;
  Ref r(AsTokens(tokens.get())->vtab->MarkUnpersisted(AsTokens(tokens.get())));
  return r ? 0 : -1;
}

// s.add(item) for the entry's set of database names.
int AddName(PyObject* names, PyObject* name) {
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
  if (n_names == 0) {
    Ref fresh(PySet_New(nullptr));
    if (!fresh) return -1;
    extkit::SetField(e->all_db_scope_names, fresh.get());
  }
  Ref primary(PrimaryScanName(self));
  UsageDict* unwritten = primary ? UsageField(self->_fTrimmedToWriteRecordsForScope) : nullptr;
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
    record->to_write = 0;
    Ref key = Ref::borrow(PyTuple_GET_ITEM(pair, 0));
    if (!CheckKeyArg(key.get(), "key")) return -1;
    auto* k = reinterpret_cast<CScopeRecKey*>(key.get());
    const int is_primary = PyObject_RichCompareBool(k->scan_name, primary.get(), Py_EQ);
    if (is_primary < 0) return -1;
    if (is_primary) {
      CScope* scope = ForScope(key.get());
      Ref names = Ref::borrow(e->all_db_scope_names);
      if (!scope || AddName(names.get(), scope->name) < 0) return -1;
    }
    Ref queue = Ref::borrow(DictField(self->_fToWriteByLoc));
    if (!queue) return -1;
    Ref queued(DictGet(queue.get(), e->loc));
    if (!queued) return -1;
    Ref now(queued.get() == Py_None ? Py_NewRef(Py_None)
            : DictField(queued.get()) ? DictGet(queued.get(), key.get())
                                      : nullptr);
    if (!now) return -1;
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

int Store_WriteOneFileToDatabase(Store* self, PyObject* per_file) {
  if (!PyObject_TypeCheck(per_file, &gPerFileEntryType)) {
    extkit::RaiseCannotConvert(per_file, "_CPerFileEntry");
    return -1;
  }
  Ref keep_self = Ref::borrow(Obj(self)), keep_entry = Ref::borrow(per_file);
  Entry* e = AsEntry(per_file);
  Ref loc = Ref::borrow(e->loc);
  PyObject* queue = DictField(self->_fToWriteByLoc);
  PyObject* deletes = queue ? DictField(self->_fPendingDbDeletesByLoc) : nullptr;
  if (!deletes) return -1;
  Ref keep_queue = Ref::borrow(queue), keep_deletes = Ref::borrow(deletes);
  Ref to_write(DictGet(queue, loc.get()));
  if (!to_write) return -1;
  Ref pending(DictGet(deletes, loc.get()));
  if (!pending) return -1;
  if (to_write.get() == Py_None && !e->clear_db && pending.get() == Py_None &&
      !e->fScansDoneNeedsToBeWritten) {
    return 0;
  }
  Ref db(Database(self));
  if (!db) return -1;
  if (pending.get() != Py_None && SendPendingDeletes(self, db.get(), loc.get(),
                                                      pending.get()) < 0) {
    return -1;
  }
  Ref keep_ser;
  factcodec::CScopeRecSerializer* ser = CacheSerializer(self->_fInfoCache, &keep_ser);
  // What is written is the queue as it is now: the rows are made from its pairs, and
  // only those leave the queue once saved.
  if (!ser) return -1;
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
  if (PyList_GET_SIZE(rows.get()) == 0 && !e->fScansDoneNeedsToBeWritten) return 0;
  if (DbgCheck(self, loc.get(), mtime.get(), 0) < 0) return -1;
  Ref tables(SVt(self)->_FileTokensToWriteForLoc(self, loc.get()));
  if (!tables) return -1;
  Ref kwnames(PyTuple_Pack(1, N.eol_checksum));
  if (!kwnames) return -1;
  Ref done = Ref::borrow(e->fScansDone), checksum = Ref::borrow(e->fEOLBlindChecksum);
  const int ok = Answer(db.get(), N.SaveDataForFile,
                        {loc.get(), rows.get(), done.get(), mtime.get(), tables.get(),
                         checksum.get()},
                        kwnames.get());
  if (ok <= 0) return ok;
  Ref seq(PySequence_Fast(tables.get(), "token tables must be a list"));
  if (!seq) return -1;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    Ref pair[2];
    if (!extkit::UnpackExactly(PySequence_Fast_GET_ITEM(seq.get(), i), 2, pair)) return -1;
    Ref tokens(TokensInMemory(self, pair[0].get()));
    if (!tokens) return -1;
    if (tokens.get() == Py_None) continue;
    Ref r(AsTokens(tokens.get())->vtab->MarkWritten(AsTokens(tokens.get())));
    if (!r) return -1;
  }
  const int verify = VerifyFlag();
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

int Store_GetDatabaseReadNeeded(Store* self, PyObject* scope) {
  if (CheckUnspecialized(scope) < 0) return -2;
  Ref keep_self = Ref::borrow(Obj(self)), keep_scope = Ref::borrow(scope);
  UsageDict* d[3];
  Ref keep[3];
  if (!Dicts(self, d, keep)) return -2;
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

PyObject* ListOf(std::initializer_list<PyObject*> items) {
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (PyObject* item : items) {
    if (!item || PyList_Append(list.get(), item) < 0) return nullptr;
  }
  return list.release();
}

PyObject* Store_GetScopesToReadFromDb(Store* self, PyObject* per_file, PyObject* scope_obj) {
  Ref keep_self = Ref::borrow(Obj(self)), keep_entry = Ref::borrow(per_file);
  Entry* e = AsEntry(per_file);
  auto* scope = reinterpret_cast<CScope*>(scope_obj);
  UsageDict* main = UsageField(self->_fRecordsByForScope);
  if (!main) return nullptr;
  Ref keep_main = Ref::borrow(Obj(main));
  const Py_ssize_t held = UVt(main)->Length(main);
  if (held < 0) return nullptr;
  const Py_ssize_t room = self->fMaxRecordCount - held;
  Ref names = Ref::borrow(e->all_db_scope_names);
  if (!PySet_Check(names.get())) return PyList_New(0);
  const int listed = PySet_Contains(names.get(), scope->name);
  if (listed <= 0) return listed < 0 ? nullptr : PyList_New(0);
  const Py_ssize_t count = PySet_GET_SIZE(names.get());
  Ref loc = Ref::borrow(e->loc);
  Ref scope_dict(UVt(main)->GetScopeDictForLoc(main, loc.get()));
  if (!scope_dict) return nullptr;
  if (count < self->fMaxForAllScopeRead && room >= count && scope_dict.get() == Py_None) {
    Ref wildcard(Obj(symrec::gShared.WildcardScope(loc.get())));
    return ListOf({wildcard.get()});
  }
  const int module = PyUnicode_Check(scope->name) && PyUnicode_GET_LENGTH(scope->name) == 0;
  if (module) return ListOf({scope_obj});
  Ref global(Obj(symrec::gShared.GlobalScope(loc.get())));
  if (!global) return nullptr;
  if (scope_dict.get() != Py_None) {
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
    CScope* for_scope = CheckKeyArg(key.get(), "key") ? ForScope(key.get()) : nullptr;
    if (!for_scope) return -1;
    Ref prev(UVt(main)->SetValue(main, key.get(), obj));
    if (!prev || QueueWrite(self, key.get(), for_scope->loc, obj) < 0) return -1;
  }
  return 0;
}

constexpr int kRowFields = 11;

// Stores the rows, each unless its scope had records in memory when the read began
// (those are newer than the database's); the scopes stored are added to `stored` in
// order.
int StoreRows(Store* self, Entry* e, UsageDict* main, PyObject* read, PyObject* stored) {
  Ref loc = Ref::borrow(e->loc);
  Ref scope_dict(UVt(main)->GetScopeDictForLoc(main, loc.get()));
  if (!scope_dict) return -1;
  Ref names(PyList_New(PyList_GET_SIZE(read)));
  if (!names) return -1;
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
  Ref keep_ser;
  factcodec::CScopeRecSerializer* ser = CacheSerializer(cache.get(), &keep_ser);
  if (!ser) return -1;
  Ref stored_set(PySet_New(nullptr));
  if (!stored_set) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows.get()); ++i) {
    Ref row = Ref::borrow(PyList_GET_ITEM(rows.get(), i));
    if (!PyTuple_Check(row.get())) {
      extkit::RaiseExpected("tuple", row.get());
      return -1;
    }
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
      return ForgetDamagedFile(self, loc.get(), "database row");
    }
    if (!IsRecord(record.get())) {
      extkit::RaiseCannotConvert(record.get(), "_CSerializedRecord");
      return -1;
    }
    Ref key = Ref::borrow(AsRecord(record.get())->key);
    CScope* for_scope = CheckKeyArg(key.get(), "key") ? ForScope(key.get()) : nullptr;
    if (!for_scope || !extkit::DebugCheck(for_scope->loc == loc.get())) return -1;
    Ref scope = Ref::borrow(Obj(for_scope));
    int take = scope_dict.get() == Py_None;
    if (!take) {
      const int held = PyDict_Contains(scope_dict.get(), scope.get());
      const int again = held == 1 ? PySet_Contains(stored_set.get(), scope.get()) : 0;
      if (held < 0 || again < 0) return -1;
      take = !held || again;
    }
    if (!take) continue;
    if (SVt(self)->StoreSerializedRecord(self, record.get()) < 0) return -1;
    const int known = PySet_Contains(stored_set.get(), scope.get());
    if (known < 0 || (!known && (PySet_Add(stored_set.get(), scope.get()) < 0 ||
                                 PyList_Append(stored, scope.get()) < 0))) {
      return -1;
    }
  }
  return 0;
}

int Store_ReadRecordsFromDb(Store* self, PyObject* per_file, PyObject* scope_list) {
  if (!PyObject_TypeCheck(per_file, &gPerFileEntryType)) {
    extkit::RaiseCannotConvert(per_file, "_CPerFileEntry");
    return -1;
  }
  if (!PyList_Check(scope_list)) {
    extkit::RaiseExpected("list", scope_list);
    return -1;
  }
  Ref keep_self = Ref::borrow(Obj(self)), keep_entry = Ref::borrow(per_file),
      keep_list = Ref::borrow(scope_list);
  Ref db(Database(self));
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
    read.reset(PyList_GetSlice(scope_list, 0, PyList_GET_SIZE(scope_list)));
  }
  if (!read) return -1;
  if (PyList_GET_SIZE(read.get()) == 0) return 0;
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
  for (PyObject* list : {read.get(), stored.get()}) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
      if (PutBack(self, d[0], d[1], PyList_GET_ITEM(list, i)) < 0) return -1;
    }
  }
  return 0;
}

int Store_ReadUnreadRecordsFromDb(Store* self, PyObject* loc) {
  Ref keep_self = Ref::borrow(Obj(self)), keep_loc = Ref::borrow(loc);
  Ref entry(SVt(self)->_GetPerFile(self, loc, 1));
  if (!entry) return -1;
  if (entry.get() == Py_None) {
    extkit::RaiseNoneAttribute("all_db_scope_names");
    return -1;
  }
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
      return ForgetDamagedFile(self, loc, "scope name");
    }
    if (PyList_Append(list.get(), scope.get()) < 0) return -1;
  }
  if (PyErr_Occurred()) return -1;
  if (PyList_GET_SIZE(list.get()) == 0) return 0;
  return SVt(self)->ReadRecordsFromDb(self, entry.get(), list.get());
}

// ---------------------------------------------------------------------------
// The scope-name check of a file (debugging aid, off unless kVerifyScopesWritten).

// The module attribute `attr` of the module bound as `module` in scoperec's globals.
PyObject* ModuleAttr(PyObject* module, PyObject* attr) {
  PyObject* m = PyDict_GetItemWithError(gState.module_dict, module);  // borrowed
  if (!m) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", module);
    return nullptr;
  }
  Ref keep = Ref::borrow(m);
  return PyObject_GetAttr(m, attr);
}

// The "Scope name mismatch" assertion of the entry's names against the database's.
int CheckNamesMatch(PyObject* loc, PyObject* in_memory, PyObject* in_db) {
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
  Ref get_all(ModuleAttr(N.analysisdb, N._DbgGetAllScopeNames));
  if (!get_all) return -1;
  Ref scopes(PyObject_CallFunctionObjArgs(get_all.get(), loc, mtime, nullptr));
  if (!scopes) return -1;
  if (scopes.get() == Py_None) return 0;
  Ref superset(PyObject_CallMethodOneArg(db_names, N.issuperset, scopes.get()));
  const int covers = superset ? PyObject_IsTrue(superset.get()) : -1;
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
  Ref it(rows ? PyObject_GetIter(rows.get()) : nullptr);
  Ref keep_ser;
  factcodec::CScopeRecSerializer* ser = it ? CacheSerializer(self->_fInfoCache, &keep_ser)
                                           : nullptr;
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
    Ref tokens(SVt(self)->PerFileTokensForKey(self, key.get(), mtime));
    Ref incomplete(tokens ? PyBool_FromLong(r->incomplete) : nullptr);
    Ref data = Ref::borrow(r->serialized_data);
    Ref info(incomplete ? ser->vtab->ReadScopeRec(ser, reinterpret_cast<CScopeRecKey*>(key.get()),
                                                  mtime, incomplete.get(), data.get(),
                                                  AsTokens(tokens.get()))
                        : nullptr);
    if (!info) return -1;
    Ref missing(PyObject_GetAttr(info.get(), N.does_not_exist));
    const int marked = missing ? PyObject_IsTrue(missing.get()) : -1;
    if (marked < 0 || !extkit::DebugCheck(marked)) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

int CheckAllScopeNames(Store* self, PyObject* loc, PyObject* mtime_obj, int check_file) {
  const int verify = VerifyFlag();
  if (verify <= 0) return verify;
  const double t = PyFloat_AsDouble(mtime_obj);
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
  const int done = e->vtab->IsPrimaryScanDone(e);
  if (done < 0) return -1;
  return done ? CheckFileScopes(self, db.get(), loc, mtime_obj, primary.get(), db_names.get())
              : 0;
}

// Every failure of the check is reported, never raised; only a failing report is.
int Store_DbgCheckAllScopeNames(Store* self, PyObject* loc, PyObject* mtime, int check_file) {
  Ref keep_self = Ref::borrow(Obj(self)), keep_loc = Ref::borrow(loc),
      keep_mtime = Ref::borrow(mtime);
  if (CheckAllScopeNames(self, loc, mtime, check_file) == 0) return 0;
  Ref exc(PyErr_GetRaisedException());
  Ref report(ModuleAttr(N.reflect, N.ReportCurrentException));
  if (!report) return -1;
  Ref kwnames(PyTuple_Pack(1, N.suppress_gui));
  if (!kwnames) return -1;
  PyObject* argv[] = {Py_True};
  Ref r(extkit::CallWhileHandling(exc.get(), report.get(), argv, 0, kwnames.get()));
  return r ? 0 : -1;
}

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

PyObject* Store_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = destroyable::gShared.destroyable.type->tp_new(type, args, kwds);
  if (!o) return nullptr;
  AsStore(o)->base.vtab = &gStoreVtab.base;
  StoreSlots::SetAllNone(o);
  return o;
}

// The handler of the main dictionary's "loc-removed": (dictionary, location, extra...).
PyObject* OnLocRemoved(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 2) {
    PyErr_Format(PyExc_TypeError, "cb_loc_removed() takes 2 positional arguments (%zd given)",
                 nargs);
    return nullptr;
  }
  return AsNone::ToPython(SVt(AsStore(self))->_MaybeDiscardLocInIdle(AsStore(self), args[1]));
}

PyMethodDef gOnLocRemovedDef = {
    "cb_loc_removed", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(OnLocRemoved)),
    METH_FASTCALL, "Notes a file whose last scope left the main dictionary."};

int Store_init(PyObject* o, PyObject* args, PyObject* kwds) {
  static const char* const kNames[] = {"info_cache", "record_trim_count", "all_scope_read_max",
                                       nullptr};
  static const Params kParams{"_CSerializedRecordStore", kNames, 3};
  PyObject* a[3];
  Py_ssize_t trim_count, read_max;
  if (!extkit::ParseTupleArgs(kParams, args, kwds, a) ||
      !extkit::CheckInstanceArg(a[0], &gInfoCacheType, "info_cache", true) ||
      !extkit::ToSsize(a[1], &trim_count) || !extkit::ToSsize(a[2], &read_max) ||
      InitWithSignals(o) < 0) {
    return -1;
  }
  Store* self = AsStore(o);
  self->fMaxForAllScopeRead = read_max;
  self->fMaxRecordCount = trim_count;
  Ref deletes(PyDict_New());
  if (!deletes) return -1;
  extkit::SetField(self->_fPendingDbDeletesByLoc, deletes.get());
  extkit::SetField(self->_fInfoCache, a[0]);
  Ref handler(PyCFunction_New(&gOnLocRemovedDef, o));
  if (!handler) return -1;
  Ref main(NewUsageDict());
  if (!main) return -1;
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
  static bool FromPython(PyObject* o, const char*, PyObject** out) {
    *out = o;
    return Check(o);
  }
};
using KeyArg = Needed<NeedKey>;
using EntryArg = Needed<NeedEntry>;
using ScopeArg = extkit::InstanceOf<&symrec::gShared.scope.type>;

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
    {nullptr, nullptr, 0, nullptr}};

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

PyMethodDef gSerializedRecordFunction[] = {
    EXTKIT_METHOD_ENTRY("_SerializedRecord", SerializedRecordFactory,
                        "_SerializedRecord(key, serialized_data, class_ibytes, import_ibytes, "
                        "scopes_seen, resolved_imports, incomplete, modified, disk_mtime, "
                        "depends_transient=False, dep_mtimes=None) -> a new _CSerializedRecord"),
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef gKeyedDictFunction[] = {
    extkit::Function<SetInLocScopeKeyedDictForm, "_SetInLocScopeKeyedDict", extkit::AsObject<>,
                     extkit::Arg<"loc_scope_dict">, extkit::Arg<"key">,
                     extkit::Arg<"value">>::Def(
        "_SetInLocScopeKeyedDict(loc_scope_dict, key, value) -> the previous "
        "value or None; a value of None removes the key"),
    {nullptr, nullptr, 0, nullptr}};

int PublishRecordStoreClasses(PyObject* m) {
  if (InternStoreNames() < 0 ||
      extkit::Import(destroyable::kModuleName, destroyable::k_Emit, gEmit) < 0) {
    return -1;
  }
  PyTypeObject& record = gSerializedRecordType;
  record.tp_new = Record_new;
  record.tp_dealloc = Record_dealloc;
  record.tp_traverse = RecordFields::Traverse;
  record.tp_clear = RecordFields::ClearToNone;
  record.tp_methods = gRecordMethods;
  record.tp_members = gRecordMembers;
  record.tp_getset = gRecordGetSets;
  record.tp_doc = "One scope facts record in its database form; made by _SerializedRecord.";
  if (extkit::PublishType(m, &record, &kRecordVtab) < 0) return -1;

  const destroyable::DestroyableClass& base = destroyable::gShared.destroyable;
  gUsageVtab.base = *base.methods;
  PyTypeObject& usage = gKeyedUsageDictType;
  usage.tp_base = base.type;
  usage.tp_new = Usage_new;
  usage.tp_init = Usage_init;
  usage.tp_dealloc = UsageSlots::Dealloc;
  usage.tp_traverse = UsageSlots::Traverse;
  usage.tp_clear = UsageSlots::Clear;
  usage.tp_methods = gUsageMethods;
  usage.tp_members = gUsageMembers;
  usage.tp_doc =
      "Values keyed by record key, grouped by scope in order of use and indexed by "
      "location.";
  if (extkit::PublishType(m, &usage, &gUsageVtab) < 0) return -1;

  gStoreVtab.base = *base.methods;
  PyTypeObject& store = gSerializedRecordStoreType;
  store.tp_base = base.type;
  store.tp_new = Store_new;
  store.tp_init = Store_init;
  store.tp_dealloc = StoreSlots::Dealloc;
  store.tp_traverse = StoreSlots::Traverse;
  store.tp_clear = StoreSlots::Clear;
  store.tp_methods = gStoreMethods;
  store.tp_members = gStoreMembers;
  store.tp_doc =
      "_CSerializedRecordStore(info_cache, record_trim_count, all_scope_read_max)\n--\n\n"
      "The bounded in-memory store of serialized records, with its side stores and "
      "write queue.";
  return extkit::PublishType(m, &store, &gStoreVtab);
}

PyTypeObject gSerializedRecordType = extkit::StaticType(
    "pysource.scoperec._CSerializedRecord", sizeof(_CSerializedRecord),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);
PyTypeObject gKeyedUsageDictType =
    extkit::StaticType("pysource.scoperec._CKeyedUsageDictByLocScope",
                       sizeof(_CKeyedUsageDictByLocScope), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);
PyTypeObject gSerializedRecordStoreType =
    extkit::StaticType("pysource.scoperec._CSerializedRecordStore",
                       sizeof(_CSerializedRecordStore), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

}  // namespace scoperec
