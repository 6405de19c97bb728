"""Oracles over pure-Python standard-library modules scanned into records: per method
of their classes, the hinted positional indexes of its callable details equal the
annotated positional parameters of inspect.signature of the imported function, the
call support's builtin decorator agrees with inspect.getattr_static (staticmethod,
classmethod, else None), and so do the method flags of the store's callable details
(a static method 5, a class method 3, any other method or property getter 1).

Intended difference of the flags: the methods the runtime makes static or class
methods by their names alone (IMPLICIT) carry the flags of the plain methods they
are written as, since the records know decorators only."""
import inspect

import pytest

from pysource import deduceddetails as dd
from stdlibmethods import MODULES, annotated_positional, imported_methods, source

pytestmark = pytest.mark.usefixtures("generous_inference_budget")


# Names the runtime makes a static method (__new__) or a class method without a
# decorator.
IMPLICIT = {"__new__", "__init_subclass__", "__class_getitem__"}


def expected_flags(cls, name):
    raw = inspect.getattr_static(cls, name)
    if name in IMPLICIT:
        return dd.kIsMethodFlag
    if isinstance(raw, staticmethod):
        return dd.kIsMethodFlag | dd.kIsStaticMethodFlag
    if isinstance(raw, classmethod):
        return dd.kIsMethodFlag | dd.kIsClassMethodFlag
    return dd.kIsMethodFlag


def expected_decorator(cls, name, decorators):
    raw = inspect.getattr_static(cls, name)
    kind = ("staticmethod" if isinstance(raw, staticmethod)
            else "classmethod" if isinstance(raw, classmethod) else None)
    # Only the bare builtin names are decorators here.
    return kind if kind in decorators else None


@pytest.mark.parametrize("rel", MODULES)
def test_hinted_indexes_and_decorators_agree_with_inspect(scanned, rel):
    folder = scanned({rel: source(rel)})
    store = folder.fEngine._fDetailsStore
    support = folder.fEngine._fCallableSupport
    checked, wrong = 0, []
    for cls, name, decorators, func, single in imported_methods(rel, folder):
        details = dd.CCallableDetails(single.GetDefinedScope(), single, None, store)
        details._ComputeHintedArgIndexes([single])
        if details.GetHintedArgIndexes() != annotated_positional(func):
            wrong.append((cls.__name__, name, details.GetHintedArgIndexes(),
                          annotated_positional(func)))
        ctx = folder.fEngine.NewContext()
        try:
            got = support.GetBuiltinMethodDecorator(single, ctx)
            flags = store.GetDetails(single, ctx).fMethodFlags
        finally:
            ctx.Done()
        if flags != expected_flags(cls, name):
            wrong.append((cls.__name__, name, "flags", flags, expected_flags(cls, name)))
        if got != expected_decorator(cls, name, decorators):
            wrong.append((cls.__name__, name, got, expected_decorator(cls, name, decorators)))
        checked += 1
    assert checked > 0
    assert wrong == []
