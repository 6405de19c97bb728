"""What the interpreter's own parser says of a hint text: the operands of its top-level
"|" chain and the name and items of a subscripted name, as source texts, for checking
the typing support's splitting of hint texts (tests and benchmark)."""
import ast
import pathlib
import tokenize


def stdlib_annotations(stubs=None):
    """The source text of every annotation (parameters, returns, annotated assignments)
    of the standard library's modules that parse, in file order, then of the stubs
    below the folder `stubs` when given."""
    texts = []
    files = sorted(pathlib.Path(tokenize.__file__).parent.rglob("*.py"))
    if stubs:
        files += sorted(pathlib.Path(stubs).rglob("*.pyi"))
    for p in files:
        try:
            source = p.read_text("utf-8")
            tree = ast.parse(source)
        except (UnicodeDecodeError, OSError, SyntaxError, ValueError):
            continue
        for node in ast.walk(tree):
            if isinstance(node, ast.arg):
                ann = node.annotation
            elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                ann = node.returns
            elif isinstance(node, ast.AnnAssign):
                ann = node.annotation
            else:
                continue
            if ann is not None:
                text = ast.get_source_segment(source, ann)
                if text:
                    texts.append(text)
    return texts


class _Positions:
    """Character indexes of the parser's (line, UTF-8 column) positions in `text`."""

    def __init__(self, text):
        self.ascii = text.isascii()
        self.lines = text.splitlines(keepends=True) or [""]
        self.starts = [0]
        for line in self.lines:
            self.starts.append(self.starts[-1] + len(line))

    def at(self, lineno, col):
        line = self.lines[lineno - 1]
        if not self.ascii:
            col = len(line.encode("utf-8")[:col].decode("utf-8"))
        return self.starts[lineno - 1] + col


def _parse(text):
    """The expression node of `text` and its positions, or None when it is no
    expression; a text that spans lines is read inside parentheses."""
    try:
        return ast.parse(text, mode="eval").body, text
    except (SyntaxError, ValueError):
        pass
    wrapped = "(" + text + "\n)"
    try:
        return ast.parse(wrapped, mode="eval").body, wrapped
    except (SyntaxError, ValueError):
        return None, text


def _separator(text, sep, lo, hi):
    """The position of `sep` in text[lo:hi], which holds only blanks, parentheses,
    comments and the separator, or -1."""
    i = lo
    while i < hi:
        c = text[i]
        if c == sep:
            return i
        if c == "#":
            nl = text.find("\n", i, hi)
            i = hi if nl < 0 else nl
        i += 1
    return -1


def _span(pos, node):
    return pos.at(node.lineno, node.col_offset), pos.at(node.end_lineno, node.end_col_offset)


def _pieces(text, pos, nodes, lo, hi, sep):
    """The stripped texts between `lo`, the separators found between consecutive
    `nodes` and `hi`."""
    cuts = [lo - 1]
    for a, b in zip(nodes, nodes[1:]):
        at = _separator(text, sep, _span(pos, a)[1], _span(pos, b)[0])
        if at < 0:
            return None
        cuts.append(at)
    cuts.append(hi)
    return [text[x + 1:y].strip() for x, y in zip(cuts, cuts[1:])]


def union_operands(text):
    """The source texts of the operands of the top-level "|" chain of `text` (the
    separator positions from the parse tree), None when it has no such chain; the
    string "unparsed" when the parser refuses the text."""
    node, src = _parse(text)
    if node is None:
        return "unparsed"
    if not (isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitOr)):
        return None
    pos = _Positions(src)
    operands = [node.right]
    while True:
        left = node.left
        if isinstance(left, ast.BinOp) and isinstance(left.op, ast.BitOr):
            # a parenthesized left chain is one operand
            bar = _separator(src, "|", _span(pos, left)[1], _span(pos, node.right)[0])
            if ")" not in src[_span(pos, left)[1]:bar]:
                operands.append(left.right)
                node = left
                continue
        operands.append(left)
        break
    operands.reverse()
    # each operand reaches out to its separators, taking its parentheses along
    lo, hi = (0, len(src)) if src is text else (1, len(src) - 2)
    pieces = _pieces(src, pos, operands, lo, hi, "|")
    return [p for p in pieces if p] if pieces is not None else "unparsed"


def hint_name_and_items(text):
    """For a subscripted dotted name: the text before its "[" and the stripped items of
    its subscript; for a name, a dotted name or a constant: the text and None;
    "unchecked" for any other expression."""
    node, src = _parse(text)
    if node is None:
        return "unchecked"
    if isinstance(node, (ast.Name, ast.Attribute, ast.Constant)) and _dotted(node):
        return text, None
    if not (isinstance(node, ast.Subscript) and _dotted(node.value)) or src is not text:
        return "unchecked"
    pos = _Positions(src)
    open_at = _separator(src, "[", _span(pos, node.value)[1], len(src))
    close_at = _span(pos, node)[1] - 1
    inner = node.slice
    if isinstance(inner, ast.Tuple) and src[_span(pos, inner)[0]] != "(":
        last = _span(pos, inner.elts[-1])[1] if inner.elts else close_at
        trailing = _separator(src, ",", last, close_at)  # "Box[int,]": the parser's one item
        items = _pieces(src, pos, inner.elts, open_at + 1,
                        close_at if trailing < 0 else trailing, ",") if inner.elts else None
    else:
        items = [src[open_at + 1:close_at].strip()]
    if items is None:
        return "unchecked"
    return text[:open_at], items


def _dotted(node):
    if isinstance(node, ast.Attribute):
        return _dotted(node.value)
    return isinstance(node, (ast.Name, ast.Constant))
