"""The value finder against the interpreter's literal reader over the standard
library's top-level modules (tests/constvaluesoracle.py): every module-level
`name = value` that `ast.literal_eval` accepts.  Ours: a fresh finder's values of each
name from the scanned facts (the scan untimed).  The peer: `ast.literal_eval` of the
value's text.  The sides alternate over 15 rounds, the fastest round of each counted.
Prints the counts of equal values and of the intended differences by kind, the time
per name of each side and the ratio (peer time / our time); and how many literal-built
__all__ lists equal the imported modules'."""
import pathlib
import sys
import sysconfig

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
sys.path.insert(1, str(here.parent / "tests"))
from common import interleaved  # noqa: E402

import constvaluesoracle as oracle  # noqa: E402
import scannedfolder  # noqa: E402

stdlib = pathlib.Path(sysconfig.get_paths()["stdlib"])
modules = sorted(p.name for p in stdlib.glob("*.py") if not p.name.startswith("__"))
folder = scannedfolder.StandardLibrary()
cases, alls = oracle.gather(folder, modules)
oracle.ours(folder, cases)      # what the lookups reach is scanned now, untimed

_, (t_ours, t_peer), ((found,), (evaluated,)) = interleaved(
    [[lambda: oracle.ours(folder, cases)], [lambda: oracle.peer(cases)]])
equal, kinds, wrong = oracle.compare(cases, found)
n = len(cases)
print(f"{len(modules)} modules, {n} literal assignments: {equal} equal, intended "
      f"differences {dict(sorted(kinds.items()))}, {len(wrong)} unexplained")
for w in wrong[:10]:
    print("  unexplained:", w)
all_wrong = oracle.all_differences(folder, alls)
print(f"{len(alls)} literal-built __all__ lists, {len(alls) - len(all_wrong)} equal the "
      f"imported modules'")
print(f"{'constvalues: FindValues x%d' % n:40} {t_ours / n * 1e6:10.2f} us  vs "
      f"{'ast.literal_eval':28} {t_peer / n * 1e6:10.2f} us  ratio {t_peer / t_ours:6.2f}x"
      "  (per name)")
