"""Expression resolution of the engine: whether a name stands for the builtin class of
that name, over a scanned module that rebinds some builtin names, and whether a
location is the module of a dotted name; attribute, subscript and iteration trailers,
first names from their lookup records, implicit aliases, plain and expression
equivalences.  What calls and parse nodes give is scripted where a step needs it."""
import re

import pytest

import _deduceiter_probe as probe
from deduceengine_support import make_engine, resolve  # noqa: F401
from pysource import deducectx, deduceengine, symrec
from zirkbase import location

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

SOURCE = '''\
import os
alias = list
class dict:
    pass
def len(x):
    return 0
def f():
    class set:
        pass
    return set
'''


class CountingEngine(deduceengine.CTurboDeduceEngineImpl):
    """The engine with each resolution it is asked for kept; a name in `scripted`
    resolves to the records of the texts listed for it, each resolved in its place."""

    def __init__(self, py_engine, mgr):
        super().__init__(py_engine, mgr)
        self.asked = []
        self.scripted = {}

    def ResolveToResult(self, fully_scoped, ctx=None):
        self.asked.append((fully_scoped.name, fully_scoped.type_hint))
        texts = self.scripted.get(fully_scoped.name)
        if texts is None:
            return super().ResolveToResult(fully_scoped, ctx)
        found = set()
        for scope, text in texts:
            term = symrec.FullyScopedName(scope.loc, scope.name, text, False)
            found |= super().ResolveToResult(term, ctx).resolved
        return deducectx.ResolveResult(frozenset(found), None)


@pytest.fixture
def engine(scanned):
    folder = scanned({"m.py": SOURCE, "pkg/__init__.py": "", "pkg/sub.py": ""})
    e = CountingEngine(folder.fMgr.fDeduceEngine, folder.fMgr)
    folder.fMgr.fAnalysisFactory.emit("import-resolution-changed")
    e.folder = folder
    e.mod = symrec.Scope(folder.Loc("m.py"), "")
    yield e
    e.destroy()


def ask(e, name, scope=None, type_hint=False):
    scope = scope or e.mod
    term = symrec.FullyScopedName(scope.loc, scope.name, name, type_hint)
    ctx = e.NewContext()
    try:
        return e.IsNameBuiltin(term, ctx)
    finally:
        ctx.Done()


@pytest.mark.parametrize("name, builtin, resolves", [
    ("None", True, False),          # constants, without any lookup
    ("True", True, False),
    ("False", True, False),
    ("None|0|", True, False),
    ("True|0|", False, True),       # an indexed True takes the whole test: no class
    ("list", True, True),
    ("int", True, True),
    ("list|0|", True, True),        # indices are removed before the name test
    ("dict", False, True),          # rebound by the module to a class of its own
    ("len", False, True),           # a function of the module's
    ("print", False, True),         # a builtin function is no builtin class
    ("alias", False, False),        # not a builtin name: no resolution
    ("os", False, False),
    ("nosuchname", False, False),
])
def test_name_is_builtin(engine, name, builtin, resolves):
    assert ask(engine, name) is builtin
    assert engine.asked == ([(name, False)] if resolves else [])


def test_builtin_name_in_an_inner_scope(engine):
    inner = symrec.Scope(engine.mod.loc, "f|0|")
    assert ask(engine, "set", inner) is False      # the function's own class
    assert ask(engine, "set") is True


def test_name_is_resolved_as_a_plain_expression(engine):
    assert ask(engine, "list", type_hint=True) is True
    assert engine.asked == [("list", False)]


def test_inside_builtins_or_typing_every_builtin_name_is_builtin(engine):
    loc_cache = engine.folder.fMgr.fLocCache
    for loc in (loc_cache.GetBuiltinLoc(), loc_cache.GetTypingLoc()):
        scope = symrec.Scope(loc, "")
        assert ask(engine, "print", scope) is True and ask(engine, "list", scope) is True
        assert ask(engine, "nosuchname", scope) is False
    assert engine.asked == []


@pytest.mark.parametrize("texts, builtin", [
    ([("builtins", "list")], True),
    ([("builtins", "list"), ("m", "dict")], False),    # one of two is the builtin class
    ([("builtins", "tuple")], False),                  # a builtin class of another name
    ([("builtins", "list()")], False),                 # an instance of it
    ([], False),                                       # nothing found
])
def test_every_record_must_be_the_builtin_class(engine, texts, builtin):
    builtins = symrec.Scope(engine.folder.fMgr.fLocCache.GetBuiltinLoc(), "")
    where = {"builtins": builtins, "m": engine.mod}
    engine.scripted["list"] = [(where[w], text) for w, text in texts]
    assert ask(engine, "list") is builtin


def test_without_the_configurations_builtin_names_every_name_is_resolved(engine):
    # The analysed interpreter's builtin names unknown (another version): names are
    # decided by what they resolve to instead of failing on the missing set.
    config = engine.folder.fMgr.fPyConfig
    config.builtins_set = None
    engine.folder.fMgr.fAnalysisFactory.emit("import-resolution-changed")
    assert engine._fTypingGenericSupport._fBuiltinNames is None
    assert [ask(engine, n) for n in ("list", "dict", "alias", "nosuchname", "None")] == [
        True, False, False, False, True]
    # "alias" is resolved through its assignment's text, "list", which is also asked
    # whether it names a type variable (the alias would then be generic).
    assert engine.asked == [("list", False), ("dict", False), ("alias", False),
                            ("list", False), ("list", False), ("nosuchname", False)]


def test_builtin_names_come_from_the_configuration_on_each_change(engine):
    support = engine._fTypingGenericSupport
    assert "list" in support._fBuiltinNames     # announced once the engine was made
    engine.folder.fMgr.fPyConfig.builtins_set = frozenset({"dict"})
    engine.folder.fMgr.fAnalysisFactory.emit("import-resolution-changed")
    assert ask(engine, "list") is False and engine.asked == []


def test_builtin_names_of_another_version_are_unknown(make_engine):
    e = make_engine((2, 7, 18))
    assert e._fTypingGenericSupport._fBuiltinNames is None


@pytest.mark.parametrize("bad, exc", [(None, AttributeError), ("list", TypeError), (1, TypeError)])
def test_name_test_wants_a_scoped_name(engine, bad, exc):
    with pytest.raises(exc):
        engine.IsNameBuiltin(bad, None)


@pytest.mark.parametrize("path, name, answer", [
    ("m.py", "m", True),
    ("m.py", "os", False),
    ("pkg/sub.py", "pkg.sub", True),
    ("pkg/sub.py", "sub", False),
    ("pkg/__init__.py", "pkg", True),
    ("m.py", ("os", "m"), True),
    ("m.py", ("os", "sys"), False),
    ("m.py", ["m"], True),
    ("m.py", frozenset({"m", "x"}), True),
    ("m.py", (), False),
])
def test_stdlib_module_compares_full_names(engine, path, name, answer):
    assert engine.IsStdlibModule(engine.folder.Loc(path), name) is answer


def test_stdlib_module_of_a_standard_module(engine):
    typing_loc = engine.folder.fMgr.fLocCache.GetTypingLoc()
    assert engine.IsStdlibModule(typing_loc, "typing") is True
    assert engine.IsStdlibModule(typing_loc, ("os", "typing")) is True


@pytest.mark.parametrize("names, exc", [(None, TypeError), (1, TypeError)])
def test_stdlib_module_bad_names(engine, names, exc):
    with pytest.raises(exc):
        engine.IsStdlibModule(engine.folder.Loc("m.py"), names)


# ---------------------------------------------------------------------------
# Attribute trailers and first names, over a scanned module.

CHAIN_SOURCE = '''\
import os
class C:
    attr = 1
    def meth(self):
        return self
    @property
    def prop(self):
        return C
a = C
e = ""
n = None
x = x.y
p = q
q = p
'''


class TracingEngine(deduceengine.CTurboDeduceEngineImpl):
    """The engine with the expansions and hint steps it is asked for kept; `expand`,
    when set, gives the expanded records of a base; `hints` the records a declared
    hint of a name adds; `alias` the implicit alias a record stands for; `lookups` the
    lookup records of a name: (a name found in the same place, their info bytes, and
    any steps to run once it is found)."""

    def __init__(self, py_engine, mgr):
        super().__init__(py_engine, mgr)
        self.expanded = []
        self.expand = None
        self.hints = {}
        self.alias = None
        self.on_resolve = None
        self.defs_added = []
        self.lookups = {}

    def LookupName(self, fully_scoped, *args, **kwargs):
        # A name in `lookups` is found where its anchor name is, with the info bytes given.
        scripted = self.lookups.get(fully_scoped.name)
        if scripted is None:
            return super().LookupName(fully_scoped, *args, **kwargs)
        anchor, ibytes, *then = scripted
        found = super().LookupName(symrec.FullyScopedName(fully_scoped.loc,
                                                          fully_scoped.scope_name, anchor),
                                   *args, **kwargs)
        for step in then:                   # what changes once the name is found
            step()
        return [(fully_scoped, key, ibytes) for _, key, _ in found]

    def _AddResolvedsForDefInfoBytes(self, resolved, single, as_attrib, before_scope, ctx):
        self.defs_added.append((single.ibytes, as_attrib, before_scope))
        return super()._AddResolvedsForDefInfoBytes(resolved, single, as_attrib, before_scope,
                                                    ctx)

    def ResolveToResult(self, fully_scoped, ctx=None):
        if self.on_resolve is not None:
            self.on_resolve(fully_scoped)
        return super().ResolveToResult(fully_scoped, ctx)

    def _EnsureTypingReplaced(self, term, result, ctx):
        self.expanded.append(term)
        if self.expand is not None:
            return self.expand(result)
        return super()._EnsureTypingReplaced(term, result, ctx)

    def _AddResolvedsForTypeHint(self, resolved, single, ctx):
        resolved |= self.hints.get(single.ibytes, set())

    def _ResolveImplicitTypeAlias(self, single, ctx):
        if self.alias is not None:
            return self.alias(single, ctx)
        return super()._ResolveImplicitTypeAlias(single, ctx)


@pytest.fixture
def traced(scanned):
    """traced(source) -> a TracingEngine over the scanned module m.py of `source`."""
    made = []

    def make(source, engine_class=TracingEngine, version_triple=None):
        folder = scanned({"m.py": source}, version_triple=version_triple)
        e = engine_class(folder.fMgr.fDeduceEngine, folder.fMgr)
        folder.fMgr.fAnalysisFactory.emit("import-resolution-changed")
        e.folder = folder
        e.loc = folder.Loc("m.py")
        made.append(e)
        return e
    yield make
    for e in made:
        e.destroy()


@pytest.fixture
def chain(traced):
    return traced(CHAIN_SOURCE)


def N(e, name, scope=""):
    return symrec.FullyScopedName(e.loc, scope, name)


def kinds(result):
    return sorted((chr(s.kind), s.ibytes.split(b"|")[0][2:].decode(), s.scope_name)
                  for s in result.resolved)


def result_of(*singles):
    return deducectx.ResolveResult(frozenset(singles), None)


def single(e, ibytes, scope_name=""):
    return symrec.SingleResolvedInfo(ibytes, e.loc, scope_name, None)


@pytest.mark.parametrize("name, expected", [
    ("os.path", [("M", "", "")]),                            # a module's scope
    ("C.attr", [("t", "int", "")]),          # a class body's literal, at the builtins' top
    ("C.meth", [("U", "C", "C|0|")]),
    ("a.attr", [("t", "int", "")]),                          # through a plain equivalence
    ("C.attr.bit_length", [("m", "int", "int|0|")]),         # a typed literal: int's, bound
    ("e.upper", [("d", "upper", "str|0|")]),
    ("n.anything", []),                                      # None contributes nothing
    ("C.nosuch", []),
    ("os.nosuch", []),
])
def test_attribute_of_each_kind_of_record(chain, name, expected):
    got = kinds(resolve(chain, name))
    if name == "e.upper":
        assert got and all(k in "dmU" for k, _, _ in got)
    else:
        assert got == expected


@pytest.mark.parametrize("part", ["upper", "", ".", "(x)", "[0]"])
def test_not_an_attribute_part_gives_the_shared_empty_result_unexpanded(chain, part):
    base = resolve(chain, "C")
    ctx = chain.NewContext()
    r = chain._ResolveGetAttr(base, N(chain, "C"), part, ctx)
    assert r is resolve(chain, "nosuchname") and chain.expanded == []   # the shared one


def own_expansions(e):
    """The expansions the steps asked for, without those the details store asks when it
    resolves the bases of a class it meets (every class has `object` among them)."""
    return [t for t in e.expanded if t is None or t.name != "object"]


def test_the_step_works_on_the_expanded_records_of_its_base(chain):
    cls = resolve(chain, "C")
    mod = resolve(chain, "os")
    chain.expand = lambda result: mod.resolved     # the base's expansion replaces it
    ctx = chain.NewContext()
    r = chain._ResolveGetAttr(cls, N(chain, "C"), ".path", ctx)
    assert kinds(r) == [("M", "", "")] and own_expansions(chain) == [N(chain, "C")]
    assert r.typing_replaced is None


def test_an_empty_base_gives_a_new_empty_result(chain):
    empty = resolve(chain, "nosuchname")
    r = chain._ResolveGetAttr(result_of(), None, ".x", chain.NewContext())
    assert r.resolved == frozenset() and r is not empty and r.typing_replaced is None
    assert chain.expanded == [None]


def test_a_typed_literal_is_an_instance_of_its_builtin_class(chain):
    literal = single(chain, b":tstr|0|: ''")
    none = single(chain, b":tNone|0|: None")
    ctx = chain.NewContext()
    got = chain._ResolveGetAttr(result_of(literal, none), None, ".upper", ctx)
    builtins = chain.folder.fMgr.fLocCache.GetBuiltinLoc()
    assert got.resolved and all(s.loc == builtins for s in got.resolved)
    assert chain._ResolveGetAttr(result_of(none), None, ".upper", ctx).resolved == frozenset()


@pytest.mark.parametrize("ibytes", [b":yint", b":Yint"])
def test_a_hint_record_in_an_expanded_set_is_an_internal_error(chain, ibytes):
    hint = single(chain, ibytes)
    chain.expand = lambda result: result.resolved      # an expansion that left it
    ctx = chain.NewContext()
    if __debug__:
        with pytest.raises(AssertionError):
            chain._ResolveGetAttr(result_of(hint), None, ".x", ctx)
    else:
        assert chain._ResolveGetAttr(result_of(hint), None, ".x", ctx).resolved == frozenset()


def test_a_record_of_another_kind_is_resolved_in_its_own_scope(chain, capfd):
    # An argument record: its text evaluated in its scope, with the part after it.
    odd = symrec.SingleResolvedInfo(b":gx", chain.loc, "", None)
    got = chain._ResolveGetAttr(result_of(odd), None, ".C", chain.NewContext())
    assert "_ResolveGetAttr(): why? " in capfd.readouterr().out
    assert kinds(got) == [("c", "C", "")]


@pytest.mark.parametrize("bad_base", [None, 1, frozenset()])
def test_the_step_wants_a_result(chain, bad_base):
    with pytest.raises(TypeError):
        chain._ResolveGetAttr(bad_base, None, ".x", chain.NewContext())


class Special(probe.SpecialCases):
    """The special cases' attribute step from a table: a record in `answers` is
    consumed and answered with the records listed for it; `made` is answered
    whatever the records."""

    def __init__(self, answers, made=()):
        self.answers, self.made = answers, set(made)
        self.asked = []

    def ResolveGetAttr(self, left, trailer, ctx):
        self.asked.append((left, trailer))
        made = set(self.made)
        for s in left:
            made |= self.answers.get(s, set())
        rest = frozenset(s for s in left if s not in self.answers)
        return (made or None), (left if rest == left else rest)


def special_cases(e, answers, made=()):
    support = Special(answers, made)
    probe.set_engine_member(e, "_fSpecialCasedTypesSupport", support)
    return support


def resolved_places(e):
    """Keeps the scope names in which an attribute part is resolved."""
    places = []
    e.on_resolve = lambda term: places.append(term.scope_name) if term.name == ".attr" else None
    return places


@pytest.mark.parametrize("consumed, made, places, expected", [
    ((), False, ["", "C|0|"], {"int"}),              # nothing handled: both resolved
    (("C",), False, [""], {"str"}),                  # the class answered by the special case
    (("os",), False, ["C|0|"], {"int", "str"}),      # its answer with the class's own
    (("C", "os"), False, [], {"str"}),
    ((), True, ["", "C|0|"], {"int", "str"}),        # made without consuming anything
])
def test_records_consumed_by_a_special_case_are_not_resolved_again(chain, consumed, made,
                                                                   places, expected):
    base = {name: next(iter(resolve(chain, name).resolved)) for name in ("C", "os")}
    answer = single(chain, b":tstr|0|: ''")
    support = special_cases(chain, {base[n]: {answer} for n in consumed},
                            {answer} if made else ())
    seen = resolved_places(chain)
    got = chain._ResolveGetAttr(result_of(*base.values()), None, ".attr", chain.NewContext())
    assert sorted(seen) == places
    assert {name for _, name, _ in kinds(got)} == expected
    assert (answer in got.resolved) == ("str" in expected)
    assert support.asked == [(frozenset(base.values()), ".attr")]
    assert got.typing_replaced is None


def test_everything_consumed_gives_a_new_empty_result(chain):
    cls = next(iter(resolve(chain, "C").resolved))
    special_cases(chain, {cls: set()})
    got = chain._ResolveGetAttr(result_of(cls), None, ".attr", chain.NewContext())
    assert got.resolved == frozenset() and got is not resolve(chain, "nosuchname")


@pytest.mark.parametrize("answer", [
    1,                                      # no pair
    (None,),
    (None, [1]),                            # a remaining "record" that is none
])
def test_a_malformed_special_answer_is_refused(chain, answer):
    class Bad(probe.SpecialCases):
        def ResolveGetAttr(self, left, trailer, ctx):
            return answer
    probe.set_engine_member(chain, "_fSpecialCasedTypesSupport", Bad())
    with pytest.raises(TypeError):
        chain._ResolveGetAttr(resolve(chain, "C"), None, ".attr", chain.NewContext())


def test_without_special_cases_the_step_says_so(chain):
    probe.set_engine_member(chain, "_fSpecialCasedTypesSupport", None)
    with pytest.raises(AttributeError, match="ResolveGetAttr"):
        chain._ResolveGetAttr(resolve(chain, "C"), None, ".attr", chain.NewContext())


# The bounds of a chain of attributes.

@pytest.mark.parametrize("name, again", [("x", "x.y"), ("p", "q"), ("x.y.z", "x")])
def test_a_cycle_through_attributes_or_names_is_recursive(chain, capsys, name, again):
    # The term met again stops; the terms between are incomplete and not cached.
    chain._fDbgLogCacheMisses = True
    assert resolve(chain, name).resolved == frozenset()
    assert "Resolve incomplete: 'recursive-inference': %r" % N(chain, again) in \
        capsys.readouterr().out
    assert cached(chain, again) is None


def cached(e, name):
    return e._fResolvedCache.FindCachedResult(N(e, name), None)


def test_a_long_chain_stops_at_the_term_limit_and_its_prefixes_in_order_resolve_it(traced):
    e = traced("import m\n")
    parts = ["m"] * 41
    assert resolve(e, ".".join(parts)).resolved == frozenset()
    # The terms below are cached with the reason: a hit replays it.
    below = ".".join(parts[:-1])
    assert cached(e, below) is not None
    ctx = e.NewContext()
    assert e.ResolveToResult(N(e, below), ctx).resolved == frozenset()
    assert ctx.fReasonIncomplete == "too-many-terms"
    # On a fresh engine, each prefix first: every base is then a hit.
    e.ClearAllCaches()
    for i in range(1, len(parts) + 1):
        r = resolve(e, ".".join(parts[:i]))
        assert kinds(r) == [("M", "", "")], i
    ctx = e.NewContext()
    assert e.ResolveToResult(N(e, ".".join(parts)), ctx) is r
    assert ctx.fReasonIncomplete is None


def test_a_deadline_passed_midway_through_a_chain_caches_nothing(chain):
    from deducectx_support import Clock, install_clock
    clock = Clock()

    def late(term):
        if term.name == "C.meth":          # the deadline passes under the chain
            clock.now += 10 * deducectx.kMaxInferenceTime
    restore = install_clock(clock)
    try:
        chain.on_resolve = late
        ctx = chain.NewContext(end_time=clock.now + 1.0)
        assert chain.ResolveToResult(N(chain, "C.meth.x.y"), ctx).resolved == frozenset()
        assert ctx.fReasonIncomplete == "out-of-time"
        for name in ("C.meth.x.y", "C.meth.x", "C.meth"):
            assert cached(chain, name) is None, name
    finally:
        chain.on_resolve = None
        restore()


# First names from their lookup records.

NAMES_SOURCE = '''\
class C:
    def meth(self):
        return self
class D:
    pass
def f():
    return self
def g():
    pass
def g():
    pass
h: int = C
k: int = C
a = C
t = None
t = C
u = D
u = C
'''


@pytest.fixture
def names(traced):
    return traced(NAMES_SOURCE)


def lookup_name(e, name, scope=""):
    ctx = e.NewContext()
    ctx.SetWholeExpr(N(e, name, scope), True)
    try:
        return e._ResolveUsingLookupName(N(e, name, scope), ctx)
    finally:
        ctx.Done()


def test_a_declared_hint_decides_alone(names):
    names.hints[b":yint"] = {single(names, b":tint|0|: 0")}
    assert kinds(lookup_name(names, "h")) == [("t", "int", "")]    # not the assigned class


def test_hints_resolving_to_nothing_fall_through_and_still_count(names):
    r = lookup_name(names, "k")
    assert kinds(r) == [("c", "C", "")]
    # Two records: the assigned text's result is not passed through as it is.
    assert r.resolved is not resolve(names, "C").resolved


class PlainSubclass(deduceengine.CTurboDeduceEngineImpl):
    """The engine as it is, but a class of Python's: the walk for declared hints runs
    for every first name, as it does for any engine a subclass may change."""


INT_INSTANCE = [("i", "", "int|0|")]


@pytest.mark.parametrize("files, expected", [
    ({"m.py": "class C: pass\nh: int = C\n"}, INT_INSTANCE),
    ({"m.py": "class C: pass\nh = C\n", "m.pyi": "h: int\n"}, INT_INSTANCE),  # the stub's
    ({"m.py": "import sys\nclass C: pass\nif sys.platform == 'win32':\n    h: int = C\n"
              "else:\n    h = C\n"}, INT_INSTANCE),
    ({"m.py": "class C: pass\nh = C\nh = 1\n"}, [("c", "C", ""), ("t", "int", "")]),
    ({"m.py": "def h(x: int) -> int: pass\n"}, None),     # hints inside the def only
])
def test_first_names_resolve_alike_whether_or_not_the_hint_walk_is_skipped(scanned, files,
                                                                          expected):
    folder = scanned(files)
    found = []
    for cls in (deduceengine.CTurboDeduceEngineImpl, PlainSubclass):
        e = cls(folder.fMgr.fDeduceEngine, folder.fMgr)
        ctx = e.NewContext()
        try:
            found.append(kinds(e.ResolveToResult(
                symrec.FullyScopedName(folder.Loc("m.py"), "", "h"), ctx)))
        finally:
            ctx.Done()
            e.destroy()
    assert found[0] == found[1]
    if expected is not None:
        assert found[0] == expected
    else:
        assert found[0] and INT_INSTANCE[0] not in found[0]


def test_a_lone_equivalence_passes_its_result_through(names):
    r = lookup_name(names, "a")
    assert r.resolved is resolve(names, "C").resolved and r.typing_replaced is None
    assert r is not resolve(names, "C")


@pytest.mark.parametrize("name, alias_kept", [
    ("a", True),        # one record
    ("t", True),        # a None literal does not count against the alias
    ("u", False),       # two records that count
])
def test_an_implicit_alias_is_kept_only_for_the_one_counted_record(names, name, alias_kept):
    alias = single(names, b":cAliased|0|()")
    asked = []

    def alias_of(s, ctx):
        if chr(s.kind) == "c":       # the class the assigned text names
            return None
        asked.append(s)
        return alias
    names.alias = alias_of
    r = lookup_name(names, name)
    assert len(asked) == 1          # asked for the first counted record only
    assert (r.resolved == frozenset({alias})) is alias_kept
    if not alias_kept:
        assert kinds(r) == [("c", "C", ""), ("c", "D", "")]


@pytest.mark.parametrize("scope, expected", [
    ("C|0|.meth|0|", [("i", "", "C|0|")]),      # an instance of the enclosing class
    ("f|0|", []),                                # a module-level def: nothing
])
def test_self_is_an_instance_of_the_enclosing_class(names, scope, expected):
    assert kinds(resolve(names, "self", scope)) == expected


def test_every_definition_of_a_name_is_added(names):
    assert kinds(lookup_name(names, "g")) == [("d", "g", ""), ("d", "g", "")]
    assert {s.ibytes for s in lookup_name(names, "g").resolved} == {b":dg|0|()", b":dg|1|()"}


@pytest.mark.parametrize("name, scope, as_attrib", [
    ("meth", "C|0|", False),
    (".meth", "C|0|", True),
    ("meth", "C|0|:", True),          # looked up in the instance scope
])
def test_a_method_found_as_an_attribute_is_added_as_one(names, name, scope, as_attrib):
    # The definition step binds it to the term's scope then.
    lookup_name(names, name, scope)
    assert names.defs_added == [(b":UC|0|.meth|0|(self)", as_attrib,
                                 symrec.Scope(names.loc, scope))]


@pytest.mark.parametrize("ibytes, expected", [
    (b":bint|0|: 0", b":tint|0|: 0"),
    (b":bint|0|", b":tint|0|"),
])
def test_a_builtin_class_record_becomes_a_typed_literal_of_the_builtins(names, ibytes, expected):
    # Placed in the builtins module: a record without a location is refused when
    # assertion checks are on.
    names.lookups["scripted"] = ("a", ibytes)
    builtins = names.folder.fMgr.fLocCache.GetBuiltinLoc()
    got = lookup_name(names, "scripted")
    assert [(s.ibytes, s.loc, s.scope_name) for s in got.resolved] == [(expected, builtins, "")]
    if ibytes.endswith(b": 0"):
        assert kinds(resolve(names, "scripted.bit_length")) == [("m", "int", "int|0|")]


def test_a_builtin_class_record_without_the_builtins_module_adds_nothing(names):
    loc_cache = names._fLocCache
    unplaced = type(loc_cache).__new__(type(loc_cache))
    names.lookups["scripted"] = ("a", b":bint|0|: 0",
                                 lambda: probe.set_engine_member(names, "_fLocCache", unplaced))
    try:
        assert lookup_name(names, "scripted") is lookup_name(names, "nosuch")
    finally:
        probe.set_engine_member(names, "_fLocCache", loc_cache)


@pytest.mark.parametrize("ibytes, scope, expected", [
    (b":i", "C|0|", [("i", "", "C|0|")]),       # the bare prefix: an instance of the class
    (b":iC|0|", "", NotImplementedError),       # instance info with a payload
    (b":i0", "C|0|", NotImplementedError),
])
def test_an_instance_record_of_a_name(names, ibytes, scope, expected):
    names.lookups["scripted"] = ("C" if scope == "" else "meth", ibytes)
    if expected is NotImplementedError:
        with pytest.raises(NotImplementedError, match="payload"):
            lookup_name(names, "scripted", scope)
    else:
        assert kinds(lookup_name(names, "scripted", scope)) == expected


class Remover(probe.TypingSupport):
    """Removes the definitions whose info bytes are listed; keeps the sets asked."""

    def IsTypingPyiDummyVariable(self, resolved_name, compound_ibytes, ctx):
        return False   # the double has no location cache: no placeholders

    def __init__(self, redundant):
        self.redundant, self.asked = redundant, []

    def RemoveRedundantSingles(self, resolved):
        self.asked.append({s.ibytes for s in resolved})
        resolved -= {s for s in resolved if s.ibytes in self.redundant}


@pytest.mark.parametrize("name, redundant, asked, kept", [
    ("g", {b":dg|0|()"}, [{b":dg|0|()", b":dg|1|()"}], {b":dg|1|()"}),
    ("g", set(), [{b":dg|0|()", b":dg|1|()"}], {b":dg|0|()", b":dg|1|()"}),
    ("f", {b":df|0|()"}, [], {b":df|0|()"}),     # a single definition is not offered
])
def test_redundant_definitions_are_dropped_before_they_are_added(names, name, redundant, asked,
                                                                 kept):
    remover = Remover(redundant)
    probe.set_engine_member(names, "_fTypingSupportImpl", remover)
    got = lookup_name(names, name)
    assert remover.asked == asked
    assert {s.ibytes for s in got.resolved} == kept
    assert {ibytes for ibytes, _, _ in names.defs_added} == kept


def test_a_name_without_records_gives_the_shared_empty_result(names):
    assert lookup_name(names, "nosuch") is lookup_name(names, "nosuch2")
    assert lookup_name(names, "nosuch").resolved == frozenset()


# Implicit generic aliases: an assignment of a type expression that uses type
# variables, met while resolving the bare name.

ALIAS_SOURCE = '''\
from typing import TypeVar
T = TypeVar("T")
K = TypeVar("K")
V = TypeVar("V")
Pair = tuple[T, T]
Both = dict[K, V] | list[V] | set[T]
Plain = list[int]
Made = make_list(T)
Sliced = items[T:]
Mixed = list[T] | make(T)
Dotted = typing.List[T]
def f():
    Local = list[T]
    return Local
class C:
    pass
'''


class TypeVarNames(probe.TypingSupport):
    """Type-variable names of a type expression: its identifiers listed in
    `type_vars`, in order, each once; every part asked is kept."""

    def IsTypingPyiDummyVariable(self, resolved_name, compound_ibytes, ctx):
        return False   # the double has no location cache: no placeholders

    def __init__(self, type_vars):
        self.type_vars = type_vars
        self.parts = []

    def IsSpecialForm(self, arg):           # no other typing construct
        return False

    def IsSpecialFormReturnsName(self, arg):
        return None

    def IsTypeVar(self, arg, ctx, resolved=None):
        return False

    def _AddTypeVarNamesFromTypeExpr(self, part, scope, names, seen, ctx):
        self.parts.append((part.strip(), scope.name))
        for name in re.findall(r"[A-Za-z_]\w*", part):
            if name in self.type_vars and name not in seen:
                names.append(name)
                seen.add(name)


@pytest.fixture
def aliases(traced):
    e = traced(ALIAS_SOURCE)
    e.typing = TypeVarNames({"T", "K", "V"})
    probe.set_engine_member(e, "_fTypingGenericSupport", e.typing)
    return e


def looked_up(e, name, whole=None, scope=""):
    """_ResolveUsingLookupName of `name` while the whole expression is `whole`."""
    ctx = e.NewContext()
    ctx.SetWholeExpr(N(e, whole or name, scope), True)
    try:
        return e._ResolveUsingLookupName(N(e, name, scope), ctx)
    finally:
        ctx.Done()


def alias_record(e, name, params, value, scope=""):
    return symrec.SingleResolvedInfo(symrec.packedops.PackTypeAlias(name, params, value),
                                     e.loc, scope, None)


@pytest.mark.parametrize("name, params, value, parts", [
    ("Pair", "[T]", "tuple[T,T]", ["tuple[T,T]"]),          # T once though used twice
    ("Both", "[K,V,T]", "dict[K,V]|list[V]|set[T]",           # first-seen order across parts
     ["dict[K,V]", "list[V]", "set[T]"]),
    ("Dotted", "[T]", "typing.List[T]", ["typing.List[T]"]),  # attribute trailers pass
])
def test_an_assigned_type_expression_with_type_variables_is_a_generic_alias(
        aliases, name, params, value, parts):
    got = looked_up(aliases, name)
    assert got.resolved == frozenset({alias_record(aliases, name, params, value)})
    assert aliases.typing.parts == [(p, "") for p in parts]


def test_an_alias_in_a_function_is_placed_in_its_scope(aliases):
    got = looked_up(aliases, "Local", scope="f|0|")
    assert got.resolved == frozenset({alias_record(aliases, "Local", "[T]", "list[T]", "f|0|")})
    assert aliases.typing.parts == [("list[T]", "f|0|")]


@pytest.mark.parametrize("name, whole, parts", [
    ("Plain", None, ["list[int]"]),          # no type variable: an ordinary alias
    ("Made", None, []),                      # a call
    ("Sliced", None, []),                    # a slice
    ("Mixed", None, ["list[T]"]),            # a later part that is a call rejects it all
    ("Pair", "Pair[int]", []),               # not the bare name being resolved
    ("Pair", "m.Pair", []),
    ("C", None, []),                         # a class record is never an alias
    ("T", None, []),                         # nor a call of TypeVar
])
def test_what_is_no_implicit_alias(aliases, name, whole, parts):
    got = looked_up(aliases, name, whole)
    generic = symrec.kGenericTypeAliasPrefix[1:]
    assert not any(bytes([s.kind]) == generic for s in got.resolved)
    assert aliases.typing.parts == [(p, "") for p in parts]


def test_without_type_variable_names_the_assignment_is_no_alias(aliases):
    aliases.typing.type_vars = set()
    got = looked_up(aliases, "Pair")
    assert all(chr(s.kind) != chr(symrec.kGenericTypeAliasPrefix[1]) for s in got.resolved)
    assert aliases.typing.parts == [("tuple[T,T]", "")]


def test_a_failing_type_variable_step_reaches_the_caller(aliases):
    class Failing(TypeVarNames):
        def _AddTypeVarNamesFromTypeExpr(self, part, scope, names, seen, ctx):
            raise LookupError(part)
    probe.set_engine_member(aliases, "_fTypingGenericSupport", Failing(set()))
    with pytest.raises(LookupError, match="tuple"):
        looked_up(aliases, "Pair")


# Plain equivalences.

def plain_equiv(e, ibytes, as_attrib=False, scope=""):
    s = symrec.SingleResolvedInfo(ibytes, e.loc, scope, None)
    out = set()
    ctx = e.NewContext()
    try:
        return e._AddResolvedsForPlainEquiv(out, s, as_attrib, ctx), out
    finally:
        ctx.Done()


def test_a_plain_equivalence_adds_what_its_text_resolves_to(names):
    used, out = plain_equiv(names, b"C")
    assert used is resolve(names, "C") and out == set(used.resolved)


def test_an_empty_plain_equivalence_adds_nothing(names):
    assert plain_equiv(names, symrec.kPlainEquivSpec) == (None, set())


PROPERTY_SOURCE = '''\
class P:
    def getx(self):
        return 1
    x = property(getx)
'''


@pytest.mark.parametrize("as_attrib, used_none", [(True, True), (False, False)])
def test_a_property_met_as_an_attribute_adds_its_getters_results(traced, as_attrib, used_none):
    e = traced(PROPERTY_SOURCE)
    used, out = plain_equiv(e, b"property(getx)", as_attrib, "P|0|")
    assert (used is None) is used_none
    if as_attrib:
        got = deducectx.ResolveResult(frozenset(out), None)
        assert kinds(got) == [("t", "int", "")]    # the literal moved to the builtins' top
    else:                               # the text resolved plainly: a call, not built yet
        assert out == set(used.resolved)


@pytest.mark.parametrize("call", [
    lambda e, ctx: e._ResolveUsingLookupName(None, ctx),
    lambda e, ctx: e._ResolveImplicitTypeAlias(None, ctx),
    lambda e, ctx: e._AddResolvedsForPlainEquiv(None, single(e, b"C"), False, ctx),
    lambda e, ctx: e._AddResolvedsForPlainEquiv(set(), None, False, ctx),
    lambda e, ctx: e._ResolveGetAttr(None, None, ".x", ctx),
])
def test_a_missing_argument_is_refused(names, call):
    with pytest.raises((AttributeError, TypeError)):
        call(names, names.NewContext())


# ---------------------------------------------------------------------------
# Subscript and iteration trailers, over a scanned module; what a call of a method
# gives is scripted (the call step is a later one's).

ITEM_SOURCE = '''\
class Item:
    pass
class Seq:
    def __getitem__(self, i):
        pass
class It:
    def __next__(self):
        pass
    def next(self):
        pass
class Both:
    def __iter__(self):
        pass
    def __getitem__(self, i):
        pass
class Plain:
    pass
s = Seq
'''


class ItemEngine(TracingEngine):
    """The engine with its trailer steps kept: `steps` holds each attribute step (base
    classes, whether a base term was given, part), call (callee, trailer) and
    iteration step; a call of a method gives an instance of the class `returns`
    names for the method's defined scope name.  `nodes` gives what a parse node's
    text resolves to."""

    def __init__(self, py_engine, mgr):
        super().__init__(py_engine, mgr)
        self.steps = []
        self.returns = {}
        self.nodes = {}

    def _ResolveGetAttr(self, base_result, base_term, trailer, ctx):
        self.steps.append(("attr", names_of(base_result), base_term is not None, trailer))
        return super()._ResolveGetAttr(base_result, base_term, trailer, ctx)

    def _ResolveCall(self, base_result, base_term, trailer, ctx):
        called = sorted(s.GetDefinedScopeName() for s in base_result.resolved)
        self.steps.append(("call", called, trailer))
        made = {symrec.CreateSingleResolvedForInstance(self.loc, self.returns[n] + "|0|")
                for n in called if n in self.returns}
        return deducectx.ResolveResult(frozenset(made), None)

    def _ResolveIterItem(self, base_result, base_term, ctx):
        self.steps.append(("iter", names_of(base_result), base_term is not None))
        return super()._ResolveIterItem(base_result, base_term, ctx)

    def _ResolveNode(self, node, scope, ctx):
        self.steps.append(("node", type(node).__name__, scope))
        return deducectx.ResolveResult(frozenset(self.nodes.get(scope.name, ())), None)


def names_of(result):
    return sorted(s.scope_name if s.IsInstance() else s.ibytes.decode() for s in result.resolved)


@pytest.fixture
def items(traced):
    def make(version_triple=None):
        e = traced(ITEM_SOURCE, ItemEngine, version_triple)
        e.mod = symrec.Scope(e.loc, "")
        e.returns = {"Seq|0|.__getitem__|0|": "Item", "Both|0|.__iter__|0|": "It",
                     "It|0|.__next__|0|": "Item", "It|0|.next|0|": "Seq",
                     "Both|0|.__getitem__|0|": "Seq"}
        return e
    return make


def an(e, cls_name):
    return symrec.CreateSingleResolvedForInstance(e.loc, cls_name + "|0|")


def get_item(e, base, part, base_term=None, ctx=None):
    return e._ResolveGetItem(base, base_term, part, e.mod, ctx or e.NewContext())


@pytest.mark.parametrize("part, args", [
    ("[0]", "(0)"),
    ("[a, b]", "(a, b)"),                      # several terms: the same terms
    ("['k']", "('k')"),
    ("[1:2]", "(slice())"),                    # a colon anywhere: a slice
    ("[0, 1:]", "(slice())"),
    ("[f(a)[::2]]", "(slice())"),
    ("[{'a': 1}]", "(slice())"),
])
def test_a_subscript_calls_getitem_with_its_terms(items, part, args):
    # The engine's own supports: typing answers None for a plain class and the special
    # cases take nothing, so __getitem__ is looked up on the base with its term.
    e = items()
    got = get_item(e, result_of(an(e, "Seq")), part, N(e, "s()"))
    assert names_of(got) == ["Item|0|"] and got.typing_replaced is None
    assert e.steps == [("attr", ["Seq|0|"], True, ".__getitem__"),
                       ("call", ["Seq|0|.__getitem__|0|"], args)]
    assert own_expansions(e) == [N(e, "s()")] * 2   # by the step, then by the attribute


@pytest.mark.parametrize("base", ["Plain", "Item"])
def test_a_base_without_getitem_gives_only_the_special_result(items, base):
    e = items()
    assert get_item(e, result_of(an(e, base)), "[0]").resolved == frozenset()
    answer = an(e, "Plain")
    special = ItemSpecial(made={answer})
    probe.set_engine_member(e, "_fSpecialCasedTypesSupport", special)
    assert get_item(e, result_of(an(e, base)), "[0]").resolved == {answer}
    assert [s[0] for s in e.steps] == ["attr", "attr"]


class ItemSpecial(probe.SpecialCases):
    """The special cases' subscript step: records in `consumed` are taken and answered
    with `made`."""

    def __init__(self, consumed=(), made=()):
        self.consumed, self.made = set(consumed), set(made)
        self.asked = []

    def ResolveGetAttr(self, left, trailer, ctx):
        return None, left

    def ResolveGetItem(self, left, trailer, ctx):
        self.asked.append((left, trailer))
        rest = frozenset(s for s in left if s not in self.consumed)
        return (set(self.made) or None), (left if rest == left else rest)


@pytest.mark.parametrize("consumed, getitem_on, with_term", [
    ((), ["Both|0|", "Seq|0|"], True),       # nothing taken: the base as given, with its term
    (("Both",), ["Seq|0|"], False),          # one taken: the rest alone, no term
])
def test_getitem_is_looked_up_on_what_the_special_cases_leave(items, consumed, getitem_on,
                                                              with_term):
    e = items()
    base = result_of(an(e, "Seq"), an(e, "Both"))
    answer = an(e, "Plain")
    special = ItemSpecial({an(e, n) for n in consumed}, {answer})
    probe.set_engine_member(e, "_fSpecialCasedTypesSupport", special)
    seen = []
    e.expand = lambda result: (seen.append(result), result.resolved)[1]
    got = get_item(e, base, "[0]", N(e, "x"))
    assert e.steps[0] == ("attr", getitem_on, with_term, ".__getitem__")
    assert special.asked == [(base.resolved, "[0]")]
    assert answer in got.resolved and an(e, "Item") in got.resolved
    if consumed:                             # the rest is its own expansion
        # (Among the details store's expansions of the bases of the classes it meets.)
        assert any(r.resolved == r.typing_replaced == {an(e, "Seq")} for r in seen)


class GetItemTyping(probe.TypingSupport):
    """The typing support's subscript answer from `answer`; nothing is a construct."""

    def IsTypingPyiDummyVariable(self, resolved_name, compound_ibytes, ctx):
        return False   # the double has no location cache: no placeholders

    def __init__(self, answer):
        self.answer, self.asked = answer, []

    def ResolveTypingGetItem(self, base, part, scope, ctx):
        self.asked.append((base, part, scope))
        return self.answer

    def IsSpecialForm(self, arg):
        return False

    def ExpandSpecialForm(self, single, ctx):
        return None


@pytest.mark.parametrize("answer, expected", [
    ({"Plain"}, ["Plain|0|"]),          # a typing construct answers alone
    (set(), []),                        # an empty answer is an answer
])
def test_the_typing_answer_for_a_subscript_is_returned_alone(items, answer, expected):
    e = items()
    typing = GetItemTyping({an(e, n) for n in answer})
    probe.set_engine_member(e, "_fTypingSupportImpl", typing)
    special = ItemSpecial()
    probe.set_engine_member(e, "_fSpecialCasedTypesSupport", special)
    base = result_of(an(e, "Seq"))
    got = get_item(e, base, "[int]")
    assert names_of(got) == expected and got is not resolve(e, "nosuchname")
    assert typing.asked == [(base, "[int]", e.mod)] and typing.asked[0][0] is base
    assert e.steps == [] and e.expanded == [] and special.asked == []


def test_without_a_typing_answer_the_subscript_goes_on(items):
    e = items()
    typing = GetItemTyping(None)
    probe.set_engine_member(e, "_fTypingSupportImpl", typing)
    assert names_of(get_item(e, result_of(an(e, "Seq")), "[0]")) == ["Item|0|"]
    assert len(typing.asked) == 1


def test_the_iteration_subscript_goes_to_the_iteration_step(items):
    e = items()
    typing = GetItemTyping(set())
    probe.set_engine_member(e, "_fTypingSupportImpl", typing)
    got = get_item(e, result_of(an(e, "Seq")), "[]", N(e, "x"))
    assert names_of(got) == ["Item|0|"] and typing.asked == []
    assert e.steps[0] == ("iter", ["Seq|0|"], True) and e.expanded[0] == N(e, "x")


@pytest.mark.parametrize("base, steps, expected", [
    # The sequence protocol: an item at an integer index.
    ("Seq", [("attr", ".__iter__"), ("attr", ".__getitem__"), ("call", "(-1)")], ["Item|0|"]),
    # The iterator protocol first: __getitem__ is never asked.
    ("Both", [("attr", ".__iter__"), ("call", "()"), ("attr", ".__next__"), ("call", "()")],
     ["Item|0|"]),
    # Neither: the shared empty result.
    ("Plain", [("attr", ".__iter__"), ("attr", ".__getitem__")], []),
])
def test_iteration_protocols(items, base, steps, expected):
    e = items()
    got = e._ResolveIterItem(result_of(an(e, base)), None, e.NewContext())
    assert [(s[0], s[-1]) for s in e.steps[1:]] == steps and names_of(got) == expected
    if not expected:
        assert got is resolve(e, "nosuchname")


def test_an_iterator_without_a_next_item_never_falls_back_to_getitem(items):
    e = items()
    e.returns["Both|0|.__iter__|0|"] = "Plain"
    got = e._ResolveIterItem(result_of(an(e, "Both")), None, e.NewContext())
    assert got.resolved == frozenset()
    assert [s[-1] for s in e.steps[1:]] == [".__iter__", "()", ".__next__", "()"]


@pytest.mark.parametrize("version, next_name, expected", [
    ((2, 7, 18), ".next", ["Seq|0|"]),
    ((3, 12, 0), ".__next__", ["Item|0|"]),
])
def test_the_next_item_method_follows_the_major_version(items, version, next_name, expected):
    e = items(version_triple=version)
    got = e._ResolveIterItem(result_of(an(e, "Both")), None, e.NewContext())
    assert e.steps[3] == ("attr", ["It|0|"], False, next_name) and names_of(got) == expected


def test_forty_subscripts_in_a_row_stop_at_the_term_limit(items):
    e = items()
    e.returns["Seq|0|.__getitem__|0|"] = e.returns["Seq|0|"] = "Seq"
    assert names_of(resolve(e, "s()" + "[0]" * 5)) == ["Seq|0|"]      # each step resolves
    e.ClearAllCaches()
    name = "s()" + "[0]" * 40
    ctx = e.NewContext()
    assert e.ResolveToResult(N(e, name), ctx).resolved == frozenset()
    # The terms below are cached with the reason: a hit replays it.
    below = "s()" + "[0]" * 39
    assert cached(e, below) is not None
    again = e.NewContext()
    assert e.ResolveToResult(N(e, below), again).resolved == frozenset()
    assert again.fReasonIncomplete == "too-many-terms"


@pytest.mark.parametrize("part", ["[0][1]", "0", "[0", "(0)", ""])
def test_a_part_that_is_no_single_subscript_is_refused_with_checks_on(items, part):
    e = items()
    if __debug__:
        with pytest.raises(AssertionError, match=r"^Part is not a single trailer: %s; whole "
                                                 r"expr: None$" % re.escape(repr(part))):
            get_item(e, result_of(an(e, "Seq")), part)
    else:
        get_item(e, result_of(an(e, "Seq")), part)


GETITEM_CHECKS = '''\
import sys
sys.path[:0] = {paths!r}
import pytest, _deduceiter_probe
from pysource import deducectx, manager, symrec
from zirkbase import location
factory = manager.CAnalysisFactory(stdlib_dir=None, version_triple=(3, 12, 0))
mgr = manager.CreateAnalysisMgr(factory)


class Calls(type(mgr.CreateDeduceEngine()._fTurboEngine)):
    def _ResolveGetAttr(self, base_result, base_term, part, ctx):
        return base_result
    def _ResolveCall(self, base_result, base_term, trailer, ctx):
        print("call:", trailer)
        return base_result


e = Calls(mgr.CreateDeduceEngine(), mgr)
# The named-tuple case reads class details, for which this engine has no facts.
e._fSpecialCasedTypesSupport._fSingleSpecialCasedList[:] = []
loc = location.CResourceLocation("file:///nowhere/m.py")
base = deducectx.ResolveResult(frozenset({{symrec.CreateSingleResolvedForInstance(loc, "C|0|")}}),
                               None)
for part in ("[0][1]", "(x)"):
    try:
        e._ResolveGetItem(base, None, part, symrec.Scope(loc, ""), e.NewContext())
        print("outcome: through")
    except AssertionError:
        print("outcome: AssertionError")
'''


@pytest.mark.parametrize("flags, expected", [
    ([], ["outcome: AssertionError", "outcome: AssertionError"]),
    # Unchecked: the part goes through, its first and last characters dropped.
    (["-O"], ["call: (0][1)", "outcome: through", "call: (x)", "outcome: through"]),
])
def test_the_single_subscript_check_runs_only_with_assertions_on(flags, expected):
    import subprocess
    import sys
    script = GETITEM_CHECKS.format(paths=list(sys.path))
    r = subprocess.run([sys.executable, *flags, "-c", script], capture_output=True, text=True,
                       timeout=120)
    lines = [line for line in r.stdout.splitlines() if line.startswith(("outcome", "call"))]
    assert lines == expected, r.stderr


@pytest.mark.parametrize("bad", [
    lambda e: (None, None, "[0]"),
    lambda e: (1, None, "[0]"),
    lambda e: (result_of(), None, b"[0]"),
    lambda e: (result_of(), None, None),
])
def test_the_subscript_step_wants_a_result_and_a_text(items, bad):
    e = items()
    with pytest.raises(TypeError):
        e._ResolveGetItem(*bad(e), e.mod, e.NewContext())


# Expression equivalences.

def expression_equiv(e, text, scope_name=""):
    record = symrec.SingleResolvedInfo(symrec.kExpressionEquivPrefix + text, e.loc, scope_name,
                                       None)
    out = set()
    assert e._AddResolvedsForExpressionEquiv(out, record, e.NewContext()) is None
    return out


@pytest.mark.parametrize("text, steps, expected", [
    # "(x)[]": what iterating the parenthesised expression gives.
    (b"(s)[]", ["node", "iter"], ["Item|0|"]),
    (b"(a)(b)[]", ["node", "iter"], ["Item|0|"]),
    # Anything else: the expression itself.
    (b"s", ["node"], ["Seq|0|"]),
    (b"(s)", ["node"], ["Seq|0|"]),
    # Texts that do not parse add nothing.
    (b"s[]", [], []),                   # no parentheses: the marker outside brackets
    (b"()[]", [], []),                  # too short for the iteration form
    (b"", [], []),
    (b"(s", [], []),
])
def test_an_expression_equivalence(items, text, steps, expected):
    e = items()
    e.nodes[""] = {an(e, "Seq")}
    got = expression_equiv(e, text)
    assert [s[0] for s in e.steps if s[0] in ("node", "iter")] == steps
    assert names_of(result_of(*got)) == expected
    if steps:
        assert e.steps[0][2] == e.mod             # the node resolved in the record's scope
    if "iter" in steps:
        assert ("iter", ["Seq|0|"], False) in e.steps


def test_an_expression_equivalence_is_read_in_its_own_scope(items):
    e = items()
    e.nodes["Both|0|"] = {an(e, "Both")}
    got = expression_equiv(e, b"(self)[]", "Both|0|")
    assert names_of(result_of(*got)) == ["Item|0|"]
    assert e.steps[0] == ("node", e.steps[0][1], symrec.Scope(e.loc, "Both|0|"))


@pytest.mark.parametrize("args", [
    lambda e: (None, single(e, b":x(s)[]")),
    lambda e: (set(), None),
])
def test_an_expression_equivalence_wants_a_set_and_a_record(items, args):
    e = items()
    with pytest.raises((AttributeError, TypeError)):
        e._AddResolvedsForExpressionEquiv(*args(e), e.NewContext())


@pytest.mark.parametrize("step", [
    lambda e, base: e._ResolveGetAttr(base, None, ".x", None),
    lambda e, base: e._ResolveGetItem(base, None, "[0]", e.mod, None),
    lambda e, base: e._ResolveGetItem(base, None, "[0][1]", e.mod, None),
    lambda e, base: e._ResolveIterItem(base, None, None),
    lambda e, base: e._AddResolvedsForExpressionEquiv(
        set(), single(e, symrec.kExpressionEquivPrefix + b"(s)[]"), None),
])
def test_a_step_without_a_context_is_refused_not_a_crash(items, step):
    # The context's fields are read: None in its place crashed the interpreter.
    e = items()
    with pytest.raises(TypeError, match="CInferContext"):
        step(e, result_of(an(e, "Seq")))
