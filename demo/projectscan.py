"""Scans a project folder into the analysis database through the scan coordinator:
every Python file's scopes become scope facts records in the facts cache and rows in
the SQLite file, through the stand-in environment and the main loop, which this
program pumps.

The sample module is made the active document, every file of the folder is offered to
the manager's coordinator, and the main loop runs until its burst ends: the basic
modules, the active file and the rest in that order, imports followed, derived scans
after the primary ones, each idle slice 0.05 s, the cache writing in its own slices.  A
progress line follows the coordinator's status; the summary counts the folder's files
scanned, found current and left to scan again (named, with the reason, for the first
few), the other files the imports reached, scopes, facts, derived scans, items given
up, time, the longest main-loop call and its 99th percentile, and the database size.
Every name of the sample's top level, and every call and operator expression it holds,
is then resolved through the inference engine and printed with the kind and place of
what it can be.  A second run over the database, as after a restart, finds every file
current; then one function of the sample is edited in its editor buffer, the scopes the
change finder reports changed are queued, and the scans that ran are listed.  Each
run ends with what the editor would answer over the scanned folder (demo/answers.py:
completions at the sample's cursors, a symbol search beside grep's count), the second
before its edit.  With --helper the coordinator hands the whole-file scans of the files
no editor holds to the analysis helper process, a child interpreter writing the same
database, whose rows the parent reads back.

`CProjectScan` drives the whole-file scanners itself in the same slices, with a
secondary pass: the benchmark's peer of the coordinator, and the scanned folders of the
inference tests.

    projectscan.py [--work DIR] [--helper] [FOLDER]

Without FOLDER it scans a copy of a few standard-library packages, made in DIR (by
default build/demo) on the first run, into DIR/analysis.db; a FOLDER's records go to a
database of its own, DIR/folders/<name>-<digest of its path>/analysis.db.  The sample
module demo/sample.py is scanned with the folder (copied into the default one at each
run, beside a FOLDER of one's own).  Trouble with the database ends the program with one
line naming it and exit status 2.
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

import answers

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
    unreadable = UnreadableReason(location.PathOf(loc))
    if unreadable:
        return unreadable
    if state is not regionscan.kFinishedScanning:
        return "changed or gone while it was scanned"
    if incomplete:
        return "scopes left incomplete: %s" % ", ".join(sorted(incomplete)[:3])
    return "changed while it was scanned"


def UnreadableReason(path):
    """Why the file at `path` cannot be read, or None."""
    try:
        with open(path, "rb") as f:
            f.read(1)
    except OSError as exc:
        return exc.strerror or exc.__class__.__name__
    return None


def Pump(busy, durations=None, on_turn=None):
    """Runs the main loop until `busy()` is false and the loop has nothing left; the
    loop's clock follows the wall clock, so the cache's write timeout fires in time.
    `durations` (a list) gets (callback name, seconds) of every call the loop made;
    `on_turn` is called after each idle turn."""
    last = time.monotonic()
    while busy() or timeout.PendingIdle() or timeout.PendingTimeouts():
        ran = timeout.RunIdleTurn()
        if durations is not None:
            durations.extend(timeout.gDurations)
            timeout.gDurations.clear()
        if not ran:
            # Only timeouts left: let their time pass.
            timeout.AdvanceClock(500)
            last = time.monotonic()
            continue
        if on_turn is not None:
            on_turn()
        now = time.monotonic()
        timeout.AdvanceClock(int((now - last) * 1000))
        last = now


def Percentile(values, fraction):
    """The value below which `fraction` of `values` lie (nearest rank); 0.0 for none."""
    if not values:
        return 0.0
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, int(round(fraction * len(ordered))) - 1))]


class CDemoEnv:
    """The stand-in environment of one run: the manager over the folder and the stubs,
    the facts cache over the database at `db_path`, the inference engine and the scan
    coordinator, the manager's own; `fEnded` counts the coordinator's "end"."""

    def __init__(self, folder, db_path, helper=False):
        timeout.Reset()
        # The stub folder gives the engine its builtins: without their location nothing
        # resolves.
        self.fMgr = manager.CreateAnalysisMgr(manager.CAnalysisFactory(
            project_dirs=[folder], stubs=[kTypeshedStdlib]))
        self.fDbPath = db_path
        self.fCache = None
        self.fEditors = []
        try:
            self.fDb = self.fMgr.fAnalysisDb = analysisdb.CAnalysisDb(db_path)
        except BaseException:
            manager.DestroyAnalysisMgr()
            timeout.Reset()
            raise
        mgr = self.fMgr
        self.fCache = scoperec.CInfoCacheImpl(mgr, mgr.fLocCache, kWritePriority)
        self.fCache.SetScanNames([mgr.fPrimaryScanName, mgr.fDerivedScanName],
                                 [mgr.fPrimaryScanName])
        mgr.fInfoCache = self.fCache
        # The engine first: the coordinator builds instance records through it.
        mgr.CreateDeduceEngine()
        self.fPlanner = mgr.fScanPlanner
        # Derived scans after the primary ones.
        self.fPlanner._fScanQueue.SetScansToOrder({mgr.fPrimaryScanName: 0,
                                                   mgr.fDerivedScanName: 1})
        self.fEnded = 0
        self.fPlanner.connect("end", self._CB_End)
        self.fProxy = None
        self.fHanded = set()  # the files handed to the helper process
        if helper:
            self._StartHelper()

    def _StartHelper(self):
        from pysource import helperproc
        self.fProxy = proxy = helperproc.StartHelperProcess(self.fMgr)
        send = proxy.AddPairsToPrimaryQueue

        def Counted(pairs, first, callback=None):
            self.fHanded.update(loc for loc, _ in pairs)
            return send(pairs, first, callback)

        proxy.AddPairsToPrimaryQueue = Counted
        if not proxy.WaitReady():
            raise OSError("the analysis helper process did not start")

    def _CB_End(self, *args):
        self.fEnded += 1

    def Open(self, path):
        """An editor of the file at `path`, read."""
        from zirkutils import editor
        ed = editor.CEditor(location.CreateFromPath(path), self.fMgr)
        self.fEditors.append(ed)
        ed.Read()
        return ed

    def PumpUntilEnd(self, durations=None, on_turn=None):
        """Runs the main loop until the coordinator's burst ends and the cache's writes
        are done."""
        ended = self.fEnded
        proxy = self.fProxy
        # The planner may end its burst while the helper process still works for it.
        busy = lambda: ((self.fEnded == ended and self.fPlanner._fIdleProcId is not None)
                        or (proxy is not None and proxy.Busy()))
        Pump(busy, durations, on_turn)

    def Close(self, failed=False):
        # After a failed write the first error is the one to report.
        try:
            for ed in self.fEditors:
                ed.destroy()
            if self.fProxy is not None:
                from pysource import helperproc
                helperproc.StopHelperProcess(self.fMgr)
            planner = self.fMgr.fScanPlanner
            planner.Quitting()
            planner.destroy()
            if self.fCache is not None:
                self.fCache.destroy()
            self.fDb.destroy()
        except (sqlite3.Error, OSError):
            if not failed:
                raise
        finally:
            manager.DestroyAnalysisMgr()
            timeout.Reset()


class CStatusLine:
    """The progress line from the coordinator's "scan-status-update": the files queued
    per scan and priority, those waiting for data, and the offered files done;
    rewritten in place on a terminal, else a plain line every few seconds."""

    def __init__(self, env, locs, out):
        self.fEnv = env
        self.fLocs = set(locs)
        self.fOut = out
        self.fLast = 0.0
        self.fStatus = None
        self._fHandler = env.fPlanner.connect("scan-status-update", self._CB_Status)

    def _CB_Status(self, planner, status):
        self.fStatus = status
        self.Show()

    def Show(self, final=False):
        isatty = getattr(self.fOut, "isatty", lambda: False)()
        now = time.monotonic()
        if not final and now - self.fLast < (0.2 if isatty else kLogProgressSeconds):
            return
        self.fLast = now
        queued = ", ".join("%s p%d: %d" % (q.scan_name, q.priority, q.file_count)
                           for q in (self.fStatus.queue_status_list if self.fStatus else ())
                           if q.file_count) or "nothing"
        waiting = self.fStatus.waiting_count if self.fStatus else 0
        # Files whose derived scan, the last of a file's, completed; at the end, those
        # recorded done.
        done = len(self.fLocs & self.fEnv.fPlanner._CScanPlanner__fCompletedLocs)
        if final:
            done = len(DoneLocs(self.fEnv, self.fLocs))
        self.fOut.write("%s  %d/%d files, queued %s, %d waiting%s" % (
            "\r" if isatty else "", done, len(self.fLocs), queued, waiting,
            "\n" if final or not isatty else ""))
        self.fOut.flush()

    def Disconnect(self):
        self.fEnv.fPlanner.disconnect(self._fHandler)


def DoneLocs(env, locs):
    """The locations of `locs` whose primary scan the cache records done at the file's
    current modification time."""
    mtimes = {loc: DiskMTime(loc) for loc in locs}
    done = env.fCache.GetScansDoneForMultipleFiles(mtimes)
    primary = env.fMgr.fPrimaryScanName
    return {loc for loc in locs
            if primary in done.get(loc, ("", None))[0].split(",")
            and env.fCache.GetDiskModTimeUsed(loc) == mtimes[loc]}


def ScanFolder(env, paths, active, out, on_turn=None):
    """The coordinator's burst over the files `paths`: `active` (a path or None) the
    active document, every file offered, the main loop pumped until "end".  Returns
    the run's figures."""
    planner = env.fPlanner
    locs = [location.CreateFromPath(p) for p in paths]
    start = time.monotonic()
    if active is not None:
        from zirkutils import editor
        ed = env.Open(active)
        editor.ShowEditors(planner, ed, [ed])
    status = CStatusLine(env, locs, out)
    durations = []
    try:
        planner.AddScopesToPrimaryQueue([symrec.WildcardScope(loc) for loc in locs], False)
        env.PumpUntilEnd(durations, on_turn)
        status.Show(final=True)
    finally:
        status.Disconnect()
    return dict(Figures(env, locs, durations), seconds=time.monotonic() - start)


def Figures(env, locs, durations):
    """The figures of a burst over the offered locations `locs`: files scanned, found
    current and left to scan again, the stored scopes and facts of those done, the
    scans given up, the other files scanned, the derived scans and the main loop's
    calls."""
    primary, derived = env.fMgr.fPrimaryScanName, env.fMgr.fDerivedScanName
    completed = env.fPlanner._fScanTripleCompletedCount
    ran = {scope.loc for (scope, scan), n in completed.items() if n and scan == primary}
    offered = set(locs)
    done = DoneLocs(env, locs)
    f = {"files": len(locs), "scanned": 0, "read": 0, "incomplete": 0, "scopes": 0,
         "facts": 0, "per_file": {}, "problems": []}
    for loc in locs:
        names = sorted(env.fCache.GetAllScopeNames(loc, True)) if loc in done else []
        recs = StoredRecords(env.fCache, loc, names)
        path = location.PathOf(loc)
        if not names or None in recs:
            f["incomplete"] += 1
            f["problems"].append((path, UnreadableReason(path)
                                  or "not recorded done at its current time"))
            continue
        f["scanned" if loc in ran else "read"] += 1
        scopes, facts = CountRecords(recs)
        f["per_file"][path] = (scopes, facts)
        f["scopes"] += scopes
        f["facts"] += facts
    f["problems"].sort()
    f["others"] = len(ran - offered)
    f["given_up"] = sum(1 for n in env.fPlanner._fScanFailureCounts.values()
                        if n >= kFailureLimit)
    f["derived"] = {"done": len({scope.loc for (scope, scan), n in completed.items()
                                 if n and scan == derived and scope.loc in offered}),
                    "records": DerivedRows(env)}
    slices = [d for name, d in durations if name.endswith("_CB_DoIdleAnalysis")]
    calls = [d for _, d in durations]
    f["slices"] = len(slices)
    f["longest"] = max(calls, default=0.0)
    f["p99"] = Percentile(calls, 0.99)
    return f


# A scan that raised this often is given up (marked done) by the coordinator.
kFailureLimit = 3


def DerivedRows(env):
    """The derived records the database holds, once the cache has written them."""
    env.fCache.WriteToDatabase()
    con = sqlite3.connect(env.fDbPath)
    try:
        return con.execute("SELECT count(*) FROM records WHERE scan_name = ?",
                           (env.fMgr.fDerivedScanName,)).fetchone()[0]
    finally:
        con.close()


def Run(folder, db_path, out=None, sample=None, details=True, then=(), on_turn=None,
        helper=False):
    """Offers every source file of `folder` to the scan coordinator over the database
    at `db_path` and pumps the main loop until its burst ends, with the module `sample`
    when given as the active document, whose top-level names are then resolved;
    prints the progress and the summary, with `details` a few stored facts and the
    resolutions.  Each of `then` is called afterwards with the environment and `out`
    before the environment is closed.  Returns the figures as a dict ("resolved": the
    resolutions, "attributes": those of a few attributes of them, "calls": those of
    the sample's call and operator expressions, "classes": the bases and type
    variables of its classes, all None without a sample or details).  Writes to `out`,
    by default the standard output of the time of the call.  With `helper` the
    coordinator hands whole-file scans to the analysis helper process."""
    out = sys.stdout if out is None else out
    env = CDemoEnv(folder, db_path, helper)
    failed = True
    try:
        paths = SourceFiles(folder)
        out.write("%s: %d source files\n" % (folder, len(paths)))
        if sample is not None:
            sample = os.path.abspath(sample)
            if sample not in paths:
                out.write("  and beside them the sample %s\n" % sample)
                paths.append(sample)
        figures = ScanFolder(env, paths, sample, out, on_turn)
        figures["handed"] = len(env.fHanded)
        resolved = None
        if sample is not None and details:
            resolved = Resolutions(env.fMgr, sample)
            # What the lookups queued for want of records.
            env.PumpUntilEnd()
        env.fCache.WriteToDatabase()
        facts_sample = Sample(env.fCache, figures) if details else None
        figures.update({
            "resolved": None if resolved is None else resolved[0],
            "attributes": None if resolved is None else resolved[1],
            "calls": None if resolved is None else resolved[2],
            "classes": None if resolved is None else resolved[3],
        })
        figures["db_bytes"] = os.path.getsize(db_path)
        Summary(figures, facts_sample, out)
        if resolved is not None:
            ShowResolutions(sample, folder, resolved, out)
        for phase in then:
            phase(env, out)
        failed = False
    finally:
        env.Close(failed)
    figures["db_bytes"] = os.path.getsize(db_path)
    return figures


def ScansSince(planner, before):
    """Sorted (file name, scope name, scan name) of the scans the coordinator completed
    since its completion counts were `before` (a copy of them)."""
    return sorted((os.path.basename(location.PathOf(scope.loc)), scope.name, scan)
                  for (scope, scan), n in planner._fScanTripleCompletedCount.items()
                  if n > before.get((scope, scan), 0))


# The scripted edit: the statement of the sample's function that it changes, and what
# it becomes.
kEditedLine = "    return naïve * ünits\n"
kEditedText = "    return (naïve + \"!\") * ünits\n"


def ChangedScopes(old_text, new_text, row):
    """The scope names the change finder reports changed when the logical line at the
    0-based `row` of `old_text` is replaced in place by that of `new_text` (one row,
    no statement added or removed)."""
    from pysource import regionbodycache, stmtline
    lines = stmtline.LogicalsForText(old_text)
    finder = regionbodycache.CChangeFinder(lines)
    try:
        finder.FindChanges(list(lines), [])
        new_lines = stmtline.LogicalsForText(new_text)
        [i] = [i for i, line in enumerate(lines) if line.fFirstLine == row]
        removed, lines[i] = [lines[i]], new_lines[i]
        return set(finder.FindChanges([lines[i]], removed)[0])
    finally:
        finder.destroy()


def EditSample(env, out, path=None, edited=kEditedLine, text=kEditedText):
    """Edits one function of the sample (`path`, by default the active document) in its
    editor buffer with idle scans suspended, queues the scopes the change finder
    reports changed, resumes and pumps: prints the scans that ran.  Returns them as
    sorted (file name, scope name, scan name)."""
    planner = env.fPlanner
    ed = env.fEditors[0] if path is None else env.Open(path)
    old = ed.fBuffer.fText
    if edited not in old:
        out.write("edit: %s has no line %r; nothing edited\n" % (
            location.PathOf(ed.fLocation), edited.strip()))
        return []
    row = old[:old.index(edited)].count("\n")
    new = old.replace(edited, text, 1)
    before = dict(planner._fScanTripleCompletedCount)
    planner.SuspendIdleScans()
    try:
        ed.Edit(new)
        changed = ChangedScopes(old, new, row)
        planner.AddScopesToPrimaryQueue([symrec.Scope(ed.fLocation, n) for n in sorted(changed)],
                                        True)
    finally:
        planner.ResumeIdleScans()
    env.PumpUntilEnd()
    ran = ScansSince(planner, before)
    out.write("edited %s line %d in its buffer: changed %s; scans run: %s\n" % (
        os.path.basename(location.PathOf(ed.fLocation)), row + 1,
        ", ".join(sorted(changed)) or "nothing",
        "; ".join("%s %s %s" % (f, n or "<module>", s) for f, n, s in ran) or "none"))
    return ran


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


def Sample(cache, figures):
    """(path, [(scope name, record)]) of a file with at most 40 facts, from the cache:
    one with a class (an instance scope) if there is one, the one with the most facts
    among them; None when no file has any."""
    fitting = []
    for path, (_, facts) in figures["per_file"].items():
        if 0 < facts <= 40:
            loc = location.CreateFromPath(path)
            names = sorted(cache.GetAllScopeNames(loc, True))
            fitting.append((any(n.endswith(":") for n in names), facts, path, loc, names))
    if not fitting:
        return None
    _, _, path, loc, names = max(fitting)
    recs = zip(names, StoredRecords(cache, loc, names))
    return path, [(n, r) for n, r in recs if r is not None]


def Summary(f, sample, out):
    out.write("files: %d (%d scanned, %d found current, %d left to scan again); "
              "%d other files scanned\n" % (f["files"], f["scanned"], f["read"],
                                            f["incomplete"], f["others"]))
    problems = f.get("problems", [])
    for path, reason in problems[:kNamedProblems]:
        out.write("  left to scan again: %s: %s\n" % (path, reason))
    if len(problems) > kNamedProblems:
        out.write("  ... and %d more\n" % (len(problems) - kNamedProblems))
    out.write("scopes: %d, facts (per-name entries): %d; derived scans of %d files, %d derived "
              "records; %d items given up\n" % (f["scopes"], f["facts"], f["derived"]["done"],
                                                 f["derived"]["records"], f["given_up"]))
    out.write("time: %.2f s in %d idle slices, longest main-loop call %.3f s, 99th percentile "
              "%.3f s; database: %d bytes\n" % (f["seconds"], f["slices"], f["longest"],
                                                f["p99"], f["db_bytes"]))
    if f.get("handed"):
        out.write("helper process: %d files handed over, their records read back\n"
                  % f["handed"])
    elif f["files"] and not (f["scanned"] or f["incomplete"] or f["others"]):
        out.write("nothing scanned: every file found current\n")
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
    parser.add_argument("--helper", action="store_true",
                        help="hand whole-file scans to the analysis helper process")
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
        answered = lambda env, out: answers.Show(folder, db_path, sample, out, env=env)
        Run(folder, db_path, sample=sample, then=[answered], helper=args.helper)
        sys.stdout.write("again, as after a restart:\n")
        Run(folder, db_path, sample=sample, details=False, then=[answered, EditSample],
            helper=args.helper)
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
