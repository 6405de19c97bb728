"""Expressions resolve, bounded: the resolve driver alone (initial parts, trailers,
unions and hints scripted by a Python engine), then initial parts, import names and
dotted lookups over scanned packages, and the bounds of an inference (deadline,
recursion, term limit)."""
import pytest

from deducectx_support import Clock, install_clock, list_logger
from deduceengine_support import make_engine  # noqa: F401
from pysource import deducectx, deduceengine, symrec
from zirkbase import location

pytestmark = pytest.mark.usefixtures("generous_inference_budget")


def records(result):
    return result.resolved


class DriverEngine(deduceengine.CTurboDeduceEngineImpl):
    """The driver alone.  An initial part answers the records `initial` gives for it
    (default: its own text; an exception is raised); a trailer answers each base
    record followed by the trailer; a union answers `union`.  Each call is kept."""

    def __init__(self, py_engine, mgr):
        super().__init__(py_engine, mgr)
        self.calls = []
        self.initial = {}
        self.union = None

    def _ResolveInitialPart(self, part, ctx):
        self.calls.append(("initial", part, ctx.fWholeExpr.name))
        answer = self.initial.get(part, {part})
        if isinstance(answer, BaseException):
            raise answer
        return deducectx.ResolveResult(frozenset(answer), None)

    def _Trailer(self, kind, base_result, base_term, trailer, *more):
        self.calls.append((kind, base_term.name, trailer) + more)
        return deducectx.ResolveResult(frozenset(r + trailer for r in base_result.resolved), None)

    def _ResolveGetAttr(self, base_result, base_term, trailer, ctx):
        return self._Trailer("attr", base_result, base_term, trailer)

    def _ResolveCall(self, base_result, base_term, trailer, ctx):
        return self._Trailer("call", base_result, base_term, trailer)

    def _ResolveGetItem(self, base_result, base_term, trailer, subscript_scope, ctx):
        return self._Trailer("item", base_result, base_term, trailer, subscript_scope)

    def _ResolvePossibleUnionTypeHint(self, term, as_type_hint, ctx, resolve_optional=False):
        self.calls.append(("union", term.name, as_type_hint))
        return self.union

    def _ResolveHintImpl(self, hint_term, ctx):
        self.calls.append(("hint", hint_term.name))
        return deducectx.ResolveResult(frozenset({"hint"}), None)


@pytest.fixture
def driver(scanned):
    folder = scanned({"m.py": "x = 1\n"}, scan=False)
    engine = DriverEngine(folder.fMgr.fDeduceEngine, folder.fMgr)
    engine.loc = folder.Loc("m.py")
    yield engine
    engine.destroy()


def T(e, name, scope="", type_hint=False):
    return symrec.FullyScopedName(e.loc, scope, name, type_hint)


def cached(e, term):
    return e._fResolvedCache.FindCachedResult(term, None)


def test_every_prefix_is_resolved_and_cached_as_a_term(driver):
    e = driver
    r = e.ResolveToResult(T(e, "a.b(c)[d]"))
    assert records(r) == {"a.b(c)[d]"} and r.typing_replaced is None
    assert e.calls == [("initial", "a", "a"), ("attr", "a", ".b"), ("call", "a.b", "(c)"),
                       ("item", "a.b(c)", "[d]", symrec.Scope(e.loc, ""))]
    assert all(cached(e, T(e, t)) is not None for t in ("a", "a.b", "a.b(c)", "a.b(c)[d]"))
    resolves, impls = e._fResolveCount, e._fResolveImplCount
    ctx = e.NewContext()
    assert e.ResolveToResult(T(e, "a.b"), ctx) is cached(e, T(e, "a.b"))    # a hit
    assert (e._fResolveCount, e._fResolveImplCount) == (resolves + 1, impls)
    assert len(e.calls) == 4


@pytest.fixture
def empty_result(driver):
    """The module's shared empty result, as a trailer over an empty base answers it."""
    driver.initial["nothing"] = set()
    return driver.ResolveToResult(T(driver, "nothing.x"))


def context_with(e, how, term, padding=14):
    """A context inside the resolution of another term, as a nested resolution gets
    one (a reason marks the contexts below the term met again, or below the
    outermost term)."""
    if how == "past deadline":
        return e.NewContext(end_time=1.0)
    outer = e.NewContext(terms_looked_for=[T(e, "t%d" % i) for i in range(padding)])
    outer.SetWholeExpr(term if how == "recursive" else T(e, "outer"), True)
    ctx = outer.SubContext()
    ctx.SetWholeExpr(T(e, "inner"), True)
    if how == "abandoned":
        ctx.abandoned = True
    return ctx


@pytest.mark.parametrize("how, reason, abandoned", [
    ("recursive", "recursive-inference", False),
    ("too many", "too-many-terms", False),
    ("past deadline", "out-of-time", True),
    ("abandoned", None, True),                  # not marked again
])
def test_guards_return_the_shared_empty_result_and_store_nothing(driver, empty_result, how,
                                                                 reason, abandoned):
    e = driver
    term = T(e, "a.b")
    ctx = context_with(e, how, term)
    assert e.ResolveToResult(term, ctx) is empty_result
    assert (ctx.fReasonIncomplete, bool(ctx.abandoned)) == (reason, abandoned)
    assert cached(e, term) is None and e.calls[-1][1] != "a"
    assert records(empty_result) == frozenset() and empty_result.typing_replaced == frozenset()


def test_one_term_below_the_limit_is_resolved(driver):
    e = driver
    ctx = context_with(e, "too many", None, padding=13)
    assert records(e.ResolveToResult(T(e, "a"), ctx)) == {"a"}
    assert ctx.fReasonIncomplete is None


def test_ignore_cache_computes_again_and_replaces_the_entry(driver):
    e = driver
    term = T(e, "a")
    first = e.ResolveToResult(term)
    ctx = e.NewContext()
    ctx.fIgnoreCache = True
    e.initial["a"] = {"other"}
    second = e.ResolveToResult(term, ctx)
    assert records(second) == {"other"} and cached(e, term) is second and second is not first


@pytest.mark.parametrize("text, scope, expected", [
    ("((x))", "", ("x", "")),
    ("( (x ) )", "", ("x", "")),
    ("(a, b)", "", None),              # None: the argument itself
    ("()", "", None),
    ("(a)+(b)", "", None),             # its first ")" is not its last character
    ("( )", "", None),
    ("x", "", None),
    (":a0", "", None),                 # an argument entry
    (":sg x", "", ("x", "g|0|")),      # prefixes popped: the rest, in the scope they name
    (":sg x :L3", "", ("x", "g|0|")),
    ("x :L3", "", None),
    (":cC", "", None),                 # an entry without prefix or suffix stays as it is
])
def test_unwrap_term_and_pop_prefixes(driver, text, scope, expected):
    e = driver
    term = T(e, text, scope)
    got = e._UnwrapTermAndPopPrefixes(term)
    if expected is None:
        assert got is term
    else:
        assert (got.name, got.scope_name, got.loc) == expected + (e.loc,)


@pytest.mark.parametrize("text, calls", [
    (":a0", [("initial", ":a0", ":a0")]),                 # an argument entry is not split
    ("((a))", [("initial", "a", "a")]),                    # unwrapped, then resolved
    (":sg a.b", [("initial", "a", "a"), ("attr", "a", ".b")]),
    # A parenthesized initial part with one trailer is resolved directly.
    ("(a or b).x", [("initial", "(a or b)", "(a or b).x"), ("attr", "(a or b)", ".x")]),
    ("(a or b).x.y", [("initial", "(a or b)", "(a or b).x"), ("attr", "(a or b)", ".x"),
                      ("attr", "(a or b).x", ".y")]),
    ("a|b", [("union", "a|b", False), ("initial", "a|b", "a|b")]),
    ("a.b(", []),                                          # cannot be split
])
def test_terms_reach_the_parts_they_are_made_of(driver, text, calls):
    e = driver
    e.ResolveToResult(T(e, text))
    assert e.calls == calls


def test_a_parenthesized_base_with_two_trailers_is_a_term_of_its_own(driver):
    e = driver
    e.ResolveToResult(T(e, "(a or b).x.y"))
    assert cached(e, T(e, "(a or b).x")) is not None and cached(e, T(e, "(a or b)")) is None


def test_a_union_answer_is_returned_as_it_is(driver):
    e = driver
    e.union = deducectx.ResolveResult(frozenset({"union"}), None)
    assert e.ResolveToResult(T(e, "int|None")) is e.union


def test_a_hint_term_goes_to_the_hint_resolution(driver):
    e = driver
    assert records(e.ResolveToResult(T(e, "int", type_hint=True))) == {"hint"}
    assert e.calls == [("hint", "int")]


def test_an_empty_base_skips_the_trailer(driver, empty_result):
    e = driver
    e.initial["a"] = set()
    assert e.ResolveToResult(T(e, "a.b")) is empty_result
    assert [c[0] for c in e.calls] == ["initial", "initial"]


def test_resolve_returns_a_copy_to_change(driver):
    e = driver
    got = e.Resolve(T(e, "a"))
    assert type(got) is set and got == {"a"}
    got.add("more")
    assert records(cached(e, T(e, "a"))) == {"a"}


def test_a_failing_step_stores_nothing(driver):
    e = driver
    e.initial["a"] = KeyError("a")
    ctx = e.NewContext()
    for _ in range(2):
        with pytest.raises(KeyError):
            e.ResolveToResult(T(e, "a.b"), ctx)
    assert cached(e, T(e, "a")) is None and len(e.calls) == 2
    assert ctx._fCurrentSubTerm is None


def test_an_unsplittable_colon_text_is_reported_not_recursive(driver, capsys):
    # An entry that neither step of the unwrapping changes is reported as invalid; an
    # equal new term would meet the recursion guard and keep the results above it out
    # of the cache.
    e = driver
    ctx = e.NewContext()
    term = T(e, ":sg :cC")
    assert records(e.ResolveToResult(term, ctx)) == frozenset()
    out = capsys.readouterr().out
    assert "Invalid CFullyScopedName passed to _ResolveImpl: CFullyScopedName(" in out
    assert ctx.fReasonIncomplete is None and cached(e, term) is not None


def test_resolution_steps_reach_the_callers_context(driver):
    e = driver
    ctx = e.NewContext()
    e.ResolveToResult(T(e, "a.b"), ctx)
    [(term, resolved, sub_steps)] = ctx.GetResolutionStepList()
    assert (term, resolved) == (T(e, "a.b"), {"a.b"})
    assert T(e, "a") in [s[0] for s in sub_steps]


def test_debug_switches(driver, capsys):
    e = driver
    e._fDbgSaveAllTermsResolved = True
    e.ResolveToResult(T(e, "a"))
    assert T(e, "a") in e._fDbgTermsResolved
    e._fDbgLogCacheMisses = True
    e.ClearAllCaches()
    e.ResolveToResult(T(e, "a"))
    e.ResolveToResult(T(e, "b.c"), context_with(e, "too many", None, padding=13))
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "Cache miss: %r" % T(e, "a")
    assert out[1] == "Resolve incomplete: 'too-many-terms': %r" % T(e, "b.c")


def test_log_lines(driver):
    e = driver
    logger, out = list_logger()
    e.ResolveToResult(T(e, "a"))
    ctx = deducectx.CInferContext(logger=logger)
    e.ResolveToResult(T(e, "a.b"), ctx)
    text = out.getvalue()
    for line in ("Resolving: %r" % T(e, "a.b"), "_ResolveImpl(%r) called" % T(e, "a.b"),
                 "  Resolving: %r" % T(e, "a"), "Returning cached resolved",
                 "Returning resolved: "):
        assert line in text


def test_without_builtins_nothing_is_resolved(make_engine, capsys):
    e = make_engine()
    term = symrec.FullyScopedName(location.CreateFromPath("/proj/m.py"), "", "x")
    r = e.ResolveToResult(term, e.NewContext())
    assert records(r) == frozenset() and e._fResolveCount == 1
    assert capsys.readouterr().out == "Resolve() called when builtins loc is None\n"
    with pytest.raises(TypeError):
        e.ResolveToResult(term, "not a context")


# ---------------------------------------------------------------------------
# Initial parts, names and import names over a scanned package.

FILES = {
    "pkg/__init__.py": "from . import sub\nfrom .sub import thing\n",
    "pkg/sub.py": "class thing:\n    pass\nX = 1\n",
    "pkg/plain.py": "Y = 2\n",
    "pkg/deep/__init__.py": "",
    "pkg/deep/leaf.py": "from .. import sub\nfrom ..sub import X\n",
    "m.py": ("import os\n"
             "import pkg.sub\n"
             "from pkg import sub\n"
             "from pkg.sub import thing as T\n"
             "class C:\n"
             "    def f(self):\n"
             "        pass\n"
             "def h():\n"
             "    pass\n"
             "def h(a):\n"
             "    pass\n"
             "v = 1\n"
             "f = v\n"
             "w = os.sep\n"),
}


class NodeEngine(deduceengine.CTurboDeduceEngineImpl):
    """An engine whose parse-node and instance-name resolutions record their calls."""

    def __init__(self, py_engine, mgr):
        super().__init__(py_engine, mgr)
        self.calls = []

    def _ResolveNode(self, node, scope, ctx):
        self.calls.append(("node", scope))
        return deducectx.ResolveResult(frozenset({"node"}), None)

    def _AddResolvedsForInstanceName(self, resolved, fully_scoped, ctx):
        self.calls.append(("instance", fully_scoped.name))
        resolved.add("instance")


@pytest.fixture
def pkg(scanned):
    return scanned(FILES)


@pytest.fixture
def nodes(pkg):
    engine = NodeEngine(pkg.fMgr.fDeduceEngine, pkg.fMgr)
    yield engine
    engine.destroy()


def Kinds(result_or_set, folder):
    """(kind letter, file below the folder or the last part of the path, defined
    scope name or None) of each record.  A typed literal lies in the builtins module
    whichever file bound it, so its entry (class and text) stands in for its file."""
    got = set()
    for r in getattr(result_or_set, "resolved", result_or_set):
        path = location.PathOf(r.loc)
        root = folder.fFolders[0] + "/"
        where = path[len(root):] if path.startswith(root) else path.split("/")[-1]
        if r.IsLiteral():
            assert where == "builtins.pyi" and r.scope_name == "", r
            where = r.ibytes[2:].decode()
        got.add((chr(r.kind), where, r.GetDefinedScopeName()))
    return got


def initial(e, folder, part, whole=None, scope=""):
    ctx = e.NewContext()
    ctx.SetWholeExpr(symrec.FullyScopedName(folder.Loc("m.py"), scope, whole or part), True)
    return e._ResolveInitialPart(part, ctx)


MOD = {("M", "m.py", "")}


@pytest.mark.parametrize("part, whole, scope, expected, calls", [
    ("()", "().List", "", {("M", "typing.pyi", "")}, []),
    ("(a)", None, "", "node", [("node", "")]),
    ("(a + b)", None, "C", "node", [("node", "C")]),
    ("a + b", None, "", "node", [("node", "")]),
    # Led by a literal but going on past it: an expression, not a literal.
    ("'s' * 2", None, "", "node", [("node", "")]),
    ("1 if a else 2", None, "", "node", [("node", "")]),
    ("", None, "", MOD, []),
    ("", None, "h", set(), []),
    ("..name", None, "", set(), []),
    (".(x)", None, "", set(), []),
    (":x", None, "", set(), []),
    (":", None, "", set(), []),
    (".os", None, "", {("M", "__init__.pyi", "")}, []),      # the dot is kept: an attribute
    ("os", None, "", {("M", "__init__.pyi", "")}, []),
    ("h|1|", None, "", {("d", "m.py", "h|1|")}, []),
    ("h|0|", None, "", {("d", "m.py", "h|0|")}, []),
    ("h|5|", None, "", set(), []),
    ("C|0|:", None, "", "instance", [("instance", "C|0|:")]),
])
def test_initial_parts(pkg, nodes, part, whole, scope, expected, calls):
    got = initial(nodes, pkg, part, whole, scope)
    assert (records(got) == {expected} if isinstance(expected, str)
            else Kinds(got, pkg) == expected)
    assert nodes.calls == [(k, symrec.Scope(pkg.Loc("m.py"), a)) if k == "node" else (k, a)
                           for k, a in calls]


def test_literals_go_to_the_literal_support(pkg):
    # The whole expression () is an empty tuple, and (1, 2) a tuple literal: both are
    # the literal support's, the empty one a literal type, the other an instance of the
    # tuple class specialized with its elements' literal hints.
    [empty] = records(initial(pkg.fEngine, pkg, "()"))
    assert (empty.ibytes, empty.scope_name) == (b":ttuple|0|: ()", "")
    [pair] = records(initial(pkg.fEngine, pkg, "(1, 2)"))
    assert pair.ibytes == b":i" and pair.scope_name.startswith("tuple|0|[")
    elements = pair.scope_name[len("tuple|0|["):-1].split(",")
    assert [e.rsplit(" ", 1)[-1] for e in elements] == ["().Literal[1])", "().Literal[2])"]


@pytest.mark.parametrize("plain, expected", [
    ("f", {(b":DC|0|.f|0|", "m.py", "C|0|")}),
    ("nothere", set()),
])
def test_def_line_pseudo_names(pkg, plain, expected):
    e = pkg.fEngine
    part = symrec.scopenameops.DefLineName(plain)
    got = initial(e, pkg, part, scope="C|0|")
    assert {(r.ibytes, location.PathOf(r.loc).split("/")[-1], r.scope_name)
            for r in records(got)} == expected


class ReboundEngine(deduceengine.CTurboDeduceEngineImpl):
    """An engine whose f|0| resolves to the def f and to an instance (f rebound)."""

    def ResolveToResult(self, fully_scoped, ctx=None):
        if fully_scoped.name != "f|0|":
            return super().ResolveToResult(fully_scoped, ctx)
        loc = fully_scoped.loc
        return deducectx.ResolveResult(frozenset({
            symrec.SingleResolvedInfo(b":df|0|()", loc, "", None),
            symrec.CreateSingleResolvedForInstance(loc, "C|0|")}), None)


def test_a_def_line_skips_records_that_define_no_scope(pkg):
    # The instance defines no scope: it is skipped rather than joined to ":D" (a
    # TypeError), and the def's line is kept.
    e = ReboundEngine(pkg.fMgr.fDeduceEngine, pkg.fMgr)
    try:
        got = initial(e, pkg, symrec.scopenameops.DefLineName("f"), scope="h|0|")
        assert {(r.ibytes, r.scope_name) for r in records(got)} == {(b":Df|0|", "h|0|")}
    finally:
        e.destroy()


@pytest.mark.parametrize("name, expected", [
    ("os", {("M", "__init__.pyi", "")}),
    ("sub", {("M", "pkg/sub.py", "")}),
    ("pkg", {("M", "pkg/__init__.py", "")}),
    ("T", {("c", "pkg/sub.py", "thing|0|")}),
    ("C", {("c", "m.py", "C|0|")}),
    ("h", {("d", "m.py", "h|0|"), ("d", "m.py", "h|1|")}),
    ("v", {("t", "int|0|: 1", None)}),
    ("w", set()),                   # an expression equivalent: not followed yet
    ("nothere", set()),
])
def test_names_resolve_through_the_lookup(pkg, name, expected):
    e = pkg.fEngine
    assert Kinds(e.ResolveToResult(symrec.FullyScopedName(pkg.Loc("m.py"), "", name)),
                 pkg) == expected


def test_names_found_nowhere_share_the_empty_result(pkg):
    e = pkg.fEngine
    a = e.ResolveToResult(symrec.FullyScopedName(pkg.Loc("m.py"), "", "nothere"))
    b = e.ResolveToResult(symrec.FullyScopedName(pkg.Loc("m.py"), "h|0|", "nothere"))
    assert a is b


@pytest.mark.parametrize("frm, name, attrib, expected", [
    ("m.py", "pkg.sub", False, {("M", "pkg/sub.py", "")}),
    ("m.py", b"pkg.sub", False, {("M", "pkg/sub.py", "")}),
    ("m.py", "pkg.sub.X", True, {("t", "int|0|: 1", None)}),
    ("m.py", "pkg.sub.thing", True, {("c", "pkg/sub.py", "thing|0|")}),
    ("m.py", "pkg", True, {("M", "pkg/__init__.py", "")}),    # no dot: the module itself
    ("pkg/deep/leaf.py", "..sub", True, {("M", "pkg/sub.py", "")}),
    ("pkg/deep/leaf.py", "..sub.X", True, {("t", "int|0|: 1", None)}),
    ("pkg/deep/leaf.py", "..", False, {("M", "pkg/__init__.py", "")}),
    ("m.py", "no.such", True, set()),
])
def test_resolve_in_import_namespace(pkg, frm, name, attrib, expected):
    e = pkg.fEngine
    ctx = e.NewContext()
    got = e.ResolveInImportNamespace(pkg.Loc(frm), name, attrib, ctx)
    assert type(got) is frozenset and Kinds(got, pkg) == expected
    if expected:          # the module's top level, where an attribute was resolved
        assert any(s.name == "" and location.PathOf(s.loc).startswith(pkg.fFolders[0])
                   for s in ctx.fScopesSeen)


def test_an_unresolvable_module_logs_and_answers_the_empty_set(pkg):
    e = pkg.fEngine
    logger, out = list_logger()
    got = e.ResolveInImportNamespace(pkg.Loc("m.py"), "no.such", False,
                                     deducectx.CInferContext(logger=logger))
    assert got is symrec.kEmptyFrozenSet
    assert "No primary loc for: no.such" in out.getvalue()
    assert "Returning import resolved: set()" in out.getvalue()


def test_dot_in_a_package_init_is_the_init_file(pkg):
    # When the location cache answers a file that is no initialization file for ".",
    # the importing initialization file is the module.
    e = pkg.fEngine
    init = pkg.Loc("pkg/__init__.py")
    e._fPrimaryLocForImportName[(".", init)] = pkg.Loc("pkg/plain.py")
    got = e.ResolveInImportNamespace(init, ".thing", True)
    assert Kinds(got, pkg) == {("c", "pkg/sub.py", "thing|0|")}
    plain = pkg.Loc("pkg/plain.py")
    e._fPrimaryLocForImportName[(".", plain)] = pkg.Loc("pkg/sub.py")
    assert Kinds(e.ResolveInImportNamespace(plain, ".", False), pkg) == {
        ("M", "pkg/sub.py", "")}                   # not from an initialization file


def test_a_submodule_imported_by_its_package_init(pkg):
    # from . import sub in pkg/__init__.py: resolving sub there meets the same import
    # again, and the package's implicit imports make the attribute a submodule.
    e = pkg.fEngine
    logger, out = list_logger()
    ctx = deducectx.CInferContext(logger=logger)
    got = e.ResolveToResult(symrec.FullyScopedName(pkg.Loc("pkg/__init__.py"), "", "sub"), ctx)
    assert Kinds(got, pkg) == {("M", "pkg/sub.py", "")}
    assert "Using get loc on attrib_name in __init__ when recursing" in out.getvalue()
    assert ctx.fReasonIncomplete is None


# A package re-exporting, through its __init__, names its submodule takes by a star
# import from one of two modules, the branch chosen by platform: each module defining
# a name gives a binding it can have (the first one alone hid the other).  The module's
# own definition still comes before its star imports.
PLATFORM_BRANCHES = {
    "py": {
        "plat/__init__.py": "from .path import sep as sep, only_b as only_b, own as own\n",
        "plat/path.py": ("import sys\nif sys.platform == 'win32':\n    from plat.wa import *\n"
                         "else:\n    from plat.wb import *\nown = 1.5\n"),
        "plat/wa.py": "sep = 'a'\nown = 'a'\n",
        "plat/wb.py": "sep = None\nonly_b = 2\nown = 'b'\n",
    },
    "pyi": {
        "plat/__init__.pyi": "from .path import sep as sep, only_b as only_b, own as own\n",
        "plat/path.pyi": ("import sys\nif sys.platform == 'win32':\n    from plat.wa import *\n"
                          "else:\n    from plat.wb import *\nown: float\n"),
        "plat/wa.pyi": "sep: str\nown: str\n",
        "plat/wb.pyi": "sep: int | None\nonly_b: int\nown: str\n",
    },
}
PLATFORM_RESULTS = {
    ("py", "sep"): {("t", "str|0|: 'a'", None), ("t", "None|0|: None", None)},
    ("py", "only_b"): {("t", "int|0|: 2", None)},
    ("py", "own"): {("t", "float|0|: 1.5", None)},
    ("pyi", "sep"): {("i", "builtins.pyi", "str|0|"), ("i", "builtins.pyi", "int|0|"),
                     ("i", "builtins.pyi", "None|0|")},
    ("pyi", "only_b"): {("i", "builtins.pyi", "int|0|")},
    ("pyi", "own"): {("i", "builtins.pyi", "float|0|")},
}


def Bound(got, folder):
    """Kinds, with an instance record's class (its scope name) for its defined scope."""
    return {(kind, path, r.scope_name if kind == "i" else defined)
            for r in getattr(got, "resolved", got) for kind, path, defined in Kinds({r}, folder)}


@pytest.mark.parametrize("form", sorted(PLATFORM_BRANCHES))
@pytest.mark.parametrize("name", ["sep", "only_b", "own"])
@pytest.mark.parametrize("how", ["package attribute", "submodule attribute", "import name"])
def test_star_imports_in_platform_branches(scanned, form, name, how):
    folder = scanned(dict(PLATFORM_BRANCHES[form], **{"m.py": "import plat.path\n"}))
    e, loc = folder.fEngine, folder.Loc("m.py")
    if how == "import name":             # from plat.path import <name>
        got = e.ResolveInImportNamespace(loc, "plat.path." + name, True, e.NewContext())
    else:
        dotted = ("plat." if how == "package attribute" else "plat.path.") + name
        got = e.ResolveToResult(symrec.FullyScopedName(loc, "", dotted))
    assert Bound(got, folder) == PLATFORM_RESULTS[form, name]


@pytest.mark.parametrize("url", ["zk-remote://host/m.py", "surrog\x1c\x00|0Xrse", ""])
def test_a_name_at_a_location_that_is_no_local_file_resolves_to_nothing(scanned, url):
    """A stored entry may name any location; the facts cache asks each whether its
    resource exists before queueing a scan."""
    folder = scanned({"m.py": "x = 1\n"})
    e = folder.fEngine
    got = e.ResolveToResult(symrec.FullyScopedName(location.CreateFromUrl(url), "", "x"))
    assert got.resolved == frozenset()


# ---------------------------------------------------------------------------
# Dotted lookups: the prefix resolved (its records scripted), the last part looked up
# in each of its values.

class PrefixEngine(deduceengine.CTurboDeduceEngineImpl):
    """An engine whose initial parts answer the records `prefixes` gives."""

    def __init__(self, py_engine, mgr, prefixes):
        super().__init__(py_engine, mgr)
        self.prefixes = prefixes

    def _ResolveInitialPart(self, part, ctx):
        return deducectx.ResolveResult(frozenset(self.prefixes.get(part, ())), None)


@pytest.fixture
def prefixed(pkg):
    made = []

    def make(**prefixes):
        engine = PrefixEngine(pkg.fMgr.fDeduceEngine, pkg.fMgr, prefixes)
        made.append(engine)
        return engine
    yield make
    for engine in made:
        engine.destroy()


def Found(entries, folder):
    root = folder.fFolders[0] + "/"
    return [None if f is None else (location.PathOf(f.loc).replace(root, ""), f.scope_name, f.name)
            for f, _, _ in entries]


def test_dotted_lookups(pkg, prefixed):
    m, sub = pkg.Loc("m.py"), pkg.Loc("pkg/sub.py")
    inst = symrec.CreateSingleResolvedForInstance(sub, "thing|0|")
    module = symrec.CreateSingleResolvedForModule(sub)
    plain = symrec.SingleResolvedInfo(b"os.sep", m, "", None)     # a plain equivalent
    e = prefixed(i=[inst], mod=[module], plain=[plain], both=[inst, module])

    def look(name, **kw):
        return Found(e.LookupName(symrec.FullyScopedName(m, "", name), e.NewContext(), **kw), pkg)

    assert look("mod.X") == [("pkg/sub.py", "", "X")]
    # An instance and a module: the entries of both lookups.
    assert sorted(look("both.X"), key=str) == sorted([("pkg/sub.py", "", "X"), None], key=str)
    assert look("plain.x") == []                   # only skipped kinds: the empty list
    assert look("nothing.x") == [None]            # a prefix resolving to nothing
    assert look("nothing.x", non_none_only=True) == []
    assert look("i.nothere") == [None]


def test_a_missing_builtins_location_is_not_found_even_with_non_none_only(make_engine, capsys):
    e = make_engine()
    term = symrec.FullyScopedName(location.CreateFromPath("/proj/m.py"), "", "a.b")
    assert e.LookupName(term, non_none_only=True) == [(None, None, b"")]


# ---------------------------------------------------------------------------
# Bounded inference: each case stops by its bound.

def test_a_deadline_in_the_past(pkg):
    e = pkg.fEngine
    term = symrec.FullyScopedName(pkg.Loc("m.py"), "", "T")
    ctx = e.NewContext(end_time=1.0)
    assert records(e.ResolveToResult(term, ctx)) == frozenset()
    assert (ctx.fReasonIncomplete, ctx.abandoned) == ("out-of-time", True)
    assert cached(e, term) is None
    impls = e._fResolveImplCount
    assert Kinds(e.ResolveToResult(term), pkg) == {("c", "pkg/sub.py", "thing|0|")}
    assert e._fResolveImplCount > impls


CHAIN = {"a.py": "from b import x\n", "b.py": "from c import x\n", "c.py": "from d import x\n",
         "d.py": "x = 1\n"}


def test_a_deadline_passed_midway_through_an_import_chain(scanned):
    folder = scanned(CHAIN)
    e = folder.fEngine
    term = symrec.FullyScopedName(folder.Loc("a.py"), "", "x")
    budget = deducectx.kMaxInferenceTime
    now = Clock().now
    asked_for_c = ("c", folder.Loc("b.py"))

    def late():
        # The deadline passes once b.py's import of c has been looked for, by less
        # than half the budget: results refused then are not stored.
        return now + (0.4 * budget if asked_for_c in e._fPrimaryLocForImportName else 0.0)
    restore = install_clock(late)
    try:
        ctx = e.NewContext(end_time=now + 0.2 * budget)
        assert records(e.ResolveToResult(term, ctx)) == frozenset()
        assert (ctx.fReasonIncomplete, ctx.abandoned) == ("out-of-time", True)
        assert asked_for_c in e._fPrimaryLocForImportName
        for name, at in [("x", "a.py"), (".x", "b.py"), (".x", "c.py")]:
            assert cached(e, symrec.FullyScopedName(folder.Loc(at), "", name)) is None
    finally:
        restore()
    assert Kinds(e.ResolveToResult(term), folder) == {("t", "int|0|: 1", None)}


@pytest.mark.parametrize("files, start, name, again", [
    ({"a.py": "from b import x\n", "b.py": "from a import x\n"}, "a.py", "x", ("a.py", ".x")),
    ({"pkg/__init__.py": "from pkg.sub import helper\n",
      "pkg/sub.py": "from pkg import helper\n"}, "pkg/__init__.py", "helper",
     ("pkg/__init__.py", ".helper")),
])
def test_mutual_imports_stop_as_recursive(scanned, capsys, files, start, name, again):
    # The term met again is stopped; the terms between its two resolutions are
    # incomplete for the recursion and not cached.
    folder = scanned(files)
    e = folder.fEngine
    e._fDbgLogCacheMisses = True
    term = symrec.FullyScopedName(folder.Loc(start), "", name)
    assert records(e.ResolveToResult(term, e.NewContext())) == frozenset()
    between = symrec.FullyScopedName(folder.Loc(again[0]), "", again[1])
    assert "Resolve incomplete: 'recursive-inference': %r" % between in capsys.readouterr().out
    assert cached(e, between) is None


def test_a_long_attribute_chain_stops_at_the_term_limit(pkg, capsys):
    # Sixteen terms deep the chain stops; the terms below the outermost are cached with
    # the reason, which a hit replays.
    e = pkg.fEngine
    parts = ["os"] * 10000
    term = symrec.FullyScopedName(pkg.Loc("m.py"), "", ".".join(parts))
    first = e.ResolveToResult(term, e.NewContext())
    assert first is e.ResolveToResult(symrec.FullyScopedName(pkg.Loc("m.py"), "", "nothere"))
    below = symrec.FullyScopedName(pkg.Loc("m.py"), "", ".".join(parts[:-1]))
    deepest = symrec.FullyScopedName(pkg.Loc("m.py"), "", ".".join(parts[:-15]))
    ctx = e.NewContext()
    assert e.ResolveToResult(below, ctx) is first                     # a hit
    assert ctx.fReasonIncomplete == "too-many-terms"                  # the reason replayed
    assert cached(e, deepest) is not None
    assert cached(e, symrec.FullyScopedName(pkg.Loc("m.py"), "", ".".join(parts[:-16]))) is None
