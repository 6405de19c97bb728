"""pysource.treeprobe's node model: class records, nodes and their free lists, the node
classes with their method tables and rule tables, and the accessors of every node
family over the trees of source lines; the module's classes, constants and load-time
imports."""
import gc
import os
import random
import subprocess
import sys

import pytest

import _treeprobe_probe as probe
import config
import leakcheck
from external.lib2to3.pgen2 import pgen
from pysource import _quickget as qg
from pysource import llparse
from pysource import treeprobe as tp

NAME, NEWLINE, ENDMARKER = qg.kTokenId_NAME, qg.kTokenId_NEWLINE, qg.kTokenId_ENDMARKER
ASYNC, AWAIT = qg.kTokenId_ASYNC, qg.kTokenId_AWAIT

TOKEN_NAMES = {v: k[len("kTokenId_"):] for k, v in vars(qg).items()
               if k.startswith("kTokenId_") and isinstance(v, int)}
OPERATORS = dict(pgen.grammar.opmap, **{"...": qg.kTokenId_ELLIPSIS, "->": qg.kTokenId_RARROW,
                                        ":=": qg.kTokenId_COLONEQUAL})

NODE_CLASSES = [v for v in vars(tp).values() if isinstance(v, type) and issubclass(v, tp.CNode)]


def class_for_name():
    """Grammar symbol or token name to node class: the parser class's table and the rule
    names of the node classes' rule lists."""
    table = dict(tp.CPGenParserImpl.kClsForState)
    for cls in NODE_CLASSES:
        for rule in cls.kSupportedRules:
            table[rule.split(":")[0].strip()] = cls
    return table


class Trees(llparse.NodeConverter):
    """Builds the trees of source lines as the parser driver does: the grammar parser
    hands every completed node to convert, which takes nodes from the free lists of one
    record per grammar number (keywords from a keyword record) and drops the NEWLINE
    that closes a statement."""

    def __init__(self, version):
        path = config.GetZirkFilename("resources/pgen-grammars/Python-Grammar-" + version)
        self.grammar = llparse.ParserGenerator(
            path, tok_number2name=TOKEN_NAMES, op_text2number=OPERATORS).make_grammar()
        self.version = version
        classes = class_for_name()
        self.records = []
        for n in range(max(self.grammar.number2symbol) + 1):
            name = self.grammar.number2symbol.get(n, TOKEN_NAMES.get(n))
            self.records.append(tp.CNodeClassInfo(classes.get(name, tp.CNode), n, name))
        self.keyword = tp.CNodeClassInfo(tp.CKeywordLiteral, 1, "KEYWORD")
        self.parser = llparse.CreateParser(self.grammar, self)

    def convert(self, grammar, type, value, context, children):
        if type == NAME:
            record = self.keyword if value in grammar.keywords else self.records[NAME]
        elif type in (ASYNC, AWAIT):
            record = self.keyword
        else:
            record = self.records[type]
        if children is not None and len(children) == 2 and \
                children[1].fClsInfo is self.records[NEWLINE]:
            tp.FinishedWithNode(children[1])
            return children[0]
        return probe.new_node(record, value, context, children)

    def token_type(self, text):
        if text == "\n":
            return NEWLINE
        if self.version == "3.8" and text in ("async", "await"):
            return ASYNC if text == "async" else AWAIT
        return qg.GetTokenType(text)

    def parse(self, line):
        """The statement node of one line (tokens split at blanks), completed as the
        parser driver completes lone headers."""
        toks = line.split()
        if toks[-1] == ":":
            toks.append("pass")
        if toks[0] == "elif":
            toks[0] = "if"
        elif toks[0] == "else":
            toks = "if 0 : pass".split() + ["\n"] + toks
        elif toks[0] in ("except", "finally"):
            toks = "try : pass".split() + ["\n"] + toks
        elif toks[0] == "@":
            toks += ["\n"] + "def f ( ) : pass".split()
        self.parser.setup(self.grammar.symbol2number["file_input"])
        for i, text in enumerate(toks + ["\n"]):
            self.parser.addtoken(self.token_type(text), text, i)
        self.parser.addtoken(ENDMARKER, None, len(toks) + 1)
        root = self.parser.result()
        stmt, *rest = root.fChildren
        probe.set_fields(root, children=rest)
        tp.FinishedWithNode(root)
        return stmt


@pytest.fixture(scope="module")
def trees():
    return {"3.8": Trees("3.8"), "2.7": Trees("2.7")}


@pytest.fixture
def parse(trees):
    def parse(line, version="3.8"):
        return trees[version].parse(line)
    return parse


def src(node):
    """The token texts under a node, joined by blanks; None for None."""
    if node is None:
        return None
    if node.fChildren is None:
        return node.fText
    return " ".join(src(c) for c in node.fChildren)


def srcs(nodes):
    return None if nodes is None else [src(n) for n in nodes]


def leaf(text, cls=tp.CNode, context=0):
    """A leaf of a record of its own."""
    return probe.new_node(tp.CNodeClassInfo(cls, 0, "LEAF"), text, context, None)


def pseudo(cls, *children):
    """A node made without a class record, as the hand-written parsers make them."""
    node = cls()
    probe.set_fields(node, children=list(children))
    return node


def inner(cls, *children, record=None):
    record = record or tp.CNodeClassInfo(cls, 300, "inner")
    return probe.new_node(record, None, None, list(children))


def free_list(record):
    """The nodes on a record's free list, head first."""
    nodes, node = [], probe.record_fields(record)[3]
    while node is not None:
        nodes.append(node)
        node = node.fNextFree
    return nodes


# ---------------------------------------------------------------------------
# The module: its classes in their fixed order, bases, finality, rule tables,
# constants, imports and entry table.

CLASS_ORDER = """CNodeClassInfo CNode CExpression CAtom CTrailer COperatorExpression
    CAtomWithTrailers CAtomExpr CPGenAnalyzer CNodeToTextConverter CNodeFactory CStmt
    CIfElseExpression CStarExpression CAsName CImportNamesStmt CFromImportStmt CArgInfo
    CSingleUsedArgumentNode CFunctionParameterDef CDefiningArglistNode CUsedArglistNode
    CParametersNode CClassdefStmt CFuncdefStmt CIfStmt CMatchStmt CCaseStmt CPatternNode
    CSequencePatternNode CMappingPatternNode CClassArgumentPatternNode CClassPatternNode
    CDelStmt CSingleDecorator CDottedName CMultipleDecorators CLambdaExpr CGlobalStmt
    CNonlocalStmt CForStmt CWithStmt CWithItem CPassStmt CExceptClause CExprStmt
    CAnnotatedAssignNode CBinaryOp CTestExpr CReturnStmt CYieldExpr CYieldArg
    CTestListStarExpr CNameLiteral CKeywordLiteral CCompForNode CListmakerNode CPower
    CNumberLiteral CStringLiteral CFactorExpr CNamedExpr CTypeParameter CWithTypeParameters
    CTypeAliasStmt CNodeWalker CDispatchWalker CMatchCaseStatementParser CPGenParserImpl
    CTypeHintWalker CPGenAnalyzerImpl""".split()

BASES = {
    "CExpression": "CNode", "CAtom": "CExpression", "CTrailer": "CNode",
    "COperatorExpression": "CExpression", "CAtomWithTrailers": "CExpression",
    "CAtomExpr": "CAtomWithTrailers", "CPower": "CAtomWithTrailers", "CStmt": "CNode",
    "CImportNamesStmt": "CNode", "CFromImportStmt": "CNode", "CYieldArg": "CNode",
    "CListmakerNode": "CNode", "CSequencePatternNode": "CPatternNode",
    "CClassPatternNode": "CPatternNode", "CDelStmt": "CStmt", "CWithTypeParameters": "CStmt",
    "CNamedExpr": "CExpression", "CPGenParserImpl": "CPGenAnalyzer",
    "CPGenAnalyzerImpl": "CPGenAnalyzer", "CTypeHintWalker": "CDispatchWalker",
    "CNodeClassInfo": "object", "CArgInfo": "object", "CNodeWalker": "object",
}

FINAL = """CNodeToTextConverter CNodeWalker CMatchCaseStatementParser CPGenParserImpl
    CPGenAnalyzerImpl CTypeHintWalker CTrailer CSingleUsedArgumentNode CFunctionParameterDef
    CAtom CNamedExpr CPower CClassdefStmt CFuncdefStmt CIfStmt CMatchStmt CCaseStmt CDelStmt
    CClassArgumentPatternNode CClassPatternNode""".split()


def test_the_71_classes_in_their_order():
    classes = [k for k, v in vars(tp).items() if isinstance(v, type)]
    assert classes == CLASS_ORDER
    assert len(NODE_CLASSES) == 59


@pytest.mark.parametrize("name, base", sorted(BASES.items()))
def test_class_bases(name, base):
    assert getattr(tp, name).__base__.__name__ == base


def test_the_analyzer_derives_from_the_grammar_parsers_converter():
    assert tp.CPGenAnalyzer.__base__ is llparse.NodeConverter


@pytest.mark.parametrize("name", CLASS_ORDER)
def test_finality(name):
    cls = getattr(tp, name)
    if name in FINAL:
        with pytest.raises(TypeError):
            type("Derived", (cls,), {})
    else:
        type("Derived", (cls,), {})


RULE_LISTS = {
    "CIfElseExpression": ["test"],
    "COperatorExpression": ["or_test", "and_test", "not_test", "comparison", "expr", "xor_expr",
                            "and_expr", "shift_expr", "arith_expr", "term"],
    "CStarExpression": ["star_expr"], "CFunctionParameterDef": ["fpdef", "tfpdef"],
    "CDefiningArglistNode": ["fplist"], "CIfStmt": ["if_stmt"], "CDelStmt": ["del_stmt"],
    "CSingleDecorator": ["decorator"], "CDottedName": ["dotted_name"],
    "CMultipleDecorators": ["decorators"], "CExceptClause": ["except_clause", "except_clause"],
    "CAnnotatedAssignNode": ["annassign"], "CYieldExpr": ["yield_expr", "yield_expr"],
    "CYieldArg": ["yield_arg"],
    "CTestListStarExpr": ["exprlist", "testlist", "testlist_star_expr", "testlist_comp",
                          "testlist_comp"],
    "CListmakerNode": ["listmaker"], "CAtomExpr": ["atom_expr"], "CPower": ["power", "power"],
    "CNamedExpr": ["namedexpr_test"],
}


def test_rule_lists_name_the_states_of_their_class():
    for cls in NODE_CLASSES:
        names = [rule.split(":")[0].strip() for rule in cls.kSupportedRules]
        own = "kSupportedRules" in cls.__dict__ and names
        assert (names if own else []) == RULE_LISTS.get(cls.__name__, []), cls
    assert tp.CNode.kSupportedRules == [] and tp.CPassStmt.kSupportedRules == []
    assert tp.CPower.kSupportedRules == ["power: atom trailer* ['**' factor]",
                                         "power: atom_expr ['**' factor]"]


def test_class_table_and_rule_names_give_61_names():
    table = tp.CPGenParserImpl.kClsForState
    # 30 entries at load; every parser construction adds the rule names to the same table.
    assert list(table)[:4] == ["NAME", "STRING", "NUMBER", "ELLIPSIS"] and len(table) in (30, 61)
    assert table["ELLIPSIS"] is tp.CExpression and table["list_for"] is tp.CCompForNode
    names = class_for_name()
    assert len(names) == 61
    assert names["testlist_comp"] is tp.CTestListStarExpr and names["test"] is tp.CIfElseExpression
    assert names["power"] is tp.CPower and "suite" not in names


@pytest.mark.parametrize("constant, field", [
    ("kListInstanceName", "kListInstance"), ("kDictInstanceName", "kDictInstance"),
    ("kDictInstanceName", "kDictClass"), ("kSetInstanceName", "kSetInstance"),
    ("kTupleInstanceName", "kTupleInstance"), ("kStringInstanceName", "kStrInstance"),
    ("kUnicodeInstanceName", "kUnicodeInstance"), ("kBytesInstanceName", "kBytesInstance"),
    ("kIntLiteralName", "kIntInstance"), ("kFloatLiteralName", "kFloatInstance"),
])
def test_typed_literal_constants(constant, field):
    from pysource import symrec
    expected = symrec.BuildLiteralInfo(getattr(symrec.builtintypenames, field), None)
    assert getattr(tp, constant) == expected


def test_grammar_constants():
    assert tp.kPy2DefaultGrammar == "Python-Grammar-2.7"
    assert tp.kPy3DefaultGrammar == "Python-Grammar-3.8"


def test_python_level_imports_are_bound_in_order():
    names = ["keyword", "re", "sys", "token", "os", "time", "typing", "pgen", "_quickget",
             "srccodetools", "textkit", "config", "stmtline", "symrec", "stmtprobe", "reflect",
             "llparse", "utils"]
    bound = [k for k, v in vars(tp).items() if type(v).__name__ == "module"]
    assert bound == names
    assert tp.pgen is pgen and tp.config is config


def test_module_functions_in_order():
    functions = [k for k, v in vars(tp).items() if callable(v) and not isinstance(v, type)
                 and getattr(v, "__module__", None) == "pysource.treeprobe"]
    assert functions == ["FinishedWithNode", "_FindLastNode", "NotCompiledFinishedWithNode",
                         "_ProcessAsNamesList", "_ProcessSingleModuleNameAs",
                         "_TextForImportName", "_GetMatchingChildToken", "GetTokenEndIndex",
                         "GetDefiningArgInfoList", "GetUsedArgInfoList", "IsSetLiteral",
                         "IsGenExpression", "IsTupleLiteralNode", "CreateSyntaxError",
                         "DropSimpleParens"]


def test_entry_table():
    assert sorted(tp.__c_api__) == ["IsTupleLiteralNode", "__FinishedWithNode"]


@pytest.mark.parametrize("name, signature, exc, message", [
    ("__FinishedWithNode", "PyObject* (CNode*)", TypeError,
     "C function pysource.treeprobe.__FinishedWithNode has wrong signature (expected "
     "PyObject* (CNode*), got PyObject* (CNode*, Py_ssize_t))"),
    ("FinishedWithNode", "PyObject* (CNode*, Py_ssize_t)", ImportError,
     "pysource.treeprobe does not export expected C function FinishedWithNode"),
])
def test_importers_check_entry_signatures(name, signature, exc, message):
    with pytest.raises(exc) as info:
        probe.import_entry(name, signature)
    assert str(info.value) == message


# Each line runs before pysource.treeprobe is imported in a fresh interpreter.
BLOCK_UTILS = """
import sys
class Block:
    def find_spec(self, name, path=None, target=None):
        if name == 'pysource.utils':
            raise ModuleNotFoundError(name=name)
sys.meta_path.insert(0, Block())
"""


@pytest.mark.parametrize("setup, message", [
    ("from pysource import symrec\n"
     "symrec.__c_api__['Scope'] = symrec.__c_api__['GlobalScope']",
     "TypeError: C function pysource.symrec.Scope has wrong signature (expected "
     "CScope* (PyObject*, PyObject*, const ScopeArgs*), got CScope* (PyObject*))"),
    ("from pysource import stmtline\ndel stmtline.__c_api__['kWith']",
     "ImportError: pysource.stmtline does not export expected C variable kWith"),
    (BLOCK_UTILS, "ImportError: cannot import name utils"),
])
def test_import_failures(fresh, setup, message):
    r = fresh(setup + "\nimport pysource.treeprobe")
    assert r.returncode != 0
    assert message in r.stderr.splitlines(), r.stderr


def test_a_failed_import_can_be_retried(fresh):
    r = fresh(BLOCK_UTILS + "try:\n    import pysource.treeprobe\nexcept ImportError:\n"
              "    pass\nsys.meta_path.pop(0)\nimport pysource.treeprobe\nprint('loaded')")
    assert r.stdout.split() == ["loaded"], r.stderr


# ---------------------------------------------------------------------------
# Class records and nodes.

def test_class_record_construction():
    record = tp.CNodeClassInfo(cls=tp.CAtom, nodetype=7, name="atom")
    assert probe.record_fields(record) == (tp.CAtom, 7, "atom", None)
    assert probe.record_fields(tp.CNodeClassInfo(tp.CNode, -1, None)) == (tp.CNode, -1, None, None)
    assert not any(hasattr(record, f) for f in ("fCls", "fNodeType", "fName", "fFirstFree"))


@pytest.mark.parametrize("args, exc, message", [
    ((tp.CNode, 1), TypeError, "CNodeClassInfo() takes exactly 3 positional arguments (2 given)"),
    ((tp.CNode, 2 ** 31, "x"), OverflowError, "value too large to convert to int"),
    ((tp.CNode, "1", "x"), TypeError, "'str' object cannot be interpreted as an integer"),
    ((tp.CNode, 1, b"x"), TypeError,
     "Argument 'name' has incorrect type (expected str, got bytes)"),
])
def test_class_record_construction_errors(args, exc, message):
    with pytest.raises(exc) as info:
        tp.CNodeClassInfo(*args)
    assert str(info.value) == message


@pytest.mark.parametrize("cls", NODE_CLASSES)
def test_a_new_node_has_its_fields_none_and_reads_them_only(cls):
    record = tp.CNodeClassInfo(cls, 1, "x")
    node = cls(record)
    assert (node.fChildren, node.fText, node.fContext, node.fNextFree) == (None,) * 4
    assert node.fClsInfo is record and cls().fClsInfo is None
    with pytest.raises(AttributeError):
        node.fText = "x"


def test_a_node_refuses_a_class_info_of_another_type():
    with pytest.raises(TypeError, match="Argument 'cls_info' has incorrect type"):
        tp.CNode(3)


# ---------------------------------------------------------------------------
# Free lists and recycling.

def test_a_recycled_tree_goes_onto_its_record_last_in_first_out():
    record = tp.CNodeClassInfo(tp.CNode, 5, "r")
    b, c = (probe.new_node(record, t, i, None) for i, t in enumerate("bc"))
    a = probe.new_node(record, None, 9, [b, c])
    assert tp.FinishedWithNode(a) is None
    assert free_list(record) == [c, b, a]
    assert all((n.fChildren, n.fText, n.fContext, n.fClsInfo) == (None, None, None, record)
               for n in (a, b, c))
    again = probe.new_node(record, "x", 1, None)
    assert again is c and again.fNextFree is None and free_list(record) == [b, a]


def test_a_node_on_its_free_list_is_held_once_by_the_list():
    """A release adds the one reference of the record or of the next node's link; a node
    taken passes the list's reference to the caller."""
    record = tp.CNodeClassInfo(tp.CNode, 5, "r")
    a, b = (probe.new_node(record, t, i, None) for i, t in enumerate("ab"))
    held = [sys.getrefcount(a), sys.getrefcount(b)]
    tp.FinishedWithNode(a)
    tp.FinishedWithNode(b)
    assert [sys.getrefcount(a), sys.getrefcount(b)] == [held[0] + 1, held[1] + 1]
    taken = probe.new_node(record, "x", 0, None)
    assert taken is b and free_list(record) == [a]
    assert [sys.getrefcount(a), sys.getrefcount(b)] == [held[0] + 1, held[1] + 1]
    del taken
    assert sys.getrefcount(b) == held[1]


def test_each_node_goes_onto_its_own_record():
    r1, r2 = tp.CNodeClassInfo(tp.CNode, 1, "a"), tp.CNodeClassInfo(tp.CNameLiteral, 2, "b")
    x, y = probe.new_node(r2, "x", 0, None), probe.new_node(r2, "y", 1, None)
    root = probe.new_node(r1, None, None, [x, y])
    probe.finished_with_node(root)
    assert free_list(r1) == [root] and free_list(r2) == [y, x]


def test_a_pseudo_root_goes_onto_no_list():
    record = tp.CNodeClassInfo(tp.CNode, 1, "a")
    child = probe.new_node(record, "x", 0, None)
    root = pseudo(tp.CMatchStmt, child)
    tp.NotCompiledFinishedWithNode(root)
    assert root.fChildren is None and root.fNextFree is None
    assert free_list(record) == [child]


def test_recycling_stops_below_depth_100(capsys):
    record = tp.CNodeClassInfo(tp.CNode, 1, "a")
    chain = [probe.new_node(record, "leaf", 0, None)]
    for _ in range(101):
        chain.append(probe.new_node(record, None, None, [chain[-1]]))
    tp.FinishedWithNode(chain[-1])
    assert capsys.readouterr().out == "depth too great\n"
    assert chain[0].fText == "leaf" and chain[0] not in free_list(record)
    assert chain[1].fChildren is None and len(free_list(record)) == 101


@pytest.mark.parametrize("above, printed, leaf_freed", [
    (99, False, True),
    (100, False, True),   # the deepest leaf still recycled
    (101, True, False),
])
def test_a_leaf_is_recycled_down_to_depth_100(capsys, above, printed, leaf_freed):
    record = tp.CNodeClassInfo(tp.CNode, 1, "a")
    chain = [probe.new_node(record, "leaf", 7, None)]
    for _ in range(above):
        chain.append(probe.new_node(record, None, None, [chain[-1]]))
    tp.FinishedWithNode(chain[-1])
    assert (capsys.readouterr().out == "depth too great\n") == printed
    assert (chain[0] in free_list(record)) == leaf_freed
    assert (chain[0].fText, chain[0].fContext) == ((None, None) if leaf_freed else ("leaf", 7))


class Token:
    """A token that is no str, whose release runs code."""
    released = 0

    def __del__(self):
        Token.released += 1


def any_leaf(record, text, context):
    """A leaf of the record (or of none) holding any token and context."""
    node = probe.new_node(record, "x", 0, None) if record else tp.CNode()
    probe.set_fields(node, text=text, context=context)
    return node


@pytest.mark.parametrize("text, context", [
    ("x", 0), (None, None), ("x", 10 ** 30), (Token(), 0), ("x", Token()), (b"x", 1.5)])
@pytest.mark.parametrize("with_record", [True, False])
def test_every_kind_of_leaf_is_released_alike(text, context, with_record):
    record = tp.CNodeClassInfo(tp.CNode, 1, "a")
    kept = tp.CNodeClassInfo(tp.CNode, 2, "b")
    leaf = any_leaf(record if with_record else None, text, context)
    taken = probe.new_node(record, "y", 1, None)
    tp.FinishedWithNode(taken)  # on its list already: released again, left as it is
    root = probe.new_node(kept, None, None, [leaf, taken, leaf])
    tp.FinishedWithNode(root)
    assert (leaf.fText, leaf.fContext, leaf.fChildren) == (None, None, None)
    assert free_list(record) == ([leaf, taken] if with_record else [taken])
    assert free_list(kept) == [root]


def test_a_token_whose_release_empties_the_tree_it_is_in():
    # A leaf with no record is held by the list alone: its token's release may drop it.
    roots = []

    class Emptying:
        def __del__(self):
            roots[0].fChildren.clear()

    record = tp.CNodeClassInfo(tp.CNode, 1, "a")
    released = Token.released
    roots.append(probe.new_node(record, None, None, [
        any_leaf(None, Emptying(), 0), any_leaf(None, "y", Token())]))
    tp.FinishedWithNode(roots[0])
    assert roots[0].fChildren is None and free_list(record) == [roots[0]]
    assert Token.released == released + 1


def test_a_subtree_dropped_as_too_deep_is_freed_without_the_collector(capsys):
    # A node taken from a free list keeps no link to the next free node: that link, taken
    # into the same tree, tied the dropped subtree into cycles.
    from pysource import stmtline
    analyzer = tp.CPGenAnalyzerImpl((3, 14, 0))
    text = "x = " + "(" * 300 + "1" + ")" * 300 + "\n"

    def analyse():
        for line in stmtline.LogicalsForText(text, 1):
            line.SetParsed(0)
            analyzer.AnalyzeSingleLogical(line, False, first_in_def=True)

    analyse()  # fills the free lists, which the analyses below take from
    gc.collect()
    gc.disable()
    try:
        analyse()
        analyse()
        assert gc.collect() == 0
    finally:
        gc.enable()
    assert "depth too great" in capsys.readouterr().out


def test_recycling_errors_leave_what_was_done():
    record = tp.CNodeClassInfo(tp.CNode, 1, "a")
    good = probe.new_node(record, "x", 0, None)
    root = probe.new_node(record, None, 5, [good, None])
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'fClsInfo'"):
        tp.FinishedWithNode(root)
    assert free_list(record) == [good, root] and root.fChildren == [good, None]
    with pytest.raises(AttributeError, match="fClsInfo"):
        tp.FinishedWithNode(None)
    with pytest.raises(TypeError, match="Cannot convert int to pysource.treeprobe.CNode"):
        tp.NotCompiledFinishedWithNode(3)
    with pytest.raises(TypeError, match="Argument 'node' has incorrect type"):
        tp.FinishedWithNode(3)


def test_a_long_free_list_is_released_without_deep_recursion():
    record = tp.CNodeClassInfo(tp.CNode, 1, "a")
    nodes = [probe.new_node(record, "x", i, None) for i in range(200000)]
    for node in nodes:
        tp.FinishedWithNode(node)
    del nodes
    assert len(free_list(record)) == 200000
    del record
    gc.collect()


def test_records_and_free_nodes_form_cycles_that_are_collected():
    class Tracked(tp.CNode):
        count = 0

        def __del__(self):
            Tracked.count += 1

    record = tp.CNodeClassInfo(Tracked, 1, "a")
    tp.FinishedWithNode(probe.new_node(record, "x", 0, None))
    del record
    gc.collect()
    assert Tracked.count == 1


# ---------------------------------------------------------------------------
# The child accessors of every node.

def three():
    return inner(tp.CNode, leaf("a"), inner(tp.CNode, leaf("b"), leaf("c")), leaf("d"))


@pytest.mark.parametrize("call, expected", [
    (lambda n: n.GetChildCount(), 3),
    (lambda n: src(n.GetChild(-1)), "d"),
    (lambda n: n.GetChild(3), None),
    (lambda n: n.GetChildText(0), "a"),
    (lambda n: n.GetChildText(1), None),
    (lambda n: n.GetChildText(5), None),
    (lambda n: n._DoesChildTextMatch("d"), True),
    (lambda n: n._DoesChildTextMatch(None), True),
    (lambda n: n._DoesChildTextMatch("b"), False),
    (lambda n: src(tp._FindLastNode(n)), "d"),
    (lambda n: probe.table_call(n, "_GetChildText", 0), "a"),
    (lambda n: probe.table_call(n, "_GetChildText", 3), None),
    (lambda n: n.GetStateName(), "inner"),
])
def test_inner_node_accessors(call, expected):
    assert call(three()) == expected


@pytest.mark.parametrize("call, expected", [
    (lambda n: n.GetChildCount(), 0),
    (lambda n: n.GetChild(0), None),
    (lambda n: n.GetChild(-1), None),
    (lambda n: n.GetChildText(5), None),
    (lambda n: n.GetChildText(-1), None),
    (lambda n: n._DoesChildTextMatch("x"), False),
    (lambda n: tp._FindLastNode(n) is n, True),
    (lambda n: tp.GetTokenEndIndex(n), 8),
    (lambda n: n.GetStateName(), "LEAF"),
])
def test_leaf_accessors(call, expected):
    assert call(leaf("x", context=7)) == expected


@pytest.mark.parametrize("call, exc, message", [
    (lambda: three().GetChild(-4), IndexError, "list index out of range"),
    (lambda: probe.table_call(leaf("x"), "_GetChildText", -1), TypeError,
     "'NoneType' object is not subscriptable"),
    (lambda: inner(tp.CNode, None, leaf("x")).GetChildText(0), AttributeError,
     "'NoneType' object has no attribute 'fText'"),
    (lambda: tp.GetTokenEndIndex(None), AttributeError,
     "'NoneType' object has no attribute 'GetChildCount'"),
    (lambda: tp.GetTokenEndIndex(leaf("x", context="7")), TypeError,
     'can only concatenate str (not "int") to str'),
    (lambda: three().GetChild("1"), TypeError, "'str' object cannot be interpreted as an integer"),
    (lambda: three()._DoesChildTextMatch(1), TypeError,
     "Argument 'text' has incorrect type (expected str, got int)"),
])
def test_child_accessor_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


def test_state_names_and_representation():
    keyword = probe.new_node(tp.CNodeClassInfo(tp.CKeywordLiteral, 1, "KEYWORD"), "if", 0, None)
    assert keyword.GetStateName() == "KEYWORD"
    assert tp.CMatchStmt().GetStateName() == "CMatchStmt"
    name = leaf("x", tp.CNameLiteral)
    assert repr(name) == "<CNameLiteral at %s: state=LEAF, text='x'>" % hex(id(name))
    assert repr(three()).endswith(": state=inner, text=None>")


def test_token_end_index_of_a_tree(parse):
    assert tp.GetTokenEndIndex(parse("x = f ( a , b )")) == 8
    assert tp.GetTokenEndIndex(parse("x = f ( a , b )").GetChild(0)) == 1


# ---------------------------------------------------------------------------
# Atoms and displays.

ATOMS = [
    # line, sub-expression count, sub-expressions from 0 (index 0 at least), tuple literal
    ("( a , b )", 2, ["a", "b"], True),
    ("( a , )", 1, ["a"], True),
    ("[ a , b ]", 2, ["a", "b"], False),
    ("[ a , b , ]", 2, ["a", "b"], False),
    ("[ a ]", 1, ["a"], False),
    ("( a )", 0, [None], False),
    ("( )", 0, [None], True),
    ("[ ]", 0, [None], False),
    ("{ }", 0, [None], False),
    ("( ( 1 , 2 ) )", 2, ["1", "2"], True),
    ("( ( ( a ) ) )", 0, [None], False),
    # A display inside a list display is one element.
    ("[ ( 1 , 2 ) ]", 1, ["( 1 , 2 )"], False),
    ("[ [ 1 , 2 ] ]", 1, ["[ 1 , 2 ]"], False),
    ("[ x for x in y ]", 0, [None], False),
    ("( x for x in y )", 0, [None], False),
    ("'a' 'b'", 0, [None], False),
]


@pytest.mark.parametrize("line, count, subs, is_tuple", ATOMS)
def test_atom_elements(parse, line, count, subs, is_tuple):
    atom = parse(line)
    assert atom.GetSubExprCount() == count
    assert [src(atom.GetSubExpr(i)) for i in range(len(subs))] == subs
    assert tp.IsTupleLiteralNode(atom) is is_tuple
    assert probe.is_tuple_literal_node(atom) is is_tuple


def test_one_display_in_a_list_has_no_second_element(parse):
    assert parse("[ ( 1 , 2 ) ]").GetSubExpr(1) is None


DISPLAYS = [
    # line, bracket, comprehension, set display, dict pairs, set members
    ("{ 1 , 2 }", "{", False, True, None, ["1", "2"]),
    ("{ 1 }", "{", False, True, None, ["1"]),
    # A lone member is the member itself, not its children.
    ("{ a + b }", "{", False, True, None, ["a + b"]),
    ("{ f ( x ) }", "{", False, True, None, ["f ( x )"]),
    ("{ lambda : 1 }", "{", False, True, None, ["lambda : 1"]),
    ("{ * a , b }", "{", False, True, None, ["* a", "b"]),
    ("{ 'a' : 1 , 'b' : 2 , }", "{", False, False, [("'a'", "1"), ("'b'", "2")], None),
    ("{ 'a' : 1 }", "{", False, False, [("'a'", "1")], None),
    ("{ 'a' : 1 , ** b }", "{", False, False, None, None),
    ("{ ** b }", "{", False, False, None, None),
    ("{ }", "{", False, False, [], None),
    ("{ x for x in y }", "{", True, True, None, ["x", "for x in y"]),
    ("{ k : v for k in y }", "{", True, False, None, None),
    ("[ x for x in y ]", "[", True, False, None, None),
    ("( x for x in y )", "(", True, False, None, None),
    ("'a' 'b'", None, False, False, None, None),
]


@pytest.mark.parametrize("line, bracket, comprehension, is_set, pairs, members", DISPLAYS)
def test_displays(parse, line, bracket, comprehension, is_set, pairs, members):
    atom = parse(line)
    assert atom.GetInitialBracket() == bracket
    assert atom.IsComprehension() is comprehension and atom.IsLiteral() is not comprehension
    assert atom.IsSetLiteral() is is_set and tp.IsSetLiteral(atom) is is_set
    got = atom.GetDictLiteralPairList()
    assert (None if got is None else [(src(k), src(v)) for k, v in got]) == pairs
    assert srcs(atom.GetSetLiteralMemberList()) == members
    assert atom.IsTwoPlusStringLiterals() is (line == "'a' 'b'")


@pytest.mark.parametrize("line, version, expected", [
    ("( x for x in y )", "3.8", True),
    ("( x for x in y )", "2.7", True),
    ("( a , b )", "3.8", False),
    ("( a )", "3.8", False),
    ("[ x for x in y ]", "3.8", False),
    ("( )", "3.8", False),
])
def test_generator_expression(parse, line, version, expected):
    assert tp.IsGenExpression(parse(line, version)) is expected


def test_list_displays_of_the_27_grammar(parse):
    atom = parse("[ a , b , c ]", "2.7")
    assert isinstance(atom.GetChild(1), tp.CListmakerNode)
    assert (atom.GetSubExprCount(), src(atom.GetSubExpr(2))) == (3, "c")
    comprehension = parse("[ x for x in y ]", "2.7")
    assert comprehension.IsComprehension() and comprehension.GetSubExprCount() == 0


@pytest.mark.parametrize("call, exc, message", [
    (lambda a: a.GetInitialBracket(), ValueError, "Atom node with no children"),
    (lambda a: a.GetSubExprCount(), ValueError, "Atom node with no children"),
    (lambda a: tp.IsSetLiteral(a), ValueError, "Atom node with no children"),
    (lambda a: tp.IsTupleLiteralNode(a), ValueError, "Atom node with no children"),
    (lambda a: tp.IsSetLiteral(None), AttributeError,
     "'NoneType' object has no attribute 'GetInitialBracket'"),
    (lambda a: tp.IsGenExpression(None), AttributeError,
     "'NoneType' object has no attribute 'GetChildCount'"),
    (lambda a: tp.IsSetLiteral(leaf("x")), TypeError,
     "Argument 'atom_node' has incorrect type (expected pysource.treeprobe.CAtom, got "
     "pysource.treeprobe.CNode)"),
])
def test_atom_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call(inner(tp.CAtom))
    assert str(info.value) == message


def test_an_atom_without_children_answers_the_flag_tests(parse):
    empty = inner(tp.CAtom)
    assert (empty.IsComprehension(), empty.IsLiteral(), empty.IsTwoPlusStringLiterals(),
            tp.IsGenExpression(empty)) == (False, True, False, False)
    with pytest.raises(ValueError, match="Not enough expressions in list"):
        parse("[ a , b ]").GetSubExpr(5)
    assert parse("[ a ]").GetSubExpr(5) is None


# ---------------------------------------------------------------------------
# Expression lists and comprehension clauses.

@pytest.mark.parametrize("line, is_tuple, count, elements, past", [
    ("a , b", True, 2, ["a", "b"], 2),
    ("a ,", True, 1, ["a"], 1),
    ("a , b ,", True, 2, ["a", "b"], 2),
])
def test_expression_lists(parse, line, is_tuple, count, elements, past):
    lst = parse(line)
    assert isinstance(lst, tp.CTestListStarExpr)
    assert (lst.IsTuple(), lst.IsGenExpr(), lst.GetSubExprCount()) == (is_tuple, False, count)
    assert [src(lst.GetSubExpr(i)) for i in range(count)] == elements
    with pytest.raises(ValueError, match="^Not enough expressions in list$"):
        lst.GetSubExpr(past)
    assert tp.IsTupleLiteralNode(lst)


def test_a_generator_list_has_no_elements(parse):
    lst = parse("( x for x in y )").GetChild(1)
    assert (lst.IsGenExpr(), lst.IsTuple(), lst.GetSubExprCount(), lst.GetSubExpr(0)) == \
        (True, False, 0, None)


def test_a_list_element_that_is_no_expression():
    lst = inner(tp.CTestListStarExpr, leaf("x"), leaf(","), leaf("y", tp.CNameLiteral))
    with pytest.raises(ValueError) as info:
        lst.GetSubExpr(0)
    assert str(info.value).startswith("Elenment 0 of <CTestListStarExpr at ")
    assert "fChildren = [<CNode at " in str(info.value)


@pytest.mark.parametrize("line, version, parts", [
    ("[ x for x in y ]", "3.8", (False, "x", "y", None)),
    ("[ x for x in y if z ]", "3.8", (False, "x", "y", "if z")),
    ("[ x for x in y for w in v ]", "3.8", (False, "x", "y", "for w in v")),
    ("[ x for a , b in p ]", "3.8", (False, "a , b", "p", None)),
    ("[ x async for x in y ]", "3.8", (True, "x", "y", None)),
    ("[ x async for x in y if z ]", "3.8", (True, "x", "y", "if z")),
    ("[ x for x in y if z ]", "2.7", (False, "x", "y", "if z")),
])
def test_comprehension_clauses(parse, line, version, parts):
    clause = parse(line, version).GetChild(1).GetChild(1)
    assert isinstance(clause, tp.CCompForNode)
    assert (clause.IsAsync(), src(clause.GetTargetNode()), src(clause.GetInNode()),
            src(clause.GetCompIterNode())) == parts


def test_the_flat_async_clause():
    parts = [leaf(t) for t in ("async", "for", "x", "in", "y")]
    clause = inner(tp.CCompForNode, *parts)
    assert (src(clause.GetTargetNode()), src(clause.GetInNode()), clause.GetCompIterNode()) == \
        ("x", "y", None)
    clause = inner(tp.CCompForNode, *parts, leaf("more"))
    assert src(clause.GetCompIterNode()) == "more"


# ---------------------------------------------------------------------------
# Trailers, atoms with trailers, power and unary forms.

@pytest.mark.parametrize("line, index, initial, dot, nested, tail", [
    ("x . y", 0, ".", "y", None, " .y>"),
    ("f ( )", 0, "(", None, None, " ( None )>"),
    ("f ( a , b )", 0, "(", None, "a , b", None),
    ("f ( a )", 0, "(", None, "a", None),
    ("f ( g ( x ) )", 0, "(", None, "g ( x )", None),
    ("a [ 1 : 2 ]", 0, "[", None, "1 : 2", None),
    ("a [ i , j ]", 0, "[", None, "i , j", None),
])
def test_trailers(parse, line, index, initial, dot, nested, tail):
    trailer = parse(line).GetTrailers()[index]
    assert isinstance(trailer, tp.CTrailer)
    assert (trailer.GetInitialToken(), trailer.GetDotName(), src(trailer.GetNestedNode())) == \
        (initial, dot, nested)
    assert repr(trailer).startswith("<CTrailer at id %s " % hex(id(trailer)))
    if tail:
        assert repr(trailer).endswith(tail)


def test_trailer_shapes_outside_the_grammar():
    empty = inner(tp.CTrailer)
    assert (empty.GetDotName(), empty.GetNestedNode()) == (None, None)
    for call in (empty.GetInitialToken, lambda: repr(empty)):
        with pytest.raises(ValueError, match="^Trailer node with no children$"):
            call()
    not_a_name = inner(tp.CTrailer, leaf("."), leaf("y"))
    assert not_a_name.GetDotName() is None and repr(not_a_name).endswith(" .None>")
    assert inner(tp.CTrailer, leaf("{"), leaf("x"), leaf("}")).GetNestedNode() is None


@pytest.mark.parametrize("line, version, cls, prefix, atom, trailers, exponent", [
    ("f ( x ) . y", "3.8", tp.CAtomExpr, None, "f", ["( x )", ". y"], None),
    ("await g ( )", "3.8", tp.CAtomExpr, "await", "g", ["( )"], None),
    ("await x", "3.8", tp.CAtomExpr, "await", "x", [], None),
    ("f ( a ) ( b )", "3.8", tp.CAtomExpr, None, "f", ["( a )", "( b )"], None),
    ("a ** 2", "3.8", tp.CPower, None, "a", [], "2"),
    ("a . b ( c ) ** 2", "3.8", tp.CPower, None, "a", [". b", "( c )"], "2"),
    ("await x ** 2", "3.8", tp.CPower, None, "x", [], "2"),
    ("a ** b ** c", "3.8", tp.CPower, None, "a", [], "b ** c"),
    ("a . b ( c ) ** 2", "2.7", tp.CPower, None, "a", [". b", "( c )"], "2"),
    ("a . b", "2.7", tp.CPower, None, "a", [". b"], None),
])
def test_atoms_with_trailers(parse, line, version, cls, prefix, atom, trailers, exponent):
    node = parse(line, version)
    assert type(node) is cls
    if cls is tp.CAtomExpr:
        assert src(node.GetPrefix()) == prefix
    else:
        assert src(node.GetExponentNode()) == exponent
    assert (src(node.GetAtom()), srcs(node.GetTrailers())) == (atom, trailers)
    assert probe.table_call(node, "GetAtom") is node.GetAtom()


def test_await_followed_by_a_trailer_is_the_atom():
    node = inner(tp.CAtomExpr, leaf("await", tp.CKeywordLiteral), inner(tp.CTrailer, leaf("("),
                                                                          leaf(")")))
    assert (node.GetPrefix(), src(node.GetAtom()), srcs(node.GetTrailers())) == \
        (None, "await", ["( )"])
    bare = tp.CAtomExpr()
    assert (bare.GetAtom(), bare.GetTrailers()) == (None, [])


def test_the_base_of_atoms_with_trailers():
    node = inner(tp.CAtomWithTrailers, leaf("a"), leaf("b"))
    for call in (node.GetAtom, node.GetTrailers, lambda: repr(node)):
        with pytest.raises(NotImplementedError):
            call()


def test_atom_expr_representation(parse):
    node = parse("f ( x )")
    assert repr(node) == "<CAtomExpr at id %s atom = %r trailers = %r>" % (
        hex(id(node)), node.GetAtom(), node.GetTrailers())


@pytest.mark.parametrize("line, expected", [
    ("- x", "-"), ("~ x", "~"), ("+ x", "+"),
])
def test_unary_operators(parse, line, expected):
    assert parse(line).GetUnaryOperator() == expected


def test_starred_and_unary_shapes(parse):
    star = parse("* rest , a = b").GetInitialTestExpr().GetChild(0)
    assert src(star.GetStarredExpression()) == "rest"
    assert tp.CFactorExpr().GetUnaryOperator() is None
    assert inner(tp.CFactorExpr, leaf("!"), leaf("x")).GetUnaryOperator() is None


# ---------------------------------------------------------------------------
# Literal leaves.

@pytest.mark.parametrize("text, is_float, value", [
    ("42", False, 42), ("1_000", False, 1000), ("007", False, 7), ("0x1F", False, None),
    ("0x1e", False, None), ("0XE", False, None), ("0o17", False, None), ("0b11", False, None),
    ("10L", False, None), ("3j", False, None), ("1.5", True, 1.5), ("1.", True, 1.0),
    (".5", True, 0.5), ("1e3", True, 1000.0), ("2E-1", True, 0.2), ("1_0.5", True, 10.5),
    ("1.5j", True, None), ("1e400", True, float("inf")), ("9" * 5000, False, None),
])
def test_number_literals(text, is_float, value):
    number = leaf(text, tp.CNumberLiteral)
    assert (number.IsFloat(), number.GetNumericValue()) == (is_float, value)


@pytest.mark.parametrize("text, prefix, non_raw, contents, value", [
    ("'abc'", "", "\0", "abc", "abc"),
    ("b'abc'", "b", "b", "abc", None),
    ('"""doc"""', "", "\0", "doc", "doc"),
    ("''", "", "\0", "", ""),
    ("''''''", "", "\0", "", ""),
    # Unfinished literals: the value's parse fails, an assertion while checks are on.
    ("'abc", "", "\0", "abc", AssertionError),
    ("f'{x}'", "f", "f", "{x}", None),
    ("rf'x'", "rf", "f", "x", None),
    ("Rb'x'", "Rb", "R", "x", None),
    ("rb'x'", "rb", "b", "x", None),
    ("r'\\n'", "r", "\0", "\\n", "\\n"),
    ("u'abc'", "u", "u", "abc", "abc"),
    ("U'x'", "U", "U", "x", "x"),
    ("'", "", "\0", "", AssertionError),
])
def test_string_literals(text, prefix, non_raw, contents, value):
    string = leaf(text, tp.CStringLiteral)
    assert (string.GetStringPrefix(), string.GetNonRawPrefixChar(),
            string.GetStringContents()) == (prefix, non_raw, contents)
    if value is AssertionError:
        with pytest.raises(AssertionError, match="^Failed to convert string literal"):
            string.GetStringValue()
    else:
        assert string.GetStringValue() == value


def test_literal_leaves_without_text():
    number, string = tp.CNumberLiteral(), tp.CStringLiteral()
    for call in (number.IsFloat, number.GetNumericValue, string.GetStringContents,
                 string.GetStringValue):
        with pytest.raises(TypeError):
            call()
    for call in (string.GetNonRawPrefixChar, string.GetStringPrefix):
        with pytest.raises(AssertionError):
            call()
    with pytest.raises(IndexError, match="string index out of range"):
        leaf("rb", tp.CStringLiteral).GetStringContents()


def test_literal_leaves_in_a_tree(parse):
    stmt = parse("x = ... if 'a' else 1.5")
    value = stmt.GetPostEqualsTestExpr(0)
    assert [type(c).__name__ for c in value.fChildren] == [
        "CExpression", "CKeywordLiteral", "CStringLiteral", "CKeywordLiteral", "CNumberLiteral"]
    ellipsis = value.GetChild(0)
    assert (ellipsis.GetSubExprCount(), ellipsis.GetSubExpr(0)) == (0, None)
    assert type(stmt.GetChild(0)) is tp.CNameLiteral and stmt.GetChild(0).GetChildCount() == 0


# ---------------------------------------------------------------------------
# Operator chains and other expressions.

@pytest.mark.parametrize("line, terms, operators", [
    ("a + b - c", ["a", "b", "c"], ["+", "-", None, None]),
    ("a not in b", ["a", "b"], ["not in", None, None, None]),
    ("x is not None", ["x", "None"], ["is not", None, None, None]),
    ("not x", ["x"], ["not", None, None, None]),
    ("a < b <= c", ["a", "b", "c"], ["<", "<=", None, None]),
    ("a or b and c", ["a", "b and c"], ["or", None, None, None]),
])
def test_operator_chains(parse, line, terms, operators):
    chain = parse(line)
    assert chain.GetTermCount() == len(terms)
    assert [src(chain.GetTerm(i)) for i in range(len(terms))] == terms
    assert [chain.GetOperatorStr(i) for i in (0, 1, 2, -1)] == operators
    assert chain.GetTerm(len(terms)) is None or len(terms) == 1


def test_operator_chain_shapes(parse):
    assert src(parse("not x").GetTerm(5)) == "x"
    assert parse("a or b and c").GetTerm(1).GetTermCount() == 2
    odd = inner(tp.COperatorExpression, leaf("a"), inner(tp.CNode, inner(tp.CNode, leaf("x"),
                                                                          leaf("y")), leaf("in")),
                leaf("b"))
    assert odd.GetOperatorStr(0) is None
    with pytest.raises(TypeError):
        tp.COperatorExpression().GetOperatorStr(0)
    assert tp.COperatorExpression().GetTermCount() == 0


@pytest.mark.parametrize("line, accessor, expected", [
    ("( n := f ( ) )", lambda a: (src(a.GetChild(1).GetAssignedName()),
                                  src(a.GetChild(1).GetRightHandExpression())), ("n", "f ( )")),
    ("yield x", lambda y: (src(y.GetValue()), y.IsYieldFrom()), ("x", False)),
    ("yield from g ( )", lambda y: (src(y.GetValue()), y.IsYieldFrom()), ("g ( )", True)),
    ("yield a , b", lambda y: (src(y.GetValue()), y.IsYieldFrom()), ("a , b", False)),
    ("yield from g ( )", lambda y: (src(y.GetChild(1).GetValue()), y.GetChild(1).IsYieldFrom()),
     ("g ( )", True)),
    ("x if c else y", lambda e: (type(e), srcs(e.fChildren[0::2])),
     (tp.CIfElseExpression, ["x", "c", "y"])),
])
def test_other_expressions(parse, line, accessor, expected):
    assert accessor(parse(line)) == expected


def test_lambda_parameters_read_as_parameters(parse):
    assert [src(r.name) for r in tp.GetDefiningArgInfoList(parse("lambda x , y = 1 : x")
                                                              .GetChild(1))] == ["x", "y"]


def test_yield_shapes():
    with pytest.raises(TypeError):
        tp.CYieldExpr().GetValue()
    assert inner(tp.CYieldArg, leaf("x")).GetValue().fText == "x"


# ---------------------------------------------------------------------------
# Call arguments.

def records(infos):
    return [(r.prefix, src(r.name), src(r.value), r.type_expr) for r in infos]


@pytest.mark.parametrize("line, version, expected", [
    ("f ( a , b , )", "3.8", [(None, None, "a", None), (None, None, "b", None)]),
    ("f ( a , k = v , * s , ** kw )", "3.8",
     [(None, None, "a", None), (None, "k", "v", None), ("*", None, "* s", None),
      ("**", None, "** kw", None)]),
    ("f ( * s )", "3.8", [(None, None, "* s", None)]),
    ("f ( * s )", "2.7", [("*", None, "s", None)]),
    ("f ( x for x in y )", "3.8", [(None, None, "x for x in y", None)]),
    ("f ( n := 1 , b )", "3.8", [(None, None, "n := 1", None), (None, None, "b", None)]),
    ("f ( k = v )", "3.8", [(None, "k", "v", None)]),
    ("f ( a , * s , ** kw )", "2.7",
     [(None, None, "a", None), ("*", None, "s", None), ("**", None, "kw", None)]),
])
def test_call_arguments(parse, line, version, expected):
    args = parse(line, version).GetTrailers()[0].GetNestedNode()
    assert records(tp.GetUsedArgInfoList(args)) == expected


def test_argument_nodes(parse):
    named = parse("f ( n := 1 )").GetTrailers()[0].GetNestedNode()
    assert (src(named.GetNameAssigned()), src(named.GetNamedRightHandExpression()),
            named.GetName(), named.GetValue() is named) == ("n", "1", None, True)
    keyword = parse("f ( k = v )").GetTrailers()[0].GetNestedNode()
    assert (keyword.GetNameAssigned(), src(keyword.GetName()), src(keyword.GetValue())) == \
        (None, "k", "v")
    gen = parse("f ( x for x in y )").GetTrailers()[0].GetNestedNode()
    assert gen.IsUnparenthesizedGenExpr() and not keyword.IsUnparenthesizedGenExpr()
    star = parse("f ( * s , a )").GetTrailers()[0].GetNestedNode().GetChild(0)
    assert star.GetPrefix() == "*"
    assert records(tp.GetUsedArgInfoList(None)) == [(None, None, None, None)]


def test_argument_records():
    rec = tp.CArgInfo()
    name = leaf("x", tp.CNameLiteral)
    rec.name, rec.prefix = name, "*"
    assert (rec.name, rec.prefix, rec.value, rec.type_expr) == (name, "*", None, None)
    del rec.name
    assert rec.name is None
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        rec.prefix = 1
    with pytest.raises(TypeError, match="^Cannot convert str to pysource.treeprobe.CNode$"):
        rec.value = "x"
    with pytest.raises(TypeError, match="Argument 'node' has incorrect type"):
        tp.GetUsedArgInfoList(3)


# ---------------------------------------------------------------------------
# Defining parameters and function headers.

@pytest.mark.parametrize("line, version, expected", [
    ("def f ( ) :", "3.8", []),
    ("def f ( x ) :", "3.8", [(None, "x", None, None)]),
    ("def f ( x : int ) :", "3.8", [(None, "x", None, "int")]),
    ("def f ( x , ) :", "3.8", [(None, "x", None, None)]),
    ("def f ( a , b : int = 1 , / , c = 2 , * , d , ** kw ) :", "3.8",
     [(None, "a", None, None), (None, "b", "1", "int"), (None, "c", "2", None),
      ("*", None, None, None), (None, "d", None, None), ("**", "kw", None, None)]),
    ("def f ( x = y , z ) :", "3.8", [(None, "x", "y", None), (None, "z", None, None)]),
    ("def f ( * args : int , ** kw , ) :", "3.8",
     [("*", "args", None, "int"), ("**", "kw", None, None)]),
    ("def f ( a , ( b , c ) , * args , ** kw ) :", "2.7",
     [(None, "a", None, None), [(None, "b", None, None), (None, "c", None, None)],
      ("*", "args", None, None), ("**", "kw", None, None)]),
    ("def f ( ( b ) ) :", "2.7", [[(None, "b", None, None)]]),
    # A tuple parameter's default is dropped, not given to the next parameter.
    ("def f ( ( a , b ) = p , c ) :", "2.7",
     [[(None, "a", None, None), (None, "b", None, None)], (None, "c", None, None)]),
])
def test_defining_parameters(parse, line, version, expected):
    def unpack(infos):
        return [unpack(i) if isinstance(i, list) else
                (i.prefix, src(i.name), src(i.value), src(i.type_expr)) for i in infos]
    parameters = parse(line, version).GetParameters()
    assert unpack(tp.GetDefiningArgInfoList(parameters)) == expected


def test_function_headers(parse):
    def_ = parse("def f ( x : int ) -> T : pass")
    assert type(def_) is tp.CFuncdefStmt
    assert (src(def_.GetParameters()), src(def_.GetReturnType()), src(def_.GetSuite())) == \
        ("( x : int )", "T", "pass")
    assert parse("def f ( ) : return x").GetReturnType() is None
    assert src(parse("def f ( ) : return x").GetSuite()) == "return x"
    assert not hasattr(def_, "GetFunctionName")
    tuple_param = parse("def f ( ( b ) ) :", "2.7").GetParameters().GetChild(1)
    assert (src(tuple_param.GetNestedListNode()), tuple_param.GetName(),
            tuple_param.GetTypeExpr()) == ("b", None, None)
    annotated = def_.GetParameters().GetChild(1)
    assert (src(annotated.GetName()), src(annotated.GetTypeExpr()),
            annotated.GetNestedListNode()) == ("x", "int", None)


def test_parameter_list_checks():
    stray = inner(tp.CDefiningArglistNode, leaf("x", tp.CNameLiteral), leaf("!"))
    with pytest.raises(AssertionError) as info:
        tp.GetDefiningArgInfoList(stray)
    assert str(info.value) == \
        "Text is not ( or ): text = '!', type(child) = <class 'pysource.treeprobe.CNode'>"
    with pytest.raises(AssertionError):
        tp.GetDefiningArgInfoList(leaf("x"))
    with pytest.raises(AttributeError, match="fText"):
        tp.GetDefiningArgInfoList(None)
    with pytest.raises(TypeError, match="^Cannot convert pysource.treeprobe.CNode to "
                                        "pysource.treeprobe.CParametersNode$"):
        inner(tp.CFuncdefStmt, leaf("def"), leaf("f"), leaf("x")).GetParameters()


# ---------------------------------------------------------------------------
# Expression and assignment statements.

@pytest.mark.parametrize("line, equals, aug, initial, post, annotation", [
    ("a = 1", 1, None, "a", ["1"], None),
    ("a = b = c", 2, None, "a", ["b", "c"], None),
    ("a , b = f ( x = 1 )", 1, None, "a , b", ["f ( x = 1 )"], None),
    ("a += 1", 0, "+=", "a", ["1"], None),
    ("a |= b", 0, "|=", "a", ["b"], None),
    ("a //= b", 0, "//=", "a", ["b"], None),
    ("a : int", 0, None, "a", [], ("int", None)),
    ("a : int = 5", 0, None, "a", [], ("int", "5")),
])
def test_expression_statements(parse, line, equals, aug, initial, post, annotation):
    stmt = parse(line)
    assert (stmt.GetEqualCount(), stmt.GetAugAssignOp(), src(stmt.GetInitialTestExpr())) == \
        (equals, aug, initial)
    assert [src(stmt.GetPostEqualsTestExpr(i)) for i in range(len(post))] == post
    with pytest.raises(ValueError, match="^Not enough ='s$"):
        stmt.GetPostEqualsTestExpr(len(post))
    node = stmt.GetAnnotatedAssignNode()
    assert (node and (src(node.GetTypeHintNode()), src(node.GetPostEqualsTestExpr()))) == \
        annotation


@pytest.mark.parametrize("texts, equals", [
    (("a", "=", "1"), 1), (("a", "=", "b", "=", "c"), 2), (("a", "+=", "1"), 0),
    (("a", "==", "b"), 0), (("=",), 1), ((), 0)])
def test_equal_count_of_any_children(texts, equals):
    stmt = tp.CExprStmt()
    probe.set_fields(stmt, children=[leaf(t) for t in texts])
    assert stmt.GetEqualCount() == equals


@pytest.mark.parametrize("children, exc", [
    ([leaf("a"), None, leaf("1")], AttributeError), ([leaf("a"), "=", leaf("1")], TypeError),
    (None, TypeError)])
def test_equal_count_refuses_children_other_than_nodes(children, exc):
    stmt = tp.CExprStmt()
    probe.set_fields(stmt, children=children)
    with pytest.raises(exc):
        stmt.GetEqualCount()

# ---------------------------------------------------------------------------
# Imports.

@pytest.mark.parametrize("line, names", [
    ("import os", [("os", None)]),
    ("import os . path", [("os.path", None)]),
    ("import os . path as p", [("os.path", "p")]),
    ("import a , b . c as d", [("a", None), ("b.c", "d")]),
])
def test_plain_imports(parse, line, names):
    stmt = parse(line)
    assert type(stmt) is tp.CImportNamesStmt
    assert [probe.as_name_fields(r) for r in stmt.GetAsNameList()] == names


@pytest.mark.parametrize("line, index, module, star, names", [
    ("from os import path", 2, "os", False, [("path", None)]),
    ("from . import x", 2, ".", False, [("x", None)]),
    ("from . . pkg . mod import ( a as b , c , )", 4, "..pkg.mod", False,
     [("a", "b"), ("c", None)]),
    ("from ... import y", 2, "...", False, [("y", None)]),
    ("from x import ( a )", 2, "x", False, [("a", None)]),
    ("from x import *", 2, "x", True, [("*", None)]),
    ("from x import ( a , b )", 2, "x", False, [("a", None), ("b", None)]),
])
def test_from_imports(parse, line, index, module, star, names):
    stmt = parse(line)
    assert (stmt._GetImportIndex(), stmt.GetFromString(), stmt.GetImportStar()) == \
        (index, module, star)
    assert [probe.as_name_fields(r) for r in stmt.GetAsNameList()] == names


# A child text of another class than str, which a caller may set, equals no str text
# and None only when it is None: the searches answer no match rather than raising.
@pytest.mark.parametrize("child_text, text, match, position", [
    (b"b", "b", False, -1),
    (7, "b", False, -1),
    (b"b", None, False, -1),
    ("b", "b", True, 1),
])
def test_child_text_searches_over_texts_of_other_classes(child_text, text, match, position):
    other = leaf("b")
    probe.set_fields(other, text=child_text)
    node = inner(tp.CNode, leaf("a"), other)
    assert node._DoesChildTextMatch(text) is match
    assert tp._GetMatchingChildToken(node, text) == position


# A child text whose == empties its node's child list, freeing the text while it is
# compared: run under an allocator where a read of the freed text fails the process.
kDropDuringCompare = r'''
import _treeprobe_probe as probe
from pysource import treeprobe as tp
holder = {}
class Dropping:
    __hash__ = None
    def __eq__(self, other):
        holder["node"].fChildren.clear()
        return NotImplemented
child = probe.new_node(tp.CNodeClassInfo(tp.CNode, 0, "LEAF"), "a", 0, None)
probe.set_fields(child, text=Dropping())
holder["node"] = node = probe.new_node(tp.CNodeClassInfo(tp.CNode, 300, "inner"), None, None,
                                       [child])
del child
print(%s)
'''


@pytest.mark.parametrize("call, answer", [
    ('node._DoesChildTextMatch("b")', "False"),
    ('tp._GetMatchingChildToken(node, "b")', "-1"),
])
def test_child_text_searches_hold_the_text_they_compare(call, answer):
    # The debugging allocator, unless the process runs under another that finds such
    # reads itself (the sanitizer build's).
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.setdefault("PYTHONMALLOC", "debug")
    r = subprocess.run([sys.executable, "-c", kDropDuringCompare % call], env=env,
                       capture_output=True, text=True, check=False)
    assert (r.returncode, r.stdout.strip()) == (0, answer), r.stderr[-2000:]


def test_import_functions():
    assert tp._TextForImportName([]) == ""
    assert tp._GetMatchingChildToken(leaf("x"), "x") == -1
    node = inner(tp.CNode, leaf("a"), leaf("b"), leaf("b"))
    assert (tp._GetMatchingChildToken(node, "b"), tp._GetMatchingChildToken(node, None)) == (1, -1)
    assert probe.as_name_fields(tp._ProcessSingleModuleNameAs(leaf("m"))) == ("m", None)
    with pytest.raises(AttributeError, match="GetChildCount"):
        tp._ProcessAsNamesList(None)
    missing = inner(tp.CFromImportStmt, leaf("from"), leaf("x"))
    assert (missing._GetImportIndex(), missing.GetFromString()) == (-1, None)


# ---------------------------------------------------------------------------
# Simple statements.

@pytest.mark.parametrize("line, targets", [
    ("del x", ["x"]),
    ("del x , y [ 0 ]", ["x", "y [ 0 ]"]),
    ("del x ,", ["x"]),
    ("del ( x , y )", ["( x , y )"]),
])
def test_del_statements(parse, line, targets):
    assert srcs(parse(line).GetExpressions()) == targets


def test_simple_statements(parse):
    assert parse("global a , b").GetUtf8NameList() == ["a", "b"]
    assert parse("nonlocal n").GetUtf8NameList() == ["n"]
    assert src(parse("return x").GetValue()) == "x"
    assert src(parse("return a , b").GetValue()) == "a , b"
    assert pseudo(tp.CReturnStmt, leaf("return")).GetValue() is None
    assert pseudo(tp.CDelStmt, leaf("del"), leaf("x"), leaf("y")).GetExpressions() == []
    assert type(parse("pass")) is tp.CKeywordLiteral


# ---------------------------------------------------------------------------
# Compound statement headers.

@pytest.mark.parametrize("line, name, bases", [
    ("class A :", "A", []),
    ("class A ( ) :", "A", []),
    ("class A ( B , metaclass = M ) :", "A", [(None, None, "B", None), (None, "metaclass", "M",
                                                                       None)]),
    ("class A ( B ) :", "A", [(None, None, "B", None)]),
])
def test_class_headers(parse, line, name, bases):
    stmt = parse(line)
    assert (stmt.GetClassName(), records(stmt.GetBaseClassList())) == (name, bases)


@pytest.mark.parametrize("line, test", [
    ("if x > 0 :", "x > 0"), ("elif x > 0 :", "x > 0"), ("else :", "0"),
])
def test_if_headers(parse, line, test):
    stmt = parse(line)
    assert type(stmt) is tp.CIfStmt and src(stmt.GetTestExpression()) == test
    assert stmt.GetChildCount() == (7 if line.startswith("else") else 4)


def test_a_test_that_is_no_expression():
    stmt = pseudo(tp.CIfStmt, leaf("if"), leaf("x"), leaf(":"), leaf("pass"))
    with pytest.raises(AssertionError) as info:
        stmt.GetTestExpression()
    assert str(info.value).startswith("Not a CExpression: self.fChildren[1]=<CNode at ")


@pytest.mark.parametrize("line, target, iterable, body, else_body", [
    ("for k , v in d . items ( ) :", "k , v", "d . items ( )", "pass", None),
    ("for x in y : print ( x )", "x", "y", "print ( x )", None),
    ("for x in y : a ( ) ; b ( )", "x", "y", "a ( ) ; b ( ) \n", None),
])
def test_for_headers(parse, line, target, iterable, body, else_body):
    stmt = parse(line)
    assert (src(stmt.GetTarget()), src(stmt.GetInExpression()), src(stmt.GetBody()),
            src(stmt.GetElseBody())) == (target, iterable, body, else_body)


def test_for_with_else(parse):
    stmt = parse("for x in y : pass")
    full = pseudo(tp.CForStmt, *stmt.fChildren, leaf("else"), leaf(":"), leaf("tail"))
    assert src(full.GetElseBody()) == "tail"


@pytest.mark.parametrize("line, exc_type, target", [
    ("except ValueError as e :", "ValueError", "e"),
    ("except ( A , B ) :", "( A , B )", None),
])
def test_except_header_layout(parse, line, exc_type, target):
    clause = parse(line).GetChild(3)
    assert type(clause) is tp.CExceptClause
    assert (src(clause.GetChild(1)), src(clause.GetChild(3))) == (exc_type, target)


# ---------------------------------------------------------------------------
# Match and case headers and patterns, as the hand-written parser builds them.

def case(*children):
    return pseudo(tp.CCaseStmt, leaf("case"), *children)


@pytest.mark.parametrize("node, pattern, guard, body", [
    (case(leaf("_", tp.CNameLiteral), leaf(":")), "_", None, None),
    (case(leaf("x"), pseudo(tp.CIfStmt, leaf("if"), leaf("x"), leaf(":"), leaf("pass")),
          leaf(":")), "x", "if x : pass", None),
    (case(leaf("0"), leaf(":"), leaf("return")), "0", None, "return"),
    (case(pseudo(tp.CSequencePatternNode, leaf("["), leaf("a"), leaf("]")),
          pseudo(tp.CIfStmt, leaf("if"), leaf("r"), leaf(":"), leaf("pass")), leaf(":"),
          leaf("pass")), "[ a ]", "if r : pass", "pass"),
])
def test_case_headers(node, pattern, guard, body):
    assert (src(node.GetPattern()), src(node.GetGuard()), src(node.GetBody())) == \
        (pattern, guard, body)


def test_match_headers(parse):
    subject = parse("command . split ( )")
    match = pseudo(tp.CMatchStmt, leaf("match"), subject, leaf(":"))
    assert match.GetTestExpression() is subject and match.fClsInfo is None
    tp.FinishedWithNode(match)
    assert match.fChildren is None


# ---------------------------------------------------------------------------
# Type parameters and type aliases.

def type_param(*texts_and_nodes):
    return pseudo(tp.CTypeParameter, *[leaf(t) if isinstance(t, str) else t
                                       for t in texts_and_nodes])


@pytest.mark.parametrize("param, name_index, name, prefix, spec, default", [
    (type_param("T"), 0, "T", None, None, None),
    (type_param("*", "Ts"), 1, "Ts", "*", None, None),
    (type_param("**", "P"), 1, "P", "**", None, None),
    (type_param("T", ":", "int"), 0, "T", None, "int", None),
    (type_param("T", "=", "int"), 0, "T", None, None, "int"),
    (type_param("T", ":", "int", "=", "bool"), 0, "T", None, "int", "bool"),
    (type_param(), -1, None, None, None, None),
    (type_param("*"), -1, None, "*", None, None),
])
def test_type_parameters(param, name_index, name, prefix, spec, default):
    assert (param._GetNameIndex(), param.GetName(), param.GetPrefix(), src(param.GetSpecNode()),
            src(param.GetDefaultNode())) == (name_index, name, prefix, spec, default)
    assert src(param.GetNameNode()) == name


def test_type_parameter_statements(parse):
    header = parse("def first ( xs ) :")
    t = type_param("T")
    with_params = pseudo(tp.CWithTypeParameters, t, header)
    assert with_params.GetTypeParameters() == [t]
    assert with_params.GetTypeParameterScopedStatement() is header
    assert pseudo(tp.CWithTypeParameters, header).GetTypeParameters() == []
    alias = pseudo(tp.CTypeAliasStmt, leaf("Pairs"), t, leaf("="), leaf("list"))
    assert (alias.GetTypeParameters(), src(alias.GetAliasName()),
            src(alias.GetAliasDefinition())) == ([t], "Pairs", "list")
    plain = pseudo(tp.CTypeAliasStmt, leaf("Num"), leaf("="), leaf("int"))
    assert plain.GetTypeParameters() == []
    with pytest.raises(IndexError):
        pseudo(tp.CTypeAliasStmt).GetAliasName()


# ---------------------------------------------------------------------------
# Python subclasses of the open classes, reached from native calls.

def subclass(base, **methods):
    return type("Py" + base.__name__, (base,), methods)


@pytest.mark.parametrize("make, call, expected", [
    # CNode's child count, read by the tree functions through the table.
    (lambda: inner(subclass(tp.CNode, GetChildCount=lambda self: 0), leaf("a")),
     lambda n: tp._FindLastNode(n) is n, True),
    # The contents' own count answers for the atom around it.
    (lambda: inner(tp.CAtom, leaf("("),
                   inner(subclass(tp.CTestListStarExpr, GetSubExprCount=lambda self: 7),
                         leaf("a", tp.CNameLiteral), leaf(",")), leaf(")")),
     lambda a: a.GetSubExprCount(), 7),
    (lambda: leaf("0x10", subclass(tp.CNumberLiteral, IsFloat=lambda self: True)),
     lambda n: n.GetNumericValue(), None),
    (lambda: leaf("10", subclass(tp.CNumberLiteral, IsFloat=lambda self: True)),
     lambda n: n.GetNumericValue(), 10.0),
    (lambda: inner(subclass(tp.COperatorExpression, GetTermCount=lambda self: 1), leaf("a"),
                   leaf("+"), leaf("b")),
     lambda n: (src(n.GetTerm(0)), n.GetOperatorStr(0)), ("+", "a")),
    (lambda: inner(subclass(tp.CAtomExpr, GetPrefix=lambda self: None), leaf("await"), leaf("x")),
     lambda n: src(n.GetAtom()), "await"),
    (lambda: inner(subclass(tp.CCompForNode, IsAsync=lambda self: True),
                   *[leaf(t) for t in "f x i y z".split()]),
     lambda n: src(n.GetTargetNode()), "i"),
    (lambda: inner(subclass(tp.CFactorExpr, GetChildText=lambda self, i: "~"), leaf("-"),
                   leaf("x")),
     lambda n: n.GetUnaryOperator(), "~"),
    (lambda: inner(subclass(tp.CTestListStarExpr, IsGenExpr=lambda self: True), leaf("a"),
                   leaf(","), leaf("b")),
     lambda n: (n.IsTuple(), n.GetSubExprCount()), (False, 0)),
    (lambda: inner(tp.CYieldExpr, leaf("yield"),
                   inner(subclass(tp.CYieldArg, GetValue=lambda self: None), leaf("from"),
                         leaf("x"))),
     lambda n: n.GetValue(), None),
    (lambda: pseudo(subclass(tp.CTypeParameter, GetPrefix=lambda self: "*"), leaf("T"),
                    leaf("U")),
     lambda n: n.GetName(), "U"),
    (lambda: inner(subclass(tp.CExpression, GetSubExprCount=lambda self: 3), leaf("x")),
     lambda n: probe.table_call(n, "GetSubExprCount"), 3),
])
def test_python_redefinitions_are_reached_natively(make, call, expected):
    assert call(make()) == expected


def test_a_redefinition_that_empties_the_tree_under_a_native_call():
    class Emptying(tp.CTestListStarExpr):
        def GetSubExprCount(self):
            atom.fChildren.clear()
            return 1

    atom = inner(tp.CAtom, leaf("("), inner(Emptying, leaf("a", tp.CNameLiteral), leaf(",")),
                 leaf(")"))
    with pytest.raises(IndexError, match="list index out of range"):
        atom.GetSubExpr(1)


@pytest.mark.parametrize("cls, name, result, op, message", [
    (tp.CExpression, "GetSubExpr", 1, "GetSubExpr",
     "Cannot convert int to pysource.treeprobe.CExpression"),
    (tp.CNode, "GetChildCount", "x", "GetChildCount",
     "'str' object cannot be interpreted as an integer"),
    (tp.CNode, "GetChildText", 5, "GetChildText", "Expected str, got int"),
    (tp.CAtomWithTrailers, "GetTrailers", (), "GetTrailers", "Expected list, got tuple"),
])
def test_redefinitions_must_answer_the_declared_type(cls, name, result, op, message):
    node = subclass(cls, **{name: lambda self, *args: result})()
    with pytest.raises(TypeError) as info:
        probe.table_call(node, op, 0)
    assert str(info.value) == message


def test_a_class_without_redefinitions_calls_its_own_operations():
    plain = subclass(tp.COperatorExpression)
    node = inner(plain, leaf("a"), leaf("+"), leaf("b"))
    assert (probe.table_call(node, "GetTermCount"), probe.table_call(node, "GetOperatorStr", 0)) \
        == (2, "+")


# ---------------------------------------------------------------------------
# The analyzer interface and the classes still to come.

def test_analyzer_interface():
    assert tp.CPGenAnalyzer(0).fPy3 is False and tp.CPGenAnalyzer(2).fPy3 is True
    with pytest.raises(NotImplementedError):
        tp.CPGenAnalyzer(1).AnalyzeSingleLogical(None, False)
    with pytest.raises(NotImplementedError):
        probe.analyze(tp.CPGenAnalyzer(1), None, False, False)
    with pytest.raises(TypeError, match="Argument 'logical' has incorrect type"):
        tp.CPGenAnalyzer(1).AnalyzeSingleLogical(3, False)

    class Analyzer(tp.CPGenAnalyzer):
        def AnalyzeSingleLogical(self, logical, in_async_def, first_in_def=False):
            return (logical, in_async_def, first_in_def)

    assert probe.analyze(Analyzer(1), None, 1, 0) == (None, True, False)


def test_node_to_text_converter_settings():
    conv = tp.CNodeToTextConverter(True, include_arg_text=1)
    assert (conv._fIncludeBracketText, conv._fIncludeStringContents, conv._fIncludeArgText,
            conv._fRecursionDepth, conv._fMaxDepth) == (True, False, True, 0, 100)


# ---------------------------------------------------------------------------
# Every accessor on every node of a set of trees, with their error paths, then the
# trees recycled: nothing leaks, nothing crashes.

LEAK_LINES = ["x = f ( a , * b , k = 1 ) . y [ 0 ]", "for k , v in d . items ( ) :",
              "class A ( B , metaclass = M ) :", "from . . p import ( a as b , c )",
              "def f ( a , b : int = 1 , * , c , ** kw ) -> T :", "a : int = { 1 , 2 }",
              "y = [ x async for x in z if x ] + ( 1 , ) * - 2 ** 3",
              "del a , b [ 0 ]", "return lambda x , y = 1 : ( yield from g ( ) )",
              "x = { 'a' : 1 , ** b } if not c else ( n := 2 )"]


def every_node(node):
    yield node
    for child in node.fChildren or ():
        if isinstance(child, tp.CNode):
            yield from every_node(child)


# What an accessor may raise for a shape it cannot read.
SHAPE_ERRORS = (TypeError, ValueError, IndexError, AttributeError, AssertionError,
                NotImplementedError)


def call_every_accessor(node):
    for name in dir(type(node)):
        if not name[0].isupper() and not name.startswith("_Get"):
            continue
        method = getattr(node, name)
        if not callable(method) or isinstance(method, type):
            continue
        for args in ((), (0,), (-1,), (5,)):
            try:
                method(*args)
            except SHAPE_ERRORS:
                pass
    try:
        repr(node)
    except SHAPE_ERRORS:
        pass


def test_accessors_and_recycling_do_not_leak(trees):
    def workload():
        for line in LEAK_LINES:
            root = trees["3.8"].parse(line)
            for node in every_node(root):
                call_every_accessor(node)
            tp.FinishedWithNode(root)

    workload()
    if leakcheck.counts_references(tp):
        assert leakcheck.reference_growth(workload, 100) < 50
    else:
        assert leakcheck.memory_growth(workload, 100) < 20000


def test_accessors_survive_malformed_trees():
    """Random shapes of every class, with None, non-node and missing children: every
    accessor answers or raises, and recycling follows."""
    rng = random.Random(14)
    texts = ["(", ")", "[", "{", ",", ":", "=", "*", "**", ".", "as", "for", "async", "await",
             "from", "import", "->", "x", "'s'", "0x1", None]

    def make(depth):
        cls = rng.choice(NODE_CLASSES)
        node = cls(tp.CNodeClassInfo(cls, 1, "r") if rng.random() < 0.8 else None)
        if depth == 0 or rng.random() < 0.3:
            probe.set_fields(node, text=rng.choice(texts), context=rng.choice([0, 3, None, "c"]))
        else:
            children = [rng.choice([None, 7]) if rng.random() < 0.1 else make(depth - 1)
                        for _ in range(rng.randrange(0, 7))]
            probe.set_fields(node, children=children)
        return node

    for _ in range(300):
        root = make(3)
        for node in every_node(root) if isinstance(root, tp.CNode) else ():
            if isinstance(node, tp.CNode):
                call_every_accessor(node)
                for fn in (tp._FindLastNode, tp.GetTokenEndIndex, tp.IsTupleLiteralNode,
                           tp.GetUsedArgInfoList, tp.GetDefiningArgInfoList,
                           tp._ProcessAsNamesList, lambda n: tp._TextForImportName([n])):
                    try:
                        fn(node)
                    except SHAPE_ERRORS:
                        pass
        try:
            tp.FinishedWithNode(root)
        except SHAPE_ERRORS:
            pass


# ---------------------------------------------------------------------------
# Python classes with a node class after their first base.  A node holds one method
# table; it is the one of the first node class of its class's order, which is what the
# instance tests take it to be.

class _NodeFirst(tp.CNode):
    pass


def _second_base_classes():
    out = []
    for name in sorted(dir(tp)):
        cls = getattr(tp, name)
        if not (isinstance(cls, type) and issubclass(cls, tp.CNode)) or cls is tp.CNode:
            continue
        try:
            second = type("Second" + name, (_NodeFirst, cls), {})
            direct = type("Direct" + name, (cls,), {})
        except TypeError:  # not a base class
            continue
        out.append((cls, second, direct))
    return out


def _outcome(method, node, args):
    try:
        return "value", repr(method(node, *args))
    except Exception as e:  # the same failure counts as the same answer
        return "error", type(e)


@pytest.mark.parametrize("cls, second, direct", _second_base_classes(),
                         ids=lambda c: c.__name__)
def test_a_node_class_as_second_base_answers_as_a_direct_base(cls, second, direct):
    # Each method of the class, called on a bare node of each form with no argument
    # and with a first one of 0.
    for name, method in vars(cls).items():
        if name.startswith("__") or not callable(method):
            continue
        for args in ((), (0,)):
            assert _outcome(method, second(), args) == _outcome(method, direct(), args), name


# Two node classes whose tables one serves, down the first base's chain or as the table
# of a class on it, make nodes.
@pytest.mark.parametrize("bases", [
    (tp.CReturnStmt, tp.CPassStmt), (tp.CAtomExpr, tp.CNameLiteral),
    (_NodeFirst, tp.CStringLiteral, tp.CNameLiteral),
], ids=lambda b: "-".join(c.__name__ for c in b))
def test_node_classes_whose_tables_one_serves_make_nodes(bases):
    node = type("Both", bases, {})()
    assert node.GetChildCount() == 0


class _TwoOrder(type):
    def mro(cls):
        return [cls, tp.CStringLiteral, tp.CAtomExpr] + list(tp.CAtomExpr.__mro__[1:])


# A class whose order holds two node classes neither derived from the other has no
# table its nodes could hold: making one is refused, by a second base or a made-up order.
@pytest.mark.parametrize("make", [
    lambda: type("Both", (tp.CStringLiteral, tp.CAtomExpr), {}),
    lambda: type("BothAfterFirst", (_NodeFirst, tp.CStringLiteral, tp.CAtomExpr), {}),
    lambda: _TwoOrder("Ordered", (tp.CNode,), {}),
])
def test_a_node_of_two_unrelated_node_classes_is_refused(make):
    cls = make()
    with pytest.raises(TypeError, match="method tables"):
        cls()


class _LeaveOutBase(type):
    def mro(cls):
        return [cls, tp.CNode, object]


# An order that leaves out the first base: its nodes hold the table of that base, as its
# own tests find it; the order offers none of its methods.
def test_an_order_leaving_out_the_first_base_keeps_that_bases_table():
    cls = _LeaveOutBase("Dropped", (tp.CStringLiteral,), {})
    node = cls()
    probe.set_fields(node, text="'a'")
    with pytest.raises(AttributeError, match="GetStringPrefix"):
        tp.CNodeToTextConverter()._BytesForStringLiteral(node)


# A node given a new class takes the table that class's nodes are made with; a class
# whose nodes could hold none is refused, the node keeping its class.
def test_a_node_given_another_class_answers_as_one_made_of_it():
    class Plain(tp.CNode):
        pass

    number = type("Number", (_NodeFirst, tp.CNumberLiteral), {})
    for name, method in vars(tp.CNumberLiteral).items():
        if name.startswith("__") or not callable(method):
            continue
        for args in ((), (0,)):
            node = Plain()
            node.__class__ = number
            assert _outcome(method, node, args) == _outcome(method, number(), args), name
    node = Plain()
    with pytest.raises(TypeError, match="method tables"):
        node.__class__ = type("Both", (_NodeFirst, tp.CStringLiteral, tp.CAtomExpr), {})
    assert type(node) is Plain and node.__class__ is Plain
