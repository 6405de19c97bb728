"""pysource.regionscan: the whole-file primary scanner, from a file's logical lines to
the records of all its scopes in the scope facts cache, over a cache that keeps what it
is given."""
import pytest

import leakcheck

from regionscan_support import FileCache, OneCall, env  # noqa: F401  (a fixture)
from pysource import _quickget, regionscan as rs, stmtlinecache
from zirkbase import location

NEVER = 1e300
PAST = 0.0


@pytest.fixture
def cache(env):
    mgr = env[0]
    mgr.fInfoCache = FileCache(mgr.fLocCache)
    return mgr.fInfoCache


def names(cache):
    return [rec.key.for_scope.name for rec, _ in cache.added]


def kinds(cache):
    return [c[0] for c in cache.calls]


TEXT = ("import os\n"
        "class A:\n"
        "    def m(self):\n"
        "        self.x = 1\n"
        "    def n(self):\n"
        "        def inner():\n"
        "            pass\n"
        "class A:\n"
        "    def m(self):\n"
        "        self.y = 2\n"
        "def f():\n"
        "    pass\n")


def test_whole_file_scan_saves_every_scope_children_first(env, cache):
    loc = env[1]("m.py", TEXT)
    incomplete = set()
    s = rs.CWholeFilePrimaryScanner(loc, "primary", incomplete)
    assert s.fScope.name == "*" and s.GetMatchedDiskMTime() is None
    assert s.Scan(NEVER) is rs.kFinishedScanning
    saved = names(cache)
    assert saved == ["A|0|.m|0|", "A|0|.n|0|.inner|0|", "A|0|.n|0|", "A|0|", "A|0|:",
                     "A|1|.m|0|", "A|1|", "A|1|:", "f|0|", ""]
    assert all(w for _, w in cache.added)
    assert kinds(cache) == ["checksum", "done", "write"]
    assert cache.calls[1] == ("done", loc, "primary", True, s.GetMatchedDiskMTime())
    assert cache.calls[2] == ("write", [loc], None)
    assert s._fAllScopeNames >= set(saved) and incomplete == set()
    assert s.Scan(NEVER) is rs.kFinishedScanning and len(cache.added) == len(saved)
    s.destroy()
    assert s.fPerFileInfo.destroyed()


class Lines(list):
    def write(self, text):
        self.append(text)


def test_each_scope_scanner_writes_its_states_to_the_whole_file_scanners_log(env, cache):
    log = _quickget.CLogger("rs")
    lines = Lines()
    log.SetOutputFile(lines)
    loc = env[1]("m.py", TEXT)
    s = rs.CWholeFilePrimaryScanner(loc, "primary", log=log)
    assert s.Scan(NEVER) is rs.kFinishedScanning
    # The scopes' scanners run the manager's primary scan; the class instances' records
    # are made without one.
    scanned = [name for name in names(cache) if not name.endswith(":")]
    assert len(scanned) == 8
    for name in scanned:
        ready, finished = (f"rs: Scan state changed to {state} for {loc!r} scope: {name!r}"
                           f" scan: {env[0].fPrimaryScanName!r}\n"
                           for state in ("ready-to-scan", "finished"))
        assert lines.index(ready) < lines.index(finished)
    s.destroy()


def test_the_analysis_dropped_by_the_log_while_a_scope_s_scanner_is_made(env, cache):
    # The scope scanner's first state goes to the log before it keeps the analysis: a
    # log that drops every other holder of the analysis then must not leave it freed.
    import gc
    loc = env[1]("m.py", "def f():\n    pass\n")
    env[0].fCacheMgr.GetAnalysis(loc, create=True)
    log = _quickget.CLogger("rs")

    class Out:
        done = False

        def write(self, text):
            if not self.done and "ready-to-scan" in text and "'f|0|'" in text:
                self.done = True
                s.destroy()
                s.__init__(loc, "primary", log=log)
                env[0].fCacheMgr._fAnalyses.clear()

    log.SetOutputFile(Out())
    s = rs.CWholeFilePrimaryScanner(loc, "primary", log=log)
    with pytest.raises(AttributeError):
        s.Scan(NEVER)
    gc.collect()
    s.destroy()


def test_methods_go_to_the_right_one_of_two_classes_named_alike(env, cache):
    loc = env[1]("m.py", TEXT)
    s = rs.CWholeFilePrimaryScanner(loc, "primary")
    assert s.Scan(NEVER) is rs.kFinishedScanning
    inst = [rec for rec, _ in cache.added if rec.key.for_scope.IsInstance()]
    assert len(inst) == 2
    by_cls = {rec.key.for_scope.name: rec for rec in inst}
    assert set(by_cls["A|0|:"].type_equivs) >= {"m", "n"}
    assert "m" in by_cls["A|1|:"].type_equivs and "n" not in by_cls["A|1|:"].type_equivs


def test_a_class_without_methods_gets_an_instance_record(env, cache):
    s = rs.CWholeFilePrimaryScanner(env[1]("m.py", "class C:\n    z = 1\n"), "primary")
    assert s.Scan(NEVER) is rs.kFinishedScanning
    assert any(rec.key.for_scope.IsInstance() for rec, _ in cache.added)


def test_empty_file_finishes_in_one_call(env, cache):
    s = rs.CWholeFilePrimaryScanner(env[1]("m.py", ""), "primary")
    assert s.Scan(NEVER) is rs.kFinishedScanning
    assert names(cache) == [""] and kinds(cache) == ["checksum", "done", "write"]


def test_tiny_slices_give_the_same_records(env, cache):
    loc = env[1]("m.py", TEXT)
    whole = rs.CWholeFilePrimaryScanner(loc, "primary")
    assert whole.Scan(NEVER) is rs.kFinishedScanning
    expected = [(rec.key.for_scope.name, rec.type_equivs) for rec, _ in cache.added]
    del cache.added[:]
    s = rs.CWholeFilePrimaryScanner(loc, "primary")
    states = []
    for _ in range(100000):
        # A slice ends at the first clock reading, so each does one step or so.
        st = s.Scan(_quickget.GetNowTime() + 1e-4)
        states.append(st)
        if st is not rs.kTimedOut:
            break
    assert st is rs.kFinishedScanning
    assert [(rec.key.for_scope.name, rec.type_equivs) for rec, _ in cache.added] == expected


def test_discarded_record_keeps_the_file_not_done(env, cache):
    cache.answer = 0
    incomplete = set()
    s = rs.CWholeFilePrimaryScanner(env[1]("m.py", "x = 1\n"), "primary", incomplete)
    assert s.Scan(NEVER) is rs.kFinishedScanning
    assert "" in incomplete and kinds(cache) == ["checksum", "write"]


def test_missing_local_file_is_abandoned(env, cache, tmp_path):
    incomplete = set()
    loc = location.CreateFromPath(str(tmp_path / "gone.py"))
    s = rs.CWholeFilePrimaryScanner(loc, "primary", incomplete)
    assert s.Scan(NEVER) is rs.kScanAbandoned
    assert s.fScanAbandoned and incomplete == {"*"} and cache.added == [] and cache.calls == []
    s.AbandonScan()
    assert incomplete == {"*"}


def test_an_open_file_uses_its_analysis_and_ethereal_abandons(env, cache):
    mgr, write = env
    loc = write("m.py", "x = 1\nclass C:\n    pass\n")
    ana = mgr.fCacheMgr.GetAnalysis(loc, create=True)
    s = rs.CWholeFilePrimaryScanner(loc, "primary")
    assert s.Scan(PAST) is rs.kTimedOut
    assert s._CWholeFilePrimaryScanner__fAnalysis is ana
    assert s._CWholeFilePrimaryScanner__fLogicalCache is ana.fLogicalCache
    assert not s._CWholeFilePrimaryScanner__fDestroyLogicalCache
    ana.Etherealize()
    assert s.Scan(NEVER) is rs.kScanAbandoned and cache.calls == []
    done = rs.CWholeFilePrimaryScanner(loc, "primary")
    assert done.Scan(NEVER) is rs.kFinishedScanning
    ana.fEthereal = False
    ana.Etherealize()
    assert done.fScanState is rs.kFinishedScanning  # a finished scan stays finished
    done.destroy()
    ana.Etherealize()  # the handler went with the scanner


def test_ethereal_analysis_is_ignored(env, cache):
    mgr, write = env
    loc = write("m.py", "x = 1\n")
    ana = mgr.fCacheMgr.GetAnalysis(loc, create=True)
    ana.fEthereal = True
    s = rs.CWholeFilePrimaryScanner(loc, "primary")
    assert s.Scan(NEVER) is rs.kFinishedScanning
    assert s._CWholeFilePrimaryScanner__fAnalysis is None
    assert s._CWholeFilePrimaryScanner__fLogicalCache is None  # saved and destroyed


def remote_loc():
    return location.CreateFromName("remote://host/m.py") if hasattr(
        location, "CreateFromName") else location.CResourceLocation("remote://host/m.py")


def test_remote_location_waits_for_data(env, cache):
    loc = remote_loc()
    assert not isinstance(loc, location.CLocalFileLocation)
    s = rs.CWholeFilePrimaryScanner(loc, "primary")
    assert s.Scan(NEVER) is rs.kWaitingForData
    source = s._CWholeFilePrimaryScanner__fLogicalCache
    assert isinstance(source, stmtlinecache.CStmtLineCache)
    assert s.Scan(NEVER) is rs.kWaitingForData
    words = source.fSavedWords
    source.Deliver("x = 1\n", 5.0)
    assert s.fScanState is rs.kReadyToScan and s.GetMatchedDiskMTime() == 5.0
    assert s.Scan(NEVER) is rs.kFinishedScanning
    assert names(cache) == [""] and words == [()] and source.destroyed()


@pytest.mark.parametrize("second", [(6.0, "x = 1\n"), (5.0, "y = 2\n")])
def test_a_change_during_the_scan_abandons_it(env, cache, second):
    loc = remote_loc()
    incomplete = set()
    s = rs.CWholeFilePrimaryScanner(loc, "primary", incomplete)
    assert s.Scan(NEVER) is rs.kWaitingForData
    source = s._CWholeFilePrimaryScanner__fLogicalCache
    source.Deliver("x = 1\nclass C:\n    pass\n", 5.0)
    assert s.Scan(PAST) is rs.kTimedOut
    source.Deliver(second[1], second[0])
    assert s.fScanState is rs.kScanAbandoned and incomplete == {"*"}
    assert s.Scan(NEVER) is rs.kScanAbandoned and cache.calls == []


def test_helper_process_reads_files_itself(env, cache, monkeypatch):
    mgr, write = env
    loc = write("m.py", "x = 1\n")
    monkeypatch.setattr(mgr, "fCacheMgr", None)
    s = rs.CWholeFilePrimaryScanner(loc, "primary")
    assert s.Scan(NEVER) is rs.kFinishedScanning
    assert s._CWholeFilePrimaryScanner__fAnalysis is None


def test_is_scope_def_for_cls_name_and_overrides(env, cache):
    class Traced(rs.CWholeFilePrimaryScanner):
        seen = []

        def _ScanSingleStackItem(self, item, end_time):
            self.seen.append(item.scope_name)
            return super()._ScanSingleStackItem(item, end_time)

    s = Traced(env[1]("m.py", TEXT), "primary")
    assert s.Scan(NEVER) is rs.kFinishedScanning
    assert Traced.seen[-1] == "" and "A|0|.m|0|" in Traced.seen
    with pytest.raises(TypeError):
        rs.CWholeFilePrimaryScanner()
    with pytest.raises(TypeError):
        s.Scan("soon")
    assert s._IsScopeDefForClsName(None, "A") is False


def test_a_delivered_buffer_scans_like_the_file(env, cache):
    s = rs.CWholeFilePrimaryScanner(env[1]("m.py", TEXT), "primary")
    assert s.Scan(NEVER) is rs.kFinishedScanning
    from_file = names(cache)
    del cache.added[:]
    s = rs.CWholeFilePrimaryScanner(remote_loc(), "primary")
    assert s.Scan(NEVER) is rs.kWaitingForData
    s._CWholeFilePrimaryScanner__fLogicalCache.Deliver(TEXT, 5.0)
    assert s.Scan(NEVER) is rs.kFinishedScanning and names(cache) == from_file


def test_no_leaks(env, cache):
    # Whole scans, tiny slices, a missing file, a delivered buffer and an abandoned
    # scan, each round.
    mgr, write = env
    loc = write("m.py", TEXT)
    gone = location.CreateFromPath(str(location.PathOf(loc)) + ".gone")
    remote = remote_loc()

    def workload():
        s = rs.CWholeFilePrimaryScanner(loc, "primary", set())
        s.Scan(NEVER)
        s.destroy()
        s = rs.CWholeFilePrimaryScanner(loc, "primary")
        while s.Scan(_quickget.GetNowTime() + 1e-4) is rs.kTimedOut:
            pass
        s.destroy()
        rs.CWholeFilePrimaryScanner(gone, "primary").Scan(NEVER)
        s = rs.CWholeFilePrimaryScanner(remote, "primary", set())
        s.Scan(NEVER)
        source = s._CWholeFilePrimaryScanner__fLogicalCache
        source.Deliver(TEXT, 5.0)
        s.Scan(PAST)
        source.Deliver("x = 1\n", 6.0)
        assert s.fScanState is rs.kScanAbandoned
        s.destroy()
        source.destroy()
        del cache.added[:], cache.calls[:]

    if leakcheck.counts_references(rs):
        assert leakcheck.reference_growth(workload, 200) < 100
    else:
        # A leak of anything a round makes shows hundreds of KB over 200 rounds; a
        # one-off growth of the interpreter's own tables does not.
        assert leakcheck.memory_growth(workload, 200) < 32 * 1024


def test_a_deadline_passed_at_any_clock_reading_resumes_to_the_same_records(env, cache):
    # Every reading the scan makes follows one kind of step (the source made, a line
    # of the finder, a completed scope, a scope's own steps): each is tried as the
    # one that finds the deadline passed.
    from deducectx_support import StepClock, install_clock

    loc = env[1]("m.py", TEXT)
    clock = StepClock()
    restore = install_clock(clock)
    try:
        s = rs.CWholeFilePrimaryScanner(loc, "primary")
        assert s.Scan(1.0) is rs.kFinishedScanning
        expected = [(rec.key.for_scope.name, rec.type_equivs) for rec, _ in cache.added]
        readings = clock.reads
        assert readings > len(expected)
        for late in range(1, readings + 1):
            del cache.added[:], cache.calls[:]
            clock.late, clock.reads = late, 0
            s = rs.CWholeFilePrimaryScanner(loc, "primary")
            assert s.Scan(1.0) is rs.kTimedOut, late
            assert "done" not in kinds(cache)
            assert s.Scan(1.0) is rs.kFinishedScanning, late
            assert [(rec.key.for_scope.name, rec.type_equivs)
                    for rec, _ in cache.added] == expected, late
            assert kinds(cache) == ["checksum", "done", "write"]
            s.destroy()
    finally:
        restore()


def test_a_large_file_is_read_within_the_scan_slices(env, cache):
    # The file's lines are read a step per slice; the records are those of one call.
    text = TEXT + "".join("v%d = %d\n" % (i, i) for i in range(30_000)) + TEXT
    loc = env[1]("m.py", text)
    assert rs.CWholeFilePrimaryScanner(loc, "primary").Scan(NEVER) is rs.kFinishedScanning
    expected = [(rec.key.for_scope.name, rec.type_equivs) for rec, _ in cache.added]
    del cache.added[:], cache.calls[:]
    s = rs.CWholeFilePrimaryScanner(loc, "primary")
    assert s.Scan(PAST) is rs.kTimedOut
    reading, pos = 0, 0
    # Slices far shorter than a step of the read: each reads one step.
    while s.Scan(_quickget.GetNowTime() + 1e-5) is rs.kTimedOut:
        read = s._CWholeFilePrimaryScanner__fLogicalCache.fSlicedRead
        if read is not None:
            reading += 1
            assert read[2].fPos - pos <= 64 * 1024
            pos = read[2].fPos
    assert s.fScanState is rs.kFinishedScanning
    assert reading >= len(text) // (64 * 1024)
    assert [(rec.key.for_scope.name, rec.type_equivs) for rec, _ in cache.added] == expected


def scan_in_passed_slices(loc, limit=100_000):
    """A scan whose every slice starts past its deadline, to its end: the scanner and
    the number of calls it took."""
    s = rs.CWholeFilePrimaryScanner(loc, "primary")
    for calls in range(1, limit):
        if s.Scan(PAST) is not rs.kTimedOut:
            return s, calls
    pytest.fail("no end within %d slices" % limit)


@pytest.mark.parametrize("text", ["", "x = 1\n", TEXT, TEXT + "# the end\n"])
def test_slices_that_start_past_their_deadline_still_end(env, cache, text):
    # Each does one step at least, the last line included.
    loc = env[1]("m.py", text)
    assert rs.CWholeFilePrimaryScanner(loc, "primary").Scan(NEVER) is rs.kFinishedScanning
    expected = [(rec.key.for_scope.name, rec.type_equivs) for rec, _ in cache.added]
    del cache.added[:], cache.calls[:]
    s, calls = scan_in_passed_slices(loc)
    assert s.fScanState is rs.kFinishedScanning and calls < 20 * (text.count("\n") + 5)
    assert [(rec.key.for_scope.name, rec.type_equivs) for rec, _ in cache.added] == expected


@pytest.mark.parametrize("line", [
    "v%d = %d\n",           # names with entries and their set positions
    "v%d = w%d\n",          # used names without entries: their get positions left over
    "h%d: int = f(g%d)\n",  # hinted names, and names only used
])
def test_many_names_finalized_over_several_slices_give_the_records_of_one_call(env, cache, line):
    # More names than one finalization step takes, each step in a slice of its own.
    loc = env[1]("m.py", "".join(line % (i, i) for i in range(5_000)))
    assert rs.CWholeFilePrimaryScanner(loc, "primary").Scan(NEVER) is rs.kFinishedScanning
    expected = [(rec.key.for_scope.name, rec.type_equivs) for rec, _ in cache.added]
    del cache.added[:], cache.calls[:]
    s, _ = scan_in_passed_slices(loc)
    assert s.fScanState is rs.kFinishedScanning
    assert [(rec.key.for_scope.name, rec.type_equivs) for rec, _ in cache.added] == expected


def params(count):
    """`count` parameters whose texts need a blank after a name and after a colon, so a
    join cut anywhere between two of their tokens shows in the text."""
    return ", ".join("a%d: int = not x" % i for i in range(count))


LONG_DEFS = [
    "def f(%s):\n    pass\n",
    "class C:\n    @staticmethod\n    def m(%s) -> int:\n        pass\n",
    "async def f(%s):\n    # type: (...) -> str\n    pass\n",
    "class C(%s):\n    pass\n",
    "def f[T](%s) -> T:\n    return 1\n",
]


@pytest.mark.parametrize("text", LONG_DEFS)
def test_long_definition_lines_built_over_several_slices_give_the_records_of_one_call(
        env, cache, text):
    # Their info bytes, in the module's record and in their own, are made in steps.
    loc = env[1]("m.py", "x = 1\n" + text % params(3_000) + "y = 2\n")
    assert rs.CWholeFilePrimaryScanner(loc, "primary").Scan(NEVER) is rs.kFinishedScanning
    expected = [(rec.key.for_scope.name, rec.scope_ibytes, rec.type_equivs, rec.incomplete)
                for rec, _ in cache.added]
    del cache.added[:], cache.calls[:]
    s, _ = scan_in_passed_slices(loc)
    assert s.fScanState is rs.kFinishedScanning
    assert [(rec.key.for_scope.name, rec.scope_ibytes, rec.type_equivs, rec.incomplete)
            for rec, _ in cache.added] == expected
    # A scanner of a derived class makes each scope's bytes in one call.
    for rec, _ in cache.added:
        if not rec.key.for_scope.IsInstance():
            one = OneCall(rec.key.for_scope)
            assert one.Scan(NEVER) is rs.kFinishedScanning
            assert (one.fInfo.scope_ibytes, one.fInfo.type_equivs) == (rec.scope_ibytes,
                                                                         rec.type_equivs)
            one.destroy()


# Physical lines of many steps of the read, some past the token count at which a line is
# read in its reduced form, whose reduction is then found in steps too.
LONG_LINES = {
    "list literal": "X = [" + ", ".join(["1"] * 12_000) + "]\n",
    "string concatenation": "S = (" + " ".join(["'ab'", '"c"', "b'd'"] * 4_000) + ")\n",
    "nested brackets": "N = f(" + "[{(" * 30 + "1" + ")}]" * 30 + ", g[2:3]" * 2_000 + ")\n",
    "a call with keywords": "K = dict(" + ", ".join("k%d=[%d]" % (i, i) for i in range(3_000))
                            + ")\n",
    "targets": "t, (u, v) = " + " + ".join(["f(x).y"] * 3_000) + "\n",
    "backslashes": "Z = 1 + \\\n" + "    2 + \\\n" * 3_000 + "    3\n",
    "a line ending inside a string": "U = 'abc" + "d" * 3_000 + "\nV = [1, 'e\n",
    "in a class": "class C:\n    Z = (" + ", ".join(["1"] * 12_000) + ")\n    def m(self):\n"
                  "        self.w = [" + ", ".join(["2"] * 12_000) + "]\n",
    # Read whole, their texts made in steps of the read.
    "a definition of many parameters": "def f(" + ", ".join("a%d" % i for i in range(6_000))
                                       + "):\n    return a1\n",
    "annotated parameters": "def g(" + ", ".join("a%d: 'int' = %d" % (i, i) for i in range(2_000))
                            + ") -> 'str':\n    pass\n",
    "global names": "def h():\n    global " + ", ".join("n%d" % i for i in range(6_000)) + "\n",
}


@pytest.mark.parametrize("line", LONG_LINES.values(), ids=LONG_LINES)
def test_long_physical_lines_read_over_many_slices_give_the_records_of_one_read(
        env, cache, monkeypatch, line):
    from pysource import filestmtlinecache
    loc = env[1]("m.py", "a = 1\n" + line + "class D:\n    b = 2\n")
    with monkeypatch.context() as whole:
        # The file's lines read in one call.
        whole.delattr(filestmtlinecache.CFileStmtLineCache, "UpdateInSlices")
        assert rs.CWholeFilePrimaryScanner(loc, "primary").Scan(NEVER) is rs.kFinishedScanning
    expected = [(rec.key.for_scope.name, rec.scope_ibytes, rec.type_equivs, rec.incomplete)
                for rec, _ in cache.added]
    del cache.added[:], cache.calls[:]
    monkeypatch.setattr(filestmtlinecache, "kReadStepBytes", 256)
    s, calls = scan_in_passed_slices(loc)
    assert s.fScanState is rs.kFinishedScanning and calls > len(line) // 256
    assert [(rec.key.for_scope.name, rec.scope_ibytes, rec.type_equivs, rec.incomplete)
            for rec, _ in cache.added] == expected


def test_the_lines_of_a_large_file_are_freed_over_several_slices(env, cache):
    # Freeing the lines the scan read is cut into steps as well; the records are those
    # of one call.
    text = "".join("v%d = %d\n" % (i, i) for i in range(30_000))
    loc = env[1]("m.py", text)
    assert rs.CWholeFilePrimaryScanner(loc, "primary").Scan(NEVER) is rs.kFinishedScanning
    expected = [(rec.key.for_scope.name, rec.type_equivs) for rec, _ in cache.added]
    del cache.added[:], cache.calls[:]
    s = rs.CWholeFilePrimaryScanner(loc, "primary")
    lines, held = None, []
    while s.Scan(_quickget.GetNowTime() + 1e-5) is rs.kTimedOut:
        if lines is None:
            lines = s._CWholeFilePrimaryScanner__fLogicalCache._fLogicalList
        held.append(len(lines))
    assert s.fScanState is rs.kFinishedScanning and lines == []
    freed = [a - b for a, b in zip(held, held[1:]) if a > b]
    assert len(freed) >= 4 and max(freed) <= 30_000 // 4 and held[-1] > 0
    assert [(rec.key.for_scope.name, rec.type_equivs) for rec, _ in cache.added] == expected


def test_a_scope_finished_past_the_deadline_leaves_the_next_one_to_the_next_slice(env, cache):
    # A scope's last step can be long; the scope after it starts in a slice of its own.
    steps = []

    class Watched(rs.CWholeFilePrimaryScanner):
        def _ScanSingleStackItem(self, item, end_time):
            more = super()._ScanSingleStackItem(item, end_time)
            steps[-1].append(more)
            return more

    s = Watched(env[1]("m.py", "def f():\n    pass\ndef g():\n    pass\nclass C:\n    x = 1\n"),
                "primary")
    while not steps or steps[-1] != "end":
        steps.append([])
        if s.Scan(PAST) is not rs.kTimedOut:
            steps.append("end")
    finished = [call for call in steps[:-1] if False in call]
    assert len(finished) == len(cache.added) - 1  # (the class's instance record goes with it)
    assert all(call == [False] for call in finished), steps


def test_names_of_files_scanned_in_turn_stay_their_own(env, cache):
    # Each file's names come as bytes made afresh and freed after its scan: a later
    # file's names, made where an earlier file's lay, must not read as the earlier ones.
    def source(tag):
        return "".join(f"{tag}{i} = {i}\nclass K{tag}{i}:\n    v{tag}{i} = {tag}{i}\n"
                       for i in range(40))

    def scanned(name, text):
        del cache.added[:], cache.calls[:]
        s = rs.CWholeFilePrimaryScanner(env[1](name, text), "primary", set())
        assert s.Scan(NEVER) is rs.kFinishedScanning
        s.destroy()
        return {rec.key.for_scope.name: sorted(rec.type_equivs) for rec, _ in cache.added}

    first = {tag: scanned(f"{tag}.py", source(tag)) for tag in ("a", "b")}
    assert first["a"][""][:2] == ["Ka0", "Ka1"] and "vb3" in first["b"]["Kb3|0|"]
    for _ in range(3):
        for tag in ("a", "b"):
            assert scanned(f"{tag}.py", source(tag)) == first[tag]


def test_long_names_are_not_kept_after_their_scan(env, cache):
    # Repeated names are kept decoded between scans; a long one is not, so what a scan
    # of long names leaves held stays small.
    import gc
    import tracemalloc
    text = "".join("%s%d = 1\n" % ("n" * 100_000, i) for i in range(10))
    loc = env[1]("long.py", text)
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        s = rs.CWholeFilePrimaryScanner(loc, "primary", set())
        assert s.Scan(NEVER) is rs.kFinishedScanning
        s.destroy()
        del s, cache.added[:], cache.calls[:]
        env[0].fCacheMgr._fAnalyses.clear()
        gc.collect()
        held = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert held < 500_000, held
