// Fuzz harness of pysource.deducecalls' matching of call argument text (the sanitizer
// build), in an embedded interpreter run with the debug checks off, as the launcher
// runs the engine, over a small scanned module (tests/scannedfolder.py, the standard
// library's stubs for the builtins) whose names the arguments may name.
//
// Input: a selector byte S, then any bytes as text (UTF-8, undecodable bytes replaced).
// With bit 0 of S the text is put in parentheses, else it is the trailer as written;
// bit 1 also matches it against a group of one overload.  The trailer goes through
// _FindMatchingFromOverloadGroup under the loose and the strict rules on a fixed
// group of overloads (positional, keyword-only, positional-only, * and ** parameters,
// defaults) whose hints resolve to nothing, and its parsed arguments through
// GetArgPairs of every overload.  Each input starts from empty engine caches, each
// operation with a fresh context whose whole expression is the call.
//
// Invariants: every parsed argument (the positional ones and the keyword ones kept)
// stands in exactly one pair, and the pairs start with the overload's parameters in
// their order; the matched defs are a subsequence of the group's defs in group order,
// never empty under the loose rules; the only errors are the documented ones:
// ValueError and its subclasses (text the engine cannot read), NotImplementedError
// (engine steps not built yet, such as a tuple display's specialization, reached when
// the slice filter resolves an argument that starts with a name), RecursionError and
// MemoryError.
#include "scannedfolder.h"

namespace {

constexpr char kChecks[] = R"PY(
import scannedfolder
from pysource import deducecalls as dc, srccodetools, symrec

FILES = {
    "m.py": ("x = 1\ns = slice(1, 2)\nclass C:\n    pass\n"
             "def f(a, b=1, *args, k=2, **kw):\n    pass\n"),
}
SIGNATURES = ["()", "(a)", "(a, b: X = 1)", "(a: X, /, *args)", "(*, k: S)", "(a, **kw)",
              "(a: S, b: X, c=3, *args, d, **kw)", "(a, b, /, c: S = 1)"]
DOCUMENTED = (ValueError, NotImplementedError, RecursionError, MemoryError)


class Broken(Exception):
    pass


folder = scannedfolder.ScannedForProcess(FILES, "zk-invokeargs-fuzz-")
engine = folder.fEngine
support = engine._fCallableSupport
loc = folder.Loc("m.py")
top = symrec.Scope(loc, "")
# Hints that resolve to nothing: the matching never needs a value's type.
HINTS = {"X": dc._CHintInfo(None, frozenset(), False, None),
         "S": dc._CHintInfo(None, frozenset(), True, None)}


def overload(index, signature):
    args = [a for a in srccodetools.ParseDefArgs(signature) if a.name is not None]
    params = {a.name: dc._CSingleOverloadArgData(a, HINTS.get(a.type_hint))
              for a in args if a.prefix is None}
    pos = [params[a.name] for a in args if a.prefix is None and not a.kw_only]
    kw = {a.name: params[a.name] for a in args if a.prefix is None and not a.pos_only}
    single = symrec.SingleResolvedInfoWithScope(b":df|%d|%s" % (index, signature.encode()),
                                                top)
    return dc._COverload(single, symrec.UnpackDefInfoStr(single.ibytes, True), pos, kw,
                         any(a.prefix == "*" for a in args), any(a.prefix == "**" for a in args),
                         None, None)


GROUP = dc._COverloadGroup([overload(i, s) for i, s in enumerate(SIGNATURES)])
ONE = dc._COverloadGroup([overload(0, SIGNATURES[2])])


def run(step, trailer):
    ctx = engine.NewContext()
    try:
        ctx.SetWholeExpr(symrec.FullyScopedName(loc, "", "f" + trailer), False)
        return step(ctx)
    except DOCUMENTED:
        return DOCUMENTED
    finally:
        ctx.Done()


def is_subsequence(got, defs):
    it = iter(defs)
    return all(any(g is d for d in it) for g in got)


def match_problem(group, trailer):
    defs = [o.def_single for o in group.overload_list]
    loose = run(lambda ctx: support._FindMatchingFromOverloadGroup(group, trailer, True, ctx),
                trailer)
    strict = run(lambda ctx: support._FindMatchingFromOverloadGroup(group, trailer, False, ctx),
                 trailer)
    for rules, got in (("loose", loose), ("strict", strict)):
        if got is DOCUMENTED:
            continue
        if type(got) is not list or not is_subsequence(got, defs):
            return "%s rules: %r of %r" % (rules, got, defs)
    if loose is not DOCUMENTED and not loose:
        return "the loose rules gave nothing"
    return None


def pairs_problem(trailer):
    md = support._ParseInvokeArgs(trailer, None, None)
    if md.invoke_args_unparsable:
        return None
    parsed = list(md.invoke_arg_list) + list(md.invoke_kw_dict.values())
    for o in GROUP.overload_list:
        pairs = md.GetPerOverloadData(o).GetArgPairs(md)
        params = [p for p, _ in pairs]
        n = len(o.all_arg_list)
        if params[:n] != o.all_arg_list or any(p is not None for p in params[n:]):
            return "the parameters of %r in %r" % (o, pairs)
        taken = [a for _, a in pairs if a is not None]
        if sorted(map(id, taken)) != sorted(map(id, parsed)):
            return "the arguments %r paired as %r" % (parsed, pairs)
    return None


def check(data):
    if not data:
        return
    selector, text = data[0], data[1:].decode("utf-8", "replace")
    trailer = "(" + text + ")" if selector & 1 else text
    engine.ClearAllCaches()
    problem = pairs_problem(trailer) or match_problem(GROUP, trailer)
    if not problem and selector & 2:
        problem = match_problem(ONE, trailer)
    if problem:
        raise Broken(problem)
)PY";

}  // namespace

FUZZEMBED_CHECKS_HARNESS_PATH(kChecks, 4096, "invocation matching invariant broken", 1,
                              ZK_FUZZ_TESTS_DIR)
