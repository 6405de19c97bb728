"""Scanned folders for the inference tests, their harnesses and the benchmarks (so no
test framework is imported here): the stand-in analysis factory over folders of
sources and a stub folder (by default the standard library's stubs of the root's
typeshed tree, read in place), the manager with a facts cache over a fresh analysis
database, the engine and the scan coordinator stand-in.  Sources are scanned whole
through the project scan's loop; files the lookups reach later are scanned when first
needed, through the coordinator's TryToScanDictNow."""
import io
import os
import sys

from pysource import analysisdb, manager, scoperec, symrec
from zirkbase import location, timeout

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if os.path.join(ROOT, "demo") not in sys.path:
    sys.path.insert(0, os.path.join(ROOT, "demo"))
import projectscan  # noqa: E402

# The standard library's stubs (builtins, typing, ...) of the root's typeshed tree.
kTypeshedStdlib = projectscan.kTypeshedStdlib


class CScannedFolder:
    """Everything an engine test needs over `folders`: `fMgr`, `fCache`, `fEngine` (the
    native engine), `fPlanner`.  `stubs` replaces the typeshed stubs; `scan` scans the
    sources and the builtins and typing stubs now, false leaves every file to be scanned when
    first needed."""

    def __init__(self, folders, work_dir, stubs=None, stdlib_dir=None, scan=True,
                 version_triple=None):
        timeout.Reset()
        self.fFolders = [os.path.abspath(f) for f in folders]
        self.fStdlibDir = stdlib_dir
        kwargs = {"version_triple": version_triple} if version_triple else {}
        factory = manager.CAnalysisFactory(project_dirs=self.fFolders,
                                           stubs=[stubs or kTypeshedStdlib],
                                           stdlib_dir=stdlib_dir, **kwargs)
        self.fMgr = manager.CreateAnalysisMgr(factory)
        self.fDb = None
        self.fCache = None
        self.fOnDemand = None
        try:
            self.fDb = self.fMgr.fAnalysisDb = analysisdb.CAnalysisDb(
                os.path.join(work_dir, "analysis.db"))
            self.fCache = scoperec.CInfoCacheImpl(self.fMgr, self.fMgr.fLocCache,
                                                  projectscan.kWritePriority)
            primary = self.fMgr.fPrimaryScanName
            self.fCache.SetScanNames([primary, self.fMgr.fDerivedScanName], [primary])
            self.fMgr.fInfoCache = self.fCache
            self.fEngine = self.fMgr.CreateDeduceEngine()._fTurboEngine
            # The lookups' scans on demand are taken from the stand-in's queue.
            self.fPlanner = self.fMgr.UseStandInPlanner()
            if scan:
                # The builtins and typing stubs too: a lookup that scans one on demand
                # could run out of its context's time on a slow (sanitizer) build.
                memo = self.fMgr.fLocCache
                extra = [location.PathOf(loc) for loc in (memo.GetBuiltinLoc(), memo.GetTypingLoc())
                         if loc is not None]
                self.Scan([p for f in self.fFolders for p in projectscan.SourceFiles(f)] + extra)
        except BaseException:
            self.Destroy()
            raise

    def Scan(self, paths):
        """Scans the files `paths` whole, through the project scan's loop."""
        run = projectscan.CProjectScan(self.fCache, self.fMgr.fPrimaryScanName, paths,
                                       io.StringIO())
        run.Start()
        projectscan.Pump(run.Busy)
        return run

    def Loc(self, relpath, folder=0):
        """The location of a file below the `folder`th folder, below the standard
        library's folder when there is none."""
        top = self.fFolders[folder] if self.fFolders else self.fStdlibDir
        return location.CreateFromPath(os.path.join(top, relpath))

    def Resolve(self, relpath, scope_name, name):
        """The records the engine resolves `name` to in the scope `scope_name` of a
        file, in a context of its own."""
        ctx = self.fEngine.NewContext()
        try:
            result = self.fEngine.ResolveToResult(
                symrec.FullyScopedName(self.Loc(relpath), scope_name, name, False), ctx)
        finally:
            ctx.Done()
        return result.resolved or frozenset()

    def ClassNames(self, relpath, scope_name, name):
        """The class names (of instances, typed literals and type hints) that `name`
        resolves to in the scope `scope_name` of a file."""
        import resolveoracle
        return {resolveoracle.RecordClassName(r) or resolveoracle.HintClassName(r)
                for r in self.Resolve(relpath, scope_name, name)}

    def SecondaryScan(self, relpath):
        """Runs the whole-file secondary scan of a file to its end, the files whose
        primary records it finds missing scanned whole between its calls; true when it
        finished."""
        from pysource import regionscan
        from scancaches import COnDemand, ScanToEnd
        if self.fOnDemand is None:
            self.fOnDemand = COnDemand(self.fMgr, self.fCache)
        s = regionscan.CWholeFileSecondaryScanner(self.Loc(relpath), self.fMgr.fDerivedScanName,
                                                  None)
        try:
            return ScanToEnd(s, on_demand=self.fOnDemand)
        finally:
            s.destroy()

    def DefinedRecords(self, relpath, dotted, index=0):
        """The class or def records of the top-level `dotted` name ("Box.get") in every
        file that defines it, sought from a file: the resolution keeps only the primary
        file's copy of a record defined in a stub too.  `index` picks the def or class
        of the leaf name among those its scope defines more than once (an overload)."""
        typing = self.fEngine._fTypingSupportImpl
        scope = symrec.Scope(self.Loc(relpath), "|0|.".join(dotted.split(".")) + f"|{index}|")
        ctx = self.fEngine.NewContext()
        try:
            for kind in (symrec.kClassKind, symrec.kFunctionKind, symrec.kUnboundMethodKind):
                found = typing._FindAllClsOrDefSingles(scope, kind, ctx)
                if found:
                    return found
            return []
        finally:
            ctx.Done()

    def Destroy(self):
        """The cache, the database, then the manager with the engine, as the project
        scan ends."""
        try:
            if self.fOnDemand is not None:
                self.fOnDemand.Disconnect()
            if self.fCache is not None:
                self.fCache.destroy()
            if self.fDb is not None:
                self.fDb.destroy()
        finally:
            self.fMgr.Destroy()
            manager.DestroyAnalysisMgr()
            timeout.Reset()


def WriteTree(root, files):
    """Writes `files` (relative path -> text) below `root`; returns `root`."""
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    return root


def ScannedTree(tmp_path_factory, name, files):
    """Yields a CScannedFolder over `files` (relative path -> text) written in a fresh
    temporary folder named `name`, destroyed afterwards: the body of a module-scoped
    fixture."""
    root = tmp_path_factory.mktemp(name)
    work = root / "work"
    work.mkdir()
    made = CScannedFolder([WriteTree(str(root / "src"), files)], str(work))
    yield made
    made.Destroy()


def ScannedForProcess(files, prefix):
    """A CScannedFolder over `files` (relative path -> text) in a temporary folder named
    with `prefix`, destroyed with its folder at exit: for a harness that keeps one for
    its whole run."""
    import atexit
    import shutil
    import tempfile
    work = tempfile.mkdtemp(prefix=prefix)
    folder = CScannedFolder([WriteTree(os.path.join(work, "src"), files)], work)

    def end():
        folder.Destroy()
        shutil.rmtree(work, ignore_errors=True)
    atexit.register(end)
    return folder


_gStdlib = None


def StandardLibrary():
    """The running interpreter's standard library with the typeshed stubs, one per
    process, its files scanned when a lookup first needs them; destroyed at exit.  Its
    manager is made the current one at each call: the facts cache and the engine ask
    the current manager for the factory and the scan coordinator, and a folder made
    and destroyed since has left none."""
    global _gStdlib
    if _gStdlib is None:
        import atexit
        import shutil
        import sysconfig
        import tempfile
        work = tempfile.mkdtemp(prefix="zk-stdlib-")
        _gStdlib = CScannedFolder([], work, stdlib_dir=sysconfig.get_paths()["stdlib"],
                                  scan=False)

        def end():
            _gStdlib.Destroy()
            shutil.rmtree(work, ignore_errors=True)
        atexit.register(end)
    manager._gAnalysisMgr = _gStdlib.fMgr
    return _gStdlib
