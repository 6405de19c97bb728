"""The version tests of the standard library through the condition evaluator: each
gives what Python gives for it with sys.version_info bound to the running version,
and the texts outside the accepted constructs are reported as bad conditionals.  The
libraries are those of every interpreter installed for the tests."""
import contextlib
import io
import sys

import pytest

from conditions_oracle import answer, stdlib_version_tests
from deduceengine_support import make_engine, module_scope  # noqa: F401

VERSION = tuple(sys.version_info[:3])


@pytest.fixture(scope="module")
def tests():
    found = stdlib_version_tests()
    assert found
    return found


def test_stdlib_version_tests(make_engine, tests):
    engine = make_engine(VERSION)
    ev, ctx, scope = engine._fSimpleConditionEvaluator, engine.NewContext(), module_scope()
    wrong, refused, reported = [], set(), set()
    for cond in tests:
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            got = ev._EvaluateSimpleConditionImpl(scope, cond, ctx)
        expected, accepted = answer(cond, VERSION)
        if got is not expected:
            wrong.append((cond, got, expected))
        if not accepted:
            refused.add(cond)
        if out.getvalue():
            assert out.getvalue() == "Bad conditional: %s\n" % cond.decode().replace(
                "\n", "\\n").replace("\r", "\\r")
            reported.add(cond)
    assert wrong == []
    # The texts outside the constructs are exactly those reported as bad conditionals.
    assert reported == refused
    # Python's own evaluator agrees wherever the text is accepted.
    ns = {"sys": type("sys", (), {"version_info": VERSION})}
    for cond in set(tests) - refused:
        assert bool(eval(cond, ns)) is answer(cond, VERSION)[0], cond
