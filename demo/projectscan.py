"""Scans a project folder into the analysis database: every Python file's scopes become
scope facts records in the facts cache and rows in the SQLite file, through the
stand-in analysis manager and the main loop, which this program pumps.

An idle callback scans whole files in slices of 0.05 s; the cache writes in its own
idle slices.  A file whose primary scan the database already holds for its current
modification time is not scanned again: its records are read back and counted alike.
A file that cannot be scanned completely (deleted or changed while it is scanned) is
left not done, so the next run scans it again.

    projectscan.py [--work DIR] [FOLDER]

Without FOLDER it scans a copy of a few standard-library packages, made in DIR (by
default build/demo) on the first run; the database is DIR/analysis.db.
"""
import argparse
import os
import shutil
import sys
import time

from pysource import _quickget, analysisdb, manager, regionscan, scoperec, symrec
from zirkbase import location, timeout

HERE = os.path.dirname(os.path.abspath(__file__))
kDefaultWork = os.path.join(HERE, "..", "build", "demo")
kDefaultPackages = ("asyncio", "concurrent", "email", "http", "importlib", "json", "logging",
                    "unittest", "urllib", "xml", "xmlrpc")
kSlice = 0.05  # seconds of scanning per idle call
kScanPriority = timeout.PRIORITY_DEFAULT_IDLE
kWritePriority = timeout.PRIORITY_LOW_IDLE


def DefaultProject(work):
    """The folder of copied standard-library packages under `work`, made when missing."""
    folder = os.path.join(work, "project")
    if not os.path.isdir(folder):
        part = folder + ".part"
        shutil.rmtree(part, ignore_errors=True)
        for name in kDefaultPackages:
            shutil.copytree(os.path.join(manager.kStdlibDir, name), os.path.join(part, name),
                            ignore=shutil.ignore_patterns("__pycache__", "*.pyc"))
        os.replace(part, folder)
    return folder


def SourceFiles(folder):
    """The Python source files under `folder`, in path order."""
    found = []
    for root, dirs, files in os.walk(folder):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        found.extend(os.path.join(root, f) for f in files if f.endswith((".py", ".pyi")))
    return sorted(found)


def DiskMTime(loc):
    """The file's modification time; 0.0 when it is missing."""
    try:
        return os.stat(location.PathOf(loc)).st_mtime
    except OSError:
        return 0.0


def CountRecords(recs):
    """(scopes, facts) of a list of records, None items left out: facts are the
    per-name entries of the records."""
    recs = [r for r in recs if r is not None]
    return len(recs), sum(len(r.type_equivs) for r in recs)


class CProjectScan:
    """One run over the files of a folder against the cache `cache`."""

    def __init__(self, cache, scan_name, paths, out=sys.stdout, slice_seconds=kSlice):
        self.fCache = cache
        self.fSlice = slice_seconds
        self.fScanName = scan_name
        self.fOut = out
        self.fReadTodo = []    # locations whose records are still to be read back
        self.fTodo = []        # locations still to scan
        self.fScanner = None   # the scan in progress: (location, scanner, incomplete set)
        self.fScanned = []     # locations scanned completely
        self.fIncomplete = []  # locations whose scan was abandoned or left a scope out
        self.fRead = []        # locations whose records were read back
        self.fScopes = 0
        self.fFacts = 0
        self.fFileFacts = {}   # location -> (scopes, facts, scope names)
        self.fSlices = 0
        self._fLastProgress = 0.0
        self.fTotal = len(paths)
        self._Sort([location.CreateFromPath(p) for p in paths])

    def _Sort(self, locs):
        """Files done at their current modification time are to be read back; the
        others are to be scanned."""
        mtimes = {loc: DiskMTime(loc) for loc in locs}
        done = self.fCache.GetScansDoneForMultipleFiles(mtimes)
        for loc in locs:
            scans = done.get(loc, ("", None))[0].split(",")
            if (self.fScanName in scans
                    and self.fCache.GetDiskModTimeUsed(loc) == mtimes[loc]):
                self.fReadTodo.append(loc)
            else:
                self.fTodo.append(loc)

    def _ReadBack(self, loc):
        """Counts the stored records of `loc`; False when one of its scopes has none."""
        names = sorted(self.fCache.GetAllScopeNames(loc, True))
        recs = self.fCache.GetMultipleScopeRecs(loc, [symrec.Scope(loc, n) for n in names])
        if not names or None in recs:
            return False
        self._Count(loc, names, recs)
        return True

    def _Count(self, loc, names, recs):
        scopes, facts = CountRecords(recs)
        self.fFileFacts[loc] = (scopes, facts, names)
        self.fScopes += scopes
        self.fFacts += facts

    def Start(self):
        if self.Busy():
            timeout.idle_add(self._CB_ScanSlice, kScanPriority)

    def Busy(self):
        return bool(self.fReadTodo or self.fTodo) or self.fScanner is not None

    def _CB_ScanSlice(self):
        """One idle call: reads records back, then scans, until 0.05 s have passed,
        file after file (the cache trims its merged records between the calls)."""
        end = _quickget.GetNowTime() + self.fSlice
        self.fSlices += 1
        while self.fReadTodo:
            loc = self.fReadTodo.pop(0)
            if self._ReadBack(loc):
                self.fRead.append(loc)
            else:
                self.fTodo.append(loc)
            if _quickget.GetNowTime() >= end:
                self.Progress()
                return True
        while self.Busy():
            if self.fScanner is None:
                incomplete = set()
                loc = self.fTodo.pop(0)
                scanner = regionscan.CWholeFilePrimaryScanner(loc, self.fScanName, incomplete)
                self.fScanner = (loc, scanner, incomplete)
            loc, scanner, incomplete = self.fScanner
            if not self._Current(loc, scanner):
                scanner.AbandonScan()
            state = scanner.Scan(end)
            if state is regionscan.kTimedOut:
                return True
            self.fScanner = None
            self._Finished(loc, scanner, state, incomplete)
            scanner.destroy()
            if _quickget.GetNowTime() >= end:
                break
        self.Progress()
        return self.Busy()

    @staticmethod
    def _Current(loc, scanner):
        """False once the file has changed or gone since the scanner read it."""
        read = scanner.GetMatchedDiskMTime()
        return read is None or DiskMTime(loc) == read

    def _Finished(self, loc, scanner, state, incomplete):
        # A file changed in the last slice was marked done for the version read,
        # which is true of that version; this run counts it as left to scan.
        if (state is not regionscan.kFinishedScanning or incomplete
                or not self._Current(loc, scanner)):
            self.fIncomplete.append(loc)
            return
        names = sorted(scanner._fAllScopeNames)
        recs = [self.fCache.GetPrimaryScopeRec(symrec.Scope(loc, n)) for n in names]
        self.fScanned.append(loc)
        self._Count(loc, names, recs)

    def Progress(self, final=False):
        now = time.monotonic()
        if not final and now - self._fLastProgress < 0.2:
            return
        self._fLastProgress = now
        done = len(self.fScanned) + len(self.fIncomplete) + len(self.fRead)
        self.fOut.write("\r  %d/%d files, %d scopes, %d facts" % (
            done, self.fTotal, self.fScopes, self.fFacts))
        if final:
            self.fOut.write("\n")
        self.fOut.flush()


def Pump(busy):
    """Runs the main loop until `busy()` is false and the loop has nothing left; the
    loop's clock follows the wall clock, so the cache's write timeout fires in time."""
    last = time.monotonic()
    while busy() or timeout.PendingIdle() or timeout.PendingTimeouts():
        if not timeout.RunIdleTurn():
            # Only timeouts left: let their time pass.
            timeout.AdvanceClock(500)
            last = time.monotonic()
            continue
        now = time.monotonic()
        timeout.AdvanceClock(int((now - last) * 1000))
        last = now


def Run(folder, db_path, out=sys.stdout, run_class=None, **kwargs):
    """Scans (or reads back) every source file of `folder` into the database at
    `db_path`; returns the finished CProjectScan's figures as a dict."""
    timeout.Reset()
    start = time.monotonic()
    mgr = manager.CreateAnalysisMgr(manager.CAnalysisFactory(project_dirs=[folder]))
    db = mgr.fAnalysisDb = analysisdb.CAnalysisDb(db_path)
    cache = scoperec.CInfoCacheImpl(mgr, mgr.fLocCache, kWritePriority)
    try:
        cache.SetScanNames([mgr.fPrimaryScanName, ":derived"], [mgr.fPrimaryScanName])
        mgr.fInfoCache = cache
        paths = SourceFiles(folder)
        out.write("%s: %d source files\n" % (folder, len(paths)))
        run = (run_class or CProjectScan)(cache, mgr.fPrimaryScanName, paths, out, **kwargs)
        run.Start()
        Pump(run.Busy)
        run.Progress(final=True)
        cache.WriteToDatabase()
        sample = Sample(cache, run)
        figures = {
            "files": run.fTotal, "scanned": len(run.fScanned), "read": len(run.fRead),
            "incomplete": len(run.fIncomplete), "scopes": run.fScopes, "facts": run.fFacts,
            "slices": run.fSlices, "per_file": {location.PathOf(k): v[:2]
                                                for k, v in run.fFileFacts.items()},
        }
    finally:
        cache.destroy()
        db.destroy()
        manager.DestroyAnalysisMgr()
        timeout.Reset()
    figures["seconds"] = time.monotonic() - start
    figures["db_bytes"] = os.path.getsize(db_path)
    Summary(figures, sample, out)
    return figures


def Sample(cache, run):
    """(path, [(scope name, record)]) of a file with at most 40 facts, from the cache:
    one with a class (an instance scope) if there is one, the one with the most facts
    among them; None when no file has any."""
    fitting = [(any(n.endswith(":") for n in v[2]), v[1], location.PathOf(loc), loc)
               for loc, v in run.fFileFacts.items() if 0 < v[1] <= 40]
    if not fitting:
        return None
    _, _, path, loc = max(fitting)
    recs = [(n, cache.GetPrimaryScopeRec(symrec.Scope(loc, n))) for n in run.fFileFacts[loc][2]]
    return path, [(n, r) for n, r in recs if r is not None]


def Summary(f, sample, out):
    out.write("files: %d (%d scanned, %d read back, %d left to scan again)\n" % (
        f["files"], f["scanned"], f["read"], f["incomplete"]))
    out.write("scopes: %d, facts (per-name entries): %d\n" % (f["scopes"], f["facts"]))
    out.write("time: %.2f s in %d idle slices; database: %d bytes\n" % (
        f["seconds"], f["slices"], f["db_bytes"]))
    if sample is None:
        return
    path, recs = sample
    out.write("facts of %s:\n" % path)
    for name, rec in recs:
        out.write("  %s\n" % (name or "<module>"))
        for key in sorted(rec.type_equivs):
            value = rec.type_equivs[key]
            text = value.decode("utf-8", "replace")
            out.write("    %-20s %s\n" % (key, text if len(text) <= 60 else text[:57] + "..."))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--work", default=kDefaultWork)
    parser.add_argument("folder", nargs="?")
    args = parser.parse_args(argv)
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    folder = os.path.abspath(args.folder) if args.folder else DefaultProject(work)
    if not os.path.isdir(folder):
        parser.error("not a folder: %s" % folder)
    try:
        Run(folder, os.path.join(work, "analysis.db"))
    except analysisdb.CAnalysisDbError as exc:
        parser.error("%s (remove it to start afresh)" % exc)


if __name__ == "__main__":
    main(sys.argv[1:])
