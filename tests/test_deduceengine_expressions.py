"""Builtin-name and module-name tests of the engine: whether a name stands for the
builtin class of that name, over a scanned module that rebinds some builtin names,
and whether a location is the module of a dotted name."""
import pytest

from deduceengine_support import make_engine  # noqa: F401
from pysource import deducectx, deduceengine, symrec
from zirkbase import location

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

SOURCE = '''\
import os
alias = list
class dict:
    pass
def len(x):
    return 0
def f():
    class set:
        pass
    return set
'''


class CountingEngine(deduceengine.CTurboDeduceEngineImpl):
    """The engine with each resolution it is asked for kept; a name in `scripted`
    resolves to the records of the texts listed for it, each resolved in its place."""

    def __init__(self, py_engine, mgr):
        super().__init__(py_engine, mgr)
        self.asked = []
        self.scripted = {}

    def ResolveToResult(self, fully_scoped, ctx=None):
        self.asked.append((fully_scoped.name, fully_scoped.type_hint))
        texts = self.scripted.get(fully_scoped.name)
        if texts is None:
            return super().ResolveToResult(fully_scoped, ctx)
        found = set()
        for scope, text in texts:
            term = symrec.FullyScopedName(scope.loc, scope.name, text, False)
            found |= super().ResolveToResult(term, ctx).resolved
        return deducectx.ResolveResult(frozenset(found), None)


@pytest.fixture
def engine(scanned):
    folder = scanned({"m.py": SOURCE, "pkg/__init__.py": "", "pkg/sub.py": ""})
    e = CountingEngine(folder.fMgr.fDeduceEngine, folder.fMgr)
    folder.fMgr.fAnalysisFactory.emit("import-resolution-changed")
    e.folder = folder
    e.mod = symrec.Scope(folder.Loc("m.py"), "")
    yield e
    e.destroy()


def ask(e, name, scope=None, type_hint=False):
    scope = scope or e.mod
    term = symrec.FullyScopedName(scope.loc, scope.name, name, type_hint)
    ctx = e.NewContext()
    try:
        return e.IsNameBuiltin(term, ctx)
    finally:
        ctx.Done()


@pytest.mark.parametrize("name, builtin, resolves", [
    ("None", True, False),          # constants, without any lookup
    ("True", True, False),
    ("False", True, False),
    ("None|0|", True, False),
    ("True|0|", False, True),       # an indexed True takes the whole test: no class
    ("list", True, True),
    ("int", True, True),
    ("list|0|", True, True),        # indices are removed before the name test
    ("dict", False, True),          # rebound by the module to a class of its own
    ("len", False, True),           # a function of the module's
    ("print", False, True),         # a builtin function is no builtin class
    ("alias", False, False),        # not a builtin name: no resolution
    ("os", False, False),
    ("nosuchname", False, False),
])
def test_name_is_builtin(engine, name, builtin, resolves):
    assert ask(engine, name) is builtin
    assert engine.asked == ([(name, False)] if resolves else [])


def test_builtin_name_in_an_inner_scope(engine):
    inner = symrec.Scope(engine.mod.loc, "f|0|")
    assert ask(engine, "set", inner) is False      # the function's own class
    assert ask(engine, "set") is True


def test_name_is_resolved_as_a_plain_expression(engine):
    assert ask(engine, "list", type_hint=True) is True
    assert engine.asked == [("list", False)]


def test_inside_builtins_or_typing_every_builtin_name_is_builtin(engine):
    loc_cache = engine.folder.fMgr.fLocCache
    for loc in (loc_cache.GetBuiltinLoc(), loc_cache.GetTypingLoc()):
        scope = symrec.Scope(loc, "")
        assert ask(engine, "print", scope) is True and ask(engine, "list", scope) is True
        assert ask(engine, "nosuchname", scope) is False
    assert engine.asked == []


@pytest.mark.parametrize("texts, builtin", [
    ([("builtins", "list")], True),
    ([("builtins", "list"), ("m", "dict")], False),    # one of two is the builtin class
    ([("builtins", "tuple")], False),                  # a builtin class of another name
    ([("builtins", "list()")], False),                 # an instance of it
    ([], False),                                       # nothing found
])
def test_every_record_must_be_the_builtin_class(engine, texts, builtin):
    builtins = symrec.Scope(engine.folder.fMgr.fLocCache.GetBuiltinLoc(), "")
    where = {"builtins": builtins, "m": engine.mod}
    engine.scripted["list"] = [(where[w], text) for w, text in texts]
    assert ask(engine, "list") is builtin


def test_without_the_configurations_builtin_names_every_name_is_resolved(engine):
    # The analysed interpreter's builtin names unknown (another version): names are
    # decided by what they resolve to instead of failing on the missing set.
    config = engine.folder.fMgr.fPyConfig
    config.builtins_set = None
    engine.folder.fMgr.fAnalysisFactory.emit("import-resolution-changed")
    assert engine._fTypingGenericSupport._fBuiltinNames is None
    assert [ask(engine, n) for n in ("list", "dict", "alias", "nosuchname", "None")] == [
        True, False, False, False, True]
    # "alias" is resolved through its assignment's text, "list".
    assert engine.asked == [("list", False), ("dict", False), ("alias", False),
                            ("list", False), ("nosuchname", False)]


def test_builtin_names_come_from_the_configuration_on_each_change(engine):
    support = engine._fTypingGenericSupport
    assert "list" in support._fBuiltinNames     # announced once the engine was made
    engine.folder.fMgr.fPyConfig.builtins_set = frozenset({"dict"})
    engine.folder.fMgr.fAnalysisFactory.emit("import-resolution-changed")
    assert ask(engine, "list") is False and engine.asked == []


def test_builtin_names_of_another_version_are_unknown(make_engine):
    e = make_engine((2, 7, 18))
    assert e._fTypingGenericSupport._fBuiltinNames is None


@pytest.mark.parametrize("bad, exc", [(None, AttributeError), ("list", TypeError), (1, TypeError)])
def test_name_test_wants_a_scoped_name(engine, bad, exc):
    with pytest.raises(exc):
        engine.IsNameBuiltin(bad, None)


@pytest.mark.parametrize("path, name, answer", [
    ("m.py", "m", True),
    ("m.py", "os", False),
    ("pkg/sub.py", "pkg.sub", True),
    ("pkg/sub.py", "sub", False),
    ("pkg/__init__.py", "pkg", True),
    ("m.py", ("os", "m"), True),
    ("m.py", ("os", "sys"), False),
    ("m.py", ["m"], True),
    ("m.py", frozenset({"m", "x"}), True),
    ("m.py", (), False),
])
def test_stdlib_module_compares_full_names(engine, path, name, answer):
    assert engine.IsStdlibModule(engine.folder.Loc(path), name) is answer


def test_stdlib_module_of_a_standard_module(engine):
    typing_loc = engine.folder.fMgr.fLocCache.GetTypingLoc()
    assert engine.IsStdlibModule(typing_loc, "typing") is True
    assert engine.IsStdlibModule(typing_loc, ("os", "typing")) is True


@pytest.mark.parametrize("names, exc", [(None, TypeError), (1, TypeError)])
def test_stdlib_module_bad_names(engine, names, exc):
    with pytest.raises(exc):
        engine.IsStdlibModule(engine.folder.Loc("m.py"), names)
