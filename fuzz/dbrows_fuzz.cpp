// Fuzz harness of the facts cache's read of analysis database rows: a small project is
// scanned into a real database once (tests/dbdamage.py); each input damages a copy of
// it, and the file is read back through the real facts cache (pysource.scoperec's
// CInfoCacheImpl over the database stand-in), as the project scan reads a file back,
// in an embedded interpreter.
//
// Input: a mode byte M.  M's bit 0: page damage, the rest of the input as (offset high,
// offset low, byte) triples written into the file past its header.  Otherwise column
// damage, the rest as assignments: a byte C (C % 13 the column of the records or files
// table, (C >> 4) % 8 the kind of value: NULL, an integer, a float, TEXT of any bytes,
// a blob, the stored value cut to half, a blob of 200000 bytes, text decoded from the
// bytes), a byte R (the records row, 0 for every row), a length byte L and L bytes.
//
// Invariants: the read raises nothing but the database's CAnalysisDbError for a file
// it cannot read (MemoryError aside); every scope name answered is text and a scope
// name, every record answered is None or the record of its name's scope; a read that
// says the file's data was damaged ("Corrupt ...; will rescan", at most once) answers
// no record and leaves no scan done.
#include "pyembed.h"

#ifndef ZK_FUZZ_TESTS_DIR
#error "ZK_FUZZ_TESTS_DIR must name the tests folder with the damaged-database helpers"
#endif

namespace {

using fuzzembed::Die;

constexpr size_t kMaxInput = 2048;
PyObject* gRunCase = nullptr;  // data -> None, or the broken invariant as text

constexpr char kChecks[] = R"PY(
import struct
import dbdamage
from pysource import analysisdb

PROJECT = dbdamage.Project()
COLUMNS = [(t, c) for t, cs in dbdamage.COLUMNS.items() for c in cs]


def value_of(kind, data):
    if kind == 0:
        return None
    if kind == 1:
        return int.from_bytes(data[:8], "little", signed=True)
    if kind == 2:
        return struct.unpack("<d", data[:8].ljust(8, b"\0"))[0]
    if kind == 3:
        return dbdamage.TextBytes(data)
    if kind == 4:
        return bytes(data)
    if kind == 5:
        return dbdamage.Truncated
    if kind == 6:
        return (bytes(data) or b"\x81") * (200000 // max(1, len(data)))
    return data.decode("utf-8", "replace")


def damage_pages(path, data):
    with open(path, "r+b") as f:
        size = f.seek(0, 2)
        for i in range(0, len(data) - 2, 3):
            offset = 100 + ((data[i] << 8) | data[i + 1])
            if offset < size:
                f.seek(offset)
                f.write(bytes([data[i + 2]]))


def damage_columns(path, data):
    i = 0
    while i + 3 <= len(data):
        c, row, size = data[i], data[i + 1], data[i + 2]
        chunk = data[i + 3:i + 3 + size]
        i += 3 + size
        table, column = COLUMNS[c % len(COLUMNS)]
        rowid = None if table == "files" or row == 0 else row
        dbdamage.Update(path, table, column, value_of((c >> 4) % 8, chunk), rowid)


def run_case(data):
    path = PROJECT.Fresh()
    pages = bool(data[0] & 1)
    (damage_pages if pages else damage_columns)(path, data[1:])
    try:
        names, recs, out, done = dbdamage.ReadBack(PROJECT, path)
    except analysisdb.CAnalysisDbError:
        return None if pages else "a database damaged in its columns only was refused"
    problem = dbdamage.Problem(PROJECT, names, recs)
    if problem:
        return problem
    damaged = [line for line in out.splitlines() if line.startswith("Corrupt ")]
    if len(damaged) > 1:
        return "more than one line for one damaged file"
    if damaged and (done != "" or any(r is not None for r in recs)):
        return "a file found damaged still answers or counts as scanned"
    return None
)PY";

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "dbrows invariant broken: %s\n", what);
  if (PyErr_Occurred()) PyErr_Print();
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzembed::StartInterpreter();
  fuzzembed::PrependPath(ZK_FUZZ_TESTS_DIR);
  PyObject* globals = fuzzembed::RunChecks(kChecks);
  gRunCase = fuzzembed::Global(globals, "run_case");
  Py_INCREF(gRunCase);
  fuzzembed::SettleHeap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  PyObject* bytes = fuzzembed::InputBytes(data, size);
  PyObject* problem = PyObject_CallOneArg(gRunCase, bytes);
  Py_DECREF(bytes);
  if (!problem) {
    if (!fuzzembed::PendingIs(PyExc_MemoryError, nullptr)) Fail("the read raised");
    PyErr_Clear();
    fuzzembed::SettleInput();
    return 0;
  }
  if (problem != Py_None) Fail(PyUnicode_AsUTF8(problem));
  Py_DECREF(problem);
  if (PyErr_Occurred()) Die("pending exception after a case");
  fuzzembed::SettleInput();
  return 0;
}
