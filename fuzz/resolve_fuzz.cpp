// Fuzz harness of the engine's resolve driver and import-namespace resolution
// (pysource.deduceengine, the sanitizer build), run in an embedded interpreter over a
// small scanned package (tests/scannedfolder.py, the standard library's stubs for the
// builtins): imports relative and absolute, two modules importing a name from each
// other, a package whose __init__ imports a submodule that imports the package, a class
// with a method and instance attributes.
//
// Input: three selector bytes S, T and U, then any bytes as text (UTF-8, undecodable bytes
// kept as surrogate escapes).  S % 6 picks the scope of a fixture module, bit 3 of S marks the
// term as a type hint, bit 4 is the from-import flag, bit 5 hands the import name over
// as the raw bytes instead of the text, bit 6 reads the bytes as a record's info bytes
// and as the text of a type-hint record, bit 7 splits them into a base and an
// attribute part: at the first newline (the part after it any text), else at the last
// dot (the part from the dot on), else the whole text is both the base and, after a
// dot, the part.  Each input starts from empty engine caches, and each operation gets
// a fresh context: the text as the expression of a term in that scope through
// ResolveToResult, and as a dotted import name from that module through
// ResolveInImportNamespace; with bit 6, a set holding the record of those info bytes
// through _ReplaceTypingConstructs, and the hint record through
// _AddResolvedsForTypeHint; with bit 7, the part through _ResolveGetAttr on two bases:
// the result of the base text resolved as a term in that scope, and a result holding
// the records made of the base bytes as info bytes (plain and as a hint).
//
// T selects the steps of calls, subscripts and parse nodes: with bit 0 the text
// parsed by ParseTextToNode goes through _ResolveNode in that scope; with bit 1 it is
// a call trailer, as given and in parentheses, through _ResolveCall, and with bit 2 a
// subscript trailer, as given and in brackets, through _ResolveGetItem, each on the
// fixture base that bits 3 to 5 pick (a class, a subclass, a function, a bound
// method, a tuple, a str, None or a module, resolved in that scope); bit 6 iterates
// that base through _ResolveIterItem; bit 7 gives the trailer steps no base term.
//
// U: with bit 0, the records made of the bytes (plain and as a hint) go through
// ReduceResolved with each combination of keep_any and keep_hints.
//
// Invariants: ResolveToResult, _ResolveGetAttr, _ResolveNode, _ResolveCall,
// _ResolveGetItem and _ResolveIterItem answer a CResolveResult whose
// resolved set is a frozen set of CSingleResolvedInfo, and ResolveInImportNamespace
// such a frozen set; the replacement pass and the hint step leave sets of
// CSingleResolvedInfo; ReduceResolved answers a set of records of the always-canonical
// kinds, typed literals of no known class and the location cache's shared string
// records, with hint records only when it keeps hints; a
// context left incomplete names one of the engine's reasons; the only errors are the
// documented ones: ValueError and its subclasses (an entry's decoding, text that is no
// UTF-8), NotImplementedError (the expression and hint steps not built yet), with the
// debug checks on AssertionError, and MemoryError.  A RecursionError counts as unbounded
// recursion.
#include "scannedfolder.h"

namespace {


constexpr char kChecks[] = R"PY(
import io
import sys

import scannedfolder
from pysource import deducectx, deduceengine, symrec
from zirkbase import location

FILES = {
    "pkg/__init__.py": "from .sub import helper\nfrom . import sub\nVALUE = 1\n",
    "pkg/sub.py": ("import pkg\nfrom . import other\n"
                   "def helper(x):\n    return x\n"
                   "class K:\n    attr = 2\n"
                   "    def m(self):\n        self.z = 3\n        return self\n"),
    "pkg/other.py": "from .sub import K as Alias\nfrom ..nowhere import q\nimport os.path\n",
    "a.py": "from b import x\nimport pkg.sub\nfrom pkg import *\ny = x\n",
    "b.py": "from a import x\n",
    "m.py": ("import pkg\nfrom pkg.sub import K, helper\nfrom . import a\nimport b as bee\n"
             "class C(K):\n    n = 'text'\n"
             "    def f(self, p=3):\n        local = p\n        return local\n"
             "def g(*args, **kw):\n    return C()\n"
             "T = (1, 2)\nS = 'x'\nN = None\n"),
}
# (file, scope name) of the terms.
SCOPES = [("m.py", ""), ("m.py", "C"), ("m.py", "C.f"), ("m.py", "g"), ("pkg/__init__.py", ""),
          ("a.py", "")]
REASONS = {deducectx.CInferContext.kOutOfTime, deducectx.CInferContext.kCannotScan,
           deducectx.CInferContext.kMissingImportStar, "recursive-inference",
           "too-many-terms", "unresolved-base-class"}
DOCUMENTED = (ValueError, NotImplementedError, AssertionError, MemoryError)


class Broken(Exception):
    pass

folder = scannedfolder.ScannedForProcess(FILES, "zk-resolve-fuzz-")
engine = folder.fEngine
SCOPE_LOCS = [(folder.Loc(path), name) for path, name in SCOPES]
# The stubs the fixture imports, scanned now: on demand a slow build could run out of
# an input's time scanning them, and would try again at every input.
_loc_cache = folder.fMgr.fLocCache
folder.Scan([location.PathOf(_loc_cache.ResolveImportNameToLoc(SCOPE_LOCS[0][0], name))
             for name in ("os", "os.path")])


def reason_of(ctx):
    if ctx.fIncomplete and ctx.fReasonIncomplete not in REASONS:
        return "an unknown reason: %r" % (ctx.fReasonIncomplete,)
    return None


def is_record_set(s):
    return type(s) is frozenset and all(type(r) is symrec.CSingleResolvedInfo for r in s)


def result_problem(name, result, ctx):
    if type(result) is not deducectx.CResolveResult:
        return "%s answered %r" % (name, result)
    if not is_record_set(result.resolved):
        return "%s resolved %r" % (name, result.resolved)
    return reason_of(ctx)


def resolve(loc, scope_name, text, hint):
    ctx = engine.NewContext()
    try:
        result = engine.ResolveToResult(symrec.FullyScopedName(loc, scope_name, text, hint), ctx)
    except DOCUMENTED:
        return None
    finally:
        ctx.Done()
    return result_problem("ResolveToResult", result, ctx)


def resolve_import(loc, name, last_is_attrib):
    ctx = engine.NewContext()
    try:
        result = engine.ResolveInImportNamespace(loc, name, last_is_attrib, ctx)
    except DOCUMENTED:
        return None
    finally:
        ctx.Done()
    if not is_record_set(result):
        return "ResolveInImportNamespace answered %r" % (result,)
    return reason_of(ctx)


def records_of(raw, loc, scope_name):
    """The record of the info bytes `raw` and the hint record of that text (None where
    the bytes do not decode)."""
    made = []
    for ibytes in (raw, symrec.kTypeHintPrefix + raw):
        try:
            made.append(symrec.SingleResolvedInfo(ibytes, loc, scope_name, None))
        except ValueError:
            made.append(None)
    return made


def replace_and_hint(loc, scope_name, raw):
    single, hint = records_of(raw, loc, scope_name)
    ctx = engine.NewContext()
    records, hinted = ({single} if single else set()), set()
    try:
        if single:
            engine._ReplaceTypingConstructs(records, frozenset(), ctx)
        if hint:
            engine._AddResolvedsForTypeHint(hinted, hint, ctx)
    except DOCUMENTED:
        return None
    finally:
        ctx.Done()
    for name, got in (("_ReplaceTypingConstructs", records), ("_AddResolvedsForTypeHint", hinted)):
        if type(got) is not set or not all(type(r) is symrec.CSingleResolvedInfo for r in got):
            return "%s left %r" % (name, got)
    return reason_of(ctx)


def split_attribute(raw):
    base, newline, part = raw.partition(b"\n")
    if newline:
        return base, part
    dot = raw.rfind(b".")
    if dot >= 0:
        return raw[:dot], raw[dot:]
    return raw, b"." + raw


def get_attr(loc, scope_name, raw):
    base_raw, part_raw = split_attribute(raw)
    base_text = base_raw.decode("utf-8", "surrogateescape")
    part = part_raw.decode("utf-8", "surrogateescape")
    base_term = symrec.FullyScopedName(loc, scope_name, base_text, False)
    for from_text in (True, False):
        engine.ClearAllCaches()
        ctx = engine.NewContext()
        try:
            if from_text:
                term, base = base_term, engine.ResolveToResult(base_term, ctx)
            else:
                made = records_of(base_raw, loc, scope_name)
                term, base = None, deducectx.ResolveResult(frozenset(made) - {None}, None)
            result = engine._ResolveGetAttr(base, term, part, ctx)
        except DOCUMENTED:
            continue
        finally:
            ctx.Done()
        problem = result_problem("_ResolveGetAttr", result, ctx)
        if problem:
            return problem
    return None


CANONICAL_KINDS = frozenset(map(ord, "dmUciMD"))


def reduced_problem(got, keep_hints):
    if type(got) is not set:
        return "ReduceResolved answered %r" % (got,)
    shared = {_loc_cache.fStrSingleResolved, _loc_cache.fBytesSingleResolved,
              _loc_cache.fUnicodeSingleResolved}
    for r in got:
        if type(r) is not symrec.CSingleResolvedInfo:
            return "ReduceResolved answered %r" % (got,)
        if (r.kind in CANONICAL_KINDS or r in shared or (keep_hints and r.IsTypeHint())
                or (r.kind == ord("t") and r.GetClassScope() is None)):
            continue
        return "ReduceResolved kept %r (keep_hints=%r)" % (r, keep_hints)
    return None


def reduce_made(loc, scope_name, raw):
    """The records of the bytes as info bytes, plain and as a hint, reduced with each
    combination of the two flags."""
    made = frozenset(records_of(raw, loc, scope_name)) - {None}
    for keep_any in (False, True):
        for keep_hints in (False, True):
            engine.ClearAllCaches()
            ctx = engine.NewContext()
            try:
                got = engine.ReduceResolved(made, keep_any, keep_hints, ctx)
            except DOCUMENTED:
                continue
            finally:
                ctx.Done()
            problem = reduced_problem(got, keep_hints) or reason_of(ctx)
            if problem:
                return problem
    return None


# The bases of the trailer steps, resolved as terms in the input's scope.
TRAILER_BASES = ("K", "C", "helper", "C().f", "T", "S", "N", "pkg")


def trailer_steps(loc, scope_name, text, steps):
    """The text through the parse-node step and as trailers of a fixture base, as the
    bits of `steps` select them."""
    scope = symrec.Scope(loc, scope_name)
    base = TRAILER_BASES[(steps >> 3) & 7]
    base_term = symrec.FullyScopedName(loc, scope_name, base, False)
    calls = []   # (step, whole expression, call)
    if steps & 1:
        calls.append(("_ResolveNode", text, lambda ctx: node_step(text, scope, ctx)))
    if steps & 2:
        for trailer in (text, "(" + text + ")"):
            calls.append(("_ResolveCall", base + trailer, lambda ctx, t=trailer:
                          engine._ResolveCall(*based(base_term, steps, ctx), t, ctx)))
    if steps & 4:
        for part in (text, "[" + text + "]"):
            calls.append(("_ResolveGetItem", base + part, lambda ctx, p=part:
                          engine._ResolveGetItem(*based(base_term, steps, ctx), p, scope, ctx)))
    if steps & 64:
        calls.append(("_ResolveIterItem", base + "[]", lambda ctx: engine._ResolveIterItem(
            *based(base_term, steps, ctx), ctx)))
    for name, whole, call in calls:
        engine.ClearAllCaches()
        ctx = engine.NewContext()
        try:
            # As within a resolution: the call steps read the place of the whole expression.
            ctx.SetWholeExpr(symrec.FullyScopedName(loc, scope_name, whole, False), False)
            result = call(ctx)
        except DOCUMENTED:
            continue
        finally:
            ctx.Done()
        problem = result_problem(name, result, ctx)
        if problem:
            return problem
    return None


def node_step(text, scope, ctx):
    node = deduceengine.ParseTextToNode(text)
    if node is None:
        return deducectx.ResolveResult(frozenset(), None)   # nothing to resolve
    return engine._ResolveNode(node, scope, ctx)


def based(base_term, steps, ctx):
    """(base result, base term) of a trailer step: the term resolved, the term itself
    or, with bit 7, None."""
    return engine.ResolveToResult(base_term, ctx), None if steps & 128 else base_term


# The one-line diagnostics the engine prints for text it refuses, dropped at each input.
sys.stdout = io.StringIO()


def check(data):
    sys.stdout.seek(0)
    sys.stdout.truncate()
    selector, steps, more, raw = data[0], data[1], data[2], data[3:]
    loc, scope_name = SCOPE_LOCS[selector % len(SCOPE_LOCS)]
    text = raw.decode("utf-8", "surrogateescape")
    engine.ClearAllCaches()
    problem = resolve(loc, scope_name, text, bool(selector & 8))
    engine.ClearAllCaches()
    problem = problem or resolve_import(loc, raw if selector & 32 else text, bool(selector & 16))
    if selector & 64:
        engine.ClearAllCaches()
        problem = problem or replace_and_hint(loc, scope_name, raw)
    if selector & 128:
        problem = problem or get_attr(loc, scope_name, raw)
    if steps:
        problem = problem or trailer_steps(loc, scope_name, text, steps)
    if more & 1:
        problem = problem or reduce_made(loc, scope_name, raw)
    if problem:
        raise Broken(problem)
)PY";

}  // namespace

FUZZEMBED_CHECKS_HARNESS_SIZED(kChecks, 3, 4096, "resolve invariant broken", 0, ZK_FUZZ_TESTS_DIR)
