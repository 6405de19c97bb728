"""pysource.deducecalls' compatibility of values with parameter hints: a value's types
against a hint (a type variable bound first, other hints through details), the
binding of old-style and PEP 695 type variables (an existing binding never widened,
constraints before the bound, a union of the value's own classes), details against a
hint's details (identity, subscripts, all bases with the deadline read between them,
the Any and Literal forms), and subscripts term by term on a working copy of the
bindings with the arbitrary-length tuple rules.  Over scanned sources with the
engine's own store and a typing double that knows the sources' type variables."""
import ast
import re

import _deduceiter_probe as probe
import leakcheck
import pytest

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


def declared_type_vars(text):
    """name -> (bound text or None, constraint texts or None) of each module-level
    `X = TypeVar("X", *constraints, bound=...)`."""
    found = {}
    for node in ast.parse(text).body:
        if not (isinstance(node, ast.Assign) and isinstance(node.value, ast.Call)
                and getattr(node.value.func, "id", None) == "TypeVar"):
            continue
        call = node.value
        written = [a.value if isinstance(a, ast.Constant) else ast.unparse(a)
                   for a in call.args[1:]]
        bound = [k.value for k in call.keywords if k.arg == "bound"]
        bound_text = None
        if bound:
            bound_text = bound[0].value if isinstance(bound[0], ast.Constant) else ast.unparse(
                bound[0])
        found[node.targets[0].id] = (bound_text, written or None)
    return found


class Typing(probe.TypingSupport):
    """A typing support that knows type variables: the names the sources declare with
    TypeVar calls (by name, wherever the hint is read, so that subscript terms of
    builtin classes name them too) and PEP 695 parameters (the engine resolves one to
    a type-parameter record holding its bound or constraints)."""

    def __init__(self, sources):
        self.declared = {}
        self.scopes = {}
        for text in sources.values():
            self.declared.update(declared_type_vars(text))
        self.asked = 0

    def _AddTypeVarNamesFromTypeExpr(self, hint, scope, names, seen, ctx):
        for name in re.findall(r"[A-Za-z_]\w*", hint):
            if (name in self.declared or name in "UV") and name not in seen:
                seen.add(name)
                names.append(name)

    def GetTypeVarInfo(self, term, resolved, ctx):
        self.asked += 1
        if term.name.startswith("*"):
            return None
        for single in resolved or ():
            if single.ibytes.startswith(symrec.kTypeParameterPrefix):
                text = single.ibytes[symrec.kPrefixLen:].decode() or None
                if text and text.startswith("("):
                    constraints = [t.strip() for t in text[1:-1].split(",")]
                    return deducetyping.CTypeVarInfo(term, single, None, constraints, None, None)
                return deducetyping.CTypeVarInfo(term, single, text, None, None, None)
        if term.name not in self.declared:
            return None
        bound, constraints = self.declared[term.name]
        declaration = symrec.SingleResolvedInfoWithScope(
            symrec.kSetPrefix + term.name.encode(), self.declared_in)
        return deducetyping.CTypeVarInfo(term, declaration, bound, constraints, None, None)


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
        self.typing = Typing(SOURCES)
        self.typing.declared_in = self.top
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
