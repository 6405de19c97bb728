"""pysource.deducetyping's subscript resolution: base[part] over a scanned folder for
generic classes, the typing module's special forms, the builtin type, NamedTuple and
slices, and the subscripts of one special form read where they are written."""
import pytest

from pysource import symrec

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

SOURCES = {
    "m.py": (
        "import typing\n"
        "from typing import Generic, TypeVar, Optional, Union, Final, Annotated, Literal\n"
        "from typing import NamedTuple, Tuple\n"
        "T = TypeVar('T')\n"
        "class Item: pass\n"
        "class Box(Generic[T]):\n"
        "    def get(self) -> T: ...\n"
        "class Plain: pass\n"
        "def func(): pass\n"
        "value = 1\n"),
    "other.py": "class Item: pass\n",
}


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    import scannedfolder
    yield from scannedfolder.ScannedTree(tmp_path_factory, "getitem", SOURCES)


@pytest.fixture
def t(folder):
    return folder.fEngine._fTypingSupportImpl


@pytest.fixture
def ctx(folder):
    made = folder.fEngine.NewContext()
    yield made
    made.Done()


def scope_of(folder, name="m.py"):
    return symrec.Scope(folder.Loc(name), "")


def resolved(folder, ctx, text, name="m.py"):
    expr = symrec.FullyScopedName(folder.Loc(name), "", text, False)
    return folder.fEngine.ResolveToResult(expr, ctx).resolved


def described(folder, got):
    """Each single as (where, class scope name): where is the file's name in the
    folder, or typing, typing-stub or builtins."""
    locs = folder.fMgr.fLocCache
    places = {locs.GetTypingPyiLoc(): "typing-stub", locs.GetTypingLoc(): "typing",
              locs.GetBuiltinLoc(): "builtins", folder.Loc("m.py"): "m.py",
              folder.Loc("other.py"): "other.py"}
    return sorted((places.get(s.loc, "?"), s.GetClassScope().name) for s in got)


@pytest.mark.parametrize("base, part, expected", [
    # Generic specialization goes through the class's details.
    ("Box", "[int]", [("m.py", "Box|0|[int]")]),
    ("Box", "[Item]", [("m.py", "Box|0|[Item]")]),
    # Special forms stand for what they mean.
    ("Optional", "[int]", [("builtins", "None|0|"), ("builtins", "int|0|")]),
    ("Optional", "[int, str]", [("builtins", "None|0|"), ("builtins", "int|0|")]),
    ("Union", "[int, str, Item]",
     [("builtins", "int|0|"), ("builtins", "str|0|"), ("m.py", "Item|0|")]),
    ("Final", "[int]", [("builtins", "int|0|")]),
    ("Annotated", "[Item, 'meta']", [("m.py", "Item|0|")]),
    ("typing.Union", "[int, str]", [("builtins", "int|0|"), ("builtins", "str|0|")]),
    # Other forms are pseudo-classes of the typing module; literals keep their text.
    ("Literal", "['a']", [("typing", "Literal|0|['a']")]),
    ("Literal", "['a:b']", [("typing", "Literal|0|['a:b']")]),
    # The builtin type is Type.
    ("type", "[int]", [("typing", "Type|0|[int]")]),
    # A class that takes no subscripts gives an empty set.
    ("Plain", "[int]", []),
])
def test_subscripts_of_classes_and_special_forms(folder, t, ctx, base, part, expected):
    got = t.ResolveTypingGetItem(resolved(folder, ctx, base), part, scope_of(folder), ctx)
    assert type(got) is set
    assert described(folder, got) == expected


@pytest.mark.parametrize("base, part", [
    ("Box", "[1:2]"),
    ("Optional", "[::2]"),
    ("Literal", "[a:]"),
    ("value", "[0]"),        # an instance: neither a class nor a special form
])
def test_slices_and_bases_without_subscripts_give_none(folder, t, ctx, base, part):
    assert t.ResolveTypingGetItem(resolved(folder, ctx, base), part, scope_of(folder),
                                  ctx) is None


def test_named_tuple_is_a_class_of_the_stub_with_the_trailer_as_written(folder, t, ctx):
    got, = t.ResolveTypingGetItem(resolved(folder, ctx, "NamedTuple"), "[Item]",
                                  scope_of(folder), ctx)
    assert got.loc == folder.fMgr.fLocCache.GetTypingPyiLoc() and got.IsClass()
    assert got.GetClassScope().name == "NamedTuple|0|[Item]"


def test_a_function_has_details_that_take_no_subscripts(folder, t, ctx):
    assert t.ResolveTypingGetItem(resolved(folder, ctx, "func"), "[int]", scope_of(folder),
                                  ctx) == set()


def test_a_colon_inside_a_nested_bracket_is_no_slice(folder, t, ctx):
    got = t.ResolveTypingGetItem(resolved(folder, ctx, "Box"), "[Callable[[int], str]]",
                                 scope_of(folder), ctx)
    assert type(got) is set


def test_a_resolve_result_and_the_whole_expressions_scope(folder, t, ctx):
    expr = symrec.FullyScopedName(folder.Loc("m.py"), "", "Union", False)
    result = folder.fEngine.ResolveToResult(expr, ctx)
    # Without a subscript scope the subscripts are read where the whole expression is.
    ctx.fWholeExpr = symrec.FullyScopedName(folder.Loc("other.py"), "", "Item", False)
    got = t.ResolveTypingGetItem(result, "[Item]", None, ctx)
    assert described(folder, got) == [("other.py", "Item|0|")]


def test_builtin_type_is_the_type_form(folder, t, ctx):
    base = resolved(folder, ctx, "type")
    scope = scope_of(folder)
    assert t.ResolveTypingGetItem(base, "[Item]", scope, ctx) == \
        t._ResolveGetItemForSpecialForm("Type", "[Item]", scope, ctx)


@pytest.mark.parametrize("name, part, expected", [
    ("Optional", "[Item]", [("builtins", "None|0|"), ("m.py", "Item|0|")]),
    ("Optional|0|", "[Item]", [("builtins", "None|0|"), ("m.py", "Item|0|")]),
    ("Union", "[int, Item]", [("builtins", "int|0|"), ("m.py", "Item|0|")]),
    ("Final", "[int, str]", [("builtins", "int|0|")]),
    ("Annotated", "[str, 1]", [("builtins", "str|0|")]),
    ("ClassVar", "[int]", [("typing", "ClassVar|0|[int]")]),
    ("Callable", "[..., int]", [("typing", "Callable|0|[...,int]")]),
    ("Literal", "[1, 'x']", [("typing", "Literal|0|[1,'x']")]),
    ("NotAForm", "[int]", [("typing", "NotAForm|0|[int]")]),
])
def test_special_form_subscripts(folder, t, ctx, name, part, expected):
    got = t._ResolveGetItemForSpecialForm(name, part, scope_of(folder), ctx)
    assert type(got) is set
    assert described(folder, got) == expected


def test_special_form_subscripts_are_prefixed_from_their_scope(folder, t, ctx):
    # Item written in m.py cannot be read in the typing module as it is.
    got, = t._ResolveGetItemForSpecialForm("Type", "[Item]", scope_of(folder), ctx)
    name = got.GetClassScope().name
    assert name.startswith("Type|0|[(") and "Item" in name
    typing_top = symrec.Scope(folder.fMgr.fLocCache.GetTypingLoc(), "")
    inner = typing_top.ExprIn(name[len("Type|0|["):-1])
    assert described(folder, folder.fEngine.ResolveToResult(inner, ctx).resolved) == \
        [("m.py", "Item|0|")]


def test_typed_forms_need_a_scope(t, ctx):
    with pytest.raises(AttributeError, match="ExprIn"):
        t._ResolveGetItemForSpecialForm("Union", "[int]", None, ctx)


@pytest.mark.parametrize("args, error", [
    ((frozenset(), 5, None, None), TypeError),
    ((frozenset(), "[int]", "scope", None), TypeError),
    ((frozenset(), "[int]", None, "ctx"), TypeError),
    ((frozenset(), "[int]", None), TypeError),
])
def test_resolve_typing_get_item_argument_errors(t, args, error):
    with pytest.raises(error):
        t.ResolveTypingGetItem(*args)


def test_a_redefined_special_form_step_is_used(folder, ctx):
    from pysource import deducetyping

    class Marked(deducetyping.CTypingGenericSupport):
        def _ResolveGetItemForSpecialForm(self, name, trailer, scope, ctx):
            self.seen.append((name, trailer))
            return set()

    m = Marked(folder.fEngine, folder.fMgr)
    m.seen = []
    try:
        base = resolved(folder, ctx, "Optional")
        assert m.ResolveTypingGetItem(base, "[int]", scope_of(folder), ctx) == set()
        assert [trailer for _, trailer in m.seen] == ["[int]"]
        assert symrec.RemoveAllScopeIndicies(m.seen[0][0]) == "Optional"
    finally:
        m.destroy()
