// Test-only module that binds zirkbase.destroyable the way an analysis module does:
// the shared variables by address, the classes with CDestroyable's method table, and
// a derived C class whose table extends it.
#include "extkit/args.h"
#include "extkit/module.h"
#include "zirkbase/destroyable.h"

namespace {

using destroyable::CDestroyable;
using destroyable::gShared;

// A derived class: its table embeds CDestroyable's first and appends one entry.
struct Child {
  // Has to stay the first member: the code casts freely between Child*, CDestroyable* and
  // PyObject*, which needs one shared address.
  CDestroyable base;
};

// `base` comes first for the same reason: an instance stores a pointer to it, and CallTable casts
// that pointer back to Child_vtab to reach `kind`.
struct Child_vtab {
  destroyable::CDestroyable_vtab base;
  PyObject* (*kind)(Child* self);
};

PyObject* ChildKind(Child*) { return PyUnicode_FromString("child"); }

// Filled in by Body, as the inherited entries are known only once the shared class is imported.
Child_vtab gChildVtab;

PyTypeObject gChildType =
    extkit::StaticType("_destroyable_probe.Child", sizeof(Child), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE);

PyObject* Child_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = gShared.destroyable.type->tp_new(type, args, kwds);
  // Done after the base's tp_new, so that the instance ends up with the extended table. Python
  // subclasses that inherit this tp_new get it too.
  if (o) reinterpret_cast<Child*>(o)->base.vtab = &gChildVtab.base;
  return o;
}

void Child_dealloc(PyObject* o) {
  // Only an exact Child runs its finalizer here; for a Python subclass the interpreter's own
  // dealloc has already done so before calling this one. A negative result means the finalizer
  // revived the object, which must then not be freed.
  if (Py_IS_TYPE(o, &gChildType) && PyObject_CallFinalizerFromDealloc(o) < 0) return;
  gShared.destroyable.type->tp_dealloc(o);
}

CDestroyable* CheckDestroyable(PyObject* o) {
  if (gShared.destroyable.IsInstance(o)) return reinterpret_cast<CDestroyable*>(o);
  extkit::RaiseCannotConvert(o, "CDestroyable");
  return nullptr;
}

// call_table(obj, name): the table entry `name` called as another module's C code
// calls it, with the override look-up.
EXTKIT_FASTCALL(CallTable) {
  static const char* const kNames[] = {"obj", "name", nullptr};
  static const extkit::Params kParams{"call_table", kNames, 2};
  PyObject* a[2];
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr;
  CDestroyable* o = CheckDestroyable(a[0]);
  if (!o) return nullptr;
  (void)self;
  if (PyUnicode_EqualToUTF8(a[1], "destroy")) return o->vtab->destroy(o, 0);
  if (PyUnicode_EqualToUTF8(a[1], "destroyed")) return o->vtab->destroyed(o, 0);
  if (PyUnicode_EqualToUTF8(a[1], "_get_impl_list")) return o->vtab->_get_impl_list(o, 0);
  // The exact type check guarantees that the table really is a Child_vtab before the cast. A plain
  // CDestroyable has no `kind` entry and ends in the ValueError below.
  if (PyUnicode_EqualToUTF8(a[1], "kind") && Py_IS_TYPE(a[0], &gChildType)) {
    return reinterpret_cast<const Child_vtab*>(o->vtab)->kind(reinterpret_cast<Child*>(o));
  }
  PyErr_Format(PyExc_ValueError, "no table entry %R", a[1]);
  return nullptr;
}

// shared(name): the current value of one of the shared object variables.
PyObject* Shared(PyObject*, PyObject* name) {
  // Built on each call because the addresses in gShared are set only by ImportShared.
  const struct {
    const char* name;
    PyObject** var;
  } vars[] = {{"_gClassSignalHandlers", gShared._gClassSignalHandlers},
              {"_gEmissionStack", gShared._gEmissionStack},
              {"_gQObjectClass", gShared._gQObjectClass},
              {"_gQtMainloopMod", gShared._gQtMainloopMod},
              {"_gSignalsForCls", gShared._gSignalsForCls},
              {"_kEmptyFrozenset", gShared._kEmptyFrozenset}};
  for (const auto& v : vars) {
    // Dereferenced at call time, so a rebinding of the variable by its owning module is seen; the
    // caller gets a new reference.
    if (PyUnicode_EqualToUTF8(name, v.name)) return Py_NewRef(*v.var);
  }
  PyErr_Format(PyExc_ValueError, "no shared variable %R", name);
  return nullptr;
}

PyObject* GetLogAll(PyObject*, PyObject*) { return PyLong_FromLong(*gShared._gLogAllEmissions); }

PyObject* SetLogAll(PyObject*, PyObject* value) {
  const long v = PyLong_AsLong(value);
  // -1 is also a legal value to store, so only a pending exception counts as failure.
  if (v == -1 && PyErr_Occurred()) return nullptr;
  *gShared._gLogAllEmissions = static_cast<int>(v);
  Py_RETURN_NONE;
}

PyObject* TriedFlags(PyObject*, PyObject*) {
  return Py_BuildValue("(ii)", *gShared._gTriedToImportQObject,
                       *gShared._gTriedToImportQtMainloopMod);
}

PyMethodDef gFunctions[] = {
    EXTKIT_METHOD_ENTRY("call_table", CallTable, nullptr),
    {"shared", Shared, METH_O, nullptr},
    {"get_log_all", GetLogAll, METH_NOARGS, nullptr},
    {"set_log_all", SetLogAll, METH_O, nullptr},
    {"tried_flags", TriedFlags, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

int Body(PyObject* m) {
  // Comes first: every line down to tp_base reads gShared.
  if (destroyable::ImportShared() < 0) return -1;
  // Copies the entries by value, so Child starts with CDestroyable's own functions and adding
  // `kind` leaves the shared table unchanged.
  gChildVtab.base = *gShared.destroyable.methods;
  gChildVtab.kind = ChildKind;
  gChildType.tp_base = gShared.destroyable.type;
  gChildType.tp_new = Child_new;
  gChildType.tp_dealloc = Child_dealloc;
  // The slots, the base and the table are all set before the type is published with them.
  if (extkit::PublishType(m, &gChildType, &gChildVtab) < 0) return -1;
  return PyModule_AddFunctions(m, gFunctions);
}

}  // namespace

EXTKIT_MODULE(_destroyable_probe, "_destroyable_probe", Body)
