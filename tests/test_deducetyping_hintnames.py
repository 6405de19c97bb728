"""pysource.deducetyping: the type variables a def's parameter hints name, where a
name whose records are only classes and defs outside the typing module's files is
answered from the engine's name lookup without a full resolution, and one whose records
are only from-imports from what they reach.  Each answer, what the context records
(scopes seen, imports resolved, incompleteness) and any result stored for the name must
equal those of the full type-variable test of the same name."""
import pytest

import detailsproject
from pysource import deduceddetails, deducetyping, symrec

FILES = {
    "tv.py": ("from typing import TypeVar\n"
              "T = TypeVar('T')\n"
              "Make = TypeVar\n"
              "A = Make('A')\n"),
    "alias.py": "from typing import TypeVar as New\nB = New('B')\n",
    "cls.py": "class T:\n    pass\n\n\ndef g(x: T):\n    pass\n",
    "params.py": ("from typing import ParamSpec, TypeVarTuple\n"
                  "P = ParamSpec('P')\nTs = TypeVarTuple('Ts')\n"),
    "reexport.py": "from tv import T\nfrom cls import T as C\n",
    "star.py": "from tv import *\n",
    "starcls.py": "from cls import *\n",
    "stubbed.py": "class S:\n    pass\n",
    "stubbed.pyi": "from tv import T as S\n",
    # A def in the source that its stub gives as a class: the lookup's records of the
    # def are read as the stub's class.
    "mismatch.py": "def M():\n    pass\n\n\ndef g(x: M):\n    pass\n",
    "mismatch.pyi": "class M: ...\n\n\ndef g(x: M) -> None: ...\n",
    "imports.py": ("import sys\n"
                   "from typing import TypeVar as TV\n"
                   "from cls import T as Klass, g, nothing_here\n"
                   "from reexport import T as Again, C\n"
                   "from params import P, Ts\n"
                   "from stubbed import S\n"
                   "from missing_module import Gone\n"
                   "if sys.argv:\n    from cls import T as Either\n"
                   "else:\n    from tv import T as Either\n"
                   "if sys.argv:\n    from cls import T as Both\n"
                   "else:\n    from reexport import C as Both\n"
                   "if sys.argv:\n    from cls import T as Mixed\n"
                   "else:\n    class Mixed:\n        pass\n"),
    "uses.py": ("from typing import TypeVar\n"
                "from tv import T, A\n"
                "from alias import B\n\n\n"
                "class Plain:\n    pass\n\n\n"
                "def f(x: T, y: Plain, z: A, w: B, v: int):\n    pass\n\n\n"
                "class Shadow:\n"
                "    class T:\n        pass\n\n"
                "    def m(self, x: T):\n        pass\n\n\n"
                "class Rebind:\n"
                "    Plain = TypeVar('Plain')\n\n"
                "    def m(self, x: Plain):\n        pass\n"),
    # Classes that only read their hint names (the module binds them), at module level
    # and nested in another.
    "reads.py": ("from tv import T\n\n\n"
                 "class Reads:\n"
                 "    def m(self, x: T, y: int, z: Later):\n        pass\n\n"
                 "    class Inner:\n"
                 "        def n(self, x: T, y: int):\n            pass\n\n\n"
                 "class Later:\n    pass\n"),
    # Two classes that read the module's names, a TypeVar and another name for it.
    "two.py": ("from tv import T\nU = T\n\n\n"
               "class One:\n    def m(self, x: T, y: U, z: int):\n        pass\n\n\n"
               "class Two:\n    def m(self, x: U, y: T):\n        pass\n"),
    # A source and its stub: classes in both (one the stub gives a T of its own), in
    # the source alone and in the stub alone, their defs reading the module's names.
    "pair.py": ("from tv import T\n\n\n"
                "class Both:\n    def m(self, x: T, y: int):\n        pass\n\n\n"
                "class Bound:\n    def m(self, x: T):\n        pass\n\n\n"
                "class SourceOnly:\n    def m(self, x: T, y: int):\n        pass\n"),
    "pair.pyi": ("from tv import T\n\n\n"
                 "class Both:\n    size: int\n    def m(self, x: T, y: int) -> None: ...\n\n\n"
                 "class Bound:\n    T = int\n    def m(self, x: T) -> None: ...\n\n\n"
                 "class StubOnly:\n    def m(self, x: T, y: int) -> None: ...\n"),
}


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    p = detailsproject.Project(str(tmp_path_factory.mktemp("hintnames")), FILES)
    yield p
    p.Destroy()


def recorded(ctx):
    return (sorted(map(repr, ctx.fScopesSeen)), sorted(map(repr, ctx.fResolvedImports)),
            ctx.fIncomplete, ctx.fReasonIncomplete)


def stored(engine, term):
    """The result the engine keeps for `term`: its records, reason, imports and the
    scopes it depends on, or None."""
    value, deps = engine._fResolvedCache._fScopeDependentCache.LookupInCache(term)
    if value is None:
        return None
    result, reason, imports = value
    return (sorted(map(repr, result.resolved)), reason, sorted(map(repr, imports)),
            sorted(map(repr, deps)))


# Contexts the resolution answers of its own before it looks anything up: past its
# deadline, already looking for the name, or kept from scanning.
CONTEXTS = {
    "fresh": lambda term: {},
    "late": lambda term: {"end_time": 1.0},
    "looking for it": lambda term: {"terms_looked_for": (term,)},
    "no scans": lambda term: {"dont_scan": True},
}


def ask(project, scope, name, full, context="fresh"):
    """The answer for `name` read in `scope`, the context's records and whether the
    engine resolved anything, from cleared caches."""
    engine = project.fEngine
    typing = engine._fTypingSupportImpl
    engine.ClearAllCaches()
    ctx = engine.NewContext(**CONTEXTS[context](scope.ExprIn(name)))
    before = engine._fResolveCount
    try:
        if full:
            answer = typing.IsTypeVar(scope.ExprIn(name), ctx)
        else:
            ordered = []
            assert typing._AddTypeVarNamesFromTypeExpr(name, scope, ordered, set(), ctx) is None
            assert ordered in ([], [name])
            answer = ordered == [name]
        return (answer, recorded(ctx), engine._fResolveCount > before,
                stored(engine, scope.ExprIn(name)))
    finally:
        ctx.Done()


@pytest.mark.parametrize("where, scope_name, name, is_type_var, resolved", [
    # TypeVar instances through an import, one made by an alias of TypeVar, one by an
    # import alias: the import records need the full resolution.
    ("uses.py", "", "T", True, True),
    ("uses.py", "", "A", True, True),
    ("uses.py", "", "B", True, True),
    # Classes and defs of the project and the builtins stub stand for themselves.
    ("uses.py", "", "Plain", False, False),
    ("uses.py", "", "int", False, False),
    ("uses.py", "", "f", False, False),
    # The name that is a TypeVar in uses.py is a class in cls.py.
    ("cls.py", "", "T", False, False),
    # A class body's own T shadows the imported TypeVar; a class body's TypeVar
    # shadows the module's class.
    ("uses.py", "Shadow|0|", "T", False, False),
    ("uses.py", "Rebind|0|", "Plain", True, True),
    # A class body that only reads the name (or never names it) is looked through to
    # its module's binding: a TypeVar's import, a builtin, a class defined after it; a
    # nested class's own walk.
    ("reads.py", "Reads|0|", "T", True, True),
    ("reads.py", "Reads|0|", "int", False, False),
    ("reads.py", "Reads|0|", "Later", False, False),
    ("reads.py", "Reads|0|", "float", False, False),
    ("reads.py", "Reads|0|.Inner|0|", "T", True, True),
    ("reads.py", "Reads|0|.Inner|0|", "int", False, False),
    # The same read in a class of a source with a stub, from the source's class and
    # from the stub's (whose lookup walks the source's): the class in both files, where
    # the stub's reads come in the merged record; a class only the source has; one only
    # the stub has; a T the stub's class binds.
    ("pair.py", "Both|0|", "T", True, True),
    ("pair.py", "Both|0|", "int", False, False),
    ("pair.pyi", "Both|0|", "T", True, True),
    ("pair.pyi", "Both|0|", "int", False, False),
    ("pair.pyi", "Both|0|", "float", False, False),
    ("pair.py", "SourceOnly|0|", "T", True, True),
    ("pair.py", "SourceOnly|0|", "int", False, False),
    ("pair.pyi", "StubOnly|0|", "T", True, True),
    ("pair.pyi", "StubOnly|0|", "int", False, False),
    ("pair.py", "Bound|0|", "T", False, True),
    ("pair.pyi", "Bound|0|", "T", False, True),
    # The def line of a method or of a module's def, looked through to the class and
    # the module as the class is: the module's TypeVar and a builtin; a parameter the
    # def line binds; a class that binds the name itself; a nested class's method.
    # Whether anything is resolved is not asked: the def line's record, made from the
    # def's details when first read, may resolve what those need.
    ("reads.py", "Reads|0|.<def-line-m>|0|", "T", True, None),
    ("reads.py", "Reads|0|.<def-line-m>|0|", "int", False, None),
    ("reads.py", "Reads|0|.<def-line-m>|0|", "x", False, None),
    ("reads.py", "Reads|0|.Inner|0|.<def-line-n>|0|", "T", True, None),
    ("uses.py", "<def-line-f>|0|", "T", True, None),
    ("uses.py", "<def-line-f>|0|", "y", False, None),
    ("uses.py", "Shadow|0|.<def-line-m>|0|", "T", False, None),
    ("uses.py", "Rebind|0|.<def-line-m>|0|", "Plain", True, None),
    ("pair.py", "Both|0|.<def-line-m>|0|", "T", True, None),
    ("pair.pyi", "Both|0|.<def-line-m>|0|", "T", True, None),
    ("pair.pyi", "Both|0|.<def-line-m>|0|", "int", False, None),
    ("pair.pyi", "Bound|0|.<def-line-m>|0|", "T", False, None),
    ("pair.pyi", "StubOnly|0|.<def-line-m>|0|", "T", True, None),
    ("mismatch.py", "", "M", False, False),
    ("mismatch.pyi", "", "M", False, False),
    # A class of the typing stub, and a name nothing defines, take the full way.
    ("typing.pyi", "", "Protocol", False, True),
    ("typing.pyi", "", "TypeVar", False, True),
    ("uses.py", "", "Missing", False, True),
    # From-imports, followed to what they reach: a class (alone, with a def, through
    # a module that imports it again), TypeVar itself, a TypeVar through two imports,
    # the parameter-spec and variadic kinds, a module whose stub imports a TypeVar.
    ("imports.py", "", "Klass", False, True),
    ("imports.py", "", "g", False, True),
    ("imports.py", "", "C", False, True),
    ("imports.py", "", "TV", False, True),
    ("imports.py", "", "Again", True, True),
    ("imports.py", "", "P", False, True),
    ("imports.py", "", "Ts", False, True),
    ("imports.py", "", "S", True, True),
    ("stubbed.pyi", "", "S", True, True),
    # Imports that reach nothing: a name the module lacks, a missing module.
    ("imports.py", "", "nothing_here", False, True),
    ("imports.py", "", "Gone", False, True),
    # Imports under conditions: a class or a TypeVar, two classes, an import or a class.
    ("imports.py", "", "Either", True, True),
    ("imports.py", "", "Both", False, True),
    ("imports.py", "", "Mixed", False, True),
    # Star imports of a TypeVar's module and of a class's (the lookup finds the class
    # itself); the literals None, True and False, at module level and in a class body.
    ("star.py", "", "T", True, True),
    ("starcls.py", "", "T", False, False),
    ("imports.py", "", "None", False, True),
    ("uses.py", "Shadow|0|", "None", False, True),
    ("uses.py", "", "True", False, True),
    ("uses.py", "Rebind|0|", "False", False, True),
])
@pytest.mark.parametrize("context", list(CONTEXTS))
def test_hint_name_answers_as_the_full_test(project, where, scope_name, name, is_type_var,
                                            resolved, context):
    loc = project.StubLoc(where) if where == "typing.pyi" else project.Loc(where)
    scope = symrec.NormalizedScope(loc, symrec.EnsureScopeNameIndicies(scope_name)
                                   if scope_name else scope_name)
    quick = ask(project, scope, name, False, context)
    full = ask(project, scope, name, True, context)
    assert quick[:2] == full[:2]
    assert quick[3] is None or quick[3] == full[3]
    if context in ("fresh", "no scans"):
        assert quick[0] == is_type_var
        assert full[2] and resolved in (None, quick[2])
    else:
        # Nothing is resolved: the answer is "none" and the context says why.
        assert quick[0] is False and quick[1][2]


def test_def_order_over_the_fixture(project):
    """The details of the defs give the type variables their hints name, in order."""
    engine = project.fEngine
    from pysource import deduceddetails
    store = deduceddetails._CDetailsStoreImpl(engine, engine._fTypingSupportImpl)
    try:
        engine.ClearAllCaches()
        ctx = engine.NewContext()
        try:
            got = {}
            for where, name in [("uses.py", "f"), ("cls.py", "g"), ("uses.py", "Shadow.m"),
                                ("uses.py", "Rebind.m"), ("reads.py", "Reads.m"),
                                ("reads.py", "Reads.Inner.n")]:
                d = store.GetDetails(project.Scope(where, name), ctx)
                got[where, name] = [list(i.fOrderedTypeVars)
                                    for i in d._fSingleFileDetailsDict.values()]
        finally:
            ctx.Done()
    finally:
        store.destroy()
    self_name = symrec.kSelfTypeVarName
    assert got == {("uses.py", "f"): [["T", "A", "B"]], ("cls.py", "g"): [[]],
                   ("uses.py", "Shadow.m"): [[self_name]],
                   ("uses.py", "Rebind.m"): [[self_name, "Plain"]],
                   ("reads.py", "Reads.m"): [[self_name, "T"]],
                   ("reads.py", "Reads.Inner.n"): [[self_name, "T"]]}


@pytest.mark.parametrize("where, scope_name, name", [
    ("uses.py", "", "T"),
    ("uses.py", "", "int"),
    ("uses.py", "", "Missing"),
    ("uses.py", "Shadow|0|", "T"),
    ("uses.py", "Rebind|0|", "Plain"),
    ("cls.py", "", "T"),
    ("imports.py", "", "Klass"),
    ("imports.py", "", "Either"),
])
def test_hint_name_tested_again_in_one_inference(project, where, scope_name, name):
    """A name tested again in the same scope within one inference (as the defs of a
    class test their hints) answers and records in its context as the first test."""
    engine = project.fEngine
    typing = engine._fTypingSupportImpl
    scope = symrec.NormalizedScope(project.Loc(where), symrec.EnsureScopeNameIndicies(scope_name)
                                   if scope_name else scope_name)
    engine.ClearAllCaches()
    top = engine.NewContext()
    try:
        tests = []
        for _ in range(2):
            sub = top.SubContext()
            try:
                ordered = []
                typing._AddTypeVarNamesFromTypeExpr(name, scope, ordered, set(), sub)
                tests.append((ordered, recorded(sub)))
            finally:
                sub.Done()
    finally:
        top.Done()
    assert tests[0] == tests[1]


@pytest.mark.parametrize("tests", [
    [("One|0|", "T"), ("Two|0|", "T"), ("", "T")],
    [("", "T"), ("One|0|", "T"), ("Two|0|", "T")],
    [("One|0|", "U"), ("One|0|", "U"), ("Two|0|", "U"), ("", "U")],
    [("Two|0|", "U"), ("One|0|", "T"), ("Two|0|", "T"), ("One|0|", "U")],
    [("One|0|", "int"), ("Two|0|", "int"), ("One|0|", "T")],
    [("One|0|.<def-line-m>|0|", "T"), ("Two|0|.<def-line-m>|0|", "T"), ("One|0|", "T")],
    [("Two|0|", "U"), ("One|0|.<def-line-m>|0|", "U"), ("One|0|.<def-line-m>|0|", "y")],
])
def test_module_names_read_in_its_classes(project, tests):
    """Names the classes of a module read and the module binds, tested one after another
    in one inference, from the classes and from the module, so that later tests meet
    what earlier ones resolved: each answers and records as the full test of its name
    from cleared caches."""
    engine = project.fEngine
    typing = engine._fTypingSupportImpl
    loc = project.Loc("two.py")
    asked = [(symrec.NormalizedScope(loc, symrec.EnsureScopeNameIndicies(s) if s else s), name)
             for s, name in tests]
    expected = [ask(project, scope, name, True)[:2] for scope, name in asked]
    engine.ClearAllCaches()
    top = engine.NewContext()
    try:
        got = []
        for scope, name in asked:
            sub = top.SubContext()
            try:
                ordered = []
                typing._AddTypeVarNamesFromTypeExpr(name, scope, ordered, set(), sub)
                got.append((ordered == [name], recorded(sub)))
            finally:
                sub.Done()
    finally:
        top.Done()
    assert got == expected


class SearchingTyping(deducetyping.CTypingGenericSupport):
    """The engine's typing support made again as a Python class: the store calls its
    definition search by the method, each search looking its name up itself, and its
    hint names take the full type-variable test."""


def details_read(project, typing, where, name):
    engine = project.fEngine
    store = deduceddetails._CDetailsStoreImpl(engine, typing)
    try:
        engine.ClearAllCaches()
        ctx = engine.NewContext()
        try:
            d = store.GetDetails(project.Scope(where, name), ctx)
            return (type(d).__name__, repr(d.fPrimarySingle),
                    [list(i.fOrderedTypeVars) for i in d._fSingleFileDetailsDict.values()],
                    recorded(ctx))
        finally:
            ctx.Done()
    finally:
        store.destroy()


@pytest.mark.parametrize("where, name", [
    ("uses.py", "f"), ("uses.py", "Plain"), ("uses.py", "Shadow"), ("uses.py", "Shadow.T"),
    ("uses.py", "Shadow.m"), ("uses.py", "Rebind.m"), ("cls.py", "T"), ("cls.py", "g"),
])
def test_details_of_a_scope_as_with_searches_of_their_own(project, where, name):
    """The details of a scope asked without its kind, whose def search reads the records
    the class search found, and what the context records, equal those made with a
    typing support whose every search looks its name up."""
    engine = project.fEngine
    other = SearchingTyping(engine, project.fFolder.fMgr)
    try:
        assert (details_read(project, engine._fTypingSupportImpl, where, name)
                == details_read(project, other, where, name))
    finally:
        other.destroy()

