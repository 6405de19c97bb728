"""pysource.deducespecialcases: the dispatcher's single supports (made type-variable
first, asked enum, named tuple, tuple, type variable, destroyed in that order), the
base support's operations, which handle nothing, the named-tuple definition record,
and the module's load steps."""
import textwrap

import pytest

from deduceengine_support import make_engine  # noqa: F401
from pysource import deducectx, deducespecialcases as ds, placememo

SINGLES = ["_CTypeVarSupport", "_CNamedTupleSupport", "_CEnumSupport",
           "_CSpecializedTupleSupport"]


def test_module_classes_in_order():
    assert [n for n in vars(ds) if n.startswith(("_C", "C"))] == [
        "CSpecialCasedTypesSupport", "_CSingleSpecialCasedSupport", "_CTypeVarSupport",
        "CNamedTupleDefn", "_CNamedTupleSupport", "_CEnumSupport", "_CSpecializedTupleSupport"]
    for name in SINGLES:
        assert getattr(ds, name).__base__ is ds._CSingleSpecialCasedSupport


def test_dispatcher_list_and_destruction(make_engine):
    e = make_engine()
    d = e._fSpecialCasedTypesSupport
    supports = d._fSingleSpecialCasedList
    assert [type(s).__name__ for s in supports] == [
        "_CEnumSupport", "_CNamedTupleSupport", "_CSpecializedTupleSupport", "_CTypeVarSupport"]
    for s in supports:
        assert (s._fEngine, s._fTypingSupport, s._fLocCache) == (
            e, e._fTypingSupportImpl, e._fLocCache)
        assert type(s._fLocCache) is placememo.CPlaceMemo
    order = []
    for s in supports:
        s.connect("destroy", lambda obj: order.append(type(obj).__name__))
    d.destroy()
    assert order == [type(s).__name__ for s in supports]
    assert all(s.destroyed() for s in supports) and d._fSingleSpecialCasedList == supports


def test_dispatcher_without_supports_cannot_destroy():
    d = ds.CSpecialCasedTypesSupport.__new__(ds.CSpecialCasedTypesSupport)
    with pytest.raises(TypeError, match="'NoneType' object is not iterable"):
        d._destroy_impl()


@pytest.mark.parametrize("cls", ["CSpecialCasedTypesSupport"] + ["_CSingleSpecialCasedSupport"]
                         + SINGLES)
@pytest.mark.parametrize("args, error, message", [
    ((None, None), AttributeError, "'NoneType' object has no attribute '_fLocCache'"),
    ((1, None), TypeError, "engine"),
    (("engine", 1), TypeError, "typing_support"),
    ((None,), TypeError, "takes exactly 2 positional arguments"),
])
def test_constructor_arguments(make_engine, cls, args, error, message):
    if args and args[0] == "engine":
        args = (make_engine(),) + args[1:]
    with pytest.raises(error, match=message):
        getattr(ds, cls)(*args)


@pytest.fixture
def base_support(make_engine):
    e = make_engine()
    s = ds._CSingleSpecialCasedSupport(e, e._fTypingSupportImpl)
    yield s, e.NewContext()
    s.destroy()


@pytest.mark.parametrize("op", ["ResolveGetAttr", "ResolveGetItem", "ResolveCall"])
def test_base_support_resolves_nothing(base_support, op):
    s, ctx = base_support
    left, consumed = frozenset(), []
    assert getattr(s, op)(left, ".a", ctx, consumed) is None and consumed == []
    assert getattr(s, op)(None, None, None, None) is None
    for args, name in [((set(), ".a", ctx, []), "left_resolved"),
                       ((left, b".a", ctx, []), "trailer"),
                       ((left, ".a", 1, []), "ctx"),
                       ((left, ".a", ctx, ()), "consumed")]:
        with pytest.raises(TypeError, match=name):
            getattr(s, op)(*args)


def test_base_support_adds_no_completions(base_support):
    s, ctx = base_support
    resolved = {1}
    assert s.AddCompletions(resolved, None, "any ctx") is None and resolved == {1}
    for args, name in [((frozenset(), None, None), "resolved"), ((set(), 1, None), "builder")]:
        with pytest.raises(TypeError, match=name):
            s.AddCompletions(*args)


@pytest.mark.parametrize("cls, ops", [
    ("_CTypeVarSupport", ["ResolveCall", "CreateTypeVarSpFormInstance",
                          "disable_ResolveGetItem", "disable_ResolveGetAttr"]),
    ("_CNamedTupleSupport", ["_ResolveField", "_GetDefnFromSubclass", "_GetSpecializedClassName",
                             "_ResolveCollectionsFunctionCall",
                             "_GetDefnFromCollectionsFunctionCall", "_FindNameListFromNode",
                             "_GetDefnFromTypingNamedTupleTrailer",
                             "_GetDefnFromSpecializedClsSingle", "_AddFieldFromHintArg",
                             "AddCompletions", "_IsTypingNamedTupleInstance",
                             "_IsTypingNamedTuple", "ResolveGetAttr", "ResolveGetItem",
                             "ResolveCall"]),
    ("_CEnumSupport", ["ResolveGetAttr", "_GetFullyScopedForEnumValue", "AddCompletions"]),
    ("_CSpecializedTupleSupport", ["ResolveGetItem", "_ResolveGetItemSingleArg", "_FindIntVals",
                                   "_IsVariableLength", "_NormalizeIndexVal",
                                   "_ResolveGetItemSingleSliceArg"]),
])
def test_single_support_operations(cls, ops):
    c = getattr(ds, cls)
    assert [n for n, v in vars(c).items() if type(v).__name__ == "method_descriptor"] == ops


def test_module_imports_and_private_filters():
    import operator
    import typing
    from pysource import constvalues, manager, symrec
    from zirkbase import destroyable
    for name, mod in [("typing", typing), ("operator", operator), ("symrec", symrec),
                      ("constvalues", constvalues), ("manager", manager),
                      ("destroyable", destroyable), ("deducectx", deducectx)]:
        assert getattr(ds, name) is mod
    for name in ["kTypeHintKindFilter", "kDefClassImportKindFilter",
                 "_kFilterForEnumNonMembers"]:
        assert not hasattr(ds, name)
    # The inline functions' Python forms are published too.
    assert ds.IsTopLevelModuleScope("") and not ds.IsTopLevelModuleScope("a")


# Taken from their modules at load: a module without one fails the load, naming it.
@pytest.mark.parametrize("module, entry, error", [
    ("pysource.treeprobe", "GetUsedArgInfoList", "AttributeError"),
    ("pysource.treeprobe", "GetDefiningArgInfoList", "AttributeError"),
    ("pysource.treeprobe", "CFuncdefStmt", "AttributeError"),
    ("pysource.constvalues", "CreateValueFinder", "AttributeError"),
    ("pysource.symrec", "UpdatePossiblyNoneSet", "AttributeError"),
    ("pysource.symrec", "__c_api__['NonNestedSplit']", "ImportError"),
    ("pysource._quickget", "__c_api__['GetTokenType']", "ImportError"),
    ("pysource.llparse", "Parser", "TypeError"),
    ("pysource.factcodec", "CPerFileTokens", "TypeError"),
])
def test_a_missing_entry_fails_the_load(fresh, module, entry, error):
    # The entry goes as soon as its module is loaded, before the modules that bind it.
    remove = (f"del m.{entry.split('[')[0]}[{entry.split('[')[1]}" if "[" in entry
              else f"setattr(m, {entry!r}, 1)" if error == "TypeError" else f"del m.{entry}")
    r = fresh(textwrap.dedent(f"""\
        import builtins, sys
        real_import = builtins.__import__
        def removing(name, *args, **kwargs):
            first = "{module}" not in sys.modules
            got = real_import(name, *args, **kwargs)
            if first and "{module}" in sys.modules:
                m = sys.modules["{module}"]
                {remove}
            return got
        builtins.__import__ = removing
        from pysource import deducespecialcases
        """))
    assert r.returncode != 0
    assert "in init pysource.deducespecialcases" in r.stderr, r.stderr
    name = entry.split("'")[1] if "[" in entry else entry
    assert r.stderr.splitlines()[-1].startswith(f"{error}: ") and name in r.stderr.splitlines()[-1]


def test_named_tuple_definition():
    from pysource import symrec
    scope = symrec.Scope(None, "P")
    d = ds.CNamedTupleDefn(scope, ["x", "y"], field_hint_list=[])
    assert (d.scope, d.field_name_list, d.field_hint_list) == (scope, ["x", "y"], [])
    empty = ds.CNamedTupleDefn.__new__(ds.CNamedTupleDefn)
    assert (empty.scope, empty.field_name_list, empty.field_hint_list) == (None, None, None)
    with pytest.raises(AttributeError):
        d.scope = None
    for args, name in [(("P", None, None), "scope"), ((None, (), None), "field_name_list"),
                       ((None, None, ()), "field_hint_list"), ((None, None), "exactly 3")]:
        with pytest.raises(TypeError, match=name):
            ds.CNamedTupleDefn(*args)


@pytest.mark.parametrize("args", [(), ("a", True, 1)])
def test_parse_args_to_nodes_argument_count(args):
    with pytest.raises(TypeError):
        ds._ParseArgsToNodes(*args)
    assert ds._ParseArgsToNodes.__doc__.startswith(" Parse args from text")
