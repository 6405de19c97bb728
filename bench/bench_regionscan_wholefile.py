"""The whole standard library scanned into scope facts records: whole-file primary scans
of every parsable standard-library file into a facts cache over a scratch analysis
database (each file's records written at the end of its scan), against reading,
`ast.parse` and `symtable.symtable` of the same files.  Each side runs in its own
process: files per second, peak resident memory, and the ratios; also the scans alone,
into a cache that drops what it is given."""
import json
import pathlib
import resource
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
        cache = mgr.fInfoCache = scoperec.CInfoCacheImpl(mgr, mgr.fLocCache, 300)
        cache.SetScanNames([mgr.fPrimaryScanName, ":derived"], [mgr.fPrimaryScanName])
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
    if into_db:
        cache.destroy()
        db.destroy()
    manager.DestroyAnalysisMgr()
    timeout.Reset()
    return seconds, scopes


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
    return time.perf_counter() - start, tables


def side(name):
    paths = [str(p) for p, _ in stdlibfiles.parsable_sources()]
    with tempfile.TemporaryDirectory() as work:
        if name == "scan":
            seconds, scopes = ours(paths, work, into_db=False)
        else:
            seconds, scopes = {"ours": ours, "peer": peer}[name](paths, work)
    print(json.dumps({"files": len(paths), "seconds": seconds, "scopes": scopes,
                      "peak_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))


def run_side(name):
    done = subprocess.run([sys.executable, __file__, name], capture_output=True, text=True,
                          check=False)
    if done.returncode:
        raise SystemExit("%s side failed:\n%s" % (name, done.stderr))
    return json.loads(done.stdout)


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


if __name__ == "__main__":
    if len(sys.argv) > 1:
        side(sys.argv[1])
    else:
        main()
