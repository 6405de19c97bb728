"""The cross-file index of pysource.scoperec: active and needs-scan keys with their
location indexes and signal, the dependent-scan registry, and the live records per
scope with the transient store that trimming parks records in."""
import gc
import itertools
import random

import pytest

import _scoperec_probe as probe
import leakcheck
import scoperec_owner
from pysource import scoperec, symrec
from zirkbase import location, timeout

Cross = scoperec._CCrossFileData
Key = scoperec.CScopeRecKey
PRIMARY, DERIVED = scoperec_owner.PRIMARY, scoperec_owner.DERIVED

LOCS = [location.CreateFromUrl(f"file:///cross{i}.py") for i in range(3)]
SCOPES = [symrec.Scope(loc, name) for loc in LOCS for name in ("", "C", "*")]


class Owner(scoperec_owner.Owner):
    """The facts cache as far as the index reaches it, noting the files offered."""

    def __init__(self, scan_names=(PRIMARY, DERIVED)):
        super().__init__(scan_names)
        self.offered = []
        self.cross = None

    def MaybeDiscardPerFile(self, loc):
        wildcard = symrec.WildcardScope(loc)
        self.offered.append((loc, self.cross.GetInfoCountForScope(wildcard)))


@pytest.fixture(autouse=True)
def clean_loop():
    timeout.Reset()
    yield
    timeout.Reset()


def make(limit=2000, scan_names=(PRIMARY, DERIVED)):
    owner = Owner(scan_names)
    cross = Cross(None, limit)
    probe.set_cross_file_owner(cross, owner)
    owner.cross = cross
    log = []
    cross.connect("needs-scan-keys-updated",
                  lambda o, marked, unmarked: log.append((
                      None if marked is None else set(marked),
                      None if unmarked is None else set(unmarked))))
    return cross, owner, log


def rec(key, mtime=5.0, seen=None):
    r = scoperec.CScopeRec(key, b"", mtime, False)
    if seen is not None:
        r.scopes_seen = set(seen)
    return r


ALL_KEYS = [Key(f, scan, s) for f in SCOPES for scan in (PRIMARY, DERIVED)
            for s in SCOPES[::2]] + [Key(f, None, None) for f in SCOPES[::3]]


# ---------------------------------------------------------------------------
# The key index against a model over the set of active keys


def position(key, by):
    scope = key.for_scope if by == "for" else key.scanned_scope
    return (None if scope is None else scope.loc), scope


def select(keys, by, loc, scopes, names):
    if names is not None and "*" in names:
        names = None
    out = set()
    for k in keys:
        at_loc, scope = position(k, by)
        if at_loc is loc and (scopes is None or scope in scopes) and (
                names is None or k.scan_name in names):
            out.add(k)
    return out


FILTERS = [None, set(), {SCOPES[0]}, {SCOPES[1], SCOPES[3], SCOPES[2]}]
NAMES = [None, set(), {PRIMARY}, {DERIVED, "*"}, {DERIVED, "other"}]


def check_index(cross, active, marked):
    assert cross._DbgAllInfoKeys() == active and cross._DbgAllNeedsScanInfoKeys() == marked
    for keys, by, index in [
            (active, "for", cross._fInfoKeysByForLoc),
            (active, "scanned", cross._fInfoKeysByScannedLoc),
            (marked, "for", cross._fNeedsScanInfoKeyByForLoc),
            (marked, "scanned", cross._fNeedsScanInfoKeyByScannedLoc)]:
        filed = set()
        for loc, inner in index.items():
            assert inner, "empty inner dict"
            for scope, scope_keys in inner.items():
                assert scope_keys, "empty key set"
                for k in scope_keys:
                    assert position(k, by) == (loc, scope)
                filed |= scope_keys
        assert filed == keys
    assert marked <= active


def check_queries(cross, active, marked):
    for loc, scopes, names in itertools.product(LOCS, FILTERS, NAMES):
        args = (loc, scopes, names)
        assert cross.GetInfoKeysByForLoc(*args) == select(active, "for", *args)
        assert cross.GetScannedLocInfoKeys(*args) == select(active, "scanned", *args)
        assert cross.GetScannedLocNeedsScanInfoKeys(*args) == select(marked, "scanned", *args)
        assert cross.GetForLocNeedsScanInfoKeys(*args) == select(marked, "for", *args)
        assert cross._DbgGetInfoKeyCount(*args) == len(select(active, "for", *args))


@pytest.mark.parametrize("seed", range(6))
def test_index_follows_the_model(seed):
    rnd = random.Random(seed)
    cross, owner, log = make()
    active, marked, records = set(), set(), {}  # records: key -> transient

    def some(pool, n=4):
        pool = sorted(pool, key=repr)
        return set(rnd.sample(pool, min(len(pool), rnd.randint(0, n))))

    for _ in range(120):
        op = rnd.choice(["add", "add", "store", "remove", "remove_set", "mark", "mark_set",
                         "unmark", "unmark_set", "invalidate", "trim"])
        del log[:]
        expect = []
        if op == "add":
            k = rnd.choice(ALL_KEYS)
            cross.AddInfoKey(k)
            active.add(k)
        elif op == "store" and active:
            k = rnd.choice(sorted(active, key=repr))
            transient = rnd.random() < 0.3
            cross._DbgUpdateExistingSourceInfo(k, rec(k, -1.0 if transient else 5.0))
            records[k] = transient
        elif op == "remove" and active:
            k = rnd.choice(sorted(active, key=repr))
            cross.RemoveInfoKey(k)
            if k in marked:
                expect.append((None, {k}))
            active.discard(k), marked.discard(k), records.pop(k, None)
        elif op == "remove_set":
            ks = some(active)
            cross.RemoveInfoKeySet(list(ks))
            if ks & marked:
                expect.append((None, ks & marked))
            active -= ks
            marked -= ks
            for k in ks:
                records.pop(k, None)
        elif op == "mark":
            k, emit = rnd.choice(ALL_KEYS), rnd.random() < 0.5
            newly = k in active and k not in marked
            assert cross.AddNeedsScanInfoKey(k, emit) is newly
            if newly:
                marked.add(k)
                if emit:
                    expect.append(({k}, None))
        elif op == "mark_set":
            ks = some(ALL_KEYS, 6)
            newly = {k for k in ks if k in active and k not in marked}
            report = cross.AddNeedsScanInfoKeySet(ks)
            assert report == newly | {k for k in ks if k.scan_name == PRIMARY}
            marked |= newly
            expect.append((newly, None))
        elif op == "unmark":
            k = rnd.choice(ALL_KEYS)
            cross.RemoveNeedsScanInfoKey(k)
            if k in marked:
                expect.append((None, {k}))
                marked.discard(k)
        elif op == "unmark_set":
            ks = some(ALL_KEYS, 6)
            cross.RemoveNeedsScanInfoKeySet(ks)
            if ks & marked:
                expect.append((None, ks & marked))
            marked -= ks
        elif op == "invalidate":
            loc, scopes, names = rnd.choice(LOCS), rnd.choice(FILTERS), rnd.choice(NAMES)
            cross.InvalidateForScannedLoc(loc, scopes, names)
            marked |= select(active, "scanned", loc, scopes, names)
        elif op == "trim":
            cross.Trim(0)
            gone = {k for k, transient in records.items() if not transient}
            # One signal per trimmed scope that had marked keys.
            unmarked = set().union(*(u for m, u in log if m is None)) if log else set()
            assert all(m is None for m, u in log) and unmarked == gone & marked
            expect = log[:]
            active -= gone
            marked -= gone
            for k in gone:
                del records[k]
        assert log == expect, op
        check_index(cross, active, marked)
        check_queries(cross, active, marked)
        for k in ALL_KEYS:
            found = cross._DbgLookupExistingSourceInfo(k) if k in active else None
            assert (found is not None) == (k in records)


def test_merged_keys_are_filed_under_none():
    cross, _, _ = make()
    merged = Key(SCOPES[0], None, None)
    cross.AddInfoKey(merged)
    assert cross._fInfoKeysByScannedLoc == {None: {None: {merged}}}
    assert cross.GetForLocDict(LOCS[0]) == {SCOPES[0]: {merged}}
    assert cross.GetForLocDict(LOCS[0]) is cross._fInfoKeysByForLoc[LOCS[0]]
    assert cross.GetScannedLocInfoKeys(LOCS[0]) == set()
    cross.RemoveInfoKey(merged)
    assert cross.GetForLocDict(LOCS[0]) is None and cross._fInfoKeysByScannedLoc == {}


def test_mark_inactive_key_leaves_the_store_alone(monkeypatch):
    cross, owner, log = make()
    k = ALL_KEYS[0]
    assert cross.AddNeedsScanInfoKey(k, True) is False
    assert log == [] and owner._fSerializedStore._fPendingDbDeletesByLoc == {}
    cross.AddInfoKey(k)
    assert cross.AddNeedsScanInfoKey(k, True) is True
    loc = k.for_scope.loc
    assert owner._fSerializedStore._fPendingDbDeletesByLoc == {loc: {k}}
    assert log == [({k}, None)]


def test_mark_set_reporting_and_empty_collection():
    cross, _, log = make()
    primary, derived = Key(SCOPES[0], PRIMARY, SCOPES[0]), Key(SCOPES[0], DERIVED, SCOPES[0])
    assert cross.AddNeedsScanInfoKeySet([]) == set() and log == [(set(), None)]
    for k in (primary, derived):
        cross.AddInfoKey(k)
        cross.AddNeedsScanInfoKey(k)
    del log[:]
    assert cross.AddNeedsScanInfoKeySet([primary, derived]) == {primary}
    assert log == [(set(), None)]


def test_handlers_inside_removal_see_the_keys_still_active():
    cross, _, _ = make()
    a, b = ALL_KEYS[0], ALL_KEYS[1]
    seen = []
    for k in (a, b):
        cross.AddInfoKey(k)
        cross._DbgUpdateExistingSourceInfo(k, rec(k))
        cross.AddNeedsScanInfoKey(k)
    cross.connect("needs-scan-keys-updated", lambda o, m, u: seen.append(
        (set(u), o._DbgAllInfoKeys() >= u, [o._DbgLookupExistingSourceInfo(k) is None
                                            for k in sorted(u, key=repr)])))
    cross.RemoveInfoKey(a)
    cross.RemoveInfoKeySet({b})
    # Within RemoveInfoKey the record is gone already; within RemoveInfoKeySet not yet.
    assert seen == [({a}, True, [True]), ({b}, True, [False])]
    assert cross._DbgAllInfoKeys() == set()


def test_dependent_scan_keys():
    cross, _, _ = make()
    c0, whole0, c1 = SCOPES[1], SCOPES[2], SCOPES[4]
    on_c0, on_whole, on_c1 = ALL_KEYS[0], ALL_KEYS[1], ALL_KEYS[2]
    for k, seen in ((on_c0, {c0}), (on_whole, {whole0}), (on_c1, {c1})):
        cross.AddInfoKey(k)
        cross._DbgUpdateExistingSourceInfo(k, rec(k, seen=seen))
    loc = LOCS[0]
    assert cross.GetDependentScanKeys(loc, None) == {on_c0, on_whole}
    assert cross.GetDependentScanKeys(loc, set()) == {on_whole}
    assert cross.GetDependentScanKeys(loc, {c0}) == {on_c0, on_whole}
    # Registry entries follow scopes_seen of the stored record.
    cross._DbgUpdateExistingSourceInfo(on_c0, rec(on_c0))
    assert cross.GetDependentScanKeys(loc, {c0}) == {on_whole}
    cross.RemoveInfoKey(on_whole)
    assert cross.GetDependentScanKeys(loc, None) == set()
    with pytest.raises(TypeError):
        cross.GetDependentScanKeys(loc)


# ---------------------------------------------------------------------------
# Live records per scope, the transient store and trimming


def fill(cross, n, transient_every=0):
    keys = []
    for i in range(n):
        scope = symrec.Scope(LOCS[i % 3], f"S{i}")
        k = Key(scope, PRIMARY, scope)
        cross.AddInfoKey(k)
        t = transient_every and i % transient_every == 0
        cross._DbgUpdateExistingSourceInfo(k, rec(k, -1.0 if t else 5.0))
        keys.append(k)
    return keys


@pytest.mark.parametrize("stored, left", [(1999, 1999), (2000, 1500)])
def test_trim_threshold(stored, left):
    cross, _, _ = make()
    fill(cross, stored)
    cross.Trim()
    assert cross._fInfoDictByScope.Length() == left
    assert len(cross._DbgAllInfoKeys()) == left


@pytest.mark.parametrize("limit, count, stored, left", [
    (2000, 0, 3, 0), (2000, 1, 3, 0), (2000, 2, 3, 1), (4, -5, 4, 3), (100, 1, 0, 0),
])
def test_trim_counts(limit, count, stored, left):
    cross, _, _ = make(limit)
    keys = fill(cross, stored, transient_every=2)
    cross.Trim(count)
    assert cross._fInfoDictByScope.Length() == left
    parked = {k for i, k in enumerate(keys) if i % 2 == 0} - cross._DbgAllInfoKeys()
    assert parked == set()


def test_trim_parks_transient_records():
    cross, owner, _ = make()
    keys = fill(cross, 2, transient_every=2)
    t, plain = keys
    cross.Trim(0)
    assert cross._DbgAllInfoKeys() == {t}
    scope = t.for_scope
    assert cross._DbgLookupExistingSourceInfo(t).key == t
    assert cross.GetInfoDictForScope(scope) is None
    assert (cross.GetInfoCountForScope(scope), cross.GetInfoCountForScope(scope, False)) == (1, 0)
    assert cross.GetScopesWithExistingInfo(scope.loc) == {scope}
    assert cross.GetScopesWithExistingInfo(scope.loc, False) == set()
    # The mend: the file of the parked record is offered only once the record is
    # parked, so the owner sees it counted and keeps the entry.
    assert (t.for_scope.loc, 1) in owner.offered
    assert (plain.for_scope.loc, 0) in owner.offered
    popped = cross.PopTrimmedTransientInfoDictForScope(scope)
    assert list(popped) == [t] and owner.offered[-1] == (scope.loc, 0)
    assert cross.PopTrimmedTransientInfoDictForScope(scope) is None


class FailingOwner(Owner):
    """An owner whose handling of a removed file raises for the files `failing` names."""

    def __init__(self, failing):
        super().__init__()
        self.failing = failing

    def MaybeDiscardPerFile(self, loc):
        super().MaybeDiscardPerFile(loc)
        if loc in self.failing:
            raise KeyError(loc)


# A failing "loc-removed" handling inside a trim is reported as a failing handler of an
# emission is, and the trim still removes every trimmed scope's keys and offers every
# other file.
@pytest.mark.parametrize("failing", [set(LOCS[:1]), set(LOCS), set()])
def test_trim_reports_a_failing_file_offer_and_finishes(caplog, failing):
    cross, _, _ = make()
    owner = FailingOwner(failing)
    owner.cross = cross
    probe.set_cross_file_owner(cross, owner)
    fill(cross, 6)
    assert cross.Trim(0) is None
    assert cross._DbgAllInfoKeys() == set() and cross._fInfoDictByScope.Length() == 0
    assert {loc for loc, _ in owner.offered} == set(LOCS)
    reported = [r for r in caplog.records if r.getMessage().startswith("Error during emit()")]
    assert sorted(str(r.exc_info[1]) for r in reported) == sorted(repr(loc) for loc in failing)
    assert all("cb_loc_removed" in r.getMessage() for r in reported)


def test_trim_with_no_owner_reports_and_finishes(caplog):
    cross = Cross(None, 4)
    (k,) = fill(cross, 1)
    assert cross.Trim(0) is None
    assert cross._DbgAllInfoKeys() == set()
    (r,) = [r for r in caplog.records if r.getMessage().startswith("Error during emit()")]
    assert r.exc_info[0] is AttributeError


def test_replacing_and_dropping_a_parked_record():
    cross, _, _ = make()
    (t,) = fill(cross, 1, transient_every=1)
    old = cross._DbgLookupExistingSourceInfo(t)
    cross._DbgUpdateExistingSourceInfo(t, rec(t, seen={SCOPES[0]}))
    cross.Trim(0)  # the record is no longer transient: the key goes
    assert cross._DbgAllInfoKeys() == set()
    (t,) = fill(cross, 1, transient_every=1)
    parked = cross._DbgLookupExistingSourceInfo(t)
    parked.scopes_seen = None
    cross._DbgUpdateExistingSourceInfo(t, parked)
    cross.Trim(0)
    new = rec(t, seen={SCOPES[0]})
    assert cross._DbgUpdateExistingSourceInfo(t, new) is parked
    assert cross._fTrimmedTransientInfoDict.Length() == 0
    assert cross.GetInfoDictForScope(t.for_scope) == {t: new}
    assert cross._DbgUpdateExistingSourceInfo(t, None) is new
    assert cross.GetDependentScanKeys(SCOPES[0].loc, None) == set()
    assert old is not None


def test_info_dict_is_the_stores_own_and_clear_emits_nothing():
    cross, owner, log = make()
    a, b = Key(SCOPES[0], PRIMARY, SCOPES[0]), Key(SCOPES[0], DERIVED, SCOPES[0])
    for k in (a, b):
        cross.AddInfoKey(k)
    cross._DbgUpdateExistingSourceInfo(a, rec(a))
    got = cross.GetInfoDictForScope(SCOPES[0])
    cross._DbgUpdateExistingSourceInfo(b, rec(b))
    assert set(got) == {a, b}
    cross.AddNeedsScanInfoKey(a)
    del owner.offered[:]
    cross.Clear()
    assert log == [] and owner.offered == []
    assert cross._DbgAllInfoKeys() == set() and cross._fInfoDictByScope.Length() == 0
    assert cross._fActiveScopeTrimCount == 2000 and cross._fInfoCache is owner


# ---------------------------------------------------------------------------
# Construction and bad input


def test_construction():
    cross = Cross(None, 7)
    assert (cross._fInfoCache, cross._fActiveScopeTrimCount) == (None, 7)
    assert cross._fDependentScans.fName == "_CCrossFileData._fDependentScans"
    assert cross._fAllInfoKeys == set() and cross._fInfoKeysByForLoc == {}
    with pytest.raises(TypeError):
        Cross(Owner(), 7)
    with pytest.raises(TypeError):
        Cross(None, "7")
    with pytest.raises(TypeError):
        Cross(None)
    with pytest.raises(AttributeError):
        cross._fInfoCache = None


@pytest.mark.parametrize("call, error", [
    (lambda c: c.GetInfoKeysByForLoc(LOCS[0], frozenset()), TypeError),
    (lambda c: c.GetScannedLocInfoKeys(LOCS[0], None, frozenset()), TypeError),
    (lambda c: c.GetInfoKeysByForLoc("file:///x.py"), AssertionError),
    (lambda c: c._DbgGetInfoKeyCount(None), AssertionError),
    (lambda c: c.GetInfoKeysByForLoc(LOCS[0], {"C"}), TypeError),
    (lambda c: c.AddInfoKey(None), TypeError),
    (lambda c: c.RemoveInfoKeySet([ALL_KEYS[0], "key"]), TypeError),
    (lambda c: c._DbgUpdateExistingSourceInfo(ALL_KEYS[5], None), AssertionError),
    (lambda c: c._DbgUpdateExistingSourceInfo(ALL_KEYS[0], "rec"), TypeError),
    (lambda c: c.GetInfoCountForScope(None), AttributeError),
    (lambda c: c.PopTrimmedTransientInfoDictForScope(None), AttributeError),
    (lambda c: c.GetInfoDictForScope("scope"), TypeError),
    (lambda c: c.Trim("1"), TypeError),
])
def test_bad_input(call, error):
    cross, _, _ = make()
    cross.AddInfoKey(ALL_KEYS[0])
    with pytest.raises(error):
        call(cross)
    assert cross._DbgAllInfoKeys() == {ALL_KEYS[0]}


def test_mark_set_without_scan_names_marks_nothing():
    cross, _, log = make(scan_names=())
    cross.AddInfoKey(ALL_KEYS[0])
    with pytest.raises(IndexError):
        cross.AddNeedsScanInfoKeySet([ALL_KEYS[0]])
    assert cross._DbgAllNeedsScanInfoKeys() == set() and log == []


def test_no_owner_fails_on_loc_removed_not_in_the_caller():
    cross = Cross(None, 5)
    k = ALL_KEYS[0]
    cross.AddInfoKey(k)
    cross._DbgUpdateExistingSourceInfo(k, rec(k))
    assert cross._DbgUpdateExistingSourceInfo(k, None) is not None
    with pytest.raises(AttributeError):
        cross.AddNeedsScanInfoKey(k)


def test_used_and_dropped_indexes_leak_nothing():
    # Each index is in a cycle through its stores' handlers and its owner.
    def workload():
        cross, _, _ = make(limit=8)
        keys = fill(cross, 12, transient_every=3)
        cross.AddNeedsScanInfoKeySet(keys)
        cross.Trim()
        cross.RemoveInfoKeySet(cross._DbgAllInfoKeys())
        del cross, keys
        gc.collect()

    if leakcheck.counts_references(scoperec):
        assert leakcheck.reference_growth(workload, 20) < 200
    else:
        assert leakcheck.memory_growth(workload, 20) < 20000
