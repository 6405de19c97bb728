"""The secondary scan of a scanned module in the real facts cache: global and nonlocal
declarations give the engine the assignments made in the declaring function."""
import pytest

import resolveoracle
import scannedfolder
from pysource import regionscan as rs, symrec

SOURCE = '''\
def setup():
    global G
    G = 1

def outer():
    x = ""
    def inner():
        nonlocal x
        x = 2
    inner()
    return x

def by_param(p=""):
    def inner():
        nonlocal p
        p = 2.0

class K:
    y = 1.0
    def m(self):
        y = b""
        def n():
            nonlocal y
            y = 3
'''


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    yield from scannedfolder.ScannedTree(tmp_path_factory, "secondary", {"gm.py": SOURCE})


def classes(folder, scope_name, name):
    return {resolveoracle.RecordClassName(r) or resolveoracle.HintClassName(r)
            for r in folder.Resolve("gm.py", scope_name, name)}


CASES = [
    # (scope, name, before the secondary scan, after it)
    ("", "G", set(), {"int"}),
    ("outer", "x", {"str"}, {"str", "int"}),
    ("by_param", "p", {"str"}, {"str", "float"}),
    ("K.m", "y", {"bytes"}, {"bytes", "int"}),
    ("K", "y", {"float"}, {"float"}),
]


def test_declarations_reach_the_engine_after_the_secondary_scan(folder):
    before = [classes(folder, scope, name) for scope, name, _, _ in CASES]
    assert before == [expected for _, _, expected, _ in CASES]
    s = rs.CWholeFileSecondaryScanner(folder.Loc("gm.py"), folder.fMgr.fDerivedScanName, None)
    try:
        assert s.Scan(1e300) is rs.kFinishedScanning
    finally:
        s.destroy()
    after = [classes(folder, scope, name) for scope, name, _, _ in CASES]
    assert after == [expected for _, _, _, expected in CASES]
    module = folder.fCache.GetScopeRec(symrec.Scope(folder.Loc("gm.py"), ""))
    assert module.type_equivs["G"] == b":ssetup|0| :!G;:ssetup|0| :n1"


CALLED = '''\
import os
def h(a: int, b, c: str = ""):
    pass
class K:
    def __init__(self, a: int, b):
        pass
class E:
    pass
k = K(1, 2)
'''


@pytest.fixture(scope="module")
def called(tmp_path_factory):
    yield from scannedfolder.ScannedTree(tmp_path_factory, "called", {"cm.py": CALLED})


@pytest.mark.parametrize("name, expected", [
    ("h", [("h|0|", 0, frozenset({0, 2}))]),
    # A constructor call reaches __init__ as a bound method: its first parameter is the
    # new object, not an argument.
    ("K", [("K|0|.__init__|0|", 1, frozenset({0}))]),
    ("E", []),
    ("k", []),
    ("os", []),
])
def test_called_records_give_derived_entries(called, name, expected):
    loc = called.Loc("cm.py")
    module = called.fCache.GetScopeRec(symrec.Scope(loc, ""))
    s = rs.CSingleScopeSecondaryScanner(module, None, ana_mgr=called.fMgr)
    ctx = called.fEngine.NewContext()
    try:
        entries, methods = s._ProcessCalledResolved(frozenset(called.Resolve("cm.py", "", name)),
                                                    False, ctx)
    finally:
        ctx.Done()
        s.destroy()
    assert [(e[0].key.for_scope.name, e[1], e[2]) for e in entries] == expected
    assert methods == []
    assert all(e[0].key.scan_name == ":derived" for e in entries)
