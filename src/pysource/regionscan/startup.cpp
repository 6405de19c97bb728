// pysource.regionscan: the module's start-up.  It publishes the five scan states by
// address, creates its classes in their fixed order, binds what it uses of other
// modules, then runs the module body, which creates the states and the module's
// values and adds the functions.
#include "extkit/debugchecks.h"
#include "extkit/module.h"
#include "pysource/deducectx.h"
#include "pysource/deduceddetails.h"
#include "pysource/deduceengine.h"
#include "pysource/deduceiterators.h"
#include "pysource/deducetyping.h"
#include "pysource/regionscan/internal.h"
#include "pysource/sharedlayouts.h"

namespace regionscan {
namespace {

using extkit::Obj;

// Every class, in creation order, each bound as soon as it is ready.
int CreateClasses(PyObject* m) {
  // Each step here returns a negative value on failure, and Body then fails the module load, so no
  // class is published after a step that went wrong.
  if (destroyable::ImportShared() < 0) return -1;
  PrepareFrameworkClasses();
  // The prepare steps fill slots and method tables that PublishType is handed below.
  // PrepareWholeFileScannerClass, for one, copies gScannerBaseVtab into its own table and names
  // gScannerBaseType as its base, so it comes after the framework classes are prepared.
  if (PreparePrimaryScannerClass() < 0 || PrepareWholeFileScannerClass() < 0 ||
      PrepareSecondaryScannerClasses() < 0) {
    return -1;
  }
  // The || chain runs left to right and stops at the first failure. Order matters:
  // gScannerBaseType goes before gWholeFilePrimaryScannerType, which derives from it.
  // gSharedObjectsType passes nullptr because it is published without a method table.
  if (extkit::PublishType(m, &gScannerType, &gScannerVtab) < 0 ||
      extkit::PublishType(m, &gStackItemType, &kStackItemVtab) < 0 ||
      extkit::PublishType(m, &gBodyCacheType, &gBodyCacheVtab) < 0 ||
      extkit::PublishType(m, &gPerFileInfoType, &gPerFileInfoVtab) < 0 ||
      extkit::PublishType(m, &gScannerBaseType, &gScannerBaseVtab) < 0 ||
      extkit::PublishType(m, &gSingleScopePrimaryScannerType, PrimaryScannerMethods()) < 0 ||
      extkit::PublishType(m, &gBodyFinderType, &gBodyFinderVtab) < 0 ||
      extkit::PublishType(m, &gWholeFilePrimaryScannerType, WholeFileScannerMethods()) < 0 ||
      extkit::PublishType(m, &gSharedObjectsType, nullptr) < 0 ||
      extkit::PublishType(m, &gSingleScopeSecondaryScannerType,
                          SingleSecondaryScannerMethods()) < 0) {
    return -1;
  }
  // The last class's result is also the function's result: negative on failure, like the chain
  // above.
  return extkit::PublishType(m, &gWholeFileSecondaryScannerType, WholeSecondaryScannerMethods());
}

// What is exported is the address of each gState slot, not the object in it. That lets the export
// run before the states exist: MakeStates later stores the real objects in the same slots, and
// whoever holds an address sees them from then on.
int PublishExports(PyObject* m) {
  ModuleState& st = gState;
  for (PyObject** state : {&st.kFinishedScanning, &st.kReadyToScan, &st.kScanAbandoned,
                           &st.kTimedOut, &st.kWaitingForData}) {
    // None stands in until MakeStates runs, so a slot read early through its exported address
    // yields a valid object instead of null. Each slot owns its reference, and the X form accepts
    // a slot that is still null.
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


// Fills gBindings with the functions that the scanners call directly, such as JoinTwoScopeNames in
// the whole-file scanner. Each Import takes the module name, the exported name and the slot to
// fill. The first failure ends the chain, leaves the later slots unbound and makes start-up fail.
int ImportScannerEntries() {
  using extkit::Import;
  Bindings& b = gBindings;
  const char* tk = textkit::kModuleName;
  const char* sm = symrec::kModuleName;
  if (Import(tk, textkit::kUtf8Concat5, b.Utf8Concat5) < 0 ||
      Import(tk, textkit::kAsStr, b.AsStr) < 0 || Import(tk, textkit::kAsUtf8, b.AsUtf8) < 0 ||
      Import(tk, textkit::kBytesForInteger, b.BytesForInteger) < 0 ||
      Import(tk, textkit::k_NonInlineUcs4CharAtUtf8Pos, b._NonInlineUcs4CharAtUtf8Pos) < 0 ||
      Import(tk, textkit::kUtf8Len, b.Utf8Len) < 0 ||
      Import(tk, textkit::kIsUtf8LeadByte, b.IsUtf8LeadByte) < 0 ||
      Import(quickget::kModuleName, quickget::kGetTokenEnd, b.GetTokenEnd) < 0 ||
      Import(srccodetools::kModuleName, srccodetools::kParseDefArgs, b.ParseDefArgs) < 0 ||
      Import(sm, symrec::kBuildLiteralInfo, b.BuildLiteralInfo) < 0 ||
      Import(sm, symrec::kJoinInfoBytes, b.JoinInfoBytes) < 0 ||
      Import(sm, symrec::kJoinTwoScopeNames, b.JoinTwoScopeNames) < 0 ||
      Import(sm, symrec::kNonNestedSplit, b.NonNestedSplit) < 0 ||
      Import(sm, symrec::kEncodeStringLiteral, b.EncodeStringLiteral) < 0 ||
      Import(sm, symrec::kLeafScopeName, b.LeafScopeName) < 0 ||
      Import(sm, symrec::kPopLeadingPrefixes, b.PopLeadingPrefixes) < 0 ||
      Import(sm, symrec::kScopeNameDefinedByInfo, b.ScopeNameDefinedByInfo) < 0 ||
      Import(sm, symrec::kSplitScopeNameFromSuffixes, b.SplitScopeNameFromSuffixes) < 0 ||
      Import(sm, symrec::kSplitTrailers, b.SplitTrailers) < 0 ||
      Import(sm, symrec::kCreateSingleResolvedForClass, b.CreateSingleResolvedForClass) < 0 ||
      Import(sm, symrec::kSplitArguments, b.SplitArguments) < 0 ||
      Import(sm, symrec::kBuildArgInfo, b.BuildArgInfo) < 0 ||
      Import(sm, symrec::kBuildDecoratorInfo, b.BuildDecoratorInfo) < 0 ||
      Import(sm, symrec::kJoinTokensInto, b.JoinTokensInto) < 0 ||
      Import(sm, symrec::kNonNestedFind, b.NonNestedFind) < 0 ||
      Import(sm, symrec::kNonNestedFindBytes, b.NonNestedFindBytes) < 0 ||
      Import(sm, symrec::kInfoDefinesScope, b.InfoDefinesScope) < 0 ||
      Import(sm, symrec::kIsFloat, b.IsFloat) < 0 ||
      Import(sm, symrec::kIsInstanceScope, b.IsInstanceScope) < 0 ||
      Import(sm, symrec::kUnpackDefInfoStr, b.UnpackDefInfoStr) < 0 ||
      Import(sm, symrec::kFullyScopedName, b.FullyScopedName) < 0) {
    return -1;
  }
  return Import(sm, symrec::kFullyScopedForScopeName, b.FullyScopedForScopeName);
}

// Binds classes and functions of other modules. Body calls this after PublishExports and
// CreateClasses, so a lookup that leads back to this module from here finds its states and classes
// already published. The scanner functions come last, through ImportScannerEntries.
int ImportDependencies() {
  using extkit::Import;
  const char* sm = symrec::kModuleName;
  SharedClasses& c = gClasses;
  // The bound classes are needed soon after: NoValueLogical checks its result against
  // gImp.stmtline during the module body, so this Bind has to come before RunBody.
  if (sharedlayouts::ImportFoundation() < 0 || sharedlayouts::ImportSymrecVariables() < 0 ||
      gImp.stmtline.Bind(stmtline::kModuleName, "CStmtLine") < 0 || stmtline::ImportKinds() < 0 ||
      scoperec::ImportShared() < 0 || treeprobe::ImportShared() < 0 ||
      deduceiterators::ImportShared() < 0 || deducectx::ImportShared() < 0 ||
      deduceengine::ImportShared() < 0 || deduceddetails::ImportShared() < 0 ||
      deducetyping::ImportShared() < 0 ||
      c.scope_dependant_cache.Bind(scoperec::kModuleName, "CScopeDependantCache") < 0 ||
      c.info_cache.Bind(scoperec::kModuleName, "CInfoCache") < 0 ||
      llparse::ImportParser(c.parser) < 0 || llparse::ImportNodeConverter(c.node_converter) < 0 ||
      Import(quickget::kModuleName, quickget::kGetTokenType, gImp.GetTokenType) < 0 ||
      Import(sm, symrec::kGetInstanceNameForClass, gImp.GetInstanceNameForClass) < 0 ||
      Import(sm, symrec::kPrefixWithLocationAndScope, gImp.PrefixWithLocationAndScope) < 0) {
    return -1;
  }
  return ImportScannerEntries();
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
    {"deducectx", "pysource", "deducectx"},
    {"deduceengine", "pysource", "deduceengine"},
    {"deduceddetails", "pysource", "deduceddetails"},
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

// Puts the modules of kPythonImports into the module's globals under the first name of each row.
// ImportPythonModules in extkit does the work; two of the modules are then also kept in gState, so
// that native code reaches them without a dict lookup.
int ImportPythonModules(PyObject* m) {
  if (extkit::ImportPythonModules(m, kPythonImports) < 0) return -1;
  // The dict lookup gives a borrowed reference, so gState takes one of its own below.
  PyObject* bodycache = PyDict_GetItemString(PyModule_GetDict(m), "regionbodycache");
  if (!bodycache) return -1;
  Py_XSETREF(gState.regionbodycache, Py_NewRef(bodycache));
  PyObject* symrec_mod = PyDict_GetItemString(PyModule_GetDict(m), "symrec");
  if (!symrec_mod) return -1;
  Py_XSETREF(gState.symrec, Py_NewRef(symrec_mod));
  return 0;
}

// The sentinel logical line: compared by identity only and never changed.
PyObject* NoValueLogical(PyObject* m) {
  // Relies on the stmtline global, so ImportPythonModules must have run. RunBody calls it in that
  // order.
  PyObject* stmtline_mod = PyDict_GetItemString(PyModule_GetDict(m), "stmtline");  // borrowed
  if (!stmtline_mod) return nullptr;
  Ref create(PyObject_GetAttrString(stmtline_mod, "CreateLogical"));
  if (!create) return nullptr;
  // PyObject_Call wants a real tuple of positional arguments even when there are none; all the
  // values go by keyword.
  Ref no_args(PyTuple_New(0));
  if (!no_args) return nullptr;
  // The format pairs up with the arguments in order: three "si" pairs, three "s[]" keys that each
  // get a new empty list without consuming a value, three "sO" pairs and one "ss" pair. Adding a
  // key means changing both the format and the argument list, since the compiler does not match
  // them.
  Ref kwds(Py_BuildValue("{sisisis[]s[]s[]sOsOsOss}", "indent", 0, "start_line", 0,
                         "line_count", 1, "toks", "ttypes", "positions", "spaces_in_indent",
                         Py_False, "tabs_in_indent", Py_False, "incomplete", Py_False,
                         "line_text", ""));
  if (!kwds) return nullptr;
  Ref line(PyObject_Call(create.get(), no_args.get(), kwds.get()));
  if (!line) return nullptr;
  // CreateLogical is looked up as a Python attribute and could return anything. None is let
  // through; any other object must be a CStmtLine, or a TypeError-style failure is raised and
  // start-up stops.
  if (line.get() != Py_None && !gImp.stmtline.IsInstance(line.get())) {
    extkit::RaiseExpected("CStmtLine", line.get());
    return nullptr;
  }
  return line.release();
}

using extkit::SetClassInt;

// Makes the five state objects and binds them to module names. States are compared by identity
// elsewhere, as in the whole-file scanner's Over, so each is created once here and then shared
// through its slot.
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
  // The first loop builds every object before the second binds any name, so a failed construction
  // leaves no state name in the module.
  for (const auto& state : states) {
    Ref text(PyUnicode_FromString(state.text));
    if (!text) return -1;
    PyObject* made = PyObject_CallOneArg(Obj(&gNamedConstantType), text.get());
    if (!made) return -1;
    // The slot holds the None set by PublishExports, so the non-null form of SETREF suffices. It
    // stores the new object before it releases the old one, and the slot takes over the reference
    // from the call.
    Py_SETREF(*state.slot, made);
  }
  for (const auto& state : states) {
    // AddObjectRef takes its own reference, so the slot keeps the one it has.
    if (PyModule_AddObjectRef(m, state.name, *state.slot) < 0) return -1;
  }
  return 0;
}


// The module body, run once classes and bindings are ready. Functions are added in groups between
// the values, and the order matters: the globals are needed by NoValueLogical, and IsScopeDef can
// be fetched only after its function was added.
int RunBody(PyObject* m) {
  ModuleState& st = gState;
  if (ImportPythonModules(m) < 0 || PyModule_AddFunctions(m, gStatsFunctions) < 0) return -1;
  // These three start as None rather than null, so they can be read as ordinary objects from the
  // start.
  Py_XSETREF(st._gDbgScanStats, Py_NewRef(Py_None));
  Py_XSETREF(st._gDbgSeenCalled, Py_NewRef(Py_None));
  Py_XSETREF(st._gDbgSeenArgs, Py_NewRef(Py_None));
  // A bare object() equals nothing but itself, so it can mark a missing value without clashing
  // with a real one, None included.
  Py_XSETREF(st._kNoValue, PyObject_CallNoArgs(Obj(&PyBaseObject_Type)));
  if (!st._kNoValue) {
    // Without the value sentinel, the line sentinel is dropped too, so gState does not keep one of
    // the pair while the other is missing.
    Py_CLEAR(st._kNoValueLogical);
    return -1;
  }
  Py_XSETREF(st._kNoValueLogical, NoValueLogical(m));
  if (!st._kNoValueLogical) return -1;
  // Plain C values, set before the switch functions are added, so none of those can be called from
  // Python while they are still unset.
  st.kMaxDerivedMergedKeys = 20;
  st.kMaxNeedsScanRetries = 5;
  st.kSpecializeGenericsFromArgs = false;
  st.kLazyCalledArgEvaluation = true;
  if (PyModule_AddFunctions(m, gSwitchFunctions) < 0) return -1;
  // The list is checked for null in the next statement, before the stack item functions are added.
  Py_XSETREF(st._gStackItemFreeList, PyList_New(0));
  // SetClassInt needs gBodyCacheType ready, which CreateClasses saw to. MakeStates replaces the
  // None placeholders at this point, so code that runs earlier in start-up still sees None in the
  // state slots.
  if (!st._gStackItemFreeList || PyModule_AddFunctions(m, gStackItemFunctions) < 0 ||
      SetClassInt(&gBodyCacheType, "kCacheSize", 500) < 0 || MakeStates(m) < 0 ||
      PyModule_AddFunctions(m, gIsScopeDefFunction) < 0) {
    return -1;
  }
  // Fetches the function object that AddFunctions has just put in the dict, so native code holds
  // the very object that Python code sees. The lookup is borrowed and, unlike the GetItemString
  // form, keeps an error set if one occurs.
  PyObject* is_scope_def = PyDict_GetItemWithError(PyModule_GetDict(m), S.IsScopeDef);
  if (!is_scope_def) return -1;
  Py_XSETREF(st.IsScopeDef, Py_NewRef(is_scope_def));
  // Runs once the states and IsScopeDef are in the module's globals; the function groups below are
  // added after it.
  if (WatchModuleGlobals(m) < 0) return -1;
  if (PyModule_AddFunctions(m, gParentScopeFunction) < 0) return -1;
  if (PyModule_AddFunctions(m, gHelperFunctions) < 0) return -1;
  return PyModule_AddFunctions(m, gSecondaryFunctions);
}

// Interns the names that the module uses for attribute and dict lookups, one per slot of S. It
// runs first in Body because later steps use them, as RunBody does with S.IsScopeDef. Slot and
// text may differ: S.dot holds "." and S.dup_suffix holds "-dup". S.state_line is a format with
// four placeholders, so its user must supply four values.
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
      {&S.Clear, "Clear"},
      {&S.__class__, "__class__"},
      {&S.IsScopeDef, "IsScopeDef"},
      {&S.manager, "manager"},
      {&S.utils, "utils"},
      {&S.GetAnalysisMgr, "GetAnalysisMgr"},
      {&S.GetAnalysisForLoc, "GetAnalysisForLoc"},
      {&S.fInfoCache, "fInfoCache"},
      {&S.fLocCache, "fLocCache"},
      {&S.IsPyiLocation, "IsPyiLocation"},
      {&S.GetPythonMajorVersion, "GetPythonMajorVersion"},
      {&S.fLogicalAnalyzer, "fLogicalAnalyzer"},
      {&S.fPyiLogicalAnalyzer, "fPyiLogicalAnalyzer"},
      {&S.fPrimaryScanName, "fPrimaryScanName"},
      {&S.fRegionBodyCache, "fRegionBodyCache"},
      {&S.GetAnalysis, "GetAnalysis"},
      {&S._CB_ActiveEditLinenoChanged, "_CB_ActiveEditLinenoChanged"},
      {&S.connect_while_alive, "connect_while_alive"},
      {&S.active_edit_lineno_changed, "active-edit-lineno-changed"},
      {&S.fActiveEditLineno, "fActiveEditLineno"},
      {&S.kCacheSize, "kCacheSize"},
      {&S._fScopeDependantCache, "_fScopeDependantCache"},
      {&S.loc, "loc"},
      {&S.UpdateFromCache, "UpdateFromCache"},
      {&S.fLogicalCache, "fLogicalCache"},
      {&S._fLogicalList, "_fLogicalList"},
      {&S._GetScopeDefForFullName, "_GetScopeDefForFullName"},
      {&S.fFirstLine, "fFirstLine"},
      {&S._IndexForLineno, "_IndexForLineno"},
      {&S.get, "get"},
      {&S.add, "add"},
      {&S.incomplete, "incomplete"},
      {&S.sort, "sort"},
      {&S._MethodInfoSortKey, "_MethodInfoSortKey"},
  };
  // The result passes straight on; Body stops when it is negative.
  return extkit::InternAll(table);
}

// Fixes the order of start-up: names, debug settings, exported state slots, classes, bindings,
// module body. Each later step uses what the earlier ones set up, so they can't be swapped freely.
int Body(PyObject* m) {
  // Stored without taking a reference, so gState does not keep the module alive.
  gState.module = m;
  if (InternNames() < 0 || extkit::ReadDebugChecks() < 0 || PublishExports(m) < 0 ||
      CreateClasses(m) < 0 || ImportDependencies() < 0) {
    return -1;
  }
  return RunBody(m);
}

}  // namespace

}  // namespace regionscan

// Registers Body as the start-up function of "pysource.regionscan"; its negative result means that
// the import fails.
EXTKIT_MODULE(regionscan, "pysource.regionscan", regionscan::Body)
