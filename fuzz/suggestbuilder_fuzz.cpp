// Fuzz harness of the completion builder (pysource.suggestbuilder, the sanitizer build),
// run in an embedded interpreter over a small scanned module (tests/scannedfolder.py):
// a class with a base, a method and an attribute set on instances, and a def.
//
// Input: one selector byte S, then entries separated by newlines, each a name and its
// compound info bytes split at the first "=" (the name decoded as UTF-8 with undecodable
// bytes kept as surrogate escapes; an entry without "=" is a name with None for its
// bytes).  The entries become, in turn, the names of three records: the class's, its
// instance scope's (names set on instances) and the def's.  Each record's names are
// collected through _AddNamesFromInfoBytesDict with the scope iterator of the fixture's
// own record of that kind (stepped to that record), in attribute, scope and keyword mode (the keyword filter set
// by a build on the def), with side dictionaries; bit 0 of S gives the builder a
// position inside the class's method (private names offered there), bit 1 marks the
// records as imported, bit 2 runs a whole build of the fixture's class, instance and
// def records as well.
//
// Invariants: the completion dictionary maps str to tuples of str; the fully scoped and
// resolved side dictionaries are keyed within it (each value a CFullyScopedName, a set
// of CSingleResolvedInfo), the incomplete one too with str reasons; the only errors are
// the documented ones: ValueError and its subclasses (an entry's decoding), with the
// debug checks on AssertionError, and MemoryError; the info-bytes cursors go back to
// their bounded free list (at most 100 stay alive after a collection).
#include "scannedfolder.h"

namespace {

constexpr char kChecks[] = R"PY(
import gc
import io
import sys

import scannedfolder
from pysource import deduceiterators, scoperec, suggestbuilder, symrec

FILES = {
    "m.py": ("class Base:\n    b = 1\n"
             "class C(Base):\n    x = 1\n    __p = 2\n"
             "    def meth(self, a, *, k=1):\n        self.v = a\n        return a\n"
             "def f(p, /, q, *r, s, **t):\n    return p\n"
             "c = C()\n"),
}
DOCUMENTED = (ValueError, AssertionError, MemoryError)


class Broken(Exception):
    pass

folder = scannedfolder.ScannedForProcess(FILES, "zk-suggest-fuzz-")
engine = folder.fEngine
LOC = folder.Loc("m.py")
FIXTURE = {kind: next(iter(folder.Resolve("m.py", "", expr)))
           for kind, expr in (("class", "C"), ("instance", "c"), ("def", "f"))}
SCOPES = {"class": "C|0|", "instance": "C|0|:", "def": "f|0|"}
POSITION = symrec.FullyScopedName(LOC, "C|0|", "meth|0|")
MODES = ({}, {"for_attrib": False}, {"invocation_keyword_args_only": True})
inputs_seen = 0


def entries(raw):
    for line in raw.split(b"\n"):
        name, eq, ibytes = line.partition(b"=")
        yield name.decode("utf-8", "surrogateescape"), ibytes if eq else None


def records(raw):
    made = {}
    for kind, scope_name in SCOPES.items():
        scope = symrec.Scope(LOC, scope_name)
        key = scoperec.CScopeRecKey(scope, None, None)
        made[kind] = scoperec.CScopeRec(key, b"", 2.0, False)
        made[kind].type_equivs, made[kind].inst_type_equivs = {}, {}
    kinds = list(SCOPES)
    for i, (name, ibytes) in enumerate(entries(raw)):
        rec = made[kinds[i % 3]]
        (rec.inst_type_equivs if kinds[i % 3] == "instance" else rec.type_equivs)[name] = ibytes
    return made


def dicts_problem(b, sides):
    d = b.GetCompletionsDict()
    for name, domains in d.items():
        if type(name) is not str or type(domains) is not tuple or not all(
                type(x) is str for x in domains):
            return "completion entry %r: %r" % (name, domains)
    scoped, resolved, incomplete = sides
    for name, value in scoped.items():
        if name not in d or type(value) is not symrec.CFullyScopedName:
            return "fully scoped entry %r: %r" % (name, value)
    for name, value in resolved.items():
        if name not in d or type(value) is not set or not all(
                type(r) is symrec.CSingleResolvedInfo for r in value):
            return "resolved entry %r: %r" % (name, value)
    for name, value in incomplete.items():
        if name not in d or type(value) is not str:
            return "incomplete entry %r: %r" % (name, value)
    return None


def one_mode(made, options, selector):
    sides = ({}, {}, {})
    visible = POSITION if selector & 1 else None
    b = suggestbuilder.CSuggestBuilder(engine, visible, fully_scoped_dict=sides[0],
                                       resolved_dict=sides[1], incomplete_dict=sides[2],
                                       **options)
    ctx = engine.NewContext()
    try:
        if options.get("invocation_keyword_args_only"):
            b.Build([FIXTURE["def"]], ctx)
        if selector & 4:
            b.Build(FIXTURE.values(), ctx)
        for kind, rec in made.items():
            it = b._GetScopeIter(FIXTURE[kind], ctx)
            if it is None:
                continue
            try:
                next(it, None)  # at the leaf's own record, whose flags the decision reads
                b._AddNamesFromInfoBytesDict(it, rec, kind == "instance", not selector & 1,
                                             bool(selector & 2), ctx)
            except DOCUMENTED:
                pass
            finally:
                it.Done()
    finally:
        ctx.Done()
        b.destroy()
    return dicts_problem(b, sides)


NOT_COLLECTED = {symrec.kSetKind, symrec.kSetTypeHintKind, symrec.kGetKind}


def finder_problem(made):
    # The name finder over the same records, their class and instance dictionaries.
    f = suggestbuilder.CSingleScopeNameFinder(engine)
    ctx = engine.NewContext()
    walked = set()
    try:
        for rec in made.values():
            for inst_names in (False, True):
                names = rec.inst_type_equivs if inst_names else rec.type_equivs
                walked.update(names or ())
                try:
                    f.Find(rec, inst_names, ctx)
                except DOCUMENTED:
                    pass
    finally:
        ctx.Done()
        f.destroy()
    per_kind = {k: s for k, s in enumerate(f._fNamesForKind) if s is not None}
    collected = set().union(f.fNamesUsed, f.fDefinedNames, f.fFromFutureNames, *per_kind.values())
    if not collected <= walked:
        return "names never walked: %r" % (collected - walked)
    if not f.fFromFutureNames <= f.fNamesUsed:
        return "future names not used: %r" % (f.fFromFutureNames - f.fNamesUsed)
    if NOT_COLLECTED & per_kind.keys() or len(f._fNamesForKind) != 256:
        return "per-kind table: %r" % sorted(per_kind)
    if not all(type(n) is str for n in collected):
        return "names not str: %r" % collected
    return None


def cursors_problem():
    gc.collect()
    alive = sum(type(o) is deduceiterators.CInfoBytesIter for o in gc.get_objects())
    return "%d info-bytes cursors alive" % alive if alive > 101 else None


# The one-line diagnostics the engine prints for text it refuses, dropped at each input.
sys.stdout = io.StringIO()


def check(data):
    global inputs_seen
    sys.stdout.seek(0)
    sys.stdout.truncate()
    selector, raw = data[0], data[1:]
    made = records(raw)
    problem = None
    for options in MODES:
        problem = problem or one_mode(made, options, selector)
    problem = problem or finder_problem(made)
    inputs_seen += 1
    if not inputs_seen % 64:
        problem = problem or cursors_problem()
    if problem:
        raise Broken(problem)
)PY";

}  // namespace

FUZZEMBED_CHECKS_HARNESS_SIZED(kChecks, 1, 4096, "suggestbuilder invariant broken", 0, ZK_FUZZ_TESTS_DIR)
