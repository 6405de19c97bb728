// Fuzz harness of the is-defined test of pysource.deducedefined (the sanitizer build),
// run in an embedded interpreter.
//
// Input: one mode byte (bit 0: the scope's own file is a stub; bit 1: the scope is a
// class, not the module's top level; bit 2: the name tested is semi-private), then the
// compound info bytes, tested through _IsDefinedInBytes of the support's table for
// every one of the 32 combinations of the five options.  The engine is a bare
// CDeduceEngine holding a location cache without a manager and a condition evaluator
// whose answer is the parity of the condition's length, so that conditions are taken
// and dropped.  The bytes object holds exactly the input, so that a read past it
// reaches the sanitizer.
//
// Invariants: the answer is None, the scope's own location or the location of an entry
// of the bytes; with no option but pyi_only set it is None (an empty filter); the only
// exceptions are the cursor's (ValueError "Invalid start", DecodeUrl's errors for a bad
// escape, UnicodeDecodeError, and the assertions of Scope's debug checks on a scope
// name it refuses); no reference to the bytes or the record is kept.
#include "enginedouble.h"

#include <cstring>

#include "pysource/deducedefined.h"
#include "pysource/deduceengine.h"
#include "pysource/deduceiterators.h"
#include "pysource/scoperec.h"
#include "pysource/symrec.h"

namespace {

using deduceengine::tIsDefinedFlags;
using fuzzembed::Die;
using fuzzembed::Eval;

PyObject* gEngine = nullptr;
PyObject* gSupport = nullptr;
// Records, names and primary locations, by the mode's bits 0 and 1, then 2.
PyObject* gInfo[4] = {};
PyObject* gFullyScoped[4][2] = {};
PyObject* gPrimary[4] = {};

[[noreturn]] void Fail(const char* what, long long a, long long b) {
  fprintf(stderr, "is-defined invariant broken: %s (%lld, %lld)\n", what, a, b);
  if (PyErr_Occurred()) PyErr_Print();
  abort();
}
#define CHECK(cond, a, b) \
  ((cond) ? (void)0 : Fail(#cond, static_cast<long long>(a), static_cast<long long>(b)))

// Whether the cursor, walking the bytes with the test's filter, meets an entry at `loc`
// (compared by value: the same URL decoded twice) before any error.
bool NamedByBytes(PyObject* loc, PyObject* data, PyObject* info, const tIsDefinedFlags* flags) {
  auto* support = reinterpret_cast<deducedefined::CIsDefinedSupport*>(gSupport);
  PyObject* filter = support->vtab->_GetInfoFilter(support, flags, 0);
  if (!filter) Fail("filter", 0, 0);
  deduceiterators::PrefixFilterArgs opt;
  opt.n = 1;
  opt.prefix_filter = filter;
  PyObject* key = reinterpret_cast<scoperec::CScopeRec*>(info)->key;
  auto* scope = reinterpret_cast<symrec::CScope*>(
      reinterpret_cast<scoperec::CScopeRecKey*>(key)->for_scope);
  PyObject* it_obj = deduceiterators::gShared.InfoBytesIter(data, scope, gEngine, Py_None, &opt);
  Py_DECREF(filter);
  if (!it_obj) Fail("cursor", 0, 0);
  auto* it = reinterpret_cast<deduceiterators::CInfoBytesIter*>(it_obj);
  bool found = false;
  while (!found) {
    const int r = it->vtab->AdvanceToNext(it);
    if (r == -2) {
      PyErr_Clear();
      break;
    }
    if (r == 0) break;
    PyObject* each = it->vtab->GetCurrentLocation(it);
    const int same = each ? PyObject_RichCompareBool(each, loc, Py_EQ) : -1;
    Py_XDECREF(each);
    if (same < 0) Fail("comparing locations", 0, 0);
    found = same != 0;
  }
  if (it->vtab->Done(it) < 0) Fail("Done", 0, 0);
  Py_DECREF(it_obj);
  return found;
}

void Test(PyObject* data, int mode) {
  auto* support = reinterpret_cast<deducedefined::CIsDefinedSupport*>(gSupport);
  const int which = mode & 3;
  PyObject* info = gInfo[which];
  PyObject* fs = gFullyScoped[which][(mode >> 2) & 1];
  PyObject* primary = gPrimary[which];
  const Py_ssize_t refs[] = {Py_REFCNT(data), Py_REFCNT(info)};
  for (int options = 0; options < 32; ++options) {
    const tIsDefinedFlags flags{options & 1, (options >> 1) & 1, (options >> 2) & 1,
                                (options >> 3) & 1, (options >> 4) & 1};
    PyObject* at = support->vtab->_IsDefinedInBytes(support, fs, data, info, &flags, Py_None);
    if (!at) {
      CHECK(fuzzembed::PendingIsCursorError(), options, PyBytes_GET_SIZE(data));
      PyErr_Clear();
      continue;
    }
    CHECK(!PyErr_Occurred(), options, 0);
    CHECK(at == Py_None || at == primary || NamedByBytes(at, data, info, &flags), options, 0);
    // All options off pass no entry.
    CHECK((options & ~4) != 0 || at == Py_None, options, 0);
    Py_DECREF(at);
  }
  CHECK(Py_REFCNT(data) == refs[0], Py_REFCNT(data), refs[0]);
  CHECK(Py_REFCNT(info) == refs[1], Py_REFCNT(info), refs[1]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzembed::StartInterpreter();
  Py_DECREF(fuzzembed::Import(deducedefined::kModuleName));
  if (destroyable::ImportShared() < 0 || symrec::ImportShared() < 0 ||
      deduceengine::ImportShared() < 0 || deduceiterators::ImportShared() < 0 ||
      deducedefined::ImportShared() < 0) {
    Die("binding pysource.deducedefined");
  }
  Py_DECREF(Eval("exec('from pysource import deducedefined, deduceengine, placememo, scoperec,"
                 " symrec\\nfrom zirkbase import location') or 0"));
  gEngine = fuzzembed::MakeEngine();
  auto* engine = reinterpret_cast<deduceengine::CDeduceEngine*>(gEngine);
  PyObject* support_type = reinterpret_cast<PyObject*>(deducedefined::gShared.support.type);
  gSupport = PyObject_CallFunctionObjArgs(support_type, gEngine, engine->_fLocCache, nullptr);
  if (!gSupport) Die("making the support");
  const char* urls[] = {"file:///fuzz/m.py", "file:///fuzz/m.pyi"};
  const char* scopes[] = {"", "C"};
  for (int i = 0; i < 4; ++i) {
    char expr[160];
    snprintf(expr, sizeof expr, "symrec.Scope(location.CreateFromUrl('%s'), '%s')", urls[i & 1],
             scopes[i >> 1]);
    PyObject* scope = Eval(expr);
    PyObject* key_type = Eval("scoperec.CScopeRecKey");
    PyObject* rec_type = Eval("scoperec.CScopeRec");
    PyObject* key = PyObject_CallFunction(key_type, "OsO", scope, ":x", scope);
    if (!key) Die("record key");
    gInfo[i] = PyObject_CallFunction(rec_type, "OydO", key, "", 2.0, Py_False);
    if (!gInfo[i]) Die("record");
    gPrimary[i] = Py_NewRef(reinterpret_cast<symrec::CScope*>(scope)->loc);
    for (int j = 0; j < 2; ++j) {
      snprintf(expr, sizeof expr, "symrec.FullyScopedName(location.CreateFromUrl('%s'), '%s', '%s')",
               urls[i & 1], scopes[i >> 1], j ? "_x" : "x");
      gFullyScoped[i][j] = Eval(expr);
    }
    Py_DECREF(key);
    Py_DECREF(key_type);
    Py_DECREF(rec_type);
    Py_DECREF(scope);
  }
  fuzzembed::SettleHeap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (size > 4096) return -1;
  PyObject* bytes =
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (!bytes) Die("bytes");
  Test(bytes, data[0]);
  Py_DECREF(bytes);
  fuzzembed::SettleInput();
  return 0;
}
