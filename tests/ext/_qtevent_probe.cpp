// Test-only module: sends the application object the events that the system, not
// Python, makes (a file-open request), as the platform would.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <QCoreApplication>
#include <QFileOpenEvent>

namespace {

// SendFileOpen(name: str) -> bool: the application's verdict on a file-open event.
PyObject* SendFileOpen(PyObject*, PyObject* arg) {
  Py_ssize_t size;
  const char* name = PyUnicode_AsUTF8AndSize(arg, &size);
  if (name == nullptr) return nullptr;
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "no application object");
    return nullptr;
  }
  QFileOpenEvent event(QString::fromUtf8(name, size));
  return PyBool_FromLong(QCoreApplication::sendEvent(app, &event));
}

PyMethodDef kFunctions[] = {{"SendFileOpen", SendFileOpen, METH_O, nullptr},
                            {nullptr, nullptr, 0, nullptr}};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_qtevent_probe", nullptr, 0, kFunctions,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__qtevent_probe() { return PyModuleDef_Init(&kModule); }
