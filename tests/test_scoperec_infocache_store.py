"""The scope facts cache's write path: AddScopeRec with its modification-time rule, a
scan's record list replacing what the scan produced before, FinishedWithScans dropping
keys left marked, and the dependent scans a changed record marks.  The cache runs over
a real manager, real files and a real SQLite database, read back over a second
connection."""
import io
import os
import sqlite3

import pytest

import leakcheck
from pysource import scoperec, symrec
from scoperec_dbcache import heard_signals, key, module_files, real_cache, scope_rec as rec
from zirkbase import location, timeout

PRIMARY, DERIVED = ":p", ":d"
Entry = scoperec._CPerFileEntry
DISCARDED, UNCHANGED, CHANGED = (scoperec.kAddDiscarded, scoperec.kAddUnchanged,
                                 scoperec.kAddChanged)


@pytest.fixture
def files(tmp_path):
    """Two real module files, their times set to 100.0 and 200.0."""
    return module_files(tmp_path, (("f", 100.0), ("g", 200.0)))


@pytest.fixture
def setup(tmp_path, files):
    """(cache, path of the database file, heard signals) over a real manager; the
    entries of both files sit at their disk times."""
    path = tmp_path / "analysis.db"
    with real_cache(path, [PRIMARY, DERIVED], [PRIMARY]) as (cache, db):
        for loc, t in zip(files, (100.0, 200.0)):
            cache._DbgGetPerFileDict()[loc] = Entry(cache, loc, t)
        with heard_signals(cache) as heard:
            yield cache, path, heard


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

    # The traced bytes settle over hundreds of runs: 7 to 28 KB stay over 200 rounds
    # under load, 5 to 15 KB over 800; a record left behind each round shows far more.
    if leakcheck.counts_references(scoperec):
        assert leakcheck.reference_growth(workload, 20) < 200
    else:
        assert leakcheck.memory_growth(workload, 800) < 32 * 1024


# Dependent-scan invalidation.  S is a top-level function's scope, M a method's, I an
# instance scope; T and U live in the other file.

class Policy(scoperec.CDerivedRefinementPolicy):
    def __init__(self, answer):
        self.answer, self.asked = answer, []

    def AllowMark(self, k):
        self.asked.append(("mark", k))
        return self.answer

    def AllowArgRefresh(self, k):
        self.asked.append(("arg", k))
        return self.answer


def scopes(files):
    f, g = files
    return {"S": symrec.Scope(f, "S|0|"), "M": symrec.Scope(f, "C|0|.m|0|"),
            "I": symrec.Scope(f, "C|0|:"), "T": symrec.Scope(g, "T|0|"),
            "U": symrec.Scope(g, "U|0|"), "X": symrec.Scope(g, "X|0|")}


def spec_key(sc, text):
    """"P:S" the primary key of S; "D:S<X" the derived key of S made scanning X."""
    kind, rest = text.split(":")
    for_name, _, scanned = rest.partition("<")
    scan = PRIMARY if kind == "P" else DERIVED
    return key(sc[for_name], scan, sc[scanned or for_name])


def changed_record(sc, text, ibytes=b"", seen=(), **fields):
    r = scoperec.CScopeRec(spec_key(sc, text), ibytes, 100.0, False)
    r.type_equivs = {"x": b":c|0|"}
    r.scopes_seen = {sc[n] for n in seen} or None
    for name, value in fields.items():
        setattr(r, name, value)
    return r


@pytest.fixture
def cache_stats():
    """Statistics are switched off again after the test."""
    yield
    scoperec._DbgSetCacheStats(None)


METHOD = b":m()"
ARGS = {"type_equivs": {":a0": b":c|0|"}}


@pytest.mark.parametrize("changed, extra, deps, marked_before, policy, pairs", [
    # A primary change marks derived dependants without asking, but not its own
    # key nor the other records of its own scan.
    ("P:S", {}, ["P:S", "P:T<S", "D:T"], [], False, ["D:T"]),
    ("P:S", {}, ["P:S", "P:T<S"], [], None, []),
    # A derived change: primary dependants always; derived ones if marked or allowed.
    ("D:S<X", {}, ["P:T", "D:U"], [], None, ["P:T"]),
    ("D:S<X", {}, ["P:T", "D:U"], ["D:U"], False, ["P:T", "D:U"]),
    ("D:S<X", {}, ["P:T", "D:U"], [], True, ["P:T", "D:U"]),
    ("D:S<X", {}, ["P:T", "D:U"], [], False, ["P:T"]),
    # The same scan of the same scope made scanning a scope the record saw.
    ("D:S<X", {"seen": ["U"]}, ["D:S<U", "P:T"], [], True, ["P:T"]),
    # A derived record of an instance scope marks nothing.
    ("D:I<X", {}, ["P:T", "D:U"], [], True, []),
    # A method's primary record without instance facts spares instance dependants...
    ("P:M", {"ibytes": METHOD}, ["D:I", "D:T"], [], None, ["D:T"]),
    # ...not with instance facts, nor for a top-level function.
    ("P:M", {"ibytes": METHOD, "inst_type_equivs": {"i": b":c|0|"}}, ["D:I", "D:T"], [],
     None, ["D:I", "D:T"]),
    ("P:S", {"ibytes": METHOD}, ["D:I", "D:T"], [], None, ["D:I", "D:T"]),
    # An arg-only derived record marks no dependant; its scope's own scan maybe.
    ("D:S<X", ARGS, ["P:T", "D:U"], [], True, ["D:S"]),
    ("D:S<X", ARGS, ["P:T"], [], False, []),
    ("D:S<X", ARGS, ["P:T"], [], None, []),
    ("D:S<X", ARGS, ["P:T"], ["D:S"], True, []),
    ("D:S", ARGS, ["P:T"], [], True, []),
])
def test_dependant_invalidation(setup, files, cache_stats, changed, extra, deps, marked_before,
                                policy, pairs):
    cache, path, heard = setup
    sc = scopes(files)
    arg_only = extra is ARGS
    extra = dict(extra)
    rec_ = changed_record(sc, changed, extra.pop("ibytes", b""), extra.pop("seen", ()), **extra)
    cross = cache._fCrossFileData
    for text in deps + marked_before + ["D:S"]:
        cross.AddInfoKey(spec_key(sc, text))
    for text in marked_before:
        cross.AddNeedsScanInfoKey(spec_key(sc, text))
    if policy is not None:
        cache.SetDerivedRefinementMarkPolicy(Policy(policy))
    stats = {}
    scoperec._DbgSetCacheStats(stats)
    dep_keys, needs = {spec_key(sc, t) for t in deps}, set()
    assert cache._MaybeInvalidateDependantScans(rec_, dep_keys, needs) is None
    want = {spec_key(sc, t) for t in pairs}
    assert needs == {(k.scanned_scope, k.scan_name) for k in want}
    assert want <= cross._fAllNeedsScanInfoKeys
    assert heard == []
    # Each key finally marked counts once; an argument refresh counts apart.
    marks = {e: n for (name, e), n in stats.items() if name == "dep-marks"}
    assert sum(n for e, n in marks.items() if e.startswith("from-")) == (
        0 if arg_only else len(want))


def test_method_store_skips_instance_deps(setup, files):
    cache, path, heard = setup
    sc = scopes(files)
    assert cache._MethodStoreSkipsInstanceDeps(changed_record(sc, "P:M", METHOD)) is True
    assert cache._MethodStoreSkipsInstanceDeps(changed_record(sc, "P:M", b":cC")) is False
    assert cache._MethodStoreSkipsInstanceDeps(changed_record(sc, "P:S", METHOD)) is False
    assert cache._MethodStoreSkipsInstanceDeps(changed_record(sc, "P:I", METHOD)) is False
    with pytest.raises(AttributeError):
        cache._MethodStoreSkipsInstanceDeps(None)


def test_dep_marks_counts(setup, files, cache_stats):
    cache, path, heard = setup
    sc = scopes(files)
    stats = {}
    scoperec._DbgSetCacheStats(stats)
    for text in ("D:I", "D:T", "P:T", "D:S"):
        cache._fCrossFileData.AddInfoKey(spec_key(sc, text))
    cache.SetDerivedRefinementMarkPolicy(Policy(True))
    cache._MaybeInvalidateDependantScans(changed_record(sc, "P:M", METHOD),
                                         {spec_key(sc, t) for t in ("D:I", "D:T", "P:T")},
                                         set())
    cache._ScheduleArgRefreshScan(changed_record(sc, "D:S<X", **ARGS), set())
    cache._ScheduleArgRefreshScan(changed_record(sc, "D:S<X", **ARGS), set())
    cache.SetDerivedRefinementMarkPolicy(None)
    cache._ScheduleArgRefreshScan(changed_record(sc, "D:U<X", **ARGS), set())
    cache._ScheduleArgRefreshScan(changed_record(sc, "D:S", **ARGS), set())
    marks = {e: n for (name, e), n in stats.items() if name == "dep-marks"}
    assert marks == {"inst-skip-method": 1, "from-primary-to-derived": 1,
                     "from-primary-to-primary": 1, "arg-refresh-scheduled": 1,
                     "arg-refresh-pending": 1, "arg-refresh-denied": 1,
                     "arg-refresh-self": 1}


def test_add_dep_keys_emits_with_its_priority(setup, files):
    cache, path, heard = setup
    sc = scopes(files)
    cache._fCrossFileData.AddInfoKey(spec_key(sc, "D:U"))
    cache._AddDepKeysToNeedsScan(set())
    assert heard == [("needs-scan-added", set(), None)]
    del heard[:]
    needs = {("other", "pair")}
    cache._AddDepKeysToNeedsScan({spec_key(sc, "D:T")}, needs, 1)
    assert heard == [("needs-scan-added", {("other", "pair"), (sc["T"], DERIVED)}, 1)]
    del heard[:]
    cache._AddDepKeysToNeedsScan({spec_key(sc, "D:U")}, emit_needs_scan_added=False)
    assert heard == [] and spec_key(sc, "D:U") in cache._fCrossFileData._fAllNeedsScanInfoKeys
    for bad in (None, ["list"], {"not a key"}):
        with pytest.raises(TypeError):
            cache._AddDepKeysToNeedsScan(bad)


def test_store_with_dependants_marks_and_reports_them(setup, files):
    """A changed primary record re-marks the scans that saw its scope: reported once,
    the merged record of the dependant's scope dropped."""
    cache, path, heard = setup
    f, g = files
    sc = scopes(files)
    dep = rec(g, "T|0|", 200.0, scan=DERIVED, seen=[sc["S"]])
    assert cache.AddScopeRec(dep) == CHANGED
    read_in(cache, [dep])
    cache.AddScopeRec(rec(f, "S|0|"))
    del heard[:]
    assert cache.AddScopeRec(rec(f, "S|0|", equivs={"y": b":c|1|"})) == CHANGED
    assert heard[0] == ("needs-scan-added", {(sc["T"], DERIVED)}, None)
    assert heard[1] == ("scopes-modified", {f: {"S|0|"}}, {})
    assert dep.key in cache._fCrossFileData._fAllNeedsScanInfoKeys


def test_needs_scan_keys_updated_drops_merged_records(setup, files, cache_stats):
    cache, path, heard = setup
    sc = scopes(files)
    merged = cache._fMergedInfoCache
    for name in ("S", "T"):
        merged.AddToCache(("merged", name), name, {sc[name]})
    cache._CInfoCacheImpl__CB_NeedsScanKeysUpdated(None, None, None)
    assert merged.LookupInCache(("merged", "S"))[0] == "S"
    stats = {}
    scoperec._DbgSetCacheStats(stats)
    cache._CInfoCacheImpl__CB_NeedsScanKeysUpdated(None, {spec_key(sc, "D:S")}, set())
    assert stats[(merged.fName, "inval-needs-scan-add")] == 1
    assert (merged.fName, "inval-needs-scan-remove") not in stats
    scoperec._DbgSetCacheStats(None)
    cache._CInfoCacheImpl__CB_NeedsScanKeysUpdated(None, None, {spec_key(sc, "P:T")})
    assert merged.LookupInCache(("merged", "T"))[0] is None
    with pytest.raises(TypeError):
        cache._CInfoCacheImpl__CB_NeedsScanKeysUpdated(None, {"not a key"}, None)


def test_invalidation_does_not_leak(setup, files):
    cache, path, heard = setup
    sc = scopes(files)
    policy = Policy(True)
    cache.SetDerivedRefinementMarkPolicy(policy)

    def workload():
        del policy.asked[:]
        cross = cache._fCrossFileData
        cross.RemoveInfoKeySet(set(cross._fAllNeedsScanInfoKeys))
        cache._MaybeInvalidateDependantScans(
            changed_record(sc, "P:M", METHOD), {spec_key(sc, t) for t in ("D:I", "D:T")}, set())
        cache._MaybeInvalidateDependantScans(
            changed_record(sc, "D:S<X", seen=["U"]), {spec_key(sc, t) for t in ("D:S<U", "D:T")},
            set())
        cache._ScheduleArgRefreshScan(changed_record(sc, "D:S<X", **ARGS), set())
        del heard[:]

    if leakcheck.counts_references(scoperec):
        assert leakcheck.reference_growth(workload, 20) < 200
    else:
        assert leakcheck.memory_growth(workload, 20) < 20000


@pytest.mark.parametrize("primary_ibytes, pairs", [
    (METHOD, ["D:T"]),          # the stored primary record says method: I is spared
    (b":cC", ["D:I", "D:T"]),   # a nested class is no method
    (None, ["D:I", "D:T"]),     # no primary record to tell
])
def test_derived_change_of_a_nested_scope_asks_its_primary_record(setup, files, cache_stats,
                                                                  primary_ibytes, pairs):
    """A derived record carries no def line of its own: whether its nested scope is a
    method comes from the scope's primary record, looked up in the cache."""
    cache, path, heard = setup
    sc = scopes(files)
    if primary_ibytes is not None:
        primary = changed_record(sc, "P:M", primary_ibytes)
        assert cache.AddScopeRec(primary) == CHANGED
        read_in(cache, [primary])
    for text in ("D:I", "D:T"):
        cache._fCrossFileData.AddInfoKey(spec_key(sc, text))
    cache.SetDerivedRefinementMarkPolicy(Policy(True))
    stats = {}
    scoperec._DbgSetCacheStats(stats)
    needs = set()
    cache._MaybeInvalidateDependantScans(changed_record(sc, "D:M<X"),
                                         {spec_key(sc, t) for t in ("D:I", "D:T")}, needs)
    assert needs == {(k.scanned_scope, k.scan_name) for k in (spec_key(sc, t) for t in pairs)}
    assert stats.get(("dep-marks", "inst-skip-method"), 0) == (primary_ibytes == METHOD)


@pytest.mark.parametrize("live_record, reported", [(True, {"A|0|", "B|0|"}), (False, {"A|0|"})])
def test_dropped_key_with_only_a_live_record_counts_as_changed(setup, files, live_record,
                                                                reported):
    """A key the scan no longer produces whose record lives only in the index (as an
    edited buffer's records do) is reported changed; an active key without any record
    is dropped silently."""
    cache, path, heard = setup
    f = files[0]
    scanned = symrec.Scope(f, "C|0|")
    a, b = derived(scanned, "A|0|", "B|0|")
    cross = cache._fCrossFileData
    cross.AddInfoKey(b.key)
    if live_record:
        cross._DbgUpdateExistingSourceInfo(b.key, b)
    assert cache._fSerializedStore.LookupSerializedRecord(b.key, False, True) is None
    assert cache.AddScopeRecListForSingleScan(scanned, DERIVED, [a])
    assert heard == [("scopes-modified", {f: reported}, {})]
    assert b.key not in cross._DbgAllInfoKeys()


class RaisingPolicy(scoperec.CDerivedRefinementPolicy):
    def AllowMark(self, k):
        raise KeyError("mark")

    def AllowArgRefresh(self, k):
        raise KeyError("refresh")


@pytest.mark.parametrize("changed, extra", [("D:S<X", {}), ("D:S<X", ARGS)])
def test_a_raising_policy_propagates(setup, files, changed, extra):
    cache, path, heard = setup
    sc = scopes(files)
    cache._fCrossFileData.AddInfoKey(spec_key(sc, "D:U"))
    cache._fCrossFileData.AddInfoKey(spec_key(sc, "D:S"))
    cache.SetDerivedRefinementMarkPolicy(RaisingPolicy())
    with pytest.raises(KeyError):
        cache._MaybeInvalidateDependantScans(changed_record(sc, changed, **extra),
                                             {spec_key(sc, "D:U")}, set())


def test_store_operations_log_their_calls(setup, files):
    cache, path, heard = setup
    f = files[0]
    scanned = symrec.Scope(f, "C|0|")
    out = io.StringIO()
    cache.fLog.SetOutputFile(out)
    r = rec(f, "S|0|", 150.0)
    cache.AddScopeRec(r)
    cache.AddScopeRecListForSingleScan(scanned, DERIVED, [])
    cache.FinishedWithScans(scanned, DERIVED)
    cache.fLog.SetOutputFile(None)
    cache.AddScopeRec(rec(f, "T|0|"))
    assert out.getvalue().splitlines() == [
        "InfoCache: AddScopeRec called scope_rec.key %r" % (r.key,),
        "InfoCache:   not adding info because disk_mtime differs",
        "InfoCache: AddScopeRecListForSingleScan called scan_name = %r, scope_rec_list = []"
        % DERIVED,
        "InfoCache: FinishedWithScans called scan_name = %r, scope = %r" % (DERIVED, scanned)]
