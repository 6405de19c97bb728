"""The completion builder's build driver and its result dictionaries: modes, repeated
builds, the side dictionaries and the completion domains."""
import ctypes

import pytest

import leakcheck
from deducectx_support import Clock, install_clock
from pysource import suggestbuilder, symrec
from suggestbuilder_support import complete, project, resolve  # noqa: F401  (fixture)

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

CSuggestBuilder = suggestbuilder.CSuggestBuilder


@pytest.fixture
def builder(project):
    made = []

    def make(*args, **kwargs):
        b = CSuggestBuilder(project.fEngine, *args, **kwargs)
        made.append(b)
        return b
    yield make
    for b in made:
        b.destroy()


@pytest.mark.parametrize("expr, options, present, absent", [
    # Attributes by default: the class and its bases, no builtins.
    ("C", {}, {"x", "meth", "b", "bm", "mro"}, {"len", "c", "func"}),
    # The names visible in a scope, builtins included.
    ("h", {"for_attrib": False}, {"len", "c", "func", "C"}, {"undefined_name"}),
    # Keyword arguments: the leaf scope's parameters alone.
    ("func", {"invocation_keyword_args_only": True}, {"r", "t"}, {"p", "q", "s", "u", "len"}),
])
def test_modes(project, expr, options, present, absent):
    d = complete(project, expr, **options)
    assert present <= d.keys() and not absent & d.keys()


def test_positional_visible_from_and_for_attrib(project, builder):
    b = builder(None, False)
    b.Build(resolve(project, "h"), None)
    assert {"len", "func"} <= b.GetCompletionsDict().keys()


def test_empty_build_and_caller_collection(project, builder):
    b = builder(invocation_keyword_args_only=True)
    assert b.Build([], None) is None
    assert b.GetCompletionsDict() == {} and b._fOnlyTheseNames is None
    given = set(resolve(project, "C"))
    before = set(given)
    d = b.GetCompletionsDict()
    b.Build(given, None)
    assert given == before and b.GetCompletionsDict() is d


@pytest.mark.parametrize("builds, names, offered", [
    (["func"], {"r", "t"}, {"r", "t"}),
    (["c.meth"], {"a", "b", "k"}, {"a", "b", "k"}),
    # Later builds narrow the filter; what earlier ones offered stays.
    (["c.meth", "func"], set(), {"a", "b", "k"}),
    (["C.meth", "c.meth"], {"a", "b", "k"}, {"self", "a", "b", "k"}),
    # A set without functions or methods: an empty filter, nothing offered.
    (["C"], set(), set()),
    (["C", "func"], set(), set()),
])
def test_keyword_builds_intersect(project, builder, builds, names, offered):
    b = builder(invocation_keyword_args_only=True)
    for expr in builds:
        b.Build(resolve(project, expr), None)
    assert b._fOnlyTheseNames == names
    assert b.GetCompletionsDict().keys() == offered


def test_results_accumulate_over_builds(project, builder):
    b = builder()
    d = b.GetCompletionsDict()
    b.Build(resolve(project, "C"), None)
    b.Build(resolve(project, "email"), None)
    assert {"x", "message_from_string"} <= d.keys() and b.GetCompletionsDict() is d


def test_side_dictionaries(project):
    d, scoped, resolved, incomplete = complete(project, "c", sides=True)
    assert resolved.keys() <= scoped.keys() == d.keys() and not incomplete
    assert {r.GetClassNameOfInstance() for r in resolved["x"]} == {"int|0|"}


def test_side_dictionaries_none_stay_none(project, builder):
    b = builder()
    b.Build(resolve(project, "C"), None)
    assert (b._fFullyScopedDict, b._fResolvedDict, b._fIncompleteDict) == (None, None, None)


def test_context_records_the_build(project, builder):
    ctx = project.fEngine.NewContext()
    try:
        builder().Build(resolve(project, "c"), ctx)
        assert any(s.name.startswith("C|0|") for s in ctx.fScopesSeen)
    finally:
        ctx.Done()


def test_expired_clock_leaves_reasons(project, builder):
    ctx = project.fEngine.NewContext()
    clock = Clock()
    restore = install_clock(clock)
    try:
        incomplete = {}
        b = builder(incomplete_dict=incomplete)
        # The star-imported module is scanned first: an expired clock scans nothing.
        builder().Build(resolve(project, "star"), ctx)
        clock.now = 1e12
        b.Build(resolve(project, "star"), ctx)
        # The names still offered carry the reason their inference stopped.
        assert incomplete and all(isinstance(v, str) for v in incomplete.values())
        assert b._AddToResolved(symrec.FullyScopedName(project.Loc("m.py"), "", "n"), set(), ctx) \
            == ctx.fReasonIncomplete
    finally:
        restore()
        ctx.Done()


@pytest.mark.parametrize("call, error", [
    (lambda b: b.Build(1, None), TypeError),
    (lambda b: b.Build([], object()), TypeError),
    (lambda b: b.Build([None], None), TypeError),
    (lambda b: b.Build([], None, None), TypeError),
    (lambda b: b._AddAllNamesFromResolved([], 0, object()), TypeError),
    (lambda b: b.GetCompletionsDict(1), TypeError),
])
def test_build_errors(builder, call, error):
    with pytest.raises(error):
        call(builder())


def collector_clear(obj):
    """Runs the collector's clearing of `obj`, as it does for a member of a cycle."""
    get_slot = ctypes.pythonapi.PyType_GetSlot
    get_slot.restype, get_slot.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_int]
    kTpClear = 51
    ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(get_slot(type(obj), kTpClear))(obj)


@pytest.mark.parametrize("call", [
    lambda b, r: b.Build(r, None),
    lambda b, r: b._AddAllNamesFromResolved(r, 0, None),
    lambda b, r: b._AddFullyScopedToDicts(symrec.FullyScopedName(None, "", "a"), (), None, None),
    lambda b, r: b._AddToDomainsFromSingleNameResolved(set(), r),
])
def test_a_cleared_builder_raises(project, builder, call):
    b = builder()
    collector_clear(b)
    assert b._fEngine is None and b._fCompletionsDict is None
    with pytest.raises((AttributeError, TypeError)):
        call(b, resolve(project, "C"))


# ---------------------------------------------------------------------------
# The result dictionaries.

def fs(name):
    return symrec.FullyScopedName(None, "", name)


@pytest.mark.parametrize("entries, expected", [
    ([("function",), ("function", "imported")], {"function", "imported"}),
    ([(), ("class",)], {"class"}),
    ([("class",), ()], {"class"}),
])
def test_entering_a_name_again(builder, entries, expected):
    b = builder()
    for domains in entries:
        b._AddFullyScopedToDicts(fs("a"), domains, None, None)
    value = b.GetCompletionsDict()["a"]
    assert type(value) is tuple and sorted(value) == sorted(expected)


def test_side_dictionaries_on_repeated_names(builder):
    sides = {"fully_scoped_dict": {}, "resolved_dict": {}, "incomplete_dict": {}}
    b = builder(**sides)
    first, second = fs("a"), symrec.FullyScopedName(None, "X", "a")
    one = {1}
    b._AddFullyScopedToDicts(first, (), one, "early")
    b._AddFullyScopedToDicts(second, (), {2}, None)
    b._AddFullyScopedToDicts(second, (), None, "late")
    assert sides["fully_scoped_dict"]["a"] is first
    assert sides["resolved_dict"]["a"] is one and one == {1, 2}
    assert sides["incomplete_dict"]["a"] == "late"


@pytest.mark.parametrize("expr, domains", [
    ("lst", {"instance", "list"}),
    ("ke", {"instance", "exception"}),
    ("st", {"instance", "string"}),
    ("fe", {"instance"}),
    ("n", {"literal", "int"}),
    ("email", {"module", "package"}),
    ("star", {"module"}),
    ("C", {"class"}),
    ("KeyError", {"class", "exception"}),
    ("func", {"function"}),
    ("c.meth", {"method"}),
    ("C.meth", {"method"}),
])
def test_domains_of_resolved_records(project, builder, expr, domains):
    got = set()
    builder()._AddToDomainsFromSingleNameResolved(got, resolve(project, expr))
    assert got == domains


@pytest.mark.parametrize("call, error", [
    (lambda b: b._AddToDomainsFromSingleNameResolved(set(), [None]), AttributeError),
    (lambda b: b._AddToDomainsFromSingleNameResolved(set(), [1]), TypeError),
    (lambda b: b._AddToDomainsFromSingleNameResolved(set(), 1), TypeError),
    (lambda b: b._AddFullyScopedToDicts(fs("a"), 1, None, None), TypeError),
    (lambda b: b._AddFullyScopedToDicts(None, (), None, None), AttributeError),
    (lambda b: b._AddToResolved(fs("a"), set(), None), AttributeError),
    (lambda b: b._AddToResolved("a", set(), None), TypeError),
    (lambda b: b._AddToResolved(fs("a"), [], None), TypeError),
])
def test_result_errors(builder, call, error):
    with pytest.raises(error):
        call(builder())


def test_builds_leak_nothing(project):
    resolved = resolve(project, "c")
    engine = project.fEngine

    def workload():
        sides = {"fully_scoped_dict": {}, "resolved_dict": {}, "incomplete_dict": {}}
        b = CSuggestBuilder(engine, **sides)
        b.Build(resolved, None)
        b.destroy()
    if leakcheck.counts_references(suggestbuilder):
        # The engine's caches a build reads through keep filling long after the first
        # builds (references a window of 20 builds adds: about 100 after 20 builds,
        # 30 after 200, 10 after 500, falling throughout), so the warm-up is longer.
        assert leakcheck.reference_growth(workload, 20, warm_up=200) < 100
    else:
        assert leakcheck.memory_growth(workload, 20) < 20000
