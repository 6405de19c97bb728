"""pysource.deduceddetails: creating the details of a scope by what defines it (pseudo
scopes, the class None, the hinted def search and its statistics, the class search,
the scope's facts record, nothing), the class step up to its filling and the callable
details with their per-file infos, over a typing double whose definition search answers
from a table.  Steps of the store built elsewhere (class filling, type-variable orders,
method flags, def lines) are reached through the store's own methods; until they are in
this build what creation hands them is checked and their answer is UNBUILT."""
import os

import pytest

from conftest import run_fresh
from detailsstore_support import LOC, PYI, TOP, Scope, Store, Typing, class_single, context, single
from deduceiter_support import record
from pysource import deduceddetails as dd, symrec
from zirkbase import location

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

F = Scope(LOC, "f")
F_INT = Scope(LOC, "f[int]")
C = Scope(LOC, "C")
DEF = single(b":df")

# The store's steps that creation hands on to.
ELSEWHERE = ("_InitializeClassDetails", "_FindSingleFileTypeVarInfo", "_FindMethodFlags",
             "_CreateDefLineDetails", "_FindClassOrderedTypeVars", "_FindDefOrderedTypeVars")
UNBUILT = object()


def created(call):
    """What `call` creates, or UNBUILT while a step it hands on to is not in this build."""
    try:
        return call()
    except NotImplementedError as e:
        if not any(name in str(e) for name in ELSEWHERE):
            raise
        return UNBUILT


@pytest.fixture
def stats():
    counts = {}
    dd._DbgSetDetailsStats(counts)
    yield counts
    dd._DbgSetDetailsStats(None)


@pytest.fixture
def make():
    made = []

    def make(defs=None, special=(), memo=None, engine=None):
        s = Store(Typing(defs, special), memo, engine)
        made.append(s)
        return s
    yield make
    for s in made:
        s.close()


SOURCE = "class C:\n    def m(self, a: int):\n        pass\ndef f(a: int):\n    pass\n"
STUBS = {"builtins.pyi": "class object: ...\nclass int: ...\n"}


class Project:
    """A scanned module m.py (and m.pyi when given) with a store over its engine and the
    typing double; `single(ibytes, scope_name)` is a record of m.py."""

    def __init__(self, folder, make, defs):
        self.folder = folder
        self.loc = folder.Loc("m.py")
        self.top = Scope(self.loc, "")
        self.store = make(defs(self) if defs else None, engine=folder.fEngine)

    def scope(self, name):
        return Scope(self.loc, name)

    def single(self, ibytes, scope_name="", loc=None):
        return symrec.SingleResolvedInfoWithScope(ibytes, Scope(loc or self.loc, scope_name))


@pytest.fixture
def project(scanned, make):
    def open_project(defs=None, stub=None):
        files = {"m.py": SOURCE, **({"m.pyi": stub} if stub else {})}
        return Project(scanned(files, stubs=STUBS), make, defs)
    return open_project


def searches(store):
    return [(scope, kind, abort) for scope, kind, abort in store.typing.searches]


# ---------------------------------------------------------------------------
# Which road a scope takes.

@pytest.mark.parametrize("pseudo, made", [("ChildTypeAliasScope", dd.CTypeAliasDetails),
                                           ("ChildDefLineScope", dd.CDefLineDetails)])
@pytest.mark.parametrize("hint", [0, ord("d")])
def test_pseudo_scopes_make_no_definition_search(project, stats, pseudo, made, hint):
    p = project()
    scope = getattr(p.top, pseudo)("f")
    p.store.typing.defs[scope, "c"] = [class_single(p.loc, "f")]
    got = created(lambda: p.store.impl._CreateDetailsForScope(scope, context(), hint))
    # The steps it hands on to may look the def up; the pseudo scope is never sought.
    assert scope not in [s for s, _, _ in searches(p.store)]
    assert ("details-create", "hint-fast") not in stats
    assert got in (UNBUILT, None) or type(got) is made


def test_a_hinted_def_is_found_by_the_def_search_alone(project, stats):
    p = project(lambda p: {(p.scope("f"), "d"): [p.single(b":df|0|(a: int)")],
                           (p.scope("f"), "m"): [p.single(b":mf|0|(a: int)")]})
    f = p.scope("f")
    got = created(lambda: p.store.impl._CreateDetailsForScope(f, context(), ord("d")))
    assert searches(p.store) == [(f, "d", True)]
    assert stats == {("details-create", "hint-fast"): 1}
    assert got is UNBUILT or type(got) is dd.CCallableDetails
    created(lambda: p.store.impl._CreateDetailsForScope(f, context(), ord("m")))
    assert stats == {("details-create", "hint-fast"): 2}


def test_a_class_looked_up_with_a_method_hint_takes_the_class_road(project, stats):
    p = project(lambda p: {(p.scope("C"), "c"): [p.single(b":cC|0|()")],
                           (p.scope("C"), "m"): [p.single(b":mC|0|()")]})
    c = p.scope("C")
    got = created(lambda: p.store.impl._CreateDetailsForScope(c, context(), ord("m")))
    assert searches(p.store)[:2] == [(c, "m", True), (c, "c", False)]
    assert stats == {("details-create", "hint-fallback"): 1}
    assert p.store.typing.asked_special[0] == c
    assert got is UNBUILT or type(got) is dd.CClassDetails


@pytest.mark.parametrize("hint", [0, ord("c")])
def test_a_class_hint_or_none_starts_with_the_class_search(project, stats, hint):
    p = project()
    c = p.scope("C")
    got = created(lambda: p.store.impl._CreateDetailsForScope(c, context(), hint))
    assert searches(p.store)[0] == (c, "c", False) and stats == {}
    assert got is UNBUILT or type(got) is dd.CClassDetails


def test_a_def_without_hint_is_found_through_its_record(project, stats):
    p = project(lambda p: {(p.scope("f"), "d"): [p.single(b":df|0|(a: int)")]})
    f = p.scope("f")
    got = created(lambda: p.store.impl._CreateDetailsForScope(f, context(), 0))
    # The class search finds nothing; the record of f gives the def kind.
    assert searches(p.store) == [(f, "c", False), (f, "d", False)] and stats == {}
    assert got is UNBUILT or (type(got) is dd.CCallableDetails and got.fDefinedScope is f)


def test_a_specialized_scope_skips_the_hinted_search(make, stats):
    store = make()
    ctx = context(dont_scan=True)
    store.engine.recs[F_INT] = record(F_INT, own=b":df")
    assert store.impl._CreateDetailsForScope(F_INT, ctx, ord("d")) is None
    assert searches(store) == [(F_INT, "c", False), (F_INT, "d", False)] and stats == {}


def test_without_definition_or_record_there_are_no_details(make):
    store = make()
    assert store.impl._CreateDetailsForScope(F, context(), ord("d")) is None
    assert store.engine.fetched == [F]


@pytest.mark.parametrize("options", [{"dont_scan": True}, {"end_time": 1.0}])
def test_a_record_without_definition_is_none_when_bounded(make, options):
    store = make()
    store.engine.recs[F] = record(F, own=b":df")
    assert store.impl._CreateDetailsForScope(F, context(**options)) is None
    # Looked up with a deadline already past: no exception, and the lookup ends.
    assert store.impl.GetDetails(F, context(**options)) is None


def test_a_record_without_definition_is_an_inconsistency(make):
    store = make()
    store.engine.recs[F] = record(F, own=b":df")
    with pytest.raises(AssertionError, match=r"^Could not create CDeducedDetails: scope=CScope\("):
        store.impl._CreateDetailsForScope(F, context())


def test_a_stub_record_without_definition_has_no_details(make):
    # A stub's def can be left out of every lookup by its condition; its record stays.
    store = make()
    f = Scope(PYI, "f")
    store.engine.recs[f] = record(f, own=b":df")
    assert store.impl._CreateDetailsForScope(f, context(), ord("d")) is None


# Defs of a stub that no source file shadows (the stub is its own primary file), some
# behind a version condition the analysed interpreter does not meet: their scopes have
# records, but no lookup finds them.
GUARDED_STUB = ("import sys\n"
                "if sys.version_info >= (3, 99):\n"
                "    def split(p: int, /) -> int: ...\n"
                "else:\n"
                "    def split(p: int) -> int: ...\n"
                "class Parser:\n"
                "    if sys.version_info >= (3, 99):\n"
                "        def __init__(self, a: int, b: int) -> None: ...\n"
                "    else:\n"
                "        def __init__(self, a: int) -> None: ...\n")


@pytest.mark.parametrize("name, hint, defined", [
    ("split|0|", 0, False),
    ("split|0|", ord("d"), False),
    ("Parser|0|.__init__|0|", 0, False),
    ("Parser|0|.__init__|0|", ord("m"), False),
    ("split|1|", 0, True),
    ("Parser|0|.__init__|1|", ord("m"), True),
])
def test_a_stub_def_its_condition_leaves_out_has_no_details(scanned, name, hint, defined):
    folder = scanned({"m.py": "x = 1\n"}, stubs={**STUBS, "guarded.pyi": GUARDED_STUB})
    builtins = location.PathOf(folder.fEngine._fLocCache.GetBuiltinLoc())
    path = os.path.join(os.path.dirname(builtins), "guarded.pyi")
    folder.Scan([path])
    stub = location.CreateFromPath(path)
    engine = folder.fEngine
    scope = Scope(stub, name)
    assert engine.GetScopeRec(scope, context()) is not None
    got = created(lambda: engine._fDetailsStore._CreateDetailsForScope(scope, context(), hint))
    if defined:
        assert got is UNBUILT or type(got) is dd.CCallableDetails
    else:
        assert got is None


def test_the_inconsistency_is_none_without_debug_checks():
    out = run_fresh(
        "import sys; sys.path.insert(0, 'tests')\n"
        "from detailsstore_support import LOC, Scope, Store, context\n"
        "from deduceiter_support import record\n"
        "s = Store(); f = Scope(LOC, 'f')\n"
        "s.engine.recs[f] = record(f, own=b':df')\n"
        "print(s.impl._CreateDetailsForScope(f, context()))\n", "-O")
    assert out.stdout.strip() == "None", out.stderr


@pytest.mark.parametrize("answer", [None, (DEF,), "singles"])
def test_a_search_that_answers_no_list_is_refused(make, answer):
    store = make()
    store.typing._FindAllClsOrDefSingles = lambda scope, kind, ctx, abort: answer
    with pytest.raises(TypeError):
        store.impl._CreateDetailsForScope(F, context(), ord("d"))


# ---------------------------------------------------------------------------
# The class step up to its filling.

def test_the_class_named_none_is_made_from_the_builtins_single(project):
    p = project()
    store = p.store
    builtins = p.folder.fEngine._fLocCache.GetBuiltinLoc()
    scope = p.scope("None|2|")
    ctx = context()
    got = created(lambda: store.impl._CreateDetailsForScope(scope, ctx, ord("d")))
    assert store.typing.asked_special[0] == scope
    assert (scope, "c", False) not in searches(store)
    # The class single stands at the builtins location, named as the scope.
    assert ctx.fWholeExpr == Scope(builtins, "").ExprIn("None|2|")
    if got is UNBUILT:
        # Filling failed: the early entry is gone, nothing half filled is handed out.
        assert store.impl._fClassDetailsCache.FindCachedResult(scope, context()) is None
    else:
        assert got.fPrimarySingle.loc == builtins and got.fDefinedScope is scope


@pytest.mark.parametrize("special, cls", [(False, dd.CClassDetails),
                                          (True, dd.CSpecialFormDetails)])
def test_the_class_step_chooses_the_class_and_sets_the_whole_expression(project, special, cls):
    p = project(stub="class C: ...\n")
    store, c = p.store, p.scope("C")
    if special:
        store.typing.special.add(c)
    in_stub = p.single(b":cC|0|()", loc=p.folder.Loc("m.pyi"))
    in_source = p.single(b":cC|0|()")
    ctx = context()
    ctx.SetWholeExpr(p.top.ExprIn("other"), False)
    got = created(lambda: store.impl._CreateClassDetails(c, [in_stub, in_source], ctx))
    assert store.typing.asked_special[0] == c
    assert ctx.fWholeExpr == p.top.ExprIn("C|0|")   # the primary (source) single's name
    cached = store.impl._fClassDetailsCache.FindCachedResult(c, context())
    if got is UNBUILT:
        assert cached is None
    else:
        assert type(got) is cls and cached is got and got.fPrimarySingle is in_source


def test_the_module_top_level_is_no_class(make):
    store = make()
    assert store.impl._CreateClassDetails(TOP, [single(b":cC")], context()) is None
    assert store.impl._fClassDetailsCache.FindCachedResult(TOP, context()) is None
    assert store.typing.asked_special == []


@pytest.mark.parametrize("ctx", [None, "ctx"])
def test_the_class_step_refuses_what_is_not_a_context(make, ctx):
    store = make()
    with pytest.raises(TypeError, match="CInferContext"):
        store.impl._CreateClassDetails(C, [class_single(LOC, "C")], ctx)
    assert store.typing.asked_special == [] and store.typing.searches == []


def test_a_class_without_singles_is_refused_before_anything_is_made(make):
    store = make()
    with pytest.raises(AssertionError):
        store.impl._CreateClassDetails(C, [], context())
    assert store.typing.asked_special == []


@pytest.mark.parametrize("options", [{"dont_scan": True}, {"end_time": 1.0}])
def test_a_bounded_specialization_of_a_class_without_details_is_none(make, options):
    store = make()
    spec = Scope(LOC, "C[int]")
    ctx = context(**options)
    assert store.impl._CreateClassDetails(spec, [class_single(LOC, "C[int]")], ctx) is None
    assert (C, "c", False) in searches(store)            # the generic class was looked up
    assert store.typing.asked_special == []


# ---------------------------------------------------------------------------
# Callable details.

def generic_callable(store, scope=F, flags=dd.kIsMethodFlag, hinted=frozenset({1})):
    d = dd.CCallableDetails(scope, symrec.SingleResolvedInfoWithScope(b":df", scope.Parent()),
                            None, details_store=store.impl)
    for loc in (PYI, LOC):
        d._AddSingleFileDetails(dd._CSingleFileTypeVarInfo(loc, ["T"], True, None))
    d._SetMethodFlags(flags)
    d._SetHintedArgIndexes(hinted)
    return d


@pytest.mark.parametrize("flags, hinted", [(dd.kIsMethodFlag, frozenset({1})),
                                           (dd.kIsStaticMethodFlag, None)])
def test_a_specialized_callable_is_derived_from_the_generic_one(make, flags, hinted):
    store = make()
    generic = generic_callable(store, flags=flags, hinted=hinted)
    store.put(F, generic)
    singles = [single(b":df[int]"), symrec.SingleResolvedInfoWithScope(b":df[int]", Scope(PYI, ""))]
    got = store.impl._CreateCallableDetails(F_INT, singles, context())
    assert type(got) is dd.CCallableDetails and got.fDefinedScope is F_INT
    assert got.fPrimarySingle is singles[0] and got.fParentDetails is None
    infos = list(got._fSingleFileDetailsDict.values())
    assert [(i.fLoc, i.fSubscripts, i.fOrderedTypeVars) for i in infos] == [
        (PYI, "[int]", ["T"]), (LOC, "[int]", ["T"])]
    assert (got.fMethodFlags, got.fHintedArgIndexes) == (flags, hinted)
    assert got.fFinalized == 0
    assert store.typing.searches == []


def test_a_looked_up_specialized_callable_is_cached_by_the_lookup(make):
    store = make({(F_INT, "d"): [single(b":df[int]")]})
    store.put(F, generic_callable(store))
    store.engine.recs[F_INT] = record(F_INT, own=b":df")
    got = store.impl._GetDetailsForScope(F_INT, context(), ord("d"))
    assert type(got) is dd.CCallableDetails
    assert store.impl.GetCallableDetails(F_INT, context()) is got
    assert store.impl.GetClassDetails(F_INT, context()) is None


def test_a_method_s_specialization_gets_its_class_as_parent(make):
    store = make()
    method, spec = Scope(LOC, "C.m"), Scope(LOC, "C.m[int]")
    cls = store.class_details(C)
    store.put(C, cls)
    store.put(method, generic_callable(store, method))
    got = store.impl._CreateCallableDetails(spec, [single(b":mm[int]", C)], context())
    assert got.fParentDetails is cls and got.fMethodFlags == dd.kIsMethodFlag


@pytest.mark.parametrize("options", [{"dont_scan": True}, {"end_time": 1.0}])
def test_a_bounded_specialization_without_generic_details_is_none(make, options):
    store = make()
    assert store.impl._CreateCallableDetails(F_INT, [DEF], context(**options)) is None


def test_a_specialization_without_generic_details_is_refused(make):
    store = make()
    with pytest.raises(AssertionError):
        store.impl._CreateCallableDetails(F_INT, [DEF], context())
    out = run_fresh(
        "import sys; sys.path.insert(0, 'tests')\n"
        "from detailsstore_support import LOC, Scope, Store, context, single\n"
        "s = Store()\n"
        "try:\n"
        "    s.impl._CreateCallableDetails(Scope(LOC, 'f[int]'), [single(b':df')], context())\n"
        "except ValueError as e:\n"
        "    print(e)\n", "-O")
    assert out.stdout.strip() == (
        "Unable to get callable details for unspecialized_scope="
        "CScope(CResourceLocation('file:///work/m.py'), 'f|0|')"), out.stderr


def test_a_module_level_function_has_no_parent_and_no_method_flags(project):
    p = project()
    f = p.scope("f")
    got = created(lambda: p.store.impl._CreateCallableDetails(
        f, [p.single(b":df|0|(a: int)")], context()))
    assert got is UNBUILT or (got.fParentDetails is None and got.fMethodFlags == 0)
    if got is not UNBUILT:
        assert list(got._fSingleFileDetailsDict) == [p.loc] and got.fHintedArgIndexes == {0}


def test_a_method_gets_its_class_as_parent_and_its_flags(project):
    p = project(lambda p: {(p.scope("C"), "c"): [p.single(b":cC|0|()")]})
    method = p.single(b":mC|0|.m|0|(self,a: int)", "C")
    got = created(lambda: p.store.impl._CreateCallableDetails(p.scope("C.m"), [method],
                                                             context()))
    if got is not UNBUILT:
        assert got.fParentDetails is p.store.impl.GetDetails(p.scope("C"), context())
        assert got.fMethodFlags & dd.kIsMethodFlag


def test_a_callable_in_stub_and_source_gets_a_part_for_each(project):
    p = project(stub="def f(a: int): ...\n")
    py, pyi = p.loc, p.folder.Loc("m.pyi")
    in_stub = p.single(b":df|0|(a: int)", loc=pyi)
    in_source = p.single(b":df|0|(a: int)")
    got = created(lambda: p.store.impl._CreateCallableDetails(Scope(pyi, "f"),
                                                             [in_stub, in_source], context()))
    # Whatever the order of the singles, the source's (primary file) is the primary.
    if got is not UNBUILT:
        assert list(got._fSingleFileDetailsDict) == [pyi, py]
        assert got.fPrimarySingle is in_source and got.fHintedArgIndexes == {0}


def test_a_class_looked_up_while_it_is_filled_is_the_same_object(scanned, make):
    folder = scanned({"m.py": "class A(B):\n    pass\nclass B(A):\n    pass\n"}, stubs=STUBS)
    store = make(engine=folder.fEngine)
    a = Scope(folder.Loc("m.py"), "A")
    got = created(lambda: store.impl.GetDetails(a, context()))
    if got is not UNBUILT:
        [(text, b)] = got.fImmediateBaseList
        # B's base, looked up while A was being filled, is A's object itself.
        assert text == "B" and [d for _, d in b.fImmediateBaseList] == [got]
        assert store.impl.GetDetails(a, context()) is got
