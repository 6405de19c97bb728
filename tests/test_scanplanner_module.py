"""pysource.scanplanner: what the module holds apart from its queue and coordinator
classes: the published settings and their setters, the three records, the sort key of
the scope lists, the single queue of one priority and scan order, and what loading
imports and reads once."""
import collections
import json
import textwrap

import pytest

from pysource import recencydict, scanplanner, symrec
from zirkbase import destroyable, location

LOC = location.CreateFromUrl("file:///proj/mod.py")


@pytest.mark.parametrize("name, value", [
    ("kTypingModulePriority", 0), ("kInteractivePriority", 1), ("kBackgroundPriority", 2),
    ("kMaxScanFailures", 3), ("kParseableCheckBatch", 1000), ("kParseableCheckSlice", 0.03),
    ("kSuppressGcDuringScans", True),
])
def test_published_settings(name, value):
    got = getattr(scanplanner, name)
    assert got == value and type(got) is type(value)


@pytest.mark.parametrize("name", [
    "kGcCollectIntervalDuringScans", "kMinSecondsBetweenScans", "kDefaultWholeFilesToCheckCount",
    "kMaxDerivedRefinementRescans", "kMaxInstanceDerivedRefinementRescans",
    "kMaxArgRefreshRescans", "kDbgScanHook", "kDbgRefineStats", "_gMemTraceEnabled",
])
def test_settings_read_only_by_the_engine_are_not_published(name):
    assert not hasattr(scanplanner, name)


def test_gc_interval_setter_returns_the_previous_value():
    try:
        assert scanplanner.SetGcCollectIntervalDuringScans(0) == 10.0
        previous = scanplanner.SetGcCollectIntervalDuringScans(10)
        assert previous == 0.0 and type(previous) is float
        assert scanplanner.SetGcCollectIntervalDuringScans(seconds=-1.5) == 10.0
    finally:
        scanplanner.SetGcCollectIntervalDuringScans(10.0)


@pytest.mark.parametrize("call", [
    lambda f: f("ten"), lambda f: f(None), lambda f: f(), lambda f: f(1, 2),
    lambda f: f(secs=1),
])
def test_gc_interval_setter_refuses_bad_calls_and_keeps_the_value(call):
    f = scanplanner.SetGcCollectIntervalDuringScans
    with pytest.raises(TypeError):
        call(f)
    assert f(10.0) == 10.0


@pytest.mark.parametrize("setter, value", [
    (scanplanner._DbgSetScanHook, print), (scanplanner._DbgSetScanHook, 42),
    (scanplanner._DbgSetRefineStats, {}), (scanplanner._DbgSetRefineStats, "not a dict"),
])
def test_debug_setters_check_nothing(setter, value):
    try:
        assert setter(value) is None
    finally:
        setter(None)


@pytest.mark.parametrize("setter", [scanplanner._DbgSetScanHook, scanplanner._DbgSetRefineStats,
                                    scanplanner.ScopeNameKey])
@pytest.mark.parametrize("args, kwargs", [((), {}), ((None, None), {}), ((), {"other": 1})])
def test_one_argument_functions_refuse_other_calls(setter, args, kwargs):
    with pytest.raises(TypeError):
        setter(*args, **kwargs)


@pytest.mark.parametrize("name", ["", "*", "Cls|0|.method|0|", "C|0|:"])
def test_scope_name_key(name):
    assert scanplanner.ScopeNameKey(symrec.Scope(LOC, name)) == name
    assert scanplanner.ScopeNameKey(scope=symrec.Scope(LOC, name)) == name


def test_scope_name_key_of_the_whole_file_and_of_an_object_without_a_name():
    assert scanplanner.ScopeNameKey(symrec.WildcardScope(LOC)) == "*"
    with pytest.raises(AttributeError):
        scanplanner.ScopeNameKey(object())


@pytest.mark.parametrize("record, fields, module", [
    ("CScanItem", ("scope", "scan_name", "priority"), None),
    ("CSingleQueueStatus", ("scan_name", "priority", "file_count"), "pysource.scanplanner"),
    ("CScanStatus", ("queue_status_list", "waiting_count"), "pysource.scanplanner"),
])
def test_records_are_named_tuples(record, fields, module):
    cls = getattr(scanplanner, record)
    assert cls._fields == fields
    if module:
        assert cls.__module__ == module
    else:
        assert cls.__module__ != "pysource.scanplanner"
    values = tuple(range(len(fields)))
    rec = cls(*values)
    assert tuple(rec) == values and rec[len(fields) - 1] == getattr(rec, fields[-1])
    with pytest.raises(AttributeError):
        setattr(rec, fields[0], 9)


def test_scan_items_meet_by_value():
    a = scanplanner.CScanItem(symrec.Scope(LOC, "f"), ":primary", 2)
    b = scanplanner.CScanItem(symrec.Scope(LOC, "f"), ":primary", 2)
    assert a == b and len({a, b}) == 1
    assert scanplanner.CScanItem(None, None, None) != a


# ---------------------------------------------------------------------------
# The single queue


def test_single_queue_construction():
    q = scanplanner._CSingleScanQueue(":primary", 2, 5)
    assert isinstance(q, destroyable.CDestroyable)
    assert q.fScanName == ":primary" and q.fPriority == 2 and q.fOrder == 5
    assert type(q.fPriority) is int and type(q.fOrder) is int
    assert isinstance(q.fOrderedDict, recencydict.CRecencyDict) and len(q.fOrderedDict) == 0
    k = scanplanner._CSingleScanQueue(scan_name=("any", "object"), priority=True, order=-1)
    assert k.fScanName == ("any", "object") and k.fPriority == 1 and k.fOrder == -1


@pytest.mark.parametrize("args, kwargs", [
    ((":p", 2), {}), ((":p", 2, 0, 1), {}), ((":p", 2.0, 0), {}), ((":p", 2, "0"), {}),
    ((":p", None, 0), {}), ((), {"scan_name": ":p", "priority": 1, "rank": 0}),
])
def test_single_queue_refuses_bad_arguments(args, kwargs):
    with pytest.raises(TypeError):
        scanplanner._CSingleScanQueue(*args, **kwargs)


@pytest.mark.parametrize("field", ["fScanName", "fPriority", "fOrder", "fOrderedDict"])
def test_single_queue_fields_are_read_only(field):
    q = scanplanner._CSingleScanQueue(":p", 1, 0)
    with pytest.raises(AttributeError):
        setattr(q, field, 3)


def test_single_queue_has_only_the_destroy_signal():
    q = scanplanner._CSingleScanQueue(":p", 1, 0)
    seen = []
    q.connect("destroy", lambda *a: seen.append(a))
    with pytest.raises(Exception):
        q.connect("locations-added", print)
    q.destroy()
    assert seen == [(q,)] and q.destroyed()


# ---------------------------------------------------------------------------
# Loading


def test_module_binds_what_it_imported_under_its_own_names():
    import bisect, gc, itertools, os, sys, time  # noqa: E401
    from pysource import _quickget, regionscan, textkit
    from zirkbase import timeout
    for name, mod in [("bisect", bisect), ("collections", collections), ("gc", gc),
                      ("itertools", itertools), ("os", os), ("sys", sys), ("time", time),
                      ("timeout", timeout), ("location", location),
                      ("destroyable", destroyable), ("regionscan", regionscan),
                      ("_quickget", _quickget), ("textkit", textkit),
                      ("recencydict", recencydict)]:
        assert getattr(scanplanner, name) is mod
    assert scanplanner.textstore.CTextStore


LOAD_PROBE = textwrap.dedent("""
    import json, sys
    import config
    config.kDisableGui = %s
    from pysource import scanplanner
    print(json.dumps([scanplanner.textstore is None, "cache.textstore" in sys.modules,
                      scanplanner.kBackgroundPriority]))
""")


@pytest.mark.parametrize("flags", [(), ("-O",)])
@pytest.mark.parametrize("disable_gui, no_store", [(True, True), (False, False)])
def test_text_store_follows_the_gui_switch_at_load(fresh, flags, disable_gui, no_store):
    run = fresh(LOAD_PROBE % disable_gui, *flags)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == [no_store, not no_store, 2]


def test_published_copies_change_nothing_when_assigned(fresh):
    run = fresh(textwrap.dedent("""
        from pysource import scanplanner
        scanplanner.kBackgroundPriority = 7
        scanplanner.kMaxScanFailures = 0
        print(scanplanner.SetGcCollectIntervalDuringScans(3))
    """))
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["10.0"]


def test_a_missing_module_fails_the_import_naming_it(fresh):
    run = fresh(textwrap.dedent("""
        import sys
        sys.modules["zirkbase.mime"] = None
        try:
            from pysource import scanplanner
        except ImportError as exc:
            print("mime" in str(exc), "pysource.scanplanner" in sys.modules)
    """))
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["True", "False"]
