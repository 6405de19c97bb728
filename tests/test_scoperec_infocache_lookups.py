"""The facts cache's records of one scope: the index's dict rebuilt from the record
store with its dependency check, the ordered list a merged lookup combines, record
counts, and the primary record alone.  Records go through the SQLite stand-in."""
import io

import pytest

from pysource import scoperec, symrec
from scoperec_dbcache import (PRIMARY, DERIVED, assert_no_leaks, key, live, module_file,
                              real_cache, second_cache, write_file)
from zirkbase import location

Record = scoperec._SerializedRecord
T = 5000.0


@pytest.fixture
def cache(tmp_path):
    with real_cache(tmp_path / "analysis.db", [PRIMARY, DERIVED]) as (c, db):
        yield c


def test_records_read_from_the_database_primary_first(cache, tmp_path):
    m = module_file(tmp_path, "m", T)
    c, d = symrec.Scope(m, "C"), symrec.Scope(m, "D")
    write_file(cache, m, [live(key(symrec.Scope(m, ""))), live(key(c, DERIVED), {"y": b":c|1|"}),
                          live(key(c), seen={d}), live(key(d))])
    other = second_cache(cache)
    try:
        assert other.GetPrimaryScopeRec(c) is None       # nothing read yet
        seen, needs = set(), set()
        recs = other._GetInfoListToMerge(c, seen, needs)
        assert [r.key for r in recs] == [key(c), key(c, DERIVED)]
        assert recs[0].type_equivs == {"x": b":c|0|"} and recs[1].type_equivs == {"y": b":c|1|"}
        assert seen == {c, d} and needs == set()
        assert other.GetPrimaryScopeRec(c) is recs[0]
        assert other._GetInfoDictForScope(c, None, None) == {r.key: r for r in recs}
        assert other.CountScopeRecRecords(c) == 2 == other.CountScopeRecRecords(c, False)
        assert other.CountScopeRecRecords(symrec.Scope(m, "Gone")) == -1
        merged = other.GetScopeRec(c)
        assert merged.type_equivs == {"x": b":c|0|", "y": b":c|1|"}
        assert merged is not recs[0] and recs[0].type_equivs == {"x": b":c|0|"}
        assert (merged.key.scan_name, merged.key.scanned_scope) == (None, None)
        assert other.GetScopeRec(c) is merged
    finally:
        other.destroy()


def test_a_new_cache_reads_a_scope_only_in_the_database(cache, tmp_path):
    m = module_file(tmp_path, "m", T)
    c = symrec.Scope(m, "C")
    write_file(cache, m, [live(key(symrec.Scope(m, ""))), live(key(c))])
    other = second_cache(cache)
    try:
        merged = other.GetScopeRec(c)
        assert merged.type_equivs == {"x": b":c|0|"}
        assert other.GetPrimaryScopeRec(c).key == key(c)
    finally:
        other.destroy()


@pytest.mark.parametrize("exists, modified, requested", [
    (True, False, True), (False, False, False), (False, True, True)])
def test_a_scope_never_scanned(cache, tmp_path, exists, modified, requested):
    m = (module_file(tmp_path, "m", T) if exists
         else location.CreateFromUrl((tmp_path / "no.py").as_uri()))
    if modified:
        cache._fAnaMgr.fCacheMgr.OpenBuffer(m, 7, True)
    s = symrec.Scope(m, "C")
    seen, needs = set(), set()
    assert cache._GetInfoListToMerge(s, seen, needs) is None
    assert needs == ({(s, PRIMARY)} if requested else set())
    assert seen == ({s} if requested else set())


def test_lookup_of_a_scope_never_scanned_reports_on_every_hit(cache, tmp_path):
    m = module_file(tmp_path, "m", T)
    s = symrec.Scope(m, "C")
    for _ in range(2):
        needs = set()
        assert cache.GetScopeRec(s, True, needs) is None
        assert needs == {(s, PRIMARY)}
    assert cache.GetScopeRec(s) is None


def test_derived_pairs_reported_only_when_built(cache, tmp_path):
    m, g = module_file(tmp_path, "m", T), module_file(tmp_path, "g", T + 1)
    c, scanned = symrec.Scope(m, "C"), symrec.Scope(g, "")
    assert cache._GetPerFile(m, True).StoreScopeRec(live(key(c))) != 0
    cache._fSerializedStore.StoreSerializedRecord(
        Record(key(c, DERIVED, scanned), b"?", None, None, None, None, 0, 0, T, dep_mtimes={g: T}))
    needs = set()
    first = cache.GetScopeRec(c, True, needs)
    assert first.type_equivs == {"x": b":c|0|"} and needs == {(scanned, DERIVED)}
    needs = set()
    assert cache.GetScopeRec(c, True, needs) is first and needs == set()


def test_secondary_files_merged_and_cached_apart(cache, tmp_path, monkeypatch):
    m, stub = module_file(tmp_path, "m", T), module_file(tmp_path, "m_stub", T)
    monkeypatch.setattr(cache._fAnaMgr.fAnalysisFactory, "GetSecondaryLocations",
                        lambda where: (stub,) if where == m else ())
    c, s_only = symrec.Scope(m, "C"), symrec.Scope(m, "S")
    cache._GetPerFile(m, True).StoreScopeRec(live(key(c)))
    for r in (live(key(symrec.Scope(stub, "C")), {"z": b":c|2|"}),
              live(key(symrec.Scope(stub, "S")), {"w": b":c|3|"})):
        cache._GetPerFile(stub, True).StoreScopeRec(r)
    assert set(cache.GetScopeRec(c).type_equivs) == {"x", "z"}
    assert cache.GetScopeRec(c, False).type_equivs == {"x": b":c|0|"}
    assert set(cache.GetScopeRec(s_only).type_equivs) == {"w"}
    assert cache.GetScopeRec(s_only, False) is None


def test_a_scope_a_secondary_file_lacks_needs_its_scan_until_done(cache, tmp_path,
                                                                 monkeypatch):
    # The merged record keeps the need for the stub's scan; a finished scan stores no
    # record of the scope the stub lacks, so the change of its scans must drop it.
    m, stub = module_file(tmp_path, "m", T), module_file(tmp_path, "m_stub", T)
    monkeypatch.setattr(cache._fAnaMgr.fAnalysisFactory, "GetSecondaryLocations",
                        lambda where: (stub,) if where == m else ())
    f = symrec.Scope(m, "C.f")
    cache._GetPerFile(m, True).StoreScopeRec(live(key(f)))
    cache._GetPerFile(stub, True).StoreScopeRec(live(key(symrec.Scope(stub, "C"))))
    for done, expected in [(False, {(symrec.Scope(stub, "C.f"), PRIMARY)}), (True, set())]:
        cache.ChangeScansDone(stub, PRIMARY, done)
        for _ in range(2):
            needs = set()
            assert cache.GetScopeRec(f, True, needs).type_equivs == {"x": b":c|0|"}
            assert needs == expected


def test_module_scope_missing_though_primary_scan_done(cache, tmp_path, capsys):
    m = module_file(tmp_path, "m", T)
    cache._GetPerFile(m, True)
    cache.ChangeScansDone(m, PRIMARY, True)
    top = symrec.Scope(m, "")
    needs = set()
    assert cache._GetInfoListToMerge(top, set(), needs) is None
    assert needs == {(top, PRIMARY)}
    lines = capsys.readouterr().out.splitlines()
    assert lines[-3:] == [
        f"GetScopeRec({m!r}, '') : top level module scope not read when primary scan is done"
        .replace(" :", ":"),
        f"  scans_done = {PRIMARY!r}", "  all_db_scope_names = set()"]


def test_only_derived_records_give_no_list_but_report(cache, tmp_path):
    m, g = module_file(tmp_path, "m", T), module_file(tmp_path, "g", T)
    c, other = symrec.Scope(m, "C"), symrec.Scope(g, "")
    entry = cache._GetPerFile(m, True)
    assert entry.StoreScopeRec(live(key(c, DERIVED, other), seen={symrec.Scope(g, "E")})) != 0
    seen = set()
    assert cache._GetInfoListToMerge(c, seen, set()) is None
    assert seen == {c, other, symrec.Scope(g, "E")}
    assert cache.CountScopeRecRecords(c) == -1
    assert cache.GetPrimaryScopeRec(c) is None


def test_a_record_that_does_not_exist_is_left_out(cache, tmp_path):
    m = module_file(tmp_path, "m", T)
    c = symrec.Scope(m, "C")
    gone = live(key(c, DERIVED), seen={symrec.Scope(m, "Z")})
    gone.does_not_exist = True
    entry = cache._GetPerFile(m, True)
    for r in (live(key(c)), gone):
        assert entry.StoreScopeRec(r) != 0
    seen = set()
    assert [r.key for r in cache._GetInfoListToMerge(c, seen, set())] == [key(c)]
    assert seen == {c}
    assert cache.CountScopeRecRecords(c) == 1


def test_stale_derived_record_dropped_and_reported_once(cache, tmp_path, capsys):
    """A derived record whose dependency changed is dropped on the rebuild and its key
    marked; the next rebuild does not report it again, the list still does."""
    m, g = module_file(tmp_path, "m", T), module_file(tmp_path, "g", T + 1)
    c, scanned = symrec.Scope(m, "C"), symrec.Scope(g, "")
    store = cache._fSerializedStore
    assert cache._GetPerFile(m, True).StoreScopeRec(live(key(c))) != 0
    stale = key(c, DERIVED, scanned)
    store.StoreSerializedRecord(Record(stale, b"?", None, None, None, None, 0, 0, T,
                                       dep_mtimes={g: T}))
    cache._fAnaMgr.fInfoCache.fLog.SetOutputFile(None)
    needs, seen = set(), set()
    assert list(cache._GetInfoDictForScope(c, needs, seen)) == [key(c)]
    assert needs == {(scanned, DERIVED)} and seen == {scanned}
    assert store.LookupSerializedRecord(stale) is None
    assert stale in cache._DbgGetCrossFileData()._fAllNeedsScanInfoKeys
    store.StoreSerializedRecord(Record(stale, b"?", None, None, None, None, 0, 0, T,
                                       dep_mtimes={g: T}))
    needs = set()
    cache._GetInfoDictForScope(c, needs, set())
    assert needs == set()
    needs = set()
    assert [r.key for r in cache._GetInfoListToMerge(c, set(), needs)] == [key(c)]
    assert (scanned, DERIVED) in needs


def test_record_that_does_not_decode_is_dropped_and_rescanned(cache, tmp_path):
    """A primary record whose stored bytes no longer decode asks for its scan instead of
    leaving the scope without an answer until the file changes."""
    m = module_file(tmp_path, "m", T)
    c = symrec.Scope(m, "C")
    store = cache._fSerializedStore
    cache._GetPerFile(m, True)
    store.StoreSerializedRecord(Record(key(c), b"\xff\x00", None, None, None, None, 0, 0, T))
    needs = set()
    assert cache._GetInfoListToMerge(c, set(), needs) is None
    assert (c, PRIMARY) in needs
    assert store.LookupSerializedRecord(key(c)) is None
    assert key(c) in cache._DbgGetCrossFileData()._fAllNeedsScanInfoKeys



def test_a_foreign_value_in_the_store_raises_once_the_index_holds_the_scope(cache, tmp_path):
    """The store's dicts take any value from Python; a rebuild over one that is not a
    serialized record raises TypeError, also when the index already holds the scope."""
    m = module_file(tmp_path, "m", T)
    c = symrec.Scope(m, "C")
    cache._GetPerFile(m, True).StoreScopeRec(live(key(c)))
    assert list(cache._GetInfoDictForScope(c, None, None)) == [key(c)]
    cache._fSerializedStore._fRecordsByForScope.SetValue(key(c, DERIVED), "not a record" * 4)
    with pytest.raises(TypeError, match="_CSerializedRecord"):
        cache._GetInfoDictForScope(c, None, None)


def test_a_foreign_value_in_the_merged_cache_raises(cache, tmp_path):
    """A hit whose needs part has no length raises TypeError, not a result with an
    exception left set."""
    m = module_file(tmp_path, "m", T)
    c = symrec.Scope(m, "C")
    cache._fMergedInfoCache.AddToCache((c, cache._GetSecondaryFiles(m)), (None, 5), {c})
    with pytest.raises(TypeError):
        cache.GetScopeRec(c, True, set())


def test_a_lookup_logs_its_misses_while_the_logger_writes(cache, tmp_path):
    m = module_file(tmp_path, "m", T)
    c, gone = symrec.Scope(m, "C"), symrec.Scope(m, "Gone")
    cache._GetPerFile(m, True).StoreScopeRec(live(key(c)))
    out = io.StringIO()
    cache.fLog.SetOutputFile(out)
    for s in (c, c, gone, symrec.Scope(None, "C")):
        cache.GetScopeRec(s)
    cache.fLog.SetOutputFile(None)
    cache.GetScopeRec(symrec.Scope(m, "Other"))
    head = "InfoCache: GetScopeRec(%r, %r): " % (m, c.name)
    gone_head = "InfoCache: GetScopeRec(%r, %r): " % (m, gone.name)
    gone_needs = "  needs_scan_set = %r" % {(gone, PRIMARY)}
    assert out.getvalue().splitlines() == [
        head + "not in _fMergedInfoCache", head + "returning merged_info",
        "  needs_scan_set = set()",
        gone_head + "not in _fMergedInfoCache", gone_head + "info_list is None", gone_needs,
        gone_head + "returning merged_info", gone_needs,
        "InfoCache: None loc passed to GetScopeRec()"]

def test_counts_with_secondary_files(cache, tmp_path, monkeypatch):
    m, stub = module_file(tmp_path, "m", T), module_file(tmp_path, "m_stub", T)
    monkeypatch.setattr(cache._fAnaMgr.fAnalysisFactory, "GetSecondaryLocations",
                        lambda where: (stub,) if where == m else ())
    c, sc, only = symrec.Scope(m, "C"), symrec.Scope(stub, "C"), symrec.Scope(m, "S")
    cache._GetPerFile(m, True).StoreScopeRec(live(key(c)))
    for r in (live(key(sc)), live(key(sc, DERIVED)), live(key(symrec.Scope(stub, "S")))):
        cache._GetPerFile(stub, True).StoreScopeRec(r)
    assert (cache.CountScopeRecRecords(c), cache.CountScopeRecRecords(c, False)) == (3, 1)
    assert (cache.CountScopeRecRecords(only), cache.CountScopeRecRecords(only, False)) == (1, -1)


@pytest.mark.parametrize("call, error", [
    (lambda c, s: c._GetInfoListToMerge(s, [], None), TypeError),
    (lambda c, s: c._GetInfoListToMerge(s, None, {}), TypeError),
    (lambda c, s: c._GetInfoDictForScope(s, (), None), TypeError),
    (lambda c, s: c._GetInfoListToMerge(None, None, None), AttributeError),
    (lambda c, s: c._GetInfoDictForScope(None, None, None), AttributeError),
    (lambda c, s: c._GetInfoListToMerge("s", None, None), TypeError),
    (lambda c, s: c.GetPrimaryScopeRec(None), AttributeError),
    (lambda c, s: c.GetScopeRec(None), AttributeError),
    (lambda c, s: c.GetScopeRec(s, True, []), TypeError),
    (lambda c, s: c.CountScopeRecRecords(None), AttributeError),
    (lambda c, s: c.GetScopeRec(symrec.Scope(s.loc, "C|0|[int]")), ValueError),
    (lambda c, s: c.GetPrimaryScopeRec(symrec.Scope(s.loc, "C|0|[int]")), ValueError),
    (lambda c, s: c.CountScopeRecRecords(symrec.Scope(s.loc, "C|0|[int]")), ValueError),
])
def test_bad_arguments(cache, tmp_path, call, error):
    with pytest.raises(error):
        call(cache, symrec.Scope(module_file(tmp_path, "m", T), "C"))


def test_no_leaks(cache, tmp_path):
    m, g = module_file(tmp_path, "m", T), module_file(tmp_path, "g", T + 1)
    c, d = symrec.Scope(m, "C"), symrec.Scope(m, "D")
    store = cache._fSerializedStore
    cache._fAnaMgr.fInfoCache.fLog.SetOutputFile(None)

    def workload():
        entry = cache._GetPerFile(m, True)
        entry.StoreScopeRec(live(key(c)))
        entry.StoreScopeRec(live(key(c, DERIVED), seen={d}))
        cache._GetInfoListToMerge(c, set(), set())
        cache.CountScopeRecRecords(c)
        cache.GetPrimaryScopeRec(c)
        cache.GetScopeRec(c, True, set())
        cache.GetScopeRec(d)
        store.StoreSerializedRecord(Record(key(d, DERIVED, symrec.Scope(g, "")), b"?", None,
                                           None, None, None, 0, 0, T, dep_mtimes={g: T}))
        store.StoreSerializedRecord(Record(key(d), b"\xff", None, None, None, None, 0, 0, T))
        cache._GetInfoListToMerge(d, set(), set())
        with pytest.raises(TypeError):
            cache._GetInfoListToMerge(c, [], None)
        cache.fSavableMgr.fWatchCalls.clear()

    # The first 200 rounds still settle the interpreter's tables (184 references in the
    # debug build, 2 over the next 800): a leak of one a round shows past the bound.
    assert_no_leaks(workload, rounds=800)


def test_an_instance_lookup_depends_on_its_class(cache, tmp_path):
    """The merged record of an instance scope is dropped when its class changes, and
    kept when another scope does."""
    m = module_file(tmp_path, "m", T)
    inst, cls, other = (symrec.Scope(m, n) for n in ("C|0|:", "C|0|", "D|0|"))
    entry = cache._GetPerFile(m, True)
    for s in (inst, cls, other):
        assert entry.StoreScopeRec(live(key(s))) != 0
    assert cache.GetPrimaryScopeRec(inst).scope_kind == symrec.kInstanceKind
    seen = set()
    cache._GetInfoListToMerge(inst, seen, set())
    assert seen == {inst, cls}
    first = cache.GetScopeRec(inst)
    cache._EmitScopesModified({m: {other.name}})
    assert cache.GetScopeRec(inst) is first
    cache._EmitScopesModified({m: {cls.name}})
    again = cache.GetScopeRec(inst)
    assert again is not first and again.type_equivs == first.type_equivs
