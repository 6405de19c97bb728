"""Oracles over pure-Python standard-library modules scanned into records: per method
of their classes, the hinted positional indexes of its callable details equal the
annotated positional parameters of inspect.signature of the imported function, and
the call support's builtin decorator agrees with inspect.getattr_static
(staticmethod, classmethod, else None)."""
import ast
import importlib
import inspect

import pytest

from pysource import deduceddetails as dd
from stdlibfiles import ROOT

MODULES = ["collections/__init__.py", "argparse.py", "enum.py", "email/message.py",
           "logging/__init__.py", "asyncio/locks.py", "tomllib/_parser.py"]
BUILTIN_DECORATORS = {"staticmethod", "classmethod"}


def module_name(rel):
    return rel.removesuffix(".py").removesuffix("/__init__").replace("/", ".")


def methods(rel, text):
    """(class name, def name, decorators) of the defs written once directly in a
    top-level class."""
    tree = ast.parse(text)
    for node in tree.body:
        if not isinstance(node, ast.ClassDef):
            continue
        defs = [n for n in node.body if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef))]
        names = [n.name for n in defs]
        names += [t.id for n in node.body if isinstance(n, (ast.Assign, ast.AnnAssign))
                  for t in (n.targets if isinstance(n, ast.Assign) else [n.target])
                  if isinstance(t, ast.Name)]
        for d in defs:
            if names.count(d.name) == 1:
                yield node.name, d.name, [ast.unparse(x) for x in d.decorator_list]


def expected_hinted(func):
    params = list(inspect.signature(func, follow_wrapped=False).parameters.values())
    found = {i for i, p in enumerate(params)
             if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)
             and p.annotation is not p.empty}
    return frozenset(found) or None


def expected_decorator(cls, name):
    raw = inspect.getattr_static(cls, name)
    if isinstance(raw, staticmethod):
        return "staticmethod"
    if isinstance(raw, classmethod):
        return "classmethod"
    return None


@pytest.fixture(scope="module")
def sources():
    return {rel: (ROOT / rel).read_text(encoding="utf-8") for rel in MODULES}


@pytest.mark.parametrize("rel", MODULES)
def test_hinted_indexes_and_decorators_agree_with_inspect(scanned, sources, rel):
    text = sources[rel]
    folder = scanned({rel: text})
    store = folder.fEngine._fDetailsStore
    support = folder.fEngine._fCallableSupport
    module = importlib.import_module(module_name(rel))
    checked, wrong = 0, []
    for cls_name, name, decorators in methods(rel, text):
        cls = getattr(module, cls_name, None)
        if not inspect.isclass(cls) or name not in vars(cls):
            continue
        singles = [s for s in folder.Resolve(rel, cls_name, "." + name) if s.IsDef()]
        if len(singles) != 1:
            continue
        (single,) = singles
        raw = inspect.getattr_static(cls, name)
        func = getattr(raw, "__func__", raw)
        if not inspect.isfunction(func):
            continue
        details = dd.CCallableDetails(single.GetDefinedScope(), single, None, store)
        details._ComputeHintedArgIndexes([single])
        if details.GetHintedArgIndexes() != expected_hinted(func):
            wrong.append((cls_name, name, "hints", details.GetHintedArgIndexes(),
                          expected_hinted(func)))
        ctx = folder.fEngine.NewContext()
        try:
            got = support.GetBuiltinMethodDecorator(single, ctx)
        finally:
            ctx.Done()
        # Only the bare builtin names are decorators here.
        expected = expected_decorator(cls, name)
        if expected and expected not in decorators:
            expected = None
        if got != expected:
            wrong.append((cls_name, name, "decorator", got, expected))
        checked += 1
    assert checked > 0
    assert wrong == []
