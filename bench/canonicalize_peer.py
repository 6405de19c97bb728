"""The resolved-set reduction written plainly in Python, rule for rule, over the same
engine, typing-support and location-cache services as pysource.canonicalize: the
peer its benchmark compares against."""
from pysource import symrec, textkit

ALWAYS_CANONICAL = frozenset(map(ord, "dmUciMD"))
TYPE_HINT = frozenset(map(ord, "yY"))
TYPED_LITERAL = ord("t")
CLASS, INSTANCE, MODULE = ord("c"), ord("i"), ord("M")


class _Typing:
    """The typing support's Python methods; one whose Python form is not built yet is
    stood in by the answer its C-level placeholder gives (no construct).  A probe is a
    call with stand-in arguments: a built method may refuse them with another error."""

    def __init__(self, support, sample, ctx):
        probes = {"IsSpecialForm": ((sample,), False),
                  "IsSingleResolvedAny": ((sample, False, ctx), False),
                  "DoesSingleAllowAnything": ((sample,), False),
                  "ExpandSpecialForm": ((sample, ctx), None),
                  "_ResolveGetItemForSpecialForm": (("Union|0|", "[int]", None, ctx), None)}
        for name, (args, placeholder) in probes.items():
            method = getattr(support, name)
            try:
                method(*args)
            except NotImplementedError:
                method = (lambda answer: lambda *a: answer)(placeholder)
            except Exception:  # noqa: BLE001 - built: it refused the probe's arguments
                pass
            setattr(self, name, method)


_typing_of = {}


def TypingOf(engine, sample):
    support = engine._fTypingSupportImpl
    if support not in _typing_of:
        ctx = engine.NewContext()
        _typing_of[support] = _Typing(support, sample, ctx)
        ctx.Done()
    return _typing_of[support]


class PyReducer:
    def __init__(self, engine, keep_hints=False, keep_any=False, sample=None):
        self.engine = engine
        self.typing = TypingOf(engine, sample)
        self.memo = engine._fLocCache
        self.keep_hints, self.keep_any = bool(keep_hints), bool(keep_any)
        self.reduced, self.groups, self.primitives = set(), {}, set()
        self.nested = None
        self.path = []

    def clear(self):
        self.reduced.clear()
        self.groups.clear()
        self.primitives.clear()

    def reduce(self, resolved, ctx=None):
        if ctx is None:
            ctx = self.engine.NewContext()
        self.add(resolved or (), ctx)
        self.reduce_generics()
        return self.reduced - self.primitives

    # -- the driver

    def add(self, resolved, ctx):
        for single in resolved:
            kind = single.kind
            if self.typing.IsSpecialForm(single):
                if single in self.path:
                    continue
                self.path.append(single)
                try:
                    reduced = self.special_form(single, ctx, True) or ()
                    if len(reduced) == 1 and single in reduced:
                        self.add_single(single)
                    elif reduced:
                        self.add(reduced, ctx)
                finally:
                    self.path.pop()
            elif kind in ALWAYS_CANONICAL:
                self.add_single(single)
            elif kind in TYPE_HINT:
                if single in self.path:
                    continue
                self.path.append(single)
                try:
                    reduced = self.type_hint(single, ctx)
                    if self.keep_hints:
                        self.add_single(single)
                        self.primitives.update(reduced)
                    elif reduced:
                        self.add(reduced, ctx)
                finally:
                    self.path.pop()
            elif kind == TYPED_LITERAL:
                cls_scope = single.GetClassScope()
                self.add_single(single if cls_scope is None
                                else symrec.CreateSingleResolvedForInstance(cls_scope))
            else:
                self.engine.fLog("Unexpected single in ReduceResolved(): {}".format(repr(single)))

    def add_single(self, single):
        memo, kind = self.memo, single.kind
        if kind in (CLASS, INSTANCE, MODULE) and memo.IsBuiltinLoc(single.loc):
            primary = memo.GetBuiltinLoc()
            if single.loc != primary:
                single = symrec.SingleResolvedInfo(single.ibytes, primary, single.scope_name,
                                                   single.conditional)
                if single is None:
                    return
        if memo.FetchSingleResolveds() and kind == INSTANCE and memo.IsBuiltinLoc(single.loc):
            name = symrec.SplitScopeNameFromSuffixes(self.class_name(single))[0]
            if name == "str":
                self.reduced.add(memo.fStrSingleResolved)
                return
            if name == "bytes":
                self.reduced.add(memo.fStrSingleResolved if memo.GetPythonMajorVersion() == 2
                                 else memo.fBytesSingleResolved)
                return
            if name == "unicode":
                self.reduced.add(memo.fUnicodeSingleResolved)
                return
            if name == "basestring":
                self.reduced.add(memo.fStrSingleResolved)
                self.reduced.add(memo.fUnicodeSingleResolved if memo.GetPythonMajorVersion() == 2
                                 else memo.fBytesSingleResolved)
                return
        if kind in (CLASS, INSTANCE):
            name, index, _ = symrec.SplitScopeNameFromSuffixes(self.class_name(single))
            key = (kind, single.loc, symrec.AppendScopeSuffixes(name, index, None))
            self.groups.setdefault(key, set()).add(single)
        self.reduced.add(single)

    @staticmethod
    def class_name(single):
        if single.IsClass():
            return single.GetDefinedScopeName()
        if single.IsInstance():
            return single.GetClassNameOfInstance()
        return None

    # -- generic groups

    def reduce_generics(self):
        for (_, loc, name), group in list(self.groups.items()):
            if len(group) < 2:
                continue
            plain, specialized = [], []
            for single in group:
                subscripts = symrec.SplitScopeNameFromSuffixes(self.class_name(single))[2]
                if subscripts is None:
                    plain.append(single)
                else:
                    specialized.append((single, subscripts))
            if specialized:
                self.reduced.difference_update(plain)

    # -- special forms

    def special_form(self, single, ctx, ignore_type_var=False):
        if self.typing.IsSingleResolvedAny(single, False, ctx):
            return {single} if self.keep_any else set()
        cls_scope = single.GetClassScope()
        if cls_scope is None:
            return set()
        name, index, subscripts = symrec.SplitScopeNameFromSuffixes(cls_scope.name)
        if subscripts is None or name in ("Tuple", "Literal"):
            return {single}
        if name == "TypeVar":
            out = set()
            if ignore_type_var:
                return out
            for term in (single.GetFullyScopedSubscripts() or [])[1:]:
                out.update(self.engine.ResolveToResult(term, ctx).resolved)
            return out
        if name == "Type":
            return self.typing.ExpandSpecialForm(single, ctx)
        parent = cls_scope.Parent()
        if parent is None:
            return set()
        return self.typing._ResolveGetItemForSpecialForm(
            symrec.AppendScopeIndex(name, index), subscripts, parent, ctx)

    # -- hint records

    def type_hint(self, single, ctx):
        text = textkit.AsStr(single.GetTypeHintBytes())
        resolved = self.engine.ResolveToResult(single.scope.ExprIn(text), ctx).resolved
        out = set()
        for s in resolved:
            if self.typing.IsSingleResolvedAny(s, False, ctx):
                if self.keep_any:
                    out.add(s)
            elif self.typing.IsSpecialForm(s) and not s.ClassNameMatches("Tuple"):
                as_class = s.ClassNameMatches("Type")
                for x in self.special_form(s, ctx) or ():
                    if not x.IsClass():
                        continue
                    name = x.GetDefinedScopeName()
                    base, index, subscripts = symrec.SplitScopeNameFromSuffixes(name)
                    if subscripts is not None:
                        name = symrec.AppendScopeSuffixes(
                            base, index, self.subscripts(subscripts, s.scope, ctx))
                    make = (symrec.CreateSingleResolvedForClass if as_class
                            else symrec.CreateSingleResolvedForInstance)
                    out.add(make(x.loc, name))
            elif s.IsClass():
                base, index, subscripts = symrec.SplitScopeNameFromSuffixes(
                    symrec.UnpackClassInfo(s.ibytes).scope_name)
                if self.memo.IsTypingLoc(s.loc) and base == "NamedTuple":
                    name = s.GetDefinedScopeName()
                else:
                    name = symrec.AppendScopeSuffixes(
                        base, index, self.subscripts(subscripts, s.scope, ctx))
                out.add(symrec.CreateSingleResolvedForInstance(s.loc, name))
        return out

    def subscripts(self, text, scope, ctx):
        if text is None:
            return None
        if not (text.startswith("[") and text.endswith("]")):
            return text
        parts = symrec.NonNestedSplit(text, ",", 1, len(text) - 1, True)
        if not parts:
            return text
        sets = []
        for part in parts:
            kept = set()
            for s in self.engine.ResolveHint(scope.ExprIn(part), ctx):
                if not self.typing.DoesSingleAllowAnything(s):
                    kept.add(symrec.CreateSingleResolvedForInstance(s.loc, s.GetDefinedScopeName())
                             if s.IsClass() else s)
            if kept:
                if self.nested is None:
                    self.nested = PyReducer(self.engine, sample=s)
                else:
                    self.nested.clear()
                kept = self.nested.reduce(frozenset(kept), ctx)
            sets.append(kept)
        if not any(sets):
            return None
        return b"[" + b",".join(self.engine._TypeHintForResolved(frozenset(s), scope, ctx)
                                for s in sets) + b"]"
