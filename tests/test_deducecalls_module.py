"""pysource.deducecalls' data classes before call inference is built: their order in
the module with the match codes, their read-only fields, method tables and text
forms, and that they cannot be subclassed or constructed yet."""
import pytest

from pysource import deducecalls as dc

DATA_CLASSES = ["_COverloadGroup", "_COverload", "_CHintInfo", "_CSingleOverloadArgData",
                "_CCallableMatchData", "_CPerOverloadMatchData"]


def test_module_order_and_match_codes():
    names = [n for n in vars(dc) if n.startswith(("_C", "C", "k"))]
    assert names == ["_COverloadGroup", "_COverload", "_CHintInfo", "_CSingleOverloadArgData",
                     "_CCallableMatchData", "kUnknownIfMatches", "kMatches", "kCouldMatches",
                     "kDoesNotMatch", "_CPerOverloadMatchData", "CCallableSupport"]
    assert [dc.kUnknownIfMatches, dc.kMatches, dc.kCouldMatches, dc.kDoesNotMatch] == [0, 1, 2, 3]


@pytest.mark.parametrize("cls, fields, methods", [
    ("_COverloadGroup", ["overload_list"], []),
    ("_COverload", ["def_single", "def_unpacked", "pos_arg_list", "kw_arg_dict", "has_kw_arg",
                    "has_varargs_arg", "bound_self_arg", "typevar_names_in_return_hint",
                    "type_hint_count", "all_arg_typevar_names", "any_slice_hint",
                    "min_arg_count", "max_arg_count", "all_arg_list"], []),
    ("_CHintInfo", ["term", "resolved", "is_slice", "typevar_names", "details_set"],
     ["GetDetailsSet"]),
    ("_CSingleOverloadArgData", ["arg_info", "hint_info"], []),
    ("_CCallableMatchData", ["_fCallableSupport", "invoke_arg_list", "invoke_kw_dict",
                             "invoke_args_unparsable", "value_list_for_invoke_arg",
                             "resolved_for_invoke_arg", "per_overload_dict"],
     ["GetPerOverloadData", "SliceArgsMatch", "_ResolveInvokeArg", "_IsInvokeArgSlice"]),
    ("_CPerOverloadMatchData", ["overload", "match_code", "typevar_binding_dict"],
     ["GetArgPairs", "AddArgMatchCode"]),
])
def test_layouts(cls, fields, methods):
    c = getattr(dc, cls)
    declared = vars(c)
    assert [n for n, v in declared.items() if type(v).__name__ == "getset_descriptor"] == fields
    assert [n for n, v in declared.items() if type(v).__name__ == "method_descriptor"] == methods
    assert ("__c_vtable__" in declared) == bool(methods)
    obj = c.__new__(c)
    for name in fields:
        assert getattr(obj, name) in (None, 0), name
        with pytest.raises(AttributeError):
            setattr(obj, name, None)
    for name in methods:
        with pytest.raises(NotImplementedError, match=f"{cls}.{name} is not implemented yet"):
            getattr(obj, name)()


@pytest.mark.parametrize("cls", DATA_CLASSES + ["CCallableSupport"])
def test_classes_cannot_be_subclassed(cls):
    with pytest.raises(TypeError):
        type("Sub", (getattr(dc, cls),), {})


@pytest.mark.parametrize("cls", DATA_CLASSES)
def test_construction_is_not_built(cls):
    with pytest.raises(NotImplementedError, match=f"pysource.deducecalls.{cls} is not"):
        getattr(dc, cls)()


@pytest.mark.parametrize("cls, text", [
    ("_COverloadGroup", "_COverloadGroup(None)"),
    ("_COverload", "_COverload(None)"),
    ("_CHintInfo", "_CHintInfo(None, resolved=None, is_slice=False, typevar_names=None, "
                   "details_set=None)"),
    ("_CSingleOverloadArgData", "_CSingleOverloadArgData(None, hint_info=None)"),
])
def test_text_forms(cls, text):
    c = getattr(dc, cls)
    assert repr(c.__new__(c)) == text


@pytest.mark.parametrize("cls, start", [
    ("_COverloadGroup", " A group / list of callables"),
    ("_CCallableMatchData", " Data object used when finding callable with best match"),
    ("_CPerOverloadMatchData", " Data for matching a single overload."),
    ("CCallableSupport", " Support for specializing and calling callables"),
])
def test_docstrings(cls, start):
    assert getattr(dc, cls).__doc__.startswith(start)


BODY_IMPORTS = ["typing", "sys", "srccodetools", "recencydict", "destroyable", "_quickget",
                "canonicalize", "deducedefined", "deducetyping", "deduceiterators",
                "deduceengine", "deducectx", "deducespecialcases", "deduceddetails",
                "constvalues", "placememo", "textkit", "symrec", "treeprobe", "scoperec"]


def test_module_body_binds_its_imports_in_order():
    names = [n for n in vars(dc) if not n.startswith("__")]
    assert names[names.index("CCallableSupport") + 1:] == BODY_IMPORTS
    for name in BODY_IMPORTS:
        module = getattr(dc, name)
        assert module.__name__.rpartition(".")[2] == name
    assert "_kClassOrDefInfoOnly" not in vars(dc)
