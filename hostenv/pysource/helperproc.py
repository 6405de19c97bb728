# Stands in for the environment's analysis helper process and its proxy.
"""The analysis helper process: a child interpreter that scans whole files for the
environment, over the same analysis database.

The parent talks to it through a proxy (`CHelperProcessProxy`, the analysis
manager's `fHelperProcessProxy`): whole-file scan pairs and flushes go to the child
as lines on its standard input; the child answers with lines on its standard
output naming the locations that enter and leave its queue.  The parent's pump
(`CHelperProcessProxy.Pump`, also run from a main-loop timeout) reads them, lets the
parent's facts cache hear of the rows the child saved (the database's
PumpExternalChanges), and turns the lines into the "scan-queue-locs-added" and
"scan-queue-locs-removed" signals of the helper callback object
(`_fHelperProcessSupport.fHelperCallbackObj`).  A child that dies takes the proxy
with it: the manager's proxy becomes None and the planner takes its work back.

Requests, parent to child, one a line:
    add-first <json list of urls>     whole-file scans asked for first
    add-last <json list of urls>      the same, behind other work
    flush                             drop every queued scan
    quit                              end the child
Reports, child to parent:
    ready
    scan-queue-locs-added <json list of urls>
    scan-queue-locs-removed <json list of urls>
    ack <count>                       that many requests handled, their files reported
A location is reported removed only once the child's rows of it are saved.  The proxy
is busy while a request is unanswered or a location it sent or heard of is not yet
reported removed; its timeout pumps only then.

`CRecordingHelperProxy` records the calls a planner makes, for tests.
"""
import json
import os
import select
import signal
import subprocess
import sys
import time

from zirkbase import destroyable, location, timeout

kPumpMs = 50            # how often the main loop's timeout pumps the child's reports
kChildPriority = 200    # the idle priority of the child's planner and cache writes
kSignalAdded = "scan-queue-locs-added"
kSignalRemoved = "scan-queue-locs-removed"


class CHelperProcessGone(RuntimeError):
    """The helper process no longer serves."""


class CHelperCallbackObj(destroyable.CDestroyable):
    """Emits the child's reports: "scan-queue-locs-added" and "scan-queue-locs-removed",
    each with one list of locations."""

    kSignals = (kSignalAdded, kSignalRemoved)

    def __init__(self):
        destroyable.CDestroyable.__init__(self, self.kSignals)


class CHelperProcessSupport:
    """What the manager keeps of a helper process beside its proxy."""

    def __init__(self):
        self.fHelperCallbackObj = CHelperCallbackObj()


def _Urls(locs):
    return json.dumps([loc.fUrl for loc in locs])


def _Locs(text):
    return [location.CreateFromUrl(url) for url in json.loads(text)]


def _SplitLine(line):
    word, _, rest = line.partition(" ")
    return word, rest


class CHelperProcessProxy:
    """Starts the helper process for the analysis manager `ana_mgr` (its factory's
    search paths, its database file) and speaks for it.  `env` adds variables to the
    child's environment (which is the parent's otherwise)."""

    def __init__(self, ana_mgr, support, env=None):
        if ana_mgr.fAnalysisDb is None:
            raise ValueError("the analysis helper process needs the manager's analysis "
                             "database")
        self.fAnaMgr = ana_mgr
        self.fSupport = support
        factory = ana_mgr.fAnalysisFactory
        settings = {
            "db": ana_mgr.fAnalysisDb.fPath,
            "project_dirs": factory.fProjectDirs,
            "stubs": factory.fStubDirs + list(factory.fStubFiles.values()),
            "stdlib_dir": factory.fStdlibDir,
            "site_dirs": factory.fSiteDirs,
        }
        child_env = dict(os.environ)
        child_env.update(env or {})
        child_env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
        self._fProc = subprocess.Popen(
            [sys.executable, "-m", "pysource.helperproc", json.dumps(settings)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=child_env)
        self._fPending = b""
        self._fGone = False
        self._fGoneIdle = None
        self._fReady = False
        self._fPumpTag = None
        self._fUnanswered = 0       # requests the child has not acknowledged
        self._fOutstanding = set()  # locations sent or reported added, not yet removed

    @property
    def fPid(self):
        return self._fProc.pid

    def Alive(self):
        return not self._fGone

    # -- requests

    def _Send(self, line):
        if self._fGone:
            raise CHelperProcessGone("the analysis helper process has ended")
        try:
            self._fProc.stdin.write(line.encode() + b"\n")
            self._fProc.stdin.flush()
        except (BrokenPipeError, ValueError, OSError):
            # The child died since the last pump: the request is lost, and the next
            # idle turn hands its work back to the planner.
            if self._fGoneIdle is None:
                self._fGoneIdle = timeout.idle_add(self._CB_Gone)

    def _Request(self, line):
        self._Send(line)
        self._fUnanswered += 1
        if self._fPumpTag is None and not self._fGone:
            self._fPumpTag = timeout.timeout_add(kPumpMs, self._CB_Pump)

    def AddPairsToPrimaryQueue(self, pairs, first, callback=None):
        """Asks the child to scan the files of the (location, "*") pairs."""
        locs = [loc for loc, _ in pairs]
        self._fOutstanding.update(locs)
        self._Request(("add-first " if first else "add-last ") + _Urls(locs))

    def FlushQueue(self, callback=None):
        """Asks the child to drop every queued scan."""
        self._Request("flush")

    def Busy(self):
        """Whether the child has work of the parent's to finish or report."""
        return not self._fGone and bool(self._fUnanswered or self._fOutstanding)

    # -- reports

    def _ReadAvailable(self, wait):
        """The complete lines the child wrote, waiting up to `wait` seconds for the
        first; None once the child's output has ended."""
        fd = self._fProc.stdout.fileno()
        lines, ended = [], False
        while True:
            ready, _, _ = select.select([fd], [], [], wait)
            if not ready:
                break
            wait = 0
            data = os.read(fd, 65536)
            if not data:
                ended = True
                break
            self._fPending += data
            *complete, self._fPending = self._fPending.split(b"\n")
            lines.extend(line.decode() for line in complete)
        return lines, ended

    def Pump(self, wait=0.0):
        """Handles what the child reported; returns whether it still serves.  The
        parent's facts cache hears of the child's rows before the reports about them."""
        if self._fGone:
            return False
        lines, ended = self._ReadAvailable(wait)
        db = self.fAnaMgr.fAnalysisDb
        if db is not None and not db.destroyed():
            db.PumpExternalChanges()
        obj = self.fSupport.fHelperCallbackObj
        for line in lines:
            word, rest = _SplitLine(line)
            if word == "ready":
                self._fReady = True
            elif word == "ack":
                self._fUnanswered -= int(rest)
            elif word in (kSignalAdded, kSignalRemoved):
                locs = _Locs(rest)
                if word == kSignalAdded:
                    self._fOutstanding.update(locs)
                else:
                    self._fOutstanding.difference_update(locs)
                obj.emit(word, obj, locs)
        if lines:
            self._WakePlanner()
        if ended:
            self._Gone()
            return False
        return True

    def _WakePlanner(self):
        # The burst ends in the planner's idle slice: once the child holds nothing
        # more, a slice runs to end it.
        if self.Busy():
            return
        planner = self.fAnaMgr.fScanPlanner
        empty = getattr(planner, "QueuesEmpty", None)
        if empty is not None and not planner.destroyed() and empty():
            planner._ScheduleIdle()

    def _CB_Pump(self):
        self._fPumpTag = None
        if self.Pump() and self.Busy():
            self._fPumpTag = timeout.timeout_add(kPumpMs, self._CB_Pump)
        return False

    def _CB_Gone(self):
        self._fGoneIdle = None
        self.Kill()  # a child that cannot be told anything serves no more
        self._Wait()
        self.Pump()  # what the child reported before it died, then its end
        return False

    def _Wait(self):
        try:
            self._fProc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.Kill()
            self._fProc.wait()

    def _Gone(self):
        """The child ended: the manager loses its proxy and the planner takes back the
        work it had handed over."""
        if self._fGone:
            return
        self._fGone = True
        if self._fPumpTag is not None:
            timeout.timeout_remove(self._fPumpTag)
        if self._fGoneIdle is not None:
            timeout.idle_remove(self._fGoneIdle)
            self._fGoneIdle = None
        self._Wait()
        self._ClosePipes()
        mgr = self.fAnaMgr
        if mgr.fHelperProcessProxy is self:
            mgr.fHelperProcessProxy = None
        planner = mgr.fScanPlanner
        update = getattr(planner, "_UpdateForHelperProcess", None)
        if update is not None and not planner.destroyed():
            update()

    def WaitReady(self, seconds=30.0):
        """Pumps until the child has its environment built; whether it has."""
        end = time.monotonic() + seconds
        while not self._fReady and self.Pump(wait=0.05) and time.monotonic() < end:
            pass
        return self._fReady

    def Kill(self):
        """Ends the child at once (as a crash would); the next pump notices."""
        if self._fProc.poll() is None:
            self._fProc.send_signal(signal.SIGKILL)

    def _ClosePipes(self):
        for pipe in (self._fProc.stdin, self._fProc.stdout):
            try:
                pipe.close()
            except OSError:
                pass  # what a dead child was still to read is lost with it

    def Close(self):
        """Ends the child and waits for it."""
        if not self._fGone:
            try:
                self._Send("quit")
            except CHelperProcessGone:
                pass
        self._ClosePipes()
        self._Wait()
        self._fGone = True
        if self._fPumpTag is not None:
            timeout.timeout_remove(self._fPumpTag)
        if self._fGoneIdle is not None:
            timeout.idle_remove(self._fGoneIdle)


def StartHelperProcess(ana_mgr, planner=None, env=None):
    """Starts a helper process for `ana_mgr`, makes it the manager's, and tells
    `planner` (the manager's by default); returns the proxy."""
    support = CHelperProcessSupport()
    proxy = CHelperProcessProxy(ana_mgr, support, env)
    ana_mgr.fHelperProcessProxy = proxy
    ana_mgr._fHelperProcessSupport = support
    if planner is not None:
        ana_mgr.fScanPlanner = planner
    ana_mgr.fScanPlanner._UpdateForHelperProcess()
    return proxy


def StopHelperProcess(ana_mgr):
    """Ends the manager's helper process, if any; the planner takes its work back."""
    proxy = ana_mgr.fHelperProcessProxy
    ana_mgr.fHelperProcessProxy = None
    if proxy is not None:
        proxy.Close()
    ana_mgr.fScanPlanner._UpdateForHelperProcess()


class CRecordingHelperProxy:
    """A proxy that records each call in `fCalls` as (name, arguments...) and raises
    `fFail` when it is set."""

    def __init__(self):
        self.fCalls = []
        self.fFail = None

    def _Call(self, *entry):
        self.fCalls.append(entry)
        if self.fFail is not None:
            raise self.fFail

    def AddPairsToPrimaryQueue(self, pairs, first, callback="unset"):
        self._Call("AddPairsToPrimaryQueue", list(pairs), first, callback)

    def FlushQueue(self, callback="unset"):
        self._Call("FlushQueue", callback)


# -- the child

class _CChild:
    """The helper process's side: the stand-in environment without a cache manager, a
    planner over it, and the loop that serves the parent's requests."""

    def __init__(self, settings, out):
        import config
        config.kDisableGui = True  # before the planner's module loads
        from pysource import analysisdb, manager, scanplanner, scoperec
        self._fOut = out
        factory = manager.CAnalysisFactory(
            project_dirs=settings["project_dirs"], stubs=settings["stubs"],
            stdlib_dir=settings["stdlib_dir"], site_dirs=settings["site_dirs"])
        self.fMgr = manager.CreateAnalysisMgr(factory, helper_process=True)
        self.fMgr.fAnalysisDb = analysisdb.CAnalysisDb(settings["db"])
        primary, derived = self.fMgr.fPrimaryScanName, self.fMgr.fDerivedScanName
        self.fCache = scoperec.CInfoCacheImpl(self.fMgr, self.fMgr.fLocCache, kChildPriority)
        self.fCache.SetScanNames([primary, derived], [primary])
        self.fMgr.fInfoCache = self.fCache
        self.fMgr.CreateDeduceEngine()
        self.fPlanner = scanplanner.CScanPlanner(kChildPriority, self.fMgr)
        self.fPlanner._fScanQueue.SetScansToOrder({primary: 0, derived: 1})
        self.fMgr.fScanPlanner = self.fPlanner
        self._fHeld = set()    # locations reported added and not yet removed
        self._fAdded = set()   # to report added
        self.fPlanner._fScanQueue.connect(
            "locations-added", lambda queue, locs: self._fAdded.update(locs))

    def _Write(self, word, locs=None):
        line = word if locs is None else word + " " + _Urls(locs)
        self._fOut.write(line.encode() + b"\n")
        self._fOut.flush()

    def _Handle(self, line):
        word, rest = _SplitLine(line)
        if word in ("add-first", "add-last"):
            from pysource import symrec
            locs = _Locs(rest)
            self._fAdded.update(locs)
            self.fPlanner.AddScopesToPrimaryQueue([symrec.WildcardScope(loc) for loc in locs],
                                                  word == "add-first")
        elif word == "flush":
            self.fPlanner.FlushQueue()
        elif word == "quit":
            return False
        return True

    def _Report(self):
        # The queue tells of new locations from idle time: those it has not told of
        # yet count too, so that the parent never sees the child empty while it holds
        # the imports of a file just scanned.
        self._fAdded.update(self.fPlanner._fScanQueue._fPendingLocationsAdded)
        added = self._fAdded - self._fHeld
        self._fAdded.clear()
        if added:
            self._fHeld |= added
            self._Write(kSignalAdded, sorted(added, key=lambda loc: loc.fUrl))
        gone = [loc for loc in self._fHeld if not self.fPlanner.LocationInScanQueues(loc)]
        if gone:
            # The parent reads the rows as soon as it hears of the removal.
            self.fCache.WriteToDatabase(gone)
            self._fHeld.difference_update(gone)
            self._Write(kSignalRemoved, sorted(gone, key=lambda loc: loc.fUrl))

    def Serve(self, fd):
        self._Write("ready")
        pending = b""
        last = time.monotonic()
        while True:
            busy = bool(timeout.PendingIdle())
            ready, _, _ = select.select([fd], [], [], 0 if busy else 0.2)
            if ready:
                data = os.read(fd, 65536)
                if not data:
                    return  # the parent went
                pending += data
                *lines, pending = pending.split(b"\n")
                for line in lines:
                    if not self._Handle(line.decode()):
                        return
                if lines:
                    # What the requests brought is reported before they are answered.
                    self._Report()
                    self._Write("ack %d" % len(lines))
            if busy:
                timeout.RunIdleTurn()
            now = time.monotonic()
            timeout.AdvanceClock(int((now - last) * 1000))
            last = now
            self._Report()

    def Close(self):
        self.fPlanner.destroy()
        self.fCache.destroy()
        self.fMgr.fAnalysisDb.destroy()
        self.fMgr.Destroy()


def _ChildMain(argv):
    settings = json.loads(argv[0])
    out = os.fdopen(os.dup(sys.stdout.fileno()), "wb")
    # What the scanners print goes to the parent's error output, not into the reports.
    os.dup2(sys.stderr.fileno(), sys.stdout.fileno())
    child = _CChild(settings, out)
    try:
        child.Serve(sys.stdin.fileno())
    except BrokenPipeError:
        pass  # the parent went
    finally:
        child.Close()
        try:
            out.close()
        except BrokenPipeError:
            pass


if __name__ == "__main__":
    _ChildMain(sys.argv[1:])
