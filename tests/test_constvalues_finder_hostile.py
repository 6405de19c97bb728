"""The value finder on hostile sources: forms that would run code, import, open files,
look up codecs or grow without bound each answer (), within a small peak of traced
memory and without an audit event of those kinds while the finder runs."""
import ast
import codecs
import os
import sys
import tracemalloc
import warnings

import pytest

from pysource import constvalues, symrec

DEEP = 100_000
CHAIN = 10_000

HOSTILE = {
    "refused.py": "\n".join([
        "a = 'a'.ljust(100000)",
        "b = bytes(100000)",
        "c = '{0.__class__}'.format(1)",
        "d = '{:>9999}'.format(1)",
        "e = ().__class__",
        "f = str.maketrans('a', 'b')",
        "g = b'x'.decode('rot13')",
        "h = [1]",
        "h2 = h.append(1)",
        "i = __import__('os')",
        "j = open('/etc/hostname')",
        "k = 'x'.encode('recording')",
        "l = b'x'.decode('recording')",
        "m = str(b'x', 'recording')",
        "n = bytes('x', 'recording')",
        "o = [].__class__.__base__.__subclasses__()",
        "p = 'x'.join(['y'] * 3)",
        "q = exec('1')",
    ]) + "\n",
    "big.py": "x = ['" + "a" * 1_000_000 + "']\n",
    "grow.py": "x = 'ab'\n" + "x += x\n" * 40,
    "deep.py": "x = " + "[" * DEEP + "]" * DEEP + "\n",
    "chain.py": "n0 = 1\n" + "".join(f"n{i} = n{i - 1}\n" for i in range(1, CHAIN)),
    "fine.py": "ok = [1, 'a']\n",
    "nest.py": "x = [0]\n" + "x[0] = x\n" * 300,
    "slice.py": "x = [0]\ny = 'a' * 2\nbig = ['" + "b" * 3000 + "']\nx[0:0] = big\nx[0:0] = big\n",
}
REFUSED_NAMES = [("refused.py", n) for n in "abcdefgijklmnopq"] + [("refused.py", "h2")]
SCANNER_SHORTENS_DEEP = pytest.mark.xfail(
    strict=True, reason="the scanner stores a display past its depth limit as [[[[]]]]")
HOSTILE_NAMES = REFUSED_NAMES + [("big.py", "x"), ("grow.py", "x"),
                                 pytest.param("deep.py", "x", marks=SCANNER_SHORTENS_DEEP),
                                 ("chain.py", f"n{CHAIN - 1}"), ("nest.py", "x"),
                                 ("slice.py", "x")]

# Audit events of these kinds must not happen while the finder runs.
WATCHED = ("import", "open", "exec", "os.", "subprocess.", "socket.")
_events = []
_recording = [False]


def _hook(event, args):
    if _recording[0] and event.startswith(WATCHED):
        _events.append(event)


sys.addaudithook(_hook)
_looked_up = []


def _search(name):
    _looked_up.append(name)
    return None


codecs.register(_search)


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    import scannedfolder
    gen = scannedfolder.ScannedTree(tmp_path_factory, "hostile", HOSTILE)
    yield next(gen)
    next(gen, None)


def term(folder, module, name):
    return symrec.FullyScopedName(folder.Loc(module), "", name)


@pytest.mark.parametrize("module,name", HOSTILE_NAMES)
def test_each_answers_nothing(folder, module, name):
    finder = constvalues.CreateValueFinder(folder.fEngine)
    t = term(folder, module, name)
    folder.fEngine.LookupName(t, None, True)     # whatever the engine reads, read beforehand
    _events.clear()
    _recording[0] = True
    tracemalloc.start()
    try:
        got = finder.FindValues(t, None)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
        _recording[0] = False
        finder.destroy()
    assert got == ()
    assert peak < 10 * 1024 * 1024
    assert _events == []
    assert "recording" not in _looked_up


def test_earlier_values_unchanged(folder):
    finder = constvalues.CreateValueFinder(folder.fEngine)
    ok = finder.FindValues(term(folder, "fine.py", "ok"), None)
    assert ok == ([1, "a"],)
    held = ok[0]
    for module, name in REFUSED_NAMES + [("big.py", "x"), ("grow.py", "x"), ("chain.py", "n9")]:
        finder.FindValues(term(folder, module, name), None)
    assert finder.FindValues(term(folder, "fine.py", "ok"), None) == ([1, "a"],)
    assert held == [1, "a"]
    finder.destroy()


def test_short_chain_is_followed(folder):
    finder = constvalues.CreateValueFinder(folder.fEngine)
    assert finder.FindValues(term(folder, "chain.py", "n20"), None) == (1,)
    finder.destroy()


@pytest.mark.parametrize("text", [
    "x.append(1)", "{1: [2]}[1].append(3)", "'%s' % 5", "type('x', (), {})",
    "(lambda: 1)()", "[].sort(key=print)", "'a'.startswith(print)",
    "'a'.join(print)", "bytes(-1)", "'abc'[print]",
])
def test_node_forms_that_do_not_run(folder, text):
    finder = constvalues.CreateValueFinder(folder.fEngine)
    scope = symrec.Scope(folder.Loc("fine.py"), "")
    node = constvalues.ParseTextToNode(text)
    _events.clear()
    _recording[0] = True
    try:
        got = finder.FindValuesFromNode(node, scope, None)
    finally:
        _recording[0] = False
        finder.destroy()
    assert got == () and _events == []


def test_deep_display_text(folder):
    finder = constvalues.CreateValueFinder(folder.fEngine)
    scope = symrec.Scope(folder.Loc("fine.py"), "")
    text = "[" * DEEP + "]" * DEEP
    tracemalloc.start()
    try:
        from_text = finder._FromExprText(text, scope, None)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    node = constvalues.ParseTextToNode("[" * 300 + "]" * 300)
    assert (from_text, finder.FindValuesFromNode(node, scope, None)) == ((), ())
    assert peak < 10 * 1024 * 1024
    assert finder._FromExprText("[" * 40 + "]" * 40, scope, None) != ()
    finder.destroy()


# Escapes of bytes literals that the interpreter's decoder warns about or refuses: the
# finder reads them as the compiler does, and no warning (printed to the user's error
# stream, the calling frame's source read for it, an exception under an error filter)
# comes of analysed text.
@pytest.mark.parametrize("text", [
    r"b'\q'", r"b'\N{BULLET}'", r"b'\777'", r"b'\400'", r"b'\08'", r"b'\x4'", r"b'\x4g'",
    r"b'\x41\101\\\'\n\a\v\f\r\t\b\"'", "b'''a\\\nb'''", r"B'\q\x'",
])
def test_bytes_escapes_decode_without_a_warning(folder, text):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            want = (ast.literal_eval(text),)
        except SyntaxError:
            want = ()
    finder = constvalues.CreateValueFinder(folder.fEngine)
    scope = symrec.Scope(folder.Loc("fine.py"), "")
    node = constvalues.ParseTextToNode(text)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            got = finder.FindValuesFromNode(node, scope, None)
    finally:
        finder.destroy()
    assert (got, [str(w.message) for w in caught]) == (want, [])


# A string literal's named escape needs the interpreter's character-name table, which
# the string conversion imports on its first use: the module imports it when it loads,
# so that no import happens while the finder reads analysed text.
NAMED_ESCAPE = r"""
import os, sys
sys.path.insert(0, os.environ["ZK_TESTS"])
import scannedfolder
from pysource import constvalues, symrec
folder = scannedfolder.ScannedForProcess({"m.py": "z = 0\n"}, "zk-named-escape-")
scope = symrec.Scope(folder.Loc("m.py"), "")
finder = constvalues.CreateValueFinder(folder.fEngine)
events = []
sys.addaudithook(lambda event, args: events.append(args[0]) if event == "import" else None)
print(finder._FromExprText("'\\N{BULLET}'", scope, None) == ("\u2022",), events)
"""


def test_named_escape_imports_nothing_while_the_finder_runs(fresh, tmp_path):
    env = dict(os.environ, TMPDIR=str(tmp_path), ZK_TESTS=os.path.dirname(__file__))
    run = fresh(NAMED_ESCAPE, env=env, timeout=120)
    assert (run.stdout, run.returncode) == ("True []\n", 0), run.stderr


def _holding_its_own_method():
    values = []
    values.append(values.count)
    return values


# A caller's value that holds a bound method of itself: its size is counted through
# the method's object, level by level, so the cycle ends at the depth bound.
@pytest.mark.parametrize("call", [
    lambda f, v, scope: f._AddToResultTuple(v),
    lambda f, v, scope: f._ApplyBinaryOperator(v, "+", v),
    lambda f, v, scope: f._ApplyUnaryOperator("not", v),
    lambda f, v, scope: f._DoMethodCall((v,), "count", [(1,)], scope, None),
    lambda f, v, scope: f._EvaluateCall((str,), [(v,)], scope, None),
    lambda f, v, scope: f._AfterMutatingMethodCall((v,), "append", "(1)", scope, None),
])
def test_a_value_holding_its_own_method(folder, call):
    finder = constvalues.CreateValueFinder(folder.fEngine)
    scope = symrec.Scope(folder.Loc("fine.py"), "")
    try:
        got = call(finder, _holding_its_own_method(), scope)
    finally:
        finder.destroy()
    assert got in ((), finder._kNoValue)


class _Foreign:
    """An object of the caller's own class that records each use of its methods."""
    used = []

    def __eq__(self, other):
        _Foreign.used.append("__eq__")
        return False

    def __hash__(self):
        _Foreign.used.append("__hash__")
        return 1

    def __index__(self):
        _Foreign.used.append("__index__")
        return 0


def _past_the_cap():
    return ["a"] * 4100 + [_Foreign()]


# What a caller hands the call operations is used only when it is a value within the
# cap: a container past it, where the size count stops before its last items, is no
# target and no argument, and a slice's bounds are numbers or None.
@pytest.mark.parametrize("call", [
    lambda f, scope: f._DoMethodCall((_past_the_cap(),), "count", [(1,)], scope, None),
    lambda f, scope: f._DoMethodCall((_past_the_cap(),), "__getitem__", [(0,)], scope, None),
    lambda f, scope: f._DoMethodCall(({"k": 1},), "get", [(("x" * 5000, _Foreign()),)],
                                     scope, None),
    lambda f, scope: f._DoMethodCall(({"k": 1},), "__getitem__", [(_Foreign(),)], scope, None),
    lambda f, scope: f._DoMethodCall(([1],), "__getitem__", [(slice(_Foreign(), None),)],
                                     scope, None),
    lambda f, scope: f._EvaluateCall((set,), [(_past_the_cap(),)], scope, None),
    lambda f, scope: f._EvaluateCall((list,), [(("x" * 5000,),)], scope, None),
    lambda f, scope: f._AfterMutatingMethodCall((_past_the_cap(),), "count", "(1)", scope, None),
])
def test_caller_objects_past_the_cap_are_not_used(folder, call):
    finder = constvalues.CreateValueFinder(folder.fEngine)
    scope = symrec.Scope(folder.Loc("fine.py"), "")
    _Foreign.used.clear()
    try:
        got = call(finder, scope)
    finally:
        finder.destroy()
    assert (got, _Foreign.used) == ((), [])
