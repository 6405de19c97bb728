"""pysource.deducetyping's questions about records and resolved sets: which records take
any value or stand for Any, which are specialized tuples, which are stub copies of a
primary file's definitions, and the classes of the values of a set."""
import os
import types

import pytest

from pysource import deducetyping, symrec

SOURCES = {
    "m.py": (
        "import typing\n"
        "from typing import Any as A\n"
        "class C: pass\n"
        "class Any: pass\n"
        "def f(): pass\n"
        "class Box:\n"
        "    def get(self): pass\n"
    ),
    "m.pyi": "class C: ...\ndef f() -> None: ...\nclass Box:\n    def get(self) -> int: ...\n",
}


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    import scannedfolder
    yield from scannedfolder.ScannedTree(tmp_path_factory, "predicates", SOURCES)


@pytest.fixture
def typing(folder):
    return folder.fEngine._fTypingSupportImpl


def locs(folder):
    memo = folder.fMgr.fLocCache
    return {"builtins": memo.GetBuiltinLoc(), "typing": memo.GetTypingLoc(),
            "m.py": folder.Loc("m.py"), "m.pyi": folder.Loc("m.pyi")}


def single(ibytes, loc, scope_name=""):
    return symrec.SingleResolvedInfo(ibytes, loc, scope_name, b"")


def instance(loc, name):
    return symrec.CreateSingleResolvedForInstance(loc, name)


def literal(loc, cls, text):
    return single(symrec.BuildLiteralInfo(cls, text), loc)


def hint(loc, text, scope_name=""):
    return single(symrec.kTypeHintPrefix + text.encode(), loc, scope_name)


@pytest.mark.parametrize("make, expected", [
    (lambda l: instance(l["builtins"], "object|0|"), True),
    (lambda l: literal(l["builtins"], "object", "1"), False),   # typed literals never count
    (lambda l: instance(l["builtins"], "int|0|"), False),
    (lambda l: instance(l["typing"], "Any|0|"), True),
    (lambda l: instance(l["typing"], "_Any|0|"), True),
    (lambda l: instance(l["typing"], "TypeVar|0|"), True),
    (lambda l: literal(l["typing"], "Any", "1"), False),
    (lambda l: hint(l["typing"], "TypeVar|0|('T')"), True),
    (lambda l: hint(l["typing"], "int"), False),
    (lambda l: hint(l["m.py"], "TypeVar|0|('T')"), False),
    (lambda l: instance(l["m.py"], "Any|0|"), False),          # Any outside typing
    (lambda l: instance(l["m.py"], "object|0|"), False),
])
def test_does_single_allow_anything(folder, typing, make, expected):
    assert typing.DoesSingleAllowAnything(make(locs(folder))) is expected


@pytest.fixture
def answering(folder):
    """answering(resolved) gives a typing support whose engine resolves every term to
    `resolved` and records the names it was asked for."""
    answer = {"resolved": frozenset(), "asked": []}

    class Answering(type(folder.fEngine)):
        def ResolveToResult(self, fully_scoped, ctx=None):
            answer["asked"].append(fully_scoped.name)
            return types.SimpleNamespace(resolved=answer["resolved"])

    engine = Answering(folder.fEngine._fPyEngine, folder.fMgr)
    support = deducetyping.CTypingGenericSupport(engine, folder.fMgr)

    def make(resolved):
        answer["resolved"] = frozenset(resolved)
        del answer["asked"][:]
        return support, answer["asked"]
    yield make
    support.destroy()
    engine.destroy()


@pytest.mark.parametrize("make, can_resolve, expected, asked", [
    # The typing module's own Any hint, wherever it lies.
    (lambda l: hint(l["m.py"], "().Any", "C|0|"), False, True, []),
    # At the typing module's top level only the text "Any" counts, never resolved.
    (lambda l: hint(l["typing"], "Any"), False, True, []),
    (lambda l: hint(l["typing"], "A"), True, False, []),
    # Elsewhere a hint is resolved when allowed, one level deep.
    (lambda l: hint(l["m.py"], "A"), False, False, []),
    (lambda l: hint(l["m.py"], "A"), True, True, ["A"]),
    (lambda l: hint(l["typing"], "A", "C|0|"), True, True, ["A"]),
    # Not a hint: instances and typed literals of Any at typing locations.
    (lambda l: literal(l["typing"], "_Any", "x"), False, True, []),
    (lambda l: instance(l["typing"], "Any|0|"), False, True, []),
    (lambda l: instance(l["m.py"], "Any|0|"), True, False, []),
    (lambda l: instance(l["typing"], "int|0|"), True, False, []),
])
def test_is_single_resolved_any(folder, answering, make, can_resolve, expected, asked):
    l = locs(folder)
    # What the hint resolves to: a hint that would be Any only if resolved again.
    support, seen = answering([instance(l["typing"], "Any|0|")])
    assert support.IsSingleResolvedAny(make(l), can_resolve, None) is expected
    assert seen == asked


def test_any_resolution_goes_one_level_deep(folder, answering):
    l = locs(folder)
    support, seen = answering([hint(l["m.py"], "A")])
    assert support.IsSingleResolvedAny(hint(l["m.py"], "B"), True, None) is False
    assert seen == ["B"]


@pytest.mark.parametrize("members, expected", [
    ([], False),
    (["int"], False),
    (["int", "Any"], True),
    (["_Any"], True),
])
def test_is_any_and_is_anything(folder, answering, members, expected):
    l = locs(folder)
    support, _ = answering([instance(l["typing"] if n != "int" else l["builtins"], n + "|0|")
                            for n in members])
    term = symrec.FullyScopedName(l["m.py"], "", "x", False)
    assert support.IsAny(term, None) is expected
    ctx = folder.fEngine.NewContext()
    try:
        assert support.IsAnything(term, ctx) is expected
    finally:
        ctx.Done()
    if not expected:
        # Not Any: the type-variable test of a name needs the context.
        with pytest.raises(AttributeError):
            support.IsAnything(term, None)


def test_is_anything_asks_for_a_type_variable(folder, answering):
    class TypeVarsToo(deducetyping.CTypingGenericSupport):
        def IsTypeVar(self, arg, ctx, resolved=None):
            return arg.name == "T"
    support, _ = answering([])
    other = TypeVarsToo(support._fEngine, folder.fMgr)
    try:
        l = locs(folder)
        assert other.IsAnything(symrec.FullyScopedName(l["m.py"], "", "T", False), None)
        assert not other.IsAnything(symrec.FullyScopedName(l["m.py"], "", "U", False), None)
    finally:
        other.destroy()


def test_any_of_the_module_and_of_the_stub(folder, typing):
    """Names of typing.Any in a source: the typing module's Any hint counts in any file,
    a local class named Any does not."""
    ctx = folder.fEngine.NewContext()
    try:
        scope = symrec.Scope(folder.Loc("m.py"), "")
        local = symrec.FullyScopedName(folder.Loc("m.py"), "", "Any", False)
        assert typing.IsAny(local, ctx) is False
        assert typing.IsAny(symrec.FullyScopedName(folder.Loc("m.py"), "", "C", False), ctx) is False
        here = hint(folder.Loc("m.py"), "().Any")
        assert typing.IsSingleResolvedAny(here, False, ctx) is True
        assert typing.DoesSingleAllowAnything(instance(folder.Loc("m.py"), "Any|0|")) is False
        assert scope is not None
    finally:
        ctx.Done()


@pytest.mark.parametrize("make, expected", [
    (lambda l: instance(l["builtins"], "tuple|0|"), False),
    (lambda l: instance(l["builtins"], "tuple|0|[int,str]"), True),
    (lambda l: instance(l["builtins"], "list|0|[int]"), False),
    (lambda l: instance(l["typing"], "Tuple|0|[int]"), True),
    (lambda l: instance(l["typing"], "Tuple|0|"), False),
    (lambda l: instance(l["m.py"], "Tuple|0|[int]"), False),
    (lambda l: instance(l["m.py"], "tuple|0|[int]"), False),
])
def test_is_specialized_tuple_instance_single(folder, typing, make, expected):
    assert typing.IsSpecializedTupleInstanceSingle(make(locs(folder))) is expected


@pytest.fixture(scope="module")
def records(folder):
    """The records of m.py and of its stub, by name and file."""
    l = locs(folder)
    cls = {f: symrec.CreateSingleResolvedForClass(l[f], "C|0|") for f in ("m.py", "m.pyi")}
    out = {("C", f): cls[f] for f in cls}
    out[("C[int]", "m.pyi")] = symrec.CreateSingleResolvedForClass(l["m.pyi"], "C|0|[int]")
    out[("C1", "m.pyi")] = symrec.CreateSingleResolvedForClass(l["m.pyi"], "C|1|")
    for f in ("m.py", "m.pyi"):
        out[("f", f)] = single(symrec.kFunctionPrefix + b"f|0|()", l[f])
        out[("get", f)] = single(symrec.kUnboundMethodPrefix + b"Box|0|.get|0|(self)", l[f],
                                 "Box|0|")
        out[("x", f)] = instance(l[f], "C|0|")
    out[("fC", "m.pyi")] = single(symrec.kFunctionPrefix + b"C|0|()", l["m.pyi"])
    out[("D", "m.pyi")] = symrec.CreateSingleResolvedForClass(l["m.pyi"], "D|0|")
    return out


@pytest.mark.parametrize("given, kept", [
    ([("C", "m.pyi")], [("C", "m.pyi")]),                          # one member: left alone
    ([("C", "m.py"), ("C", "m.pyi")], [("C", "m.py")]),
    ([("C", "m.py"), ("C[int]", "m.pyi")], [("C", "m.py")]),       # subscripts not compared
    ([("C", "m.py"), ("C1", "m.pyi")], [("C", "m.py"), ("C1", "m.pyi")]),  # other index
    ([("C", "m.py"), ("fC", "m.pyi")], [("C", "m.py"), ("fC", "m.pyi")]),  # other kind
    ([("f", "m.py"), ("f", "m.pyi"), ("get", "m.py"), ("get", "m.pyi")],
     [("f", "m.py"), ("get", "m.py")]),
    ([("C", "m.py"), ("D", "m.pyi")], [("C", "m.py"), ("D", "m.pyi")]),  # no counterpart
    ([("x", "m.py"), ("x", "m.pyi")], [("x", "m.py"), ("x", "m.pyi")]),  # instances stay
    ([("C", "m.pyi"), ("D", "m.pyi")], [("C", "m.pyi"), ("D", "m.pyi")]),
])
def test_remove_redundant_singles(typing, records, given, kept):
    resolved = {records[k] for k in given}
    assert typing.RemoveRedundantSingles(resolved) is None
    assert resolved == {records[k] for k in kept}


def test_resolution_drops_the_stub_copy(folder):
    for file in ("m.py", "m.pyi"):
        assert [location_name(s.loc) for s in folder.Resolve(file, "", "C")] == ["m.py"]


def test_remove_redundant_singles_needs_a_set(typing):
    with pytest.raises(TypeError):
        typing.RemoveRedundantSingles(None)
    with pytest.raises(TypeError, match="incorrect type"):
        typing.RemoveRedundantSingles([1, 2])


def class_names(got):
    return {(location_name(s.loc), s.ibytes) for s in got}


def location_name(loc):
    from zirkbase import location
    return os.path.basename(location.PathOf(loc))


@pytest.mark.parametrize("make, semantics, expected", [
    (lambda l: instance(l["builtins"], "int|0|"), True, {("builtins.pyi", b":cint|0|")}),
    (lambda l: instance(l["m.py"], "C|0|"), False, {("m.py", b":cC|0|")}),
    (lambda l: literal(l["m.py"], "int", "3"), False, {("builtins.pyi", b":cint|0|")}),
    (lambda l: literal(l["m.py"], "int", "3"), True, "literal"),
    (lambda l: literal(l["m.py"], "float", "1.5"), True, {("builtins.pyi", b":cfloat|0|")}),
    (lambda l: symrec.CreateSingleResolvedForClass(l["m.py"], "C|0|"), False,
     {("builtins.pyi", b":ctype")}),
    (lambda l: symrec.CreateSingleResolvedForModule(l["m.py"]), True, set()),
    (lambda l: single(symrec.kFunctionPrefix + b"f|0|()", l["m.py"]), True, set()),
])
def test_type_of_resolved(folder, typing, make, semantics, expected):
    l = locs(folder)
    got = typing.GetTypeOfResolved([make(l)], None, semantics)
    if expected == "literal":
        # The class named by the Literal hint, at the typing module's location.
        expected = {(location_name(l["typing"]), b":cLiteral[3]")}
    assert class_names(got) == expected


def test_type_of_a_class_under_typing_semantics(folder, typing):
    l = locs(folder)
    cls = symrec.CreateSingleResolvedForClass(l["m.py"], "C|0|")
    ctx = folder.fEngine.NewContext()
    try:
        term = symrec.FullyScopedName(l["m.py"], "", "C|0|", False)
        scope = typing.SpecialFormScope("Type", [term], ctx)
        if scope is None:
            # Without the special-form scope a class has no type to give.
            with pytest.raises(AttributeError, match="loc"):
                typing.GetTypeOfResolved([cls], ctx)
            return
        got = typing.GetTypeOfResolved([cls], ctx)
    finally:
        ctx.Done()
    assert got == {symrec.CreateSingleResolvedForClass(scope.loc, scope.name)}
