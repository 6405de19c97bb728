"""pysource.llparse, our stand-in for the environment's grammar-table parser: grammar
files and the tables built from them, the parser and its converter, the two Python
grammars with the child layouts the node classes read, and the small stand-ins
around them (config.GetZirkFilename and the operator table)."""
import gc
import os
import sys
import weakref

import pytest

import _llparse_probe as probe
import config
from external.lib2to3.pgen2 import pgen
from pysource import _quickget as qg
from pysource import llparse

NAME, NUMBER, NEWLINE, ENDMARKER = (qg.kTokenId_NAME, qg.kTokenId_NUMBER, qg.kTokenId_NEWLINE,
                                    qg.kTokenId_ENDMARKER)
ASYNC, AWAIT, COMMENT = qg.kTokenId_ASYNC, qg.kTokenId_AWAIT, qg.kTokenId_COMMENT

# The two tables a parser driver builds: token number to name from _quickget's
# globals, and the operator table with the tokenizer's own numbers for the newer
# operators.
TOKEN_NAMES = {v: k[len("kTokenId_"):] for k, v in vars(qg).items()
               if k.startswith("kTokenId_") and isinstance(v, int)}
OPERATORS = dict(pgen.grammar.opmap, **{"...": qg.kTokenId_ELLIPSIS,
                                        "->": qg.kTokenId_RARROW,
                                        ":=": qg.kTokenId_COLONEQUAL})
GRAMMAR_FILES = {v: config.GetZirkFilename("resources/pgen-grammars/Python-Grammar-" + v)
                 for v in ("3.8", "2.7")}


def generate(path):
    return llparse.ParserGenerator(path, tok_number2name=TOKEN_NAMES, op_text2number=OPERATORS)


@pytest.fixture(scope="module")
def grammars():
    return {v: generate(path).make_grammar() for v, path in GRAMMAR_FILES.items()}


@pytest.fixture
def write_grammar(tmp_path):
    def write(text):
        path = tmp_path / "grammar"
        path.write_text(text)
        return str(path)
    return write


class Recorder(llparse.NodeConverter):
    """A token becomes its text, a symbol the tuple (rule name, *children)."""

    def __init__(self, promoted=True):
        self.promoted = promoted

    def convert(self, grammar, type, value, context, children):
        if children is None:
            return value
        assert value is None
        assert len(children) >= 2 or not self.promoted
        return (grammar.number2symbol[type], *children)


def token_type(text, async_keywords):
    if async_keywords and text in ("async", "await"):
        return ASYNC if text == "async" else AWAIT
    return qg.GetTokenType(text)


def feed(parser, grammar, toks, async_keywords=False):
    """Feeds the tokens (a text split at blanks, NL for a line feed, or a list), then a
    line feed and the end marker; each token's context is its index."""
    if isinstance(toks, str):
        toks = ["\n" if t == "NL" else t for t in toks.split()]
    parser.setup(grammar.symbol2number["file_input"])
    for i, text in enumerate(toks):
        assert not parser.addtoken(token_type(text, async_keywords), text, i)
    assert not parser.addtoken(NEWLINE, "\n", len(toks))
    assert parser.addtoken(ENDMARKER, None, len(toks))
    return parser.result()


def parse(grammar, toks, async_keywords=False):
    """The tree of the one statement of a line, without its closing line feed."""
    root = feed(llparse.CreateParser(grammar, Recorder()), grammar, toks, async_keywords)
    assert root[0] == "file_input" and len(root) == 3 and root[2] is None
    stmt = root[1]
    if isinstance(stmt, tuple) and stmt[0] == "simple_stmt" and stmt[2:] == ("\n",):
        stmt = stmt[1]
    return stmt


PASS = ("simple_stmt", "pass", "\n")  # the body of a header completed with pass


def call(name, *args):
    """atom_expr of name(args); args holds the single argument or the arglist."""
    return ("atom_expr", name, ("trailer", "(", *args, ")"))


# ---------------------------------------------------------------------------
# Grammar files: both load, with the rule names the node classes claim.

# Rule names of the class table and of the node classes' rule lists.
COMMON_RULES = """test or_test and_test not_test comparison expr xor_expr and_expr shift_expr
    arith_expr term if_stmt del_stmt decorator dotted_name decorators except_clause
    yield_expr exprlist testlist testlist_comp power with_stmt with_item pass_stmt
    expr_stmt return_stmt trailer atom funcdef global_stmt lambdef lambdef_nocond
    parameters varargslist arglist argument classdef for_stmt import_name import_from
    comp_for factor""".split()
RULES_38 = """star_expr tfpdef annassign yield_arg testlist_star_expr atom_expr
    namedexpr_test nonlocal_stmt typedargslist sync_comp_for""".split()
RULES_27 = "fpdef fplist listmaker list_for".split()


@pytest.mark.parametrize("version, rules", [("3.8", COMMON_RULES + RULES_38),
                                            ("2.7", COMMON_RULES + RULES_27)])
def test_grammar_defines_the_rules_the_node_classes_claim(grammars, version, rules):
    assert set(rules) <= set(grammars[version].symbol2number)


@pytest.mark.parametrize("version", ["3.8", "2.7"])
def test_grammar_numbers_symbols_from_256_with_file_input_first(grammars, version):
    g = grammars[version]
    assert g.symbol2number["file_input"] == g.start == 256
    assert sorted(g.number2symbol) == list(range(256, 256 + len(g.symbol2number)))
    assert {v: k for k, v in g.symbol2number.items()} == g.number2symbol


@pytest.mark.parametrize("version, present, absent", [
    ("3.8", {"nonlocal", "None", "lambda"}, {"print", "exec", "async", "await"}),
    ("2.7", {"print", "exec", "lambda"}, {"nonlocal", "None", "True"}),
])
def test_grammar_keywords(grammars, version, present, absent):
    assert present <= grammars[version].keywords
    assert not absent & grammars[version].keywords


def test_grammar_tokens_are_the_tokenizer_ids(grammars):
    assert {ASYNC, AWAIT, qg.kTokenId_ELLIPSIS, qg.kTokenId_COLONEQUAL,
            qg.kTokenId_RARROW} <= grammars["3.8"].tokens
    assert qg.kTokenId_BACKQUOTE in grammars["2.7"].tokens
    assert ASYNC not in grammars["2.7"].tokens


def test_make_grammar_gives_independent_equal_grammars():
    gen = generate(GRAMMAR_FILES["3.8"])
    a, b = gen.make_grammar(), gen.make_grammar()
    assert a is not b and a.symbol2number == b.symbol2number
    assert gen.path == GRAMMAR_FILES["3.8"]


# ---------------------------------------------------------------------------
# The 3.8 grammar: statements of every kind and the layouts the node classes read.

CASES_38 = [
    # expression and assignment statements
    ("x = 1", ("expr_stmt", "x", "=", "1")),
    ("a = b = c", ("expr_stmt", "a", "=", "b", "=", "c")),
    ("a , b = f ( x = 1 )",
     ("expr_stmt", ("testlist_star_expr", "a", ",", "b"), "=",
      call("f", ("argument", "x", "=", "1")))),
    ("x += 1", ("expr_stmt", "x", "+=", "1")),
    ("x //= 1", ("expr_stmt", "x", "//=", "1")),
    ("x : int", ("expr_stmt", "x", ("annassign", ":", "int"))),
    ("x : int = 3", ("expr_stmt", "x", ("annassign", ":", "int", "=", "3"))),
    ("* a , b = c", ("expr_stmt", ("testlist_star_expr", ("star_expr", "*", "a"), ",", "b"),
                     "=", "c")),
    ("x = yield", ("expr_stmt", "x", "=", "yield")),
    ("f ( x )", call("f", "x")),
    # simple statements
    ("del x , y [ 0 ]", ("del_stmt", "del", ("exprlist", "x", ",",
                                             ("atom_expr", "y", ("trailer", "[", "0", "]"))))),
    ("pass", "pass"),
    ("return", "return"),
    ("return a , b", ("return_stmt", "return", ("testlist_star_expr", "a", ",", "b"))),
    ("raise E from e", ("raise_stmt", "raise", "E", "from", "e")),
    ("global a , b", ("global_stmt", "global", "a", ",", "b")),
    ("nonlocal n", ("nonlocal_stmt", "nonlocal", "n")),
    ("assert x , 'm'", ("assert_stmt", "assert", "x", ",", "'m'")),
    ("break ; continue", ("simple_stmt", "break", ";", "continue", "\n")),
    ("yield x", ("yield_expr", "yield", "x")),
    ("yield a , b", ("yield_expr", "yield", ("testlist_star_expr", "a", ",", "b"))),
    ("yield from g ( )", ("yield_expr", "yield", ("yield_arg", "from", call("g")))),
    # imports
    ("import os", ("import_name", "import", "os")),
    ("import os . path as p , sys",
     ("import_name", "import",
      ("dotted_as_names", ("dotted_as_name", ("dotted_name", "os", ".", "path"), "as", "p"),
       ",", "sys"))),
    ("from os import path", ("import_from", "from", "os", "import", "path")),
    ("from . . pkg . mod import ( a as b , c , )",
     ("import_from", "from", ".", ".", ("dotted_name", "pkg", ".", "mod"), "import", "(",
      ("import_as_names", ("import_as_name", "a", "as", "b"), ",", "c", ","), ")")),
    ("from ... import y", ("import_from", "from", "...", "import", "y")),
    ("from x import *", ("import_from", "from", "x", "import", "*")),
    # compound statement headers, completed as the parser driver completes them
    ("if x > 0 : pass", ("if_stmt", "if", ("comparison", "x", ">", "0"), ":", PASS)),
    ("if 0 : pass NL else : pass", ("if_stmt", "if", "0", ":", PASS, "else", ":", PASS)),
    ("if ( n := f ( ) ) : pass",
     ("if_stmt", "if", ("atom", "(", ("namedexpr_test", "n", ":=", call("f")), ")"), ":",
      PASS)),
    ("while x : pass", ("while_stmt", "while", "x", ":", PASS)),
    ("for k , v in d . items ( ) : pass",
     ("for_stmt", "for", ("exprlist", "k", ",", "v"), "in",
      ("atom_expr", "d", ("trailer", ".", "items"), ("trailer", "(", ")")), ":", PASS)),
    ("for x in y : a ( ) ; b ( )",
     ("for_stmt", "for", "x", "in", "y", ":", ("simple_stmt", call("a"), ";", call("b"), "\n"))),
    ("try : pass NL except ValueError as e : pass",
     ("try_stmt", "try", ":", PASS, ("except_clause", "except", "ValueError", "as", "e"), ":",
      PASS)),
    ("try : pass NL except : pass", ("try_stmt", "try", ":", PASS, "except", ":", PASS)),
    ("try : x = 1 NL finally : pass",
     ("try_stmt", "try", ":", ("simple_stmt", ("expr_stmt", "x", "=", "1"), "\n"), "finally",
      ":", PASS)),
    ("with open ( p ) as f , lock : pass",
     ("with_stmt", "with", ("with_item", call("open", "p"), "as", "f"), ",", "lock", ":", PASS)),
    ("class A : pass", ("classdef", "class", "A", ":", PASS)),
    ("class A ( ) : pass", ("classdef", "class", "A", "(", ")", ":", PASS)),
    ("class A ( B , metaclass = M ) : pass",
     ("classdef", "class", "A", "(", ("arglist", "B", ",", ("argument", "metaclass", "=", "M")),
      ")", ":", PASS)),
    ("@ property NL def function ( ) : pass",
     ("decorated", ("decorator", "@", "property", "\n"),
      ("funcdef", "def", "function", ("parameters", "(", ")"), ":", PASS))),
    ("@ a . b ( 1 ) NL def function ( ) : pass",
     ("decorated", ("decorator", "@", ("dotted_name", "a", ".", "b"), "(", "1", ")", "\n"),
      ("funcdef", "def", "function", ("parameters", "(", ")"), ":", PASS))),
    # function headers and parameter lists
    ("def f ( x ) : pass", ("funcdef", "def", "f", ("parameters", "(", "x", ")"), ":", PASS)),
    ("def f ( x : int ) -> T : pass",
     ("funcdef", "def", "f", ("parameters", "(", ("tfpdef", "x", ":", "int"), ")"), "->", "T",
      ":", PASS)),
    ("def f ( a , b : int = 1 , / , c = 2 , * , d , ** kw ) : pass",
     ("funcdef", "def", "f",
      ("parameters", "(",
       ("typedargslist", "a", ",", ("tfpdef", "b", ":", "int"), "=", "1", ",", "/", ",", "c",
        "=", "2", ",", "*", ",", "d", ",", "**", "kw"), ")"), ":", PASS)),
    ("def f ( * args : int , ** kw , ) : pass",
     ("funcdef", "def", "f",
      ("parameters", "(",
       ("typedargslist", "*", ("tfpdef", "args", ":", "int"), ",", "**", "kw", ","), ")"), ":",
      PASS)),
    # expressions
    ("x if c else y", ("test", "x", "if", "c", "else", "y")),
    ("lambda : 0", ("lambdef", "lambda", ":", "0")),
    ("lambda x : x", ("lambdef", "lambda", "x", ":", "x")),
    ("lambda x , y = 1 : x", ("lambdef", "lambda", ("varargslist", "x", ",", "y", "=", "1"),
                             ":", "x")),
    ("not a", ("not_test", "not", "a")),
    ("a or b and c", ("or_test", "a", "or", ("and_test", "b", "and", "c"))),
    ("a < b <= c", ("comparison", "a", "<", "b", "<=", "c")),
    ("a not in b", ("comparison", "a", ("comp_op", "not", "in"), "b")),
    ("x is not None", ("comparison", "x", ("comp_op", "is", "not"), "None")),
    ("a | b ^ c & d << e",
     ("expr", "a", "|",
      ("xor_expr", "b", "^", ("and_expr", "c", "&", ("shift_expr", "d", "<<", "e"))))),
    ("a + b * - c ** 2",
     ("arith_expr", "a", "+", ("term", "b", "*", ("factor", "-", ("power", "c", "**", "2"))))),
    ("a @ b", ("term", "a", "@", "b")),
    ("a . b ( c ) ** 2",
     ("power", ("atom_expr", "a", ("trailer", ".", "b"), ("trailer", "(", "c", ")")), "**", "2")),
    ("a ** b ** c", ("power", "a", "**", ("power", "b", "**", "c"))),
    ("f ( a ) ( b )", ("atom_expr", "f", ("trailer", "(", "a", ")"), ("trailer", "(", "b", ")"))),
    ("f ( a , * b , ** c , )",
     call("f", ("arglist", "a", ",", ("argument", "*", "b"), ",", ("argument", "**", "c"), ","))),
    ("f ( n := 1 )", call("f", ("argument", "n", ":=", "1"))),
    ("f ( x for x in y )", call("f", ("argument", "x", ("sync_comp_for", "for", "x", "in", "y")))),
    ("a [ 1 : 2 , : : 3 ]",
     ("atom_expr", "a", ("trailer", "[", ("subscriptlist", ("subscript", "1", ":", "2"), ",",
                                         ("subscript", ":", ("sliceop", ":", "3"))), "]"))),
    ("a [ i , j ]", ("atom_expr", "a", ("trailer", "[", ("subscriptlist", "i", ",", "j"), "]"))),
    ("( )", ("atom", "(", ")")),
    ("( a )", ("atom", "(", "a", ")")),
    ("( a , )", ("atom", "(", ("testlist_comp", "a", ","), ")")),
    ("[ a , b ]", ("atom", "[", ("testlist_comp", "a", ",", "b"), "]")),
    ("[ * a , b ]", ("atom", "[", ("testlist_comp", ("star_expr", "*", "a"), ",", "b"), "]")),
    ("( yield x )", ("atom", "(", ("yield_expr", "yield", "x"), ")")),
    ("[ x for x in y if z ]",
     ("atom", "[", ("testlist_comp", "x",
                    ("sync_comp_for", "for", "x", "in", "y", ("comp_if", "if", "z"))), "]")),
    ("[ x for a , b in p for x in a ]",
     ("atom", "[", ("testlist_comp", "x",
                    ("sync_comp_for", "for", ("exprlist", "a", ",", "b"), "in", "p",
                     ("sync_comp_for", "for", "x", "in", "a"))), "]")),
    ("{ }", ("atom", "{", "}")),
    ("{ 1 }", ("atom", "{", "1", "}")),
    ("{ 1 , * a }", ("atom", "{", ("dictorsetmaker", "1", ",", ("star_expr", "*", "a")), "}")),
    ("{ 'a' : 1 , ** b , }",
     ("atom", "{", ("dictorsetmaker", "'a'", ":", "1", ",", "**", "b", ","), "}")),
    ("{ k : v for k in y }",
     ("atom", "{", ("dictorsetmaker", "k", ":", "v", ("sync_comp_for", "for", "k", "in", "y")),
      "}")),
    ("'a' 'b'", ("atom", "'a'", "'b'")),
    ("...", "..."),
    ("x [ ... ]", ("atom_expr", "x", ("trailer", "[", "...", "]"))),
]


@pytest.mark.parametrize("toks, tree", CASES_38)
def test_grammar_38_statements(grammars, toks, tree):
    assert parse(grammars["3.8"], toks) == tree


# With async and await fed as their keyword tokens (ASYNC, AWAIT).
ASYNC_CASES_38 = [
    ("async def f ( ) : await x",
     ("async_stmt", "async", ("funcdef", "def", "f", ("parameters", "(", ")"), ":",
                              ("simple_stmt", ("atom_expr", "await", "x"), "\n")))),
    ("async for x in y : pass", ("async_stmt", "async", ("for_stmt", "for", "x", "in", "y", ":",
                                                          PASS))),
    ("async with a : pass", ("async_stmt", "async", ("with_stmt", "with", "a", ":", PASS))),
    ("@ d NL async def function ( ) : pass",
     ("decorated", ("decorator", "@", "d", "\n"),
      ("async_funcdef", "async", ("funcdef", "def", "function", ("parameters", "(", ")"), ":",
                                  PASS)))),
    ("await g ( ) ** 2", ("power", ("atom_expr", "await", "g", ("trailer", "(", ")")), "**", "2")),
    ("[ x async for x in y ]",
     ("atom", "[", ("testlist_comp", "x",
                    ("comp_for", "async", ("sync_comp_for", "for", "x", "in", "y"))), "]")),
]


@pytest.mark.parametrize("toks, tree", ASYNC_CASES_38)
def test_grammar_38_async_forms(grammars, toks, tree):
    assert parse(grammars["3.8"], toks, async_keywords=True) == tree


@pytest.mark.parametrize("toks", [
    "x = = 1", "def f ( ** k , a ) : pass", "def f ( a , / , / ) : pass", "lambda x y : x",
    "print x", "x = 1 if y", "f ( a ) = 1 = = 2", "import", "from x import a . b", "a . 1",
    "await x", "[ x for x in ]", "x <> y <<",
    # A token that ends the inner symbols of a chain and meets one that cannot end.
    "x = a if b )", "f ( a + b * ]", "x = not - a . b and",
])
def test_grammar_38_rejects(grammars, toks):
    with pytest.raises(llparse.ParseError):
        parse(grammars["3.8"], toks)


# ---------------------------------------------------------------------------
# The 2.7 grammar.

CASES_27 = [
    ("print", "print"),
    ("print x , y ,", ("print_stmt", "print", "x", ",", "y", ",")),
    ("print >> f , x", ("print_stmt", "print", ">>", "f", ",", "x")),
    ("print ( x )", ("print_stmt", "print", ("atom", "(", "x", ")"))),
    ("exec code in ns", ("exec_stmt", "exec", "code", "in", "ns")),
    ("x = a <> b", ("expr_stmt", "x", "=", ("comparison", "a", "<>", "b"))),
    ("raise E , 'm' , tb", ("raise_stmt", "raise", "E", ",", "'m'", ",", "tb")),
    ("return a , b", ("return_stmt", "return", ("testlist", "a", ",", "b"))),
    ("yield x", ("yield_expr", "yield", "x")),
    ("a , b = c", ("expr_stmt", ("testlist", "a", ",", "b"), "=", "c")),
    ("from . import x", ("import_from", "from", ".", "import", "x")),
    ("from . . . import y", ("import_from", "from", ".", ".", ".", "import", "y")),
    ("def f ( a , ( b , c ) , * args , ** kw ) : pass",
     ("funcdef", "def", "f",
      ("parameters", "(",
       ("varargslist", "a", ",", ("fpdef", "(", ("fplist", "b", ",", "c"), ")"), ",", "*", "args",
        ",", "**", "kw"), ")"), ":", PASS)),
    ("def f ( ( a ) , b = 1 ) : pass",
     ("funcdef", "def", "f",
      ("parameters", "(", ("varargslist", ("fpdef", "(", "a", ")"), ",", "b", "=", "1"), ")"),
      ":", PASS)),
    ("lambda ( a , b ) : a", ("lambdef", "lambda", ("fpdef", "(", ("fplist", "a", ",", "b"), ")"),
                              ":", "a")),
    ("try : pass NL except ValueError , e : pass",
     ("try_stmt", "try", ":", PASS, ("except_clause", "except", "ValueError", ",", "e"), ":",
      PASS)),
    ("class A ( B , C ) : pass",
     ("classdef", "class", "A", "(", ("testlist", "B", ",", "C"), ")", ":", PASS)),
    ("class A ( B ) : pass", ("classdef", "class", "A", "(", "B", ")", ":", PASS)),
    ("a . b ( c ) ** 2",
     ("power", "a", ("trailer", ".", "b"), ("trailer", "(", "c", ")"), "**", "2")),
    ("a . b", ("power", "a", ("trailer", ".", "b"))),
    ("f ( * a )", ("power", "f", ("trailer", "(", ("arglist", "*", "a"), ")"))),
    ("f ( a , k = 1 , * b , ** c )",
     ("power", "f", ("trailer", "(", ("arglist", "a", ",", ("argument", "k", "=", "1"), ",", "*",
                                      "b", ",", "**", "c"), ")"))),
    ("[ a , b ]", ("atom", "[", ("listmaker", "a", ",", "b"), "]")),
    ("[ x for x in a , b if c ]",
     ("atom", "[", ("listmaker", "x",
                    ("list_for", "for", "x", "in", ("testlist_safe", "a", ",", "b"),
                     ("list_if", "if", "c"))), "]")),
    ("( x for x in y )",
     ("atom", "(", ("testlist_comp", "x", ("comp_for", "for", "x", "in", "y")), ")")),
    ("` x `", ("atom", "`", "x", "`")),
    ("x [ . . . ]", ("power", "x", ("trailer", "[", ("subscript", ".", ".", "."), "]"))),
    ("{ k : v for k in y }",
     ("atom", "{", ("dictorsetmaker", "k", ":", "v", ("comp_for", "for", "k", "in", "y")), "}")),
    ("with a as b , c : pass",
     ("with_stmt", "with", ("with_item", "a", "as", "b"), ",", "c", ":", PASS)),
]


@pytest.mark.parametrize("toks, tree", CASES_27)
def test_grammar_27_statements(grammars, toks, tree):
    assert parse(grammars["2.7"], toks) == tree


@pytest.mark.parametrize("toks", [
    "nonlocal x", "x : int = 1", "* a , b = c", "def f ( a ) -> int : pass", "x = ...",
    "f ( * a , b = 1 , )", "async def f ( ) : pass", "print >> f ,",
])
def test_grammar_27_rejects(grammars, toks):
    with pytest.raises(llparse.ParseError):
        parse(grammars["2.7"], toks)


@pytest.mark.parametrize("version", ["3.8", "2.7"])
def test_comment_only_line_is_its_line_feed(grammars, version):
    g = grammars[version]
    assert feed(llparse.CreateParser(g, Recorder()), g, []) == ("file_input", "\n", None)


# ---------------------------------------------------------------------------
# The parser: single-child promotion, contexts, the raw nodes of the base converter.

def test_without_promotion_every_rule_makes_a_node(grammars):
    g = grammars["3.8"]
    root = feed(llparse.CreateParser(g, Recorder(promoted=False), promotesinglechild=False), g, "x")
    chain = []
    node = root
    while isinstance(node, tuple):
        chain.append(node[0])
        node = node[1]
    assert node == "x"
    assert chain == ["file_input", "stmt", "simple_stmt", "small_stmt", "expr_stmt",
                     "testlist_star_expr", "test", "or_test", "and_test", "not_test",
                     "comparison", "expr", "xor_expr", "and_expr", "shift_expr", "arith_expr",
                     "term", "factor", "power", "atom_expr", "atom"]


def test_base_converter_gives_raw_nodes_with_contexts(grammars):
    g = grammars["3.8"]
    root = feed(llparse.CreateParser(g, llparse.NodeConverter()), g, "f ( x )")
    n = g.symbol2number
    trailer = (n["trailer"], None, 1, [(7, "(", 1, None), (NAME, "x", 2, None), (8, ")", 3, None)])
    assert root == (n["file_input"], None, None, [
        (n["simple_stmt"], None, 0, [
            (n["atom_expr"], None, 0, [(NAME, "f", 0, None), trailer]),
            (NEWLINE, "\n", 4, None)]),
        (ENDMARKER, None, 4, None)])


def test_converter_results_are_kept_whatever_they_are(grammars):
    class Count(llparse.NodeConverter):
        def convert(self, grammar, type, value, context, children):
            return None if children is None else len(children)

    g = grammars["3.8"]
    # file_input holds the simple_stmt's count (the statement leaf and the line feed)
    # and the end marker's None.
    assert feed(llparse.CreateParser(g, Count()), g, "x = 1") == 2


@pytest.mark.parametrize("toks, bad_index, value", [
    ("x = = 1", 2, "="),
    ("( a", 2, "\n"),
    ("def ( ) : pass", 1, "("),
    ("x y", 1, "y"),
])
def test_parse_error_context_is_the_failing_token_index(grammars, toks, bad_index, value):
    with pytest.raises(llparse.ParseError) as info:
        parse(grammars["3.8"], toks)
    err = info.value
    assert (err.msg, err.value, err.context) == ("bad input", value, bad_index)
    assert err.type == qg.GetTokenType(value)
    assert str(err) == f"bad input: type={err.type!r}, value={value!r}, context={bad_index!r}"


@pytest.fixture
def parser38(grammars):
    g = grammars["3.8"]
    p = llparse.CreateParser(g, Recorder())
    p.setup()
    return p


def test_token_without_terminal_is_a_bad_token(parser38):
    with pytest.raises(llparse.ParseError) as info:
        parser38.addtoken(COMMENT, "# c", 5)
    assert (info.value.msg, info.value.type, info.value.context) == ("bad token", COMMENT, 5)


def test_token_after_the_end_is_too_much_input(parser38):
    for t, v in [(NAME, "x"), (NEWLINE, "\n"), (ENDMARKER, None)]:
        parser38.addtoken(t, v, 0)
    with pytest.raises(llparse.ParseError, match="too much input"):
        parser38.addtoken(NAME, "y", 3)
    assert parser38.result() == ("file_input", ("simple_stmt", "x", "\n"), None)


def test_parser_is_reused_after_errors(grammars):
    g = grammars["3.8"]
    p = llparse.CreateParser(g, Recorder())
    with pytest.raises(llparse.ParseError):
        feed(p, g, "x = = 1")
    assert p.result() is None
    assert parse(g, "y") == "y"
    assert feed(p, g, "z") == ("file_input", ("simple_stmt", "z", "\n"), None)


@pytest.mark.parametrize("call, exc, match", [
    (lambda p: p.addtoken(NAME, "x", 0), RuntimeError, "setup"),
    (lambda p: p.setup(9999), ValueError, "9999"),
    (lambda p: p.setup(255), ValueError, "255"),
    (lambda p: p.setup("file_input"), TypeError, "start must be int"),
    (lambda p: p.addtoken("NAME", "x", 0), TypeError, "type must be int"),
    (lambda p: p.addtoken(NAME, "x"), TypeError, "addtoken"),
])
def test_parser_misuse(grammars, call, exc, match):
    p = llparse.CreateParser(grammars["3.8"], Recorder())
    with pytest.raises(exc, match=match):
        call(p)


def test_setup_at_another_start_symbol(grammars):
    g = grammars["3.8"]
    p = llparse.CreateParser(g, Recorder())
    p.setup(g.symbol2number["eval_input"])
    for i, (t, v) in enumerate([(NAME, "a"), (12, ","), (NAME, "b"), (ENDMARKER, None)]):
        done = p.addtoken(t, v, i)
    assert done and p.result() == ("eval_input", ("testlist", "a", ",", "b"), None)


def test_keyword_names_only_match_as_keywords(parser38):
    # 'if' fed as a name is the keyword, which cannot start an expression statement.
    with pytest.raises(llparse.ParseError):
        for t, v in [(NAME, "x"), (qg.kTokenId_DOT, "."), (NAME, "if")]:
            parser38.addtoken(t, v, 0)


class Text(str):
    """A str of a subclass, which the parser compares as str does."""


KEYWORD_GRAMMAR = "r: (w | NAME)* NEWLINE\nw: 'if' | 'in' | 'is' | 'or' | 'not' | 'lambda' | 'ab'\n"


# A grammar may quote a keyword that goes on past ASCII.
WIDE_KEYWORD_GRAMMAR = "r: (w | NAME)* NEWLINE\nw: 'ab' | 'a\u00e9'\n"


@pytest.mark.parametrize("grammar, text, keyword", [
    *((KEYWORD_GRAMMAR, text, keyword) for text, keyword in [
        ("if", True), ("in", True), ("lambda", True), ("ab", True), (Text("is"), True),
        ("i", False), ("iff", False), ("fi", False), ("id", False), ("IF", False),
        ("ba", False), ("lambd", False), ("lambdas", False), ("\u00efn", False), ("", False),
        (Text("iff"), False)]),
    (WIDE_KEYWORD_GRAMMAR, "a\u00e9", True), (WIDE_KEYWORD_GRAMMAR, "ab", True),
    (WIDE_KEYWORD_GRAMMAR, "a\u00e8", False), (WIDE_KEYWORD_GRAMMAR, "ae", False),
])
def test_a_name_is_a_keyword_by_its_whole_text(write_grammar, grammar, text, keyword):
    g = generate(write_grammar(grammar)).make_grammar()
    p = llparse.CreateParser(g, Recorder(promoted=False), promotesinglechild=False)
    p.setup()
    assert not p.addtoken(NAME, text, 0)
    assert p.addtoken(NEWLINE, "\n", 1)
    assert p.result() == ("r", ("w", text) if keyword else text, "\n")


@pytest.mark.parametrize("args, exc, match", [
    (lambda g: (g, object()), TypeError, "Cannot convert object to NodeConverter"),
    (lambda g: ({}, llparse.NodeConverter()), TypeError, "grammar"),
    (lambda g: (g,), TypeError, "CreateParser"),
])
def test_create_parser_checks_its_arguments(grammars, args, exc, match):
    with pytest.raises(exc, match=match):
        llparse.CreateParser(*args(grammars["3.8"]))


# ---------------------------------------------------------------------------
# Converters written in Python are reached through the method table.

def test_converter_error_propagates_and_ends_the_parse(grammars):
    class Failing(llparse.NodeConverter):
        def convert(self, grammar, type, value, context, children):
            if value == "boom":
                raise KeyError(value)
            return super().convert(grammar, type, value, context, children)

    g = grammars["3.8"]
    p = llparse.CreateParser(g, Failing())
    p.setup()
    with pytest.raises(KeyError):
        p.addtoken(NAME, "boom", 0)
    with pytest.raises(RuntimeError, match="setup"):
        p.addtoken(NAME, "x", 1)
    root = feed(p, g, "x")  # super().convert gives the raw nodes
    assert root[0] == g.start and root[3][0][3][0] == (NAME, "x", 0, None)


def test_converter_subclass_without_override_gives_raw_nodes(grammars):
    class Plain(llparse.NodeConverter):
        pass

    g = grammars["3.8"]
    assert feed(llparse.CreateParser(g, Plain()), g, "x")[3][0][3][0] == (NAME, "x", 0, None)


@pytest.mark.parametrize("reentry", [
    lambda p: p.setup(),
    lambda p: p.addtoken(NAME, "y", 0),
])
def test_converter_cannot_call_back_into_its_parser(grammars, reentry):
    class Reentrant(llparse.NodeConverter):
        def convert(self, grammar, type, value, context, children):
            reentry(self.parser)

    g = grammars["3.8"]
    conv = Reentrant()
    conv.parser = llparse.CreateParser(g, conv)
    conv.parser.setup()
    with pytest.raises(RuntimeError, match="converting a node"):
        conv.parser.addtoken(NAME, "x", 0)


def test_converter_may_drop_the_last_reference_to_its_parser(grammars):
    class Dropping(llparse.NodeConverter):
        def convert(self, grammar, type, value, context, children):
            self.parser = None
            return value

    g = grammars["3.8"]
    gc.collect()  # earlier tests' cycles holding the grammar would go mid-test
    before = sys.getrefcount(g)
    conv = Dropping()
    conv.parser = llparse.CreateParser(g, conv)
    conv.parser.setup()
    conv.parser.addtoken(NAME, "x", 0)
    assert conv.parser is None and sys.getrefcount(g) == before  # the parser is gone


@pytest.mark.parametrize("use", ["keep", "clear", "grow", "collect"])
def test_children_lists_are_the_converters_to_keep_or_change(grammars, use):
    # A list the converter keeps stays as it was given, whatever lists the parser hands
    # out after; one it changes or drops leaves the later nodes' children whole.
    class Using(llparse.NodeConverter):
        def __init__(self, use):
            self.use = use
            self.kept = []

        def convert(self, grammar, type, value, context, children):
            if children is None:
                return (value, context)
            node = (type, context, tuple(children))
            if self.use == "keep":
                self.kept.append((children, list(children)))
            elif self.use == "clear":
                children.clear()
            elif self.use == "grow":
                children.extend(children)
            elif self.use == "collect":
                gc.collect()
            return node

    g = grammars["3.8"]
    toks = "x = [ f ( a , b ) , { c : d } , ( e , ) ] + y [ 1 : 2 , :: 3 ]"
    expected = feed(llparse.CreateParser(g, Using(None)), g, toks)
    conv = Using(use)
    parser = llparse.CreateParser(g, conv)
    for _ in range(3):
        assert feed(parser, g, toks) == expected
    assert all(given == copy for given, copy in conv.kept)


def test_parser_and_converter_cycle_is_collected(grammars):
    class Owner(llparse.NodeConverter):
        pass

    conv = Owner()
    conv.parser = llparse.CreateParser(grammars["3.8"], conv)
    conv.parser.setup()
    conv.parser.addtoken(NAME, "x", 0)  # the parse holds objects in its open frames
    gone = weakref.ref(conv)
    del conv
    gc.collect()
    assert gone() is None


class Context:
    """A token's context that only the parser holds once fed."""

    def __init__(self, index):
        self.index = index


@pytest.mark.parametrize("toks, promote, end", [
    ("f ( x ) + y", True, "complete"),
    ("f ( x ) + y", False, "complete"),
    ("x = [ a , b", True, "setup again"),
    ("x = [ a , b", False, "parser dropped"),
    ("x = = 1", True, "error"),
])
def test_contexts_live_while_their_symbols_are_open_and_no_longer(grammars, toks, promote, end):
    # The symbols one token begins share one context: each node gets the context of the
    # token that began it, alive though the caller let it go, and none outlives the parse.
    g = grammars["3.8"]
    seen = []

    class Checking(llparse.NodeConverter):
        def convert(self, grammar, type, value, context, children):
            if children is None:
                assert isinstance(context, Context)
            else:  # the start symbol's is None
                seen.append((grammar.number2symbol[type], getattr(context, "index", None)))
            return value if children is None else type

    parser = llparse.CreateParser(g, Checking(), promotesinglechild=promote)
    toks = [(token_type(t, False), t) for t in toks.split()]
    if end == "complete":
        toks += [(NEWLINE, "\n"), (ENDMARKER, None)]
    refs = []
    parser.setup(g.symbol2number["file_input"])
    for i, (type, text) in enumerate(toks):
        context = Context(i)
        refs.append(weakref.ref(context))
        try:
            parser.addtoken(type, text, context)
        except llparse.ParseError:
            assert end == "error"
            break
        finally:
            del context
    if end == "setup again":
        parser.setup()
    elif end == "parser dropped":
        del parser
    gc.collect()
    assert [r() for r in refs] == [None] * len(refs)
    if end == "complete":
        # The call's trailer begins at "(", the sum and the line's statement at "f".
        assert ("trailer", 1) in seen and ("arith_expr", 0) in seen
        assert ("simple_stmt", 0) in seen and seen[-1] == ("file_input", None)


@pytest.mark.parametrize("promote", [True, False])
@pytest.mark.parametrize("toks", [
    "x", "f ( x ) + y", "a . b [ c ] * d + e", "x = - y ** 2", "not a or b and c",
    "x = [ a for a in b if - a ] , { k : v }", "lambda a , * b : ( a , b )",
    "del a . b , c [ 1 : 2 ]", "@ d NL def f ( a = 1 ) -> int : pass",
])
def test_every_symbol_has_the_context_of_its_first_token(grammars, toks, promote):
    # The symbols one token enters end one by one, some making nodes before the next
    # one out goes on: each node's context is the index of the token it began with.
    g = grammars["3.8"]
    symbols = []

    class First(llparse.NodeConverter):
        def convert(self, grammar, type, value, context, children):
            if children is None:
                return context
            first = children[0]
            if grammar.number2symbol[type] != "file_input":
                assert context == first, (grammar.number2symbol[type], context, first)
            symbols.append(grammar.number2symbol[type])
            return first

    parser = llparse.CreateParser(g, First(), promotesinglechild=promote)
    assert feed(parser, g, toks) == 0 and symbols[-1] == "file_input"
    # A parser taken again, its stacks' storage kept, ends the same symbols.
    first_parse = list(symbols)
    symbols.clear()
    feed(parser, g, toks)
    assert symbols == first_parse


def test_base_convert_method(grammars):
    conv = llparse.NodeConverter()
    assert conv.convert(None, 300, None, 7, [1, 2]) == (300, None, 7, [1, 2])
    with pytest.raises(TypeError):
        conv.convert(None, "x", None, 7, None)
    with pytest.raises(TypeError):
        llparse.NodeConverter(1)


# ---------------------------------------------------------------------------
# The C level: the layouts and method tables other modules import.

def test_c_level_parser_and_converter_tables(grammars):
    g = grammars["3.8"]
    toks = [(NAME, "x", 0), (22, "=", 1), (NUMBER, "1", 2), (NEWLINE, "\n", 3),
            (ENDMARKER, None, 3)]
    # A converter class derived at the C level replaces convert in its own table.
    assert probe.feed(llparse.CreateParser(g, probe.TextConverter()), None, toks) == (
        (("x", "=", "1"), "\n"), None)
    # A Python converter is found through the base's table entry.
    assert probe.feed(llparse.CreateParser(g, Recorder()), g.start, toks) == (
        "file_input", ("simple_stmt", ("expr_stmt", "x", "=", "1"), "\n"), None)
    assert probe.convert(Recorder(), g, NAME, "x", 0, None) == "x"
    assert probe.convert(llparse.NodeConverter(), g, 300, None, 0, [1, 2]) == (300, None, 0, [1, 2])


def test_c_level_parse_error(grammars):
    p = llparse.CreateParser(grammars["3.8"], Recorder())
    with pytest.raises(llparse.ParseError) as info:
        probe.feed(p, None, [(NAME, "x", 0), (NAME, "y", 1)])
    assert info.value.context == 1


# ---------------------------------------------------------------------------
# Grammar generation: the notation and its errors.

def test_notation_comments_continuations_and_repetition(write_grammar):
    path = write_grammar(
        "# leading comment\n"
        "start: item+ NEWLINE   # trailing comment\n"
        "\n"
        "item: NAME ['=' NUMBER]\n"
        "    | '(' item*\n"
        "      # comment inside a continued rule\n"
        "      ')'\n"
        "      | STRING (',' STRING)*\n")
    g = generate(path).make_grammar()
    assert g.symbol2number == {"start": 256, "item": 257}
    p = llparse.CreateParser(g, Recorder())
    p.setup()
    toks = [(NAME, "a", 0), (7, "(", 1), (NAME, "b", 2), (22, "=", 3), (NUMBER, "1", 4),
            (8, ")", 5), (3, "'s'", 6), (12, ",", 7), (3, "'t'", 8), (NEWLINE, "\n", 9)]
    for t, v, i in toks:
        done = p.addtoken(t, v, i)
    assert done
    assert p.result() == ("start", "a", ("item", "(", ("item", "b", "=", "1"), ")"),
                          ("item", "'s'", ",", "'t'"), "\n")


@pytest.mark.parametrize("toks, tree", [
    ([(NAME, "a")], ("r", "a", "\n")),
    ([(NAME, "a"), (22, "="), (NAME, "b")], ("r", "a", "=", "b", "\n")),
    ([(NAME, "a"), (7, "("), (8, ")")], ("r", "a", "(", ")", "\n")),
])
def test_alternatives_may_share_a_prefix(write_grammar, toks, tree):
    g = generate(write_grammar("r: (NAME '=' NAME | NAME '(' ')' | NAME) NEWLINE\n")).make_grammar()
    p = llparse.CreateParser(g, Recorder())
    p.setup()
    for i, (t, v) in enumerate(toks):
        assert not p.addtoken(t, v, i)
    assert p.addtoken(NEWLINE, "\n", len(toks))
    assert p.result() == tree


# One token enters the chain a, b, c, d at once; a later token ends the symbols of that
# chain from the inside out until one takes it, or refuses it where `b` cannot end.
CHAIN_GRAMMAR = ("r: a NEWLINE\n"
                 "a: b ['+' a]\n"
                 "b: c '~' | NUMBER\n"
                 "c: d ['*' c]\n"
                 "d: NAME | '(' a ')'\n")


@pytest.mark.parametrize("texts, tree", [
    ("x ~", ("r", ("b", "x", "~"), "\n")),
    ("1", ("r", "1", "\n")),
    ("1 + 2", ("r", ("a", "1", "+", "2"), "\n")),
    ("x * y ~", ("r", ("b", ("c", "x", "*", "y"), "~"), "\n")),
    ("x * y ~ + 1", ("r", ("a", ("b", ("c", "x", "*", "y"), "~"), "+", "1"), "\n")),
    ("( 1 + 2 ) ~", ("r", ("b", ("d", "(", ("a", "1", "+", "2"), ")"), "~"), "\n")),
    ("( x ~ ) * y ~", ("r", ("b", ("c", ("d", "(", ("b", "x", "~"), ")"), "*", "y"), "~"),
                       "\n")),
    ("x", None),
    ("x * y", None),
    ("x + 1", None),
    ("( x ) ~", None),
    ("1 ~", None),
])
def test_a_token_ends_a_chain_of_symbols_up_to_the_one_that_takes_or_refuses_it(
        write_grammar, texts, tree):
    g = generate(write_grammar(CHAIN_GRAMMAR)).make_grammar()
    toks = [(NUMBER if v.isdigit() else OPERATORS.get(v, NAME), v) for v in texts.split()]
    toks.append((NEWLINE, "\n"))
    p = llparse.CreateParser(g, Recorder())
    p.setup()
    if tree is None:
        with pytest.raises(llparse.ParseError):
            for i, (t, v) in enumerate(toks):
                p.addtoken(t, v, i)
        return
    for i, (t, v) in enumerate(toks):
        done = p.addtoken(t, v, i)
    assert done
    assert p.result() == tree


def long_chain_grammar(length, open_at):
    """r over a chain c0 ... c<length> that one NAME enters whole, where only
    c<open_at> takes a '~' after its child."""
    rules = ["r: c0 NEWLINE\n"]
    for i in range(length):
        rules.append(f"c{i}: c{i + 1}" + (" ['~' NAME]" if i == open_at else "") + "\n")
    rules.append(f"c{length}: NAME\n")
    return "".join(rules)


# The symbols a token ends and the one it leaves open may lie far apart in a long chain.
@pytest.mark.parametrize("length, open_at", [(70, 0), (100, 10), (100, 95), (200, 130),
                                             (200, 199)])
def test_a_token_ends_a_long_chain_up_to_the_one_that_takes_it(write_grammar, length,
                                                                open_at):
    g = generate(write_grammar(long_chain_grammar(length, open_at))).make_grammar()
    p = llparse.CreateParser(g, Recorder())
    p.setup()
    toks = [(NAME, "x"), (OPERATORS["~"], "~"), (NAME, "y"), (NEWLINE, "\n")]
    for i, (t, v) in enumerate(toks):
        done = p.addtoken(t, v, i)
    assert done
    assert p.result() == ("r", (f"c{open_at}", "x", "~", "y"), "\n")


@pytest.mark.parametrize("length", [70, 200])
def test_a_token_no_symbol_of_a_long_chain_takes_is_refused(write_grammar, length):
    g = generate(write_grammar(long_chain_grammar(length, length // 2))).make_grammar()
    p = llparse.CreateParser(g, Recorder())
    p.setup()
    p.addtoken(NAME, "x", 0)
    with pytest.raises(llparse.ParseError) as info:
        p.addtoken(NAME, "y", 1)
    assert info.value.context == 1


@pytest.mark.parametrize("text, match", [
    ("r: a | b\na: NAME\nb: NAME NUMBER\n",
     r"rule 'r' is ambiguous: NAME can begin both 'a' and 'b'"),
    ("r: NAME [NAME] a\na: NAME\n", r"rule 'r' is ambiguous: NAME can begin both NAME and 'a'"),
    ("r: r '+' NAME | NAME\n", r"rule 'r' is left-recursive"),
    ("r: a NAME\na: b\nb: r | NUMBER\n", r"rule 'r' is left-recursive .*through 'b'"),
    ("r: [NAME]\n", r"rule 'r' can match no tokens"),
    ("r: NAME*\n", r"rule 'r' can match no tokens"),
    ("r: foo\n", r":1: rule 'r' names 'foo', which is neither a rule nor a token"),
    ("r: NAME\ns: '$'\n", r":2: rule 's' uses the operator '\$'"),
    ("r: NAME\nr: NUMBER\n", r":2: rule 'r' is defined twice \(first on line 1\)"),
    ("r NAME\n", r":1: expected ':' after the rule name, found 'NAME'"),
    ("r: (NAME\n", r"expected '\)', found the end of the file"),
    ("r: NAME)\n", r":1: expected the end of the rule, found '\)'"),
    ("r: NAME |\ns: NAME\n", r":1: expected an item, found the end of the rule"),
    ("r: 'if\n", r":1: unterminated quoted item"),
    ("r: ''\n", r"empty quoted item"),
    ("r: NAME $\n", r"unexpected character '\$'"),
    ("# only a comment\n", r"defines no rules"),
    ("r: " + "(" * 1001 + "NAME" + ")" * 1001 + "\n", r":1: brackets nested too deeply"),
    ("".join(f"r{i}: r{i + 1} NAME\n" for i in range(1001)) + "r1001: NUMBER\n",
     r"begins a chain of more than 1000 rules"),
])
def test_grammar_errors(write_grammar, text, match):
    with pytest.raises(llparse.GrammarError, match=match):
        generate(write_grammar(text))


def test_long_rules_and_deep_nesting_within_the_limits(write_grammar):
    text = ("r: " + "[NAME] " * 3000 + "(" * 900 + "NUMBER" + ")" * 900 + "\n" +
            "".join(f"s{i}: s{i + 1}\n" for i in range(900)) + "s900: NAME\n")
    g = generate(write_grammar(text)).make_grammar()
    p = llparse.CreateParser(g, Recorder())
    p.setup()
    for i in range(5):
        p.addtoken(NAME, "n", i)
    assert p.addtoken(NUMBER, "1", 5)
    assert p.result() == ("r", "n", "n", "n", "n", "n", "1")


def test_generators_alive_together_each_get_their_own_grammar(tmp_path):
    # A generator is made while the one before it is alive: the same text and token
    # maps again, the text rewritten at the same path, other token maps, and a text that
    # fails under another path.
    path, other = tmp_path / "g", tmp_path / "h"
    moved = max(TOKEN_NAMES) + 1  # NUMBER under a number no token has
    renumbered = {n: name for n, name in TOKEN_NAMES.items() if n != NUMBER}
    renumbered[moved] = "NUMBER"
    kept = []

    def grammar(text, where=path, names=TOKEN_NAMES):
        where.write_text(text)
        kept.append(llparse.ParserGenerator(str(where), tok_number2name=names,
                                            op_text2number=OPERATORS))
        g = kept[-1].make_grammar()
        return g.symbol2number, g.tokens, g.keywords

    first = grammar("r: NAME NUMBER 'if'\n")
    assert first == ({"r": 256}, {NAME, NUMBER}, {"if"})
    assert grammar("r: NAME NUMBER 'if'\n", other) == first
    assert grammar("s: NUMBER\nr: s 'else'\n") == ({"s": 256, "r": 257}, {NUMBER, NAME},
                                                  {"else"})
    assert grammar("r: NAME NUMBER 'if'\n", names=renumbered) == (
        {"r": 256}, {NAME, moved}, {"if"})
    with pytest.raises(llparse.GrammarError, match=r"^%s:1: rule 'r' names 'foo'" % other):
        grammar("r: foo\n", other)
    assert grammar("r: NAME NUMBER 'if'\n") == first


def test_keyword_needs_a_name_token(write_grammar):
    with pytest.raises(llparse.GrammarError, match="no NAME token"):
        llparse.ParserGenerator(write_grammar("r: 'if'\n"), tok_number2name={2: "NUMBER"},
                                op_text2number={})


@pytest.mark.parametrize("kwargs, exc, match", [
    ({"tok_number2name": [], "op_text2number": {}}, TypeError, "tok_number2name must be a dict"),
    ({"tok_number2name": {}, "op_text2number": None}, TypeError, "op_text2number must be a dict"),
    ({"tok_number2name": {"1": "NAME"}, "op_text2number": {}}, TypeError, "must be int"),
    ({"tok_number2name": {1: 1}, "op_text2number": {}}, TypeError, "must be str"),
    ({"tok_number2name": {256: "X"}, "op_text2number": {}}, ValueError, "256 is outside"),
    ({"tok_number2name": {}, "op_text2number": {"+": -1}}, ValueError, "-1 is outside"),
    ({"tok_number2name": {}}, TypeError, "op_text2number"),
])
def test_generator_checks_its_maps(write_grammar, kwargs, exc, match):
    with pytest.raises(exc, match=match):
        llparse.ParserGenerator(write_grammar("r: NAME\n"), **kwargs)


def test_missing_grammar_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        generate(str(tmp_path / "missing"))


def test_parse_error_is_an_exception_with_its_four_arguments():
    err = llparse.ParseError("syntax error", None, None, 4)
    assert isinstance(err, Exception) and err.args == ("syntax error", None, None, 4)
    assert (err.msg, err.type, err.value, err.context) == ("syntax error", None, None, 4)
    with pytest.raises(TypeError):
        llparse.ParseError("syntax error")


# ---------------------------------------------------------------------------
# The stand-ins around the parser.

def test_config_resolves_installation_files():
    path = config.GetZirkFilename("resources/pgen-grammars/Python-Grammar-2.7")
    assert os.path.isabs(path) and os.path.isfile(path)
    assert path == os.path.join(os.path.dirname(config.__file__), "resources", "pgen-grammars",
                                "Python-Grammar-2.7")


@pytest.mark.parametrize("text, token", [
    ("->", qg.kTokenId_RARROW), ("...", qg.kTokenId_ELLIPSIS), (":=", qg.kTokenId_COLONEQUAL),
    ("@=", qg.kTokenId_AT), ("<>", qg.kTokenId_NOTEQUAL), ("!=", qg.kTokenId_NOTEQUAL),
    ("**=", qg.kTokenId_DOUBLESTAREQUAL), ("`", qg.kTokenId_BACKQUOTE),
])
def test_operator_table_uses_the_tokenizer_numbers(text, token):
    assert pgen.grammar.opmap[text] == token


def test_operator_table_covers_every_operator_the_grammars_quote():
    quoted = set()
    for path in GRAMMAR_FILES.values():
        with open(path) as f:
            for line in f:
                line = line.split("#", 1)[0]
                quoted.update(t for t in line.split("'")[1::2] if not t[0].isalpha())
    assert quoted <= set(pgen.grammar.opmap)
