// zirkbase.destroyable: the base object of long-lived analysis objects, with per-class
// signal sets, handler records, ordered emission and explicit destruction.
// Declarations shared with the modules that derive from CDestroyable or read its
// shared state.
#pragma once

#include <initializer_list>

#include "extkit/capi.h"
#include "extkit/classes.h"
#include "extkit/gcfields.h"

namespace destroyable {

inline constexpr char kModuleName[] = "zirkbase.destroyable";

struct CDestroyable;
struct _CHandlerRecord;
struct _CEmissionStackItem;

// C-level method table of CDestroyable.  Every derived class, in any module, embeds
// this as the first member of its own table, so these three stay first.  Each entry
// takes a flag that skips the look-up of a Python override and returns a new
// reference (None, a bool, a list) or null with an exception set.
struct CDestroyable_vtab {
  PyObject* (*destroy)(CDestroyable* self, int skip_override);
  PyObject* (*destroyed)(CDestroyable* self, int skip_override);
  PyObject* (*_get_impl_list)(CDestroyable* self, int skip_override);
};

// A derived class's tp_new calls the base tp_new and then points `vtab` at its own
// table; its tp_dealloc, for an object of exactly that class, first runs
// PyObject_CallFinalizerFromDealloc (returning if it revived the object) and ends
// with CDestroyable's tp_dealloc.
struct CDestroyable {
  PyObject_HEAD
  const CDestroyable_vtab* vtab;
  PyObject* _CDestroyable__fSignalCatchers;  // dict of signal name to handler list, or None
  int _CDestroyable__fDestroyed;
  int _CDestroyable__fAlwaysDestroyOnMainThread;
};

// One connected handler; the record itself is the handler id.
struct _CHandlerRecord {
  PyObject_HEAD
  PyObject* signal_name;
  PyObject* proc;         // None once disconnected
  PyObject* extra;        // tuple or None
  PyObject* cls;          // the class of a class-wide handler, else None
  PyObject* while_alive;  // None or (alive_obj, link)
};

// One running emission on the emission stack.
struct _CEmissionStackItem {
  PyObject_HEAD
  PyObject* obj;
  PyObject* signal_name;
  PyObject* handlers;  // list or None
  int stopped;
};

// The shared variables, published by address in this order.
EXTKIT_VARIABLE(_gClassSignalHandlers, PyObject*);
EXTKIT_VARIABLE(_gEmissionStack, PyObject*);
EXTKIT_VARIABLE(_gQObjectClass, PyObject*);
EXTKIT_VARIABLE(_gQtMainloopMod, PyObject*);
EXTKIT_VARIABLE(_gSignalsForCls, PyObject*);
EXTKIT_VARIABLE(_kEmptyFrozenset, PyObject*);
EXTKIT_VARIABLE(_gLogAllEmissions, int);
EXTKIT_VARIABLE(_gTriedToImportQObject, int);
EXTKIT_VARIABLE(_gTriedToImportQtMainloopMod, int);

// The C-level functions, in published order.  Integer results are -2 with an
// exception set on failure (-2 without one is a value); object results a new
// reference or null.
EXTKIT_FUNCTION(_GetHandlers, PyObject*, (PyObject*, PyObject*, PyObject*));
EXTKIT_FUNCTION(GetLogAllEmissions, PyObject*, ());
EXTKIT_FUNCTION(SetLogAllEmissions, PyObject*, (int));
EXTKIT_FUNCTION(_ClearHandler, PyObject*, (_CHandlerRecord*));
EXTKIT_FUNCTION(_ClearWhileAlive, PyObject*, (_CHandlerRecord*));
EXTKIT_FUNCTION(_EmitToSingleHandler, PyObject*, (_CHandlerRecord*, PyObject*));
EXTKIT_FUNCTION(_GetQObjectClass, PyObject*, ());
EXTKIT_FUNCTION(_GetQtMainloopMod, PyObject*, ());
EXTKIT_FUNCTION(_EmitStopByName, int, (PyObject*, PyObject*));
EXTKIT_FUNCTION(_Emit, int, (PyObject*, PyObject*, PyObject*, PyObject*));
EXTKIT_FUNCTION(_Disconnect, int, (PyObject*, PyObject*, _CHandlerRecord*));
EXTKIT_FUNCTION(_RemoveFromDict, int, (PyObject*, _CHandlerRecord*));

using DestroyableClass = extkit::ImportedClass<CDestroyable, CDestroyable_vtab>;

// What the Destroyable-derived classes of other modules share: the collector's slots
// of a class of type `Type` whose own references are the object fields listed, each
// holding an object (None where there is none) from tp_new on.  Visiting and releasing
// end with CDestroyable's; clearing stores None; Dealloc runs the finalizer first for
// an object of exactly that class.  Defined below, once gShared is declared.
template <PyTypeObject* Type, auto First, auto... Rest>
struct DerivedFields {
  using Fields = extkit::GcFields<First, Rest...>;
  using Object = typename Fields::Object;

  static Object* As(PyObject* self) { return reinterpret_cast<Object*>(self); }
  static void SetAllNone(PyObject* self) {
    for (auto field : Fields::kFields) As(self)->*field = Py_NewRef(Py_None);
  }
  // The class's tp_new over CDestroyable's: the object with `vtab` and every listed
  // field None (its other fields zero).
  static PyObject* New(PyTypeObject* type, PyObject* args, PyObject* kwds,
                       const CDestroyable_vtab* vtab);
  static int Traverse(PyObject* self, visitproc visit, void* arg);
  static int Clear(PyObject* self);
  static void Dealloc(PyObject* self);
};

// What a module that imports zirkbase.destroyable binds: the three classes and the
// nine shared variables.  One copy per module.
struct Shared {
  DestroyableClass destroyable;
  PyTypeObject* handler_record = nullptr;
  PyTypeObject* emission_stack_item = nullptr;
  PyObject** _gClassSignalHandlers = nullptr;
  PyObject** _gEmissionStack = nullptr;
  PyObject** _gQObjectClass = nullptr;
  PyObject** _gQtMainloopMod = nullptr;
  PyObject** _gSignalsForCls = nullptr;
  PyObject** _kEmptyFrozenset = nullptr;
  int* _gLogAllEmissions = nullptr;
  int* _gTriedToImportQObject = nullptr;
  int* _gTriedToImportQtMainloopMod = nullptr;
};
inline Shared gShared;

// Binds gShared in an importing module: the classes first, then the variables.
inline int ImportShared() {
  Shared& s = gShared;
  if (s.destroyable.Bind(kModuleName, "CDestroyable") < 0) return -1;
  s.handler_record = extkit::ImportType(kModuleName, "_CHandlerRecord", sizeof(_CHandlerRecord));
  if (!s.handler_record) return -1;
  s.emission_stack_item =
      extkit::ImportType(kModuleName, "_CEmissionStackItem", sizeof(_CEmissionStackItem));
  if (!s.emission_stack_item) return -1;
  if (extkit::Import(kModuleName, k_gClassSignalHandlers, s._gClassSignalHandlers) < 0 ||
      extkit::Import(kModuleName, k_gEmissionStack, s._gEmissionStack) < 0 ||
      extkit::Import(kModuleName, k_gQObjectClass, s._gQObjectClass) < 0 ||
      extkit::Import(kModuleName, k_gQtMainloopMod, s._gQtMainloopMod) < 0 ||
      extkit::Import(kModuleName, k_gSignalsForCls, s._gSignalsForCls) < 0 ||
      extkit::Import(kModuleName, k_kEmptyFrozenset, s._kEmptyFrozenset) < 0 ||
      extkit::Import(kModuleName, k_gLogAllEmissions, s._gLogAllEmissions) < 0 ||
      extkit::Import(kModuleName, k_gTriedToImportQObject, s._gTriedToImportQObject) < 0) {
    return -1;
  }
  return extkit::Import(kModuleName, k_gTriedToImportQtMainloopMod,
                        s._gTriedToImportQtMainloopMod);
}

// Runs CDestroyable's __init__ on `self` with the signal names `signals`.
inline int InitBase(PyObject* self, std::initializer_list<PyObject*> signals) {
  extkit::Ref names(PyList_New(0));
  if (!names) return -1;
  for (PyObject* name : signals) {
    if (PyList_Append(names.get(), name) < 0) return -1;
  }
  extkit::Ref args(PyTuple_Pack(1, names.get()));
  if (!args) return -1;
  return gShared.destroyable.type->tp_init(self, args.get(), nullptr);
}

// Runs CDestroyable's initialization on `self` with no signals of its own (the
// class then knows only "destroy"): 0, or -1 with an exception.
inline int InitBase(PyObject* self) {
  extkit::Ref no_args(PyTuple_New(0));
  if (!no_args) return -1;
  return gShared.destroyable.type->tp_init(self, no_args.get(), nullptr);
}

template <PyTypeObject* Type, auto First, auto... Rest>
PyObject* DerivedFields<Type, First, Rest...>::New(PyTypeObject* type, PyObject* args,
                                                   PyObject* kwds,
                                                   const CDestroyable_vtab* vtab) {
  PyObject* o = gShared.destroyable.type->tp_new(type, args, kwds);
  if (!o) return nullptr;
  reinterpret_cast<CDestroyable*>(o)->vtab = vtab;
  SetAllNone(o);
  return o;
}

template <PyTypeObject* Type, auto First, auto... Rest>
int DerivedFields<Type, First, Rest...>::Traverse(PyObject* self, visitproc visit, void* arg) {
  if (const int r = Fields::Traverse(self, visit, arg)) return r;
  return gShared.destroyable.type->tp_traverse(self, visit, arg);
}

template <PyTypeObject* Type, auto First, auto... Rest>
int DerivedFields<Type, First, Rest...>::Clear(PyObject* self) {
  for (auto field : Fields::kFields) extkit::SetField(As(self)->*field, Py_None);
  return gShared.destroyable.type->tp_clear(self);
}

template <PyTypeObject* Type, auto First, auto... Rest>
void DerivedFields<Type, First, Rest...>::Dealloc(PyObject* self) {
  if (Py_IS_TYPE(self, Type) && PyObject_CallFinalizerFromDealloc(self) < 0) return;
  PyObject_GC_UnTrack(self);
  for (auto field : Fields::kFields) Py_CLEAR(As(self)->*field);
  gShared.destroyable.type->tp_dealloc(self);
}

}  // namespace destroyable
