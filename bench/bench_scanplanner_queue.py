"""The scan queue of a big project: the scopes that symtable finds in 300 standard
library files and the whole-file scopes of every standard library file, under two scan
names at background priority, then 200 switches of the visible documents among 10 of
the files, then every scan taken and completed.  Against the reference model of the
tests (tests/scanqueue_model.py) doing the same, in alternation over several rounds;
reports the median time of each side, their ratio, and the longest single call of the
queue in the last round."""
import pathlib
import random
import sys
import symtable
import sysconfig
import time

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
sys.path.insert(1, str(here.parent / "tests"))
from common import median  # noqa: E402

import scanqueue_model  # noqa: E402
from pysource import manager, scanplanner, symrec  # noqa: E402
from zirkbase import location, timeout  # noqa: E402

SCANS = (":primary", ":derived")
STDLIB = pathlib.Path(sysconfig.get_paths()["stdlib"])
PATHS = sorted(p for p in STDLIB.rglob("*.py") if "site-packages" not in p.parts)
LOCS = [location.CreateFromPath(str(p)) for p in PATHS]


def scope_names(table, prefix=""):
    for child in table.get_children():
        name = prefix + child.get_name()
        yield name
        yield from scope_names(child, name + ".")


def file_scopes(path, loc):
    try:
        table = symtable.symtable(path.read_text("utf-8"), str(path), "exec")
    except (SyntaxError, UnicodeDecodeError, ValueError):
        return []
    return [symrec.Scope(loc, "")] + [symrec.Scope(loc, n) for n in set(scope_names(table))]


rng = random.Random(76)
chosen = rng.sample(range(len(PATHS)), 300)
SINGLE = [s for i in chosen for s in file_scopes(PATHS[i], LOCS[i])]
WHOLE = [symrec.WildcardScope(loc) for loc in LOCS]
VISIBLE_POOL = [LOCS[i] for i in chosen[:10]]
SWITCHES = [(rng.choice(VISIBLE_POOL), rng.sample(VISIBLE_POOL, 3)) for _ in range(200)]


class QueueSide:
    def __init__(self, cache):
        self.q = scanplanner._CScanQueue(cache)
        self.q.SetScansToOrder({SCANS[0]: 0, SCANS[1]: 1})
        self.add, self.visible = self.q.AddScanScopes, self.q.UpdateForVisibleDocuments
        self.first, self.done = self.q.First, self.q.ScanCompleted

    def close(self):
        self.q.destroy()


class ModelSide:
    def __init__(self, cache):
        self.q = scanqueue_model.ModelQueue(cache)
        self.q.scans_to_order = {SCANS[0]: 0, SCANS[1]: 1}
        self.add, self.visible = self.q.add, self.q.update_visible
        self.first, self.done = self.q.first, self.q.completed_scan

    def close(self):
        pass


def workload(side, longest=None):
    calls = []
    for scan in SCANS:
        calls.append((side.add, (SINGLE, scan, 2)))
        calls.append((side.add, (WHOLE, scan, 2)))
    calls.extend((side.visible, switch) for switch in SWITCHES)
    taken = 0
    for fn, args in calls:
        t0 = time.perf_counter()
        fn(*args)
        if longest is not None:
            longest[0] = max(longest[0], time.perf_counter() - t0)
    while True:
        t0 = time.perf_counter()
        item = side.first()
        if item.scope is None:
            break
        side.done(item)
        if longest is not None:
            longest[0] = max(longest[0], time.perf_counter() - t0)
        taken += 1
    return taken


def timed(make, cache, longest=None):
    side = make(cache)
    t0 = time.perf_counter()
    n = workload(side, longest)
    dt = time.perf_counter() - t0
    side.close()
    timeout.Reset()
    return dt, n


def main():
    cache = manager.CLocationDataCache()
    ours, peer = [], []
    for r in range(5):
        for make, out in ((QueueSide, ours), (ModelSide, peer))[:: 1 if r % 2 == 0 else -1]:
            dt, n = timed(make, cache)
            out.append((dt, n))
    counts = {n for _, n in ours} | {n for _, n in peer}
    assert len(counts) == 1, counts
    longest = [0.0]
    timed(QueueSide, cache, longest)
    t_ours, t_peer = median([t for t, _ in ours]), median([t for t, _ in peer])
    print(f"scan queue, {len(SINGLE)} scopes + {len(WHOLE)} whole files x 2 scans, "
          f"{len(SWITCHES)} switches, {counts.pop()} scans taken")
    print(f"{'queue vs reference model':40} {t_ours * 1e3:10.1f} ms  vs {t_peer * 1e3:10.1f} ms"
          f"  ratio {t_peer / t_ours:6.2f}x  longest call {longest[0] * 1e3:.2f} ms")
    cache.destroy()


main()
