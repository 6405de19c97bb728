"""Dependency records of a context (scopes seen, resolved imports, needed scans) and
its log and resolution steps."""
import gc
import sys

import pytest

from deducectx_support import Ctx, c_object, chain, list_logger, scope, term


# ---------------------------------------------------------------------------
# Scopes seen and resolved imports.

def test_add_scope_travels_up_until_known():
    top, mid, sub = chain(2)
    f = scope("f")
    mid.fScopesSeen.add(f)
    top.fScopesSeen.clear()        # the walk trusts that a parent holds a child's set
    sub.AddScopeToScopesSeen(f)
    assert (sub.fScopesSeen, mid.fScopesSeen, top.fScopesSeen) == ({f}, {f}, set())
    sub.AddScopeToScopesSeen(scope("g"))
    assert top.fScopesSeen == {scope("g")}


def test_add_scope_unspecialized():
    ctx = Ctx()
    ctx.AddScopeToScopesSeen(scope("C[int]"))
    ctx.AddScopeToScopesSeen(scope("C[str]"))
    assert ctx.fScopesSeen == {scope("C")}


def test_add_scope_needs_a_scope():
    with pytest.raises(TypeError, match="scope"):
        Ctx().AddScopeToScopesSeen("f")


def test_update_scopes_seen_with_frozen_sets():
    top = Ctx()
    a, b = top.SubContext(), top.SubContext()
    deps = frozenset({scope("f"), scope("g")})
    a.UpdateScopesSeen(frozenset())
    assert a._fMergedScopesSeen is None and a.fScopesSeen == set()
    a.UpdateScopesSeen(deps)
    assert a.fScopesSeen == top.fScopesSeen == set(deps) and a._fMergedScopesSeen == {deps}
    top.fScopesSeen.clear()
    a.UpdateScopesSeen(frozenset(deps))   # an equal set merged before: returns at once
    assert top.fScopesSeen == set()
    b.UpdateScopesSeen(deps)              # a sibling merges it again
    assert b.fScopesSeen == set(deps) and top.fScopesSeen == set(deps)
    assert top._fMergedScopesSeen is None  # merge sets stay on the ctx updated


def test_update_scopes_seen_with_mutable_sets():
    top, sub = chain(1)
    deps = {scope("f")}
    sub.UpdateScopesSeen(deps)
    top.fScopesSeen.clear()
    sub.fScopesSeen.clear()
    sub.UpdateScopesSeen(deps)            # merged again, never recorded
    assert sub.fScopesSeen == top.fScopesSeen == deps and sub._fMergedScopesSeen is None
    top.fScopesSeen.clear()
    sub.UpdateScopesSeen(deps)            # sub did not grow: the walk stops there
    assert top.fScopesSeen == set()


# A frozen set replayed into an empty record waits beside it until the record is read
# or written: every reader sees the elements, in the order, of a merge made at once.

DEPS = frozenset(scope(n) for n in "fghijklmnopq")
MORE = frozenset(scope(n) for n in "rstuvwxyz")
IMPORTS = frozenset({("a.py", "os", "os.py"), ("a.py", "re", None)})
H = scope("h2")


def merged_at_once(*steps):
    """The elements, in iteration order, of an empty set given `steps` one by one."""
    s = set()
    for step in steps:
        if isinstance(step, frozenset):
            s |= step
        else:
            s.add(step)
    return list(s)


@pytest.mark.parametrize("then, read, expected", [
    (lambda top, sub: None, "sub", (DEPS,)),
    (lambda top, sub: None, "top", (DEPS,)),
    (lambda top, sub: sub.AddScopeToScopesSeen(H), "sub", (DEPS, H)),
    (lambda top, sub: sub.UpdateScopesSeen(MORE), "sub", (DEPS, MORE)),
    (lambda top, sub: sub.UpdateScopesSeen(set(MORE)), "sub", (DEPS, MORE)),
    (lambda top, sub: sub.SubContext().AddScopeToScopesSeen(H), "sub", (DEPS, H)),
    (lambda top, sub: sub.SubContext().UpdateScopesSeen(MORE), "sub", (DEPS, MORE)),
    (lambda top, sub: sub.SubContext().UpdateScopesSeen(MORE), "top", (DEPS, MORE)),
])
def test_replayed_scopes_read_as_merged_at_once(then, read, expected):
    top, sub = chain(1)
    sub.UpdateScopesSeen(DEPS)
    then(top, sub)
    assert list({"top": top, "sub": sub}[read].fScopesSeen) == merged_at_once(*expected)


def test_replayed_records_held_by_the_context():
    ctx = Ctx()
    ctx.UpdateScopesSeen(DEPS)
    ctx.UpdateResolvedImports(IMPORTS)
    assert DEPS in gc.get_referents(ctx) and IMPORTS in gc.get_referents(ctx)
    assert (ctx.fScopesSeen, ctx.fResolvedImports) == (DEPS, IMPORTS)
    assert ctx.fScopesSeen | MORE == DEPS | MORE and len(ctx.fResolvedImports) == 2


def test_replay_into_a_record_held_elsewhere_is_merged_at_once():
    ctx = Ctx()
    seen, imports = ctx.fScopesSeen, ctx.fResolvedImports
    ctx.UpdateScopesSeen(DEPS)
    ctx.UpdateResolvedImports(IMPORTS)
    assert (seen, imports) == (DEPS, IMPORTS)


def test_assigning_a_record_drops_the_replay():
    ctx = Ctx()
    ctx.UpdateScopesSeen(DEPS)
    ctx.fScopesSeen = {H}
    assert ctx.fScopesSeen == {H}
    ctx.UpdateResolvedImports(IMPORTS)
    with pytest.raises(TypeError):
        ctx.fResolvedImports = frozenset()
    assert ctx.fResolvedImports == IMPORTS     # a refused assignment keeps the record


def test_replay_gone_from_a_reused_context():
    top = Ctx()
    sub = top.SubContext()
    sub.UpdateScopesSeen(DEPS)
    sub.UpdateResolvedImports(IMPORTS)
    sub.Done()
    assert sub.fScopesSeen is None and sub.fResolvedImports is None
    again = top.SubContext()
    assert again is sub and (again.fScopesSeen, again.fResolvedImports) == (set(), set())
    assert (top.fScopesSeen, top.fResolvedImports) == (DEPS, IMPORTS)
    again.UpdateScopesSeen(MORE)
    again._Init(1e300)
    assert again.fScopesSeen == set()


# The frozen sets merged into a context: the first is held as it is, a set of them is
# made from the second; read from Python, the field is that set either way.

MORE_IMPORTS = frozenset({("b.py", "re", "re.py")})
RECORDS = [
    ("UpdateScopesSeen", "fScopesSeen", "_fMergedScopesSeen", DEPS, MORE),
    ("UpdateResolvedImports", "fResolvedImports", "_fMergedResolvedImports", IMPORTS,
     MORE_IMPORTS),
]


@pytest.mark.parametrize("read_between", [False, True])
@pytest.mark.parametrize("update, record, merged, first, second", RECORDS)
def test_merged_frozen_sets_are_skipped_again(update, record, merged, first, second,
                                             read_between):
    top, sub = chain(1)
    getattr(sub, update)(first)
    if read_between:
        assert getattr(sub, merged) == {first}
    getattr(sub, update)(frozenset(first))     # equal to the first: skipped
    getattr(sub, update)(second)
    getattr(top, record).clear()
    for again in (first, frozenset(first), second, frozenset(second)):
        getattr(sub, update)(again)
    assert getattr(top, record) == set()
    assert getattr(sub, record) == first | second
    in_order = set()
    in_order.add(first)
    in_order.add(second)
    assert list(getattr(sub, merged)) == list(in_order)


@pytest.mark.parametrize("update, record, merged, first, second", RECORDS)
def test_merged_frozen_set_reads_as_a_set_of_it(update, record, merged, first, second):
    ctx = Ctx()
    getattr(ctx, update)(first)
    seen = getattr(ctx, merged)
    assert type(seen) is set and seen == {first} and getattr(ctx, merged) is seen
    seen.add(second)                           # what Python adds counts as merged
    getattr(ctx, update)(second)
    assert getattr(ctx, record) == first
    with pytest.raises(TypeError):
        setattr(ctx, merged, frozenset({first}))
    assert getattr(ctx, merged) is seen


@pytest.mark.parametrize("read", [False, True])
@pytest.mark.parametrize("count", [1, 2])
def test_merged_frozen_sets_released_with_the_context(count, read):
    top = Ctx()
    replays = [DEPS, MORE][:count]
    before = [sys.getrefcount(r) for r in replays]
    sub = top.SubContext()
    for i in range(count):
        sub.UpdateScopesSeen(replays[i])
        sub.UpdateResolvedImports(replays[i])
    if read:
        assert sub._fMergedScopesSeen == set(replays) == sub._fMergedResolvedImports
    sub.Done()
    assert (sub._fMergedScopesSeen, sub._fMergedResolvedImports) == (None, None)
    assert [sys.getrefcount(r) for r in replays] == before
    again = top.SubContext()
    assert again is sub and again._fMergedScopesSeen is None


@pytest.mark.parametrize("arg", [[scope("f")], (scope("f"),), iter([scope("f")]), None])
def test_update_needs_a_set(arg):
    with pytest.raises(TypeError):
        Ctx().UpdateScopesSeen(arg)
    with pytest.raises(TypeError):
        Ctx().UpdateResolvedImports(arg)


def test_resolved_imports():
    top, sub = chain(1)
    sub.AddResolvedImport("a.py", "os", None)
    sub.AddResolvedImport("a.py", "os", "os.py")
    assert top.fResolvedImports == {("a.py", "os", None), ("a.py", "os", "os.py")}
    more = frozenset({("b.py", "re", "re.py")})
    sub.UpdateResolvedImports(more)
    sub.UpdateResolvedImports(more)
    assert sub._fMergedResolvedImports == {more} and ("b.py", "re", "re.py") in top.fResolvedImports


def test_add_to_needs_scan():
    top, mid, sub = chain(2)
    sub.AddToNeedsScan(set())
    assert [c.fNeedsScan for c in (top, mid, sub)] == [set()] * 3
    assert top.fScopesSeen == set()
    pairs = {(scope("C[int]"), "primary")}
    mid.fNeedsScan = set(pairs)
    sub.AddToNeedsScan(pairs)             # every ancestor, no early stop
    assert [c.fNeedsScan for c in (top, mid, sub)] == [pairs] * 3
    assert top.fScopesSeen == {scope("C[int]")}    # recorded unchanged


@pytest.mark.parametrize("arg", [frozenset(), [], None])
def test_add_to_needs_scan_needs_a_set(arg):
    with pytest.raises(TypeError):
        Ctx().AddToNeedsScan(arg)


def test_isolated_ctx_passes_dependencies_up():
    top = Ctx()
    iso = top.SubContext(isolated=True)
    iso.StartIsolating(Ctx.kCannotScan)
    iso.AddScopeToScopesSeen(scope("f"))
    iso.AddResolvedImport("a", "b", None)
    assert top.fScopesSeen == {scope("f")} and top.fResolvedImports == {("a", "b", None)}


def test_released_ctx_refused():
    ctx = Ctx()
    ctx.Done()
    with pytest.raises(TypeError):
        ctx.AddScopeToScopesSeen(scope("f"))
    with pytest.raises(TypeError):
        ctx.AddResolvedImport(1, 2, 3)
    from deducectx_support import c_object
    from pysource import deducectx
    c_object(deducectx, "_gUnusedInferContextImpl").remove(ctx)


# ---------------------------------------------------------------------------
# Log and resolution steps.

def test_log_lines():
    logger, out = list_logger("eng")
    top = Ctx(logger=logger)
    top.Log("see %r", (term("a").name,))
    top.SubContext().Log("deeper %s", ["x"])       # a non-tuple sequence
    assert out.getvalue() == "eng: see 'a'\neng:   deeper x\n"


def test_log_off_still_indents():
    ctx = Ctx()
    ctx.Log("nothing")
    ctx.IncreaseLogIndent()
    ctx.IncreaseLogIndent()
    assert ctx.fLoggingPrefix == "    "
    ctx.DecreaseLogIndent()
    assert ctx.fLoggingPrefix == "  "
    ctx.DecreaseLogIndent()
    ctx.DecreaseLogIndent()
    assert ctx.fLoggingPrefix == ""


def test_sub_step_without_inner_steps():
    logger, out = list_logger("e")
    ctx = Ctx(logger=logger)
    t = term("t")
    ctx.BeginSubStep(t)
    assert ctx.fLoggingPrefix == "  " and ctx.GetCurrentPartStepList() == []
    ctx.EndSubStep("r")
    assert ctx.GetResolutionStepList() == [(t, "r", [])] and ctx.fLoggingPrefix == ""
    assert out.getvalue() == f"e: Begin sub step: {t!r}\ne: End sub step: 'r'\n"


@pytest.mark.parametrize("inner, expected", [
    (("t", "r"), [("t", "r", ())]),                       # flattened
    (("u", "r"), [("t", "r", [("u", "r", ())])]),
    (("t", "other"), [("t", "r", [("t", "other", ())])]),
])
def test_sub_step_flattening(inner, expected):
    ctx = Ctx()
    ctx.BeginSubStep(term("t"))
    ctx.AddResolutionStep(term(inner[0]), inner[1])
    ctx.EndSubStep("r")
    want = [(term(e[0]), e[1], e[2] if e[2] == () else [(term(i[0]), i[1], i[2]) for i in e[2]])
            for e in expected]
    assert ctx.GetResolutionStepList() == want


def test_add_resolution_step_flattens_own_first_step():
    w = term("w")
    ctx = Ctx(whole_expr=w)
    inner = (w, "r", ())
    ctx.AddResolutionStep(w, "r", [inner])
    ctx.AddResolutionStep(w, "r", [inner])
    assert ctx.GetResolutionStepList() == [inner, (w, "r", [inner])]


@pytest.mark.parametrize("whole, fully_scoped, flattened", [
    (None, "x", True),           # no whole expression: any term
    ("w", "x", False),           # another term than the ctx's own
])
def test_add_resolution_step_own_term(whole, fully_scoped, flattened):
    ctx = Ctx(whole_expr=term(whole) if whole else None)
    inner = (term(fully_scoped), 1, ())
    ctx.AddResolutionStep(term(fully_scoped), 1, (inner,))
    assert ctx.GetLastResolutionStep() == (inner if flattened else (term(fully_scoped), 1, (inner,)))


def test_last_step_and_part_list():
    ctx = Ctx()
    assert ctx.GetLastResolutionStep() is None and ctx.GetCurrentPartStepList() is None
    ctx.AddResolutionStep(term("a"), 1)
    ctx.BeginSubStep(None)
    assert ctx.GetLastResolutionStep() == (term("a"), 1, ())
    ctx.AddResolutionStep(term("b"), 2)
    assert ctx.GetLastResolutionStep() == (term("b"), 2, ())
    with pytest.raises(NotImplementedError):
        ctx.GetResolutionStepList()
    ctx.EndSubStep(3)
    assert ctx.GetResolutionStepList()[-1] == (None, 3, [(term("b"), 2, ())])


def test_sub_step_errors():
    ctx = Ctx()
    with pytest.raises(TypeError):
        ctx.EndSubStep("r")                        # none open
    with pytest.raises(TypeError, match="int"):
        ctx.BeginSubStep(5)
    assert ctx.GetCurrentPartStepList() == []      # the list was made before the check
    with pytest.raises(AssertionError):
        ctx.BeginSubStep(None)                     # one is open


def test_logger_errors_propagate():
    logger, out = list_logger()
    ctx = Ctx(logger=logger)
    ctx.Log("%d", ("not a number",))               # the logger notes the bad line itself
    assert out.getvalue().startswith("inf: Exception occurred while logging: text = ")
    ctx.fLog = None                                # a call that fails outright
    with pytest.raises(TypeError):
        ctx.Log("x")


# ---------------------------------------------------------------------------
# No leaks over a whole inference's worth of context work.

def take_top(**kw):
    """A top-level context the way the engine makes one: from the free list, else new."""
    from pysource import deducectx
    free = c_object(deducectx, "_gUnusedInferContextImpl")
    top = free.pop() if free else Ctx.__new__(Ctx)
    top._Init(**kw)
    return top


def inference_workload():
    from pysource import deducectx
    logger, _ = list_logger()
    top = take_top(logger=logger)
    for name in ("a", "b", "c"):
        sub = top.SubContext(isolated=name == "b")
        sub.SetWholeExpr(term(name), True)
        sub.AddScopeToScopesSeen(scope("C[int]"))
        sub.UpdateScopesSeen(frozenset({scope("f")}))
        sub.AddResolvedImport("a", name, None)
        sub.UpdateResolvedImports(frozenset({("x", "y", None)}))
        sub.AddToNeedsScan({(scope("g"), "scan")})
        sub.BeginSubStep(term(name))
        sub.AddResolutionStep(term(name), 1)
        sub.EndSubStep(2)
        sub.StartIsolating(Ctx.kCannotScan)
        sub.MarkAsIncomplete(Ctx.kCannotScan)
        sub.EndIsolating(Ctx.kCannotScan)
        sub.MarkIncompleteForTooManyTerms()
        sub.fScopeStack.append(sub)            # a cycle for the collector
        sub.Done()
    deducectx.ResolveResult(frozenset(), None)
    top.Done()


def test_no_leak_over_context_work():
    import leakcheck
    from pysource import deducectx
    free = c_object(deducectx, "_gUnusedInferContextImpl")
    before = len(free)
    if leakcheck.counts_references(deducectx):
        assert leakcheck.reference_growth(inference_workload, 300) < 50
    else:
        assert leakcheck.memory_growth(inference_workload, 300) < 5000
    assert len(free) - before < 10     # the same few contexts are taken and released
