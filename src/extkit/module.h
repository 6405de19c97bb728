// Module definition and the load-time conventions every extension module shares:
// one interpreter per process, no re-initialisation with another module object, the
// interpreter version warning, early registration in sys.modules (so that modules
// that import each other load in either order) and the "init <module>" traceback
// entry (naming the module's own source) on failure.
#pragma once

#include "ref.h"

extern "C" void _PyTraceback_Add(const char* funcname, const char* filename, int lineno);

namespace extkit {

struct ModuleInfo {
  const char* full_name;   // "pysource.textkit"
  const char* short_name;  // "textkit"
  int (*body)(PyObject* module);
  const char* source_file;  // the module's own source, named by a failed load's traceback
  PyObject* module = nullptr;  // owned from creation until a failed load drops it
  int64_t interpreter_id = -1;
  bool executed = false;
};

// Stores the interned str of `text` in `slot` (a string made at load): -1 with an
// exception.
inline int Intern(PyObject*& slot, const char* text) {
  Py_XSETREF(slot, PyUnicode_InternFromString(text));
  return slot ? 0 : -1;
}

// Interns every (slot, text) entry of `table` (an array of pairs or of two-field
// structs) into its slot: -1 with an exception.
template <class Table>
int InternAll(const Table& table) {
  for (const auto& [slot, text] : table) {
    if (Intern(*slot, text) < 0) return -1;
  }
  return 0;
}

// Imports module `name` and binds it in `m` as `attr`: a new reference to it, or null
// with an exception.
inline PyObject* AddImportedModule(PyObject* m, const char* attr, const char* name) {
  Ref module(PyImport_ImportModule(name));
  if (!module || PyModule_AddObjectRef(m, attr, module.get()) < 0) return nullptr;
  return module.release();
}

// `from <package> import <name>`: a new reference to the package's attribute, else
// to the loaded module of the full name (a sibling that is itself still loading, in
// an import cycle); ImportError when there is neither.
inline PyObject* ImportFrom(const char* package, const char* name) {
  Ref name_obj(PyUnicode_FromString(name));
  if (!name_obj) return nullptr;
  Ref fromlist(PyTuple_Pack(1, name_obj.get()));
  if (!fromlist) return nullptr;
  Ref pkg(PyImport_ImportModuleLevel(package, nullptr, nullptr, fromlist.get(), 0));
  if (!pkg) return nullptr;
  PyObject* attr;
  if (PyObject_GetOptionalAttr(pkg.get(), name_obj.get(), &attr) < 0) return nullptr;
  if (attr) return attr;
  Ref full(PyUnicode_FromFormat("%s.%s", package, name));
  if (!full) return nullptr;
  PyObject* loaded = PyImport_GetModule(full.get());
  if (loaded || PyErr_Occurred()) return loaded;
  PyErr_Format(PyExc_ImportError, "cannot import name %S", name_obj.get());
  return nullptr;
}

// One Python-level import of a module body, bound in the module as `attr`: a module by
// its full name, or `from <module> import <name>` when `name` is given.
struct PythonImport {
  const char* attr;
  const char* module;
  const char* name;
};

// Runs the imports of `table` in order, binding each in `m`; `out`, when given,
// receives a new reference to each bound module, index for index.
template <size_t N>
int ImportPythonModules(PyObject* m, const PythonImport (&table)[N], PyObject** out = nullptr) {
  for (size_t i = 0; i < N; ++i) {
    const PythonImport& imp = table[i];
    Ref bound;
    if (imp.name) {
      bound.reset(ImportFrom(imp.module, imp.name));
    } else {
      // `import a.b` binds the top-level package a.
      Ref fromlist(PyTuple_New(0));
      bound.reset(fromlist ? PyImport_ImportModuleLevel(imp.module, nullptr, nullptr,
                                                        fromlist.get(), 0)
                           : nullptr);
    }
    if (!bound || PyModule_AddObjectRef(m, imp.attr, bound.get()) < 0) return -1;
    if (out) Py_XSETREF(out[i], bound.release());
  }
  return 0;
}

// sys.maxsize, which a module reads once at load as the default end of its ranges.
inline int ReadSysMaxsize(Py_ssize_t* out) {
  Ref sys(PyImport_ImportModule("sys"));
  if (!sys) return -1;
  Ref maxsize(PyObject_GetAttrString(sys.get(), "maxsize"));
  if (!maxsize) return -1;
  const Py_ssize_t value = PyLong_AsSsize_t(maxsize.get());
  if (value == -1 && PyErr_Occurred()) return -1;
  *out = value;
  return 0;
}

inline PyObject* CreateModule(ModuleInfo& info, PyObject* spec) {
  const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (info.interpreter_id == -1) {
    info.interpreter_id = id;
  } else if (info.interpreter_id != id) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return nullptr;
  }
  if (info.module) return Py_NewRef(info.module);
  Ref name(PyObject_GetAttrString(spec, "name"));
  if (!name) return nullptr;
  PyObject* module = PyModule_NewObject(name.get());
  if (!module) return nullptr;
  info.module = Py_NewRef(module);
  return module;
}

inline int ExecModule(ModuleInfo& info, PyObject* module) {
  if (info.executed) {
    if (module == info.module) return 0;
    PyErr_Format(PyExc_RuntimeError,
                 "Module '%s' has already been imported. Re-initialisation is not supported.",
                 info.short_name);
    return -1;
  }
  info.executed = true;
  const int major = (Py_Version >> 24) & 0xFF, minor = (Py_Version >> 16) & 0xFF;
  int rc = 0;
  if (major != PY_MAJOR_VERSION || minor != PY_MINOR_VERSION) {
    rc = PyErr_WarnFormat(nullptr, 1,
                          "compile time Python version %d.%d of module '%.100s' %s runtime "
                          "version %d.%d",
                          PY_MAJOR_VERSION, PY_MINOR_VERSION, info.full_name, "does not match",
                          major, minor);
  }
  if (rc == 0) {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    rc = PyMapping_HasKeyStringWithError(modules, info.full_name);
    if (rc == 0) rc = PyDict_SetItemString(modules, info.full_name, module);
    if (rc > 0) rc = 0;
  }
  if (rc == 0) rc = info.body(module);
  if (rc == 0) return 0;

  // A failed load leaves nothing behind: the next import starts afresh.
  info.executed = false;
  Py_CLEAR(info.module);
  Ref prefixed(PyUnicode_FromFormat("init %s", info.full_name));
  if (PyErr_Occurred()) {
    _PyTraceback_Add(prefixed ? PyUnicode_AsUTF8(prefixed.get()) : info.full_name,
                     info.source_file, 0);
  } else {
    PyErr_Format(PyExc_ImportError, "init %s", info.full_name);
  }
  return -1;
}

}  // namespace extkit

// Defines PyInit_<short_name> for a module whose load steps are `body`.
#define EXTKIT_MODULE(short_name, full_name, body_fn)                                    \
  namespace {                                                                             \
  ::extkit::ModuleInfo g_module_info{full_name, #short_name, body_fn, __FILE__};          \
  PyObject* ModuleCreateSlot(PyObject* spec, PyModuleDef*) {                              \
    return ::extkit::CreateModule(g_module_info, spec);                                   \
  }                                                                                       \
  int ModuleExecSlot(PyObject* m) { return ::extkit::ExecModule(g_module_info, m); }     \
  PyModuleDef_Slot g_module_slots[] = {                                                   \
      {Py_mod_create, reinterpret_cast<void*>(ModuleCreateSlot)},                         \
      {Py_mod_exec, reinterpret_cast<void*>(ModuleExecSlot)},                             \
      {Py_mod_gil, Py_MOD_GIL_USED},                                                      \
      {0, nullptr}};                                                                      \
  PyModuleDef g_module_def = {PyModuleDef_HEAD_INIT, full_name, nullptr, 0, nullptr,      \
                              g_module_slots, nullptr, nullptr, nullptr};                 \
  }                                                                                       \
  PyMODINIT_FUNC PyInit_##short_name() { return PyModuleDef_Init(&g_module_def); }
