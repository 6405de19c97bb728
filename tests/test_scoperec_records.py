"""Scope facts records: the module constants, the record key and the record with its
attribute layer and lookups."""
import math

import pytest

from pysource import scoperec, symrec
from zirkbase import location

CScopeRecKey = scoperec.CScopeRecKey
CScopeRec = scoperec.CScopeRec
LOC = location.CreateFromUrl("file:///o.py")
OTHER_LOC = location.CreateFromUrl("file:///other.py")
MOD = symrec.GlobalScope(LOC)
CLS = symrec.Scope(LOC, "C")
METH = symrec.Scope(LOC, "C.f")
INST = symrec.Scope(LOC, "C:")


def key(scope=CLS, scan=":x", scanned=CLS):
    return CScopeRecKey(scope, scan, scanned)


def record(k=None, ibytes=b"", mtime=2.0, incomplete=False, **kw):
    return CScopeRec(key() if k is None else k, ibytes, mtime, incomplete, **kw)


# ---------------------------------------------------------------------------
# Module constants


@pytest.mark.parametrize("name, value", [
    ("kPrintLargeMerges", False), ("kVerifyScopesWritten", False), ("kClassInstSuffix", ":"),
    ("kFileDoesNotExistMtime", 0.0), ("kFileModifiedInMemoryMtime", -1.0),
    ("kMaxInternedScopesSeen", 4096), ("kMinStaleEdgesToCompact", 4096),
    ("kAddDiscarded", 0), ("kAddUnchanged", 1), ("kAddChanged", 2),
    ("kNoChange", 0), ("kInfoChanged", 1), ("kIncompleteChanged", 2),
    ("kMaxNamedDependsScopes", 64), ("kWriteToDatabaseTimeSlice", 0.05),
])
def test_module_attributes(name, value):
    got = getattr(scoperec, name)
    assert got == value and type(got) is type(value)


@pytest.mark.parametrize("name", [
    "kFileWaitingForInspectMtime", "kEmptyFrozenset", "_kNotSpecified", "kDbgCacheStats",
    "kDbgDbScopesRead", "_kInvalidHashValue", "kLogRecordChanges", "kFileMtimeNotSpecified"])
def test_typed_constants_are_not_attributes(name):
    assert not hasattr(scoperec, name)


@pytest.mark.parametrize("cls, name, value", [
    ("_CKeyedUsageDictByLocScope", "kSignals", ["loc-added", "loc-removed"]),
    ("_CSerializedRecordStore", "kSignals", ["loc-added", "loc-removed"]),
    ("CInfoCache", "kSignals", ["scopes-modified", "needs-scan-added"]),
    ("CInfoCacheImpl", "kSignals", ["scopes-modified", "needs-scan-added"]),
    ("CInfoCacheImpl", "kMergedInfoTrimCount", 2000),
    ("CInfoCacheImpl", "kSerializeRecordScopeTrimCount", 20000),
    ("CInfoCacheImpl", "kCrossDataScopeTrimCount", 2000),
    ("CInfoCacheImpl", "kMaxForAllScopeRead", 50),
])
def test_class_constants(cls, name, value):
    assert vars(getattr(scoperec, cls))[name] == value


def test_signal_lists_are_each_classes_own():
    a, b = scoperec.CInfoCache.kSignals, scoperec.CInfoCacheImpl.kSignals
    assert a == b and a is not b and type(a) is list
    assert scoperec._CKeyedUsageDictByLocScope.kSignals is not \
        scoperec._CSerializedRecordStore.kSignals
    assert not hasattr(scoperec._CCrossFileData, "kSignals")


@pytest.mark.parametrize("name", [
    "CScopeRecKey", "CScopeRec", "CScopeDependantCache", "_CSerializedRecord", "_CPerFileEntry",
    "CDerivedRefinementPolicy"])
def test_classes_without_constants(name):
    assert [k for k in vars(getattr(scoperec, name)) if k[:1] == "k" and k[1:2].isupper()] == []


# ---------------------------------------------------------------------------
# CScopeRecKey


def test_keys_built_apart_are_equal_and_hash_alike():
    a, b = key(), scoperec.ScopeRecKey(CLS, "".join([":", "x"]), CLS)
    assert a is not b and a == b and not (a != b) and hash(a) == hash(b)
    assert a.scan_name is b.scan_name
    assert hash(a) == hash((CLS, ":x", CLS))


def test_hash_is_computed_once():
    class Loc:
        hashes = 0

        def __hash__(self):
            Loc.hashes += 1
            return 7

    scope = symrec.Scope(Loc(), "C")
    k = CScopeRecKey(scope, ":x", None)
    first = hash(k)
    count = Loc.hashes
    assert hash(k) == first and Loc.hashes == count


@pytest.mark.parametrize("a, b, eq", [
    (key(), key(), True),
    (key(), key(scan=":y"), False),
    (key(), key(scanned=METH), False),
    (key(), key(scope=METH), False),
    (key(), CScopeRecKey(CLS, None, None), False),
    (CScopeRecKey(CLS, None, None), CScopeRecKey(CLS, None, None), True),
])
def test_equality(a, b, eq):
    assert (a == b) is eq and (a != b) is (not eq)


@pytest.mark.parametrize("other", [5, None, "key", (CLS, ":x", CLS)])
def test_a_value_that_is_no_key(other):
    k = key()
    assert (k == other) is False and (other == k) is False
    assert (k != other) is True and (other != k) is True
    assert (k <= other) is True
    with pytest.raises(TypeError):
        k < other


def test_ordering_between_keys():
    a, b = key(scope=CLS), key(scope=METH)
    assert (a <= b) is (CLS < METH)
    assert (b >= a) is (a <= b)
    assert (a <= a) is False
    for op in ("__lt__", "__gt__"):
        assert getattr(a, op)(b) is NotImplemented
    with pytest.raises(TypeError):
        a < b
    with pytest.raises(TypeError, match="not supported between instances of 'str' and 'NoneType'"):
        key(scope=CLS) <= CScopeRecKey(CLS, None, None)


@pytest.mark.parametrize("args, message", [
    ((CLS, b":x", CLS), "Expected str, got bytes"),
    ((5, ":x", CLS), "Argument 'for_scope' has incorrect type"),
    ((CLS, ":x", 5), "Argument 'scanned_scope' has incorrect type"),
])
def test_class_call_argument_types(args, message):
    with pytest.raises(TypeError, match=message):
        CScopeRecKey(*args)


@pytest.mark.parametrize("args", [(CLS, ":x"), (CLS, ":x", CLS, 1), ()])
def test_argument_count(args):
    for make in (CScopeRecKey, scoperec.ScopeRecKey):
        with pytest.raises(TypeError):
            make(*args)


def test_fast_factory_names_the_argument():
    with pytest.raises(TypeError, match=r"^Argument 'scan_name' has incorrect type \(expected str, got bytes\)$"):
        scoperec.ScopeRecKey(CLS, b":x", CLS)
    k = scoperec.ScopeRecKey(for_scope=CLS, scan_name=None, scanned_scope=None)
    assert (k.for_scope, k.scan_name, k.scanned_scope) == (CLS, None, None)


def test_keys_are_immutable_and_final():
    k = key()
    with pytest.raises(AttributeError):
        k.scan_name = ":y"
    with pytest.raises(TypeError):
        type("Sub", (CScopeRecKey,), {})
    assert not hasattr(k, "__dict__")


def test_repr():
    assert repr(CScopeRecKey(CLS, None, None)) == f"CScopeRecKey({CLS!r}, None, None)"
    assert repr(key()) == f"CScopeRecKey({CLS!r}, ':x', {CLS!r})"


@pytest.mark.parametrize("code, checked", [
    ("CScopeRecKey(scope, 'x', None)", "AssertionError"),
    ("CScopeRecKey(None, ':x', None)", "AttributeError"),
    ("CScopeRecKey(scope, ':x', scope)", "True"),
])
def test_debug_checks_run_only_with_assertions(fresh, code, checked):
    script = ("import sys\n"
              "from pysource import symrec\n"
              "from pysource.scoperec import CScopeRecKey\n"
              "from zirkbase import location\n"
              "scope = symrec.Scope(location.CreateFromUrl('file:///a.py'), 'C')\n"
              "try:\n"
              f"    k = {code}\n"
              "    print(k.scan_name is sys.intern(k.scan_name[:]))\n"
              "except Exception as e:\n"
              "    print(type(e).__name__)\n")
    assert fresh(script).stdout.split() == [checked]
    assert fresh(script, "-O").stdout.split() == ["True"]


# ---------------------------------------------------------------------------
# CScopeRec: construction


@pytest.mark.parametrize("scope, ibytes, kind", [
    (MOD, b":cC", ord("M")),
    (INST, b"", ord("i")),
    (CLS, b":cC(object)", ord("c")),
    (CLS, b":d()", ord("d")),
    (CLS, b":m()", ord("m")),
    (CLS, b":U()", ord("U")),
    (CLS, b":n3", 0),
    (CLS, b"plain", 0),
    (CLS, b":", 0),
    (CLS, b"", 0),
])
def test_scope_kind(scope, ibytes, kind):
    assert record(key(scope=scope), ibytes).scope_kind == kind


def test_new_record_fields():
    k = key()
    r = CScopeRec(k, b":cC", 2.5, 1)
    assert r.key is k and r.disk_mtime == 2.5 and r.incomplete is True
    assert r.type_equivs == {} and r.does_not_exist is False
    for name in ("_domains", "inst_type_equivs", "_inst_domains", "specialized_cls_name",
                 "scopes_seen", "resolved_imports", "_serialized_data", "_merged_info_list",
                 "import_all_set"):
        assert getattr(r, name) is None, name
    assert r.depends_transient is False and r.from_import_star is False
    assert r.merged_keys == frozenset() and type(r.merged_keys) is frozenset
    assert CScopeRec(key=k, scope_ibytes=b"", disk_mtime=0.0, incomplete=0,
                     does_not_exist=[1]).does_not_exist is True


def test_records_share_the_one_empty_frozenset():
    assert record().merged_keys is record(key(scope=METH)).merged_keys


def test_allocated_record_before_construction():
    r = CScopeRec.__new__(CScopeRec)
    assert r.type_equivs is None and r.key is None and r.scope_kind == 0
    assert r.incomplete is False and r.merged_keys is None


@pytest.mark.parametrize("args, exc, message", [
    ((5, b"", 2.0, False), TypeError, "Argument 'key' has incorrect type"),
    ((None, b"", 2.0, False), AttributeError, "for_scope"),
    ((key(), b"", 2.0), TypeError, "positional argument"),
])
def test_construction_failures(args, exc, message):
    with pytest.raises(exc, match=message):
        CScopeRec(*args)


def test_scope_ibytes_of_another_type(fresh):
    code = ("from pysource import scoperec, symrec\nfrom zirkbase import location\n"
            "s = symrec.Scope(location.CreateFromUrl('file:///a.py'), 'C')\n"
            "k = scoperec.CScopeRecKey(s, ':x', s)\n"
            "class B(bytes): pass\n"
            "for v in ('str', B(b':c'), None):\n"
            "    try:\n"
            "        scoperec.CScopeRec(k, v, 2.0, False)\n"
            "    except Exception as e:\n"
            "        print(type(e).__name__, e)\n")
    assert fresh(code).stdout.splitlines() == [
        "AssertionError ", "TypeError Expected bytes, got B", "AssertionError "]
    assert fresh(code, "-O").stdout.splitlines() == [
        "TypeError Expected bytes, got str", "TypeError Expected bytes, got B",
        "TypeError expected bytes, NoneType found"]


def test_record_is_final_and_compares_by_identity():
    with pytest.raises(TypeError):
        type("Sub", (CScopeRec,), {})
    a, b = record(), record()
    assert a != b and a == a


@pytest.mark.parametrize("mtime, incomplete, text", [
    (0.0, False, "0.0, False)"), (2.5, True, "2.5, True)"), ("t", 0, "t, False)")])
def test_record_repr(mtime, incomplete, text):
    k = key()
    assert repr(CScopeRec(k, b"", mtime, incomplete)) == f"CScopeRec({k!r}, {text}"


# ---------------------------------------------------------------------------
# The attribute layer


class DictSub(dict):
    pass


class StrSub(str):
    pass


@pytest.mark.parametrize("name, good, bad, type_name", [
    ("type_equivs", {"a": b"x"}, DictSub(), "dict"),
    ("_domains", {}, [], "dict"),
    ("inst_type_equivs", {}, DictSub(), "dict"),
    ("_inst_domains", {}, (), "dict"),
    ("specialized_cls_name", "C[int]", StrSub("C"), "str"),
    ("scopes_seen", {CLS}, frozenset(), "set"),
    ("resolved_imports", frozenset(), set(), "frozenset"),
])
def test_typed_attributes(name, good, bad, type_name):
    r = record()
    setattr(r, name, good)
    assert getattr(r, name) is good
    with pytest.raises(TypeError, match=rf"^Expected {type_name}, got {type(bad).__name__}$"):
        setattr(r, name, bad)
    assert getattr(r, name) is good
    setattr(r, name, None)
    assert getattr(r, name) is None
    setattr(r, name, good)
    delattr(r, name)
    assert getattr(r, name) is None


@pytest.mark.parametrize("name", ["does_not_exist", "depends_transient"])
def test_flag_attributes(name):
    r = record()
    setattr(r, name, [1])
    assert getattr(r, name) is True
    setattr(r, name, "")
    assert getattr(r, name) is False
    with pytest.raises(NotImplementedError, match="^__del__$"):
        delattr(r, name)

    class Bad:
        def __bool__(self):
            raise ValueError("no truth")
    setattr(r, name, 1)
    with pytest.raises(ValueError):
        setattr(r, name, Bad())
    assert getattr(r, name) is True


@pytest.mark.parametrize("name", [
    "key", "disk_mtime", "incomplete", "_serialized_data", "_merged_info_list", "scope_kind",
    "scope_ibytes", "merged_keys", "from_import_star", "import_all_set"])
def test_read_only_attributes(name):
    r = record()
    with pytest.raises(AttributeError):
        setattr(r, name, None)
    with pytest.raises(AttributeError):
        delattr(r, name)


# ---------------------------------------------------------------------------
# Lookups


def test_info_bytes_lookup():
    r = record()
    assert r.GetInfoBytes("a") is None and r.GetInfoBytes("a", b"d") == b"d"
    r._SetInfoBytes(b"na\xc3\xafve", b":n1")
    assert r.type_equivs == {"na\u00efve": b":n1"}
    assert r.GetInfoBytes("na\u00efve") == b":n1" and r.GetInfoBytes(b"na\xc3\xafve") == b":n1"
    assert r.GetInfoBytes("x", b"") == b""
    with pytest.raises(TypeError, match="^Expected bytes, got int$"):
        r.GetInfoBytes("x", 5)
    r.type_equivs["s"] = "text"
    with pytest.raises(TypeError, match="^Expected bytes, got str$"):
        r.GetInfoBytes("s")


def test_instance_lookup():
    r = record()
    assert r.GetInfoBytes("a", b"d", True) == b"d"
    with pytest.raises(TypeError, match="^'NoneType' object is not subscriptable$"):
        r._SetInfoBytes("a", b"x", inst=True)
    r.inst_type_equivs = {}
    r._SetInfoBytes("a", b"x", inst=True)
    assert r.GetInfoBytes("a", inst=True) == b"x" and r.GetInfoBytes("a") is None
    r.type_equivs = None
    with pytest.raises(AttributeError):
        r.GetInfoBytes("a")
    assert r.GetInfoBytes("a", inst=1) == b"x"


def test_domain_sequences():
    r = record()
    assert r.GetDomainSeq("a") == () and type(r.GetDomainSeq("a")) is tuple
    with pytest.raises(TypeError, match="^'NoneType' object is not subscriptable$"):
        r._SetDomainSeq("a", [b"x"])
    r._domains = {"a": b"a;b", "n": None, "bad": b"\xff", "s": "a;b"}
    assert r.GetDomainSeq("a") == ["a", "b"] and r.GetDomainSeq(b"a") == ["a", "b"]
    assert r.GetDomainSeq("n") == () and r.GetDomainSeq("bad") == ["\ufffd"]
    with pytest.raises(TypeError):
        r.GetDomainSeq("s")
    r._SetDomainSeq("e", [])
    assert r._domains["e"] == b"" and r.GetDomainSeq("e") == [""]
    r._SetDomainSeq("j", [b"x;y", b"z"])
    assert r.GetDomainSeq("j") == ["x", "y", "z"]
    with pytest.raises(TypeError):
        r._SetDomainSeq("t", ["text"])
    assert "t" not in r._domains
    r._inst_domains = {}
    r._SetDomainSeq("a", [b"arg"], True)
    assert r.GetInstDomainSeq("a") == ["arg"] and r.GetDomainSeq("a") == ["a", "b"]


@pytest.mark.parametrize("mtime, transient, expected", [
    (0.0, False, True), (-1.0, False, True), (1.0, False, True), (math.nan, False, True),
    (1.5, False, False), (1.5, True, True), (3, False, False), (0.5, True, True)])
def test_is_transient(mtime, transient, expected):
    r = record(mtime=mtime)
    r.depends_transient = transient
    assert r.IsTransient() is expected


def test_is_transient_needs_a_number():
    with pytest.raises(TypeError):
        record(mtime=None).IsTransient()
