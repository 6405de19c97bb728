"""pysource.deduceddetails: how the details store creates and fills class details
(registered in the class-details cache before filling, the context's whole
expression, the filling order, specialized classes, the entry removed when filling
fails) and its enumeration test, over scanned fixture projects with stubs of their own
(an `enum` module among them) and the store double of deduceddetails_support."""
import pytest

from deduceddetails_support import MISSING, OBJECT, Store, hand_made, immediate, where
from pysource import deduceddetails as dd, symrec


@pytest.fixture
def project(scanned, generous_inference_budget):
    from deduceddetails_support import Projects
    projects = Projects(scanned)
    yield projects.Make
    projects.Destroy()


def cached(p, scope, ctx):
    return p.store._fClassDetailsCache.FindCachedResult(scope, ctx, MISSING)


# ---------------------------------------------------------------------------
# Creation: the provisional entry, the whole expression, the details class.

def test_a_module_top_level_has_no_class_details(project):
    p = project({"m.py": "class C:\n    pass\n"})
    top = symrec.Scope(p.loc("m.py"), "")
    with p.ctx() as ctx:
        assert p.store._CreateClassDetails(top, p.singles("C"), ctx) is None
        assert cached(p, top, ctx) is MISSING


def test_details_are_registered_before_they_are_filled(project):
    p = project({"m.py": "class A:\n    pass\nclass C(A):\n    pass\n"})
    scope = p.scope("C")
    seen = []

    class Watching(Store):
        def _FindSingleFileTypeVarInfo(self, single, parent_details, ctx):
            if single.GetDefinedScope() == scope:
                found = self._fClassDetailsCache.FindCachedResult(scope, ctx, MISSING)
                seen.append((found, list(found.fImmediateBaseList),
                             list(found.fAllBaseDetailsList)))
            return super()._FindSingleFileTypeVarInfo(single, parent_details, ctx)

    with p.OtherStore(Watching) as s:
        with p.ctx() as ctx:
            made = s._CreateClassDetails(scope, p.singles("C"), ctx)
        assert [(found is made, bases, all_bases) for found, bases, all_bases in seen] == [
            (True, [], [])]
        assert [where(b) for _, b in made.fImmediateBaseList] == [("A|0|", "m.py")]


def test_a_lookup_of_the_class_while_it_is_filled_is_the_same_object(project):
    p = project({"m.py": "from m import C\nclass C(C):\n    pass\n"})
    c = p.details("C")
    assert [b for _, b in c.fImmediateBaseList] == [c]
    with p.ctx() as ctx:
        assert p.store.GetDetails(p.scope("C"), ctx) is c


def test_creation_sets_the_whole_expression_of_its_context(project):
    p = project({"m.py": "class Outer:\n    class C:\n        pass\n"})
    scope = p.scope("Outer.C")
    singles = p.singles("Outer.C")
    with p.ctx() as ctx:
        ctx.SetWholeExpr(symrec.FullyScopedName(p.loc("m.py"), "", "earlier", False), False)
        p.store._CreateClassDetails(scope, singles, ctx)
        primary = singles[0]
        assert ctx.fWholeExpr == primary.scope.ExprIn(primary.GetDefinedScopeName())
        assert ctx.fWholeExpr.scope == symrec.Scope(p.loc("m.py"), "Outer|0|")


def test_creation_finds_the_parent_details(project):
    p = project({"m.py": "class Outer:\n    class C:\n        pass\n"})
    inner = p.details("Outer.C")
    assert inner.fParentDetails is p.details("Outer")
    assert p.details("Outer").fParentDetails is None


@pytest.mark.parametrize("special, cls", [
    (set(), dd.CClassDetails),
    ({"Tuple"}, dd.CSpecialFormDetails),
])
def test_special_forms_get_special_form_details_filled_first(project, special, cls):
    p = project({"m.py": ""}, special=special)
    typing_loc = p.loc_cache.GetTypingLoc()
    scope = symrec.Scope(typing_loc, "Tuple|0|")
    with p.ctx() as ctx:
        made = p.store.GetDetails(scope, ctx)
    assert type(made) is cls
    asked = p.store.special_asked
    assert [(d, infos) for d, infos in asked] == ([(made, {})] if special else [])
    # The special form Tuple is the builtins' tuple: its one record is the builtins
    # stub's, which names no base.
    assert list(made._fSingleFileDetailsDict) == [p.loc_cache.GetBuiltinLoc()]
    assert [where(d) for d in made.fAllBaseDetailsList] == [OBJECT]


def test_a_failed_filling_removes_its_entry(project):
    p = project({"m.py": "class A:\n    pass\nclass C(A):\n    pass\n"})

    class Failing(Store):
        def _FindSingleFileTypeVarInfo(self, single, parent_details, ctx):
            if single.GetDefinedScopeName() == "C|0|":
                raise LookupError("no infos")
            return super()._FindSingleFileTypeVarInfo(single, parent_details, ctx)

    with p.OtherStore(Failing) as s:
        with p.ctx() as ctx:
            with pytest.raises(LookupError, match="no infos"):
                s._CreateClassDetails(p.scope("C"), p.singles("C"), ctx)
            assert s._fClassDetailsCache.FindCachedResult(p.scope("C"), ctx, MISSING) is MISSING
            with pytest.raises(LookupError):
                s.GetDetails(p.scope("C"), ctx)       # made again, not the half-filled one


@pytest.mark.parametrize("args, error", [
    (("C", [], None), TypeError),
    ((None, None, None), TypeError),
])
def test_creation_refuses_bad_arguments(project, args, error):
    p = project({"m.py": ""})
    scope, singles, ctx = args
    if scope is None:
        scope = p.scope("C")
    with pytest.raises(error):
        p.store._CreateClassDetails(scope, singles, ctx)


# ---------------------------------------------------------------------------
# Filling.

def test_filling_order_and_values_of_a_class_in_a_stub_and_a_source(project):
    p = project({"m.py": "class A:\n    pass\nclass C(A):\n    pass\n",
                 "m.pyi": "class A: ...\nclass C(A): ...\n"})
    singles = p.singles("C")
    assert [str(s.loc.fUrl).rsplit("/", 1)[1] for s in singles] == ["m.py", "m.pyi"]
    details = dd.CClassDetails(p.scope("C"), singles[0], None, p.store)
    with p.ctx() as ctx:
        assert p.store._InitializeClassDetails(details, p.scope("C"), singles, ctx) is None
    assert list(details._fSingleFileDetailsDict) == [s.loc for s in singles]
    assert (details.fIsTypingGenericName, details.fIsSubscriptable) == (0, 0)
    # The base A resolves to the source's class: the stub's is its redundant copy.
    assert [where(b) for _, b in details.fImmediateBaseList] == [("A|0|", "m.py")]
    assert [where(b) for b in details.fAllBaseDetailsList] == [("A|0|", "m.py"), OBJECT]
    assert details.fAllBasesResolved


@pytest.mark.parametrize("source, declares, flags", [
    ("class C:\n    pass\n", {}, (0, 0)),
    ("class C[T]:\n    pass\n", {"C|0|": ["T"]}, (0, 1)),          # declares type parameters
    ("class B[T]:\n    pass\nclass C(B):\n    pass\n", {"B|0|": ["T"]}, (0, 1)),  # from its base
])
def test_generic_flags(project, source, declares, flags):
    p = project({"m.py": source}, declares=declares)
    details = p.details("C")
    assert (details.fIsTypingGenericName, details.fIsSubscriptable) == flags


def test_the_typing_generic_names_are_typing_generic(project):
    p = project({"m.py": ""})
    with p.ctx() as ctx:
        generic = p.store.GetDetails(symrec.Scope(p.loc_cache.GetTypingLoc(), "Generic|0|"), ctx)
    assert (generic.fIsTypingGenericName, generic.fIsSubscriptable) == (1, 1)


def test_a_specialized_class_takes_the_unspecialized_infos_and_flags(project):
    p = project({"m.py": "class Box:\n    pass\n", "m.pyi": "class Box: ...\n"},
                declares={"Box|0|": ["T"]})
    plain = p.details("Box")
    assert [i.fOrderedTypeVars for i in plain._fSingleFileDetailsDict.values()] == [["T"], ["T"]]
    scope = symrec.Scope(p.loc("m.py"), "Box|0|[int]")
    singles = p.singles("Box")
    details = dd.CClassDetails(scope, singles[0], None, p.store)
    with p.ctx() as ctx:
        p.store._InitializeClassDetails(details, scope, singles[:1], ctx)
    infos = list(details._fSingleFileDetailsDict.values())
    assert [(i.fLoc, i.fSubscripts, i.fOrderedTypeVars) for i in infos] == [
        (i.fLoc, "[int]", ["T"]) for i in plain._fSingleFileDetailsDict.values()]
    assert (details.fIsTypingGenericName, details.fIsSubscriptable) == (
        plain.fIsTypingGenericName, plain.fIsSubscriptable)
    # only for the unspecialized class
    assert [s.loc for s in p.store.infos_asked if s.GetDefinedScopeName() == "Box|0|"] == [
        s.loc for s in singles]


def test_a_specialized_class_needs_unspecialized_class_details(project):
    p = project({"m.py": "class Box:\n    pass\n"})

    class Answering(Store):
        def __init__(self, folder, typing, answer):
            super().__init__(folder, typing)
            self.answer = answer

        def GetDetails(self, arg, ctx):
            return self.answer

    scope = symrec.Scope(p.loc("m.py"), "Box|0|[int]")
    single = p.singles("Box")[0]
    callable_details = dd.CCallableDetails(scope.Unspecialized(), None, None, None)
    for answer, error in [(None, AttributeError), (callable_details, TypeError)]:
        s = Answering(p.folder, p.store._fTypingSupportImpl, answer)
        try:
            details = dd.CClassDetails(scope, single, None, s)
            with p.ctx() as ctx:
                with pytest.raises(error, match=None if answer else "_fSingleFileDetailsDict"):
                    s._InitializeClassDetails(details, scope, [single], ctx)
        finally:
            s.destroy()


@pytest.mark.parametrize("late, dont_scan", [(True, False), (False, True)])
def test_a_specialized_class_without_time_or_scans_for_its_unspecialized_one_is_none(
        project, late, dont_scan):
    p = project({"m.py": "class Box:\n    pass\n"})

    class Unknown(Store):
        def GetDetails(self, arg, ctx):
            return None if arg == self.unknown else super().GetDetails(arg, ctx)

    scope = symrec.Scope(p.loc("m.py"), "Box|0|[int]")
    single = p.singles("Box")[0]
    with p.OtherStore(Unknown) as s:
        s.unknown = scope.Unspecialized()
        ctx = p.eng.NewContext(end_time=1.0 if late else -1.0, dont_scan=dont_scan)
        try:
            assert s._CreateClassDetails(scope, [single], ctx) is None
            details = dd.CClassDetails(scope, single, None, s)
            assert s._InitializeClassDetails(details, scope, [single], ctx) is None
            assert details._fSingleFileDetailsDict == {}           # left unfilled
        finally:
            ctx.Done()
        with p.ctx() as ctx:
            assert s._fClassDetailsCache.FindCachedResult(scope, ctx, MISSING) is MISSING


def test_filling_refuses_bad_arguments(project):
    p = project({"m.py": "class C:\n    pass\n"})
    details = dd.CClassDetails(p.scope("C"), p.singles("C")[0], None, p.store)
    with p.ctx() as ctx:
        for args in [("details", p.scope("C"), [], ctx), (details, "C", [], ctx),
                     (details, p.scope("C"), (), ctx), (details, p.scope("C"), None, ctx)]:
            with pytest.raises(TypeError):
                p.store._InitializeClassDetails(*args)
        specialized = dd.CClassDetails(symrec.Scope(p.loc("m.py"), "C|0|[int]"),
                                       p.singles("C")[0], None, p.store)
        with pytest.raises(TypeError):                      # a specialized class reads it
            p.store._InitializeClassDetails(specialized, None, [], ctx)


@pytest.mark.skipif(not __debug__, reason="the check runs with assertions on")
def test_filling_asserts_its_primary_record_is_a_class(project):
    p = project({"m.py": "def C():\n    pass\n"})
    scope = p.scope("C")
    func = symrec.SingleResolvedInfo(b":dC|0|()", p.loc("m.py"), "", None)
    details = dd.CClassDetails(scope, func, None, p.store)
    with p.ctx() as ctx:
        with pytest.raises(AssertionError):
            p.store._InitializeClassDetails(details, scope, [], ctx)


# ---------------------------------------------------------------------------
# The enumeration test.

ENUMS = {
    "m.py": """\
import enum
from enum import Enum, IntEnum, Flag, IntFlag, EnumType, Outer
import mine, pkg.enum
class Color(Enum):
    pass
class Shade(Color):
    pass
class Number(IntEnum):
    pass
class Bits(Flag):
    pass
class Perm(IntFlag):
    pass
class Deep(Shade):
    pass
class ByModule(enum.Enum):
    pass
class NotMine(mine.Enum):
    pass
class Sub(pkg.enum.Enum):
    pass
class Longer(EnumType):
    pass
class Nested(Outer.Enum):
    pass
class Plain:
    pass
def f():
    pass
""",
    "mine.py": "class Enum:\n    pass\n",
    "pkg/__init__.py": "",
    "pkg/enum.py": "class Enum:\n    pass\n",
}


@pytest.mark.parametrize("name, is_enum", [
    ("Color", True), ("Shade", True), ("Number", True), ("Bits", True), ("Perm", True),
    ("Deep", True), ("ByModule", True),
    ("NotMine", False),        # a module-level Enum of another module
    ("Sub", False),            # ... of a submodule named enum
    ("Longer", False),         # a name extending Enum
    ("Nested", False),         # an Enum nested in a class
    ("Plain", False),
])
def test_enumeration_subclasses(project, name, is_enum):
    p = project(ENUMS)
    details = p.details(name)
    assert p.store._IsEnumSubClass(details) is is_enum
    with p.ctx() as ctx:
        found = p.store.GetClassDetailsIfEnumSubClass(p.scope(name), ctx)
    assert found is (details if is_enum else None)


def test_flag_classes_count_by_their_own_names(project):
    # An enum module whose flag classes do not derive from Enum: only their own names
    # make their subclasses enumerations.
    p = project(ENUMS, stubs={"enum.pyi": "class Enum: ...\nclass IntEnum(int, Enum): ...\n"
                                          "class Flag: ...\nclass IntFlag(int, Flag): ...\n"
                                          "class EnumType: ...\nclass Outer: ...\n"})
    for name in ("Bits", "Perm"):
        assert p.store._IsEnumSubClass(p.details(name)), name


def test_the_enumeration_classes_themselves_are_not_subclasses(project):
    p = project(ENUMS)
    enum_loc = p.details("Color").fImmediateBaseList[0][1].fDefinedScope.loc
    with p.ctx() as ctx:
        enum = p.store.GetDetails(symrec.Scope(enum_loc, "Enum|0|"), ctx)
        flag = p.store.GetDetails(symrec.Scope(enum_loc, "Flag|0|"), ctx)
        assert not p.store._IsEnumSubClass(enum)
        assert p.store.GetClassDetailsIfEnumSubClass(enum.fDefinedScope, ctx) is None
        assert p.store.GetClassDetailsIfEnumSubClass(flag.fDefinedScope, ctx) is flag  # Flag(Enum)


def test_the_enumeration_test_skips_none_and_refuses_other_entries(project):
    p = project(ENUMS)
    color = p.details("Color")
    with_none = hand_made(p, "X|0|", all_bases=[None, *color.fAllBaseDetailsList])
    assert p.store._IsEnumSubClass(with_none)
    assert not p.store._IsEnumSubClass(hand_made(p, "Y|0|", all_bases=[None]))
    with pytest.raises(TypeError):
        p.store._IsEnumSubClass(hand_made(p, "Z|0|", all_bases=[3]))
    with pytest.raises(TypeError):
        p.store._IsEnumSubClass("Color")


def test_no_enumeration_subclass_for_what_is_no_class(project):
    p = project(ENUMS)
    f = symrec.SingleResolvedInfo(b":df|0|()", p.loc("m.py"), "", None)
    with p.ctx() as ctx:
        assert p.store.GetClassDetailsIfEnumSubClass(f, ctx) is None


def test_no_enumeration_subclasses_in_python_2(project):
    p = project(ENUMS, version_triple=(2, 7, 18))
    asked = []

    class Counting(Store):
        def GetDetails(self, arg, ctx):
            asked.append(arg)
            return super().GetDetails(arg, ctx)

    with p.OtherStore(Counting) as s:
        with p.ctx() as ctx:
            assert s.GetClassDetailsIfEnumSubClass(p.scope("Color"), ctx) is None
        assert asked == []


def test_a_deadline_already_past_leaves_nothing_cached(project):
    p = project({"m.py": "class A:\n    pass\nclass C(A):\n    pass\n"})
    scope = p.scope("C")
    late = p.eng.NewContext(end_time=1.0)
    try:
        made = p.store.GetDetails(scope, late)
        assert (late.fIncomplete, late.fReasonIncomplete) == (1, "out-of-time")
    finally:
        late.Done()
    assert immediate(made) == [("A", None), ("object", None)]
    assert not made.fAllBasesResolved and made.fAllBaseDetailsList == []
    with p.ctx() as ctx:
        assert cached(p, scope, ctx) is MISSING
        assert where(p.store.GetDetails(scope, ctx).fImmediateBaseList[0][1]) == ("A|0|", "m.py")


def test_creation_and_filling_keep_no_references(project):
    import leakcheck
    p = project({"m.py": "class A:\n    pass\nclass C(A):\n    pass\n"})
    scope, singles = p.scope("C"), p.singles("C")

    class Failing(Store):
        def _FindSingleFileTypeVarInfo(self, single, parent_details, ctx):
            raise LookupError("no infos")

    def workload():
        # (each run's failing creation in a store of its own: a removed entry leaves the
        # cache's bookkeeping of retired keys, which it trims in steps)
        with p.OtherStore(Failing) as failing, p.ctx() as ctx:
            with pytest.raises(LookupError):
                failing._CreateClassDetails(scope, singles, ctx)
            details = dd.CClassDetails(scope, singles[0], None, p.store)
            p.store._InitializeClassDetails(details, scope, singles, ctx)
        p.store.infos_asked.clear()
        p.folder.fPlanner.fCalls.clear()     # the scan coordinator's record of what was asked

    if leakcheck.counts_references(dd):
        # Over short windows the engine's caches still settle by a few hundred references.
        assert leakcheck.reference_growth(workload, 800) < 400
    else:
        # The engine's caches move by some kilobytes either way; one object kept a
        # run would be 80 kB or more.
        assert leakcheck.memory_growth(workload, 2000) < 40000
