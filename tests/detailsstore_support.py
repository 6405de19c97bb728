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
    """A definition search over the stored records: `defs` maps (scope, kind letter) to
    the singles to answer instead; other scopes are sought in the records of the
    parent scope, in the scope's primary file and its stubs (primary first), when the
    double has an engine.  A search with abort_on_class answers nothing when a class
    defines the scope.  `special` holds the scopes that are special forms, `redundant`
    the singles that RemoveRedundantSingles takes out.  `on_search(scope, kind, ctx)`,
    when set, runs first (to mark the context or raise)."""

    def __init__(self, defs=None, special=(), redundant=()):
        destroyable.CDestroyable.__init__(self)
        self.defs = defs or {}
        self.special = set(special)
        self.redundant = set(redundant)
        self.searches = []
        self.asked_special = []
        self.on_search = None
        self.engine = None

    def IsTypeVar(self, arg, ctx, resolved=None):
        # The double's records name no type variable.
        return False

    def _FindAllClsOrDefSingles(self, scope, kind, ctx, abort_on_class=False):
        kind = chr(kind)
        self.searches.append((scope, kind, abort_on_class))
        if self.on_search:
            self.on_search(scope, kind, ctx)
        if (scope, kind) in self.defs or (scope, "c") in self.defs:
            if abort_on_class and self.defs.get((scope, "c")):
                return []
            return list(self.defs.get((scope, kind), []))
        found = self._Stored(scope, ctx)
        if abort_on_class and any(s.IsClass() for s in found):
            return []
        return [s for s in found if chr(s.kind) == kind]

    def _Stored(self, scope, ctx):
        if self.engine is None or scope.IsTopLevelModule():
            return []
        memo = self.engine._fLocCache
        primary = memo.GetPrimaryLocation(scope.loc)
        found = []
        for loc in [primary] + list(memo.GetSecondaryLocations(primary) or []):
            here = Scope(loc, scope.name)
            parent = here.Parent()
            rec = self.engine.GetScopeRec(parent, ctx)
            ibytes = rec.GetInfoBytes(here.LeafName()) if rec is not None else None
            for entry in (ibytes or b"").split(b";"):
                if entry[:2] == b":U":          # a method as the class body holds it
                    entry = b":m" + entry[2:]
                if entry[:2] in (b":c", b":d", b":m"):
                    single = symrec.SingleResolvedInfoWithScope(entry, parent)
                    if single.GetDefinedScope() == here:
                        found.append(single)
        return found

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
        if engine is not None:
            self.typing.engine = engine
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
