// zirkutils.winextras: the Python layer over the Windows operations of wincores.h.
// It parses arguments, converts text to and from UTF-16, applies the buffer sizing
// rules of the Windows calls and shapes their results; the operations do the calls.
#include "zirkutils/winextras.h"

#include <cstring>
#include <new>
#include <vector>

#include "extkit/methods.h"
#include "extkit/module.h"
#include "extkit/textarg.h"
#include "zirkutils/wincores.h"

namespace winextras {
namespace {

using extkit::Ref;
using wincore::Text;

constexpr uint32_t kPathBuffer = 260;
constexpr uint32_t kDriveStringsBuffer = 2048;
constexpr int kCsidlFlagCreate = 0x8000;

// OSError from a Windows error code.
PyObject* RaiseWindowsError(uint32_t code) {
#ifdef _WIN32
  PyErr_SetFromWindowsErr(static_cast<int>(code));
#else
  // The layer's tests: the code where Windows puts winerror, the fourth argument.
  Ref args(Py_BuildValue("(isOk)", 0, "Windows error", Py_None, static_cast<unsigned long>(code)));
  if (args) PyErr_SetObject(PyExc_OSError, args.get());
#endif
  return nullptr;
}

PyObject* RaiseFailed(const char* message) {
  PyErr_SetString(PyExc_OSError, message);
  return nullptr;
}

// A text argument (str, or bytes holding UTF-8) as UTF-16.
bool TextArg(PyObject* arg, Text* out) {
  Ref text(extkit::TextArgAsUnicode(arg));
  if (!text) return false;
  *out = extkit::ToUtf16(text.get());
  return true;
}

// The first argument of a call parsed with "s": the str itself, which the parser has
// checked, in UTF-16.
Text StrArg(PyObject* args) { return extkit::ToUtf16(PyTuple_GET_ITEM(args, 0)); }

PyObject* Py_ShellExecute(PyObject*, PyObject* args) {
  PyObject* path_arg;
  if (!PyArg_ParseTuple(args, "O:ShellExecute", &path_arg)) return nullptr;
  Text path;
  if (!TextArg(path_arg, &path)) return nullptr;
  intptr_t result;
  Py_BEGIN_ALLOW_THREADS
  result = wincore::ShellOpen(path);
  Py_END_ALLOW_THREADS
  if (result > 32) Py_RETURN_NONE;
  if (result == 0) return PyErr_NoMemory();
  return RaiseWindowsError(static_cast<uint32_t>(result));
}

PyObject* Py_GetUserName(PyObject*, PyObject*, PyObject*) {
  Text name;
  uint32_t error;
  if (!wincore::UserName(&name, &error)) {
    if (!PyErr_Occurred()) RaiseFailed("Unable to get user name");
    return nullptr;
  }
  return extkit::FromUtf16(name);
}

PyObject* Py_GetFGLockTimeout(PyObject*, PyObject*, PyObject*) {
  uint32_t milliseconds;
  if (!wincore::ForegroundLockTimeout(&milliseconds)) return PyLong_FromLong(-1);
  return PyLong_FromUnsignedLong(milliseconds);
}

PyObject* Py_SetFGLockTimeout(PyObject*, PyObject* args) {
  int milliseconds;
  if (!PyArg_ParseTuple(args, "i:winextras_SetFGLockTimeout", &milliseconds)) return nullptr;
  return PyLong_FromLong(wincore::SetForegroundLockTimeout(milliseconds) ? 1 : 0);
}

PyObject* Py_IsNT(PyObject*, PyObject* args) {
  if (!PyArg_ParseTuple(args, ":IsNT")) return nullptr;
  const int nt = wincore::IsNT();
  if (nt < 0) {
    PyErr_SetString(PyExc_RuntimeError, "GetVersionEx win32 api failed");
    return nullptr;
  }
  return PyBool_FromLong(nt);
}

// A directory name read into a buffer of kPathBuffer units: an answer of 0, or one
// that does not fit, is a failure.
PyObject* DirectoryCall(PyObject* args, const char* format, uint32_t (*call)(char16_t*, uint32_t),
                        const char* failure) {
  if (!PyArg_ParseTuple(args, format)) return nullptr;
  char16_t buffer[kPathBuffer];
  const uint32_t length = call(buffer, kPathBuffer);
  if (length == 0 || length >= kPathBuffer) return RaiseFailed(failure);
  return extkit::FromUtf16(buffer, length);
}

PyObject* Py_GetSystemDirectory(PyObject*, PyObject* args) {
  return DirectoryCall(args, ":GetSystemDirectory", wincore::SystemDirectory,
                       "GetSystemDirectory win32 api failed");
}

PyObject* Py_GetWindowsDirectory(PyObject*, PyObject* args) {
  return DirectoryCall(args, ":GetWindowsDirectory", wincore::WindowsDirectory,
                       "GetWindowsDirectory win32 api failed");
}

PyObject* Py_SHGetFolderPath(PyObject*, PyObject* args) {
  int csidl, create;
  if (!PyArg_ParseTuple(args, "ii:SHGetFolderPath", &csidl, &create)) return nullptr;
  Text path;
  if (wincore::FolderPath(create ? csidl | kCsidlFlagCreate : csidl, &path) != 0) {
    return RaiseFailed("SHGetFolderPath win32 api failed");
  }
  return extkit::FromUtf16(path);
}

PyObject* Py_GetLogicalDriveStrings(PyObject*, PyObject*, PyObject*) {
  char16_t buffer[kDriveStringsBuffer];
  const uint32_t length = wincore::LogicalDriveStrings(buffer, kDriveStringsBuffer);
  if (length == 0 || length >= kDriveStringsBuffer) {
    return RaiseFailed("GetLogicalDriveStrings win32 api failed");
  }
  Ref drives(PyList_New(0));
  if (!drives) return nullptr;
  // Each root is closed by a NUL.
  for (uint32_t start = 0, i = 0; i < length; ++i) {
    if (buffer[i] != u'\0') continue;
    Ref root(extkit::FromUtf16(buffer + start, i - start));
    if (!root || PyList_Append(drives.get(), root.get()) < 0) return nullptr;
    start = i + 1;
  }
  return drives.release();
}

PyObject* Py_GetDriveType(PyObject*, PyObject* args) {
  const char* root;
  if (!PyArg_ParseTuple(args, "s:GetDriveType", &root)) return nullptr;
  return PyLong_FromUnsignedLong(wincore::DriveType(StrArg(args)));
}

PyObject* Py_GetVolumeInformation(PyObject*, PyObject* args) {
  PyObject* root_arg;
  if (!PyArg_ParseTuple(args, "O:GetVolumeInformation", &root_arg)) return nullptr;
  Text root;
  if (!TextArg(root_arg, &root)) return nullptr;
  wincore::VolumeInformation info;
  if (!wincore::ReadVolumeInformation(root, &info)) {
    return RaiseFailed("GetVolumeInformation win32 api failed");
  }
  Ref name(extkit::FromUtf16(info.name));
  if (!name) return nullptr;
  Ref file_system(extkit::FromUtf16(info.file_system_name));
  if (!file_system) return nullptr;
  // The numbers as signed 32-bit values.
  return Py_BuildValue("[OlllO]", name.get(), static_cast<long>(static_cast<int32_t>(info.serial_number)),
                       static_cast<long>(static_cast<int32_t>(info.max_component_length)),
                       static_cast<long>(static_cast<int32_t>(info.file_system_flags)),
                       file_system.get());
}

PyObject* Py_GetMemorySize(PyObject*, PyObject*, PyObject*) {
  return PyLong_FromUnsignedLongLong(wincore::TotalPhysicalMemory());
}

uint32_t ReadU32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// One of the IP helper tables: a buffer for one row, then one more call with the size
// the table needs.  Empty (no rows) when there is no data.
bool ReadTable(uint32_t (*call)(uint8_t*, uint32_t*), uint32_t row_size, const char* name,
               std::vector<uint8_t>* table, uint32_t* rows) {
  *rows = 0;
  uint32_t size = wincore::kTableFirstRow + row_size;
  uint32_t code;
  try {
    table->assign(size, 0);
    code = call(table->data(), &size);
    if (code == wincore::kErrorInsufficientBuffer) {
      table->assign(size, 0);
      code = call(table->data(), &size);
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  if (code == wincore::kErrorNoData) return true;
  if (code != 0) {
    PyErr_Format(PyExc_RuntimeError, "%s api failed with a return value of %i", name,
                 static_cast<int>(code));
    return false;
  }
  if (table->size() < wincore::kTableFirstRow) return true;
  const uint32_t count = ReadU32(table->data());
  if (count > (table->size() - wincore::kTableFirstRow) / row_size) {
    PyErr_Format(PyExc_RuntimeError, "%s api answered more rows than its buffer holds", name);
    return false;
  }
  *rows = count;
  return true;
}

template <class BuildRow>
PyObject* TableCall(uint32_t (*call)(uint8_t*, uint32_t*), uint32_t row_size, const char* name,
                    BuildRow build_row) {
  std::vector<uint8_t> table;
  uint32_t rows;
  if (!ReadTable(call, row_size, name, &table, &rows)) return nullptr;
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (uint32_t i = 0; i < rows; ++i) {
    Ref row(build_row(table.data() + wincore::kTableFirstRow + i * row_size));
    if (!row || PyList_Append(list.get(), row.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* Py_GetIfTable() {
  return TableCall(wincore::IfTable, wincore::kIfRowSize, "GetIfTable", [](const uint8_t* row) {
    return Py_BuildValue("{sisy#}", "Type", static_cast<int>(ReadU32(row + wincore::kIfRowType)),
                         "Address", row + wincore::kIfRowPhysAddr,
                         static_cast<Py_ssize_t>(wincore::kPhysAddrLength));
  });
}

PyObject* Py_GetIpAddrTable() {
  return TableCall(wincore::IpAddrTable, wincore::kIpAddrRowSize, "GetIpAddrTable",
                   [](const uint8_t* row) {
                     uint16_t type;
                     memcpy(&type, row + wincore::kIpAddrRowType, sizeof type);
                     return Py_BuildValue(
                         "{sy#sy#sHsi}", "IP Number", row + wincore::kIpAddrRowAddr,
                         static_cast<Py_ssize_t>(4), "Mask", row + wincore::kIpAddrRowMask,
                         static_cast<Py_ssize_t>(4), "Type", type, "Interface #",
                         static_cast<int>(ReadU32(row + wincore::kIpAddrRowIndex)));
                   });
}

PyObject* Py_GetEnvironmentVariable(PyObject*, PyObject* args) {
  PyObject *name_arg, *default_value = Py_None;
  if (!PyArg_ParseTuple(args, "O|O:GetEnvironmentVariable", &name_arg, &default_value)) {
    return nullptr;
  }
  Text name;
  if (!TextArg(name_arg, &name)) return nullptr;
  std::u16string value(kPathBuffer, u'\0');
  uint32_t length = wincore::EnvironmentVariable(name, value.data(), kPathBuffer);
  if (length >= kPathBuffer) {
    // The answer is the size the value needs.
    const uint32_t size = length;
    value.assign(size, u'\0');
    length = wincore::EnvironmentVariable(name, value.data(), size);
    if (length >= size) return RaiseFailed("GetEnvironmentVariable win32 api failed");
  }
  if (length == 0) return Py_NewRef(default_value);
  return extkit::FromUtf16(value.data(), length);
}

PyObject* Py_GetEnvironmentStrings(PyObject*, PyObject* args) {
  if (!PyArg_ParseTuple(args, ":GetEnvironmentStrings")) return nullptr;
  Text block;
  uint32_t error;
  if (!wincore::EnvironmentBlock(&block, &error)) {
    return RaiseFailed("GetEnvironmentStrings win32 api failed");
  }
  return extkit::FromUtf16(block);
}

PyObject* Py_DebugBreak(PyObject*, PyObject* args) {
  if (!PyArg_ParseTuple(args, ":DebugBreak")) return nullptr;
  wincore::Break();
  Py_RETURN_NONE;
}

// An operation on the str argument of a call parsed with `format` ("s:..."), giving an
// int result or failing with a Windows error code.
PyObject* StrCall(PyObject* args, const char* format,
                  bool (*call)(const Text&, int* result, uint32_t* error)) {
  const char* text;
  if (!PyArg_ParseTuple(args, format, &text)) return nullptr;
  int result;
  uint32_t error;
  if (!call(StrArg(args), &result, &error)) return RaiseWindowsError(error);
  return PyLong_FromLong(result);
}

PyObject* Py_CallPutenvInMsvcrt(PyObject*, PyObject* args) {
  return StrCall(args, "s:CallPutenvInMsvcrt", wincore::CallPutenv);
}

PyObject* Py_MoveToTrash(PyObject*, PyObject* args) {
  return StrCall(args, "s:WrapMoveToTrash", wincore::MoveToTrash);
}

PyObject* Py_EnableMinidumps(PyObject*, PyObject* args) {
  PyObject* directory;
  if (!PyArg_ParseTuple(args, "U:EnableMinidumps", &directory)) return nullptr;
  const Text text = extkit::ToUtf16(directory);
  // A NUL would end the directory early, as Python's path functions refuse it.
  if (text.find(u'\0') != text.npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null character");
    return nullptr;
  }
  if (text.size() >= wincore::kMaxDumpDirectory) {
    PyErr_SetString(PyExc_ValueError, "minidump directory path too long");
    return nullptr;
  }
  return PyBool_FromLong(wincore::EnableMinidumps(text));
}

PyObject* Py_GetBytesAllocated() { return PyLong_FromLong(0); }

// Functions that take any arguments and ignore them.
#define WINEXTRAS_ANY_ARGS(name, fn, doc) \
  {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_VARARGS | METH_KEYWORDS, doc}

// The rows that parse a tuple stay on the interpreter's own tuple parser: a wrong call is
// worded as that parser words it ("IsNT() takes exactly 0 arguments (1 given)", "takes
// at most 2 arguments"), its format's name may differ from the function's
// ("winextras_SetFGLockTimeout()"), its conversions refuse in their own words, and
// callers and tests read those messages.  The shared declarations word a wrong call
// their own way, so they serve the functions without parameters, whose wrong calls the
// interpreter refuses for both.
PyMethodDef gFunctions[] = {
    {"ShellExecute", Py_ShellExecute, METH_VARARGS, "Opens a file with its default verb."},
    WINEXTRAS_ANY_ARGS("GetUserName", Py_GetUserName, "The name of the current user."),
    WINEXTRAS_ANY_ARGS("GetFGLockTimeout", Py_GetFGLockTimeout,
                       "The foreground lock timeout in milliseconds, -1 when unknown."),
    {"SetFGLockTimeout", Py_SetFGLockTimeout, METH_VARARGS,
     "Sets the foreground lock timeout in milliseconds; 1 on success, 0 on failure."},
    {"IsNT", Py_IsNT, METH_VARARGS, "Whether the system is of the NT platform."},
    {"GetSystemDirectory", Py_GetSystemDirectory, METH_VARARGS, "The system directory."},
    {"GetWindowsDirectory", Py_GetWindowsDirectory, METH_VARARGS, "The Windows directory."},
    {"SHGetFolderPath", Py_SHGetFolderPath, METH_VARARGS,
     "SHGetFolderPath(csidl, create) -> the shell folder's path, created when create is set."},
    WINEXTRAS_ANY_ARGS("GetLogicalDriveStrings", Py_GetLogicalDriveStrings,
                       "The root of every drive."),
    {"GetDriveType", Py_GetDriveType, METH_VARARGS, "The type code of the drive with this root."},
    {"GetVolumeInformation", Py_GetVolumeInformation, METH_VARARGS,
     "[volume name, serial number, maximum component length, flags, file system name]"},
    WINEXTRAS_ANY_ARGS("GetMemorySize", Py_GetMemorySize, "The physical memory in bytes."),
    extkit::Function<Py_GetIfTable, "GetIfTable", extkit::AsObject<>>::NoArgsDef(
        "One dict per network interface: its \"Type\" and physical \"Address\"."),
    extkit::Function<Py_GetIpAddrTable, "GetIpAddrTable", extkit::AsObject<>>::NoArgsDef(
        "One dict per address: \"IP Number\", \"Mask\", \"Type\" and \"Interface #\"."),
    {"GetEnvironmentVariable", Py_GetEnvironmentVariable, METH_VARARGS,
     "GetEnvironmentVariable(name[, default]) -> the value, or default when unset or empty."},
    {"GetEnvironmentStrings", Py_GetEnvironmentStrings, METH_VARARGS,
     "The environment block, each name=value followed by a NUL."},
    {"DebugBreak", Py_DebugBreak, METH_VARARGS, "Breaks into a debugger."},
    {"CallPutenvInMsvcrt", Py_CallPutenvInMsvcrt, METH_VARARGS,
     "Sets name=value in the environment of the loaded C runtime library."},
    {"MoveToTrash", Py_MoveToTrash, METH_VARARGS,
     "Moves a file or directory to the recycle bin; 0 on success."},
    {"EnableMinidumps", Py_EnableMinidumps, METH_VARARGS,
     "Writes a minidump into this directory when the process meets a fatal exception; "
     "whether dumps can be written."},
    extkit::Function<Py_GetBytesAllocated, "GetBytesAllocated", extkit::AsObject<>>::NoArgsDef(
        "Always 0."),
    extkit::kEndMethods};

#undef WINEXTRAS_ANY_ARGS

struct Constant {
  const char* name;
  long value;
};

constexpr Constant kConstants[] = {
    {"CSIDL_APPDATA", 26},       {"CSIDL_LOCAL_APPDATA", 28},      {"MIB_IF_TYPE_OTHER", 1},
    {"MIB_IF_TYPE_ETHERNET", 6}, {"MIB_IF_TYPE_TOKENRING", 9},     {"MIB_IF_TYPE_FDDI", 15},
    {"MIB_IF_TYPE_PPP", 23},     {"MIB_IF_TYPE_LOOPBACK", 24},     {"MIB_IF_TYPE_SLIP", 28},
    {"MIB_IPADDR_PRIMARY", 1},   {"MIB_IPADDR_DYNAMIC", 4},        {"MIB_IPADDR_DISCONNECTED", 8},
    {"MIB_IPADDR_DELETED", 64},  {"MIB_IPADDR_TRANSIENT", 128},
};

}  // namespace

int Body(PyObject* m) {
  if (PyModule_AddFunctions(m, gFunctions) < 0) return -1;
  for (const Constant& c : kConstants) {
    if (PyModule_AddIntConstant(m, c.name, c.value) < 0) return -1;
  }
  return 0;
}

}  // namespace winextras

EXTKIT_MODULE(winextras, "zirkutils.winextras", winextras::Body)
