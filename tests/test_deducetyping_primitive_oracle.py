"""Oracle: over the scanned typing.py of the standard library, each alias the module
makes with a call of its special generic alias class (List = _alias(list, 1, ...))
evaluates, through GetResolvedForTypingPrimitiveCall, to the builtins class that the
runtime's typing.get_origin gives for it."""
import ast
import builtins
import os
import sysconfig
import typing as runtime_typing

import pytest

from pysource import symrec


def alias_calls(source):
    """(alias name, callee text, argument text with its parentheses) of each top-level
    `Name = callee(...)` whose callee is a plain name."""
    for node in ast.parse(source).body:
        if not (isinstance(node, ast.Assign) and len(node.targets) == 1 and
                isinstance(node.targets[0], ast.Name) and isinstance(node.value, ast.Call) and
                isinstance(node.value.func, ast.Name)):
            continue
        call = node.value
        text = ast.get_source_segment(source, call)
        yield node.targets[0].id, call.func.id, text[len(call.func.id):].lstrip()


# Intended differences: aliases whose callable is not the alias class itself.
INTENDED = {
    "Tuple",   # _TupleType(tuple, ...): a subclass of the alias class, no primitive
}


def builtin_origin(name):
    origin = runtime_typing.get_origin(getattr(runtime_typing, name, None))
    return origin if getattr(builtins, getattr(origin, "__name__", ""), None) is origin else None


@pytest.fixture
def stdlib(standard_library):
    from zirkbase import location
    folder = standard_library
    path = os.path.join(sysconfig.get_paths()["stdlib"], "typing.py")
    folder.Scan([path])
    return folder, location.CreateFromPath(path)


def test_builtin_aliases_reach_their_origin(stdlib, generous_inference_budget):
    folder, typing_py = stdlib
    with open(os.path.join(sysconfig.get_paths()["stdlib"], "typing.py"), encoding="utf-8") as f:
        source = f.read()
    engine = folder.fEngine
    support = engine._fTypingSupportImpl
    loc_cache = folder.fMgr.fLocCache
    checked, wrong = [], []
    for alias, callee, trailer in alias_calls(source):
        origin = builtin_origin(alias)
        if origin is None:
            continue
        ctx = engine.NewContext()
        try:
            callables = engine.ResolveToResult(
                symrec.FullyScopedName(typing_py, "", callee, False), ctx).resolved or ()
            got = set()
            for single in callables:
                found = support.GetResolvedForTypingPrimitiveCall(single, trailer, typing_py, "",
                                                                  ctx)
                got |= {(s.GetDefinedScopeName(), loc_cache.IsBuiltinLoc(s.loc))
                        for s in found or ()}
        finally:
            ctx.Done()
        checked.append(alias)
        expected = set() if alias in INTENDED else {(origin.__name__ + "|0|", True)}
        if got != expected:
            wrong.append((alias, trailer, got))
    assert {"List", "Dict"} <= set(checked)
    assert wrong == []
