"""Storing a project's scan results in the scope facts cache: one record per symtable
scope of every standard-library module stored through AddScopeRec, a first pass into an
empty cache and then an unchanged rescan (new record objects, the same facts); against
a plain Python store that pickles each record's facts and compares them with the bytes
it holds.  Each module scope saw the previous module's, so that a changed module record
has dependants: the third figure is the dependent scans marked per changed record."""
import gc
import os
import pathlib
import pickle
import sys
import tempfile
import time

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
from bench_scoperec_infocache import prepare  # noqa: E402

sys.path[:0] = [str(here.parent / "build" / "testext"), str(here.parent / "tests")]
import stdlibscopes  # noqa: E402

from pysource import scoperec, symrec  # noqa: E402
from zirkbase import timeout  # noqa: E402

PRIMARY = stdlibscopes.PRIMARY


def records(files, extra=None):
    """The records of every file; each module scope saw the previous file's."""
    out = []
    prev = None
    for loc, scopes in files:
        for name, equivs in scopes:
            scope = symrec.Scope(loc, name)
            r = scoperec.CScopeRec(scoperec.CScopeRecKey(scope, PRIMARY, scope), b"", 5.0,
                                   False)
            r.type_equivs = dict(equivs, **(extra or {})) if name == "" else equivs
            if name == "" and prev is not None:
                r.scopes_seen = {symrec.GlobalScope(prev)}
            out.append(r)
        prev = loc
    return out


def run_ours(files, path):
    """(first pass s, rescan s, changed module records, dependent pairs asked for)."""
    with stdlibscopes.real_cache(path, [PRIMARY, stdlibscopes.DERIVED]) as (cache, db):
        return measure(cache, files)


def measure(cache, files):
    per_file = cache._DbgGetPerFileDict()
    for loc, _ in files:
        per_file[loc] = scoperec._CPerFileEntry(cache, loc, 5.0)
    first, again = records(files), records(files)
    gc.collect()
    t0 = time.perf_counter()
    for r in first:
        cache.AddScopeRec(r)
    t1 = time.perf_counter()
    for r in again:
        assert cache.AddScopeRec(r) == scoperec.kAddUnchanged
    t2 = time.perf_counter()
    # The records live in the index, as after reading them; then every module record
    # changes.
    cross = cache._fCrossFileData
    for r in first:
        cross.AddInfoKey(r.key)
        cross._DbgUpdateExistingSourceInfo(r.key, r)
    asked = []
    cache.connect("needs-scan-added", lambda c, pairs, priority: asked.append(len(pairs)))
    changed = [r for r in records(files, {"__changed__": b""}) if r.key.for_scope.name == ""]
    for r in changed:
        cache.AddScopeRec(r)
    timeout.Reset()
    return t1 - t0, t2 - t1, len(changed), sum(asked)


def run_peer(files):
    store = {}

    def add(loc, name, equivs):
        k = (loc.fUrl, name, PRIMARY)
        data = pickle.dumps(equivs)
        if store.get(k) == data:
            return False
        store[k] = data
        return True

    facts = [(loc, name, equivs) for loc, scopes in files for name, equivs in scopes]
    gc.collect()
    t0 = time.perf_counter()
    for item in facts:
        add(*item)
    t1 = time.perf_counter()
    for item in facts:
        assert not add(*item)
    t2 = time.perf_counter()
    return t1 - t0, t2 - t1


def main():
    files = prepare()
    files = files[: len(files) // 2]  # one copy of the library
    n = sum(len(scopes) for _, scopes in files)
    with tempfile.TemporaryDirectory() as d:
        first, again, changed, asked = run_ours(files, os.path.join(d, "ours.db"))
    peer_first, peer_again = run_peer(files)
    print(f"{'AddScopeRec, first pass':40} {first:8.3f} s  {len(files)} files, {n} records; "
          f"{first / peer_first:5.2f}x the peer's {peer_first:.3f} s (target <= 2x)")
    print(f"{'AddScopeRec, unchanged rescan':40} {again:8.3f} s  "
          f"{peer_again / again:5.2f}x faster than the peer's {peer_again:.3f} s "
          f"(target >= 2x)")
    print(f"{'dependants marked per changed record':40} {asked / changed:8.2f}  "
          f"({asked} pairs for {changed} changed module records)")


if __name__ == "__main__":
    main()
