// pysource.deduceddetails: the details store interface.  It can be made and derived
// from; its operations are not built yet and raise NotImplementedError.
#include "extkit/stubs.h"
#include "pysource/deduceddetails/internal.h"

namespace deduceddetails {
namespace {

PyTypeObject& DestroyableType() { return *destroyable::gShared.destroyable.type; }

#define DS_STUB(member) EXTKIT_STUB_SLOT(CDetailsStore_vtab, "CDetailsStore", member)
CDetailsStore_vtab gStoreVtab = {
    .base = {},
    DS_STUB(GetDetails),
    DS_STUB(GetClassDetails),
    DS_STUB(GetCallableDetails),
    DS_STUB(GetTypeAliasDetails),
    DS_STUB(GetDefLineDetails),
    DS_STUB(GetDetailsSet),
    DS_STUB(GetDetailsForInstance),
    DS_STUB(GetDetailsSetForInstances),
};

PyObject* Store_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = DestroyableType().tp_new(type, args, kwds);
  if (o) reinterpret_cast<CDetailsStore*>(o)->base.vtab = &gStoreVtab.base;
  return o;
}

int Store_init(PyObject* self, PyObject* args, PyObject* kwds) {
  if (!extkit::CheckNoArgs("CDetailsStore", args, kwds)) return -1;
  extkit::Ref no_args(PyTuple_New(0));
  return no_args ? DestroyableType().tp_init(self, no_args.get(), nullptr) : -1;
}

#define DS_PY(name) \
  EXTKIT_METHOD_ENTRY(#name, extkit::NotYetFunction<"CDetailsStore." #name>, nullptr)
PyMethodDef gStoreMethods[] = {
    DS_PY(GetDetails),          DS_PY(GetClassDetails),   DS_PY(GetCallableDetails),
    DS_PY(GetTypeAliasDetails), DS_PY(GetDefLineDetails), DS_PY(GetDetailsSet),
    DS_PY(GetDetailsForInstance), DS_PY(GetDetailsSetForInstances),
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

int CreateStoreClasses(PyObject* m) {
  gStoreVtab.base = *destroyable::gShared.destroyable.methods;
  PyTypeObject& t = gDetailsStoreType;
  t.tp_base = &DestroyableType();
  t.tp_new = Store_new;
  t.tp_init = Store_init;
  t.tp_traverse = DestroyableType().tp_traverse;
  t.tp_clear = DestroyableType().tp_clear;
  t.tp_methods = gStoreMethods;
  t.tp_doc = "The details store interface: details of scopes, created and cached on demand.";
  return extkit::PublishType(m, &t, &gStoreVtab);
}

PyTypeObject gDetailsStoreType = extkit::StaticType(
    "pysource.deduceddetails.CDetailsStore", sizeof(CDetailsStore),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);

}  // namespace deduceddetails
