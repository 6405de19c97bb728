"""The C-level tables of the inference modules, called the way importing modules call
them: every slot of the context's method table does what the operation of its name
does from Python, and the exported entries read and build what the module holds."""
import pytest

import _deducectx_probe as probe
from deducectx_support import Clock, Ctx, c_object, chain, install_clock, scope, term
from pysource import deducectx, deduceengine, deduceiterators

FIELDS = ["fIncomplete", "end_time", "fScopesSeen", "fResolvedImports", "fTermsLookedFor",
          "fMaxTermsToLookFor", "abandoned", "fWholeExpr", "fReasonIncomplete",
          "fIgnoreCache", "fDontScan", "fNeedsScan", "fLoggingEnabled", "fLoggingPrefix",
          "_fCurrentSubTerm", "_fCurrentSubTermStepList", "_fResolutionStepList",
          "_fStartTime", "_fIsolatedCount", "_fIsolatedFromReasons", "_fMergedScopesSeen",
          "_fMergedResolvedImports"]


@pytest.fixture(autouse=True)
def fixed_clock():
    """One time for both setups, so that their start times print alike."""
    restore = install_clock(Clock())
    yield
    restore()


def snapshot(ctx):
    return [getattr(ctx, f) for f in FIELDS] if ctx.fScopesSeen is not None else "released"


def setup():
    """A chain of three: the top resolves a, the middle b (isolated from cannot-scan)."""
    top, mid, sub = chain(2, end_time=5000.0)
    top.SetWholeExpr(term("a"), True)
    mid.SetWholeExpr(term("b"), True)
    mid.StartIsolating(Ctx.kCannotScan)
    return top, mid, sub


SLOT_CASES = [
    ("SetWholeExpr", (term("c"), True)),
    ("IsolatedIgnoringTermLookedFor", (term("a"),)),
    ("_CInferContext__Isolated", (Ctx.kCannotScan,)),
    ("MarkIncompleteForRecursiveInference", (term("b"),)),
    ("MarkIncompleteForTooManyTerms", ()),
    ("MarkIncompleteForUnresolvedBaseClass", ()),
    ("StartIsolating", ("r",)),
    ("_FindTopExpr", (True,)),
    ("OutOfTime", ()),
    ("_PrintCtxStack", ()),
    ("_Abandon", ()),
    ("MarkAsIncomplete", (Ctx.kCannotScan,)),
    ("AddScopeToScopesSeen", (scope("C[int]"),)),
    ("UpdateScopesSeen", (frozenset({scope("f")}),)),
    ("AddResolvedImport", ("a", "b", None)),
    ("UpdateResolvedImports", (frozenset({("x", "y", "z")}),)),
    ("AddToNeedsScan", ({(scope("g"), "scan")},)),
    ("AddResolutionStep", (term("s"), 1)),
    ("IncreaseLogIndent", ()),
    ("DecreaseLogIndent", ()),
    ("BeginSubStep", (term("p"),)),
    ("Log", ("text",)),
    ("GetResolutionStepList", ()),
    ("GetLastResolutionStep", ()),
    ("GetCurrentPartStepList", ()),
    ("_DbgDisableTimeChecks", ()),
]


@pytest.mark.parametrize("name, args", SLOT_CASES)
def test_slot_does_what_its_operation_does(capsys, name, args):
    by_python, by_slot = setup(), setup()
    want = getattr(by_python[2], name)(*args)
    python_out = capsys.readouterr().out
    got = probe.ctx_slot(name, by_slot[2], *args)
    assert got == want and capsys.readouterr().out == python_out
    assert [snapshot(c) for c in by_slot] == [snapshot(c) for c in by_python]


def test_inline_isolation_test_matches_the_slot():
    ctx = Ctx(isolated=True)
    ctx.StartIsolating("r")
    for reason in ("r", "s", None):
        assert probe.ctx_slot("inline__Isolated", ctx, reason) is probe.ctx_slot(
            "_CInferContext__Isolated", ctx, reason) is ctx._CInferContext__Isolated(reason)


def test_remaining_slots():
    ctx = Ctx()
    sub = probe.ctx_slot("SubContext", ctx, True)
    assert sub.fParentCtx is ctx and sub._fIsolatedCount == 1
    probe.ctx_slot("StartIsolating", sub, "r")
    probe.ctx_slot("MarkAsIncomplete", sub, "r")
    probe.ctx_slot("EndIsolating", sub, "r")
    assert sub._fIsolatedCount == 1 and not ctx.fIncomplete    # still isolated by creation
    probe.ctx_slot("ClearIncomplete", sub)
    probe.ctx_slot("BeginSubStep", sub, None)
    probe.ctx_slot("EndSubStep", sub, "done")
    assert sub.GetResolutionStepList() == [(None, "done", [])]
    probe.ctx_slot("_Init", sub)               # every argument at its default
    assert sub.fParentCtx is None and sub._fIsolatedCount == 0 and sub.fMaxTermsToLookFor == 16
    probe.ctx_slot("Done", sub)
    assert c_object(deducectx, "_gUnusedInferContextImpl")[-1] is sub
    Ctx().SubContext()                         # takes it back off the free list


def test_exported_entries():
    free, indent, terms, budget = probe.variables()
    assert free is c_object(deducectx, "_gUnusedInferContextImpl")
    assert (indent, terms, budget) == ("  ", 16, 0.5)
    r = probe.resolve_result(frozenset({1}), "unchecked")
    assert type(r) is deducectx.CResolveResult and r.typing_replaced == "unchecked"


def test_other_modules_tables():
    with pytest.raises(NotImplementedError) as info:
        probe.engine_new_context(deduceengine.CDeduceEngine())
    assert info.value.args == ()
    assert type(probe.iterator_factory()) is deduceiterators.CSingleResolvedIter
    assert type(probe.exhausted()) is object
    assert probe.exhausted() is c_object(deduceiterators, "kExhaustedIterValue")
