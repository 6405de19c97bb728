// Fuzz harness of the engine's record factory and name lookup (pysource.deduceengine,
// the sanitizer build), run in an embedded interpreter.
//
// Input: any bytes, first as one info-bytes entry read in a module scope through the
// implementation's _SingleResolvedInfo slot of the method table, with each of the four
// pairs of pop_leading and keep_logical_index; then as the stored facts of one name of
// a module record, looked up with LookupName over a facts cache that holds only that
// record (the builtins are the standard library's stubs, which it does not hold); then
// as the instance facts of an attribute of a class C, looked up with LookupName in C's
// instance scope over a cache that holds the module, class and instance records: with
// no class-body entry for the attribute, beside a class-body hint, and once as that
// class-body entry beside instance facts assigned in a method.
//
// Invariants: a record's bytes are a slice of the input that ends in no logical-index
// suffix; its logical index is -10 or the integer of a suffix of the input (0 for a
// suffix without digits, as the integer reader reads empty text; wrapped to 64 bits,
// as it reads longer text); the lookups
// answer a list of one (found, key, bytes) entry whose bytes are bytes; an instance
// attribute is found as itself in the instance scope; its instance facts come back
// unchanged without a class-body entry, and otherwise every entry of them (and the
// class-body hint) is found whole in the joined bytes; the only errors
// are the documented ones of the entry's decoding (ValueError and its subclasses,
// TypeError) and, with the debug checks on, the AssertionError of the record
// factory's own checks.
#include "pyembed.h"

#include "pysource/deduceengine.h"

namespace {

using fuzzembed::Die;

PyObject* gChecks = nullptr;
PyObject* gScope = nullptr;
PyObject* gCheckRecord = nullptr;
PyObject* gCheckLookup = nullptr;
PyObject* gCheckInstance = nullptr;
deduceengine::CTurboDeduceEngineImpl* gEngine = nullptr;

constexpr char kSetUp[] = R"py(
import re
from pysource import manager, scoperec, symrec
from zirkbase import location

STUBS = "/usr/lib/python3/dist-packages/mypy/typeshed/stdlib"
LOC = location.CreateFromPath("/fuzz/m.py")
scope = symrec.Scope(LOC, "")
SUFFIX = re.compile(rb" :L[0-9]+$")
INDEX = re.compile(rb" :L([0-9]*)")


class Cache(scoperec.CInfoCache):
    """Holds the records of the module's scopes, by scope name."""

    def __init__(self):
        super().__init__()
        self.recs = {}

    def GetScopeRec(self, scope, merge_secondary=True, needs_scan_set=None):
        return self.recs.get(scope.name) if scope.loc is LOC else None


factory = manager.CAnalysisFactory(stubs=[STUBS], stdlib_dir=None, version_triple=(3, 12, 0))
mgr = manager.CreateAnalysisMgr(factory)
mgr.fInfoCache = cache = Cache()
engine = mgr.CreateDeduceEngine()._fTurboEngine
DOCUMENTED = (ValueError, TypeError, AssertionError)


def wrap64(value):
    return (value + 2**63) % 2**64 - 2**63


def check_record(data, rec, keep_index):
    assert type(rec) is symrec.CSingleResolvedInfo, rec
    assert rec.ibytes in data, (data, rec.ibytes)
    assert not SUFFIX.search(rec.ibytes), rec.ibytes
    i = rec.logical_i
    # A suffix without digits reads as 0, as the integer reader reads empty text, and
    # one beyond 64 bits wraps around as a two's-complement value, as that reader does.
    suffixes = {wrap64(int(d)) if d else 0 for d in INDEX.findall(data)}
    assert i == -10 or (keep_index and i in suffixes), (data, i)


def Rec(name, scope_ibytes, facts, inst_facts=None):
    rec = scoperec.CScopeRec(scoperec.CScopeRecKey(symrec.Scope(LOC, name), None, None),
                             scope_ibytes, 1.0, False)
    rec.type_equivs = facts
    if inst_facts is not None:
        rec.inst_type_equivs = inst_facts
    return rec


def lookup_one(recs, scope_name):
    """The one entry LookupName answers for "n" in `scope_name` over `recs`, or None
    for a documented error."""
    cache.recs = recs
    # The instance scope list cached for C would hold the last input's record.
    engine.ClearAllCaches()
    try:
        found = engine.LookupName(symrec.FullyScopedName(LOC, scope_name, "n"),
                                  engine.NewContext())
    except DOCUMENTED:
        return None
    finally:
        cache.recs = {}
    assert type(found) is list and len(found) == 1, found
    entry = found[0]
    assert type(entry) is tuple and len(entry) == 3 and type(entry[2]) is bytes, entry
    return entry


def check_lookup(data):
    lookup_one({"": Rec("", b"", {"n": data})}, "")


INST = symrec.GetInstanceNameForClass("C|0|")
# Facts of an attribute assigned in C.__init__, and a class-body hint, as a scan
# stores them.
ASSIGNED = b":sC|0|.__init__|0| :n0;:tint|0|: 1 :L0"
HINT = b":sC|0| :yint"


def entries(ibytes):
    return {e for e in symrec.NonNestedSplit(ibytes, b";") if e}


def check_instance(data):
    for body, inst in (({}, data), ({"n": HINT}, data), ({"n": data}, ASSIGNED)):
        entry = lookup_one({"": Rec("", b"", {"C": b":cC|0|();:n0"}),
                            "C|0|": Rec("C|0|", b":cC|0|()", {}),
                            INST: Rec(INST, b":iC|0|()", body, {"n": inst})}, INST)
        if entry is None:
            continue
        found, _, ibytes = entry
        if found is not None:
            assert (found.loc, found.scope_name, found.name) == (LOC, INST, "n"), found
        if not body:
            assert ibytes == inst, (inst, ibytes)
        elif inst is ASSIGNED:
            assert found is not None and all(e in ibytes for e in entries(inst)), (data, entry)
        else:
            assert all(e in ibytes for e in entries(inst) | {HINT}), (data, ibytes)
)py";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzembed::StartInterpreter();
  gChecks = fuzzembed::RunChecks(kSetUp);
  if (deduceengine::ImportShared() < 0) Die("binding deduceengine");
  gScope = fuzzembed::Global(gChecks, "scope");
  gCheckRecord = fuzzembed::Global(gChecks, "check_record");
  gCheckLookup = fuzzembed::Global(gChecks, "check_lookup");
  gCheckInstance = fuzzembed::Global(gChecks, "check_instance");
  PyObject* engine = fuzzembed::Global(gChecks, "engine");
  if (!deduceengine::gShared.engine_impl.IsInstance(engine)) Die("the engine");
  gEngine = reinterpret_cast<deduceengine::CTurboDeduceEngineImpl*>(engine);
  fuzzembed::SettleHeap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return -1;
  PyObject* input = fuzzembed::InputBytes(data, size);
  const auto* methods =
      reinterpret_cast<const deduceengine::CTurboDeduceEngineImpl_vtab*>(gEngine->base.base.vtab);
  for (int pop = 0; pop < 2; ++pop) {
    for (int keep = 0; keep < 2; ++keep) {
      deduceengine::SingleResolvedInfoExArgs opt;
      opt.n = 3;
      opt.pop_leading = pop;
      opt.keep_logical_index = keep;
      PyObject* rec = methods->_SingleResolvedInfo(gEngine, input, gScope, &opt);
      if (!rec) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError) &&
            !PyErr_ExceptionMatches(PyExc_AssertionError)) {
          Die("an undocumented error of the record factory");
        }
        PyErr_Clear();
        continue;
      }
      PyObject* r = PyObject_CallFunction(gCheckRecord, "OOi", input, rec, keep);
      if (!r) Die("record invariant");
      Py_DECREF(r);
      Py_DECREF(rec);
    }
  }
  PyObject* r = PyObject_CallOneArg(gCheckLookup, input);
  if (!r) Die("lookup invariant");
  Py_DECREF(r);
  r = PyObject_CallOneArg(gCheckInstance, input);
  if (!r) Die("instance lookup invariant");
  Py_DECREF(r);
  Py_DECREF(input);
  fuzzembed::SettleInput();
  return 0;
}
