"""Oracle of the details store's bases over pure-Python standard-library modules
scanned into records, with the typeshed stubs beside them: for every class defined
once at module level, the immediate bases of its details are the class's
`__bases__` and the complete base list is `__mro__[1:]` as a set, in the same order
where every class above it has one base.  A details object stands for the runtime
object its module (by import name) binds to its scope name; a typing alias stands for
the class it aliases.

Intended differences, each counted by kind and printed; any other fails:
- "generic": of several typing-generic bases (Generic, Protocol) the complete list
  keeps one, a class declaring type parameters (PEP 695) gets no implicit `Generic`
  base, the class statement naming none, and a stub's `Generic[_T]` base is one the
  runtime class lacks (typeshed declares generic what the running module makes
  subscriptable by `__class_getitem__`);
- "order": under multiple inheritance the complete list is depth first, not C3 (only
  its set is compared there);
- "unresolved": a base from a module without source in the set (a sibling of a
  package module scanned alone) has no details; the bases above it are missing from
  the complete list, and `object` stands in for them when no base resolves;
- "stub": a stub declares a class of the list with other bases than the runtime
  class has (typeshed's `DynamicClassAttribute` derives from `property`), or one
  the running module does not have (a stub's private base class);
- "rewritten": a base whose runtime object rewrites itself by `__mro_entries__`
  (NamedTuple, TypedDict and other functions of typing) names a class the statement
  does not;
- "computed": a base that is the value of a call (a class made by `namedtuple`, a
  base chosen by a function), which the store does not evaluate."""
import ast
import collections
import importlib
import inspect

import pytest

from pysource import symrec
from stdlibmethods import STDLIB_SET, classes, module_name, source

pytestmark = pytest.mark.usefixtures("generous_inference_budget")


def runtime_of(loc_cache, details):
    """The runtime object a details object stands for, or None when its module does not
    import or does not bind its name."""
    if details is None:
        return None
    module = loc_cache.GetImportNameForLoc(details.fPrimarySingle.loc)
    name = symrec.RemoveAllScopeIndicies(details.fNoSubscriptsDefinedScopeName)
    try:
        obj = importlib.import_module(module)
    except ImportError:
        return None
    for part in name.split("."):
        obj = getattr(obj, part, None)
    return getattr(obj, "__origin__", obj)


def single_inheritance(cls):
    return all(len(c.__bases__) <= 1 for c in cls.__mro__)


def assigned_by_call(module, name):
    tree = ast.parse(inspect.getsource(module))
    return any(isinstance(n, ast.Assign) and isinstance(n.value, ast.Call)
               and any(isinstance(t, ast.Name) and t.id == name for t in n.targets)
               for n in tree.body)


def computed(module, node):
    """Whether a base of the class statement is a call, or a module-level name assigned
    a call."""
    return any(isinstance(e, ast.Call) or (isinstance(e, ast.Name)
                                           and assigned_by_call(module, e.id))
               for e in node.bases)


def rewritten(module, node):
    """Whether a base the statement names rewrites itself by __mro_entries__ into
    something other than the class it aliases."""
    for expr in node.bases:
        try:
            value = eval(ast.unparse(expr), vars(module))  # noqa: S307 - the module's own text
        except Exception:  # noqa: BLE001 - a base the oracle cannot evaluate decides nothing
            continue
        if (not isinstance(value, type) and hasattr(value, "__mro_entries__")
                and getattr(value, "__origin__", None) is None):
            return True
    return False


def generic_bases():
    import typing
    return {typing.Generic, typing.Protocol}


def without_generic(bases):
    """The bases without the typing-generic ones and `object`, which a class whose only
    other base is typing-generic has implicitly."""
    return [b for b in bases if b not in generic_bases() and b is not object]


def stub_declares_otherwise(loc_cache, all_details):
    """"unresolved" when a class of the list has a base without details, "stub" when a
    stub declares one with other bases than the runtime class has (an alias of another
    class, a subclass of another), else None."""
    if any(b is None for d in all_details for _, b in d.fImmediateBaseList):
        return "unresolved"
    for d in all_details:
        runtime = runtime_of(loc_cache, d)
        if runtime is None:
            return "stub"           # a class only the stub declares
        if not loc_cache.IsPyiLocation(d.fPrimarySingle.loc) or not isinstance(runtime, type):
            continue
        got = [runtime_of(loc_cache, b) for _, b in d.fImmediateBaseList if b is not None]
        if got != list(runtime.__bases__):
            return "stub"
    return None


def explain(loc_cache, cls, node, module, details):
    """The kinds of intended difference between the class's details and the runtime
    class ("agree" when none is needed), or None for a difference none explains."""
    kinds = []
    got = []
    for _, d in details.fImmediateBaseList:
        runtime = runtime_of(loc_cache, d)
        if d is None:
            kinds.append("unresolved")
        elif runtime is None:
            kinds.append("stub")
        else:
            got.append(runtime)
    want = list(cls.__bases__)
    if kinds and object not in want:
        got = [b for b in got if b is not object]   # given in place of the unresolved
    if got != want:
        if rewritten(module, node):
            kinds.append("rewritten")
        elif computed(module, node):
            kinds.append("computed")
        elif without_generic(want) == without_generic(got):
            kinds.append("generic")
        elif not kinds or not set(got) <= set(want):
            return None
    got_all = [runtime_of(loc_cache, d) for d in details.fAllBaseDetailsList]
    want_all = list(cls.__mro__[1:])
    if set(got_all) != set(want_all):
        why = stub_declares_otherwise(loc_cache, details.fAllBaseDetailsList)
        if why:
            kinds.append(why)
        elif set(want_all) ^ set(got_all) <= generic_bases():
            kinds.append("generic")
        elif not kinds or not set(got_all) <= set(want_all):
            return None
    elif got_all != want_all:
        if single_inheritance(cls):
            return None
        kinds.append("order")
    return kinds or ["agree"]


@pytest.mark.parametrize("rel", STDLIB_SET)
def test_bases_agree_with_the_interpreter(scanned, rel):
    folder = scanned({rel: source(rel)})
    engine = folder.fEngine
    store, loc_cache = engine._fDetailsStore, engine._fLocCache
    module = importlib.import_module(module_name(rel))
    loc = folder.Loc(rel)
    counts, wrong, listed = collections.Counter(), [], {}
    for name, node in classes(source(rel)):
        cls = vars(module).get(name)
        if not isinstance(cls, type) or cls.__name__ != name:
            continue
        singles = [s for s in folder.Resolve(rel, "", name) if s.IsClass() and s.loc == loc]
        if len(singles) != 1:
            continue
        ctx = engine.NewContext()
        try:
            details = store.GetDetails(singles[0], ctx)
        finally:
            ctx.Done()
        kinds = explain(loc_cache, cls, node, module, details)
        if kinds is None:
            wrong.append((name, [(text, getattr(runtime_of(loc_cache, d), "__name__", None))
                                 for text, d in details.fImmediateBaseList],
                          [getattr(runtime_of(loc_cache, d), "__name__", None)
                           for d in details.fAllBaseDetailsList],
                          [b.__name__ for b in cls.__mro__[1:]]))
            continue
        counts["classes"] += 1
        for kind in set(kinds):
            counts[kind] += 1
            if kind != "agree":
                listed.setdefault(kind, []).append(name)
    print(f"{rel}: {dict(counts)}; intended differences {listed}")
    assert counts["classes"] > 0
    assert wrong == []
