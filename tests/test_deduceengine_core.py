"""The engine object over the stand-in analysis manager: construction step by step,
its fields and attribute rules, clearing and destruction, the operations that are
not built yet, NewContext, the module's constants and debugging functions, and
expression text parsing."""
import textwrap

import pytest

from deduceengine_support import PyEngine, make_engine, module_scope  # noqa: F401
from pysource import (canonicalize, constvalues, deducecalls, deducectx, deducedefined,
                      deduceddetails, deduceengine, deducespecialcases, deducetyping, manager,
                      placememo, scoperec, symrec)

Impl = deduceengine.CTurboDeduceEngineImpl


def test_fields_after_construction(make_engine):
    e = make_engine()
    mgr = manager.GetAnalysisMgr()
    assert e._fTypingGenericSupport is e._fTypingSupportImpl
    assert (e._fBuiltinLocs, e._fPrimaryBuiltinLoc) == (None, None)
    assert e._fPrimaryLocForImportName == {} and e._fDbgTermsResolved == set()
    assert (e._fDbgLogCacheMisses, e._fDbgSaveAllTermsResolved) == (False, False)
    assert (e._fResolveCount, e._fIncompleteResolveCount, e._fResolveImplCount) == (0, 0, 0)
    assert e._fLocCache is mgr.fLocCache and e._fInfoCache is None
    assert e._fAnalysisFactory is mgr.fAnalysisFactory
    assert e._fPyEngine is mgr.fDeduceEngine and e.fLog is mgr.fDeduceEngine.fLog
    for field, cls in [("_fIsDefinedSupport", deducedefined.CIsDefinedSupport),
                       ("_fTypingSupportImpl", deducetyping.CTypingGenericSupport),
                       ("_fDetailsStore", deduceddetails._CDetailsStoreImpl),
                       ("_fCallableSupport", deducecalls.CCallableSupport),
                       ("_fLiteralSupport", constvalues.CLiteralSupport),
                       ("_fSpecialCasedTypesSupport", deducespecialcases.CSpecialCasedTypesSupport),
                       ("_fSimpleConditionEvaluator", deduceengine.CSimpleConditionEvaluator)]:
        support = getattr(e, field)
        assert type(support) is cls, field
        assert support._fEngine is e, field
    assert e._fDetailsStore._fTypingSupportImpl is e._fTypingSupportImpl
    assert e._fCallableSupport._fDetailsStore is e._fDetailsStore
    assert e._fSpecialCasedTypesSupport._fTypingSupport is e._fTypingSupportImpl
    assert e._fIsDefinedSupport._fLocCache is e._fLocCache


@pytest.mark.parametrize("field, name, size", [
    ("_fResolvedCache", "_fResolvedCache", 40000),
    ("_fInstanceScopeListCache", "_fInstanceScopeListCache", 40000),
    ("_fImportStarAllCache", "_fImportStarAllCache", 2000),
])
def test_caches(make_engine, field, name, size):
    cache = getattr(make_engine(), field)
    assert type(cache) is deducectx.CContextAwareCache
    wrapped = cache._fScopeDependentCache
    assert (wrapped.fName, wrapped._fTrimCount) == (name, size)


def test_attribute_rules(make_engine):
    e = make_engine()
    e._fDbgLogCacheMisses = "yes"
    e._fDbgSaveAllTermsResolved = []
    assert (e._fDbgLogCacheMisses, e._fDbgSaveAllTermsResolved) == (True, False)
    for name in ("_fDbgLogCacheMisses", "_fDbgSaveAllTermsResolved"):
        with pytest.raises(NotImplementedError):
            delattr(e, name)
    for name in ("_fResolveCount", "_fLocCache", "_fResolvedCache", "fLog", "_fInfoCache"):
        with pytest.raises(AttributeError):
            setattr(e, name, None)


def test_clear_all_caches(make_engine):
    e = make_engine()
    memo = e._fPrimaryLocForImportName
    memo[("os", None)] = "loc"
    e._fDbgTermsResolved.add("term")
    e._fDbgLogCacheMisses = True
    assert e.ClearAllCaches() is None
    assert e._fPrimaryLocForImportName is memo and memo == {}
    assert e._fDbgTermsResolved == {"term"} and e._fDbgLogCacheMisses is True
    assert (e._fResolveCount, e._fIncompleteResolveCount, e._fResolveImplCount) == (0, 0, 0)


def test_destroy_order(make_engine):
    e = make_engine()
    order = []
    names = ["_fResolvedCache", "_fInstanceScopeListCache", "_fImportStarAllCache",
             "_fDetailsStore", "_fTypingSupportImpl", "_fCallableSupport", "_fLiteralSupport",
             "_fSpecialCasedTypesSupport"]
    for name in names:
        getattr(e, name).connect("destroy", lambda obj, name=name: order.append(name))
    e.destroy()
    assert order == names
    assert all(getattr(e, name).destroyed() for name in names)
    assert not e._fSimpleConditionEvaluator.destroyed()
    assert e._fIsDefinedSupport is not None and e._fResolvedCache is not None


class Mgr:
    """An analysis manager of attributes only; fInfoCache may answer a different
    value on each read."""

    def __init__(self, info_caches=(None,), loc_cache=None):
        self.fAnalysisFactory = manager.CAnalysisFactory(stdlib_dir=None)
        self._info_caches = list(info_caches)
        self.fLocCache = loc_cache

    @property
    def fInfoCache(self):
        return self._info_caches.pop(0) if len(self._info_caches) > 1 else self._info_caches[0]


@pytest.mark.parametrize("py_engine, mgr, error, set_fields, none_fields", [
    # the typing support reads fInfoCache again and refuses what it gets: the fields
    # from the typing support on stay None
    (PyEngine(), Mgr(info_caches=(None, "cache")), TypeError,
     ["_fAnalysisFactory", "_fPyEngine", "_fIsDefinedSupport"],
     ["_fTypingSupportImpl", "_fTypingGenericSupport", "_fDetailsStore", "_fCallableSupport",
      "_fLiteralSupport", "_fResolvedCache", "_fPrimaryLocForImportName",
      "_fSimpleConditionEvaluator", "fLog"]),
    (PyEngine(log="logger"), Mgr(), TypeError,
     ["_fSimpleConditionEvaluator", "_fResolvedCache", "_fSpecialCasedTypesSupport"], ["fLog"]),
    (object(), Mgr(), AttributeError, ["_fSimpleConditionEvaluator"], ["fLog"]),
    (PyEngine(), Mgr(info_caches=("cache",)), TypeError, ["_fAnalysisFactory"],
     ["_fInfoCache", "_fLocCache", "_fPyEngine"]),
    (PyEngine(), Mgr(loc_cache="memo"), TypeError, ["_fAnalysisFactory"],
     ["_fLocCache", "_fPyEngine"]),
    (PyEngine(), object(), AttributeError, [], ["_fAnalysisFactory"]),
])
def test_construction_stops_at_the_failing_step(py_engine, mgr, error, set_fields, none_fields):
    e = Impl.__new__(Impl)
    with pytest.raises(error):
        e.__init__(py_engine, mgr)
    for name in set_fields:
        assert getattr(e, name) is not None, name
    for name in none_fields:
        assert getattr(e, name) is None, name
    assert e._fResolveCount == 0
    e.destroy()     # what was made ends its connections and caches


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1,), {}), ((1, 2, 3), {}),
                                          ((1,), {"py_engine": 2}), ((), {"engine": 1})])
def test_construction_arguments(args, kwargs):
    with pytest.raises(TypeError):
        Impl(*args, **kwargs)


def test_new_engine_is_empty():
    e = Impl.__new__(Impl)
    assert [e._fLocCache, e._fResolvedCache, e._fIsDefinedSupport, e._fDbgTermsResolved] == [None] * 4
    assert e._fResolveImplCount == 0 and e._fDbgLogCacheMisses is False


def impl_methods():
    return [n for n, v in vars(Impl).items() if type(v).__name__ == "method_descriptor"]


def test_python_methods():
    ops = impl_methods()
    assert ops[:4] == ["NewContext", "ResolveToResult", "Resolve", "GetScopeRec"]
    assert ops[-3:] == ["_destroy_impl", "ClearAllCaches", "AllBasesResolved"]
    assert "_CTurboDeduceEngineImpl__LookupResultsFromInstInfoBytes" in ops
    assert not [n for n in ops if "LookupInSingleScope" in n]
    assert ops.count("_SingleResolvedInfo") == 1 and len(ops) == len(set(ops)) == 67


def test_defs_invoked_by_calling_nothing(make_engine):
    # Built now (it raised NotImplementedError before): no records, no definitions.
    assert make_engine().GetDefsInvokedWhenCalled([]) == {}


@pytest.mark.parametrize("op, args", [
    ("_SingleResolvedInfo", ("text", None)),
    ("_SingleResolvedInfo", (b"", None, None, True, True, 1)),
    ("_IsDefinedInBytes", (None, b"", None, 0, 0, 0, 0, 0)),
    ("_IsSingleNameToLookup", (b"name",)),
    ("ResolveToResult", ("a",)),
    ("ScopeRecIter", ("scope", 1)),
    ("_GetDefLineScopeRec", (None, None)),
    ("_ReplaceTypingConstructs", (frozenset(), frozenset(), None)),
])
def test_argument_checks(make_engine, op, args):
    with pytest.raises(TypeError):
        getattr(make_engine(), op)(*args)


def test_new_context(make_engine):
    e = make_engine()
    ctx = e.NewContext()
    assert type(ctx) is deducectx.CInferContext
    assert ctx.end_time - ctx._fStartTime == pytest.approx(deducectx.kMaxInferenceTime)
    assert (ctx.fParentCtx, ctx.fWholeExpr, ctx.fDontScan, ctx.fIgnoreCache) == (None, None, 0, 0)
    assert ctx.fLog is e.fLog and ctx.fMaxTermsToLookFor == 16 and not ctx.fTermsLookedFor
    ctx.Done()
    term = symrec.FullyScopedName(None, "", "a")
    again = e.NewContext(end_time=123.0, dont_scan=True, terms_looked_for=(term,))
    assert again is ctx      # taken back from the free list
    assert (again.end_time, again.fDontScan, set(again.fTermsLookedFor)) == (123.0, 1, {term})


def test_python_overrides_reach_the_table(make_engine, capsys):
    class Engine(Impl):
        def ResolveToResult(self, fully_scoped, ctx=None):
            return deducectx.ResolveResult(frozenset({fully_scoped.name}), None)

    mgr = manager.GetAnalysisMgr() or manager.CreateAnalysisMgr(manager.CAnalysisFactory())
    e = Engine(PyEngine(), mgr)
    ev = e._fSimpleConditionEvaluator
    assert ev.EvaluateSimpleCondition(module_scope(), b"(hasattr(a, 'b'))", e.NewContext())
    e.destroy()


def test_module_constants():
    assert deduceengine.kTypingToBuiltinDict == {
        "Dict": "dict", "List": "list", "Tuple": "tuple", "Set": "set"}
    assert deduceengine.kBuiltinToTypingDict == {
        "dict": "Dict", "list": "List", "tuple": "Tuple", "set": "Set"}
    assert deduceengine.kBasicTypeNames == {
        "dict", "list", "tuple", "int", "float", "bool", "frame", "exception"}
    f = deduceengine._kDefInfoOnly
    assert type(f) is symrec.CKindFilter
    assert [f.KindMatches(ord(k)) for k in "dmUcf"] == [True, True, True, False, False]
    for name in ("kIncludeNoneAndAny", "kDbgLookupStats", "kSlotForBinaryOpStr",
                 "_gEmptyResolveResult", "_kTypeHintOnly"):
        assert not hasattr(deduceengine, name), name
    for name in ("typing", "operator", "sys", "destroyable", "manager", "srccodetools",
                 "location", "hostlink", "util", "_quickget", "canonicalize", "deducedefined",
                 "deducecalls", "deduceiterators", "deducectx", "deducespecialcases",
                 "deduceddetails", "deducetyping", "constvalues", "placememo", "recencydict",
                 "textkit", "symrec", "treeprobe", "scoperec"):
        assert hasattr(deduceengine, name), name


def test_mis_signed_reducer_factory_fails_the_import(fresh, monkeypatch):
    # The engine binds the reducer factory by its C signature; an importer that
    # expects another one cannot load.
    monkeypatch.setenv("ZK_WRONGSIG", "ResolvedReducer")
    r = fresh("import _wrongsig")
    assert r.returncode != 0
    assert ("TypeError: C function pysource.canonicalize.ResolvedReducer has wrong signature "
            "(expected PyObject* (PyObject*, PyObject*, PyObject*), got PyObject* "
            "(PyObject*, int, int))") in r.stderr


@pytest.mark.parametrize("prepare, message", [
    ("from pysource import symrec; del symrec.__c_api__['AllDotsInSlice']",
     "ImportError: pysource.symrec does not export expected C function AllDotsInSlice"),
    ("from pysource import stmtline; del stmtline.__c_api__['kTypeStatement']",
     "ImportError: pysource.stmtline does not export expected C variable kTypeStatement"),
    ("from pysource import factcodec; factcodec.CScopeRecSerializer = 1",
     "TypeError: pysource.factcodec.CScopeRecSerializer is not a type object"),
    ("import array; array.array = 1", "TypeError: array.array is not a type object"),
])
def test_a_missing_binding_fails_the_import(fresh, prepare, message):
    r = fresh(prepare + "\nimport pysource.deduceengine")
    assert r.returncode != 0 and message in r.stderr, r.stderr


@pytest.mark.parametrize("steps, bucket", [
    (0, 0), (8, 8), (9, 16), (16, 16), (17, 32), (32, 32), (33, 33), (1000, 33)])
def test_lookup_statistics_buckets(steps, bucket):
    stats = {}
    deduceengine._DbgRecordLookup(stats, "x", steps, False, False)
    deduceengine._DbgRecordLookup(stats, "y", steps, True, False)
    assert stats["miss_steps"] == {bucket: 1} and stats["hit_steps"] == {bucket: 1}
    assert (stats["calls"], stats["steps"]) == (2, 2 * steps)


@pytest.mark.parametrize("calls, expected", [
    ([("a", 8, True, False)], {"calls": 1, "steps": 8, "hit_steps": {8: 1}}),
    ([("a", 9, True, False)],
     {"calls": 1, "steps": 9, "hit_steps": {16: 1}, "deep_hit_names": {"a": 1}}),
    ([("a", 0, False, False), ("a", 40, False, True)],
     {"calls": 2, "steps": 40, "miss_steps": {0: 1, 33: 1}, "miss_names": {"a": 2},
      "attrib_calls": 1}),
    ([("b", 3, 1, "yes")], {"calls": 1, "steps": 3, "hit_steps": {3: 1}, "attrib_calls": 1}),
    ([(None, 3, 0, 0)], {"calls": 1, "steps": 3, "miss_steps": {3: 1}, "miss_names": {None: 1}}),
])
def test_lookup_statistics(calls, expected):
    stats = {"other": "kept"}
    for call in calls:
        assert deduceengine._DbgRecordLookup(stats, *call) is None
    assert stats == dict(expected, other="kept")


@pytest.mark.parametrize("stats, name, error", [
    (None, "a", AttributeError), ([], "a", TypeError), ({}, b"a", TypeError),
    ({"hit_steps": []}, "a", TypeError), ({"hit_steps": None}, "a", AttributeError),
    ({"calls": "x"}, "a", TypeError),
])
def test_lookup_statistics_errors(stats, name, error):
    with pytest.raises(error):
        deduceengine._DbgRecordLookup(stats, name, 1, True, False)


def test_set_lookup_stats_takes_one_argument():
    assert deduceengine._DbgSetLookupStats({}) is None
    assert deduceengine._DbgSetLookupStats(stats=None) is None
    with pytest.raises(TypeError):
        deduceengine._DbgSetLookupStats()


def test_disable_time_checks(fresh):
    r = fresh(textwrap.dedent("""
        from pysource import deduceengine, deducectx
        result = deduceengine._DbgDisableTimeChecks()
        ctx = deducectx.CInferContext()
        print(result, deducectx.kMaxInferenceTime, ctx.end_time - ctx._fStartTime)
        """))
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["None", "86400.0", "86400.0"]


@pytest.mark.parametrize("text, parsed", [
    ("x[]", False), ("a.b[].c", False), ("[] + x[]", False), ("", False), ("a +", False),
    ("[]", True), ("[].append", True), ("a + b", True), ("(a, b)", True),
])
def test_parse_text_to_node(make_engine, text, parsed):
    make_engine()
    node = deduceengine.ParseTextToNode(text)
    assert (node is not None) == parsed


def test_parse_text_without_manager(monkeypatch):
    monkeypatch.setattr(manager, "_gAnalysisMgr", None)
    assert deduceengine.ParseTextToNode("a + b") is None
    assert deduceengine.ParseTextToNode("x[]") is None


def test_manager_makes_one_engine(make_engine):
    e = make_engine()
    mgr = manager.GetAnalysisMgr()
    py = mgr.fDeduceEngine
    assert mgr.CreateDeduceEngine() is py and py._fTurboEngine is e
    assert py._fTypingGenericSupport is e._fTypingGenericSupport
    assert py.ResolveToResult.__self__ is e and py.NewContext().fLog is py.fLog
    assert type(py.fLog).__name__ == "CLogger" and e._fPyEngine is py
    with pytest.raises(AttributeError):
        py.NoSuchAttribute
    mgr.Destroy()
    assert e.destroyed() and mgr.fDeduceEngine is None


def test_manager_keeps_a_given_engine(monkeypatch):
    monkeypatch.setattr(manager, "_gAnalysisMgr", None)
    given = object()
    mgr = manager.CreateAnalysisMgr(manager.CAnalysisFactory(stdlib_dir=None), given)
    assert mgr.CreateDeduceEngine() is given and mgr.fDeduceEngine is given
    mgr.Destroy()


# ---------------------------------------------------------------------------
# The supports' layouts and the answers they give until they are built.

def declared(cls, kind):
    return [n for n, v in vars(cls).items() if type(v).__name__ == kind]


@pytest.mark.parametrize("cls, fields, first_ops", [
    (deducedefined.CIsDefinedSupport, ["_fEngine", "_fLocCache", "_fInfoFilterList"], []),
    (deducecalls.CCallableSupport,
     ["_fEngine", "_fTypingSupportImpl", "_fDetailsStore", "_fLocCache", "_fOverloadGroupCache",
      "_fUnpackedDefInfoCache"], ["Clear", "FindMatchingCallables", "FindOverloadGroups"]),
    (deducespecialcases.CSpecialCasedTypesSupport,
     ["_fEngine", "_fTypingSupport", "_fSingleSpecialCasedList"], ["_destroy_impl"]),
    (constvalues.CLiteralSupport, ["_fEngine", "_fLocCache", "_fToTextNoIncludes", "_LogF"],
     ["TextForNodeWithoutNested", "_AddResolvedsForLiteral"]),
    (constvalues.CValueFinderImpl,
     ["_fEngine", "kMaxValueCount", "_kNoValue", "_fLiteralsOnly", "_fSingleValueOnly",
      "_fAlreadyFound", "_fIgnoreSecondaryFiles", "_LogF"], ["FindValues", "FindValuesFromNode"]),
    (deduceddetails._CDetailsStoreImpl,
     ["_fEngine", "_fTypingSupportImpl", "_fLocCache", "_fClassDetailsCache",
      "_fTypeAliasDetailsCache"], ["_destroy_impl", "GetDetails", "GetDetailsForInstance"]),
    (canonicalize.CResolvedReducerImpl,
     ["_fEngine", "_fTypingSupportImpl", "_fLocCache", "_fKeepHints", "_fKeepAny",
      "_fReducedSet", "_fGenericDict", "_fPrimitivesForAddedHints", "_fSubscriptReducer"],
     ["ReduceResolved", "_Init", "Clear", "_IsAlwaysCanonicalKind"]),
])
def test_support_layouts(cls, fields, first_ops):
    assert declared(cls, "getset_descriptor") == fields
    assert declared(cls, "method_descriptor")[:len(first_ops)] == first_ops


def test_suggest_builder_layout():
    from pysource import suggestbuilder
    cls = suggestbuilder.CSuggestBuilder
    assert declared(cls, "getset_descriptor") == [
        "_fEngine", "_fVisibleFrom", "_fForAttrib", "_fLeafOnly", "_fInvocationKeywordArgsOnly",
        "_fIncludeBuiltins", "_fIncludeUsed", "_fIncludePosOnlyArgs", "_fOnlyTheseNames",
        "_fFullyScopedDict", "_fResolvedDict", "_fCompletionsDict", "_fIncompleteDict",
        "_fRewriteScopesIfInstanceScope", "_fIsDefinedSupport"]
    ops = declared(cls, "method_descriptor")
    assert ops[:4] == ["Build", "_FindInvocationKeywordArgs", "_AddAllNamesFromResolved",
                       "GetCompletionsDict"] and ops[-1] == "_GetScopeIter"


BUILDER_FLAGS = ("_fForAttrib", "_fLeafOnly", "_fInvocationKeywordArgsOnly",
                 "_fIncludeBuiltins", "_fIncludeUsed", "_fRewriteScopesIfInstanceScope")


@pytest.mark.parametrize("args, kwargs, flags", [
    ((), {}, (1, 0, 0, 0, 0, 1)),
    ((), {"invocation_keyword_args_only": 1}, (0, 1, 1, 1, 0, 1)),
    ((None, False), {}, (0, 0, 0, 1, 0, 1)),
    ((None, None, True, False, None, "yes"), {"rewrite_scope_if_instance_scope": 0},
     (1, 1, 0, 0, 1, 0)),
])
def test_suggest_builder_options(make_engine, args, kwargs, flags):
    from pysource import deducedefined, suggestbuilder
    e = make_engine()
    b = suggestbuilder.CSuggestBuilder(e, *args, **kwargs)
    assert tuple(getattr(b, f) for f in BUILDER_FLAGS) == flags
    assert b._fEngine is e and b._fVisibleFrom is None and b._fOnlyTheseNames is None
    assert b._fCompletionsDict == {} and b._fIncludePosOnlyArgs == 0
    assert type(b._fIsDefinedSupport) is deducedefined.CIsDefinedSupport
    assert b._fIsDefinedSupport._fLocCache is e._fLocCache
    b.destroy()


def test_suggest_builder_arguments(make_engine):
    from pysource import suggestbuilder
    cls = suggestbuilder.CSuggestBuilder
    e = make_engine()
    sides = {"fully_scoped_dict": {}, "resolved_dict": {}, "incomplete_dict": {}}
    b = cls(e, symrec.FullyScopedName(None, "", "a"), **sides)
    assert b._fVisibleFrom.name == "a"
    assert (b._fFullyScopedDict, b._fResolvedDict, b._fIncompleteDict) == tuple(sides.values())
    assert b._fFullyScopedDict is sides["fully_scoped_dict"]
    for bad in ({"engine": object()}, {"engine": e, "visible_from": "a"},
                {"engine": e, "resolved_dict": []}, {"engine": e, "incomplete_dict": 1}):
        with pytest.raises(TypeError):
            cls(**bad)
    with pytest.raises(AttributeError, match="_fLocCache"):
        cls(None)
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls(e, *([None] * 11))


def test_callable_support_answers(make_engine):
    e = make_engine()
    calls = e._fCallableSupport
    assert calls.Clear() is None and calls._fLocCache is e._fLocCache
    groups, unpacked = calls._fOverloadGroupCache, calls._fUnpackedDefInfoCache
    assert groups._fScopeDependentCache.fName == "OverloadGroupCache"
    assert type(unpacked).__name__ == "CRecencyDict"
    scope = module_scope()
    func = symrec.SingleResolvedInfo(b":df|0|(a, b)", scope.loc, "", None)
    cls = symrec.SingleResolvedInfo(b":cC", scope.loc, "", None)
    info = calls.GetUnpackedDefInfo(func)
    assert type(info).__name__ == "CDefInfo"
    assert calls.GetUnpackedDefInfo(cls) is None
    assert calls._BuildBoundMethodInfoBytes(func.ibytes, None) == b":mf|0|(a, b)"
    assert calls.FindOverloadGroups(frozenset(), None) == []
    assert calls.FindOverloadGroups(frozenset({cls}), None) == []
    assert (calls._GetIndexFromDefSingle(func), calls._GetIndexFromDefSingle(cls)) == (0, -1)


def test_reducer_answers(make_engine):
    e = make_engine()
    r = canonicalize.ResolvedReducer(e, 1, 0)
    assert (r._fKeepHints, r._fKeepAny, r._fEngine) == (True, False, e)
    assert r._fTypingSupportImpl is e._fTypingSupportImpl and r._fLocCache is e._fLocCache
    with pytest.raises(TypeError):          # only records are reduced
        r.ReduceResolved(frozenset({1, 2}))
    assert r.ReduceResolved(frozenset()) == set() and type(r.ReduceResolved(None)) is set
    reduced = r._fReducedSet
    reduced.add(1)
    assert r.Clear() is None and r._fReducedSet is reduced and reduced == set()
    with pytest.raises(NotImplementedError):
        canonicalize.CResolvedReducer().ReduceResolved(frozenset())
    with pytest.raises(AttributeError):
        canonicalize.ResolvedReducer(None, 0, 0)

    class Reducer(canonicalize.CResolvedReducerImpl):
        def _Init(self, engine, keep_hints=False, keep_any=False):
            self.args = (engine, keep_hints, keep_any)
            super()._Init(engine, keep_hints, keep_any)
    assert Reducer(e, keep_any=True).args == (e, False, True)


def test_literal_support(make_engine):
    e = make_engine()
    lit = e._fLiteralSupport
    assert lit._fEngine is e and lit._fLocCache is e._fLocCache
    assert type(lit._fToTextNoIncludes).__name__ == "CNodeToTextConverter"
    assert type(lit._LogF).__name__ == "CLogger"
    assert lit._ClassNameForLiteral("1", -1) == "int|0|"


def test_typing_support_answers(make_engine):
    e = make_engine()
    t = e._fTypingSupportImpl
    assert t._fEngine is e and t._fLocCache is e._fLocCache
    assert e._fDetailsStore.GetDetails(module_scope(), None) is None


@pytest.mark.parametrize("index, kinds", [
    (0, ""), (1, "nHpfAa"), (2, "P"), (4, "g"), (8, "Go"), (16, "dUmct!y"),
    (31, "nHpfAaPgGodUmct!y"),
])
def test_is_defined_filters(make_engine, index, kinds):
    table = make_engine()._fIsDefinedSupport._fInfoFilterList
    assert len(table) == 32
    passing = [chr(c) for c in range(1, 128) if table[index].KindMatches(c)]
    assert sorted(passing) == sorted(kinds)


def test_is_defined_completion_prefixes():
    assert deducedefined.CIsDefinedSupport._kCompletionPrefixes == [
        b":d", b":U", b":m", b":c", b":t", b":!", b":y"]


NAMES, USED, LOCAL = (0, 0, 0, 1, 0), (1, 0, 0, 0, 0), (0, 1, 0, 1, 0)


@pytest.mark.parametrize("ibytes, flags, defined", [
    (b"", NAMES, False),
    (b":nx", NAMES, True),
    (b":gx", NAMES, False),           # a read is not a definition unless include_used
    (b":gx", USED, True),
    (b":px;:nx", NAMES, True),        # an import passes the filter but does not decide
    (b":px", NAMES, False),
    (b":Px", (0, 0, 0, 0, 1), True),
    (b":Gx;:nx", LOCAL, False),       # a global declaration: not defined locally
    (b":Gx;:nx", NAMES, True),
    (b":I(sys.version_info < (3,)) :nx", NAMES, False),   # conditions apply
    (b":I(sys.version_info >= (3,)) :nx", NAMES, True),
])
def test_is_defined_through_the_engines_support(make_engine, ibytes, flags, defined):
    import _deduceiter_probe as probe
    e = make_engine()
    scope = module_scope()
    info = scoperec.CScopeRec(scoperec.CScopeRecKey(scope, ":x", scope), b"", 2.0, False)
    got = probe.is_defined(e._fIsDefinedSupport, symrec.FullyScopedName(scope.loc, "", "x"),
                           ibytes, info, flags, e.NewContext())
    assert got is (scope.loc if defined else None)


@pytest.mark.parametrize("module, cls", [
    ("deducecalls", "_COverload"), ("deducecalls", "_CPerOverloadMatchData"),
    ("deduceddetails", "CDefLineDetails"), ("deduceddetails", "_CSingleFileTypeVarInfo"),
    ("deducespecialcases", "_CEnumSupport"), ("deducespecialcases", "CNamedTupleDefn"),
])
def test_every_support_class_is_bound_at_load(fresh, module, cls):
    # The support module loads whole through the engine's import of it; a class it
    # no longer has afterwards fails the engine's own binding.
    r = fresh(textwrap.dedent(f"""\
        import builtins, sys
        real_import = builtins.__import__
        def replacing(name, *args, **kwargs):
            m = real_import(name, *args, **kwargs)
            if name == "pysource.{module}":
                setattr(sys.modules[name], "{cls}", 1)
            return m
        builtins.__import__ = replacing
        import pysource.deduceengine
        """))
    assert r.returncode != 0
    assert f"TypeError: pysource.{module}.{cls} is not a type object" in r.stderr, r.stderr
