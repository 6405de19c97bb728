// Fuzz harness of the logical-line reading of pysource.stmtline (the tokenizer of
// parsetools.stmtline with the line builder behind it), run in an embedded interpreter.
// Every input goes to LogicalsForText as the str decoded with replacement and as the
// str decoded with surrogateescape.
//
// Invariants: the result is a list (or None) of CStmtLine; the lines come in order of
// their fFirstLine, never overlap and stay within the rows of the text; every token
// has a position, its row within the line and its column and end within that row of
// the line's text; the expression lines of a line's embedded record are CStmtLine
// within the rows of their line, checked likewise (their text pads the source before
// them with a space a character, so there a row's characters bound its columns at 4
// bytes each).  A type-hint line counts one row whatever its text spans (a hint in a
// multi-row literal), so there the rows of the line it stands in bound its tokens and
// its own expression lines instead.  The only exception allowed is the encoding error of
// a str without a UTF-8 form.
#include "pyembed.h"

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "pysource/stmtline.h"

namespace {

using fuzzembed::Die;
using stmtline::CStmtLine;

PyObject* gLogicalsForText = nullptr;
PyTypeObject* gLineType = nullptr;
PyTypeObject* gInfoType = nullptr;
PyObject* gHintKinds[2] = {nullptr, nullptr};  // kCommentedTypeHint, kStringifiedTypeHint
// The lines checked so far for the current input.  A line's record lists the expression
// lines nested in its own ones too, each of which lists its own again: checked once
// each, from the nearest line that holds them (it comes first in the lists), the nesting
// costs no more than the lines.
std::unordered_set<PyObject*> gChecked;
constexpr long long kFirstLineno = 1;

[[noreturn]] void Fail(const char* what, long long a, long long b) {
  fprintf(stderr, "logical lines invariant broken: %s (%lld, %lld)\n", what, a, b);
  if (PyErr_Occurred()) PyErr_Print();
  abort();
}
#define CHECK(cond, a, b) \
  ((cond) ? (void)0 : Fail(#cond, static_cast<long long>(a), static_cast<long long>(b)))

// The line's tokens and positions, and its expression lines within rows first..last.
void CheckLine(PyObject* obj, long long first, long long last, int depth) {
  CHECK(Py_IS_TYPE(obj, gLineType), depth, 0);
  if (!gChecked.insert(obj).second) return;
  auto* line = reinterpret_cast<CStmtLine*>(obj);
  CHECK(line->fLineCount >= 1, line->fLineCount, depth);
  CHECK(line->fFirstLine >= first && line->fFirstLine + line->fLineCount - 1 <= last,
        line->fFirstLine, line->fLineCount);
  const bool hint = line->fType == gHintKinds[0] || line->fType == gHintKinds[1];
  const long long line_last = hint ? last : line->fFirstLine + line->fLineCount - 1;
  const long long row_count = line_last - line->fFirstLine + 1;
  // The tuples as Python reads them: made on first read from the line's own tokens.
  PyObject* toks = stmtline::LineToks(line);
  PyObject* types = toks ? stmtline::LineTokTypes(line) : nullptr;
  PyObject* positions = types ? stmtline::LinePositions(line) : nullptr;
  if (!positions) Fail("a token tuple not made", depth, 0);
  CHECK(PyTuple_CheckExact(toks) && PyTuple_CheckExact(types) && PyTuple_CheckExact(positions),
        depth, 0);
  const Py_ssize_t ntoks = PyTuple_GET_SIZE(toks);
  CHECK(PyTuple_GET_SIZE(types) == ntoks && PyTuple_GET_SIZE(positions) == ntoks &&
            line->fTokenCount == ntoks,
        ntoks, line->fTokenCount);
  // The UTF-8 length of each row of the line's text.
  std::vector<Py_ssize_t> rows;
  if (line->fLineText != Py_None) {
    CHECK(PyUnicode_CheckExact(line->fLineText), depth, 0);
    Py_ssize_t len;
    const char* t = PyUnicode_AsUTF8AndSize(line->fLineText, &len);
    if (!t) Fail("line text without a UTF-8 form", depth, 0);
    Py_ssize_t from = 0;
    // An expression line's text stands for the source before its start with one space
    // a character while its columns stay UTF-8 columns of the source: there a row's
    // characters bound its columns at 4 bytes each.
    const int width = depth ? 4 : 1;
    Py_ssize_t units = 0;
    for (Py_ssize_t i = 0; i < len; ++i) {
      units += depth ? (t[i] & 0xC0) != 0x80 : 1;
      if (t[i] == '\n') rows.push_back(width * units), units = 0, from = i + 1;
    }
    if (from < len || rows.empty()) rows.push_back(width * units);
  }
  for (Py_ssize_t i = 0; i < ntoks; ++i) {
    PyObject* tok = PyTuple_GET_ITEM(toks, i);
    CHECK(PyUnicode_CheckExact(tok), i, depth);
    PyObject* pos = PyTuple_GET_ITEM(positions, i);
    CHECK(PyTuple_CheckExact(pos) && PyTuple_GET_SIZE(pos) == 2, i, depth);
    const long long row = PyLong_AsLongLong(PyTuple_GET_ITEM(pos, 0));
    const long long col = PyLong_AsLongLong(PyTuple_GET_ITEM(pos, 1));
    if (PyErr_Occurred()) Fail("position not a pair of ints", i, depth);
    CHECK(row >= 0 && row < row_count, row, row_count);
    if (rows.empty()) continue;
    CHECK(row < static_cast<long long>(rows.size()), row, rows.size());
    CHECK(col >= 0 && col <= rows[row], col, rows[row]);
    // A token within one row ends within it too.
    Py_ssize_t tlen;
    const char* tt = PyUnicode_AsUTF8AndSize(tok, &tlen);
    if (!tt) Fail("token without a UTF-8 form", i, depth);
    // An error token is reported with a prefix before its text.
    constexpr char kErrorPrefix[] = "<errortoken> ";
    constexpr Py_ssize_t kPrefixLen = sizeof kErrorPrefix - 1;
    if (tlen >= kPrefixLen && memcmp(tt, kErrorPrefix, kPrefixLen) == 0) tlen -= kPrefixLen, tt += kPrefixLen;
    if (!memchr(tt, '\n', tlen)) CHECK(col + tlen <= rows[row], col + tlen, rows[row]);
  }
  PyObject* info = line->_fEmbeddedExpInfo;
  if (info == Py_None) return;
  CHECK(Py_IS_TYPE(info, gInfoType), depth, 0);
  PyObject* exps = reinterpret_cast<stmtline::_CEmbeddedExpInfo*>(info)->fExpLogicals;
  CHECK(PyTuple_CheckExact(exps), depth, 0);
  CHECK(depth < 200, depth, 0);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(exps); ++i)
    CheckLine(PyTuple_GET_ITEM(exps, i), line->fFirstLine, line_last, depth + 1);
}

void Run(PyObject* text, long long rows, bool may_refuse) {
  gChecked.clear();
  PyObject* start = PyLong_FromLongLong(kFirstLineno);
  if (!start) Die("int");
  PyObject* lines = PyObject_CallFunctionObjArgs(gLogicalsForText, text, start, nullptr);
  Py_DECREF(start);
  if (!lines) {
    if (may_refuse && PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
      PyErr_Clear();
      return;
    }
    Fail("undocumented exception", rows, may_refuse);
  }
  if (lines != Py_None) {
    CHECK(PyList_CheckExact(lines), 0, 0);
    long long next = kFirstLineno;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines); ++i) {
      auto* line = reinterpret_cast<CStmtLine*>(PyList_GET_ITEM(lines, i));
      CheckLine(reinterpret_cast<PyObject*>(line), kFirstLineno, kFirstLineno + rows - 1, 0);
      CHECK(line->fFirstLine >= next, line->fFirstLine, next);
      next = line->fFirstLine + line->fLineCount;
    }
  }
  Py_DECREF(lines);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzembed::StartInterpreter();
  PyObject* m = fuzzembed::Import(stmtline::kModuleName);
  gLogicalsForText = PyObject_GetAttrString(m, "LogicalsForText");
  gLineType = reinterpret_cast<PyTypeObject*>(PyObject_GetAttrString(m, "CStmtLine"));
  gInfoType = reinterpret_cast<PyTypeObject*>(PyObject_GetAttrString(m, "_CEmbeddedExpInfo"));
  gHintKinds[0] = PyObject_GetAttrString(m, "kCommentedTypeHint");
  gHintKinds[1] = PyObject_GetAttrString(m, "kStringifiedTypeHint");
  if (!gLogicalsForText || !gLineType || !gInfoType || !gHintKinds[0] || !gHintKinds[1]) {
    Die("binding pysource.stmtline");
  }
  fuzzembed::SettleHeap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return -1;
  // Exactly sized copy, so that a read past the end is caught.
  auto* copy = new char[size ? size : 1];
  memcpy(copy, data, size);
  const auto n = static_cast<Py_ssize_t>(size);
  long long rows = 1;
  for (size_t i = 0; i < size; ++i) rows += copy[i] == '\n';
  PyObject* replaced = PyUnicode_DecodeUTF8(copy, n, "replace");
  PyObject* escaped = PyUnicode_DecodeUTF8(copy, n, "surrogateescape");
  if (!replaced || !escaped) Die("decoding");
  Run(replaced, rows, false);
  Run(escaped, rows, true);
  Py_DECREF(replaced);
  Py_DECREF(escaped);
  delete[] copy;
  fuzzembed::SettleInput();
  return 0;
}
