"""pysource.deducecalls' overload records: the constructors of overload groups,
overloads, hint records and parameter records with the fields an overload derives
(its parameters once, the argument counts, the hint count, the type-variable names,
the slice flag), their checks with assertions on and off, text forms, copies through
pickling, and the hint's details set asked of the store until it answers."""
import copy
import pickle
import sys

import leakcheck
import pytest

from pysource import deducecalls as dc, deduceddetails, srccodetools, symrec
from zirkbase import location

LOC = location.CreateFromUrl("file:///work/m.py")
TOP = symrec.Scope(LOC, "")
DEF = symrec.SingleResolvedInfoWithScope(b":df|0|(a)", TOP)


def unpacked(signature="()"):
    return symrec.UnpackDefInfoStr(b":df|0|" + signature.encode(), True)


def hint(typevars=None, is_slice=False):
    return dc._CHintInfo(None, frozenset(), is_slice, typevars)


def param(name, pos=-1, hint_text=None, default=None, kw_only=False, typevars=None,
          is_slice=False):
    """A parameter record; a hint text gets a hint record with the given names and flag."""
    info = srccodetools.CArgTextInfo(name, pos, type_hint=hint_text, value=default,
                                     kw_only=kw_only)
    return dc._CSingleOverloadArgData(info, hint(typevars, is_slice) if hint_text else None)


def overload(pos=(), kw_only=(), pos_only=0, varargs=False, kwargs=False, bound=None,
             signature="()", extra_kw=()):
    """An overload of the parameters `pos` (the first `pos_only` of them positional
    only) and `kw_only`; `extra_kw` are keyword entries that are neither."""
    kw = {p.arg_info.name: p for p in list(pos)[pos_only:]}
    kw.update((p.arg_info.name, p) for p in list(kw_only) + list(extra_kw))
    return dc._COverload(DEF, unpacked(signature), list(pos), kw, varargs, kwargs, bound, None)


A = param("a", 0)
B1 = param("b", 1, default="1")
C = param("c", kw_only=True)
D2 = param("d", kw_only=True, default="2")
T_HINT = param("x", 0, "T", typevars=["T"])
TU_HINT = param("y", 1, "dict[T, U]", typevars=["T", "U"])
SLICE = param("s", 0, "slice", is_slice=True)
INT = param("i", 0, "int")
SELF_T = param("self", 0, "T", typevars=["T"])
LOOSE = param("e", default="3")  # in the keyword dict, not keyword-only


@pytest.mark.parametrize("made, all_args, min_count, max_count, hints, typevars, any_slice", [
    (overload(), [], 0, 0, 0, None, False),
    (overload([A, B1], [C, D2]), [A, B1, C, D2], 2, 4, 0, None, False),
    (overload([A, B1], [C, D2], varargs=True), [A, B1, C, D2], 2, sys.maxsize, 0, None, False),
    (overload([A, B1], [C, D2], kwargs=True), [A, B1, C, D2], 2, sys.maxsize, 0, None, False),
    (overload([A, B1], pos_only=2), [A, B1], 1, 2, 0, None, False),
    (overload([A], extra_kw=[LOOSE]), [A], 1, 1, 0, None, False),
    (overload(signature="()->int"), [], 0, 0, 1, None, False),
    (overload([INT], signature="(i: int)->int"), [INT], 1, 1, 2, None, False),
    (overload(bound=SELF_T), [], 0, 0, 0, {"T"}, False),
    (overload([T_HINT, TU_HINT], bound=SELF_T), [T_HINT, TU_HINT], 2, 2, 2, {"T", "U"}, False),
    (overload([SLICE]), [SLICE], 1, 1, 1, None, True),
    (overload([param("s", 0, "slice")]), None, 1, 1, 1, None, False),
])
def test_an_overload_derives_its_fields(made, all_args, min_count, max_count, hints, typevars,
                                        any_slice):
    if all_args is not None:
        assert made.all_arg_list == all_args
        assert all(x is y for x, y in zip(made.all_arg_list, all_args))
    assert (made.min_arg_count, made.max_arg_count) == (min_count, max_count)
    assert made.type_hint_count == hints
    assert made.all_arg_typevar_names == typevars
    assert made.any_slice_hint is any_slice


def test_an_overload_keeps_what_it_is_given():
    pos, kw, names = [A, B1], {"a": A, "b": B1, "c": C}, {"T"}
    made = dc._COverload(def_single=DEF, def_unpacked=unpacked(), pos_arg_list=pos,
                         kw_arg_dict=kw, has_varargs_arg=1, has_kw_arg=0, bound_self_arg=SELF_T,
                         typevar_names_in_return_hint=names)
    assert made.def_single is DEF and made.pos_arg_list is pos and made.kw_arg_dict is kw
    assert made.bound_self_arg is SELF_T and made.typevar_names_in_return_hint is names
    assert (made.has_varargs_arg, made.has_kw_arg) == (True, False)
    assert made.all_arg_list is not pos and pos == [A, B1]


def test_constructing_again_derives_afresh():
    made = overload([T_HINT, SLICE], [C], varargs=True, signature="()->int")
    made.__init__(None, unpacked(), [A], {"a": A}, False, False, None, None)
    assert made.all_arg_list == [A]
    assert (made.min_arg_count, made.max_arg_count, made.type_hint_count) == (1, 1, 0)
    assert made.all_arg_typevar_names is None and made.any_slice_hint is False


def test_a_hint_and_a_group_keep_what_they_are_given():
    term, resolved, names, overloads = symrec.FullyScopedName(LOC, "", "T"), frozenset(), ["T"], []
    made = dc._CHintInfo(term, resolved, 1, names)
    assert (made.term, made.resolved, made.typevar_names) == (term, resolved, names)
    assert made.typevar_names is names and made.is_slice is True and made.details_set is None
    assert dc._COverloadGroup(overloads).overload_list is overloads
    assert dc._COverloadGroup(overload_list=None).overload_list is None
    record = dc._CSingleOverloadArgData(hint_info=made, arg_info=A.arg_info)
    assert (record.arg_info, record.hint_info) == (A.arg_info, made)


@pytest.mark.parametrize("cls, args, message", [
    ("_COverloadGroup", [()], "Argument 'overload_list' has incorrect type"),
    ("_COverload", [1, unpacked(), [], {}, 0, 0, None, None], "'def_single'"),
    ("_COverload", [None, "()", [], {}, 0, 0, None, None], "'def_unpacked'"),
    ("_COverload", [None, unpacked(), (), {}, 0, 0, None, None], "'pos_arg_list'"),
    ("_COverload", [None, unpacked(), [], [], 0, 0, None, None], "'kw_arg_dict'"),
    ("_COverload", [None, unpacked(), [], {}, 0, 0, A.arg_info, None], "'bound_self_arg'"),
    ("_COverload", [None, unpacked(), [], {}, 0, 0, None, frozenset()],
     "'typevar_names_in_return_hint'"),
    ("_COverload", [None, unpacked(), [], {}, 0, 0, None], "takes exactly 8 positional"),
    ("_CHintInfo", ["T", None, 0, None], "'term'"),
    ("_CHintInfo", [None, set(), 0, None], "'resolved'"),
    ("_CHintInfo", [None, None, 0, ("T",)], "'typevar_names'"),
    ("_CSingleOverloadArgData", ["a", None], "'arg_info'"),
    ("_CSingleOverloadArgData", [None, A], "'hint_info'"),
])
def test_constructors_refuse_arguments_of_other_types(cls, args, message):
    with pytest.raises(TypeError, match=message):
        getattr(dc, cls)(*args)


@pytest.mark.parametrize("args, error, message", [
    ([None, unpacked(), None, {}, 0, 0, None, None], TypeError,
     "'NoneType' object is not iterable"),
    ([None, unpacked(), [], None, 0, 0, None, None], AttributeError, "attribute 'values'"),
    ([None, None, [], {}, 0, 0, None, None], AttributeError, "attribute 'return_hint'"),
])
def test_an_overload_needs_its_parameters_and_def(args, error, message):
    with pytest.raises(error, match=message):
        dc._COverload(*args)


@pytest.mark.parametrize("pos, kw, message", [
    ([A, None], {"a": A}, "def_single={!r} pos_arg_list=[{!r}, None]".format(DEF, A)),
    ([A], {"a": A, "b": None},
     "def_single={!r} kw_arg_dict={{'a': {!r}, 'b': None}}".format(DEF, A)),
])
def test_none_parameters_fail_the_checks(pos, kw, message):
    with pytest.raises(AssertionError) as info:
        dc._COverload(DEF, unpacked(), pos, kw, False, False, None, None)
    assert str(info.value) == message


@pytest.mark.parametrize("arg_info, fails", [
    (srccodetools.CArgTextInfo("a", 0, type_hint="int"), True),
    (srccodetools.CArgTextInfo("a", 0, type_hint=""), False),
    (srccodetools.CArgTextInfo("a", 0), False),
    (None, False),
])
def test_a_hinted_parameter_needs_its_hint_record(arg_info, fails):
    if fails:
        with pytest.raises(AssertionError) as info:
            dc._CSingleOverloadArgData(arg_info, None)
        assert info.value.args == ()
    else:
        assert dc._CSingleOverloadArgData(arg_info, None).hint_info is None
    assert dc._CSingleOverloadArgData(arg_info, hint()).arg_info is arg_info


def test_without_checks_none_parameters_are_skipped(fresh):
    code = (
        "import sys\n"
        "from pysource import deducecalls as dc, srccodetools, symrec\n"
        "a = dc._CSingleOverloadArgData(srccodetools.CArgTextInfo('a', 0, type_hint='int'), None)\n"
        "c = dc._CSingleOverloadArgData(srccodetools.CArgTextInfo('c', -1, kw_only=True), None)\n"
        "info = symrec.UnpackDefInfoStr(b':df|0|(a: int, *, c)', True)\n"
        "o = dc._COverload(None, info, [None, a], {'a': a, 'b': None, 'c': c}, 0, 0, None, None)\n"
        "print(o.all_arg_list == [a, c], o.min_arg_count, o.max_arg_count, o.type_hint_count)\n")
    done = fresh(code, "-O")
    assert done.returncode == 0, done.stderr
    assert done.stdout == "True 2 2 1\n"


@pytest.mark.parametrize("field, value, error", [
    ("pos_arg_list", [1], TypeError),
    ("pos_arg_list", [dc._CSingleOverloadArgData.__new__(dc._CSingleOverloadArgData)],
     AttributeError),
    ("kw_arg_dict", {"c": "c"}, TypeError),
    ("kw_arg_dict", {"c": dc._CSingleOverloadArgData.__new__(dc._CSingleOverloadArgData)},
     AttributeError),
])
def test_records_of_other_classes_in_the_lists_raise(field, value, error):
    args = dict(def_single=None, def_unpacked=unpacked(), pos_arg_list=[], kw_arg_dict={},
                has_varargs_arg=0, has_kw_arg=0, bound_self_arg=None,
                typevar_names_in_return_hint=None)
    args[field] = value
    with pytest.raises(error):
        dc._COverload(**args)


def test_a_parameter_record_whose_hint_is_no_hint_record_raises():
    record = dc._CSingleOverloadArgData.__new__(dc._CSingleOverloadArgData)
    record.__setstate__((A.arg_info, "int"))
    with pytest.raises(TypeError, match="Expected _CHintInfo, got str"):
        dc._COverload(None, unpacked(), [record], {}, 0, 0, None, None)


@pytest.mark.parametrize("made, text", [
    (dc._COverloadGroup([]), "_COverloadGroup([])"),
    (dc._COverloadGroup(None), "_COverloadGroup(None)"),
    (overload(), "_COverload({!r})".format(DEF)),
    (hint(), "_CHintInfo(None, resolved=frozenset(), is_slice=False, typevar_names=None, "
             "details_set=None)"),
    (hint(["T"], True), "_CHintInfo(None, resolved=frozenset(), is_slice=True, "
                        "typevar_names=['T'], details_set=None)"),
    (A, "_CSingleOverloadArgData({!r}, hint_info=None)".format(A.arg_info)),
])
def test_text_forms(made, text):
    assert repr(made) == text


@pytest.mark.parametrize("made, fields", [
    (dc._COverloadGroup([]), ["overload_list"]),
    (hint(["T"], True), ["term", "resolved", "is_slice", "typevar_names", "details_set"]),
    (T_HINT, ["arg_info", "hint_info"]),
])
def test_records_survive_pickling(made, fields):
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(made, protocol))
        assert type(back) is type(made)
        assert [repr(getattr(back, f)) for f in fields] == [repr(getattr(made, f)) for f in fields]


def test_an_overload_copies_with_its_derived_fields():
    made = overload([T_HINT, B1], [C], varargs=True, signature="()->int")
    back = copy.copy(made)
    names = ["def_single", "def_unpacked", "pos_arg_list", "kw_arg_dict", "has_kw_arg",
             "has_varargs_arg", "bound_self_arg", "typevar_names_in_return_hint",
             "type_hint_count", "all_arg_typevar_names", "any_slice_hint", "min_arg_count",
             "max_arg_count", "all_arg_list"]
    assert [getattr(back, n) for n in names] == [getattr(made, n) for n in names]
    assert back.max_arg_count == sys.maxsize and back.type_hint_count == 2


# ---------------------------------------------------------------------------
# The details set, asked of the store until it answers one.

class Store(deduceddetails.CDetailsStore):
    def __init__(self, *answers):
        super().__init__()
        self.answers = list(answers)
        self.asked = []

    def GetDetailsSet(self, resolved, ctx):
        self.asked.append((resolved, ctx))
        return self.answers.pop(0)


@pytest.mark.parametrize("answers, calls, expected", [
    ([{"d"}], 1, {"d"}),
    ([set()], 1, set()),
    ([None, None, {"d"}], 3, {"d"}),
])
def test_the_details_set_is_asked_until_the_store_answers(answers, calls, expected):
    resolved = frozenset({DEF})
    made = dc._CHintInfo(None, resolved, 0, None)
    store = Store(*answers)
    got = [made.GetDetailsSet(store, None) for _ in range(3)]
    assert got[-1] == expected
    assert store.asked == [(resolved, None)] * calls
    assert made.details_set == expected
    assert made.GetDetailsSet(None, None) is made.details_set


@pytest.mark.parametrize("store, error", [
    (None, AttributeError),
    ("store", TypeError),
    (deduceddetails.CDetailsStore(), NotImplementedError),
])
def test_the_details_set_needs_a_store(store, error):
    made = hint()
    with pytest.raises(error):
        made.GetDetailsSet(store, None)
    assert made.details_set is None


def test_a_failing_store_leaves_the_set_unasked():
    class Failing(deduceddetails.CDetailsStore):
        def GetDetailsSet(self, resolved, ctx):
            raise LookupError("no details")
    made = hint()
    with pytest.raises(LookupError, match="no details"):
        made.GetDetailsSet(Failing(), None)
    assert made.details_set is None


def test_records_and_their_failures_keep_nothing():
    info = unpacked("(a, b=1, *, c, d=2)->int")
    class Answering(deduceddetails.CDetailsStore):
        def GetDetailsSet(self, resolved, ctx):
            return {"d"}
    store = Answering()
    failing = [
        lambda: dc._COverload(DEF, info, [A, None], {"a": A}, 0, 0, None, None),
        lambda: dc._COverload(DEF, info, [A], {"a": A, "c": None}, 0, 0, None, None),
        lambda: dc._COverload(DEF, None, [A], {"a": A}, 0, 0, None, None),
        lambda: dc._COverload(DEF, info, [1], {}, 0, 0, None, None),
        lambda: dc._CSingleOverloadArgData(srccodetools.CArgTextInfo("a", 0, type_hint="x"), None),
        lambda: dc._CHintInfo(None, set(), 0, None),
    ]

    def workload():
        made = overload([T_HINT, TU_HINT, B1], [C, D2], varargs=True, bound=SELF_T,
                        signature="()->int")
        assert made.all_arg_typevar_names == {"T", "U"}
        dc._COverloadGroup([made])
        record = hint(["T"])
        record.GetDetailsSet(store, None)
        record.GetDetailsSet(store, None)
        for call in failing:
            with pytest.raises((AssertionError, AttributeError, TypeError)):
                call()

    if leakcheck.counts_references(dc):
        assert leakcheck.reference_growth(workload, 200) < 100
    else:
        assert leakcheck.memory_growth(workload, 200) < 20000
