"""Which names a build offers and with which domains: keyword arguments of calls, the
decision on one name, and the names of each scope record with private names offered
near the completion position only."""
import pytest

from pysource import suggestbuilder
from suggestbuilder_support import complete, project, resolve, visible_at  # noqa: F401

pytestmark = pytest.mark.usefixtures("generous_inference_budget")


@pytest.fixture
def builder(project):
    b = suggestbuilder.CSuggestBuilder(project.fEngine)
    yield b
    b.destroy()


@pytest.mark.parametrize("exprs, names", [
    # Positional-only, star and double-star parameters are never offered.
    (["func"], {"r", "t"}),
    # A plain function keeps a first parameter named self; a bound method drops it.
    (["plain"], {"self", "x"}),
    (["c.meth"], {"a", "b", "k"}),
    (["C.meth"], {"self", "a", "b", "k"}),
    (["C", "c", "email"], set()),
    # Several callables: the union of their parameters.
    (["func", "plain"], {"r", "t", "self", "x"}),
])
def test_keyword_arguments(project, builder, exprs, names):
    reduced = set().union(*(resolve(project, e) for e in exprs))
    assert builder._FindInvocationKeywordArgs(reduced, None) == names
    assert builder._fOnlyTheseNames is None


@pytest.mark.parametrize("args, error", [
    ((1, None), TypeError),
    (([None], None), AttributeError),
    (([1], None), TypeError),
    (([],), TypeError),
])
def test_keyword_argument_errors(builder, args, error):
    with pytest.raises(error):
        builder._FindInvocationKeywordArgs(*args)


@pytest.mark.parametrize("expr, name, domains", [
    # A class body's assignment; on an instance, attributes set on instances.
    ("C", "x", {"attrib", "class", "int", "literal"}),
    ("c", "x", {"attrib", "class", "int", "literal"}),
    ("c", "v", {"attrib", "instance-attribute"}),
    # A property: its value on an instance, never "class" there.
    ("c", "prop", {"attrib", "int", "literal"}),
    ("C", "prop", {"attrib", "class", "method"}),
    # Declared only: "class" through a ClassVar hint alone.
    ("c", "cv", {"attrib", "class", "instance", "int"}),
    ("c", "ann", {"attrib", "instance", "int"}),
    # From a base class; a name the leaf defines keeps the leaf's entry.
    ("C", "b", {"attrib", "class", "inherited", "int", "literal"}),
    ("C", "bm", {"attrib", "class", "inherited", "method"}),
    ("C", "__init__", {"attrib", "class", "method"}),
    # A module's names: a def of the module, a star import's names.
    ("email", "message_from_string", {"function"}),
    ("star", "join", {"function", "imported"}),
    ("star", "local_one", {"int", "literal"}),
])
def test_domains_of_offered_names(project, expr, name, domains):
    assert set(complete(project, expr)[name]) == domains


@pytest.mark.parametrize("options, offered", [
    ({}, False),
    ({"include_used": True}, True),
])
def test_names_only_used(project, options, offered):
    d = complete(project, "h", for_attrib=False, **options)
    assert ("undefined_name" in d) == offered


def test_instance_names_recorded_under_the_instance_scope(project):
    _, scoped, _, _ = complete(project, "c", sides=True)
    assert {scoped[n].scope_name for n in ("x", "v", "prop")} == {"C|0|:"}
    assert {scoped[n].loc for n in ("x", "v", "prop")} == {project.Loc("m.py")}


def test_resolved_sets_of_names(project):
    _, _, resolved, incomplete = complete(project, "C", sides=True)
    assert {r.kind for r in resolved["meth"]} == {ord("U")}
    assert {r.GetClassNameOfInstance() for r in resolved["x"]} == {"int|0|"}
    assert not incomplete


kPrivate = {"c": {"__p", "__q"}, "C": {"__p"}, "D": {"__d"}}


@pytest.mark.parametrize("position, offered", [
    (None, kPrivate),
    ("C|0|.meth|0|", {"c": {"__p", "__q"}, "C": {"__p"}, "D": set()}),
    ("C|0|.meth|0|.inner|0|", {"c": {"__p", "__q"}, "C": {"__p"}, "D": set()}),
    ("D|0|", {"c": set(), "C": set(), "D": {"__d"}}),
    ("h|0|", {"c": set(), "C": set(), "D": set()}),
    ("", {"c": set(), "C": set(), "D": set()}),
])
def test_private_names_by_position(project, position, offered):
    visible = None if position is None else visible_at(project, position)
    for expr, names in offered.items():
        d = complete(project, expr, visible_from=visible)
        assert {n for n in d if n in kPrivate[expr]} == names, expr


def test_keyword_mode_filters_names(project):
    d = complete(project, "c.meth", invocation_keyword_args_only=True)
    assert set(d) == {"a", "b", "k"}


@pytest.mark.parametrize("call, error", [
    (lambda b: b._AddNamesFromInfoBytesDict(None, None, False, True, False, None),
     AttributeError),
    (lambda b: b._AddNamesFromInfoBytesDict(1, None, False, True, False, None), TypeError),
    (lambda b: b._MaybeAddSingleName(None, None, "a", b"", False, "", False, False, None),
     AttributeError),
    (lambda b: b._MaybeAddSingleName(None, None, 1, b"", False, "", False, False, None),
     TypeError),
    (lambda b: b._MaybeAddSingleName(None, None, "a", b""), TypeError),
    (lambda b: b._AddToCompletionNames(1, None), TypeError),
    (lambda b: b._AddToCompletionNames([1], None), TypeError),
])
def test_name_collection_errors(builder, call, error):
    with pytest.raises(error):
        call(builder)


def test_records_walked_with_no_context_raise(project, builder):
    (single,) = resolve(project, "C")
    it = builder._GetScopeIter(single, None)
    try:
        with pytest.raises(AttributeError, match="SubContext"):
            builder._AddToCompletionNames(it, None)
    finally:
        it.Done()
    # An iterator with no records, or only None items, adds nothing.
    ctx = project.fEngine.NewContext()
    try:
        builder._AddToCompletionNames([None], ctx)
        builder._AddToCompletionNames([], ctx)
    finally:
        ctx.Done()
    assert builder.GetCompletionsDict() == {}


@pytest.mark.parametrize("expr, entries", [
    # A named tuple's instance: its fields and the named-tuple methods.
    ("pt", {"px": {"attrib", "instance", "int"}, "py": {"attrib", "instance", "string"},
            "_asdict": {"attrib", "class", "inherited", "method"}}),
    ("P", {"_replace": {"attrib", "class", "method"}}),
    # An enumeration's members are offered as its instances.
    ("Color", {"RED": {"instance"}, "GREEN": {"instance"}}),
])
def test_special_cased_types(project, expr, entries):
    d = complete(project, expr)
    assert {n: set(d[n]) for n in entries} == entries


kStubbed = {"mod.py": "a = 1\n\n\ndef f(x):\n    pass\n",
            "mod.pyi": "a: int\nb: int\n_c: int\n\n\ndef f(x: int, y: int = ...) -> None: ...\n"}


@pytest.mark.parametrize("keyword_mode, names", [
    # A semi-private name set only in the stub counts as defined there: offered only
    # when keyword arguments are collected.
    (False, {"a", "b", "f"}),
    (True, {"a", "b", "f", "_c"}),
])
def test_names_of_a_module_with_a_stub(scanned, keyword_mode, names):
    from pysource import symrec
    folder = scanned(kStubbed)
    scoped = {}
    b = suggestbuilder.CSuggestBuilder(folder.fEngine, None, True, False, keyword_mode,
                                       fully_scoped_dict=scoped)
    it = b._GetScopeIter(symrec.CreateSingleResolvedForModule(folder.Loc("mod.py")), None)
    ctx = folder.fEngine.NewContext()
    try:
        b._AddToCompletionNames(it, ctx)
    finally:
        it.Done()
        ctx.Done()
        b.destroy()
    assert {n for n in b.GetCompletionsDict() if not n.startswith("__")} == names
    # The first assignment outside other stub files names the place; a name set only in
    # the stub, the stub's.
    assert scoped["a"].loc == folder.Loc("mod.py") and scoped["b"].loc == folder.Loc("mod.pyi")
