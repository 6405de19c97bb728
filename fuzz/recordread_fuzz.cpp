// Fuzz harness of the record store's database reads and the per-file rebuilding of
// records in the sanitizer build of pysource.scoperec, run in an embedded interpreter.
//
// Input: a mode byte M, a length byte N and N bytes of the file's stored token table,
// then rows until the input ends.  Each row is a byte R and a length byte L followed by
// L blob bytes (L = 255: no blob).  R & 3 picks the scope name ("", "A", "A.b", "C"),
// R's bit 2 puts the row in another file, (R >> 3) & 3 the scan name (":p", ":d",
// None, or the integer 5), R's bit 5 gives no class info bytes, (R >> 6) & 3 the
// dependency pair ((None, None); a seen scope of another file with its time; a
// 3-tuple; (None, {})).  M's bit 0 reads the one scope "A" (widened as the store
// decides; bit 2 gives the file 60 database names, else 4, so a one-scope read of a
// small file takes the whole file), else the two scopes "A" and "C"; M's bit 1 holds a
// record of the module scope in memory before the read.  The rows are served by an
// in-memory database object, which selects them by scope name only; ReadRecordsFromDb and then CreateInfoFromSerializedRecord
// for every record of the file run through the C-level method tables.
//
// Invariants: the read fails only with the row conversion's TypeError, ValueError or
// IndexError, or the other-file AssertionError (MemoryError aside); a read that
// succeeds leaves records only of the file and of the scopes read (any scope of the
// file for a whole-file read), queues no write, and each record rebuilds to None or to
// a CScopeRec of its own key, failing with nothing.
#include "pyembed.h"

#include <cstdint>

#include "pysource/scoperec.h"

namespace {

using fuzzembed::Die;
using fuzzembed::PendingIs;

constexpr size_t kMaxInput = 4096;

using StoreClass =
    extkit::ImportedClass<scoperec::_CSerializedRecordStore, scoperec::_CSerializedRecordStore_vtab>;
using EntryClass = extkit::ImportedClass<scoperec::_CPerFileEntry, scoperec::_CPerFileEntry_vtab>;
StoreClass gStoreClass;
EntryClass gEntryClass;
// data -> (store, entry, scope_list, allowed scope names, whole-file read, database
// names of the file)
PyObject* gMakeCase = nullptr;
PyObject* gCheckStore = nullptr;  // store, allowed -> error text or None

const char* kSetUp = R"(
import io, sys
from pysource import factcodec, manager, scoperec, symrec
from zirkbase import location

sys.stdout = io.StringIO()  # the corrupt-table line
F = location.CreateFromUrl("file:///fuzz/f.py")
G = location.CreateFromUrl("file:///fuzz/g.py")
NAMES = ["", "A", "A.b", "C"]
SCANS = [":p", ":d", None, 5]


class Db:
    def __init__(self, table, rows):
        self.table, self.rows = table, rows

    def ReadFileTokenData(self, loc, mtime):
        return self.table

    def ReadScopeDataRecords(self, loc, scan_names, scope_names, mtime):
        return [r for r in self.rows if "*" in scope_names or r[1] in scope_names]


class Manager:
    fPrimaryScanName = ":p"


class Cache(scoperec.CInfoCache):
    def __init__(self, db, names):
        super().__init__()
        self.fScanNames = [":p", ":d"]
        self._fPerFileDict = {}
        self.fInfoSerializer = factcodec.CScopeRecSerializer()
        self._fAnaMgr = Manager()
        self._fAnaMgr.fAnalysisDb = db
        self._fAnaMgr.fInfoCache = self
        self._fCrossFileData = scoperec._CCrossFileData(None, 2000)
        self._fSerializedStore = scoperec._CSerializedRecordStore(self, 20000, 50)
        self.names = names

    def _GetPerFile(self, loc, create):
        entry = self._fPerFileDict.get(loc)
        if entry is None and create:
            entry = self._fPerFileDict[loc] = scoperec._CPerFileEntry(self, loc, 5.0)
        return entry

    def MaybeDiscardPerFile(self, loc):
        pass


def row(r, blob):
    loc = G if r & 4 else F
    name = symrec.Scope(loc, NAMES[r & 3]).name
    depends = [(None, None), (frozenset({symrec.Scope(G, "")}), {G: 2.0}), (None, None, None),
               (None, {})][(r >> 6) & 3]
    return (loc, name, SCANS[(r >> 3) & 3], loc, name, depends,
            None if r & 32 else b"", b"", blob, -1, None)


def make_case(data):
    mode, n = data[0], data[1]
    table, rest = data[2:2 + n], data[2 + n:]
    rows = []
    while len(rest) >= 2:
        r, size = rest[0], rest[1]
        blob = None if size == 255 else rest[2:2 + size]
        rest = rest[2 + (0 if size == 255 else size):]
        rows.append(row(r, blob))
    names = {f"n{i}" for i in range(56)} if mode & 4 else set()
    names |= {symrec.Scope(F, n).name for n in NAMES}
    cache = Cache(Db(table, rows), names)
    manager._gAnalysisMgr = cache._fAnaMgr
    entry = cache._GetPerFile(F, True)
    store = cache._fSerializedStore
    if mode & 2:
        key = scoperec.CScopeRecKey(symrec.Scope(F, ""), ":p", symrec.Scope(F, ""))
        store.StoreSerializedRecord(
            scoperec._SerializedRecord(key, b"\x81", b"", b"", None, None, 0, 0, 5.0))
    scopes = [symrec.Scope(F, "A")] if mode & 1 else [symrec.Scope(F, "A"), symrec.Scope(F, "C")]
    # A one-scope read may add the module scope; a record held before reading is one.
    allowed = {s.name for s in scopes} | ({""} if mode & 3 else set())
    whole = bool(mode & 1) and not mode & 2 and len(names) < 50
    return store, entry, scopes, allowed, whole, names


def check_store(store, allowed, whole):
    if store.GetToWriteCount():
        return "a read queued a write"
    for r in store.GetRecordsForLoc(G):
        return "a record of another file"
    for r in store.GetRecordsForLoc(F):
        if r.key.for_scope.loc is not F:
            return "a record of another location object"
        if not whole and r.key.for_scope.name not in allowed:
            return "a record of a scope not read"
    return None
)";

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "recordread invariant broken: %s\n", what);
  if (PyErr_Occurred()) PyErr_Print();
  abort();
}

bool AllowedReadError() {
  return PendingIs(PyExc_TypeError, nullptr) || PendingIs(PyExc_ValueError, nullptr) ||
         PendingIs(PyExc_IndexError, nullptr) || PendingIs(PyExc_AssertionError, nullptr) ||
         PendingIs(PyExc_MemoryError, nullptr);
}

void RunCase(PyObject* data) {
  PyObject* made = PyObject_CallOneArg(gMakeCase, data);
  if (!made) Die("make_case");
  PyObject* store_obj = PyTuple_GET_ITEM(made, 0);
  PyObject* entry_obj = PyTuple_GET_ITEM(made, 1);
  PyObject* scopes = PyTuple_GET_ITEM(made, 2);
  PyObject* allowed = PyTuple_GET_ITEM(made, 3);
  PyObject* whole = PyTuple_GET_ITEM(made, 4);
  auto* store = reinterpret_cast<scoperec::_CSerializedRecordStore*>(store_obj);
  auto* entry = reinterpret_cast<scoperec::_CPerFileEntry*>(entry_obj);
  const auto* svt = reinterpret_cast<const scoperec::_CSerializedRecordStore_vtab*>(
      store->base.vtab);
  // The database's names of the file, as the cache fills them in.
  Py_SETREF(entry->all_db_scope_names, Py_NewRef(PyTuple_GET_ITEM(made, 5)));
  if (svt->ReadRecordsFromDb(store, entry_obj, scopes) < 0) {
    if (!AllowedReadError()) Fail("undocumented read failure");
    PyErr_Clear();
  } else {
    // A whole-file read may store any scope of the file.
    PyObject* problem = PyObject_CallFunctionObjArgs(gCheckStore, store_obj, allowed, whole,
                                                     nullptr);
    if (!problem) Die("check_store");
    if (problem != Py_None) Fail(PyUnicode_AsUTF8(problem));
    Py_DECREF(problem);
  }
  PyObject* records = svt->GetRecordsForLoc(store, entry->loc, 1);
  if (!records) Die("GetRecordsForLoc");
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records); ++i) {
    PyObject* record = PyList_GET_ITEM(records, i);
    PyObject* info = entry->vtab->CreateInfoFromSerializedRecord(entry, record);
    if (!info) {
      if (!PendingIs(PyExc_MemoryError, nullptr)) Fail("rebuild failed");
      PyErr_Clear();
      continue;
    }
    if (info != Py_None) {
      if (!scoperec::gShared.rec.IsInstance(info)) Fail("rebuilt a non-record");
      PyObject* key = reinterpret_cast<scoperec::CScopeRec*>(info)->key;
      const int same = PyObject_RichCompareBool(
          key, reinterpret_cast<scoperec::_CSerializedRecord*>(record)->key, Py_EQ);
      if (same != 1) Fail("rebuilt record of another key");
    }
    Py_DECREF(info);
  }
  Py_DECREF(records);
  PyObject* cleared = PyObject_CallMethod(store_obj, "Clear", nullptr);
  if (!cleared) Die("Clear");
  Py_DECREF(cleared);
  Py_DECREF(made);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzembed::StartInterpreter();
  PyObject* scoperec_module = fuzzembed::Import("pysource.scoperec");
  Py_DECREF(scoperec_module);
  if (scoperec::ImportShared() < 0 ||
      gStoreClass.Bind(scoperec::kModuleName, "_CSerializedRecordStore") < 0 ||
      gEntryClass.Bind(scoperec::kModuleName, "_CPerFileEntry") < 0) {
    Die("binding scoperec");
  }
  PyObject* globals = fuzzembed::RunChecks(kSetUp);
  gMakeCase = fuzzembed::Global(globals, "make_case");
  gCheckStore = fuzzembed::Global(globals, "check_store");
  Py_INCREF(gMakeCase);
  Py_INCREF(gCheckStore);
  fuzzembed::SettleHeap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > kMaxInput) return 0;
  PyObject* bytes = fuzzembed::InputBytes(data, size);
  RunCase(bytes);
  Py_DECREF(bytes);
  if (PyErr_Occurred()) Die("pending exception after a case");
  fuzzembed::SettleInput();
  return 0;
}
