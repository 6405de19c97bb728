"""Calls of TypeVar: the TypeVar classes of the typing modules are taken and one
instance of the TypeVar special form, subscripted with the call's argument texts, is
made in their place; through the engine over a scanned folder, at the support, and
against the standard library's own type variables."""
import ast
import importlib
import re
import typing

import pytest

import _specialcases_probe as probe
from pysource import deducespecialcases as ds, symrec

# A sanitizer build resolves many times slower than the editor's half second allows.
pytestmark = pytest.mark.usefixtures("generous_inference_budget")

SOURCES = {"m.py": (
    "import typing\n"
    "from typing import TypeVar\n"
    "class Base: pass\n"
    "T = TypeVar('T', int, bound=Base)\n"
    "U = TypeVar('U')\n"
    "W = typing.TypeVar('W', covariant=True, bound='Base')\n"),
    # A class of that name outside the typing modules makes no type variable.
    "other.py": "class TypeVar: pass\nlocal = TypeVar('L')\n"}


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    import scannedfolder
    yield from scannedfolder.ScannedTree(tmp_path_factory, "typevar", SOURCES)


@pytest.fixture
def ctx(folder):
    made = folder.fEngine.NewContext()
    made.fWholeExpr = symrec.FullyScopedName(folder.Loc("m.py"), "", "T", False)
    yield made
    made.Done()


def resolve(folder, ctx, text):
    expr = symrec.FullyScopedName(folder.Loc("m.py"), "", text, False)
    return folder.fEngine.ResolveToResult(expr, ctx).resolved


def plain(text):
    """A subscript text without the location and scope prefixes of its names."""
    return re.sub(r"\(:u\S+ :s ([^)]*)\)", r"\1", text)


def typevar_subscripts(single):
    name = single.scope_name
    assert name.startswith("TypeVar|0|[") and name.endswith("]"), name
    return [plain(s) for s in symrec.SplitSubscripts(name[len("TypeVar|0|"):])]


def typing_class(folder, ctx):
    got = [s for s in resolve(folder, ctx, "typing.TypeVar") if s.IsClass()]
    assert got
    return frozenset(got)


@pytest.mark.parametrize("text, subscripts", [
    ("T", ["'T'", "int", "bound=Base"]),
    ("U", ["'U'"]),
    ("W", ["'W'", "covariant=True", "bound='Base'"]),
    ("typing.TypeVar('X', bytes, str)", ["'X'", "bytes", "str"]),
    ("typing.TypeVar()", ["None"]),
])
def test_typevar_calls_through_the_engine(folder, ctx, text, subscripts):
    got = resolve(folder, ctx, text)
    assert len(got) == 1
    single = next(iter(got))
    assert folder.fMgr.fLocCache.IsTypingLoc(single.loc) and single.IsInstance()
    assert typevar_subscripts(single) == subscripts


def test_a_local_class_named_typevar_is_called_generically(folder, ctx):
    expr = symrec.FullyScopedName(folder.Loc("other.py"), "", "local", False)
    got = folder.fEngine.ResolveToResult(expr, ctx).resolved
    assert [(s.loc, s.GetClassScope().name, s.IsInstance()) for s in got] == [
        (folder.Loc("other.py"), "TypeVar|0|", True)]


def support_of(folder):
    s = folder.fEngine._fSpecialCasedTypesSupport._fSingleSpecialCasedList[3]
    assert type(s) is ds._CTypeVarSupport
    return s


def test_resolve_call_takes_only_typevar_classes(folder, ctx):
    s = support_of(folder)
    cls = typing_class(folder, ctx)
    base = frozenset(resolve(folder, ctx, "Base"))
    consumed = []
    got = s.ResolveCall(cls | base, "('V', int)", ctx, consumed)
    assert sorted(consumed, key=str) == sorted(cls, key=str)
    assert [typevar_subscripts(x) for x in got] == [["'V'", "int"]]
    # An instance of TypeVar, or any other record, is left alone.
    for left in [base, frozenset(resolve(folder, ctx, "T")), frozenset()]:
        consumed = []
        assert s.ResolveCall(left, "('V')", ctx, consumed) is None and consumed == []
    with pytest.raises(AttributeError, match="append"):
        s.ResolveCall(cls, "('V')", ctx, None)
    with pytest.raises(TypeError, match="CSingleResolvedInfo"):
        s.ResolveCall(frozenset({1}), "('V')", ctx, [])


class NoTypingLocation(ds._CTypeVarSupport):
    def CreateTypeVarSpFormInstance(self, scoped_name, sub_str_list, ctx):
        self.asked = (scoped_name.name, list(sub_str_list))
        return None


def test_no_instance_made_takes_nothing(folder, ctx):
    e = folder.fEngine
    s = NoTypingLocation(e, e._fTypingSupportImpl)
    consumed = []
    cls = typing_class(folder, ctx)
    # Reached through the table as the dispatcher reaches it.
    assert probe.single(s, "ResolveCall", cls, "('V', a=1)", ctx, consumed) is None
    assert consumed == [] and s.asked == ("'V'", ["a=1"])
    s.destroy()


def test_create_instance_arguments(folder, ctx):
    s = support_of(folder)
    name = symrec.FullyScopedName(folder.Loc("m.py"), "", "'Q'", False)
    got = s.CreateTypeVarSpFormInstance(name, ["int", " bound = Base ", "str", "d=[1, a=2]"], ctx)
    # Keywords keep their order; a positional argument after a keyword stays positional.
    assert typevar_subscripts(got) == ["'Q'", "int", "str", "bound=Base", "d=[1, a=2]"]
    assert typevar_subscripts(s.CreateTypeVarSpFormInstance(None, [], ctx)) == ["None"]
    with pytest.raises(TypeError, match="'NoneType' object is not iterable"):
        s.CreateTypeVarSpFormInstance(name, None, ctx)
    for args, arg in [((1, [], ctx), "scoped_name"), ((name, (), ctx), "sub_str_list"),
                      ((name, [], 1), "ctx")]:
        with pytest.raises(TypeError, match=arg):
            s.CreateTypeVarSpFormInstance(*args)


@pytest.mark.parametrize("op", ["disable_ResolveGetItem", "disable_ResolveGetAttr"])
def test_disable_removes_type_variables(folder, ctx, op):
    s = support_of(folder)
    tvar = set(resolve(folder, ctx, "T"))
    base = set(resolve(folder, ctx, "Base"))
    left = tvar | base
    assert getattr(s, op)(left, None, ctx) is None
    assert left == base
    unchanged = set(base)
    assert getattr(s, op)(unchanged, ".x", ctx) is None and unchanged == base
    with pytest.raises(AttributeError, match="difference_update"):
        getattr(s, op)(frozenset(tvar), None, ctx)


# ---------------------------------------------------------------------------
# The standard library's module-level type variables, as written and as imported.

SKIP_PREFIXES = ("test", "idlelib", "tkinter", "turtle", "antigravity", "this", "__")


def stdlib_typevars():
    import stdlibfiles
    found = []
    for path, src in stdlibfiles.parsable_sources():
        rel = path.relative_to(stdlibfiles.ROOT).with_suffix("")
        module = ".".join(rel.parts).removesuffix(".__init__")
        if module.startswith(SKIP_PREFIXES):
            continue
        for node in ast.parse(src).body:
            if (isinstance(node, ast.Assign) and len(node.targets) == 1
                    and isinstance(node.targets[0], ast.Name)
                    and isinstance(node.value, ast.Call)
                    and ast.unparse(node.value.func) in ("TypeVar", "typing.TypeVar", "_TypeVar")
                    and node.value.args):
                found.append((module, node.targets[0].id,
                              ast.get_source_segment(src, node.value)))
    return found


STDLIB = stdlib_typevars()


def shown(obj):
    """How a constraint or bound of a type variable is written: its name."""
    if isinstance(obj, typing.ForwardRef):
        return obj.__forward_arg__
    return getattr(obj, "__name__", None) or repr(obj)


def written(text):
    """The name a subscript text writes: a string literal's value, else its leaf name
    before any subscript."""
    try:
        value = ast.literal_eval(text)
        if isinstance(value, str):
            return value
    except (ValueError, SyntaxError):
        pass
    return text.split("[")[0].rsplit(".", 1)[-1]


@pytest.fixture(scope="module")
def stdlib_folder(tmp_path_factory):
    import scannedfolder
    lines = ["import typing", "from typing import TypeVar", "_TypeVar = TypeVar"]
    lines += [f"v{i} = typing.TypeVar{call[call.index('('):]}"
              for i, (_, _, call) in enumerate(STDLIB)]
    yield from scannedfolder.ScannedTree(tmp_path_factory, "stdlibtv",
                                         {"m.py": "\n".join(lines) + "\n"})


def test_stdlib_typevars_name_what_they_declare(stdlib_folder):
    assert len(STDLIB) >= 5
    checked = 0
    for i, (module, target, call) in enumerate(STDLIB):
        try:
            obj = getattr(importlib.import_module(module), target)
        except Exception:
            continue
        if not isinstance(obj, typing.TypeVar):
            continue
        ctx = stdlib_folder.fEngine.NewContext()
        got = resolve(stdlib_folder, ctx, f"v{i}")
        ctx.Done()
        assert len(got) == 1, call
        subs = typevar_subscripts(next(iter(got)))
        assert written(subs[0]) == obj.__name__, call
        positional = [x for x in subs[1:] if not re.match(r"^\w+=", x)]
        keywords = dict(x.split("=", 1) for x in subs[1:] if re.match(r"^\w+=", x))
        assert [written(x) for x in positional] == [shown(c) for c in obj.__constraints__], call
        if obj.__bound__ is None:
            assert "bound" not in keywords, call
        else:
            assert written(keywords["bound"]) == shown(obj.__bound__), call
        checked += 1
    assert checked >= 5
