"""The resolved-set reducer: its classes, fields and method table, the factory the
engine calls, the reduction driver and its steps for generic groups, special forms,
type-hint records and hint subscripts.  Special forms, Any and "accepts anything" come
from a scripted double of the typing support; the rest runs over the records of a
scanned folder."""
import gc
import subprocess
import sys
import textwrap

import pytest

import _deduceiter_probe as probe
import leakcheck
from pysource import _quickget, canonicalize, deducectx, deduceengine, symrec

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

SOURCE = '''\
class A:
    class B:
        pass
def f():
    pass
x: int = 1
'''

OPS = ["ReduceResolved", "_Init", "Clear", "_IsAlwaysCanonicalKind", "_IsTypeHintKind",
       "_AddToReducedSet", "_AddSingleToReducedSet", "_ReduceGenerics", "_ReduceSpecializedList",
       "_AllSubscriptsSubset", "_GetUnionChoices", "_GetClassNameOfClassOrInstance",
       "_ReduceSpecialFormSingle", "_ReduceTypeHintSingleResolved", "_ReduceGenericSubscripts",
       "_ConvertSingleResolvedFromHint"]
FIELDS = ["_fEngine", "_fTypingSupportImpl", "_fLocCache", "_fKeepHints", "_fKeepAny",
          "_fReducedSet", "_fGenericDict", "_fPrimitivesForAddedHints", "_fSubscriptReducer"]


class Typing(probe.TypingSupport):
    """Answers from tables; anything not listed is no construct."""

    def IsTypingPyiDummyVariable(self, resolved_name, compound_ibytes, ctx):
        return False   # the double has no location cache: no placeholders

    def __init__(self):
        self.forms = set()       # special-form records
        self.any = set()         # records that are Any
        self.anything = set()    # records that accept any value
        self.expand = {}         # record -> what ExpandSpecialForm gives
        self.getitem = {}        # (form name, subscripts) -> plain records
        self.asked = []

    def IsSpecialForm(self, arg):
        return arg in self.forms

    def IsSingleResolvedAny(self, single, can_resolve, ctx):
        assert can_resolve is False
        return single in self.any

    def DoesSingleAllowAnything(self, single):
        return single in self.anything

    def ExpandSpecialForm(self, single, ctx):
        self.asked.append(("expand", single))
        return self.expand.get(single)

    def _ResolveGetItemForSpecialForm(self, name, trailer, scope, ctx):
        self.asked.append((name, trailer, scope))
        return self.getitem.get((name, trailer))


class Engine(deduceengine.CTurboDeduceEngineImpl):
    """The engine with scripted answers: a (text, hint flag) in `scripted` resolves to
    the records listed for it, a text in `hints` is what ResolveHint gives."""

    def __init__(self, py_engine, mgr):
        super().__init__(py_engine, mgr)
        self.scripted, self.hints = {}, {}
        self.asked, self.contexts = [], 0

    def ResolveToResult(self, fully_scoped, ctx=None):
        self.asked.append(fully_scoped.name)
        found = self.scripted.get((fully_scoped.name, fully_scoped.type_hint))
        if found is None:
            return super().ResolveToResult(fully_scoped, ctx)
        return deducectx.ResolveResult(frozenset(found), None)

    def ResolveHint(self, term, ctx):
        self.asked.append(("hint", term.name))
        found = self.hints.get(term.name)
        return set(found) if found is not None else super().ResolveHint(term, ctx)

    def NewContext(self, *args):
        self.contexts += 1
        return super().NewContext(*args)


class Lines:
    def write(self, text):
        self.lines.append(text)


@pytest.fixture
def e(scanned):
    folder = scanned({"m.py": SOURCE})
    engine = Engine(folder.fMgr.fDeduceEngine, folder.fMgr)
    folder.fMgr.fAnalysisFactory.emit("import-resolution-changed")
    engine.typing = Typing()
    probe.set_engine_member(engine, "_fTypingSupportImpl", engine.typing)
    engine.mod = symrec.Scope(folder.Loc("m.py"), "")
    engine.bloc = folder.fMgr.fLocCache.GetBuiltinLoc()
    engine.tloc = folder.fMgr.fLocCache.GetTypingLoc()
    engine.made_from = (folder.fMgr.fDeduceEngine, folder.fMgr)
    log, engine.lines = Lines(), []
    log.lines = engine.lines
    logger = _quickget.CLogger("")
    logger.SetOutputFile(log)
    probe.set_engine_member(engine, "fLog", logger)
    yield engine
    engine.destroy()


def logged(e):
    """The reducer's lines of the engine's log (its contexts log there too)."""
    return [line for line in e.lines if line.startswith("Unexpected")]


def reducer(e, keep_hints=False, keep_any=False):
    return canonicalize.ResolvedReducer(e, keep_hints, keep_any)


def record(e, ibytes, scope_name="", loc=None):
    return symrec.SingleResolvedInfo(ibytes, loc or e.mod.loc, scope_name, None)


def cls(e, name, loc=None):
    return symrec.CreateSingleResolvedForClass(loc or e.mod.loc, name)


def inst(e, name, loc=None):
    return symrec.CreateSingleResolvedForInstance(loc or e.mod.loc, name)


def form(e, name, instance=False):
    """A special-form record of the typing module, known to the typing double."""
    r = (inst if instance else cls)(e, name, e.tloc)
    e.typing.forms.add(r)
    return r


def found(e, text):
    (r,) = e.Resolve(symrec.FullyScopedName(e.mod.loc, "", text))
    return r


def reduce(e, records, **flags):
    return reducer(e, **flags).ReduceResolved(frozenset(records), e.NewContext())


def op(e, name, *args, **flags):
    return getattr(reducer(e, **flags), name)(*args)


def hint_text(e, records, scope=None):
    return e._TypeHintForResolved(frozenset(records), scope or e.mod, e.NewContext())


# ---------------------------------------------------------------------------
# Classes, fields, factory and lifecycle

def declared(cls, kind):
    return [n for n, v in vars(cls).items() if type(v).__name__ == kind]


def test_layout_and_table_order():
    cls = canonicalize.CResolvedReducerImpl
    assert issubclass(cls, canonicalize.CResolvedReducer)
    assert declared(cls, "getset_descriptor") == FIELDS
    assert declared(cls, "method_descriptor") == OPS
    assert declared(canonicalize.CResolvedReducer, "method_descriptor") == ["ReduceResolved"]


def test_new_reducer_before_init_has_nothing():
    r = canonicalize.CResolvedReducerImpl.__new__(canonicalize.CResolvedReducerImpl)
    assert [getattr(r, n) for n in FIELDS] == [None, None, None, False, False, None, None, None,
                                               None]
    with pytest.raises(AttributeError):      # no engine to take a context from
        r.ReduceResolved(frozenset())
    with pytest.raises(AttributeError):      # no collections to add to
        r.ReduceResolved(frozenset(), deducectx.CInferContext())


@pytest.mark.parametrize("keep_hints, keep_any", [(True, False), (False, True), (1, 0), (0, 0)])
def test_factory_takes_hints_before_any(e, keep_hints, keep_any):
    r = canonicalize.ResolvedReducer(e, keep_hints, keep_any)
    assert (r._fKeepHints, r._fKeepAny) == (bool(keep_hints), bool(keep_any))
    assert (r._fEngine, r._fTypingSupportImpl, r._fLocCache) == (e, e.typing, e._fLocCache)
    assert (r._fReducedSet, r._fGenericDict, r._fPrimitivesForAddedHints,
            r._fSubscriptReducer) == (set(), {}, set(), None)
    for name in FIELDS:
        with pytest.raises(AttributeError):
            setattr(r, name, None)


@pytest.mark.parametrize("keep_any, keep_hints", [(False, False), (True, False), (False, True),
                                                  (True, True)])
def test_engine_passes_its_flags_in_the_factorys_order(e, keep_any, keep_hints):
    any_ = form(e, "Any")
    e.typing.any.add(any_)
    hint = record(e, b":yH")
    e.scripted[("H", False)] = {cls(e, "A|0|")}
    got = e.ReduceResolved(frozenset({hint, any_}), keep_any=keep_any, keep_hints=keep_hints)
    assert (any_ in got, hint in got) == (keep_any, keep_hints)
    assert (inst(e, "A|0|") in got) == (not keep_hints)


@pytest.mark.parametrize("member, message", [("_fTypingSupportImpl", "CTypingGenericSupport"),
                                             ("_fLocCache", "CPlaceMemo")])
def test_init_failures_keep_the_fields_set_before(e, member, message):
    # The engine's attributes of another class, or no engine at all.
    r = reducer(e)
    with pytest.raises(TypeError):
        r._Init(object())
    with pytest.raises(AttributeError):
        r._Init(None)
    assert r._fEngine is None and r._fTypingSupportImpl is e.typing   # step 1 ran, 2 failed
    real = getattr(e, member)
    probe.set_engine_member(e, member, 5)
    try:
        with pytest.raises(TypeError, match=message):
            r._Init(e)
    finally:
        probe.set_engine_member(e, member, real)
    assert r._fEngine is e
    other = Typing()
    probe.set_engine_member(e, "_fTypingSupportImpl", other)
    probe.set_engine_member(e, "_fLocCache", 5)
    try:
        with pytest.raises(TypeError, match="CPlaceMemo"):
            r._Init(e)
    finally:
        probe.set_engine_member(e, "_fTypingSupportImpl", e.typing)
        probe.set_engine_member(e, "_fLocCache", real if member == "_fLocCache" else
                                e.made_from[1].fLocCache)
    assert r._fTypingSupportImpl is other          # step 2 ran before step 3 failed


def test_second_init_replaces_every_field(e):
    r = reducer(e, True, True)
    r.ReduceResolved(frozenset({cls(e, "A|0|")}), e.NewContext())
    reduced = r._fReducedSet
    assert r._ReduceGenericSubscripts("[A]", True, e.mod, e.NewContext()) is not None
    assert r._fSubscriptReducer is not None
    assert r._Init(e) is None
    assert (r._fKeepHints, r._fKeepAny, r._fReducedSet, r._fSubscriptReducer) == (
        False, False, set(), None)
    assert r._fReducedSet is not reduced


def test_a_freed_reducer_leaves_a_new_one_nothing_but_empty_collections(e):
    # A freed reducer's collections serve the factory's next reducer, emptied; one whose
    # set is still held elsewhere keeps it as it is.
    ctx = e.NewContext()
    records = frozenset({cls(e, "A|0|"), inst(e, "list[int]|0|", e.bloc), record(e, b":yint")})
    r = reducer(e, True, True)
    r.ReduceResolved(records, ctx)
    r._ReduceGenericSubscripts("[A]", True, e.mod, ctx)
    held = r._fReducedSet
    contents = set(held)
    del r
    for flags in [(True, False), (False, True), (False, False)]:
        fresh = reducer(e, *flags)
        assert (fresh._fEngine, fresh._fKeepHints, fresh._fKeepAny) == (e, *flags)
        assert (fresh._fReducedSet, fresh._fGenericDict, fresh._fPrimitivesForAddedHints,
                fresh._fSubscriptReducer) == (set(), {}, set(), None)
        assert fresh._fReducedSet is not held
        assert fresh.ReduceResolved(records, ctx) == reduce(e, records, keep_hints=flags[0],
                                                          keep_any=flags[1])
        fresh._ReduceGenericSubscripts("[A]", True, e.mod, ctx)
        del fresh
    assert held == contents


def test_group_sets_held_elsewhere_keep_their_records(e):
    # Emptied group sets serve later reducers only when their dict alone held them.
    r = reducer(e)
    r.ReduceResolved(frozenset({cls(e, "A|0|"), inst(e, "A|0|"), inst(e, "B|0|")}),
                     e.NewContext())
    held = list(r._fGenericDict.values())
    contents = [set(g) for g in held]
    assert r.Clear() is None and r._fGenericDict == {}
    r.ReduceResolved(frozenset({cls(e, "A|0|")}), e.NewContext())
    del r
    for _ in range(3):
        assert reduce(e, {cls(e, "C|0|"), inst(e, "D|0|")}) == {cls(e, "C|0|"), inst(e, "D|0|")}
    assert [set(g) for g in held] == contents


def test_an_engine_of_the_implementations_class_gives_its_members_as_they_are(e):
    # Such an engine's members are read from it directly: what was put in since is read,
    # and checked as an attribute read is.
    exact = deduceengine.CTurboDeduceEngineImpl(*e.made_from)
    try:
        typing = Typing()
        probe.set_engine_member(exact, "_fTypingSupportImpl", typing)
        r = reducer(exact)
        assert (r._fTypingSupportImpl, r._fLocCache) == (typing, exact._fLocCache)
        loc_cache = exact._fLocCache
        for member, value, message in [("_fTypingSupportImpl", 5, "CTypingGenericSupport"),
                                       ("_fLocCache", 5, "CPlaceMemo")]:
            real = getattr(exact, member)
            probe.set_engine_member(exact, member, value)
            try:
                with pytest.raises(TypeError, match=message):
                    reducer(exact)
            finally:
                probe.set_engine_member(exact, member, real)
        probe.set_engine_member(exact, "_fLocCache", None)
        assert reducer(exact)._fLocCache is None
        probe.set_engine_member(exact, "_fLocCache", loc_cache)
    finally:
        exact.destroy()


def test_clear_keeps_containers_flags_and_nested_reducer(e):
    r = reducer(e, True, False)
    r.ReduceResolved(frozenset({inst(e, "list[int]|0|", e.bloc), record(e, b":yint")}),
                     e.NewContext())
    r._ReduceGenericSubscripts("[A]", True, e.mod, e.NewContext())
    kept = [getattr(r, n) for n in FIELDS]
    assert r._fReducedSet and r._fGenericDict and r._fPrimitivesForAddedHints
    assert r.Clear() is None
    assert all(getattr(r, n) is v for n, v in zip(FIELDS, kept))
    assert (r._fReducedSet, r._fGenericDict, r._fPrimitivesForAddedHints) == (set(), {}, set())


def test_results_pile_up_until_cleared_and_are_new_sets(e):
    r = reducer(e)
    first = r.ReduceResolved(frozenset({cls(e, "A|0|")}), e.NewContext())
    second = r.ReduceResolved(frozenset({found(e, "f")}), e.NewContext())
    assert first == {cls(e, "A|0|")} and second == {cls(e, "A|0|"), found(e, "f")}
    assert second is not r._fReducedSet and type(second) is set
    r.Clear()
    assert r.ReduceResolved(frozenset(), e.NewContext()) == set()


def test_a_context_is_taken_only_when_none_is_given(e):
    r = reducer(e)
    before = e.contexts
    assert r.ReduceResolved(frozenset()) == set() and e.contexts == before + 1
    assert r.ReduceResolved(None, e.NewContext()) == set() and e.contexts == before + 2


def test_subclass_operations_take_part(e):
    class Kinds(canonicalize.CResolvedReducerImpl):
        def _IsAlwaysCanonicalKind(self, kind):
            return kind != ord("d") and super()._IsAlwaysCanonicalKind(kind)

    r = Kinds(e)
    assert r.ReduceResolved(frozenset({found(e, "f"), cls(e, "A|0|")}),
                            e.NewContext()) == {cls(e, "A|0|")}
    assert len(logged(e)) == 1


@pytest.mark.parametrize("call, error", [
    (lambda r, e: r.ReduceResolved({cls(e, "A|0|")}), TypeError),        # not a frozenset
    (lambda r, e: r.ReduceResolved(frozenset({1})), TypeError),           # not records
    (lambda r, e: r.ReduceResolved(frozenset(), 5), TypeError),           # not a context
    (lambda r, e: r._AddToReducedSet(5, None), TypeError),
    (lambda r, e: r._AddSingleToReducedSet("x"), TypeError),
    (lambda r, e: r._IsAlwaysCanonicalKind(300), OverflowError),
    (lambda r, e: r._IsTypeHintKind("y"), TypeError),
    (lambda r, e: r._ReduceGenericSubscripts(b"[int]", True, e.mod, None), TypeError),
    (lambda r, e: r._ReduceGenericSubscripts("[int]", True, None, None), TypeError),
    (lambda r, e: r._GetUnionChoices(e.mod, None, None), TypeError),
    (lambda r, e: r._ConvertSingleResolvedFromHint(None), TypeError),
])
def test_bad_arguments_raise(e, call, error):
    with pytest.raises(error):
        call(reducer(e), e)


def test_reducers_are_freed_through_the_engines_cycles(e):
    records = frozenset({record(e, b":yint"), cls(e, "A|0|"), form(e, "Type|0|[A]")})
    e.typing.expand[form(e, "Type|0|[A]")] = {cls(e, "A|0|")}

    def workload():
        ctx = e.NewContext()
        r = reducer(e, True, True)
        r.ReduceResolved(records, ctx)
        r._ReduceGenericSubscripts("[A, int]", True, e.mod, ctx)
        ctx.Done()
        # The doubles' own records of what was asked and logged.
        del e.asked[:], e.lines[:], e.typing.asked[:]
    def live():
        gc.collect()
        return sum(type(o) is canonicalize.CResolvedReducerImpl for o in gc.get_objects())
    before = live()
    for _ in range(1500):                   # the engine's caches fill first
        workload()
    assert live() == before
    if leakcheck.counts_references(canonicalize):
        # A reducer kept per run would hold at least a reference a run; the engine's
        # caches may still grow by a few over a window.
        assert leakcheck.reference_growth(workload, 200) < 100


# ---------------------------------------------------------------------------
# The driver

@pytest.mark.parametrize("kind, canonical, hint", [
    ("d", True, False), ("m", True, False), ("U", True, False), ("c", True, False),
    ("i", True, False), ("M", True, False), ("D", True, False),
    ("y", False, True), ("Y", False, True),
    ("t", False, False), ("!", False, False), ("p", False, False), ("f", False, False),
    ("a", False, False), ("b", False, False), ("O", False, False), ("E", False, False),
])
def test_kind_sets(e, kind, canonical, hint):
    r = reducer(e)
    assert r._IsAlwaysCanonicalKind(ord(kind)) is canonical
    assert r._IsTypeHintKind(ord(kind)) is hint


@pytest.mark.parametrize("make, expected", [
    (lambda e: cls(e, "A|0|"), lambda e: {cls(e, "A|0|")}),
    (lambda e: found(e, "f"), lambda e: {found(e, "f")}),
    (lambda e: symrec.CreateSingleResolvedForModule(e.mod.loc),
     lambda e: {symrec.CreateSingleResolvedForModule(e.mod.loc)}),
    (lambda e: inst(e, "A|0|"), lambda e: {inst(e, "A|0|")}),
    # Typed literals become instances of their class; one of no known class stays.
    (lambda e: record(e, b":tint|0|: 1"), lambda e: {inst(e, "int|0|", e.bloc)}),
    # The location cache's shared records stand for builtin strings.
    (lambda e: inst(e, "str|0|", e.bloc), lambda e: {e._fLocCache.fStrSingleResolved}),
    (lambda e: record(e, b":tstr|0|: 'a'"), lambda e: {e._fLocCache.fStrSingleResolved}),
])
def test_records_kept_or_replaced(e, make, expected):
    assert reduce(e, [make(e)]) == expected(e)
    assert logged(e) == []


@pytest.mark.parametrize("ibytes", [b"x", b":pos", b":fos.path", b":a", b":Oa.b", b":lself"])
def test_unexpected_kinds_are_logged_and_dropped(e, ibytes):
    r = record(e, ibytes)
    assert reduce(e, [r, cls(e, "A|0|")]) == {cls(e, "A|0|")}
    assert logged(e) == ["Unexpected single in ReduceResolved(): %r\n" % (r,)]


def test_builtin_instance_of_str_is_neither_kept_nor_grouped(e):
    r = reducer(e)
    got = r.ReduceResolved(frozenset({inst(e, "str|0|", e.bloc)}), e.NewContext())
    assert got == {e._fLocCache.fStrSingleResolved} and r._fGenericDict == {}


@pytest.mark.parametrize("version, name, expected", [
    ((3, 12, 0), "str|0|", ["fStrSingleResolved"]),
    ((3, 12, 0), "bytes|0|", ["fBytesSingleResolved"]),
    ((3, 12, 0), "unicode|0|", ["fUnicodeSingleResolved"]),
    ((3, 12, 0), "basestring|0|", ["fStrSingleResolved", "fBytesSingleResolved"]),
    ((2, 7, 18), "str|0|", ["fStrSingleResolved"]),
    ((2, 7, 18), "bytes|0|", ["fStrSingleResolved"]),
    ((2, 7, 18), "unicode|0|", ["fUnicodeSingleResolved"]),
    ((2, 7, 18), "basestring|0|", ["fStrSingleResolved", "fUnicodeSingleResolved"]),
])
def test_string_instances_by_major_version(scanned, version, name, expected):
    folder = scanned({"m.py": "pass\n"}, version_triple=version)
    engine = Engine(folder.fMgr.fDeduceEngine, folder.fMgr)
    try:
        memo = engine._fLocCache
        assert memo.GetPythonMajorVersion() == version[0]
        r = inst(engine, name, memo.GetBuiltinLoc())
        got = canonicalize.ResolvedReducer(engine, 0, 0).ReduceResolved(frozenset({r}))
        assert got == {getattr(memo, n) for n in expected}
        assert len({getattr(memo, n) for n in expected}) == len(expected)
    finally:
        engine.destroy()


def test_string_instances_without_shared_records_are_grouped(e):
    # A location cache with no analysis factory builds no shared records.
    memo = type(e._fLocCache).__new__(type(e._fLocCache))
    real = e._fLocCache
    probe.set_engine_member(e, "_fLocCache", memo)
    try:
        r = reducer(e)
    finally:
        probe.set_engine_member(e, "_fLocCache", real)
    s = inst(e, "str|0|", e.bloc)
    assert memo.FetchSingleResolveds() is False
    assert r.ReduceResolved(frozenset({s}), e.NewContext()) == {s}
    assert r._fGenericDict == {(ord("i"), e.bloc, "str|0|"): {s}}


def test_secondary_builtins_location_moves_to_the_primary(e, scanned):
    # A project's own builtins module is the primary one; the stubs' is then secondary.
    folder = scanned({"m.py": "pass\n", "builtins.py": "class list:\n    pass\n"})
    other = Engine(folder.fMgr.fDeduceEngine, folder.fMgr)
    try:
        memo, secondary = other._fLocCache, e.bloc
        primary = memo.GetBuiltinLoc()
        assert primary == folder.Loc("builtins.py") and memo.IsBuiltinLoc(secondary)
        r = canonicalize.ResolvedReducer(other, 0, 0)
        lst = cls(e, "list|0|", secondary)
        got = r.ReduceResolved(frozenset({lst}))
        assert got == {symrec.SingleResolvedInfo(lst.ibytes, primary, lst.scope_name, None)}
        assert list(r._fGenericDict) == [(ord("c"), primary, "list|0|")]
        mod = symrec.CreateSingleResolvedForModule(secondary)
        assert r.ReduceResolved(frozenset({mod})) >= {
            symrec.SingleResolvedInfo(mod.ibytes, primary, mod.scope_name, None)}
        # Defs are not moved.
        d = record(e, b":df", "", secondary)
        assert d in r.ReduceResolved(frozenset({d}))
    finally:
        other.destroy()


def test_generic_grouping_keys(e):
    r = reducer(e)
    plain, spec = inst(e, "list|0|", e.bloc), inst(e, "list|0|[int]", e.bloc)
    klass = cls(e, "list|0|", e.bloc)
    got = r.ReduceResolved(frozenset({plain, spec, klass}), e.NewContext())
    assert got == {spec, klass}
    assert r._fGenericDict == {(ord("i"), e.bloc, "list|0|"): {plain, spec},
                               (ord("c"), e.bloc, "list|0|"): {klass}}


@pytest.mark.parametrize("others", [0, 7, 8, 20])
def test_generic_groups_of_many_records(e, others):
    # Records added one at a time, past any count the reducer keeps unfiled: the groups
    # are those of every record, keyed in the order they came, and the plain list is
    # dropped beside its specialized form whichever of them came last.
    r = reducer(e)
    plain, spec = inst(e, "list|0|", e.bloc), inst(e, "list|0|[int]", e.bloc)
    names = [f"C{i}|0|" for i in range(others)]
    order = [plain, *[cls(e, n) for n in names], spec]
    for single in order:
        r._AddSingleToReducedSet(single)
    keys = [(ord("i"), e.bloc, "list|0|"), *[(ord("c"), e.mod.loc, n) for n in names]]
    assert list(r._fGenericDict) == keys
    assert r._fGenericDict[keys[0]] == {plain, spec}
    assert r.ReduceResolved(frozenset(), e.NewContext()) == set(order) - {plain}
    assert r.Clear() is None and r._fGenericDict == {}
    assert r.ReduceResolved(frozenset({plain}), e.NewContext()) == {plain}


def test_keep_hints_subtracts_what_hints_reduce_to(e):
    hint = record(e, b":yA")
    e.scripted[("A", False)] = {cls(e, "A|0|")}
    r = reducer(e, keep_hints=True)
    # The instance of A is held in its own right too: the subtraction removes it anyway.
    got = r.ReduceResolved(frozenset({hint, inst(e, "A|0|"), cls(e, "A|0|")}), e.NewContext())
    assert got == {hint, cls(e, "A|0|")}
    assert r._fPrimitivesForAddedHints == {inst(e, "A|0|")}
    assert inst(e, "A|0|") in r._fReducedSet
    # Without the flag the hint goes and what it reduces to stays.
    assert reduce(e, [hint]) == {inst(e, "A|0|")}


@pytest.mark.parametrize("reduces_to, expected", [
    (lambda e, f: {f}, lambda e, f: {f}),                                 # itself: added once
    (lambda e, f: [f], lambda e, f: {f}),                                 # in any container
    (lambda e, f: set(), lambda e, f: set()),                             # nothing
    (lambda e, f: None, lambda e, f: set()),                              # no answer
    (lambda e, f: {cls(e, "A|0|"), record(e, b":tint|0|: 1")},
     lambda e, f: {cls(e, "A|0|"), inst(e, "int|0|", e.bloc)}),           # reduced again
])
def test_special_form_rule(e, reduces_to, expected):
    f = form(e, "Type|0|[A]")
    e.typing.expand[f] = reduces_to(e, f)
    r = reducer(e)
    assert r.ReduceResolved(frozenset({f}), e.NewContext()) == expected(e, f)
    assert e.typing.asked == [("expand", f)]


def test_special_form_comes_before_the_kind_rules(e):
    # An instance record that is a special form goes through its reduction.
    f = form(e, "Optional|0|[A]", instance=True)
    e.typing.getitem[("Optional|0|", "[A]")] = {inst(e, "A|0|")}
    assert reduce(e, [f]) == {inst(e, "A|0|")}


def test_forms_naming_each_other_end(e):
    a = form(e, "Union|0|[int, B]")
    b = form(e, "Union|1|[str, A]")
    e.typing.getitem[("Union|0|", "[int, B]")] = {inst(e, "int|0|", e.bloc), b}
    e.typing.getitem[("Union|1|", "[str, A]")] = {inst(e, "bytes|0|", e.bloc), a}
    got = reduce(e, [a])
    assert got == {inst(e, "int|0|", e.bloc), e._fLocCache.fBytesSingleResolved}
    # A hint that reduces to a form naming the hint's own text ends too.
    h = record(e, b":yH")
    loop = form(e, "Optional|0|[H]")
    e.scripted[("H", False)] = {loop}
    e.typing.getitem[("Optional|0|", "[H]")] = {cls(e, "A|0|")}
    assert reduce(e, [h]) == {inst(e, "A|0|")}


def test_a_failure_leaves_what_came_before(e):
    class Failing(canonicalize.CResolvedReducerImpl):
        def _AddSingleToReducedSet(self, single):
            if single == found(e, "f"):
                raise KeyError("f")
            super()._AddSingleToReducedSet(single)

    r = Failing(e)
    records = [cls(e, "A|0|"), found(e, "f")]
    with pytest.raises(KeyError):
        r._AddToReducedSet(records, e.NewContext())
    assert r._fReducedSet == {cls(e, "A|0|")}


@pytest.mark.parametrize("make, expected", [
    (lambda e: cls(e, "A|0|.B|0|"), "A|0|.B|0|"),
    (lambda e: inst(e, "A|0|"), "A|0|"),
    (lambda e: record(e, b":tint|0|: 1"), "int|0|"),          # literals count as instances
    (lambda e: found(e, "f"), None),
])
def test_class_name_of_class_or_instance(e, make, expected):
    assert op(e, "_GetClassNameOfClassOrInstance", make(e)) == expected


# ---------------------------------------------------------------------------
# Generic class groups

def group(e, names, kind="i", loc=None):
    return [(inst if kind == "i" else cls)(e, n, loc or e.bloc) for n in names]


@pytest.mark.parametrize("make, removed", [
    (lambda e: group(e, ["list|0|[int]"]), []),
    (lambda e: group(e, ["list|0|"]), []),
    (lambda e: group(e, ["list|0|", "list|0|[int]"]), ["list|0|"]),
    (lambda e: group(e, ["list|0|", "list|0|[int]", "list|0|[str]"]), ["list|0|"]),
    (lambda e: group(e, ["list|0|"]) + group(e, ["list|0|"], loc=e.mod.loc), []),
    (lambda e: group(e, ["list|0|"]) + group(e, ["list|0|[int]"], loc=e.mod.loc), []),
    (lambda e: group(e, ["list|0|"], "c") + group(e, ["list|0|[int]"]), []),
    (lambda e: group(e, ["list|0|[int]", "list|0|[str]"]), []),
    (lambda e: group(e, ["list|0|"]) + group(e, ["list|1|"]) + group(e, ["list|1|[int]"]),
     ["list|1|"]),
])
def test_generic_groups(e, make, removed):
    records = make(e)
    got = reduce(e, records)
    assert sorted(r.scope_name for r in set(records) - got) == sorted(removed)


def test_specialized_list_hook(e):
    asked = []

    class Choosing(canonicalize.CResolvedReducerImpl):
        def _ReduceSpecializedList(self, scope, specialized_list, ctx):
            asked.append((scope, sorted(s for _, s in specialized_list)))
            return [specialized_list[0][0], cls(e, "unrelated|0|")]

    records = group(e, ["list|0|", "list|0|[int]", "list|0|[str]"])
    got = Choosing(e).ReduceResolved(frozenset(records), e.NewContext())
    assert asked == [(symrec.Scope(e.bloc, "list|0|"), ["[int]", "[str]"])]
    assert len(got) == 1 and next(iter(got)).scope_name in ("list|0|[int]", "list|0|[str]")


@pytest.mark.parametrize("args", [(None, [], None), (None, [("a", "[int]")], None), (1, 2, 3)])
def test_specialized_list_drops_nothing(e, args):
    assert op(e, "_ReduceSpecializedList", *args) == ()


@pytest.mark.parametrize("first, second, expected", [
    ([], [], True),
    ([{1}], [{1, 2}], False),
    ([{1, 2}], [{1}], True),
    ([{1}], [{1}], False),
    ([{1}], [], False),
    ([{1, 2}, {3}], [{1}, {4}], True),
    ([{1, 2}, {3}], [{1}, {3, 4}], False),
])
def test_all_subscripts_subset(e, first, second, expected):
    assert op(e, "_AllSubscriptsSubset", first, second) is expected


# ---------------------------------------------------------------------------
# Special forms and union choices

def special(e, f, ignore_type_var=None, **flags):
    r = reducer(e, **flags)
    ctx = e.NewContext()
    if ignore_type_var is None:
        return r._ReduceSpecialFormSingle(f, ctx)
    return r._ReduceSpecialFormSingle(f, ctx, ignore_type_var)


@pytest.mark.parametrize("keep_any", [True, False])
def test_any_comes_first(e, keep_any):
    f = form(e, "Any|0|[int]")
    e.typing.any.add(f)
    assert special(e, f, keep_any=keep_any) == ({f} if keep_any else set())
    assert e.typing.asked == []


@pytest.mark.parametrize("name", ["Optional", "Union|0|", "Tuple|0|[int, str]", "Literal|0|['a']"])
def test_forms_that_stand_for_themselves(e, name):
    f = form(e, name)
    assert special(e, f) == {f} and e.typing.asked == []


def test_form_without_class_scope_gives_nothing(e):
    f = record(e, b":pos")
    e.typing.forms.add(f)
    assert special(e, f) == set()


def test_type_form_gives_what_the_expansion_gives(e):
    f = form(e, "Type|0|[A]")
    expansion = frozenset({cls(e, "A|0|")})
    e.typing.expand[f] = expansion
    assert special(e, f) is expansion


def test_other_forms_are_applied_to_their_subscripts(e):
    f = form(e, "Optional|2|[A]")
    e.typing.getitem[("Optional|2|", "[A]")] = {inst(e, "A|0|")}
    assert special(e, f) == {inst(e, "A|0|")}
    assert e.typing.asked == [("Optional|2|", "[A]", symrec.Scope(e.tloc, ""))]


def test_type_variable_values(e):
    tv = inst(e, "TypeVar|0|['T', int, str]", e.tloc)
    e.typing.forms.add(tv)
    assert special(e, tv, True) == set()                  # from the driver
    got = special(e, tv)                                  # from a hint
    assert got == {found(e, "int"), found(e, "str")}
    name_only = inst(e, "TypeVar|0|['T']", e.tloc)
    assert special(e, name_only) == set()
    assert reduce(e, [tv]) == set()


def test_union_choices(e):
    r = reducer(e)
    asked = len(e.asked)
    assert r._GetUnionChoices(e.mod, "None", e.NewContext()) == frozenset(
        {e._fLocCache.fNoneClassSingle})
    assert r._GetUnionChoices(e.mod, "None|0|", e.NewContext()) == frozenset(
        {e._fLocCache.fNoneClassSingle})
    assert len(e.asked) == asked                          # None asks no resolution
    inner = symrec.Scope(e.mod.loc, "A|0|")
    assert r._GetUnionChoices(inner, "A", e.NewContext()) == frozenset({found(e, "A")})
    assert e.asked[-1] == "A"


# ---------------------------------------------------------------------------
# Type-hint records

def hinted(e, text, resolves_to, **flags):
    e.scripted[(text, False)] = resolves_to
    r = reducer(e, **flags)
    return r._ReduceTypeHintSingleResolved(record(e, b":y" + text.encode()), e.NewContext())


@pytest.mark.parametrize("resolves_to, expected", [
    (lambda e: {cls(e, "int|0|", e.bloc)}, lambda e: {inst(e, "int|0|", e.bloc)}),
    (lambda e: {cls(e, "A|0|.B|0|")}, lambda e: {inst(e, "A|0|.B|0|")}),
    (lambda e: {symrec.CreateSingleResolvedForModule(e.mod.loc)}, lambda e: set()),
    (lambda e: {found(e, "f")}, lambda e: set()),
    (lambda e: {inst(e, "A|0|")}, lambda e: set()),
    (lambda e: set(), lambda e: set()),
    (lambda e: {cls(e, "A|0|"), inst(e, "A|0|")}, lambda e: {inst(e, "A|0|")}),
])
def test_hint_rules(e, resolves_to, expected):
    assert hinted(e, "H", resolves_to(e)) == expected(e)


def test_hint_to_a_type_form_gives_classes(e):
    f = form(e, "Type|0|[int]")
    e.typing.expand[f] = {cls(e, "int|0|", e.bloc), inst(e, "str|0|", e.bloc)}
    assert hinted(e, "H", {f}) == {cls(e, "int|0|", e.bloc)}


def test_hint_to_another_form_gives_instances_of_its_classes(e):
    f = form(e, "Optional|0|[A]")
    e.typing.getitem[("Optional|0|", "[A]")] = {cls(e, "A|0|"), inst(e, "str|0|", e.bloc),
                                                found(e, "f")}
    assert hinted(e, "H", {f}) == {inst(e, "A|0|")}


@pytest.mark.parametrize("keep_any", [True, False])
def test_hint_to_any(e, keep_any):
    a = cls(e, "Any", e.tloc)
    e.typing.any.add(a)
    assert hinted(e, "H", {a}, keep_any=keep_any) == ({a} if keep_any else set())


def test_tuple_form_in_a_hint_goes_by_the_class_rule(e):
    t = form(e, "Tuple|0|[A]")
    e.hints["A"] = {cls(e, "A|0|")}
    got = hinted(e, "H", {t})
    text = hint_text(e, {inst(e, "A|0|")}, t.scope).decode()
    assert got == {inst(e, "Tuple|0|[%s]" % text, e.tloc)}
    assert e.typing.asked == []


@pytest.mark.parametrize("subscripts, hints, expected", [
    ("", {}, ""),                                       # no subscripts: none added
    ("[A]", {"A": ["A"]}, "[%s]"),
    ("[A]", {"A": ["object"]}, ""),                     # every subscript reduced away
])
def test_hinted_class_subscripts(e, subscripts, hints, expected):
    obj = cls(e, "object|0|", e.bloc)
    e.typing.anything.add(obj)
    table = {"A": cls(e, "A|0|"), "object": obj}
    for text, names in hints.items():
        e.hints[text] = {table[n] for n in names}
    lst = cls(e, "list|0|" + subscripts, e.bloc)
    got = hinted(e, "H", {lst})
    a_text = hint_text(e, {inst(e, "A|0|")}, lst.scope).decode()
    text = expected % a_text if "%s" in expected else expected
    assert got == {inst(e, "list|0|" + text, e.bloc)}


@pytest.mark.parametrize("typing_loc, reduced", [(True, False), (False, True)])
def test_named_tuple_at_the_typing_location_keeps_its_name(e, typing_loc, reduced):
    loc = e.tloc if typing_loc else e.mod.loc
    e.hints["A"] = {cls(e, "A|0|")}
    nt = cls(e, "NamedTuple|0|[A]", loc)
    got = hinted(e, "H", {nt})
    text = "[%s]" % hint_text(e, {inst(e, "A|0|")}, nt.scope).decode() if reduced else "[A]"
    assert got == {inst(e, "NamedTuple|0|" + text, loc)}
    assert (("hint", "A") in e.asked) is reduced


def test_a_record_that_is_no_hint_fails_the_check(e):
    r = record(e, b":i", "A|0|")
    with pytest.raises(AssertionError, match="Invalid single resolved: "):
        op(e, "_ReduceTypeHintSingleResolved", r, e.NewContext())


def test_without_assertions_a_record_that_is_no_hint_gives_nothing(tmp_path):
    body = textwrap.dedent('''
        import sys
        from pysource import canonicalize, symrec
        r = canonicalize.CResolvedReducerImpl.__new__(canonicalize.CResolvedReducerImpl)
        single = symrec.SingleResolvedInfo(b":cA", None, "", None)
        print(repr(r._ReduceTypeHintSingleResolved(single, None)))
    ''')
    out = subprocess.run([sys.executable, "-O", "-c", body], capture_output=True, text=True,
                         cwd=str(tmp_path))
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "set()"


# ---------------------------------------------------------------------------
# Hint subscripts

def subscripts(e, text, r=None, scope=None):
    r = r or reducer(e)
    return r._ReduceGenericSubscripts(text, True, scope or e.mod, e.NewContext())


@pytest.mark.parametrize("text", [None, "int", "[int", "int]", "[]"])
def test_texts_that_are_no_subscript_lists_come_back(e, text):
    assert subscripts(e, text) == text


def test_subscripts_reduced_to_hint_text(e):
    a, b = cls(e, "A|0|"), cls(e, "A|0|.B|0|")
    obj = cls(e, "object|0|", e.bloc)
    e.typing.anything.add(obj)
    e.hints.update({"A": {a}, "B": {b, inst(e, "A|0|")}, "O": {obj}, "Dict[A, B]": {inst(e, "A|0|")}})
    text_a = hint_text(e, {inst(e, "A|0|")})
    text_b = hint_text(e, {inst(e, "A|0|.B|0|"), inst(e, "A|0|")})
    assert subscripts(e, "[A]") == b"[" + text_a + b"]"
    assert subscripts(e, "[ A , B ]") == b"[" + text_a + b"," + text_b + b"]"
    assert subscripts(e, "[O]") is None
    assert subscripts(e, "[O, A]") == b"[" + hint_text(e, set()) + b"," + text_a + b"]"
    assert subscripts(e, "[Dict[A, B], A]") == b"[" + text_a + b"," + text_a + b"]"
    assert [a for a in e.asked if a[0] == "hint"][-2:] == [("hint", "Dict[A, B]"), ("hint", "A")]


def test_plain_subscripts_resolve_without_the_hint_step(e):
    e.scripted[("A", False)] = {cls(e, "A|0|")}
    r = reducer(e)
    got = r._ReduceGenericSubscripts("[A]", False, e.mod, e.NewContext())
    assert got == b"[" + hint_text(e, {inst(e, "A|0|")}) + b"]"
    assert ("hint", "A") not in e.asked


def test_nested_reducer_made_once_with_both_flags_off(e):
    e.hints.update({"A": {cls(e, "A|0|")}, "B": {cls(e, "A|0|.B|0|")}})
    r = reducer(e, True, True)
    subscripts(e, "[A]", r)
    nested = r._fSubscriptReducer
    assert type(nested) is canonicalize.CResolvedReducerImpl
    assert (nested._fKeepHints, nested._fKeepAny, nested._fEngine) == (False, False, e)
    assert nested._fReducedSet == {inst(e, "A|0|")}
    subscripts(e, "[B]", r)
    assert r._fSubscriptReducer is nested
    assert nested._fReducedSet == {inst(e, "A|0|.B|0|")}      # cleared before the use
    r.Clear()
    assert r._fSubscriptReducer is nested


def test_nested_reducer_is_not_made_for_empty_arguments(e):
    e.hints["X"] = set()
    r = reducer(e)
    assert subscripts(e, "[X]", r) is None and r._fSubscriptReducer is None


@pytest.mark.parametrize("make, same", [
    (lambda e: inst(e, "A|0|"), True),
    (lambda e: found(e, "f"), True),
    (lambda e: symrec.CreateSingleResolvedForModule(e.mod.loc), True),
    (lambda e: record(e, b":tint|0|: 1"), True),
])
def test_convert_keeps_what_is_no_class(e, make, same):
    r = make(e)
    assert (op(e, "_ConvertSingleResolvedFromHint", r) is r) is same


@pytest.mark.parametrize("make, expected", [
    (lambda e: cls(e, "A|0|"), lambda e: inst(e, "A|0|")),
    # A nested class: its defined scope name holds its parent once.
    (lambda e: found(e, "A.B"), lambda e: inst(e, "A|0|.B|0|")),
])
def test_convert_makes_instances_of_classes(e, make, expected):
    assert op(e, "_ConvertSingleResolvedFromHint", make(e)) == expected(e)
