// The interpreter inside a fuzz harness: started once, with the plain malloc allocator
// so that AddressSanitizer sees every object, no signal handlers of its own (they stay
// libFuzzer's), UTF-8 text streams as the environment has (an isolated interpreter
// under the C locale would refuse to print any other character) and the sanitizer
// build's importable tree first on sys.path.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef ZK_FUZZ_PYTHON_TREE
#error "ZK_FUZZ_PYTHON_TREE must name the importable tree of the sanitizer build"
#endif

namespace fuzzembed {

[[noreturn]] inline void Die(const char* what) {
  fprintf(stderr, "fuzz harness: %s\n", what);
  if (PyErr_Occurred()) PyErr_Print();
  abort();
}

// With `optimization_level` 1 the interpreter runs as under -O: assert statements and
// the modules' debug checks are off, as the launcher starts the runtime.
inline void StartInterpreter(int optimization_level = 0) {
  PyPreConfig pre;
  PyPreConfig_InitIsolatedConfig(&pre);
  pre.allocator = PYMEM_ALLOCATOR_MALLOC;
  pre.utf8_mode = 1;
  PyStatus status = Py_PreInitialize(&pre);
  if (PyStatus_Exception(status)) Py_ExitStatusException(status);

  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  config.install_signal_handlers = 0;
  config.site_import = 0;
  config.write_bytecode = 0;
  config.optimization_level = optimization_level;
  status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) Py_ExitStatusException(status);

  PyObject* path = PySys_GetObject("path");  // borrowed
  PyObject* tree = PyUnicode_FromString(ZK_FUZZ_PYTHON_TREE);
  if (!path || !tree || PyList_Insert(path, 0, tree) < 0) Die("cannot extend sys.path");
  Py_DECREF(tree);
}

// Imports `name` and keeps it for the life of the process; aborts when that fails.
inline PyObject* Import(const char* name) {
  PyObject* module = PyImport_ImportModule(name);
  if (!module) Die(name);
  return module;
}

// Puts the folder `dir` first on sys.path (for helpers the tests share).
inline void PrependPath(const char* dir) {
  PyObject* path = PySys_GetObject("path");  // borrowed
  PyObject* item = PyUnicode_FromString(dir);
  if (!path || !item || PyList_Insert(path, 0, item) < 0) Die("cannot extend sys.path");
  Py_DECREF(item);
}

// Runs the Python source `source` in a fresh namespace, kept for the life of the
// process, and returns it (borrowed from the keeper); aborts when that fails.
inline PyObject* RunChecks(const char* source) {
  PyObject* globals = PyDict_New();
  if (!globals || PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) < 0) {
    Die("globals");
  }
  PyObject* r = PyRun_String(source, Py_file_input, globals, globals);
  if (!r) Die("loading the checks");
  Py_DECREF(r);
  return globals;
}

// The name `name` of the namespace `globals` (borrowed); aborts when it is missing.
inline PyObject* Global(PyObject* globals, const char* name) {
  PyObject* v = PyDict_GetItemString(globals, name);
  if (!v) Die(name);
  return v;
}

// The input as a new bytes object of exactly its size; aborts when that fails.
inline PyObject* InputBytes(const uint8_t* data, size_t size) {
  PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data),
                                              static_cast<Py_ssize_t>(size));
  if (!bytes) Die("bytes");
  return bytes;
}

// `fn` called with the input's bytes: a new reference; aborts with `what` when it raises.
inline PyObject* CallWithInput(PyObject* fn, const uint8_t* data, size_t size, const char* what) {
  PyObject* bytes = InputBytes(data, size);
  PyObject* r = PyObject_CallOneArg(fn, bytes);
  Py_DECREF(bytes);
  if (!r) Die(what);
  return r;
}

// Whether the pending exception is exactly of `type` and its message is `message`
// (with `prefix` true: starts with it).  Leaves the exception pending.
inline bool PendingIs(PyObject* type, const char* message, bool prefix = false) {
  PyObject* exc = PyErr_GetRaisedException();
  bool ok = exc && Py_IS_TYPE(exc, reinterpret_cast<PyTypeObject*>(type));
  if (ok && message) {
    PyObject* text = PyObject_Str(exc);
    const char* s = text ? PyUnicode_AsUTF8(text) : nullptr;
    if (!s) {
      PyErr_Clear();
      ok = false;
    } else {
      const size_t n = strlen(message);
      ok = prefix ? strncmp(s, message, n) == 0 : strcmp(s, message) == 0;
    }
    Py_XDECREF(text);
  }
  PyErr_SetRaisedException(exc);
  return ok;
}

// libFuzzer scans the whole heap for leaks after every input that made more
// allocations than it freed, and the interpreter's heap is large.  Two of the
// interpreter's own habits make nearly every input look so: cyclic garbage waits for a
// later collection, and the attribute cache keeps the name of every lookup made with a
// new string (PyObject_GetAttrString and friends) in a slot chosen by its address.
// SettleHeap, once after the set-up, moves every object made so far out of the
// collector's view; SettleInput, at the end of each input, collects what it left and
// empties the attribute cache, so that only an input that keeps memory pays the scan
// (and a real leak is still found; libFuzzer stops looking after 1000 such scans).
// With `freeze`, what the input kept leaves the collector's view too, so that the next
// collection walks only the next input's objects: for a harness whose inputs leave
// only long-lived objects (nodes on free lists, cache entries), never one that a later
// input drops, since a frozen cycle is never collected and its memory then counts
// against every later input.
inline PyObject* gFreeze = nullptr;  // gc.freeze

inline void SettleHeap() {
  PyObject* gc = Import("gc");
  gFreeze = PyObject_GetAttrString(gc, "freeze");
  if (!gFreeze) Die("gc.freeze");
  PyGC_Collect();
  PyObject* r = PyObject_CallNoArgs(gFreeze);
  if (!r) Die("settling the heap");
  Py_DECREF(r);
  PyType_ClearCache();
}

inline void SettleInput(bool freeze = false) {
  PyGC_Collect();
  if (freeze && gFreeze) {
    PyObject* r = PyObject_CallNoArgs(gFreeze);
    if (!r) Die("settling an input");
    Py_DECREF(r);
  }
  PyType_ClearCache();
}

// Whether an input's size lies in [min_size, max_size].
inline bool SizeWithin(size_t size, size_t min_size, size_t max_size) {
  return size >= min_size && size <= max_size;
}

// The whole of a harness whose checks are one Python function of the input's bytes:
// calls `check` and aborts with `what` when it raises; then settles the input.
inline void CheckInput(PyObject* check, const uint8_t* data, size_t size, const char* what) {
  PyObject* bytes = InputBytes(data, size);
  PyObject* r = PyObject_CallOneArg(check, bytes);
  Py_DECREF(bytes);
  if (!r) Die(what);
  Py_DECREF(r);
  SettleInput();
}

}  // namespace fuzzembed

// The two entry points of a harness whose checks are the Python function `check` of
// the input's bytes, defined by the source `checks`; longer inputs than `max_size` are
// refused, and a failed check aborts with `what`.  The _OPTIMIZED form runs the
// interpreter with the debug checks off (its checks raise rather than assert).
#define FUZZEMBED_CHECKS_HARNESS(checks, max_size, what) \
  FUZZEMBED_CHECKS_HARNESS_AT(checks, max_size, what, 0)
#define FUZZEMBED_CHECKS_HARNESS_OPTIMIZED(checks, max_size, what) \
  FUZZEMBED_CHECKS_HARNESS_AT(checks, max_size, what, 1)
#define FUZZEMBED_CHECKS_HARNESS_AT(checks, max_size, what, optimization_level) \
  FUZZEMBED_CHECKS_HARNESS_PATH(checks, max_size, what, optimization_level, nullptr)
// The same with the folder `dir` first on sys.path, for checks that import the tests'
// helpers (null: none).
#define FUZZEMBED_CHECKS_HARNESS_PATH(checks, max_size, what, optimization_level, dir) \
  FUZZEMBED_CHECKS_HARNESS_SIZED(checks, 0, max_size, what, optimization_level, dir)
// The same refusing inputs shorter than `min_size` as well.
#define FUZZEMBED_CHECKS_HARNESS_SIZED(checks, min_size, max_size, what, optimization_level, \
                                       dir)                                                \
  static PyObject* gFuzzCheck = nullptr;                                                   \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {                                     \
    fuzzembed::StartInterpreter(optimization_level);                                       \
    if (const char* first = (dir)) fuzzembed::PrependPath(first);                          \
    gFuzzCheck = fuzzembed::Global(fuzzembed::RunChecks(checks), "check");                 \
    fuzzembed::SettleHeap();                                                               \
    return 0;                                                                              \
  }                                                                                        \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {                \
    if (!fuzzembed::SizeWithin(size, min_size, max_size)) return -1;                       \
    fuzzembed::CheckInput(gFuzzCheck, data, size, what);                                   \
    return 0;                                                                              \
  }
