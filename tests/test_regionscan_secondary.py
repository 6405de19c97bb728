"""The secondary scanners of pysource.regionscan over hand-built records: the bundle of
analysis objects, the single-scope scan (item list, deadline tests, final tries,
saving, dependencies) and its derived records for global and nonlocal names."""
import io

import pytest

from deducectx_support import Clock, install_clock
from scancaches import SecondaryCache
from pysource import _quickget, manager, prefs, regionscan as rs, scoperec, symrec
from zirkbase import location

Single = rs.CSingleScopeSecondaryScanner
Bundle = rs._CSharedObjectsForSecondaryScanners


@pytest.fixture
def env(tmp_path, monkeypatch):
    """(manager, cache, loc): the stand-in manager with an engine over a cache that
    keeps the scanners' calls, and the location of a module in the project."""
    monkeypatch.setattr(manager, "_gAnalysisMgr", None)
    mgr = manager.CreateAnalysisMgr(manager.CAnalysisFactory(project_dirs=[str(tmp_path)]))
    cache = mgr.fInfoCache = SecondaryCache(mgr.fLocCache)
    mgr.CreateDeduceEngine()
    loc = location.CreateFromPath(str(tmp_path / "m.py"))
    yield mgr, cache, loc
    mgr.Destroy()


def record(loc, name, equivs, mtime=5.0, scan_name=":primary", scope_ibytes=b""):
    rec = scoperec.CScopeRec(scoperec.CScopeRecKey(symrec.Scope(loc, name), scan_name, None),
                             scope_ibytes, mtime, False)
    rec.type_equivs = dict(equivs)
    return rec


def logger():
    out = io.StringIO()
    log = _quickget.CLogger("")
    log.SetOutputFile(out)
    log.SetMaxLevel(3)
    return log, out


def scan_all(scanner, end_time=1e300, limit=100):
    """The number of Scan calls until the scan finishes."""
    for calls in range(1, limit):
        if scanner.Scan(end_time) is rs.kFinishedScanning:
            return calls
    raise AssertionError("the scan did not finish")


# ---------------------------------------------------------------------------
# The bundle.

@pytest.mark.parametrize("value, expected", [
    (1, True), ("yes", True), (0, False), (False, False), (None, False), ("", False)])
def test_bundle_reads_the_preference_by_truth(env, value, expected):
    mgr, _, _ = env
    mgr.fPrefMgr = {prefs.kAnalyzeFunctionCalls: value}
    assert Bundle().fScanFunctionCalls is expected


@pytest.mark.parametrize("make", [lambda mgr: Bundle(), lambda mgr: Bundle(None),
                                  lambda mgr: Bundle(ana_mgr=mgr)])
def test_bundle_takes_the_managers_objects(env, make):
    mgr, _, _ = env
    b = make(mgr)
    engine = mgr.fDeduceEngine._fTurboEngine
    assert b.fAnalysisMgr is mgr
    assert b.fDerivedScanName == ":derived"
    assert b.fLocCache is engine._fLocCache
    assert b.fDetailsStore is engine._fDetailsStore
    assert b.fTypingSupport is engine._fTypingGenericSupport


def test_bundle_hides_and_protects_its_fields(env):
    b = Bundle()
    for name in ["fInfoCache", "fDeduceEngine"]:
        with pytest.raises(AttributeError):
            getattr(b, name)
    for name in ["fAnalysisMgr", "fLocCache", "fScanFunctionCalls", "fDerivedScanName"]:
        with pytest.raises(AttributeError):
            setattr(b, name, None)
    with pytest.raises(TypeError):
        type("Sub", (Bundle,), {})


@pytest.mark.parametrize("change, error, text", [
    (lambda mgr: setattr(mgr.fDeduceEngine, "_fTurboEngine", None), AttributeError,
     "_fTypingGenericSupport"),
    (lambda mgr: setattr(mgr, "fPrefMgr", None), TypeError, "not subscriptable"),
    (lambda mgr: setattr(mgr, "fInfoCache", object()), TypeError, "Cannot convert"),
    (lambda mgr: setattr(mgr.fDeduceEngine, "_fTurboEngine", 3), TypeError, "Cannot convert"),
])
def test_bundle_refuses_a_broken_manager(env, change, error, text):
    mgr, _, _ = env
    engine = mgr.fDeduceEngine._fTurboEngine
    change(mgr)
    try:
        with pytest.raises(error, match=text):
            Bundle()
    finally:
        mgr.fDeduceEngine._fTurboEngine = engine


def test_bundle_accepts_a_manager_without_cache(env):
    mgr, _, _ = env
    mgr.fInfoCache = None
    assert Bundle().fAnalysisMgr is mgr


# ---------------------------------------------------------------------------
# The item list.

@pytest.mark.parametrize("items, expected", [
    ([("n", b"1;2;3"), ("m", b"x")], [("n", b"1"), ("n", b"2"), ("n", b"3"), ("m", b"x")]),
    ([("n", b"f(a;b)")], [("n", b"f(a;b)")]),
    ([("n", b"'a;b';c")], [("n", b"'a;b'"), ("n", b"c")]),
    ([("n", None), ("m", b"1;2")], [("n", None), ("m", b"1"), ("m", b"2")]),
    # A separator at the end leaves one part shorter than the value; none leaves it.
    ([("n", b"x;"), ("m", b";"), ("k", b"")], [("n", b"x"), ("m", b""), ("k", b"")]),
    ([], []),
])
def test_expand_info_pair_list(items, expected):
    Single.ExpandInfoPairList(items)
    assert items == expected


@pytest.mark.parametrize("items, error", [
    (None, TypeError), ((("n", b"1"),), TypeError), ([("n", b"1", b"2")], ValueError),
    ([("n",)], ValueError), ([("n", "1;2")], TypeError)])
def test_expand_info_pair_list_refuses(items, error):
    with pytest.raises(error):
        Single.ExpandInfoPairList(items)


# ---------------------------------------------------------------------------
# The single-scope scan.

def test_construction(env):
    _, _, loc = env
    rec = record(loc, "f", {"a": b":n1;:Ccall()", "b": b":G"})
    import _regionscan_probe as probe
    s = Single(rec, None, scanning_whole_file=1)
    fields = probe.secondary_fields(s)
    assert fields["primary_info"] is rec and s.fScope == rec.key.for_scope
    assert fields["items_to_scan"] == [("a", b":n1"), ("a", b":Ccall()"), ("b", b":G")]
    assert (fields["final_try"], fields["needs_scan_retries"]) == (False, 0)
    assert s.fScanName == ":derived" and s.fScanState is rs.kReadyToScan
    assert s._fScanningWholeFile is True and s.fDerivedInfoDict == {}
    with pytest.raises(TypeError, match="primary_info"):
        Single(3, None)
    with pytest.raises(TypeError, match="shared_objects"):
        Single(rec, None, 3)
    with pytest.raises(TypeError):
        type("Sub", (Single,), {})


def test_an_empty_record_saves_nothing_but_ends_the_scans(env):
    _, cache, loc = env
    rec = record(loc, "f", {})
    s = Single(rec, None)
    states = []
    s.connect("scan-state-changed", lambda scanner: states.append(scanner.fScanState))
    assert s.Scan(1e300) is rs.kFinishedScanning
    assert cache.calls == [("finished", rec.key.for_scope, ":derived"), ("trim",)]
    assert states == [rs.kFinishedScanning]
    assert s.Scan(1e300) is rs.kFinishedScanning and states == [rs.kFinishedScanning]


def test_saving_hands_the_filled_records_over_at_each_finish(env):
    _, cache, loc = env
    rec = record(loc, "f", {"x": b":G"})
    s = Single(rec, None)
    s.Scan(1e300)
    (derived,) = s.fDerivedInfoDict.values()
    expected = [("add", rec.key.for_scope, ":derived", [derived], True),
                ("finished", rec.key.for_scope, ":derived"), ("trim",)]
    assert cache.calls == expected
    s.Scan(1e300)
    assert cache.calls == expected * 2


@pytest.mark.parametrize("equivs, inst, saved", [
    ({}, None, False), ({}, {}, False), ({}, {"a": b"1"}, True), ({"a": b"1"}, None, True)])
def test_saving_skips_records_without_facts(env, equivs, inst, saved):
    _, cache, loc = env
    s = Single(record(loc, "f", {}), None)
    target = record(loc, "", equivs, scan_name=":derived")
    target.inst_type_equivs = inst
    s.fDerivedInfoDict[target.key.for_scope] = target
    s._SaveDerivedInfoDict()
    assert [c[0] for c in cache.calls] == (["add"] if saved else []) + ["finished", "trim"]


@pytest.mark.parametrize("entries, extra_reads", [(50, 0), (51, 1), (60, 1), (101, 1),
                                                  (102, 2)])
def test_the_clock_is_read_after_every_51st_plain_entry(env, entries, extra_reads):
    _, _, loc = env
    clock = Clock()
    restore = install_clock(clock)
    try:
        base = Single(record(loc, "f", {}), None)
        base.Scan(1e300)
        reads_empty = clock.reads
        s = Single(record(loc, "f", {"n%d" % i: b"1" for i in range(entries)}), None)
        clock.reads = 0
        assert s.Scan(1e300) is rs.kFinishedScanning
        assert clock.reads == reads_empty + extra_reads
    finally:
        restore()


@pytest.mark.parametrize("analyze_calls, equivs, calls", [
    # Past the deadline each entry that reached a handler is interrupted and comes back
    # once, on its final try, where it is dropped: two calls for each.
    (True, {"f": b":Cf()", "g": b":Cg()"}, 5),
    (True, {"f": b":Cf();:Cg()", "x": b"1"}, 5),
    (True, {"a.b": b":n1", "a[0]": b":n2"}, 5),
    (True, {"a[]": b":n1", "f(x.y)": b":n2"}, 1),
    (False, {"f": b":Cf()", "a[0]": b":n2"}, 1),
    (False, {"a.b": b":n1"}, 3),
])
def test_handlers_past_the_deadline_retry_once(env, analyze_calls, equivs, calls):
    mgr, _, loc = env
    mgr.fPrefMgr = {prefs.kAnalyzeFunctionCalls: analyze_calls}
    s = Single(record(loc, "f", equivs), None)
    assert scan_all(s, end_time=0.0) == calls


def test_a_recursive_scan_answers_timed_out(env):
    _, _, loc = env
    log, out = logger()
    s = Single(record(loc, "f", {"f": b":Cf()"}), log)
    inner = []

    def clock():
        if not inner:
            inner.append(s.Scan(1e300))
        return 0.0
    restore = install_clock(clock)
    try:
        assert s.Scan(1e300) is rs.kFinishedScanning
    finally:
        restore()
    assert inner == [rs.kTimedOut]
    lines = out.getvalue().splitlines()
    assert "CSingleScopeSecondaryScanner Scan called recursively" in lines
    assert lines.count("Entering CSingleScopeSecondaryScanner.Scan call") == 1
    assert lines.count("Leaving CSingleScopeSecondaryScanner.Scan call") == 1


def test_an_entry_that_raises_is_lost(env):
    _, cache, loc = env
    log, out = logger()
    inner = record(loc, "f.g", {"a": b":o", "b": b":o"})
    cache.recs = {inner.key.for_scope: inner}
    s = Single(inner, log)
    original = SecondaryCache.GetScopeRec
    failures = []

    def failing(self, scope, merge_secondary=True, needs_scan_set=None):
        if not failures:
            failures.append(scope)
            raise KeyError("broken")
        return original(self, scope, merge_secondary, needs_scan_set)
    cache.GetScopeRec = failing.__get__(cache)
    with pytest.raises(KeyError):
        s.Scan(1e300)
    assert out.getvalue().splitlines()[-1] == "Leaving CSingleScopeSecondaryScanner.Scan call"
    assert s.Scan(1e300) is rs.kFinishedScanning
    # The second entry looked for its binding scope; the first was not tried again.
    assert [c for c in cache.calls if c[0] == "get"] == [("get", "f|0|")]


def test_depends_on_locs(env, tmp_path):
    _, _, loc = env
    other = location.CreateFromPath(str(tmp_path / "other.py"))
    s = Single(record(loc, "f", {}), None)
    target = record(loc, "", {"a": b"1"}, scan_name=":derived")
    target.MergeScopesSeen({symrec.Scope(other, "g")})
    s.fDerivedInfoDict[target.key.for_scope] = target
    assert s.DependsOnLocs({other}) is True
    assert s.DependsOnLocs({other: 1}, other) is False
    assert s.DependsOnLocs({loc}, other) is False
    assert s.DependsOnLocs(set()) is False


# ---------------------------------------------------------------------------
# Derived records.

def derived_of(s, loc, name):
    return s.fDerivedInfoDict[symrec.Scope(loc, name)].type_equivs


@pytest.mark.parametrize("equivs, expected", [
    ({"x": b":G"}, {"x": b":sf|0| :!x"}),
    ({"x": b":G;:n1;:Hint;:Cfoo();:gx"},
     {"x": b":sf|0| :!x;:sf|0| :Hint;:sf|0| :n1"}),
    ({"x": b":G;:n(a;b)"}, {"x": b":sf|0| :!x;:sf|0| :n(a;b)"}),
])
def test_a_global_gets_its_function_scoped_facts_in_the_module(env, equivs, expected):
    _, _, loc = env
    s = Single(record(loc, "f", equivs), None)
    s.Scan(1e300)
    assert derived_of(s, loc, "") == expected


def test_declarations_at_module_level_add_nothing(env):
    _, cache, loc = env
    s = Single(record(loc, "", {"x": b":G;:n1", "y": b":o"}), None)
    s.Scan(1e300)
    assert s.fDerivedInfoDict == {}


@pytest.mark.parametrize("scopes, expected", [
    # (enclosing records by name, target scope name or None)
    ({"f": {"v": b":n1"}, "f.g": {"v": b":n2"}}, "f|0|.g|0|"),
    ({"f": {"v": b":n1"}, "f.g": {"v": b":gv"}}, "f|0|"),
    ({"f": {"v": b":n1"}}, "f|0|"),
    ({"f": {"v": b":gv"}, "f.g": {"v": b"(':n')"}}, None),
    ({"f": {"v": b":a0"}, "f.g": {}}, "f|0|"),
    ({"f": {"v": b":n1"}, "f.g": {"v": b":a1"}}, "f|0|.g|0|"),
    ({}, None),
])
def test_a_nonlocal_reaches_the_nearest_binding_function(env, scopes, expected):
    _, cache, loc = env
    for name, equivs in scopes.items():
        rec = record(loc, name, equivs)
        cache.recs[rec.key.for_scope] = rec
    s = Single(record(loc, "f.g.h", {"v": b":o;:n3"}), None)
    s.Scan(1e300)
    found = {scope.name: rec.type_equivs for scope, rec in s.fDerivedInfoDict.items()}
    assert found == ({} if expected is None else {expected: {"v": b":sf|0|.g|0|.h|0| :!v"}})
    # The module's top level is never examined.
    assert ("get", "") not in cache.calls


def test_a_nonlocal_passes_over_a_class_body(env):
    _, cache, loc = env
    outer = record(loc, "f", {"v": b":n1"})
    cls = record(loc, "f.C", {"v": b":n2"}, scope_ibytes=b":c")
    assert cls.scope_kind == symrec.kClassKind
    for rec in (outer, cls):
        cache.recs[rec.key.for_scope] = rec
    s = Single(record(loc, "f.C.m", {"v": b":o;:n3"}), None)
    s.Scan(1e300)
    assert [scope.name for scope in s.fDerivedInfoDict] == ["f|0|"]


@pytest.mark.parametrize("count, lines", [
    (20, []), (21, ["Not adding more derived info for %r"]),
    (-1, ["Not adding more derived info for %r", "  no existing info"])])
def test_a_target_with_too_many_records_gets_none(env, count, lines):
    _, cache, loc = env
    module = symrec.Scope(loc, "")
    cache.counts[module] = count
    log, out = logger()
    s = Single(record(loc, "f", {"x": b":G;:n1"}), log)
    s.Scan(1e300)
    assert (module in s.fDerivedInfoDict) is (not lines)
    expected = [line.replace("%r", repr(module)) for line in lines]
    assert [line for line in out.getvalue().splitlines()
            if "derived info" in line or "existing" in line] == expected


@pytest.mark.parametrize("target, ibytes, expected", [
    # (target scope in the same file or "other", info bytes, prefixed)
    ("", b":n1", b":sf|0| :n1"),
    ("f", b":n1", b":n1"),
    ("", b":n1;:n2", b":sf|0| :n1;:sf|0| :n2"),
    ("", b":n(a;b)", b":sf|0| :n(a;b)"),
    ("", b":Bint", b":Bint"),
    ("other", b":n1;:n2", None),
])
def test_prefix_info_bytes(env, tmp_path, target, ibytes, expected):
    _, _, loc = env
    s = Single(record(loc, "f", {}), None)
    other = location.CreateFromPath(str(tmp_path / "o.py"))
    target_loc, target_name = (other, "") if target == "other" else (loc, target)
    derived = record(target_loc, target_name, {}, scan_name=":derived")
    got = s._PrefixInfoBytes(ibytes, derived)
    if expected is None:
        parts = got.split(b";")
        assert len(parts) == 2
        assert all(p.startswith(b":u") and p.endswith(b" :sf|0| :n%d" % (i + 1))
                   for i, p in enumerate(parts))
    else:
        assert got == expected


def test_two_requests_share_one_record_and_merge_dependencies(env, tmp_path):
    mgr, cache, loc = env
    other = location.CreateFromPath(str(tmp_path / "o.py"))
    cache.mtimes[other] = 0.0
    s = Single(record(loc, "f", {}), None)
    term = symrec.FullyScopedForScopeName(loc, "")
    ctx = mgr.fDeduceEngine.NewContext()
    first = s._CSingleScopeSecondaryScanner__DerivedInfo(term, ctx)
    assert first.depends_transient is False
    ctx.fScopesSeen.add(symrec.Scope(other, "g"))
    second = s._CSingleScopeSecondaryScanner__DerivedInfo(term, ctx)
    assert second is first and first.depends_transient is True
    assert first.scopes_seen == {symrec.Scope(loc, "f"), symrec.Scope(other, "g")}
    ctx.fScopesSeen.clear()
    s._CSingleScopeSecondaryScanner__DerivedInfo(term, ctx)
    assert first.depends_transient is True


@pytest.mark.parametrize("hinted, bound, expected", [
    (frozenset({0, 2}), True, (1, frozenset({1}))),
    (frozenset({0}), True, (1, None)),
    (frozenset(), True, (1, None)),
    (None, True, (1, None)),
    (frozenset({0, 2}), False, (0, frozenset({0, 2}))),
])
def test_derived_entry_for_def(env, hinted, bound, expected):
    mgr, _, loc = env
    s = Single(record(loc, "f", {}), None)
    ctx = mgr.fDeduceEngine.NewContext()
    derived, offset, kept = s._DerivedEntryForDef(loc, "g", hinted, bound, ctx)
    assert derived.key.for_scope == symrec.Scope(loc, "g")
    assert (offset, kept) == expected


# ---------------------------------------------------------------------------
# The whole-file scan, over the primary records of a written file.

Whole = rs.CWholeFileSecondaryScanner

SOURCE = """\
class C:
    def m(self):
        def inner():
            pass
def f():
    global G
    G = 1
def g():
    pass
"""


@pytest.fixture
def scanned(env, tmp_path):
    """(cache, loc): the cache holding the primary records of SOURCE written as w.py."""
    import scancaches
    _, cache, _ = env
    path = tmp_path / "w.py"
    path.write_text(SOURCE)
    mgr = manager.GetAnalysisMgr()
    recs = scancaches.ScanFile(path)
    manager._gAnalysisMgr = mgr
    cache.recs = {rec.key.for_scope: rec for rec in recs.values()}
    return cache, location.CreateFromPath(str(path))


def gets(cache):
    return [c[1] for c in cache.calls if c[0] == "get"]


def test_whole_file_scan_walks_breadth_first_and_marks_done(scanned):
    cache, loc = scanned
    s = Whole(loc, ":derived", None)
    assert s.Scan(1e300) is rs.kFinishedScanning
    assert gets(cache) == ["", "C|0|", "f|0|", "g|0|", "C|0|.m|0|", "C|0|.m|0|.inner|0|"]
    mtime = next(iter(cache.recs.values())).disk_mtime
    assert cache.calls[0] == ("defer",) and cache.calls[-1] == ("flush",)
    assert cache.calls[-3:-1] == [("done", loc, ":derived", True, mtime), ("write", [loc], None)]
    module = [c for c in cache.calls if c[0] == "add" and c[1].name == "f|0|"]
    assert module and module[0][3][0].type_equivs["G"] == b":sf|0| :!G;:sf|0| :n1"
    assert s.Scan(1e300) is rs.kFinishedScanning
    assert [c[0] for c in cache.calls].count("done") == 2


@pytest.mark.parametrize("damage", ["missing module", "other mtime", "raising scope"])
def test_whole_file_scan_leaves_an_incomplete_file_not_done(scanned, damage):
    cache, loc = scanned
    module = symrec.Scope(loc, "")
    if damage == "missing module":
        del cache.recs[module]
    elif damage == "other mtime":
        rec = cache.recs[symrec.Scope(loc, "g")]
        cache.recs[rec.key.for_scope] = record(loc, "g", {}, mtime=rec.disk_mtime + 1)
    else:
        cache.counts[module] = "not a count"  # the global in f raises
    s = Whole(loc, ":derived", None)
    for _ in range(3):
        try:
            if s.Scan(1e300) is rs.kFinishedScanning:
                break
        except TypeError:
            assert damage == "raising scope"
            assert cache.calls[-1] == ("flush",)
    assert s.fScanState is rs.kFinishedScanning
    assert [c[0] for c in cache.calls if c[0] in ("done", "write")] == []
    if damage == "missing module":
        assert gets(cache) == [""]


def test_whole_file_scan_resumes_a_timed_out_scope(scanned):
    cache, loc = scanned
    rec = record(loc, "", {"h": b":Ch()", "i": b":Ci()"}, mtime=7.0)
    cache.recs = {rec.key.for_scope: rec}
    s = Whole(loc, ":derived", None)
    assert s.Scan(0.0) is rs.kTimedOut
    states = [s.Scan(0.0) for _ in range(4)]
    assert states == [rs.kTimedOut] * 3 + [rs.kFinishedScanning]
    assert gets(cache) == [""]


def test_the_last_scope_past_the_deadline_times_out_once(scanned):
    cache, loc = scanned
    rec = record(loc, "", {"x": b"1"}, mtime=7.0)
    cache.recs = {rec.key.for_scope: rec}
    s = Whole(loc, ":derived", None)
    assert s.Scan(0.0) is rs.kTimedOut
    assert s.Scan(0.0) is rs.kFinishedScanning
    assert gets(cache) == [""]


def test_destroying_the_whole_file_scan_destroys_its_scope_scan(scanned):
    cache, loc = scanned
    rec = record(loc, "", {"h": b":Ch()"}, mtime=7.0)
    cache.recs = {rec.key.for_scope: rec}
    s = Whole(loc, ":derived", None)
    assert s.DependsOnLocs({loc}) is False
    s.Scan(0.0)
    active = gc_referents_single(s)
    target = record(loc, "g", {"a": b"1"}, scan_name=":derived")
    target.MergeScopesSeen({symrec.Scope(loc, "g")})
    active.fDerivedInfoDict[target.key.for_scope] = target
    assert s.DependsOnLocs({loc}) is True and s.DependsOnLocs({loc}, loc) is False
    seen = []
    active.connect("destroy", lambda *a: seen.append("destroyed"))
    s.destroy()
    assert seen == ["destroyed"]


def gc_referents_single(scanner):
    import gc
    (single,) = [o for o in gc.get_referents(scanner) if isinstance(o, Single)]
    return single


@pytest.mark.parametrize("completed, queued", [(0, True), (20, True), (21, False)])
def test_filter_needs_scan(scanned, capsys, completed, queued):
    cache, loc = scanned
    s = Whole(loc, ":derived", None)
    s.Scan(1e300)
    scope = symrec.Scope(loc, "g")
    for _ in range(completed - 1):
        assert s.FilterNeedsScan({(scope, ":derived")}) == set()
        s.Scan(1e300)
    other = (symrec.Scope(loc, "f"), ":primary")
    given = {(scope, ":derived"), other}
    result = s.FilterNeedsScan(given)
    assert result == {other} and given == {(scope, ":derived"), other}
    printed = capsys.readouterr().out
    if queued:
        assert printed == ""
        cache.calls.clear()
        s.Scan(1e300)
        assert gets(cache) == ["g|0|"]
    else:
        assert printed == "Too many scans in w.py: g|0|\n"
    unrelated = {other}
    assert s.FilterNeedsScan(unrelated) is unrelated


def test_filter_needs_scan_queues_a_scope_once(scanned):
    cache, loc = scanned
    rec = record(loc, "", {"h": b":Ch()"}, mtime=7.0)
    cache.recs = {rec.key.for_scope: rec}
    s = Whole(loc, ":derived", None)
    assert s.Scan(0.0) is rs.kTimedOut
    item = {(symrec.Scope(loc, ""), ":derived")}
    # The scope whose scan is in progress is queued again, once.
    s.FilterNeedsScan(set(item))
    s.FilterNeedsScan(set(item))
    while s.Scan(0.0) is not rs.kFinishedScanning:
        pass
    assert gets(cache) == ["", ""]
    with pytest.raises(TypeError, match="needs_scan"):
        s.FilterNeedsScan(frozenset(item))


def test_a_subclass_step_overrides_the_scope_step(scanned):
    cache, loc = scanned
    steps = []

    class Sub(Whole):
        def _CWholeFileSecondaryScanner__ScanOneScope(self, scope_name, end_time):
            steps.append(scope_name)
            return super()._CWholeFileSecondaryScanner__ScanOneScope(scope_name, end_time)
    s = Sub(loc, ":derived", None)
    assert s.Scan(1e300) is rs.kFinishedScanning
    assert steps == gets(cache)


@pytest.mark.parametrize("call, argument", [
    (lambda s, w, ctx: w._CWholeFileSecondaryScanner__ScanOneScope(3, 1e300), "scope_name"),
    (lambda s, w, ctx: w.FilterNeedsScan([]), "needs_scan"),
    (lambda s, w, ctx: s._AddInfoForGlobal(b"x", ctx), "name"),
    (lambda s, w, ctx: s._AddInfoForNonlocal("x", 3), "ctx"),
    (lambda s, w, ctx: s._PrefixInfoBytes("x", record(w.fScope.loc, "", {})), "ibytes"),
    (lambda s, w, ctx: s._AddDerivedInfoForName(None, False, "x", b"1"), "derived"),
    (lambda s, w, ctx: s._CSingleScopeSecondaryScanner__DerivedInfo("x", ctx),
     "for_scope_term"),
    (lambda s, w, ctx: s._ProcessCalledResolved(frozenset(), False, None), "ctx"),
])
def test_python_forms_check_their_arguments(env, call, argument):
    mgr, _, loc = env
    s = Single(record(loc, "f", {}), None)
    w = Whole(loc, ":derived", None)
    ctx = mgr.fDeduceEngine.NewContext()
    with pytest.raises(TypeError, match=argument):
        call(s, w, ctx)


# ---------------------------------------------------------------------------
# Interruptions, through a called-name handler that the test extension puts in the
# scanners' table.

@pytest.fixture
def handler():
    import _regionscan_probe as probe
    calls = []

    def install(answer):
        def called(scanner, name, entry, ctx):
            calls.append((name, probe.secondary_fields(scanner)["final_try"]))
            return answer(len(calls))
        probe.set_called_handler(called)
        return calls
    yield install
    probe.set_called_handler(None)


@pytest.mark.parametrize("reason, tries", [
    # Five normal retries for a missing record, then the final try.
    ("cannot-scan", [False] * 6 + [True]),
    ("too-many-terms", [False, True]),
    ("recursive-inference", [False, True]),
])
def test_an_interrupted_entry_comes_back(env, handler, reason, tries):
    import _regionscan_probe as probe
    _, _, loc = env
    calls = handler(lambda n: (True, reason))
    s = Single(record(loc, "f", {"f": b":Cf()", "x": b"1"}), None)
    assert scan_all(s) == len(tries) + 1
    assert [final for _, final in calls] == tries
    expected = 5 if reason == "cannot-scan" else 0
    assert probe.secondary_fields(s)["needs_scan_retries"] == expected


def test_the_retry_budget_is_the_scanners_not_the_entrys(env, handler):
    import _regionscan_probe as probe
    _, _, loc = env
    # The first entry taken uses three retries and then completes; the second has two.
    calls = handler(lambda n: (n not in (4, 10), "cannot-scan"))
    s = Single(record(loc, "f", {"g": b":Cg()", "f": b":Cf()"}), None)
    scan_all(s)
    assert calls == ([("f", False)] * 4 + [("g", False)] * 3 + [("g", True)])
    assert probe.secondary_fields(s)["needs_scan_retries"] == 5


def test_an_interruption_past_the_deadline_is_final(env, handler):
    _, _, loc = env
    calls = handler(lambda n: (True, "cannot-scan"))
    s = Single(record(loc, "f", {"f": b":Cf()"}), None)
    assert scan_all(s, end_time=0.0) == 3
    assert [final for _, final in calls] == [False, True]


def test_interrupted_entries_keep_their_place(env, handler):
    import _regionscan_probe as probe
    _, _, loc = env
    handler(lambda n: (n == 1, "too-many-terms"))
    s = Single(record(loc, "f", {"a": b":Ca()", "b": b":Cb()"}), None)
    assert s.Scan(1e300) is rs.kTimedOut
    fields = probe.secondary_fields(s)
    assert fields["interrupted_item"] == ("b", b":Cb()")
    assert fields["items_to_scan"] == [("a", b":Ca()")]


@pytest.mark.parametrize("failing_line", ["Entering", "Leaving"])
def test_a_failing_log_line_raises_and_leaves_the_scanner_usable(env, failing_line):
    _, cache, loc = env

    class Failing(io.StringIO):
        armed = True

        def write(self, text):
            if self.armed and text.startswith(failing_line):
                raise OSError("log full")
            return super().write(text)
    out = Failing()
    log = _quickget.CLogger("")
    log.SetOutputFile(out)
    log.SetMaxLevel(3)
    s = Single(record(loc, "f", {}), log)
    with pytest.raises(OSError, match="log full"):
        s.Scan(1e300)
    out.armed = False
    assert s.Scan(1e300) is rs.kFinishedScanning
