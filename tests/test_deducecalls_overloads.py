"""pysource.deducecalls' overload groups: the defs of a resolved set bucketed by the
primary location of their file and their name without index, ordered by index and
cached by the value of the sorted defs; each def's overload chosen among its
definitions in the module's files, the stub class hierarchy's methods among them."""
import pytest

from pysource import deducecalls, deduceddetails, symrec

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

SOURCES = {
    "m.py": (
        "from typing import Generic, TypeVar, overload\n"
        "T = TypeVar('T')\n"
        "class C:\n"
        "    def meth(self, x): pass\n"
        "class D(C):\n"
        "    pass\n"
        "class G(Generic[T]):\n"
        "    def get(self): pass\n"
    ),
    "m.pyi": (
        "from typing import Generic, TypeVar\n"
        "T = TypeVar('T')\n"
        "class B:\n"
        "    def g(self, y: int) -> None: ...\n"
        "class C(B):\n"
        "    def meth(self, x: int) -> None: ...\n"
        "class D(C): ...\n"
        "class G(Generic[T]):\n"
        "    def get(self) -> T: ...\n"
    ),
    "n.py": "class E:\n    def g(self): pass\n",
}


@pytest.fixture
def folder(scanned):
    return scanned(SOURCES)


@pytest.fixture
def support(folder):
    """The engine's call support, its caches emptied."""
    calls = folder.fEngine._fCallableSupport
    calls.Clear()
    return calls


@pytest.fixture
def ctx(folder):
    made = []

    def new():
        made.append(folder.fEngine.NewContext())
        return made[-1]
    yield new
    for c in made:
        c.Done()


def record(folder, ibytes, scope_name="", module="m.py"):
    return symrec.SingleResolvedInfoWithScope(ibytes, symrec.Scope(folder.Loc(module), scope_name))


def shown(records):
    return [(r.ibytes, r.scope_name, r.loc.fUrl.rsplit("/", 1)[-1]) for r in records]


# ---------------------------------------------------------------------------
# The sort key of a group's defs.

@pytest.mark.parametrize("ibytes, scope_name, expected", [
    (b":df|2|(a)", "", 2),
    (b":df|0|(a)", "", 0),
    (b":df(a)", "", 0),                       # no index sorts as index 0
    (b":df|1|[int](a)", "", 1),               # subscripts do not hide the index
    (b":mC|0|.m|3|(self)", "C|0|", 3),
    (b":UC|0|.m|1|(self)", "C|0|", 1),
    (b":cC|4|", "", -1),                      # not a def
    (b":tint|0|: 1", "", -1),
])
def test_index_of_a_def(folder, support, ibytes, scope_name, expected):
    assert support._GetIndexFromDefSingle(record(folder, ibytes, scope_name)) == expected


@pytest.mark.parametrize("single, error", [(None, AttributeError), ("f|0|", TypeError)])
def test_index_refuses_non_records(support, single, error):
    with pytest.raises(error):
        support._GetIndexFromDefSingle(single)


# ---------------------------------------------------------------------------
# Groups of sets without defs, and bad arguments.

def test_a_set_without_defs_has_no_groups(folder, support, ctx):
    records = {record(folder, b":cC|0|(object)"), record(folder, b":tint|0|: 1"),
               symrec.CreateSingleResolvedForInstance(folder.Loc("m.py"), "C|0|")}
    c = ctx()
    assert support.FindOverloadGroups(frozenset(records), c) == []
    assert support.FindOverloadGroups(frozenset(), c) == []
    assert c.fScopesSeen == set()


@pytest.mark.parametrize("resolved, error", [
    (None, TypeError),                 # iterating None
    ([], TypeError),                   # a frozen set, exactly
    (frozenset({"f"}), TypeError),     # records only
])
def test_groups_refuse_bad_sets(support, ctx, resolved, error):
    with pytest.raises(error):
        support.FindOverloadGroups(resolved, ctx())


# ---------------------------------------------------------------------------
# The cache key: the defs sorted by index, stably, compared by value.

def stored(support, ctx, key, value, scope):
    """Stores `value` under `key` as computed in a sub-context that saw `scope`."""
    sub = ctx().SubContext()
    sub.AddScopeToScopesSeen(scope)
    support._fOverloadGroupCache.StoreCachedResult(key, value, sub)


def test_the_group_is_found_under_the_defs_sorted_by_index(folder, support, ctx):
    d0, d1, d2 = (record(folder, b":df|%d|(a)" % i) for i in range(3))
    seen = symrec.Scope(folder.Loc("m.py"), "f|1|")
    stored(support, ctx, (d0, d1, d2), "group", seen)
    for order in ([d2, d0, d1], [d1, d2, d0], [d0, d1, d2]):
        reader = ctx()
        assert support._GetOverloadGroup(order, reader) == "group"
        assert reader.fScopesSeen == {seen}             # the entry's dependencies replayed
    same = [symrec.SingleResolvedInfoWithScope(d.ibytes, d.scope) for d in (d1, d2, d0)]
    assert support._GetOverloadGroup(same, ctx()) == "group"


def test_equal_indices_keep_their_order(folder, support, ctx):
    d0, a, b = record(folder, b":df|0|(a)"), record(folder, b":df|1|(a)"), record(folder, b":df|1|(b)")
    seen = symrec.Scope(folder.Loc("m.py"), "")
    stored(support, ctx, (d0, a, b), "a first", seen)
    stored(support, ctx, (d0, b, a), "b first", seen)
    assert support._GetOverloadGroup([a, d0, b], ctx()) == "a first"
    assert support._GetOverloadGroup([b, a, d0], ctx()) == "b first"


def test_a_lone_def_is_its_own_key(folder, support, ctx):
    d = record(folder, b":df|5|(a)")
    stored(support, ctx, (d,), "one", symrec.Scope(folder.Loc("m.py"), ""))
    assert support._GetOverloadGroup([d], ctx()) == "one"


def test_no_defs_make_no_group_and_nothing_is_stored(support, ctx):
    assert support._GetOverloadGroup([], ctx()) is None
    assert support._fOverloadGroupCache.FindCachedResult((), None, "absent") == "absent"


@pytest.mark.parametrize("single_seq, context, error", [
    (None, True, TypeError),
    ((), True, TypeError),             # a list, exactly
    ([], False, AttributeError),       # a miss needs a context to work in
    (["f"], True, TypeError),
])
def test_group_refuses_bad_arguments(support, ctx, single_seq, context, error):
    with pytest.raises(error):
        support._GetOverloadGroup(single_seq, ctx() if context else None)


# ---------------------------------------------------------------------------
# Methods that the stub's class hierarchy defines.

def stub_methods(support, single, ctx, all_singles=None):
    singles = [] if all_singles is None else all_singles
    assert support._AddPyiDefinedMethods(single, singles, ctx()) is None
    return singles


@pytest.mark.parametrize("ibytes, scope_name, module, expected", [
    # defined in the stub's base class only
    (b":UD|0|.g|0|(self,y)", "D|0|", "m.py", [(b":UB|0|.g|0|(self,y: int)->None", "B|0|", "m.pyi")]),
    # a bound method gets the bound form of the stub's unbound method
    (b":mD|0|.g|0|(self,y)", "D|0|", "m.py", [(b":mB|0|.g|0|(self,y: int)->None", "B|0|", "m.pyi")]),
    # the stub's own class defines it
    (b":UC|0|.meth|0|(self,x)", "C|0|", "m.py",
     [(b":UC|0|.meth|0|(self,x: int)->None", "C|0|", "m.pyi")]),
    (b":UE|0|.g|0|(self)", "E|0|", "n.py", []),          # no stub file
    (b":UD|0|.absent|0|(self)", "D|0|", "m.py", []),      # the stub defines nothing of it
])
def test_stub_hierarchy_methods(folder, support, ctx, ibytes, scope_name, module, expected):
    got = stub_methods(support, record(folder, ibytes, scope_name, module), ctx)
    assert shown(got) == expected


def test_a_method_already_listed_is_not_added_again(folder, support, ctx):
    single = record(folder, b":UC|0|.meth|0|(self,x)", "C|0|")
    (stub,) = stub_methods(support, single, ctx)
    again = stub_methods(support, single, ctx, [single, stub])
    assert again == [single, stub]


def test_all_singles_must_be_a_list(folder, support, ctx):
    with pytest.raises(TypeError):
        support._AddPyiDefinedMethods(record(folder, b":UD|0|.g|0|(self,y)", "D|0|"), (), ctx())
    with pytest.raises(TypeError):
        support._AddPyiDefinedMethods(record(folder, b":UD|0|.g|0|(self,y)", "D|0|"), None, ctx())
    # Nothing is found for a module without a stub: the list is not touched.
    assert support._AddPyiDefinedMethods(record(folder, b":UE|0|.g|0|(self)", "E|0|", "n.py"),
                                         None, ctx()) is None


class Store(deduceddetails.CDetailsStore):
    """A store without details, recording what it is asked."""

    def __init__(self):
        self.asked = []

    def GetDetails(self, arg, ctx):
        self.asked.append(arg)
        return None


@pytest.mark.parametrize("own_store", [False, True])
def test_a_subscripted_class_without_details_keeps_the_stub_record(folder, ctx, own_store):
    engine = folder.fEngine
    store = Store() if own_store else engine._fDetailsStore
    support = deducecalls.CCallableSupport(engine, engine._fTypingSupportImpl, store)
    single = record(folder, b":mG|0|[int].get|0|(self)", "G|0|[int]")
    got = stub_methods(support, single, ctx)
    assert shown(got) == [(b":mG|0|[int].get|0|(self)->T", "G|0|[int]", "m.pyi")]
    if own_store:
        assert store.asked == [symrec.Scope(folder.Loc("m.py"), "G|0|[int]")]
