"""Oracle over pure-Python standard-library modules scanned into records, with the
typeshed stubs beside them: for every def written once at module level or directly in
a top-level class, the overload that the call support builds for it agrees with
inspect.signature of the imported function: the positional parameters in order, the
keyword parameters, the argument-count bounds, the * and ** flags, which parameters
have defaults (and, where a default is a literal, its value) and the number of hints
(annotated parameters and return); and the source's definition is chosen when it
carries a hint.

A method is seen as the engine's attribute lookup sees it: through its class and
through an instance of its class, bound by MakeBoundMethod. A method bound to an
instance keeps its first parameter apart as the bound self, so its overload is
compared with the signature of the function bound to an object; a class method is
bound through its class too; a static method and a function stay as they are.

Intended differences: a def whose source carries no hint while its stub's carries one
gets the stub's overload (the first hinted definition wins), and stubs write
signatures their own way (positional-only markers, other names, "..." defaults,
overloads); those overloads are compared with the stub's definition as the
interpreter's parser reads it instead.  The methods the runtime makes static or class
methods by their names alone (IMPLICIT) are compared as the plain methods they are
written as."""
import ast
import inspect
import sys

import pytest

from pysource import symrec
from zirkbase import location
from stdlibmethods import MODULES, imported_defs, source

_NO_LITERAL = object()


def literal(text):
    try:
        return ast.literal_eval(text)
    except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError):
        return _NO_LITERAL


def expected_shape(sig):
    params = list(sig.parameters.values())
    named = [p for p in params if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]
    varargs = any(p.kind is p.VAR_POSITIONAL for p in params)
    kwargs = any(p.kind is p.VAR_KEYWORD for p in params)
    return {
        "positional": [p.name for p in named if p.kind in (p.POSITIONAL_ONLY,
                                                           p.POSITIONAL_OR_KEYWORD)],
        "keywords": [p.name for p in named if p.kind is not p.POSITIONAL_ONLY],
        "min_arg_count": sum(p.default is p.empty for p in named),
        "max_arg_count": sys.maxsize if varargs or kwargs else len(named),
        "has_varargs_arg": varargs,
        "has_kw_arg": kwargs,
        "defaults": sorted(p.name for p in named if p.default is not p.empty),
        "type_hint_count": (sum(p.annotation is not p.empty for p in named)
                            + (sig.return_annotation is not sig.empty)),
    }


def stub_shape(path, def_single, bound, builtins=False):
    """The expected shape of the stub definition `def_single` read by the interpreter's
    own parser: the `index`th def of its name in its class (or module), written in any
    branch of the stub; None when there is no such def.  In the builtins stub the
    positional parameters of __init__ and __new__ are positional-only, as the records
    read them."""
    scope_name = def_single.GetDefinedScopeName()
    parent, leaf = symrec.ParentAndLeafScopeNames(scope_name)
    name, index, _ = symrec.SplitScopeNameFromSuffixes(leaf)
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read())
    body = tree
    if parent:
        cls_name = symrec.SplitScopeNameFromSuffixes(parent)[0]
        body = next((n for n in ast.walk(tree)
                     if isinstance(n, ast.ClassDef) and n.name == cls_name), None)
        if body is None:
            return None
    found = [n for n in _own_nodes(body)
             if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef)) and n.name == name]
    if index >= len(found):
        return None
    a = found[index].args
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + a.defaults
    named = list(zip(positional, defaults)) + list(zip(a.kwonlyargs, a.kw_defaults))
    if bound:
        named = named[1:]
        positional = positional[1:]
    kinds = {id(p) for p in a.posonlyargs}
    if builtins and name in ("__init__", "__new__"):
        kinds |= {id(p) for p in a.args}
    varargs, kwargs = a.vararg is not None, a.kwarg is not None
    return {
        "positional": [p.arg for p in positional],
        "keywords": [p.arg for p, _ in named if id(p) not in kinds],
        "min_arg_count": sum(d is None for _, d in named),
        "max_arg_count": sys.maxsize if varargs or kwargs else len(named),
        "has_varargs_arg": varargs,
        "has_kw_arg": kwargs,
        "defaults": sorted(p.arg for p, d in named if d is not None),
        "type_hint_count": (sum(p.annotation is not None for p, _ in named)
                            + (found[index].returns is not None)),
    }


def _own_nodes(scope):
    """The statements of a module or class body, the branches of its ifs included."""
    stack = list(reversed(scope.body))
    while stack:
        node = stack.pop()
        if isinstance(node, ast.If):
            stack.extend(reversed(node.body + node.orelse))
        else:
            yield node


def overload_shape(overload):
    return {
        "positional": [a.arg_info.name for a in overload.pos_arg_list],
        "keywords": list(overload.kw_arg_dict),
        "min_arg_count": overload.min_arg_count,
        "max_arg_count": overload.max_arg_count,
        "has_varargs_arg": overload.has_varargs_arg,
        "has_kw_arg": overload.has_kw_arg,
        "defaults": sorted(a.arg_info.name for a in overload.all_arg_list
                           if a.arg_info.value is not None),
        "type_hint_count": overload.type_hint_count,
    }


def default_mismatches(overload, sig):
    """Names whose literal default text reads as another value than the runtime's."""
    wrong = []
    for a in overload.all_arg_list:
        p = sig.parameters.get(a.arg_info.name)
        if a.arg_info.value is None or p is None or p.default is p.empty:
            continue
        value = literal(a.arg_info.value)
        if value is not _NO_LITERAL and (type(value) is not type(p.default)
                                         or value != p.default):
            wrong.append((a.arg_info.name, a.arg_info.value, p.default))
    return wrong


# Methods the runtime makes static or class methods without a decorator; the records
# know only decorators, so these are bound as the plain methods they are written as
# (a listed difference: through an instance __new__ loses its first parameter, and
# through the class the other two keep theirs).
IMPLICIT = {"__new__", "__init_subclass__", "__class_getitem__"}


def routes(owner, name, func, single):
    """(route, record, expected signature, bound self expected) of one def."""
    if owner is None:
        yield "function", single, inspect.signature(func, follow_wrapped=False), False
        return
    raw = inspect.getattr_static(owner, name)
    if name in IMPLICIT:
        raw = func
    cls_scope = single.GetDefinedScope().Parent()
    inst_scope = symrec.Scope(cls_scope.loc, symrec.GetInstanceNameForClass(cls_scope.name))
    for route, before, bound_to in (("class", cls_scope, None),
                                    ("instance", inst_scope, object())):
        seen = raw.__get__(bound_to, owner)
        yield (route, (before, single), inspect.signature(seen, follow_wrapped=False),
               inspect.ismethod(seen))


@pytest.mark.parametrize("rel", MODULES)
def test_overloads_agree_with_inspect(scanned, generous_inference_budget, rel):
    folder = scanned({rel: source(rel)})
    engine = folder.fEngine
    support = engine._fCallableSupport
    loc_cache = engine._fLocCache
    checked, from_stub, wrong, stub_differences = 0, 0, [], set()
    for owner, name, _, func, single in imported_defs(rel, folder):
        for route, record, sig, bound in routes(owner, name, func, single):
            ctx = engine.NewContext()
            try:
                if isinstance(record, tuple):
                    before, single_ = record
                    record = support.MakeBoundMethod(single_, before, ctx)
                groups = support.FindOverloadGroups(frozenset({record}), ctx)
            finally:
                ctx.Done()
            where = (owner.__name__ + "." if owner else "") + name + " via " + route
            assert len(groups) == 1 and len(groups[0].overload_list) == 1, where
            overload = groups[0].overload_list[0]
            got, want = overload_shape(overload), expected_shape(sig)
            has_self = overload.bound_self_arg is not None
            differing = {k for k in want if got[k] != want[k]}
            if has_self != bound:
                differing.add("bound_self")
            elif bound and (overload.bound_self_arg.arg_info.name
                            != next(iter(inspect.signature(func).parameters))):
                differing.add("bound_self")
            checked += 1
            if loc_cache.IsPyiLocation(overload.def_single.loc):
                from_stub += 1
                stub_differences |= differing
                in_stub = stub_shape(location.PathOf(overload.def_single.loc),
                                     overload.def_single, has_self,
                                     loc_cache.IsBuiltinLoc(overload.def_single.loc))
                if in_stub != got:
                    wrong.append((where, "the stub's definition", got, in_stub))
                if want["type_hint_count"]:
                    # a hinted source definition comes first and wins
                    wrong.append((where, "a stub's overload in place of the hinted source's"))
            else:
                if differing or default_mismatches(overload, sig):
                    wrong.append((where, {k: (got.get(k), want.get(k)) for k in differing},
                                  default_mismatches(overload, sig)))
    print(f"{rel}: {checked} overloads, {from_stub} from stubs (differing from the runtime "
          f"in {sorted(stub_differences)})")
    assert checked > 0
    assert wrong == []
