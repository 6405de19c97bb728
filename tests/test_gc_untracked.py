"""What the modules keep for long that the collector is not given to walk: tables of
numbers and texts are left untracked, while one holding anything that could lead back
to its holder stays tracked, so a cycle through it is still found."""
import gc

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


def type_var_names(names):
    return lambda: [dd._CSingleFileTypeVarInfo(LOC, names, False, None).fOrderedTypeVars]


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
    tables = held()
    assert tables and all(gc.is_tracked(t) is tracked for t in tables)
