// Fuzz harness of pysource.deduceddetails' Literal forms and base texts (the sanitizer
// build), run in an embedded interpreter over a small scanned module
// (tests/scannedfolder.py, the standard library's stubs for the builtins): an
// enumeration class, a plain class with a member of the same name, a class with bases
// and keyword arguments, a function.
//
// Input: a selector byte S, then any bytes as text (UTF-8, undecodable bytes kept as
// surrogate escapes).  S % 4 picks the scope the form and the class stand in (the
// module, the enumeration class, the plain class, the function); with bit 2 the text
// is the Literal form's subscripts inside brackets, else it follows "Literal" as
// written; bit 3 also fills special-form details of that scope and asks for their
// effective base.  The bytes are also the bases text of a class record K in that
// scope, in parentheses (bit 4: as written after the name), whose base texts are
// asked for with and (bit 5) without its unpacked class information.  Each input
// starts from empty engine caches, each operation with a fresh context.
//
// Invariants: Literal values are constants of the kinds one constant expression
// denotes (None, bool, int, float, complex, str, bytes, the ellipsis) or enumeration
// members: a scoped name whose text is one identifier, read in a scope that is an
// enumeration class; filled details keep the bool values apart from the others, with a
// class list of class details, and an effective base list of zero or one (name, class
// details) pair whose name is the class's scope name without indices; base texts are
// stripped, non-empty pieces of the record's own bases text (or, when it has none, of
// a stored record of the class it defines); the only errors are the documented ones: ValueError and its
// subclasses (a record's or name's decoding, text that is no UTF-8),
// NotImplementedError (engine steps not built yet), with the debug checks on
// AssertionError, and MemoryError.
#include "scannedfolder.h"

namespace {

constexpr char kChecks[] = R"PY(
import io
import sys

import scannedfolder
from pysource import deduceddetails as dd, symrec

FILES = {
    "m.py": ("import enum\n"
             "class Color(enum.Enum):\n    RED = 1\n    BLUE = 2\n"
             "class Plain:\n    RED = 1\n"
             "class K(Plain, Color, metaclass=type):\n    pass\n"
             "def f():\n    pass\n"),
}
SCOPES = ["", "Color", "Plain", "f"]
CONSTANTS = (type(None), bool, int, float, complex, str, bytes, type(Ellipsis))
DOCUMENTED = (ValueError, NotImplementedError, AssertionError, MemoryError)


class Broken(Exception):
    pass

folder = scannedfolder.ScannedForProcess(FILES, "zk-literal-fuzz-")
engine = folder.fEngine
store = engine._fDetailsStore
loc = folder.Loc("m.py")
# The debug lines of subscripts that are no constant go to a buffer emptied each input.
sys.stdout = io.StringIO()


def run(step):
    """step(ctx) in a fresh context; DOCUMENTED when it raises a documented error."""
    ctx = engine.NewContext()
    try:
        return step(ctx)
    except DOCUMENTED:
        return DOCUMENTED
    finally:
        ctx.Done()


def is_member(value):
    """Whether `value` is a member named in an enumeration class (a class test that
    fails with a documented error proves nothing either way)."""
    if type(value) is not symrec.CFullyScopedName or not value.name.isidentifier():
        return False
    found = run(lambda ctx: store.GetClassDetailsIfEnumSubClass(value.scope, ctx))
    return found is DOCUMENTED or found is not None


def value_problem(values):
    if type(values) is not list:
        return "a value list %r" % (values,)
    for v in values:
        if type(v) not in CONSTANTS and not is_member(v):
            return "the value %r" % (v,)
    return None


def literal_problem(scope, fill):
    values = run(lambda ctx: store._GetLiteralValueListFromSpecialForm(scope, ctx))
    if values is DOCUMENTED:
        return None
    problem = value_problem(values)
    if problem or not fill:
        return problem
    try:
        details = dd.CSpecialFormDetails(scope, symrec.CreateSingleResolvedForClass(
            scope.Unspecialized()), None, store)
    except DOCUMENTED:
        return None
    if run(lambda ctx: store._InitializeSpecialFormDetails(details, ctx)) is DOCUMENTED:
        return None
    bools, others = details.fBoolConstValues or (), details.fNonBoolConstValues or ()
    if any(type(v) is not bool for v in bools) or any(type(v) is bool for v in others):
        return "bool values mixed: %r %r" % (bools, others)
    classes = details.fTypeOfDetailsList
    if classes is not None and not all(isinstance(c, dd.CClassDetails) for c in classes):
        return "value classes %r" % (classes,)
    bases = run(lambda ctx: store._FindEffectiveLiteralBaseList(details, ctx))
    if bases is DOCUMENTED:
        return None
    if type(bases) is not list or len(bases) > 1:
        return "an effective base list %r" % (bases,)
    for name, cls in bases:
        if (not isinstance(cls, dd.CClassDetails)
                or name != symrec.RemoveAllScopeIndicies(cls.fDefinedScopeName)):
            return "an effective base %r" % ((name, cls),)
    return None


def stored_bases_texts(single):
    """The bases texts of the class records of the scope `single` defines, which stand
    in for a record naming no bases."""
    try:
        defined = single.GetDefinedScope()
    except DOCUMENTED:  # symrec's checks refuse a malformed defined name
        return []
    if defined is None:
        return []
    found = run(lambda ctx: store._fTypingSupportImpl._FindAllClsOrDefSingles(
        defined, symrec.kClassKind, ctx))
    if found is DOCUMENTED:
        return []
    infos = [symrec.UnpackClassInfo(s.ibytes) for s in found]
    return [i.bases_text for i in infos if i is not None]


def bases_problem(scope_name, raw, written, unpack):
    ibytes = b":cK" + raw if written else b":cK(" + raw + b")"
    try:
        single = symrec.SingleResolvedInfo(ibytes, loc, scope_name, None)
        info = symrec.UnpackClassInfo(ibytes)
    except DOCUMENTED:
        return None
    if info is None:
        return None
    given = info if unpack else None
    texts = run(lambda ctx: store._GetBaseNameList(single, ctx, given))
    if texts is DOCUMENTED:
        return None
    if type(texts) is not list:
        return "base texts %r" % (texts,)
    sources = [info.bases_text] + stored_bases_texts(single)
    for t in texts:
        if type(t) is not str or not t or t != t.strip() or not any(t in s for s in sources):
            return "the base text %r of %r" % (t, sources)
    return None


def check(data):
    sys.stdout.seek(0)
    sys.stdout.truncate()
    if not data:
        return
    selector, raw = data[0], data[1:]
    scope_name = SCOPES[selector % len(SCOPES)]
    text = raw.decode("utf-8", "surrogateescape")
    engine.ClearAllCaches()
    form = "Literal[" + text + "]" if selector & 4 else "Literal" + text
    try:
        scope = symrec.Scope(loc, (scope_name + "." if scope_name else "") + form)
    except DOCUMENTED:
        scope = None
    problem = scope is not None and literal_problem(scope, bool(selector & 8))
    problem = problem or bases_problem(scope_name, raw, bool(selector & 16), not selector & 32)
    if problem:
        raise Broken(problem)
)PY";

}  // namespace

FUZZEMBED_CHECKS_HARNESS_PATH(kChecks, 4096, "literal invariant broken", 0, ZK_FUZZ_TESTS_DIR)
