"""The overload groups of every function and method written once in seven pure-Python
standard-library modules (with the typeshed stubs beside them), from the records
scanned for them: the groups of the defs each def's name resolves to (its source's
and its stubs') asked of the call support in a context of its own,
cold (the engine's caches cleared first, so every hint is resolved again, and, beside
it, only the call support's own caches cleared) and then from the overload-group
cache, against inspect.signature of the imported functions.  The files are scanned
and the defs found first, untimed; a first untimed pass scans the stubs the groups
reach.  Reports the time per def and the ratios.  With --instructions, callgrind's
instruction counts of one pass of each side instead (the pass alone counted: the
scan before it is too large to cancel out)."""
import inspect
import pathlib
import sys
import tempfile

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
sys.path.insert(1, str(here.parent / "tests"))
from common import best_of, child_instructions, measured, report_instructions  # noqa: E402

from deducectx_support import c_double  # noqa: E402
from stdlibmethods import MODULES, imported_defs, scanned_set  # noqa: E402

# An hour for each inference in place of the editor's half second: under callgrind a
# context's budget runs out, nothing is kept, and the cached pass builds every group again.
c_double("kMaxInferenceTime").value = 3600.0

folder = scanned_set(tempfile.mkdtemp())
engine = folder.fEngine
support = engine._fCallableSupport

found = [(rel, d) for rel in MODULES for d in imported_defs(rel, folder)]
# What the engine asks for: the defs the def's name resolves to (the source's and any
# of its stubs').
records = [frozenset(s for s in folder.Resolve(rel, owner.__name__ if owner else "",
                                               "." + name if owner else name) if s.IsDef())
           for rel, (owner, name, *_) in found]
functions = [func for _, (_, _, _, func, _) in found]


def groups():
    out = []
    for resolved in records:
        # no deadline: under callgrind a half-second budget runs out and nothing is kept
        ctx = engine.NewContext(end_time=1e300)
        try:
            out.append(support.FindOverloadGroups(resolved, ctx))
        finally:
            ctx.Done()
    return out


def cold():
    engine.ClearAllCaches()
    return groups()


def cold_own():
    support.Clear()
    return groups()


def peer():
    return [inspect.signature(f, follow_wrapped=False) for f in functions]


def names(answer):
    """The positional parameter names of each def's first overload."""
    return [[a.arg_info.name for a in gs[0].overload_list[0].pos_arg_list] for gs in answer]


def expected_names(sigs):
    return [[p.name for p in s.parameters.values()
             if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)] for s in sigs]


groups()  # scans what the groups reach (the stubs), untimed
if sys.argv[1:2] == ["--child"]:
    for _ in range(int(sys.argv[3])):
        measured({"cold": cold, "cached": groups, "peer": peer}[sys.argv[2]])
    folder.Destroy()
    raise SystemExit(0)

n = len(records)
if sys.argv[1:2] == ["--instructions"]:
    counts = child_instructions(__file__, ("cold", "cached", "peer"), marked=True)
    for side in ("cold", "cached"):
        report_instructions("deducecalls: groups %s x%d" % (side, n), counts[side],
                            counts["peer"], "inspect.signature", "def", n)
    folder.Destroy()
    raise SystemExit(0)

t_cold, answers = best_of(cold, 5)
t_own, own_answers = best_of(cold_own, 5)
groups()
t_cached, cached_answers = best_of(groups, 5)
t_peer, sigs = best_of(peer, 5)
assert names(own_answers) == names(cached_answers) == names(answers)
agree = sum(a == b for a, b in zip(names(answers), expected_names(sigs)))
print(f"{len(MODULES)} modules, {n} defs; {agree} positional parameter lists agree with "
      "inspect (the others: stub overloads)")
for label, t in (("cold", t_cold), ("cold, own caches only", t_own), ("cached", t_cached)):
    print(f"{'deducecalls: groups %s' % label:40} {t / n * 1e6:10.2f} us  vs "
          f"{'inspect.signature':28} {t_peer / n * 1e6:10.2f} us  ratio {t_peer / t:6.2f}x"
          "  (per def)")
folder.Destroy()
