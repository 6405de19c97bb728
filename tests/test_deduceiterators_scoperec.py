"""pysource.deduceiterators: the scope-record iterator over hand-built records, with the
test-only module's engine and details doubles and a location cache over the stand-in
manager and real folders."""
import pytest

import leakcheck
from deduceiter_support import Details, ScopeEngine, Store, TREE, exhausted, record  # noqa: F401
from pysource import constvalues, deducectx, deduceiterators as di, symrec
from zirkbase import location

Scope = symrec.Scope


@pytest.fixture
def cache(make_cache):
    return make_cache()[0]


@pytest.fixture
def mod(at):
    return at("proj/mod.py")


def walk(it):
    """(record scope or None, names, type params) per entry up to the end."""
    out = []
    while True:
        item = it.GetNext()
        if item is exhausted():
            assert it.fCurrScopeRec is None
            return out
        out.append((None if item is None else item.key.for_scope,
                    it.fCurrIncludeNames, it.fCurrIncludeTypeParams))


def scopes(it):
    return [s for s, _, _ in walk(it)]


def add(engine, scope, own=b"", **names):
    engine.recs[scope] = record(scope, own, **names)
    return engine.recs[scope]


def test_blank_and_construction():
    assert di.ScopeRecIter(None, None, None, True, False).GetNext() is exhausted()
    with pytest.raises(NotImplementedError, match=r"^Use _ScopeRecIter\(\) function$"):
        di.CScopeRecIter()
    with pytest.raises(TypeError, match="engine"):
        di.ScopeRecIter(None, object(), None, True, False)
    with pytest.raises(TypeError, match="ctx"):
        di.ScopeRecIter(None, None, object(), True, False)
    with pytest.raises(TypeError, match="scope"):
        di.ScopeRecIter("x", None, None, True, False)


@pytest.mark.parametrize("attrib_resolution, attr", [(False, "name"), (True, "IsInstance")])
def test_init_non_blank_on_a_blank_iterator_raises(attrib_resolution, attr):
    it = di.ScopeRecIter(None, None, None, True, attrib_resolution)
    with pytest.raises(AttributeError, match=f"^'NoneType' object has no attribute '{attr}'$"):
        it._InitNonBlank()


def test_worked_order(cache, mod):
    e = ScopeEngine(cache)
    g, f, a, m = (Scope(mod, n) for n in ("A.f.g", "A.f", "A", ""))
    add(e, g, b":dg()")
    add(e, f, b":mf()")
    add(e, a, b":cA")
    add(e, m)
    b = cache.GetBuiltinScope()
    add(e, b)
    got = walk(di.ScopeRecIter(g, e, None, True, False))
    assert got == [(g, True, True), (f, True, True), (a, False, True), (m, True, False),
                   (b, True, False)]


def test_class_leaf_and_def_line_leaf(cache, mod):
    e = ScopeEngine(cache)
    c, m = Scope(mod, "C"), Scope(mod, "")
    add(e, c, b":cC")
    add(e, m)
    it = di.ScopeRecIter(c, e, None, False, False)
    assert it.fLeafIsClass and not it.fLeafIsDefLine
    assert walk(it) == [(c, True, True), (m, True, False)]
    line = Scope(mod, "C.<def-line-f>")
    add(e, line)
    it = di.ScopeRecIter(line, e, None, False, False)
    assert it.fLeafIsDefLine and not it.fLeafIsClass
    assert walk(it) == [(line, True, True), (c, True, True), (m, True, False)]


def test_enclosing_scope_without_record_is_skipped(cache, mod):
    e = ScopeEngine(cache)
    leaf, outer, m = Scope(mod, "f.g.h"), Scope(mod, "f"), Scope(mod, "")
    add(e, leaf, b":dh()")
    add(e, outer, b":df()")
    add(e, m)
    assert scopes(di.ScopeRecIter(leaf, e, None, False, False)) == [leaf, outer, m]


def test_def_answered_by_the_engine_when_the_kind_is_unknown(cache, mod):
    e = ScopeEngine(cache)
    leaf, m = Scope(mod, "k"), Scope(mod, "")
    add(e, leaf)  # no kind recorded
    add(e, m)
    e.is_def[leaf] = True
    it = di.ScopeRecIter(leaf, e, None, False, False)
    assert not it.fLeafIsClass and it._fLexicalDefSeen


def test_leaf_without_record_gives_one_none(cache, mod):
    e = ScopeEngine(cache)
    add(e, cache.GetBuiltinScope())
    it = di.ScopeRecIter(Scope(mod, "f"), e, None, True, False)
    assert walk(it) == [(None, True, False)]
    assert it.GetNext() is exhausted() and it.fLeafScope is None


def test_builtins_not_twice_and_not_under_attribute_resolution(cache):
    e = ScopeEngine(cache)
    b = cache.GetBuiltinScope()
    add(e, b)
    assert scopes(di.ScopeRecIter(b, e, None, True, False)) == [b]
    m = Scope(location.CreateFromUrl("file:///elsewhere/x.py"), "")
    add(e, m)
    it = di.ScopeRecIter(m, e, None, True, True)
    assert not it._fIncludeBuiltins


def test_fallback_location(cache, mod, at):
    e = ScopeEngine(cache)
    other = at("proj/mod.pyi")
    add(e, Scope(other, "f"), b":df()")
    add(e, Scope(mod, ""))
    got = scopes(di.ScopeRecIter(Scope(mod, "f"), e, None, False, False, fallback_leaf_loc=other))
    assert got == [Scope(other, "f"), Scope(mod, "")]


def test_leaf_only(cache, mod):
    e = ScopeEngine(cache)
    f, m = Scope(mod, "f"), Scope(mod, "")
    add(e, f, b":df()")
    add(e, m)
    assert scopes(di.ScopeRecIter(f, e, None, True, False, leaf_only=True)) == [f]


def test_instance_leaf(cache, mod):
    e = ScopeEngine(cache)
    inst = Scope(mod, "C:")
    recs = [record(Scope(mod, "C:")), record(Scope(mod, "B:"))]
    e.instances[inst] = recs
    it = di.ScopeRecIter(inst, e, None, False, True)
    assert it.fLeafIsInstance and scopes(it) == [Scope(mod, "C:"), Scope(mod, "B:")]
    assert e.instances[inst] == recs  # the engine's list is not changed
    it = di.ScopeRecIter(inst, e, None, False, True, leaf_only=True)
    assert scopes(it) == [Scope(mod, "C:")]


def types_class(cache, name, scope):
    cache._fTypesClassScopeCache[name] = scope


def test_module_and_function_attribute_resolution(cache, mod, at):
    e = ScopeEngine(cache)
    types = at("lib/types.py")
    types_class(cache, "ModuleType", Scope(types, "ModuleType"))
    types_class(cache, "FunctionType", Scope(types, "FunctionType"))
    mt, ft = Scope(types, "ModuleType:"), Scope(types, "FunctionType:")
    e.instances[mt] = [record(mt), record(Scope(types, "object:"))]
    e.instances[ft] = [record(ft)]
    m, f = Scope(mod, ""), Scope(mod, "f")
    add(e, m)
    add(e, f, b":df()")
    assert scopes(di.ScopeRecIter(m, e, None, False, True)) == [m, mt, Scope(types, "object:")]
    assert scopes(di.ScopeRecIter(f, e, None, False, True)) == [ft]


def test_type_bases_follow_their_class(cache, mod, at):
    # Walks of module and function leaves in turn, again, and after the types classes
    # move to another file: each walk ends in its own leaf kind's class as it stands.
    e = ScopeEngine(cache)
    m, f = Scope(mod, ""), Scope(mod, "f")
    add(e, m)
    add(e, f, b":df()")
    for types in (at("lib/types.py"), at("lib/types.pyi")):
        types_class(cache, "ModuleType", Scope(types, "ModuleType"))
        types_class(cache, "FunctionType", Scope(types, "FunctionType"))
        mt, ft = Scope(types, "ModuleType:"), Scope(types, "FunctionType:")
        e.instances[mt] = [record(mt)]
        e.instances[ft] = [record(ft)]
        for _ in range(2):
            assert scopes(di.ScopeRecIter(m, e, None, False, True)) == [m, mt]
            assert scopes(di.ScopeRecIter(f, e, None, False, True)) == [ft]


@pytest.mark.parametrize("version, expected", [((3, 12, 0), ["type:"]),
                                                ((2, 7, 18), ["ClassType:", "type:"])])
def test_class_attribute_resolution(make_cache, mod, at, version, expected):
    cache, _ = make_cache(version_triple=version)
    types = at("lib/types.py")
    types_class(cache, "ClassType", Scope(types, "ClassType"))
    builtins = cache.GetBuiltinLoc()
    store = Store()
    e = ScopeEngine(cache, store)
    c, b1, b2 = Scope(mod, "C"), Scope(mod, "B1"), Scope(mod, "B2")
    add(e, c, b":cC")
    add(e, b1, b":cB1")
    add(e, b2, b":cB2")
    inst_of = {"ClassType:": Scope(types, "ClassType:"), "type:": Scope(builtins, "type:")}
    for s in inst_of.values():
        e.instances[s] = [record(s)]
    store.details = ClassDetails(c, [b1, b2, b1])
    got = scopes(di.ScopeRecIter(c, e, None, False, True))
    assert got == [c, b1, b2, b1] + [inst_of[n] for n in expected]
    assert scopes(di.ScopeRecIter(c, e, None, False, True, leaf_only=True)) == [c]


def ClassDetails(primary, bases):
    """Details whose primary definition is at `primary`, with details of `bases`."""
    import _deduceiter_probe as probe
    d = Details()
    probe.set_details(d, symrec.SingleResolvedInfoWithScope(b":c", primary), primary.name)
    d.fAllBaseDetailsList = [ClassDetails(b, []) for b in bases]
    return d


def test_class_without_details_yields_nothing(cache, mod):
    e = ScopeEngine(cache, Store())
    c = Scope(mod, "C")
    add(e, c, b":cC")
    assert scopes(di.ScopeRecIter(c, e, None, False, True)) == []


def test_not_the_primary_definition(cache, mod, at):
    store = Store()
    e = ScopeEngine(cache, store)
    stub = at("proj/mod.pyi")
    c, primary = Scope(mod, "C"), Scope(stub, "C")
    add(e, c, b":cC")
    add(e, primary, b":cC")
    store.details = ClassDetails(primary, [])
    assert scopes(di.ScopeRecIter(c, e, None, False, True, leaf_only=True)) == [primary]


# ---------------------------------------------------------------------------
# Star imports.

class Finder:
    values = {}

    def __init__(self, engine):
        pass

    def FindValues(self, key, ctx):
        return Finder.values.get(key.loc, ())

    def destroy(self):
        pass


@pytest.fixture
def star(cache, monkeypatch):
    monkeypatch.setattr(constvalues, "CreateValueFinder", Finder)
    Finder.values = {}
    e = ScopeEngine(cache, None, deducectx.CContextAwareCache("_fImportStarAllCache", 2000))
    yield e
    e._fImportStarAllCache.destroy()


def loc(name):
    return location.CreateFromUrl(f"file:///star/{name}.py")


def from_import(mod_name):
    return symrec.packedops.PackFromImport(mod_name, "*")


def module(e, name, imports=(), all_=None, **names):
    ibytes = b";".join(from_import(m) for m in imports) or None
    kw = dict(names)
    if ibytes:
        kw["star"] = ibytes
    if all_ is not None:
        kw["all_"] = b"[]"
        Finder.values[loc(name)] = all_
    for m in imports:
        e.imports[(m, loc(name))] = loc(m) if m not in ("gone", "nt", "posix") else None
    return add(e, Scope(loc(name), ""), **kw)


def test_star_import_order_and_cycles(star):
    e = star
    module(e, "top", ["a", "b"])
    module(e, "a", ["c", "top"])
    module(e, "c", ["a"])
    module(e, "b")
    ctx = deducectx.CInferContext()
    got = scopes(di.ScopeRecIter(Scope(loc("top"), ""), e, ctx, False, False))
    assert got == [Scope(loc(n), "") for n in ("top", "a", "c", "b")]
    it = di.ScopeRecIter(Scope(loc("top"), ""), e, ctx, False, False)
    entries = [it.GetNext() for _ in range(4)]
    assert [r.from_import_star for r in entries] == [False, True, True, True]


def test_all_chain(star):
    e = star
    module(e, "A", ["B"])
    module(e, "B", ["C"], all_=(["x", "y"],))
    module(e, "C", all_=(["y", "z"],))
    module(e, "D", all_=(["a", "_b"],))
    module(e, "E", ["D", "F", "G"])
    module(e, "F", all_=([],))
    module(e, "G", all_=(5,))
    ctx = deducectx.CInferContext()
    it = di.ScopeRecIter(Scope(loc("A"), ""), e, ctx, False, False)
    a, b, c = it.GetNext(), it.GetNext(), it.GetNext()
    assert (a.import_all_set, b.import_all_set, c.import_all_set) == (None, {"x", "y"}, {"y"})
    it = di.ScopeRecIter(Scope(loc("E"), ""), e, ctx, False, False)
    got = [it.GetNext() for _ in range(4)][1:]
    assert [r.import_all_set for r in got] == [{"a", "_b"}, set(), None]


def test_missing_targets(star, monkeypatch):
    e = star
    module(e, "m", ["gone", "nt", "nofacts"])
    e.imports[("nofacts", loc("m"))] = loc("nofacts")
    ctx = deducectx.CInferContext()
    got = scopes(di.ScopeRecIter(Scope(loc("m"), ""), e, ctx, False, False))
    assert got == [Scope(loc("m"), ""), None, None, None]
    assert ctx.fIncomplete and "missing-import-star" in str(ctx.fReasonIncomplete)
    ctx = deducectx.CInferContext()
    assert scopes(di.ScopeRecIter(Scope(loc("m"), ""), e, ctx, False, False,
                                  skip_import_star=True)) == [Scope(loc("m"), "")]
    assert not ctx.fIncomplete


def test_free_list_and_done(fresh):
    r = fresh("""if 1:
        from pysource import deduceiterators as di
        a = di.ScopeRecIter(None, None, None, True, False)
        a.Done()
        a.Done()
        assert di.ScopeRecIter(None, None, None, False, False) is a
        its = [di.ScopeRecIter(None, None, None, 0, 0) for _ in range(150)]
        for x in its:
            x.Done()
        again = [di.ScopeRecIter(None, None, None, 0, 0) for _ in range(101)]
        assert again[:100] == its[:100][::-1]
        assert all(x is not y for x in its for y in again[100:])
        print("ok")
    """)
    assert r.stdout.strip() == "ok", r.stderr


def test_posix_from_a_standard_library_module_leaves_no_trace(star, cache, at):
    e = star
    os_loc = at("lib/os.py")
    e.recs[Scope(os_loc, "")] = record(Scope(os_loc, ""), star=from_import("posix"))
    ctx = deducectx.CInferContext()
    assert scopes(di.ScopeRecIter(Scope(os_loc, ""), e, ctx, False, False)) == [Scope(os_loc, "")]
    assert not ctx.fIncomplete


def implicit(cache, init_loc, pairs):
    cache._fImportNamesInPackageCache[init_loc] = pairs


def test_implicit_package_record(cache, at):
    e = ScopeEngine(cache)
    init, sub = at("proj/pkg/__init__.py"), at("proj/pkg/sub.py")
    implicit(cache, init, [(init, "sub")])
    b = cache.GetBuiltinScope()
    add(e, b)
    it = di.ScopeRecIter(Scope(init, ""), e, None, True, False)
    first = it.GetNext()
    assert first.key.for_scope.loc == init and "sub" in first.type_equivs
    assert Scope(init, symrec.kPackageDirScope) in it._fPairsSeen
    assert [s for s, _, _ in walk(it)] == [None, b]
    add(e, Scope(init, ""))
    got = scopes(di.ScopeRecIter(Scope(init, ""), e, None, False, False))
    assert got[0] == Scope(init, "") and len(got) == 2


def test_no_leak(star, cache):
    e = star
    module(e, "L", ["M", "gone"])
    module(e, "M", ["L"], all_=(["x"],))
    f = Scope(loc("L"), "f")
    add(e, f, b":df()")
    types_class(cache, "FunctionType", None)

    def workload():
        e.fetched.clear()
        ctx = deducectx.CInferContext()
        for attrib in (False, True):
            it = di.ScopeRecIter(f, e, ctx, True, attrib)
            for _ in it:
                pass
            it.Done()
    # The measure takes more rounds here: the interpreter's own caches fill late.
    if leakcheck.counts_references(di):
        assert leakcheck.reference_growth(workload, 800) < 200
    else:
        assert leakcheck.memory_growth(workload, 800) < 30000


def test_leaf_only_module_with_star_import(star):
    e = star
    module(e, "top", ["a"])
    module(e, "a")
    b = e._fLocCache.GetBuiltinScope()
    add(e, b)
    ctx = deducectx.CInferContext()
    got = scopes(di.ScopeRecIter(Scope(loc("top"), ""), e, ctx, True, False, leaf_only=True))
    assert got == [Scope(loc("top"), ""), Scope(loc("a"), "")]
    got = scopes(di.ScopeRecIter(Scope(loc("top"), ""), e, ctx, True, False))
    assert got == [Scope(loc("top"), ""), Scope(loc("a"), ""), b]


def test_function_extras_wait_for_the_module(star):
    e = star
    top, f = Scope(loc("top"), ""), Scope(loc("top"), "f")
    module(e, "top")
    module(e, "a")
    e.imports[("a", loc("top"))] = loc("a")
    add(e, f, b":df()", star=from_import("a"))
    ctx = deducectx.CInferContext()
    assert scopes(di.ScopeRecIter(f, e, ctx, False, False)) == [f, Scope(loc("a"), ""), top]


def test_internal_steps(cache, mod):
    e = ScopeEngine(cache)
    f, m = Scope(mod, "f"), Scope(mod, "")
    rf = add(e, f, b":df()")
    rm = add(e, m)
    it = di.ScopeRecIter(None, e, None, False, False)
    it._Init(f, e, None, False, False)
    assert it._IsDefScope(rf) is True and it._IsDefScope(rm) is False
    assert it._GetNextScope(f) == (m, None)
    assert it._FetchScope(m, False) is rm and Scope(mod, "*") in it._fPairsSeen
    it._AddToPendingList(None, False)
    assert it._fPendingNextInfoList == [None]
    with pytest.raises(TypeError, match="CScopeRec"):
        it._AddToPendingList("x", False)
    assert it.GetNext() is rf
    it.Done()
    assert it.fLeafScope is None and it._fEngine is None


def test_errors_propagate(cache, mod):
    class Broken(ScopeEngine):
        def GetScopeRec(self, scope, ctx=None, primary_only=False):
            raise KeyError(scope)
    with pytest.raises(KeyError):
        di.ScopeRecIter(Scope(mod, "f"), Broken(cache), None, False, False)
    e = ScopeEngine(cache)
    e.recs[Scope(mod, "f")] = "not a record"
    with pytest.raises(TypeError, match="CScopeRec"):
        di.ScopeRecIter(Scope(mod, "f"), e, None, False, False)
