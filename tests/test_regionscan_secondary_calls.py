"""Calls in the single-scope secondary scan: argument texts turned into info bytes,
reduced resolved sets encoded, hinted arguments skipped, argument facts written under
the parameter that receives them, and the memo of callee texts; end to end, the
arguments of a scanned module's calls reach the called functions' parameters."""
import sys

import pytest

import scannedfolder
from scancaches import ScanToEnd, SecondaryCache
from pysource import manager, regionscan as rs, scoperec, symrec
from zirkbase import location

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

Single = rs.CSingleScopeSecondaryScanner


@pytest.fixture
def env(tmp_path, monkeypatch):
    monkeypatch.setattr(manager, "_gAnalysisMgr", None)
    mgr = manager.CreateAnalysisMgr(manager.CAnalysisFactory(project_dirs=[str(tmp_path)]))
    mgr.fInfoCache = SecondaryCache(mgr.fLocCache)
    mgr.CreateDeduceEngine()
    loc = location.CreateFromPath(str(tmp_path / "m.py"))
    yield mgr, loc
    mgr.Destroy()


def record(loc, name, equivs=(), scan_name=":primary"):
    rec = scoperec.CScopeRec(scoperec.CScopeRecKey(symrec.Scope(loc, name), scan_name, None),
                             b"", 5.0, False)
    rec.type_equivs = dict(equivs)
    return rec


@pytest.fixture
def scanner(env):
    """(scanner of the function f, its context, loc)."""
    mgr, loc = env
    s = Single(record(loc, "f"), None)
    ctx = mgr.fDeduceEngine.NewContext()
    yield s, ctx, loc
    ctx.Done()
    s.destroy()


@pytest.fixture
def switch():
    """Sets a module switch for one test: switch(setter, value)."""
    restore = []

    def set_(setter, value):
        restore.append((setter, setter(value)))
    yield set_
    for setter, value in reversed(restore):
        setter(value)


@pytest.fixture
def stats():
    counts = {}
    rs._DbgSetScanStats(counts)
    yield lambda event: counts.get(("scan-dup", event), 0)
    rs._DbgSetScanStats(None)


def lit(cls):
    return symrec.BuildLiteralInfo(cls, None)


# ---------------------------------------------------------------------------
# Argument texts.

@pytest.mark.parametrize("text, cls", [
    ("None", "None"), ("True", "bool"), ("False", "bool"),
    ("1", "int"), ("-2", "int"), ("+0x1f", "int"), ("-2.5", "float"), ("1e3", "float"),
    (".5", "float"), ("-.5", "float"),
    ("'s'", "str"), ('"""s"""', "str"), ("b'x'", "bytes"), ("rb'x'", "bytes"),
    ("Rb'x'", "bytes"), ("f'{x}'", "str"), ("u'x'", "str"),
    # What follows a string literal is not examined.
    ("'a'.join(x)", "str"), ("b'a' + c", "bytes"),
    ("[1]", "list"), ("[]", "list"), ("(1,)", "tuple"), ("()", "tuple"), ("{}", "dict"),
    ("{1}", "set"), ("{x: 1}", "dict"), ("{1, (a, b)}", "set"), ("{k: {1}}", "dict"),
    ("{{1: 2}}", "set"),
    # Anything after the closing bracket, or after the number, gives nothing.
    ("[1][0]", None), ("(a)(b)", None), ("{}.keys()", None), ("1 + 2", None), ("1.real", None),
    ("-x", None), ("*args", None), ("...", None),
])
def test_argument_texts_without_names(scanner, text, cls):
    s, ctx, _ = scanner
    assert s._GetInfoBytesForResolvedArgText(text, ctx) == (cls and lit(cls))


@pytest.mark.parametrize("text", ["x", "a.b", "a.b(c)", "x[0]", "Nonesuch", "True_"])
def test_a_name_argument_is_kept_as_scoped_text_while_lazy(scanner, text):
    s, ctx, loc = scanner
    assert s._GetInfoBytesForResolvedArgText(text, ctx) == symrec.PrefixWithLocationAndScope(
        text.encode(), loc, s.fScope.name)


@pytest.mark.parametrize("text", ["x", "a.b"])
def test_an_unresolved_name_gives_nothing_when_not_lazy(scanner, switch, text):
    s, ctx, _ = scanner
    switch(rs.SetLazyCalledArgEvaluation, False)
    assert s._GetInfoBytesForResolvedArgText(text, ctx) is None


@pytest.mark.parametrize("entry, skip, expected, evaluated", [
    (b":C(1, 'a', [2])", None, [lit("int"), lit("str"), lit("list")], 3),
    (b":C()", None, [], 0),
    (b":C(1, 'a', [2])", frozenset({0, 2}), [None, lit("str"), None], 1),
    # Only atoms and signed numbers are evaluated.
    (b":C(-x, x + 1, key=1, *args, **kw, -3)", None, [None] * 5 + [lit("int")], 1),
    (b":C((1, 2), [x][0])", None, [lit("tuple"), None], 2),
    (b":C.m(None)", None, [lit("None")], 1),
])
def test_argument_list(scanner, stats, entry, skip, expected, evaluated):
    s, ctx, _ = scanner
    assert s._GetArgInfoBytesList(entry, ctx, skip) == expected
    assert stats("called-arg-resolve") == evaluated


@pytest.mark.parametrize("call", [
    lambda s, ctx: s._GetArgInfoBytesList("(1)", ctx),
    lambda s, ctx: s._GetArgInfoBytesList(b":C(1)", ctx, {0}),
    lambda s, ctx: s._GetInfoBytesForResolvedArgText(b"1", ctx),
    lambda s, ctx: s._GetInfoBytesForReducedResolved([]),
    lambda s, ctx: s._AddInfoForUsedArgs([(record(s.fScope.loc, "g"), 0, None)], ["x"], ctx),
    lambda s, ctx: s._ScanCalledName("f", "()", ctx),
    lambda s, ctx: s._ScanCalledName("f", b":Cf()", None),
    lambda s, ctx: s._ScanSubscriptTarget(None, b":n1", ctx),
])
def test_python_forms_refuse_values_of_other_types(scanner, call):
    s, ctx, _ = scanner
    with pytest.raises(TypeError):
        call(s, ctx)


# ---------------------------------------------------------------------------
# Reduced resolved sets.

def test_reduced_set_encoding(scanner, tmp_path):
    s, _, loc = scanner
    other = location.CreateFromPath(str(tmp_path / "o.py"))
    here = symrec.SingleResolvedInfo(b":n1", loc, "f|0|", None)
    sibling = symrec.SingleResolvedInfo(b":n2", loc, "g|0|", None)
    far = symrec.SingleResolvedInfo(b":n3", other, "h|0|", None)
    literal = symrec.SingleResolvedInfo(lit("int"), loc, "g|0|", None)
    plain = symrec.SingleResolvedInfo(symrec.kPlainEquivSpec + b"x", loc, "f|0|", None)
    inst = symrec.CreateSingleResolvedForInstance(other, "K")
    encode = s._GetInfoBytesForReducedResolved
    assert encode(set()) is None
    assert encode({here}) == b":n1"
    assert encode({sibling}) == symrec.PrefixWithLocationAndScope(b":n2", None, "g|0|")
    assert encode({far}) == symrec.PrefixWithLocationAndScope(b":n3", other, "h|0|")
    assert encode({literal}) == lit("int")
    assert encode({plain}) is None
    assert encode({plain, here}) == b":n1"
    assert encode({inst}) == symrec.PrefixWithLocationAndScope(b"K|0|:", other, "")
    both = encode({sibling, here, far})
    assert both == b";".join(sorted([b":n1", encode({sibling}), encode({far})]))


# ---------------------------------------------------------------------------
# Hinted indexes and argument facts.

@pytest.mark.parametrize("hinted, expected", [
    ([], None),
    ([frozenset({0, 1})], frozenset({0, 1})),
    ([frozenset({0, 1}), frozenset({1})], frozenset({1})),
    ([frozenset({0}), frozenset({1})], None),
    ([frozenset({0}), None], None),
    ([None, frozenset({0})], None),
    ([frozenset()], None),
])
def test_fully_hinted_arg_indexes(hinted, expected):
    assert rs._FullyHintedArgIndexes([(None, 0, h) for h in hinted]) == expected


def test_arguments_land_under_their_parameters(scanner):
    s, ctx, loc = scanner
    g = record(loc, "g", scan_name=":derived")
    m = record(loc, "K.m", scan_name=":derived")
    args = [lit("int"), None, lit("str")]
    s._AddInfoForUsedArgs([(g, 0, frozenset({2})), (m, 1, None)], args, ctx)
    assert g.type_equivs == {":a0": lit("int")}
    assert m.type_equivs == {":a1": lit("int"), ":a3": lit("str")}
    s._AddInfoForUsedArgs([(g, 0, None)], [lit("float")], ctx)
    assert g.type_equivs[":a0"] == symrec.JoinInfoBytes(lit("int"), lit("float"))


class EmptyingHints:
    """Hinted indexes whose membership test empties the given lists."""

    def __init__(self, *lists):
        self.lists = lists

    def __contains__(self, index):
        for emptied in self.lists:
            emptied.clear()
        return False


def test_the_argument_lists_are_walked_whole_when_python_code_empties_them(scanner):
    s, ctx, loc = scanner
    g = record(loc, "g", scan_name=":derived")
    entries, args = [], [lit("int"), lit("str")]
    entries.append((g, 0, EmptyingHints(entries, args)))
    s._AddInfoForUsedArgs(entries, args, ctx)
    assert g.type_equivs == {":a0": lit("int"), ":a1": lit("str")}


def test_an_argument_offset_past_the_index_range_is_refused(scanner):
    s, ctx, loc = scanner
    g = record(loc, "g", scan_name=":derived")
    with pytest.raises(OverflowError):
        s._AddInfoForUsedArgs([(g, sys.maxsize, None)], [lit("int"), lit("str")], ctx)
    assert g.type_equivs == {":a%d" % sys.maxsize: lit("int")}


# ---------------------------------------------------------------------------
# Whole calls, through the engine over a scanned module.

CALLS = '''\
def h(p):
    return p

def hinted(a: int, b):
    return b

class C:
    def __init__(self, v):
        self.v = v
    def m(self, q):
        return q

class N:
    def __new__(cls, n):
        return object.__new__(cls)

def caller():
    N(3)
    h(1)
    h("s")
    hinted(1, 2.0)
    c = C([])
    c.m(2.0)
    g(c)
    nothing()

def g(r):
    return r
'''


@pytest.fixture(scope="module")
def calls(tmp_path_factory):
    yield from scannedfolder.ScannedTree(tmp_path_factory, "calls", {"cm.py": CALLS})


@pytest.fixture
def caller_scan(calls):
    """The caller's scanner over the real cache, and a context."""
    rec = calls.fCache.GetScopeRec(symrec.Scope(calls.Loc("cm.py"), "caller"))
    s = Single(rec, None, ana_mgr=calls.fMgr)
    ctx = calls.fEngine.NewContext()
    yield s, ctx
    ctx.Done()
    s.destroy()


def facts(s, name):
    for scope, rec in s.fDerivedInfoDict.items():
        if scope.name == name:
            return rec.type_equivs
    return None


@pytest.mark.parametrize("name, entry, target, expected", [
    ("h", b":C(1)", "h|0|", {":a0": 1}),
    ("hinted", b":C(1, 2.0)", "hinted|0|", {":a1": 1}),
    ("C", b":C([])", "C|0|.__init__|0|", {":a1": 1}),
    ("N", b":C(3)", "N|0|.__new__|0|", {":a1": 1}),
    ("c", b":C.m(2.0)", "C|0|.m|0|", {":a1": 1}),
    ("h", b":C()", "h|0|", {}),
])
def test_a_call_records_its_arguments_in_the_callee(caller_scan, name, entry, target,
                                                    expected):
    s, ctx = caller_scan
    assert s._ScanCalledName(name, entry, ctx) is False
    got = facts(s, target)
    assert {k: v.count(b";") + 1 for k, v in (got or {}).items()} == expected


def test_a_callee_without_derived_facts_is_memoized_empty(caller_scan):
    s, ctx = caller_scan
    assert s._ScanCalledName("nothing", b":C()", ctx) is False
    assert s._ScanCalledName("len", b":C(1)", ctx) is False
    assert rs_memo(s) == {"nothing": ([], [], None, None), "len": ([], [], None, None)}
    assert s.fDerivedInfoDict == {}


def rs_memo(s):
    import _regionscan_probe as probe
    return probe.secondary_fields(s)["called_memo"]


def test_a_memoized_callee_is_not_resolved_again(caller_scan, stats):
    s, ctx = caller_scan
    s._ScanCalledName("h", b":C(1)", ctx)
    s._ScanCalledName("h", b":C('s')", ctx)
    assert stats("called-name-memo-hit") == 1
    assert sorted(facts(s, "h|0|")[":a0"].split(b";")) == sorted([lit("int"), lit("str")])


def test_the_arguments_reach_the_callees_after_the_secondary_scan(calls):
    cases = [("h", "p", {"int", "str"}), ("g", "r", {"C"}), ("C.m", "q", {"float"}),
             ("hinted", "b", {"float"})]
    assert [calls.ClassNames("cm.py", scope, name) for scope, name, _ in cases] == [set()] * 4
    assert calls.SecondaryScan("cm.py")
    assert [calls.ClassNames("cm.py", scope, name) for scope, name, _ in cases] == [
        expected for _, _, expected in cases]


# ---------------------------------------------------------------------------
# Attribute targets.

ATTRS = '''\
import os

class C:
    count = 0
    def __init__(self):
        self.v = 1
    def read(self):
        return self.v

def outside():
    c = C()
    c.w = "s"
    C.count = 2.0
    c.items[0] = 1
    os.flag = b""
    s = "text"
    s.attr = 1
'''


@pytest.fixture(scope="module")
def attrs(tmp_path_factory):
    yield from scannedfolder.ScannedTree(tmp_path_factory, "attrs", {"am.py": ATTRS})


def scope_scan(folder, relpath, scope_name):
    rec = folder.fCache.GetScopeRec(symrec.Scope(folder.Loc(relpath), scope_name))
    return Single(rec, None, ana_mgr=folder.fMgr)


@pytest.mark.parametrize("scope, name, expected", [
    # (scanned scope, dotted target, {derived scope: (dict, attribute)})
    ("C.__init__", "self.v", {"C|0|:": ("inst", "v")}),
    ("outside", "c.w", {"C|0|:": ("inst", "w")}),
    ("outside", "C.count", {"C|0|": ("plain", "count"), "C|0|:": ("plain", "count")}),
    ("outside", "c.items[0]", {}),
    ("outside", "s.attr", {}),
])
def test_attribute_targets(attrs, scope, name, expected):
    s = scope_scan(attrs, "am.py", scope)
    ctx = attrs.fEngine.NewContext()
    try:
        assert s._ScanForSetAttr(name, b"", ctx) is False
        got = {}
        for target, rec in s.fDerivedInfoDict.items():
            for kind, facts in (("inst", rec.inst_type_equivs), ("plain", rec.type_equivs)):
                for attr in facts or {}:
                    got[target.name] = (kind, attr)
        assert got == expected
    finally:
        ctx.Done()
        s.destroy()


def test_attributes_reach_the_engine_after_the_secondary_scan(attrs):
    cases = [("C.read", "self.v", {"int"}), ("C.read", "self.w", {"str"}),
             ("outside", "C.count", {"int", "float"})]
    assert attrs.ClassNames("am.py", "C.read", "self.w") == set()
    assert attrs.SecondaryScan("am.py")
    assert [attrs.ClassNames("am.py", scope, name) for scope, name, _ in cases] == [
        expected for _, _, expected in cases]


# ---------------------------------------------------------------------------
# Specialised generics.

GENERICS = '''\
from typing import Generic, TypeVar
T = TypeVar("T")
K = TypeVar("K")
V = TypeVar("V")

class Box(Generic[T]):
    def add(self, item: T):
        pass
    def put(self, item: list[T]):
        pass
    def tag(self, label: str, item: T):
        pass

class Pair(Generic[K, V]):
    def __setitem__(self, key: K, value: V):
        pass

class Sub(Box[int]):
    pass

class Plain:
    def add(self, item):
        pass

def use():
    b = Box()
    b.add(1)
    d = Pair()
    d['a'] = 1
    d[1:2] = 1
    p = Plain()
    p.add(1)
    sub = Sub()
    sub.add(1)
    w = Box()
    w.tag("x", 2.0)
    n = Box()
    n.tag(1, 2.0)
    m = Box()
    m.put([1])
'''


@pytest.fixture(scope="module")
def generics(tmp_path_factory):
    yield from scannedfolder.ScannedTree(tmp_path_factory, "generics", {"gm.py": GENERICS})


@pytest.mark.parametrize("specialize, expected", [
    (False, {}),
    # A base's type arguments are not put on a subclass with other type variables;
    # a label that does not match its hint keeps the method from binding.
    (True, {"b": b":YBox|0|[int|0|]", "d": b":YPair|0|[str|0|,int|0|]",
            "w": b":YBox|0|[float|0|]"}),
])
def test_specialised_generics(generics, switch, specialize, expected):
    switch(rs.SetSpecializeGenericsFromArgs, specialize)
    s = scope_scan(generics, "gm.py", "use")
    try:
        assert ScanToEnd(s)
        own = s.fDerivedInfoDict.get(symrec.Scope(generics.Loc("gm.py"), "use"))
        got = {k: v for k, v in (own.type_equivs if own else {}).items()
               if v.startswith(b":Y")}
        assert got == expected
    finally:
        s.destroy()


def test_a_name_argument_is_resolved_when_not_lazy(calls, caller_scan, switch):
    s, ctx = caller_scan
    switch(rs.SetLazyCalledArgEvaluation, False)
    assert s._GetInfoBytesForResolvedArgText("c", ctx) == symrec.PrefixWithLocationAndScope(
        b"C|0|:", calls.Loc("cm.py"), "")
    assert s._GetInfoBytesForResolvedArgText("undefined_name", ctx) is None


@pytest.mark.parametrize("specialize", [False, True])
def test_a_memo_hit_replays_the_scopes_seen_only_for_specialising_calls(generics, switch, stats,
                                                                        specialize):
    switch(rs.SetSpecializeGenericsFromArgs, specialize)
    s = scope_scan(generics, "gm.py", "use")
    first, second = generics.fEngine.NewContext(), generics.fEngine.NewContext()
    try:
        assert s._ScanCalledName("b", b":C.add(1)", first) is False
        _, methods, scopes, imports = rs_memo(s)["b.add"]
        assert bool(methods) is specialize
        assert (scopes is None, imports is None) == (not specialize, not specialize)
        assert s._ScanCalledName("b", b":C.add(2)", second) is False
        assert stats("called-name-memo-hit") == 1
        assert set(scopes or ()) <= second.fScopesSeen
        assert bool(second.fScopesSeen) is specialize
    finally:
        first.Done()
        second.Done()
        s.destroy()
