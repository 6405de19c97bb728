"""The record store over the SQLite analysis database against plain sqlite3 + pickle:
the standard library's scope records (one per symtable scope with its bound names)
written to a new database, then every scope read back and rebuilt into a live record
in a new process.  The peer keeps the same records as pickled tuples in a table by
file and scope, one transaction per file, with the same synchronous setting."""
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "build" / "python"), str(ROOT / "build" / "testext"),
                str(ROOT / "tests")]

import stdlibscopes  # noqa: E402

ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path[:3]))

PEER_SCHEMA = ("CREATE TABLE recs (url TEXT NOT NULL, scope TEXT NOT NULL, data BLOB, "
               "PRIMARY KEY (url, scope))")


def peer_tuple(r):
    """A record's facts as plain values for pickle."""
    seen = tuple(sorted((s.loc.fUrl, s.name) for s in r.scopes_seen or ()))
    imports = tuple(sorted((a.fUrl, n, b.fUrl if b is not None else None)
                           for a, n, b in r.resolved_imports or ()))
    return (r.key.scan_name, r.key.scanned_scope.name, r.type_equivs, seen, imports)


def write_ours(path, files, recs):
    cache = stdlibscopes.open_cache(path)
    for loc, mtime, _ in files:
        cache.disk_times[loc] = mtime
    for (loc, mtime, _), records in zip(files, recs):
        entry = cache._GetPerFile(loc, True)
        entry.SetScansDone(stdlibscopes.PRIMARY)
        for r in records:
            entry.StoreScopeRec(r)
        cache.store.WriteOneFileToDatabase(entry)
        cache.store.Trim(0)
    cache._fAnaMgr.fAnalysisDb.destroy()


def write_peer(path, files, recs):
    import pickle
    import sqlite3
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("PRAGMA synchronous = FULL")
    con.execute(PEER_SCHEMA)
    for (loc, _, _), records in zip(files, recs):
        con.execute("BEGIN IMMEDIATE")
        con.executemany("INSERT OR REPLACE INTO recs VALUES (?, ?, ?)",
                        [(loc.fUrl, r.key.for_scope.name, pickle.dumps(peer_tuple(r), 5))
                         for r in records])
        con.execute("COMMIT")
    con.close()


READ_OURS = """
import sys, time, tracemalloc
import stdlibscopes
files = stdlibscopes.stdlib_files()
if sys.argv[2] == "peak":
    tracemalloc.start()
start = time.perf_counter()
cache = stdlibscopes.open_cache(sys.argv[1])
for loc, mtime, _ in files:
    cache.disk_times[loc] = mtime
n = 0
for loc, mtime, _ in files:
    entry = cache._GetPerFile(loc, True)
    cache.store.ReadUnreadRecordsFromDb(loc)
    for r in cache.store.GetRecordsForLoc(loc):
        n += entry.CreateInfoFromSerializedRecord(r) is not None
    cache.store.Trim(0)
elapsed = time.perf_counter() - start
print(n, tracemalloc.get_traced_memory()[1] if sys.argv[2] == "peak" else elapsed)
"""

READ_PEER = """
import pickle, sqlite3, sys, time, tracemalloc
import stdlibscopes
from pysource import scoperec, symrec
from zirkbase import location
files = stdlibscopes.stdlib_files()
if sys.argv[2] == "peak":
    tracemalloc.start()
start = time.perf_counter()
con = sqlite3.connect(sys.argv[1])
url = location.CreateFromUrl
n = 0
for loc, mtime, _ in files:
    for name, data in con.execute("SELECT scope, data FROM recs WHERE url = ?", (loc.fUrl,)):
        scan, scanned, equivs, seen, imports = pickle.loads(data)
        key = scoperec.CScopeRecKey(symrec.Scope(loc, name), scan, symrec.Scope(loc, scanned))
        r = scoperec.CScopeRec(key, b"", mtime, False)
        r.type_equivs = equivs
        if seen:
            r.MergeScopesSeen([symrec.Scope(url(u), s) for u, s in seen])
        if imports:
            r.MergeResolvedImports([(url(a), m, url(b) if b else None) for a, m, b in imports])
        n += 1
elapsed = time.perf_counter() - start
print(n, tracemalloc.get_traced_memory()[1] if sys.argv[2] == "peak" else elapsed)
"""


def read(code, path, what):
    done = subprocess.run([sys.executable, "-c", code, path, what], capture_output=True,
                          text=True, env=ENV, check=True)
    n, value = done.stdout.split()
    return int(n), float(value)


def best_of(fn, runs=3):
    best = None
    for _ in range(runs):
        t = fn()
        best = t if best is None else min(best, t)
    return best


def main():
    files = stdlibscopes.stdlib_files()
    scopes = sum(len(s) for _, _, s in files)
    with tempfile.TemporaryDirectory() as tmp:
        ours, peer = os.path.join(tmp, "ours.db"), os.path.join(tmp, "peer.db")

        def timed_write(fn, path):
            def run():
                if os.path.exists(path):
                    os.remove(path)
                # New records each time: a record keeps the blob of its first write,
                # coded against that database's token table.
                recs = [stdlibscopes.records(files, i) for i in range(len(files))]
                start = time.perf_counter()
                fn(path, files, recs)
                return time.perf_counter() - start
            return run

        w_ours = best_of(timed_write(write_ours, ours))
        w_peer = best_of(timed_write(write_peer, peer))
        size_ours, size_peer = os.path.getsize(ours), os.path.getsize(peer)
        (n_ours, r_ours), (n_peer, r_peer) = (
            min((read(READ_OURS, ours, "time") for _ in range(3)), key=lambda x: x[1]),
            min((read(READ_PEER, peer, "time") for _ in range(3)), key=lambda x: x[1]))
        assert n_ours == n_peer == scopes, (n_ours, n_peer, scopes)
        m_ours = read(READ_OURS, ours, "peak")[1]
        m_peer = read(READ_PEER, peer, "peak")[1]
    print(f"{'scope records written to a new database':40} {w_ours * 1e3:10.1f} ms  vs "
          f"{'sqlite3 + pickle':28} {w_peer * 1e3:10.1f} ms  ratio {w_peer / w_ours:6.2f}x"
          f"  ({scopes} scopes, {len(files)} files)")
    print(f"{'  every scope read back, new process':40} {r_ours * 1e3:10.1f} ms  vs "
          f"{'':28} {r_peer * 1e3:10.1f} ms  ratio {r_peer / r_ours:6.2f}x")
    print(f"{'  database file size':40} {size_ours / 1e6:10.2f} MB  vs "
          f"{'':28} {size_peer / 1e6:10.2f} MB  ratio {size_ours / size_peer:6.2f}")
    print(f"{'  reader peak traced memory':40} {m_ours / 1e6:10.2f} MB  vs "
          f"{'':28} {m_peer / 1e6:10.2f} MB  ratio {m_ours / m_peer:6.2f}")


if __name__ == "__main__":
    main()
