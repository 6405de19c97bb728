// C-level export tables: publishing a module's functions and variables by name and
// signature text, and importing them into another module.
//
// Each module's companion header declares its entries once with EXTKIT_FUNCTION or
// EXTKIT_VARIABLE; the exporting module publishes them with Export() and importers
// bind them with Import().  The signature text is the stringified C prototype of the
// declaration, so a module built against another version of a header refuses to load.
#pragma once

#include <cstring>

#include "ref.h"

namespace extkit {

// The module attribute holding a module's export table: a dict of capsules, each
// named by its entry's signature text and holding the entry's address.
inline constexpr char kExportTableAttr[] = "__c_api__";

template <class F>
struct FunctionEntry {
  const char* name;
  const char* signature;
};

template <class T>
struct VariableEntry {
  const char* name;
  const char* signature;
};

// Declares `k<name>` (the entry) and `<name>_fn` (its function type).
#define EXTKIT_FUNCTION(name, result, params)                  \
  using name##_fn = result params;                            \
  inline constexpr ::extkit::FunctionEntry<name##_fn> k##name{ \
      #name, #result " " #params}

// Declares `k<name>` for an exported variable of type `type`.
#define EXTKIT_VARIABLE(name, type) \
  inline constexpr ::extkit::VariableEntry<type> k##name{#name, #type}

namespace detail {

inline PyObject* ExportTable(PyObject* module) {
  PyObject* table = nullptr;
  if (PyObject_GetOptionalAttrString(module, kExportTableAttr, &table) < 0) return nullptr;
  if (table) return table;
  table = PyDict_New();
  if (!table || PyObject_SetAttrString(module, kExportTableAttr, table) < 0) {
    Py_XDECREF(table);
    return nullptr;
  }
  return table;
}

inline int ExportAddress(PyObject* module, const char* name, const char* signature, void* address) {
  Ref table(ExportTable(module));
  if (!table) return -1;
  Ref capsule(PyCapsule_New(address, signature, nullptr));
  if (!capsule) return -1;
  return PyDict_SetItemString(table.get(), name, capsule.get());
}

inline void* ImportAddress(const char* module_name, const char* kind, const char* name,
                           const char* signature) {
  Ref module(PyImport_ImportModule(module_name));
  if (!module) return nullptr;
  Ref table;
  {
    PyObject* t = nullptr;
    if (PyObject_GetOptionalAttrString(module.get(), kExportTableAttr, &t) < 0) return nullptr;
    table.reset(t);
  }
  PyObject* capsule = nullptr;  // borrowed from the table
  if (table && PyDict_Check(table.get())) {
    capsule = PyDict_GetItemString(table.get(), name);
  }
  if (!capsule) {
    PyErr_Format(PyExc_ImportError, "%.200s does not export expected C %.8s %.200s", module_name,
                 kind, name);
    return nullptr;
  }
  const char* published = PyCapsule_IsValid(capsule, PyCapsule_GetName(capsule))
                              ? PyCapsule_GetName(capsule)
                              : nullptr;
  if (!published || strcmp(published, signature) != 0) {
    PyErr_Format(PyExc_TypeError,
                 "C %.8s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)", kind,
                 module_name, name, signature, published ? published : "(none)");
    return nullptr;
  }
  return PyCapsule_GetPointer(capsule, published);
}

}  // namespace detail

template <class F>
int Export(PyObject* module, FunctionEntry<F> entry, F* function) {
  return detail::ExportAddress(module, entry.name, entry.signature,
                               reinterpret_cast<void*>(function));
}

template <class T>
int Export(PyObject* module, VariableEntry<T> entry, T* variable) {
  return detail::ExportAddress(module, entry.name, entry.signature, static_cast<void*>(variable));
}

// Binds `out` to the entry published by `module_name`, importing that module if
// needed.  Fails with ImportError when the entry is missing and TypeError when its
// signature text differs.
template <class F>
int Import(const char* module_name, FunctionEntry<F> entry, F*& out) {
  void* p = detail::ImportAddress(module_name, "function", entry.name, entry.signature);
  if (!p) return -1;
  out = reinterpret_cast<F*>(p);
  return 0;
}

template <class T>
int Import(const char* module_name, VariableEntry<T> entry, T*& out) {
  void* p = detail::ImportAddress(module_name, "variable", entry.name, entry.signature);
  if (!p) return -1;
  out = static_cast<T*>(p);
  return 0;
}

}  // namespace extkit
