"""The module frames: deducectx's table, values, debugger rule and load order; the
resolve result; the frame of deduceiterators; and the layouts of the engine, details,
typing and literal-value modules, whose operations are not built yet."""
import textwrap

import pytest

from deduceengine_support import make_engine  # noqa: F401
from deducectx_support import LOC, Ctx, c_double, c_object, c_ssize, entry_address, scope, term
from pysource import (constvalues, deducectx, deduceddetails, deduceengine, deduceiterators,
                      deducetyping, symrec)

# ---------------------------------------------------------------------------
# deducectx: the table and the values.


def test_export_table():
    assert list(deducectx.__c_api__) == [
        "_gUnusedInferContextImpl", "kLogIndent", "kMaxTriplesToLookFor", "kMaxInferenceTime",
        "ResolveResult"]


def test_values_at_load():
    assert c_double("kMaxInferenceTime").value == 0.5 == deducectx.kMaxInferenceTime
    assert c_ssize("kMaxTriplesToLookFor").value == 16
    assert c_object(deducectx, "kLogIndent") == "  "
    assert type(c_object(deducectx, "_gUnusedInferContextImpl")) is list
    assert (deducectx.kMaxInternedImports, deducectx.kLoggingInferenceTime) == (4096, 3.0)
    assert not hasattr(deducectx, "_gUnusedInferContextImpl")
    for name in ("manager", "scoperec", "symrec", "_quickget", "destroyable", "sys"):
        assert hasattr(deducectx, name), name


def test_assigning_the_budget_attribute_changes_no_budget(monkeypatch):
    monkeypatch.setattr(deducectx, "kMaxInferenceTime", 100.0)
    ctx = Ctx()
    assert ctx.end_time - ctx._fStartTime == pytest.approx(0.5)


HOOK = """
import sys
class Hook:
    def __init__(self, answer): self.answer = answer
    def DebugActive(self):
        if isinstance(self.answer, Exception): raise self.answer
        return self.answer
"""


@pytest.mark.parametrize("hook, budget", [
    ("", 0.5),
    ("sys._zirk_debugger = Hook(1)", 2.5),
    ("sys._zirk_debugger = Hook('on')", 2.5),
    ("sys._zirk_debugger = Hook(None)", 0.5),
    ("sys._zirk_debugger = Hook(0)", 0.5),
    ("sys._zirk_debugger = Hook(False)", 0.5),
])
def test_debugger_rule(fresh, hook, budget):
    r = fresh(HOOK + hook + textwrap.dedent("""
        from pysource import deducectx
        c = deducectx.CInferContext()
        print(deducectx.kMaxInferenceTime, round(c.end_time - c._fStartTime, 6))
        """))
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == [str(budget), str(budget)]


@pytest.mark.parametrize("hook, error", [
    ("sys._zirk_debugger = object()", "AttributeError"),
    ("sys._zirk_debugger = Hook(KeyError('boom'))", "KeyError"),
])
def test_debugger_hook_failures_fail_the_import(fresh, hook, error):
    r = fresh(HOOK + hook + textwrap.dedent("""
        try:
            from pysource import deducectx
        except Exception as e:
            print(type(e).__name__)
        """))
    assert r.stdout.strip() == error, r.stderr


def test_module_dbg_disable_time_checks(fresh):
    r = fresh(textwrap.dedent("""
        import ctypes
        from pysource import deducectx as d
        before = d.CInferContext()
        d._DbgDisableTimeChecks()
        after = d.CInferContext()
        cap = d.__c_api__["kMaxInferenceTime"]
        get = ctypes.pythonapi.PyCapsule_GetPointer
        get.restype = ctypes.c_void_p
        get.argtypes = [ctypes.py_object, ctypes.c_char_p]
        name = ctypes.pythonapi.PyCapsule_GetName
        name.restype = ctypes.c_char_p
        name.argtypes = [ctypes.py_object]
        c_value = ctypes.c_double.from_address(get(cap, name(cap))).value
        print(d.kMaxInferenceTime, c_value, after.end_time - after._fStartTime,
              round(before.end_time - before._fStartTime, 6))
        """))
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["86400.0", "86400.0", "86400.0", "0.5"]
    assert deducectx._DbgDisableTimeChecks.__doc__ == (
        "Debug function to raise the max time for inference to a day")


@pytest.mark.parametrize("first", ["deducectx", "deduceiterators", "deduceengine",
                                   "deduceddetails", "deducetyping", "constvalues",
                                   "canonicalize", "deducecalls", "deducedefined",
                                   "deducespecialcases"])
def test_load_orders(fresh, first):
    r = fresh(textwrap.dedent(f"""
        import sys
        from pysource import {first}
        from pysource import deducectx, deduceiterators
        print(sorted(m for m in sys.modules
                     if m.startswith(("pysource.deduce", "pysource.const", "pysource.canon"))))
        print(deducectx.CInferContext().SubContext().fParentCtx is not None,
              deduceiterators.deducectx is deducectx, deduceiterators._kClassAndFunctionKindFilter
              is not None)
        """))
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    loaded = {"pysource.constvalues", "pysource.deducectx", "pysource.deduceddetails",
              "pysource.deduceengine", "pysource.deduceiterators", "pysource.deducetyping",
              "pysource.canonicalize", "pysource.deducecalls", "pysource.deducedefined",
              "pysource.deducespecialcases"}
    assert lines[0] == str(sorted(loaded))
    assert lines[1] == "True True True"


def test_second_interpreter_is_refused(fresh):
    r = fresh(textwrap.dedent("""
        import sys, _interpreters
        from pysource import deducectx
        interp = _interpreters.create("legacy")
        failure = _interpreters.exec(interp, "import sys; sys.path[:0] = %r\\n"
                                             "from pysource import deducectx" % (sys.path[:2],))
        _interpreters.destroy(interp)
        print(failure.type.__name__)
        """))
    assert r.stdout.strip() == "ImportError", r.stderr


@pytest.mark.parametrize("name", ["deducectx", "deduceiterators"])
def test_executing_into_another_module_is_refused(fresh, name):
    r = fresh(textwrap.dedent(f"""
        import ctypes, types
        from pysource import {name}
        api = ctypes.pythonapi
        api.PyModule_GetDef.restype = ctypes.c_void_p
        api.PyModule_GetDef.argtypes = [ctypes.py_object]
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        try:
            api.PyModule_ExecDef(types.ModuleType("other"), api.PyModule_GetDef({name}))
        except RuntimeError as e:
            print("RuntimeError", e)
        """))
    assert r.stdout.startswith("RuntimeError Module"), r.stderr


# ---------------------------------------------------------------------------
# The resolve result.

def single():
    return symrec.SingleResolvedInfo(b":cC", symrec.Scope(LOC, ""), None, LOC)


@pytest.mark.parametrize("resolved, typing_replaced", [
    (frozenset(), None),
    (None, None),
    (frozenset({1}), frozenset({2})),
])
def test_resolve_result(resolved, typing_replaced):
    r = deducectx.ResolveResult(resolved, typing_replaced=typing_replaced)
    assert r.resolved is resolved and r.typing_replaced is typing_replaced


@pytest.mark.parametrize("args, name", [
    (({1}, None), "resolved"),
    ((frozenset(), [1]), "typing_replaced"),
])
def test_resolve_result_refuses(args, name):
    with pytest.raises(TypeError, match=f"Argument '{name}'"):
        deducectx.ResolveResult(*args)


def test_resolve_result_attributes():
    r = deducectx.CResolveResult()
    assert (r.resolved, r.typing_replaced) == (None, None)
    r.typing_replaced = frozenset()
    with pytest.raises(TypeError, match="Expected frozenset, got list"):
        r.typing_replaced = []
    del r.typing_replaced
    assert r.typing_replaced is None
    with pytest.raises(AttributeError):
        r.resolved = frozenset()
    r._InitFields(frozenset({1}), None)
    assert r.resolved == frozenset({1})


def test_resolve_result_c_entry():
    import ctypes
    fn = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object)(
        entry_address(deducectx, "ResolveResult"))
    r = fn([1], "unchecked")
    assert (r.resolved, r.typing_replaced) == ([1], "unchecked")


# ---------------------------------------------------------------------------
# deduceiterators: the frame.

def test_iterator_table():
    assert list(deduceiterators.__c_api__) == [
        "kExhaustedIterValue", "SingleResolvedIterForLookupResults", "InfoBytesIter",
        "SingleResolvedIter", "ClearedSingleResolvedIter", "ScopeRecIter", "NextEntryFields"]
    sentinel = c_object(deduceiterators, "kExhaustedIterValue")
    assert type(sentinel) is object


def test_iterator_module_values():
    f = deduceiterators._kClassAndFunctionKindFilter
    assert type(f) is symrec.CKindFilter
    assert f.KindMatches(ord("c")) and f.KindMatches(ord("d")) and not f.KindMatches(ord("f"))
    for hidden in ("_kFromImportOnly", "_gUnusedInfoBytesIterList", "kExhaustedIterValue",
                   "_gUnusedScopeRecIterList", "_kNotStartedIterValue"):
        assert not hasattr(deduceiterators, hidden), hidden
    for name in ("typing", "deduceengine", "deducectx", "deduceddetails", "constvalues",
                 "scoperec", "symrec", "textkit", "_quickget", "location"):
        assert hasattr(deduceiterators, name), name


@pytest.mark.parametrize("cls, fields", [
    (deduceiterators.CInfoBytesIter,
     ["_fCompoundInfoBytes", "_fDefaultScope", "_fEngine", "_fCtx", "_fPrefixFilter",
      "_fNextPosition", "_fCurrentTriple"]),
    (deduceiterators.CSingleResolvedIter,
     ["_fInfoBytesIter", "_fSpecializedClsDetails", "_fPendingSingleList",
      "_fRemainingLookupResults", "_fEngine", "_fCtx", "_fPrefixFilter", "_fTransformSingles",
      "_fPyiClassForMismatchTransform"]),
    (deduceiterators.CScopeRecIter,
     ["_fEngine", "_fCtx", "fLeafScope", "fLeafIsInstance", "fLeafIsClass", "fLeafIsDefLine",
      "fFallbackLeafLoc", "_fIncludeBuiltins", "_fNextScope", "_fInfoForNextScope",
      "_fPendingNextInfoList", "_fAttribResolution", "_fRemainingClassScopeList", "_fLeafOnly",
      "_fSkipImportStar", "_fStubOnly", "_fLexicalDefSeen", "_fPairsSeen", "fCurrScopeRec",
      "fCurrIncludeNames", "fCurrIncludeTypeParams"]),
])
def test_iterator_fields(cls, fields):
    declared = [n for n, v in vars(cls).items() if type(v).__name__ == "getset_descriptor"]
    assert declared == fields
    obj = cls.__new__(cls) if cls is not deduceiterators.CScopeRecIter else None
    if obj is not None:
        assert all(getattr(obj, n) in (None, 0, False) for n in fields)
        with pytest.raises(AttributeError):
            setattr(obj, fields[0], None)


def test_scope_rec_iter_construction():
    with pytest.raises(NotImplementedError, match=r"^Use _ScopeRecIter\(\) function$"):
        deduceiterators.CScopeRecIter(1, 2, 3)
    with pytest.raises(TypeError):
        deduceiterators.CScopeRecIter(leaf=1)
    with pytest.raises(TypeError):
        type("Sub", (deduceiterators.CScopeRecIter,), {})


def test_iterator_python_operations():
    for cls, names in [(deduceiterators.CSingleResolvedIter, 10),
                       (deduceiterators.CScopeRecIter, 15)]:
        ops = [n for n, v in vars(cls).items() if type(v).__name__ == "method_descriptor"]
        assert len(ops) == names and ops[0] == "Done"
    assert not [n for n, v in vars(deduceiterators.CInfoBytesIter).items()
                if type(v).__name__ == "method_descriptor"]


# ---------------------------------------------------------------------------
# deduceengine: the engine interface and the evaluator's layout.

ENGINE_OPS = ["NewContext", "ResolveToResult", "Resolve", "GetScopeRec",
              "GetLocForNameInImportNamespace", "_GetInstanceScopeList", "_SingleResolvedInfo",
              "_PopPrefixesFromWithinTypeHint", "ReduceResolved", "_TypeHintForResolved",
              "_ReplaceTypingConstructs", "_EnsureTypingReplaced", "LookupName",
              "SingleResolvedIter", "SingleIterFromLookupResults", "IsNameBuiltin"]


def test_engine_interface():
    e = deduceengine.CDeduceEngine()
    assert [getattr(e, n) for n in ("_fLocCache", "_fSimpleConditionEvaluator",
                                    "_fTypingGenericSupport", "_fCallableSupport",
                                    "_fDetailsStore", "fLog")] == [None] * 6
    ops = [n for n, v in vars(deduceengine.CDeduceEngine).items()
           if type(v).__name__ == "method_descriptor"]
    assert ops == ENGINE_OPS
    with pytest.raises(AttributeError):
        e.fLog = None
    assert not e.destroyed()


@pytest.mark.parametrize("op, args", [
    ("NewContext", ()),
    ("ResolveToResult", (None,)),
    ("Resolve", (term("a"), Ctx())),
    ("GetScopeRec", (scope(), None, True)),
    ("GetLocForNameInImportNamespace", ("os", LOC)),
    ("_GetInstanceScopeList", (scope("C"), None, None)),
    ("_SingleResolvedInfo", (b":cC", scope())),
    ("_PopPrefixesFromWithinTypeHint", (None, None)),
    ("ReduceResolved", (frozenset(),)),
    ("_TypeHintForResolved", (frozenset(), scope(), None)),
    ("_ReplaceTypingConstructs", (set(), frozenset(), None)),
    ("_EnsureTypingReplaced", (term("a"), deducectx.ResolveResult(None, None), None)),
    ("LookupName", (term("a"),)),
    ("SingleResolvedIter", (b"", scope())),
    ("SingleIterFromLookupResults", ([],)),
    ("IsNameBuiltin", (term("a"), None)),
])
def test_engine_operations_raise(op, args):
    with pytest.raises(NotImplementedError) as info:
        getattr(deduceengine.CDeduceEngine(), op)(*args)
    assert info.value.args == ()


@pytest.mark.parametrize("op, args", [
    ("ResolveToResult", ("a",)),
    ("Resolve", (term("a"), "ctx")),
    ("GetScopeRec", ("scope",)),
    ("GetLocForNameInImportNamespace", (b"os", LOC)),
    ("_SingleResolvedInfo", ("text", scope())),
    ("ReduceResolved", ({1},)),
    ("_ReplaceTypingConstructs", (frozenset(), frozenset(), None)),
    ("_ReplaceTypingConstructs", (set(), set(), None)),
    ("_EnsureTypingReplaced", (term("a"), "result", None)),
    ("SingleIterFromLookupResults", ((),)),
    ("SingleResolvedIter", (b"", scope(), "filter")),
    ("NewContext", ("soon",)),
    ("IsNameBuiltin", (term("a"),)),               # too few
    ("LookupName", (term("a"), None, 0, 0, 0, 0)),  # too many
])
def test_engine_argument_checks(op, args):
    with pytest.raises(TypeError):
        getattr(deduceengine.CDeduceEngine(), op)(*args)


def test_engine_subclass_overrides():
    class Engine(deduceengine.CDeduceEngine):
        def NewContext(self, end_time=-1.0, dont_scan=False, terms_looked_for=()):
            return Ctx(end_time, terms_looked_for, dont_scan=dont_scan)
    assert Engine().NewContext(5.0).end_time == 5.0


def test_condition_evaluator_layout():
    cls = deduceengine.CSimpleConditionEvaluator
    assert [n for n, v in vars(cls).items() if type(v).__name__ == "getset_descriptor"] == [
        "_fEngine", "_fEvaluationCache"]
    assert [n for n, v in vars(cls).items() if type(v).__name__ == "method_descriptor"] == [
        "_destroy_impl", "EvaluateSimpleCondition", "_EvaluateSimpleConditionImpl",
        "_EvalHasattr"]
    ev = cls(None)
    assert ev._fEngine is None and type(ev._fEvaluationCache) is deducectx.CContextAwareCache


# ---------------------------------------------------------------------------
# deduceddetails, deducetyping, constvalues: layouts only.

@pytest.mark.parametrize("cls, fields, ops", [
    (deduceddetails.CDeducedDetails,
     ["fDefinedScope", "fNoSubscriptsDefinedScope", "fDefinedScopeName",
      "fNoSubscriptsDefinedScopeName", "fSubscripts", "fPrimarySingle", "fParentDetails",
      "fFinalized", "_fSingleFileDetailsDict", "_fDetailsStore"],
     ["_AddSingleFileDetails", "_Finalize", "_NameMatches", "_GetSingleFileDetails",
      "GetTypeVarSubstitionDict", "GetOrderedTypeVars", "UsesTypeVar", "SpecializeSingle",
      "Specialize", "_SpecializeWithGivenSubscripts", "_SpecializeScopeName"]),
    (deduceddetails.CClassDetails,
     ["fIsTypingGenericName", "fIsSubscriptable", "fImmediateBaseList", "fAllBaseDetailsList",
      "fAllBasesResolved"],
     ["_SetGenericFlags", "_SetImmediateBaseClassList", "_SetAllBaseDetailsList",
      "FindMatchingClassDetails"]),
    (deduceddetails.CDetailsStore, [],
     ["GetDetails", "GetClassDetails", "GetCallableDetails", "GetTypeAliasDetails",
      "GetDefLineDetails", "GetDetailsSet", "GetDetailsForInstance",
      "GetDetailsSetForInstances"]),
    (deducetyping.CTypingGenericSupport,
     ["_fLocCache", "_fEngine", "_fAnalysisFactory", "_fInfoCache", "_fBuiltinNames",
      "_fSpecialFormNames", "_fClassDetailsCache"], None),
])
def test_skeleton_layouts(cls, fields, ops):
    items = vars(cls).items()
    assert [n for n, v in items if type(v).__name__ == "getset_descriptor"] == fields
    declared = [n for n, v in items if type(v).__name__ == "method_descriptor"]
    if ops is not None:
        assert declared == ops
    else:
        # The table's 38 Python operations in slot order, then those called by name.
        assert len(declared) == 41 and declared[0] == "IsTypingGenericName"
        assert declared[-4:] == ["AppendSubTermsToExpr", "GetSpecialFormCanonicalName",
                                 "GetMatchingLiterals", "_destroy_impl"]


def test_skeleton_bases():
    from zirkbase import destroyable
    assert deduceddetails.CClassDetails.__base__ is deduceddetails.CDeducedDetails
    for cls in (deduceddetails.CDetailsStore, deducetyping.CTypingGenericSupport,
                deduceengine.CDeduceEngine, deduceengine.CSimpleConditionEvaluator,
                deducectx.CContextAwareCache):
        assert cls.__base__ is destroyable.CDestroyable, cls


@pytest.mark.parametrize("call", [
    lambda: deduceddetails.CDetailsStore().GetDetails(scope(), None),
])
def test_skeleton_operations_not_built(call):
    with pytest.raises(NotImplementedError):
        call()


def test_typing_support_construction():
    from pysource import manager
    mgr = manager.CAnalysisMgr(manager.CAnalysisFactory(stdlib_dir=None))
    engine = deduceengine.CDeduceEngine()
    t = deducetyping.CTypingGenericSupport(engine, mgr)
    assert (t._fLocCache, t._fEngine, t._fInfoCache) == (None, engine, None)
    assert t._fAnalysisFactory is mgr.fAnalysisFactory and t._fBuiltinNames == frozenset()
    assert t._fSpecialFormNames == {
        "Optional", "Union", "Literal", "Callable", "Tuple", "Type", "ClassVar", "Any",
        "TypeVar", "Self", "Protocol", "Generic", "Final", "Annotated"}
    assert type(t._fClassDetailsCache) is deducectx.CContextAwareCache
    for bad_engine in (None, object()):
        with pytest.raises(AttributeError, match="_fLocCache"):
            deducetyping.CTypingGenericSupport(bad_engine, mgr)
    with pytest.raises(AttributeError, match="fAnalysisFactory"):
        deducetyping.CTypingGenericSupport(engine, None)
    mgr.Destroy()


def test_typing_support_follows_import_resolution(monkeypatch, caplog):
    from pysource import manager
    monkeypatch.setattr(manager, "_gAnalysisMgr", None)
    factory = manager.CAnalysisFactory(stdlib_dir=None)
    mgr = manager.CreateAnalysisMgr(factory)
    t = deducetyping.CTypingGenericSupport(deduceengine.CDeduceEngine(), mgr)
    config = factory.fPyConfig
    factory.emit("import-resolution-changed", "ignored", 2)
    assert t._fBuiltinNames is config.builtins_set and "len" in t._fBuiltinNames
    config.builtins_set = None
    factory.emit("import-resolution-changed")
    assert t._fBuiltinNames is None
    kept = config.builtins_set = frozenset({"x"})
    factory.emit("import-resolution-changed")
    for bad in ({"y"}, ["z"]):
        config.builtins_set = bad
        factory.emit("import-resolution-changed")     # the emitter reports the failure
        assert t._fBuiltinNames is kept
    assert [r.exc_info[1].args for r in caplog.records] == [
        ("Expected frozenset, got set",), ("Expected frozenset, got list",)]
    cache = t._fClassDetailsCache
    t.destroy()
    assert cache.destroyed() and t._fClassDetailsCache is cache
    config.builtins_set = frozenset({"after"})
    factory.emit("import-resolution-changed")
    assert t._fBuiltinNames is kept
    mgr.Destroy()


def test_value_finder_construction(make_engine):
    engine = make_engine()
    finder = constvalues.CreateValueFinder(engine)
    other = constvalues.CreateValueFinder(engine, ignore_secondary_files=2)
    assert type(finder) is constvalues.CValueFinderImpl and other is not finder
    assert (finder._fIgnoreSecondaryFiles, other._fIgnoreSecondaryFiles) == (False, True)
    assert finder._fEngine is engine and finder.kMaxValueCount == 5
    assert finder._fAlreadyFound == {} and finder._LogF is engine._fLiteralSupport._LogF
    assert finder.FindValuesFromNode(None, None, None) == ()
    with pytest.raises(AttributeError, match="_fLiteralSupport"):
        constvalues.CreateValueFinder(None)
    with pytest.raises(TypeError):
        constvalues.CreateValueFinder(object())
    with pytest.raises(NotImplementedError):
        constvalues.CValueFinder().FindValues(term("a"), None)


def test_details_allocated_empty():
    d = deduceddetails.CClassDetails.__new__(deduceddetails.CClassDetails)
    assert d.fDefinedScope is None and d.fImmediateBaseList is None and d.fFinalized is False


def type_var_info_args(**changes):
    from pysource import symrec
    args = {"term": symrec.FullyScopedName(None, "", "T"), "single": None,
            "upper_bound": "int", "constraint_list": ["a", "b"], "variance": None,
            "default": None}
    args.update(changes)
    return args


def test_type_var_info_record():
    args = type_var_info_args()
    info = deducetyping.CTypeVarInfo(**args)
    assert [getattr(info, f) for f in args] == list(args.values())
    assert info.constraint_list is not args["constraint_list"]     # copied
    assert repr(info) == f"CTypeVarInfo({args['term']!r}, None)"
    with_default = deducetyping.CTypeVarInfo(*type_var_info_args(default="x").values())
    assert repr(with_default).endswith(", None, default='x')")
    with pytest.raises(AttributeError):
        info.upper_bound = "str"


class Str(str):
    pass


@pytest.mark.parametrize("field, bad", [
    ("term", "T"), ("single", 1), ("upper_bound", Str("int")), ("constraint_list", ("a",)),
    ("variance", 0), ("default", b"x")])
def test_type_var_info_checks_its_fields(field, bad):
    with pytest.raises(TypeError, match=f"'{field}'"):
        deducetyping.CTypeVarInfo(**type_var_info_args(**{field: bad}))


def test_type_var_info_takes_all_six():
    with pytest.raises(TypeError):
        deducetyping.CTypeVarInfo(*list(type_var_info_args().values())[:5])
