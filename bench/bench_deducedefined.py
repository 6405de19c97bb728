"""The is-defined test on every name of the module and class records of the scanned
standard library, through the test extension (one call for all names), against a plain
Python implementation of the same decision on the same bytes: entries split outside
brackets and string literals, location prefixes placing an entry in a stub or a source
file, conditions taken as true, and the same flags and rules.  The files are scanned
first, untimed; the answers that agree are counted (the peer differs where a condition
is false or a string literal holds an escaped quote); the ratio.  Then the allocated
blocks before and after 100,000 more tests."""
import pathlib
import sys

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
sys.path.insert(1, str(here.parent / "tests"))
import common  # noqa: E402
from common import report  # noqa: E402

import _isdefined_probe as probe  # noqa: E402
import scannedfolder  # noqa: E402
from pysource import symrec  # noqa: E402
from zirkbase import location  # noqa: E402

folder = scannedfolder.StandardLibrary()
engine = folder.fEngine
cache = folder.fCache
support = engine._fIsDefinedSupport
builtins_loc = folder.fMgr.fLocCache.GetBuiltinLoc()
NAMES = (0, 0, 0, 1, 0)  # include_names alone, as a plain lookup asks

TRIPLES = [(symrec.FullyScopedName(loc, name, n), ibytes, rec)
           for loc, name, rec in common.scanned_stdlib_records(engine, cache)
           if not name or rec.scope_kind == ord("c")
           for n, ibytes in sorted((rec.type_equivs or {}).items())]

_OPEN, _CLOSE = b"([{", b")]}"
_KINDS_SET, _KINDS_NAMES = b"nHP", b"nHpfAa"


def entries(data):
    """The entries of compound info bytes: split at semicolons outside brackets and
    string literals."""
    out, depth, start, pos, n = [], 0, 0, 0, len(data)
    while pos < n:
        c = data[pos]
        pos += 1
        if c in _OPEN:
            depth += 1
        elif c in _CLOSE:
            depth -= 1
        elif c in b"'\"":
            close = data.find(bytes((c,)), pos)
            pos = n if close < 0 else close + 1
        elif c == 59 and depth == 0:
            out.append(data[start:pos - 1])
            start = pos
    if start < n:
        out.append(data[start:])
    return out


def located(entry, primary):
    """(location, kind) of one entry: leading location, scope and condition prefixes
    passed over."""
    loc = primary
    while entry[:2] in (b":u", b":s", b":I", b":B", b":T"):
        if entry[:2] in (b":B", b":T"):
            loc = builtins_loc if entry[:2] == b":B" else loc
            entry = entry[2:]
            continue
        space = entry.find(b" ")
        if space < 0:
            return loc, None
        if entry[:2] == b":u":
            loc = location.CreateFromUrl(symrec.DecodeUrl(entry[2:space]).decode())
        entry = entry[space + 1:]
    kind = entry[1:2] if entry[:1] == b":" else b"!"
    return loc, kind


def plain_is_defined(fs, data, rec):
    """The peer: the steps and the decision in Python."""
    scope = rec.key.for_scope
    primary = scope.loc
    set_seen = hint_seen = set_pyi = hint_pyi = imp = imp_as = arg = False
    pyi_loc = None
    for entry in entries(data):
        loc, kind = located(entry, primary)
        if kind is None or kind not in _KINDS_NAMES:
            continue
        if kind in _KINDS_SET:
            stub = loc is not None and loc.fUrl.endswith(".pyi")
            if stub and loc != primary:
                if kind == b"H":
                    hint_pyi = True
                else:
                    set_pyi = True
                pyi_loc = pyi_loc or loc
            elif kind == b"H":
                hint_seen = True
            else:
                return primary
        elif kind in b"pf":
            imp = True
        elif kind == b"A":
            imp_as = True
        elif kind == b"a":
            arg = True
    if set_seen or hint_seen:
        return primary
    if not (set_pyi or hint_pyi):
        return None
    if imp:
        return primary if imp_as else pyi_loc
    if arg:
        return pyi_loc
    if scope.name:
        return primary
    name = fs.name
    if len(name) > 1 and name[0] == "_" and name[1] != "_":
        return pyi_loc
    if primary != builtins_loc:
        return primary
    return pyi_loc if name in ("function", "ellipsis") else primary


CTX = engine.NewContext(end_time=1e300)


def ours():
    return probe.is_defined_each(support, TRIPLES, NAMES, CTX)


def peer():
    return sum(plain_is_defined(*t) is not None for t in TRIPLES)


answers = [probe.is_defined(support, fs, b, r, NAMES, CTX) for fs, b, r in TRIPLES]
agree = sum(a == plain_is_defined(fs, b, r) for a, (fs, b, r) in zip(answers, TRIPLES))
print(f"{len(TRIPLES)} names, {agree} answers agree, {ours()} defined")
report(f"deducedefined: is-defined x{len(TRIPLES)}", (ours, 3), (peer, 1),
       "plain Python decision")
t_ours = common.best(ours, 3)
print(f"{len(TRIPLES) / t_ours / 1e6:.2f} M tests/s")
for _ in range(2):
    ours()
# The round count is made before the first reading, so no counter object of the loop
# is among the blocks counted.
rounds = range(-(-100_000 // len(TRIPLES)))
before = sys.getallocatedblocks()
for _ in rounds:
    ours()
after = sys.getallocatedblocks()
print(f"allocated blocks over {len(rounds) * len(TRIPLES)} tests: {after - before:+d}")
