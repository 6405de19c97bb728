"""The scope facts cache's write-back of a project's backlog: one record per symtable
scope of every standard-library module, queued through the files' per-file entries and
written to the analysis database by pumping the idle write slices; against pickling
the same facts into an sqlite3 file, one transaction per file, at the same
synchronous setting.  Every module is taken as two files (two checkouts of the
library), so that the record store passes its limit.  Also: the longest slice against
the 0.05 s budget plus the slowest single file, and, in a second run under tracemalloc,
the memory traced before and after the cache's Trim."""
import gc
import os
import pathlib
import pickle
import sqlite3
import symtable
import sys
import tempfile
import time
import tracemalloc

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
from common import parsable_stdlib_sources  # noqa: E402

from pysource import analysisdb, manager, scoperec, symrec  # noqa: E402
from zirkbase import location, timeout  # noqa: E402

PRIMARY = ":p"


def scopes_of(table, prefix=""):
    """(scope name, symbol names) of the table and its nested scopes, named as the
    scanners name them: each definition with its index among same-named siblings."""
    yield prefix, [s.get_name() for s in table.get_symbols()]
    seen = {}
    for child in table.get_children():
        if child.get_type() not in ("class", "function"):
            continue
        name = child.get_name()
        index = seen.get(name, 0)
        seen[name] = index + 1
        own = f"{name}|{index}|"
        yield from scopes_of(child, f"{prefix}.{own}" if prefix else own)


def prepare():
    """[(location, [(scope name, {symbol: info bytes})])] for every module."""
    files = []
    sources = parsable_stdlib_sources(lambda t: symtable.symtable(t, "<bench>", "exec"))
    for copy in (0, 1):
        for i, text in enumerate(sources):
            loc = location.CreateFromUrl(f"file:///bench/infocache/{copy}/m{i}.py")
            table = symtable.symtable(text, "<bench>", "exec")
            files.append((loc, [(name, {s: b":i builtins.int" for s in symbols})
                                for name, symbols in scopes_of(table)]))
    return files


def record(loc, name, equivs):
    scope = symrec.Scope(loc, name)
    rec = scoperec.CScopeRec(scoperec.CScopeRecKey(scope, PRIMARY, scope), b"", 5.0, False)
    rec.type_equivs = equivs
    return rec


def run_ours(files, path, trace=False):
    """(seconds, longest slice, slowest file save, traced bytes before and after Trim,
    0 without `trace`)."""
    timeout.Reset()
    db = analysisdb.CAnalysisDb(path)
    mgr = manager.CreateAnalysisMgr(manager.CAnalysisFactory())
    mgr.fAnalysisDb = db
    cache = scoperec.CInfoCacheImpl(mgr, None, 150)
    cache.SetScanNames([PRIMARY, ":d"])
    mgr.fInfoCache = cache
    save = db.SaveDataForFile
    slowest = [0.0]

    def timed_save(*args, **kw):
        t = time.perf_counter()
        try:
            return save(*args, **kw)
        finally:
            slowest[0] = max(slowest[0], time.perf_counter() - t)
    db.SaveDataForFile = timed_save
    gc.collect()
    if trace:
        tracemalloc.start()
    t0 = time.perf_counter()
    per_file = cache._DbgGetPerFileDict()
    for loc, scopes in files:
        entry = per_file[loc] = scoperec._CPerFileEntry(cache, loc, 5.0)
        for name, equivs in scopes:
            entry.StoreScopeRec(record(loc, name, equivs))
    cache.ScheduleWriteToDatabase()
    longest = 0.0
    while True:
        t = time.perf_counter()
        ran = timeout.RunIdleTurn()
        longest = max(longest, time.perf_counter() - t)
        if not ran:
            break
    elapsed = time.perf_counter() - t0
    assert cache._fSerializedStore.GetToWriteCount() == 0
    before = after = 0
    if trace:
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        cache.Trim()
        gc.collect()
        after = tracemalloc.get_traced_memory()[0]
        tracemalloc.stop()
    cache.destroy()
    db.destroy()
    manager.DestroyAnalysisMgr()
    return elapsed, longest, slowest[0], before, after


def run_peer(files, path):
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("PRAGMA synchronous = FULL")
    con.execute("CREATE TABLE records (url TEXT, scope TEXT, facts BLOB)")
    t0 = time.perf_counter()
    for loc, scopes in files:
        con.execute("BEGIN IMMEDIATE")
        con.execute("DELETE FROM records WHERE url = ?", (loc.fUrl,))
        con.executemany("INSERT INTO records VALUES (?, ?, ?)",
                        [(loc.fUrl, name, pickle.dumps(equivs)) for name, equivs in scopes])
        con.execute("COMMIT")
    elapsed = time.perf_counter() - t0
    con.close()
    return elapsed


def main():
    files = prepare()
    n_scopes = sum(len(scopes) for _, scopes in files)
    with tempfile.TemporaryDirectory() as d:
        elapsed, longest, slowest, _, _ = run_ours(files, os.path.join(d, "ours.db"))
        peer = run_peer(files, os.path.join(d, "peer.db"))
        _, _, _, before, after = run_ours(files, os.path.join(d, "traced.db"), trace=True)
    print(f"{'facts cache write-back':40} {elapsed:8.3f} s  {len(files)} files, "
          f"{n_scopes} scopes")
    print(f"{'pickle into sqlite3, one txn per file':40} {peer:8.3f} s  "
          f"time ratio {elapsed / peer:6.2f}x the peer's (target <= 1.5x)")
    print(f"{'longest slice':40} {longest * 1e3:8.1f} ms  (budget 50 ms + slowest file "
          f"{slowest * 1e3:.1f} ms)")
    print(f"{'traced memory before / after Trim':40} {before / 1e6:8.1f} MB / "
          f"{after / 1e6:.1f} MB")


if __name__ == "__main__":
    main()
