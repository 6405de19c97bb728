"""What the details-store tests over a scanned project share: the module's location, a
context of the project's engine, an engine that answers some terms itself, and a
typing support that finds a scope's class records through an engine, for a test
module that defines `project` (a scanned folder whose sources hold m.py)."""
import pytest

from deduceengine_support import PyEngine
from deduceiter_support import Typing
from pysource import deducectx, deduceengine
from pysource import deduceddetails as dd


@pytest.fixture
def loc(project):
    return project.Loc("m.py")


@pytest.fixture
def ctx(project):
    c = project.fEngine.NewContext()
    yield c
    c.Done()


class Engine(deduceengine.CTurboDeduceEngineImpl):
    """The real engine over a scanned project, but for the terms in `answers` (text to
    the records they resolve to, or an error to raise); _EnsureTypingReplaced answers
    those records as they are."""

    def __init__(self, mgr, answers):
        super().__init__(PyEngine(), mgr)
        self.answers = answers

    def ResolveToResult(self, fully_scoped, ctx=None):
        answer = self.answers.get(fully_scoped.name)
        if isinstance(answer, BaseException):
            raise answer
        if answer is not None:
            return deducectx.ResolveResult(frozenset(answer), None)
        return super().ResolveToResult(fully_scoped, ctx)

    def _EnsureTypingReplaced(self, term, result, ctx):
        if term.name in self.answers:
            return result.resolved
        return super()._EnsureTypingReplaced(term, result, ctx)


class ClassTyping(Typing):
    """A typing support whose class records of a scope are those its name resolves to
    in the enclosing scope, through the engine `engine`."""

    def __init__(self, engine):
        super().__init__()
        self.engine = engine

    def _FindAllClsOrDefSingles(self, scope, kind, ctx, abort_on_class=False):
        plain = scope.Unspecialized()
        result = self.engine.ResolveToResult(plain.Parent().ExprIn(plain.LeafName()), ctx)
        return [s for s in (result.resolved if result else ())
                if s.kind == kind and s.GetDefinedScope() == plain]


def bare_store():
    """A store allocated without its construction: every field None."""
    return dd._CDetailsStoreImpl.__new__(dd._CDetailsStoreImpl)


def built(name):
    """Whether the store's operation `name` has its body (the placeholder raises
    NotImplementedError whatever it is given; a body refuses a call without arguments)."""
    try:
        getattr(bare_store(), name)()
    except NotImplementedError:
        return False
    except TypeError:
        return True
    return True


def needs(*names):
    """Runs a test once the store operations `names`, built in other sources, are."""
    missing = [n for n in names if not built(n)]
    return pytest.mark.skipif(bool(missing), reason=f"not built here: {', '.join(missing)}")
