"""The inference context: initialisation and deadlines, sub-contexts, release and the
free list, the whole expression, time checks and abandoning, the walks, the debug
switch and the attributes."""
import gc
import sys
import weakref

import pytest

from deducectx_support import (Clock, Ctx, c_double, c_object, chain, install_clock,
                               list_logger, scope, term)
from pysource import deducectx, manager

FREE_LIST = "_gUnusedInferContextImpl"


@pytest.fixture
def clock():
    c = Clock()
    restore = install_clock(c)
    yield c
    restore()


def free_list():
    return c_object(deducectx, FREE_LIST)


# ---------------------------------------------------------------------------
# Initialisation and deadlines.

@pytest.mark.parametrize("end_time, expected", [
    (-1.0, 1000.5),       # the default: start plus the budget
    (-42.0, 1000.5),      # any negative value
    (0.0, 0.0),           # an absolute time stays
    (1234.25, 1234.25),
])
def test_deadline(clock, end_time, expected):
    assert Ctx(end_time).end_time == expected


@pytest.fixture
def budget():
    """Sets the C-level time budget; the old one is put back after."""
    var = c_double("kMaxInferenceTime")
    old = var.value
    yield lambda value: setattr(var, "value", value)
    var.value = old


@pytest.mark.parametrize("seconds, expected", [
    (0.5, 1003.0),        # logging: the 3.0 s budget
    (2.5, 1003.0),
    (86400.0, 87400.0),   # a larger budget wins
])
def test_logging_deadline(clock, budget, seconds, expected):
    budget(seconds)
    logger, _ = list_logger()
    ctx = Ctx(logger=logger)
    assert ctx.fLoggingEnabled and ctx.end_time == expected
    assert Ctx(5.0, logger=logger).end_time == 5.0   # an explicit end time stays


def test_logging_budget_is_read_at_each_use(clock, monkeypatch):
    logger, _ = list_logger()
    monkeypatch.setattr(deducectx, "kLoggingInferenceTime", 7.0)
    assert Ctx(logger=logger).end_time == 1007.0
    monkeypatch.setattr(deducectx, "kLoggingInferenceTime", 0.1)  # smaller: not used
    assert Ctx(logger=logger).end_time == 1000.5


def test_init_fields(clock):
    a, b = term("a"), term("b")
    logger, _ = list_logger()
    logger.SetOutputFile(None)
    parent = Ctx()
    ctx = Ctx(10.0, [a], parent, logger, 1, "yes", 3, True, b)
    assert (ctx.end_time, ctx.fTermsLookedFor, ctx.fParentCtx, ctx.fLog) == (10.0, {a, b},
                                                                              parent, logger)
    assert (ctx.fIgnoreCache, ctx.fDontScan, ctx.fMaxTermsToLookFor) == (True, True, 3)
    assert (ctx._fIsolatedCount, ctx._fIsolatedFromReasons, ctx.fWholeExpr) == (1, None, b)
    assert not ctx.fLoggingEnabled and ctx.fLoggingPrefix == ""
    assert (ctx.fScopesSeen, ctx.fResolvedImports, ctx.fScopeStack) == (set(), set(), [])
    assert (ctx.fNeedsScan, ctx._fMergedScopesSeen, ctx._fMergedResolvedImports) == (None,) * 3
    assert (ctx._fCurrentSubTerm, ctx._fCurrentSubTermStepList) == (None, None)
    assert ctx._fResolutionStepList == [] and ctx._fStartTime == 1000.0
    assert not ctx.fIncomplete and ctx.fReasonIncomplete is None and not ctx.abandoned


def test_defaults():
    ctx = Ctx()
    assert ctx.fMaxTermsToLookFor == 16 and ctx.fTermsLookedFor == set()
    assert not (ctx.fIgnoreCache or ctx.fDontScan or ctx._fIsolatedCount)


_DEFAULT_READS = ("end_time", "fTermsLookedFor", "fParentCtx", "fIgnoreCache", "fDontScan",
                  "fMaxTermsToLookFor", "_fIsolatedCount", "fWholeExpr")


@pytest.mark.parametrize("given, field, value", [
    ({"end_time": 5.0}, "end_time", 5.0),
    ({"fTermsLookedFor": [term("a")]}, "fTermsLookedFor", {term("a")}),
    ({"ignore_cache": True}, "fIgnoreCache", True),
    ({"dont_scan": True}, "fDontScan", True),
    ({"max_terms_to_look_for": 3}, "fMaxTermsToLookFor", 3),
    ({"isolated": True}, "_fIsolatedCount", 1),
    ({"whole_expr": term("w")}, "fWholeExpr", term("w")),
])
def test_an_option_given_alone_leaves_the_others_at_their_defaults(clock, given, field, value):
    plain = Ctx()
    ctx = Ctx(**given)
    expected = {name: getattr(plain, name) for name in _DEFAULT_READS}
    expected[field] = value
    if field == "fWholeExpr":  # the whole expression is also a term looked for
        expected["fTermsLookedFor"] = {value}
    assert {name: getattr(ctx, name) for name in _DEFAULT_READS} == expected


def test_allocation_alone_leaves_fields_empty():
    ctx = Ctx.__new__(Ctx)
    assert (ctx.fScopesSeen, ctx.fLog, ctx.fLoggingPrefix) == (None, None, None)
    assert (ctx.end_time, ctx.fMaxTermsToLookFor, ctx.fIncomplete) == (0.0, 0, False)


class Engine:
    def __init__(self, log):
        self.fLog = log


class Mgr:
    def __init__(self, engine):
        self.fDeduceEngine = engine


@pytest.fixture
def analysis_mgr(monkeypatch):
    def install(mgr):
        monkeypatch.setattr(manager, "_gAnalysisMgr", mgr)
    return install


def test_default_logger_is_the_engines(analysis_mgr, clock):
    logger, out = list_logger()
    analysis_mgr(Mgr(Engine(logger)))
    ctx = Ctx()
    assert ctx.fLog is logger and ctx.fLoggingEnabled and ctx.end_time == 1003.0
    ctx.Log("x")
    assert out.getvalue() == "inf: x\n"


@pytest.mark.parametrize("mgr", [None, Mgr(None), Mgr(Engine(None))])
def test_no_engine_no_logging(analysis_mgr, mgr):
    analysis_mgr(mgr)
    ctx = Ctx()
    assert ctx.fLog is None and not ctx.fLoggingEnabled
    ctx.Log("dropped")


@pytest.mark.parametrize("mgr, error", [
    (object(), AttributeError),          # a manager without fDeduceEngine
    (Mgr(object()), AttributeError),     # an engine without fLog
    (Mgr(Engine("not a logger")), TypeError),
])
def test_default_logger_failures(analysis_mgr, mgr, error):
    analysis_mgr(mgr)
    with pytest.raises(error):
        Ctx()


@pytest.mark.parametrize("kwargs, message", [
    ({"parent_ctx": 3}, "parent_ctx"),
    ({"logger": "x"}, "CLogger"),
    ({"whole_expr": "a"}, "whole_expr"),
    ({"fTermsLookedFor": 5}, "not iterable"),
    ({"max_terms_to_look_for": "x"}, "integer"),
])
def test_init_type_errors(kwargs, message):
    with pytest.raises(TypeError, match=message):
        Ctx(**kwargs)


def test_bad_parent_changes_nothing(clock):
    ctx = Ctx(7.0)
    with pytest.raises(TypeError):
        ctx._Init(1.0, parent_ctx=[])
    assert ctx.end_time == 7.0 and ctx._fStartTime == 1000.0


def test_clock_failure_propagates(clock):
    ctx = Ctx(7.0, isolated=True)
    restore = install_clock(lambda: 1 / 0)
    try:
        with pytest.raises(ZeroDivisionError):
            ctx._Init(1.0)
    finally:
        restore()
    assert ctx._fIsolatedCount == 0 and ctx.end_time == 7.0  # steps before the clock ran


# ---------------------------------------------------------------------------
# Sub-contexts, release and the free list.

def test_sub_context(clock):
    logger, _ = list_logger()
    logger.SetOutputFile(None)
    a, w = term("a"), term("w")
    top = Ctx(50.0, [a], logger=logger, ignore_cache=True, dont_scan=True,
              max_terms_to_look_for=4, whole_expr=w)
    clock.now = 1001.0
    sub = top.SubContext()
    assert sub.fParentCtx is top and sub.end_time == 50.0 and sub._fStartTime == 1001.0
    assert sub.fTermsLookedFor == {a, w} and sub.fTermsLookedFor is not top.fTermsLookedFor
    assert (sub.fLog, sub.fMaxTermsToLookFor, sub.fIgnoreCache, sub.fDontScan) == (
        logger, 4, True, True)
    assert sub.fWholeExpr is None and sub.fScopesSeen is not top.fScopesSeen


def test_isolated_sub_context():
    top = Ctx(fTermsLookedFor=[term("a")])
    sub = top.SubContext(isolated=True)
    assert sub.fTermsLookedFor == set() and sub._fIsolatedCount == 1
    assert sub._fIsolatedFromReasons is None


def test_logging_sub_context_is_indented():
    logger, out = list_logger()
    top = Ctx(logger=logger)
    sub = top.SubContext()
    assert sub.fLoggingPrefix == "  " and sub.SubContext().fLoggingPrefix == "    "
    sub.Log("%r", (1,))
    assert out.getvalue() == "inf:   1\n"


def assert_reset(ctx):
    """Every object field None, every number and flag 0."""
    for name in ("fScopesSeen", "fResolvedImports", "fTermsLookedFor", "fParentCtx",
                 "fScopeStack", "fWholeExpr", "fReasonIncomplete", "fNeedsScan", "fLog",
                 "fLoggingPrefix", "_fCurrentSubTerm", "_fCurrentSubTermStepList",
                 "_fResolutionStepList", "_fIsolatedFromReasons", "_fMergedScopesSeen",
                 "_fMergedResolvedImports"):
        assert getattr(ctx, name) is None, name
    for name in ("fIncomplete", "abandoned", "fIgnoreCache", "fDontScan", "fLoggingEnabled"):
        assert getattr(ctx, name) is False, name
    assert (ctx.end_time, ctx._fStartTime, ctx.fMaxTermsToLookFor, ctx._fIsolatedCount) == (
        0.0, 0.0, 0, 0)


def test_done_resets_and_recycles():
    ctx = Ctx(fTermsLookedFor=[term("a")], isolated=True)
    ctx.MarkAsIncomplete("why")
    ctx.Done()
    assert free_list()[-1] is ctx
    assert_reset(ctx)
    # The next sub-context anywhere takes that same object, initialised anew.
    sub = Ctx().SubContext()
    assert sub is ctx and sub.fScopesSeen == set() and not sub.fIncomplete


# Everything a context can be given before its release, one use per case: the
# released context, taken again, must read as a fresh one made with the same arguments.
def _fill_records(ctx):
    ctx.AddScopeToScopesSeen(scope("f"))
    ctx.UpdateScopesSeen(frozenset({scope("g"), scope("h")}))
    ctx.AddResolvedImport("a.py", "os", "os.py")


def _replay_only(ctx):
    # Replayed frozen sets wait beside the empty records, unread, when the context goes.
    ctx.UpdateScopesSeen(frozenset({scope("g")}))
    ctx.UpdateResolvedImports(frozenset({("a.py", "re", None)}))
    ctx.UpdateScopesSeen(frozenset({scope("k")}))


def _isolate_and_mark(ctx):
    ctx.StartIsolating("r")
    ctx.StartIsolating("s")
    ctx.MarkAsIncomplete("why")
    ctx.abandoned = True


def _steps(ctx):
    ctx.AddResolutionStep(term("a"), frozenset())
    ctx.BeginSubStep(term("b"))
    ctx.AddResolutionStep(term("c"), frozenset())


def _scan_and_whole(ctx):
    ctx.AddToNeedsScan({(scope("m"), "scan")})
    ctx.SetWholeExpr(term("w"), True)
    ctx.fScopeStack.append(scope("s"))


HELD = ("fScopesSeen", "fResolvedImports", "fTermsLookedFor", "fScopeStack")


def _records_held_elsewhere(ctx):
    _fill_records(ctx)
    ctx.fScopeStack.append(scope("s"))
    # Held by the caller: neither emptied and kept nor given to the next context.
    return [getattr(ctx, n) for n in HELD]


def _weakly_held(ctx):
    _fill_records(ctx)
    # A set under a weak reference is released, not emptied and kept.
    return weakref.ref(ctx.fScopesSeen)


CTX_ATTRS = [n for n in dir(deducectx.CInferContext)
             if n.startswith(("f", "_f", "abandoned", "end_time")) and n != "_fStartTime"]


def ctx_state(ctx):
    """Every attribute a context shows, with its class."""
    return {n: (type(getattr(ctx, n)), getattr(ctx, n)) for n in CTX_ATTRS}


@pytest.mark.parametrize("use", [_fill_records, _replay_only, _isolate_and_mark, _steps,
                                 _scan_and_whole, _records_held_elsewhere, _weakly_held])
@pytest.mark.parametrize("kw", [
    {},
    {"fTermsLookedFor": [term("a"), term("b")], "isolated": True},
    {"whole_expr": term("w"), "ignore_cache": True, "dont_scan": True,
     "max_terms_to_look_for": 3},
])
@pytest.mark.parametrize("take", ["sub", "init"])
def test_context_taken_again_reads_as_fresh(take, use, kw):
    ctx = Ctx(1e300, [term("x")])
    held = use(ctx)
    before = [h.copy() for h in held] if isinstance(held, list) else None
    ctx.Done()
    assert_reset(ctx)
    if take == "sub":
        parent = Ctx(1e300, **kw)
        again = parent.SubContext(isolated="isolated" in kw)
        assert again is ctx
        saved = free_list()[:]
        free_list().clear()
        try:
            fresh_ctx = parent.SubContext(isolated="isolated" in kw)
        finally:
            free_list()[:] = saved
    else:
        free_list().remove(ctx)
        again = ctx
        again._Init(1e300, **kw)
        fresh_ctx = deducectx.CInferContext.__new__(deducectx.CInferContext)
        fresh_ctx._Init(1e300, **kw)
    assert fresh_ctx is not again
    assert ctx_state(again) == ctx_state(fresh_ctx)
    if isinstance(held, weakref.ref):
        assert held() is None
    elif held is not None:
        assert held == before
        assert not any(h is getattr(again, n) for h, n in zip(held, HELD))
    # The new context's records are its own: filling them touches no other.
    again.AddScopeToScopesSeen(scope("z"))
    assert fresh_ctx.fScopesSeen == set() and again.fScopesSeen == {scope("z")}


class DerivedCtx(deducectx.CInferContext):
    pass


@pytest.mark.parametrize("cls", [deducectx.CInferContext, DerivedCtx])
def test_new_context_after_dropped_ones_starts_reset(cls):
    for _ in range(3):
        ctx = cls(1e300, [term("a")], isolated=True, whole_expr=term("b"))
        ctx.StartIsolating("r")
        ctx.MarkAsIncomplete("why")
        ctx.AddToNeedsScan({(term("c"), "scan")})
        del ctx
    gc.collect()
    fresh = deducectx.CInferContext.__new__(deducectx.CInferContext)
    assert_reset(fresh)
    assert gc.is_tracked(fresh) and not free_list().count(fresh)
    fresh._Init(1e300)
    assert fresh.fTermsLookedFor == set() and fresh.fScopeStack == []


def test_free_list_item_that_is_no_context_is_refused():
    # The free list is reachable through the module's exported variables: a foreign
    # item is dropped with a TypeError, and the next sub-context is made as usual.
    top = Ctx()
    free_list().append(object())
    with pytest.raises(TypeError, match="unused inference contexts hold a object"):
        top.SubContext()
    assert isinstance(top.SubContext(), Ctx)


def test_free_list_is_unbounded():
    ctxs = [Ctx() for _ in range(150)]
    before = len(free_list())
    for c in ctxs:
        c.Done()
    assert len(free_list()) == before + 150


def test_sub_context_of_released_ctx():
    ctx = Ctx()
    ctx.Done()
    with pytest.raises(TypeError, match="not iterable"):
        ctx.SubContext()
    assert free_list()[-1] is ctx
    free_list().remove(ctx)


# ---------------------------------------------------------------------------
# Whole expression.

def test_set_whole_expr():
    w = term("w")
    ctx = Ctx()
    ctx.SetWholeExpr(w, False)
    assert ctx.fWholeExpr is w and ctx.fTermsLookedFor == set()
    other = Ctx()
    other.SetWholeExpr(w, True)
    assert other.fTermsLookedFor == {w}


@pytest.mark.parametrize("setup, arg, error", [
    (None, None, AssertionError),            # None
    ("twice", term("b"), AssertionError),    # a second whole expression
    (None, "text", TypeError),
    ("released", term("b"), AttributeError),
])
def test_set_whole_expr_errors(setup, arg, error):
    ctx = Ctx()
    if setup == "twice":
        ctx.SetWholeExpr(term("a"), False)
    elif setup == "released":
        ctx.Done()
        free_list().remove(ctx)
    with pytest.raises(error):
        ctx.SetWholeExpr(arg, True)


def test_set_whole_expr_without_checks(fresh):
    r = fresh("from pysource import deducectx as d\n"
              "c = d.CInferContext(); c.SetWholeExpr(None, False); print(c.fWholeExpr)", "-O")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "None\n"


# ---------------------------------------------------------------------------
# Time checks and abandoning.

def test_out_of_time(clock):
    top, mid, sub = chain(2, end_time=1010.0)
    mid.MarkAsIncomplete("missing-import-star")
    clock.now = 1010.0
    assert not sub.OutOfTime()               # equal to the deadline: not yet
    clock.now = 1010.001
    assert sub.OutOfTime()
    assert [c.abandoned for c in (top, mid, sub)] == [True] * 3
    # A ctx that was already incomplete keeps its earlier reason.
    assert [c.fReasonIncomplete for c in (top, mid, sub)] == [
        "missing-import-star", "missing-import-star", "out-of-time"]
    assert all(c.fIncomplete for c in (top, mid, sub))
    reads = clock.reads
    assert top.OutOfTime() and mid.OutOfTime()
    assert clock.reads == reads             # abandoned: the clock is not read


def test_out_of_time_reaches_past_isolation(clock):
    top = Ctx(1.0)
    iso = top.SubContext(isolated=True)
    assert iso.OutOfTime()
    assert top.fIncomplete and top.abandoned and top.fReasonIncomplete == "out-of-time"


def test_out_of_time_zero_deadline(clock):
    assert Ctx(0.0).OutOfTime()


def test_out_of_time_logs(clock, capsys):
    logger, out = list_logger()
    ctx = Ctx(999.5, logger=logger)
    assert ctx.OutOfTime()
    assert out.getvalue() == (
        "inf: Abandoning inference, out of time: end time = 999.500; now = 1000.000\n")
    printed = capsys.readouterr()
    assert printed.out == "  stack is:\n"
    assert "test_out_of_time_logs" in printed.err     # traceback.print_stack


def test_out_of_time_clock_failure(clock):
    ctx = Ctx(5.0)
    restore = install_clock(lambda: 1 / 0)
    try:
        with pytest.raises(ZeroDivisionError):
            ctx.OutOfTime()
    finally:
        restore()
    assert not ctx.abandoned


# ---------------------------------------------------------------------------
# Walks: top expression and the ctx stack.

def test_find_top_expr():
    a, b = term("a"), term("b")
    top, mid, sub = chain(2)
    assert sub._FindTopExpr(False) is None
    top.SetWholeExpr(a, True)
    mid.SetWholeExpr(b, True)
    assert sub._FindTopExpr(False) is a and sub._FindTopExpr(True) is a
    iso = mid.SubContext(isolated=True)
    assert iso._FindTopExpr(True) is None and iso._FindTopExpr(False) is a
    iso.SetWholeExpr(term("c"), False)
    assert iso._FindTopExpr(True) == term("c")


def test_print_ctx_stack(clock, capsys):
    top = Ctx()
    assert top._PrintCtxStack() == 0
    assert capsys.readouterr().out == "  0: start time = 1000.000; whole expr: None\n"
    clock.now = 1000.25
    sub = top.SubContext()
    sub.SetWholeExpr(term("x"), False)
    assert sub._PrintCtxStack() == 1
    assert capsys.readouterr().out == (
        "  0: start time = 1000.000; whole expr: None\n"
        "  1: start time = 1000.250; whole expr: " + repr(term("x")) + "\n")


def test_dbg_disable_time_checks():
    top, mid, sub = chain(2, end_time=5.0)
    below = sub.SubContext()
    sub._DbgDisableTimeChecks()
    assert top.end_time == mid.end_time == sub.end_time == float(sys.maxsize)
    assert below.end_time == 5.0
    assert sub.SubContext().end_time == float(sys.maxsize)


# ---------------------------------------------------------------------------
# Attributes.

@pytest.mark.parametrize("name, value, stored", [
    ("end_time", 3, 3.0),
    ("_fStartTime", True, 1.0),
    ("fMaxTermsToLookFor", True, 1),
    ("_fIsolatedCount", 2**40, 2**40),
    ("fIncomplete", "x", True),
    ("abandoned", 0, False),
    ("fReasonIncomplete", 12, 12),
    ("fLoggingPrefix", b"b", b"b"),
    ("fScopesSeen", {1}, {1}),
    ("fScopeStack", [1], [1]),
    ("_fIsolatedFromReasons", {"r": 1}, {"r": 1}),
    ("fWholeExpr", term("a"), term("a")),
    ("fNeedsScan", None, None),
])
def test_attribute_assignment(name, value, stored):
    ctx = Ctx()
    setattr(ctx, name, value)
    assert getattr(ctx, name) == stored and type(getattr(ctx, name)) is type(stored)


class SubCtx(Ctx):
    pass


@pytest.mark.parametrize("name, value", [
    ("fScopesSeen", frozenset()),
    ("fTermsLookedFor", [1]),
    ("fScopeStack", (1,)),
    ("_fResolutionStepList", set()),
    ("_fIsolatedFromReasons", []),
    ("fParentCtx", object()),
    ("fWholeExpr", "a"),
    ("_fCurrentSubTerm", 1),
    ("fLog", "logger"),
    ("end_time", "soon"),
    ("fMaxTermsToLookFor", 2**40),
])
def test_attribute_type_errors(name, value):
    with pytest.raises((TypeError, OverflowError)):
        setattr(Ctx(), name, value)


def test_attribute_subclasses_accepted():
    ctx = Ctx()
    ctx.fParentCtx = SubCtx()
    assert type(ctx.fParentCtx) is SubCtx


@pytest.mark.parametrize("name", ["fLog", "fScopesSeen", "fReasonIncomplete", "fParentCtx"])
def test_delete_object_field(name):
    ctx = Ctx()
    delattr(ctx, name)
    assert getattr(ctx, name) is None


@pytest.mark.parametrize("name", ["end_time", "fIncomplete", "fMaxTermsToLookFor",
                                  "_fIsolatedCount", "_fStartTime"])
def test_delete_number_field(name):
    with pytest.raises(NotImplementedError):
        delattr(Ctx(), name)


def test_cycle_through_scope_stack_is_collected():
    ctx = Ctx()
    ctx.fScopeStack.append(ctx)
    ctx.fScopeStack.append(ctx.SubContext())
    probe = SubCtx()
    probe.fScopeStack.append(probe)
    ref = weakref.ref(probe)
    del probe, ctx
    gc.collect()
    assert ref() is None


def test_reason_constants():
    assert [getattr(Ctx, n) for n in (
        "kOutOfTime", "kRecursiveInference", "kCannotScan", "kTooManyTerms",
        "kMissingImportStar", "kUnresolvedBaseClass")] == [
        "out-of-time", "recursive-inference", "cannot-scan", "too-many-terms",
        "missing-import-star", "unresolved-base-class"]
    assert Ctx().kTooManyTerms == "too-many-terms"
