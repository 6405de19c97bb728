# Stands in for the environment's pysource.manager.
"""The analysis manager and its analysis factory.

The factory answers questions about modules over real directories: the project's
folders, the stub files it is given, the interpreter's standard library and its
site-packages folders, searched in that order.  Locations are those of
zirkbase.location, one object per URL.
"""
import collections
import os
import sys

from zirkbase import destroyable, location

kStdlibDir = os.path.join(sys.base_prefix, "lib", "python%d.%d" % sys.version_info[:2])
kSourceExts = (".py", ".pyi")
kModuleExts = (".py", ".pyi", ".so", ".pyd")

_gAnalysisMgr = None


def GetAnalysisMgr(check=True):
    """The analysis manager, or None while none exists.

    `check` asks the environment to insist that one exists; the stand-in answers
    None either way.
    """
    return _gAnalysisMgr


def CreateAnalysisMgr(factory, deduce_engine=None, helper_process=False):
    """Makes the analysis manager over `factory` the current one and returns it.
    `helper_process` makes the manager of the analysis helper process, which has no
    cache manager."""
    global _gAnalysisMgr
    _gAnalysisMgr = CAnalysisMgr(factory, deduce_engine, helper_process)
    return _gAnalysisMgr


def DestroyAnalysisMgr():
    """Destroys the current analysis manager, if any; afterwards there is none."""
    global _gAnalysisMgr
    mgr, _gAnalysisMgr = _gAnalysisMgr, None
    if mgr is not None:
        mgr.Destroy()


class CPyConfig:
    """The configuration of the interpreter that is analysed for."""

    def __init__(self, version_triple):
        import builtins
        self.version_triple = version_triple
        # The names the interpreter counts as builtins: known only for the running
        # interpreter; None for any other version.
        running = tuple(version_triple) == tuple(sys.version_info[:3])
        self.builtins_set = frozenset(dir(builtins)) if running else None
        # The folders searched for modules (the factory keeps them current).
        self.python_path_locs = []


class CBuffer:
    """An editor buffer: its text, whether it holds unsaved changes, and the
    modification time of its file when it was last read or written."""

    def __init__(self, mtime, modified=False, text=""):
        self.fMtime = mtime
        self.fModified = modified
        self.fText = text

    def IsModified(self):
        return self.fModified

    def _GetLastKnownModTime(self):
        return self.fMtime


class CCacheMgr:
    """The manager of the files the environment holds open: here only the per-file
    analysis objects, one per file location."""

    def __init__(self):
        self._fAnalyses = {}
        self._fBuffers = {}
        self.fRegisteredEOLBlindChecksums = []  # the triples given, in order

    def OpenBuffer(self, loc, mtime, modified=False):
        """Opens an editor buffer of `loc`, read at `mtime`; returns it."""
        buf = self._fBuffers[loc] = CBuffer(mtime, modified)
        return buf

    def CloseBuffer(self, loc):
        self._fBuffers.pop(loc, None)

    def DoesCacheBufferExist(self, loc, include_transient=True):
        """The open editor buffer of `loc`, or None."""
        return self._fBuffers.get(loc)

    def _RegisterEOLBlindChecksums(self, triples):
        """Notes (location, modification time, checksum) triples of files read."""
        self.fRegisteredEOLBlindChecksums.extend(triples)

    def _ClearEOLBlindCacheAndScans(self):
        """Forgets the checksums noted (the project changes)."""
        del self.fRegisteredEOLBlindChecksums[:]

    def GetAnalysis(self, loc, create=True):
        """The analysis object of the file at `loc`; with `create`, one is made for a
        local file that exists and is Python source, by its name or its first line.
        None when there is none."""
        ana = self._fAnalyses.get(loc)
        if ana is None and create:
            from pysource import utils
            path = location.PathOf(loc)
            if path is not None and os.path.isfile(path) and (
                    path.endswith((".py", ".pyi", ".pi")) or utils.IsPythonSource(loc)):
                from pysource import analysis
                ana = self._fAnalyses[loc] = analysis.CPySourceAnalysis(loc)
        return ana

    def AddAnalysis(self, ana):
        """Holds `ana` as the analysis object of its file (for a file that is not
        local, or one a test prepares)."""
        self._fAnalyses[ana.fLocation] = ana

    def Destroy(self):
        analyses, self._fAnalyses = self._fAnalyses, {}
        for ana in analyses.values():
            ana.destroy()


class CLocationDataCache(destroyable.CDestroyable):
    """What the environment knows of the files' tree branches.  A location of the
    asynchronously inspected scheme is ready only once inspected; every other one at
    once.  Tests drive the inspection with Inspect, FailInspect and Clear."""

    kSignals = ("now-tree-branch-ready", "inspect-failed", "cleared")

    def __init__(self):
        destroyable.CDestroyable.__init__(self, self.kSignals)

    def TreeBranchReady(self, loc, recursive=True):
        return loc.IsReady()

    def Inspect(self, locs):
        """Finishes the inspection of `locs`; emits "now-tree-branch-ready" with them."""
        locs = set(locs)
        location._gInspected.update(loc for loc in locs if location.IsAsyncInspectLocation(loc))
        self.emit("now-tree-branch-ready", self, locs)

    def FailInspect(self, locs):
        """Reports a failed inspection of `locs`: they stay not ready."""
        self.emit("inspect-failed", self, set(locs))

    def Clear(self):
        """Forgets every inspection."""
        location._gInspected.clear()
        self.emit("cleared", self)


class _CCallRecord:
    """The latest questions a stand-in was asked, in order, in `fCalls`, and how often
    each method was asked: bounded, as a long-lived stand-in is asked on every lookup."""
    kMaxRecordedCalls = 1024

    def _InitCallRecord(self):
        self.fCalls = collections.deque(maxlen=self.kMaxRecordedCalls)
        self.fCallCounts = collections.Counter()

    def _RecordCall(self, name, entry):
        self.fCalls.append(entry)
        self.fCallCounts[name] += 1

    def CallCount(self, name):
        """How often the question `name` was asked."""
        return self.fCallCounts[name]


class CScanPlanner(_CCallRecord):
    """The scan coordinator, as far as the scanners and the inference engine reach it,
    for a manager without a facts cache and for drivers that play the coordinator's
    part themselves (UseStandInPlanner).  The engine's calls scan at once with the whole-file primary scanner, keep what is
    to be queued, and are recorded in `fCalls` as (method name, arguments) for tests."""

    def __init__(self, ana_mgr=None):
        from zirkbase import timeout
        self.fIdlePriority = timeout.PRIORITY_LOW_IDLE
        self.fAnaMgr = ana_mgr
        self._InitCallRecord()
        self.fQueued = set()      # the (scope, scan name) pairs handed to the queues

    def _Record(self, name, *args):
        self._RecordCall(name, (name, args))

    def TryToScanDictNow(self, loc, scope_name, needs_scan_set, end_time):
        """Scans each file with a pair of the primary scan name, whole, until
        `end_time` (none when it is not positive); whether every scan finished."""
        from pysource import _quickget, regionscan
        self._Record("TryToScanDictNow", loc, scope_name, set(needs_scan_set), end_time)
        primary = self.fAnaMgr.fPrimaryScanName
        locs = []
        for scope, scan_name in needs_scan_set:
            if scan_name == primary and scope.loc not in locs:
                locs.append(scope.loc)
        finished = True
        for file_loc in locs:
            end = end_time if end_time > 0 else _quickget.GetNowTime() + 3600.0
            if _quickget.GetNowTime() >= end:
                return False
            incomplete = set()
            scanner = regionscan.CWholeFilePrimaryScanner(file_loc, primary, incomplete)
            try:
                state = scanner.Scan(end)
                if state is regionscan.kTimedOut:
                    scanner.AbandonScan()
                finished = finished and state is regionscan.kFinishedScanning
            finally:
                scanner.destroy()
        return finished

    def AddNeedsScanSetToQueues(self, needs_scan_set):
        self._Record("AddNeedsScanSetToQueues", set(needs_scan_set))
        self.fQueued.update(needs_scan_set)

    def BuildInstanceScopeNoScanning(self, scope, end_time):
        """The instance record the facts cache holds (a whole-file scan stores one per
        class), or None."""
        self._Record("BuildInstanceScopeNoScanning", scope, end_time)
        return self.fAnaMgr.fInfoCache.GetScopeRec(scope, merge_secondary=False)


class CPyDeduceEngine:
    """The Python side of the inference engine: the engine's logger, and over it the
    one native engine, kept as `_fTurboEngine`.  Every other attribute is the native
    engine's, so callers reach ResolveToResult, NewContext, GetScopeRec and the
    engine's fields on this object by name."""

    def __init__(self, ana_mgr):
        from pysource import _quickget, deduceengine
        self.fLog = _quickget.CLogger("Inference")
        self._fTurboEngine = None
        self._fTurboEngine = deduceengine.CTurboDeduceEngineImpl(self, ana_mgr)

    def __getattr__(self, name):
        engine = self.__dict__.get("_fTurboEngine")
        if engine is None:
            raise AttributeError(name)
        return getattr(engine, name)

    def destroy(self):
        self._fTurboEngine.destroy()


class CModFileCache(destroyable.CDestroyable):
    """The cache of module files: emits "suspend" while remote module files are being
    fetched and "unsuspend" when that is over; tests call Suspend and Unsuspend."""

    kSignals = ("suspend", "unsuspend")

    def __init__(self):
        destroyable.CDestroyable.__init__(self, self.kSignals)

    def Suspend(self):
        self.emit("suspend", self)

    def Unsuspend(self):
        self.emit("unsuspend", self)


class CAnalysisMgr:
    """Holds the analysis factory, the inference engine, the location cache, the
    scope facts cache (`fInfoCache`, None until one is made), the analysis database
    (`fAnalysisDb`, an analysisdb.CAnalysisDb, None until one is opened), the cache
    manager (None in the analysis helper process), the scan coordinator (over a facts
    cache pysource.scanplanner's, made when first asked for), the names of
    the primary and derived scans, the preference manager (a mapping from the keys of
    pysource.prefs), and, made when first asked for, the logical-line analyzers for sources and
    stubs and the scanners' scope-body cache."""

    kPrimaryScanName = ":primary"
    kDerivedScanName = ":derived"
    kEnableEOLBlindChecksums = False

    def __init__(self, factory, deduce_engine=None, helper_process=False):
        from pysource import placememo

        self.fAnalysisFactory = factory
        self.fDeduceEngine = deduce_engine
        self.fLocCache = placememo.CPlaceMemo(self)
        self.fLocationDataCache = CLocationDataCache()
        self._fInfoCache = None
        self.fAnalysisDb = None
        self.fCacheMgr = None if helper_process else CCacheMgr()
        # The stand-in serves while there is no facts cache; the real planner is made
        # over the cache when first asked for, or is the one assigned.
        self._fStandInPlanner = CScanPlanner(self)
        self._fScanPlanner = None
        self._fMadePlanner = False
        self.fPrimaryScanName = self.kPrimaryScanName
        self.fDerivedScanName = self.kDerivedScanName
        # No analysis helper process serves.
        self.fHelperProcessProxy = None
        self._fHelperProcessSupport = None
        from pysource import prefs
        self.fPrefMgr = {prefs.kAnalyzeFunctionCalls: True}
        self._fAnalyzers = {}
        self._fRegionBodyCache = None
        self._fRegionBodyCacheMade = False

    @property
    def fInfoCache(self):
        """The scope facts cache, None until one is set."""
        return self._fInfoCache

    @fInfoCache.setter
    def fInfoCache(self, cache):
        # A planner the manager made serves its own cache only: another cache gets a
        # new one when it is next asked for.
        if cache is not self._fInfoCache and self._fMadePlanner:
            self._DropMadePlanner()
        self._fInfoCache = cache

    @property
    def fScanPlanner(self):
        """The scan coordinator: the one assigned, else over a facts cache the planner
        of pysource.scanplanner, made on the first question, else the stand-in."""
        if self._fScanPlanner is None:
            from pysource import scoperec
            if not isinstance(self._fInfoCache, scoperec.CInfoCache):
                return self._fStandInPlanner
            from pysource import scanplanner
            from zirkbase import timeout
            self._fScanPlanner = scanplanner.CScanPlanner(timeout.PRIORITY_LOW_IDLE, self)
            self._fMadePlanner = True
        return self._fScanPlanner

    @fScanPlanner.setter
    def fScanPlanner(self, planner):
        """Makes `planner` the coordinator (one the manager made is destroyed); None
        goes back to making one when asked."""
        if self._fMadePlanner:
            self._DropMadePlanner()
        self._fScanPlanner = planner

    def UseStandInPlanner(self):
        """Makes the stand-in the coordinator and returns it: for drivers that play
        the coordinator's part themselves, reading what the engine queues from it."""
        self.fScanPlanner = self._fStandInPlanner
        return self._fStandInPlanner

    def _DropMadePlanner(self):
        planner, self._fScanPlanner = self._fScanPlanner, None
        self._fMadePlanner = False
        if planner is not None and not planner.destroyed():
            planner.Quitting()
            planner.destroy()

    @property
    def fPyConfig(self):
        """The configuration of the analysed interpreter: the factory's."""
        return self.fAnalysisFactory.fPyConfig

    @property
    def fSavableMgr(self):
        """The savable manager: the factory's, the one the facts cache watches."""
        return self.fAnalysisFactory.fSavableMgr

    def CreateDeduceEngine(self):
        """Makes the inference engine over the manager's caches, once `fInfoCache` is
        set; returns it.  An engine the manager was given is kept as it is."""
        if self.fDeduceEngine is None:
            self.fDeduceEngine = CPyDeduceEngine(self)
            # As the environment does once it has set the paths: the engine's typing
            # support takes the builtin names on this signal.
            self.fAnalysisFactory.emit("import-resolution-changed")
        return self.fDeduceEngine

    def _Analyzer(self, stub):
        analyzer = self._fAnalyzers.get(stub)
        if analyzer is None:
            from pysource import treeprobe
            version = tuple(self.fAnalysisFactory.fPyConfig.version_triple)
            if stub and version[0] < 3:
                version = (3, 8, 0)  # stubs are read with the Python 3 grammar
            analyzer = self._fAnalyzers[stub] = treeprobe.CPGenAnalyzerImpl(version)
        return analyzer

    @property
    def fLogicalAnalyzer(self):
        return self._Analyzer(False)

    @property
    def fPyiLogicalAnalyzer(self):
        return self._Analyzer(True)

    @property
    def fRegionBodyCache(self):
        if not self._fRegionBodyCacheMade:
            from pysource import regionscan
            self._fRegionBodyCache = regionscan.CRegionBodyCache()
            self._fRegionBodyCacheMade = True
        return self._fRegionBodyCache

    @fRegionBodyCache.setter
    def fRegionBodyCache(self, cache):
        self._fRegionBodyCache = cache
        self._fRegionBodyCacheMade = True

    def Destroy(self):
        """Destroys the inference engine it made, the location cache, the cache
        manager's analysis objects and the scope-body cache.  The current manager stops being current first: a destroyed
        one would hand out its destroyed cache."""
        global _gAnalysisMgr
        if _gAnalysisMgr is self:
            _gAnalysisMgr = None
        if self._fMadePlanner:
            self._DropMadePlanner()
        engine, self.fDeduceEngine = self.fDeduceEngine, None
        if isinstance(engine, CPyDeduceEngine):
            engine.destroy()
        self.fLocCache.destroy()
        self.fLocationDataCache.destroy()
        if self.fCacheMgr is not None:
            self.fCacheMgr.Destroy()
        cache, self._fRegionBodyCache = self._fRegionBodyCache, None
        if cache is not None and hasattr(cache, "destroy"):
            cache.destroy()


def _SplitExt(name):
    for ext in kModuleExts:
        if name.endswith(ext):
            return name[:-len(ext)], ext
    return None, None


class CAnalysisFactory(_CCallRecord, destroyable.CDestroyable):
    """Finds modules and classifies locations for the analysis engine.

    project_dirs -- folders of the project, searched first
    stubs -- stub files: folders holding trees of .pyi files, or single .pyi files
    stdlib_dir -- the standard library (the running interpreter's by default)
    site_dirs -- site-packages folders, searched last
    version_triple -- the analysed interpreter's version (the running one's by default)
    """

    kSignals = ("import-resolution-changed",)

    def __init__(self, project_dirs=(), stubs=(), stdlib_dir=kStdlibDir, site_dirs=(),
                 version_triple=None):
        super().__init__(self.kSignals)
        from zirkutils import savable
        self.fSavableMgr = savable.CSavableMgr()
        self._fModFileCache = CModFileCache()
        self.fBuiltinModName = "builtins"
        self.fPyConfig = CPyConfig(tuple(sys.version_info[:3]) if version_triple is None
                                   else version_triple)
        self._InitCallRecord()  # entries (method name, *arguments)
        self._SetPaths(project_dirs, stubs, stdlib_dir, site_dirs)

    def _SetPaths(self, project_dirs, stubs, stdlib_dir, site_dirs):
        norm = lambda paths: [os.path.abspath(p) for p in paths]
        self.fProjectDirs = norm(project_dirs)
        stubs = norm(stubs)
        self.fStubDirs = [p for p in stubs if os.path.isdir(p)]
        # A single stub file is found by its module name, its stem.
        self.fStubFiles = {os.path.basename(p)[:-4]: p for p in stubs
                           if os.path.isfile(p) and p.endswith(".pyi")}
        self.fStdlibDir = os.path.abspath(stdlib_dir) if stdlib_dir else None
        self.fSiteDirs = norm(site_dirs)
        self.fPyConfig.python_path_locs = [location.CreateFromPath(p) for p in self._Roots()]

    def SetPaths(self, project_dirs=(), stubs=(), stdlib_dir=kStdlibDir, site_dirs=()):
        """Replaces the search paths; import resolution changes."""
        self._SetPaths(project_dirs, stubs, stdlib_dir, site_dirs)
        self.emit("import-resolution-changed")

    def _Record(self, name, *args):
        self._RecordCall(name, (name,) + args)

    # -- the search path

    def _Roots(self):
        roots = list(self.fProjectDirs) + list(self.fStubDirs)
        if self.fStdlibDir:
            roots.append(self.fStdlibDir)
        return roots + list(self.fSiteDirs)

    @staticmethod
    def _Under(path, dirs):
        return any(path == d or path.startswith(d.rstrip("/") + "/") for d in dirs)

    @staticmethod
    def _FindInRoot(root, parts, stub_first):
        """The module files of the dotted `parts` under `root`, stubs first or last."""
        base = os.path.join(root, *parts)
        exts = (".pyi", ".py") if stub_first else (".py", ".pyi")
        # Most of these paths do not exist: asking that first spares the stat of each
        # the exception it raises, and a package's files are asked for only when there
        # is something of the package's name.
        try:
            found = ([os.path.join(base, "__init__" + ext) for ext in exts]
                     if os.access(base, os.F_OK) else [])
            found += [base + ext for ext in exts]
            return [p for p in found if os.access(p, os.F_OK) and os.path.isfile(p)]
        except ValueError:  # a name the file system cannot take: no file, as isfile says
            return []

    def _Find(self, parts, roots, stub_first):
        paths = []
        for root in roots:
            for p in self._FindInRoot(root, parts, stub_first):
                if p not in paths:
                    paths.append(p)
        if len(parts) == 1 and parts[0] in self.fStubFiles:
            stub = self.fStubFiles[parts[0]]
            if stub not in paths:
                paths.insert(0 if stub_first else len(paths), stub)
        return [location.CreateFromPath(p) for p in paths]

    # -- the questions of the location cache

    def FindBuiltinsLoc(self):
        """The stub of the builtins module, or None while no stub defines it."""
        self._Record("FindBuiltinsLoc")
        locs = self._Find([self.fBuiltinModName], self._Roots(), True)
        return locs[0] if locs else None

    def GetAllLocsForName(self, name, dir_loc, exact=False, from_stub=False):
        """The locations of the dotted module `name`, best first.

        Leading dots are relative to `dir_loc`, the importing module's directory: one
        dot that directory, each further dot its parent.  `exact` is taken for the
        environment's signature and has no effect here; `from_stub` puts stubs first.
        """
        self._Record("GetAllLocsForName", name, dir_loc, exact, from_stub)
        level = len(name) - len(name.lstrip("."))
        parts = [p for p in name[level:].split(".") if p]
        # A part is one file name: a path separator in it would reach other folders.
        if any("/" in p or os.sep in p or (os.altsep and os.altsep in p) for p in parts):
            return []
        if level:
            if dir_loc is None:
                return []
            directory = location.PathOf(dir_loc)
            for _ in range(level - 1):
                directory = os.path.dirname(directory)
            if not parts:
                return self._Find([], [directory], from_stub)
            return self._Find(parts, [directory], from_stub)
        if not parts:
            return []
        return self._Find(parts, self._Roots(), from_stub)

    def _FindPrimaryLocsForNames(self, names, dir_loc, exact=False):
        """The first location of each module of `names` (relative ones to `dir_loc`),
        None for a name that gives none."""
        self._Record("_FindPrimaryLocsForNames", names, dir_loc, exact)
        found = []
        for name in names:
            locs = self.GetAllLocsForName(name, dir_loc, exact)
            found.append(locs[0] if locs else None)
        return found

    def GetTypingLocations(self):
        """The typing module's locations, the module itself before its stubs."""
        self._Record("GetTypingLocations")
        locs = self._Find(["typing"], self._Roots(), False)
        return sorted(locs, key=lambda loc: loc.fUrl.endswith(".pyi"))

    def UnderInterfaceOrStubsDir(self, loc):
        self._Record("UnderInterfaceOrStubsDir", loc)
        path = location.PathOf(loc)
        return path is not None and self._Under(path, self.fStubDirs)

    def IsStdlibModule(self, loc):
        self._Record("IsStdlibModule", loc)
        path = location.PathOf(loc)
        return (path is not None and self.fStdlibDir is not None
                and self._Under(path, [self.fStdlibDir])
                and not self._Under(path, [os.path.join(self.fStdlibDir, "site-packages")]))

    def IsSitePackagesModule(self, loc):
        self._Record("IsSitePackagesModule", loc)
        path = location.PathOf(loc)
        return path is not None and self._Under(path, self.fSiteDirs)

    def _ImportName(self, path):
        roots = sorted(self._Roots(), key=len, reverse=True)
        for root in roots:
            if self._Under(path, [root]) and path != root:
                rel = os.path.relpath(path, root).split(os.sep)
                stem, _ = _SplitExt(rel[-1])
                if stem is not None:
                    rel[-1] = stem
                if rel[-1] == "__init__":
                    rel.pop()
                return ".".join(rel)
        name = os.path.basename(path)
        stem, _ = _SplitExt(name)
        return stem if stem is not None else name

    def GetImportNameForLocation(self, loc):
        self._Record("GetImportNameForLocation", loc)
        path = location.PathOf(loc)
        return "" if path is None else self._ImportName(path)

    def _GetFullModuleName(self, loc):
        """The full dotted module name of `loc`, as GetImportNameForLocation."""
        return self.GetImportNameForLocation(loc)

    def LocationsForSameModule(self, loc1, loc2):
        """Whether the two locations hold the same module: both have one import name."""
        self._Record("LocationsForSameModule", loc1, loc2)
        paths = [location.PathOf(loc) for loc in (loc1, loc2)]
        if None in paths:
            return loc1 == loc2
        return self._ImportName(paths[0]) == self._ImportName(paths[1])

    def _ModuleLocs(self, loc):
        path = location.PathOf(loc)
        if path is None:
            return [loc]
        name = self._ImportName(path)
        locs = self._Find(name.split("."), self._Roots(), False) if name else []
        return locs if loc in locs else [loc]

    def GetPrimaryLocation(self, loc):
        """The module's first location on the search path (sources before stubs)."""
        self._Record("GetPrimaryLocation", loc)
        return self._ModuleLocs(loc)[0]

    def GetSecondaryLocations(self, primary_loc):
        """The module's other locations on the search path."""
        self._Record("GetSecondaryLocations", primary_loc)
        return [l for l in self._ModuleLocs(primary_loc) if l is not primary_loc]

    def ListAllModuleNamesInDir(self, dir_loc):
        """(module names of the folder's files, names of its package folders)."""
        self._Record("ListAllModuleNamesInDir", dir_loc)
        path = location.PathOf(dir_loc)
        files, packages = set(), set()
        try:
            entries = sorted(os.listdir(path))
        except (OSError, TypeError):
            return files, packages
        for entry in entries:
            full = os.path.join(path, entry)
            if os.path.isdir(full):
                if any(os.path.isfile(os.path.join(full, "__init__" + e)) for e in kSourceExts):
                    packages.add(entry)
                continue
            stem, _ = _SplitExt(entry)
            if stem is not None and "." not in stem:
                files.add(stem)
        return files, packages
