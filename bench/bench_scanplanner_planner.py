"""A module the whole project imports changes.  The project holds a copy of the
standard library; the facts cache announces the derived scans of every scope that
symtable finds in it (a third of them queued already), then the environment queues the
primary scan of every file.  Both sides ask the location cache once per file and
call.  The planner's needs-scan handler and its primary feeding
against the same two steps in plain Python over the reference model of the queue
(tests/scanqueue_model.py), in alternation over several rounds; reports each call's
median time (the freeze the user feels) and the ratio."""
import os
import pathlib
import random
import shutil
import symtable
import sys
import sysconfig
import tempfile
import time

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
sys.path.insert(1, str(here.parent / "tests"))
from common import median  # noqa: E402

import scanqueue_model  # noqa: E402
from pysource import analysisdb, manager, scanplanner, scoperec, symrec  # noqa: E402
from zirkbase import location, timeout  # noqa: E402

PRIMARY, DERIVED = manager.CAnalysisMgr.kPrimaryScanName, manager.CAnalysisMgr.kDerivedScanName
STDLIB = pathlib.Path(sysconfig.get_paths()["stdlib"])


def scope_names(table, prefix=""):
    for child in table.get_children():
        name = prefix + child.get_name()
        yield name
        yield from scope_names(child, name + ".")


def copy_stdlib(root):
    paths = []
    for src in sorted(STDLIB.rglob("*.py")):
        if "site-packages" in src.parts or "test" in src.parts:
            continue
        dst = root / src.relative_to(STDLIB)
        dst.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(src, dst)
        paths.append(dst)
    return paths


def project_scopes(paths):
    scopes = []
    for path in paths:
        loc = location.CreateFromPath(str(path))
        try:
            table = symtable.symtable(path.read_text("utf-8"), str(path), "exec")
        except (SyntaxError, UnicodeDecodeError, ValueError):
            continue
        scopes.append(symrec.Scope(loc, ""))
        scopes.extend(symrec.Scope(loc, n) for n in sorted(set(scope_names(table))))
    return scopes


class Project:
    def __init__(self, work):
        self.root = work / "proj"
        self.paths = copy_stdlib(self.root)
        factory = manager.CAnalysisFactory(project_dirs=[str(self.root)], stdlib_dir=None)
        self.mgr = manager.CreateAnalysisMgr(factory)
        self.db = self.mgr.fAnalysisDb = analysisdb.CAnalysisDb(str(work / "analysis.db"))
        self.cache = scoperec.CInfoCacheImpl(self.mgr, self.mgr.fLocCache, 150)
        self.cache.SetScanNames([PRIMARY, DERIVED], [PRIMARY])
        self.mgr.fInfoCache = self.cache
        self.scopes = project_scopes(self.paths)
        rng = random.Random(77)
        self.pairs = {(s, DERIVED) for s in self.scopes}
        self.already = rng.sample(self.scopes, len(self.scopes) // 3)
        self.whole = [symrec.WildcardScope(location.CreateFromPath(str(p))) for p in self.paths]

    def close(self):
        self.cache.destroy()
        self.db.destroy()
        self.mgr.Destroy()
        manager.DestroyAnalysisMgr()


class PlannerSide:
    def __init__(self, project):
        self.p = scanplanner.CScanPlanner(7, project.mgr)
        self.p._fScanQueue.SetScansToOrder({PRIMARY: 0, DERIVED: 1})
        self.cache = project.cache
        self.p.AddScopesToSecondaryQueue(project.already, False)

    def needs(self, pairs):
        self.p._CB_NeedsScanAdded(self.cache, pairs, None)

    def primary(self, scopes):
        self.p.AddScopesToPrimaryQueue(scopes)

    def count(self):
        return sum(s.file_count for s in self.p.GetStatus().queue_status_list)

    def close(self):
        self.p.destroy()


class ModelSide:
    """The planner's two steps written in plain Python over the model queue."""

    def __init__(self, project):
        self.q = scanqueue_model.ModelQueue(project.mgr.fLocationDataCache)
        self.q.scans_to_order = {PRIMARY: 0, DERIVED: 1}
        self.mgr, self.loc_cache = project.mgr, project.cache.fLocCache
        self.active = None
        self.add_secondary(project.already, 2)

    def wants(self, loc, seen):
        want = seen.get(loc)
        if want is None:
            want = seen[loc] = bool(self.loc_cache.WantDerivedInfo(loc))
        return want

    def add_secondary(self, scopes, priority):
        seen = {}
        kept = [s for s in scopes if self.wants(s.loc, seen)]
        if kept:
            self.q.add(kept, self.mgr.fDerivedScanName, priority)

    def needs(self, pairs, priority=None):
        derived = self.mgr.fDerivedScanName
        if priority is None:
            priority = self.active.priority if self.active is not None else 1
        groups, seen = {}, {}
        for scope, scan_name in pairs:
            if scan_name == derived and not self.wants(scope.loc, seen):
                continue
            groups.setdefault(scan_name, []).append(scope)
        for scan_name, scopes in groups.items():
            self.q.add(scopes, scan_name, priority)

    def primary(self, scopes, first=True, priority=None):
        if priority is None:
            priority = self.active.priority if self.active is not None else (1 if first else 2)
        self.q.add(list(scopes), self.mgr.fPrimaryScanName, priority, True)

    def count(self):
        return sum(len(q.locs) for q in self.q.queues)

    def close(self):
        pass


def round_of(make, project):
    side = make(project)
    t0 = time.perf_counter()
    side.needs(project.pairs)
    t1 = time.perf_counter()
    side.primary(project.whole)
    t2 = time.perf_counter()
    n = side.count()
    side.close()
    timeout.Reset()
    return t1 - t0, t2 - t1, n


def main():
    timeout.Reset()
    with tempfile.TemporaryDirectory() as work:
        project = Project(pathlib.Path(work))
        try:
            ours, peer = [], []
            for r in range(5):
                sides = ((PlannerSide, ours), (ModelSide, peer))
                for make, out in sides[:: 1 if r % 2 == 0 else -1]:
                    out.append(round_of(make, project))
            counts = {n for *_, n in ours + peer}
            assert len(counts) == 1, counts
            print(f"planner, a copy of the standard library: {len(project.paths)} files, "
                  f"{len(project.pairs)} derived scans announced ({len(project.already)} "
                  f"queued already), {counts.pop()} file entries queued at the end; "
                  f"load {os.getloadavg()[0]:.1f}")
            for i, what in enumerate(("needs-scan handler", "primary queueing")):
                t_ours = median([o[i] for o in ours])
                t_peer = median([o[i] for o in peer])
                print(f"{what + ' vs plain Python':40} {t_ours * 1e3:10.1f} ms  vs "
                      f"{t_peer * 1e3:10.1f} ms  ratio {t_peer / t_ours:6.2f}x")
        finally:
            project.close()


main()
