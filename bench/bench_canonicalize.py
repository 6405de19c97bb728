"""Reduction of the sets a completion list is built from: the base of every attribute
chain (a.b of a.b.c, a of a.b) read in 20 standard library modules, each in its
innermost scope, is resolved with the engine's ResolveToResult and then reduced with its
ReduceResolved (a new reducer per set, as the engine makes one), against the same rules
written plainly in Python over the same engine services (canonicalize_peer).  The files
and what the bases reach are scanned first, untimed.  Both reductions must give equal
sets.  Reports the time per set, the ratio, and the reduction's share of resolving plus
reducing, with the resolution warm (cached) and cold (the engine's caches cleared)."""
import ast
import os
import pathlib
import sys

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
sys.path.insert(1, str(here.parent / "tests"))
from attrchains import MODULES, STDLIB, chains  # noqa: E402
from canonicalize_peer import PyReducer  # noqa: E402
from common import best_of, engine_passes  # noqa: E402

import scannedfolder  # noqa: E402
from pysource import symrec  # noqa: E402
from zirkbase import location  # noqa: E402

folder = scannedfolder.StandardLibrary()
engine = folder.fEngine

paths, bases = [], []
for mod in MODULES:
    path = os.path.join(STDLIB, mod + ".py")
    paths.append(path)
    loc = location.CreateFromPath(path)
    for scope, text, _, _ in chains(ast.parse(pathlib.Path(path).read_text("utf-8"))):
        bases.append(symrec.FullyScopedName(loc, scope, text.rpartition(".")[0]))

t_scan = best_of(lambda: folder.Scan(paths), runs=1)[0]
resolve_warm, resolve_cold = engine_passes(engine, bases)
SETS = resolve_warm()
SAMPLE = next(iter(next(s for s in SETS if s)))


def ours():
    ctx = engine.NewContext()
    try:
        return [engine.ReduceResolved(s, ctx=ctx) for s in SETS]
    finally:
        ctx.Done()


def peer():
    ctx = engine.NewContext()
    try:
        return [PyReducer(engine, sample=SAMPLE).reduce(s, ctx) for s in SETS]
    finally:
        ctx.Done()


t_ours, reduced = best_of(ours)
t_peer, peer_reduced = best_of(peer)
t_warm = best_of(resolve_warm)[0]
t_cold = best_of(resolve_cold)[0]
unequal = sum(a != b for a, b in zip(reduced, peer_reduced))
n = len(SETS)
print(f"{len(MODULES)} modules, {n} attribute bases (scanned in {t_scan:.2f} s, untimed); "
      f"{sum(bool(s) for s in SETS)} resolved to something, "
      f"{sum(len(s) for s in SETS)} records in, {sum(len(s) for s in reduced)} out; "
      f"{unequal} reduced sets differ from the peer's")
print(f"{'canonicalize: ReduceResolved x' + str(n):40} {t_ours / n * 1e6:10.2f} us  vs "
      f"{'the rules in plain Python':28} {t_peer / n * 1e6:10.2f} us  ratio "
      f"{t_peer / t_ours:6.2f}x  (per set)")
print(f"{'canonicalize: share of resolve + reduce':40} {t_ours / (t_ours + t_warm) * 100:6.1f} %"
      f" with the resolution warm, {t_ours / (t_ours + t_cold) * 100:6.1f} % cold")
if unequal:
    sys.exit("canonicalize: the reduced sets differ from the peer's")
