"""The scope-dependent cache of pysource.scoperec: storing and lookup, the dependency
index and its edge counts, invalidation by calls and by signals, dependent keys,
trimming now and in idle time, compaction and the consistency check."""
import gc
import pathlib
import sys

import pytest

import depcache_model as model
import leakcheck
from pysource import analysis, manager, managerimpl, scoperec, symrec
from zirkbase import location, timeout

Cache = scoperec.CScopeDependantCache
A = location.CreateFromPath("/dc/a.py")
B = location.CreateFromPath("/dc/b.py")
C = location.CreateFromPath("/dc/c.py")  # no key depends on it
TESTS = pathlib.Path(__file__).parent


def sc(name, loc=A):
    return symrec.Scope(loc, name)


def star(loc=A):
    return symrec.WildcardScope(loc)


# The index, the serial tables and the pool, all dicts.
TABLES = ["_fGidListForScope", "_fSerialListForGid", "_fDepSetForGid", "_fGidForDepSet",
          "_fScopesForLoc", "_fKeyForSerial", "_fSerialForKey", "_fInternedScopesSeen"]


@pytest.fixture(autouse=True)
def clean_state():
    timeout.Reset()
    scoperec._DbgSetCacheStats(None)
    yield
    timeout.Reset()
    scoperec._DbgSetCacheStats(None)


@pytest.fixture
def make():
    """Makes caches (checks on) and destroys them after the test, so that no watching
    cache outlives it."""
    made = []

    def make_cache(name="c", size=-1, *flags, checks=True):
        cache = Cache(name, size, *flags)
        cache._fEnableValidityChecks = checks
        made.append(cache)
        make_cache.names.add(name)
        return cache
    make_cache.names = set()
    yield make_cache
    for cache in made:
        cache.destroy()


class OwnStats:
    """The statistics the caches of this test recorded, compared as a dict: caches the
    process keeps for other tests (the shared standard library's) hear the same
    module-wide signals and record into the same table."""

    def __init__(self, table, names):
        self.table, self.names = table, names

    def own(self):
        return {k: v for k, v in self.table.items() if k[0] in self.names}

    def __eq__(self, other):
        return self.own() == other

    def __repr__(self):
        return repr(self.own())


@pytest.fixture
def stats(make):
    # Objects of earlier tests that wait for the collector (an engine and its supports'
    # caches form cycles) still hear the module-wide signals until collected.
    gc.collect()
    d = {}
    scoperec._DbgSetCacheStats(d)
    return OwnStats(d, make.names)


def counts(cache):
    return cache._fLiveEdges, cache._fStaleEdges


def keys(cache):
    return cache._fCache.keys()


# ---------------------------------------------------------------------------
# Construction


def test_fields_after_construction(make):
    c = make("n", 7, checks=False)
    assert (c.fName, c.fModified, c._fTrackIncompleteChanges, c._fTrimCount) == \
        ("n", False, False, 7)
    assert type(c._fCache).__name__ == "CRecencyDict" and c._fCache.length() == 0
    assert c._fCache._fMaxLength <= 0
    assert (c._CScopeDependantCache__fIdleTrimTag, c.fLogIfInKeyRepr,
            c._fEnableValidityChecks) == (None, None, False)
    assert all(getattr(c, t) == {} for t in TABLES)
    assert (c._fNextSerial, c._fNextGid) + counts(c) == (0, 0, 0, 0)
    assert (scoperec.kMaxInternedScopesSeen, scoperec.kMinStaleEdgesToCompact) == (4096, 4096)


def test_watching_cache_connects_three_classes_in_order(make):
    c = make()
    conns = c._CScopeDependantCache__fClassConnList
    assert [cls for cls, _ in conns] == [managerimpl.CAnalysisFactory,
                                         analysis.CPySourceAnalysis, scoperec.CInfoCache]
    assert managerimpl.CAnalysisFactory is manager.CAnalysisFactory
    assert make(None, 5, False)._CScopeDependantCache__fClassConnList == []


@pytest.mark.parametrize("args, error", [
    ((1, 5), TypeError),
    ((b"n", 5), TypeError),
    (("n", "5"), TypeError),
    (("n", 2 ** 31), OverflowError),
    (("n", -2 ** 31 - 1), OverflowError),
    (("n",), TypeError),
])
def test_bad_construction_arguments(args, error):
    with pytest.raises(error):
        Cache(*args)


def test_keyword_arguments_and_flag_truth(make):
    c = make(name=None, size=0)
    c2 = Cache(name="x", cache_size=-1, watch_for_changes=0, track_incomplete_changes=[1])
    assert (c.fName, c2._fTrackIncompleteChanges) == (None, True)
    assert c2._CScopeDependantCache__fClassConnList == []


@pytest.mark.parametrize("attr, value, error", [
    ("fModified", True, AttributeError),
    ("_fTrimCount", 3, AttributeError),
    ("_fCache", None, AttributeError),
    ("_fLiveEdges", 3, AttributeError),
    ("fLogIfInKeyRepr", 3, TypeError),
])
def test_read_only_fields_and_the_log_filter_type(make, attr, value, error):
    with pytest.raises(error):
        setattr(make(), attr, value)


def test_log_filter_and_check_switch_are_settable(make):
    c = make(checks=False)
    c.fLogIfInKeyRepr = "x"
    del c.fLogIfInKeyRepr
    c._fEnableValidityChecks = 5
    assert (c.fLogIfInKeyRepr, c._fEnableValidityChecks) == (None, True)
    with pytest.raises(NotImplementedError):
        del c._fEnableValidityChecks


def test_construction_imports_the_environment_modules(fresh):
    r = fresh("import sys, pysource\n"
              "from pysource import scoperec\n"
              "del pysource.analysis, sys.modules['pysource.analysis']\n"
              "scoperec.CScopeDependantCache('n', 1, False)\n"
              "print('pysource.analysis' in sys.modules)\n"
              "del pysource.manager\n"
              "sys.modules['pysource.manager'] = None\n"
              "try:\n"
              "    scoperec.CScopeDependantCache('n', 1, False)\n"
              "except ImportError:\n"
              "    print('ImportError')\n")
    assert r.stdout.split() == ["True", "ImportError"], r.stderr


# ---------------------------------------------------------------------------
# Storing and lookup


@pytest.mark.parametrize("n", [1, 2, 5])
def test_new_group_of_n_scopes_adds_n_plus_one_live_edges(make, n):
    c = make()
    deps = [sc("s%d" % i) for i in range(n)]
    c.AddToCache("k", 1, deps)
    assert counts(c) == (n + 1, 0) and c._fNextGid == 1
    c.AddToCache("k2", 2, reversed(deps))  # an equal set: one edge, no group
    assert counts(c) == (n + 2, 0) and c._fNextGid == 1
    assert c._fSerialListForGid == {0: [0, 1]}
    assert c._fScopesForLoc == {A: set(deps)}
    assert all(c._fGidListForScope[s] == [0] for s in deps)


def test_unchanged_restore_only_refreshes_recency(make, capsys):
    c = make()
    c.AddToCache("k", (1, 2), [sc("f")])
    c.AddToCache("j", 1, [])
    c.fLogIfInKeyRepr = "k"
    capsys.readouterr()
    state = (c._fNextSerial, counts(c))
    c.AddToCache("k", (1, 2), frozenset([sc("f")]))
    assert (c._fNextSerial, counts(c)) == state
    assert keys(c) == ["k", "j"] and capsys.readouterr().out == ""


def test_changed_restore_retires_one_serial_into_the_same_group(make):
    c = make()
    c.AddToCache("k", 1, [sc("f"), sc("g")])
    c.AddToCache("k", 2, [sc("g"), sc("f")])
    assert counts(c) == (3, 1) and c._fSerialListForGid == {0: [0, 1]}
    assert c._fKeyForSerial == {1: "k"} and c._fSerialForKey == {"k": 1}
    assert c._fCache.get("k") == (2, frozenset([sc("f"), sc("g")]))


@pytest.mark.parametrize("stores, serials", [
    ("kj", {"k": 0, "j": 1}),
    # A key stored again with a new value takes a new serial, listed last.
    ("kjk", {"j": 1, "k": 2}),
    ("kjkj", {"k": 2, "j": 3}),
    ("kjjk", {"j": 2, "k": 3}),
])
def test_serials_follow_the_order_of_the_stores(make, stores, serials):
    c = make()
    for value, key in enumerate(stores):
        c.AddToCache(key, value, [sc("f")])
    assert list(c._fSerialForKey.items()) == list(serials.items())
    assert c._fKeyForSerial == {serial: key for key, serial in serials.items()}
    # One live edge a serial and one for the group's scope; a retired serial is stale.
    assert counts(c) == (len(serials) + 1, len(stores) - len(serials))


def test_a_key_stored_again_through_an_equal_object(make):
    c = make()
    first, second = "".join(["k", "1"]), "".join(["k", "1"])
    c.AddToCache(first, 1, [sc("f")])
    c.AddToCache(second, 2, [sc("f")])  # the check compares key objects by identity
    (held,) = c._fKeyForSerial.values()
    assert held is first and keys(c)[0] is first
    assert next(iter(c.GetDependentKeys(A, None))) is first


def test_empty_dependency_set_has_one_edge_and_no_group(make):
    c = make()
    c.AddToCache("k", 1, ())
    c.InvalidateScopes(A, {"*"}, None)
    assert counts(c) == (1, 0) and c._fNextGid == 0 and c.LookupInCache("k")[0] == 1


def test_lookup_results_and_events(make, stats):
    c = make("L")
    c.AddToCache("none", None, [sc("f")])
    hit, miss = c.LookupInCache("none"), c.LookupInCache("absent")
    assert hit == (None, frozenset([sc("f")])) and hit is c._fCache.get("none")
    assert miss == (None, frozenset()) and miss[1] is c.LookupInCache("x")[1]
    assert stats == {("L", "hit"): 1, ("L", "miss"): 2}


def test_equal_sets_share_one_instance(make):
    c = make()
    c.AddToCache("a", 1, [sc("f"), sc("g")])
    c.AddToCache("b", 2, {sc("g"), sc("f")})
    assert c.LookupInCache("a")[1] is c.LookupInCache("b")[1]


def repool(c, fs):
    """Puts an equal frozen set of its own in the pool for `fs`'s key."""
    c._fInternedScopesSeen[fs] = frozenset(list(fs))


@pytest.mark.parametrize("second, between, shared, pooled", [
    ({sc("g"), sc("f")}, None, "first", 1),
    ({sc("f"), sc("h")}, None, None, 2),
    ({sc("f")}, None, None, 2),
    ({sc("g"), sc("f")}, lambda c, fs: c.Clear(), None, 1),
    ({sc("g"), sc("f")}, lambda c, fs: c.Trim(1), None, 1),
    ({sc("g"), sc("f")}, repool, "pool", 1),
    ({sc("g"), sc("f")}, lambda c, fs: c._fInternedScopesSeen.clear(), None, 1),
])
def test_a_set_equal_to_the_last_stored_takes_the_pools_set(make, second, between, shared,
                                                             pooled):
    c = make(size=10)
    c.AddToCache("a", 1, {sc("f"), sc("g")})
    first = c.LookupInCache("a")[1]
    if between:
        between(c, first)
    in_pool = c._fInternedScopesSeen.get(first)
    c.AddToCache("b", 2, second)
    deps = c.LookupInCache("b")[1]
    assert deps == second and type(deps) is frozenset
    assert deps is {"first": first, "pool": in_pool}.get(shared, deps)
    assert (deps is first) == (shared == "first")
    assert c._fInternedScopesSeen.get(deps) is deps and len(c._fInternedScopesSeen) == pooled


@pytest.mark.parametrize("empty", ["Clear", "Trim"])
def test_emptying_the_pool_lets_the_last_set_go(make, empty):
    c = make(size=1)
    c.AddToCache("a", 1, {sc("f"), sc("g")})
    c.AddToCache("b", 2, {sc("f"), sc("h")})
    last = c.LookupInCache("b")[1]
    getattr(c, empty)()
    assert not any(held is last for held in gc.get_referents(c))


def test_interning_pool_is_emptied_past_its_limit(make):
    c = make(checks=False)
    for i in range(4097):
        c.AddToCache(i, i, [sc("s%d" % i)])
    assert len(c._fInternedScopesSeen) == 4097
    c.AddToCache("next", 0, [sc("s5")])
    assert len(c._fInternedScopesSeen) == 1
    # The group is still found by equality.
    assert c._fNextGid == 4097 and c._fSerialListForGid[5] == [5, 4097]


@pytest.mark.parametrize("scopes, error", [
    (5, TypeError),
    ([sc("f"), "g"], TypeError),
    ([[1]], TypeError),
    (frozenset([sc("f"), "g"]), TypeError),
])
def test_bad_dependency_sets_change_nothing(make, scopes, error):
    c = make()
    c.AddToCache("k", 1, [sc("f")])
    before = (keys(c), c._fNextSerial, counts(c), dict(c._fInternedScopesSeen))
    with pytest.raises(error):
        c.AddToCache("k", 2, scopes)
    assert (keys(c), c._fNextSerial, counts(c), dict(c._fInternedScopesSeen)) == before


@pytest.mark.parametrize("deps", [
    frozenset(sc(f"f{i}") for i in range(3)),  # within the set's own small table
    frozenset(sc(f"f{i}", B if i % 3 else A) for i in range(40)),  # a table of its own
    {sc(f"f{i}") for i in range(40)},  # copied first
])
def test_a_new_group_lists_its_scopes_in_the_sets_order(make, deps):
    c = make()
    c.AddToCache("k", 1, deps)
    assert list(c._fGidListForScope) == list(c._fDepSetForGid[0]) and \
        set(c._fGidListForScope) == set(deps)
    assert all(gids == [0] for gids in c._fGidListForScope.values())
    assert c.GetDependentKeys(A, None) == {"k"} and counts(c) == (len(deps) + 1, 0)


def test_add_takes_exactly_three_arguments(make):
    with pytest.raises(TypeError):
        make().AddToCache("k", 1)
    with pytest.raises(TypeError):
        make().AddToCache("k", 1, (), 4)


def test_remove_and_fmodified(make):
    c = make()
    c.RemoveFromCache("absent")
    assert c.fModified is False
    c.AddToCache("k", 1, [sc("f")])
    c.RemoveFromCache("k")
    assert c.fModified is True and counts(c) == (1, 1) and keys(c) == []
    assert c.GetDependentKeys(A, None) == set()


def test_clear_keeps_counters_and_withdraws_a_pending_trim(make):
    c = make("c", 1)
    c.AddToCache("a", 1, [sc("f")])
    c.AddToCache("b", 1, [sc("g")])
    assert timeout.PendingIdle() != []
    c.Clear()
    assert timeout.PendingIdle() == [] and c._CScopeDependantCache__fIdleTrimTag is None
    assert keys(c) == [] and counts(c) == (0, 0) and c._fGidListForScope == {}
    c.AddToCache("a", 1, [sc("f")])
    assert (c._fNextSerial, c._fNextGid, c.fModified) == (3, 3, True)


@pytest.mark.parametrize("size, stored, roomy", [
    (100, 60, True),  # within its bound: refilled to about that, its tables keep room
    (20, 60, False),  # over twice its trim count: an outlier, the room is freed
    (-1, 60, False),  # no bound at all
])
def test_clear_keeps_room_for_a_refill_within_the_bound(make, size, stored, roomy):
    c = make("c", size)

    def fill():
        for i in range(stored):
            c.AddToCache(i, i, [sc(f"f{i}"), sc("g", B if i % 2 else A)])
    fill()
    held = [getattr(c, t) for t in TABLES]
    c.Clear()
    # Tables held from before the clear are emptied too, whatever replaced them.
    assert held == [{}] * len(TABLES) and [getattr(c, t) for t in TABLES] == held
    assert (sys.getsizeof(c._fSerialForKey) > sys.getsizeof({})) is roomy
    fill()
    assert sorted(keys(c)) == list(range(stored)) and counts(c) == (stored * 3, 0)
    assert c.GetDependentKeys(B, None) == set(range(1, stored, 2))


# ---------------------------------------------------------------------------
# Invalidation


def filled(make, **kw):
    c = make(**kw)
    c.AddToCache("f", 1, [sc("f")])
    c.AddToCache("fg", 1, [sc("f"), sc("g")])
    c.AddToCache("whole", 1, [star()])
    c.AddToCache("top", 1, [sc("")])
    c.AddToCache("ab", 1, [sc("h"), sc("x", B)])
    c.AddToCache("b", 1, [sc("y", B)])
    c.AddToCache("none", 1, [])
    return c


@pytest.mark.parametrize("loc, names, normalized, removed", [
    (A, {"f"}, False, {"f", "fg"}),
    (A, {"f|0|"}, True, {"f", "fg"}),
    (A, {"g", "h"}, False, {"fg", "ab"}),
    (A, {""}, False, {"top"}),
    (A, {"*"}, False, {"f", "fg", "whole", "top", "ab"}),
    (A, {"*", "nothing"}, False, {"f", "fg", "whole", "top", "ab"}),
    (A, set(), False, set()),
    (B, {"x"}, False, {"ab"}),
    (B, {"*"}, False, {"ab", "b"}),
    (location.CreateFromPath("/dc/c.py"), {"*"}, False, set()),
    (location.CreateFromPath("/dc/c.py"), {"f", "h"}, False, set()),
])
@pytest.mark.parametrize("checks", [True, False])
def test_invalidate_scopes(make, loc, names, normalized, removed, checks):
    c = filled(make, checks=checks)
    got = set()
    before = keys(c)
    c.InvalidateScopes(loc, names, got, normalized)
    assert got == removed
    assert keys(c) == [k for k in before if k not in removed]
    c2 = filled(make, checks=checks)
    c2.InvalidateScopes(loc, names, None, names_normalized=normalized)
    assert keys(c2) == keys(c)


def test_changed_dict_over_several_files(make):
    c = filled(make)
    got = set()
    c.InvalidateScopesInChangedDict({A: {"f|0|"}, B: {"*"}}, got, True)
    assert got == {"f", "fg", "ab", "b"}
    c.InvalidateScopesInChangedDict({}, None)


def no_scope_entry(c):
    c.AddToCache("none", 1, [])


def all_scopes_dropped(c):
    c.AddToCache("f", 1, [sc("f")])
    c.AddToCache("none", 1, [])
    c.InvalidateScopes(A, {"*"}, None)


def dropped_then_refilled(c):
    all_scopes_dropped(c)
    c.AddToCache("b", 1, [sc("y", B)])


@pytest.mark.parametrize("fill, removed, left", [
    (lambda c: None, set(), []),
    (no_scope_entry, set(), ["none"]),
    (all_scopes_dropped, set(), ["none"]),
    (dropped_then_refilled, {"b"}, ["none"]),
])
@pytest.mark.parametrize("checks", [True, False])
def test_changed_dict_over_a_cache_of_few_or_no_scopes(make, fill, removed, left, checks):
    c = make(checks=checks)
    fill(c)
    got = set()
    c.InvalidateScopesInChangedDict({A: {"f"}, C: {"*"}, B: {"y"}}, got)
    assert got == removed and keys(c) == left
    with pytest.raises(TypeError):
        c.InvalidateScopesInChangedDict({A: {"f"}, C: ["f"]}, None)


@pytest.mark.parametrize("drop", [{"*"}, {"y"}])
def test_a_dropped_file_registered_again_is_found_by_name(make, drop):
    c = filled(make)
    c.InvalidateScopes(B, drop, None)
    c.AddToCache("b2", 1, [sc("y", B)])
    got = set()
    c.InvalidateScopes(B, {"y"}, got)
    assert got == {"b2"} and "b2" not in keys(c)


def test_a_key_of_two_files_leaves_stale_edges_in_the_other(make):
    c = make()
    c.AddToCache("ab", 1, [sc("f"), sc("x", B)])
    c.InvalidateScopes(A, {"f"}, None)
    assert c._fGidListForScope[sc("x", B)] == [0] and 0 not in c._fDepSetForGid
    assert c.GetDependentKeys(B, None) == set() and counts(c) == (0, 2)
    c.InvalidateScopes(A, {"f"}, None)  # a second time removes nothing
    assert counts(c) == (0, 2)
    c.AddToCache("again", 1, [sc("x", B), sc("f")])
    assert c._fGidForDepSet == {frozenset([sc("f"), sc("x", B)]): 1}


@pytest.mark.parametrize("n, k, m", [(1, 1, 0), (3, 2, 0), (2, 1, 3), (4, 0, 2)])
def test_dropped_group_edge_deltas(make, n, k, m):
    c = make()
    deps = [sc("s%d" % i) for i in range(n)]
    for i in range(m):  # m serials of the group go stale
        c.AddToCache("stale%d" % i, 0, deps)
        c.AddToCache("stale%d" % i, 0, [sc("elsewhere")])
    for i in range(k):
        c.AddToCache("live%d" % i, 0, deps)
    live, stale = counts(c)
    c.InvalidateScopes(A, {"s0"}, None)
    assert counts(c) == (live - n - k, stale + n - m)


def test_group_without_live_keys_drops_nothing(make):
    c = make()
    c.AddToCache("k", 1, [sc("f")])
    c.AddToCache("k", 1, [sc("g")])
    got = set()
    c.InvalidateScopes(A, {"f"}, got)
    assert got == set() and keys(c) == ["k"]


def test_invalidation_leaves_counters_and_order(make):
    c = filled(make)
    c.LookupInCache("top")
    state = (c.fModified, c._fNextSerial, c._fNextGid)
    c.InvalidateScopes(A, {"f"}, None)
    assert (c.fModified, c._fNextSerial, c._fNextGid) == state
    assert keys(c) == ["top", "none", "b", "ab", "whole"]


def test_invalidation_prints_matching_keys(make, capsys):
    c = filled(make, name="N")
    c.fLogIfInKeyRepr = "'f"
    c.InvalidateScopes(A, {"f"}, None)
    assert sorted(capsys.readouterr().out.splitlines()) == [
        "Deleting key from N cache: 'f'", "Deleting key from N cache: 'fg'"]


@pytest.mark.parametrize("call, error", [
    (lambda c: c.InvalidateScopes(A, None, None), TypeError),
    (lambda c: c.InvalidateScopes(A, frozenset({"f"}), None), TypeError),
    (lambda c: c.InvalidateScopes(A, ["f"], None), TypeError),
    (lambda c: c.InvalidateScopes(A, {"f"}, []), TypeError),
    (lambda c: c.InvalidateScopesInChangedDict(None, None), AttributeError),
    (lambda c: c.InvalidateScopesInChangedDict([(A, {"f"})], None), TypeError),
    (lambda c: c.InvalidateScopesInChangedDict({A: ["f"]}, None), TypeError),
    (lambda c: c.InvalidateScopesInChangedDict({A: {"f"}}, frozenset()), TypeError),
    (lambda c: c.InvalidateScopes(A, {"f"}), TypeError),
    # A file the cache holds nothing of has its arguments checked all the same.
    (lambda c: c.InvalidateScopes(C, None, None), TypeError),
    (lambda c: c.InvalidateScopes(C, {"f"}, []), TypeError),
    (lambda c: c.InvalidateScopesInChangedDict({C: ["f"]}, None), TypeError),
    (lambda c: c.InvalidateScopesInChangedDict({C: {"f"}, A: ("f",)}, None), TypeError),
])
@pytest.mark.parametrize("fill", [filled, lambda make, **kw: make(**kw)], ids=["filled", "empty"])
@pytest.mark.parametrize("checks", [True, False])
def test_invalidation_argument_errors(make, call, error, checks, fill):
    c = fill(make, checks=checks)
    before = keys(c)
    with pytest.raises(error):
        call(c)
    assert keys(c) == before


@pytest.mark.parametrize("fill", [filled, lambda make, **kw: make(**kw)], ids=["filled", "empty"])
@pytest.mark.parametrize("checks", [True, False])
def test_invalidating_an_unhashable_file_raises(make, fill, checks):
    with pytest.raises(TypeError):
        fill(make, checks=checks).InvalidateScopes([], {"f"}, set())


def test_changed_dict_that_changes_while_walked(make):
    c = filled(make)
    changed = {}

    class Grows:
        def __del__(self):
            changed[location.CreateFromPath("/dc/late.py")] = {"*"}

    c.AddToCache("grows", Grows(), [sc("q")])
    changed[A] = {"q"}
    changed[B] = {"*"}
    with pytest.raises(RuntimeError, match="changed size"):
        c.InvalidateScopesInChangedDict(changed, None)
    assert "grows" not in keys(c) and "b" in keys(c)


def test_unindexed_name_with_normalized_fails_under_checks(make):
    c = filled(make)
    with pytest.raises(AssertionError):
        c.InvalidateScopesInChangedDict({B: {"*"}, A: {"f.g"}}, None, True)
    assert "b" not in keys(c)


# ---------------------------------------------------------------------------
# Dependent keys


@pytest.mark.parametrize("loc, scope_set, expected", [
    (A, None, {"f", "fg", "whole", "top", "ab"}),
    (A, set(), {"whole"}),
    (A, {sc("f")}, {"f", "fg", "whole"}),
    (A, {sc("f"), sc("g")}, {"f", "fg", "whole"}),
    (A, {sc("x", B)}, {"ab", "whole"}),
    (B, {sc("x", B)}, {"ab"}),
    (B, None, {"ab", "b"}),
    (location.CreateFromPath("/dc/c.py"), None, set()),
    (location.CreateFromPath("/dc/c.py"), set(), set()),
])
def test_dependent_keys(make, loc, scope_set, expected):
    c = filled(make)
    order = keys(c)
    assert c.GetDependentKeys(loc, scope_set) == expected
    assert keys(c) == order


def test_dependent_keys_skip_removed_trimmed_and_restored_keys(make):
    c = filled(make)
    c.RemoveFromCache("f")
    c.AddToCache("fg", 2, [sc("y", B)])
    c.Trim(8)
    assert c.GetDependentKeys(A, None) == {"whole", "top", "ab"}
    assert c.GetDependentKeys(B, {sc("y", B)}) == {"fg", "b"}


class ChangingKey:
    """A key whose hash, once armed, runs `change` (the listing hashes each key it adds)."""
    change = None

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        change, ChangingKey.change = ChangingKey.change, None
        if change is not None:
            change()
        return hash(self.name)

    def __eq__(self, other):
        return isinstance(other, ChangingKey) and other.name == self.name


@pytest.mark.parametrize("change", ["Clear", "remove the others", "store more"])
def test_dependent_keys_while_a_key_hash_changes_the_cache(make, change):
    c = make()
    stored = [ChangingKey(i) for i in range(6)]
    for key in stored:
        c.AddToCache(key, 1, [sc("f"), sc("g")])
    ChangingKey.change = {
        "Clear": c.Clear,
        "remove the others": lambda: [c.RemoveFromCache(k) for k in stored[1:]],
        "store more": lambda: [c.AddToCache(ChangingKey(10 + i), 1, [sc("f")]) for i in range(20)],
    }[change]
    found = c.GetDependentKeys(A, None)
    assert ChangingKey.change is None and found and found <= set(stored) | set(keys(c))
    # Every key left depends on a scope of A: the index still lists exactly those.
    assert c.GetDependentKeys(A, None) == set(keys(c))


@pytest.mark.parametrize("scope_set", [frozenset([sc("f")]), [sc("f")], {"f"}])
def test_dependent_keys_argument_errors(make, scope_set):
    with pytest.raises(TypeError):
        filled(make).GetDependentKeys(A, scope_set)


# ---------------------------------------------------------------------------
# Trimming


@pytest.mark.parametrize("trim_count, stored, args, left", [
    (2000, 2000, (), 1500),
    (2000, 2000, (0,), 1500),
    (2000, 2000, (-5,), 1500),
    (2000, 1999, (), 1999),
    (5, 10, (10,), 7),
    (5, 9, (10,), 9),
    (0, 6, (), 0),
    (-1, 6, (), 0),
    (0, 6, (4,), 3),
])
def test_trim(make, trim_count, stored, args, left):
    c = make("t", trim_count, checks=False)
    for i in range(stored):
        c.AddToCache(i, i, [sc("s%d" % (i % 7))])
    c.LookupInCache(0)
    timeout.Reset()
    c.Trim(*args)
    assert c._fCache.length() == left
    if left < stored:
        # The most recently stored or looked up stay.
        assert keys(c)[:2] == [0, stored - 1][:left]
        assert c._fInternedScopesSeen == {}
    else:
        assert len(c._fInternedScopesSeen) == min(stored, 7)
    assert c._fLiveEdges == model.edges_from_tables(c)


def test_trim_count_argument(make):
    c = make()
    c.Trim(count=True)
    with pytest.raises(TypeError):
        c.Trim("3")
    with pytest.raises(OverflowError):
        c.Trim(2 ** 64)


def test_idle_trim_through_the_main_loop(make, capsys):
    c = make("four", 4)
    warning = "CScopeDependantCache(four has > 2 * trim count items\n"
    for i in range(4):
        c.AddToCache(i, i, [])
    assert timeout.PendingIdle() == []
    c.AddToCache(4, 4, [])
    assert timeout.PendingIdle() == [c._CScopeDependantCache__CB_IdleTrim]
    for i in (5, 6):
        c.AddToCache(i, i, [])
    assert len(timeout.PendingIdle()) == 1 and capsys.readouterr().out == ""
    c.AddToCache(7, 7, [])
    assert capsys.readouterr().out == warning
    c.AddToCache(7, "changed", [])  # a re-store neither schedules nor warns
    c.AddToCache(8, 8, [])
    assert capsys.readouterr().out == warning and len(timeout.PendingIdle()) == 1
    assert timeout.RunIdleTurn() == 1
    assert keys(c) == [8, 7, 6] and c._CScopeDependantCache__fIdleTrimTag is None
    c.AddToCache(9, 9, [])
    assert timeout.PendingIdle() == []
    c.AddToCache(10, 10, [])
    assert len(timeout.PendingIdle()) == 1


def test_idle_trim_warns_with_no_name(make, capsys):
    c = make(None, 1)
    c.AddToCache(1, 1, [])
    c.AddToCache(2, 2, [])
    assert capsys.readouterr().out == "CScopeDependantCache(None has > 2 * trim count items\n"


@pytest.mark.parametrize("size", [0, -1])
def test_no_idle_trim_without_a_trim_count(make, capsys, size):
    c = make("z", size)
    for i in range(20):
        c.AddToCache(i, i, [])
    assert timeout.PendingIdle() == [] and capsys.readouterr().out == ""


def test_failing_idle_add_leaves_no_tag(make, monkeypatch):
    c = make("f", 1)
    c.AddToCache(1, 1, [])

    def refuse(callback):
        raise RuntimeError("no loop")
    monkeypatch.setattr(timeout, "idle_add", refuse)
    with pytest.raises(RuntimeError, match="no loop"):
        c.AddToCache(2, 2, [])
    assert c._CScopeDependantCache__fIdleTrimTag is None and keys(c) == [2, 1]
    monkeypatch.undo()
    c.AddToCache(3, 3, [])
    assert c._CScopeDependantCache__fIdleTrimTag is not None


# ---------------------------------------------------------------------------
# Compaction


def test_compaction_threshold(make):
    c = make(checks=False)
    for i in range(5):
        c.AddToCache(i, 0, [sc("s%d" % i)])
    for v in range(1, 4107):
        c.AddToCache(0, v, [sc("s0")])
    assert counts(c) == (10, 4106) and c._fNextGid == 5
    before = {loc: c.GetDependentKeys(loc, None) for loc in (A, B)}
    c.AddToCache(0, "last", [sc("s0")])
    assert counts(c) == (10, 0)
    assert sorted(c._fDepSetForGid) == [5, 6, 7, 8, 9] and c._fNextGid == 10
    assert all(len(serials) == 1 for serials in c._fSerialListForGid.values())
    assert {loc: c.GetDependentKeys(loc, None) for loc in (A, B)} == before


def test_compaction_sweeps_groups_left_by_invalidation(make):
    c = make(checks=False)
    c.AddToCache("ab", 1, [sc("f"), sc("x", B)])
    c.AddToCache("b", 1, [sc("x", B)])
    c.InvalidateScopes(A, {"f"}, None)
    for v in range(4100):
        c.AddToCache("b", v, [sc("x", B)])
    assert c._fGidListForScope == {sc("x", B): [2]} and c._fScopesForLoc == {B: {sc("x", B)}}


# ---------------------------------------------------------------------------
# The consistency check


@pytest.mark.parametrize("corrupt, message", [
    (lambda c: c._fSerialForKey.clear(), "^C cache -- no serial: k$"),
    (lambda c: c._fGidForDepSet.clear(), "^C cache -- no group: k$"),
    (lambda c: c._fGidListForScope.clear(), r"^C cache -- no gid list: CScope\(.*'f\|0\|'\)$"),
    (lambda c: c._fKeyForSerial.update({0: "other"}), "^$"),
    (lambda c: c._fSerialListForGid[0].clear(), "^$"),
    (lambda c: c._fScopesForLoc.clear(), "^$"),
    (lambda c: c._fDepSetForGid.update({7: frozenset()}), "^$"),
    (lambda c: c._fGidListForScope[sc("f")].append(9) or c._fDepSetForGid.update(
        {9: frozenset()}) or c._fSerialListForGid.update({9: []}) or
        c._fGidForDepSet.update({frozenset([1]): 9}), "^$"),
    (lambda c: c._fSerialListForGid[0].append(99) or c._fKeyForSerial.update({99: "gone"}),
     "^$"),
])
def test_consistency_check_reports(make, corrupt, message):
    c = make("C")
    c.AddToCache("k", 1, [sc("f")])
    corrupt(c)
    with pytest.raises(AssertionError, match=message):
        c.RemoveFromCache("absent")


@pytest.mark.parametrize("call", [
    lambda c: c.AddToCache("j", 1, []),
    lambda c: c.RemoveFromCache("j"),
    lambda c: c.InvalidateScopes(A, set(), None),
    lambda c: c.InvalidateScopesInChangedDict({B: {"f"}}, None),
])
def test_operations_that_run_the_check(make, call):
    c = make()
    c.AddToCache("k", 1, [sc("f")])
    c._fSerialForKey.clear()
    with pytest.raises(AssertionError):
        call(c)


@pytest.mark.parametrize("call", [
    lambda c: c.InvalidateScopes(B, {"*"}, None),  # a file without registered scopes
    lambda c: c.InvalidateScopesInChangedDict({}, None),
    lambda c: c.Trim(),
    lambda c: c.GetDependentKeys(A, None),
    lambda c: c.LookupInCache("k"),
])
def test_operations_that_do_not_run_the_check(make, call):
    c = make()
    c.AddToCache("k", 1, [sc("f")])
    c._fSerialForKey.clear()
    call(c)


def test_check_is_off_by_default_and_under_optimisation(make, fresh):
    c = make(checks=False)
    c.AddToCache("k", 1, [sc("f")])
    c._fSerialForKey.clear()
    c.RemoveFromCache("absent")
    r = fresh("from pysource import scoperec, symrec\n"
              "from zirkbase import location\n"
              "c = scoperec.CScopeDependantCache('o', 5, False)\n"
              "c._fEnableValidityChecks = True\n"
              "c.AddToCache('k', 1, [symrec.Scope(location.CreateFromPath('/o.py'), 'f')])\n"
              "c._fSerialForKey.clear()\n"
              "c.RemoveFromCache('absent')\n"
              "print('unchecked')\n", "-O")
    assert r.stdout.split() == ["unchecked"], r.stderr


# ---------------------------------------------------------------------------
# Property test


@pytest.mark.parametrize("seed", range(6))
def test_random_operations_against_the_model(seed):
    assert model.run(seed, 1000) == 1000


def test_random_operations_under_optimisation(fresh):
    r = fresh(f"import sys\nsys.path.insert(0, {str(TESTS)!r})\n"
              "import depcache_model\n"
              "print(sum(depcache_model.run(seed, 300) for seed in range(3)))\n", "-O")
    assert r.stdout.split() == ["900"], r.stderr


# ---------------------------------------------------------------------------
# Handlers through real emissions


def test_scopes_modified_of_any_facts_cache(make, stats):
    plain, tracking = make("plain"), make("track", -1, True, True)
    for c in (plain, tracking):
        c.AddToCache("f", 1, [sc("f")])
        c.AddToCache("g", 1, [sc("g")])
    info = scoperec.CInfoCache()
    try:
        info.emit("scopes-modified", info, {A: {"f|0|"}}, {A: {"g|0|"}})
    finally:
        info.destroy()
    assert (keys(plain), keys(tracking)) == (["g"], [])
    assert stats == {("plain", "inval-content"): 1, ("track", "inval-content"): 1,
                     ("track", "inval-incomplete"): 1}


@pytest.mark.parametrize("emit, events", [
    (lambda: scoperec.CInfoCache().emit("scopes-modified", None, {B: {"*"}}, {}),
     {"inval-content": 0, "inval-incomplete": 0}),
    (lambda: analysis.CPySourceAnalysis(B).ScopeLogicalsModified({"f"}),
     {"inval-logicals": 0}),
    (lambda: manager.CAnalysisFactory().SetPaths(), {"inval-import-clear": 0}),
])
def test_events_are_recorded_with_a_count_of_zero(make, stats, emit, events):
    make("Z", -1, True, True)
    emit()
    assert stats == {("Z", event): n for event, n in events.items()}


def test_scopes_modified_ignores_incomplete_changes_unless_tracked(make):
    c = make()
    c.AddToCache("g", 1, [sc("g")])
    c._CScopeDependantCache__CB_ScopeRecModified(None, {}, "not a dict")
    assert keys(c) == ["g"]
    tracking = make("t", -1, True, True)
    with pytest.raises(TypeError):
        tracking._CScopeDependantCache__CB_ScopeRecModified(None, {}, "not a dict")


def test_scope_logicals_modified_with_unindexed_names(make, stats):
    c = filled(make, name="L")
    ana = analysis.CPySourceAnalysis(A)
    try:
        ana.ScopeLogicalsModified({"f", "nothing"})
        ana.ScopeLogicalsModified({"f"})
    finally:
        ana.destroy()
    assert "f" not in keys(c) and "fg" not in keys(c) and "whole" in keys(c)
    assert stats == {("L", "inval-logicals"): 2}


def test_import_resolution_changed_clears(make, stats):
    c = make("I", 2)
    for i in range(5):
        c.AddToCache(i, i, [sc("f")])
    factory = manager.CAnalysisFactory()
    try:
        factory.SetPaths()
    finally:
        factory.destroy()
    assert keys(c) == [] and timeout.PendingIdle() == [] and c._fNextSerial == 5
    assert stats == {("I", "inval-import-clear"): 5}


@pytest.mark.parametrize("handler, args", [
    ("_CScopeDependantCache__CB_ScopeLogicalsModified", (object(), {"f"})),
    ("_CScopeDependantCache__CB_ScopeLogicalsModified", (analysis.CPySourceAnalysis(A), ["f"])),
    ("_CScopeDependantCache__CB_ScopeRecModified", (None, None, {})),
    ("_CScopeDependantCache__CB_ScopeRecModified", (None, {A: {"f|0|"}})),
    ("_CScopeDependantCache__CB_ImportResolutionChanged", (1,)),
])
def test_handler_argument_errors(make, stats, handler, args):
    c = make("E")
    c.AddToCache("f", 1, [sc("f")])
    with pytest.raises((TypeError, AttributeError)):
        getattr(c, handler)(*args)
    assert keys(c) == ["f"] and stats == {}


def test_handlers_take_keywords(make):
    c = filled(make)
    c._CScopeDependantCache__CB_ScopeRecModified(
        info_cache=None, changed={A: {"f|0|"}}, incomplete_changed=None)
    c._CScopeDependantCache__CB_ScopeLogicalsModified(
        ana=analysis.CPySourceAnalysis(B), scope_names={"y"})
    assert keys(c) == ["none", "ab", "top", "whole"]


def test_after_destroy_no_signal_reaches_the_cache():
    c, unwatched = Cache("D", 5), Cache("u", 5, False)
    c.destroy()
    c.AddToCache("f", 1, [sc("f")])
    ana, info, factory = (analysis.CPySourceAnalysis(A), scoperec.CInfoCache(),
                          manager.CAnalysisFactory())
    try:
        ana.ScopeLogicalsModified({"*"})
        info.emit("scopes-modified", info, {A: {"*"}}, {})
        factory.SetPaths()
    finally:
        for o in (ana, info, factory):
            o.destroy()
    assert keys(c) == ["f"]
    # Only the test's own references remain: no class-wide table holds the cache.
    assert sys.getrefcount(c) == sys.getrefcount(unwatched)


def test_no_leak_over_watching_caches(make):
    def workload():
        c = Cache("leak", 3)
        for i in range(5):  # past the trim count, short of the warning
            c.AddToCache(i, [i], [sc("f"), sc("g%d" % (i % 2))])
        c.InvalidateScopes(A, {"g0"}, set())
        c.destroy()
        timeout.Reset()
    if leakcheck.counts_references(scoperec):
        # The debug interpreter's own drift stays far below one reference per round.
        assert leakcheck.reference_growth(workload, 1000) < 100
    else:
        assert leakcheck.memory_growth(workload, 200) < 8 * 1024


# ---------------------------------------------------------------------------
# Debug output and CriticalLog


def test_store_and_clear_lines(make, capsys):
    c = make("P")
    c.fLogIfInKeyRepr = "ke"
    c.AddToCache("key1", 1, [])
    c.AddToCache("other", 1, [])
    c.AddToCache(("key2",), 1, [])
    c.Clear()
    assert capsys.readouterr().out.splitlines() == [
        "Setting key in P cache: 'key1'", "Setting key in P cache: ('key2',)",
        "Clearing P cache that contains ('key2',)", "Clearing P cache that contains 'key1'"]


@pytest.mark.parametrize("args, out", [
    (("plain",), "plain\n"),
    (("n=%d", 5), "n=5\n"),
    (("%s and %r", "a", "b"), "a and 'b'\n"),
    (("100%%",), "100%\n"),
])
def test_critical_log(capsys, args, out):
    assert scoperec.CriticalLog(*args) is None
    assert capsys.readouterr().out == out


@pytest.mark.parametrize("args", [("%d",), ("%d", "x"), ("x", 1)])
def test_critical_log_mismatch_raises(args):
    with pytest.raises(TypeError):
        scoperec.CriticalLog(*args)


# ---------------------------------------------------------------------------
# Through the C-level method table, as the engine's other modules call it


def probe():
    import _depcache_probe
    return _depcache_probe.call


@pytest.mark.parametrize("slot, args, by_name", [
    ("LookupInCache", ("f",), lambda c: c.LookupInCache("f")),
    ("LookupInCache", ("absent",), lambda c: c.LookupInCache("absent")),
    ("GetDependentKeys", (A, None), lambda c: c.GetDependentKeys(A, None)),
    ("GetDependentKeys", (B, {sc("x", B)}), lambda c: c.GetDependentKeys(B, {sc("x", B)})),
    ("AddToCache", ("n", 1, [sc("n")]), lambda c: c.AddToCache("n", 1, [sc("n")])),
    ("AddCopyToCache", ("n", 1, [sc("n")]), lambda c: c.AddToCache("n", 1, [sc("n")])),
    ("RemoveFromCache", ("fg",), lambda c: c.RemoveFromCache("fg")),
    ("InvalidateScopes", (A, {"f"}, None, None), lambda c: c.InvalidateScopes(A, {"f"}, None)),
    ("InvalidateScopes", (A, {"f|0|"}, None, True),
     lambda c: c.InvalidateScopes(A, {"f|0|"}, None, True)),
    ("InvalidateScopesInChangedDict", ({B: {"*"}}, None, None),
     lambda c: c.InvalidateScopesInChangedDict({B: {"*"}}, None)),
    ("Trim", (None,), lambda c: c.Trim()),
    ("Trim", (4,), lambda c: c.Trim(4)),
])
def test_table_slots_behave_as_the_methods(make, slot, args, by_name):
    via_table, named = filled(make, size=6), filled(make, size=6)
    assert probe()(slot, via_table, *args) == by_name(named)
    assert keys(via_table) == keys(named)
    assert counts(via_table) == counts(named)


@pytest.mark.parametrize("pooled_first", [False, True])
def test_copy_slot_stores_a_held_frozen_set_as_the_pool_has_it(make, pooled_first):
    c = make()
    deps = frozenset([sc("f"), sc("g")])
    if pooled_first:
        c.AddToCache("first", 0, {sc("f"), sc("g")})
    probe()("AddCopyToCache", c, "k", 1, deps)
    value, stored = c.LookupInCache("k")
    assert value == 1 and stored == deps and stored is not deps
    assert c._fInternedScopesSeen[deps] is stored
    if pooled_first:
        assert stored is c.LookupInCache("first")[1]
    other = frozenset([sc("h")])
    c.AddToCache("own", 2, other)  # the plain slot keeps a frozen set new to the pool
    assert c.LookupInCache("own")[1] is other


@pytest.mark.parametrize("parts, copy", [
    (("r", None, frozenset()), False),
    (("r", "why", frozenset([1])), True),
    ((1, 2), False),
    ((7,), False),
])
def test_parts_slot_stores_one_entry_read_as_a_pair(make, parts, copy):
    call = probe()
    c = make()
    deps = frozenset([sc("f"), sc("g")])
    call("AddPartsToCache", c, "k", parts, deps, copy)
    entry = call("LookupEntry", c, "k")
    assert entry == (*parts, deps) and entry is c._fCache.get("k")
    assert (entry[-1] is deps) is not copy and c._fInternedScopesSeen[deps] is entry[-1]
    value = parts[0] if len(parts) == 1 else parts
    assert c.LookupInCache("k") == (value, deps)
    assert c.GetDependentKeys(A, {sc("g")}) == {"k"}
    serial = c._fSerialForKey["k"]
    call("AddPartsToCache", c, "k", parts, set(deps), copy)  # equal: nothing stored
    assert c._fSerialForKey["k"] == serial and call("LookupEntry", c, "k") is entry
    assert call("LookupEntry", c, "absent") is None
    c.InvalidateScopes(A, {"g"}, None)
    assert call("LookupEntry", c, "k") is None and keys(c) == []


@pytest.mark.parametrize("held", [5, object(), [1, 2, 3], (1,), (1, 2)])
def test_lookup_answers_what_python_code_put_in_the_entries_as_held(make, held):
    c = make(checks=False)
    c._fCache.Set("odd", held)
    assert c.LookupInCache("odd") is held


def test_parts_slot_refuses_a_value_of_no_parts(make):
    c = make()
    with pytest.raises(SystemError):
        probe()("AddPartsToCache", c, "k", (), [sc("f")], False)
    assert keys(c) == []


def test_parts_entries_through_compaction_and_trim(make):
    call = probe()
    c = make(size=8, checks=False)
    c.AddToCache("whole", 0, [sc("w")])
    for i in range(4):
        call("AddPartsToCache", c, i, (i, None, frozenset()), [sc("s%d" % i), sc("x", B)], False)
    before = {loc: c.GetDependentKeys(loc, None) for loc in (A, B)}
    for v in range(4200):  # restores leave stale edges until the index is rebuilt
        call("AddPartsToCache", c, 0, (v, None, frozenset()), [sc("s0"), sc("x", B)], False)
    assert counts(c)[1] < 4200
    assert {loc: c.GetDependentKeys(loc, None) for loc in (A, B)} == before
    c._fEnableValidityChecks = True
    call("_AssertValid", c)
    for i in range(4, 12):
        call("AddPartsToCache", c, i, (i, None, frozenset()), [sc("t")], False)
    c.Trim()
    assert keys(c) == list(range(11, 5, -1))
    assert c.LookupInCache(11) == ((11, None, frozenset()), frozenset([sc("t")]))


def test_private_slots(make):
    call = probe()
    c = filled(make)
    gid = c._fGidForDepSet[frozenset([sc("f"), sc("g")])]
    assert call("_AddLiveKeysForGidList", c, [gid, gid, 99]) == ({"fg"}, {gid, 99})
    assert call("_AddLiveKeysForSerials", c, [0, 1, 99]) == ({"f", "fg"}, set())
    got = set()
    live, stale = counts(c)
    call("_InvalidateGid", c, gid, got)
    assert got == {"fg"} and counts(c) == (live - 3, stale + 2)
    call("_InvalidateGid", c, gid, got)  # already gone
    assert counts(c) == (live - 3, stale + 2)
    call("_RetireKeySerial", c, "f")
    assert "f" not in c._fSerialForKey and counts(c) == (live - 4, stale + 3)
    c._fSerialForKey["f"] = 50  # re-linked by hand, as an index rebuild would
    c._fKeyForSerial[50] = "f"
    call("_RegisterSerialForDepSet", c, 50, frozenset([sc("f")]))
    assert c._fSerialListForGid[0][-1] == 50 and counts(c) == (live - 3, stale + 3)
    call("_AssertValid", c)
    call("_AssertValidImpl", c)
    call("_CompactKeysForLocIfStale", c)  # far below the threshold
    assert counts(c) == (live - 3, stale + 3)
    call("_CScopeDependantCache__ScheduleIdleTrim", c)
    assert timeout.PendingIdle() == []


def test_a_new_group_is_filed_in_the_lists_of_its_scopes(make):
    # A set's scopes are found in the index by the hashes the set holds: a scope indexed
    # already gets the new group in its own list.
    call = probe()
    c = make()
    c.AddToCache("f", 1, [sc("f")])
    call("_RegisterSerialForDepSet", c, 50, frozenset([sc("f"), sc("g")]))
    assert c._fGidListForScope == {sc("f"): [0, 1], sc("g"): [1]}
    assert c._fScopesForLoc == {A: {sc("f"), sc("g")}}
    assert c._fSerialListForGid == {0: [0], 1: [50]}


C = location.CreateFromPath("/dc/c.py")


@pytest.mark.parametrize("indexed, stored", [
    ([], [("f", A), ("g", B), ("h", A), ("i", C), ("j", B)]),
    ([("g", B)], [("f", A), ("g", B), ("h", B), ("i", A)]),
    ([("f", A), ("h", C)], [("f", A), ("g", C), ("h", C), ("i", B), ("j", A)]),
    ([("f", A)], [(n, A) for n in "fghij"]),
])
def test_scopes_of_one_group_are_filed_under_their_own_locations(make, indexed, stored):
    # The scopes of a set come in the set's order, their locations mixed.
    c = make()
    for name, loc in indexed:
        c.AddToCache(("pre", name), 0, [sc(name, loc)])
    c.AddToCache("k", 1, frozenset(sc(name, loc) for name, loc in stored))
    expected = {}
    for name, loc in indexed + stored:
        expected.setdefault(loc, set()).add(sc(name, loc))
    assert c._fScopesForLoc == expected
    group = c._fGidForDepSet[frozenset(sc(name, loc) for name, loc in stored)]
    assert all(group in c._fGidListForScope[sc(name, loc)] for name, loc in stored)


@pytest.mark.parametrize("pooled_before", [False, True])
def test_a_copied_frozen_set_is_found_by_equal_sets(make, pooled_before):
    # The copy is stored in the pool and the index: an equal set built anew, with its
    # hash of its own, finds it in both.
    c = make()
    items = [sc("f"), sc("g", B), sc("h")]
    if pooled_before:
        c.AddToCache("other", 0, [sc("x")])
    probe()("AddCopyToCache", c, "k", 1, frozenset(items))
    fresh = frozenset(reversed(items))
    stored = c.LookupInCache("k")[1]
    assert hash(stored) == hash(fresh)
    assert c._fInternedScopesSeen[fresh] is stored
    assert c._fDepSetForGid[c._fGidForDepSet[fresh]] is stored
    c.AddToCache("j", 2, set(items))
    assert c.LookupInCache("j")[1] is stored


def test_private_slot_errors(make):
    call = probe()
    c = filled(make)
    with pytest.raises(TypeError):
        call("_RegisterSerialForDepSet", c, 60, ["not", "a", "set"])
    with pytest.raises(TypeError):
        call("_RegisterSerialForDepSet", c, 60, frozenset(["not a scope"]))
    c._fDepSetForGid.pop(0)
    with pytest.raises(KeyError):
        call("_InvalidateGid", c, 0, None)


def test_destroy_twice_and_use_after_destroy(make):
    c = filled(make)
    c.destroy()
    c.destroy()
    c.AddToCache("k", 1, [sc("f")])
    assert keys(c) == ["k"] and c.GetDependentKeys(A, set()) == set()
