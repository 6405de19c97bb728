// zirkbase.statprobe: the status of many files in one call, the names whose status
// changed, and recursive directory listing.
//
// The Windows builds read file status from the attribute data of GetFileAttributesExW
// and FindFirstFileW; the conversions of that data are plain functions here, so that
// they can be exercised on any platform over made-up data.
#pragma once

#include <cstdint>
#include <string>

#include "extkit/ref.h"

#ifdef _WIN32
#include <windows.h>

#include <cwchar>
#endif

namespace statprobe {

inline constexpr char kModuleName[] = "zirkbase.statprobe";

// The Windows file attribute bits the conversions read.
inline constexpr uint32_t kAttrReadOnly = 0x1;
inline constexpr uint32_t kAttrDirectory = 0x10;
inline constexpr uint32_t kAttrReparsePoint = 0x400;

// What the Windows calls report of one file: its attributes, its size and its last
// write time in 100 ns units since 1601-01-01, each as high and low words.
struct WinFileData {
  uint32_t attributes;
  uint32_t size_high, size_low;
  uint32_t mtime_high, mtime_low;
};

// st_mode: read-only or read-write permission bits, and a directory (with execute
// bits) or a regular file.
inline long WinMode(uint32_t attributes) {
  const long permissions = (attributes & kAttrReadOnly) ? 0444 : 0666;
  return permissions | ((attributes & kAttrDirectory) ? 040111 : 0100000);
}

inline uint64_t WinSize(const WinFileData& d) {
  return (static_cast<uint64_t>(d.size_high) << 32) | d.size_low;
}

// st_mtime in seconds since 1970-01-01, in 64-bit arithmetic throughout so that times
// after January 2038 stay right.
inline double WinMtime(const WinFileData& d) {
  const uint64_t ticks = (static_cast<uint64_t>(d.mtime_high) << 32) | d.mtime_low;
  const int64_t seconds = static_cast<int64_t>(ticks / 10000000) - INT64_C(11644473600);
  return static_cast<double>(seconds) + static_cast<double>(ticks % 10000000) * 1e-7;
}

// A listed directory is entered unless it is a reparse point (a directory link or a
// junction): links are listed but not followed, so a cycle of them ends.
inline bool WinEntersDirectory(uint32_t attributes) {
  return (attributes & kAttrDirectory) && !(attributes & kAttrReparsePoint);
}

#ifdef _WIN32
inline WinFileData FromAttributeData(const WIN32_FILE_ATTRIBUTE_DATA& a) {
  return {a.dwFileAttributes, a.nFileSizeHigh, a.nFileSizeLow, a.ftLastWriteTime.dwHighDateTime,
          a.ftLastWriteTime.dwLowDateTime};
}

inline WinFileData FromFindData(const WIN32_FIND_DATAW& f) {
  return {f.dwFileAttributes, f.nFileSizeHigh, f.nFileSizeLow, f.ftLastWriteTime.dwHighDateTime,
          f.ftLastWriteTime.dwLowDateTime};
}

// What WinForEachEntry returns when `entry` stopped the listing.
inline constexpr uint32_t kStoppedByEntry = 0xFFFFFFFF;

// Calls entry(name, length, data) for each entry of the directory `directory` but "."
// and "..", in the order of the directory search, until it returns false.  Returns 0
// when every entry was seen (none for a directory the search finds nothing in),
// kStoppedByEntry, or the Windows error of the search.
template <class Entry>
uint32_t WinForEachEntry(const std::u16string& directory, Entry&& entry) {
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  const std::u16string pattern = directory + u"\\*.*";
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(reinterpret_cast<const wchar_t*>(pattern.c_str()), &found);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? 0 : error;
  }
  uint32_t result = 0;
  do {
    const wchar_t* name = found.cFileName;
    if (wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0) continue;
    if (!entry(reinterpret_cast<const char16_t*>(name), wcslen(name), FromFindData(found))) {
      result = kStoppedByEntry;
      break;
    }
  } while (FindNextFileW(search, &found));
  if (result == 0) {
    const DWORD error = GetLastError();
    if (error != ERROR_NO_MORE_FILES) result = error;
  }
  FindClose(search);
  return result;
}
#endif  // _WIN32

// A new tuple of value(item) for each item of `spec`, a tuple.
template <class Value>
PyObject* ValuesForTuple(PyObject* spec, Value&& value) {
  const Py_ssize_t n = PyTuple_GET_SIZE(spec);
  extkit::Ref values(PyTuple_New(n));
  if (!values) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = value(PyTuple_GET_ITEM(spec, i));
    if (!item) return nullptr;
    PyTuple_SET_ITEM(values.get(), i, item);
  }
  return values.release();
}

// The value of one int spec: 0 st_mode, 6 st_size, 8 st_mtime; IndexError otherwise.
inline PyObject* WinValueForIndex(const WinFileData& d, long index) {
  switch (index) {
    case 0:
      return PyLong_FromLong(WinMode(d.attributes));
    case 6:
      return PyLong_FromUnsignedLongLong(WinSize(d));
    case 8:
      return PyFloat_FromDouble(WinMtime(d));
    default:
      PyErr_SetString(PyExc_IndexError, "Unsupported stat index");
      return nullptr;
  }
}

inline PyObject* WinValueForSpec(const WinFileData& d, PyObject* spec) {
  const long index = PyLong_AsLong(spec);
  if (index == -1 && PyErr_Occurred()) return nullptr;
  return WinValueForIndex(d, index);
}

// The value for a spec: an int, or a tuple of ints giving a tuple (no nesting).
inline PyObject* WinValue(const WinFileData& d, PyObject* spec) {
  if (!PyTuple_Check(spec)) return WinValueForSpec(d, spec);
  return ValuesForTuple(spec, [&d](PyObject* item) { return WinValueForSpec(d, item); });
}

// When both were given to the listing, stat_cache[full.lower()] = the entry's value
// for stat_spec: one key for names that differ only in case, as Windows names do.
inline int WinStoreInCache(PyObject* stat_cache, PyObject* stat_spec, PyObject* full,
                           const WinFileData& d) {
  if (!stat_cache || !stat_spec) return 0;
  extkit::Ref value(WinValue(d, stat_spec));
  if (!value) return -1;
  extkit::Ref key(PyObject_CallMethod(full, "lower", nullptr));
  if (!key) return -1;
  return PyObject_SetItem(stat_cache, key.get(), value.get());
}

}  // namespace statprobe
