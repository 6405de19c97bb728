"""The serialized record store of pysource.scoperec: serialized records, the usage
dictionary keyed by location and scope, the record store with its side stores, write
queue and deletion queue, and the idle discard pass pumped through the stand-in loop."""
import collections
import gc
import random
import sys

import pytest

import leakcheck
from pysource import factcodec, scoperec, symrec
from zirkbase import location, timeout
from zirkutils import reflect

Record = scoperec._SerializedRecord
UsageDict = scoperec._CKeyedUsageDictByLocScope
Store = scoperec._CSerializedRecordStore
kNoChange, kInfoChanged, kIncompleteChanged = 0, 1, 2

LOCS = [location.CreateFromUrl(f"file:///store{i}.py") for i in range(4)]
LOC = LOCS[0]
SCOPES = [symrec.Scope(loc, name) for loc in LOCS for name in ("", "C", "C.f")]


def key(scope=None, scan=":p"):
    scope = SCOPES[1] if scope is None else scope
    return scoperec.CScopeRecKey(scope, scan, scope)


def rec(k=None, data=b"blob", incomplete=False, to_write=True, mtime=5.0, transient=False,
        classes=b"", seen=None, deps=None):
    return Record(key() if k is None else k, data, classes, b"", seen, None, incomplete,
                  to_write, mtime, transient, deps)


@pytest.fixture(autouse=True)
def clean_loop():
    timeout.Reset()
    yield
    timeout.Reset()


# ---------------------------------------------------------------------------
# Serialized records


def test_factory_fields_in_argument_order():
    k = key()
    seen = frozenset({SCOPES[0]})
    imports = frozenset({(LOC, "os", None)})
    r = Record(k, b"d", b"c", b"i", seen, imports, 1, "yes", 7)
    assert (r.key, r.serialized_data, r.class_ibytes, r.import_ibytes) == (k, b"d", b"c", b"i")
    assert (r.scopes_seen, r.resolved_imports, r.dep_mtimes) == (seen, imports, None)
    assert (r.incomplete, r.to_write, r.depends_transient) == (True, True, False)
    assert r.disk_mtime == 7.0 and type(r.disk_mtime) is float
    r = Record(key=None, serialized_data=None, class_ibytes=None, import_ibytes=None,
               scopes_seen=None, resolved_imports=None, incomplete=0, modified=0,
               disk_mtime=0.5, depends_transient=[1], dep_mtimes={LOC: 2.0})
    assert r.depends_transient is True and r.dep_mtimes == {LOC: 2.0} and r.to_write is False


def test_bare_record_and_read_only_fields():
    r = scoperec._CSerializedRecord()
    assert [getattr(r, f) for f in ("key", "serialized_data", "class_ibytes", "import_ibytes",
                                    "scopes_seen", "dep_mtimes", "resolved_imports")] == [None] * 7
    assert (r.depends_transient, r.incomplete, r.to_write, r.disk_mtime) == (False, False, False, 0.0)
    for field in ("key", "to_write", "disk_mtime", "dep_mtimes"):
        with pytest.raises(AttributeError):
            setattr(r, field, None)
    with pytest.raises(TypeError):
        type("Sub", (scoperec._CSerializedRecord,), {})


GOOD = (key(), b"d", b"c", b"i", None, None, False, True, 2.0)


@pytest.mark.parametrize("index, value", [
    (0, "key"), (1, "blob"), (2, bytearray(b"c")), (3, 3), (4, {SCOPES[0]}), (5, []),
    (8, "2.0"), (8, None), (10, [("loc", 1.0)]),
])
def test_factory_refuses_bad_values(index, value):
    args = list(GOOD) + [False, None]
    args[index] = value
    with pytest.raises(TypeError):
        Record(*args)


@pytest.mark.parametrize("args", [GOOD[:8], GOOD + (False, None, "extra")])
def test_factory_refuses_wrong_counts(args):
    with pytest.raises(TypeError):
        Record(*args)


@pytest.mark.parametrize("other, code", [
    (None, kInfoChanged),
    (rec(), kNoChange),
    (rec(classes=b":cX", seen=frozenset({SCOPES[0]}), deps={LOC: 1.0}, to_write=False,
         mtime=9.0), kNoChange),
    (rec(incomplete=True), kIncompleteChanged),
    (rec(data=b"other"), kInfoChanged),
    (rec(data=None), kInfoChanged),
    (rec(k=key(scan=":q")), kInfoChanged),
])
def test_is_equivalent(other, code):
    assert rec().IsEquivalent(other) == code


def test_is_equivalent_edge_values():
    assert rec(data=b"").IsEquivalent(rec(data=None)) == kInfoChanged
    assert rec(data=None).IsEquivalent(rec(data=None)) == kNoChange
    with pytest.raises(TypeError):
        rec().IsEquivalent("record")


@pytest.mark.parametrize("mtime, transient, result", [
    (1.0, False, True), (0.0, False, True), (-1.0, False, True), (float("nan"), False, True),
    (1.5, False, False), (1.5, True, True),
])
def test_is_transient(mtime, transient, result):
    assert rec(mtime=mtime, transient=transient).IsTransient() is result


def test_dbg_validate(capsys):
    assert rec(classes=b"").DbgValidate() is True
    assert rec(classes=b":cA(x);:cB").DbgValidate() is True
    r = rec(classes=b":cA;:dF")
    assert r.DbgValidate() is False
    out = capsys.readouterr().out.splitlines()
    assert out == [f"Failure in DbgValidate(): self.key={r.key!r}",
                   f"  Non-class: self.class_ibytes={r.class_ibytes!r}"]
    assert r.DbgValidate(print_errors=False) is False
    assert capsys.readouterr().out == ""
    with pytest.raises(TypeError):
        rec(classes=None).DbgValidate()


def test_records_in_cycles_are_collected():
    gc.collect()
    r = rec(deps={})
    r.dep_mtimes["self"] = r
    del r
    assert gc.collect() >= 2


def test_records_made_and_dropped_in_bulk_leak_nothing():
    seen = frozenset({SCOPES[0]})

    def workload():
        batch = [rec(seen=seen, deps={LOC: 1.0}) for _ in range(2500)]
        del batch

    if leakcheck.counts_references(scoperec):
        assert leakcheck.reference_growth(workload, 20) < 200
    else:
        assert leakcheck.memory_growth(workload, 20) < 20000


# ---------------------------------------------------------------------------
# Row round trip with the codec


@pytest.mark.parametrize("incomplete, code", [(False, kNoChange), (True, kIncompleteChanged)])
def test_database_row_round_trip(incomplete, code):
    codec = factcodec.CScopeRecSerializer()
    k = scoperec.CScopeRecKey(SCOPES[1], ":p", SCOPES[2])
    original = Record(k, b"\x81\x83", b"", b"", None, None, incomplete, True, 4.0)
    row = codec.DatabaseTupleForSerializedRecord(original)
    back = codec.SerializedRecordForDatabaseTuple(row, 4.0)
    assert type(back) is scoperec._CSerializedRecord
    assert back.key == k and back.serialized_data == b"\x81\x83" and back.disk_mtime == 4.0
    assert back.IsEquivalent(original) == code
    assert back.to_write is False


# ---------------------------------------------------------------------------
# The usage dictionary against a model


class Model:
    """Usage order in an OrderedDict (first = most recently used), the location index
    in plain dicts, and the signals as (name, loc) pairs."""

    def __init__(self):
        self.order = collections.OrderedDict()
        self.by_loc = {}
        self.events = []

    def _unindex(self, scope):
        scopes = self.by_loc.get(scope.loc)
        if scopes is not None:
            scopes.pop(scope, None)
            if not scopes:
                del self.by_loc[scope.loc]
                self.events.append(("loc-removed", scope.loc))

    def set(self, k, v):
        scope = k.for_scope
        values = self.order.get(scope)
        if values is None:
            values = self.order[scope] = {}
        prev = values.get(k)
        values[k] = v
        if prev is None:
            new_loc = scope.loc not in self.by_loc
            scopes = self.by_loc.setdefault(scope.loc, {})
            scopes[scope] = scopes.get(scope, 0) + 1
            if new_loc:
                self.events.append(("loc-added", scope.loc))
        return prev

    def discard(self, k):
        scope = k.for_scope
        values = self.order.get(scope)
        if values is None or k not in values:
            return None
        prev = values.pop(k)
        if not values:
            del self.order[scope]
        scopes = self.by_loc[scope.loc]
        scopes[scope] -= 1
        if not scopes[scope]:
            del scopes[scope]
        if not scopes:
            del self.by_loc[scope.loc]
            self.events.append(("loc-removed", scope.loc))
        return prev

    def get(self, k, move):
        values = self.order.get(k.for_scope)
        if values is None:
            return None
        if move:
            self.order.move_to_end(k.for_scope, last=False)
        return values.get(k)

    def count(self, scope):
        if scope.name == "*":
            return sum(len(self.order.get(s, ())) for s in self.by_loc.get(scope.loc, ())
                       if s.name != "*")
        return len(self.order.get(scope, ()))

    def pop_scope(self, scope):
        self._unindex(scope)
        return self.order.pop(scope, None)

    def remove_loc(self, loc):
        for scope in list(self.by_loc.get(loc, ())):
            self.order.pop(scope, None)
        if loc in self.by_loc:
            del self.by_loc[loc]
            self.events.append(("loc-removed", loc))

    def pop_last(self):
        scope, values = self.order.popitem(last=True)
        self._unindex(scope)
        return scope, values


KEYS = [key(scope, scan) for scope in SCOPES for scan in (":p", ":q")]


def watched():
    """A usage dictionary and the list of its signals as (name, loc), each checked to
    come with the dictionary itself."""
    d, events = UsageDict(), []
    for signal in ("loc-added", "loc-removed"):
        d.connect(signal, lambda emitter, loc, s=signal: events.append(
            (s, loc) if emitter is d else ("wrong emitter", emitter)))
    return d, events


def check_invariants(d, model):
    assert d._fRecencyDict.keys() == list(model.order)
    assert dict(d._fRecencyDict.items()) == dict(model.order)
    assert d._fScopesForLoc == model.by_loc
    assert d.Length() == len(model.order)
    for scope, values in d._fRecencyDict.items():
        assert values and d._fScopesForLoc[scope.loc][scope] == len(values)


@pytest.mark.parametrize("seed", range(12))
def test_usage_dictionary_follows_the_model(seed):
    rng = random.Random(seed)
    d, events = watched()
    model = Model()
    values = iter(range(1, 10 ** 9))
    for _ in range(400):
        op = rng.randrange(11)
        k = rng.choice(KEYS)
        scope = rng.choice(SCOPES + [symrec.WildcardScope(loc) for loc in LOCS])
        if op <= 2:
            v = next(values)
            assert d.SetValue(k, v) == model.set(k, v)
        elif op == 3:
            assert d.DiscardValueForKey(k) == model.discard(k)
        elif op == 4:
            move = rng.random() < 0.5
            assert d.GetValueForKey(k, move) == model.get(k, move)
        elif op == 5:
            expected = model.order.get(k.for_scope)
            if expected is not None:
                model.order.move_to_end(k.for_scope, last=False)
            assert d.GetValueDictForScope(k.for_scope) == expected
        elif op == 6:
            assert d.GetValueCount(scope) == model.count(scope)
        elif op == 7:
            assert d.PopValueDictForScope(k.for_scope) == model.pop_scope(k.for_scope)
        elif op == 8:
            loc = rng.choice(LOCS)
            scopes = d.GetScopesForLoc(loc, rng.random() < 0.5)
            assert scopes == set(model.by_loc.get(loc, ()))
            scopes.add("not a scope")  # a fresh set: the container is not changed
            d.RemoveValuesForLoc(loc)
            model.remove_loc(loc)
        elif op == 9 and model.order:
            assert d.PopLastItem() == model.pop_last()
        elif op == 10 and rng.random() < 0.2:
            d.Clear()
            model.order.clear()
            model.by_loc.clear()
        assert events == model.events
        check_invariants(d, model)


def test_value_dict_read_moves_first_but_counts_do_not():
    d = UsageDict()
    a, b, c = (key(SCOPES[i]) for i in (0, 1, 2))
    for k in (a, b, c):
        d.SetValue(k, 1)
    assert d.PopLastItem()[0] == c.for_scope  # created last, never read: popped first
    d.SetValue(c, 1)
    d.GetValueCount(c.for_scope)
    d.GetValueForKey(c, False)
    assert d._fRecencyDict.keys() == [a.for_scope, b.for_scope, c.for_scope]
    d.GetValueDictForScope(c.for_scope)
    assert [d.PopLastItem()[0] for _ in range(3)] == [b.for_scope, a.for_scope, c.for_scope]


@pytest.mark.parametrize("remove, finds", [
    (lambda d, k: d.PopValueDictForScope(k.for_scope), True),
    (lambda d, k: d.DiscardValueForKey(k), False),
    (lambda d, k: d.RemoveValuesForLoc(k.for_scope.loc), False),
    (lambda d, k: d.PopLastItem(), False),
])
def test_what_a_loc_removed_handler_still_finds(remove, finds):
    d = UsageDict()
    k = key()
    d.SetValue(k, "v")
    seen = []
    d.connect("loc-removed", lambda emitter, loc: seen.append(
        (loc, emitter._fRecencyDict.get(k.for_scope, None, False))))
    remove(d, k)
    assert seen == [(k.for_scope.loc, {k: "v"} if finds else None)]


def test_raising_handler_does_not_interrupt():
    d = UsageDict()
    d.connect("loc-added", lambda *a: 1 / 0)
    assert d.SetValue(key(), 1) is None
    assert d.GetValueForKey(key()) == 1


def test_usage_dictionary_errors():
    d = UsageDict()
    with pytest.raises(AssertionError):
        d.SetValue(key(), None)
    assert d.Length() == 0
    with pytest.raises(TypeError):
        d.PopLastItem()
    for call in (lambda: d.SetValue(None, 1), lambda: d.GetValueForKey("k"),
                 lambda: d.GetValueCount(None), lambda: d.PopValueDictForScope(LOC),
                 lambda: d.SetValue(key()), lambda: UsageDict(1)):
        with pytest.raises(TypeError):
            call()


def test_set_in_loc_scope_keyed_dict_counts_and_emits_nothing():
    d, events = watched()
    a, b = key(SCOPES[0]), key(SCOPES[1])
    d.SetValue(a, 1)
    assert scoperec._SetInLocScopeKeyedDict(d._fRecencyDict, b, 2) is None
    assert scoperec._SetInLocScopeKeyedDict(d._fRecencyDict, a, 3) == 1
    assert d._fRecencyDict.keys() == [a.for_scope, b.for_scope]
    assert d._fScopesForLoc == {LOC: {a.for_scope: 1}} and len(events) == 1
    assert scoperec._SetInLocScopeKeyedDict(d._fRecencyDict, b, None) == 2
    assert scoperec._SetInLocScopeKeyedDict(d._fRecencyDict, b, None) is None
    assert d._fRecencyDict.keys() == [a.for_scope]
    with pytest.raises(TypeError):
        scoperec._SetInLocScopeKeyedDict({}, a, 1)


# ---------------------------------------------------------------------------
# The record store


class Owner(scoperec.CInfoCache):
    """A scope facts cache as far as the store reaches it: no per-file entries yet."""

    def __init__(self):
        super().__init__()
        self.calls = []
        self._fPerFileDict = {}
        self.on_get_per_file = None

    def _GetPerFile(self, loc, create):
        self.calls.append(("_GetPerFile", loc, create))
        if self.on_get_per_file:
            return self.on_get_per_file(loc)
        return None

    def MaybeDiscardPerFile(self, loc):
        self.calls.append(("MaybeDiscardPerFile", loc))


def store(limit=20000, owner=None):
    return Store(Owner() if owner is None else owner, limit, 50)


def check_queue_count(s):
    assert s._fToWriteRecordCount == sum(len(v) for v in s._fToWriteByLoc.values())
    assert all(s._fToWriteByLoc.values())


def test_store_construction():
    owner = Owner()
    s = Store(info_cache=owner, record_trim_count=7, all_scope_read_max=3)
    assert (s.fMaxRecordCount, s.fMaxForAllScopeRead, s._fInfoCache) == (7, 3, owner)
    assert (s._fToWriteByLoc, s._fPerFileTokensByLoc, s._fPendingDbDeletesByLoc) == ({}, {}, {})
    assert (s._fToWriteRecordCount, s._fMaybeDiscardLocs) == (0, set())
    assert s._fScheduledIdleToMaybeDiscardLocs is None
    assert Store(None, 1, 1)._fInfoCache is None
    assert {"loc-added", "loc-removed", "destroy"} <= set(s.signals())
    for args in ((object(), 1, 1), (owner, "1", 1), (owner, 1), (owner, 1.5, 1)):
        with pytest.raises(TypeError):
            Store(*args)


def test_store_result_codes_and_queue():
    s = store()
    k = key()
    first = rec()
    assert s.StoreSerializedRecord(first) == kInfoChanged
    assert s._fToWriteByLoc == {LOC: {k: first}} and s._fToWriteRecordCount == 1
    again = rec()
    assert s.StoreSerializedRecord(again) == kNoChange
    assert s._fToWriteByLoc[LOC][k] is again and s._fToWriteRecordCount == 1
    assert s.StoreSerializedRecord(rec(incomplete=True)) == kIncompleteChanged
    assert s.StoreSerializedRecord(rec(data=b"new", to_write=False)) == kInfoChanged
    assert s._fToWriteByLoc == {} and s._fToWriteRecordCount == 0


def test_store_new_main_key_is_changed_even_with_a_side_copy():
    s = store(limit=1)
    s.StoreSerializedRecord(rec())
    s.Trim()
    side = s._fTrimmedToWriteRecordsForScope.GetValueForKey(key())
    assert s.StoreSerializedRecord(rec()) == kInfoChanged
    assert s._fTrimmedToWriteRecordsForScope.GetValueForKey(key()) is side


@pytest.mark.parametrize("count, stored, left", [
    (0, 0, 0), (0, 3, 0), (1, 1, 0), (1, 0, 0), (4, 3, 3), (4, 4, 3), (7, 6, 6), (7, 7, 5),
    (7, 9, 5), (20000, 19999, 19999), (20000, 20000, 15000),
])
def test_trim_threshold_and_target(count, stored, left):
    s = store(limit=count)
    names = [f"s{i}" for i in range(stored)]
    for name in names:
        s.StoreSerializedRecord(rec(key(symrec.Scope(LOC, name)), to_write=False))
    s.Trim()
    assert s._fRecordsByForScope.Length() == left
    # Scopes stored and never read go least recently used first, the last stored first.
    kept = {scope.name for scope in s._fRecordsByForScope._fRecencyDict.keys()}
    assert kept == {symrec.Scope(LOC, n).name for n in names[:left]}


def test_trim_sets_transient_and_unwritten_records_aside():
    s = store()
    kinds = {"transient": rec(key(SCOPES[0]), mtime=-1.0, to_write=False),
             "both": rec(key(SCOPES[1]), transient=True),
             "unwritten": rec(key(SCOPES[2])),
             "written": rec(key(SCOPES[3]), to_write=False)}
    for r in kinds.values():
        s.StoreSerializedRecord(r)
    s.Trim(0)
    assert s._fRecordsByForScope.Length() == 0
    transient = s._fTrimmedTransientRecordsForScope
    unwritten = s._fTrimmedToWriteRecordsForScope
    assert transient.GetValueForKey(kinds["transient"].key) is kinds["transient"]
    assert transient.GetValueForKey(kinds["both"].key) is kinds["both"]
    assert unwritten.GetValueForKey(kinds["both"].key) is None
    assert unwritten.GetValueForKey(kinds["unwritten"].key) is kinds["unwritten"]
    for r in kinds.values():
        found = s.LookupSerializedRecord(r.key, include_trimmed=True)
        assert found is (None if r is kinds["written"] else r)
        assert s.LookupSerializedRecord(r.key) is None
    # Trimming leaves the queue alone.
    assert s._fToWriteRecordCount == 2


class Entry:
    loc = LOC
    disk_mtime = 5.0


@pytest.mark.parametrize("stored, checks", [(2, False), (3, True)])
def test_trim_runs_the_scope_name_check_only_when_it_trims(monkeypatch, stored, checks):
    owner = Owner()
    owner._fPerFileDict = {LOC: Entry()}
    s = store(limit=3, owner=owner)
    for scope in SCOPES[:stored]:
        s.StoreSerializedRecord(rec(key(scope)))
    monkeypatch.setattr(scoperec, "kVerifyScopesWritten", True)
    reports = []
    monkeypatch.setattr(reflect, "ReportCurrentException",
                        lambda suppress_gui: reports.append((sys.exception(), suppress_gui)))
    s.Trim()
    # The owner has no database: the check reports that and the trim goes on.
    assert [(type(e), gui) for e, gui in reports] == [(AttributeError, True)] * checks
    assert s._fRecordsByForScope.Length() == 2
    monkeypatch.setattr(scoperec, "kVerifyScopesWritten", False)
    s.Trim(0)
    assert s._fRecordsByForScope.Length() == 0


def test_trim_records_statistics():
    s = store()
    for scope in SCOPES[:3]:
        s.StoreSerializedRecord(rec(key(scope)))
    stats = {}
    scoperec._DbgSetCacheStats(stats)
    try:
        s.Trim(1)
    finally:
        scoperec._DbgSetCacheStats(None)
    assert stats == {("_fSerializedStore", "trim-scope"): 3}


def test_lookup_prefers_main_then_unwritten_then_transient():
    s = store()
    k = key()
    written, unwritten, transient = rec(to_write=False), rec(data=b"u"), rec(mtime=0.0, data=b"t")
    s._fTrimmedTransientRecordsForScope.SetValue(k, transient)
    assert s.LookupSerializedRecord(k, include_trimmed=True) is transient
    s._fTrimmedToWriteRecordsForScope.SetValue(k, unwritten)
    assert s.LookupSerializedRecord(k, include_trimmed=True) is unwritten
    assert s.LookupSerializedRecord(k) is None
    s.StoreSerializedRecord(written)
    assert s.LookupSerializedRecord(k, include_trimmed=True) is written


@pytest.mark.parametrize("move, first", [(True, 1), (False, 0)])
def test_lookup_move_to_first(move, first):
    s = store()
    keys = [key(SCOPES[0]), key(SCOPES[1])]
    for k in keys:
        s.StoreSerializedRecord(rec(k))
    s.LookupSerializedRecord(keys[1], move_to_first=move)
    assert s._fRecordsByForScope._fRecencyDict.keys()[0] == keys[first].for_scope


def test_remove_and_retire_queue_deletions_without_a_record():
    s = store()
    k, q = key(), key(scan=":q")
    assert s.RemoveRecordForKey(k, True) is False
    s.RetireRecordDbState(q)
    assert s._fPendingDbDeletesByLoc == {LOC: {k, q}}
    assert s.RemoveRecordForKey(k) is False and s._fPendingDbDeletesByLoc == {LOC: {k, q}}


def test_remove_record_for_key():
    s = store()
    k = key()
    s._fTrimmedToWriteRecordsForScope.SetValue(k, rec())
    s._fTrimmedTransientRecordsForScope.SetValue(k, rec())
    assert s.RemoveRecordForKey(k) is False
    assert s.LookupSerializedRecord(k, include_trimmed=True) is None
    s.StoreSerializedRecord(rec())
    assert s.RemoveRecordForKey(k) is True
    assert s.LookupSerializedRecord(k) is None and s._fToWriteRecordCount == 0


def test_retire_keeps_the_record_without_its_write():
    s = store()
    r = rec()
    s.StoreSerializedRecord(r)
    s._fTrimmedToWriteRecordsForScope.SetValue(r.key, rec())
    s.RetireRecordDbState(r.key)
    assert s.LookupSerializedRecord(r.key) is r and r.to_write is False
    assert s._fTrimmedToWriteRecordsForScope.Length() == 0 and s._fToWriteRecordCount == 0
    s.Trim(0)
    assert s.LookupSerializedRecord(r.key, include_trimmed=True) is None


@pytest.mark.parametrize("seed", range(8))
def test_queue_count_and_last_stored_record(seed):
    rng = random.Random(seed)
    s = store(limit=6)
    last = {}
    for _ in range(300):
        k = rng.choice(KEYS)
        op = rng.randrange(6)
        if op <= 1:
            r = rec(k, data=bytes([rng.randrange(3)]), to_write=rng.random() < 0.7)
            s.StoreSerializedRecord(r)
            last[k] = r
        elif op == 2:
            s.RemoveRecordForKey(k, rng.random() < 0.5)
        elif op == 3:
            s.RetireRecordDbState(k)
        elif op == 4:
            s.Trim()
        else:
            s.RemoveRecordsForLoc(k.for_scope.loc)
        check_queue_count(s)
        for queued in s._fToWriteByLoc.values():
            for qk, qr in queued.items():
                assert qr is last[qk]


def test_store_errors():
    s = store()
    with pytest.raises(AssertionError):
        s.StoreSerializedRecord(None)
    for call in (lambda: s.StoreSerializedRecord("r"), lambda: s.LookupSerializedRecord("k"),
                 lambda: s.RemoveRecordForKey(1), lambda: s.Trim("x"),
                 lambda: s.GetRecordsForScope(None), lambda: s._GetPerFile(LOC),
                 lambda: s.StoreSerializedRecord(scoperec._CSerializedRecord())):
        with pytest.raises(TypeError):
            call()
    with pytest.raises((TypeError, AttributeError)):
        s.RetireRecordDbState(None)
    check_queue_count(s)
    assert s._fRecordsByForScope.Length() == 0


# ---------------------------------------------------------------------------
# A file's scopes and records, and the two in-memory reads


def test_scopes_and_records_for_loc():
    s = store()
    main, trimmed = rec(key(SCOPES[1])), rec(key(SCOPES[2]), data=b"t")
    s.StoreSerializedRecord(main)
    s._fTrimmedToWriteRecordsForScope.SetValue(main.key, rec(data=b"u"))
    s._fTrimmedToWriteRecordsForScope.SetValue(trimmed.key, trimmed)
    assert s.GetScopesForLoc(LOC) == {SCOPES[1]}
    assert s.GetScopesForLoc(LOC, True) == {SCOPES[1], SCOPES[2]}
    by_scope = s.GetRecordsForScope(SCOPES[1])
    assert by_scope[0] is main and len(by_scope) == 2
    assert s.GetRecordCountForScope(SCOPES[1]) == 2
    assert len(s.GetRecordsForLoc(LOC, False)) == 2
    assert len(s.GetRecordsForLoc(LOC)) == 3
    assert s.GetRecordsForScope(SCOPES[4]) == [] and s.GetRecordCountForScope(SCOPES[4]) == 0


def test_remove_records_for_loc():
    s = store()
    for scope in SCOPES[:3]:
        s.StoreSerializedRecord(rec(key(scope)))
    s.StoreSerializedRecord(rec(key(SCOPES[3])))
    s.RemoveRecordForKey(key(SCOPES[0]), True)
    s._fPerFileTokensByLoc[LOC] = factcodec.CPerFileTokens()
    s.RemoveRecordsForLoc(LOC)
    assert s._fToWriteRecordCount == 1 and LOC not in s._fToWriteByLoc
    assert LOC in s._fPerFileTokensByLoc and s._fPendingDbDeletesByLoc == {LOC: {key(SCOPES[0])}}
    assert s.GetScopesForLoc(LOC, True) == set()
    assert s._fMaybeDiscardLocs == {LOC}


def test_remove_records_for_loc_with_only_trimmed_records_notes_nothing():
    s = store()
    s._fTrimmedToWriteRecordsForScope.SetValue(key(), rec())
    s.RemoveRecordsForLoc(LOC)
    assert s.GetScopesForLoc(LOC, True) == set() and s._fMaybeDiscardLocs == set()
    assert timeout.PendingIdle() == []


@pytest.mark.parametrize("read", ["GetRecordsForScope", "GetRecordCountForScope"])
def test_reads_refuse_a_specialized_scope(read):
    scope = symrec.Scope(LOC, "C.f[int]")
    with pytest.raises(ValueError) as info:
        getattr(store(), read)(scope)
    assert str(info.value) == ("serialized store requires an unspecialized scope: "
                               f"{scope!r} (unspecialized {scope.UnspecializedName()!r})")


# ---------------------------------------------------------------------------
# The idle discard pass


def test_one_pass_for_many_files():
    owner = Owner()
    s = store(owner=owner)
    for scope in SCOPES:
        s.StoreSerializedRecord(rec(key(scope), to_write=False))
    s.RemoveRecordsForLoc(LOCS[0])
    s.RemoveRecordsForLoc(LOCS[0])
    s.Trim(0)
    assert len(timeout.PendingIdle()) == 1 and s._fMaybeDiscardLocs == set(LOCS)
    assert timeout.RunIdleTurn() == 1
    asked = [c[1] for c in owner.calls]
    assert sorted(asked, key=LOCS.index) == LOCS
    assert all(c[0] == "_GetPerFile" and c[2] is False for c in owner.calls)
    assert s._fScheduledIdleToMaybeDiscardLocs is None and s._fMaybeDiscardLocs == set()
    assert timeout.PendingIdle() == []


def test_a_file_noted_during_the_pass_registers_a_new_one():
    owner = Owner()
    s = store(owner=owner)
    s.StoreSerializedRecord(rec(key(SCOPES[0])))
    s.StoreSerializedRecord(rec(key(SCOPES[3])))
    s.RemoveRecordForKey(key(SCOPES[0]))
    owner.on_get_per_file = lambda loc: s.RemoveRecordsForLoc(LOCS[1])
    timeout.RunIdleTurn()
    assert s._fMaybeDiscardLocs == {LOCS[1]} and len(timeout.PendingIdle()) == 1
    owner.on_get_per_file = None
    timeout.RunIdleTurn()
    assert [c[1] for c in owner.calls] == [LOCS[0], LOCS[1]]
    assert timeout.PendingIdle() == []


def test_clear_withdraws_the_pass_and_keeps_deletions():
    owner = Owner()
    s = store(owner=owner)
    s.StoreSerializedRecord(rec())
    s.RemoveRecordForKey(key(), True)
    s.StoreSerializedRecord(rec(key(SCOPES[2])))
    s.Clear()
    assert timeout.PendingIdle() == [] and s._fScheduledIdleToMaybeDiscardLocs is None
    assert s._fMaybeDiscardLocs == set() and s._fToWriteRecordCount == 0
    assert s._fPendingDbDeletesByLoc == {LOC: {key()}}
    assert timeout.RunUntilIdle() == 0 and owner.calls == []


def test_destroy_clears_the_store():
    s = store()
    s.StoreSerializedRecord(rec())
    s.RemoveRecordForKey(key())
    s.destroy()
    assert s.destroyed() and timeout.PendingIdle() == []


def test_pass_errors_leave_the_pump(monkeypatch):
    owner = Owner()
    s = store(owner=owner)
    owner.on_get_per_file = lambda loc: "not an entry"
    s._MaybeDiscardLocInIdle(LOC)
    with pytest.raises(TypeError):
        timeout.RunIdleTurn()
    assert timeout.PendingIdle() == [] and s._fMaybeDiscardLocs == set()
    tags = []
    monkeypatch.setattr(timeout, "idle_add", lambda cb: tags.append(cb) or "tag")
    s._MaybeDiscardLocInIdle(LOC)
    s._MaybeDiscardLocInIdle(LOCS[1])
    assert len(tags) == 1 and s._fScheduledIdleToMaybeDiscardLocs == "tag"
