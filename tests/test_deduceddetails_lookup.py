"""pysource.deduceddetails: the store's lookup (a scope, a single or a set of singles to
the details of one scope, cached by scope in a sub-context) and its frame
(construction, checked entries, destruction), over the record engine double, a typing
double and details put in the cache by hand."""
import pytest

from conftest import run_fresh
from deducectx_support import list_logger
from detailsstore_support import (BUILTINS, LOC, PYI, TOP, Scope, Store, Typing, class_single,
                                  context, single)
from pysource import deducectx, deduceddetails as dd, deduceengine, placememo, symrec

C = Scope(LOC, "C")
F = Scope(LOC, "f")


@pytest.fixture
def store():
    s = Store()
    yield s
    s.close()


def none_instance(loc=BUILTINS):
    return symrec.CreateSingleResolvedForInstance(loc, "None|0|")


def alias_single(name="X"):
    return symrec.SingleResolvedInfo(symrec.packedops.PackTypeAlias(name, "", "int"), LOC, "",
                                     None)


# ---------------------------------------------------------------------------
# What answers None before the cache is asked.

@pytest.mark.parametrize("arg", [
    TOP,                                            # the module's top level
    Scope(LOC, symrec.GetInstanceNameForClass("C")),  # an instance scope
    single(b":iint"),                               # an instance of another class
    symrec.CreateSingleResolvedForModule(LOC),
    single(b":Ios"),                                # an import
    single(b":yint"),                               # a hint
    frozenset(),
])
def test_what_stands_for_no_scope_has_no_details(store, arg):
    ctx = context()
    assert store.impl.GetDetails(arg, ctx) is None
    assert store.typing.searches == [] and ctx.fScopesSeen == set() and not ctx.fIncomplete
    assert store.impl.GetDetails(arg, None) is None      # the context is never read


# ---------------------------------------------------------------------------
# The scope a single stands for.

@pytest.mark.parametrize("arg, scope", [
    (single(b":cC"), C),
    (single(b":df"), F),
    (single(b":mf"), F),
    (C, C),
    (none_instance(), Scope(BUILTINS, "None")),       # the class of the instance
    (alias_single(), TOP.ChildTypeAliasScope("X")),  # the alias's pseudo scope
])
def test_a_single_is_looked_up_by_the_scope_it_stands_for(store, arg, scope):
    made = store.class_details(scope)
    store.put(scope, made)
    assert store.impl.GetDetails(arg, context()) is made
    if isinstance(arg, symrec.CSingleResolvedInfo):
        assert store.impl._GetDetailsForSingle(arg, context()) is made


@pytest.mark.parametrize("ibytes, hint", [(b":df", "d"), (b":mf", "m"), (b":Uf", "U"),
                                          (b":cf", "c")])
def test_the_single_s_kind_is_the_hint(store, ibytes, hint):
    s = symrec.SingleResolvedInfoWithScope(ibytes, TOP)
    ctx = context(dont_scan=True)
    assert store.impl.GetDetails(s, ctx) is None
    searched = store.typing.searches[0]
    # A def hint searches defs first; without one, classes are searched first.
    assert searched[1:] == ((hint, True) if hint in ("d", "m", "U") else ("c", False))


# ---------------------------------------------------------------------------
# Sets of singles.

PY_C, PYI_C = class_single(LOC, "C"), class_single(PYI, "C")


def test_a_set_is_answered_by_its_stub_single_first(store):
    made = store.class_details(Scope(PYI, "C"))
    store.put(Scope(PYI, "C"), made)
    for arg in ({PY_C, PYI_C}, frozenset({PY_C, PYI_C})):
        assert store.impl.GetDetails(arg, context()) is made
    assert store.typing.searches == []          # the .py single was not looked up


def test_a_set_falls_back_to_its_other_singles(store):
    made = store.class_details(C)
    store.put(C, made)
    # The stub's class has nothing defining it: its lookup gives None.
    assert store.impl.GetDetails({PY_C, PYI_C}, context(dont_scan=True)) is made
    assert [s for s, _, _ in store.typing.searches] == [Scope(PYI, "C")]


def test_the_none_single_is_tried_last_and_only_the_last_of_them(store):
    in_stub, in_source = class_single(PYI, "None"), class_single(LOC, "None")
    for s in (in_stub, in_source):
        store.put(s.GetDefinedScope(), store.class_details(s.GetDefinedScope()))
    wanted = store.impl.GetDetails(in_source, context())
    ctx = context(dont_scan=True)
    # The def has no details; of the two None classes the later (the source's) answers.
    assert store.impl.GetDetails({single(b":df"), in_stub, in_source}, ctx) is wanted
    assert [s for s, _, _ in store.typing.searches] == [F, F]
    assert store.impl.GetDetails({single(b":df")}, ctx) is None


def test_a_set_is_reduced_on_a_copy(store):
    typing = Typing(redundant={PYI_C})
    s = Store(typing)
    try:
        made = s.class_details(C)
        s.put(C, made)
        s.put(Scope(PYI, "C"), s.class_details(Scope(PYI, "C")))
        given = {PY_C, PYI_C}
        assert s.impl.GetDetails(given, context()) is made       # the stub was taken out
        assert given == {PY_C, PYI_C}
        assert s.impl.GetDetailsSet(frozenset(given), context()) == {made}
    finally:
        s.close()


def test_a_set_holding_none_is_refused(store):
    with pytest.raises(AssertionError):
        store.impl.GetDetails({PY_C, None}, context())


def test_a_set_of_other_objects_is_refused(store):
    with pytest.raises(TypeError):
        store.impl.GetDetails({PY_C, "C"}, context())


@pytest.mark.parametrize("arg, text", [(None, "None"), (5, "5"), ([C], r"\[.*\]"),
                                       ("C", "'C'")])
def test_other_arguments_are_refused(store, arg, text):
    with pytest.raises(TypeError, match=f"^GetDetails\\(\\) arg cannot be {text}$"):
        store.impl.GetDetails(arg, context())


# ---------------------------------------------------------------------------
# The cached lookup of one scope.

def test_a_cached_entry_is_handed_out_with_its_dependencies(store):
    made = store.class_details(C)
    computing = context()
    computing.AddScopeToScopesSeen(Scope(LOC, "Base"))
    store.put(C, made, computing)
    ctx = context()
    assert store.impl._GetDetailsForScope(C, ctx) is made
    assert ctx.fScopesSeen == {Scope(LOC, "Base")} and store.typing.searches == []


@pytest.mark.parametrize("getter, answers", [("GetClassDetails", True),
                                             ("GetCallableDetails", False),
                                             ("GetTypeAliasDetails", False),
                                             ("GetDefLineDetails", False)])
def test_typed_getters_filter_the_one_cached_object(store, getter, answers):
    made = store.class_details(C)
    store.put(C, made)
    assert getattr(store.impl, getter)(C, context()) is (made if answers else None)
    assert store.impl.GetDetails(C, context()) is made


def test_a_miss_creates_in_a_sub_context_and_stores_none(store):
    seen = []
    store.typing.on_search = lambda scope, kind, ctx: seen.append(ctx)
    ctx = context(dont_scan=True)
    assert store.impl._GetDetailsForScope(C, ctx) is None
    sub = seen[0]
    assert sub is not ctx and sub.fParentCtx is None     # released after the lookup
    assert ctx.fScopesSeen == {C}                         # the sub-context's dependency
    # None is stored, but reads back as a miss: the next lookup creates again.
    assert store.impl._GetDetailsForScope(C, ctx) is None
    assert len(store.typing.searches) == 2


def test_ignore_cache_creates_and_replaces_the_entry(store):
    store.put(C, store.class_details(C))
    ctx = context(dont_scan=True, ignore_cache=True)
    assert store.impl._GetDetailsForScope(C, ctx) is None
    assert store.typing.searches != []
    # What the ignoring lookup made (None) replaced the entry.
    assert store.impl._fClassDetailsCache.FindCachedResult(C, context()) is None


def test_an_incomplete_creation_is_logged_and_not_cached_when_refused(store):
    logger, out = list_logger()
    store.put(C, store.class_details(C))
    store.typing.on_search = lambda scope, kind, ctx: ctx.MarkAsIncomplete(
        deducectx.CInferContext.kRecursiveInference)
    ctx = context(dont_scan=True, ignore_cache=True, logger=logger)
    assert store.impl._GetDetailsForScope(C, ctx) is None
    assert ctx.fIncomplete and ctx.fReasonIncomplete == "recursive-inference"
    assert "Incomplete in _GetDetailsForScope: " + repr(C) in out.getvalue()
    assert store.impl._fClassDetailsCache.FindCachedResult(C, context()) is None


def test_a_failed_creation_stores_nothing_and_releases_its_context(store):
    made = store.class_details(C)
    store.put(C, made)
    seen = []

    def fail(scope, kind, ctx):
        seen.append(ctx)
        raise KeyError("search")
    store.typing.on_search = fail
    with pytest.raises(KeyError, match="search"):
        store.impl._GetDetailsForScope(C, context(ignore_cache=True))
    assert seen[0].fParentCtx is None
    assert store.impl._GetDetailsForScope(C, context()) is made


def test_a_cached_value_that_is_not_details_is_refused(store):
    store.put(C, "not details")
    with pytest.raises(TypeError):
        store.impl._GetDetailsForScope(C, context())


@pytest.mark.parametrize("ctx, error", [(None, AttributeError), ("ctx", TypeError)])
def test_the_context_is_needed_at_the_cache(store, ctx, error):
    with pytest.raises(error, match="fIgnoreCache|CInferContext"):
        store.impl.GetDetails(C, ctx)


# ---------------------------------------------------------------------------
# Sets of details.

def test_details_set_holds_each_object_once(store):
    made = store.class_details(C)
    store.put(C, made)
    result = deducectx.ResolveResult(frozenset({single(b":cC"), class_single(LOC, "C")}),
                                      None)
    found = store.impl.GetDetailsSet(result, context())
    assert found == {made} and type(found) is set
    assert store.impl.GetDetailsSet({single(b":iint")}, context()) == set()
    nothing = deducectx.ResolveResult(frozenset({single(b":df")}), None)
    assert store.impl.GetDetailsSet(nothing, context(dont_scan=True)) == set()


# ---------------------------------------------------------------------------
# The primary single.

@pytest.fixture
def stubbed(scanned):
    folder = scanned({"m.py": "class C:\n    pass\n", "m.pyi": "class C: ...\n"})
    return folder.fEngine._fDetailsStore, folder.Loc("m.py"), folder.Loc("m.pyi")


def test_primary_single_prefers_the_primary_file_then_the_scope_s_own(stubbed):
    store, py, pyi = stubbed
    first, second, source = class_single(pyi, "C"), class_single(pyi, "C|0|"), class_single(py, "C")
    scope = Scope(pyi, "C")
    assert store._FindPrimarySingle(scope, [first, source, second]) is source
    assert store._FindPrimarySingle(scope, [first, second]) is second
    assert store._FindPrimarySingle(Scope(py, "C"), [first, second]) is first
    # One single is taken as it is, without any location question.
    assert store._FindPrimarySingle(None, ["anything"]) == "anything"


def test_primary_single_of_no_single(store):
    with pytest.raises(AssertionError):
        store.impl._FindPrimarySingle(C, [])
    out = run_fresh(
        "from pysource import deduceddetails as dd, deduceengine, placememo, symrec\n"
        "from zirkbase import location\n"
        "e = deduceengine.CDeduceEngine()\n"
        "s = dd._CDetailsStoreImpl(e, None)\n"
        "try:\n"
        "    s._FindPrimarySingle(symrec.Scope(location.CreateFromUrl('file:///m.py'), 'C'), [])\n"
        "except ValueError as e:\n"
        "    print(e)\n", "-O")
    assert out.stdout.strip() == "all_singles must contain 1+ item; all_singles=[]"


# ---------------------------------------------------------------------------
# The frame: construction, the entries' checks, destruction.

def test_construction_takes_the_engine_s_location_cache(store):
    impl = store.impl
    assert (impl._fEngine, impl._fTypingSupportImpl) == (store.engine, store.typing)
    assert impl._fLocCache is store.engine._fLocCache
    assert type(impl._fClassDetailsCache) is deducectx.CContextAwareCache
    assert type(impl._fTypeAliasDetailsCache) is deducectx.CContextAwareCache


@pytest.mark.parametrize("args, error, text", [
    ((None, None), AttributeError, "_fLocCache"),
    (("engine", None), TypeError, "engine"),
    ((deduceengine.CDeduceEngine(), "typing"), TypeError, "typing_support"),
    ((deduceengine.CDeduceEngine(),), TypeError, "1 given"),
    ((deduceengine.CDeduceEngine(), None, None), TypeError, "3"),
])
def test_construction_refuses_wrong_arguments(args, error, text):
    with pytest.raises(error, match=text):
        dd._CDetailsStoreImpl(*args)


def test_an_engine_whose_location_cache_is_wrong_is_refused():
    from deduceiter_support import Engine
    engine = Engine()
    engine.SetMember("_fLocCache", placememo.CPlaceMemo(None))
    assert dd._CDetailsStoreImpl(engine, None)._fLocCache is engine._fLocCache
    engine.SetMember("_fLocCache", "memo")
    with pytest.raises(TypeError, match="_fLocCache"):
        dd._CDetailsStoreImpl(engine, None)


@pytest.mark.parametrize("call, error", [
    (lambda s: s._GetDetailsForScope("C", context()), TypeError),
    (lambda s: s._GetDetailsForScope(C, "ctx"), TypeError),
    (lambda s: s._GetDetailsForScope(C, context(), 128), OverflowError),
    (lambda s: s._GetDetailsForScope(C, context(), "d"), TypeError),
    (lambda s: s._CreateDetailsForScope(C, context(), -129), OverflowError),
    (lambda s: s._GetDetailsForSingle(C, context()), TypeError),
    (lambda s: s._CreateClassDetails(C, (PY_C,), context()), TypeError),
    (lambda s: s._CreateCallableDetails(C, {PY_C}, context()), TypeError),
    (lambda s: s._FindPrimarySingle(C, (PY_C,)), TypeError),
    (lambda s: s._FindPrimarySingle("C", [PY_C, PY_C]), TypeError),
    (lambda s: s._GetDetailsForScope(None, context()), AttributeError),
    (lambda s: s._GetDetailsForSingle(None, context()), AttributeError),
    (lambda s: s.GetDetails(C), TypeError),
    (lambda s: s.GetDetailsSet(5, context()), TypeError),
])
def test_entries_check_their_arguments(store, call, error):
    with pytest.raises(error):
        call(store.impl)
    assert store.typing.searches == []


def test_the_kind_hint_may_be_given_by_keyword(store):
    store.impl._GetDetailsForScope(C, context(dont_scan=True), kind_hint=ord("d"))
    assert store.typing.searches[0] == (C, "d", True)


def test_destroy_destroys_both_caches():
    s = Store()
    caches = (s.impl._fClassDetailsCache, s.impl._fTypeAliasDetailsCache)
    s.impl.destroy()
    assert all(c.destroyed() for c in caches)
    assert s.impl._fClassDetailsCache is caches[0]       # the fields keep their values


def test_the_engine_s_own_store_is_the_implementation(scanned):
    folder = scanned({"m.py": "def f():\n    pass\n"})
    store = folder.fEngine._fDetailsStore
    assert type(store) is dd._CDetailsStoreImpl and store._fEngine is folder.fEngine
    assert store._fLocCache is folder.fEngine._fLocCache


def test_a_store_made_without_its_constructor_refuses_lookups():
    impl = dd._CDetailsStoreImpl.__new__(dd._CDetailsStoreImpl)
    assert (impl._fEngine, impl._fLocCache, impl._fClassDetailsCache) == (None, None, None)
    assert impl.GetDetails(TOP, context()) is None
    with pytest.raises(AttributeError, match="FindCachedResult"):
        impl.GetDetails(C, context())
    with pytest.raises(AttributeError, match="RemoveRedundantSingles"):
        impl.GetDetails({PY_C}, context())
    with pytest.raises(AttributeError, match="_fLocCache"):
        impl._FindPrimarySingle(C, [PY_C, PYI_C])


def test_lookups_and_their_failures_leave_nothing_behind(store):
    import leakcheck
    made = store.class_details(C)
    store.put(C, made)

    def fail(scope, kind, ctx):
        if kind == "d":
            raise KeyError("search")

    def workload():
        store.typing.on_search = None
        store.impl.GetDetails({PY_C, PYI_C}, context(dont_scan=True))
        store.impl.GetDetailsSet({single(b":df"), PY_C}, context(dont_scan=True))
        store.typing.on_search = fail
        for call in (lambda: store.impl._GetDetailsForScope(F, context(), ord("d")),
                     lambda: store.impl.GetDetails("C", context()),
                     lambda: store.impl._FindPrimarySingle(C, [])):
            with pytest.raises((KeyError, TypeError, AssertionError)):
                call()
        store.typing.searches.clear()
        del store.engine.fetched[:]         # the engine double's record of what was read
    if leakcheck.counts_references(dd):
        assert leakcheck.reference_growth(workload, 200) < 100
    else:
        assert leakcheck.memory_growth(workload, 200) < 20000
