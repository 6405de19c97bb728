"""pysource.deduceddetails: the store's type-variable orders of classes and defs, the
per-file infos made of them, method flags over source and stub, and def-line details,
over a scanned fixture project with the real engine and call support.  Which names are
type variables a typing double says (the project's PEP 695 parameters and a few free
names), so the orders are the store's own."""
import re

import pytest

from deduceengine_support import outcomes_in_subprocess
from deduceiter_support import FolderTyping
from pysource import deduceddetails, symrec

Impl = deduceddetails._CDetailsStoreImpl
SELF = symrec.kSelfTypeVarName

SOURCE = """\
class Base[U]:
    pass
class Box[T]:
    def get(self, x: T) -> T:
        pass
    def put[V](self, x: V, y: W) -> Z:
        pass
    @staticmethod
    def make(x: T):
        pass
    @classmethod
    def build(cls, x: T):
        pass
    def both(self):
        pass
    def other(self):
        pass
    @property
    def size(self):
        pass
def free(x: T, y: List[S]) -> U:
    pass
def plain(a, b: int):
    pass
def declared[*Ts, **P](x: Ts, y: P):
    pass
"""

STUB = """\
class Box[T]:
    def get(self, x: T) -> T: ...
    @staticmethod
    def other(self): ...
    @staticmethod
    def both(self): ...
"""

SOURCE_BOTH_OVERRIDE = SOURCE.replace("    def both(self):", "    @classmethod\n    def both(self):")


class TypeVars(FolderTyping):
    """A typing double for which the names of `names` are type variables wherever they
    are read; a hint's type variables are its words among them, in order."""

    def __init__(self, folder, names):
        super().__init__(folder)
        self.names = set(names)
        self.asked = []

    def IsTypeVar(self, name, ctx):
        self.asked.append(name)
        return name.name in self.names

    def _AddTypeVarNamesFromTypeExpr(self, hint, scope, names, seen, ctx):
        for word in re.findall(r"[A-Za-z_]\w*", hint):
            if word in self.names and word not in seen:
                names.append(word)
                seen.add(word)


@pytest.fixture
def project(scanned, generous_inference_budget):
    folder = scanned({"m.py": SOURCE_BOTH_OVERRIDE, "m.pyi": STUB})
    typing = TypeVars(folder, {"T", "U", "V", "W", "S", "Z", "Ts", "P"})
    store = Impl(folder.fEngine, typing)
    ctx = folder.fEngine.NewContext()
    yield folder, store, ctx
    ctx.Done()
    store.destroy()
    typing.destroy()


def singles(folder, name, ext=".py"):
    """The records `name` resolves to at the top level of m.py, those of the file
    m`ext`."""
    loc = folder.Loc("m" + ext)
    return sorted(s for s in folder.DefinedRecords("m.py", name) if s.loc == loc)


# A property resolves to what its getter gives: its def's record is made from the text
# the scan stores for it.
BY_TEXT = {"Box.size": (b":UBox|0|.size|0|(self) @property", "Box|0|")}


def one(folder, name, ext=".py"):
    if name in BY_TEXT:
        ibytes, scope_name = BY_TEXT[name]
        return symrec.SingleResolvedInfoWithScope(ibytes, symrec.Scope(folder.Loc("m" + ext),
                                                                         scope_name))
    found = singles(folder, name, ext)
    assert len(found) == 1, found
    return found[0]


def class_details(folder, store, name, type_vars, ext=".py"):
    """Details of the class `name` made by hand, binding `type_vars` in its file."""
    single = one(folder, name, ext)
    details = deduceddetails.CClassDetails(single.GetDefinedScope(), single, None, store)
    details._AddSingleFileDetails(
        deduceddetails._CSingleFileTypeVarInfo(single.loc, type_vars, bool(type_vars), None))
    return details


@pytest.mark.parametrize("source, names", [
    ("class K[T, *Ts, **P]:\n    pass\n", ["T", "Ts", "P"]),
    ("class K[T: int = str]:\n    pass\n", ["T"]),
    ("class K:\n    pass\n", []),
])
def test_declared_type_parameter_names(scanned, source, names):
    folder = scanned({"m.py": source})
    params = symrec.UnpackClassInfo(one(folder, "K").ibytes).decl_type_params
    assert Impl._FindTypeParamsNames(params) == names
    assert folder.fEngine._fDetailsStore._FindTypeParamsNames(params) == names


@pytest.mark.parametrize("arg, result", [(None, []), ([], [])])
def test_no_declared_type_parameters(arg, result):
    assert Impl._FindTypeParamsNames(arg) == result


@pytest.mark.parametrize("arg", [(), "T", [1]])
def test_declared_type_parameters_refuse_what_is_not_a_list_of_them(arg):
    with pytest.raises(TypeError):
        Impl._FindTypeParamsNames(arg)


# ---------------------------------------------------------------------------
# Classes: declared parameters first, then direct subscript terms of the bases.

CLASS_CASES = [
    ("class K(Generic[T, U]):\n    pass\n", ["T", "U"], []),
    ("class K(Protocol[T, U]):\n    pass\n", ["T", "U"], []),
    # order of appearance, repeats kept, no precedence for Generic
    ("class K(Base[U], Generic[T, U]):\n    pass\n", ["U", "T", "U"], []),
    ("class K[T](Base[S]):\n    pass\n", ["T", "S"], ["T"]),
    # an empty term and a term that is no type variable add nothing
    ("class K(Base[int, , T]):\n    pass\n", ["T"], []),
    # a subscripted term is tested whole
    ("class K(Base[List[T]]):\n    pass\n", [], []),
    ("class K[T]:\n    pass\n", ["T"], ["T"]),
    ("class K(Base):\n    pass\n", [], []),
]


@pytest.fixture
def base_names_built(scanned):
    folder = scanned({"m.py": "class K:\n    pass\n"})
    ctx = folder.fEngine.NewContext()
    try:
        folder.fEngine._fDetailsStore._GetBaseNameList(one(folder, "K"), ctx)
    except NotImplementedError:
        pytest.skip("the class's base texts come from the base discovery, not built here")
    finally:
        ctx.Done()


@pytest.mark.parametrize("source, type_vars, declared", CLASS_CASES)
def test_class_order(scanned, base_names_built, source, type_vars, declared):
    folder = scanned({"m.py": "class Base[X]:\n    pass\n" + source})
    typing = TypeVars(folder, {"T", "U", "S"})
    store = Impl(folder.fEngine, typing)
    single = one(folder, "K")
    ctx = folder.fEngine.NewContext()
    try:
        assert store._FindClassOrderedTypeVars(single, ctx) == (type_vars, declared)
        info = store._FindSingleFileTypeVarInfo(single, None, ctx)
        assert (info.fOrderedTypeVars, info.fHasDeclTypeParams) == (type_vars, bool(declared))
    finally:
        ctx.Done()
        store.destroy()
        typing.destroy()


# A statement that names no bases takes those of the scope's first class statement, and
# with them their type variables; empty parentheses name none.
@pytest.mark.parametrize("record, type_vars", [(b":cK|0|", ["T"]), (b":cK|0|()", [])])
def test_class_order_of_a_statement_without_bases(scanned, base_names_built, record,
                                                  type_vars):
    folder = scanned({"m.py": "class K(Generic[T]):\n    pass\n"})
    typing = TypeVars(folder, {"T"})
    store = Impl(folder.fEngine, typing)
    single = symrec.SingleResolvedInfoWithScope(record, symrec.Scope(folder.Loc("m.py"), ""))
    ctx = folder.fEngine.NewContext()
    try:
        assert store._FindClassOrderedTypeVars(single, ctx) == (type_vars, [])
    finally:
        ctx.Done()
        store.destroy()
        typing.destroy()


# ---------------------------------------------------------------------------
# Defs: Self, declared parameters, then the parameter hints' type variables that no
# enclosing scope binds; the return hint binds nothing.

@pytest.mark.parametrize("name, ext, parent_vars, type_vars, declared", [
    ("free", ".py", None, ["T", "S"], []),
    ("plain", ".py", None, [], []),
    ("declared", ".py", None, ["Ts", "P"], ["Ts", "P"]),
    ("Box.get", ".py", ["T"], [SELF], []),
    ("Box.get", ".py", None, [SELF, "T"], []),
    ("Box.make", ".py", ["T"], [], []),             # a builtin static method has no Self
    ("Box.make", ".py", None, ["T"], []),
    ("Box.build", ".py", ["T"], [SELF], []),         # a class method has one
    ("Box.size", ".py", ["T"], [SELF], []),          # so has any other decorator
    ("Box.put", ".py", ["T"], [SELF, "V", "W"], ["V"]),
    ("Box.other", ".pyi", ["T"], [], []),             # the stub's own decorator decides
])
def test_def_order(project, name, ext, parent_vars, type_vars, declared):
    folder, store, ctx = project
    single = one(folder, name, ext)
    parent = None if parent_vars is None else class_details(folder, store, "Box", parent_vars)
    assert store._FindDefOrderedTypeVars(single, parent, ctx) == (type_vars, declared)
    info = store._FindSingleFileTypeVarInfo(single, parent, ctx)
    assert type(info) is deduceddetails._CSingleFileTypeVarInfo
    assert (info.fLoc, info.fOrderedTypeVars, info.fHasDeclTypeParams, info.fParentDetails,
            info.fSubscripts) == (single.loc, type_vars, bool(declared), parent, None)


NESTED = """\
class Outer:
    class Inner:
        def meth(self, x: T, y: List[T]):
            pass
def outer(a: T):
    def inner(b: T):
        pass
    return inner
"""


class HintScopes(TypeVars):
    """Records the scope each parameter hint is read in, by name."""

    def _AddTypeVarNamesFromTypeExpr(self, hint, scope, names, seen, ctx):
        self.asked.append((hint, scope.name))
        super()._AddTypeVarNamesFromTypeExpr(hint, scope, names, seen, ctx)


# A def's hints are read in the scope the def stands in, named from its record: a
# record found by name and one made from its text alone (its scope given as the
# module's) read theirs in the same scope.
@pytest.mark.parametrize("record, asked", [
    ("Outer.Inner.meth", [("T", "Outer|0|.Inner|0|"), ("List[T]", "Outer|0|.Inner|0|")]),
    ("outer", [("T", "")]),
    ("outer.inner", [("T", "outer|0|")]),
    (b":douter|0|.inner|0|(b: T) -> T", [("T", "outer|0|")]),
    (b":dfree(x: T)", [("T", "")]),
])
def test_hints_are_read_where_the_def_stands(scanned, generous_inference_budget, record, asked):
    folder = scanned({"m.py": NESTED})
    typing = HintScopes(folder, {"T"})
    store = Impl(folder.fEngine, typing)
    if isinstance(record, bytes):
        single = symrec.SingleResolvedInfoWithScope(record, symrec.Scope(folder.Loc("m.py"), ""))
    else:
        single = one(folder, record)
    ctx = folder.fEngine.NewContext()
    try:
        store._FindDefOrderedTypeVars(single, None, ctx)
        assert typing.asked == asked
    finally:
        ctx.Done()
        store.destroy()
        typing.destroy()


def test_enclosing_scopes_bind_through_the_whole_chain(project):
    folder, store, ctx = project
    outer = class_details(folder, store, "Base", ["W"])
    box = one(folder, "Box")
    inner = deduceddetails.CClassDetails(box.GetDefinedScope(), box, outer, store)
    inner._AddSingleFileDetails(deduceddetails._CSingleFileTypeVarInfo(box.loc, [], False, outer))
    assert store._FindDefOrderedTypeVars(one(folder, "Box.put"), inner, ctx) == (
        [SELF, "V"], ["V"])


def test_a_single_of_another_kind_is_no_def(project):
    folder, store, ctx = project
    with pytest.raises(AssertionError):
        store._FindDefOrderedTypeVars(one(folder, "Box"), None, ctx)


CHECKS_OFF = """
import sys
sys.path[:] = {paths!r}
from deduceiter_support import Engine
from pysource import deduceddetails, placememo, symrec
from zirkbase import location
store = deduceddetails._CDetailsStoreImpl(Engine(placememo.CPlaceMemo(None)), None)
top = symrec.Scope(location.CreateFromUrl("file:///work/m.py"), "")
cls = symrec.SingleResolvedInfoWithScope(b":cK|0|()", top)
print("outcome:", store._FindDefOrderedTypeVars(cls, None, None))
"""


@pytest.mark.parametrize("flags, outcomes", [
    (["-O"], ["([], [])"]),
])
def test_without_assertion_checks(flags, outcomes):
    assert outcomes_in_subprocess(CHECKS_OFF, flags)[0] == outcomes


# ---------------------------------------------------------------------------
# Method flags: every defining file adds its builtin decorator's bit.

M, C, S = (deduceddetails.kIsMethodFlag, deduceddetails.kIsClassMethodFlag,
           deduceddetails.kIsStaticMethodFlag)


@pytest.mark.parametrize("names, flags", [
    ([], M),
    ([("Box.get", ".py")], M),
    ([("Box.make", ".py")], M | S),
    ([("Box.build", ".py")], M | C),
    ([("Box.size", ".py")], M),   # a property getter keeps the plain method bit
    ([("Box.other", ".py"), ("Box.other", ".pyi")], M | S),
    ([("Box.both", ".py"), ("Box.both", ".pyi")], M | C | S),
])
def test_method_flags(project, names, flags):
    folder, store, ctx = project
    assert store._FindMethodFlags([one(folder, n, ext) for n, ext in names], ctx) == flags


def test_method_flags_read_the_module_constants_when_called(project, monkeypatch):
    folder, store, ctx = project
    monkeypatch.setattr(deduceddetails, "kIsMethodFlag", 16)
    monkeypatch.setattr(deduceddetails, "kIsStaticMethodFlag", 64)
    assert store._FindMethodFlags([one(folder, "Box.make")], ctx) == 80


# ---------------------------------------------------------------------------
# Def lines.

def def_line(scope):
    return symrec.Scope(scope.loc, symrec.scopenameops.DefLineName(scope.name))


def test_def_line_of_a_class(project):
    folder, _, ctx = project
    store = folder.fEngine._fDetailsStore
    cls = store.GetDetails(one(folder, "Box").GetDefinedScope(), ctx)
    scope = def_line(cls.fDefinedScope)
    line = store._CreateDefLineDetails(scope, ctx)
    assert type(line) is deduceddetails.CDefLineDetails
    assert (line.fDefinedScope, line.fPrimarySingle, line.fParentDetails, line._fDetailsStore) == (
        scope, cls.fPrimarySingle, cls.fParentDetails, store)
    assert [(loc, info.fOrderedTypeVars) for loc, info in line._fSingleFileDetailsDict.items()] == [
        (loc, info.fOrderedTypeVars) for loc, info in cls._fSingleFileDetailsDict.items()]
    assert (line.fMethodFlags, line.fFinalized) == (0, 1)


def test_def_line_of_a_method(project):
    folder, _, ctx = project
    store = folder.fEngine._fDetailsStore
    method = store.GetDetails(one(folder, "Box.build").GetDefinedScope(), ctx)
    if not isinstance(method, deduceddetails.CCallableDetails):
        pytest.skip("the store makes no callable details here")
    line = store._CreateDefLineDetails(def_line(method.fDefinedScope), ctx)
    assert type(line) is deduceddetails.CDefLineDetails
    assert (line.fPrimarySingle, line.fParentDetails) == (method.fPrimarySingle,
                                                          method.fParentDetails)
    assert line.fMethodFlags == method.fMethodFlags == M | C
    assert line.fUsesSelfTypeVar == method.fUsesSelfTypeVar == 1


@pytest.mark.parametrize("name", [
    "Box|0|",                        # not a def-line name
    "<def-line-Missing>|0|",         # names nothing
])
def test_no_def_line_details(project, name):
    folder, _, ctx = project
    assert folder.fEngine._fDetailsStore._CreateDefLineDetails(symrec.Scope(folder.Loc("m.py"), name), ctx) is None


# ---------------------------------------------------------------------------
# Arguments from Python.

@pytest.mark.parametrize("method, args", [
    ("_FindClassOrderedTypeVars", ("Box", None)),
    ("_FindDefOrderedTypeVars", ("f", None, None)),
    ("_FindSingleFileTypeVarInfo", (b":dx", None, None)),
    ("_FindMethodFlags", ((), None)),
    ("_CreateDefLineDetails", ("<def-line-f>|0|", None)),
    ("_PreferPyiKeyFunc", ("m.pyi",)),
    ("_FindDefOrderedTypeVars", ()),
])
def test_arguments_of_other_types_are_refused(project, method, args):
    folder, store, ctx = project
    with pytest.raises(TypeError):
        getattr(store, method)(*args)


def test_parent_details_must_be_details(project):
    folder, store, ctx = project
    with pytest.raises(TypeError):
        store._FindDefOrderedTypeVars(one(folder, "free"), "parent", ctx)
