// Fuzz harness of CEncodedOctetBufReader in the sanitizer build of pysource.octetbuf,
// run in an embedded interpreter.
//
// Input: one byte K, then K operation bytes, then the encoded string.  The reader is
// bound to the string with InitWithBytes and the operations run in turn through the
// C-level method table (a few through the Python methods); after them the rest is read
// as tokenized values until a read fails.  Reads go on after a failure too: the reader
// must stay safe, though its results are then unspecified.
//
// Invariants: the read position stays between the start and the end of the string; a
// failure is one of the documented exceptions with its documented message and leaves a
// short ReadBytes where it was; every successful read matches what the bytes it passed
// encode; a value of one token reference is the token object itself.
#include "pyembed.h"

#include <cstdint>
#include <vector>

#include "pysource/octetbuf.h"

namespace {

using octetbuf::CEncodedOctetBufReader;
using fuzzembed::Die;
using fuzzembed::PendingIs;

constexpr char kIntShort[] = "Invalid encoded byte string: buffer too short in ReadInt";
constexpr char kBytesShort[] = "Invalid encoded byte string: buffer too short in ReadBytes";
constexpr char kBadRef[] = "Bad token reference: = ";
constexpr size_t kMaxInput = 8192;  // bounds the joined values (references x token size)

octetbuf::WritableOctetBufClass gWriterClass;
octetbuf::EncodedOctetBufReaderClass gClass;
const octetbuf::CEncodedOctetBufReader_vtab* M = nullptr;
CEncodedOctetBufReader* gReused = nullptr;
// Set by a failed read, cleared by InitWithBytes: after a failure the reader must stay
// safe, but what it reads is unspecified until it is bound again.
bool gFailed = false;

[[noreturn]] void Fail(const char* what, long long a, long long b) {
  fprintf(stderr, "CEncodedOctetBufReader invariant broken: %s (%lld, %lld)\n", what, a, b);
  if (PyErr_Occurred()) PyErr_Print();
  abort();
}
#define CHECK(cond, a, b) \
  ((cond) ? (void)0 : Fail(#cond, static_cast<long long>(a), static_cast<long long>(b)))

// Clears a pending failure after checking that it is one the reader documents: a
// ValueError with one of its messages or a MemoryError.
void ExpectFailure(bool int_short, bool bytes_short, bool bad_ref) {
  if (!PyErr_Occurred()) Fail("failure without an exception", 0, 0);
  const bool ok = PendingIs(PyExc_MemoryError, nullptr) ||
                  (int_short && PendingIs(PyExc_ValueError, kIntShort)) ||
                  (bytes_short && PendingIs(PyExc_ValueError, kBytesShort)) ||
                  (bad_ref && PendingIs(PyExc_ValueError, kBadRef, true));
  if (!ok) Fail("undocumented exception", int_short, bytes_short);
  PyErr_Clear();
  gFailed = true;
}

const unsigned char* Pos(CEncodedOctetBufReader* r) { return r->_fCurrPtr; }

void CheckState(CEncodedOctetBufReader* r) {
  PyObject* s = r->_fBytes;
  CHECK(PyBytes_CheckExact(s), 0, 0);
  const auto* start = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(s));
  CHECK(r->_fStartPtr == start && r->_fEndPtr == start + PyBytes_GET_SIZE(s), 0, 0);
  CHECK(r->_fCurrPtr >= r->_fStartPtr && r->_fCurrPtr <= r->_fEndPtr,
        r->_fCurrPtr - r->_fStartPtr, r->_fEndPtr - r->_fStartPtr);
  CHECK(PyList_CheckExact(r->_fTokenList), 0, 0);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(r->_fTokenList); ++i)
    CHECK(PyBytes_CheckExact(PyList_GET_ITEM(r->_fTokenList, i)), i, 0);
}

// The integer encoded at p (which must hold a whole one), and its end.
uint64_t DecodeInt(const unsigned char* p, const unsigned char** end) {
  if (*p >= 0x80) {
    *end = p + 1;
    return *p - 0x80;
  }
  uint64_t value = *p++ & 0x3F;
  for (int shift = 6;; shift += 6) {
    CHECK(shift < 64, shift, 0);
    const unsigned char d = *p++;
    value |= static_cast<uint64_t>(d & 0x3F) << shift;
    if (d & 0x80) break;
  }
  *end = p;
  return value;
}

bool ReadInt(CEncodedOctetBufReader* r) {
  const unsigned char* before = Pos(r);
  const uint64_t v = M->ReadInt(r);
  if (v == UINT64_MAX && PyErr_Occurred()) {
    ExpectFailure(true, false, false);
    return false;
  }
  const unsigned char* end;
  CHECK(DecodeInt(before, &end) == v && end == Pos(r), Pos(r) - before, 0);
  CHECK(Pos(r) - before >= 1 && Pos(r) - before <= 11, Pos(r) - before, 0);
  return true;
}

bool ReadBytes(CEncodedOctetBufReader* r, uint64_t length) {
  const unsigned char* before = Pos(r);
  PyObject* b = M->ReadBytes(r, length);
  if (!b) {
    ExpectFailure(false, true, false);
    CHECK(Pos(r) == before, Pos(r) - before, 0);
    return false;
  }
  CHECK(PyBytes_CheckExact(b) && static_cast<uint64_t>(PyBytes_GET_SIZE(b)) == length, length, 0);
  CHECK(memcmp(PyBytes_AS_STRING(b), before, length) == 0 && Pos(r) == before + length, length, 0);
  Py_DECREF(b);
  return true;
}

bool ReadTokens(CEncodedOctetBufReader* r) {
  PyObject* res = M->ReadTokens(r);
  if (!res) {
    ExpectFailure(true, true, false);
    return false;
  }
  CHECK(res == Py_None, 0, 0);
  Py_DECREF(res);
  return true;
}

// The value the references from `p` select: checks `value` against it.
void CheckTokenized(CEncodedOctetBufReader* r, const unsigned char* p, PyObject* value) {
  CHECK(PyBytes_CheckExact(value), 0, 0);
  std::vector<unsigned char> joined;
  PyObject* single = nullptr;
  for (int refs = 1;; ++refs) {
    const uint64_t ref = DecodeInt(p, &p);
    CHECK(p <= Pos(r), p - Pos(r), refs);
    CHECK((ref >> 1) < static_cast<uint64_t>(PyList_GET_SIZE(r->_fTokenList)), ref >> 1, refs);
    PyObject* tok = PyList_GET_ITEM(r->_fTokenList, static_cast<Py_ssize_t>(ref >> 1));
    if (refs == 1 && (ref & 1)) single = tok;
    joined.insert(joined.end(), PyBytes_AS_STRING(tok),
                  PyBytes_AS_STRING(tok) + PyBytes_GET_SIZE(tok));
    if (ref & 1) break;
  }
  CHECK(p == Pos(r), p - Pos(r), 0);
  if (single) CHECK(value == single, 0, 0);
  CHECK(static_cast<size_t>(PyBytes_GET_SIZE(value)) == joined.size() &&
            (joined.empty() || memcmp(PyBytes_AS_STRING(value), joined.data(), joined.size()) == 0),
        PyBytes_GET_SIZE(value), joined.size());
  CHECK(r->_fTempOctetBuf->fLength == 0, r->_fTempOctetBuf->fLength, 0);
}

bool ReadTokenized(CEncodedOctetBufReader* r) {
  const unsigned char* before = Pos(r);
  PyObject* v = M->ReadTokenizedBytes(r);
  if (!v) {
    ExpectFailure(true, false, true);
    return false;
  }
  if (!gFailed) CheckTokenized(r, before, v);
  CHECK(PyBytes_CheckExact(v), 0, 0);
  Py_DECREF(v);
  return true;
}

bool ReadDict(CEncodedOctetBufReader* r, PyObject* d, bool str_keys) {
  const Py_ssize_t had = PyDict_GET_SIZE(d);
  const unsigned char* before = Pos(r);
  PyObject* res = M->ReadStrDictInto(r, d, str_keys);
  if (!res) {
    ExpectFailure(true, false, true);
    return false;
  }
  CHECK(res == d, 0, 0);
  Py_DECREF(res);
  CHECK(PyDict_GET_SIZE(d) >= had, PyDict_GET_SIZE(d), had);
  if (gFailed) return true;
  const unsigned char* p;
  const uint64_t count = DecodeInt(before, &p);
  CHECK(PyDict_GET_SIZE(d) >= had && static_cast<uint64_t>(PyDict_GET_SIZE(d)) <= had + count,
        PyDict_GET_SIZE(d), count);
  Py_ssize_t i = 0;
  PyObject *key, *value;
  while (PyDict_Next(d, &i, &key, &value)) {
    CHECK(PyBytes_CheckExact(value), i, 0);
    if (had == 0) CHECK(str_keys ? PyUnicode_CheckExact(key) : PyBytes_CheckExact(key), i, 0);
  }
  return true;
}

bool Init(CEncodedOctetBufReader* r, PyObject* s) {
  PyObject* res = M->InitWithBytes(r, s);
  CHECK(r->_fTempOctetBuf->fLength == 0 || !res, r->_fTempOctetBuf->fLength, 0);
  if (!res) {
    ExpectFailure(true, true, false);
    return false;
  }
  Py_DECREF(res);
  gFailed = false;
  return true;
}

// A call of a Python method that must fail with exactly `type`.
void ExpectPythonError(PyObject* result, PyObject* type) {
  if (result || !PyErr_ExceptionMatches(type)) Fail("Python argument check", 0, 0);
  PyErr_Clear();
}

void PythonCall(CEncodedOctetBufReader* r, unsigned code) {
  PyObject* self = reinterpret_cast<PyObject*>(r);
  PyObject* res = nullptr;
  switch (code % 6) {
    case 0:
      res = PyObject_CallMethod(self, "ReadInt", nullptr);
      if (!res) ExpectFailure(true, false, false);
      break;
    case 1:
      ExpectPythonError(PyObject_CallMethod(self, "ReadBytes", "i", -1), PyExc_OverflowError);
      break;
    case 2:
      res = PyObject_CallMethod(self, "ReadBytes", "i", static_cast<int>(code / 6));
      if (!res) ExpectFailure(false, true, false);
      break;
    case 3: {
      PyObject* d = PyDict_New();
      if (!d) Die("dict");
      res = PyObject_CallMethod(self, "ReadStrDictInto", "OO", d, code & 8 ? Py_True : Py_False);
      if (!res) ExpectFailure(true, false, true);
      Py_DECREF(d);
      break;
    }
    case 4: {
      PyObject* ba = PyByteArray_FromStringAndSize("\x80", 1);
      ExpectPythonError(PyObject_CallMethod(self, "InitWithBytes", "O", ba), PyExc_TypeError);
      Py_XDECREF(ba);
      break;
    }
    default:
      res = PyObject_CallMethod(self, "ReadTokenizedBytes", nullptr);
      if (!res) ExpectFailure(true, false, true);
      break;
  }
  Py_XDECREF(res);
}

CEncodedOctetBufReader* NewReader() {
  PyObject* o = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(gClass.type));
  if (!o) Die("CEncodedOctetBufReader()");
  return reinterpret_cast<CEncodedOctetBufReader*>(o);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzembed::StartInterpreter();
  if (octetbuf::ImportClasses(gWriterClass, gClass) < 0) Die("binding the octetbuf classes");
  M = gClass.methods;
  gReused = NewReader();
  // Never initialised: the first integer read fails.
  CHECK(M->ReadInt(gReused) == UINT64_MAX, 0, 0);
  ExpectFailure(true, false, false);
  fuzzembed::SettleHeap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxInput) return -1;
  const size_t nops = data[0] < size - 1 ? data[0] : size - 1;
  const uint8_t* ops = data + 1;
  const uint8_t* enc = ops + nops;
  const auto enc_len = static_cast<Py_ssize_t>(size - 1 - nops);
  PyObject* s = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(enc), enc_len);
  PyObject* kept = PyDict_New();  // a dictionary that reads add to
  if (!s || !kept || PyDict_SetItemString(kept, "kept", s) < 0) Die("building the inputs");

  // One reader serves input after input, as in use; a K of 128 or more takes a new one.
  CEncodedOctetBufReader* r =
      data[0] & 0x80 ? NewReader()
                     : reinterpret_cast<CEncodedOctetBufReader*>(Py_NewRef(gReused));
  Init(r, s);
  CheckState(r);
  for (size_t i = 0; i < nops; ++i) {
    const unsigned op = ops[i], arg = op >> 3;
    switch (op & 7) {
      case 0: ReadInt(r); break;
      case 1: ReadTokens(r); break;
      case 2: ReadTokenized(r); break;
      case 3: {
        const uint64_t left = static_cast<uint64_t>(r->_fEndPtr - r->_fCurrPtr);
        // 0..28 bytes, all that is left, one byte more, or the largest length.
        const uint64_t length = arg < 29    ? arg
                                : arg == 29 ? left
                                : arg == 30 ? left + 1
                                            : UINT64_MAX;
        ReadBytes(r, length);
        break;
      }
      case 4: {
        PyObject* d = PyDict_New();
        if (!d) Die("dict");
        ReadDict(r, d, arg & 1);
        Py_DECREF(d);
        break;
      }
      case 5: {
        // Entries already there stay, or are replaced by the value read for their key.
        ReadDict(r, kept, arg & 1);
        PyObject* v = PyDict_GetItemString(kept, "kept");  // borrowed
        CHECK(v && (v == s || PyBytes_CheckExact(v)), 0, 0);
        break;
      }
      case 6: {
        // Bind again, to the same string or to the rest from the read position.
        PyObject* t = s;
        if (arg & 1) {
          t = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(r->_fCurrPtr),
                                        r->_fEndPtr - r->_fCurrPtr);
          if (!t) Die("rest");
        }
        Init(r, t);
        if (t != s) Py_DECREF(t);
        break;
      }
      default: PythonCall(r, arg); break;
    }
    CheckState(r);
  }
  for (Py_ssize_t i = 0; i <= enc_len && ReadTokenized(r); ++i) CheckState(r);
  CheckState(r);
  Py_DECREF(r);
  Py_DECREF(kept);
  Py_DECREF(s);
  fuzzembed::SettleInput();
  return 0;
}
