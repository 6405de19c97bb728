"""Name lookup over the scanned standard library: every (scope, name) pair that a
module or function scope reads, looked up with the engine's LookupName, against a
plain Python walk of the same records (the leaf, the enclosing functions, the module,
the builtins; a name counts as defined by a set, argument or import entry at the
record's location; `global` and `nonlocal` honoured).  The files are scanned first,
untimed; the answers that agree are counted.  The second line times a pass with the
engine's memo of name lookups emptied first, each answer worked out and stored."""
import pathlib
import sys

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
sys.path.insert(1, str(here.parent / "tests"))
from common import report, scanned_stdlib_records  # noqa: E402

import lookuporacle  # noqa: E402
import scannedfolder  # noqa: E402
from pysource import symrec  # noqa: E402

folder = scannedfolder.StandardLibrary()
engine = folder.fEngine
cache = folder.fCache
builtins_loc = folder.fMgr.fLocCache.GetBuiltinLoc()

PAIRS = []
for loc, name, rec in scanned_stdlib_records(engine, cache):
    if rec.scope_kind != ord("c"):
        PAIRS.extend(symrec.FullyScopedName(loc, name, n) for n in lookuporacle.ReadNames(rec))
engine.GetScopeRec(symrec.Scope(builtins_loc, ""), engine.NewContext(end_time=1e300))

# Set, argument, import (plain, from, as-name), def, class, set-hint and type
# parameter entries define a name; a leading condition, location or scope prefix
# of an entry is passed over.
_DEFINING = (b":n", b":a", b":p", b":f", b":A", b":d", b":m", b":U", b":c", b":H", b":P")
_LEADING = (b":I", b":u", b":s", b":B", b":T")


def defines(ibytes):
    for entry in ibytes.split(b";"):
        parts = entry.split(b" ")
        while parts and parts[0].startswith(_LEADING):
            parts.pop(0)
        if parts and parts[0].startswith(_DEFINING):
            return True
    return False


def has(ibytes, prefix):
    return any(e.startswith(prefix) for e in ibytes.split(b";"))


def plain_lookup(fs):
    """(location, scope name) of the record that defines the name, or None."""
    loc, scope_name, name = fs.loc, fs.scope_name, fs.name
    parts = scope_name.split(".") if scope_name else []
    chain = [".".join(parts[:i]) for i in range(len(parts), 0, -1)]
    first = True
    for s in chain:
        rec = cache.GetScopeRec(symrec.Scope(loc, s))
        if rec is None:
            continue
        if not first and rec.scope_kind == ord("c"):
            continue            # class bodies are not seen from nested functions
        ibytes = (rec.type_equivs or {}).get(name)
        first = False
        if ibytes is None:
            continue
        if has(ibytes, b":G"):
            break               # global: the module
        if has(ibytes, b":o"):
            continue            # nonlocal: an enclosing function
        if defines(ibytes):
            return (loc, s)
    rec = cache.GetScopeRec(symrec.Scope(loc, ""))
    if rec is not None and defines((rec.type_equivs or {}).get(name, b"")):
        return (loc, "")
    rec = cache.GetScopeRec(symrec.Scope(builtins_loc, ""))
    if rec is not None and defines((rec.type_equivs or {}).get(name, b"")):
        return (builtins_loc, "")
    return None


def ours():
    out = []
    for fs in PAIRS:
        found = engine.LookupName(fs, engine.NewContext())[0][0]
        out.append(None if found is None else (found.loc, found.scope_name))
    return out


def ours_unremembered():
    engine._fLookupNameCache.Clear()
    return ours()


def peer():
    return [plain_lookup(fs) for fs in PAIRS]


agree = sum(a == b for a, b in zip(ours(), peer()))
print(f"{len(PAIRS)} names, {agree} answers agree")
report(f"deduceengine: LookupName per name x{len(PAIRS)}", (ours, 1), (peer, 1),
       "plain Python walk")
report(f"  the memo of lookups emptied first", (ours_unremembered, 1), (peer, 1),
       "plain Python walk")
