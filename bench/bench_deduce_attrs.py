"""Resolution of every attribute chain on a name (a.b, a.b.c, ...) read in 20 standard
library modules, each in its innermost scope, with the engine's ResolveToResult, cold
(the engine's caches cleared first) and warm, against jedi's Script.infer at the chain's
last name (one Script per module; skipped with its reason when jedi is absent or cannot
run).  The files and what the chains reach are scanned first, untimed.  Reports the time
per expression, the ratio, the answers that agree with jedi by kinds and modules, and
the memory the engine's caches hold after a cold run."""
import ast
import gc
import os
import pathlib
import sys
import tracemalloc

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
sys.path.insert(1, str(here.parent / "tests"))
from attrchains import MODULES, STDLIB, chains  # noqa: E402
from common import best_of, engine_passes  # noqa: E402
from jedipeer import (infer_at, jedi_reason, jedi_times,  # noqa: E402
                      kJediKindsOfMethods, ours_for_jedi, per_expression_line)

import scannedfolder  # noqa: E402
from pysource import symrec  # noqa: E402
from zirkbase import location  # noqa: E402

folder = scannedfolder.StandardLibrary()
engine = folder.fEngine


SOURCES = []  # (path, text, location, [(scope name, text, line, column)])
for mod in MODULES:
    path = os.path.join(STDLIB, mod + ".py")
    src = pathlib.Path(path).read_text("utf-8")
    SOURCES.append((path, src, location.CreateFromPath(path), chains(ast.parse(src))))
TERMS = [symrec.FullyScopedName(loc, scope, text) for _, _, loc, found in SOURCES
         for scope, text, _, _ in found]

t0 = best_of(lambda: folder.Scan([path for path, _, _, _ in SOURCES]), runs=1)[0]
ours_warm, ours_cold = engine_passes(engine, TERMS)


def cache_bytes():
    """The memory traced as held after a cold run, from before it (the caches cleared)."""
    engine.ClearAllCaches()
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    answers = ours_warm()
    gc.collect()
    held = tracemalloc.get_traced_memory()[0] - before
    tracemalloc.stop()
    del answers
    return held


# -- jedi's answers, compared by kind and module name.


PLACES = [[(line, col) for _, _, line, col in found] for _, _, _, found in SOURCES]


t_cold, cold = best_of(ours_cold)
t_warm, warm = best_of(ours_warm)
held = cache_bytes()
print(f"{len(SOURCES)} modules, {len(TERMS)} attribute chains (scanned in {t0:.2f} s, untimed); "
      f"{sum(bool(r) for r in cold)} resolved to something; the caches hold "
      f"{held / 1024:.0f} KiB after a cold run")
reason = jedi_reason("import os\nos.path\n", 2, 4)
if reason:
    print("deduceengine: attribute chains against jedi skipped: " + reason)
else:
    t_jcold, t_jwarm, jedi_answers = jedi_times(SOURCES, lambda scripts: infer_at(scripts, PLACES))
    agree = sum({ours_for_jedi(r, kJediKindsOfMethods) for r in a} == b for a, b in zip(cold, jedi_answers))
    both_empty = sum(not a and not b for a, b in zip(cold, jedi_answers))
    print(f"{agree} of {len(TERMS)} answers agree with jedi (kinds and modules; "
          f"{both_empty} of them empty on both sides)")
    per_expression_line(f"deduceengine: attrs cold x{len(TERMS)}", len(TERMS), t_cold, t_jcold,
                        "jedi Script.infer, cold")
    per_expression_line(f"deduceengine: attrs warm x{len(TERMS)}", len(TERMS), t_warm, t_jwarm,
                        "jedi Script.infer, warm")
