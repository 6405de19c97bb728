"""Scans a project folder into the analysis database: every Python file's scopes become
scope facts records in the facts cache and rows in the SQLite file, through the
stand-in analysis manager and the main loop, which this program pumps.

An idle callback scans whole files in slices of 0.05 s; the cache writes in its own
idle slices.  A second pass then runs the secondary scans of the files whose derived
facts the location cache wants, in the same slices: one whole-file secondary scanner per
file, the cache's needs-scan sets for that file passing through the scanner meanwhile,
and files whose primary records the inference engine found missing scanned first.  A
file whose derived scan is done at its current modification time is skipped.  A file whose primary scan the database already holds for its current
modification time is not scanned again: its records are read back and counted alike.
A file that cannot be scanned completely (unreadable, deleted or changed while it is
scanned) is left not done, so the next run scans it again; the summary names the first
few of them with the reason.

    projectscan.py [--work DIR] [FOLDER]

Without FOLDER it scans a copy of a few standard-library packages, made in DIR (by
default build/demo) on the first run, into DIR/analysis.db; a FOLDER's records go to a
database of its own, DIR/folders/<name>-<digest of its path>/analysis.db.  The sample
module demo/sample.py is scanned with the folder (copied into the default one at each
run, beside a FOLDER of one's own), and afterwards every name of its top level, and
every call and operator expression it holds, is resolved through the inference engine
and printed with the kind and place of what it can be.  Trouble with the database ends the program with one line naming it and exit
status 2.
"""
import argparse
import ast
import hashlib
import os
import shutil
import sqlite3
import sys
import time

from pysource import (_quickget, analysisdb, deducectx, deduceengine, manager, regionscan,
                      scoperec, symrec)
from zirkbase import location, timeout

HERE = os.path.dirname(os.path.abspath(__file__))
kDefaultWork = os.path.join(HERE, "..", "build", "demo")
kSample = os.path.join(HERE, "sample.py")
# The standard library's stubs (builtins, typing, ...) of the typeshed tree that the
# development root's python3-mypy ships: the factory's stub folder, read in place.
kTypeshedStdlib = "/usr/lib/python3/dist-packages/mypy/typeshed/stdlib"
kDefaultPackages = ("asyncio", "concurrent", "email", "http", "importlib", "json", "logging",
                    "unittest", "urllib", "xml", "xmlrpc")
kSlice = 0.05  # seconds of scanning per idle call
kScanPriority = timeout.PRIORITY_DEFAULT_IDLE
kWritePriority = timeout.PRIORITY_LOW_IDLE
kReadBatch = 1000  # scopes read at once when counting a file's records
kNamedProblems = 5  # files left to scan again that the summary names
kLogProgressSeconds = 5.0  # between progress lines when the output is no terminal
# The time one resolution of the demo may take: a first one may scan the stubs that it
# reaches (the builtins among them) on demand.
kResolveSeconds = 60.0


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


def CopySample(folder):
    """Copies the sample module into `folder` (its time kept, so that an unchanged sample
    is read back rather than scanned again); returns the copy's path."""
    path = os.path.join(folder, os.path.basename(kSample))
    shutil.copy2(kSample, path)
    return path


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


def StoredRecords(cache, loc, names):
    """The records of the scopes `names` of `loc` as the cache holds them, read from the
    database where it no longer keeps them in memory; in batches, the cache trimmed
    after each, so that its merged records stay within their limit."""
    recs = []
    for i in range(0, len(names), kReadBatch):
        recs.extend(cache.GetMultipleScopeRecs(
            loc, [symrec.Scope(loc, n) for n in names[i:i + kReadBatch]]))
        cache.Trim()
    return recs


def CountRecords(recs):
    """(scopes, facts) of a list of records, None items left out: facts are the
    per-name entries of the records."""
    recs = [r for r in recs if r is not None]
    return len(recs), sum(len(r.type_equivs) for r in recs)


class CProjectScan:
    """One run over the files of a folder against the cache `cache`."""

    def __init__(self, cache, scan_name, paths, out=sys.stdout, slice_seconds=kSlice,
                 derived=False):
        self.fCache = cache
        self.fDerived = derived  # run the secondary pass after the primary one
        self.fDerivedTodo = None      # locations for the secondary pass, once it starts
        self.fDerivedScanner = None   # the secondary scan in progress: (location, scanner)
        self.fDerivedDone = []        # locations whose secondary scan finished
        self.fDerivedSkipped = []     # locations whose derived scan was done already
        self.fDerivedFailed = {}      # location -> the error its secondary scan raised
        self.fDerivedRecords = 0      # scopes whose derived records the pass stored
        self.fOnDemand = []           # files with missing primary records, to scan first
        self.fOnDemandScanned = []
        self.fOnDemandScanner = None  # the scan on demand in progress: (location, scanner)
        self._fHandlers = []
        self.fSlice = slice_seconds
        self.fScanName = scan_name
        self.fOut = out
        self.fReadTodo = []    # locations whose records are still to be read back
        self.fTodo = []        # locations still to scan
        self.fScanner = None   # the scan in progress: (location, scanner, incomplete set)
        self.fScanned = []     # locations scanned completely
        self.fIncomplete = []  # locations whose scan was abandoned or left a scope out
        self.fProblems = {}    # location -> why it is left to scan again
        self.fRead = []        # locations whose records were read back
        self.fScopes = 0
        self.fFacts = 0
        self.fFileFacts = {}   # location -> (scopes, facts, scope names)
        self.fSlices = 0
        self._fLastProgress = 0.0
        self.fTotal = len(paths)
        self._Sort([location.CreateFromPath(p) for p in paths])
        # This loop plays the coordinator's part: the engine's requests go to the
        # stand-in, whose queue it reads.
        mgr = manager.GetAnalysisMgr()
        if mgr is not None:
            mgr.UseStandInPlanner()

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
        recs = StoredRecords(self.fCache, loc, names)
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

    def _PrimaryBusy(self):
        return bool(self.fReadTodo or self.fTodo) or self.fScanner is not None

    def Busy(self):
        if self._PrimaryBusy():
            return True
        return self.fDerived and (self.fDerivedTodo is None or bool(self.fDerivedTodo)
                                  or self.fDerivedScanner is not None or bool(self.fOnDemand)
                                  or self.fOnDemandScanner is not None)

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
        while self._PrimaryBusy():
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
        if self.fDerived and not self._PrimaryBusy() and _quickget.GetNowTime() < end:
            self._DerivedSlice(end)
        self.Progress()
        busy = self.Busy()
        if not busy:
            self._Disconnect()
        return busy

    # -----------------------------------------------------------------------
    # The secondary pass, playing the scan coordinator's part.

    def _StartDerived(self):
        """The files of the pass: those scanned or read back whose derived facts the
        location cache wants, less those whose derived scan is done at their current
        modification time."""
        mgr = manager.GetAnalysisMgr()
        mgr.CreateDeduceEngine()
        self.fDerivedName = mgr.fDerivedScanName
        wanted = [loc for loc in self.fScanned + self.fRead if mgr.fLocCache.WantDerivedInfo(loc)]
        mtimes = {loc: DiskMTime(loc) for loc in wanted}
        done = self.fCache.GetScansDoneForMultipleFiles(mtimes)
        self.fDerivedTodo = []
        for loc in wanted:
            scans = done.get(loc, ("", None))[0].split(",")
            if (self.fDerivedName in scans
                    and self.fCache.GetDiskModTimeUsed(loc) == mtimes[loc]):
                self.fDerivedSkipped.append(loc)
            else:
                self.fDerivedTodo.append(loc)
        self._fCounting = CCountingCache(self.fCache)
        self._fHandlers = [self.fCache.connect("needs-scan-added", self._CB_NeedsScanAdded)]

    def _Disconnect(self):
        handlers, self._fHandlers = self._fHandlers, []
        for handler in handlers:
            self.fCache.disconnect(handler)

    def _CB_NeedsScanAdded(self, cache, needs_scan, priority):
        """Scopes to scan again: those of the file in progress go through its scanner,
        which queues them itself; missing primary records are scanned before the next
        step, and other files' derived scans join the pass unless they ran in it."""
        needs_scan = set(needs_scan)
        if self.fDerivedScanner is not None:
            needs_scan = self.fDerivedScanner[1].FilterNeedsScan(needs_scan)
        self._Queue(needs_scan)

    def _Queue(self, pairs):
        active = self.fDerivedScanner and self.fDerivedScanner[0]
        for scope, scan_name in pairs:
            loc = scope.loc
            if scan_name == self.fScanName:
                if (loc not in self.fOnDemand and loc not in self.fOnDemandScanned
                        and not (self.fOnDemandScanner and self.fOnDemandScanner[0] == loc)):
                    self.fOnDemand.append(loc)
            elif (scan_name == self.fDerivedName and loc != active
                  and loc not in self.fDerivedTodo and loc not in self.fDerivedDone
                  and loc not in self.fDerivedFailed
                  and manager.GetAnalysisMgr().fLocCache.WantDerivedInfo(loc)):
                self.fDerivedTodo.append(loc)

    def _ScanOnDemand(self, end):
        """Scans the files the engine queued for want of their primary records (the
        coordinator's queue, then the cache's sets); False when time ran out first."""
        planner = manager.GetAnalysisMgr().fScanPlanner
        queued = getattr(planner, "fQueued", None)
        if queued:
            pairs = set(queued)
            queued.clear()
            self._Queue(pairs)
        # A file larger than a slice (the builtins stub) goes on in the next slice: an
        # abandoned scan stored nothing, and every inference that reached the file came
        # back incomplete for the rest of the pass.
        while self.fOnDemand or self.fOnDemandScanner is not None:
            if self.fOnDemandScanner is None:
                loc = self.fOnDemand.pop(0)
                self.fOnDemandScanner = (loc, regionscan.CWholeFilePrimaryScanner(
                    loc, self.fScanName, set()))
            loc, scanner = self.fOnDemandScanner
            try:
                if not self._Current(loc, scanner):
                    scanner.AbandonScan()
                state = scanner.Scan(end)
            except BaseException:
                self.fOnDemandScanner = None
                scanner.destroy()
                raise
            if state is regionscan.kTimedOut:
                return False
            self.fOnDemandScanner = None
            scanner.destroy()
            self.fOnDemandScanned.append(loc)
            if _quickget.GetNowTime() >= end:
                return False
        return True

    def _DerivedSlice(self, end):
        """Secondary scans until `end`, file after file."""
        if self.fDerivedTodo is None:
            self._StartDerived()
        while self._ScanOnDemand(end):
            if self.fDerivedScanner is None:
                if not self.fDerivedTodo:
                    return
                loc = self.fDerivedTodo.pop(0)
                # The scanner takes its cache from the manager when it is made.
                mgr = manager.GetAnalysisMgr()
                mgr.fInfoCache = self._fCounting
                try:
                    self.fDerivedScanner = (loc, regionscan.CWholeFileSecondaryScanner(
                        loc, self.fDerivedName, None))
                finally:
                    mgr.fInfoCache = self.fCache
            loc, scanner = self.fDerivedScanner
            try:
                state = scanner.Scan(end)
            except Exception as exc:  # the coordinator drops a failing item the same way
                state = None
                self.fDerivedFailed[loc] = "%s: %s" % (exc.__class__.__name__, exc)
            if state is regionscan.kTimedOut:
                return
            self.fDerivedScanner = None
            scanner.destroy()
            if state is not None:
                self.fDerivedDone.append(loc)
            self.fDerivedRecords = self._fCounting.fRecords
            if _quickget.GetNowTime() >= end:
                return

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
            self.fProblems[loc] = ProblemOf(loc, state, incomplete)
            return
        # What was stored: the records of a file scanned over several slices may already
        # be trimmed from memory, and are read back from the database.
        names = sorted(scanner._fAllScopeNames)
        recs = StoredRecords(self.fCache, loc, names)
        self.fScanned.append(loc)
        self._Count(loc, names, recs)

    def Progress(self, final=False):
        """The progress line: rewritten in place on a terminal, else a plain line every
        few seconds (a log keeps each)."""
        isatty = getattr(self.fOut, "isatty", lambda: False)()
        now = time.monotonic()
        if not final and now - self._fLastProgress < (0.2 if isatty else kLogProgressSeconds):
            return
        self._fLastProgress = now
        done = len(self.fScanned) + len(self.fIncomplete) + len(self.fRead)
        second = ""
        if self.fDerived and self.fDerivedTodo is not None:
            total = (len(self.fDerivedTodo) + len(self.fDerivedDone) + len(self.fDerivedFailed)
                     + len(self.fDerivedSkipped) + (self.fDerivedScanner is not None))
            second = "; derived %d/%d files, %d derived records" % (
                len(self.fDerivedDone) + len(self.fDerivedSkipped) + len(self.fDerivedFailed),
                total, self.fDerivedRecords)
        self.fOut.write("%s  %d/%d files, %d scopes, %d facts%s%s" % (
            "\r" if isatty else "", done, self.fTotal, self.fScopes, self.fFacts, second,
            "\n" if final or not isatty else ""))
        self.fOut.flush()


# The kinds of derived facts the secondary scans store, as the summary counts them.
kDerivedFactKinds = ("call arguments", "attributes", "specialised", "names")


def DerivedFactKind(rec, name, value, inst):
    """The kind of one derived fact: a call's argument under a parameter, an attribute
    set from elsewhere (on an instance, or on a class's scopes), a specialised generic
    hint, else a global or nonlocal name."""
    if name.startswith(symrec.kArgPrefixStr) and name[len(symrec.kArgPrefixStr):].isdigit():
        return "call arguments"
    if value.startswith(symrec.kInferredTypeHintPrefix):
        return "specialised"
    if inst or rec.key.for_scope.name.endswith(":") or rec.scope_kind == symrec.kClassKind:
        return "attributes"
    return "names"


class CCountingCache(scoperec.CInfoCache):
    """The facts cache as the secondary scanners reach it, counting the derived records
    they store; every call goes to the cache `cache`."""

    def __init__(self, cache):
        super().__init__()
        self._fCache = cache
        self.fLocCache = cache.fLocCache
        self.fRecords = 0
        self.fFactKinds = dict.fromkeys(kDerivedFactKinds, 0)

    def AddScopeRecListForSingleScan(self, scanned_scope, scan_name, scope_rec_list,
                                     allow_write=False):
        self._Stored(scanned_scope, scope_rec_list)
        return self._fCache.AddScopeRecListForSingleScan(scanned_scope, scan_name,
                                                         scope_rec_list, allow_write)

    def _Stored(self, scanned_scope, scope_rec_list):
        self.fRecords += len(scope_rec_list)
        for rec in scope_rec_list:
            for name, value in (rec.type_equivs or {}).items():
                self.fFactKinds[DerivedFactKind(rec, name, value, False)] += 1
            for name, value in (rec.inst_type_equivs or {}).items():
                self.fFactKinds[DerivedFactKind(rec, name, value, True)] += 1

    def GetScopeRec(self, scope, merge_secondary=True, needs_scan_set=None):
        return self._fCache.GetScopeRec(scope, merge_secondary, needs_scan_set)

    def CountScopeRecRecords(self, scope, merge_secondary=True):
        return self._fCache.CountScopeRecRecords(scope, merge_secondary)

    def GetDiskModTimeUsed(self, loc, read_if_needed=True):
        return self._fCache.GetDiskModTimeUsed(loc, read_if_needed)

    def FinishedWithScans(self, scope, scan_name):
        return self._fCache.FinishedWithScans(scope, scan_name)

    def Trim(self):
        return self._fCache.Trim()

    def BeginDeferScopesModified(self):
        return self._fCache.BeginDeferScopesModified()

    def FlushScopesModified(self):
        return self._fCache.FlushScopesModified()

    def ChangeScansDone(self, loc, scan_name, done, mtime):
        return self._fCache.ChangeScansDone(loc, scan_name, done, mtime)

    def WriteToDatabase(self, loc_seq=None, max_time=None):
        return self._fCache.WriteToDatabase(loc_seq, max_time)


def ProblemOf(loc, state, incomplete):
    """Why the file at `loc` is left to scan again: the reason it cannot be read, else
    what happened to its scan."""
    path = location.PathOf(loc)
    try:
        with open(path, "rb") as f:
            f.read(1)
    except OSError as exc:
        return exc.strerror or exc.__class__.__name__
    if state is not regionscan.kFinishedScanning:
        return "changed or gone while it was scanned"
    if incomplete:
        return "scopes left incomplete: %s" % ", ".join(sorted(incomplete)[:3])
    return "changed while it was scanned"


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


def Run(folder, db_path, out=None, run_class=None, sample=None, **kwargs):
    """Scans (or reads back) every source file of `folder` into the database at
    `db_path`, with the module `sample` when given, whose top-level names are then
    resolved; returns the finished CProjectScan's figures as a dict ("resolved": the
    resolutions, "attributes": those of a few attributes of them, "calls": those of
    the sample's call and operator expressions, "classes": the bases and type
    variables of its classes, all None without a sample).  Writes to `out`, by default
    the standard output of the time of the call."""
    out = sys.stdout if out is None else out
    timeout.Reset()
    start = time.monotonic()
    # The stub folder gives the engine its builtins: without their location nothing
    # resolves.
    mgr = manager.CreateAnalysisMgr(manager.CAnalysisFactory(project_dirs=[folder],
                                                             stubs=[kTypeshedStdlib]))
    try:
        db = mgr.fAnalysisDb = analysisdb.CAnalysisDb(db_path)
    except BaseException:
        manager.DestroyAnalysisMgr()
        timeout.Reset()
        raise
    cache = scoperec.CInfoCacheImpl(mgr, mgr.fLocCache, kWritePriority)
    failed = True
    try:
        cache.SetScanNames([mgr.fPrimaryScanName, mgr.fDerivedScanName], [mgr.fPrimaryScanName])
        mgr.fInfoCache = cache
        paths = SourceFiles(folder)
        out.write("%s: %d source files\n" % (folder, len(paths)))
        if sample is not None:
            sample = os.path.abspath(sample)
            if sample not in paths:
                out.write("  and beside them the sample %s\n" % sample)
                paths.append(sample)
        run = (run_class or CProjectScan)(cache, mgr.fPrimaryScanName, paths, out, **kwargs)
        run.Start()
        Pump(run.Busy)
        run.Progress(final=True)
        resolved = None if sample is None else Resolutions(mgr, sample)
        cache.WriteToDatabase()
        facts_sample = Sample(cache, run)
        figures = {
            "files": run.fTotal, "scanned": len(run.fScanned), "read": len(run.fRead),
            "incomplete": len(run.fIncomplete), "scopes": run.fScopes, "facts": run.fFacts,
            "slices": run.fSlices, "per_file": {location.PathOf(k): v[:2]
                                                for k, v in run.fFileFacts.items()},
            "problems": sorted((location.PathOf(k), v) for k, v in run.fProblems.items()),
            "resolved": None if resolved is None else resolved[0],
            "attributes": None if resolved is None else resolved[1],
            "calls": None if resolved is None else resolved[2],
            "classes": None if resolved is None else resolved[3],
            "derived": None if not run.fDerived else {
                "done": len(run.fDerivedDone), "skipped": len(run.fDerivedSkipped),
                "failed": dict(run.fDerivedFailed), "records": run.fDerivedRecords,
                "on_demand": len(run.fOnDemandScanned),
                "kinds": dict(getattr(run, "_fCounting", None) and run._fCounting.fFactKinds
                              or dict.fromkeys(kDerivedFactKinds, 0))},
        }
        failed = False
    finally:
        # After a failed write the first error is the one to report.
        try:
            cache.destroy()
            db.destroy()
        except (sqlite3.Error, OSError):
            if not failed:
                raise
        finally:
            manager.DestroyAnalysisMgr()
            timeout.Reset()
    figures["seconds"] = time.monotonic() - start
    figures["db_bytes"] = os.path.getsize(db_path)
    Summary(figures, facts_sample, out)
    if resolved is not None:
        ShowResolutions(sample, folder, resolved, out)
    return figures


# The words for the kinds of resolved records.
kKindWords = {symrec.kClassKind: "class", symrec.kFunctionKind: "def",
              symrec.kMethodKind: "method", symrec.kUnboundMethodKind: "unbound method",
              symrec.kModuleKind: "module", symrec.kTypedLiteralKind: "typed literal",
              symrec.kInstanceKind: "instance", symrec.kBuiltinClassKind: "builtin class",
              symrec.kBuiltinModuleKind: "builtin module",
              symrec.kTypingModuleKind: "typing module",
              symrec.kTypeParameterKind: "type parameter",
              symrec.kGenericTypeAliasKind: "generic alias"}


# How many attributes of each class or module the demo resolves.
kAttributesEach = 3


def Resolutions(mgr, path):
    """([(name, [(kind, what, path, scope name)], reason incomplete or None)] for every
    name in the top-level record of the module at `path`, in name order: the records
    the engine resolves it to, sorted; the same for the first few public attributes,
    as "name.attribute", of each of those names that resolves to a class or a module;
    and the same for each call and operator expression of the module, in source order,
    as "text" at the top level and "scope: text" in a def or class.  `what` is the name
    a class or def defines, the class of a typed literal or instance, else the
    record's entry."""
    engine = mgr.CreateDeduceEngine()
    loc = location.CreateFromPath(path)
    rec = ScopeRecOf(engine, symrec.Scope(loc, ""))
    if rec is None:
        return [], [], [], []
    found, attributes = [], []
    for name in sorted(n for n in rec.type_equivs if n.isidentifier()):
        records, reason, result = Resolved(engine, loc, name)
        found.append((name, records, reason))
        for attr in AttributeNames(engine, result):
            attributes.append((name + "." + attr,) + Resolved(engine, loc, name + "." + attr)[:2])
    calls = []
    for scope_name, text, operator in CallsAndOperators(path):
        label = text if not scope_name else "%s: %s" % (Unindexed(scope_name), text)
        how = ResolvedNode if operator else Resolved
        calls.append((label,) + how(engine, loc, text, scope_name)[:2])
    classes = [ClassDetails(engine, loc, r[1]) for _, records, _ in found for r in records
               if r[0] == "class" and r[2] == path]
    return found, attributes, calls, sorted(set(classes))


def ClassDetails(engine, loc, scope_name):
    """(class name, ((base text, base scope name or None), ...), type variables, note) of
    the class `scope_name` of `loc`, from the engine's details store; the note says why
    there are none."""
    ctx = engine.NewContext(end_time=_quickget.GetNowTime() + kResolveSeconds)
    try:
        details = engine._fDetailsStore.GetDetails(symrec.Scope(loc, scope_name), ctx)
        reason = ctx.fReasonIncomplete if ctx.fIncomplete else None
    except NotImplementedError as exc:
        details, reason = None, str(exc)
    finally:
        ctx.Done()
    if details is None:
        return Unindexed(scope_name), (), (), reason or "no details"
    bases = tuple((text, None if base is None else base.fDefinedScopeName)
                  for text, base in details.fImmediateBaseList)
    return Unindexed(scope_name), bases, tuple(details.GetOrderedTypeVars(loc)), reason


# The expressions the demo infers besides names: calls and operators.
kCallOrOperator = (ast.Call, ast.BinOp, ast.UnaryOp, ast.Compare, ast.BoolOp)


def CallsAndOperators(path):
    """(scope name, text, whether an operator expression) of the outermost call and
    operator expressions of the module at `path` (a call within an operand or an
    argument is part of its expression), in source order, each in the scope of its
    innermost def or class; none when the file does not parse."""
    try:
        with open(path, "rb") as f:
            data = f.read()
        tree = ast.parse(data)
        src = data.decode("utf-8")
    except (SyntaxError, ValueError, OSError):
        return []
    found = []

    def walk(nodes, scope, seen):
        for node in nodes:
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                # Decorators, bases and defaults are read where the statement stands.
                args = getattr(node, "args", None)
                walk(node.decorator_list + getattr(node, "bases", []) +
                     (args.defaults + [d for d in args.kw_defaults if d] if args else []),
                     scope, seen)
                index = seen[node.name] = seen.get(node.name, -1) + 1
                walk(node.body, "%s%s|%d|" % (scope + "." if scope else "", node.name, index), {})
            elif isinstance(node, kCallOrOperator):
                found.append((scope, ast.get_source_segment(src, node),
                              not isinstance(node, ast.Call)))
            elif not isinstance(node, ast.Lambda):
                walk(ast.iter_child_nodes(node), scope, seen)

    walk(tree.body, "", {})
    return found


def Unindexed(scope_name):
    """A scope name without the index of each part among the definitions of its name."""
    return ".".join(part.split("|")[0] for part in scope_name.split("."))


def ScopeRecOf(engine, scope):
    ctx = engine.NewContext(end_time=_quickget.GetNowTime() + kResolveSeconds)
    try:
        return engine.GetScopeRec(scope, ctx)
    finally:
        ctx.Done()


def Resolved(engine, loc, text, scope_name=""):
    """(sorted described records, reason incomplete or None, result) of `text` in the
    scope `scope_name` (by default the module's) of `loc`."""
    ctx = engine.NewContext(end_time=_quickget.GetNowTime() + kResolveSeconds)
    try:
        result = engine.ResolveToResult(symrec.FullyScopedName(loc, scope_name, text), ctx)
        reason = ctx.fReasonIncomplete if ctx.fIncomplete else None
    finally:
        ctx.Done()
    return sorted(Described(r) for r in result.resolved), reason, result


def ResolvedNode(engine, loc, text, scope_name):
    """Resolved for an operator expression: the engine reads one by its parse node (as
    text, "a | b" would be the union of the two), within the expression as a whole."""
    ctx = engine.NewContext(end_time=_quickget.GetNowTime() + kResolveSeconds)
    try:
        ctx.SetWholeExpr(symrec.FullyScopedName(loc, scope_name, text), False)
        node = deduceengine.ParseTextToNode(text)
        result = (deducectx.ResolveResult(frozenset(), None) if node is None else
                  engine._ResolveNode(node, symrec.Scope(loc, scope_name), ctx))
        reason = ctx.fReasonIncomplete if ctx.fIncomplete else None
    finally:
        ctx.Done()
    return sorted(Described(r) for r in result.resolved), reason, result


def AttributeNames(engine, result):
    """The first public names, sorted, defined in the body of the classes and modules
    of `result`."""
    names = set()
    for r in result.resolved:
        if r.IsClass():
            scope = symrec.Scope(r.loc, r.GetDefinedScopeName())
        elif r.kind == symrec.kModuleKind:
            scope = symrec.Scope(r.loc, "")
        else:
            continue
        rec = ScopeRecOf(engine, scope)
        if rec is not None:
            names |= {n for n, info in rec.type_equivs.items() if Defines(n, info)}
    return sorted(names)[:kAttributesEach]


def Defines(name, info):
    """Whether a body's entry `info` for `name` is a public name it defines (the entry
    has a definition, not only reads; not the pseudo-names of return and yield)."""
    return (name.isidentifier() and not name.startswith("_") and
            name not in ("return", "yield") and b":n" in info)


def Described(rec):
    """(kind, what, path, scope name) of a resolved record."""
    kind = kKindWords.get(rec.kind, "entry")
    if rec.IsClass() or rec.IsDef():
        what = rec.GetDefinedScopeName() or ""
    elif rec.kind == symrec.kTypedLiteralKind:
        what = symrec.packedops.UnpackTypedLiteral(rec.ibytes)[0]
    elif rec.kind == symrec.kInstanceKind:
        what = rec.GetClassNameOfInstance() or ""
    elif rec.kind == symrec.kModuleKind:
        what = ""
    else:
        what = rec.ibytes.decode("utf-8", "replace")
    path = location.PathOf(rec.loc) if rec.loc is not None else ""
    return kind, what, path, rec.scope_name


def ShowResolutions(sample, folder, resolved, out):
    names, attributes, calls, classes = resolved
    out.write("top-level names of %s resolved (kind, what, where):\n" % sample)
    ShowResolved(names, folder, out)
    out.write("attributes of them resolved (kind, what, where):\n")
    ShowResolved(attributes, folder, out)
    out.write("calls and operators of it inferred (kind, what, where):\n")
    ShowResolved(calls, folder, out)
    out.write("classes of it (bases as written -> the class, type variables):\n")
    for name, bases, typevars, note in classes:
        shown = ", ".join("%s -> %s" % (text, base or "unresolved") for text, base in bases)
        out.write("  %-16s bases: %-30s type variables: %s%s\n" % (
            name, shown or "none", ", ".join(typevars) or "none",
            "  (%s)" % note if note else ""))


def ShowResolved(resolved, folder, out):
    for name, records, reason in resolved:
        note = "  (incomplete: %s)" % reason if reason else ""
        if not records:
            out.write("  %-16s nothing%s\n" % (name, note))
        for i, (kind, what, path, scope_name) in enumerate(records):
            where = Shortened(path, folder) + (":" + scope_name if scope_name else "")
            first = i == 0
            out.write("  %-16s %-28s %s%s\n" % (name if first else "", (kind + " " + what).strip(),
                                              where, note if first else ""))


def Shortened(path, folder):
    """`path` relative to the project folder or to the stub folder when below one."""
    for top, label in ((folder, ""), (kTypeshedStdlib, "typeshed/")):
        if path.startswith(top.rstrip(os.sep) + os.sep):
            return label + os.path.relpath(path, top)
    return path


def Sample(cache, run):
    """(path, [(scope name, record)]) of a file with at most 40 facts, from the cache:
    one with a class (an instance scope) if there is one, the one with the most facts
    among them; None when no file has any."""
    fitting = [(any(n.endswith(":") for n in v[2]), v[1], location.PathOf(loc), loc)
               for loc, v in run.fFileFacts.items() if 0 < v[1] <= 40]
    if not fitting:
        return None
    _, _, path, loc = max(fitting)
    names = run.fFileFacts[loc][2]
    recs = zip(names, StoredRecords(cache, loc, names))
    return path, [(n, r) for n, r in recs if r is not None]


def Summary(f, sample, out):
    out.write("files: %d (%d scanned, %d read back, %d left to scan again)\n" % (
        f["files"], f["scanned"], f["read"], f["incomplete"]))
    problems = f.get("problems", [])
    for path, reason in problems[:kNamedProblems]:
        out.write("  left to scan again: %s: %s\n" % (path, reason))
    if len(problems) > kNamedProblems:
        out.write("  ... and %d more\n" % (len(problems) - kNamedProblems))
    out.write("scopes: %d, facts (per-name entries): %d\n" % (f["scopes"], f["facts"]))
    derived = f.get("derived")
    if derived is not None:
        out.write("secondary scans: %d files (%d done before), %d derived records, %d files "
                  "scanned for missing records\n" % (derived["done"], derived["skipped"],
                                                      derived["records"], derived["on_demand"]))
        out.write("  derived facts: %s\n" % ", ".join(
            "%d %s" % (derived["kinds"][kind], kind) for kind in kDerivedFactKinds))
        for path, reason in sorted(derived["failed"].items())[:kNamedProblems]:
            out.write("  secondary scan failed: %s: %s\n" % (location.PathOf(path), reason))
    out.write("time: %.2f s in %d idle slices; database: %d bytes\n" % (
        f["seconds"], f["slices"], f["db_bytes"]))
    if sample is None:
        return
    path, recs = sample
    out.write("facts of %s:\n" % path)
    out.write("  (each entry \":<kind><text>\", \";\" between entries: :n set on a line, "
              ":c a class, :d a def, :t a typed literal, :g read on a line, :L logical line, "
              ":s in a scope, :C called; '' a string not shown)\n")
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
    if args.folder and not os.path.isdir(args.folder):
        parser.error("not a folder: %s" % os.path.abspath(args.folder))
    try:
        db_path = DatabasePath(work, args.folder and os.path.abspath(args.folder))
        os.makedirs(os.path.dirname(db_path), exist_ok=True)
        if args.folder:
            folder, sample = os.path.abspath(args.folder), kSample
        else:
            folder = DefaultProject(work)
            sample = CopySample(folder)
        Run(folder, db_path, sample=sample, derived=True)
    except analysisdb.CAnalysisDbError as exc:
        Fail("%s (remove it to start afresh)" % exc)
    except sqlite3.DatabaseError as exc:
        if isinstance(exc, sqlite3.OperationalError) and not IsDamage(exc):
            Fail("cannot write the database %s: %s (make its folder writable, or choose "
                 "another with --work)" % (db_path, exc))
        Fail("the database %s is damaged: %s (remove it to start afresh)" % (db_path, exc))
    except OSError as exc:
        Fail("cannot use the work folder %s: %s (choose another with --work)" % (
            work, exc.strerror or exc))


def DatabasePath(work, folder):
    """The database of the scan of `folder` (None: the default project) under `work`."""
    if not folder:
        return os.path.join(work, "analysis.db")
    digest = hashlib.sha1(folder.encode("utf-8", "surrogateescape")).hexdigest()[:10]
    name = "%s-%s" % (os.path.basename(folder.rstrip(os.sep)) or "root", digest)
    return os.path.join(work, "folders", name, "analysis.db")


def IsDamage(exc):
    """True for an SQLite error that tells of a damaged file rather than of access."""
    text = str(exc).lower()
    return "malformed" in text or "not a database" in text or "corrupt" in text


def Fail(message):
    sys.stderr.write("projectscan: %s\n" % message)
    sys.exit(2)


if __name__ == "__main__":
    main(sys.argv[1:])
