"""pysource.regionscan: the per-file info shared by the scope scans of a file, the
scanners' own scope-body cache over the files' analysis objects, and the stand-ins
of the environment they read (analysis manager, cache manager, per-file analysis
objects, file logical-line caches)."""
import gc

import pytest

import _regionscan_probe as probe
import leakcheck
from regionscan_support import InfoCache, env  # noqa: F401  (env is a fixture)
from pysource import manager, regionscan as rs, scoperec, symrec, treeprobe, utils
from zirkbase import location

SOURCE = ("class A:\n"          # 0
          "    # about f\n"     # 1
          "    def f(self):\n"  # 2
          "        x = 1\n"     # 3
          "    y = 2\n"         # 4
          "# tail\n"            # 5
          "z = 3\n")            # 6


class LocCache:
    """A location cache that answers by file suffix and records its questions."""

    def __init__(self, major=3):
        self.major = major
        self.calls = []

    def IsPyiLocation(self, loc):
        self.calls.append("IsPyiLocation")
        return loc.fUrl.endswith(".pyi")

    def GetPythonMajorVersion(self):
        self.calls.append("GetPythonMajorVersion")
        return self.major


class Mgr:
    """An analysis manager of plain attributes."""

    def __init__(self, **fields):
        self.fInfoCache = InfoCache(LocCache())
        self.fLogicalAnalyzer = object()
        self.fPyiLogicalAnalyzer = object()
        self.fPrimaryScanName = "primary"
        self.fRegionBodyCache = None
        self.fCacheMgr = None
        self.__dict__.update(fields)


@pytest.fixture
def plain_mgr(monkeypatch):
    def use(**fields):
        mgr = Mgr(**fields)
        monkeypatch.setattr(manager, "_gAnalysisMgr", mgr)
        return mgr
    return use


A = location.CreateFromPath("/pf/a.py")
STUB = location.CreateFromPath("/pf/a.pyi")
PGEN = treeprobe.CPGenAnalyzerImpl((3, 14, 0))
OTHER = object()


# ---------------------------------------------------------------------------
# _CPerFileInfo construction.

@pytest.mark.parametrize("loc, major, analyzer, expected", [
    (A, 3, PGEN, dict(fPyiFile=False, fPy3Grammar=True, fPGenAnalyzer=PGEN, fAstAnalyzer=None,
                      calls=["IsPyiLocation", "GetPythonMajorVersion"])),
    (A, 2, PGEN, dict(fPyiFile=False, fPy3Grammar=False, fPGenAnalyzer=PGEN, fAstAnalyzer=None,
                      calls=["IsPyiLocation", "GetPythonMajorVersion"])),
    (STUB, 2, PGEN, dict(fPyiFile=True, fPy3Grammar=True, fPGenAnalyzer=PGEN, fAstAnalyzer=None,
                         calls=["IsPyiLocation"])),
    (A, 3, OTHER, dict(fPyiFile=False, fPy3Grammar=True, fPGenAnalyzer=None, fAstAnalyzer=OTHER,
                       calls=["IsPyiLocation", "GetPythonMajorVersion"])),
    (A, 3, None, dict(fPyiFile=False, fPy3Grammar=True, fPGenAnalyzer=None, fAstAnalyzer=None,
                      calls=["IsPyiLocation", "GetPythonMajorVersion"])),
])
def test_construction(plain_mgr, loc, major, analyzer, expected):
    body_cache = rs.CRegionBodyCache()
    mgr = plain_mgr(fRegionBodyCache=body_cache)
    mgr.fInfoCache.fLocCache.major = major
    if loc is STUB:
        mgr.fPyiLogicalAnalyzer = analyzer
    else:
        mgr.fLogicalAnalyzer = analyzer
    incomplete = {"f"}
    info = rs._CPerFileInfo(loc, incomplete_scope_set=incomplete)
    fields = probe.perfile_fields(info)
    assert mgr.fInfoCache.fLocCache.calls == expected.pop("calls")
    for name, value in expected.items():
        assert fields[name] is value, name
    assert (info.fPyiFile, info.fPy3Grammar) == (expected["fPyiFile"], expected["fPy3Grammar"])
    assert info.fIncompleteScopeSet is incomplete
    assert fields == dict(fields, fLocation=loc, fInfoCache=mgr.fInfoCache,
                          fPrimaryScanName="primary", fRegionBodyCache=body_cache,
                          fSubScopeBody0={}, _fAnalysis=None, _fAttemptedToGetAnalysis=False,
                          _fConnectedToActiveLinenoSignal=False, _fActiveEditLineno=-1,
                          fMatchedDiskMTime=None, fEOLBlindChecksum=None)
    info.destroy()
    body_cache.destroy()


def test_python_sees_three_fields_read_only(plain_mgr):
    plain_mgr()
    info = rs._CPerFileInfo(A)
    assert info.fIncompleteScopeSet is None
    for name in ("fIncompleteScopeSet", "fPyiFile", "fPy3Grammar"):
        with pytest.raises(AttributeError):
            setattr(info, name, None)
    for name in ("fLocation", "fInfoCache", "fSubScopeBody0", "_fAnalysis"):
        assert not hasattr(info, name)


@pytest.mark.parametrize("fields, args, error, match", [
    ({}, (A, {}), TypeError, "Expected set, got dict"),
    ({}, (A, frozenset()), TypeError, "Expected set, got frozenset"),
    ({}, (A, type("S", (set,), {})()), TypeError, "Expected set, got S"),
    ({}, (A, None, None), TypeError, None),
    ({}, (), TypeError, None),
    (dict(fInfoCache=None), (A,), AttributeError, "fLocCache"),
    (dict(fInfoCache=object()), (A,), TypeError, "object to pysource.scoperec.CInfoCache"),
    (dict(fRegionBodyCache=object()), (A,), TypeError,
     "object to pysource.regionscan.CRegionBodyCache"),
])
def test_construction_errors(plain_mgr, fields, args, error, match):
    plain_mgr(**fields)
    with pytest.raises(error, match=match):
        rs._CPerFileInfo(*args)


def test_a_failed_step_keeps_the_fields_before_it(plain_mgr):
    plain_mgr()
    info = rs._CPerFileInfo.__new__(rs._CPerFileInfo)
    with pytest.raises(TypeError):
        info.__init__(A, [])
    fields = probe.perfile_fields(info)
    assert (fields["fLocation"], fields["fSubScopeBody0"], fields["_fActiveEditLineno"],
            fields["fIncompleteScopeSet"]) == (A, {}, -1, None)


def test_without_an_analysis_manager(monkeypatch):
    monkeypatch.setattr(manager, "_gAnalysisMgr", None)
    with pytest.raises(AttributeError, match="fInfoCache"):
        rs._CPerFileInfo(A)


# ---------------------------------------------------------------------------
# The analysis object and the line being edited.

@pytest.fixture
def counted_lookup(monkeypatch):
    """Replaces utils.GetAnalysisForLoc by one answering from `answers` (an exception
    is raised); returns the list of asked locations."""
    asked = []

    def install(*answers):
        queue = list(answers)

        def lookup(loc):
            asked.append(loc)
            answer = queue.pop(0) if len(queue) > 1 else queue[0]
            if isinstance(answer, Exception):
                raise answer
            return answer
        monkeypatch.setattr(utils, "GetAnalysisForLoc", lookup)
        return asked
    return install


class Ana:
    def __init__(self, lineno=5):
        from pysource import analysis
        self.real = analysis.CPySourceAnalysis(A)
        self.real.fActiveEditLineno = lineno


def test_get_analysis_asks_once_also_for_none(plain_mgr, counted_lookup):
    plain_mgr()
    asked = counted_lookup(None)
    info = rs._CPerFileInfo(A)
    assert [info.GetAnalysis(), probe.get_analysis(info), info.GetActiveEditLineno(),
            info.GetActiveEditLineno()] == [None, None, -1, -1]
    assert asked == [A]
    assert probe.perfile_fields(info)["_fConnectedToActiveLinenoSignal"] is False


def test_a_failed_lookup_is_asked_again(plain_mgr, counted_lookup):
    plain_mgr()
    ana = Ana().real
    asked = counted_lookup(LookupError("busy"), ana)
    info = rs._CPerFileInfo(A)
    with pytest.raises(LookupError):
        info.GetAnalysis()
    assert probe.perfile_fields(info)["_fAttemptedToGetAnalysis"] is False
    assert info.GetAnalysis() is ana and info.GetAnalysis() is ana and len(asked) == 2


def test_active_edit_line_follows_the_signal(plain_mgr, counted_lookup):
    plain_mgr()
    ana = Ana(lineno=5).real
    counted_lookup(ana)
    info = rs._CPerFileInfo(A)
    assert info.GetActiveEditLineno() == 5
    assert probe.perfile_fields(info)["_fConnectedToActiveLinenoSignal"] is True
    ana.SetActiveEditLineno(12)
    ana.fActiveEditLineno = 99  # not asked again
    assert info.GetActiveEditLineno() == 12 and probe.active_edit_lineno(info) == 12
    info.destroy()
    ana.SetActiveEditLineno(7)  # the connection ended with the per-file info
    assert probe.perfile_fields(info)["_fActiveEditLineno"] == 12


@pytest.mark.parametrize("lineno, error", [("3", TypeError), (2 ** 31, OverflowError),
                                           (1.5, TypeError)])
def test_line_change_handler_errors_keep_the_value(plain_mgr, lineno, error):
    plain_mgr()
    info = rs._CPerFileInfo(A)
    info._CB_ActiveEditLinenoChanged(None, 4)
    with pytest.raises(error):
        info._CB_ActiveEditLinenoChanged(None, lineno)
    with pytest.raises(error):
        probe.lineno_changed(info, None, lineno)
    assert probe.perfile_fields(info)["_fActiveEditLineno"] == 4


def test_a_failed_connection_is_tried_again(plain_mgr, counted_lookup):
    plain_mgr()
    ana = Ana().real
    del ana.fActiveEditLineno
    counted_lookup(ana)
    seen = []

    class Info(rs._CPerFileInfo):
        def _CB_ActiveEditLinenoChanged(self, ana, lineno):
            seen.append(lineno)
            super()._CB_ActiveEditLinenoChanged(ana, lineno)

    info = Info(A)
    with pytest.raises(AttributeError):
        info.GetActiveEditLineno()
    assert probe.perfile_fields(info)["_fConnectedToActiveLinenoSignal"] is False
    ana.fActiveEditLineno = 8
    assert info.GetActiveEditLineno() == 8
    ana.SetActiveEditLineno(9)
    assert info.GetActiveEditLineno() == 9 and seen == [9]


def test_per_file_overrides_are_reached_natively(plain_mgr, counted_lookup):
    plain_mgr()
    ana = Ana(lineno=3).real
    counted_lookup(LookupError("never asked"))
    calls = []

    class Info(rs._CPerFileInfo):
        def GetAnalysis(self):
            calls.append("GetAnalysis")
            return ana

        def _CB_ActiveEditLinenoChanged(self, ana, lineno):
            calls.append(("changed", lineno))
            super()._CB_ActiveEditLinenoChanged(ana, lineno + 100)

    info = Info(A)
    assert probe.get_analysis(info) is ana
    assert probe.active_edit_lineno(info) == 3
    ana.SetActiveEditLineno(4)
    probe.lineno_changed(info, ana, 5)
    assert calls == ["GetAnalysis", "GetAnalysis", ("changed", 4), ("changed", 5)]
    assert info.GetActiveEditLineno() == 105

    class Fixed(rs._CPerFileInfo):
        def GetActiveEditLineno(self):
            return 77

    assert probe.active_edit_lineno(Fixed(A)) == 77


def test_per_file_info_is_collected(plain_mgr, counted_lookup):
    plain_mgr()
    counted_lookup(Ana().real)
    info = rs._CPerFileInfo(A, set())
    info.GetActiveEditLineno()
    probe.perfile_fields(info)["fSubScopeBody0"][info] = info
    del info
    gc.collect()


# ---------------------------------------------------------------------------
# The scanners' scope-body cache.

def rows(body):
    return None if body is None else [line.fFirstLine for line in body]


def test_body_cache_construction():
    assert rs.CRegionBodyCache.kCacheSize == 500
    cache = rs.CRegionBodyCache()
    inner = cache._fScopeDependantCache
    assert type(inner) is scoperec.CScopeDependantCache
    assert (inner.fName, inner._fTrimCount, inner._fTrackIncompleteChanges) == (
        "_fScopeDependantCache", 500, False)
    with pytest.raises(TypeError):
        rs.CRegionBodyCache(3)

    class Small(rs.CRegionBodyCache):
        kCacheSize = 3

    assert Small()._fScopeDependantCache._fTrimCount == 3
    cache.SetScopeBodyInCache(symrec.Scope(A, "f"), [])
    cache.destroy()
    assert cache.destroyed() and len(inner._fCache) == 0


@pytest.mark.parametrize("name, with_comments, without", [
    ("", [0, 5, 6], [0, 6]),
    ("A|0|", [1, 2, 4], [2, 4]),
    ("A|0|.f|0|", [3], [3]),
    ("B|0|", None, None),
    ("A|0|.g|0|", None, None),
])
def test_get_body(env, name, with_comments, without):
    mgr, write = env
    scope = symrec.Scope(write("m.py", SOURCE), name)
    cache = mgr.fRegionBodyCache
    assert cache.GetBody(scope, create=False) is None
    body = cache.GetBody(scope)
    assert rows(body) == with_comments
    assert rows(cache.GetBody(scope, include_comments=False)) == without
    if body is None:
        assert cache._fScopeDependantCache.LookupInCache(scope)[0] is None
        return
    again = cache.GetBody(scope, False, False)
    assert again is not cache.GetBody(scope, False) and rows(again) == without
    assert cache.GetBody(scope, create=False) is body and probe.get_body(cache, scope) is body
    assert rows(body) == with_comments  # stripping left the cached body whole


def test_a_changed_scope_is_found_again(env):
    mgr, write = env
    scope = symrec.Scope(write("m.py", SOURCE), "A|0|")
    cache = mgr.fRegionBodyCache
    body = cache.GetBody(scope)
    ana = utils.GetAnalysisForLoc(scope.loc)
    ana.ScopeLogicalsModified({"A"})
    assert cache.GetBody(scope, create=False) is None
    assert cache.GetBody(scope) is not body and rows(cache.GetBody(scope)) == rows(body)


def test_edited_file_gives_the_new_body(env):
    mgr, write = env
    loc = write("m.py", SOURCE)
    scope = symrec.Scope(loc, "A|0|.f|0|")
    cache = mgr.fRegionBodyCache
    assert rows(cache.GetBody(scope)) == [3]
    write("m.py", "# new\n" + SOURCE.replace("x = 1\n", "x = 1\n        w = 0\n"))
    utils.GetAnalysisForLoc(loc).UpdateFromCache()  # the whole file changed
    assert rows(cache.GetBody(scope)) == [4, 5]


@pytest.mark.parametrize("spoil", ["no analysis", "not current", "no definition", "index below",
                                   "index past", "another line"])
def test_bodies_that_cannot_be_found(env, monkeypatch, spoil):
    mgr, write = env
    loc = write("m.py", SOURCE)
    ana = utils.GetAnalysisForLoc(loc)
    lines_cache = ana.fLogicalCache
    if spoil == "no analysis":
        monkeypatch.setattr(mgr.fCacheMgr, "GetAnalysis", lambda loc: None)
    elif spoil == "not current":
        monkeypatch.setattr(ana, "UpdateFromCache", lambda: False)
    elif spoil == "no definition":
        monkeypatch.setattr(ana, "_GetScopeDefForFullName", lambda name: None)
    else:
        index = {"index below": -1, "index past": 7, "another line": 6}[spoil]
        monkeypatch.setattr(lines_cache, "_IndexForLineno", lambda lineno: index)
    scope = symrec.Scope(loc, "A|0|")
    cache = mgr.fRegionBodyCache
    assert cache.GetBody(scope) is None and probe.find_scope(cache, scope) is None
    assert cache._fScopeDependantCache.LookupInCache(scope)[0] is None


def test_a_definition_that_is_no_scope_raises(env, monkeypatch):
    mgr, write = env
    loc = write("m.py", SOURCE)
    ana = utils.GetAnalysisForLoc(loc)
    ana.UpdateFromCache()
    monkeypatch.setattr(ana, "_GetScopeDefForFullName",
                        lambda name: ana.fLogicalCache._fLogicalList[6])
    with pytest.raises(ValueError, match=r"Logical at \[6\] does not start scope: "):
        mgr.fRegionBodyCache.GetBody(symrec.Scope(loc, "A|0|"))


def test_strip_comments():
    from scopenames import fresh
    lines = fresh("# a\nx = 1  # b\n    # c\ny: int = 0\n")
    cache = rs.CRegionBodyCache()
    assert rows(cache._StripComments(lines)) == [1, 3]
    assert rows(probe.strip_comments(cache, tuple(lines))) == [1, 3]
    with pytest.raises(AttributeError):
        cache._StripComments([object()])
    with pytest.raises(TypeError):
        cache._StripComments(3)


def test_body_cache_overrides_are_reached_natively(env):
    mgr, write = env
    scope = symrec.Scope(write("m.py", SOURCE), "A|0|")
    calls = []

    class Cache(rs.CRegionBodyCache):
        def _FindScope(self, scope):
            calls.append("_FindScope")
            return super()._FindScope(scope)

        def SetScopeBodyInCache(self, scope, body):
            calls.append(("Set", len(body)))
            super().SetScopeBodyInCache(scope, body + body[:1])

        def _StripComments(self, logical_list):
            calls.append("_StripComments")
            return ["stripped"]

    cache = Cache()
    assert probe.get_body(cache, scope, False, True) == ["stripped"]
    assert rows(probe.get_body(cache, scope)) == [1, 2, 4, 1]
    assert calls == ["_FindScope", ("Set", 3), "_StripComments"]
    probe.set_body(cache, scope, ["other"])
    assert cache.GetBody(scope) == ["other", "other"] and calls[-1] == ("Set", 1)

    class Answering(rs.CRegionBodyCache):
        def GetBody(self, scope, include_comments=True, create=True):
            return [scope, include_comments, create]

    assert probe.get_body(Answering(), scope) == [scope, True, True]
    assert probe.get_body(Answering(), scope, 0, 0) == [scope, False, False]
    cache.destroy()


def test_no_leak_over_per_file_info_and_bodies(env):
    mgr, write = env
    loc = write("m.py", SOURCE)
    cache = mgr.fRegionBodyCache
    ana = utils.GetAnalysisForLoc(loc)
    scopes = [symrec.Scope(loc, name) for name in ("", "A|0|", "A|0|.f|0|", "B|0|")]

    def workload():
        info = rs._CPerFileInfo(loc, set())
        info.GetActiveEditLineno()
        ana.SetActiveEditLineno(3)
        for scope in scopes:
            cache.GetBody(scope)
            cache.GetBody(scope, False)
        ana.ScopeLogicalsModified({"A", ""})
        with pytest.raises(TypeError):
            rs._CPerFileInfo(loc, {})
        info.destroy()
    if leakcheck.counts_references(rs):
        assert leakcheck.reference_growth(workload, 300) < 100
    else:
        assert leakcheck.memory_growth(workload, 200) < 8 * 1024


# ---------------------------------------------------------------------------
# The stand-ins.

def test_file_logical_line_cache(tmp_path):
    from pysource import filestmtlinecache
    path = tmp_path / "m.py"
    loc = location.CreateFromPath(str(path))
    cache = filestmtlinecache.CFileStmtLineCache(loc)
    seen = []
    cache.connect("modified", lambda c, delta: seen.append((len(delta.added), len(delta.removed))))
    assert (cache.Update(), cache.fMatchedDiskMTime, cache._fLogicalList, seen) == (
        False, 0.0, [], [])
    path.write_bytes(SOURCE.replace("\n", "\r\n").encode())
    assert cache.Update() and seen == [(7, 0)]
    crlf = cache.GetEOLBlindChecksum()
    assert cache.fMatchedDiskMTime == path.stat().st_mtime
    assert [l.fScopeName for l in cache._fLogicalList][2:4] == ["A|0|", "A|0|.f|0|"]
    assert cache._IndexForLineno(3) == 3 and cache.Update() and len(seen) == 1
    path.write_text(SOURCE)
    assert cache.Update() and seen[-1] == (7, 7) and cache.GetEOLBlindChecksum() == crlf
    cache.destroy()


def test_manager_stand_in(env):
    mgr, write = env
    loc = write("m.pyi", "x: int\n")
    assert isinstance(mgr.fLogicalAnalyzer, treeprobe.CPGenAnalyzer)
    assert mgr.fPyiLogicalAnalyzer is not mgr.fLogicalAnalyzer
    assert type(mgr.fRegionBodyCache) is rs.CRegionBodyCache
    assert mgr.fScanPlanner.fIdlePriority == 300 and mgr.fPrimaryScanName == ":primary"
    ana = mgr.fCacheMgr.GetAnalysis(loc)
    assert utils.GetAnalysisForLoc(loc) is ana and not ana.fEthereal
    assert utils.GetAnalysisForLoc(location.CreateFromPath("/nowhere/x.py")) is None
    assert ana.UpdateFromCache() and ana._GetScopeDefForFullName("x") is None
    info = rs._CPerFileInfo(loc)
    assert (info.fPyiFile, probe.perfile_fields(info)["fPGenAnalyzer"]) == (
        True, mgr.fPyiLogicalAnalyzer)
    helper = manager.CreateAnalysisMgr(mgr.fAnalysisFactory, helper_process=True)
    assert helper.fCacheMgr is None and utils.GetAnalysisForLoc(loc) is None
    helper.Destroy()


def line_facts(lines):
    return [(l.fFirstLine, l.fLineCount, l.fType, l.fScopeName, l.fToks, l.fTokTypes,
             l.fPositions, l.fLineText) for l in lines]


# Texts whose reading a step boundary could change: a logical line across many
# physical lines, comments before a dedent (named by the line after them), line ends of
# every kind, an unfinished string, bytes that are no UTF-8 and text the tokenizer
# refuses.
SLICED_TEXTS = {
    "scopes": SOURCE * 6,
    "long logical": "x = [\n" + "  1,\n" * 40 + "]\nclass B:\n    pass\n",
    "comments at a dedent": "class A:\n    def f(self):\n        pass\n" + "    # c\n" * 9
                            + "# d\n" * 9 + "    def g(self):\n        pass\nz = 1\n",
    "crlf and cr": SOURCE.replace("\n", "\r\n") + "a = 1\rb = 2\r",
    # Carriage returns wherever a step of the checksum may end.
    "runs of carriage returns": "a = 12345\r\n" * 12 + "b = 2\r\r\n" * 9 + "\r" * 30,
    "no final newline": SOURCE + "w = 4",
    "unfinished string": "a = 1\nb = '''never\nended\n" * 3,
    "not utf-8": "a = 'caf\xe9'\n" * 8,
    "refused": "a = 1\n" * 8 + "b = '\0'\n" + "c = 1\n" * 8,
    "empty": "",
    # A line a continuation hands back at the end of a step (each pair is one step).
    "handed back": "x = (\ndef f(): pass\n" * 6 + "y = 1\n",
    # Physical lines longer than a step, read over several, some past the token count
    # at which a line is read in its reduced form, which is then found in steps too.
    "long list literal": "A = 1\nX = [" + ", ".join(["1"] * 6_000) + "]\nB = 2\n",
    "string concatenation": "S = (" + " ".join(["'ab'", '"c"', "b'd'"] * 4_000) + ")\n",
    "nested brackets": "N = f(" + "[{(" * 30 + "1" + ")}]" * 30 + ", g[2:3]" * 2_000 + ")\n",
    "backslashes": "Z = 1 + \\\n" + "    2 + \\\n" * 3_000 + "    3\n",
    "a line ending inside a string": "U = 'abc" + "d" * 200 + "\nV = [1, 'e" + "f" * 99 + "\n",
    "a string across lines": "W = [1, '''" + "ab\n" * 50 + "''' + x, 2]\n",
    "ends inside a long string": "Q = 1\nR = '''" + "never ended " * 40,
}


# The most lines read and not yet named: each step's lines named at once, in small
# batches, and the stand-in's own batches.
@pytest.mark.parametrize("batch", [1, 8, None], ids=["each step", "batches of 8", "default"])
@pytest.mark.parametrize("text", SLICED_TEXTS.values(), ids=SLICED_TEXTS)
def test_a_read_in_slices_gives_the_lines_of_a_whole_read(tmp_path, monkeypatch, text, batch):
    from pysource import filestmtlinecache
    monkeypatch.setattr(filestmtlinecache, "kReadStepBytes", 20)
    if batch is not None:
        monkeypatch.setattr(filestmtlinecache, "kMaxNameBatch", batch)
    path = tmp_path / "m.py"
    path.write_bytes(text.encode("latin-1" if "\xe9" in text else "utf-8"))
    loc = location.CreateFromPath(str(path))
    whole = filestmtlinecache.CFileStmtLineCache(loc)
    sliced = filestmtlinecache.CFileStmtLineCache(loc)
    seen = []
    sliced.connect("modified", lambda c, delta: seen.append(len(delta.added)))
    assert whole.Update()
    calls, answer = 0, None
    while answer is None:
        # A deadline already passed: each call reads one step.
        answer = sliced.UpdateInSlices(0.0)
        calls += 1
    assert answer is True and sliced.fSlicedRead is None
    assert line_facts(sliced._fLogicalList) == line_facts(whole._fLogicalList)
    assert seen == ([len(whole._fLogicalList)] if whole._fLogicalList else [])
    assert (sliced.fMatchedDiskMTime, sliced.GetEOLBlindChecksum()) == (
        whole.fMatchedDiskMTime, whole.GetEOLBlindChecksum())
    assert calls > 1 or len(text) < 20
    # Read again, unchanged: answered at once, no signal.
    assert sliced.UpdateInSlices(0.0) is True and len(seen) <= 1
    whole.destroy()
    sliced.destroy()


# The rest of the data within one step: that step reads every line left and meets the
# end of the input, whether the rest is shorter than a step or as long, ends without a
# line feed, inside a bracket or inside a string, or is refused; a byte more, and the
# first step ends with the lines that end within it.  A step is 14 bytes here.
@pytest.mark.parametrize("rest, steps", [
    (b"a = 1\nb = 2\n", 1),
    (b"a = 1\nb = 222\n", 1),
    (b"a = 1\nb = 2222\n", 2),
    (b"a = 1\nb = 2", 1),
    (b"x = (\n1)\n", 1),
    (b"s = '''ab\n", 1),
    (b"a = '\0'\n", 1),
], ids=["shorter", "a step", "a byte more", "no final newline", "in a bracket",
        "in a string", "refused"])
def test_a_step_that_holds_the_rest_ends_the_reading(monkeypatch, rest, steps):
    from pysource import filestmtlinecache
    monkeypatch.setattr(filestmtlinecache, "kReadStepBytes", 14)
    read = filestmtlinecache.CSlicedRead(rest, rest)
    for _ in range(steps):
        assert not read._fReading.IsFinished()
        read.Step()
    assert read._fReading.IsFinished() and read.fPos == len(rest)
    while not read.Step():
        pass
    text = rest.decode()
    expected = [] if "\0" in text else filestmtlinecache.LogicalsNamed(text)
    assert line_facts(read.fLines) == line_facts(expected)


# The checksum is the MD5 of the text with every line end a line feed, whichever way
# the bytes were read: carriage returns only past the first steps (which hash their
# bytes in place), split between steps, or nowhere, and text that is not all ASCII.
EOL_TEXTS = {
    "line feeds": b"a = 1\n" * 9,
    "crlf late": b"a = 1\n" * 9 + b"b = 2\r\n" * 3,
    "cr late": b"a = 1\n" * 9 + b"b = 2\rc = 3\r",
    "crlf at a step's end": b"a = 123456789012345\r\n" * 4,
    "utf-8": "s = 'caf\xe9'\n".encode() * 9,
    "not utf-8": b"s = 'caf\xe9'\r\n" * 9,
}


@pytest.mark.parametrize("data", EOL_TEXTS.values(), ids=EOL_TEXTS)
def test_the_checksum_is_blind_to_line_ends(tmp_path, monkeypatch, data):
    import hashlib
    from pysource import filestmtlinecache
    monkeypatch.setattr(filestmtlinecache, "kReadStepBytes", 20)
    path = tmp_path / "m.py"
    path.write_bytes(data)
    expected = hashlib.md5(data.replace(b"\r\n", b"\n").replace(b"\r", b"\n")).hexdigest()
    loc = location.CreateFromPath(str(path))
    whole, sliced = (filestmtlinecache.CFileStmtLineCache(loc) for _ in range(2))
    assert whole.Update()
    while sliced.UpdateInSlices(0.0) is None:
        pass
    assert (whole.GetEOLBlindChecksum(), sliced.GetEOLBlindChecksum()) == (expected, expected)
    whole.destroy()
    sliced.destroy()


def test_each_slice_of_a_read_takes_one_step_of_bounded_size(tmp_path):
    # Many short lines, and one long line whose step is the line alone.
    from pysource import filestmtlinecache
    step = filestmtlinecache.kReadStepBytes
    long_line = "L = [" + ", ".join(["1"] * 100_000) + "]\n"
    text = "".join("x%d = %d\n" % (i, i) for i in range(60_000)) + long_line + "y = 1\n"
    path = tmp_path / "m.py"
    path.write_text(text)
    cache = filestmtlinecache.CFileStmtLineCache(location.CreateFromPath(str(path)))
    sizes, pos = [], 0
    while cache.UpdateInSlices(0.0) is None:
        sizes.append(cache.fSlicedRead[2].fPos - pos)
        pos = cache.fSlicedRead[2].fPos
    assert len(sizes) >= (len(text) - len(long_line)) // step
    assert max(sizes) == len(long_line)
    assert all(size <= step for size in sizes if size != len(long_line))
    assert len(cache._fLogicalList) == 60_002
    cache.destroy()
