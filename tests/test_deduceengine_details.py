"""pysource.deduceddetails: the store's lookup as the engine reaches it (over the
test-only module's engine double, hand-built records and a typing double whose
definition search finds nothing) and the class match of class details."""
import pytest

from deduceengine_support import make_engine  # noqa: F401
from deduceiter_support import Evaluator, ScopeEngine, record
from detailsstore_support import Typing, context
from pysource import deduceddetails, placememo, symrec
from zirkbase import location

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

Scope = symrec.Scope
LOC = location.CreateFromUrl("file:///work/m.py")
TOP = Scope(LOC, "")
C = Scope(LOC, "C")


@pytest.fixture
def engine():
    e = ScopeEngine(placememo.CPlaceMemo(None))
    e.SetMember("_fSimpleConditionEvaluator", Evaluator({b"(no)": 0}))
    e.recs[TOP] = record(TOP, C=b":cC", f=b":df", If=b":I(no) :cIf", Ok=b":I(yes) :cOk",
                         Both=b":sBoth;:cBoth")
    e.recs[C] = record(C, Inner=b":cC.Inner")
    return e


@pytest.fixture
def store(engine):
    s = deduceddetails._CDetailsStoreImpl(engine, Typing())
    yield s
    s.destroy()


def single(ibytes, scope=TOP):
    return symrec.SingleResolvedInfoWithScope(ibytes, scope)


def class_details(scope, store):
    primary = symrec.CreateSingleResolvedForClass(scope.Unspecialized())
    return deduceddetails.CClassDetails(scope, primary, None, details_store=store)


@pytest.mark.parametrize("arg", [
    TOP,                          # the module's top level
    Scope(LOC, "f"),              # a function without a facts record of its own
    Scope(LOC, "If"),
    Scope(LOC, "Missing"),        # not in the parent record
    Scope(LOC, "C.Inner.Deep"),   # the parent has no record
    Scope(LOC, symrec.GetInstanceNameForClass("C")),  # an instance scope
    single(b":df"),
    single(b":iint"),
    {single(b":df")},
    frozenset(),
])
def test_what_nothing_defines_has_no_details(store, arg):
    assert store.GetDetails(arg, context()) is None
    assert store.GetClassDetails(arg, context()) is None


def test_a_scope_without_definitions_reads_its_own_record(store, engine):
    store.GetDetails(TOP, context())
    store.GetDetails(single(b":iint"), context())
    assert engine.fetched == []
    store.GetDetails(Scope(LOC, "f"), context())
    assert engine.fetched == [Scope(LOC, "f")]


@pytest.mark.parametrize("arg, text", [(None, "None"), (5, "5"), ([C], r"\[.*\]")])
def test_other_arguments_are_refused(store, arg, text):
    with pytest.raises(TypeError, match=f"^GetDetails\\(\\) arg cannot be {text}$"):
        store.GetDetails(arg, context())


def test_instance_details_of_what_stands_for_no_value(store):
    # (The details of instances of classes: tests/test_deduceddetails_instances.py.)
    assert store.GetDetailsForInstance(TOP, context()) is None
    with pytest.raises(AssertionError):     # a class scope stands for no value
        store.GetDetailsForInstance(C, context())


def test_record_errors_propagate(store, engine):
    def broken(scope, ctx=None, primary_only=False):
        raise KeyError("rec")
    engine.GetScopeRec = broken
    with pytest.raises(KeyError, match="rec"):
        store.GetDetails(Scope(LOC, "f"), context())
    engine.GetScopeRec = lambda scope, ctx=None, primary_only=False: "not a record"
    with pytest.raises(TypeError):
        store.GetDetails(Scope(LOC, "f"), context())


def test_the_engines_store_asks_the_engine(scanned):
    folder = scanned({"m.py": "class C:\n    pass\ndef f():\n    pass\n"})
    store = folder.fEngine._fDetailsStore
    loc = folder.Loc("m.py")
    assert store.GetDetails(Scope(loc, ""), None) is None
    assert store._fEngine is folder.fEngine


def test_a_leading_dot_name_in_a_class_body_reads_the_class_attribute(scanned):
    folder = scanned({"m.py": "class C:\n    n = 'text'\n    def f(self):\n        pass\n"})
    loc = folder.Loc("m.py")
    ctx = folder.fEngine.NewContext()
    try:
        result = folder.fEngine.ResolveToResult(symrec.FullyScopedName(loc, "C", ".n", False), ctx)
    finally:
        ctx.Done()
    # The class attribute's typed literal, moved to the builtins module's top level.
    builtins = folder.fMgr.fLocCache.GetBuiltinLoc()
    assert loc != builtins
    assert [(r.loc, r.scope_name, r.ibytes) for r in result.resolved] == [
        (builtins, "", b":tstr|0|: 'text'")]


def test_interface_class_getter_filters_get_details():
    class Store(deduceddetails.CDetailsStore):
        pass
    with pytest.raises(NotImplementedError):
        Store().GetClassDetails(C, None)


SPEC = Scope(LOC, "C[int]")


@pytest.mark.parametrize("spec, no_subscript_match, found", [
    ({SPEC}, False, True),
    ({SPEC}, True, False),
    ({C}, True, True),
    ({C}, False, False),
    ({C, SPEC}, False, True),
    (set(), True, False),
    (SPEC, False, True),
    (C, True, True),
    (Scope(LOC, "D"), True, False),
])
def test_class_match_by_scope(store, spec, no_subscript_match, found):
    details = class_details(SPEC, store)
    given = set(spec) if isinstance(spec, set) else None
    got = details.FindMatchingClassDetails(spec, no_subscript_match)
    assert got is (details if found else None)
    assert details.FindMatchingClassDetails(spec, no_subscript_match, False) is got
    if given is not None:
        assert spec == given


class SubSet(set):
    pass


@pytest.mark.parametrize("spec, text", [
    (SubSet({C}), "set"), (None, "CScope"), ("C", "CScope"), ({C, "C"}, "CScope")])
def test_class_match_refuses_other_specs(store, spec, text):
    with pytest.raises(TypeError, match=text):
        class_details(C, store).FindMatchingClassDetails(spec, True)


DETAILS_CLASSES = [
    ("CDeducedDetails", None,
     ["fDefinedScope", "fNoSubscriptsDefinedScope", "fDefinedScopeName",
      "fNoSubscriptsDefinedScopeName", "fSubscripts", "fPrimarySingle", "fParentDetails",
      "fFinalized", "_fSingleFileDetailsDict", "_fDetailsStore"],
     ["_AddSingleFileDetails", "_Finalize", "_NameMatches", "_GetSingleFileDetails",
      "GetTypeVarSubstitionDict", "GetOrderedTypeVars", "UsesTypeVar", "SpecializeSingle",
      "Specialize", "_SpecializeWithGivenSubscripts", "_SpecializeScopeName"]),
    ("CSpecialFormDetails", "CClassDetails",
     ["fSpecialFormName", "fBoolConstValues", "fNonBoolConstValues", "fTypeOfDetailsList",
      "fSubscriptDetailList"],
     ["_SetConstValuesAndTypes", "ContainsLiteralValue", "ContainsLiteralValueFromTypeOfValue",
      "GetAllConstValues"]),
    ("CDetailsWithSelfVar", "CDeducedDetails", ["fUsesSelfTypeVar", "fMethodFlags"],
     ["_AddSingleFileDetails", "UsesSelfTypeVar", "GetSelfTypeVarValue",
      "GetDefaultSelfTypeVarValue", "_SetMethodFlags"]),
    ("CCallableDetails", "CDetailsWithSelfVar", ["fHintedArgIndexes"],
     ["GetHintedArgIndexes", "_ComputeHintedArgIndexes", "_SetHintedArgIndexes"]),
    ("CTypeAliasDetails", "CDeducedDetails",
     ["fScopedNameDefined", "fDefinition", "_fTypeAliasScopeRec"], ["GetTypeAliasScopeRec"]),
    ("CDefLineDetails", "CDetailsWithSelfVar", ["_fDefLineScopeRec"], ["GetDefLineScopeRec"]),
    ("_CSingleFileTypeVarInfo", None,
     ["fLoc", "fSubscripts", "fOrderedTypeVars", "fHasDeclTypeParams", "fParentDetails",
      "fCachedTypeVarSubstitutionDict"],
     ["GetTypeVarSubstitionDict", "_BuildTypeVarSubstitionDict", "GetOrderedTypeVars",
      "UsesTypeVar", "Specialize"]),
]


def test_module_classes_and_flags_in_order():
    assert [n for n in vars(deduceddetails) if n.startswith(("_C", "C", "k"))] == [
        "_CSingleFileTypeVarInfo", "CDeducedDetails", "CDetailsStore", "CClassDetails",
        "CSpecialFormDetails", "CDetailsWithSelfVar", "CCallableDetails", "CTypeAliasDetails",
        "CDefLineDetails", "_CDetailsStoreImpl", "kIsMethodFlag", "kIsClassMethodFlag",
        "kIsStaticMethodFlag", "kIsPropertyGetMethodFlag"]
    assert [deduceddetails.kIsMethodFlag, deduceddetails.kIsClassMethodFlag,
            deduceddetails.kIsStaticMethodFlag, deduceddetails.kIsPropertyGetMethodFlag] == [
        1, 2, 4, 8]


# What the engine's hints ask before Self values are built: none known (whatever the
# arguments).
PLACEHOLDER_ANSWERS = {}
# Built already, tested in test_deduceddetails.py.
BUILT_CONSTRUCTORS = {"CDeducedDetails", "_CSingleFileTypeVarInfo", "CClassDetails",
                      "CSpecialFormDetails", "CDetailsWithSelfVar", "CCallableDetails",
                      "CTypeAliasDetails", "CDefLineDetails"}
BUILT_METHODS = {"CDeducedDetails": 11, "_CSingleFileTypeVarInfo": 5, "CClassDetails": 4,
                 "CSpecialFormDetails": 4, "CDetailsWithSelfVar": 5, "CCallableDetails": 3,
                 "CTypeAliasDetails": 1, "CDefLineDetails": 1}


@pytest.mark.parametrize("cls, base, fields, methods", DETAILS_CLASSES)
def test_details_class_layouts(cls, base, fields, methods):
    c = getattr(deduceddetails, cls)
    assert c.__base__ is (getattr(deduceddetails, base) if base else object)
    assert declared(c, "getset_descriptor") == fields
    assert declared(c, "method_descriptor") == methods
    if cls not in BUILT_CONSTRUCTORS:
        with pytest.raises(NotImplementedError, match=f"pysource.deduceddetails.{cls} is not"):
            c()
    obj = c.__new__(c)
    for name in fields:
        assert getattr(obj, name) in (None, 0, False), name
        with pytest.raises(AttributeError):
            setattr(obj, name, 1)
    for name in methods[BUILT_METHODS.get(cls, 0):]:
        if (cls, name) in PLACEHOLDER_ANSWERS:
            assert getattr(obj, name)("T", None) == PLACEHOLDER_ANSWERS[cls, name]
            continue
        with pytest.raises(NotImplementedError, match=f"{cls}.{name} is not implemented yet"):
            getattr(obj, name)()


@pytest.mark.parametrize("cls", ["CClassDetails", "CSpecialFormDetails", "CCallableDetails",
                                 "CTypeAliasDetails", "CDefLineDetails"])
def test_details_inherit_every_base_field(cls):
    # Each class holds its bases' fields (None until filled) and the one text form.
    c = getattr(deduceddetails, cls)
    obj = c.__new__(c)
    assert obj.fDefinedScope is None and obj._fSingleFileDetailsDict is None
    assert repr(obj) == f"{cls}(None, subscripts=None)"


def test_class_details_text_form(store):
    assert repr(class_details(C, store)) == f"CClassDetails({C!r}, subscripts=None)"


def declared(cls, kind):
    return [n for n, v in vars(cls).items() if type(v).__name__ == kind]
