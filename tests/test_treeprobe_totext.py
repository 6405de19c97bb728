"""pysource.treeprobe's node-to-text converter: the text of parsed lines under each
setting of the converter and each flag of its calls, atoms with trailers and trailer
lists, string literals, the Annotated and Literal subscripts of unstringified hints,
the depth bound and the errors of malformed trees and of wrong arguments."""
import sys

import pytest

import _treeprobe_probe as probe
import leakcheck
from pysource import stmtline as sl
from pysource import treeprobe as tp

VERSION = (3, 12, 0)


@pytest.fixture(scope="module")
def analyzer():
    return tp.CPGenAnalyzerImpl(VERSION)


@pytest.fixture
def parse(analyzer):
    """Parses one logical line into its tree (an expression line gives the expression)."""
    def parse(src):
        lines = sl.LogicalsForText(src)
        assert len(lines) == 1, lines
        return analyzer.ParseToNode(lines[0], False)
    return parse


# The converters of the walkers: everything on (scope facts), everything off (names,
# literal values) and bracket text with string contents (hints).
FULL = dict(include_bracket_text=True, include_string_contents=True, include_arg_text=True)
HINT = dict(include_bracket_text=True, include_string_contents=True)


def conv(**settings):
    return tp.CNodeToTextConverter(**settings)


def leaf(text, cls=tp.CNode):
    node = cls()
    probe.set_fields(node, text=text)
    return node


def inner(cls, *children):
    node = cls()
    probe.set_fields(node, children=list(children))
    return node


def trailer(*children):
    return inner(tp.CTrailer, *children)


def dot(name):
    return trailer(leaf("."), leaf(name, tp.CNameLiteral))


def string(text):
    return leaf(text, tp.CStringLiteral)


# ---------------------------------------------------------------------------
# Construction.

def test_a_new_converter_has_its_settings_off():
    c = conv()
    assert (c._fIncludeBracketText, c._fIncludeStringContents, c._fIncludeArgText,
            c._fRecursionDepth, c._fMaxDepth) == (False, False, False, 0, 100)


@pytest.mark.parametrize("args, kwargs, expected", [
    ((1, 0, "x"), {}, (True, False, True)),
    ((), {"include_string_contents": [1]}, (False, True, False)),
    ((None,), {"include_arg_text": 2}, (False, False, True)),
])
def test_settings_are_taken_by_truth_value(args, kwargs, expected):
    c = tp.CNodeToTextConverter(*args, **kwargs)
    assert (c._fIncludeBracketText, c._fIncludeStringContents, c._fIncludeArgText) == expected


@pytest.mark.parametrize("args, kwargs", [((1, 1, 1, 1), {}), ((), {"include_brackets": 1})])
def test_construction_rejects_extra_arguments(args, kwargs):
    with pytest.raises(TypeError):
        tp.CNodeToTextConverter(*args, **kwargs)


@pytest.mark.parametrize("attr", ["_fIncludeBracketText", "_fIncludeStringContents",
                                  "_fIncludeArgText", "_fRecursionDepth", "_fMaxDepth"])
def test_attributes_are_read_only(attr):
    with pytest.raises(AttributeError):
        setattr(conv(), attr, 1)


# ---------------------------------------------------------------------------
# TextForNode with every setting on: the join rule and the rendering of each class.

FULL_TEXTS = [
    # names, leaves and atoms with trailers
    ("a", b"a"), ("None", b"None"), ("0x1F", b"0x1F"), ("...", b"..."),
    ("a.b(c)[d]", b"a.b(c)[d]"), ("f()", b"f()"), ("f(x, k=1)", b"f(x,k=1)"),
    ("a[1:2]", b"a[1: 2]"), ("a[:2]", b"a[:2]"), ("await f()", b"f()"),
    ("x.y ** 2", b"x.y"), ("2 ** n", b"2"), ("(a).b", b"(a).b"),
    ("f(await g.h(i)[0], j.k)", b"f(g.h(i)[0],j.k)"), ("x[await y.z]", b"x[y.z]"),
    ("[a.b(c).d for a in await e.f]", b"[a.b(c).d for a in e.f]"),
    # operators: no spaces unless two words meet
    ("a   +   b", b"a+b"), ("a == b", b"a==b"), ("a & b", b"a&b"), ("a and b", b"a and b"),
    ("not a", b"not a"), ("not not a", b"not not a"), ("a not in b", b"a not in b"),
    ("a is not b", b"a is not b"), ("x[1] or y", b"x[1]or y"), ("-a", b"-a"),
    ("(a) + b", b"(a)+b"), ("f(a + b)", b"f(a+b)"),
    # conditional, star, lambda, assignment expression, yield
    ("a if b else c", b"a if b else c"), ("a if b else (c)", b"a if b else(c)"),
    ("*a, b", b"*a,b"), ("a, b", b"a,b"), ("lambda x, y: x", b"lambda x,y: x"),
    ("lambda: 0", b"lambda: 0"), ("(x := 1)", b"x:= 1"), ("yield x", b"yield x"),
    ("yield from x", b"yield from x"),
    # displays and comprehensions
    ("[a, b]", b"[a,b]"), ("[x for x in y]", b"[x for x in y]"),
    ("[x for x in y if c]", b"[x for x in y if c]"), ("{'k': v}", b"{'k': v}"),
    ("{'a': 1, 'b': 2}", b"{'a': 1,'b': 2}"), ("{a, b}", b"{a,b}"), ("{**d}", b"{**d}"),
    ("{}", b"{}"), ("[]", b"[]"), ("()", b"( )"), ("(a, b)", b"(a,b)"),
    ("(x for x in y)", b"(x for x in y)"), ("((a))", b"a"),
    # string literals and their concatenations
    ("'abc'", b"'abc'"), ("'a' 'b'", b"'a'"), ("'a:b'", b"''"),
    ("f('a b', 'a:b', '\u00e9\u4e2d', \"x\", b'y')",
     "f('a b','','\u00e9\u4e2d',\"x\",b'y')".encode()),
    ("x['k.1'] + 'a-b'", b"x['k.1']+''"), ("'a b' 'c'", b"'a b'"),
    # statements are joined as any other node
    ("x = a.b", b"x=a.b"), ("import a.b", b"import a.b"),
]


@pytest.mark.parametrize("src, expected", FULL_TEXTS)
def test_text_with_every_setting_on(parse, src, expected):
    assert conv(**FULL).TextForNode(parse(src)) == expected


# The join rule applied at every level of a hand-built tree: each child's whole text is
# one token of its parent's join, so a blank goes before a child that starts like a name
# after one that ended so and after a child that starts with ":"; a child that starts
# as a comment or an error token is left out but its last byte still counts, and an
# empty child counts for nothing.
def joined(*children):
    return inner(tp.CNode, *children)


@pytest.mark.parametrize("tree, expected", [
    (joined(leaf("a"), joined(leaf("b"), leaf("c"))), b"a b c"),
    (joined(leaf("x"), joined(leaf(":"), leaf("y"))), b"x:y "),
    (joined(leaf("x"), joined(leaf(":"), leaf("y")), leaf("z")), b"x:y  z"),
    (joined(leaf("a"), joined(leaf("b"), joined(leaf(":"), leaf("c"))), leaf("d")), b"a b:c d"),
    (joined(leaf(":"), leaf("a")), b":a"),
    (joined(leaf("a"), leaf("# c"), leaf("b")), b"a b"),
    (joined(leaf("a"), leaf("#!"), leaf("b")), b"ab"),
    (joined(joined(leaf("# x"), leaf("a")), leaf("b")), b"a b"),
    (joined(leaf("a"), joined(leaf("# x"))), b"a"),
    (joined(leaf("<errortoken>x"), leaf("b")), b"b"),
    (joined(leaf("<errortoken"), leaf("b")), b"<errortoken b"),
    (joined(leaf("a"), leaf(""), leaf("b")), b"a b"),
    (joined(joined(leaf(""), leaf("")), leaf("a")), b"a"),
    (joined(leaf("\u00e9"), leaf("a"), leaf("b"), leaf("\u00fc")), "\u00e9a b\u00fc".encode()),
    (joined(leaf("a"), leaf(b"b")), b"a b"),
    (joined(), b""),
])
def test_the_join_rule_at_every_level(tree, expected):
    c = conv(**FULL)
    assert c.TextForNode(tree) == expected
    assert c.TextForNode(tree, add_parens_if_operator=True) == b"(" + expected + b")"


# Texts about as long as what a rendering holds without allocating, and well past it: a
# blank or a parenthesis put in before text already placed, and long chains and calls,
# come out whole wherever the text crosses that bound.
@pytest.mark.parametrize("n", [1, 254, 255, 256, 257, 300, 1000])
def test_long_texts_come_out_whole(parse, n):
    c = conv(**FULL)
    name = "x" * n
    tree = joined(leaf(name), leaf("y"))
    assert c.TextForNode(tree) == name.encode() + b" y"
    assert c.TextForNode(tree, add_parens_if_operator=True) == b"(" + name.encode() + b" y)"
    args = [f"a{i}" for i in range(n // 3 + 1)]
    assert c.TextForNode(parse(f"f({', '.join(args)})")) == f"f({','.join(args)})".encode()
    chain = "a" + ".b" * (n // 2) + f"({name})"
    assert c.TextForNode(parse(chain)) == chain.encode()


@pytest.mark.parametrize("tree, exc", [
    (joined(leaf("a"), leaf(5)), ValueError),
    (joined(leaf("a"), None), AttributeError),
    (joined(leaf("a"), leaf("\ud800")), UnicodeEncodeError),
])
def test_a_child_that_fails_fails_the_join(tree, exc):
    with pytest.raises(exc):
        conv(**FULL).TextForNode(tree)


# The settings off: the bracket substitutes, None for every other joined node, and
# nothing of call arguments and subscript contents.
OFF_TEXTS = [
    ("a", b"a"), ("a.b.c", b"a.b.c"), ("None", b"None"), ("[a, b]", b"[]"),
    ("[x for x in y]", b"[]"), ("{}", b"{}"), ("{'k': v}", b"{}"), ("{a, b}", b"{}"),
    ("(a, b)", None), ("()", None), ("a + b", None), ("-a", None), ("lambda: 0", None),
    ("(a).b", None), ("(a)", b"a"),
    ("f(x)", b"f()"), ("d[k]", b"d[]"), ("f(x)[k].y", b"f()[].y"), ("((a))", b"a"),
    ("'abc'", b"''"), ("rb'abc'", b"rb''"), ("'a' 'b'", b"''"), ("x = 1", None),
]


@pytest.mark.parametrize("src, expected", OFF_TEXTS)
def test_text_with_every_setting_off(parse, src, expected):
    assert conv().TextForNode(parse(src)) == expected


@pytest.mark.parametrize("src, bracket_off, bracket_on", [
    ("f(x)", b"f(x)", b"f(x)"),         # argument text alone renders a name argument
    ("f(a + b)", None, b"f(a+b)"),      # ... but a joined argument needs bracket text
    ("f([a])", b"f([])", b"f([a])"),
    ("d[k]", b"d[]", b"d[k]"),          # subscripts need bracket text, not argument text
])
def test_argument_text_and_bracket_text(parse, src, bracket_off, bracket_on):
    assert conv(include_arg_text=True).TextForNode(parse(src)) == bracket_off
    assert conv(include_arg_text=True, include_bracket_text=True).TextForNode(
        parse(src)) == bracket_on


@pytest.mark.parametrize("src, expected", [("f(x)", b"f()"), ("f(x)(y)", b"f()()"),
                                           ("f()", b"f()")])
def test_argument_text_off_leaves_calls_empty(parse, src, expected):
    assert conv(include_bracket_text=True).TextForNode(parse(src)) == expected


# ---------------------------------------------------------------------------
# The flags of TextForNode.

@pytest.mark.parametrize("src, expected", [
    ("a", b"a"), ("a.b.c", b"a.b.c"), ("((a.b))", b"a.b"), ("a.b ** 2", b"a.b"),
    ("await a.b", b"a.b"), ("a.b()", None), ("a[0]", None), ("f().a", None), ("0", None),
    ("None", None), ("'a'", None), ("a + b", None), ("[a]", None), ("(a, b)", None),
])
def test_dotted_name_only(parse, src, expected):
    for settings in ({}, FULL):
        assert conv(**settings).TextForNode(parse(src), dotted_name_only=True) == expected


class DerivedName(tp.CNameLiteral):
    pass


class DerivedNumber(tp.CNumberLiteral):
    pass


class NameOrder(type):
    def mro(cls):
        return [cls, tp.CNameLiteral] + list(tp.CNode.__mro__)


# A Python class whose order lists the name class without deriving from it.
OrderedAsName = NameOrder("OrderedAsName", (tp.CNode,), {})


# A lone leaf of each class is its text; under dotted_name_only only a name leaf (of
# the class, one derived from it or one whose order lists it) is.
@pytest.mark.parametrize("cls, text, dotted", [
    (tp.CNameLiteral, "a", b"a"), (DerivedName, "a", b"a"), (tp.CNameLiteral, b"a", b"a"),
    (OrderedAsName, "a", b"a"),
    (tp.CNode, "+", None), (tp.CExpression, "...", None), (tp.CKeywordLiteral, "None", None),
    (tp.CNumberLiteral, "0", None), (DerivedNumber, "0", None),
])
def test_a_leaf_of_each_class(cls, text, dotted):
    node = leaf(text, cls)
    whole = text if isinstance(text, bytes) else text.encode()
    for settings in ({}, FULL):
        c = conv(**settings)
        assert c.TextForNode(node) == c.TextForNode(node, discard_simple_parens=True) == whole
        assert c.TextForHintNode(node) == whole
        assert c.TextForNode(node, dotted_name_only=True) == dotted


class _NodeFirst(tp.CNode):
    pass


# A node whose class has the string class as its second base, or in an order its
# metaclass makes, is rendered as a string literal of the same text.
@pytest.mark.parametrize("cls", [
    type("StringSecond", (_NodeFirst, tp.CStringLiteral), {}),
    type("StringOrder", (type,), {"mro": lambda cls: [cls, tp.CStringLiteral]
                                  + list(tp.CNode.__mro__)})("OrderedAsString", (tp.CNode,), {}),
])
def test_a_class_listing_the_string_class_renders_as_a_string(cls):
    for settings in ({}, FULL):
        c = conv(**settings)
        assert c.TextForNode(leaf("'a'", cls)) == c.TextForNode(leaf("'a'", tp.CStringLiteral))


def test_dotted_name_only_keeps_a_parenthesized_name_when_told_to(parse):
    c = conv(**FULL)
    assert c.TextForNode(parse("(a)"), True, False) is None
    assert c.TextForNode(parse("(a)"), True, True) == b"a"


@pytest.mark.parametrize("src, discarded, kept_on, kept_off", [
    ("(a)", b"a", b"(a)", None), ("((a))", b"a", b"((a))", None),
    ("(a + b)", b"a+b", b"(a+b)", None), ("(a, b)", b"(a,b)", b"(a,b)", None),
    ("(x for x in y)", b"(x for x in y)", b"(x for x in y)", None),
    ("([a])", b"[a]", b"([a])", None), ("(a).b", b"(a).b", b"(a).b", None),
])
def test_discard_simple_parens(parse, src, discarded, kept_on, kept_off):
    node = parse(src)
    assert conv(**FULL).TextForNode(node) == discarded
    assert conv(**FULL).TextForNode(node, discard_simple_parens=False) == kept_on
    assert conv().TextForNode(node, discard_simple_parens=False) == kept_off


@pytest.mark.parametrize("src, expected", [
    ("a + b", b"(a+b)"), ("a, b", b"(a,b)"), ("-a", b"(-a)"), ("not a", b"(not a)"),
    ("[a, b]", b"([a,b])"), ("(a + b)", b"(a+b)"), ("(a, b)", b"((a,b))"),
    ("a", b"a"), ("x.y", b"x.y"), ("f(a + b)", b"f(a+b)"), ("()", b"( )"),
    ("'a' 'b'", b"'a'"), ("0", b"0"),
])
def test_add_parens_if_operator(parse, src, expected):
    assert conv(**FULL).TextForNode(parse(src), add_parens_if_operator=True) == expected


def test_add_parens_if_operator_wraps_only_the_node_given(parse):
    assert conv(**FULL).TextForNode(parse("(a + b) * c"),
                                    add_parens_if_operator=True) == b"((a+b)*c)"


@pytest.mark.parametrize("settings", [{}, HINT, FULL])
@pytest.mark.parametrize("src", ["a.b(c)[d]", "a + b", "'abc'", "[a, 'b']", "f(x).y",
                                 "Literal['a']", "(a)", "lambda: 0"])
def test_literal_only_never_changes_text_for_node(parse, settings, src):
    c = conv(**settings)
    node = parse(src)
    for dotted in (False, True):
        assert c.TextForNode(node, dotted, literal_only=True) == c.TextForNode(node, dotted)


# ---------------------------------------------------------------------------
# Unstringified hints: TextForHintNode is TextForNode with hint_unstringify.

HINT_TEXTS = [
    ("'List[int]'", b"List[int]"), ("'a' 'b'", b"ab"), ("rb'x'", b"x"),
    ("'a:b'", b"a:b"), ("Optional['Foo']", b"Optional[Foo]"),
    ("Dict[str, 'Foo']", b"Dict[str,Foo]"),
    ("Literal['a', 'b']", b"Literal['a','b']"), ("typing.Literal['a']", b"typing.Literal['a']"),
    ("x.Literal['a']", b"x.Literal['a']"), ("Literal[('a')]", b"Literal['a']"),
    ("Annotated['T', 'm']", b"Annotated[T,'m']"), ("Annotated['T', 'm',]", b"Annotated[T,'m']"),
    ("Annotated['T', 'm1', 'm2']", b"Annotated[T,m1,m2]"), ("Annotated['T']", b"Annotated[T]"),
    ("Annotated[List['T'], 'm']", b"Annotated[List[T],'m']"),
    ("foo()['x']", b"foo()[x]"), ("literal['x']", b"literal[x]"),
    ("Union['A', None]", b"Union[A,None]"),
]


@pytest.mark.parametrize("src, expected", HINT_TEXTS)
def test_text_for_hint_node(parse, src, expected):
    c = conv(**HINT)
    node = parse(src)
    assert c.TextForHintNode(node) == expected
    assert c.TextForNode(node, hint_unstringify=True) == expected


@pytest.mark.parametrize("src, expected", [
    ("'List[int]'", b"List[int]"), ("Optional['Foo']", b"Optional[]"),
    ("Literal['a']", b"Literal[]"), ("Annotated['T', 'm']", b"Annotated[]"),
])
def test_hint_subscripts_need_bracket_text(parse, src, expected):
    assert conv(include_string_contents=True).TextForHintNode(parse(src)) == expected


def test_without_hint_unstringify_literals_keep_their_quotes(parse):
    c = conv(**HINT)
    assert c.TextForNode(parse("'List'")) == b"'List'"
    assert c.TextForNode(parse("'List[int]'")) == b"''"
    assert c.TextForNode(parse("'a' 'b'")) == b"'a'"


# ---------------------------------------------------------------------------
# String literals.

@pytest.mark.parametrize("text, shown", [
    ("'abc'", True), ('"abc"', True), ("'a b, c.d'", True), ("f'x_1'", True),
    ('"""abc"""', True), ("b'x y'", True), ("'h\u00e9llo \u4e2d\u6587'", True),
    ("'\u0663\u00bd'", True), ("'a:b'", False), ("'a;b'", False), ("'a\\n'", False),
    ("'a-b'", False), ("'a/b'", False), ("'a\tb'", False), ("f'{x}'", False),
    ("'a(b)'", False), ("''", True),
])
def test_string_literal_with_contents(text, shown):
    node = string(text)
    prefix = text[:text.index(text[-1])]
    expected = text.encode() if shown else prefix.encode() + b"''"
    assert conv(include_string_contents=True)._BytesForStringLiteral(node) == expected


@pytest.mark.parametrize("text, expected", [
    ("'abc'", b"''"), ('"abc"', b"''"), ("b'xyz'", b"b''"), ("rf'{x}'", b"rf''"),
    ("BR'x'", b"BR''"), ('u"""x"""', b"u''"),
])
def test_string_literal_without_contents(text, expected):
    c = conv(include_bracket_text=True, include_arg_text=True)
    assert c._BytesForStringLiteral(string(text)) == expected


def test_string_literals_inside_expressions(parse):
    assert conv(**FULL).TextForNode(parse("f('a', 'b:c')")) == b"f('a','')"
    assert conv(include_bracket_text=True).TextForNode(parse("['a', b'c']")) == b"['',b'']"


@pytest.mark.parametrize("node, exc", [
    (None, AttributeError), (leaf("a", tp.CNameLiteral), TypeError),
    (inner(tp.CAtom, string("'a'")), TypeError),
])
def test_string_literal_of_another_node(node, exc):
    with pytest.raises(exc):
        conv()._BytesForStringLiteral(node)


def test_a_string_literal_without_text_fails_when_contents_are_shown():
    with pytest.raises(TypeError):
        conv(include_string_contents=True)._BytesForStringLiteral(tp.CStringLiteral())


# ---------------------------------------------------------------------------
# Atoms with trailers and trailer lists.

def atom_and_trailers(node):
    return node.GetAtom(), node.GetTrailers()


@pytest.mark.parametrize("src, kwargs, expected", [
    ("a.b(c)[d]", {}, b"a.b(c)[d]"),
    ("a.b.c", {"dotted_name_only": True}, b"a.b.c"),
    ("a.b(x)", {"dotted_name_only": True}, None),
    ("a[k]", {"dotted_name_only": True}, None),
    ("f(x)", {"literal_only": True}, b"f(x)"),
    ("d[k]", {"literal_only": True}, b"d[k]"),
    ("a.b", {"literal_only": True}, None),
    ("(a).b", {}, b"(a).b"),                       # parentheses stay before trailers
    ("(a + b)[0]", {"discard_simple_parens": True}, b"(a+b)[0]"),
    ("Literal['a']", {"hint_unstringify": True}, b"Literal['a']"),
])
def test_bytes_for_atom_plus_trailers(parse, src, kwargs, expected):
    atom, trailers = atom_and_trailers(parse(src))
    assert conv(**FULL).BytesForAtomPlusTrailers(atom, trailers, **kwargs) == expected


def test_atom_without_trailers_keeps_the_callers_parens_setting(parse):
    c = conv(**FULL)
    atom = parse("((a))")
    assert c.BytesForAtomPlusTrailers(atom, []) == b"a"
    assert c.BytesForAtomPlusTrailers(atom, [], False, False) == b"((a))"
    assert c.BytesForAtomPlusTrailers(atom, [dot("b")], False, True) == b"((a)).b"


def test_atom_with_no_text_gives_none(parse):
    atom, trailers = atom_and_trailers(parse("(a + b).c"))
    assert conv().BytesForAtomPlusTrailers(atom, trailers) is None


@pytest.mark.parametrize("src, prepend, kwargs, expected", [
    ("x.a.b", None, {}, b".a.b"),
    ("x.a.b", b"self", {}, b"self.a.b"),
    ("x.a.b", None, {"dotted_name_only": True}, b".a.b"),
    ("x.a()", b"x", {"dotted_name_only": True}, None),
    ("x(1)[2]", b"f", {"literal_only": True}, b"f(1)[2]"),
    ("x.a(1)", b"f", {"literal_only": True}, None),
    ("x(a, *b, k=1)", None, {}, b"(a,*b,k=1)"),
    ("x['a']", b"Literal", {"hint_unstringify": True}, b"Literal['a']"),
    ("x.Literal['a']", b"typing", {"hint_unstringify": True}, b"typing.Literal['a']"),
    ("x['a']", b"typing.Literal", {"hint_unstringify": True}, b"typing.Literal[a]"),
    ("x['a']", None, {"hint_unstringify": True}, b"[a]"),
])
def test_bytes_for_trailer_list(parse, src, prepend, kwargs, expected):
    trailers = parse(src).GetTrailers()
    assert conv(**FULL).BytesForTrailerList(trailers, prepend=prepend, **kwargs) == expected


def test_empty_trailer_list():
    c = conv()
    assert c.BytesForTrailerList([]) == b""
    assert c.BytesForTrailerList([], prepend=b"x") == b"x"


def test_call_without_arguments_and_excluded_contents(parse):
    trailers = parse("x()(a)[b]").GetTrailers()
    assert conv(**FULL).BytesForTrailerList(trailers) == b"()(a)[b]"
    assert conv().BytesForTrailerList(trailers) == b"()()[]"


# Without bracket text an argument «a + b» has no text, which makes the whole list None;
# subscript contents are then left out instead of rendered.
@pytest.mark.parametrize("src, expected", [
    ("x(a + b).c", None), ("x.c(a + b)", None), ("x.c(a)(a + b)", None), ("x[a + b].c", b"[].c"),
])
def test_contents_without_text_make_the_trailer_list_none(parse, src, expected):
    trailers = parse(src).GetTrailers()
    assert conv(include_arg_text=True).BytesForTrailerList(trailers) == expected


@pytest.mark.parametrize("broken", [
    trailer(leaf("."), leaf("1", tp.CNumberLiteral)),   # not a name leaf
    trailer(leaf(".")),                                  # name missing
    trailer(leaf("."), leaf("b", tp.CNameLiteral), leaf("c", tp.CNameLiteral)),
])
def test_a_dot_trailer_without_a_name_adds_nothing(broken):
    assert conv().BytesForTrailerList([dot("a"), broken, dot("b")]) == b".a.b"


@pytest.mark.parametrize("items, exc, message", [
    ([trailer()], ValueError, "^Trailer node with no children$"),
    ([trailer(leaf("{"), leaf("}"))], ValueError, "^Bad trailer node$"),
    ([trailer(inner(tp.CNode, leaf(".")), leaf("a", tp.CNameLiteral))], ValueError,
     "^Bad trailer node$"),
    ([dot("a"), leaf("b", tp.CNameLiteral)], TypeError, None),
    ([None], AttributeError, None),
])
def test_malformed_trailer_lists(items, exc, message):
    with pytest.raises(exc, match=message):
        conv().BytesForTrailerList(items)


def test_none_trailer_lists():
    with pytest.raises(TypeError, match="^'NoneType' object is not iterable$"):
        conv().BytesForTrailerList(None)
    with pytest.raises(TypeError):
        conv().BytesForAtomPlusTrailers(leaf("a", tp.CNameLiteral), None)


# ---------------------------------------------------------------------------
# The Annotated and Literal subscripts.

@pytest.mark.parametrize("before, src, expected", [
    (b"Literal", "x['a', 'b']", b"['a','b']"),
    (b"Literal", "x[('a')]", b"['a']"),
    (b"Annotated", "x['T', 'm']", b"[T,'m']"),
    (b"Annotated", "x['T', 'm',]", b"[T,'m']"),
    (b"Annotated", "x['T']", None),
    (b"Annotated", "x['T', 'm1', 'm2']", None),
    (b"Annotated", "x['T', 'm1', 'm2',]", None),
    (b"typing.Literal", "x['a']", None),
    (b"literal", "x['a']", None),
    (b"Literal", "x()", None),
    (None, "x['a']", None),
])
def test_special_case_unstringify_subscripts(parse, before, src, expected):
    sub = parse(src).GetTrailers()[0]
    assert conv(**HINT)._SpecialCaseUnstringifySubscripts(before, sub, False) == expected


def test_special_case_of_a_missing_trailer():
    assert conv()._SpecialCaseUnstringifySubscripts(b"List", None, False) is None
    with pytest.raises(AttributeError):
        conv()._SpecialCaseUnstringifySubscripts(b"Literal", None, False)


# ---------------------------------------------------------------------------
# The depth bound and the counter.

def nested_lists(parse, depth):
    return parse("[" * depth + "a" + "]" * depth)


def test_a_rendering_nested_100_deep_is_done_in_full(parse, capsys):
    c = conv(include_bracket_text=True)
    assert c.TextForNode(nested_lists(parse, 100)) == b"[" * 100 + b"a" + b"]" * 100
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("depth", [101, 150])
def test_a_deeper_rendering_is_refused_once(parse, capsys, depth):
    c = conv(include_bracket_text=True)
    node = nested_lists(parse, depth)
    capsys.readouterr()
    assert c.TextForNode(node) is None
    assert capsys.readouterr().out == "Exceeded max depth in TextForNode()\n"
    assert c._fRecursionDepth == 0
    assert c.TextForNode(parse("a + b")) == b"a+b"


@pytest.mark.parametrize("depth, expected", [(100, b"f(" * 100 + b"a" + b")" * 100),
                                             (101, None)])
def test_the_bound_counts_the_renderings_of_call_arguments(parse, capsys, depth, expected):
    c = conv(**FULL)
    node = parse("f(" * depth + "a" + ")" * depth)
    capsys.readouterr()
    assert c.TextForNode(node) == expected
    assert capsys.readouterr().out == ("" if expected else "Exceeded max depth in TextForNode()\n")
    assert c._fRecursionDepth == 0


def test_an_exception_restores_the_counter(parse):
    c = conv(include_bracket_text=True)
    broken = inner(tp.CAtom)
    tree = inner(tp.COperatorExpression, leaf("a", tp.CNameLiteral), leaf("+"), broken)
    with pytest.raises(ValueError, match="^Atom node with no children$"):
        c.TextForNode(tree)
    assert c._fRecursionDepth == 0
    assert c.TextForNode(parse("a + b")) == b"a+b"


# ---------------------------------------------------------------------------
# Malformed trees and wrong arguments.

@pytest.mark.parametrize("call, exc", [
    (lambda c: c.TextForNode(None), AttributeError),
    (lambda c: c.TextForHintNode(None), AttributeError),
    (lambda c: c.BytesForAtomPlusTrailers(None, []), AttributeError),
    (lambda c: c.TextForNode(inner(tp.CAtom)), ValueError),
    (lambda c: c.TextForNode(tp.CNode()), TypeError),   # neither text nor children
])
def test_malformed_nodes(call, exc):
    with pytest.raises(exc):
        call(conv(**FULL))


@pytest.mark.parametrize("call, argument", [
    (lambda c: c.TextForNode("a"), "node"),
    (lambda c: c.TextForHintNode(1), "node"),
    (lambda c: c.BytesForAtomPlusTrailers("a", []), "atom"),
    (lambda c: c.BytesForAtomPlusTrailers(None, ()), "trailers"),
    (lambda c: c.BytesForTrailerList(()), "trailer_list"),
    (lambda c: c.BytesForTrailerList([], prepend="x"), "prepend"),
    (lambda c: c.BytesForTrailerList([], False, False, bytearray(b"x")), "prepend"),
    (lambda c: c._BytesForStringLiteral("'a'"), "node"),
    (lambda c: c._SpecialCaseUnstringifySubscripts("Literal", None, False), "before_lsqb"),
    (lambda c: c._SpecialCaseUnstringifySubscripts(b"Literal", tp.CAtom(), False), "trailer"),
])
def test_wrong_argument_types_name_the_argument(call, argument):
    with pytest.raises(TypeError, match=f"^Argument '{argument}' has incorrect type"):
        call(conv())


@pytest.mark.parametrize("call", [
    lambda c: c.TextForNode(),
    lambda c: c.TextForNode(None, 0, 0, 0, 0, 0, 0),
    lambda c: c.TextForHintNode(None, True),
    lambda c: c.BytesForAtomPlusTrailers(None),
    lambda c: c.BytesForAtomPlusTrailers(None, [], 0, 0, 0, 0, 0),
    lambda c: c.BytesForTrailerList(),
    lambda c: c.BytesForTrailerList([], 0, 0, None, 0, 0),
    lambda c: c._BytesForStringLiteral(),
    lambda c: c._SpecialCaseUnstringifySubscripts(None, None),
    lambda c: c.TextForNode(None, dotted=True),
])
def test_wrong_argument_counts(call):
    with pytest.raises(TypeError):
        call(conv())


def test_flags_are_taken_by_truth_value_and_keyword(parse):
    c = conv(**FULL)
    node = parse("(a.b())")
    assert c.TextForNode(node=node, dotted_name_only=[]) == b"a.b()"
    assert c.TextForNode(node, dotted_name_only="yes") is None
    assert c.TextForNode(node, discard_simple_parens=0) == b"(a.b())"
    assert c.BytesForTrailerList(trailer_list=[dot("x")], prepend=b"a",
                                 dotted_name_only=1) == b"a.x"


class Discard:
    """A standard output that keeps nothing, so that printing does not grow memory."""
    def write(self, text):
        return len(text)

    def flush(self):
        pass


def test_renderings_do_not_leak(parse, monkeypatch):
    c = conv(**FULL)
    h = conv(**HINT)
    trees = [parse(src) for src, _ in FULL_TEXTS + HINT_TEXTS]
    deep = nested_lists(parse, 120)
    call = parse("x(a, *b, k=1).y[0]")

    def workload():
        for node in trees:
            c.TextForNode(node)
            h.TextForHintNode(node)
            c.TextForNode(node, add_parens_if_operator=True)
        c.TextForNode(deep)
        c.BytesForTrailerList(call.GetTrailers(), prepend=b"p")
        try:
            c.TextForNode(inner(tp.CAtom))
        except ValueError:
            pass

    monkeypatch.setattr(sys, "stdout", Discard())
    if leakcheck.counts_references(tp):
        assert leakcheck.reference_growth(workload, 1000) < 100
    else:
        assert leakcheck.memory_growth(workload, 1000) < 20000
