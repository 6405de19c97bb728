"""Incomplete reasons and isolation: marking, the term walks, clearing, isolation
counts, and a property test over random sequences of context operations."""
import random

import pytest

from deducectx_support import LOC, Ctx, chain, scope, term

CANNOT_SCAN = Ctx.kCannotScan
STAR = Ctx.kMissingImportStar


def states(ctxs):
    return [(c.fIncomplete, c.fReasonIncomplete) for c in ctxs]


@pytest.mark.parametrize("stop, expected", [
    (True, [(False, None), (True, CANNOT_SCAN), (True, CANNOT_SCAN), (True, CANNOT_SCAN)]),
    (False, [(True, CANNOT_SCAN)] * 4),
])
def test_mark_stops_at_isolated(stop, expected):
    top = Ctx()
    grand = top.SubContext(isolated=True)
    parent = grand.SubContext()
    sub = parent.SubContext()
    sub.MarkAsIncomplete(CANNOT_SCAN, stop)
    assert states([top, grand, parent, sub]) == expected


def test_second_mark():
    top, sub = chain(1)
    sub.MarkAsIncomplete(STAR)
    top.fIncomplete, top.fReasonIncomplete = False, None
    sub.MarkAsIncomplete(CANNOT_SCAN)          # sub already incomplete: nothing happens
    assert states([top, sub]) == [(False, None), (True, STAR)]
    sub.MarkAsIncomplete(CANNOT_SCAN, stop_at_isolated=False)
    assert states([top, sub]) == [(True, CANNOT_SCAN), (True, STAR)]


def test_mark_with_none_reason():
    ctx = Ctx()
    ctx.MarkAsIncomplete(None)
    assert states([ctx]) == [(True, None)]


def test_unresolved_base_class():
    top, sub = chain(1)
    sub.MarkIncompleteForUnresolvedBaseClass()
    assert states([top, sub]) == [(True, "unresolved-base-class")] * 2


def resolving_chain(*names, isolated_at=None):
    """A chain whose ctx i resolves names[i] (None: no whole expression)."""
    ctxs = [Ctx()]
    for i, name in enumerate(names):
        if i:
            ctxs.append(ctxs[-1].SubContext(isolated=(i == isolated_at)))
        if name:
            ctxs[-1].SetWholeExpr(term(name), True)
    return ctxs


def test_recursive_inference_found(capsys):
    a, b = resolving_chain("a", "b")
    b.MarkIncompleteForRecursiveInference(term("a"))
    assert states([a, b]) == [(False, None), (True, "recursive-inference")]
    assert capsys.readouterr().out == ""


def test_recursive_inference_not_found(capsys):
    ctxs = resolving_chain("a", "b", "c")
    ctxs[0].MarkAsIncomplete(STAR)
    ctxs[2].MarkIncompleteForRecursiveInference(term("zz"))
    assert states(ctxs) == [(True, "recursive-inference")] * 3   # replaces the earlier reason
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "Unable to find whole expression"
    assert [line.split(":")[0] for line in lines[1:]] == ["  0", "  1", "  2"]


def test_recursive_inference_stops_at_isolated(capsys):
    ctxs = resolving_chain("a", "b", "c", isolated_at=1)
    ctxs[2].MarkIncompleteForRecursiveInference(term("a"))
    assert states(ctxs) == [(False, None)] + [(True, "recursive-inference")] * 2
    assert capsys.readouterr().out.startswith("Unable to find whole expression\n")


def test_too_many_terms(capsys):
    ctxs = resolving_chain("a", "b", "c")
    ctxs[1].MarkAsIncomplete(STAR)
    ctxs[2].MarkIncompleteForTooManyTerms()
    assert states(ctxs) == [(True, STAR), (True, "too-many-terms"), (True, "too-many-terms")]
    assert capsys.readouterr().out == ""


def test_too_many_terms_without_whole_expressions(capsys):
    ctxs = chain(2)
    ctxs[2].MarkIncompleteForTooManyTerms()
    assert states(ctxs) == [(False, None)] * 3   # stops at the first ctx without one
    assert capsys.readouterr().out == ""


class NeverEqual(type(term("x"))):
    """A term equal to nothing, not even itself: the walk cannot find it."""

    def __eq__(self, other):
        return False

    __hash__ = type(term("x")).__hash__


def test_too_many_terms_top_not_found(capsys):
    top, sub = chain(1)
    top.SetWholeExpr(NeverEqual(LOC, "", "a"), False)
    sub.MarkIncompleteForTooManyTerms()
    assert states([top, sub]) == [(True, "too-many-terms")] * 2
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "Unable to find top of ctx stack" and len(lines) == 3


def test_clear_incomplete():
    top = Ctx()
    iso = top.SubContext()
    iso.StartIsolating(STAR)
    mid = iso.SubContext()
    sub = mid.SubContext()
    top.MarkAsIncomplete(CANNOT_SCAN)
    sub.MarkAsIncomplete(STAR)
    assert states([top, iso, mid, sub]) == [(True, CANNOT_SCAN), (True, STAR), (True, STAR),
                                            (True, STAR)]
    sub.ClearIncomplete()       # clears up to and including the ctx isolated from it
    assert states([top, iso, mid, sub]) == [(True, CANNOT_SCAN)] + [(False, None)] * 3


def test_clear_incomplete_without_reason():
    ctx = Ctx()
    ctx.MarkAsIncomplete(None)
    ctx.ClearIncomplete()
    assert states([ctx]) == [(True, None)]


def test_clear_out_of_time_is_refused():
    ctx = Ctx(0.0)
    ctx.OutOfTime()
    with pytest.raises(AssertionError):
        ctx.ClearIncomplete()
    assert ctx.fIncomplete


def test_clear_out_of_time_without_checks(fresh):
    r = fresh("from pysource import deducectx as d\n"
              "c = d.CInferContext(0.0); c.OutOfTime(); c.ClearIncomplete()\n"
              "print(c.fIncomplete, c.fReasonIncomplete)", "-O")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "False None\n"


@pytest.mark.parametrize("setup, reason, expected", [
    ("plain", None, False),
    ("created", None, True),
    ("created", "anything", True),
    ("start r", None, True),
    ("start r", "r", True),
    ("start r", "s", False),
    ("created+start r", "s", False),   # the dict now lists the reasons
])
def test_isolated(setup, reason, expected):
    ctx = Ctx(isolated=setup.startswith("created"))
    if "start r" in setup:
        ctx.StartIsolating("r")
    assert ctx._CInferContext__Isolated(reason) is expected


def test_isolation_counts():
    ctx = Ctx()
    ctx.StartIsolating("r")
    ctx.StartIsolating("r")
    ctx.EndIsolating("r")
    assert ctx._fIsolatedCount == 1 and ctx._fIsolatedFromReasons == {"r": 1}
    assert ctx._CInferContext__Isolated("r")
    ctx.EndIsolating("other")          # not a key: only the count changes
    assert ctx._fIsolatedCount == 0 and ctx._fIsolatedFromReasons == {"r": 1}
    ctx.EndIsolating("r")              # nothing guards the count against going below 0
    assert ctx._fIsolatedCount == -1 and ctx._fIsolatedFromReasons is None


@pytest.mark.parametrize("reasons, ended, left", [
    (["reason", "other"], "reason", {"other": 1}),
    (["reason", "other"], "other", {"reason": 1}),
    (["reason", "reason"], "reason", {"reason": 1}),
    (["reason"], "".join(["rea", "son"]), None),     # equal, not the same object
])
def test_end_isolating_leaves_reasons(reasons, ended, left):
    ctx = Ctx()
    for reason in reasons:
        ctx.StartIsolating(reason)
    ctx.EndIsolating(ended)
    assert ctx._fIsolatedFromReasons == left
    assert ctx._fIsolatedCount == len(reasons) - 1


def test_end_isolating_counts_down_an_equal_count():
    ctx = Ctx()
    ctx.StartIsolating("r")
    ctx._fIsolatedFromReasons = {"r": True}     # equals one, but is not the stored one
    ctx.EndIsolating("r")
    assert ctx._fIsolatedFromReasons is None


@pytest.mark.parametrize("propagate, parent_state", [
    (True, (True, STAR)),
    (False, (False, None)),
])
def test_end_isolating_propagates(propagate, parent_state):
    top, sub = chain(1)
    sub.StartIsolating(STAR)
    sub.MarkAsIncomplete(STAR)
    assert states([top]) == [(False, None)]
    sub.EndIsolating(STAR, propagate)
    assert states([top]) == [parent_state]


def test_end_isolating_keeps_parent_reason():
    top, sub = chain(1)
    top.MarkAsIncomplete(CANNOT_SCAN)
    sub.StartIsolating(STAR)
    sub.MarkAsIncomplete(STAR)
    sub.EndIsolating(STAR)
    assert states([top]) == [(True, CANNOT_SCAN)]


def test_isolated_ignoring_term_looked_for():
    top = Ctx(fTermsLookedFor=[term("a")])
    iso = top.SubContext(isolated=True)
    assert iso.fTermsLookedFor == set()
    assert iso.IsolatedIgnoringTermLookedFor(term("a"))
    assert not iso.IsolatedIgnoringTermLookedFor(term("b"))
    top.Done()
    with pytest.raises(TypeError):
        iso.IsolatedIgnoringTermLookedFor(term("b"))


def test_unhashable_reason():
    ctx = Ctx()
    ctx.StartIsolating("r")
    with pytest.raises(TypeError):
        ctx._CInferContext__Isolated([])
    with pytest.raises(TypeError):
        ctx.SubContext().MarkAsIncomplete([])


# ---------------------------------------------------------------------------
# Random sequences of operations, checked against the invariants the contexts keep.

def ancestors(ctx):
    while ctx.fParentCtx is not None:
        ctx = ctx.fParentCtx
        yield ctx


def check_invariants(live):
    for ctx in live:
        if not ctx.fIncomplete:
            assert ctx.fReasonIncomplete is None
        parent = ctx.fParentCtx
        if parent is not None:
            assert ctx.fScopesSeen <= parent.fScopesSeen
            assert ctx.fResolvedImports <= parent.fResolvedImports


@pytest.mark.parametrize("seed", range(40))
def test_random_operations(seed):
    rng = random.Random(seed)
    scopes = [scope(n) for n in ("", "f", "C", "C.m", "C[int]")]
    reasons = [STAR, CANNOT_SCAN, Ctx.kUnresolvedBaseClass]
    live = [Ctx()]
    isolations = {}
    for _ in range(60):
        ctx = rng.choice(live)
        op = rng.randrange(9)
        if op == 0 and len(live) < 12:
            live.append(ctx.SubContext(isolated=rng.random() < 0.3))
        elif op == 1:
            ctx.AddScopeToScopesSeen(rng.choice(scopes))
        elif op == 2:
            picked = rng.sample(scopes, 2)
            ctx.UpdateScopesSeen(frozenset(picked) if rng.random() < 0.5 else set(picked))
        elif op == 3:
            ctx.AddResolvedImport("a", rng.choice("xyz"), rng.choice([None, "b"]))
        elif op == 4:
            ctx.UpdateResolvedImports(frozenset({("a", "q", None)}))
        elif op == 5:
            reason = rng.choice(reasons)
            was_complete = not ctx.fIncomplete
            ctx.MarkAsIncomplete(reason)
            assert ctx.fIncomplete
            for up in ancestors(ctx) if was_complete else ():
                # Marks reach every ancestor up to the first one isolated from the reason.
                if ctx._CInferContext__Isolated(reason):
                    break
                assert up.fIncomplete
                if up._CInferContext__Isolated(reason):
                    break
        elif op == 6:
            reason = rng.choice(reasons)
            ctx.StartIsolating(reason)
            isolations.setdefault(id(ctx), []).append(reason)
        elif op == 7 and isolations.get(id(ctx)):
            ctx.EndIsolating(isolations[id(ctx)].pop())
        elif op == 8 and ctx.fReasonIncomplete != Ctx.kOutOfTime:
            ctx.ClearIncomplete()
        check_invariants(live)
    # Out-of-time reaches every ancestor, whatever the isolation.
    leaf = rng.choice(live)
    leaf._Abandon()
    assert all(c.fIncomplete and c.abandoned for c in [leaf, *ancestors(leaf)])
    check_invariants(live)
    for ctx in reversed(live):
        ctx.Done()
    assert all(c.fScopesSeen is None for c in live)
