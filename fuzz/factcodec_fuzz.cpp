// Fuzz harness of the codec's token tables, fine blobs and depends columns in the
// sanitizer build of pysource.factcodec, run in an embedded interpreter.
//
// Input: a mode byte M.  Without M's bit 3: a split byte S, then S table bytes (at
// most what is left) and the blob bytes.  The table is decoded with DecodeTokenTable;
// the blob is read with ReadScopeRec against the decoded table (against an empty one
// when the table is refused or M's bit 0 is set).  M's bit 1 also runs the cursor's
// own reads over the blob, one per following blob byte's low two bits; bit 2 encodes
// the decoded table and decodes it again.
//
// Depends mode (M's bit 3): a byte P, then the column.  The file ids 1 to 4 name
// locations of two types (1 and 2 file locations, 3 and 4 resource ones), others none;
// the record's own file is id (P & 3) + 1, and P's bit 2 passes a location cache that
// holds ids 1 and 3.  The column is read with DeserializeDepends, its result written
// with SerializeDepends and read again.  All calls go through the C-level method
// tables.
//
// Invariants: the cursor stays in its buffer; a refused table raises only the
// documented ValueErrors (MemoryError aside); a decoded table's ids are _G + i in
// order; a blob that reads writes again with no byte below 0x40, and that blob reads
// to equal fields and writes the identical bytes once more; a table encodes and
// decodes to the same tokens.  A column reads to the result's shape or raises only
// the reader's ValueErrors or the scope factory's AssertionError; every scope lies at
// a known location of the own file's type, the times are floats of known locations
// other than the own file; the result writes (the same bytes object again from the
// cache), reads back to itself as filtered and collapsed (times compared by their
// bits, only the locations that keep scopes), and that writes and reads back as
// itself again, in identical bytes when it has at most one import.
#include "pyembed.h"

#include <cstdint>
#include <iterator>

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
PyObject* gDependsLocs = nullptr;  // file id -> location
PyObject* gLocationOf = nullptr;   // the database's file id -> location function
PyObject* gFileIdOf = nullptr;     // and its location -> file id function
PyObject* gLocCache = nullptr;     // a caller's cache of ids 1 and 3
PyObject* gCheckRead = nullptr;    // the result's shape, checked in Python
PyObject* gRewritten = nullptr;    // what a result reads back as once written
PyObject* gSameResult = nullptr;   // two results equal, times by their bits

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

// The table's tokens as its list gives them, each an exact bytes, their number its count,
// all persisted; read without asking for the dict, which a table makes only then.
void CheckTableIds(PyObject* tokens) {
  PyObject* toks = Tok(tokens)->vtab->TokenList(Tok(tokens));
  if (!toks) Die("TokenList");
  const Py_ssize_t n = PyList_GET_SIZE(toks) - kG;
  CHECK(n == Tok(tokens)->vtab->TokenCount(Tok(tokens)), n, 0);
  for (Py_ssize_t i = 0; i < n; ++i) CHECK(PyBytes_CheckExact(PyList_GET_ITEM(toks, kG + i)), i, 0);
  CHECK(Tok(tokens)->vtab->NeedsWrite(Tok(tokens)) == 0, n, 0);
  Py_DECREF(toks);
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
  // The copy's dict holds the original's tokens, each with its place in the list as id.
  PyObject* dict = Tok(again)->vtab->Tokens(Tok(again));
  PyObject* toks = Tok(tokens)->vtab->TokenList(Tok(tokens));
  if (!dict || !toks) Die("Tokens");
  CHECK(PyDict_GET_SIZE(dict) == PyList_GET_SIZE(toks) - kG, PyDict_GET_SIZE(dict), 0);
  for (Py_ssize_t i = kG; i < PyList_GET_SIZE(toks); ++i) {
    PyObject* id = PyDict_GetItemWithError(dict, PyList_GET_ITEM(toks, i));
    CHECK(id && PyLong_AsSsize_t(id) == i, i, 0);
  }
  Py_DECREF(toks);
  Py_DECREF(dict);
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

// The reader's ValueErrors and the scope factory's AssertionError.
void ExpectDependsFailure() {
  if (!PyErr_Occurred()) Fail("failure without an exception", 0, 0);
  const bool ok = PendingIs(PyExc_MemoryError, nullptr) ||
                  PendingIs(PyExc_AssertionError, nullptr) ||
                  PendingIs(PyExc_ValueError, "Invalid encoded byte string: buffer too short", true) ||
                  PendingIs(PyExc_ValueError, "Bad token reference: ", true);
  if (!ok) Fail("undocumented exception", 0, 0);
  PyErr_Clear();
}

// A Python check that must return True.
void Holds(const char* what, PyObject* check, PyObject* a, PyObject* b, PyObject* c) {
  PyObject* r = PyObject_CallFunctionObjArgs(check, a, b, c, nullptr);
  if (r != Py_True) Fail(what, 0, 0);
  Py_DECREF(r);
}

PyObject* ReadColumn(PyObject* for_loc, uint64_t own_id, PyObject* column, PyObject* cache) {
  factcodec::DeserializeDependsArgs opt;
  opt.n = 1;
  opt.loc_cache = cache;
  return gSer->vtab->DeserializeDepends(gSer, for_loc, own_id, column, gLocationOf, &opt);
}

void CheckEmptyWriteState() {
  auto* out = reinterpret_cast<octetbuf::CWritableOctetBuf*>(gSer->fWriteBuffer);
  auto* head = reinterpret_cast<octetbuf::CWritableOctetBuf*>(gSer->fHeadBuffer);
  CHECK(out->fLength == 0 && head->fLength == 0, out->fLength, head->fLength);
  CHECK(PyDict_GET_SIZE(gSer->fTokens) == 0, PyDict_GET_SIZE(gSer->fTokens), 0);
}

// The column of a result; it must be written.
PyObject* WriteColumn(PyObject* for_loc, uint64_t own_id, PyObject* result) {
  factcodec::SerializeDependsArgs opt;
  PyObject* column = gSer->vtab->SerializeDepends(
      gSer, for_loc, own_id, PyTuple_GET_ITEM(result, 0), PyTuple_GET_ITEM(result, 1),
      PyTuple_GET_ITEM(result, 2), gFileIdOf, &opt);
  if (!column) Fail("a read column does not write", 0, 0);
  CHECK(PyBytes_CheckExact(column) && PyBytes_GET_SIZE(column) >= 3, 0, 0);
  CheckEmptyWriteState();
  return column;
}

PyObject* ReadWritten(PyObject* for_loc, uint64_t own_id, PyObject* column) {
  PyObject* result = ReadColumn(for_loc, own_id, column, Py_None);
  if (!result) Fail("a written column does not read", 0, 0);
  return result;
}

void CheckDepends(const uint8_t* data, size_t size) {
  const unsigned pick = data[1];
  const uint64_t own_id = (pick & 3) + 1;
  PyObject* for_loc = PyList_GET_ITEM(gDependsLocs, own_id);
  PyObject* column = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data + 2),
                                               static_cast<Py_ssize_t>(size - 2));
  if (!column) Die("building the column");
  PyObject* first = ReadColumn(for_loc, own_id, column, (pick & 4) ? gLocCache : Py_None);
  Py_DECREF(column);
  if (!first) {
    ExpectDependsFailure();
    return;
  }
  CHECK(PyTuple_CheckExact(first) && PyTuple_GET_SIZE(first) == 3, 0, 0);
  if (size == 2) {
    for (int i = 0; i < 3; ++i) CHECK(PyTuple_GET_ITEM(first, i) == Py_None, i, 0);
    Py_DECREF(first);
    return;
  }
  Holds("a read column has the result's shape", gCheckRead, for_loc, first, Py_None);
  Py_XDECREF(gSer->vtab->ClearDependsCache(gSer));
  PyObject* written = WriteColumn(for_loc, own_id, first);
  PyObject* cached = WriteColumn(for_loc, own_id, first);
  CHECK(cached == written, 0, 0);
  PyObject* second = ReadWritten(for_loc, own_id, written);
  PyObject* expected = PyObject_CallFunctionObjArgs(gRewritten, for_loc, first, nullptr);
  if (!expected) Die("the expected result");
  Holds("a written result reads back as filtered and collapsed", gSameResult, expected, second,
        Py_None);
  Py_XDECREF(gSer->vtab->ClearDependsCache(gSer));
  // Imports are written in their frozenset's order, which two equal sets need not
  // share: the bytes are compared only where that order cannot differ.
  PyObject* rewritten = WriteColumn(for_loc, own_id, second);
  if (PySet_GET_SIZE(PyTuple_GET_ITEM(second, 2)) <= 1) {
    CHECK(PyObject_RichCompareBool(written, rewritten, Py_EQ) == 1, PyBytes_GET_SIZE(written),
          PyBytes_GET_SIZE(rewritten));
  }
  PyObject* third = ReadWritten(for_loc, own_id, rewritten);
  Holds("a rewritten result reads back as itself", gSameResult, second, third, Py_None);
  Py_XDECREF(gSer->vtab->ClearDependsCache(gSer));
  Py_DECREF(third);
  Py_DECREF(rewritten);
  Py_DECREF(expected);
  Py_DECREF(second);
  Py_DECREF(cached);
  Py_DECREF(written);
  Py_DECREF(first);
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
      "serializer = factcodec.CScopeRecSerializer()\n"
      // The depends mode's database: ids 1 to 4, two of each location type.
      "import struct, sys\n"
      "class Discard:\n"
      "    def write(self, text):\n"
      "        return len(text)\n"
      "    def flush(self):\n"
      "        pass\n"
      "sys.stdout = Discard()\n"
      "locs = [None] + [location.CreateFromUrl(u) for u in ('file:///fuzz/a.py',\n"
      "    'file:///fuzz/b.py', 'zirk-res:///fuzz/c.pyi', 'zirk-res:///fuzz/d.pyi')]\n"
      "ids = {loc: i for i, loc in enumerate(locs) if loc is not None}\n"
      "loc_cache = {1: locs[1], 3: locs[3]}\n"
      "def location_of(file_id):\n"
      "    return locs[file_id] if 1 <= file_id <= 4 else None\n"
      "def known(loc):\n"
      "    return any(loc is x for x in locs[1:])\n"
      "def check_read(own, result, _):\n"
      "    scopes, times, imports = result\n"
      "    return (type(scopes) is frozenset and type(times) is dict and\n"
      "        type(imports) is frozenset and\n"
      "        all(type(s) is symrec.CScope and known(s.loc) and type(s.loc) is type(own)\n"
      "            for s in scopes) and\n"
      "        all(known(loc) and loc is not own and type(loc) is type(own) and\n"
      "            type(t) is float for loc, t in times.items()) and\n"
      "        all(type(e) is tuple and len(e) == 3 and known(e[0]) and type(e[1]) is str\n"
      "            and (e[2] is None or known(e[2])) for e in imports))\n"
      "def rewritten(own, result):\n"
      "    scopes, times, imports = result\n"
      "    if len(scopes) > scoperec.kMaxNamedDependsScopes:\n"
      "        scopes = frozenset(symrec.WildcardScope(s.loc) for s in scopes)\n"
      "    kept = {s.loc for s in scopes} - {own}\n"
      "    return scopes, {loc: times.get(loc, 0.0) for loc in kept}, imports\n"
      "def same_result(a, b, _):\n"
      "    bits = lambda d: {k: struct.pack('<d', t) for k, t in d.items()}\n"
      "    return a[0] == b[0] and bits(a[1]) == bits(b[1]) and a[2] == b[2]\n",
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
  PyObject** bound[] = {&gDependsLocs, &gLocationOf, &gFileIdOf, &gLocCache,
                        &gCheckRead,   &gRewritten,  &gSameResult};
  const char* names[] = {"locs", "location_of", "ids", "loc_cache", "check_read", "rewritten",
                         "same_result"};
  for (size_t i = 0; i < std::size(bound); ++i) {
    PyObject* value = PyDict_GetItemString(globals, names[i]);
    if (!value) Die(names[i]);
    *bound[i] = Py_NewRef(value);
  }
  PyObject* file_id_of = PyObject_GetAttrString(gFileIdOf, "__getitem__");
  if (!file_id_of) Die("ids.__getitem__");
  Py_SETREF(gFileIdOf, file_id_of);
  Py_DECREF(globals);
  fuzzembed::SettleHeap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > kMaxInput) return -1;
  const unsigned mode = data[0];
  if (mode & 8) {
    CheckDepends(data, size);
    CHECK(!PyErr_Occurred(), 0, 0);
    fuzzembed::SettleInput();
    return 0;
  }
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
  fuzzembed::SettleInput();
  return 0;
}
