"""pysource.deducecalls' overload groups: the defs of a resolved set bucketed by the
primary location of their file and their name without index, ordered by index and
cached by the value of the sorted defs; each def's overload chosen among its
definitions in the module's files, the stub class hierarchy's methods among them."""
import sys

import pytest

from pysource import deducecalls, deduceddetails, symrec

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

SOURCES = {
    "m.py": (
        "from typing import Generic, TypeVar, overload\n"
        "T = TypeVar('T')\n"
        "@overload\n"
        "def f(a): ...\n"
        "@overload\n"
        "def f(a, b): ...\n"
        "def f(a, b=None): pass\n"
        "def plain(a, /, b, *args, c, d=1, **kw): pass\n"
        "def both(a: int): pass\n"
        "class C:\n"
        "    def meth(self, x): pass\n"
        "    def bare(): pass\n"
        "class D(C):\n"
        "    pass\n"
        "class K:\n"
        "    def g(self, y): pass\n"
        "class G(Generic[T]):\n"
        "    def get(self): pass\n"
    ),
    "m.pyi": (
        "from typing import Generic, TypeVar, overload\n"
        "T = TypeVar('T')\n"
        "@overload\n"
        "def f(a): ...\n"
        "@overload\n"
        "def f(a, b): ...\n"
        "def both(a: int) -> None: ...\n"
        "class B:\n"
        "    def g(self, y: int) -> None: ...\n"
        "class C(B):\n"
        "    def meth(self, x: int) -> None: ...\n"
        "class D(C): ...\n"
        "class K(B): ...\n"
        "class G(Generic[T]):\n"
        "    def get(self) -> T: ...\n"
    ),
    "n.py": "def f(a): pass\nclass E:\n    def g(self): pass\n",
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


@pytest.fixture
def hinted(folder, support, ctx):
    """Hinted parameters and return hints are read through the type-variable search."""
    term = symrec.FullyScopedName(folder.Loc("m.py"), "", "T")
    try:
        support._FindTypeVars(term, ctx())
    except NotImplementedError:
        pytest.skip("no type-variable search on this tree")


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
    d0, a, b = (record(folder, ibytes) for ibytes in (b":df|0|(a)", b":df|1|(a)", b":df|1|(b)"))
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
    (b":UD|0|.g|0|(self,y)", "D|0|", "m.py",
     [(b":UB|0|.g|0|(self,y: int)->None", "B|0|", "m.pyi")]),
    # a bound method gets the bound form of the stub's unbound method
    (b":mD|0|.g|0|(self,y)", "D|0|", "m.py",
     [(b":mB|0|.g|0|(self,y: int)->None", "B|0|", "m.pyi")]),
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


# ---------------------------------------------------------------------------
# Groups of scanned defs.

def index(single):
    return symrec.SplitScopeNameFromSuffixes(single.GetDefinedScopeName())[1]


def defs_of(group):
    return [o.def_single for o in group.overload_list]


def test_the_variants_in_source_and_stub_are_one_group_in_index_order(folder, support, ctx):
    resolved = folder.Resolve("m.py", "", "f")
    # The resolution keeps the source's variants: the stub's are their redundant copies.
    assert {r.loc for r in resolved} == {folder.Loc("m.py")}
    (group,) = support.FindOverloadGroups(resolved, ctx())
    assert type(group) is deducecalls._COverloadGroup
    assert [index(d) for d in defs_of(group)] == [0, 1, 2]
    # Each variant's overload is the primary file's.
    assert {d.loc for d in defs_of(group)} == {folder.Loc("m.py")}


def test_defs_are_taken_in_index_order(folder, support, ctx):
    by_index = {index(r): r for r in folder.Resolve("m.py", "", "f") if r.loc == folder.Loc("m.py")}
    group = support._GetOverloadGroup([by_index[2], by_index[0], by_index[1]], ctx())
    assert defs_of(group) == [by_index[0], by_index[1], by_index[2]]
    assert [len(o.pos_arg_list) for o in group.overload_list] == [1, 2, 2]


def test_one_name_in_two_modules_is_two_groups(folder, support, ctx):
    resolved = folder.Resolve("m.py", "", "f") | folder.Resolve("n.py", "", "f")
    groups = support.FindOverloadGroups(resolved, ctx())
    primary = folder.fEngine._fLocCache.GetPrimaryLocation
    met = list(dict.fromkeys(primary(r.loc) for r in resolved))
    assert [primary(defs_of(g)[0].loc) for g in groups] == met
    assert [len(g.overload_list) for g in groups] == [3 if p == folder.Loc("m.py") else 1
                                                       for p in met]


@pytest.mark.parametrize("more", [(), ("plain",), ("plain", "both")])
def test_a_set_of_several_callables_asked_again_gets_the_same_groups(folder, support, ctx,
                                                                    more):
    # The first request forms the set's keys, the second finds them memoized.
    resolved = frozenset().union(folder.Resolve("m.py", "", "f"), folder.Resolve("n.py", "", "f"),
                                 *(folder.Resolve("m.py", "", name) for name in more))
    first = support.FindOverloadGroups(resolved, ctx())
    again = support.FindOverloadGroups(resolved, ctx())
    assert len(first) == 2 + len(more) and len(again) == len(first)
    assert all(a is b for a, b in zip(again, first))


def test_a_second_request_gets_the_same_group_and_its_dependencies(folder, support, ctx):
    resolved = folder.Resolve("m.py", "", "f")
    first = ctx()
    (group,) = support.FindOverloadGroups(resolved, first)
    later = ctx()
    assert support.FindOverloadGroups(resolved, later) == [group]
    assert support.FindOverloadGroups(resolved, later)[0] is group
    assert later.fScopesSeen and later.fScopesSeen == first.fScopesSeen


def test_a_group_dropped_for_a_scope_change_is_made_again_for_the_same_set(folder, support,
                                                                          ctx):
    resolved = folder.Resolve("m.py", "", "f")
    (before,) = support.FindOverloadGroups(resolved, ctx())
    assert support.FindOverloadGroups(resolved, ctx())[0] is before
    support._fOverloadGroupCache._fScopeDependentCache.InvalidateScopes(
        folder.Loc("m.py"), {"*"}, None)
    (after,) = support.FindOverloadGroups(resolved, ctx())
    assert after is not before and defs_of(after) == defs_of(before)


def test_clear_makes_the_groups_again(folder, support, ctx):
    resolved = folder.Resolve("m.py", "", "plain")
    (before,) = support.FindOverloadGroups(resolved, ctx())
    support.Clear()
    (after,) = support.FindOverloadGroups(resolved, ctx())
    assert after is not before and defs_of(after) == defs_of(before) == list(resolved)


@pytest.mark.parametrize("name", ["plain", "f"])
def test_the_keys_of_each_set_object_are_kept_until_clear(folder, support, ctx, name):
    # Equal sets of the same records, each a set object of its own, enough of them for
    # the memo's table to grow three times: each is kept with its keys (one reference)
    # and found again, and Clear lets every one go.
    records = list(folder.Resolve("m.py", "", name))
    sets = [frozenset(records) for _ in range(2100)]
    before = [sys.getrefcount(s) for s in sets]
    first = [support.FindOverloadGroups(s, ctx()) for s in sets]
    assert [sys.getrefcount(s) for s in sets] == [n + 1 for n in before]
    again = [support.FindOverloadGroups(s, ctx()) for s in sets]
    assert all(a == b and a[0] is b[0] for a, b in zip(again, first))
    support.Clear()
    assert [sys.getrefcount(s) for s in sets] == before


def test_defs_without_definitions_make_no_group(folder, support, ctx):
    ghosts = [record(folder, b":dghost|%d|()" % i) for i in range(2)]
    assert support.FindOverloadGroups(frozenset(ghosts), ctx()) == []
    assert support._OverloadForPrimaryDef(ghosts[0], ctx()) is None
    assert support._fOverloadGroupCache.FindCachedResult(tuple(ghosts), None, "absent") == "absent"


@pytest.mark.parametrize("ghost_names", [[b"ghost"], [b"ghost", b"spectre", b"wraith"]])
def test_callables_without_a_group_leave_no_gap_among_the_others(folder, support, ctx,
                                                                  ghost_names):
    live = (folder.Resolve("m.py", "", "f") | folder.Resolve("n.py", "", "f")
            | folder.Resolve("m.py", "", "plain"))
    ghosts = frozenset(record(folder, b":d%s|0|()" % name) for name in ghost_names)
    expected = support.FindOverloadGroups(live, ctx())
    groups = support.FindOverloadGroups(live | ghosts, ctx())
    assert len(expected) == 3 and all(isinstance(g, deducecalls._COverloadGroup) for g in groups)
    assert sorted(map(id, groups)) == sorted(map(id, expected))


# ---------------------------------------------------------------------------
# The overload of one definition.

def names(args):
    return [None if a is None else a.arg_info.name for a in args]


@pytest.mark.parametrize("ibytes, bound_self, pos, kw, varargs, kwargs", [
    (b":mC|0|.m|0|(self, a, b=1, *args, c, d=2, **kw)", "self", ["a", "b"], ["a", "b", "c", "d"],
     True, True),
    (b":UC|0|.m|0|(self, a)", None, ["self", "a"], ["self", "a"], False, False),
    (b":df|0|(a, /, b)", None, ["a", "b"], ["b"], False, False),
    (b":df|0|(*, a)", None, [], ["a"], False, False),      # the bare "*" is no parameter
    (b":df|0|(*args, **kw)", None, [], [], True, True),
    (b":mC|0|.m|0|()", None, [], [], False, False),
    (b":mC|0|.m|0|(*args)", "args", [], [], False, False),  # the first parameter is bound
])
def test_parameters_of_a_definition(folder, support, ctx, ibytes, bound_self, pos, kw, varargs,
                                    kwargs):
    single = record(folder, ibytes, "C|0|" if b"C|0|" in ibytes else "")
    o = support._OverloadForPerFileDef(single, ctx())
    assert (o.bound_self_arg and o.bound_self_arg.arg_info.name) == bound_self
    assert names(o.pos_arg_list) == pos and list(o.kw_arg_dict) == kw
    assert [a.arg_info.pos_index for a in o.pos_arg_list] == list(range(len(pos)))
    assert all(o.kw_arg_dict[a.arg_info.name] is a for a in o.pos_arg_list
               if a.arg_info.name in o.kw_arg_dict)
    assert (o.has_varargs_arg, o.has_kw_arg) == (varargs, kwargs)
    assert o.typevar_names_in_return_hint is None
    assert o.def_single is single and o.def_unpacked is support.GetUnpackedDefInfo(single)


def test_hints_are_read_in_the_def_line_scope(folder, support, ctx, hinted):
    single = record(folder, b":mC|0|.m|0|(self: C, a: int, *, b: str)->None", "C|0|")
    o = support._OverloadForPerFileDef(single, ctx())
    def_line = symrec.Scope(folder.Loc("m.py"), "C|0|").ChildDefLineScope("m|0|")
    hints = [o.bound_self_arg.hint_info] + [a.hint_info for a in o.all_arg_list]
    assert [(h.term.scope, h.term.name) for h in hints] == [
        (def_line, "C"), (def_line, "int"), (def_line, "str")]
    assert o.typevar_names_in_return_hint is None       # a hint without type variables


@pytest.mark.parametrize("module, scope_name, name, chosen", [
    ("m.py", "C", ".meth", "m.pyi"),      # unhinted in the source, hinted in the stub
    ("m.py", "", "both", "m.py"),         # hinted in both
    ("n.py", "", "f", "n.py"),            # in its source file only
    ("m.py", "K", ".g", "m.pyi"),         # the stub's K inherits it hinted from the stub's B
])
def test_the_first_hinted_definition_wins(folder, support, ctx, hinted, module, scope_name, name,
                                          chosen):
    defs = [r for r in folder.Resolve(module, scope_name, name) if r.loc == folder.Loc(module)]
    o = support._OverloadForPrimaryDef(defs[0], ctx())
    assert o.def_single.loc == folder.Loc(chosen)


@pytest.mark.parametrize("single, error", [
    (None, AttributeError),
    ("f", TypeError),
])
def test_overloads_refuse_non_records(support, ctx, single, error):
    for make in (support._OverloadForPerFileDef, support._OverloadForPrimaryDef):
        with pytest.raises(error):
            make(single, ctx())


def test_a_record_of_another_kind_has_no_overload(folder, support, ctx):
    cls = record(folder, b":cC|0|")
    with pytest.raises(TypeError):
        support._OverloadForPerFileDef(cls, ctx())


def test_groups_and_overloads_keep_nothing(folder, support):
    import sys

    import leakcheck
    resolved = folder.Resolve("m.py", "", "f") | folder.Resolve("n.py", "", "f")
    method = record(folder, b":mD|0|.g|0|(self,y)", "D|0|")
    per_file = record(folder, b":mC|0|.m|0|(self, a, b=1, *args, c, **kw)", "C|0|")

    def workload():
        ctx = folder.fEngine.NewContext()
        try:
            assert len(support.FindOverloadGroups(resolved, ctx)) == 2
            assert len(stub_methods(support, method, lambda: ctx)) == 1
            assert support._OverloadForPerFileDef(per_file, ctx).has_kw_arg
            for bad in (None, frozenset({"f"})):
                with pytest.raises(TypeError):
                    support.FindOverloadGroups(bad, ctx)
            with pytest.raises(AttributeError):
                support._GetOverloadGroup([], None)
        finally:
            ctx.Done()

    workload()
    held = [*resolved, method, per_file, *support.FindOverloadGroups(resolved, None)]

    def held_growth(rounds):
        """The references the records and groups gained over `rounds` runs: the least
        of two windows, as leakcheck measures (keys, lists and groups are freed)."""
        growths = []
        for _ in range(2):
            before = sum(map(sys.getrefcount, held))
            for _ in range(rounds):
                workload()
            growths.append(sum(map(sys.getrefcount, held)) - before)
        return min(growths)

    assert held_growth(100) < 50
    # A leak grows in every window; a one-off cost of the engine's caches, which these
    # requests reach, can land in both windows of one measure: the least of two counts.
    if leakcheck.counts_references(deducecalls):
        assert min(leakcheck.reference_growth(workload, 400) for _ in range(2)) < 100
    else:
        assert min(leakcheck.memory_growth(workload, 400) for _ in range(2)) < 20000
