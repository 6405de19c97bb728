// Fuzz harness of the analyzer front end of pysource.treeprobe, run in an embedded
// interpreter.  Every input, decoded with replacement, becomes logical lines through
// LogicalsForText of pysource.stmtline, and every line goes to AnalyzeSingleLogical of
// a CPGenAnalyzerImpl through its method table, as a scanner calls it: the first line
// as the first of a function body, every line twice.  An input may start with a mode
// byte, 0x01 to 0x06: the grammar (3.14, 3.6 or 2.7, in turn) and whether the lines
// stand inside an async def (from 0x04 on); any other input is 3.14 text outside one.
//
// Invariants: the result is None or a SyntaxError record whose lineno and offset stand
// within the rows of its line (lineno counts from the line's first row; offset is the
// byte column plus 1, at most one past the end of its row); no exception leaves the
// call, and no record reports an unexpected error inside the analysis ("Could not
// analyze logical"; the reporter has printed its cause).  A line analysed again gives
// the same result.  A line analysed without a record hands back every node it took: no
// free list is shorter after it than before, unless the recycling dropped a subtree too
// deep to recycle ("depth too great" on standard output, which the harness counts
// instead of printing); the free lists are watched on the first lines of an input.
// The nodes made before a parse error are released, not recycled, so a line with a
// record may shorten them.
#include "pyembed.h"

#include <cstdint>
#include <vector>

#include "pysource/stmtline.h"
#include "pysource/treeprobe.h"

namespace {

using fuzzembed::Die;
using stmtline::CStmtLine;

PyObject* gLogicalsForText = nullptr;
PyObject* gObtainBuilder = nullptr;  // stmtline._ObtainStmtLineBuilder
// The analyzers of the three grammars, called through their method tables, and the
// one of the current input.
constexpr int kGrammars = 3;
constexpr int kVersions[kGrammars][3] = {{3, 14, 0}, {3, 6, 0}, {2, 7, 0}};
treeprobe::CPGenAnalyzer* gAnalyzers[kGrammars] = {};
treeprobe::CPGenAnalyzer* gAnalyzer = nullptr;
// The class records of the analyzer's node factory, each heading a free list.
std::vector<PyObject*> gClassInfos;
PyObject* gOutput = nullptr;  // sys.stdout: counts the subtrees dropped as too deep
constexpr long long kFirstLineno = 1;
// The free lists hold every node the analyses made so far, and walking them for every
// line of a long input made it quadratic: only the first lines are watched.
constexpr Py_ssize_t kFreeListLines = 8;
constexpr char kUnexpectedError[] = "Could not analyze logical";

[[noreturn]] void Fail(const char* what, long long a, long long b) {
  fprintf(stderr, "analyzer invariant broken: %s (%lld, %lld)\n", what, a, b);
  if (PyErr_Occurred()) PyErr_Print();
  abort();
}
#define CHECK(cond, a, b) \
  ((cond) ? (void)0 : Fail(#cond, static_cast<long long>(a), static_cast<long long>(b)))

// The length of the free list of each node class.
std::vector<long long> FreeNodes() {
  std::vector<long long> lengths;
  for (PyObject* info : gClassInfos) {
    long long n = 0;
    for (PyObject* node = reinterpret_cast<treeprobe::CNodeClassInfo*>(info)->fFirstFree;
         node != Py_None; node = reinterpret_cast<treeprobe::CNode*>(node)->fNextFree) {
      ++n;
    }
    lengths.push_back(n);
  }
  return lengths;
}

PyObject* gDroppedName = nullptr;

long long DroppedSubtrees() {
  PyObject* n = PyObject_GetAttr(gOutput, gDroppedName);
  if (!n) Die("output counter");
  const long long dropped = PyLong_AsLongLong(n);
  Py_DECREF(n);
  return dropped;
}

long long IntAttr(PyObject* obj, const char* name) {
  PyObject* value = PyObject_GetAttrString(obj, name);
  if (!value) Fail("record without the attribute", 0, 0);
  const long long n = PyLong_AsLongLong(value);
  Py_DECREF(value);
  if (n == -1 && PyErr_Occurred()) Fail("record attribute not an int", 0, 0);
  return n;
}

// The UTF-8 length of each row of the line's text, its line ending included.
std::vector<Py_ssize_t> RowLengths(CStmtLine* line) {
  std::vector<Py_ssize_t> rows;
  if (line->fLineText == Py_None) return rows;
  Py_ssize_t len;
  const char* t = PyUnicode_AsUTF8AndSize(line->fLineText, &len);
  if (!t) Fail("line text without a UTF-8 form", 0, 0);
  Py_ssize_t from = 0;
  for (Py_ssize_t i = 0; i < len; ++i) {
    if (t[i] == '\n') rows.push_back(i + 1 - from), from = i + 1;
  }
  if (from < len || rows.empty()) rows.push_back(len - from);
  return rows;
}

// The free-list lengths measured after the last watched analysis, while nothing since
// can have changed them (no record released, no subtree dropped); empty otherwise.
std::vector<long long> gKnownFree;

// Analyses the line and checks its result; a new reference to it, for comparison.
PyObject* Analyze(CStmtLine* line, bool in_async_def, bool first_in_def, bool check_free) {
  PyObject* unmarked = line->vtab->SetParsed(line, 0);
  if (!unmarked) Die("SetParsed");
  Py_DECREF(unmarked);
  treeprobe::AnalyzeSingleLogicalArgs opt;
  opt.n = 1;
  opt.first_in_def = first_in_def;
  // Walking the free lists is slow: only the second analysis, whose nodes all come
  // from them, is watched.
  std::vector<long long> free_before;
  if (check_free) free_before = gKnownFree.empty() ? FreeNodes() : std::move(gKnownFree);
  gKnownFree.clear();
  const long long dropped_before = DroppedSubtrees();
  PyObject* r = treeprobe::MethodsOf(gAnalyzer)->AnalyzeSingleLogical(
      gAnalyzer, reinterpret_cast<PyObject*>(line), in_async_def, &opt);
  if (!r) Fail("exception from AnalyzeSingleLogical", line->fFirstLine, in_async_def);
  CHECK(line->fParsed, line->fFirstLine, in_async_def);
  if (r == Py_None) {
    if (check_free && DroppedSubtrees() == dropped_before) {
      std::vector<long long> free_after = FreeNodes();
      for (size_t k = 0; k < free_after.size(); ++k) {
        CHECK(free_after[k] >= free_before[k], k, free_before[k] - free_after[k]);
      }
      gKnownFree = std::move(free_after);
    }
    return r;
  }
  CHECK(PyObject_TypeCheck(r, reinterpret_cast<PyTypeObject*>(PyExc_SyntaxError)), line->fFirstLine,
        in_async_def);
  PyObject* msg = PyObject_GetAttrString(r, "msg");
  if (!msg || !PyUnicode_Check(msg)) Fail("record without a message", line->fFirstLine, 0);
  if (PyUnicode_CompareWithASCIIString(msg, kUnexpectedError) == 0) {
    Fail("unexpected error inside the analysis", line->fFirstLine, in_async_def);
  }
  Py_DECREF(msg);
  const long long lineno = IntAttr(r, "lineno");
  const long long offset = IntAttr(r, "offset");
  const std::vector<Py_ssize_t> rows = RowLengths(line);
  CHECK(lineno >= 1 && lineno <= line->fLineCount, lineno, line->fLineCount);
  if (!rows.empty()) {
    CHECK(lineno <= static_cast<long long>(rows.size()), lineno, rows.size());
    CHECK(offset >= 1 && offset <= rows[lineno - 1] + 1, offset, rows[lineno - 1]);
  }
  return r;
}

// The same result twice: None both times, or records with the same message and place.
void CheckSame(PyObject* a, PyObject* b, long long lineno) {
  CHECK((a == Py_None) == (b == Py_None), lineno, a == Py_None);
  if (a == Py_None) return;
  CHECK(IntAttr(a, "lineno") == IntAttr(b, "lineno"), lineno, IntAttr(b, "lineno"));
  CHECK(IntAttr(a, "offset") == IntAttr(b, "offset"), lineno, IntAttr(b, "offset"));
  PyObject* ma = PyObject_GetAttrString(a, "msg");
  PyObject* mb = PyObject_GetAttrString(b, "msg");
  if (!ma || !mb) Fail("record without a message", lineno, 0);
  const int same = PyObject_RichCompareBool(ma, mb, Py_EQ);
  CHECK(same == 1, lineno, same);
  Py_DECREF(ma);
  Py_DECREF(mb);
}

void Run(PyObject* text, bool in_async_def) {
  PyObject* start = PyLong_FromLongLong(kFirstLineno);
  if (!start) Die("int");
  PyObject* lines = PyObject_CallFunctionObjArgs(gLogicalsForText, text, start, nullptr);
  Py_DECREF(start);
  if (!lines) Fail("exception from LogicalsForText", 0, 0);
  if (lines == Py_None) {
    Py_DECREF(lines);
    return;
  }
  CHECK(PyList_CheckExact(lines), 0, 0);
  const Py_ssize_t n = PyList_GET_SIZE(lines);
  std::vector<PyObject*> first(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    first[i] = Analyze(reinterpret_cast<CStmtLine*>(PyList_GET_ITEM(lines, i)), in_async_def,
                       i == 0, false);
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto* line = reinterpret_cast<CStmtLine*>(PyList_GET_ITEM(lines, i));
    PyObject* again = Analyze(line, in_async_def, i == 0, i < kFreeListLines);
    CheckSame(first[i], again, line->fFirstLine);
    // A record released may hand nodes back: the lengths are walked afresh.
    if (again != Py_None || first[i] != Py_None) gKnownFree.clear();
    Py_DECREF(again);
    Py_DECREF(first[i]);
  }
  gKnownFree.clear();
  Py_DECREF(lines);
}

// Drops every builder of the line pool, which keep the last line each made (its token
// lists) until they are taken again: what an input made is then freed within it, not
// by the next input, so that libFuzzer does not run the input again to look for a leak.
// Taking from an empty pool gives a new builder, which has no line.
void EmptyBuilderPool() {
  for (;;) {
    PyObject* builder = PyObject_CallNoArgs(gObtainBuilder);
    if (!builder) Die("taking a line builder");
    const bool made_a_line =
        reinterpret_cast<stmtline::_CStmtLineBuilder*>(builder)->fOrigToks != Py_None;
    Py_DECREF(builder);
    if (!made_a_line) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzembed::StartInterpreter();
  if (PyRun_SimpleString("import sys\n"
                         "class CountingOutput:\n"
                         "    dropped = 0\n"
                         "    def write(self, s):\n"
                         "        self.dropped += s.count('depth too great')\n"
                         "        return len(s)\n"
                         "    def flush(self):\n"
                         "        pass\n"
                         "sys.stdout = CountingOutput()\n") < 0) {
    Die("replacing sys.stdout");
  }
  gDroppedName = PyUnicode_InternFromString("dropped");
  if (!gDroppedName) Die("a name");
  gOutput = PySys_GetObject("stdout");  // borrowed
  if (!gOutput) Die("sys.stdout");
  Py_INCREF(gOutput);
  PyObject* sl = fuzzembed::Import(stmtline::kModuleName);
  PyObject* tp = fuzzembed::Import(treeprobe::kModuleName);
  gLogicalsForText = PyObject_GetAttrString(sl, "LogicalsForText");
  gObtainBuilder = PyObject_GetAttrString(sl, "_ObtainStmtLineBuilder");
  PyObject* cls = PyObject_GetAttrString(tp, "CPGenAnalyzerImpl");
  PyObject* info_type = PyObject_GetAttrString(tp, "CNodeClassInfo");
  if (!gLogicalsForText || !gObtainBuilder || !cls || !info_type) {
    Die("binding pysource.treeprobe");
  }
  for (int g = 0; g < kGrammars; ++g) {
    const int* v = kVersions[g];
    PyObject* analyzer = PyObject_CallFunction(cls, "((iii))", v[0], v[1], v[2]);
    if (!analyzer) Die("CPGenAnalyzerImpl");
    gAnalyzers[g] = reinterpret_cast<treeprobe::CPGenAnalyzer*>(analyzer);
  }
  // The class records that the analyzers' parsers made for their node factories.
  PyObject* gc = fuzzembed::Import("gc");
  PyObject* objects = PyObject_CallMethod(gc, "get_objects", nullptr);
  if (!objects) Die("gc.get_objects");
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(objects); ++i) {
    PyObject* o = PyList_GET_ITEM(objects, i);
    if (Py_IS_TYPE(o, reinterpret_cast<PyTypeObject*>(info_type))) {
      gClassInfos.push_back(Py_NewRef(o));
    }
  }
  Py_DECREF(objects);
  if (gClassInfos.empty()) Die("no node class records");
  fuzzembed::SettleHeap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return -1;
  int mode = 0;
  if (size > 0 && data[0] >= 1 && data[0] <= 2 * kGrammars) {
    mode = data[0] - 1;
    ++data;
    --size;
  }
  gAnalyzer = gAnalyzers[mode % kGrammars];
  // Exactly sized copy, so that a read past the end is caught.
  auto* copy = new char[size ? size : 1];
  memcpy(copy, data, size);
  PyObject* text = PyUnicode_DecodeUTF8(copy, static_cast<Py_ssize_t>(size), "replace");
  if (!text) Die("decoding");
  Run(text, mode >= kGrammars);
  Py_DECREF(text);
  delete[] copy;
  EmptyBuilderPool();
  // What an input keeps is nodes on the free lists, which later inputs take again.
  fuzzembed::SettleInput(true);
  return 0;
}
