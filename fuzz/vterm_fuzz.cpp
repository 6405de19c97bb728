// guiutils.qvtconsole._vterm driven by name, as the console drives it: output fed in
// chunks, resizes, every row read back as spans and text, the records drained, and
// raw scrollback entries of any shape handed back for pulling in.  Only the
// documented exceptions may come out (IndexError for rows off the screen, ValueError
// for refused raw entries, reported as unraisable), and a row's spans are never
// empty and never hold an empty text.
//
// Input: a list of steps, each one byte of kind then its operands:
//   0-3 feed    n, then n bytes
//   4   resize  rows, cols (taken as they are: clamping is the object's)
//   5   read    every row as spans, text and default test, the screen, the links
//   6   drain   damage, scrollback, popped count, trim by the next byte
//   7   raw     length, n, then n bytes: one entry appended to the raw cells
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "pyembed.h"

namespace {

PyObject* gModule = nullptr;
PyObject* gSeen = nullptr;  // the unraisable exceptions' types, in order

void Check(PyObject* result, const char* what) {
  if (!result) fuzzembed::Die(what);
  Py_DECREF(result);
}

PyObject* Call(PyObject* term, const char* method, const char* fmt = nullptr, int a = 0, int b = 0) {
  if (!fmt) return PyObject_CallMethod(term, method, nullptr);
  if (fmt[1] == 0) return PyObject_CallMethod(term, method, fmt, a);
  return PyObject_CallMethod(term, method, fmt, a, b);
}

// Only ValueError from refused raw entries may have been reported.
void CheckUnraisable() {
  const Py_ssize_t n = PyList_GET_SIZE(gSeen);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (PyList_GET_ITEM(gSeen, i) != PyExc_ValueError) fuzzembed::Die("unexpected unraisable exception");
  }
  PyList_SetSlice(gSeen, 0, n, nullptr);
}

void ReadAll(PyObject* term) {
  PyObject* rows_obj = PyObject_GetAttrString(term, "rows");
  PyObject* cols_obj = PyObject_GetAttrString(term, "cols");
  if (!rows_obj || !cols_obj) fuzzembed::Die("size");
  const long rows = PyLong_AsLong(rows_obj), cols = PyLong_AsLong(cols_obj);
  Py_DECREF(rows_obj);
  Py_DECREF(cols_obj);
  for (long r = 0; r < rows; ++r) {
    PyObject* spans = Call(term, "get_row_spans", "i", static_cast<int>(r));
    if (!spans) fuzzembed::Die("get_row_spans");
    if (PyList_GET_SIZE(spans) == 0) fuzzembed::Die("no spans for a row");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(spans); ++i) {
      PyObject* text = PyObject_GetAttrString(PyList_GET_ITEM(spans, i), "text");
      if (!text || !PyUnicode_Check(text) || PyUnicode_GET_LENGTH(text) == 0) {
        fuzzembed::Die("a span without text");
      }
      Py_DECREF(text);
    }
    Py_DECREF(spans);
    Check(Call(term, "get_row_text", "i", static_cast<int>(r)), "get_row_text");
    Check(Call(term, "is_row_default", "i", static_cast<int>(r)), "is_row_default");
    Check(Call(term, "is_eol", "ii", static_cast<int>(r), static_cast<int>(cols / 2)), "is_eol");
  }
  PyObject* off = Call(term, "get_row_text", "i", static_cast<int>(rows));
  if (off || !PyErr_ExceptionMatches(PyExc_IndexError)) fuzzembed::Die("row off the screen");
  PyErr_Clear();
  Check(Call(term, "get_screen_text"), "get_screen_text");
  Check(Call(term, "is_all_rows_default"), "is_all_rows_default");
  Check(Call(term, "get_url_cells_dict"), "get_url_cells_dict");
  Check(Call(term, "has_any_urls"), "has_any_urls");
}

void Drain(PyObject* term, int trim) {
  Check(Call(term, "take_damage"), "take_damage");
  PyObject* lines = Call(term, "take_scrollback");
  if (!lines) fuzzembed::Die("take_scrollback");
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines); ++i) {
    PyObject* entry = PyList_GET_ITEM(lines, i);
    if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 3) fuzzembed::Die("scrollback entry");
  }
  Py_DECREF(lines);
  Check(Call(term, "take_popped_count"), "take_popped_count");
  Check(Call(term, "trim_scrollback_cells", "i", trim), "trim_scrollback_cells");
}

void AddRaw(PyObject* term, int length, const uint8_t* data, size_t n) {
  PyObject* cells = PyObject_GetAttrString(term, "_scrollback_cells");
  if (!cells) fuzzembed::Die("_scrollback_cells");
  PyObject* entry = Py_BuildValue("(iy#)", length, reinterpret_cast<const char*>(data),
                                  static_cast<Py_ssize_t>(n));
  if (!entry || PyList_Append(cells, entry) < 0) fuzzembed::Die("raw entry");
  Py_DECREF(entry);
  Py_DECREF(cells);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzembed::StartInterpreter();
  gModule = fuzzembed::Import("guiutils.qvtconsole._vterm");
  PyObject* main = PyImport_AddModule("__main__");  // borrowed
  PyObject* globals = PyModule_GetDict(main);
  PyObject* r = PyRun_String(
      "import io, sys\n"
      "seen = []\n"
      "sys.unraisablehook = lambda u: seen.append(u.exc_type)\n"
      "sys.stderr = io.StringIO()\n",
      Py_file_input, globals, globals);
  if (!r) fuzzembed::Die("set-up");
  Py_DECREF(r);
  gSeen = PyDict_GetItemString(globals, "seen");
  fuzzembed::SettleHeap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PyObject* cls = PyObject_GetAttrString(gModule, "VTerminal");
  PyObject* term = cls ? PyObject_CallFunction(cls, "ii", 6, 20) : nullptr;
  if (!term) fuzzembed::Die("VTerminal");
  Py_DECREF(cls);
  size_t i = 0;
  while (i < size) {
    const uint8_t kind = data[i++] & 7;
    if (kind <= 3) {
      if (i >= size) break;
      size_t n = data[i++];
      if (n > size - i) n = size - i;
      PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data + i),
                                                  static_cast<Py_ssize_t>(n));
      i += n;
      Check(PyObject_CallMethod(term, "feed", "O", bytes), "feed");
      Py_DECREF(bytes);
    } else if (kind == 4) {
      if (i + 2 > size) break;
      const int rows = static_cast<int8_t>(data[i]) % 40, cols = static_cast<int8_t>(data[i + 1]);
      i += 2;
      Check(Call(term, "resize", "ii", rows, cols), "resize");
    } else if (kind == 5) {
      ReadAll(term);
    } else if (kind == 6) {
      const int trim = i < size ? static_cast<int8_t>(data[i++]) : 0;
      Drain(term, trim);
    } else {
      if (i + 2 > size) break;
      const int length = static_cast<int8_t>(data[i]);
      size_t n = static_cast<size_t>(data[i + 1]) * 4;
      i += 2;
      if (n > size - i) n = size - i;
      AddRaw(term, length, data + i, n);
      i += n;
    }
    CheckUnraisable();
  }
  ReadAll(term);
  Py_DECREF(term);
  CheckUnraisable();
  PyObject* err = PySys_GetObject("stderr");
  if (err) Check(PyObject_CallMethod(err, "truncate", "i", 0), "truncate");
  if (err) Check(PyObject_CallMethod(err, "seek", "i", 0), "seek");
  fuzzembed::SettleInput();
  return 0;
}
