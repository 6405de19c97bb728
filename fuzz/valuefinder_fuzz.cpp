// Fuzz harness of pysource.constvalues' value finder (the sanitizer build), run in an
// embedded interpreter over a small scanned module (tests/scannedfolder.py, the
// standard library's stubs for the builtins) that gives a list, a dict, a set, a str
// and a number names of their own.
//
// Input: a selector byte S, then any bytes as text (UTF-8, undecodable bytes kept as
// surrogate escapes).  The text goes through ParseTextToNode and, when it gives a
// node, FindValuesFromNode in the module's scope.  With bit 0 of S the text is also
// replayed as a statement effect on the values of one of the module's names (S >> 1
// picks it): a discarded method call "name.<text>", an item assignment
// "name<text> = 1" or an augmented assignment "name += <text>", as their stored facts
// would hold them.  Each input starts from a fresh finder and context.
//
// Invariants: every answer is a tuple of at most 4 values of the allowed exact types
// (None, bool, int, float, str, bytes, tuple, list, dict, set, frozenset, the eight
// builtin types, bound methods of allowed values) within the size cap, counted over
// all levels; nothing raises; no audit event of import, open, exec, os, subprocess or
// socket kinds happens while the finder runs (each input is run twice, the first time
// unwatched, so that the files the engine's lookups read are read beforehand); the
// module's own values stay as they
// were.  The interpreter runs with assertions disabled, as the environment runs it.
#include "scannedfolder.h"

namespace {

constexpr char kChecks[] = R"PY(
import sys
import types

import scannedfolder
from pysource import constvalues, symrec

FILES = {"m.py": "l = [1, 'a']\nd = {'k': 1}\ns = {1}\nt = 'abc'\nn = 5\n"}
NAMES = ["l", "d", "s", "t", "n"]
CAP = 4096
TYPES = (type(None), bool, int, float, str, bytes, tuple, list, dict, set, frozenset)
BUILTIN_TYPES = (list, tuple, dict, set, str, bytes, int, float)
WATCHED = ("import", "open", "exec", "os.", "subprocess.", "socket.")


class Broken(Exception):
    pass


folder = scannedfolder.ScannedForProcess(FILES, "zk-valuefinder-fuzz-")
engine = folder.fEngine
loc = folder.Loc("m.py")
scope = symrec.Scope(loc, "")
recording = [False]
events = []


def hook(event, args):
    if recording[0] and event.startswith(WATCHED):
        events.append(event)


sys.addaudithook(hook)


def size(v, depth=0):
    """The value's size as the finder counts it, None for an object not allowed."""
    if depth > 300:
        return CAP + 1
    if v is None or type(v) in (bool, float):
        return 1
    if type(v) is int:
        return max(1, v.bit_length())
    if type(v) in (str, bytes):
        return max(1, len(v))
    if type(v) in (tuple, list, set, frozenset):
        parts = [size(x, depth + 1) for x in v]
    elif type(v) is dict:
        parts = [size(x, depth + 1) for kv in v.items() for x in kv]
    elif v in BUILTIN_TYPES:
        return 1
    elif type(v) is types.BuiltinMethodType and type(v.__self__) in TYPES:
        return size(v.__self__, depth + 1) and 1
    else:
        return None
    if None in parts:
        return None
    return 1 + sum(parts)


def problem_of(values):
    if type(values) is not tuple or len(values) > 4:
        return "a value tuple %r" % (values,)
    for v in values:
        s = size(v)
        if s is None or s > CAP:
            return "the value %r" % (v,)
    return None


def originals(finder):
    return [finder.FindValues(scope.ExprIn(n), None) for n in NAMES]


EXPECTED = None


def check(data):
    if data:
        run(data, False)   # whatever files the engine's lookups read, read beforehand
        run(data, True)


def run(data, watched):
    global EXPECTED
    selector, raw = data[0], data[1:]
    text = raw.decode("utf-8", "surrogateescape")
    # Stored facts come from decoded source and never hold lone surrogates.
    stored = raw.decode("utf-8", "replace")
    finder = constvalues.CreateValueFinder(engine)
    ctx = engine.NewContext()
    answers = []
    events.clear()
    recording[0] = watched
    try:
        node = constvalues.ParseTextToNode(text)
        if node is not None:
            answers.append(finder.FindValuesFromNode(node, scope, ctx))
        if selector & 1:
            name = NAMES[(selector >> 1) % len(NAMES)]
            term = scope.ExprIn(name)
            answers.append(finder.FindValues(term, ctx))
            kind = (selector >> 4) % 3
            if kind == 0:
                info = symrec.packedops.PackDiscardCallResultStatement(name + "." + stored)
                single = symrec.SingleResolvedInfo(info, loc, "", None)
                answers.append(finder._FromDiscardCallResultStatementSingle(term, single, ctx))
            elif kind == 1:
                info = symrec.packedops.PackSetTrailers(stored, "1")
                single = symrec.SingleResolvedInfo(info, loc, "", None)
                answers.append(finder._AfterSetTrailersSingle(term, single, ctx))
            else:
                info = symrec.packedops.PackAugAssignment("+", stored)
                single = symrec.SingleResolvedInfo(info, loc, "", None)
                answers.append(finder._FromAugAssignSingle(term, single, ctx))
        after = originals(finder)
    finally:
        recording[0] = False
        ctx.Done()
        finder.destroy()
    if events:
        raise Broken("audit events %r" % (events,))
    for a in answers:
        p = problem_of(a)
        if p:
            raise Broken(p)
    if EXPECTED is None:
        fresh = constvalues.CreateValueFinder(engine)
        EXPECTED = originals(fresh)
        fresh.destroy()
    if after != EXPECTED:
        raise Broken("the module's values changed: %r" % (after,))
)PY";

}  // namespace

FUZZEMBED_CHECKS_HARNESS_PATH(kChecks, 4096, "value finder invariant broken", 1,
                              ZK_FUZZ_TESTS_DIR)
