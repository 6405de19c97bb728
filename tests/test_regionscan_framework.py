"""pysource.regionscan: the scan states, the scanner bases with their state line and
signal, the behaviour switches, the scan statistics and the module's load."""
import pytest

import _regionscan_probe as probe
from pysource import _quickget as qg
from pysource import regionscan as rs
from pysource import symrec

STATES = [("kReadyToScan", "ready-to-scan"), ("kWaitingForData", "waiting-for-data"),
          ("kFinishedScanning", "finished"), ("kTimedOut", "timed-out"),
          ("kScanAbandoned", "scan-abandoned")]


class Lines(list):
    def write(self, text):
        self.append(text)


def logger():
    log = qg.CLogger("rs")
    lines = Lines()
    log.SetOutputFile(lines)
    return log, lines


SCOPE = symrec.Scope("file:///w/m.py", "A.f")


def state_line(state):
    return (f"rs: Scan state changed to {state} for {SCOPE.loc!r} scope: {SCOPE.name!r}"
            " scan: 'primary'\n")


# ---------------------------------------------------------------------------
# Scan states.

@pytest.mark.parametrize("name, text", STATES)
def test_state_names(name, text):
    state = getattr(rs, name)
    assert type(state) is rs.CNamedConstant
    assert (repr(state), str(state), "%s" % state, state._fName) == (text, text, text, text)


def test_exported_states_are_the_module_objects():
    exported = probe.states()
    by_name = dict(zip(["kFinishedScanning", "kReadyToScan", "kScanAbandoned", "kTimedOut",
                        "kWaitingForData"], exported))
    for name, _ in STATES:
        assert by_name[name] is getattr(rs, name)
    assert len({id(s) for s in exported}) == 5


def test_named_constant():
    a, b = rs.CNamedConstant("x"), rs.CNamedConstant(name="x")
    assert a != b and hash(a) != hash(b) and repr(b) == "x"
    assert rs.CNamedConstant.__doc__ == (" Simple class for an object to be used as a singleton"
                                         " w/ a\n  __repr__() that returns a name ")
    with pytest.raises(TypeError):
        rs.CNamedConstant()
    with pytest.raises(TypeError):
        rs.CNamedConstant("x", "y")
    with pytest.raises(TypeError):
        repr(rs.CNamedConstant(3))


# ---------------------------------------------------------------------------
# Scanner bases.

def test_scanner_scan_is_abstract():
    scanner = rs.CScanner([])
    with pytest.raises(NotImplementedError) as info:
        scanner.Scan(1.0)
    assert str(info.value) == ""
    with pytest.raises(TypeError):
        scanner.Scan("soon")


def test_construction_writes_the_initial_state_line():
    log, lines = logger()
    scanner = rs._CScannerBase(SCOPE, "primary", log)
    assert lines == [state_line("ready-to-scan")]
    assert scanner.fScanState is rs.kReadyToScan
    assert (scanner._fScanCalled, scanner._fLog, scanner.fScope, scanner.fScanName) == (
        False, log, SCOPE, "primary")
    with pytest.raises(AttributeError):
        scanner.fScanState = rs.kTimedOut
    default = rs._CScannerBase(scope=SCOPE, scan_name=None, log=None)
    assert type(default._fLog) is qg.CLogger and default.fScanName is None


@pytest.mark.parametrize("args, error", [
    ((SCOPE, "primary"), TypeError),
    ((SCOPE, "primary", None, None), TypeError),
    ((SCOPE, "primary", "log"), TypeError),
    (("scope", "primary", None), TypeError),
    ((SCOPE, b"primary", None), TypeError),
    ((None, "primary", None), AttributeError),
])
def test_construction_errors(args, error):
    with pytest.raises(error):
        rs._CScannerBase(*args)


def test_set_scan_state_logs_then_stores_then_signals():
    log, lines = logger()
    scanner = rs._CScannerBase(SCOPE, "primary", log)
    seen = []
    scanner.connect("scan-state-changed",
                    lambda s: seen.append((s, s.fScanState, len(lines))))
    assert scanner._SetScanState(rs.kWaitingForData) is None
    assert seen == [(scanner, rs.kWaitingForData, 2)]
    assert lines[1] == state_line("waiting-for-data")
    scanner._SetScanState(rs.kWaitingForData)  # the same object: nothing happens
    assert len(seen) == 1 and len(lines) == 2
    probe.set_scan_state(scanner, rs.kScanAbandoned)
    assert scanner.fScanState is rs.kScanAbandoned and lines[2] == state_line("scan-abandoned")


def test_a_logger_without_output_writes_nothing_and_the_change_goes_on():
    log, lines = logger()
    scanner = rs._CScannerBase(SCOPE, "primary", log)
    seen = []
    scanner.connect("scan-state-changed", lambda s: seen.append(s.fScanState))
    log.SetOutputFile(None)
    scanner._SetScanState(rs.kWaitingForData)
    assert scanner.fScanState is rs.kWaitingForData and seen == [rs.kWaitingForData]
    log.SetOutputFile(lines)
    scanner._SetScanState(rs.kFinishedScanning)
    assert lines == [state_line("ready-to-scan"), state_line("finished")]
    assert seen == [rs.kWaitingForData, rs.kFinishedScanning]


def test_failing_log_leaves_the_state():
    class Broken:
        def write(self, text):
            raise OSError("disk full")

    log = qg.CLogger("rs")
    scanner = rs._CScannerBase(SCOPE, "primary", log)
    log.SetOutputFile(Broken())
    with pytest.raises(OSError):
        scanner._SetScanState(rs.kFinishedScanning)
    assert scanner.fScanState is rs.kReadyToScan


def test_python_overrides_are_reached_through_the_table():
    calls = []

    class Scanner(rs._CScannerBase):
        def Scan(self, end_time):
            calls.append(("Scan", end_time))
            self._SetScanState(rs.kFinishedScanning)
            return self.fScanState

        def _SetScanState(self, state):
            calls.append(("state", state))
            super()._SetScanState(state)

    scanner = Scanner(SCOPE, "primary", None)
    assert probe.scan(scanner, 2) is rs.kFinishedScanning
    assert calls == [("Scan", 2.0), ("state", rs.kFinishedScanning)]
    probe.set_scan_state(scanner, rs.kScanAbandoned)
    assert calls[-1] == ("state", rs.kScanAbandoned) and scanner.fScanState is rs.kScanAbandoned
    with pytest.raises(NotImplementedError):
        probe.scan(rs._CScannerBase(SCOPE, "primary", None), 1.0)


def test_scanner_base_doc_and_destroy():
    assert rs._CScannerBase.__doc__.splitlines()[2] == ""
    assert rs._CScannerBase.__doc__.endswith("  returned.\n  ")
    scanner = rs._CScannerBase(SCOPE, "primary", None)
    scanner.destroy()
    assert scanner.destroyed()


# ---------------------------------------------------------------------------
# Switches and statistics.

@pytest.mark.parametrize("setter", ["SetSpecializeGenericsFromArgs",
                                    "SetLazyCalledArgEvaluation"])
def test_switches_return_the_prior_value(setter):
    set_switch = getattr(rs, setter)
    original = set_switch(True)
    try:
        assert set_switch(enable=0) is True
        assert set_switch([1]) is False
        assert set_switch("") is True

        class Bad:
            def __bool__(self):
                raise ValueError("no truth")

        with pytest.raises(ValueError):
            set_switch(Bad())
        assert set_switch(True) is False
        with pytest.raises(TypeError):
            set_switch()
    finally:
        set_switch(original)


def test_scan_statistics():
    stats = {}
    rs._DbgSetScanStats(stats)
    try:
        seen = set()
        rs._DbgCountScanEvent("arg-name", seen, "x")
        rs._DbgCountScanEvent("arg-name", seen, "x")
        rs._DbgCountScanHit("called-arg-resolve")
        assert stats == {("scan-dup", "arg-name"): 2, ("scan-dup", "arg-name-dup"): 1,
                         ("scan-dup", "called-arg-resolve"): 1}
        assert seen == {"x"}
    finally:
        rs._DbgSetScanStats(None)
    with pytest.raises(AttributeError):
        rs._DbgCountScanHit("called-arg-resolve")
    with pytest.raises(AttributeError):
        rs._DbgCountScanEvent("arg-name", set(), "x")


# ---------------------------------------------------------------------------
# Loading.

def test_module_contents():
    assert rs.CRegionBodyCache.kCacheSize == 500
    names = ["CScanner", "_CScopeStackItem", "CRegionBodyCache", "_CPerFileInfo",
             "_CScannerBase", "CSingleScopePrimaryScanner", "_CScopeBodyFinder",
             "CWholeFilePrimaryScanner", "_CSharedObjectsForSecondaryScanners",
             "CSingleScopeSecondaryScanner", "CWholeFileSecondaryScanner"]
    for name in names:
        assert isinstance(getattr(rs, name), type), name
    for name in ["CSingleScopePrimaryScanner", "CWholeFilePrimaryScanner",
                 "CSingleScopeSecondaryScanner", "CWholeFileSecondaryScanner"]:
        assert issubclass(getattr(rs, name), rs._CScannerBase)
    assert rs._CScannerBase.__mro__[1] is rs.CScanner


@pytest.mark.parametrize("module, entry", [
    ("pysource.symrec", "GetInstanceNameForClass"),
    ("pysource._quickget", "GetTokenType"),
    ("pysource.textkit", "Utf8Concat5"),
    ("pysource.srccodetools", "ParseDefArgs"),
    ("pysource.symrec", "FullyScopedForScopeName"),
    ("pysource.treeprobe", "__FinishedWithNode"),
    ("pysource.scoperec", "MergeScopeRecSeq"),
    ("pysource.deduceiterators", "kExhaustedIterValue"),
    ("pysource.deducectx", "_gUnusedInferContextImpl"),
    ("pysource.deducectx", "kMaxInferenceTime"),
    ("pysource.regionbodycache", None),
    ("pysource.deduceengine", None),
    ("pysource.deduceddetails", None),
])
def test_import_fails_on_a_missing_binding(fresh, module, entry):
    if entry:
        prepare = f"import {module} as m; del m.__c_api__[{entry!r}]"
    else:
        prepare = f"import sys; sys.modules[{module!r}] = None"
    result = fresh(f"{prepare}\n"
                   "try:\n"
                   "    import pysource.regionscan\n"
                   "except Exception as e:\n"
                   "    print('failed', isinstance(e, ImportError))\n"
                   "import sys; print('pysource.regionscan' in sys.modules)\n")
    assert result.stdout.split() == ["failed", "True", "False"], result.stderr

