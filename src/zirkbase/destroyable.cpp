// zirkbase.destroyable: CDestroyable, the base object of long-lived analysis objects.
// Each exact class has a set of signal names, fixed by its first object; handlers are
// kept per object and class-wide in handler records, called in connection order by
// `emit` under an emission stack that lets a handler stop the innermost emission of
// a signal; `destroy` emits "destroy", runs the `_destroy_impl` hooks derived class
// first and drops the handlers.  The nine module variables are shared by address with
// every module that imports them.
#include "zirkbase/destroyable.h"

#include <initializer_list>

#include "extkit/args.h"
#include "extkit/gcfields.h"
#include "extkit/methods.h"
#include "extkit/module.h"

namespace destroyable {

using extkit::Ref;

// ---------------------------------------------------------------------------
// Shared module state; before the load steps run the objects are None.

PyObject* _gClassSignalHandlers = Py_None;
// A list of `_CEmissionStackItem`, the innermost emission last. `_Emit` appends its item and
// deletes the last entry when it ends, and `_EmitStopByName` searches from the end. Both check
// that it is a list, so an emission that has handlers fails with an error while this is still
// None.
PyObject* _gEmissionStack = Py_None;
// None stands both for "not looked up yet" and for "looked up and absent";
// `_gTriedToImportQObject` tells the two apart. The same holds for `_gQtMainloopMod` and its own
// flag, so a variable and its flag have to be reset together, as `Body` does.
PyObject* _gQObjectClass = Py_None;
PyObject* _gQtMainloopMod = Py_None;
// Dict from an exact class to the set of its signal names. An entry is made by the first
// construction of that class or by `add_signal`. A look-up does not go through base classes, so a
// derived class has an entry of its own.
PyObject* _gSignalsForCls = Py_None;
// What `signals` returns for a class without an entry. It is shared by such classes, so it has to
// be immutable; its `union` gives a new frozenset, which `AddSignal` then stores.
PyObject* _kEmptyFrozenset = Py_None;
// Read twice around one handler call, so a handler can flip it midway. `_EmitToSingleHandler`
// allows for that: the repr it prints at the end may not have been made at the start.
int _gLogAllEmissions = 0;
int _gTriedToImportQObject = 0;
int _gTriedToImportQtMainloopMod = 0;

namespace {

// Decides whether the assertion checks in `GetImplList`, `InitDestroyable` and `Disconnect` raise,
// and whether a failing finaliser is reported through the utility module's `LogException` or as an
// unraisable error.
bool gDebugChecks = true;  // the interpreter's __debug__, read once at load
PyObject* gLogging = nullptr;
PyObject* gUtil = nullptr;
PyObject* gBuiltins = nullptr;
// Called with a class as its argument, so `GetImplList` gets the order computed by `type` itself
// even where a metaclass defines its own `mro`.
PyObject* gTypeMro = nullptr;       // type.mro, unbound
PyObject* gNoObjFactory = nullptr;  // Python factories of the callback adapters
PyObject* gNoArgFactory = nullptr;

constexpr char kDelContext[] = "destroyable.CDestroyable.__del__";

// Names interned at load.
struct Names {
  // Null until `InternNames` has run, which is why `Body` calls it ahead of the steps that create
  // classes. The strings are kept for the life of the process. Fields such as `class_` and
  // `union_` carry an underscore because the bare words are C++ keywords; the text they hold has
  // none.
  PyObject *destroy, *destroyed, *get_impl_list, *destroy_impl, *emit, *signals, *connect,
      *disconnect, *class_connect, *disconnect_on_destroy, *class_disconnect_on_destroy,
      *OnMainThread, *kPlainOnMainThread, *RunLaterOnMainThread, *LogException, *exception, *dict, *clear, *class_,
      *union_, *format, *print, *calling_fmt, *finished_fmt;
} S;

// Pairs each slot with its text. The two `_CDestroyable__...` texts are what Python's private-name
// mangling makes of `__disconnect_on_destroy` and `__class_disconnect_on_destroy` inside the
// class. They must agree with the names in `gDestroyableMethods`, since `LinkWhileAlive` finds the
// methods by them.
int InternNames() {
  const struct {
    PyObject** slot;
    const char* text;
  } table[] = {
      {&S.destroy, "destroy"},
      {&S.destroyed, "destroyed"},
      {&S.get_impl_list, "_get_impl_list"},
      {&S.destroy_impl, "_destroy_impl"},
      {&S.emit, "emit"},
      {&S.signals, "signals"},
      {&S.connect, "connect"},
      {&S.disconnect, "disconnect"},
      {&S.class_connect, "class_connect"},
      {&S.disconnect_on_destroy, "_CDestroyable__disconnect_on_destroy"},
      {&S.class_disconnect_on_destroy, "_CDestroyable__class_disconnect_on_destroy"},
      {&S.OnMainThread, "OnMainThread"},
      {&S.kPlainOnMainThread, "_kPlainOnMainThread"},
      {&S.RunLaterOnMainThread, "RunLaterOnMainThread"},
      {&S.LogException, "LogException"},
      {&S.exception, "exception"},
      {&S.dict, "__dict__"},
      {&S.clear, "clear"},
      {&S.class_, "__class__"},
      {&S.union_, "union"},
      {&S.format, "format"},
      {&S.print, "print"},
      {&S.calling_fmt, "Calling handler for signal {}: {}"},
      {&S.finished_fmt, "Handler finished: {}"},
  };
  return extkit::InternAll(table);
}

// Takes part in garbage collection because cycles are ordinary here: an object's table lists a
// record whose `proc` may be a bound method of that same object.
PyTypeObject gHandlerRecordType =
    extkit::StaticType("zirkbase.destroyable._CHandlerRecord", sizeof(_CHandlerRecord),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
PyTypeObject gEmissionStackItemType =
    extkit::StaticType("zirkbase.destroyable._CEmissionStackItem", sizeof(_CEmissionStackItem),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
PyTypeObject gDestroyableType =
    extkit::StaticType("zirkbase.destroyable.CDestroyable", sizeof(CDestroyable),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);

// ---------------------------------------------------------------------------
// Small helpers.

bool IsRecord(PyObject* o) { return PyObject_TypeCheck(o, &gHandlerRecordType); }
// Accepts derived classes too. It has to hold before a cast with `AsDestroyable`, because `vtab`
// and the private fields exist only in objects of this layout.
bool IsDestroyable(PyObject* o) { return PyObject_TypeCheck(o, &gDestroyableType); }
_CHandlerRecord* AsRecord(PyObject* o) { return reinterpret_cast<_CHandlerRecord*>(o); }
CDestroyable* AsDestroyable(PyObject* o) { return reinterpret_cast<CDestroyable*>(o); }
PyObject* AsObject(void* o) { return static_cast<PyObject*>(o); }

// Calls method `name` of `obj` with the given arguments; a new reference or null.
template <class... A>
PyObject* CallMethod(PyObject* obj, PyObject* name, A... args) {
  // The receiver goes in slot 0 and is counted as an argument: `CallMethod(obj, S.emit, S.destroy,
  // obj)` passes a count of 3. The arguments are borrowed, so the caller has to keep them alive
  // through the call.
  PyObject* stack[] = {obj, args...};
  return PyObject_VectorcallMethod(name, stack, 1 + sizeof...(A), nullptr);
}

// Calls `callable` with the arguments `head` followed by those of the tuple `tail`.
PyObject* CallWithTail(PyObject* callable, std::initializer_list<PyObject*> head, PyObject* tail) {
  // With a head of two (signal name and proc) and a tail of three extras, the tuple has 2 + 3 = 5
  // places. `PyTuple_SET_ITEM` takes over a reference, hence the `Py_NewRef` on each item.
  const Py_ssize_t nhead = static_cast<Py_ssize_t>(head.size());
  Ref args(PyTuple_New(nhead + PyTuple_GET_SIZE(tail)));
  if (!args) return nullptr;
  Py_ssize_t i = 0;
  for (PyObject* o : head) PyTuple_SET_ITEM(args.get(), i++, Py_NewRef(o));
  for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(tail); ++k) {
    PyTuple_SET_ITEM(args.get(), i++, Py_NewRef(PyTuple_GET_ITEM(tail, k)));
  }
  return PyObject_Call(callable, args.get(), nullptr);
}

// Truth of `a == b`, the comparison made with `a` on the left: 1, 0 or -1.
int Equal(PyObject* a, PyObject* b) {
  // Both the comparison and the truth test can run Python code that changes tables, records or the
  // emission stack. Callers therefore hold their own references to the operands and read list
  // sizes again afterwards.
  Ref r(PyObject_RichCompare(a, b, Py_EQ));
  if (!r) return -1;
  return PyObject_IsTrue(r.get());
}

// Truth of the object's `destroyed`, through its method table so that a Python
// override is honoured: 1, 0 or -1.
int IsDestroyed(CDestroyable* o) {
  // An override can raise, so -1 has to be told from 1. Callers that test just for non-zero must
  // then separate the two, as `Destroy` does with `destroyed < 0`.
  Ref r(o->vtab->destroyed(o, 0));
  if (!r) return -1;
  return PyObject_IsTrue(r.get());
}

// Reports the exception `exc` through logging.exception(message) as an except clause
// would.  -1 when the report itself raised.
int LogHandledException(PyObject* exc, PyObject* message) {
  // `logging.exception` takes the traceback from the exception being handled, so a plain call
  // would log none. Callers have already moved `exc` out of the error indicator, which must be
  // clear before the attribute look-up. The function is looked up at each report, so one replaced
  // at run time is used.
  Ref fn(PyObject_GetAttr(gLogging, S.exception));
  if (!fn) return -1;
  PyObject* args[] = {message};
  Ref r(extkit::CallWhileHandling(exc, fn.get(), args, 1));
  return r ? 0 : -1;
}

// Prints fmt.format(args...) with the built-in print.
template <class... A>
int PrintFormatted(PyObject* fmt, A... args) {
  // `print` is fetched from the builtins module at each call, so a replacement installed there
  // receives the line. A failure is passed on and makes the handler call being traced fail.
  Ref line(CallMethod(fmt, S.format, args...));
  if (!line) return -1;
  Ref print(PyObject_GetAttr(gBuiltins, S.print));
  if (!print) return -1;
  Ref r(PyObject_CallOneArg(print.get(), line.get()));
  return r ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Look-ups of the environment's GUI modules, once per process.  An exception of
// class Exception means the module is not there; anything else (an interrupt)
// propagates and leaves the look-up to be tried again.

PyObject* ImportFromOnce(PyObject*& cache, int& tried, const char* module, const char* name) {
  // The flag, not the cached value, ends the search: after a failed import the cache holds None
  // and later calls return that without importing again.
  if (tried) return Py_NewRef(cache);
  Ref fromlist(Py_BuildValue("(s)", name));
  if (!fromlist) return nullptr;
  Ref found;
  // The non-empty `fromlist` matters. Without it, importing "guiutils.qt_base" would return the
  // top package `guiutils`; with it the submodule comes back. For "guiutils" with the name
  // "qt_mainloop" it also makes the import system load that submodule of the package.
  Ref mod(PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.get(), 0));
  if (mod) found.reset(PyObject_GetAttrString(mod.get(), name));
  // Reached with `found` null either because the import failed or because the module lacks the
  // attribute; both count as absent when the exception is an `Exception`.
  if (!found) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    PyErr_Clear();
    found = Ref::borrow(Py_None);
  }
  // The value is stored before the flag is set, so a set flag implies a finished look-up. The
  // early return for an interrupt above leaves both untouched.
  extkit::SetField(cache, found.get());
  tried = 1;
  return Py_NewRef(cache);
}

}  // namespace

// Gives a new reference to the class, to None when the toolkit is absent, or null with an
// exception set. Callers need to check for null before comparing with None.
PyObject* _GetQObjectClass() {
  return ImportFromOnce(_gQObjectClass, _gTriedToImportQObject, "guiutils.qt_base", "QObject");
}

PyObject* _GetQtMainloopMod() {
  return ImportFromOnce(_gQtMainloopMod, _gTriedToImportQtMainloopMod, "guiutils",
                        "qt_mainloop");
}

namespace {

// Whether `obj` is an instance of the toolkit's QObject: 1, 0 or -1.
int IsToolkitObject(PyObject* obj) {
  // None is sorted out first because `PyObject_IsInstance` raises TypeError when its second
  // argument is not a class. Without the toolkit, no object counts as a toolkit object.
  Ref qobject(_GetQObjectClass());
  if (!qobject) return -1;
  return qobject.get() == Py_None ? 0 : PyObject_IsInstance(obj, qobject.get());
}

// ---------------------------------------------------------------------------
// _CHandlerRecord

const extkit::ObjectField kRecordSignalName{offsetof(_CHandlerRecord, signal_name)};
const extkit::ObjectField kRecordProc{offsetof(_CHandlerRecord, proc)};
const extkit::ObjectField kRecordExtra{offsetof(_CHandlerRecord, extra), &PyTuple_Type, "tuple"};
const extkit::ObjectField kRecordCls{offsetof(_CHandlerRecord, cls)};
const extkit::ObjectField kRecordWhileAlive{offsetof(_CHandlerRecord, while_alive)};

PyGetSetDef gRecordGetSet[] = {
    extkit::ObjectFieldDef("signal_name", &kRecordSignalName, nullptr),
    extkit::ObjectFieldDef("proc", &kRecordProc, nullptr),
    extkit::ObjectFieldDef("extra", &kRecordExtra, nullptr),
    extkit::ObjectFieldDef("cls", &kRecordCls, nullptr),
    extkit::ObjectFieldDef("while_alive", &kRecordWhileAlive, nullptr),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

constexpr char kRecordInitDoc[] =
    "_CHandlerRecord(signal_name, proc, extra, cls)\n"
    "\n"
    "One connected signal handler; the record itself is the handler id that the connect\n"
    "operations return and the disconnect operations take.\n"
    "\n"
    "signal_name -- name of the signal; kept after the handler is disconnected\n"
    "proc -- the callable that emission calls; None once disconnected\n"
    "extra -- tuple (or None) of arguments appended after the emitted ones; empty once\n"
    "         disconnected\n"
    "cls -- for a class-wide handler the class it serves, else None\n"
    "while_alive -- None, or (alive_obj, link) for a connection made while alive_obj\n"
    "               lives: link is the record alive_obj holds for its \"destroy\" signal,\n"
    "               or the callable connected to a toolkit object's destroyed signal";

// Fills the fields with None so that a record made by `__new__` alone can already be read and
// traversed. The arguments are ignored, which lets `NewRecord` call this directly with nulls.
PyObject* Record_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  _CHandlerRecord* r = AsRecord(o);
  r->signal_name = Py_NewRef(Py_None);
  r->proc = Py_NewRef(Py_None);
  r->extra = Py_NewRef(Py_None);
  r->cls = Py_NewRef(Py_None);
  r->while_alive = Py_NewRef(Py_None);
  return o;
}

// `__init__` can be called again on a live record, so the old values are released through
// `SetField` rather than overwritten. `while_alive` is no parameter: it starts as None, and
// `ConnectWhileAlive` fills it in later.
int RecordInit(PyObject* self, PyObject* signal_name, PyObject* proc, PyObject* extra,
               PyObject* cls) {
  _CHandlerRecord* r = AsRecord(self);
  extkit::SetField(r->signal_name, signal_name);
  extkit::SetField(r->proc, proc);
  extkit::SetField(r->extra, extra);
  extkit::SetField(r->cls, cls);
  extkit::SetField(r->while_alive, Py_None);
  return 0;
}

constexpr auto Record_init =
    extkit::Method<RecordInit, "__init__", extkit::AsNone, extkit::Arg<"signal_name">,
                   extkit::Arg<"proc">, extkit::Arg<"extra", extkit::Exact<&PyTuple_Type, true>>,
                   extkit::Arg<"cls">>::Init<"__init__">;

using RecordGc = extkit::GcFields<&_CHandlerRecord::signal_name, &_CHandlerRecord::proc,
                                  &_CHandlerRecord::extra, &_CHandlerRecord::cls,
                                  &_CHandlerRecord::while_alive>;

// Breaking a cycle stores None rather than null: the fields are read unchecked.
int Record_clear(PyObject* self) {
  // A record cleared here has `proc` None, the same mark that a disconnected one carries, so an
  // emission that still lists it passes over it.
  _CHandlerRecord* r = AsRecord(self);
  extkit::SetField(r->signal_name, Py_None);
  extkit::SetField(r->proc, Py_None);
  extkit::SetField(r->extra, Py_None);
  extkit::SetField(r->cls, Py_None);
  extkit::SetField(r->while_alive, Py_None);
  return 0;
}

// A new record of a connect operation; `extra` is a tuple.
PyObject* NewRecord(PyObject* signal_name, PyObject* proc, PyObject* extra, PyObject* cls) {
  // Builds the record without going through `__init__` and its argument parsing. `while_alive`
  // stays the None set by `Record_new`. The record is not listed in a handler table yet; the
  // connect operation appends it.
  Ref o(Record_new(&gHandlerRecordType, nullptr, nullptr));
  if (!o) return nullptr;
  _CHandlerRecord* r = AsRecord(o.get());
  extkit::SetField(r->signal_name, signal_name);
  extkit::SetField(r->proc, proc);
  extkit::SetField(r->extra, extra);
  extkit::SetField(r->cls, cls);
  return o.release();
}

// ---------------------------------------------------------------------------
// _CEmissionStackItem

const extkit::ObjectField kItemObj{offsetof(_CEmissionStackItem, obj)};
const extkit::ObjectField kItemSignalName{offsetof(_CEmissionStackItem, signal_name)};
const extkit::ObjectField kItemHandlers{offsetof(_CEmissionStackItem, handlers), &PyList_Type,
                                        "list"};

PyObject* Item_get_stopped(PyObject* self, void*) {
  return PyBool_FromLong(reinterpret_cast<_CEmissionStackItem*>(self)->stopped);
}

// `value` is null when Python code runs `del item.stopped`. Otherwise the truth value is stored as
// 0 or 1. Setting it on the item of a running emission ends that emission, since `_Emit` reads
// this very field after each handler returns.
int Item_set_stopped(PyObject* self, PyObject* value, void*) {
  if (!value) {
    PyErr_SetString(PyExc_NotImplementedError, "stopped cannot be deleted");
    return -1;
  }
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) return -1;
  reinterpret_cast<_CEmissionStackItem*>(self)->stopped = truth;
  return 0;
}

PyGetSetDef gItemGetSet[] = {
    extkit::ObjectFieldDef("obj", &kItemObj, nullptr),
    extkit::ObjectFieldDef("signal_name", &kItemSignalName, nullptr),
    extkit::ObjectFieldDef("handlers", &kItemHandlers, nullptr),
    {"stopped", Item_get_stopped, Item_set_stopped, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Sets the fields to None and `stopped` to 0, so that an item is valid without `__init__`;
// `NewStackItem` relies on this and sets just the three object fields.
PyObject* Item_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  auto* item = reinterpret_cast<_CEmissionStackItem*>(o);
  item->obj = Py_NewRef(Py_None);
  item->signal_name = Py_NewRef(Py_None);
  item->handlers = Py_NewRef(Py_None);
  item->stopped = 0;
  return o;
}

// Running `__init__` again also resets `stopped`, so it would cancel a stop that had been
// requested but not yet seen by `_Emit`.
int ItemInit(PyObject* self, PyObject* obj, PyObject* signal_name, PyObject* handlers) {
  auto* item = reinterpret_cast<_CEmissionStackItem*>(self);
  extkit::SetField(item->obj, obj);
  extkit::SetField(item->signal_name, signal_name);
  extkit::SetField(item->handlers, handlers);
  item->stopped = 0;
  return 0;
}

constexpr auto Item_init =
    extkit::Method<ItemInit, "__init__", extkit::AsNone, extkit::Arg<"obj">,
                   extkit::Arg<"signal_name">,
                   extkit::Arg<"handlers", extkit::Exact<&PyList_Type, true>>>::Init<"__init__">;

using ItemGc = extkit::GcFields<&_CEmissionStackItem::obj, &_CEmissionStackItem::signal_name,
                                &_CEmissionStackItem::handlers>;

// Breaking a cycle stores None rather than null: the fields are read unchecked.
int Item_clear(PyObject* self) {
  // `_Emit` holds its own reference to the handler list it walks, so dropping the item's reference
  // does not disturb a running loop.
  auto* item = reinterpret_cast<_CEmissionStackItem*>(self);
  extkit::SetField(item->obj, Py_None);
  extkit::SetField(item->signal_name, Py_None);
  extkit::SetField(item->handlers, Py_None);
  return 0;
}

// ---------------------------------------------------------------------------
// Handler tables: dicts from signal name to a list of records in connection order; a
// key exists only while its list is non-empty.

// The list stored under `name`: a new reference, None when absent or when the table
// itself is None.
PyObject* HandlerList(PyObject* table, PyObject* name) {
  // A None table is that of an object that was destroyed or not yet initialised. It gives the same
  // answer as a missing key, so callers have one case to test for "no handlers".
  if (table == Py_None) return Py_NewRef(Py_None);
  if (!PyDict_Check(table)) {
    extkit::RaiseExpected("dict", table);
    return nullptr;
  }
  PyObject* list;
  // Returns 1 with a strong reference in `list`, 0 when the key is missing and -1 on error, so
  // `found <= 0` covers the last two and the conditional separates them.
  const int found = PyDict_GetItemRef(table, name, &list);
  if (found <= 0) return found < 0 ? nullptr : Py_NewRef(Py_None);
  // The list is later read with unchecked macros, so a value of another type is refused here. A
  // stored None is let through and is taken by callers as an absent list.
  if (!PyList_CheckExact(list) && list != Py_None) {
    extkit::RaiseExpected("list", list);
    Py_DECREF(list);
    return nullptr;
  }
  return list;
}

// The list stored under `name`, made and stored when there is none; a new reference.
PyObject* ListForSignal(PyObject* table, PyObject* name) {
  // Unlike `HandlerList`, this refuses a None table: a handler cannot be connected to an object
  // whose table has been dropped. This is the error that `connect` gives after `destroy`.
  if (table == Py_None) {
    extkit::RaiseNoneAttribute("get");
    return nullptr;
  }
  Ref list(HandlerList(table, name));
  if (!list || list.get() != Py_None) return list.release();
  // The new list goes into the table while still empty, which breaks the rule that a key exists
  // only with a non-empty list. The caller restores it by appending a record at once.
  list.reset(PyList_New(0));
  if (!list || PyDict_SetItem(table, name, list.get()) < 0) return nullptr;
  return list.release();
}

// Deletes the entry that is `rec` itself from `list`, the list under `key` of
// `table`, and the key once the list is empty.  1 if found, 0 if not, -2 on error.
int RemoveFromList(PyObject* table, PyObject* key, PyObject* list, PyObject* rec) {
  // Entries are matched by identity, not by `==`, because the record itself is the handler id. The
  // same `proc` connected twice gives two records, and just the given one goes.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    if (PyList_GET_ITEM(list, i) != rec) continue;
    // The list may hold the last reference to the record, and its callers go on to clear the
    // record after the removal.
    Ref keep = Ref::borrow(rec);
    // Deletes one entry in place. With [A, B] under a key, removing A leaves [B] and the key
    // stays; removing B then leaves an empty list, and the key is popped. The size is read after
    // the deletion because freeing objects can run other code.
    if (PyList_SetSlice(list, i, i + 1, nullptr) < 0) return -2;
    if (PyList_GET_SIZE(list) == 0 && PyDict_Pop(table, key, nullptr) < 0) return -2;
    return 1;
  }
  return 0;
}

// Removes the first record whose proc equals `func` from `table`; 1 if one was
// removed, 0 if none, -1 on error.
int RemoveFirstEqual(PyObject* table, PyObject* func);

}  // namespace

PyObject* _ClearWhileAlive(_CHandlerRecord* rec);

// Turns a record into a disconnected one. `signal_name` stays, `proc` None makes `_Emit` skip it,
// `cls` None makes `_GetHandlers` skip it, and the empty `extra` still has a length. Calling it
// again on a cleared record changes nothing of substance.
PyObject* _ClearHandler(_CHandlerRecord* rec) {
  Ref keep = Ref::borrow(AsObject(rec));
  // Goes first because it can fail: on an error the record still has its `proc`, `extra` and
  // `cls`.
  Ref r(_ClearWhileAlive(rec));
  if (!r) return nullptr;
  Ref empty(PyTuple_New(0));
  if (!empty) return nullptr;
  extkit::SetField(rec->proc, Py_None);
  extkit::SetField(rec->extra, empty.get());
  extkit::SetField(rec->cls, Py_None);
  Py_RETURN_NONE;
}

// Undoes the far side of a while-alive connection. Say A connects record R while B lives: B's
// "destroy" list then holds link L, with R as its extra argument. Disconnecting R calls
// `B.disconnect(L)`, so B no longer refers to R. When B is being destroyed it already reports so,
// and nothing is done to it.
PyObject* _ClearWhileAlive(_CHandlerRecord* rec) {
  if (rec->while_alive == Py_None) Py_RETURN_NONE;
  // Cut the link before following it, so that the far side finds it gone.
  Ref pair(rec->while_alive);
  // A plain store, not `SetField`: `pair` has taken over the reference the field owned, and
  // `SetField` would release it a second time.
  rec->while_alive = Py_NewRef(Py_None);
  // Accepts whatever iterates to two values, as unpacking a pair in Python would, and keeps both
  // alive through the calls below.
  Ref items(PySequence_Tuple(pair.get()));
  if (!items) return nullptr;
  if (PyTuple_GET_SIZE(items.get()) != 2) {
    PyErr_Format(PyExc_ValueError, "while_alive must be a pair, got %zd values",
                 PyTuple_GET_SIZE(items.get()));
    return nullptr;
  }
  PyObject* alive = PyTuple_GET_ITEM(items.get(), 0);
  PyObject* link = PyTuple_GET_ITEM(items.get(), 1);
  if (IsDestroyable(alive)) {
    const int destroyed = IsDestroyed(AsDestroyable(alive));
    if (destroyed < 0) return nullptr;
    if (!destroyed) {
      // Goes through the Python-visible method, so an override of `disconnect` on the other object
      // takes part.
      Ref r(CallMethod(alive, S.disconnect, link));
      if (!r) return nullptr;
    }
    Py_RETURN_NONE;
  }
  // An object that is neither a destroyable nor a toolkit object falls through to None: there is
  // no known way to undo its link, and that is not an error.
  const int toolkit = IsToolkitObject(alive);
  if (toolkit < 0) return nullptr;
  if (toolkit) {
    Ref signal(PyObject_GetAttr(alive, S.destroyed));
    if (!signal) return nullptr;
    Ref r(CallMethod(signal.get(), S.disconnect, link));
    // Already disconnected, or the toolkit object is gone.
    if (!r && !PyErr_ExceptionMatches(PyExc_RuntimeError)) return nullptr;
    PyErr_Clear();
  }
  Py_RETURN_NONE;
}

// Searches the one list stored under the record's `signal_name`. Returns 1 when the record was
// removed, 0 when it was not listed and -2 with an exception set. The name and the record are held
// because removal can release the table's references to them.
int _RemoveFromDict(PyObject* table, _CHandlerRecord* rec) {
  if (!PyDict_Check(table)) {
    extkit::RaiseNoneAttributeOrExpected(table, "get", "dict");
    return -2;
  }
  Ref keep = Ref::borrow(AsObject(rec));
  Ref name = Ref::borrow(rec->signal_name);
  PyObject* found;
  const int has = PyDict_GetItemRef(table, name.get(), &found);
  if (has < 0) return -2;
  Ref list(found);
  if (!has) return 0;
  if (!PyList_CheckExact(list.get())) {
    extkit::RaiseExpected("list", list.get());
    return -2;
  }
  return RemoveFromList(table, name.get(), list.get(), AsObject(rec));
}

// Tries the object's own table, then the class-wide one unless the first had the record. The
// record is cleared even when neither lists it, so disconnecting twice is harmless: the second
// call finds nothing and returns 0. `ClassDisconnect` passes None as `table` to go straight to the
// class-wide search.
int _Disconnect(PyObject* table, PyObject* classwide, _CHandlerRecord* rec) {
  Ref keep = Ref::borrow(AsObject(rec));
  int found = 0;
  if (table != Py_None) {
    found = _RemoveFromDict(table, rec);
    if (found == -2 && PyErr_Occurred()) return -2;
  }
  if (found == 0) {
    found = _RemoveFromDict(classwide, rec);
    if (found == -2 && PyErr_Occurred()) return -2;
  }
  Ref r(_ClearHandler(rec));
  return r ? found : -2;
}

namespace {

// The comparisons below can run Python code that alters the dict while `PyDict_Next` walks it. The
// size check turns a change of size into the RuntimeError that Python's own iteration gives. The
// function's own removal does not trip the check, because it returns right after it.
int RemoveFirstEqual(PyObject* table, PyObject* func) {
  Ref keep = Ref::borrow(table);
  const Py_ssize_t size = PyDict_GET_SIZE(table);
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  for (;;) {
    if (PyDict_GET_SIZE(table) != size) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return -1;
    }
    if (!PyDict_Next(table, &pos, &k, &v)) return 0;
    // `PyDict_Next` lends its references, and a comparison could drop the entry, so key and list
    // are held for the rest of the step.
    Ref key = Ref::borrow(k), list = Ref::borrow(v);
    if (!PyList_CheckExact(list.get())) {
      extkit::RaiseExpected("list", list.get());
      return -1;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
      Ref rec = Ref::borrow(PyList_GET_ITEM(list.get(), i));
      if (!IsRecord(rec.get())) {
        extkit::RaiseCannotConvert(rec.get(), "_CHandlerRecord");
        return -1;
      }
      Ref proc = Ref::borrow(AsRecord(rec.get())->proc);
      // Equality rather than identity is needed for bound methods: `obj.method` makes a new object
      // at each access, yet two of them compare equal, so the caller can pass a fresh one.
      const int eq = Equal(proc.get(), func);
      if (eq < 0) return -1;
      if (!eq) continue;
      // A result of 0 means the comparison itself already had the record removed. It is cleared
      // all the same and counted as removed.
      if (RemoveFromList(table, key.get(), list.get(), rec.get()) == -2) return -1;
      Ref r(_ClearHandler(AsRecord(rec.get())));
      return r ? 1 : -1;
    }
  }
}

// ---------------------------------------------------------------------------
// Emission

PyObject* NewStackItem(PyObject* obj, PyObject* signal_name, PyObject* handlers) {
  // The item refers to the same list object that `_Emit` walks, not a copy. Code that appends a
  // record to `item.handlers` during the emission therefore adds a call to it.
  Ref o(Item_new(&gEmissionStackItemType, nullptr, nullptr));
  if (!o) return nullptr;
  auto* item = reinterpret_cast<_CEmissionStackItem*>(o.get());
  extkit::SetField(item->obj, obj);
  extkit::SetField(item->signal_name, signal_name);
  extkit::SetField(item->handlers, handlers);
  return o.release();
}

}  // namespace

// Builds a new list, so connecting or disconnecting during an emission does not alter the list
// being walked. The object's own records come first, then the class-wide ones that fit. With own
// [R1, R2] and class-wide [C1 for Base, C2 for Other], an instance of Base gets [R1, R2, C1].
PyObject* _GetHandlers(PyObject* obj, PyObject* table, PyObject* signal_name) {
  Ref own(HandlerList(table, signal_name));
  if (!own) return nullptr;
  Ref classwide(HandlerList(_gClassSignalHandlers, signal_name));
  if (!classwide) return nullptr;
  Ref result(PyList_New(0));
  if (!result) return nullptr;
  if (own.get() != Py_None && PyList_Extend(result.get(), own.get()) < 0) return nullptr;
  if (classwide.get() == Py_None) return result.release();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(classwide.get()); ++i) {
    Ref rec = Ref::borrow(PyList_GET_ITEM(classwide.get(), i));
    if (!IsRecord(rec.get())) {
      extkit::RaiseCannotConvert(rec.get(), "_CHandlerRecord");
      return nullptr;
    }
    // A record cleared while still listed serves no class.
    Ref cls = Ref::borrow(AsRecord(rec.get())->cls);
    if (cls.get() == Py_None) continue;
    // Class-wide records are grouped by signal name alone, so the class is tested here, at
    // emission. `PyObject_IsInstance` can run a metaclass's `__instancecheck__`, hence the held
    // references and the list size read again at each step.
    const int match = PyObject_IsInstance(obj, cls.get());
    if (match < 0) return nullptr;
    if (match && PyList_Append(result.get(), rec.get()) < 0) return nullptr;
  }
  return result.release();
}

// Calls one handler with the emitted arguments followed by the record's own: `emit("x", 1, 2)`
// with an `extra` of (9,) calls `proc(1, 2, 9)`. What the handler raises is logged and counts as
// handled, so the next handler still runs. Null means that preparing, tracing or logging the call
// failed.
PyObject* _EmitToSingleHandler(_CHandlerRecord* rec, PyObject* args) {
  Ref keep = Ref::borrow(AsObject(rec));
  if (!PyTuple_Check(args)) {
    extkit::RaiseExpected("tuple", args);
    return nullptr;
  }
  Ref call_args = Ref::borrow(args);
  Ref extra = Ref::borrow(rec->extra);
  const Py_ssize_t nextra = PyObject_Size(extra.get());
  if (nextra < 0) return nullptr;
  if (nextra > 0) {
    call_args.reset(PySequence_Concat(args, extra.get()));
    if (!call_args) return nullptr;
  }
  // Held for the length of the call because a handler may disconnect itself, which sets the
  // record's `proc` to None and may release the last other reference to the callable.
  Ref proc = Ref::borrow(rec->proc);
  Ref text;  // repr of proc, made only while the switch is on
  if (_gLogAllEmissions) {
    Ref name = Ref::borrow(rec->signal_name);
    text.reset(PyObject_Repr(proc.get()));
    if (!text || PrintFormatted(S.calling_fmt, name.get(), text.get()) < 0) return nullptr;
  }
  Ref r(PyObject_Call(proc.get(), call_args.get(), nullptr));
  if (!r) {
    // The exception is taken out of the indicator first, since `PyObject_Repr` and the logging
    // calls must not start with one set.
    Ref exc(PyErr_GetRaisedException());
    Ref shown = text ? text : Ref(PyObject_Repr(proc.get()));
    if (!shown) return nullptr;
    Ref message(PyUnicode_FromFormat("Error during emit(): %R", shown.get()));
    if (!message || LogHandledException(exc.get(), message.get()) < 0) return nullptr;
  }
  // The switch is read again. If the handler turned it on, `text` was not made and None is
  // printed; if the handler turned it off, the closing line is left out.
  if (_gLogAllEmissions &&
      PrintFormatted(S.finished_fmt, text ? text.get() : Py_None) < 0) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

// Runs one emission: collects the handlers, pushes an item on the shared stack, calls the handlers
// in order and pops the item. Returns 0 when the list was run through, 1 when a handler stopped it
// and -2 with an exception set. With no handlers it returns before touching the stack.
int _Emit(PyObject* obj, PyObject* table, PyObject* signal_name, PyObject* args) {
  Ref handlers(_GetHandlers(obj, table, signal_name));
  if (!handlers) return -2;
  if (PyList_GET_SIZE(handlers.get()) == 0) return 0;
  Ref item(NewStackItem(obj, signal_name, handlers.get()));
  if (!item) return -2;
  {
    Ref stack = Ref::borrow(_gEmissionStack);
    if (!PyList_Check(stack.get())) {
      extkit::RaiseExpected("list", stack.get());
      return -2;
    }
    if (PyList_Append(stack.get(), item.get()) < 0) return -2;
  }
  const auto* entry = reinterpret_cast<_CEmissionStackItem*>(item.get());
  int result = 0;
  // The length is read at every step: records appended to the list are called too.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(handlers.get()); ++i) {
    Ref rec = Ref::borrow(PyList_GET_ITEM(handlers.get(), i));
    if (!IsRecord(rec.get())) {
      extkit::RaiseCannotConvert(rec.get(), "_CHandlerRecord");
      result = -2;
      break;
    }
    // The list was made before the first call, so it can still hold a record that an earlier
    // handler disconnected.
    if (AsRecord(rec.get())->proc == Py_None) continue;  // disconnected meanwhile
    Ref r(_EmitToSingleHandler(AsRecord(rec.get()), args));
    if (!r) {
      result = -2;
      break;
    }
    // Looked at after each handler, so a stop keeps the following handlers from running. A stop by
    // the last handler has nothing left to skip, but still makes the result 1.
    if (entry->stopped) {
      result = 1;
      break;
    }
  }
  // Pop the entry however the loop ended; an error of the loop wins over one here.
  Ref pending(PyErr_GetRaisedException());
  Ref stack = Ref::borrow(_gEmissionStack);
  // Index -1 removes the last entry, which is this emission's own as long as nested emissions have
  // removed theirs. Leaving the loop by an early return instead of `break` would skip this and
  // leave a stale item for `_EmitStopByName` to find.
  if (PySequence_DelItem(stack.get(), -1) < 0) {
    if (!pending) return -2;
    PyErr_Clear();
  }
  if (pending) {
    PyErr_SetRaisedException(pending.release());
    return -2;
  }
  return result;
}

// Marks the innermost matching emission and leaves outer ones running. With a stack of (a, "x"),
// (b, "x"), (a, "x"), stopping "x" on a marks the last item; the first goes on. When nothing
// matches, it does nothing and returns 0, the same as after a match.
int _EmitStopByName(PyObject* obj, PyObject* signal_name) {
  Ref stack = Ref::borrow(_gEmissionStack);
  if (!PyList_Check(stack.get())) {
    extkit::RaiseExpected("list", stack.get());
    return -2;
  }
  for (Py_ssize_t i = PyList_GET_SIZE(stack.get()) - 1; i >= 0; --i) {
    if (i >= PyList_GET_SIZE(stack.get())) continue;  // a comparison shrank the stack
    Ref entry = Ref::borrow(PyList_GET_ITEM(stack.get(), i));
    if (!PyObject_TypeCheck(entry.get(), &gEmissionStackItemType)) {
      extkit::RaiseCannotConvert(entry.get(), "_CEmissionStackItem");
      return -2;
    }
    auto* item = reinterpret_cast<_CEmissionStackItem*>(entry.get());
    Ref item_obj = Ref::borrow(item->obj);
    // The object is compared first, and the name just when the object is equal. The comparison is
    // `==`, so a class that defines `__eq__` influences which emission is stopped.
    int eq = Equal(item_obj.get(), obj);
    if (eq > 0) {
      Ref item_name = Ref::borrow(item->signal_name);
      eq = Equal(item_name.get(), signal_name);
    }
    if (eq < 0) return -2;
    if (eq) {
      // The flag alone is set here. The current handler runs on to its end, and `_Emit` sees the
      // flag once it returns.
      item->stopped = 1;
      return 0;
    }
  }
  return 0;
}

PyObject* GetLogAllEmissions() { return PyBool_FromLong(_gLogAllEmissions); }

PyObject* SetLogAllEmissions(int log_all) {
  _gLogAllEmissions = log_all;
  Py_RETURN_NONE;
}

namespace {

// ---------------------------------------------------------------------------
// CDestroyable: the three table methods.  Each C entry first honours a Python
// override unless told to skip the look-up; the Python-visible forms skip it.

PyObject* Destroy(CDestroyable* self, int skip_override);
PyObject* Destroyed(CDestroyable* self, int skip_override);
PyObject* GetImplList(CDestroyable* self, int skip_override);

// These forms pass 1 to skip the override look-up. A Python override that calls
// `super().destroy()` arrives here; looking the override up again would call it once more, without
// end.
PyObject* PyDestroy(CDestroyable* self) { return Destroy(self, 1); }
PyObject* PyDestroyed(CDestroyable* self) { return Destroyed(self, 1); }
PyObject* PyGetImplList(CDestroyable* self) { return GetImplList(self, 1); }

using AnyObject = extkit::AsObject<>;
using DestroyForm = extkit::Method<PyDestroy, "destroy", AnyObject>;
using DestroyedForm = extkit::Method<PyDestroyed, "destroyed", AnyObject>;
using GetImplListForm = extkit::Method<PyGetImplList, "_get_impl_list", AnyObject>;
// Handed to `CallOverride` along with the method name, so that the look-up can tell the built-in
// method from a Python override.
constexpr PyCFunction Py_destroy = DestroyForm::FormNoArgs;
constexpr PyCFunction Py_destroyed = DestroyedForm::FormNoArgs;
constexpr PyCFunction Py_get_impl_list = GetImplListForm::FormNoArgs;

// The entries are matched by position with the members of `CDestroyable_vtab`, so their order has
// to follow that struct. `Destroyable_new` points new objects at this table.
const CDestroyable_vtab gVtab = {Destroy, Destroyed, GetImplList};

// When `self` has a Python override of `name`, calls it and returns true with its
// result (or null) in *result; a failed look-up also returns true, with null.
bool CallOverride(CDestroyable* self, PyObject* name, PyCFunction impl, PyObject** result) {
  // A null here means either "no override" or "the look-up failed", and the error indicator tells
  // which. This needs a clear indicator on entry; an exception left pending by the caller would be
  // taken for a failed look-up.
  Ref override(extkit::FindOverride(AsObject(self), name, impl));
  if (override) {
    *result = PyObject_CallNoArgs(override.get());
    return true;
  }
  *result = nullptr;
  return PyErr_Occurred() != nullptr;
}

PyObject* Destroyed(CDestroyable* self, int skip_override) {
  PyObject* result;
  if (!skip_override && CallOverride(self, S.destroyed, Py_destroyed, &result)) return result;
  return PyBool_FromLong(self->_CDestroyable__fDestroyed);
}

// The hook lists of recently destroyed types, by version tag (tags are never reused).
// A hook since removed from its class lives on in its slot until the slot is reused.
struct HookCacheEntry {
  // An empty slot has tag 0, which CPython does not give to a type with a valid version, so it
  // cannot match. Slots are chosen by the tag modulo 64: tags 66 and 130 both map to slot 2, and
  // the later one replaces the earlier.
  unsigned int tag;
  PyObject* hooks;  // tuple
};
constexpr unsigned int kHookCacheSize = 64;
HookCacheEntry gHookCache[kHookCacheSize];

// True when `cls`, read as self.__class__, is the object's type through object's own
// descriptor, so that it follows from the type alone.
bool ClassIsPlainType(CDestroyable* self, PyObject* cls) {
  // Walks the method resolution order and accepts when `object` is reached before a class that
  // defines `__class__` in its own dict. An instance attribute cannot interfere, because object's
  // `__class__` is a data descriptor and wins over the instance dict. In doubt it answers false,
  // which costs just the caching of one result.
  PyTypeObject* type = Py_TYPE(self);
  if (cls != AsObject(type) || !type->tp_mro || !PyTuple_Check(type->tp_mro)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(type->tp_mro); ++i) {
    PyObject* klass = PyTuple_GET_ITEM(type->tp_mro, i);
    if (klass == AsObject(&PyBaseObject_Type)) return true;
    if (!PyType_Check(klass)) return false;
    Ref dict(PyType_GetDict(reinterpret_cast<PyTypeObject*>(klass)));
    if (!dict) {
      PyErr_Clear();
      return false;
    }
    const int found = PyDict_Contains(dict.get(), S.class_);
    // Covers both "found" (1) and "error" (-1). Errors are cleared because the caller goes on with
    // the list it has and treats false as a plain answer.
    if (found) {
      if (found < 0) PyErr_Clear();
      return false;
    }
  }
  return false;
}

// Collects the `_destroy_impl` entry that each class defines itself, derived class first. A result
// kept for the type is used when there is one; otherwise the classes are walked. Either way the
// caller gets a new list, so changing it does not affect the kept tuple.
PyObject* GetImplList(CDestroyable* self, int skip_override) {
  PyObject* result;
  if (!skip_override && CallOverride(self, S.get_impl_list, Py_get_impl_list, &result)) {
    return result;
  }
  if (gDebugChecks) {
    // The type of `gDestroyableType` is its metaclass, so this asks whether `self` is itself a
    // class. Such an object fails the assertion instead of having its classes walked.
    const int is_class = PyObject_IsInstance(AsObject(self), AsObject(Py_TYPE(&gDestroyableType)));
    if (is_class < 0) return nullptr;
    if (is_class) {
      PyErr_SetNone(PyExc_AssertionError);
      return nullptr;
    }
  }
  // Classes may be changed at any time: a kept list serves only while its type's version
  // tag, which changes with the type or any base, is the one it was found under.
  PyTypeObject* type = Py_TYPE(self);
  HookCacheEntry* entry = nullptr;
  unsigned int tag = 0;
  // With a custom attribute look-up, `self.__class__` may depend on the instance, so such types
  // are left out of the cache. So are types for which the interpreter can assign no version tag.
  // `entry` then stays null, and the full walk is done at each call.
  if (type->tp_getattro == PyObject_GenericGetAttr && PyUnstable_Type_AssignVersionTag(type)) {
    tag = type->tp_version_tag;
    entry = &gHookCache[tag % kHookCacheSize];
    if (entry->tag == tag) return PySequence_List(entry->hooks);
  }
  // Read as an attribute rather than with `Py_TYPE`, so an object that presents another class gets
  // the hooks of that class.
  Ref cls(PyObject_GetAttr(AsObject(self), S.class_));
  if (!cls) return nullptr;
  Ref mro(PyObject_CallOneArg(gTypeMro, cls.get()));
  if (!mro) return nullptr;
  Ref hooks(PyList_New(0));
  if (!hooks) return nullptr;
  Ref it(PyObject_GetIter(mro.get()));
  if (!it) return nullptr;
  while (Ref klass{PyIter_Next(it.get())}) {
    // Looks in the class's own dict, not through attribute access, which would find an inherited
    // hook again for each derived class. With A defining `_destroy_impl` and B(A) not, the list is
    // [A's]; when both define it, it is [B's, A's].
    Ref dict(PyType_Check(klass.get())
                 ? PyType_GetDict(reinterpret_cast<PyTypeObject*>(klass.get()))
                 : PyObject_GetAttr(klass.get(), S.dict));
    if (!dict) return nullptr;
    PyObject* hook;
    if (PyMapping_GetOptionalItem(dict.get(), S.destroy_impl, &hook) < 0) return nullptr;
    Ref owned(hook);
    if (owned && owned.get() != Py_None && PyList_Append(hooks.get(), owned.get()) < 0) {
      return nullptr;
    }
  }
  // `PyIter_Next` returns null both at the end and on an error, so the loop's end has to be
  // checked.
  if (PyErr_Occurred()) return nullptr;
  // The walk may have run Python code that changed the type. The list is then no longer known to
  // belong to `tag`, so it is returned but not kept.
  if (entry && type->tp_version_tag == tag && ClassIsPlainType(self, cls.get())) {
    PyObject* kept = PyList_AsTuple(hooks.get());
    if (!kept) return nullptr;
    // The slot is whole before the list it held goes: freeing that list can run code
    // that destroys, and fills this slot, in turn.
    PyObject* replaced = entry->hooks;
    entry->hooks = kept;
    entry->tag = tag;
    Py_XDECREF(replaced);
  }
  return hooks.release();
}

// Releases the while-alive links of every record in the handler table.
int ClearWhileAliveLinks(PyObject* table) {
  // `PyDict_Values` gives a separate list that holds the record lists, so the calls made below may
  // change the table without upsetting the walk. The inner loop reads its length at each step for
  // the same reason. Just the links are undone; the records keep their `proc`.
  if (!PyDict_Check(table)) {
    extkit::RaiseExpected("dict", table);
    return -1;
  }
  Ref lists(PyDict_Values(table));
  if (!lists) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lists.get()); ++i) {
    PyObject* list = PyList_GET_ITEM(lists.get(), i);
    if (!PyList_CheckExact(list)) {
      extkit::RaiseExpected("list", list);
      return -1;
    }
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(list); ++j) {
      Ref rec = Ref::borrow(PyList_GET_ITEM(list, j));
      if (!IsRecord(rec.get())) {
        extkit::RaiseCannotConvert(rec.get(), "_CHandlerRecord");
        return -1;
      }
      Ref r(_ClearWhileAlive(AsRecord(rec.get())));
      if (!r) return -1;
    }
  }
  return 0;
}

// Runs once per object: a later call finds it destroyed and returns None. The order counts.
// Handlers and hooks run while the attributes and the handler table still exist, then the links to
// other objects are cut, then the table goes, and the instance dict is emptied last.
PyObject* Destroy(CDestroyable* self, int skip_override) {
  PyObject* result;
  if (!skip_override && CallOverride(self, S.destroy, Py_destroy, &result)) return result;
  PyObject* obj = AsObject(self);
  const int destroyed = IsDestroyed(self);
  if (destroyed) return destroyed < 0 ? nullptr : Py_NewRef(Py_None);
  // Set before any handler runs. A handler or hook that calls `destroy` again gets an immediate
  // return, and while-alive links fired by the emission see this object as destroyed and do not
  // try to disconnect from it.
  self->_CDestroyable__fDestroyed = 1;
  // The object is passed as the signal's argument. A link connected with `id` as its extra is
  // therefore called as `disconnector(alive, id)`, which is the parameter order of
  // `DisconnectOnDestroy` and `ClassDisconnectOnDestroy`.
  Ref emitted(CallMethod(obj, S.emit, S.destroy, obj));
  if (!emitted) return nullptr;
  // Called through the table with the override look-up on, so a derived class can supply its own
  // list of hooks. The result is simply iterated and need not be a list.
  Ref hooks(self->vtab->_get_impl_list(self, 0));
  if (!hooks) return nullptr;
  Ref it(PyObject_GetIter(hooks.get()));
  if (!it) return nullptr;
  while (Ref hook{PyIter_Next(it.get())}) {
    // The hooks come straight from class dicts and are not bound, so the object is passed
    // explicitly.
    Ref r(PyObject_CallOneArg(hook.get(), obj));
    if (r) continue;
    // A failing hook is reported and the next one runs.
    Ref exc(PyErr_GetRaisedException());
    Ref message(PyUnicode_FromFormat("Exception raised while calling: %R", hook.get()));
    if (!message || LogHandledException(exc.get(), message.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  if (self->_CDestroyable__fSignalCatchers != Py_None) {
    Ref table = Ref::borrow(self->_CDestroyable__fSignalCatchers);
    if (ClearWhileAliveLinks(table.get()) < 0) return nullptr;
  }
  // None is the lasting mark of a dropped table: `Emit` then returns None, `connect` raises, and
  // the finaliser has nothing to do.
  extkit::SetField(self->_CDestroyable__fSignalCatchers, Py_None);
  Ref dict;
  {
    PyObject* d;
    // Objects of `CDestroyable` itself may have no `__dict__`, and that is no error. Where there
    // is one, emptying it releases what the attributes referred to, so Python attributes set on
    // the instance are gone after `destroy`.
    if (PyObject_GetOptionalAttr(obj, S.dict, &d) < 0) return nullptr;
    dict.reset(d);
  }
  if (dict) {
    Ref r(CallMethod(dict.get(), S.clear));
    if (!r) return nullptr;
  }
  // `InitDestroyable` sets the flag back to 0, so if a handler or hook has run `__init__` again,
  // the object still ends up destroyed.
  self->_CDestroyable__fDestroyed = 1;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// CDestroyable: allocation, construction, finalisation.

// The main-loop module's thread test as it stands in the module: while that is the
// module's own plain test (which it names as `_kPlainOnMainThread`), the answer is the
// comparison of the calling thread's id with the main thread's, made here without the
// Python calls; a test put in its place is called.
PyObject* gPlainTestModule = nullptr;  // the module whose plain test was looked up
PyObject* gPlainTest = nullptr;        // its plain test, or None
PyObject* gMainThreadIdent = nullptr;  // _thread._get_main_thread_ident

// The truth of the module's OnMainThread(): 1, 0 or -1.
int OnMainThread(PyObject* mainloop) {
  // Read from the module at each call, so a test put in place later is noticed. The plain test is
  // looked up once per module object and compared by identity.
  Ref test(PyObject_GetAttr(mainloop, S.OnMainThread));
  if (!test) return -1;
  if (gPlainTestModule != mainloop) {
    PyObject* plain;
    if (PyObject_GetOptionalAttr(mainloop, S.kPlainOnMainThread, &plain) < 0) return -1;
    extkit::SetField(gPlainTest, plain ? plain : Py_None);
    Py_XDECREF(plain);
    // Recorded last: when the look-up above fails, the module stays unrecorded and the next call
    // tries again.
    extkit::SetField(gPlainTestModule, mainloop);
  }
  if (test.get() == gPlainTest) {
    if (!gMainThreadIdent) {
      Ref thread(PyImport_ImportModule("_thread"));
      if (!thread) return -1;
      gMainThreadIdent = PyObject_GetAttrString(thread.get(), "_get_main_thread_ident");
      if (!gMainThreadIdent) return -1;
    }
    // Read at each call: a fork from another thread makes that thread the main one.
    Ref main(PyObject_CallNoArgs(gMainThreadIdent));
    if (!main) return -1;
    const unsigned long ident = PyLong_AsUnsignedLong(main.get());
    // `PyLong_AsUnsignedLong` signals an error by the largest value, which could in principle also
    // be an id, so the error indicator decides.
    if (ident == static_cast<unsigned long>(-1) && PyErr_Occurred()) return -1;
    return ident == PyThread_get_thread_ident() ? 1 : 0;
  }
  Ref answer(PyObject_CallNoArgs(test.get()));
  if (!answer) return -1;
  return PyObject_IsTrue(answer.get());
}

// Makes the object usable before `__init__`: the method table is in place, and the handler table
// is None. An object whose `__init__` did not run is thus skipped by the finaliser, and `destroy`
// on it still works.
PyObject* Destroyable_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  CDestroyable* self = AsDestroyable(o);
  self->vtab = &gVtab;
  self->_CDestroyable__fSignalCatchers = Py_NewRef(Py_None);
  self->_CDestroyable__fDestroyed = 0;
  self->_CDestroyable__fAlwaysDestroyOnMainThread = 0;
  return o;
}

// For a class A whose first object is built with signals ("x",), the set becomes {"x", "destroy"}.
// A second A built with ("y",) leaves it as it is. A class B derived from A gets its own entry
// from its first object, since the key is the exact type.
int InitDestroyable(CDestroyable* self, PyObject* signals) {
  PyObject* cls = AsObject(Py_TYPE(self));
  Ref sets = Ref::borrow(_gSignalsForCls);
  if (!PyDict_Check(sets.get())) {
    extkit::RaiseExpected("dict", sets.get());
    return -1;
  }
  PyObject* existing;
  const int found = PyDict_GetItemRef(sets.get(), cls, &existing);
  if (found < 0) return -1;
  Ref known(existing);
  if (!found) {
    // The first object of an exact class fixes its signal set.
    Ref names(PySequence_List(signals));
    // "destroy" is appended to a copy, so the sequence given by the caller is not changed.
    if (!names || PyList_Append(names.get(), S.destroy) < 0) return -1;
    Ref set(PySet_New(names.get()));
    if (!set || PyDict_SetItem(sets.get(), cls, set.get()) < 0) return -1;
  } else if (gDebugChecks) {
    // "destroy" has to be in the set: `connect` refuses names that are not, and a while-alive link
    // is made by connecting to that signal.
    const int has = PySequence_Contains(known.get(), S.destroy);
    if (has < 0) return -1;
    if (!has) {
      PyErr_SetNone(PyExc_AssertionError);
      return -1;
    }
  }
  Ref table(PyDict_New());
  if (!table) return -1;
  // A new table at each run of `__init__`, so calling it again on a live object drops the handlers
  // connected so far.
  extkit::SetField(self->_CDestroyable__fSignalCatchers, table.get());
  self->_CDestroyable__fDestroyed = 0;
  self->_CDestroyable__fAlwaysDestroyOnMainThread = 0;
  Ref mainloop(_GetQtMainloopMod());
  if (!mainloop) return -1;
  // Without the main-loop module the flag stays 0, and the object is destroyed on whichever thread
  // reclaims it.
  if (mainloop.get() != Py_None) {
    const int truth = OnMainThread(mainloop.get());
    if (truth < 0) return -1;
    self->_CDestroyable__fAlwaysDestroyOnMainThread = truth;
  }
  return 0;
}

// `given` is null when the argument was left out; the object then adds no names besides "destroy"
// if it is the first of its class.
int DestroyableInit(PyObject* self, PyObject* given) {
  Ref signals(given ? Py_NewRef(given) : PyTuple_New(0));
  if (!signals) return -1;
  return InitDestroyable(AsDestroyable(self), signals.get());
}

constexpr auto Destroyable_init =
    extkit::Method<DestroyableInit, "__init__", extkit::AsNone,
                   extkit::Opt<"signals">>::Init<"__init__">;

// Destroys the object being reclaimed, or hands it to the main loop when it was made
// on the main thread and is reclaimed elsewhere.
int DestroyFromFinalizer(CDestroyable* self) {
  // Three cases: already destroyed, where the `destroy` call below returns at once; made on the
  // main thread and reclaimed on another, where the call is posted to the main loop; and the rest,
  // destroyed here and now. The thread question is asked again at this point because the flag
  // records just where the object was made.
  const int destroyed = IsDestroyed(self);
  if (destroyed < 0) return -1;
  if (!destroyed && self->_CDestroyable__fAlwaysDestroyOnMainThread) {
    Ref mainloop(_GetQtMainloopMod());
    if (!mainloop) return -1;
    if (mainloop.get() != Py_None) {
      const int truth = OnMainThread(mainloop.get());
      if (truth < 0) return -1;
      if (!truth) {
        // The bound method keeps the object alive until the main loop calls it.
        Ref bound(PyObject_GetAttr(AsObject(self), S.destroy));
        if (!bound) return -1;
        // The bound method adds a reference, so the object is alive again when the finaliser
        // returns, and deallocation is called off. `destroy` then runs on the main thread.
        Ref r(CallMethod(mainloop.get(), S.RunLaterOnMainThread, bound.get()));
        return r ? 0 : -1;
      }
    }
  }
  Ref r(self->vtab->destroy(self, 0));
  return r ? 0 : -1;
}

// Reclaiming can happen while an exception is on its way through the interpreter, so that
// exception is put aside first and restored at the end; the calls in between need a clear
// indicator. Errors cannot leave a finaliser, so they are reported. A None handler table means
// there is nothing to destroy.
void Destroyable_finalize(PyObject* o) {
  CDestroyable* self = AsDestroyable(o);
  PyObject* saved = PyErr_GetRaisedException();
  if (self->_CDestroyable__fSignalCatchers != Py_None && DestroyFromFinalizer(self) < 0) {
    bool reported = false;
    if (gDebugChecks && gUtil) {
      Ref exc(PyErr_GetRaisedException());
      Ref log(PyObject_GetAttr(gUtil, S.LogException));
      if (log) {
        Ref r(extkit::CallWhileHandling(exc.get(), log.get(), nullptr, 0));
        reported = static_cast<bool>(r);
      }
    }
    // Debug checks off, or LogException itself failed.
    if (!reported) extkit::ReportUnraisable(kDelContext);
  }
  PyErr_SetRaisedException(saved);
}

using DestroyableGc = extkit::GcFields<&CDestroyable::_CDestroyable__fSignalCatchers>;

int Destroyable_clear(PyObject* o) {
  // The collector runs finalisers before it clears, so `destroy` has had its chance by now. None
  // rather than null keeps later calls valid: `emit` on such an object returns None.
  extkit::SetField(AsDestroyable(o)->_CDestroyable__fSignalCatchers, Py_None);
  return 0;
}

// The finaliser is called here just for the exact type. A negative result means that it brought
// the object back, as it does when `destroy` is handed to the main loop, and then nothing may be
// freed.
void Destroyable_dealloc(PyObject* o) {
  // Derived classes have run the finaliser in their own dealloc already.
  if (Py_IS_TYPE(o, &gDestroyableType) && PyObject_CallFinalizerFromDealloc(o) < 0) return;
  // Done before the field is cleared, so that a collection started by releasing the table does not
  // visit a half-dismantled object.
  PyObject_GC_UnTrack(o);
  Py_CLEAR(AsDestroyable(o)->_CDestroyable__fSignalCatchers);
  Py_TYPE(o)->tp_free(o);
}

// ---------------------------------------------------------------------------
// CDestroyable: connections.

// The callable linked to a toolkit object's destroyed signal: ignores its arguments
// and calls method `bound[1]` of `bound[0]` with alive_obj and the handler id.
PyObject* RunDisconnector(PyObject* bound, extkit::Items) {
  // `bound` is (owner, method name, alive_obj, handler id). The call may disconnect this very
  // callable and release the tuple it owns, so the tuple is held until the call returns.
  Ref keep = Ref::borrow(bound);
  Ref r(CallMethod(PyTuple_GET_ITEM(bound, 0), PyTuple_GET_ITEM(bound, 1),
                   PyTuple_GET_ITEM(bound, 2), PyTuple_GET_ITEM(bound, 3)));
  if (!r) return nullptr;
  Py_RETURN_NONE;
}

// Has static storage because `PyCFunction_New` keeps a pointer to the definition for as long as
// the callable lives.
PyMethodDef gDisconnectorDef =
    extkit::Method<RunDisconnector, "disconnect_on_destroy", AnyObject, extkit::NoKeywords,
                   extkit::Rest<"args">>::Def();

// Ties handler `id` to the life of `alive`: a toolkit object through its destroyed
// signal, anything else through its "destroy" signal.  `owner` is the object or class
// whose disconnector `method` undoes the connection.  Returns the link.
PyObject* LinkWhileAlive(PyObject* owner, PyObject* method, PyObject* alive, PyObject* id) {
  // For another destroyable this amounts to `alive.connect("destroy", disconnector, id)`, and the
  // link is the record that call returns. For a toolkit object it is the callable itself, as its
  // signal is disconnected by naming the callable. `_ClearWhileAlive` relies on this difference.
  const int toolkit = IsToolkitObject(alive);
  if (toolkit < 0) return nullptr;
  if (toolkit) {
    Ref bound(PyTuple_Pack(4, owner, method, alive, id));
    if (!bound) return nullptr;
    Ref callback(PyCFunction_New(&gDisconnectorDef, bound.get()));
    if (!callback) return nullptr;
    Ref signal(PyObject_GetAttr(alive, S.destroyed));
    if (!signal) return nullptr;
    Ref r(CallMethod(signal.get(), S.connect, callback.get()));
    return r ? callback.release() : nullptr;
  }
  // A bound method, so the link keeps `owner` alive until `alive` is destroyed or the link is
  // undone.
  Ref disconnector(PyObject_GetAttr(owner, method));
  if (!disconnector) return nullptr;
  return CallMethod(alive, S.connect, S.destroy, disconnector.get(), id);
}

// Checks the name against the class's set, then appends a new record to the list for that name.
// Connecting the same `proc` twice gives two records and two calls per emission. The returned
// record is the id to disconnect with.
PyObject* Connect(PyObject* self, PyObject* signal_name, PyObject* proc, extkit::Items more) {
  Ref extras(extkit::ItemsTuple(more));
  if (!extras) return nullptr;
  // Called as a method, so a class that overrides `signals` decides which names are accepted.
  Ref signals(CallMethod(self, S.signals));
  if (!signals) return nullptr;
  const int known = PySequence_Contains(signals.get(), signal_name);
  if (known < 0) return nullptr;
  if (!known) {
    PyErr_Format(PyExc_TypeError, "Bad signal %S passed to connect", signal_name);
    return nullptr;
  }
  Ref rec(NewRecord(signal_name, proc, extras.get(), Py_None));
  if (!rec) return nullptr;
  Ref table = Ref::borrow(AsDestroyable(self)->_CDestroyable__fSignalCatchers);
  Ref list(ListForSignal(table.get(), signal_name));
  if (!list || PyList_Append(list.get(), rec.get()) < 0) return nullptr;
  return rec.release();
}

// `self` is the class here, and it is stored in the record, so that emission can restrict the
// handler to its instances. The signal name is not checked against the class's set, unlike in
// `Connect`.
PyObject* ClassConnect(PyObject* self, PyObject* signal_name, PyObject* proc,
                       extkit::Items more) {
  Ref extras(extkit::ItemsTuple(more));
  if (!extras) return nullptr;
  Ref rec(NewRecord(signal_name, proc, extras.get(), self));
  if (!rec) return nullptr;
  Ref table = Ref::borrow(_gClassSignalHandlers);
  Ref list(ListForSignal(table.get(), signal_name));
  if (!list || PyList_Append(list.get(), rec.get()) < 0) return nullptr;
  return rec.release();
}

PyObject* ConnectWhileAlive(PyObject* self, PyObject* signal_name, PyObject* proc,
                            PyObject* alive_obj, extkit::Items more) {
  Ref extras(extkit::ItemsTuple(more));
  if (!extras) return nullptr;
  // Uses the object's `connect` method, so an override takes part. Its result has to be a record,
  // because the link is stored in a field of it below.
  Ref connect(PyObject_GetAttr(self, S.connect));
  if (!connect) return nullptr;
  Ref rec(CallWithTail(connect.get(), {signal_name, proc}, extras.get()));
  if (!rec) return nullptr;
  if (!IsRecord(rec.get())) {
    extkit::RaiseCannotConvert(rec.get(), "_CHandlerRecord");
    return nullptr;
  }
  Ref link(LinkWhileAlive(self, S.disconnect_on_destroy, alive_obj, rec.get()));
  if (!link) return nullptr;
  Ref pair(PyTuple_Pack(2, alive_obj, link.get()));
  if (!pair) return nullptr;
  // Storing the pair lets an earlier `disconnect` also remove the link from `alive_obj`. The
  // record and the link then refer to each other through `extra` and `while_alive`;
  // `_ClearWhileAlive` breaks that cycle.
  extkit::SetField(AsRecord(rec.get())->while_alive, pair.get());
  return rec.release();
}

PyObject* ClassConnectWhileAlive(PyObject* self, PyObject* signal_name, PyObject* proc,
                                 PyObject* alive_obj, extkit::Items more) {
  Ref extras(extkit::ItemsTuple(more));
  if (!extras) return nullptr;
  Ref connect(PyObject_GetAttr(self, S.class_connect));
  if (!connect) return nullptr;
  Ref id(CallWithTail(connect.get(), {signal_name, proc}, extras.get()));
  if (!id) return nullptr;
  // The class-wide record keeps no link: only the destruction of alive_obj ends it.
  Ref link(LinkWhileAlive(self, S.class_disconnect_on_destroy, alive_obj, id.get()));
  return link ? id.release() : nullptr;
}

// The unnamed parameter is the object that was destroyed, which its "destroy" signal passes first;
// `handler` is the id given as the extra argument. None is passed on to `disconnect`, which
// decides what to do with it.
PyObject* DisconnectOnDestroy(PyObject* self, PyObject*, PyObject* handler) {
  if (handler != Py_None && !IsRecord(handler)) {
    extkit::RaiseCannotConvert(handler, "_CHandlerRecord");
    return nullptr;
  }
  Ref r(CallMethod(self, S.disconnect, handler));
  if (!r) return nullptr;
  Py_RETURN_NONE;
}

// Removes a class-wide handler; `handler` may be None only to fail as attribute
// access on None does.
PyObject* ClassDisconnect(PyObject* handler) {
  if (!IsRecord(handler)) {
    extkit::RaiseNoneOrCannotConvert(handler, "signal_name", "_CHandlerRecord");
    return nullptr;
  }
  // None as the object's own table makes `_Disconnect` search just the class-wide handlers.
  Ref table = Ref::borrow(_gClassSignalHandlers);
  if (_Disconnect(Py_None, table.get(), AsRecord(handler)) == -2 && PyErr_Occurred()) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* ClassDisconnectForm(PyObject*, PyObject* handler) {
  return ClassDisconnect(handler);
}

PyObject* ClassDisconnectOnDestroy(PyObject*, PyObject*, PyObject* handler) {
  return ClassDisconnect(handler);
}

// Accepts an object's own records as well as class-wide ones. While `destroy` is emitting, the
// object already counts as destroyed, so a record of its own is cleared but not taken off its
// list; `_Emit` skips it, and the table is dropped soon after.
PyObject* Disconnect(PyObject* self, PyObject* record) {
  if (record == Py_None) {
    if (!gDebugChecks) Py_RETURN_NONE;
    PyErr_SetNone(PyExc_AssertionError);
    return nullptr;
  }
  if (!IsRecord(record)) {
    extkit::RaiseCannotConvert(record, "_CHandlerRecord");
    return nullptr;
  }
  CDestroyable* o = AsDestroyable(self);
  const int destroyed = IsDestroyed(o);
  if (destroyed < 0) return nullptr;
  // A destroyed object has no table of its own; a class-wide record is still
  // removed, so that no cleared record stays listed there.
  Ref table = Ref::borrow(destroyed ? Py_None : o->_CDestroyable__fSignalCatchers);
  Ref classwide = Ref::borrow(_gClassSignalHandlers);
  if (_Disconnect(table.get(), classwide.get(), AsRecord(record)) == -2 && PyErr_Occurred()) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

// Removes at most one handler per call: the first in the object's own table whose `proc` equals
// `func`, or else the first in the class-wide table. A handler connected twice needs two calls.
// Finding none is not an error.
PyObject* DisconnectByFunc(PyObject* self, PyObject* func) {
  CDestroyable* o = AsDestroyable(self);
  const int destroyed = IsDestroyed(o);
  if (destroyed) return destroyed < 0 ? nullptr : Py_NewRef(Py_None);
  // The instance table first, then the whole class-wide table (not only the entries
  // of this object's classes).
  for (PyObject* const* slot : {&o->_CDestroyable__fSignalCatchers, &_gClassSignalHandlers}) {
    Ref table = Ref::borrow(*slot);
    if (table.get() == Py_None) continue;
    if (!PyDict_Check(table.get())) {
      extkit::RaiseExpected("dict", table.get());
      return nullptr;
    }
    const int removed = RemoveFirstEqual(table.get(), func);
    if (removed < 0) return nullptr;
    if (removed) break;
  }
  Py_RETURN_NONE;
}

// Counts the object's own records for the signal. Class-wide handlers, which an emission would
// also call, are not included.
PyObject* NumCatchers(PyObject* self, PyObject* signal_name) {
  CDestroyable* o = AsDestroyable(self);
  const int destroyed = IsDestroyed(o);
  if (destroyed) return destroyed < 0 ? nullptr : PyLong_FromLong(0);
  Ref table = Ref::borrow(o->_CDestroyable__fSignalCatchers);
  Ref list(HandlerList(table.get(), signal_name));
  if (!list) return nullptr;
  if (list.get() == Py_None) return PyLong_FromLong(0);
  return PyLong_FromSsize_t(PyList_GET_SIZE(list.get()));
}

PyObject* ClassSignals(PyObject* cls) {
  Ref sets = Ref::borrow(_gSignalsForCls);
  if (!PyDict_Check(sets.get())) {
    extkit::RaiseExpected("dict", sets.get());
    return nullptr;
  }
  PyObject* set;
  const int found = PyDict_GetItemRef(sets.get(), cls, &set);
  if (found < 0) return nullptr;
  // For a known class this is the stored set itself, not a copy, so a caller that changes it
  // changes the class's signals.
  return found ? set : Py_NewRef(_kEmptyFrozenset);
}

// Stores a new set for the class it is called on. With {"destroy", "x"} and "y", the class then
// has the three names. Sets handed out earlier are not altered, and neither are the entries other
// classes already have.
PyObject* AddSignal(PyObject* self, PyObject* signal_name) {
  Ref current(CallMethod(self, S.signals));
  if (!current) return nullptr;
  Ref added(PyList_New(1));
  if (!added) return nullptr;
  PyList_SET_ITEM(added.get(), 0, Py_NewRef(signal_name));
  // union keeps the kind of the old set: set or frozenset.
  Ref grown(CallMethod(current.get(), S.union_, added.get()));
  if (!grown) return nullptr;
  Ref sets = Ref::borrow(_gSignalsForCls);
  if (!PyDict_Check(sets.get())) {
    extkit::RaiseExpected("dict", sets.get());
    return nullptr;
  }
  if (PyDict_SetItem(sets.get(), self, grown.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// CDestroyable: emission.

PyObject* Emit(PyObject* self, PyObject* signal_name, extkit::Items args) {
  Ref emitted_args(extkit::ItemsTuple(args));
  if (!emitted_args) return nullptr;
  Ref table = Ref::borrow(AsDestroyable(self)->_CDestroyable__fSignalCatchers);
  // After `destroy` this gives None rather than False, and no handler runs, class-wide ones
  // included. During the "destroy" emission itself the table is still present, so those handlers
  // are called.
  if (table.get() == Py_None) Py_RETURN_NONE;
  const int r = _Emit(self, table.get(), signal_name, emitted_args.get());
  if (r == -2 && PyErr_Occurred()) return nullptr;
  // Names are not checked: emitting one that nobody connected to just returns False. True means
  // that a handler stopped the emission.
  return PyBool_FromLong(r == 1);
}

PyObject* EmitStopByName(PyObject* self, PyObject* name) {
  if (_EmitStopByName(self, name) == -2 && PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

constexpr char kDisconnectDoc[] = " Disconnect previously connected handler. ";

using extkit::Arg;
using extkit::Method;
using extkit::Rest;

// The class-level entries use the `ClassDef` forms and receive the class as their first argument;
// the others receive the object. The names must match those in `InternNames`, because much of this
// code calls its own methods by name so that overrides count.
PyMethodDef gDestroyableMethods[] = {
    DestroyForm::NoArgsDef(
        "Emits \"destroy\", runs every class's _destroy_impl derived class first and drops\n"
        "the handlers; does nothing once the object is destroyed."),
    DestroyedForm::NoArgsDef("True once destroy has been called."),
    GetImplListForm::NoArgsDef(
        "The _destroy_impl hooks of the object's classes, in method resolution order."),
    Method<ClassConnect, "class_connect", AnyObject, Arg<"signal_name">, Arg<"proc">,
           Rest<"extra">>::ClassDef("Connect handler for signal."),
    Method<ClassConnectWhileAlive, "class_connect_while_alive", AnyObject, Arg<"signal_name">,
           Arg<"proc">, Arg<"alive_obj">, Rest<"extra">>::ClassDef(
        "Connect handler for signal while alive_obj is not destroyed."),
    Method<ClassDisconnectForm, "class_disconnect", AnyObject, Arg<"handler">>::ClassDef(
        kDisconnectDoc),
    Method<ClassDisconnectOnDestroy, "_CDestroyable__class_disconnect_on_destroy", AnyObject,
           Arg<"other">, Arg<"handler">>::ClassDef(),
    Method<Connect, "connect", AnyObject, Arg<"signal_name">, Arg<"proc">, Rest<"extra">>::Def(
        "Connect handler for signal."),
    Method<DisconnectOnDestroy, "_CDestroyable__disconnect_on_destroy", AnyObject, Arg<"other">,
           Arg<"handler">>::Def(
        " Disconnect one of our handler when the other object is destroyed. "),
    Method<ConnectWhileAlive, "connect_while_alive", AnyObject, Arg<"signal_name">, Arg<"proc">,
           Arg<"alive_obj">, Rest<"extra">>::Def(
        "Connect handler for signal while alive_obj is not destroyed."),
    Method<Disconnect, "disconnect", AnyObject, Arg<"record">>::Def(kDisconnectDoc),
    Method<DisconnectByFunc, "disconnect_by_func", AnyObject, Arg<"func">>::Def(kDisconnectDoc),
    Method<Emit, "emit", AnyObject, Arg<"signal_name">, Rest<"args">>::Def(
        "Calls the handlers of signal_name with the given arguments; True when one stopped the "
        "emission."),
    Method<EmitStopByName, "emit_stop_by_name", AnyObject, Arg<"name">>::Def(
        "Stops the innermost running emission of the named signal on this object."),
    Method<ClassSignals, "signals", AnyObject>::ClassNoArgsDef(
        "The set of signal names this class's objects may emit."),
    Method<AddSignal, "add_signal", AnyObject, Arg<"signal_name">>::ClassDef(
        "Add a new signal_name of signal this subclass of destroyable can emit,\n"
        "    in addition to those set in the constructor"),
    Method<NumCatchers, "num_catchers", AnyObject, Arg<"signal_name">>::Def(
        " Returns the number of signal catchers attached to given signal "),
    extkit::kEndMethods};

constexpr char kDestroyableInitDoc[] =
    "CDestroyable(signals=())\n"
    "\n"
    "signals -- the signal names this class's objects may emit; used only by the first\n"
    "object built of each exact class, which fixes the class's set (with \"destroy\").";

constexpr char kDestroyableDelDoc[] =
    "Destroys an object reclaimed before anybody destroyed it; an object made on the\n"
    "main thread and reclaimed on another is handed to the main loop for that.";

// ---------------------------------------------------------------------------
// Module functions.

PyObject* SetLogAllEmissionsForm(int log_all) { return SetLogAllEmissions(log_all); }

// Takes the address of the factory variable, because the factory does not exist until
// `DefineAdapterFactories` has run; it is read at each call. `NoObjCallback(f)` called with (obj,
// 1, 2) calls `f(1, 2)`. Two adapters of one function are not equal, so `disconnect_by_func` needs
// the very adapter that was connected.
template <PyObject** Factory>
PyObject* MakeAdapter(PyObject* callback) {
  return PyObject_CallOneArg(*Factory, callback);
}

PyObject* GetSignalsForCls() { return Py_NewRef(_gSignalsForCls); }

using extkit::Function;

PyMethodDef gSwitchAndAdapterFunctions[] = {
    Function<GetLogAllEmissions, "GetLogAllEmissions", AnyObject>::NoArgsDef(
        "Whether every handler call is printed."),
    Function<SetLogAllEmissionsForm, "SetLogAllEmissions", AnyObject,
             Arg<"log_all", extkit::Truth>>::Def(
        "Prints a line before and after every handler call while log_all is true."),
    Function<MakeAdapter<&gNoObjFactory>, "NoObjCallback", AnyObject, Arg<"callback">>::Def(
        " Creates a new callback that drops object from start of arg sequence. "),
    Function<MakeAdapter<&gNoArgFactory>, "NoArgCallback", AnyObject, Arg<"callback">>::Def(
        " Creates a new callback that drops all args before calling callback. "),
    extkit::kEndMethods};

PyMethodDef gSignalSetFunctions[] = {
    Function<GetSignalsForCls, "_GetSignalsForCls", AnyObject>::NoArgsDef(
        "The dict of class to its signal-name set (the table itself)."),
    extkit::kEndMethods};

// The adapters are ordinary Python functions, named as closures of their factories.
constexpr char kAdapterSource[] =
    "def NoObjCallback(callback):\n"
    "    return lambda _obj, *args: callback(*args)\n"
    "def NoArgCallback(callback):\n"
    "    return lambda *args: callback()\n";

int DefineAdapterFactories() {
  // A namespace of its own, whose `__name__` becomes the `__module__` of the functions defined in
  // it. `__builtins__` is given explicitly for the evaluation, so `gBuiltins` has to be loaded
  // before this runs.
  Ref globals(Py_BuildValue("{s:s,s:O}", "__name__", "destroyable", "__builtins__", gBuiltins));
  if (!globals) return -1;
  Ref code(Py_CompileString(kAdapterSource, "destroyable", Py_file_input));
  if (!code) return -1;
  Ref done(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
  if (!done) return -1;
  for (auto [slot, name] : {std::pair{&gNoObjFactory, "NoObjCallback"},
                            std::pair{&gNoArgFactory, "NoArgCallback"}}) {
    PyObject* fn = PyDict_GetItemString(globals.get(), name);  // borrowed
    if (!fn) {
      PyErr_Format(PyExc_RuntimeError, "adapter factory %s missing", name);
      return -1;
    }
    // The name was looked up as a borrowed reference, so the factory has to be kept by its
    // variable before `globals` is released.
    extkit::SetField(*slot, fn);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Load steps.

// Reads __debug__ once; true when it cannot be read.
void ReadDebugFlag() {
  // False when the interpreter runs with `-O`. Problems are not passed on: the error indicator is
  // cleared at the end and the checks stay on.
  gDebugChecks = true;
  Ref builtins(PyImport_ImportModule("builtins"));
  PyObject* flag = nullptr;
  if (builtins && PyObject_GetOptionalAttrString(builtins.get(), "__debug__", &flag) > 0) {
    const int truth = PyObject_IsTrue(flag);
    Py_DECREF(flag);
    if (truth == 0) gDebugChecks = false;
  }
  PyErr_Clear();
}

// Hands out the addresses of the variables, not their values. That is why it can run while the
// objects are still None: a module that reads through the address later sees what
// `SetInitialState` and the look-ups have stored since.
int ExportTables(PyObject* m) {
  if (extkit::Export(m, k_gClassSignalHandlers, &_gClassSignalHandlers) < 0 ||
      extkit::Export(m, k_gEmissionStack, &_gEmissionStack) < 0 ||
      extkit::Export(m, k_gQObjectClass, &_gQObjectClass) < 0 ||
      extkit::Export(m, k_gQtMainloopMod, &_gQtMainloopMod) < 0 ||
      extkit::Export(m, k_gSignalsForCls, &_gSignalsForCls) < 0 ||
      extkit::Export(m, k_kEmptyFrozenset, &_kEmptyFrozenset) < 0 ||
      extkit::Export(m, k_gLogAllEmissions, &_gLogAllEmissions) < 0 ||
      extkit::Export(m, k_gTriedToImportQObject, &_gTriedToImportQObject) < 0 ||
      extkit::Export(m, k_gTriedToImportQtMainloopMod, &_gTriedToImportQtMainloopMod) < 0) {
    return -1;
  }
  if (extkit::Export(m, k_GetHandlers, &_GetHandlers) < 0 ||
      extkit::Export(m, kGetLogAllEmissions, &GetLogAllEmissions) < 0 ||
      extkit::Export(m, kSetLogAllEmissions, &SetLogAllEmissions) < 0 ||
      extkit::Export(m, k_ClearHandler, &_ClearHandler) < 0 ||
      extkit::Export(m, k_ClearWhileAlive, &_ClearWhileAlive) < 0 ||
      extkit::Export(m, k_EmitToSingleHandler, &_EmitToSingleHandler) < 0 ||
      extkit::Export(m, k_GetQObjectClass, &_GetQObjectClass) < 0 ||
      extkit::Export(m, k_GetQtMainloopMod, &_GetQtMainloopMod) < 0 ||
      extkit::Export(m, k_EmitStopByName, &_EmitStopByName) < 0 ||
      extkit::Export(m, k_Emit, &_Emit) < 0 ||
      extkit::Export(m, k_Disconnect, &_Disconnect) < 0 ||
      extkit::Export(m, k_RemoveFromDict, &_RemoveFromDict) < 0) {
    return -1;
  }
  return 0;
}

// The slots have to be filled in before `PublishType` makes a type ready, since inherited slots
// and wrappers such as `__init__` are worked out then. The documentation of those wrappers is set
// afterwards, when they exist.
int ReadyClasses(PyObject* m) {
  gHandlerRecordType.tp_new = Record_new;
  gHandlerRecordType.tp_init = Record_init;
  gHandlerRecordType.tp_traverse = RecordGc::Traverse;
  gHandlerRecordType.tp_clear = Record_clear;
  gHandlerRecordType.tp_dealloc = RecordGc::Dealloc;
  gHandlerRecordType.tp_getset = gRecordGetSet;
  if (extkit::PublishType(m, &gHandlerRecordType, nullptr) < 0 ||
      extkit::SetSlotDoc(&gHandlerRecordType, "__init__", kRecordInitDoc) < 0) {
    return -1;
  }
  gEmissionStackItemType.tp_new = Item_new;
  gEmissionStackItemType.tp_init = Item_init;
  gEmissionStackItemType.tp_traverse = ItemGc::Traverse;
  gEmissionStackItemType.tp_clear = Item_clear;
  gEmissionStackItemType.tp_dealloc = ItemGc::Dealloc;
  gEmissionStackItemType.tp_getset = gItemGetSet;
  gEmissionStackItemType.tp_doc = "The record of one running emission.";
  if (extkit::PublishType(m, &gEmissionStackItemType, nullptr) < 0) return -1;
  gDestroyableType.tp_new = Destroyable_new;
  gDestroyableType.tp_init = Destroyable_init;
  gDestroyableType.tp_traverse = DestroyableGc::Traverse;
  gDestroyableType.tp_clear = Destroyable_clear;
  gDestroyableType.tp_dealloc = Destroyable_dealloc;
  gDestroyableType.tp_finalize = Destroyable_finalize;
  gDestroyableType.tp_doc = "Base object with named signals and explicit destruction.";
  if (extkit::PublishType(m, &gDestroyableType, &gVtab) < 0 ||
      extkit::SetSlotDoc(&gDestroyableType, "__init__", kDestroyableInitDoc) < 0 ||
      extkit::SetSlotDoc(&gDestroyableType, "__del__", kDestroyableDelDoc) < 0) {
    return -1;
  }
  return 0;
}

// The modules also become attributes of this module. `gLogging` and `gUtil` hold references of
// their own, so replacing or deleting the attribute does not affect the code here.
int ImportModules(PyObject* m) {
  for (const char* name : {"os", "collections", "types", "logging", "sys"}) {
    Ref mod(PyImport_ImportModule(name));
    if (!mod || PyModule_AddObjectRef(m, name, mod.get()) < 0) return -1;
    if (strcmp(name, "logging") == 0) extkit::SetField(gLogging, mod.get());
  }
  // The utility module is a sibling in this module's own package.
  PyObject* globals = PyModule_GetDict(m);  // borrowed
  // Level 1 makes the import relative to the package named in `globals`. The name has no dot, so
  // the call returns the `util` module itself and needs no `fromlist`.
  Ref util(PyImport_ImportModuleLevel("util", globals, nullptr, nullptr, 1));
  if (!util || PyModule_AddObjectRef(m, "util", util.get()) < 0) return -1;
  extkit::SetField(gUtil, util.get());
  return 0;
}

int SetInitialState() {
  // The four objects are made before one of them is stored, so a failure here leaves the shared
  // variables as they were.
  Ref stack(PyList_New(0));
  Ref handlers(PyDict_New());
  Ref sets(PyDict_New());
  Ref empty(PyFrozenSet_New(nullptr));
  if (!stack || !handlers || !sets || !empty) return -1;
  extkit::SetField(_gEmissionStack, stack.get());
  extkit::SetField(_gClassSignalHandlers, handlers.get());
  extkit::SetField(_gSignalsForCls, sets.get());
  extkit::SetField(_kEmptyFrozenset, empty.get());
  _gLogAllEmissions = 0;
  return 0;
}

// The order follows what each step needs: the names and `gBuiltins` come before the code that uses
// them, and the types are published before methods are added. The two null checks keep the objects
// of an earlier run, while the tables and look-up results are set anew.
int Body(PyObject* m) {
  ReadDebugFlag();
  if (InternNames() < 0) return -1;
  if (!gBuiltins) {
    gBuiltins = PyImport_ImportModule("builtins");
    if (!gBuiltins) return -1;
  }
  if (!gTypeMro) {
    gTypeMro = PyObject_GetAttrString(AsObject(&PyType_Type), "mro");
    if (!gTypeMro) return -1;
  }
  if (ExportTables(m) < 0 || ReadyClasses(m) < 0 || ImportModules(m) < 0 ||
      SetInitialState() < 0) {
    return -1;
  }
  if (DefineAdapterFactories() < 0 || PyModule_AddFunctions(m, gSwitchAndAdapterFunctions) < 0) {
    return -1;
  }
  // Value and flag are reset together, so the first use after loading looks for the GUI modules
  // again.
  extkit::SetField(_gQObjectClass, Py_None);
  extkit::SetField(_gQtMainloopMod, Py_None);
  _gTriedToImportQObject = 0;
  _gTriedToImportQtMainloopMod = 0;
  if (PyModule_AddFunctions(m, gSignalSetFunctions) < 0) return -1;
  // The methods are added to the type after it has been published and once the tables they work on
  // are in place.
  return extkit::AddMethods(&gDestroyableType, gDestroyableMethods);
}

}  // namespace
}  // namespace destroyable

EXTKIT_MODULE(destroyable, "zirkbase.destroyable", destroyable::Body)
