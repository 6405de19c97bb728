"""pysource.deduceddetails: base discovery of the details store over scanned fixture
projects with builtins, typing and enum stubs of their own: base texts of one class
statement, immediate bases merged stub first, the complete base list, the common base,
the builtin `object` rules, classes that are their own bases.  The store is the
test-only module's double of the real one (deduceddetails_support), whose lookup
creates and fills class details through the store's own steps."""
import pytest

import _deduceiter_probe as probe
from deduceddetails_support import OBJECT, Store, class_singles, hand_made, immediate, where
from pysource import deduceddetails as dd, symrec
from zirkbase import location


@pytest.fixture
def project(scanned, generous_inference_budget):
    from deduceddetails_support import Projects
    projects = Projects(scanned)
    yield projects.Make
    projects.Destroy()




# ---------------------------------------------------------------------------
# Base texts of one class statement.

@pytest.mark.parametrize("ibytes, texts", [
    (b":cC|0|(A, B)", ["A", "B"]),
    (b":cC|0|(A, metaclass=M)", ["A", "metaclass=M"]),   # the keyword is dropped later
    (b":cC|0|(Base[K, V], mod.Other)", ["Base[K, V]", "mod.Other"]),
    (b":cC|0|(  A ,  )", ["A"]),                          # empty parts dropped
    (b":cC|0|()", []),
    (b":cC|0|(   )", []),
    (b":dC|0|", []),                                      # not a class
    (b":iC", []),
])
def test_base_texts_of_one_class_statement(project, ibytes, texts):
    p = project({"m.py": ""})
    single = symrec.SingleResolvedInfo(ibytes, p.loc("m.py"), "", None)
    with p.ctx() as ctx:
        assert p.store._GetBaseNameList(single, ctx) == texts


def test_base_texts_of_a_statement_naming_none_come_from_the_first_class_record(project):
    p = project({"m.py": "class C(A, B):\n    pass\n", "m.pyi": "class C(B): ...\n"})
    bare = symrec.SingleResolvedInfo(b":cC|0|", p.loc("m.pyi"), "", None)
    with p.ctx() as ctx:
        assert p.store._GetBaseNameList(bare, ctx) == ["A", "B"]    # primary file first
    lone = project({"m.py": "x = 1\n"})
    none = symrec.SingleResolvedInfo(b":cC|0|", lone.loc("m.py"), "", None)
    with lone.ctx() as ctx:
        assert lone.store._GetBaseNameList(none, ctx) == []


def test_base_texts_from_a_given_unpacked_info(project):
    p = project({"m.py": ""})
    single = symrec.SingleResolvedInfo(b":cC|0|(A)", p.loc("m.py"), "", None)
    unpacked = symrec.UnpackClassInfo(b":cC|0|(X, Y)")
    with p.ctx() as ctx:
        assert p.store._GetBaseNameList(single, ctx, unpacked) == ["X", "Y"]
        assert p.store._GetBaseNameList(single, ctx, unpacked=None) == ["A"]
        with pytest.raises(TypeError):
            p.store._GetBaseNameList(single, ctx, "(X)")
        with pytest.raises(TypeError):
            p.store._GetBaseNameList("C", ctx)


# ---------------------------------------------------------------------------
# Immediate bases, merged over the stub and the source.

SOURCE = """\
class A:
    pass
class Other:
    pass
class B(A):
    pass
class Kw(A, metaclass=type):
    pass
class Both(A):
    pass
class SrcOnly(A):
    pass
class Lost(Missing):
    pass
class Half(A, Missing):
    pass
class Obj(object, A):
    pass
class OnlyObj(object):
    pass
class Plain:
    pass
class Twice(A, A):
    pass
"""
STUB = """\
class A: ...
class Other: ...
class Both(A): ...
class SrcOnly(Other): ...
class Lost(Missing): ...
class OnlyObj(object): ...
"""
# The resolution keeps the source's class of a name defined in both files: a base
# names the source's details.
A_SOURCE = ("A|0|", "m.py")


@pytest.mark.parametrize("name, expected", [
    ("Plain", [("object", OBJECT)]),
    ("B", [("A", A_SOURCE)]),
    ("Kw", [("A", A_SOURCE)]),                                 # metaclass=... is no base
    ("Both", [("A", A_SOURCE)]),
    ("SrcOnly", [("Other", ("Other|0|", "m.py")), ("A", A_SOURCE)]),  # stub first
    ("Lost", [("Missing", None), ("Missing", None), ("object", OBJECT)]),
    ("Half", [("A", A_SOURCE), ("Missing", None)]),            # no object once one resolves
    ("Obj", [("A", A_SOURCE)]),                                # object among others goes
    ("OnlyObj", [("object", OBJECT)]),                         # object alone stays, once
    ("Twice", [("A", A_SOURCE)]),
])
def test_immediate_bases(project, name, expected):
    p = project({"m.py": SOURCE, "m.pyi": STUB})
    assert immediate(p.details(name)) == expected


def test_the_builtin_object_has_no_bases(project):
    p = project({"m.py": ""})
    builtins = p.loc_cache.GetBuiltinLoc()
    with p.ctx() as ctx:
        obj = p.store.GetDetails(symrec.Scope(builtins, "object|0|"), ctx)
    assert (obj.fImmediateBaseList, obj.fAllBaseDetailsList) == ([], [])
    assert p.store._IsBuiltinObjectClass(obj)


def test_object_named_outside_the_builtins_is_a_class_like_any_other(project):
    p = project({"m.py": "class object:\n    pass\nclass C(object):\n    pass\n"})
    mine = p.details("object")
    assert not p.store._IsBuiltinObjectClass(mine)
    assert immediate(mine) == [("object", OBJECT)]
    assert immediate(p.details("C")) == [("object", ("object|0|", "m.py"))]
    assert [where(d) for d in p.details("C").fAllBaseDetailsList] == [("object|0|", "m.py"), OBJECT]


@pytest.mark.parametrize("value", [None, 1, "object|0|"])
def test_what_is_not_details_is_not_the_builtin_object(project, value):
    p = project({"m.py": ""})
    if value is None:
        assert not p.store._IsBuiltinObjectClass(value)
    else:
        with pytest.raises(AttributeError):
            p.store._IsBuiltinObjectClass(value)


def test_a_literal_form_takes_the_literal_base_finder_alone(project):
    p = project({"m.py": ""})
    scope = symrec.Scope(p.loc_cache.GetTypingLoc(), "Literal|0|[1]")
    single = symrec.CreateSingleResolvedForClass(scope.Unspecialized())
    form = dd.CSpecialFormDetails(scope, single, None, p.store)
    found = []

    class LiteralStore(Store):
        def _FindEffectiveLiteralBaseList(self, details, ctx):
            found.append(details)
            return ["the literal bases"]

    with p.OtherStore(LiteralStore) as s:
        assert form.fSpecialFormName == "Literal"
        with p.ctx() as ctx:
            assert s._FindImmediateBaseList(form, [single], ctx) == ["the literal bases"]
        assert found == [form]


# ---------------------------------------------------------------------------
# Subscripted bases: typing containers, the class's own type variables.

@pytest.mark.parametrize("scope_name, expected", [
    ("List|0|", "list[T]"),
    ("List|0|[int]", "list[int]"),
    ("Dict|0|", "dict[KT,VT]"),
    ("Dict|0|[str, int]", "dict[str,int]"),      # as the scope name keeps them
    ("Set|0|", "set[T]"),
    ("FrozenSet|0|", "frozenset[T_co]"),
    ("Tuple|0|", "tuple"),                    # not one of the four containers
])
def test_typing_containers_give_their_builtin_base_the_class_subscripts(project, scope_name,
                                                                        expected):
    p = project({"m.py": ""})
    typing_loc = p.loc_cache.GetTypingLoc()
    scope = symrec.Scope(typing_loc, scope_name)
    single = class_singles(p.folder, scope)[0]
    if scope_name == "Tuple|0|":
        # The special form Tuple is the builtins' tuple, whose stub names no base.
        assert (single.GetDefinedScopeName(), single.loc) == ("tuple|0|",
                                                              p.loc_cache.GetBuiltinLoc())
        expected = "object"
    details = dd.CClassDetails(scope, single, None, p.store)
    details._AddSingleFileDetails(dd._CSingleFileTypeVarInfo(typing_loc, [], False, None, None))
    with p.ctx() as ctx:
        bases = p.store._FindImmediateBaseList(details, [single], ctx)
    assert bases[0][0] == expected


def test_a_container_name_outside_the_typing_module_keeps_its_base_text(project):
    p = project({"m.py": "class List(list):\n    pass\n"})
    assert immediate(p.details("List")) == [("list", ("list|0|", "builtins.pyi"))]


GENERIC = """\
class Base:
    pass
class Box(Base[T]):
    pass
class Pair(Base[K, V]):
    pass
class Mixed(Base[T, int]):
    pass
"""


@pytest.mark.parametrize("name, subscripts, text", [
    ("Box", None, "Base"),                    # its own unbound variable: taken unspecialized
    ("Box", "[int]", "Base[int]"),            # bound: the value replaces it
    ("Pair", "[str, bytes]", "Base[str,bytes]"),   # rejoined without spaces
    ("Mixed", None, "Base[T,int]"),           # not every subscript is a type variable
])
def test_a_base_subscripted_with_the_class_type_variables(project, name, subscripts, text):
    names = {"Box": ["T"], "Pair": ["K", "V"], "Mixed": ["T"]}[name]
    p = project({"m.py": GENERIC}, typevars={"T", "K", "V"})
    plain = p.scope(name)
    scope = plain if subscripts is None else symrec.Scope(plain.loc, plain.name + subscripts)
    single = p.singles(name)[0]
    details = dd.CClassDetails(scope, single, None, p.store)
    details._AddSingleFileDetails(dd._CSingleFileTypeVarInfo(
        single.loc, names, True, None, subscripts))
    with p.ctx() as ctx:
        bases = p.store._FindImmediateBaseList(details, [single], ctx)
    assert bases[0][0] == text
    trailer, own, read_in = p.store._fTypingSupportImpl.unbound_asked[-1]
    assert own == {name} and read_in == symrec.Scope(plain.loc, "")


def test_immediate_bases_refuse_what_cannot_be_ordered(project):
    p = project({"m.py": "class C:\n    pass\n"})
    details = dd.CClassDetails(p.scope("C"), p.singles("C")[0], None, p.store)
    with p.ctx() as ctx:
        with pytest.raises(TypeError):
            p.store._FindImmediateBaseList(details, None, ctx)
        with pytest.raises(TypeError):
            p.store._FindImmediateBaseList(details, [], "ctx")
        with pytest.raises(TypeError):
            p.store._FindImmediateBaseList("details", [], ctx)


@pytest.mark.parametrize("call", [
    lambda p, c, single: p.store._FindImmediateBaseList(p.details("C"), [single], c),
    lambda p, c, single: p.store._FindAllBasesFromDetails(p.details("C"), [single], c),
    lambda p, c, single: p.store._GetBuiltinObjectDetails(c),
    lambda p, c, single: p.store._GetCommonBaseDetails([p.details("C"), p.details("C")], c),
    lambda p, c, single: p.store._InitializeClassDetails(
        dd.CClassDetails(p.scope("C"), single, None, p.store), p.scope("C"), [single], c),
    lambda p, c, single: p.store._CreateClassDetails(p.scope("C"), [single], c),
    lambda p, c, single: probe.single_immediate_base(
        p.store, symrec.FullyScopedName(p.loc("m.py"), "", "C", False), c),
])
@pytest.mark.parametrize("ctx", [None, "ctx"])
def test_operations_refuse_what_is_not_a_context(project, call, ctx):
    p = project({"m.py": "class C:\n    pass\n"})
    with pytest.raises(TypeError):
        call(p, ctx, p.singles("C")[0])


# ---------------------------------------------------------------------------
# One base's resolution: what of its incompleteness reaches the caller.

@pytest.mark.parametrize("reason, passed", [
    ("recursive-inference", False),
    ("too-many-terms", False),
    ("missing-import-star", False),
    ("out-of-time", True),
    ("cannot-scan", True),
    ("unresolved-base-class", True),
    ("some-other-reason", True),
])
def test_one_base_keeps_three_reasons_to_itself(project, reason, passed):
    p = project({"m.py": "class A:\n    pass\n"})

    class Marking(Store):
        def GetDetails(self, arg, ctx):
            ctx.MarkAsIncomplete(reason)
            return super().GetDetails(arg, ctx)

    with p.OtherStore(Marking) as s:
        with p.ctx() as ctx:
            expr = symrec.FullyScopedName(p.loc("m.py"), "", "A", False)
            found = probe.single_immediate_base(s, expr, ctx)
            assert where(found) == ("A|0|", "m.py")
            assert bool(ctx.fIncomplete) is passed
            assert ctx.fReasonIncomplete == (reason if passed else None)


def test_one_base_releases_its_context_when_the_lookup_fails(project):
    p = project({"m.py": "class A:\n    pass\n"})
    seen = []

    class Failing(Store):
        def GetDetails(self, arg, ctx):
            seen.append(ctx)
            raise LookupError("no details")

    with p.OtherStore(Failing) as s:
        with p.ctx() as ctx:
            expr = symrec.FullyScopedName(p.loc("m.py"), "", "A", False)
            with pytest.raises(LookupError, match="no details"):
                probe.single_immediate_base(s, expr, ctx)
            assert seen and seen[0] is not ctx and seen[0].fParentCtx is None  # released


# ---------------------------------------------------------------------------
# The complete base list.

HIERARCHY = """\
class C:
    pass
class B1(C):
    pass
class B2(C):
    pass
class Diamond(B1, B2):
    pass
class Deep(Diamond):
    pass
class Gen(Generic):
    pass
class Proto(Protocol):
    pass
class Both(Gen, Proto, C):
    pass
class WithObj(object, C):
    pass
"""


@pytest.mark.parametrize("name, expected", [
    ("C", [OBJECT]),
    ("B1", [("C|0|", "m.py"), OBJECT]),
    ("Diamond", [("B1|0|", "m.py"), ("C|0|", "m.py"), ("B2|0|", "m.py"), OBJECT]),
    ("Deep", [("Diamond|0|", "m.py"), ("B1|0|", "m.py"), ("C|0|", "m.py"), ("B2|0|", "m.py"),
              OBJECT]),
    # one typing-generic base, after the others
    ("Both", [("Gen|0|", "m.py"), ("Proto|0|", "m.py"), ("C|0|", "m.py"),
              ("Generic|0|", "typing.pyi"), OBJECT]),
    ("WithObj", [("C|0|", "m.py"), OBJECT]),
])
def test_complete_base_list(project, name, expected):
    p = project({"m.py": "from typing import Generic, Protocol\n" + HIERARCHY})
    assert [where(d) for d in p.details(name).fAllBaseDetailsList] == expected


def test_a_base_that_is_a_function_stands_as_itself(project):
    p = project({"m.py": "class A:\n    pass\ndef f():\n    pass\nclass C(f, A):\n    pass\n"})
    c = p.details("C")
    f = c.fImmediateBaseList[0][1]
    assert type(f) is dd.CCallableDetails and immediate(c)[1:] == [("A", ("A|0|", "m.py"))]
    assert [where(d) for d in c.fAllBaseDetailsList] == [("f|0|", "m.py"), ("A|0|", "m.py"),
                                                         OBJECT]


def test_complete_list_moves_object_to_the_end_once(project):
    p = project({"m.py": ""})
    with p.ctx() as ctx:
        obj = p.store.GetDetails(symrec.Scope(p.loc_cache.GetBuiltinLoc(), "object|0|"), ctx)
        x = hand_made(p, "X|0|", all_bases=[obj])
        y = hand_made(p, "Y|0|", all_bases=[])
        leaf = hand_made(p, "L|0|", [x, None, y])
        assert p.store._FindAllBasesFromDetails(leaf, None, ctx) == [x, y, obj]
        only = hand_made(p, "O|0|", [obj])
        assert p.store._FindAllBasesFromDetails(only, [], ctx) == [obj]
        # a list without object gets the builtin one resolved
        bare = hand_made(p, "B|0|", [y])
        assert p.store._FindAllBasesFromDetails(bare, [], ctx) == [y, obj]
        # the builtin object's own list is left as it is
        assert p.store._FindAllBasesFromDetails(obj, [], ctx) == []


def test_complete_list_refuses_what_is_not_class_details(project):
    p = project({"m.py": ""})
    with p.ctx() as ctx:
        with pytest.raises(TypeError):
            p.store._FindAllBasesFromDetails("leaf", [], ctx)
        with pytest.raises(TypeError):
            p.store._FindAllBasesFromDetails(dd.CDeducedDetails(p.scope("L"), None, None, None),
                                             [], ctx)


@pytest.mark.parametrize("names, chosen", [
    ([], None),
    (["Generic|0|"], 0),
    (["Generic|0|", "Protocol|0|"], 0),                 # a tie: the first met
    (["Protocol|0|[T]", "Generic|0|[K, V]"], 1),        # the most subscripts
    (["Generic|0|[K, V]", "Protocol|0|[K]", "Generic|0|"], 0),
    (["Generic|0|", "Protocol|0|[T]"], 1),
])
def test_one_typing_generic_base_is_kept(project, names, chosen):
    p = project({"m.py": ""})
    generics = [hand_made(p, n, typing_generic=True, loc=p.loc_cache.GetTypingLoc())
                for n in names]
    found = p.store._FindGenericWithAllSubscripts(generics, [])
    assert found is (None if chosen is None else generics[chosen])


@pytest.mark.parametrize("names, longest", [
    ([], 0),
    (["C|0|"], 0),
    (["C|0|[int]", "C|0|[int, str]"], 2),
    (["C|0|[dict[int, str]]"], 1),                      # nested commas do not count
    (["C|0|", "C|0|[a, b, c]"], 3),
])
def test_longest_subscripts(names, longest):
    loc = location.CreateFromUrl("file:///w/m.py")
    singles = [symrec.CreateSingleResolvedForClass(loc, n) for n in names]
    assert dd._CDetailsStoreImpl._GetLongestSubscripts(singles) == longest
    with pytest.raises(TypeError):
        dd._CDetailsStoreImpl._GetLongestSubscripts(tuple(singles))


# ---------------------------------------------------------------------------
# Classes that are their own bases through imports.

@pytest.mark.parametrize("first, second", [("A", "B"), ("B", "A")])
def test_a_cycle_of_two_classes_ends(project, first, second):
    p = project({"a.py": "from b import B\nclass A(B):\n    pass\n",
                 "b.py": "from a import A\nclass B(A):\n    pass\n"})
    rel = {"A": "a.py", "B": "b.py"}
    made_first = p.details(first, rel[first])
    made_second = p.details(second, rel[second])
    # the second finished first, each made once
    assert [d for d in p.store.created if d is not p.builtin_object()] == [made_second, made_first]
    # the one created second met the first while it was filled: a base without bases
    assert [b for _, b in made_second.fImmediateBaseList] == [made_first]
    assert [where(d) for d in made_second.fAllBaseDetailsList] == [where(made_first), OBJECT]
    assert [where(d) for d in made_first.fAllBaseDetailsList] == [where(made_second), OBJECT]


def test_a_class_that_is_its_own_base_ends(project):
    p = project({"m.py": "from m import C\nclass C(C):\n    pass\n"})
    c = p.details("C")
    assert [b for _, b in c.fImmediateBaseList] == [c]
    assert [where(d) for d in c.fAllBaseDetailsList] == [OBJECT]


# ---------------------------------------------------------------------------
# The common base of several classes.

def test_common_base(project):
    p = project({"m.py": "from typing import Generic, Protocol\n" + HIERARCHY})
    d = {n: p.details(n) for n in ("C", "B1", "B2", "Diamond", "Deep")}
    with p.ctx() as ctx:
        obj = p.store._GetBuiltinObjectDetails(ctx)
        assert where(obj) == OBJECT
        for given, common in [
            ([], obj),
            (["B1"], d["B1"]),                         # one entry: itself
            (["B1", "B2"], d["C"]),
            (["Diamond", "B1"], d["B1"]),              # one derives from the other
            (["Deep", "Diamond"], d["Diamond"]),
            (["Deep", "B2", "B1"], d["C"]),
            (["C", "C"], d["C"]),
        ]:
            assert p.store._GetCommonBaseDetails([d[n] for n in given], ctx) is common, given
        assert p.store._GetCommonBaseDetails([None], ctx) is None
        assert p.store._GetCommonBaseDetails([None, d["B1"]], ctx) is d["B1"]
        for bad in [None, (d["B1"],)]:
            with pytest.raises(TypeError):
                p.store._GetCommonBaseDetails(bad, ctx)
        for bad in [[3], [None, None]]:
            with pytest.raises(TypeError):
                p.store._GetCommonBaseDetails(bad, ctx)


def test_classes_without_a_shared_base_but_object_have_object_in_common(project):
    p = project({"m.py": "class X:\n    pass\nclass Y:\n    pass\n"})
    with p.ctx() as ctx:
        assert where(p.store._GetCommonBaseDetails([p.details("X"), p.details("Y")], ctx)) == OBJECT
        loose = hand_made(p, "Z|0|", all_bases=[])
        other = hand_made(p, "W|0|", all_bases=[])
        assert where(p.store._GetCommonBaseDetails([loose, other], ctx)) == OBJECT


def test_builtin_object_details_must_be_class_details(project):
    p = project({"m.py": ""})

    class Odd(Store):
        def _GetDetailsForScope(self, scope, ctx, kind_hint=0):
            return dd.CDeducedDetails(scope, None, None, self)

    with p.OtherStore(Odd) as s:
        with p.ctx() as ctx:
            with pytest.raises(TypeError):
                s._GetBuiltinObjectDetails(ctx)


# ---------------------------------------------------------------------------
# The engine's instance lookups read the complete list.

def test_an_instance_attribute_set_in_a_base_is_found_through_the_complete_list(project):
    p = project({"m.py": "class A:\n    def __init__(self):\n        self.x = 1\n"
                         "class B(A):\n    pass\nb = B()\n"})
    real = p.eng._fDetailsStore
    probe.set_engine_member(p.eng, "_fDetailsStore", p.store)
    p.eng.ClearAllCaches()
    try:
        found = p.folder.Resolve("m.py", "", "b.x")
    finally:
        probe.set_engine_member(p.eng, "_fDetailsStore", real)
    # A's assignment, its typed literal moved to the builtins module's top level.
    assert [(s.scope_name, s.ibytes) for s in found] == [("", b":tint|0|: 1")]


# ---------------------------------------------------------------------------
# References.

def test_base_discovery_keeps_no_references(project):
    import leakcheck
    p = project({"m.py": "from m import C\nclass A:\n    pass\nclass B(A, Missing, k=1):\n"
                         "    pass\nclass C(C):\n    pass\n"})
    b, c = p.details("B"), p.details("C")
    single = p.singles("B")[0]
    unpacked = symrec.UnpackClassInfo(b":cB|0|(A, metaclass=M)")

    def workload():
        with p.ctx() as ctx:
            p.store._GetBaseNameList(single, ctx)
            p.store._GetBaseNameList(single, ctx, unpacked)
            p.store._FindImmediateBaseList(b, [single], ctx)
            p.store._FindAllBasesFromDetails(b, None, ctx)
            p.store._FindAllBasesFromDetails(c, [], ctx)
            p.store._GetCommonBaseDetails([b, c], ctx)
            p.store._IsEnumSubClass(b)
            p.store.GetClassDetailsIfEnumSubClass(b.fDefinedScope, ctx)
            p.store._FindGenericWithAllSubscripts([b, c], [single])
            dd._CDetailsStoreImpl._GetLongestSubscripts([single, single])
            for bad in [lambda: p.store._FindImmediateBaseList(b, None, ctx),
                        lambda: p.store._GetCommonBaseDetails([3, 4], ctx)]:
                with pytest.raises(TypeError):
                    bad()
        p.folder.fPlanner.fCalls.clear()     # the scan coordinator's record of what was asked

    if leakcheck.counts_references(dd):
        assert leakcheck.reference_growth(workload, 400) < 200
    else:
        # The engine's caches move by some kilobytes either way; one object kept a
        # run would be 40 kB or more.
        assert leakcheck.memory_growth(workload, 1000) < 30000
