"""Type hints in the engine: typing constructs replaced in results and the memo of
that replacement, hints resolved to what a value of the type is, unions, type-variable
bindings and plain records read as hints.  Special forms, type variables, details and
Self values come from scripted doubles of the typing support and the details store."""
import textwrap

import pytest

import _deduceiter_probe as probe
from deduceengine_support import outcomes_in_subprocess
from pysource import deducectx, deduceddetails, deduceengine, symrec

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

SOURCE = '''\
class A:
    pass
class B:
    pass
'''


class Typing(probe.TypingSupport):
    """The typing support's answers from tables; anything not listed is no construct."""

    def __init__(self):
        self.forms = {}          # record -> its special-form name
        self.expand = {}         # record -> what it expands to
        self.type_vars = set()
        self.unbound = {}        # type-variable record -> its unbound values
        self.subscripts = {}     # subscript text -> list of resolved sets
        self.canonical = {}      # base text -> canonical special-form name
        self.getitem = {}        # (form name, subscripts) -> plain records
        self.expanded = []

    def IsSpecialForm(self, arg):
        return arg in self.forms

    def IsSpecialFormReturnsName(self, arg):
        if isinstance(arg, (set, frozenset)):
            names = {self.forms.get(s) for s in arg}
            return names.pop() if len(names) == 1 else None
        return self.forms.get(arg)

    def ExpandSpecialForm(self, single, ctx):
        self.expanded.append(single)
        return self.expand.get(single)

    def IsTypeVar(self, single, ctx):
        return single in self.type_vars

    def ResolveUnboundTypeVar(self, term, single, ctx):
        return self.unbound.get(single, set())

    def _ResolveEachSubscript(self, subscripts, scope, hint, ctx, max_count):
        assert hint and max_count == 1
        return self.subscripts.get(subscripts, [])

    def GetSpecialFormCanonicalName(self, term, ctx):
        return self.canonical.get(term.name)

    def _ResolveGetItemForSpecialForm(self, name, trailer, scope, ctx):
        return self.getitem.get((name, trailer))


class Store(probe.DetailsStore):
    def __init__(self):
        self.details = {}        # scope or record -> details
        self.aliases = {}        # term name -> type-alias details

    def GetDetails(self, arg, ctx):
        return self.details.get(arg)

    def GetTypeAliasDetailsForName(self, term, ctx):
        return self.aliases.get(term.name)


class Details(probe.Details):
    def __init__(self, uses=(), bindings=None):
        self.uses, self.bindings = set(uses), bindings or {}
        self.asked = []

    def UsesTypeVar(self, name, loc):
        self.asked.append(name)
        return name in self.uses

    def GetTypeVarSubstitionDict(self, loc):
        return self.bindings


class SelfDetails(deduceddetails.CDetailsWithSelfVar):
    def __init__(self, value):
        self.value = value

    def GetSelfTypeVarValue(self):
        return self.value


class HintEngine(deduceengine.CTurboDeduceEngineImpl):
    """The engine with each resolution kept; a (text, hint flag) in `scripted`
    resolves to the records listed for it."""

    def __init__(self, py_engine, mgr):
        super().__init__(py_engine, mgr)
        self.asked, self.scopes = [], []
        self.scripted = {}
        self.passes = 0

    def ResolveToResult(self, fully_scoped, ctx=None):
        self.asked.append((fully_scoped.name, fully_scoped.type_hint))
        self.scopes.append((fully_scoped.name, fully_scoped.type_hint, fully_scoped.scope))
        found = self.scripted.get((fully_scoped.name, fully_scoped.type_hint))
        if found is None:
            return super().ResolveToResult(fully_scoped, ctx)
        return deducectx.ResolveResult(frozenset(found), None)

    def _ReplaceTypingConstructs(self, resolved, expanding_aliases, ctx):
        self.passes += 1
        return super()._ReplaceTypingConstructs(resolved, expanding_aliases, ctx)


@pytest.fixture
def e(scanned):
    folder = scanned({"m.py": SOURCE})
    engine = HintEngine(folder.fMgr.fDeduceEngine, folder.fMgr)
    folder.fMgr.fAnalysisFactory.emit("import-resolution-changed")
    engine.typing, engine.store = Typing(), Store()
    for name in ("_fTypingGenericSupport", "_fTypingSupportImpl"):
        probe.set_engine_member(engine, name, engine.typing)
    probe.set_engine_member(engine, "_fDetailsStore", engine.store)
    engine.mod = symrec.Scope(folder.Loc("m.py"), "")
    engine.tloc = folder.fMgr.fLocCache.GetTypingLoc()
    engine.bloc = folder.fMgr.fLocCache.GetBuiltinLoc()
    yield engine
    engine.destroy()


def record(e, ibytes, scope_name=""):
    return symrec.SingleResolvedInfo(ibytes, e.mod.loc, scope_name, None)


def cls(e, name):
    return symrec.CreateSingleResolvedForClass(e.mod.loc, name + "|0|")


def inst(e, name, loc=None):
    return symrec.CreateSingleResolvedForInstance(loc or e.mod.loc, name + "|0|")


def form(e, name):
    """A special-form class record of the typing module, known to the typing double."""
    r = symrec.CreateSingleResolvedForClass(e.tloc, name)
    e.typing.forms[r] = name
    return r


def none_literal(e):
    return record(e, symrec.BuildLiteralInfo("None", None))


def term(e, text, hint=False, scope=None):
    scope = scope or e.mod
    return symrec.FullyScopedName(scope.loc, scope.name, text, hint)


def call(e, op, *args):
    ctx = e.NewContext()
    try:
        return getattr(e, op)(*args, ctx)
    finally:
        ctx.Done()


def replaced(e, records, expanding=frozenset()):
    s = set(records)
    assert call(e, "_ReplaceTypingConstructs", s, expanding) is None
    return s


def typing_any(e):
    return symrec.CreateSingleResolvedForClass(e.tloc, "Any")


def found(e, name):
    """The class record a lookup of `name` in the module gives."""
    records = e.Resolve(term(e, name))
    assert len(records) == 1
    return records.pop()


# ---------------------------------------------------------------------------
# Typing replacement


def test_a_set_without_typing_records_stays_and_is_its_own_memo(e):
    records = frozenset({cls(e, "A"), inst(e, "B")})
    assert replaced(e, records) == records
    result = deducectx.ResolveResult(records, None)
    memo = call(e, "_EnsureTypingReplaced", None, result)
    assert memo is records and result.typing_replaced is records
    passes = e.passes
    assert call(e, "_EnsureTypingReplaced", None, result) is memo and e.passes == passes


@pytest.mark.parametrize("make, expected", [
    # A hint record: what the hint denotes, resolved as a hint in the record's scope.
    (lambda e: [record(e, b":yA")], lambda e: {inst(e, "A")}),
    (lambda e: [record(e, b":YA")], lambda e: {inst(e, "A")}),
    (lambda e: [record(e, b":yNoSuchName")], lambda e: set()),
    # A generic alias: its value resolved plainly in the alias scope.
    (lambda e: [record(e, b":EAlias=Value")], lambda e: {cls(e, "A")}),
    # Type parameters: without a bound typing's Any class; an unbound variable
    # allowing nothing known likewise.
    (lambda e: [record(e, b":P", "T")], lambda e: {typing_any(e)}),
    (lambda e: [record(e, b":Pint", "T")], lambda e: {typing_any(e)}),
    # Forms kept as they are.
    (lambda e: [form(e, "Any|0|")], lambda e: {form(e, "Any|0|")}),
    (lambda e: [form(e, "Literal|0|[1]")], lambda e: {form(e, "Literal|0|[1]")}),
    (lambda e: [form(e, "Generic|0|")], lambda e: {form(e, "Generic|0|")}),
    (lambda e: [form(e, "Protocol|0|")], lambda e: {form(e, "Protocol|0|")}),
    (lambda e: [form(e, "TypeVar|0|")], lambda e: {form(e, "TypeVar|0|")}),
    # A form that cannot be expanded stays.
    (lambda e: [form(e, "Union|0|")], lambda e: {form(e, "Union|0|")}),
    # Other kinds stay.
    (lambda e: [inst(e, "A"), none_literal(e)], lambda e: {inst(e, "A"), none_literal(e)}),
])
def test_replacement_rules(e, make, expected):
    e.scripted[("Value", False)] = {cls(e, "A")}
    assert replaced(e, make(e)) == expected(e)


@pytest.mark.parametrize("name, expansion, expected", [
    ("Union|0|[A, B]", lambda e: {cls(e, "A"), cls(e, "B")}, lambda e: {cls(e, "A"), cls(e, "B")}),
    ("TypeVar|0|[int]", lambda e: {cls(e, "A")}, lambda e: {cls(e, "A")}),   # subscripted
    ("Final|0|[A]", lambda e: set(), lambda e: set()),                        # empty: removed
])
def test_special_forms_are_expanded(e, name, expansion, expected):
    f = form(e, name)
    e.typing.expand[f] = expansion(e)
    assert replaced(e, [f]) == expected(e)
    assert e.typing.expanded == [f]


def test_removals_come_before_additions(e):
    # The hint record's replacement brings in the form another rule removes.
    f = form(e, "Union|0|[A]")
    e.typing.expand[f] = {cls(e, "A")}
    e.scripted[("F", True)] = {f}
    assert replaced(e, [f, record(e, b":yF")]) == {cls(e, "A"), f}


def test_type_parameter_values_are_read_as_hints(e):
    p = record(e, b":PA", "T")
    e.typing.unbound[p] = {cls(e, "B")}
    assert replaced(e, [p]) == {inst(e, "B")}


def test_type_parameter_without_a_typing_location_goes_with_nothing(e):
    loc_cache = e._fLocCache
    memo = type(loc_cache).__new__(type(loc_cache))
    probe.set_engine_member(e, "_fLocCache", memo)
    try:
        got = replaced(e, [record(e, b":P", "T"), inst(e, "A")])
    finally:
        probe.set_engine_member(e, "_fLocCache", loc_cache)
    assert got == {inst(e, "A")}


@pytest.mark.parametrize("members", [
    lambda e, alias: {alias},                       # the alias directly
    lambda e, alias: {alias, cls(e, "A")},          # among other members
])
def test_an_alias_naming_itself_ends(e, members):
    alias = record(e, b":EAlias=Alias | A")
    e.scripted[("Alias | A", False)] = members(e, alias)
    got = replaced(e, [alias])
    assert got == members(e, alias) - {alias}


def test_an_alias_being_expanded_is_only_removed(e):
    alias = record(e, b":EAlias=A")
    key = e.mod.ChildTypeAliasScope("Alias").Unspecialized()
    assert replaced(e, [alias], frozenset({key})) == set()
    assert ("A", False) not in e.asked


def alias_details(e, definition):
    d = deduceddetails.CTypeAliasDetails.__new__(deduceddetails.CTypeAliasDetails)
    probe.set_alias_details(d, e.mod, definition)
    return d


@pytest.mark.parametrize("definition, expected", [
    ("A | B", lambda e, r: {inst(e, "A"), inst(e, "B")}),     # resolved as a hint
    ("NoSuchName", lambda e, r: set()),
    ("Alias", lambda e, r: set()),                             # the alias itself: ends
])
def test_an_instance_of_an_alias_scope_is_what_its_definition_denotes(e, definition,
                                                                       expected):
    scope = e.mod.ChildTypeAliasScope("Alias")
    r = symrec.CreateSingleResolvedForInstance(scope)
    e.store.details[r.scope] = alias_details(e, definition)
    e.scripted[("Alias", True)] = {r}
    assert replaced(e, [r]) == expected(e, r)


def test_an_instance_of_an_alias_scope_without_alias_details_stays(e):
    scope = e.mod.ChildTypeAliasScope("Alias")
    r = symrec.CreateSingleResolvedForInstance(scope)
    e.store.details[r.scope] = Details()
    assert replaced(e, [r]) == {r}


@pytest.mark.parametrize("args, error", [
    ((frozenset(), frozenset()), TypeError),
    ((None, frozenset()), TypeError),
    (({1}, frozenset()), TypeError),
])
def test_bad_input_to_the_pass(e, args, error):
    with pytest.raises(error):
        call(e, "_ReplaceTypingConstructs", *args)


def test_a_failed_pass_leaves_the_set_and_the_memo(e):
    f = form(e, "Union|0|[A]")

    def fail(single, ctx):
        raise KeyError("expand")
    e.typing.ExpandSpecialForm = fail
    s = {f, cls(e, "A")}
    with pytest.raises(KeyError):
        call(e, "_ReplaceTypingConstructs", s, frozenset())
    assert s == {f, cls(e, "A")}
    result = deducectx.ResolveResult(frozenset(s), None)
    with pytest.raises(KeyError):
        call(e, "_EnsureTypingReplaced", term(e, "x"), result)
    assert result.typing_replaced is None


def test_memo_with_a_term_is_kept_only_while_the_cache_holds_the_result(e):
    t = term(e, "A")
    result = call(e, "ResolveToResult", t)
    got = call(e, "_EnsureTypingReplaced", t, result)
    assert got is result.resolved and result.typing_replaced is got
    stray = deducectx.ResolveResult(frozenset({record(e, b":yB")}), None)
    assert call(e, "_EnsureTypingReplaced", t, stray) == {inst(e, "B")}
    assert stray.typing_replaced is None
    # Without a context the step makes its own, and releases it.
    for given in (None, t):
        other = deducectx.ResolveResult(frozenset({record(e, b":yB")}), None)
        assert e._EnsureTypingReplaced(given, other, None) == {inst(e, "B")}


# ---------------------------------------------------------------------------
# Hint resolution


def hint(e, text):
    return call(e, "ResolveHint", term(e, text, hint=True))


def test_the_none_hint_is_the_location_caches_none_instance(e):
    got = call(e, "_ResolveHintImpl", term(e, "None", hint=True))
    assert got.resolved == {e._fLocCache.fNoneInstanceSingle} and got.typing_replaced is None
    assert ("None", False) not in e.asked


def test_resolve_hint_flags_a_plain_term(e):
    assert hint(e, "A") == {inst(e, "A")}
    e.asked.clear()
    assert call(e, "ResolveHint", term(e, "A")) == {inst(e, "A")}
    assert e.asked == [("A", True)]          # the flagged term, from the cache


@pytest.mark.parametrize("text, base_form, expected", [
    ("Optional[A]", "Optional|0|", lambda e: {inst(e, "A"), e._fLocCache.fNoneInstanceSingle}),
    ("Optional[A, B]", "Optional|0|",
     lambda e: {inst(e, "A"), e._fLocCache.fNoneInstanceSingle}),
    ("Union[A, B]", "Union|0|", lambda e: {inst(e, "A"), inst(e, "B")}),
    ("A | B", None, lambda e: {inst(e, "A"), inst(e, "B")}),
    ("A | None", None, lambda e: {inst(e, "A"), e._fLocCache.fNoneInstanceSingle}),
])
def test_union_hints(e, text, base_form, expected):
    if base_form:
        e.scripted[(text.partition("[")[0], False)] = {form(e, base_form)}
    assert hint(e, text) == expected(e)
    assert not e.typing.canonical         # never reached the subscripted-form step


@pytest.mark.parametrize("subscripts, expected", [
    (lambda e: [{inst(e, "A"), none_literal(e), cls(e, "B")}],
     lambda e: {cls(e, "A"), none_literal(e)}),
    (lambda e: [{inst(e, "A")}, {inst(e, "B")}], lambda e: {cls(e, "A")}),
    (lambda e: [set()], lambda e: set()),
])
def test_type_of_a_subscript_is_the_class(e, subscripts, expected):
    e.typing.canonical["Type"] = "Type"
    e.typing.subscripts["[A]"] = subscripts(e)
    got = call(e, "_ResolveHintImpl", term(e, "Type[A]", hint=True))
    # A new result each time (the shared empty one's replacement is known).
    assert got.resolved == expected(e) and got.typing_replaced is None


def test_type_with_no_subscript_results_is_the_shared_empty_result(e):
    e.typing.canonical["Type"] = "Type"
    empty = call(e, "_ResolveHintImpl", term(e, "Type[]", hint=True))
    assert empty.resolved == frozenset() and empty.typing_replaced == frozenset()
    again = call(e, "_ResolveHintImpl", term(e, "Type[A, B]", hint=True))
    assert again is empty


@pytest.mark.parametrize("getitem, expected", [
    (lambda e: {cls(e, "A")}, lambda e: {inst(e, "A")}),   # the form's records as hints
    (lambda e: None, lambda e: set()),                     # none: the text resolved plainly
])
def test_other_subscripted_forms(e, getitem, expected):
    e.typing.canonical["Final"] = "Final"
    e.typing.getitem[("Final", "[A]")] = getitem(e)
    assert hint(e, "Final[A]") == expected(e)


@pytest.mark.parametrize("text, asks_form", [
    ('"a[b"', False),           # a bracket inside a string is no subscript
    ("A", False),
    ("x[0]", True),
])
def test_only_a_top_level_bracket_asks_for_a_special_form(e, text, asks_form):
    asked = []
    e.typing.GetSpecialFormCanonicalName = lambda t, ctx: asked.append(t.name)
    e.scripted[(text, False)] = set()
    hint(e, text)
    assert bool(asked) is asks_form


@pytest.mark.parametrize("text", ["Type", "Union", "Optional", "ClassVar"])
def test_bare_forms_mean_nothing(e, text):
    e.scripted[(text, False)] = {form(e, text + "|0|")}
    assert hint(e, text) == set()


# ---------------------------------------------------------------------------
# Unions


def union(e, text, as_hint, resolve_optional=False, scope=None):
    ctx = e.NewContext()
    try:
        return e._ResolvePossibleUnionTypeHint(term(e, text, scope=scope), as_hint, ctx,
                                               resolve_optional)
    finally:
        ctx.Done()


@pytest.mark.parametrize("text", ["| |", "  |  ", "Union", "Optional", "List[int]", "A"])
def test_texts_that_are_no_union(e, text):
    e.scripted[("List", False)] = {cls(e, "List")}
    assert union(e, text, True, True) is None


def test_optional_is_a_union_only_when_asked(e):
    e.scripted[("Optional", False)] = {form(e, "Optional|0|")}
    assert union(e, "Optional[A]", True) is None
    got = union(e, "Optional[A, B]", True, True)
    assert got.resolved == {inst(e, "A"), e._fLocCache.fNoneInstanceSingle}
    assert got.typing_replaced is None


def test_a_plain_union_resolves_its_members_plainly(e):
    got = union(e, "A | B", False)
    assert got.resolved == {found(e, "A"), found(e, "B")}


def test_nested_unions_and_the_members_scope(e):
    e.scripted[("Union", False)] = {form(e, "Union|0|")}
    got = union(e, "Union[A, Union[B, None]]", True)
    assert got.resolved == {inst(e, "A"), inst(e, "B"), e._fLocCache.fNoneInstanceSingle}
    inner = symrec.Scope(e.mod.loc, "A|0|")
    e.scopes.clear()
    union(e, "B | A", True, scope=inner)
    assert {(n, s) for n, hint, s in e.scopes if hint} == {("A", inner), ("B", inner)}


def test_a_member_resolving_to_nothing_still_gives_a_result(e):
    got = union(e, "NoSuch | Other", True)
    assert got is not None and got.resolved == frozenset()


# ---------------------------------------------------------------------------
# Type-variable bindings


def binding(e, text, scope, as_hint=True):
    return call(e, "_ResolveKnownTypeVarBinding", term(e, text, scope=scope), as_hint)


@pytest.fixture
def cscope(e):
    return symrec.Scope(e.mod.loc, "A|0|")


@pytest.mark.parametrize("details, as_hint, expected", [
    (None, True, None),                                         # no details
    (lambda e, s: Details(), True, None),                       # the variable unused
    (lambda e, s: Details(uses={"T"}), True, frozenset()),      # used, unbound
    (lambda e, s: Details(uses={"T"}, bindings={"T": term(e, "T", scope=s)}), True,
     frozenset()),                                              # bound to itself
    (lambda e, s: Details(uses={"T"}, bindings={"T": term(e, "B")}), True,
     lambda e: {inst(e, "B")}),
    (lambda e, s: Details(uses={"T"}, bindings={"T": term(e, "B")}), False,
     lambda e: {found(e, "B")}),
])
def test_known_bindings(e, cscope, details, as_hint, expected):
    if details:
        e.store.details[cscope] = details(e, cscope)
    got = binding(e, "T", cscope, as_hint)
    assert got == (expected(e) if callable(expected) else expected)


def test_a_module_level_variable_has_no_binding(e):
    e.store.details[e.mod] = Details(uses={"T"}, bindings={"T": term(e, "B")})
    assert binding(e, "T", e.mod) is None


def test_an_instance_scope_asks_its_class(e, cscope):
    e.store.details[cscope] = Details(uses={"T"}, bindings={"T": term(e, "B")})
    assert binding(e, "T", symrec.Scope(e.mod.loc, "A|0|:")) == {inst(e, "B")}


@pytest.mark.parametrize("bound, unbound, expected", [
    # A binding: its records but the variable's own.
    (lambda e, v: {inst(e, "B"), v}, None, lambda e: {inst(e, "B")}),
    # Unbound: its values read as hints (a bound class gives its instance).
    (None, lambda e: {cls(e, "B")}, lambda e: {inst(e, "B")}),
    # Nothing known: typing's Any instance.
    (None, None, lambda e: {symrec.CreateSingleResolvedForInstance(e.tloc, "Any|0|")}),
])
def test_hint_type_variables(e, cscope, bound, unbound, expected):
    v = record(e, b":nT", "A|0|")
    if bound:
        e.scripted[("B", True)] = bound(e, v)
        e.store.details[cscope] = Details(uses={"T"}, bindings={"T": term(e, "B")})
    if unbound:
        e.typing.unbound[v] = unbound(e)
    out = set()
    call(e, "_AddResolvedsForHintTypeVar", out, v, term(e, "T", scope=cscope))
    assert out == expected(e)


# ---------------------------------------------------------------------------
# Plain records read as hints


def as_hint(e, records, hint_term=None):
    out = set()
    call(e, "_AddResolvedsForNonHintAsHint", out, set(records), hint_term)
    return out


@pytest.mark.parametrize("plain, expected", [
    (lambda e: {cls(e, "A")}, lambda e: {inst(e, "A")}),
    (lambda e: {inst(e, "A")}, lambda e: set()),
    (lambda e: {none_literal(e)}, lambda e: {none_literal(e)}),
    (lambda e: {record(e, symrec.BuildLiteralInfo("int", "1"))}, lambda e: set()),
    (lambda e: {record(e, b":EAlias=A")},
     lambda e: {symrec.CreateSingleResolvedForInstance(e.mod.ChildTypeAliasScope("Alias"))}),
    (lambda e: set(), lambda e: set()),
])
def test_plain_records(e, plain, expected):
    assert as_hint(e, plain(e)) == expected(e)


@pytest.mark.parametrize("name, expansion, expected", [
    ("Type|0|[A]", lambda e: {cls(e, "A")}, lambda e: {cls(e, "A")}),   # classes stay
    ("Type|0|", None, lambda e: set()),
    ("Union|0|[A, B]", lambda e: {cls(e, "A"), cls(e, "B")},
     lambda e: {inst(e, "A"), inst(e, "B")}),
    ("Optional|0|", None, lambda e: set()),
])
def test_special_forms_read_as_hints(e, name, expansion, expected):
    f = form(e, name)
    if expansion:
        e.typing.expand[f] = expansion(e)
    assert as_hint(e, {f}) == expected(e)


def test_nested_unions_are_read_recursively(e):
    outer, inner = form(e, "Union|0|[A, U]"), form(e, "Union|0|[B]")
    e.typing.expand[outer] = {cls(e, "A"), inner}
    e.typing.expand[inner] = {cls(e, "B")}
    assert as_hint(e, {outer}) == {inst(e, "A"), inst(e, "B")}


def test_a_union_naming_itself_ends(e):
    # X = Union[int, "X"]: the form's members hold the form again.
    x = form(e, "Union|0|[A, X]")
    e.typing.expand[x] = {cls(e, "A"), x}
    assert as_hint(e, {x}) == {inst(e, "A")}
    e.scripted[("X", False)] = {x}
    assert hint(e, "X") == {inst(e, "A")}


@pytest.mark.parametrize("each, expected", [
    (lambda e: [{inst(e, "A")}], lambda e: {inst(e, "A")}),
    (lambda e: [], lambda e: set()),
])
def test_classvar(e, each, expected):
    e.typing.subscripts["[A]"] = each(e)
    assert as_hint(e, {form(e, "ClassVar|0|[A]")}) == expected(e)
    assert as_hint(e, {form(e, "ClassVar|0|")}) == set()


@pytest.mark.parametrize("details, expected", [
    (lambda e: SelfDetails(term(e, "B")), lambda e: {inst(e, "B")}),
    (lambda e: SelfDetails(None), lambda e: set()),
    (lambda e: Details(), lambda e: set()),
])
def test_self(e, cscope, details, expected):
    e.store.details[cscope] = details(e)
    s = form(e, "Self|0|")
    assert as_hint(e, {s}, term(e, "Self", hint=True, scope=cscope)) == expected(e)
    assert as_hint(e, {s}) == set()        # met without a hint term: nothing


def test_type_variables_need_the_hint_term(e, cscope):
    v = record(e, b":nT", "A|0|")
    e.typing.type_vars.add(v)
    e.typing.unbound[v] = {cls(e, "B")}
    assert as_hint(e, {v}) == set()
    assert as_hint(e, {v}, term(e, "T", hint=True, scope=cscope)) == {inst(e, "B")}


def test_type_hint_records(e):
    out = set()
    call(e, "_AddResolvedsForTypeHint", out, record(e, b":yA | B"))
    assert out == {inst(e, "A"), inst(e, "B")}


@pytest.mark.parametrize("resolves, expected", [
    (lambda e: {cls(e, "A")}, "details"),          # one class: its details
    (lambda e: {form(e, "Final|0|")}, "alias"),    # a special form: alias details
    (lambda e: {cls(e, "A"), cls(e, "B")}, "alias"),
    (lambda e: set(), "alias"),
])
def test_details_for_a_subscriptable_hint_term(e, resolves, expected):
    found = resolves(e)
    e.scripted[("Seq", False)] = found
    for r in found:
        e.store.details[r] = "details"
    e.store.aliases["Seq"] = "alias"
    assert call(e, "_GetDetailsForSubscriptableHintTerm", term(e, "Seq")) == expected


CHECKS = '''\
import sys
sys.path[:0] = {paths!r}
import pytest, _deduceiter_probe
from pysource import manager, symrec
import deduceengine_support
from zirkbase import location
factory = manager.CAnalysisFactory(stdlib_dir=None, version_triple=(3, 12, 0))
mgr = manager.CreateAnalysisMgr(factory)
e = mgr.CreateDeduceEngine()._fTurboEngine
loc = location.CResourceLocation("file:///nowhere/m.py")
plain = symrec.SingleResolvedInfo(b":nx", loc, "", None)
ctx = e.NewContext()
added = set()
for step in (lambda: e._AddResolvedsForTypeHint(added, plain, ctx) or len(added),
             lambda: e._GetDetailsForSubscriptableHintTerm(
                 symrec.FullyScopedName(loc, "", "", False), ctx)):
    try:
        print("outcome:", step())
    except AssertionError:
        print("outcome: AssertionError")
'''


@pytest.mark.parametrize("flags, expected", [
    ([], ["AssertionError", "AssertionError"]),
    # Unchecked: a record without hint text adds nothing; an empty name is resolved
    # (to nothing) and no alias has its name.
    (["-O"], ["0", "None"]),
])
def test_preconditions_are_checked_only_with_assertions_on(flags, expected):
    outcomes, errors = outcomes_in_subprocess(CHECKS, flags)
    assert outcomes == expected, errors
