// Test-only: the Python layer of zirkutils.winextras over a scripted stand-in for its
// Windows operations, so that argument formats, messages, text conversion and result
// shapes run on any platform.
//
// The module is the layer itself; its attribute `fake` scripts the operations:
//   fake.answer(operation, *values)  queues answers for an operation (by its name in
//                                     wincores.h); the last one stays for later calls
//   fake.calls()                      the calls recorded since the last look, as
//                                     (operation, arguments...) tuples
//   fake.reset()                      forgets answers and calls
// A failure is answered as ("error", code); an operation with no answer fails with
// code 120 (not implemented) or answers 0.
#include <cstring>
#include <iterator>

#include "extkit/module.h"
#include "extkit/textarg.h"
#include "zirkutils/wincores.h"
#include "zirkutils/winextras.h"

namespace {

using extkit::Ref;
using wincore::Text;

constexpr uint32_t kNoAnswerError = 120;

PyObject* gAnswers;  // dict: operation name -> list of answers
PyObject* gCalls;    // list of (operation, arguments...)

// The operations may run with the interpreter lock released (ShellOpen does).
struct Gil {
  PyGILState_STATE state = PyGILState_Ensure();
  ~Gil() { PyGILState_Release(state); }
};

// Reports an error of the stand-in itself: it can only be seen, not raised.
void Complain() {
  if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
}

// The next answer for `op` (a new reference), or null when none is queued.
PyObject* Answer(const char* op) {
  PyObject* queue = PyDict_GetItemString(gAnswers, op);  // borrowed
  if (!queue || PyList_GET_SIZE(queue) == 0) return nullptr;
  PyObject* answer = Py_NewRef(PyList_GET_ITEM(queue, 0));
  if (PyList_GET_SIZE(queue) > 1 && PySequence_DelItem(queue, 0) < 0) Complain();
  return answer;
}

// Whether `answer` is ("error", code); sets the code.
bool IsError(PyObject* answer, uint32_t* error) {
  *error = kNoAnswerError;
  if (!answer) return true;
  if (!PyTuple_Check(answer) || PyTuple_GET_SIZE(answer) != 2 ||
      !PyUnicode_Check(PyTuple_GET_ITEM(answer, 0)) ||
      !PyUnicode_EqualToUTF8(PyTuple_GET_ITEM(answer, 0), "error")) {
    return false;
  }
  *error = static_cast<uint32_t>(PyLong_AsUnsignedLongMask(PyTuple_GET_ITEM(answer, 1)));
  Complain();
  return true;
}

long long AnswerInt(PyObject* answer, long long otherwise) {
  if (!answer || !PyLong_Check(answer)) return otherwise;
  const long long v = PyLong_AsLongLong(answer);
  Complain();
  return v;
}

bool AnswerText(PyObject* answer, Text* out) {
  if (!answer || !PyUnicode_Check(answer)) return false;
  *out = extkit::ToUtf16(answer);
  return true;
}

// A text answer copied as the Windows calls copy into a caller's buffer: the length
// without the NUL when it fits, else the size it needs; an int answer as it is.
uint32_t CopyToBuffer(PyObject* answer, char16_t* buffer, uint32_t size) {
  Text text;
  if (!AnswerText(answer, &text)) return static_cast<uint32_t>(AnswerInt(answer, 0));
  if (text.size() + 1 > size) return static_cast<uint32_t>(text.size() + 1);
  memcpy(buffer, text.data(), text.size() * sizeof(char16_t));
  buffer[text.size()] = u'\0';
  return static_cast<uint32_t>(text.size());
}

// A bytes answer is the table, copied when it fits and asked for with
// ERROR_INSUFFICIENT_BUFFER otherwise; an int answer is the code as it is; (code, size)
// answers the code and sets the size.
uint32_t CopyTable(PyObject* answer, uint8_t* buffer, uint32_t* size) {
  if (answer && PyBytes_Check(answer)) {
    const uint32_t length = static_cast<uint32_t>(PyBytes_GET_SIZE(answer));
    if (length > *size) {
      *size = length;
      return wincore::kErrorInsufficientBuffer;
    }
    memcpy(buffer, PyBytes_AS_STRING(answer), length);
    return 0;
  }
  if (answer && PyTuple_Check(answer) && PyTuple_GET_SIZE(answer) == 2) {
    *size = static_cast<uint32_t>(PyLong_AsUnsignedLongMask(PyTuple_GET_ITEM(answer, 1)));
    Complain();
    return static_cast<uint32_t>(PyLong_AsUnsignedLongMask(PyTuple_GET_ITEM(answer, 0)));
  }
  return static_cast<uint32_t>(AnswerInt(answer, wincore::kErrorNoData));
}

// Operations that answer a status and an int result or fail with a code.
bool ResultOrError(PyObject* answer, int* result, uint32_t* error) {
  if (IsError(answer, error)) return false;
  *result = static_cast<int>(AnswerInt(answer, 0));
  return true;
}

PyObject* ToPython(const Text& text) { return extkit::FromUtf16(text); }
PyObject* ToPython(long long value) { return PyLong_FromLongLong(value); }

// One call of an operation: holds the interpreter lock, records the operation's name
// and arguments, and takes its answer.
struct Call {
  Gil gil;
  Ref answer;

  template <class... Args>
  explicit Call(const char* op, const Args&... args) {
    PyObject* items[] = {PyUnicode_FromString(op), ToPython(args)...};
    Ref call(PyTuple_New(static_cast<Py_ssize_t>(std::size(items))));
    for (size_t i = 0; i < std::size(items); ++i) {
      if (!items[i] || !call) {
        Py_XDECREF(items[i]);
        continue;
      }
      PyTuple_SET_ITEM(call.get(), static_cast<Py_ssize_t>(i), items[i]);
    }
    if (!call || PyErr_Occurred() || PyList_Append(gCalls, call.get()) < 0) Complain();
    answer.reset(Answer(op));
  }
};

}  // namespace

namespace wincore {

intptr_t ShellOpen(const Text& path) {
  Call call("ShellOpen", path);
  return static_cast<intptr_t>(AnswerInt(call.answer.get(), 42));
}

bool UserName(Text* name, uint32_t* error) {
  Call call("UserName");
  return !IsError(call.answer.get(), error) && AnswerText(call.answer.get(), name);
}

bool ForegroundLockTimeout(uint32_t* milliseconds) {
  Call call("ForegroundLockTimeout");
  uint32_t error;
  if (IsError(call.answer.get(), &error)) return false;
  *milliseconds = static_cast<uint32_t>(AnswerInt(call.answer.get(), 0));
  return true;
}

bool SetForegroundLockTimeout(int32_t milliseconds) {
  Call call("SetForegroundLockTimeout", static_cast<long long>(milliseconds));
  return call.answer && PyObject_IsTrue(call.answer.get()) == 1;
}

int IsNT() {
  Call call("IsNT");
  return static_cast<int>(AnswerInt(call.answer.get(), -1));
}

uint32_t SystemDirectory(char16_t* buffer, uint32_t size) {
  Call call("SystemDirectory", static_cast<long long>(size));
  return CopyToBuffer(call.answer.get(), buffer, size);
}

uint32_t WindowsDirectory(char16_t* buffer, uint32_t size) {
  Call call("WindowsDirectory", static_cast<long long>(size));
  return CopyToBuffer(call.answer.get(), buffer, size);
}

int32_t FolderPath(int csidl, Text* path) {
  Call call("FolderPath", static_cast<long long>(csidl));
  if (AnswerText(call.answer.get(), path)) return 0;
  return static_cast<int32_t>(AnswerInt(call.answer.get(), static_cast<int32_t>(0x80004005)));
}

uint32_t LogicalDriveStrings(char16_t* buffer, uint32_t size) {
  Call call("LogicalDriveStrings", static_cast<long long>(size));
  return CopyToBuffer(call.answer.get(), buffer, size);
}

uint32_t DriveType(const Text& root) {
  Call call("DriveType", root);
  return static_cast<uint32_t>(AnswerInt(call.answer.get(), 0));
}

// Answered as (name, serial number, maximum component length, flags, file system).
bool ReadVolumeInformation(const Text& root, VolumeInformation* info) {
  Call call("ReadVolumeInformation", root);
  uint32_t error;
  if (IsError(call.answer.get(), &error)) return false;
  PyObject *name, *fs_name;
  unsigned long serial, max_component, flags;
  if (!PyArg_ParseTuple(call.answer.get(), "UkkkU", &name, &serial, &max_component, &flags,
                        &fs_name)) {
    Complain();
    return false;
  }
  *info = {extkit::ToUtf16(name), static_cast<uint32_t>(serial),
           static_cast<uint32_t>(max_component), static_cast<uint32_t>(flags),
           extkit::ToUtf16(fs_name)};
  return true;
}

uint64_t TotalPhysicalMemory() {
  Call call("TotalPhysicalMemory");
  return static_cast<uint64_t>(AnswerInt(call.answer.get(), 0));
}

uint32_t IfTable(uint8_t* buffer, uint32_t* size) {
  Call call("IfTable", static_cast<long long>(*size));
  return CopyTable(call.answer.get(), buffer, size);
}

uint32_t IpAddrTable(uint8_t* buffer, uint32_t* size) {
  Call call("IpAddrTable", static_cast<long long>(*size));
  return CopyTable(call.answer.get(), buffer, size);
}

uint32_t EnvironmentVariable(const Text& name, char16_t* buffer, uint32_t size) {
  Call call("EnvironmentVariable", name, static_cast<long long>(size));
  return CopyToBuffer(call.answer.get(), buffer, size);
}

bool EnvironmentBlock(Text* block, uint32_t* error) {
  Call call("EnvironmentBlock");
  return !IsError(call.answer.get(), error) && AnswerText(call.answer.get(), block);
}

void Break() { Call call("Break"); }

bool CallPutenv(const Text& assignment, int* result, uint32_t* error) {
  Call call("CallPutenv", assignment);
  return ResultOrError(call.answer.get(), result, error);
}

bool MoveToTrash(const Text& path, int* result, uint32_t* error) {
  Call call("MoveToTrash", path);
  return ResultOrError(call.answer.get(), result, error);
}

bool EnableMinidumps(const Text& directory) {
  Call call("EnableMinidumps", directory);
  return call.answer && PyObject_IsTrue(call.answer.get()) == 1;
}

}  // namespace wincore

namespace {

PyObject* FakeAnswer(PyObject*, PyObject* args) {
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  if (n < 1 || !PyUnicode_Check(PyTuple_GET_ITEM(args, 0))) {
    PyErr_SetString(PyExc_TypeError, "answer(operation, *values)");
    return nullptr;
  }
  PyObject* op = PyTuple_GET_ITEM(args, 0);
  PyObject* queue = nullptr;
  if (PyDict_GetItemRef(gAnswers, op, &queue) < 0) return nullptr;
  Ref held(queue);
  if (!held) {
    held.reset(PyList_New(0));
    if (!held || PyDict_SetItem(gAnswers, op, held.get()) < 0) return nullptr;
  }
  for (Py_ssize_t i = 1; i < n; ++i) {
    if (PyList_Append(held.get(), PyTuple_GET_ITEM(args, i)) < 0) return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* FakeCalls(PyObject*, PyObject*) {
  Ref calls(PySequence_List(gCalls));
  if (!calls || PyList_SetSlice(gCalls, 0, PY_SSIZE_T_MAX, nullptr) < 0) return nullptr;
  return calls.release();
}

PyObject* FakeReset(PyObject*, PyObject*) {
  PyDict_Clear(gAnswers);
  if (PyList_SetSlice(gCalls, 0, PY_SSIZE_T_MAX, nullptr) < 0) return nullptr;
  Py_RETURN_NONE;
}

// dump_name(directory, process_id, year, month, day, hour, minute, second, millisecond)
PyObject* FakeDumpName(PyObject*, PyObject* args) {
  PyObject* directory;
  unsigned int pid;
  wincore::DumpTime t;
  if (!PyArg_ParseTuple(args, "UIHHHHHHH:dump_name", &directory, &pid, &t.year, &t.month, &t.day,
                        &t.hour, &t.minute, &t.second, &t.millisecond)) {
    return nullptr;
  }
  const Text dir = extkit::ToUtf16(directory);
  if (dir.size() >= wincore::kMaxDumpDirectory) {
    PyErr_SetString(PyExc_ValueError, "directory too long");
    return nullptr;
  }
  char16_t name[wincore::kDumpNameCapacity];
  const size_t length = wincore::FormatDumpName(name, dir.c_str(), pid, t);
  return extkit::FromUtf16(name, length);
}

PyMethodDef gFakeFunctions[] = {
    {"dump_name", FakeDumpName, METH_VARARGS, "The crash dump file name of these values."},
    {"answer", FakeAnswer, METH_VARARGS, "Queues answers for an operation."},
    {"calls", FakeCalls, METH_NOARGS, "The calls recorded since the last look."},
    {"reset", FakeReset, METH_NOARGS, "Forgets answers and calls."},
    {nullptr, nullptr, 0, nullptr}};

int FakeBody(PyObject* m) {
  if (winextras::Body(m) < 0) return -1;
  if (!gAnswers && !(gAnswers = PyDict_New())) return -1;
  if (!gCalls && !(gCalls = PyList_New(0))) return -1;
  Ref fake(PyModule_New("_winextras_fake.fake"));
  if (!fake || PyModule_AddFunctions(fake.get(), gFakeFunctions) < 0) return -1;
  return PyModule_AddObjectRef(m, "fake", fake.get());
}

}  // namespace

EXTKIT_MODULE(_winextras_fake, "_winextras_fake", FakeBody)
