// Fuzz harness of pysource.regionscan's whole-file primary scanner: arbitrary text is
// one file's content, delivered through the buffer stand-in (pysource.stmtlinecache)
// and scanned in tiny slices through the scanner's C-level method table, with the
// stand-in analysis manager and a facts cache that keeps what it is given
// (tests/scancaches.py), in an embedded interpreter.
//
// Invariants: the scan finishes within a bounded number of slices (from a microsecond,
// doubling); a finished scan saved every scope it found exactly once, left no scope
// incomplete and marked the file done, and an abandoned one marked nothing done; in
// each saved record of a scope (instance records are merged, not finalised) every
// per-name value is its distinct entries in byte order, then the first-set, first-get
// and first-type-hint markers, each at most once and in that order.  No exception is
// allowed: any text must scan.
//
// An input whose first byte is 1 runs the second mode on the rest: the text, written
// as a file, is primary-scanned whole into a real facts cache over a fresh analysis
// database, then the whole-file secondary scanner runs in the same tiny slices.  Its
// invariants: the scan finishes; every derived record targets the file itself or a
// location the location cache wants derived facts for, and each of its entries
// carries the scanned scope's prefix, or is a literal, builtin or typing entry
// (tests/scancaches.py's CheckDerived).  No exception is allowed here either.
#include <cmath>

#include "pyembed.h"
#include "pysource/regionscan.h"

#ifndef ZK_FUZZ_TESTS_DIR
#error "ZK_FUZZ_TESTS_DIR must name the tests folder with the scanners' fixtures"
#endif

namespace {

using fuzzembed::Die;

PyObject* gSetup = nullptr;
PyObject* gCheck = nullptr;
PyObject* gSetupSecondary = nullptr;
PyObject* gCheckSecondary = nullptr;
PyObject* gNow = nullptr;
PyObject* gTimedOut = nullptr;
regionscan::ScannerClass gScanner;

// Slices start at a microsecond, a step or two of the scan, and double every 64
// slices: the scan reads the clock once more after its last line, so it can finish
// only in a slice longer than that last step, which the sanitizers make slow.
constexpr double kSlice = 1e-6;
constexpr int kDoubleEvery = 64;
constexpr int kMaxSlices = kDoubleEvery * 32;

constexpr char kChecks[] = R"PY(
import atexit
import os
import re
import shutil
import sys
import tempfile
from scancaches import FileCache, SecondaryRun
from pysource import _quickget, manager, regionscan as rs, stmtline, symrec
from zirkbase import location, timeout

now = _quickget.GetNowTime
kTimedOut = rs.kTimedOut
_MARKERS = (b":n", b":g", b":H")
_MARKER = re.compile(rb":[ngH]-?[0-9]+\Z")


def check_value(value):
    parts = symrec.NonNestedSplit(value, b";")
    k = len(parts)
    while k and _MARKER.match(parts[k - 1]):
        k -= 1
    entries, markers = parts[:k], parts[k:]
    assert entries == sorted(set(entries)), value
    kinds = [_MARKERS.index(m[:2]) for m in markers]
    assert kinds == sorted(set(kinds)), value


# What an input made is freed within it, so that libFuzzer does not run it again to look
# for a leak: the debug traces the analyzers print ("Slow path: ...") go nowhere, where
# a buffered stream would keep them for a later input to write out, and the line
# builders' pool, whose builders keep the last line each made until they are taken
# again, is emptied after each input (an empty pool gives a new builder, with no line).
class _Discard:
    def write(self, s):
        return len(s)

    def flush(self):
        pass


sys.stdout = _Discard()


def empty_builder_pool():
    while stmtline._ObtainStmtLineBuilder().fOrigToks is not None:
        pass


# The logical-line analyzers, which build their parser tables from the grammar when
# made, and the analysis factory serve every input: each input's manager is new but is
# handed these.  The factory keeps no state of a scan but its record of the questions
# asked, emptied for each input.
_analyzers = {}
_factory = manager.CAnalysisFactory()


def setup(data):
    text = data.decode("utf-8", "replace")
    timeout.Reset()
    _factory.fCalls.clear()
    mgr = manager.CreateAnalysisMgr(_factory)
    mgr._fAnalyzers = _analyzers
    mgr.fInfoCache = FileCache(mgr.fLocCache)
    incomplete = set()
    s = rs.CWholeFilePrimaryScanner(location.CResourceLocation("remote://host/m.py"),
                                    ":primary", incomplete)
    assert s.Scan(1e300) is rs.kWaitingForData
    s._CWholeFilePrimaryScanner__fLogicalCache.Deliver(text, 5.0)
    return s, incomplete


_work = tempfile.mkdtemp(prefix="wholefile-fuzz-")
_src = os.path.join(_work, "src")
os.makedirs(_src)
atexit.register(shutil.rmtree, _work, True)


def setup_secondary(data):
    path = os.path.join(_src, "m.py")
    with open(path, "wb") as f:
        f.write(data)
    run = SecondaryRun(path, _work, _analyzers)
    return run.fScanner, run


def check_secondary(s, state, run):
    try:
        assert state is rs.kFinishedScanning, state
        run.Check()
    finally:
        run.Destroy()
        empty_builder_pool()


def check(s, state, incomplete):
    cache = manager.GetAnalysisMgr().fInfoCache
    try:
        kinds = [c[0] for c in cache.calls]
        if state is rs.kScanAbandoned:
            assert "*" in incomplete and "done" not in kinds, (incomplete, kinds)
            return
        assert state is rs.kFinishedScanning, state
        saved = [rec.key.for_scope.name for rec, _ in cache.added]
        assert len(saved) == len(set(saved)), saved
        assert set(saved) == s._fAllScopeNames, (saved, s._fAllScopeNames)
        assert not incomplete and kinds == ["checksum", "done", "write"], (incomplete, kinds)
        for rec, _ in cache.added:
            if not rec.key.for_scope.IsInstance():
                for value in rec.type_equivs.values():
                    check_value(value)
    finally:
        s.destroy()
        manager.DestroyAnalysisMgr()
        timeout.Reset()
        empty_builder_pool()
)PY";

double Now() {
  PyObject* t = PyObject_CallNoArgs(gNow);
  if (!t) Die("the clock");
  const double now = PyFloat_AsDouble(t);
  Py_DECREF(t);
  return now;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzembed::StartInterpreter();
  fuzzembed::PrependPath(ZK_FUZZ_TESTS_DIR);
  if (gScanner.Bind(regionscan::kModuleName, "CScanner") < 0) Die("binding the scanner");
  PyObject* globals = fuzzembed::RunChecks(kChecks);
  gSetup = fuzzembed::Global(globals, "setup");
  gCheck = fuzzembed::Global(globals, "check");
  gSetupSecondary = fuzzembed::Global(globals, "setup_secondary");
  gCheckSecondary = fuzzembed::Global(globals, "check_secondary");
  gNow = fuzzembed::Global(globals, "now");
  gTimedOut = fuzzembed::Global(globals, "kTimedOut");
  fuzzembed::SettleHeap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return -1;
  const bool secondary = size > 0 && data[0] == 1;
  if (secondary) {
    ++data;
    --size;
  }
  PyObject* bytes = fuzzembed::InputBytes(data, size);
  PyObject* made = PyObject_CallOneArg(secondary ? gSetupSecondary : gSetup, bytes);
  Py_DECREF(bytes);
  if (!made) Die("setting up the scan");
  PyObject* scanner = PyTuple_GET_ITEM(made, 0);
  if (!gScanner.IsInstance(scanner)) Die("not a scanner");
  auto* s = reinterpret_cast<regionscan::CScanner*>(scanner);
  // The instance's own table: the whole-file scanner's entries.
  auto* methods = reinterpret_cast<const regionscan::CScanner_vtab*>(s->base.vtab);
  PyObject* state = nullptr;
  for (int n = 0;; ++n) {
    if (n == kMaxSlices) Die("the scan does not finish");
    state = methods->Scan(s, Now() + std::ldexp(kSlice, n / kDoubleEvery));
    if (!state) Die("Scan raised");
    if (state != gTimedOut) break;
    Py_DECREF(state);
  }
  PyObject* r = PyObject_CallFunctionObjArgs(secondary ? gCheckSecondary : gCheck, scanner,
                                             state, PyTuple_GET_ITEM(made, 1), nullptr);
  Py_DECREF(state);
  Py_DECREF(made);
  if (!r) Die(secondary ? "secondary scan invariant broken" : "whole-file scan invariant broken");
  Py_DECREF(r);
  fuzzembed::SettleInput();
  return 0;
}
