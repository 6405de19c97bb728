// pysource.scanplanner: the scan queues and the scan coordinator.  The module
// publishes no cross-module entries: other modules reach the coordinator as a Python
// object and call its methods by name.  The layouts below are for the module's own
// sources and for test code that reads them.
#pragma once

#include <cstdint>

#include "extkit/capi.h"
#include "pysource/scoperec.h"
#include "zirkbase/destroyable.h"

namespace scanplanner {

inline constexpr char kModuleName[] = "pysource.scanplanner";

// One queue of one (priority, scan order): location -> scope list sorted by name.  Its
// method table is CDestroyable's alone.
struct _CSingleScanQueue {
  destroyable::CDestroyable base;
  PyObject* fScanName;    // as given
  Py_ssize_t fPriority;
  Py_ssize_t fOrder;
  PyObject* fOrderedDict;  // CRecencyDict, unbounded
};

struct _CScanQueue;

// The coordinator's scan queue.  Object fields always hold an object (None where there
// is none).
struct _CScanQueue {
  destroyable::CDestroyable base;
  char fAnyAsyncInspectLocation;
  PyObject* _fScansToOrder;             // dict (or None): scan name -> order
  PyObject* _fOrderedQueues;            // list of _CSingleScanQueue by (priority, order)
  PyObject* _fPerLocationInfo;          // loc -> (counts by scan name, pair_dict)
  PyObject* _fPerScanNameCounts;        // scan name -> (scan count, location count)
  PyObject* _fCompletedCount;           // defaultdict(int): CScanItem(scope, name, None)
  PyObject* _fPendingLocationsAdded;    // set
  PyObject* _fPendingLocationsRemoved;  // set
  PyObject* _fSignalEmitIdle;           // the idle registration or None
  PyObject* _fLocationDataCache;
  PyObject* _fWaitingForInspectByLoc;   // loc -> (set of CScanItem, check priority)
  PyObject* _fScanItemsWaitingForData;  // set of CScanItem
  PyObject* _fActiveDocLoc;
  PyObject* _fVisibleDocLocs;           // set
  PyObject* _fWholeFilesToCheck;        // dict in insertion order: loc -> priority
};

// The queue's method table after CDestroyable's, in its fixed order.  Truth results are
// 1 or 0, -2 with an exception set; entries without a result 0 or -1; counts -1 on
// failure; objects a new reference or null.  An optional object argument not given is
// null.
using ScanQueue = _CScanQueue;
using SingleQueue = _CSingleScanQueue;
struct _CScanQueue_vtab {
  destroyable::CDestroyable_vtab base;
  int (*_destroy_impl)(ScanQueue* self);
  int (*UpdateForVisibleDocuments)(ScanQueue* self, PyObject* active_loc, PyObject* visible_locs);
  int (*_MoveScansBetweenQueues)(ScanQueue* self, PyObject* loc, PyObject* names_to_move,
                                 SingleQueue* from_queue, SingleQueue* to_queue);
  int (*Empty)(ScanQueue* self, int include_waiting);
  int (*LocationInQueue)(ScanQueue* self, PyObject* loc, PyObject* scan_name);
  PyObject* (*GetPendingDictForLoc)(ScanQueue* self, PyObject* loc);
  int (*_MoveScansForLocToWaitingForInspect)(ScanQueue* self, PyObject* loc,
                                             PyObject* check_whole_file_priority);
  Py_ssize_t (*GetFileCount)(ScanQueue* self, PyObject* scan_name, PyObject* priority);
  Py_ssize_t (*GetWaitingCount)(ScanQueue* self);
  int (*_AddScanToPerLocationMap)(ScanQueue* self, PyObject* scope, PyObject* scan_name,
                                  Py_ssize_t priority);
  int (*_RemoveScanFromPerLocationMap)(ScanQueue* self, PyObject* scope, PyObject* scan_name,
                                       Py_ssize_t priority);
  PyObject* (*_FindScanPriority)(ScanQueue* self, PyObject* scope, PyObject* scan_name);
  int (*SetScansToOrder)(ScanQueue* self, PyObject* scans_to_order);
  SingleQueue* (*_GetSingleQueue)(ScanQueue* self, PyObject* scan_name, Py_ssize_t priority);
  int (*AddScanScopes)(ScanQueue* self, PyObject* scope_seq, PyObject* scan_name,
                       PyObject* priority, int add_to_check);
  PyObject* (*PopWholeFilesToCheck)(ScanQueue* self, Py_ssize_t max_files);
  int (*_AddItemsWaitingForInspect)(ScanQueue* self, PyObject* loc, PyObject* item_seq);
  int (*_SetWholeFileCheckWaitingForInspect)(ScanQueue* self, PyObject* loc,
                                             PyObject* check_whole_file_priority);
  int (*_AddReadyScanScopes)(ScanQueue* self, PyObject* ready_scope_list, PyObject* scan_name,
                             Py_ssize_t priority, int add_to_check);
  PyObject* (*_FirstOrNone)(ScanQueue* self);
  PyObject* (*First)(ScanQueue* self);
  Py_ssize_t (*GetScanCount)(ScanQueue* self, PyObject* scan_item);
  int (*ScanCompleted)(ScanQueue* self, PyObject* scan_item);
  int (*RemoveScan)(ScanQueue* self, PyObject* scope, PyObject* scan_name, PyObject* priority,
                    int remove_waiting);
  int (*RemoveAllForLocations)(ScanQueue* self, PyObject* loc_seq, PyObject* scan_name_set,
                               int remove_waiting);
  int (*Clear)(ScanQueue* self);
  int (*_CB_TreeBranchesNowReady)(ScanQueue* self, PyObject* data, PyObject* ready_set);
  int (*_CB_InspectFailed)(ScanQueue* self, PyObject* loc_data_cache, PyObject* loc_set);
  int (*_CB_LocReadyCleared)(ScanQueue* self, PyObject* loc_data_cache);
  int (*StartWaitingForData)(ScanQueue* self, PyObject* scan_item);
  int (*FinishedWaitingForData)(ScanQueue* self, PyObject* scan_item);
  int (*DropWaitingForData)(ScanQueue* self, PyObject* scan_item);
  int (*_UpdatePendingSets)(ScanQueue* self, PyObject* added_set, PyObject* removed_set);
  int (*_SignalEmitIdle)(ScanQueue* self);
  int (*IsTreeBranchReady)(ScanQueue* self, PyObject* leaf_loc);
  PyObject* (*GetAllLocations)(ScanQueue* self);
};

struct _CDerivedRefinementPolicy;

// The coordinator's refinement policy: the base's two questions, answered 1 or 0 (-2
// with an exception set), then the two clears (0, or -1 with an exception set).
struct _CDerivedRefinementPolicy_vtab {
  scoperec::CDerivedRefinementPolicy_vtab base;
  int (*ClearForLoc)(_CDerivedRefinementPolicy* self, PyObject* loc);
  int (*Clear)(_CDerivedRefinementPolicy* self);
};

struct _CDerivedRefinementPolicy {
  scoperec::CDerivedRefinementPolicy base;
  PyObject* _fCountsForLoc;            // loc -> {(scanned scope, scan name): count}
  PyObject* _fArgRefreshCountsForLoc;  // loc -> {(scope, scan name): count}
};

// The scan coordinator.  Object fields always hold an object (None where there is
// none); class-private fields carry the class prefix in their Python names.
struct CScanPlanner {
  destroyable::CDestroyable base;
  PyObject* fAnaMgr;
  PyObject* _fInfoCache;  // CInfoCache or None
  PyObject* _fDeduceEngine;
  PyObject* fPrefMgr;
  PyObject* fCacheMgr;
  PyObject* fSingletons;
  PyObject* _fScanQueue;  // _CScanQueue
  PyObject* _CScanPlanner__fActiveLoc;
  PyObject* _CScanPlanner__fActivePrimaryWholeFileScanners;    // loc -> scanner
  PyObject* _CScanPlanner__fActivePrimarySingleRegionScanners;  // CScope -> scanner
  PyObject* _fScannerWaiters;                       // scanner -> (parked items, handler)
  PyObject* _CScanPlanner__fActiveSecondaryWholeFileScanners;    // loc -> scanner
  PyObject* _CScanPlanner__fActiveSecondarySingleRegionScanners;  // (loc, scope name) -> scanner
  PyObject* _fIncompleteScansByLoc;  // defaultdict(set): loc -> scope names
  PyObject* _fCompletedScanCount;
  PyObject* _fIdleProcId;
  PyObject* _fMTimeAtLastWholeFileCheck;  // loc -> disk time
  PyObject* _fPendingParseables;           // list of (locs, priority)
  PyObject* _fPendingParseablesIdle;
  int32_t fIdlePriority;
  PyObject* _CScanPlanner__fCompletedLocs;  // set
  PyObject* _CScanPlanner__fStatusTimeout;
  PyObject* _fLastScanCompleted;  // loc -> {(scope name, scan name): time}
  PyObject* _fDerivedRefinementPolicy;
  PyObject* _fScanFailureCounts;  // (scope, scan name) -> count
  char _CScanPlanner__fQuitting;
  char _fAllBasicModuleQueued;
  char _fAnalyzeFoundImports;
  PyObject* _fRemoteLocationsReady;  // set
  PyObject* _fActiveScanNowPairs;    // set
  PyObject* _fPendingScanNowPairs;   // set
  PyObject* fActiveScanItem;
  PyObject* _fScanTripleCompletedCount;  // defaultdict(int)
  PyObject* fLog;
  double _fActiveIdleStart;
  double _fLastLogQueue;
  char fWaitingForRemote;
  PyObject* _fLocsQueuedInHelper;       // set
  PyObject* _fPendingHelperPairsFirst;  // loc -> scope name
  PyObject* _fPendingHelperPairsLast;   // loc -> scope name
  PyObject* _fHelperFlushIdleTag;
  PyObject* _fHelperCallbackObjConnected;
  int64_t _fIdleScanSuspendCount;
  char _fGcSuppressed;
  double _fLastGcCollect;
  PyObject* _fMethodScopesMemo;  // None, or (loc, info bytes values, method scopes)
};

// The coordinator's method table after CDestroyable's, in its fixed order.  Results as
// the queue's; deadlines are seconds on the engine's clock.
using Planner = CScanPlanner;
struct CScanPlanner_vtab {
  destroyable::CDestroyable_vtab base;
  int (*Quitting)(Planner* self);
  int (*_destroy_impl)(Planner* self);
  int (*SuspendIdleScans)(Planner* self);
  int (*ResumeIdleScans)(Planner* self);
  PyObject* (*GetStatus)(Planner* self);
  int (*_CB_ActiveEditLinenoChanged)(Planner* self, PyObject* ana, PyObject* new_lineno);
  int (*_CB_NeedsScanAdded)(Planner* self, PyObject* info_cache, PyObject* needs_scan_added,
                            PyObject* priority);
  int (*AddNeedsScanSetToQueues)(Planner* self, PyObject* needs_scan_set);
  int (*TryToScanDictNow)(Planner* self, PyObject* for_loc, PyObject* for_scope,
                          PyObject* needs_scan_set, double end_time);
  PyObject* (*TryToScanNow)(Planner* self, PyObject* scope, PyObject* scan_name_list,
                            double end_time, int do_secondary);
  PyObject* (*_TryToScanInstanceScopeNow)(Planner* self, PyObject* scope, double end_time);
  PyObject* (*BuildInstanceScopeNoScanning)(Planner* self, PyObject* scope, double end_time);
  int (*_QueueBasicModules)(Planner* self, PyObject* end_time);
  int (*QueuesEmpty)(Planner* self, int include_waiting);
  int (*AddParseablesToQueue)(Planner* self, PyObject* loc_seq, PyObject* priority);
  int (*_AddParseablesNow)(Planner* self, PyObject* locs, PyObject* priority);
  int (*_CB_ResolvePendingParseables)(Planner* self);
  int (*_CanSendToHelperProcess)(Planner* self, PyObject* loc, PyObject* scope_name);
  int (*_QueueHelperPairsForFlush)(Planner* self, PyObject* for_daemon, int first);
  int (*_CB_FlushHelperQueue)(Planner* self);
  int (*AddScopesToPrimaryQueue)(Planner* self, PyObject* scopes, int first, PyObject* priority);
  int (*AddScopesToSecondaryQueue)(Planner* self, PyObject* scopes, int first,
                                   PyObject* priority);
  int (*_CB_QueueLocationsAdded)(Planner* self, PyObject* queue, PyObject* added);
  int (*_ScheduleIdle)(Planner* self);
  int (*_SuppressGc)(Planner* self);
  int (*_MaybePeriodicGcCollect)(Planner* self);
  int (*_ResumeGc)(Planner* self);
  int (*_CancelIdle)(Planner* self);
  int (*LocationInPrimaryScanQueue)(Planner* self, PyObject* loc);
  int (*LocationInSecondaryScanQueue)(Planner* self, PyObject* loc);
  int (*LocationInScanQueues)(Planner* self, PyObject* loc);
  int (*RemoveLocationsFromQueue)(Planner* self, PyObject* to_remove);
  int (*FlushQueue)(Planner* self);
  int (*_ClearScanFailuresForLoc)(Planner* self, PyObject* loc);
  PyObject* (*_CB_DoIdleAnalysis)(Planner* self);
  PyObject* (*_CacheBufferFor)(Planner* self, PyObject* loc, PyObject* exact_loc);
  PyObject* (*_CScanPlanner__GetAnalysis)(Planner* self, PyObject* loc, int create);
  int (*_CScanPlanner__CheckWholeFiles)(Planner* self, double end_time);
  int (*_CScanPlanner__DoScans)(Planner* self, double end_time);
  int (*_DoSingleScan)(Planner* self, PyObject* scan_item, double end_time);
  int (*_RecordScanFailure)(Planner* self, PyObject* scan_item);
  int (*_WaitForScannerToBeReady)(Planner* self, PyObject* scanner, PyObject* scan_item);
  int (*_CScanPlanner__ReleaseScannerWaiters)(Planner* self, PyObject* scanner);
  PyObject* (*_CScanPlanner__GetModtimeDict)(Planner* self, PyObject* loc_seq);
  int (*_CScanPlanner__DoPrimarySingleScopeScan)(Planner* self, PyObject* scan_item, double end_time);
  PyObject* (*_InstanceScopeForScanner)(Planner* self, PyObject* scanner, PyObject* scope);
  int (*_CScanPlanner__DoPrimaryWholeFileScan)(Planner* self, PyObject* scan_item, double end_time);
  int (*_CScanPlanner__DoSecondaryWholeFileScan)(Planner* self, PyObject* scan_item, double end_time);
  int (*_CScanPlanner__DoSecondarySingleScopeScan)(Planner* self, PyObject* scope, double end_time);
  int (*AbandonScansDependingOnLocs)(Planner* self, PyObject* locs);
  int (*_CB_UpdateStatus)(Planner* self);
  int (*_CScanPlanner__EnsureStatusTimeout)(Planner* self);
};

}  // namespace scanplanner
