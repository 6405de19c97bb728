"""Instance scopes: the cached instance scope list of a class and its bases, the
scope-record iterator entry, class and def records as lookups hand them out,
properties, instance names and instance attributes, and the search for the step that
constructed an instance."""
import types

import pytest

from deducectx_support import list_logger
from pysource import deducectx, deduceengine, deduceiterators, symrec

SOURCE = (
    "from other import Thing as Alias\n"
    "class C:\n"
    "    x: int\n"
    "    z: 'ClassVar[int]'\n"
    "    def __init__(self):\n"
    "        self.a = 1\n"
    "        self.x = 2\n"
    "        self.z = 3\n"
    "    @property\n"
    "    def p(self):\n"
    "        return 'text'\n"
    "    @p.getter\n"
    "    def g(self):\n"
    "        return 4\n"
    "    @p.setter\n"
    "    def s(self, v):\n"
    "        return 5\n"
    "    def plain(self):\n"
    "        return 6\n"
    "    def getx(self):\n"
    "        return 7.5\n"
    "    q = property(getx)\n"
    "    e = property()\n"
    "    class Inner:\n"
    "        pass\n"
    "def f():\n"
    "    return 1\n"
    "class R:\n"
    "    property = len\n"
    "    def getx(self):\n"
    "        return 7\n"
    "    q = property(getx)\n"
)
FILES = {"m.py": SOURCE, "other.py": "class Thing:\n    def __init__(self):\n        self.t = 1\n",
         "far.py": "class C:\n    pass\n"}


class Engine(deduceengine.CTurboDeduceEngineImpl):
    """The engine with a builtin test that a lookup answers (the engine's own is not
    built yet), and hooks a test may set: `build` runs in place of the list build,
    `terms` keeps the terms resolved."""

    def __init__(self, py_engine, mgr, builtins_loc):
        super().__init__(py_engine, mgr)
        self.builtins_loc = builtins_loc
        self.build = None
        self.terms = []

    def IsNameBuiltin(self, term, ctx):
        found = self.LookupName(term, ctx=ctx)
        return bool(found) and all(f is not None and f.loc == self.builtins_loc
                                   for f, _, _ in found)

    def _BuildInstanceScopeList(self, leaf_scope, fallback_leaf_loc, ctx):
        if self.build is not None:
            return self.build(leaf_scope, fallback_leaf_loc, ctx)
        return super()._BuildInstanceScopeList(leaf_scope, fallback_leaf_loc, ctx)

    def ResolveToResult(self, fully_scoped, ctx=None):
        self.terms.append(fully_scoped.name)
        return super().ResolveToResult(fully_scoped, ctx)

    def _ResolveGetAttr(self, base_result, base_term, trailer, ctx):
        return deducectx.ResolveResult(frozenset(), None)


class World:
    def __init__(self, folder, log=None):
        self.folder = folder
        self.loc = folder.Loc("m.py")
        py_engine = types.SimpleNamespace(fLog=log)
        self.e = Engine(py_engine, folder.fMgr, folder.fMgr.fLocCache.GetBuiltinLoc())

    def scope(self, name, loc=None):
        return symrec.NormalizedScope(loc or self.loc, name)

    def inst(self, cls, loc=None):
        return self.scope(symrec.GetInstanceNameForClass(cls), loc)

    def ctx(self):
        return self.e.NewContext()

    def records(self, scope_name, name, ctx=None):
        """The records the lookup of `name` in `scope_name` finds."""
        ctx = ctx or self.ctx()
        found = self.e.LookupName(symrec.FullyScopedName(self.loc, scope_name, name), ctx=ctx)
        it = self.e.SingleIterFromLookupResults(found, ctx=ctx)
        out = []
        while (r := it.GetNext()) is not deduceiterators.kExhaustedIterValue:
            out.append(r)
        it.Done()
        return out

    def one(self, scope_name, name):
        got = self.records(scope_name, name)
        assert len(got) == 1, got
        return got[0]


@pytest.fixture
def world(scanned):
    w = World(scanned(FILES))
    yield w
    w.e.destroy()


# -- instance scope lists

def scope_names(lst):
    return [None if r is None else r.key.for_scope.name for r in lst]


def files(w, lst):
    return [r.key.for_scope.loc == w.folder.Loc(f) and f
            for r in lst for f in FILES if r.key.for_scope.loc == w.folder.Loc(f)]


def cache_of(w, scope):
    return w.e._fInstanceScopeListCache.FindCachedResult(
        symrec.FullyScopedForScopeName(scope.loc, scope.name), None)


def test_a_class_without_bases_is_one_entry_shared_from_the_cache(world):
    w = world
    leaf = w.inst("C|0|")
    lst = w.e._GetInstanceScopeList(leaf, None, w.ctx())
    assert scope_names(lst) == ["C|0|:"] and lst[0].key.for_scope.loc == w.loc
    assert w.e._GetInstanceScopeList(leaf, None, w.ctx()) is lst
    # One entry whether or not a fallback location is given.
    assert w.e._GetInstanceScopeList(leaf, w.folder.Loc("far.py"), w.ctx()) is lst
    assert cache_of(w, leaf) is lst


def test_ignore_cache_builds_again_and_stores_the_new_list(world):
    w = world
    leaf = w.inst("C|0|")
    first = w.e._GetInstanceScopeList(leaf, None, w.ctx())
    ctx = w.ctx()
    ctx.fIgnoreCache = True
    again = w.e._GetInstanceScopeList(leaf, None, ctx)
    assert again is not first and scope_names(again) == scope_names(first)
    assert cache_of(w, leaf) == again


@pytest.mark.parametrize("leaf, fallback, expected", [
    # No class at the leaf's own location: the fallback location names one.
    (("C|0|", "other.py"), "far.py", [("C|0|:", "far.py")]),
    # Known only through an import alias: the class the name resolves to.
    (("Alias|0|", "m.py"), None, [("Thing|0|:", "other.py")]),
    # Nowhere: the empty list.
    (("Gone|0|", "m.py"), None, []),
])
def test_where_the_class_is_found(world, leaf, fallback, expected):
    w = world
    name, at = leaf
    scope = w.inst(name, w.folder.Loc(at))
    lst = w.e._GetInstanceScopeList(scope, fallback and w.folder.Loc(fallback), w.ctx())
    assert list(zip(scope_names(lst), files(w, lst))) == expected


def test_a_nested_request_for_the_same_list_is_recursive(world):
    w = world
    leaf = w.inst("C|0|")
    inner = []

    def build(leaf_scope, fallback, ctx):
        inner.append(w.e._GetInstanceScopeList(leaf_scope, fallback, ctx))
        return []
    w.e.build = build
    assert w.e._GetInstanceScopeList(leaf, None, w.ctx()) == []
    assert inner == [None]


@pytest.mark.parametrize("reason, line", [
    ("kOutOfTime", "  info_list for C|0|: is incomplete because time ran out"),
    ("kCannotScan", "  info_list for C|0|: is incomplete cannot scan and the following need "
                    "to be scanned\n    ('x', 'scan')"),
])
@pytest.mark.parametrize("with_logger", [True, False])
def test_incomplete_lists_are_returned_not_cached_and_logged(scanned, capsys, reason, line,
                                                             with_logger):
    logger, out = list_logger()
    w = World(scanned(FILES), log=logger if with_logger else None)
    leaf = w.inst("C|0|")
    built = []

    def build(leaf_scope, fallback, ctx):
        built.append(1)
        ctx.fNeedsScan = {("x", "scan")}
        ctx.MarkAsIncomplete(getattr(deducectx.CInferContext, reason))
        return ["partial"]
    w.e.build = build
    try:
        for _ in range(2):
            ctx = w.ctx()
            assert w.e._GetInstanceScopeList(leaf, None, ctx) == ["partial"]
        assert len(built) == 2 and cache_of(w, leaf) is None
        assert (line in out.getvalue()) == with_logger
        assert line in capsys.readouterr().out
    finally:
        w.e.destroy()


def test_a_leaf_only_iterator_leaves_the_cached_list_whole(world):
    w = world
    leaf = w.inst("C|0|")
    it = w.e.ScopeRecIter(leaf, True, leaf_only=True, ctx=w.ctx())
    first = it.GetNext()
    it.Done()
    assert first.key.for_scope.name == "C|0|:"
    lst = w.e._GetInstanceScopeList(leaf, None, w.ctx())
    assert scope_names(lst) == ["C|0|:"] and cache_of(w, leaf) is lst


def test_all_bases_resolved(world):
    w = world
    ctx = w.ctx()
    details = w.e._fDetailsStore.GetClassDetails(w.scope("C|0|"), ctx)
    assert w.e.AllBasesResolved(w.scope("C|0|"), ctx) is bool(details.fAllBasesResolved)
    assert w.e.AllBasesResolved(w.scope("Gone|0|")) is False


@pytest.mark.parametrize("call, error", [
    (lambda e, w: e._GetInstanceScopeList(w.inst("C|0|"), None, None), AttributeError),
    (lambda e, w: e._GetInstanceScopeList("C|0|:", None, w.ctx()), TypeError),
    (lambda e, w: e._BuildInstanceScopeList(w.scope("C|0|"), None, w.ctx()), AssertionError),
    (lambda e, w: e.ScopeRecIter(None, True), AttributeError),
])
def test_refused_requests(world, call, error):
    with pytest.raises(error):
        call(world.e, world)
