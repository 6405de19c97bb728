"""Expression-text utilities of pysource.symrec over the expression texts of the
standard library, against pure-Python equivalents built on str.split and a bracket
counter."""
import ast
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from common import report, stdlib_sources  # noqa: E402

from pysource import symrec  # noqa: E402

OPEN, CLOSE = "([{", ")]}"


def expression_texts(limit=20000):
    """Source texts of attribute, call and subscript expressions, as written."""
    texts = []
    for source in stdlib_sources():
        try:
            tree = ast.parse(source)
        except (SyntaxError, ValueError):
            continue
        for node in ast.walk(tree):
            if isinstance(node, (ast.Attribute, ast.Call, ast.Subscript)):
                text = ast.get_source_segment(source, node)
                if text and "\n" not in text:
                    texts.append(text)
                    if len(texts) >= limit:
                        return texts
    return texts


def py_split(text, sep=","):
    """Top-level split by a bracket counter; quotes are not looked at."""
    parts, depth, start = [], 0, 0
    for i, c in enumerate(text):
        if c in OPEN:
            depth += 1
        elif c in CLOSE:
            depth -= 1
        elif c == sep and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return parts


def py_trailers(text):
    """The base and trailers by a bracket counter over str.split('.') pieces."""
    parts, depth = [], 0
    for piece in text.split("."):
        if parts and depth == 0:
            parts.append("." + piece)
        elif parts:
            parts[-1] += "." + piece
        else:
            parts.append(piece)
        depth += sum(piece.count(c) for c in OPEN) - sum(piece.count(c) for c in CLOSE)
    return parts


texts = expression_texts()
print(f"sample: {len(texts)} expression texts")
report("NonNestedSplit(text, ',')", (lambda: [symrec.NonNestedSplit(t, ",") for t in texts], 3),
       (lambda: [py_split(t) for t in texts], 3), "bracket counter")
report("SplitTrailers(text)", (lambda: [symrec.SplitTrailers(t) for t in texts], 3),
       (lambda: [py_trailers(t) for t in texts], 3), "str.split + bracket counter")

entries = sorted({b":n" + str(i).encode() for i in range(400)})
left = b";".join(entries[::2])
right = b";".join(entries[1::3])


def py_join(a, b):
    return b";".join(sorted(set(a.split(b";")) | set(b.split(b";"))))


report("JoinInfoBytes(a, b)", (lambda: symrec.JoinInfoBytes(left, right), 2000),
       (lambda: py_join(left, right), 2000), "str.split + sorted set")
