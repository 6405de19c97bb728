"""The whole-file secondary scan cut into slices: whichever clock reading finds the
deadline passed (between two entries, inside an inference, between two scopes), the
scan resumes to the derived records of one uninterrupted scan."""
import pytest

import scannedfolder
from deducectx_support import StepClock, install_clock
from scancaches import ScanToEnd
from pysource import regionscan as rs, symrec

import projectscan

SOURCE = '''\
class C:
    count = 0
    def __init__(self, v):
        self.v = v
    def m(self, q):
        self.last = q
        return q

def h(p):
    return p

def caller():
    c = C([])
    c.m(2.0)
    h(1)
    h("s")
    h(c)
    C.count = 2.0
    c.w = "s"
    d = {}
    d["k"] = 1
'''


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    yield from scannedfolder.ScannedTree(tmp_path_factory, "slices", {"sm.py": SOURCE})


class CRecording(projectscan.CCountingCache):
    """The facts cache as the scanners reach it, keeping each stored derived record in
    a comparable form: (scanned scope, target scope, facts, instance facts), each
    fact's entries sorted, since a retried entry adds its facts a second time."""

    def __init__(self, cache):
        super().__init__(cache)
        self.fStored = []

    def _Stored(self, scanned_scope, scope_rec_list):
        super()._Stored(scanned_scope, scope_rec_list)
        for rec in scope_rec_list:
            self.fStored.append((scanned_scope.name, rec.key.for_scope.name,
                                 Facts(rec.type_equivs), Facts(rec.inst_type_equivs)))


def Facts(equivs):
    return sorted((name, sorted(symrec.NonNestedSplit(value, b";")))
                  for name, value in (equivs or {}).items())


def SecondaryScanner(folder):
    """A whole-file secondary scanner of the module whose bundle stores through a
    recording cache, and that cache."""
    recording = CRecording(folder.fCache)
    folder.fMgr.fInfoCache = recording
    try:
        s = rs.CWholeFileSecondaryScanner(folder.Loc("sm.py"), folder.fMgr.fDerivedScanName,
                                          None)
    finally:
        folder.fMgr.fInfoCache = folder.fCache
    return s, recording


@pytest.mark.parametrize("specialise", [False, True])
def test_a_deadline_passed_at_any_clock_reading_resumes_to_the_same_records(folder, specialise):
    was = rs.SetSpecializeGenericsFromArgs(specialise)
    try:
        Check(folder)
    finally:
        rs.SetSpecializeGenericsFromArgs(was)


def Check(folder):
    s, recording = SecondaryScanner(folder)
    try:
        assert ScanToEnd(s)
    finally:
        s.destroy()
    expected = sorted(recording.fStored)
    targets = {target for _, target, _, _ in expected}
    # Arguments, an instance attribute set from another scope and a class attribute.
    assert {"h|0|", "C|0|.m|0|", "C|0|:", "C|0|"} <= targets
    clock = StepClock()
    restore = install_clock(clock)
    try:
        s, recording = SecondaryScanner(folder)
        try:
            assert ScanToEnd(s)
        finally:
            s.destroy()
        readings = clock.reads
        assert readings > len(expected)
        cut = 0
        for late in range(1, readings + 1):
            clock.late, clock.reads = late, 0
            s, recording = SecondaryScanner(folder)
            try:
                # A reading that is no deadline test (a context's start) cuts nothing.
                cut += s.Scan(1.0) is rs.kTimedOut
                assert ScanToEnd(s), late
            finally:
                s.destroy()
            assert sorted(recording.fStored) == expected, late
        assert cut
    finally:
        restore()
