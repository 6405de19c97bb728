"""pysource.treeprobe's scope-facts walker on expressions: calls, trailers and
decorators, isinstance tests, the type equivalents of values, class lines, except
clauses, assignment expressions, match and case, type parameters and type aliases.

Each case walks one parsed line with a fresh walker and compares the pairs the line
receives, in order; loaded names (":g") come last, as the walk appends them."""
import pytest

import _treeprobe_probe as probe
import leakcheck
from pysource import stmtline as sl
from pysource import symrec as sr
from pysource import treeprobe as tp

VERSION = (3, 12, 0)
NAMES = sr.builtintypenames


@pytest.fixture(scope="module")
def analyzer():
    return tp.CPGenAnalyzerImpl(VERSION)


def logical(src):
    lines = sl.LogicalsForText(src + "\n")
    assert len(lines) == 1, lines
    return lines[0]


def as_text(pairs):
    return [(n.decode(), i.decode()) for n, i in pairs or ()]


def walk(analyzer, src, walker=None, in_async_def=False):
    """(type equivalents, argument type equivalents) of one walked line, as text."""
    line = logical(src)
    tree = analyzer.ParseToNode(line, in_async_def)
    try:
        (walker or tp.CNodeWalker(VERSION)).Walk(tree, line)
    finally:
        tp.FinishedWithNode(tree)
    return as_text(line.fTypeEquivs), as_text(line.fArgTypeEquivs)


def equivs(analyzer, src, **kw):
    return walk(analyzer, src, **kw)[0]


def lit(cls, value=None):
    return sr.BuildLiteralInfo(cls, value).decode()


def loads(*names):
    return [(n, ":g") for n in names]


def defined(*names):
    return [(n, ":n") for n in names]


# ---------------------------------------------------------------------------
# Calls and trailers.

@pytest.mark.parametrize("src, expected", [
    ("obj.method(arg)",
     [("obj", ":C.method(arg)"), ("obj", ":Xobj.method(arg)")]
     + loads("obj", "obj.method", "arg")),
    ("x = f(y)", defined("x") + [("x", "f(y)"), ("f", ":C(y)")] + loads("f", "y")),
    ("f()", [("f", ":Xf()")] + loads("f")),
    ("y = f()", defined("y") + [("y", "f()")] + loads("f")),
    ("f(g(x))", [("g", ":C(x)"), ("f", ":C(g(x))"), ("f", ":Xf(g(x))")] + loads("f", "g", "x")),
    ("f(a, b)", [("f", ":C(a,b)"), ("f", ":Xf(a,b)")] + loads("f", "a", "b")),
    ("f(a, b, c)", [("f", ":C(a,b,c)"), ("f", ":Xf(a,b,c)")] + loads("f", "a", "b", "c")),
    ("f(a, (b, c), [d])", [("f", ":C(a,(b,c),[d])"), ("f", ":Xf(a,(b,c),[d])")]
     + loads("f", "a", "b", "c", "d")),
    ("é(ü, 'ß')", [("é", ":C(ü,'ß')"), ("é", ":Xé(ü,'ß')")] + loads("é", "ü")),
    ("café.menu.prix(x)", [("café", ":C.menu.prix(x)"), ("café", ":Xcafé.menu.prix(x)")]
     + loads("café", "café.menu", "café.menu.prix", "x")),
    ("a.b.c.d", loads("a", "a.b", "a.b.c", "a.b.c.d")),
    ("self.items.append(v)",
     [("self", ":C.items.append(v)"), ("self", ":Xself.items.append(v)")]
     + loads("self", "self.items", "self.items.append", "v")),
    ("a.b(c).d(e)", [("a", ":C.b(c)"), ("a", ":Xa.b(c).d(e)")]
     + loads("a", "a.b", "c", "a.b(c).d", "e")),
    ("f(x)(y)", [("f", ":C(x)"), ("f", ":Xf(x)(y)")] + loads("f", "x", "y")),
    ("f(a, key=1)", [("f", ":Xf(a,key=1)")] + loads("f", "a")),
    ("f(*args)", [("f", ":Xf(*args)")] + loads("f", "args")),
    ("f(**kw)", [("f", ":Xf(**kw)")] + loads("f", "kw")),
    ("f(a, *b)", [("f", ":Xf(a,*b)")] + loads("f", "a", "b")),
    ("f(x for x in y)", [("x", ":h4"), ("f", ":C(x for x in y)"), ("f", ":Xf(x for x in y)")]
     + loads("f", "x", "y")),
    ("f(x) + 1", [("f", ":C(x)")] + loads("f", "x")),
    ("f(x)[i]", [("f", ":C(x)")] + loads("f", "x", "i")),
    ("return g(x)", [("g", ":C(x)"), ("return", "g(x)")] + loads("g", "x")),
    ("a ** f(b)", [("f", ":C(b)")] + loads("a", "f", "b")),
    ("a.b ** 2", loads("a", "a.b")),
    ("d[k].m(v)", [("d", ":Xd[k].m(v)")] + loads("d", "k", "d[k].m", "v")),
])
def test_call_facts(analyzer, src, expected):
    assert equivs(analyzer, src) == expected


@pytest.mark.parametrize("src", ["''.join(parts)", "(a or b).c(d)", "[f][0](x)"])
def test_calls_of_other_than_names_give_no_entries(analyzer, src):
    assert [p for p in equivs(analyzer, src) if p[1][:2] in (":C", ":X")] == []


def test_await_is_not_the_first_token(analyzer):
    assert equivs(analyzer, "await f(x)", in_async_def=True) == (
        [("f", ":C(x)")] + loads("f", "x"))


@pytest.mark.parametrize("src, expected", [
    # The arguments of a call in a target share the target's store context.
    ("f(x).y = 3", [("f(x).y", ":n"), ("f", ":N(x).y 3"), ("f(x).y", lit(NAMES.kIntInstance, "3")),
                    ("f", ":C(x)")] + loads("f")),
    ("a[i].y = 3", [("a", ":N[i].y 3"), ("a[i].y", lit(NAMES.kIntInstance, "3"))]
     + loads("a", "i")),
    ("a.b[c] = d", [("a", ":N.b[c] d"), ("a.b[c]", "d")] + loads("a", "a.b", "c", "d")),
])
def test_trailers_of_targets(analyzer, src, expected):
    assert equivs(analyzer, src) == expected


@pytest.mark.parametrize("src, call", [
    ("f(x)  # note", "f(x)"),
    ("f(x) \\\n  # note", "f(x)"),
    ("f(x,\n  y)  # spread", "f(x,y)"),
])
def test_dropped_result_ignores_trailing_comments(analyzer, src, call):
    assert [p for p in equivs(analyzer, src) if p[1].startswith(":X")] == [("f", ":X" + call)]


def test_generator_argument_among_others_is_a_syntax_error(analyzer):
    line = logical("f(a, x for x in y)")
    tree = analyzer.ParseToNode(line, False)
    walker = tp.CNodeWalker(VERSION)
    try:
        with pytest.raises(SyntaxError,
                           match="^Generator expression must be parenthesized if not sole "
                                 "argument") as info:
            walker.Walk(tree, line)
    finally:
        tp.FinishedWithNode(tree)
    assert info.value.offset == 6
    # The walk was left cleanly: the walker serves the next line.
    assert equivs(analyzer, "g(z)", walker=walker) == [
        ("g", ":C(z)"), ("g", ":Xg(z)")] + loads("g", "z")


@pytest.mark.parametrize("src", [
    "f(a)", "f(a, b,)", "f(a, key=1)", "f(*a)", "f(a, **kw)", "f(* a, b)", "f(x for x in y)",
    "f(g(x), [d])", "f((y := 2))", "f(y := 2)", "isinstance(a, B)", "isinstance(a, (B, C))",
    "isinstance(*a)", "isinstance(a, cls=B)"])
def test_call_arguments_read_from_the_node_record_what_their_records_do(analyzer, src):
    """The walk reads a call's arguments from its node; the Python form of the call's
    operation, given their records, records the same pairs of the call and arguments."""
    callee = src[:src.index("(")]
    line = logical(src)
    tree = analyzer.ParseToNode(line, False)
    walker = tp.CNodeWalker(VERSION)
    records = tp.GetUsedArgInfoList(tree.GetTrailers()[0].GetNestedNode())

    class Probe(tp.CReturnStmt):
        def GetValue(self):  # a bare return records nothing of its own
            walker._ProcessFunctionCall(callee.encode(), b"", records)
            return None

    try:
        walker.Walk(Probe(), line)
    finally:
        tp.FinishedWithNode(tree)
    assert as_text(line.fTypeEquivs) == [
        p for p in equivs(analyzer, src) if not p[1].startswith(":X") and p != (callee, ":g")]


# ---------------------------------------------------------------------------
# isinstance tests: (object text, class text + ":") pairs, before the call entry.

def instance_entries(pairs):
    return [p for p in pairs if not p[1].startswith(":")]


@pytest.mark.parametrize("src, expected", [
    ("if isinstance(x, Foo):", [("x", "Foo:")]),
    ("if isinstance(x.y, (A, b.C)):", [("x.y", "A:"), ("x.y", "b.C:")]),
    ("if isinstance(x, (A)):", [("x", "A:")]),
    ("if isinstance(x, ((A, B))):", [("x", "A:"), ("x", "B:")]),
    ("if isinstance(x, (A, f())):", [("x", "A:")]),
    ("if isinstance(x, A, B):", []),
    ("if isinstance(x):", []),
    ("if isinstance(x[0], A):", []),
    ("if isinstance(x, ()):", []),
    ("if isinstance(x, [A, B]):", []),
    ("if isinstance(*args):", []),
    ("if isinstance(x, cls=A):", []),
    ("if isinstance(x, *classes):", []),
    # Only the bare builtin name tests: an attribute of that name is another function.
    ("if isinstance.check(x, A):", []),
    ("if obj.isinstance(x, A):", []),
])
def test_isinstance_entries(analyzer, src, expected):
    assert instance_entries(equivs(analyzer, src)) == expected


def test_isinstance_entries_come_before_the_call_entry(analyzer):
    assert equivs(analyzer, "if isinstance(x, Foo):") == [
        ("x", "Foo:"), ("isinstance", ":C(x,Foo)")] + loads("isinstance", "x", "Foo")


# ---------------------------------------------------------------------------
# Decorators.

@pytest.mark.parametrize("src, expected", [
    ("@property", loads("property")),
    ("@functools.wraps(f)",
     [("functools", ":C.wraps(f)")] + loads("functools", "functools.wraps", "f")),
    ("@app.route.get(path)",
     [("app", ":C.route.get(path)")] + loads("app", "app.route", "app.route.get", "path")),
    ("@dec()", loads("dec")),
    ("@dec(a, k=1)", loads("dec", "a")),
    ("@dec(g(x))", [("g", ":C(x)"), ("dec", ":C(g(x))")] + loads("dec", "g", "x")),
])
def test_decorators(analyzer, src, expected):
    assert equivs(analyzer, src) == expected


# ---------------------------------------------------------------------------
# Type equivalents of values.

def value_of_x(analyzer, src, **kw):
    return [p for p in equivs(analyzer, src, **kw) if p[0] == "x"]


LONG = "a" * 118 + " + b"  # rendered without spaces: 120 bytes


@pytest.mark.parametrize("src, expected", [
    ("x = 1", lit(NAMES.kIntInstance, "1")),
    ("x = 0x1F", lit(NAMES.kIntInstance, "0x1F")),
    ("x = 2.5", lit(NAMES.kFloatInstance, "2.5")),
    ("x = -2.5", lit(NAMES.kFloatInstance, "-2.5")),
    ("x = +3", lit(NAMES.kIntInstance, "+3")),
    ("x = 'a'", lit(NAMES.kStrInstance, sr.EncodeStringLiteral("'a'"))),
    ("x = b'a' b'c'", lit(NAMES.kBytesInstance, sr.EncodeStringLiteral("b'a'"))),
    ("x = 'a' 'b'", lit(NAMES.kStrInstance, sr.EncodeStringLiteral("'a'"))),
    ("x = B'a'", lit(NAMES.kBytesInstance, sr.EncodeStringLiteral("B'a'"))),
    ("x = rb'a'", lit(NAMES.kBytesInstance, sr.EncodeStringLiteral("rb'a'"))),
    ("x = r'a'", lit(NAMES.kStrInstance, sr.EncodeStringLiteral("r'a'"))),
    ("x = u'a'", lit(NAMES.kStrInstance, sr.EncodeStringLiteral("u'a'"))),
    ("x = None", lit(NAMES.kNoneInstance, "None")),
    ("x = True", lit(NAMES.kBoolInstance, "True")),
    ("x = False", lit(NAMES.kBoolInstance, "False")),
    ("x = [1, 2]", lit(NAMES.kListInstance, "[1,2]")),
    ("x = []", lit(NAMES.kListInstance, "[]")),
    ("x = {}", lit(NAMES.kDictInstance, "{}")),
    ("x = {1: 2}", lit(NAMES.kDictInstance, "{1: 2}")),
    ("x = {1}", lit(NAMES.kSetInstance, "{1}")),
    ("x = (1, 2)", lit(b"tuple", "(1,2)")),
    ("x = 1, 2", lit(b"tuple", "(1,2)")),
    ("x = ()", lit(b"tuple", "( )")),
    ("x = [i for i in y]", lit(NAMES.kListInstance, "[i for i in y]")),
    ("x = {i for i in y}", lit(NAMES.kSetInstance, "{i for i in y}")),
    ("x = {k: 1 for k in y}", lit(NAMES.kDictInstance, "{k: 1 for k in y}")),
    ("x = y", "y"),
    ("x = (y)", "y"),
    ("x = ((a.b))", "a.b"),
    ("x = a.b", "a.b"),
    ("x = f(1)", "f(1)"),
    ("x = a[0].b", "a[0].b"),
    ("x = a + b", ":Oa+b"),
    ("x = not a", ":Onot a"),
    ("x = ~5", ":O~5"),
    ("x = -a", ":O-a"),
    ("x = a < b", ":Oa<b"),
    ("x = " + LONG, ":O" + LONG.replace(" ", "")),
    ("x = a ** 2", None),
    ("x = y if c else z", None),
    ("x = lambda: 0", None),
    ("x = (i for i in y)", None),
    ("x = ...", None),
    ("x = " + LONG + "c", None),
])
def test_value_equivalents(analyzer, src, expected):
    assert value_of_x(analyzer, src) == defined("x") + ([("x", expected)] if expected else [])


@pytest.mark.parametrize("src, expected", [
    ("for x in y:", "y[]"),
    ("for x in (y):", "y[]"),
    ("for x in a.b():", "a.b()[]"),
    ("for x in (a + b):", ":O(a+b)[]"),
    ("for x in [1, 2]:", None),
    ("for x in 'abc':", None),
    ("for x in None:", None),
    ("for x in 1, 2:", None),
    ("for x, z in f():", "f()[][0]"),
    ("with open(p) as x:", "open(p).__enter__()"),
    ("x, z = c + d", ":O(c+d)[0]"),
    ("x, z = 1, 2", lit(NAMES.kIntInstance, "1")),
])
def test_values_with_an_extra_trailer(analyzer, src, expected):
    assert value_of_x(analyzer, src) == defined("x") + ([("x", expected)] if expected else [])


@pytest.mark.parametrize("src, expected", [
    ("a.b = 1", [("a.b", ":n"), ("a", ":N.b 1"), ("a.b", lit(NAMES.kIntInstance, "1"))]
     + loads("a")),
    ("a[0] = y", [("a", ":N[0] y"), ("a[0]", "y")] + loads("a", "y")),
    ("self.x = v", [("self.x", ":n"), ("self", ":N.x v"), ("self.x", "v")] + loads("self", "v")),
    ("for self.x in v:", [("self.x", ":n"), ("self", ":N.x v[]"), ("self.x", "v[]")]
     + loads("self", "v")),
    # A chain as the value: the set trailers and the target's equivalent give its text.
    ("self.x = a.b(c)[0]", [("self.x", ":n"), ("self", ":N.x a.b(c)[0]"), ("self.x", "a.b(c)[0]"),
                            ("a", ":C.b(c)")] + loads("self", "a", "a.b", "c")),
    ("self.x = (a.b).c", [("self.x", ":n"), ("self", ":N.x (a.b).c"), ("self.x", "(a.b).c")]
     + loads("self", "a", "a.b", "(a.b).c")),
    ("for self.x in a.b:", [("self.x", ":n"), ("self", ":N.x a.b[]"), ("self.x", "a.b[]")]
     + loads("self", "a", "a.b")),
    ("with f(y).g as self.x:", [("self.x", ":n"), ("self", ":N.x f(y).g.__enter__()"),
                                ("self.x", "f(y).g.__enter__()"), ("f", ":C(y)")]
     + loads("f", "y", "f(y).g")),
    ("self.x, self.y = a.b, c(d).e",
     [("self.x", ":n"), ("self", ":N.x a.b"), ("self.x", "a.b"), ("self.y", ":n"),
      ("self", ":N.y c(d).e"), ("self.y", "c(d).e"), ("c", ":C(d)")]
     + loads("self", "a", "a.b", "c", "d", "c(d).e")),
    # A power has no equivalent; its set trailers show the base alone.
    ("self.x = a.b ** 2", [("self.x", ":n"), ("self", ":N.x a.b")] + loads("self", "a", "a.b")),
    ("self.a.b[0].c = v.w", [("self", ":N.a.b[0].c v.w"), ("self.a.b[0].c", "v.w")]
     + loads("self", "self.a", "self.a.b", "v", "v.w")),
])
def test_targets_with_trailers(analyzer, src, expected):
    assert equivs(analyzer, src) == expected


@pytest.mark.parametrize("src, expected", [
    ("self.x = await a.b(c)", [("self.x", ":n"), ("self", ":N.x a.b(c)"), ("self.x", "a.b(c)"),
                               ("a", ":C.b(c)")] + loads("self", "a", "a.b", "c")),
    ("x = await a.b", defined("x") + [("x", "a.b")] + loads("a", "a.b")),
    ("await a.b(c)", [("a", ":C.b(c)")] + loads("a", "a.b", "c")),
    # A call after other trailers is recorded from the trailers before it.
    ("await self.x.y(z)", [("self", ":C.x.y(z)")] + loads("self", "self.x", "self.x.y", "z")),
    ("await a.b(c).d(e)", [("a", ":C.b(c)")] + loads("a", "a.b", "c", "a.b(c).d", "e")),
    ("x = await f(a)(b)", defined("x") + [("x", "f(a)(b)"), ("f", ":C(a)")]
     + loads("f", "a", "b")),
    ("y = await a.b[c].d(e)", defined("y") + [("y", "a.b[c].d(e)")]
     + loads("a", "a.b", "c", "a.b[c].d", "e")),
])
def test_awaited_chains_are_read_past_the_await(analyzer, src, expected):
    assert equivs(analyzer, src, in_async_def=True) == expected


@pytest.mark.parametrize("src", [
    "a.b(c).d(e)", "self.items.append(v)", "f(x)(y)", "d[k].m(v)", "a.b.c.d", "f()",
    "a.b(c)  # note"])
def test_trailers_given_as_a_list_record_what_the_walk_does(analyzer, src):
    """The walk reads an atom expression's trailers where its node keeps them; visited
    from its atom and a list of its trailers, the same line records the same pairs."""
    line = logical(src)
    tree = analyzer.ParseToNode(line, False)
    walker = tp.CNodeWalker(VERSION)

    class Probe(tp.CReturnStmt):
        def GetValue(self):  # a bare return records nothing of its own
            walker._VisitAtomPlusTrailers(tree.GetAtom(), tree.GetTrailers())
            return None

    try:
        walker.Walk(Probe(), line)
    finally:
        tp.FinishedWithNode(tree)
    assert as_text(line.fTypeEquivs) == equivs(analyzer, src)


def test_literal_values_without_expression_texts(analyzer):
    walker = tp.CNodeWalker(VERSION)
    walker._fIncludeExprText = False
    assert value_of_x(analyzer, "x = 1", walker=walker)[1] == ("x", lit(NAMES.kIntInstance))
    assert value_of_x(analyzer, "x = -1", walker=walker)[1] == ("x", lit(NAMES.kIntInstance))
    assert value_of_x(analyzer, "x = 'a'", walker=walker)[1] == ("x", lit(NAMES.kStrInstance))
    assert value_of_x(analyzer, "x = None", walker=walker)[1] == (
        "x", lit(NAMES.kNoneInstance, "None"))


def test_unicode_literals_of_python_2(analyzer):
    walker = tp.CNodeWalker((2, 7, 18))
    assert value_of_x(analyzer, "x = u'a'", walker=walker)[1] == (
        "x", lit(NAMES.kUnicodeInstance, sr.EncodeStringLiteral("u'a'")))


def test_operator_expression_limit_with_an_extra_trailer(analyzer):
    # The limit counts the parentheses the trailer needs, not the trailer itself.
    fits = "a" * 116 + "+b"
    assert value_of_x(analyzer, "for x in (%s):" % fits)[1] == ("x", ":O(%s)[]" % fits)
    assert value_of_x(analyzer, "for x in (a%s):" % fits) == defined("x")


# ---------------------------------------------------------------------------
# The equivalent operations called directly on nodes of a parsed line.

@pytest.fixture
def value_node(analyzer):
    """The value node of «x = <text>» and the tree that holds it."""
    trees = []

    def make(text):
        tree = analyzer.ParseToNode(logical("x = " + text), False)
        trees.append(tree)
        return tree.fChildren[2]

    yield make
    for tree in trees:
        tp.FinishedWithNode(tree)


@pytest.mark.parametrize("text, expected", [
    ("1 + 2", b"1 + 2"),
    ("a + 1", b"a + 1"),
    ("not x", b"not x"),
    ("a + b * c", b"a + :Ob*c"),
    ("a + 'b'", b"a + " + sr.EncodeStringLiteral("'b'")),
    ("f(a) - b.c", b"f(a) - b.c"),
    ("a + (b if c else d)", None),
])
def test_operator_expression_text(value_node, text, expected):
    assert tp.CNodeWalker(VERSION)._TypeEquivForOperatorExpression(value_node(text)) == expected


def test_operator_expression_text_switches(value_node):
    walker = tp.CNodeWalker(VERSION)
    node = value_node("1 + 2")
    walker._fIncludeExprText = False
    assert walker._TypeEquivForOperatorExpression(node) is None
    walker._fIncludeExprText = True
    walker._fIncludeOperatorExpressions = False
    assert walker._TypeEquivForOperatorExpression(node) is None
    # The switch touches only this operation; the value itself keeps its equivalent,
    # whose length limit is not the Python-visible setting.
    walker._fMaxOperatorExpressionLength = 2
    assert walker._TypeEquivForNode(node) == b":O1+2"


@pytest.mark.parametrize("text, trailer, expected", [
    ("a.b", b"", b"a.b"),
    ("((a.b))", b"[0]", b"a.b[0]"),
    ("a + b", b"[0]", b":O(a+b)[0]"),
    ("[1]", b"[0]", None),
    ("None", b"[]", None),
    ("False", None, lit(NAMES.kBoolInstance, "False").encode()),
    ("f(a).b", b"[0]", b"f(a).b[0]"),
    ("t'x'", None, lit(NAMES.kTemplateInstance, sr.EncodeStringLiteral("t'x'")).encode()),
    ("f'x{y}'", None, lit(NAMES.kStrInstance, sr.EncodeStringLiteral("f'x{y}'")).encode()),
])
def test_type_equivalent_of_node(value_node, text, trailer, expected):
    assert tp.CNodeWalker(VERSION)._TypeEquivForNode(value_node(text), trailer) == expected


class Mixin:
    pass


class Number(tp.CNumberLiteral):
    pass


class MixedNumber(Mixin, tp.CNumberLiteral):
    pass


class String(tp.CStringLiteral):
    pass


class Name(tp.CNameLiteral):
    pass


@pytest.mark.parametrize("cls, text, expected", [
    (Number, "1", lit(NAMES.kIntInstance, "1").encode()),
    (MixedNumber, "2.5", lit(NAMES.kFloatInstance, "2.5").encode()),
    (String, "'a'", lit(NAMES.kStrInstance, sr.EncodeStringLiteral("'a'")).encode()),
    (Name, "n", b"n"),
    (tp.CNode, "n", None),
])
def test_leaves_of_derived_classes_are_read_as_their_bases(cls, text, expected):
    node = probe.new_node(tp.CNodeClassInfo(cls, 0, "LEAF"), text, 0, None)
    assert tp.CNodeWalker(VERSION)._TypeEquivForNode(node) == expected


# The names of the constants, and names one letter away, on a name leaf of the class
# itself, of a derived class and as the text of an atom expression.
@pytest.mark.parametrize("cls, text, trailer, expected", [
    (tp.CNameLiteral, "None", None, lit(NAMES.kNoneInstance, "None").encode()),
    (tp.CNameLiteral, "True", None, lit(NAMES.kBoolInstance, "True").encode()),
    (Name, "False", None, lit(NAMES.kBoolInstance, "False").encode()),
    (tp.CNameLiteral, "True", b".x", None),
    (tp.CNameLiteral, "Nonet", None, b"Nonet"),
    (tp.CNameLiteral, "Fals", b"[0]", b"Fals[0]"),
    (tp.CAtomExpr, "None", None, lit(NAMES.kNoneInstance, "None").encode()),
    (tp.CAtomExpr, "False", b"[0]", None),
])
def test_constant_names_by_node_class(cls, text, trailer, expected):
    node = probe.new_node(tp.CNodeClassInfo(cls, 0, "LEAF"), text, 0, None)
    assert tp.CNodeWalker(VERSION)._TypeEquivForNode(node, trailer) == expected


# A name leaf whose text is not a str names no constant: bytes are loaded as the
# name they spell, as its type equivalent takes them, and a text of no text class
# fails as that equivalent does.
@pytest.mark.parametrize("text, loaded, equiv", [
    (b"None", [(b"None", b":g")], b"None"),
    (b"x", [(b"x", b":g")], b"x"),
    ("None", None, lit(NAMES.kNoneInstance, "None").encode()),
    ("x", [(b"x", b":g")], b"x"),
])
def test_name_leaves_of_texts_of_other_classes(text, loaded, equiv):
    node = probe.new_node(tp.CNodeClassInfo(tp.CNameLiteral, 0, "LEAF"), "x", 0, None)
    probe.set_fields(node, text=text)
    line = logical("x")
    tp.CNodeWalker(VERSION).Walk(node, line)
    assert line.fTypeEquivs == loaded
    assert tp.CNodeWalker(VERSION)._TypeEquivForNode(node) == equiv


def test_a_name_leaf_of_a_text_of_no_text_class_fails_as_its_equivalent_does():
    node = probe.new_node(tp.CNodeClassInfo(tp.CNameLiteral, 0, "LEAF"), "x", 0, None)
    probe.set_fields(node, text=5)
    with pytest.raises(ValueError, match="Not bytes or unicode: 5"):
        tp.CNodeWalker(VERSION).Walk(node, logical("x"))
    with pytest.raises(ValueError, match="Not bytes or unicode: 5"):
        tp.CNodeWalker(VERSION)._TypeEquivForNode(node)


def test_equivalent_operations_check_their_arguments(value_node):
    walker = tp.CNodeWalker(VERSION)
    name = value_node("y")
    with pytest.raises(AttributeError):
        walker._TypeEquivForNode(None)
    with pytest.raises(TypeError):
        walker._TypeEquivForNode(name, "[0]")
    with pytest.raises(TypeError):
        walker._InfoBytesForStringLiteral(name)
    with pytest.raises(TypeError):
        walker._TypeEquivForOperatorExpression(name)
    with pytest.raises(TypeError):
        walker._AppendSubscriptedEquivNode(name, name, "0")
    # Outside a walk there is no line to record into.
    with pytest.raises(AttributeError):
        walker._AppendSubscriptedEquivNode(name, name, 0)
    with pytest.raises(AttributeError):
        walker._AddNodeInfoStr(name, "A:")


@pytest.fixture
def in_walk(analyzer, monkeypatch):
    """Runs `fn(walker)` while the walker walks a line (from the scope test that a type
    parameter makes) and gives the pairs that the call appended."""
    def run(fn):
        walker = tp.CNodeWalker(VERSION)
        added = []

        def opens_scope(line):
            before = len(line.fTypeEquivs or ())
            fn(walker)
            added.extend(as_text((line.fTypeEquivs or [])[before:]))
            return False

        monkeypatch.setattr(sl, "IsScopeStartLogical", opens_scope)
        walk(analyzer, "def f[T](): pass", walker=walker)
        return added

    return run


@pytest.mark.parametrize("value, subscript, expected", [
    ("a + b", 2, [("x", ":n"), ("x", ":O(a+b)[2]")]),
    ("y", -1, [("x", ":n"), ("x", "y[]")]),
    ("f(y).z", 0, [("x", ":n"), ("x", "f(y).z[0]")]),
    ("[1, 2]", 0, [("x", ":n")]),
    (None, 0, [("x", ":n")]),
])
def test_subscripted_equivalent(in_walk, value_node, value, subscript, expected):
    target = value_node("x")
    node = value_node(value) if value else None
    assert in_walk(lambda w: w._AppendSubscriptedEquivNode(target, node, subscript)) == expected


@pytest.mark.parametrize("info, expected", [
    ("A:", [("x.y", "A:")]),
    (b"", [("x.y", "")]),
    ("", []),
    (None, []),
])
def test_node_info_text(in_walk, value_node, info, expected):
    target = value_node("x.y")
    assert in_walk(lambda w: w._AddNodeInfoStr(target, info)) == expected


@pytest.mark.parametrize("call, exc", [
    (lambda w, n: w._ProcessFunctionCall(b"f", b"", [n]), TypeError),
    (lambda w, n: w._ProcessIsInstanceCall([None, None]), TypeError),
    (lambda w, n: w._VisitAtomPlusTrailers(n, [n]), TypeError),
    (lambda w, n: w._VisitPower(n), TypeError),
    (lambda w, n: w._VisitCaseStmt(None), AttributeError),
    (lambda w, n: w._VisitPatternNode(None), AttributeError),
    (lambda w, n: w._VisitTypeAliasStmt(None), AttributeError),
])
def test_visitors_refuse_what_they_cannot_read(value_node, call, exc):
    with pytest.raises(exc):
        call(tp.CNodeWalker(VERSION), value_node("y"))


# ---------------------------------------------------------------------------
# Class lines and except clauses.

@pytest.mark.parametrize("src, expected", [
    ("class C(B):", defined("C") + loads("B")),
    ("class C(B, metaclass=M):", defined("C") + loads("B", "M")),
    ("class C:", defined("C")),
    ("class C():", defined("C")),
    ("class C(a.b, *bases, **kw):", defined("C") + loads("a", "a.b", "bases", "kw")),
    ("class C(make(B)):", defined("C") + [("make", ":C(B)")] + loads("make", "B")),
    ("class C(B): x = 1", defined("C") + loads("B")),
])
def test_class_lines(analyzer, src, expected):
    assert equivs(analyzer, src) == expected


@pytest.mark.parametrize("src, expected", [
    ("except:", []),
    ("except ValueError:", loads("ValueError")),
    ("except ValueError as e:", defined("e") + [("e", "ValueError:")] + loads("ValueError")),
    ("except* ValueError as e:", defined("e") + [("e", "ValueError:")] + loads("ValueError")),
    ("except (A, B) as e:", defined("e") + [("e", "A:"), ("e", "B:")] + loads("A", "B")),
    ("except (A) as e:", defined("e") + [("e", "A:")] + loads("A")),
    ("except os.error as e:", defined("e") + [("e", "os.error:")] + loads("os", "os.error")),
    ("except (A, f(), b.C) as e:",
     defined("e") + [("e", "A:"), ("e", "b.C:")] + loads("A", "f", "b", "b.C")),
    ("except [A, B] as e:", defined("e") + loads("A", "B")),
    ("except make_errors() as e:", defined("e") + loads("make_errors")),
    ("except errors(x) as e:", [("errors", ":C(x)")] + defined("e") + loads("errors", "x")),
])
def test_except_clauses(analyzer, src, expected):
    assert equivs(analyzer, src) == expected


@pytest.fixture(scope="module")
def analyzer27():
    return tp.CPGenAnalyzerImpl((2, 7, 18), "Python-Grammar-2.7", None, False)


def test_python_2_except_target(analyzer27):
    walker = tp.CNodeWalker((2, 7, 18))
    assert equivs(analyzer27, "except E, e:", walker=walker) == (
        defined("e") + [("e", "E:")] + loads("E"))


@pytest.mark.parametrize("src", ["except E, (a, b):", "except E, self.err:"])
def test_python_2_except_target_must_be_a_name(analyzer27, src):
    line = logical(src)
    tree = analyzer27.ParseToNode(line, False)
    try:
        with pytest.raises(SyntaxError, match="^Name in except clause must be a simple name"):
            tp.CNodeWalker((2, 7, 18)).Walk(tree, line)
    finally:
        tp.FinishedWithNode(tree)


# ---------------------------------------------------------------------------
# Assignment expressions.

@pytest.mark.parametrize("src, expected", [
    ("if (n := len(a)) > 10:",
     defined("n") + [("n", "len(a)"), ("len", ":C(a)")] + loads("len", "a")),
    ("print(y := 3)", defined("y") + [("y", lit(NAMES.kIntInstance, "3")),
                                      ("print", ":C(y:= 3)"), ("print", ":Xprint(y:= 3)")]
     + loads("print")),
    ("[y := g(v) for v in data]",
     defined("y") + [("y", "g(v)"), ("g", ":C(v)"), ("v", ":h8")] + loads("g", "v", "data")),
    ("x = (y := z)", defined("x", "y") + [("y", "z")] + loads("z")),
])
def test_assignment_expressions(analyzer, src, expected):
    assert equivs(analyzer, src) == expected


# ---------------------------------------------------------------------------
# Match and case.

@pytest.mark.parametrize("src, expected", [
    ("match command:", loads("command")),
    ("match a.b(c):", [("a", ":C.b(c)")] + loads("a", "a.b", "c")),
    ("case x:", defined("x")),
    ("case _:", []),
    ("case (x):", defined("x")),
    ("case x if x > 0:", defined("x") + loads("x")),
    ("case Point(x=0, y=py):", defined("py") + loads("Point")),
    ("case Point(a, b):", defined("a", "b") + loads("Point")),
    ("case mod.Point():", loads("mod", "mod.Point")),
    ("case [a, *rest]:", defined("a", "rest")),
    ("case {'k': v, **kw}:", defined("v", "kw")),
    ("case {Color.RED: v}:", defined("v") + loads("Color", "Color.RED")),
    ("case (a, b) as pair:", defined("a", "b", "pair")),
    ("case [_, *_]:", []),
    ("case 0 | 1:", []),
    ("case -1:", []),
    ("case 'a' | None:", []),
    ("case [Color.RED, c]:", defined("c") + loads("Color", "Color.RED")),
    ("case Color.RED:", loads("Color", "Color.RED")),
    ("case a.b.c | d:", defined("d") + loads("a", "a.b", "a.b.c")),
    ("case Point(x=[a, Inner(b)]):", defined("a", "b") + loads("Point", "Inner")),
])
def test_match_and_case(analyzer, src, expected):
    assert equivs(analyzer, src) == expected


def test_statement_after_a_case_colon(analyzer):
    pairs = equivs(analyzer, "case str(): return 1")
    assert ("return", lit(NAMES.kIntInstance, "1")) in pairs
    assert pairs[-1] == ("str", ":g")


# ---------------------------------------------------------------------------
# Type parameters and type aliases.

@pytest.mark.parametrize("src, args", [
    ("def f[T: int](x: T) -> T:", [("T", ":Pint")]),
    ("class C[T](B):", [("T", ":P")]),
    ("def g[*Ts, **P]():", [("Ts", ":P*"), ("P", ":P**")]),
    ("def h[T = str]():", [("T", ":P=str")]),
    ("def k[T: (int, str) = int]():", [("T", ":P(int,str)=int")]),
    ("def m[*Ts = *tuple[int]]():", [("Ts", ":P* =*tuple[int]")]),
])
def test_type_parameters_of_definitions(analyzer, src, args):
    pairs, arg_pairs = walk(analyzer, src)
    assert arg_pairs[:len(args)] == args


def test_type_parameter_bounds_are_loaded(analyzer):
    pairs, _ = walk(analyzer, "def h[T: Base = Default]():")
    assert ("Base", ":g") in pairs and ("Default", ":g") in pairs


def test_type_parameters_outside_a_scope_header(analyzer, monkeypatch):
    # The parameters are recorded for the definition that opens their scope only; their
    # bounds are loaded all the same.
    monkeypatch.setattr(sl, "IsScopeStartLogical", lambda line: False)
    pairs, arg_pairs = walk(analyzer, "def h[T: Base = Default](): pass")
    assert not [p for p in arg_pairs if p[0] == "T"]
    assert pairs[-2:] == loads("Base", "Default")


def test_class_with_type_parameters(analyzer):
    assert walk(analyzer, "class C[T](B):") == (defined("C") + loads("B"), [("T", ":P")])


@pytest.mark.parametrize("src, expected", [
    ("type Alias = int", defined("Alias") + [("Alias", ":EAlias=int")] + loads("int")),
    ("type ListOrSet[T] = list[T] | set[T]",
     [("T", ":h3")] + defined("ListOrSet")
     + [("ListOrSet", ":EListOrSet[T]=list[T]|set[T]")] + loads("list", "T", "set")),
    ("type Pair[K: str, *Vs] = dict[K, Vs]",
     [("K", ":h3"), ("Vs", ":h8")] + defined("Pair")
     + [("Pair", ":EPair[K: str,*Vs]=dict[K,Vs]")] + loads("dict", "K", "Vs")),
    ("type A[T: int = 0, **P] = dict",
     [("T", ":h3"), ("P", ":h10")] + defined("A") + [("A", ":EA[T: int,**P]=dict")]
     + loads("dict")),
    ("type S = 'Fwd'", defined("S") + [("S", ":ES=Fwd")]),
])
def test_type_aliases(analyzer, src, expected):
    assert walk(analyzer, src) == (expected, [])


# ---------------------------------------------------------------------------
# References.

LEAK_LINES = [
    "obj.method(f(x), *a)", "if isinstance(x, (A, b.C)):", "@functools.wraps(f)",
    "x = [1, 2]", "a.b[0] = y", "except (A, B) as e:", "case Point(x=[a, *r], y=mod.K):",
    "type Pair[K: str, *Vs] = tuple[K, *Vs]", "if (n := len(a)) > 10:",
]


def test_walks_keep_no_references(analyzer):
    lines = [logical(src) for src in LEAK_LINES]
    trees = [analyzer.ParseToNode(line, False) for line in lines]
    walker = tp.CNodeWalker(VERSION)

    def workload():
        for line, tree in zip(lines, trees):
            line.ClearDerivedInfo()
            walker.Walk(tree, line)

    try:
        if leakcheck.counts_references(tp):
            assert leakcheck.reference_growth(workload, 200) < 50
        else:
            assert leakcheck.memory_growth(workload, 200) < 20000
    finally:
        for tree in trees:
            tp.FinishedWithNode(tree)
