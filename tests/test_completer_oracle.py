"""The completion point at the attribute of every attribute expression of the
parsable standard-library files, outside lambdas and comprehensions, against the
file's syntax tree: the point is an attribute completion of the expression the tree
has before the dot (compared as trees, so line breaks, blanks and parentheses aside),
and the scope the file's analysis names for the line, without its indices, is the
chain of the def and class names around the expression."""
import ast
import re

import pytest

import stdlibfiles
from pysource import analysis, completer, stmtline
from zirkbase import location

kShards = 4
kScoping = (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)
# Expressions evaluated elsewhere than where they stand: left out.
kSkipped = (ast.Lambda, ast.ListComp, ast.SetComp, ast.DictComp, ast.GeneratorExp)


def attributes(tree):
    """(Attribute node, dotted names of the defs and classes around it) of `tree`."""
    found = []

    def walk(node, chain):
        for field, value in ast.iter_fields(node):
            children = value if isinstance(value, list) else [value]
            for child in children:
                if not isinstance(child, ast.AST) or isinstance(child, kSkipped):
                    continue
                inner = chain
                # A def's or class's decorators stand before it, in the scope around it.
                if isinstance(node, kScoping) and field != "decorator_list":
                    inner = chain + (node.name,)
                if isinstance(child, ast.Attribute):
                    found.append((child, ".".join(inner)))
                walk(child, inner)
    walk(tree, ())
    return found


def same_tree(text, node):
    try:
        parsed = ast.parse(text, mode="eval").body
    except SyntaxError:
        return False
    return ast.dump(parsed) == ast.dump(node)


def disagreements(path, src):
    tree = ast.parse(src)
    logicals, count = stmtline.LogicalsForText(src), completer.LineCount(src)
    ana = analysis.CPySourceAnalysis(location.CreateFromPath(str(path)))
    ana._SourceText = lambda: src
    left = []
    try:
        for node, chain in attributes(tree):
            lineno = node.end_lineno
            col = node.end_col_offset - len(node.attr.encode("utf-8"))
            point = completer.PointInText(logicals, count, lineno, col)
            if point.mode != completer.kAttribute or point.prefix or \
                    not same_tree(point.expr, node.value):
                left.append((path.name, lineno, col, ast.get_source_segment(src, node.value),
                             point.mode, point.expr))
                continue
            scope = re.sub(r"\|\d+\|", "", ana.FindScopeContainingLine(lineno))
            if scope != chain:
                left.append((path.name, lineno, col, "scope", chain, scope))
    finally:
        ana.destroy()
    return left


@pytest.mark.parametrize("shard", range(kShards))
def test_points_of_the_library_attributes(shard):
    left = []
    for k, (path, src) in enumerate(stdlibfiles.parsable_sources()):
        if k % kShards == shard:
            left.extend(disagreements(path, src))
    assert left[:20] == [] and len(left) == 0
