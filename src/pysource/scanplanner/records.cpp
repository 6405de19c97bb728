// pysource.scanplanner: the module's settings functions, the sort key of the scope
// lists and the single queue of one (priority, scan order).
#include "pysource/scanplanner/internal.h"

namespace scanplanner {

using extkit::Arg;
using extkit::AsNone;
using extkit::AsObject;

// ---------------------------------------------------------------------------
// _CSingleScanQueue

namespace {

// The cast checks nothing; the caller must know that the object is a single queue.
_CSingleScanQueue* AsQueue(PyObject* o) { return reinterpret_cast<_CSingleScanQueue*>(o); }

// The collector sees the scan name and the dictionary; the two integers are plain.
using QueueSlots = destroyable::DerivedFields<&gSingleScanQueueType,
                                              &_CSingleScanQueue::fScanName,
                                              &_CSingleScanQueue::fOrderedDict>;

// No dictionary is made here; QueueInit supplies it.
PyObject* Queue_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return QueueSlots::New(type, args, kwds, &gSingleScanQueueVtab);
}

// The collector's clear leaves an empty dictionary, which the scan queue's code can
// still read while a cycle is torn down.
int Queue_clear(PyObject* o) {
  _CSingleScanQueue* self = AsQueue(o);
  extkit::SetField(self->fScanName, Py_None);
  // The replacement is made before the old dictionary is released, so the field never passes
  // through an unset state.
  PyObject* empty = PyObject_CallNoArgs(Obj(sharedlayouts::gBound.recency_dict.type));
  // If no empty dictionary can be made, the old one stays in its field and the exception is
  // dropped, as the rest of the clear must still run.
  if (!empty) {
    PyErr_Clear();
  } else {
    extkit::SetField(self->fOrderedDict, empty);
    Py_DECREF(empty);
  }
  return destroyable::gShared.destroyable.type->tp_clear(o);
}

// The dictionary is created before any field of this class is written, so a failure there leaves
// name, numbers and dictionary as they were.
int QueueInit(_CSingleScanQueue* self, PyObject* scan_name, Py_ssize_t priority,
              Py_ssize_t order) {
  if (destroyable::InitBase(Obj(self)) < 0) return -1;
  Ref ordered(PyObject_CallNoArgs(Obj(sharedlayouts::gBound.recency_dict.type)));
  if (!ordered) return -1;
  extkit::SetField(self->fScanName, scan_name);
  self->fPriority = priority;
  self->fOrder = order;
  // The field takes its own reference; the one in `ordered` ends with the function.
  extkit::SetField(self->fOrderedDict, ordered.get());
  return 0;
}

using QueueInitForm =
    extkit::Method<QueueInit, "__init__", AsNone, Arg<"scan_name">,
                   Arg<"priority", extkit::Integer<Py_ssize_t>>,
                   Arg<"order", extkit::Integer<Py_ssize_t>>>;

// The attributes cannot be rebound from Python, but the dictionary reached through fOrderedDict is
// the live one.
PyMemberDef gQueueMembers[] = {
    EXTKIT_READONLY_MEMBER(_CSingleScanQueue, fScanName),
    EXTKIT_READONLY_SSIZE_MEMBER(_CSingleScanQueue, fPriority),
    EXTKIT_READONLY_SSIZE_MEMBER(_CSingleScanQueue, fOrder),
    EXTKIT_READONLY_MEMBER(_CSingleScanQueue, fOrderedDict),
    {nullptr, 0, 0, 0, nullptr}};

PyMethodDef gQueueMethods[] = {EXTKIT_PICKLING_REFUSED, extkit::kEndMethods};

}  // namespace

// Holds a plain copy of the base's table, as this class adds no entries of its own.
destroyable::CDestroyable_vtab gSingleScanQueueVtab;

// Needs the base class to be bound already, and has to run before CreateClasses publishes the type
// with its table.
void PrepareSingleScanQueueClass() {
  const destroyable::DestroyableClass& base = destroyable::gShared.destroyable;
  gSingleScanQueueVtab = *base.methods;
  PyTypeObject& t = gSingleScanQueueType;
  t.tp_base = base.type;
  t.tp_new = Queue_new;
  t.tp_init = QueueInitForm::Init<"_CSingleScanQueue">;
  t.tp_dealloc = QueueSlots::Dealloc;
  t.tp_traverse = QueueSlots::Traverse;
  t.tp_clear = Queue_clear;
  t.tp_members = gQueueMembers;
  t.tp_methods = gQueueMethods;
  t.tp_doc =
      "_CSingleScanQueue(scan_name, priority, order): the scans of one priority and scan "
      "order, as location -> scope list sorted by scope name, locations in order of use.";
}

// Creates the queue by calling the class as Python would, so that Queue_new and QueueInit both
// run. The two numbers are boxed for the call and converted back by QueueInitForm. The result is a
// new reference owned by the caller, or null with an exception set.
_CSingleScanQueue* NewSingleScanQueue(PyObject* scan_name, Py_ssize_t priority,
                                      Py_ssize_t order) {
  Ref prio(PyLong_FromSsize_t(priority));
  if (!prio) return nullptr;
  Ref ord(PyLong_FromSsize_t(order));
  if (!ord) return nullptr;
  return AsQueue(PyObject_CallFunctionObjArgs(Obj(&gSingleScanQueueType), scan_name, prio.get(),
                                              ord.get(), nullptr));
}

// Py_TPFLAGS_BASETYPE allows Python subclasses, which Queue_new serves by passing on the `type` it
// is given.
PyTypeObject gSingleScanQueueType = extkit::StaticType(
    "pysource.scanplanner._CSingleScanQueue", sizeof(_CSingleScanQueue),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);

// ---------------------------------------------------------------------------
// Module functions.

namespace {

// The name is read as an ordinary attribute, so any object that has one will do as `scope`; a
// missing one raises AttributeError.
PyObject* ScopeNameKey(PyObject* scope) { return PyObject_GetAttr(scope, S.name); }

// The old value is read before it is overwritten and is returned so that the caller can restore it
// later. The new value is stored unchecked, zero and negative ones included.
PyObject* SetGcCollectInterval(double seconds) {
  const double previous = gState.kGcCollectIntervalDuringScans;
  gState.kGcCollectIntervalDuringScans = seconds;
  return PyFloat_FromDouble(previous);
}

// Py_XSETREF stores the new hook before it releases the old one, so code run by that release
// already sees the new state. None is stored like any other object.
int SetScanHook(PyObject* hook) {
  Py_XSETREF(gState.kDbgScanHook, Py_NewRef(hook));
  return 0;
}

// The replacement works as in SetScanHook. The type of `stats` is not checked here.
int SetRefineStats(PyObject* stats) {
  Py_XSETREF(gState.kDbgRefineStats, Py_NewRef(stats));
  return 0;
}

}  // namespace

// The functions have a table each, which lets RunBody add them one at a time, between the settings
// they depend on.
PyMethodDef gScopeNameKeyFunction[] = {
    extkit::Function<ScopeNameKey, "ScopeNameKey", AsObject<>, Arg<"scope">>::Def(
        "ScopeNameKey(scope) -> the scope's name, the sort key of the queues' scope lists"),
    extkit::kEndMethods};

PyMethodDef gGcIntervalFunction[] = {
    extkit::Function<SetGcCollectInterval, "SetGcCollectIntervalDuringScans", AsObject<>,
                     Arg<"seconds", extkit::Double>>::Def(
        "SetGcCollectIntervalDuringScans(seconds) -> the previous interval; 0 or less "
        "switches the collection within a burst of scans off"),
    extkit::kEndMethods};

PyMethodDef gScanHookFunction[] = {
    extkit::Function<SetScanHook, "_DbgSetScanHook", AsNone, Arg<"hook">>::Def(
        "_DbgSetScanHook(hook): calls hook with each scan item before its scan; None: "
        "no hook"),
    extkit::kEndMethods};

PyMethodDef gRefineStatsFunction[] = {
    extkit::Function<SetRefineStats, "_DbgSetRefineStats", AsNone, Arg<"stats">>::Def(
        "_DbgSetRefineStats(stats): counts into the dict stats; None: no counting"),
    extkit::kEndMethods};

}  // namespace scanplanner
