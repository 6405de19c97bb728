"""pysource.deducetyping's type variables over a scanned module: which records declare
one, what a declaration says (PEP 695 parameters, TypeVar instances whose class
subscripts hold the call's arguments), what an unbound one resolves to, the names a
hint uses, the unbound-subscript test and the substitution of bound ones into hint
text."""
import pytest

from pysource import _quickget, symrec

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

SOURCES = {
    "m.py": (
        "from typing import TypeVar, Generic\n"
        "T = TypeVar('T')\n"
        "B = TypeVar('B', bound=int)\n"
        "def f[P: int, *Ts, **Q, U: (int, str) = str](x: P) -> U: pass\n"
        "class Box[V]:\n"
        "    def get(self) -> V: pass\n"
        "type A[W] = list[W]\n"
        "class Old(Generic[T]):\n"
        "    pass\n"
        "class Item: pass\n"
    ),
}


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    import scannedfolder
    yield from scannedfolder.ScannedTree(tmp_path_factory, "typevars", SOURCES)


@pytest.fixture
def typing(folder):
    return folder.fEngine._fTypingSupportImpl


@pytest.fixture
def ctx(folder):
    # No deadline: a first resolution of a TypeVar call reads typing's stub class, which
    # outlasts the default budget on the sanitizer build.
    c = folder.fEngine.NewContext(end_time=_quickget.GetNowTime() + 3600.0)
    yield c
    c.Done()


@pytest.fixture
def loc(folder):
    return folder.Loc("m.py")


@pytest.fixture
def typing_loc(folder):
    return folder.fMgr.fLocCache.GetTypingLoc()


def where(folder, name):
    return {"m": folder.Loc("m.py"), "typing": folder.fMgr.fLocCache.GetTypingLoc()}[name]


def single(folder, spec):
    """A record from a short spec: ("param", packed text after :P), ("instance",
    class scope name), ("hint", hint text), ("class", class scope name), each with the
    file it is in."""
    what, text, file = spec
    at = where(folder, file)
    if what == "param":
        return symrec.SingleResolvedInfo(b":P" + text.encode(), at, "", None)
    if what == "instance":
        return symrec.CreateSingleResolvedForInstance(at, text)
    if what == "class":
        return symrec.CreateSingleResolvedForClass(at, text)
    return symrec.SingleResolvedInfo(b":y" + text.encode(), at, "", None)


@pytest.mark.parametrize("spec, expected", [
    (("param", "", "m"), True),                       # a type parameter, wherever it is
    (("param", "int", "typing"), True),
    (("instance", "TypeVar|0|['T',int]", "typing"), True),
    (("instance", "TypeVar|0|", "m"), False),          # a TypeVar class of another module
    (("class", "TypeVar|0|", "typing"), False),        # the class itself
    (("instance", "ParamSpec|0|", "typing"), False),
    (("hint", "TypeVar|0|('T')", "typing"), True),     # a constructor hint
    (("hint", "Optional|0|[int]", "typing"), False),
    (("hint", "TypeVar|0|('T')", "m"), False),
])
def test_which_records_are_type_variables(folder, typing, spec, expected):
    s = single(folder, spec)
    assert typing._IsSingleTypeVar(s) is expected
    assert typing.IsTypeVar(s, None) is expected


@pytest.mark.parametrize("scope_name, text, expected", [
    ("", "T", True), ("", "B", True), ("", "Item", False), ("", "nothing", False),
    ("<def-line-f>|0|", "P", True), ("<def-line-f>|0|", "Ts", True),
    ("Box|0|", "V", True),
    ("Box|0|[int]", "V", True),          # read in the unspecialized class
    ("", "(:sBox|0| V)", True),          # prefixes popped
])
def test_names_of_type_variables(folder, typing, ctx, loc, scope_name, text, expected):
    term = symrec.FullyScopedName(loc, scope_name, text, True)
    assert typing.IsTypeVar(term, ctx) is expected


def test_sets_and_given_records(folder, typing, loc):
    tv = single(folder, ("param", "", "m"))
    other = single(folder, ("class", "Item|0|", "m"))
    assert typing.IsTypeVar(set(), None) is False
    assert typing.IsTypeVar(frozenset({other, tv}), None) is True
    assert typing.IsTypeVar(frozenset({other}), None, {tv}) is False   # the set decides
    # A name with its records given is never resolved: there is no context to do it in.
    assert typing.IsTypeVar(symrec.FullyScopedName(loc, "", "Item"), None, [other, tv]) is True
    assert typing.IsTypeVar(object(), None, (tv,)) is True
    with pytest.raises(TypeError, match="not iterable"):
        typing.IsTypeVar(object(), None)
    with pytest.raises(AttributeError, match="SubContext"):
        typing.IsTypeVar(symrec.FullyScopedName(loc, "", "T"), None)


def info_of(typing, folder, specs, ctx=None):
    term = symrec.FullyScopedName(where(folder, "m"), "", "T")
    info = typing.GetTypeVarInfo(term, frozenset(single(folder, s) for s in specs), ctx)
    if info is None:
        return None
    assert info.term is term and info.variance is None
    return info.upper_bound, info.constraint_list, info.default


@pytest.mark.parametrize("specs, expected", [
    ([("param", "int", "m")], ("int", None, None)),
    ([("param", "(int, dict[str, int])", "m")], (None, ["int", "dict[str, int]"], None)),
    ([("param", "(int,str)=str", "m")], (None, ["int", "str"], "str")),
    ([("param", "typing.Sequence", "m")], (None, None, None)),   # only a plain name bounds
    ([("param", "list[int]", "m")], (None, None, None)),
    ([("param", "=bytes", "m")], (None, None, "bytes")),
    ([("param", "*", "m")], None),                                 # variadic
    ([("param", "**", "m")], None),                                # parameter spec
    ([("instance", "TypeVar|0|['T',int]", "typing")], ("int", None, None)),
    ([("instance", "TypeVar|0|['T',int,str]", "typing")], (None, ["int", "str"], None)),
    ([("instance", "TypeVar|0|['T',covariant=True,int,default=str]", "typing")],
     ("int", None, "str")),
    ([("instance", "TypeVar|0|['T']", "typing")], (None, None, None)),
    ([("instance", "TypeVar|0|", "typing")], (None, None, None)),
    # Values accumulate over the records: a bound from one, a default from another.
    ([("instance", "TypeVar|0|['T',int]", "typing"),
      ("instance", "TypeVar|0|['T',default=str]", "typing")], ("int", None, "str")),
    ([("hint", "TypeVar|0|('T', int)", "typing")], None),        # a constructor hint
    ([("class", "Item|0|", "m")], None),
    ([], None),
])
def test_what_a_declaration_says(folder, typing, specs, expected):
    assert info_of(typing, folder, specs) == expected


def test_declarations_of_the_scanned_parameters(folder, typing, ctx, loc):
    def declared(scope_name, text):
        term = symrec.FullyScopedName(loc, scope_name, text)
        records = folder.Resolve("m.py", scope_name, text)
        info = typing.GetTypeVarInfo(term, frozenset(records), ctx)
        return info and (info.upper_bound, info.constraint_list, info.default)

    assert declared("<def-line-f>|0|", "P") == ("int", None, None)
    assert declared("<def-line-f>|0|", "U") == (None, ["int", "str"], "str")
    assert declared("<def-line-f>|0|", "Ts") is None
    assert declared("<def-line-f>|0|", "Q") is None
    assert declared("Box|0|", "V") == (None, None, None)
    assert declared("", "Item") is None


def class_names(resolved):
    return sorted(s.GetDefinedScopeName() for s in resolved)


@pytest.mark.parametrize("spec, expected", [
    (("param", "int", "m"), ["int|0|"]),
    (("param", "(int, str)", "m"), ["int|0|", "str|0|"]),
    (("param", "(int,str)=bytes", "m"), ["bytes|0|"]),     # the default first
    (("param", "Item=bytes", "m"), ["bytes|0|"]),
    (("param", "Item", "m"), ["Item|0|"]),
    (("param", "()", "m"), []),
    (("param", "", "m"), []),
    (("param", "*", "m"), []),
    (("class", "Item|0|", "m"), []),
])
def test_what_an_unbound_type_variable_stands_for(folder, typing, ctx, loc, spec, expected):
    s = single(folder, spec)
    term = symrec.FullyScopedName(loc, "", "T")
    first = typing.ResolveUnboundTypeVar(term, s, ctx)
    assert type(first) is set and class_names(first) == expected
    assert typing.ResolveUnboundTypeVar(term, s, ctx) is not first


@pytest.mark.parametrize("hint, seen_before, names, seen_after", [
    ("", set(), [], set()),
    ("Dict[T: int]", set(), [], set()),                   # ": " anywhere: nothing
    ("Dict[T, B]", set(), ["T", "B"], {"Dict", "T", "B"}),
    ("T | list[T]", set(), ["T"], {"T", "list"}),
    ("Dict[T, B]", {"T"}, ["B"], {"Dict", "T", "B"}),     # a seen name is not tested
    ("Dict[1:T, B]", set(), ["B"], {"Dict", "B"}),        # a slice item is skipped
    ("Old[(:sOld|0| T)]", set(), [], {"Old"}),            # so is a prefix group
    ("Callable[[T], B]", set(), ["T", "B"], {"Callable", "", "T", "B"}),
    ("m.T", set(), [], {"m.T"}),                          # a dotted name is one name
])
def test_type_variable_names_of_a_hint(typing, ctx, loc, hint, seen_before, names, seen_after):
    ordered, seen = [], set(seen_before)
    typing._AddTypeVarNamesFromTypeExpr(hint, symrec.Scope(loc, ""), ordered, seen, ctx)
    assert (ordered, seen) == (names, seen_after | seen_before)


def test_names_collect_over_calls(typing, ctx, loc):
    ordered, seen = [], set()
    top = symrec.Scope(loc, "")
    typing._AddTypeVarNamesFromTypeExpr("T | list[T]", top, ordered, seen, ctx)
    typing._AddTypeVarNamesFromTypeExpr("dict[B, T]", top, ordered, seen, ctx)
    assert ordered == ["T", "B"]


@pytest.mark.parametrize("args, error", [
    ((None, None, [], set()), "has no len"),
    (("T", None, [], set()), "ExprIn"),
    (("T", "scope", None, set()), "append"),
    (("T", "scope", [], None), "NoneType"),
])
def test_type_variable_names_errors(typing, ctx, loc, args, error):
    hint, scope, ordered, seen = args
    scope = symrec.Scope(loc, "") if scope else None
    with pytest.raises((TypeError, AttributeError), match=error):
        typing._AddTypeVarNamesFromTypeExpr(hint, scope, ordered, seen, ctx)


@pytest.mark.parametrize("trailer, non_typevars, bound, expected", [
    ("[T, B]", None, None, True),
    ("[T]", None, None, True),
    ("[T, int]", None, None, False),
    ("[T, B]", None, {"B"}, False),
    ("[T, B]", ["T"], None, False),
    ("[T, (:s Item)]", None, None, False),
    ("[ ]", None, None, False),
])
def test_unbound_subscripts(typing, ctx, loc, trailer, non_typevars, bound, expected):
    scope = symrec.Scope(loc, "")
    assert typing._AreAllSubscriptsUnboundTypeVars(trailer, non_typevars, bound, ctx,
                                                    scope) is expected


@pytest.mark.parametrize("scope_name, expected", [("Box|0|", True), ("", False)])
def test_unbound_subscripts_read_in_the_whole_expressions_scope(folder, typing, loc,
                                                                scope_name, expected):
    ctx = folder.fEngine.NewContext(end_time=_quickget.GetNowTime() + 3600.0)
    try:
        ctx.SetWholeExpr(symrec.FullyScopedName(loc, scope_name, "x"), False)
        assert typing._AreAllSubscriptsUnboundTypeVars("[V]", None, None, ctx) is expected
    finally:
        ctx.Done()


def binding(loc, scope_name, text):
    return symrec.FullyScopedName(loc, scope_name, text)


@pytest.mark.parametrize("hint, keys, expected", [
    ("List[T]", {"T": ("Old|0|", "Item")}, "List[(:sOld|0| Item)]"),
    ("List[T]", {"T": ("", "int")}, "List[int]"),
    ("Tuple[T, T]", {"T": ("", "int")}, "Tuple[int,int]"),
    ("Dict[str, list[T]]", {"T": ("", "int")}, "Dict[str,list[int]]"),
    ("Tuple[*T]", {"T": ("", "int")}, "Tuple[*int]"),
    ("Outer.T", {"Outer.T": ("", "int")}, "int"),
    ("Box[Outer.T, T]", {"Outer.T": ("", "int"), "T": ("", "str")}, "Box[int,str]"),
    ("Outer.T", {"Outer": ("Old|0|", "Item"), "Outer.T": ("", "int")}, "(:sOld|0| Item).T"),
    # Prefix groups are kept as written, before the first replacement as after it.
    ("Dict[(:sOld|0| Item), T]", {"T": ("", "int")}, "Dict[(:sOld|0| Item),int]"),
    ("Dict[T, (:sOld|0| Item)]", {"T": ("", "int")}, "Dict[int,(:sOld|0| Item)]"),
    ("Dict[(:sOld|0| T), T]", {"T": ("", "int")}, "Dict[(:sOld|0| T),int]"),
    ("Dict[(:sOld|0| Item, T]", {"T": ("", "int")}, None),   # unclosed: to the end
])
def test_bound_type_variables_substituted(typing, ctx, loc, hint, keys, expected):
    term = symrec.FullyScopedName(loc, "", hint, True)
    bindings = {k: binding(loc, *v) for k, v in keys.items()}
    got = typing.SubstituteBoundTypeVars(term, bindings, ctx)
    if expected is None:
        assert got is term
    else:
        assert (got.name, got.scope, got.type_hint) == (expected, term.scope, True)


@pytest.mark.parametrize("hint, keys", [
    ("List[T]", {}),
    ("List[T]", {"Z": ("", "int")}),
    ("x.T", {"T": ("", "int")}),               # a name after "."
    ("Literal['T']", {"T": ("", "int")}),      # a string literal
    ("Tuple[*T]", {"*T": ("", "int")}),        # a key that is no name
    ("Outer.U", {"Outer.T": ("", "int")}),
    ("(:sOld|0| T)", {"T": ("", "int")}),
])
def test_nothing_substituted_gives_the_argument(typing, ctx, loc, hint, keys):
    term = symrec.FullyScopedName(loc, "", hint)
    assert typing.SubstituteBoundTypeVars(term, {k: binding(loc, *v) for k, v in keys.items()},
                                          ctx) is term


def test_substitution_errors(typing, ctx, loc):
    term = symrec.FullyScopedName(loc, "", "List[T]")
    with pytest.raises(TypeError, match="has no len"):
        typing.SubstituteBoundTypeVars(term, None, ctx)
    with pytest.raises(TypeError):
        typing.SubstituteBoundTypeVars(term, {"T": "int"}, ctx)
    with pytest.raises(TypeError):
        typing.SubstituteBoundTypeVars(term, {5: binding(loc, "", "int"), "a.b": None}, ctx)


@pytest.mark.parametrize("packed", [
    b"(", b"(int", b")", b"=", b"**=x", b"\xff", b"(a,,b)=", b"*" * 100, b"(" * 50 + b")" * 50])
def test_odd_type_parameter_records(folder, typing, ctx, loc, packed):
    # Entries from the database: an answer of the declared shape or a runtime error.
    s = symrec.SingleResolvedInfo(b":P" + packed, loc, "", None)
    term = symrec.FullyScopedName(loc, "", "T")
    try:
        info = typing.GetTypeVarInfo(term, frozenset({s}), ctx)
    except (ValueError, TypeError):
        return
    assert info is None or info.single is s
    try:
        assert type(typing.ResolveUnboundTypeVar(term, s, ctx)) is set
    except (ValueError, TypeError, SyntaxError):
        pass


def test_a_failing_iteration_propagates(typing, loc):
    def records():
        yield symrec.SingleResolvedInfo(b":cItem|0|()", loc, "", None)
        raise KeyError("midway")

    with pytest.raises(KeyError, match="midway"):
        typing.IsTypeVar(object(), None, records())


def test_deep_hints_are_read_or_refused_not_crashed(typing, ctx, loc):
    # T resolved once first: the walk's own depth is under test, not that of a first
    # resolution started 5000 levels down (which may meet the recursion limit).
    shallow = []
    typing._AddTypeVarNamesFromTypeExpr("T", symrec.Scope(loc, ""), shallow, set(), ctx)
    assert shallow == ["T"]
    hint = "A[" * 5000 + "T" + "]" * 5000
    names = []
    try:
        typing._AddTypeVarNamesFromTypeExpr(hint, symrec.Scope(loc, ""), names, set(), ctx)
    except RecursionError:
        return
    assert names == ["T"]
