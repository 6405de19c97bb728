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
that time is shown apart and left out of the ratio.

Last, the scan coordinator over a copy of the whole standard library: every file queued
as a project with the planner, the main loop pumped until the planner's "end" into a
scratch database (primary scans, imports followed, derived scans after them), against
the demo's project scan driving the whole-file scanners in 0.05 s slices with its
secondary pass over the same copy: total time as a ratio, the longest call the
coordinator's main loop made and its 99th percentile, and each side's peak resident
memory.  Then the coordinator again over the database it left, where nothing needs a
scan, against reading the stored times with sqlite3 and `os.stat` of every file.

Options: `--secondary-only` runs only the primary and secondary passes of the copy
(not specialising) and prints a digest of the derived records the secondary pass
stored; `--files N` scans only the first N copied files in both passes; `--dump PATH`
writes those records, one a line, to PATH; `--inference-budget S` gives each inference S
seconds in place of the editor's deadline, so that no answer is cut short by a loaded
machine.  With PYTHONHASHSEED=0 two builds' dumps then compare line for line, but for the
dependencies of one record (unittest/mock.py's `_patch_dict.decorate_class`), which take
one of two values from run to run in every build."""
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


def DerivedRows(db_path, scan_name, work):
    """The rows of the records `scan_name` stored, sorted: file ids taken as their urls,
    the copy's folder as `<work>`, the depends column decoded without its file times
    (the copy's own)."""
    import sqlite3

    from pysource import factcodec
    from zirkbase import location

    def url(loc):
        return getattr(loc, "fUrl", loc)

    con = sqlite3.connect(db_path)
    urls = dict(con.execute("SELECT id, url FROM files"))
    locs = {i: location.CreateFromUrl(u) for i, u in urls.items()}
    serializer = factcodec.CScopeRecSerializer()
    rows = []
    for r in con.execute("SELECT file_id, for_scope, scan_name, scanned_url, scanned_scope, "
                         "depends, class_ibytes, import_ibytes, serialized_data FROM records "
                         "WHERE scan_name = ?", (scan_name,)):
        scopes, _, imports = serializer.DeserializeDepends(locs[r[0]], r[0], r[5], locs.get)
        depends = (sorted((url(x.loc), x.name) for x in scopes or ()),
                   sorted(tuple(url(part) for part in x) for x in imports or ()))
        rows.append(repr((urls[r[0]],) + r[1:5] + (depends,) + r[6:]).replace(str(work),
                                                                              "<work>"))
    con.close()
    return sorted(rows)


def copy_pass(work, secondary, specialise=False, limit=None):
    """The primary pass of the copy into `work`/analysis.db, or, with `secondary`, the
    secondary pass over what that database holds (specialising generics from call
    arguments with `specialise`)."""
    sys.path.insert(0, str(here.parent / "demo"))
    import projectscan
    import scancaches
    from pysource import analysisdb, manager, regionscan, scoperec
    from zirkbase import location, timeout

    project = pathlib.Path(work) / "project"
    paths = sorted(str(p) for p in project.rglob("*.py"))[:limit]
    mgr = manager.CreateAnalysisMgr(manager.CAnalysisFactory(
        project_dirs=[str(project)], stubs=[projectscan.kTypeshedStdlib]))
    db = mgr.fAnalysisDb = analysisdb.CAnalysisDb(pathlib.Path(work) / "analysis.db")
    cache = mgr.fInfoCache = scoperec.CInfoCacheImpl(mgr, mgr.fLocCache, 300)
    cache.SetScanNames([mgr.fPrimaryScanName, mgr.fDerivedScanName], [mgr.fPrimaryScanName])
    mgr.UseStandInPlanner()  # the on-demand scans below read what the engine queues
    counting = projectscan.CCountingCache(cache)
    locs = [location.CreateFromPath(p) for p in paths]
    regionscan.SetSpecializeGenericsFromArgs(specialise)
    if "--inference-budget" in sys.argv:
        from deducectx_support import c_double
        c_double("kMaxInferenceTime").value = float(
            sys.argv[sys.argv.index("--inference-budget") + 1])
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
    derived = mgr.fDerivedScanName
    cache.destroy()
    db.destroy()
    mgr.Destroy()
    manager.DestroyAnalysisMgr()
    timeout.Reset()
    extra = {}
    if secondary:
        rows = DerivedRows(pathlib.Path(work) / "analysis.db", derived, work)
        extra["digest"] = hashlib.sha256("\n".join(rows).encode()).hexdigest()
        if "--dump" in sys.argv and not specialise:
            pathlib.Path(sys.argv[sys.argv.index("--dump") + 1]).write_text(
                "".join(row + "\n" for row in rows))
    return seconds, len(locs), {**extra, "records": counting.fRecords,
                                "kinds": counting.fFactKinds,
                                "on_demand_files": len(on_demand.fScanned),
                                "on_demand_seconds": on_demand.fSeconds, "failed": failed}


def copy_library(work):
    """A copy of every parsable standard-library module under `work`/library, the
    package layout kept; returns its folder."""
    folder = pathlib.Path(work) / "library"
    for path, _ in stdlibfiles.parsable_sources():
        dest = folder / path.relative_to(stdlibfiles.ROOT)
        dest.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(path, dest)
    return folder


def library_paths(folder):
    return sorted(str(p) for p in pathlib.Path(folder).rglob("*.py"))


def adding_time(fn, total):
    """`fn`, adding the seconds of each call to `total`[0]."""
    def timed(*args):
        begin = time.perf_counter()
        try:
            return fn(*args)
        finally:
            total[0] += time.perf_counter() - begin
    return timed


def library_env(work):
    """A manager over the copied library with the stubs, its facts cache over a fresh
    database in `work` and its engine: (manager, database, cache)."""
    import projectscan
    from pysource import analysisdb, manager, scoperec
    from zirkbase import timeout

    timeout.Reset()
    mgr = manager.CreateAnalysisMgr(manager.CAnalysisFactory(
        project_dirs=[str(pathlib.Path(work) / "library")], stubs=[projectscan.kTypeshedStdlib]))
    db = mgr.fAnalysisDb = analysisdb.CAnalysisDb(pathlib.Path(work) / "analysis.db")
    cache = mgr.fInfoCache = scoperec.CInfoCacheImpl(mgr, mgr.fLocCache,
                                                     timeout.PRIORITY_LOW_IDLE)
    cache.SetScanNames([mgr.fPrimaryScanName, mgr.fDerivedScanName], [mgr.fPrimaryScanName])
    mgr.CreateDeduceEngine()
    return mgr, db, cache


def coordinator(work):
    """Every file of the copied library queued with the scan planner and the main loop
    pumped until the planner's burst ends and the cache has written its records;
    the seconds of each main-loop call come from the loop's own timings."""
    sys.path.insert(0, str(here.parent / "demo"))
    from pysource import manager, scanplanner, symrec
    from zirkbase import location, timeout

    folder = pathlib.Path(work) / "library"
    paths = library_paths(folder)
    start = time.perf_counter()
    mgr, db, cache = library_env(work)
    # The module finder is the environment's, a Python stand-in here: its share is shown.
    factory, finder = mgr.fAnalysisFactory, [0.0]
    factory._FindPrimaryLocsForNames = adding_time(factory._FindPrimaryLocsForNames, finder)
    # The in-burst collections, timed apart: their share of each main-loop call.
    import gc
    collect, collecting = gc.collect, [0.0]
    gc.collect = adding_time(collect, collecting)
    planner = scanplanner.CScanPlanner(timeout.PRIORITY_DEFAULT_IDLE, mgr)
    planner._fScanQueue.SetScansToOrder({mgr.fPrimaryScanName: 0, mgr.fDerivedScanName: 1})
    # The manager's planner: the engine queues the scans of the records it finds missing.
    stand_in, mgr.fScanPlanner = mgr.fScanPlanner, planner
    ended = []
    planner.connect("end", lambda *args: ended.append(True))
    planner.AddScopesToPrimaryQueue(
        [symrec.WildcardScope(location.CreateFromPath(p)) for p in paths], first=False)
    calls, uncollected = [], []
    last = time.monotonic()
    while not ended or timeout.PendingIdle():
        timeout.gDurations.clear()
        collecting[0] = 0.0
        if not timeout.RunIdleTurn():
            if not timeout.PendingTimeouts():
                raise SystemExit("the planner left nothing to run before its end")
            timeout.AdvanceClock(500)
        else:
            now = time.monotonic()
            timeout.AdvanceClock(int((now - last) * 1000))
        last = time.monotonic()
        turn = [seconds for _, seconds in timeout.gDurations]
        calls.extend(turn)
        # A turn's collections ran in its planner call, the longest of the turn.
        if turn:
            uncollected.extend(sorted(turn)[:-1] + [max(turn) - collecting[0]])
    cache.WriteToDatabase()
    scanned = {}  # scan name -> the files whose whole-file scan of that name completed
    for scope, scan_name in planner._fScanTripleCompletedCount:
        if scope.name == "*":
            scanned.setdefault(scan_name, set()).add(scope.loc)
    primary = len(scanned.get(mgr.fPrimaryScanName, ()))
    derived = len(scanned.get(mgr.fDerivedScanName, ()))
    mgr.fScanPlanner = stand_in
    gc.collect = collect
    planner.destroy()
    cache.destroy()
    db.destroy()
    mgr.Destroy()
    manager.DestroyAnalysisMgr()
    timeout.Reset()
    seconds = time.perf_counter() - start
    calls.sort()
    return seconds, len(paths), {
        "longest": calls[-1] if calls else 0.0,
        "longest_uncollected": max(uncollected, default=0.0),
        "p99": calls[min(len(calls) - 1, int(len(calls) * 0.99))] if calls else 0.0,
        "calls": len(calls), "primary": primary, "derived": derived, "finder": finder[0]}


def demo_scan(work):
    """The project scan's loop driving the scanners itself over the copied library, in
    slices, with its secondary pass: the coordinator's peer."""
    import io
    sys.path.insert(0, str(here.parent / "demo"))
    import projectscan
    from pysource import manager
    from zirkbase import timeout

    folder = pathlib.Path(work) / "library"
    start = time.perf_counter()
    mgr, db, cache = library_env(work)
    run = projectscan.CProjectScan(cache, mgr.fPrimaryScanName, library_paths(folder),
                                   io.StringIO(), derived=True)
    run.Start()
    projectscan.Pump(run.Busy)
    cache.WriteToDatabase()
    primary, derived = len(run.fScanned) + len(run.fOnDemandScanned), len(run.fDerivedDone)
    cache.destroy()
    db.destroy()
    mgr.Destroy()
    manager.DestroyAnalysisMgr()
    timeout.Reset()
    return time.perf_counter() - start, run.fTotal, {"primary": primary, "derived": derived}


def stored_times(work):
    """What finding every file current takes at the least: the stored times read with
    sqlite3 and each file's `os.stat`."""
    import os
    import sqlite3

    folder = pathlib.Path(work) / "library"
    paths = library_paths(folder)
    start = time.perf_counter()
    con = sqlite3.connect(pathlib.Path(work) / "analysis.db")
    stored = dict(con.execute("SELECT url, mtime FROM files"))
    con.close()
    current = sum(1 for p in paths if stored.get(
        location_url(p)) == os.stat(p).st_mtime)
    return time.perf_counter() - start, len(paths), {"current": current}


def location_url(path):
    from zirkbase import location
    return location.CreateFromPath(path).fUrl


def side(name):
    if name in ("coordinator", "demo-scan", "stored-times"):
        run = {"coordinator": coordinator, "demo-scan": demo_scan,
               "stored-times": stored_times}[name]
        seconds, files, extra = run(sys.argv[2])
        print(json.dumps({"files": files, "seconds": seconds,
                          "peak_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
                          **extra}))
        return
    if name in ("copy-primary", "copy-secondary", "copy-specialising"):
        seconds, files, extra = copy_pass(sys.argv[2], name != "copy-primary",
                                          name == "copy-specialising", FileLimit())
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


def FileLimit():
    return int(sys.argv[sys.argv.index("--files") + 1]) if "--files" in sys.argv else None


def Options():
    """The options this run was given, for a side to read again."""
    out = []
    for option in ("--files", "--dump", "--inference-budget"):
        if option in sys.argv:
            out += [option, sys.argv[sys.argv.index(option) + 1]]
    return out


def run_side(name, *args):
    done = subprocess.run([sys.executable, __file__, name, *args, *Options()],
                          capture_output=True, text=True, check=False)
    if done.returncode:
        raise SystemExit("%s side failed:\n%s" % (name, done.stderr))
    # The engine's log lines may come first; the side's figures are its last line.
    return json.loads(done.stdout.strip().splitlines()[-1])


def coordinator_figures():
    with tempfile.TemporaryDirectory() as work:
        copy_library(work)
        peer_run = run_side("demo-scan", work)
        (pathlib.Path(work) / "analysis.db").unlink()
        first = run_side("coordinator", work)
        again = run_side("coordinator", work)
        stat = run_side("stored-times", work)
    print(f"{'the coordinator over the library':40} {first['seconds']:8.2f} s        vs "
          f"{'the project scan driving scanners':30} {peer_run['seconds']:8.2f} s        time ratio "
          f"{first['seconds'] / peer_run['seconds']:6.2f}x  ({first['files']} files; files "
          f"scanned whole, primary and derived: {first['primary']} and {first['derived']} "
          f"against {peer_run['primary']} and {peer_run['derived']}; the module finder's "
          f"stand-in {first['finder']:.2f} s of it)")
    print(f"{'  longest main-loop call':40} {first['longest']:8.3f} s        99th percentile "
          f"{first['p99']:.3f} s  ({first['calls']} calls; the longest without the in-burst "
          f"collection it ran {first['longest_uncollected']:.3f} s)")
    print(f"{'  peak resident memory':40} {first['peak_kb'] / 1024:8.1f} MB       vs "
          f"{'':30} {peer_run['peak_kb'] / 1024:8.1f} MB       ratio "
          f"{first['peak_kb'] / peer_run['peak_kb']:6.2f}x")
    print(f"{'  again, nothing to rescan':40} {again['seconds']:8.2f} s        vs "
          f"{'stored times and os.stat':30} {stat['seconds']:8.2f} s        time ratio "
          f"{again['seconds'] / stat['seconds']:6.2f}x  ({again['primary']} and "
          f"{again['derived']} files scanned again; {stat['current']} of {stat['files']} "
          f"files current; the module finder's stand-in {again['finder']:.2f} s of it)")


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
    copy_figures()
    coordinator_figures()


def copy_figures(specialising=True):
    with tempfile.TemporaryDirectory() as work:
        copy_packages(work)
        first = run_side("copy-primary", work)
        # Each secondary pass gets the database as the primary pass left it.
        shutil.copy(pathlib.Path(work) / "analysis.db", pathlib.Path(work) / "primary.db")
        second = run_side("copy-secondary", work)
        runs = [("secondary scans of a copied library", second)]
        if specialising:
            shutil.copy(pathlib.Path(work) / "primary.db", pathlib.Path(work) / "analysis.db")
            runs.append(("  the same, specialising generics", run_side("copy-specialising", work)))
    fps_1 = first["files"] / first["seconds"]
    for title, run in runs:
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
    print(f"  derived records digest {second['digest']}")


if __name__ == "__main__":
    if "--secondary-only" in sys.argv:
        copy_figures(specialising=False)
    elif len(sys.argv) > 1 and not sys.argv[1].startswith("--"):
        side(sys.argv[1])
    else:
        main()
