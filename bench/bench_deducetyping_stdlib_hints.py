"""The annotated parameters and returns of the typing oracle's standard-library modules
(tests/typinghintsoracle.py), resolved two ways.  Ours: the engine's caches cleared,
the hint texts read from the defs' scanned facts, each read in its def-line scope,
resolved and with the typing constructs replaced.  The peer: the modules imported
afresh (taken out of sys.modules first) and typing.get_type_hints of each function.
The files are scanned first and one pass without a deadline scans what the
resolutions reach, untimed; the sides then alternate over 15 rounds, the fastest
round of each counted.  Prints the time per hint of each side, the ratio (peer
time / our time) and how many hints the two sides agree on, as class names."""
import importlib
import pathlib
import sys

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
sys.path.insert(1, str(here.parent / "tests"))
from common import interleaved  # noqa: E402

import scannedfolder  # noqa: E402
import typinghintsoracle as oracle  # noqa: E402
from stdlibmethods import module_name  # noqa: E402

folder = scannedfolder.StandardLibrary()
engine = folder.fEngine
present, absent = oracle.present_modules()
for rel, why in absent.items():
    print(f"left out: {rel}: {why}")
folder.Scan([str(oracle.ROOT / rel) for rel in present])
hints, _ = oracle.compare(folder, present, end_time=1e300)  # scans what the hints reach
records = list(dict.fromkeys(h.fDefRecord for h in hints))
names = [module_name(rel) for rel in present]
# The function of each def with hints: its module's name, class and def name, and its
# place among the runtime candidates of that name (found by its first line once here).
wanted = {}
for h in hints:
    module = sys.modules[module_name(h.fRel)]
    owner, name, node = h.fDef
    at = oracle.runtime_candidates(module, owner, name).index(
        oracle.runtime_function(module, owner, name, node))
    wanted[h.key[:2]] = (module.__name__, owner, name, at)


def ours():
    engine.ClearAllCaches()
    for r in records:
        oracle.hint_texts(folder, r)
    return oracle.resolve_hints(engine, hints)


def peer():
    for name in names:
        sys.modules.pop(name, None)
    modules = {name: importlib.import_module(name) for name in names}
    found = {}
    for key, (mod, owner, name, at) in wanted.items():
        found[key] = oracle.runtime_hints(oracle.runtime_candidates(modules[mod], owner,
                                                                    name)[at])
    return found


# The sides back to back in each round, so that a change in the machine's speed falls
# on both; the fastest round of each.
_, (t_ours, t_peer), ((resolved,), (evaluated,)) = interleaved([[ours], [peer]])
agree = sum(oracle.our_members(r) == oracle.runtime_members(evaluated[h.key[:2]][h.fParam])
            for h, r in zip(hints, resolved))
n = len(hints)
print(f"{len(present)} modules, {len(records)} defs, {n} hints the runtime evaluates; "
      f"{agree} agree ({100 * agree / n:.1f}%)")
print(f"{'deducetyping: hints cold x%d' % n:40} {t_ours / n * 1e6:10.2f} us  vs "
      f"{'import + get_type_hints':28} {t_peer / n * 1e6:10.2f} us  ratio {t_peer / t_ours:6.2f}x"
      "  (per hint)")
