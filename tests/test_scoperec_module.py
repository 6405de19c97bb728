"""pysource.scoperec as a module: its start-up in either order with factcodec, its
exports, the classes still to be built, the cache interface, the serialization hook,
the implicit-imports record, the debug statistics and the codec's frame."""
import types

import pytest

import _scoperec_probe as probe
import leakcheck
from pysource import factcodec, manager, scoperec, symrec
from zirkbase import location

CScopeRecKey = scoperec.CScopeRecKey
CScopeRec = scoperec.CScopeRec
LOC = location.CreateFromUrl("file:///o.py")
CLS = symrec.Scope(LOC, "C")


def record(scan=":x", equivs=None):
    r = CScopeRec(CScopeRecKey(CLS, scan, CLS), b"", 2.0, False)
    if equivs:
        r.type_equivs = equivs
    return r


# ---------------------------------------------------------------------------
# Start-up


def test_imported_once():
    import importlib
    assert importlib.import_module("pysource.scoperec") is scoperec


@pytest.mark.parametrize("first, second", [("scoperec", "factcodec"),
                                           ("factcodec", "scoperec")])
def test_either_module_loads_first(fresh, first, second):
    r = fresh(f"import pysource.{first}, pysource.{second}, _scoperec_probe as p\n"
              "from pysource import scoperec as s, factcodec as f, symrec\n"
              "from zirkbase import location\n"
              "scope = symrec.Scope(location.CreateFromUrl('file:///a.py'), 'C')\n"
              "rec = s.CScopeRec(s.CScopeRecKey(scope, ':x', scope), b'', 2.0, False)\n"
              "print(p.empty_frozenset() is rec.merged_keys, s.factcodec is f, f.scoperec is s)\n"
              "print(type(f.CScopeRecSerializer().fTokens).__name__)\n")
    assert r.stdout.split() == ["True", "True", "True", "dict"], r.stderr


def test_probe_sees_the_records_frozenset():
    assert probe.empty_frozenset() is record().merged_keys == frozenset()


def test_a_failed_start_up_runs_again(fresh):
    r = fresh("import sys\n"
              "from zirkbase import location\n"
              "saved = location.CLocalFileLocation\n"
              "del location.CLocalFileLocation\n"
              "try:\n"
              "    import pysource.scoperec\n"
              "except AttributeError as e:\n"
              "    print('failed', 'CLocalFileLocation' in str(e))\n"
              "print('pysource.scoperec' in sys.modules)\n"
              "location.CLocalFileLocation = saved\n"
              "import pysource.scoperec as s\n"
              "print(s.kAddChanged)\n")
    assert r.stdout.split() == ["failed", "True", "False", "2"], r.stderr


@pytest.mark.parametrize("module", ["pysource.analysisdb", "pysource.manager",
                                    "pysource.managerimpl", "zirkutils.savable"])
def test_environment_modules_must_be_importable(fresh, module):
    r = fresh("import sys\n"
              f"sys.modules[{module!r}] = None\n"
              "try:\n"
              "    import pysource.scoperec\n"
              "except ImportError:\n"
              "    print('ImportError')\n")
    assert r.stdout.split() == ["ImportError"], r.stderr


def test_wrong_signature_names_module_and_entry(fresh, monkeypatch):
    monkeypatch.setenv("ZK_WRONGSIG", "ScopeRecKey")
    r = fresh("import _wrongsig")
    assert r.returncode != 0
    assert ("TypeError: C function pysource.scoperec.ScopeRecKey has wrong signature "
            "(expected PyObject* (PyObject*, PyObject*, PyObject*), got PyObject* "
            "(symrec::CScope*, PyObject*, symrec::CScope*))") in r.stderr


def test_inline_forms_of_symrec():
    assert scoperec.NextNonNestedUtf8PtrIndex(b"(a;b)c", 0, 6) == 5
    assert scoperec.IsTopLevelModuleScope("") is True


def test_exports_behave_as_the_python_forms():
    k = probe.scope_rec_key(CLS, ":x", CLS)
    assert type(k) is CScopeRecKey and k == CScopeRecKey(CLS, ":x", CLS)
    p, a = record(":p"), record(":a", {"n": b"1"})
    assert probe.merge_seq(p, (a,), ()) is p and p.merged_keys == {p.key, a.key}
    assert probe.info_bytes(p, b"n") == b"1" and probe.info_bytes(p, "m", b"d", True) == b"d"


class Raising:
    @property
    def key(self):
        raise KeyError("no key")


def test_equivalence_failure_code_at_c_level():
    r = record()
    assert probe.is_equivalent(r, None) == (1, None)
    assert probe.is_equivalent(r, Raising()) == (-2, "KeyError")


# ---------------------------------------------------------------------------
# The classes


def test_class_bases():
    destroyable = scoperec.zirkbase.destroyable.CDestroyable
    for name in ("CInfoCache", "_CKeyedUsageDictByLocScope", "_CSerializedRecordStore",
                 "_CCrossFileData"):
        assert getattr(scoperec, name).__base__ is destroyable
    assert scoperec.CInfoCacheImpl.__base__ is scoperec.CInfoCache


# ---------------------------------------------------------------------------
# The cache interface


OPERATIONS = [("GetDiskMTime", 1), ("AddScopeRec", 1), ("AddScopeRecListForSingleScan", 3),
              ("GetDiskModTimeUsed", 1), ("GetScopeRec", 1), ("GetPrimaryScopeRec", 1),
              ("CountScopeRecRecords", 1), ("SetDerivedRefinementMarkPolicy", 1),
              ("WriteToDatabase", 0), ("ScheduleWriteToDatabase", 0),
              ("FinishedWithScans", 2), ("Trim", 0), ("BeginDeferScopesModified", 0),
              ("FlushScopesModified", 0)]


@pytest.mark.parametrize("name, n", OPERATIONS)
def test_interface_operations_are_abstract(name, n):
    with pytest.raises(NotImplementedError) as info:
        getattr(scoperec.CInfoCache(), name)(*[None] * n)
    assert str(info.value) == ""


@pytest.mark.parametrize("name, args, argument", [
    ("GetScopeRec", (CLS, True, frozenset()), "needs_scan_set"),
    ("GetScopeRec", (5,), "scope"),
    ("AddScopeRecListForSingleScan", (CLS, ":x", ()), "scope_rec_list"),
    ("AddScopeRecListForSingleScan", ("s", ":x", []), "scanned_scope"),
    ("FinishedWithScans", (CLS, b":x"), "scan_name"),
    ("AddScopeRec", ("rec",), "scope_rec"),
    ("SetDerivedRefinementMarkPolicy", (object(),), "policy"),
])
def test_interface_argument_types(name, args, argument):
    with pytest.raises(TypeError, match=f"^Argument '{argument}' has incorrect type"):
        getattr(scoperec.CInfoCache(), name)(*args)


@pytest.mark.parametrize("name, args", [
    ("GetScopeRec", (None, True, None)), ("AddScopeRecListForSingleScan", (None, b"any", None)),
    ("FinishedWithScans", (None, None)), ("GetDiskMTime", ("any location",)),
])
def test_interface_accepts_none_and_unchecked_values(name, args):
    with pytest.raises(NotImplementedError):
        getattr(scoperec.CInfoCache(), name)(*args)


def test_info_cache_construction():
    cache = scoperec.CInfoCache()
    assert set(cache.signals()) >= {"scopes-modified", "needs-scan-added"}
    with pytest.raises(TypeError):
        scoperec.CInfoCache(1)
    with pytest.raises(TypeError):
        scoperec.CInfoCache(x=1)
    cache.destroy()
    assert cache.destroyed()


def test_subclass_signals_come_from_the_instance():
    class Cache(scoperec.CInfoCache):
        kSignals = ["only-this"]

        def GetScopeRec(self, scope, merge_secondary=True, needs_scan_set=None):
            return "mine"
    cache = Cache()
    assert "only-this" in cache.signals() and "scopes-modified" not in cache.signals()
    assert cache.GetScopeRec(CLS) == "mine"
    with pytest.raises(NotImplementedError):
        cache.Trim()
    with pytest.raises(NotImplementedError):
        scoperec.CInfoCache.GetScopeRec(cache, CLS)


# ---------------------------------------------------------------------------
# The serialization hook


class Cache(scoperec.CInfoCache):
    def __init__(self, serializer):
        super().__init__()
        self.fInfoSerializer = serializer


@pytest.fixture
def use_cache(monkeypatch):
    def install(cache):
        monkeypatch.setattr(manager, "_gAnalysisMgr", types.SimpleNamespace(fInfoCache=cache))
    yield install
    probe.fake_writer()


def test_blob_is_written_once(use_cache):
    use_cache(Cache(factcodec.CScopeRecSerializer()))
    tokens = factcodec.CPerFileTokens()
    blob = b"blob"
    calls = probe.fake_writer(blob)
    r = record(equivs={"a": b"1"})
    assert r.GetSerializedData(tokens) is blob and r._serialized_data is blob
    r.type_equivs["a"] = b"2"
    assert r.GetSerializedData() is blob and r.GetSerializedData(per_file_tokens=None) is blob
    assert probe.fake_writer(blob) == calls + 1


def test_a_none_blob_is_written_again(use_cache):
    use_cache(Cache(factcodec.CScopeRecSerializer()))
    tokens = factcodec.CPerFileTokens()
    calls = probe.fake_writer(None)
    r = record()
    assert r.GetSerializedData(tokens) is None and r.GetSerializedData(tokens) is None
    assert probe.fake_writer(None) == calls + 2


@pytest.mark.parametrize("cache, result, exc, message", [
    (None, b"x", AttributeError, "fInfoSerializer"),
    ("no cache", b"x", TypeError, "Cannot convert str to CInfoCache"),
    (Cache(None), b"x", AttributeError, "WriteScopeRec"),
    (Cache("no serializer"), b"x", TypeError, "Cannot convert str to CScopeRecSerializer"),
    (Cache(factcodec.CScopeRecSerializer()), "text", TypeError, "^Expected bytes, got str$"),
    (Cache(factcodec.CScopeRecSerializer()), RuntimeError(), RuntimeError, "writer failed"),
])
def test_serialization_failures_cache_nothing(use_cache, cache, result, exc, message):
    use_cache(cache)
    probe.fake_writer(result)
    r = record()
    with pytest.raises(exc, match=message):
        r.GetSerializedData(factcodec.CPerFileTokens())
    assert r._serialized_data is None


def test_serialization_needs_a_token_table(use_cache):
    use_cache(Cache(factcodec.CScopeRecSerializer()))
    r = record()
    with pytest.raises(ValueError, match="^per_file_tokens is required$"):
        r.GetSerializedData()
    assert r._serialized_data is None
    with pytest.raises(TypeError, match="Argument 'per_file_tokens' has incorrect type"):
        r.GetSerializedData({})
    with pytest.raises(TypeError):
        r.GetSerializedData(None, None)


def test_the_codec_writes_the_blob(use_cache):
    use_cache(Cache(factcodec.CScopeRecSerializer()))
    r = record(equivs={"a": b"x"})
    blob = r.GetSerializedData(factcodec.CPerFileTokens())
    assert blob == bytes([0x81, 0x81, 0xF3, 0xF5, 0x80, 0x80, 0x80, 0x80])
    assert r.GetSerializedData() is blob


# ---------------------------------------------------------------------------
# The implicit-imports record


PKG = location.CreateFromUrl("file:///pkg/__init__.py")
SUB = location.CreateFromUrl("file:///pkg/sub/__init__.py")


def test_implicit_imports_record():
    rec = scoperec.CreateImplicitImportsInfo(PKG, [(PKG, "mod"), [SUB, "sub"], (PKG, "again"),
                                                   (SUB, "again")])
    assert rec.key == CScopeRecKey(symrec.GlobalScope(PKG), None,
                                   symrec.NormalizedScope(PKG, "<dir>"))
    assert rec.key.scanned_scope.name == symrec.kPackageDirScope
    assert (rec.scope_ibytes, rec.disk_mtime, rec.incomplete, rec.does_not_exist) == \
        (b"", -1.0, False, False)
    assert rec.scope_kind == ord("M") and rec.IsTransient() is True
    from_sub = symrec.PrefixExprWithLocationAndScope(":f. sub", SUB, "", False).encode()
    assert rec.type_equivs == {
        "mod": b":n-1;:f. mod",
        "sub": b":n-1;" + from_sub,
        "again": b":n-1;" + symrec.PrefixExprWithLocationAndScope(":f. again", SUB, "",
                                                                  False).encode(),
    }
    assert not from_sub.startswith(b"(")


def test_implicit_key_differs_from_scan_and_merged_keys():
    rec = scoperec.CreateImplicitImportsInfo(PKG, [])
    top = symrec.GlobalScope(PKG)
    assert rec.type_equivs == {}
    assert rec.key != CScopeRecKey(top, None, None)
    assert rec.key != CScopeRecKey(top, ":x", top)


@pytest.mark.parametrize("args, exc, message", [
    ((PKG, ()), TypeError, "Argument 'pair_list' has incorrect type"),
    ((PKG, None), TypeError, "^'NoneType' object is not iterable$"),
    ((PKG, [(PKG,)]), ValueError, "unpack"),
    ((PKG, [(PKG, "a", "b")]), ValueError, "unpack"),
    ((PKG,), TypeError, "positional argument"),
])
def test_implicit_imports_failures(args, exc, message):
    with pytest.raises(exc, match=message):
        scoperec.CreateImplicitImportsInfo(*args)


# ---------------------------------------------------------------------------
# Debug statistics


@pytest.fixture
def stats():
    yield
    scoperec._DbgSetCacheStats(None)


def test_recording_into_the_installed_dict(stats):
    counts = {}
    assert scoperec._DbgSetCacheStats(counts) is None
    for n in (1, 1, 5):
        scoperec._DbgRecordCacheEvent(counts, "c", "e", n)
    scoperec._DbgRecordCacheEvent(stats=counts, name="c", event="f", count=-2)
    assert counts == {("c", "e"): 7, ("c", "f"): -2}


@pytest.mark.parametrize("args, exc, message", [
    (({}, "c", "e", "1"), TypeError, ""),
    (({}, "c", "e", 2 ** 80), OverflowError, ""),
    ((type("D", (dict,), {})(), "c", "e", 1), TypeError, "Argument 'stats'"),
    (({}, b"c", "e", 1), TypeError, "Argument 'name'"),
    (({}, "c", 1, 1), TypeError, "Argument 'event'"),
    ((None, "c", "e", 1), AttributeError, "get"),
    (({}, "c", "e"), TypeError, "positional argument"),
])
def test_recording_failures(args, exc, message):
    with pytest.raises(exc, match=message or None):
        scoperec._DbgRecordCacheEvent(*args)


def test_set_cache_stats_takes_one_argument(stats):
    scoperec._DbgSetCacheStats(stats=[])
    with pytest.raises(TypeError):
        scoperec._DbgSetCacheStats()


# ---------------------------------------------------------------------------
# The codec's frame


def test_per_file_tokens_construction():
    empty = factcodec.CPerFileTokens()
    assert empty.fTokens == {} and empty.fWrittenCount == 0
    stored = {b"a": 57, b"b": 58, b"c": 59}
    table = factcodec.CPerFileTokens(stored)
    assert table.fTokens is stored and table.fWrittenCount == 3
    assert factcodec.CPerFileTokens(tokens=None).fTokens == {}
    with pytest.raises(TypeError, match="Argument 'tokens' has incorrect type"):
        factcodec.CPerFileTokens(type("D", (dict,), {})())
    with pytest.raises(AttributeError):
        table.fWrittenCount = 5


def test_serializer_construction():
    s = factcodec.CScopeRecSerializer()
    assert type(s.fWriteBuffer).__name__ == type(s.fHeadBuffer).__name__ == "CWritableOctetBuf"
    assert s.fWriteBuffer is not s.fHeadBuffer
    assert type(s.fFineReader) is factcodec._CFineCursor and s.fFineReader._fBuf is None
    assert type(s.fEncodedReader).__name__ == "CEncodedOctetBufReader"
    assert s.fTokens == {} and s._fDependsCache == {} and s.fTokens is not s._fDependsCache
    for cls in (factcodec.CScopeRecSerializer, factcodec._CFineCursor):
        with pytest.raises(TypeError):
            cls(1)
    for cls in (factcodec.CScopeRecSerializer, factcodec.CPerFileTokens, factcodec._CFineCursor):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_location_types_match():
    class Sub(type(LOC)):
        __slots__ = ()
    s = factcodec.CScopeRecSerializer()
    assert s._LocationTypesMatch(LOC, location.CreateFromUrl("file:///b.py")) is True
    assert s._LocationTypesMatch(LOC, Sub("file:///c.py")) is False


@pytest.mark.parametrize("method, args, exc, message", [
    ("SerializeDepends", (LOC, -1, None, None, None, None), OverflowError, "negative"),
    ("SerializeDepends", (LOC, 1, None, None, set(), None), TypeError,
     "Argument 'resolved_imports'"),
    ("DeserializeDepends", (LOC, "1", b"", None), TypeError, "integer"),
    ("WriteScopeRec", (5, None), TypeError, "Argument 'info'"),
    ("WriteScopeRec", (None, 5), TypeError, "Argument 'per_file_tokens'"),
    ("ReadScopeRec", (5, 0.0, False, b"", None), TypeError, "Argument 'info_key'"),
    ("WriteInt", (), TypeError, "positional argument"),
    ("Trim", (), AttributeError, "Trim"),
])
def test_codec_arguments_are_checked_first(method, args, exc, message):
    with pytest.raises(exc, match=message):
        getattr(factcodec.CScopeRecSerializer(), method)(*args)


# ---------------------------------------------------------------------------
# Leaks


def workload():
    top = symrec.GlobalScope(LOC)
    primary = CScopeRec(CScopeRecKey(top, ":p", top), b"", 2.0, False)
    primary.type_equivs = {"a": b"x;y", "b": b":n1"}
    primary._domains = {"a": b"arg"}
    other = CScopeRec(scoperec.ScopeRecKey(CLS, ":o", CLS), b":cC", 2.0, True)
    other.type_equivs = {"a": b"z", "c": b"w"}
    other.inst_type_equivs = {"i": b"q"}
    merged = scoperec.MergeScopeRecSeq(primary.Copy(keep_key=False), [other], [other])
    merged.IsEquivalent(primary)
    merged.MergeScopesSeen([CLS], True)
    merged.MergeResolvedImports([(LOC, "os", None)])
    merged.Copy(True, True, True, {"a"}, None)._IsNameFilteredOut("_x")
    hash(merged.key), repr(merged), merged.GetDomainSeq("a")
    scoperec.CreateImplicitImportsInfo(LOC, [(LOC, "m"), (PKG, "n")])
    for bad in ({"a": 5}, None):
        target = CScopeRec(CScopeRecKey(top, ":t", top), b"", 2.0, False)
        source = CScopeRec(CScopeRecKey(CLS, ":s", CLS), b"", 2.0, False)
        source.type_equivs = bad
        try:
            target.Merge(source)
        except (TypeError, AttributeError):
            pass


def test_no_leak_over_build_merge_and_copy():
    if leakcheck.counts_references(scoperec):
        assert leakcheck.reference_growth(workload, 1000) < 300
    else:
        assert leakcheck.memory_growth(workload, 1000) < 20000
