"""The scope facts cache's per-file side: modification times, per-file entries filled
from the analysis database and their repair, secondary files, dropping entries, and
the scans done per file version.  Database answers come from the SQLite stand-in, or
from a fake database where their shape is under test."""
import os

import pytest

import leakcheck
from pysource import analysisdb, manager, scoperec, symrec
from scoperec_dbcache import key, live
from zirkbase import location, timeout

PRIMARY, DERIVED = ":p", ":d"
Entry = scoperec._CPerFileEntry


def loc(name):
    return location.CreateFromUrl(f"file:///infocache-reads/{name}.py")


F, G = loc("f"), loc("g")


class FakeDb:
    """Answers the cache's database reads as set, recording each call."""

    def __init__(self, names=(), projects=None, scans=None):
        self.fScopeNames = (set(names), projects)
        self.fScans = scans if scans is not None else {}
        self.fCalls = []

    def ReadScopeNames(self, where, scan_name, mtime):
        self.fCalls.append(("ReadScopeNames", where, scan_name, mtime))
        return self.fScopeNames

    def GetScansDone(self, mtime_by_loc):
        self.fCalls.append(("GetScansDone", dict(mtime_by_loc)))
        return self.fScans

    def Count(self, name):
        return sum(1 for call in self.fCalls if call[0] == name)


@pytest.fixture
def setup(tmp_path):
    """(cache, manager) over a real database file and a real manager."""
    timeout.Reset()
    db = analysisdb.CAnalysisDb(tmp_path / "analysis.db")
    mgr = manager.CreateAnalysisMgr(manager.CAnalysisFactory())
    mgr.fAnalysisDb = db
    cache = scoperec.CInfoCacheImpl(mgr, None, 150)
    cache.SetScanNames([PRIMARY, DERIVED])
    mgr.fInfoCache = cache
    yield cache, mgr
    cache.destroy()
    db.destroy()
    manager.DestroyAnalysisMgr()
    timeout.Reset()


def times_from(cache, answer):
    """Makes the savable manager answer `answer` for every file; returns its calls."""
    calls = []

    def GetLastModTimes(locs, flag):
        calls.append(list(locs))
        return [answer] * len(locs)
    cache.fSavableMgr.GetLastModTimes = GetLastModTimes
    return calls


class AsyncLoc(location.CResourceLocation):
    __slots__ = ("fInspectTime",)

    def __init__(self, url, inspect_time):
        super().__init__(url)
        self.fInspectTime = inspect_time


# ---------------------------------------------------------------------------
# Modification times


@pytest.mark.parametrize("modified, expected", [(True, -1.0), (False, 7.0)])
def test_an_open_buffer_decides_and_the_savable_manager_is_not_asked(setup, modified, expected):
    cache, mgr = setup
    calls = times_from(cache, 9.0)
    mgr.fCacheMgr.OpenBuffer(F, 7, modified)
    t = cache.GetDiskMTime(F)
    assert t == expected and type(t) is float
    assert calls == []


@pytest.mark.parametrize("where, answer, expected", [
    (AsyncLoc("zk-async:///a.py", 0), 9.0, 1.0),
    (AsyncLoc("zk-async:///a.py", 3.0), 9.0, 9.0),
    (F, 0, 0.0),
    (F, 0.0, 0.0),
    (F, -1, -1.0),
    (F, 12, 12.0),
])
def test_times_without_a_buffer(setup, where, answer, expected):
    cache, mgr = setup
    calls = times_from(cache, answer)
    t = cache.GetDiskMTime(where)
    assert t == expected and type(t) is float
    assert calls == ([] if expected == 1.0 else [[where]])


def test_a_real_file_has_its_time_on_disk(setup, tmp_path):
    cache, mgr = setup
    path = tmp_path / "m.py"
    path.write_text("x = 1\n")
    os.utime(path, (5000.0, 5000.0))
    assert cache.GetDiskMTime(location.CreateFromUrl(path.as_uri())) == 5000.0
    assert cache.GetDiskMTime(location.CreateFromUrl((tmp_path / "none.py").as_uri())) == 0.0


@pytest.mark.parametrize("read_if_needed, expected", [(False, None), (True, 12.0)])
def test_mod_time_used_creates_no_entry(setup, read_if_needed, expected):
    cache, mgr = setup
    times_from(cache, 12.0)
    assert cache.GetDiskModTimeUsed(F, read_if_needed) == expected
    assert F not in cache._DbgGetPerFileDict()
    cache._GetPerFile(F, True)
    times_from(cache, 99.0)
    assert cache.GetDiskModTimeUsed(F, False) == 12.0


# ---------------------------------------------------------------------------
# Per-file entries and their database reads


@pytest.mark.parametrize("answer, reads", [(12.0, 1), (0, 1), (1.0, 0), (-1.0, 0)])
def test_database_read_only_for_new_entries_at_valid_times_or_missing_files(setup, answer, reads):
    cache, mgr = setup
    fake = mgr.fAnalysisDb = FakeDb(names=["", "C"], projects=None,
                                    scans={F: (PRIMARY, "sum")})
    times_from(cache, answer)
    entry = cache._GetPerFile(F, True)
    assert cache._GetPerFile(F, True) is entry
    assert fake.Count("ReadScopeNames") == reads
    assert cache.fSavableMgr.fWatchCalls == [("AddFileLocToWatch", F)]
    if reads:
        assert entry.all_db_scope_names == {"", "C"}
        assert entry.fScansDone == PRIMARY and entry.fEOLBlindChecksum == "sum"
        assert not entry.fScansDoneNeedsToBeWritten
        assert fake.fCalls[0] == ("ReadScopeNames", F, PRIMARY, float(answer))
    else:
        assert entry.all_db_scope_names == frozenset() and entry.fScansDone == ""
        assert entry.fScansDoneNeedsToBeWritten


def test_without_create_no_entry_and_external_change_reads_again(setup):
    cache, mgr = setup
    fake = mgr.fAnalysisDb = FakeDb(names=["", "C"], scans={F: (PRIMARY, None)})
    times_from(cache, 12.0)
    assert cache._GetPerFile(F, False) is None and fake.fCalls == []
    entry = cache._GetPerFile(F, True)
    fake.fScopeNames = ({"", "D"}, (location.CreateFromUrl("file:///proj"),))
    cache._CB_ExternalDatabaseChanged(fake, {F})
    assert entry.fDatabaseChanged
    assert cache._GetPerFile(F, False) is entry
    assert fake.Count("ReadScopeNames") == 2 and not entry.fDatabaseChanged
    assert entry.all_db_scope_names == {"", "D"}
    assert entry.fProjectLocs == (location.CreateFromUrl("file:///proj"),)


def test_no_scope_names_means_no_scans_and_no_scans_done_question(setup):
    cache, mgr = setup
    fake = mgr.fAnalysisDb = FakeDb(names=[], scans={F: (PRIMARY, "x")})
    times_from(cache, 12.0)
    entry = cache._GetPerFile(F, True)
    assert fake.Count("GetScansDone") == 0
    assert entry.fScansDone == "" and entry.fEOLBlindChecksum is None
    assert not entry.fScansDoneNeedsToBeWritten


def test_a_file_missing_from_the_scans_done_answer(setup):
    cache, mgr = setup
    fake = mgr.fAnalysisDb = FakeDb(names=["C"], scans={G: (PRIMARY, "x")})
    times_from(cache, 12.0)
    entry = cache._GetPerFile(F, True)
    assert fake.fCalls[1] == ("GetScansDone", {F: 12.0})
    assert entry.fScansDone == "" and entry.fEOLBlindChecksum is None


def test_primary_scan_without_module_scope_is_repaired(setup, capsys):
    cache, mgr = setup
    mgr.fAnalysisDb = FakeDb(names=["C"], scans={F: (f"{DERIVED},{PRIMARY}", None)})
    times_from(cache, 12.0)
    entry = cache._GetPerFile(F, True)
    assert capsys.readouterr().out.splitlines() == [
        f"_GetPerFile({F!r}): no top level module scope in all_db_scope_names",
        "  all_db_scope_names = {'C'}",
        f"  fScansDone = '{DERIVED},{PRIMARY}'",
    ]
    assert entry.fScansDone == "" and not entry.fScansDoneNeedsToBeWritten


def test_scans_without_the_primary_scan_are_kept(setup, capsys):
    cache, mgr = setup
    mgr.fAnalysisDb = FakeDb(names=["C"], scans={F: (DERIVED, None)})
    times_from(cache, 12.0)
    assert cache._GetPerFile(F, True).fScansDone == DERIVED
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("fake, error", [
    (FakeDb(), None),
    ("pair3", ValueError),
    ("pair1", ValueError),
    (FakeDb(names=["C"], projects=["p"]), TypeError),
    (FakeDb(names=["", "C"], scans={F: (None, None)}), TypeError),
    (FakeDb(names=["", "C"], scans={F: (3, None)}), TypeError),
    (FakeDb(names=["", "C"], scans=[(F, "x")]), TypeError),
    (FakeDb(names=["", "C"], scans={F: ("x",)}), ValueError),
])
def test_database_answers_of_the_wrong_shape(setup, fake, error):
    cache, mgr = setup
    if fake == "pair3":
        fake = FakeDb()
        fake.fScopeNames = (set(), None, 1)
    elif fake == "pair1":
        fake = FakeDb()
        fake.fScopeNames = (set(),)
    mgr.fAnalysisDb = fake
    times_from(cache, 12.0)
    if error is None:
        cache._GetPerFile(F, True)
        return
    with pytest.raises(error):
        cache._GetPerFile(F, True)
    # The entry stays registered with its flag cleared: no second read.
    assert F in cache._DbgGetPerFileDict()
    cache._GetPerFile(F, True)
    assert fake.Count("ReadScopeNames") == 1


# ---------------------------------------------------------------------------
# Secondary files and dropping entries


def test_secondary_files_asked_once_over_real_folders(tmp_path):
    timeout.Reset()
    src, stubs = tmp_path / "src", tmp_path / "stubs"
    src.mkdir()
    stubs.mkdir()
    (src / "mod.py").write_text("x = 1\n")
    (stubs / "mod.pyi").write_text("x: int\n")
    factory = manager.CAnalysisFactory(project_dirs=[str(src)], stubs=[str(stubs)])
    mgr = manager.CreateAnalysisMgr(factory)
    mgr.fAnalysisDb = analysisdb.CAnalysisDb(tmp_path / "a.db")
    cache = scoperec.CInfoCacheImpl(mgr, None, 150)
    try:
        mod = location.CreateFromUrl((src / "mod.py").as_uri())
        stub = location.CreateFromUrl((stubs / "mod.pyi").as_uri())
        assert cache._GetSecondaryFiles(mod) == (stub,)
        assert cache._GetSecondaryFiles(mod) == (stub,)
        assert factory.CallCount("GetSecondaryLocations") == 1
        assert cache._fReverseSecondaryFiles[stub] == {mod}
    finally:
        cache.destroy()
        mgr.fAnalysisDb.destroy()
        manager.DestroyAnalysisMgr()
        timeout.Reset()


def test_maybe_discard_per_file(setup):
    cache, mgr = setup
    cache.MaybeDiscardPerFile(F)  # no entry: nothing happens
    assert cache.fSavableMgr.fWatchCalls == []
    entry = cache._GetPerFile(F, True)
    assert entry.StoreScopeRec(live(key(symrec.Scope(F, "S|0|")), mtime=0.0)) != 0
    cache._GetPerFile(G, True)
    cache.MaybeDiscardPerFile(F)
    cache.MaybeDiscardPerFile(G)
    assert set(cache._DbgGetPerFileDict()) == {F}
    assert cache.fSavableMgr.fWatchCalls[-1] == ("RemoveFileLocsToWatch", [G])


# ---------------------------------------------------------------------------
# Scans done and checksums


def test_change_scans_done(setup):
    cache, mgr = setup
    times_from(cache, 12.0)
    entry = cache._GetPerFile(F, True)
    assert entry.fScansDone == "" and not entry.fScansDoneNeedsToBeWritten
    cache.ChangeScansDone(F, "a", False)
    assert not entry.fScansDoneNeedsToBeWritten
    cache.ChangeScansDone(F, "b", True)
    cache.ChangeScansDone(F, "a", True, 12.0)
    assert entry.fScansDone == "a,b" and entry.fScansDoneNeedsToBeWritten
    cache.ChangeScansDone(F, "a", True, 99.0)
    cache.ChangeScansDone(F, "b", False, 99.0)
    assert entry.fScansDone == "a,b"
    cache.ChangeScansDone(F, "a", 0)
    assert entry.fScansDone == "b"
    cache.ChangeScansDone(F, "b", False)
    assert entry.fScansDone == ""
    cache.ChangeScansDone(G, "a", True, 99.0)  # another version: the entry is still made
    assert cache._DbgGetPerFileDict()[G].fScansDone == ""


@pytest.mark.parametrize("checksum, mtime, stored", [
    ("sum", 12.0, True), ("sum", 0.0, False), ("sum", -1.0, False), ("sum", None, False),
    ("", 12.0, False), (None, 12.0, False), ("sum", 13.0, False)])
@pytest.mark.parametrize("enabled", [True, False])
def test_set_eol_blind_checksum(setup, checksum, mtime, stored, enabled):
    cache, mgr = setup
    times_from(cache, 12.0)
    mgr.kEnableEOLBlindChecksums = enabled
    cache.SetEOLBlindChecksum(F, checksum, mtime)
    entry = cache._DbgGetPerFileDict().get(F)
    assert (entry is not None and entry.fEOLBlindChecksum == "sum") == stored
    registered = mgr.fCacheMgr.fRegisteredEOLBlindChecksums
    assert registered == ([(F, 12.0, "sum")] if stored and enabled else [])


def test_set_eol_blind_checksum_without_cache_manager(setup):
    cache, mgr = setup
    times_from(cache, 12.0)
    mgr.fCacheMgr = None
    mgr.kEnableEOLBlindChecksums = True
    cache.SetEOLBlindChecksum(F, "sum", 12.0)
    assert cache._DbgGetPerFileDict()[F].fEOLBlindChecksum == "sum"


def test_scans_done_for_multiple_files(setup):
    cache, mgr = setup
    times_from(cache, 12.0)
    cache.ChangeScansDone(F, PRIMARY, True)
    cache.SetEOLBlindChecksum(F, "sum", 12.0)
    fake = mgr.fAnalysisDb = FakeDb(scans={G: ("x", None)})
    assert cache.GetScansDoneForMultipleFiles({F: 12.0}) == {F: (PRIMARY, "sum")}
    assert fake.fCalls == []
    H = loc("h")
    got = cache.GetScansDoneForMultipleFiles({F: 13.0, G: 12.0, H: 1.0})
    assert got == {G: ("x", None)}
    assert fake.fCalls == [("GetScansDone", {F: 13.0, G: 12.0, H: 1.0})]
    assert set(cache._DbgGetPerFileDict()) == {F}


def test_scans_done_after_another_process_changed_the_file(setup):
    # A helper process scanned the file at the time the entry holds: the entry's own
    # scans-done string is stale until the entry reads the database again.
    cache, mgr = setup
    fake = mgr.fAnalysisDb = FakeDb(names=["", "C"], scans={F: ("", None)})
    times_from(cache, 12.0)
    cache._GetPerFile(F, True)
    fake.fScans = {F: (PRIMARY, "sum")}
    cache._CB_ExternalDatabaseChanged(fake, {F})
    assert cache.GetScansDoneForMultipleFiles({F: 12.0}) == {F: (PRIMARY, "sum")}


@pytest.mark.parametrize("call, error", [
    (lambda c: c.GetScansDoneForMultipleFiles([F]), TypeError),
    (lambda c: c.GetScansDoneForMultipleFiles({G: 1.0}), TypeError),  # answer not a dict
    (lambda c: c._GetPerFile(F), TypeError),
    (lambda c: c.ChangeScansDone(F, "a"), TypeError),
    (lambda c: c.SetEOLBlindChecksum(F, "x"), TypeError),
    (lambda c: c.ChangeScansDone(F, "a", True, "t"), TypeError),
])
def test_bad_arguments(setup, call, error):
    cache, mgr = setup
    times_from(cache, 12.0)
    fake = mgr.fAnalysisDb = FakeDb()
    fake.fScans = None
    fake.GetScansDone = lambda d: None
    with pytest.raises(error):
        call(cache)


def test_scans_done_round_trip_through_the_database(setup, tmp_path):
    """Scans done and checksum written by one cache come back to a new one, from the
    database for a file it has no entry of, and seeded into a new entry."""
    cache, mgr = setup
    path = tmp_path / "m.py"
    path.write_text("x = 1\n")
    os.utime(path, (5000.0, 5000.0))
    m = location.CreateFromUrl(path.as_uri())
    entry = cache._GetPerFile(m, True)
    assert entry.disk_mtime == 5000.0
    for name in ("", "C"):
        assert entry.StoreScopeRec(live(key(symrec.Scope(m, name)), mtime=5000.0)) != 0
    cache.ChangeScansDone(m, PRIMARY, True)
    cache.SetEOLBlindChecksum(m, b"eol", 5000.0)
    cache.WriteToDatabase()
    other = scoperec.CInfoCacheImpl(mgr, None, 150)
    try:
        other.SetScanNames([PRIMARY, DERIVED])
        assert other.GetScansDoneForMultipleFiles({m: 5000.0}) == {m: (PRIMARY, b"eol")}
        assert other._DbgGetPerFileDict() == {}
        fresh = other._GetPerFile(m, True)
        assert fresh.all_db_scope_names == {symrec.Scope(m, n).name for n in ("", "C")}
        assert fresh.fScansDone == PRIMARY and fresh.fEOLBlindChecksum == b"eol"
        assert not fresh.fScansDoneNeedsToBeWritten
    finally:
        other.destroy()


def test_no_leaks(setup):
    cache, mgr = setup
    fake = mgr.fAnalysisDb = FakeDb(names=["", "C"], scans={F: (PRIMARY, "sum")})
    asked = times_from(cache, 12.0)
    mgr.kEnableEOLBlindChecksums = True
    bad = FakeDb(names=["C"], projects=["p"])

    def workload():
        cache._GetPerFile(F, True)
        cache.ChangeScansDone(F, DERIVED, True)
        cache.SetEOLBlindChecksum(F, "sum", 12.0)
        cache.GetScansDoneForMultipleFiles({F: 12.0, G: 3.0})
        cache.GetDiskModTimeUsed(G)
        cache.ChangeScansDone(F, DERIVED, False)
        cache.MaybeDiscardPerFile(F)
        mgr.fAnalysisDb = bad
        with pytest.raises(TypeError):
            cache._GetPerFile(G, True)
        cache.MaybeDiscardPerFile(G)
        mgr.fAnalysisDb = fake
        mgr.fCacheMgr.fRegisteredEOLBlindChecksums.clear()
        cache.fSavableMgr.fWatchCalls.clear()
        fake.fCalls.clear()
        bad.fCalls.clear()
        asked.clear()

    if leakcheck.counts_references(scoperec):
        assert leakcheck.reference_growth(workload, 200) < 200
    else:
        assert leakcheck.memory_growth(workload, 200) < 20000
