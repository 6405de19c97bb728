"""What the details store's lookup and creation tests share: a typing double whose
definition search answers from a table and records each search, a store over the
record engine double, and details made by hand and put in the store's cache."""
import _deduceiter_probe as probe
from deduceiter_support import ScopeEngine
from pysource import deducectx, deduceddetails as dd, placememo, symrec
from zirkbase import destroyable, location

Scope = symrec.Scope
LOC = location.CreateFromUrl("file:///work/m.py")
PYI = location.CreateFromUrl("file:///work/m.pyi")
BUILTINS = location.CreateFromUrl("file:///work/builtins.pyi")
TOP = Scope(LOC, "")


def single(ibytes, scope=TOP):
    return symrec.SingleResolvedInfoWithScope(ibytes, scope)


def class_single(loc, name):
    return symrec.CreateSingleResolvedForClass(loc, name)


class Typing(probe.TypingSupport):
    """`defs` maps (scope, kind letter) to the singles the search answers; a search
    with abort_on_class answers nothing when the table has classes for the scope.
    `special` holds the scopes that are special forms, `redundant` the singles that
    RemoveRedundantSingles takes out.  `on_search(scope, kind, ctx)`, when set, runs
    first (to mark the context or raise)."""

    def __init__(self, defs=None, special=(), redundant=()):
        destroyable.CDestroyable.__init__(self)
        self.defs = defs or {}
        self.special = set(special)
        self.redundant = set(redundant)
        self.searches = []
        self.asked_special = []
        self.on_search = None

    def _FindAllClsOrDefSingles(self, scope, kind, ctx, abort_on_class):
        self.searches.append((scope, chr(kind), abort_on_class))
        if self.on_search:
            self.on_search(scope, chr(kind), ctx)
        if abort_on_class and self.defs.get((scope, "c")):
            return []
        return list(self.defs.get((scope, chr(kind)), []))

    def IsSpecialForm(self, scope):
        self.asked_special.append(scope)
        return scope in self.special

    def RemoveRedundantSingles(self, singles):
        singles -= self.redundant


class Store:
    """A store over a record engine (or the engine given) and the typing double,
    destroyed with `close`."""

    def __init__(self, typing=None, memo=None, engine=None):
        self.engine = engine or ScopeEngine(memo or placememo.CPlaceMemo(None))
        self.typing = typing or Typing()
        self.impl = dd._CDetailsStoreImpl(self.engine, self.typing)

    def put(self, scope, details, ctx=None):
        """Caches `details` for `scope` as a complete lookup would."""
        self.impl._fClassDetailsCache.StoreCachedResult(scope, details, ctx or context())

    def class_details(self, scope, primary=None, cls=dd.CClassDetails):
        primary = primary or class_single(scope.loc, scope.name)
        return cls(scope, primary, None, details_store=self.impl)

    def close(self):
        self.impl.destroy()


def context(**options):
    return deducectx.CInferContext(**options)
