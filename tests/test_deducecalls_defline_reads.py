"""pysource.deducecalls' overload groups read each hint text once per enclosing scope: a
hint read again in the def line of another overload of the group takes the first
read's answer, when that def declares no type parameters of its own.  Every group is
built from empty caches twice: as a group, and def by def outside any group (where
every hint is read as written); both must give the same hint records and leave the
same scopes seen, imports resolved and completeness in the context."""
import pytest

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

SOURCES = {
    # Overloads in one module, one of them with a type parameter that hides the
    # module's class T.
    "m.py": (
        "from typing import overload\n"
        "from n import Box, Pair as P\n"
        "class T: pass\n"
        "@overload\n"
        "def f(a: int, b: Box) -> Box: ...\n"
        "@overload\n"
        "def f[T](a: T, b: Box) -> T: ...\n"
        "@overload\n"
        "def f(a: T, b: str|None, c: P) -> None: ...\n"
        "def f(a, b=None, c=None): pass\n"
        "class C:\n"
        "    Box = int\n"
        "    @overload\n"
        "    def g(self, x: Box) -> Box: ...\n"
        "    @overload\n"
        "    def g(self, x: T, y: Box) -> T: ...\n"
        "    def g(self, x, y=None): pass\n"
    ),
    "n.py": "class Box: pass\nclass Pair: pass\n",
    # Overloads of a name that is not ASCII: their def lines' scope names are compared
    # as text, not by length alone.
    "u.py": (
        "from typing import overload\n"
        "from n import Box\n"
        "@overload\n"
        "def größe(a: Box) -> Box: ...\n"
        "@overload\n"
        "def größe(a: Box, b: Box) -> None: ...\n"
        "def größe(a, b=None): pass\n"
    ),
    # Bare names that are type variables (own, imported, aliased) beside ones that are
    # not or name nothing.
    "v.py": (
        "from typing import TypeVar, overload\n"
        "from n import Box\n"
        "from w import W\n"
        "T = TypeVar('T')\n"
        "S = TypeVar('S', bound=Box)\n"
        "U = T\n"
        "@overload\n"
        "def u(a: T, b: Missing) -> T: ...\n"
        "@overload\n"
        "def u(a: S, b: U, c: W) -> list[S]: ...\n"
        "@overload\n"
        "def u(a: Box, b: T, c: list[T]) -> W: ...\n"
        "def u(a, b=None, c=None): pass\n"
    ),
    "w.py": "from typing import TypeVar\nW = TypeVar('W')\n",
    # A module and its stub: a stub's def line is read with the module's.
    "s.py": "def h(a, b=None): pass\nclass K:\n    def k(self, a, b=None): pass\n",
    "s.pyi": (
        "from typing import overload\n"
        "from n import Box\n"
        "@overload\n"
        "def h(a: Box) -> Box: ...\n"
        "@overload\n"
        "def h(a: Box, b: Box) -> None: ...\n"   # every hint read before
        "class K:\n"
        "    @overload\n"
        "    def k(self, a: Box, b: int|None) -> Box: ...\n"
        "    @overload\n"
        "    def k(self, a: int|None) -> None: ...\n"
    ),
}


@pytest.fixture
def folder(scanned):
    return scanned(SOURCES)


def hint_text(hint):
    if hint is None:
        return None
    return (repr(hint.term), sorted(map(repr, hint.resolved or ())), hint.is_slice,
            hint.typevar_names)


def shown(overloads):
    return [(repr(o.def_single), [(a.arg_info.name, hint_text(a.hint_info))
                                  for a in o.all_arg_list],
             hint_text(o.bound_self_arg.hint_info) if o.bound_self_arg else None,
             sorted(o.typevar_names_in_return_hint or ())) for o in overloads]


def built(folder, resolved, as_group):
    """The overloads of `resolved` (one callable's defs) built from empty caches, as
    text, with what the context recorded and how many terms were resolved."""
    engine = folder.fEngine
    support = engine._fCallableSupport
    engine.ClearAllCaches()
    support.Clear()
    before = engine._fResolveCount
    ctx = engine.NewContext()
    try:
        if as_group:
            (group,) = support.FindOverloadGroups(resolved, ctx)
            overloads = group.overload_list
        else:
            defs = sorted(resolved, key=support._GetIndexFromDefSingle)
            overloads = [o for o in (support._OverloadForPrimaryDef(d, ctx) for d in defs)
                         if o is not None]
        return (shown(overloads), sorted(map(repr, ctx.fScopesSeen or ())),
                sorted(map(repr, ctx.fResolvedImports or ())), ctx.fIncomplete,
                engine._fResolveCount - before)
    finally:
        ctx.Done()


def defs_of(folder, module, scope_name, name):
    return frozenset(r for r in folder.Resolve(module, scope_name, name) if r.IsDef())


@pytest.mark.parametrize("module, scope_name, name", [
    ("m.py", "", "f"),       # a type parameter hides the module's T in one overload
    ("m.py", "C", ".g"),     # hints read in a class body's def lines
    ("s.py", "", "h"),       # the stub's overloads
    ("s.py", "K", ".k"),     # the stub class's method overloads
    ("u.py", "", "größe"),   # def lines named in text that is not ASCII
    ("v.py", "", "u"),       # bare type variables, other names and a name of nothing
])
def test_a_group_reads_as_each_def_line_would(folder, module, scope_name, name):
    resolved = defs_of(folder, module, scope_name, name)
    *expected, count_as_written = built(folder, resolved, as_group=False)
    *got, count = built(folder, resolved, as_group=True)
    assert got == expected
    assert expected[0] and not expected[3]
    # the repeated hints were taken from their first read, not resolved again
    assert count < count_as_written


def test_a_type_parameter_is_read_in_its_own_def_line(folder):
    overloads, *_ = built(folder, defs_of(folder, "m.py", "", "f"), as_group=True)
    first_hint = {d.split("|")[1]: dict(args)["a"] for d, args, _, _ in overloads}
    assert first_hint["1"][3] == ["T"]        # the def's own type parameter
    assert first_hint["2"][3] is None         # the module's class T
    assert any(":cT|" in r for r in first_hint["2"][1])


def test_bare_type_variables_are_told_in_a_group(folder):
    overloads, *_ = built(folder, defs_of(folder, "v.py", "", "u"), as_group=True)
    names = [[(arg, hint and hint[3]) for arg, hint in args] for _, args, _, _ in overloads]
    assert names == [[("a", ["T"]), ("b", None)],
                     [("a", ["S"]), ("b", None), ("c", ["W"])],   # an alias is no variable
                     [("a", None), ("b", ["T"]), ("c", ["T"])],
                     [("a", None), ("b", None), ("c", None)]]
    assert [sorted(o[3]) for o in overloads] == [["T"], ["S"], ["W"], []]
