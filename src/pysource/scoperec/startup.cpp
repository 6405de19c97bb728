// pysource.scoperec: the module's start-up.  It registers early (module.h),
// publishes its C-level exports and creates its classes before it imports anything,
// so that factcodec, which imports this module in turn, may be loaded first or
// second; then it binds what it uses of other modules and runs the module body.
//
// The classes of the refinement policy and the facts cache exist here with their
// bases and class constants; what they do is not built yet, and constructing one
// (CInfoCache aside) raises NotImplementedError naming it.  The scope-dependent cache
// is dependantcache.cpp's, the cross-file index crossfile.cpp's, the per-file entry
// perfile.cpp's.
#include <cstring>

#include "extkit/debugchecks.h"
#include "extkit/module.h"
#include "extkit/stubs.h"
#include "pysource/scoperec/internal.h"
#include "pysource/sharedlayouts.h"

namespace scoperec {
namespace {

PyObject* Obj(PyTypeObject* t) { return reinterpret_cast<PyObject*>(t); }

// ---------------------------------------------------------------------------
// CInfoCache: the facts cache interface.  It can be made and derived from; every
// operation of the interface raises NotImplementedError until a subclass overrides it.

destroyable::CDestroyable_vtab gInfoCacheVtab;

PyTypeObject& DestroyableType() { return *destroyable::gShared.destroyable.type; }

PyObject* InfoCache_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = DestroyableType().tp_new(type, args, kwds);
  if (o) reinterpret_cast<CInfoCache*>(o)->base.vtab = &gInfoCacheVtab;
  return o;
}

// The signal names are looked up on the object, so that a subclass's list is used.
int InfoCache_init(PyObject* self, PyObject* args, PyObject* kwds) {
  if (!extkit::CheckNoArgs("CInfoCache", args, kwds)) return -1;
  Ref signals(PyObject_GetAttr(self, S.kSignals));
  Ref base_args(signals ? PyTuple_Pack(1, signals.get()) : nullptr);
  if (!base_args) return -1;
  return DestroyableType().tp_init(self, base_args.get(), nullptr);
}

void InfoCache_dealloc(PyObject* o) {
  if (Py_IS_TYPE(o, &gInfoCacheType) && PyObject_CallFinalizerFromDealloc(o) < 0) return;
  DestroyableType().tp_dealloc(o);
}

// The interface's operations with their parameters; the first `required` are
// mandatory.
struct Operation {
  const char* name;
  const char* const* params;
  int required;
};

const char* const kLoc[] = {"loc", nullptr};
const char* const kAddScopeRec[] = {"scope_rec", "allow_write", nullptr};
const char* const kAddList[] = {"scanned_scope", "scan_name", "scope_rec_list", "allow_write",
                                nullptr};
const char* const kModTimeUsed[] = {"loc", "read_if_needed", nullptr};
const char* const kGetScopeRec[] = {"scope", "merge_secondary", "needs_scan_set", nullptr};
const char* const kScope[] = {"scope", nullptr};
const char* const kCount[] = {"scope", "merge_secondary", nullptr};
const char* const kPolicy[] = {"policy", nullptr};
const char* const kWrite[] = {"loc_seq", "max_time", nullptr};
const char* const kNone[] = {nullptr};
const char* const kFinished[] = {"scope", "scan_name", nullptr};

constexpr Operation kOperations[] = {
    {"GetDiskMTime", kLoc, 1},
    {"AddScopeRec", kAddScopeRec, 1},
    {"AddScopeRecListForSingleScan", kAddList, 3},
    {"GetDiskModTimeUsed", kModTimeUsed, 1},
    {"GetScopeRec", kGetScopeRec, 1},
    {"GetPrimaryScopeRec", kScope, 1},
    {"CountScopeRecRecords", kCount, 1},
    {"SetDerivedRefinementMarkPolicy", kPolicy, 1},
    {"WriteToDatabase", kWrite, 0},
    {"ScheduleWriteToDatabase", kNone, 0},
    {"FinishedWithScans", kFinished, 2},
    {"Trim", kNone, 0},
    {"BeginDeferScopesModified", kNone, 0},
    {"FlushScopesModified", kNone, 0},
};

extern PyTypeObject gDerivedRefinementPolicyType;

// The class an argument of the interface must have (None is always accepted), and
// whether a derived class's instance serves.
bool CheckInterfaceArg(const char* name, PyObject* value, const char* operation) {
  if (!value || value == Py_None) return true;
  const struct {
    const char* name;
    PyTypeObject* type;
    bool derived_ok;
  } kTyped[] = {
      {"scope", symrec::gShared.scope.type, true},
      {"scanned_scope", symrec::gShared.scope.type, true},
      {"scope_rec", &gScopeRecType, true},
      {"scope_rec_list", &PyList_Type, false},
      {"needs_scan_set", &PySet_Type, false},
      {"policy", &gDerivedRefinementPolicyType, true},
  };
  for (const auto& typed : kTyped) {
    if (strcmp(typed.name, name) != 0) continue;
    return typed.derived_ok ? extkit::CheckInstanceArg(value, typed.type, name, false)
                            : extkit::CheckExactArg(value, typed.type, name, false);
  }
  if (strcmp(name, "scan_name") == 0 && strcmp(operation, "FinishedWithScans") == 0) {
    return extkit::CheckExactArg(value, &PyUnicode_Type, name, false);
  }
  return true;
}

template <int I>
EXTKIT_FASTCALL(InterfaceOperation) {
  const Operation& op = kOperations[I];
  static const extkit::Params kParams{op.name, op.params, op.required};
  PyObject* a[4];
  (void)self;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr;
  for (int i = 0; op.params[i]; ++i) {
    if (!CheckInterfaceArg(op.params[i], a[i], op.name)) return nullptr;
  }
  PyErr_SetNone(PyExc_NotImplementedError);
  return nullptr;
}

#define SCOPEREC_OPERATION(i) \
  EXTKIT_METHOD_ENTRY(kOperations[i].name, InterfaceOperation<i>, nullptr)
PyMethodDef gInfoCacheMethods[] = {
    SCOPEREC_OPERATION(0),  SCOPEREC_OPERATION(1),  SCOPEREC_OPERATION(2),
    SCOPEREC_OPERATION(3),  SCOPEREC_OPERATION(4),  SCOPEREC_OPERATION(5),
    SCOPEREC_OPERATION(6),  SCOPEREC_OPERATION(7),  SCOPEREC_OPERATION(8),
    SCOPEREC_OPERATION(9),  SCOPEREC_OPERATION(10), SCOPEREC_OPERATION(11),
    SCOPEREC_OPERATION(12), SCOPEREC_OPERATION(13), {nullptr, nullptr, 0, nullptr}};
#undef SCOPEREC_OPERATION

// ---------------------------------------------------------------------------
// The classes whose subsystems are not built yet.

constexpr unsigned long kPlainFlags = Py_TPFLAGS_DEFAULT;
constexpr unsigned long kDerivedFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;

PyTypeObject gDerivedRefinementPolicyType = extkit::StaticType(
    "pysource.scoperec.CDerivedRefinementPolicy", sizeof(CDerivedRefinementPolicy),
    kPlainFlags | Py_TPFLAGS_BASETYPE);

// Publishes a class whose construction is not available yet.
int PublishPlaceholder(PyObject* m, PyTypeObject* type, PyTypeObject* base) {
  type->tp_base = base;
  type->tp_new = extkit::NotYetNew;
  if (base) {
    type->tp_traverse = base->tp_traverse;
    type->tp_clear = base->tp_clear;
  }
  return extkit::PublishType(m, type, nullptr);
}

}  // namespace

PyTypeObject gInfoCacheImplType = extkit::StaticType(
    "pysource.scoperec.CInfoCacheImpl", sizeof(CInfoCache), kDerivedFlags);

namespace {

// Step 3: every class, in creation order, each bound as soon as it is ready.
int CreateClasses(PyObject* m) {
  if (PublishRecordClasses(m) < 0 ||
      PublishScopeDependantCache(m) < 0 ||
      destroyable::ImportShared() < 0 ||
      PublishPlaceholder(m, &gDerivedRefinementPolicyType, nullptr) < 0) {
    return -1;
  }
  gInfoCacheVtab = *destroyable::gShared.destroyable.methods;
  gInfoCacheType.tp_base = &DestroyableType();
  gInfoCacheType.tp_new = InfoCache_new;
  gInfoCacheType.tp_init = InfoCache_init;
  gInfoCacheType.tp_dealloc = InfoCache_dealloc;
  gInfoCacheType.tp_traverse = DestroyableType().tp_traverse;
  gInfoCacheType.tp_clear = DestroyableType().tp_clear;
  gInfoCacheType.tp_doc =
      "The scope facts cache interface: the operations by which scope facts records\n"
      "are stored, looked up, counted, written and dropped.";
  if (extkit::PublishType(m, &gInfoCacheType, &gInfoCacheVtab) < 0 ||
      PublishRecordStoreClasses(m) < 0 ||
      PublishCrossFileData(m) < 0 ||
      PublishPerFileEntry(m) < 0) {
    return -1;
  }
  return PublishPlaceholder(m, &gInfoCacheImplType, &gInfoCacheType);
}

// ---------------------------------------------------------------------------
// Steps 2 and 4: the exports, and what is bound of other modules.

int PublishExports(PyObject* m) {
  Shared& own = gShared;
  own.key.type = &gScopeRecKeyType;
  own.key.methods = &kScopeRecKeyVtab;
  own.rec.type = &gScopeRecType;
  own.rec.methods = &kScopeRecVtab;
  own.kEmptyFrozenset = &gState.kEmptyFrozenset;
  own.ScopeRecKey = ScopeRecKey;
  own.MergeScopeRecSeq = MergeScopeRecSeq;
  Py_XSETREF(gState.kEmptyFrozenset, Py_NewRef(Py_None));
  if (extkit::Export(m, kkEmptyFrozenset, &gState.kEmptyFrozenset) < 0 ||
      extkit::Export(m, kScopeRecKey, &ScopeRecKey) < 0) {
    return -1;
  }
  return extkit::Export(m, kMergeScopeRecSeq, &MergeScopeRecSeq);
}

int ImportDependencies() {
  using extkit::Import;
  const char* tk = textkit::kModuleName;
  const char* sm = symrec::kModuleName;
  if (sharedlayouts::ImportAll() < 0 || Import(tk, textkit::kIntern, gImp.Intern) < 0 ||
      Import(tk, textkit::kAsUtf8, gImp.AsUtf8) < 0 ||
      sharedlayouts::ImportSymrecVariables() < 0 ||
      Import(sm, symrec::kPrefixWithLocationAndScope, gImp.PrefixWithLocationAndScope) < 0 ||
      Import(sm, symrec::kPrefixExprWithLocationAndScope, gImp.PrefixExprWithLocationAndScope) <
          0 ||
      Import(sm, symrec::kJoinInfoBytes, gImp.JoinInfoBytes) < 0 ||
      Import(sm, symrec::kNonNestedSplit, gImp.NonNestedSplit) < 0 ||
      Import(sm, symrec::kEncodeUrl, gImp.EncodeUrl) < 0 ||
      Import(sm, symrec::kGetClassForInstanceName, gImp.GetClassForInstanceName) < 0 ||
      Import(sm, symrec::kGetInstanceNameForClass, gImp.GetInstanceNameForClass) < 0 ||
      Import(sm, symrec::kRemoveAllScopeIndicies, gImp.RemoveAllScopeIndicies) < 0 ||
      Import(sm, symrec::kNonNestedFind, gImp.NonNestedFind) < 0 ||
      Import(sm, symrec::kIsInstanceScope, gImp.IsInstanceScope) < 0 ||
      Import(placememo::kModuleName, placememo::kGetLocCache, gImp.GetLocCache) < 0) {
    return -1;
  }
  return factcodec::ImportClasses(gImp.cursor, gImp.per_file_tokens, gImp.serializer);
}

// ---------------------------------------------------------------------------
// Step 5: the module body.

constexpr extkit::PythonImport kPythonImports[] = {
    {"sys", "sys", nullptr},
    {"typing", "typing", nullptr},
    {"collections", "collections", nullptr},
    {"itertools", "itertools", nullptr},
    {"timeout", "zirkbase", "timeout"},
    {"callutils", "zirkutils", "callutils"},
    {"location", "zirkbase", "location"},
    {"zirkbase", "zirkbase.destroyable", nullptr},
    {"analysisdb", "pysource", "analysisdb"},
    {"manager", "pysource", "manager"},
    {"managerimpl", "pysource", "managerimpl"},
    {"recencydict", "pysource", "recencydict"},
    {"octetbuf", "pysource", "octetbuf"},
    {"placememo", "pysource", "placememo"},
    {"symrec", "pysource", "symrec"},
    {"_quickget", "pysource", "_quickget"},
    {"textkit", "pysource", "textkit"},
    {"factcodec", "pysource", "factcodec"},
    {"util", "zirkbase", "util"},
    {"reflect", "zirkutils", "reflect"},
    {"zirkutils", "zirkutils.savable", nullptr},
    {"zirkbase", "zirkbase", nullptr},
};

int ImportPythonModules(PyObject* m) { return extkit::ImportPythonModules(m, kPythonImports); }

int SetAttr(PyObject* m, const char* name, PyObject* value) {
  Ref owned(value);
  return owned ? PyModule_AddObjectRef(m, name, owned.get()) : -1;
}

// kSignals of a class: its own list object.
int SetClassList(PyTypeObject* type, const char* name, std::initializer_list<const char*> items) {
  Ref list(PyList_New(0));
  if (!list) return -1;
  for (const char* item : items) {
    Ref text(PyUnicode_FromString(item));
    if (!text || PyList_Append(list.get(), text.get()) < 0) return -1;
  }
  if (PyDict_SetItemString(type->tp_dict, name, list.get()) < 0) return -1;
  PyType_Modified(type);
  return 0;
}

using extkit::SetClassInt;

int MakeConstants(PyObject* m) {
  ModuleState& st = gState;
  if (SetAttr(m, "kPrintLargeMerges", Py_NewRef(Py_False)) < 0 ||
      SetAttr(m, "kVerifyScopesWritten", Py_NewRef(Py_False)) < 0) {
    return -1;
  }
  Py_XSETREF(st._kNotSpecified, PyObject_CallNoArgs(Obj(&PyBaseObject_Type)));
  Py_XSETREF(st.kEmptyFrozenset, PyFrozenSet_New(nullptr));
  if (!st._kNotSpecified || !st.kEmptyFrozenset ||
      SetAttr(m, "kClassInstSuffix", PyUnicode_FromString(":")) < 0) {
    return -1;
  }
  PyObject* location = PyDict_GetItemString(st.module_dict, "location");  // borrowed
  Py_XSETREF(st.CLocalFileLocation,
             location ? PyObject_GetAttrString(location, "CLocalFileLocation") : nullptr);
  if (!st.CLocalFileLocation) return -1;
  st.kFileModifiedInMemoryMtime = -1.0;
  st.kFileWaitingForInspectMtime = 1.0;
  st.kMaxInternedScopesSeen = 4096;
  st.kMinStaleEdgesToCompact = 4096;
  st.kAddUnchanged = 1;
  st.kAddChanged = 2;
  Ref update(PyObject_GetAttrString(st.module_dict, "update"));
  Ref no_args(update ? PyTuple_New(0) : nullptr);
  Ref values(no_args ? Py_BuildValue("{sdsdslslslslslslslsl}", "kFileDoesNotExistMtime", 0.0,
                                     "kFileModifiedInMemoryMtime", -1.0,
                                     "kMaxInternedScopesSeen", 4096L, "kMinStaleEdgesToCompact",
                                     4096L, "kAddDiscarded", 0L, "kAddUnchanged", 1L,
                                     "kAddChanged", 2L, "kNoChange", 0L, "kInfoChanged", 1L,
                                     "kIncompleteChanged", 2L)
                     : nullptr);
  Ref updated(values ? PyObject_Call(update.get(), no_args.get(), values.get()) : nullptr);
  if (!updated || SetAttr(m, "kMaxNamedDependsScopes", PyLong_FromLong(64)) < 0) return -1;
  Py_XSETREF(st.kDbgCacheStats, Py_NewRef(Py_None));
  Py_XSETREF(st.kDbgDbScopesRead, Py_NewRef(Py_None));
  return 0;
}

PyMethodDef gCacheFunctions[] = {
    EXTKIT_METHOD_ENTRY("_AddToChangedDict",
                        extkit::NotYetFunction<"scoperec._AddToChangedDict">, nullptr),
    EXTKIT_METHOD_ENTRY("_MergeChangedDict",
                        extkit::NotYetFunction<"scoperec._MergeChangedDict">, nullptr),
    EXTKIT_METHOD_ENTRY("_AddToNeedsScan", extkit::NotYetFunction<"scoperec._AddToNeedsScan">,
                        nullptr),
    EXTKIT_METHOD_ENTRY("CriticalLog", PyCriticalLog, nullptr),
    {nullptr, nullptr, 0, nullptr}};

int RunBody(PyObject* m) {
  if (ImportPythonModules(m) < 0 || MakeConstants(m) < 0 ||
      PyModule_AddFunctions(m, gDebugAndImplicitFunctions) < 0 ||
      PyModule_AddFunctions(m, gScopeRecKeyFunction) < 0) {
    return -1;
  }
  gState._kInvalidHashValue = -1;
  if (PyModule_AddFunctions(m, gSerializedRecordFunction) < 0 || AddRecordMethods() < 0 ||
      PyModule_AddFunctions(m, gMergeFunction) < 0 ||
      SetClassList(&gKeyedUsageDictType, "kSignals", {"loc-added", "loc-removed"}) < 0 ||
      PyModule_AddFunctions(m, gKeyedDictFunction) < 0 ||
      SetClassList(&gSerializedRecordStoreType, "kSignals", {"loc-added", "loc-removed"}) < 0 ||
      SetClassList(&gInfoCacheType, "kSignals", {"scopes-modified", "needs-scan-added"}) < 0 ||
      extkit::AddMethods(&gInfoCacheType, gInfoCacheMethods) < 0 ||
      SetAttr(m, "kWriteToDatabaseTimeSlice", PyFloat_FromDouble(0.05)) < 0) {
    return -1;
  }
  PyTypeObject* impl = &gInfoCacheImplType;
  if (SetClassInt(impl, "kMergedInfoTrimCount", 2000) < 0 ||
      SetClassInt(impl, "kSerializeRecordScopeTrimCount", 20000) < 0 ||
      SetClassInt(impl, "kCrossDataScopeTrimCount", 2000) < 0 ||
      SetClassInt(impl, "kMaxForAllScopeRead", 50) < 0 ||
      SetClassList(impl, "kSignals", {"scopes-modified", "needs-scan-added"}) < 0) {
    return -1;
  }
  return PyModule_AddFunctions(m, gCacheFunctions);
}

int InternNames() {
  const struct {
    PyObject** slot;
    const char* text;
  } table[] = {
      {&S.IsTopLevelModule, "IsTopLevelModule"},
      {&S.IsInstance, "IsInstance"},
      {&S.for_scope, "for_scope"},
      {&S.scanned_scope, "scanned_scope"},
      {&S.loc, "loc"},
      {&S.name, "name"},
      {&S.fUrl, "fUrl"},
      {&S.key, "key"},
      {&S.type_equivs, "type_equivs"},
      {&S.inst_type_equivs, "inst_type_equivs"},
      {&S._domains, "_domains"},
      {&S._inst_domains, "_inst_domains"},
      {&S.incomplete, "incomplete"},
      {&S.symrec, "symrec"},
      {&S.IsIndexedArgName, "IsIndexedArgName"},
      {&S.kPackageDirScope, "kPackageDirScope"},
      {&S.manager, "manager"},
      {&S.GetAnalysisMgr, "GetAnalysisMgr"},
      {&S.fInfoCache, "fInfoCache"},
      {&S.fInfoSerializer, "fInfoSerializer"},
      {&S.kPrintLargeMerges, "kPrintLargeMerges"},
      {&S.kSignals, "kSignals"},
      {&S.get, "get"},
      {&S.items, "items"},
      {&S.update, "update"},
      {&S.union_, "union"},
      {&S.dot, "."},
  };
  for (const auto& entry : table) {
    Py_XSETREF(*entry.slot, PyUnicode_InternFromString(entry.text));
    if (!*entry.slot) return -1;
  }
  Py_XSETREF(S.semicolon, PyBytes_FromString(";"));
  Py_XSETREF(S.space, PyBytes_FromString(" "));
  Py_XSETREF(S.empty_bytes, PyBytes_FromString(""));
  return S.semicolon && S.space && S.empty_bytes ? 0 : -1;
}

int Body(PyObject* m) {
  gState.module_dict = PyModule_GetDict(m);
  if (InternNames() < 0 || extkit::ReadDebugChecks() < 0 || PublishExports(m) < 0 ||
      CreateClasses(m) < 0 || ImportDependencies() < 0 ||
      extkit::BindInlineFunctions(m, symrec::gInlineFunctionDefs, symrec::kModuleName) < 0) {
    return -1;
  }
  return RunBody(m);
}

}  // namespace

PyTypeObject gInfoCacheType = extkit::StaticType(
    "pysource.scoperec.CInfoCache", sizeof(CInfoCache),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);

}  // namespace scoperec

EXTKIT_MODULE(scoperec, "pysource.scoperec", scoperec::Body)
