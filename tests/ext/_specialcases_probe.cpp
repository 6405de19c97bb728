// Test-only module for pysource.deducespecialcases: calls of the dispatcher's and the
// single supports' C-level method tables, which hold operations with no Python form
// (the dispatcher's) and reach a Python subclass's overrides, and a double of the
// completion builder.
#include <cstring>

#include "extkit/module.h"
#include "pysource/deducespecialcases.h"
#include "pysource/suggestbuilder.h"

namespace {

using deducespecialcases::CSpecialCasedTypesSupport;
using deducespecialcases::_CSingleSpecialCasedSupport;
using extkit::Ref;

using DispatchSlot = decltype(&deducespecialcases::CSpecialCasedTypesSupport_vtab::ResolveCall);
using SingleSlot = decltype(&deducespecialcases::_CSingleSpecialCasedSupport_vtab::ResolveCall);

// The slot named `op`, or null with ValueError.
template <class Slot>
Slot SlotNamed(const char* op, Slot get_item, Slot get_attr, Slot call) {
  // The name is matched by its text. A match gives back the table position that the caller listed
  // for it, so the one template serves both the dispatcher's and the single supports' tables.
  if (std::strcmp(op, "ResolveGetItem") == 0) return get_item;
  if (std::strcmp(op, "ResolveGetAttr") == 0) return get_attr;
  if (std::strcmp(op, "ResolveCall") == 0) return call;
  // The exception is set before the null return, so a caller that gets null has only to return
  // nullptr itself.
  PyErr_Format(PyExc_ValueError, "no resolve slot %s", op);
  return nullptr;
}

// dispatch(support, op, left_resolved, trailer, ctx): the dispatcher's slot `op`.
PyObject* Dispatch(PyObject*, PyObject* args) {
  // These are borrowed from the argument tuple, which outlives the call, so nothing here is
  // released.
  PyObject *support, *left, *trailer, *ctx;
  const char* op;
  if (!PyArg_ParseTuple(args, "OsOOO", &support, &op, &left, &trailer, &ctx)) return nullptr;
  // The check must come before the cast below. reinterpret_cast verifies nothing, so with any
  // other object the bytes at the table's offset would be taken for a method table and called
  // through.
  if (!deducespecialcases::gShared.support.IsInstance(support)) {
    PyErr_SetString(PyExc_TypeError, "a CSpecialCasedTypesSupport is needed");
    return nullptr;
  }
  using T = deducespecialcases::CSpecialCasedTypesSupport_vtab;
  // A slot is a pointer to a member of the table, not a function: it says which entry to read, and
  // the object says from which table. With op "ResolveCall" it is &T::ResolveCall, and the last
  // line reads that entry from the support's own table.
  DispatchSlot slot = SlotNamed<DispatchSlot>(op, &T::ResolveGetItem, &T::ResolveGetAttr,
                                              &T::ResolveCall);
  if (!slot) return nullptr;
  auto* s = reinterpret_cast<CSpecialCasedTypesSupport*>(support);
  // The parentheses are needed because a call binds tighter than ->*. The result goes back as it
  // is, so a null carries the slot's own exception to Python.
  return (reinterpret_cast<const T*>(s->base.vtab)->*slot)(s, left, trailer, ctx);
}

// dispatch_completions(support, resolved, builder, ctx): the dispatcher's
// AddCompletions slot; None.
PyObject* DispatchCompletions(PyObject*, PyObject* args) {
  PyObject *support, *resolved, *builder, *ctx;
  if (!PyArg_ParseTuple(args, "OOOO", &support, &resolved, &builder, &ctx)) return nullptr;
  if (!deducespecialcases::gShared.support.IsInstance(support)) {
    PyErr_SetString(PyExc_TypeError, "a CSpecialCasedTypesSupport is needed");
    return nullptr;
  }
  auto* s = reinterpret_cast<CSpecialCasedTypesSupport*>(support);
  using T = deducespecialcases::CSpecialCasedTypesSupport_vtab;
  // This slot reports by status and not by object: a negative value means failure with the
  // exception left in place, and whatever it adds goes through `builder`.
  if (reinterpret_cast<const T*>(s->base.vtab)->AddCompletions(s, resolved, builder, ctx) < 0) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

// single(support, op, left_resolved, trailer, ctx, consumed): a single support's slot.
PyObject* Single(PyObject*, PyObject* args) {
  PyObject *support, *left, *trailer, *ctx, *consumed;
  const char* op;
  if (!PyArg_ParseTuple(args, "OsOOOO", &support, &op, &left, &trailer, &ctx, &consumed)) {
    return nullptr;
  }
  // Here the object is tested against the single supports' type, not the dispatcher's, since the
  // table read below has slots with one more parameter, `consumed`.
  if (!deducespecialcases::gShared.single.IsInstance(support)) {
    PyErr_SetString(PyExc_TypeError, "a _CSingleSpecialCasedSupport is needed");
    return nullptr;
  }
  using T = deducespecialcases::_CSingleSpecialCasedSupport_vtab;
  SingleSlot slot = SlotNamed<SingleSlot>(op, &T::ResolveGetItem, &T::ResolveGetAttr,
                                          &T::ResolveCall);
  if (!slot) return nullptr;
  auto* s = reinterpret_cast<_CSingleSpecialCasedSupport*>(support);
  // `consumed` is the caller's own object, so a change that a slot makes to it in place can be
  // seen by the Python test after the call.
  return (reinterpret_cast<const T*>(s->base.vtab)->*slot)(s, left, trailer, ctx, consumed);
}

// normalize(support, index, length, for_slice): the tuple support's slot.
PyObject* Normalize(PyObject*, PyObject* args) {
  PyObject* support;
  // The C types must agree with the format letters, because the parser writes through bare
  // pointers: "n" stores a Py_ssize_t and "p" stores the argument's truth as an int.
  Py_ssize_t index, length;
  int for_slice;
  if (!PyArg_ParseTuple(args, "Onnp", &support, &index, &length, &for_slice)) return nullptr;
  if (!deducespecialcases::gShared.tuple.IsInstance(support)) {
    PyErr_SetString(PyExc_TypeError, "a _CSpecializedTupleSupport is needed");
    return nullptr;
  }
  auto* s = reinterpret_cast<_CSingleSpecialCasedSupport*>(support);
  using T = deducespecialcases::_CSpecializedTupleSupport_vtab;
  // The object is cast to the general single support but its table to the tuple support's, which
  // has the extra slot. Only the tuple check above makes the second cast valid.
  const Py_ssize_t r =
      reinterpret_cast<const T*>(s->base.vtab)->_NormalizeIndexVal(s, index, length, for_slice);
  // -2 is a possible answer as well as the error mark, so it counts as a failure only with an
  // exception pending. A plain -2 reaches Python as the int -2.
  if (r == -2 && PyErr_Occurred()) return nullptr;
  return PyLong_FromSsize_t(r);
}

PyMethodDef gFunctions[] = {
    {"dispatch", Dispatch, METH_VARARGS, nullptr},
    {"dispatch_completions", DispatchCompletions, METH_VARARGS, nullptr},
    {"single", Single, METH_VARARGS, nullptr},
    {"normalize", Normalize, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// SuggestBuilder: a double of the completion builder whose table forwards the three
// operations the special cases call to Python methods of the same names, and whose
// attribute flag and two dictionaries Python may set.  Its Python subclass records
// the calls (and supplies _GetScopeIter).
using suggestbuilder::CSuggestBuilder;
// Bound once by MakeBuilder. Builder_new needs its type afterwards, so no instance can be made
// before the binding.
suggestbuilder::SuggestBuilderClass gBuilder;
// Instances keep a pointer to this table, so it has static storage and is filled before the type
// can be reached from Python.
suggestbuilder::CSuggestBuilder_vtab gBuilderVtab;
PyTypeObject gBuilderType;

// Turns the result of a Python call into the status a table slot returns. It takes over the
// reference: the value is dropped, whatever it is, and a null becomes -1 with the exception still
// set.
int Forward(PyObject* r) {
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

int Builder_AddAllNamesFromResolved(CSuggestBuilder* self, PyObject* resolved, Py_ssize_t depth,
                                    PyObject* ctx) {
  // The method is looked up by name on the object itself, so an override in a Python subclass is
  // what runs. "n" matches the Py_ssize_t `depth`.
  return Forward(PyObject_CallMethod(reinterpret_cast<PyObject*>(self),
                                     "_AddAllNamesFromResolved", "OnO", resolved, depth, ctx));
}

int Builder_AddToCompletionNames(CSuggestBuilder* self, PyObject* scope_iter, PyObject* ctx) {
  return Forward(PyObject_CallMethod(reinterpret_cast<PyObject*>(self), "_AddToCompletionNames",
                                     "OO", scope_iter, ctx));
}

int Builder_AddFullyScopedToDicts(CSuggestBuilder* self, PyObject* fully_scoped,
                                  PyObject* domains, PyObject* resolved, PyObject* reason) {
  return Forward(PyObject_CallMethod(reinterpret_cast<PyObject*>(self), "_AddFullyScopedToDicts",
                                     "OOOO", fully_scoped, domains, resolved, reason));
}

// A Python subclass that defines no __new__ inherits this one, and `type` is passed on, so its
// instances also get the forwarding table.
PyObject* Builder_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = gBuilder.type->tp_new(type, args, kwds);
  // The pointer is stored after the base's tp_new has run, so it replaces whatever table that call
  // had put there.
  if (o) reinterpret_cast<CSuggestBuilder*>(o)->base.vtab = &gBuilderVtab.base;
  return o;
}

PyObject* GetForAttrib(PyObject* o, void*) {
  return PyBool_FromLong(reinterpret_cast<CSuggestBuilder*>(o)->_fForAttrib);
}

int SetForAttrib(PyObject* o, PyObject* v, void*) {
  // A null `v` means that the attribute is being deleted. Both failures end as -1, but only
  // deletion needs a message here, since PyObject_IsTrue has set its own exception.
  const int truth = v ? PyObject_IsTrue(v) : -1;
  if (truth < 0) {
    if (!v) PyErr_SetString(PyExc_AttributeError, "_fForAttrib cannot be deleted");
    return -1;
  }
  reinterpret_cast<CSuggestBuilder*>(o)->_fForAttrib = truth;
  return 0;
}

// The field is a template argument, so each instance has the plain getter signature that
// PyGetSetDef wants. Py_NewRef needs a real object, so "no dictionary" must be None and not null.
template <PyObject* CSuggestBuilder::*Field>
PyObject* GetDict(PyObject* o, void*) {
  return Py_NewRef(reinterpret_cast<CSuggestBuilder*>(o)->*Field);
}

template <PyObject* CSuggestBuilder::*Field>
int SetDict(PyObject* o, PyObject* v, void*) {
  // Null, which stands for deletion, is tested first because PyDict_Check would read through it.
  if (!v || (v != Py_None && !PyDict_Check(v))) {
    PyErr_SetString(PyExc_TypeError, "a dict or None is needed");
    return -1;
  }
  // Py_SETREF stores the new reference before it drops the old one, so code run by the old
  // dictionary's release finds a valid field.
  Py_SETREF(reinterpret_cast<CSuggestBuilder*>(o)->*Field, Py_NewRef(v));
  return 0;
}

PyGetSetDef gBuilderGetSet[] = {
    {"_fForAttrib", GetForAttrib, SetForAttrib, nullptr, nullptr},
    {"_fCompletionsDict", GetDict<&CSuggestBuilder::_fCompletionsDict>,
     SetDict<&CSuggestBuilder::_fCompletionsDict>, nullptr, nullptr},
    {"_fResolvedDict", GetDict<&CSuggestBuilder::_fResolvedDict>,
     SetDict<&CSuggestBuilder::_fResolvedDict>, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

int MakeBuilder(PyObject* m) {
  if (gBuilder.Bind(suggestbuilder::kModuleName, "CSuggestBuilder") < 0) return -1;
  // The whole table is copied first, so the entries not replaced below keep the real builder's
  // functions, and the real class's own table stays unchanged.
  gBuilderVtab = *gBuilder.methods;
  gBuilderVtab._AddAllNamesFromResolved = Builder_AddAllNamesFromResolved;
  gBuilderVtab._AddToCompletionNames = Builder_AddToCompletionNames;
  gBuilderVtab._AddFullyScopedToDicts = Builder_AddFullyScopedToDicts;
  PyTypeObject* base = gBuilder.type;
  // The base's size is reused because no field is added; the casts to CSuggestBuilder rely on that
  // equal layout.
  gBuilderType = extkit::StaticType("_specialcases_probe.SuggestBuilder", base->tp_basicsize,
                                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
  gBuilderType.tp_base = base;
  gBuilderType.tp_new = Builder_new;
  // PyType_Ready does not inherit traverse and clear for a type that sets Py_TPFLAGS_HAVE_GC
  // itself, so they are copied by hand.
  gBuilderType.tp_traverse = base->tp_traverse;
  gBuilderType.tp_clear = base->tp_clear;
  gBuilderType.tp_dealloc = base->tp_dealloc;
  gBuilderType.tp_getset = gBuilderGetSet;
  if (PyType_Ready(&gBuilderType) < 0) return -1;
  return PyModule_AddObjectRef(m, "SuggestBuilder", reinterpret_cast<PyObject*>(&gBuilderType));
}

int Body(PyObject* m) {
  // The shared types are imported first, since the functions added next test their arguments
  // against them. Either failure makes the module's import fail.
  if (deducespecialcases::ImportShared() < 0 || MakeBuilder(m) < 0) return -1;
  return PyModule_AddFunctions(m, gFunctions);
}

}  // namespace

EXTKIT_MODULE(_specialcases_probe, "_specialcases_probe", Body)
