"""Names found in the stored facts: the records that info-bytes entries stand for,
scope records through the engine, and name lookup over scanned packages."""
import os
import time

import pytest

from deduceengine_support import make_engine  # noqa: F401
from pysource import deduceengine, symrec
from zirkbase import location

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

LOC = location.CreateFromUrl("file:///work/m.py")
OTHER = location.CreateFromUrl("file:///work/other dir/o.py")
F = symrec.Scope(LOC, "f")


@pytest.mark.parametrize("ibytes, kwargs, expected", [
    # (bytes, location, scope name, condition, logical index)
    (b":cC", {}, (b":cC", LOC, "f|0|", None, -10)),
    (b":cC :L12", {}, (b":cC", LOC, "f|0|", None, 12)),
    (b":cC :L12", {"keep_logical_index": False}, (b":cC", LOC, "f|0|", None, -10)),
    (b":cC :L1 :L2", {}, (b":cC", LOC, "f|0|", None, 2)),           # every suffix is cut
    (b":I(x) :cC", {}, (b":cC", LOC, "f|0|", b"(x)", -10)),
    (b":I(x) :cC", {"condition": b"(y)"}, (b":cC", LOC, "f|0|", b"(x)", -10)),
    (b":cC", {"condition": b"(y)"}, (b":cC", LOC, "f|0|", b"(y)", -10)),
    (b":I(x) :cC :L3", {"pop_leading": False}, (b":I(x) :cC", LOC, "f|0|", None, 3)),
    (b":sg :cC", {}, (b":cC", LOC, "g|0|", None, -10)),
    (b":sg :sh :cC", {}, (b":cC", LOC, "h|0|", None, -10)),
    (b":sg :u" + symrec.EncodeUrl("file:///work/other dir/o.py") + b" :cC", {},
     (b":cC", OTHER, "g|0|", None, -10)),
    (b":cC :Lx", {}, (b":cC :Lx", LOC, "f|0|", None, -10)),         # no index: no suffix
])
def test_single_resolved_info(make_engine, ibytes, kwargs, expected):
    e = make_engine()
    r = e._SingleResolvedInfo(ibytes, F, **kwargs)
    assert type(r) is symrec.CSingleResolvedInfo
    assert (r.ibytes, r.loc, r.scope_name, r.conditional, r.logical_i) == expected


def test_interface_slot_keeps_the_logical_index(make_engine):
    # The interface operation (slot 9) reaches the implementation's with the index kept;
    # its Python form is the implementation's.
    e = make_engine()
    assert e._SingleResolvedInfo(b":cC :L7", F, None, True, True).logical_i == 7
    with pytest.raises(TypeError):
        e._SingleResolvedInfo(b":cC", F, None, True, True, 1)


def test_location_prefixes_of_many_files_read_in_turn(make_engine):
    # More files than the locations made are kept for, read in an order that comes back
    # to earlier ones, before and after the kept ones are dropped: each prefix gives the
    # factory's own location of its URL.
    e = make_engine()
    urls = ["file:///work/turn/m%d.pyi" % i for i in range(1500)]
    order = [u for i in range(0, len(urls), 3) for u in urls[i:i + 3] + [urls[i // 2]]]
    for url in order:
        r = e._SingleResolvedInfo(b":u" + symrec.EncodeUrl(url) + b" :cC", F)
        assert r.loc is location.CreateFromUrl(url)


@pytest.mark.parametrize("ibytes, scope, error", [
    (b":cC", None, AttributeError),
    ("text", F, TypeError),
])
def test_single_resolved_info_errors(make_engine, ibytes, scope, error):
    with pytest.raises(error):
        make_engine()._SingleResolvedInfo(ibytes, scope)




# ---------------------------------------------------------------------------
# GetScopeRec over a scripted facts cache and the stand-in scan coordinator.

from deduceiter_support import record  # noqa: E402
from pysource import manager, scoperec  # noqa: E402

MOD = symrec.Scope(LOC, "")
CLS = symrec.Scope(LOC, "C")
INST = symrec.Scope(LOC, symrec.GetInstanceNameForClass("C"))
PRIMARY = manager.CAnalysisMgr.kPrimaryScanName


class ScriptedCache(scoperec.CInfoCache):
    """Answers each GetScopeRec with the next (record, missing pairs) of `answers`,
    adding the pairs to the caller's needs-scan set; keeps the questions."""

    def __init__(self, answers):
        super().__init__()
        self.answers = list(answers)
        self.asked = []

    def GetScopeRec(self, scope, merge_secondary=True, needs_scan_set=None):
        self.asked.append((scope, merge_secondary))
        rec, pairs = self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]
        if needs_scan_set is not None:
            needs_scan_set.update(pairs)
        return rec


@pytest.fixture
def scripted(monkeypatch):
    """scripted(answers, planner_answers={}) -> (engine, cache, planner): an engine over
    a ScriptedCache; the planner's methods named in `planner_answers` answer their
    value (and are still recorded)."""
    monkeypatch.setattr(manager, "_gAnalysisMgr", None)
    made = []

    def make(answers, planner_answers=None):
        mgr = manager.CreateAnalysisMgr(manager.CAnalysisFactory(stdlib_dir=None))
        mgr.fInfoCache = ScriptedCache(answers)
        planner = mgr.UseStandInPlanner()  # its call log is read
        for name, answer in (planner_answers or {}).items():
            def fake(*args, name=name, answer=answer):
                planner.fCalls.append((name, args))
                if name == "AddNeedsScanSetToQueues":
                    planner.fQueued.update(args[0])
                return answer
            setattr(planner, name, fake)
        made.append(mgr)
        return mgr.CreateDeduceEngine()._fTurboEngine, mgr.fInfoCache, planner

    yield make
    for mgr in made:
        mgr.Destroy()


def calls(planner):
    return [name for name, _ in planner.fCalls]


def test_a_stored_record_is_returned_and_its_scope_seen(scripted):
    rec = record(MOD, x=b":tint|0|:")
    e, cache, planner = scripted([(rec, ())])
    ctx = e.NewContext()
    assert e.GetScopeRec(MOD, ctx) is rec
    assert MOD in ctx.fScopesSeen and calls(planner) == []
    assert e.GetScopeRec(MOD, ctx, primary_only=True) is rec
    assert cache.asked == [(MOD, True), (MOD, False)]


def test_a_specialized_scope_gets_a_copy_named_for_it(scripted):
    rec = record(CLS, f=b":df")
    e, cache, _ = scripted([(rec, ())])
    spec = symrec.Scope(LOC, "C[int]")
    first, second = e.GetScopeRec(spec), e.GetScopeRec(spec)
    assert first is not second and first is not rec
    assert first.specialized_cls_name == spec.name and rec.specialized_cls_name is None
    assert first.type_equivs == rec.type_equivs
    assert cache.asked[0][0] == CLS


@pytest.mark.parametrize("pairs, incomplete", [
    ({(MOD, PRIMARY)}, True),            # primary facts missing: cannot-scan
    ({(MOD, ":derived")}, False),        # secondary facts only: queued, complete
    ({(MOD, ":derived"), (CLS, PRIMARY)}, True),
])
def test_dont_scan_queues_what_is_missing(scripted, pairs, incomplete):
    rec = record(MOD)
    e, _, planner = scripted([(rec, pairs)])
    ctx = e.NewContext(dont_scan=True)
    assert e.GetScopeRec(MOD, ctx) is rec
    assert calls(planner) == ["AddNeedsScanSetToQueues"] and planner.fQueued == pairs
    assert ctx.fNeedsScan == pairs
    assert bool(ctx.fIncomplete) == incomplete
    assert ctx.fReasonIncomplete == ("cannot-scan" if incomplete else None)


def test_cannot_scan_is_kept_behind_another_reason(scripted):
    e, _, _ = scripted([(None, {(MOD, PRIMARY)})])
    ctx = e.NewContext(dont_scan=True)
    ctx.MarkAsIncomplete("out-of-time")
    assert e.GetScopeRec(MOD, ctx) is None
    assert ctx.fReasonIncomplete == "out-of-time"


def test_an_instance_record_is_built_without_scanning(scripted):
    inst_rec = record(INST, x=b":tint|0|:")
    e, _, planner = scripted([(None, {(INST, PRIMARY)})],
                             {"BuildInstanceScopeNoScanning": inst_rec})
    ctx = e.NewContext(dont_scan=True)
    assert e.GetScopeRec(INST, ctx) is inst_rec
    assert calls(planner) == ["BuildInstanceScopeNoScanning"]
    assert not ctx.fIncomplete and not ctx.fNeedsScan


def test_another_instance_record_asks_the_cache_again(scripted):
    rec, inst_rec = record(MOD), record(INST)
    e, cache, planner = scripted([(None, {(INST, PRIMARY)}), (rec, ())],
                                 {"BuildInstanceScopeNoScanning": inst_rec})
    assert e.GetScopeRec(MOD, e.NewContext(dont_scan=True)) is rec
    assert len(cache.asked) == 2 and calls(planner) == ["BuildInstanceScopeNoScanning"]


@pytest.mark.parametrize("scanned_ok, second, expected", [
    (True, "rec", "rec"),
    (True, "missing", None),        # known not to exist after the scan
    (False, "rec", "first"),        # the scan did not finish: the first answer stands
])
def test_missing_facts_are_scanned_now(scripted, scanned_ok, second, expected):
    first, rec = record(MOD), record(MOD, y=b":tint|0|:")
    missing = record(MOD)
    missing.does_not_exist = True
    answers = {"rec": rec, "missing": missing}
    e, _, planner = scripted([(first, {(MOD, PRIMARY)}), (answers[second], ())],
                             {"TryToScanDictNow": scanned_ok})
    ctx = e.NewContext()
    got = e.GetScopeRec(MOD, ctx)
    assert got is {"rec": rec, "first": first, None: None}[expected]
    assert list(planner.fCalls) == [("TryToScanDictNow", (LOC, "", {(MOD, PRIMARY)}, ctx.end_time))]
    assert not ctx.fIncomplete


def test_an_async_location_before_its_inspection_has_no_facts(scripted):
    loc = location.CreateFromUrl(location.kAsyncInspectScheme + "://host/m.py")
    scope = symrec.Scope(loc, "")
    e, cache, _ = scripted([(record(scope), ())])
    ctx = e.NewContext()
    assert e.GetScopeRec(scope, ctx) is None and scope in ctx.fScopesSeen and not cache.asked


def test_pseudo_scopes_are_answered_by_their_details(scripted):
    # Until details are built the store has no type-alias or def-line details.
    e, cache, _ = scripted([(record(MOD), ())])
    assert e._GetTypeAliasScopeRec(MOD, None) is None
    assert e._GetDefLineScopeRec(MOD, None, False) is None
    assert not cache.asked


# ---------------------------------------------------------------------------
# GetScopeRec over real scans.

def test_facts_of_files_not_scanned_are_scanned_when_needed(scanned):
    folder = scanned({"pkg/__init__.py": "", "pkg/m.py": "X = 1\n"}, scan=False)
    e, planner = folder.fEngine, folder.fPlanner
    scope = symrec.Scope(folder.Loc("pkg/m.py"), "")
    rec = e.GetScopeRec(scope)
    assert rec is not None and "X" in rec.type_equivs
    assert calls(planner) == ["TryToScanDictNow"]


def test_a_deadline_in_the_past_scans_nothing(scanned):
    folder = scanned({"m.py": "X = 1\n"}, scan=False)
    scope = symrec.Scope(folder.Loc("m.py"), "")
    ctx = folder.fEngine.NewContext(end_time=1.0)
    assert folder.fPlanner.TryToScanDictNow(scope.loc, "", {(scope, PRIMARY)}, 1.0) is False
    assert folder.fEngine.GetScopeRec(scope, ctx) is None


def test_the_coordinator_keeps_only_its_latest_questions(scanned):
    # A whole pass asks it on every missing record: an unbounded record grew by a copy
    # of each needs-scan set.
    folder = scanned({"m.py": "X = 1\n"}, scan=False)
    planner = folder.fPlanner
    planner.fCalls.clear()
    scope = symrec.Scope(folder.Loc("m.py"), "")
    total = planner.kMaxRecordedCalls + 5
    for i in range(total):
        planner.AddNeedsScanSetToQueues({(scope, "%d" % i)})
    assert len(planner.fCalls) == planner.kMaxRecordedCalls
    assert planner.fCalls[-1] == ("AddNeedsScanSetToQueues", ({(scope, "%d" % (total - 1))},))
    assert planner.CallCount("AddNeedsScanSetToQueues") == total


# ---------------------------------------------------------------------------
# Name lookup.

@pytest.mark.parametrize("name, single", [
    ("", True), ("x", True), (".x", True), ("x|12|", True), (".x|1|", True), (":a", True),
    (":a3", True), ("x||", False), ("x|1", False), ("x|a|", False), ("x.y", False),
    ("x[0]", False), ("1x", False), (":ax", False), ("..x", False), ("x|1|2|", False),
])
def test_is_single_name_to_lookup(make_engine, name, single):
    assert make_engine()._IsSingleNameToLookup(name) is single


PKG = {
    "pkg/__init__.py": "",
    "pkg/m.py": (
        "import os\n"
        "from pkg.star_all import *\n"
        "from pkg.star_plain import *\n"
        "X = 1\n"
        "G = 0\n"
        "import sys\n"
        "if sys.version_info >= (3, 8):\n"
        "    NEW = 1\n"
        "else:\n"
        "    OLD = 1\n"
        "def f(a):\n"
        "    y = a\n"
        "    def g():\n"
        "        nonlocal y\n"
        "        y = 2\n"
        "        return y + X + len\n"
        "    return y\n"
        "def h():\n"
        "    global G\n"
        "    G = 1\n"
        "class C:\n"
        "    z = 1\n"
        "    def meth(self):\n"
        "        return z\n"),
    "pkg/star_all.py": "__all__ = ['exported']\nexported = 1\nhidden = 2\n_private = 3\n",
    "pkg/star_plain.py": "plain = 1\n_underscored = 2\n",
    "pkg/stubbed.py": "def both():\n    pass\n",
    "pkg/stubbed.pyi": "def both() -> int: ...\nclass OnlyInStub:\n    attr: int\n",
}


@pytest.fixture
def pkg(scanned):
    return scanned(PKG)


def found_in(folder, e, rel, scope, name, ctx=None):
    """(file name, scope name) of the defining record, or None."""
    fs = symrec.FullyScopedName(folder.Loc(rel), scope, name)
    [(found, key, _)] = e.LookupName(fs, ctx or e.NewContext())
    if found is None:
        return None
    return (found.loc.fUrl.rsplit("/", 1)[-1], found.scope_name)


@pytest.mark.parametrize("scope, name, expected", [
    ("f.g", "y", ("m.py", "f|0|")),        # nonlocal: the enclosing function binds it
    ("f.g", "X", ("m.py", "")),
    ("f.g", "len", ("builtins.pyi", "")),
    ("f", "a", ("m.py", "f|0|")),
    ("h", "G", ("m.py", "")),              # global: the module
    ("C.meth", "z", None),                 # class bodies are skipped by nested functions
    ("C", "z", ("m.py", "C|0|")),
    ("", "os", ("m.py", "")),
    ("", "NEW", ("m.py", "")),             # both branches of a version test are defined
    ("", "OLD", ("m.py", "")),
    ("", "nothere", None),
])
def test_walks_over_a_scanned_package(pkg, scope, name, expected):
    assert found_in(pkg, pkg.fEngine, "pkg/m.py", scope, name) == expected


@pytest.mark.parametrize("name, found", [
    ("exported", True), ("plain", True),
    ("_private", False), ("_underscored", False),     # "_" names come through no star
])
def test_star_imports(pkg, name, found):
    assert (found_in(pkg, pkg.fEngine, "pkg/m.py", "", name) is not None) is found


def test_a_star_import_reads_its_target_again_once_rescanned(pkg):
    # The record a star import reads through is made again after its target changes.
    e = pkg.fEngine
    assert found_in(pkg, e, "pkg/m.py", "", "plain") == ("star_plain.py", "")
    path = os.path.join(pkg.fFolders[0], "pkg", "star_plain.py")
    with open(path, "w", encoding="utf-8") as f:
        f.write("replaced = 1\n")
    os.utime(path, (time.time() + 10, time.time() + 10))
    pkg.Scan([path])
    assert found_in(pkg, e, "pkg/m.py", "", "replaced") == ("star_plain.py", "")
    assert found_in(pkg, e, "pkg/m.py", "", "plain") is None


def rewrite(folder, rel, text):
    """Writes `text` over a file of the folder, newer than its facts, and rescans it."""
    path = os.path.join(folder.fFolders[0], rel)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.utime(path, (time.time() + 10, time.time() + 10))
    folder.Scan([path])


@pytest.mark.parametrize("scope, name, rel, text, before, after", [
    # The name leaves its module: the builtins' or no binding is found.
    ("f.g", "X", "pkg/m.py", "def f():\n    def g():\n        return X\n",
     ("m.py", ""), None),
    ("", "len", "pkg/m.py", "len = 3\n", ("builtins.pyi", ""), ("m.py", "")),
    # An enclosing function gains or loses the binding.
    ("f.g", "y", "pkg/m.py", "y = 0\ndef f():\n    def g():\n        return y\n",
     ("m.py", "f|0|"), ("m.py", "")),
    ("f.g", "a", "pkg/m.py", "def f(b):\n    def g():\n        return a\n",
     ("m.py", "f|0|"), None),
    # A star import's target changes, or the star import goes.
    ("", "exported", "pkg/star_all.py", "__all__ = []\nexported = 1\n", ("star_all.py", ""), None),
    ("", "plain", "pkg/m.py", "from pkg.star_all import *\n", ("star_plain.py", ""), None),
])
def test_a_repeated_lookup_sees_the_rescanned_facts(pkg, scope, name, rel, text, before, after):
    e = pkg.fEngine
    for _ in range(2):                    # the second answer is the remembered one
        assert found_in(pkg, e, "pkg/m.py", scope, name) == before
    rewrite(pkg, rel, text)
    for _ in range(2):
        assert found_in(pkg, e, "pkg/m.py", scope, name) == after


@pytest.mark.parametrize("scope, name", [
    ("f.g", "X"), ("f.g", "len"), ("f", "a"), ("h", "G"), ("", "plain"), ("", "nothere"),
    ("", "NEW"), ("C", "z"),
])
def test_a_repeated_lookup_records_what_the_first_recorded(pkg, scope, name):
    # A remembered answer gives a later context the same scopes and imports, also a
    # context that has recorded others already and one whose parent records them too.
    e = pkg.fEngine
    fs = symrec.FullyScopedName(pkg.Loc("pkg/m.py"), scope, name)

    def recorded(ctx):
        return set(ctx.fScopesSeen), set(ctx.fResolvedImports), ctx.fIncomplete

    first = e.NewContext()
    answer = e.LookupName(fs, first)
    again = e.NewContext()
    assert e.LookupName(fs, again) == answer
    assert recorded(again) == recorded(first)
    parent = e.NewContext()
    other = symrec.Scope(pkg.Loc("pkg/star_all.py"), "")
    e.GetScopeRec(other, parent)
    sub = parent.SubContext()
    assert e.LookupName(fs, sub) == answer
    assert set(sub.fScopesSeen) == recorded(first)[0]
    assert set(parent.fScopesSeen) == recorded(first)[0] | {other}


def test_a_remembered_answer_is_a_list_of_its_own(pkg):
    e = pkg.fEngine
    fs = symrec.FullyScopedName(pkg.Loc("pkg/m.py"), "f.g", "X")
    answer = e.LookupName(fs, e.NewContext())
    answer.append("changed by the caller")
    assert e.LookupName(fs, e.NewContext()) == answer[:1]


def test_clearing_the_caches_forgets_the_lookups(pkg):
    e = pkg.fEngine
    fs = symrec.FullyScopedName(pkg.Loc("pkg/m.py"), "f.g", "X")
    # The first lookup also finds the star-imported module's __all__, a resolution of
    # its own: its answer is not kept, the second one is.
    e.LookupName(fs, e.NewContext())
    answer = e.LookupName(fs, e.NewContext())
    assert list(e._fLookupNameCache.FindCachedResult(fs, None)) == answer
    e.ClearAllCaches()
    assert e._fLookupNameCache.FindCachedResult(fs, None) is None


@pytest.mark.parametrize("kwargs", [
    {"non_none_only": True}, {"check_for_dummy_variable": False}, {"pyi_file_only": True},
])
def test_lookups_with_options_are_not_remembered(pkg, kwargs):
    e = pkg.fEngine
    fs = symrec.FullyScopedName(pkg.Loc("pkg/m.py"), "f.g", "X")
    for _ in range(2):
        e.LookupName(fs, e.NewContext(), **kwargs)
    assert e._fLookupNameCache.FindCachedResult(fs, None) is None


def test_a_module_beside_its_stub(pkg):
    # Looked up from the stub, a name starts from the module's primary location, whose
    # merged record holds the stub's entries; a scope only in the stub is read there.
    e = pkg.fEngine
    assert found_in(pkg, e, "pkg/stubbed.pyi", "", "both") == ("stubbed.py", "")
    assert found_in(pkg, e, "pkg/stubbed.pyi", "", "OnlyInStub") == ("stubbed.py", "")
    assert found_in(pkg, e, "pkg/stubbed.pyi", "OnlyInStub", "attr") == (
        "stubbed.pyi", "OnlyInStub|0|")


STUBBED = {
    "s.py": ("class B:\n"
             "    def g(self): pass\n"
             "class C:\n"
             "    def meth(self): pass\n"
             "class D(C):\n"
             "    pass\n"
             "class K:\n"
             "    def __init__(self):\n"
             "        self.v = 1\n"
             "    def g(self, y): pass\n"
             "only_src = 1\n"),
    "s.pyi": ("class B:\n"
              "    def g(self, y: int) -> None: ...\n"
              "class C(B):\n"
              "    def meth(self) -> int: ...\n"
              "class D(C): ...\n"
              "class K(B):\n"
              "    def __init__(self) -> None:\n"
              "        self.w = 1\n"),
}
K_INST = symrec.GetInstanceNameForClass("K|0|")


@pytest.mark.parametrize("scope, name, pyi_only, expected", [
    ("K|0|", ".g", False, ("s.py", "K|0|")),      # the walk starts at the primary definition
    ("K|0|", ".g", True, ("s.pyi", "B|0|")),      # the stub's K, then its stub base
    ("", "K.g", True, ("s.pyi", "B|0|")),         # the prefix's class read in the stub
    ("C|0|", ".meth", True, ("s.pyi", "C|0|")),
    ("D|0|", ".meth", True, ("s.pyi", "C|0|")),   # a base defined in both files: its stub
    ("", "D.g", True, ("s.pyi", "B|0|")),
    ("", "only_src", False, ("s.py", "")),
    ("", "only_src", True, None),                 # the source's entries in the stub's record
    (K_INST, "v", True, None),                    # instance scopes too
    (K_INST, "w", False, ("s.py", K_INST)),
    (K_INST, "w", True, ("s.pyi", K_INST)),
])
def test_a_stub_only_lookup_stays_in_stubs(scanned, scope, name, pyi_only, expected):
    folder = scanned(STUBBED)
    e = folder.fEngine
    fs = symrec.FullyScopedName(folder.Loc("s.pyi"), scope, name)
    [(found, _, _)] = e.LookupName(fs, e.NewContext(), False, True, pyi_only)
    assert (found and (found.loc.fUrl.rsplit("/", 1)[-1], found.scope_name)) == expected


@pytest.mark.parametrize("record_in, entry_in, pyi_only, defined", [
    ("stubbed.pyi", None, 1, True),
    ("stubbed.py", None, 1, False),               # a source record's own entry
    ("stubbed.pyi", "stubbed.py", 1, False),      # a source entry merged into the stub's
    ("stubbed.pyi", "stubbed.py", 0, True),
    ("stubbed.py", "stubbed.pyi", 1, True),
])
def test_a_stub_only_definition_counts_stub_entries_alone(pkg, record_in, entry_in, pyi_only,
                                                          defined):
    e, loc = pkg.fEngine, pkg.Loc("pkg/" + record_in)
    rec = e.GetScopeRec(symrec.Scope(loc, ""))
    fs = symrec.FullyScopedName(loc, "", "X")
    ibytes = b":n0"
    if entry_in:
        ibytes = b":u" + symrec.EncodeUrl(pkg.Loc("pkg/" + entry_in).fUrl) + b" " + ibytes
    at = e._IsDefinedInBytes(fs, ibytes, rec, 0, 0, pyi_only, 1, 0, e.NewContext())
    assert at == (loc if defined else None)


def test_early_answers(pkg):
    e, loc = pkg.fEngine, pkg.Loc("pkg/m.py")
    ctx = e.NewContext()
    [(found, key, equivs)] = e.LookupName(symrec.FullyScopedName(loc, "", "None"), ctx,
                                          non_none_only=True)
    assert found.name == "None" and found.loc == pkg.fMgr.fLocCache.GetBuiltinLoc()
    assert equivs.startswith(b":n0;:t")
    module = symrec.FullyScopedName(loc, "", "")
    assert e.LookupName(module, ctx) == [(module, scoperec.CScopeRecKey(symrec.Scope(loc, ""),
                                                                       None, None), b":M")]
    shared = []
    for scope, name in [("f", ""), ("", "x.y(z"), ("", "x|1")]:
        fs = symrec.FullyScopedName(loc, scope, name)
        [not_found] = e._LookupSinglePartName(fs, ctx)
        assert not_found == (None, None, b"")
        shared.append(not_found)
        assert e._LookupSinglePartName(fs, ctx, non_none_only=True) == []
    assert shared[0] is shared[1] is shared[2]       # one not-found tuple for every list


@pytest.mark.parametrize("update, replayed", [
    ("UpdateScopesSeen", "scope"),
    ("UpdateResolvedImports", ("a.py", "os", None)),
])
def test_a_context_that_replayed_a_record_keeps_no_answer(scanned, update, replayed):
    # A frozen set replayed into a new context waits beside its empty record: the
    # context has recorded it all the same, and what it looks up then is not kept.
    folder = scanned({"m.py": "x = 1\n"})
    e = folder.fEngine
    loc = folder.Loc("m.py")
    fs = symrec.FullyScopedName(loc, "", "x")
    ctx = e.NewContext()
    getattr(ctx, update)(frozenset({symrec.Scope(loc, "") if replayed == "scope" else replayed}))
    e.LookupName(fs, ctx)
    assert e._fLookupNameCache.FindCachedResult(fs, None) is None
    e.LookupName(fs, e.NewContext())
    assert e._fLookupNameCache.FindCachedResult(fs, None) is not None


@pytest.mark.parametrize("version, found", [((2, 7, 18), False), ((3, 12, 0), True)])
def test_print_is_a_name_from_python_3_on(scanned, version, found):
    folder = scanned({"m.py": "x = 1\n"}, version_triple=version)
    e = folder.fEngine
    fs = symrec.FullyScopedName(folder.Loc("m.py"), "", "print")
    for _ in range(2):                    # also once remembered, under Python 3 alone
        [(result, _, _)] = e.LookupName(fs)
        assert (result is not None) is found
    assert (e._fLookupNameCache.FindCachedResult(fs, None) is not None) is found


def test_dotted_names_resolve_their_prefix(pkg):
    # os resolves to its module, whose top level .path is looked up in.
    e = pkg.fEngine
    [(found, _, _)] = e.LookupName(symrec.FullyScopedName(pkg.Loc("pkg/m.py"), "", "os.path"))
    assert found.name == "path" and location.PathOf(found.loc).endswith("/os/__init__.pyi")


NAMES = {
    "pkg/__init__.py": "",
    "pkg/names.py": ("import os\n"
                     "naïve = 1\n"
                     "class Ça:\n"
                     "    été = 2\n"
                     "ça = Ça()\n"
                     "plain = Ça()\n"),
}


@pytest.mark.parametrize("name, expected", [
    ("naïve", ("names.py", "")),            # one part, not ASCII
    ("ça", ("names.py", "")),
    ("plain", ("names.py", "")),            # one part, ASCII
    ("ça.été", ("names.py", "Ça|0|:")),     # two parts, neither ASCII
    ("plain.été", ("names.py", "Ça|0|:")),  # an ASCII prefix, a non-ASCII attribute
    ("os.path", ("__init__.pyi", "")),      # two parts, ASCII
    (".été", None),                         # a leading dot alone does not split the name
    ("ça.nothere", None),
])
def test_names_of_one_part_and_dotted_names(scanned, name, expected):
    folder = scanned(NAMES)
    for _ in range(2):                      # also once remembered
        assert found_in(folder, folder.fEngine, "pkg/names.py", "", name) == expected


def test_lookup_without_builtins_is_not_found(make_engine, capsys):
    e = make_engine()
    assert e.LookupName(symrec.FullyScopedName(LOC, "", "x"), non_none_only=True) == [
        (None, None, b"")]
    assert capsys.readouterr().out == "LookupName() called when builtins loc is None\n"


class FailingScopeRecEngine(deduceengine.CTurboDeduceEngineImpl):
    """An engine whose GetScopeRec fails once the walk has begun."""

    def GetScopeRec(self, scope, ctx=None, primary_only=False):
        raise KeyError("no facts")


def test_missing_import_star_isolation_ends_however_the_walk_ends(pkg):
    e = pkg.fEngine
    ctx = e.NewContext()
    fs = symrec.FullyScopedName(pkg.Loc("pkg/m.py"), "f", "y")
    assert ctx._fIsolatedCount == 0
    e.LookupName(fs, ctx)
    assert ctx._fIsolatedCount == 0 and ctx._fIsolatedFromReasons in (None, {})
    failing = FailingScopeRecEngine(pkg.fMgr.fDeduceEngine, pkg.fMgr)
    try:
        with pytest.raises(KeyError):
            failing.LookupName(fs, ctx)
        assert ctx._fIsolatedCount == 0 and ctx._fIsolatedFromReasons in (None, {})
    finally:
        failing.destroy()


def test_statistics_buckets_from_real_lookups(pkg):
    e = pkg.fEngine
    # The star import's __all__ is found once first: the value finder's own lookups
    # of it would count too.
    found_in(pkg, e, "pkg/m.py", "f", "nothere")
    stats = {}
    deduceengine._DbgSetLookupStats(stats)
    try:
        found_in(pkg, e, "pkg/m.py", "f.g", "X")
        found_in(pkg, e, "pkg/m.py", "f", "nothere")
    finally:
        deduceengine._DbgSetLookupStats(None)
    assert stats["calls"] == 2 and stats["hit_steps"] and stats["miss_steps"]
    assert "nothere" in stats["miss_names"]


# ---------------------------------------------------------------------------
# Definition tests, iterators, reduction and the import-name memo.

@pytest.mark.parametrize("scope, is_def", [
    ("", False), ("f", True), ("f.g", True), ("C", False), ("C.meth", True), ("nowhere", False),
])
def test_get_is_def(pkg, scope, is_def):
    e = pkg.fEngine
    assert e.GetIsDef(symrec.Scope(pkg.Loc("pkg/m.py"), scope), None) is is_def


def test_get_is_def_gives_its_iterator_back_when_the_walk_fails(scripted):
    # The scope's own record does not know its kind, so the parent's def entries are
    # walked; one without a signature fails the walk.  The iterator it took from the
    # released ones goes back all the same, and is the next one handed out.
    e, _, _ = scripted([(record(F), ()), (record(MOD, f=b":df"), ())])
    released = e.SingleResolvedIter(b"", MOD)
    released.Done()
    with pytest.raises(AssertionError, match="No signature"):
        e.GetIsDef(F, None)
    assert e.SingleResolvedIter(b"", MOD) is released


def test_is_defined_in_bytes_asks_the_support(pkg):
    e, loc = pkg.fEngine, pkg.Loc("pkg/m.py")
    rec = e.GetScopeRec(symrec.Scope(loc, ""))
    fs = symrec.FullyScopedName(loc, "", "X")
    assert e._IsDefinedInBytes(fs, b"", rec, 0, 0, 0, 0, 0, None) is None
    assert e._IsDefinedInBytes(fs, rec.type_equivs["X"], rec, 0, 0, 0, 0, 0, None) is None
    assert e._IsDefinedInBytes(fs, rec.type_equivs["X"], rec, 0, 0, 0, 1, 0, None) == loc


URL = b":u<url> "   # the record's own file as a location prefix


@pytest.mark.parametrize("ibytes, local_only, defined", [
    (b":n0", 0, True),
    (URL + b":n0", 0, True),                   # a location or scope prefix only places it
    (b":sf|0| :n0", 0, True),
    (b":B:n0", 0, True),
    (URL.rstrip() + b";:n0", 0, True),         # a prefix cut short: passed over
    (URL.rstrip(), 0, False),
    (b":G;:n0", 0, True),
    (b":G;:n0", 1, False),                     # global: not defined here
    (b"(;:n0", 0, False),                      # a bracket left open joins the entries
    (b"(;:f);:n0", 0, True),
    (b":x'a;:n0'", 0, False),                  # a ";" within a literal splits nothing
    (b":x'a';:n0", 0, True),
    (b":xa\\'b';:n0", 0, True),
    (b":x(';:n0", 0, False),
])
def test_is_defined_reads_entry_prefixes_brackets_and_literals(pkg, ibytes, local_only, defined):
    e, loc = pkg.fEngine, pkg.Loc("pkg/m.py")
    rec = e.GetScopeRec(symrec.Scope(loc, ""))
    fs = symrec.FullyScopedName(loc, "", "X")
    ibytes = ibytes.replace(b"<url>", symrec.EncodeUrl(loc.fUrl))
    at = e._IsDefinedInBytes(fs, ibytes, rec, 0, local_only, 0, 1, 0, e.NewContext())
    assert at == (loc if defined else None)


@pytest.mark.parametrize("ibytes", [b":s", b":u"])
def test_is_defined_refuses_a_prefix_without_payload(pkg, ibytes):
    e, loc = pkg.fEngine, pkg.Loc("pkg/m.py")
    rec = e.GetScopeRec(symrec.Scope(loc, ""))
    fs = symrec.FullyScopedName(loc, "", "X")
    with pytest.raises(ValueError, match="Invalid start"):
        e._IsDefinedInBytes(fs, ibytes, rec, 0, 0, 0, 1, 0, None)


def test_iterators_over_lookup_results(pkg):
    e, loc = pkg.fEngine, pkg.Loc("pkg/m.py")
    found = e.LookupName(symrec.FullyScopedName(loc, "", "X"))
    missing = [(None, None, b"")]
    assert list(e.SingleIterFromLookupResults(missing)) == []
    assert list(e.SingleIterFromLookupResults(missing + found))
    kinds = [r.kind for r in e.SingleIterFromLookupResults(found, [ord("t")])]
    assert kinds and set(kinds) == {ord("t")}
    records = list(e.SingleResolvedIter(b":tint|0|: 1;:df", symrec.Scope(loc, "")))
    assert [r.ibytes for r in records] == [b":tint|0|: 1", b":df"]
    with pytest.raises(TypeError):          # text is taken from other modules only
        e.SingleResolvedIter(":df", symrec.Scope(loc, ""))
    with pytest.raises(TypeError):
        e.SingleIterFromLookupResults([None])


def test_reduce_resolved_is_the_reducers_answer(pkg):
    e = pkg.fEngine
    r = symrec.SingleResolvedInfoWithScope(b":cC", symrec.Scope(pkg.Loc("pkg/m.py"), ""))
    assert e.ReduceResolved(frozenset({r})) == frozenset({r})


def test_import_name_memo(pkg):
    e, loc = pkg.fEngine, pkg.Loc("pkg/m.py")
    ctx = e.NewContext()
    first = e.GetLocForNameInImportNamespace("pkg.star_all", loc, ctx)
    assert first == pkg.Loc("pkg/star_all.py")
    assert e.GetLocForNameInImportNamespace("pkg.star_all", loc, ctx) is first
    assert e.GetLocForNameInImportNamespace("no.such", loc, ctx) is None
    assert e._fPrimaryLocForImportName == {("pkg.star_all", loc): first, ("no.such", loc): None}
    assert {(loc, "pkg.star_all", first), (loc, "no.such", None)} <= ctx.fResolvedImports
    e.ClearAllCaches()
    assert e._fPrimaryLocForImportName == {}
