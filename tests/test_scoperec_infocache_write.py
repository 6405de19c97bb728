"""The scope facts cache's writing to the analysis database: housekeeping, the write
timeout and the idle slices pumped through the main loop, the files a pass skips, the
purge of gone projects' data, teardown, and changes another process makes to the
database.  The oracle is the SQLite file itself, read over a second connection."""
import os
import sqlite3
import subprocess
import sys

import pytest

import _scoperec_probe as probe
from conftest import PYTHON_TREE, TEST_EXT
from deducectx_support import install_clock
from pysource import analysisdb, manager, scoperec, symrec
from scoperec_dbcache import key, live, real_cache
from zirkbase import location, timeout

PRIMARY, DERIVED = ":p", ":d"
Entry = scoperec._CPerFileEntry


def loc(name):
    return location.CreateFromUrl(f"file:///infocache-write/{name}.py")


F, G, H = loc("f"), loc("g"), loc("h")


@pytest.fixture
def setup(tmp_path):
    """(cache, database, path of the database file) over a real manager."""
    path = tmp_path / "analysis.db"
    with real_cache(path, [PRIMARY, DERIVED]) as (cache, db):
        yield cache, db, path


def queue(cache, where, count, mtime=5.0, start=0):
    """An entry of `where` (made at `mtime` when missing) with `count` records queued."""
    entry = cache._DbgGetPerFileDict().get(where)
    if entry is None:
        entry = cache._DbgGetPerFileDict()[where] = Entry(cache, where, mtime)
    for i in range(start, start + count):
        assert entry.StoreScopeRec(live(key(symrec.Scope(where, f"S{i}|0|")), mtime=mtime)) != 0
    return entry


def stored(path):
    """{url: sorted scope names} of the rows in the file, read over a new connection,
    after an integrity check."""
    con = sqlite3.connect(path)
    try:
        assert con.execute("PRAGMA integrity_check").fetchone() == ("ok",)
        rows = con.execute("SELECT url, for_scope FROM records JOIN files ON files.id = "
                           "records.file_id").fetchall()
    finally:
        con.close()
    found = {}
    for url, name in rows:
        found.setdefault(url, []).append(name)
    return {url: sorted(names) for url, names in found.items()}


def waiting(cache):
    return cache._fSerializedStore.GetToWriteCount()


@pytest.mark.parametrize("count, timeout_set, slices_set", [
    (0, False, False), (50, True, False), (51, False, True)])
def test_housekeeping_decides_by_the_backlog(setup, count, timeout_set, slices_set):
    cache, db, path = setup
    queue(cache, F, count)
    assert cache._DoIdle() is None
    assert (cache._fTimeoutForWriteToDatabase is not None) is timeout_set
    assert (cache._fWriteToDatabaseIdleTag is not None) is slices_set
    assert len(timeout.PendingTimeouts()) == timeout_set


def test_timeout_then_slices_write_everything(setup):
    cache, db, path = setup
    queue(cache, F, 3)
    queue(cache, G, 2)
    cache._DoIdle()
    cache._DoIdle()  # a pending timeout is neither restarted nor doubled
    assert timeout.AdvanceClock(499) == 0
    assert timeout.AdvanceClock(1) == 1 and cache._fTimeoutForWriteToDatabase is None
    assert timeout.PendingIdle()[0].__name__ == "_CB_WriteToDatabaseSlice"
    timeout.RunUntilIdle()
    assert waiting(cache) == 0 and cache._fWriteToDatabaseIdleTag is None
    assert stored(path) == {F.fUrl: ["S0|0|", "S1|0|", "S2|0|"], G.fUrl: ["S0|0|", "S1|0|"]}


def test_timeout_with_an_emptied_queue_schedules_nothing(setup):
    cache, db, path = setup
    entry = queue(cache, F, 2)
    cache._DoIdle()
    cache._fSerializedStore.WriteOneFileToDatabase(entry)
    timeout.AdvanceClock(500)
    assert timeout.PendingIdle() == [] and cache._fWriteToDatabaseIdleTag is None


def test_housekeeping_callback_runs_once_per_registration(setup):
    cache, db, path = setup
    queue(cache, F, 60)
    for _ in range(10):
        cache._ScheduleIdle()
    assert [cb.__name__ for cb in timeout.PendingIdle()] == ["_CB_OnIdle"]
    timeout.RunIdleTurn()  # housekeeping: more than 50 wait, so the slices start
    assert cache._CInfoCacheImpl__fIdleCallbackTag is None
    timeout.RunUntilIdle()
    assert waiting(cache) == 0 and len(stored(path)[F.fUrl]) == 60
    cache._ScheduleIdle()
    assert cache._CInfoCacheImpl__fIdleCallbackTag is not None


class Clock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


def test_slices_write_whole_files_within_their_budget(setup, monkeypatch):
    """Each file's save takes 0.02 s: the budget of 0.05 s is tested after each whole
    file, so a slice writes three files; a pass starts again at the first file."""
    cache, db, path = setup
    files = [loc(f"s{i}") for i in range(7)]
    for f in files:
        queue(cache, f, 2)
    clock = Clock()
    save = db.SaveDataForFile

    def slow_save(*args, **kw):
        clock.now += 0.02
        return save(*args, **kw)
    monkeypatch.setattr(db, "SaveDataForFile", slow_save)
    restore = install_clock(clock)
    try:
        cache.ScheduleWriteToDatabase()
        left = []
        for _ in range(10):
            if not timeout.RunIdleTurn():
                break
            left.append(waiting(cache))
    finally:
        restore()
    assert left == [8, 2, 0]
    assert len(stored(path)) == 7 and cache._fWriteToDatabaseIdleTag is None


@pytest.mark.parametrize("mtime", [-1.0, 0.0, 1.0])
def test_files_without_a_real_time_stay_queued(setup, mtime):
    cache, db, path = setup
    # Queued at a real time, then edited (or gone, or waiting for inspection).
    probe.set_per_file_fields(queue(cache, F, 2), disk_mtime=mtime,
                              fProjectLocs=(loc("gone-project"),))
    queue(cache, G, 1)
    cache.ScheduleWriteToDatabase()
    timeout.RunUntilIdle()
    assert waiting(cache) == 2 and stored(path) == {G.fUrl: ["S0|0|"]}
    assert not cache._CInfoCacheImpl__fDeadProjectLocs
    assert cache._fWriteToDatabaseIdleTag is None  # the slices stopped after the pass


def test_write_to_database_through_the_table(setup):
    cache, db, path = setup
    queue(cache, F, 1)
    queue(cache, G, 1)
    assert probe.cache_slot(cache, "WriteToDatabase", [G, H]) == (False, None)
    assert stored(path) == {G.fUrl: ["S0|0|"]} and waiting(cache) == 1


def test_dead_projects_are_purged_once_per_complete_pass(setup, tmp_path, monkeypatch):
    cache, db, path = setup
    alive_dir = tmp_path / "alive"
    alive_dir.mkdir()
    gone, alive = location.CreateFromPath(str(tmp_path / "gone")), location.CreateFromPath(
        str(alive_dir))
    purges = []
    monkeypatch.setattr(db, "DeleteProjectDataForFiles", lambda *a: purges.append(a))
    for f in (F, G):
        probe.set_per_file_fields(queue(cache, f, 1), fProjectLocs=(gone, alive))
    assert cache.WriteToDatabase(max_time=0) is True and purges == []
    assert cache.WriteToDatabase() is False
    assert purges == [([F, G], [gone])] or purges == [([G, F], [gone])]
    assert cache._CInfoCacheImpl__fLiveProjectLocs == {alive}
    assert not cache._CInfoCacheImpl__fDeadProjectLocs
    alive_dir.rmdir()  # a project found alive is not tested again
    cache.WriteToDatabase()
    assert len(purges) == 2 and purges[1][1] == [gone]


def test_purge_deletes_data_saved_only_by_gone_projects(setup, tmp_path):
    cache, db, path = setup
    queue(cache, F, 1)
    cache.WriteToDatabase()
    assert stored(path) == {F.fUrl: ["S0|0|"]}
    cache._CInfoCacheImpl__fDeadProjectLocs.add(analysisdb.kNoProjectLocation)
    cache._CInfoCacheImpl__fLocsWithDeadProjectData.add(F)
    cache.WriteToDatabase()
    assert stored(path) == {}


def test_destroy_writes_saved_files_and_drops_edited_ones(setup):
    cache, db, path = setup
    queue(cache, F, 2)
    queue(cache, G, 1, mtime=-1.0)
    cache._DoIdle()
    cache.destroy()
    assert stored(path) == {F.fUrl: ["S0|0|", "S1|0|"]}
    assert timeout.PendingTimeouts() == [] and timeout.PendingIdle() == []


def test_a_failing_write_ends_the_pass(setup, monkeypatch):
    cache, db, path = setup
    queue(cache, F, 1)
    queue(cache, G, 1)
    cache._CInfoCacheImpl__fDeadProjectLocs.add(analysisdb.kNoProjectLocation)

    def fail(*args, **kw):
        raise OSError("disk full")
    monkeypatch.setattr(db, "SaveDataForFile", fail)
    with pytest.raises(OSError, match="disk full"):
        cache.WriteToDatabase()
    assert waiting(cache) == 2 and cache._CInfoCacheImpl__fDeadProjectLocs  # no purge


@pytest.mark.parametrize("error", [sqlite3.OperationalError("attempt to write a readonly database"),
                                   sqlite3.DatabaseError("database disk image is malformed"),
                                   OSError("disk full")], ids=["read-only", "damaged", "full"])
def test_destroy_after_a_failed_write_tears_down_and_raises_nothing(setup, monkeypatch,
                                                                     capsys, error):
    """The write pass of the teardown fails as the last write did: one line tells of it,
    and the main loop and the companions are left as after any teardown."""
    cache, db, path = setup
    queue(cache, F, 2)
    cache._DoIdle()

    def fail(*args, **kw):
        raise error
    monkeypatch.setattr(db, "SaveDataForFile", fail)
    with pytest.raises(type(error)):
        cache.WriteToDatabase()
    capsys.readouterr()
    cache.destroy()
    out = capsys.readouterr()
    assert out.out.count("\n") == 1 and str(error) in out.out and not out.err
    assert timeout.PendingTimeouts() == [] and timeout.PendingIdle() == []
    assert cache._DbgGetCrossFileData().destroyed() and stored(path) == {}


# ---------------------------------------------------------------------------
# Trimming through the table


@pytest.mark.parametrize("held, kept", [(1999, 1999), (2000, 1500)])
def test_trim_cuts_the_cross_file_store(setup, held, kept):
    cache, db, path = setup
    cross = cache._fCrossFileData
    for i in range(held):
        k = key(symrec.Scope(F, f"T{i}|0|"))
        cross.AddInfoKey(k)
        cross._DbgUpdateExistingSourceInfo(k, live(k))
    cache.Trim()
    assert cross._fInfoDictByScope.Length() == kept


def test_a_file_leaving_the_store_is_offered_to_the_cache(setup):
    """A trim that takes a file's last scope out of the record store offers the file to
    the cache from an idle pass, which writes the file and then drops its entry and its
    watch; the file still in memory keeps its entry."""
    cache, db, path = setup
    queue(cache, F, 1)
    queue(cache, G, 1)
    cache._fSerializedStore.Trim(2)
    timeout.RunUntilIdle()
    assert set(cache._fPerFileDict) == {F}
    assert stored(path) == {G.fUrl: ["S0|0|"]}
    assert cache.fSavableMgr.fWatchCalls[-1] == ("RemoveFileLocsToWatch", [G])


# ---------------------------------------------------------------------------
# Changes made to the database by another process


@pytest.mark.parametrize("edit", [
    lambda data: data[:-1] + bytes([data[-1] ^ 1]),
    lambda data: data + b"q",
    lambda data: None,
], ids=["a byte changed", "a token added", "cleared"])
def test_an_external_change_of_a_token_table_alone_is_heard(setup, edit):
    cache, db, path = setup
    queue(cache, F, 1)
    cache.WriteToDatabase()
    assert db.PumpExternalChanges() == set()
    con = sqlite3.connect(path)
    with con:
        (data,) = con.execute("SELECT token_data FROM files WHERE url = ?", (F.fUrl,)).fetchone()
        assert data
        con.execute("UPDATE files SET token_data = ? WHERE url = ?", (edit(data), F.fUrl))
    con.close()
    assert db.PumpExternalChanges() == {F}
    assert db.PumpExternalChanges() == set()


def test_external_database_changes(setup, heard_scopes):
    cache, db, path = setup
    kept = queue(cache, F, 1)
    edited = queue(cache, G, 1, mtime=-1.0)
    cache.WriteToDatabase()
    assert db.PumpExternalChanges() == set()  # its own writes are not external
    code = ("import sys\n"
            "from pysource import analysisdb\n"
            "from zirkbase import location\n"
            f"db = analysisdb.CAnalysisDb({str(path)!r})\n"
            f"db.ClearInfoForFiles([location.CreateFromUrl({F.fUrl!r})])\n"
            f"db.SaveDataForFile(location.CreateFromUrl({H.fUrl!r}), [], 'x', 7.0, [])\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PYTHON_TREE), str(TEST_EXT)]))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    # The record store's per-file token table of the file is dropped as well.
    assert db.PumpExternalChanges() == {F, H}
    assert heard_scopes == [(cache, {F: {"*"}, H: {"*"}}, {})]
    assert kept.fDatabaseChanged and kept.GetScopesInMemory() == set()
    assert db.PumpExternalChanges() == set()
    cache._CB_ExternalDatabaseChanged(db, {G})
    assert not edited.fDatabaseChanged and len(edited.GetScopesInMemory()) == 1
    assert heard_scopes[-1] == (cache, {G: {"*"}}, {})


def test_external_change_edge_cases(setup, heard_scopes):
    cache, db, path = setup
    cache._CB_ExternalDatabaseChanged(db, set())
    assert heard_scopes == []
    cache.BeginDeferScopesModified()
    cache._CB_ExternalDatabaseChanged(db, [F])
    assert heard_scopes == [] and cache._fPendingInfoChanged == {F: {"*"}}
    cache.FlushScopesModified()
    assert heard_scopes == [(cache, {F: {"*"}}, {})]


@pytest.fixture
def heard_scopes():
    log = []
    cid = scoperec.CInfoCache.class_connect("scopes-modified", lambda *a: log.append(a))
    yield log
    scoperec.CInfoCache.class_disconnect(cid)
