// Test-only module: the floor of the tokenizer benchmarks, the cost of only making
// each token's text as a str, sliced from the UTF-8 text in C at given bounds.
#include "extkit/args.h"
#include "extkit/module.h"

namespace {

using extkit::Ref;

// SliceTokens(text, bounds): the str of each (start, end) pair of native 32-bit
// integers in `bounds`, a bytes-like object, cut from the bytes `text`.
EXTKIT_FASTCALL(SliceTokens) {
  static const char* const kNames[] = {"text", "bounds", nullptr};
  static const extkit::Params kParams{"SliceTokens", kNames, 2};
  PyObject* a[2];
  (void)self;
  if (!extkit::ParseArgs(kParams, args, nargs, kwnames, a)) return nullptr;
  if (!PyBytes_CheckExact(a[0])) {
    extkit::RaiseExpected("bytes", a[0]);
    return nullptr;
  }
  Py_buffer view;
  if (PyObject_GetBuffer(a[1], &view, PyBUF_SIMPLE) < 0) return nullptr;
  const auto* bounds = static_cast<const int32_t*>(view.buf);
  const Py_ssize_t pairs = view.len / static_cast<Py_ssize_t>(2 * sizeof(int32_t));
  const char* text = PyBytes_AS_STRING(a[0]);
  const Py_ssize_t size = PyBytes_GET_SIZE(a[0]);
  Ref result(PyList_New(pairs));
  for (Py_ssize_t i = 0; result && i < pairs; ++i) {
    const int32_t start = bounds[2 * i], end = bounds[2 * i + 1];
    if (start < 0 || end < start || end > size) {
      PyErr_SetString(PyExc_ValueError, "bounds outside the text");
      result.reset();
      break;
    }
    PyObject* str = PyUnicode_DecodeUTF8(text + start, end - start, nullptr);
    if (!str) {
      result.reset();
      break;
    }
    PyList_SET_ITEM(result.get(), i, str);
  }
  PyBuffer_Release(&view);
  return result.release();
}

PyMethodDef gFunctions[] = {EXTKIT_METHOD_ENTRY("SliceTokens", SliceTokens, nullptr),
                            {nullptr, nullptr, 0, nullptr}};

int Body(PyObject* m) { return PyModule_AddFunctions(m, gFunctions); }

}  // namespace

EXTKIT_MODULE(_tokfloor, "_tokfloor", Body)
