"""pysource.deducecalls' compatibility of values with parameter hints: a value's types
against a hint (a type variable bound first, other hints through details), the
binding of old-style and PEP 695 type variables (an existing binding never widened,
constraints before the bound, a union of the value's own classes), details against a
hint's details (identity, subscripts, all bases with the deadline read between them,
the Any and Literal forms), and subscripts term by term on a working copy of the
bindings with the arbitrary-length tuple rules.  Over scanned sources with the
engine's own store and a typing double that knows the sources' type variables."""
import leakcheck
import pytest
import typevarsupport

from pysource import deducecalls, deduceddetails as dd, deducetyping, symrec

SOURCES = {
    "m.py": (
        "from typing import TypeVar\n"
        "T = TypeVar('T')\n"
        "K = TypeVar('K')\n"
        "N = TypeVar('N', bound=int)\n"
        "S = TypeVar('S', int, str)\n"
        "E = TypeVar('E', bound='list[T]')\n"
        "W = TypeVar('W', 'list[T]', int)\n"
        "class A:\n    pass\n"
        "class B(A):\n    pass\n"
        "class C(B):\n    pass\n"
        "class D:\n    pass\n"
        "def f[U: A](x: U) -> U: pass\n"
        "def g[V: (int, str)](x: V) -> V: pass\n"
        "a = A()\nb = B()\nc = C()\nd = D()\n"
        "n = 1\ns = 'text'\nflag = True\n"
        "if n:\n    either = b\nelse:\n    either = d\n"
    ),
}


class World:
    """The scanned sources, a call support over their engine and store with the typing
    double, and a context."""

    def __init__(self, folder):
        self.folder = folder
        self.engine = folder.fEngine
        self.store = self.engine._fDetailsStore
        self.loc = folder.Loc("m.py")
        self.top = symrec.Scope(self.loc, "")
        self.bloc = self.engine._fLocCache.GetBuiltinLoc()
        self.typing = typevarsupport.TypeVarsOfFolder(folder, SOURCES)
        self.support = deducecalls.CCallableSupport(self.engine, self.typing, self.store)
        self.ctx = self.engine.NewContext()

    def late_ctx(self):
        """A context whose deadline has passed."""
        ctx = self.engine.NewContext(end_time=1.0)
        assert ctx.OutOfTime()
        return ctx

    def value(self, text, scope=""):
        return self.folder.Resolve("m.py", scope, text)

    def types(self, text):
        return self.typing.GetTypeOfResolved(self.value(text), self.ctx)

    def hint(self, text, scope=None):
        term = (scope or self.top).ExprIn(text)
        return self.support._CreateHintInfo(term, True, self.ctx)

    def builtin(self, name):
        """The details of a builtins class, its name possibly subscripted."""
        return self.store.GetDetails(symrec.Scope(self.bloc, name), self.ctx)

    def own(self, name):
        return self.store.GetDetails(symrec.Scope(self.loc, name), self.ctx)

    def hint_of(self, *details, text="x", typevar_names=None):
        """A hint record whose details set is `details`."""
        term = self.top.ExprIn(text)
        hint = deducecalls._CHintInfo(term, frozenset(), False, typevar_names)
        hint.__setstate__((term, frozenset(), False, typevar_names, set(details)))
        return hint

    def form(self, name, values=None, types=None, bases=None):
        """Special-form details of the typing module's `name`, a Literal one with its
        values and the details of their types."""
        scope = symrec.Scope(self.loc, name)
        form = dd.CSpecialFormDetails(scope, None, None, self.store)
        if values is not None:
            form._SetConstValuesAndTypes(list(values), types)
        form._SetAllBaseDetailsList(bases or [])
        return form


@pytest.fixture
def world(scanned, generous_inference_budget):
    w = World(scanned(SOURCES))
    yield w
    w.ctx.Done()


def name_of(binding):
    return None if binding is None else binding.name


# ---------------------------------------------------------------------------
# Plain classes: identity and bases, through IsCompatible (the value's types).

@pytest.mark.parametrize("value, hint, expected", [
    ("a", "A", True),
    ("b", "A", True),            # a base
    ("c", "A", True),            # two levels up
    ("c", "B", True),
    ("a", "B", False),           # a subclass is no fit for its base's value
    ("d", "A", False),
    ("b", "object", True),       # object closes every list of bases
    ("n", "int", True),
    ("flag", "int", True),       # bool derives from int in the builtins stub
    ("n", "bool", False),
    ("s", "str", True),
    ("s", "int", False),
    ("either", "D", True),       # one of the value's two classes fits
    ("either", "B", True),
    ("either", "C", False),
    ("A", "A", False),           # a class object has no type until typing forms exist
])
def test_plain_classes(world, value, hint, expected):
    bindings = {}
    assert world.support.IsCompatible(world.value(value), world.hint(hint), bindings,
                                      world.ctx) is expected
    assert bindings == {}
    types = world.types(value)
    assert world.support.IsTypesOfCompatible(types, world.hint(hint), bindings,
                                             world.ctx) is expected


def test_a_hint_that_resolves_to_nothing_fits_nothing(world):
    assert world.hint("Undefined").resolved == frozenset()
    assert world.support.IsCompatible(world.value("b"), world.hint("Undefined"), {},
                                      world.ctx) is False


def test_out_of_time_no_class_fits(world):
    late = world.late_ctx()
    try:
        hint = world.hint("A")
        assert world.support.IsCompatible(world.value("a"), hint, {}, late) is False
        assert world.support.IsTypesOfCompatible(world.types("a"), hint, {}, late) is False
    finally:
        late.Done()


# ---------------------------------------------------------------------------
# Details against a hint's details: the leaf test, the whole test over bases and
# Literal values, the special forms.

def test_the_leaf_test_leaves_bases_to_the_whole_test(world):
    b, hint = world.own("B|0|"), world.hint("A")
    assert world.support._IsLeafDetailsCompatible(b, hint, {}, world.ctx) is False
    assert world.support._IsDetailsCompatible(b, hint, {}, world.ctx) is True
    assert world.support._IsLeafDetailsCompatible(world.own("A|0|"), hint, None,
                                                  world.ctx) is True


def test_the_deadline_is_read_after_each_base_that_did_not_fit(world):
    c = world.own("C|0|")
    assert [x.fNoSubscriptsDefinedScope.name for x in c.fAllBaseDetailsList][:2] == [
        "B|0|", "A|0|"]
    late = world.late_ctx()
    try:
        # B, the first base, fits before any deadline is read; A comes after B failed.
        assert world.support._IsDetailsCompatible(c, world.hint("B"), {}, late) is True
        assert world.support._IsDetailsCompatible(c, world.hint("A"), {}, late) is False
        assert world.support._IsDetailsCompatible(c, world.hint("A"), {}, world.ctx) is True
        assert world.support._IsLeafDetailsCompatible(c, world.hint("C"), {}, late) is True
    finally:
        late.Done()


@pytest.mark.parametrize("value, hint, expected", [
    ("list|0|[int]", "list|0|", True),       # either side without subscripts fits
    ("list|0|", "list|0|[int]", True),
    ("list|0|[int]", "list|0|[int]", True),
    ("list|0|[int]", "list|0|[str]", False),  # decided term by term
    ("list|0|[bool]", "list|0|[int]", True),
    ("list|0|[int]", "set|0|[int]", False),
    ("list|0|[int]", "object|0|", True),      # a base, through the whole test
])
def test_specialized_classes(world, value, hint, expected):
    bindings = {}
    got = world.support._IsDetailsCompatible(world.builtin(value),
                                             world.hint_of(world.builtin(hint)), bindings,
                                             world.ctx)
    assert got is expected
    assert bindings == {}


def test_an_empty_hint_details_set_fits_nothing(world):
    assert world.support._IsLeafDetailsCompatible(world.own("A|0|"), world.hint_of(), {},
                                                  world.ctx) is False
    assert world.support._IsDetailsCompatible(world.own("B|0|"), world.hint_of(), {},
                                              world.ctx) is False


def test_any_accepts_every_value(world):
    hint = world.hint_of(world.form("Any|0|"))
    for value in (world.own("A|0|"), world.builtin("list|0|[int]"), world.form("Literal|0|[1]",
                                                                              [1])):
        assert world.support._IsLeafDetailsCompatible(value, hint, {}, world.ctx) is True


def test_a_literal_value_fits_through_the_types_of_its_values(world):
    int_details, str_details = world.builtin("int|0|"), world.builtin("str|0|")
    value = world.form("Literal|0|[1, 'a']", [1, "a"], [int_details, str_details])
    for hint, expected in (("int", True), ("str", True), ("object", True), ("bytes", False)):
        assert world.support._IsDetailsCompatible(value, world.hint(hint), {},
                                                  world.ctx) is expected
        assert world.support._IsLeafDetailsCompatible(value, world.hint(hint), {},
                                                      world.ctx) is False
    # Without the types of its values, a Literal form is tested against its bases only.
    bare = world.form("Literal|0|[1]", [1], None, bases=[world.builtin("str|0|")])
    assert world.support._IsDetailsCompatible(bare, world.hint("int"), {}, world.ctx) is False
    assert world.support._IsDetailsCompatible(bare, world.hint("str"), {}, world.ctx) is True


@pytest.mark.parametrize("value, form, expected", [
    (("Literal|0|['a']", ["a"]), ("Literal|0|['a', 'b']", ["a", "b"]), True),
    (("Literal|0|['c']", ["c"]), ("Literal|0|['a', 'b']", ["a", "b"]), False),
    (("Literal|0|[True]", [True]), ("Literal|0|[1]", [1]), False),  # bools apart
    (("Literal|0|[1]", [1]), ("Literal|0|[1]", [1]), True),
    (("Literal|0|[False]", [False]), ("Literal|0|[False, 0]", [False, 0]), True),
    ("A|0|", ("Literal|0|[1]", [1]), False),                       # no Literal form
    ("A|0|", ("Any|0|", None), True),
    (("Literal|0|[1]", [1]), ("Any|0|", None), True),
    ("A|0|", ("Union|0|[A, B]", None), None),                     # no answer
    ("A|0|", ("Optional|0|[A]", None), None),
])
def test_special_forms(world, value, form, expected):
    value_details = world.own(value) if isinstance(value, str) else world.form(*value)
    form_details = world.form(*form)
    got = world.support._IsLeafDetailsCompatibleWithSpecialForm(value_details, form_details,
                                                                None, None, None)
    assert got is expected
    # The leaf test takes a form's true answer; false and none go on to the classes.
    leaf = world.support._IsLeafDetailsCompatible(value_details, world.hint_of(form_details),
                                                  {}, world.ctx)
    assert leaf is (expected is True)


def test_a_literal_hint_beside_its_class_is_also_compared_as_a_class(world):
    # The form's answer False falls through to the scope comparison of the same form.
    form = world.form("Literal|0|[1]", [1])
    value = world.form("Literal|0|[1]", [2])
    assert world.support._IsLeafDetailsCompatible(value, world.hint_of(form), {},
                                                  world.ctx) is True


# ---------------------------------------------------------------------------
# Arguments and what the operations refuse.

def test_the_python_forms_check_their_arguments(world):
    s, ctx, hint = world.support, world.ctx, world.hint("A")
    a = world.own("A|0|")
    bad = [
        (lambda: s.IsCompatible(world.value("a"), "A", {}, ctx), TypeError, "hint_info"),
        (lambda: s.IsCompatible(world.value("a"), hint, {}, 1), TypeError, "ctx"),
        (lambda: s.IsTypesOfCompatible({1}, hint, {}, ctx), TypeError, "types_of_value"),
        (lambda: s.IsTypesOfCompatible(frozenset(), hint, {}, "ctx"), TypeError, "ctx"),
        (lambda: s.IsTypesOfCompatible(frozenset(), None, {}, ctx), AttributeError, "term"),
        (lambda: s._FindCompatibleTypeVarBinding([], None, {}, ctx), TypeError,
         "types_of_value"),
        (lambda: s._FindCompatibleTypeVarBinding(frozenset(), None, [], ctx), TypeError,
         "binding_dict"),
        (lambda: s._IsDetailsCompatible("A", hint, {}, ctx), TypeError, "value_details"),
        (lambda: s._IsDetailsCompatible(a, hint, [], ctx), TypeError, "binding_dict"),
        (lambda: s._IsDetailsCompatible(a, None, {}, ctx), AttributeError, "GetDetailsSet"),
        (lambda: s._IsLeafDetailsCompatible(a, hint, {}, ctx, 1), TypeError, "4"),
        (lambda: s._IsLeafDetailsCompatibleWithSpecialForm(a, a, None, None, None), TypeError,
         "sp_form_details"),
        (lambda: s._IsLeafDetailsCompatibleWithSpecialForm(a, None, None, None, None),
         AttributeError, "fSpecialFormName"),
        (lambda: s._IsArbitraryLengthTupleSubTermList(()), TypeError, "sub_term_list"),
        (lambda: s._IsArbitraryLengthTupleSubTermList(None), TypeError, "len"),
        (lambda: s._IsArbitraryLengthTuple(1), TypeError, "details"),
        (lambda: s._IsArbitraryLengthTupleValueCompatible(a, a, {}, ctx, ()), TypeError,
         "val_sub_list"),
        (lambda: s._AreNonNoneSubscriptsCompatible(a, a, {}, 1), TypeError, "ctx"),
    ]
    for call, error, text in bad:
        with pytest.raises(error, match=text):
            call()


def test_keyword_arguments(world):
    s = world.support
    assert s.IsCompatible(val_resolved=world.value("b"), hint_info=world.hint("A"),
                          binding_dict={}, ctx=world.ctx) is True
    assert s._IsDetailsCompatible(value_details=world.own("B|0|"), hint_info=world.hint("A"),
                                  binding_dict=None, ctx=world.ctx) is True


def test_compatibility_leaks_nothing(world):
    value, hint = world.value("c"), world.hint("A")

    def workload():
        world.support.IsCompatible(value, hint, {}, world.ctx)
        world.support.IsTypesOfCompatible(frozenset(), hint, {}, world.ctx)

    if leakcheck.counts_references(deducecalls):
        assert leakcheck.reference_growth(workload, 200) < 100
    else:
        assert leakcheck.memory_growth(workload, 200) < 20000


# ---------------------------------------------------------------------------
# Type variables: a hint that is one binds it in the caller's dict.

def bind(world, value, hint_text, bindings, ctx=None, scope=None):
    hint = world.hint(hint_text, scope)
    assert hint.typevar_names == [hint_text]
    return world.support.IsCompatible(world.value(value), hint, bindings, ctx or world.ctx)


@pytest.mark.parametrize("value, typevar, expected", [
    ("b", "T", "B"),          # unconstrained: the value's own class
    ("n", "T", "int"),
    ("flag", "N", "bool"),    # bounded by int: its own class, not the bound
    ("n", "N", "int"),
    ("s", "N", None),         # outside the bound
    ("flag", "S", "int"),     # constrained to int or str: the first constraint it fits
    ("s", "S", "str"),
    ("b", "S", None),
    ("b", "E", None),         # a bound naming a type variable gives no hint
    ("n", "W", None),         # so does a constraint, and the later ones are not tried
    ("d", "T", "D"),
])
def test_binding_old_style_type_variables(world, value, typevar, expected):
    bindings = {}
    assert bind(world, value, typevar, bindings) is (expected is not None)
    if expected is None:
        assert bindings == {}
        return
    (bound,) = bindings.values()
    assert list(bindings) == [typevar]
    assert bound.name == expected and bound.scope == world.top


@pytest.mark.parametrize("value, typevar, def_name, expected", [
    ("c", "U", "f", "C"),       # def f[U: A]: bounded, the value's own class
    ("b", "U", "f", "B"),
    ("d", "U", "f", None),
    ("flag", "V", "g", "int"),  # def g[V: (int, str)]: constrained
    ("s", "V", "g", "str"),
    ("a", "V", "g", None),
])
def test_binding_declared_type_parameters(world, value, typevar, def_name, expected):
    def_line = world.top.ChildScope(symrec.scopenameops.LeafDefLinePseudoName(f"{def_name}|0|"))
    bindings = {}
    assert bind(world, value, typevar, bindings, scope=def_line) is (expected is not None)
    assert name_of(bindings.get(typevar)) == expected
    if expected:
        assert bindings[typevar].scope == def_line


def test_an_existing_binding_is_kept_and_never_widened(world):
    bindings = {}
    assert bind(world, "c", "T", bindings)
    first = bindings["T"]
    assert first.name == "C"
    assert bind(world, "c", "T", bindings) and bindings["T"] is first
    # B is a base of C, not a C: the binding would have to widen.
    assert not bind(world, "b", "T", bindings) and bindings == {"T": first}
    assert not bind(world, "d", "T", bindings) and bindings == {"T": first}
    # A bound to A accepts its subclasses and stays A.
    wide = {"T": world.top.ExprIn("A")}
    assert bind(world, "c", "T", wide) and wide["T"].name == "A"
    # An existing binding that names a type variable makes no hint: no fit.
    assert not bind(world, "c", "T", {"T": world.top.ExprIn("list[K]")})


@pytest.mark.parametrize("value, typevar, existing", [
    ("n", "N", "bool"),   # int is within N's bound, not a bool
    ("n", "S", "str"),    # int is one of S's constraints, not the str it was bound to
    ("s", "S", "int"),
])
def test_an_existing_binding_wins_over_the_declaration(world, value, typevar, existing):
    bound = world.top.ExprIn(existing)
    bindings = {typevar: bound}
    assert not bind(world, value, typevar, bindings)
    assert bindings == {typevar: bound} and bindings[typevar] is bound
    assert bind(world, value, typevar, {})  # the declaration alone admits the value


def test_an_empty_constraint_list_admits_nothing(world):
    term = world.top.ExprIn("T")
    declared = world.typing.GetTypeVarInfo(term, None, None)
    # The bound that every value fits is not looked at beside a constraint list.
    info = deducetyping.CTypeVarInfo(term, declared.single, "object", [], None, None)
    for value in ("b", "n", "s"):
        assert world.support._FindCompatibleTypeVarBinding(world.types(value), info, {},
                                                           world.ctx) is None


def test_binding_a_value_of_several_classes_makes_a_union(world):
    binding = world.support._FindCompatibleTypeVarBinding(
        world.types("either"), world.typing.GetTypeVarInfo(world.top.ExprIn("T"), None, None),
        {}, world.ctx)
    assert sorted(binding.name.split("|")) == ["B", "D"] and binding.scope == world.top
    # Only classes take part.
    info = world.typing.GetTypeVarInfo(world.top.ExprIn("T"), None, None)
    assert world.support._FindCompatibleTypeVarBinding(world.value("b"), info, {},
                                                       world.ctx) is None
    assert world.support._FindCompatibleTypeVarBinding(frozenset(), info, {}, world.ctx) is None


def test_out_of_time_a_type_variable_still_binds_but_tests_nothing(world):
    late = world.late_ctx()
    try:
        unbound = {}
        assert bind(world, "b", "T", unbound, late) and unbound["T"].name == "B"
        assert not bind(world, "b", "T", {"T": world.top.ExprIn("A")}, late)  # tested: late
        assert not bind(world, "flag", "N", {}, late)                         # the bound too
        assert not bind(world, "flag", "S", {}, late)                         # constraints
    finally:
        late.Done()


@pytest.mark.parametrize("bindings", [[], None, ()])
def test_a_type_variable_hint_needs_a_dict_to_bind_in(world, bindings):
    with pytest.raises(TypeError, match="Expected dict"):
        world.support.IsTypesOfCompatible(world.types("b"), world.hint("T"), bindings, world.ctx)
    # A class hint binds nothing, and its leaf test takes None as well.
    hint = world.hint("A")
    if bindings is None:
        assert world.support.IsTypesOfCompatible(world.types("b"), hint, None, world.ctx) is True
    else:
        with pytest.raises(TypeError, match="Expected dict"):
            world.support.IsTypesOfCompatible(world.types("b"), hint, bindings, world.ctx)


# ---------------------------------------------------------------------------
# Subscripts term by term, and the arbitrary-length tuple rules.

def subscripts(world, value, hint, bindings=None, **kw):
    """_AreNonNoneSubscriptsCompatible of two builtins classes' details."""
    bindings = {} if bindings is None else bindings
    return world.support._AreNonNoneSubscriptsCompatible(world.builtin(value),
                                                         world.builtin(hint), bindings,
                                                         world.ctx)


@pytest.mark.parametrize("value, hint, expected, bound", [
    ("dict|0|[str, int]", "dict|0|[str, int]", True, {}),        # equal texts
    ("list|0|[int]", "list|0|[str]", False, {}),
    ("list|0|[bool]", "list|0|[int]", True, {}),
    ("list|0|[int]", "list|0|[T]", True, {"T": "int"}),
    ("dict|0|[str, int]", "dict|0|[T, K]", True, {"T": "str", "K": "int"}),
    ("dict|0|[str, int]", "dict|0|[T, str]", False, {}),         # T bound, then int fails
    ("dict|0|[str, int]", "dict|0|[T, T]", False, {}),           # T is str, int is not
    ("dict|0|[str, str]", "dict|0|[T, T]", True, {"T": "str"}),
    ("dict|0|[str, int]", "dict|0|[str]", False, {}),            # lengths differ
    ("tuple|0|[int]", "tuple|0|[int, int]", False, {}),
    ("tuple|0|[int, str]", "tuple|0|[int, str]", True, {}),
    ("tuple|0|[int, str]", "tuple|0|[T, K]", True, {"T": "int", "K": "str"}),
    ("tuple|0|[int, ...]", "tuple|0|[int, ...]", True, {}),
    ("tuple|0|[bool, ...]", "tuple|0|[int, ...]", True, {}),
    ("tuple|0|[int, ...]", "tuple|0|[bool, ...]", False, {}),
    ("tuple|0|[int, ...]", "tuple|0|[T, ...]", True, {"T": "int"}),
    ("tuple|0|[int, ...]", "tuple|0|[int, int]", True, {}),       # every position takes int
    ("tuple|0|[int, ...]", "tuple|0|[int]", True, {}),
    ("tuple|0|[int, ...]", "tuple|0|[int, str]", False, {}),
    ("tuple|0|[int, ...]", "tuple|0|[T, T]", True, {"T": "int"}),
    ("tuple|0|[int, int]", "tuple|0|[int, ...]", True, {}),
    ("tuple|0|[bool, int]", "tuple|0|[int, ...]", True, {}),
    ("tuple|0|[int, str]", "tuple|0|[int, ...]", False, {}),
    ("tuple|0|[int, int]", "tuple|0|[T, ...]", True, {"T": "int"}),
    ("tuple|0|[int, str]", "tuple|0|[T, ...]", False, {}),       # T is int, str is not
    # Literal types (a display's elements) bind and fit as the classes of their values.
    ("tuple|0|[().Literal[1], ().Literal[2]]", "tuple|0|[T, ...]", True, {"T": "int"}),
    ("tuple|0|[().Literal[1], ().Literal['a']]", "tuple|0|[T, ...]", False, {}),
    ("list|0|[().Literal[1, 'a']]", "list|0|[T]", True, {"T": "int|str"}),
    ("list|0|[int, ...]", "list|0|[int, str]", False, {}),       # not the builtin tuple
    ("list|0|[Nope]", "list|0|[int]", False, {}),                # a value term of no type
    ("list|0|[int]", "list|0|[Nope]", False, {}),                # a hint term of no class
    ("list|0|[Nope]", "list|0|[T]", False, {}),                  # nothing to bind T to
    ("dict|0|[Nope, bool]", "dict|0|[Nope, int]", True, {}),     # equal terms skipped
    ("tuple|0|[Nope, ...]", "tuple|0|[int]", False, {}),
    ("tuple|0|[Nope, Nope]", "tuple|0|[Nope, ...]", True, {}),
])
def test_subscripts_term_by_term(world, value, hint, expected, bound):
    bindings = {}
    assert subscripts(world, value, hint, bindings) is expected
    assert {k: v.name for k, v in bindings.items()} == bound


def test_a_failed_comparison_keeps_the_callers_bindings(world):
    earlier = world.top.ExprIn("str")
    for value, hint in (("dict|0|[str, int]", "dict|0|[K, T]"),
                        ("tuple|0|[int, str]", "tuple|0|[K, ...]"),
                        ("tuple|0|[int, ...]", "tuple|0|[K, str]")):
        bindings = {"T": earlier}
        assert subscripts(world, value, hint, bindings) is False
        assert bindings == {"T": earlier} and bindings["T"] is earlier
    # A passing one adds its bindings to those the caller had.
    bindings = {"T": earlier}
    assert subscripts(world, "list|0|[int]", "list|0|[K]", bindings)
    assert {k: v.name for k, v in bindings.items()} == {"T": "str", "K": "int"}


def test_equal_terms_are_never_resolved(world):
    asked = world.typing.asked
    assert subscripts(world, "dict|0|[str, int]", "dict|0|[str, int]")
    assert subscripts(world, "tuple|0|[int, int]", "tuple|0|[int, ...]")
    assert subscripts(world, "tuple|0|[int, ...]", "tuple|0|[int, int]")
    assert world.typing.asked == asked
    assert subscripts(world, "dict|0|[str, bool]", "dict|0|[str, int]")
    assert world.typing.asked == asked + 1


def test_both_subscripts_must_be_given(world):
    with pytest.raises(ValueError) as info:
        subscripts(world, "list|0|", "list|0|[int]")
    assert str(info.value) == ("Both subcripts must be non-None: val_details.fSubscripts=None, "
                               "to_match_with.fSubscripts='[int]'")
    with pytest.raises(ValueError) as info:
        subscripts(world, "list|0|[int]", "list|0|")
    assert str(info.value) == ("Both subcripts must be non-None: val_details.fSubscripts='[int]',"
                               " to_match_with.fSubscripts=None")


@pytest.mark.parametrize("terms, expected", [
    (["int", "..."], True),
    (["T", "..."], True),
    (["..."], False),
    (["int"], False),
    (["int", "str"], False),
    (["int", "...", "..."], False),
    (["...", "int"], False),
    ([], False),
])
def test_arbitrary_length_sub_term_lists(world, terms, expected):
    sub_terms = [world.top.ExprIn(t) for t in terms]
    assert world.support._IsArbitraryLengthTupleSubTermList(sub_terms) is expected


@pytest.mark.parametrize("name, expected", [
    ("tuple|0|[int, ...]", True),
    ("tuple|0|[T, ...]", True),
    ("tuple|0|[int]", False),
    ("tuple|0|[int, str]", False),
    ("tuple|0|", False),
    ("list|0|[int, ...]", False),
])
def test_arbitrary_length_tuples(world, name, expected):
    assert world.support._IsArbitraryLengthTuple(world.builtin(name)) is expected


def test_the_tuple_tests_take_the_lists_given(world):
    s, ctx = world.support, world.ctx
    value, hint = world.builtin("tuple|0|[int, ...]"), world.builtin("tuple|0|[str, ...]")
    int_terms = [world.top.ExprIn("int"), world.top.ExprIn("...")]
    # The lists given stand for both sides: int against int.
    assert s._IsArbitraryLengthTupleValueCompatible(value, hint, {}, ctx, int_terms,
                                                    int_terms) is True
    assert s._IsArbitraryLengthTupleValueCompatible(value, hint, {}, ctx) is False
    assert s._IsArbitraryLengthTupleValueCompatibleWithArbitraryLengthTuple(
        value, hint, {}, ctx, to_match_sub_list=int_terms) is True
    fixed = world.builtin("tuple|0|[int, int]")
    assert s._IsCompatibleWithArbitraryLengthTuple(fixed, hint, {}, ctx) is False
    assert s._IsCompatibleWithArbitraryLengthTuple(fixed, hint, {}, ctx, None, int_terms) is True
    # The value arbitrary-length too: the test of two such tuples.
    assert s._IsCompatibleWithArbitraryLengthTuple(value, hint, {}, ctx, int_terms,
                                                   int_terms) is True
    assert s._IsCompatibleWithArbitraryLengthTuple(value, hint, {}, ctx, int_terms) is False


@pytest.mark.parametrize("call", [
    "support._IsArbitraryLengthTupleValueCompatible(None, None, {}, None, [one], [one, dots])",
    "support._IsArbitraryLengthTupleValueCompatibleWithArbitraryLengthTuple("
    "None, None, {}, None, [one, dots], [one])",
    "support._IsArbitraryLengthTupleValueCompatibleWithArbitraryLengthTuple("
    "None, None, {}, None, [one], [one, dots])",
    "support._IsCompatibleWithArbitraryLengthTuple(None, None, {}, None, [one, dots], [one])",
])
def test_a_broken_tuple_precondition(call, fresh):
    """An assertion with the checks on, the answer False with them off."""
    script = f"""
from pysource import deducecalls, symrec
from zirkbase import location
support = deducecalls.CCallableSupport.__new__(deducecalls.CCallableSupport)
top = symrec.Scope(location.CreateFromUrl("file:///w/m.py"), "")
one, dots = top.ExprIn("int"), top.ExprIn("...")
try:
    print({call})
except AssertionError as e:
    print("AssertionError", e)
"""
    assert fresh(script).stdout.split() == ["AssertionError"]
    run = fresh(script, "-O")
    assert run.stdout.split() == ["False"], run.stderr
