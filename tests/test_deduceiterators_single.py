"""pysource.deduceiterators: the single-resolved iterator over compound info bytes and
over name-lookup results, with the test-only module's doubles of the engine, details
store, details and typing support, and a location cache over real stub and source
files."""
import pytest

import leakcheck
from deduceiter_support import (LOC, TREE, Details, Evaluator, SingleEngine, Store,  # noqa: F401
                                Typing, enc, exhausted)
from pysource import deducectx, deduceiterators as di, symrec
from zirkbase import location

S = symrec.Scope(LOC, "f")
CTX = deducectx.CInferContext()
CLASS_FILTER = symrec.CKindFilter(symrec.kClassPrefix)


@pytest.fixture
def cache(make_cache):
    return make_cache()[0]


@pytest.fixture
def engine(cache):
    return SingleEngine(cache, Evaluator(), Store(), Typing())


def drain(it):
    out = []
    while True:
        item = it.GetNext()
        if item is exhausted():
            return out
        out.append(item)


def ibytes(singles):
    return [s.ibytes for s in singles]


# ---------------------------------------------------------------------------
# Over compound info bytes.

def test_cleared_and_empty_iterators_yield_nothing(engine):
    it = di.ClearedSingleResolvedIter()
    assert (it._fTransformSingles, it._fInfoBytesIter, it._fEngine) == (True, None, None)
    assert it.GetNext() is exhausted() and list(it) == []
    it = di.CSingleResolvedIter(None, S, engine, None)
    assert it.GetNext() is exhausted() and it.GetNext() is exhausted()


def test_one_record_per_entry_in_order(engine):
    engine._fSimpleConditionEvaluator.answers = {b"(no)": 0}
    it = di.SingleResolvedIter(b"a;:cC;:I(no) x;:dF()", S, engine, CTX)
    inner = it._fInfoBytesIter
    got = drain(it)
    assert ibytes(got) == [b"a", b":cC", b":dF()"]
    assert all(s.scope is S for s in got)
    assert [b[2:] for b in engine.built] == [(None, False)] * 3
    assert it._fInfoBytesIter is None
    # The inner iterator was recycled: the info-bytes factory hands it out next.
    assert di.InfoBytesIter(b"", None, None, None) is inner
    assert ibytes(di.SingleResolvedIter(b"a;:cC;:dF()", S, engine, CTX, CLASS_FILTER)) == [b":cC"]


def test_entry_scopes_come_from_their_prefixes(engine):
    other = location.CreateFromUrl("file:///work/other.py")
    data = b":u" + enc(other.fUrl) + b" :sK x"
    assert [s.scope for s in di.SingleResolvedIter(data, S, engine, None)] == [
        symrec.Scope(other, "K")]


SPEC = symrec.Scope(LOC, "C[int].m")


@pytest.mark.parametrize("data, expected, popped", [
    (b":dF()", [b":dF()[s]"], 0),
    (b"x;:cK", [b"x[s]", b":cK[s]"], 0),
])
def test_specialized_class_records(engine, data, expected, popped):
    store = engine._fDetailsStore
    store.details = Details()
    got = ibytes(di.SingleResolvedIter(data, SPEC, engine, CTX))
    assert got == expected
    assert store.asked == [(symrec.Scope(LOC, "C[int]"), CTX)]


def test_hint_records_have_their_prefixes_popped_after_specializing(engine):
    engine._fDetailsStore.details = Details(to=b":yint")
    it = di.SingleResolvedIter(b"x", SPEC, engine, CTX)
    assert ibytes(it) == [b":ypopped"]
    assert [(s.ibytes, c) for s, c in engine.popped] == [(b":yint", CTX)]


@pytest.mark.parametrize("scope, ctx", [(S, CTX), (SPEC, None), (None, CTX)])
def test_no_specialization_without_a_specialized_scope_or_context(engine, scope, ctx):
    engine._fDetailsStore.details = Details()
    it = di.SingleResolvedIter(b"x", scope, engine, ctx)
    assert it._fSpecializedClsDetails is None
    assert engine._fDetailsStore.asked == []


def test_without_transforms_records_come_as_built(engine, at):
    engine._fDetailsStore.details = Details()
    data = mismatch_bytes(at, ("proj/mod.py", b":dF()"), ("proj/mod.pyi", b":cF(B)"))
    it = di.CSingleResolvedIter(None, None, None, None)
    it._Init(data, SPEC, engine, CTX, None, False)
    assert it._fTransformSingles is False and it._fPyiClassForMismatchTransform is None
    assert ibytes(drain(it)) == [b":dF()", b":cF(B)"]


def test_transform_class_mismatch(engine):
    it = di.SingleResolvedIter(b"", S, engine, None)
    f = symrec.SingleResolvedInfoWithScope(b":dF()", S, b"(c)")
    assert it._TransformClassMismatch(f) is f
    it2 = di.SingleResolvedIterForLookupResults([], engine, None)
    assert it2._TransformClassMismatch(None) is None
    with pytest.raises(TypeError, match="CSingleResolvedInfo"):
        it._TransformClassMismatch("x")


def test_details_store_needed_for_a_specialized_scope(cache):
    eng = SingleEngine(cache)
    with pytest.raises(AttributeError, match="GetDetails"):
        di.SingleResolvedIter(b"x", SPEC, eng, CTX)


def test_get_single_needs_an_inner_iterator(engine):
    it = di.ClearedSingleResolvedIter()
    with pytest.raises(AttributeError, match="_fEngine"):
        it._GetSingleForInfoBytes(S, b"x")
    it = di.CSingleResolvedIter(b"x;y", S, None, None)
    with pytest.raises(AttributeError, match="_SingleResolvedInfo"):
        it.GetNext()
    with pytest.raises(TypeError, match="ibytes"):
        it._GetSingleForInfoBytes(S, "x")


@pytest.mark.parametrize("args, name", [
    ((b"x", LOC, None, None), "default_scope"),
    ((b"x", S, object(), None), "engine"),
    ((b"x", S, None, object()), "ctx"),
    ((b"x", S, None, None, b":c"), "prefix_filter"),
])
def test_wrong_classes(args, name):
    with pytest.raises(TypeError, match=name):
        di.CSingleResolvedIter(*args)
    with pytest.raises(TypeError, match=name):
        di.SingleResolvedIter(*args)
    with pytest.raises(TypeError, match=name):
        di.ClearedSingleResolvedIter()._Init(*(args + (None,) * (5 - len(args))))


def test_not_bytes():
    with pytest.raises(AssertionError):
        di.SingleResolvedIter("x", S, None, None)


# ---------------------------------------------------------------------------
# The class-mismatch decision over real stub and source files.

def mismatch_bytes(at, *entries):
    return b";".join(b":u" + enc(at(rel).fUrl) + b" " + body for rel, body in entries)


PY, PYI = "proj/mod.py", "proj/mod.pyi"


def fsn(name="F", scope_name=""):
    return symrec.FullyScopedName(LOC, scope_name, name)


def key(loc=LOC):
    class Key:
        for_scope = symrec.Scope(loc, "")
    return Key()


@pytest.mark.parametrize("first, second, expected", [
    ([(PY, b":dF(a)"), (PYI, b":cF(Base)")], [], b":cF"),
    ([(PYI, b":cF")], [(PY, b":dF()")], None),  # only the first result is examined
    ([(PY, b":dF()"), (PYI, b":cF(A)"), (PYI, b":cG(B)")], [], b":cG"),
    ([(PY, b":cF(A)"), (PYI, b":dF()")], [], None),
    ([(PYI, b":cF(A)"), (PYI, b":dF()")], [], None),
    ([(PY, b":dF()"), (PY, b":cF(A)")], [], None),
])
def test_mismatch_decision(engine, at, first, second, expected):
    results = [(fsn(), key(), mismatch_bytes(at, *first))]
    if second:
        results.append((fsn(), key(), mismatch_bytes(at, *second)))
    it = di.SingleResolvedIterForLookupResults(results, engine, None)
    assert it._fPyiClassForMismatchTransform == expected
    it = di.SingleResolvedIter(mismatch_bytes(at, *first), S, engine, None)
    assert it._fPyiClassForMismatchTransform == expected


def test_mismatch_transform_replaces_function_records_only(engine, at):
    data = mismatch_bytes(at, (PY, b":dF(a)"), (PYI, b":cF(Base)"))
    extra = b":dG();:mH();:cK"
    results = [(fsn(), key(), data), (fsn("G"), key(), extra)]
    got = list(di.SingleResolvedIterForLookupResults(results, engine, None))
    assert ibytes(got) == [b":cF", b":cF(Base)", b":cF", b":mH()", b":cK"]
    assert got[0].scope is symrec.Scope(at(PY), "")
    assert got[2].scope is symrec.NormalizedScope(LOC, "")


def test_mismatch_keeps_scope_and_conditional(engine, at):
    it = di.SingleResolvedIter(mismatch_bytes(at, (PY, b":dF(a)"), (PYI, b":cF(Base)")), S,
                               engine, None)
    f = symrec.SingleResolvedInfoWithScope(b":dF()", S, b"(c)")
    t = it._TransformClassMismatch(f)
    assert (t.ibytes, t.scope, t.conditional) == (b":cF", S, b"(c)")


@pytest.mark.parametrize("data, flt", [
    (b":dF();:cF", None),  # ".pyi" nowhere
    (None, symrec.CKindFilter(symrec.kMethodPrefix)),
])
def test_mismatch_check_returns_early(engine, at, data, flt, monkeypatch):
    data = data or mismatch_bytes(at, (PY, b":dF()"), (PYI, b":cF"))
    made = []
    monkeypatch.setattr(di, "InfoBytesIter", lambda *a: made.append(a))
    it = di.SingleResolvedIterForLookupResults([(fsn(), key(), data)], engine, None, flt)
    assert it._fPyiClassForMismatchTransform is None


@pytest.mark.parametrize("data, walked", [
    (b":dF(a='m.pyi')", True),
    (b":dF();.pyi", True),               # at the very end
    (b":dF(a='..pyi.')", True),
    (b":dF(a='m.py')", False),
    (b":dF(a='m.pyc.pi.p.yi')", False),
    (b":dF();x.py", False),              # a dot three bytes from the end
    (b":dF();x.", False),
])
def test_mismatch_entries_walked_only_where_the_bytes_hold_pyi(data, walked):
    # Without an engine the walk fails at the first function entry.
    results = [(fsn(), key(), data)]
    if walked:
        with pytest.raises(AttributeError, match="_fLocCache"):
            di.SingleResolvedIterForLookupResults(results, None, None)
    else:
        it = di.SingleResolvedIterForLookupResults(results, None, None)
        assert it._fPyiClassForMismatchTransform is None


def test_mismatch_check_errors(cache, at):
    # Without class or function entries the walk asks nothing of the engine.
    only_plain = mismatch_bytes(at, (PYI, b"x"))
    it = di.SingleResolvedIterForLookupResults([(fsn(), key(), only_plain)], None, None)
    assert it._fPyiClassForMismatchTransform is None
    data = mismatch_bytes(at, (PY, b":dF()"), (PYI, b":cF"))
    with pytest.raises(AttributeError, match="_fLocCache"):
        di.SingleResolvedIterForLookupResults([(fsn(), key(), data)], None, None)
    with pytest.raises(TypeError, match="tuple"):
        di.SingleResolvedIterForLookupResults([[fsn(), key(), data]], None, None)
    with pytest.raises(TypeError, match="bytes"):
        di.SingleResolvedIterForLookupResults([(fsn(), key(), "text")], None, None)
    with pytest.raises(TypeError, match="CFullyScopedName"):
        di.SingleResolvedIterForLookupResults([("F", key(), data)], None, None)


# ---------------------------------------------------------------------------
# Over lookup results.

NOT_FOUND = (None, None, b"")


@pytest.mark.parametrize("results", [[], [NOT_FOUND], [NOT_FOUND, NOT_FOUND]])
def test_nothing_found(engine, results):
    it = di.SingleResolvedIterForLookupResults(results, engine, None)
    assert it._fRemainingLookupResults is None
    assert it.GetNext() is exhausted()


def test_results_in_order(engine):
    results = [(fsn("A"), key(), b"a1;a2"), NOT_FOUND, (fsn("E"), key(), b""),
               (fsn("R"), key(), b":dR()"), (fsn("B"), key(), b"b1")]
    copy = list(results)
    it = di.SingleResolvedIterForLookupResults(results, engine, None)
    assert it._fRemainingLookupResults == [r for r in results if r[0] is not None]
    assert ibytes([it.GetNext()]) == [b"a1"]
    assert len(it._fRemainingLookupResults) == 3
    assert ibytes(drain(it)) == [b"a2", b":dR()", b"b1"]
    assert it._fRemainingLookupResults is None and results == copy
    it = di.SingleResolvedIterForLookupResults(results, engine, None, CLASS_FILTER)
    assert list(it) == []


def test_result_scope_is_the_normalized_scope_of_the_key_location(engine):
    other = location.CreateFromUrl("file:///work/other.py")
    results = [(fsn("x", "C.m"), key(other), b"v")]
    [single] = di.SingleResolvedIterForLookupResults(results, engine, None)
    assert single.scope is symrec.NormalizedScope(other, fsn("x", "C.m").scope.name)


def test_results_specialize_per_result(engine):
    engine._fDetailsStore.details = Details()
    results = [(fsn("A", "C[int]"), key(), b"a"), (fsn("B"), key(), b"b")]
    got = list(di.SingleResolvedIterForLookupResults(results, engine, CTX))
    assert ibytes(got) == [b"a[s]", b"b"]


@pytest.mark.parametrize("name", ["List", ".List"])
def test_special_forms(engine, at, name):
    special = symrec.SingleResolvedInfoWithScope(b":cList", S)
    engine._fTypingGenericSupport.singles = {"List": special}
    data = mismatch_bytes(at, (PY, b":dF()"), (PYI, b":cF"))
    results = [(fsn("F"), key(), data), (fsn(name), key(), b"ignored"), (fsn("B"), key(), b"b")]
    got = list(di.SingleResolvedIterForLookupResults(results, engine, CTX))
    assert got[2] is special and ibytes(got) == [b":cF", b":cF", b":cList", b"b"]
    assert engine._fTypingGenericSupport.asked == [("List", False, CTX)]
    filtered = symrec.CKindFilter(symrec.kFunctionPrefix)
    assert list(di.SingleResolvedIterForLookupResults(results[1:2], engine, CTX, filtered)) == []
    engine._fTypingGenericSupport.singles = {"List": None}
    assert list(di.SingleResolvedIterForLookupResults(results[1:2], engine, CTX)) == []


def test_bad_result_fails_when_reached(engine):
    results = [(fsn("A"), key(), b"a"), (fsn("B"), key()), (fsn("C"), key(), b"c")]
    it = di.SingleResolvedIterForLookupResults(results, engine, None)
    assert ibytes([it.GetNext()]) == [b"a"]
    with pytest.raises(ValueError, match="unpack"):
        it.GetNext()
    assert ibytes([it.GetNext()]) == [b"c"]


@pytest.mark.parametrize("results, exc", [
    (None, TypeError),
    ([None], TypeError),
    ([5], TypeError),
])
def test_bad_lookup_results(engine, results, exc):
    it = di.ClearedSingleResolvedIter()
    with pytest.raises(exc):
        it._InitWithNameLookupResults(results, engine, None, None)
    assert it._fRemainingLookupResults is None


def test_result_errors(engine):
    it = di.SingleResolvedIterForLookupResults([(fsn("A"), None, b"a")], engine, None)
    with pytest.raises(AttributeError, match="for_scope"):
        it.GetNext()
    it = di.SingleResolvedIterForLookupResults([(fsn("A"), key(), b"a")], None, None)
    with pytest.raises(AttributeError, match="_fTypingGenericSupport"):
        it.GetNext()


# ---------------------------------------------------------------------------
# Release and the free list.

def test_done_recycles_both(fresh):
    r = fresh("""if 1:
        from pysource import deduceiterators as di, symrec
        S = symrec.Scope(None, "")
        it = di.CSingleResolvedIter(b"a;b", S, None, None)
        inner = it._fInfoBytesIter
        it.Done()
        it.Done()
        assert it._fInfoBytesIter is None and it._fTransformSingles is True
        assert di.InfoBytesIter(b"", S, None, None) is inner
        assert di.ClearedSingleResolvedIter() is it
        assert di.SingleResolvedIter(b"", S, None, None) is not it
        its = [di.ClearedSingleResolvedIter() for _ in range(150)]
        for x in its:
            x.Done()
        again = [di.ClearedSingleResolvedIter() for _ in range(101)]
        assert again[:100] == its[:100][::-1]
        assert all(x is not y for x in its for y in again[100:])
        print("ok")
    """)
    assert r.stdout.strip() == "ok", r.stderr


def test_no_leak(engine, at):
    engine._fDetailsStore.details = Details()
    engine._fTypingGenericSupport.singles = {"List": symrec.SingleResolvedInfoWithScope(b":cL", S)}
    data = mismatch_bytes(at, (PY, b":dF(a)"), (PYI, b":cF(Base)"))
    results = [(fsn("F", "C[int]"), key(), data), NOT_FOUND, (fsn("List"), key(), b""),
               (fsn("B"), key(), b"b;:I(x) c"), (fsn("X"), key())]

    def workload():
        engine.built.clear()
        engine._fSimpleConditionEvaluator.calls.clear()
        engine._fDetailsStore.asked.clear()
        engine._fTypingGenericSupport.asked.clear()
        it = di.SingleResolvedIterForLookupResults(results, engine, CTX)
        try:
            for _ in it:
                pass
        except ValueError:
            pass
        it.Done()
        it = di.SingleResolvedIter(data, SPEC, engine, CTX)
        list(it)
        it.Done()
    # The measure takes more rounds here: the interpreter's own caches fill late.
    if leakcheck.counts_references(di):
        assert leakcheck.reference_growth(workload, 800) < 200
    else:
        # The traced bytes settle later still and do not follow the rounds: 6 to 25 KB
        # stay over 1,600 rounds as over 3,200, once 37 KB under load. A leak of one
        # object a round would show over 100 KB here.
        assert leakcheck.memory_growth(workload, 3200) < 64000
