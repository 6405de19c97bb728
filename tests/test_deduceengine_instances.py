"""Instance scopes: the cached instance scope list of a class and its bases, the
scope-record iterator entry, class and def records as lookups hand them out,
properties, instance names and instance attributes, and the search for the step that
constructed an instance."""
import os
import time
import types

import pytest

import instanceoracle
from deducectx_support import c_object, list_logger
from pysource import deducectx, deduceiterators, symrec
from zirkbase import location

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

SOURCE = (
    "from other import Thing as Alias\n"
    "from builtins import property as prop\n"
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
    "    @prop.getter\n"
    "    def g2(self):\n"
    "        return 4\n"
    "    @p.setter\n"
    "    def s(self, v):\n"
    "        return 5\n"
    "    def plain(self):\n"
    "        return 6\n"
    "    def at(self, sep='@'):\n"
    "        return 6\n"
    "    @staticmethod\n"
    "    def st():\n"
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


class Engine(instanceoracle.CBuiltinByLookupEngine):
    """The engine with hooks a test may set: `build` runs in place of the list build,
    `terms` keeps the terms resolved."""

    def __init__(self, py_engine, mgr):
        super().__init__(py_engine, mgr)
        self.build = None
        self.terms = []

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
        self.e = Engine(py_engine, folder.fMgr)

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
        while (r := it.GetNext()) is not c_object(deduceiterators, "kExhaustedIterValue"):
            out.append(r)
        it.Done()
        return out

    def one(self, scope_name, name):
        """The one definition (a class, a def or a plain equivalent) found."""
        got = [r for r in self.records(scope_name, name)
               if r.IsDef() or r.IsClass() or r.IsPlainEquiv()]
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


def test_a_class_naming_no_bases_lists_itself_and_object_shared_from_the_cache(world):
    w = world
    leaf = w.inst("C|0|")
    lst = w.e._GetInstanceScopeList(leaf, None, w.ctx())
    assert scope_names(lst) == ["C|0|:", "object|0|:"] and lst[0].key.for_scope.loc == w.loc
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


Ctx = deducectx.CInferContext


def sibling(w, first):
    return first.fParentCtx.SubContext()


def sibling_ignoring_cache(w, first):
    ctx = sibling(w, first)
    ctx.fIgnoreCache = True
    return ctx


def new_outermost(w, first):
    outer = w.ctx()
    outer.fDontScan = True
    return outer.SubContext()


@pytest.mark.parametrize("second, dont_scan, builds", [
    # Within one outermost context that may not scan, no scan can bring the records:
    # the list is built once, and the second caller learns what the build taught the
    # first.
    (sibling, True, 1),
    (sibling_ignoring_cache, True, 2),
    (new_outermost, True, 2),
    (sibling, False, 2),
    # A context up the chain may scan: a scan could bring the records in between.
    (sibling, "below the outermost", 2),
])
def test_a_list_short_of_records_is_built_once_per_outermost_context(
        scanned, capsys, second, dont_scan, builds):
    logger, out = list_logger()
    w = World(scanned(FILES), log=logger)
    leaf = w.inst("C|0|")
    missing = (w.scope("", w.folder.Loc("far.py")), "scan")
    seen = w.scope("C|0|")
    built = []

    def build(leaf_scope, fallback, ctx):
        built.append(1)
        ctx.AddScopeToScopesSeen(seen)
        ctx.AddResolvedImport(w.loc, "Alias", w.folder.Loc("other.py"))
        ctx.AddToNeedsScan({missing})
        ctx.MarkAsIncomplete(Ctx.kCannotScan)
        return ["partial"]
    w.e.build = build
    try:
        outer = w.ctx()
        outer.fDontScan = dont_scan is True
        middle = outer.SubContext()
        middle.fDontScan = bool(dont_scan)
        first = middle.SubContext()
        assert w.e._GetInstanceScopeList(leaf, None, first) == ["partial"]
        ctx = second(w, first)
        assert w.e._GetInstanceScopeList(leaf, None, ctx) == ["partial"]
        assert len(built) == builds and cache_of(w, leaf) is None
        assert (ctx.fIncomplete, ctx.fReasonIncomplete) == (True, Ctx.kCannotScan)
        assert missing in ctx.fNeedsScan and seen in ctx.fScopesSeen
        assert (w.loc, "Alias", w.folder.Loc("other.py")) in ctx.fResolvedImports
        assert out.getvalue().count("info_list for C|0|: is incomplete cannot scan") == 2
    finally:
        w.e.destroy()
    capsys.readouterr()


BASE_ELSEWHERE = {"m.py": "from base import B\nclass K(B):\n    pass\n",
                  "base.py": "class B:\n    pass\n"}


class DetailsOfK:
    """The class details of K, whose base is in a file not scanned yet: made again when
    they are a new object."""

    def ask(self, w, ctx):
        return w.e._fDetailsStore.GetClassDetails(w.scope("K|0|"), ctx)

    def made_again(self, w, first, again, before):
        return again is not first

    def check(self, w, first_ctx, ctx, answer):
        assert w.scope("K|0|") in ctx.fScopesSeen
        # Once the record is there, a later inference finds it.
        w.folder.Scan([location.PathOf(w.folder.Loc("base.py"))])
        later = w.ctx()
        later.fDontScan = True
        assert self.ask(w, later).fAllBasesResolved and not later.fIncomplete


class ResolutionOfB:
    """The resolution of the name imported from the file not scanned yet: made again
    when the engine's resolution step runs again."""

    def ask(self, w, ctx):
        return w.e.ResolveToResult(symrec.FullyScopedName(w.loc, "", "B"), ctx)

    def made_again(self, w, first, again, before):
        assert again.resolved == first.resolved
        return w.e._fResolveImplCount != before

    def check(self, w, first_ctx, ctx, answer):
        # The step is the caller's as a resolution would leave it.
        assert len(ctx._fResolutionStepList) == len(first_ctx._fResolutionStepList) == 1
        assert ctx._fResolutionStepList[0][0] == symrec.FullyScopedName(w.loc, "", "B")


@pytest.mark.parametrize("what", [DetailsOfK(), ResolutionOfB()], ids=type)
@pytest.mark.parametrize("second, same", [
    (sibling, True),
    (sibling_ignoring_cache, False),
    (new_outermost, False),
])
def test_an_answer_short_of_records_is_made_once_per_outermost_context(
        scanned, capsys, what, second, same):
    folder = scanned(BASE_ELSEWHERE, scan=False)
    memo = folder.fMgr.fLocCache
    stubs = (memo.GetBuiltinLoc(), memo.GetTypingLoc(), memo.GetTypesLoc())
    folder.Scan([location.PathOf(loc) for loc in (folder.Loc("m.py"), *stubs)])
    w = World(folder)
    missing = (symrec.NormalizedScope(folder.Loc("base.py"), ""), folder.fMgr.fPrimaryScanName)
    try:
        outer = w.ctx()
        outer.fDontScan = True
        first_ctx = outer.SubContext().SubContext()
        first = what.ask(w, first_ctx)
        assert first_ctx.fReasonIncomplete == Ctx.kCannotScan
        ctx = second(w, first_ctx)
        before = w.e._fResolveImplCount
        again = what.ask(w, ctx)
        assert what.made_again(w, first, again, before) != same
        assert (ctx.fIncomplete, ctx.fReasonIncomplete) == (True, Ctx.kCannotScan)
        assert missing in ctx.fNeedsScan
        what.check(w, first_ctx, ctx, again)
    finally:
        w.e.destroy()
    capsys.readouterr()


def test_details_short_of_records_are_kept_per_store_and_dropped_with_it(scanned, capsys):
    from pysource import deduceddetails as dd
    folder = scanned(BASE_ELSEWHERE, scan=False)
    memo = folder.fMgr.fLocCache
    stubs = (memo.GetBuiltinLoc(), memo.GetTypingLoc(), memo.GetTypesLoc())
    folder.Scan([location.PathOf(loc) for loc in (folder.Loc("m.py"), *stubs)])
    w = World(folder)
    other = dd._CDetailsStoreImpl(w.e, w.e._fTypingSupportImpl)
    try:
        outer = w.ctx()
        outer.fDontScan = True
        first = DetailsOfK().ask(w, outer.SubContext())
        assert DetailsOfK().ask(w, outer.SubContext()) is first
        # Another store makes its own; a destroyed store leaves nothing kept.
        assert other.GetClassDetails(w.scope("K|0|"), outer.SubContext()) is not first
        other.destroy()
        assert DetailsOfK().ask(w, outer.SubContext()) is not first
    finally:
        w.e.destroy()
    capsys.readouterr()


@pytest.mark.parametrize("reason, passed", [
    (Ctx.kCannotScan, True),
    (Ctx.kMissingImportStar, True),
    (Ctx.kUnresolvedBaseClass, True),
    (Ctx.kTooManyTerms, True),
    # Left to the recursion mark's own walk, which ends at the context resolving the
    # term met again.
    (Ctx.kRecursiveInference, False),
])
def test_the_reason_of_a_list_build_reaches_the_callers_context(world, capsys, reason,
                                                                 passed):
    w = world
    leaf = w.inst("C|0|")

    def build(leaf_scope, fallback, ctx):
        ctx.MarkAsIncomplete(reason)
        return []
    w.e.build = build
    outer = w.ctx()
    caller = outer.SubContext()
    # Built, then (for the reasons the cache keeps) read back from the cache: the
    # caller learns the same either way, and so do the contexts above it.
    for _ in range(2):
        w.e._GetInstanceScopeList(leaf, None, caller)
        assert (caller.fIncomplete, caller.fReasonIncomplete) == (
            (True, reason) if passed else (False, None))
        assert outer.fReasonIncomplete == caller.fReasonIncomplete
    capsys.readouterr()


def test_an_instance_attribute_of_an_unscanned_file_is_incomplete(scanned, capsys):
    # With scanning forbidden, an instance attribute of a file not scanned yet is not
    # found, and the caller learns why, as it does for a name of the module.
    w = World(scanned(FILES, scan=False))
    try:
        for scope_name, name in (("", "C"), ("C|0|:", "a")):
            ctx = w.ctx()
            ctx.fDontScan = True
            found = w.e.LookupName(symrec.FullyScopedName(w.loc, scope_name, name), ctx=ctx)
            assert [f for f, _, _ in found] == [None]
            assert (ctx.fIncomplete, ctx.fReasonIncomplete) == (True, Ctx.kCannotScan)
            assert (symrec.NormalizedScope(w.loc, ""), w.folder.fMgr.fPrimaryScanName) in (
                ctx.fNeedsScan)
    finally:
        w.e.destroy()
    capsys.readouterr()


@pytest.mark.parametrize("leaf_only, walked", [
    (True, ["C|0|:"]),
    # Walked to its end twice: the iterator's queue is its own, the cached list intact.
    (False, ["C|0|:", "object|0|:"]),
])
def test_an_iterator_leaves_the_cached_list_whole(world, leaf_only, walked):
    w = world
    leaf = w.inst("C|0|")
    end = c_object(deduceiterators, "kExhaustedIterValue")
    for _ in range(2):
        it = w.e.ScopeRecIter(leaf, True, leaf_only=leaf_only, ctx=w.ctx())
        got = []
        while (r := it.GetNext()) is not end and len(got) < len(walked):
            got.append(r.key.for_scope.name)
        it.Done()
        assert got == walked
    lst = w.e._GetInstanceScopeList(leaf, None, w.ctx())
    assert scope_names(lst) == ["C|0|:", "object|0|:"] and cache_of(w, leaf) is lst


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


# -- properties, class and def records

def kinds(records):
    return sorted(r.ibytes for r in records)


@pytest.mark.parametrize("scope, name, is_property", [
    ("C|0|", "p", True),           # @property
    ("C|0|", "g2", True),          # @prop.getter: tested as prop, the builtin class
    ("C|0|", "g", False),          # @p.getter: tested as p, a def (no class details)
    ("C|0|", "s", False),          # @p.setter: resolved as written
    ("C|0|", "plain", False),
    ("C|0|", "at", False),         # an "@" in a default, no decorator
    ("C|0|", "st", False),         # decorated, not as a property
    ("C|0|", "q", True),           # property(getx)
    ("C|0|", "e", True),           # property()
    ("R|0|", "q", False),          # "property" rebound in the class body
    ("", "f", False),
])
def test_is_single_resolved_property(world, scope, name, is_property):
    w = world
    single = w.one(scope, name)
    assert w.e.IsSingleResolvedProperty(single, None) is is_property


def test_getter_suffix_is_dropped_and_setter_kept(world):
    w = world
    for name in ("g", "s"):
        w.e.IsSingleResolvedProperty(w.one("C|0|", name), w.ctx())
    assert "p" in w.e.terms and "p.setter" in w.e.terms and "p.getter" not in w.e.terms


@pytest.mark.parametrize("name, added, answer", [
    ("p", [b":tstr|0|: 'text'"], True),
    ("q", [b":tfloat|0|: 7.5"], True),
    ("e", [], True),
    ("plain", [], False),
])
def test_add_resolveds_for_property(world, name, added, answer):
    w = world
    got = set()
    assert w.e._AddResolvedsForProperty(got, w.one("C|0|", name), w.ctx()) is answer
    assert kinds(got) == added


@pytest.mark.parametrize("name, as_attrib, expected", [
    ("p", True, [b":tstr|0|: 'text'"]),   # the getter's result, never bound
    ("p", False, None),                    # the def itself
    ("plain", True, None),                 # not a property: the method (binding is a stand-in)
])
def test_def_records(world, name, as_attrib, expected):
    w = world
    single = w.one("C|0|", name)
    got = set()
    assert w.e._AddResolvedsForDefInfoBytes(got, single, as_attrib, w.scope("C|0|"), w.ctx()) is None
    assert kinds(got) == (expected if expected is not None else [single.ibytes])


def test_class_records_are_added_unchanged(world):
    w = world
    single = w.one("", "C")
    got = set()
    for _ in range(2):
        w.e._AddResolvedsForClassInfoBytes(got, single, None)
    assert got == {single}


@pytest.mark.parametrize("call, error", [
    (lambda w, s: w.e._AddResolvedsForDefInfoBytes(None, s, False, None, w.ctx()), AttributeError),
    (lambda w, s: w.e._AddResolvedsForDefInfoBytes(set(), None, False, None, w.ctx()),
     AttributeError),
    (lambda w, s: w.e._AddResolvedsForDefInfoBytes(set(), s, False, "scope", w.ctx()), TypeError),
    (lambda w, s: w.e._AddResolvedsForDefInfoBytes([], s, False, None, w.ctx()), TypeError),
    (lambda w, s: w.e._GetClassNameOfClassOrInstance(None), AttributeError),
    (lambda w, s: w.e.IsSingleResolvedProperty(None, None), AttributeError),
])
def test_bad_arguments(world, call, error):
    single = world.one("C|0|", "plain")
    with pytest.raises(error):
        call(world, single)


def test_names_resolved_as_instance_attributes_use_the_getter(world):
    w = world
    r = w.e.ResolveToResult(symrec.FullyScopedName(w.loc, "C|0|:", "p"), w.ctx())
    assert kinds(r.resolved) == [b":tstr|0|: 'text'"]
    r = w.e.ResolveToResult(symrec.FullyScopedName(w.loc, "C|0|", "p"), w.ctx())
    assert kinds(r.resolved) == [w.one("C|0|", "p").ibytes]


@pytest.mark.parametrize("scope, name, expected", [
    ("", "C", "C|0|"),
    ("C|0|", "Inner", "C|0|.Inner|0|"),
    ("", "f", None),
])
def test_class_name_of_class_or_instance(world, scope, name, expected):
    w = world
    single = w.one(scope, name)
    assert w.e._GetClassNameOfClassOrInstance(single) == expected
    if expected:
        inst = symrec.CreateSingleResolvedForInstance(single.loc, expected)
        assert w.e._GetClassNameOfClassOrInstance(inst) == expected


# -- instance names

@pytest.mark.parametrize("name, expected", [
    ("C|0|:", [(b":i", "C|0|")]),
    ("None:", []),
    ("C|0|", []),
    ("Gone|0|:", []),
])
def test_add_resolveds_for_instance_name(world, name, expected):
    w = world
    got = set()
    w.e._AddResolvedsForInstanceName(got, symrec.FullyScopedName(w.loc, "", name), w.ctx())
    assert sorted((r.ibytes, r.scope_name) for r in got) == expected


# -- instance attributes

@pytest.mark.parametrize("name, entries", [
    # Assigned in a method and declared in the class body: the class-level hint joins.
    ("x", {b":sC|0|.__init__|0| :n1", b":tint|0|: 2 :L1", b":sC|0| :yint"}),
    # Declared as a class variable: no hint for the instance.
    ("z", {b":sC|0|.__init__|0| :n2", b":tint|0|: 3 :L2"}),
    ("a", {b":sC|0|.__init__|0| :n0", b":tint|0|: 1 :L0"}),
])
def test_instance_attributes_found_by_the_lookup(world, name, entries):
    w = world
    [(found, key, ibytes)] = w.e.LookupName(symrec.FullyScopedName(w.loc, "C|0|:", name),
                                            ctx=w.ctx())
    assert (found.scope_name, found.name, found.loc) == ("C|0|:", name, w.loc)
    assert set(symrec.NonNestedSplit(ibytes, b";")) == entries


@pytest.mark.parametrize("body, then, hint", [
    ("    x: int\n", "    x: str\n", b":sC|0| :ystr"),
    # Under a condition, evaluated at each lookup.
    ("    if sys.version_info >= (3, 0):\n        x: int\n",
     "    if sys.version_info >= (3, 0):\n        x: bytes\n", b":ybytes"),
])
def test_the_joined_class_hint_follows_the_class_body_once_rescanned(scanned, body, then,
                                                                     hint):
    # A warm lookup joins the instance facts with the class body's hints as they stand:
    # the same answer while the file is unchanged, the new hint once it is rescanned.
    text = "import sys\nclass C:\n{}    def __init__(self):\n        self.x = 2\n"
    folder = scanned({"m.py": text.format(body)})
    e, loc = folder.fEngine, folder.Loc("m.py")

    def joined():
        [(_, _, ibytes)] = e.LookupName(symrec.FullyScopedName(loc, "C|0|:", "x"),
                                        ctx=e.NewContext())
        return set(symrec.NonNestedSplit(ibytes, b";"))

    first = joined()
    assert joined() == first and any(b":yint" in entry for entry in first)
    path = os.path.join(folder.fFolders[0], "m.py")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text.format(then))
    os.utime(path, (time.time() + 10, time.time() + 10))
    folder.Scan([path])
    now = joined()
    assert any(hint in entry for entry in now)
    assert not any(b":yint" in entry for entry in now)


def test_instance_attribute_triples(world):
    w = world
    rec = w.e._GetInstanceScopeList(w.inst("C|0|"), None, w.ctx())[0]
    inst = rec.GetInfoBytes("a", inst=True)
    other = w.folder.Loc("far.py")
    look = w.e._CTurboDeduceEngineImpl__LookupResultsFromInstInfoBytes
    first, second, ibytes = look(rec, "a", inst, w.loc, other, w.ctx())
    assert second is None and first.name == "a" and first.loc == w.loc and ibytes == inst
    first, second, _ = look(rec, "a", inst, other, other, w.ctx())
    assert first is None and second.loc == other and second.scope_name == "C|0|:"
    with pytest.raises(AttributeError):
        look(None, "a", inst, w.loc, None, w.ctx())



def test_an_instance_answer_is_kept_until_the_caches_are_cleared(world):
    w = world
    rec = w.e._GetInstanceScopeList(w.inst("C|0|"), None, w.ctx())[0]
    inst = rec.GetInfoBytes("x", inst=True)
    look = w.e._CTurboDeduceEngineImpl__LookupResultsFromInstInfoBytes
    first = look(rec, "x", inst, w.loc, None, w.ctx())
    assert look(rec, "x", inst, w.loc, None, w.ctx()) is first
    # Another secondary location or other facts make another answer.
    other = look(rec, "x", inst, w.loc, w.folder.Loc("far.py"), w.ctx())
    assert other == first and other is not first
    assert look(rec, "x", b":tbytes|0|: 9", w.loc, None, w.ctx())[2] != first[2]
    w.e.ClearAllCaches()
    again = look(rec, "x", inst, w.loc, None, w.ctx())
    assert again == first and again is not first


@pytest.mark.parametrize("then, gone, new", [
    # The assigned value changes: the instance facts follow.
    ("        self.x = 'text'\n", b":tint|0|: 2", b":tstr|0|:"),
    # The class body's hint goes: the joined answer loses it.
    ("        self.x = 2\n", b":yint", b":tint|0|: 2"),
])
def test_a_warm_instance_attribute_follows_its_class_once_rescanned(scanned, then, gone, new):
    text = "class C:\n    x: int\n    def __init__(self):\n        self.x = 2\n"
    folder = scanned({"m.py": text})
    e, loc = folder.fEngine, folder.Loc("m.py")

    def entries():
        [(found, _, ibytes)] = e.LookupName(symrec.FullyScopedName(loc, "C|0|:", "x"),
                                            ctx=e.NewContext())
        assert found is not None
        return set(symrec.NonNestedSplit(ibytes, b";"))

    first = entries()
    assert entries() == first and any(gone in entry for entry in first)
    path = os.path.join(folder.fFolders[0], "m.py")
    body = "" if gone == b":yint" else "    x: int\n"
    with open(path, "w", encoding="utf-8") as f:
        f.write("class C:\n" + body + "    def __init__(self):\n" + then)
    os.utime(path, (time.time() + 10, time.time() + 10))
    folder.Scan([path])
    now = entries()
    assert any(new in entry for entry in now)
    assert not any(gone in entry for entry in now)


# -- the step that constructed an instance

def Term(name, scope_name, loc):
    return types.SimpleNamespace(name=name, scope_name=scope_name, loc=loc)


class Inst:
    def __init__(self, loc, cls="C|0|"):
        self.loc, self.cls = loc, cls

    def GetClassNameOfInstance(self):
        return self.cls


@pytest.fixture
def steps(world):
    w = world
    inst = Inst(w.loc)
    ret = Term("return", "C|0|", w.loc)
    make = Term("C()", "", w.loc)
    use = Term("c.a", "", w.loc)
    return w, inst, ret, make, use


def test_constructor_search_over_step_trees(steps):
    w, inst, ret, make, use = steps
    find = w.e._FindConstructorOfInstance
    other_module = w.folder.Loc("far.py")
    stub_of_m = w.folder.Loc("m.pyi")
    top = "top"
    cases = [
        ([], None),
        ([(ret, {inst}, [])], top),
        ([(make, {inst}, [(ret, {inst}, [])])], make),
        # Three levels: the term whose sub-steps hold the construction.
        ([(use, {inst}, [(make, {inst}, [(ret, {inst}, [])])])], make),
        # A step without the instance is not entered.
        ([(make, set(), [(ret, {inst}, [])])], None),
        # The right class at another module's location is no match; its sub-steps are.
        ([(Term("return", "C|0|", other_module), {inst}, [(ret, {inst}, [])])],
         "return"),
        # Another location of the same module matches.
        ([(Term("return", "C|0|", stub_of_m), {inst}, [])], top),
        ([(Term("return", "D|0|", w.loc), {inst}, [])], None),
    ]
    for seq, expected in cases:
        got = find(inst, seq, top)
        assert (got.name if expected == "return" else got) == (
            expected if expected != "return" else "return"), seq


@pytest.mark.parametrize("seq, error", [
    (5, TypeError),
    ([(1, 2)], ValueError),
    ([(1, 2, 3, 4)], ValueError),
])
def test_malformed_steps(steps, seq, error):
    w, inst = steps[:2]
    with pytest.raises(error):
        w.e._FindConstructorOfInstance(inst, seq, None)


def test_a_deep_step_tree_ends_in_recursion_error(steps):
    w, inst, _, make, _ = steps
    seq = []
    for _ in range(100000):
        seq = [(make, {inst}, seq)]
    with pytest.raises(RecursionError):
        w.e._FindConstructorOfInstance(inst, seq, None)


def test_the_lookup_hands_instance_attributes_to_their_own_step(scanned):
    calls = []

    class Recording(Engine):
        def _CTurboDeduceEngineImpl__LookupResultsFromInstInfoBytes(
                self, info, name, inst_equivs, match_loc, secondary_file_loc, ctx):
            calls.append((info.key.for_scope.name, name, match_loc))
            return (symrec.FullyScopedName(match_loc, "C|0|:", name), None, b":tint|0|:")

    folder = scanned(FILES)
    w = World(folder)
    e = Recording(types.SimpleNamespace(fLog=None), folder.fMgr)
    try:
        [(found, _, ibytes)] = e.LookupName(symrec.FullyScopedName(w.loc, "C|0|:", "a"),
                                            ctx=e.NewContext())
        assert calls == [("C|0|:", "a", w.loc)] and ibytes == b":tint|0|:"
        # A name of the class body only is read from the scope facts.
        e.LookupName(symrec.FullyScopedName(w.loc, "C|0|:", "plain"), ctx=e.NewContext())
        assert len(calls) == 1
    finally:
        e.destroy()
        w.e.destroy()
