"""The read side of pysource.scoperec's record store and per-file entries: whether a
scope needs a database read, which scopes one read fetches, storing the rows read with
the put-back of trimmed unwritten records, the read statistics, rebuilding live records
from serialized ones, a file's new modification time, and the scope-name check."""
import sys

import pytest

import _scoperec_probe as probe
import leakcheck
from pysource import analysisdb, factcodec, manager, scoperec, symrec
from scoperec_dbcache import (  # noqa: F401  (fixtures)
    DERIVED, PRIMARY, Cache, RecordingDb, cache, clean_loop, db, key, live, scope)
from zirkbase import location, timeout
from zirkutils import reflect

Record = scoperec._SerializedRecord

F, G = (location.CreateFromUrl(f"file:///dbread/{n}.py") for n in "fg")
FM = scope(F, "")
SCOPES = [scope(F, f"s{i}") for i in range(60)]
S0, S1 = SCOPES[:2]


def rec(k, to_write=False, mtime=5.0, data=b"\x81"):
    return Record(k, data, b"", b"", None, None, False, to_write, mtime)


def row(cache, k, data=b"\x81"):
    return cache.fInfoSerializer.DatabaseTupleForSerializedRecord(rec(k, data=data))


def entry(cache, names=None, loc=F):
    e = cache._GetPerFile(loc, True)
    if names is not None:
        probe.set_per_file_fields(e, all_db_scope_names=set(names))
    return e


def names_of(scopes):
    return {s.name for s in scopes}


def read_lists(db):
    return [c[3] for c in db.calls if c[0] == "ReadScopeDataRecords"]


# ---------------------------------------------------------------------------
# Which scopes a read fetches


@pytest.mark.parametrize("count, whole", [(49, True), (50, False)])
def test_small_file_is_read_whole(cache, db, count, whole):
    e = entry(cache, names_of(SCOPES[:count]))
    cache.store.ReadRecordsFromDb(e, [S1])
    assert read_lists(db) == [["*"] if whole else [S1.name, ""]]
    assert db.calls[-1][1:3] == (F, [PRIMARY, DERIVED]) and db.calls[-1][4] == 5.0


@pytest.mark.parametrize("held, scope_read, expected", [
    (S0, S1, [S1.name, ""]), (FM, S1, [S1.name]), (S0, FM, [""]),
])
def test_file_with_scopes_in_memory_is_never_read_whole(cache, db, held, scope_read, expected):
    e = entry(cache, names_of(SCOPES[:3]) | {""})
    cache.store.StoreSerializedRecord(rec(key(held)))
    cache.store.ReadRecordsFromDb(e, [scope_read])
    assert read_lists(db) == [expected]


@pytest.mark.parametrize("limit, whole", [(10, True), (9, False)])
def test_whole_file_read_needs_room(db, monkeypatch, limit, whole):
    c = Cache(db)
    c._fSerializedStore = scoperec._CSerializedRecordStore(c, limit, 50)
    monkeypatch.setattr(manager, "_gAnalysisMgr", c._fAnaMgr)
    e = entry(c, names_of(SCOPES[:10]))
    assert c.store._CSerializedRecordStore__GetScopesToReadFromDb(e, S1) == (
        [symrec.WildcardScope(F)] if whole else [S1, FM])


def test_unread_names_and_the_initial_frozenset(cache, db):
    e = entry(cache)
    assert e.all_db_scope_names is probe.empty_frozenset()
    assert cache.store._CSerializedRecordStore__GetScopesToReadFromDb(e, S1) == []
    assert cache.store.GetDatabaseReadNeeded(S1) is False
    probe.set_per_file_fields(e, all_db_scope_names=frozenset({S1.name}))
    assert cache.store._CSerializedRecordStore__GetScopesToReadFromDb(e, S1) == []
    probe.set_per_file_fields(e, all_db_scope_names={S0.name})
    assert cache.store._CSerializedRecordStore__GetScopesToReadFromDb(e, S1) == []
    cache.store.ReadRecordsFromDb(e, [S1])
    cache.store.ReadRecordsFromDb(e, [])
    assert db.calls == []


def test_read_needed(cache):
    e = entry(cache, {S0.name})
    s = cache.store
    assert (s.GetDatabaseReadNeeded(S0), s.GetDatabaseReadNeeded(S1)) == (True, False)
    s.StoreSerializedRecord(rec(key(S0)))
    assert s.GetDatabaseReadNeeded(S0) is False
    # A scope with records trimmed before they were written needs the read, whatever
    # the database holds.
    s.StoreSerializedRecord(rec(key(S1), to_write=True))
    s.Trim(0)
    assert s.GetDatabaseReadNeeded(S1) is True and e.all_db_scope_names == {S0.name}


def test_specialized_scope_is_refused(cache, db):
    special = symrec.Scope(F, "C.f[int]")
    with pytest.raises(ValueError, match="^serialized store requires an unspecialized scope: "):
        cache.store.GetDatabaseReadNeeded(special)
    assert cache._fPerFileDict == {}


# ---------------------------------------------------------------------------
# Storing what is read


def test_rows_of_scopes_in_memory_are_ignored(cache, db):
    e = entry(cache, {S0.name, S1.name})
    held = rec(key(S0))
    cache.store.StoreSerializedRecord(held)
    db.rows = [row(cache, key(S0), b"\x82"), row(cache, key(S1)), row(cache, key(S1, DERIVED))]
    cache.store.ReadRecordsFromDb(e, [S0, S1])
    assert read_lists(db) == [[S0.name, S1.name]]
    assert cache.store.GetRecordsForScope(S0) == [held]
    got = cache.store.GetRecordsForScope(S1)
    assert [r.key for r in got] == [key(S1), key(S1, DERIVED)]
    assert all(not r.to_write and r.disk_mtime == 5.0 for r in got)
    assert cache.store.GetToWriteCount() == 0


def test_listed_read_puts_back_trimmed_unwritten_records(cache, db):
    e = entry(cache, {S0.name, S1.name})
    newer = rec(key(S1), to_write=True, data=b"\x83")
    cache.store.StoreSerializedRecord(newer)
    cache.store.Trim(0)
    db.rows = [row(cache, key(S1)), row(cache, key(S1, DERIVED))]
    cache.store.ReadRecordsFromDb(e, [S0, S1])
    assert cache.store.LookupSerializedRecord(key(S1)) is newer
    assert cache.store._fToWriteByLoc == {F: {key(S1): newer}}
    assert cache.store._fTrimmedToWriteRecordsForScope.Length() == 0


def test_whole_file_read_puts_back_what_it_stored(cache, db):
    # A row read never cancels the queued write of a newer record, also when the
    # read was widened to the whole file.
    e = entry(cache, {S0.name, S1.name})
    newer = rec(key(S1), to_write=True, data=b"\x83")
    cache.store.StoreSerializedRecord(newer)
    cache.store.Trim(0)
    db.rows = [row(cache, key(S0)), row(cache, key(S1))]
    cache.store.ReadRecordsFromDb(e, [S0])
    assert read_lists(db) == [["*"]]
    assert cache.store.LookupSerializedRecord(key(S1)) is newer
    assert cache.store.GetToWriteCount(F) == 1 and newer.to_write


def test_rows_must_be_of_the_file(cache, db):
    e = entry(cache, {S0.name, S1.name})
    db.rows = [row(cache, key(scope(G, "x")))]
    with pytest.raises(AssertionError):
        cache.store.ReadRecordsFromDb(e, [S0, S1])


@pytest.mark.parametrize("rows, error", [
    (None, TypeError), ([["a"]], TypeError), ([(F, "x")], ValueError),
])
def test_bad_database_answers_fail_the_read(cache, db, rows, error):
    e = entry(cache, {S0.name, S1.name})
    db.rows = rows
    with pytest.raises(error):
        cache.store.ReadRecordsFromDb(e, [S0, S1])


def test_failed_read_leaves_trimmed_records_where_they_are(cache, db):
    e = entry(cache, {S0.name, S1.name})
    cache.store.StoreSerializedRecord(rec(key(S1), to_write=True))
    cache.store.Trim(0)
    db.rows = [row(cache, key(S0)), None]
    with pytest.raises(TypeError):
        cache.store.ReadRecordsFromDb(e, [S0, S1])
    assert [r.key for r in cache.store.GetRecordsForScope(S1)] == [key(S1)]
    assert cache.store.GetRecordsForScope(S0) != []


def test_read_statistics(cache, db):
    e = entry(cache, {S0.name, S1.name, ""} | names_of(SCOPES[2:60]))
    stats = {}
    scoperec._DbgSetCacheStats(stats)
    try:
        cache.store.ReadRecordsFromDb(e, [S0])
        cache.store.ReadRecordsFromDb(e, [S1])
    finally:
        scoperec._DbgSetCacheStats(None)
    assert stats == {("_fSerializedStore", "db-read-calls"): 2,
                     ("_fSerializedStore", "db-read-scope-first"): 3,
                     ("_fSerializedStore", "db-read-scope-again"): 1}


def test_read_unread_records(cache, db):
    e = entry(cache, {S0.name, S1.name, ""} | names_of(SCOPES[2:60]))
    s = cache.store
    for sc in SCOPES[:60]:
        s.StoreSerializedRecord(rec(key(sc)))
    s.StoreSerializedRecord(rec(key(FM), to_write=True))
    s.ReadUnreadRecordsFromDb(F)
    assert db.calls == []
    s.Trim(0)  # the module scope's unwritten record is set aside: it counts as unread
    s.StoreSerializedRecord(rec(key(S0)))
    s.ReadUnreadRecordsFromDb(F)
    (names,) = read_lists(db)
    assert len(names) == 60 and S0.name not in names
    assert s.LookupSerializedRecord(key(FM)).to_write


# ---------------------------------------------------------------------------
# Rebuilding live records


def serialized(cache, r, mtime=5.0):
    """The stored form of `r` at `mtime`, coded against its file's table."""
    tokens = cache.store.PerFileTokensForKey(r.key, mtime)
    return Record(r.key, cache.fInfoSerializer.WriteScopeRec(r, tokens), b"", b"",
                  None, None, r.incomplete, False, mtime)


def test_rebuild_reads_the_table_once(cache, db):
    original = live(key(S0), equivs={"own_name": b":c|0|"})
    tokens = factcodec.CPerFileTokens()
    blob = cache.fInfoSerializer.WriteScopeRec(original, tokens)
    db.token_data = cache.fInfoSerializer.EncodeTokenTable(tokens)
    e = entry(cache)
    probe.set_per_file_fields(e, disk_mtime=7.0)
    seen = frozenset({scope(G, "")})
    imports = frozenset({(F, "os", None)})
    r = Record(key(S0), blob, b"", b"", seen, imports, True, False, 3.0)
    back = e.CreateInfoFromSerializedRecord(r)
    assert back.type_equivs == {"own_name": b":c|0|"} and back.disk_mtime == 7.0
    assert back.incomplete and back.scopes_seen == seen and back.resolved_imports == imports
    e.CreateInfoFromSerializedRecord(Record(key(S1), blob, b"", b"", None, None, 0, 0, 3.0))
    assert db.ops() == ["ReadFileTokenData"]


@pytest.mark.parametrize("data", [b"", b"\x85", b"\x82\x81"])
def test_undecodable_blobs_give_none(cache, data):
    assert entry(cache).CreateInfoFromSerializedRecord(rec(key(S0), data=data)) is None


def test_corrupt_table_rebuilds_only_builtin_tokens(cache, db, capsys):
    own = live(key(S0), equivs={"own_name": b""})
    builtin = live(key(S1), equivs={"self": b""})
    tokens = factcodec.CPerFileTokens()
    blobs = [cache.fInfoSerializer.WriteScopeRec(r, tokens) for r in (own, builtin)]
    db.token_data = b"\x85"
    e = entry(cache)
    got = [e.CreateInfoFromSerializedRecord(rec(r.key, data=b)) for r, b in zip((own, builtin), blobs)]
    assert got[0] is None and (got[1] is None or got[1].type_equivs == {"self": b""})
    assert capsys.readouterr().out.count("Corrupt token table") == 1


def test_rebuild_refusals(cache):
    e = entry(cache)
    with pytest.raises(TypeError, match="record"):
        e.CreateInfoFromSerializedRecord(None)
    cache.fInfoSerializer = None
    with pytest.raises(TypeError, match="CScopeRecSerializer"):
        e.CreateInfoFromSerializedRecord(rec(key(S0)))


# ---------------------------------------------------------------------------
# A new modification time


def stored_live(cache, e, k, **kw):
    """A record of k stored through the entry, its scope's records in memory."""
    r = live(k, **kw)
    cache.cross.AddInfoKey(k)
    cache.cross._DbgUpdateExistingSourceInfo(k, r)
    e.StoreScopeRec(r)
    return r


def test_same_time_changes_nothing(cache):
    e = entry(cache, {S0.name})
    cache.store.StoreSerializedRecord(rec(key(S0)))
    changed = set()
    e.UpdateDiskMtime(5.0, changed)
    assert changed == set() and len(cache.store.GetRecordsForLoc(F)) == 1
    assert e.all_db_scope_names == {S0.name}


@pytest.mark.parametrize("old", [5.0, 0.0])
def test_into_an_unsaved_buffer_keeps_records_as_transient(cache, old):
    e = entry(cache, {S0.name})
    probe.set_per_file_fields(e, disk_mtime=old, fScansDone=PRIMARY)
    active = live(key(S0), mtime=old)
    cache.cross.AddInfoKey(key(S0))
    cache.cross._DbgUpdateExistingSourceInfo(key(S0), active)
    for r in (active, live(key(S1), mtime=old)):
        cache.store.StoreSerializedRecord(serialized(cache, r, old))
    stale = key(scope(F, "stale"))
    cache.store.StoreSerializedRecord(rec(stale, mtime=old + 1))
    changed = set()
    e.UpdateDiskMtime(-1.0, changed)
    assert e.disk_mtime == -1.0 and cache.store.GetRecordsForLoc(F) == []
    assert cache.cross._DbgLookupExistingSourceInfo(key(S0)) is active
    assert active.disk_mtime == -1.0
    rebuilt = cache.cross._DbgLookupExistingSourceInfo(key(S1))
    assert rebuilt.disk_mtime == -1.0 and rebuilt.IsTransient()
    assert cache.cross._DbgLookupExistingSourceInfo(stale) is None
    assert changed == set() and not e.clear_db and e.fScansDone == PRIMARY
    assert e.all_db_scope_names is probe.empty_frozenset()


def test_stale_dependencies_mark_the_key(cache):
    e = entry(cache)
    entry(cache, loc=G)
    r = serialized(cache, live(key(S0)))
    cache.store.StoreSerializedRecord(
        Record(r.key, r.serialized_data, b"", b"", None, None, 0, 0, 5.0, False, {G: 4.0}))
    e.UpdateDiskMtime(-1.0, set())
    assert cache.cross._DbgAllNeedsScanInfoKeys() == {key(S0)}
    assert cache.cross._DbgLookupExistingSourceInfo(key(S0)) is None


def test_active_key_without_live_record_is_rebuilt(cache):
    e = entry(cache)
    cache.cross.AddInfoKey(key(S0))
    cache.cross.AddInfoKey(key(S1))
    cache.store.StoreSerializedRecord(serialized(cache, live(key(S0))))
    cache.store.StoreSerializedRecord(rec(key(S1), data=b"\x85"))  # does not decode
    e.UpdateDiskMtime(-1.0, set())
    assert cache.cross._DbgLookupExistingSourceInfo(key(S0)).disk_mtime == -1.0
    assert cache.cross._DbgAllNeedsScanInfoKeys() == {key(S1)}


@pytest.mark.parametrize("old, new", [(5.0, 6.0), (-1.0, 5.0), (5.0, 0.0), (0.5, -1.0)])
def test_other_changes_invalidate_the_file(cache, old, new):
    e = entry(cache, {S0.name})
    g = entry(cache, loc=G)
    probe.set_per_file_fields(e, disk_mtime=old, fScansDone=PRIMARY,
                              fScansDoneNeedsToBeWritten=False)
    mine = stored_live(cache, e, key(S0), mtime=old)
    reader = key(scope(G, ""))
    stored_live(cache, g, reader, seen=[S0])
    cache.cross.AddNeedsScanInfoKey(key(S0))
    changed = set()
    stats = {}
    scoperec._DbgSetCacheStats(stats)
    try:
        e.UpdateDiskMtime(new, changed)
    finally:
        scoperec._DbgSetCacheStats(None)
    assert changed == {key(S0), reader} and stats == {("needs-scan", "mtime-change"): 2}
    assert e.clear_db and e.fScansDone == "" and e.fScansDoneNeedsToBeWritten
    assert e.all_db_scope_names is probe.empty_frozenset() and e.disk_mtime == new
    assert cache.store.GetRecordsForLoc(F) == [] and cache.cross.GetInfoKeysByForLoc(F) == set()
    assert mine.disk_mtime == old


def test_update_disk_mtime_refusals(cache):
    e = entry(cache)
    with pytest.raises(TypeError):
        e.UpdateDiskMtime("later", set())
    with pytest.raises(TypeError, match="changed_key_set"):
        e.UpdateDiskMtime(6.0, [])
    with pytest.raises(AttributeError):
        e.UpdateDiskMtime(6.0, None)


# ---------------------------------------------------------------------------
# The scope-name check


@pytest.fixture
def reports(monkeypatch):
    got = []
    monkeypatch.setattr(reflect, "ReportCurrentException",
                        lambda suppress_gui: got.append((sys.exception(), suppress_gui)))
    return got


@pytest.fixture
def verify(monkeypatch):
    monkeypatch.setattr(scoperec, "kVerifyScopesWritten", True)


def check(cache, mtime=5.0, check_file=True):
    return cache.store._DbgCheckAllScopeNames(F, mtime, check_file)


def test_check_is_off_by_default(cache, db, reports):
    entry(cache, {"x"})
    assert check(cache) is None and db.calls == [] and reports == []


def test_check_skips_unsaved_times_and_cleared_files(cache, db, reports, verify):
    e = entry(cache, {"x"})
    check(cache, 1.0)
    probe.set_per_file_fields(e, clear_db=True)
    check(cache)
    assert db.calls == [] and reports == []


def test_check_reports_a_mismatch(cache, db, reports, verify):
    entry(cache, {"a", "b"})
    db.names = {"b", "c"}
    check(cache)
    ((exc, gui),) = reports
    assert type(exc) is AssertionError and gui is True
    assert str(exc) == f"Scope name mismatch for {F}\n Not in db: {{'a'}}\nNot in memory: {{'c'}}"


@pytest.mark.parametrize("scopes, rows_missing, reported", [
    (None, [], False),                 # the environment does not know the scopes
    ({"a", "b"}, [], False),           # every name is a scope of the file
    ({"a", "b", "z"}, [], True),       # a scope without a recorded name
    ({"a"}, [True], False),            # an extra name whose row stands for no scope
    ({"a"}, [False], True),            # an extra name whose row is a real scope
])
def test_check_against_the_file(cache, db, reports, verify, monkeypatch, scopes,
                                rows_missing, reported):
    e = entry(cache, {"a", "b"})
    probe.set_per_file_fields(e, fScansDone=PRIMARY)
    db.names = {"a", "b"}
    monkeypatch.setattr(analysisdb, "_DbgGetAllScopeNames", lambda loc, mtime: scopes)
    tokens = factcodec.CPerFileTokens()
    for missing in rows_missing:
        r = live(key(scope(F, "b")))
        r.does_not_exist = missing
        db.rows = [cache.fInfoSerializer.DatabaseRecordForInfo(r, tokens)]
    db.token_data = cache.fInfoSerializer.EncodeTokenTable(tokens)
    check(cache)
    assert len(reports) == reported and all(type(e) is AssertionError for e, _ in reports)
    check(cache, check_file=False)
    assert len(reports) == reported


def test_check_reports_database_failures(cache, db, reports, verify):
    entry(cache, {"a"})
    db.fail["ReadScopeNames"] = OSError("locked")
    check(cache)
    assert [type(e) for e, _ in reports] == [OSError]


def test_failing_report_reaches_the_caller(cache, db, verify, monkeypatch):
    monkeypatch.setattr(reflect, "ReportCurrentException", None)
    entry(cache, {"a"})
    with pytest.raises(TypeError):
        check(cache)


# ---------------------------------------------------------------------------
# Nothing leaks


def test_database_round_trip_leaks_nothing(monkeypatch):
    monkeypatch.setattr(manager, "_gAnalysisMgr", None)

    def workload():
        db = RecordingDb()
        c = Cache(db)
        manager._gAnalysisMgr = c._fAnaMgr
        e = entry(c, {S0.name, S1.name})
        probe.set_per_file_fields(e, fScansDone=PRIMARY)
        for sc in (S0, S1, FM):
            e.StoreScopeRec(live(key(sc), seen=[scope(G, "")], imports=[(F, "g", G)]))
        c.store.RemoveRecordForKey(key(FM), True)
        db.token_data = None
        c.store.WriteOneFileToDatabase(e)
        db.rows = db.calls[-1][2]
        c.store.Trim(0)
        c.store.ReadRecordsFromDb(e, [S0, S1])
        for r in c.store.GetRecordsForLoc(F):
            e.CreateInfoFromSerializedRecord(r)
        e.UpdateDiskMtime(-1.0, set())
        e.UpdateDiskMtime(6.0, set())
        c.store.WriteOneFileToDatabase(e)
        manager._gAnalysisMgr = None
        del c, e, db
        timeout.Reset()
    # One-off growth (the interpreter's and the allocator's) fades over the first
    # hundreds of runs: 6 to 15 KB stay over 200 rounds, 2 to 3 KB over 800.
    if leakcheck.counts_references(scoperec):
        assert leakcheck.reference_growth(workload, 200) < 200
    else:
        assert leakcheck.memory_growth(workload, 800) < 20000
