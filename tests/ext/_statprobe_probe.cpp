// Test-only: the conversions of statprobe's Windows form over made-up attribute data,
// so that they run on any platform.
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

PyObject* WinEntersDirectory(PyObject*, PyObject* arg) {
  const unsigned long attributes = PyLong_AsUnsignedLong(arg);
  if (attributes == static_cast<unsigned long>(-1) && PyErr_Occurred()) return nullptr;
  return PyBool_FromLong(statprobe::WinEntersDirectory(static_cast<uint32_t>(attributes)));
}

PyMethodDef gFunctions[] = {
    {"WinValue", WinValue, METH_VARARGS, nullptr},
    {"WinEntersDirectory", WinEntersDirectory, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

int Body(PyObject* m) { return PyModule_AddFunctions(m, gFunctions); }

}  // namespace

EXTKIT_MODULE(_statprobe_probe, "_statprobe_probe", Body)
