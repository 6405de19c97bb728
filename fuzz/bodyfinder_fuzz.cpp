// Fuzz harness of pysource.regionscan's scope-body finder: arbitrary text becomes
// logical lines named by the change finder (tests/scopenames.py), and the finder runs
// over them through its C-level method table, in whole-file mode and in single-scope
// mode for each definition, in an embedded interpreter.
//
// Invariants.  Whole file: every non-comment line is in exactly one body, the module's
// top level completes last, and each scope completes before the scope whose body holds
// its defining line.  Single scope: one completed scope, whose body lies between the
// definition and the first later non-comment line not deeper than the definition,
// where the finder stops.  No exception is allowed.
#include "pyembed.h"
#include "pysource/regionscan.h"

#ifndef ZK_FUZZ_TESTS_DIR
#error "ZK_FUZZ_TESTS_DIR must name the tests folder with the logical-line helpers"
#endif

namespace {

using fuzzembed::Die;

PyObject* gPrepare = nullptr;
PyObject* gCheckWhole = nullptr;
PyObject* gCheckSingle = nullptr;
regionscan::ScopeBodyFinderClass gFinder;

constexpr char kChecks[] = R"PY(
import scopenames as sn

_ROW_ENDS = str.maketrans({c: " " for c in "\r\v\f\x1c\x1d\x1e\x85\u2028\u2029"})


def prepare(data):
    text = data.decode("utf-8", "replace").translate(_ROW_ENDS)
    lines = sn.fresh(text)
    defs = [k for k, l in enumerate(lines) if sn.is_def(l)]
    return lines, defs[:8]


def is_comment(line):
    return line.fType == "comment"


def check_whole(lines, completed):
    owner = {}
    for n, (scope_def, body) in enumerate(completed):
        for line in body:
            assert id(line) not in owner or is_comment(line), "line in two bodies"
            owner[id(line)] = n
    for line in lines:
        if not is_comment(line):
            assert id(line) in owner, "line in no body"
    assert completed[-1][0] is None, "top level not last"
    for n, (scope_def, _) in enumerate(completed):
        if scope_def is not None:
            assert owner[id(scope_def)] > n, "scope completed after its parent"


def check_single(lines, i, body, scan_pos):
    indent = lines[i].fIndentLevel
    end = len(lines)
    for k in range(i + 1, len(lines)):
        if not is_comment(lines[k]) and lines[k].fIndentLevel <= indent:
            end = k
            break
    index = {id(l): k for k, l in enumerate(lines)}
    for line in body:
        assert i < index[id(line)] < end, "body line outside the scope"
    assert scan_pos == min(end + 1, len(lines)), (scan_pos, end)
)PY";

// (scope_def, copy of body) of every completed scope, in completion order.
PyObject* Completed(regionscan::_CScopeBodyFinder* f) {
  PyObject* list = f->fCompletedScopeList;
  PyObject* out = PyList_New(PyList_GET_SIZE(list));
  if (!out) Die("list");
  for (Py_ssize_t k = 0; k < PyList_GET_SIZE(list); ++k) {
    auto* item = reinterpret_cast<regionscan::_CScopeStackItem*>(PyList_GET_ITEM(list, k));
    PyObject* body = PySequence_List(item->body);
    PyObject* pair = body ? PyTuple_Pack(2, item->scope_def, body) : nullptr;
    Py_XDECREF(body);
    if (!pair) Die("pair");
    PyList_SET_ITEM(out, k, pair);
  }
  return out;
}

// A finder over `lines` run to its end through the method table.
regionscan::_CScopeBodyFinder* Run(PyObject* lines, long scope_def_i, int top_only) {
  PyObject* o = PyObject_CallFunction(reinterpret_cast<PyObject*>(gFinder.type), "Oli", lines,
                                      scope_def_i, top_only);
  if (!o) Die("finder construction");
  auto* f = reinterpret_cast<regionscan::_CScopeBodyFinder*>(o);
  for (Py_ssize_t step = 0;; ++step) {
    if (step > PyList_GET_SIZE(lines) + 2) Die("finder does not finish");
    PyObject* line = gFinder.methods->ProcessNextLogical(f);
    if (!line) Die("ProcessNextLogical raised");
    const bool done = line == Py_None;
    Py_DECREF(line);
    if (done) break;
  }
  return f;
}

// Gives the finder's items back to the free list and destroys it.
void Finish(regionscan::_CScopeBodyFinder* f) {
  for (;;) {
    PyObject* body = gFinder.methods->PopCompletedScopeBody(f);
    if (!body) Die("PopCompletedScopeBody raised");
    const bool done = body == Py_None;
    Py_DECREF(body);
    if (done) break;
  }
  PyObject* r = gFinder.methods->base.destroy(&f->base, 0);
  if (!r) Die("destroy raised");
  Py_DECREF(r);
  Py_DECREF(reinterpret_cast<PyObject*>(f));
}

void Call(PyObject* fn, PyObject* args, const char* what) {
  if (!args) Die("arguments");
  PyObject* r = PyObject_CallObject(fn, args);
  Py_DECREF(args);
  if (!r) Die(what);
  Py_DECREF(r);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzembed::StartInterpreter();
  fuzzembed::PrependPath(ZK_FUZZ_TESTS_DIR);
  if (gFinder.Bind(regionscan::kModuleName, "_CScopeBodyFinder") < 0) Die("binding the finder");
  PyObject* globals = fuzzembed::RunChecks(kChecks);
  gPrepare = fuzzembed::Global(globals, "prepare");  // kept by globals, which is kept
  gCheckWhole = fuzzembed::Global(globals, "check_whole");
  gCheckSingle = fuzzembed::Global(globals, "check_single");
  fuzzembed::SettleHeap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return -1;
  PyObject* prepared = fuzzembed::CallWithInput(gPrepare, data, size, "reading the text");
  PyObject* lines = PyTuple_GET_ITEM(prepared, 0);
  PyObject* defs = PyTuple_GET_ITEM(prepared, 1);

  auto* whole = Run(lines, -1, 0);
  Call(gCheckWhole, Py_BuildValue("(ON)", lines, Completed(whole)), "whole-file invariant broken");
  Finish(whole);

  for (Py_ssize_t k = 0; k < PyList_GET_SIZE(defs); ++k) {
    const long i = PyLong_AsLong(PyList_GET_ITEM(defs, k));
    auto* single = Run(lines, i, 1);
    PyObject* completed = single->fCompletedScopeList;
    if (PyList_GET_SIZE(completed) != 1) Die("single scope: not one completed scope");
    auto* item = reinterpret_cast<regionscan::_CScopeStackItem*>(PyList_GET_ITEM(completed, 0));
    Call(gCheckSingle, Py_BuildValue("(OlOi)", lines, i, item->body, single->_fScanPos),
         "single-scope invariant broken");
    Finish(single);
  }
  Py_DECREF(prepared);
  fuzzembed::SettleInput();
  return 0;
}
