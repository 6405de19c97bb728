"""pysource.symrec over the location cache of the stand-in analysis factory: named
tuples of the typing module, explicit location and scope prefixes of expression text
and the expression operations that look modules up, answered from a small tree of
modules.  The records are written as the inference engine makes them for the
definitions in the tree's files."""
import pytest

from pysource import manager, symrec

SHAPES = """\
import collections
import typing
from typing import NamedTuple as Record
from typing_extensions import NamedTuple as ExtRecord

Point = collections.namedtuple("Point", "x y")
Pair = Record("Pair", [("a", int), ("b", int)])
Other = ExtRecord("Other", [])


class Size(typing.NamedTuple):
    w: int


def make():
    Local = typing.NamedTuple("Local", [])
    return Local
"""

TREE = {
    "stubs/builtins.pyi": "class int: ...\nclass str: ...\n",
    "stubs/typing.pyi": "class NamedTuple(tuple): ...\n",
    "other-stubs/builtins.pyi": "class int: ...\n",
    "lib/typing.py": "class NamedTuple(tuple): ...\nList = list\n",
    "lib/typing_extensions.py": "class NamedTuple(tuple): ...\n",
    "lib/collections/__init__.py": "def namedtuple(typename, field_names): ...\n",
    "lib/json/__init__.py": "def loads(s): ...\n",
    "lib/string/__init__.py": "",
    "lib/string/templatelib.py": "class Template: ...\n",
    "site/extpkg/__init__.py": "",
    "proj/shapes.py": SHAPES,
    "proj/app/__init__.py": "",
    "proj/app/core.py": "class Engine:\n    class Part: ...\n",
    "proj/app/mod.py": "X = 1\n",
    "proj/app/mod.pyi": "X: int\n",
    "proj/odd dir/\u00e4 b.py": "y = 1\n",
}

SRI = symrec.SingleResolvedInfo


@pytest.fixture
def cache(make_cache):
    """The location cache of the whole tree."""
    return make_cache()[0]


@pytest.fixture
def bare_cache(make_cache):
    """A location cache that knows no builtins, typing or string module."""
    return make_cache(stubs=[], stdlib_dir=None)[0]


def url(loc):
    """The encoded URL of a location, as an explicit location prefix writes it."""
    return symrec.EncodeUrl(loc.fUrl).decode()


def where(at, fsn):
    """A fully scoped name as (file of the tree or None, scope name, text)."""
    loc = None if fsn.loc is None else next(
        (rel for rel in TREE if at(rel) is fsn.loc), fsn.loc)
    return loc, fsn.scope_name, fsn.name


# ---------------------------------------------------------------------------
# Named tuples made through the typing module


def named_tuple(at, rel, scope_name, name, fields="[]"):
    """The scope name of the typing module's NamedTuple class specialized by a call
    that stood in `scope_name` of `rel`: its first subscript is the tuple's name,
    prefixed with the location and scope of the call."""
    first = symrec.PrefixExprWithLocationAndScope(repr(name), at(rel), scope_name)
    return f"NamedTuple|0|[{first}, {fields}]"


PAIR_FIELDS = "[('a', int), ('b', int)]"

# (id, record maker, display name or None, kind letter or None, definition)
NAMED_TUPLES = [
    ("typing-class-module-level",
     lambda at: SRI(b":c" + named_tuple(at, "proj/shapes.py", "", "Pair", PAIR_FIELDS).encode(),
                    at("lib/typing.py"), "", None),
     ("proj/shapes.py", "", "Pair"), "c", ("proj/shapes.py", "", "Pair")),
    ("typing-stub-class",
     lambda at: SRI(b":c" + named_tuple(at, "proj/shapes.py", "", "Pair").encode(),
                    at("stubs/typing.pyi"), "", None),
     ("proj/shapes.py", "", "Pair"), "c", ("proj/shapes.py", "", "Pair")),
    ("instance-made-in-a-function",
     lambda at: symrec.CreateSingleResolvedForInstance(
         at("lib/typing.py"), named_tuple(at, "proj/shapes.py", "make|0|", "Local")),
     ("proj/shapes.py", "make|0|", "Local"), "i", ("proj/shapes.py", "make|0|", "Local")),
    ("type-hint",
     lambda at: SRI(b":y" + named_tuple(at, "proj/shapes.py", "", "Pair").encode(),
                    at("lib/typing.py"), "", None),
     ("proj/shapes.py", "", "Pair"), "i", ("proj/shapes.py", "", "Pair")),
    ("inferred-type-hint-made-in-a-file-with-escaped-url",
     lambda at: SRI(b":Y" + named_tuple(at, "proj/odd dir/\u00e4 b.py", "", "Odd").encode(),
                    at("lib/typing.py"), "", None),
     ("proj/odd dir/\u00e4 b.py", "", "Odd"), "i", ("proj/odd dir/\u00e4 b.py", "", "Odd")),
    ("first-term-without-prefixes",
     lambda at: SRI(b":cNamedTuple|0|['Bare', []]", at("lib/typing.py"), "", None),
     ("lib/typing.py", "", "Bare"), "c", ("lib/typing.py", "", "Bare")),
    ("later-terms-are-not-read",
     lambda at: SRI(b":cNamedTuple|0|[(:sf|0| 'A'), (:sg|0| 'B')]", at("lib/typing.py"), "",
                    None),
     ("lib/typing.py", "f|0|", "A"), "c", ("lib/typing.py", "f|0|", "A")),
    ("plain-class-without-subscripts",
     lambda at: SRI(b":cNamedTuple|0|", at("lib/typing.py"), "", None),
     None, "c", ("lib/typing.py", "", "NamedTuple")),
    ("empty-subscripts",
     lambda at: SRI(b":cNamedTuple|0|[]", at("lib/typing.py"), "", None),
     None, "c", ("lib/typing.py", "", "NamedTuple")),
    ("other-typing-class",
     lambda at: SRI(b":cList|0|[int]", at("lib/typing.py"), "", None),
     None, "c", ("lib/typing.py", "", "List")),
    ("nested-class-of-that-name",
     lambda at: SRI(b":cNamedTuple|0|.Inner|0|['X']", at("lib/typing.py"), "", None),
     None, "c", ("lib/typing.py", "NamedTuple|0|", "Inner")),
    ("typing-function-of-that-name",
     lambda at: SRI(b":dNamedTuple|0|(typename, fields)", at("lib/typing.py"), "", None),
     None, None, ("lib/typing.py", "", "NamedTuple")),
    ("same-class-of-another-module",
     lambda at: SRI(b":c" + named_tuple(at, "proj/shapes.py", "", "Other").encode(),
                    at("lib/typing_extensions.py"), "", None),
     None, None, ("lib/typing_extensions.py", "", "NamedTuple")),
    ("collections-namedtuple-class",
     lambda at: SRI(b":cPoint|0|", at("proj/shapes.py"), "", None),
     None, None, ("proj/shapes.py", "", "Point")),
    ("collections-namedtuple-function",
     lambda at: SRI(b":dnamedtuple|0|(typename, field_names)", at("lib/collections/__init__.py"),
                    "", None),
     None, None, ("lib/collections/__init__.py", "", "namedtuple")),
    ("class-deriving-from-it",
     lambda at: SRI(b":cSize|0|(typing.NamedTuple)", at("proj/shapes.py"), "", None),
     None, None, ("proj/shapes.py", "", "Size")),
]


@pytest.mark.parametrize("make, display, kind, definition", [r[1:] for r in NAMED_TUPLES],
                         ids=[r[0] for r in NAMED_TUPLES])
def test_named_tuples(cache, at, make, display, kind, definition):
    r = make(at)
    got, code = symrec._GetNamedTupleDisplayName(r, cache)
    assert code == (None if kind is None else ord(kind))
    assert (None if got is None else where(at, got)) == display
    named = r.GetNamedTupleName()
    assert (None if named is None else where(at, named)) == display
    assert r.GetNamedTupleName(cache) == named
    assert where(at, r.GetDefinitionFullyScoped()) == definition
    assert r.GetDefinitionFullyScoped(loc_cache=cache) == r.GetDefinitionFullyScoped()


def test_named_tuple_name_is_in_the_scope_of_its_call(cache, at):
    r = symrec.CreateSingleResolvedForInstance(
        at("lib/typing.py"), named_tuple(at, "proj/shapes.py", "make|0|", "Local"))
    assert r.GetNamedTupleName().scope is symrec.Scope(at("proj/shapes.py"), "make")


@pytest.mark.parametrize("rel", ["lib/typing.py", "stubs/typing.pyi"])
def test_without_a_typing_module_nothing_is_its_named_tuple(bare_cache, at, rel):
    r = SRI(b":c" + named_tuple(at, "proj/shapes.py", "", "Pair").encode(), at(rel), "", None)
    assert symrec._GetNamedTupleDisplayName(r, bare_cache) == (None, None)
    assert r.GetNamedTupleName() is None
    assert where(at, r.GetDefinitionFullyScoped()) == (rel, "", "NamedTuple")


def test_named_tuples_follow_the_import_resolution(make_cache, at, tree):
    _, factory = make_cache(stubs=[], stdlib_dir=None)
    r = SRI(b":c" + named_tuple(at, "proj/shapes.py", "", "Pair").encode(), at("lib/typing.py"),
            "", None)
    assert r.GetNamedTupleName() is None
    factory.SetPaths(project_dirs=[str(tree / "proj")], stdlib_dir=str(tree / "lib"))
    assert where(at, r.GetNamedTupleName()) == ("proj/shapes.py", "", "Pair")


def test_the_dummy_cache_knows_no_typing_module(cache, at):
    from pysource import placememo
    dummy = placememo.CPlaceMemo(None)
    r = SRI(b":c" + named_tuple(at, "proj/shapes.py", "", "Pair").encode(), at("lib/typing.py"),
            "", None)
    assert r.GetNamedTupleName(dummy) is None
    assert where(at, r.GetDefinitionFullyScoped(dummy)) == ("lib/typing.py", "", "NamedTuple")
    assert where(at, r.GetNamedTupleName()) == ("proj/shapes.py", "", "Pair")


def test_named_tuple_name_that_is_no_literal(cache, at):
    r = SRI(b":cNamedTuple|0|['Pa]", at("lib/typing.py"), "", None)
    message = "Failed to convert string literal to object: b=b\"'Pa\""
    with pytest.raises(AssertionError) as info:
        r.GetNamedTupleName()
    assert str(info.value) == message


@pytest.mark.parametrize("set_cache, exc, message", [
    (lambda mgr: setattr(mgr, "fLocCache", None), AttributeError,
     "'NoneType' object has no attribute 'IsTypingLoc'"),
    (lambda mgr: setattr(mgr, "fLocCache", object()), TypeError,
     "Cannot convert object to CPlaceMemo"),
])
def test_lookup_through_a_manager_without_a_cache(cache, at, set_cache, exc, message):
    r = SRI(b":cPoint|0|", at("proj/shapes.py"), "", None)
    mgr = manager.GetAnalysisMgr()
    set_cache(mgr)
    try:
        for call in (r.GetNamedTupleName, r.GetDefinitionFullyScoped):
            with pytest.raises(exc) as info:
                call()
            assert str(info.value) == message
    finally:
        mgr.fLocCache = cache
    # A cache given explicitly does not ask the manager.
    assert r.GetNamedTupleName(cache) is None


def test_lookup_without_a_manager(monkeypatch, at):
    monkeypatch.setattr(manager, "_gAnalysisMgr", None)
    r = SRI(b":cPoint|0|", at("proj/shapes.py"), "", None)
    with pytest.raises(AttributeError, match="^'NoneType' object has no attribute 'fLocCache'$"):
        r.GetDefinitionFullyScoped()


def test_typing_errors_propagate(make_cache, at):
    _, factory = make_cache()

    def broken():
        raise RuntimeError("no typing")
    factory.__dict__["GetTypingLocations"] = broken
    r = SRI(b":cPoint|0|", at("proj/shapes.py"), "", None)
    with pytest.raises(RuntimeError, match="no typing"):
        r.GetDefinitionFullyScoped()
    del factory.__dict__["GetTypingLocations"]
    assert where(at, r.GetDefinitionFullyScoped()) == ("proj/shapes.py", "", "Point")


# ---------------------------------------------------------------------------
# Explicit location and scope prefixes of fully scoped names

SHAPES_PY = "proj/shapes.py"
CORE = "proj/app/core.py"
ODD = "proj/odd dir/\u00e4 b.py"
BUILTINS = "stubs/builtins.pyi"
TYPING = "lib/typing.py"

# (text, receiver file or None, receiver scope, with the whole tree, with the bare one);
# the text is formatted with the encoded URLs of `core` and `odd`.
PREFIXED = [
    ("(:u{core} :sEngine|0| Part)", SHAPES_PY, "", (CORE, "Engine|0|", "Part"),
     (CORE, "Engine|0|", "Part")),
    (":u{odd} y", SHAPES_PY, "make", (ODD, "make|0|", "y"), (ODD, "make|0|", "y")),
    (":sEngine.Part x", SHAPES_PY, "", (SHAPES_PY, "Engine|0|.Part|0|", "x"),
     (SHAPES_PY, "Engine|0|.Part|0|", "x")),
    (":Bint", SHAPES_PY, "make", (BUILTINS, "", "int"), (None, "", "int")),
    (":TList", SHAPES_PY, "make", (TYPING, "", "List"), (None, "", "List")),
    (":u{core} :B:sstr x", SHAPES_PY, "", (BUILTINS, "str|0|", "x"), (None, "str|0|", "x")),
    (":B:u{core} x", SHAPES_PY, "make", (CORE, "", "x"), (CORE, "", "x")),
    (":y().List[int]", None, "", (TYPING, "", ":yList[int]"), (None, "", ":yList[int]")),
    (":Y().Dict[str, int]", None, "", (TYPING, "", ":YDict[str, int]"),
     (None, "", ":YDict[str, int]")),
    (":y().List[int]", SHAPES_PY, "", (SHAPES_PY, "", ":y().List[int]"),
     (SHAPES_PY, "", ":y().List[int]")),
    (":sC :tint|0|: 3", None, "", (BUILTINS, "", ":tint|0|: 3"), (None, "", ":tint|0|: 3")),
    (":tint|0|: 3", SHAPES_PY, "make", (SHAPES_PY, "make|0|", ":tint|0|: 3"),
     (SHAPES_PY, "make|0|", ":tint|0|: 3")),
    (":u{core} :TList", None, "", (TYPING, "", "List"), (None, "", "List")),
]


def prefixed_name(at, text, receiver, scope_name, type_hint=False):
    text = text.format(core=url(at(CORE)), odd=url(at(ODD)))
    return symrec.FullyScopedName(receiver and at(receiver), scope_name, text, type_hint)


@pytest.mark.parametrize("text, receiver, scope_name, whole, bare", PREFIXED)
@pytest.mark.parametrize("which", ["whole", "bare"])
def test_unwrap_and_pop_prefixes(make_cache, at, text, receiver, scope_name, whole, bare, which):
    if which == "whole":
        make_cache()
    else:
        make_cache(stubs=[], stdlib_dir=None)
    f = prefixed_name(at, text, receiver, scope_name, type_hint=True)
    got = f.UnwrapAndPopPrefixes()
    assert got is not f and got.type_hint is False
    assert where(at, got) == (whole if which == "whole" else bare)


def test_decoded_location_is_the_location_of_the_file(cache, at):
    got = prefixed_name(at, ":u{odd} y", SHAPES_PY, "").UnwrapAndPopPrefixes()
    assert got.loc is at(ODD) and got.scope is symrec.Scope(at(ODD), "")


@pytest.mark.parametrize("text", ["Part", ":a Part", ":u", "(:u{core} :sEngine|0| Part).x"])
def test_texts_without_leading_prefixes_stay(cache, at, text):
    f = prefixed_name(at, text, SHAPES_PY, "")
    assert f.UnwrapAndPopPrefixes() is f


def test_prefixes_follow_the_import_resolution(make_cache, at, tree):
    _, factory = make_cache()
    f = prefixed_name(at, ":Bint", SHAPES_PY, "")
    assert f.UnwrapAndPopPrefixes().loc is at(BUILTINS)
    factory.SetPaths(stubs=[str(tree / "other-stubs")], stdlib_dir=None)
    assert f.UnwrapAndPopPrefixes().loc is at("other-stubs/builtins.pyi")


def test_destroyed_manager_leaves_prefixes_to_themselves(make_cache, at):
    """A manager destroyed while it is the current one stops being current: the
    prefixes are then read as before any manager existed, without a module location."""
    make_cache()
    f = prefixed_name(at, ":Bint", SHAPES_PY, "")
    assert f.UnwrapAndPopPrefixes().loc is at(BUILTINS)
    manager.GetAnalysisMgr().Destroy()
    assert manager.GetAnalysisMgr() is None
    assert where(at, f.UnwrapAndPopPrefixes()) == (None, "", "int")


@pytest.mark.parametrize("text, before, after, scope", [
    (":u{core} :sEngine|0| Part", None, ["Part"], (CORE, "Engine|0|.Part|0|")),
    (":u{core} :sEngine|0| Part[int]", None, ["Part", "[int]"], (CORE, "Engine|0|.Part|0|[int]")),
    ("(:u{core} :sEngine|0| Part[int].x)", ["(:u{core} :sEngine|0| Part[int].x)"],
     ["Part", "[int]", ".x"], None),
    ("(:u{core} :sEngine|0| Part).x", ["(:u{core} :sEngine|0| Part)", ".x"],
     ["(:u{core} :sEngine|0| Part)", ".x"], None),
    (":Bint", None, ["int"], (BUILTINS, "int|0|")),
    (":TList.x", None, ["List", ".x"], None),
])
def test_one_term_parts_with_location_prefixes(cache, at, text, before, after, scope):
    fill = dict(core=url(at(CORE)))
    f = prefixed_name(at, text, SHAPES_PY, "")
    assert f.GetOneTermParts() == (before and [p.format(**fill) for p in before])
    got = f.UnwrapAndPopPrefixes()
    assert got.GetOneTermParts() == [p.format(**fill) for p in after]
    as_scope = got.GetAsScope()
    if scope is None:
        assert as_scope is None
    else:
        assert as_scope is symrec.Scope(at(scope[0]), scope[1])


def test_find_explicit_location_and_scope_takes_no_answer_of_the_cache(cache, at):
    text = f":B:u{url(at(CORE))} :sEngine|0| Part"
    expected = (at(CORE), "Engine|0|", "Part")
    assert symrec.FindExplicitLocationAndScope(text, loc_cache=cache) == expected
    assert symrec.FindExplicitLocationAndScope(text) == expected


# ---------------------------------------------------------------------------
# Expression operations that look modules up


@pytest.mark.parametrize("text, kwargs, expected", [
    ("from.app.core.import.Engine", {}, (CORE, "Engine")),
    ("from|0|.app|0|.import|0|.core", {}, ("proj/app/__init__.py", "core")),
    ("from.app.mod.import.X", {}, ("proj/app/mod.py", "X")),
    ("from.json.import.loads", {}, ("lib/json/__init__.py", "loads")),
    ("from.extpkg.import", {}, ("site/extpkg/__init__.py", "")),
    ("from.string.templatelib.import.Template|0|", {}, ("lib/string/templatelib.py",
                                                        "Template|0|")),
    ("from.app.core.import.Engine.Part", {"end": -5}, (CORE, "Engine")),
    ("xxfrom.app.import.core", {"start": 2}, ("proj/app/__init__.py", "core")),
    ("from.nosuch.import.x", {}, (None, "x")),
    ("from..core.import.Engine", {}, (None, "Engine")),
])
def test_dot_import_strings(cache, at, text, kwargs, expected):
    loc, rest = symrec.exprops.GetLocAndScopeFromDotImportStr(text, **kwargs)
    assert (loc and next(rel for rel in TREE if at(rel) is loc), rest) == expected


@pytest.mark.parametrize("text", ["from.app.core.importer", "import.app", "from."])
def test_dot_import_string_that_names_nothing_asks_nothing(make_cache, text):
    _, factory = make_cache()
    assert symrec.exprops.GetLocAndScopeFromDotImportStr(text) == (None, None)
    assert list(factory.fCalls) == []


def test_dot_import_strings_follow_the_import_resolution(make_cache, at, tree):
    _, factory = make_cache()
    get = symrec.exprops.GetLocAndScopeFromDotImportStr
    assert get("from.app.core.import.Engine") == (at(CORE), "Engine")
    factory.SetPaths(project_dirs=[], stdlib_dir=str(tree / "lib"))
    assert get("from.app.core.import.Engine") == (None, "Engine")
    assert get("from.json.import.loads") == (at("lib/json/__init__.py"), "loads")


TEMPLATE = symrec.builtintypenames.kTemplateInstance.encode()


@pytest.mark.parametrize("ibytes, whole, bare", [
    (b":tint|0|: 3", (BUILTINS, "int|0|"), (SHAPES_PY, "int|0|")),
    (b":t" + TEMPLATE + b" t'x'", ("lib/string/templatelib.py", "Template|0|"),
     (SHAPES_PY, symrec.builtintypenames.kTemplateClass)),
    (b":tfrom.app.core.import.Engine|0|: e", (CORE, "Engine|0|"), (CORE, "Engine|0|")),
    (b":tfrom.nosuch.import.Thing|0|: t", (BUILTINS, "from.nosuch.import.Thing|0|"),
     (SHAPES_PY, "from.nosuch.import.Thing|0|")),
])
@pytest.mark.parametrize("which", ["whole", "bare"])
def test_class_scope_of_typed_literals(make_cache, at, ibytes, whole, bare, which):
    if which == "whole":
        make_cache()
    else:
        make_cache(stubs=[], stdlib_dir=None)
    r = SRI(ibytes, at(SHAPES_PY), "", None)
    rel, scope_name = whole if which == "whole" else bare
    scope = symrec.Scope(at(rel), scope_name)
    assert r.GetClassScope() is scope
    assert r.GetClassAsScopedExpr() == symrec.FullyScopedForScopeName(scope.loc, scope.name)


def test_subscript_terms_with_prefixes(cache, at):
    text = f"Dict[(:u{url(at(CORE))} :sEngine|0| Part), :Bint, :TList, (:sEngine Part), x]"
    got = symrec.exprops.SplitSubscriptsIntoTerms(text, symrec.Scope(at(SHAPES_PY), "make"),
                                                  start=4)
    assert [where(at, f) for f in got] == [
        (CORE, "Engine|0|", "Part"), (BUILTINS, "", "int"), (TYPING, "", "List"),
        (SHAPES_PY, "Engine|0|", "Part"), (SHAPES_PY, "make|0|", "x")]


class Shown:
    def __init__(self, name):
        self.name = name

    def GetDisplayName(self, flag):
        return self, None


class ModuleNamingEngine:
    """An inference engine that shows what a name resolves to by the import name of
    the name's module, which it asks the location cache; Any stands for anything."""

    def __init__(self):
        self._fTypingGenericSupport = self
        self.contexts = []

    def NewContext(self):
        self.contexts.append(object())
        return self.contexts[-1]

    def IsAnything(self, name, ctx):
        return name.name == "Any"

    def ResolveToResult(self, name, ctx):
        assert ctx is self.contexts[-1]
        if name.name == "Unknown":
            return type("Result", (), {"resolved": frozenset()})()
        module = manager.GetAnalysisMgr().fLocCache.GetImportNameForLoc(name.loc)
        return type("Result", (), {"resolved": frozenset({Shown(f"{module}.{name.name}")})})()


@pytest.mark.parametrize("subscripts, shown", [
    ("[:Bint, (:u{core} :sEngine Part), Any]", "[builtins.int, app.core.Part, Any]"),
    ("[:TList, Unknown, Part]", "[typing.List, Unknown, app.core.Part]"),
    ("[Any, (Any)]", ""),
])
def test_display_subscripts_over_the_cache(make_cache, at, subscripts, shown):
    engine = ModuleNamingEngine()
    make_cache(engine=engine)
    text = subscripts.format(core=url(at(CORE)))
    assert symrec._GetDisplaySubscripts(text, at(CORE), "Engine") == shown
    assert len(engine.contexts) == 1
