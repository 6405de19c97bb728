// Fuzz harness of pysource.regionscan's single-scope secondary scanner over call
// arguments (the sanitizer build), in an embedded interpreter run with the debug checks
// off, as the launcher runs the engine: a scanner of one function of a small scanned
// module (tests/scannedfolder.py, the standard library's stubs for the builtins), whose
// argument handlers are given what the analysed source may hold.
//
// Input: a selector byte S, then any bytes.  Bit 0 of S: the bytes follow the called
// prefix as one called entry, through _GetArgInfoBytesList; else they are one argument
// text (UTF-8, undecodable bytes replaced), through _GetInfoBytesForResolvedArgText.
// Bit 1 turns the lazy evaluation of argument names off for the input, so that a name
// is resolved in the scanned scope.  Each input has a fresh context.
//
// Invariants: the list has one element per argument of the entry's argument text (as
// SplitArguments splits it); every argument's value is None, a typed literal of a
// literal's class (None, bool, int, float, str, bytes, unicode, list, tuple, dict, set),
// or bytes, and with lazy evaluation a name's value is the text behind the scanned
// scope's prefixes; the only errors are RecursionError and MemoryError.
#include "scannedfolder.h"

namespace {

constexpr char kChecks[] = R"PY(
import os
import sys

import scannedfolder
from pysource import regionscan as rs, symrec

FILES = {
    "m.py": ("class C:\n"
             "    def m(self, q):\n"
             "        return q\n"
             "def f(a, b=1, *rest, **kw):\n"
             "    return a\n"
             "def caller():\n"
             "    c = C()\n"
             "    c.m(f(1, 'x'))\n"),
}
DOCUMENTED = (RecursionError, MemoryError)
LITERALS = {symrec.BuildLiteralInfo(cls, None) for cls in (
    "None", "bool", "int", "float", "str", "bytes", "unicode", "list", "tuple", "dict", "set")}


class Broken(Exception):
    pass


# The engine's log lines of names it cannot read go nowhere.
sys.stdout = open(os.devnull, "w")
folder = scannedfolder.ScannedForProcess(FILES, "zk-secondary-fuzz-")
record = folder.fCache.GetScopeRec(symrec.Scope(folder.Loc("m.py"), "caller"))
scanner = rs.CSingleScopeSecondaryScanner(record, None, ana_mgr=folder.fMgr)
scanned = record.key.for_scope


def value_problem(text, value, lazy):
    if value is None or value in LITERALS:
        return None
    if type(value) is not bytes:
        return "not bytes: %r for %r" % (value, text)
    if lazy and value != symrec.PrefixWithLocationAndScope(text.encode("utf-8"), scanned.loc,
                                                           scanned.name):
        return "not the prefixed text: %r for %r" % (value, text)
    return None


def problem_of(entry_mode, lazy, rest, ctx):
    if not entry_mode:
        text = rest.decode("utf-8", "replace")
        return value_problem(text, scanner._GetInfoBytesForResolvedArgText(text, ctx), lazy)
    entry = symrec.kCalledPrefix + rest
    values = scanner._GetArgInfoBytesList(entry, ctx, None)
    texts = symrec.SplitArguments(symrec.packedops.UnpackCalled(entry)[1])
    if type(values) is not list or len(values) != len(texts):
        return "%r for the arguments %r of %r" % (values, texts, entry)
    for text, value in zip(texts, values):
        problem = value_problem(text, value, lazy)
        if problem:
            return problem
    return None


def check(data):
    selector, rest = (data[0], data[1:]) if data else (0, b"")
    lazy = not selector & 2
    was = rs.SetLazyCalledArgEvaluation(lazy)
    ctx = folder.fEngine.NewContext()
    try:
        problem = problem_of(selector & 1, lazy, rest, ctx)
    except DOCUMENTED:
        return
    finally:
        ctx.Done()
        rs.SetLazyCalledArgEvaluation(was)
    if problem:
        raise Broken(problem)
)PY";

}  // namespace

FUZZEMBED_CHECKS_HARNESS_PATH(kChecks, 4096, "secondary argument invariant broken", 1,
                              ZK_FUZZ_TESTS_DIR)
