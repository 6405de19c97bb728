// Test-only module for pysource.deducespecialcases: calls of the dispatcher's and the
// single supports' C-level method tables, which hold operations with no Python form
// (the dispatcher's) and reach a Python subclass's overrides.
#include <cstring>

#include "extkit/module.h"
#include "pysource/deducespecialcases.h"

namespace {

using deducespecialcases::CSpecialCasedTypesSupport;
using deducespecialcases::_CSingleSpecialCasedSupport;
using extkit::Ref;

using DispatchSlot = decltype(&deducespecialcases::CSpecialCasedTypesSupport_vtab::ResolveCall);
using SingleSlot = decltype(&deducespecialcases::_CSingleSpecialCasedSupport_vtab::ResolveCall);

// The slot named `op`, or null with ValueError.
template <class Slot>
Slot SlotNamed(const char* op, Slot get_item, Slot get_attr, Slot call) {
  if (std::strcmp(op, "ResolveGetItem") == 0) return get_item;
  if (std::strcmp(op, "ResolveGetAttr") == 0) return get_attr;
  if (std::strcmp(op, "ResolveCall") == 0) return call;
  PyErr_Format(PyExc_ValueError, "no resolve slot %s", op);
  return nullptr;
}

// dispatch(support, op, left_resolved, trailer, ctx): the dispatcher's slot `op`.
PyObject* Dispatch(PyObject*, PyObject* args) {
  PyObject *support, *left, *trailer, *ctx;
  const char* op;
  if (!PyArg_ParseTuple(args, "OsOOO", &support, &op, &left, &trailer, &ctx)) return nullptr;
  if (!deducespecialcases::gShared.support.IsInstance(support)) {
    PyErr_SetString(PyExc_TypeError, "a CSpecialCasedTypesSupport is needed");
    return nullptr;
  }
  using T = deducespecialcases::CSpecialCasedTypesSupport_vtab;
  DispatchSlot slot = SlotNamed<DispatchSlot>(op, &T::ResolveGetItem, &T::ResolveGetAttr,
                                              &T::ResolveCall);
  if (!slot) return nullptr;
  auto* s = reinterpret_cast<CSpecialCasedTypesSupport*>(support);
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
  if (!deducespecialcases::gShared.single.IsInstance(support)) {
    PyErr_SetString(PyExc_TypeError, "a _CSingleSpecialCasedSupport is needed");
    return nullptr;
  }
  using T = deducespecialcases::_CSingleSpecialCasedSupport_vtab;
  SingleSlot slot = SlotNamed<SingleSlot>(op, &T::ResolveGetItem, &T::ResolveGetAttr,
                                          &T::ResolveCall);
  if (!slot) return nullptr;
  auto* s = reinterpret_cast<_CSingleSpecialCasedSupport*>(support);
  return (reinterpret_cast<const T*>(s->base.vtab)->*slot)(s, left, trailer, ctx, consumed);
}

// normalize(support, index, length, for_slice): the tuple support's slot.
PyObject* Normalize(PyObject*, PyObject* args) {
  PyObject* support;
  Py_ssize_t index, length;
  int for_slice;
  if (!PyArg_ParseTuple(args, "Onnp", &support, &index, &length, &for_slice)) return nullptr;
  if (!deducespecialcases::gShared.tuple.IsInstance(support)) {
    PyErr_SetString(PyExc_TypeError, "a _CSpecializedTupleSupport is needed");
    return nullptr;
  }
  auto* s = reinterpret_cast<_CSingleSpecialCasedSupport*>(support);
  using T = deducespecialcases::_CSpecializedTupleSupport_vtab;
  const Py_ssize_t r =
      reinterpret_cast<const T*>(s->base.vtab)->_NormalizeIndexVal(s, index, length, for_slice);
  if (r == -2 && PyErr_Occurred()) return nullptr;
  return PyLong_FromSsize_t(r);
}

PyMethodDef gFunctions[] = {
    {"dispatch", Dispatch, METH_VARARGS, nullptr},
    {"dispatch_completions", DispatchCompletions, METH_VARARGS, nullptr},
    {"single", Single, METH_VARARGS, nullptr},
    {"normalize", Normalize, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

int Body(PyObject* m) {
  if (deducespecialcases::ImportShared() < 0) return -1;
  return PyModule_AddFunctions(m, gFunctions);
}

}  // namespace

EXTKIT_MODULE(_specialcases_probe, "_specialcases_probe", Body)
