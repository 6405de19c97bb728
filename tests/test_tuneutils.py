"""zirkutils.tuneutils: chained and or'ed callables, and replacing UTF-8 decoding."""
import builtins
import codecs
import gc
import weakref

import pytest

import leakcheck

from zirkutils import tuneutils
from zirkutils.tuneutils import AnyTestCallableFromCallables as AnyOf
from zirkutils.tuneutils import AsUnicodeReplace, ChainSingleArgCallables as Chain

SENTINEL = object()


class Recorder:
    """A callable that records its arguments and answers `result`."""

    def __init__(self, result):
        self.result, self.calls = result, []

    def __call__(self, *args):
        self.calls.append(args)
        return self.result


class Untruthful:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


# ---------------------------------------------------------------------------
# Chained callables

@pytest.mark.parametrize("callables, arg, expected", [
    ((), " A ", " A "),
    ((str.strip, str.lower), " A ", "a"),
    ((str.lower, str.strip), " A ", "a"),
    ((len,), "abc", 3),
    ((len, str, list), "abcdefghijkl", ["1", "2"]),
    ((lambda x: x * 2,) * 10, 1, 1024),
])
def test_chain_passes_each_result_on(callables, arg, expected):
    assert Chain(*callables)(arg) == expected


def test_empty_chain_returns_its_argument_itself():
    assert Chain()(SENTINEL) is SENTINEL
    assert Chain()(arg=SENTINEL) is SENTINEL


def test_chain_stops_at_an_exception():
    after = Recorder(1)
    chained = Chain(int, after)
    with pytest.raises(ValueError):
        chained("not a number")
    assert after.calls == []


@pytest.mark.parametrize("call, message", [
    (lambda f: f(), r"chained\(\) takes exactly 1 positional argument \(0 given\)"),
    (lambda f: f(1, 2), r"chained\(\) takes exactly 1 positional argument \(2 given\)"),
    (lambda f: f(x=1), r"chained\(\) got an unexpected keyword argument 'x'"),
    (lambda f: f(1, arg=1), r"chained\(\) got multiple values for argument 'arg'"),
])
def test_chain_argument_errors(call, message):
    with pytest.raises(TypeError, match="ChainSingleArgCallables.<locals>." + message):
        call(Chain(str))


# ---------------------------------------------------------------------------
# Or'ed tests

@pytest.mark.parametrize("results, expected, called", [
    ((), False, 0),
    ((0,), False, 1),
    ((1, 1), True, 1),
    ((0, "x", 1), True, 2),
    ((None, [], "", 0.0), False, 4),
    (([0], None), True, 1),
])
def test_or_stops_at_the_first_true_result(results, expected, called):
    recorders = [Recorder(r) for r in results]
    got = AnyOf(*recorders)(1, "two")
    assert got is expected
    assert [r.calls for r in recorders] == [[(1, "two")]] * called + [[]] * (len(results) - called)


def test_or_passes_any_positional_arguments():
    seen = Recorder(0)
    AnyOf(seen)()
    AnyOf(seen)(*range(20))
    assert seen.calls == [(), tuple(range(20))]


@pytest.mark.parametrize("callables, error", [
    ((Recorder(0), int), TypeError),
    ((lambda *a: Untruthful(),), ZeroDivisionError),
    ((Recorder(1), int), None),
])
def test_or_errors_propagate(callables, error):
    or_callable = AnyOf(*callables)
    if error is None:
        assert or_callable("a", "b") is True
    else:
        with pytest.raises(error):
            or_callable("a", "b")


def test_or_refuses_keywords():
    seen = Recorder(1)
    with pytest.raises(TypeError, match=r"^AnyTestCallableFromCallables.<locals>.or_callable\(\) "
                                        r"got an unexpected keyword argument 'k'$"):
        AnyOf(seen)(1, k=2)
    assert seen.calls == []


# ---------------------------------------------------------------------------
# The factories and their closures as functions

@pytest.mark.parametrize("factory, name", [(Chain, "chained"), (AnyOf, "or_callable")])
def test_closures_are_named_after_their_definitions(factory, name):
    closure = factory(str)
    qualname = f"{factory.__name__}.<locals>.{name}"
    assert (closure.__name__, closure.__qualname__, closure.__module__) == (
        name, qualname, "zirkutils.tuneutils")
    assert repr(closure).startswith(f"<function {qualname} at 0x")
    assert callable(closure) and factory(str) is not closure


@pytest.mark.parametrize("name", ["ChainSingleArgCallables", "AnyTestCallableFromCallables"])
def test_factories_take_no_keywords(name):
    with pytest.raises(TypeError, match=rf"^{name}\(\) got an unexpected keyword argument 'c'$"):
        getattr(tuneutils, name)(str, c=str)


def test_closures_in_reference_cycles_are_collected():
    class Held:
        pass

    for factory in (Chain, AnyOf):
        held = Held()
        keep = [held]
        keep.append(factory(keep.append))
        ref = weakref.ref(held)
        del held, keep
        gc.collect()
        assert ref() is None


# ---------------------------------------------------------------------------
# Replacing decoding

class BytesSub(bytes):
    pass


@pytest.mark.parametrize("value, expected", [
    (b"a\xffb", "a\ufffdb"),
    (b"", ""),
    ("d\u00e9j\u00e0".encode(), "d\u00e9j\u00e0"),
    (b"\xe2\x82", "\ufffd"),
    (b"x\xed\xa0\x80y", "x\ufffd\ufffd\ufffdy"),
    (BytesSub(b"\xc3\xa9\xff"), "\u00e9\ufffd"),
])
def test_bytes_are_decoded_with_replacement(value, expected):
    got = AsUnicodeReplace(value)
    assert type(got) is str and got == expected


@pytest.mark.parametrize("value", ["text", None, bytearray(b"\xff"), memoryview(b"a"), 5])
def test_anything_else_is_returned_itself(value):
    assert AsUnicodeReplace(value) is value
    assert AsUnicodeReplace(s=value) is value


@pytest.mark.parametrize("call, message", [
    (lambda: AsUnicodeReplace(), r"takes exactly 1 positional argument \(0 given\)"),
    (lambda: AsUnicodeReplace(b"", b""), r"takes exactly 1 positional argument \(2 given\)"),
    (lambda: AsUnicodeReplace(t=b""), "got an unexpected keyword argument 't'"),
])
def test_decoding_argument_errors(call, message):
    with pytest.raises(TypeError, match=r"AsUnicodeReplace\(\) " + message):
        call()


class FakeCodecs:
    def __init__(self):
        self.calls = []

    def utf_8_decode(self, data, errors, final):
        self.calls.append((data, errors, final))
        return ("decoded", len(data))


def test_codecs_is_the_module_global():
    assert tuneutils.codecs is codecs


def test_codecs_is_looked_up_at_each_call(monkeypatch):
    fake = FakeCodecs()
    monkeypatch.setattr(tuneutils, "codecs", fake)
    assert AsUnicodeReplace(b"\xff\xfe") == "decoded"
    assert fake.calls == [(b"\xff\xfe", "replace", True)]
    assert AsUnicodeReplace("str") == "str" and len(fake.calls) == 1


def test_codecs_falls_back_to_the_builtins(monkeypatch):
    fake = FakeCodecs()
    monkeypatch.delattr(tuneutils, "codecs")
    monkeypatch.setattr(builtins, "codecs", fake, raising=False)
    assert AsUnicodeReplace(b"x") == "decoded"


def test_missing_codecs_raises_name_error(monkeypatch):
    monkeypatch.delattr(tuneutils, "codecs")
    with pytest.raises(NameError, match="^name 'codecs' is not defined$"):
        AsUnicodeReplace(b"x")
    assert AsUnicodeReplace("x") == "x"


@pytest.mark.parametrize("replacement, error", [
    (type("NoDecode", (), {})(), AttributeError),
    (type("Raising", (), {"utf_8_decode": lambda self, *a: 1 / 0})(), ZeroDivisionError),
    (type("Empty", (), {"utf_8_decode": lambda self, *a: ()})(), IndexError),
])
def test_codecs_errors_propagate(monkeypatch, replacement, error):
    monkeypatch.setattr(tuneutils, "codecs", replacement)
    with pytest.raises(error):
        AsUnicodeReplace(b"x")


# ---------------------------------------------------------------------------
# Nothing leaks

def test_no_growth():

    def workload():
        Chain(str.strip, str.lower)(" A ")
        AnyOf(Recorder(0), Recorder(1))(1, 2)
        AsUnicodeReplace(b"a\xff")
        for bad in (lambda: Chain(int)("x"), lambda: AnyOf(str)(k=1), lambda: Chain()(1, 2)):
            try:
                bad()
            except (TypeError, ValueError):
                pass

    if leakcheck.counts_references(tuneutils):
        assert leakcheck.reference_growth(workload, 2000) < 20
    else:
        # A string or a tuple kept per run would be over 100 kB.
        assert leakcheck.memory_growth(workload, 2000) < 20000
