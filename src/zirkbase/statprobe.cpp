// zirkbase.statprobe: batched file status and recursive directory listing.
#include "zirkbase/statprobe.h"

#include <string>

#include "extkit/methods.h"
#include "extkit/module.h"
#include "extkit/textarg.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#endif

namespace statprobe {
namespace {

using extkit::Ref;

PyObject* gStatName;  // "stat", the module attribute looked up at every use

PyObject* ArgAsUnicode(PyObject* arg) { return extkit::TextArgAsUnicode(arg); }

// Turns a file_seq or old_val_seq argument into a list: the list itself, or a new
// list of any other sequence's items.
PyObject* SeqArgAsList(PyObject* seq, const char* name) {
  if (!PySequence_Check(seq)) {
    PyErr_Format(PyExc_TypeError, "%s must be a sequence", name);
    return nullptr;
  }
  if (PyList_Check(seq)) return Py_NewRef(seq);
  return PySequence_List(seq);
}

PyObject* StatPathname(PyObject* module, PyObject* pathname, PyObject* result_spec);

// Behind both stat functions: one value per name, or with an old list the
// (name, new value, old value) triples of the names whose value changed.  The lists
// are read by index at each step, since a stat replacement or a comparison may run
// Python code that changes them.
PyObject* StatListImpl(PyObject* module, PyObject* file_seq, PyObject* value_spec,
                       PyObject* def_value, PyObject* old_val_seq) {
  Ref files(SeqArgAsList(file_seq, "file_seq"));
  if (!files) return nullptr;
  Ref old_values;
  if (old_val_seq) {
    old_values.reset(SeqArgAsList(old_val_seq, "old_val_seq"));
    if (!old_values) return nullptr;
  }
  Ref result(PyList_New(0));
  if (!result) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(files.get()); ++i) {
    Ref name = Ref::borrow(PyList_GET_ITEM(files.get(), i));
    if (!PyUnicode_Check(name.get()) && !PyBytes_Check(name.get())) {
      PyErr_SetString(PyExc_TypeError, "every element of seq must be a string");
      return nullptr;
    }
    Ref value(StatPathname(module, name.get(), value_spec));
    if (!value) return nullptr;
    if (value.get() == Py_None) value = Ref::borrow(def_value);
    if (!old_values) {
      if (PyList_Append(result.get(), value.get()) < 0) return nullptr;
      continue;
    }
    Ref old_value = Ref::borrow(i < PyList_GET_SIZE(old_values.get())
                                    ? PyList_GET_ITEM(old_values.get(), i)
                                    : def_value);
    const int differs = PyObject_RichCompareBool(value.get(), old_value.get(), Py_NE);
    if (differs < 0) return nullptr;
    if (!differs) continue;
    Ref triple(PyTuple_Pack(3, name.get(), value.get(), old_value.get()));
    if (!triple || PyList_Append(result.get(), triple.get()) < 0) return nullptr;
  }
  return result.release();
}

#ifndef _WIN32

// ---------------------------------------------------------------------------
// POSIX: file status through the interpreter's os.stat.

// The interpreter's file system encoding, read at load; names are converted with
// strict errors (not the interpreter's own surrogateescape).
std::string gFsEncoding;
bool gFsEncodingIsUtf8;

// A name in the file system encoding.  For UTF-8 the bytes are the str's own cached
// form and a bytes object is made only when one is needed.
struct EncodedName {
  Ref text;
  Ref bytes;
  const char* data = nullptr;
  Py_ssize_t size = 0;

  bool HasNul() const { return memchr(data, '\0', static_cast<size_t>(size)) != nullptr; }
  PyObject* AsBytes() {
    if (!bytes) bytes.reset(PyBytes_FromStringAndSize(data, size));
    return bytes.get();
  }
};

bool ArgAsFileSystemEncoded(PyObject* arg, EncodedName* out) {
  out->text.reset(ArgAsUnicode(arg));
  if (!out->text) return false;
  if (gFsEncodingIsUtf8) {
    out->data = PyUnicode_AsUTF8AndSize(out->text.get(), &out->size);
    return out->data != nullptr;
  }
  out->bytes.reset(PyUnicode_AsEncodedString(out->text.get(), gFsEncoding.c_str(), "strict"));
  if (!out->bytes) return false;
  out->data = PyBytes_AS_STRING(out->bytes.get());
  out->size = PyBytes_GET_SIZE(out->bytes.get());
  return true;
}

// A directory entry's name as str, or null without an exception when the name is not
// valid in the file system encoding.
PyObject* DecodeEntryName(const char* name, size_t length) {
  PyObject* text =
      gFsEncodingIsUtf8
          ? PyUnicode_DecodeUTF8(name, static_cast<Py_ssize_t>(length), "strict")
          : PyUnicode_Decode(name, static_cast<Py_ssize_t>(length), gFsEncoding.c_str(), "strict");
  if (!text && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) PyErr_Clear();
  return text;
}

PyObject* gOsStat;  // os.stat as read at load

// The access, modification and change times of a struct stat, with their nanoseconds.
#ifdef __APPLE__
#define STATPROBE_TIME(st, which) (st).st_##which##timespec
#else
#define STATPROBE_TIME(st, which) (st).st_##which##tim
#endif

// os.stat through the module attribute: the stat result, None when it raised OSError.
PyObject* CallOsStat(PyObject* stat, EncodedName& name) {
  PyObject* bytes = name.AsBytes();
  if (!bytes) return nullptr;
  PyObject* result = PyObject_CallOneArg(stat, bytes);
  if (!result && PyErr_ExceptionMatches(PyExc_OSError)) {
    PyErr_Clear();
    return Py_NewRef(Py_None);
  }
  return result;
}

// An item of a stat result: index 8 gives its st_mtime, any other its tuple item.
PyObject* GetValueForIndex(PyObject* stat_result, Py_ssize_t index) {
  if (index == 8) return PyObject_GetAttrString(stat_result, "st_mtime");
  return PySequence_GetItem(stat_result, index);
}

// The same item from the system's status of the file, as os.stat gives it: while the
// module's stat is os.stat itself, the system's answer stands for its result and the
// file is not asked twice.
PyObject* GetValueForIndex(const struct stat& st, Py_ssize_t index) {
  constexpr Py_ssize_t kItems = 10;
  if (index < 0) index += kItems;
  // os.stat's forms of the ids: all bits set stands for "none" and reads as -1.
  auto id = [](auto value) {
    return value == static_cast<decltype(value)>(-1)
               ? PyLong_FromLong(-1)
               : PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value));
  };
  switch (index) {
    case 0: return PyLong_FromLong(static_cast<long>(st.st_mode));
    case 1: return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(st.st_ino));
    case 2: return id(st.st_dev);
    case 3: return PyLong_FromLong(static_cast<long>(st.st_nlink));
    case 4: return id(st.st_uid);
    case 5: return id(st.st_gid);
    case 6: return PyLong_FromLongLong(static_cast<long long>(st.st_size));
    case 7: return PyLong_FromLongLong(static_cast<long long>(STATPROBE_TIME(st, a).tv_sec));
    case 8:
      return PyFloat_FromDouble(static_cast<double>(STATPROBE_TIME(st, m).tv_sec) +
                                static_cast<double>(STATPROBE_TIME(st, m).tv_nsec) * 1e-9);
    case 9: return PyLong_FromLongLong(static_cast<long long>(STATPROBE_TIME(st, c).tv_sec));
    default:
      PyErr_SetString(PyExc_IndexError, "tuple index out of range");
      return nullptr;
  }
}

template <class Status>
PyObject* GetValue(const Status& status, PyObject* spec) {
  if (PyLong_Check(spec)) {
    const Py_ssize_t index = PyLong_AsSsize_t(spec);
    if (index == -1 && PyErr_Occurred()) return nullptr;
    return GetValueForIndex(status, index);
  }
  if (!PyTuple_Check(spec)) {
    PyErr_SetString(PyExc_TypeError, "Invalid return value specification");
    return nullptr;
  }
  return ValuesForTuple(spec, [&status](PyObject* item) { return GetValue(status, item); });
}

// The value of one name, or None when its status cannot be read.  A name the system
// cannot stat (a name holding a NUL byte names no file) never reaches the interpreter.
PyObject* StatPathname(PyObject* module, PyObject* pathname, PyObject* result_spec) {
  EncodedName name;
  if (!ArgAsFileSystemEncoded(pathname, &name)) return nullptr;
  if (name.HasNul()) return Py_NewRef(Py_None);
  struct stat st;
  int rc;
  Py_BEGIN_ALLOW_THREADS
  rc = stat(name.data, &st);
  Py_END_ALLOW_THREADS
  if (rc != 0) return Py_NewRef(Py_None);
  Ref stat_fn(PyObject_GetAttr(module, gStatName));
  if (!stat_fn) return nullptr;
  if (stat_fn.get() == gOsStat) return GetValue(st, result_spec);
  Ref stat_result(CallOsStat(stat_fn.get(), name));
  if (!stat_result || stat_result.get() == Py_None) return stat_result.release();
  return GetValue(stat_result.get(), result_spec);
}

bool IsSpecialName(const char* name) {
  return name[0] == '\0' || (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')));
}

// The full name of an entry: the directory's name as given and "/" (`dir_prefix`),
// then the entry's name; null without an exception for a name that cannot be decoded.
PyObject* AppendFileSystemNameToDir(PyObject* dir_prefix, const char* name, size_t length) {
  Ref decoded(DecodeEntryName(name, length));
  if (!decoded) return nullptr;
  return PyUnicode_Concat(dir_prefix, decoded.get());
}

// Writes one line to sys.stdout, when there is one.
int WriteStdout(PyObject* line) {
  Ref out(extkit::SysStream("stdout"));
  return out ? PyFile_WriteObject(line, out.get(), Py_PRINT_RAW) : 0;
}

// 1 for a directory, 0 for anything else, -1 with an exception.  An entry of another
// kind than directory or regular file (a link, or a file system that does not say) is
// classified by the status of what it names.
int IsDir(const dirent* entry, const std::string& joined) {
  if (entry->d_type == DT_DIR) return 1;
  if (entry->d_type == DT_REG) return 0;
  struct stat st;
  if (stat(joined.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 1 : 0;
  if (errno == ENOENT) return 0;
  Ref line(PyUnicode_FromFormat("failed stat in statprobe.IsDir: errno = %d, filename = %s\n",
                                errno, joined.c_str()));
  if (!line || WriteStdout(line.get()) < 0) return -1;
  return 0;
}

struct DirCloser {
  DIR* dir;
  ~DirCloser() {
    if (dir) closedir(dir);
  }
};

int AddDirContentsToList(PyObject* pathname, const std::string& encoded, PyObject* files,
                         PyObject* dirs, int recursive) {
  DirCloser dir{encoded.find('\0') == std::string::npos ? opendir(encoded.c_str()) : nullptr};
  if (!dir.dir) {
    PyErr_Format(PyExc_OSError, "Cannot read directory: %s", encoded.c_str());
    return -1;
  }
  Ref prefix(PyUnicode_FromFormat("%U/", pathname));
  if (!prefix || Py_EnterRecursiveCall(" while listing a directory")) return -1;
  int rc = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir.dir);
    if (!entry) {
      if (errno != 0) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, pathname);
        rc = -1;
      }
      break;
    }
    if (IsSpecialName(entry->d_name)) continue;
    const size_t length = strlen(entry->d_name);
    Ref full(AppendFileSystemNameToDir(prefix.get(), entry->d_name, length));
    if (!full) {
      if (PyErr_Occurred()) {
        rc = -1;
        break;
      }
      continue;
    }
    std::string joined;
    joined.reserve(encoded.size() + 1 + length);
    joined.append(encoded).append(1, '/').append(entry->d_name, length);
    const int is_dir = IsDir(entry, joined);
    if (is_dir < 0 || PyList_Append(is_dir ? dirs : files, full.get()) < 0) {
      rc = -1;
      break;
    }
    if (!is_dir || !recursive) continue;
    struct stat st;
    if (lstat(joined.c_str(), &st) != 0) {
      // It went away since it was listed.
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, full.get());
      rc = -1;
      break;
    }
    if (S_ISLNK(st.st_mode)) continue;
    if (AddDirContentsToList(full.get(), joined, files, dirs, recursive) < 0) {
      rc = -1;
      break;
    }
  }
  Py_LeaveRecursiveCall();
  return rc;
}

int ListInto(PyObject* pathname, PyObject* files, PyObject* dirs, int recursive, PyObject*,
             PyObject*) {
  EncodedName encoded;
  if (!ArgAsFileSystemEncoded(pathname, &encoded)) return -1;
  return AddDirContentsToList(pathname, std::string(encoded.data, static_cast<size_t>(encoded.size)),
                              files, dirs, recursive);
}

int ReadFileSystemEncoding() {
  Ref sys(PyImport_ImportModule("sys"));
  if (!sys) return -1;
  Ref name(PyObject_CallMethod(sys.get(), "getfilesystemencoding", nullptr));
  if (!name) return -1;
  const char* text = PyUnicode_AsUTF8(name.get());
  if (!text) return -1;
  gFsEncoding = text;
  Ref normalised(PyObject_CallMethod(name.get(), "lower", nullptr));
  if (!normalised) return -1;
  gFsEncodingIsUtf8 = PyUnicode_EqualToUTF8(normalised.get(), "utf-8") ||
                      PyUnicode_EqualToUTF8(normalised.get(), "utf8");
  return 0;
}

#else  // _WIN32

// ---------------------------------------------------------------------------
// Windows: file status from the file's attribute data and the directory search.

const wchar_t* Wide(const std::u16string& text) {
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

PyObject* StatPathname(PyObject*, PyObject* pathname, PyObject* result_spec) {
  Ref text(ArgAsUnicode(pathname));
  if (!text) return nullptr;
  const std::u16string name = extkit::ToUtf16(text.get());
  WIN32_FILE_ATTRIBUTE_DATA data;
  BOOL ok;
  Py_BEGIN_ALLOW_THREADS
  ok = GetFileAttributesExW(Wide(name), GetFileExInfoStandard, &data);
  Py_END_ALLOW_THREADS
  if (!ok) return Py_NewRef(Py_None);
  return WinValue(FromAttributeData(data), result_spec);
}

int AddDirContentsToList(PyObject* pathname, PyObject* files, PyObject* dirs, int recursive,
                         PyObject* stat_cache, PyObject* stat_spec) {
  if (Py_EnterRecursiveCall(" while listing a directory")) return -1;
  const uint32_t result = WinForEachEntry(
      extkit::ToUtf16(pathname), [&](const char16_t* name, size_t length, const WinFileData& d) {
        Ref entry(extkit::FromUtf16(name, length));
        if (!entry) return false;
        Ref full(PyUnicode_FromFormat("%U\\%U", pathname, entry.get()));
        if (!full) return false;
        const bool is_dir = (d.attributes & kAttrDirectory) != 0;
        if (PyList_Append(is_dir ? dirs : files, full.get()) < 0) return false;
        if (recursive && WinEntersDirectory(d.attributes) &&
            AddDirContentsToList(full.get(), files, dirs, recursive, stat_cache, stat_spec) < 0) {
          return false;
        }
        return WinStoreInCache(stat_cache, stat_spec, full.get(), d) == 0;
      });
  Py_LeaveRecursiveCall();
  if (result == 0) return 0;
  if (result != kStoppedByEntry) PyErr_SetFromWindowsErr(static_cast<int>(result));
  return -1;
}

int ListInto(PyObject* pathname, PyObject* files, PyObject* dirs, int recursive,
             PyObject* stat_cache, PyObject* stat_spec) {
  return AddDirContentsToList(pathname, files, dirs, recursive, stat_cache, stat_spec);
}

#endif  // _WIN32

// ---------------------------------------------------------------------------
// Module functions.

PyObject* ListFilesAndDirs(PyObject*, PyObject* pathname_arg, int recursive,
                           PyObject* stat_cache, PyObject* stat_spec) {
  Ref pathname(ArgAsUnicode(pathname_arg));
  if (!pathname) return nullptr;
  Ref files(PyList_New(0));
  Ref dirs(PyList_New(0));
  if (!files || !dirs ||
      ListInto(pathname.get(), files.get(), dirs.get(), recursive, stat_cache, stat_spec) < 0) {
    return nullptr;
  }
  return PyTuple_Pack(2, files.get(), dirs.get());
}

PyObject* StatFileSeq(PyObject* module, PyObject* file_seq, PyObject* value_spec,
                      PyObject* def_value) {
  return StatListImpl(module, file_seq, value_spec, def_value, nullptr);
}

PyObject* StatAndCompareFileSeq(PyObject* module, PyObject* file_seq, PyObject* value_spec,
                                PyObject* def_value, PyObject* old_val_seq) {
  return StatListImpl(module, file_seq, value_spec, def_value, old_val_seq);
}

// Each takes its arguments by position only.
using extkit::Arg;
using extkit::AsObject;
using extkit::Method;
using extkit::NoKeywords;

PyMethodDef gFunctions[] = {
    Method<ListFilesAndDirs, "ListFilesAndDirs", AsObject<>, NoKeywords, Arg<"pathname">,
           Arg<"recursive", extkit::Int>, extkit::Opt<"stat_cache">, extkit::Opt<"stat_spec">>::
        Def("ListFilesAndDirs(pathname, recursive[, stat_cache, stat_spec]) -> (files, dirs)\n"
            "The full names of the files and of the directories under pathname."),
    Method<StatFileSeq, "StatFileSeq", AsObject<>, NoKeywords, Arg<"file_seq">,
           Arg<"value_spec">, Arg<"def_value">>::
        Def("StatFileSeq(file_seq, value_spec, def_value) -> list\n"
            "The status value of each name; def_value for a name whose status cannot be read."),
    Method<StatAndCompareFileSeq, "StatAndCompareFileSeq", AsObject<>, NoKeywords,
           Arg<"file_seq">, Arg<"value_spec">, Arg<"def_value">, Arg<"old_val_seq">>::
        Def("StatAndCompareFileSeq(file_seq, value_spec, def_value, old_val_seq) -> list\n"
            "(name, new value, old value) for each name whose value differs from its old one."),
    extkit::kEndMethods};

int Body(PyObject* m) {
  if (!gStatName) {
    gStatName = PyUnicode_InternFromString("stat");
    if (!gStatName) return -1;
  }
#ifndef _WIN32
  if (ReadFileSystemEncoding() < 0) return -1;
#endif
  if (PyModule_AddFunctions(m, gFunctions) < 0) return -1;
  Ref os(PyImport_ImportModule("os"));
  if (!os) return -1;
  for (const char* name : {"stat", "lstat"}) {
    Ref fn(PyObject_GetAttrString(os.get(), name));
    if (!fn || PyModule_AddObjectRef(m, name, fn.get()) < 0) return -1;
#ifndef _WIN32
    if (strcmp(name, "stat") == 0) extkit::SetField(gOsStat, fn.get());
#endif
  }
  return 0;
}

}  // namespace
}  // namespace statprobe

EXTKIT_MODULE(statprobe, "zirkbase.statprobe", statprobe::Body)
