"""The scope-dependent cache under hostile callers: Python code that runs inside its
operations (key hashes, signal handlers) and calls it again, keys that raise, junk
dependency sets.  Every operation completes or refuses with RuntimeError, and the
cache's own consistency check never fails.  Each case runs in its own interpreter
under a time limit."""
import pytest

import hostile_reentry

COMMON = """
import random, signal, sys, time
from pysource import scoperec, symrec
from zirkbase import location, timeout
LOCS = [location.CreateFromPath("/hc/%s.py" % n) for n in "ab"]
SCOPES = [symrec.Scope(l, n) for l in LOCS for n in ("", "f", "C")] + \\
    [symrec.WildcardScope(l) for l in LOCS]

def checked(cache):
    # Storing runs the cache's own check before and after; the index must then
    # answer exactly what the entries depend on.
    cache.AddToCache("probe", 0, [])
    for loc in LOCS:
        expect = {k for k, (_, deps) in cache._fCache.items()
                  if any(s.loc == loc for s in deps)}
        assert cache.GetDependentKeys(loc, None) == expect
    return True

from hostile_reentry import sometimes_again

def make(size=-1):
    c = scoperec.CScopeDependantCache("c", size, False)
    c._fEnableValidityChecks = True
    return c
"""


def run_isolated(code):
    return hostile_reentry.run_isolated(COMMON + code)


# Python code inside an operation calls the cache again: a key's hash (which the
# cache and its recency dictionary compute mid-update) runs `inner` once armed.
REENTER = """
class K:
    inner = None
    def __init__(self, n):
        self.n = n
    def __hash__(self):
        inner, K.inner = K.inner, None
        if inner is not None:
            inner()
        return hash(self.n)
    def __eq__(self, other):
        return isinstance(other, K) and other.n == self.n
    def __repr__(self):
        return "K(%d)" % self.n

c = make()
keys = [K(i) for i in range(6)]
for i, k in enumerate(keys):
    c.AddToCache(k, i, [SCOPES[i % 3]])
K.inner = lambda: {inner}
try:
    {outer}
    print("done")
except RuntimeError as e:
    assert "refused while the cache is being updated" in str(e), e
    print("refused")
print(K.inner is None, checked(c))
"""

OUTER = [
    "c.AddToCache(keys[1], 'new', [SCOPES[0]])",
    "c.AddToCache(K(10), 'new', [SCOPES[1]])",
    "c.RemoveFromCache(keys[2])",
    "c.InvalidateScopes(LOCS[0], {'*'}, set())",
    "c.InvalidateScopes(LOCS[0], {'f'}, set())",
    "c.Trim(2)",
    "c.GetDependentKeys(LOCS[0], None)",
    "c.LookupInCache(keys[3])",
]
INNER = [
    "c.Clear()",
    "c.AddToCache(K(20), 1, [SCOPES[0]])",
    "c.RemoveFromCache(keys[0])",
    "c.InvalidateScopes(LOCS[0], {'*'}, None)",
    "c.Trim(1)",
    "c.GetDependentKeys(LOCS[0], None)",
    "c.LookupInCache(keys[4])",
]


@pytest.mark.parametrize("inner", INNER)
@pytest.mark.parametrize("outer", OUTER)
def test_a_call_back_into_the_cache_mid_operation(outer, inner):
    out = run_isolated(REENTER.replace("{inner}", inner).replace("{outer}", outer))
    assert out[0] in ("done", "refused") and out[1:] == ["True", "True"]


# A clear or an invalidation from Python code inside an update is not refused, which
# would leave entries that are no longer true: once the update ends, no entry from
# before it that the invalidation covers is left.
STALE_AFTER = {
    "c.Clear()": "[k for k in before if k in c._fCache]",
    "c.InvalidateScopes(LOCS[0], {'*'}, None)":
        "[k for k in before if k in c._fCache and any(s.loc == LOCS[0] for s in c._fCache[k][1])]",
}


@pytest.mark.parametrize("inner", STALE_AFTER)
@pytest.mark.parametrize("outer", OUTER[:6])
def test_a_clear_or_invalidation_mid_update_is_not_lost(outer, inner):
    out = run_isolated(REENTER.replace("{inner}", inner).replace("{outer}", outer).replace(
        "K.inner = lambda", "before = [k for k in keys if k != keys[1]]\nK.inner = lambda") + """
print(%s == [])
""" % STALE_AFTER[inner])
    assert out == ["done", "True", "True", "True"], out


def test_signal_handlers_calling_the_cache_mid_operation():
    out = run_isolated("""
rnd = random.Random(7)
class K:
    def __init__(self, n):
        self.n = n
    def __hash__(self):
        return hash(self.n) + sum(range(20)) * 0
    def __eq__(self, other):
        return isinstance(other, K) and other.n == self.n
KEYS = [K(i) for i in range(200)]
c = make(50)
def op():
    r, k = rnd.random(), rnd.choice(KEYS)
    if r < 0.4:
        c.AddToCache(k, r, rnd.sample(SCOPES, rnd.randint(0, 3)))
    elif r < 0.55:
        c.LookupInCache(k)
    elif r < 0.7:
        c.InvalidateScopes(rnd.choice(LOCS), {rnd.choice(["f", "C", "*"])}, None)
    elif r < 0.8:
        c.RemoveFromCache(k)
    elif r < 0.85:
        c.Trim()
    elif r < 0.95:
        c.GetDependentKeys(rnd.choice(LOCS), None)
    else:
        c.Clear()
refused = 0
def attempt():
    global refused
    try:
        op()
    except RuntimeError as e:
        assert "refused" in str(e), e
        refused += 1
signal.signal(signal.SIGALRM, lambda *a: attempt())
signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
end = time.time() + 1.5
while time.time() < end:
    attempt()
    timeout.Reset()
signal.setitimer(signal.ITIMER_REAL, 0, 0)
print(refused > 0, checked(c))
""")
    assert out == ["True", "True"]


# Random operations with keys that raise, junk and iterator dependency sets and
# absurd trim counts: every one answers or raises at once, and the check holds.
def test_random_operations_with_hostile_keys_and_arguments():
    out = run_isolated("""
rnd = random.Random(3)
class Bad:
    def __init__(self, n, mode):
        self.n, self.mode = n, mode
    def __hash__(self):
        if self.mode == "hash" and rnd.random() < 0.3:
            raise ValueError("hash")
        return hash(self.n)
    def __eq__(self, other):
        if self.mode == "eq" and rnd.random() < 0.3:
            raise ValueError("eq")
        return isinstance(other, Bad) and other.n == self.n
KEYS = ["k%d" % i for i in range(40)] + [Bad(i, m) for i in range(8) for m in ("hash", "eq", "")]
c = make(8)
def deps():
    return rnd.choice([lambda: [1, 2], lambda: iter(rnd.sample(SCOPES, 2)), lambda: None,
                       lambda: rnd.sample(SCOPES, rnd.randint(0, 3))])()
ops = [
    lambda: c.AddToCache(rnd.choice(KEYS), rnd.random(), deps()),
    lambda: c.RemoveFromCache(rnd.choice(KEYS)),
    lambda: c.LookupInCache(rnd.choice(KEYS)),
    lambda: c.InvalidateScopes(rnd.choice(LOCS), rnd.choice([{"*"}, {"f", "C"}, set()]), None),
    lambda: c.GetDependentKeys(rnd.choice(LOCS), None),
    lambda: c.Trim(rnd.choice([10**20, -10**20, 0, 3])),
    lambda: c.Clear(),
]
for i in range(20000):
    try:
        rnd.choice(ops)()
    except (ValueError, TypeError, OverflowError):
        pass
    if i % 500 == 0:
        timeout.Reset()
KEYS[:] = [k for k in KEYS if isinstance(k, str)]
c.Clear()
print(checked(c))
""")
    assert out == ["True"]


# A key whose hash keeps storing keys of the same dependencies while the listing walks
# their group: the walk covers what was stored when it began, and ends.
def test_dependent_keys_end_while_hashes_keep_storing():
    out = run_isolated("""
c = make()
made = [0]
armed = busy = False
class Growing:
    def __init__(self, n):
        self.n = n
    def __hash__(self):
        global busy
        if armed and not busy and made[0] < 20000:
            busy = True
            made[0] += 1
            c.AddToCache(Growing(1000 + made[0]), 0, [SCOPES[0]])
            busy = False
        return hash(self.n)
    def __eq__(self, other):
        return isinstance(other, Growing) and other.n == self.n
c._fEnableValidityChecks = False
for i in range(3):
    c.AddToCache(Growing(i), i, [SCOPES[0]])
armed = True
found = c.GetDependentKeys(LOCS[0], None)
print(made[0] < 100, len(found) <= 3 + made[0])
""")
    assert out == ["True", "True"]


# The cross-file index under handlers of its "needs-scan-keys-updated" that change it
# again: its key sets and their indexes by location keep agreeing.
def test_cross_file_index_with_handlers_that_change_it():
    out = run_isolated("""
import _scoperec_probe as probe
import scoperec_owner
rnd = random.Random(5)
LOCS3 = [location.CreateFromUrl("file:///hx%d.py" % i) for i in range(3)]
SC = [symrec.Scope(l, n) for l in LOCS3 for n in ("", "C", "f")]
KEYS = [scoperec.CScopeRecKey(s, n, t) for s in SC for n in (":p", ":d") for t in rnd.sample(SC, 2)]
cx = scoperec._CCrossFileData(None, 6)
probe.set_cross_file_owner(cx, scoperec_owner.Owner())
def op():
    r, k = rnd.random(), rnd.choice(KEYS)
    active = sorted(cx._DbgAllInfoKeys(), key=repr)
    if r < 0.3:
        cx.AddInfoKey(k)
    elif r < 0.45 and active:
        cx.RemoveInfoKey(rnd.choice(active))
    elif r < 0.6:
        cx.AddNeedsScanInfoKey(k)
    elif r < 0.7:
        cx.RemoveNeedsScanInfoKey(k)
    elif r < 0.8:
        cx.InvalidateForScannedLoc(rnd.choice(LOCS3), None, None)
    elif r < 0.85:
        cx.Clear()
    elif r < 0.95:
        cx.AddNeedsScanInfoKeySet(set(rnd.sample(KEYS, 3)))
    else:
        cx.RemoveInfoKeySet(set(rnd.sample(active, min(3, len(active)))))
cx.connect("needs-scan-keys-updated", lambda *args: sometimes_again(op, rnd))
def flat(d):
    return {k for per in d.values() for ks in per.values() for k in ks}
for i in range(20000):
    op()
    active, marked = cx._DbgAllInfoKeys(), cx._DbgAllNeedsScanInfoKeys()
    assert marked <= active, i
    assert flat(cx._fInfoKeysByScannedLoc) == active == flat(cx._fInfoKeysByForLoc), i
    assert flat(cx._fNeedsScanInfoKeyByScannedLoc) == marked, i
    assert flat(cx._fNeedsScanInfoKeyByForLoc) == marked, i
print("consistent")
""")
    assert out == ["consistent"]


# The record store's usage dictionary under "loc-added" and "loc-removed" handlers that
# change it again (a popped scope's values are still held while "loc-removed" runs):
# every scope it lists for a location holds values, and the signals alternate.
def test_usage_dictionary_with_handlers_that_change_it():
    out = run_isolated("""
rnd = random.Random(2)
LOCS3 = [location.CreateFromUrl("file:///hu%d.py" % i) for i in range(3)]
SC = [symrec.Scope(l, n) for l in LOCS3 for n in ("", "C", "f")]
KEYS = [scoperec.CScopeRecKey(s, n, s) for s in SC for n in (":p", ":d")]
u = scoperec._CKeyedUsageDictByLocScope()
announced = {}
def op():
    r, k = rnd.random(), rnd.choice(KEYS)
    if r < 0.35:
        u.SetValue(k, r)
    elif r < 0.55:
        u.DiscardValueForKey(k)
    elif r < 0.65:
        u.PopValueDictForScope(rnd.choice(SC))
    elif r < 0.75:
        u.RemoveValuesForLoc(rnd.choice(LOCS3))
    elif r < 0.85:
        if u.Length():
            u.PopLastItem()
    elif r < 0.9:
        u.Clear()
        announced.clear()
    else:
        u.GetValueForKey(k, r < 0.95)
def handler(added):
    def on(d, loc, *extra):
        assert announced.get(loc, False) != added, (added, loc)
        announced[loc] = added
        sometimes_again(op, rnd)
    return on
u.connect("loc-added", handler(True))
u.connect("loc-removed", handler(False))
for i in range(20000):
    op()
    for loc in LOCS3:
        scopes = u.GetScopesForLoc(loc)
        assert bool(scopes) == announced.get(loc, False), (i, loc)
        assert all(u.GetValueDictForScope(s) for s in scopes), (i, loc)
print("consistent")
""")
    assert out == ["consistent"]
