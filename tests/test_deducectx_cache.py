"""The context-aware cache: stores refused for accidental incompleteness, replay of
dependencies and reasons into readers, interned import sets, lazy updates, clearing
and destruction."""
import sys

import pytest

import leakcheck
from deducectx_support import Clock, Ctx, c_object, chain, install_clock, scope
from pysource import deducectx, scoperec, symrec


EMPTY = c_object(symrec, "kEmptyFrozenSet")
F, G = scope("f"), scope("g")
IMPORT = ("a.py", "os", "os.py")


@pytest.fixture
def cache():
    c = deducectx.CContextAwareCache("test", 100)
    yield c
    if not c.destroyed():
        c.destroy()


@pytest.fixture
def clock():
    c = Clock()
    restore = install_clock(c)
    yield c
    restore()


def computed(*, scopes=(F,), imports=(IMPORT,), reason=None, parent=None):
    """A sub-context that saw `scopes` and `imports` and ended with `reason`."""
    sub = (parent or Ctx()).SubContext()
    for s in scopes:
        sub.AddScopeToScopesSeen(s)
    for i in imports:
        sub.AddResolvedImport(*i)
    if reason:
        sub.MarkAsIncomplete(reason)
    return sub


def test_miss_returns_default(cache):
    reader = Ctx()
    assert cache.FindCachedResult("k", reader) is None
    assert cache.FindCachedResult("k", reader, default="d") == "d"
    assert reader.fScopesSeen == set() and reader._fMergedScopesSeen is None


def test_hit_replays_dependencies(cache):
    cache.StoreCachedResult("k", "value", computed())
    assert cache.FindCachedResult("k", None) == "value"
    top, reader = chain(1)
    assert cache.FindCachedResult("k", reader) == "value"
    assert top.fScopesSeen == reader.fScopesSeen == {F}
    assert top.fResolvedImports == {IMPORT}
    assert not reader.fIncomplete and not top.fIncomplete
    # Both replayed sets are interned: a second hit stops at the merge sets.
    reader.fScopesSeen.clear()
    cache.FindCachedResult("k", reader)
    assert reader.fScopesSeen == set()


def test_store_and_update_from_replayed_records(cache):
    deps, more = frozenset({F, scope("h")}), frozenset({G})
    sub = Ctx().SubContext()
    sub.UpdateScopesSeen(deps)
    sub.UpdateResolvedImports(frozenset({IMPORT}))
    result = ["r"]
    cache.StoreCachedResult("k", result, sub)
    reader = Ctx()
    assert cache.FindCachedResult("k", reader) is result
    assert (reader.fScopesSeen, reader.fResolvedImports) == (deps, {IMPORT})
    later = Ctx().SubContext()
    later.UpdateScopesSeen(more)
    later.UpdateResolvedImports(frozenset({("b", "c", None)}))
    assert cache.UpdateCachedResult("k", result, later)
    reader = Ctx()
    cache.FindCachedResult("k", reader)
    assert reader.fScopesSeen == deps | more
    assert reader.fResolvedImports == {IMPORT, ("b", "c", None)}


@pytest.mark.parametrize("own_reason, expected", [
    (None, Ctx.kMissingImportStar),
    (Ctx.kCannotScan, Ctx.kCannotScan),
])
def test_hit_replays_reason(cache, own_reason, expected):
    cache.StoreCachedResult("k", 1, computed(reason=Ctx.kMissingImportStar))
    top, reader = chain(1)
    if own_reason:
        reader.fIncomplete, reader.fReasonIncomplete = True, own_reason
    cache.FindCachedResult("k", reader)
    assert reader.fReasonIncomplete == expected
    assert top.fReasonIncomplete == (None if own_reason else expected)


@pytest.mark.parametrize("reason", [Ctx.kRecursiveInference, Ctx.kCannotScan])
def test_accidental_incompleteness_not_stored(cache, reason):
    cache.StoreCachedResult("k", "old", computed())
    cache.StoreCachedResult("k", "new", computed(reason=reason))
    assert cache.FindCachedResult("k", None) is None     # the older entry went too


@pytest.mark.parametrize("reason", [Ctx.kTooManyTerms, Ctx.kMissingImportStar,
                                    Ctx.kUnresolvedBaseClass])
def test_lasting_incompleteness_stored_with_reason(cache, reason):
    cache.StoreCachedResult("k", "v", computed(reason=reason))
    reader = Ctx()
    assert cache.FindCachedResult("k", reader) == "v" and reader.fReasonIncomplete == reason


@pytest.mark.parametrize("elapsed, stored", [(0.2, False), (0.3, True)])
def test_out_of_time_half_budget(cache, clock, elapsed, stored):
    sub = Ctx().SubContext()
    clock.now += elapsed
    sub._Abandon()
    cache.StoreCachedResult("k", "v", sub)
    reader = Ctx()
    assert (cache.FindCachedResult("k", reader) == "v") is stored
    if stored:
        assert reader.fReasonIncomplete == Ctx.kOutOfTime and not reader.abandoned


def test_replayed_out_of_time_stops_at_isolated(cache, clock):
    sub = Ctx().SubContext()
    clock.now += 0.4
    sub._Abandon()
    cache.StoreCachedResult("k", "v", sub)
    top = Ctx()
    reader = top.SubContext(isolated=True)
    cache.FindCachedResult("k", reader)
    assert reader.fReasonIncomplete == Ctx.kOutOfTime and not top.fIncomplete
    assert not reader.OutOfTime()            # its own deadline still decides


def test_imports_interned(cache):
    cache.StoreCachedResult("none", 1, computed(imports=()))
    cache.StoreCachedResult("a", 2, computed(imports=[IMPORT]))
    cache.StoreCachedResult("b", 3, computed(imports=[IMPORT]))
    readers = [Ctx() for _ in range(3)]
    for key, r in zip(("none", "a", "b"), readers):
        cache.FindCachedResult(key, r)
    assert readers[0]._fMergedResolvedImports is None      # the shared empty set
    (a,), (b,) = readers[1]._fMergedResolvedImports, readers[2]._fMergedResolvedImports
    assert a is b and cache._fInternedImports == {a: a}
    cache.StoreCachedResult("e", 4, Ctx())
    assert len(cache._fInternedImports) == 1


def test_intern_table_cleared_past_limit(cache, monkeypatch):
    monkeypatch.setattr(deducectx, "kMaxInternedImports", 2)
    for i in range(3):
        cache.StoreCachedResult(i, i, computed(imports=[("a", str(i), None)]))
    assert len(cache._fInternedImports) == 3
    cache.StoreCachedResult("next", 0, computed(imports=[("a", "z", None)]))
    assert list(cache._fInternedImports) == [frozenset({("a", "z", None)})]


def test_ignore_scopes_seen(cache):
    cache.StoreCachedResult("k", "v", computed(reason=Ctx.kTooManyTerms),
                            ignore_scopes_seen=True)
    reader = Ctx()
    assert cache.FindCachedResult("k", reader) == "v"
    assert reader.fScopesSeen == set() and reader.fResolvedImports == set()
    assert reader.fReasonIncomplete == Ctx.kTooManyTerms


def test_update_cached_result(cache):
    result = ["r"]
    cache.StoreCachedResult("k", result, computed())
    assert not cache.UpdateCachedResult("k", ["r"], computed(scopes=[G]))   # another object
    assert not cache.UpdateCachedResult("gone", result, computed())
    assert not cache.UpdateCachedResult("k", result, computed(reason=Ctx.kCannotScan))
    assert cache.UpdateCachedResult("k", result, computed(scopes=[G], imports=[("b", "c", None)],
                                                          reason=Ctx.kTooManyTerms))
    reader = Ctx()
    assert cache.FindCachedResult("k", reader) is result
    assert reader.fScopesSeen == {F, G} and reader.fResolvedImports == {IMPORT, ("b", "c", None)}
    assert reader.fReasonIncomplete == Ctx.kTooManyTerms
    # An entry with a reason keeps it.
    assert cache.UpdateCachedResult("k", result, computed(reason=Ctx.kMissingImportStar))
    reader = Ctx()
    cache.FindCachedResult("k", reader)
    assert reader.fReasonIncomplete == Ctx.kTooManyTerms


def test_clear(cache):
    cache.StoreCachedResult("k", 1, computed())
    cache.Clear()
    assert cache.FindCachedResult("k", None) is None and cache._fInternedImports == {}
    cache.StoreCachedResult("k", 2, computed())
    assert cache.FindCachedResult("k", None) == 2


def test_scope_change_drops_entry(cache):
    cache.StoreCachedResult("k", 1, computed(scopes=[F]))
    cache.StoreCachedResult("other", 2, computed(scopes=[G]))
    cache._fScopeDependentCache.InvalidateScopes(F.loc, {F.name}, None)
    assert cache.FindCachedResult("k", None) is None
    assert cache.FindCachedResult("other", None) == 2


@pytest.mark.parametrize("call", [
    lambda c: c.FindCachedResult("k", "ctx"),
    lambda c: c.StoreCachedResult("k", 1, None),
    lambda c: c.StoreCachedResult("k", 1, object()),
    lambda c: c.UpdateCachedResult("k", 1, None),
])
def test_context_arguments_checked(cache, call):
    with pytest.raises(TypeError):
        call(cache)


def test_destroy(cache):
    wrapped = cache._fScopeDependentCache
    cache.destroy()
    assert cache.destroyed()
    assert type(wrapped) is scoperec.CScopeDependantCache


def test_attributes_read_only(cache):
    with pytest.raises(AttributeError):
        cache._fInternedImports = {}
    with pytest.raises(AttributeError):
        cache._fScopeDependentCache = None


def cache_workload(c):
    for i in range(5):
        c.StoreCachedResult(i, [i], computed(imports=[("a", str(i % 2), None)]))
        c.FindCachedResult(i, Ctx())
        c.UpdateCachedResult(i, None, computed())
    c.Clear()


def test_no_leak(cache):
    # One cache for every run: making and destroying the wrapped cache is measured
    # with that cache's own tests.
    def workload():
        cache_workload(cache)
    if leakcheck.counts_references(deducectx):
        assert leakcheck.reference_growth(workload, 200) < 100
    else:
        assert leakcheck.memory_growth(workload, 200) < 20000


def test_no_leak_over_construction():
    def workload():
        deducectx.CContextAwareCache("leak", 10).destroy()
    if leakcheck.counts_references(deducectx):
        # The wrapped cache's signal connections leave a little behind per cache.
        assert leakcheck.reference_growth(workload, 200) < 400
    else:
        assert leakcheck.memory_growth(workload, 200) < 60000


def test_made_without_constructor():
    c = deducectx.CContextAwareCache.__new__(deducectx.CContextAwareCache)
    with pytest.raises(TypeError, match="CScopeDependantCache"):
        c.FindCachedResult("k", None)
    with pytest.raises(TypeError):
        c.StoreCachedResult("k", 1, Ctx())


@pytest.mark.parametrize("name", ["_InternImports", "_DontStoreIncomplete"])
def test_c_only_operations(cache, name):
    import _deducectx_probe as probe
    assert not hasattr(cache, name)
    if name == "_InternImports":
        assert probe.cache_slot(name, cache, set()) is EMPTY
        first = probe.cache_slot(name, cache, {IMPORT})
        assert probe.cache_slot(name, cache, frozenset({IMPORT})) is first
    else:
        for reason, refused in [(None, False), (Ctx.kCannotScan, True),
                                (Ctx.kRecursiveInference, True), (Ctx.kTooManyTerms, False)]:
            assert probe.cache_slot(name, cache, computed(reason=reason)) is refused


def test_slots_through_the_table(cache):
    import _deducectx_probe as probe
    reader = Ctx()
    result = ["v"]
    probe.cache_slot("StoreCachedResult", cache, "k", result, computed())
    assert probe.cache_slot("FindCachedResult", cache, "k", reader) is result
    assert reader.fScopesSeen == {F}
    assert probe.cache_slot("UpdateCachedResult", cache, "k", ["v"], computed()) is False
    assert probe.cache_slot("UpdateCachedResult", cache, "k", result, computed()) is True
    probe.cache_slot("Clear", cache)
    assert probe.cache_slot("FindCachedResult", cache, "k", None) is None
    assert probe.cache_slot("destroyed", cache) is False
    probe.cache_slot("_destroy_impl", cache)


# Stores from a context whose records are still only replayed frozen sets.

SIX = [scope(f"s{i}") for i in range(6)]


def stored(cache, key):
    """The dependency set and the interned imports stored for `key`."""
    (_, _, imports), deps = cache._fScopeDependentCache.LookupInCache(key)
    return deps, imports


def emptied(record):
    """Fills then empties the record in place: its table keeps a deleted slot."""
    record.add(99)
    record.discard(99)


# Ints hash to themselves, so these sets' layouts are fixed: the six were filled one by
# one into a wider table than a copy's, and the three are laid out apart from a copy
# only when merged into a record that kept a deleted slot.
@pytest.mark.parametrize("prepare, imports", [
    (None, frozenset([3, 19, 5, 21, 8, 24])),
    (emptied, frozenset([3, 19, 5])),
])
def test_replayed_sets_stored_as_the_merged_records_would_be(prepare, imports):
    scopes = frozenset(SIX)
    got = []
    for merge_first in (False, True):
        c = deducectx.CContextAwareCache("test", 100)
        sub = Ctx().SubContext()
        if prepare:
            prepare(sub.fResolvedImports)
        sub.UpdateScopesSeen(scopes)
        sub.UpdateResolvedImports(imports)
        if merge_first:
            assert sub.fScopesSeen == scopes and sub.fResolvedImports == imports
        c.StoreCachedResult("k", 1, sub)
        deps, interned = stored(c, "k")
        assert deps is not scopes and interned is not imports
        assert deps == scopes and interned == imports
        got.append((list(deps), list(interned)))
        c.destroy()
    assert got[0] == got[1]
    if prepare is None:
        assert got[0][1] != list(imports)


def test_replayed_sets_store_the_held_sets_and_stay_parked(cache):
    cache.StoreCachedResult("a", 1, computed(scopes=SIX, imports=[IMPORT, ("b.py", "re", None)]))
    deps, imports = stored(cache, "a")
    reader = Ctx().SubContext()
    assert cache.FindCachedResult("a", reader) == 1
    cache.StoreCachedResult("b", 2, reader)
    again, interned = stored(cache, "b")
    assert again is deps and interned is imports
    # Reading the records merges the parked sets now and drops the context's hold.
    held = sys.getrefcount(deps), sys.getrefcount(imports)
    assert reader.fScopesSeen == deps and reader.fResolvedImports == imports
    assert (sys.getrefcount(deps), sys.getrefcount(imports)) == (held[0] - 1, held[1] - 1)
