"""What the engine tests share: engines over the stand-in analysis manager, and an
engine class whose ResolveToResult a test scripts."""
import subprocess
import sys

import pytest

from pysource import deducectx, deduceengine, manager, symrec


@pytest.fixture
def make_engine(monkeypatch):
    """make_engine(version_triple=(3, 12, 0)) -> the native engine of a new stand-in
    manager over a factory analysing for that version; destroyed afterwards."""
    monkeypatch.setattr(manager, "_gAnalysisMgr", None)
    made = []

    def make(version_triple=(3, 12, 0)):
        factory = manager.CAnalysisFactory(stdlib_dir=None, version_triple=version_triple)
        factory.fPyConfig.version_triple = version_triple     # None: the version is unknown
        mgr = manager.CreateAnalysisMgr(factory)
        made.append(mgr)
        return mgr.CreateDeduceEngine()._fTurboEngine

    yield make
    for mgr in made:
        mgr.Destroy()


class ScriptedEngine(deduceengine.CTurboDeduceEngineImpl):
    """An engine whose ResolveToResult answers from `answers` (expression text to the
    number of records found) and records each question; a scope in `seen` is added to
    the context's scopes seen, as a real resolution does."""

    def __init__(self, py_engine, ana_mgr, answers, seen=None):
        super().__init__(py_engine, ana_mgr)
        self.answers = answers
        self.seen = seen
        self.asked = []

    def ResolveToResult(self, fully_scoped, ctx=None):
        self.asked.append((fully_scoped.name, fully_scoped.scope))
        if self.seen is not None:
            ctx.AddScopeToScopesSeen(self.seen)
        found = frozenset(range(self.answers.get(fully_scoped.name, 0)))
        return deducectx.ResolveResult(found, None)


class PyEngine:
    """The Python side of an engine made directly: only its logger."""

    def __init__(self, log=None):
        self.fLog = log


@pytest.fixture
def scripted_engine(monkeypatch):
    """scripted_engine(answers, seen=None) -> a ScriptedEngine over a stand-in manager
    analysing for 3.12.0."""
    monkeypatch.setattr(manager, "_gAnalysisMgr", None)
    made = []

    def make(answers, seen=None):
        factory = manager.CAnalysisFactory(stdlib_dir=None, version_triple=(3, 12, 0))
        mgr = manager.CreateAnalysisMgr(factory)
        engine = ScriptedEngine(PyEngine(), mgr, answers, seen)
        made.append((mgr, engine))
        return engine

    yield make
    for mgr, engine in made:
        engine.destroy()
        mgr.Destroy()


def module_scope(path="/proj/m.py", name=""):
    from zirkbase import location
    return symrec.Scope(location.CreateFromPath(path), name)


def outcomes_in_subprocess(script, flags):
    """Runs `script` (a format text whose {paths!r} is this sys.path) in a new
    interpreter with `flags`; the texts after "outcome: " of its lines, and its
    standard error."""
    r = subprocess.run([sys.executable, *flags, "-c", script.format(paths=list(sys.path))],
                       capture_output=True, text=True, timeout=120)
    return ([line.split(": ", 1)[1] for line in r.stdout.splitlines()
             if line.startswith("outcome: ")], r.stderr)


def resolve(e, name, scope="", ctx=None):
    """What the engine `e` resolves `name` to in the scope `scope` of its file `e.loc`,
    in `ctx` or in a context of its own."""
    own = ctx is None
    ctx = ctx or e.NewContext()
    try:
        return e.ResolveToResult(symrec.FullyScopedName(e.loc, scope, name), ctx)
    finally:
        if own:
            ctx.Done()
