"""Instance scope lists of classes with bases, over scanned projects whose details store
fills the bases: the order of the list through single and multiple inheritance and a
diamond, bases without facts, instance attributes of names bound to instances of two
classes, class-body hints joining an instance attribute, and rebuilding past the cache."""
import types

import pytest

import instanceoracle
from test_deduceengine_instances import World, scope_names
from pysource import deducectx, symrec

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

Ctx = deducectx.CInferContext

SOURCE = (
    "import sys\n"
    "import missing\n"
    "from far import Far\n"
    "def fn():\n"
    "    pass\n"
    "class A:\n"
    "    h: int\n"
    "    k: 'ClassVar[int]'\n"
    "    def __init__(self):\n"
    "        self.v = 1\n"
    "        self.h = 2\n"
    "        self.k = 3\n"
    "    def reset(self):\n"
    "        self.h = 4\n"
    "class B(A):\n"
    "    pass\n"
    "class C(B):\n"
    "    pass\n"
    "class X:\n"
    "    def __init__(self):\n"
    "        self.v = 'x'\n"
    "        self.w = 2.5\n"
    "class M(B, X):\n"
    "    pass\n"
    "class L(A):\n"
    "    pass\n"
    "class R(A):\n"
    "    pass\n"
    "class D(L, R):\n"
    "    pass\n"
    "class E(D, X, C):\n"
    "    pass\n"
    "class K(fn, X):\n"
    "    pass\n"
    "class U(missing.Gone, X):\n"
    "    pass\n"
    "class N(Nowhere, X):\n"
    "    pass\n"
    "class F(Far, X):\n"
    "    pass\n"
    "if sys.argv:\n"
    "    x = C()\n"
    "else:\n"
    "    x = X()\n"
    "y = A()\n"
)
FILES = {"m.py": SOURCE, "far.py": "class Far:\n    def __init__(self):\n        self.f = 1\n"}


@pytest.fixture
def world(scanned):
    w = World(scanned(FILES))
    yield w
    w.e.destroy()


def listed(w, lst):
    """(instance scope name, file) of each entry; None for an entry without a record."""
    out = []
    for r in lst:
        if r is None:
            out.append(None)
            continue
        loc = r.key.for_scope.loc
        at = [f for f in FILES if w.folder.Loc(f) == loc]
        out.append((r.key.for_scope.name, at[0] if at else "builtins"))
    return out


OBJ = ("object|0|:", "builtins")


@pytest.mark.parametrize("cls, expected", [
    ("A", [("A|0|:", "m.py"), OBJ]),
    # Single inheritance: the chain up to object.
    ("C", [("C|0|:", "m.py"), ("B|0|:", "m.py"), ("A|0|:", "m.py"), OBJ]),
    # Multiple: each base followed by its own bases, object once at the end.
    ("M", [("M|0|:", "m.py"), ("B|0|:", "m.py"), ("A|0|:", "m.py"), ("X|0|:", "m.py"), OBJ]),
    # A diamond: the shared base keeps its first place.
    ("D", [("D|0|:", "m.py"), ("L|0|:", "m.py"), ("A|0|:", "m.py"), ("R|0|:", "m.py"), OBJ]),
    ("E", [("E|0|:", "m.py"), ("D|0|:", "m.py"), ("L|0|:", "m.py"), ("A|0|:", "m.py"),
           ("R|0|:", "m.py"), ("X|0|:", "m.py"), ("C|0|:", "m.py"), ("B|0|:", "m.py"), OBJ]),
    # A base of another module.
    ("F", [("F|0|:", "m.py"), ("Far|0|:", "far.py"), ("X|0|:", "m.py"), OBJ]),
    # A base defined as a function has no instance facts: None, the later entries kept.
    ("K", [("K|0|:", "m.py"), None, ("X|0|:", "m.py"), OBJ]),
    # Bases that resolve nowhere (a missing module, an unknown name) are not listed.
    ("U", [("U|0|:", "m.py"), ("X|0|:", "m.py"), OBJ]),
    ("N", [("N|0|:", "m.py"), ("X|0|:", "m.py"), OBJ]),
])
def test_the_list_holds_the_class_then_its_bases_in_order(world, cls, expected):
    w = world
    ctx = w.ctx()
    lst = w.e._GetInstanceScopeList(w.inst(cls + "|0|"), None, ctx)
    assert listed(w, lst) == expected
    assert not ctx.fIncomplete
    # Complete lists are cached and handed out again.
    assert w.e._GetInstanceScopeList(w.inst(cls + "|0|"), None, w.ctx()) is lst


@pytest.mark.parametrize("cls, resolved", [
    ("D", True), ("K", True), ("U", False), ("N", False),
])
def test_all_bases_resolved_over_bases(world, cls, resolved):
    w = world
    assert w.e.AllBasesResolved(w.scope(cls + "|0|")) is resolved


def test_a_base_in_a_file_not_scanned_is_left_out_and_the_list_not_cached(scanned, capsys):
    w = World(scanned(FILES, scan=False))
    try:
        # The class's own file is scanned, the base's file is not and may not be.
        assert listed(w, w.e._GetInstanceScopeList(w.inst("X|0|"), None, w.ctx())) == [
            ("X|0|:", "m.py"), OBJ]
        ctx = w.ctx()
        ctx.fDontScan = True
        lst = w.e._GetInstanceScopeList(w.inst("F|0|"), None, ctx)
        assert listed(w, lst) == [("F|0|:", "m.py"), ("X|0|:", "m.py"), OBJ]
        assert (ctx.fIncomplete, ctx.fReasonIncomplete) == (True, Ctx.kCannotScan)
        # Asked again with scanning allowed, the base is found.
        again = w.e._GetInstanceScopeList(w.inst("F|0|"), None, w.ctx())
        assert again is not lst and ("Far|0|:", "far.py") in listed(w, again)
    finally:
        w.e.destroy()
    assert "info_list for F|0|: is incomplete cannot scan" in capsys.readouterr().out


@pytest.fixture
def engine(scanned):
    """The engine with its own attribute resolution, over the fixture project."""
    folder = scanned(FILES)
    e = instanceoracle.CBuiltinByLookupEngine(types.SimpleNamespace(fLog=None), folder.fMgr)
    yield e, folder.Loc("m.py")
    e.destroy()


def resolve(e, loc, expr):
    ctx = e.NewContext()
    try:
        r = e.ResolveToResult(symrec.FullyScopedName(loc, "", expr), ctx)
        assert not ctx.fIncomplete
        return sorted((s.scope_name, s.ibytes) for s in r.resolved)
    finally:
        ctx.Done()


@pytest.mark.parametrize("expr, expected", [
    ("x", [("C|0|", b":i"), ("X|0|", b":i")]),
    # Both classes assign it: both records, typed literals in the builtins module's
    # top level whichever class bound them.
    ("x.v", [("", b":tint|0|: 1"), ("", b":tstr|0|: 'x'")]),
    # Only one of them (the other through its bases) assigns it.
    ("x.w", [("", b":tfloat|0|: 2.5")]),
    ("x.h", [("int|0|", b":i")]),
    ("x.nothing", []),
])
def test_a_name_bound_to_instances_of_two_classes(engine, expr, expected):
    e, loc = engine
    assert resolve(e, loc, expr) == expected


def test_a_class_hint_joins_an_instance_attribute_once(world):
    w = world
    for name, hints in (("h", [b":sA|0| :yint"]), ("k", []), ("v", [])):
        [(found, _, ibytes)] = w.e.LookupName(symrec.FullyScopedName(w.loc, "A|0|:", name),
                                              ctx=w.ctx())
        assert (found.scope_name, found.name) == ("A|0|:", name)
        entries = symrec.NonNestedSplit(ibytes, b";")
        assert [p for p in entries if p.startswith(b":s") and b":y" in p] == hints
        assert len(entries) == len(set(entries))
    # Through a subclass's instance the hint is still read in the class body.
    [(found, _, ibytes)] = w.e.LookupName(symrec.FullyScopedName(w.loc, "C|0|:", "h"),
                                          ctx=w.ctx())
    assert found.scope_name == "A|0|:" and b":sA|0| :yint" in ibytes


def test_ignoring_the_cache_hands_out_the_rebuilt_list(world):
    w = world
    leaf = w.inst("C|0|")
    first = w.e._GetInstanceScopeList(leaf, None, w.ctx())
    for shorten in (False, True):
        def build(leaf_scope, fallback, ctx):
            got = instanceoracle.CBuiltinByLookupEngine._BuildInstanceScopeList(
                w.e, leaf_scope, fallback, ctx)
            return got[:1] if shorten else got
        w.e.build = build
        ctx = w.ctx()
        ctx.fIgnoreCache = True
        again = w.e._GetInstanceScopeList(leaf, None, ctx)
        assert again is not first
        assert scope_names(again) == (["C|0|:"] if shorten else scope_names(first))
        w.e.build = None
        # Later callers get the stored list: an equal one leaves the earlier entry.
        assert w.e._GetInstanceScopeList(leaf, None, w.ctx()) is (again if shorten else first)
