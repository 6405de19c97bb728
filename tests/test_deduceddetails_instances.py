"""pysource.deduceddetails: the details of the class of a value (instance scopes,
instance and literal singles, class singles as `Type[...]`, sets of them) and the
stub-first sort key, over a scanned fixture project with the real engine; a typing
double answers the specialized `Type` scope and thins sets as a test says."""
import pytest

from deduceengine_support import outcomes_in_subprocess
from deduceiter_support import FolderTyping
from pysource import deduceddetails, symrec

Impl = deduceddetails._CDetailsStoreImpl

SOURCE = """\
class C:
    pass
class Type[X]:
    pass
class Stubbed:
    pass
def f():
    pass
"""

STUB = "class Stubbed: ...\n"


class Forms(FolderTyping):
    """A typing double: `Type` specialized with a class is the fixture's class Type with
    that class's name as subscript; `drop` names the singles a set loses when thinned."""

    def __init__(self, folder, drop=()):
        super().__init__(folder)
        self.loc = folder.Loc("m.py")
        self.type_known = True
        self.drop = set(drop)
        self.forms = []
        self.thinned = []

    def SpecialFormScope(self, name, terms, ctx):
        self.forms.append((name, terms))
        if not self.type_known:
            return None
        return symrec.Scope(self.loc, f"Type|0|[{terms[0].name}]")

    def RemoveRedundantSingles(self, resolved):
        self.thinned.append(set(resolved))
        resolved -= self.drop


@pytest.fixture
def project(scanned, generous_inference_budget):
    folder = scanned({"m.py": SOURCE, "m.pyi": STUB})
    typing = Forms(folder)
    store = Impl(folder.fEngine, typing)
    ctx = folder.fEngine.NewContext()
    yield folder, store, typing, ctx
    ctx.Done()
    store.destroy()
    typing.destroy()


def scope(folder, name, ext=".py"):
    return symrec.Scope(folder.Loc("m" + ext), name)


def instance(folder, cls_name, ext=".py"):
    return symrec.CreateSingleResolvedForInstance(scope(folder, cls_name, ext))


def of_class(folder, cls_name, ext=".py"):
    return symrec.CreateSingleResolvedForClass(scope(folder, cls_name, ext))


def defined(details):
    return None if details is None else details.fDefinedScope


BUILTINS = object()   # the builtins stub's location


def expected(folder, loc_name):
    if loc_name is None:
        return None
    where, name = loc_name
    if where is BUILTINS:
        return symrec.Scope(folder.fMgr.fLocCache.GetBuiltinLoc(), name)
    return scope(folder, name, where)


@pytest.mark.parametrize("make, found", [
    (lambda f: scope(f, ""), None),                                   # the top level
    (lambda f: scope(f, "C|0|").InstanceForClass(), (".py", "C|0|")),  # an instance scope
    (lambda f: scope(f, "f|0|"), None),                               # a def scope
    (lambda f: instance(f, "C|0|"), (".py", "C|0|")),
    (lambda f: instance(f, "Missing|0|"), None),                      # a class without details
    (lambda f: symrec.SingleResolvedInfoWithScope(b":tstr|0|: 'text'", scope(f, "")),
     (BUILTINS, "str|0|")),                                           # a typed literal
    (lambda f: symrec.SingleResolvedInfoWithScope(b":df|0|()", scope(f, "")), None),
    (lambda f: symrec.CreateSingleResolvedForModule(f.Loc("m.py")), None),
    (lambda f: [instance(f, "C|0|")], None),                          # neither scope, single nor set
    (lambda f: 5, None),
    (lambda f: None, None),
    (lambda f: set(), None),
    (lambda f: {instance(f, "Missing|0|"), instance(f, "C|0|")}, (".py", "C|0|")),
    (lambda f: frozenset({instance(f, "C|0|")}), (".py", "C|0|")),
])
def test_details_of_a_values_class(project, make, found):
    folder, store, typing, ctx = project
    arg = make(folder)
    own = folder.fEngine._fDetailsStore
    assert defined(own.GetDetailsForInstance(arg, ctx)) == expected(folder, found)


def test_a_class_value_has_the_details_of_type_of_it(project):
    folder, store, typing, ctx = project
    details = store.GetDetailsForInstance(of_class(folder, "C|0|"), ctx)
    assert typing.forms == [("Type", [scope(folder, "C|0|").AsExpr()])]
    assert details.fDefinedScope == scope(folder, "Type|0|[C|0|]")


def test_a_class_value_without_a_type_form_has_no_details(project):
    folder, store, typing, ctx = project
    typing.type_known = False
    assert store.GetDetailsForInstance(of_class(folder, "C|0|"), ctx) is None


def test_a_set_is_thinned_on_a_copy(project):
    folder, store, typing, ctx = project
    # the member kept has no class, the one dropped would give C's details
    kept = symrec.SingleResolvedInfoWithScope(b":df|0|()", scope(folder, ""))
    dropped = instance(folder, "C|0|")
    typing.drop = {dropped}
    members = frozenset({kept, dropped})
    assert store.GetDetailsForInstance(members, ctx) is None
    assert typing.thinned == [set(members)] and members == frozenset({kept, dropped})


@pytest.mark.parametrize("method, arg, error", [
    ("GetDetailsForInstance", {None}, AssertionError),
    ("GetDetailsForInstance", {"C"}, TypeError),
    ("GetDetailsSetForInstances", [], TypeError),          # only a set
    ("GetDetailsSetForInstances", frozenset(), TypeError),
    ("GetDetailsSetForInstances", {"C"}, TypeError),
])
def test_refused_arguments(project, method, arg, error):
    folder, store, typing, ctx = project
    with pytest.raises(error):
        getattr(store, method)(arg, ctx)


@pytest.mark.parametrize("ctx", [5, "ctx"])
def test_a_lookup_refuses_what_is_no_context(project, ctx):
    folder, store, typing, _ = project
    with pytest.raises(TypeError, match="CInferContext"):
        folder.fEngine._fDetailsStore.GetDetailsForInstance(scope(folder, "C|0|").InstanceForClass(), ctx)


def test_a_scope_of_no_value_breaks_the_precondition(project):
    folder, store, typing, ctx = project
    with pytest.raises(AssertionError):
        store.GetDetailsForInstance(scope(folder, "C|0|"), ctx)


CHECKS_OFF = """
import sys
sys.path[:] = {paths!r}
from deduceiter_support import Engine
from pysource import deduceddetails, placememo, symrec
from zirkbase import location
store = deduceddetails._CDetailsStoreImpl(Engine(placememo.CPlaceMemo(None)), None)
print("outcome:", store.GetDetailsForInstance(
    symrec.Scope(location.CreateFromUrl("file:///work/m.py"), "K|0|"), None))
"""


def test_without_assertion_checks_a_scope_of_no_value_gives_none():
    assert outcomes_in_subprocess(CHECKS_OFF, ["-O"])[0] == ["None"]


@pytest.mark.parametrize("make, found", [
    (lambda f: set(), set()),
    (lambda f: {instance(f, "C|0|"), instance(f, "Missing|0|"), None,
                symrec.SingleResolvedInfoWithScope(b":df|0|()", scope(f, ""))},
     {(".py", "C|0|")}),
    (lambda f: {instance(f, "C|0|"), instance(f, "Stubbed|0|")},
     {(".py", "C|0|"), (".py", "Stubbed|0|")}),
])
def test_details_set_of_values(project, make, found):
    folder, store, typing, ctx = project
    details = folder.fEngine._fDetailsStore.GetDetailsSetForInstances(make(folder), ctx)
    assert type(details) is set
    assert {d.fDefinedScope for d in details} == {expected(folder, f) for f in found}


def test_a_details_set_is_not_thinned(project):
    folder, store, typing, ctx = project
    members = {None, symrec.SingleResolvedInfoWithScope(b":df|0|()", scope(folder, ""))}
    assert store.GetDetailsSetForInstances(members, ctx) == set()
    assert typing.thinned == []


# ---------------------------------------------------------------------------
# The stub-first key.

def test_stub_singles_sort_first(project):
    folder, store, typing, ctx = project
    source, stub = of_class(folder, "Stubbed|0|"), of_class(folder, "Stubbed|0|", ".pyi")
    source_key, stub_key = store._PreferPyiKeyFunc(source), store._PreferPyiKeyFunc(stub)
    assert (source_key, stub_key) == ((1, source), (0, stub))
    assert type(stub_key[0]) is int
    assert sorted([source, stub], key=store._PreferPyiKeyFunc) == [stub, source]


def test_the_key_reads_the_location_of_the_singles_scope(project):
    folder, store, typing, ctx = project
    # a record found in the stub's class scope standing for the source's class
    single = symrec.SingleResolvedInfoWithScope(b":cStubbed|0|", scope(folder, "", ".pyi"))
    assert store._PreferPyiKeyFunc(single) == (0, single)


@pytest.mark.parametrize("arg, error", [("C", TypeError), (None, AttributeError)])
def test_the_key_refuses(project, arg, error):
    folder, store, typing, ctx = project
    with pytest.raises(error):
        store._PreferPyiKeyFunc(arg)
