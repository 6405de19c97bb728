// Fuzz harness of pysource.deducetyping's hint-text operations (the sanitizer build),
// called through the typing support's method table as the engine calls them, in an
// embedded interpreter over a small scanned module (tests/scannedfolder.py).
//
// Input: a selector byte S, two bytes read as signed start and end, then any bytes as
// the hint text (UTF-8, undecodable bytes kept as surrogate escapes, so positions
// count characters of a text that need not be ASCII).  With bit 0 of S the end is the
// platform's largest size, with bit 1 the start is 0, bit 2 turns stripping off; bit 3
// reads the text in the class body, else at the module's top level.  Each input calls
// the bar search and the union split with that range, the hint splitter (on texts the
// split finds no union in), the subscript prefixing with equal scopes, the two
// readers of a type-variable constructor's hint over a record made of the text, and
// the substitution of bound type variables into the text taken as a hint, with keys
// picked by the two range bytes among the text's names (plain, dotted, starred) and
// values written in the hint's scope (so nothing is resolved).
//
// Invariants: a bar position is -1 or lies in the range (slice-style bounds) on "|";
// a split is None or a list of non-empty str parts that are ordered, disjoint slices of
// the range, each without a union bar of its own (stripped, when asked, and never made
// only of bars); the hint splitter gives a name that is a prefix of the text and, after
// a "[" outside brackets and strings, the stripped items of that subscript; prefixing
// with equal scopes gives the trailer back; the readers give None, a list of str or a
// str; the substitution gives the hint itself when no key's first token is a token of
// the text, else a name in the same scope, and every prefix group of the text
// ("(" ":" ... ")") appears in its result as written; the only errors are the documented ones: ValueError and its subclasses (a
// record's decoding, text that is no UTF-8), TypeError (a bytes literal for a name),
// NotImplementedError (steps not built yet), with the debug checks on AssertionError,
// and MemoryError.
#include "pysource/deducetyping.h"
#include "scannedfolder.h"

namespace {

constexpr char kChecks[] = R"PY(
import re

import scannedfolder
from pysource import _quickget, stmtline, symrec

FILES = {"m.py": "import typing\nclass Holder:\n    x: int | None = None\n"}
DOCUMENTED = (ValueError, TypeError, NotImplementedError, AssertionError, MemoryError)


class Broken(Exception):
    pass

folder = scannedfolder.ScannedForProcess(FILES, "zk-typinghints-fuzz-")
engine = folder.fEngine
support = engine._fDetailsStore._fTypingSupportImpl
loc = folder.Loc("m.py")
typing_locs = folder.fMgr.fAnalysisFactory.GetTypingLocations()
SCOPES = [symrec.Scope(loc, ""), symrec.Scope(loc, "Holder|0|")]


def prepare(data):
    """The arguments of the table calls: (support, text, start, end, strip, scope, ctx,
    singles, the text as a hint in the scope or None, the bindings)."""
    if len(data) < 3:
        data = data + b"\0" * (3 - len(data))
    selector = data[0]
    start = 0 if selector & 2 else int.from_bytes(data[1:2], signed=True)
    end = (1 << 63) - 1 if selector & 1 else int.from_bytes(data[2:3], signed=True)
    raw = data[3:]
    text = raw.decode("utf-8", "surrogateescape")
    singles = []
    for where in [loc] + typing_locs[:1]:
        for ibytes in (raw, b":tTypeVar|0|(" + raw + b")"):
            try:
                singles.append(symrec.SingleResolvedInfo(ibytes, where, "", None))
            except DOCUMENTED:
                pass
    engine.ClearAllCaches()
    scope = SCOPES[(selector >> 3) & 1]
    try:
        hint = scope.ExprIn(text, True)
    except DOCUMENTED:
        hint = None
    return (support, text, start, end, not selector & 4, scope, engine.NewContext(), singles,
            hint, bindings(text, data[1], data[2], scope))


NAMES = re.compile(r"[A-Za-z_]\w*(?:\.[A-Za-z_]\w*)*")


def bindings(text, pick, star, scope):
    """Keys among the text's names (bit i of `pick` takes the i-th name modulo 8, its
    dotted whole and, with bit i of `star`, a starred key too), each bound to a text
    written in the hint's own scope."""
    keys = {}
    for i, name in enumerate(NAMES.findall(text)):
        if not pick >> (i % 8) & 1:
            continue
        keys[name] = scope.ExprIn("V%d" % i)
        keys[name.split(".")[0]] = scope.ExprIn("int") if star >> (i % 8) & 1 else keys[name]
        if star >> (i % 8) & 1:
            keys["*" + name] = scope.ExprIn("str")
    return keys


def prefix_groups(text):
    """The texts of the prefix groups of the text, as the substitution cuts them."""
    starts = []
    toks = _quickget.Tokenize(text, starts)
    groups = []
    i = 0
    while i < len(toks):
        if toks[i] == "(" and i + 1 < len(toks) and toks[i + 1] == ":":
            end = stmtline.NonNestedFindTokenIndex(")", toks, i + 2)
            groups.append(text[starts[i]:starts[end] + 1] if end >= 0 else text[starts[i]:])
            i = end + 1 if end >= 0 else len(toks)
        else:
            i += 1
    return toks, groups


def substitution_problem(hint, keys, got):
    if hint is None or got is None:
        return None
    try:
        toks, groups = prefix_groups(hint.name)
    except DOCUMENTED:
        return None
    firsts = {_quickget.Tokenize(k)[0] for k in keys if _quickget.Tokenize(k)}
    if not firsts & set(toks) and got is not hint:
        return "a substitution without a key in %r: %r" % (hint.name, got)
    if got is hint:
        return None
    if type(got) is not type(hint) or got.scope != hint.scope or type(got.name) is not str:
        return "a substitution %r of %r" % (got, hint)
    for g in groups:
        if g not in got.name:
            return "the prefix group %r of %r lost in %r" % (g, hint.name, got.name)
    return None


def bounds(n, start, end):
    start, end, _ = slice(start, end).indices(n)
    return start, end


def split_problem(text, start, end, strip, parts):
    if parts is None:
        return None
    if type(parts) is not list or not parts:
        return "a split %r" % (parts,)
    lo, hi = bounds(len(text), start, end)
    pos = lo
    for p in parts:
        if type(p) is not str or not p or (strip and p != p.strip()) or not p.strip("|"):
            return "the part %r of %r" % (p, parts)
        at = text.find(p, pos, hi)
        if at < 0:
            return "the part %r not in order in %r[%d:%d]" % (p, text, lo, hi)
        pos = at + len(p)
        if support._FindNextUnionVbar(text, at, pos) != -1:
            return "the part %r holds a union bar" % (p,)
    return None


def hint_problem(text, found):
    if found is None:
        return None
    if type(found) is not tuple or len(found) != 2:
        return "a hint split %r" % (found,)
    name, items = found
    if type(name) is not str or not text.startswith(name):
        return "the hint name %r of %r" % (name, text)
    if items is None:
        return None if name == text else "no items after %r of %r" % (name, text)
    if text[len(name):len(name) + 1] != "[" or type(items) is not list:
        return "the items %r of %r" % (items, text)
    if any(type(i) is not str or i != i.strip() or i not in text for i in items):
        return "the items %r of %r" % (items, text)
    return None


def reader_problem(args, name):
    if args is not None and (type(args) is not list or any(type(a) is not str for a in args)):
        return "constructor arguments %r" % (args,)
    if name is not None and type(name) is not str:
        return "a declared name %r" % (name,)
    return None


def verify(prepared, results):
    """results: the bar position, the split, the hint split, the prefixed trailer, a pair
    of reader answers per single, then the substitution; each an exception instance
    when it raised."""
    _, text, start, end, strip, scope, ctx, singles, hint, keys = prepared
    ctx.Done()
    for r in results:
        if isinstance(r, BaseException) and not isinstance(r, DOCUMENTED):
            raise Broken("undocumented %r for %r" % (r, text)) from r
    ok = [None if isinstance(r, BaseException) else r for r in results]
    bar, parts, hint_split, prefixed = ok[:4]
    lo, hi = bounds(len(text), start, end)
    if bar is not None and bar != -1 and not (lo <= bar < hi and text[bar] == "|"):
        raise Broken("the bar %r of %r[%d:%d]" % (bar, text, start, end))
    problem = (split_problem(text, start, end, strip, parts) or hint_problem(text, hint_split)
               or (prefixed is not None and prefixed != text
                   and "prefixed with equal scopes: %r" % (prefixed,)))
    for i in range(len(singles)):
        problem = problem or reader_problem(*ok[4 + 2 * i:6 + 2 * i])
    problem = problem or substitution_problem(hint, keys, ok[4 + 2 * len(singles)])
    if problem:
        raise Broken(problem)
)PY";

using deducetyping::CTypingGenericSupport_vtab;
using deducetyping::Self;

PyObject* gPrepare = nullptr;
PyObject* gVerify = nullptr;

// A call's answer, or the exception it raised (taken from the pending state).
PyObject* Outcome(PyObject* r) {
  if (r) return r;
  if (!PyErr_Occurred()) fuzzembed::Die("a failure without an exception");
  return PyErr_GetRaisedException();
}

PyObject* PositionOutcome(Py_ssize_t r) {
  return Outcome(r == -2 && PyErr_Occurred() ? nullptr : PyLong_FromSsize_t(r));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzembed::StartInterpreter();
  fuzzembed::PrependPath(ZK_FUZZ_TESTS_DIR);
  PyObject* globals = fuzzembed::RunChecks(kChecks);
  gPrepare = fuzzembed::Global(globals, "prepare");
  gVerify = fuzzembed::Global(globals, "verify");
  fuzzembed::SettleHeap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return -1;
  PyObject* prepared = fuzzembed::CallWithInput(gPrepare, data, size, "preparing an input");
  PyObject* support_obj = PyTuple_GET_ITEM(prepared, 0);
  PyObject* text = PyTuple_GET_ITEM(prepared, 1);
  const Py_ssize_t start = PyLong_AsSsize_t(PyTuple_GET_ITEM(prepared, 2));
  const Py_ssize_t end = PyLong_AsSsize_t(PyTuple_GET_ITEM(prepared, 3));
  const int strip = PyObject_IsTrue(PyTuple_GET_ITEM(prepared, 4));
  PyObject* scope = PyTuple_GET_ITEM(prepared, 5);
  PyObject* ctx = PyTuple_GET_ITEM(prepared, 6);
  PyObject* singles = PyTuple_GET_ITEM(prepared, 7);
  if (PyErr_Occurred()) fuzzembed::Die("reading the prepared input");
  Self* self = reinterpret_cast<Self*>(support_obj);
  const auto* ops = reinterpret_cast<const CTypingGenericSupport_vtab*>(self->base.vtab);

  PyObject* results = PyList_New(0);
  if (!results) fuzzembed::Die("results");
  auto add = [&](PyObject* r) {
    if (PyList_Append(results, r) < 0) fuzzembed::Die("results");
    Py_DECREF(r);
  };
  add(PositionOutcome(ops->_FindNextUnionVbar(self, text, start, end)));
  deducetyping::SplitVbarArgs range;
  range.n = 3;
  range.start = start;
  range.end = end;
  range.strip = strip;
  add(Outcome(ops->SplitPossibleVbarUnion(self, text, &range)));
  // The hint splitter's precondition: no union over the whole text.
  PyObject* whole = ops->SplitPossibleVbarUnion(self, text, nullptr);
  if (whole && whole != Py_None) {
    add(Py_NewRef(Py_None));
  } else if (!whole) {
    add(Outcome(nullptr));
  } else {
    add(Outcome(ops->SplitHintNameFromPossibleSubscripts(self, text)));
  }
  Py_XDECREF(whole);
  deducetyping::PrefixSubscriptsArgs from;
  from.n = 1;
  from.from_scope = scope;
  add(Outcome(ops->_PrefixSubscripts(self, text, scope, ctx, &from)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(singles); ++i) {
    PyObject* single = PyList_GET_ITEM(singles, i);
    add(Outcome(ops->_GetTypeVarCanstructorGeneratedHintArgs(self, single)));
    add(Outcome(ops->_GetNameFromTypeVarConstructorHint(self, single)));
  }
  PyObject* hint = PyTuple_GET_ITEM(prepared, 8);
  if (hint == Py_None) {
    add(Py_NewRef(Py_None));
  } else {
    add(Outcome(ops->SubstituteBoundTypeVars(self, hint, PyTuple_GET_ITEM(prepared, 9), ctx)));
  }
  PyObject* r = PyObject_CallFunctionObjArgs(gVerify, prepared, results, nullptr);
  Py_DECREF(results);
  Py_DECREF(prepared);
  if (!r) fuzzembed::Die("typing hint invariant broken");
  Py_DECREF(r);
  fuzzembed::SettleInput();
  return 0;
}
