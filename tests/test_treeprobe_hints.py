"""pysource.treeprobe's dispatch walker and type-hint walker: the dictionary-driven walk
and its limits, hints from annotations, type comments and signature comments, hint
syntax errors, the return of hint trees to their parser, and the analyzer walking each
line with both walkers."""
import gc
import weakref

import pytest

import _treeprobe_probe as probe
import leakcheck
from pysource import stmtline as sl
from pysource import treeprobe as tp

VERSION = (3, 12, 0)


@pytest.fixture(scope="module")
def analyzer():
    return tp.CPGenAnalyzerImpl(VERSION)


def logical(src):
    lines = sl.LogicalsForText(src)
    assert len(lines) == 1, lines
    return lines[0]


def g(*names):
    """The pairs that the general node walker records for the names a hint loads."""
    return [(n.encode(), b":g") for n in names]


def y(name, hint):
    return (name.encode(), b":y" + hint.encode())


def hint_walk(analyzer, src, first_in_def=False):
    """What the type-hint walker adds to a line after the node walker's own walk, as
    (type equivalents, argument type equivalents)."""
    line = logical(src)
    tree = None if line.fType == sl.kComment else analyzer.ParseToNode(line, False)
    try:
        analyzer._fNodeWalker.Walk(tree, line)
        before = (len(line.fTypeEquivs or ()), len(line.fArgTypeEquivs or ()))
        analyzer._fTypeHintWalker.Walk(tree, line, first_in_def)
    finally:
        if tree is not None:
            tp.FinishedWithNode(tree)
    return (list(line.fTypeEquivs or ())[before[0]:],
            list(line.fArgTypeEquivs or ())[before[1]:])


# ---------------------------------------------------------------------------
# The dispatch walker.

def leaf(cls=tp.CNode, text="x", context=0):
    return probe.new_node(tp.CNodeClassInfo(cls, 0, "LEAF"), text, context, None)


def inner(cls, *children, context=None):
    return probe.new_node(tp.CNodeClassInfo(cls, 300, "inner"), None, context, list(children))


def chain(depth, cls=tp.CNode):
    node = leaf(cls)
    for _ in range(depth - 1):
        node = inner(cls, node)
    return node


class Recorder:
    """A visitor that logs the text or class of every node it is called for."""

    def __init__(self, result):
        self.result, self.seen = result, []

    def __call__(self, walker, node):
        self.seen.append(node.fText or type(node).__name__)
        return self.result


@pytest.fixture
def line():
    return logical("x = 1\n")


@pytest.mark.parametrize("entry, calls, leaves_seen", [
    (False, 0, False),
    (None, 0, True),
    (Recorder(None), 1, False),
    (Recorder(0), 1, False),
    (Recorder(True), 1, True),
    (Recorder([1]), 1, True),
])
def test_entries_decide_on_visitor_and_children(line, entry, calls, leaves_seen):
    names = Recorder(True)
    walker = tp.CDispatchWalker({tp.CExpression: entry, tp.CNameLiteral: names})
    tree = inner(tp.CExpression, leaf(tp.CNameLiteral, "a"), leaf(tp.CNameLiteral, "b"))
    assert walker.Walk(tree, line, False) is None
    if isinstance(entry, Recorder):
        assert len(entry.seen) == calls
    assert names.seen == (["a", "b"] if leaves_seen else [])


def test_entries_are_looked_up_by_exact_class(line):
    base = Recorder(True)
    names = Recorder(True)
    walker = tp.CDispatchWalker({tp.CExpression: base, tp.CNameLiteral: names})
    walker.Walk(inner(tp.CAtom, leaf(tp.CNameLiteral, "a")), line, True)
    assert base.seen == [] and names.seen == ["a"]


def test_walk_is_depth_first_preorder(line):
    order = []

    def visit(walker, node):
        order.append(node.fText or type(node).__name__)
        return True
    walker = tp.CDispatchWalker({cls: visit for cls in (tp.CNode, tp.CAtom, tp.CNameLiteral)})
    tree = inner(tp.CAtom, inner(tp.CNode, leaf(tp.CNameLiteral, "a")), leaf(tp.CNode, "b"))
    walker.Walk(tree, line, False)
    assert order == ["CAtom", "CNode", "a", "b"]


@pytest.mark.parametrize("make, msg", [
    (lambda: chain(40), None),
    (lambda: chain(41), "Maximum recursion depth exceeded"),
    (lambda: inner(tp.CNode, *[leaf() for _ in range(9999)]), None),
    (lambda: inner(tp.CNode, *[leaf() for _ in range(10000)]),
     "Maximum number of node visits exceeded"),
])
def test_limits(line, make, msg):
    walker = tp.CDispatchWalker({})
    tree = make()
    if msg is None:
        walker.Walk(tree, line, False)
    else:
        with pytest.raises(SyntaxError) as info:
            walker.Walk(tree, line, False)
        assert info.value.msg == msg and (info.value.lineno, info.value.offset) == (1, 1)
    walker.Walk(leaf(), line, False)  # idle again, count and stack reset


def test_false_entries_and_declined_children_count_as_visits(line):
    walker = tp.CDispatchWalker({tp.CNameLiteral: False})
    walker.Walk(inner(tp.CNode, *[leaf(tp.CNameLiteral) for _ in range(9999)]), line, False)
    with pytest.raises(SyntaxError, match="node visits"):
        walker.Walk(inner(tp.CNode, *[leaf(tp.CNameLiteral) for _ in range(10000)]), line, False)


@pytest.mark.parametrize("context, offset", [(None, 1), (2, 5)])
def test_limit_error_is_placed_at_the_node(line, context, offset):
    deep = leaf(context=context)
    for _ in range(40):
        deep = inner(tp.CNode, deep)
    with pytest.raises(SyntaxError) as info:
        tp.CDispatchWalker({}).Walk(deep, line, False)
    assert info.value.offset == offset


def test_runtime_errors_are_reported_and_consumed(line, capsys):
    def fail(walker, node):
        raise RecursionError("deep")
    walker = tp.CDispatchWalker({tp.CNode: fail})
    assert walker.Walk(leaf(), line, False) is None
    assert capsys.readouterr().out == \
        "RuntimeError raised in CNodeWalker.Walk: RecursionError('deep')\n"


def test_other_errors_propagate_and_the_walker_goes_idle(line):
    seen = []

    def fail_once(walker, node):
        seen.append(node.fText)
        if len(seen) == 1:
            raise KeyError("k")
        return True
    walker = tp.CDispatchWalker({tp.CNameLiteral: fail_once})
    with pytest.raises(KeyError):
        walker.Walk(inner(tp.CNode, leaf(tp.CNameLiteral, "a"), leaf(tp.CNameLiteral, "b")),
                    line, False)
    walker.Walk(chain(40, tp.CNameLiteral), line, False)
    assert seen == ["a"] + [None] * 39 + ["x"]


def test_a_visitor_cannot_walk_its_own_walker(line):
    errors = []

    def nested(walker, node):
        try:
            walker.Walk(node, line, False)
        except ValueError as e:
            errors.append(str(e))
    walker = tp.CDispatchWalker({tp.CNameLiteral: nested})
    walker.Walk(leaf(tp.CNameLiteral), line, False)
    assert errors == ["Only one logical may be walked at a time"]
    # Without a line the walker is not busy, so a nested walk is let through.
    errors.clear()
    walker.Walk(leaf(tp.CNameLiteral), None, False)
    assert len(errors) == 1


@pytest.mark.parametrize("depth, tripped", [(40, False), (41, True)])
def test_a_nested_walk_starts_the_depth_again(depth, tripped):
    # The nested walk ends every open visit: the chain after it is bounded from zero,
    # neither counting the root still open nor gaining a level from the visits that end.
    # Without a line the limit's syntax error cannot be made: a TypeError says it tripped.
    def nested(walker, node):
        walker.Walk(leaf(), None, False)
        return True
    walker = tp.CDispatchWalker({tp.CNameLiteral: nested})
    tree = inner(tp.CNode, leaf(tp.CNameLiteral), leaf(tp.CNameLiteral), chain(depth))
    if not tripped:
        walker.Walk(tree, None, False)
    else:
        with pytest.raises(TypeError, match="CStmtLine"):
            walker.Walk(tree, None, False)


@pytest.mark.parametrize("call, exc, message", [
    (lambda: tp.CDispatchWalker([]), TypeError, "^Expected dict, got list$"),
    (lambda: tp.CDispatchWalker(), TypeError, None),
    (lambda: tp.CDispatchWalker({}, {}), TypeError, None),
    (lambda: tp.CDispatchWalker(None).Walk(leaf(), None, False), AttributeError, None),
    (lambda: tp.CDispatchWalker({}).Walk(leaf(), None), TypeError, None),
    (lambda: tp.CDispatchWalker({}).Walk(1, None, False), TypeError, None),
    (lambda: tp.CDispatchWalker({}).Walk(leaf(), "x", False), TypeError, None),
    (lambda: tp.CDispatchWalker.__new__(tp.CDispatchWalker).Walk(leaf(), None, 0), TypeError,
     None),
])
def test_dispatch_walker_misuse(call, exc, message):
    with pytest.raises(exc, match=message):
        call()


def test_dispatch_dictionary_and_walker_form_a_cycle_that_is_collected():
    class Walker(tp.CDispatchWalker):
        pass
    walker = Walker({})
    walker.__init__({tp.CNode: lambda w, n, keep=walker: True})
    ref = weakref.ref(walker)
    del walker
    gc.collect()
    assert ref() is None


# ---------------------------------------------------------------------------
# The type-hint walker's construction and its comment reader.

def test_construction(analyzer):
    walker = analyzer._fTypeHintWalker
    assert isinstance(walker, tp.CDispatchWalker)
    assert walker._fGeneralNodeWalker is analyzer._fNodeWalker
    with pytest.raises(AttributeError):
        walker._fGeneralNodeWalker = None
    alone = tp.CTypeHintWalker(VERSION, "Python-Grammar-3.8", None)
    assert alone._fGeneralNodeWalker is None
    with pytest.raises(TypeError):
        tp.CTypeHintWalker(VERSION, "Python-Grammar-3.8", analyzer)
    with pytest.raises(TypeError):
        tp.CTypeHintWalker(VERSION, "Python-Grammar-3.8")
    with pytest.raises(OSError):
        tp.CTypeHintWalker(VERSION, "/nonexistent/grammar", None)


@pytest.mark.parametrize("comment, hint", [
    ("# type: List[int]", " " * 8 + "List[int]"),
    ("#type:int", " " * 6 + "int"),
    ("# type: int  # a note", " " * 8 + "int"),
    ("# note # type: int", " " * 15 + "int"),
    ("## type: int\n", " " * 9 + "int"),
    ("# type: int # type: str", " " * 8 + "int"),
    ("# type: type: int", " " * 8 + "type: int"),
    ("# type: ignore", None),
    ("# type: ignore[assignment]", None),
    ("# type:   ignored_too", None),
    ("# see type: int", None),
    ("# type : int", None),
    ("# no hint here", None),
    ("# type:", ""),
    ("#\u00e9#type: int", " " * 9 + "int"),
])
def test_hint_from_comment(analyzer, comment, hint):
    assert analyzer._fTypeHintWalker._GetHintFromComment(comment) == hint


def test_hint_from_comment_wants_a_str(analyzer):
    with pytest.raises(TypeError, match=r"Argument 'comment' has incorrect type \(expected str, "
                                        r"got bytes\)"):
        analyzer._fTypeHintWalker._GetHintFromComment(b"# type: int")


@pytest.mark.parametrize("hint, toks, offsets", [
    (" " * 8 + "(int, str) -> bool",
     "def function ( a : int , a : str ) -> bool :", [-13, -9, 8, 9, 9, 9, 12, 14, 14, 14, 17,
                                                       19, 22, 26]),
    ("(...) -> bool", "def function ( ) -> bool :", [-13, -9, 0, 4, 6, 9, 13]),
    ("(List[int], Dict[str, int]) -> None",
     "def function ( a : List [ int ] , a : Dict [ str , int ] ) -> None :",
     [-13, -9, 0, 1, 1, 1, 5, 6, 9, 10, 12, 12, 12, 16, 17, 20, 22, 25, 26, 28, 31, 35]),
    ("(*str, **int) -> None", "def function ( a : * str , a : ** int ) -> None :",
     [-13, -9, 0, 1, 1, 1, 2, 5, 7, 7, 7, 9, 12, 14, 17, 21]),
    ("int", "def function int :", [-13, -9, 0, 3]),
    ("(\u00e9) -> x", "def function ( a : \u00e9 ) -> x :", [-13, -9, 0, 1, 1, 1, 3, 5, 8, 9]),
])
def test_signature_rewrite(analyzer, hint, toks, offsets):
    assert analyzer._fTypeHintWalker._RewriteFuncdefCommentHint(hint) == (toks.split(), offsets)


# ---------------------------------------------------------------------------
# Hints from annotations: the walker's pairs for single lines.

@pytest.mark.parametrize("src, type_equivs, arg_type_equivs", [
    ("def f(a: int, *b: str, **c: float) -> bool:\n", [],
     [y("a", "int"), y("b", "str"), y("c", "float"), y("return", "bool")]),
    ("async def g(self, x: int = 0):\n", [], [y("x", "int")]),
    ("def m(self, x=0):\n", [], []),
    ("def f(a, *, b: List[int]) -> 'C':\n", [], [y("b", "List[int]"), y("return", "C")]),
    ("x: List[int] = []\n", [y("x", "List[int]")], []),
    ("self.y: int = 0\n", [y("self.y", "int")], []),
    ("a.b.c: int\n", [y("a.b.c", "int")], []),
    ("d[k]: int = 0\n", [], []),
    ("x: int = f()  # type: str\n", [y("x", "int")], []),
    ("x: 'List[int]' = []\n", [y("x", "List[int]")], []),
    ("if c: x: int = 1\n", [y("x", "int")], []),
    ("x += 1  # type: int\n", [], []),
    ("for x in y:\n", [], []),
    ("f(lambda a: a)\n", [], []),
])
def test_annotation_pairs(analyzer, src, type_equivs, arg_type_equivs):
    assert hint_walk(analyzer, src) == (type_equivs, arg_type_equivs)


# ---------------------------------------------------------------------------
# Type comments of assignments, loops and with statements.  The names a hint uses come
# first, recorded by the general node walker while the hint is parsed.

@pytest.mark.parametrize("src, type_equivs", [
    ("x = []  # type: List[int]\n", g("List", "int") + [y("x", "List[int]")]),
    ("self.items = None  # type: Optional[list]\n",
     g("Optional", "list") + [y("self.items", "Optional[list]")]),
    ("a, b = f()  # type: int, str\n", g("int", "str") + [y("a", "int"), y("b", "str")]),
    ("(a, b), c = g()  # type: (int, str), bytes\n",
     g("int", "str", "bytes") + [y("a", "int"), y("b", "str"), y("c", "bytes")]),
    ("a, b, c = f()  # type: int, str\n", g("int", "str") + [y("a", "int"), y("b", "str")]),
    ("a, b = f()  # type: int, str, bytes\n", g("int", "str", "bytes") + [y("a", "int"),
                                                                         y("b", "str")]),
    ("a, b = f()  # type: Tuple[int, str]\n", g("Tuple", "int", "str")),
    ("(a, b), c = g()  # type: int, bytes\n", g("int", "bytes") + [y("c", "bytes")]),
    ("[a] = f()  # type: [int]\n", g("int") + [y("a", "int")]),
    ("(a) = f()  # type: int\n", g("int") + [y("a", "int")]),
    ("d[k] = v  # type: int\n", g("int")),
    ("*a, b = v  # type: int, str\n", g("int", "str") + [y("b", "str")]),
    ("x = 1  # type: ignore\n", []),
    ("x = 1  # type:\n", []),
    ("a = b = None  # type: int\n", g("int") + [y("a", "int")]),
    ("x: int = 0  # type: str\n", [y("x", "int")]),
    ("x = 'a'  # type: 'str'\n", [y("x", "str")]),
    ("for a, b in items:  # type: int, str\n", g("int", "str") + [y("a", "int"), y("b", "str")]),
    ("async for x in y:  # type: int\n", g("int") + [y("x", "int")]),
    ("with open(p) as f:  # type: IO[str]\n", g("IO", "str") + [y("f", "IO[str]")]),
    ("async with a as b:  # type: int\n", g("int") + [y("b", "int")]),
    ("with a:  # type: int\n", []),
    ("if c: x = 1  # type: int\n", g("int") + [y("x", "int")]),
    ("x = [  # type: List[int]\n    1,\n]\n", []),
    ("x = [\n    1,\n]  # type: List[int]\n", g("List", "int") + [y("x", "List[int]")]),
    ("x = [  # type: int\n    1,\n]  # type: List[int]\n",
     g("List", "int") + [y("x", "List[int]")]),
    ("x = '''a\nb'''  # type: str\n", g("str") + [y("x", "str")]),
])
def test_type_comment_pairs(analyzer, src, type_equivs):
    assert hint_walk(analyzer, src) == (type_equivs, [])




# With several items, a tuple comment gives item i its element i; any other hint goes
# whole to every target, its names recorded for each.
@pytest.mark.parametrize("src, type_equivs", [
    ("with a() as x, b() as y:  # type: int, str\n",
     g("int", "str") + [y("x", "int"), y("y", "str")]),
    ("with a, b() as y:  # type: int, str\n", g("int", "str") + [y("y", "str")]),
    ("with (a() as x, b() as y):  # type: int, str\n",
     g("int", "str") + [y("x", "int"), y("y", "str")]),
    ("with a() as (x, z), b() as y:  # type: (int, str), bytes\n",
     g("int", "str", "bytes") + [y("x", "int"), y("z", "str"), y("y", "bytes")]),
    ("with a() as x, b() as y, c() as z:  # type: int, str\n",
     g("int", "str") + [y("x", "int"), y("y", "str")]),
    ("with a() as x, b() as y:  # type: int\n",
     g("int") + [y("x", "int")] + g("int") + [y("y", "int")]),
    ("with a() as x, b() as y:  # type: ignore\n", []),
])
def test_with_items_share_one_comment(analyzer, src, type_equivs):
    assert hint_walk(analyzer, src) == (type_equivs, [])


# ---------------------------------------------------------------------------
# Parameters with comments of their own, and signature comments.

@pytest.mark.parametrize("src, type_equivs, arg_type_equivs", [
    ("def f(a: int,\n      b,  # type: str\n      ):\n", g("str"),
     [y("a", "int"), y("b", "str")]),
    ("def f(a,  # type: int\n      b=None,  # type: Optional[str]\n      *args):  # type: ignore\n",
     g("int", "Optional", "str"), [y("a", "int"), y("b", "Optional[str]")]),
    ("def f(a: int,  # type: str\n      b):\n", [], [y("a", "int")]),
    ("def f(a=1,  # type: int\n      b=2):\n", g("int"), [y("a", "int")]),
    ("def f(a,\n      # type: int\n      b):\n", g("int"), [y("a", "int")]),
])
def test_parameter_comments(analyzer, src, type_equivs, arg_type_equivs):
    assert hint_walk(analyzer, src) == (type_equivs, arg_type_equivs)


@pytest.mark.parametrize("src, type_equivs, arg_type_equivs", [
    ("def f(a, b):  # type: (int, str) -> bool\n", g("int") + g("str") + g("bool"),
     [y("a", "int"), y("b", "str"), y("return", "bool")]),
    ("def f(a, b):  # type: (...) -> bool\n", g("bool"), [y("return", "bool")]),
    ("def f(a, b, c):  # type: (int, str) -> None\n", g("int") + g("str"),
     [y("a", "int"), y("b", "str"), y("return", "None")]),
    ("def f(a):  # type: (int, str) -> None\n", g("int") + g("str"),
     [y("a", "int"), y(":a1", "str"), y("return", "None")]),
    ("def f():  # type: (int) -> None\n", g("int"), [y(":a0", "int"), y("return", "None")]),
    ("def f(a, b):  # type: (List[int], Dict[str, int]) -> None\n",
     g("List", "int") + g("Dict", "str", "int"),
     [y("a", "List[int]"), y("b", "Dict[str,int]"), y("return", "None")]),
    ("def f(a: int, b):  # type: (str, bytes) -> None\n", g("str") + g("bytes"),
     [y("a", "int"), y("a", "str"), y("b", "bytes"), y("return", "None")]),
    ("async def f(a):  # type: (int) -> None\n", g("int"), [y("a", "int"), y("return", "None")]),
    # A method's receiver is left out when the comment has one type fewer.
    ("def m(self, x):  # type: (int) -> None\n", g("int"), [y("x", "int"), y("return", "None")]),
    ("def m(cls, x, *a):  # type: (int, str) -> None\n", g("int") + g("str"),
     [y("x", "int"), y("a", "str"), y("return", "None")]),
    ("def m(self):  # type: () -> None\n", [], [y("return", "None")]),
    ("def m(self, x):  # type: (A, int) -> None\n", g("A") + g("int"),
     [y("self", "A"), y("x", "int"), y("return", "None")]),
    ("def m(self, x, z):  # type: (int) -> None\n", g("int"),
     [y("self", "int"), y("return", "None")]),
    ("def m(this, x):  # type: (int) -> None\n", g("int"), [y("this", "int"), y("return", "None")]),
])
def test_signature_comment_on_the_def_line(analyzer, src, type_equivs, arg_type_equivs):
    assert hint_walk(analyzer, src) == (type_equivs, arg_type_equivs)


COMMENT_LINE = "    # type: (int, str) -> bool\n"


@pytest.mark.parametrize("first_in_def, type_equivs", [
    (True, g("int") + [y(":a0", "int")] + g("str") + [y(":a1", "str")] + g("bool")
     + [y("return", "bool")]),
    (False, []),
])
def test_signature_comment_line(analyzer, first_in_def, type_equivs):
    assert hint_walk(analyzer, COMMENT_LINE, first_in_def) == (type_equivs, [])


@pytest.mark.parametrize("src", ["# just a note\n", "# type: ignore\n", "# type :(int) -> x\n"])
def test_comment_lines_without_a_signature_record_nothing(analyzer, src):
    assert hint_walk(analyzer, src, True) == ([], [])


# ---------------------------------------------------------------------------
# Hint syntax errors: "invalid syntax" at the failing byte of the hint inside the
# comment token, never past the hint's last token.

@pytest.mark.parametrize("src, where", [
    ("x = 1  # type: List[int\n", (1, 21)),
    ("x = 1  # type: int)\n", (1, 19)),
    ("x = 1  # type: Dict[str,\n", (1, 24)),
    ("x = (1,\n     2)  # type: int int\n", (2, 22)),
    ("for x in y:  # type: in\n", (1, 22)),
    ("def f(a,  # type: int +\n      b):\n", (1, 23)),
    ("def f(a):  # type: int\n", (1, 20)),
    ("def f(a):  # type: (int\n", (1, 24)),
    ("def f(a):  # type: (*str) -> None\n", (1, 21)),
    ("    # type: int\n", (1, 13)),
    ("    # type:\n", (1, 5)),
    ("    # type: (int, ) -> ->\n", (1, 24)),
    ("#\u00e9# type: (int, ) ->\n", (1, 21)),
    ("x = 1  # type: case [a,,b]:\n", (1, 24)),
    # A statement is no hint: refused where an expression would end.
    ("x = 1  # type: a = b\n", (1, 18)),
    ("x = 1  # type: a = b  # type: int\n", (1, 18)),
    ("x = 1  # type: y: int\n", (1, 17)),
    ("x = 1  # type: import os\n", (1, 16)),
    ("def f(a,  # type: b = 1\n      c):\n", (1, 21)),
])
def test_hint_syntax_errors(analyzer, src, where):
    line = logical(src)
    err = analyzer.AnalyzeSingleLogical(line, False, first_in_def=True)
    assert isinstance(err, SyntaxError) and err.msg == "invalid syntax"
    assert (err.lineno, err.offset) == where
    assert err.filename == "<string>"
    assert line.fTypeEquivs is None and line.fArgTypeEquivs is None


def test_the_first_failing_comment_ends_the_walk(analyzer):
    with pytest.raises(SyntaxError) as info:
        hint_walk(analyzer, "def f(a,  # type: int +\n      b,  # type: str )\n      ):\n")
    assert info.value.lineno == 1


def test_hint_syntax_error_forms(analyzer):
    walker = analyzer._fTypeHintWalker
    with pytest.raises(TypeError, match="Cannot convert NoneType"):
        walker._RaiseHintSyntaxError(0, 3)
    with pytest.raises(TypeError, match=r"Argument 'hint' has incorrect type"):
        walker._ParseHint(b"int", 0, False)
    assert walker._ParseHint("a\nb", 0, False) is None
    assert walker._ParseHint("", 0, False) is None
    root = walker._ParseFuncdefCommentHint("(int, str) -> str", 0)
    assert type(root) is tp.CFuncdefStmt
    tp.FinishedWithNode(root)


# ---------------------------------------------------------------------------
# Hint trees go back to the hint parser on every path.

@pytest.fixture
def name_record():
    """The name record of a fresh walker's hint parser, and that walker."""
    walker = tp.CTypeHintWalker(VERSION, "Python-Grammar-3.8", tp.CNodeWalker(VERSION))
    root = walker._ParseHint("int", 0, False)
    record = root.fClsInfo
    tp.FinishedWithNode(root)
    return walker, record


def free_count(record):
    count, node = 0, probe.record_fields(record)[3]
    while node is not None:
        count, node = count + 1, node.fNextFree
    return count


@pytest.mark.parametrize("src, first_in_def, exc", [
    ("x = 1  # type: int\n", False, None),
    ("def f(a,  # type: int\n      b):  # type: (int, int) -> int\n", False, None),
    ("with a as b, c as d:  # type: int, int\n", False, None),
    ("with a as b, c as d:  # type: int\n", False, None),
    ("    # type: (int) -> int\n", True, None),
    ("x = 1  # type: a = int\n", False, SyntaxError),
    ("for a in b:  # type: (a, int\n", False, SyntaxError),
])
def test_hint_trees_go_back_to_the_parser(name_record, src, first_in_def, exc):
    walker, record = name_record
    line = logical(src)
    analyzer = tp.CPGenAnalyzerImpl(VERSION)
    tree = None if line.fType == sl.kComment else analyzer.ParseToNode(line, False)
    counts = []
    try:
        for _ in range(3):  # the first walk fills the free list
            if exc is None:
                walker.Walk(tree, line, first_in_def)
            else:
                with pytest.raises(exc):
                    walker.Walk(tree, line, first_in_def)
            counts.append(free_count(record))
    finally:
        if tree is not None:
            tp.FinishedWithNode(tree)
    assert counts[1] == counts[2]


def test_hint_trees_go_back_when_the_general_walker_fails():
    walker = tp.CTypeHintWalker(VERSION, "Python-Grammar-3.8", None)
    root = walker._ParseHint("int", 0, False)
    record = root.fClsInfo
    tp.FinishedWithNode(root)
    line = logical("x = 1  # type: int\n")
    tree = tp.CPGenAnalyzerImpl(VERSION).ParseToNode(line, False)
    try:
        for _ in range(3):
            with pytest.raises(AttributeError, match="'Walk'"):
                walker.Walk(tree, line, False)
            with pytest.raises(AttributeError, match="'Walk'"):
                walker.Walk(None, logical("    # type: (int) -> int\n"), True)
    finally:
        tp.FinishedWithNode(tree)
    assert free_count(record) >= 1
    assert line.fTypeEquivs is None


# ---------------------------------------------------------------------------
# The type-hint walker's walk.

def test_walk_misuse(analyzer):
    walker = analyzer._fTypeHintWalker
    with pytest.raises(AttributeError, match="fTokTypes"):
        walker.Walk(None, None, False)
    with pytest.raises(AttributeError):
        walker._AddSymInfo("x", b":yint", False)
    with pytest.raises(TypeError):
        walker._ProcessNameAndHintNodes(None, None)
    with pytest.raises(TypeError):
        walker._ProcessFuncdefComment("(int) -> int", 0, "line", True)
    assert walker._FindEndingTypeComment(tp.CNode()) == (None, -1)
    unmade = tp.CTypeHintWalker.__new__(tp.CTypeHintWalker)
    with pytest.raises(TypeError):
        unmade.Walk(leaf(), logical("x = 1\n"), False)
    with pytest.raises(AttributeError):
        unmade.Walk(None, logical("    # type: (int) -> int\n"), True)


# ---------------------------------------------------------------------------
# End to end through the analyzer: the node walker first, then the type-hint walker.

@pytest.mark.parametrize("src, first_in_def, type_equivs, arg_type_equivs", [
    ("def f(a: int) -> str:\n", False, [(b"f", b":n")] + g("int", "str"),
     [(b"a", b":n"), y("a", "int"), y("return", "str")]),
    ("def m(self, x):  # type: (int) -> None\n", False, [(b"m", b":n")] + g("int"),
     [(b"self", b":n"), (b"x", b":n"), y("x", "int"), y("return", "None")]),
    (COMMENT_LINE, True, g("int") + [y(":a0", "int")] + g("str") + [y(":a1", "str")]
     + g("bool") + [y("return", "bool")], None),
    (COMMENT_LINE, False, None, None),
    ("x: 'List[int]' = []\n", False, None, None),
])
def test_analyzer_walks_both(analyzer, src, first_in_def, type_equivs, arg_type_equivs):
    line = logical(src)
    assert analyzer.AnalyzeSingleLogical(line, False, first_in_def=first_in_def) is None
    if type_equivs is not None:
        assert line.fTypeEquivs == type_equivs
    if arg_type_equivs is not None or type_equivs is not None:
        assert line.fArgTypeEquivs == arg_type_equivs


def test_hint_pairs_follow_the_node_walkers_pairs(analyzer):
    line = logical("x = []  # type: List[int]\n")
    assert analyzer.AnalyzeSingleLogical(line, False) is None
    assert line.fTypeEquivs[0] == (b"x", b":n")
    assert line.fTypeEquivs[-3:] == g("List", "int") + [y("x", "List[int]")]


def test_stringified_annotation_through_the_analyzer(analyzer):
    line = logical("x: 'List[int]' = []\n")
    assert analyzer.AnalyzeSingleLogical(line, False) is None
    assert y("x", "List[int]") in line.fTypeEquivs
    assert (b"List", b":g") in line.fTypeEquivs and (b"int", b":g") in line.fTypeEquivs


@pytest.mark.parametrize("src", ["x: 'List[int]' = []\n", "y = f'{a}'  # type: str\n"])
def test_a_line_analysed_again_records_the_same_facts(analyzer, src):
    line = logical(src)
    analyzer.AnalyzeSingleLogical(line, False)
    first = (line.fTypeEquivs, line.fArgTypeEquivs)
    line.SetParsed(False)
    analyzer.AnalyzeSingleLogical(line, False)
    assert (line.fTypeEquivs, line.fArgTypeEquivs) == first


def test_hint_walks_do_not_leak():
    a = tp.CPGenAnalyzerImpl(VERSION)
    src = ("x = []  # type: List[int]\ndef f(a,  # type: int\n      b):  # type: (int, str) -> X\n"
           "    # type: (int) -> None\nwith a() as x, b() as y:  # type: int, str\n"
           "x = 1  # type: List[int\nx: 'Dict[str, int]' = {}\n")
    lines = sl.LogicalsForText(src)
    odd = logical("x = 1  # type: a = b\n")  # a hint that is no expression
    odd_tree = a.ParseToNode(odd, False)

    def workload():
        for i, line in enumerate(lines):
            line.SetParsed(False)
            a.AnalyzeSingleLogical(line, False, first_in_def=(i == 2))
        odd.ClearDerivedInfo()
        try:
            a._fTypeHintWalker.Walk(odd_tree, odd, False)
        except SyntaxError:
            pass

    if leakcheck.counts_references(tp):
        # The syntax errors' own caches move the total by a few hundred either way; one
        # reference kept per line would add more than 6000.
        assert leakcheck.reference_growth(workload, 800) < 800
    else:
        for _ in range(200):  # the interpreter's caches settle first
            workload()
        # One object kept per line would add more than 200 kB over 800 runs.
        assert leakcheck.memory_growth(workload, 800) < 50000
    tp.FinishedWithNode(odd_tree)
