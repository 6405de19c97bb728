"""pysource.deducetyping's Literal hints of literal values, the values a hint's Literal
forms admit, the call of the typing module's special generic alias class and the
reading of TypeVar constructor hints."""
import pytest

from pysource import symrec

SOURCES = {"m.py": "class C: pass\ndef f(): pass\n"}


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    import scannedfolder
    yield from scannedfolder.ScannedTree(tmp_path_factory, "literals", SOURCES)


@pytest.fixture
def typing(folder):
    return folder.fEngine._fTypingSupportImpl


def typing_loc(folder):
    return folder.fMgr.fLocCache.GetTypingLoc()


def single(ibytes, loc, scope_name=""):
    return symrec.SingleResolvedInfo(ibytes, loc, scope_name, b"")


@pytest.mark.parametrize("cls, text, expected", [
    ("int", "3", "Literal[3]"),
    ("bool", "True", "Literal[True]"),
    ("str", "'a'", "Literal['a']"),
    ("bytes", "b'a'", "Literal[b'a']"),
    ("None", None, "Literal[None]"),
    ("float", "1.5", None),
    ("str", "f'a{x}'", None),
    ("str", "rf'a'", None),
    ("int", "", None),
])
def test_literal_hint_for_single(folder, typing, cls, text, expected):
    lit = single(symrec.BuildLiteralInfo(cls, text), folder.Loc("m.py"))
    assert typing._GetLiteralHintForSingle(lit, None) == expected


def test_literal_hint_for_other_singles(folder, typing):
    for name in ("C", "f"):
        found = folder.Resolve("m.py", "", name)
        assert found
        assert {typing._GetLiteralHintForSingle(s, None) for s in found} == {None}
    with pytest.raises(AttributeError, match="IsLiteral"):
        typing._GetLiteralHintForSingle(None, None)
    with pytest.raises(TypeError):
        typing._GetLiteralHintForSingle("3", None)


@pytest.fixture
def literals_of(folder):
    """literals_of(resolved) gives GetMatchingLiterals of a term that resolves to
    `resolved`, through a typing support whose engine answers that set."""
    import types
    from pysource import deducetyping
    answer = {}

    class Answering(type(folder.fEngine)):
        def ResolveToResult(self, fully_scoped, ctx=None):
            return types.SimpleNamespace(resolved=answer["resolved"])

    engine = Answering(folder.fEngine._fPyEngine, folder.fMgr)
    support = deducetyping.CTypingGenericSupport(engine, folder.fMgr)

    def run(resolved):
        answer["resolved"] = resolved
        return support.GetMatchingLiterals(None, None)
    yield run
    support.destroy()
    engine.destroy()


def hint_of(text, loc):
    return single(symrec.kTypeHintPrefix + text.encode(), loc)


@pytest.mark.parametrize("singles, expected", [
    ([("hint", "Literal|0|['a', 'b']")], {"a", "b"}),
    ([("hint", "Literal|0|[1, 2]")], {1, 2}),
    ([("hint", "Literal|0|['a', 'b']"), ("hint", "Literal|0|[3]")], {"a", "b", 3}),
    ([("hint", "int")], None),
    ([("hint", "Literal|0|['a,b']")], {"a,b"}),
    ([("hint", "Literal|0|[1, ]")], {1}),
    ([("hint", "Literal|0|[-1]")], {-1}),
    ([("hint", "Literal|0|[x]")], set()),
    ([("hint", "Literal|0|[]")], None),
    ([("typing class", "Literal|0|['a']")], {"a"}),
    ([("typing class", "Literal|0|[ 'a' , b'b' ]")], {"a", b"b"}),
    ([("class", "Literal|0|['a']")], None),      # a class named Literal elsewhere
    ([("typing class", "Literal|0|")], None),    # the bare special form
    ([("typing class", "Optional|0|[int]")], None),
    ([("typing hint", "Literal|0|[True, None]")], {True, None}),
    ([("class", "C|0|"), ("literal", "3")], None),
])
def test_matching_literals(folder, literals_of, singles, expected):
    here, there = folder.Loc("m.py"), typing_loc(folder)
    made = {"hint": lambda t: hint_of(t, here), "typing hint": lambda t: hint_of(t, there),
            "typing class": lambda t: single(b":c" + t.encode(), there),
            "class": lambda t: single(b":c" + t.encode(), here),
            "literal": lambda t: single(symrec.BuildLiteralInfo("int", t), here)}
    got = literals_of(frozenset(made[k](t) for k, t in singles))
    assert got == expected and type(got) in (set, type(None))


def test_matching_literals_of_nothing_and_bad_sets(literals_of):
    assert literals_of(None) is None
    assert literals_of(frozenset()) is None
    with pytest.raises(TypeError, match="Expected frozenset"):
        literals_of({1})


def test_matching_literals_reports_skipped_parts_in_debug(folder, literals_of, capsys):
    literals_of(frozenset([hint_of("Literal|0|[x, 1]", folder.Loc("m.py"))]))
    out = capsys.readouterr().out
    assert out == ("SyntaxError in GetMatchingLiterals(): 'x'\n" if __debug__ else "")


def test_matching_literals_checks_arguments(typing):
    with pytest.raises(TypeError, match="Cannot convert"):
        typing.GetMatchingLiterals("x", None)
    with pytest.raises(TypeError, match="Cannot convert"):
        typing.GetMatchingLiterals(None, 3)
    with pytest.raises(TypeError):
        typing.GetMatchingLiterals(None)


@pytest.mark.parametrize("text, args, name", [
    ("TypeVar|0|('T', bound=int)", ["'T'", " bound=int"], "T"),
    ('TypeVar|0|("T")', ['"T"'], "T"),
    ("TypeVar|0|('''T''')", ["'''T'''"], "T"),
    ("TypeVar|0|( 'T')", [" 'T'"], "T"),
    ("TypeVar|0|(r'T')", ["r'T'"], "T"),
    ("TypeVar|0|('T' 'U')", ["'T' 'U'"], "T"),
    ("TypeVar|0|('')", ["''"], ""),
    ("TypeVar|0|(name)", ["name"], None),
    ("TypeVar|0|(3)", ["3"], None),
    ("TypeVar|0|()", [], None),
    ("TypeVar|0|('T', x[1, 2], 'a,b')", ["'T'", " x[1, 2]", " 'a,b'"], "T"),
    ("TypeVar|0|('T'", None, None),
    ("Other|0|('T')", None, None),
])
def test_constructor_hint_readers(folder, typing, text, args, name):
    hint = hint_of(text, typing_loc(folder))
    assert typing._GetTypeVarCanstructorGeneratedHintArgs(hint) == args
    assert typing._GetNameFromTypeVarConstructorHint(hint) == name


def test_constructor_hint_readers_need_a_typing_hint(folder, typing):
    elsewhere = hint_of("TypeVar|0|('T')", folder.Loc("m.py"))
    not_hint = single(b":cTypeVar|0|", typing_loc(folder))
    for s in (elsewhere, not_hint):
        assert typing._GetTypeVarCanstructorGeneratedHintArgs(s) is None
        assert typing._GetNameFromTypeVarConstructorHint(s) is None
    with pytest.raises(TypeError):
        typing._GetNameFromTypeVarConstructorHint(hint_of("TypeVar|0|(b'T')",
                                                              typing_loc(folder)))
    for bad in (None, "x"):
        with pytest.raises(TypeError):
            typing._GetTypeVarCanstructorGeneratedHintArgs(bad)


def primitive(folder, typing, callable_single, trailer):
    ctx = folder.fEngine.NewContext()
    try:
        return typing.GetResolvedForTypingPrimitiveCall(callable_single, trailer,
                                                        folder.Loc("m.py"), "", ctx)
    finally:
        ctx.Done()


@pytest.mark.parametrize("ibytes", [b":c_SpecialGenericAlias|0|",
                                    b":m_SpecialGenericAlias|0|.__init__|0|(self)",
                                    b":m_SpecialGenericAlias|0|.__new__|0|(cls)"])
def test_special_generic_alias_call(folder, typing, ibytes):
    scope_name = "_SpecialGenericAlias|0|" if b"." in ibytes else ""
    alias = single(ibytes, typing_loc(folder), scope_name)
    assert primitive(folder, typing, alias, "(C, 1)") == folder.Resolve("m.py", "", "C")
    assert primitive(folder, typing, alias, "( C )") == folder.Resolve("m.py", "", "C")


@pytest.mark.parametrize("ibytes, where", [
    (b":c_SpecialGenericAlias|0|", "m.py"),   # not the typing module's
    (b":cTypeVar|0|", "typing"),
    (b":dcast|0|()", "typing"),
])
def test_other_calls_give_none(folder, typing, ibytes, where):
    loc = typing_loc(folder) if where == "typing" else folder.Loc(where)
    assert primitive(folder, typing, single(ibytes, loc), "(C)") is None


def test_primitive_call_arguments(folder, typing):
    alias = single(b":c_SpecialGenericAlias|0|", typing_loc(folder))
    with pytest.raises(AttributeError):
        primitive(folder, typing, None, "(C)")
    with pytest.raises(TypeError):
        primitive(folder, typing, alias, None)
    with pytest.raises(TypeError):
        primitive(folder, typing, alias, 3)
    with pytest.raises(TypeError):
        typing.GetResolvedForTypingPrimitiveCall(alias, "(C)", None, "")


def test_constructor_hint_bytes_that_are_no_utf8(folder, typing):
    hint = single(symrec.kTypeHintPrefix + b"TypeVar|0|('\xff', x)", typing_loc(folder))
    assert typing._GetTypeVarCanstructorGeneratedHintArgs(hint) == ["'\ufffd'", " x"]
    assert typing._GetNameFromTypeVarConstructorHint(hint) == "\ufffd"


def test_nothing_is_kept_per_reading(folder, typing, literals_of):
    import leakcheck
    from pysource import deducetyping
    if not leakcheck.counts_references(deducetyping):
        pytest.skip("reference totals need the debug interpreter")
    here, there = folder.Loc("m.py"), typing_loc(folder)
    lits = [single(symrec.BuildLiteralInfo(c, t), here)
            for c, t in (("int", "3"), ("str", "f'a'"), ("None", None), ("float", "1.0"))]
    hints = frozenset([hint_of("Literal|0|['a', x, 1]", here),
                       single(b":cLiteral|0|[2]", there)])
    readers = [hint_of(t, there) for t in ("TypeVar|0|('T', bound=int)", "TypeVar|0|(x)",
                                           "TypeVar|0|('''T''')")]
    alias = single(b":c_SpecialGenericAlias|0|", there)

    def workload():
        for lit in lits:
            typing._GetLiteralHintForSingle(lit, None)
        literals_of(hints)
        for hint in readers:
            typing._GetNameFromTypeVarConstructorHint(hint)
        primitive(folder, typing, alias, "(C, 1)")
        folder.fPlanner.fCalls.clear()
    assert leakcheck.reference_growth(workload, 200) < 100
