"""pysource.treeprobe's scope-facts walker CNodeWalker: the pairs that the walk of one
logical line appends to its CStmtLine (names loaded and bound, global and nonlocal,
imports, def and lambda parameters, returns and yields, assignment, for and with
targets), the walk's limits and error handling, and the Python forms of its
operations."""
import gc
import inspect

import pytest

import _treeprobe_probe as probe
import leakcheck
from pysource import stmtline as sl
from pysource import treeprobe as tp

VERSION = (3, 12, 0)
N, G = b":n", b":g"
INT1, INT2 = tp.kIntLiteralName + b" 1", tp.kIntLiteralName + b" 2"


@pytest.fixture(scope="module")
def analyzer():
    return tp.CPGenAnalyzerImpl(VERSION)


@pytest.fixture(scope="module")
def py2_analyzer():
    return tp.CPGenAnalyzerImpl((2, 7, 18), "Python-Grammar-2.7", None, False)


@pytest.fixture
def walker():
    return tp.CNodeWalker(VERSION)


def logical(src):
    lines = sl.LogicalsForText(src + "\n")
    assert len(lines) == 1, lines
    return lines[0]


def walk_line(analyzer, walker, line):
    tree = analyzer.ParseToNode(line, False)
    try:
        walker.Walk(tree, line)
    finally:
        tp.FinishedWithNode(tree)
    return line


def walk(analyzer, walker, src):
    """The line of `src` after the walk of its tree."""
    return walk_line(analyzer, walker, logical(src))


def walk_lines(analyzer, walker, srcs):
    """The lines of one reading of `srcs`, one line each, walked one after another."""
    lines = sl.LogicalsForText("\n".join(srcs) + "\n")
    assert len(lines) == len(srcs)
    return [walk_line(analyzer, walker, line) for line in lines]


def pairs(entries):
    """Pairs as text, for readable failures: (name, info) both decoded."""
    return [(n.decode(), i.decode()) for n, i in entries or []]


def expect(*entries):
    return [(n, i.decode() if isinstance(i, bytes) else i) for n, i in entries]


def type_equivs(analyzer, walker, src):
    return pairs(walk(analyzer, walker, src).fTypeEquivs)


def tree_height(node):
    if node.fChildren is None:
        return 1
    return 1 + max(tree_height(c) for c in node.fChildren)


def tree_size(node):
    return 1 + sum(tree_size(c) for c in node.fChildren or ())


# ---------------------------------------------------------------------------
# Names: loads, attribute chains, comprehension targets, global and nonlocal.

@pytest.mark.parametrize("src, expected", [
    ("y = self.x.y", expect(("y", N), ("y", "self.x.y"),
                            ("self", G), ("self.x", G), ("self.x.y", G))),
    ("{k: w for k, w in pairs}", expect(("k", ":h5"), ("w", ":h7"),
                                        ("k", G), ("w", G), ("pairs", G))),
    ("[x for row in m for x in row]", expect(("row", ":h3"), ("x", ":h7"),
                                             ("x", G), ("m", G), ("row", G))),
    ("[y async for y in g]", expect(("y", ":h4"), ("y", G), ("g", G))),
    ("[x for x in y if x]", expect(("x", ":h3"), ("x", G), ("y", G))),
    ("[0 for obj.attr in seq]", expect(("obj.attr", ":h5"), ("obj", G), ("seq", G))),
    ("a, a.b, a", expect(("a", G), ("a.b", G))),
    ("global a, b", expect(("a", ":G"), ("b", ":G"))),
    ("nonlocal n", expect(("n", ":o"))),
    ("none, NONE, None, True, False", expect(("none", G), ("NONE", G))),
    ("1", []),
])
def test_names(analyzer, walker, src, expected):
    assert type_equivs(analyzer, walker, src) == expected


@pytest.mark.parametrize("src, loaded", [
    ("self.x = 1", ["self"]),
    ("a.b.c = 1", ["a", "a.b"]),
    ("a[i] = 1", ["a", "i"]),
    ("a[i], b = t", ["a", "i", "t"]),  # back to store context after the subscript
    ("total = [v for v in items]", ["v", "items"]),
    ("x = None", []),
    ("if flag is True: pass", ["flag"]),
    ("return False", []),
    ("@a.b.c", ["a", "a.b", "a.b.c"]),
    # Names a character or a length away from the constants are names.
    ("x = Nonè or Noneπ or Tru or Truee", ["Nonè", "Noneπ", "Tru", "Truee"]),
])
def test_names_loaded(analyzer, walker, src, loaded):
    """The names loaded come last, once each, in the order of their first load."""
    got = type_equivs(analyzer, walker, src)
    assert [n for n, i in got if i == ":g"] == loaded
    assert all(i == ":g" for n, i in got[len(got) - len(loaded):])


def test_call_arguments_are_dispatched_by_their_form(analyzer, walker):
    """An assignment expression argument goes to its own visitor; a keyword argument is
    visited child by child, its keyword loaded like any name."""
    tree = analyzer.ParseToNode(logical("f(k=v, y := 5)"), False)
    arglist = tree.fChildren[1].fChildren[1]
    keyword, named = arglist.fChildren[0], arglist.fChildren[2]
    assert type(keyword).__name__ == type(named).__name__ == "CSingleUsedArgumentNode"

    def visit_arguments():
        walker._VisitNode(keyword)
        walker._VisitNode(named)

    line = logical("x")
    try:
        walker.Walk(raising(visit_arguments), line)
    finally:
        tp.FinishedWithNode(tree)
    assert pairs(line.fTypeEquivs) == expect(("y", N), ("y", tp.kIntLiteralName + b" 5"),
                                             ("k", G), ("v", G))


def test_comprehension_target_is_bound_within_the_expression(analyzer, walker):
    got = type_equivs(analyzer, walker, "total = [v for v in items]")
    assert got.index(("v", ":h5")) < got.index(("v", ":g"))


# ---------------------------------------------------------------------------
# Import statements: no name is loaded.

@pytest.mark.parametrize("src, expected", [
    ("import os", expect(("os", N), ("os", ":pos"))),
    ("import os.path", expect(("os", N), ("os", ":pos"))),
    ("import os.path as osp", expect(("osp", N), ("osp", ":pos.path"), ("osp", ":Aosp"))),
    ("import a, b.c as d", expect(("a", N), ("a", ":pa"), ("d", N), ("d", ":pb.c"),
                                  ("d", ":Ad"))),
    ("import a.b, a.c", expect(("a", N), ("a", ":pa"), ("a", N), ("a", ":pa"))),
    ("from . import x", expect(("x", N), ("x", ":f. x"))),
    ("from .x import y as z", expect(("z", N), ("z", ":f.x y"), ("z", ":Az"))),
    ("from ..pkg.mod import (a, b as c)",
     expect(("a", N), ("a", ":f..pkg.mod a"), ("c", N), ("c", ":f..pkg.mod b"), ("c", ":Ac"))),
    ("from a.b import c, d", expect(("c", N), ("c", ":fa.b c"), ("d", N), ("d", ":fa.b d"))),
    ("from m import *", expect(("*", ":fm *"))),
    ("from .. import *", expect(("*", ":f.. *"))),
])
def test_imports(analyzer, walker, src, expected):
    line = walk(analyzer, walker, src)
    assert pairs(line.fTypeEquivs) == expected
    assert line.fArgTypeEquivs is None


# ---------------------------------------------------------------------------
# Definitions, parameters, lambdas, returns and yields.

TUPLE, DICT = tp.kTupleInstanceName.decode(), tp.kDictInstanceName.decode()


@pytest.mark.parametrize("src, expected, args", [
    ("def f(a, b=1, *c, d, **e):", expect(("f", N)),
     expect(("a", N), ("b", N), ("b", INT1), ("c", N), ("c", TUPLE), ("d", N), ("e", N),
            ("e", DICT))),
    ("def f(a, *, b=x):", expect(("f", N), ("x", G)), expect(("a", N), ("b", N), ("b", "x"))),
    ("def f(a: int) -> str:", expect(("f", N), ("int", G), ("str", G)), expect(("a", N))),
    ("def f(*, a):", expect(("f", N)), expect(("a", N))),
    ("def f(a, /, b):", expect(("f", N)), expect(("a", N), ("b", N))),
    ("def f(*args, **kwargs):", expect(("f", N)),
     expect(("args", N), ("args", TUPLE), ("kwargs", N), ("kwargs", DICT))),
    ("def f(key=lambda v: v):", expect(("f", N), ("v", ":h6"), ("v", G)), expect(("key", N))),
    ("def f(a=b.c, *d: e):", expect(("f", N), ("b", G), ("b.c", G), ("e", G)),
     expect(("a", N), ("a", "b.c"), ("d", N), ("d", TUPLE))),
    ("def f(): return x", expect(("f", N)), []),
    ("async def f(a):", expect(("f", N)), expect(("a", N))),
    ("lambda x: x", expect(("x", ":h1"), ("x", G)), []),
    ("lambda x, y=z: x", expect(("x", ":h1"), ("y", ":h3"), ("z", G), ("x", G)), []),
    ("lambda *a, **k: a", expect(("a", ":h2"), ("k", ":h5"), ("a", G)), []),
    ("lambda: y", expect(("y", G)), []),
    ("return x", expect(("return", "x"), ("x", G)), []),
    ("return f(x)", expect(("f", ":C(x)"), ("return", "f(x)"), ("f", G), ("x", G)), []),
    ("return a if b else c", expect(("a", G), ("b", G), ("c", G)), []),
    ("yield x", expect(("yield", "x"), ("x", G)), []),
    ("yield from g()", expect(("yield", "from g()"), ("g", G)), []),
    ("yield a if b else c", expect(("yield", ""), ("a", G), ("b", G), ("c", G)), []),
    ("yield from a if b else c", expect(("yield", "from "), ("a", G), ("b", G), ("c", G)), []),
    ("x = yield y", expect(("x", N), ("yield", "y"), ("y", G)), []),
])
def test_definitions(analyzer, walker, src, expected, args):
    line = walk(analyzer, walker, src)
    assert (pairs(line.fTypeEquivs), pairs(line.fArgTypeEquivs)) == (expected, args)


@pytest.mark.parametrize("src", ["return", "yield"])
def test_bare_return_and_yield_record_nothing(analyzer, walker, src):
    line = walk(analyzer, walker, src)
    assert line.fTypeEquivs is None and line.fArgTypeEquivs is None


def test_python2_tuple_parameters_are_flat(py2_analyzer):
    walker = tp.CNodeWalker((2, 7, 18))
    line = walk(py2_analyzer, walker, "def f(a, (b, c)):")
    assert pairs(line.fTypeEquivs) == expect(("f", N))
    assert pairs(line.fArgTypeEquivs) == expect(("a", N), ("b", N), ("c", N))


# ---------------------------------------------------------------------------
# Assignments and targets.

LIST = tp.kListInstanceName.decode()


@pytest.mark.parametrize("src, expected", [
    ("x = 1", expect(("x", N), ("x", INT1))),
    ("a = b = f()", expect(("a", N), ("a", "f()"), ("b", N), ("b", "f()"), ("f", G))),
    ("a = b = c", expect(("a", N), ("a", "c"), ("b", N), ("b", "c"), ("c", G))),
    ("a, b = f()", expect(("a", N), ("a", "f()[0]"), ("b", N), ("b", "f()[1]"), ("f", G))),
    ("a, b = c, d", expect(("a", N), ("a", "c"), ("b", N), ("b", "d"), ("c", G), ("d", G))),
    ("a, *b = t", expect(("a", N), ("a", "t[0]"), ("b", N), ("b", LIST), ("t", G))),
    ("a, *b, c = t", expect(("a", N), ("a", "t[0]"), ("b", N), ("b", LIST), ("c", N),
                            ("c", "t[2]"), ("t", G))),
    ("(a, b), c = t", expect(("a", N), ("a", "t[0][0]"), ("b", N), ("b", "t[0][1]"), ("c", N),
                             ("c", "t[1]"), ("t", G))),
    ("a, (b, c) = x, (y, z)", expect(("a", N), ("a", "x"), ("b", N), ("b", "y"), ("c", N),
                                     ("c", "z"), ("x", G), ("y", G), ("z", G))),
    ("[a] = t", expect(("a", N), ("a", "t[0]"), ("t", G))),
    ("(a) = 1", []),
    ("a, b = 1, 2, 3", expect(("a", N), ("a", INT1), ("b", N), ("b", INT2))),
    ("a, b, c = x, y", expect(("a", N), ("a", "x"), ("b", N), ("b", "y"), ("c", N), ("x", G),
                              ("y", G))),
    ("self.x = v", expect(("self.x", N), ("self", ":N.x v"), ("self.x", "v"), ("self", G),
                          ("v", G))),
    ("x += 1", expect(("x", ":W+ 1"), ("x", G))),
    ("s //= 2", expect(("s", ":W// 2"), ("s", G))),
    ("x: int = 1", expect(("x", N), ("x", INT1), ("int", G))),
    ("x: int", expect(("int", G))),
    ("x == y", expect(("x", G), ("y", G))),
])
def test_assignments(analyzer, walker, src, expected):
    line = walk(analyzer, walker, src)
    assert pairs(line.fTypeEquivs) == expected
    assert line.fArgTypeEquivs is None


@pytest.mark.parametrize("src, expected", [
    ("for x in items:", expect(("x", N), ("x", "items[]"), ("items", G))),
    ("for i, j in items:", expect(("i", N), ("i", "items[][0]"), ("j", N), ("j", "items[][1]"),
                                  ("items", G))),
    ("for (a, b) in items:", expect(("a", N), ("a", "items[][0]"), ("b", N),
                                    ("b", "items[][1]"), ("items", G))),
    ("for i, (j, k) in items:", expect(("i", N), ("i", "items[][0]"), ("j", N),
                                       ("j", "items[][1][0]"), ("k", N),
                                       ("k", "items[][1][1]"), ("items", G))),
    ("for x in y: total = x", expect(("x", N), ("x", "y[]"), ("total", N), ("total", "x"),
                                     ("y", G), ("x", G))),
    ("for o.a in s:", expect(("o.a", N), ("o", ":N.a s[]"), ("o.a", "s[]"), ("o", G),
                             ("s", G))),
    ("with open(p) as f:", expect(("f", N), ("f", "open(p).__enter__()"), ("open", ":C(p)"),
                                  ("open", G), ("p", G))),
    ("with ctx() as (a, b):", expect(("a", N), ("a", "ctx().__enter__()[0]"), ("b", N),
                                     ("b", "ctx().__enter__()[1]"), ("ctx", G))),
    ("with open(p) as self.f:", expect(("self.f", N), ("self", ":N.f open(p).__enter__()"),
                                       ("self.f", "open(p).__enter__()"), ("open", ":C(p)"),
                                       ("open", G), ("p", G))),
    ("with a as x, b as y:", expect(("x", N), ("x", "a.__enter__()"), ("y", N),
                                    ("y", "b.__enter__()"), ("a", G), ("b", G))),
    ("with a, b as y:", expect(("y", N), ("y", "b.__enter__()"), ("a", G), ("b", G))),
])
def test_loop_and_with_targets(analyzer, walker, src, expected):
    assert type_equivs(analyzer, walker, src) == expected


@pytest.mark.parametrize("names_between", [0, 1, 5000])
def test_names_loaded_again_in_later_lines(analyzer, walker, names_between):
    """The lines of one reading load the same token texts again and again: each line
    records the names it loads itself, as equal pairs of its own, whatever the lines
    before it loaded, and stays out of the collector while it holds only such pairs."""
    srcs = ["x = a.b + c", "a.b(c)"]
    srcs += ["n%d = n%d + a" % (i, i + 1) for i in range(names_between)]
    srcs += ["c.d = a", "y = x.a + a.b"]
    recorded = []
    for line in walk_lines(analyzer, walker, srcs):
        assert not gc.is_tracked(line)
        recorded.append([n for n, i in line.fTypeEquivs if i == b":g"])
    expected = [[b"a", b"a.b", b"c"], [b"a", b"a.b", b"c"]]
    expected += [[b"n%d" % (i + 1), b"a"] for i in range(names_between)]
    expected += [[b"c", b"a"], [b"x", b"x.a", b"a", b"a.b"]]
    assert recorded == expected


@pytest.mark.parametrize("names_between", [0, 1, 5000])
def test_names_assigned_and_called_again_in_later_lines(analyzer, walker, names_between):
    """The texts of the names a line assigns and calls come out of the same tokens line
    after line: each line records its own, whatever names the lines before it met."""
    def call_line(target, callee, arg):
        return (b"%s = %s(%s)" % (target, callee, arg),
                [(target, b":n"), (target, b"%s(%s)" % (callee, arg)), (callee, b":C(%s)" % arg),
                 (callee, b":g"), (arg, b":g")])

    cases = [call_line(b"x", b"f", b"a"), call_line(b"y", b"f", b"x")]
    cases += [call_line(b"n%d" % i, b"g%d" % i, b"n%d" % (i + 1)) for i in range(names_between)]
    cases += [call_line(b"x", b"f", b"a"), call_line(b"f", b"x", b"y")]
    lines = walk_lines(analyzer, walker, [src.decode() for src, _ in cases])
    assert [line.fTypeEquivs for line in lines] == [expected for _, expected in cases]


# ---------------------------------------------------------------------------
# The walk: recording, the names loaded, the state between walks.

def test_recording_operations_convert_to_bytes(analyzer, walker):
    line = logical("x")
    seen = []

    class Probe(tp.CReturnStmt):
        def GetValue(self):
            walker._AddNameDefined("x")
            walker._AddTypeEquiv("x", b"os.path")
            walker._AddArgNameDefined("self")
            walker._AddArgInfoBytes(b"self", "\u00e9")
            walker._ProcessLoadName("a")
            walker._ProcessLoadName("b")
            walker._ProcessLoadName("a")
            with pytest.raises((TypeError, ValueError)):
                walker._AddTypeEquiv("x", 1)
            with pytest.raises(TypeError):
                walker._AddTypeEquiv(None, b"y")
            seen.append(True)
            return None

    walker.Walk(Probe(), line)
    assert seen
    assert line.fTypeEquivs == [(b"x", b":n"), (b"x", b"os.path"), (b"a", b":g"), (b"b", b":g")]
    assert line.fArgTypeEquivs == [(b"self", b":n"), (b"self", "\u00e9".encode())]


class _NodeFirst(tp.CNode):
    pass


# A return statement of a class with the statement class as its second base is walked
# as one of a class derived from it directly.
def test_a_statement_class_as_second_base_is_walked_as_the_statement(walker):
    body = {"GetValue": lambda self: None}
    walked = []
    for cls in (type("Second", (_NodeFirst, tp.CReturnStmt), dict(body)),
                type("Direct", (tp.CReturnStmt,), dict(body))):
        line = logical("x")
        walker.Walk(cls(), line)
        walked.append((line.fTypeEquivs, line.fArgTypeEquivs))
    assert walked[0] == walked[1]


# A chain's text is recorded as bytes; the very bytes object loaded again as a bytes
# name is a name of its own, as any bytes name beside a str.
def test_a_chain_given_back_as_bytes_is_another_name(analyzer, walker):
    chain = analyzer.ParseToNode(logical("a.b"), False)
    line = logical("x")

    class Probe(tp.CReturnStmt):
        def GetValue(self):
            walker._VisitLoadContextNode(chain)
            walker._ProcessNamesFound(self)
            recorded = line.fTypeEquivs[-1][0]
            name = probe.new_node(tp.CNodeClassInfo(tp.CNameLiteral, 0, "LEAF"), "x", 0, None)
            probe.set_fields(name, text=recorded)
            walker._VisitLoadContextNode(name)
            return None

    try:
        walker.Walk(Probe(), line)
    finally:
        tp.FinishedWithNode(chain)
    # The chain's names as the walk records them, then each bytes name.
    assert line.fTypeEquivs == [(b"a", G), (b"a.b", G), (b"a", G), (b"a.b", G), (b"a.b", G)]


# Each name loaded is recorded once, in the order of its first load, an equal text
# made apart counting as the same name: a few names, and more than are searched in turn.
@pytest.mark.parametrize("count", [3, 17, 40, 300])
def test_loaded_names_are_recorded_once_in_the_order_first_loaded(walker, count):
    line = logical("x")
    names = ["n%d" % i for i in range(count)]

    class Probe(tp.CReturnStmt):
        def GetValue(self):
            for name in names + names[::-1]:
                walker._ProcessLoadName(name)
            for name in names:
                walker._ProcessLoadName("".join(list(name)))  # equal, not the same object
            return None

    walker.Walk(Probe(), line)
    assert line.fTypeEquivs == [(name.encode(), b":g") for name in names]
    again = logical("x")
    walker.Walk(Probe(), again)  # nothing is kept from one walk to the next
    assert again.fTypeEquivs == line.fTypeEquivs


# A chain's text loaded again is the same name, whether loaded as a chain, a dotted
# name or a plain name, within and past the names searched in turn, and whatever its
# characters.
MANY_CHAINS = ", ".join("a%d.x" % i for i in range(20))


@pytest.mark.parametrize("src, loaded", [
    ("f(a.b, a.b)", ["f", "a", "a.b"]),
    ("@a.b(a.b)", ["a", "a.b"]),
    ("a.b.c(a.b, a.b.c)", ["a", "a.b", "a.b.c"]),
    ("x = é.b + é.b", ["é", "é.b"]),
    ("g = x.é, x.é", ["x", "x.é"]),
    ("f(%s, a0.x, a19.x)" % MANY_CHAINS,
     ["f"] + [n for i in range(20) for n in ("a%d" % i, "a%d.x" % i)]),
])
def test_a_chain_loaded_again_is_recorded_once(analyzer, walker, src, loaded):
    got = type_equivs(analyzer, walker, src)
    assert [n for n, i in got if i == ":g"] == loaded


def test_a_chain_is_compared_as_its_str_with_a_name_of_another_class(analyzer, walker):
    seen = []

    class Text(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            seen.append(other)
            return str.__eq__(self, other)

    node = probe.new_node(tp.CNodeClassInfo(tp.CNameLiteral, 0, "LEAF"), "x", 0, None)
    probe.set_fields(node, text=Text("a.b"))
    chain = analyzer.ParseToNode(logical("a.b"), False)

    class Probe(tp.CReturnStmt):
        def GetValue(self):
            walker._VisitLoadContextNode(node)
            walker._VisitLoadContextNode(chain)
            return None

    with pytest.raises(TypeError):  # the str subclass fails its recording afterwards
        walker.Walk(Probe(), logical("x"))
    tp.FinishedWithNode(chain)
    assert seen == ["a.b"] and type(seen[0]) is str


def test_a_name_leaf_of_an_unhashable_text_fails_the_walk(analyzer, walker):
    node = probe.new_node(tp.CNodeClassInfo(tp.CNameLiteral, 0, "LEAF"), "x", 0, None)
    probe.set_fields(node, text=["x"])
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        walker.Walk(node, logical("x"))
    assert pairs(walk(analyzer, walker, "d").fTypeEquivs) == expect(("d", G))


def test_a_comparison_that_loads_a_name_and_fails_ends_the_load(walker):
    calls = []

    class Loading(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            calls.append(other)
            if len(calls) < 50:  # bounded: a search starts again after each change
                walker._ProcessLoadName("loaded%d" % len(calls))
            raise ValueError("compared")

    def leaf(text):
        node = probe.new_node(tp.CNodeClassInfo(tp.CNameLiteral, 0, "LEAF"), "x", 0, None)
        probe.set_fields(node, text=text)
        return node

    class Probe(tp.CReturnStmt):
        def GetValue(self):
            walker._VisitLoadContextNode(leaf(Loading("a")))
            with pytest.raises(ValueError, match="compared"):
                walker._VisitLoadContextNode(leaf("".join(["a"])))
            return None

    with pytest.raises(TypeError):  # the str subclass fails its recording afterwards
        walker.Walk(Probe(), logical("x"))
    assert len(calls) == 1  # as a dict's search: the failure ends it


@pytest.mark.parametrize("op, args", [
    ("_AddTypeEquiv", ("x", b"y")), ("_AddNameDefined", ("x",)),
    ("_AddArgInfoBytes", ("x", b"y")), ("_AddArgNameDefined", ("x",))])
def test_recording_needs_a_walk(walker, op, args):
    with pytest.raises(AttributeError):
        getattr(walker, op)(*args)


def test_imports_append_no_loaded_names(analyzer, walker):
    """Whatever was loaded during the walk, an import root gives no loaded pair."""
    line = walk(analyzer, walker, "import os")
    assert (b"os", b":g") not in line.fTypeEquivs
    tree = analyzer.ParseToNode(logical("import os"), False)
    try:
        walker._ProcessLoadName("stale")
        walker._ProcessNamesFound(tree)  # an import root appends nothing, even with no line
    finally:
        tp.FinishedWithNode(tree)


def test_walk_of_none_does_nothing(walker):
    line = logical("x")
    assert walker.Walk(None, line) is None
    assert line.fTypeEquivs is None
    assert walker.Walk(None, None) is None


def test_walks_follow_one_another(analyzer, walker):
    first = walk(analyzer, walker, "a.b = c")
    second = walk(analyzer, walker, "d")
    assert pairs(second.fTypeEquivs) == expect(("d", G))
    assert ("c", ":g") in pairs(first.fTypeEquivs)


class Raising(tp.CReturnStmt):
    """A return statement whose value access runs `action` with the walker."""
    action = None

    def GetValue(self):
        return type(self).action()


def raising(action):
    return type("Probe", (Raising,), {"action": staticmethod(action)})()


def test_runtime_error_is_printed_and_the_walk_ends(walker, capsys):
    line = logical("x")

    def fail():
        walker._AddTypeEquiv("a", b"x")
        walker._ProcessLoadName("b")
        raise RecursionError("deep")

    assert walker.Walk(raising(fail), line) is None
    out = capsys.readouterr().out
    assert out == "RuntimeError raised in CNodeWalker.Walk: RecursionError('deep')\n"
    assert line.fTypeEquivs == [(b"a", b"x")]  # the pairs before stay; no loaded pairs


def test_other_errors_propagate_and_reset_the_walker(analyzer, walker):
    line = logical("x")

    def fail():
        walker._ProcessLoadName("stale")
        raise KeyError("k")

    with pytest.raises(KeyError):
        walker.Walk(raising(fail), line)
    assert line.fTypeEquivs is None
    # Idle again: a new walk runs, without the names of the failed one.
    assert pairs(walk(analyzer, walker, "d").fTypeEquivs) == expect(("d", G))


class NotANode:
    pass


@pytest.mark.parametrize("value", [5, "x", NotANode(), tp.CArgInfo()])
def test_a_value_that_is_no_node_is_refused(analyzer, walker, value):
    """A value that is no node, from a class of the interpreter's or of Python's, is
    refused each time it is met, and the walker serves the next line."""
    for _ in range(2):
        with pytest.raises(TypeError):
            walker.Walk(raising(lambda: value), logical("x"))
    assert pairs(walk(analyzer, walker, "d").fTypeEquivs) == expect(("d", G))


def test_walk_refuses_a_second_line(analyzer, walker):
    other = logical("y")
    errors = []

    def nested():
        for node in (raising(lambda: None), None):
            with pytest.raises(ValueError, match=r"^Only one logical may be walked at a time$"):
                walker.Walk(node, other)
            errors.append(node)
        walker._ProcessLoadName("z")
        return None

    line = logical("x")
    walker.Walk(raising(nested), line)
    assert len(errors) == 2
    assert line.fTypeEquivs == [(b"z", b":g")] and other.fTypeEquivs is None


def test_raise_if_not_instance(walker, analyzer):
    tree = analyzer.ParseToNode(logical("x = 1"), False)
    try:
        assert walker._RaiseIfNotInstance(tree, (tp.CAtom, tp.CExprStmt)) is None
        with pytest.raises(ValueError) as info:
            walker._RaiseIfNotInstance(tree, tp.CAtom)
        assert str(info.value) == f"Node is not a {tp.CAtom!r}: {tree!r}"
    finally:
        tp.FinishedWithNode(tree)


# ---------------------------------------------------------------------------
# The limits: visits and nesting of one walk.

def nested_parens(depth):
    return "(" * depth + "a" + ")" * depth


@pytest.fixture(scope="module")
def visit_lines(analyzer):
    """Lines whose trees have exactly 10000 and 10001 nodes, all visited."""
    found = {}
    for n in range(4990, 5010):
        for tail in ("", ","):
            src = "[" + ", ".join(["a"] * n) + tail + "]"
            tree = analyzer.ParseToNode(logical(src), False)
            try:
                found.setdefault(tree_size(tree), src)
            finally:
                tp.FinishedWithNode(tree)
    return found


def test_visit_limit(analyzer, walker, visit_lines):
    assert type_equivs(analyzer, walker, visit_lines[10000]) == expect(("a", G))
    line = logical(visit_lines[10001])
    tree = analyzer.ParseToNode(line, False)
    try:
        with pytest.raises(SyntaxError) as info:
            walker.Walk(tree, line)
    finally:
        tp.FinishedWithNode(tree)
    assert info.value.msg == "Maximum number of node visits exceeded"
    assert line.fTypeEquivs is None
    assert type_equivs(analyzer, walker, "d") == expect(("d", G))


def test_depth_limit(analyzer, walker):
    tree = analyzer.ParseToNode(logical(nested_parens(39)), False)
    try:
        assert tree_height(tree) == 40
    finally:
        tp.FinishedWithNode(tree)
    assert type_equivs(analyzer, walker, nested_parens(39)) == expect(("a", G))
    src = nested_parens(40)
    line = logical(src)
    tree = analyzer.ParseToNode(line, False)
    try:
        with pytest.raises(SyntaxError) as info:
            walker.Walk(tree, line)
    finally:
        tp.FinishedWithNode(tree)
    assert info.value.msg == "Maximum recursion depth exceeded"
    # At the 41st level: the innermost "(", the first child of the innermost atom.
    assert info.value.offset == src.index("a")
    assert type_equivs(analyzer, walker, nested_parens(39)) == expect(("a", G))


def test_failed_visit_gives_its_depth_back(analyzer, walker):
    """An error leaves every level it passes: a later tree of the full depth still fits."""
    with pytest.raises(KeyError):
        walker._VisitNode(raising(lambda: {}["k"]))
    tree = analyzer.ParseToNode(logical(nested_parens(39)), False)
    try:
        assert walker._VisitNode(tree) is None
    finally:
        tp.FinishedWithNode(tree)


def test_limit_at_a_node_without_context(analyzer, walker, visit_lines):
    """The 10001st visit is a node made without a token index: the error is placed at
    the line's first token."""
    line = logical("first + second")
    big = analyzer.ParseToNode(logical(visit_lines[10000]), False)

    def visit_all_then_value():
        # The visit of this node was the first: below the root, the list has the other
        # 9999 that fit.
        walker._VisitChildren(big)
        return raising(lambda: None)

    try:
        with pytest.raises(SyntaxError) as info:
            walker.Walk(raising(visit_all_then_value), line)
    finally:
        tp.FinishedWithNode(big)
    assert info.value.msg == "Maximum number of node visits exceeded"
    assert (info.value.lineno, info.value.offset) == (1, 1)


# ---------------------------------------------------------------------------
# Construction, settings and the Python forms.

@pytest.mark.parametrize("triple, py3", [((2, 7, 18), False), ((3, 0), True), ((3, 14, 0), True),
                                         ((4,), True)])
def test_construction(triple, py3):
    w = tp.CNodeWalker(version_triple=triple)
    assert w._fPy3 is py3
    assert (w._fIncludeExprText, w._fIncludeOperatorExpressions) == (True, True)
    assert w._fMaxOperatorExpressionLength == 120
    conv = w._fToText
    assert isinstance(conv, tp.CNodeToTextConverter)
    assert (conv._fIncludeBracketText, conv._fIncludeStringContents, conv._fIncludeArgText) == (
        True, True, True)
    w._fIncludeExprText = 0
    assert w._fIncludeExprText is False and w._fToText is conv and conv._fIncludeArgText
    w.__init__((2, 7))
    assert w._fPy3 is False and w._fIncludeExprText is True and w._fToText is not conv


def test_walker_never_initialized(analyzer):
    """Allocated without its converter: what needs no text works, the rest raises."""
    w = tp.CNodeWalker.__new__(tp.CNodeWalker)
    assert w._fToText is None
    assert type_equivs(analyzer, w, "global g") == expect(("g", ":G"))
    with pytest.raises(AttributeError, match="^.NoneType. object has no attribute"):
        walk(analyzer, w, "y = a.b")
    assert type_equivs(analyzer, w, "import os") == expect(("os", N), ("os", ":pos"))


@pytest.mark.parametrize("args", [(), ((3, 8), 1)])
def test_construction_argument_count(args):
    with pytest.raises(TypeError):
        tp.CNodeWalker(*args)


def test_settings(walker):
    walker._fPy3 = ""
    walker._fIncludeOperatorExpressions = [1]
    walker._fMaxOperatorExpressionLength = True
    assert (walker._fPy3, walker._fIncludeOperatorExpressions) == (False, True)
    assert walker._fMaxOperatorExpressionLength == 1
    with pytest.raises(TypeError):
        walker._fMaxOperatorExpressionLength = 1.5
    with pytest.raises(AttributeError):
        walker._fToText = None
    for name in ("_fPy3", "_fIncludeExprText", "_fMaxOperatorExpressionLength", "_fToText"):
        with pytest.raises((TypeError, AttributeError)):
            delattr(walker, name)


FORMS = [
    ("Walk", "node logical"), ("_ProcessNamesFound", "node"), ("_VisitChildren", "node"),
    ("_RaiseIfNotInstance", "node cls"), ("_VisitNode", "node"),
    ("_VisitStoreContextNode", "node within_sub_expr=False"), ("_VisitLoadContextNode", "node"),
    ("_VisitCompForNode", "node"), ("_VisitNameLiteral", "node atom_node all_trailers trailer_i"),
    ("_VisitDottedName", "node"), ("_ProcessLoadName", "name"), ("_VisitImportNames", "node"),
    ("_VisitFromImport", "node"), ("_VisitExprStmt", "node"), ("_VisitWithItem", "node"),
    ("_VisitFuncdef", "node"), ("_VisitLambdaExpr", "node"),
    ("_ProcessLambdaDefiningArgList", "arg_list"), ("_VisitGlobalStmt", "node"),
    ("_VisitNonlocalStmt", "node"), ("_VisitParameters", "node"),
    ("_ProcessDefiningArgList", "arg_list"), ("_VisitAssignment", "node"),
    ("_VisitForStmt", "node"), ("_ProcessTargets", "lhs rhs extra_trailer=None"),
    ("_VisitAugAssign", "node"), ("_VisitAnnotatedAssign", "node"),
    ("_VisitReturn", "return_stmt"), ("_VisitYield", "yield_expr"),
    ("_VisitPossibleDiscardCallResultStatement", "atom all_trailers"), ("_VisitPower", "node"),
    ("_VisitAtomExpr", "node"), ("_VisitAtomPlusTrailers", "atom_node all_trailers"),
    ("_VisitCall", "atom prev_trailers arglist"),
    ("_ProcessFunctionCall", "initial_expr trailer_bytes arg_list"),
    ("_VisitSingleDecorator", "node"), ("_ProcessIsInstanceCall", "arg_list"),
    ("_VisitClassdef", "classdef_node"), ("_VisitExceptClause", "exc_clause"),
    ("_AppendEquivNode", "name_node equiv_node extra_trailer=None"),
    ("_AppendSubscriptedEquivNode", "name_node equiv_node subscript"),
    ("_AddNodeInfoStr", "name_node istr"), ("_TypeEquivForNode", "node extra_trailer=None"),
    ("_InfoBytesForStringLiteral", "string_literal"),
    ("_TypeEquivForOperatorExpression", "op_expr"), ("_VisitNamedExpr", "node"),
    ("_VisitCaseStmt", "case_stmt"), ("_VisitMatchStmt", "match_stmt"),
    ("_VisitPatternNode", "pattern_node"), ("_VisitTypeParameter", "type_param"),
    ("_VisitTypeAliasStmt", "type_alias_stmt"), ("_AddNameDefined", "name"),
    ("_AddArgNameDefined", "name"), ("_AddTypeEquiv", "name equiv"),
    ("_AddArgInfoBytes", "name ibytes"),
]


def test_every_operation_has_its_python_form():
    assert len(FORMS) == 55
    for name, params in FORMS:
        sig = inspect.signature(getattr(tp.CNodeWalker, name))
        got = " ".join(str(p) for p in list(sig.parameters.values())[1:])
        assert got == params, name


@pytest.mark.parametrize("op, args, kwargs", [
    ("Walk", (None,), {}),
    ("Walk", (None, None, None), {}),
    ("Walk", (1, None), {}),
    ("Walk", (None, 1), {}),
    ("_VisitFuncdef", (tp.CNode(),), {}),
    ("_VisitNode", ("x",), {}),
    ("_VisitNameLiteral", (None, None, None, "0"), {}),
    ("_VisitNameLiteral", (None, None, (), 0), {}),
    ("_ProcessTargets", (None, None, "[]"), {}),
    ("_ProcessLoadName", (b"x",), {}),
    ("_ProcessDefiningArgList", ((),), {}),
    ("_AppendSubscriptedEquivNode", (None, None, "1"), {}),
    ("_VisitGlobalStmt", (), {"nodes": None}),
])
def test_python_forms_refuse_bad_arguments(walker, op, args, kwargs):
    with pytest.raises(TypeError):
        getattr(walker, op)(*args, **kwargs)


def test_python_forms_take_keywords(analyzer, walker):
    tree = analyzer.ParseToNode(logical("global a"), False)
    try:
        walker._VisitChildren(node=tree)  # no recording: the statement's leaves only
        with pytest.raises(AttributeError):
            walker._VisitGlobalStmt(node=tree)  # records, and there is no line
    finally:
        tp.FinishedWithNode(tree)
    line = logical("x")
    assert walker.Walk(logical=line, node=None) is None


@pytest.mark.parametrize("op, arg", [
    ("_VisitFuncdef", None), ("_VisitForStmt", None), ("_VisitExprStmt", None),
    ("_VisitWithItem", None), ("_VisitLambdaExpr", None), ("_VisitReturn", None),
    ("_VisitChildren", None), ("_VisitNode", None), ("_VisitStoreContextNode", None),
])
def test_none_nodes_fail_as_attribute_access(walker, op, arg):
    with pytest.raises(AttributeError):
        getattr(walker, op)(arg)


def test_argument_lists_refuse_other_entries_and_cycles(walker):
    with pytest.raises((AssertionError, TypeError)):
        walker._ProcessDefiningArgList([1])
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        walker._ProcessLambdaDefiningArgList(loop)
    with pytest.raises(RecursionError):
        walker._ProcessDefiningArgList(loop)


def test_walks_do_not_leak(analyzer):
    walker = tp.CNodeWalker(VERSION)
    srcs = ["import a, b.c as d", "def f(a, b=1, *c, **e) -> g:", "lambda x, y=z: [v for v in x]",
            "global a, b", "x = " + nested_parens(40), "a, (b, *c) = d.e, f(g)",
            "with open(p) as self.f:", "for i, j in k: x += i"]
    lines = [logical(s) for s in srcs]
    trees = [analyzer.ParseToNode(line, False) for line in lines]

    def workload():
        for line, tree in zip(lines, trees):
            line.ClearDerivedInfo()
            try:
                walker.Walk(tree, line)
            except SyntaxError:
                pass

    try:
        if leakcheck.counts_references(tp):
            # A reference kept per walk would show as 2400 and more; what is left below
            # that is the debug interpreter's own drift.
            assert leakcheck.reference_growth(workload, 300) < 300
        else:
            assert leakcheck.memory_growth(workload, 300) < 20000
    finally:
        for tree in trees:
            tp.FinishedWithNode(tree)
