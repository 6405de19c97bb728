"""The details store over scanned fixture projects, for the tests of class creation,
filling and base discovery: builtins, typing and enum stubs of our own, the test-only
module's derivable store double with the steps other sources build modelled here (the
stub-first key, the primary record, the per-file infos, the scope lookup through the
store's own class-details cache), and a typing double answering what the store asks
of the typing support."""
import contextlib

import _deduceiter_probe as probe
from pysource import deduceddetails as dd, symrec

STUBS = {
    "builtins.pyi": "class object: ...\nclass int: ...\nclass str: ...\nclass list: ...\n"
                    "class dict: ...\nclass set: ...\nclass frozenset: ...\nclass tuple: ...\n",
    "typing.pyi": "class Generic: ...\nclass Protocol: ...\nclass List(list): ...\n"
                  "class Dict(dict): ...\nclass Set(set): ...\nclass FrozenSet(frozenset): ...\n"
                  "class Tuple(tuple): ...\nclass Literal: ...\n",
    "enum.pyi": "class EnumType: ...\nclass Enum: ...\nclass IntEnum(int, Enum): ...\n"
                "class Flag(Enum): ...\nclass IntFlag(int, Flag): ...\n"
                "class Outer:\n    class Enum: ...\n",
}

OBJECT = ("object|0|", "builtins.pyi")
MISSING = object()


def class_singles(folder, scope):
    """The class records defining `scope`'s class (module level, or nested by plain
    dotted names) in its module's source and stub, the source file's first."""
    plain = scope.Unspecialized().name
    ctx = folder.fEngine.NewContext()
    try:
        found = folder.fEngine._fTypingSupportImpl._FindAllClsOrDefSingles(
            symrec.Scope(scope.loc, plain), symrec.kClassKind, ctx)
    finally:
        ctx.Done()
    found.sort(key=lambda s: str(s.loc.fUrl).endswith(".pyi"))
    return found


class Typing(probe.TypingSupport):
    """The typing support's answers the store asks: the class records of a scope,
    typing-generic names (Generic and Protocol of the typing stub), special forms by
    name (`special`), and type variables named in `typevars`."""

    def __init__(self, folder, typevars=(), special=()):
        # The double stands in for the support's fields: nothing of the base is built,
        # so there is nothing to destroy.
        self.folder = folder
        self.typevars = set(typevars)
        self.special = set(special)
        self.unbound_asked = []

    def IsSpecialForm(self, arg):
        return symrec.RemoveAllScopeIndicies(arg.Unspecialized().name) in self.special

    def IsTypingGenericName(self, single):
        return single.scope_name == "" and single.GetDefinedScopeName() in (
            "Generic|0|", "Protocol|0|") and self.folder.fEngine._fLocCache.IsTypingLoc(single.loc)

    def _FindAllClsOrDefSingles(self, scope, kind, ctx, abort_on_class=False):
        return class_singles(self.folder, scope)

    def _AreAllSubscriptsUnboundTypeVars(self, trailer, non_typevars, bound, ctx, scope):
        self.unbound_asked.append((trailer, non_typevars, scope))
        terms = [t.strip() for t in trailer[1:-1].split(",")]
        return all(t in self.typevars and t not in bound and t not in non_typevars for t in terms)

    def SubstituteBoundTypeVars(self, expr, bindings, ctx):
        value = bindings.get(expr.name)
        return expr if value is None else value


class Store(probe.DetailsStoreImpl):
    """The store with the other sources' steps modelled: the stub-first key, the
    primary record (the source file's), per-file infos binding the type variables
    `declares` gives for a class's scope name, and the scope lookup: the class-details
    cache first, else the class records of the scope through _CreateClassDetails in a
    sub-context, stored again under the scope; a def gets callable details."""

    def __init__(self, folder, typing, declares=None):
        super().__init__(folder.fEngine, typing)
        self.folder = folder
        self.declares = declares or {}
        self.created = []
        self.special_asked = []
        self.infos_asked = []
        self.callables = {}

    def _PreferPyiKeyFunc(self, single):
        return (0 if self._fLocCache.IsPyiLocation(single.scope.loc) else 1, single)

    def _FindPrimarySingle(self, scope, all_singles):
        return all_singles[0]

    def _FindSingleFileTypeVarInfo(self, single, parent_details, ctx):
        self.infos_asked.append(single)
        names = self.declares.get(single.GetDefinedScopeName(), [])
        return dd._CSingleFileTypeVarInfo(single.loc, list(names), bool(names), parent_details,
                                          None)

    def _InitializeSpecialFormDetails(self, details, ctx):
        self.special_asked.append((details, dict(details._fSingleFileDetailsDict)))

    def _GetDetailsForScope(self, scope, ctx, kind_hint=0):
        if scope.IsTopLevelModule():
            return None
        cached = self._fClassDetailsCache.FindCachedResult(scope, ctx, MISSING)
        if cached is not MISSING:
            return cached
        singles = class_singles(self.folder, scope)
        if not singles:
            return None
        sub = ctx.SubContext()
        try:
            details = self._CreateClassDetails(scope, singles, sub)
            self.created.append(details)
            self._fClassDetailsCache.StoreCachedResult(scope, details, sub)
        finally:
            sub.Done()
        return details

    def GetDetails(self, arg, ctx):
        if isinstance(arg, (set, frozenset)):
            singles = sorted((s for s in arg if s.IsClass() or s.IsDef()),
                             key=self._PreferPyiKeyFunc)
            if not singles:
                return None
            arg = singles[0]
        if isinstance(arg, symrec.CSingleResolvedInfo):
            if arg.IsDef():
                # a callable: its details, without flags or hints
                scope = arg.GetDefinedScope()
                return self.callables.setdefault(scope, dd.CCallableDetails(scope, arg, None, self))
            if not arg.IsClass():
                return None
            arg = arg.GetDefinedScope()
        return self._GetDetailsForScope(arg, ctx)


class Project:
    """One scanned fixture project and its store."""

    def __init__(self, folder, store):
        self.folder, self.store = folder, store
        self.eng = folder.fEngine
        self.loc_cache = self.eng._fLocCache

    def loc(self, rel):
        return self.folder.Loc(rel)

    def scope(self, name, rel="m.py"):
        return symrec.Scope(self.loc(rel), ".".join(p + "|0|" for p in name.split(".")))

    def details(self, name, rel="m.py"):
        with self.ctx() as ctx:
            return self.store.GetDetails(self.scope(name, rel), ctx)

    def builtin_object(self):
        with self.ctx() as ctx:
            return self.store.GetDetails(symrec.Scope(self.loc_cache.GetBuiltinLoc(), "object|0|"),
                                         ctx)

    def singles(self, name, rel="m.py"):
        return class_singles(self.folder, self.scope(name, rel))

    def ctx(self):
        return Ctx(self.eng)

    @contextlib.contextmanager
    def OtherStore(self, cls):
        """A second store of the class `cls` (a Store) over the same project, destroyed
        on leaving the block."""
        store = cls(self.folder, self.store._fTypingSupportImpl)
        try:
            yield store
        finally:
            store.destroy()


class Ctx:
    """A fresh context of the engine, released on leaving the block."""

    def __init__(self, eng):
        self.ctx = eng.NewContext()

    def __enter__(self):
        return self.ctx

    def __exit__(self, *exc):
        self.ctx.Done()


class Projects:
    """Make(files, typevars=(), declares=None, special=(), store=Store, stubs=None,
    **scan) gives a Project over the scanned `files` with the stubs above, `stubs`
    replacing some of them; Destroy destroys the stores made."""

    def __init__(self, scanned):
        self.scanned = scanned
        self.stores = []

    def Make(self, files, typevars=(), declares=None, special=(), store=Store, stubs=None,
             **scan):
        folder = self.scanned(files, stubs={**STUBS, **(stubs or {})}, **scan)
        made = store(folder, Typing(folder, typevars, special), declares)
        self.stores.append(made)
        return Project(folder, made)

    def Destroy(self):
        for store in self.stores:
            store.destroy()


def where(details):
    """A details object as (scope name, the file of its scope), for comparison."""
    if details is None:
        return None
    return (details.fDefinedScopeName, str(details.fDefinedScope.loc.fUrl).rsplit("/", 1)[1])


def immediate(details):
    return [(text, where(base)) for text, base in details.fImmediateBaseList]


def hand_made(p, name, bases=(), typing_generic=False, loc=None, all_bases=None):
    """Class details of `name` made here, its immediate bases `bases` and, when given,
    its complete list `all_bases`."""
    scope = symrec.Scope(loc or p.loc("m.py"), name)
    details = dd.CClassDetails(scope, symrec.CreateSingleResolvedForClass(scope), None, p.store)
    details._SetGenericFlags(typing_generic, False)
    details._SetImmediateBaseClassList([(b.fDefinedScopeName if b else "?", b) for b in bases])
    if all_bases is not None:
        details._SetAllBaseDetailsList(all_bases)
    return details
