"""The facts cache's queries over several scopes and files: the records of many scopes
of a file with one database read, the scope names of a file, and the classes and
imports of a set of files, from memory and from the database."""
import os
import subprocess
import sys

import pytest

from pysource import scoperec, symrec
from scoperec_dbcache import (PRIMARY, DERIVED, assert_no_leaks, key, live, module_file,
                              real_cache, second_cache, write_file)
from zirkbase import location

T = 5000.0


def rec(scope, equivs=None, ibytes=b"", scan=PRIMARY):
    r = scoperec.CScopeRec(key(scope, scan), ibytes, T, False)
    r.type_equivs = dict(equivs or {"x": b":c|0|"})
    return r


@pytest.fixture
def cache(tmp_path):
    with real_cache(tmp_path / "analysis.db", [PRIMARY, DERIVED]) as (c, db):
        yield c


@pytest.fixture
def reads(cache):
    """The record reads of the database: (location, sorted scope names) each."""
    db = cache._fAnaMgr.fAnalysisDb
    calls = []
    real = db.ReadScopeDataRecords

    def recording(loc, scan_names, scope_names, mtime):
        calls.append((loc, sorted(scope_names)))
        return real(loc, scan_names, scope_names, mtime)

    db.ReadScopeDataRecords = recording
    yield calls
    del db.ReadScopeDataRecords


@pytest.fixture
def fresh(cache, reads):
    """A second cache over the same database."""
    other = second_cache(cache)
    yield other
    other.destroy()


def scopes(loc, *names):
    return [symrec.Scope(loc, n) for n in names]


# ---------------------------------------------------------------------------
# Records of several scopes


def test_many_scopes_read_at_once(cache, fresh, reads, tmp_path):
    m = module_file(tmp_path, "m", T)
    top, c, d, e, gone = scopes(m, "", "C|0|", "D|0|", "E|0|", "Gone|0|")
    write_file(cache, m, [rec(top), rec(c, {"a": b":c|1|"}), rec(d, {"b": b":c|2|"}), rec(e)])
    got = fresh.GetMultipleScopeRecs(m, [d, gone, c, top])
    assert reads == [(m, sorted([d.name, c.name, top.name]))]
    assert got[1] is None
    assert [r.type_equivs for r in (got[0], got[2])] == [{"b": b":c|2|"}, {"a": b":c|1|"}]
    assert got[0] is fresh.GetScopeRec(d) and got[3] is fresh.GetScopeRec(top)
    assert len(reads) == 1
    # A second call finds everything in memory.
    assert fresh.GetMultipleScopeRecs(m, (c, d)) == [got[2], got[0]]
    assert len(reads) == 1
    fresh.GetScopeRec(e)  # not asked before: read now
    assert reads[1:] == [(m, [e.name])]


def test_empty_or_in_memory_sequences_read_nothing(cache, fresh, reads, tmp_path):
    m = module_file(tmp_path, "m", T)
    top, c = scopes(m, "", "C|0|")
    write_file(cache, m, [rec(top), rec(c)])
    assert fresh.GetMultipleScopeRecs(m, []) == []
    assert reads == []
    entry = fresh._GetPerFile(m, True)
    assert entry.StoreScopeRec(rec(c, {"z": b":c|9|"})) != 0
    assert [r.type_equivs for r in fresh.GetMultipleScopeRecs(m, [c])] == [{"z": b":c|9|"}]
    assert reads == []


def test_one_scope_may_be_widened_to_the_file(cache, fresh, reads, tmp_path):
    m = module_file(tmp_path, "m", T)
    top, c, d = scopes(m, "", "C|0|", "D|0|")
    write_file(cache, m, [rec(top), rec(c), rec(d)])
    assert fresh.GetMultipleScopeRecs(m, [c])[0] is not None
    assert reads == [(m, ["*"])]
    assert fresh.GetMultipleScopeRecs(m, [d, top], merge_secondary=False)[0] is not None
    assert len(reads) == 1


def test_secondary_files_merged_unless_turned_off(cache, tmp_path, monkeypatch):
    m, stub = module_file(tmp_path, "m", T), module_file(tmp_path, "m", T, suffix=".pyi")
    monkeypatch.setattr(cache._fAnaMgr.fAnalysisFactory, "GetSecondaryLocations",
                        lambda where: (stub,) if where == m else ())
    c, sc = symrec.Scope(m, "C|0|"), symrec.Scope(stub, "C|0|")
    cache._GetPerFile(m, True).StoreScopeRec(rec(c, {"x": b":c|0|"}))
    cache._GetPerFile(stub, True).StoreScopeRec(rec(sc, {"y": b":c|1|"}))
    assert set(cache.GetMultipleScopeRecs(m, [c])[0].type_equivs) == {"x", "y"}
    assert set(cache.GetMultipleScopeRecs(m, [c], 0)[0].type_equivs) == {"x"}


@pytest.mark.parametrize("scope_seq, error, text", [
    (["C|0|"], TypeError, "CScope"),
    ([None], TypeError, "CScope"),
    (5, TypeError, "not iterable"),
    ("specialized", ValueError, "serialized store requires an unspecialized scope: "),
])
def test_bad_scope_sequences(cache, tmp_path, scope_seq, error, text):
    m = module_file(tmp_path, "m", T)
    if scope_seq == "specialized":
        scope_seq = [symrec.Scope(m, "C|0|[int]")]
    with pytest.raises(error, match=text):
        cache.GetMultipleScopeRecs(m, scope_seq)


# ---------------------------------------------------------------------------
# Scope names


def test_scope_names_of_memory_and_database(cache, fresh, reads, tmp_path, monkeypatch):
    m, stub = module_file(tmp_path, "m", T), module_file(tmp_path, "m", T, suffix=".pyi")
    monkeypatch.setattr(cache._fAnaMgr.fAnalysisFactory, "GetSecondaryLocations",
                        lambda where: (stub,) if where == m else ())
    write_file(cache, m, [rec(s) for s in scopes(m, "", "C|0|", "C|0|:")])
    write_file(cache, stub, [rec(s) for s in scopes(stub, "", "S|0|", "S|0|:")])
    entry = fresh._GetPerFile(m, True)
    for s in scopes(m, "D|0|", "D|0|:"):
        assert entry.StoreScopeRec(rec(s)) != 0
    assert fresh.GetAllScopeNames(m) == {"", "C|0|", "D|0|"}
    assert fresh.GetAllScopeNames(m, True) == {"", "C|0|", "C|0|:", "D|0|", "D|0|:"}
    assert (fresh.GetAllScopeNames(m, include_secondary_files=True)
            == {"", "C|0|", "D|0|", "S|0|"})
    assert (fresh.GetAllScopeNames(m, True, True)
            == {"", "C|0|", "C|0|:", "D|0|", "D|0|:", "S|0|"})
    assert reads == []
    names = fresh.GetAllScopeNames(m)
    names.add("new")
    assert "new" not in fresh.GetAllScopeNames(m)


def test_scope_names_of_an_edited_file_are_those_in_memory(cache, fresh, reads, tmp_path):
    m = module_file(tmp_path, "m", T)
    write_file(cache, m, [rec(s) for s in scopes(m, "", "C|0|")])
    fresh._fAnaMgr.fCacheMgr.OpenBuffer(m, 7, True)
    assert fresh.GetAllScopeNames(m) == set()
    fresh._GetPerFile(m, True).StoreScopeRec(live(key(symrec.Scope(m, "E|0|")), mtime=-1.0))
    assert fresh.GetAllScopeNames(m, True) == {"E|0|"}


# ---------------------------------------------------------------------------
# Argument types


@pytest.mark.parametrize("call, error, text", [
    (lambda c, s: c._GetInfoListToMerge(s, [], None), TypeError,
     "Argument 'all_scopes_seen' has incorrect type (expected set, got list)"),
    (lambda c, s: c._GetInfoListToMerge(s, None, frozenset()), TypeError,
     "Argument 'needs_scan_set' has incorrect type (expected set, got frozenset)"),
    (lambda c, s: c._GetInfoDictForScope("s", None, None), TypeError,
     "Argument 'scope' has incorrect type (expected pysource.symrec.CScope, got str)"),
    (lambda c, s: c._GetInfoDictForScope(None, None, None), AttributeError, "loc"),
    (lambda c, s: c._CountInfoRecordsForLoc(s.loc, 3, True), TypeError, "Argument 'scope'"),
    (lambda c, s: c._CountInfoRecordsForLoc(s.loc, s), TypeError, "exactly 3"),
    (lambda c, s: c._IsPrimaryKey(s), TypeError, "Argument 'key'"),
    (lambda c, s: c._CInfoCacheImpl__GetAllInMemoryImports(s), TypeError, "Argument 'per_file'"),
    (lambda c, s: c._CInfoCacheImpl__GetAllInMemoryImports(None), AttributeError, "loc"),
    (lambda c, s: c._CInfoCacheImpl__GetAllInMemoryClasses(None), TypeError,
     "Argument 'per_file'"),
    (lambda c, s: c.GetMultipleScopeRecs(s.loc), TypeError, "at least 2"),
    (lambda c, s: c.GetAllScopeNames(s.loc, x=1), TypeError, "'x'"),
    (lambda c, s: c.GetAllClasses(None), TypeError, "not iterable"),
    (lambda c, s: c.GetAllImports(3), TypeError, "not iterable"),
])
def test_bad_arguments(cache, tmp_path, call, error, text):
    with pytest.raises(error, match=text.replace("(", r"\(").replace(")", r"\)")):
        call(cache, symrec.Scope(module_file(tmp_path, "m", T), "C|0|"))


def test_internal_entry_points_answer(cache, tmp_path):
    m = module_file(tmp_path, "m", T)
    c = symrec.Scope(m, "C|0|")
    cache._GetPerFile(m, True).StoreScopeRec(rec(c))
    cache._GetPerFile(m, True).StoreScopeRec(rec(c, scan=DERIVED))
    assert cache._CountInfoRecordsForLoc(m, c, False) == 2
    assert cache._CountInfoRecordsForLoc(m, symrec.Scope(m, "N|0|"), True) == -1
    assert cache._IsPrimaryKey(key(c)) and not cache._IsPrimaryKey(key(c, DERIVED))


# ---------------------------------------------------------------------------
# Classes


class AskedDb:
    """Records the cache's class and import questions and answers them as the real
    database would, or with `answer` when set."""

    def __init__(self, db, answer=None):
        self.db, self.answer, self.asked = db, answer, []

    def __getattr__(self, name):
        return getattr(self.db, name)

    def GetAllClasses(self, locs, scan_name):
        self.asked.append(("GetAllClasses", list(locs), scan_name))
        return self.db.GetAllClasses(locs, scan_name) if self.answer is None else self.answer

    def GetAllImports(self, locs, scan_name):
        self.asked.append(("GetAllImports", list(locs), scan_name))
        return self.db.GetAllImports(locs, scan_name)


@pytest.fixture
def asked(fresh, monkeypatch):
    wrapper = AskedDb(fresh._fAnaMgr.fAnalysisDb)
    monkeypatch.setattr(fresh._fAnaMgr, "fAnalysisDb", wrapper)
    return wrapper


def test_classes_from_memory_and_database(cache, fresh, asked, tmp_path):
    a, b, c = (module_file(tmp_path, n, T) for n in "abc")
    write_file(cache, a, [rec(symrec.Scope(a, ""), {"A": b":cA|0|", "f": b":df|0|"}),
                          rec(symrec.Scope(a, "A|0|"), {"y": b":n1"}, b":cA|0|")])
    write_file(cache, c, [rec(symrec.Scope(c, ""), {"K": b":cK|0|", "J": b":cJ|0|"}),
                          rec(symrec.Scope(c, "K|0|"), {"y": b":n1"}, b":cK|0|")])
    in_b = fresh._GetPerFile(b, True)
    for r in (rec(symrec.Scope(b, ""), {"B": b":cB|0|"}),
              rec(symrec.Scope(b, "B|0|"), {"y": b":n1"}, b":cB|0|")):
        assert in_b.StoreScopeRec(r) != 0
    assert fresh.GetAllClasses([b]) == [(b, b":cB|0|")]
    assert asked.asked == []
    # No entry for a: the database alone, after what memory holds.
    assert fresh.GetAllClasses(iter([a, b])) == [(b, b":cB|0|"), (a, b":cA|0|")]
    assert asked.asked == [("GetAllClasses", [a], PRIMARY)]
    # c partly in memory: asked of the database too, the pairs sorted and unique.
    in_c = fresh._GetPerFile(c, True)
    assert in_c.StoreScopeRec(rec(symrec.Scope(c, "K|0|"), {"y": b":n1"}, b":cK|0|")) != 0
    got = fresh.GetAllClasses([c, b])
    assert got == sorted({(c, b":cK|0|"), (c, b":cJ|0|"), (b, b":cB|0|")})
    assert asked.asked[-1] == ("GetAllClasses", [c], PRIMARY)


def test_classes_in_memory_skip_module_and_instances_and_use_the_parent(cache, tmp_path):
    m = module_file(tmp_path, "m", T)
    entry = cache._GetPerFile(m, True)
    top = rec(symrec.Scope(m, ""), {"P": b":cP|0|;:dP|1|", "O": b":cO|0|"}, b":cTop")
    for r in (top,
              rec(symrec.Scope(m, "O|0|"), {"I": b":cI|0|"}, b":cO|0|"),
              rec(symrec.Scope(m, "P|0|"), scan=DERIVED),       # no record of its own
              rec(symrec.Scope(m, "O|0|.I|0|"), scan=DERIVED),
              rec(symrec.Scope(m, "O|0|:"), {}, b":cInst"),
              rec(symrec.Scope(m, "f|0|"), {}, b":df|0|"),
              rec(symrec.Scope(m, "N|0|"), scan=DERIVED)):      # in no parent's facts
        assert entry.StoreScopeRec(r) != 0
    got = cache._CInfoCacheImpl__GetAllInMemoryClasses(entry)
    assert sorted(got) == [(m, b":cI|0|"), (m, b":cO|0|"), (m, b":cP|0|")]


def test_a_file_only_in_memory_is_not_asked(fresh, asked, tmp_path):
    m = module_file(tmp_path, "m", T)
    fresh._GetPerFile(m, True)
    assert fresh.GetAllClasses([m]) == [] and fresh.GetAllImports([m]) == []
    assert asked.asked == []


# ---------------------------------------------------------------------------
# Imports


def test_imports_from_memory_and_database(cache, fresh, asked, tmp_path):
    a, b = module_file(tmp_path, "a", T), module_file(tmp_path, "b", T)
    write_file(cache, a, [rec(symrec.Scope(a, ""), {"os": b":pos"}),
                          rec(symrec.Scope(a, "C|0|"), {"re": b":fre|x"})])
    entry = fresh._GetPerFile(b, True)
    for r in (rec(symrec.Scope(b, ""), {"os": b":pos", "n": b":n1"}),
              rec(symrec.Scope(b, "C|0|"), {"sys": b":psys"}),
              rec(symrec.Scope(b, "D|0|"), {"json": b":pjson"}, scan=DERIVED),
              rec(symrec.Scope(b, "E|0|"), {"n": b":n2"})):
        assert entry.StoreScopeRec(r) != 0
    got = fresh.GetAllImports([b, a])
    assert [loc for loc, _ in got] == [b, a]
    assert sorted(got[0][1].split(b";")) == [b":pos", b":psys"]
    assert sorted(got[1][1].split(b";")) == [b":fre|x", b":pos"]
    assert asked.asked == [("GetAllImports", [a], PRIMARY)]


def test_imports_of_records_held_only_by_the_index(cache, tmp_path):
    m = module_file(tmp_path, "m", T)
    entry = cache._GetPerFile(m, True)
    s = symrec.Scope(m, "C|0|")
    cross = cache._DbgGetCrossFileData()
    cross.AddInfoKey(key(s))
    cross._DbgUpdateExistingSourceInfo(key(s), rec(s, {"os": b":pos"}))
    assert cache._fSerializedStore.LookupSerializedRecord(key(s)) is None
    assert cache._CInfoCacheImpl__GetAllInMemoryImports(entry) == b":pos"
    other = cache._GetPerFile(module_file(tmp_path, "o", T), True)
    assert cache._CInfoCacheImpl__GetAllInMemoryImports(other) is None


# ---------------------------------------------------------------------------
# Database answers of the wrong shape


class ClassDb:
    def __init__(self, answer):
        self.answer = answer

    def GetAllClasses(self, locs, scan_name):
        return self.answer


L = location.CreateFromUrl("file:///queries/l.py")
kBadAnswers = [
    (None, TypeError, "Expected list"),
    (((L, b":cA"),), TypeError, "Expected list"),
    ([(L, b":dA")], AssertionError, "Not class ibytes: ibytes=b':dA'"),
    ([(L, "x")], AssertionError, "Not a pair with pair[1] bytes: pair=("),
    ([(L, b":cA", 3)], AssertionError, "Not a pair with pair[1] bytes: pair=("),
    ([[L, b":cA"]], AssertionError, "Not a tuple: item=["),
    ([(L, b"")], AssertionError, "Not class ibytes: ibytes=b''"),
]


@pytest.mark.parametrize("answer, error, text", kBadAnswers)
def test_wrong_class_answers_with_assertions_on(cache, monkeypatch, answer, error, text):
    monkeypatch.setattr(cache._fAnaMgr, "fAnalysisDb", ClassDb(answer))
    with pytest.raises(error) as info:
        cache.GetAllClasses([L])
    assert str(info.value).startswith(text)


def test_wrong_class_items_skipped_with_assertions_off(tmp_path):
    """Under -O the malformed items are left out and the good ones kept."""
    script = f"""
import pathlib
from scoperec_dbcache import real_cache
from zirkbase import location
L = location.CreateFromUrl("file:///queries/l.py")
class ClassDb:
    def GetAllClasses(self, locs, scan_name):
        return [(L, b":dA"), (L, "x"), [L, b":cA"], 5, (L, b":cB"), (L,), (L, b":cC")]
with real_cache(pathlib.Path({str(tmp_path)!r}) / "a.db", [":p", ":d"]) as (cache, db):
    cache._fAnaMgr.fAnalysisDb = ClassDb()
    print(cache.GetAllClasses([L]) == [(L, b":cB"), (L, b":cC")])
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-O", "-c", script], env=env, capture_output=True,
                         text=True, timeout=120)
    assert out.stdout.strip() == "True", out.stderr


# ---------------------------------------------------------------------------
# Leaks


def test_no_leaks(cache, fresh, asked, tmp_path, monkeypatch):
    a, b = module_file(tmp_path, "a", T), module_file(tmp_path, "b", T)
    write_file(cache, a, [rec(symrec.Scope(a, ""), {"A": b":cA|0|", "os": b":pos"}),
                          rec(symrec.Scope(a, "A|0|"), {"y": b":n1"}, b":cA|0|")])
    entry = fresh._GetPerFile(b, True)
    entry.StoreScopeRec(rec(symrec.Scope(b, ""), {"B": b":cB|0|", "re": b":pre"}))
    entry.StoreScopeRec(rec(symrec.Scope(b, "B|0|"), scan=DERIVED))
    top_a, cls_a, gone = scopes(a, "", "A|0|", "Gone|0|")
    bad = ClassDb([(L, b":cA"), (L, b":dA")])
    real = fresh._fAnaMgr.fAnalysisDb
    fresh.fLog.SetOutputFile(None)

    def workload():
        fresh.GetMultipleScopeRecs(a, [top_a, cls_a, gone])
        fresh.GetAllScopeNames(a, True, True)
        fresh.GetAllScopeNames(b)
        fresh.GetAllClasses([a, b])
        fresh.GetAllImports([b, a])
        fresh._CInfoCacheImpl__GetAllInMemoryClasses(entry)
        with pytest.raises(ValueError):
            fresh.GetMultipleScopeRecs(a, [symrec.Scope(a, "A|0|[int]")])
        with pytest.raises(TypeError):
            fresh.GetMultipleScopeRecs(a, [top_a, "x"])
        fresh._fAnaMgr.fAnalysisDb = bad
        with pytest.raises(AssertionError):
            fresh.GetAllClasses([L])
        fresh._fAnaMgr.fAnalysisDb = real
        asked.asked.clear()
        fresh.fSavableMgr.fWatchCalls.clear()
        cache.fSavableMgr.fWatchCalls.clear()

    assert_no_leaks(workload)
