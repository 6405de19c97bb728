"""A scan planner over the stand-in manager, a real facts cache with its database and a
real project folder, for the planner's tests."""
import contextlib
import gc
import os

import pytest

from pysource import analysisdb, manager, regionscan, scanplanner, scoperec, symrec
from zirkbase import location, timeout

PRIMARY = manager.CAnalysisMgr.kPrimaryScanName
DERIVED = manager.CAnalysisMgr.kDerivedScanName

kFiles = {
    "m.py": "import os\n\nclass A:\n    def f(self):\n        return 1\n\ndef g():\n    pass\n",
    "n.py": "from m import A\n\nclass B(A):\n    pass\n",
    "s.pyi": "def h() -> int: ...\n",
}


class Env:
    """The planner `planner` (idle priority 7) of the manager `mgr` over the facts
    cache `cache`; `events` lists the planner's signals as they come, with their
    arguments."""

    def __init__(self, root, files=kFiles, cache_factory=None, **mgr_kwargs):
        timeout.Reset()
        self.fGcWasEnabled = gc.isenabled()
        self.root = root / "proj"
        self.root.mkdir()
        for rel, text in files.items():
            (self.root / rel).parent.mkdir(parents=True, exist_ok=True)
            (self.root / rel).write_text(text)
        self.factory = manager.CAnalysisFactory(project_dirs=[str(self.root)])
        self.mgr = manager.CreateAnalysisMgr(self.factory, **mgr_kwargs)
        self.db = self.mgr.fAnalysisDb = analysisdb.CAnalysisDb(str(root / "analysis.db"))
        if cache_factory is None:
            self.cache = scoperec.CInfoCacheImpl(self.mgr, self.mgr.fLocCache, 150)
            self.cache.SetScanNames([PRIMARY, DERIVED], [PRIMARY])
        else:
            self.cache = cache_factory(self.mgr)
        self.mgr.fInfoCache = self.cache
        self.planner = self.mgr.fScanPlanner = scanplanner.CScanPlanner(7, self.mgr)
        self.planner._fScanQueue.SetScansToOrder({PRIMARY: 0, DERIVED: 1})
        self.events = []
        for name in ("scheduled", "end", "scan-status-update"):
            self.planner.connect(name, lambda *args, name=name: self.events.append((name,) + args))

    def loc(self, rel):
        return location.CreateFromPath(str(self.root / rel))

    def scope(self, rel, name):
        return symrec.WildcardScope(self.loc(rel)) if name == "*" else symrec.Scope(self.loc(rel), name)

    def scan_whole(self, rel):
        """Scans the file `rel` whole now with the primary scanner, its records stored in
        the facts cache; whether the scan finished."""
        scanner = regionscan.CWholeFilePrimaryScanner(self.loc(rel), PRIMARY, set())
        try:
            return scanner.Scan(1e300) is regionscan.kFinishedScanning
        finally:
            scanner.destroy()

    def names(self):
        return [e[0] for e in self.events]

    def queued(self):
        """{(location, scope name, scan name): priority} of every queued scan."""
        out = {}
        for loc, (_, pairs) in self.planner._fScanQueue._fPerLocationInfo.items():
            for (name, scan), prio in pairs.items():
                out[(loc, name, scan)] = prio
        return out

    def queued_names(self):
        """{(file name, scope name, scan name): priority}, the scope names without
        their indices."""
        return {(os.path.basename(location.PathOf(loc)), name.split("|")[0], scan): prio
                for (loc, name, scan), prio in self.queued().items()}

    def close(self):
        try:
            if not self.planner.destroyed():
                self.planner.destroy()
            self.cache.destroy()
            self.db.destroy()
        finally:
            self.mgr.Destroy()
            manager.DestroyAnalysisMgr()
            timeout.Reset()
            if self.fGcWasEnabled:
                gc.enable()


@contextlib.contextmanager
def Opened(root, files=kFiles, engine=True):
    """An Env over `files`, its manager's inference engine made with `engine`, closed
    on leaving."""
    e = Env(root, files=files)
    try:
        if engine:
            e.mgr.CreateDeduceEngine()
        yield e
    finally:
        e.close()


@pytest.fixture
def env(tmp_path):
    """An Env over the default files, closed after the test."""
    with contextlib.closing(Env(tmp_path)) as e:
        yield e
