"""Instance attributes over the scanned standard library: every (class, attribute)
pair of an attribute a method assigns to `self`, looked up with the engine's
LookupName in the class's instance scope, cold (the instance scope list cache
and the engine's memo of name lookups emptied first) and warm, against a plain Python walk of the same instance and class
records (the class's primary location, then its own file: the instance record's
attribute facts, then the class body's facts).  The files are scanned first,
untimed; the answers that agree are counted."""
import pathlib
import sys

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
sys.path.insert(1, str(here.parent / "tests"))
from common import report  # noqa: E402

import instanceoracle  # noqa: E402
import scannedfolder  # noqa: E402
import stdlibfiles  # noqa: E402
from pysource import symrec  # noqa: E402
from zirkbase import location  # noqa: E402

folder = scannedfolder.StandardLibrary()
engine = folder.fEngine
cache = folder.fCache
memo = folder.fMgr.fLocCache
lists = engine._fInstanceScopeListCache
lookups = engine._fLookupNameCache

PAIRS = []
for path, src in stdlibfiles.parsable_sources():
    pairs = instanceoracle.SelfAttributes(src)
    if not pairs:
        continue
    loc = location.CreateFromPath(str(path))
    if engine.GetScopeRec(symrec.Scope(loc, ""), engine.NewContext(end_time=1e300)) is None:
        continue
    primary = memo.GetPrimaryLocation(loc)
    for scope_name, attr in pairs:
        inst = symrec.GetInstanceNameForClass(scope_name)
        for at in {loc, primary}:
            engine.GetScopeRec(symrec.Scope(at, inst), engine.NewContext(end_time=1e300))
        PAIRS.append((symrec.FullyScopedName(loc, inst, attr), primary))

# Set, argument, hint and definition entries define an attribute; a leading location,
# scope or condition prefix of an entry is passed over.
_DEFINING = (b":n", b":a", b":H", b":y", b":d", b":m", b":U", b":c", b":p", b":f", b":A")
_LEADING = (b":I", b":u", b":s", b":B", b":T")


def defines(ibytes):
    for entry in ibytes.split(b";"):
        parts = entry.split(b" ")
        while parts and parts[0].startswith(_LEADING):
            parts.pop(0)
        if parts and parts[0].startswith(_DEFINING):
            return True
    return False


def plain_lookup(fs, primary):
    """The location whose instance or class record defines the attribute, or None."""
    cls = symrec.GetClassForInstanceName(fs.scope_name)
    for at in (primary, fs.loc):
        rec = cache.GetScopeRec(symrec.Scope(at, fs.scope_name))
        if rec is not None and defines((rec.inst_type_equivs or {}).get(fs.name, b"")):
            return at
        rec = cache.GetScopeRec(symrec.Scope(at, cls))
        if rec is not None and defines((rec.type_equivs or {}).get(fs.name, b"")):
            return at
    return None


def ours():
    # The first found location of each answer, picked by a plain loop: a generator
    # there cost about a quarter of a warm query, none of it the engine's.
    out = []
    for fs, _ in PAIRS:
        loc = None
        for f, _, _ in engine.LookupName(fs, engine.NewContext()):
            if f is not None:
                loc = f.loc
                break
        out.append(loc)
    return out


def ours_cold():
    lists.Clear()
    lookups.Clear()
    return ours()


def peer():
    return [plain_lookup(fs, primary) for fs, primary in PAIRS]


agree = sum(a is not None and b is not None for a, b in zip(ours(), peer()))
print(f"{len(PAIRS)} attributes, {agree} found by both")
report(f"deduceengine: instance attr cold x{len(PAIRS)}", (ours_cold, 1), (peer, 1),
       "plain Python walk")
report(f"deduceengine: instance attr warm x{len(PAIRS)}", (ours, 1), (peer, 1),
       "plain Python walk")
