// Test-only: the conversions of statprobe's Windows form and its cache store over
// made-up attribute data, so that they run on any platform.
#include "extkit/module.h"
#include "zirkbase/statprobe.h"

namespace {

// WinValue(attributes, size_high, size_low, mtime_high, mtime_low, spec)
PyObject* WinValue(PyObject*, PyObject* args) {
  statprobe::WinFileData d;
  PyObject* spec;
  if (!PyArg_ParseTuple(args, "IIIIIO:WinValue", &d.attributes, &d.size_high, &d.size_low,
                        &d.mtime_high, &d.mtime_low, &spec)) {
    return nullptr;
  }
  return statprobe::WinValue(d, spec);
}

// WinStoreInCache(cache, spec, full, attributes, size_high, size_low, mtime_high,
// mtime_low): None for a cache or spec not given.
PyObject* WinStoreInCache(PyObject*, PyObject* args) {
  statprobe::WinFileData d;
  PyObject *cache, *spec, *full;
  if (!PyArg_ParseTuple(args, "OOUIIIII:WinStoreInCache", &cache, &spec, &full, &d.attributes,
                        &d.size_high, &d.size_low, &d.mtime_high, &d.mtime_low)) {
    return nullptr;
  }
  if (statprobe::WinStoreInCache(cache == Py_None ? nullptr : cache,
                                 spec == Py_None ? nullptr : spec, full, d) < 0) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* WinEntersDirectory(PyObject*, PyObject* arg) {
  const unsigned long attributes = PyLong_AsUnsignedLong(arg);
  if (attributes == static_cast<unsigned long>(-1) && PyErr_Occurred()) return nullptr;
  return PyBool_FromLong(statprobe::WinEntersDirectory(static_cast<uint32_t>(attributes)));
}

PyMethodDef gFunctions[] = {
    {"WinValue", WinValue, METH_VARARGS, nullptr},
    {"WinEntersDirectory", WinEntersDirectory, METH_O, nullptr},
    {"WinStoreInCache", WinStoreInCache, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

int Body(PyObject* m) { return PyModule_AddFunctions(m, gFunctions); }

}  // namespace

EXTKIT_MODULE(_statprobe_probe, "_statprobe_probe", Body)
