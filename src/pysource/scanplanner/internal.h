// What the sources of pysource.scanplanner share: the module's settings and values,
// the entries bound from other modules at load, the interned names, and the classes
// that the start-up creates and the subsystems' sources fill in.
#pragma once

#include <initializer_list>

#include "extkit/debugchecks.h"
#include "extkit/errors.h"
#include "extkit/methods.h"
#include "extkit/ref.h"
#include "pysource/recencydict.h"
#include "pysource/scanplanner.h"
#include "pysource/sharedlayouts.h"
#include "pysource/symrec.h"

namespace scanplanner {

using extkit::Ref;

inline PyObject* Obj(void* p) { return reinterpret_cast<PyObject*>(p); }

// The values the module's code reads.  The published attributes are copies taken at
// load; assigning to them changes none of these.
struct ModuleState {
  PyObject* module = nullptr;  // borrowed: the module object outlives its code
  Py_ssize_t kTypingModulePriority = 0;
  Py_ssize_t kInteractivePriority = 1;
  Py_ssize_t kBackgroundPriority = 2;
  Py_ssize_t kMaxScanFailures = 3;
  Py_ssize_t kParseableCheckBatch = 1000;
  double kParseableCheckSlice = 0.03;
  bool kSuppressGcDuringScans = true;
  double kGcCollectIntervalDuringScans = 10.0;
  double kMinSecondsBetweenScans = 5.0;
  Py_ssize_t kDefaultWholeFilesToCheckCount = 25;
  Py_ssize_t kMaxDerivedRefinementRescans = 1;
  Py_ssize_t kMaxInstanceDerivedRefinementRescans = 2;
  Py_ssize_t kMaxArgRefreshRescans = 4;
  PyObject* kDbgScanHook = nullptr;     // None: off
  PyObject* kDbgRefineStats = nullptr;  // None: off
  bool _gMemTraceEnabled = false;
  // The three records, named tuples made by the module body.
  PyObject* CScanItem = nullptr;
  PyObject* CSingleQueueStatus = nullptr;
  PyObject* CScanStatus = nullptr;
  PyObject* collections = nullptr;  // the module, for defaultdict
};
inline ModuleState gState;

// The entries of other modules that the module calls, bound at load.
struct Bindings {
  symrec::AllDotsInSlice_fn* AllDotsInSlice = nullptr;
  symrec::NonNestedSplit_fn* NonNestedSplit = nullptr;
  symrec::IsInstanceScope_fn* IsInstanceScope = nullptr;
  symrec::InfoContains_fn* InfoContains = nullptr;
  symrec::UnpackDefInfoStr_fn* UnpackDefInfoStr = nullptr;
};
inline Bindings gBindings;

// Names interned once at load.
struct Names {
  PyObject *name, *semicolon, *environ, *get, *memtrace_var, *empty, *kDisableGui,
      *__module__, *loc, *scanned_scope, *for_scope, *scan_name, *scope, *priority, *location,
      *IsAsyncInspectLocation, *timeout, *idle_add, *idle_remove, *_SignalEmitIdle, *emit,
      *locations_added, *locations_removed, *destroy, *TreeBranchReady, *connect_while_alive,
      *now_tree_branch_ready, *inspect_failed, *cleared, *_CB_TreeBranchesNowReady,
      *_CB_InspectFailed, *_CB_LocReadyCleared, *fOrderedDict, *add;
};
inline Names S;

// The classes, in creation order (startup.cpp publishes them; records.cpp fills in
// the single queue's slots).
extern PyTypeObject gSingleScanQueueType;
extern destroyable::CDestroyable_vtab gSingleScanQueueVtab;

extern PyTypeObject gDerivedRefinementPolicyType;
extern PyTypeObject gScanQueueType;
extern PyTypeObject gPlannerType;

// Fill in the slots of the classes before the start-up readies them: the single
// queue (records.cpp) and the refinement policy over the facts cache's base class
// (policy.cpp), with the policy's method table.
void PrepareSingleScanQueueClass();
void PreparePolicyClass(PyTypeObject* base);
void PrepareScanQueueClass();
const void* ScanQueueMethods();
const void* PolicyMethods();
// The coordinator (planner.cpp), over the facts cache's interface class: 0, or -1
// with an exception set.
int PreparePlannerClass(PyTypeObject* info_cache_type);
const void* PlannerMethods();

// The module functions of the module body, in the groups it defines them:
// ScopeNameKey, then each setter right after the value it sets, then the import names.
extern PyMethodDef gScopeNameKeyFunction[];
extern PyMethodDef gGcIntervalFunction[];
extern PyMethodDef gScanHookFunction[];
extern PyMethodDef gRefineStatsFunction[];
extern PyMethodDef gImportNamesFunction[];

// A new single queue of (scan_name, priority, order): null with an exception set.
_CSingleScanQueue* NewSingleScanQueue(PyObject* scan_name, Py_ssize_t priority,
                                      Py_ssize_t order);

// ---------------------------------------------------------------------------
// The scan queue's sources (queue.cpp, waiting.cpp, visible.cpp, queueclass.cpp).

// The entries each source defines, filled into the one table.
void FillQueueTable(_CScanQueue_vtab* t);
void FillWaitingTable(_CScanQueue_vtab* t);
void FillVisibleTable(_CScanQueue_vtab* t);

inline const _CScanQueue_vtab* Vt(ScanQueue* self) {
  return reinterpret_cast<const _CScanQueue_vtab*>(self->base.vtab);
}

// The location and the name of a scope (new references): a CScope's fields read
// directly, any other object's attributes.
inline PyObject* LocOf(PyObject* scope) {
  if (PyObject_TypeCheck(scope, symrec::gShared.scope.type)) {
    return Py_NewRef(reinterpret_cast<symrec::CScope*>(scope)->loc);
  }
  return PyObject_GetAttr(scope, S.loc);
}
inline PyObject* NameOf(PyObject* scope) {
  if (PyObject_TypeCheck(scope, symrec::gShared.scope.type)) {
    return Py_NewRef(reinterpret_cast<symrec::CScope*>(scope)->name);
  }
  return PyObject_GetAttr(scope, S.name);
}

// An item of the list of single queues with its dictionary, or null with TypeError
// (the list is the queue's own, but Python code can reach it).
inline SingleQueue* SingleQueueAt(PyObject* queues, Py_ssize_t i) {
  PyObject* o = PyList_GET_ITEM(queues, i);
  if (!PyObject_TypeCheck(o, &gSingleScanQueueType) ||
      !sharedlayouts::gBound.recency_dict.IsInstance(
          reinterpret_cast<SingleQueue*>(o)->fOrderedDict)) {
    extkit::RaiseExpected("_CSingleScanQueue", o);
    return nullptr;
  }
  return reinterpret_cast<SingleQueue*>(o);
}

// The index record of `loc`, (counts by scan name, pair dict), or its waiting entry,
// (set of items, check priority), borrowed; null with no exception when there is none,
// with TypeError when Python code left something else there.
inline PyObject* CheckedEntry(PyObject* dict, PyObject* loc, bool waiting) {
  PyObject* e = PyDict_GetItemWithError(dict, loc);
  if (!e) return nullptr;
  if (PyTuple_CheckExact(e) && PyTuple_GET_SIZE(e) == 2 &&
      (waiting ? PyAnySet_Check(PyTuple_GET_ITEM(e, 0))
               : PyDict_Check(PyTuple_GET_ITEM(e, 0)) && PyDict_Check(PyTuple_GET_ITEM(e, 1)))) {
    return e;
  }
  extkit::RaiseExpected(waiting ? "(items, priority) pair" : "(counts, scans) pair", e);
  return nullptr;
}
inline PyObject* LocationRecord(ScanQueue* self, PyObject* loc) {
  return CheckedEntry(self->_fPerLocationInfo, loc, false);
}
inline PyObject* WaitingEntryOf(ScanQueue* self, PyObject* loc) {
  return CheckedEntry(self->_fWaitingForInspectByLoc, loc, true);
}
// Whether a key of a pair dict is a (scope name, scan name) pair; TypeError when not.
inline bool CheckPairKey(PyObject* key) {
  if (PyTuple_CheckExact(key) && PyTuple_GET_SIZE(key) == 2) return true;
  extkit::RaiseExpected("(scope name, scan name) pair", key);
  return false;
}

// A new CScanItem; null with an exception set.
PyObject* NewItem(PyObject* scope, PyObject* scan_name, PyObject* priority);
// The scope, scan name and priority of a scan item (new references), read by Read:
// false with an exception set.
struct ItemParts {
  Ref scope, scan_name, priority;
  bool Read(PyObject* item) {
    scope.reset(PyObject_GetAttr(item, S.scope));
    if (!scope) return false;
    scan_name.reset(PyObject_GetAttr(item, S.scan_name));
    if (!scan_name) return false;
    priority.reset(PyObject_GetAttr(item, S.priority));
    return static_cast<bool>(priority);
  }
};
// Whether `o` is a CScope; TypeError when not.
bool CheckScope(PyObject* o);
// The CRecencyDict operations the queue uses: get(key, None, move_to_first),
// Set(key, value, first), pop(key, None) and len.
PyObject* RecencyGet(PyObject* dict, PyObject* key, bool move_to_first);
int RecencySet(PyObject* dict, PyObject* key, PyObject* value, bool first);
PyObject* RecencyPop(PyObject* dict, PyObject* key);
Py_ssize_t RecencyLength(PyObject* dict);
// The leftmost place of `name` in a scope list sorted by name; -1 on failure.
Py_ssize_t BisectByName(PyObject* list, PyObject* name);
// Whether item `i` of the scope list exists and has the name `name`: 1, 0, -1.
int NameAtIs(PyObject* list, Py_ssize_t i, PyObject* name);
// Whether `scope` is a whole-file scope: 1, 0, -1.
int IsWholeFile(PyObject* scope);
// Calls the function `fn_name` of the module bound in the module as `module_attr`
// (looked up at each call, so that the environment's replacements count).
int CallModule(PyObject* module_attr, PyObject* fn_name, PyObject* arg, PyObject** out);

}  // namespace scanplanner
