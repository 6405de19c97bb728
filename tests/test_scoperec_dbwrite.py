"""The write side of pysource.scoperec's record store and per-file entries: the write
queue's counts, the per-file token tables, writing one file to the analysis database,
and storing a new scope facts record through its file's entry."""
import pytest

import _scoperec_probe as probe
from pysource import factcodec, scoperec
from scoperec_dbcache import (  # noqa: F401  (fixtures)
    DERIVED, PRIMARY, Cache, cache, clean_loop, db, key, live, scope)
from zirkbase import location

Record = scoperec._SerializedRecord
kNoChange, kInfoChanged, kIncompleteChanged = 0, 1, 2

F, G = (location.CreateFromUrl(f"file:///dbwrite/{n}.py") for n in "fg")
FM, FC, GM = scope(F, ""), scope(F, "C"), scope(G, "")
C = FC.name  # the name as the interned scope carries it


def rec(k, to_write=True, mtime=5.0, data=b"\x81"):
    return Record(k, data, b"", b"", None, None, False, to_write, mtime)


def entry(cache, loc=F, **fields):
    """The file's entry with its scans done written, then `fields` set."""
    e = cache._GetPerFile(loc, True)
    probe.set_per_file_fields(e, **{"fScansDoneNeedsToBeWritten": False, **fields})
    return e


# ---------------------------------------------------------------------------
# The queue's counts and the token tables


def test_to_write_counts(cache):
    s = cache.store
    for k in (key(FM), key(FC), key(GM), key(FM, DERIVED)):
        s.StoreSerializedRecord(rec(k))
    s.StoreSerializedRecord(rec(key(FC, DERIVED), to_write=False))
    assert (s.GetToWriteCount(), s.GetToWriteCount(F), s.GetToWriteCount(loc=G)) == (4, 3, 1)
    assert s.GetToWriteCount(location.CreateFromUrl("file:///dbwrite/none.py")) == 0


def test_token_table_is_read_once(cache, db):
    s = cache.store
    db.token_data = None
    t = s.PerFileTokensForKey(key(FC), 5.0)
    assert isinstance(t, factcodec.CPerFileTokens) and t.fTokens == {} and not t.NeedsWrite()
    assert s.PerFileTokensForKey(key(FM, DERIVED), 7.0) is t
    assert db.calls == [("ReadFileTokenData", F, 5.0)]
    assert s._fPerFileTokensByLoc == {F: t}


def test_stored_token_table_is_decoded(cache, db):
    grown = factcodec.CPerFileTokens()
    grown.fTokens.update({b"alpha": factcodec._G, b"beta": factcodec._G + 1})
    db.token_data = cache.fInfoSerializer.EncodeTokenTable(grown)
    t = cache.store.PerFileTokensForKey(key(FC), 5.0)
    assert t.fTokens == grown.fTokens and not t.NeedsWrite()
    assert cache.store._FileTokensToWriteForLoc(F) == []


@pytest.mark.parametrize("how", ["decoding", "reading"])
def test_corrupt_token_table_starts_the_file_again(cache, db, capsys, how):
    e = entry(cache, all_db_scope_names={"", "C"}, fScansDone=PRIMARY)
    s = cache.store
    s.StoreSerializedRecord(rec(key(FC)))
    s.StoreSerializedRecord(rec(key(GM)))
    db.token_data = b"\x85" if how == "decoding" else ValueError("unreadable")
    t = s.PerFileTokensForKey(key(FM), 5.0)
    assert capsys.readouterr().out == f"Corrupt token table for {F!r}; will rescan\n"
    assert t.fTokens == {} and s._fPerFileTokensByLoc[F] is t
    # The records coded against the old table are gone, the old rows are to be cleared
    # and the file rescanned; other files keep theirs.
    assert s.GetRecordsForLoc(F) == [] and s.GetToWriteCount() == 1
    assert e.clear_db and e.fScansDone == "" and e.fScansDoneNeedsToBeWritten
    assert e.all_db_scope_names is probe.empty_frozenset()
    assert s.PerFileTokensForKey(key(FC), 5.0) is t
    assert capsys.readouterr().out == "" and db.ops() == ["ReadFileTokenData"]


def test_other_token_table_errors_propagate(cache, db):
    db.token_data = RuntimeError("db gone")
    with pytest.raises(RuntimeError, match="db gone"):
        cache.store.PerFileTokensForKey(key(FC), 5.0)
    assert cache.store._fPerFileTokensByLoc == {}


def test_tokens_to_write(cache):
    s = cache.store
    assert s._FileTokensToWriteForLoc(F) == []
    t = s.PerFileTokensForKey(key(FC), 5.0)
    assert s._FileTokensToWriteForLoc(F) == []
    t.fTokens[b"name"] = factcodec._G
    (pair,) = s._FileTokensToWriteForLoc(F)
    assert pair == (F, cache.fInfoSerializer.EncodeTokenTable(t)) and t.NeedsWrite()
    t.MarkWritten()
    assert s._FileTokensToWriteForLoc(F) == []
    s.InvalidatePerFileTokensForLoc(F)
    s.InvalidatePerFileTokensForLoc(F)
    assert s._fPerFileTokensByLoc == {}


# ---------------------------------------------------------------------------
# Writing one file


def queue(cache, *keys):
    for k in keys:
        cache.store.StoreSerializedRecord(rec(k))


def test_nothing_to_write_makes_no_call(cache, monkeypatch):
    e = entry(cache)
    monkeypatch.delattr(cache._fAnaMgr, "fAnalysisDb")
    cache.store.WriteOneFileToDatabase(e)


def test_deletions_only(cache, db):
    e = entry(cache)
    queue(cache, key(FC), key(FM))
    cache.store.RemoveRecordForKey(key(FC), True)
    cache.store.RetireRecordDbState(key(FM))
    cache.store.WriteOneFileToDatabase(e)
    assert db.calls == [("DeleteRecords", sorted([(F, "", PRIMARY, F, ""),
                                                  (F, C, PRIMARY, F, C)], key=repr))]
    assert cache.store._fPendingDbDeletesByLoc == {}
    cache.store.WriteOneFileToDatabase(e)
    assert len(db.calls) == 1


def test_failed_deletion_stays_queued(cache, db):
    e = entry(cache)
    queue(cache, key(FC))
    cache.store.RemoveRecordForKey(key(FC), True)
    db.fail["DeleteRecords"] = OSError("disk full")
    with pytest.raises(OSError):
        cache.store.WriteOneFileToDatabase(e)
    assert cache.store._fPendingDbDeletesByLoc == {F: {key(FC)}}
    cache.store.WriteOneFileToDatabase(e)
    assert db.ops() == ["DeleteRecords", "DeleteRecords"]
    assert cache.store._fPendingDbDeletesByLoc == {}


def test_scans_done_alone(cache, db):
    e = entry(cache, fScansDone=PRIMARY, fScansDoneNeedsToBeWritten=True)
    cache.store.WriteOneFileToDatabase(e)
    assert db.calls == [("SaveDataForFile", F, [], PRIMARY, 5.0, [], None)]
    assert not e.fScansDoneNeedsToBeWritten


def test_write_saves_queued_rows_with_grown_table(cache, db):
    e = entry(cache, fScansDone=PRIMARY, fEOLBlindChecksum="sum")
    s = cache.store
    t = s.PerFileTokensForKey(key(FC), 5.0)
    t.fTokens[b"name"] = factcodec._G
    records = [rec(k) for k in (key(FC), key(FM, DERIVED), key(FM))]
    for r in records:
        s.StoreSerializedRecord(r)
    s.Trim(0)  # the queue keeps what trimming sets aside
    assert s._fTrimmedToWriteRecordsForScope.Length() == 2
    queue(cache, key(GM))
    s.WriteOneFileToDatabase(e)
    rows = [cache.fInfoSerializer.DatabaseTupleForSerializedRecord(r) for r in records]
    table = cache.fInfoSerializer.EncodeTokenTable(t)
    assert db.calls[-1] == ("SaveDataForFile", F, rows, PRIMARY, 5.0, [(F, table)], "sum")
    assert [r.to_write for r in records] == [False] * 3
    assert s.GetToWriteCount() == 1 and F not in s._fToWriteByLoc
    assert s._fTrimmedToWriteRecordsForScope.Length() == 0
    assert e.all_db_scope_names == {"", C} and type(e.all_db_scope_names) is set
    assert not t.NeedsWrite() and not e.fScansDoneNeedsToBeWritten


def test_refused_save_is_retried(cache, db):
    e = entry(cache)
    queue(cache, key(FC), key(FM))
    cache.store.RemoveRecordForKey(key(FM, DERIVED), True)
    db.save_ok = False
    cache.store.WriteOneFileToDatabase(e)
    first = db.calls[-1]
    assert db.ops() == ["DeleteRecords", "SaveDataForFile"]
    assert cache.store.GetToWriteCount(F) == 2 and e.all_db_scope_names == frozenset()
    db.save_ok = True
    cache.store.WriteOneFileToDatabase(e)
    assert db.ops() == ["DeleteRecords", "SaveDataForFile", "SaveDataForFile"]
    assert db.calls[-1] == first and cache.store.GetToWriteCount(F) == 0


@pytest.mark.parametrize("clear_ok", [True, False])
def test_clearing_takes_two_writes(cache, db, clear_ok):
    e = entry(cache, fScansDone=PRIMARY, clear_db=True, all_db_scope_names={C, "D"})
    t = cache.store.PerFileTokensForKey(key(FC), 5.0)
    t.fTokens[b"name"] = factcodec._G
    t.MarkWritten()
    queue(cache, key(FC))
    cache.store.RemoveRecordForKey(key(FM), True)
    db.clear_ok = clear_ok
    cache.store.WriteOneFileToDatabase(e)
    assert db.ops() == ["ReadFileTokenData", "DeleteRecords", "ClearInfoForFiles"]
    assert cache.store.GetToWriteCount(F) == 1
    if not clear_ok:
        assert e.clear_db and e.all_db_scope_names == {C, "D"}
        return
    assert not e.clear_db and e.all_db_scope_names is probe.empty_frozenset()
    assert e.fScansDoneNeedsToBeWritten and t.NeedsWrite()
    cache.store.WriteOneFileToDatabase(e)
    save = db.calls[-1]
    assert save[0] == "SaveDataForFile" and len(save[2]) == 1
    assert save[5] == [(F, cache.fInfoSerializer.EncodeTokenTable(t))]
    assert e.all_db_scope_names == {C} and not e.fScansDoneNeedsToBeWritten


def test_write_checks_for_module_scope_when_verifying(cache, db, monkeypatch, capsys):
    monkeypatch.setattr(scoperec, "kVerifyScopesWritten", True)
    e = entry(cache, fScansDone=PRIMARY)
    queue(cache, key(FC))
    db.names = {C}
    probe.set_per_file_fields(e, all_db_scope_names={C})
    cache.store.WriteOneFileToDatabase(e)
    out = capsys.readouterr().out.splitlines()
    row = cache.fInfoSerializer.DatabaseTupleForSerializedRecord(rec(key(FC)))
    assert out == [
        "__WriteOneFileToDatabase error: global scope not in db when scans_done != ''",
        f"loc = {F!r}", f"scans done = {PRIMARY!r}", f"names_in_db = { {C}!r}",
        f"to_write_list = {[row]!r}"]


def test_write_refuses_other_entries(cache):
    with pytest.raises(AttributeError, match="loc"):
        cache.store.WriteOneFileToDatabase(None)
    with pytest.raises(TypeError, match="per_file"):
        cache.store.WriteOneFileToDatabase(object())


def test_write_needs_a_codec(cache):
    e = entry(cache)
    queue(cache, key(FC))
    cache.fInfoSerializer = None
    with pytest.raises(TypeError, match="CScopeRecSerializer"):
        cache.store.WriteOneFileToDatabase(e)


# ---------------------------------------------------------------------------
# Storing a scope facts record


def live_in_memory(cache, k, **kw):
    """A record of k's scope held live, so that records of the scope are in memory."""
    r = live(k, **kw)
    cache.cross.AddInfoKey(k)
    cache.cross._DbgUpdateExistingSourceInfo(k, r)
    return r


def test_first_record_of_a_scope_in_memory(cache):
    e = entry(cache)
    live_in_memory(cache, key(FC, DERIVED))
    r = live(key(FC), seen=[GM, FM])
    cache.disk_times[G] = 9.0
    assert e.StoreScopeRec(r) == kInfoChanged
    assert cache.cross._DbgLookupExistingSourceInfo(key(FC)) is r
    (queued,) = cache.store._fToWriteByLoc[F].values()
    assert queued.key == key(FC) and queued.to_write and queued.dep_mtimes == {G: 9.0}
    assert cache.store.LookupSerializedRecord(key(FC)) is queued


@pytest.mark.parametrize("change, result", [
    ({}, kNoChange), ({"incomplete": True}, kIncompleteChanged),
    ({"equivs": {"y": b":c|0|"}}, kInfoChanged),
])
def test_in_memory_facts_decide(cache, change, result):
    e = entry(cache)
    live_in_memory(cache, key(FC))
    first = list(cache.store._fToWriteByLoc.get(F, {}).values())
    assert e.StoreScopeRec(live(key(FC), **change)) == result
    (queued,) = cache.store._fToWriteByLoc[F].values()
    assert queued not in first and cache.store.GetToWriteCount() == 1


def test_needs_scan_key_is_unmarked_in_memory_only(cache):
    e = entry(cache)
    live_in_memory(cache, key(FC, DERIVED))
    for k in (key(FC), key(GM)):
        cache.cross.AddInfoKey(k)
        cache.cross.AddNeedsScanInfoKey(k)
    e.StoreScopeRec(live(key(FC)))
    g = entry(cache, G)
    assert g.StoreScopeRec(live(key(GM))) == kInfoChanged
    assert cache.cross._DbgAllNeedsScanInfoKeys() == {key(GM)}
    assert cache.cross._DbgLookupExistingSourceInfo(key(GM)) is None


def test_scope_not_in_memory_compares_serialized_forms(cache):
    e = entry(cache)
    assert e.StoreScopeRec(live(key(FC))) == kInfoChanged
    assert e.StoreScopeRec(live(key(FC))) == kNoChange
    assert e.StoreScopeRec(live(key(FC), incomplete=True)) == kIncompleteChanged
    assert e.StoreScopeRec(live(key(FC), equivs={"z": b""})) == kInfoChanged
    assert cache.cross.GetInfoDictForScope(FC) is None and cache.store.GetToWriteCount() == 1


@pytest.mark.parametrize("mtime", [-1.0, 0.0])
def test_transient_record_is_never_serialized(cache, db, mtime):
    e = entry(cache)
    r = live(key(FC), mtime=mtime)
    assert e.StoreScopeRec(r) == kInfoChanged
    assert e.StoreScopeRec(live(key(FC), mtime=mtime)) == kNoChange
    assert cache.cross._DbgLookupExistingSourceInfo(key(FC)) is not r
    assert cache.store.GetRecordsForLoc(F) == [] and db.calls == []


def test_store_events(cache):
    e = entry(cache)
    stats = {}
    scoperec._DbgSetCacheStats(stats)
    try:
        e.StoreScopeRec(live(key(FC)))
        e.StoreScopeRec(live(key(FC)))
        e.StoreScopeRec(live(key(FC, DERIVED)))
        e.StoreScopeRec(live(key(FC, DERIVED), incomplete=True))
    finally:
        scoperec._DbgSetCacheStats(None)
    assert stats == {("store", "primary-changed"): 1, ("store", "primary-nochange"): 1,
                     ("store", "derived-changed"): 1, ("store", "derived-incomplete"): 1}


def test_store_without_statistics_asks_nothing(cache, monkeypatch):
    monkeypatch.setattr(Cache, "_IsPrimaryKey", None)
    entry(cache).StoreScopeRec(live(key(FC)))


def test_store_refusals(cache):
    e = entry(cache)
    with pytest.raises(AttributeError, match="key"):
        e.StoreScopeRec(None)
    with pytest.raises(TypeError, match="info"):
        e.StoreScopeRec(rec(key(FC)))
    with pytest.raises(TypeError):
        e.StoreScopeRec()
    assert probe.per_file_slot(e, "StoreScopeRec", None) == (-2, "AttributeError")
    cache.fInfoSerializer = None
    with pytest.raises(AttributeError, match="SerializedRecordForInfo"):
        e.StoreScopeRec(live(key(FC)))
    cache.fInfoSerializer = object()
    with pytest.raises(TypeError, match="CScopeRecSerializer"):
        e.StoreScopeRec(live(key(FC)))


def test_store_and_write_reach_the_database(cache, db):
    e = entry(cache, fScansDone=PRIMARY)
    e.StoreScopeRec(live(key(FM), equivs={"name_a": b":c|0|"}))
    e.StoreScopeRec(live(key(FC, DERIVED), equivs={"name_b": b""}))
    cache.store.WriteOneFileToDatabase(e)
    save = db.calls[-1]
    assert [row[:5] for row in save[2]] == [(F, "", PRIMARY, F, ""), (F, C, DERIVED, F, C)]
    (table_loc, table), = save[5]
    tokens = cache.fInfoSerializer.DecodeTokenTable(table).fTokens
    assert table_loc is F and {b"name_a", b"name_b"} <= set(tokens)
    assert e.all_db_scope_names == {""}
