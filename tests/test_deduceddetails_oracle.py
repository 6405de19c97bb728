"""Oracles over pure-Python standard-library modules scanned into records: per method
of their classes, the hinted positional indexes of its callable details equal the
annotated positional parameters of inspect.signature of the imported function, and
the call support's builtin decorator agrees with inspect.getattr_static
(staticmethod, classmethod, else None)."""
import inspect

import pytest

from pysource import deduceddetails as dd
from stdlibmethods import MODULES, annotated_positional, imported_methods, source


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
        finally:
            ctx.Done()
        if got != expected_decorator(cls, name, decorators):
            wrong.append((cls.__name__, name, got, expected_decorator(cls, name, decorators)))
        checked += 1
    assert checked > 0
    assert wrong == []
