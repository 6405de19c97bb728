"""The whole standard library scanned into scope facts records: whole-file primary scans
of every parsable standard-library file into a facts cache over a scratch analysis
database (each file's records written at the end of its scan), against reading,
`ast.parse` and `symtable.symtable` of the same files.  Each side runs in its own
process: files per second, peak resident memory, and the ratios; also the scans alone,
into a cache that drops what it is given.  Then the time broken down by stage, each
stage run alone where it can be: reading the files into logical lines; the analysis of
every line with both walkers; the scans' own work of building and merging records (the
scans alone less the analysis); the record store with its encoding (the scans into the
database less the scans alone and the database calls); the database stand-in's calls,
their SQL apart from the depends column's encoding.  Last, a digest of every row saved,
which a change of the pipeline's speed must leave as it was.

Then the secondary scans: a copy of a few standard-library packages (the location cache
wants no derived facts of the library's own files) is scanned whole into a database by
one process, the primary pass; another process opens that database and runs the
whole-file secondary scan of every copied file, the secondary pass.  Files per second of
each, the derived records the secondary pass stores, its time against the primary
pass's as a ratio, and the peak resident memory of each process.  The secondary pass
scans on demand the files whose primary records the engine finds missing (the
library's own modules and stubs that the copy reaches), as the scan coordinator does;
that time is shown apart and left out of the ratio."""
import hashlib
import json
import pathlib
import resource
import shutil
import subprocess
import sys
import tempfile
import time

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here.parent / "tests"))
import stdlibfiles  # noqa: E402


def ours(paths, work, into_db=True):
    from pysource import analysisdb, manager, regionscan, scoperec
    from zirkbase import location, timeout

    mgr = manager.CreateAnalysisMgr(manager.CAnalysisFactory())
    if into_db:
        db = mgr.fAnalysisDb = analysisdb.CAnalysisDb(pathlib.Path(work) / "analysis.db")
        timed = Timed(db)
        cache = mgr.fInfoCache = scoperec.CInfoCacheImpl(mgr, mgr.fLocCache, 300)
        cache.SetScanNames([mgr.fPrimaryScanName, mgr.fDerivedScanName], [mgr.fPrimaryScanName])
    else:
        import scancaches

        class Dropping(scancaches.FileCache):
            def AddScopeRec(self, rec, allow_write=False):
                return scoperec.kAddChanged

        cache = mgr.fInfoCache = Dropping(mgr.fLocCache)
    scopes = 0
    start = time.perf_counter()
    for path in paths:
        incomplete = set()
        s = regionscan.CWholeFilePrimaryScanner(location.CreateFromPath(path),
                                                mgr.fPrimaryScanName, incomplete)
        if s.Scan(1e300) is not regionscan.kFinishedScanning or incomplete:
            raise SystemExit("%s: not scanned completely" % path)
        scopes += len(s._fAllScopeNames)
        s.destroy()
    cache.WriteToDatabase()
    seconds = time.perf_counter() - start
    extra = {}
    if into_db:
        cache.destroy()
        # The peak is the scan's: the digest below reads every row back at once.
        extra = {"peak_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
                 "db_seconds": timed.fSeconds, "depends_seconds": timed.fDependsSeconds}
        extra["digest"] = Digest(db)
        db.destroy()
    manager.DestroyAnalysisMgr()
    timeout.Reset()
    return seconds, scopes, extra


class Timed:
    """Times the calls the record store makes of the database stand-in, and apart the
    encoding of the depends column inside them."""

    def __init__(self, db):
        self.fSeconds = self.fDependsSeconds = 0.0
        codec = db._fCodec
        timed = self

        class Codec:
            def SerializeDepends(self, *args):
                start = time.perf_counter()
                try:
                    return codec.SerializeDepends(*args)
                finally:
                    timed.fDependsSeconds += time.perf_counter() - start

            def __getattr__(self, name):
                return getattr(codec, name)

        db._fCodec = Codec()
        for name in ("SaveDataForFile", "ReadScopeNames", "ReadScopeDataRecords",
                     "DeleteRecords", "GetScansDone", "ReadFileTokenData"):
            setattr(db, name, self._Wrap(getattr(db, name)))

    def _Wrap(self, method):
        def call(*args, **kw):
            start = time.perf_counter()
            try:
                return method(*args, **kw)
            finally:
                self.fSeconds += time.perf_counter() - start
        return call


def Digest(db):
    """A digest of every saved row and file state, file ids taken as their urls."""
    import sqlite3

    con = sqlite3.connect(db.fPath)
    urls = dict(con.execute("SELECT id, url FROM files"))
    h = hashlib.sha256()
    for row in sorted(con.execute("SELECT url, mtime, scans_done, checksum, token_data, "
                                  "projects FROM files"), key=repr):
        h.update(repr(row).encode())
    for row in sorted(((urls[r[0]],) + r[1:] for r in con.execute(
            "SELECT file_id, for_scope, scan_name, scanned_url, scanned_scope, depends, "
            "class_ibytes, import_ibytes, serialized_data FROM records")), key=repr):
        h.update(repr(row).encode())
    con.close()
    return h.hexdigest()


def lines(paths, analyse):
    """Reading each file into logical lines, and analysing each line when `analyse`."""
    from pysource import stmtline, treeprobe

    analyzer = treeprobe.CPGenAnalyzerImpl(sys.version_info[:3])
    count = 0
    start = time.perf_counter()
    for path in paths:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8")
        for line in stmtline.LogicalsForText(text):
            count += 1
            if analyse:
                analyzer.AnalyzeSingleLogical(line, False)
    return time.perf_counter() - start, count, {}


def peer(paths, work):
    import ast
    import symtable

    start = time.perf_counter()
    tables = 0
    for path in paths:
        with open(path, "rb") as f:
            src = f.read().decode("utf-8")
        ast.parse(src, path)
        stack = [symtable.symtable(src, path, "exec")]
        while stack:  # every table, as the records hold every scope
            t = stack.pop()
            tables += 1
            stack.extend(t.get_children())
    return time.perf_counter() - start, tables, {}


kCopiedPackages = ("asyncio", "concurrent", "email", "http", "importlib", "json", "logging",
                   "unittest", "urllib", "xml", "xmlrpc")


def copy_packages(work):
    """The source files of the copied packages under `work`/project, in path order."""
    project = pathlib.Path(work) / "project"
    for name in kCopiedPackages:
        shutil.copytree(stdlibfiles.ROOT / name, project / name,
                        ignore=shutil.ignore_patterns("__pycache__", "*.pyc"))
    return sorted(str(p) for p in project.rglob("*.py"))


def copy_pass(work, secondary, specialise=False):
    """The primary pass of the copy into `work`/analysis.db, or, with `secondary`, the
    secondary pass over what that database holds (specialising generics from call
    arguments with `specialise`)."""
    sys.path.insert(0, str(here.parent / "demo"))
    import projectscan
    import scancaches
    from pysource import analysisdb, manager, regionscan, scoperec
    from zirkbase import location, timeout

    project = pathlib.Path(work) / "project"
    paths = sorted(str(p) for p in project.rglob("*.py"))
    mgr = manager.CreateAnalysisMgr(manager.CAnalysisFactory(
        project_dirs=[str(project)], stubs=[projectscan.kTypeshedStdlib]))
    db = mgr.fAnalysisDb = analysisdb.CAnalysisDb(pathlib.Path(work) / "analysis.db")
    cache = mgr.fInfoCache = scoperec.CInfoCacheImpl(mgr, mgr.fLocCache, 300)
    cache.SetScanNames([mgr.fPrimaryScanName, mgr.fDerivedScanName], [mgr.fPrimaryScanName])
    counting = projectscan.CCountingCache(cache)
    locs = [location.CreateFromPath(p) for p in paths]
    regionscan.SetSpecializeGenericsFromArgs(specialise)
    on_demand = scancaches.COnDemand(mgr, cache)
    failed = {}  # the error of each failed secondary scan -> the files it failed
    if secondary:
        mgr.CreateDeduceEngine()
        locs = [loc for loc in locs if mgr.fLocCache.WantDerivedInfo(loc)]
    start = time.perf_counter()
    for loc in locs:
        if secondary:
            mgr.fInfoCache = counting
            s = regionscan.CWholeFileSecondaryScanner(loc, mgr.fDerivedScanName, None)
            mgr.fInfoCache = cache
        else:
            s = regionscan.CWholeFilePrimaryScanner(loc, mgr.fPrimaryScanName, set())
        # An entry interrupted for a missing record ends its call early; the record's
        # file is scanned before the next call retries it.  A scan that raises is
        # counted and dropped, as the scan coordinator drops it.
        try:
            if not scancaches.ScanToEnd(s, on_demand=on_demand):
                raise SystemExit("%s: not scanned completely" % location.PathOf(loc))
        except Exception as exc:
            if not secondary:
                raise
            failed.setdefault("%s: %s" % (type(exc).__name__, exc), []).append(
                location.PathOf(loc))
        s.destroy()
        cache.Trim()
    cache.WriteToDatabase()
    seconds = time.perf_counter() - start
    on_demand.Disconnect()
    cache.destroy()
    db.destroy()
    mgr.Destroy()
    manager.DestroyAnalysisMgr()
    timeout.Reset()
    return seconds, len(locs), {"records": counting.fRecords, "kinds": counting.fFactKinds,
                                "on_demand_files": len(on_demand.fScanned),
                                "on_demand_seconds": on_demand.fSeconds, "failed": failed}


def side(name):
    if name in ("copy-primary", "copy-secondary", "copy-specialising"):
        seconds, files, extra = copy_pass(sys.argv[2], name != "copy-primary",
                                          name == "copy-specialising")
        print(json.dumps({"files": files, "seconds": seconds, "scopes": 0,
                          "peak_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
                          **extra}))
        return
    paths = [str(p) for p, _ in stdlibfiles.parsable_sources()]
    with tempfile.TemporaryDirectory() as work:
        if name == "scan":
            seconds, scopes, extra = ours(paths, work, into_db=False)
        elif name in ("lines", "analysis"):
            seconds, scopes, extra = lines(paths, name == "analysis")
        else:
            seconds, scopes, extra = {"ours": ours, "peer": peer}[name](paths, work)
    print(json.dumps({"files": len(paths), "seconds": seconds, "scopes": scopes,
                      "peak_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
                      **extra}))  # a side's own peak, when it gives one, replaces this


def run_side(name, *args):
    done = subprocess.run([sys.executable, __file__, name, *args], capture_output=True,
                          text=True, check=False)
    if done.returncode:
        raise SystemExit("%s side failed:\n%s" % (name, done.stderr))
    # The engine's log lines may come first; the side's figures are its last line.
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    o, p, alone = run_side("ours"), run_side("peer"), run_side("scan")
    fps_o, fps_p = o["files"] / o["seconds"], p["files"] / p["seconds"]
    print(f"{'whole-file scans into the database':40} {fps_o:8.1f} files/s  vs "
          f"{'ast.parse + symtable':30} {fps_p:8.1f} files/s  ratio {fps_o / fps_p:6.2f}x"
          f"  ({o['files']} files, {o['scopes']} scopes; the peer {p['scopes']} tables)")
    print(f"{'  peak resident memory':40} {o['peak_kb'] / 1024:8.1f} MB       vs "
          f"{'':30} {p['peak_kb'] / 1024:8.1f} MB       ratio {o['peak_kb'] / p['peak_kb']:6.2f}x")
    fps_a = alone["files"] / alone["seconds"]
    print(f"{'  the scans alone':40} {fps_a:8.1f} files/s  vs {'':30} {fps_p:8.1f} files/s  "
          f"ratio {fps_a / fps_p:6.2f}x")
    read, analysed = run_side("lines"), run_side("analysis")
    sql = o["db_seconds"] - o["depends_seconds"]
    stages = [
        ("reading into logical lines", read["seconds"]),
        ("per-line analysis and walkers", analysed["seconds"] - read["seconds"]),
        ("building and merging records", alone["seconds"] - analysed["seconds"]),
        ("record store and encoding", o["seconds"] - alone["seconds"] - o["db_seconds"]),
        ("  the depends column's encoding", o["depends_seconds"]),
        ("  the database stand-in, SQL and Python", sql),
    ]
    print(f"stages of the scans into the database ({o['seconds']:.2f} s; the peer "
          f"{p['seconds']:.2f} s; {read['scopes']} logical lines):")
    for name, seconds in stages:
        print(f"  {name:38} {seconds:8.3f} s  {100 * seconds / o['seconds']:5.1f} %")
    print(f"  records digest {o['digest']}")
    with tempfile.TemporaryDirectory() as work:
        copy_packages(work)
        first = run_side("copy-primary", work)
        # Each secondary pass gets the database as the primary pass left it.
        shutil.copy(pathlib.Path(work) / "analysis.db", pathlib.Path(work) / "primary.db")
        second = run_side("copy-secondary", work)
        shutil.copy(pathlib.Path(work) / "primary.db", pathlib.Path(work) / "analysis.db")
        third = run_side("copy-specialising", work)
    fps_1 = first["files"] / first["seconds"]
    for title, run in (("secondary scans of a copied library", second),
                       ("  the same, specialising generics", third)):
        own = run["seconds"] - run["on_demand_seconds"]
        fps = run["files"] / own
        kinds = ", ".join(f"{n} {kind}" for kind, n in run["kinds"].items())
        print(f"{title:40} {fps:8.1f} files/s  vs {'its primary scans':30} {fps_1:8.1f} "
              f"files/s  time ratio {own / first['seconds']:6.2f}x  "
              f"({run['files']} files, {run['records']} derived records; facts: {kinds})")
        print(f"{'  primary scans on demand, apart':40} {run['on_demand_seconds']:8.2f} s  "
              f"      ({run['on_demand_files']} files of the library and its stubs)")
        for error, paths in run["failed"].items():
            print(f"  {len(paths)} secondary scans failed with {error[:120]}"
                  f" (first {pathlib.Path(paths[0]).name})")
        print(f"{'  peak resident memory':40} {run['peak_kb'] / 1024:8.1f} MB       vs "
              f"{'':30} {first['peak_kb'] / 1024:8.1f} MB       ratio "
              f"{run['peak_kb'] / first['peak_kb']:6.2f}x")


if __name__ == "__main__":
    if len(sys.argv) > 1:
        side(sys.argv[1])
    else:
        main()
