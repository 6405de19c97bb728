// Test-only module exercising the shared machinery from Python: importing entries and
// classes with chosen names, signatures and sizes, and the override look-up.
#include "extkit/args.h"
#include "extkit/capi.h"
#include "extkit/classes.h"
#include "extkit/module.h"

namespace {

// import_entry(module, name, signature, kind="function"): the entry's address.
EXTKIT_FASTCALL(ImportEntry) {
  static const char* const kNames[] = {"module", "name", "signature", "kind", nullptr};
  static const extkit::Params kParams{"import_entry", kNames, 3};
  PyObject* a[4];
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr;
  const char* mod = PyUnicode_AsUTF8(a[0]);
  const char* name = mod ? PyUnicode_AsUTF8(a[1]) : nullptr;
  const char* sig = name ? PyUnicode_AsUTF8(a[2]) : nullptr;
  const char* kind = a[3] ? PyUnicode_AsUTF8(a[3]) : "function";
  if (!sig || !kind) return nullptr;
  void* p = nullptr;
  if (strcmp(kind, "variable") == 0) {
    if (extkit::Import(mod, extkit::VariableEntry<char>{name, sig}, reinterpret_cast<char*&>(p)) < 0)
      return nullptr;
  } else {
    using Fn = void();
    Fn* fp = nullptr;
    if (extkit::Import(mod, extkit::FunctionEntry<Fn>{name, sig}, fp) < 0) return nullptr;
    p = reinterpret_cast<void*>(fp);
  }
  (void)self;
  return PyLong_FromVoidPtr(p);
}

// import_type(module, name, size): the class, after the layout checks.
EXTKIT_FASTCALL(ImportTypeProbe) {
  static const char* const kNames[] = {"module", "name", "size", nullptr};
  static const extkit::Params kParams{"import_type", kNames, 3};
  PyObject* a[3];
  Py_ssize_t size;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a) || !extkit::ToSsize(a[2], &size))
    return nullptr;
  const char* mod = PyUnicode_AsUTF8(a[0]);
  const char* name = mod ? PyUnicode_AsUTF8(a[1]) : nullptr;
  if (!name) return nullptr;
  PyTypeObject* t = extkit::ImportType(mod, name, static_cast<size_t>(size));
  if (!t) return nullptr;
  const void* table = nullptr;
  if (extkit::ImportMethodTable(t, table) < 0) {
    Py_DECREF(t);
    return nullptr;
  }
  (void)self;
  return reinterpret_cast<PyObject*>(t);
}

// A base class with one C-level method `Describe` that Python subclasses may override;
// `call_describe(obj)` calls it the way another module's C code would.
struct Probe {
  PyObject_HEAD
};

PyObject* gDescribeName = nullptr;

PyObject* Probe_Describe(PyObject*, PyObject*) { return PyUnicode_FromString("native"); }

PyObject* DescribeDispatch(PyObject* self) {
  PyObject* override = extkit::FindOverride(self, gDescribeName, Probe_Describe);
  if (override) {
    PyObject* r = PyObject_CallNoArgs(override);
    Py_DECREF(override);
    return r;
  }
  if (PyErr_Occurred()) return nullptr;
  return Probe_Describe(self, nullptr);
}

PyObject* CallDescribe(PyObject*, PyObject* obj) { return DescribeDispatch(obj); }

PyMethodDef gProbeMethods[] = {{"Describe", Probe_Describe, METH_NOARGS, nullptr},
                               {nullptr, nullptr, 0, nullptr}};

PyTypeObject gProbeType = extkit::StaticType("_extkit_probe.Probe", sizeof(Probe),
                                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE);

PyMethodDef gFunctions[] = {
    EXTKIT_METHOD_ENTRY("import_entry", ImportEntry, nullptr),
    EXTKIT_METHOD_ENTRY("import_type", ImportTypeProbe, nullptr),
    {"call_describe", CallDescribe, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

int Body(PyObject* m) {
  gDescribeName = PyUnicode_InternFromString("Describe");
  if (!gDescribeName) return -1;
  gProbeType.tp_new = PyType_GenericNew;
  gProbeType.tp_methods = gProbeMethods;
  static const int kTable = 0;
  if (extkit::PublishType(m, &gProbeType, &kTable) < 0) return -1;
  return PyModule_AddFunctions(m, gFunctions);
}

}  // namespace

EXTKIT_MODULE(_extkit_probe, "_extkit_probe", Body)
