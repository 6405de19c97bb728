"""Two things a user waits for in the scan planner, each against a peer in the same run.

Opening a big project: every file of the standard library's folder is offered to
AddParseablesToQueue, and the main loop is pumped until all are examined and the
Python files queued; reported are the total time and the longest main-loop call
meanwhile (the freeze the user feels: the goal is the 0.03 s slice plus one batch of
1000 files), against mimetypes.guess_type over the same files in a plain loop.

The first answer of an inference in a module never scanned: the engine's lookups scan
what they miss on demand, inside the inference, instance records of classes and methods
included; against scanning the same scopes with single-scope scanners driven directly
(instance records built from the cache afterwards) and then asking the same question
of the filled cache.  The target is at most 1.2 times the peer."""
import mimetypes
import os
import pathlib
import shutil
import sys
import sysconfig
import tempfile
import time

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
sys.path.insert(1, str(here.parent / "tests"))
from common import median  # noqa: E402

from pysource import (analysisdb, manager, regionscan, scanplanner, scoperec,  # noqa: E402
                      symrec)
from zirkbase import location, timeout  # noqa: E402

PRIMARY, DERIVED = manager.CAnalysisMgr.kPrimaryScanName, manager.CAnalysisMgr.kDerivedScanName
STDLIB = pathlib.Path(sysconfig.get_paths()["stdlib"])
ROUNDS = 9


class Manager:
    """A manager over `project_dirs` with a facts cache over a fresh database in a
    folder of its own below `work`; with `engine`, the engine and a planner made after
    it."""

    def __init__(self, work, project_dirs, engine=False):
        timeout.Reset()
        factory = manager.CAnalysisFactory(project_dirs=project_dirs)
        self.mgr = manager.CreateAnalysisMgr(factory)
        self.folder = tempfile.mkdtemp(dir=work)
        self.db = self.mgr.fAnalysisDb = analysisdb.CAnalysisDb(
            os.path.join(self.folder, "analysis.db"))
        self.cache = scoperec.CInfoCacheImpl(self.mgr, self.mgr.fLocCache, 150)
        self.cache.SetScanNames([PRIMARY, DERIVED], [PRIMARY])
        self.mgr.fInfoCache = self.cache
        self.engine = self.mgr.CreateDeduceEngine()._fTurboEngine if engine else None
        self.planner = scanplanner.CScanPlanner(7, self.mgr)
        self.planner._fScanQueue.SetScansToOrder({PRIMARY: 0, DERIVED: 1})
        if engine:
            self.mgr.fScanPlanner = self.planner

    def close(self):
        self.planner.destroy()
        self.cache.destroy()
        self.db.destroy()
        self.mgr.Destroy()
        manager.DestroyAnalysisMgr()
        timeout.Reset()
        shutil.rmtree(self.folder)


# --- Opening a big project ------------------------------------------------------------

def stdlib_files():
    return sorted(p for p in STDLIB.rglob("*") if p.is_file() and "site-packages" not in p.parts)


def intake(work, locs):
    """(seconds until every file is examined, the longest main-loop call, the
    number of files queued)."""
    side = Manager(work, [str(STDLIB)])
    p = side.planner
    p.SuspendIdleScans()  # no scan runs meanwhile: only the intake is timed
    try:
        timeout.gDurations.clear()
        t0 = time.perf_counter()
        p.AddParseablesToQueue(locs)
        longest = time.perf_counter() - t0
        while p._fPendingParseables:
            timeout.RunIdleTurn()
        total = time.perf_counter() - t0
        longest = max([longest] + [d for _, d in timeout.gDurations])
        queued = p._fScanQueue.GetFileCount(PRIMARY, None)
    finally:
        side.close()
    return total, longest, queued


def one_batch(work, locs):
    """The seconds of examining one batch of files at once."""
    side = Manager(work, [str(STDLIB)])
    try:
        side.planner.SuspendIdleScans()
        t0 = time.perf_counter()
        side.planner._AddParseablesNow(locs[:scanplanner.kParseableCheckBatch], None)
        return time.perf_counter() - t0
    finally:
        side.close()


def guess_all(locs):
    t0 = time.perf_counter()
    for loc in locs:
        mimetypes.guess_type(loc.fUrl)
    return time.perf_counter() - t0


def bench_intake(work):
    locs = [location.CreateFromPath(str(p)) for p in stdlib_files()]
    mimetypes.guess_type("warm.py")
    ours, peer, batches = [], [], []
    for r in range(ROUNDS):
        if r % 2:
            peer.append(guess_all(locs))
            ours.append(intake(work, locs))
        else:
            ours.append(intake(work, locs))
            peer.append(guess_all(locs))
        batches.append(one_batch(work, locs))
    total = median([o[0] for o in ours])
    longest = median([o[1] for o in ours])
    batch = median(batches)
    t_peer = median(peer)
    print(f"intake of the standard library's folder: {len(locs)} files offered, "
          f"{ours[0][2]} queued; load {os.getloadavg()[0]:.1f}")
    print(f"{'total until queued vs guess_type loop':44} {total * 1e3:9.1f} ms  vs "
          f"{t_peer * 1e3:9.1f} ms  ratio {t_peer / total:6.2f}x")
    print(f"{'longest main-loop call':44} {longest * 1e3:9.1f} ms  goal {(0.03 + batch) * 1e3:.1f} "
          f"ms (0.03 s slice + one batch of {scanplanner.kParseableCheckBatch}, "
          f"{batch * 1e3:.1f} ms)")


# --- First answer of an inference -----------------------------------------------------

kModules = 6
kMethods = 8


def write_project(root):
    """A chain of modules, each class deriving from the previous module's; the
    question asks the last class's instance for a method that reaches the first."""
    root.mkdir()
    (root / "builtins.pyi").write_text("class object: ...\nclass int: ...\nclass str: ...\n")
    for i in range(kModules):
        lines = []
        if i:
            lines.append(f"from mod{i - 1} import C{i - 1}\n\n")
            lines.append(f"class C{i}(C{i - 1}):\n")
        else:
            lines.append("class C0:\n")
        lines.append(f"    def __init__(self):\n        self.a{i} = {i + 1}\n\n")
        for k in range(kMethods):
            body = f"self.m{k}_{i - 1}()" if i else "self.a0"
            lines.append(f"    def m{k}_{i}(self):\n        return {body}\n\n")
        (root / f"mod{i}.py").write_text("".join(lines))
    (root / "main.py").write_text(
        f"from mod{kModules - 1} import C{kModules - 1}\n\n"
        f"def use():\n    return C{kModules - 1}().m0_{kModules - 1}()\n")


def ask(side, root):
    ctx = side.engine.NewContext(end_time=1e300)
    try:
        loc = location.CreateFromPath(str(root / "main.py"))
        result = side.engine.ResolveToResult(
            symrec.FullyScopedName(loc, "use|0|", f"C{kModules - 1}().m0_{kModules - 1}()",
                                   False), ctx)
    finally:
        ctx.Done()
    return frozenset(result.resolved)


class Recorder:
    """The planner in the manager's place, noting the primary pairs each on-demand
    call scanned, in the order the calls end."""

    def __init__(self, planner):
        self.planner, self.scanned = planner, []

    def __getattr__(self, name):
        return getattr(self.planner, name)

    def TryToScanDictNow(self, loc, scope_name, needs, end_time):
        before = {pair for pair in needs if pair[1] == PRIMARY}
        try:
            return self.planner.TryToScanDictNow(loc, scope_name, needs, end_time)
        finally:
            self.scanned.extend(sorted(before - needs, key=lambda pair: pair[0].name))


def on_demand(work, root):
    side = Manager(work, [str(root)], engine=True)
    try:
        t0 = time.perf_counter()
        answer = ask(side, root)
        return time.perf_counter() - t0, answer
    finally:
        side.close()


def scanned_scopes(work, root):
    side = Manager(work, [str(root)], engine=True)
    try:
        recorder = side.mgr.fScanPlanner = Recorder(side.planner)
        answer = ask(side, root)
        return [scope for scope, _ in recorder.scanned], answer
    finally:
        side.close()


def direct(work, root, scopes):
    side = Manager(work, [str(root)], engine=True)
    try:
        t0 = time.perf_counter()
        for scope in scopes:
            if scope.IsInstance():
                side.planner.BuildInstanceScopeNoScanning(scope, 0.0)
                continue
            scanner = regionscan.CSingleScopePrimaryScanner(
                scope, incomplete_scope_set=set(), log=side.planner.fLog)
            try:
                scanner.Scan(1e300)
                scanner.SaveToInfoCache()
            finally:
                scanner.destroy()
        answer = ask(side, root)
        return time.perf_counter() - t0, answer
    finally:
        side.close()


def bench_first_answer(work):
    root = pathlib.Path(work) / "chain"
    write_project(root)
    scopes, want = scanned_scopes(work, root)
    assert want, "the question has an answer"
    ours, peer = [], []
    for r in range(ROUNDS):
        order = [(on_demand, (work, root), ours), (direct, (work, root, scopes), peer)]
        for fn, args, out in order[:: 1 if r % 2 == 0 else -1]:
            seconds, answer = fn(*args)
            assert answer == want, (fn.__name__, answer, want)
            out.append(seconds)
    t_ours, t_peer = median(ours), median(peer)
    instances = sum(1 for s in scopes if s.IsInstance())
    print(f"first answer of an inference over {kModules} modules never scanned: "
          f"{len(scopes)} scopes scanned on demand ({instances} instance records); "
          f"load {os.getloadavg()[0]:.1f}")
    print(f"{'on demand vs scanners driven directly':44} {t_ours * 1e3:9.1f} ms  vs "
          f"{t_peer * 1e3:9.1f} ms  ours/peer {t_ours / t_peer:5.2f}x (target at most 1.2x)")


def main():
    with tempfile.TemporaryDirectory() as work:
        bench_intake(work)
        bench_first_answer(work)


main()
