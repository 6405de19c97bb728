// pysource.regionscan: the module's start-up.  It publishes the five scan states by
// address, creates its classes in their fixed order, binds what it uses of other
// modules, then runs the module body, which creates the states and the module's
// values and adds the functions.
//
// The per-file info, the module's scope-body cache, the scanners of the primary and
// secondary scans and their shared-objects class exist here in their places in the
// class order; they are not built yet, and constructing one raises
// NotImplementedError naming it.
#include "extkit/debugchecks.h"
#include "extkit/module.h"
#include "extkit/stubs.h"
#include "pysource/regionscan/internal.h"
#include "pysource/sharedlayouts.h"

namespace regionscan {
namespace {

PyObject* Obj(PyTypeObject* t) { return reinterpret_cast<PyObject*>(t); }

constexpr unsigned long kDerivedFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;

// Publishes a class whose construction is not available yet.
int PublishPlaceholder(PyObject* m, PyTypeObject* type, PyTypeObject* base) {
  type->tp_base = base;
  type->tp_new = extkit::NotYetNew;
  if (base) {
    type->tp_traverse = base->tp_traverse;
    type->tp_clear = base->tp_clear;
    type->tp_dealloc = base->tp_dealloc;
  }
  return extkit::PublishType(m, type, nullptr);
}

// Every class, in creation order, each bound as soon as it is ready.
int CreateClasses(PyObject* m) {
  if (destroyable::ImportShared() < 0) return -1;
  PrepareFrameworkClasses();
  PyTypeObject* destroyable_type = destroyable::gShared.destroyable.type;
  if (extkit::PublishType(m, &gScannerType, &gScannerVtab) < 0 ||
      extkit::PublishType(m, &gStackItemType, &kStackItemVtab) < 0 ||
      PublishPlaceholder(m, &gBodyCacheType, destroyable_type) < 0 ||
      PublishPlaceholder(m, &gPerFileInfoType, destroyable_type) < 0 ||
      extkit::PublishType(m, &gScannerBaseType, &gScannerBaseVtab) < 0 ||
      PublishPlaceholder(m, &gSingleScopePrimaryScannerType, &gScannerBaseType) < 0 ||
      extkit::PublishType(m, &gBodyFinderType, &gBodyFinderVtab) < 0 ||
      PublishPlaceholder(m, &gWholeFilePrimaryScannerType, &gScannerBaseType) < 0 ||
      PublishPlaceholder(m, &gSharedObjectsType, nullptr) < 0 ||
      PublishPlaceholder(m, &gSingleScopeSecondaryScannerType, &gScannerBaseType) < 0) {
    return -1;
  }
  return PublishPlaceholder(m, &gWholeFileSecondaryScannerType, &gScannerBaseType);
}

int PublishExports(PyObject* m) {
  ModuleState& st = gState;
  for (PyObject** state : {&st.kFinishedScanning, &st.kReadyToScan, &st.kScanAbandoned,
                           &st.kTimedOut, &st.kWaitingForData}) {
    Py_XSETREF(*state, Py_NewRef(Py_None));
  }
  if (extkit::Export(m, kkFinishedScanning, &st.kFinishedScanning) < 0 ||
      extkit::Export(m, kkReadyToScan, &st.kReadyToScan) < 0 ||
      extkit::Export(m, kkScanAbandoned, &st.kScanAbandoned) < 0 ||
      extkit::Export(m, kkTimedOut, &st.kTimedOut) < 0) {
    return -1;
  }
  return extkit::Export(m, kkWaitingForData, &st.kWaitingForData);
}

int ImportDependencies() {
  using extkit::Import;
  const char* sm = symrec::kModuleName;
  if (sharedlayouts::ImportFoundation() < 0 || sharedlayouts::ImportSymrecVariables() < 0 ||
      gImp.stmtline.Bind(stmtline::kModuleName, "CStmtLine") < 0 || stmtline::ImportKinds() < 0 ||
      scoperec::ImportShared() < 0 ||
      Import(quickget::kModuleName, quickget::kGetTokenType, gImp.GetTokenType) < 0 ||
      Import(sm, symrec::kGetInstanceNameForClass, gImp.GetInstanceNameForClass) < 0) {
    return -1;
  }
  return Import(sm, symrec::kPrefixWithLocationAndScope, gImp.PrefixWithLocationAndScope);
}

// ---------------------------------------------------------------------------
// The module body.

constexpr extkit::PythonImport kPythonImports[] = {
    {"typing", "typing", nullptr},
    {"collections", "collections", nullptr},
    {"itertools", "itertools", nullptr},
    {"time", "time", nullptr},
    {"timeout", "zirkbase", "timeout"},
    {"location", "zirkbase", "location"},
    {"stmtline", "pysource", "stmtline"},
    {"placememo", "pysource", "placememo"},
    {"manager", "pysource", "manager"},
    {"treeprobe", "pysource", "treeprobe"},
    {"srccodetools", "pysource", "srccodetools"},
    {"scoperec", "pysource", "scoperec"},
    {"textkit", "pysource", "textkit"},
    {"symrec", "pysource", "symrec"},
    {"regionbodycache", "pysource", "regionbodycache"},
    {"utils", "pysource", "utils"},
    {"_quickget", "pysource", "_quickget"},
    {"pysource", "pysource", nullptr},
    {"zirkbase", "zirkbase.destroyable", nullptr},
    {"callutils", "zirkutils", "callutils"},
};

int ImportPythonModules(PyObject* m) {
  if (extkit::ImportPythonModules(m, kPythonImports) < 0) return -1;
  PyObject* bodycache = PyDict_GetItemString(PyModule_GetDict(m), "regionbodycache");
  if (!bodycache) return -1;
  Py_XSETREF(gState.regionbodycache, Py_NewRef(bodycache));
  return 0;
}

// The sentinel logical line: compared by identity only and never changed.
PyObject* NoValueLogical(PyObject* m) {
  PyObject* stmtline_mod = PyDict_GetItemString(PyModule_GetDict(m), "stmtline");  // borrowed
  Ref create(stmtline_mod ? PyObject_GetAttrString(stmtline_mod, "CreateLogical") : nullptr);
  Ref no_args(create ? PyTuple_New(0) : nullptr);
  Ref kwds(no_args ? Py_BuildValue("{sisisis[]s[]s[]sOsOsOss}", "indent", 0, "start_line", 0,
                                   "line_count", 1, "toks", "ttypes", "positions",
                                   "spaces_in_indent", Py_False, "tabs_in_indent", Py_False,
                                   "incomplete", Py_False, "line_text", "")
                   : nullptr);
  Ref line(kwds ? PyObject_Call(create.get(), no_args.get(), kwds.get()) : nullptr);
  if (!line) return nullptr;
  if (line.get() != Py_None && !gImp.stmtline.IsInstance(line.get())) {
    extkit::RaiseExpected("CStmtLine", line.get());
    return nullptr;
  }
  return line.release();
}

int SetClassInt(PyTypeObject* type, const char* name, long value) {
  Ref v(PyLong_FromLong(value));
  if (!v || PyDict_SetItemString(type->tp_dict, name, v.get()) < 0) return -1;
  PyType_Modified(type);
  return 0;
}

int MakeStates(PyObject* m) {
  ModuleState& st = gState;
  const struct {
    PyObject** slot;
    const char* name;
    const char* text;
  } states[] = {
      {&st.kReadyToScan, "kReadyToScan", "ready-to-scan"},
      {&st.kWaitingForData, "kWaitingForData", "waiting-for-data"},
      {&st.kFinishedScanning, "kFinishedScanning", "finished"},
      {&st.kTimedOut, "kTimedOut", "timed-out"},
      {&st.kScanAbandoned, "kScanAbandoned", "scan-abandoned"},
  };
  // CNamedConstant is a plain class of the module body, made just before the states.
  if (extkit::PublishType(m, &gNamedConstantType, nullptr) < 0) return -1;
  for (const auto& state : states) {
    Ref text(PyUnicode_FromString(state.text));
    PyObject* made = text ? PyObject_CallOneArg(Obj(&gNamedConstantType), text.get()) : nullptr;
    if (!made) return -1;
    Py_SETREF(*state.slot, made);
  }
  for (const auto& state : states) {
    if (PyModule_AddObjectRef(m, state.name, *state.slot) < 0) return -1;
  }
  return 0;
}


int RunBody(PyObject* m) {
  ModuleState& st = gState;
  if (ImportPythonModules(m) < 0 || PyModule_AddFunctions(m, gStatsFunctions) < 0) return -1;
  Py_XSETREF(st._gDbgScanStats, Py_NewRef(Py_None));
  Py_XSETREF(st._gDbgSeenCalled, Py_NewRef(Py_None));
  Py_XSETREF(st._gDbgSeenArgs, Py_NewRef(Py_None));
  Py_XSETREF(st._kNoValue, PyObject_CallNoArgs(Obj(&PyBaseObject_Type)));
  Py_XSETREF(st._kNoValueLogical, st._kNoValue ? NoValueLogical(m) : nullptr);
  if (!st._kNoValueLogical) return -1;
  st.kMaxDerivedMergedKeys = 20;
  st.kMaxNeedsScanRetries = 5;
  st.kSpecializeGenericsFromArgs = false;
  st.kLazyCalledArgEvaluation = true;
  if (PyModule_AddFunctions(m, gSwitchFunctions) < 0) return -1;
  Py_XSETREF(st._gStackItemFreeList, PyList_New(0));
  if (!st._gStackItemFreeList || PyModule_AddFunctions(m, gStackItemFunctions) < 0 ||
      SetClassInt(&gBodyCacheType, "kCacheSize", 500) < 0 || MakeStates(m) < 0 ||
      PyModule_AddFunctions(m, gIsScopeDefFunction) < 0 ||
      PyModule_AddFunctions(m, gParentScopeFunction) < 0) {
    return -1;
  }
  return PyModule_AddFunctions(m, gHelperFunctions);
}

int InternNames() {
  const struct {
    PyObject** slot;
    const char* text;
  } table[] = {
      {&S._fName, "_fName"},
      {&S.emit, "emit"},
      {&S.destroy, "destroy"},
      {&S.scan_state_changed, "scan-state-changed"},
      {&S.state_line, "Scan state changed to %s for %r scope: %r scan: %r"},
      {&S.GetFullNameForScopeDef, "GetFullNameForScopeDef"},
      {&S.fType, "fType"},
      {&S.fIndentLevel, "fIndentLevel"},
      {&S.fToks, "fToks"},
      {&S.key, "key"},
      {&S.for_scope, "for_scope"},
      {&S.name, "name"},
      {&S.dot, "."},
      {&S.scan_dup, "scan-dup"},
      {&S.dup_suffix, "-dup"},
      {&S.Scan, "Scan"},
      {&S._SetScanState, "_SetScanState"},
      {&S.Clear, "Clear"},
      {&S.PopCompletedScopeBody, "PopCompletedScopeBody"},
      {&S.ProcessNextLogical, "ProcessNextLogical"},
      {&S.ProcessUntilEnd, "ProcessUntilEnd"},
      {&S._MaybeEndNestedScope, "_MaybeEndNestedScope"},
      {&S._MaybeStartNestedScope, "_MaybeStartNestedScope"},
      {&S._DiscardIgnoredComments, "_DiscardIgnoredComments"},
      {&S._FindLastPendingCommentForIndent, "_FindLastPendingCommentForIndent"},
      {&S._CompleteScope, "_CompleteScope"},
      {&S._FindPriorScopeDefIndex, "_FindPriorScopeDefIndex"},
      {&S._NewStackItemForScopeDef, "_NewStackItemForScopeDef"},
      {&S._destroy_impl, "_destroy_impl"},
      {&S.__class__, "__class__"},
  };
  for (const auto& entry : table) {
    Py_XSETREF(*entry.slot, PyUnicode_InternFromString(entry.text));
    if (!*entry.slot) return -1;
  }
  return 0;
}

int Body(PyObject* m) {
  gState.module = m;
  if (InternNames() < 0 || extkit::ReadDebugChecks() < 0 || PublishExports(m) < 0 ||
      CreateClasses(m) < 0 || ImportDependencies() < 0) {
    return -1;
  }
  return RunBody(m);
}

}  // namespace

PyTypeObject gBodyCacheType = extkit::StaticType(
    "pysource.regionscan.CRegionBodyCache", sizeof(destroyable::CDestroyable), kDerivedFlags);
PyTypeObject gPerFileInfoType = extkit::StaticType(
    "pysource.regionscan._CPerFileInfo", sizeof(destroyable::CDestroyable), kDerivedFlags);
PyTypeObject gSingleScopePrimaryScannerType =
    extkit::StaticType("pysource.regionscan.CSingleScopePrimaryScanner", sizeof(_CScannerBase),
                       kDerivedFlags | Py_TPFLAGS_BASETYPE);
PyTypeObject gWholeFilePrimaryScannerType =
    extkit::StaticType("pysource.regionscan.CWholeFilePrimaryScanner", sizeof(_CScannerBase),
                       kDerivedFlags | Py_TPFLAGS_BASETYPE);
PyTypeObject gSharedObjectsType =
    extkit::StaticType("pysource.regionscan._CSharedObjectsForSecondaryScanners",
                       sizeof(PyObject), Py_TPFLAGS_DEFAULT);
PyTypeObject gSingleScopeSecondaryScannerType =
    extkit::StaticType("pysource.regionscan.CSingleScopeSecondaryScanner", sizeof(_CScannerBase),
                       kDerivedFlags | Py_TPFLAGS_BASETYPE);
PyTypeObject gWholeFileSecondaryScannerType =
    extkit::StaticType("pysource.regionscan.CWholeFileSecondaryScanner", sizeof(_CScannerBase),
                       kDerivedFlags | Py_TPFLAGS_BASETYPE);

}  // namespace regionscan

EXTKIT_MODULE(regionscan, "pysource.regionscan", regionscan::Body)
