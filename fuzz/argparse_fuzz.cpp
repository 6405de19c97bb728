// Fuzz harness of the argument-list parsers of pysource.srccodetools, run in an
// embedded interpreter: ParseDefArgs, ParseInvokeArgs, ParseDefSubscripts,
// GetItemListFromCommaSep and ParseSingleInvokeArg, through the module's export table.
//
// Input: a mode byte, two range bytes, then the text.  The mode's low two bits choose
// how the text becomes a str, so that every native width is read: UTF-8 with
// replacement; bytes from 0x80 up widened to U+0180.. (2 bytes wide) or to U+10080..
// (4 bytes wide); or raw 16-bit units, lone surrogates included.  Each parser runs over
// the whole text and over the range the range bytes give.
//
// Invariants: a parser answers a list; every record is a CArgTextInfo whose text fields
// are None or a str occurring in the text; an item list holds str (or, for an item with
// internal separators, lists of them).  The only exception allowed is the ValueError
// for a range outside the text.
#include "pyembed.h"

#include <cstdint>
#include <vector>

#include "pysource/srccodetools.h"

namespace {

using fuzzembed::Die;
using fuzzembed::PendingIs;
using srccodetools::CArgTextInfo;

const srccodetools::Shared* S = nullptr;

[[noreturn]] void Fail(const char* what, long long a, long long b) {
  fprintf(stderr, "argument parser invariant broken: %s (%lld, %lld)\n", what, a, b);
  if (PyErr_Occurred()) PyErr_Print();
  abort();
}
#define CHECK(cond, a, b) \
  ((cond) ? (void)0 : Fail(#cond, static_cast<long long>(a), static_cast<long long>(b)))

// The failures the parsers document: with a range given, the ValueError for an index
// outside it; the debug-only AssertionError for a value that begins with "*" (the
// harness runs with assertions on); the encoding error of a str that has no UTF-8
// form, met when a string literal is skipped.
void ExpectFailure(bool ranged, int which) {
  if (!PyErr_Occurred()) Fail("failure without an exception", which, 0);
  if (!(ranged && PendingIs(PyExc_ValueError, "The ", true)) &&
      !PendingIs(PyExc_AssertionError, nullptr) && !PendingIs(PyExc_UnicodeEncodeError, nullptr) &&
      !PendingIs(PyExc_MemoryError, nullptr))
    Fail("undocumented exception", which, ranged);
  PyErr_Clear();
}

void CheckText(PyObject* field, PyObject* text, int which) {
  if (field == Py_None) return;
  CHECK(PyUnicode_CheckExact(field), which, 0);
  const Py_ssize_t at = PyUnicode_Find(text, field, 0, PY_SSIZE_T_MAX, 1);
  if (at == -2) Die("find");
  CHECK(at >= 0, which, PyUnicode_GET_LENGTH(field));
}

void CheckRecord(PyObject* obj, PyObject* text, int which) {
  CHECK(Py_IS_TYPE(obj, S->arg_text_info.type), which, 0);
  auto* r = reinterpret_cast<CArgTextInfo*>(obj);
  for (PyObject* f : {r->name, r->prefix, r->type_hint, r->value, r->pre_walrus, r->slice_value})
    CheckText(f, text, which);
  CHECK(r->pos_index >= -1, r->pos_index, which);
}

// Checks a parser result; returns the first record's name (borrowed) or None.
PyObject* CheckRecords(PyObject* list, PyObject* text, bool ranged, int which) {
  if (!list) {
    ExpectFailure(ranged, which);
    return Py_None;
  }
  CHECK(PyList_CheckExact(list), which, 0);
  PyObject* name = Py_None;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    CheckRecord(PyList_GET_ITEM(list, i), text, which);
    if (name == Py_None) name = reinterpret_cast<CArgTextInfo*>(PyList_GET_ITEM(list, i))->name;
  }
  return name;
}

void CheckItem(PyObject* item, int depth) {
  if (PyUnicode_CheckExact(item)) return;
  CHECK(PyList_CheckExact(item) && depth == 0, depth, 0);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(item); ++i) CheckItem(PyList_GET_ITEM(item, i), 1);
}

void RunAll(PyObject* text, bool ranged, Py_ssize_t start, Py_ssize_t end, unsigned flags) {
  const int n = ranged ? 2 : 0;
  srccodetools::ParseDefArgsArgs d;
  d.n = ranged ? 4 : 2;
  d.start = ranged ? start : 0;
  d.end = ranged ? end : srccodetools::kMaxEnd;
  d.from_pyi_file = flags & 1;
  d.all_pos_only_args = (flags >> 1) & 1;
  PyObject* r = S->ParseDefArgs(text, &d);
  PyObject* name = Py_NewRef(CheckRecords(r, text, ranged, 0));
  Py_XDECREF(r);

  srccodetools::ParseInvokeArgsArgs v;
  v.n = n;
  v.start = start;
  v.end = end;
  r = S->ParseInvokeArgs(text, &v);
  CheckRecords(r, text, ranged, 1);
  Py_XDECREF(r);

  srccodetools::ParseDefSubscriptsArgs s;
  s.n = n;
  s.start = start;
  s.end = end;
  r = S->ParseDefSubscripts(text, &s);
  if (r && r != Py_None) CheckRecords(r, text, ranged, 2);
  else if (!r) ExpectFailure(ranged, 2);
  Py_XDECREF(r);

  srccodetools::GetItemListFromCommaSepArgs g;
  g.n = ranged ? 3 : 1;
  g.start_i = start;
  g.end_i = end;
  g.strip = (flags >> 2) & 1;
  if (!ranged) g.start_i = 0, g.end_i = srccodetools::kMaxEnd, g.n = 3;
  r = S->GetItemListFromCommaSep(text, &g);
  if (!r) {
    ExpectFailure(ranged, 3);
  } else {
    CHECK(PyList_CheckExact(r), 3, 0);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(r); ++i) CheckItem(PyList_GET_ITEM(r, i), 0);
    Py_DECREF(r);
  }

  srccodetools::ParseSingleInvokeArgArgs a;
  a.n = 6;
  a.name = (flags & 8) ? name : Py_None;
  a.start = ranged ? start : 0;
  a.end = ranged ? end : srccodetools::kMaxEnd;
  a.allow_prefix = (flags >> 4) & 1;
  a.allow_slice_value = (flags >> 5) & 1;
  a.raise_if_parse_error = (flags >> 6) & 1;
  r = S->ParseSingleInvokeArg(text, static_cast<Py_ssize_t>(flags >> 7) - 1, &a);
  if (!r) {
    ExpectFailure(ranged && a.raise_if_parse_error, 4);
  } else if (r != Py_None) {
    CheckRecord(r, text, 4);
  }
  Py_XDECREF(r);
  Py_DECREF(name);
}

PyObject* MakeText(unsigned mode, const unsigned char* p, size_t size) {
  switch (mode & 3) {
    case 0: return PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(p), size, "replace");
    case 1:
    case 2: {
      std::vector<Py_UCS4> chars(size);
      const Py_UCS4 high = (mode & 3) == 1 ? 0x100 : 0x10000;
      for (size_t i = 0; i < size; ++i) chars[i] = p[i] < 0x80 ? p[i] : high + p[i];
      return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars.data(), size);
    }
    default: {
      std::vector<Py_UCS2> units(size / 2);
      for (size_t i = 0; i < size / 2; ++i) units[i] = static_cast<Py_UCS2>(p[2 * i] | p[2 * i + 1] << 8);
      return PyUnicode_FromKindAndData(PyUnicode_2BYTE_KIND, units.data(), size / 2);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzembed::StartInterpreter();
  if (srccodetools::ImportShared() < 0) Die("binding pysource.srccodetools");
  S = &srccodetools::gShared;
  fuzzembed::SettleHeap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 8192) return -1;
  // Exactly sized copy of the text, so that a read past its end is caught.
  std::vector<unsigned char> copy(data + 3, data + size);
  PyObject* text = MakeText(data[0], copy.data(), copy.size());
  if (!text) Die("building the text");
  const unsigned flags = data[0] >> 2 | (data[1] & 0xC0) | (data[2] & 0xC0) << 2;
  RunAll(text, false, 0, 0, flags);
  // The range bytes, counted back from the end from 0x80 up.
  auto pos = [&](uint8_t b) -> Py_ssize_t { return b < 0x80 ? b : static_cast<Py_ssize_t>(b) - 0x100; };
  RunAll(text, true, pos(data[1]), pos(data[2]), flags);
  Py_DECREF(text);
  fuzzembed::SettleInput();
  return 0;
}
