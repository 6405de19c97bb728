"""Overload selection end to end: calls of `@overload` variants (by type, count,
keyword, slice, `*args`, base class, container values, subscripted hints, Literal,
type variables, Self) resolved by the engine over a scanned module, whose
implementation the test also runs.  Each call's inferred classes are compared with
`type()` of its real result: equal, or holding it where the loose rules keep several
overloads.  The implementation is a def of the same name, so it belongs to the group: with no
hints it could match any call of a count it takes, and it is what the loose rules
give when no variant matches exactly (its returns are then the answer).

Type variables are then bound at the call support over the same module, with the
typing double that knows the module's TypeVar declarations in the engine's call
support: a binding per call, equal to the class of the real result."""
import pathlib

import pytest

import resolveoracle
import typevarsupport
import _deduceiter_probe as probe
from pysource import symrec

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

SOURCE = '''\
from typing import Literal, Self, TypeVar, overload

T = TypeVar("T")
K = TypeVar("K")
V = TypeVar("V")
N = TypeVar("N", bound=int)
S = TypeVar("S", str, bytes)


class Node:
    def clone(self) -> Self:
        return type(self)()


class Leaf(Node):
    pass


@overload
def by_type(x: int) -> str: ...
@overload
def by_type(x: str) -> int: ...
@overload
def by_type(x: bytes) -> float: ...
def by_type(x):
    if isinstance(x, int):
        return str(x)
    if isinstance(x, str):
        return len(x)
    return float(len(x))


@overload
def by_count() -> int: ...
@overload
def by_count(a: int) -> str: ...
@overload
def by_count(a: int, b: int) -> bytes: ...
def by_count(a=None, b=None):
    if a is None:
        return 0
    if b is None:
        return str(a)
    return bytes(a + b)


@overload
def by_keyword(*, name: str) -> str: ...
@overload
def by_keyword(*, size: int) -> int: ...
def by_keyword(*, name=None, size=None):
    if name is not None:
        return str(name)
    return int(size)


@overload
def mixed(x: int, *, flag: bool) -> str: ...
@overload
def mixed(x: int, y: str) -> bytes: ...
def mixed(x, y=None, *, flag=False):
    if y is None:
        return ""
    return b""


@overload
def by_star(*args: str) -> str: ...
@overload
def by_star(*args: int) -> int: ...
def by_star(*args):
    return args[0]


@overload
def by_base(x: Node) -> str: ...
@overload
def by_base(x: int) -> bytes: ...
def by_base(x):
    if isinstance(x, Node):
        return ""
    return b""


@overload
def by_sub(x: list[int]) -> int: ...
@overload
def by_sub(x: dict[str, int]) -> str: ...
def by_sub(x):
    if isinstance(x, list):
        return 0
    return ""


@overload
def by_container(x: list) -> int: ...
@overload
def by_container(x: dict) -> str: ...
@overload
def by_container(x: complex) -> bytes: ...
@overload
def by_container(x: int) -> float: ...
def by_container(x):
    if isinstance(x, list):
        return 0
    if isinstance(x, dict):
        return ""
    if isinstance(x, int):
        return 0.0
    return b""


@overload
def by_literal(mode: Literal["r"]) -> str: ...
@overload
def by_literal(mode: Literal["rb"]) -> bytes: ...
def by_literal(mode):
    if mode == "r":
        return ""
    return b""


class Seq:
    @overload
    def __getitem__(self, i: int) -> int: ...
    @overload
    def __getitem__(self, s: slice) -> list: ...
    def __getitem__(self, i):
        if isinstance(i, slice):
            return [0]
        return 0

    @overload
    def at(self, i: int) -> int: ...
    @overload
    def at(self, s: slice) -> list: ...
    def at(self, i):
        if isinstance(i, slice):
            return [0]
        return 0

    @overload
    @staticmethod
    def conv(x: int) -> str: ...
    @overload
    @staticmethod
    def conv(x: str) -> int: ...
    @staticmethod
    def conv(x):
        if isinstance(x, int):
            return str(x)
        return int(x)


def first(xs: list[T]) -> T:
    return xs[0]


def value_of(d: dict[K, V], k: K) -> V:
    return d[k]


def head(t: tuple[T, ...]) -> T:
    return t[0]


def bounded(n: N) -> N:
    return n


def constrained(s: S) -> S:
    return s


flag = bool(1)
'''


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    """The scanned module, its engine, and the namespace the module's code ran in."""
    import scannedfolder
    top = tmp_path_factory.mktemp("endtoend")
    src = scannedfolder.WriteTree(str(top / "src"), {"ov.py": SOURCE})
    (top / "work").mkdir()
    folder = scannedfolder.CScannedFolder([src], str(top / "work"))
    namespace = {"__name__": "ov"}
    exec(compile(SOURCE, str(pathlib.Path(src) / "ov.py"), "exec"), namespace)  # noqa: S102
    yield folder, namespace
    folder.Destroy()


def inferred_classes(folder, expr):
    """The class names of what the engine infers for `expr` at the module's top."""
    engine = folder.fEngine
    ctx = engine.NewContext(end_time=resolveoracle.kNoDeadline)
    try:
        result = engine.ResolveToResult(symrec.FullyScopedName(folder.Loc("ov.py"), "", expr), ctx)
    finally:
        ctx.Done()
    return {resolveoracle.RecordClassName(r) or resolveoracle.HintClassName(r)
            for r in result.resolved or ()}


kNoList = ("a list display is only a typed literal of plain list: no element types reach "
           "list[T], T binds nothing and stands for Any")
kNoDict = ("a dict display's inferred hint dict[int, str] is a hint record, which the types "
           "of a value (GetTypeOfResolved) pass over: the value is plain dict, V binds nothing "
           "and stands for Any")

# (call, the classes inferred).  A single class is the real result's; where the loose
# rules keep several overloads, the real result's class is among them.
CASES = [
    ("by_type(1)", {"str"}),
    ("by_type('s')", {"int"}),
    ("by_type(b'b')", {"float"}),
    ("by_type(len(''))", {"str"}),                    # a value the engine computes
    ("by_type('s' * 2)", {"int"}),                    # an operator expression, not a literal
    ("by_type(x=1)", {"str"}),                        # by keyword
    ("by_type(True)", {"str"}),                       # a bool is an int
    ("by_type(*[1])", {"str", "int", "float"}),       # a starred argument: could match
    ("by_count(1)", {"str"}),                         # the count singles it out
    ("by_count(1, 2)", {"bytes"}),
    # No argument: the empty variant and the implementation (every parameter with a
    # default) both match exactly; the implementation returns int, str or bytes.
    ("by_count()", {"int", "str", "bytes"}),
    ("by_count(b=1)", {"int", "str", "bytes"}),       # only the implementation takes b
    ("by_keyword(name='n')", {"str"}),
    ("by_keyword(size=3)", {"int"}),
    # Both keywords: no variant takes them, the implementation does.
    ("by_keyword(size=1, name='')", {"str", "int"}),
    ("mixed(1, flag=flag)", {"str"}),
    ("mixed(1, flag=True)", {"str"}),
    ("mixed(1, 's')", {"bytes"}),
    # Starred parameters take every argument without a record to test it against:
    # both variants could match, and the implementation's `args[0]` (an item of the
    # unhinted star parameter's tuple, an unbound type variable) gives typing's Any.
    ("by_star('a', 'b')", {"str", "int", "Any"}),
    ("by_star(1, 2)", {"str", "int", "Any"}),
    ("by_base(Leaf())", {"str"}),                     # through the class's base
    ("by_base(Node())", {"str"}),
    ("by_base(1)", {"bytes"}),
    ("by_base(flag)", {"bytes"}),                     # bool derives from int
    # A list or dict display is a literal of its class: its variant alone matches.
    ("by_sub([1])", {"int"}),
    ("by_sub({'a': 1})", {"str"}),
    ("by_container(list())", {"int"}),
    ("by_container(dict())", {"str"}),
    ("by_container(complex(1))", {"bytes"}),
    ("by_container([1])", {"int"}),
    ("by_container({1: 2})", {"str"}),
    ("by_container(1j)", {"bytes"}),                  # an imaginary literal is a complex
    ("Seq()[0]", {"int"}),
    ("Seq()[0:1]", {"list"}),                         # the slice filter
    ("Seq().at(0)", {"int"}),
    ("Seq().at(slice(0, 1))", {"list"}),
    ("Seq.conv(1)", {"str"}),                         # a static method through its class
    ("Seq().conv('1')", {"int"}),                     # and through an instance
    ("Seq.conv(1.5)", {"str", "int"}),                # no variant: the implementation
    ("by_literal('r')", {"str"}),                     # the argument's value picks the variant
    ("by_literal('rb')", {"bytes"}),
    # No variant takes a tuple, the implementation could.
    ("by_type((1, 2))", {"str", "int", "float"}),
    pytest.param("first([1])", {"int"}, marks=pytest.mark.xfail(strict=True, reason=kNoList)),
    pytest.param("value_of({1: 's'}, 1)", {"str"},
                 marks=pytest.mark.xfail(strict=True, reason=kNoDict)),
    ("bounded(3)", {"int"}),
    ("constrained(b's')", {"bytes"}),
    ("Leaf().clone()", {"Leaf"}),
]


@pytest.mark.parametrize("call, expected", CASES)
def test_a_call_infers_the_class_of_its_real_result(world, call, expected):
    folder, namespace = world
    real = type(eval(call, namespace)).__name__  # noqa: S307 - the fixture's own calls
    assert real in expected
    assert inferred_classes(folder, call) == expected


@pytest.fixture(scope="module")
def bound_world(world):
    """The engine's call support with the typing double that knows the module's type
    variables; restored afterwards."""
    folder, namespace = world
    support = folder.fEngine._fCallableSupport
    double = typevarsupport.TypeVarsOfFolder(folder, {"ov.py": SOURCE})
    probe.TypingSupport.__init__(double, folder.fEngine, folder.fMgr)
    saved = support._fTypingSupportImpl
    probe.set_support_member(support, "_fTypingSupportImpl", double)
    yield folder, namespace, support
    probe.set_support_member(support, "_fTypingSupportImpl", saved)


def bindings(folder, support, call, strict):
    """{def name: its binding dict} of each variant the call support chooses for
    `call`, and the chosen defs' names."""
    name, args = call.split("(", 1)
    defs = frozenset(s for s in folder.Resolve("ov.py", "", name) if s.IsDef())
    ctx = folder.fEngine.NewContext(end_time=resolveoracle.kNoDeadline)
    try:
        ctx.SetWholeExpr(symrec.FullyScopedName(folder.Loc("ov.py"), "", call), False)
        chosen = support.FindMatchingCallables(defs, "(" + args, not strict, ctx)
        md = support._ParseInvokeArgs("(" + args, None, ctx)
        (group,) = support.FindOverloadGroups(defs, ctx)
        found = {}
        for overload in group.overload_list:
            match = support.GetMatchForInvocation(overload, md, ctx)
            found.update({k: v.name for k, v in match.typevar_binding_dict.items()})
    finally:
        ctx.Done()
    return found, len(chosen)


# (call, the variable, the expression whose real class the variable binds to or None
# for no binding, how many variants the strict rules keep).  The real run checks no
# bound or constraint; the binding does.
BINDINGS = [
    ("bounded(3)", "N", "bounded(3)", 1),
    ("bounded(flag)", "N", "bounded(flag)", 1),       # a subclass of the bound
    ("bounded('s')", "N", None, 0),                   # outside the bound
    ("constrained('s')", "S", "constrained('s')", 1),
    ("constrained(b's')", "S", "constrained(b's')", 1),
    ("constrained(1)", "S", None, 0),                 # none of the constraints
    # The plain variable binds; the dict's hint resolves to nothing, so the first
    # argument only could match and the strict rules keep nothing.
    ("value_of({1: 's'}, 1)", "K", "1", 0),
    pytest.param("first([1])", "T", "first([1])", 1,
                 marks=pytest.mark.xfail(strict=True, reason=kNoList)),
    # The display's elements are Literal types: each binds or fits the class of its value.
    ("head((1, 2))", "T", "head((1, 2))", 1),
]


@pytest.mark.parametrize("call, var, witness, strict_count", BINDINGS)
def test_a_type_variable_binds_to_the_class_of_the_real_result(bound_world, call, var, witness,
                                                              strict_count):
    folder, namespace, support = bound_world
    found, kept = bindings(folder, support, call, strict=True)
    expected = None if witness is None else type(eval(witness, namespace)).__name__  # noqa: S307
    assert (found.get(var), kept) == (expected, strict_count)
