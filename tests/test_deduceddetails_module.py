"""pysource.deduceddetails as a module: its load sequence (classes, then the body's
imports, the statistics switch and the method-kind flags), loading in either order
with its neighbours, and the store's surface: the interface's abstract lookups and
typed getters, the implementation's table and Python methods."""
import textwrap

import pytest

import _deduceiter_probe
from pysource import deducecalls, deduceddetails, deduceengine, symrec
from zirkbase import location

LOC = location.CreateFromUrl("file:///work/m.py")
C = symrec.Scope(LOC, "C")

CLASSES = ["_CSingleFileTypeVarInfo", "CDeducedDetails", "CDetailsStore", "CClassDetails",
           "CSpecialFormDetails", "CDetailsWithSelfVar", "CCallableDetails",
           "CTypeAliasDetails", "CDefLineDetails", "_CDetailsStoreImpl"]
IMPORTS = ["typing", "deducectx", "deduceengine", "deduceiterators", "manager", "deducetyping",
           "placememo", "srccodetools", "scoperec", "textkit", "symrec", "_quickget",
           "destroyable", "location"]
FLAGS = ["kIsMethodFlag", "kIsClassMethodFlag", "kIsStaticMethodFlag",
         "kIsPropertyGetMethodFlag"]


def test_namespace_in_load_order():
    names = [n for n in vars(deduceddetails) if not n.startswith("__")]
    assert names == CLASSES + IMPORTS + ["_DbgSetDetailsStats"] + FLAGS
    assert deduceddetails.manager.__name__ == "pysource.manager"
    assert deduceddetails.location is location
    assert deduceddetails.destroyable.__name__ == "zirkbase.destroyable"


def test_flags_are_distinct_bits():
    values = [getattr(deduceddetails, n) for n in FLAGS]
    assert values == [1, 2, 4, 8]
    combos = {sum(v for i, v in enumerate(values) if mask >> i & 1) for mask in range(16)}
    assert combos == set(range(16))


@pytest.mark.parametrize("stats", [{}, None, {("details-create", "hint-fast"): 3}])
def test_statistics_switch_takes_a_mapping_or_none(stats):
    try:
        assert deduceddetails._DbgSetDetailsStats(stats) is None
        assert deduceddetails._DbgSetDetailsStats(stats=stats) is None
    finally:
        deduceddetails._DbgSetDetailsStats(None)


@pytest.mark.parametrize("call", [lambda f: f(), lambda f: f({}, {}), lambda f: f(other={})])
def test_statistics_switch_wants_one_stats_argument(call):
    with pytest.raises(TypeError):
        call(deduceddetails._DbgSetDetailsStats)


IMPORT_ORDER = """
import sys
from pysource import {first}
from pysource import {second}
from pysource import deducecalls, deduceddetails, deduceengine
again = __import__("pysource.deduceddetails", fromlist=["x"])
assert again is deduceddetails
assert deducecalls.deduceddetails is deduceddetails
assert deducecalls.CCallableSupport.__base__ is deduceddetails.CDetailsStore.__base__
assert deduceddetails.deduceengine is deduceengine
assert [deduceddetails.kIsMethodFlag, deducecalls.kDoesNotMatch] == [1, 3]
print("ok")
"""


@pytest.mark.parametrize("first, second", [
    ("deduceddetails", "deducecalls"), ("deducecalls", "deduceddetails"),
    ("deduceengine", "deduceddetails"), ("deduceddetails", "deduceengine"),
    ("deducecalls", "deduceengine"), ("deduceengine", "deducecalls"),
])
def test_either_module_loads_first(fresh, first, second):
    r = fresh(IMPORT_ORDER.format(first=first, second=second))
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_a_missing_sibling_fails_the_load_and_keeps_what_loaded(fresh):
    r = fresh(textwrap.dedent("""
        import sys, traceback
        sys.modules["pysource.manager"] = None
        try:
            from pysource import deduceddetails
        except ImportError:
            traceback.print_exc()
        print("pysource.textkit" in sys.modules, "pysource.deduceddetails" in sys.modules)
        """))
    assert r.returncode == 0, r.stderr
    assert "in init pysource.deduceddetails" in r.stderr
    assert "pysource.manager" in r.stderr.splitlines()[-1]
    assert r.stdout.split() == ["True", "False"]


# ---------------------------------------------------------------------------
# The store interface.

ABSTRACT = ["GetDetails", "GetDetailsSet", "GetDetailsForInstance", "GetDetailsSetForInstances"]
GETTERS = [("GetClassDetails", "CClassDetails"), ("GetCallableDetails", "CCallableDetails"),
           ("GetTypeAliasDetails", "CTypeAliasDetails"), ("GetDefLineDetails", "CDefLineDetails")]


@pytest.mark.parametrize("name", ABSTRACT + [g for g, _ in GETTERS])
def test_bare_interface_raises_not_implemented_without_message(name):
    with pytest.raises(NotImplementedError) as info:
        getattr(deduceddetails.CDetailsStore(), name)(None, None)
    assert info.value.args == ()


def make(cls_name):
    cls = getattr(deduceddetails, cls_name)
    return cls.__new__(cls)


def store_answering(answer):
    class Store(deduceddetails.CDetailsStore):
        def GetDetails(self, arg, ctx):
            return answer
    return Store()


@pytest.mark.parametrize("getter, wanted", GETTERS)
@pytest.mark.parametrize("answer", ["CClassDetails", "CSpecialFormDetails", "CCallableDetails",
                                    "CTypeAliasDetails", "CDefLineDetails",
                                    "CDetailsWithSelfVar", "CDeducedDetails", None])
def test_typed_getters_filter_the_override_answer(getter, wanted, answer):
    details = make(answer) if answer else None
    got = getattr(store_answering(details), getter)(C, None)
    expected = answer and isinstance(details, getattr(deduceddetails, wanted))
    assert got is (details if expected else None)


@pytest.mark.parametrize("getter", [g for g, _ in GETTERS])
@pytest.mark.parametrize("answer", [1, "C", object()])
def test_typed_getters_refuse_answers_that_are_not_details(getter, answer):
    with pytest.raises(TypeError):
        getattr(store_answering(answer), getter)(C, None)


@pytest.mark.parametrize("name", ABSTRACT + [g for g, _ in GETTERS])
def test_bare_interface_raises_through_its_table(name):
    with pytest.raises(NotImplementedError):
        _deduceiter_probe.store_slot(deduceddetails.CDetailsStore(), name, C, None)


@pytest.mark.parametrize("name", ["GetDetailsSet", "GetDetailsSetForInstances"])
@pytest.mark.parametrize("answer, ok", [(set(), True), (None, True), ({1}, True), ([], False),
                                        (frozenset(), False), ({}, False)])
def test_set_overrides_are_reached_natively_and_must_answer_a_set(name, answer, ok):
    class Store(deduceddetails.CDetailsStore):
        pass
    seen = []
    setattr(Store, name, lambda self, resolved, ctx: seen.append((resolved, ctx)) or answer)
    if ok:
        assert _deduceiter_probe.store_slot(Store(), name, set(), "ctx") == answer
    else:
        with pytest.raises(TypeError):
            _deduceiter_probe.store_slot(Store(), name, set(), "ctx")
    assert seen == [(set(), "ctx")]


@pytest.mark.parametrize("name", ["GetDetails", "GetDetailsForInstance"])
@pytest.mark.parametrize("answer, ok", [(None, True), ("CCallableDetails", True), (1, False)])
def test_details_overrides_are_reached_natively(name, answer, ok):
    details = make(answer) if isinstance(answer, str) else answer

    class Store(deduceddetails.CDetailsStore):
        pass
    setattr(Store, name, lambda self, arg, ctx: details)
    if ok:
        assert _deduceiter_probe.store_slot(Store(), name, C, None) is details
    else:
        with pytest.raises(TypeError):
            _deduceiter_probe.store_slot(Store(), name, C, None)


@pytest.mark.parametrize("store", [deduceddetails.CDetailsStore,
                                   lambda: deduceddetails._CDetailsStoreImpl(
                                       deduceengine.CDeduceEngine(), None)])
@pytest.mark.parametrize("resolved", [[], (), frozenset()])
def test_instances_set_must_be_a_set(store, resolved):
    with pytest.raises(TypeError):
        store().GetDetailsSetForInstances(resolved, None)


@pytest.mark.parametrize("name", ABSTRACT + [g for g, _ in GETTERS])
@pytest.mark.parametrize("call", [lambda f: f(C), lambda f: f(C, None, None),
                                  lambda f: f(C, context=None)])
def test_interface_operations_take_arg_and_ctx(name, call):
    with pytest.raises(TypeError):
        call(getattr(deduceddetails.CDetailsStore(), name))


# ---------------------------------------------------------------------------
# The implementation.

# Every operation of the table, each with tests of its own (test_deduceddetails_lookup.py,
# ..._creation.py, ..._classfill.py, ..._bases.py, ..._typevars.py, ..._instances.py,
# ..._literals.py, ..._aliases.py).
BUILT = ["_IsEnumSubClass", "GetClassDetailsIfEnumSubClass", "_InitializeClassDetails",
         "_GetBaseNameList", "_FindImmediateBaseList", "_GetLongestSubscripts",
         "_FindGenericWithAllSubscripts", "_FindAllBasesFromDetails",
         "_GetCommonBaseDetails", "_GetBuiltinObjectDetails", "_IsBuiltinObjectClass",
         "_FindClassOrderedTypeVars", "_FindDefOrderedTypeVars", "_FindTypeParamsNames",
         "_FindSingleFileTypeVarInfo", "_FindMethodFlags", "_PreferPyiKeyFunc",
         "_CreateDefLineDetails", "_InitializeSpecialFormDetails", "_InitializeLiteralDetails",
         "_GetLiteralValueListFromSpecialForm", "_FindEffectiveLiteralBaseList",
         "GetTypeAliasDetailsForName", "_FindTypeAliasDetails", "_GetTypeAliasDefinition",
         "_GetTypeAliasOrderedTypeVars"]
STATIC = {"_FindTypeParamsNames", "_GetLongestSubscripts", "_GetTypeAliasDefinition"}


@pytest.fixture
def impl():
    s = deduceddetails._CDetailsStoreImpl(deduceengine.CDeduceEngine(), None)
    yield s
    s.destroy()


def test_implementation_methods_and_table():
    declared = [n for n, v in vars(deduceddetails._CDetailsStoreImpl).items()
                if callable(v) and not n.startswith("__")]
    assert "_FindSingleImmediateBase" not in declared
    assert set(declared) == set(BUILT) | {
        "_destroy_impl", "GetDetails", "GetDetailsForInstance", "GetDetailsSet",
        "GetDetailsSetForInstances", "_GetDetailsForSingle",
        "_GetDetailsForScope", "_CreateDetailsForScope", "_CreateClassDetails",
        "_CreateCallableDetails", "_FindPrimarySingle"}
    assert {n for n in declared
            if isinstance(vars(deduceddetails._CDetailsStoreImpl)[n], staticmethod)} == STATIC
    with pytest.raises(TypeError):
        type("Sub", (deduceddetails._CDetailsStoreImpl,), {})


def test_implementation_fields_and_destroy(impl):
    assert type(impl._fEngine) is deduceengine.CDeduceEngine
    assert (impl._fTypingSupportImpl, impl._fLocCache) == (None, None)
    caches = (impl._fClassDetailsCache, impl._fTypeAliasDetailsCache)
    assert [type(c).__name__ for c in caches] == ["CContextAwareCache"] * 2
    assert caches[0] is not caches[1] and not any(c.destroyed() for c in caches)
    impl._destroy_impl()
    assert all(c.destroyed() for c in caches)
    assert (impl._fClassDetailsCache, impl._fTypeAliasDetailsCache) == caches


def test_implementation_answers_none_for_instances(impl):
    assert impl.GetDetailsForInstance(symrec.Scope(LOC, ""), None) is None
    assert impl.GetDetailsSetForInstances(set(), None) == set()
    with pytest.raises(TypeError, match="not iterable"):
        impl.GetDetailsSetForInstances(None, None)
    with pytest.raises(AttributeError, match="RemoveRedundantSingles"):
        impl.GetDetailsSet(set(), None)      # the set is reduced by the typing support


def test_call_support_binds_this_module():
    assert deducecalls.deduceddetails is deduceddetails
