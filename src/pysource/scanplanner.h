// pysource.scanplanner: the scan queues and the scan coordinator.  The module
// publishes no cross-module entries: other modules reach the coordinator as a Python
// object and call its methods by name.  The layouts below are for the module's own
// sources and for test code that reads them.
#pragma once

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

}  // namespace scanplanner
