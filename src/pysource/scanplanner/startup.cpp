// pysource.scanplanner: the module's start-up.  It binds what it uses of the analysis
// modules and creates its classes, imports the Python modules it works with, then
// runs the module body, which makes the records and the settings and adds the
// functions.
#include "extkit/debugchecks.h"
#include "extkit/module.h"
#include "pysource/deducectx.h"
#include "pysource/deduceiterators.h"
#include "pysource/regionscan.h"
#include "pysource/scanplanner/internal.h"
#include "pysource/scoperec.h"
#include "pysource/stmtline.h"
#include "pysource/treeprobe.h"

namespace scanplanner {
namespace {

// The layouts and variables bound at load, each checked by its module's header.
struct Bound {
  // ImportDependencies fills these members, so they are empty until it has run.
  regionscan::States states;
  llparse::ParserClass parser;
  llparse::NodeConverterClass node_converter;
  // The two type pointers are handed by CreateClasses to the functions that prepare the policy and
  // the planner class.
  PyTypeObject* refinement_policy = nullptr;
  PyTypeObject* info_cache = nullptr;
};
Bound gBound;

// Binds the C-level parts that the classes are built on, so it must come before CreateClasses. The
// first failing import ends the chain with -1, and the later ones are not tried.
int ImportDependencies() {
  using extkit::Import;
  const char* sm = symrec::kModuleName;
  Bindings& b = gBindings;
  if (sharedlayouts::ImportAll() < 0 || sharedlayouts::ImportSymrecVariables() < 0 ||
      stmtline::ImportKinds() < 0 || treeprobe::ImportShared() < 0 ||
      scoperec::ImportShared() < 0 || deduceiterators::ImportShared() < 0 ||
      deducectx::ImportShared() < 0 || regionscan::ImportStates(gBound.states) < 0 ||
      llparse::ImportParser(gBound.parser) < 0 ||
      llparse::ImportNodeConverter(gBound.node_converter) < 0 ||
      Import(sm, symrec::kAllDotsInSlice, b.AllDotsInSlice) < 0 ||
      Import(sm, symrec::kNonNestedSplit, b.NonNestedSplit) < 0 ||
      Import(sm, symrec::kIsInstanceScope, b.IsInstanceScope) < 0 ||
      Import(sm, symrec::kInfoContains, b.InfoContains) < 0 ||
      Import(sm, symrec::kUnpackDefInfoStr, b.UnpackDefInfoStr) < 0) {
    return -1;
  }
  // The size of the struct as this module knows it goes along with the name, because the class
  // prepared from this type relies on that layout.
  gBound.refinement_policy = extkit::ImportType(scoperec::kModuleName, "CDerivedRefinementPolicy",
                                                sizeof(scoperec::CDerivedRefinementPolicy));
  if (!gBound.refinement_policy) return -1;
  gBound.info_cache =
      extkit::ImportType(scoperec::kModuleName, "CInfoCache", sizeof(scoperec::CInfoCache));
  return gBound.info_cache ? 0 : -1;
}

// The types are prepared before they are published, since publishing needs their base, slots and
// table in place. PreparePlannerClass reports failure, so it opens the checked chain, ahead of the
// first type to be published.
int CreateClasses(PyObject* m) {
  PrepareSingleScanQueueClass();
  PrepareScanQueueClass();
  PreparePolicyClass(gBound.refinement_policy);
  if (PreparePlannerClass(gBound.info_cache) < 0 ||
      extkit::PublishType(m, &gSingleScanQueueType, &gSingleScanQueueVtab) < 0 ||
      extkit::PublishType(m, &gScanQueueType, ScanQueueMethods()) < 0 ||
      extkit::PublishType(m, &gDerivedRefinementPolicyType, PolicyMethods()) < 0) {
    return -1;
  }
  return extkit::PublishType(m, &gPlannerType, PlannerMethods());
}

// ---------------------------------------------------------------------------
// The module body.

constexpr extkit::PythonImport kStandardImports[] = {
    {"bisect", "bisect", nullptr},
    {"collections", "collections", nullptr},
    {"gc", "gc", nullptr},
    {"itertools", "itertools", nullptr},
    {"os", "os", nullptr},
    {"sys", "sys", nullptr},
    {"time", "time", nullptr},
    {"timeout", "zirkbase", "timeout"},
    {"stmtline", "pysource", "stmtline"},
    {"destroyable", "zirkbase", "destroyable"},
    {"location", "zirkbase", "location"},
    {"mime", "zirkbase", "mime"},
    {"callutils", "zirkutils", "callutils"},
    {"fileattribmgr", "zirkutils", "fileattribmgr"},
    {"reflect", "zirkutils", "reflect"},
    {"config", "config", nullptr},
};

// A row gives the name under which the module keeps the import, the module or package to import,
// and the name to take from it. Where the last is null, as for bisect, the imported module itself
// is kept.
constexpr extkit::PythonImport kOwnPackageImports[] = {
    {"analysis", "pysource", "analysis"},
    {"deduceengine", "pysource", "deduceengine"},
    {"inferencer", "pysource", "inferencer"},
    {"manager", "pysource", "manager"},
    {"prefs", "pysource", "prefs"},
    {"regionscan", "pysource", "regionscan"},
    {"scoperec", "pysource", "scoperec"},
    {"symrec", "pysource", "symrec"},
    {"recencydict", "pysource", "recencydict"},
    {"utils", "pysource", "utils"},
    {"_quickget", "pysource", "_quickget"},
    {"textkit", "pysource", "textkit"},
};

// The analysis helper process runs without a GUI and has no text store.
int ImportTextStore(PyObject* m) {
  // The flag is read from the `config` module, so this must run after kStandardImports has bound
  // it.
  Ref config_mod(PyObject_GetAttrString(m, "config"));
  if (!config_mod) return -1;
  Ref disable(PyObject_GetAttr(config_mod.get(), S.kDisableGui));
  if (!disable) return -1;
  // PyObject_IsTrue can run Python code and fail; -1 must be caught before the value is used as a
  // condition, where it would count as true.
  const int no_gui = PyObject_IsTrue(disable.get());
  if (no_gui < 0) return -1;
  // The name is bound even without a text store, so a lookup of `textstore` in the module yields
  // None and does not fail.
  if (no_gui) return PyModule_AddObjectRef(m, "textstore", Py_None);
  constexpr extkit::PythonImport kTextStore[] = {{"textstore", "cache", "textstore"}};
  return extkit::ImportPythonModules(m, kTextStore);
}

// The order is fixed at one point: the standard imports come before ImportTextStore, which reads
// `config` from the module.
int ImportPythonModules(PyObject* m) {
  if (extkit::ImportPythonModules(m, kStandardImports) < 0 || ImportTextStore(m) < 0 ||
      extkit::ImportPythonModules(m, kOwnPackageImports) < 0) {
    return -1;
  }
  // A reference is kept in gState for QueueInit, which takes defaultdict from it for each queue.
  Py_XSETREF(gState.collections, PyObject_GetAttrString(m, "collections"));
  return gState.collections ? 0 : -1;
}

// A named tuple class of `fields` (a field list or a str of names); null with an
// exception set.
PyObject* NamedTuple(PyObject* m, const char* name, PyObject* fields) {
  // The `collections` module is read from `m`, so the Python imports must be done by now.
  Ref collections(PyObject_GetAttrString(m, "collections"));
  if (!collections) return nullptr;
  // namedtuple accepts a list of names or one string, which it splits at blanks and commas:
  // "scan_name priority file_count" gives three fields.
  return PyObject_CallMethod(collections.get(), "namedtuple", "sO", name, fields);
}

int MakeScanItem(PyObject* m) {
  Ref fields(Py_BuildValue("[sss]", "scope", "scan_name", "priority"));
  if (!fields) return -1;
  // The new class replaces the old pointer before it is tested, so after a failure the slot is
  // null and not an outdated class.
  Py_XSETREF(gState.CScanItem, NamedTuple(m, "CScanItem", fields.get()));
  if (!gState.CScanItem) return -1;
  // PyModule_AddObjectRef takes its own reference, so gState and the module each hold one.
  return PyModule_AddObjectRef(m, "CScanItem", gState.CScanItem);
}

// The status records carry the module's own name.
int MakeStatusRecord(PyObject* m, PyObject** slot, const char* name, const char* fields) {
  // The slot is filled first and the class becomes visible in the module last, after its module
  // name was set. A failure in between leaves it in the slot but not in the module.
  Ref field_text(PyUnicode_FromString(fields));
  if (!field_text) return -1;
  Py_XSETREF(*slot, NamedTuple(m, name, field_text.get()));
  if (!*slot) return -1;
  Ref module_name(PyUnicode_FromString(kModuleName));
  // namedtuple takes the module name from the calling Python frame, which is not this module when
  // the call comes from C, so it is set explicitly.
  if (!module_name || PyObject_SetAttr(*slot, S.__module__, module_name.get()) < 0) return -1;
  return PyModule_AddObjectRef(m, name, *slot);
}

// ZIRK_HELPER_MEMTRACE, read once: only these exact values turn the trace on.
int ReadMemTrace(PyObject* m) {
  Ref os_mod(PyObject_GetAttrString(m, "os"));
  if (!os_mod) return -1;
  Ref environ(PyObject_GetAttr(os_mod.get(), S.environ));
  if (!environ) return -1;
  // The last argument is the default, so an unset variable is an ordinary result and raises no
  // KeyError.
  Ref value(PyObject_CallMethodObjArgs(environ.get(), S.get, S.memtrace_var, S.empty, nullptr));
  if (!value) return -1;
  bool on = false;
  // A value that is not a str leaves the trace off and is no error.
  if (PyUnicode_Check(value.get())) {
    for (const char* text : {"1", "true", "True", "yes"}) {
      // The comparison is exact and case counts: "true" and "True" switch the trace on, "TRUE" and
      // "on" do not.
      if (PyUnicode_CompareWithASCIIString(value.get(), text) == 0) on = true;
    }
  }
  gState._gMemTraceEnabled = on;
  return 0;
}

// The number is boxed for the module, which keeps its own reference; the local one ends here.
int AddSsize(PyObject* m, const char* name, Py_ssize_t value) {
  Ref v(PyLong_FromSsize_t(value));
  return v ? PyModule_AddObjectRef(m, name, v.get()) : -1;
}

// Copies the values from gState into the module as they are at import. Rebinding one of these
// names from Python afterwards does not change gState.
int PublishSettings(PyObject* m) {
  const ModuleState& st = gState;
  if (AddSsize(m, "kTypingModulePriority", st.kTypingModulePriority) < 0 ||
      AddSsize(m, "kInteractivePriority", st.kInteractivePriority) < 0 ||
      AddSsize(m, "kBackgroundPriority", st.kBackgroundPriority) < 0 ||
      AddSsize(m, "kMaxScanFailures", st.kMaxScanFailures) < 0 ||
      AddSsize(m, "kParseableCheckBatch", st.kParseableCheckBatch) < 0) {
    return -1;
  }
  Ref slice(PyFloat_FromDouble(st.kParseableCheckSlice));
  if (!slice || PyModule_AddObjectRef(m, "kParseableCheckSlice", slice.get()) < 0) return -1;
  // Py_True and Py_False are borrowed here, which is right for PyModule_AddObjectRef, as it takes
  // no reference over from the caller.
  return PyModule_AddObjectRef(m, "kSuppressGcDuringScans",
                               st.kSuppressGcDuringScans ? Py_True : Py_False);
}

// Needs the interned names and the Python imports, since the records use `collections` and
// ReadMemTrace uses `os`. A failure leaves the names added so far in the module and returns -1.
int RunBody(PyObject* m) {
  ModuleState& st = gState;
  if (MakeScanItem(m) < 0 || PyModule_AddFunctions(m, gScopeNameKeyFunction) < 0 ||
      ReadMemTrace(m) < 0 || PublishSettings(m) < 0 ||
      PyModule_AddFunctions(m, gGcIntervalFunction) < 0) {
    return -1;
  }
  // The hook is None before the function that replaces it is added, so the state is defined by the
  // time Python can reach it. The statistics below follow the same order.
  Py_XSETREF(st.kDbgScanHook, Py_NewRef(Py_None));
  if (PyModule_AddFunctions(m, gScanHookFunction) < 0) return -1;
  Py_XSETREF(st.kDbgRefineStats, Py_NewRef(Py_None));
  if (PyModule_AddFunctions(m, gRefineStatsFunction) < 0 ||
      PyModule_AddFunctions(m, gImportNamesFunction) < 0 ||
      MakeStatusRecord(m, &st.CSingleQueueStatus, "CSingleQueueStatus",
                       "scan_name priority file_count") < 0) {
    return -1;
  }
  return MakeStatusRecord(m, &st.CScanStatus, "CScanStatus", "queue_status_list waiting_count");
}

// Pairs each name slot with its text. Signal names are written with hyphens although their slots
// have underscores: S.locations_added holds "locations-added". The handler and method names must
// match the Python names in the method tables, as they are looked up as attributes.
int InternNames() {
  const struct {
    PyObject** slot;
    const char* text;
  } table[] = {
      {&S.name, "name"},
      {&S.semicolon, ";"},
      {&S.environ, "environ"},
      {&S.get, "get"},
      {&S.memtrace_var, "ZIRK_HELPER_MEMTRACE"},
      {&S.empty, ""},
      {&S.kDisableGui, "kDisableGui"},
      {&S.__module__, "__module__"},
      {&S.loc, "loc"},
      {&S.scanned_scope, "scanned_scope"},
      {&S.for_scope, "for_scope"},
      {&S.scan_name, "scan_name"},
      {&S.scope, "scope"},
      {&S.priority, "priority"},
      {&S.location, "location"},
      {&S.IsAsyncInspectLocation, "IsAsyncInspectLocation"},
      {&S.timeout, "timeout"},
      {&S.idle_add, "idle_add"},
      {&S.idle_remove, "idle_remove"},
      {&S._SignalEmitIdle, "_SignalEmitIdle"},
      {&S.emit, "emit"},
      {&S.locations_added, "locations-added"},
      {&S.locations_removed, "locations-removed"},
      {&S.destroy, "destroy"},
      {&S.TreeBranchReady, "TreeBranchReady"},
      {&S.connect_while_alive, "connect_while_alive"},
      {&S.now_tree_branch_ready, "now-tree-branch-ready"},
      {&S.inspect_failed, "inspect-failed"},
      {&S.cleared, "cleared"},
      {&S._CB_TreeBranchesNowReady, "_CB_TreeBranchesNowReady"},
      {&S._CB_InspectFailed, "_CB_InspectFailed"},
      {&S._CB_LocReadyCleared, "_CB_LocReadyCleared"},
      {&S.fOrderedDict, "fOrderedDict"},
      {&S.add, "add"},
  };
  return extkit::InternAll(table);
}

// The steps depend on one another: the later ones use the interned names, the classes need the
// bound base types, and RunBody needs the imported Python modules. The first -1 ends the start-up
// with its exception set.
int Body(PyObject* m) {
  // The pointer is stored without taking a reference, so it does not keep the module alive.
  gState.module = m;
  if (InternNames() < 0 || extkit::ReadDebugChecks() < 0 || ImportDependencies() < 0 ||
      CreateClasses(m) < 0 || ImportPythonModules(m) < 0) {
    return -1;
  }
  return RunBody(m);
}

}  // namespace
}  // namespace scanplanner

// Body is the single entry into the start-up; the other steps are reached through it.
EXTKIT_MODULE(scanplanner, "pysource.scanplanner", scanplanner::Body)
