"""Fixture projects for the details store over the real engine: sources scanned with
builtins, typing and enum stubs of the tests' own (tests/detailstubs, and a typing
source in tests/detailslib), and a typing double whose answers the store's creation
needs while the engine's typing support answers "no typing construct".  No test
framework is imported here: the oracle's subprocess and the benchmark use it too."""
import os
import re

import _deduceiter_probe as probe
import scannedfolder
from deduceiter_support import entries
from pysource import deduceddetails, symrec
from zirkbase import location

HERE = os.path.dirname(os.path.abspath(__file__))
kStubs = os.path.join(HERE, "detailstubs")
kLib = os.path.join(HERE, "detailslib")

Scope = symrec.Scope
kDefKinds = (symrec.kFunctionKind, symrec.kMethodKind, symrec.kUnboundMethodKind)


def _Terms(trailer):
    """The stripped top-level terms of a subscript trailer "[a, b[c]]"."""
    terms, depth, start = [], 0, 1
    for i, ch in enumerate(trailer[1:-1], 1):
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "," and depth == 0:
            terms.append(trailer[start:i].strip())
            start = i + 1
    terms.append(trailer[start:-1].strip())
    return [t for t in terms if t]


class Typing(probe.TypingSupport):
    """The typing questions of the store, answered from the scanned facts: the classes
    and defs that define a scope in each file of its module, the typing stub's
    special forms and generic names, type parameters as type variables."""

    kSpecialForms = frozenset({"Literal", "Optional", "Union", "Any", "Type", "Self", "Tuple",
                               "Callable"})
    kGenericNames = frozenset({"Generic", "Protocol", "Tuple", "Callable", "Optional"})

    def __init__(self, engine, loc_cache):
        # The double has no fields of the real support's to release: its base's
        # construction is not run, so it stays destroyed.
        self.engine = engine
        self.locs = loc_cache
        self.urls = {}
        # Called with the context whenever a subscripted base is read: a test looks
        # scopes up from inside a class's filling.
        self.on_subscripts = None

    # -- definitions

    def _ModuleLocs(self, loc):
        primary = self.locs.GetPrimaryLocation(loc)
        return [primary] + [l for l in self.locs.GetSecondaryLocations(primary) if l != primary]

    def _FindAllClsOrDefSingles(self, scope, kind, ctx, abort_on_class=False):
        plain = scope.Unspecialized()
        parent = plain.Parent()
        if parent is None:
            return []
        rec = self.engine.GetScopeRec(Scope(scope.loc, parent.name), ctx)
        if rec is None:
            return []
        leaf = plain.LeafName()
        data = rec.GetInfoBytes(leaf)
        if not data:
            return []
        indexed = plain.LeafName(include_index=True) != leaf
        found = []
        for loc, scope_name, ibytes in self._Entries(data, scope.loc, parent.name, ctx):
            single = symrec.SingleResolvedInfoWithScope(ibytes, Scope(loc, scope_name))
            if single.kind not in (symrec.kClassKind,) + kDefKinds:
                continue
            defined = single.GetDefinedScopeName()
            if not (defined == plain.name if indexed
                    else symrec.RemoveAllScopeIndicies(defined) ==
                    symrec.RemoveAllScopeIndicies(plain.name)):
                continue
            if single.kind == symrec.kClassKind:
                if kind != symrec.kClassKind:
                    if abort_on_class:
                        return []
                    continue
            elif kind not in kDefKinds:
                continue
            found.append(single)
        locs = self._ModuleLocs(scope.loc)
        rank = {loc: i for i, loc in enumerate(locs)}
        found.sort(key=lambda s: rank.get(s.loc, len(locs)))
        return found

    def _Entries(self, data, loc, scope_name, ctx):
        """(location, scope name, info bytes) of each entry of a merged record's compound
        info bytes: another file's entries carry its place as a prefix.  Entries under a
        condition go through the engine's reader, which evaluates it."""
        if b":I" in data:
            return entries(data, Scope(loc, scope_name), self.engine, ctx)
        out = []
        for part in data.split(b";"):
            if part.startswith(b":u"):
                url, rest = part[2:].split(b" ", 1)
                other = self.urls.get(url)
                if other is None:
                    other = self.urls[url] = location.CreateFromUrl(
                        symrec.DecodeUrl(url).decode("utf-8"))
                name, entry = rest[2:].split(b" ", 1)
                out.append((other, name.decode("utf-8"), entry))
            else:
                out.append((loc, scope_name, part))
        return out

    def RemoveRedundantSingles(self, resolved):
        primary = {}
        for s in resolved:
            if self.locs.GetPrimaryLocation(s.loc) == s.loc:
                primary.setdefault(s.loc, set()).add((s.kind, s.GetDefinedScopeName()))
        for s in list(resolved):
            home = self.locs.GetPrimaryLocation(s.loc)
            if home != s.loc and (s.kind, s.GetDefinedScopeName()) in primary.get(home, ()):
                resolved.discard(s)

    # -- special forms and generic names of the typing module

    def _TypingClassName(self, scope):
        if scope is None or not self.locs.IsTypingLoc(scope.loc):
            return None
        plain = scope.Unspecialized()
        if plain.Parent() is None or not plain.Parent().IsTopLevelModule():
            return None
        return plain.LeafName()

    def _ScopeOf(self, arg):
        if isinstance(arg, symrec.CScope):
            return arg
        if isinstance(arg, symrec.CSingleResolvedInfo):
            # An instance names a special form by its class, as the real support reads it.
            if arg.IsInstance():
                return arg.GetClassScope()
            return arg.GetDefinedScope() if arg.IsClass() else None
        if isinstance(arg, (set, frozenset)):
            return next((s for s in map(self._ScopeOf, arg) if s is not None), None)
        return None

    def IsSpecialForm(self, arg):
        return self._TypingClassName(self._ScopeOf(arg)) in self.kSpecialForms

    def IsSpecialFormReturnsName(self, single):
        scope = self._ScopeOf(single)
        if self._TypingClassName(scope) in self.kSpecialForms:
            return scope.name
        return None

    def IsTypingGenericName(self, cls_single):
        return self._TypingClassName(self._ScopeOf(cls_single)) in self.kGenericNames

    def SpecialFormScope(self, name, terms, ctx):
        typing = self.locs.GetTypingPyiLoc() or self.locs.GetTypingLoc()
        texts = [symrec.PrefixExprWithLocationAndScope(t.name, t.scope.loc, t.scope.name)
                 for t in terms]
        return Scope(typing, f"{name}|0|[{','.join(texts)}]")

    # -- type variables: the type parameters a class or def declares

    def IsTypeVar(self, arg, ctx):
        """A name declared as a type parameter by the scope it is read in or one that
        encloses it (a class's own record holds its type parameters)."""
        if not isinstance(arg, symrec.CFullyScopedName) or not arg.name.isidentifier():
            return False
        scope = arg.scope
        while scope is not None and not scope.IsTopLevelModule():
            rec = self.engine.GetScopeRec(scope, ctx)
            data = rec.GetInfoBytes(arg.name) if rec is not None else None
            if data and any(part.startswith(b":P") for part in data.split(b";")):
                return True
            scope = scope.Parent()
        return False

    def _AddTypeVarNamesFromTypeExpr(self, hint, scope, names, seen, ctx):
        for name in re.findall(r"[A-Za-z_]\w*", hint):
            if name in seen:
                continue
            seen.add(name)
            if self.IsTypeVar(scope.ExprIn(name), ctx):
                names.append(name)

    def _AreAllSubscriptsUnboundTypeVars(self, trailer, non_typevars, bound, ctx, scope=None):
        if self.on_subscripts is not None:
            self.on_subscripts(ctx)
        terms = _Terms(trailer)
        return bool(terms) and all(
            t not in non_typevars and t not in bound and scope is not None
            and self.IsTypeVar(scope.ExprIn(t), ctx) for t in terms)

    def SubstituteBoundTypeVars(self, expr, bindings, ctx):
        bound = bindings.get(expr.name) if bindings else None
        return bound if bound is not None else expr


def Names(details_list):
    """The defined scope names of details (None stays None)."""
    return [None if d is None else d.fDefinedScopeName for d in details_list]


class Project:
    """A scanned folder of `files` (relative path -> text) with the own stubs, whose
    engine holds a details store over the typing double.  `Scope`, `Single`, `Ctx` and
    `Details` read names of the folder's files."""

    def __init__(self, root, files, stubs=kStubs, lib=kLib, version_triple=None):
        src = scannedfolder.WriteTree(os.path.join(root, "src"), files)
        work = os.path.join(root, "work")
        os.makedirs(work, exist_ok=True)
        self.fFolder = scannedfolder.CScannedFolder([src], work, stubs=stubs, stdlib_dir=lib,
                                                    version_triple=version_triple)
        self.fStore = None
        self.fStubs = stubs
        try:
            engine = self.fEngine = self.fFolder.fEngine
            self.fLocCache = self.fFolder.fMgr.fLocCache
            self.fTyping = Typing(engine, self.fLocCache)
            self.fStore = deduceddetails._CDetailsStoreImpl(engine, self.fTyping)
            probe.set_engine_member(engine, "_fDetailsStore", self.fStore)
            if lib:
                self.fFolder.Scan([os.path.join(lib, "typing.py")] +
                                  [os.path.join(stubs, p) for p in sorted(os.listdir(stubs))])
        except BaseException:
            self.Destroy()
            raise

    def Loc(self, relpath):
        return self.fFolder.Loc(relpath)

    def Scope(self, relpath, name):
        return symrec.NormalizedScope(self.Loc(relpath), symrec.EnsureScopeNameIndicies(name))

    def StubLoc(self, name):
        """The location of one of the stub folder's files."""
        return location.CreateFromPath(os.path.join(self.fStubs, name))

    def BuiltinScope(self, name):
        return symrec.NormalizedScope(self.fLocCache.GetBuiltinLoc(),
                                      symrec.EnsureScopeNameIndicies(name))

    def Ctx(self):
        return self.fEngine.NewContext()

    def Resolve(self, relpath, scope_name, name):
        return self.fFolder.Resolve(relpath, scope_name, name)

    def Details(self, relpath, name, ctx=None):
        """The store's details of the scope `name` of a file, in a context of its own
        unless `ctx` is given."""
        return self._Details(self.Scope(relpath, name), ctx)

    def BuiltinDetails(self, name, ctx=None):
        """The store's details of the builtins class `name`."""
        return self._Details(self.BuiltinScope(name), ctx)

    def _Details(self, scope, ctx):
        own = ctx is None
        ctx = ctx or self.Ctx()
        try:
            return self.fStore.GetDetails(scope, ctx)
        finally:
            if own:
                ctx.Done()

    def Destroy(self):
        try:
            if self.fStore is not None:
                self.fStore.destroy()
        finally:
            self.fFolder.Destroy()


def BaseNames(details):
    """The immediate bases as (text, defined scope name or None)."""
    return [(text, None if d is None else d.fDefinedScopeName)
            for text, d in details.fImmediateBaseList]
