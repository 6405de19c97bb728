"""The scope facts cache's write path: AddScopeRec with its modification-time rule, a
scan's record list replacing what the scan produced before, and FinishedWithScans
dropping keys left marked.  The cache runs over a real manager, real files and a real
SQLite database, read back over a second connection."""
import os
import sqlite3

import pytest

import leakcheck
from pysource import scoperec, symrec
from scoperec_dbcache import key, live, real_cache
from zirkbase import location, timeout

PRIMARY, DERIVED = ":p", ":d"
Entry = scoperec._CPerFileEntry
DISCARDED, UNCHANGED, CHANGED = (scoperec.kAddDiscarded, scoperec.kAddUnchanged,
                                 scoperec.kAddChanged)


@pytest.fixture
def files(tmp_path):
    """Two real module files, their times set to 100.0 and 200.0."""
    locs = []
    for name, t in (("f", 100.0), ("g", 200.0)):
        path = tmp_path / f"{name}.py"
        path.write_text("x = 1\n")
        os.utime(path, (t, t))
        locs.append(location.CreateFromUrl(f"file://{path}"))
    return locs


@pytest.fixture
def setup(tmp_path, files):
    """(cache, path of the database file, heard signals) over a real manager; the
    entries of both files sit at their disk times."""
    path = tmp_path / "analysis.db"
    with real_cache(path, [PRIMARY, DERIVED], [PRIMARY]) as (cache, db):
        for loc, t in zip(files, (100.0, 200.0)):
            cache._DbgGetPerFileDict()[loc] = Entry(cache, loc, t)
        heard = []
        ids = [cache.connect(name, lambda *args, name=name: heard.append((name,) + args[1:]))
               for name in ("scopes-modified", "needs-scan-added")]
        yield cache, path, heard
        for i in ids:
            cache.disconnect(i)


def stored(path):
    """{(url, scan name): sorted for-scope names} of the rows in the database file."""
    con = sqlite3.connect(path)
    try:
        rows = con.execute("SELECT url, scan_name, for_scope FROM records JOIN files ON "
                           "files.id = records.file_id").fetchall()
    finally:
        con.close()
    found = {}
    for url, scan, name in rows:
        found.setdefault((url, scan), []).append(name)
    return {k: sorted(v) for k, v in found.items()}


def rec(loc, name, mtime=100.0, scan=PRIMARY, scanned=None, **kw):
    s = symrec.Scope(loc, name)
    return live(key(s, scan, scanned), mtime=mtime, **kw)


def read_in(cache, records):
    """Makes the records' scopes live in the cross-file index, as reading them does:
    only keys of live scopes are active there."""
    cross = cache._fCrossFileData
    for r in records:
        cross.AddInfoKey(r.key)
        cross._DbgUpdateExistingSourceInfo(r.key, r)


def entry_time(cache, loc):
    return cache._DbgGetPerFileDict()[loc].disk_mtime


@pytest.mark.parametrize("mtime, result, entry_after", [
    (100.0, CHANGED, 100.0),      # the entry's own time
    (150.0, DISCARDED, 100.0),    # neither the entry's nor the file's: stale
    (300.0, CHANGED, 300.0),      # the file moved on to this time: the entry follows
])
def test_modification_time_rule(setup, files, mtime, result, entry_after):
    cache, path, heard = setup
    f = files[0]
    if mtime == 300.0:
        os.utime(location.PathOf(f), (300.0, 300.0))
    assert cache.AddScopeRec(rec(f, "S|0|", mtime)) == result
    assert entry_time(cache, f) == entry_after
    kinds = [h[0] for h in heard]
    if result == DISCARDED:
        assert heard == [] and cache.GetDiskMTime(f) == 100.0
        assert cache._fSerializedStore.GetToWriteCount() == 0
        return
    if mtime == 300.0:
        # Every whole-file scan of the file is asked for again, at priority 2, before
        # the record is stored.
        assert heard[0] == ("needs-scan-added", {(symrec.Scope(f, "*"), PRIMARY)}, 2)
        kinds = kinds[1:]
    assert kinds == ["scopes-modified"]
    assert heard[-1][1:] == ({f: {"S|0|"}}, {})


@pytest.mark.parametrize("modified, mtime, result", [
    (True, -1.0, CHANGED),      # built from the edited buffer
    (True, 100.0, CHANGED),     # the entry's time needs no look at the buffer
    (True, 300.0, DISCARDED),   # the disk's time no longer counts while edited
    (False, 300.0, CHANGED),    # an unmodified buffer: the disk decides
])
def test_open_buffer_decides_the_current_time(setup, files, modified, mtime, result):
    cache, path, heard = setup
    f = files[0]
    os.utime(location.PathOf(f), (300.0, 300.0))
    cache.fCacheMgr.OpenBuffer(f, 300.0, modified)
    assert cache.AddScopeRec(rec(f, "S|0|", mtime)) == result
    assert entry_time(cache, f) == (mtime if result == CHANGED else 100.0)


def test_same_record_twice_is_unchanged_and_silent(setup, files):
    cache, path, heard = setup
    assert cache.AddScopeRec(rec(files[0], "S|0|")) == CHANGED
    del heard[:]
    assert cache.AddScopeRec(rec(files[0], "S|0|")) == UNCHANGED
    assert heard == []


def test_incomplete_change_reports_only_the_incomplete_dict(setup, files):
    cache, path, heard = setup
    cache.AddScopeRec(rec(files[0], "S|0|"))
    del heard[:]
    assert cache.AddScopeRec(rec(files[0], "S|0|", incomplete=True)) == CHANGED
    assert heard == [("scopes-modified", {}, {files[0]: {"S|0|"}})]


def test_allow_write_runs_housekeeping_at_once(setup, files):
    cache, path, heard = setup
    cache.AddScopeRec(rec(files[0], "S|0|"), allow_write=False)
    assert [cb.__name__ for cb in timeout.PendingIdle()] == ["_CB_OnIdle"]
    timeout.Reset()
    cache.AddScopeRec(rec(files[0], "T|0|"), True)
    # Housekeeping ran now: the write timeout is set, no idle callback waits.
    assert timeout.PendingIdle() == [] and cache._fTimeoutForWriteToDatabase is not None


@pytest.mark.parametrize("bad, error", [
    (None, AttributeError), ("record", TypeError)])
def test_add_scope_rec_bad_record(setup, bad, error):
    cache, path, heard = setup
    with pytest.raises(error):
        cache.AddScopeRec(bad)
    assert heard == []


def derived(scanned, *names, loc=None):
    return [rec(loc or scanned.loc, n, scan=DERIVED, scanned=scanned) for n in names]


def test_list_replaces_the_scans_records_and_their_rows(setup, files):
    cache, path, heard = setup
    f, g = files
    scanned = symrec.Scope(f, "C|0|")
    records = derived(scanned, "A|0|", "B|0|")
    assert cache.AddScopeRecListForSingleScan(scanned, DERIVED, records)
    assert heard == [("scopes-modified", {f: {"A|0|", "B|0|"}}, {})]
    read_in(cache, records)
    cache.WriteToDatabase()
    assert stored(path) == {(f.fUrl, DERIVED): ["A|0|", "B|0|"]}
    del heard[:]
    # B is no longer produced: dropped from memory and from the database.
    assert cache.AddScopeRecListForSingleScan(scanned, DERIVED, derived(scanned, "A|0|"))
    assert heard == [("scopes-modified", {f: {"B|0|"}}, {})]
    cache.WriteToDatabase()
    assert stored(path) == {(f.fUrl, DERIVED): ["A|0|"]}


def test_list_with_a_scope_of_another_file(setup, files):
    cache, path, heard = setup
    f, g = files
    scanned = symrec.Scope(f, "C|0|")
    cache.AddScopeRecListForSingleScan(scanned, DERIVED, derived(scanned, "D|0|", loc=g))
    assert heard == [("scopes-modified", {g: {"D|0|"}}, {})]
    cache.WriteToDatabase()
    assert stored(path) == {(g.fUrl, DERIVED): ["D|0|"]}


def test_empty_list_over_the_wildcard_drops_the_whole_files_scan(setup, files):
    cache, path, heard = setup
    f = files[0]
    one, two = symrec.Scope(f, "C|0|"), symrec.Scope(f, "E|0|")
    records = derived(one, "A|0|") + derived(two, "B|0|")
    cache.AddScopeRecListForSingleScan(one, DERIVED, records[:1])
    cache.AddScopeRecListForSingleScan(two, DERIVED, records[1:])
    cache.AddScopeRecListForSingleScan(one, PRIMARY, [rec(f, "C|0|")])
    read_in(cache, records)
    del heard[:]
    cache.AddScopeRecListForSingleScan(symrec.Scope(f, "*"), DERIVED, [])
    assert heard == [("scopes-modified", {f: {"A|0|", "B|0|"}}, {})]
    # The other scan's record stays; nothing left to drop reports nothing.
    del heard[:]
    cache.AddScopeRecListForSingleScan(symrec.Scope(f, "*"), DERIVED, [])
    assert heard == []
    cache.WriteToDatabase()
    assert stored(path) == {(f.fUrl, PRIMARY): ["C|0|"]}


def test_list_record_of_another_scanned_scope(setup, files):
    cache, path, heard = setup
    f = files[0]
    records = derived(symrec.Scope(f, "Other|0|"), "A|0|")
    with pytest.raises(AssertionError):
        cache.AddScopeRecListForSingleScan(symrec.Scope(f, "C|0|"), DERIVED, records)
    with pytest.raises(AttributeError):
        cache.AddScopeRecListForSingleScan(symrec.Scope(f, "C|0|"), DERIVED, [None])


def test_finished_with_scans_drops_marked_keys_and_rows(setup, files):
    cache, path, heard = setup
    f, g = files
    scanned = symrec.Scope(f, "C|0|")
    records = derived(scanned, "A|0|", "B|0|")
    cache.AddScopeRecListForSingleScan(scanned, DERIVED, records)
    read_in(cache, records)
    cache.WriteToDatabase()
    stale = key(symrec.Scope(f, "B|0|"), DERIVED, scanned)
    cache._fCrossFileData.AddNeedsScanInfoKey(stale)
    del heard[:]
    # Another scan, or a file without an entry, finds nothing to drop.
    assert cache.FinishedWithScans(scanned, PRIMARY) is None
    unknown = location.CreateFromUrl("file:///nowhere/none.py")
    assert cache.FinishedWithScans(symrec.Scope(unknown, "*"), DERIVED) is None
    assert heard == []
    assert cache.FinishedWithScans(symrec.Scope(f, "*"), DERIVED) is None
    assert heard == [("scopes-modified", {f: {"B|0|"}}, {})]
    cache.WriteToDatabase()
    assert stored(path) == {(f.fUrl, DERIVED): ["A|0|"]}


def test_finished_with_scans_while_deferring(setup, files):
    cache, path, heard = setup
    f = files[0]
    cache.AddScopeRec(rec(f, "S|0|"))
    read_in(cache, [rec(f, "S|0|")])
    cache._fCrossFileData.AddNeedsScanInfoKey(key(symrec.Scope(f, "S|0|")))
    del heard[:]
    cache.BeginDeferScopesModified()
    cache.FinishedWithScans(symrec.Scope(f, "S|0|"), PRIMARY)
    assert heard == []
    cache.FlushScopesModified()
    assert heard == [("scopes-modified", {f: {"S|0|"}}, {})]


def test_store_paths_do_not_leak(setup, files):
    cache, path, heard = setup
    f = files[0]
    scanned = symrec.Scope(f, "C|0|")
    counter = [0]

    def workload():
        counter[0] += 1
        n = counter[0] % 2
        cache.AddScopeRec(rec(f, "S|0|", equivs={"x": b":c|%d|" % n}))
        cache.AddScopeRec(rec(f, "S|0|", 150.0))
        records = derived(scanned, f"A{n}|0|")
        cache.AddScopeRecListForSingleScan(scanned, DERIVED, records)
        read_in(cache, records + [rec(f, "S|0|")])
        cache.FinishedWithScans(symrec.Scope(f, "*"), PRIMARY)
        timeout.Reset()
        del heard[:]

    if leakcheck.counts_references(scoperec):
        assert leakcheck.reference_growth(workload, 20) < 200
    else:
        assert leakcheck.memory_growth(workload, 20) < 20000
