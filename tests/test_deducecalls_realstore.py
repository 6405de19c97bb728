"""The call support over the engine's own details store, end to end: the records of
methods, class methods, static methods and functions of scanned sources bound through
their classes, subclasses and instances, by MakeBoundMethod and by the engine's
attribute lookup; the overloads built for the bound records; and overloads of defs
with declared type parameters specialized by bindings."""
import pytest

from pysource import symrec

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

SOURCES = {
    "m.py": (
        "class A:\n"
        "    def f(self, x: int = 1) -> int: pass\n"
        "    @classmethod\n"
        "    def c(cls, y): pass\n"
        "    @staticmethod\n"
        "    def s(z): pass\n"
        "class B(A):\n"
        "    pass\n"
        "class C(B):\n"
        "    def f(self, x): pass\n"
        "def g(a): pass\n"
        "a = A()\n"
        "b = B()\n"
        "c = C()\n"
    ),
    "n.py": (
        "from m import A\n"
        "class D(A):\n"
        "    pass\n"
        "d = D()\n"
    ),
}


@pytest.fixture
def world(scanned):
    """The scanned SOURCES and their engine's call support."""
    folder = scanned(SOURCES)
    return folder, folder.fEngine._fCallableSupport


def record(folder, module, scope, name):
    """The one def record `name` resolves to in `scope`, as stored: a method unbound
    (read in its class's scope, the lookup binds a class method to that class)."""
    (single,) = [s for s in folder.Resolve(module, scope, name) if s.IsDef()]
    if single.ibytes.startswith(symrec.kMethodPrefix):
        return symrec.SingleResolvedInfoWithScope(
            symrec.kUnboundMethodPrefix + single.ibytes[symrec.kPrefixLen:], single.scope)
    return single


def class_scope(folder, module, name):
    return symrec.Scope(folder.Loc(module), name)


def instance_scope(folder, module, name):
    return symrec.Scope(folder.Loc(module), symrec.GetInstanceNameForClass(name))


def bound_bytes(support, single, before):
    """The bound entry: the method prefix, the name, the subscript naming `before` as
    seen where the def was found (None: no subscript), the signature."""
    body = single.ibytes[symrec.kPrefixLen:]
    if before is None:
        return symrec.kMethodPrefix + body
    cut = body.index(b"(")
    hint = support._GetTypeHintForScope(before, single.scope)
    return symrec.kMethodPrefix + body[:cut] + b"[" + hint.encode() + b"]" + body[cut:]


def bind(folder, support, single, before):
    ctx = folder.fEngine.NewContext()
    try:
        return support.MakeBoundMethod(single, before, ctx)
    finally:
        ctx.Done()


# (def: module, scope, name), (before: kind, module, class name), the subscript:
# "same" the record itself, None bound without a subscript, "before" naming before.
CASES = [
    (("m.py", "A", ".f"), ("instance", "m.py", "A|0|"), None),
    (("m.py", "A", ".f"), ("instance", "m.py", "B|0|"), "before"),    # inherited
    (("m.py", "A", ".f"), ("instance", "m.py", "C|0|"), "before"),    # two levels down
    (("m.py", "A", ".f"), ("instance", "n.py", "D|0|"), "before"),    # in another module
    (("m.py", "A", ".f"), ("class", "m.py", "A|0|"), "same"),         # through its class
    (("m.py", "A", ".f"), ("class", "m.py", "B|0|"), "same"),
    (("m.py", "C", ".f"), ("instance", "m.py", "C|0|"), None),        # the override
    (("m.py", "A", ".c"), ("class", "m.py", "A|0|"), None),
    (("m.py", "A", ".c"), ("instance", "m.py", "A|0|"), None),
    (("m.py", "A", ".c"), ("class", "m.py", "B|0|"), "before"),       # Type[B]
    (("m.py", "A", ".c"), ("instance", "m.py", "B|0|"), "class of before"),
    (("m.py", "A", ".c"), ("class", "n.py", "D|0|"), "before"),
    (("m.py", "A", ".s"), ("instance", "m.py", "A|0|"), "same"),
    (("m.py", "A", ".s"), ("instance", "m.py", "B|0|"), "same"),
    (("m.py", "A", ".s"), ("class", "m.py", "B|0|"), "same"),
    (("m.py", "", "g"), ("instance", "m.py", "A|0|"), "same"),        # a function
    (("m.py", "", "g"), ("class", "m.py", "A|0|"), "same"),
]


def case_id(where, before, *_):
    return f"{where[1]}{where[2]}-via-{before[0]}-{before[1][0]}.{before[2].split('|')[0]}"


@pytest.mark.parametrize("where, before, expected", CASES, ids=[case_id(*c) for c in CASES])
def test_make_bound_method_over_the_real_store(world, where, before, expected):
    folder, support = world
    single = record(folder, *where)
    kind, module, cls = before
    scope = (instance_scope if kind == "instance" else class_scope)(folder, module, cls)
    got = bind(folder, support, single, scope)
    if expected == "same":
        assert got is single
        return
    subscript_of = {None: None, "before": scope,
                    "class of before": class_scope(folder, module, cls)}[expected]
    assert type(got) is type(single)
    assert got.ibytes == bound_bytes(support, single, subscript_of)
    assert got.kind == symrec.kMethodKind
    assert (got.scope, got.loc) == (single.scope, single.loc)
    assert single.ibytes.startswith(b":U")        # the record given is not changed


# The engine's attribute lookup binds what it finds through an instance, and a class
# method through its class.
@pytest.mark.parametrize("module, name, def_where, subscript", [
    # (where the name is read, the name, the def it finds, the subscript's type)
    ("m.py", "a.f", ("m.py", "A", ".f"), None),
    ("m.py", "b.f", ("m.py", "A", ".f"), ("m.py", "B|0|")),
    ("n.py", "d.f", ("m.py", "A", ".f"), ("n.py", "D|0|")),
    ("m.py", "c.f", ("m.py", "C", ".f"), None),
    ("m.py", "b.c", ("m.py", "A", ".c"), ("class", "m.py", "B|0|")),
    ("m.py", "B.c", ("m.py", "A", ".c"), ("class", "m.py", "B|0|")),   # through the class
    ("m.py", "A.c", ("m.py", "A", ".c"), None),
])
def test_attribute_lookup_through_an_instance_binds(world, module, name, def_where, subscript):
    folder, support = world
    single = record(folder, *def_where)
    if subscript is None:
        before = None
    elif subscript[0] == "class":
        before = class_scope(folder, *subscript[1:])
    else:
        before = instance_scope(folder, *subscript)
    (got,) = folder.Resolve(module, "", name)
    assert got.ibytes == bound_bytes(support, single, before)


@pytest.mark.parametrize("module, name", [("m.py", "A.f"), ("m.py", "b.s"), ("m.py", "g")])
def test_attribute_lookup_leaves_the_others_unbound(world, module, name):
    folder, _ = world
    (got,) = folder.Resolve(module, "", name)
    assert got.ibytes[:symrec.kPrefixLen] != symrec.kMethodPrefix


# The overload of a bound record keeps its first parameter apart; an unbound one and a
# static method count every parameter.
OVERLOAD_CASES = [
    (("m.py", "A", ".f"), ("instance", "m.py", "B|0|"), "self", ["x"], (0, 1)),
    (("m.py", "A", ".f"), ("class", "m.py", "A|0|"), None, ["self", "x"], (1, 2)),
    (("m.py", "A", ".c"), ("class", "m.py", "B|0|"), "cls", ["y"], (1, 1)),
    (("m.py", "A", ".s"), ("instance", "m.py", "A|0|"), None, ["z"], (1, 1)),
]


@pytest.mark.parametrize("where, before, self_name, positional, bounds", OVERLOAD_CASES,
                         ids=[case_id(*c) for c in OVERLOAD_CASES])
def test_overloads_of_bound_records(world, where, before, self_name, positional, bounds):
    folder, support = world
    single = record(folder, *where)
    kind, module, cls = before
    scope = (instance_scope if kind == "instance" else class_scope)(folder, module, cls)
    ctx = folder.fEngine.NewContext()
    try:
        bound = support.MakeBoundMethod(single, scope, ctx)
        (group,) = support.FindOverloadGroups(frozenset({bound}), ctx)
    finally:
        ctx.Done()
    (overload,) = group.overload_list
    assert overload.def_single == bound
    got_self = overload.bound_self_arg
    assert (got_self.arg_info.name if got_self is not None else None) == self_name
    assert [a.arg_info.name for a in overload.pos_arg_list] == positional
    assert [a.arg_info.pos_index for a in overload.pos_arg_list] == list(range(len(positional)))
    assert (overload.min_arg_count, overload.max_arg_count) == bounds


GENERIC = {
    "p.py": (
        "def one[T](x: T) -> T: pass\n"
        "def two[K, V](k: K, v: V): pass\n"
        "def plain(a): pass\n"
        "class Box[T]:\n"
        "    def get(self) -> T: pass\n"
        "    def put[U](self, u: U): pass\n"
    ),
}


# (def, bindings as texts read at the module level, the subscripts, None: unchanged).
# Declared order decides the places; trailing unbound variables are dropped, inner
# ones leave an empty term; a method's Self comes first and, unbound, stays empty.
@pytest.mark.parametrize("where, bindings, subscripts", [
    (("", "one"), {"T": "int"}, "[int]"),
    (("", "one"), {}, None),
    (("", "one"), {"X": "int"}, None),                 # not one of its variables
    (("", "two"), {"K": "int"}, "[int]"),
    (("", "two"), {"V": "str"}, "[,str]"),
    (("", "two"), {"K": "int", "V": "str"}, "[int,str]"),
    (("", "plain"), {"T": "int"}, None),               # no type variables
    (("Box", ".put"), {"U": "int"}, "[,int]"),
    # A term that is no builtin is read in the def's scope with the module level's prefix.
    (("Box", ".put"), {symrec.kSelfTypeVarName: "Box", "U": "int"}, "[(:s Box),int]"),
    (("Box", ".get"), {}, None),
])
def test_overloads_specialized_by_bindings(scanned, where, bindings, subscripts):
    folder = scanned(GENERIC)
    support = folder.fEngine._fCallableSupport
    single = record(folder, "p.py", *where)
    top = symrec.Scope(folder.Loc("p.py"), "")
    ctx = folder.fEngine.NewContext()
    try:
        (group,) = support.FindOverloadGroups(frozenset({single}), ctx)
        (overload,) = group.overload_list
        got = support.SpecializeOverload(
            overload, {k: top.ExprIn(v) for k, v in bindings.items()}, ctx)
    finally:
        ctx.Done()
    if subscripts is None:
        assert got is overload.def_single
        return
    cut = single.ibytes.index(b"(")
    assert got.ibytes == single.ibytes[:cut] + subscripts.encode() + single.ibytes[cut:]
    assert support.SpecializeDefSingle(got, subscripts) is got


def test_a_def_whose_scope_a_class_claims_stays_unbound(scanned):
    # The source defines a class where its stub writes a def: the store's details of
    # the def's scope are the class's, and the def record comes back as it is.
    folder = scanned({"m.py": "class K:\n    pass\nclass A:\n    pass\n",
                      "m.pyi": "def K(x: int) -> int: ...\nclass A: ...\n"})
    engine = folder.fEngine
    (single,) = [s for s in folder.Resolve("m.py", "", "K") if s.IsDef()]
    ctx = engine.NewContext()
    try:
        assert type(engine._fDetailsStore.GetDetails(single, ctx)).__name__ == "CClassDetails"
        got = engine._fCallableSupport.MakeBoundMethod(
            single, instance_scope(folder, "m.py", "A|0|"), ctx)
    finally:
        ctx.Done()
    assert got is single
