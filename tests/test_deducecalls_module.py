"""pysource.deducecalls' data classes: their order in the module with the match
codes, their read-only fields, method tables and text forms, that they cannot be
subclassed, and the pickling of every class with its fields as the state."""
import gc
import pickle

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


LAYOUTS = [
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
]


@pytest.mark.parametrize("cls, fields, methods", LAYOUTS)
def test_layouts(cls, fields, methods):
    c = getattr(dc, cls)
    declared = vars(c)
    assert [n for n, v in declared.items() if type(v).__name__ == "getset_descriptor"] == fields
    assert [n for n, v in declared.items()
            if type(v).__name__ == "method_descriptor" and not n.startswith("__")] == methods
    assert ("__c_vtable__" in declared) == bool(methods)
    obj = c.__new__(c)
    for name in fields:
        assert getattr(obj, name) in (None, 0), name
        with pytest.raises(AttributeError):
            setattr(obj, name, None)
    for name in methods:
        assert callable(getattr(obj, name)), name


@pytest.mark.parametrize("cls", DATA_CLASSES + ["CCallableSupport"])
def test_classes_cannot_be_subclassed(cls):
    with pytest.raises(TypeError):
        type("Sub", (getattr(dc, cls),), {})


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


@pytest.mark.parametrize("cls", ["_COverload", "_CHintInfo", "_CSingleOverloadArgData"])
def test_the_other_records_carry_no_docstring(cls):
    assert getattr(dc, cls).__doc__ is None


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


# ---------------------------------------------------------------------------
# Pickling: the state is the values of the fields, in declaration order.

SUPPORT_FIELDS = ["_fEngine", "_fTypingSupportImpl", "_fDetailsStore", "_fLocCache",
                  "_fOverloadGroupCache", "_fUnpackedDefInfoCache"]
PICKLED = [(cls, fields) for cls, fields, _ in LAYOUTS] + [("CCallableSupport", SUPPORT_FIELDS)]
FLAGS = {"has_kw_arg", "has_varargs_arg", "any_slice_hint", "is_slice", "invoke_args_unparsable"}
SIZES = {"type_hint_count", "min_arg_count", "max_arg_count", "match_code"}


def state_for(fields, offset=0):
    """A state with a value of its field's kind in every item, each item distinct (and
    each unlike the item of another offset)."""
    def value(i, name):
        i += offset
        if name in FLAGS:
            return i % 2 == 0
        if name in SIZES:
            return (-1) ** i * (2 ** 40 + i)
        return [name, {i: (i,)}]
    return tuple(value(i, name) for i, name in enumerate(fields))


def fresh(cls):
    c = getattr(dc, cls)
    return c.__new__(c)


@pytest.mark.parametrize("cls, fields", PICKLED)
def test_pickling_keeps_every_field(cls, fields):
    obj = fresh(cls)
    assert "__reduce__" in vars(type(obj)) and "__setstate__" in vars(type(obj))
    state = state_for(fields)
    assert obj.__setstate__(state) is None
    assert tuple(getattr(obj, f) for f in fields) == state
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        copy = pickle.loads(pickle.dumps(obj, protocol))
        assert type(copy) is type(obj) and copy is not obj
        assert tuple(getattr(copy, f) for f in fields) == state


@pytest.mark.parametrize("cls, fields", PICKLED)
def test_a_new_object_pickles_its_none_and_zero_fields(cls, fields):
    obj = fresh(cls)
    func, args, state = obj.__reduce__()
    assert args == (type(obj),)
    assert state == tuple(getattr(obj, f) for f in fields)
    assert all(v in (None, False, 0) for v in state)
    copy = func(*args)
    copy.__setstate__(state)
    assert copy.__reduce__()[2] == state


def test_the_engines_call_support_pickles_its_fields_as_its_state(scanned):
    support = scanned({"m.py": "x = 1\n"}).fEngine._fCallableSupport
    assert support.__reduce__()[2] == tuple(getattr(support, f) for f in SUPPORT_FIELDS)


@pytest.mark.parametrize("cls, fields", PICKLED)
@pytest.mark.parametrize("bad, error", [
    (lambda state: list(state), TypeError),
    (lambda state: state[:-1], TypeError),
    (lambda state: state + (None,), TypeError),
    (None, TypeError),
])
def test_a_state_of_another_shape_is_refused(cls, fields, bad, error):
    obj = fresh(cls)
    kept = state_for(fields)
    obj.__setstate__(kept)
    with pytest.raises(error, match=f"{cls} state must be a tuple of {len(fields)} items"):
        obj.__setstate__(bad(kept) if bad else None)
    assert obj.__reduce__()[2] == kept


class Untrue:
    def __bool__(self):
        raise ArithmeticError("no truth")


@pytest.mark.parametrize("cls, field, item, error", [
    ("_COverload", "type_hint_count", "3", TypeError),
    ("_COverload", "max_arg_count", 2 ** 70, OverflowError),
    ("_COverload", "has_kw_arg", Untrue(), ArithmeticError),
    ("_CPerOverloadMatchData", "match_code", 1.0, TypeError),
    ("_CHintInfo", "is_slice", Untrue(), ArithmeticError),
])
def test_an_item_that_does_not_convert_leaves_every_field(cls, field, item, error):
    fields = dict(PICKLED)[cls]
    obj = fresh(cls)
    kept = state_for(fields)
    obj.__setstate__(kept)
    other = state_for(fields, offset=1)
    bad = tuple(item if f == field else v for f, v in zip(fields, other))
    with pytest.raises(error):
        obj.__setstate__(bad)
    assert obj.__reduce__()[2] == kept


# ---------------------------------------------------------------------------
# Instances: no dictionary of their own, and the collector's part in them.

@pytest.mark.parametrize("cls", DATA_CLASSES)
def test_instances_take_no_attributes_of_their_own(cls):
    obj = fresh(cls)
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        obj.extra = 1


class Marker:
    def __init__(self, dropped):
        self.dropped = dropped

    def __del__(self):
        self.dropped.append(True)


@pytest.mark.parametrize("cls", DATA_CLASSES)
def test_parameter_records_alone_stay_outside_the_collector(cls):
    assert gc.is_tracked(fresh(cls)) is (cls != "_CSingleOverloadArgData")


@pytest.mark.parametrize("cls, fields", [(c, f) for c, f in PICKLED[:-1]
                                         if c != "_CSingleOverloadArgData"])
def test_the_collector_reclaims_a_cycle_through_an_instance(cls, fields):
    obj = fresh(cls)
    dropped = []
    state = list(state_for(fields))
    first = next(i for i, f in enumerate(fields) if f not in FLAGS | SIZES)
    state[first] = [obj, Marker(dropped)]
    obj.__setstate__(tuple(state))
    assert state[first] in gc.get_referents(obj)
    del obj, state
    gc.collect()
    assert dropped == [True]
