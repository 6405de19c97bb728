// Test-only module that commits, on request, the faults the sanitizer build must
// report: a leak, a heap over-read and a signed overflow.  Built like every module, so
// in the sanitizer build it carries the same instrumentation.
#include <Python.h>

#include <climits>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

PyObject* Sanitized(PyObject*, PyObject*) { return PyBool_FromLong(kSanitized); }

// Allocates n bytes and drops the only pointer to them.
PyObject* Leak(PyObject*, PyObject* arg) {
  const Py_ssize_t n = PyLong_AsSsize_t(arg);
  if (n < 0) return PyErr_Occurred() ? nullptr : PyErr_Format(PyExc_ValueError, "n < 0");
  void* volatile p = PyMem_Malloc(static_cast<size_t>(n));
  if (!p) return PyErr_NoMemory();
  p = nullptr;
  Py_RETURN_NONE;
}

// Reads the byte just past an n-byte heap block.
PyObject* OverRead(PyObject*, PyObject* arg) {
  const Py_ssize_t n = PyLong_AsSsize_t(arg);
  if (n < 0) return PyErr_Occurred() ? nullptr : PyErr_Format(PyExc_ValueError, "n < 0");
  auto* p = static_cast<volatile unsigned char*>(PyMem_Malloc(static_cast<size_t>(n)));
  if (!p) return PyErr_NoMemory();
  const int b = p[n];
  PyMem_Free(const_cast<unsigned char*>(p));
  return PyLong_FromLong(b);
}

// a + 1 in int arithmetic.
PyObject* Increment(PyObject*, PyObject* arg) {
  const long v = PyLong_AsLong(arg);
  if (v == -1 && PyErr_Occurred()) return nullptr;
  if (v < INT_MIN || v > INT_MAX) return PyErr_Format(PyExc_OverflowError, "not an int");
  volatile int a = static_cast<int>(v);
  return PyLong_FromLong(a + 1);
}

PyMethodDef kFunctions[] = {
    {"Sanitized", Sanitized, METH_NOARGS, nullptr},
    {"Leak", Leak, METH_O, nullptr},
    {"OverRead", OverRead, METH_O, nullptr},
    {"Increment", Increment, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef_Slot kSlots[] = {{Py_mod_gil, Py_MOD_GIL_USED}, {0, nullptr}};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_sanitizer_probe", nullptr, 0, kFunctions,
                       kSlots, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__sanitizer_probe() { return PyModuleDef_Init(&kModule); }
