// pysource.scanplanner: the scan queue's class: its construction, its method table and
// Python forms, its fields, and the queue dump.
#include "pysource/scanplanner/internal.h"

namespace scanplanner {

namespace {

using Q = ScanQueue;
using extkit::Arg;
using extkit::AsBool;
using extkit::AsCount;
using extkit::AsNone;
using extkit::AsObject;
using extkit::Opt;
using extkit::Truth;
using Prio = extkit::Integer<Py_ssize_t>;
using QueueArg = extkit::Instance<SingleQueue, &gSingleScanQueueType>;

using Slots = destroyable::DerivedFields<
    &gScanQueueType, &Q::_fScansToOrder, &Q::_fOrderedQueues, &Q::_fPerLocationInfo,
    &Q::_fPerScanNameCounts, &Q::_fCompletedCount, &Q::_fPendingLocationsAdded,
    &Q::_fPendingLocationsRemoved, &Q::_fSignalEmitIdle, &Q::_fLocationDataCache,
    &Q::_fWaitingForInspectByLoc, &Q::_fScanItemsWaitingForData, &Q::_fActiveDocLoc,
    &Q::_fVisibleDocLocs, &Q::_fWholeFilesToCheck>;

// One table serves the whole class: PrepareScanQueueClass fills it, Queue_new passes its base part
// to Slots::New and ScanQueueMethods gives out its address. It has to be filled before the first
// queue is made.
_CScanQueue_vtab gVtab;

// Stores `made` in `field`; an allocation that failed leaves None.
void Refill(PyObject*& field, PyObject* made) {
  // The exception is cleared because Queue_clear goes on after a failed refill. Queue_new learns
  // of the failure from FillEmpty's result instead and raises its own error.
  if (!made) {
    PyErr_Clear();
    made = Py_NewRef(Py_None);
  }
  // SetField holds a reference of its own, so the one that came with `made` is given up here,
  // whether it is a new container or the None put in its place.
  extkit::SetField(field, made);
  Py_DECREF(made);
}

// Empty containers in the container fields, so that the queue's code, which reads them
// without checking their kinds, finds a queue with nothing in it.  False when an
// allocation failed; that field is left None.
bool FillEmpty(Q* self) {
  // A failure does not end the loops. The remaining fields are still refilled, so a single failed
  // allocation leaves one None and not a row of stale containers.
  bool filled = true;
  // `filled` can only go from true to false: once one `made` was null, later successes do not turn
  // it back.
  auto refill = [&filled](PyObject*& field, PyObject* made) {
    filled = filled && made;
    Refill(field, made);
  };
  // _fCompletedCount gets a plain dict here, while QueueInit gives it a defaultdict. In a queue
  // that was cleared or never initialised, subscripting it with an absent key raises KeyError and
  // does not yield 0.
  for (PyObject** field : {&self->_fScansToOrder, &self->_fPerLocationInfo,
                           &self->_fPerScanNameCounts, &self->_fCompletedCount,
                           &self->_fWaitingForInspectByLoc, &self->_fWholeFilesToCheck}) {
    refill(*field, PyDict_New());
  }
  for (PyObject** field : {&self->_fPendingLocationsAdded, &self->_fPendingLocationsRemoved,
                           &self->_fScanItemsWaitingForData, &self->_fVisibleDocLocs}) {
    refill(*field, PySet_New(nullptr));
  }
  refill(self->_fOrderedQueues, PyList_New(0));
  return filled;
}

// The collector's clear leaves empty containers behind, not None, for the code that
// still reaches the queue while a cycle is torn down.
int Queue_clear(PyObject* o) {
  auto* self = reinterpret_cast<Q*>(o);
  // The result is ignored on purpose of the clear: a container that could not be allocated has
  // become None with its exception dropped, and the rest of the teardown has to run all the same.
  FillEmpty(self);
  // These three hold single objects, not containers, so None is their empty state, as it is for
  // _fSignalEmitIdle and _fActiveDocLoc after QueueInit.
  for (PyObject** field : {&self->_fSignalEmitIdle, &self->_fLocationDataCache,
                           &self->_fActiveDocLoc}) {
    extkit::SetField(*field, Py_None);
  }
  // The base class clears its own part last, after the fields of this class have let go of what
  // they held.
  return destroyable::gShared.destroyable.type->tp_clear(o);
}

// A queue made without __init__ is as empty as a cleared one.
PyObject* Queue_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  // A null from Slots::New skips the refill and is returned as it is, with the exception that came
  // with it.
  Ref o(Slots::New(type, args, kwds, &gVtab.base));
  // Refill has cleared the original exception, so a new MemoryError must be set before null is
  // returned. The Ref then releases the partly filled object.
  if (o && !FillEmpty(reinterpret_cast<Q*>(o.get()))) return PyErr_NoMemory();
  return o.release();
}

// Takes over the reference in `made`. Unlike Refill, a null leaves the field as it was and the
// exception set, so that QueueInit can pass the failure on to Python.
int SetNew(PyObject*& field, PyObject* made) {
  if (!made) return -1;
  extkit::SetField(field, made);
  Py_DECREF(made);
  return 0;
}

// Connects `signal` of the location data cache to the queue's handler `handler` for
// as long as the queue lives.
int ConnectCache(Q* self, PyObject* signal, PyObject* handler) {
  // The handler is fetched as a Python attribute, which gives a method bound to this queue. That
  // works only while gQueueMethods lists it under the same name.
  Ref bound(PyObject_GetAttr(Obj(self), handler));
  if (!bound) return -1;
  // The queue is passed a second time, after the bound method, as the object whose life limits the
  // connection. The call's result is dropped; only its failure counts.
  Ref r(PyObject_CallMethodObjArgs(self->_fLocationDataCache, S.connect_while_alive, signal,
                                   bound.get(), Obj(self), nullptr));
  return r ? 0 : -1;
}

// The base is initialised first, with the names of the queue's two signals. Then the containers
// are renewed, and the cache is stored and connected. The first failure ends the work with -1 and
// leaves the fields set so far in place. The fields after the connections still hold what
// Queue_new put there if a handler should run in between.
int QueueInit(Q* self, PyObject* location_data_cache) {
  if (destroyable::InitBase(Obj(self), {S.locations_added, S.locations_removed}) < 0) return -1;
  self->fAnyAsyncInspectLocation = 0;
  // gState.collections is set by ImportPythonModules during start-up, so a queue can be
  // initialised only after that step.
  Ref defaultdict(PyObject_GetAttrString(gState.collections, "defaultdict"));
  if (!defaultdict) return -1;
  // The tests run from left to right and stop at the first failure, so no further container is
  // made with an exception pending. The defaultdict is built on int: a scan not yet counted reads
  // as 0, and adding one to it gives 1 without a test for the key.
  if (SetNew(self->_fScansToOrder, PyDict_New()) < 0 ||
      SetNew(self->_fOrderedQueues, PyList_New(0)) < 0 ||
      SetNew(self->_fPerLocationInfo, PyDict_New()) < 0 ||
      SetNew(self->_fPerScanNameCounts, PyDict_New()) < 0 ||
      SetNew(self->_fCompletedCount,
             PyObject_CallOneArg(defaultdict.get(), Obj(&PyLong_Type))) < 0 ||
      SetNew(self->_fPendingLocationsAdded, PySet_New(nullptr)) < 0 ||
      SetNew(self->_fPendingLocationsRemoved, PySet_New(nullptr)) < 0) {
    return -1;
  }
  extkit::SetField(self->_fSignalEmitIdle, Py_None);
  // The cache has to be in its field before the connections below, because ConnectCache calls
  // through the field and takes no cache argument.
  extkit::SetField(self->_fLocationDataCache, location_data_cache);
  if (ConnectCache(self, S.now_tree_branch_ready, S._CB_TreeBranchesNowReady) < 0 ||
      ConnectCache(self, S.inspect_failed, S._CB_InspectFailed) < 0 ||
      ConnectCache(self, S.cleared, S._CB_LocReadyCleared) < 0) {
    return -1;
  }
  // No document is active or visible at first; the visible ones start as an empty set.
  extkit::SetField(self->_fActiveDocLoc, Py_None);
  if (SetNew(self->_fVisibleDocLocs, PySet_New(nullptr)) < 0 ||
      SetNew(self->_fWaitingForInspectByLoc, PyDict_New()) < 0 ||
      SetNew(self->_fScanItemsWaitingForData, PySet_New(nullptr)) < 0) {
    return -1;
  }
  return SetNew(self->_fWholeFilesToCheck, PyDict_New());
}

using InitForm = extkit::Method<QueueInit, "__init__", AsNone, Arg<"location_data_cache">>;

// Makes a member of the method table the target of a Python form. The rows of gQueueMethods thus
// name table entries, and the Fill functions called in PrepareScanQueueClass settle which function
// stands behind them.
template <auto Member>
inline constexpr auto Slot = extkit::TableSlotVia<Vt, Member>;
using T = _CScanQueue_vtab;

// ---------------------------------------------------------------------------
// The dump.

int Write(PyObject* write, PyObject* text) {
  // The value returned by `write`, a character count for a text stream, is dropped; only an
  // exception matters and becomes -1.
  Ref r(PyObject_CallOneArg(write, text));
  return r ? 0 : -1;
}

// `format` must hold exactly one conversion, and one that takes an object, such as %R or %S, since
// `value` is the single argument passed.
int WriteFormat(PyObject* write, const char* format, PyObject* value) {
  Ref text(PyUnicode_FromFormat(format, value));
  return text ? Write(write, text.get()) : -1;
}

// The text is taken literally and not as a format, so a percent sign in it would be written
// unchanged.
int WriteText(PyObject* write, const char* text) {
  Ref t(PyUnicode_FromString(text));
  return t ? Write(write, t.get()) : -1;
}

// One location and its scopes, within `loc_limit` counted lines; the count, -1 on
// failure.
Py_ssize_t WriteForLoc(PyObject* write, PyObject* loc, PyObject* name_list,
                       Py_ssize_t loc_limit) {
  // The location's own line is always written and counts as 1. With loc_limit 3 and five scopes
  // the location and two scopes are written, then the dots, and the result is 3. With exactly two
  // scopes the result is also 3, but no dots follow.
  if (WriteFormat(write, "  %R\n", loc) < 0) return -1;
  Py_ssize_t count = 1;
  Ref it(PyObject_GetIter(name_list));
  if (!it) return -1;
  // The next scope is fetched before the limit is tested, so the dots appear only when at least
  // one scope is really left out. The line of dots itself is not counted.
  while (Ref scope{PyIter_Next(it.get())}) {
    if (count >= loc_limit) return WriteText(write, "    ...\n") < 0 ? -1 : count;
    if (WriteFormat(write, "    %S\n", scope.get()) < 0) return -1;
    ++count;
  }
  // PyIter_Next returns null both at the end and on an error, and only the pending exception tells
  // them apart.
  return PyErr_Occurred() ? -1 : count;
}

// Writes the first `limit` entries of `items` with `format`, then "  ...\n" when there
// are `limit` or more.
int WriteBounded(PyObject* write, PyObject* items, const char* format, Py_ssize_t limit) {
  // The length is asked for separately from the iteration, so `items` must support both; the
  // callers pass lists.
  const Py_ssize_t n = PyObject_Length(items);
  if (n < 0) return -1;
  Ref it(PyObject_GetIter(items));
  if (!it) return -1;
  // With a limit of 2 and three entries, two are written and then the dots. With exactly two
  // entries the dots follow as well. A limit of 0 or less writes no entry, just the dots.
  for (Py_ssize_t i = 0; i < limit; ++i) {
    Ref item(PyIter_Next(it.get()));
    if (!item) break;
    if (WriteFormat(write, format, item.get()) < 0) return -1;
  }
  // The loop may have been left by an iterator error, which must be reported before anything more
  // is written.
  if (PyErr_Occurred()) return -1;
  return n >= limit ? WriteText(write, "  ...\n") : 0;
}

// Writes the ordered queues with their locations and scopes, then the locations waiting for
// inspection, then the scans waiting for data. `write` can be any Python callable and may change
// the queue while the dump runs, so the code walks copies and holds its own references. A failing
// write ends the dump at once; what was written before stays written.
PyObject* PrintScanQueues(Q* self, PyObject* write_arg, Py_ssize_t limit) {
  Ref write;
  // A null stands for an omitted argument and is treated like an explicit None: the output goes to
  // sys.stdout as it is at the time of the call.
  if (!write_arg || write_arg == Py_None) {
    // PySys_GetObject sets no exception when the name is missing, so one is set here before null
    // is returned.
    PyObject* out = PySys_GetObject("stdout");  // borrowed
    if (!out) {
      PyErr_SetString(PyExc_RuntimeError, "lost sys.stdout");
      return nullptr;
    }
    write.reset(PyObject_GetAttrString(out, "write"));
  } else {
    write = Ref::borrow(write_arg);
  }
  // A null `write` here means that the attribute lookup on stdout failed, and its exception is
  // already set.
  if (!write || WriteText(write.get(), "_CScanQueue contents:\n") < 0) return nullptr;
  Py_ssize_t total = 0;
  // The list is copied because a call to `write` could add or remove queues; the copy also keeps
  // the listed ones alive.
  Ref queues(PySequence_List(self->_fOrderedQueues));
  if (!queues) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(queues.get()); ++i) {
    SingleQueue* q = SingleQueueAt(queues.get(), i);
    if (!q) return nullptr;
    // This reference keeps the dictionary alive during the walk, even if code run by `write` gives
    // the queue another one.
    Ref ordered = Ref::borrow(q->fOrderedDict);
    const Py_ssize_t count = RecencyLength(ordered.get());
    if (count < 0) return nullptr;
    // `count` is the number of locations in the queue, not of scopes, while the limit below is
    // spent on both. The header is written even when earlier queues have used the limit up.
    Ref header(PyUnicode_FromFormat(" Scan queue for %S; priority=%zd count=%zd\n", q->fScanName,
                                    q->fPriority, count));
    if (!header || Write(write.get(), header.get()) < 0) return nullptr;
    // The budget is shared by every queue; a queue that finds it spent, or spends it,
    // ends with "  ...", one whose locations run out within it with nothing.
    Ref item = Ref::borrow(reinterpret_cast<recencydict::CRecencyDict*>(ordered.get())->_fFirst);
    // The entries form a linked list that ends in None. With a limit of 100 and 60 lines already
    // counted, WriteForLoc may use 40: a location with 50 scopes gives its own line and 39 scopes,
    // and the total reaches 100. The queues after it show only their header and the dots.
    while (item.get() != Py_None && total < limit) {
      auto* node = reinterpret_cast<recencydict::_CRecencyDictItem*>(item.get());
      // Key and value are held for the time of the writes, during which the entry could be given
      // other ones.
      Ref key = Ref::borrow(node->key);
      Ref val = Ref::borrow(node->val);
      const Py_ssize_t n = WriteForLoc(write.get(), key.get(), val.get(), limit - total);
      if (n < 0) return nullptr;
      total += n;
      // The successor is read after the writes and while `item` still holds the current entry, so
      // a change of the list made by `write` is followed and the entry is not freed too early.
      item = Ref::borrow(node->next);
    }
    if (total >= limit && WriteText(write.get(), "  ...\n") < 0) return nullptr;
  }
  // The macro does not check the type, which is why the field has to hold a dict even in a queue
  // that was never initialised or was cleared.
  const Py_ssize_t waiting = PyDict_GET_SIZE(self->_fWaitingForInspectByLoc);
  if (waiting > 0) {
    Ref text(PyUnicode_FromFormat("Waiting for %zd remote files to be inspected", waiting));
    if (!text || Write(write.get(), text.get()) < 0) return nullptr;
    // Listing a dict gives its keys, here the locations. The full limit applies again, whatever
    // the queues above have used.
    Ref locs(PySequence_List(self->_fWaitingForInspectByLoc));
    if (!locs || WriteBounded(write.get(), locs.get(), "  File: %R\n", limit) < 0) return nullptr;
  }
  const Py_ssize_t for_data = PySet_GET_SIZE(self->_fScanItemsWaitingForData);
  if (for_data > 0) {
    Ref text(PyUnicode_FromFormat("Waiting for remote on %zd scans\n", for_data));
    if (!text || Write(write.get(), text.get()) < 0) return nullptr;
    // A copy again, since a set that changes size during iteration raises an error. This list too
    // has the full limit to itself.
    Ref items(PySequence_List(self->_fScanItemsWaitingForData));
    if (!items || WriteBounded(write.get(), items.get(), "  Scan: %R\n", limit) < 0) {
      return nullptr;
    }
  }
  return Py_NewRef(Py_None);
}

// Each Method row joins a target with its Python name, the conversion of the result and those of
// the arguments, in the order of the target's parameters. PrintScanQueues is the one Method row
// that names its function directly and not a table entry. The three _CB_ names must match the
// interned strings that ConnectCache looks up. The end marker has to stay last.
PyMethodDef gQueueMethods[] = {
    extkit::Method<Slot<&T::_destroy_impl>, "_destroy_impl", AsNone>::Def(),
    extkit::Method<Slot<&T::UpdateForVisibleDocuments>, "UpdateForVisibleDocuments", AsNone,
                   Arg<"active_loc">, Arg<"visible_locs">>::Def(
        "UpdateForVisibleDocuments(active_loc, visible_locs): lifts the documents' queued "
        "scans to the interactive priority, the active one first"),
    extkit::Method<Slot<&T::_MoveScansBetweenQueues>, "_MoveScansBetweenQueues", AsNone,
                   Arg<"loc">, Arg<"names_to_move">, Arg<"from_queue", QueueArg>,
                   Arg<"to_queue", QueueArg>>::Def(),
    extkit::Method<Slot<&T::Empty>, "Empty", AsBool, Opt<"include_waiting", Truth, 1>>::Def(
        "Empty(include_waiting=True) -> whether nothing is queued (nor parked)"),
    extkit::Method<Slot<&T::LocationInQueue>, "LocationInQueue", AsBool, Arg<"loc">,
                   Opt<"scan_name", extkit::Object>>::Def(
        "LocationInQueue(loc, scan_name=None) -> whether a scan of loc is queued"),
    extkit::Method<Slot<&T::GetPendingDictForLoc>, "GetPendingDictForLoc", AsObject<>,
                   Arg<"loc">>::Def(
        "GetPendingDictForLoc(loc) -> the location's (scope name, scan name) -> priority "
        "dict itself, or None"),
    extkit::Method<Slot<&T::_MoveScansForLocToWaitingForInspect>,
                   "_MoveScansForLocToWaitingForInspect", AsNone, Arg<"loc">,
                   Opt<"check_whole_file_priority", extkit::Object>>::Def(),
    extkit::Method<Slot<&T::GetFileCount>, "GetFileCount", AsCount<>, Arg<"scan_name">,
                   Arg<"priority">>::Def(
        "GetFileCount(scan_name, priority) -> the locations queued in the matching queues"),
    extkit::Method<Slot<&T::GetWaitingCount>, "GetWaitingCount", AsCount<>>::Def(
        "The number of locations waiting for inspection and of scans waiting for data."),
    extkit::Method<Slot<&T::_AddScanToPerLocationMap>, "_AddScanToPerLocationMap", AsNone,
                   Arg<"scope">, Arg<"scan_name">, Arg<"priority", Prio>>::Def(),
    extkit::Method<Slot<&T::_RemoveScanFromPerLocationMap>, "_RemoveScanFromPerLocationMap",
                   AsBool, Arg<"scope">, Arg<"scan_name">, Arg<"priority", Prio>>::Def(),
    extkit::Method<Slot<&T::_FindScanPriority>, "_FindScanPriority", AsObject<>,
                   Arg<"scope", extkit::ExpectedInstance<&symrec::gShared.scope.type>>,
                   Arg<"scan_name">>::Def(),
    extkit::Method<Slot<&T::SetScansToOrder>, "SetScansToOrder", AsNone,
                   Arg<"scans_to_order">>::Def(
        "SetScansToOrder(scans_to_order): the dict of scan name -> order, taken itself"),
    extkit::Method<Slot<&T::_GetSingleQueue>, "_GetSingleQueue", AsObject<SingleQueue>,
                   Arg<"scan_name">, Arg<"priority", Prio>>::Def(),
    extkit::Method<Slot<&T::AddScanScopes>, "AddScanScopes", AsNone, Arg<"scope_seq">,
                   Arg<"scan_name">, Opt<"priority", extkit::Object>,
                   Opt<"add_to_check", Truth, 0>>::Def(
        "AddScanScopes(scope_seq, scan_name, priority=None, add_to_check=False): queues the "
        "scans, or parks those of locations not ready"),
    extkit::Method<Slot<&T::PopWholeFilesToCheck>, "PopWholeFilesToCheck", AsObject<>,
                   Opt<"max_files", extkit::Size, 25>>::Def(
        "PopWholeFilesToCheck(max_files=25) -> up to max_files + 1 (location, priority) "
        "pairs, newest first, or None"),
    extkit::Method<Slot<&T::_AddItemsWaitingForInspect>, "_AddItemsWaitingForInspect", AsNone,
                   Arg<"loc">, Arg<"item_seq">>::Def(),
    extkit::Method<Slot<&T::_SetWholeFileCheckWaitingForInspect>,
                   "_SetWholeFileCheckWaitingForInspect", AsNone, Arg<"loc">,
                   Arg<"check_whole_file_priority">>::Def(),
    extkit::Method<Slot<&T::_AddReadyScanScopes>, "_AddReadyScanScopes", AsNone,
                   Arg<"ready_scope_list">, Arg<"scan_name">, Arg<"priority", Prio>,
                   Arg<"add_to_check", Truth>>::Def(),
    extkit::Method<Slot<&T::_FirstOrNone>, "_FirstOrNone", AsObject<>>::Def(),
    extkit::Method<Slot<&T::First>, "First", AsObject<>>::Def(
        "The next scan as a CScanItem; all three fields None when nothing is queued."),
    extkit::Method<Slot<&T::GetScanCount>, "GetScanCount", AsCount<>, Arg<"scan_item">>::Def(
        "GetScanCount(scan_item) -> its completions, whole-file ones of its file included"),
    extkit::Method<Slot<&T::ScanCompleted>, "ScanCompleted", AsNone, Arg<"scan_item">>::Def(
        "ScanCompleted(scan_item): counts the completion and removes the scan"),
    extkit::Method<Slot<&T::RemoveScan>, "RemoveScan", AsBool, Arg<"scope">, Arg<"scan_name">,
                   Opt<"priority", extkit::Object>, Opt<"remove_waiting", Truth, 1>>::Def(
        "RemoveScan(scope, scan_name, priority=None, remove_waiting=True) -> whether a scan "
        "was removed"),
    extkit::Method<Slot<&T::RemoveAllForLocations>, "RemoveAllForLocations", AsNone,
                   Arg<"loc_seq">, Opt<"scan_name_set", extkit::Object>,
                   Opt<"remove_waiting", Truth, 1>>::Def(
        "RemoveAllForLocations(loc_seq, scan_name_set=None, remove_waiting=True)"),
    extkit::Method<Slot<&T::Clear>, "Clear", AsNone>::Def(
        "Empties the queue; scans waiting for data stay."),
    extkit::Method<Slot<&T::_CB_TreeBranchesNowReady>, "_CB_TreeBranchesNowReady", AsNone,
                   Arg<"data">, Arg<"ready_set">>::Def(),
    extkit::Method<Slot<&T::_CB_InspectFailed>, "_CB_InspectFailed", AsNone,
                   Arg<"loc_data_cache">, Arg<"loc_set">>::Def(),
    extkit::Method<Slot<&T::_CB_LocReadyCleared>, "_CB_LocReadyCleared", AsNone,
                   Arg<"loc_data_cache">>::Def(),
    extkit::Method<Slot<&T::StartWaitingForData>, "StartWaitingForData", AsNone,
                   Arg<"scan_item">>::Def(),
    extkit::Method<Slot<&T::FinishedWaitingForData>, "FinishedWaitingForData", AsNone,
                   Arg<"scan_item">>::Def(),
    extkit::Method<Slot<&T::DropWaitingForData>, "DropWaitingForData", AsNone,
                   Arg<"scan_item">>::Def(),
    extkit::Method<Slot<&T::_UpdatePendingSets>, "_UpdatePendingSets", AsNone,
                   Arg<"added_set">, Arg<"removed_set">>::Def(),
    extkit::Method<Slot<&T::_SignalEmitIdle>, "_SignalEmitIdle", AsNone>::Def(),
    extkit::Method<Slot<&T::IsTreeBranchReady>, "IsTreeBranchReady", AsBool,
                   Arg<"leaf_loc">>::Def(),
    extkit::Method<Slot<&T::GetAllLocations>, "GetAllLocations", AsObject<>>::Def(
        "A new set of the locations with a queued scan or one waiting for inspection."),
    extkit::Method<PrintScanQueues, "PrintScanQueues", AsObject<>, Opt<"write", extkit::Object>,
                   Opt<"limit", extkit::Size, 100>>::Def(
        "PrintScanQueues(write=None, limit=100): writes the queue's contents"),
    EXTKIT_PICKLING_REFUSED,
    extkit::kEndMethods};

// Lets the field's name serve as the attribute's name; the macro is dropped again right after the
// table.
#define QUEUE_FIELD(name) EXTKIT_READONLY_MEMBER(Q, name)
// Read-only applies to the attribute, not to the object behind it: Python gets the very dict, list
// or set that the queue works with, and changes made to it in place reach the queue.
PyMemberDef gQueueMembers[] = {
    {"fAnyAsyncInspectLocation", Py_T_BOOL, offsetof(Q, fAnyAsyncInspectLocation), Py_READONLY,
     nullptr},
    QUEUE_FIELD(_fScansToOrder), QUEUE_FIELD(_fOrderedQueues), QUEUE_FIELD(_fPerLocationInfo),
    QUEUE_FIELD(_fPerScanNameCounts), QUEUE_FIELD(_fCompletedCount),
    QUEUE_FIELD(_fPendingLocationsAdded), QUEUE_FIELD(_fPendingLocationsRemoved),
    QUEUE_FIELD(_fSignalEmitIdle), QUEUE_FIELD(_fLocationDataCache),
    QUEUE_FIELD(_fWaitingForInspectByLoc), QUEUE_FIELD(_fScanItemsWaitingForData),
    QUEUE_FIELD(_fActiveDocLoc), QUEUE_FIELD(_fVisibleDocLocs), QUEUE_FIELD(_fWholeFilesToCheck),
    {nullptr, 0, 0, 0, nullptr}};
#undef QUEUE_FIELD

}  // namespace

// Completes the static type, whose base is known only once the module that owns it has been bound.
// It must therefore run after ImportDependencies and before the type is published.
void PrepareScanQueueClass() {
  const destroyable::DestroyableClass& base = destroyable::gShared.destroyable;
  // The base's table is copied first, as a whole. Done after the Fill calls, the copy would
  // overwrite any base entry they had replaced.
  gVtab.base = *base.methods;
  FillQueueTable(&gVtab);
  FillWaitingTable(&gVtab);
  FillVisibleTable(&gVtab);
  PyTypeObject& t = gScanQueueType;
  t.tp_base = base.type;
  t.tp_new = Queue_new;
  t.tp_init = InitForm::Init<"_CScanQueue">;
  t.tp_dealloc = Slots::Dealloc;
  t.tp_traverse = Slots::Traverse;
  // The class's own clear is used here, not one from Slots, because it must leave containers
  // behind.
  t.tp_clear = Queue_clear;
  t.tp_members = gQueueMembers;
  t.tp_methods = gQueueMethods;
  t.tp_doc =
      "_CScanQueue(location_data_cache): the scan requests by priority, scan order, "
      "location and scope name, with the scans parked until their file is ready or their "
      "scanner has its data.";
}

// The table's address is passed on untyped, for CreateClasses to publish together with the type.
const void* ScanQueueMethods() { return &gVtab; }

// Without Py_TPFLAGS_BASETYPE Python code cannot derive from this class, unlike from
// _CSingleScanQueue. Py_TPFLAGS_HAVE_GC goes with the traverse and clear functions set above.
PyTypeObject gScanQueueType = extkit::StaticType(
    "pysource.scanplanner._CScanQueue", sizeof(_CScanQueue),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);

}  // namespace scanplanner
