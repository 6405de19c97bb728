"""pysource.deduceddetails: the store's Literal forms over a scanned project with
builtins and typing stubs of our own: the values read from a form's subscripts (never
evaluated), the values and value classes set on special-form details, and the one
effective base of a Literal form.  Where a case needs a store operation another source
builds, it runs once that operation is there."""
import pytest

import leakcheck
from deduceddetails_fixtures import ClassTyping, Engine, bare_store, needs
from deduceddetails_fixtures import ctx, loc  # noqa: F401
from deduceengine_support import outcomes_in_subprocess
from deduceiter_support import ScopeEngine
from pysource import deduceddetails as dd
from pysource import placememo, symrec

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

STUBS = {
    "builtins.pyi": "class object: ...\nclass int: ...\nclass bool(int): ...\n"
                    "class str: ...\nclass bytes: ...\nclass float: ...\n",
    "typing.pyi": "class _SpecialForm: ...\nLiteral: _SpecialForm\nOptional: _SpecialForm\n",
    "enum.pyi": "class Enum: ...\n",
}
SOURCES = {
    "m.py": "import enum\nclass Color(enum.Enum):\n    RED = 1\nclass Plain:\n    RED = 1\n",
}


class FormTyping(ClassTyping):
    """A typing support naming the special form each record in `forms` denotes."""

    def __init__(self, engine, forms=None):
        super().__init__(engine)
        self.forms = forms or {}

    def IsSpecialFormReturnsName(self, single):
        return self.forms.get(single)


@pytest.fixture
def project(scanned):
    return scanned(SOURCES, stubs=STUBS)


@pytest.fixture
def make_store(project):
    """make_store(answers=None, typing=None): a store over the project's engine, or over
    an engine that answers `answers` itself, with the typing support `typing`."""
    made = []

    def make(answers=None, typing=None):
        engine = project.fEngine if answers is None else Engine(project.fMgr, answers)
        store = dd._CDetailsStoreImpl(engine, typing or FormTyping(project.fEngine))
        made.append((store, engine))
        return store

    yield make
    for store, engine in made:
        store.destroy()
        if engine is not project.fEngine:
            engine.destroy()


@pytest.fixture
def store(make_store):
    return make_store()


def form(loc, store, name):
    scope = symrec.Scope(loc, name)
    return dd.CSpecialFormDetails(scope, symrec.CreateSingleResolvedForClass(scope.Unspecialized()),
                                  None, store)


def typed(values):
    return [(type(v).__name__, v) for v in values]


# ---------------------------------------------------------------------------
# Values from subscripts.

@pytest.mark.parametrize("name, values", [
    ("Literal[True, 1]", [("bool", True), ("int", 1)]),       # equal, kept apart
    ("Literal[False, 0, False]", [("bool", False), ("int", 0), ("bool", False)]),
    ("Literal['a', b'b']", [("str", "a"), ("bytes", b"b")]),
    ("Literal[None]", [("NoneType", None)]),
    ("Literal[-1, +2, 0x10]", [("int", -1), ("int", 2), ("int", 16)]),
    ("Literal[1.5, 2j, ...]", [("float", 1.5), ("complex", 2j), ("ellipsis", ...)]),
    ("Literal[(3)]", [("int", 3)]),                             # wrapping parentheses dropped
    ("Literal[f'x', 1 + 2, -'a', ]", []),                      # not one constant each
    ("Literal[]", []),
    ("Literal", []),                                            # no subscripts at all
    ("Color.Literal[True]", [("bool", True)]),                  # read in the class
])
def test_constant_values_in_order(store, loc, ctx, name, values):
    assert typed(store._GetLiteralValueListFromSpecialForm(symrec.Scope(loc, name), ctx)) == values


def test_constants_need_no_engine(loc):
    # Read without any resolution: no engine, no context.
    got = bare_store()._GetLiteralValueListFromSpecialForm(
        symrec.Scope(loc, "Literal[None, 'x']"), None)
    assert got == [None, "x"]


def test_a_term_that_is_no_constant_writes_one_debug_line(store, loc, ctx, capsys):
    scope = symrec.Scope(loc, "Literal[f'x', 1]")
    assert store._GetLiteralValueListFromSpecialForm(scope, ctx) == [1]
    term = symrec.Scope(loc, "").ExprIn("f'x'")
    assert capsys.readouterr().out == f"SyntaxError in GetMatchingLiterals(): {term!r}\n"


def test_without_checks_no_debug_line_is_written():
    script = """
import sys
sys.path[:] = {paths!r}
from pysource import deduceddetails as dd, symrec
from zirkbase import location
store = dd._CDetailsStoreImpl.__new__(dd._CDetailsStoreImpl)
scope = symrec.Scope(location.CreateFromPath("/p/m.py"), "Literal[f'x', 2]")
print("outcome:", store._GetLiteralValueListFromSpecialForm(scope, None))
"""
    outcomes, err = outcomes_in_subprocess(script, ["-O"])
    assert outcomes == ["[2]"], err


def test_a_dotted_name_that_is_no_literal_form_adds_nothing(make_store, loc, ctx):
    single = symrec.CreateSingleResolvedForClass(symrec.Scope(loc, "Color"))
    store = make_store({"m.Color": [single]})
    got = store._GetLiteralValueListFromSpecialForm(symrec.Scope(loc, "Literal[m.Color, 3]"), ctx)
    assert got == [3]


def test_a_named_form_that_is_not_literal_adds_nothing(make_store, loc, ctx, project):
    # The special form's name must be Literal's before its details are asked for.
    single = symrec.CreateSingleResolvedForClass(symrec.Scope(loc, "Plain"))
    store = make_store({"m.Opt": [single]},
                       FormTyping(project.fEngine, {single: "Optional[int]"}))
    assert store._GetLiteralValueListFromSpecialForm(
        symrec.Scope(loc, "Literal[m.Opt, 4]"), ctx) == [4]


@needs("_GetDetailsForScope")
def test_a_name_of_another_literal_form_adds_its_values(make_store, loc, ctx, project):
    # A stands for Literal[1, 'two'], whose details the store already holds.
    inner = form(loc, None, "Literal[1, 'two']")
    single = symrec.CreateSingleResolvedForClass(symrec.Scope(loc, "Plain"))
    store = make_store({"A": [single]},
                       FormTyping(project.fEngine, {single: inner.fDefinedScopeName}))
    store._InitializeLiteralDetails(inner, ctx)
    store._fClassDetailsCache.StoreCachedResult(inner.fDefinedScope, inner, ctx)
    got = store._GetLiteralValueListFromSpecialForm(symrec.Scope(loc, "Literal[A, 3]"), ctx)
    assert sorted(map(repr, got[:2])) == ["'two'", "1"] and got[2:] == [3]


@needs("GetClassDetailsIfEnumSubClass", "_GetDetailsForScope")
@pytest.mark.parametrize("cls, member", [("Color", True), ("Plain", False)])
def test_an_enumeration_member_named_in_its_class(store, loc, ctx, cls, member):
    got = store._GetLiteralValueListFromSpecialForm(symrec.Scope(loc, f"{cls}.Literal[RED]"), ctx)
    assert got == ([symrec.Scope(loc, cls).ExprIn("RED")] if member else [])


# ---------------------------------------------------------------------------
# Values and value classes on the details.

@pytest.mark.parametrize("name, bools, others, classes", [
    ("Literal[True, 1]", {True}, {1}, ["bool", "int"]),
    ("Literal[1, 2, 1]", None, {1, 2}, ["int"]),
    ("Literal['a', b'b']", None, {"a", b"b"}, ["str", "bytes"]),
    ("Literal[1.5]", None, {1.5}, []),                  # a float adds no class
    ("Literal[]", None, None, []),
])
@pytest.mark.parametrize("entry", ["_InitializeLiteralDetails", "_InitializeSpecialFormDetails"])
def test_literal_details_get_values_and_classes(store, loc, ctx, name, bools, others, classes,
                                                entry):
    details = form(loc, store, name)
    assert getattr(store, entry)(details, ctx) is None
    assert details.fBoolConstValues == (frozenset(bools) if bools else None)
    assert details.fNonBoolConstValues == (frozenset(others) if others else None)
    got = details.fTypeOfDetailsList
    assert [symrec.RemoveAllScopeIndicies(c.fDefinedScopeName) for c in got] == classes
    assert all(type(c) is dd.CClassDetails for c in got)
    assert all(c.fDefinedScope.loc == store._fLocCache.GetBuiltinLoc() for c in got)


@needs("_GetDetailsForScope")
def test_the_class_of_none_is_looked_up_by_its_name(store, loc, ctx):
    details = form(loc, store, "Literal[None]")
    store._InitializeLiteralDetails(details, ctx)
    assert details.fNonBoolConstValues == frozenset({None})
    assert [c.fDefinedScope for c in details.fTypeOfDetailsList] == [
        symrec.GlobalScope(store._fLocCache.GetBuiltinLoc()).ChildScope("None")]


@pytest.mark.parametrize("entry", ["_InitializeLiteralDetails", "_InitializeSpecialFormDetails"])
def test_other_forms_are_left_as_they_are(store, loc, ctx, entry):
    details = form(loc, store, "Optional[int]")
    getattr(store, entry)(details, ctx)
    assert (details.fBoolConstValues, details.fNonBoolConstValues,
            details.fTypeOfDetailsList) == (None, None, None)


@pytest.fixture
def builtinless():
    """A store over an engine double whose location cache knows no builtins module."""
    store = dd._CDetailsStoreImpl(ScopeEngine(placememo.CPlaceMemo(None)), None)
    yield store
    store.destroy()


def test_without_builtins_a_literal_form_is_left_unfilled(builtinless, loc, ctx):
    details = form(loc, builtinless, "Literal[1]")
    builtinless._InitializeLiteralDetails(details, ctx)
    assert (details.fBoolConstValues, details.fNonBoolConstValues,
            details.fTypeOfDetailsList) == (None, None, None)


def test_an_error_while_reading_values_leaves_the_details_untouched(make_store, loc, ctx):
    store = make_store({"m.A": KeyError("engine")})
    details = form(loc, store, "Literal[1, m.A]")
    with pytest.raises(KeyError, match="engine"):
        store._InitializeLiteralDetails(details, ctx)
    assert (details.fNonBoolConstValues, details.fTypeOfDetailsList) == (None, None)


def test_reading_and_filling_keep_nothing_behind(make_store, loc, ctx):
    single = symrec.CreateSingleResolvedForClass(symrec.Scope(loc, "Plain"))
    store = make_store({"m.A": [single]})
    scope = symrec.Scope(loc, "Literal[True, 'a', 1 + 2, m.A, -1]")

    def workload():
        store._GetLiteralValueListFromSpecialForm(scope, ctx)
        store._InitializeLiteralDetails(form(loc, store, "Literal[1, 'b', 2.5]"), ctx)
        with pytest.raises(TypeError):
            store._InitializeLiteralDetails(5, ctx)

    if leakcheck.counts_references(dd):
        assert leakcheck.reference_growth(workload, 200) < 100
    else:
        # The engine's bounded tables keep some of each run's records, and take many
        # runs to fill: only after those does growth stand for a leak.
        for _ in range(800):
            workload()
        assert leakcheck.memory_growth(workload, 200) < 20000


# ---------------------------------------------------------------------------
# The effective base.

def test_other_forms_have_no_effective_base(store, loc, ctx):
    assert store._FindEffectiveLiteralBaseList(form(loc, store, "Optional[int]"), ctx) == []


@needs("_GetCommonBaseDetails", "_GetBuiltinObjectDetails", "_GetDetailsForScope")
@pytest.mark.parametrize("name, base", [
    ("Literal[True, 1]", "int"),
    ("Literal[1, 2]", "int"),
    ("Literal['a', b'b']", "object"),
    ("Literal[1.5]", "object"),
    ("Literal[]", "object"),
])
def test_a_literal_form_is_based_on_its_values_common_class(store, loc, ctx, name, base):
    details = form(loc, store, name)
    store._InitializeLiteralDetails(details, ctx)
    [(text, cls)] = store._FindEffectiveLiteralBaseList(details, ctx)
    assert text == base and symrec.RemoveAllScopeIndicies(cls.fDefinedScopeName) == base


@needs("_GetCommonBaseDetails", "_GetBuiltinObjectDetails", "_GetDetailsForScope")
def test_a_form_filled_without_builtins_is_based_on_object(store, loc, ctx):
    # Never given a class list (no builtins module when it was filled): no value has a
    # class, so the base is object's, not a type error.
    [(text, cls)] = store._FindEffectiveLiteralBaseList(form(loc, store, "Literal[1]"), ctx)
    assert text == "object" and cls.fDefinedScopeName == "object|0|"


@needs("_GetCommonBaseDetails", "_GetBuiltinObjectDetails", "_GetDetailsForScope")
def test_without_builtins_a_form_has_no_effective_base(builtinless, loc, ctx):
    assert builtinless._FindEffectiveLiteralBaseList(form(loc, builtinless, "Literal[1]"),
                                                     ctx) == []


# ---------------------------------------------------------------------------
# Arguments.

@pytest.mark.parametrize("method", ["_InitializeSpecialFormDetails", "_InitializeLiteralDetails",
                                    "_FindEffectiveLiteralBaseList"])
@pytest.mark.parametrize("given", [lambda loc: 5, lambda loc: "Literal[1]",
                                   lambda loc: dd.CClassDetails(symrec.Scope(loc, "C"), None,
                                                                None, None)])
def test_details_must_be_special_form_details(store, loc, method, given):
    with pytest.raises(TypeError, match="details"):
        getattr(store, method)(given(loc), None)


@pytest.mark.parametrize("method, arg, attr", [
    ("_InitializeSpecialFormDetails", "details", "fSpecialFormName"),
    ("_InitializeLiteralDetails", "details", "fSpecialFormName"),
    ("_FindEffectiveLiteralBaseList", "details", "fSpecialFormName"),
    ("_GetLiteralValueListFromSpecialForm", "scope", "LeafSubscripts"),
])
def test_none_is_read_through(store, method, arg, attr):
    with pytest.raises(AttributeError, match=f"'NoneType' object has no attribute '{attr}'"):
        getattr(store, method)(**{arg: None, "ctx": None})


@pytest.mark.parametrize("given", [5, "Literal[1]", symrec.FullyScopedName])
def test_scope_must_be_a_scope(store, given):
    with pytest.raises(TypeError, match="scope"):
        store._GetLiteralValueListFromSpecialForm(given, None)
