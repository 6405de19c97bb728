"""pysource.deducetyping's special-form recognition: names, scopes, singles and sets of
a typing location whose plain name is one of the special-form names, over a scanned
folder whose typing location is the stub's."""
import pytest

import _deduceiter_probe as probe
from pysource import symrec

pytestmark = pytest.mark.usefixtures("generous_inference_budget")


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    yield from _folder(tmp_path_factory)


def _folder(tmp_path_factory):
    import scannedfolder
    yield from scannedfolder.ScannedTree(tmp_path_factory, "forms", {
        "m.py": "import typing\nfrom typing import Optional\nx: Optional[int] = None\n"
                "def plain(): pass\n"})


@pytest.fixture
def t(folder):
    return folder.fEngine._fTypingSupportImpl


@pytest.fixture
def typing_loc(folder):
    return folder.fMgr.fLocCache.GetTypingLoc()


@pytest.fixture
def other_loc(folder):
    return folder.Loc("m.py")


def single(ibytes, loc, scope_name=""):
    return symrec.SingleResolvedInfo(ibytes, loc, scope_name, b"")


INSTANCE_OF_CALLABLE = symrec.GetInstanceNameForClass("Callable")


@pytest.mark.parametrize("where, make, name", [
    # Scopes: the scope's own name, index kept; a second argument is "not one".
    ("typing", lambda loc: (symrec.Scope(loc, "Optional|0|"),), "Optional|0|"),
    ("other", lambda loc: (symrec.Scope(loc, "Optional|0|"),), None),
    ("typing", lambda loc: (symrec.Scope(loc, "Optional|0|"), "x"), None),
    ("typing", lambda loc: (symrec.Scope(loc, "Optional|0|[int]"),), "Optional|0|[int]"),
    # Scoped names: only at the top level.
    ("typing", lambda loc: (symrec.FullyScopedName(loc, "", "Union", False),), "Union"),
    ("typing", lambda loc: (symrec.FullyScopedName(loc, "C|0|", "Union", False),), None),
    ("typing", lambda loc: (symrec.FullyScopedName(loc, "", "Union", False), "x"), None),
    # A location and a name.
    ("typing", lambda loc: (loc, "Callable"), "Callable"),
    ("typing", lambda loc: (loc, None), None),
    ("typing", lambda loc: (loc, INSTANCE_OF_CALLABLE), INSTANCE_OF_CALLABLE),
    ("typing", lambda loc: (loc, "NamedTuple"), None),
    ("typing", lambda loc: (loc, "List"), None),
    ("other", lambda loc: (loc, "Callable"), None),
    # Singles: classes at the top level, decorated defs, instances of a top-level class.
    ("typing", lambda loc: (single(b":cUnion|0|()", loc),), "Union|0|"),
    ("typing", lambda loc: (single(b":cC|0|.Union|0|()", loc, "C|0|"),), None),
    ("typing", lambda loc: (single(b":dOptional|0|()", loc),), None),
    ("typing", lambda loc: (symrec.CreateSingleResolvedForInstance(loc, "Final|0|"),), "Final|0|"),
    ("other", lambda loc: (symrec.CreateSingleResolvedForInstance(loc, "Final|0|"),), None),
    ("typing", lambda loc: (symrec.CreateSingleResolvedForModule(loc),), None),
    # Sets: the first special form; none in an empty set or one of None.
    ("typing", lambda loc: ({single(b":cList|0|()", loc), single(b":cType|0|()", loc)},),
     "Type|0|"),
    ("typing", lambda loc: (set(),), None),
    ("typing", lambda loc: (frozenset({None}),), None),
    ("typing", lambda loc: (5,), None),                    # a location without a name
])
def test_is_special_form_returns_name(t, typing_loc, other_loc, where, make, name):
    args = make(typing_loc if where == "typing" else other_loc)
    assert t.IsSpecialFormReturnsName(*args) == name
    assert t.IsSpecialForm(*args) is (name is not None)
    assert probe.typing_slot(t, "IsSpecialFormReturnsName", *args) == name


def test_decorated_defs_are_special_forms(t, typing_loc):
    for decorator in (b"_SpecialForm", b"_TypedCacheSpecialForm"):
        s = single(b":dOptional|0|()@" + decorator, typing_loc)
        if not s.HasDecorator(decorator.decode()):
            pytest.skip("decorators are not written so in info bytes")
        assert t.IsSpecialFormReturnsName(s) == "Optional|0|"


@pytest.mark.parametrize("args, error", [
    (lambda loc: ({single(b":cList|0|()", loc), "x"},), TypeError),   # not a single
    (lambda loc: (loc, b"Callable"), TypeError),                       # not exactly a str
])
def test_is_special_form_errors(t, typing_loc, args, error):
    with pytest.raises(error):
        t.IsSpecialFormReturnsName(*args(typing_loc))


class Named:
    def __init__(self, loc, name):
        self.loc, self.name = loc, name


@pytest.mark.parametrize("where, name, expected", [
    ("typing", "Optional|0|", True),
    ("typing", "C|0|.Optional|0|", False),
    ("typing", "Optional|0|[int]", True),
    ("typing", INSTANCE_OF_CALLABLE, True),
    ("typing", None, False),
    ("typing", "List|0|", False),
    ("other", "Optional|0|", False),
])
def test_table_only_name_tests(t, typing_loc, other_loc, where, name, expected):
    loc = typing_loc if where == "typing" else other_loc
    assert not hasattr(t, "IsSpecialFormName") and not hasattr(t, "_IsSpecialFormLocName")
    assert probe.typing_slot(t, "_IsSpecialFormLocName", loc, name) is expected
    assert probe.typing_slot(t, "IsSpecialFormName", Named(loc, name)) is expected
    if name is not None:
        assert probe.typing_slot(t, "IsSpecialFormName", symrec.Scope(loc, name)) is expected


def test_name_test_of_an_object_without_a_location(t):
    with pytest.raises(AttributeError):
        probe.typing_slot(t, "IsSpecialFormName", object())
    with pytest.raises(TypeError):
        probe.typing_slot(t, "IsSpecialFormName", Named(None, 5))


@pytest.mark.parametrize("where, ibytes, name", [
    ("typing", b":cLiteral|0|()", "Literal"),
    ("typing", b":dCallable|0|()", "Callable"),
    ("typing", b":cList|0|()", None),
    ("typing", b":mC|0|.Optional|0|()", None),             # methods do not count
    ("other", b":cLiteral|0|()", None),
])
def test_get_special_form_name(t, typing_loc, other_loc, where, ibytes, name):
    s = single(ibytes, typing_loc if where == "typing" else other_loc,
               "C|0|" if ibytes.startswith(b":m") else "")
    assert t.GetSpecialFormName(s, True, None) == name


@pytest.mark.parametrize("where, ibytes, expected", [
    ("typing", b":yOptional|0|:_SpecialForm", True),
    ("typing", b":yOptional|0|:Any", False),
    ("other", b":yOptional|0|:_SpecialForm", False),
    ("typing", b":iOptional|0|", False),
])
def test_is_special_form_hint_single(t, typing_loc, other_loc, where, ibytes, expected):
    loc = typing_loc if where == "typing" else other_loc
    s = single(ibytes, loc)
    # The marker is read right after the kind prefix.
    marked = s.ibytes[symrec.kPrefixLen:].startswith(b"_SpecialForm")
    assert t.IsSpecialFormHintSingle(s) is (expected and marked)


@pytest.mark.parametrize("where, ibytes, expected", [
    ("typing", b":cProtocol|0|()", True),
    ("typing", b":c_Protocol|0|()", True),
    ("typing", b":cTuple|0|()", True),
    ("typing", b":cGenericAlias|0|()", False),
    ("other", b":cOptional|0|()", False),
    ("typing", b":cUnion|0|()", False),
])
def test_is_typing_generic_name(t, typing_loc, other_loc, where, ibytes, expected):
    s = single(ibytes, typing_loc if where == "typing" else other_loc)
    assert t.IsTypingGenericName(s) is expected


def test_none_singles_fail_with_attribute_errors(t):
    for call in (lambda: t.GetSpecialFormName(None, False, None),
                 lambda: t.IsSpecialFormHintSingle(None),
                 lambda: t.IsTypingGenericName(None)):
        with pytest.raises(AttributeError):
            call()


def test_canonical_name(folder, t, typing_loc):
    ctx = folder.fEngine.NewContext()
    try:
        builtin = symrec.FullyScopedName(folder.Loc("m.py"), "", "int", False)
        assert t.GetSpecialFormCanonicalName(builtin, ctx) is None
        with pytest.raises(TypeError):
            t.GetSpecialFormCanonicalName("Optional", ctx)
    finally:
        ctx.Done()


# ---------------------------------------------------------------------------
# Pseudo-class singles, scopes and records, and the expansion of special forms.

def term(folder, text):
    return symrec.FullyScopedName(folder.Loc("m.py"), "", text, False)


@pytest.fixture
def ctx(folder):
    made = folder.fEngine.NewContext()
    yield made
    made.Done()


@pytest.mark.parametrize("name, instance, where, scope_name", [
    ("Optional", False, "typing", "Optional|0|"),
    ("Optional", True, "typing", "Optional|0|"),
    ("Optional|2|", False, "typing", "Optional|2|"),
    ("Tuple", False, "builtins", "tuple|0|"),
    ("Tuple|1|", False, "builtins", "tuple|1|"),
])
def test_single_for_special_form_name(folder, t, ctx, name, instance, where, scope_name):
    s = t.GetSingleForSpecialFormName(name, instance, ctx)
    locs = folder.fMgr.fLocCache
    assert s.loc == (locs.GetTypingLoc() if where == "typing" else locs.GetBuiltinLoc())
    assert s.IsInstance() is instance and s.IsClass() is not instance
    assert s.GetClassScope().name == scope_name


def test_single_for_special_form_name_with_terms(folder, t, ctx):
    a, b = term(folder, "int"), term(folder, "str")
    # The prefixing is asked of the table: its answer for each term is what is written.
    s = t.GetSingleForSpecialFormName("Callable", False, ctx, [a], [("k", b), ["j", a]])
    assert s.GetClassScope().name == "Callable|0|[int,k=str,j=int]"
    s = t.GetSingleForSpecialFormName("Tuple", False, ctx, [a, b])
    assert s.GetClassScope().name == "tuple|0|[int,str]"
    assert t.GetSingleForSpecialFormName("Union", False, ctx, [], []).GetClassScope().name == \
        "Union|0|"
    with pytest.raises(ValueError):
        t.GetSingleForSpecialFormName("Union", False, ctx, None, [("k",)])


def test_a_redefined_prefixing_changes_the_pseudo_class_name(folder, ctx):
    from pysource import deducetyping

    class Marked(deducetyping.CTypingGenericSupport):
        def _PrefixSingleExpr(self, scoped_expr, to_scope, ctx, in_literal=False):
            return "<" + scoped_expr.name + ">"

    m = Marked(folder.fEngine, folder.fMgr)
    try:
        s = m.GetSingleForSpecialFormName("Optional", False, ctx, [term(folder, "int")])
        assert s.GetClassScope().name == "Optional|0|[<int>]"
        assert m.SpecialFormScope("Type", [term(folder, "int")], ctx).name == "Type|0|[<int>]"
    finally:
        m.destroy()


@pytest.mark.parametrize("form, terms, name", [
    ("Type", ["int"], "Type|0|[int]"),
    ("Literal", ["1", "'a'"], "Literal|0|[1,'a']"),
    ("Literal", [], "Literal|0|"),
])
def test_special_form_scope(folder, t, ctx, form, terms, name):
    scope = t.SpecialFormScope(form, [term(folder, x) for x in terms], ctx)
    assert scope == symrec.Scope(folder.fMgr.fLocCache.GetTypingLoc(), name)


def test_special_form_info(folder, t, typing_loc, other_loc):
    from zirkbase import location
    scope = symrec.Scope(typing_loc, "Optional|0|")
    rec = probe.typing_slot(t, "GetSpecialFormInfo", scope)
    assert rec.key.for_scope == scope and rec.key.scanned_scope == scope
    assert rec.key.scan_name is None and rec.scope_ibytes == b""
    assert rec.disk_mtime == location.GetLastModificationTime(typing_loc)
    assert not rec.incomplete
    assert probe.typing_slot(t, "GetSpecialFormInfo", scope) is not rec
    assert probe.typing_slot(t, "GetSpecialFormInfo", symrec.Scope(other_loc, "Optional|0|")) \
        is None


def test_special_form_info_of_a_non_scope(t, typing_loc):
    # An object with a special form's location and name reads as one, but its record's
    # key takes scopes only.
    class StandIn:
        loc, name = typing_loc, "Optional|0|"

    assert probe.typing_slot(t, "IsSpecialFormName", StandIn())
    with pytest.raises(TypeError):
        probe.typing_slot(t, "GetSpecialFormInfo", StandIn())


def test_location_modification_time(typing_loc):
    from zirkbase import location
    assert typing_loc.GetLastModificationTime() == location.GetLastModificationTime(typing_loc)


def names_of(resolved):
    return sorted(s.GetClassScope().name for s in resolved if s is not None)


@pytest.mark.parametrize("subscripts, max_count, expected", [
    ("[int, str]", None, [["int|0|"], ["str|0|"]]),
    ("[int, str]", 1, [["int|0|"]]),
    ("[int, str]", 0, []),
    (None, None, []),
    ("[Dict[str, int], 'a, b']", None, 2),
])
def test_resolve_each_subscript(folder, t, ctx, subscripts, max_count, expected):
    scope = symrec.Scope(folder.Loc("m.py"), "")
    args = (subscripts, scope, False, ctx) + (() if max_count is None else (max_count,))
    got = t._ResolveEachSubscript(*args)
    if isinstance(expected, int):
        assert len(got) == expected
    else:
        assert [names_of(r) for r in got] == expected


def test_resolve_each_subscript_without_a_scope(t, ctx):
    with pytest.raises(AttributeError, match="ExprIn"):
        t._ResolveEachSubscript("[int]", None, False, ctx)


@pytest.mark.parametrize("cls_name, expected", [
    ("Optional|0|[int]", ["None", "int|0|"]),
    ("Optional|0|[int,str]", ["None", "int|0|"]),      # the first term only
    ("Union|0|[int,str]", ["int|0|", "str|0|"]),
    ("Type|0|[int,str]", ["int|0|"]),
    ("Literal|0|[1]", []),
    ("Callable|0|[[],int]", []),
    ("Optional|0|", None),
    ("Tuple|0|[int]", None),
    ("TypeVar|0|[int]", None),
])
@pytest.mark.parametrize("instance", [False, True])
def test_expand_special_form(folder, t, typing_loc, ctx, cls_name, expected, instance):
    make = (symrec.CreateSingleResolvedForInstance if instance
            else symrec.CreateSingleResolvedForClass)
    got = t.ExpandSpecialForm(make(typing_loc, cls_name), ctx)
    if expected is None:
        assert got is None
        return
    assert type(got) is set
    none = folder.fMgr.fLocCache.fNoneClassSingle
    assert ("None" in expected) is (none in got)
    assert names_of(got - {none}) == [e for e in expected if e != "None"]


def test_expand_what_is_no_special_form(t, other_loc, ctx):
    assert t.ExpandSpecialForm(symrec.CreateSingleResolvedForClass(other_loc, "Union|0|[int]"),
                               ctx) is None
    assert t.ExpandSpecialForm(None, ctx) is None


# ---------------------------------------------------------------------------
# Oracle: the special forms the runtime's typing module defines, read through the scanned
# stub as a module imports them.

import typing as runtime_typing  # noqa: E402

RUNTIME_FORMS = sorted(n for n in ["Optional", "Union", "Literal", "Callable", "Tuple", "Type",
                                   "ClassVar", "Any", "TypeVar", "Self", "Protocol", "Generic",
                                   "Final", "Annotated"] if hasattr(runtime_typing, n))


@pytest.mark.parametrize("name", RUNTIME_FORMS)
def test_runtime_special_forms_resolve_to_named_singles(folder, t, ctx, name):
    expr = symrec.FullyScopedName(folder.Loc("m.py"), "", "typing." + name, False)
    resolved = folder.fEngine.ResolveToResult(expr, ctx).resolved
    named = {t.IsSpecialFormReturnsName(s) for s in resolved} - {None}
    if name == "Tuple":
        # The builtins' tuple stands for Tuple: no typing location names it.
        assert named == set() and {s.GetClassScope().name for s in resolved} == {"tuple|0|"}
        assert t.GetSpecialFormCanonicalName(expr, ctx) is None
        return
    assert named, resolved
    assert t.GetSpecialFormCanonicalName(expr, ctx) == name
