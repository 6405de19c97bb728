"""pysource.treeprobe's parser driver and analyzer front end: parser construction and
the node-class table, token feeding and header completion, the node factory seen
through the trees it makes, syntax-error records and AnalyzeSingleLogical."""
import gc
import io
import keyword

import pytest

import _treeprobe_probe as probe
from external.lib2to3.pgen2 import grammar as pgen_grammar
from parsetools import stmtline as stmttok
from pysource import _quickget as qg
from pysource import llparse
from pysource import stmtline as sl
from pysource import treeprobe as tp

import stdlibfiles

VERSION = (3, 12, 0)


@pytest.fixture(scope="module")
def analyzer():
    return tp.CPGenAnalyzerImpl(VERSION)


@pytest.fixture(scope="module")
def parser():
    return tp.CPGenParserImpl(VERSION)


def logical(src):
    lines = sl.LogicalsForText(src)
    assert len(lines) == 1, lines
    return lines[0]


def shape(node):
    """The tree as nested (class name, text or children) pairs."""
    if node is None:
        return None
    if node.fChildren is None:
        return (type(node).__name__, node.fText)
    return (type(node).__name__, [shape(c) for c in node.fChildren])


def leaves(node):
    """The texts of the leaves, in order."""
    if node.fChildren is None:
        return [node.fText]
    return [t for c in node.fChildren for t in leaves(c)]


def parse(analyzer, src, in_async_def=False):
    tree = analyzer.ParseToNode(logical(src), in_async_def)
    try:
        return type(tree).__name__, leaves(tree)
    finally:
        tp.FinishedWithNode(tree)


# ---------------------------------------------------------------------------
# Construction and the node-class table.

@pytest.mark.parametrize("triple, always", [
    ((3, 6, 15), False), ((3, 7), True), ((3, 13, 1), True), ((4, 0), True)])
def test_async_always_keyword_follows_version(triple, always):
    p = tp.CPGenParserImpl(triple)
    assert p._fVersionTriple == triple
    assert p._fAsyncAlwaysKeyword is always


def test_version_triple_must_be_a_tuple():
    with pytest.raises(TypeError, match=r"^Expected tuple, got list$"):
        tp.CPGenParserImpl([3, 8, 0])
    with pytest.raises(TypeError):
        tp.CPGenParserImpl(None)


@pytest.mark.parametrize("args", [(), ((3, 8), "Python-Grammar-3.8", None, True, 1)])
def test_constructor_argument_count(args):
    with pytest.raises(TypeError):
        tp.CPGenParserImpl(*args)


def test_missing_grammar_file_propagates():
    with pytest.raises(OSError):
        tp.CPGenParserImpl(VERSION, "/nonexistent/grammar")


def test_class_list_and_table(parser):
    other = tp.CPGenParserImpl(VERSION, "Python-Grammar-3.8")
    assert other._BuildClsForStateList() == parser._BuildClsForStateList()
    table = tp.CPGenParserImpl.kClsForState
    assert len(table) == 61
    for name, cls in [("NAME", tp.CNameLiteral), ("ELLIPSIS", tp.CExpression),
                      ("lambdef_nocond", tp.CLambdaExpr), ("power", tp.CPower),
                      ("namedexpr_test", tp.CNamedExpr), ("testlist", tp.CTestListStarExpr),
                      ("if_stmt", tp.CIfStmt)]:
        assert table[name] is cls
    classes = parser._BuildClsForStateList()
    assert classes[qg.kTokenId_NAME] is tp.CNameLiteral
    assert classes[qg.kTokenId_ELLIPSIS] is tp.CExpression
    assert classes[qg.kTokenId_COMMA] is tp.CNode


def test_python2_grammar_and_keyword_set():
    p = tp.CPGenParserImpl((2, 7, 0), "Python-Grammar-2.7", [b"print", "print", "if"], False)
    assert p.fPy3 is False and p._fAsyncAlwaysKeyword is False


@pytest.mark.parametrize("i, positions, expected", [
    (0, None, True),
    (5, ((0, 0), (0, 2)), False),
    (1, ((0, 0), (0, 2)), True),
    (0, ((0, 0), (1, 0)), True),
    (0, ((0, 0), (0, 2)), False),
])
def test_should_skip_slash(parser, i, positions, expected):
    assert parser._ShouldSkipSlash(i, positions) is expected


# ---------------------------------------------------------------------------
# Token feeding and header completion.

@pytest.mark.parametrize("src, cls, texts", [
    ("x = 1\n", "CExprStmt", ["x", "=", "1"]),
    ("else:\n", "CIfStmt", ["if", "0", ":", "pass", "else", ":", "pass"]),
    ("elif x:\n", "CIfStmt", ["if", "x", ":", "pass"]),
    ("except ValueError as e:\n", "CNode",
     ["try", ":", "pass", "except", "ValueError", "as", "e", ":", "pass"]),
    ("finally:\n", "CNode", ["try", ":", "pass", "finally", ":", "pass"]),
    ("try:\n", "CNode", ["try", ":", "pass", "finally", ":", "pass"]),
    ("try: x = 1\n", "CNode", ["try", ":", "x", "=", "1", "finally", ":", "pass"]),
    ("@dec(1)\n", "CSingleDecorator", ["@", "dec", "(", "1", ")", "\n"]),
    ("for x in y:  # c\n", "CForStmt", ["for", "x", "in", "y", ":", "pass"]),
    ("class C(B):\n", "CClassdefStmt", ["class", "C", "(", "B", ")", ":", "pass"]),
    ("def f(a, *b):\n", "CFuncdefStmt",
     ["def", "f", "(", "a", ",", "*", "b", ")", ":", "pass"]),
    ("x = ...\n", "CExprStmt", ["x", "=", "..."]),
    ("x = (1 +\n     2)\n", "CExprStmt", ["x", "=", "(", "1", "+", "2", ")"]),
    ("x = 1 + \\\n    2\n", "CExprStmt", ["x", "=", "1", "+", "2"]),
])
def test_completion_of_lines(analyzer, src, cls, texts):
    assert parse(analyzer, src) == (cls, texts)


def test_synthetic_tokens_carry_their_indices(analyzer):
    tree = analyzer.ParseToNode(logical("else:\n"), False)
    contexts = []

    def walk(n):
        if n.fChildren is None:
            contexts.append((n.fText, n.fContext))
        else:
            for c in n.fChildren:
                walk(c)
    walk(tree)
    tp.FinishedWithNode(tree)
    assert contexts == [("if", 0), ("0", 0), (":", 0), ("pass", 0), ("else", 0), (":", 1),
                        ("pass", 2)]


@pytest.mark.parametrize("triple, in_async_def, src, parses", [
    ((3, 6, 0), False, "async def f(): pass\n", True),
    ((3, 6, 0), False, "async = 1\n", True),
    ((3, 6, 0), False, "async \\\n  def f(): pass\n", True),
    ((3, 6, 0), False, "async def f(): await x\n", False),
    ((3, 6, 0), False, "x = await\n", True),
    ((3, 6, 0), False, "x = await y\n", False),
    ((3, 6, 0), True, "x = await y\n", True),
    ((3, 6, 0), True, "async = 1\n", False),
    ((3, 12, 0), False, "x = await y\n", True),
    ((3, 12, 0), False, "x = await\n", False),
])
def test_async_and_await_names(triple, in_async_def, src, parses):
    """async and await are keyword tokens only where they act as keywords; the grammar
    refuses them in a name's place."""
    a = tp.CPGenAnalyzerImpl(triple)
    if parses:
        tp.FinishedWithNode(a.ParseToNode(logical(src), in_async_def))
    else:
        with pytest.raises(llparse.ParseError):
            a.ParseToNode(logical(src), in_async_def)


@pytest.mark.parametrize("src", [
    "def f(*, a, async=2): return 1\n",
    "def f(await, b): pass\n",
    "lambda async: async\n",
])
def test_async_and_await_as_parameter_names_before_37(src):
    """The grammars before 3.7 take async and await for names; the parameter walk
    takes them for names too, not for a stray token."""
    assert tp.CPGenAnalyzerImpl((3, 6, 0)).AnalyzeSingleLogical(logical(src), False) is None


def test_python2_ellipsis_is_three_dots():
    a = tp.CPGenAnalyzerImpl((2, 7, 0), "Python-Grammar-2.7", None, False)
    tree = a.ParseTokenListToNode(["x", "[", "...", "]"], False)
    assert leaves(tree) == ["x", "[", ".", ".", ".", "]"]
    tp.FinishedWithNode(tree)


def test_empty_token_list_gives_none(analyzer):
    assert analyzer.ParseTokenListToNode([], False) is None


@pytest.mark.parametrize("toks, expected", [
    (["x", "=", "1"], ("CExprStmt", [("CNameLiteral", "x"), ("CNode", "="),
                                     ("CNumberLiteral", "1")])),
    (["x", ";", "y"], ("CNode", [("CNameLiteral", "x"), ("CNode", ";"), ("CNameLiteral", "y"),
                                 ("CNode", "\n")])),
    (["@", "d"], ("CSingleDecorator", [("CNode", "@"), ("CNameLiteral", "d"), ("CNode", "\n")])),
    (["#c"], ("CNode", "\n")),      # only the closing NEWLINE beside the end marker
    (["\n"], None),                 # two NEWLINEs
    (["x", "\n"], None),            # a statement and a NEWLINE
    (["x", "\n", "y"], None),       # two statements
])
def test_the_root_gives_its_one_statement_else_none(analyzer, toks, expected):
    """The root's one child beside the end marker is the tree, a NEWLINE or a statement;
    a root of more gives None."""
    for _ in range(2):  # the second parse takes its nodes from the free lists
        tree = analyzer.ParseTokenListToNode(toks, False)
        assert shape(tree) == expected
        if tree is not None:
            tp.FinishedWithNode(tree)


def test_a_parse_after_a_failed_one_gives_its_statement(analyzer):
    with pytest.raises(llparse.ParseError):
        analyzer.ParseTokenListToNode(["x", "=", ")"], False)
    tree = analyzer.ParseTokenListToNode(["x"], False)
    assert shape(tree) == ("CNameLiteral", "x")
    tp.FinishedWithNode(tree)


@pytest.mark.parametrize("args", [(("x",), False), (None, False)])
def test_token_list_argument_types(analyzer, args):
    with pytest.raises(TypeError):
        analyzer.ParseTokenListToNode(*args)


def test_parse_error_context_is_the_failing_token(analyzer):
    with pytest.raises(llparse.ParseError) as info:
        analyzer.ParseTokenListToNode(["x", "=", ")"], False)
    assert info.value.context == 2


def test_nodes_are_reused_from_the_free_lists(analyzer):
    first = analyzer.ParseTokenListToNode(["x", "=", "1"], False)
    name = first.fChildren[0]
    tp.FinishedWithNode(first)
    second = analyzer.ParseTokenListToNode(["y", "=", "2"], False)
    assert second.fChildren[0] is name and name.fText == "y"
    tp.FinishedWithNode(second)


def child_lists(node):
    """The child lists of the inner nodes, root first."""
    if node.fChildren is None:
        return []
    return [node.fChildren] + [l for c in node.fChildren for l in child_lists(c)]


def test_released_child_lists_serve_later_nodes_unless_held(analyzer):
    """A released tree's child lists are the next trees' own, but for one that code holds,
    which keeps its nodes; each tree is whole whatever lists it was given."""
    toks = ["x", "=", "[", "f", "(", "a", ",", "b", ")", ",", "{", "c", ":", "d", "}", "]"]
    first = analyzer.ParseTokenListToNode(toks, False)
    expected = shape(first)
    lists = child_lists(first)
    held = lists[1::2]
    items = [list(l) for l in held]
    del lists
    tp.FinishedWithNode(first)
    second = analyzer.ParseTokenListToNode(toks, False)
    assert shape(second) == expected
    assert [list(l) for l in held] == items
    assert not {id(l) for l in held} & {id(l) for l in child_lists(second)}
    tp.FinishedWithNode(second)
    del held, items
    for _ in range(3):
        again = analyzer.ParseTokenListToNode(toks, False)
        assert shape(again) == expected
        tp.FinishedWithNode(again)


def test_trees_held_at_once_keep_child_lists_of_their_own(analyzer):
    """The lists the parser hands its nodes are the nodes' to keep: trees alive at once,
    of one parser and of two, share none, and each stays whole while more are parsed."""
    toks = ["x", "=", "[", "f", "(", "a", ",", "b", ")", ",", "{", "c", ":", "d", "}", "]"]
    other = tp.CPGenAnalyzerImpl(VERSION)
    trees = [a.ParseTokenListToNode(toks, False) for a in (analyzer, other, analyzer, other)]
    expected = shape(trees[0])
    assert [shape(t) for t in trees] == [expected] * 4
    ids = [id(l) for t in trees for l in child_lists(t)]
    assert len(set(ids)) == len(ids)
    for tree in trees:
        tp.FinishedWithNode(tree)


def test_token_kinds_are_their_texts_own_after_many_other_texts(analyzer):
    """A text's token kind stays its own however many other short texts were parsed
    before it: names, numbers, strings and operators of one to eight characters."""
    toks = ["a", "=", "(", "'s'", "+", "12", ")", "**", "abcdefg", "-", "abcdefgh", "//", "0x1f"]
    first = analyzer.ParseTokenListToNode(toks, False)
    before = shape(first)
    tp.FinishedWithNode(first)
    for i in range(2000):
        for other in ([f"n{i}", "=", str(i)], [f"'{i}'", "*", f"{i}.5"]):
            tp.FinishedWithNode(analyzer.ParseTokenListToNode(other, False))
    again = analyzer.ParseTokenListToNode(toks, False)
    assert shape(again) == before
    tp.FinishedWithNode(again)


def test_keyword_leaves_share_one_record(analyzer):
    tree = analyzer.ParseTokenListToNode(["x", "=", "not", "None"], False)
    kw = tree.fChildren[2]
    assert type(kw.fChildren[0]) is tp.CKeywordLiteral
    assert kw.fChildren[0].fClsInfo is kw.fChildren[1].fClsInfo
    tp.FinishedWithNode(tree)


def leaf_nodes(node):
    if node.fChildren is None:
        return [node]
    return [leaf for c in node.fChildren for leaf in leaf_nodes(c)]


# Names one byte, one character or one case away from a keyword, of every keyword length.
@pytest.mark.parametrize("toks, keywords", [
    (["x", "=", "a", "if", "b", "else", "c"], {"if", "else"}),
    (["x", "=", "iff", "if", "fi", "else", "els"], {"if", "else"}),
    (["x", "=", "not", "nott", "or", "Non", "or", "Nonf", "or", "none", "or", "None"],
     {"not", "or", "None"}),
    (["x", "=", "lambdax", "(", "lambda", ":", "Truee", ")", "+", "finallz"], {"lambda"}),
    (["nonlocal", "nonlocak"], {"nonlocal"}),
    (["continue"], {"continue"}),
    (["x", "=", "continuf", "+", "nonlocal_", "+", "\u00e9", "+", "Fals\u00e9", "+", "i"],
     set()),
])
def test_keyword_leaves_are_the_names_whose_whole_text_is_a_keyword(analyzer, toks, keywords):
    tree = analyzer.ParseTokenListToNode(toks, False)
    kinds = {leaf.fText: type(leaf) is tp.CKeywordLiteral for leaf in leaf_nodes(tree)}
    tp.FinishedWithNode(tree)
    assert {text for text, is_keyword in kinds.items() if is_keyword} == keywords
    assert set(kinds) >= set(toks) - {"(", ")"}


# ---------------------------------------------------------------------------
# Syntax-error records.

def stmt(toks, positions):
    ttypes = [qg.GetTokenType(t) for t in toks]
    return sl.CStmtLine(0, 1, 1, list(toks), ttypes, list(positions), 0, 0, 0, "", None)


@pytest.mark.parametrize("toks, positions, context, pos_info, where", [
    ([], [], 5, None, (1, 1)),
    (["x"], [(4, 8)], 0, None, (5, 9)),
    (["a", "abc"], [(2, 0), (2, 10)], 2, None, (3, 14)),
    (["a", "\u00e9\u00e9"], [(2, 0), (2, 10)], 2, None, (3, 15)),
    (["a", "b"], [(2, 0), (2, 10)], 1, (0, 3), (3, 14)),
    (["a", "b"], [(2, 0), (2, 10)], 1, (2, 3), (5, 4)),
    (["a", "b"], [(2, 0), (2, 10)], (7, 0), (2, 3), (8, 1)),
    (["a", "b"], [(2, 0), (2, 10)], -1, None, (3, 11)),
    # Past a last token with line feeds: on its last row.
    (["a", "'''x\nyz'''"], [(2, 0), (2, 10)], 2, None, (4, 6)),
    (["a", "'''x\n\u00e9\n'''"], [(2, 0), (2, 10)], 2, None, (5, 4)),
    # Past a last error token: after its source text, without the prefix.
    (["a", "<errortoken> 'b"], [(2, 0), (2, 10)], 2, None, (3, 13)),
    (["a", "<errortoken> f'{\nb"], [(2, 0), (2, 10)], 2, None, (4, 2)),
    # A line ending that closes the token keeps the place on its row.
    (["a", "# c\n"], [(2, 0), (2, 10)], 2, None, (3, 14)),
    (["a", "# c\r\n"], [(2, 0), (2, 10)], 2, None, (3, 14)),
    (["a", "<errortoken> '''x\ny\n"], [(2, 0), (2, 10)], 2, None, (4, 2)),
])
def test_create_syntax_error_positions(toks, positions, context, pos_info, where):
    info = None
    if pos_info is not None:
        info = type("PosInfo", (), {"lineno": pos_info[0], "utf8_col": pos_info[1]})()
    err = tp.CreateSyntaxError("boom", stmt(toks, positions), context, info)
    assert isinstance(err, SyntaxError)
    assert (err.msg, err.filename, (err.lineno, err.offset)) == ("boom", "<string>", where)


@pytest.mark.parametrize("context, exc", [((1, 2, 3), ValueError), ("x", TypeError),
                                          (-5, IndexError)])
def test_create_syntax_error_failures(context, exc):
    with pytest.raises(exc):
        tp.CreateSyntaxError("m", stmt(["a", "b"], [(0, 0), (0, 2)]), context)


def test_create_syntax_error_argument_count():
    with pytest.raises(TypeError):
        tp.CreateSyntaxError("m", stmt(["a"], [(0, 0)]))


# ---------------------------------------------------------------------------
# AnalyzeSingleLogical.

@pytest.mark.parametrize("src, where, text", [
    ("x = (\n", (1, 6), "x = ("),
    ("\u00e9lan = '\u00e9' +\n", (1, 15), "\u00e9lan = '\u00e9' +"),
    ("x = = 1\n", (1, 5), "x = = 1"),
    ("def f(:\n", (1, 7), "def f(:"),
])
def test_lines_that_do_not_parse_give_records(analyzer, src, where, text):
    line = logical(src)
    err = analyzer.AnalyzeSingleLogical(line, False)
    assert isinstance(err, SyntaxError) and err.msg == "invalid syntax"
    assert (err.lineno, err.offset) == where and err.text == text
    assert line.fParsed and line.fTypeEquivs is None
    assert analyzer.AnalyzeSingleLogical(line, False) is None


@pytest.mark.parametrize("src, where", [
    ("x'\n", (1, 3)),
    ("(x, '''a\nbc'''\n", (2, 6)),
    ("x y'''a\nbb\n", (1, 3)),
    ("(#\n", (1, 3)),
    ("(x  # c\r\n", (1, 8)),
])
def test_a_record_past_the_last_token_stays_within_the_line(analyzer, src, where):
    err = analyzer.AnalyzeSingleLogical(logical(src), False)
    assert (err.msg, (err.lineno, err.offset)) == ("invalid syntax", where)


def through_a_readline(src):
    """The lines of src as a readline of Python code delivers them, each holding its
    tuples from the start."""
    rows = io.BytesIO(src.encode())
    return stmttok.CreateStmtLineParser().GetStmtLineList(lambda: rows.readline())


@pytest.mark.parametrize("src", [
    "x = a + \\\n    b\n", "x = f(a, \\\n  b) \\\n  + c\n", "y = a \\ b\n",
    "with (a as b, \\\n      c): pass\n", "def f[T](a, \\\n b=1): pass\n",
    "match = case \\\n + 1\n", "x: int = 1  # type: int\n", "except* E as e:\n",
])
def test_a_line_read_from_text_parses_as_the_same_line_read_from_a_readline(analyzer, src):
    def parsed(lines):
        shapes = []
        for line in lines:
            try:
                tree = analyzer.ParseToNode(line, False)
            except llparse.ParseError as e:
                shapes.append(str(e))
                continue
            shapes.append(shape(tree))
            tp.FinishedWithNode(tree)
        return shapes

    # The last line of a reading gets its tuples as the reading ends.
    src += "pass\n"
    assert parsed(sl.LogicalsForText(src)) == parsed(through_a_readline(src))


def kinded_shape(node):
    """The tree as nested (class name, node type, text or children) triples."""
    kind = probe.record_fields(node.fClsInfo)[1] if node.fClsInfo is not None else None
    if node.fChildren is None:
        return (type(node).__name__, kind, node.fText)
    return (type(node).__name__, kind, [kinded_shape(c) for c in node.fChildren])


def kinded_parses(analyzer, lines):
    """Each line's tree with the node type of every node, or its parse error."""
    out = []
    for line in lines:
        try:
            tree = analyzer.ParseToNode(line, False)
        except llparse.ParseError as e:
            out.append((str(e), e.context))
            continue
        out.append(kinded_shape(tree))
        tp.FinishedWithNode(tree)
    return out


OPERATORS = sorted(pgen_grammar.opmap)
BRACKETS = {"(": ")", "[": "]", "{": "}"}
KEYWORDS = keyword.kwlist + keyword.softkwlist
# Every operator, keyword and soft keyword, the forms parsed apart, and every other kind
# of token text the reader gives: numbers, strings, f-strings, comments, a line
# continuation, error tokens
# (whose texts start with '<', the text of the operator '<') and an unterminated
# triple-quoted string (an error text the reader types as a string).
KIND_TABLE = (
    [f"x = a {op} b\n" for op in OPERATORS if op not in BRACKETS.values()] +
    [f"x = {op}a{close}\n" for op, close in BRACKETS.items()] +
    [f"x = a {kw} b\n" for kw in KEYWORDS] + [f"{kw} a\n" for kw in KEYWORDS] +
    [f"{kw}:\n" for kw in KEYWORDS] +
    ["match x:\n", "case [a, *_] if a:\n", "type T[U] = list[U]\n", "match = case = type = _\n",
     "async def f(): await x\n", "async with a: pass\n", "await x\n", "print >> f, a\n",
     # forms parsed from a slice or an edited copy of the line's tokens
     "except* E as e:\n", "def f[T: int, *Ts, **P](a: T) -> T:\n", "class C[T](B):\n",
     "async def f[T](): pass\n", "x[*a] = f(*b, **c)\n", "def f(*args: *Ts): pass\n",
     "with (a as b, c): pass\n", "match a, b:\n", "case {'k': [x, *r]} if x > 1:\n",
     "x = 0 + 1_000 + 0x1F + 0o7 + 0b1 + 1.5e-3 + 2j + 1.\n",
     "x = 'a' \"b\" '''c''' r'd' b'e' rb'f' u'g'\n",
     "x = f'{a!r:>{w}}' + f'''{b}''' + rf'{c}' + f'{f\"{d}\"}'\n",
     "x = 1  # a comment\n", "x = a + \\\n    b\n", "x = a \\ b\n",
     "x = a $ b\n", "x = a ? b\n", "x = a < $\n", "x = 'abc\n", "x = '''abc\n",
     "x = f'{a\n", "x = \u00e9 + \u00e9t\u00e9\n", "x = a\u2003b\n"])


@pytest.mark.parametrize("src", KIND_TABLE)
def test_the_types_a_line_read_from_text_keeps_give_the_kinds_of_its_texts(analyzer, src):
    """A line read from text is parsed with the types the reader gave its tokens; its
    trees, node types and errors are those of the same line read through a readline,
    whose kinds come from the texts alone."""
    src += "pass\n"
    assert kinded_parses(analyzer, sl.LogicalsForText(src)) == \
        kinded_parses(analyzer, through_a_readline(src))


def test_the_kind_table_holds_every_type_the_reader_gives():
    seen = {t for src in KIND_TABLE for line in sl.LogicalsForText(src) for t in line.fTokTypes}
    assert {qg.GetTokenType(op) for op in OPERATORS} <= seen
    assert {qg.kTokenId_NAME, qg.kTokenId_NUMBER, qg.kTokenId_STRING, qg.kTokenId_COMMENT,
            qg.kTokenId_BACKSLASH, qg.kTokenId_ERRORTOKEN} <= seen


@pytest.mark.parametrize("src", ["x = 1\n", "# only a comment\n", "else:\n", "@d\n",
                                 "f'{a}' + f'{b!r}'\n"])
def test_lines_that_parse_give_none(analyzer, src):
    line = logical(src)
    assert analyzer.AnalyzeSingleLogical(line, False, first_in_def=True) is None
    assert line.fParsed


def test_embedded_expression_error_is_placed_in_the_line(analyzer):
    line = logical("x = f'{a +}'\n")
    err = analyzer.AnalyzeSingleLogical(line, False)
    assert isinstance(err, SyntaxError) and err.msg == "invalid syntax"
    assert err.filename == "<string>"


def test_analyze_requires_a_line(analyzer):
    with pytest.raises(AttributeError, match="fParsed"):
        analyzer.AnalyzeSingleLogical(None, False)
    with pytest.raises(TypeError):
        analyzer.AnalyzeSingleLogical(["x"], False)


def test_parser_inherits_the_abstract_analyze(parser):
    with pytest.raises(NotImplementedError):
        parser.AnalyzeSingleLogical(logical("x = 1\n"), False)


def test_inspect_single_logical_returns_true(analyzer):
    assert analyzer._InspectSingleLogical(logical("x = 1\n"), False) is True
    with pytest.raises(llparse.ParseError):
        analyzer._InspectSingleLogical(logical("x = (\n"), False, True)


def test_walkers_are_read_only(analyzer):
    with pytest.raises(AttributeError):
        analyzer._fNodeWalker = 1


# ---------------------------------------------------------------------------
# Node utilities.

def expr_atom(analyzer, text):
    tree = analyzer.ParseTokenListToNode(["x", "="] + text.split(), False)
    return tree, tree.fChildren[2]


@pytest.mark.parametrize("text, inner", [
    ("( ( ( x ) ) )", "CNameLiteral"),
    ("( x , )", "CAtom"),
    ("( )", "CAtom"),
    ("( x for x in y )", "CAtom"),
    ("f ( x )", "CAtomExpr"),
])
def test_drop_simple_parens(analyzer, text, inner):
    tree, node = expr_atom(analyzer, text)
    assert type(tp.DropSimpleParens(node)).__name__ == inner
    tp.FinishedWithNode(tree)


def test_drop_simple_parens_arguments():
    assert tp.DropSimpleParens(None) is None
    with pytest.raises(TypeError):
        tp.DropSimpleParens(1)


def test_factory_constructor_reads_its_tables(parser):
    from external.lib2to3.pgen2 import pgen
    f = tp.CNodeFactory(_grammar(), [tp.CNode] * 3, {}, {0: "ENDMARKER"}, {"+": 14})
    assert f._fOperatorStrToNumber == {"+": 14} and f._fMaxDepth == 100
    with pytest.raises(TypeError):
        tp.CNodeFactory(_grammar(), [], {}, {})


def _grammar():
    import config
    from external.lib2to3.pgen2 import pgen
    path = config.GetZirkFilename("resources/pgen-grammars/Python-Grammar-3.8")
    names = {v: k[len("kTokenId_"):] for k, v in vars(qg).items()
             if k.startswith("kTokenId_") and isinstance(v, int)}
    ops = dict(pgen.grammar.opmap, **{"...": 52, "->": 51, ":=": 53})
    return llparse.ParserGenerator(path, tok_number2name=names, op_text2number=ops).make_grammar()


# ---------------------------------------------------------------------------
# Special-case dispatch.

@pytest.mark.parametrize("src, cls, texts", [
    ("x = [*a, *b]\n", "CExprStmt", ["x", "=", "[", "a", ",", "b", "]"]),
    ("X[*Ts]\n", "CAtomExpr", ["X", "[", "Ts", "]"]),
    ("X[(*a)]\n", "CAtomExpr", ["X", "[", "(", "*", "a", ")", "]"]),
    ("f(*args)\n", "CAtomExpr", ["f", "(", "*", "args", ")"]),
    ("def f(*args: *Ts):\n", "CFuncdefStmt",
     ["def", "f", "(", "*", "args", ":", "Ts", ")", ":", "pass"]),
    ("with (a as b, c as d,):\n", "CWithStmt",
     ["with", "a", "as", "b", ",", "c", "as", "d", ":", "pass"]),
    ("with (a):\n", "CWithStmt", ["with", "a", ":", "pass"]),
    ("with (a, b) as c:\n", "CWithStmt",
     ["with", "(", "a", ",", "b", ")", "as", "c", ":", "pass"]),
    ("with (a or b).lock:\n", "CWithStmt",
     ["with", "(", "a", "or", "b", ")", ".", "lock", ":", "pass"]),
    ("with (a + b) * c as d:\n", "CWithStmt",
     ["with", "(", "a", "+", "b", ")", "*", "c", "as", "d", ":", "pass"]),
    ("except* E as e:\n", "CNode",
     ["try", ":", "pass", "except", "E", "as", "e", ":", "pass"]),
    ("match = 1\n", "CExprStmt", ["match", "=", "1"]),
    ("async for x in y:\n", "CNode", ["async", "for", "x", "in", "y", ":", "pass"]),
])
def test_special_forms(src, cls, texts):
    a = tp.CPGenAnalyzerImpl(VERSION)
    assert parse(a, src, in_async_def=True) == (cls, texts)


@pytest.mark.parametrize("src", ["g(lambda *a: *b)\n", "except *:\n",
                                 "x = ([*a)]\n"])
def test_stars_that_stay_are_syntax_errors(analyzer, src):
    with pytest.raises(llparse.ParseError):
        analyzer.ParseToNode(logical(src), False)


# ---------------------------------------------------------------------------
# Type-parameter statements.

def param_shape(node):
    return [(type(c).__name__, c.fText) if c.fChildren is None else type(c).__name__
            for c in node.fChildren]


@pytest.mark.parametrize("src, params, stmt", [
    ("class C[T]:\n", [[("CNameLiteral", "T")]], "CClassdefStmt"),
    ("def f[T: int, *Ts, **P](a: T) -> T:\n",
     [[("CNameLiteral", "T"), ("CNode", ":"), ("CNameLiteral", "int")],
      [("CNode", "*"), ("CNameLiteral", "Ts")],
      [("CNode", "**"), ("CNameLiteral", "P")]], "CFuncdefStmt"),
    ("def f[T: (int, str) = int]():\n",
     [[("CNameLiteral", "T"), ("CNode", ":"), "CAtom", ("CNode", "="),
       ("CNameLiteral", "int")]], "CFuncdefStmt"),
    ("async def f[T]():\n", [[("CNameLiteral", "T")]], "CNode"),
    ("class C[]:\n", [], "CClassdefStmt"),
    ("class C[T,]:\n", [[("CNameLiteral", "T")]], "CClassdefStmt"),
    ("class C[T,,U]:\n", [[("CNameLiteral", "T")], [("CNameLiteral", "U")]],
     "CClassdefStmt"),
])
def test_generic_definitions(analyzer, src, params, stmt):
    tree = analyzer.ParseToNode(logical(src), False)
    assert type(tree) is tp.CWithTypeParameters and tree.fClsInfo is None
    *nodes, last = tree.fChildren
    assert [param_shape(n) for n in nodes] == params
    assert type(last).__name__ == stmt
    tp.FinishedWithNode(tree)


@pytest.mark.parametrize("src, children", [
    ("type X = int\n", ["X", "=", "int"]),
    ("type X[T] = list[T]\n", ["X", "CTypeParameter", "=", "CAtomExpr"]),
    ("type X[*Ts] = tuple[*Ts]\n", ["X", "CTypeParameter", "=", "CAtomExpr"]),
])
def test_type_alias_statements(analyzer, src, children):
    tree = analyzer.ParseToNode(logical(src), False)
    assert type(tree) is tp.CTypeAliasStmt
    assert [c.fText if c.fChildren is None else type(c).__name__
            for c in tree.fChildren] == children
    if "*Ts" in src:
        assert param_shape(tree.fChildren[1]) == [("CNode", "*"), ("CNameLiteral", "Ts")]
        assert leaves(tree.fChildren[-1]) == ["tuple", "[", "Ts", "]"]
    tp.FinishedWithNode(tree)


@pytest.mark.parametrize("src, cls", [
    ("class C:\n", "CClassdefStmt"), ("def f(x):\n", "CFuncdefStmt"),
    ("type(x)\n", "CAtomExpr"), ("type = 1\n", "CExprStmt"),
    ("type X += 1\n", None), ("type X.a = 1\n", None), ("type X = Y = Z\n", None),
    ("type X: int = 1\n", None),
])
def test_lines_that_are_not_generic(analyzer, src, cls):
    line = logical(src)
    if cls is None:
        with pytest.raises(llparse.ParseError):
            analyzer.ParseToNode(line, False)
    else:
        tree = analyzer.ParseToNode(line, False)
        assert type(tree).__name__ == cls
        tp.FinishedWithNode(tree)


@pytest.mark.parametrize("src, index", [
    ("class C[1]:\n", 3), ("class C[T U]:\n", 4), ("class C[T:]:\n", 5),
    ("class C[T\n", 2), ("class C[*]:\n", 3), ("class C[T=]:\n", 5),
])
def test_type_parameter_error_indices(analyzer, src, index):
    with pytest.raises(llparse.ParseError) as info:
        analyzer.ParseToNode(logical(src), False)
    assert info.value.context == index


@pytest.mark.parametrize("toks, params", [
    (("class", "C", "[", "T", ":", "int", "=", "str", "]", ":"),
     [[("CNameLiteral", "T"), ("CNode", ":"), ("CNameLiteral", "int"), ("CNode", "="),
       ("CNameLiteral", "str")]]),
    (("class", "C", "[", "1", ",", "T", "]", ":"), [[("CNameLiteral", "T")]]),
    (("async", "class", "C", "[", "#c", ",", "T", "]", ":"), [[("CNameLiteral", "T")]]),
    (("x", "=", "1"), []),
    ((), []),
])
def test_get_type_parameter_nodes(analyzer, toks, params):
    assert [param_shape(n) for n in analyzer.GetTypeParameterNodes(toks)] == params


def test_get_type_parameter_nodes_errors(analyzer):
    with pytest.raises(llparse.ParseError) as info:
        analyzer.GetTypeParameterNodes(("class", "C", "[", "T"))
    assert info.value.context == 2
    with pytest.raises(TypeError):
        analyzer.GetTypeParameterNodes(["class", "C"])


# ---------------------------------------------------------------------------
# match and case headers.

@pytest.mark.parametrize("src, expected", [
    ("match x:\n", ("CMatchStmt", ["match", "x", ":"])),
    ("match a, b:\n", ("CMatchStmt", ["match", ("CTestListStarExpr", ["a", ",", "b"]), ":"])),
    ("match (x):\n", ("CMatchStmt", ["match", ("CAtom", ["(", "x", ")"]), ":"])),
    ("match = 3\n", ("CExprStmt", ["match", "=", "3"])),
    ("match(x)\n", ("CAtomExpr", ["match", ("CTrailer", ["(", "x", ")"])])),
    ("case x if x > 0:\n",
     ("CCaseStmt", ["case", "x", ("CIfStmt", ["if", ("COperatorExpression", ["x", ">", "0"]),
                                               ":", "pass"]), ":"])),
    ("case [a, b]: pass\n",
     ("CCaseStmt", ["case", ("CSequencePatternNode", ["[", "a", ",", "b", "]"]), ":", "pass"])),
    ("case {1: y}:\n", ("CCaseStmt", ["case", ("CMappingPatternNode", ["{", "1", ":", "y", "}"]),
                                      ":"])),
    ("case x:  # c\n", ("CCaseStmt", ["case", "x", ":"])),
    ("case _:\n", ("CCaseStmt", ["case", "_", ":"])),
    ("case None:\n", ("CCaseStmt", ["case", "None", ":"])),
    ("case 's':\n", ("CCaseStmt", ["case", "'s'", ":"])),
    ("case []:\n", ("CCaseStmt", ["case", ("CSequencePatternNode", ["[", "]"]), ":"])),
    ("case {}:\n", ("CCaseStmt", ["case", ("CMappingPatternNode", ["{", "}"]), ":"])),
    ("case [a,]:\n", ("CCaseStmt", ["case", ("CSequencePatternNode", ["[", "a", ",", "]"]), ":"])),
    ("case (x):\n", ("CCaseStmt", ["case", ("CPatternNode", ["(", "x", ")"]), ":"])),
    ("case (x,):\n", ("CCaseStmt", ["case", ("CSequencePatternNode", ["(", "x", ",", ")"]), ":"])),
    ("case a | b as c:\n",
     ("CCaseStmt", ["case", ("CPatternNode", [("CPatternNode", ["a", "|", "b"]), "as", "c"]), ":"])),
    ("case (a as b) | c:\n",
     ("CCaseStmt", ["case", ("CPatternNode", [("CPatternNode", ["(", ("CPatternNode",
                                                                      ["a", "as", "b"]), ")"]),
                                              "|", "c"]), ":"])),
    ("case a | b |:\n", ("CCaseStmt", ["case", ("CPatternNode", ["a", "|", "b", "|"]), ":"])),
    ("case -1:\n", ("CCaseStmt", ["case", ("CPatternNode", ["-", "1"]), ":"])),
    ("case +1:\n", ("CCaseStmt", ["case", ("CPatternNode", ["+", "1"]), ":"])),
    ("case -1-2j:\n", ("CCaseStmt", ["case", ("CPatternNode", ["-", "1", "-", "2j"]), ":"])),
    ("case 1 + 2:\n", ("CCaseStmt", ["case", ("CPatternNode", ["1", "+", "2"]), ":"])),
    ("case a.b.c:\n", ("CCaseStmt", ["case", ("CExpression", ["a", ".", "b", ".", "c"]), ":"])),
    ("case *rest:\n", ("CCaseStmt", ["case", ("CPatternNode", ["*", "rest"]), ":"])),
    ("case [a, *rest]:\n",
     ("CCaseStmt", ["case", ("CSequencePatternNode", ["[", "a", ",", ("CPatternNode",
                                                                      ["*", "rest"]), "]"]), ":"])),
    ("case {'k': v, **rest}:\n",
     ("CCaseStmt", ["case", ("CMappingPatternNode", ["{", "'k'", ":", "v", "**", "rest", "}"]),
                    ":"])),
    ("case Point(x, y=0):\n",
     ("CCaseStmt", ["case", ("CClassPatternNode", [("CExpression", ["Point"]), "(", "x", ",",
                                                   ("CClassArgumentPatternNode",
                                                    ["y", "=", "0"])]), ":"])),
    ("case Point():\n",
     ("CCaseStmt", ["case", ("CClassPatternNode", [("CExpression", ["Point"]), "("]), ":"])),
    ("case Point(x,):\n",
     ("CCaseStmt", ["case", ("CClassPatternNode", [("CExpression", ["Point"]), "(", "x", ","]),
                    ":"])),
    ("case Point(y=0, x):\n",
     ("CCaseStmt", ["case", ("CClassPatternNode", [("CExpression", ["Point"]), "(",
                                                   ("CClassArgumentPatternNode",
                                                    ["y", "=", "0"]), ",", "x"]), ":"])),
    ("case mod.Point(x):\n",
     ("CCaseStmt", ["case", ("CClassPatternNode", [("CExpression", ["mod", ".", "Point"]), "(",
                                                   "x"]), ":"])),
])
def test_match_and_case_headers(analyzer, src, expected):
    def tree(n):
        if n.fChildren is None:
            return n.fText
        return (type(n).__name__, [tree(c) for c in n.fChildren])
    node = analyzer.ParseToNode(logical(src), False)
    assert tree(node) == expected
    tp.FinishedWithNode(node)


@pytest.mark.parametrize("src, text, col", [
    ("case 'a' 'b':\n", "'a'", 5), ("case *:\n", "*", 5), ("case -:\n", "-", 5),
    ("case ():\n", ")", 6), ("case [a,,b]:\n", ",", 8), ("case a, b:\n", ",", 6),
    ("case a as b | c:\n", "as", 7), ("case a as b as c:\n", "as", 7),
    ("case a as 1:\n", "1", 10), ("case | a:\n", "|", 5), ("case 1 2:\n", "2", 7),
    ("case - x:\n", "x", 7), ("case a.b.:\n", ".", 8),
    ("case {**rest, 'k': v}:\n", "**", 6), ("case {'k' v}:\n", "'k'", 6),
    ("case Point(x y=0):\n", "=", 14),
])
def test_case_pattern_errors(analyzer, src, text, col):
    with pytest.raises(llparse.ParseError) as info:
        analyzer.ParseToNode(logical(src), False)
    assert info.value.args == ("Invalid syntax", 0, text, (0, col))


def test_case_errors_become_records_at_the_token(analyzer):
    line = logical("if x:\n    y = 1\ncase [a,,b]:\n".splitlines(True)[2])
    err = analyzer.AnalyzeSingleLogical(line, False)
    assert (err.msg, err.lineno, err.offset) == ("invalid syntax", 1, 9)


def test_match_case_parser_state_is_cleared(parser):
    mc = parser._fMatchCaseStatementParser
    assert mc._fPGenParser is parser and mc._fToks is None
    line = logical("case ():\n")
    with pytest.raises(TypeError, match="^no line is being parsed$"):
        mc._ParseCaseStmtImpl()
    assert tp.CPGenAnalyzerImpl(VERSION).AnalyzeSingleLogical(line, False).msg == "invalid syntax"
    assert mc._fToks is None and mc._fPositions is None


@pytest.mark.parametrize("toks, positions, kept", [
    (("case", "x", ":", "#c"), ((0, 0), (0, 5), (0, 6), (0, 8)), ("case", "x", ":")),
    (("x", "\\", "y"), ((0, 0), (0, 2), (1, 0)), ("x", "y")),
    (("x", "\\", "y"), ((0, 0), (0, 2), (0, 4)), ("x", "\\", "y")),
    (("x", None, "\\"), ((0, 0), (0, 2), (0, 4)), ("x", None)),
])
def test_remove_skip_toks(parser, toks, positions, kept):
    out_toks, out_pos = parser._fMatchCaseStatementParser._RemoveSkipToks(toks, positions)
    assert out_toks == kept and len(out_pos) == len(kept)
    if kept == toks:
        assert out_toks is toks


# ---------------------------------------------------------------------------
# Recycling and robustness.

def live_nodes():
    gc.collect()
    return sum(1 for o in gc.get_objects() if isinstance(o, tp.CNode))


def test_trees_go_back_to_the_free_lists():
    a = tp.CPGenAnalyzerImpl(VERSION)
    src = ("x = [i for i in y]\nelse:\n@d(1)\nclass C[T]: pass\ntype X[T] = list[T]\n"
           "match a, b:\ncase [x, *r] if x:\nx = (\ncase ():\ndef f[1](): pass\n"
           "with (a as b):\nexcept* E:\ny = f'{a}{b!r}'\n")

    def run():
        for line in sl.LogicalsForText(src):
            a.AnalyzeSingleLogical(line, False)
    run()
    before = live_nodes()
    run()
    run()
    assert live_nodes() == before


# Lines the standard library holds that get a record: syntax newer than the grammars,
# and forms that the logical-line model or the tokenizer present differently.
KNOWN_RECORDS = {
    ("site.py", "except"),      # except A, B: without parentheses
    ("operator.py", "a"),       # '@=' comes as two tokens
    ("inspect.py", "def"),      # a string after a lambda's ':' read as a type hint
    ("request.py", "KD"),       # likewise
}


def test_standard_library_lines_analyse_without_error():
    a = tp.CPGenAnalyzerImpl((3, 14, 0))
    unexpected = []
    for path, src in stdlibfiles.parsable_sources():
        for line in sl.LogicalsForText(src):
            err = a.AnalyzeSingleLogical(line, False)
            if err is not None and (path.name, line.fToks[0]) not in KNOWN_RECORDS:
                unexpected.append((str(path), line.fFirstLine, err.msg, line.fToks[:8]))
    assert unexpected == []


def line_with_bad_embedded_line():
    """A line whose embedded-expression list holds a text where a line belongs: its
    inspection fails with an unexpected error."""
    info = sl._CEmbeddedExpInfo(("bogus",), ("x",), (qg.kTokenId_NAME,), ((0, 0),))
    return sl.CStmtLine(0, 1, 1, ["x", "=", "1"], [1, 54, 2], [(0, 0), (0, 2), (0, 4)], 0, 0,
                        0, "x = 1", None, embedded_exp_info=info)


def test_unexpected_error_is_wrapped_with_the_tokens(analyzer):
    with pytest.raises(ValueError) as info:
        analyzer._InspectSingleLogical(line_with_bad_embedded_line(), False)
    assert str(info.value) == (
        "Could not analyze logical -- inner exception is "
        "TypeError('Cannot convert str to pysource.stmtline.CStmtLine')\n"
        "  logical tokens: x = 1")
    assert info.value.__traceback__ is not None


def test_unexpected_error_is_reported_and_recorded(analyzer, capsys):
    line = line_with_bad_embedded_line()
    err = analyzer.AnalyzeSingleLogical(line, False)
    assert (err.msg, err.lineno, err.offset, err.text) == ("Could not analyze logical", 1, 1,
                                                           "x = 1")
    assert "Could not analyze logical -- inner exception" in capsys.readouterr().err
    assert not line.fParsed and line.fTypeEquivs is None


def test_analysis_does_not_leak():
    a = tp.CPGenAnalyzerImpl(VERSION)
    src = ("x = [i for i in y]\nelse:\n@d(1)\nclass C[T: int = str]: pass\n"
           "type X[*Ts] = tuple[*Ts]\nmatch a, b:\ncase Point(x, y=0) | [1, *r] if x:\n"
           "x = (\ncase ():\ndef f[1](): pass\nwith (a as b):\nexcept* E:\n"
           "y = f'{a}{b +}'\n")
    lines = sl.LogicalsForText(src)

    def workload():
        for line in lines:
            line.SetParsed(False)
            a.AnalyzeSingleLogical(line, False)
        a.GetTypeParameterNodes(("class", "C", "[", "1", ",", "T", "]"))

    workload()
    import leakcheck
    if leakcheck.counts_references(tp):
        # Caches of the debug interpreter still settle slowly here; one object kept per
        # analysed line would add thirteen references a round.
        assert leakcheck.reference_growth(workload, 200) < 200
    else:
        # With both walkers at work the caches settle over many runs; one object kept
        # per analysed line would then add more than 80 kB over 200 runs.
        for _ in range(200):
            workload()
        assert leakcheck.memory_growth(workload, 200) < 40000


@pytest.mark.parametrize("make, call, name", [
    (lambda: tp.CPGenAnalyzerImpl.__new__(tp.CPGenAnalyzerImpl),
     lambda a: a.ParseToNode(logical("x = 1\n"), False), "ParseToNode"),
    (lambda: tp.CPGenAnalyzerImpl.__new__(tp.CPGenAnalyzerImpl),
     lambda a: a.ParseTokenListToNode(["x"], False), "ParseTokenListToNode"),
    (lambda: tp.CPGenAnalyzerImpl.__new__(tp.CPGenAnalyzerImpl),
     lambda a: a._InspectSingleLogical(logical("x = 1\n"), False), "ParseToNode"),
])
def test_unconstructed_objects_refuse_work(make, call, name):
    with pytest.raises(AttributeError, match=name):
        call(make())


def test_unconstructed_analyzer_records_its_failure():
    a = tp.CPGenAnalyzerImpl.__new__(tp.CPGenAnalyzerImpl)
    err = a.AnalyzeSingleLogical(logical("x = 1\n"), False)
    assert err.msg == "Could not analyze logical"


# ---------------------------------------------------------------------------
# Embedded expressions.

@pytest.mark.parametrize("src, msg, where", [
    ("y = f'{a}{b +}'\n", "invalid syntax", (1, 14)),
    ("y = (1,\n     f'{b +}')\n", "invalid syntax", (2, 12)),
    ("x: 'a +' = 1\n", "invalid syntax in stringified type hint", (1, 8)),
])
def test_embedded_expression_errors(analyzer, src, msg, where):
    line = logical(src)
    err = analyzer.AnalyzeSingleLogical(line, False)
    assert (err.msg, err.filename, (err.lineno, err.offset)) == (msg, "<string>", where)
    assert line.fTypeEquivs is None and line.fArgTypeEquivs is None


def test_embedded_expressions_are_skipped_for_embedded_lines(analyzer):
    line = logical("y = f'{a}{b +}'\n")
    assert analyzer._InspectSingleLogical(line, False, True) is True
    with pytest.raises(SyntaxError, match="^invalid syntax"):
        analyzer._InspectEmbeddedExpressions(line, None, False, False)
    assert analyzer._InspectEmbeddedExpressions(logical("x = 1\n"), None, False, False) is None
