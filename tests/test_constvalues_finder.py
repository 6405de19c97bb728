"""The value finder: expression folding, trailers and calls on the allowed values,
and the replay of a name's stored facts over scanned sources."""
import pytest

from pysource import constvalues, symrec
from zirkbase import location

pytestmark = pytest.mark.usefixtures("generous_inference_budget")


@pytest.fixture(scope="module")
def bare(tmp_path_factory):
    """A finder over a scanned folder holding nothing of interest, and the scope of its
    one module."""
    import scannedfolder
    gen = scannedfolder.ScannedTree(tmp_path_factory, "bare", {"m.py": "z = 0\n"})
    folder = next(gen)
    scope = symrec.Scope(folder.Loc("m.py"), "")
    yield folder, scope
    next(gen, None)


def evaluate(bare, text, **flags):
    folder, scope = bare
    finder = constvalues.CValueFinderImpl(folder.fEngine, **flags)
    node = constvalues.ParseTextToNode(text)
    try:
        return finder.FindValuesFromNode(node, scope, None)
    finally:
        finder.destroy()


FOLDS = [
    ("42", (42,)), ("-5", (-5,)), ("~5", (-6,)), ("+5", (5,)), ("-2.5", (-2.5,)),
    ("~2.5", ()), ("[1, 'a']", ([1, "a"],)), ("(1, 2)", ((1, 2),)), ("{1, 2}", ({1, 2},)),
    ("{'k': 1}", ({"k": 1},)), ("[]", ([],)), ("()", ((),)), ("{}", ({},)),
    ("(1)", (1,)), ("('a')", ("a",)), ("(1,)", ((1,),)),
    ("{'k': 1, 'k': 2}", ({"k": 2},)), ("[x for x in y]", ()), ("{**d}", ()),
    ("'a' 'b'", ()), ("b'x\\xff'", (b"x\xff",)), ("rb'\\n'", (b"\\n",)), ("f'x'", ()),
    ("'\\u00e9'", ("\u00e9",)), ("1 + 2 + 3", (6,)), ("'a' + 'b'", ("ab",)),
    ("(1,) + (2,)", ((1, 2),)), ("{1} | {2}", ({1, 2},)), ("1 | 2", (3,)),
    ("1 + 'a'", ()), ("1.0 + 2.0", ()), ("3 - 1", ()), ("1 < 2", ()), ("1 and 2", ()),
    ("True + True", (2,)), ("not 0", (True,)), ("not ''", (True,)), ("not [1]", (False,)),
    ("not 1.0", ()), ("not {}", ()), ("2 ** 3", ()), ("-x", ()),
    ("None", (None,)), ("True", (True,)), ("False", (False,)),
    ("0x1f", (31,)), ("0o17", (15,)), ("0b101", (5,)), ("1_000", (1000,)), ("-0x10", (-16,)),
    ("{[1]: 2}", ()), ("{[1]}", ()), ("{(1, 2)}", ({(1, 2)},)),
]


@pytest.mark.parametrize("text,want", FOLDS)
def test_folding(bare, text, want):
    got = evaluate(bare, text)
    assert got == want
    assert [type(v) for v in got] == [type(v) for v in want]


TRAILERS = [
    ("'a,b'.split(',')", (["a", "b"],)), ("'abc'.upper()", ("ABC",)),
    ("[10, 20, 30][1]", (20,)), ("[10, 20, 30][1:]", ([20, 30],)),
    ("[10, 20, 30][:2]", ([10, 20],)), ("[10, 20, 30][-1]", ()), ("{'k': 1}['k']", ()),
    ("'-'.join(['a', 'b'])", ("a-b",)), ("str(5)", ("5",)), ("list((1, 2))", ([1, 2],)),
    ("int(' 7 ')", (7,)), ("'x'.encode('latin1')", (b"x",)), ("'x'.encode('latin-1')", (b"x",)),
    ("'a-b'.replace('-', '_')", ("a_b",)), ("'a'.center(2 + 3)", ("  a  ",)),
    ("'x'.encode(encoding='utf8')", ()), ("str(*['a'])", ()), ("str(x for x in 'a')", ()),
    ("b'x'.decode('utf8')", ("x",)), ("'\\xe9'.encode('ascii')", ()), ("'ab'.replace('a', 'c')", ("cb",)),
    ("(255).to_bytes(2, 'big')", (b"\x00\xff",)), ("'a'.ljust(4)", ("a   ",)),
    ("'abc'.__len__()", ()), ("'x'.nothing", ()), ("[0, 1, 2, 3][0:4:2]", ()),
    ("'abcd'[:3:2]", ()),
]


@pytest.mark.parametrize("text,want", TRAILERS)
def test_trailers(bare, text, want):
    assert evaluate(bare, text) == want


# Forms that would run code, grow past the cap or look beyond the allowed methods.
REFUSED = [
    "'a'.ljust(10**9)", "bytes(10**9)", "'a'.ljust(100000)", "'a'.center(5000)",
    "bytes(100000)", "'{0.__class__}'.format(1)", "'{:>9999}'.format(1)", "().__class__",
    "str.maketrans('a', 'b')", "b'x'.decode('rot13')", "'x'.encode('rot13')",
    "'x'.encode('utf-8', 'recording')", "'a'.translate({})", "dict.fromkeys('ab')",
    "'ab'.replace('', 'xxxxxxxxxxxxxxxxxxxx' * 2 + 'y')", "'\\t'.expandtabs(100000)",
    "(1).to_bytes(100000, 'big')", "[1].append(2)", "{1}.add(2)", "{'k': 1}.update({})",
    "int.from_bytes(b'x', 'big')", "'x'.__class__.__subclasses__()",
    "[" * 150 + "]" * 150, "1" + "0" * 1300,
]


@pytest.mark.parametrize("text", REFUSED)
def test_refused(bare, text):
    assert evaluate(bare, text) == ()


def test_replace_growth_decided_from_sizes(bare):
    assert evaluate(bare, "'ab'.replace('', 'x')") == ("xaxbx",)
    assert evaluate(bare, "'aaaa'.replace('a', '" + "b" * 1100 + "')") == ()


@pytest.mark.parametrize("text,want", [
    ("_[2]", [(2,)]), ("(2)", []), ("[1:]", [(slice(1, None),)]), ("[::2]", []),
    ("[1::2]", []), ("[:3:2]", []), ("[0:4:2]", []), ("[0:4:]", []),
])
def test_subscript_text(bare, text, want):
    folder, scope = bare
    finder = constvalues.CreateValueFinder(folder.fEngine)
    got = finder._GetArgValueTupleListForSubscriptText(text[1:] if text.startswith("_") else text,
                                                       scope, None)
    assert got == want
    finder.destroy()


def test_direct_operations(bare):
    folder, scope = bare
    f = constvalues.CreateValueFinder(folder.fEngine)
    nv = f._kNoValue
    assert f._AddToResultTuple(5, (1, 2, 3, 4)) == (1, 2, 3, 4)
    assert f._AddToResultTuple(True, (1,)) == (1,)
    first = f._AddToResultTuple([])
    assert first == ([],) and f._AddToResultTuple([], first) is first
    assert f._AddToResultTuple(object()) == ()
    assert f._GetSeqOfSingleValueArgLists([(), (1,)]) == ([nv, 1],)
    assert f._GetSeqOfSingleValueArgLists([(1, 2)]) is None
    assert f._GetSeqOfSingleValueArgLists([]) == ([],)
    copies = f._DeepCopyValuesTuple(([1], "s", {"k": 2}, {3}))
    assert copies == ([1], {"k": 2}, {3})
    given = ([1], [5])
    assert f._AfterMutatingMethodCall(given, "append", "(2)", scope, None) == ([1, 2], [5])
    assert given == ([1], [5])
    assert f._AfterMutatingMethodCall(given, "", "(2)", scope, None) == ()
    assert f._AfterMutatingMethodCall(given, "nothing", "(2)", scope, None) == ([1], [5])
    existing = [1]
    assert f._AfterListMethodCallSingleValues(existing, ".insert", [0, 9]) == [9, 1]
    for name, args in [(".insert", ["a", 9]), (".pop", []), (".append", [nv])]:
        assert f._AfterListMethodCallSingleValues(existing, name, args) is nv
    assert existing == [1]
    assert f._EvaluateCall((int, str), [("5",)], scope, None) == (5, "5")
    assert f._EvaluateCall((int,), [("x",)], scope, None) == ()
    assert f._EvaluateCall((int,), [(1, 2)], scope, None) == ()
    # A call with an argument without value is not made.
    assert f._EvaluateCall((str,), [()], scope, None) == ()
    assert f._EvaluateCall((str,), [], scope, None) == ("",)
    # Only allowed callables run, whatever the caller passes.
    assert f._EvaluateCall((len, print, object), [("x",)], scope, None) == ()
    assert f._DoMethodCall(([1],), "append", [(2,)], scope, None) == ()
    assert f._DoMethodCall(([1, 2], [3, 4]), "__getitem__", [(0,)], scope, None) == (1,)
    assert f._ApplyBinaryOperator(2, "*", 3) is nv
    assert f._ApplyUnaryOperator("~", 1) is nv
    f.destroy()


def test_log_lines(bare, tmp_path):
    folder, scope = bare
    f = constvalues.CreateValueFinder(folder.fEngine)
    out = tmp_path / "log.txt"
    with open(out, "w") as stream:
        f._LogF.SetOutputFile(stream)
        try:
            f.FindValuesFromNode(constvalues.ParseTextToNode("1 + 'a'"), scope, None)
            f.FindValuesFromNode(constvalues.ParseTextToNode("1.0 + 2.0"), scope, None)
            f.FindValuesFromNode(constvalues.ParseTextToNode("3 - 1"), scope, None)
        finally:
            f._LogF.SetOutputFile(None)
    lines = out.read_text().splitlines()
    assert lines == [
        "Literals: Could not apply '+' because types do not match",
        "Literals:   first_value: 1", "Literals:   second_value: 'a'",
        "Literals: Cannot apply + to first_value = 1.0 and second_value = 2.0",
        "Literals: Could not apply '-' because no clause executed",
        "Literals:   first_value: 3", "Literals:   second_value: 1"]
    f.destroy()


UNEXPECTED_SCRIPT = """
import os, sys
sys.path.insert(0, {tests!r})
import scannedfolder
from pysource import constvalues, symrec
root = {root!r}
src = scannedfolder.WriteTree(os.path.join(root, "src"), {{"m.py": "z = 0\\n"}})
os.mkdir(os.path.join(root, "work"))
folder = scannedfolder.CScannedFolder([src], os.path.join(root, "work"))
f = constvalues.CreateValueFinder(folder.fEngine)
scope = symrec.Scope(folder.Loc("m.py"), "")
for text in {texts!r}:
    print("->", f.FindValuesFromNode(constvalues.ParseTextToNode(text), scope, None))
f.destroy()
folder.Destroy()
"""


@pytest.mark.parametrize("flags", [(), ("-O",)], ids=["asserts", "O"])
def test_a_node_with_no_name_is_printed_while_assertions_run(fresh, flags, tmp_path):
    import os
    texts = ["lambda: 1", "a if b else c", "f(1)", "x.y", "1 < 2"]
    script = UNEXPECTED_SCRIPT.format(tests=os.path.dirname(__file__), root=str(tmp_path),
                                      texts=texts)
    run = fresh(script, *flags)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    printed = [line.split("; text = ")[1] for line in lines if line.startswith("Unexpected node: ")]
    assert printed == ([] if flags else ["b'lambda: 1'", "b'a if b else c'", "b'f(1)'"])
    assert [line for line in lines if line.startswith("->")] == ["-> ()"] * len(texts)


@pytest.mark.parametrize("method,args,names", [
    ("_EvaluateCall", ([1], [], None, None), "obj_value_tuple"),
    ("_DoMethodCall", ((), 1, [], None, None), "method_name"),
    ("_GetSeqOfSingleValueArgLists", ((),), "value_tuple_list"),
    ("_DeepCopyValuesTuple", ([],), "obj_value_tuple"),
    ("_FromAugAssignSingle", ("x", None, None), "term"),
    ("_AfterSetTrailersSingle", (None, "s", None), "single"),
    ("_GetArgValueTupleListForSubscriptTrailer", ("[1]", None, None), "trailer"),
    ("_EvaluateSingleTrailer", ((), None, "scope", None), "scope"),
])
def test_argument_types(bare, method, args, names):
    folder, _ = bare
    f = constvalues.CreateValueFinder(folder.fEngine)
    with pytest.raises(TypeError, match=names):
        getattr(f, method)(*args)
    f.destroy()
