"""What the modules keep for long that the collector is not given to walk: tables of
numbers and texts are left untracked, while one holding anything that could lead back
to its holder stays tracked, so a cycle through it is still found."""
import gc
import weakref

import pytest

from pysource import deduceddetails as dd
from pysource import deducectx, scoperec, symrec
from zirkbase import location

LOC = location.CreateFromPath("/gc/untracked.py")


def dependency_lists():
    cache = scoperec.CScopeDependantCache("gc", -1)
    try:
        cache.AddToCache("k", 1, [symrec.Scope(LOC, "s"), symrec.Scope(LOC, "t")])
        cache.AddToCache("k2", 2, [symrec.Scope(LOC, "s")])
        return [*cache._fSerialListForGid.values(), *cache._fGidListForScope.values()]
    finally:
        cache.destroy()


def dependency_sets():
    cache = scoperec.CScopeDependantCache("gc", -1)
    try:
        cache.AddToCache("k", 1, [symrec.Scope(LOC, "s"), symrec.Scope(LOC, "t")])
        cache.AddToCache("k2", 2, frozenset([symrec.Scope(LOC, "u")]))
        return [cache.LookupInCache(k)[1] for k in ("k", "k2")]
    finally:
        cache.destroy()


def result_sets(*sets):
    def held():
        result = deducectx.ResolveResult(*sets)
        return [result.resolved, result.typing_replaced]
    return held


def held_list(info):
    """The info's list as it holds it: reading it from Python would track it."""
    return next(r for r in gc.get_referents(info) if type(r) is list)


def type_var_names(names):
    return lambda: [held_list(dd._CSingleFileTypeVarInfo(LOC, names, False, None))]


@pytest.mark.parametrize("held, tracked", [
    (dependency_lists, False),
    (type_var_names(["T", "U"]), False),
    (type_var_names([]), False),
    (type_var_names(("T",)), False),
    (type_var_names(["T", ("U",)]), False),
    (type_var_names(["T", ["U"]]), True),
    (type_var_names(["T", LOC]), True),
    (dependency_sets, False),
    (result_sets(frozenset([7, "x"]), frozenset([("x", 1)])), False),
    (result_sets(frozenset([(LOC,)]), frozenset([LOC])), True),
], ids=["dependency lists", "names", "no names", "names from a tuple", "an inert tuple",
        "a list among them", "a tracked object among them", "dependency sets",
        "a result's inert sets", "a result's sets leading somewhere"])
def test_held_tables_are_tracked_only_when_they_can_lead_somewhere(held, tracked):
    gc.collect()  # the interpreter untracks the cases' own tuples of atoms at a collection
    tables = held()
    assert tables and all(gc.is_tracked(t) is tracked for t in tables)


@pytest.mark.parametrize("resolved, replaced, tracked", [
    (frozenset(["x", 1]), None, False),
    (None, None, False),
    (frozenset(["x"]), frozenset([("y", 2)]), False),
    (frozenset([LOC]), None, True),
    (frozenset(["x"]), frozenset([LOC]), True),
])
def test_a_resolve_result_is_tracked_only_while_a_field_leads_somewhere(resolved, replaced,
                                                                         tracked):
    gc.collect()  # as above: ("y", 2) leads nowhere once a collection has seen it
    assert gc.is_tracked(deducectx.ResolveResult(resolved, replaced)) is tracked


class Marker:
    pass


@pytest.mark.parametrize("close", [
    lambda result, marker: setattr(result, "typing_replaced", frozenset([result, marker])),
    lambda result, marker: result._InitFields(frozenset([result, marker]), None),
], ids=["attribute", "fields again"])
def test_a_cycle_through_a_result_once_untracked_is_collected(close):
    result, marker = deducectx.ResolveResult(frozenset(["x"]), None), Marker()
    assert not gc.is_tracked(result)
    close(result, marker)
    gone = weakref.ref(marker)
    del result, marker
    gc.collect()
    assert gone() is None


def details_with_names(names):
    info = dd._CSingleFileTypeVarInfo(LOC, names, False, None)
    details = dd.CDeducedDetails(symrec.Scope(LOC, "C"), None, None, None)
    details._AddSingleFileDetails(info)
    return info, details


@pytest.mark.parametrize("hand_out", [
    lambda info, details: info.fOrderedTypeVars,
    lambda info, details: info.GetOrderedTypeVars(),
    lambda info, details: details.GetOrderedTypeVars(LOC),
], ids=["attribute", "info's method", "details' method"])
def test_type_var_names_handed_to_python_are_tracked_and_a_cycle_through_them_collected(
        hand_out):
    info, details = details_with_names(["T"])
    assert not gc.is_tracked(held_list(info))
    names = hand_out(info, details)
    assert names is held_list(info) and gc.is_tracked(names)
    marker = Marker()
    names.append(marker)
    marker.info = info
    gone = weakref.ref(marker)
    del info, details, names, marker
    gc.collect()
    assert gone() is None
