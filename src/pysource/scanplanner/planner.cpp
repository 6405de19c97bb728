// pysource.scanplanner: the scan coordinator CScanPlanner: its fields and construction
// with the connections to the environment, the reactions to its signals, quitting and
// destruction, idle control with the collector and the status timer, queue feeding and
// maintenance, failure counts, membership and the needs-scan and edit-line handlers.
// The idle slice and its selection loop with the whole-file check and the following of
// imports; running one queue item: the runners of whole-file and single-scope scans,
// parking on a scanner that waits for data, the failure limit; instance records built
// from the cache; the hand-off of whole-file scans to the analysis helper process.
// The on-demand scans for inference, the modification times of inspected files and
// the parseable-file check in batches.
#include "extkit/module.h"
#include "extkit/stubs.h"
#include "pysource/scanplanner/internal.h"

namespace scanplanner {

namespace {

using P = CScanPlanner;
using T = CScanPlanner_vtab;
using extkit::Arg;
using extkit::AsBool;
using extkit::AsNone;
using extkit::AsObject;
using extkit::Opt;
using extkit::Truth;

// The attribute, method and signal names the planner looks up, interned once by InternNames before
// the class can be used. A name added here needs its row there too: `N` has static storage, so a
// slot without a row stays null, and a null passed among call arguments ends the argument list
// early.
struct PlannerNames {
  PyObject *fInfoCache, *fDeduceEngine, *fPrefMgr, *fCacheMgr, *fLocationDataCache,
      *fAnalysisFactory, *fSavableMgr, *_fModFileCache, *suspend, *unsuspend, *modified,
      *text_modified, *active_edit_lineno_changed, *server_stopped, *needs_scan_added,
      *import_resolution_changed, *external_files_changed, *_CB_QueueLocationsAdded,
      *_CB_ActiveEditLinenoChanged, *_CB_NeedsScanAdded, *scheduled, *end, *scan_status_update, *modtimes_updated,
      *class_connect_while_alive, *NoArgCallback, *kAvailRemoteSupport, *config, *analysis,
      *textstore, *CPySourceAnalysis, *CTextStore, *CRemoteServerManager,
      *CContainerInspectorManager, *gc, *isenabled, *disable, *enable, *collect, *_quickget,
      *GetNowTime, *CLogger, *IdleAnalysis, *fOutputFile, *fPyConfig, *python_path_locs,
      *timeout_add_while_alive, *timeout_remove, *_CB_UpdateStatus, *_CB_DoIdleAnalysis,
      *fPrimaryScanName, *fDerivedScanName, *fHelperProcessProxy, *FlushQueue, *callback,
      *_ClearEOLBlindCacheAndScans, *ChangeScansDone, *fLocCache, *WantDerivedInfo,
      *FilterNeedsScan, *DependsOnLocs, *fLocation, *FindScopeContainingLine, *fLogicalCache,
      *fMatchedDiskMTime, *DoesCacheBufferExist, *IsInstance, *WildcardScope, *Scope,
      *FindBuiltinsLoc, *GetAllLocsForName, *fBuiltinModName, *GetTypingLocations,
      *AddScopesToPrimaryQueue, *regionscan, *CWholeFilePrimaryScanner, *Scan,
      *kFinishedScanning, *GetScopeRec, *merge_secondary, *symrec, *disconnect,
      *star, *GetAllImports, *GetParentDir, *_CScanPlanner__AddImportEquivsToQueue, *GetSecondaryLocations, *incomplete_scope_set, *log, *kWaitingForData, *kScanAbandoned, *CWholeFileSecondaryScanner, *CSingleScopeSecondaryScanner, *GetBuiltinLoc, *FinishedWithScans, *OutOfTime, *ctx, *NewContext, *end_time, *items, *scoperec, *CScopeRecKey, *CScopeRec, *does_not_exist, *AddScopeRec, *ParentAndLeafScopeNames, *SplitScopeNameFromSuffixes, *kClassPrefix, *disk_mtime, *ClassForInstance, *GetPrimaryScopeRec, *manager, *GetAnalysisMgr, *CreateClassInstInfo, *fScopeDef, *fType, *stmtline, *kClassDef, *InstanceForClass, *fContainingClassDef, *Parent, *ImportNamesToQueue, *_FindPrimaryLocsForNames, *IsModified, *_GetLastKnownModTime, *GetDiskMTime, *kEnableEOLBlindChecksums, *_RegisterEOLBlindChecksums, *GetScansDoneForMultipleFiles, *utils, *IsPythonSource, *Trim, *deduceengine, *__file__, *PrintScanQueues, *ScheduleWriteToDatabase, *reflect, *ReportCurrentException, *write, *GetAnalysis, *fUrl, *IsReady, *_CScanPlanner__ReleaseScannerWaiters, *scan_state_changed, *fInfo, *type_equivs, *UpdateFromCache, *CSingleScopePrimaryScanner, *can_write, *SaveToInfoCache,
      *fFileDoesntExist, *_WaitForInspectMultiple, *fileattribmgr, *GetFileAttribMgr,
      *GetMultipleProbableMimeTypes, *mime, *kAnalyzableMimeTypes, *_CB_ResolvePendingParseables,
      *idle_add_while_alive;
};
PlannerNames N;

// The one method table of the class. PreparePlannerClass copies the base class's entries into it
// and FillTable adds the planner's own; Planner_new then gives it to each new object.
CScanPlanner_vtab gVtab;

// Reads the table from the object, so it needs a planner made by Planner_new. The methods below
// reach one another largely through this table, and the Python forms in gPlannerMethods use the
// same entries, so a call from C++ and one from Python run the same code.
inline const T* PVt(P* self) { return reinterpret_cast<const T*>(self->base.vtab); }
inline PyObject* Self(P* self) { return Obj(self); }

bool IsNone(PyObject* o) { return o == Py_None; }

// The module attribute `name` (a module the start-up imported, looked up at each use
// so that the environment's replacements count).
PyObject* ModuleAttr(PyObject* name) { return PyObject_GetAttr(gState.module, name); }

// The attribute need not be a class: BuildForMissingClass reads a prefix constant this way and
// AddParseablesNow a collection of types. Null comes back with the exception of whichever look-up
// failed.
PyObject* ClassOf(PyObject* module_name, PyObject* class_name) {
  Ref mod(ModuleAttr(module_name));
  return mod ? PyObject_GetAttr(mod.get(), class_name) : nullptr;
}

// Calls the function `fn` of the module bound as `module_name`; null on failure.
template <class... A>
PyObject* CallIn(PyObject* module_name, PyObject* fn, A... args) {
  // The arguments are borrowed and the trailing null marks their end, so none of them may be null
  // itself: it would cut the list short without an error. Callers therefore check each new object
  // before they pass it on.
  Ref mod(ModuleAttr(module_name));
  if (!mod) return nullptr;
  return PyObject_CallMethodObjArgs(mod.get(), fn, args..., nullptr);
}

// For calls made for their effect alone: turns the result into 0 or -1 and drops it. It takes over
// the reference, so it must be given a new one, never a borrowed object.
int Done(PyObject* r) {
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// Sends one of the four signals that PlannerInit registers with the base class. The arguments are
// borrowed and must not be null. A failure of the call is returned to the caller like any other,
// with its exception set.
template <class... A>
int Emit(P* self, PyObject* signal, A... args) {
  return Done(PyObject_CallMethodObjArgs(Self(self), S.emit, signal, args..., nullptr));
}

// Writes one line to the planner's log: the text, %-formatted with `arg` when given.
int Log(P* self, const char* text, PyObject* arg = nullptr) {
  Ref t(PyUnicode_FromString(text));
  if (!t) return -1;
  // The logger gets the format and its argument apart and does the formatting itself. There is
  // room for one argument here, which is why LogTriple packs its three values into a tuple first.
  if (arg) return Done(PyObject_CallFunctionObjArgs(self->fLog, t.get(), arg, nullptr));
  return Done(PyObject_CallOneArg(self->fLog, t.get()));
}

// GetNowTime; -1.0 with an exception set on failure.
double Now() {
  // PyFloat_AsDouble also answers -1.0 when the clock gives something that is no number, so
  // callers test the value and PyErr_Occurred together; -1.0 alone does not prove a failure.
  Ref t(CallIn(N._quickget, N.GetNowTime));
  if (!t) return -1.0;
  return PyFloat_AsDouble(t.get());
}

// The checked cast of the queue field, borrowed. The field is None while construction has not
// reached the queue, so a method called on a half-built planner raises TypeError here instead of
// reading None as a queue.
ScanQueue* Queue(P* self) {
  if (!PyObject_TypeCheck(self->_fScanQueue, &gScanQueueType)) {
    extkit::RaiseExpected("_CScanQueue", self->_fScanQueue);
    return nullptr;
  }
  return reinterpret_cast<ScanQueue*>(self->_fScanQueue);
}

// The same checked cast for the refinement policy, which PlannerInit makes later than the queue.
// The pointer is borrowed from the field.
_CDerivedRefinementPolicy* Policy(P* self) {
  if (!PyObject_TypeCheck(self->_fDerivedRefinementPolicy, &gDerivedRefinementPolicyType)) {
    extkit::RaiseExpected("_CDerivedRefinementPolicy", self->_fDerivedRefinementPolicy);
    return nullptr;
  }
  return reinterpret_cast<_CDerivedRefinementPolicy*>(self->_fDerivedRefinementPolicy);
}

// The policy's own table, read from the object as PVt does for the planner. Pass it only what
// Policy has checked.
const _CDerivedRefinementPolicy_vtab* PolicyVt(_CDerivedRefinementPolicy* p) {
  return reinterpret_cast<const _CDerivedRefinementPolicy_vtab*>(p->base.vtab);
}

// Forgets what the policy holds for one location. Its callers also drop the location's completion
// times and failure counts, so that the three memories of past scans go together and none of them
// holds back a scan that a change has made necessary.
int ClearPolicyForLoc(P* self, PyObject* loc) {
  _CDerivedRefinementPolicy* p = Policy(self);
  return p ? PolicyVt(p)->ClearForLoc(p, loc) : -1;
}

// Drops `key` from `dict`; a missing key is no error.
int DropKey(PyObject* dict, PyObject* key) {
  // Something other than a dictionary counts as holding no key. PyDict_Pop with a null result
  // pointer discards the value and answers 1 for removed, 0 for missing and -1 for failure; the
  // first two both become 0 here.
  if (!PyDict_Check(dict)) return 0;
  return PyDict_Pop(dict, key, nullptr) < 0 ? -1 : 0;
}

// The field takes a reference of its own and the caller keeps the one it has. That is why the code
// passes `id.get()` or Py_None here, and uses StoreNew for an object it wants to give away.
void Store(PyObject*& field, PyObject* value) { extkit::SetField(field, value); }

// Stores a new object in `field`; -1 when making it failed.
int StoreNew(PyObject*& field, PyObject* made) {
  // Takes over the reference it is given: SetField adds one for the field, so the caller's is
  // dropped afterwards. A null leaves the field as it was with the exception of its making still
  // set, which lets a call that makes an object be passed in unchecked.
  if (!made) return -1;
  extkit::SetField(field, made);
  Py_DECREF(made);
  return 0;
}

// The analysis manager's attribute `name` (new reference).
PyObject* MgrAttr(P* self, PyObject* name) { return PyObject_GetAttr(self->fAnaMgr, name); }

// The main loop's `idle_remove` or `timeout_remove` of the id in `field`, then None.
int RemoveRegistration(PyObject*& field, PyObject* remover) {
  // None in the field means that nothing is registered, so removing twice does no harm.
  if (IsNone(field)) return 0;
  // Held across the call, since the remover may run code that replaces the field. The field turns
  // None only once the removal has succeeded; after a failure the id is still there.
  Ref id = Ref::borrow(field);
  if (Done(CallIn(S.timeout, remover, id.get())) < 0) return -1;
  Store(field, Py_None);
  return 0;
}

// The priority a caller left as None: the running item's, else interactive for work
// asked for first and background for the rest.
PyObject* DefaultPriority(P* self, PyObject* priority, bool first) {
  // A null pointer (option left out) and None both count as no priority. With the default settings
  // and no running item, `first` set gives 1 and `first` clear gives 2; while an item of priority
  // 0 runs, the work it causes gets 0 whatever `first` says. Smaller numbers are more urgent.
  if (priority && !IsNone(priority)) return Py_NewRef(priority);
  if (!IsNone(self->fActiveScanItem)) {
    return PyObject_GetAttr(self->fActiveScanItem, S.priority);
  }
  return PyLong_FromSsize_t(first ? gState.kInteractivePriority : gState.kBackgroundPriority);
}

// ---------------------------------------------------------------------------
// Quitting and destruction.

int Quitting(P* self) {
  // Only raises a flag, which DoIdleAnalysis reads at the start of its next slice; the idle
  // registration is not touched here. Nothing lowers the flag again except PlannerInit.
  self->_CScanPlanner__fQuitting = 1;
  return 0;
}

// Undoes the planner's registrations before its state: idle callback, status timer, helper flush
// and the batch callback go first, so that none of them can find emptied tables; then the
// scanners, and the queue last. Emptied fields and tables make a second call find little left to
// do.
int DestroyImpl(P* self) {
  // A planner whose construction failed has no table of its own to cancel through.
  if (!IsNone(self->_fScanQueue) && PVt(self)->_CancelIdle(self) < 0) return -1;
  if (RemoveRegistration(self->_CScanPlanner__fStatusTimeout, N.timeout_remove) < 0 ||
      RemoveRegistration(self->_fHelperFlushIdleTag, S.idle_remove) < 0 ||
      RemoveRegistration(self->_fPendingParseablesIdle, S.idle_remove) < 0) {
    return -1;
  }
  // A null value deletes the slice, and the huge upper bound is clipped to the list's length. The
  // list is emptied in place and stays the same object, which matters to code that holds a pointer
  // to it, such as ResolveParseableBatches.
  if (PyList_Check(self->_fPendingParseables) &&
      PyList_SetSlice(self->_fPendingParseables, 0, PY_SSIZE_T_MAX, nullptr) < 0) {
    return -1;
  }
  Store(self->_fMethodScopesMemo, Py_None);
  // The scanners still in flight are the planner's: none outlives it.
  for (PyObject* table :
       {self->_CScanPlanner__fActivePrimaryWholeFileScanners,
        self->_CScanPlanner__fActivePrimarySingleRegionScanners,
        self->_CScanPlanner__fActiveSecondaryWholeFileScanners,
        self->_CScanPlanner__fActiveSecondarySingleRegionScanners}) {
    if (!PyDict_Check(table)) continue;
    // The scanners are copied out and the table is emptied before the first `destroy`, as that
    // call may run code that looks at the table. The copied list keeps each scanner alive until
    // its own call is over.
    Ref scanners(PyDict_Values(table));
    if (!scanners) return -1;
    PyDict_Clear(table);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(scanners.get()); ++i) {
      if (Done(PyObject_CallMethodNoArgs(PyList_GET_ITEM(scanners.get(), i), S.destroy)) < 0) {
        return -1;
      }
    }
  }
  // None here means that construction failed before there was a queue; there is then nothing more
  // to destroy.
  if (IsNone(self->_fScanQueue)) return 0;
  return Done(PyObject_CallMethodNoArgs(self->_fScanQueue, S.destroy));
}

// ---------------------------------------------------------------------------
// Idle control.

int QueuesEmpty(P* self, int include_waiting) {
  // Asks the cheapest place first: sets of files still to be examined, then the local queue, then
  // the locations the helper process holds. One location in the helper and nothing else gives 0.
  // Failure is -2, as in the other table functions that Python sees as returning a bool; those
  // returning nothing use -1.
  if (PyObject_Length(self->_fPendingParseables) != 0) return PyErr_Occurred() ? -2 : 0;
  ScanQueue* q = Queue(self);
  if (!q) return -2;
  const int empty = Vt(q)->Empty(q, include_waiting);
  // Passes on both "not empty" and a failure; only an empty local queue makes the helper's set
  // worth asking.
  if (empty <= 0) return empty;
  const Py_ssize_t n = PyObject_Length(self->_fLocsQueuedInHelper);
  return n < 0 ? -2 : n == 0;
}

// Whether the analysis manager's Python path is empty: 1, 0, -1.
int PythonPathEmpty(P* self) {
  // Read anew from the manager at each call, so a changed configuration counts at once.
  // ScheduleIdle will not start a burst while the path is empty, and OnImportResolutionChanged
  // ends a running one.
  Ref config(MgrAttr(self, N.fPyConfig));
  if (!config) return -1;
  Ref locs(PyObject_GetAttr(config.get(), N.python_path_locs));
  if (!locs) return -1;
  const Py_ssize_t n = PyObject_Length(locs.get());
  return n < 0 ? -1 : n == 0;
}

// The one place where a burst of idle slices starts. It keeps at most one registration, the id in
// `_fIdleProcId`, and does nothing while scans are suspended or the Python path is empty. Every
// feeder of the queues may therefore call it without asking first, however often work arrives.
int ScheduleIdle(P* self) {
  if (self->_fIdleScanSuspendCount != 0 || !IsNone(self->_fIdleProcId)) return 0;
  const int no_path = PythonPathEmpty(self);
  if (no_path != 0) return no_path < 0 ? -1 : 0;
  Ref callback(PyObject_GetAttr(Self(self), N._CB_DoIdleAnalysis));
  if (!callback) return -1;
  Ref timeout(ModuleAttr(S.timeout));
  if (!timeout) return -1;
  Ref idle_add(PyObject_GetAttr(timeout.get(), S.idle_add));
  if (!idle_add) return -1;
  Ref priority(PyLong_FromLong(self->fIdlePriority));
  if (!priority) return -1;
  Ref kwnames(PyTuple_Pack(1, S.priority));
  if (!kwnames) return -1;
  // One positional argument, the callback, followed by the value of the single keyword in
  // `kwnames`: the call is idle_add(callback, priority=...).
  PyObject* args[] = {callback.get(), priority.get()};
  Ref id(PyObject_Vectorcall(idle_add.get(), args, 1, kwnames.get()));
  if (!id) return -1;
  // The id is stored before the signal goes out, so that a listener which queues more work finds
  // the burst registered and no second callback is added.
  Store(self->_fIdleProcId, id.get());
  return Emit(self, N.scheduled);
}

// Collection is switched on again even when no callback is registered, because RunSlice may have
// ended a registration on its own. The `end` signal goes out only when a registration was really
// removed, so that it pairs with an earlier `scheduled`.
int CancelIdle(P* self) {
  if (PVt(self)->_ResumeGc(self) < 0) return -1;
  if (IsNone(self->_fIdleProcId)) return 0;
  if (RemoveRegistration(self->_fIdleProcId, S.idle_remove) < 0) return -1;
  return Emit(self, N.end);
}

int SuspendIdleScans(P* self) {
  // Raised before the cancelling, so that work queued by a listener of `end` cannot start a new
  // burst: ScheduleIdle refuses while the count is not zero. Calls nest: after two suspensions the
  // first resume leaves the count at 1 and schedules nothing.
  self->_fIdleScanSuspendCount += 1;
  return PVt(self)->_CancelIdle(self);
}

// An unpaired resume leaves the count below zero: the calls are expected in pairs.
int ResumeIdleScans(P* self) {
  self->_fIdleScanSuspendCount -= 1;
  if (self->_fIdleScanSuspendCount != 0) return 0;
  // Asked without the waiting items, which cannot run yet: they alone give a slice nothing to do.
  // Work queued during the suspension was refused by ScheduleIdle, so it has to be scheduled here.
  const int empty = PVt(self)->QueuesEmpty(self, 0);
  if (empty < 0) return -1;
  return empty ? 0 : PVt(self)->_ScheduleIdle(self);
}

// The collector's `fn` called with `arg` (or no argument); null on failure.
PyObject* Gc(PyObject* fn, PyObject* arg = nullptr) {
  Ref gc(ModuleAttr(N.gc));
  if (!gc) return nullptr;
  return arg ? PyObject_CallMethodOneArg(gc.get(), fn, arg) : PyObject_CallMethodNoArgs(gc.get(), fn);
}

int CollectGeneration(long generation) {
  // `gc.collect(n)` takes generation n and the younger ones: 0 is the cheapest collection, used at
  // the end of a burst, and 1 the one used between slices.
  Ref g(PyLong_FromLong(generation));
  return g ? Done(Gc(N.collect, g.get())) : -1;
}

// Collection someone else switched off is left alone, and never switched on by us.
int SuppressGc(P* self) {
  // Called at the start of every slice, so the common case is the second test: collection is
  // already off by our own doing.
  if (!gState.kSuppressGcDuringScans || self->_fGcSuppressed) return 0;
  Ref enabled(Gc(N.isenabled));
  if (!enabled) return -1;
  const int on = PyObject_IsTrue(enabled.get());
  // Collection found off is someone else's choice. The flag stays down, and ResumeGc will then
  // leave the collector alone.
  if (on <= 0) return on;
  if (Done(Gc(N.disable)) < 0) return -1;
  // Raised directly after the switch and before the clock is read: should reading the clock fail,
  // ResumeGc still knows that it has to turn collection on again.
  self->_fGcSuppressed = 1;
  const double now = Now();
  if (now == -1.0 && PyErr_Occurred()) return -1;
  // The interval of MaybePeriodicGcCollect is counted from the moment collection went off, not
  // from the last automatic collection.
  self->_fLastGcCollect = now;
  return 0;
}

// The young generations only, between slices: the old generation is large.
int MaybePeriodicGcCollect(P* self) {
  const double interval = gState.kGcCollectIntervalDuringScans;
  // An interval of zero or less turns the periodic collections off, and without our own
  // suppression the interpreter collects by itself.
  if (!self->_fGcSuppressed || interval <= 0) return 0;
  const double start = Now();
  if (start == -1.0 && PyErr_Occurred()) return -1;
  // With an interval of 10 seconds and a last collection at 100.0, a slice ending at 109.9 does
  // nothing and one at 110.0 collects.
  if (start - self->_fLastGcCollect < interval) return 0;
  if (CollectGeneration(1) < 0) return -1;
  const double after = Now();
  if (after == -1.0 && PyErr_Occurred()) return -1;
  // Counted from the end of the collection, so that a slow one does not use up part of the
  // interval before the next.
  self->_fLastGcCollect = after;
  Ref took(PyFloat_FromDouble(after - start));
  if (!took) return -1;
  return Log(self, "Periodic in-burst gc.collect(1) took %.3fs", took.get());
}

// The collection runs before collection is switched on again, so that the burst's
// survivors are collected now rather than at the next allocation.
int ResumeGc(P* self) {
  // Nothing happens unless SuppressGc turned collection off, so the ends of slices, cancellations
  // and flushes may all call this without asking who else has.
  if (!self->_fGcSuppressed) return 0;
  self->_fGcSuppressed = 0;
  if (CollectGeneration(0) < 0) return -1;
  return Done(Gc(N.enable));
}

// Starts the repeated status report when there is work and no report is running yet. UpdateStatus
// ends the report itself once the queues are empty and sets the field back to None, which is what
// allows a new start here. The registration is tied to the planner's life.
int EnsureStatusTimeout(P* self) {
  const int empty = PVt(self)->QueuesEmpty(self, 0);
  if (empty != 0) return empty < 0 ? -1 : 0;
  if (!IsNone(self->_CScanPlanner__fStatusTimeout)) return 0;
  Ref callback(PyObject_GetAttr(Self(self), N._CB_UpdateStatus));
  if (!callback) return -1;
  Ref period(PyLong_FromLong(1000));
  if (!period) return -1;
  Ref id(CallIn(S.timeout, N.timeout_add_while_alive, period.get(), callback.get(), Self(self)));
  if (!id) return -1;
  Store(self->_CScanPlanner__fStatusTimeout, id.get());
  return 0;
}

// Takes a snapshot for display: one entry for each single queue with its scan name, priority and
// number of files, then the count of waiting items. The number is the length of the queue's
// dictionary, which is keyed by location, so two scopes queued for one file count once.
PyObject* GetStatus(P* self) {
  ScanQueue* q = Queue(self);
  if (!q) return nullptr;
  // A copy of the list, because the named tuples made in the loop are Python classes and their
  // construction may run code that changes the queue's own list.
  Ref queues(PySequence_List(q->_fOrderedQueues));
  if (!queues) return nullptr;
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(queues.get()); ++i) {
    SingleQueue* single = SingleQueueAt(queues.get(), i);
    if (!single) return nullptr;
    const Py_ssize_t files = RecencyLength(single->fOrderedDict);
    if (files < 0) return nullptr;
    Ref status(PyObject_CallFunction(gState.CSingleQueueStatus, "Onn", single->fScanName,
                                     single->fPriority, files));
    if (!status || PyList_Append(list.get(), status.get()) < 0) return nullptr;
  }
  const Py_ssize_t waiting = Vt(q)->GetWaitingCount(q);
  if (waiting < 0) return nullptr;
  return PyObject_CallFunction(gState.CScanStatus, "On", list.get(), waiting);
}

// The callback of the status timer: 1 keeps it running and 0 ends it. The status is sent before
// the queues are tested, so listeners also get the last one, which shows them empty.
int UpdateStatus(P* self) {
  Ref status(PVt(self)->GetStatus(self));
  if (!status || Emit(self, N.scan_status_update, Self(self), status.get()) < 0) return -2;
  const int empty = PVt(self)->QueuesEmpty(self, 0);
  if (empty < 0) return -2;
  if (!empty) return 1;
  // Only the field is cleared: returning 0 ends the registration itself, and None lets
  // EnsureStatusTimeout start another.
  Store(self->_CScanPlanner__fStatusTimeout, Py_None);
  return 0;
}

// The handler of the queue's `locations-added` signal, which ignores what was added: any new work
// needs a slice. Since ScheduleIdle returns at once when one is registered, a long run of
// additions costs little.
int QueueLocationsAdded(P* self, PyObject*, PyObject*) { return PVt(self)->_ScheduleIdle(self); }

// ---------------------------------------------------------------------------
// Feeding the queues.

PyObject* CacheBufferFor(P* self, PyObject* loc, PyObject* exact_loc) {
  // The answer is the buffer or None, and callers use it as such: GetModtimeDict calls methods on
  // it, and the others take None to mean that no editor holds the file. Without a cache manager
  // there are no buffers.
  if (IsNone(self->fCacheMgr)) return Py_NewRef(Py_None);
  return PyObject_CallMethodObjArgs(self->fCacheMgr, N.DoesCacheBufferExist, loc, exact_loc,
                                    nullptr);
}

int AddScopesToPrimaryQueue(P* self, PyObject* scopes, int first, PyObject* priority) {
  // Shares the scopes out between the helper process and the local queue. With a helper, each
  // scope that _CanSendToHelperProcess accepts becomes a (location, name) pair for the next flush,
  // and the rest stays here. `first` goes along to the helper, but the priority counts only for
  // the local queue.
  Ref proxy(MgrAttr(self, N.fHelperProcessProxy));
  if (!proxy) return -1;
  Ref local = Ref::borrow(scopes);
  if (!IsNone(proxy.get())) {
    // Whole files that no editor holds go to the helper process.
    Ref pairs(PyList_New(0));
    Ref rest(PyList_New(0));
    if (!pairs || !rest) return -1;
    // Goes through the caller's scopes once, so a one-shot iterable will do; with a helper, the
    // queue is later given the `rest` list and not the exhausted original.
    Ref it(PyObject_GetIter(scopes));
    if (!it) return -1;
    while (Ref scope{PyIter_Next(it.get())}) {
      Ref loc(LocOf(scope.get()));
      Ref name(loc ? NameOf(scope.get()) : nullptr);
      if (!name) return -1;
      const int send = PVt(self)->_CanSendToHelperProcess(self, loc.get(), name.get());
      if (send < 0) return -1;
      if (send) {
        Ref pair(PyTuple_Pack(2, loc.get(), name.get()));
        if (!pair || PyList_Append(pairs.get(), pair.get()) < 0) return -1;
      } else if (PyList_Append(rest.get(), scope.get()) < 0) {
        return -1;
      }
    }
    if (PyErr_Occurred()) return -1;
    if (PyList_GET_SIZE(pairs.get()) > 0 &&
        PVt(self)->_QueueHelperPairsForFlush(self, pairs.get(), first) < 0) {
      return -1;
    }
    // Everything went to the helper, so the local queue gained nothing and no slice has to be
    // scheduled.
    if (PyList_GET_SIZE(rest.get()) == 0) return 0;
    local = std::move(rest);
  }
  Ref scan_name(MgrAttr(self, N.fPrimaryScanName));
  Ref prio(scan_name ? DefaultPriority(self, priority, first) : nullptr);
  ScanQueue* q = prio ? Queue(self) : nullptr;
  if (!q || Vt(q)->AddScanScopes(q, local.get(), scan_name.get(), prio.get(), 1) < 0) return -1;
  return PVt(self)->_ScheduleIdle(self);
}

// Whether the facts cache's location cache wants derived facts for `loc`: 1, 0, -1.
// The scopes of one call come mostly from few files: `seen` (a dict, or null) keeps
// the answer per location for the rest of the call.
int WantsDerived(P* self, PyObject* loc, PyObject* seen = nullptr) {
  if (seen) {
    PyObject* known = PyDict_GetItemWithError(seen, loc);
    // The dictionary holds only the two bool singletons, stored below, so comparing pointers is
    // enough.
    if (known) return known == Py_True;
    if (PyErr_Occurred()) return -1;
  }
  Ref loc_cache(PyObject_GetAttr(self->_fInfoCache, N.fLocCache));
  if (!loc_cache) return -1;
  Ref want(PyObject_CallMethodOneArg(loc_cache.get(), N.WantDerivedInfo, loc));
  const int answer = want ? PyObject_IsTrue(want.get()) : -1;
  // Only a real answer is remembered; a failure is returned as -1 and would be asked again by the
  // next call.
  if (answer >= 0 && seen && PyDict_SetItem(seen, loc, answer ? Py_True : Py_False) < 0) {
    return -1;
  }
  return answer;
}

int AddScopesToSecondaryQueue(P* self, PyObject* scopes, int first, PyObject* priority) {
  // Queues derived scans for those scopes whose location wants derived facts and leaves the others
  // out without an error. Unlike the primary side nothing goes to the helper process: derived
  // scans run in this planner's own slices.
  Ref kept(PyList_New(0));
  // The answers live for this call only, so a change in what the location cache wants is seen by
  // the next call. A hundred scopes of one file ask once.
  Ref seen(PyDict_New());
  if (!kept || !seen) return -1;
  Ref it(PyObject_GetIter(scopes));
  if (!it) return -1;
  while (Ref scope{PyIter_Next(it.get())}) {
    Ref loc(LocOf(scope.get()));
    if (!loc) return -1;
    const int want = WantsDerived(self, loc.get(), seen.get());
    if (want < 0 || (want && PyList_Append(kept.get(), scope.get()) < 0)) return -1;
  }
  if (PyErr_Occurred()) return -1;
  if (PyList_GET_SIZE(kept.get()) == 0) return 0;
  Ref scan_name(MgrAttr(self, N.fDerivedScanName));
  Ref prio(scan_name ? DefaultPriority(self, priority, first) : nullptr);
  ScanQueue* q = prio ? Queue(self) : nullptr;
  if (!q || Vt(q)->AddScanScopes(q, kept.get(), scan_name.get(), prio.get(), 0) < 0) return -1;
  return PVt(self)->_ScheduleIdle(self);
}

// Unpacks a needs-scan pair into new references; ValueError for anything else.
bool UnpackPair(PyObject* pair, Ref& scope, Ref& scan_name) {
  // Lists and tuples are used as they are and other iterables are copied into a list first.
  // Something that cannot be iterated raises TypeError with this text, before the length is looked
  // at.
  Ref seq(PySequence_Fast(pair, "cannot unpack non-iterable object"));
  if (!seq) return false;
  if (PySequence_Fast_GET_SIZE(seq.get()) != 2) {
    PyErr_Format(PyExc_ValueError, "expected 2 values to unpack, got %zd",
                 PySequence_Fast_GET_SIZE(seq.get()));
    return false;
  }
  // References of the caller's own, as a copied sequence ends with this function. On failure
  // neither output is changed.
  scope = Ref::borrow(PySequence_Fast_GET_ITEM(seq.get(), 0));
  scan_name = Ref::borrow(PySequence_Fast_GET_ITEM(seq.get(), 1));
  return true;
}

// Whether two scan names are equal: 1, 0, -1.
int SameName(PyObject* a, PyObject* b) { return PyObject_RichCompareBool(a, b, Py_EQ); }

// The scope that stands for the whole file at `loc`. Its name is what the kind tests compare with
// to tell a whole-file scan from one of a single scope. Made through the symrec module at each
// call, so a replaced function counts.
PyObject* WildcardScopeOf(PyObject* loc) {
  Ref symrec_mod(ModuleAttr(N.symrec));
  if (!symrec_mod) return nullptr;
  return PyObject_CallMethodOneArg(symrec_mod.get(), N.WildcardScope, loc);
}

// Sorts a set of (scope, scan name) pairs into the two kinds of scan and queues both in front, at
// the running item's priority or else the interactive one. A pair with another scan name is passed
// over. TryToScanDictNow hands over in this way whatever it could not scan in time.
int AddNeedsScanSetToQueues(P* self, PyObject* needs_scan_set) {
  Ref primary_name(MgrAttr(self, N.fPrimaryScanName));
  Ref derived_name(primary_name ? MgrAttr(self, N.fDerivedScanName) : nullptr);
  if (!derived_name) return -1;
  Ref primary(PyList_New(0));
  Ref secondary(PyList_New(0));
  if (!primary || !secondary) return -1;
  Ref it(PyObject_GetIter(needs_scan_set));
  if (!it) return -1;
  while (Ref pair{PyIter_Next(it.get())}) {
    Ref scope, scan_name;
    if (!UnpackPair(pair.get(), scope, scan_name)) return -1;
    int is = SameName(scan_name.get(), primary_name.get());
    if (is < 0) return -1;
    if (is) {
      // An instance scope stays as it is even in a closed file: its record is built from the
      // class's stored facts and not by reading the file.
      Ref inst(PyObject_CallMethodNoArgs(scope.get(), N.IsInstance));
      const int instance = inst ? PyObject_IsTrue(inst.get()) : -1;
      if (instance < 0) return -1;
      // For a closed file each missing scope is replaced by the whole-file scope, so two scopes of
      // one such file both end up as the same request. A scope in an open file is queued by
      // itself.
      Ref to_add = Ref::borrow(scope.get());
      if (!instance) {
        // A file no editor holds is scanned whole.
        Ref loc(LocOf(scope.get()));
        Ref buffer(loc ? PVt(self)->_CacheBufferFor(self, loc.get(), Py_True) : nullptr);
        if (!buffer) return -1;
        if (IsNone(buffer.get())) {
          to_add.reset(WildcardScopeOf(loc.get()));
          if (!to_add) return -1;
        }
      }
      if (PyList_Append(primary.get(), to_add.get()) < 0) return -1;
      continue;
    }
    is = SameName(scan_name.get(), derived_name.get());
    if (is < 0 || (is && PyList_Append(secondary.get(), scope.get()) < 0)) return -1;
  }
  if (PyErr_Occurred()) return -1;
  if (PyList_GET_SIZE(secondary.get()) > 0 &&
      PVt(self)->AddScopesToSecondaryQueue(self, secondary.get(), 1, Py_None) < 0) {
    return -1;
  }
  if (PyList_GET_SIZE(primary.get()) == 0) return 0;
  return PVt(self)->AddScopesToPrimaryQueue(self, primary.get(), 1, Py_None);
}

// Appends to `list` the locations of `locs` (any iterable), or only when it is true.
int ExtendLocs(PyObject* list, PyObject* locs, bool only_when_true) {
  // With `only_when_true`, None and empty answers add nothing. Without it None is an error, since
  // it cannot be iterated; the builtins are asked for that way.
  if (only_when_true) {
    const int t = PyObject_IsTrue(locs);
    if (t <= 0) return t;
  }
  Ref it(PyObject_GetIter(locs));
  if (!it) return -1;
  while (Ref loc{PyIter_Next(it.get())}) {
    if (PyList_Append(list, loc.get()) < 0) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

PyObject* LocsForName(PyObject* factory, PyObject* name) {
  return PyObject_CallMethodObjArgs(factory, N.GetAllLocsForName, name, Py_None, Py_False,
                                    nullptr);
}

// Queues whole-file scans of builtins, typing, sys, types and collections at the typing priority,
// which with the default settings comes before interactive work. DoScans calls it until it has
// succeeded once; FlushQueue lowers the flag so that it happens again.
int QueueBasicModules(P* self, PyObject*) {
  if (self->_fAllBasicModuleQueued) return 0;
  Ref factory(MgrAttr(self, N.fAnalysisFactory));
  if (!factory) return -1;
  Ref builtins(PyObject_CallMethodNoArgs(factory.get(), N.FindBuiltinsLoc));
  if (!builtins) return -1;
  // The flag stays down, so the next slice asks again; nothing has been queued yet.
  if (IsNone(builtins.get())) return 0;  // tried again later
  Ref locs(PyList_New(0));
  if (!locs) return -1;
  Ref builtin_name(PyObject_GetAttr(factory.get(), N.fBuiltinModName));
  Ref builtin_locs(builtin_name ? LocsForName(factory.get(), builtin_name.get()) : nullptr);
  if (!builtin_locs || ExtendLocs(locs.get(), builtin_locs.get(), false) < 0) return -1;
  Ref typing(PyObject_CallMethodNoArgs(factory.get(), N.GetTypingLocations));
  if (!typing || ExtendLocs(locs.get(), typing.get(), true) < 0) return -1;
  for (const char* text : {"sys", "types", "collections"}) {
    Ref name(PyUnicode_FromString(text));
    Ref found(name ? LocsForName(factory.get(), name.get()) : nullptr);
    if (!found || ExtendLocs(locs.get(), found.get(), true) < 0) return -1;
  }
  Ref scopes(PyList_New(0));
  if (!scopes) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(locs.get()); ++i) {
    Ref scope(WildcardScopeOf(PyList_GET_ITEM(locs.get(), i)));
    if (!scope || PyList_Append(scopes.get(), scope.get()) < 0) return -1;
  }
  // Through the attribute, as the environment may replace it.
  Ref priority(PyLong_FromSsize_t(gState.kTypingModulePriority));
  Ref add(priority ? PyObject_GetAttr(Self(self), N.AddScopesToPrimaryQueue) : nullptr);
  if (!add) return -1;
  Ref kwnames(PyTuple_Pack(1, S.priority));
  if (!kwnames) return -1;
  // Only the scopes and the priority are given; `first` keeps the default of the Python form,
  // which is true.
  PyObject* args[] = {scopes.get(), priority.get()};
  if (Done(PyObject_Vectorcall(add.get(), args, 1, kwnames.get())) < 0) return -1;
  // Raised last: if any look-up above fails, the next DoScans repeats the whole step instead of
  // going on without the basic modules.
  self->_fAllBasicModuleQueued = 1;
  return 0;
}

// ---------------------------------------------------------------------------
// Needs-scan and edit-line handlers.

int NeedsScanAdded(P* self, PyObject*, PyObject* needs_scan_added, PyObject* priority) {
  // The handler of the facts cache's `needs-scan-added` signal. It lets a running derived scan
  // keep the pairs of its own file, settles one priority for the rest, drops derived pairs that
  // nobody wants, and queues the others grouped by scan name. The scopes go straight into the
  // local queue: neither the helper nor the whole-file replacement of AddNeedsScanSetToQueues
  // applies.
  Ref derived_name(MgrAttr(self, N.fDerivedScanName));
  if (!derived_name) return -1;
  Ref pairs = Ref::borrow(needs_scan_added);
  PyObject* item = self->fActiveScanItem;
  if (!IsNone(item)) {
    // A whole-file derived scan that runs takes the pairs of its own file.
    Ref scope(PyObject_GetAttr(item, S.scope));
    Ref name(scope ? NameOf(scope.get()) : nullptr);
    Ref item_scan(name ? PyObject_GetAttr(item, S.scan_name) : nullptr);
    if (!item_scan) return -1;
    int whole = PyObject_RichCompareBool(name.get(), N.star, Py_EQ);
    if (whole < 0) return -1;
    if (whole) {
      const int derived = SameName(item_scan.get(), derived_name.get());
      if (derived < 0) return -1;
      if (derived) {
        Ref loc(LocOf(scope.get()));
        if (!loc) return -1;
        PyObject* scanner = PyDict_GetItemWithError(
            self->_CScanPlanner__fActiveSecondaryWholeFileScanners, loc.get());
        if (!scanner && PyErr_Occurred()) return -1;
        // The scanner answers with what is left for the queue after it has taken the pairs it will
        // handle itself. It is held meanwhile, because the call may run code that drops it from
        // its table.
        if (scanner) {
          Ref keep = Ref::borrow(scanner);
          pairs.reset(PyObject_CallMethodOneArg(keep.get(), N.FilterNeedsScan, pairs.get()));
          if (!pairs) return -1;
        }
      }
    }
  }
  Ref prio;
  // The caller's priority wins, then that of the running item, so that what a scan finds missing
  // is as urgent as the scan itself; with neither, the request counts as interactive.
  if (!IsNone(priority)) {
    prio = Ref::borrow(priority);
  } else if (!IsNone(item)) {
    prio.reset(PyObject_GetAttr(item, S.priority));
  } else {
    prio.reset(PyLong_FromSsize_t(gState.kInteractivePriority));
  }
  if (!prio) return -1;
  // Scan name -> scopes, in the order the names are first met.
  Ref groups(PyDict_New());
  Ref seen(PyDict_New());
  if (!groups || !seen) return -1;
  Ref it(PyObject_GetIter(pairs.get()));
  if (!it) return -1;
  while (Ref pair{PyIter_Next(it.get())}) {
    Ref scope, scan_name;
    if (!UnpackPair(pair.get(), scope, scan_name)) return -1;
    const int derived = SameName(scan_name.get(), derived_name.get());
    if (derived < 0) return -1;
    if (derived) {
      Ref loc(LocOf(scope.get()));
      if (!loc) return -1;
      const int want = WantsDerived(self, loc.get(), seen.get());
      if (want < 0) return -1;
      // A derived pair whose location wants no derived facts is left out; the pairs of other scans
      // are not asked about.
      if (!want) continue;
    }
    PyObject* list = PyDict_GetItemWithError(groups.get(), scan_name.get());
    if (!list) {
      if (PyErr_Occurred()) return -1;
      Ref fresh(PyList_New(0));
      if (!fresh || PyDict_SetItem(groups.get(), scan_name.get(), fresh.get()) < 0) return -1;
      // Borrowed from here on: the dictionary holds the list after `fresh` is gone.
      list = fresh.get();
    }
    if (PyList_Append(list, scope.get()) < 0) return -1;
  }
  if (PyErr_Occurred()) return -1;
  ScanQueue* q = Queue(self);
  if (!q) return -1;
  Py_ssize_t pos = 0;
  PyObject *scan_name, *scopes;
  // Both pointers are borrowed from `groups`, which is local to this call, so nothing that the
  // queue does can change the dictionary while it is walked.
  while (PyDict_Next(groups.get(), &pos, &scan_name, &scopes)) {
    if (Vt(q)->AddScanScopes(q, scopes, scan_name, prio.get(), 0) < 0) return -1;
  }
  return PVt(self)->_ScheduleIdle(self);
}

// Scans the unfinished scopes that the editing cursor has left. `_fIncompleteScansByLoc` holds the
// names of such scopes by location; all of them but the one around the new line are queued. With f
// and g unfinished and the cursor now in f, only g is queued; a line number of -1 stands for no
// line, and then both are.
int ActiveEditLinenoChanged(P* self, PyObject* ana, PyObject* new_lineno) {
  Ref loc(PyObject_GetAttr(ana, N.fLocation));
  if (!loc) return -1;
  // A plain look-up: a file without incomplete scans gets no entry.
  PyObject* names = PyDict_GetItemWithError(self->_fIncompleteScansByLoc, loc.get());
  if (!names) return PyErr_Occurred() ? -1 : 0;
  // Held, because the calls below may run code that drops the location's entry.
  Ref keep_names = Ref::borrow(names);
  Ref minus_one(PyLong_FromLong(-1));
  if (!minus_one) return -1;
  const int none = PyObject_RichCompareBool(new_lineno, minus_one.get(), Py_EQ);
  if (none < 0) return -1;
  // None equals no scope name, so when no line is active the comparison in the loop skips nothing.
  Ref current = Ref::borrow(Py_None);
  if (!none) {
    current.reset(PyObject_CallMethodOneArg(ana, N.FindScopeContainingLine, new_lineno));
    if (!current) return -1;
  }
  Ref symrec_mod(ModuleAttr(N.symrec));
  if (!symrec_mod) return -1;
  Ref scopes(PyList_New(0));
  if (!scopes) return -1;
  Ref it(PyObject_GetIter(keep_names.get()));
  if (!it) return -1;
  while (Ref name{PyIter_Next(it.get())}) {
    const int same = PyObject_RichCompareBool(name.get(), current.get(), Py_EQ);
    if (same < 0) return -1;
    if (same) continue;
    Ref scope(PyObject_CallMethodObjArgs(symrec_mod.get(), N.Scope, loc.get(), name.get(), nullptr));
    if (!scope || PyList_Append(scopes.get(), scope.get()) < 0) return -1;
  }
  if (PyErr_Occurred()) return -1;
  // Still inside the only unfinished scope: nothing is queued and the memory of past scans stays
  // as it is.
  if (PyList_GET_SIZE(scopes.get()) == 0) return 0;
  // The scans asked for here must not be skipped as too recent.
  if (DropKey(self->_fLastScanCompleted, loc.get()) < 0 || ClearPolicyForLoc(self, loc.get()) < 0 ||
      PVt(self)->_ClearScanFailuresForLoc(self, loc.get()) < 0) {
    return -1;
  }
  Ref priority(PyLong_FromSsize_t(gState.kInteractivePriority));
  if (!priority) return -1;
  return PVt(self)->AddScopesToPrimaryQueue(self, scopes.get(), 1, priority.get());
}

// ---------------------------------------------------------------------------
// Maintenance, failures and membership.

int RemoveLocationsFromQueue(P* self, PyObject* to_remove) {
  // Anything that is not a set is made into one first, which also lets a one-shot iterable
  // through. No scan name is passed to the queue, so the removal is not narrowed to one kind of
  // scan. Scanners in flight are not touched here.
  Ref locs = Ref::borrow(to_remove);
  if (!PyAnySet_Check(to_remove)) {
    locs.reset(PyFrozenSet_New(to_remove));
    if (!locs) return -1;
  }
  ScanQueue* q = Queue(self);
  return q ? Vt(q)->RemoveAllForLocations(q, locs.get(), nullptr, 1) : -1;
}

// The queue keeps the items parked on scanners over a Clear; a flush drops them, and
// the waiter records with their connections, so that no old scan comes back.
int DropParkedItems(P* self, ScanQueue* q) {
  // Walks a copy, since DropWaitingForData takes items out of the very set that is being walked.
  Ref parked(PySequence_List(q->_fScanItemsWaitingForData));
  if (!parked) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parked.get()); ++i) {
    if (Vt(q)->DropWaitingForData(q, PyList_GET_ITEM(parked.get(), i)) < 0) return -1;
  }
  if (!PyDict_Check(self->_fScannerWaiters)) return 0;
  // Copied and emptied before the first `disconnect`, so that code run by it finds no record left
  // to release. The copy keeps scanners and records alive for the loop.
  Ref waiters(PyDict_Items(self->_fScannerWaiters));
  if (!waiters) return -1;
  PyDict_Clear(self->_fScannerWaiters);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(waiters.get()); ++i) {
    PyObject* entry = PyList_GET_ITEM(waiters.get(), i);
    PyObject* scanner = PyTuple_GET_ITEM(entry, 0);
    PyObject* record = PyTuple_GET_ITEM(entry, 1);
    // A record that is not a pair has no handler to disconnect and is only dropped.
    if (!PyTuple_Check(record) || PyTuple_GET_SIZE(record) != 2) continue;
    PyObject* handler = PyTuple_GET_ITEM(record, 1);
    if (!IsNone(handler) &&
        Done(PyObject_CallMethodOneArg(scanner, N.disconnect, handler)) < 0) {
      return -1;
    }
  }
  return 0;
}

// Takes the planner back to having no work and no memory of past work: the burst, the files to be
// examined, the queue, the completion and check times, the failure counts and all that is bound
// for the helper. The tables of scanners in flight are left as they are, so a scan queued again
// later goes on with its scanner.
int FlushQueue(P* self) {
  // The burst ends here: collection must not stay off until some later burst ends.
  if (!IsNone(self->_fIdleProcId)) {
    if (RemoveRegistration(self->_fIdleProcId, S.idle_remove) < 0 ||
        PVt(self)->_ResumeGc(self) < 0 || Emit(self, N.end) < 0) {
      return -1;
    }
  }
  if (RemoveRegistration(self->_fPendingParseablesIdle, S.idle_remove) < 0 ||
      PyList_SetSlice(self->_fPendingParseables, 0, PY_SSIZE_T_MAX, nullptr) < 0) {
    return -1;
  }
  ScanQueue* q = Queue(self);
  if (!q || Vt(q)->Clear(q) < 0 || DropParkedItems(self, q) < 0) return -1;
  // Without these times each file counts as never checked and never scanned, so neither the
  // minimum interval of DoScans nor the comparison in AddImportEquivsToQueue holds back new scans.
  PyDict_Clear(self->_fLastScanCompleted);
  PyDict_Clear(self->_fMTimeAtLastWholeFileCheck);
  _CDerivedRefinementPolicy* policy = Policy(self);
  if (!policy || PolicyVt(policy)->Clear(policy) < 0) return -1;
  PyDict_Clear(self->_fScanFailureCounts);
  // The next DoScans queues the basic modules again, as their scans were just dropped with the
  // rest.
  self->_fAllBasicModuleQueued = 0;
  self->fWaitingForRemote = 0;
  if (!IsNone(self->fCacheMgr) &&
      Done(PyObject_CallMethodNoArgs(self->fCacheMgr, N._ClearEOLBlindCacheAndScans)) < 0) {
    return -1;
  }
  // Emptied together with both pending tables: a location left in the set would keep QueuesEmpty
  // and LocationInScanQueues reporting work that is no longer coming.
  if (PySet_Clear(self->_fLocsQueuedInHelper) < 0) return -1;
  PyDict_Clear(self->_fPendingHelperPairsFirst);
  PyDict_Clear(self->_fPendingHelperPairsLast);
  if (RemoveRegistration(self->_fHelperFlushIdleTag, S.idle_remove) < 0) return -1;
  Ref proxy(MgrAttr(self, N.fHelperProcessProxy));
  if (!proxy) return -1;
  if (IsNone(proxy.get())) return 0;
  Ref flush(PyObject_GetAttr(proxy.get(), N.FlushQueue));
  Ref kwnames(flush ? PyTuple_Pack(1, N.callback) : nullptr);
  if (!kwnames) return -1;
  // No positional argument: the single entry is the value of the keyword `callback`.
  PyObject* args[] = {Py_None};
  return Done(PyObject_Vectorcall(flush.get(), args, 0, kwnames.get()));
}

int ClearScanFailuresForLoc(P* self, PyObject* loc) {
  // Called for every text change, while failures are rare, so the usual case ends here without a
  // walk.
  if (PyDict_GET_SIZE(self->_fScanFailureCounts) == 0) return 0;
  // The keys are (scope, scan name) pairs, so a location cannot be looked up directly and each
  // key's scope is asked. The keys are copied because the loop deletes entries.
  Ref keys(PyDict_Keys(self->_fScanFailureCounts));
  if (!keys) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    PyObject* key = PyList_GET_ITEM(keys.get(), i);
    if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) < 1) continue;
    Ref key_loc(LocOf(PyTuple_GET_ITEM(key, 0)));
    if (!key_loc) return -1;
    const int same = PyObject_RichCompareBool(key_loc.get(), loc, Py_EQ);
    if (same < 0 || (same && PyDict_DelItem(self->_fScanFailureCounts, key) < 0)) return -1;
  }
  return 0;
}

// Forgets the check time, the completion times, the policy's memory and the failure counts of each
// location. Dropping the check time is what sets it apart from the handler of text changes: the
// file's modification time then counts as unseen, so an import of it queues it again. It stands
// outside the method table and is called directly by OnModified.
PyObject* ClearLastScanInfo(PyObject* o, PyObject* loc_iterable) {
  auto* self = reinterpret_cast<P*>(o);
  Ref it(PyObject_GetIter(loc_iterable));
  if (!it) return nullptr;
  while (Ref loc{PyIter_Next(it.get())}) {
    if (DropKey(self->_fMTimeAtLastWholeFileCheck, loc.get()) < 0 ||
        DropKey(self->_fLastScanCompleted, loc.get()) < 0 ||
        ClearPolicyForLoc(self, loc.get()) < 0 ||
        PVt(self)->_ClearScanFailuresForLoc(self, loc.get()) < 0) {
      return nullptr;
    }
  }
  return PyErr_Occurred() ? nullptr : Py_NewRef(Py_None);
}

// Writes `line` to the interpreter's standard output.
int WriteStdout(PyObject* line) {
  PyObject* out = PySys_GetObject("stdout");  // borrowed
  if (!out) {
    PyErr_SetString(PyExc_RuntimeError, "lost sys.stdout");
    return -1;
  }
  // Held, as writing may run code that replaces sys.stdout and so frees the borrowed object.
  Ref keep_out = Ref::borrow(out);
  return Done(PyObject_CallMethodOneArg(keep_out.get(), N.write, line));
}

// Counts persist over successes: only a change of the file, or a flush, clears them.
int RecordScanFailure(P* self, PyObject* scan_item) {
  // Counts one more failure for the item's (scope, scan name) pair. With a limit of 3 the first
  // two failures return 0 and the third returns 1; since the count is kept, each later failure of
  // the pair returns 1 as well. -2 means that the counting itself failed.
  Ref scope(PyObject_GetAttr(scan_item, S.scope));
  Ref scan_name(scope ? PyObject_GetAttr(scan_item, S.scan_name) : nullptr);
  Ref key(scan_name ? PyTuple_Pack(2, scope.get(), scan_name.get()) : nullptr);
  if (!key) return -2;
  PyObject* old = PyDict_GetItemWithError(self->_fScanFailureCounts, key.get());
  if (!old && PyErr_Occurred()) return -2;
  Py_ssize_t count = 0;
  if (old) {
    // Python code can reach the dictionary, so a stored value that is no integer raises here
    // instead of being taken for a count.
    count = PyNumber_AsSsize_t(old, PyExc_OverflowError);
    if (count == -1 && PyErr_Occurred()) return -2;
  }
  ++count;
  Ref stored(PyLong_FromSsize_t(count));
  if (!stored || PyDict_SetItem(self->_fScanFailureCounts, key.get(), stored.get()) < 0) {
    return -2;
  }
  if (count < gState.kMaxScanFailures) return 0;
  Ref line(PyUnicode_FromFormat("Abandoning scan of %R (%S) after %zd failures\n", scope.get(),
                                scan_name.get(), count));
  if (!line || WriteStdout(line.get()) < 0) return -2;
  Ref loc(LocOf(scope.get()));
  if (!loc) return -2;
  // Records the scan as done in the facts cache although it failed, so that what is recorded there
  // no longer asks for it.
  if (Done(PyObject_CallMethodObjArgs(self->_fInfoCache, N.ChangeScansDone, loc.get(),
                                      scan_name.get(), Py_True, nullptr)) < 0) {
    return -2;
  }
  return 1;
}

// `scan_name_attr` names the manager's attribute that holds the scan name, not the scan name
// itself; null asks about scans of any name. The answer is 1, 0 or -2.
int InQueue(P* self, PyObject* loc, PyObject* scan_name_attr) {
  ScanQueue* q = Queue(self);
  if (!q) return -2;
  if (!scan_name_attr) return Vt(q)->LocationInQueue(q, loc, nullptr);
  Ref scan_name(MgrAttr(self, scan_name_attr));
  return scan_name ? Vt(q)->LocationInQueue(q, loc, scan_name.get()) : -2;
}

// Like the function for derived scans below it, this looks at the local queue alone; files held by
// the helper process are only seen by LocationInScanQueues.
int LocationInPrimaryScanQueue(P* self, PyObject* loc) {
  return InQueue(self, loc, N.fPrimaryScanName);
}
int LocationInSecondaryScanQueue(P* self, PyObject* loc) {
  return InQueue(self, loc, N.fDerivedScanName);
}

// Locations in the helper process, or waiting to go there, count as queued: the
// analysis is still to come.
int LocationInScanQueues(P* self, PyObject* loc) {
  const int queued = InQueue(self, loc, nullptr);
  // Returns a hit and a failure alike; only a plain 0 goes on to the helper's sets.
  if (queued != 0) return queued;
  // A set and two dictionaries keyed by location: the containment test reads all three in the same
  // way.
  for (PyObject* held : {self->_fLocsQueuedInHelper, self->_fPendingHelperPairsFirst,
                         self->_fPendingHelperPairsLast}) {
    const int in = PySequence_Contains(held, loc);
    if (in != 0) return in < 0 ? -2 : 1;
  }
  return 0;
}

// Abandons the secondary scanners of `table` whose inputs depend on `locs`.
int AbandonIn(P* self, PyObject* table, PyObject* locs, const char* message) {
  // A copy of the items, because the loop removes entries and the scanners' calls may run code
  // that does so too. The key and the scanner are borrowed from that copy.
  Ref items(PyDict_Items(table));
  if (!items) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* key = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 0);
    PyObject* scanner = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 1);
    Ref depends(PyObject_CallMethodObjArgs(scanner, N.DependsOnLocs, locs, Py_None, nullptr));
    const int dep = depends ? PyObject_IsTrue(depends.get()) : -1;
    if (dep < 0) return -1;
    if (!dep) continue;
    // Out of the table before it is destroyed, so that no later slice can pick up a dead scanner.
    // The next look-up finds none and makes a new one.
    if (Log(self, message, key) < 0 || DropKey(table, key) < 0 ||
        Done(PyObject_CallMethodNoArgs(scanner, S.destroy)) < 0) {
      return -1;
    }
  }
  return 0;
}

// The queue items stay: the next slice starts those scans again with new scanners.
int AbandonScansDependingOnLocs(P* self, PyObject* locs) {
  if (AbandonIn(self, self->_CScanPlanner__fActiveSecondaryWholeFileScanners, locs,
                "Abandoning whole file secondary scan of %r: dep changed") < 0) {
    return -1;
  }
  return AbandonIn(self, self->_CScanPlanner__fActiveSecondarySingleRegionScanners, locs,
                   "Abandoning secondary scan of %r: dep changed");
}

// ---------------------------------------------------------------------------
// Running one queue item: the four runners, the shared failure handling, and the
// release of items parked on a scanner.

// The regionscan attribute `name` (new reference).
PyObject* ScanModuleAttr(PyObject* name) {
  Ref regionscan(ModuleAttr(N.regionscan));
  return regionscan ? PyObject_GetAttr(regionscan.get(), name) : nullptr;
}

// Whether a scan state ends the scanner's work (finished or abandoned): 1, 0, -1.
int ScanIsThrough(PyObject* state) {
  // States are compared by identity with the two constants of the regionscan module, so a scanner
  // must return those very objects. Any other state, waiting and out of time among them, answers
  // 0.
  Ref finished(ScanModuleAttr(N.kFinishedScanning));
  Ref abandoned(finished ? ScanModuleAttr(N.kScanAbandoned) : nullptr);
  if (!abandoned) return -1;
  return state == finished.get() || state == abandoned.get();
}

// Calls the scanner's Scan with the slice's end (new reference to the state).
PyObject* RunScanner(PyObject* scanner, double end_time) {
  Ref deadline(PyFloat_FromDouble(end_time));
  return deadline ? PyObject_CallMethodOneArg(scanner, N.Scan, deadline.get()) : nullptr;
}

// The scanner stored under `key` in `table` (new reference), None-less: null with no
// exception when there is none.
PyObject* ScannerIn(PyObject* table, PyObject* key) {
  // A reference of the caller's own: the step that follows may drop the table's entry while the
  // scanner is still in use. With null, PyErr_Occurred tells a failed look-up from a missing
  // scanner.
  PyObject* found = PyDict_GetItemWithError(table, key);
  return found ? Py_NewRef(found) : nullptr;
}

// Gives the items parked on `scanner` back to the queue. It runs as the handler of the scanner's
// state signal, connected by WaitForScannerToBeReady, and from the code that ends a scan, so it
// may come twice for one scanner; the second call finds no record and does nothing.
int ReleaseScannerWaiters(P* self, PyObject* scanner) {
  if (!PyDict_Check(self->_fScannerWaiters)) return 0;
  PyObject* entry = nullptr;
  // Taken out before anything else is done, so that a call coming back in from the queue or from
  // `disconnect` sees no record. The popped reference is owned by `keep`.
  const int had = PyDict_Pop(self->_fScannerWaiters, scanner, &entry);
  if (had <= 0) return had;
  Ref keep(entry);
  if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 2 ||
      !PyDict_Check(PyTuple_GET_ITEM(entry, 0))) {
    PyErr_SetString(PyExc_TypeError, "a scanner's waiters are a pair (items dict, handler)");
    return -1;
  }
  Ref parked(PyDict_Values(PyTuple_GET_ITEM(entry, 0)));
  ScanQueue* q = parked ? Queue(self) : nullptr;
  if (!q) return -1;
  // Each item may run again from here on; the scanner stays in its table, so the next slice
  // resumes it.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parked.get()); ++i) {
    if (Vt(q)->FinishedWaitingForData(q, PyList_GET_ITEM(parked.get(), i)) < 0) return -1;
  }
  PyObject* handler = PyTuple_GET_ITEM(entry, 1);
  if (!IsNone(handler) && Done(PyObject_CallMethodOneArg(scanner, N.disconnect, handler)) < 0) {
    return -1;
  }
  // The burst may have ended while the items were waiting, because RunSlice does not count them as
  // ready work.
  return PVt(self)->_ScheduleIdle(self);
}

// Takes a through scanner out of its table, gives back the items parked on it and
// destroys it.
int RetireScanner(P* self, PyObject* table, PyObject* key, PyObject* scanner) {
  // Held, since the table may own the last reference. The order matters: the parked items are
  // released and their handler disconnected while the scanner is still alive, and only then is it
  // destroyed.
  Ref keep = Ref::borrow(scanner);
  if (DropKey(table, key) < 0 ||
      PVt(self)->_CScanPlanner__ReleaseScannerWaiters(self, scanner) < 0) {
    return -1;
  }
  return Done(PyObject_CallMethodNoArgs(scanner, S.destroy));
}

// Calls `fn` with the positional `args` and the keyword pairs `kw`.
PyObject* CallWithKeywords(PyObject* fn, std::initializer_list<PyObject*> args,
                           std::initializer_list<std::pair<PyObject*, PyObject*>> kw) {
  // Room for eight values, positional and keyword together; the longest call here passes five.
  // Nothing checks the bound, so a longer call needs a larger array. The values are borrowed and
  // must not be null.
  PyObject* all[8];
  Py_ssize_t n = 0;
  for (PyObject* a : args) all[n++] = a;
  Ref kwnames(PyTuple_New(static_cast<Py_ssize_t>(kw.size())));
  if (!kwnames) return nullptr;
  Py_ssize_t k = 0;
  for (const auto& [name, value] : kw) {
    // Filling a tuple slot takes over a reference, hence the new one for each interned name. The
    // keyword values follow the positional ones in `all`, in the order of `kwnames`, as the
    // vectorcall convention asks.
    PyTuple_SET_ITEM(kwnames.get(), k++, Py_NewRef(name));
    all[n++] = value;
  }
  return PyObject_Vectorcall(fn, all, static_cast<Py_ssize_t>(args.size()), kwnames.get());
}

// The follow-ups of a finished whole-file primary scan: the modules it imports, the
// file's secondary locations, and its own derived scan, all at the item's priority.
int QueueWholeFileFollowUps(P* self, PyObject* loc, PyObject* priority) {
  // GetAllImports takes a list of locations, so the one file is wrapped.
  Ref one(PyList_New(1));
  if (!one) return -1;
  PyList_SET_ITEM(one.get(), 0, Py_NewRef(loc));
  Ref imports(PyObject_CallMethodOneArg(self->_fInfoCache, N.GetAllImports, one.get()));
  Ref seq(imports ? PySequence_Fast(imports.get(), "imports are a sequence of pairs") : nullptr);
  if (!seq) return -1;
  Ref equivs(PyList_New(0));
  if (!equivs) return -1;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    // The last element of each pair is the import info bytes. The location before it is known
    // here, so only the bytes are collected.
    Ref last(PySequence_GetItem(PySequence_Fast_GET_ITEM(seq.get(), i), -1));
    if (!last || PyList_Append(equivs.get(), last.get()) < 0) return -1;
  }
  Ref dirloc(PyObject_CallMethodNoArgs(loc, N.GetParentDir));
  Ref follow(dirloc ? PyObject_GetAttr(Self(self), N._CScanPlanner__AddImportEquivsToQueue)
                    : nullptr);
  if (!follow) return -1;
  // The imports are resolved relative to the file's own directory. The method is looked up on the
  // planner and not called directly, so the Python form is the one that runs.
  PyObject* args[] = {equivs.get(), dirloc.get(), priority};
  if (Done(PyObject_Vectorcall(follow.get(), args, 3, nullptr)) < 0) return -1;
  Ref factory(MgrAttr(self, N.fAnalysisFactory));
  Ref secondary(factory ? PyObject_CallMethodOneArg(factory.get(), N.GetSecondaryLocations, loc)
                        : nullptr);
  if (!secondary) return -1;
  const Py_ssize_t count = PyObject_Length(secondary.get());
  if (count < 0) return -1;
  // The scans of secondary locations are primary whole-file scans of their own and bring the same
  // follow-ups when they finish.
  if (count > 0) {
    Ref scopes(PyList_New(0));
    Ref it(scopes ? PyObject_GetIter(secondary.get()) : nullptr);
    if (!it) return -1;
    while (Ref other{PyIter_Next(it.get())}) {
      Ref scope(WildcardScopeOf(other.get()));
      if (!scope || PyList_Append(scopes.get(), scope.get()) < 0) return -1;
    }
    if (PyErr_Occurred() ||
        PVt(self)->AddScopesToPrimaryQueue(self, scopes.get(), 1, priority) < 0) {
      return -1;
    }
  }
  // The file's own derived scan comes last, when its imports have already been queued.
  // AddScopesToSecondaryQueue leaves it out if the location wants no derived facts.
  Ref own(WildcardScopeOf(loc));
  Ref own_list(own ? PyList_New(1) : nullptr);
  if (!own_list) return -1;
  PyList_SET_ITEM(own_list.get(), 0, own.release());
  return PVt(self)->AddScopesToSecondaryQueue(self, own_list.get(), 1, priority);
}

// A new primary scanner of the class `cls_name` over `args`, with the incomplete
// scopes of `loc` and the planner's log.
PyObject* NewPrimaryScanner(P* self, PyObject* cls_name, std::initializer_list<PyObject*> args,
                            PyObject* loc) {
  // Item access on the defaultdict makes an empty set for a new location. The scanner gets the
  // very set that the table keeps, so the names it adds or removes are what
  // ActiveEditLinenoChanged reads later, with no copying back. DoPrimaryWholeFileScan removes a
  // set that ends up empty.
  Ref incomplete(PyObject_GetItem(self->_fIncompleteScansByLoc, loc));
  Ref cls(incomplete ? ScanModuleAttr(cls_name) : nullptr);
  if (!cls) return nullptr;
  return CallWithKeywords(cls.get(), args,
                          {{N.incomplete_scope_set, incomplete.get()}, {N.log, self->fLog}});
}

// One slice of a primary scanner: 1 while it runs on (a scanner waiting for data has
// the item parked on it), 0 when it is through with `*state` its last state, -2.
int StepPrimaryScanner(P* self, PyObject* scanner, PyObject* scan_item, double end_time,
                       Ref* state) {
  state->reset(RunScanner(scanner, end_time));
  Ref waiting(*state ? ScanModuleAttr(N.kWaitingForData) : nullptr);
  if (!waiting) return -2;
  // A scanner that lacks data gets its item parked, so the queue does not offer it again before
  // the scanner reports a change. One that merely ran out of time parks nothing: its item stays at
  // the front for the next slice.
  if (state->get() == waiting.get()) {
    return PVt(self)->_WaitForScannerToBeReady(self, scanner, scan_item) < 0 ? -2 : 1;
  }
  const int through = ScanIsThrough(state->get());
  return through < 0 ? -2 : !through;
}

// Runs one slice of a whole-file scan. The scanner lives in the table under its location between
// slices, so the first call makes it and later ones go on where it stopped. When it is through it
// is retired, and the imports, the secondary files and the derived scan are queued. Returns 1 to
// go on, 0 when done, -2 on failure.
int DoPrimaryWholeFileScan(P* self, PyObject* scan_item, double end_time) {
  Ref scope(PyObject_GetAttr(scan_item, S.scope));
  Ref loc(scope ? LocOf(scope.get()) : nullptr);
  if (!loc) return -2;
  PyObject* table = self->_CScanPlanner__fActivePrimaryWholeFileScanners;
  Ref scanner(ScannerIn(table, loc.get()));
  if (!scanner) {
    if (PyErr_Occurred()) return -2;
    Ref scan_name(PyObject_GetAttr(scan_item, S.scan_name));
    if (!scan_name) return -2;
    scanner.reset(NewPrimaryScanner(self, N.CWholeFilePrimaryScanner,
                                    {loc.get(), scan_name.get()}, loc.get()));
    if (!scanner || PyDict_SetItem(table, loc.get(), scanner.get()) < 0 ||
        Log(self, "Starting primary whole file scan: %r", loc.get()) < 0) {
      return -2;
    }
  }
  Ref state;
  const int running = StepPrimaryScanner(self, scanner.get(), scan_item, end_time, &state);
  // Passes on 1 (more to do, or parked) and -2; only a scanner that is through goes further.
  if (running != 0) return running;
  if (Log(self, "Finished primary whole file scan: %r", loc.get()) < 0 ||
      RetireScanner(self, table, loc.get(), scanner.get()) < 0) {
    return -2;
  }
  Ref abandoned(ScanModuleAttr(N.kScanAbandoned));
  if (!abandoned) return -2;
  // An abandoned scan is done as far as the queue is concerned, but gives rise to no follow-ups.
  if (state.get() == abandoned.get()) return 0;
  // A file whose every scope is complete keeps no entry.
  PyObject* left = PyDict_GetItemWithError(self->_fIncompleteScansByLoc, loc.get());
  if (!left && PyErr_Occurred()) return -2;
  // The table's entry came from making the scanner. Removing an empty set keeps it to the files
  // that do have unfinished scopes, so that most cursor moves end at the first look-up.
  if (left) {
    const Py_ssize_t n = PyObject_Length(left);
    if (n < 0 || (n == 0 && PyDict_DelItem(self->_fIncompleteScansByLoc, loc.get()) < 0)) {
      return -2;
    }
  }
  Ref priority(PyObject_GetAttr(scan_item, S.priority));
  if (!priority || QueueWholeFileFollowUps(self, loc.get(), priority.get()) < 0) return -2;
  return 0;
}

// The derived counterpart. It asks on every slice whether derived facts are still wanted and
// counts as done when they are not. It has neither follow-ups nor parked items to release, so it
// drops and destroys the scanner itself instead of using RetireScanner.
int DoSecondaryWholeFileScan(P* self, PyObject* scan_item, double end_time) {
  Ref scope(PyObject_GetAttr(scan_item, S.scope));
  Ref loc(scope ? LocOf(scope.get()) : nullptr);
  if (!loc) return -2;
  const int want = WantsDerived(self, loc.get());
  if (want <= 0) return want < 0 ? -2 : 0;
  PyObject* table = self->_CScanPlanner__fActiveSecondaryWholeFileScanners;
  Ref scanner(ScannerIn(table, loc.get()));
  if (!scanner) {
    if (PyErr_Occurred()) return -2;
    Ref scan_name(PyObject_GetAttr(scan_item, S.scan_name));
    Ref cls(scan_name ? ScanModuleAttr(N.CWholeFileSecondaryScanner) : nullptr);
    if (!cls) return -2;
    scanner.reset(
        PyObject_CallFunctionObjArgs(cls.get(), loc.get(), scan_name.get(), self->fLog, nullptr));
    if (!scanner || PyDict_SetItem(table, loc.get(), scanner.get()) < 0 ||
        Log(self, "Starting secondary whole file scan: %r", loc.get()) < 0) {
      return -2;
    }
  }
  // Waiting for data parks nothing: the item stays queued and resumes the scanner.
  Ref state(RunScanner(scanner.get(), end_time));
  const int through = state ? ScanIsThrough(state.get()) : -1;
  if (through <= 0) return through < 0 ? -2 : 1;
  if (Log(self, "Finished secondary whole file scan: %r", loc.get()) < 0 ||
      DropKey(table, loc.get()) < 0 ||
      Done(PyObject_CallMethodNoArgs(scanner.get(), S.destroy)) < 0) {
    return -2;
  }
  return 0;
}

// The key of a single-scope secondary scan: (location, scope name).
PyObject* SingleScopeKey(PyObject* scope) {
  // A tuple and not the scope object: the log line of an abandoned scan shows this key, and
  // DoSecondarySingleScopeScan reads the location back from it.
  Ref loc(LocOf(scope));
  Ref name(loc ? NameOf(scope) : nullptr);
  return name ? PyTuple_Pack(2, loc.get(), name.get()) : nullptr;
}

// Takes a scope and not a queue item, because TryToScanNow runs it too, outside the queue. Both
// callers share one table of scanners, so a derived scan started on demand and cut by its deadline
// is continued by the idle loop.
int DoSecondarySingleScopeScan(P* self, PyObject* scope, double end_time) {
  Ref key(SingleScopeKey(scope));
  if (!key) return -2;
  const int want = WantsDerived(self, PyTuple_GET_ITEM(key.get(), 0));
  if (want <= 0) return want < 0 ? -2 : 0;
  Ref record(PyObject_CallMethodOneArg(self->_fInfoCache, N.GetScopeRec, scope));
  if (!record) return -2;
  // Derived facts refine a stored record. Without one there is nothing to refine, and the scan
  // counts as done.
  if (IsNone(record.get())) return 0;
  PyObject* table = self->_CScanPlanner__fActiveSecondarySingleRegionScanners;
  Ref scanner(ScannerIn(table, key.get()));
  if (!scanner) {
    if (PyErr_Occurred()) return -2;
    Ref cls(ScanModuleAttr(N.CSingleScopeSecondaryScanner));
    if (!cls) return -2;
    scanner.reset(PyObject_CallFunctionObjArgs(cls.get(), record.get(), self->fLog, Py_None,
                                               self->fAnaMgr, nullptr));
    if (!scanner || PyDict_SetItem(table, key.get(), scanner.get()) < 0) return -2;
  }
  Ref state(RunScanner(scanner.get(), end_time));
  const int through = state ? ScanIsThrough(state.get()) : -1;
  // Out of time and waiting for data both return 1 here, with the scanner kept for the next slice.
  if (through <= 0) return through < 0 ? -2 : 1;
  if (Done(PyObject_CallMethodNoArgs(scanner.get(), S.destroy)) < 0 ||
      DropKey(table, key.get()) < 0) {
    return -2;
  }
  return 0;
}

PyObject* GetAnalysis(P* self, PyObject* loc, int create) {
  // None stands for no cache manager as well as for a file whose analysis is not a
  // CPySourceAnalysis, so callers have one case to test. `create` is passed on and decides whether
  // an analysis may be made for the question.
  if (IsNone(self->fCacheMgr)) return Py_NewRef(Py_None);
  Ref ana(PyObject_CallMethodObjArgs(self->fCacheMgr, N.GetAnalysis, loc,
                                     create ? Py_True : Py_False, nullptr));
  Ref cls(ana ? ClassOf(N.analysis, N.CPySourceAnalysis) : nullptr);
  if (!cls) return nullptr;
  const int is = PyObject_IsInstance(ana.get(), cls.get());
  if (is < 0) return nullptr;
  return is ? ana.release() : Py_NewRef(Py_None);
}

// Whether `loc` is an instance of the location module's class `name`, as text; a
// class the environment does not have counts as false.
PyObject* IsLocationKind(PyObject* loc, const char* name) {
  // Gives the words True and False for the trace line. A class that the location module lacks
  // answers False instead of raising, since the optional look-up sets no exception for a missing
  // attribute.
  Ref mod(ModuleAttr(S.location));
  if (!mod) return nullptr;
  PyObject* cls = nullptr;
  if (PyObject_GetOptionalAttrString(mod.get(), name, &cls) < 0) return nullptr;
  Ref keep(cls);
  const int is = cls ? PyObject_IsInstance(loc, cls) : 0;
  if (is < 0) return nullptr;
  return PyUnicode_FromString(is ? "True" : "False");
}

// The memory-trace line of a scanner that starts holding parked items.
int PrintWaitLine(P* self, PyObject* scanner, PyObject* scope, PyObject* scan_name) {
  // Each step runs only when the one before gave a result, so the single test of `mapped` below
  // covers the whole chain. The count at the end of the line includes this scanner, as its record
  // is stored before the line is printed.
  Ref loc(LocOf(scope));
  Ref name(loc ? NameOf(scope) : nullptr);
  Ref url(name ? PyObject_GetAttr(loc.get(), N.fUrl) : nullptr);
  Ref remote(url ? IsLocationKind(loc.get(), "CRemoteFileLocation") : nullptr);
  Ref mapped(remote ? IsLocationKind(loc.get(), "CMappedFileLocation") : nullptr);
  PyObject* async_answer = nullptr;
  if (!mapped || CallModule(S.location, S.IsAsyncInspectLocation, loc.get(), &async_answer) < 0) {
    return -1;
  }
  Ref async_inspect(async_answer);
  Ref ready(PyObject_CallMethodNoArgs(loc.get(), N.IsReady));
  if (!ready) return -1;
  Ref line(PyUnicode_FromFormat(
      "scanplan: WAIT scanner=%s loc=%S scope=%R scan=%R remote=%S mapped=%S "
      "async_inspect=%S ready=%S scanners_waiting=%zd\n",
      Py_TYPE(scanner)->tp_name, url.get(), name.get(), scan_name, remote.get(), mapped.get(),
      async_inspect.get(), ready.get(), PyDict_GET_SIZE(self->_fScannerWaiters)));
  return line ? WriteStdout(line.get()) : -1;
}

// One record and one release handler per scanner, one parked item per (scope, scan
// name): a newer item replaces the older, which leaves the waiting set for good.
int WaitForScannerToBeReady(P* self, PyObject* scanner, PyObject* scan_item) {
  // Parks an item on a scanner that waits for data. `_fScannerWaiters` maps the scanner to a pair:
  // the parked items by (scope, scan name) and the id of the signal handler that will release
  // them. The handler is connected with the first item only.
  Ref scope(PyObject_GetAttr(scan_item, S.scope));
  Ref scan_name(scope ? PyObject_GetAttr(scan_item, S.scan_name) : nullptr);
  Ref key(scan_name ? PyTuple_Pack(2, scope.get(), scan_name.get()) : nullptr);
  ScanQueue* q = key ? Queue(self) : nullptr;
  if (!q) return -1;
  PyObject* record = PyDict_GetItemWithError(self->_fScannerWaiters, scanner);
  if (!record && PyErr_Occurred()) return -1;
  Ref parked;
  if (record) {
    if (!PyTuple_Check(record) || PyTuple_GET_SIZE(record) != 2 ||
        !PyDict_Check(PyTuple_GET_ITEM(record, 0))) {
      PyErr_SetString(PyExc_TypeError, "a scanner's waiters are a pair (items dict, handler)");
      return -1;
    }
    // The record's own dictionary and not a copy: an item added below is seen by the release.
    parked = Ref::borrow(PyTuple_GET_ITEM(record, 0));
  } else {
    parked.reset(PyDict_New());
    Ref release(parked ? PyObject_GetAttr(Self(self), N._CScanPlanner__ReleaseScannerWaiters)
                       : nullptr);
    // Connected before the record is stored, because the record carries the handler id that
    // ReleaseScannerWaiters and DropParkedItems need for disconnecting.
    Ref handler(release ? PyObject_CallMethodObjArgs(scanner, S.connect_while_alive,
                                                     N.scan_state_changed, release.get(),
                                                     Self(self), nullptr)
                        : nullptr);
    Ref entry(handler ? PyTuple_Pack(2, parked.get(), handler.get()) : nullptr);
    if (!entry || PyDict_SetItem(self->_fScannerWaiters, scanner, entry.get()) < 0) return -1;
    if (gState._gMemTraceEnabled &&
        PrintWaitLine(self, scanner, scope.get(), scan_name.get()) < 0) {
      return -1;
    }
  }
  PyObject* older = PyDict_GetItemWithError(parked.get(), key.get());
  if (!older && PyErr_Occurred()) return -1;
  // The same item parked again needs no exchange. A different one for the same key takes its
  // place: after item A and then item B, the waiting set holds B alone, so the scan runs once when
  // the data is there.
  if (older && older != scan_item) {
    Ref keep = Ref::borrow(older);
    if (Vt(q)->DropWaitingForData(q, keep.get()) < 0) return -1;
  }
  if (PyDict_SetItem(parked.get(), key.get(), scan_item) < 0) return -1;
  // Last, when the record can already be found: an item that waited without being in a record
  // would not be given back by the release.
  return Vt(q)->StartWaitingForData(q, scan_item);
}

// The instance scope whose record follows the scanned scope: a class's own, or that
// of the class holding a method; None for other scopes.
PyObject* InstanceScopeForScanner(P*, PyObject* scanner, PyObject* scope) {
  // Only a CScope or None is accepted, as the calls below use a scope's methods.
  if (!IsNone(scope) && !PyObject_TypeCheck(scope, symrec::gShared.scope.type)) {
    extkit::RaiseExpected("CScope or None", scope);
    return nullptr;
  }
  Ref def(PyObject_GetAttr(scanner, N.fScopeDef));
  if (!def) return nullptr;
  // A scanner that has not found its scope's definition cannot tell a class from a function, and
  // no instance record follows.
  if (IsNone(def.get())) return Py_NewRef(Py_None);
  Ref type(PyObject_GetAttr(def.get(), N.fType));
  Ref stmtline_mod(type ? ModuleAttr(N.stmtline) : nullptr);
  Ref class_def(stmtline_mod ? PyObject_GetAttr(stmtline_mod.get(), N.kClassDef) : nullptr);
  if (!class_def) return nullptr;
  const int is_class = PyObject_RichCompareBool(type.get(), class_def.get(), Py_EQ);
  if (is_class < 0) return nullptr;
  // Scanning class C answers the instance scope of C; scanning a method of C answers the same
  // scope through the parent below; a function outside a class answers None.
  if (is_class) return PyObject_CallMethodNoArgs(scope, N.InstanceForClass);
  // Set when the scanned scope lies directly in a class, in which case the parent of the scope is
  // that class.
  Ref holder(PyObject_GetAttr(scanner, N.fContainingClassDef));
  if (!holder) return nullptr;
  if (IsNone(holder.get())) return Py_NewRef(Py_None);
  Ref parent(PyObject_CallMethodNoArgs(scope, N.Parent));
  return parent ? PyObject_CallMethodNoArgs(parent.get(), N.InstanceForClass) : nullptr;
}

// The import and from-import entries of a scanned scope's record, in order.
PyObject* ImportEntriesOf(PyObject* scanner) {
  // The record is looked through here instead of asking the facts cache, because the scanner still
  // holds what it just found. A scanner without a record gives an empty list, not None.
  Ref entries(PyList_New(0));
  Ref info(entries ? PyObject_GetAttr(scanner, N.fInfo) : nullptr);
  if (!info) return nullptr;
  if (IsNone(info.get())) return entries.release();
  Ref equivs(PyObject_GetAttr(info.get(), N.type_equivs));
  if (!equivs) return nullptr;
  if (!PyDict_Check(equivs.get())) {
    extkit::RaiseExpected("dict", equivs.get());
    return nullptr;
  }
  Py_ssize_t pos = 0;
  PyObject *name, *value;
  while (PyDict_Next(equivs.get(), &pos, &name, &value)) {
    Ref parts(gBindings.NonNestedSplit(value, S.semicolon, nullptr));
    Ref fast(parts ? PySequence_Fast(parts.get(), "a split of equivalents is a sequence")
                   : nullptr);
    if (!fast) return nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
      PyObject* part = PySequence_Fast_GET_ITEM(fast.get(), i);
      // The two bytes tested below must exist. A value that splits into `:pA`, `:xB` and `:fC`
      // yields the first and the last part. The whole part is kept, since ImportNamesToQueue reads
      // the module name from it.
      if (!PyBytes_Check(part) || PyBytes_GET_SIZE(part) < 2) continue;
      const char* text = PyBytes_AS_STRING(part);
      if (text[0] == ':' && (text[1] == 'p' || text[1] == 'f') &&
          PyList_Append(entries.get(), part) < 0) {
        return nullptr;
      }
    }
  }
  return entries.release();
}

// The follow-ups of a stored scope record: the modules it imports, its own derived
// scan, and the rebuild of the instance scope of a class or method.
int QueueScopeFollowUps(P* self, PyObject* scanner, PyObject* scope, PyObject* priority) {
  Ref entries(ImportEntriesOf(scanner));
  if (!entries) return -1;
  // Scopes without imports are common, and for them the directory and the follow-up call are
  // skipped.
  if (PyList_GET_SIZE(entries.get()) > 0) {
    Ref loc(LocOf(scope));
    Ref dirloc(loc ? PyObject_CallMethodNoArgs(loc.get(), N.GetParentDir) : nullptr);
    Ref follow(dirloc ? PyObject_GetAttr(Self(self), N._CScanPlanner__AddImportEquivsToQueue)
                      : nullptr);
    if (!follow) return -1;
    PyObject* args[] = {entries.get(), dirloc.get(), priority};
    if (Done(PyObject_Vectorcall(follow.get(), args, 3, nullptr)) < 0) return -1;
  }
  Ref own(PyList_New(1));
  if (!own) return -1;
  PyList_SET_ITEM(own.get(), 0, Py_NewRef(scope));
  // Neither in front nor with a priority given: while DoSingleScan runs an item, None resolves to
  // that item's priority, so the derived scan lines up behind others of equal urgency.
  if (PVt(self)->AddScopesToSecondaryQueue(self, own.get(), 0, Py_None) < 0) return -1;
  Ref instance(PVt(self)->_InstanceScopeForScanner(self, scanner, scope));
  if (!instance) return -1;
  if (IsNone(instance.get())) return 0;
  Ref inst_list(PyList_New(1));
  if (!inst_list) return -1;
  PyList_SET_ITEM(inst_list.get(), 0, instance.release());
  // In front of the primary queue, as the stored facts of the class or method have just changed
  // and the instance record is made from them.
  return PVt(self)->AddScopesToPrimaryQueue(self, inst_list.get(), 1, Py_None);
}

// Runs one slice of a single-scope scan. Instance scopes are built from the cache and never get a
// scanner; other scopes use a scanner kept by scope between slices. A finished scan is saved to
// the facts cache, and the follow-ups are queued only when something was stored.
int DoPrimarySingleScopeScan(P* self, PyObject* scan_item, double end_time) {
  Ref scope(PyObject_GetAttr(scan_item, S.scope));
  Ref name(scope ? NameOf(scope.get()) : nullptr);
  Ref loc(name ? LocOf(scope.get()) : nullptr);
  if (!loc) return -2;
  const int instance = gBindings.IsInstanceScope(name.get());
  if (instance < 0) return -2;
  if (instance) {
    // A None answer counts as done too: the build has then queued the scans whose facts it lacked,
    // and their own follow-ups ask for the instance scope again.
    Ref built(PVt(self)->BuildInstanceScopeNoScanning(self, scope.get(), end_time));
    return built ? 0 : -2;
  }
  PyObject* table = self->_CScanPlanner__fActivePrimarySingleRegionScanners;
  Ref scanner(ScannerIn(table, scope.get()));
  if (!scanner) {
    if (PyErr_Occurred()) return -2;
    // The editor's view of the file is brought up to date before its scope is read.
    Ref ana(PVt(self)->_CScanPlanner__GetAnalysis(self, loc.get(), 0));
    if (!ana || (!IsNone(ana.get()) &&
                 Done(PyObject_CallMethodNoArgs(ana.get(), N.UpdateFromCache)) < 0)) {
      return -2;
    }
    scanner.reset(NewPrimaryScanner(self, N.CSingleScopePrimaryScanner, {scope.get()}, loc.get()));
    if (!scanner || PyDict_SetItem(table, scope.get(), scanner.get()) < 0 ||
        Done(PyObject_CallFunction(self->fLog, "sOO",
                                   "starting primary scope scan: scope=%r, file=%r", name.get(),
                                   loc.get())) < 0) {
      return -2;
    }
  }
  Ref state;
  const int running = StepPrimaryScanner(self, scanner.get(), scan_item, end_time, &state);
  if (running != 0) return running;
  // Out of the table and its parked items released, but not destroyed yet: saving and the
  // follow-ups below still read the scanner, which is why RetireScanner is not used here. The
  // destruction is the last step.
  if (DropKey(table, scope.get()) < 0 ||
      PVt(self)->_CScanPlanner__ReleaseScannerWaiters(self, scanner.get()) < 0) {
    return -2;
  }
  Ref kwnames(PyTuple_Pack(1, N.can_write));
  Ref save(kwnames ? PyObject_GetAttr(scanner.get(), N.SaveToInfoCache) : nullptr);
  if (!save) return -2;
  // No positional argument; the one value belongs to the keyword `can_write`.
  PyObject* no[] = {Py_False};
  Ref saved(PyObject_Vectorcall(save.get(), no, 0, kwnames.get()));
  if (!saved ||
      Done(PyObject_CallFunction(self->fLog, "sOOO",
                                 "finished primary scope scan: scope=%r, file=%r, saved=%s",
                                 name.get(), loc.get(), saved.get())) < 0) {
    return -2;
  }
  const long added = PyLong_AsLong(saved.get());
  if (added == -1 && PyErr_Occurred()) return -2;
  // An abandoned scan gets this far as well as a finished one. What decides on the follow-ups is
  // the answer of SaveToInfoCache and not the scanner's last state: 0 means that nothing was
  // stored.
  if (added != 0) {
    Ref priority(PyObject_GetAttr(scan_item, S.priority));
    if (!priority || QueueScopeFollowUps(self, scanner.get(), scope.get(), priority.get()) < 0) {
      return -2;
    }
  }
  return Done(PyObject_CallMethodNoArgs(scanner.get(), S.destroy)) < 0 ? -2 : 0;
}

// Whether `url` ends with one of the suffixes of Python source.
bool HasPythonSuffix(PyObject* url) {
  // A URL that is not text, and a failure to make the suffix, both answer no with no exception
  // left, so IsPythonFile goes on to its other tests.
  if (!PyUnicode_Check(url)) return false;
  for (const char* suffix : {".py", ".pi", ".pyi"}) {
    Ref s(PyUnicode_FromString(suffix));
    if (!s) {
      PyErr_Clear();
      return false;
    }
    // The last argument asks for a match at the end of the text. The comparison respects case, so
    // a name in capitals is left to the tests that follow.
    if (PyUnicode_Tailmatch(url, s.get(), 0, PY_SSIZE_T_MAX, 1) == 1) return true;
  }
  return false;
}

// Whether the file of `loc` is Python: by its name, the environment's test, or an
// analysis the editor holds for it.  1, 0, -1.
int IsPythonFile(P* self, PyObject* loc) {
  Ref url(PyObject_GetAttr(loc, N.fUrl));
  if (!url) return -1;
  // The tests go from cheap to costly: the suffix, then the environment's function, and only then
  // the cache manager, which may make an analysis for the file.
  if (HasPythonSuffix(url.get())) return 1;
  PyObject* answer = nullptr;
  if (CallModule(N.utils, N.IsPythonSource, loc, &answer) < 0) return -1;
  Ref keep(answer);
  const int source = PyObject_IsTrue(answer);
  // Both yes and a failure end the search; only a plain no reaches the last test.
  if (source != 0) return source;
  Ref ana(PVt(self)->_CScanPlanner__GetAnalysis(self, loc, 1));
  if (!ana) return -1;
  return !IsNone(ana.get());
}

// Logs `text` with the tuple (location, scope name, scan name).
int LogTriple(P* self, const char* text, PyObject* loc, PyObject* name, PyObject* scan_name) {
  Ref triple(PyTuple_Pack(3, loc, name, scan_name));
  return triple ? Log(self, text, triple.get()) : -1;
}

// The time the pair last completed in the location's record, or a negative value.
// The record is held: hashing `pair` may run Python code that drops it.
double LastCompleted(P* self, PyObject* loc, PyObject* pair) {
  // -2.0 means an exception is set and -1.0 that no time is recorded. The conversion at the end
  // can answer -1.0 with an exception set, so DoScans tests for both forms.
  PyObject* found = PyDict_GetItemWithError(self->_fLastScanCompleted, loc);
  if (!found) return PyErr_Occurred() ? -2.0 : -1.0;
  Ref per_loc = Ref::borrow(found);
  if (!PyDict_Check(per_loc.get())) {
    extkit::RaiseExpected("dict", per_loc.get());
    return -2.0;
  }
  Ref when = Ref::borrow(PyDict_GetItemWithError(per_loc.get(), pair));
  if (!when) return PyErr_Occurred() ? -2.0 : -1.0;
  return PyFloat_AsDouble(when.get());
}

// Completion times are kept in two levels, by location and then by (scope name, scan name), so
// that a changed file drops all its times by removing one key. The inner dictionary is made when
// the file's first scan completes.
int RecordCompletion(P* self, PyObject* loc, PyObject* pair, double now) {
  PyObject* per_loc = PyDict_GetItemWithError(self->_fLastScanCompleted, loc);
  Ref keep;
  if (!per_loc) {
    if (PyErr_Occurred()) return -1;
    // `keep` owns the new dictionary while it is stored; after that the outer one holds it as
    // well, so the borrowed pointer stays good for the rest of the function.
    keep.reset(PyDict_New());
    if (!keep || PyDict_SetItem(self->_fLastScanCompleted, loc, keep.get()) < 0) return -1;
    per_loc = keep.get();
  }
  Ref when(PyFloat_FromDouble(now));
  return when ? PyDict_SetItem(per_loc, pair, when.get()) : -1;
}

// The interpreter's __debug__, read once.
bool DebugBuild() {
  // The static runs the look-up on the first call only, so a later change to the builtins has no
  // effect. An interpreter started with optimisation gives false, which turns off the assertions
  // here and the re-raising in DoIdleAnalysis.
  static const int debug = [] {
    PyObject* builtins = PyEval_GetFrameBuiltins();
    PyObject* value = builtins ? PyDict_GetItemString(builtins, "__debug__") : nullptr;
    const int on = value == Py_True;
    Py_XDECREF(builtins);
    return on;
  }();
  return debug != 0;
}

// Modification times, from the open text buffer where there is one (-2 while it has
// unsaved changes) and from the facts cache otherwise.
PyObject* GetModtimeDict(P* self, PyObject* loc_seq) {
  // Answers a dictionary from location to time. A file open with unsaved edits gets -2, a file
  // open and saved gets its buffer's last known time, and a closed one gets the facts cache's time
  // as a float. CheckWholeFileBatch takes a time of 0 for a file that is gone.
  Ref result(PyDict_New());
  Ref ask(result ? PyList_New(0) : nullptr);
  Ref it(ask ? PyObject_GetIter(loc_seq) : nullptr);
  if (!it) return nullptr;
  while (Ref loc{PyIter_Next(it.get())}) {
    Ref buffer(PVt(self)->_CacheBufferFor(self, loc.get(), Py_True));
    if (!buffer) return nullptr;
    if (IsNone(buffer.get())) {
      if (PyList_Append(ask.get(), loc.get()) < 0) return nullptr;
      continue;
    }
    Ref modified(PyObject_CallMethodNoArgs(buffer.get(), N.IsModified));
    const int dirty = modified ? PyObject_IsTrue(modified.get()) : -1;
    if (dirty < 0) return nullptr;
    Ref value(dirty ? PyLong_FromLong(-2)
                    : PyObject_CallMethodNoArgs(buffer.get(), N._GetLastKnownModTime));
    if (!value || PyDict_SetItem(result.get(), loc.get(), value.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  // Asked after the loop, when all buffers have been seen. The order of the result is therefore
  // open files first and closed files after them, not the order of `loc_seq`.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ask.get()); ++i) {
    PyObject* loc = PyList_GET_ITEM(ask.get(), i);
    Ref mtime(PyObject_CallMethodOneArg(self->_fInfoCache, N.GetDiskMTime, loc));
    Ref as_float(mtime ? PyNumber_Float(mtime.get()) : nullptr);
    if (!as_float || PyDict_SetItem(result.get(), loc, as_float.get()) < 0) return nullptr;
  }
  // Listeners receive the same dictionary that is returned, not a copy.
  if (Emit(self, N.modtimes_updated, result.get()) < 0) return nullptr;
  return result.release();
}

// Whether the text `done` names the scan `scan_name`: 1, 0, -1.
int ScanNamedIn(PyObject* done, PyObject* scan_name) {
  if (!PyUnicode_Check(done)) {
    extkit::RaiseExpected("str", done);
    return -1;
  }
  // On text this is a substring test, so it depends on no scan name being part of another.
  return PySequence_Contains(done, scan_name);
}

// The batch priority of `loc`, background when the batch has none (new reference).
PyObject* BatchPriority(PyObject* batch, PyObject* loc) {
  PyObject* prio = PyDict_GetItemWithError(batch, loc);
  if (prio) return Py_NewRef(prio);
  return PyErr_Occurred() ? nullptr : PyLong_FromSsize_t(gState.kBackgroundPriority);
}

// A file found current: its queued scans go, its completion is noted now, and its
// derived scan is queued unless recorded done.  0 or -1.
int SettleCurrentFile(P* self, ScanQueue* q, PyObject* batch, PyObject* times, PyObject* loc,
                      PyObject* done, PyObject* checksum, double now) {
  // Run for one file whose primary scan is recorded as done at its present modification time. The
  // steps are the checksum for the cache manager, the removal of queued scans, the note of the
  // completion, and last the derived scan if it is still missing.
  const int has_checksum = PyObject_IsTrue(checksum);
  if (has_checksum < 0) return -1;
  if (has_checksum && !IsNone(self->fCacheMgr)) {
    Ref enabled(MgrAttr(self, N.kEnableEOLBlindChecksums));
    const int on = enabled ? PyObject_IsTrue(enabled.get()) : -1;
    if (on < 0) return -1;
    if (on) {
      PyObject* mtime = PyDict_GetItemWithError(times, loc);
      if (!mtime) {
        // The absent key leaves no exception by itself, so the KeyError that indexing a Python
        // dictionary would give is raised by hand.
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, loc);
        return -1;
      }
      Ref triple(PyTuple_Pack(3, loc, mtime, checksum));
      Ref list(triple ? PyList_New(1) : nullptr);
      if (!list) return -1;
      PyList_SET_ITEM(list.get(), 0, triple.release());
      if (Done(PyObject_CallMethodOneArg(self->fCacheMgr, N._RegisterEOLBlindChecksums,
                                         list.get())) < 0) {
        return -1;
      }
    }
  }
  Ref one(PyList_New(1));
  if (!one) return -1;
  PyList_SET_ITEM(one.get(), 0, Py_NewRef(loc));
  // Before the derived scan is queued and not after: the removal is by location and would take the
  // new entry with it.
  if (Vt(q)->RemoveAllForLocations(q, one.get(), nullptr, 1) < 0) return -1;
  Ref primary(MgrAttr(self, N.fPrimaryScanName));
  // Noted as a whole-file primary scan finished now. If the same scan is asked for again within
  // the minimum interval, DoScans skips it as too recent.
  Ref pair(primary ? PyTuple_Pack(2, N.star, primary.get()) : nullptr);
  if (!pair || RecordCompletion(self, loc, pair.get(), now) < 0) return -1;
  Ref derived(MgrAttr(self, N.fDerivedScanName));
  const int derived_done = derived ? ScanNamedIn(done, derived.get()) : -1;
  // Passes on a failure and ends when the derived scan is recorded too; only a plain 0 means that
  // it is still to be made.
  if (derived_done != 0) return derived_done < 0 ? -1 : 0;
  const int want = WantsDerived(self, loc);
  if (want <= 0) return want;
  Ref scope(WildcardScopeOf(loc));
  Ref scopes(scope ? PyList_New(1) : nullptr);
  Ref prio(scopes ? BatchPriority(batch, loc) : nullptr);
  if (!prio) return -1;
  PyList_SET_ITEM(scopes.get(), 0, scope.release());
  return PVt(self)->AddScopesToSecondaryQueue(self, scopes.get(), 0, prio.get());
}

// The imports of the current files, queued once per (directory, priority).
int QueueImportsOfCurrent(P* self, PyObject* batch, PyObject* current) {
  // With no current files the facts cache need not be asked.
  if (PyList_GET_SIZE(current) == 0) return 0;
  Ref imports(PyObject_CallMethodOneArg(self->_fInfoCache, N.GetAllImports, current));
  Ref groups(imports ? PyDict_New() : nullptr);
  Ref it(groups ? PyObject_GetIter(imports.get()) : nullptr);
  if (!it) return -1;
  while (Ref pair{PyIter_Next(it.get())}) {
    Ref loc, ibytes;
    if (!UnpackPair(pair.get(), loc, ibytes)) return -1;
    Ref dirloc(PyObject_CallMethodNoArgs(loc.get(), N.GetParentDir));
    Ref prio(dirloc ? BatchPriority(batch, loc.get()) : nullptr);
    // Imports are resolved by directory, so files that share directory and priority are followed
    // in one call. Three files of one package in a batch, all at background priority, make one
    // group, and an entry that two of them share is in its set once.
    Ref key(prio ? PyTuple_Pack(2, dirloc.get(), prio.get()) : nullptr);
    if (!key) return -1;
    PyObject* set = PyDict_GetItemWithError(groups.get(), key.get());
    if (!set) {
      if (PyErr_Occurred()) return -1;
      Ref fresh(PySet_New(nullptr));
      if (!fresh || PyDict_SetItem(groups.get(), key.get(), fresh.get()) < 0) return -1;
      // The dictionary keeps the new set alive once `fresh` is gone.
      set = fresh.get();
    }
    if (PySet_Add(set, ibytes.get()) < 0) return -1;
  }
  if (PyErr_Occurred()) return -1;
  Ref follow(PyObject_GetAttr(Self(self), N._CScanPlanner__AddImportEquivsToQueue));
  Ref kwnames(follow ? PyTuple_Pack(1, S.priority) : nullptr);
  if (!kwnames) return -1;
  Py_ssize_t pos = 0;
  PyObject *key, *set;
  while (PyDict_Next(groups.get(), &pos, &key, &set)) {
    // Borrowed from `groups`, which only this call knows, so the walk cannot be disturbed. Two
    // arguments are positional and the priority goes by keyword.
    PyObject* args[] = {set, PyTuple_GET_ITEM(key, 0), PyTuple_GET_ITEM(key, 1)};
    if (Done(PyObject_Vectorcall(follow.get(), args, 2, kwnames.get())) < 0) return -1;
  }
  return 0;
}

// One batch of the whole files to check.  0 or -1.
int CheckWholeFileBatch(P* self, ScanQueue* q, PyObject* popped) {
  // Compares the files of one batch with what the facts cache has recorded. Current files are
  // settled and their imports followed, files that are gone lose their queued scans, and for the
  // rest nothing is done: their scans stay in the queue and are found by First. A location that
  // occurs twice keeps its last priority.
  Ref batch(PyDict_New());
  Ref it(batch ? PyObject_GetIter(popped) : nullptr);
  if (!it) return -1;
  while (Ref pair{PyIter_Next(it.get())}) {
    Ref loc, prio;
    if (!UnpackPair(pair.get(), loc, prio) ||
        PyDict_SetItem(batch.get(), loc.get(), prio.get()) < 0) {
      return -1;
    }
  }
  if (PyErr_Occurred() || Log(self, "Checking whole files: %r", popped) < 0) return -1;
  Ref locs(PyDict_Keys(batch.get()));
  Ref mtimes(locs ? PVt(self)->_CScanPlanner__GetModtimeDict(self, locs.get()) : nullptr);
  Ref times(mtimes ? PyDict_New() : nullptr);
  Ref missing(times ? PyList_New(0) : nullptr);
  if (!missing) return -1;
  if (!PyDict_Check(mtimes.get())) {
    extkit::RaiseExpected("dict", mtimes.get());
    return -1;
  }
  Ref zero(PyLong_FromLong(0));
  if (!zero) return -1;
  Py_ssize_t pos = 0;
  PyObject *loc, *value;
  while (PyDict_Next(mtimes.get(), &pos, &loc, &value)) {
    // Remembered for every file of the batch, missing ones included. AddImportEquivsToQueue and
    // OnModified compare against these times to tell whether a file has changed since it was last
    // checked.
    if (PyDict_SetItem(self->_fMTimeAtLastWholeFileCheck, loc, value) < 0) return -1;
    const int gone = PyObject_RichCompareBool(value, zero.get(), Py_EQ);
    if (gone < 0) return -1;
    // Both calls answer 0 on success, so any other value is a failure. Files with a time of 0 go
    // to `missing` and are left out of the question to the facts cache.
    if (gone ? PyList_Append(missing.get(), loc) : PyDict_SetItem(times.get(), loc, value)) {
      return -1;
    }
  }
  Ref done_dict(PyObject_CallMethodOneArg(self->_fInfoCache, N.GetScansDoneForMultipleFiles,
                                          times.get()));
  if (!done_dict) return -1;
  if (!PyDict_Check(done_dict.get())) {
    extkit::RaiseExpected("dict", done_dict.get());
    return -1;
  }
  if (Log(self, "__CheckWholeFiles scans_done_dict: %r", done_dict.get()) < 0) return -1;
  // Read once, so that all files settled in this batch get the same completion time.
  const double now = Now();
  if (now == -1.0 && PyErr_Occurred()) return -1;
  Ref primary(MgrAttr(self, N.fPrimaryScanName));
  Ref current(primary ? PyList_New(0) : nullptr);
  Ref entries(current ? PyDict_Items(done_dict.get()) : nullptr);
  if (!entries) return -1;
  // The items are copied first because settling a file calls into the environment, and the
  // dictionary is the facts cache's own answer.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); ++i) {
    PyObject* entry = PyList_GET_ITEM(entries.get(), i);
    PyObject* file = PyTuple_GET_ITEM(entry, 0);
    Ref done, checksum;
    if (!UnpackPair(PyTuple_GET_ITEM(entry, 1), done, checksum)) return -1;
    const int primary_done = ScanNamedIn(done.get(), primary.get());
    if (primary_done < 0) return -1;
    // The file has changed or was never scanned, so its queued scan has to run.
    if (!primary_done) continue;
    if (PyList_Append(current.get(), file) < 0 ||
        SettleCurrentFile(self, q, batch.get(), times.get(), file, done.get(), checksum.get(),
                          now) < 0) {
      return -1;
    }
  }
  if (PyList_GET_SIZE(missing.get()) > 0 &&
      Vt(q)->RemoveAllForLocations(q, missing.get(), nullptr, 1) < 0) {
    return -1;
  }
  return QueueImportsOfCurrent(self, batch.get(), current.get());
}

// The deadline is tested between batches only: a batch is never left half done.
int CheckWholeFiles(P* self, double end_time) {
  ScanQueue* q = Queue(self);
  if (!q) return -2;
  // Works through the files that still need the cheap comparison, so that unchanged ones leave the
  // queue without a scan. With a batch size of 25, sixty files take up to three rounds. None says
  // that no file is left. The answer is 0 when all are checked, 1 when time ran out, -2 on
  // failure.
  Ref popped(Vt(q)->PopWholeFilesToCheck(q, gState.kDefaultWholeFilesToCheckCount));
  while (popped && !IsNone(popped.get())) {
    if (CheckWholeFileBatch(self, q, popped.get()) < 0) return -2;
    const double now = Now();
    if (now == -1.0 && PyErr_Occurred()) return -2;
    // Tested after a batch, so each call makes progress even when it starts with little time left.
    if (end_time <= now) return 1;
    popped.reset(Vt(q)->PopWholeFilesToCheck(q, gState.kDefaultWholeFilesToCheckCount));
  }
  return popped ? 0 : -2;
}

// Queues whole-file primary scans of the modules the import info bytes name, but for
// those checked at their current modification time and those queued as urgently.
PyObject* AddImportEquivsToQueue(PyObject* o, PyObject* imported_equivs, PyObject* dirloc,
                                 PyObject* priority) {
  auto* self = reinterpret_cast<P*>(o);
  ScanQueue* q = Queue(self);
  if (!q) return nullptr;
  if (DebugBuild()) {
    // A caller's rule, checked only in a debugging interpreter: imports are looked for in
    // `dirloc`, so its directory must have been read before.
    const int ready = Vt(q)->IsTreeBranchReady(q, dirloc);
    if (ready < 0) return nullptr;
    if (!ready) {
      PyErr_SetString(PyExc_AssertionError, "imports followed from a directory not ready");
      return nullptr;
    }
  }
  // The switch that Python code sets through the attribute of the same name; off, scans still run
  // but do not spread to the modules they import.
  if (!self->_fAnalyzeFoundImports) return Py_NewRef(Py_None);
  Ref factory(MgrAttr(self, N.fAnalysisFactory));
  // Called through the module and not directly, so that a replaced function counts.
  Ref names(factory ? PyObject_CallMethodOneArg(gState.module, N.ImportNamesToQueue,
                                               imported_equivs)
                   : nullptr);
  if (!names) return nullptr;
  const Py_ssize_t count = PyObject_Length(names.get());
  if (count < 0) return nullptr;
  if (count == 0) return Py_NewRef(Py_None);
  Ref found(PyObject_CallMethodObjArgs(factory.get(), N._FindPrimaryLocsForNames, names.get(),
                                       dirloc, Py_False, nullptr));
  Ref modules(found ? PyList_New(0) : nullptr);
  Ref ready(modules ? PyList_New(0) : nullptr);
  Ref it(ready ? PyObject_GetIter(found.get()) : nullptr);
  if (!it) return nullptr;
  while (Ref loc{PyIter_Next(it.get())}) {
    // A name for which no file was found is answered with None.
    if (IsNone(loc.get())) continue;
    if (PyList_Append(modules.get(), loc.get()) < 0) return nullptr;
    // Readiness is only asked when the queue knows of locations that are inspected asynchronously;
    // otherwise every location counts as ready. One that is not ready gets no modification time
    // below, is therefore taken as changed, and is queued.
    int is_ready = 1;
    if (q->fAnyAsyncInspectLocation) {
      Ref answer(PyObject_CallMethodNoArgs(loc.get(), N.IsReady));
      is_ready = answer ? PyObject_IsTrue(answer.get()) : -1;
    }
    if (is_ready < 0 || (is_ready && PyList_Append(ready.get(), loc.get()) < 0)) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  Ref mtimes(PVt(self)->_CScanPlanner__GetModtimeDict(self, ready.get()));
  Ref primary(mtimes ? MgrAttr(self, N.fPrimaryScanName) : nullptr);
  Ref scopes(primary ? PyList_New(0) : nullptr);
  if (!scopes) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(modules.get()); ++i) {
    PyObject* loc = PyList_GET_ITEM(modules.get(), i);
    // Held: the next look-up hashes `loc`, which may run Python code.
    Ref now = Ref::borrow(PyDict_Check(mtimes.get()) ? PyDict_GetItemWithError(mtimes.get(), loc)
                                                     : nullptr);
    if (!now && PyErr_Occurred()) return nullptr;
    PyObject* then = PyDict_GetItemWithError(self->_fMTimeAtLastWholeFileCheck, loc);
    if (!then && PyErr_Occurred()) return nullptr;
    int changed = 1;
    // Skipped only when both times are known and equal: the file was compared with the facts cache
    // in this state already. If either is missing, the module is queued.
    if (now && then) {
      Ref keep_then = Ref::borrow(then);
      const int same = PyObject_RichCompareBool(now.get(), then, Py_EQ);
      if (same < 0) return nullptr;
      changed = !same;
    }
    if (!changed) continue;
    Ref scope(WildcardScopeOf(loc));
    Ref queued(scope ? Vt(q)->_FindScanPriority(q, scope.get(), primary.get()) : nullptr);
    if (!queued) return nullptr;
    int add = 1;
    if (!IsNone(queued.get())) {
      // Smaller numbers are more urgent. Queued at 2 and now wanted at 1, the module is added at
      // 1; queued at 1 and wanted at 1 or 2, it is left where it is.
      add = PyObject_RichCompareBool(queued.get(), priority, Py_GT);
      if (add < 0) return nullptr;
    }
    if (add && PyList_Append(scopes.get(), scope.get()) < 0) return nullptr;
  }
  if (PVt(self)->AddScopesToPrimaryQueue(self, scopes.get(), 0, priority) < 0) return nullptr;
  return Py_NewRef(Py_None);
}

// The selection loop of a slice. Each round checks whole files, takes the queue's first item and
// then skips, removes or runs it. An item that does not finish ends the slice; its scanner and its
// place in the queue are kept for the next one. Failure is -1, with the item still queued.
int DoScans(P* self, double end_time) {
  // Set while the module file cache is suspended. The queue is not empty then, so RunSlice asks to
  // be called again and the scans go on after the resumption.
  if (self->fWaitingForRemote) return 0;
  // Tested on every slice, because the builtins may not be found at first.
  if (!self->_fAllBasicModuleQueued && PVt(self)->_QueueBasicModules(self, Py_None) < 0) return -1;
  ScanQueue* q = Queue(self);
  if (!q) return -1;
  double now = Now();
  if (now == -1.0 && PyErr_Occurred()) return -1;
  while (end_time > now) {
    // Ahead of each item, since files may have been queued by the item before, and since the check
    // can remove the very scans that would be next.
    const int late = PVt(self)->_CScanPlanner__CheckWholeFiles(self, end_time);
    if (late < 0) return -1;
    if (late) return Log(self, "Out of time after whole file check");
    Ref scan_item(Vt(q)->First(q));
    Ref scope(scan_item ? PyObject_GetAttr(scan_item.get(), S.scope) : nullptr);
    if (!scope) return -1;
    // The queue answers with an item without a scope when it has nothing that can run.
    if (IsNone(scope.get())) return Log(self, "loc is None in scan_item");
    Ref loc(LocOf(scope.get()));
    Ref name(loc ? NameOf(scope.get()) : nullptr);
    Ref scan_name(name ? PyObject_GetAttr(scan_item.get(), S.scan_name) : nullptr);
    Ref priority(scan_name ? PyObject_GetAttr(scan_item.get(), S.priority) : nullptr);
    Ref pair(priority ? PyTuple_Pack(2, name.get(), scan_name.get()) : nullptr);
    if (!pair) return -1;
    const double last = LastCompleted(self, loc.get(), pair.get());
    if (last == -2.0 || (last == -1.0 && PyErr_Occurred())) return -1;
    // With a minimum of 5 seconds and now at 100, a scan completed at 96 is skipped and one
    // completed at 95 runs. A skip marks the item as completed and ends the slice. Handlers that
    // need a new scan at once drop the completion times first.
    if (last >= 0.0 && last > now - gState.kMinSecondsBetweenScans) {
      if (LogTriple(self, "Skipping scan because last scan is too recent: %r", loc.get(),
                    name.get(), scan_name.get()) < 0) {
        return -1;
      }
      return Vt(q)->ScanCompleted(q, scan_item.get());
    }
    int python = 1;
    // The active location is the one whose scan an earlier slice left unfinished; it passed the
    // test then, and the test can be costly.
    if (loc.get() != self->_CScanPlanner__fActiveLoc) python = IsPythonFile(self, loc.get());
    if (python < 0) return -1;
    if (!python) {
      if (LogTriple(self, "Removing scan because not python: %r", loc.get(), name.get(),
                    scan_name.get()) < 0 ||
          Vt(q)->RemoveScan(q, scope.get(), scan_name.get(), priority.get(), 0) < 0) {
        return -1;
      }
    } else {
      Store(self->_CScanPlanner__fActiveLoc, loc.get());
      const int unfinished = PVt(self)->_DoSingleScan(self, scan_item.get(), end_time);
      if (unfinished < 0) return -1;
      // Out of time, or parked on a scanner. The active location stays set for the next slice, and
      // no completion is recorded.
      if (unfinished) return 0;
      // The queue is told first, then the facts cache may shed entries, then the completion is
      // noted. The time noted is `now`, taken before the item ran, so the minimum interval counts
      // from the start of the scan.
      if (Vt(q)->ScanCompleted(q, scan_item.get()) < 0 ||
          Done(PyObject_CallMethodNoArgs(self->_fInfoCache, N.Trim)) < 0 ||
          RecordCompletion(self, loc.get(), pair.get(), now) < 0) {
        return -1;
      }
      Store(self->_CScanPlanner__fActiveLoc, Py_None);
      Ref derived(MgrAttr(self, N.fDerivedScanName));
      const int is_derived = derived ? SameName(scan_name.get(), derived.get()) : -1;
      if (is_derived < 0 ||
          (is_derived && PySet_Add(self->_CScanPlanner__fCompletedLocs, loc.get()) < 0)) {
        return -1;
      }
    }
    // Read anew for the loop's test; the next round uses it both for the deadline and as the
    // starting time of its item.
    now = Now();
    if (now == -1.0 && PyErr_Occurred()) return -1;
  }
  return 0;
}

// The length of a slice: longer while the engine runs from Python source in a
// debugging interpreter.
double SliceSeconds() {
  // The long slice is given only when the engine's file is known and is not a binary extension.
  // Every doubt, such as a failed look-up or a missing file name, is cleared and ends in the short
  // one, so this function raises nothing.
  if (!DebugBuild()) return 0.05;
  Ref engine(ModuleAttr(N.deduceengine));
  PyObject* file = nullptr;
  if (!engine || PyObject_GetOptionalAttr(engine.get(), N.__file__, &file) < 0) {
    PyErr_Clear();
    return 0.05;
  }
  Ref keep(file);
  if (!file || !PyUnicode_Check(file)) return 0.05;
  for (const char* suffix : {".so", ".pyd"}) {
    Ref s(PyUnicode_FromString(suffix));
    if (!s) {
      PyErr_Clear();
      return 0.05;
    }
    if (PyUnicode_Tailmatch(file, s.get(), 0, PY_SSIZE_T_MAX, 1) == 1) return 0.05;
  }
  return 0.1;
}

// Dumps the queues to the log while it has an output file.
int DumpQueues(P* self) {
  Ref out(PyObject_GetAttr(self->fLog, N.fOutputFile));
  if (!out) return -1;
  // Without an output file nobody would read the dump, so building it is saved.
  if (IsNone(out.get())) return 0;
  Ref ten(PyLong_FromLong(10));
  return ten ? Done(PyObject_CallMethodObjArgs(self->_fScanQueue, N.PrintScanQueues, self->fLog,
                                               ten.get(), nullptr))
             : -1;
}

// Hands `exc` to the environment's reporter as the exception being handled.
int ReportException(PyObject* exc) {
  // The reporter looks for the exception being handled, as Python code inside an `except` block
  // would see it. That slot is set for the call and put back afterwards. Setting it does not take
  // over the reference, hence the release of `before` at the end.
  PyObject* before = PyErr_GetHandledException();
  PyErr_SetHandledException(exc);
  const int r = Done(CallIn(N.reflect, N.ReportCurrentException));
  PyErr_SetHandledException(before);
  Py_XDECREF(before);
  return r;
}

// The body of a slice: 1 to be called again, 0 when no item is ready, -1.
int RunSlice(P* self, double slice) {
  // Goes through one slice in order: status timer, log dump, scans, and then the decision whether
  // to be called again. Exceptions are left to DoIdleAnalysis.
  if (IsNone(self->_CScanPlanner__fStatusTimeout) &&
      PVt(self)->_CScanPlanner__EnsureStatusTimeout(self) < 0) {
    return -1;
  }
  const double now = Now();
  if (now == -1.0 && PyErr_Occurred()) return -1;
  // Both times are negative before the first slice of a burst, so the dump starts with the second
  // slice at the earliest and then comes at most once in two seconds.
  if (self->_fActiveIdleStart >= 0 && self->_fLastLogQueue >= 0 &&
      now > self->_fLastLogQueue + 2.0) {
    if (DumpQueues(self) < 0) return -1;
    self->_fLastLogQueue = now;
  }
  // Marks the beginning of a burst. It stays over slices that leave only waiting items and goes
  // back to -1 when nothing at all is left.
  if (self->_fActiveIdleStart < 0) self->_fActiveIdleStart = self->_fLastLogQueue = now;
  if (PVt(self)->_SuppressGc(self) < 0 ||
      PVt(self)->_CScanPlanner__DoScans(self, now + slice) < 0) {
    return -1;
  }
  ScanQueue* q = Queue(self);
  if (!q) return -1;
  // Asks the local queue alone, and without waiting items: files in the helper process or items
  // waiting for data give a slice nothing to do, so QueuesEmpty would keep the callback running
  // idle.
  const int none_ready = Vt(q)->Empty(q, 0);
  if (none_ready < 0) return -1;
  if (!none_ready) {
    if (PVt(self)->_MaybePeriodicGcCollect(self) < 0 ||
        Log(self, "Returning True from _CB_DoIdleAnalysis() because scan queue is not empty") < 0) {
      return -1;
    }
    return 1;
  }
  // Returning 0 ends the registration; None in the field lets ScheduleIdle make a new one as soon
  // as work arrives.
  Store(self->_fIdleProcId, Py_None);
  if (PVt(self)->_ResumeGc(self) < 0) return -1;
  const int all_empty = PVt(self)->QueuesEmpty(self, 1);
  if (all_empty < 0) return -1;
  // This time waiting items, files to be examined and the helper's files count too. `end` means
  // that the whole burst is over, not just that this callback stops for now.
  if (all_empty) {
    if (Emit(self, N.end) < 0) return -1;
    self->_fActiveIdleStart = -1.0;
  }
  if (Done(PyObject_CallMethodNoArgs(self->_fInfoCache, N.ScheduleWriteToDatabase)) < 0 ||
      Log(self, "Returning False from _CB_DoIdleAnalysis() because scan queue is empty (not "
                "including waiting)") < 0 ||
      DumpQueues(self) < 0) {
    return -1;
  }
  return 0;
}

// The idle callback. True asks for another slice and False ends the registration. An exception is
// reported first; then it ends in None in an optimised interpreter and is raised again in a
// debugging one. In each ending, collection is switched back on.
PyObject* DoIdleAnalysis(P* self) {
  const double slice = SliceSeconds();
  if (Log(self, "Entering _CB_DoIdleAnalysis()") < 0) return nullptr;
  // Collection is resumed here because no later slice will do it.
  if (self->_CScanPlanner__fQuitting) {
    if (PVt(self)->_ResumeGc(self) < 0 ||
        Log(self, "Returning False from _CB_DoIdleAnalysis because Zirk in quitting") < 0) {
      return nullptr;
    }
    return Py_NewRef(Py_False);
  }
  const int again = RunSlice(self, slice);
  if (again >= 0) return Py_NewRef(again ? Py_True : Py_False);
  // The queues keep their items: the next scheduling resumes the scans.
  Ref exc(PyErr_GetRaisedException());
  // A callback that fails is not called again, so the id no longer stands for a registration; left
  // in place, it would keep ScheduleIdle from making another.
  Store(self->_fIdleProcId, Py_None);
  if (PVt(self)->_ResumeGc(self) < 0 ||
      Log(self, "Exception raised in _CB_DoIdleAnalysis(); implicitly returning None") < 0 ||
      ReportException(exc.get()) < 0) {
    PyObject* later = PyErr_GetRaisedException();
    // A failure of the clean-up is the one raised, with the scan's own exception attached as its
    // context so that neither is lost. Setting the context takes over the reference, which is why
    // `exc` is released into it.
    PyException_SetContext(later, exc.release());
    PyErr_SetRaisedException(later);
    return nullptr;
  }
  if (!DebugBuild()) return Py_NewRef(Py_None);
  PyErr_SetRaisedException(exc.release());
  return nullptr;
}

// The kinds of scan an item can ask for, by primary or derived and by whole file or
// single scope.
enum class ScanKind { kPrimaryWhole, kPrimarySingle, kSecondaryWhole, kSecondarySingle };

// The kind of `scan_item`'s scan: 0 on success, -1 on failure.
int KindOf(P* self, PyObject* scan_item, ScanKind* kind) {
  // Any scan name other than the primary one counts as derived, and a scope named `*` as a whole
  // file. `kind` is written on success only.
  Ref primary(MgrAttr(self, N.fPrimaryScanName));
  Ref scan_name(primary ? PyObject_GetAttr(scan_item, S.scan_name) : nullptr);
  Ref scope(scan_name ? PyObject_GetAttr(scan_item, S.scope) : nullptr);
  Ref name(scope ? NameOf(scope.get()) : nullptr);
  if (!name) return -1;
  const int is_primary = SameName(scan_name.get(), primary.get());
  const int whole = is_primary < 0 ? -1 : PyObject_RichCompareBool(name.get(), N.star, Py_EQ);
  if (whole < 0) return -1;
  if (is_primary) {
    *kind = whole ? ScanKind::kPrimaryWhole : ScanKind::kPrimarySingle;
  } else {
    *kind = whole ? ScanKind::kSecondaryWhole : ScanKind::kSecondarySingle;
  }
  return 0;
}

// The outcome of running an item: 1 unfinished, 0 done, 2 dropped without a scan,
// -1 with an exception set.
int RunItem(P* self, PyObject* scan_item, double end_time) {
  // A debugging hook sees every item before it is run. If it raises, that counts as a failure of
  // the scan like any other.
  if (!IsNone(gState.kDbgScanHook) &&
      Done(PyObject_CallOneArg(gState.kDbgScanHook, scan_item)) < 0) {
    return -1;
  }
  ScanKind kind;
  if (KindOf(self, scan_item, &kind) < 0) return -1;
  int r = -2;
  switch (kind) {
    case ScanKind::kPrimaryWhole:
      r = PVt(self)->_CScanPlanner__DoPrimaryWholeFileScan(self, scan_item, end_time);
      break;
    case ScanKind::kPrimarySingle:
      r = PVt(self)->_CScanPlanner__DoPrimarySingleScopeScan(self, scan_item, end_time);
      break;
    case ScanKind::kSecondaryWhole:
    case ScanKind::kSecondarySingle: {
      // Derived facts need the builtins: without them the item goes unscanned.
      Ref loc_cache(PyObject_GetAttr(self->_fInfoCache, N.fLocCache));
      Ref builtins(loc_cache ? PyObject_CallMethodNoArgs(loc_cache.get(), N.GetBuiltinLoc)
                             : nullptr);
      if (!builtins) return -1;
      // 2 and not 0: DoSingleScan then leaves out the completion steps, though DoScans still takes
      // the item off the queue.
      if (IsNone(builtins.get())) return 2;
      if (kind == ScanKind::kSecondaryWhole) {
        r = PVt(self)->_CScanPlanner__DoSecondaryWholeFileScan(self, scan_item, end_time);
      } else {
        Ref scope(PyObject_GetAttr(scan_item, S.scope));
        if (!scope) return -1;
        r = PVt(self)->_CScanPlanner__DoSecondarySingleScopeScan(self, scope.get(), end_time);
      }
      break;
    }
  }
  // The runners fail with -2 and the shared handling expects -1.
  return r < 0 ? -1 : r;
}

// After a scan was given up: the scanner of the item's key goes too, so that no later
// item of that key resumes a scanner that raised.
int RetireScannerOfItem(P* self, PyObject* scan_item) {
  // Finds the table and the key by the same rules as the four runners: whole files are kept by
  // location, single primary scopes by the scope itself, single derived scopes by (location,
  // name). A change of a runner's key has to be made here too.
  ScanKind kind;
  if (KindOf(self, scan_item, &kind) < 0) return -1;
  Ref scope(PyObject_GetAttr(scan_item, S.scope));
  if (!scope) return -1;
  PyObject* table = nullptr;
  Ref key;
  switch (kind) {
    case ScanKind::kPrimaryWhole:
    case ScanKind::kSecondaryWhole:
      table = kind == ScanKind::kPrimaryWhole
                  ? self->_CScanPlanner__fActivePrimaryWholeFileScanners
                  : self->_CScanPlanner__fActiveSecondaryWholeFileScanners;
      key.reset(LocOf(scope.get()));
      break;
    case ScanKind::kPrimarySingle:
      table = self->_CScanPlanner__fActivePrimarySingleRegionScanners;
      key = Ref::borrow(scope.get());
      break;
    case ScanKind::kSecondarySingle:
      table = self->_CScanPlanner__fActiveSecondarySingleRegionScanners;
      key.reset(SingleScopeKey(scope.get()));
      break;
  }
  if (!key) return -1;
  Ref scanner(ScannerIn(table, key.get()));
  // A scan may fail before its scanner is made, as instance scopes do, and then there is nothing
  // to retire.
  if (!scanner) return PyErr_Occurred() ? -1 : 0;
  return RetireScanner(self, table, key.get(), scanner.get());
}

// A run that raised: counted, and given up as done at the limit (1); below it the
// exception stays set (-1).
int HandleScanFailure(P* self, PyObject* scan_item) {
  // Subclasses of Exception only: KeyboardInterrupt and SystemExit are not the scan's fault and
  // pass through uncounted.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
  // Taken off for the time of the counting, which runs Python code. It is put back below the limit
  // and dropped at it, where the message written by _RecordScanFailure takes its place.
  PyObject* exc = PyErr_GetRaisedException();
  const int limit = PVt(self)->_RecordScanFailure(self, scan_item);
  // The counting itself failed. Its exception is the one left set, and the scan's own is dropped.
  if (limit < 0) {
    Py_DECREF(exc);
    return -1;
  }
  if (!limit) {
    PyErr_SetRaisedException(exc);
    return -1;
  }
  Py_DECREF(exc);
  return RetireScannerOfItem(self, scan_item) < 0 ? -1 : 1;
}

// Runs one item and does the bookkeeping around it. The answer is 1 when the item has to run
// again, 0 when the queue may drop it, and -2 with an exception set.
int DoSingleScan(P* self, PyObject* scan_item, double end_time) {
  Ref item = Ref::borrow(scan_item);
  // While this is set, DefaultPriority gives work queued without a priority that of the item, and
  // NeedsScanAdded can ask the running scanner about its pairs. It is cleared again before any of
  // the returns below.
  Store(self->fActiveScanItem, scan_item);
  int r = RunItem(self, scan_item, end_time);
  // An item given up at the failure limit goes on as a finished one: the facts cache is told, and
  // the queue drops it. Below the limit the failure goes up to the slice, and the item stays
  // queued.
  if (r < 0) r = HandleScanFailure(self, scan_item) < 0 ? -1 : 0;
  Store(self->fActiveScanItem, Py_None);
  if (r < 0) return -2;
  if (r == 2) return 0;
  if (r == 1) return 1;
  Ref scope(PyObject_GetAttr(scan_item, S.scope));
  Ref scan_name(scope ? PyObject_GetAttr(scan_item, S.scan_name) : nullptr);
  // Only for scans that are through; unfinished items and those dropped for want of the builtins
  // returned above.
  if (!scan_name || Done(PyObject_CallMethodObjArgs(self->_fInfoCache, N.FinishedWithScans,
                                                    scope.get(), scan_name.get(), nullptr)) < 0) {
    return -2;
  }
  Ref key(PyTuple_Pack(2, scope.get(), scan_name.get()));
  if (!key) return -2;
  // Both held: adding to a count that is not an int runs Python code.
  Ref counts = Ref::borrow(self->_fScanTripleCompletedCount);
  if (!PyDict_Check(counts.get())) {
    extkit::RaiseExpected("dict", counts.get());
    return -2;
  }
  // This look-up does not call the default factory, so the first completion of a pair finds
  // nothing and starts the count at 1.
  Ref old = Ref::borrow(PyDict_GetItemWithError(counts.get(), key.get()));
  if (!old && PyErr_Occurred()) return -2;
  Ref one(PyLong_FromLong(1));
  Ref sum(one ? (old ? PyNumber_Add(old.get(), one.get()) : Py_NewRef(one.get())) : nullptr);
  if (!sum || PyDict_SetItem(counts.get(), key.get(), sum.get()) < 0) return -2;
  return 0;
}

// Queues `scope` for its primary scan, in front.
int QueueOneFirst(P* self, PyObject* scope) {
  Ref one(PyList_New(1));
  if (!one) return -1;
  PyList_SET_ITEM(one.get(), 0, Py_NewRef(scope));
  return PVt(self)->AddScopesToPrimaryQueue(self, one.get(), 1, Py_None);
}

// Whether `ibytes` holds an entry of one of `kinds`: 1, 0, -1.
int HasEntryOf(PyObject* ibytes, PyObject* kinds) {
  // `kinds` may be a single prefix or a tuple of them, as the two callers show.
  const int found = gBindings.InfoContains(ibytes, kinds);
  return found < 0 ? -1 : found;
}

// The method scopes of a class, from the first method entry of each name of its
// primary record, found from the items of its `type_equivs` in order.
PyObject* FindMethodScopes(PyObject* items, PyObject* loc) {
  PyObject* bound = *sharedlayouts::gSymrec.kMethodPrefix;
  PyObject* unbound = *sharedlayouts::gSymrec.kUnboundMethodPrefix;
  Ref kinds(PyTuple_Pack(2, bound, unbound));
  Ref it(kinds ? PyObject_GetIter(items) : nullptr);
  Ref scopes(it ? PyList_New(0) : nullptr);
  if (!scopes) return nullptr;
  while (Ref pair{PyIter_Next(it.get())}) {
    Ref name, ibytes;
    if (!UnpackPair(pair.get(), name, ibytes)) return nullptr;
    // A cheap test on the unsplit bytes. Most names of a class that are not methods end here
    // without being split.
    const int has = HasEntryOf(ibytes.get(), kinds.get());
    if (has < 0) return nullptr;
    if (!has) continue;
    Ref parts(gBindings.NonNestedSplit(ibytes.get(), S.semicolon, nullptr));
    Ref fast(parts ? PySequence_Fast(parts.get(), "a split of equivalents is a sequence")
                   : nullptr);
    if (!fast) return nullptr;
    // The first part that begins with either prefix wins, and later definitions of the same name
    // are passed over: a name gives at most one scope. The pointer is borrowed from `fast`, which
    // lives until the end of the round.
    PyObject* piece = nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()) && !piece; ++i) {
      PyObject* part = PySequence_Fast_GET_ITEM(fast.get(), i);
      if (!PyBytes_Check(part)) continue;
      for (PyObject* prefix : {bound, unbound}) {
        const Py_ssize_t n = PyBytes_GET_SIZE(prefix);
        if (PyBytes_GET_SIZE(part) >= n &&
            memcmp(PyBytes_AS_STRING(part), PyBytes_AS_STRING(prefix), n) == 0) {
          piece = part;
          break;
        }
      }
    }
    // The test on the whole bytes said yes, yet no part begins with a method prefix; the name then
    // gives no scope.
    if (!piece) continue;
    Ref info(Obj(gBindings.UnpackDefInfoStr(piece, nullptr)));
    if (!info) return nullptr;
    if (IsNone(info.get())) continue;
    // The full name of the method's scope is read from the definition entry and not put together
    // from the class's name.
    PyObject* scope_name = reinterpret_cast<symrec::CDefInfo*>(info.get())->scope_name;
    Ref scope(Obj(symrec::gShared.Scope(loc, scope_name, nullptr)));
    if (!scope || PyList_Append(scopes.get(), scope.get()) < 0) return nullptr;
  }
  return PyErr_Occurred() ? nullptr : scopes.release();
}

// Whether the planner's memo of method scopes was made at `loc` from the values of
// `equivs` (a dict), the very objects in the same order.
bool MemoMatches(P* self, PyObject* equivs, PyObject* loc) {
  // The location is compared by identity as well: an equal but different object only costs a new
  // search. The memo holds references to everything it compares with, so no new object can have
  // the address of an old one and match by accident.
  PyObject* memo = self->_fMethodScopesMemo;
  if (IsNone(memo) || PyTuple_GET_ITEM(memo, 0) != loc) return false;
  PyObject* values = PyTuple_GET_ITEM(memo, 1);
  // The sizes must agree before the loop reads the tuple by position.
  if (PyTuple_GET_SIZE(values) != PyDict_GET_SIZE(equivs)) return false;
  Py_ssize_t pos = 0, i = 0;
  PyObject *name, *value;
  while (PyDict_Next(equivs, &pos, &name, &value)) {
    if (PyTuple_GET_ITEM(values, i++) != value) return false;
  }
  return true;
}

// The method scopes of a class from its primary record (new list).  Every on-demand
// scan of a class or of one of its methods rebuilds the class's instance record, so
// the last answer is kept, with the info bytes it came from: they are immutable, and
// the same objects in the same order give the same scopes.
PyObject* MethodScopesOf(P* self, PyObject* class_rec, PyObject* loc) {
  Ref equivs(PyObject_GetAttr(class_rec, N.type_equivs));
  if (!equivs) return nullptr;
  // Only an exact dictionary can be walked by PyDict_Next and compared cheaply. Other mappings are
  // asked for their items and searched each time, without touching the memo.
  if (!PyDict_CheckExact(equivs.get())) {
    Ref items(PyObject_CallMethodNoArgs(equivs.get(), N.items));
    return items ? FindMethodScopes(items.get(), loc) : nullptr;
  }
  if (MemoMatches(self, equivs.get(), loc)) {
    // A new list for each caller, so that the memo's tuple cannot be changed through it.
    return PySequence_List(PyTuple_GET_ITEM(self->_fMethodScopesMemo, 2));
  }
  Ref items(PyDict_Items(equivs.get()));
  Ref scopes(items ? FindMethodScopes(items.get(), loc) : nullptr);
  if (!scopes) return nullptr;
  // The slots start as null and are filled in the loop; dropping a partly filled tuple on the
  // early return is fine.
  Ref values(PyTuple_New(PyList_GET_SIZE(items.get())));
  if (!values) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* value = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 1);
    if (!PyBytes_CheckExact(value)) return scopes.release();  // only immutable values count
    PyTuple_SET_ITEM(values.get(), i, Py_NewRef(value));
  }
  Ref kept(PyList_AsTuple(scopes.get()));
  // The memo is (location, values, scopes) and there is one of it, so working on another class
  // replaces it. DestroyImpl sets it back to None.
  Ref memo(kept ? PyTuple_Pack(3, loc, values.get(), kept.get()) : nullptr);
  if (!memo) return nullptr;
  Store(self->_fMethodScopesMemo, memo.get());
  return scopes.release();
}

// The instance record of a class from its primary record and its methods' records.
PyObject* CreateInstanceRecord(PyObject* class_rec, PyObject* method_recs) {
  // No planner is passed in, so the scan name comes from the analysis manager that the manager
  // module answers.
  Ref mgr(CallIn(N.manager, N.GetAnalysisMgr));
  Ref primary(mgr ? PyObject_GetAttr(mgr.get(), N.fPrimaryScanName) : nullptr);
  Ref create(primary ? ScanModuleAttr(N.CreateClassInstInfo) : nullptr);
  return create ? PyObject_CallFunctionObjArgs(create.get(), class_rec, method_recs,
                                               primary.get(), nullptr)
                : nullptr;
}

// Stores a record saying `scope` does not exist, dated as its parent's record.
PyObject* StoreDoesNotExist(P* self, PyObject* scope, PyObject* primary, PyObject* mtime) {
  Ref scoperec_mod(ModuleAttr(N.scoperec));
  Ref key(scoperec_mod ? PyObject_CallMethodObjArgs(scoperec_mod.get(), N.CScopeRecKey, scope,
                                                    primary, scope, nullptr)
                       : nullptr);
  Ref cls(key ? PyObject_GetAttr(scoperec_mod.get(), N.CScopeRec) : nullptr);
  Ref empty(cls ? PyBytes_FromStringAndSize("", 0) : nullptr);
  if (!empty) return nullptr;
  // The record carries no info bytes, only the mark. With it stored, a look-up finds an answer and
  // does not ask for the scope to be scanned again.
  Ref record(CallWithKeywords(cls.get(), {key.get(), empty.get(), mtime, Py_False},
                              {{N.does_not_exist, Py_True}}));
  if (!record ||
      Done(PyObject_CallMethodOneArg(self->_fInfoCache, N.AddScopeRec, record.get())) < 0) {
    return nullptr;
  }
  return record.release();
}

// A class without a record: its parent's facts tell whether to scan for it or to
// record it, and its instances, as not existing.
PyObject* BuildForMissingClass(P* self, PyObject* scope, PyObject* loc, PyObject* cls,
                               PyObject* cls_name) {
  // Three outcomes. The parent has no record: the parent is queued. The parent lists a class of
  // this name: the class is queued. The parent lists none: class and instance are both recorded as
  // not existing. The first two answer None, and the third answers the record made for the
  // instance scope.
  Ref split(CallIn(N.symrec, N.ParentAndLeafScopeNames, cls_name));
  Ref parent_name, leaf;
  if (!split || !UnpackPair(split.get(), parent_name, leaf)) return nullptr;
  Ref parent(CallIn(N.symrec, N.Scope, loc, parent_name.get()));
  Ref parent_rec(parent ? PyObject_CallMethodOneArg(self->_fInfoCache, N.GetScopeRec,
                                                    parent.get())
                        : nullptr);
  if (!parent_rec) return nullptr;
  if (IsNone(parent_rec.get())) {
    return QueueOneFirst(self, parent.get()) < 0 ? nullptr : Py_NewRef(Py_None);
  }
  // The parent's facts are kept under the plain name, so a suffix on the leaf has to be taken off
  // before the look-up.
  Ref pieces(CallIn(N.symrec, N.SplitScopeNameFromSuffixes, leaf.get()));
  Ref plain(pieces ? PySequence_GetItem(pieces.get(), 0) : nullptr);
  Ref equivs(plain ? PyObject_GetAttr(parent_rec.get(), N.type_equivs) : nullptr);
  Ref entry(equivs ? PyObject_CallMethodObjArgs(equivs.get(), S.get, plain.get(), Py_None,
                                                nullptr)
                   : nullptr);
  if (!entry) return nullptr;
  // The name may be there and stand for something else, such as a function; only an entry with the
  // class prefix is worth a scan.
  if (!IsNone(entry.get())) {
    Ref prefix(ClassOf(N.symrec, N.kClassPrefix));
    const int is_class = prefix ? HasEntryOf(entry.get(), prefix.get()) : -1;
    if (is_class < 0) return nullptr;
    if (is_class) {
      Ref again(CallIn(N.symrec, N.Scope, loc, cls_name));
      return again && QueueOneFirst(self, again.get()) == 0 ? Py_NewRef(Py_None) : nullptr;
    }
  }
  Ref primary(MgrAttr(self, N.fPrimaryScanName));
  Ref mtime(primary ? PyObject_GetAttr(parent_rec.get(), N.disk_mtime) : nullptr);
  if (!mtime) return nullptr;
  // The class first and the instance after it; the answer is the instance's record, as that is the
  // scope the caller asked for.
  Ref for_class(StoreDoesNotExist(self, cls, primary.get(), mtime.get()));
  return for_class ? StoreDoesNotExist(self, scope, primary.get(), mtime.get()) : nullptr;
}

// Makes the record of a class's instances from the stored records of the class and its methods. If
// any is missing, the missing scans are queued in front and the answer is None; their follow-ups
// bring the instance scope back later. The deadline plays no part, since nothing is scanned here.
PyObject* BuildInstanceScopeNoScanning(P* self, PyObject* scope, double) {
  Ref name(NameOf(scope));
  if (!name) return nullptr;
  if (DebugBuild()) {
    const int instance = gBindings.IsInstanceScope(name.get());
    if (instance < 0) return nullptr;
    if (!instance) {
      PyErr_SetString(PyExc_AssertionError, "an instance record is built for an instance scope");
      return nullptr;
    }
  }
  Ref loc(LocOf(scope));
  Ref cls(loc ? PyObject_CallMethodNoArgs(scope, N.ClassForInstance) : nullptr);
  Ref cls_name(cls ? NameOf(cls.get()) : nullptr);
  Ref cls_rec(cls_name ? PyObject_CallMethodOneArg(self->_fInfoCache, N.GetScopeRec, cls.get())
                       : nullptr);
  if (!cls_rec) return nullptr;
  if (IsNone(cls_rec.get())) {
    return BuildForMissingClass(self, scope, loc.get(), cls.get(), cls_name.get());
  }
  Ref primary_rec(PyObject_CallMethodOneArg(self->_fInfoCache, N.GetPrimaryScopeRec, cls.get()));
  if (!primary_rec) return nullptr;
  // The class has a record but none from a primary scan, which is the one the methods are read
  // from.
  if (IsNone(primary_rec.get())) {
    return QueueOneFirst(self, cls.get()) < 0 ? nullptr : Py_NewRef(Py_None);
  }
  Ref methods(MethodScopesOf(self, primary_rec.get(), loc.get()));
  Ref missing(methods ? PyList_New(0) : nullptr);
  Ref records(missing ? PyList_New(0) : nullptr);
  if (!records) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(methods.get()); ++i) {
    PyObject* method = PyList_GET_ITEM(methods.get(), i);
    Ref rec(PyObject_CallMethodOneArg(self->_fInfoCache, N.GetScopeRec, method));
    if (!rec) return nullptr;
    // A method is asked for twice: a method without any record is missing, and so is one whose
    // record has no primary part.
    if (!IsNone(rec.get())) {
      rec.reset(PyObject_CallMethodOneArg(self->_fInfoCache, N.GetPrimaryScopeRec, method));
      if (!rec) return nullptr;
    }
    if (PyList_Append(IsNone(rec.get()) ? missing.get() : records.get(),
                      IsNone(rec.get()) ? method : rec.get()) < 0) {
      return nullptr;
    }
  }
  // No record is built while a method's facts are missing.
  if (PyList_GET_SIZE(missing.get()) > 0) {
    // All missing methods are queued together, so one round of scans is enough to complete the
    // class.
    return PVt(self)->AddScopesToPrimaryQueue(self, missing.get(), 1, Py_None) < 0
               ? nullptr
               : Py_NewRef(Py_None);
  }
  Ref built(CreateInstanceRecord(primary_rec.get(), records.get()));
  if (!built ||
      Done(PyObject_CallMethodOneArg(self->_fInfoCache, N.AddScopeRec, built.get())) < 0) {
    return nullptr;
  }
  return built.release();
}

// Whether the inference context's deadline has passed: 1, 0, -1.
int ContextOutOfTime(PyObject* ctx) {
  Ref late(PyObject_CallMethodNoArgs(ctx, N.OutOfTime));
  return late ? PyObject_IsTrue(late.get()) : -1;
}

// The engine's record of `scope` in `ctx`, which may scan it at once (new reference).
PyObject* EngineScopeRec(P* self, PyObject* scope, PyObject* ctx) {
  Ref get(PyObject_GetAttr(self->_fDeduceEngine, N.GetScopeRec));
  return get ? CallWithKeywords(get.get(), {scope}, {{N.ctx, ctx}}) : nullptr;
}

// Builds an instance record now, letting inference find, and scan, what it needs
// until the deadline; a record cut short by the deadline is answered, not stored.
PyObject* TryToScanInstanceScopeNow(P* self, PyObject* scope, double end_time) {
  if (DebugBuild()) {
    Ref is(PyObject_CallMethodNoArgs(scope, N.IsInstance));
    const int instance = is ? PyObject_IsTrue(is.get()) : -1;
    if (instance < 0) return nullptr;
    if (!instance) {
      PyErr_SetString(PyExc_AssertionError, "an instance record is built for an instance scope");
      return nullptr;
    }
  }
  Ref loc(LocOf(scope));
  // One context with the deadline serves all look-ups below, so the class and its methods share
  // the time instead of having it each.
  Ref new_context(loc ? PyObject_GetAttr(self->_fDeduceEngine, N.NewContext) : nullptr);
  Ref deadline(new_context ? PyFloat_FromDouble(end_time) : nullptr);
  Ref ctx(deadline ? CallWithKeywords(new_context.get(), {}, {{N.end_time, deadline.get()}})
                   : nullptr);
  Ref cls(ctx ? PyObject_CallMethodNoArgs(scope, N.ClassForInstance) : nullptr);
  Ref cls_rec(cls ? EngineScopeRec(self, cls.get(), ctx.get()) : nullptr);
  if (!cls_rec) return nullptr;
  if (IsNone(cls_rec.get())) return Py_NewRef(Py_None);
  const int late = ContextOutOfTime(ctx.get());
  // Both a failure and a passed deadline are nonzero. After the deadline the answer is None, as
  // nothing has been put together yet.
  if (late) return late < 0 ? nullptr : Py_NewRef(Py_None);
  Ref primary_rec(PyObject_CallMethodOneArg(self->_fInfoCache, N.GetPrimaryScopeRec, cls.get()));
  if (!primary_rec) return nullptr;
  if (IsNone(primary_rec.get())) return Py_NewRef(Py_None);
  Ref methods(MethodScopesOf(self, primary_rec.get(), loc.get()));
  Ref records(methods ? PyList_New(0) : nullptr);
  if (!records) return nullptr;
  bool complete = true;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(methods.get()) && complete; ++i) {
    PyObject* method = PyList_GET_ITEM(methods.get(), i);
    Ref found(EngineScopeRec(self, method, ctx.get()));
    if (!found) return nullptr;
    // A method without a record is left out here, while BuildInstanceScopeNoScanning would queue
    // it and build nothing: the caller wants the best answer available now.
    if (!IsNone(found.get())) {
      Ref rec(PyObject_CallMethodOneArg(self->_fInfoCache, N.GetPrimaryScopeRec, method));
      if (!rec || (!IsNone(rec.get()) && PyList_Append(records.get(), rec.get()) < 0)) {
        return nullptr;
      }
    }
    const int out = ContextOutOfTime(ctx.get());
    if (out < 0) return nullptr;
    // Tested after each method, the last one too. If time runs out during the second of three
    // methods, the record is made from the first two and handed back, but the cache does not keep
    // it as if it were whole.
    complete = !out;
  }
  Ref built(CreateInstanceRecord(primary_rec.get(), records.get()));
  if (!built) return nullptr;
  if (!complete) return built.release();
  if (Done(PyObject_CallMethodOneArg(self->_fInfoCache, N.AddScopeRec, built.get())) < 0) {
    return nullptr;
  }
  // The cache answers the stored record merged with any derived facts it holds.
  Ref merged(PyObject_CallMethodOneArg(self->_fInfoCache, N.GetScopeRec, scope));
  if (!merged) return nullptr;
  // Falls back on the record just built when the cache gives none back.
  return IsNone(merged.get()) ? built.release() : merged.release();
}


// ---------------------------------------------------------------------------
// On-demand scans for inference.  The engine asks for the primary scans of the pairs
// its lookups found missing; a scan run here may itself infer and come back.  Pairs
// being scanned (active) are skipped by nested calls; pairs a call has taken on
// (pending) are skipped by the outer call once a nested one has scanned them.

// The answers of an on-demand scan that ends early: whether the file exists, its
// info, its hint info.  Made once, the same objects at every call.
PyObject* gNoFileResult = nullptr;
// True for a file that exists, with nothing known yet because its data is still awaited; the other
// result starts with False for a file that does not exist. PreparePlannerClass makes both, and
// callers are given new references to them.
PyObject* gWaitingResult = nullptr;

// Whether the deadline has come on the engine's clock, reaching it counting: 1, 0, -1.
int PastDeadline(double end_time) {
  Ref deadline(PyFloat_FromDouble(end_time));
  Ref late(deadline ? CallIn(N._quickget, N.OutOfTime, deadline.get()) : nullptr);
  return late ? PyObject_IsTrue(late.get()) : -1;
}

// Destroys `scanner`, an exception pending from its use kept over the destruction's.
int DestroyKeeping(PyObject* scanner, int result) {
  // For scanners made for a single call. An exception from the scan outranks one from `destroy`,
  // which is then cleared; without either, `result` comes back unchanged. A negative `result` must
  // therefore come with its exception set.
  PyObject* exc = PyErr_GetRaisedException();
  const int destroyed = Done(PyObject_CallMethodNoArgs(scanner, S.destroy));
  if (exc) {
    if (destroyed < 0) PyErr_Clear();
    PyErr_SetRaisedException(exc);
    return -1;
  }
  return destroyed < 0 ? -1 : result;
}

// Removes the queued scan `scan_name` of `scope`, wherever it waits.
int RemoveQueued(P* self, PyObject* scope, PyObject* scan_name) {
  ScanQueue* q = Queue(self);
  return q && Vt(q)->RemoveScan(q, scope, scan_name, Py_None, 1) >= 0 ? 0 : -1;
}

// The primary step with a fresh scanner: sets `*early` (borrowed) to the answer when
// the scan ends the call, leaves it null to go on.  0 or -1.
int ScanPrimaryNow(P* self, PyObject* scanner, PyObject* scope, PyObject* primary,
                   double end_time, PyObject** early) {
  // Runs a scanner that belongs to this call alone. A missing file and one waiting for data end
  // the call through `*early`. In all other cases what was found is saved, and after a finished
  // scan the instance record of the class is rebuilt at once.
  Ref state(RunScanner(scanner, end_time));
  Ref missing(state ? PyObject_GetAttr(scanner, N.fFileDoesntExist) : nullptr);
  const int no_file = missing ? PyObject_IsTrue(missing.get()) : -1;
  if (no_file < 0) return -1;
  if (no_file) {
    *early = gNoFileResult;
    // A file that is not there needs no later scan either, so a queued request for the scope goes
    // as well.
    return RemoveQueued(self, scope, primary);
  }
  const int through = ScanIsThrough(state.get());
  // Queued before the state is looked at more closely: for a scan that waits for data, this entry
  // is what completes it later, as the scanner itself ends with the call.
  if (through < 0 || (!through && QueueOneFirst(self, scope) < 0)) return -1;
  Ref waiting(ScanModuleAttr(N.kWaitingForData));
  if (!waiting) return -1;
  if (state.get() == waiting.get()) {
    *early = gWaitingResult;
    return 0;
  }
  // The queue entry made above goes too: the caller queues what its deadline cut.
  if (Done(PyObject_CallMethodNoArgs(scanner, N.SaveToInfoCache)) < 0 ||
      RemoveQueued(self, scope, primary) < 0) {
    return -1;
  }
  // Only a finished scan stored a record to rebuild from; a scanner cut short may not
  // know its scope's definition yet.
  Ref finished(ScanModuleAttr(N.kFinishedScanning));
  if (!finished) return -1;
  if (state.get() != finished.get()) return 0;
  Ref instance(PVt(self)->_InstanceScopeForScanner(self, scanner, scope));
  if (!instance) return -1;
  if (IsNone(instance.get())) return 0;
  Ref rebuilt(PVt(self)->BuildInstanceScopeNoScanning(self, instance.get(), end_time));
  return rebuilt ? 0 : -1;
}

PyObject* TryToScanNow(P* self, PyObject* scope, PyObject* scan_name_list, double end_time,
                       int) {
  // Scans a scope at once for inference. Which steps run depends on the scan names in the list,
  // and None stands for primary and derived. The answer is None after the steps, one of the two
  // early results, or, for an instance scope, the record itself or None.
  if (!CheckScope(scope)) return nullptr;
  Ref loc(LocOf(scope));
  Ref name(loc ? NameOf(scope) : nullptr);
  if (!name) return nullptr;
  const int instance = gBindings.IsInstanceScope(name.get());
  if (instance < 0) return nullptr;
  if (instance) return PVt(self)->_TryToScanInstanceScopeNow(self, scope, end_time);
  Ref primary(MgrAttr(self, N.fPrimaryScanName));
  Ref derived(primary ? MgrAttr(self, N.fDerivedScanName) : nullptr);
  if (!derived) return nullptr;
  Ref names = Ref::borrow(scan_name_list);
  if (IsNone(scan_name_list)) {
    names.reset(PyList_New(2));
    if (!names) return nullptr;
    PyList_SET_ITEM(names.get(), 0, Py_NewRef(primary.get()));
    PyList_SET_ITEM(names.get(), 1, Py_NewRef(derived.get()));
  }
  const int do_primary = PySequence_Contains(names.get(), primary.get());
  const int do_derived = do_primary < 0 ? -1 : PySequence_Contains(names.get(), derived.get());
  if (do_derived < 0) return nullptr;
  if (do_primary) {
    // A scanner outside the tables of active ones, so that an unfinished idle scan of the same
    // scope is not disturbed or used up.
    Ref scanner(NewPrimaryScanner(self, N.CSingleScopePrimaryScanner, {scope}, loc.get()));
    if (!scanner) return nullptr;
    PyObject* early = nullptr;
    const int r = ScanPrimaryNow(self, scanner.get(), scope, primary.get(), end_time, &early);
    // Destroyed on success and failure alike, and before `early` is looked at: its two possible
    // values are kept by the module and do not depend on the scanner.
    if (DestroyKeeping(scanner.get(), r) < 0) return nullptr;
    if (early) return Py_NewRef(early);
  }
  if (do_derived) {
    // This step does share its scanner table with the idle loop. If it is cut short, the scanner
    // stays there and the queue entry is kept; only a completed scan removes the entry.
    const int running = PVt(self)->_CScanPlanner__DoSecondarySingleScopeScan(self, scope, end_time);
    if (running < 0 || (!running && RemoveQueued(self, scope, derived.get()) < 0)) {
      return nullptr;
    }
  }
  return Py_NewRef(Py_None);
}

// Releases the pairs a call claimed and queues what is left of its set, an exception
// pending from the scans kept over the clean-up's.
int EndScanNow(P* self, PyObject* claimed, PyObject* needs_scan_set, int result) {
  // The claims have to go even when the scans failed, or later calls would take these pairs for
  // pending ones of an outer call.
  PyObject* exc = PyErr_GetRaisedException();
  int r = 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(claimed) && r == 0; ++i) {
    r = PySet_Discard(self->_fPendingScanNowPairs, PyList_GET_ITEM(claimed, i)) < 0 ? -1 : 0;
  }
  // Pairs that were scanned in time have been taken out of the caller's set by ScanPairsNow; what
  // remains goes to the idle loop.
  if (r == 0 && PySet_GET_SIZE(needs_scan_set) > 0) {
    r = PVt(self)->AddNeedsScanSetToQueues(self, needs_scan_set);
  }
  if (exc) {
    if (r < 0) PyErr_Clear();
    PyErr_SetRaisedException(exc);
    return -2;
  }
  return r < 0 ? -2 : result;
}

// The primary scan of one pair now (new reference to its answer).
PyObject* ScanPairNow(P* self, PyObject* pair, double end_time) {
  Ref scope, scan_name;
  if (!UnpackPair(pair, scope, scan_name)) return nullptr;
  // A list with just the pair's own scan name, so that TryToScanNow runs that one step and not
  // both.
  Ref one(PyList_New(1));
  if (!one) return nullptr;
  PyList_SET_ITEM(one.get(), 0, scan_name.release());
  return PVt(self)->TryToScanNow(self, scope.get(), one.get(), end_time, 1);
}

// Scans the pairs of `pairs` that are still pending, in order, until the deadline:
// 1 when the loop ran through, 0 when the deadline cut it, -1.
int ScanPairsNow(P* self, PyObject* pairs, PyObject* needs_scan_set, double end_time) {
  // With pairs A, B and C and a deadline that passes during B, A leaves the pending and needed
  // sets while B and C stay in both; the answer is 0 and EndScanNow queues the two. B is kept
  // because its scan may have been cut short.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs); ++i) {
    PyObject* pair = PyList_GET_ITEM(pairs, i);
    const int pending = PySet_Contains(self->_fPendingScanNowPairs, pair);
    if (pending < 0) return -1;
    if (!pending) continue;  // a nested call scanned it
    // Marks the pair for nested calls: if its scan infers and asks for the same pair,
    // TryToScanDictNow skips it, which prevents endless recursion.
    if (PySet_Add(self->_fActiveScanNowPairs, pair) < 0) return -1;
    Ref done(ScanPairNow(self, pair, end_time));
    int late = done ? PastDeadline(end_time) : -1;
    if (late == 0 && (PySet_Discard(self->_fPendingScanNowPairs, pair) < 0 ||
                      PySet_Discard(needs_scan_set, pair) < 0)) {
      late = -1;
    }
    // The pair leaves the active set however its scan ended.
    PyObject* exc = PyErr_GetRaisedException();
    const int left = PySet_Discard(self->_fActiveScanNowPairs, pair);
    if (exc) {
      if (left < 0) PyErr_Clear();
      PyErr_SetRaisedException(exc);
      return -1;
    }
    if (left < 0) return -1;
    // Only the passed deadline is left at this point; a failure had its exception set and returned
    // above.
    if (late) return 0;
  }
  return 1;
}

// The inference engine's request for missing facts. Derived pairs are queued, primary ones are
// scanned now until the deadline. `needs_scan_set` is changed in place, losing the pairs that were
// scanned. 1 means that all went through and the record is worth fetching again; 0 means that
// nothing was scanned or time ran out.
int TryToScanDictNow(P* self, PyObject*, PyObject*, PyObject* needs_scan_set, double end_time) {
  if (!PySet_Check(needs_scan_set)) {
    extkit::RaiseExpected("set", needs_scan_set);
    return -2;
  }
  // Checked first, so that a lookup with nothing missing costs almost nothing.
  if (PySet_GET_SIZE(needs_scan_set) == 0) return 0;
  Ref primary(MgrAttr(self, N.fPrimaryScanName));
  Ref pairs(primary ? PyList_New(0) : nullptr);
  Ref it(pairs ? PyObject_GetIter(needs_scan_set) : nullptr);
  if (!it) return -2;
  // The pairs are collected before any scan runs: scanning changes the set, and a set must not
  // change while it is iterated.
  while (Ref pair{PyIter_Next(it.get())}) {
    Ref scope, scan_name;
    if (!UnpackPair(pair.get(), scope, scan_name) || !CheckScope(scope.get())) return -2;
    const int active = PySet_Contains(self->_fActiveScanNowPairs, pair.get());
    if (active < 0) return -2;
    if (active) continue;  // an outer call is scanning it
    const int is_primary = SameName(scan_name.get(), primary.get());
    if (is_primary < 0) return -2;
    if (is_primary) {
      if (PyList_Append(pairs.get(), pair.get()) < 0) return -2;
      continue;
    }
    // Derived scans infer themselves: only the idle loop runs them.
    Ref one(PyList_New(1));
    if (!one) return -2;
    PyList_SET_ITEM(one.get(), 0, scope.release());
    if (PVt(self)->AddScopesToSecondaryQueue(self, one.get(), 1, nullptr) < 0) return -2;
  }
  if (PyErr_Occurred()) return -2;
  if (PyList_GET_SIZE(pairs.get()) == 0) return 0;
  // Only the pairs claimed here are released here: an outer call keeps its own.
  Ref claimed(PyList_New(0));
  if (!claimed) return -2;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(pairs.get(), i);
    const int had = PySet_Contains(self->_fPendingScanNowPairs, pair);
    if (had < 0) return -2;
    // Noted in `claimed` before it is added to the pending set. Should the adding fail, the
    // clean-up discards a pair that is not there, which does no harm; the other order could leave
    // a pair pending for good.
    if (!had && (PyList_Append(claimed.get(), pair) < 0 ||
                 PySet_Add(self->_fPendingScanNowPairs, pair) < 0)) {
      return EndScanNow(self, claimed.get(), needs_scan_set, -2);
    }
  }
  const int all = ScanPairsNow(self, pairs.get(), needs_scan_set, end_time);
  return EndScanNow(self, claimed.get(), needs_scan_set, all < 0 ? -2 : all);
}

// ---------------------------------------------------------------------------
// Modification times once the locations are inspected.

// The callback the location module calls once the locations of a request are
// inspected: `bound` is (planner, locations, completion callback).
int ProcessModtimes(PyObject* bound, PyObject* abort) {
  // Reads the tuple that GetModtimes packed as the function's bound object; the three positions
  // have to match it.
  P* self = reinterpret_cast<P*>(PyTuple_GET_ITEM(bound, 0));
  PyObject* loc_seq = PyTuple_GET_ITEM(bound, 1);
  PyObject* completion_cb = PyTuple_GET_ITEM(bound, 2);
  const int aborted = PyObject_IsTrue(abort);
  if (aborted < 0) return -1;
  // The completion callback is not called after an abort, only a line is printed, so the caller
  // must not count on being called back.
  if (aborted) {
    Ref line(PyUnicode_FromFormat(
        "Skipping modtime processing due to remote agent abort: %S\n", loc_seq));
    return line ? WriteStdout(line.get()) : -1;
  }
  Ref table(PVt(self)->_CScanPlanner__GetModtimeDict(self, loc_seq));
  return table ? Done(PyObject_CallOneArg(completion_cb, table.get())) : -1;
}

// Static, as a built-in function object keeps a pointer to its definition instead of a copy. The
// same holds for the handler definitions further down.
PyMethodDef gProcessModtimes =
    extkit::Method<ProcessModtimes, "process_modtimes", AsNone, Arg<"abort">>::Def();

int GetModtimes(P* self, PyObject* loc_seq, PyObject* completion_cb, PyObject* force) {
  // The tuple becomes the callback's bound object and holds planner, locations and completion
  // callback until the location module lets go of the callback.
  Ref bound(PyTuple_Pack(3, Self(self), loc_seq, completion_cb));
  Ref callback(bound ? PyCFunction_New(&gProcessModtimes, bound.get()) : nullptr);
  if (!callback) return -1;
  return Done(CallIn(S.location, N._WaitForInspectMultiple, loc_seq, callback.get(),
                     force ? force : Py_False));
}

// ---------------------------------------------------------------------------
// Files offered for background analysis: their probable types decide, examined in
// batches from idle time when a set is large.

int AddParseablesNow(P* self, PyObject* locs, PyObject* priority) {
  // Maps each location to None; the attribute manager then fills in the types in this same
  // dictionary, so its return value is checked for failure only. Locations given twice collapse
  // into one entry.
  Ref types(PyDict_New());
  Ref it(types ? PyObject_GetIter(locs) : nullptr);
  if (!it) return -1;
  while (Ref loc{PyIter_Next(it.get())}) {
    if (PyDict_SetDefaultRef(types.get(), loc.get(), Py_None, nullptr) < 0) return -1;
  }
  if (PyErr_Occurred()) return -1;
  Ref attrib_mgr(CallIn(N.fileattribmgr, N.GetFileAttribMgr));
  Ref filled(attrib_mgr ? PyObject_CallMethodOneArg(attrib_mgr.get(),
                                                    N.GetMultipleProbableMimeTypes, types.get())
                        : nullptr);
  Ref analyzable(filled ? ClassOf(N.mime, N.kAnalyzableMimeTypes) : nullptr);
  Ref items(analyzable ? PyDict_Items(types.get()) : nullptr);
  Ref scopes(items ? PyList_New(0) : nullptr);
  if (!scopes) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    // Everything whose type is not in the analysable ones is passed over, including files for
    // which no type was found, unless None were listed there.
    const int wanted = PySequence_Contains(analyzable.get(), PyTuple_GET_ITEM(item, 1));
    if (wanted < 0) return -1;
    if (!wanted) continue;
    Ref scope(WildcardScopeOf(PyTuple_GET_ITEM(item, 0)));
    if (!scope || PyList_Append(scopes.get(), scope.get()) < 0) return -1;
  }
  if (PyList_GET_SIZE(scopes.get()) == 0) return 0;
  return PVt(self)->AddScopesToPrimaryQueue(self, scopes.get(), 1, priority);
}

int AddParseablesToQueue(P* self, PyObject* loc_seq, PyObject* priority) {
  // Always a new list: ResolveParseableBatches cuts its batches off the front of it, which must
  // not happen to the caller's own.
  Ref locs(PySequence_List(loc_seq));
  Ref prio(priority ? Py_NewRef(priority) : PyLong_FromSsize_t(gState.kBackgroundPriority));
  if (!locs || !prio) return -1;
  // With a batch size of 1000, a thousand locations are examined before this returns, while 1001
  // are put aside for idle time.
  if (PyList_GET_SIZE(locs.get()) <= gState.kParseableCheckBatch) {
    return PVt(self)->_AddParseablesNow(self, locs.get(), prio.get());
  }
  Ref entry(PyTuple_Pack(2, locs.get(), prio.get()));
  if (!entry || PyList_Append(self->_fPendingParseables, entry.get()) < 0) return -1;
  if (!IsNone(self->_fPendingParseablesIdle)) return 0;  // it waits behind the others
  Ref callback(PyObject_GetAttr(Self(self), N._CB_ResolvePendingParseables));
  Ref timeout(callback ? ModuleAttr(S.timeout) : nullptr);
  Ref idle_add(timeout ? PyObject_GetAttr(timeout.get(), N.idle_add_while_alive) : nullptr);
  Ref idle_priority(idle_add ? PyLong_FromLong(self->fIdlePriority) : nullptr);
  // Tied to the planner's life, so the registration ends with it. The callback is the Python form
  // of ResolvePendingParseables.
  Ref id(idle_priority ? CallWithKeywords(idle_add.get(), {callback.get(), Self(self)},
                                          {{S.priority, idle_priority.get()}})
                       : nullptr);
  return StoreNew(self->_fPendingParseablesIdle, id.release());
}

// Works off batches of the pending sets, oldest first, until the slice is over; a
// batch once started finishes.  0 or -1.
int ResolveParseableBatches(P* self) {
  // Borrowed for the whole loop. Other code empties this list in place and does not replace it, so
  // the length is read again in each round.
  PyObject* pending = self->_fPendingParseables;
  const double now = Now();
  if (now == -1.0 && PyErr_Occurred()) return -1;
  const double deadline = now + gState.kParseableCheckSlice;
  while (PyList_GET_SIZE(pending) > 0) {
    // Held, because the entry is taken off the list before its last batch is examined, and the
    // priority read from it is used after that.
    Ref entry = Ref::borrow(PyList_GET_ITEM(pending, 0));
    Ref locs, priority;
    if (!UnpackPair(entry.get(), locs, priority)) return -1;
    if (!PyList_Check(locs.get())) {
      extkit::RaiseExpected("list", locs.get());
      return -1;
    }
    const Py_ssize_t n = std::min(PyList_GET_SIZE(locs.get()), gState.kParseableCheckBatch);
    Ref batch(PyList_GetSlice(locs.get(), 0, n));
    // The batch leaves the stored list before it is examined, so a batch that raises is not met
    // again. A set of 2500 goes in parts of 1000, 1000 and 500, possibly over several idle calls.
    if (!batch || PyList_SetSlice(locs.get(), 0, n, nullptr) < 0) return -1;
    if (PyList_GET_SIZE(locs.get()) == 0 && PyList_SetSlice(pending, 0, 1, nullptr) < 0) {
      return -1;
    }
    if (PVt(self)->_AddParseablesNow(self, batch.get(), priority.get()) < 0) return -1;
    const double after = Now();
    if (after == -1.0 && PyErr_Occurred()) return -1;
    // Looked at after a batch only, so each call gets at least one done however short the slice
    // is.
    if (after > deadline) break;
  }
  return 0;
}

// A failing batch gives up every pending set.
int ResolvePendingParseables(P* self) {
  // The idle callback for large sets: 1 to be called again, 0 when all are worked off, -2 on
  // failure. Failures are treated as in DoIdleAnalysis: reported, then raised again only in a
  // debugging interpreter.
  if (!PyList_Check(self->_fPendingParseables)) {
    extkit::RaiseExpected("list", self->_fPendingParseables);
    return -2;
  }
  if (ResolveParseableBatches(self) < 0) {
    Ref exc(PyErr_GetRaisedException());
    // Emptied in place, and the id cleared, so that the next large set starts with a registration
    // of its own.
    if (PyList_SetSlice(self->_fPendingParseables, 0, PY_SSIZE_T_MAX, nullptr) < 0) return -2;
    Store(self->_fPendingParseablesIdle, Py_None);
    if (Log(self, "Exception raised in _CB_ResolvePendingParseables()") < 0 ||
        ReportException(exc.get()) < 0) {
      PyObject* later = PyErr_GetRaisedException();
      PyException_SetContext(later, exc.release());
      PyErr_SetRaisedException(later);
      return -2;
    }
    if (!DebugBuild()) return 0;
    PyErr_SetRaisedException(exc.release());
    return -2;
  }
  if (PyList_GET_SIZE(self->_fPendingParseables) > 0) return 1;
  Store(self->_fPendingParseablesIdle, Py_None);
  return 0;
}

// ---------------------------------------------------------------------------
// The reactions to the environment, made by the constructor with the planner bound.

int OnModCacheSuspend(P* self) {
  // While the flag is up DoScans returns before doing anything, but the queue and the idle
  // registration stay.
  self->fWaitingForRemote = 1;
  return 0;
}

int OnModCacheUnsuspend(P* self) {
  // Lowering the flag is enough: with items still queued the idle callback has gone on being
  // called, and its next slice scans again.
  self->fWaitingForRemote = 0;
  return 0;
}

// Reacts to a changed analysis. If its buffer matches a state on disk that the whole-file check
// has already seen, nothing is new. Otherwise all memory of the file is cleared, and derived scans
// that read it are abandoned, to be started again with the new facts.
int OnModified(P* self, PyObject* ana) {
  Ref logical(PyObject_GetAttr(ana, N.fLogicalCache));
  Ref mtime(logical ? PyObject_GetAttr(logical.get(), N.fMatchedDiskMTime) : nullptr);
  Ref loc(mtime ? PyObject_GetAttr(ana, N.fLocation) : nullptr);
  if (!loc) return -1;
  Ref zero(PyLong_FromLong(0));
  if (!zero) return -1;
  const int positive = PyObject_RichCompareBool(mtime.get(), zero.get(), Py_GT);
  if (positive < 0) return -1;
  // A time of zero or below names no state on disk, so there is nothing to compare and the change
  // is taken as real.
  if (positive) {
    PyObject* seen = PyDict_GetItemWithError(self->_fMTimeAtLastWholeFileCheck, loc.get());
    if (!seen && PyErr_Occurred()) return -1;
    if (seen) {
      Ref keep = Ref::borrow(seen);
      const int same = PyObject_RichCompareBool(mtime.get(), keep.get(), Py_EQ);
      if (same != 0) return same < 0 ? -1 : 0;  // this disk state was checked already
    }
  }
  Ref one(PyList_New(1));
  if (!one) return -1;
  PyList_SET_ITEM(one.get(), 0, Py_NewRef(loc.get()));
  Ref cleared(ClearLastScanInfo(Self(self), one.get()));
  if (!cleared) return -1;
  Ref locs(PySet_New(one.get()));
  return locs ? PVt(self)->AbandonScansDependingOnLocs(self, locs.get()) : -1;
}

// Runs for changes of the text itself. The time of the last whole-file check is kept, in contrast
// to ClearLastScanInfo: the file on disk has not changed, only its buffer. What the signal passes
// beyond the text store is accepted and ignored.
int OnBufferChange(P* self, PyObject* text_cache, extkit::Items) {
  Ref loc(PyObject_GetAttr(text_cache, N.fLocation));
  if (!loc) return -1;
  if (DropKey(self->_fLastScanCompleted, loc.get()) < 0 || ClearPolicyForLoc(self, loc.get()) < 0 ||
      PVt(self)->_ClearScanFailuresForLoc(self, loc.get()) < 0) {
    return -1;
  }
  Ref locs(PySet_New(nullptr));
  if (!locs || PySet_Add(locs.get(), loc.get()) < 0) return -1;
  return PVt(self)->AbandonScansDependingOnLocs(self, locs.get());
}

int OnServerChanged(P* self) { return PySet_Clear(self->_fRemoteLocationsReady); }

// An emptied Python path ends the burst, collection resumed with it.
int OnImportResolutionChanged(P* self) {
  const int no_path = PythonPathEmpty(self);
  if (no_path < 0) return -1;
  if (no_path) {
    // Without a registered burst there is nothing to end, and no `end` may go out.
    if (IsNone(self->_fIdleProcId)) return 0;
    if (RemoveRegistration(self->_fIdleProcId, S.idle_remove) < 0 ||
        PVt(self)->_ResumeGc(self) < 0) {
      return -1;
    }
    return Emit(self, N.end);
  }
  ScanQueue* q = Queue(self);
  if (!q) return -1;
  // Work queued while the path was empty was refused by ScheduleIdle and waits for this moment.
  // Waiting items count too, as their readiness may have come meanwhile.
  const int empty = Vt(q)->Empty(q, 1);
  if (empty < 0) return -1;
  return empty ? 0 : PVt(self)->_ScheduleIdle(self);
}

int OnExternalMod(P* self, PyObject*, PyObject* changed) {
  Ref it(PyObject_GetIter(changed));
  if (!it) return -1;
  while (Ref loc{PyIter_Next(it.get())}) {
    // A file never scanned here has no completion times that could hold back a scan, so its
    // clearing is skipped. The abandoning below covers all changed files all the same, since a
    // derived scan may have read one of them.
    const int had = PyDict_Contains(self->_fLastScanCompleted, loc.get());
    if (had < 0) return -1;
    if (!had) continue;
    if (DropKey(self->_fLastScanCompleted, loc.get()) < 0 ||
        ClearPolicyForLoc(self, loc.get()) < 0 ||
        PVt(self)->_ClearScanFailuresForLoc(self, loc.get()) < 0) {
      return -1;
    }
  }
  if (PyErr_Occurred()) return -1;
  return PVt(self)->AbandonScansDependingOnLocs(self, changed);
}

// The seven handlers below are kept as static definitions and bound to the planner by Handler when
// the connections are made.
PyMethodDef gOnModCacheSuspend =
    extkit::Method<OnModCacheSuspend, "on_mod_cache_suspend", AsNone>::Def();
PyMethodDef gOnModCacheUnsuspend =
    extkit::Method<OnModCacheUnsuspend, "on_mod_cache_unsuspend", AsNone>::Def();
PyMethodDef gOnModified = extkit::Method<OnModified, "on_modified", AsNone, Arg<"ana">>::Def();
PyMethodDef gOnBufferChange = extkit::Method<OnBufferChange, "on_buffer_change", AsNone,
                                             Arg<"text_cache">, extkit::Rest<"args">>::Def();
PyMethodDef gOnServerChanged =
    extkit::Method<OnServerChanged, "on_server_changed", AsNone>::Def();
PyMethodDef gOnImportResolutionChanged =
    extkit::Method<OnImportResolutionChanged, "on_import_resolution_changed", AsNone>::Def();
PyMethodDef gOnExternalMod = extkit::Method<OnExternalMod, "on_external_mod", AsNone,
                                            Arg<"savable_mgr">, Arg<"changed">>::Def();

// ---------------------------------------------------------------------------
// Construction.

// A handler bound to the planner, wrapped to take no arguments when `no_args`.
PyObject* Handler(P* self, PyMethodDef* def, bool no_args) {
  Ref fn(PyCFunction_New(def, Self(self)));
  // A failed creation returns null through the same line. With `no_args`, the wrapper from the
  // timeout module drops the signal's arguments, which handlers without parameters would refuse.
  if (!fn || !no_args) return fn.release();
  return CallIn(S.timeout, N.NoArgCallback, fn.get());
}

// Every connection ends with the planner, so that a destroyed planner queues nothing.
int ConnectTo(P* self, PyObject* source, PyObject* signal, PyMethodDef* def, bool no_args,
              bool class_level) {
  Ref handler(Handler(self, def, no_args));
  if (!handler) return -1;
  // A class-level connection hears the signal from all objects of the class, open later or already
  // there; the other form hears one object.
  PyObject* how = class_level ? N.class_connect_while_alive : S.connect_while_alive;
  return Done(PyObject_CallMethodObjArgs(source, how, signal, handler.get(), Self(self), nullptr));
}

// Connects one of the planner's Python methods, found by name on the object, where ConnectTo binds
// a C function that has no Python form on the class.
int ConnectMethod(P* self, PyObject* source, PyObject* signal, PyObject* method,
                  bool class_level) {
  Ref bound(PyObject_GetAttr(Self(self), method));
  if (!bound) return -1;
  PyObject* how = class_level ? N.class_connect_while_alive : S.connect_while_alive;
  return Done(PyObject_CallMethodObjArgs(source, how, signal, bound.get(), Self(self), nullptr));
}

int ConnectRemote(P* self) {
  Ref config(ModuleAttr(N.config));
  Ref remote(config ? PyObject_GetAttr(config.get(), N.kAvailRemoteSupport) : nullptr);
  const int on = remote ? PyObject_IsTrue(remote.get()) : -1;
  // Off or failed, both end here; the two modules are imported only where remote support is
  // available, so their absence does no harm elsewhere.
  if (on <= 0) return on;
  for (auto [module_name, class_name] :
       {std::pair{"zirkbase.hostlink", N.CRemoteServerManager},
        std::pair{"zirkbase.containers", N.CContainerInspectorManager}}) {
    Ref mod(PyImport_ImportModule(module_name));
    Ref cls(mod ? PyObject_GetAttr(mod.get(), class_name) : nullptr);
    if (!cls || ConnectTo(self, cls.get(), N.server_stopped, &gOnServerChanged, true, true) < 0) {
      return -1;
    }
  }
  return 0;
}

// Ties the planner to its environment: the module file cache, all analyses, files changed from
// outside, text buffers, cursor moves, remote servers, the facts cache and import resolution. The
// savable manager and the cache manager may be None, and their signals are then left out.
int MakeConnections(P* self) {
  Ref factory(MgrAttr(self, N.fAnalysisFactory));
  Ref mod_cache(factory ? PyObject_GetAttr(factory.get(), N._fModFileCache) : nullptr);
  if (!mod_cache ||
      ConnectTo(self, mod_cache.get(), N.suspend, &gOnModCacheSuspend, true, false) < 0 ||
      ConnectTo(self, mod_cache.get(), N.unsuspend, &gOnModCacheUnsuspend, true, false) < 0) {
    return -1;
  }
  Ref analysis_cls(ClassOf(N.analysis, N.CPySourceAnalysis));
  if (!analysis_cls ||
      ConnectTo(self, analysis_cls.get(), N.modified, &gOnModified, false, true) < 0) {
    return -1;
  }
  Ref savable_mgr(MgrAttr(self, N.fSavableMgr));
  if (!savable_mgr) return -1;
  if (!IsNone(savable_mgr.get()) &&
      ConnectTo(self, savable_mgr.get(), N.external_files_changed, &gOnExternalMod, false,
                false) < 0) {
    return -1;
  }
  if (!IsNone(self->fCacheMgr)) {
    Ref store_cls(ClassOf(N.textstore, N.CTextStore));
    if (!store_cls ||
        ConnectTo(self, store_cls.get(), N.text_modified, &gOnBufferChange, false, true) < 0) {
      return -1;
    }
  }
  if (ConnectMethod(self, analysis_cls.get(), N.active_edit_lineno_changed,
                    N._CB_ActiveEditLinenoChanged, true) < 0 ||
      ConnectRemote(self) < 0 ||
      ConnectMethod(self, self->_fInfoCache, N.needs_scan_added, N._CB_NeedsScanAdded, false) < 0) {
    return -1;
  }
  // The cast holds: PlannerInit accepts only a CInfoCache or None, and None has already failed in
  // the connection just above, as it has no such method. The policy must exist by now, since the
  // cache is given it here.
  auto* cache = reinterpret_cast<scoperec::CInfoCache*>(self->_fInfoCache);
  Ref installed(reinterpret_cast<const scoperec::CInfoCache_vtab*>(cache->base.vtab)
                    ->SetDerivedRefinementMarkPolicy(cache, self->_fDerivedRefinementPolicy));
  if (!installed) return -1;
  return ConnectTo(self, factory.get(), N.import_resolution_changed, &gOnImportResolutionChanged,
                   true, false);
}

// The type that PlannerInit checks the facts cache against before anything casts it. It is set
// once by PreparePlannerClass.
PyTypeObject* gInfoCacheType = nullptr;

// The factory supplies the value for a key met for the first time: an empty set, or 0 for counts.
// That happens on item access only; the dictionary look-ups of the C API used in this file do not
// trigger it.
int NewDefaultDict(PyObject*& field, PyObject* factory) {
  Ref defaultdict(PyObject_GetAttrString(gState.collections, "defaultdict"));
  return defaultdict ? StoreNew(field, PyObject_CallOneArg(defaultdict.get(), factory)) : -1;
}

// Builds the state in an order that its parts rely on: signals first, the manager's parts next,
// then the queue, the scan tables, the policy and the log, and only then the connections, whose
// handlers use them. On failure it returns at once, and the fields not reached keep what the
// allocation gave them.
int PlannerInit(P* self, int32_t idle_priority, PyObject* ana_mgr) {
  if (destroyable::InitBase(Self(self), {N.scheduled, N.end, N.scan_status_update,
                                         N.modtimes_updated}) < 0) {
    return -1;
  }
  Store(self->fAnaMgr, ana_mgr);
  Ref info_cache(PyObject_GetAttr(ana_mgr, N.fInfoCache));
  if (!info_cache) return -1;
  // None gets through this test and fails later, when the cache's signal is connected.
  if (!IsNone(info_cache.get()) && !PyObject_TypeCheck(info_cache.get(), gInfoCacheType)) {
    extkit::RaiseExpected("CInfoCache", info_cache.get());
    return -1;
  }
  Store(self->_fInfoCache, info_cache.get());
  if (StoreNew(self->_fDeduceEngine, MgrAttr(self, N.fDeduceEngine)) < 0 ||
      StoreNew(self->fPrefMgr, MgrAttr(self, N.fPrefMgr)) < 0 ||
      StoreNew(self->fCacheMgr, MgrAttr(self, N.fCacheMgr)) < 0) {
    return -1;
  }
  self->_fIdleScanSuspendCount = 0;
  self->_fGcSuppressed = 0;
  self->_fLastGcCollect = -1.0;
  Ref data_cache(MgrAttr(self, N.fLocationDataCache));
  if (!data_cache ||
      StoreNew(self->_fScanQueue,
               PyObject_CallOneArg(Obj(&gScanQueueType), data_cache.get())) < 0 ||
      ConnectMethod(self, self->_fScanQueue, S.locations_added, N._CB_QueueLocationsAdded,
                    false) < 0) {
    return -1;
  }
  Store(self->_CScanPlanner__fActiveLoc, Py_None);
  for (PyObject** table : {&self->_CScanPlanner__fActivePrimaryWholeFileScanners,
                           &self->_CScanPlanner__fActivePrimarySingleRegionScanners,
                           &self->_fScannerWaiters,
                           &self->_CScanPlanner__fActiveSecondaryWholeFileScanners,
                           &self->_CScanPlanner__fActiveSecondarySingleRegionScanners}) {
    if (StoreNew(*table, PyDict_New()) < 0) return -1;
  }
  // Keyed by location, with a set of scope names as value. NewPrimaryScanner uses item access to
  // make a missing entry, while the handlers look up plainly so as not to create any.
  if (NewDefaultDict(self->_fIncompleteScansByLoc, Obj(&PySet_Type)) < 0 ||
      StoreNew(self->_fCompletedScanCount, PyDict_New()) < 0) {
    return -1;
  }
  Store(self->_fIdleProcId, Py_None);
  if (StoreNew(self->_fPendingParseables, PyList_New(0)) < 0) return -1;
  Store(self->_fPendingParseablesIdle, Py_None);
  if (StoreNew(self->_fMTimeAtLastWholeFileCheck, PyDict_New()) < 0) return -1;
  self->fIdlePriority = idle_priority;
  if (StoreNew(self->_CScanPlanner__fCompletedLocs, PySet_New(nullptr)) < 0) return -1;
  Store(self->_CScanPlanner__fStatusTimeout, Py_None);
  if (StoreNew(self->_fLastScanCompleted, PyDict_New()) < 0 ||
      StoreNew(self->_fDerivedRefinementPolicy,
               PyObject_CallNoArgs(Obj(&gDerivedRefinementPolicyType))) < 0 ||
      StoreNew(self->_fScanFailureCounts, PyDict_New()) < 0) {
    return -1;
  }
  self->_CScanPlanner__fQuitting = 0;
  self->_fAllBasicModuleQueued = 0;
  // Imports are followed unless Python code switches the attribute off.
  self->_fAnalyzeFoundImports = 1;
  for (PyObject** set : {&self->_fRemoteLocationsReady, &self->_fActiveScanNowPairs,
                         &self->_fPendingScanNowPairs}) {
    if (StoreNew(*set, PySet_New(nullptr)) < 0) return -1;
  }
  Store(self->fActiveScanItem, Py_None);
  if (NewDefaultDict(self->_fScanTripleCompletedCount, Obj(&PyLong_Type)) < 0 ||
      StoreNew(self->fLog, CallIn(N._quickget, N.CLogger, N.IdleAnalysis)) < 0) {
    return -1;
  }
  // Negative means that no burst is running; RunSlice tests the sign and not the exact value.
  self->_fActiveIdleStart = -1.0;
  self->_fLastLogQueue = -1.0;
  self->fWaitingForRemote = 0;
  if (MakeConnections(self) < 0 || StoreNew(self->_fLocsQueuedInHelper, PySet_New(nullptr)) < 0 ||
      StoreNew(self->_fPendingHelperPairsFirst, PyDict_New()) < 0 ||
      StoreNew(self->_fPendingHelperPairsLast, PyDict_New()) < 0) {
    return -1;
  }
  // None marks both that no flush is registered and, for the next field, that no callback object
  // of the helper has been connected yet.
  Store(self->_fHelperFlushIdleTag, Py_None);
  Store(self->_fHelperCallbackObjConnected, Py_None);
  return 0;
}

using InitForm = extkit::Method<PlannerInit, "__init__", AsNone,
                                Arg<"idle_priority", extkit::SignedIn<int32_t, "int32_t">>,
                                Arg<"ana_mgr">>;

using Fields = destroyable::DerivedFields<
    &gPlannerType, &P::fAnaMgr, &P::_fInfoCache, &P::_fDeduceEngine, &P::fPrefMgr, &P::fCacheMgr,
    &P::fSingletons, &P::_fScanQueue, &P::_CScanPlanner__fActiveLoc,
    &P::_CScanPlanner__fActivePrimaryWholeFileScanners,
    &P::_CScanPlanner__fActivePrimarySingleRegionScanners, &P::_fScannerWaiters,
    &P::_CScanPlanner__fActiveSecondaryWholeFileScanners,
    &P::_CScanPlanner__fActiveSecondarySingleRegionScanners, &P::_fIncompleteScansByLoc,
    &P::_fCompletedScanCount, &P::_fIdleProcId, &P::_fMTimeAtLastWholeFileCheck,
    &P::_fPendingParseables, &P::_fPendingParseablesIdle, &P::_CScanPlanner__fCompletedLocs,
    &P::_CScanPlanner__fStatusTimeout, &P::_fLastScanCompleted, &P::_fDerivedRefinementPolicy,
    &P::_fScanFailureCounts, &P::_fRemoteLocationsReady, &P::_fActiveScanNowPairs,
    &P::_fPendingScanNowPairs, &P::fActiveScanItem, &P::_fScanTripleCompletedCount, &P::fLog,
    &P::_fLocsQueuedInHelper, &P::_fPendingHelperPairsFirst, &P::_fPendingHelperPairsLast,
    &P::_fHelperFlushIdleTag, &P::_fHelperCallbackObjConnected, &P::_fMethodScopesMemo>;

PyObject* Planner_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  // The method table goes in with the allocation, before `__init__` runs, so the planner's
  // operations can be called from within the construction.
  return Fields::New(type, args, kwds, &gVtab.base);
}

// ---------------------------------------------------------------------------
// The analysis helper process: whole-file scans of local files that no editor holds
// are handed to it in batches, and its reports keep `_fLocsQueuedInHelper` current.

struct HelperNames {
  // The names used only by the code for the helper process. They follow the same rule as
  // PlannerNames: each member needs its row in InternHelperNames.
  PyObject *CLocalFileLocation, *idle_add_while_alive, *_CB_FlushHelperQueue,
      *AddPairsToPrimaryQueue, *_fHelperProcessSupport, *fHelperCallbackObj, *NoObjCallback,
      *locs_added_signal, *locs_removed_signal, *iteritems, *flags, *optimize;
};
HelperNames H;

int InternHelperNames() {
  // Members and texts agree but for the two signals, whose names contain hyphens and so cannot be
  // identifiers.
  const struct {
    PyObject** slot;
    const char* text;
  } table[] = {
      {&H.CLocalFileLocation, "CLocalFileLocation"},
      {&H.idle_add_while_alive, "idle_add_while_alive"},
      {&H._CB_FlushHelperQueue, "_CB_FlushHelperQueue"},
      {&H.AddPairsToPrimaryQueue, "AddPairsToPrimaryQueue"},
      {&H._fHelperProcessSupport, "_fHelperProcessSupport"},
      {&H.fHelperCallbackObj, "fHelperCallbackObj"},
      {&H.NoObjCallback, "NoObjCallback"},
      {&H.locs_added_signal, "scan-queue-locs-added"},
      {&H.locs_removed_signal, "scan-queue-locs-removed"},
      {&H.iteritems, "iteritems"},
      {&H.flags, "flags"},
      {&H.optimize, "optimize"},
  };
  return extkit::InternAll(table);
}

int IsWildcardName(PyObject* name) {
  return PyObject_RichCompareBool(name, *sharedlayouts::gSymrec.kWildcardScope, Py_EQ);
}

// Three conditions from cheap to costly: the scope is the whole file, the location is a local
// file, and no editor buffer holds it. A file open in an editor is scanned here, where its buffer
// is. The answer is 1, 0 or -2.
int CanSendToHelperProcess(P* self, PyObject* loc, PyObject* scope_name) {
  const int whole = IsWildcardName(scope_name);
  if (whole <= 0) return whole < 0 ? -2 : 0;
  Ref local_cls(ClassOf(S.location, H.CLocalFileLocation));
  if (!local_cls) return -2;
  const int local = PyObject_IsInstance(loc, local_cls.get());
  if (local <= 0) return local < 0 ? -2 : 0;
  Ref buffer(PVt(self)->_CacheBufferFor(self, loc, Py_True));
  if (!buffer) return -2;
  return IsNone(buffer.get());
}

// Whether the interpreter runs its assert statements: 1, 0, -1.
int AssertionsEnabled() {
  // True when sys.flags.optimize is 0. Read at each call, in contrast to DebugBuild, which asks
  // once.
  PyObject* flags = PySys_GetObject("flags");  // borrowed
  if (!flags) {
    PyErr_SetString(PyExc_RuntimeError, "lost sys.flags");
    return -1;
  }
  Ref keep = Ref::borrow(flags);
  Ref level(PyObject_GetAttr(keep.get(), H.optimize));
  const int on = level ? PyObject_Not(level.get()) : -1;
  return on;
}

// Collects pairs for the helper until the next idle moment, so many small requests go over in one
// call. Two dictionaries from location to scope name hold them, one for requests to go in front
// and one for the others; a location is in at most one of the two.
int QueueHelperPairsForFlush(P* self, PyObject* for_daemon, int first) {
  Ref pairs(PySequence_List(for_daemon));
  if (!pairs) return -1;
  const Py_ssize_t n = PyList_GET_SIZE(pairs.get());
  // Every location counts as in the helper from here on, whatever follows.
  for (Py_ssize_t i = 0; i < n; ++i) {
    // A loop of its own ahead of the sorting: QueuesEmpty and LocationInScanQueues must count the
    // files even if the second loop stops at a bad pair.
    Ref loc(PySequence_GetItem(PyList_GET_ITEM(pairs.get(), i), 0));
    if (!loc || PySet_Add(self->_fLocsQueuedInHelper, loc.get()) < 0) return -1;
  }
  PyObject* target = first ? self->_fPendingHelperPairsFirst : self->_fPendingHelperPairsLast;
  PyObject* other = first ? self->_fPendingHelperPairsLast : self->_fPendingHelperPairsFirst;
  const int check = AssertionsEnabled();
  if (check < 0) return -1;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(pairs.get(), i);
    Ref loc(PySequence_GetItem(pair, 0));
    Ref name(loc ? PySequence_GetItem(pair, 1) : nullptr);
    if (!name) return -1;
    if (check) {
      const int whole = IsWildcardName(name.get());
      if (whole < 0) return -1;
      if (!whole) {
        PyErr_SetString(PyExc_AssertionError,
                        "helper-bound scan pairs are expected to be whole-file (*)");
        return -1;
      }
    }
    // A location pending among the later ones and asked for with `first` moves to the front group.
    // One pending in front and asked for without `first` stays there, and its new request adds
    // nothing.
    const int in_other = PyDict_Contains(other, loc.get());
    if (in_other < 0) return -1;
    // A pending request to go first outranks one that does not.
    if (in_other && !first) continue;
    if (in_other && PyDict_DelItem(other, loc.get()) < 0) return -1;
    // Removed and stored again on purpose: a dictionary keeps the old position when a value is
    // overwritten, and a repeated request should go to the end of its group.
    if (DropKey(target, loc.get()) < 0 || PyDict_SetItem(target, loc.get(), name.get()) < 0) {
      return -1;
    }
  }
  // One registered flush takes all that is pending when it runs, so later requests need no
  // registration.
  if (!IsNone(self->_fHelperFlushIdleTag)) return 0;
  Ref flush(PyObject_GetAttr(Self(self), H._CB_FlushHelperQueue));
  if (!flush) return -1;
  return StoreNew(self->_fHelperFlushIdleTag,
                  CallIn(S.timeout, H.idle_add_while_alive, flush.get(), Self(self)));
}

// Sends the pending pairs of `pending` in one call of the proxy, `first` as given.
int SendHelperPairs(PyObject* proxy, PyObject* pending, PyObject* first) {
  if (PyDict_GET_SIZE(pending) == 0) return 0;
  Ref items(PyDict_Items(pending));
  if (!items) return -1;
  // Emptied before the call, so that pairs added while it runs are kept for the next flush instead
  // of being wiped afterwards. The copied items are what is sent.
  PyDict_Clear(pending);
  Ref send(PyObject_GetAttr(proxy, H.AddPairsToPrimaryQueue));
  Ref kwnames(send ? PyTuple_Pack(1, N.callback) : nullptr);
  if (!kwnames) return -1;
  // Two positional arguments, the pairs and `first`; the third entry is the value of the keyword
  // `callback`.
  PyObject* args[] = {items.get(), first, Py_None};
  return Done(PyObject_Vectorcall(send.get(), args, 2, kwnames.get()));
}

// The idle callback that empties both pending groups, the front one first. It answers 0, which
// ends the registration.
int FlushHelperQueue(P* self) {
  // Cleared before anything is sent, so that pairs arriving during the sending register a new
  // flush.
  Store(self->_fHelperFlushIdleTag, Py_None);
  Ref proxy(MgrAttr(self, N.fHelperProcessProxy));
  if (!proxy) return -2;
  if (IsNone(proxy.get())) {
    // The locations stay counted until the planner hears that the helper went.
    PyDict_Clear(self->_fPendingHelperPairsFirst);
    PyDict_Clear(self->_fPendingHelperPairsLast);
    return 0;
  }
  if (SendHelperPairs(proxy.get(), self->_fPendingHelperPairsFirst, Py_True) < 0 ||
      SendHelperPairs(proxy.get(), self->_fPendingHelperPairsLast, Py_False) < 0) {
    return -2;
  }
  return 0;
}

// The whole-file scopes of `locs`, a list.
PyObject* WildcardScopesOf(PyObject* locs) {
  const Py_ssize_t n = PyList_GET_SIZE(locs);
  Ref scopes(PyList_New(n));
  if (!scopes) return nullptr;
  // The slots of the new list are null until set, and setting takes over the reference, so the
  // scopes are not released here. On failure the partly filled list is simply dropped.
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* scope = WildcardScopeOf(PyList_GET_ITEM(locs, i));
    if (!scope) return nullptr;
    PyList_SET_ITEM(scopes.get(), i, scope);
  }
  return scopes.release();
}

// Handles the helper's report of files it has queued on its own, so that they too count as work
// still to come.
int LocsAdded(P* self, PyObject* loc_seq) {
  Ref it(PyObject_GetIter(loc_seq));
  if (!it) return -1;
  while (Ref loc{PyIter_Next(it.get())}) {
    if (PySet_Add(self->_fLocsQueuedInHelper, loc.get()) < 0) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

// Handles the helper's report of files it is done with. The frozen set serves both the loop and
// the signal, so a sequence that can be read only once is enough.
int LocsRemoved(P* self, PyObject* loc_seq) {
  Ref removed(PyFrozenSet_New(loc_seq));
  if (!removed) return -1;
  Ref it(PyObject_GetIter(removed.get()));
  if (!it) return -1;
  while (Ref loc{PyIter_Next(it.get())}) {
    if (PySet_Discard(self->_fLocsQueuedInHelper, loc.get()) < 0) return -1;
  }
  if (PyErr_Occurred()) return -1;
  // Listeners hear of work leaving the helper as of work leaving the local queue.
  return Done(PyObject_CallMethodObjArgs(self->_fScanQueue, S.emit, S.locations_removed,
                                         self->_fScanQueue, removed.get(), nullptr));
}

PyMethodDef gLocsAdded = extkit::Method<LocsAdded, "locs_added", AsNone, Arg<"loc_seq">>::Def();
PyMethodDef gLocsRemoved =
    extkit::Method<LocsRemoved, "locs_removed", AsNone, Arg<"loc_seq">>::Def();

// The signal also passes the object that sent it, while the two handlers take the locations alone;
// the wrapper from the timeout module removes the difference. The connection ends with the
// planner.
int ConnectHelperSignal(P* self, PyObject* callback_obj, PyObject* signal, PyMethodDef* def) {
  Ref fn(PyCFunction_New(def, Self(self)));
  Ref handler(fn ? CallIn(S.timeout, H.NoObjCallback, fn.get()) : nullptr);
  if (!handler) return -1;
  return Done(PyObject_CallMethodObjArgs(callback_obj, N.class_connect_while_alive, signal,
                                         handler.get(), Self(self), nullptr));
}

// The helper went: what was pending or sent comes back to the local queue.
int TakeBackFromHelper(P* self) {
  PyDict_Clear(self->_fPendingHelperPairsFirst);
  PyDict_Clear(self->_fPendingHelperPairsLast);
  if (RemoveRegistration(self->_fHelperFlushIdleTag, S.idle_remove) < 0) return -1;
  if (PySet_GET_SIZE(self->_fLocsQueuedInHelper) == 0) return 0;
  // Copied into a list before the queue is fed, since that may run code which changes the set.
  Ref locs(PySequence_List(self->_fLocsQueuedInHelper));
  Ref scopes(locs ? WildcardScopesOf(locs.get()) : nullptr);
  // The caller found no proxy, so these scopes go into the local queue and not back to the helper.
  // With no item running they get the background priority.
  if (!scopes || PVt(self)->AddScopesToPrimaryQueue(self, scopes.get(), 0, Py_None) < 0) {
    return -1;
  }
  // Only after the scans are queued here: if that fails, the locations still count as outstanding
  // and the next update tries again.
  return PySet_Clear(self->_fLocsQueuedInHelper);
}

// Moves the queued whole-file primary scans that the helper may take to it (or, with
// no helper serving, back into the local queue at the same priority).
int MoveWholeFilesToHelper(P* self) {
  ScanQueue* q = Queue(self);
  Ref primary(q ? MgrAttr(self, N.fPrimaryScanName) : nullptr);
  if (!primary) return -1;
  if (!PyList_Check(q->_fOrderedQueues)) {
    extkit::RaiseExpected("list", q->_fOrderedQueues);
    return -1;
  }
  // A copy, because removing scans may change the queue's own list of single queues while it is
  // walked.
  Ref queues(PyList_GetSlice(q->_fOrderedQueues, 0, PY_SSIZE_T_MAX));
  if (!queues) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(queues.get()); ++i) {
    SingleQueue* sq = SingleQueueAt(queues.get(), i);
    if (!sq) return -1;
    Ref scan_name = Ref::borrow(sq->fScanName);
    const int same = SameName(scan_name.get(), primary.get());
    if (same < 0) return -1;
    if (!same) continue;
    Ref items(PyObject_CallMethodNoArgs(sq->fOrderedDict, H.iteritems));
    Ref it(items ? PyObject_GetIter(items.get()) : nullptr);
    Ref locs(it ? PyList_New(0) : nullptr);
    if (!locs) return -1;
    // Locations are only collected in this loop; the removals come after it, so that the queue's
    // dictionary does not change under its iterator.
    while (Ref item{PyIter_Next(it.get())}) {
      Ref loc(PySequence_GetItem(item.get(), 0));
      Ref scopes(loc ? PySequence_GetItem(item.get(), 1) : nullptr);
      if (!scopes) return -1;
      const Py_ssize_t count = PyObject_Length(scopes.get());
      if (count < 0) return -1;
      // Only files whose single queued scope is the whole file can move. Where several scopes are
      // queued, an editor's work is involved, and the file stays here.
      if (count != 1) continue;
      Ref only(PySequence_GetItem(scopes.get(), 0));
      Ref name(only ? NameOf(only.get()) : nullptr);
      const int whole = name ? IsWildcardName(name.get()) : -1;
      if (whole < 0) return -1;
      if (!whole) continue;
      const int send = PVt(self)->_CanSendToHelperProcess(self, loc.get(), name.get());
      if (send < 0 || (send && PyList_Append(locs.get(), loc.get()) < 0)) return -1;
    }
    if (PyErr_Occurred() || PyList_GET_SIZE(locs.get()) == 0) {
      if (PyErr_Occurred()) return -1;
      continue;
    }
    Ref priority(PyLong_FromSsize_t(sq->fPriority));
    Ref scopes(priority ? WildcardScopesOf(locs.get()) : nullptr);
    if (!scopes) return -1;
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(scopes.get()); ++k) {
      // Removed before they are added again below, so that a file is not queued twice if it comes
      // back to the local queue.
      if (Vt(q)->RemoveScan(q, PyList_GET_ITEM(scopes.get(), k), scan_name.get(), priority.get(),
                            1) < 0) {
        return -1;
      }
    }
    // This decides again where each scope goes. The priority is used only for those that stay
    // here, as the helper is given just the order.
    if (PVt(self)->AddScopesToPrimaryQueue(self, scopes.get(), 1, priority.get()) < 0) return -1;
  }
  return 0;
}

// Called when the helper process starts or goes away. Without a proxy the helper's files come back
// to the local queue; with a new callback object the movable files go over and the helper's
// reports are connected. Calls that find nothing changed do nothing.
int UpdateForHelperProcess(P* self) {
  Ref proxy(MgrAttr(self, N.fHelperProcessProxy));
  if (!proxy || (IsNone(proxy.get()) && TakeBackFromHelper(self) < 0)) return -1;
  Ref support(MgrAttr(self, H._fHelperProcessSupport));
  if (!support) return -1;
  if (IsNone(support.get())) return 0;
  Ref callback_obj(PyObject_GetAttr(support.get(), H.fHelperCallbackObj));
  if (!callback_obj) return -1;
  if (IsNone(callback_obj.get())) return 0;
  const int known =
      PyObject_RichCompareBool(callback_obj.get(), self->_fHelperCallbackObjConnected, Py_EQ);
  // This callback object is connected already, and a second connection would deliver each report
  // twice.
  if (known != 0) return known < 0 ? -1 : 0;
  if (MoveWholeFilesToHelper(self) < 0 ||
      ConnectHelperSignal(self, callback_obj.get(), H.locs_removed_signal, &gLocsRemoved) < 0 ||
      ConnectHelperSignal(self, callback_obj.get(), H.locs_added_signal, &gLocsAdded) < 0) {
    return -1;
  }
  // Remembered only when all steps have succeeded, so that a failed update is made again in full
  // by the next call.
  Store(self->_fHelperCallbackObjConnected, callback_obj.get());
  return 0;
}

// ---------------------------------------------------------------------------
// The method table and the Python forms.

template <auto Member>
inline constexpr auto Slot = extkit::TableSlotVia<PVt, Member>;
using Secs = extkit::Double;

PyObject* GetAnalyzeFoundImports(PyObject* o, void*) {
  return PyBool_FromLong(reinterpret_cast<P*>(o)->_fAnalyzeFoundImports);
}

int SetAnalyzeFoundImports(PyObject* o, PyObject* value, void*) {
  // A null value is Python's `del` of the attribute, which a plain flag cannot follow.
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "cannot delete _fAnalyzeFoundImports");
    return -1;
  }
  const int t = PyObject_IsTrue(value);
  if (t < 0) return -1;
  reinterpret_cast<P*>(o)->_fAnalyzeFoundImports = static_cast<char>(t);
  return 0;
}

// The one attribute that Python code may set; all fields in the member table below are read-only.
PyGetSetDef gPlannerGetSet[] = {
    {"_fAnalyzeFoundImports", GetAnalyzeFoundImports, SetAnalyzeFoundImports,
     "whether the modules that scanned imports name are queued", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Each macro uses the field's own name as the attribute's name, so renaming a field changes what
// Python code sees. They are undefined again after the table.
#define PLANNER_FIELD(name) EXTKIT_READONLY_MEMBER(P, name)
#define PLANNER_FLAG(name) {#name, Py_T_BOOL, offsetof(P, name), Py_READONLY, nullptr}
#define PLANNER_DOUBLE(name) {#name, Py_T_DOUBLE, offsetof(P, name), Py_READONLY, nullptr}
// Read-only means that the attribute cannot be rebound. The dictionaries, lists and sets are the
// live objects, and Python code can change their contents; this is why the methods above check the
// types of what they take out of them.
PyMemberDef gPlannerMembers[] = {
    PLANNER_FIELD(fAnaMgr),
    PLANNER_FIELD(_fInfoCache),
    PLANNER_FIELD(_fDeduceEngine),
    PLANNER_FIELD(fPrefMgr),
    PLANNER_FIELD(fCacheMgr),
    PLANNER_FIELD(fSingletons),
    PLANNER_FIELD(_fScanQueue),
    PLANNER_FIELD(_CScanPlanner__fActiveLoc),
    PLANNER_FIELD(_CScanPlanner__fActivePrimaryWholeFileScanners),
    PLANNER_FIELD(_CScanPlanner__fActivePrimarySingleRegionScanners),
    PLANNER_FIELD(_fScannerWaiters),
    PLANNER_FIELD(_CScanPlanner__fActiveSecondaryWholeFileScanners),
    PLANNER_FIELD(_CScanPlanner__fActiveSecondarySingleRegionScanners),
    PLANNER_FIELD(_fIncompleteScansByLoc),
    PLANNER_FIELD(_fCompletedScanCount),
    PLANNER_FIELD(_fIdleProcId),
    PLANNER_FIELD(_fMTimeAtLastWholeFileCheck),
    PLANNER_FIELD(_fPendingParseables),
    PLANNER_FIELD(_fPendingParseablesIdle),
    {"fIdlePriority", Py_T_INT, offsetof(P, fIdlePriority), Py_READONLY, nullptr},
    PLANNER_FIELD(_CScanPlanner__fCompletedLocs),
    PLANNER_FIELD(_CScanPlanner__fStatusTimeout),
    PLANNER_FIELD(_fLastScanCompleted),
    PLANNER_FIELD(_fDerivedRefinementPolicy),
    PLANNER_FIELD(_fScanFailureCounts),
    PLANNER_FLAG(_CScanPlanner__fQuitting),
    PLANNER_FLAG(_fAllBasicModuleQueued),
    PLANNER_FIELD(_fRemoteLocationsReady),
    PLANNER_FIELD(_fActiveScanNowPairs),
    PLANNER_FIELD(_fPendingScanNowPairs),
    PLANNER_FIELD(fActiveScanItem),
    PLANNER_FIELD(_fScanTripleCompletedCount),
    PLANNER_FIELD(fLog),
    PLANNER_DOUBLE(_fActiveIdleStart),
    PLANNER_DOUBLE(_fLastLogQueue),
    PLANNER_FLAG(fWaitingForRemote),
    PLANNER_FIELD(_fLocsQueuedInHelper),
    PLANNER_FIELD(_fPendingHelperPairsFirst),
    PLANNER_FIELD(_fPendingHelperPairsLast),
    PLANNER_FIELD(_fHelperFlushIdleTag),
    PLANNER_FIELD(_fHelperCallbackObjConnected),
    {"_fIdleScanSuspendCount", Py_T_LONGLONG, offsetof(P, _fIdleScanSuspendCount), Py_READONLY,
     nullptr},
    PLANNER_FLAG(_fGcSuppressed),
    PLANNER_DOUBLE(_fLastGcCollect),
    {nullptr, 0, 0, 0, nullptr}};
#undef PLANNER_FIELD
#undef PLANNER_FLAG
#undef PLANNER_DOUBLE

using Obj_ = extkit::Object;

// The Python forms. Rows with Slot go through the object's method table; the helper update,
// ClearLastScanInfo, the import follow-up and GetModtimes have no entry there and name their
// function directly. The argument names are part of the interface, as callers may pass them by
// keyword. A converter to bool expects -2 for failure, one to None expects -1.
PyMethodDef gPlannerMethods[] = {
    extkit::Method<Slot<&T::Quitting>, "Quitting", AsNone>::Def(
        "Stops idle scanning for good: the next slice ends it."),
    extkit::Method<Slot<&T::_destroy_impl>, "_destroy_impl", AsNone>::Def(),
    extkit::Method<Slot<&T::SuspendIdleScans>, "SuspendIdleScans", AsNone>::Def(
        "Holds idle scanning off until the matching ResumeIdleScans."),
    extkit::Method<Slot<&T::ResumeIdleScans>, "ResumeIdleScans", AsNone>::Def(
        "Ends one SuspendIdleScans; the last one schedules queued work."),
    extkit::Method<Slot<&T::GetStatus>, "GetStatus", AsObject<>>::Def(
        "The queues' status as a CScanStatus."),
    extkit::Method<Slot<&T::_CB_ActiveEditLinenoChanged>, "_CB_ActiveEditLinenoChanged", AsNone,
                   Arg<"ana">, Arg<"new_lineno">>::Def(),
    extkit::Method<Slot<&T::_CB_NeedsScanAdded>, "_CB_NeedsScanAdded", AsNone, Arg<"info_cache">,
                   Arg<"needs_scan_added">, Arg<"priority">>::Def(),
    extkit::Method<Slot<&T::AddNeedsScanSetToQueues>, "AddNeedsScanSetToQueues", AsNone,
                   Arg<"needs_scan_set">>::Def(
        "AddNeedsScanSetToQueues(needs_scan_set): queues the set's primary and derived pairs"),
    extkit::Method<Slot<&T::TryToScanDictNow>, "TryToScanDictNow", AsBool, Arg<"for_loc">,
                   Arg<"for_scope">, Arg<"needs_scan_set">, Arg<"end_time", Secs>>::Def(
        "TryToScanDictNow(for_loc, for_scope, needs_scan_set, end_time) -> whether the "
        "record should be fetched again"),
    extkit::Method<Slot<&T::TryToScanNow>, "TryToScanNow", AsObject<>, Arg<"scope">,
                   Arg<"scan_name_list">, Arg<"end_time", Secs>,
                   Opt<"do_secondary", Truth, 1>>::Def(
        "TryToScanNow(scope, scan_name_list, end_time, do_secondary=True): scans the scope "
        "now"),
    extkit::Method<Slot<&T::_TryToScanInstanceScopeNow>, "_TryToScanInstanceScopeNow",
                   AsObject<>, Arg<"scope">, Arg<"end_time", Secs>>::Def(),
    extkit::Method<Slot<&T::BuildInstanceScopeNoScanning>, "BuildInstanceScopeNoScanning",
                   AsObject<>, Arg<"scope">, Arg<"end_time", Secs>>::Def(),
    extkit::Method<Slot<&T::_QueueBasicModules>, "_QueueBasicModules", AsNone,
                   Arg<"end_time">>::Def(),
    extkit::Method<Slot<&T::QueuesEmpty>, "QueuesEmpty", AsBool,
                   Opt<"include_waiting", Truth, 1>>::Def(
        "QueuesEmpty(include_waiting=True) -> whether no work is queued anywhere"),
    extkit::Method<Slot<&T::AddParseablesToQueue>, "AddParseablesToQueue", AsNone,
                   Arg<"loc_seq">, Opt<"priority", Obj_>>::Def(),
    extkit::Method<Slot<&T::_AddParseablesNow>, "_AddParseablesNow", AsNone, Arg<"locs">,
                   Arg<"priority">>::Def(),
    extkit::Method<Slot<&T::_CB_ResolvePendingParseables>, "_CB_ResolvePendingParseables",
                   AsBool>::Def(),
    extkit::Method<Slot<&T::_CanSendToHelperProcess>, "_CanSendToHelperProcess", AsBool,
                   Arg<"loc">, Arg<"scope_name">>::Def(),
    extkit::Method<Slot<&T::_QueueHelperPairsForFlush>, "_QueueHelperPairsForFlush", AsNone,
                   Arg<"for_daemon">, Arg<"first", Truth>>::Def(),
    extkit::Method<Slot<&T::_CB_FlushHelperQueue>, "_CB_FlushHelperQueue", AsBool>::Def(),
    extkit::Method<Slot<&T::AddScopesToPrimaryQueue>, "AddScopesToPrimaryQueue", AsNone,
                   Arg<"scopes">, Opt<"first", Truth, 1>, Opt<"priority", Obj_>>::Def(
        "AddScopesToPrimaryQueue(scopes, first=True, priority=None)"),
    extkit::Method<Slot<&T::AddScopesToSecondaryQueue>, "AddScopesToSecondaryQueue", AsNone,
                   Arg<"scopes">, Opt<"first", Truth, 1>, Opt<"priority", Obj_>>::Def(
        "AddScopesToSecondaryQueue(scopes, first=True, priority=None)"),
    extkit::Method<Slot<&T::_CB_QueueLocationsAdded>, "_CB_QueueLocationsAdded", AsNone,
                   Arg<"queue">, Arg<"added">>::Def(),
    extkit::Method<Slot<&T::_ScheduleIdle>, "_ScheduleIdle", AsNone>::Def(),
    extkit::Method<Slot<&T::_SuppressGc>, "_SuppressGc", AsNone>::Def(),
    extkit::Method<Slot<&T::_MaybePeriodicGcCollect>, "_MaybePeriodicGcCollect", AsNone>::Def(),
    extkit::Method<Slot<&T::_ResumeGc>, "_ResumeGc", AsNone>::Def(),
    extkit::Method<Slot<&T::_CancelIdle>, "_CancelIdle", AsNone>::Def(),
    extkit::Method<Slot<&T::LocationInPrimaryScanQueue>, "LocationInPrimaryScanQueue", AsBool,
                   Arg<"loc">>::Def(),
    extkit::Method<Slot<&T::LocationInSecondaryScanQueue>, "LocationInSecondaryScanQueue",
                   AsBool, Arg<"loc">>::Def(),
    extkit::Method<Slot<&T::LocationInScanQueues>, "LocationInScanQueues", AsBool,
                   Arg<"loc">>::Def(
        "LocationInScanQueues(loc) -> whether analysis of loc is still to come"),
    extkit::Method<Slot<&T::RemoveLocationsFromQueue>, "RemoveLocationsFromQueue", AsNone,
                   Arg<"to_remove">>::Def(),
    extkit::Method<Slot<&T::FlushQueue>, "FlushQueue", AsNone>::Def(
        "Drops every queued and pending scan and the memory of past scans."),
    extkit::Method<Slot<&T::_ClearScanFailuresForLoc>, "_ClearScanFailuresForLoc", AsNone,
                   Arg<"loc">>::Def(),
    extkit::Method<Slot<&T::_CB_DoIdleAnalysis>, "_CB_DoIdleAnalysis", AsObject<>>::Def(),
    extkit::Method<Slot<&T::_CacheBufferFor>, "_CacheBufferFor", AsObject<>, Arg<"loc">,
                   Arg<"exact_loc">>::Def(),
    extkit::Method<Slot<&T::_CScanPlanner__GetAnalysis>, "_CScanPlanner__GetAnalysis",
                   AsObject<>, Arg<"loc">, Arg<"create", Truth>>::Def(),
    extkit::Method<Slot<&T::_CScanPlanner__CheckWholeFiles>, "_CScanPlanner__CheckWholeFiles",
                   AsBool, Arg<"end_time", Secs>>::Def(),
    extkit::Method<Slot<&T::_CScanPlanner__DoScans>, "_CScanPlanner__DoScans", AsNone,
                   Arg<"end_time", Secs>>::Def(),
    extkit::Method<Slot<&T::_DoSingleScan>, "_DoSingleScan", AsBool, Arg<"scan_item">,
                   Arg<"end_time", Secs>>::Def(),
    extkit::Method<Slot<&T::_RecordScanFailure>, "_RecordScanFailure", AsBool,
                   Arg<"scan_item">>::Def(),
    extkit::Method<Slot<&T::_WaitForScannerToBeReady>, "_WaitForScannerToBeReady", AsNone,
                   Arg<"scanner">, Arg<"scan_item">>::Def(),
    extkit::Method<Slot<&T::_CScanPlanner__ReleaseScannerWaiters>,
                   "_CScanPlanner__ReleaseScannerWaiters", AsNone, Arg<"scanner">>::Def(),
    extkit::Method<Slot<&T::_CScanPlanner__GetModtimeDict>, "_CScanPlanner__GetModtimeDict",
                   AsObject<>, Arg<"loc_seq">>::Def(),
    extkit::Method<Slot<&T::_CScanPlanner__DoPrimarySingleScopeScan>,
                   "_CScanPlanner__DoPrimarySingleScopeScan", AsBool, Arg<"scan_item">,
                   Arg<"end_time", Secs>>::Def(),
    extkit::Method<Slot<&T::_InstanceScopeForScanner>, "_InstanceScopeForScanner", AsObject<>,
                   Arg<"scanner">, Arg<"scope">>::Def(),
    extkit::Method<Slot<&T::_CScanPlanner__DoPrimaryWholeFileScan>,
                   "_CScanPlanner__DoPrimaryWholeFileScan", AsBool, Arg<"scan_item">,
                   Arg<"end_time", Secs>>::Def(),
    extkit::Method<Slot<&T::_CScanPlanner__DoSecondaryWholeFileScan>,
                   "_CScanPlanner__DoSecondaryWholeFileScan", AsBool, Arg<"scan_item">,
                   Arg<"end_time", Secs>>::Def(),
    extkit::Method<Slot<&T::_CScanPlanner__DoSecondarySingleScopeScan>,
                   "_CScanPlanner__DoSecondarySingleScopeScan", AsBool, Arg<"scope">,
                   Arg<"end_time", Secs>>::Def(),
    extkit::Method<Slot<&T::AbandonScansDependingOnLocs>, "AbandonScansDependingOnLocs", AsNone,
                   Arg<"locs">>::Def(
        "AbandonScansDependingOnLocs(locs): ends the secondary scans that read those files"),
    extkit::Method<Slot<&T::_CB_UpdateStatus>, "_CB_UpdateStatus", AsBool>::Def(),
    extkit::Method<Slot<&T::_CScanPlanner__EnsureStatusTimeout>,
                   "_CScanPlanner__EnsureStatusTimeout", AsNone>::Def(),
    extkit::Method<UpdateForHelperProcess, "_UpdateForHelperProcess", AsNone>::Def(
        "Follows the helper process starting or going away."),
    extkit::Method<ClearLastScanInfo, "ClearLastScanInfo", AsObject<>,
                   Arg<"loc_iterable">>::Def(
        "ClearLastScanInfo(loc_iterable): forgets when those files were checked and scanned"),
    extkit::Method<AddImportEquivsToQueue, "_CScanPlanner__AddImportEquivsToQueue", AsObject<>,
                   Arg<"imported_equivs">, Arg<"dirloc">, Arg<"priority">>::Def(),
    extkit::Method<GetModtimes, "_CScanPlanner__GetModtimes", AsNone, Arg<"loc_seq">,
                   Arg<"completion_cb">, Opt<"force", Obj_>>::Def(
        "_CScanPlanner__GetModtimes(loc_seq, completion_cb, force=False): calls back with the "
        "files' modification times once they are inspected"),
    EXTKIT_PICKLING_REFUSED,
    extkit::kEndMethods};

// Fills in the planner's own entries after the base's have been copied. An entry added to the
// table type needs its line here: the table is static, so a forgotten one is null, and the first
// call through it would crash.
void FillTable(T* t) {
  t->Quitting = Quitting;
  t->_destroy_impl = DestroyImpl;
  t->SuspendIdleScans = SuspendIdleScans;
  t->ResumeIdleScans = ResumeIdleScans;
  t->GetStatus = GetStatus;
  t->_CB_ActiveEditLinenoChanged = ActiveEditLinenoChanged;
  t->_CB_NeedsScanAdded = NeedsScanAdded;
  t->AddNeedsScanSetToQueues = AddNeedsScanSetToQueues;
  t->TryToScanDictNow = TryToScanDictNow;
  t->TryToScanNow = TryToScanNow;
  t->_TryToScanInstanceScopeNow = TryToScanInstanceScopeNow;
  t->BuildInstanceScopeNoScanning = BuildInstanceScopeNoScanning;
  t->_QueueBasicModules = QueueBasicModules;
  t->QueuesEmpty = QueuesEmpty;
  t->AddParseablesToQueue = AddParseablesToQueue;
  t->_AddParseablesNow = AddParseablesNow;
  t->_CB_ResolvePendingParseables = ResolvePendingParseables;
  t->_CanSendToHelperProcess = CanSendToHelperProcess;
  t->_QueueHelperPairsForFlush = QueueHelperPairsForFlush;
  t->_CB_FlushHelperQueue = FlushHelperQueue;
  t->AddScopesToPrimaryQueue = AddScopesToPrimaryQueue;
  t->AddScopesToSecondaryQueue = AddScopesToSecondaryQueue;
  t->_CB_QueueLocationsAdded = QueueLocationsAdded;
  t->_ScheduleIdle = ScheduleIdle;
  t->_SuppressGc = SuppressGc;
  t->_MaybePeriodicGcCollect = MaybePeriodicGcCollect;
  t->_ResumeGc = ResumeGc;
  t->_CancelIdle = CancelIdle;
  t->LocationInPrimaryScanQueue = LocationInPrimaryScanQueue;
  t->LocationInSecondaryScanQueue = LocationInSecondaryScanQueue;
  t->LocationInScanQueues = LocationInScanQueues;
  t->RemoveLocationsFromQueue = RemoveLocationsFromQueue;
  t->FlushQueue = FlushQueue;
  t->_ClearScanFailuresForLoc = ClearScanFailuresForLoc;
  t->_CB_DoIdleAnalysis = DoIdleAnalysis;
  t->_CacheBufferFor = CacheBufferFor;
  t->_CScanPlanner__GetAnalysis = GetAnalysis;
  t->_CScanPlanner__CheckWholeFiles = CheckWholeFiles;
  t->_CScanPlanner__DoScans = DoScans;
  t->_DoSingleScan = DoSingleScan;
  t->_RecordScanFailure = RecordScanFailure;
  t->_WaitForScannerToBeReady = WaitForScannerToBeReady;
  t->_CScanPlanner__ReleaseScannerWaiters = ReleaseScannerWaiters;
  t->_CScanPlanner__GetModtimeDict = GetModtimeDict;
  t->_CScanPlanner__DoPrimarySingleScopeScan = DoPrimarySingleScopeScan;
  t->_InstanceScopeForScanner = InstanceScopeForScanner;
  t->_CScanPlanner__DoPrimaryWholeFileScan = DoPrimaryWholeFileScan;
  t->_CScanPlanner__DoSecondaryWholeFileScan = DoSecondaryWholeFileScan;
  t->_CScanPlanner__DoSecondarySingleScopeScan = DoSecondarySingleScopeScan;
  t->AbandonScansDependingOnLocs = AbandonScansDependingOnLocs;
  t->_CB_UpdateStatus = UpdateStatus;
  t->_CScanPlanner__EnsureStatusTimeout = EnsureStatusTimeout;
}

// The texts repeat the members' names except for the signals, which are written with hyphens, and
// `star`, which is the scope name `*`. A mistyped text is not noticed here but as a failed look-up
// when the name is first used.
int InternNames() {
  const struct {
    PyObject** slot;
    const char* text;
  } table[] = {
      {&N.fInfoCache, "fInfoCache"},
      {&N.fDeduceEngine, "fDeduceEngine"},
      {&N.fPrefMgr, "fPrefMgr"},
      {&N.fCacheMgr, "fCacheMgr"},
      {&N.fLocationDataCache, "fLocationDataCache"},
      {&N.fAnalysisFactory, "fAnalysisFactory"},
      {&N.fSavableMgr, "fSavableMgr"},
      {&N._fModFileCache, "_fModFileCache"},
      {&N.suspend, "suspend"},
      {&N.unsuspend, "unsuspend"},
      {&N.modified, "modified"},
      {&N.text_modified, "text-modified"},
      {&N.active_edit_lineno_changed, "active-edit-lineno-changed"},
      {&N.server_stopped, "server-stopped"},
      {&N.needs_scan_added, "needs-scan-added"},
      {&N.import_resolution_changed, "import-resolution-changed"},
      {&N.external_files_changed, "external-files-changed"},
      {&N.scheduled, "scheduled"},
      {&N.end, "end"},
      {&N.scan_status_update, "scan-status-update"},
      {&N.modtimes_updated, "modtimes-updated"},
      {&N.class_connect_while_alive, "class_connect_while_alive"},
      {&N.NoArgCallback, "NoArgCallback"},
      {&N.kAvailRemoteSupport, "kAvailRemoteSupport"},
      {&N.config, "config"},
      {&N.analysis, "analysis"},
      {&N.textstore, "textstore"},
      {&N.CPySourceAnalysis, "CPySourceAnalysis"},
      {&N.CTextStore, "CTextStore"},
      {&N.CRemoteServerManager, "CRemoteServerManager"},
      {&N.CContainerInspectorManager, "CContainerInspectorManager"},
      {&N.gc, "gc"},
      {&N.isenabled, "isenabled"},
      {&N.disable, "disable"},
      {&N.enable, "enable"},
      {&N.collect, "collect"},
      {&N._quickget, "_quickget"},
      {&N.GetNowTime, "GetNowTime"},
      {&N.CLogger, "CLogger"},
      {&N.IdleAnalysis, "IdleAnalysis"},
      {&N.fOutputFile, "fOutputFile"},
      {&N.fPyConfig, "fPyConfig"},
      {&N.python_path_locs, "python_path_locs"},
      {&N.timeout_add_while_alive, "timeout_add_while_alive"},
      {&N.timeout_remove, "timeout_remove"},
      {&N._CB_UpdateStatus, "_CB_UpdateStatus"},
      {&N._CB_DoIdleAnalysis, "_CB_DoIdleAnalysis"},
      {&N._CB_QueueLocationsAdded, "_CB_QueueLocationsAdded"},
      {&N._CB_ActiveEditLinenoChanged, "_CB_ActiveEditLinenoChanged"},
      {&N._CB_NeedsScanAdded, "_CB_NeedsScanAdded"},
      {&N.fPrimaryScanName, "fPrimaryScanName"},
      {&N.fDerivedScanName, "fDerivedScanName"},
      {&N.fHelperProcessProxy, "fHelperProcessProxy"},
      {&N.FlushQueue, "FlushQueue"},
      {&N.callback, "callback"},
      {&N._ClearEOLBlindCacheAndScans, "_ClearEOLBlindCacheAndScans"},
      {&N.ChangeScansDone, "ChangeScansDone"},
      {&N.fLocCache, "fLocCache"},
      {&N.WantDerivedInfo, "WantDerivedInfo"},
      {&N.FilterNeedsScan, "FilterNeedsScan"},
      {&N.DependsOnLocs, "DependsOnLocs"},
      {&N.fLocation, "fLocation"},
      {&N.FindScopeContainingLine, "FindScopeContainingLine"},
      {&N.fLogicalCache, "fLogicalCache"},
      {&N.fMatchedDiskMTime, "fMatchedDiskMTime"},
      {&N.DoesCacheBufferExist, "DoesCacheBufferExist"},
      {&N.IsInstance, "IsInstance"},
      {&N.WildcardScope, "WildcardScope"},
      {&N.Scope, "Scope"},
      {&N.FindBuiltinsLoc, "FindBuiltinsLoc"},
      {&N.GetAllLocsForName, "GetAllLocsForName"},
      {&N.fBuiltinModName, "fBuiltinModName"},
      {&N.GetTypingLocations, "GetTypingLocations"},
      {&N.AddScopesToPrimaryQueue, "AddScopesToPrimaryQueue"},
      {&N.regionscan, "regionscan"},
      {&N.CWholeFilePrimaryScanner, "CWholeFilePrimaryScanner"},
      {&N.Scan, "Scan"},
      {&N.kFinishedScanning, "kFinishedScanning"},
      {&N.GetScopeRec, "GetScopeRec"},
      {&N.merge_secondary, "merge_secondary"},
      {&N.symrec, "symrec"},
      {&N.disconnect, "disconnect"},
      {&N.star, "*"},
      {&N.GetAllImports, "GetAllImports"},
      {&N.GetParentDir, "GetParentDir"},
      {&N._CScanPlanner__AddImportEquivsToQueue, "_CScanPlanner__AddImportEquivsToQueue"},
      {&N.GetSecondaryLocations, "GetSecondaryLocations"},
      {&N.incomplete_scope_set, "incomplete_scope_set"},
      {&N.log, "log"},
      {&N.kWaitingForData, "kWaitingForData"},
      {&N.kScanAbandoned, "kScanAbandoned"},
      {&N.CWholeFileSecondaryScanner, "CWholeFileSecondaryScanner"},
      {&N.CSingleScopeSecondaryScanner, "CSingleScopeSecondaryScanner"},
      {&N.GetBuiltinLoc, "GetBuiltinLoc"},
      {&N.FinishedWithScans, "FinishedWithScans"},
      {&N.OutOfTime, "OutOfTime"},
      {&N.ctx, "ctx"},
      {&N.NewContext, "NewContext"},
      {&N.end_time, "end_time"},
      {&N.items, "items"},
      {&N.scoperec, "scoperec"},
      {&N.CScopeRecKey, "CScopeRecKey"},
      {&N.CScopeRec, "CScopeRec"},
      {&N.does_not_exist, "does_not_exist"},
      {&N.AddScopeRec, "AddScopeRec"},
      {&N.ParentAndLeafScopeNames, "ParentAndLeafScopeNames"},
      {&N.SplitScopeNameFromSuffixes, "SplitScopeNameFromSuffixes"},
      {&N.kClassPrefix, "kClassPrefix"},
      {&N.disk_mtime, "disk_mtime"},
      {&N.ClassForInstance, "ClassForInstance"},
      {&N.GetPrimaryScopeRec, "GetPrimaryScopeRec"},
      {&N.manager, "manager"},
      {&N.GetAnalysisMgr, "GetAnalysisMgr"},
      {&N.CreateClassInstInfo, "CreateClassInstInfo"},
      {&N.fScopeDef, "fScopeDef"},
      {&N.fType, "fType"},
      {&N.stmtline, "stmtline"},
      {&N.kClassDef, "kClassDef"},
      {&N.InstanceForClass, "InstanceForClass"},
      {&N.fContainingClassDef, "fContainingClassDef"},
      {&N.Parent, "Parent"},
      {&N.ImportNamesToQueue, "ImportNamesToQueue"},
      {&N._FindPrimaryLocsForNames, "_FindPrimaryLocsForNames"},
      {&N.IsModified, "IsModified"},
      {&N._GetLastKnownModTime, "_GetLastKnownModTime"},
      {&N.GetDiskMTime, "GetDiskMTime"},
      {&N.kEnableEOLBlindChecksums, "kEnableEOLBlindChecksums"},
      {&N._RegisterEOLBlindChecksums, "_RegisterEOLBlindChecksums"},
      {&N.GetScansDoneForMultipleFiles, "GetScansDoneForMultipleFiles"},
      {&N.utils, "utils"},
      {&N.IsPythonSource, "IsPythonSource"},
      {&N.Trim, "Trim"},
      {&N.deduceengine, "deduceengine"},
      {&N.__file__, "__file__"},
      {&N.PrintScanQueues, "PrintScanQueues"},
      {&N.ScheduleWriteToDatabase, "ScheduleWriteToDatabase"},
      {&N.reflect, "reflect"},
      {&N.ReportCurrentException, "ReportCurrentException"},
      {&N.write, "write"},
      {&N.GetAnalysis, "GetAnalysis"},
      {&N.fUrl, "fUrl"},
      {&N.IsReady, "IsReady"},
      {&N._CScanPlanner__ReleaseScannerWaiters, "_CScanPlanner__ReleaseScannerWaiters"},
      {&N.scan_state_changed, "scan-state-changed"},
      {&N.fInfo, "fInfo"},
      {&N.type_equivs, "type_equivs"},
      {&N.UpdateFromCache, "UpdateFromCache"},
      {&N.CSingleScopePrimaryScanner, "CSingleScopePrimaryScanner"},
      {&N.can_write, "can_write"},
      {&N.SaveToInfoCache, "SaveToInfoCache"},
      {&N.fFileDoesntExist, "fFileDoesntExist"},
      {&N._WaitForInspectMultiple, "_WaitForInspectMultiple"},
      {&N.fileattribmgr, "fileattribmgr"},
      {&N.GetFileAttribMgr, "GetFileAttribMgr"},
      {&N.GetMultipleProbableMimeTypes, "GetMultipleProbableMimeTypes"},
      {&N.mime, "mime"},
      {&N.kAnalyzableMimeTypes, "kAnalyzableMimeTypes"},
      {&N._CB_ResolvePendingParseables, "_CB_ResolvePendingParseables"},
      {&N.idle_add_while_alive, "idle_add_while_alive"},
  };
  return extkit::InternAll(table);
}

}  // namespace

// Prepares the class before the start-up readies the type, and must be called once ahead of that.
// The names come first, then the two fixed answers, then the method table, with the base's part
// copied before the planner's entries, and the type's slots at the end. Returns 0, or -1 with an
// exception set.
int PreparePlannerClass(PyTypeObject* info_cache_type) {
  if (InternNames() < 0 || InternHelperNames() < 0) return -1;
  // Kept for as long as the module's code: the pointers are never released, and on-demand scans
  // give out new references to the same two tuples.
  gNoFileResult = PyTuple_Pack(3, Py_False, Py_None, Py_None);
  gWaitingResult = gNoFileResult ? PyTuple_Pack(3, Py_True, Py_None, Py_None) : nullptr;
  if (!gWaitingResult) return -1;
  gInfoCacheType = info_cache_type;
  const destroyable::DestroyableClass& base = destroyable::gShared.destroyable;
  // A copy of the base class's table, so that the operations the planner inherits work on planners
  // through the same pointer as its own.
  gVtab.base = *base.methods;
  FillTable(&gVtab);
  PyTypeObject& t = gPlannerType;
  t.tp_base = base.type;
  t.tp_new = Planner_new;
  // The wrapper parses the two arguments and calls PlannerInit; allocation, deallocation and the
  // collector's functions come from the list of fields given to DerivedFields, so a new object
  // field has to be added there as well.
  t.tp_init = InitForm::Init<"CScanPlanner">;
  t.tp_dealloc = Fields::Dealloc;
  t.tp_traverse = Fields::Traverse;
  t.tp_clear = Fields::Clear;
  t.tp_members = gPlannerMembers;
  t.tp_getset = gPlannerGetSet;
  t.tp_methods = gPlannerMethods;
  t.tp_doc =
      "CScanPlanner(idle_priority, ana_mgr): decides what is scanned and when, following "
      "the environment's changes into the scan queue and running the scans in idle time.";
  return 0;
}

// Meaningful only after PreparePlannerClass has filled the table; the address itself does not
// change.
const void* PlannerMethods() { return &gVtab; }

// Final: every call of its operations runs these implementations.
PyTypeObject gPlannerType = extkit::StaticType("pysource.scanplanner.CScanPlanner",
                                               sizeof(CScanPlanner),
                                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

}  // namespace scanplanner
