// pysource.scoperec: the module's start-up.  It registers early (module.h),
// publishes its C-level exports and creates its classes before it imports anything,
// so that factcodec, which imports this module in turn, may be loaded first or
// second; then it binds what it uses of other modules and runs the module body.
//
// The scope-dependent cache is dependantcache.cpp's, the cross-file index
// crossfile.cpp's, the per-file entry perfile.cpp's, the facts cache infocache.cpp's.
#include "extkit/debugchecks.h"
#include "extkit/module.h"
#include "pysource/scoperec/internal.h"
#include "pysource/sharedlayouts.h"

namespace scoperec {
namespace {

using extkit::Obj;

// Every class, in creation order, each bound as soon as it is ready, since later
// classes look up earlier ones in the module.
int CreateClasses(PyObject* m) {
  // The || chain fixes the order and stops at the first failure. destroyable::ImportShared stands
  // in the middle so that what it binds is there for the classes published after it.
  if (PublishRecordClasses(m) < 0 || PublishScopeDependantCache(m) < 0 ||
      destroyable::ImportShared() < 0 || PublishInfoCacheClasses(m) < 0 ||
      PublishRecordStoreClasses(m) < 0 || PublishCrossFileData(m) < 0 ||
      PublishPerFileEntry(m) < 0) {
    return -1;
  }
  // Last, so every class published above can already be found in `m`.
  return PublishInfoCacheImpl(m);
}

// ---------------------------------------------------------------------------
// The exports, and what is bound of other modules.

int PublishExports(PyObject* m) {
  // Fills gShared and exports the same functions by name. This runs before ImportDependencies,
  // because factcodec imports this module in turn and must find the exports in place.
  Shared& own = gShared;
  own.key.type = &gScopeRecKeyType;
  own.key.methods = &kScopeRecKeyVtab;
  own.rec.type = &gScopeRecType;
  own.rec.methods = &kScopeRecVtab;
  // The address of the slot is shared, not the object in it. MakeConstants later replaces the
  // object, and whoever reads through this pointer then sees the new one.
  own.kEmptyFrozenset = &gState.kEmptyFrozenset;
  own.ScopeRecKey = ScopeRecKey;
  own.MergeScopeRecSeq = MergeScopeRecSeq;
  own.MakeScopeRec = MakeScopeRec;
  // None holds the place until MakeConstants stores the real frozenset, so the slot is never null
  // once exported. Code that copied the value this early would keep None.
  Py_XSETREF(gState.kEmptyFrozenset, Py_NewRef(Py_None));
  if (extkit::Export(m, kkEmptyFrozenset, &gState.kEmptyFrozenset) < 0 ||
      extkit::Export(m, kScopeRecKey, &ScopeRecKey) < 0) {
    return -1;
  }
  if (extkit::Export(m, kMergeScopeRecSeq, &MergeScopeRecSeq) < 0) return -1;
  return extkit::Export(m, kMakeScopeRec, &MakeScopeRec);
}

// Binds C functions of other modules into gImp. Callers such as Record_DbgValidate use these
// pointers without a null test, so a failure here has to stop the start-up. Imports after the
// first failure are not tried.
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
  // factcodec comes last: it needs this module's exports and classes, which Body has made by now.
  return factcodec::ImportClasses(gImp.cursor, gImp.per_file_tokens, gImp.serializer);
}

// ---------------------------------------------------------------------------
// The module body: its Python imports, run once the classes exist.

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

// Later code finds these modules under their bound names in the module's dict: MakeConstants reads
// `location` and TimeoutFunction reads `timeout`. Renaming a row therefore means changing its
// readers too.
int ImportPythonModules(PyObject* m) { return extkit::ImportPythonModules(m, kPythonImports); }

// Takes over the reference to `value`, on failure as well, so a constructor's result can be passed
// in directly. A null `value` means that constructor failed, and its exception is left to be
// reported.
int SetAttr(PyObject* m, const char* name, PyObject* value) {
  Ref owned(value);
  if (!owned) return -1;
  return PyModule_AddObjectRef(m, name, owned.get());
}

// kSignals of a class: its own list object.
int SetClassList(PyTypeObject* type, const char* name, std::initializer_list<const char*> items) {
  // A new list for each call means that changing one class's kSignals leaves the others alone,
  // even where the items are the same, as for gInfoCacheType and gInfoCacheImplType.
  Ref list(PyList_New(0));
  if (!list) return -1;
  for (const char* item : items) {
    Ref text(PyUnicode_FromString(item));
    if (!text || PyList_Append(list.get(), text.get()) < 0) return -1;
  }
  // Static types refuse ordinary attribute assignment, so the entry goes straight into tp_dict.
  // That bypasses the type's attribute cache, hence the PyType_Modified call. The type must
  // already be ready, or it has no tp_dict.
  if (PyDict_SetItemString(type->tp_dict, name, list.get()) < 0) return -1;
  PyType_Modified(type);
  return 0;
}

using extkit::SetClassInt;

// Several constants live twice: in gState for C code and in the module's dict for Python code. The
// two are set separately, so a changed value must be changed in both.
int MakeConstants(PyObject* m) {
  ModuleState& st = gState;
  if (SetAttr(m, "kPrintLargeMerges", Py_NewRef(Py_False)) < 0 ||
      SetAttr(m, "kVerifyScopesWritten", Py_NewRef(Py_False)) < 0) {
    return -1;
  }
  // A plain object() equals nothing but itself, so it cannot be confused with any value a caller
  // passes, None included. The next line puts the real frozenset in place of the None from
  // PublishExports. Both results are tested together below.
  Py_XSETREF(st._kNotSpecified, PyObject_CallNoArgs(Obj(&PyBaseObject_Type)));
  Py_XSETREF(st.kEmptyFrozenset, extkit::NewEmptyFrozenSet());
  if (!st._kNotSpecified || !st.kEmptyFrozenset ||
      SetAttr(m, "kClassInstSuffix", PyUnicode_FromString(":")) < 0) {
    return -1;
  }
  // Present because RunBody imports the Python modules before it calls this function.
  PyObject* location = PyDict_GetItemString(st.module_dict, "location");  // borrowed
  if (!location) return -1;
  Py_XSETREF(st.CLocalFileLocation, PyObject_GetAttrString(location, "CLocalFileLocation"));
  if (!st.CLocalFileLocation) return -1;
  // The C side of the pairs: -1.0, 4096, 1 and 2 here must agree with the entries of the same
  // names in the dict built below.
  st.kFileModifiedInMemoryMtime = -1.0;
  st.kFileWaitingForInspectMtime = 1.0;
  st.kMaxInternedScopesSeen = 4096;
  st.kMinStaleEdgesToCompact = 4096;
  st.kAddUnchanged = 1;
  st.kAddChanged = 2;
  // The module dict's own update method, called below with the constants as keyword arguments,
  // which adds them all in one call.
  Ref update(PyObject_GetAttrString(st.module_dict, "update"));
  if (!update) return -1;
  Ref no_args(PyTuple_New(0));
  if (!no_args) return -1;
  // The format must match the arguments in type as well as number: "sd" reads a name and a C
  // double, "sl" a name and a C long. That is why the values are written 0.0 and 4096L; a plain 0
  // or 4096 would be read wrongly.
  Ref values(Py_BuildValue("{sdsdslslslslslslslsl}", "kFileDoesNotExistMtime", 0.0,
                           "kFileModifiedInMemoryMtime", -1.0, "kMaxInternedScopesSeen", 4096L,
                           "kMinStaleEdgesToCompact", 4096L, "kAddDiscarded", 0L, "kAddUnchanged",
                           1L, "kAddChanged", 2L, "kNoChange", 0L, "kInfoChanged", 1L,
                           "kIncompleteChanged", 2L));
  if (!values) return -1;
  Ref updated(PyObject_Call(update.get(), no_args.get(), values.get()));
  if (!updated || SetAttr(m, "kMaxNamedDependsScopes", PyLong_FromLong(64)) < 0) return -1;
  Py_XSETREF(st.kDbgCacheStats, Py_NewRef(Py_None));
  Py_XSETREF(st.kDbgDbScopesRead, Py_NewRef(Py_None));
  return 0;
}

// Runs after CreateClasses, since it writes into the classes' dicts. Modules are imported before
// the constants are made, because one constant is an attribute of an imported module.
int RunBody(PyObject* m) {
  if (ImportPythonModules(m) < 0 || MakeConstants(m) < 0 ||
      PyModule_AddFunctions(m, gDebugAndImplicitFunctions) < 0 ||
      PyModule_AddFunctions(m, gScopeRecKeyFunction) < 0) {
    return -1;
  }
  // In CPython a successful hash is never -1, as that value signals an error, so it cannot clash
  // with a real hash.
  gState._kInvalidHashValue = -1;
  if (PyModule_AddFunctions(m, gSerializedRecordFunction) < 0 || AddRecordMethods() < 0 ||
      PyModule_AddFunctions(m, gMergeFunction) < 0 ||
      SetClassList(&gKeyedUsageDictType, "kSignals", {"loc-added", "loc-removed"}) < 0 ||
      PyModule_AddFunctions(m, gKeyedDictFunction) < 0 ||
      SetClassList(&gSerializedRecordStoreType, "kSignals", {"loc-added", "loc-removed"}) < 0 ||
      SetClassList(&gInfoCacheType, "kSignals", {"scopes-modified", "needs-scan-added"}) < 0 ||
      AddInfoCacheBody(m) < 0 ||
      SetAttr(m, "kWriteToDatabaseTimeSlice", PyFloat_FromDouble(0.05)) < 0) {
    return -1;
  }
  // Class attributes rather than C constants, so Python code can read them on the class.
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

// Fills the S slots that the rest of the module uses for attribute and dict lookups. Slot and text
// mostly agree, but `union_` stands for "union", which is a C++ keyword, and `dot` for ".".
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
  if (extkit::InternAll(table) < 0) return -1;
  // These are bytes, not str, so they are made here instead of through the table.
  // Record_DbgValidate passes S.semicolon as its separator. Each slot is set even when creation
  // fails, and the return line tests all three at once.
  Py_XSETREF(S.semicolon, PyBytes_FromString(";"));
  Py_XSETREF(S.space, PyBytes_FromString(" "));
  Py_XSETREF(S.empty_bytes, PyBytes_FromString(""));
  return S.semicolon && S.space && S.empty_bytes ? 0 : -1;
}

// The order matters. The dict and the names come first because later steps use them, exports and
// classes come before the imports that may lead back here, and RunBody comes last as it needs all
// of these. Any -1 ends the start-up with the exception set.
int Body(PyObject* m) {
  // Borrowed from the module object, so it is valid only as long as the module lives.
  gState.module_dict = PyModule_GetDict(m);
  if (InternNames() < 0 || extkit::ReadDebugChecks() < 0 || PublishExports(m) < 0 ||
      CreateClasses(m) < 0 || ImportDependencies() < 0 ||
      extkit::BindInlineFunctions(m, symrec::gInlineFunctionDefs, symrec::kModuleName) < 0) {
    return -1;
  }
  return RunBody(m);
}

}  // namespace

}  // namespace scoperec

EXTKIT_MODULE(scoperec, "pysource.scoperec", scoperec::Body)
