"""Named tuples: the field readers, the synthetic class name written and read back,
field resolution by attribute and index, and the three ways of making a named-tuple
type (collections.namedtuple, a NamedTuple call, a NamedTuple subclass) through the
engine over a scanned folder."""
import re

import pytest

import _specialcases_probe as probe
import scannedfolder
from pysource import deducespecialcases as ds, symrec

# A sanitizer build resolves many times slower than the editor's half second allows.
pytestmark = pytest.mark.usefixtures("generous_inference_budget")

SOURCES = {"m.py": (
    "import collections\n"
    "import typing\n"
    "from typing import NamedTuple\n"
    "P = collections.namedtuple('P', 'x y')\n"
    "Q = NamedTuple('Q', [('x', int), ('y', str)])\n"
    "K = typing.NamedTuple('K', x=int, y=str)\n"
    "N = NamedTuple('N')\n"
    "class S(NamedTuple):\n"
    "    b: str\n"
    "    a: int\n"
    "    c = 3\n"
    "class T(S):\n"
    "    pass\n"
    "class Plain:\n"
    "    x: int = 0\n"
    "p = P(1, 2)\n"
    "q = Q(1, 'a')\n"
    "k = K(1, 'a')\n"
    "s = S('a', 1)\n"
    "t = T('a', 1)\n"
    "plain = Plain()\n"
    "def namedtuple(a, b):\n"
    "    return 1\n"
    "u = namedtuple('U', 'x y')\n"
    "def f():\n"
    "    R = NamedTuple('R', [('a', float)])\n"
    "    r = R(1.0)\n"
    "    return r\n"
    "fr = f()\n"
    "name = 'Dyn'\n"
    "D = collections.namedtuple(name, ['d'])\n"
    "W = collections.namedtuple(unknown, 'x')\n")}


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    # The stubs count as the standard library, where collections.namedtuple lives.
    root = tmp_path_factory.mktemp("namedtuples")
    scannedfolder.WriteTree(str(root / "src"), SOURCES)
    made = scannedfolder.CScannedFolder([str(root / "src")], str(root),
                                        stdlib_dir=scannedfolder.kTypeshedStdlib)
    yield made
    made.Destroy()


@pytest.fixture
def support(folder):
    return folder.fEngine._fSpecialCasedTypesSupport._fSingleSpecialCasedList[1]


def context(folder, scope_name=""):
    made = folder.fEngine.NewContext()
    made.fWholeExpr = symrec.FullyScopedName(folder.Loc("m.py"), scope_name, "x", False)
    return made


@pytest.fixture
def ctx(folder):
    made = context(folder)
    yield made
    made.Done()


def resolve(folder, text, scope_name=""):
    made = folder.fEngine.NewContext()
    try:
        expr = symrec.FullyScopedName(folder.Loc("m.py"), scope_name, text, False)
        return folder.fEngine.ResolveToResult(expr, made).resolved
    finally:
        made.Done()


def described(records):
    """Each record as its kind letter and info bytes, or for classes and instances its
    class scope name with the location prefixes dropped."""
    out = []
    for r in records:
        kind = chr(r.kind)
        if kind in "ci":
            out.append(kind + " " + re.sub(r":u\S+ :s\S* ", "", r.GetClassScope().name))
        else:
            out.append(r.ibytes.decode())
    return sorted(out)


@pytest.mark.parametrize("field_arg, name, hint", [
    ("('x', int)", "x", "int"),
    ("['x', int, 3]", "x", "int"),       # parts after the hint are ignored
    ("('x',)", "x", None),               # a field written without a hint
    ("'x'", "x", None),                  # neither bracketed nor parenthesised
    ("x", None, None),                   # a name that is no str literal
    ("(x, int)", None, "int"),
    ("('a b', typing.List[int])", "a b", "typing.List[int]"),
])
def test_field_from_hint_arg(support, field_arg, name, hint):
    names, hints = [], []
    assert support._AddFieldFromHintArg(field_arg, names, hints) is None
    assert (names, hints) == ([name], [hint])


@pytest.mark.parametrize("field_arg", ["", "()", "[]"])
def test_field_from_hint_arg_adds_nothing(support, field_arg):
    names, hints = [], []
    support._AddFieldFromHintArg(field_arg, names, hints)
    assert names == hints == []


@pytest.mark.parametrize("trailer, expected", [
    ("('P', [('x', int), ('y', str)])", (["x", "y"], ["int", "str"])),
    ("('P', x=int, y=str)", (["x", "y"], ["int", "str"])),
    ("('P', [('x', int)], 3)", (["x"], ["int"])),          # a third argument is ignored
    ("('P', x=int, **kw)", (["x"], ["int"])),              # a part without "=" is skipped
    ("['P', (('x', int),)]", (["x"], ["int"])),            # a synthetic name's subscripts
    ("('P', [])", ([], [])),
    ("('P')", None),                                       # the name only
    ("('P', 'x y')", None),                                # no field list
    ("(P, [('x', int)])", None),                           # the name is no str literal
    ("'P', [('x', int)]", None),                           # no brackets
    ("", None),
])
def test_typing_trailer_definition(folder, support, trailer, expected):
    for scope_name, made in [("", "P|0|"), ("f|0|", "f|0|.P|0|")]:
        got = support._GetDefnFromTypingNamedTupleTrailer(trailer, symrec.Scope(folder.Loc("m.py"),
                                                                                 scope_name))
        if expected is None:
            assert got is None
        else:
            assert (got.scope.name, got.field_name_list, got.field_hint_list) == (made,) + expected


@pytest.mark.parametrize("scope_name", ["P", "f|0|.P", "C|0|.f|0|.P"])
@pytest.mark.parametrize("names, hints, read_hints", [
    (["x", "y"], ["int", "str"], ["int", "str"]),
    (["x", "y"], ["int"], ["int", None]),                  # a short hint list
    (["x", "y"], [None, "dict[str, int]"], [None, "dict[str,int]"]),
    (["it's", 'say "hi"'], [], [None, None]),              # literals of either quote
    ([], [], []),
])
def test_synthetic_name_reads_back(folder, support, ctx, scope_name, names, hints, read_hints):
    typing_pyi = folder.fMgr.fLocCache.GetTypingPyiLoc()
    scope = symrec.Scope(folder.Loc("m.py"), scope_name)
    name = support._GetSpecializedClassName(ds.CNamedTupleDefn(scope, names, hints), ctx)
    assert name.startswith("NamedTuple|0|[(") and name.endswith("]]")
    for record in [symrec.CreateSingleResolvedForClass(typing_pyi, name),
                   symrec.CreateSingleResolvedForInstance(typing_pyi, name)]:
        got = support._GetDefnFromSpecializedClsSingle(record)
        # The name term is the leaf under its parent, so the scope comes back whole.
        assert (got.scope, got.field_name_list, got.field_hint_list) == (
            scope, names, read_hints)


def test_synthetic_name_format(folder, support, ctx):
    scope = symrec.Scope(folder.Loc("m.py"), "f|0|.P")
    name = support._GetSpecializedClassName(ds.CNamedTupleDefn(scope, ["x", "y"], ["int"]), ctx)
    loc = re.escape(folder.Loc("m.py").fUrl.split("//", 1)[1])
    assert re.fullmatch(r"NamedTuple\|0\|\[\(:u//" + loc + r" :sf\|0\| 'P\|0\|'\),"
                        r"\[\('x',int\),\('y',\)\]\]", name), name


@pytest.mark.parametrize("record_of", [
    lambda loc: symrec.CreateSingleResolvedForInstance(loc, "NamedTuple|0|"),
    lambda loc: symrec.SingleResolvedInfo(b":d" + b"f|0|()", loc, "", None),
])
def test_records_without_definition(folder, support, record_of):
    assert support._GetDefnFromSpecializedClsSingle(
        record_of(folder.fMgr.fLocCache.GetTypingPyiLoc())) is None


@pytest.mark.parametrize("trailer, expected", [
    ("('P', 'x y')", ("P|0|", ["x", "y"])),
    ("('P', 'x, y')", ("P|0|", ["x", "y"])),
    ("('P', 'x,  y,')", ("P|0|", ["x", "y"])),
    ("('P', 'x  y')", ("P|0|", ["x", "y"])),
    ("('P', 'x\\ty')", ("P|0|", ["x\ty"])),       # only spaces separate
    ("('P', ['x', 'y'])", ("P|0|", ["x", "y"])),
    ("('P', ('x', 'y'))", ("P|0|", ["x", "y"])),
    ("(b'P', b'x')", ("P|0|", ["x"])),
    ("(name, 'x')", ("Dyn|0|", ["x"])),           # the value finder's one value
    ("('P', ['x', 1])", None),
    ("('P', 3)", None),
    ("(unknown, 'x')", None),
    ("('P')", None),
    ("('P', 'x' 'y' +)", None),
    ("('P', 'x\udc80')", None),                  # no scanner reads a lone surrogate
])
def test_collections_call_definition(support, ctx, trailer, expected, capsys):
    got = support._GetDefnFromCollectionsFunctionCall(trailer, ctx)
    capsys.readouterr()
    if expected is None:
        assert got is None
    else:
        assert (got.scope.name, got.field_name_list, got.field_hint_list) == expected + ([],)


@pytest.fixture
def three_fields(folder):
    return ds.CNamedTupleDefn(symrec.Scope(folder.Loc("m.py"), "P"), ["x", "y", "z", "w"],
                              ["int", "None", None])


@pytest.mark.parametrize("trailer, hint", [
    (".x", b"int"),
    ("[0]", b"int"),
    ("[ 0 ]", b"int"),
    ("[+0]", b"int"),
    (".y", None),         # hinted None
    (".z", None),         # no hint
    (".w", None),         # past the end of a short hint list
    ("[3]", None),
    ("[4]", None),
    ("[-1]", None),
    ("[0:1]", None),
    ("[1.0]", None),
    ("[x]", None),
    (".v", None),
    ("x", None),
    ("(0)", None),
])
def test_resolve_field(support, three_fields, trailer, hint):
    got = support._ResolveField(three_fields, trailer, None)
    if hint is None:
        assert got is None
    else:
        (record,) = got
        assert type(got) is frozenset
        assert (record.ibytes, record.loc, record.scope_name, record.conditional) == (
            symrec.kInferredTypeHintPrefix + hint, three_fields.scope.loc, "P|0|", None)


def test_resolve_field_of_empty_trailer(support, three_fields):
    with pytest.raises(IndexError):
        support._ResolveField(three_fields, "", None)


@pytest.mark.parametrize("text, expected", [
    ("P", ["c NamedTuple|0|[('P|0|'),[('x',),('y',)]]"]),
    ("Q", ["c NamedTuple|0|[('Q|0|'),[('x',int),('y',str)]]"]),
    ("K", ["c NamedTuple|0|[('K|0|'),[('x',int),('y',str)]]"]),
    ("N", []),                                   # the name alone makes no class
    ("D", ["c NamedTuple|0|[('Dyn|0|'),[('d',)]]"]),
    ("W", []),                                   # a name without value: no class
    ("q", ["i NamedTuple|0|[('Q|0|'),[('x',int),('y',str)]]"]),
    ("p.x", []),                                 # a field without hint
    ("q.x", [":Yint"]),
    ("q.y", [":Ystr"]),
    ("q[1]", [":Ystr"]),
    ("q[2]", []),
    ("q[-1]", []),
    ("q.count", []),                             # no field, still taken
    ("k.y", [":Ystr"]),
    ("s.a", [":Yint"]),
    ("s[0]", [":Ystr"]),                         # fields in the order of their lines
    ("s.c", []),                                 # no annotation: no field
    # A subclass of a subclass is taken, but only its own body's annotations are read.
    ("t.a", []),
    ("t[1]", []),
    ("plain.x", ["i int|0|"]),                   # not a named tuple
    ("u", ["i int|0|"]),                         # a user function named namedtuple
])
def test_through_the_engine(folder, text, expected):
    assert described(resolve(folder, text)) == expected


def test_named_tuple_made_in_a_function(folder):
    assert described(resolve(folder, "r.a", "f|0|")) == [":Yfloat"]
    (inst,) = resolve(folder, "r", "f|0|")
    assert inst.GetClassScope().name.endswith(" :sf|0| 'R|0|'),[('a',float)]]")
    # Read back anywhere, the definition names the function's scope once.
    assert described(resolve(folder, "fr.a")) == [":Yfloat"]


def test_field_records_are_in_the_definition_scope(folder):
    (record,) = resolve(folder, "s.a")
    assert (record.loc, record.scope_name) == (folder.Loc("m.py"), "S|0|")


def test_dispatcher_takes_named_tuples_only(folder):
    q = resolve(folder, "q")
    plain = resolve(folder, "plain")
    left = frozenset(q | plain)
    made, rest = probe.dispatch(folder.fEngine._fSpecialCasedTypesSupport, "ResolveGetAttr",
                                left, ".count", context(folder))
    assert made is None and rest == plain
    made, rest = probe.dispatch(folder.fEngine._fSpecialCasedTypesSupport, "ResolveGetItem",
                                left, "[0]", context(folder))
    assert described(made) == [":Yint"] and rest == plain


def test_calls(folder, support, ctx):
    generic = resolve(folder, "NamedTuple")
    consumed = []
    made = support.ResolveCall(frozenset(generic), "('Z', [('z', int)])", ctx, consumed)
    assert described(made) == ["c NamedTuple|0|[('Z|0|'),[('z',int)]]"]
    assert set(consumed) == set(generic)
    consumed = []
    assert support.ResolveCall(frozenset(generic), "('Z')", ctx, consumed) is None
    assert set(consumed) == set(generic)
    user = resolve(folder, "namedtuple")
    consumed = []
    assert support.ResolveCall(frozenset(user), "('U', 'x')", ctx, consumed) is None
    assert consumed == []
    (user_def,) = user
    assert support._ResolveCollectionsFunctionCall(user_def, "('U', 'x')", ctx) is None


@pytest.mark.parametrize("op, args, message", [
    ("ResolveGetItem", (set(), "[0]", None, []), "left_resolved"),
    ("ResolveCall", (frozenset(), b"()", None, []), "trailer"),
    ("ResolveGetAttr", (frozenset(), ".x", None, ()), "consumed"),
    ("_GetDefnFromSubclass", (1, None), "single"),
    ("_GetSpecializedClassName", (None, 1), "ctx"),
    ("_ResolveCollectionsFunctionCall", (None, "()", None), "call_info"),
    ("_FindNameListFromNode", (None, 1, None, None), "scope"),
])
def test_argument_checks(support, op, args, message):
    with pytest.raises(TypeError, match=message):
        getattr(support, op)(*args)


class Recorder(probe.SuggestBuilder):
    """A builder recording the calls the supports make of it."""

    def __init__(self, engine, for_attrib):
        super().__init__(engine)
        self._fForAttrib = for_attrib
        self.calls = []

    def _AddFullyScopedToDicts(self, fully_scoped, domains, resolved, reason):
        self.calls.append(("field", fully_scoped.loc, fully_scoped.scope_name, fully_scoped.name,
                           domains, resolved, reason))

    def _AddAllNamesFromResolved(self, resolved, depth, ctx):
        self.calls.append(("names", described(resolved), depth))


NT_NAMES = ("names", ["i NamedTuple|0|"], 1)


@pytest.mark.parametrize("text, for_attrib, fields", [
    ("q", True, ["x", "y"]),
    ("q", False, ["x", "y"]),
    ("p", True, ["x", "y"]),
    ("Q", True, []),          # a synthetic class: no field names
    ("Q", False, []),
    ("S", True, []),          # a class derived from NamedTuple, for an attribute builder
])
def test_completions_of_named_tuples(folder, support, ctx, text, for_attrib, fields):
    records = resolve(folder, text)
    builder = Recorder(folder.fEngine, for_attrib)
    resolved = set(records)
    assert support.AddCompletions(resolved, builder, ctx) is None
    assert resolved == set()
    (record,) = records
    field_calls = [c for c in builder.calls if c[0] == "field"]
    if fields:
        scope = support._GetDefnFromSpecializedClsSingle(record).scope
        inst = symrec.GetInstanceNameForClass(scope.name)
        assert field_calls == [("field", scope.loc, inst, f, (), None, None) for f in fields]
    else:
        assert field_calls == []
    assert builder.calls[len(field_calls):] == [NT_NAMES]


@pytest.mark.parametrize("text, for_attrib", [
    ("S", False),
    ("s", True),              # an instance of a NamedTuple subclass is not listed here
    ("plain", True),
    ("Plain", True),
])
def test_completions_left_to_the_builder(folder, support, ctx, text, for_attrib):
    resolved = set(resolve(folder, text))
    before = set(resolved)
    builder = Recorder(folder.fEngine, for_attrib)
    support.AddCompletions(resolved, builder, ctx)
    assert resolved == before and builder.calls == []


def test_completions_through_the_dispatcher(folder, ctx):
    resolved = set(resolve(folder, "q") | resolve(folder, "plain"))
    builder = Recorder(folder.fEngine, True)
    probe.dispatch_completions(folder.fEngine._fSpecialCasedTypesSupport, resolved, builder, ctx)
    assert resolved == set(resolve(folder, "plain"))
    assert [c[3] for c in builder.calls if c[0] == "field"] == ["x", "y"]
    with pytest.raises(AttributeError):
        probe.dispatch_completions(folder.fEngine._fSpecialCasedTypesSupport,
                                   set(resolve(folder, "q")), None, ctx)


def test_no_leaks(folder, support, ctx, capsys):
    import sys

    import leakcheck
    d = folder.fEngine._fSpecialCasedTypesSupport
    enums = d._fSingleSpecialCasedList[0]
    q = frozenset(resolve(folder, "q"))
    s = frozenset(resolve(folder, "s"))
    calls = frozenset(resolve(folder, "NamedTuple") | resolve(folder, "collections.namedtuple"))
    plain = frozenset(resolve(folder, "Plain"))
    held = [q, s, calls, plain, ctx, support, enums]
    defn = ds.CNamedTupleDefn(symrec.Scope(folder.Loc("m.py"), "f|0|.P"), ["x", "y"], ["int"])

    def workload():
        for trailer in [".x", ".z", "[0]", "[9]", "[x]"]:
            probe.dispatch(d, "ResolveGetAttr", q | s | plain, trailer, ctx)
            probe.dispatch(d, "ResolveGetItem", q | s, trailer, ctx)
        probe.dispatch(d, "ResolveCall", calls | q, "('Z', [('z', int)])", ctx)
        probe.dispatch(d, "ResolveCall", calls, "('Z', 'a b')", ctx)
        probe.dispatch(d, "ResolveCall", calls, "('Z', 'a b' +)", ctx)
        name = support._GetSpecializedClassName(defn, ctx)
        support._GetDefnFromSpecializedClsSingle(symrec.CreateSingleResolvedForInstance(
            folder.fMgr.fLocCache.GetTypingPyiLoc(), name))
        support._GetDefnFromTypingNamedTupleTrailer("('P', x=int, **k)", defn.scope)
        support._GetDefnFromCollectionsFunctionCall("(name, ['a', 1])", ctx)
        builder = Recorder(folder.fEngine, True)
        probe.dispatch_completions(d, set(q | s | plain), builder, ctx)
        for bad in [lambda: support._ResolveField(defn, "", None),
                    lambda: support.ResolveGetAttr(q, ".x", ctx, None),
                    lambda: enums._GetFullyScopedForEnumValue(1, "x", ctx)]:
            try:
                bad()
            except (IndexError, AttributeError, TypeError):
                pass
        capsys.readouterr()

    workload()
    before = sum(map(sys.getrefcount, held))
    for _ in range(50):
        workload()
    assert sum(map(sys.getrefcount, held)) - before < 20
    if leakcheck.counts_references(ds):
        assert min(leakcheck.reference_growth(workload, 50) for _ in range(2)) < 100
    else:
        assert min(leakcheck.memory_growth(workload, 50) for _ in range(2)) < 20000


def test_overrides_cannot_hand_a_non_record_to_the_tables(folder, ctx):
    class Odd(ds._CNamedTupleSupport):
        def _IsTypingNamedTupleInstance(self, single):
            return True

        def _GetDefnFromSpecializedClsSingle(self, nt_single):
            return ds.CNamedTupleDefn(symrec.Scope(folder.Loc("m.py"), "P"), ["x"], ["int"])

    odd = Odd(folder.fEngine, folder.fEngine._fTypingSupportImpl)
    with pytest.raises(TypeError, match="CSingleResolvedInfo"):
        odd.AddCompletions({1}, Recorder(folder.fEngine, True), ctx)
    # The resolve operations take any record the override names.
    assert described(odd.ResolveGetAttr(frozenset({1}), ".x", ctx, [])) == [":Yint"]
