"""A reference model of the scope-dependent cache and a random driver that runs the
cache and the model side by side.  Used by the property tests, in the test process
and in a fresh interpreter under -O (where the cache's own consistency check must not
run), so it needs nothing of pytest."""
import collections
import random

from pysource import scoperec, symrec
from zirkbase import location, timeout

LOCS = [location.CreateFromPath("/model/%s.py" % name) for name in ("a", "b")]
NAMES = ["", "f", "f.g", "C", "C.m"]
# Every scope a dependency set draws from: the named scopes and each file's wildcard.
SCOPES = [symrec.Scope(loc, name) for loc in LOCS for name in NAMES] + \
    [symrec.WildcardScope(loc) for loc in LOCS]
KEYS = ["k%d" % i for i in range(12)]
TRIM_COUNT = 8


def edges_from_tables(cache):
    """_fLiveEdges as the tables say it must be."""
    return len(cache._fSerialForKey) + sum(len(d) for d in cache._fDepSetForGid.values())


def brute_dependents(entries, loc, scope_set):
    """The keys GetDependentKeys must answer, by scanning every entry."""
    if scope_set is None:
        return {k for k, (_, deps) in entries.items() if any(s.loc == loc for s in deps)}
    wanted = set(scope_set) | {symrec.WildcardScope(loc)}
    return {k for k, (_, deps) in entries.items() if deps & wanted}


class Model:
    """Entries in usage order, least recently used first."""

    def __init__(self):
        self.entries = collections.OrderedDict()

    def store(self, key, value, deps):
        self.entries[key] = (value, deps)
        self.entries.move_to_end(key)

    def touch(self, key):
        if key in self.entries:
            self.entries.move_to_end(key)

    def drop_where(self, test):
        for key in [k for k, (_, deps) in self.entries.items() if test(deps)]:
            del self.entries[key]

    def invalidate(self, loc, names, normalized):
        if "*" in names:
            self.drop_where(lambda deps: any(s.loc == loc for s in deps))
            return
        make = symrec.NormalizedScope if normalized else symrec.Scope
        scopes = {make(loc, n) for n in names}
        self.drop_where(lambda deps: deps & scopes)

    def trim(self, count):
        if count <= 0:
            count = TRIM_COUNT
        if len(self.entries) < count:
            return
        while len(self.entries) > 3 * count // 4:
            self.entries.popitem(last=False)


def random_names(rng, normalized):
    names = set(rng.sample(NAMES, rng.randint(0, 3)))
    if normalized:
        names = {symrec.Scope(LOCS[0], n).name for n in names}
    if rng.random() < 0.15:
        names.add("*")
    return names


def check(cache, model, rng):
    """The invariants the tables must keep, and every answer against the model."""
    assert cache._fLiveEdges == edges_from_tables(cache)
    assert 0 <= cache._fStaleEdges <= cache._fLiveEdges + scoperec.kMinStaleEdgesToCompact
    assert cache._fCache.keys() == list(reversed(model.entries))
    assert dict(cache._fCache.items()) == dict(model.entries)
    for loc in LOCS:
        subsets = [None, set(), set(rng.sample(SCOPES, 3)), {SCOPES[0]}]
        for scope_set in subsets:
            assert cache.GetDependentKeys(loc, scope_set) == \
                brute_dependents(model.entries, loc, scope_set), (loc, scope_set)


def step(cache, model, rng):
    op = rng.random()
    if op < 0.45:
        key = rng.choice(KEYS)
        value = rng.randint(0, 2)
        deps = frozenset(rng.sample(SCOPES, rng.randint(0, 4)))
        # Handed over as a list at times: the cache makes the frozen set itself.
        cache.AddToCache(key, value, list(deps) if rng.random() < 0.3 else deps)
        model.store(key, value, deps)
    elif op < 0.55:
        key = rng.choice(KEYS)
        cache.LookupInCache(key)
        model.touch(key)
    elif op < 0.62:
        key = rng.choice(KEYS)
        cache.RemoveFromCache(key)
        model.entries.pop(key, None)
    elif op < 0.77:
        loc = rng.choice(LOCS)
        normalized = rng.random() < 0.5
        names = random_names(rng, normalized)
        removed = set()
        before = set(model.entries)
        cache.InvalidateScopes(loc, names, removed, normalized)
        model.invalidate(loc, names, normalized)
        assert removed == before - set(model.entries)
    elif op < 0.85:
        changed = {loc: random_names(rng, True) for loc in rng.sample(LOCS, rng.randint(0, 2))}
        cache.InvalidateScopesInChangedDict(changed, None, True)
        for loc, names in changed.items():
            model.invalidate(loc, names, True)
    elif op < 0.92:
        count = rng.randint(-1, 14)
        cache.Trim(count)
        model.trim(count)
    elif op < 0.97:
        pending = cache._CScopeDependantCache__fIdleTrimTag is not None
        timeout.RunIdleTurn()
        if pending:
            model.trim(0)
    elif op < 0.985:
        # Enough changed re-stores of one key to force a compaction.
        key = rng.choice(KEYS)
        deps = frozenset(rng.sample(SCOPES, 2))
        cache.AddToCache(key, 100, deps)
        gids_before = max(cache._fDepSetForGid)
        # Up to the threshold unchecked (for speed), then the store that compacts.
        cache._fEnableValidityChecks = False
        value = 100
        while cache._fStaleEdges < cache._fLiveEdges + scoperec.kMinStaleEdgesToCompact:
            value = 201 - value
            cache.AddToCache(key, value, deps)
        cache._fEnableValidityChecks = True
        cache.AddToCache(key, "last", deps)
        model.store(key, "last", deps)
        assert cache._fStaleEdges == 0
        assert min(cache._fDepSetForGid) > gids_before  # rebuilt under new group ids
    else:
        cache.Clear()
        model.entries.clear()


def run(seed, steps):
    """Runs `steps` random operations on a fresh cache with its checks switched on;
    returns the number of steps run."""
    rng = random.Random(seed)
    timeout.Reset()
    cache = scoperec.CScopeDependantCache("model", TRIM_COUNT)
    cache._fEnableValidityChecks = True
    model = Model()
    try:
        for _ in range(steps):
            step(cache, model, rng)
            check(cache, model, rng)
    finally:
        cache.destroy()
        timeout.Reset()
    return steps
