"""The scope facts cache of pysource.scoperec: the interface's table and its Python
overrides, the refinement policy, the implementation's construction, wiring and
teardown, change reports and deferral, scan names and clearing, and the idle
machinery that writes queued data in time slices."""
import gc
import io
import logging
import re

import pytest

import _scoperec_probe as probe
from pysource import manager, scoperec, symrec
from zirkbase import destroyable, location, timeout

Impl = scoperec.CInfoCacheImpl
Key = scoperec.CScopeRecKey
Entry = scoperec._CPerFileEntry

F, G, H, P1, P2 = (location.CreateFromUrl(f"file:///infocache/{n}.py")
                   for n in ("f", "g", "h", "p1", "p2"))
OPERATIONS = ["GetDiskMTime", "AddScopeRec", "AddScopeRecListForSingleScan",
              "GetDiskModTimeUsed", "GetScopeRec", "GetPrimaryScopeRec",
              "CountScopeRecRecords", "SetDerivedRefinementMarkPolicy", "WriteToDatabase",
              "ScheduleWriteToDatabase", "FinishedWithScans", "Trim",
              "BeginDeferScopesModified", "FlushScopesModified"]
REQUIRED = {"GetDiskMTime": 1, "AddScopeRec": 1, "AddScopeRecListForSingleScan": 3,
            "GetDiskModTimeUsed": 1, "GetScopeRec": 1, "GetPrimaryScopeRec": 1,
            "CountScopeRecRecords": 1, "SetDerivedRefinementMarkPolicy": 1,
            "FinishedWithScans": 2}


class Db(destroyable.CDestroyable):
    """The analysis database as the cache reaches it here: its project and the purge
    of a gone project's data, recorded."""

    kSignals = ("external-db-contents-changed",)

    def __init__(self, project_loc=None):
        super().__init__(self.kSignals)
        self.fProjectLoc = project_loc
        self.purges = []

    def DeleteProjectDataForFiles(self, locs, projects):
        self.purges.append((sorted(locs), sorted(projects, key=repr)))


class Mgr:
    def __init__(self, db=None):
        self.fAnalysisFactory = manager.CAnalysisFactory()
        self.fCacheMgr = None
        self.fAnalysisDb = Db() if db is None else db
        self.kEnableEOLBlindChecksums = False


@pytest.fixture
def loop():
    timeout.Reset()
    yield timeout
    timeout.Reset()


@pytest.fixture
def make(loop):
    made = []

    def make(mgr=None, priority=150):
        cache = Impl(Mgr() if mgr is None else mgr, None, priority)
        made.append(cache)
        return cache
    yield make
    for cache in made:
        cache.destroy()


@pytest.fixture
def cache(make):
    return make()


@pytest.fixture
def heard():
    """Every "scopes-modified" and "needs-scan-added" of any facts cache."""
    log = []
    ids = [scoperec.CInfoCache.class_connect(
        name, lambda *args, name=name: log.append((name,) + args))
        for name in ("scopes-modified", "needs-scan-added")]
    yield log
    for i in ids:
        scoperec.CInfoCache.class_disconnect(i)


def entry(cache, loc, mtime, **fields):
    """A per-file entry put in place in the cache's live dict."""
    e = Entry(cache, loc, mtime)
    if fields:
        probe.set_per_file_fields(e, **fields)
    cache._DbgGetPerFileDict()[loc] = e
    return e


# ---------------------------------------------------------------------------
# The interface's table and Python overrides


@pytest.mark.parametrize("name", OPERATIONS)
def test_interface_entries_raise_not_implemented_natively(name):
    result, error = probe.cache_slot(scoperec.CInfoCache(), name, *[None] * REQUIRED.get(name, 0))
    assert error == "NotImplementedError"
    expected = {"GetDiskMTime": -2.0, "CountScopeRecRecords": -2}.get(name)
    assert result == expected and str(probe.last_error()) == ""


class Calls(scoperec.CInfoCache):
    """Overrides every operation, recording its arguments and answering `answer`."""

    def __init__(self, answer=None):
        super().__init__()
        self.calls = []
        self.answer = answer

    def __getattribute__(self, name):
        if name in OPERATIONS:
            return lambda *args: (self.calls.append((name, args)), self.answer)[1]
        return super().__getattribute__(name)


SCOPE = symrec.Scope(F, "")


@pytest.mark.parametrize("name, given, passed", [
    ("GetDiskMTime", (F,), (F,)),
    ("AddScopeRec", ("r",), ("r", False)),
    ("AddScopeRec", ("r", 1), ("r", True)),
    ("AddScopeRecListForSingleScan", (SCOPE, ":p", []), (SCOPE, ":p", [], False)),
    ("GetDiskModTimeUsed", (F,), (F, True)),
    ("GetDiskModTimeUsed", (F, 0), (F, False)),
    ("GetScopeRec", (SCOPE,), (SCOPE, True, None)),
    ("GetScopeRec", (SCOPE, 0, {1}), (SCOPE, False, {1})),
    ("CountScopeRecRecords", (SCOPE,), (SCOPE, True)),
    ("WriteToDatabase", (), (None, None)),
    ("WriteToDatabase", ([F], 0.5), ([F], 0.5)),
    ("FinishedWithScans", (SCOPE, ":p"), (SCOPE, ":p")),
    ("Trim", (), ()),
    ("FlushScopesModified", (), ()),
])
def test_native_callers_reach_python_overrides_with_all_arguments(name, given, passed):
    answer = {"GetDiskMTime": 2.5, "CountScopeRecRecords": 3}.get(name, "answer")
    cache = Calls(answer)
    result, error = probe.cache_slot(cache, name, *given)
    assert error is None and cache.calls == [(name, passed)]
    assert result == answer


@pytest.mark.parametrize("name, answer, result, error", [
    ("GetDiskMTime", 5, 5.0, None),
    ("GetDiskMTime", "5", -2.0, "TypeError"),
    ("CountScopeRecRecords", True, 1, None),
    ("CountScopeRecRecords", 1.5, -2, "TypeError"),
    ("GetPrimaryScopeRec", None, None, None),
    ("GetPrimaryScopeRec", "rec", None, "TypeError"),
    ("AddScopeRec", "anything", "anything", None),
])
def test_override_results_are_converted(name, answer, result, error):
    got = probe.cache_slot(Calls(answer), name, SCOPE)
    assert got == (result, error)
    if type(result) is float:
        assert type(got[0]) is float


def test_conversion_messages():
    assert probe.cache_slot(Calls("rec"), "GetPrimaryScopeRec", SCOPE) == (None, "TypeError")
    assert str(probe.last_error()) == "Cannot convert str to pysource.scoperec.CScopeRec"


def test_only_overridden_operations_leave_the_base():
    class Cache(scoperec.CInfoCache):
        def GetScopeRec(self, scope, merge_secondary=True, needs_scan_set=None):
            return (scope, merge_secondary, needs_scan_set)
    cache = Cache()
    assert probe.cache_slot(cache, "GetScopeRec", SCOPE) == ((SCOPE, True, None), None)
    assert probe.cache_slot(cache, "Trim") == (None, "NotImplementedError")
    # The class's own Python method runs the base body, override or not.
    with pytest.raises(NotImplementedError):
        scoperec.CInfoCache.GetScopeRec(cache, SCOPE)


def test_override_failures_propagate():
    class Cache(scoperec.CInfoCache):
        def Trim(self):
            raise KeyError("trim")
    assert probe.cache_slot(Cache(), "Trim") == (None, "KeyError")


# ---------------------------------------------------------------------------
# The refinement policy


def test_policy_base_answers_no():
    policy = scoperec.CDerivedRefinementPolicy()
    assert policy.AllowMark("k") is False and policy.AllowArgRefresh(key="k") is False
    assert probe.policy_slot(policy, "AllowMark", "k") == (0, None)
    assert probe.policy_slot(policy, "AllowArgRefresh", "k") == (0, None)
    for args in ((), ("a", "b")):
        with pytest.raises(TypeError, match="positional argument"):
            policy.AllowMark(*args)
    assert not gc.is_tracked(policy)


def test_policy_overrides_reached_natively():
    class Policy(scoperec.CDerivedRefinementPolicy):
        def AllowMark(self, key):
            return [key]

        def AllowArgRefresh(self, key):
            raise ValueError(key)
    policy = Policy()
    assert probe.policy_slot(policy, "AllowMark", "k") == (1, None)
    assert probe.policy_slot(policy, "AllowArgRefresh", "k") == (-2, "ValueError")
    assert scoperec.CDerivedRefinementPolicy.AllowMark(policy, "k") is False


def test_set_policy(cache):
    policy = scoperec.CDerivedRefinementPolicy()
    assert cache.SetDerivedRefinementMarkPolicy(policy) is None
    assert cache._fDerivedRefinementMarkPolicy is policy
    assert probe.cache_slot(cache, "SetDerivedRefinementMarkPolicy", None) == (None, None)
    assert cache._fDerivedRefinementMarkPolicy is None
    with pytest.raises(TypeError, match="^Argument 'policy' has incorrect type"):
        cache.SetDerivedRefinementMarkPolicy(5)


# ---------------------------------------------------------------------------
# Construction, attributes and teardown


def test_new_cache_fields(cache):
    assert cache.fScanNames == [":unset"] == cache.fWholeFileScanNames
    assert cache.fScanNames is not cache.fWholeFileScanNames
    assert cache.fLocCache is None and cache._fMaxForAllScopeRead == 50
    assert cache.fSavableMgr is cache._fAnaMgr.fAnalysisFactory.fSavableMgr
    assert cache.fCacheMgr is None
    for name in ("_fPerFileDict", "_CInfoCacheImpl__fSecondaryFiles", "_fReverseSecondaryFiles"):
        assert getattr(cache, name) == {}
    for name in ("_CInfoCacheImpl__fLiveProjectLocs", "_CInfoCacheImpl__fDeadProjectLocs",
                 "_CInfoCacheImpl__fLocsWithDeadProjectData"):
        assert getattr(cache, name) == set()
    for name in ("_CInfoCacheImpl__fIdleCallbackTag", "_fTimeoutForWriteToDatabase",
                 "_fWriteToDatabaseIdleTag", "_fDerivedRefinementMarkPolicy",
                 "_fPendingInfoChanged", "_fPendingIncompleteChanged"):
        assert getattr(cache, name) is None
    assert (cache._fWriteToDatabaseIdlePriority, cache._fDeferScopesModifiedDepth) == (150, 0)
    assert type(cache._fCrossFileData) is scoperec._CCrossFileData
    assert type(cache._fSerializedStore) is scoperec._CSerializedRecordStore
    merged = cache._fMergedInfoCache
    assert (merged.fName, merged._fTrimCount, merged._fTrackIncompleteChanges) == (
        "_fMergedInfoCache", 2000, True)
    assert type(cache.fInfoSerializer).__name__ == "CScopeRecSerializer"
    assert cache.fLog.fName == "InfoCache"
    assert cache._fReverseSecondaryFiles["x"] == set()  # a new set for a missing key
    assert cache._DbgGetPerFileDict() is cache._fPerFileDict
    assert cache._DbgGetCrossFileData() is cache._fCrossFileData
    assert (Impl.kMergedInfoTrimCount, Impl.kSerializeRecordScopeTrimCount,
            Impl.kCrossDataScopeTrimCount, Impl.kMaxForAllScopeRead) == (2000, 20000, 2000, 50)
    assert cache.kSignals == ["scopes-modified", "needs-scan-added"]


@pytest.mark.parametrize("name", ["fScanNames", "_fPerFileDict", "_fDeferScopesModifiedDepth",
                                  "_CInfoCacheImpl__fSecondaryFiles", "fLog"])
def test_attributes_are_read_only(cache, name):
    with pytest.raises(AttributeError):
        setattr(cache, name, None)


def test_not_subclassable():
    with pytest.raises(TypeError):
        type("Sub", (Impl,), {})


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((), {}, TypeError, "positional argument"),
    ((None, None, 1, 2), {}, TypeError, "positional argument"),
    ((None, None), {"priority": 1}, TypeError, "keyword argument"),
    ((None, 5, 1), {}, TypeError,
     r"^Cannot convert int to pysource\.placememo\.CPlaceMemo$"),
    ((None, None, "1"), {}, TypeError, None),
    ((None, None, 2 ** 31), {}, OverflowError, None),
])
def test_constructor_errors(loop, args, kwargs, error, message):
    args = tuple(Mgr() if a is None and i == 0 else a for i, a in enumerate(args))
    with pytest.raises(error, match=message):
        Impl(*args, **kwargs)
    gc.collect()


@pytest.mark.parametrize("missing", ["fAnalysisFactory", "fCacheMgr", "fAnalysisDb"])
def test_manager_lacking_an_attribute(loop, caplog, missing):
    mgr = Mgr()
    delattr(mgr, missing)
    from pysource import analysis
    cache = Impl.__new__(Impl)
    with pytest.raises(AttributeError, match=missing):
        cache.__init__(mgr, None, 1)
    # The half-built cache is destroyed: no connection of the environment holds it.
    assert cache.destroyed() and cache._fCrossFileData.destroyed()
    with caplog.at_level(logging.ERROR):
        ana = analysis.CPySourceAnalysis(F)
        ana.emit("scope-logicals-modified", ana, {"*"})
    assert not caplog.records
    del cache
    gc.collect()
    assert timeout.PendingIdle() == [] and timeout.PendingTimeouts() == []


def test_keywords_and_two_caches_on_one_manager(make, heard):
    mgr = Mgr()
    a = Impl(ana_mgr=mgr, loc_cache=None, write_idle_priority=-3)
    b = make(mgr)
    try:
        assert a._fWriteToDatabaseIdlePriority == -3
        assert a._fCrossFileData is not b._fCrossFileData
        assert a._fMergedInfoCache is not b._fMergedInfoCache
    finally:
        a.destroy()


def test_signals_from_the_environment_reach_the_cache_until_destroyed(cache, caplog):
    """Each handler is shown connected by its error on a payload of the wrong shape
    (the import-resolution handler, which takes none, by the secondary files it
    forgets); none is heard once the cache is destroyed."""
    from pysource import analysis
    from zirkutils import savable
    sources = [
        (cache.fSavableMgr, "external-files-changed", (cache.fSavableMgr, 5)),
        (analysis.CPySourceAnalysis(F), "scope-logicals-modified", (None, {"*"})),
        (savable.CSavable(), "save-point", (None, True)),
    ]
    factory = manager.CAnalysisFactory()

    def emit_all():
        caplog.clear()
        cache._CInfoCacheImpl__fSecondaryFiles[F] = ()
        with caplog.at_level(logging.ERROR):
            for source, signal, args in sources:
                source.emit(signal, *args)
            factory.emit("import-resolution-changed")
        # Counted for this cache only: the process may hold other caches, which hear
        # the same signals.
        errors = sum("CInfoCacheImpl" in r.getMessage() and hex(id(cache)) in r.getMessage()
                     for r in caplog.records)
        return errors, F in cache._CInfoCacheImpl__fSecondaryFiles
    assert emit_all() == (3, False)
    cache.destroy()
    assert emit_all() == (0, True)


def test_destroy_ends_the_merged_cache_and_registrations(cache, loop):
    merged = cache._fMergedInfoCache
    cache.ScheduleWriteToDatabase()
    cache._ScheduleIdle()
    cache._ScheduleWriteToDatabaseTimeout()
    assert len(loop.PendingIdle()) == 2 and len(loop.PendingTimeouts()) == 1
    cache.destroy()
    assert loop.PendingIdle() == [] and loop.PendingTimeouts() == []
    assert cache._fCrossFileData.destroyed() and cache._fSerializedStore.destroyed()
    # The merged-record cache no longer hears "scopes-modified" of any facts cache.
    merged.AddToCache("k", "v", frozenset([SCOPE]))
    other = scoperec.CInfoCache()
    other.emit("scopes-modified", other, {F: {"*"}}, {})
    assert merged.LookupInCache("k")[0] == "v"
    for name in ("_CInfoCacheImpl__fIdleCallbackTag", "_fWriteToDatabaseIdleTag",
                 "_fTimeoutForWriteToDatabase"):
        assert getattr(cache, name) is None


def test_collector_clears_a_cycle(loop):
    cache = Impl(Mgr(), None, 1)
    cache.destroy()
    cycle = [cache]
    cache._fPerFileDict["self"] = cycle
    del cache, cycle
    gc.collect()


# ---------------------------------------------------------------------------
# Changed dicts and needs-scan sets


def test_add_to_changed_dict():
    d = {"x": None}
    scoperec._AddToChangedDict(d, "x", "A|0|")
    scoperec._AddToChangedDict(d, "x", "A|0|")
    scoperec._AddToChangedDict(changed_dict=d, loc="y", scope="")
    assert d == {"x": {"A|0|"}, "y": {""}}
    with pytest.raises(TypeError, match="^Expected set, got list"):
        scoperec._AddToChangedDict({"x": []}, "x", "")
    with pytest.raises(AssertionError):
        scoperec._AddToChangedDict({}, "x", 5)


def test_merge_changed_dict_copies():
    src = {"x": {"a"}, "y": None}
    dest = {"y": {"b"}}
    scoperec._MergeChangedDict(dest, src)
    assert dest == {"x": {"a"}, "y": {"b"}} and dest["x"] is not src["x"]
    src["x"].add("c")
    assert dest["x"] == {"a"}
    with pytest.raises(TypeError, match="^Expected set, got tuple"):
        scoperec._MergeChangedDict({}, {"x": ("a",)})


def test_add_to_needs_scan():
    needs, seen = set(), set()
    scoperec._AddToNeedsScan(needs, SCOPE, ":p", seen)
    assert needs == {(SCOPE, ":p")} and seen == {SCOPE}
    with pytest.raises(TypeError):
        scoperec._AddToNeedsScan(frozenset(), SCOPE, ":p", seen)


@pytest.mark.parametrize("func, n", [("_AddToChangedDict", 3), ("_MergeChangedDict", 2),
                                     ("_AddToNeedsScan", 4)])
def test_module_functions_take_exactly_their_arguments(func, n):
    with pytest.raises(TypeError, match="positional argument"):
        getattr(scoperec, func)(*[{}] * (n - 1))


def test_emit_needs_scan_added(cache, heard):
    cache.SetScanNames([":p", ":d", ":w"], [":p", ":w"])
    heard.clear()
    a, b = symrec.Scope(F, "A|0|"), symrec.Scope(G, "B|0|")
    keys = {Key(a, ":d", a), Key(b, ":d", a), Key(b, ":d", b)}
    whole = {G}
    cache._EmitNeedsScanAdded(keys, whole, 1)
    (name, emitter, needs, priority), = heard
    wildcard = symrec.WildcardScope(G)
    assert (name, emitter, priority) == ("needs-scan-added", cache, 1)
    # Two keys differing only in the scope the facts are for give one pair; keys of a
    # file rescanned whole give none of their own.
    assert needs == {(a, ":d"), (wildcard, ":p"), (wildcard, ":w")}
    keys.clear()
    assert len(needs) == 3
    heard.clear()
    cache._EmitNeedsScanAdded(set(), set())
    assert heard == []
    with pytest.raises(AttributeError):
        cache._EmitNeedsScanAdded({Key(a, None, None)}, set())


# ---------------------------------------------------------------------------
# Scopes-modified: widening to primary files, deferral


def test_emit_scopes_modified_widens_to_primary_files(cache, heard):
    reverse = cache._fReverseSecondaryFiles
    reverse[F] = {P1, P2}
    before = dict(reverse)
    info = {F: {"A|0|"}, P1: {"x"}}
    cache._EmitScopesModified(info)
    (name, emitter, got_info, got_incomplete), = heard
    assert (name, emitter, got_incomplete) == ("scopes-modified", cache, {})
    assert got_info is info
    assert info == {F: {"A|0|"}, P1: {"x", "A|0|"}, P2: {"A|0|"}}
    assert dict(reverse) == before  # looked up without adding entries


def test_emit_scopes_modified_with_empty_dicts_still_emits(cache, heard):
    cache._EmitScopesModified({}, {})
    assert heard == [("scopes-modified", cache, {}, {})]


def test_deferral_nests_and_emits_once(cache, heard):
    cache._fReverseSecondaryFiles[F] = {P1}
    cache.BeginDeferScopesModified()
    cache.BeginDeferScopesModified()
    cache._EmitScopesModified({F: {"A|0|"}}, {G: {"B|0|"}})
    cache._EmitScopesModified({F: {"C|0|"}})
    assert cache._fPendingInfoChanged == {F: {"A|0|", "C|0|"}}  # no primary file yet
    cache.FlushScopesModified()
    assert heard == [] and cache._fDeferScopesModifiedDepth == 1
    cache.FlushScopesModified()
    assert heard == [("scopes-modified", cache, {F: {"A|0|", "C|0|"}, P1: {"A|0|", "C|0|"}},
                      {G: {"B|0|"}})]
    assert (cache._fPendingInfoChanged, cache._fPendingIncompleteChanged) == (None, None)
    cache.FlushScopesModified()  # unbalanced: ignored
    cache.BeginDeferScopesModified()
    cache.FlushScopesModified()  # nothing gathered: nothing emitted
    assert len(heard) == 1 and cache._fDeferScopesModifiedDepth == 0


def test_deferral_through_the_table(cache, heard):
    assert probe.cache_slot(cache, "BeginDeferScopesModified") == (None, None)
    cache._EmitScopesModified({F: {""}})
    assert probe.cache_slot(cache, "FlushScopesModified") == (None, None)
    assert heard == [("scopes-modified", cache, {F: {""}}, {})]


def test_add_dependents_to_changed_dict(cache):
    cache._fReverseSecondaryFiles[F] = {P1}
    changed = {}
    cache.disable_AddDependentsToChangedDict(changed, {F: [(None, None, "A|0|")]})
    assert changed == {F: {"A|0|"}, P1: {"A|0|"}}
    changed = {G: {"x"}}
    cache.disable_AddDependentsToChangedDict(changed, None)
    assert changed == {G: {"x"}}
    with pytest.raises(IndexError):
        cache.disable_AddDependentsToChangedDict({}, {F: [(1, 2)]})
    with pytest.raises(TypeError, match="^Expected tuple"):
        cache.disable_AddDependentsToChangedDict({}, {F: [[1, 2, 3]]})
    with pytest.raises(TypeError, match="^Expected set"):
        cache.disable_AddDependentsToChangedDict({F: []}, {F: []})


@pytest.mark.parametrize("method, args, argument", [
    ("_EmitScopesModified", ([],), "info_changed_dict"),
    ("_EmitScopesModified", ({}, []), "incomplete_changed_dict"),
    ("_AddPrimaryFileToChangedDict", ([],), "changed"),
    ("_WritePerFileToDatabase", (5,), "per_file"),
])
def test_argument_types_of_own_operations(cache, method, args, argument):
    with pytest.raises(TypeError, match=f"^Argument '{argument}' has incorrect type"):
        getattr(cache, method)(*args)


# ---------------------------------------------------------------------------
# Scan names and clearing


def test_set_scan_names(cache, heard):
    entry(cache, F, 5.0)
    cache.SetScanNames((":p", ":d"))
    assert cache.fScanNames == [":p", ":d"] and cache.fScanNames is cache.fWholeFileScanNames
    assert heard == [("scopes-modified", cache, {F: {"*"}}, {})]
    assert cache._fPerFileDict == {}
    heard.clear()
    cache.SetScanNames([":p", ":d"], [":p", ":d"])
    assert heard == []
    cache.SetScanNames([":p", ":d"], [":d"])
    assert cache.fWholeFileScanNames == [":d"] and heard == [("scopes-modified", cache, {}, {})]


@pytest.mark.parametrize("names, whole, message", [
    ([":p"], None, "scan names sequence must have 2+ item"),
    ([":p", ":d"], [":x"], "whole_file_scan_names must be a subset of scan_names"),
])
def test_set_scan_names_errors(cache, names, whole, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        cache.SetScanNames(names, whole)
    assert cache.fScanNames == [":unset"]


def test_clear(cache, heard):
    old = cache._fPerFileDict
    entry(cache, F, 5.0)
    cache._CInfoCacheImpl__fLiveProjectLocs.add(P1)
    cache._CInfoCacheImpl__fDeadProjectLocs.add(P2)
    cache._fMergedInfoCache.AddToCache("k", "v", frozenset([SCOPE]))
    seen = []
    # Handlers run before anything is emptied.
    cid = cache.connect("scopes-modified", lambda *a: seen.append(len(cache._fPerFileDict)))
    cache.Clear()
    cache.disconnect(cid)
    assert seen == [1] and cache._fPerFileDict == {} and cache._fPerFileDict is not old
    assert not cache._CInfoCacheImpl__fLiveProjectLocs
    assert not cache._CInfoCacheImpl__fDeadProjectLocs
    assert len(cache._fMergedInfoCache._fCache) == 0
    heard.clear()
    cache.BeginDeferScopesModified()
    cache.Clear()
    assert heard == [] and cache._fPendingInfoChanged == {}
    cache.FlushScopesModified()


def test_print_cache_use(cache, capsys):
    cache._PrintCacheUse()
    out = io.StringIO()
    cache._fMergedInfoCache.AddToCache("k", "v", frozenset([SCOPE]))
    cache._PrintCacheUse(out)
    assert capsys.readouterr().out == " _fMergedInfoCache size: 0\n"
    assert out.getvalue() == " _fMergedInfoCache size: 1\n"


@pytest.mark.parametrize("msg, args, printed", [
    ("count %d", (5,), "count 5\n"), ("plain", (), "plain\n"), ("%r %r", (1, "a"), "1 'a'\n")])
def test_critical_log(capsys, msg, args, printed):
    scoperec.CriticalLog(msg, *args)
    assert capsys.readouterr().out == printed


# ---------------------------------------------------------------------------
# Projects


class Remote(location.CResourceLocation):
    __slots__ = ()


GONE = location.CreateFromPath("/infocache/no-such-project")


@pytest.mark.parametrize("db_project, project, gone", [
    (None, "marker", False),
    (P1, "marker", True),
    (None, GONE, True),
    (GONE, GONE, False),  # the open project itself
    (None, "here", False),
    (None, Remote("zk-remote://x"), False),
])
def test_is_project_gone(cache, tmp_path, db_project, project, gone):
    from pysource import analysisdb
    project = {"marker": analysisdb.kNoProjectLocation,
               "here": location.CreateFromPath(str(tmp_path))}.get(project, project)
    assert cache._CInfoCacheImpl__IsProjectGone(Db(db_project), project) is gone


def test_purge_dead_project_data(cache):
    db = cache._fAnaMgr.fAnalysisDb
    cache._CInfoCacheImpl__PurgeDeadProjectData()
    assert db.purges == []
    cache._CInfoCacheImpl__fDeadProjectLocs.add(GONE)
    cache._CInfoCacheImpl__fLocsWithDeadProjectData.update({F, G})
    cache._CInfoCacheImpl__PurgeDeadProjectData()
    assert db.purges == [([F, G], [GONE])]
    assert not cache._CInfoCacheImpl__fDeadProjectLocs
    assert not cache._CInfoCacheImpl__fLocsWithDeadProjectData


# ---------------------------------------------------------------------------
# The write pass and its scheduling


@pytest.mark.parametrize("mtime", [-1.0, 0.0, 1.0])
def test_files_without_a_real_time_are_skipped(cache, mtime):
    e = entry(cache, F, mtime, fProjectLocs=(GONE,))
    assert cache._WritePerFileToDatabase(e) is None
    assert cache.WriteToDatabase() is False
    assert not cache._CInfoCacheImpl__fDeadProjectLocs  # not examined either


def test_write_pass_without_entries_purges(cache):
    cache._CInfoCacheImpl__fDeadProjectLocs.add(GONE)
    assert cache.WriteToDatabase() is False
    assert cache._fAnaMgr.fAnalysisDb.purges == [([], [GONE])]
    cache._CInfoCacheImpl__fDeadProjectLocs.add(GONE)
    assert cache.WriteToDatabase(loc_seq=[F, G]) is False  # no entries: skipped
    assert len(cache._fAnaMgr.fAnalysisDb.purges) == 2


def test_max_time_zero_processes_one_file(cache):
    for loc in (F, G):
        entry(cache, loc, -1.0)
    cache._CInfoCacheImpl__fDeadProjectLocs.add(GONE)
    assert cache.WriteToDatabase(max_time=0) is True
    assert probe.cache_slot(cache, "WriteToDatabase", [G], 0) == (True, None)
    assert cache._fAnaMgr.fAnalysisDb.purges == []  # a pass ended by time purges nothing


def test_a_dict_changed_under_the_walk_raises(cache):
    class Adding(dict):
        pass
    entry(cache, F, -1.0)
    entry(cache, G, -1.0)
    order = []
    cid = cache.connect("scopes-modified", lambda *a: None)
    cache.disconnect(cid)
    # The walk is over the live dict's values, so one more entry during it raises.
    values = iter(cache._fPerFileDict.values())
    next(values)
    entry(cache, H, -1.0)
    with pytest.raises(RuntimeError, match="changed size during iteration"):
        next(values)
    assert order == [] and cache.WriteToDatabase() is False


def test_write_cancels_the_timeout(cache, loop):
    cache._ScheduleWriteToDatabaseTimeout()
    tag = cache._fTimeoutForWriteToDatabase
    cache._ScheduleWriteToDatabaseTimeout()
    assert cache._fTimeoutForWriteToDatabase == tag and len(loop.PendingTimeouts()) == 1
    cache.WriteToDatabase()
    assert cache._fTimeoutForWriteToDatabase is None and loop.PendingTimeouts() == []


def test_slices_read_the_time_slice_each_turn(cache, loop, monkeypatch):
    for loc in (F, G):
        entry(cache, loc, -1.0)
    cache.ScheduleWriteToDatabase()
    cache.ScheduleWriteToDatabase()
    assert len(loop.PendingIdle()) == 1
    monkeypatch.setattr(scoperec, "kWriteToDatabaseTimeSlice", 0)
    loop.RunIdleTurn()
    assert cache._fWriteToDatabaseIdleTag is not None  # out of time after one file
    monkeypatch.setattr(scoperec, "kWriteToDatabaseTimeSlice", 0.05)
    loop.RunIdleTurn()
    assert cache._fWriteToDatabaseIdleTag is None and loop.PendingIdle() == []


def test_slice_and_idle_callback_on_a_destroyed_cache(make, loop):
    cache = make()
    cache.destroy()
    with pytest.raises(AssertionError):
        cache._CB_WriteToDatabaseSlice()
    cache._CB_OnIdle()  # the wrapper reports the assertion and returns None


def test_schedule_idle_once(cache, loop):
    cache._ScheduleIdle()
    tag = cache._CInfoCacheImpl__fIdleCallbackTag
    cache._ScheduleIdle()
    assert cache._CInfoCacheImpl__fIdleCallbackTag == tag and len(loop.PendingIdle()) == 1


# ---------------------------------------------------------------------------
# Trimming


@pytest.mark.parametrize("held, kept", [(1999, 1999), (2000, 1500)])
def test_trim_merged_records(cache, held, kept):
    merged = cache._fMergedInfoCache
    for i in range(held):
        merged.AddToCache(i, i, frozenset([symrec.Scope(F, f"S{i}|0|")]))
    assert probe.cache_slot(cache, "Trim") == (None, None)
    assert len(merged._fCache) == kept


# ---------------------------------------------------------------------------
# Leaks


def test_caches_leak_nothing(loop):
    import leakcheck
    mgr = Mgr()

    def workload():
        cache = Impl(mgr, None, 1)
        cache.SetScanNames([":p", ":d"])
        entry(cache, F, -1.0)
        cache._fReverseSecondaryFiles[F] = {P1}
        cache.BeginDeferScopesModified()
        cache._EmitScopesModified({F: {"A|0|"}}, {G: {""}})
        cache.FlushScopesModified()
        cache._EmitNeedsScanAdded({Key(SCOPE, ":d", SCOPE)}, {G})
        cache.ScheduleWriteToDatabase()
        timeout.RunUntilIdle()
        cache.destroy()
        failed = Impl.__new__(Impl)
        try:
            failed.__init__(object(), None, 1)
        except AttributeError:
            pass
        del cache, failed
        gc.collect()

    if leakcheck.counts_references(scoperec):
        assert leakcheck.reference_growth(workload, 20) < 200
    else:
        assert leakcheck.memory_growth(workload, 20) < 20000
