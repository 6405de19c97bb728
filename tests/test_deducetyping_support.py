"""pysource.deducetyping's support object: its Python methods in slot order, a Python
subclass's redefinition reached through the table, construction that fails before
its handler is connected, the import-resolution handler's argument shapes, and the
module's set-up."""
import textwrap

import pytest

import _deduceiter_probe as probe
from pysource import deduceengine, deducetyping, manager
from zirkbase import destroyable

TABLE_METHODS = [
    "IsTypingGenericName", "IsTypingPyiDummyVariable", "SplitHintNameFromPossibleSubscripts",
    "_AddTypeVarNamesFromTypeExpr", "IsTypeVar", "_IsSingleTypeVar", "GetTypeVarInfo",
    "ResolveUnboundTypeVar", "DoesSingleAllowAnything", "IsAny",
    "IsSpecializedTupleInstanceSingle", "IsSingleResolvedAny", "GetSpecialFormName",
    "IsAnything", "RemoveRedundantSingles", "_FindAllClsOrDefSingles",
    "_AreAllSubscriptsUnboundTypeVars", "_PrefixSingleExpr", "_PrefixSubscripts",
    "_PrefixSubExprList", "ResolveTypingGetItem", "_ResolveGetItemForSpecialForm",
    "IsSpecialFormHintSingle", "IsSpecialForm", "IsSpecialFormReturnsName",
    "_ResolveEachSubscript", "ExpandSpecialForm", "GetSingleForSpecialFormName",
    "_GetTypeVarCanstructorGeneratedHintArgs", "_GetNameFromTypeVarConstructorHint",
    "GetResolvedForTypingPrimitiveCall", "_FindNextUnionVbar", "SplitPossibleVbarUnion",
    "SpecialFormScope", "GetTypeOfResolved", "_GetLiteralHintForSingle",
    "SubstituteBoundTypeVars", "AppendSubTermsToExpr"]


def test_python_methods_in_slot_order_without_the_table_only_ones():
    cls = deducetyping.CTypingGenericSupport
    declared = [n for n, v in vars(cls).items() if type(v).__name__ == "method_descriptor"]
    assert declared == TABLE_METHODS + ["GetSpecialFormCanonicalName", "GetMatchingLiterals",
                                        "_destroy_impl"]
    for hidden in ("IsSpecialFormName", "_IsSpecialFormLocName", "GetSpecialFormInfo"):
        assert not hasattr(cls, hidden)
    assert cls.__base__ is destroyable.CDestroyable


@pytest.fixture
def mgr(monkeypatch):
    monkeypatch.setattr(manager, "_gAnalysisMgr", None)
    made = manager.CreateAnalysisMgr(manager.CAnalysisFactory(stdlib_dir=None))
    yield made
    made.Destroy()


@pytest.fixture
def support(mgr):
    t = deducetyping.CTypingGenericSupport(deduceengine.CDeduceEngine(), mgr)
    yield t
    t.destroy()


# (method, arguments: the last one is of the wrong class)
BAD_ARGUMENTS = [
    ("IsTypingGenericName", (1,)),
    ("GetSpecialFormName", ("s", True, None)),
    ("IsSpecialFormHintSingle", (b"",)),
    ("_PrefixSingleExpr", ("t",)),
    ("_ResolveEachSubscript", (b"[int]",)),
    ("GetSingleForSpecialFormName", ("Optional", False, None, ())),
    ("SpecialFormScope", ("Type", ("t",))),
    ("GetSpecialFormCanonicalName", ("t",)),
    ("SubstituteBoundTypeVars", (None, []),),
]


@pytest.mark.parametrize("name, args", BAD_ARGUMENTS)
def test_python_methods_check_their_argument_classes(support, name, args):
    method = getattr(support, name)
    filled = list(args) + [None] * 5
    with pytest.raises(TypeError, match="has incorrect type"):
        method(*filled[:method_arity(name, len(args))])


def method_arity(name, given):
    """Enough arguments for the call to reach the wrong one's check."""
    return {"GetSpecialFormName": 3, "_PrefixSingleExpr": 3, "_ResolveEachSubscript": 4,
            "GetSingleForSpecialFormName": 4, "SpecialFormScope": 3,
            "GetSpecialFormCanonicalName": 2, "SubstituteBoundTypeVars": 3}.get(name, given)


@pytest.mark.parametrize("call, message", [
    (lambda t: t.GetSpecialFormName(None, True), "takes exactly 3 positional arguments"),
    (lambda t: t.IsSpecialForm(), "takes at least 1 positional argument"),
    (lambda t: t.IsSpecialForm(None, None, None), "takes at most 2 positional arguments"),
    (lambda t: t.IsSpecialForm(None, arg2=1), "unexpected keyword argument 'arg2'"),
    (lambda t: t.IsSpecialForm(None, arg0=None), "multiple values for"),
])
def test_python_methods_count_their_arguments(support, call, message):
    with pytest.raises(TypeError, match=message):
        call(support)


class Redefining(deducetyping.CTypingGenericSupport):
    """Bars that split nowhere, and every special form named by its argument."""

    def _FindNextUnionVbar(self, text, start, end):
        return -1

    def IsSpecialFormReturnsName(self, arg0, arg1=None):
        return "Named"


def test_a_subclass_redefinition_runs_through_the_table(mgr):
    from pysource import symrec
    from zirkbase import location
    t = Redefining(deduceengine.CDeduceEngine(), mgr)
    # A record outside the typing locations: the redefined name test still decides.
    record = symrec.CreateSingleResolvedForInstance(location.CreateFromPath("/nowhere/m.py"),
                                                    "A|0|")
    try:
        assert t.SplitPossibleVbarUnion("a | b") is None
        assert probe.typing_slot(t, "IsSpecialFormReturnsName", object()) == "Named"
        assert t.IsSpecialForm(record) is True
        plain = deducetyping.CTypingGenericSupport(deduceengine.CDeduceEngine(), mgr)
        assert plain.SplitPossibleVbarUnion("a | b") == ["a", "b"]
        plain.destroy()
    finally:
        t.destroy()


def test_fields_are_read_only(support):
    for name in ["_fLocCache", "_fEngine", "_fAnalysisFactory", "_fInfoCache",
                 "_fBuiltinNames", "_fSpecialFormNames", "_fClassDetailsCache"]:
        with pytest.raises(AttributeError):
            setattr(support, name, None)


class RecordingFactory:
    """An analysis factory that records each connection asked of it."""

    def __init__(self):
        self.connected = []

    def connect_while_alive(self, *args):
        self.connected.append(args)


class Manager:
    def __init__(self, factory, info_cache=None):
        self.fAnalysisFactory = factory
        self.fInfoCache = info_cache


class Engine(deduceengine.CDeduceEngine):
    pass


def test_construction_connects_its_handler_last(mgr):
    factory = RecordingFactory()
    t = deducetyping.CTypingGenericSupport(deduceengine.CDeduceEngine(), Manager(factory))
    (name, handler, alive), = factory.connected
    assert (name, alive) == ("import-resolution-changed", t)
    assert handler.__name__ == "on_import_resolution_changed" and handler.__self__ is t
    assert t._fInfoCache is None
    t.destroy()


@pytest.mark.parametrize("make", [
    lambda f: (type("E", (), {"_fLocCache": 5})(), Manager(f)),        # loc cache's class
    lambda f: (type("E", (), {"_fLocCache": None})(), Manager(f)),     # engine's class
    lambda f: (deduceengine.CDeduceEngine(), Manager(f, info_cache=[])),
    lambda f: (deduceengine.CDeduceEngine(), object()),
])
def test_failed_construction_connects_nothing(make):
    factory = RecordingFactory()
    with pytest.raises((TypeError, AttributeError)):
        deducetyping.CTypingGenericSupport(*make(factory))
    assert factory.connected == []


def test_handler_argument_shapes(support, mgr):
    factory = mgr.fAnalysisFactory
    config = factory.fPyConfig
    assert support._fBuiltinNames == frozenset()
    for args in [(), ("a", 2, None), (None,), ([1, 2],)]:
        config.builtins_set = frozenset(args[:1] and {"x"})
        factory.emit("import-resolution-changed", *args)
        assert support._fBuiltinNames is config.builtins_set
    config.builtins_set = None
    factory.emit("import-resolution-changed")
    assert support._fBuiltinNames is None
    support.destroy()
    config.builtins_set = frozenset({"after"})
    factory.emit("import-resolution-changed")
    assert support._fBuiltinNames is None


def test_handler_refuses_keywords_before_reading_anything(mgr):
    recording = RecordingFactory()
    t = deducetyping.CTypingGenericSupport(deduceengine.CDeduceEngine(), Manager(recording))
    handler = recording.connected[0][1]
    with pytest.raises(TypeError, match="unexpected keyword argument 'reason'"):
        handler(reason=1)
    assert t._fBuiltinNames == frozenset()
    assert handler(1, 2, 3) is None
    assert t._fBuiltinNames is mgr.fAnalysisFactory.fPyConfig.builtins_set
    t.destroy()


MODULE_IMPORTS = ["collections", "sys", "typing", "manager", "srccodetools", "stmtline",
                  "destroyable", "location", "util", "_quickget", "canonicalize",
                  "deducedefined", "deducecalls", "deduceiterators", "deducectx",
                  "deduceengine", "deducespecialcases", "deduceddetails", "constvalues",
                  "placememo", "textkit", "symrec", "scoperec", "scopenameops"]


def test_module_attributes():
    names = [n for n in vars(deducetyping) if not n.startswith("__") or n == "__test__"]
    assert names[:2] == ["CTypeVarInfo", "CTypingGenericSupport"]
    assert names[2:] == MODULE_IMPORTS + ["__test__"]
    assert deducetyping.__test__ == {}
    for name in ("kIncludeNoneAndAny", "_kClassOrDefInfoOnly", "_kNeverPrefixNames"):
        assert not hasattr(deducetyping, name)
    assert deducetyping.scopenameops is deducetyping.symrec.scopenameops


@pytest.mark.parametrize("first", ["deducetyping", "deduceengine", "deduceddetails",
                                   "deducecalls", "canonicalize"])
def test_load_orders(fresh, first):
    r = fresh(textwrap.dedent(f"""
        from pysource import {first}
        from pysource import deducetyping, manager
        t = deducetyping.CTypingGenericSupport
        print(t.__base__.__name__, deducetyping.sys.maxsize > 0)
        """))
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["CDestroyable", "True"]


def test_reexecution_and_second_interpreter(fresh):
    r = fresh(textwrap.dedent("""
        import importlib.util, sys, _interpreters
        from pysource import deducetyping
        spec = importlib.util.find_spec("pysource.deducetyping")
        cls = deducetyping.CTypingGenericSupport
        again = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(again)
        print(again is deducetyping, again.CTypingGenericSupport is cls)
        interp = _interpreters.create("legacy")
        failure = _interpreters.exec(interp, "import sys; sys.path[:0] = %r\\n"
                                             "from pysource import deducetyping" % (sys.path[:2],))
        _interpreters.destroy(interp)
        print(failure.type.__name__, failure.msg)
        """))
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "True True"     # executing the one module object again does nothing
    assert lines[1] == ("ImportError Interpreter change detected - this module can only be "
                        "loaded into one interpreter per process.")


def test_a_location_tells_its_modification_time(tmp_path):
    import os
    from zirkbase import location
    path = tmp_path / "m.py"
    path.write_text("x = 1\n")
    os.utime(path, (1000.0, 2000.0))
    loc = location.CreateFromPath(str(path))
    assert loc.GetLastModificationTime() == 2000.0 == location.GetLastModificationTime(loc)
    missing = location.CreateFromPath(str(tmp_path / "gone.py"))
    assert missing.GetLastModificationTime() == location.kFileDoesNotExistMtime
