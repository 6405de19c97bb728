// The C base of the stand-in locations of zirkbase.location.
//
// zirkbase._urlhashed.CUrlHashed: an object named by its URL in `fUrl`, hashed as
// that URL is.  The hash is read at the C level: lookups hash locations hundreds of
// thousands of times a pass, and a hash method written in Python costs a call of the
// interpreter each time.  The URL's hash is computed at the first hash and kept (a
// location never changes its URL); equality and order stay with the subclass.
#include <Python.h>

#include <cstddef>

#include "extkit/module.h"

namespace urlhashed {
namespace {

struct CUrlHashed {
  PyObject_HEAD
  PyObject* fUrl;       // null until set
  Py_hash_t url_hash;   // -1 until the first hash
};

Py_hash_t Hash(PyObject* o) {
  auto* self = reinterpret_cast<CUrlHashed*>(o);
  if (self->url_hash != -1) return self->url_hash;
  if (!self->fUrl) {
    PyErr_SetString(PyExc_AttributeError, "fUrl");
    return -1;
  }
  const Py_hash_t h = PyObject_Hash(self->fUrl);
  if (h != -1) self->url_hash = h;
  return h;
}

// Setting the URL forgets the hash of the one before.
int SetUrl(PyObject* o, PyObject* value, void*) {
  auto* self = reinterpret_cast<CUrlHashed*>(o);
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "fUrl cannot be deleted");
    return -1;
  }
  Py_XSETREF(self->fUrl, Py_NewRef(value));
  self->url_hash = -1;
  return 0;
}

PyObject* GetUrl(PyObject* o, void*) {
  auto* self = reinterpret_cast<CUrlHashed*>(o);
  if (!self->fUrl) {
    PyErr_SetString(PyExc_AttributeError, "fUrl");
    return nullptr;
  }
  return Py_NewRef(self->fUrl);
}

PyObject* New(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  auto* self = reinterpret_cast<CUrlHashed*>(o);
  self->fUrl = nullptr;
  self->url_hash = -1;
  return o;
}

int Traverse(PyObject* o, visitproc visit, void* arg) {
  Py_VISIT(reinterpret_cast<CUrlHashed*>(o)->fUrl);
  Py_VISIT(Py_TYPE(o));
  return 0;
}

int Clear(PyObject* o) {
  Py_CLEAR(reinterpret_cast<CUrlHashed*>(o)->fUrl);
  return 0;
}

void Dealloc(PyObject* o) {
  PyTypeObject* type = Py_TYPE(o);
  PyObject_GC_UnTrack(o);
  Clear(o);
  type->tp_free(o);
  Py_DECREF(type);
}

PyGetSetDef gGetSets[] = {
    {"fUrl", GetUrl, SetUrl, "The URL that names the resource.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot gSlots[] = {
    {Py_tp_doc, const_cast<char*>("An object named by its URL (fUrl) and hashed as that URL.")},
    {Py_tp_new, reinterpret_cast<void*>(New)},
    {Py_tp_hash, reinterpret_cast<void*>(Hash)},
    {Py_tp_traverse, reinterpret_cast<void*>(Traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(Clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Dealloc)},
    {Py_tp_getset, gGetSets},
    {0, nullptr}};

PyType_Spec gSpec = {"zirkbase._urlhashed.CUrlHashed", sizeof(CUrlHashed), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, gSlots};

int Body(PyObject* m) {
  PyObject* type = PyType_FromModuleAndSpec(m, &gSpec, nullptr);
  if (!type) return -1;
  const int added = PyModule_AddObjectRef(m, "CUrlHashed", type);
  Py_DECREF(type);
  return added;
}

}  // namespace
}  // namespace urlhashed

EXTKIT_MODULE(_urlhashed, "zirkbase._urlhashed", urlhashed::Body)
