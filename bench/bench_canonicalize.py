"""Reduction of the sets a completion list is built from: the base of every attribute
chain (a.b of a.b.c, a of a.b) read in 20 standard library modules, each in its
innermost scope, is resolved with the engine's ResolveToResult and then reduced with its
ReduceResolved (a new reducer per set, as the engine makes one), against the same rules
written plainly in Python over the same engine services (canonicalize_peer).  The files
and what the bases reach are scanned first, untimed.  Both reductions must give equal
sets.  The two sides are timed in alternation, piece by piece of the list of sets (each
piece a context taken, its sets reduced, the context done, as the engine's caller does),
over several rounds; reports the median time per set of each over the rounds, their
ratio, the ratio of the sums of each piece's fastest time and the range of the rounds'
ratios, and the reduction's share of resolving plus reducing,
with the resolution warm (cached) and cold (the engine's caches cleared).  With
--instructions, callgrind's instruction counts of one pass of each side instead (after an
uncounted pass)."""
import ast
import os
import pathlib
import sys

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
sys.path.insert(1, str(here.parent / "tests"))
from attrchains import MODULES, STDLIB, chains  # noqa: E402
from canonicalize_peer import PyReducer  # noqa: E402
from common import (best_of, child_instructions, engine_passes, interleaved, measured, median,
                    report_instructions)  # noqa: E402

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


def ours(sets=SETS):
    ctx = engine.NewContext()
    try:
        return [engine.ReduceResolved(s, ctx=ctx) for s in sets]
    finally:
        ctx.Done()


def peer(sets=SETS):
    ctx = engine.NewContext()
    try:
        return [PyReducer(engine, sample=SAMPLE).reduce(s, ctx) for s in sets]
    finally:
        ctx.Done()


# Pieces of about a tenth of a millisecond of ours, so that both sides meet the same
# conditions of a shared machine.
PIECE = 64
pieces = [SETS[i:i + PIECE] for i in range(0, len(SETS), PIECE)]


def pieces_of(side):
    return [lambda part=part: side(part) for part in pieces]


n = len(SETS)
if sys.argv[1:2] == ["--child"]:
    side = {"ours": ours, "peer": peer}[sys.argv[2]]
    side()
    for _ in range(int(sys.argv[3])):
        measured(side)
    raise SystemExit(0)
if sys.argv[1:2] == ["--instructions"]:
    counts = child_instructions(__file__, ("ours", "peer"), marked=True)
    report_instructions(f"canonicalize: ReduceResolved x{n}", counts["ours"], counts["peer"],
                        "the rules in plain Python", "set", n)
    raise SystemExit(0)

(ours_times, peer_times), (ours_best, peer_best), (ours_parts, peer_parts) = interleaved(
    [pieces_of(ours), pieces_of(peer)])
reduced = [r for part in ours_parts for r in part]
peer_reduced = [r for part in peer_parts for r in part]
t_ours, t_peer = median(ours_times), median(peer_times)
round_ratios = sorted(p / o for o, p in zip(ours_times, peer_times))
t_warm = best_of(resolve_warm)[0]
t_cold = best_of(resolve_cold)[0]
unequal = sum(a != b for a, b in zip(reduced, peer_reduced))
print(f"{len(MODULES)} modules, {n} attribute bases (scanned in {t_scan:.2f} s, untimed); "
      f"{sum(bool(s) for s in SETS)} resolved to something, "
      f"{sum(len(s) for s in SETS)} records in, {sum(len(s) for s in reduced)} out; "
      f"{unequal} reduced sets differ from the peer's")
print(f"{'canonicalize: ReduceResolved x' + str(n):40} {t_ours / n * 1e6:10.2f} us  vs "
      f"{'the rules in plain Python':28} {t_peer / n * 1e6:10.2f} us  ratio "
      f"{t_peer / t_ours:6.2f}x  (per set, medians of {len(ours_times)} alternating rounds)")
print(f"{'canonicalize: fastest of each piece':40} {ours_best / n * 1e6:10.2f} us  vs "
      f"{'':28} {peer_best / n * 1e6:10.2f} us  ratio {peer_best / ours_best:6.2f}x  "
      f"(rounds' ratios {round_ratios[0]:.2f}x to {round_ratios[-1]:.2f}x)")
print(f"{'canonicalize: share of resolve + reduce':40} {t_ours / (t_ours + t_warm) * 100:6.1f} %"
      f" with the resolution warm, {t_ours / (t_ours + t_cold) * 100:6.1f} % cold")
if unequal:
    sys.exit("canonicalize: the reduced sets differ from the peer's")
