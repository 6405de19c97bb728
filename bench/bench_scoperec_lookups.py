"""Lookups through the facts cache over the SQLite analysis database against sqlite3 +
pickle: the standard library's scope records written to a database, then every scope
of 100 of its files looked up in random order by a new cache (cold: read through the
record store) and again (warm: merged-record hits).  The peer selects one pickled
record per scope and unpickles it (cold), or unpickles it from an in-memory dict
(warm)."""
import os
import pathlib
import pickle
import random
import sqlite3
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "build" / "python"), str(ROOT / "build" / "testext"),
                str(ROOT / "tests")]

import stdlibscopes  # noqa: E402
from bench_scoperec_db import write_ours, write_peer  # noqa: E402
from pysource import manager, symrec  # noqa: E402

kFiles = 100


def lookups(files):
    """The (location, scope name) of every scope of `files`, in a fixed random order."""
    pairs = [(loc, name) for loc, _, scopes in files for name in scopes]
    random.Random(31).shuffle(pairs)
    return pairs


def run_ours(path, pairs):
    """(cold seconds, warm seconds, records found) of a new cache over `path`."""
    scans = [stdlibscopes.PRIMARY, stdlibscopes.DERIVED]
    with stdlibscopes.real_cache(path, scans) as (cache, db):
        scopes = [symrec.Scope(loc, name) for loc, name in pairs]
        look_up = cache.GetScopeRec
        times = []
        for _ in range(2):
            start = time.perf_counter()
            found = sum(look_up(s) is not None for s in scopes)
            times.append(time.perf_counter() - start)
    return times[0], times[1], found


def run_peer(path, pairs):
    con = sqlite3.connect(path)
    try:
        start = time.perf_counter()
        held = {}
        for loc, name in pairs:
            (data,) = con.execute("SELECT data FROM recs WHERE url = ? AND scope = ?",
                                  (loc.fUrl, symrec.Scope(loc, name).name)).fetchone()
            pickle.loads(data)
            held[loc, name] = data
        cold = time.perf_counter() - start
    finally:
        con.close()
    start = time.perf_counter()
    loads = pickle.loads
    for pair in pairs:
        loads(held[pair])
    return cold, time.perf_counter() - start, len(held)


def main():
    every = stdlibscopes.stdlib_files()
    chosen = sorted(random.Random(3).sample(range(len(every)), kFiles))
    files = [every[i] for i in chosen]
    pairs = lookups(files)
    with tempfile.TemporaryDirectory() as tmp:
        ours, peer = os.path.join(tmp, "ours.db"), os.path.join(tmp, "peer.db")
        recs = [stdlibscopes.records(files, i) for i in range(len(files))]
        write_ours(ours, files, recs)
        manager._gAnalysisMgr = None
        write_peer(peer, files, recs)
        best_ours = [min(t) for t in zip(*(run_ours(ours, pairs) for _ in range(3)))]
        best_peer = [min(t) for t in zip(*(run_peer(peer, pairs) for _ in range(3)))]
    assert best_ours[2] == best_peer[2] == len(pairs), (best_ours[2], best_peer[2], len(pairs))
    n = len(pairs)
    print(f"{'GetScopeRec cold, new cache':40} {best_ours[0] / n * 1e6:10.2f} us  vs "
          f"{'sqlite3 SELECT + pickle.loads':28} {best_peer[0] / n * 1e6:10.2f} us"
          f"  ratio {best_peer[0] / best_ours[0]:6.2f}x  ({n} scopes, {kFiles} files)")
    print(f"{'GetScopeRec warm, merged hits':40} {best_ours[1] / n * 1e6:10.2f} us  vs "
          f"{'pickle.loads from a dict':28} {best_peer[1] / n * 1e6:10.2f} us"
          f"  ratio {best_peer[1] / best_ours[1]:6.2f}x")


if __name__ == "__main__":
    main()
