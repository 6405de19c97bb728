"""Type hints in the engine: typing constructs replaced in results and the memo of
that replacement, hints resolved to what a value of the type is, unions, type-variable
bindings and plain records read as hints; hint text written for records, prefixes
moved out of hint records and the definitions a call runs.  Special forms, type
variables, literal hints, details, Self values and overload groups come from scripted
doubles of the supports."""
import textwrap
import types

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
        self.literals = {}       # typed-literal record -> its "Literal[...]" text
        self.expanded = []

    def IsTypingPyiDummyVariable(self, resolved_name, compound_ibytes, ctx):
        return False   # the double has no location cache: no placeholders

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

    def ResolveTypingGetItem(self, base_resolved, part, subscript_scope, ctx):
        return None  # the plain resolution of a subscript: no specialization

    def _GetLiteralHintForSingle(self, single, ctx):
        return self.literals.get(single)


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

    def GetTypeVarSubstitionDict(self, loc, subscripts, leaf_only=False):
        assert subscripts is None      # the details' own subscripts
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
@pytest.mark.parametrize("qualifier", ["ClassVar", "Final"])
def test_qualifiers_mean_their_subscript(e, each, expected, qualifier):
    # A bare qualifier names no type: X: Final = 1 takes its type from the value.
    e.typing.subscripts["[A]"] = each(e)
    assert as_hint(e, {form(e, qualifier + "|0|[A]")}) == expected(e)
    assert as_hint(e, {form(e, qualifier + "|0|")}) == set()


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


# ---------------------------------------------------------------------------
# Hint text for resolved records


def prefixed(leaf, loc, scope_name):
    return b"(" + symrec.PrefixWithLocationAndScope(leaf, loc, scope_name) + b")"


def literal(e, value):
    r = record(e, symrec.BuildLiteralInfo("int", str(value)))
    e.typing.literals[r] = "Literal[%s]" % value
    return r


@pytest.mark.parametrize("make, scope_name, expected", [
    # Nothing, or nothing that has a hint: typing's Any.
    (lambda e: [], "", lambda e: b"().Any"),
    (lambda e: [cls(e, "A"), record(e, b":df", "f|0|"), symrec.CreateSingleResolvedForModule(
        e.mod.loc)], "", lambda e: b"().Any"),
    # A builtin class, not shadowed where the text is read: its bare leaf.
    (lambda e: [inst(e, "int", e.bloc)], "", lambda e: b"int|0|"),
    # A class of the same file: bare at its own level, placed by scope elsewhere.
    (lambda e: [inst(e, "A")], "", lambda e: b"A|0|"),
    (lambda e: [inst(e, "A")], "f|0|", lambda e: prefixed(b"A|0|", None, "")),
    (lambda e: [symrec.CreateSingleResolvedForInstance(e.mod.loc, "f|0|.C|0|")], "f|0|",
     lambda e: b"C|0|"),
    # A class of another file: placed by location and scope; None always bare.
    (lambda e: [inst(e, "X", e.tloc)], "", lambda e: prefixed(b"X|0|", e.tloc, "")),
    (lambda e: [inst(e, "None", e.tloc)], "", lambda e: b"None|0|"),
    # Literals with known values; equal hints merge; unions sorted bytewise.
    (lambda e: [literal(e, 1)], "", lambda e: b"().Literal[1]"),
    (lambda e: [literal(e, 2), literal(e, 1)], "",
     lambda e: b"().Union[().Literal[1], ().Literal[2]]"),
    (lambda e: [inst(e, "A"), symrec.SingleResolvedInfo(b":i", e.mod.loc, "A|0|", b"c")], "",
     lambda e: b"A|0|"),
    (lambda e: [inst(e, "int", e.bloc), inst(e, "B"), inst(e, "A"), cls(e, "A")], "",
     lambda e: b"().Union[A|0|, B|0|, int|0|]"),
    (lambda e: [inst(e, "a"), inst(e, "B"), inst(e, "X", e.tloc)], "",
     lambda e: b"().Union[" + prefixed(b"X|0|", e.tloc, "") + b", B|0|, a|0|]"),
])
def test_hint_text_for_records(e, make, scope_name, expected):
    got = call(e, "_TypeHintForResolved", frozenset(make(e)), symrec.Scope(e.mod.loc, scope_name))
    assert type(got) is bytes and got == expected(e)


ROUND_TRIP_SOURCE = '''\
class A:
    class N:
        pass
def f():
    class L:
        pass
'''


@pytest.mark.parametrize("where, cls_name, scope_name", [
    ("m", "A|0|", ""),
    ("m", "A|0|", "f|0|"),
    ("m", "A|0|.N|0|", ""),
    ("m", "f|0|.L|0|", ""),
    ("m", "f|0|.L|0|", "f|0|"),
    ("n", "X|0|", ""),
    ("builtins", "int|0|", "f|0|"),
])
def test_hint_text_reads_back_as_the_same_instance(scanned, where, cls_name, scope_name):
    folder = scanned({"m.py": ROUND_TRIP_SOURCE, "n.py": "class X:\n    pass\n"})
    e = deduceengine.CTurboDeduceEngineImpl(folder.fMgr.fDeduceEngine, folder.fMgr)
    try:
        folder.fMgr.fAnalysisFactory.emit("import-resolution-changed")
        loc = (folder.fMgr.fLocCache.GetBuiltinLoc() if where == "builtins"
               else folder.Loc(where + ".py"))
        instance = symrec.CreateSingleResolvedForInstance(loc, cls_name)
        scope = symrec.Scope(folder.Loc("m.py"), scope_name)
        text = call(e, "_TypeHintForResolved", frozenset({instance}), scope)
        back = call(e, "ResolveToResult", scope.ExprIn(text, True))
        assert [(s.kind, s.loc, s.scope_name) for s in back.resolved] == [
            (instance.kind, loc, cls_name)], text
    finally:
        e.destroy()


def test_hint_text_of_a_shadowed_builtin_is_placed(e):
    e.scripted[("int|0|", False)] = {cls(e, "A")}
    got = call(e, "_TypeHintForResolved", frozenset({inst(e, "int", e.bloc)}), e.mod)
    assert got == prefixed(b"int|0|", e.bloc, "")
    assert ("int|0|", False) in e.asked


@pytest.mark.parametrize("args, exc", [
    ((set(), "scope"), TypeError),                 # a set that is not frozen
    ((frozenset(), 1), TypeError),
    ((frozenset({1}), "scope"), TypeError),        # a member that is no record
    ((frozenset(), None), AttributeError),
])
def test_hint_text_bad_input(e, args, exc):
    resolved, scope = args
    with pytest.raises(exc):
        call(e, "_TypeHintForResolved", resolved, e.mod if scope == "scope" else scope)


# Prefixes inside hint records

def hint_record(e, ibytes, condition=None):
    return symrec.SingleResolvedInfo(ibytes, e.mod.loc, "", condition)


@pytest.mark.parametrize("text, kept", [
    (lambda e: cls(e, "A"), True),                               # no hint
    (lambda e: inst(e, "A"), True),
    (lambda e: hint_record(e, b":yA"), True),                    # a plain name
    (lambda e: hint_record(e, b":y(A)"), True),                  # parentheses, no prefix
    (lambda e: hint_record(e, b":y"), True),                     # nothing after the kind
    (lambda e: hint_record(e, b":y(" + PREFIX(e) + b")[int]"), True),   # closes early
    (lambda e: hint_record(e, b":y(" + PREFIX(e)), True),        # never closes
])
def test_hints_without_an_inner_prefix_come_back_unchanged(e, text, kept):
    single = text(e)
    assert call(e, "_PopPrefixesFromWithinTypeHint", single) is single


def PREFIX(e):
    return symrec.PrefixWithLocationAndScope(b"C|0|", e.tloc, "D|0|")


@pytest.mark.parametrize("ibytes", [
    lambda e: b":y" + PREFIX(e),
    lambda e: b":y(" + PREFIX(e) + b")",
    lambda e: b":y((" + PREFIX(e) + b"))",
    lambda e: b":Y(" + PREFIX(e) + b")",          # an inferred hint becomes a plain one
])
def test_an_inner_prefix_places_the_hint(e, ibytes):
    got = call(e, "_PopPrefixesFromWithinTypeHint", hint_record(e, ibytes(e), b"cond"))
    assert (got.ibytes, got.loc, got.scope_name, got.conditional) == (
        b":yC|0|", e.tloc, "D|0|", b"cond")


def test_prefix_popping_wants_a_record(e):
    with pytest.raises(TypeError):
        call(e, "_PopPrefixesFromWithinTypeHint", b":yA")


# Defs invoked when called

class Overloads:
    """The call support's overload groups from a table: a def record in `groups` has
    the groups of overloads listed for it, any other its own one."""

    class Group:
        def __init__(self, defs):
            self.overload_list = [types.SimpleNamespace(def_single=d) for d in defs]

    def __init__(self, groups=None):
        self.groups = groups or {}
        self.asked = []

    def FindOverloadGroups(self, records, ctx):
        assert type(records) is frozenset and len(records) == 1
        (r,) = records
        self.asked.append(r)
        return [self.Group(g) for g in self.groups.get(r, [[r]])]

    def destroy(self):
        pass


CALLED_SOURCE = '''\
class A:
    def __init__(self): pass
    def __new__(cls): pass
class B(A):
    pass
def f(): pass
'''


@pytest.fixture
def called(scanned):
    folder = scanned({"m.py": CALLED_SOURCE})
    engine = HintEngine(folder.fMgr.fDeduceEngine, folder.fMgr)
    folder.fMgr.fAnalysisFactory.emit("import-resolution-changed")
    engine.mod = symrec.Scope(folder.Loc("m.py"), "")
    engine.bloc = folder.fMgr.fLocCache.GetBuiltinLoc()
    engine.calls = Overloads()

    def use_overloads():
        # Once in place, the engine's own call support is gone: what resolves through
        # it (unbound methods made bound) must be resolved before.
        probe.set_engine_member(engine, "_fCallableSupport", engine.calls)
    engine.use_overloads = use_overloads
    yield engine
    engine.destroy()


def ctor(e, cls_name, name, loc=None):
    return symrec.SingleResolvedInfo(b":U%s.%s|0|(self)" % (cls_name.encode(), name.encode()),
                                     loc or e.mod.loc, cls_name, None)


def defs_invoked(e, records, **kwargs):
    got = e.GetDefsInvokedWhenCalled(records, **kwargs)
    assert type(got) is dict
    return [(k.ibytes, v.ibytes) for k, v in got.items()]


def test_nothing_called_gives_an_empty_dict(called):
    called.use_overloads()
    assert called.GetDefsInvokedWhenCalled([]) == {}
    assert called.GetDefsInvokedWhenCalled(iter([]), True, None) == {}


def test_every_overload_of_a_function_maps_to_it(called):
    f = found(called, "f")
    overloads = [symrec.SingleResolvedInfo(b":df|%d|()" % i, f.loc, "", None) for i in range(3)]
    called.calls.groups[f] = [overloads[:2], overloads[2:]]
    called.use_overloads()
    assert defs_invoked(called, [f]) == [(o.ibytes, f.ibytes) for o in overloads]


def test_a_class_runs_its_init_overloads_before_its_new_ones(called):
    a = found(called, "A")
    ctx = called.NewContext()
    for name in (".__init__", ".__new__"):       # resolved through the class's body
        called.ResolveToResult(symrec.FullyScopedName(a.loc, "A|0|:", name), ctx)
    called.use_overloads()
    # Found through the instance scope, both are bound to the class's instance.
    assert defs_invoked(called, [a]) == [(b":mA|0|.__init__|0|(self)", a.ibytes),
                                         (b":mA|0|.__new__|0|(cls)", a.ibytes)]
    assert [(r.scope_name, r.ibytes[:2]) for r in called.calls.asked] == [
        ("A|0|", b":m"), ("A|0|", b":m")]


class CtorEngine(HintEngine):
    """`ctors` gives what a constructor name resolves to in an instance scope."""

    def ResolveToResult(self, fully_scoped, ctx=None):
        found = getattr(self, "ctors", {}).get((fully_scoped.scope_name, fully_scoped.name))
        if found is not None:
            return deducectx.ResolveResult(frozenset(found), None)
        return super().ResolveToResult(fully_scoped, ctx)


@pytest.fixture
def ctors(called):
    called.__class__ = CtorEngine
    called.ctors = {}
    called.use_overloads()
    return called


@pytest.mark.parametrize("include_base_object, expected", [
    (False, ["A"]),
    (True, ["A", "object"]),
])
def test_inherited_constructors_stop_before_objects_own(ctors, include_base_object, expected):
    b = found(ctors, "B")
    init = ctor(ctors, "A|0|", "__init__")
    obj_new = ctor(ctors, "object|0|", "__new__", ctors.bloc)
    ctors.ctors[("B|0|:", ".__init__")] = [init, inst(ctors, "A")]     # a non-def ignored
    ctors.ctors[("B|0|:", ".__new__")] = [obj_new]
    got = defs_invoked(ctors, [b], include_base_object=include_base_object)
    assert [k.split(b"|")[0][2:].decode() for k, _ in got] == expected
    assert all(v == b.ibytes for _, v in got)


def test_a_definition_reached_twice_keeps_its_place_and_takes_the_later_record(ctors):
    a, b, f = found(ctors, "A"), found(ctors, "B"), found(ctors, "f")
    init = ctor(ctors, "A|0|", "__init__")
    ctors.ctors[("A|0|:", ".__init__")] = [init]
    ctors.ctors[("A|0|:", ".__new__")] = []
    ctors.ctors[("B|0|:", ".__init__")] = [init]
    ctors.ctors[("B|0|:", ".__new__")] = []
    assert defs_invoked(ctors, [a, f, b]) == [(init.ibytes, b.ibytes), (f.ibytes, f.ibytes)]


def test_an_instance_or_module_runs_nothing(called):
    records = [inst(called, "A"), symrec.CreateSingleResolvedForModule(called.mod.loc),
               none_literal(called)]
    called.use_overloads()
    assert called.GetDefsInvokedWhenCalled(records, False, called.NewContext()) == {}
    assert called.calls.asked == []


@pytest.mark.parametrize("args, exc", [
    ((None,), TypeError),
    (([1],), TypeError),
    (([], False, "ctx"), TypeError),
])
def test_defs_invoked_bad_input(called, args, exc):
    called.use_overloads()
    with pytest.raises(exc):
        called.GetDefsInvokedWhenCalled(*args)
