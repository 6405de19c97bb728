"""Scope facts caches that keep what the scanners give them, for the scanners' tests and
the whole-file scanner's fuzz harness (so no test framework is imported here)."""
from pysource import manager, regionscan, scoperec
from zirkbase import location, timeout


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
