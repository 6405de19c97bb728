"""Scope facts caches that keep what the scanners give them, for the scanners' tests and
the whole-file scanner's fuzz harness (so no test framework is imported here)."""
import os
import sys
import time

from pysource import manager, regionscan, scoperec, symrec
from zirkbase import location, timeout

_DEMO = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "demo")
if _DEMO not in sys.path:
    sys.path.insert(0, _DEMO)
import projectscan  # noqa: E402


class InfoCache(scoperec.CInfoCache):
    """The scope facts cache over the location cache `loc_cache`, as far as the scans
    reach it: `AddScopeRec` keeps (record, allow_write) and answers `answer`."""

    def __init__(self, loc_cache, answer=2):
        super().__init__()
        self.fLocCache = loc_cache
        self.answer = answer
        self.added = []

    def AddScopeRec(self, rec, allow_write=False):
        self.added.append((rec, allow_write))
        return self.answer

    def SetDerivedRefinementMarkPolicy(self, policy):
        """Keeps the policy the manager's scan coordinator installs."""
        self.policy = policy


class FileCache(InfoCache):
    """Also keeps the per-file calls of the end of a scan."""

    def __init__(self, loc_cache, answer=2):
        super().__init__(loc_cache, answer)
        self.calls = []

    def SetEOLBlindChecksum(self, loc, checksum, mtime):
        self.calls.append(("checksum", loc, checksum, mtime))

    def ChangeScansDone(self, loc, scan_name, done, mtime):
        self.calls.append(("done", loc, scan_name, done, mtime))

    def WriteToDatabase(self, loc_seq=None, max_time=None):
        self.calls.append(("write", None if loc_seq is None else list(loc_seq), max_time))


def ScanFile(path):
    """{scope name: record} of a whole-file scan of the file at `path` as it is now,
    under a fresh stand-in manager whose cache keeps what it is given."""
    timeout.Reset()
    mgr = manager.CreateAnalysisMgr(manager.CAnalysisFactory())
    mgr.fInfoCache = FileCache(mgr.fLocCache)
    try:
        s = regionscan.CWholeFilePrimaryScanner(location.CreateFromPath(str(path)), ":primary")
        assert s.Scan(1e300) is regionscan.kFinishedScanning
        s.destroy()
        return {rec.key.for_scope.name: rec for rec, _ in mgr.fInfoCache.added}
    finally:
        manager.DestroyAnalysisMgr()
        timeout.Reset()


class SecondaryCache(FileCache):
    """The cache as the secondary scanners reach it: records by scope (`recs`), record
    counts by scope (`counts`, 0 when absent) and disk times by location (`mtimes`,
    2.0 when absent); every call is kept in `calls` as (name, arguments...)."""

    def __init__(self, loc_cache, recs=None):
        super().__init__(loc_cache)
        self.recs = dict(recs or {})
        self.counts = {}
        self.mtimes = {}

    def GetScopeRec(self, scope, merge_secondary=True, needs_scan_set=None):
        self.calls.append(("get", scope.name))
        return self.recs.get(scope)

    def CountScopeRecRecords(self, scope, merge_secondary=True):
        return self.counts.get(scope, 0)

    def GetDiskModTimeUsed(self, loc, read_if_needed=True):
        return self.mtimes.get(loc, 2.0)

    def AddScopeRecListForSingleScan(self, scanned_scope, scan_name, scope_rec_list,
                                     allow_write=False):
        self.calls.append(("add", scanned_scope, scan_name, list(scope_rec_list), allow_write))

    def FinishedWithScans(self, scope, scan_name):
        self.calls.append(("finished", scope, scan_name))

    def Trim(self):
        self.calls.append(("trim",))

    def BeginDeferScopesModified(self):
        self.calls.append(("defer",))

    def FlushScopesModified(self):
        self.calls.append(("flush",))


class StoringCache(projectscan.CCountingCache):
    """The real facts cache `cache` as the secondary scanners reach it, keeping
    (scanned scope, records) of every store in `stored`."""

    def __init__(self, cache):
        super().__init__(cache)
        self.stored = []

    def _Stored(self, scanned_scope, scope_rec_list):
        super()._Stored(scanned_scope, scope_rec_list)
        self.stored.append((scanned_scope, list(scope_rec_list)))


class SecondaryRun:
    """The file at `path` primary-scanned into a real facts cache over a fresh analysis
    database in `work_dir` (a scanned folder of the file's folder), and a whole-file
    secondary scanner of it (`fScanner`) whose cache keeps what is stored (`fCache`, a
    StoringCache).  `analyzers` serve as the manager's logical-line analyzers."""

    def __init__(self, path, work_dir, analyzers=None):
        import scannedfolder
        db_path = os.path.join(work_dir, "analysis.db")
        if os.path.exists(db_path):
            os.remove(db_path)
        self.fScanner = None
        self.fFolder = scannedfolder.CScannedFolder([os.path.dirname(path)], work_dir,
                                                    scan=False)
        try:
            mgr = self.fMgr = self.fFolder.fMgr
            if analyzers is not None:
                mgr._fAnalyzers = analyzers
            self.fLoc = location.CreateFromPath(path)
            self.fFolder.Scan([path])
            self.fCache = StoringCache(self.fFolder.fCache)
            mgr.fInfoCache = self.fCache
            try:
                self.fScanner = regionscan.CWholeFileSecondaryScanner(
                    self.fLoc, mgr.fDerivedScanName, None)
            finally:
                mgr.fInfoCache = self.fFolder.fCache
        except BaseException:
            self.Destroy()
            raise

    def Check(self):
        """The invariants of a finished secondary scan (AssertionError when one fails)."""
        assert self.fScanner.fScanState is regionscan.kFinishedScanning
        CheckDerived(self.fCache.stored, self.fLoc, self.fMgr.fLocCache,
                     self.fMgr.fDerivedScanName)

    def Destroy(self):
        try:
            if self.fScanner is not None:
                self.fScanner.destroy()
        finally:
            self.fFolder.Destroy()


# Entries that name what they mean wherever they are read, stored as they are.
_kUnprefixed = (symrec.kBuiltinClassPrefix, symrec.kTypedLiteralPrefix,
                symrec.kBuiltinModulePrefix, symrec.kTypingModulePrefix)


def CheckDerived(stored, loc, loc_cache, derived_name):
    """Every record stored targets the scanned file or a location that wants derived
    facts, is keyed by its scanned scope under the derived scan name, and each entry of
    its facts carries the scanned scope's prefix (none for the scanned scope itself)
    unless it is a literal, builtin or typing entry."""
    for scanned, recs in stored:
        scope_prefix = symrec.kSpecificScopePrefix + scanned.name.encode("utf-8") + b" "
        for rec in recs:
            target = rec.key.for_scope
            assert target.loc == loc or loc_cache.WantDerivedInfo(target.loc), target
            assert rec.key.scanned_scope == scanned and rec.key.scan_name == derived_name
            for equivs in (rec.type_equivs, rec.inst_type_equivs or {}):
                for name, value in equivs.items():
                    for part in symrec.NonNestedSplit(value, b";"):
                        if part.startswith(_kUnprefixed) or target == scanned:
                            continue
                        if target.loc == scanned.loc:
                            assert part.startswith(scope_prefix), (name, value)
                        else:
                            assert part.startswith(symrec.kSpecificUrlPrefix), (name, value)
                            assert b" " + scope_prefix in part, (name, value)


class COnDemand:
    """The files whose primary records the inference engine found missing (the library's
    modules and stubs a scan reaches), scanned whole as the scan coordinator would
    before the interrupted entry is tried again; their time is kept apart."""

    def __init__(self, mgr, cache):
        self.fMgr = mgr
        self.fCache = cache
        self.fTodo = []
        self.fScanned = set()
        self.fSeconds = 0.0
        self._fHandler = cache.connect("needs-scan-added", self._CB_NeedsScanAdded)

    def _CB_NeedsScanAdded(self, cache, needs_scan, priority):
        self._Queue(needs_scan)

    def _Queue(self, pairs):
        for scope, scan_name in pairs:
            loc = scope.loc
            if (scan_name == self.fMgr.fPrimaryScanName and loc not in self.fScanned
                    and loc not in self.fTodo):
                self.fTodo.append(loc)

    def Scan(self):
        start = time.perf_counter()
        queued = self.fMgr.fScanPlanner.fQueued
        self._Queue(list(queued))
        queued.clear()
        while self.fTodo:
            loc = self.fTodo.pop(0)
            self.fScanned.add(loc)
            s = regionscan.CWholeFilePrimaryScanner(loc, self.fMgr.fPrimaryScanName, set())
            try:
                s.Scan(1e300)
            finally:
                s.destroy()
        self.fSeconds += time.perf_counter() - start

    def Disconnect(self):
        self.fCache.disconnect(self._fHandler)


def ScanToEnd(scanner, limit=100000, on_demand=None):
    """Calls `Scan` without a deadline until the scan finishes: an entry interrupted
    for a missing record ends its call early, and the next call retries it, after
    `on_demand` (a COnDemand) has scanned the files found missing."""
    for _ in range(limit):
        if scanner.Scan(1e300) is regionscan.kFinishedScanning:
            return True
        if on_demand is not None:
            on_demand.Scan()
    return False
