"""pysource.deduceddetails: the details store over fixture projects scanned with the
tests' own builtins, typing and enum stubs and the real engine: bases across sources
and stubs, enumerations, generics, aliases, Literal forms, method flags, instance
details, statistics, the cache and the bounds of creation."""
import os

import pytest

import detailsproject
from pysource import deduceddetails, symrec

pytestmark = pytest.mark.usefixtures("generous_inference_budget")


@pytest.fixture
def project(tmp_path):
    made = []

    def make(files):
        p = detailsproject.Project(str(tmp_path / f"p{len(made)}"), files)
        made.append(p)
        return p

    yield make
    for p in reversed(made):
        p.Destroy()


def stub_path(name):
    return os.path.join(detailsproject.kStubs, name)


# ---------------------------------------------------------------------------
# The own stubs


@pytest.mark.parametrize("name, stub", [
    ("int", "builtins.pyi"), ("object", "builtins.pyi"), ("bool", "builtins.pyi"),
    ("list", "builtins.pyi"), ("staticmethod", "builtins.pyi"),
    ("Generic", "typing.pyi"), ("Literal", "typing.pyi"), ("List", "typing.pyi"),
    ("IntFlag", "enum.pyi"), ("Enum", "enum.pyi"),
])
def test_names_resolve_to_classes_of_the_own_stubs(project, name, stub):
    p = project({"m.py": "from typing import *\nfrom enum import Enum, IntFlag\n"})
    found = p.Resolve("m.py", "", name)
    where = "file://" + stub_path(stub)
    if name in ("Generic", "Literal"):
        # A special form is its pseudo-class at the typing module's location.
        where = p.fLocCache.GetTypingLoc().fUrl
    assert {(s.loc.fUrl, s.IsClass()) for s in found} >= {(where, True)}


def test_the_own_stubs_scan_and_classify(project):
    p = project({"m.py": "x = 1\n"})
    locs = p.fLocCache
    assert locs.GetBuiltinLoc().fUrl == "file://" + stub_path("builtins.pyi")
    assert locs.GetTypingPyiLoc().fUrl == "file://" + stub_path("typing.pyi")
    assert locs.GetTypingLoc().fUrl == "file://" + os.path.join(detailsproject.kLib, "typing.py")
    ctx = p.Ctx()
    try:
        for stub, module in [("builtins.pyi", "builtins"), ("typing.pyi", "typing"),
                             ("enum.pyi", "enum")]:
            loc = p.StubLoc(stub)
            assert locs.IsPyiLocation(loc)
            assert locs.GetImportNameForLoc(loc) == module
            assert p.fEngine.GetScopeRec(symrec.Scope(loc, ""), ctx) is not None
    finally:
        ctx.Done()


@pytest.mark.parametrize("name", ["int", "object", "str"])
def test_the_engine_and_store_take_builtins_from_the_own_stubs(project, name):
    p = project({"m.py": f"v = {name}\n"})
    details = p.BuiltinDetails(name)
    assert type(details) is deduceddetails.CClassDetails
    assert details.fPrimarySingle.loc.fUrl == "file://" + stub_path("builtins.pyi")
    assert details.fNoSubscriptsDefinedScopeName == f"{name}|0|"


def typing_scope(p, name):
    return symrec.Scope(p.fLocCache.GetTypingPyiLoc(), name)


def lookup(p, scope, ctx=None):
    return p._Details(scope, ctx)


def cached(p, scope):
    """The details cache's entry for `scope`, read in a context of its own."""
    ctx = p.Ctx()
    try:
        return p.fStore._fClassDetailsCache.FindCachedResult(scope, ctx)
    finally:
        ctx.Done()


def plain_names(details_list):
    return [None if d is None else d.fNoSubscriptsDefinedScopeName for d in details_list]


def base_texts(details):
    return [(text, None if d is None else d.fNoSubscriptsDefinedScopeName)
            for text, d in details.fImmediateBaseList]


# ---------------------------------------------------------------------------
# Bases across a source and its stub

BASES = {
    "m.py": """\
from typing import Protocol, Generic


class A:
    pass


class K:
    pass


class B(A, metaclass=type):
    pass


class C(object, A):
    pass


class D:
    pass


class E(Missing):
    pass


class F(A, Missing):
    pass


class G(object):
    pass


class H(A, K):
    pass


class U(Nope):
    pass


class L(A):
    pass


class R(A):
    pass


class Dm(L, R):
    pass


class Deep(Dm):
    pass


class P(Protocol):
    pass


class Gen(Protocol, Generic):
    pass


def fn():
    pass


class FromFn(fn):
    pass
""",
    "m.pyi": """\
class A: ...
class K: ...
class B(A): ...
class G(object): ...
class H(A): ...
class U(Nope): ...
""",
}

OBJ = ("object", "object|0|")


@pytest.mark.parametrize("name, immediate, complete", [
    ("A", [OBJ], ["object|0|"]),
    # the keyword text ("metaclass=type") is no base; the stub's A and the source's A
    # lead to one primary single: one entry
    ("B", [("A", "A|0|")], ["A|0|", "object|0|"]),
    ("C", [("A", "A|0|")], ["A|0|", "object|0|"]),            # object beside a class goes
    ("D", [OBJ], ["object|0|"]),                              # no bases named anywhere
    ("E", [("Missing", None), OBJ], ["object|0|"]),           # unresolved: object follows
    ("F", [("A", "A|0|"), ("Missing", None)], ["A|0|", "object|0|"]),
    ("G", [OBJ], ["object|0|"]),                              # object in stub and source: once
    # an object met in the middle moves to the end
    ("H", [("A", "A|0|"), ("K", "K|0|")], ["A|0|", "K|0|", "object|0|"]),
    ("U", [("Nope", None), ("Nope", None), OBJ], ["object|0|"]),
    # a diamond: depth first, the shared base at its first place, object last
    ("Dm", [("L", "L|0|"), ("R", "R|0|")], ["L|0|", "A|0|", "R|0|", "object|0|"]),
    ("Deep", [("Dm", "Dm|0|")], ["Dm|0|", "L|0|", "A|0|", "R|0|", "object|0|"]),
    ("P", [("Protocol", "Protocol|0|")], ["Protocol|0|", "object|0|"]),
    ("FromFn", [("fn", "fn|0|")], ["fn|0|", "object|0|"]),   # a callable base: itself only
])
def test_immediate_and_complete_bases(project, name, immediate, complete):
    p = project(BASES)
    details = p.Details("m.py", name)
    assert base_texts(details) == immediate
    assert plain_names(details.fAllBaseDetailsList) == complete


def test_the_stubs_bases_come_before_the_sources(project):
    p = project({"m.py": "class A:\n    pass\nclass K:\n    pass\nclass H(K, A):\n    pass\n",
                 "m.pyi": "class A: ...\nclass K: ...\nclass H(A): ...\n"})
    assert base_texts(p.Details("m.py", "H")) == [("A", "A|0|"), ("K", "K|0|")]


# The standard library's stubs: their builtins classes are generic through a subscripted
# base, so a subscripted base class has details of its own primary single.
@pytest.mark.parametrize("stub_base, source_base", [
    ("dict[str, int]", "dict"),     # the stub specializes what the source names plain
    ("dict", "dict[str, int]"),
    ("dict[str, int]", "dict[int, str]"),
])
def test_one_base_class_with_other_subscripts_in_stub_and_source_is_one_entry(
        scanned, stub_base, source_base):
    folder = scanned({"m.py": f"class S({source_base}):\n    pass\n",
                      "m.pyi": f"class S({stub_base}): ...\n"})
    (single,) = [s for s in folder.Resolve("m.py", "", "S") if s.IsClass()]
    ctx = folder.fEngine.NewContext()
    try:
        details = folder.fEngine._fDetailsStore.GetDetails(single, ctx)
    finally:
        ctx.Done()
    assert base_texts(details) == [(stub_base.replace(" ", ""), "dict|0|")]


def test_a_callable_base_has_callable_details(project):
    p = project(BASES)
    (text, base), = p.Details("m.py", "FromFn").fImmediateBaseList
    assert type(base) is deduceddetails.CCallableDetails


def test_the_object_class_has_no_bases_and_ends_every_list(project):
    p = project(BASES)
    obj = p.BuiltinDetails("object")
    assert (obj.fImmediateBaseList, obj.fAllBaseDetailsList) == ([], [])
    assert obj._fDetailsStore is p.fStore
    for name in ("A", "Dm", "E", "P"):
        assert p.Details("m.py", name).fAllBaseDetailsList[-1] is obj
    assert p.fStore._IsBuiltinObjectClass(obj)
    assert not p.fStore._IsBuiltinObjectClass(p.Details("m.py", "A"))


@pytest.mark.parametrize("name, immediate, complete", [
    ("int", [OBJ], ["object|0|"]),
    ("bool", [("int", "int|0|")], ["int|0|", "object|0|"]),
    ("TypeError", [("Exception", "Exception|0|")],
     ["Exception|0|", "BaseException|0|", "object|0|"]),
])
def test_builtin_class_bases(project, name, immediate, complete):
    p = project({"m.py": "x = 1\n"})
    details = p.BuiltinDetails(name)
    assert base_texts(details) == immediate
    assert plain_names(details.fAllBaseDetailsList) == complete


def test_one_of_two_typing_generic_bases_is_kept_after_the_others(project):
    p = project(BASES)
    details = p.Details("m.py", "Gen")
    assert [t for t, _ in details.fImmediateBaseList] == ["Protocol", "Generic"]
    complete = plain_names(details.fAllBaseDetailsList)
    assert len(complete) == 2 and complete[0] in ("Protocol|0|", "Generic|0|")
    assert complete[1] == "object|0|"
    assert details.fAllBaseDetailsList[0].fIsTypingGenericName


@pytest.mark.parametrize("name, text", [
    ("List|0|", "list[T]"), ("Dict|0|", "dict[KT,VT]"), ("Set|0|", "set[T]"),
    ("FrozenSet|0|", "frozenset[T_co]"), ("List|0|[int]", "list[int]"),
    ("Dict|0|[str,int]", "dict[str,int]"),
])
def test_typing_container_aliases_take_their_builtin_with_subscripts(project, name, text):
    p = project({"m.py": "x = 1\n"})
    details = lookup(p, typing_scope(p, name))
    assert [t for t, _ in details.fImmediateBaseList][:1] == [text]


def test_a_protocol_base_of_the_typing_stub(project):
    p = project({"m.py": "x = 1\n"})
    details = lookup(p, typing_scope(p, "SupportsIndex|0|"))
    assert base_texts(details) == [("Protocol", "Protocol|0|")]
    assert plain_names(details.fAllBaseDetailsList) == ["Protocol|0|", "object|0|"]
    assert details.fImmediateBaseList[0][1].fIsTypingGenericName


# ---------------------------------------------------------------------------
# Enumerations

ENUMS = {
    "m.py": """\
import enum
from enum import IntFlag, Flag
import myenum


class Color(enum.Enum):
    pass


class Shade(Color):
    pass


class Deeper(Shade):
    pass


class Perm(IntFlag):
    pass


class Fl(Flag):
    pass


class Num(enum.IntEnum):
    pass


class Fake(myenum.Enum):
    pass


class Outer:
    class Enum:
        pass


class Nested(Outer.Enum):
    pass


class Enumerated:
    pass


class Longer(Enumerated):
    pass


def func():
    pass
""",
    "myenum.py": "class Enum:\n    pass\n",
}


@pytest.mark.parametrize("name, is_enum", [
    ("Color", True), ("Shade", True), ("Deeper", True), ("Perm", True), ("Fl", True),
    ("Num", True),
    ("Fake", False),        # an Enum of another module
    ("Nested", False),      # a nested class named Enum
    ("Longer", False),      # a name that extends Enum
    ("Enumerated", False),
])
def test_enumeration_subclasses(project, name, is_enum):
    p = project(ENUMS)
    details = p.Details("m.py", name)
    assert p.fStore._IsEnumSubClass(details) is is_enum
    ctx = p.Ctx()
    try:
        got = p.fStore.GetClassDetailsIfEnumSubClass(p.Scope("m.py", name), ctx)
    finally:
        ctx.Done()
    assert got is (details if is_enum else None)


@pytest.mark.parametrize("name", ["Enum", "IntFlag"])
def test_the_enumeration_classes_themselves_are_not_subclasses(project, name):
    p = project(ENUMS)
    details = lookup(p, symrec.NormalizedScope(p.StubLoc("enum.pyi"), f"{name}|0|"))
    assert p.fStore._IsEnumSubClass(details) is (name == "IntFlag")   # IntFlag derives Flag


def test_a_function_is_no_enumeration(project):
    p = project(ENUMS)
    ctx = p.Ctx()
    try:
        assert p.fStore.GetClassDetailsIfEnumSubClass(p.Scope("m.py", "func"), ctx) is None
    finally:
        ctx.Done()


def test_no_enumerations_for_python_2(tmp_path):
    p = detailsproject.Project(str(tmp_path), ENUMS, version_triple=(2, 7, 18))
    try:
        ctx = p.Ctx()
        try:
            assert p.fStore.GetClassDetailsIfEnumSubClass(p.Scope("m.py", "Color"), ctx) is None
        finally:
            ctx.Done()
    finally:
        p.Destroy()


# ---------------------------------------------------------------------------
# Generics, their def lines and records

GENERICS = {
    "m.py": """\
class Box[T]:
    def get(self, x: T) -> T:
        pass

    @staticmethod
    def make(x: T) -> T:
        pass

    @classmethod
    def build(cls, x: T):
        pass

    def pick[V](self, x: V, y: W) -> V:
        pass


class Pair[K, V]:
    pass


class IntBox(Box[int]):
    pass


class Plain:
    pass


def ident[V](x: V, y: list[V]) -> V:
    pass


def loose(x: int) -> str:
    pass
""",
}

SELF = symrec.kSelfTypeVarName


def per_file(details, p, rel="m.py"):
    return details._GetSingleFileDetails(p.Loc(rel))


@pytest.mark.parametrize("name, ordered, declared, subscriptable", [
    ("Box", ["T"], True, True),
    ("Pair", ["K", "V"], True, True),
    ("Plain", [], False, False),
])
def test_class_type_variables(project, name, ordered, declared, subscriptable):
    p = project(GENERICS)
    details = p.Details("m.py", name)
    info = per_file(details, p)
    assert (info.fOrderedTypeVars, info.fHasDeclTypeParams) == (ordered, declared)
    assert details.GetOrderedTypeVars(p.Loc("m.py")) == ordered
    assert details.fIsSubscriptable == subscriptable and not details.fIsTypingGenericName


@pytest.mark.parametrize("name, ordered, declared, flags", [
    ("Box.get", [SELF], False, 1),            # T is bound by the class
    ("Box.make", [], False, 1 | 4),           # a builtin static method has no Self
    ("Box.build", [SELF], False, 1 | 2),
    ("Box.pick", [SELF, "V"], True, 1),       # W is no type variable
    ("ident", ["V"], True, 0),                # the return hint is not read
    ("loose", [], False, 0),
])
def test_callable_type_variables_and_flags(project, name, ordered, declared, flags):
    p = project(GENERICS)
    details = p.Details("m.py", name)
    assert type(details) is deduceddetails.CCallableDetails
    info = per_file(details, p)
    assert (info.fOrderedTypeVars, info.fHasDeclTypeParams) == (ordered, declared)
    assert details.fMethodFlags == flags
    parent = details.fParentDetails
    if "." in name:
        assert parent is p.Details("m.py", "Box")
    else:
        assert parent is None


def test_a_specialized_base_and_its_details(project):
    p = project(GENERICS)
    (text, base), = p.Details("m.py", "IntBox").fImmediateBaseList
    assert text == "Box[int]"
    assert (base.fDefinedScopeName, base.fNoSubscriptsDefinedScopeName) == ("Box|0|[int]",
                                                                           "Box|0|")
    box = p.Details("m.py", "Box")
    assert (base.fIsTypingGenericName, base.fIsSubscriptable) == (box.fIsTypingGenericName,
                                                                 box.fIsSubscriptable)
    bindings = base.GetTypeVarSubstitionDict(p.Loc("m.py"), None)
    assert {k: v.name for k, v in bindings.items()} == {"T": "int"}
    assert plain_names(p.Details("m.py", "IntBox").fAllBaseDetailsList) == ["Box|0|",
                                                                          "object|0|"]


@pytest.mark.parametrize("parent, name, cls, flags", [
    ("", "Box", deduceddetails.CClassDetails, 0),
    ("Box|0|", "get", deduceddetails.CCallableDetails, 1),
    ("Box|0|", "make", deduceddetails.CCallableDetails, 5),
    ("", "ident", deduceddetails.CCallableDetails, 0),
])
def test_def_line_details_share_the_infos(project, parent, name, cls, flags):
    p = project(GENERICS)
    of = p.Details("m.py", (parent.replace("|0|", "") + "." if parent else "") + name)
    assert isinstance(of, cls)
    line_scope = symrec.Scope(p.Loc("m.py"), parent).ChildDefLineScope(name)
    line = lookup(p, line_scope)
    assert type(line) is deduceddetails.CDefLineDetails
    assert line.fPrimarySingle == of.fPrimarySingle and line.fParentDetails is of.fParentDetails
    assert [id(i) for i in line._fSingleFileDetailsDict.values()] == [
        id(i) for i in of._fSingleFileDetailsDict.values()]
    assert line.fMethodFlags == flags and line.fFinalized
    ctx = p.Ctx()
    try:
        rec = line.GetDefLineScopeRec(ctx)
        assert rec is not None and rec is line.GetDefLineScopeRec(ctx)
    finally:
        ctx.Done()


def test_def_line_type_parameters_are_in_its_record(project):
    p = project(GENERICS)
    line = lookup(p, symrec.Scope(p.Loc("m.py"), "").ChildDefLineScope("Pair"))
    ctx = p.Ctx()
    try:
        rec = line.GetDefLineScopeRec(ctx)
    finally:
        ctx.Done()
    assert rec.GetInfoBytes("K") is not None and rec.GetInfoBytes("V") is not None


def test_a_def_line_of_nothing_has_no_details(project):
    p = project(GENERICS)
    assert lookup(p, symrec.Scope(p.Loc("m.py"), "").ChildDefLineScope("missing")) is None


# ---------------------------------------------------------------------------
# Type aliases

ALIASES = {
    "m.py": """\
type X = int
type Pair[K, V] = tuple[K, V]
Y = X
Z = list[int]


class Plain:
    pass
""",
}


def alias(p, name, ctx=None):
    own = ctx is None
    ctx = ctx or p.Ctx()
    try:
        return p.fStore.GetTypeAliasDetailsForName(
            symrec.FullyScopedName(p.Loc("m.py"), "", name, False), ctx)
    finally:
        if own:
            ctx.Done()


@pytest.mark.parametrize("name, definition, ordered", [
    ("X", "int", []),
    ("Pair", "tuple[K, V]", ["K", "V"]),     # from the declaration
    ("Y", "int", []),                        # X's entry under Y's name
])
def test_alias_details(project, name, definition, ordered):
    p = project(ALIASES)
    details = alias(p, name)
    assert type(details) is deduceddetails.CTypeAliasDetails
    top = symrec.Scope(p.Loc("m.py"), "")
    assert details.fScopedNameDefined.name == name and details.fScopedNameDefined.scope == top
    assert details.fDefinedScope == top.ChildTypeAliasScope(name)
    assert details.fDefinition.replace(" ", "") == definition.replace(" ", "")
    assert details.GetOrderedTypeVars(p.Loc("m.py")) == ordered
    assert not per_file(details, p).fHasDeclTypeParams
    assert details.fParentDetails is None and details.fFinalized


@pytest.mark.parametrize("name", ["Z", "Plain", "nothing"])
def test_names_bound_to_no_alias(project, name):
    p = project(ALIASES)
    assert alias(p, name) is None


def test_alias_answers_are_cached_unless_the_cache_is_ignored(project):
    p = project(ALIASES)
    first = alias(p, "X")
    assert alias(p, "X") is first
    ctx = p.Ctx()
    ctx.fIgnoreCache = True
    try:
        again = alias(p, "X", ctx)
    finally:
        ctx.Done()
    assert again is not first and alias(p, "X") is again
    assert alias(p, "Z") is None and alias(p, "Z") is None


def test_an_alias_single_leads_to_its_details(project):
    p = project(ALIASES)
    single, = [s for s in p.Resolve("m.py", "", "X") if s.kind == symrec.kGenericTypeAliasKind]
    ctx = p.Ctx()
    try:
        details = p.fStore.GetDetails(single, ctx)
        assert details is p.fStore.GetTypeAliasDetails(single, ctx)
        assert details.GetTypeAliasScopeRec(ctx) is not None
    finally:
        ctx.Done()
    assert type(details) is deduceddetails.CTypeAliasDetails and details.fDefinition == "int"


# ---------------------------------------------------------------------------
# Literal forms

def literal(p, subscripts):
    return lookup(p, typing_scope(p, "Literal|0|" + subscripts))


def prefixed(p, text, scope_name, rel="m.py"):
    return symrec.PrefixExprWithLocationAndScope(text, p.Loc(rel), scope_name)


@pytest.mark.parametrize("subscripts, bools, others, classes, base", [
    ("[True,1]", {True}, {1}, ["bool|0|", "int|0|"], ("int", "int|0|")),
    ("[False,0]", {False}, {0}, ["bool|0|", "int|0|"], ("int", "int|0|")),
    ("['a',b'b']", None, {"a", b"b"}, ["str|0|", "bytes|0|"], OBJ),
    ("[-1]", None, {-1}, ["int|0|"], ("int", "int|0|")),
    ("[1.5]", None, {1.5}, [], OBJ),                 # a float adds no class
    ("[]", None, None, [], OBJ),
    ("", None, None, [], OBJ),
    ("[f'x']", None, None, [], OBJ),                 # not one constant: no value
])
def test_literal_values_classes_and_base(project, subscripts, bools, others, classes, base):
    p = project({"m.py": "x = 1\n"})
    details = literal(p, subscripts)
    assert type(details) is deduceddetails.CSpecialFormDetails
    assert details.fSpecialFormName == "Literal"
    assert details.fBoolConstValues == (None if bools is None else frozenset(bools))
    assert details.fNonBoolConstValues == (None if others is None else frozenset(others))
    assert plain_names(details.fTypeOfDetailsList) == classes
    assert base_texts(details) == [base]


def test_the_value_list_keeps_order_and_repeats(project):
    p = project({"m.py": "x = 1\n"})
    ctx = p.Ctx()
    try:
        values = p.fStore._GetLiteralValueListFromSpecialForm(
            typing_scope(p, "Literal|0|[True,1,1,False,'a']"), ctx)
    finally:
        ctx.Done()
    assert [(type(v), v) for v in values] == [(bool, True), (int, 1), (int, 1), (bool, False),
                                              (str, "a")]
    # the details hold them as sets: true beside 1, false beside 0, the booleans first
    details = literal(p, "[True,1,1]")
    assert [(type(v), v) for v in details.GetAllConstValues()] == [(bool, True), (int, 1)]


def test_literal_none_is_classed_by_the_none_class(project):
    p = project({"m.py": "x = 1\n"})
    details = literal(p, "[None]")
    assert details.fNonBoolConstValues == frozenset({None})
    (cls,) = details.fTypeOfDetailsList
    assert cls.fNoSubscriptsDefinedScopeName.startswith("None")
    assert base_texts(details) == [("None", cls.fNoSubscriptsDefinedScopeName)]


def test_a_literal_that_names_no_constant_writes_a_debug_line(project, capfd):
    p = project({"m.py": "x = 1\n"})
    literal(p, "[1+2]")
    assert "SyntaxError in GetMatchingLiterals(): " in capfd.readouterr().out


LITERAL_SOURCES = {
    "m.py": """\
import enum
from typing import Literal

A = Literal[1, 2]


class Color(enum.Enum):
    RED = 1


class Plain:
    RED = 1
""",
}


def test_enumeration_members_are_values_of_their_class(project):
    p = project(LITERAL_SOURCES)
    member = prefixed(p, "RED", "Color|0|")
    details = literal(p, f"[{member}]")
    (value,) = details.fNonBoolConstValues
    assert (value.scope, value.name) == (p.Scope("m.py", "Color"), "RED")
    assert details.fTypeOfDetailsList == [p.Details("m.py", "Color")]
    assert base_texts(details) == [("Color", "Color|0|")]


def test_a_member_of_a_class_that_is_no_enumeration_is_no_value(project):
    p = project(LITERAL_SOURCES)
    details = literal(p, f"[{prefixed(p, 'RED', 'Plain|0|')}]")
    assert (details.fBoolConstValues, details.fNonBoolConstValues) == (None, None)


def test_a_nested_literal_gives_its_values_first(project):
    p = project(LITERAL_SOURCES)
    details = literal(p, f"[{prefixed(p, 'A', '')},3]")
    assert details.fNonBoolConstValues == frozenset({1, 2, 3})
    assert base_texts(details) == [("int", "int|0|")]


def test_other_special_forms_have_ordinary_bases(project):
    p = project({"m.py": "x = 1\n"})
    details = lookup(p, typing_scope(p, "Optional|0|[int]"))
    assert type(details) is deduceddetails.CSpecialFormDetails
    assert details.fSpecialFormName == "Optional"
    assert (details.fBoolConstValues, details.fNonBoolConstValues) == (None, None)
    assert base_texts(details) == [OBJ]


# ---------------------------------------------------------------------------
# Method flags over a source and its stub

FLAGS = {
    "m.py": """\
class K:
    def plain(self):
        pass

    @classmethod
    def cm(cls):
        pass

    @staticmethod
    def sm():
        pass

    @property
    def prop(self):
        pass

    def both(self):
        pass

    def mixed(self):
        pass

""",
    "shadow.py": """\
def staticmethod(f):
    return f


class Shadow:
    @staticmethod
    def fake():
        pass
""",
    "m.pyi": """\
class K:
    def plain(self): ...
    @classmethod
    def cm(cls): ...
    @staticmethod
    def sm(): ...
    @property
    def prop(self): ...
    @staticmethod
    def both(self): ...
    @classmethod
    def mixed(self): ...
""",
}


@pytest.mark.parametrize("name, flags", [
    ("K.plain", 1),
    ("K.cm", 1 | 2),
    ("K.sm", 1 | 4),
    ("K.prop", 1),          # a property getter gets no flag of its own here
    ("K.both", 1 | 4),      # the stub's decorator counts
])
def test_method_flags(project, name, flags):
    p = project(FLAGS)
    details = p.Details("m.py", name)
    assert details.fMethodFlags == flags
    assert len(details._fSingleFileDetailsDict) == 2


def test_a_decorator_that_is_not_the_builtin_adds_no_flag(project):
    p = project(FLAGS)
    assert p.Details("shadow.py", "Shadow.fake").fMethodFlags == 1


def test_flags_of_each_file_add_up(project):
    p = project({"m.py": "class K:\n    @staticmethod\n    def f():\n        pass\n",
                 "m.pyi": "class K:\n    @classmethod\n    def f(cls): ...\n"})
    assert p.Details("m.py", "K.f").fMethodFlags == 1 | 2 | 4


# ---------------------------------------------------------------------------
# Instance details

INSTANCES = {"m.py": "class C:\n    pass\n\n\ndef f():\n    pass\n"}


def for_instance(p, arg):
    ctx = p.Ctx()
    try:
        return p.fStore.GetDetailsForInstance(arg, ctx)
    finally:
        ctx.Done()


def test_instance_details(project):
    p = project(INSTANCES)
    c = p.Details("m.py", "C")
    top = symrec.Scope(p.Loc("m.py"), "")
    inst = symrec.CreateSingleResolvedForInstance(c.fDefinedScope)
    assert for_instance(p, c.fDefinedScope.InstanceForClass()) is c
    assert for_instance(p, inst) is c
    assert for_instance(p, frozenset({inst})) is c
    assert for_instance(p, {inst, symrec.SingleResolvedInfoWithScope(b":df|0|()", top)}) is c
    assert for_instance(p, top) is None
    assert for_instance(p, [inst]) is None
    assert for_instance(p, set()) is None
    assert for_instance(p, p.Scope("m.py", "f")) is None


def test_a_class_scope_is_no_value_scope(project):
    p = project(INSTANCES)
    with pytest.raises(AssertionError):
        for_instance(p, p.Scope("m.py", "C"))


def test_a_typed_literal_has_the_details_of_its_class(project):
    p = project({"m.py": "n = 1\n"})
    single, = [s for s in p.Resolve("m.py", "", "n") if s.IsLiteral()]
    assert for_instance(p, single) is p.BuiltinDetails("int")


def test_a_class_value_has_the_details_of_type_of_it(project):
    p = project(INSTANCES)
    c = p.Details("m.py", "C")
    details = for_instance(p, symrec.CreateSingleResolvedForClass(c.fDefinedScope))
    assert details is not c
    assert details.fNoSubscriptsDefinedScopeName == "Type|0|"
    assert details.fDefinedScopeName.startswith("Type|0|[") and "C" in details.fDefinedScopeName


def test_instance_details_sets(project):
    p = project(INSTANCES)
    c = p.Details("m.py", "C")
    inst = symrec.CreateSingleResolvedForInstance(c.fDefinedScope)
    top = symrec.Scope(p.Loc("m.py"), "")
    ctx = p.Ctx()
    try:
        got = p.fStore.GetDetailsSetForInstances(
            {inst, symrec.SingleResolvedInfoWithScope(b":df|0|()", top)}, ctx)
        assert got == {c}
        assert p.fStore.GetDetailsSetForInstances(set(), ctx) == set()
    finally:
        ctx.Done()


@pytest.mark.parametrize("url, first", [("m.pyi", 0), ("m.py", 1)])
def test_stub_singles_sort_first(project, url, first):
    p = project({"m.py": "class C:\n    pass\n", "m.pyi": "class C: ...\n"})
    single = symrec.SingleResolvedInfoWithScope(b":cC|0|()", symrec.Scope(p.Loc(url), ""))
    assert p.fStore._PreferPyiKeyFunc(single) == (first, single)


# ---------------------------------------------------------------------------
# Statistics, the kind hint and the cache

STATS = {"m.py": "class C:\n    def m(self):\n        pass\n\n\ndef f():\n    pass\n"}


@pytest.fixture
def stats():
    counts = {}
    deduceddetails._DbgSetDetailsStats(counts)
    yield counts
    deduceddetails._DbgSetDetailsStats(None)


@pytest.mark.parametrize("name, hint, counted, cls", [
    ("f", symrec.kFunctionKind, {("details-create", "hint-fast"): 1},
     deduceddetails.CCallableDetails),
    ("C.m", symrec.kUnboundMethodKind, {("details-create", "hint-fast"): 1},
     deduceddetails.CCallableDetails),
    ("C", symrec.kMethodKind, {("details-create", "hint-fallback"): 1},
     deduceddetails.CClassDetails),
    ("f", 0, {}, deduceddetails.CCallableDetails),
    ("C", symrec.kClassKind, {}, deduceddetails.CClassDetails),
])
def test_statistics_of_kind_hints(project, stats, name, hint, counted, cls):
    p = project(STATS)
    ctx = p.Ctx()
    try:
        details = p.fStore._GetDetailsForScope(p.Scope("m.py", name), ctx, hint)
    finally:
        ctx.Done()
    assert type(details) is cls
    assert {k: v for k, v in stats.items() if k[0] == "details-create"} == counted


def test_statistics_stop_when_removed(project, stats):
    p = project(STATS)
    deduceddetails._DbgSetDetailsStats(None)
    ctx = p.Ctx()
    try:
        p.fStore._GetDetailsForScope(p.Scope("m.py", "f"), ctx, symrec.kFunctionKind)
    finally:
        ctx.Done()
    assert stats == {}


def test_the_cache_hands_out_one_object_unless_ignored(project):
    p = project(STATS)
    first = p.Details("m.py", "C")
    assert p.Details("m.py", "C") is first
    ctx = p.Ctx()
    ctx.fIgnoreCache = True
    try:
        again = p.Details("m.py", "C", ctx)
        third = p.Details("m.py", "C", ctx)
    finally:
        ctx.Done()
    assert again is not first and third is not again
    assert p.Details("m.py", "C") is third


def test_class_and_callable_getters_filter_one_cached_object(project):
    p = project(STATS)
    scope = p.Scope("m.py", "f")
    ctx = p.Ctx()
    try:
        assert p.fStore.GetClassDetails(scope, ctx) is None
        callable_details = p.fStore.GetCallableDetails(scope, ctx)
        assert p.fStore.GetDetails(scope, ctx) is callable_details
    finally:
        ctx.Done()
    assert type(callable_details) is deduceddetails.CCallableDetails


def test_details_set_of_a_result(project):
    p = project(STATS)
    ctx = p.Ctx()
    try:
        result = p.fEngine.ResolveToResult(symrec.FullyScopedName(p.Loc("m.py"), "", "C", False),
                                           ctx=ctx)
        assert p.fStore.GetDetailsSet(result, ctx) == {p.Details("m.py", "C")}
    finally:
        ctx.Done()


# ---------------------------------------------------------------------------
# Bounds: cycles, deadlines, lookups during filling

CYCLE = {
    "a.py": "from b import B\n\n\nclass A(B):\n    pass\n",
    "b.py": "from a import A\n\n\nclass B(A):\n    pass\n",
}


@pytest.mark.parametrize("first, second", [("a", "b"), ("b", "a")])
def test_classes_that_are_their_own_base(project, first, second):
    p = project(CYCLE)
    one = p.Details(f"{first}.py", first.upper())
    two = p.Details(f"{second}.py", second.upper())
    # the first gets the second, then the second's bases that are not the first
    assert base_texts(one) == [(second.upper(), f"{second.upper()}|0|")]
    assert plain_names(one.fAllBaseDetailsList) == [f"{second.upper()}|0|", "object|0|"]
    # the second, made while the first was filled, met the first with an empty
    # complete list
    assert one.fImmediateBaseList[0][1] is two
    assert base_texts(two) == [(first.upper(), f"{first.upper()}|0|")]
    assert two.fImmediateBaseList[0][1] is one
    assert plain_names(two.fAllBaseDetailsList) == [f"{first.upper()}|0|", "object|0|"]


def test_a_class_that_is_its_own_base_directly(project):
    p = project({"m.py": "class A(A):\n    pass\n"})
    details = p.Details("m.py", "A")
    assert base_texts(details) == [("A", "A|0|")]
    assert details.fImmediateBaseList[0][1] is details
    assert plain_names(details.fAllBaseDetailsList) == ["object|0|"]


def test_a_deadline_already_past(project):
    p = project({"m.py": "class A:\n    pass\nclass B(A):\n    pass\n"})
    scope = p.Scope("m.py", "B")
    ctx = p.fEngine.NewContext(end_time=1.0)
    try:
        details = p.fStore.GetDetails(scope, ctx)
        assert ctx.fIncomplete and ctx.fReasonIncomplete == "out-of-time"
    finally:
        ctx.Done()
    assert details is None or isinstance(details, deduceddetails.CClassDetails)
    assert cached(p, scope) is None
    later = p.Details("m.py", "B")
    assert later is not details and base_texts(later) == [("A", "A|0|")]


def test_a_class_looked_up_while_filled_is_the_same_object(project):
    p = project(GENERICS)
    scope = p.Scope("m.py", "IntBox")
    seen = []

    def inside(ctx):
        if not seen:
            found = p.fStore.GetDetails(scope, ctx)
            seen.append((found, list(found.fImmediateBaseList), list(found.fAllBaseDetailsList)))
    p.fTyping.on_subscripts = inside
    details = p.Details("m.py", "IntBox")
    p.fTyping.on_subscripts = None
    (found, immediate, complete), = seen
    assert found is details and (immediate, complete) == ([], [])


def test_a_class_whose_filling_fails_is_not_handed_out_later(project):
    p = project(GENERICS)
    scope = p.Scope("m.py", "IntBox")

    def fail(ctx):
        raise KeyError("filling")
    p.fTyping.on_subscripts = fail
    with pytest.raises(KeyError, match="filling"):
        p.Details("m.py", "IntBox")
    p.fTyping.on_subscripts = None
    assert cached(p, scope) is None
    details = p.Details("m.py", "IntBox")
    assert [t for t, _ in details.fImmediateBaseList][:1] == ["Box[int]"]


def test_creating_a_class_sets_the_whole_expression(project):
    p = project(BASES)
    scope = p.Scope("m.py", "K")
    ctx = p.Ctx()
    try:
        singles = p.fTyping._FindAllClsOrDefSingles(scope, symrec.kClassKind, ctx)
        p.fStore._CreateClassDetails(scope, singles, ctx)
        assert (ctx.fWholeExpr.scope, ctx.fWholeExpr.name) == (symrec.Scope(p.Loc("m.py"), ""),
                                                               "K|0|")
    finally:
        ctx.Done()


def test_a_set_is_answered_from_its_stub_single(project):
    p = project({"m.py": "class A:\n    pass\n", "m.pyi": "class A: ...\n",
                 "n.py": "class Z:\n    pass\n"})
    # The resolution keeps the source's class alone: the stub's record is made here.
    stub_a = symrec.SingleResolvedInfo(b":cA|0|()", p.Loc("m.pyi"), "", None)
    z, = p.Resolve("n.py", "", "Z")
    ctx = p.Ctx()
    try:
        given = frozenset({z, stub_a})
        details = p.fStore.GetDetails(given, ctx)
        assert given == frozenset({z, stub_a})
        both = p.fStore.GetDetailsSet({z, stub_a}, ctx)
    finally:
        ctx.Done()
    assert details.fDefinedScope == symrec.Scope(stub_a.loc, "A|0|")
    # both files define the class; the primary single is the source's
    assert details.fPrimarySingle.loc == p.Loc("m.py")
    assert len(details._fSingleFileDetailsDict) == 2
    assert both == {details, p.Details("n.py", "Z")}


def test_a_set_tries_the_none_class_last(project):
    p = project({"m.py": "def f():\n    pass\n"})
    top = symrec.Scope(p.Loc("m.py"), "")
    none_inst = symrec.CreateSingleResolvedForInstance(
        symrec.Scope(p.fLocCache.GetBuiltinLoc(), "None|0|"))
    no_details = symrec.SingleResolvedInfoWithScope(b":iint|0|", top)
    ctx = p.Ctx()
    try:
        details = p.fStore.GetDetails({none_inst, no_details}, ctx)
    finally:
        ctx.Done()
    assert type(details) is deduceddetails.CClassDetails
    assert details.fNoSubscriptsDefinedScopeName == "None|0|"


# ---------------------------------------------------------------------------
# A step one source of the store reaches in another through the table refuses what
# that step's Python form refuses, with the form's message.

class ListLike(list):
    pass


def filling_with_a_parent_that_is_no_details(p, ctx):
    # the def record first: its per-file step is the first to meet the parent
    cls, = p.fTyping._FindAllClsOrDefSingles(p.Scope("m.py", "C"), ord("c"), ctx)
    func = symrec.SingleResolvedInfo(b":dC|0|()", p.Loc("m.py"), "", None)
    details = deduceddetails.CClassDetails(p.Scope("m.py", "C"), cls, "parent", p.fStore)
    p.fStore._InitializeClassDetails(details, p.Scope("m.py", "C"), [func, cls], ctx)


def literal_base_of_a_class_list_of_a_list_subclass(p, ctx):
    scope = symrec.Scope(p.fLocCache.GetTypingLoc(), "Literal|0|[1]")
    single = symrec.CreateSingleResolvedForClass(scope.Unspecialized())
    form = deduceddetails.CSpecialFormDetails(scope, single, None, p.fStore)
    form._SetConstValuesAndTypes([1], ListLike())
    p.fStore._FindEffectiveLiteralBaseList(form, ctx)


@pytest.mark.parametrize("step, argument", [
    (filling_with_a_parent_that_is_no_details, "parent_details"),
    (literal_base_of_a_class_list_of_a_list_subclass, "details_list"),
])
def test_a_step_reached_through_the_table_keeps_its_form_s_argument_errors(project, step,
                                                                           argument):
    p = project({"m.py": "class C:\n    pass\n"})
    ctx = p.Ctx()
    try:
        with pytest.raises(TypeError, match=f"^Argument '{argument}' has incorrect type"):
            step(p, ctx)
    finally:
        ctx.Done()
