"""pysource.deduceddetails: type-alias details by name over a scanned project with
stubs of our own: the details built for a name bound to a generic type alias
(directly or through an assignment), the cache by scoped name (none answers too), the
definition text and type-variable order of alias and assignment records, and the
arguments the operations refuse."""
import pytest

import leakcheck
from deducectx_support import list_logger
from deduceddetails_fixtures import ClassTyping, Engine
from deduceddetails_fixtures import ctx, loc  # noqa: F401
from deduceengine_support import outcomes_in_subprocess
from pysource import deducectx, symrec
from pysource import deduceddetails as dd

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

STUBS = {"builtins.pyi": "class object: ...\nclass int: ...\nclass tuple: ...\nclass list: ...\n",
         "typing.pyi": ""}
SOURCES = {"n.py": "import m\n", "m.py": """\
type X = int
type Pair[K, V] = tuple[K, V]
Y = X
Z = int
def f():
    pass
class C[T]:
    type A = list[T]
"""}


@pytest.fixture
def project(scanned):
    return scanned(SOURCES, stubs=STUBS)


@pytest.fixture
def store(project):
    s = dd._CDetailsStoreImpl(project.fEngine, ClassTyping(project.fEngine))
    yield s
    s.destroy()


def name(loc, text, scope=""):
    return symrec.FullyScopedName(loc, scope, text, False)


def record(ibytes, loc, scope=""):
    return symrec.SingleResolvedInfoWithScope(ibytes, symrec.Scope(loc, scope))


ENTRIES = ["GetTypeAliasDetailsForName", "_FindTypeAliasDetails"]


# ---------------------------------------------------------------------------
# Details of names bound to aliases.

@pytest.mark.parametrize("scope, text, definition, alias_scope, parent, type_vars, subscripts", [
    ("", "X", "int", "<type-X>|0|", None, [], None),
    ("", "Pair", "tuple[K,V]", "<type-Pair>|0|", None, ["K", "V"], None),
    ("", "Pair[int, str]", "tuple[K,V]", "<type-Pair>|0|[int, str]", None, ["K", "V"],
     "[int, str]"),
    ("", "Y", "int", "<type-Y>|0|", None, [], None),      # X's entry, Y's own pseudo scope
    ("C", "A", "list[T]", "C|0|.<type-A>|0|", "C|0|", [], None),
    # A dotted name: the pseudo scope stands where the alias is defined.
    ("", "C.A", "list[T]", "C|0|.<type-A>|0|", "C|0|", [], None),
    ("C", "C.A[int]", "list[T]", "C|0|.<type-A>|0|[int]", "C|0|", [], "[int]"),
])
@pytest.mark.parametrize("entry", ENTRIES)
def test_a_name_bound_to_an_alias_gets_alias_details(store, loc, ctx, entry, scope, text,
                                                     definition, alias_scope, parent, type_vars,
                                                     subscripts):
    got = getattr(store, entry)(name(loc, text, scope), ctx)
    assert type(got) is dd.CTypeAliasDetails
    assert got.fScopedNameDefined == name(loc, text, scope)
    assert got.fDefinedScope == symrec.Scope(loc, alias_scope)
    assert got.fDefinition == definition and got.fSubscripts == subscripts
    assert (got.fParentDetails and got.fParentDetails.fDefinedScopeName) == parent
    assert got.GetOrderedTypeVars(loc) == type_vars
    info = got._GetSingleFileDetails(loc)
    assert (info.fHasDeclTypeParams, info.fSubscripts) == (0, subscripts)
    assert got.fFinalized and got._fDetailsStore is store
    assert got.fPrimarySingle.kind == symrec.kGenericTypeAliasKind


def test_a_module_qualified_alias_has_its_pseudo_scope_in_its_module(store, project, loc, ctx):
    got = store.GetTypeAliasDetailsForName(name(project.Loc("n.py"), "m.Pair[int, str]"), ctx)
    assert got.fScopedNameDefined == name(project.Loc("n.py"), "m.Pair[int, str]")
    assert got.fDefinedScope == symrec.Scope(loc, "<type-Pair>|0|[int, str]")
    assert (got.fParentDetails, got.fDefinition) == (None, "tuple[K,V]")
    assert got.GetOrderedTypeVars(loc) == ["K", "V"]


@pytest.mark.parametrize("text", ["Z", "f", "C", "Missing"])
@pytest.mark.parametrize("entry", ENTRIES)
def test_a_name_not_bound_to_an_alias_has_none(store, loc, ctx, entry, text):
    assert getattr(store, entry)(name(loc, text), ctx) is None


# ---------------------------------------------------------------------------
# The cache.

MISSING = object()


@pytest.mark.parametrize("text", ["X", "Missing"])
def test_answers_are_cached_by_scoped_name(store, loc, ctx, text):
    first = store.GetTypeAliasDetailsForName(name(loc, text), ctx)
    assert store._fTypeAliasDetailsCache.FindCachedResult(name(loc, text), ctx, MISSING) is first
    assert store.GetTypeAliasDetailsForName(name(loc, text), ctx) is first


def test_a_cached_answer_is_given_without_resolving(store, loc, ctx):
    store._fTypeAliasDetailsCache.StoreCachedResult(name(loc, "Missing"), "stored", ctx)
    assert store.GetTypeAliasDetailsForName(name(loc, "Missing"), ctx) == "stored"


def test_ignoring_the_cache_resolves_again_and_replaces_the_entry(store, loc, ctx):
    first = store.GetTypeAliasDetailsForName(name(loc, "X"), ctx)
    fresh = deducectx.CInferContext(ignore_cache=True)
    try:
        again = store.GetTypeAliasDetailsForName(name(loc, "X"), fresh)
    finally:
        fresh.Done()
    assert again is not first and again.fDefinition == first.fDefinition
    assert store.GetTypeAliasDetailsForName(name(loc, "X"), ctx) is again


def test_an_incomplete_lookup_is_logged(store, loc):
    logger, out = list_logger()
    late = deducectx.CInferContext(end_time=1.0, logger=logger)
    try:
        store.GetTypeAliasDetailsForName(name(loc, "X"), late)
        assert (late.fIncomplete, late.fReasonIncomplete) == (True, "out-of-time")
    finally:
        late.Done()
    assert f"Incomplete in GetTypeAliasDetailsForName: {name(loc, 'X')!r}" in out.getvalue()


def test_lookups_keep_nothing_behind(project, loc, ctx):
    # Every lookup resolves again and replaces its entry; the engine answers the names
    # itself, so that only the store's work is measured.
    engine = Engine(project.fMgr, {"Pair": [record(b":EPair[K,V]=tuple[K,V]", loc)],
                                   "Missing": []})
    store = dd._CDetailsStoreImpl(engine, ClassTyping(engine))
    fresh = deducectx.CInferContext(ignore_cache=True)

    def workload():
        assert store.GetTypeAliasDetailsForName(name(loc, "Pair[int, str]"), fresh)
        assert store.GetTypeAliasDetailsForName(name(loc, "Missing"), fresh) is None
        store._GetTypeAliasOrderedTypeVars(record(b":Olist[T]", loc), None, ctx)
        with pytest.raises(TypeError):
            store.GetTypeAliasDetailsForName(5, ctx)

    try:
        if leakcheck.counts_references(dd):
            assert leakcheck.reference_growth(workload, 200) < 100
        else:
            assert leakcheck.memory_growth(workload, 200) < 20000
    finally:
        fresh.Done()
        store.destroy()
        engine.destroy()


def test_an_error_propagates_and_nothing_is_stored(project, loc, ctx):
    engine = Engine(project.fMgr, {"X": KeyError("engine")})
    store = dd._CDetailsStoreImpl(engine, None)
    try:
        with pytest.raises(KeyError, match="engine"):
            store.GetTypeAliasDetailsForName(name(loc, "X"), ctx)
        cache = store._fTypeAliasDetailsCache
        assert cache.FindCachedResult(name(loc, "X"), ctx, MISSING) is MISSING
    finally:
        store.destroy()
        engine.destroy()


# ---------------------------------------------------------------------------
# Definitions and type-variable orders of records.

DEFINITIONS = [
    (b":EX=int", "int"),
    (b":EPair[K,V]=tuple[K,V]", "tuple[K,V]"),
    (b":E", ""),                              # no separators: nothing to read
    (b":Olist[T]", "list[T]"),                # an assigned expression
    (b"X", "X"),                              # a plain equivalent
]


@pytest.mark.parametrize("ibytes, definition", DEFINITIONS)
def test_definition_of_a_record(store, loc, ibytes, definition):
    single = record(ibytes, loc)
    assert dd._CDetailsStoreImpl._GetTypeAliasDefinition(single) == definition
    assert store._GetTypeAliasDefinition(single=single) == definition


@pytest.mark.parametrize("ibytes, type_vars", [
    (b":EPair[K,V]=tuple[K,V]", ["K", "V"]),   # the declaration's order
    (b":EX=int", []),
    (b":E", []),
])
def test_an_alias_records_type_vars_are_its_declared_ones(store, loc, ctx, ibytes, type_vars):
    assert store._GetTypeAliasOrderedTypeVars(record(ibytes, loc), None, ctx) == type_vars


class TypeVarTyping(ClassTyping):
    """Takes the names of `type_vars` that the expression holds, in order, as its type
    variables; records each question."""

    def __init__(self, engine, type_vars):
        super().__init__(engine)
        self.type_vars = type_vars
        self.asked = []

    def _AddTypeVarNamesFromTypeExpr(self, hint, scope, names, seen, ctx):
        self.asked.append((hint, scope, set(seen)))
        for n in self.type_vars:
            if n in hint and n not in seen:
                names.append(n)
            seen.add(n)


def bound(loc, store, scope_name, names, parent=None):
    scope = symrec.Scope(loc, scope_name)
    d = dd.CDeducedDetails(scope, symrec.CreateSingleResolvedForClass(scope), parent, store)
    d._AddSingleFileDetails(dd._CSingleFileTypeVarInfo(loc, list(names), True, None))
    return d


@pytest.mark.parametrize("ibytes", [b":Odict[T, U]", b"dict[T, U]"])
def test_an_assignment_takes_the_type_vars_its_enclosing_scopes_do_not_bind(project, loc, ctx,
                                                                            ibytes):
    typing = TypeVarTyping(project.fEngine, ["S", "T", "U"])
    store = dd._CDetailsStoreImpl(project.fEngine, typing)
    try:
        outer = bound(loc, store, "C", ["T"])
        inner = bound(loc, store, "C.f", ["S"], outer)
        single = record(ibytes, loc, "C.f")
        assert store._GetTypeAliasOrderedTypeVars(single, None, ctx) == ["T", "U"]
        assert store._GetTypeAliasOrderedTypeVars(single, outer, ctx) == ["U"]
        assert store._GetTypeAliasOrderedTypeVars(single, inner, ctx) == ["U"]
    finally:
        store.destroy()
    assert typing.asked == [("dict[T, U]", symrec.Scope(loc, ""), set()),
                            ("dict[T, U]", outer.fDefinedScope, {"T"}),
                            ("dict[T, U]", inner.fDefinedScope, {"S", "T"})]


@pytest.mark.parametrize("call", [
    lambda store, single, ctx: store._GetTypeAliasDefinition(single),
    lambda store, single, ctx: store._GetTypeAliasOrderedTypeVars(single, None, ctx),
])
def test_another_kind_of_record_is_a_contract_violation(store, loc, ctx, call):
    with pytest.raises(AssertionError):
        call(store, record(b":cC", loc), ctx)


def test_without_checks_another_kind_of_record_has_no_definition_nor_type_vars():
    script = """
import sys
sys.path[:] = {paths!r}
from pysource import deduceddetails as dd, symrec
from zirkbase import location
top = symrec.Scope(location.CreateFromPath("/p/m.py"), "")
single = symrec.SingleResolvedInfoWithScope(b":cC", top)
store = dd._CDetailsStoreImpl.__new__(dd._CDetailsStoreImpl)
print("outcome:", repr(store._GetTypeAliasDefinition(single)))
print("outcome:", store._GetTypeAliasOrderedTypeVars(single, None, None))
"""
    outcomes, err = outcomes_in_subprocess(script, ["-O"])
    assert outcomes == ["''", "[]"], err


# ---------------------------------------------------------------------------
# Arguments.

@pytest.mark.parametrize("call, error, text", [
    (lambda s, loc, ctx: s.GetTypeAliasDetailsForName(None, ctx), AttributeError, "'name'"),
    (lambda s, loc, ctx: s.GetTypeAliasDetailsForName(5, ctx), TypeError, "CFullyScopedName"),
    (lambda s, loc, ctx: s.GetTypeAliasDetailsForName(name(loc, "X"), None), AttributeError,
     "'fIgnoreCache'"),
    (lambda s, loc, ctx: s.GetTypeAliasDetailsForName(name(loc, "X"), 5), TypeError,
     "CInferContext"),
    (lambda s, loc, ctx: s.GetTypeAliasDetailsForName(name(loc, ""), None), AssertionError, "^$"),
    (lambda s, loc, ctx: s._FindTypeAliasDetails(None, ctx), AttributeError, "'name'"),
    (lambda s, loc, ctx: s._FindTypeAliasDetails(5, ctx), TypeError, "scoped_name"),
    (lambda s, loc, ctx: s._GetTypeAliasDefinition(None), AttributeError, "'kind'"),
    (lambda s, loc, ctx: s._GetTypeAliasDefinition("X"), TypeError, "CSingleResolvedInfo"),
    (lambda s, loc, ctx: s._GetTypeAliasOrderedTypeVars(record(b"X", loc), "C", ctx), TypeError,
     "CDeducedDetails"),
])
def test_bad_arguments_are_refused(store, loc, ctx, call, error, text):
    with pytest.raises(error, match=text):
        call(store, loc, ctx)
