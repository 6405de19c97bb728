"""What the deduceiterators tests share: Python doubles of the engine and of the
condition evaluator over the test-only module's C subclasses, and a location cache
over the stand-in manager and real folders."""
import _deduceiter_probe as probe
from pysource import deduceiterators, symrec
from zirkbase import destroyable, location

TREE = {
    "stubs/builtins.pyi": "class int: ...\n",
    "stubs/typing.pyi": "",
    "lib/types.py": "",
    "lib/typing.py": "",
    "proj/mod.py": "def f(): pass\n",
    "proj/mod.pyi": "class f: ...\n",
    "proj/pkg/__init__.py": "",
    "proj/pkg/sub.py": "",
    "lib/os.py": "",
}

LOC = location.CreateFromUrl("file:///work/a.py")
OTHER_URL = "file:///work/other.py"
OTHER = location.CreateFromUrl(OTHER_URL)


class Evaluator(probe.Evaluator):
    """Answers conditions from a dict (condition bytes to 0 or 1; 1 when absent) and
    records each call."""

    def __init__(self, answers=None):
        super().__init__(None)
        self.answers = answers or {}
        self.calls = []

    def EvaluateSimpleCondition(self, scope, condition, ctx):
        self.calls.append((scope, condition, ctx))
        answer = self.answers.get(condition, 1)
        if isinstance(answer, BaseException):
            raise answer
        return answer


class Engine(probe.Engine):
    """An engine whose operations are the callables a test sets as attributes."""

    def __init__(self, loc_cache=None, evaluator=None):
        super().__init__()
        self.SetMember("_fLocCache", loc_cache)
        self.SetMember("_fSimpleConditionEvaluator", evaluator)


def exhausted():
    return probe.c_exhausted()


def slot(name, it, *args):
    return probe.ib_slot(name, it, *args)


def entries(data, scope=None, engine=None, ctx=None, prefix_filter=None):
    """The triples of compound info bytes, read with GetNext through the C table."""
    it = deduceiterators.InfoBytesIter(data, scope, engine, ctx, prefix_filter)
    out = []
    while True:
        item = slot("GetNext", it)
        if item is exhausted():
            return out
        out.append(item)


def enc(url):
    return symrec.EncodeUrl(url)


class SingleEngine(Engine):
    """An engine that builds records with the record factory and records the calls
    the single-resolved iterator makes."""

    def __init__(self, loc_cache=None, evaluator=None, store=None, typing=None):
        super().__init__(loc_cache, evaluator)
        self.SetMember("_fDetailsStore", store)
        self.SetMember("_fTypingGenericSupport", typing)
        self.built = []
        self.popped = []

    def _SingleResolvedInfo(self, ibytes, scope, condition=None, pop_leading=True):
        self.built.append((ibytes, scope, condition, pop_leading))
        return symrec.SingleResolvedInfoWithScope(ibytes, scope)

    def _PopPrefixesFromWithinTypeHint(self, single, ctx):
        self.popped.append((single, ctx))
        return single.ReplaceInfoBytes(b":ypopped")


class Store(probe.DetailsStore):
    def __init__(self, details=None):
        super().__init__()
        self.details = details
        self.asked = []

    def GetDetails(self, scope, ctx):
        self.asked.append((scope, ctx))
        return self.details


class Details(probe.Details):
    """Specializes a record by appending "[s]" to its info bytes, or as `to` says."""

    def __init__(self, to=None):
        self.to = to

    def SpecializeSingle(self, single):
        if self.to is not None:
            return single.ReplaceInfoBytes(self.to)
        return single.ReplaceInfoBytes(single.ibytes + b"[s]")


class Typing(probe.TypingSupport):
    def __init__(self, singles=None):
        # The double's answers stand in for the support's fields: only the base's
        # construction runs.
        destroyable.CDestroyable.__init__(self)
        self.singles = singles or {}
        self.asked = []

    def IsSpecialForm(self, name):
        return name.name.lstrip(".") in self.singles

    def GetSingleForSpecialFormName(self, name, instance, ctx):
        self.asked.append((name, instance, ctx))
        return self.singles[name]

    def IsTypeVar(self, arg, ctx, resolved=None):
        # Without an engine no name can be resolved: no type variable is known.
        return False


class FolderTyping(probe.TypingSupport):
    """A typing double made by the support's own construction over a scanned folder,
    so the operations a test leaves to it read the folder's facts; of those the double
    always hands to Python, it knows no special form and no type variable."""

    def __init__(self, folder):
        from pysource import deducetyping
        deducetyping.CTypingGenericSupport.__init__(self, folder.fEngine, folder.fMgr)

    def IsSpecialForm(self, name):
        return False

    def IsSpecialFormReturnsName(self, arg):
        return None

    def IsTypeVar(self, name, ctx):
        return False


class ScopeEngine(SingleEngine):
    """An engine over hand-built records: `recs` maps scopes to records, `is_def`
    answers GetIsDef, `instances` maps instance scopes to record lists, `imports` maps
    (module name, importing location) to target locations."""

    def __init__(self, loc_cache=None, store=None, star_cache=None):
        super().__init__(loc_cache, None, store)
        self.recs = {}
        self.is_def = {}
        self.instances = {}
        self.imports = {}
        self.fetched = []
        self._fImportStarAllCache = star_cache

    def GetScopeRec(self, scope, ctx=None, primary_only=False):
        self.fetched.append(scope)
        return self.recs.get(scope)

    def GetIsDef(self, scope, ctx):
        return self.is_def.get(scope, False)

    def _GetInstanceScopeList(self, leaf, fallback, ctx):
        return self.instances.get(leaf)

    def GetLocForNameInImportNamespace(self, mod_name, from_loc, ctx=None):
        return self.imports.get((mod_name, from_loc))


def record(scope, own=b"", **names):
    """A merged-facts record of `scope` whose type equivalences are `names` (str keys,
    "star" for "*", "all_" for "__all__")."""
    from pysource import scoperec
    r = scoperec.CScopeRec(scoperec.CScopeRecKey(scope, None, None), own, 1.0, False)
    r.type_equivs = {{"star": "*", "all_": "__all__"}.get(k, k): v for k, v in names.items()}
    return r
