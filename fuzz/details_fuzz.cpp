// Fuzz harness of pysource.deduceddetails' type-variable substitution and
// specialization and of the call support's unpacked def infos and builtin decorators
// (the sanitizer build), run in an embedded interpreter.
//
// Input: any bytes.  The first byte chooses the subscripts' own terms and flags; the
// rest is used both as text (decoded with surrogate escapes, so any byte sequence
// gives a text) and as the info bytes of a record.  The details are made by the real
// store and call support of the stand-in analysis manager's engine.
//
// Invariants: substitution dictionaries map only the info's type variables, each to a
// fully scoped name; a specialized scope name is text or the default; a specialized
// record keeps its kind prefix and, for classes and defs, the bytes after its
// rewritten name byte for byte; unpacked def infos are CDefInfo or None, the same
// object for the same record; the builtin decorator is None, "staticmethod" or
// "classmethod"; the only exceptions are the documented ValueError and TypeError of
// the records' parsers and the AssertionError of symrec's checks of malformed names.
#include "pyembed.h"

namespace {

constexpr char kChecks[] = R"PY(
from pysource import deduceddetails as dd, deducecalls, manager, symrec
from zirkbase import location

factory = manager.CAnalysisFactory(stdlib_dir=None)
mgr = manager.CreateAnalysisMgr(factory)
engine = mgr.CreateDeduceEngine()._fTurboEngine
store, support = engine._fDetailsStore, engine._fCallableSupport
loc = location.CreateFromPath("/fuzz/m.py")
top = symrec.Scope(loc, "")
parent = dd.CClassDetails(symrec.Scope(loc, "C[int]"),
                          symrec.CreateSingleResolvedForClass(symrec.Scope(loc, "C")), None, store)
parent._AddSingleFileDetails(dd._CSingleFileTypeVarInfo(loc, ["T"], True, None, "[int]"))
NAMES = ["T", "U", symrec.kSelfTypeVarName]
# The records' parsers raise ValueError and TypeError; symrec's debug checks (a
# sanitizer build runs with them) raise AssertionError for a malformed scope name,
# subscript suffix or def entry.
DOCUMENTED = (ValueError, TypeError, AssertionError)
DEFS = {symrec.kClassKind, symrec.kFunctionKind, symrec.kMethodKind, symrec.kUnboundMethodKind}


def documented(fn):
    try:
        return fn()
    except DOCUMENTED:
        return DOCUMENTED


def check(data):
    flags, raw = (data[0], data[1:]) if data else (0, b"")
    text = raw.decode("utf-8", "surrogateescape")
    info = dd._CSingleFileTypeVarInfo(loc, NAMES[:flags % 4], False,
                                      parent if flags & 4 else None)
    for subscripts in (text, "[" + text + "]"):
        got = documented(lambda: info._BuildTypeVarSubstitionDict(subscripts, bool(flags & 8)))
        if got is not DOCUMENTED:
            assert set(got) <= set(NAMES), got
            assert all(type(v) is symrec.CFullyScopedName for v in got.values()), got
        name = documented(lambda: parent._SpecializeScopeName(loc, text, subscripts, "dflt"))
        assert name is DOCUMENTED or name == "dflt" or type(name) is str, name

    single = documented(lambda: symrec.SingleResolvedInfoWithScope(raw, symrec.Scope(loc, "C")))
    if single is DOCUMENTED:
        return
    for special in (lambda: parent._SpecializeWithGivenSubscripts(single, "[" + text + "]"),
                    lambda: parent.SpecializeSingle(single)):
        out = documented(special)
        if out is DOCUMENTED:
            continue
        assert out.ibytes[:2] == single.ibytes[:2], (single.ibytes, out.ibytes)
        if single.kind in DEFS:
            end = symrec.NonNestedFindBytes(single.ibytes, b"(")
            if end >= 0:
                tail = single.ibytes[end:]
                assert out.ibytes.endswith(tail), (single.ibytes, out.ibytes)
    unpacked = documented(lambda: support.GetUnpackedDefInfo(single))
    if unpacked is not DOCUMENTED:
        assert unpacked is None or type(unpacked) is symrec.CDefInfo, unpacked
        if unpacked is not None:
            assert support.GetUnpackedDefInfo(single) is unpacked
    ctx = engine.NewContext()
    try:
        decorator = documented(lambda: support.GetBuiltinMethodDecorator(single, ctx))
    finally:
        ctx.Done()
    assert decorator in (None, "staticmethod", "classmethod", DOCUMENTED), decorator
)PY";

}  // namespace

FUZZEMBED_CHECKS_HARNESS(kChecks, 4096, "details invariant broken")
