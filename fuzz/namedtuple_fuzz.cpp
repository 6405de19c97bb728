// Fuzz harness of the named-tuple readers of pysource.deducespecialcases (the
// sanitizer build), run in an embedded interpreter.
//
// Input: any bytes, decoded as UTF-8 with lone surrogates for the bytes that are no
// UTF-8 (so that texts a scanner cannot read are met too).  The text is given, through
// the named-tuple support's method table, as the class scope name of a class and of
// an instance record (the synthetic name's reader), as a call trailer to the
// NamedTuple argument reader and to the namedtuple call reader (its value finder
// evaluating the arguments in a small scanned module, tests/scannedfolder.py with the
// standard library's stubs), and as a field trailer.  The interpreter runs with
// assertions disabled, as the environment runs it.
//
// Invariants: each reader gives None or a definition whose name and hint lists have
// equal lengths (the namedtuple reader's hints empty); a definition read from a name,
// given a plain scope and no hints and written again, reads back with the same names
// and scope; the field reader gives None or a frozenset of one record; nothing raises
// but the field reader given an empty trailer (IndexError).  Parse failures are
// printed, so standard output is caught for each input.
#include "scannedfolder.h"

#include "pysource/deducespecialcases.h"

namespace {

using deducespecialcases::_CNamedTupleSupport_vtab;
using deducespecialcases::_CSingleSpecialCasedSupport;
using fuzzembed::Die;

PyObject* gChecks = nullptr;
PyObject* gLoc = nullptr;
PyObject* gScope = nullptr;
PyObject* gPlainScope = nullptr;
PyObject* gCtx = nullptr;
PyObject* gFieldDefn = nullptr;
PyObject* gForClass = nullptr;
PyObject* gForInstance = nullptr;
PyObject* gStart = nullptr;
PyObject* gFinish = nullptr;
PyObject* gDefnType = nullptr;
_CSingleSpecialCasedSupport* gSupport = nullptr;

constexpr char kSetUp[] = R"(
import io, sys

import scannedfolder
from pysource import deducespecialcases, symrec

folder = scannedfolder.ScannedForProcess({"m.py": "import typing\nname = 'N'\n"},
                                         "zk-namedtuple-fuzz-")
engine = folder.fEngine
support = engine._fSpecialCasedTypesSupport._fSingleSpecialCasedList[1]
loc = folder.Loc("m.py")
scope = symrec.Scope(loc, "")
plain_scope = symrec.Scope(loc, "P")
ctx = engine.NewContext(end_time=1e300)
ctx.fWholeExpr = symrec.FullyScopedName(loc, "", "x", False)
field_defn = deducespecialcases.CNamedTupleDefn(plain_scope, ["x", "y"], ["int"])
for_class = symrec.CreateSingleResolvedForClass
for_instance = symrec.CreateSingleResolvedForInstance
defn_type = deducespecialcases.CNamedTupleDefn

def start():
    sys.stdout = io.StringIO()

def finish():
    sys.stdout = sys.__stdout__
)";

[[noreturn]] void Fail(const char* what, PyObject* text) {
  fprintf(stderr, "named-tuple reader invariant broken: %s\n", what);
  if (PyErr_Occurred()) PyErr_Print();
  PyObject_Print(text, stderr, 0);
  fputc('\n', stderr);
  abort();
}

const _CNamedTupleSupport_vtab* Table() {
  return reinterpret_cast<const _CNamedTupleSupport_vtab*>(gSupport->base.vtab);
}

// A documented exception is cleared; any other aborts.  A location prefix whose
// escapes are no hexadecimal digits fails the URL decoder as `int(text, 16)` does.
void ClearDocumented(PyObject* text, bool index_error_ok) {
  const bool documented =
      (index_error_ok && fuzzembed::PendingIs(PyExc_IndexError, nullptr)) ||
      fuzzembed::PendingIs(PyExc_ValueError, "invalid literal for int() with base 16: ", true);
  if (!documented) Fail("an exception that is not documented", text);
  PyErr_Clear();
}

PyObject* Field(PyObject* defn, const char* name) {
  PyObject* v = PyObject_GetAttrString(defn, name);
  if (!v) Die(name);
  return v;
}

// None, or a definition with lists of equal length (the hints empty when `no_hints`);
// answers whether it was a definition.
bool CheckDefn(PyObject* defn, PyObject* text, bool no_hints) {
  if (defn == Py_None) return false;
  if (!PyObject_TypeCheck(defn, reinterpret_cast<PyTypeObject*>(gDefnType))) {
    Fail("an answer that is no definition", text);
  }
  PyObject* names = Field(defn, "field_name_list");
  PyObject* hints = Field(defn, "field_hint_list");
  if (!PyList_Check(names) || !PyList_Check(hints)) Fail("lists that are no lists", text);
  const Py_ssize_t want = no_hints ? 0 : PyList_GET_SIZE(names);
  if (PyList_GET_SIZE(hints) != want) Fail("names and hints of different lengths", text);
  Py_DECREF(names);
  Py_DECREF(hints);
  return true;
}

// The definition's names under a plain scope, without hints, written and read back.
void CheckRoundTrip(PyObject* defn, PyObject* text) {
  PyObject* names = Field(defn, "field_name_list");
  PyObject* hints = PyList_New(0);
  PyObject* plain = hints ? PyObject_CallFunctionObjArgs(gDefnType, gPlainScope, names, hints,
                                                         nullptr) : nullptr;
  if (!plain) Die("a plain definition");
  PyObject* name = Table()->_GetSpecializedClassName(gSupport, plain, gCtx);
  if (!name) Fail("writing a definition raised", text);
  PyObject* record = PyObject_CallFunctionObjArgs(gForClass, gLoc, name, nullptr);
  if (!record) Die("a class record");
  PyObject* back = Table()->_GetDefnFromSpecializedClsSingle(gSupport, record);
  if (!back) Fail("reading a written name raised", text);
  if (back == Py_None) Fail("a written name does not read back", name);
  PyObject* back_names = Field(back, "field_name_list");
  PyObject* back_scope = Field(back, "scope");
  const int same_names = PyObject_RichCompareBool(back_names, names, Py_EQ);
  const int same_scope = PyObject_RichCompareBool(back_scope, gPlainScope, Py_EQ);
  if (same_names != 1 || same_scope != 1) Fail("a written name reads back changed", name);
  for (PyObject* o : {names, hints, plain, name, record, back, back_names, back_scope}) {
    Py_DECREF(o);
  }
}

// A reader's answer: checked, and for a definition read from a name, round-tripped.
void Checked(PyObject* answer, PyObject* text, bool no_hints, bool round_trip) {
  if (!answer) {
    ClearDocumented(text, false);
    return;
  }
  if (CheckDefn(answer, text, no_hints) && round_trip) CheckRoundTrip(answer, text);
  Py_DECREF(answer);
}

void RunReaders(PyObject* text) {
  for (PyObject* make : {gForClass, gForInstance}) {
    PyObject* record = PyObject_CallFunctionObjArgs(make, gLoc, text, nullptr);
    if (!record) {
      // A text the record factory refuses is no record the readers meet.
      PyErr_Clear();
      continue;
    }
    Checked(Table()->_GetDefnFromSpecializedClsSingle(gSupport, record), text, false, true);
    Py_DECREF(record);
  }
  Checked(Table()->_GetDefnFromTypingNamedTupleTrailer(gSupport, text, gScope), text, false,
          false);
  Checked(Table()->_GetDefnFromCollectionsFunctionCall(gSupport, text, gCtx), text, true, false);
  PyObject* field = Table()->_ResolveField(gSupport, gFieldDefn, text, gCtx);
  if (!field) {
    ClearDocumented(text, PyUnicode_GetLength(text) == 0);
  } else {
    if (field != Py_None && (!PyFrozenSet_CheckExact(field) || PySet_GET_SIZE(field) != 1)) {
      Fail("a field that is no frozenset of one record", text);
    }
    Py_DECREF(field);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzembed::StartInterpreter(1);
  fuzzembed::PrependPath(ZK_FUZZ_TESTS_DIR);
  gChecks = fuzzembed::RunChecks(kSetUp);
  if (deducespecialcases::ImportShared() < 0) Die("binding deducespecialcases");
  gLoc = fuzzembed::Global(gChecks, "loc");
  gScope = fuzzembed::Global(gChecks, "scope");
  gPlainScope = fuzzembed::Global(gChecks, "plain_scope");
  gCtx = fuzzembed::Global(gChecks, "ctx");
  gFieldDefn = fuzzembed::Global(gChecks, "field_defn");
  gForClass = fuzzembed::Global(gChecks, "for_class");
  gForInstance = fuzzembed::Global(gChecks, "for_instance");
  gStart = fuzzembed::Global(gChecks, "start");
  gFinish = fuzzembed::Global(gChecks, "finish");
  gDefnType = fuzzembed::Global(gChecks, "defn_type");
  PyObject* support = fuzzembed::Global(gChecks, "support");
  if (!deducespecialcases::gShared.named_tuple.IsInstance(support)) Die("the support");
  gSupport = reinterpret_cast<_CSingleSpecialCasedSupport*>(support);
  fuzzembed::SettleHeap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PyObject* text = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(data),
                                        static_cast<Py_ssize_t>(size), "surrogateescape");
  if (!text) Die("decoding the input");
  PyObject* started = PyObject_CallNoArgs(gStart);
  if (!started) Die("start");
  Py_DECREF(started);
  RunReaders(text);
  PyObject* finished = PyObject_CallNoArgs(gFinish);
  if (!finished) Die("finish");
  Py_DECREF(finished);
  Py_DECREF(text);
  fuzzembed::SettleInput();
  return 0;
}
