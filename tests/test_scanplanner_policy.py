"""pysource.scanplanner._CDerivedRefinementPolicy: how many re-marks of a derived scan
and argument refreshes of a scope it allows per location, and what it tallies into the
debug statistics."""
import pytest

from pysource import scanplanner, scoperec, symrec
from zirkbase import location

A = location.CreateFromUrl("file:///proj/a.py")
B = location.CreateFromUrl("file:///proj/b.py")
INST = "C|0|:"  # an instance pseudo-scope of class C


def key(for_name, scan=":derived", scanned_name=None, loc=A, scanned_loc=None):
    for_scope = symrec.Scope(loc, for_name)
    scanned = symrec.Scope(scanned_loc or loc, for_name if scanned_name is None else scanned_name)
    return scoperec.CScopeRecKey(for_scope, scan, scanned)


@pytest.fixture
def policy():
    return scanplanner._CDerivedRefinementPolicy()


@pytest.fixture
def stats():
    counts = {}
    scanplanner._DbgSetRefineStats(counts)
    yield counts
    scanplanner._DbgSetRefineStats(None)


def answers(ask, k, times):
    return [ask(k) for _ in range(times)]


def test_is_a_facts_cache_policy(policy):
    assert isinstance(policy, scoperec.CDerivedRefinementPolicy)
    assert policy._fCountsForLoc == {} and policy._fArgRefreshCountsForLoc == {}


@pytest.mark.parametrize("for_name, expected", [
    ("f", [True, False, False]),
    (INST, [True, True, False]),
])
def test_mark_caps(policy, for_name, expected):
    assert answers(policy.AllowMark, key(for_name, scanned_name="g"), 3) == expected


def test_arg_refresh_cap(policy):
    assert answers(policy.AllowArgRefresh, key("f"), 5) == [True] * 4 + [False]


@pytest.mark.parametrize("other", [
    key("f", scan=":other"), key("f", scanned_name="h"), key("f", loc=B),
])
def test_counts_are_kept_apart(policy, other):
    assert policy.AllowMark(key("f")) and not policy.AllowMark(key("f"))
    assert policy.AllowMark(other)


def test_keys_differing_in_for_scope_share_one_count(policy):
    assert policy.AllowMark(key("f", scanned_name="s"))
    assert policy.AllowMark(key(INST, scanned_name="s"))
    assert not policy.AllowMark(key("g", scanned_name="s"))
    assert not policy.AllowMark(key(INST, scanned_name="s"))


def test_counts_are_filed_under_the_scanned_scopes_location(policy):
    k = key("f", loc=A, scanned_loc=B)
    assert policy.AllowMark(k)
    assert list(policy._fCountsForLoc) == [B]
    assert policy._fCountsForLoc[B] == {(k.scanned_scope, ":derived"): 1}
    policy.ClearForLoc(A)
    assert not policy.AllowMark(k)
    policy.ClearForLoc(B)
    assert policy.AllowMark(k)


def test_a_denied_request_leaves_the_count_and_makes_the_inner_dict(policy):
    k = key("f")
    policy.AllowMark(k)
    policy.AllowMark(k)
    assert policy._fCountsForLoc[A] == {(k.scanned_scope, ":derived"): 1}


@pytest.mark.parametrize("clear", [lambda p: p.ClearForLoc(A), lambda p: p.Clear(),
                                   lambda p: p.ClearForLoc(loc=A)])
def test_clearing_allows_again(policy, clear):
    for ask in (policy.AllowMark, policy.AllowArgRefresh):
        while ask(key("f")):
            pass
    assert clear(policy) is None
    assert policy.AllowMark(key("f")) and policy.AllowArgRefresh(key("f"))


def test_clearing_nothing_is_no_error(policy):
    policy.ClearForLoc(B)
    policy.ClearForLoc(None)
    policy.Clear()
    assert policy._fCountsForLoc == {}


def test_mark_statistics(policy, stats):
    first, second = key("f"), key("g")
    assert policy.AllowMark(first) and policy.AllowMark(second)
    assert not policy.AllowMark(first)
    assert stats == {"allow-other": 2, "deny-other": 1,
                     "deny-pairs-other": {(first.scanned_scope, ":derived")}}


def test_instance_statistics(policy, stats):
    k = key(INST, scanned_name="s")
    answers(policy.AllowMark, k, 4)
    assert stats == {"allow-instance": 2, "deny-instance": 2,
                     "deny-pairs-instance": {(k.scanned_scope, ":derived")},
                     "deny-inst-scopes": {INST: 2}}


def test_arg_refresh_statistics(policy, stats):
    k = key("f")
    answers(policy.AllowArgRefresh, k, 6)
    assert stats == {"allow-argrefresh": 4, "deny-argrefresh": 2,
                     "deny-argrefresh-pairs": {(k.for_scope, ":derived")}}


def test_without_statistics_the_answers_are_the_same(policy):
    assert answers(policy.AllowMark, key("f"), 2) == [True, False]


def test_a_statistics_object_without_get_fails_after_counting(policy):
    scanplanner._DbgSetRefineStats(42)
    try:
        with pytest.raises(AttributeError):
            policy.AllowMark(key("f"))
    finally:
        scanplanner._DbgSetRefineStats(None)
    assert not policy.AllowMark(key("f"))


@pytest.mark.parametrize("bad", [None, object(), "key"])
def test_keys_without_their_fields_raise(policy, bad):
    for ask in (policy.AllowMark, policy.AllowArgRefresh):
        with pytest.raises(AttributeError):
            ask(bad)


@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"x": 1})])
def test_constructor_takes_no_arguments(args, kwargs):
    with pytest.raises(TypeError):
        scanplanner._CDerivedRefinementPolicy(*args, **kwargs)

