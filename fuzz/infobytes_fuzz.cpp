// Fuzz harness of the info-bytes unpackers of pysource.symrec (the sanitizer build),
// run in an embedded interpreter.
//
// Input: two bytes A and B, then the info bytes.  Every unpacker of the packed-ops
// method table reads the bytes, those that take a range with the start A and the end B
// (a byte of 255 standing for "to the end"); so do the module's C-level readers of def
// and class entries and of lists.  The bytes object holds exactly the input, so that a
// read past it reaches the sanitizer.
//
// Invariants: each call either succeeds with no exception pending or fails with an
// exception set, never a SystemError; the suffix start, the payload end and the kind
// agree with the bytes; a stripped entry is the bytes before the suffix; results have
// the documented types.
#include "pyembed.h"

#include <cstdint>

#include "pysource/symrec.h"

namespace {

using fuzzembed::Die;

template <class T>
PyObject* Obj(T* p) {
  return reinterpret_cast<PyObject*>(p);
}

const symrec::_CPackedOps_vtab* M = nullptr;
symrec::_CPackedOps* gOps = nullptr;
symrec::UnpackDefInfoStr_fn* gUnpackDefInfoStr = nullptr;
symrec::UnpackClassInfo_fn* gUnpackClassInfo = nullptr;
symrec::ScopeNameDefinedByInfo_fn* gScopeNameDefinedByInfo = nullptr;
symrec::InfoDefinesScope_fn* gInfoDefinesScope = nullptr;
symrec::JoinInfoBytes_fn* gJoinInfoBytes = nullptr;

[[noreturn]] void Fail(const char* what, long long a, long long b) {
  fprintf(stderr, "info-bytes invariant broken: %s (%lld, %lld)\n", what, a, b);
  if (PyErr_Occurred()) PyErr_Print();
  abort();
}
#define CHECK(cond, a, b) \
  ((cond) ? (void)0 : Fail(#cond, static_cast<long long>(a), static_cast<long long>(b)))

// An object result: null with an exception (not a SystemError, which would mean a
// misused C API), or a value with none pending.  The exception is cleared.
void Settle(PyObject* result, const char* what) {
  if (!result) {
    if (!PyErr_Occurred()) Fail(what, 0, 0);
    if (PyErr_ExceptionMatches(PyExc_SystemError)) Fail(what, 1, 0);
    PyErr_Clear();
    return;
  }
  if (PyErr_Occurred()) Fail(what, 2, 0);
  Py_DECREF(result);
}

// A Py_ssize_t or int result with `error` as its failure value.
void SettleValue(long long value, long long error, const char* what) {
  if (value == error && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_SystemError)) Fail(what, 1, 0);
    PyErr_Clear();
    return;
  }
  if (PyErr_Occurred()) Fail(what, 2, value);
}

// A result that must be a tuple of `n` str (or None where `none_ok`).
void SettleTuple(PyObject* result, Py_ssize_t n, bool none_ok, const char* what) {
  if (result) {
    CHECK(PyTuple_CheckExact(result) && PyTuple_GET_SIZE(result) == n, n, 0);
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyTuple_GET_ITEM(result, i);
      CHECK(PyUnicode_CheckExact(item) || (none_ok && item == Py_None), i, n);
    }
  }
  Settle(result, what);
}

void CheckSuffix(PyObject* b) {
  const char* p = PyBytes_AS_STRING(b);
  const Py_ssize_t n = PyBytes_GET_SIZE(b);
  const Py_ssize_t start = M->FindLogicalIndexSuffixStart(gOps, b);
  const Py_ssize_t end = M->FindNonSuffixEnd(gOps, b);
  CHECK(!PyErr_Occurred(), start, end);
  CHECK(start == -1 || (start >= 0 && start + 3 <= n && p[start] == ' '), start, n);
  CHECK(end == (start == -1 ? n : start), end, start);
  PyObject* stripped = M->StripLogicalIndexSuffix(gOps, b);
  CHECK(stripped && PyBytes_CheckExact(stripped), 0, 0);
  CHECK(PyBytes_GET_SIZE(stripped) == end && memcmp(PyBytes_AS_STRING(stripped), p, end) == 0,
        PyBytes_GET_SIZE(stripped), end);
  CHECK(start != -1 || stripped == b, start, 0);
  Py_DECREF(stripped);
  SettleValue(M->GetLogicalIndex(gOps, b, nullptr), -2, "GetLogicalIndex");
  symrec::GetLogicalIndexArgs given;
  given.n = 1;
  given.suffix_start = start;
  SettleValue(M->GetLogicalIndex(gOps, b, &given), -2, "GetLogicalIndex(start)");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzembed::StartInterpreter();
  PyObject* module = fuzzembed::Import(symrec::kModuleName);
  Py_DECREF(module);
  extkit::ImportedClass<symrec::_CPackedOps, symrec::_CPackedOps_vtab> cls;
  symrec::_CPackedOps** ops = nullptr;
  const char* m = symrec::kModuleName;
  if (cls.Bind(m, "_CPackedOps") < 0 || extkit::Import(m, symrec::kpackedops, ops) < 0 ||
      extkit::Import(m, symrec::kUnpackDefInfoStr, gUnpackDefInfoStr) < 0 ||
      extkit::Import(m, symrec::kUnpackClassInfo, gUnpackClassInfo) < 0 ||
      extkit::Import(m, symrec::kScopeNameDefinedByInfo, gScopeNameDefinedByInfo) < 0 ||
      extkit::Import(m, symrec::kInfoDefinesScope, gInfoDefinesScope) < 0 ||
      extkit::Import(m, symrec::kJoinInfoBytes, gJoinInfoBytes) < 0) {
    Die("binding pysource.symrec");
  }
  M = cls.methods;
  gOps = *ops;
  fuzzembed::SettleHeap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Py_ssize_t start = data[0] == 255 ? 0 : data[0];
  const Py_ssize_t end = data[1] == 255 ? symrec::kMaxEnd : data[1];
  PyObject* b = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data + 2),
                                          static_cast<Py_ssize_t>(size - 2));
  if (!b) Die("bytes");
  const char* p = PyBytes_AS_STRING(b);
  const Py_ssize_t n = PyBytes_GET_SIZE(b);

  const char kind = M->Kind(gOps, b, nullptr);
  CHECK(!PyErr_Occurred() && kind == symrec::GetInfoBytesKind(p), kind, 0);
  symrec::KindArgs at;
  at.n = 1;
  at.start = start;
  const char kind_at = M->Kind(gOps, b, &at);
  CHECK(!PyErr_Occurred() && kind_at != 0, start, n);
  CheckSuffix(b);

  symrec::EntryRangeArgs range;
  range.n = 2;
  range.start = start;
  range.end = end;
  symrec::UnpackTypedLiteralArgs lit;
  lit.n = 1;
  lit.end = end;
  SettleTuple(M->UnpackTypedLiteral(gOps, b, &lit), 2, false, "UnpackTypedLiteral");
  SettleTuple(M->UnpackAugAssignment(gOps, b, &range), 2, false, "UnpackAugAssignment");
  SettleTuple(M->UnpackCalled(gOps, b), 2, false, "UnpackCalled");
  SettleTuple(M->UnpackSetTrailers(gOps, b), 2, false, "UnpackSetTrailers");
  SettleTuple(M->UnpackFromImport(gOps, b), 2, true, "UnpackFromImport");
  PyObject* alias = M->UnpackTypeAlias(gOps, b, &range);
  if (alias) CHECK(PyTuple_CheckExact(alias) && PyTuple_GET_SIZE(alias) == 3, 0, 0);
  Settle(alias, "UnpackTypeAlias");
  Settle(Obj(M->UnpackTypeParameter(gOps, b)), "UnpackTypeParameter");
  Settle(M->UnpackExpression(gOps, b), "UnpackExpression");
  Settle(M->UnpackDiscardCallResultStatement(gOps, b), "UnpackDiscardCallResultStatement");
  Settle(M->UnpackPlainEquiv(gOps, b), "UnpackPlainEquiv");
  Settle(M->UnpackFullImportName(gOps, b), "UnpackFullImportName");
  SettleValue(M->UnpackWithinExpr(gOps, b), -2, "UnpackWithinExpr");
  SettleValue(M->UnpackSet(gOps, b), -2, "UnpackSet");

  // The readers of def and class entries, their arguments parsed or not.
  symrec::UnpackDefInfoStrArgs def_args;
  def_args.n = 3;
  def_args.parse_args = data[0] & 1;
  def_args.from_typeshed_pyi = data[0] & 2;
  def_args.is_builtins = data[0] & 4;
  Settle(Obj(gUnpackDefInfoStr(b, &def_args)), "UnpackDefInfoStr");
  Settle(Obj(gUnpackClassInfo(b)), "UnpackClassInfo");
  Settle(gScopeNameDefinedByInfo(b), "ScopeNameDefinedByInfo");
  SettleValue(gInfoDefinesScope(b), -2, "InfoDefinesScope");

  // The list merge over the two halves of the input.
  PyObject* first = PyBytes_FromStringAndSize(p, n / 2);
  PyObject* second = PyBytes_FromStringAndSize(p + n / 2, n - n / 2);
  if (!first || !second) Die("bytes");
  Settle(gJoinInfoBytes(first, second), "JoinInfoBytes");
  Py_DECREF(first);
  Py_DECREF(second);
  Py_DECREF(b);
  fuzzembed::SettleInput();
  return 0;
}
