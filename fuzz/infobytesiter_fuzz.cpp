// Fuzz harness of the info-bytes iterator of pysource.deduceiterators (the sanitizer
// build), run in an embedded interpreter.
//
// Input: one mode byte (bit 0: a kind filter that passes class entries only), then the
// compound info bytes, walked with AdvanceToNext and GetNext of the iterator the
// exported factory InfoBytesIter makes.  The engine is a bare CDeduceEngine holding a
// location cache without a manager and a condition evaluator whose answer is the
// parity of the condition's length, so that markers and conditions are taken, kept
// and dropped.  The bytes object holds exactly the input, so that a read past it
// reaches the sanitizer.
//
// Invariants: the end found for every string literal is the token search's; each body
// is a slice of the input ending at the position the iterator moved to (before its separator, or at the end); positions only grow; with the filter
// every body is a class entry; the current kind agrees with the body; scope names are
// str; the only exceptions are ValueError "Invalid start", DecodeUrl's errors for a bad
// escape (ValueError, UnicodeDecodeError) and the assertions of Scope's debug checks on
// a scope name it refuses.
#include "enginedouble.h"

#include <cstring>

#include "pysource/_quickget.h"
#include "pysource/deduceengine.h"
#include "pysource/deduceiterators.h"
#include "pysource/placememo.h"
#include "pysource/symrec.h"

namespace {

using deduceiterators::CInfoBytesIter;
using fuzzembed::Die;
using fuzzembed::Eval;

quickget::GetTokenEnd_fn* gGetTokenEnd = nullptr;
PyObject* gScope = nullptr;
PyObject* gEngine = nullptr;
PyObject* gFilter = nullptr;

[[noreturn]] void Fail(const char* what, long long a, long long b) {
  fprintf(stderr, "info-bytes iterator invariant broken: %s (%lld, %lld)\n", what, a, b);
  if (PyErr_Occurred()) PyErr_Print();
  abort();
}
#define CHECK(cond, a, b) \
  ((cond) ? (void)0 : Fail(#cond, static_cast<long long>(a), static_cast<long long>(b)))

void Walk(PyObject* data, bool filtered) {
  const char* input = PyBytes_AS_STRING(data);
  const Py_ssize_t n = PyBytes_GET_SIZE(data);
  deduceiterators::PrefixFilterArgs opt;
  if (filtered) {
    opt.n = 1;
    opt.prefix_filter = gFilter;
  }
  auto* scope = reinterpret_cast<symrec::CScope*>(gScope);
  PyObject* it_obj = deduceiterators::gShared.InfoBytesIter(data, scope, gEngine, Py_None, &opt);
  if (!it_obj) Fail("factory", 0, 0);
  auto* it = reinterpret_cast<CInfoBytesIter*>(it_obj);
  const deduceiterators::CInfoBytesIter_vtab* t = it->vtab;
  PyObject* exhausted = *deduceiterators::gShared.kExhaustedIterValue;
  // The literal ends agree with the token search (clamped to move on within the bytes).
  for (Py_ssize_t q = 0; q < n; ++q) {
    if (input[q] != '\'' && input[q] != '"') continue;
    const Py_ssize_t ours = t->_FindStringLiteralEnd(it, q);
    Py_ssize_t token = gGetTokenEnd(data, q, 0);
    if (token < 0 && PyErr_Occurred()) Fail("GetTokenEnd", q, 0);
    if (token < 0) token = n;
    token = token <= q ? q + 1 : (token > n ? n : token);
    CHECK(ours == token, ours, token);
  }
  for (Py_ssize_t step = 0; step <= n + 1; ++step) {
    const Py_ssize_t before = it->_fNextPosition;
    PyObject* item = (step & 1) ? t->GetNext(it) : nullptr;
    int r = 1;
    if (!(step & 1)) {
      r = t->AdvanceToNext(it);
      if (r == 1) item = Py_NewRef(it->_fCurrentTriple);
    }
    if ((step & 1) ? !item : r == -2) {
      // A bad escape in a URL (not hex, or a signed number), or one standing for bytes
      // that are not UTF-8, fails in DecodeUrl, and a scope name the scope values refuse
      // (with assertions on) fails in Scope, when a condition is evaluated in it; their
      // errors are passed on.
      CHECK(fuzzembed::PendingIsCursorError(), step, before);
      PyErr_Clear();
      break;
    }
    CHECK(!PyErr_Occurred(), step, r);
    const Py_ssize_t after = it->_fNextPosition;
    CHECK(after >= before && after <= n, before, after);
    if (r == 0 || item == exhausted) {
      Py_XDECREF(item);
      CHECK(it->_fCurrentTriple == exhausted, step, 0);
      CHECK(t->GetCurrentKind(it) == 0, step, 0);
      break;
    }
    CHECK(after > before, before, after);
    CHECK(PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 3, step, 0);
    PyObject* name = PyTuple_GET_ITEM(item, 1);
    PyObject* body = PyTuple_GET_ITEM(item, 2);
    CHECK(PyUnicode_CheckExact(name), step, 0);
    CHECK(PyBytes_CheckExact(body), step, 0);
    const Py_ssize_t len = PyBytes_GET_SIZE(body);
    const char* b = PyBytes_AS_STRING(body);
    const bool at_end = after - len >= before && memcmp(input + after - len, b, len) == 0;
    const bool before_sep = after - 1 - len >= before && input[after - 1] == ';' &&
                            memcmp(input + after - 1 - len, b, len) == 0;
    CHECK(at_end || before_sep, before, after);
    CHECK(!at_end || before_sep || after == n, after, n);
    const char kind = t->GetCurrentKind(it);
    CHECK(kind == symrec::GetInfoBytesKind(b), kind, 0);
    CHECK(!filtered || (len >= 2 && b[0] == ':' && b[1] == 'c'), len, 0);
    Py_DECREF(item);
  }
  if (t->Done(it) < 0) Fail("Done", 0, 0);
  Py_DECREF(it_obj);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzembed::StartInterpreter();
  Py_DECREF(fuzzembed::Import(deduceiterators::kModuleName));
  if (destroyable::ImportShared() < 0 || symrec::ImportShared() < 0 ||
      deduceengine::ImportShared() < 0 || deduceiterators::ImportShared() < 0) {
    Die("binding pysource.deduceiterators");
  }
  if (extkit::Import(quickget::kModuleName, quickget::kGetTokenEnd, gGetTokenEnd) < 0) {
    Die("binding GetTokenEnd");
  }
  Py_DECREF(Eval("exec('from pysource import deduceengine, placememo, symrec\\n"
                 "from zirkbase import location') or 0"));
  gScope = Eval("symrec.Scope(location.CreateFromUrl('file:///fuzz/m.py'), 'C.f')");
  gFilter = Eval("symrec.CKindFilter(symrec.kClassPrefix)");
  gEngine = fuzzembed::MakeEngine();
  fuzzembed::SettleHeap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  PyObject* bytes =
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (!bytes) Die("bytes");
  Walk(bytes, data[0] & 1);
  Py_DECREF(bytes);
  fuzzembed::SettleInput();
  return 0;
}
