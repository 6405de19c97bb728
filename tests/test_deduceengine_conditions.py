"""The simple condition evaluator: version tests over literal values, has-attribute
tests through the engine's resolution, the messages of what it cannot answer, and
its cache."""
import pytest

from deduceengine_support import PyEngine, make_engine, module_scope, scripted_engine  # noqa: F401
from pysource import deducectx, deduceengine, manager

V312, V27, UNKNOWN = (3, 12, 0), (2, 7, 18), None


def bad(cond):
    return "Bad conditional: " + cond + "\n"


def evaluate(engine, cond, scope=None, ctx=None):
    ctx = ctx or engine.NewContext()
    return engine._fSimpleConditionEvaluator.EvaluateSimpleCondition(
        scope or module_scope(), cond, ctx)


@pytest.mark.parametrize("triple, cond, expected, out", [
    (V312, b"(sys.version_info >= (3, 8))", True, ""),
    (V312, b"(sys.version_info < (3,))", False, ""),
    (V312, b"(sys.version_info[0] == 2)", False, ""),
    (V312, b"(sys.version_info[:2] >= (3, 7))", True, ""),
    (V312, b"(sys.version_info.major == 3)", False, bad("(sys.version_info.major == 3)")),
    (V312, b"(sys.version_info >= (3, 8) and hasattr(os, 'fork'))", False,
     bad("(sys.version_info >= (3, 8) and hasattr(os, 'fork'))")),
    (V27, b"(sys.version_info >= (3, 8))", False, ""),
    (V27, b"(sys.version_info < (3,))", True, ""),
    (V27, b"(sys.version_info[0] == 2)", True, ""),
    (V27, b"(sys.version_info[:2] == (2, 7))", True, ""),
    (V27, b"(sys.version_info[-1] > 17)", True, ""),
    (UNKNOWN, b"(sys.version_info >= (3, 8))", False, bad("(sys.version_info >= (3, 8))")),
    (UNKNOWN, b"(sys.version_info is None)", False, bad("(sys.version_info is None)")),
    (UNKNOWN, b"(sys.version_info == None)", True, ""),
    (UNKNOWN, b"(not sys.version_info)", True, ""),
])
def test_version_tests(make_engine, capsys, triple, cond, expected, out):
    assert evaluate(make_engine(triple), cond) is expected
    assert capsys.readouterr().out == out


# Each condition is read with the version 3.12.0.
@pytest.mark.parametrize("cond, expected", [
    # comparisons, chained as in Python
    (b"((3, 8) <= sys.version_info < (4,))", True),
    (b"((3, 8) <= sys.version_info < (3, 9))", False),
    (b"(sys.version_info != (3, 12, 0))", False),
    (b"(sys.version_info > (3, 12))", True),
    (b"(sys.version_info in [(3, 12, 0), (3, 13, 0)])", True),
    (b"(sys.version_info not in ((3, 12, 0),))", False),
    (b"(3 in sys.version_info)", True),
    # and / or give the last operand evaluated; not, unary minus and plus
    (b"(sys.version_info < (3,) or ())", False),
    (b"(sys.version_info >= (3,) and 0)", False),
    (b"(sys.version_info >= (3,) and 'x')", True),
    (b"(not sys.version_info < (3,))", True),
    (b"(not not sys.version_info)", True),
    (b"(sys.version_info[-3] == +3)", True),
    (b"(-sys.version_info[1] == -12)", True),
    # subscripts and slices with every bound and step
    (b"(sys.version_info[::2] == (3, 0))", True),
    (b"(sys.version_info[1:] == (12, 0))", True),
    (b"(sys.version_info[:-1] == (3, 12))", True),
    (b"(sys.version_info[0:3:2][1] == 0)", True),
    (b"([sys.version_info][0][0] == 3)", True),
    # constants: numbers in every base, floats, strings, bytes, None, booleans
    (b"(sys.version_info >= (0x3, 0o10, 0b1))", True),
    (b"(sys.version_info[0] == 3.0)", True),
    (b"(sys.version_info >= (3, 1_2))", True),
    (b"(sys.version_info > (3, 11) and 'a' 'b' == 'ab')", True),
    (b"(sys.version_info > (3, 11) and b'\\x41' == b'A')", True),
    (b"(sys.version_info > (3, 11) and '\\u00e9' == '\xc3\xa9')", True),
    (b"(sys.version_info > (3, 11) and r'\\n' != '\\n')", True),
    (b"(sys.version_info > (3, 11) and True)", True),
    (b"(sys.version_info > (3, 11) and None)", False),
    # layout of the stored text
    (b"(sys.version_info >= (3, 8) and\n    sys.version_info < (4,))", True),
    (b"(sys.version_info >= (3, 8)  # new enough\n)", True),
    (b"((sys.version_info >= (3, 8)))", True),
])
def test_accepted_constructs(make_engine, capsys, cond, expected):
    assert evaluate(make_engine(), cond) is expected
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("cond", [
    b"(sys.version_info >= (3, 8) and os.name)",         # a name
    b"(sys.version_info.minor > 7)",                     # an attribute
    b"(len(sys.version_info) == 3)",                     # a call
    b"(sys.version_info[0] + 1 == 4)",                   # an operator not listed
    b"(sys.version_info[0] ** 2 == 9)",
    b"(sys.version_info is not None)",
    b"(sys.version_info >= (3, 8) if 1 else 0)",
    b"((x := sys.version_info) > (3,))",
    b"(sys.version_info > (3, 1j))",                     # an imaginary number
    b"(sys.version_info > (3,) and f'x')",               # an f-string
    b"(sys.version_info > (3,) and {1: 2})",             # a dict display
    b"(sys.version_info > (3,) and ...)",
    b"(sys.version_info > (3, 8)",                       # unbalanced
    b"(sys.version_info > (3 8))",
    b"(sys.version_info >)",
    b"(sys.version_info[5] == 0)",                       # rejected by Python itself
    b"(sys.version_info > 'a')",
    b"(-sys.version_info > (3,))",
    b"(sys.version_info > (3,) and b'a' 'b')",
    b"(sys.version_info > (3,) and 'unterminated)",
    b"(sys.version_info > (0" + b"1,))",
    b"(" + b"(" * 300 + b"sys.version_info" + b")" * 300 + b")",   # past the nesting limit
    b"(" + b"not " * 300 + b"sys.version_info)",
    b"(sys.version_info" + b"[0:1]" * 300 + b")",
    b"(sys.version_info > (3,) and '\xff')",             # bad UTF-8 in a literal
])
def test_refused_constructs_are_bad_conditionals(make_engine, capsys, cond):
    assert evaluate(make_engine(), cond) is False
    out = capsys.readouterr().out
    assert out.startswith("Bad conditional: (") and out.count("\n") == 1


def test_bad_conditional_line_shows_the_text_as_received(make_engine, capsys):
    engine = make_engine()
    assert evaluate(engine, b"(sys.version_info.major\r\n == '\xff')") is False
    assert capsys.readouterr().out == bad("(sys.version_info.major\\r\\n == '\ufffd')")


@pytest.mark.parametrize("cond, out", [
    (b"(sys.platform == 'win32')", "Unsupported condition: b\"(sys.platform == 'win32')\"\n"),
    (b"(TYPE_CHECKING)", "Unsupported condition: b'(TYPE_CHECKING)'\n"),
    (b"", "Unsupported condition: b''\n"),
    (b"(x == '\xff\n')", "Unsupported condition: b\"(x == '\\xff\\n')\"\n"),
])
def test_unsupported_conditions(make_engine, capsys, cond, out):
    assert evaluate(make_engine(), cond) is False
    assert capsys.readouterr().out == out


def unsupported_hasattr(cond):
    return "Unsupported hasattr condition: %r\n" % cond


@pytest.mark.parametrize("cond, expected, asked, out", [
    (b"(hasattr(os, 'fork'))", True, ["os.fork"], ""),
    (b"(not hasattr(os, 'fork'))", False, ["os.fork"], ""),
    (b"(hasattr(os, 'spawn'))", False, ["os.spawn"], ""),
    (b"(not hasattr(os, 'spawn'))", True, ["os.spawn"], ""),
    (b'(hasattr(os, "fork"))', True, ["os.fork"], ""),
    (b"hasattr(os, 'fork')", True, ["os.fork"], ""),
    (b"(hasattr(os, 'fork', 1))", True, ["os.fork"], ""),    # tokens after 4 ignored
    (b"(hasattr(os, name))", False, [], unsupported_hasattr(b"(hasattr(os, name))")),
    (b"(not hasattr(os, name))", True, [], ""),
    (b"(hasattr(os.path, 'sep'))", False, [], unsupported_hasattr(b"(hasattr(os.path, 'sep'))")),
    (b"(hasattr(os, 'fork') and x)", False, [],
     unsupported_hasattr(b"(hasattr(os, 'fork') and x)")),
    (b"(x and hasattr(os, 'fork'))", False, [],
     unsupported_hasattr(b"(x and hasattr(os, 'fork'))")),
    # fewer than five tokens: no call to read
    (b"(hasattr)", False, [], unsupported_hasattr(b"(hasattr)")),
    (b"(not hasattr)", True, [], ""),
    (b"(hasattr())", False, [], unsupported_hasattr(b"(hasattr())")),
    (b"(hasattrx)", False, [], unsupported_hasattr(b"(hasattrx)")),
    # text after the call's own closing parenthesis is not one call
    (b"(hasattr(a, 'b') or hasattr(c, 'd'))", False, [],
     unsupported_hasattr(b"(hasattr(a, 'b') or hasattr(c, 'd'))")),
    (b"(hasattr(a, 'b') and (c))", False, [],
     unsupported_hasattr(b"(hasattr(a, 'b') and (c))")),
    # bytes that are not UTF-8 are read with replacement
    (b"(not hasattr(os,\xf2 name))", True, [], ""),
    (b"(hasattr(os, '\xc3\xa9'))", False, ["os.\u00e9"], ""),
    (b"(hasattr(os, '\xff'))", False, ["os.\ufffd"], ""),
])
def test_hasattr_tests(scripted_engine, capsys, cond, expected, asked, out):
    engine = scripted_engine({"os.fork": 1})
    scope = module_scope()
    assert evaluate(engine, cond, scope) is expected
    assert [name for name, _ in engine.asked] == asked
    assert all(s == scope for _, s in engine.asked)
    assert capsys.readouterr().out == out


def test_cached_answer_replays_its_dependencies(scripted_engine, capsys):
    seen = module_scope("/proj/dep.py")
    engine = scripted_engine({"os.fork": 1}, seen=seen)
    scope = module_scope()
    first, second = engine.NewContext(), engine.NewContext()
    assert evaluate(engine, b"(hasattr(os, 'fork'))", scope, first) is True
    assert evaluate(engine, b"(hasattr(os, 'fork'))", scope, second) is True
    assert len(engine.asked) == 1
    assert seen in first.fScopesSeen and seen in second.fScopesSeen


def test_each_scope_is_evaluated_and_cached_on_its_own(scripted_engine, capsys):
    engine = scripted_engine({"os.fork": 1})
    a, b = module_scope("/proj/a.py"), module_scope("/proj/b.py")
    for scope in (a, b, a, b):
        assert evaluate(engine, b"(hasattr(os, 'fork'))", scope) is True
    assert engine.asked == [("os.fork", a), ("os.fork", b)]


def test_messages_are_written_once_per_cached_answer(make_engine, capsys):
    engine = make_engine()
    for _ in range(3):
        assert evaluate(engine, b"(sys.version_info.major == 3)") is False
        assert evaluate(engine, b"(sys.platform == 'linux')") is False
    out = capsys.readouterr().out.splitlines()
    assert out == ["Bad conditional: (sys.version_info.major == 3)",
                   "Unsupported condition: b\"(sys.platform == 'linux')\""]


def test_uncached_form_evaluates_every_time(make_engine, capsys):
    engine = make_engine()
    ev, ctx = engine._fSimpleConditionEvaluator, engine.NewContext()
    for _ in range(2):
        assert ev._EvaluateSimpleConditionImpl(module_scope(), b"(x)", ctx) is False
    assert capsys.readouterr().out.count("Unsupported condition") == 2


class FailingEngine(deduceengine.CTurboDeduceEngineImpl):
    def ResolveToResult(self, fully_scoped, ctx=None):
        self.asked += 1
        raise KeyError(fully_scoped.name)


def test_failed_resolution_propagates_and_is_not_cached(make_engine):
    make_engine()                   # the stand-in manager the engine below is made over
    engine = FailingEngine(PyEngine(), manager.GetAnalysisMgr())
    engine.asked = 0
    try:
        for _ in range(2):
            with pytest.raises(KeyError):
                evaluate(engine, b"(hasattr(os, 'fork'))")
        assert engine.asked == 2
    finally:
        engine.destroy()


def test_failing_version_lookup_propagates(make_engine):
    engine = make_engine(version_triple=[3, 12, 0])    # the location cache wants a tuple
    with pytest.raises(TypeError):
        evaluate(engine, b"(sys.version_info > (3,))")


def test_eval_hasattr_directly(scripted_engine):
    engine = scripted_engine({"a.b": 2})
    ev, ctx = engine._fSimpleConditionEvaluator, engine.NewContext()
    scope = module_scope()
    assert ev._EvalHasattr(["hasattr", "(", "a", ",", "'b'", ")"], scope, ctx) is True
    assert ev._EvalHasattr(["hasattr", "(", "a", ",", "'c'", ")"], scope, ctx) is False
    for toks in ([], ["hasattr"], ["hasattr", "(", "a", ")"], ["not", "(", "a", ",", "'b'", ")"],
                 ["hasattr", "[", "a", ",", "'b'", ")"], ["hasattr", "(", "a", ",", "b", ")"]):
        assert ev._EvalHasattr(toks, scope, ctx) is None, toks


@pytest.mark.parametrize("call, error, message", [
    (lambda ev, s, c: ev.EvaluateSimpleCondition(s, "(x)", c), TypeError, "'condition'"),
    (lambda ev, s, c: ev._EvaluateSimpleConditionImpl(s, bytearray(b"(x)"), c), TypeError,
     "'condition'"),
    (lambda ev, s, c: ev._EvalHasattr(("hasattr",), s, c), TypeError, "'hasattr_toks'"),
    (lambda ev, s, c: ev.EvaluateSimpleCondition(s, b"(x)", "ctx"), TypeError, "'ctx'"),
    (lambda ev, s, c: ev.EvaluateSimpleCondition(s, b"(x)", None), AttributeError, "SubContext"),
    (lambda ev, s, c: ev._EvaluateSimpleConditionImpl(s, None, c), TypeError, "NoneType"),
    (lambda ev, s, c: ev.EvaluateSimpleCondition(s, b"(x)"), TypeError, "3 positional"),
])
def test_argument_errors(make_engine, call, error, message):
    engine = make_engine()
    with pytest.raises(error, match=message):
        call(engine._fSimpleConditionEvaluator, module_scope(), engine.NewContext())


def test_evaluator_object(make_engine):
    engine = make_engine()
    ev = engine._fSimpleConditionEvaluator
    assert ev._fEngine is engine
    cache = ev._fEvaluationCache
    assert type(cache) is deducectx.CContextAwareCache
    assert (cache._fScopeDependentCache.fName, cache._fScopeDependentCache._fTrimCount) == (
        "CSimpleConditionEvaluator._fEvaluationCache", 2000)
    for field in ("_fEngine", "_fEvaluationCache"):
        with pytest.raises(AttributeError):
            setattr(ev, field, None)
    with pytest.raises(TypeError):
        type("Sub", (deduceengine.CSimpleConditionEvaluator,), {})
    with pytest.raises(TypeError, match="'engine'"):
        deduceengine.CSimpleConditionEvaluator(object())
    ev.destroy()
    assert cache.destroyed() and ev.destroyed()


def test_evaluator_without_engine(capsys):
    ev = deduceengine.CSimpleConditionEvaluator(engine=None)
    ctx = deducectx.CInferContext()
    assert ev._fEngine is None
    assert ev.EvaluateSimpleCondition(module_scope(), b"(x)", ctx) is False
    with pytest.raises(AttributeError, match="_fLocCache"):
        ev.EvaluateSimpleCondition(module_scope(), b"(sys.version_info)", ctx)
