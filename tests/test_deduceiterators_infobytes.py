"""pysource.deduceiterators: the info-bytes iterator over compound info bytes, with
the engine and evaluator doubles of the test-only module and a location cache over
the stand-in manager."""
import random

import pytest

import leakcheck
from deduceiter_support import (LOC, OTHER, OTHER_URL, TREE, Engine, Evaluator,  # noqa: F401
                                enc, entries, exhausted, slot)
from pysource import deducectx, deduceiterators as di, symrec
from zirkbase import location

S = symrec.Scope(LOC, "f")
N = S.name  # the normalized scope name the default scope carries


@pytest.fixture
def engine(make_cache):
    cache, _ = make_cache()
    return Engine(cache, Evaluator())


def bodies(data, **kw):
    return [t[2] for t in entries(data, scope=S, **kw)]


@pytest.mark.parametrize("data, expected", [
    (b"", []),
    (b"a;b", [b"a", b"b"]),
    (b"a;", [b"a"]),
    (b"a;;b", [b"a", b"", b"b"]),
    (b";", [b""]),
    (b"(a;b);c", [b"(a;b)", b"c"]),
    (b"[a;{b;c}];d", [b"[a;{b;c}]", b"d"]),
    (b"'x;y';c", [b"'x;y'", b"c"]),
    (b'"x;(y";c', [b'"x;(y"', b"c"]),
    (b"rb'x;y';c", [b"rb'x;y'", b"c"]),
    (b"f'{a;b}';c", [b"f'{a;b}'", b"c"]),
    (b"x);y(;z", [b"x);y(", b"z"]),
    (b"x);y;z", [b"x);y;z"]),
    (b"'unclosed;x", [b"'unclosed;x"]),
    (b"(unclosed;x", [b"(unclosed;x"]),
    (b":cfoo;:dbar(x);plain", [b":cfoo", b":dbar(x)", b"plain"]),
    # A URL or scope prefix without its space skips its own entry only.
    (b":sfoo;x y", [b"x y"]),
    (b":ufoo;x;y", [b"x", b"y"]),
    (b":ufoo", []),
    (b":ufoo ", []),
    (b":B", []),
    (b"x;:T", [b"x"]),
    (b":I(a b)", []),
    (b":Inospace;x", [b"x"]),
])
def test_entries_split(data, expected):
    assert bodies(data) == expected


@pytest.mark.parametrize("data, kinds", [
    (b"a;:cfoo;:d;:", [ord("!"), ord("c"), ord("d"), ord("!")]),
    (b"(x);'y'", [ord("!"), ord("!")]),
])
def test_kinds(data, kinds):
    it = di.InfoBytesIter(data, S, None, None)
    got = []
    while slot("AdvanceToNext", it):
        got.append(slot("GetCurrentKind", it))
    assert got == kinds


def test_plain_entries_belong_to_the_default_scope():
    it = di.InfoBytesIter(b"a;b", S, None, None)
    assert slot("AdvanceToNext", it) is True
    assert slot("GetCurrentLocation", it) is LOC
    assert slot("GetCurrentScope", it) is symrec.Scope(LOC, N)
    assert slot("GetCurrentInfoBytes", it) == b"a"
    assert it._fNextPosition == 2
    assert slot("GetNext", it) == (LOC, N, b"b")
    assert slot("GetNext", it) is exhausted()
    assert slot("GetNext", it) is exhausted()
    assert slot("AdvanceToNext", it) is False


@pytest.mark.parametrize("data", [None, b""])
def test_readers_before_and_after(data):
    it = di.CInfoBytesIter(data, S, None, None)
    for _ in range(2):
        assert [slot(n, it) for n in ("GetCurrentLocation", "GetCurrentScope",
                                      "GetCurrentInfoBytes", "GetCurrentKind")] == [None] * 3 + [0]
        assert slot("AdvanceToNext", it) is False
    assert it._fCurrentTriple is exhausted()
    assert list(it) == []


def test_no_default_scope_gives_none():
    assert entries(b"x") == [(None, None, b"x")]
    it = di.InfoBytesIter(b"x", None, None, None)
    slot("AdvanceToNext", it)
    assert slot("GetCurrentScope", it) is None


def test_url_and_scope_prefixes():
    data = b":u" + enc(OTHER_URL) + b" :sC.m body;:s x;:u" + enc(OTHER_URL) + b" y"
    got = entries(data, scope=S)
    assert got == [(OTHER, "C.m", b"body"), (LOC, "", b"x"), (OTHER, N, b"y")]
    it = di.InfoBytesIter(data, S, None, None)
    slot("AdvanceToNext", it)
    assert slot("GetCurrentScope", it) is symrec.Scope(OTHER, "C.m")


def test_scope_name_is_decoded_as_utf8():
    assert entries(":sK\u00e9.m x".encode(), scope=S) == [(LOC, "K\u00e9.m", b"x")]


def test_url_is_made_at_each_visit(monkeypatch):
    made = []
    real = location.CreateFromUrl
    monkeypatch.setattr(location, "CreateFromUrl", lambda url: made.append(url) or real(url))
    data = b":u" + enc(OTHER_URL) + b" x"
    entries(data, scope=S)
    entries(data, scope=S)
    assert made == [OTHER_URL, OTHER_URL]


def test_decode_url_is_looked_up_at_each_use(monkeypatch):
    monkeypatch.setattr(symrec, "DecodeUrl", lambda b: OTHER_URL)
    assert entries(b":uanything x", scope=S) == [(OTHER, N, b"x")]


# Prefixes read one after another, each against the location its own URL names: a
# URL that begins another, one that differs in its last letter, escapes and non-ASCII
# letters, the same URL again after another.
@pytest.mark.parametrize("urls", [
    ["file:///work/a.py", "file:///work/a.pyi", "file:///work/a.py"],
    ["file:///work/a.pyi", "file:///work/a.py"],
    ["file:///work/a.py", "file:///work/b.py"],
    ["file:///work/caf\u00e9.py", "file:///work/cafe.py", "file:///work/caf\u00e9.py"],
    ["file:///work/\u65e5\u672c.py", "file:///work/\u65e5\u672c.py"],
    ["file:///work/with space.py", "file:///work/with+plus.py", "file:///work/with space.py"],
    ["zk-async://host/r.py", "file:///work/r.py", "zk-async://host/r.py"],
])
def test_each_prefix_gets_its_own_urls_location(urls):
    data = b";".join(b":u" + enc(u) + b" x" for u in urls)
    got = [loc for loc, _, _ in entries(data, scope=S)]
    assert got == [location.CreateFromUrl(u) for u in urls]
    assert all(g is location.CreateFromUrl(u) for g, u in zip(got, urls))


@pytest.mark.parametrize("bad", [b"%zz", b"%g0", b"a%z"])
def test_a_bad_url_raises_and_leaves_the_last_location_alone(bad):
    good = b":u" + enc(OTHER_URL) + b" x"
    assert entries(good, scope=S) == [(OTHER, N, b"x")]
    with pytest.raises(ValueError):
        entries(good + b";:u" + bad + b" y", scope=S)
    with pytest.raises(ValueError):
        entries(b":u" + bad + b" y", scope=S)
    assert entries(good, scope=S) == [(OTHER, N, b"x")]


def test_a_replaced_factory_or_decoder_is_answered_in_place_of_a_kept_location(monkeypatch):
    data = b":u" + enc(OTHER_URL) + b" x"
    assert entries(data, scope=S) == [(OTHER, N, b"x")]
    stand_in = location.CreateFromUrl("file:///work/stand-in.py")
    monkeypatch.setattr(location, "CreateFromUrl", lambda url: stand_in)
    assert entries(data, scope=S) == [(stand_in, N, b"x")]
    monkeypatch.undo()
    assert entries(data, scope=S)[0][0] is OTHER
    monkeypatch.setattr(symrec, "DecodeUrl", lambda b: b"file:///work/decoded.py")
    assert entries(data, scope=S)[0][0] is location.CreateFromUrl("file:///work/decoded.py")
    monkeypatch.undo()
    assert entries(data, scope=S)[0][0] is OTHER


def marker_cases(cache):
    b, t = cache.GetBuiltinLoc(), cache.GetTypingLoc()
    u = b":u" + enc(OTHER_URL) + b" "
    return [
        (b":Bint", (b, "", b"int")),
        (b":TList", (t, "", b"List")),
        (u + b":Bx", (b, "", b"x")),
        (b":B" + u + b"x", (OTHER, "", b"x")),
        (b":B:Tx", (t, "", b"x")),
        (b":T:Bx", (b, "", b"x")),
        (b":sC :Bx", (b, "", b"x")),
        (b":B:sC x", (b, "C", b"x")),
        (b":u" + enc("file:///one.py") + b" " + u + b"x", (OTHER, N, b"x")),
        (b":sA :sB x", (LOC, "B", b"x")),
        (b":u :sA x", (LOC, "A", b"x")),  # an empty URL is ignored
        # A specialised scope name holds prefixed hint text, spaces included, in its
        # subscripts: its prefix ends at the first space outside them.
        (b":sC|0|[(:sD|0| Any)] x", (LOC, "C|0|[(:sD|0| Any)]", b"x")),
        (b":sC|0|[(:u" + enc(OTHER_URL) + b" :sD|0| T[int])].m|0| x",
         (LOC, "C|0|[(:u" + enc(OTHER_URL).decode() + " :sD|0| T[int])].m|0|", b"x")),
        (b":sC|0|[int] :sE|0|[(:sD|0| Any),str]: x", (LOC, "E|0|[(:sD|0| Any),str]:", b"x")),
    ]


def test_markers_and_prefix_order(make_cache):
    cache, _ = make_cache()
    assert cache.GetBuiltinLoc() is not None and cache.GetTypingLoc() is not None
    eng = Engine(cache, Evaluator())
    for data, expected in marker_cases(cache):
        assert entries(data, scope=S, engine=eng) == [expected], data


def test_markers_need_an_engine_with_a_location_cache():
    with pytest.raises(AttributeError, match="_fLocCache"):
        entries(b":Bx", scope=S)
    with pytest.raises(TypeError, match="CPlaceMemo"):
        entries(b":Bx", scope=S, engine=Engine(object()))


def test_conditions(engine):
    ev = engine._fSimpleConditionEvaluator
    ev.answers = {b"(no)": 0}
    ctx = deducectx.CInferContext()
    data = b":I(yes) a;:I(no) b;:I (c);:I(x; 'y z') d;e"
    assert bodies(data, engine=engine, ctx=ctx) == [b"a", b"(c)", b"d", b"e"]
    assert [(sc, cond) for sc, cond, _ in ev.calls] == [
        (S, b"(yes)"), (S, b"(no)"), (S, b"(x; 'y z')")]
    assert all(c is ctx for _, _, c in ev.calls)


@pytest.mark.parametrize("data, expected, conditions", [
    (b"\0;:I(a b) x", [b"\0", b"x"], [b"(a b)"]),
    (b":I(a b)\0 x;y", [b"y"], []),  # a condition ends at a NUL byte
    (b"x\0;:I(c\0 d) y;z", [b"x\0", b"z"], []),
])
def test_conditions_in_bytes_holding_nul(engine, data, expected, conditions):
    assert bodies(data, engine=engine) == expected
    assert [c for _, c, _ in engine._fSimpleConditionEvaluator.calls] == conditions


def test_condition_scope_is_that_of_the_entry(engine):
    ev = engine._fSimpleConditionEvaluator
    data = b":u" + enc(OTHER_URL) + b" :sK :I(c) x"
    assert bodies(data, engine=engine) == [b"x"]
    assert ev.calls[0][0] is symrec.Scope(OTHER, "K")


def test_dropped_condition_goes_on_in_the_same_advance(engine):
    engine._fSimpleConditionEvaluator.answers = {b"(c)": 0}
    it = di.InfoBytesIter(b":I(c) a;b", S, engine, None)
    assert slot("GetNext", it) == (LOC, N, b"b")


def test_kind_filter_runs_before_locations_and_conditions(engine, monkeypatch):
    made = []
    monkeypatch.setattr(location, "CreateFromUrl", lambda url: made.append(url))
    f = symrec.CKindFilter(symrec.kClassPrefix)
    data = b":u" + enc(OTHER_URL) + b" :I(c) :dfunc;:cC"
    got = entries(data, scope=S, engine=engine, prefix_filter=f)
    assert [t[2] for t in got] == [b":cC"]
    assert made == [] and engine._fSimpleConditionEvaluator.calls == []


def test_filter_sees_the_body_kind_only():
    f = symrec.CKindFilter(symrec.kClassPrefix)
    assert bodies(b":sC :cX;x;:dY", prefix_filter=f) == [b":cX"]


@pytest.mark.parametrize("data", [b":u", b":s", b"x;:u", b"x;:sA :s"])
def test_prefix_at_the_end_raises(data):
    it = di.InfoBytesIter(data, S, None, None)
    with pytest.raises(ValueError, match="^Invalid start$"):
        while slot("AdvanceToNext", it):
            pass
    assert data[it._fNextPosition:] in (b":u", b":s")


def test_errors_propagate_and_keep_the_triple(engine, monkeypatch):
    engine._fSimpleConditionEvaluator.answers = {b"(bad)": KeyError("cond")}
    it = di.InfoBytesIter(b"a;:I(bad) b;c", S, engine, None)
    first = slot("GetNext", it)
    with pytest.raises(KeyError):
        slot("GetNext", it)
    assert it._fCurrentTriple is first

    def broken(url):
        raise OSError("no location")
    monkeypatch.setattr(location, "CreateFromUrl", broken)
    with pytest.raises(OSError):
        entries(b":ux y", scope=S)


def test_evaluator_needed_for_conditions(make_cache):
    cache, _ = make_cache()
    with pytest.raises(AttributeError, match="EvaluateSimpleCondition"):
        entries(b":I(c) x", scope=S, engine=Engine(cache))
    with pytest.raises(AttributeError):
        entries(b":I(c) x", scope=S)


@pytest.mark.parametrize("args, name", [
    (("text", S, None, None, None), "compound_ibytes"),
    ((bytearray(b"x"), S, None, None, None), "compound_ibytes"),
    ((b"x", LOC, None, None, None), "default_scope"),
    ((b"x", S, object(), None, None), "engine"),
    ((b"x", S, None, object(), None), "ctx"),
    ((b"x", S, None, None, b":c"), "prefix_filter"),
])
def test_wrong_classes(args, name):
    with pytest.raises(TypeError, match=name):
        di.CInfoBytesIter(*args)
    it = di.CInfoBytesIter(b"keep", S, None, None)
    with pytest.raises(TypeError, match=name):
        slot("_Init", it, *args)
    with pytest.raises(AssertionError if name == "compound_ibytes" else TypeError):
        di.InfoBytesIter(*args)


def test_init_keeps_the_fields_stored_before_the_bad_one():
    it = di.CInfoBytesIter(b"old", S, None, None)
    with pytest.raises(TypeError):
        slot("_Init", it, b"new", None, None, "bad ctx", None)
    assert (it._fCompoundInfoBytes, it._fDefaultScope) == (b"new", None)


def test_factory_asserts_bytes():
    with pytest.raises(AssertionError):
        di.InfoBytesIter(None, S, None, None)


def test_python_iteration_and_c_factory():
    import _deduceiter_probe as probe
    it = probe.c_info_bytes_iter(b"a;b", S, None, None)
    assert type(it) is di.CInfoBytesIter
    assert [t[2] for t in it] == [b"a", b"b"]
    assert next(iter(it), "end") == "end"
    f = symrec.CKindFilter(symrec.kClassPrefix)
    assert list(probe.c_info_bytes_iter(b"a;:cC", S, None, None, f)) == [(LOC, N, b":cC")]


def test_internal_steps():
    it = di.CInfoBytesIter(b"'a;b' x;:sK y", S, None, None)
    assert slot("_FindStringLiteralEnd", it, 0) == 5
    assert slot("_ProcessSingleInfoBytesStart", it) == (LOC, N)
    slot("_Init", it, b":sfoo;x", S, None, None, None)
    assert slot("_ProcessSingleInfoBytesStart", it) is None
    slot("_Init", it, b":u" + enc(OTHER_URL) + b" x", S, None, None, None)
    assert slot("_GetLocFromBytes", it, 2, len(enc(OTHER_URL)) + 2) is OTHER
    with pytest.raises(ValueError):
        slot("_GetLocFromBytes", it, 2, 10_000)


def test_done_resets_and_a_second_done_does_nothing(fresh):
    r = fresh("""if 1:
        from pysource import deduceiterators as di, symrec
        import _deduceiter_probe as probe
        S = symrec.Scope(None, "")
        a = di.InfoBytesIter(b"x;y", S, None, None)
        probe.ib_slot("GetNext", a)
        probe.ib_slot("Done", a)
        assert (a._fCompoundInfoBytes, a._fDefaultScope, a._fNextPosition) == (None, None, 0)
        assert type(a._fCurrentTriple) is object
        probe.ib_slot("Done", a)
        b = di.InfoBytesIter(b"z", S, None, None)
        c = di.InfoBytesIter(b"z", S, None, None)
        assert b is a and c is not a
        assert list(b) == [(None, S.name, b"z")]
        # Last released first; the list keeps 100.
        its = [di.CInfoBytesIter(b"", None, None, None) for _ in range(150)]
        for it in its:
            probe.ib_slot("Done", it)
        again = [di.InfoBytesIter(b"", None, None, None) for _ in range(101)]
        assert again[:100] == its[:100][::-1]
        assert all(x is not y for x in its for y in again[100:])
        print("ok")
    """)
    assert r.stdout.strip() == "ok", r.stderr


# ---------------------------------------------------------------------------
# Property: compound values joined from random entries split back into them.

ATOMS = [b"x", b"name", b"a.b", b"1", b" ", b"(p;q)", b"[1;2]", b"{k;v}", b"'s;t'", b'"u;(v"',
         b"r'w;'", b"f(x;(y;z))", b":c", b":dfunc(a;b)", b"::", b"'a\\';b'", b"\"\\\";\""]


def random_entry(rng):
    return b"".join(rng.choice(ATOMS) for _ in range(rng.randint(0, 4)))


@pytest.mark.parametrize("seed", range(30))
def test_joined_entries_split_back(seed):
    rng = random.Random(seed)
    parts = [random_entry(rng) for _ in range(rng.randint(1, 12))]
    data = b";".join(parts)
    expected = parts[:-1] if parts[-1] == b"" else parts
    assert bodies(data) == expected


def test_no_leak(engine):
    ev = engine._fSimpleConditionEvaluator
    ev.answers = {b"(no)": 0}
    f = symrec.CKindFilter(symrec.kClassPrefix, symrec.kFunctionPrefix)
    data = b":u" + enc(OTHER_URL) + b" :sK :cC;:I(no) x;:B:dF;(a;b);'q;r';:u"

    def workload():
        ev.calls.clear()
        for flt in (None, f):
            it = di.InfoBytesIter(data, S, engine, None, flt)
            try:
                for _ in it:
                    pass
            except ValueError:
                pass
            slot("Done", it)
        try:
            di.CInfoBytesIter(b"x", S, None, "bad")
        except TypeError:
            pass
    if leakcheck.counts_references(di):
        assert leakcheck.reference_growth(workload, 800) < 200
    else:
        assert leakcheck.memory_growth(workload, 200) < 20000


@pytest.mark.parametrize("data", [
    b"'abc';x", b"'';x", b"''", b"'''a;b''';x", b"'a\\';b';x", b"'a\nb;';x", "'\u00e9;';x".encode(),
    b'"x";y', b"'unclosed", b"'", b"'a\"b';c", b"\"\"\"a\"\"\";x", b"'a\0b';x", b"'a\rb'",
])
def test_literal_ends_agree_with_the_token_search(data):
    from pysource import _quickget
    it = di.CInfoBytesIter(data, S, None, None)
    for q in [i for i, c in enumerate(data) if c in b"'\""]:
        token = _quickget.GetTokenEnd(data, q, False)
        assert slot("_FindStringLiteralEnd", it, q) == min(max(token, q + 1), len(data)), q
