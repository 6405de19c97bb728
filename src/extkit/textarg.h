// Text arguments of the operating-system modules: a str, or bytes holding UTF-8, to
// str; and str to and from the UTF-16 text the Windows calls take and give.
#pragma once

#include <string>

#include "ref.h"

namespace extkit {

// sys.stdout or sys.stderr as a new reference; null when the interpreter has none.
inline PyObject* SysStream(const char* name) {
  PyObject* stream = PySys_GetObject(name);  // borrowed
  return stream && stream != Py_None ? Py_NewRef(stream) : nullptr;
}

// A str is returned as it is (a new reference).  Bytes are decoded as UTF-8; when they
// are not valid UTF-8 the decoding error, "Input string is: " and the bytes' repr go
// to sys.stderr (when there is one), and the bytes are decoded with replacement
// characters instead.  Any other type raises TypeError.
inline PyObject* TextArgAsUnicode(PyObject* arg) {
  if (PyUnicode_Check(arg)) return Py_NewRef(arg);
  if (!PyBytes_Check(arg)) {
    PyErr_SetString(PyExc_TypeError, "arg must be an unicode object or a utf8 encoded str object");
    return nullptr;
  }
  const char* data = PyBytes_AS_STRING(arg);
  const Py_ssize_t size = PyBytes_GET_SIZE(arg);
  PyObject* text = PyUnicode_DecodeUTF8(data, size, "strict");
  if (text || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return text;
  Ref err(PyErr_GetRaisedException());
  if (Ref stderr_file{SysStream("stderr")}) {
    PyErr_DisplayException(err.get());
    if (PyFile_WriteString("Input string is: ", stderr_file.get()) < 0 ||
        PyFile_WriteObject(arg, stderr_file.get(), 0) < 0 ||
        PyFile_WriteString("\n", stderr_file.get()) < 0) {
      return nullptr;
    }
  }
  return PyUnicode_DecodeUTF8(data, size, "replace");
}

// Appends the UTF-16 form of a str to `out`: code points above U+FFFF as surrogate
// pairs, every other one (a lone surrogate too, as Windows names may hold) as it is.
inline void AppendUtf16(PyObject* str, std::u16string* out) {
  const int kind = PyUnicode_KIND(str);
  const void* data = PyUnicode_DATA(str);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(str);
  out->reserve(out->size() + static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c < 0x10000) {
      out->push_back(static_cast<char16_t>(c));
    } else {
      out->push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
  }
}

inline std::u16string ToUtf16(PyObject* str) {
  std::u16string out;
  AppendUtf16(str, &out);
  return out;
}

// A str from UTF-16 text in native byte order; lone surrogates pass through as they
// are.
inline PyObject* FromUtf16(const char16_t* text, size_t length) {
  int byteorder = PY_BIG_ENDIAN ? 1 : -1;  // native order, no byte-order mark
  return PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(text),
                               static_cast<Py_ssize_t>(length * sizeof(char16_t)), "surrogatepass",
                               &byteorder);
}

inline PyObject* FromUtf16(const std::u16string& text) {
  return FromUtf16(text.data(), text.size());
}

}  // namespace extkit
