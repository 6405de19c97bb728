// Fuzz harness of the codec's token tables and fine blobs in the sanitizer build of
// pysource.factcodec, run in an embedded interpreter.
//
// Input: a mode byte M, a split byte S, then S table bytes (at most what is left) and
// the blob bytes.  The table is decoded with DecodeTokenTable; the blob is read with
// ReadScopeRec against the decoded table (against an empty one when the table is
// refused or M's bit 0 is set).  M's bit 1 also runs the cursor's own reads over the
// blob, one per following blob byte's low two bits; bit 2 encodes the decoded table
// and decodes it again.  All calls go through the C-level method tables.
//
// Invariants: the cursor stays in its buffer; a refused table raises only the
// documented ValueErrors (MemoryError aside); a decoded table's ids are _G + i in
// order; a blob that reads writes again with no byte below 0x40, and that blob reads
// to equal fields and writes the identical bytes once more; a table encodes and
// decodes to the same tokens.
#include "pyembed.h"

#include <cstdint>

#include "pysource/factcodec.h"
#include "pysource/scoperec.h"

namespace {

using fuzzembed::Die;
using fuzzembed::PendingIs;

constexpr size_t kMaxInput = 8192;
constexpr Py_ssize_t kG = 57;
constexpr const char* kMessages[] = {"varint past end of data", "invalid varint byte",
                                     "token text past end of data",
                                     "duplicate token in token table",
                                     "token reference out of range", "cursor has no token list"};

factcodec::FineCursorClass gCursorClass;
factcodec::PerFileTokensClass gTokensClass;
factcodec::SerializerClass gSerializerClass;
factcodec::CScopeRecSerializer* gSer = nullptr;
factcodec::_CFineCursor* gCursor = nullptr;
PyObject* gKey = nullptr;

[[noreturn]] void Fail(const char* what, long long a, long long b) {
  fprintf(stderr, "factcodec invariant broken: %s (%lld, %lld)\n", what, a, b);
  if (PyErr_Occurred()) PyErr_Print();
  abort();
}
#define CHECK(cond, a, b) \
  ((cond) ? (void)0 : Fail(#cond, static_cast<long long>(a), static_cast<long long>(b)))

// Clears a pending failure after checking that it is a documented one.
void ExpectDocumented() {
  if (!PyErr_Occurred()) Fail("failure without an exception", 0, 0);
  bool ok = PendingIs(PyExc_MemoryError, nullptr);
  for (const char* m : kMessages) ok = ok || PendingIs(PyExc_ValueError, m);
  if (!ok) Fail("undocumented exception", 0, 0);
  PyErr_Clear();
}

void CheckCursor(factcodec::_CFineCursor* c) {
  if (c->_fBuf == Py_None) return;
  CHECK(PyBytes_CheckExact(c->_fBuf) && c->_fLen == PyBytes_GET_SIZE(c->_fBuf), c->_fLen, 0);
  CHECK(c->_fPos >= 0 && c->_fPos <= c->_fLen, c->_fPos, c->_fLen);
}

PyObject* NewTokens() {
  PyObject* t = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(gTokensClass.type));
  if (!t) Die("CPerFileTokens()");
  return t;
}

factcodec::CPerFileTokens* Tok(PyObject* o) {
  return reinterpret_cast<factcodec::CPerFileTokens*>(o);
}

void CheckTableIds(PyObject* tokens) {
  PyObject* dict = Tok(tokens)->fTokens;
  Py_ssize_t pos = 0, i = 0;
  PyObject *key, *value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    CHECK(PyBytes_CheckExact(key), i, 0);
    CHECK(PyLong_AsSsize_t(value) == kG + i, PyLong_AsSsize_t(value), i);
    ++i;
  }
  CHECK(Tok(tokens)->vtab->NeedsWrite(Tok(tokens)) == 0, i, 0);
}

// The decoded table, or null when it was refused.
PyObject* DecodeTable(PyObject* table) {
  PyObject* tokens = gSer->vtab->DecodeTokenTable(gSer, table);
  CheckCursor(gCursor);
  if (!tokens) {
    ExpectDocumented();
    return nullptr;
  }
  CheckTableIds(tokens);
  return tokens;
}

void CheckTableRoundTrip(PyObject* tokens) {
  PyObject* bytes = gSer->vtab->EncodeTokenTable(gSer, Tok(tokens));
  if (!bytes) Die("EncodeTokenTable");
  PyObject* again = gSer->vtab->DecodeTokenTable(gSer, bytes);
  if (!again) Fail("an encoded table does not decode", 0, 0);
  const int same = PyObject_RichCompareBool(Tok(again)->fTokens, Tok(tokens)->fTokens, Py_EQ);
  CHECK(same == 1, same, 0);
  Py_DECREF(again);
  Py_DECREF(bytes);
}

void CursorReads(PyObject* blob, PyObject* tokens) {
  PyObject* toks = Tok(tokens)->vtab->TokenList(Tok(tokens));
  if (!toks) Die("TokenList");
  PyObject* r = gCursor->vtab->Init(gCursor, blob, toks);
  if (!r) Die("Init");
  Py_DECREF(r);
  const Py_ssize_t n = PyBytes_GET_SIZE(blob);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const unsigned op = static_cast<unsigned char>(PyBytes_AS_STRING(blob)[i]) & 3;
    const int64_t before = gCursor->_fPos;
    PyObject* v = nullptr;
    bool failed;
    if (op == 0) {
      const int64_t x = gCursor->vtab->ReadVarint(gCursor);
      failed = x == -1 && PyErr_Occurred();
      if (!failed) CHECK(gCursor->_fPos - before >= 1 && gCursor->_fPos - before <= 11, before, 0);
    } else {
      v = op == 1 ? gCursor->vtab->ReadTokenBytes(gCursor) : gCursor->vtab->ReadTokenized(gCursor);
      failed = !v;
      if (v) CHECK(PyBytes_CheckExact(v), op, 0);
    }
    CheckCursor(gCursor);
    Py_XDECREF(v);
    if (failed) {
      ExpectDocumented();
      break;
    }
  }
  Py_DECREF(toks);
}

// The record's fine blob; it must be written.
PyObject* Write(PyObject* rec, PyObject* tokens) {
  PyObject* blob =
      gSer->vtab->WriteScopeRec(gSer, reinterpret_cast<scoperec::CScopeRec*>(rec), Tok(tokens));
  if (!blob) Fail("a read record does not write", 0, 0);
  for (Py_ssize_t i = 0; i < PyBytes_GET_SIZE(blob); ++i) {
    CHECK(static_cast<unsigned char>(PyBytes_AS_STRING(blob)[i]) >= 0x40, i, 0);
  }
  return blob;
}

PyObject* Read(PyObject* blob, PyObject* tokens) {
  PyObject* rec = gSer->vtab->ReadScopeRec(gSer, reinterpret_cast<scoperec::CScopeRecKey*>(gKey),
                                          Py_False, Py_False, blob, Tok(tokens));
  CheckCursor(gCursor);
  if (!rec) Fail("ReadScopeRec raised", 0, 0);
  return rec;
}

void CheckSameFields(PyObject* a, PyObject* b) {
  auto* x = reinterpret_cast<scoperec::CScopeRec*>(a);
  auto* y = reinterpret_cast<scoperec::CScopeRec*>(b);
  int i = 0;
  for (auto field : {&scoperec::CScopeRec::scope_ibytes, &scoperec::CScopeRec::type_equivs,
                     &scoperec::CScopeRec::_domains, &scoperec::CScopeRec::inst_type_equivs,
                     &scoperec::CScopeRec::_inst_domains}) {
    const int same = PyObject_RichCompareBool(x->*field, y->*field, Py_EQ);
    CHECK(same == 1, i, same);
    ++i;
  }
  CHECK(x->does_not_exist == y->does_not_exist, x->does_not_exist, y->does_not_exist);
}

void CheckRecord(PyObject* blob, PyObject* tokens) {
  PyObject* rec = Read(blob, tokens);
  if (rec == Py_None) {
    Py_DECREF(rec);
    return;
  }
  PyObject* written = Write(rec, tokens);
  PyObject* again = Read(written, tokens);
  if (again == Py_None) Fail("a written blob does not read", 0, 0);
  CheckSameFields(rec, again);
  PyObject* rewritten = Write(again, tokens);
  CHECK(PyObject_RichCompareBool(written, rewritten, Py_EQ) == 1, PyBytes_GET_SIZE(written),
        PyBytes_GET_SIZE(rewritten));
  Py_DECREF(rewritten);
  Py_DECREF(again);
  Py_DECREF(written);
  Py_DECREF(rec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzembed::StartInterpreter();
  PyObject* globals = PyDict_New();
  if (!globals) Die("globals");
  PyObject* r = PyRun_String(
      "from zirkbase import location\n"
      "from pysource import symrec, scoperec, factcodec\n"
      "top = symrec.GlobalScope(location.CreateFromUrl('file:///fuzz.py'))\n"
      "key = scoperec.CScopeRecKey(top, ':p', top)\n"
      "serializer = factcodec.CScopeRecSerializer()\n",
      Py_file_input, globals, globals);
  if (!r) Die("setting up");
  Py_DECREF(r);
  if (scoperec::ImportShared() < 0 ||
      factcodec::ImportClasses(gCursorClass, gTokensClass, gSerializerClass) < 0) {
    Die("binding the codec");
  }
  gKey = Py_NewRef(PyDict_GetItemString(globals, "key"));
  gSer = reinterpret_cast<factcodec::CScopeRecSerializer*>(
      Py_NewRef(PyDict_GetItemString(globals, "serializer")));
  gCursor = reinterpret_cast<factcodec::_CFineCursor*>(gSer->fFineReader);
  Py_DECREF(globals);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > kMaxInput) return -1;
  const unsigned mode = data[0];
  const size_t rest = size - 2;
  const size_t split = data[1] < rest ? data[1] : rest;
  PyObject* table = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data + 2),
                                              static_cast<Py_ssize_t>(split));
  PyObject* blob = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data + 2 + split),
                                             static_cast<Py_ssize_t>(rest - split));
  if (!table || !blob) Die("building the inputs");
  PyObject* tokens = DecodeTable(table);
  if (tokens && (mode & 4)) CheckTableRoundTrip(tokens);
  if (!tokens || (mode & 1)) {
    Py_XDECREF(tokens);
    tokens = NewTokens();
  }
  if (mode & 2) CursorReads(blob, tokens);
  CheckRecord(blob, tokens);
  CHECK(!PyErr_Occurred(), 0, 0);
  Py_DECREF(tokens);
  Py_DECREF(blob);
  Py_DECREF(table);
  return 0;
}
