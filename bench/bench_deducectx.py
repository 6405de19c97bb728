"""One inference's context work, called from Python: a top-level context, then per
term a sub-context with its whole expression, three scopes seen, a resolved import, a
replayed cache hit and Done; against the same sequence on a plain Python class with
the same rules (walks up the parents that stop at the first that already holds the
element, merge sets, a free list) and a dictionary cache."""
import pathlib
import sys

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
from common import report  # noqa: E402

from pysource import _quickget, deducectx, symrec  # noqa: E402
from zirkbase import location  # noqa: E402

LOC = location.CreateFromUrl("file:///bench/a.py")
TERMS = [symrec.FullyScopedName(LOC, "", f"name{i}") for i in range(8)]
SCOPES = [symrec.Scope(LOC, n) for n in ("", "C", "C.m")]
LOGGER = _quickget.CLogger("bench")   # writes nothing
NOW = _quickget.GetNowTime


class PyCtx:
    """The peer: the fields and rules of an inference context, in Python."""
    free = []

    def _Init(self, end_time=-1.0, terms=(), parent=None, logger=None, isolated=False,
              whole_expr=None):
        self._fIsolatedCount = 1 if isolated else 0
        self._fIsolatedFromReasons = None
        self._fStartTime = NOW()
        self.fLog = logger
        self.fLoggingEnabled = logger is not None and logger.fOutputFile is not None
        self.fLoggingPrefix = ""
        self.end_time = self._fStartTime + 0.5 if end_time < 0 else end_time
        self.fScopesSeen = set()
        self.fResolvedImports = set()
        self._fMergedScopesSeen = None
        self._fMergedResolvedImports = None
        self.fTermsLookedFor = set(terms)
        if whole_expr is not None:
            self.fTermsLookedFor.add(whole_expr)
        self.fMaxTermsToLookFor = 16
        self.abandoned = False
        self.fParentCtx = parent
        self.fScopeStack = []
        self.fWholeExpr = whole_expr
        self.fIncomplete = False
        self.fReasonIncomplete = None
        self.fNeedsScan = None
        self._fResolutionStepList = []

    def SubContext(self, isolated=False):
        sub = PyCtx.free.pop() if PyCtx.free else PyCtx()
        sub._Init(self.end_time, () if isolated else self.fTermsLookedFor, self, self.fLog,
                  isolated)
        return sub

    def SetWholeExpr(self, whole_expr, add):
        assert whole_expr is not None and self.fWholeExpr is None
        self.fWholeExpr = whole_expr
        if add:
            self.fTermsLookedFor.add(whole_expr)

    def AddScopeToScopesSeen(self, scope):
        scope = scope.Unspecialized()
        ctx = self
        while ctx is not None:
            n = len(ctx.fScopesSeen)
            ctx.fScopesSeen.add(scope)
            if len(ctx.fScopesSeen) == n:
                break
            ctx = ctx.fParentCtx

    def AddResolvedImport(self, from_loc, name, target_loc):
        triple = (from_loc, name, target_loc)
        ctx = self
        while ctx is not None:
            n = len(ctx.fResolvedImports)
            ctx.fResolvedImports.add(triple)
            if len(ctx.fResolvedImports) == n:
                break
            ctx = ctx.fParentCtx

    def _Update(self, items, attr, merged_attr):
        if type(items) is frozenset:
            if not items:
                return
            merged = getattr(self, merged_attr)
            if merged is None:
                setattr(self, merged_attr, {items})
            elif items in merged:
                return
            else:
                merged.add(items)
        ctx = self
        while ctx is not None:
            s = getattr(ctx, attr)
            n = len(s)
            s.update(items)
            if len(s) == n:
                break
            ctx = ctx.fParentCtx

    def UpdateScopesSeen(self, scopes):
        self._Update(scopes, "fScopesSeen", "_fMergedScopesSeen")

    def UpdateResolvedImports(self, imports):
        self._Update(imports, "fResolvedImports", "_fMergedResolvedImports")

    def MarkAsIncomplete(self, reason):
        ctx = self
        while ctx is not None:
            if not ctx.fIncomplete:
                ctx.fIncomplete, ctx.fReasonIncomplete = True, reason
            ctx = ctx.fParentCtx

    def Done(self):
        self.__dict__.clear()
        PyCtx.free.append(self)


class PyCache:
    """The peer of the context-aware cache: a dictionary of (value, scopes)."""

    def __init__(self):
        self.entries = {}

    def FindCachedResult(self, key, parent_ctx, default=None):
        entry = self.entries.get(key)
        if entry is None:
            return default
        (result, reason, imports), scopes = entry
        if parent_ctx is None:
            return result
        parent_ctx.UpdateScopesSeen(scopes)
        parent_ctx.UpdateResolvedImports(imports)
        if reason is not None and parent_ctx.fReasonIncomplete is None:
            parent_ctx.MarkAsIncomplete(reason)
        return result

    def StoreCachedResult(self, key, result, sub_ctx):
        self.entries[key] = ((result, sub_ctx.fReasonIncomplete,
                              frozenset(sub_ctx.fResolvedImports)), frozenset(sub_ctx.fScopesSeen))


def make_top_ours():
    free = FREE
    top = free.pop() if free else deducectx.CInferContext.__new__(deducectx.CInferContext)
    top._Init(logger=LOGGER)
    return top


def make_top_peer():
    top = PyCtx.free.pop() if PyCtx.free else PyCtx()
    top._Init(logger=LOGGER)
    return top


def inference(make_top, cache):
    top = make_top()
    for t in TERMS:
        sub = top.SubContext()
        sub.SetWholeExpr(t, True)
        for s in SCOPES:
            sub.AddScopeToScopesSeen(s)
        sub.AddResolvedImport(LOC, t.name, None)
        cache.FindCachedResult("hit", sub)
        sub.Done()
    top.Done()


def prepare(make_top, cache):
    sub = make_top()
    sub.AddScopeToScopesSeen(SCOPES[0])
    sub.AddResolvedImport(LOC, "os", None)
    cache.StoreCachedResult("hit", "value", sub)
    assert cache.FindCachedResult("hit", None) == "value"
    sub.Done()


try:
    OUR_CACHE = deducectx.CContextAwareCache("bench", 100)
except NotImplementedError:
    OUR_CACHE = None
if OUR_CACHE is None:
    print("deducectx: the context-aware cache needs the scope-dependent cache; not measured")
else:
    import ctypes
    _name = ctypes.PYFUNCTYPE(ctypes.c_char_p, ctypes.py_object)(
        ("PyCapsule_GetName", ctypes.pythonapi))
    _pointer = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object, ctypes.c_char_p)(
        ("PyCapsule_GetPointer", ctypes.pythonapi))
    _capsule = deducectx.__c_api__["_gUnusedInferContextImpl"]
    FREE = ctypes.py_object.from_address(_pointer(_capsule, _name(_capsule))).value
    peer_cache = PyCache()
    prepare(make_top_ours, OUR_CACHE)
    prepare(make_top_peer, peer_cache)
    report("deducectx: one inference's context work",
           (lambda: inference(make_top_ours, OUR_CACHE), 2000),
           (lambda: inference(make_top_peer, peer_cache), 2000), "plain Python class")
    OUR_CACHE.destroy()
