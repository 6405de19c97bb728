# Stands in for the environment's completion request.
"""Completions at the cursor of a file's current text: the logical line holding the
cursor (or the f-string field it is in) decides the mode and the expression in front
of the cursor, the per-file analysis the scope, and the engine with a completion
builder the names.

Lines are 1-based and columns are byte offsets into the line's UTF-8 text, as the
editor and the scanners count them."""
import bisect
import keyword
import time

from pysource import _quickget, stmtline, suggestbuilder, symrec

kNAME = _quickget.kTokenId_NAME
kSTRING = _quickget.kTokenId_STRING
kNUMBER = _quickget.kTokenId_NUMBER
kCOMMENT = stmtline.COMMENT_TOKEN
kBACKSLASH = _quickget.kTokenId_BACKSLASH

# The modes of a completion point.
kAttribute = "attribute"
kKeyword = "keyword"
kNames = "names"
kNone = "none"

kOpenOf = {")": "(", "]": "[", "}": "{"}
kOpeners = frozenset(kOpenOf.values())
# Names that can stand for a value at the head of an expression, keywords though they are.
kValueKeywords = frozenset(("None", "True", "False"))
# Headers whose parentheses are no call.
kDefiningKeywords = frozenset(("def", "class"))


class CPoint:
    """What the text says at a cursor: `mode` (kAttribute, kKeyword, kNames, or kNone
    with `why` saying why nothing is completed there), `expr` the expression
    completed from (the called one in keyword mode; "" otherwise) and `prefix` the
    part of a name already typed before the cursor."""

    __slots__ = ("mode", "expr", "prefix", "why")

    def __init__(self, mode, expr="", prefix="", why=None):
        self.mode, self.expr, self.prefix, self.why = mode, expr, prefix, why

    def __repr__(self):
        return "CPoint(%r, %r, %r, %r)" % (self.mode, self.expr, self.prefix, self.why)


class CCompletion:
    """The answer at a cursor: `names` (name -> tuple of completion domains), the
    point's `mode`, `expr` and `why`, the `scope` name, `reason` the inference's
    incomplete reason or None, and the `seconds` taken."""

    __slots__ = ("names", "mode", "expr", "why", "scope", "reason", "seconds")

    def __init__(self, point, scope="", names=None, reason=None, seconds=0.0):
        self.names = {} if names is None else names
        self.mode, self.expr, self.why = point.mode, point.expr, point.why
        self.scope, self.reason, self.seconds = scope, reason, seconds

    def Ordered(self):
        """The names in the editor's order: alphabetical, private ones last."""
        return EditorOrder(self.names)


def EditorOrder(names):
    return sorted(names, key=lambda n: (n.startswith("_"), n.casefold(), n))


def _End(row, col, text):
    """The (row, column) after a token `text` that starts at (row, col)."""
    breaks = text.count("\n")
    if not breaks:
        return row, col + len(text.encode("utf-8"))
    return row + breaks, len(text[text.rindex("\n") + 1:].encode("utf-8"))


def _Tokens(logical):
    """(text, type, start, end) of the tokens of a logical line, rows absolute."""
    first = logical.fFirstLine
    out = []
    for text, ttype, (row, col) in zip(logical.fToks, logical.fTokTypes, logical.fPositions):
        start = (first + row, col)
        out.append((text, ttype, start, _End(start[0], col, text)))
    return out


def LogicalAt(logicals, row):
    """The logical line of the file's `logicals` that holds the 0-based line `row`,
    or None."""
    i = bisect.bisect_right(logicals, row, key=lambda lg: lg.fFirstLine) - 1
    if i < 0:
        return None
    lg = logicals[i]
    return lg if row < lg.fFirstLine + max(lg.fLineCount, 1) else None


def PointInLogical(logical, row, col):
    """The CPoint at the 0-based (row, col) of `logical`."""
    cursor = (row, col)
    toks = _Tokens(logical)
    before = []
    prefix = ""
    for i, (text, ttype, start, end) in enumerate(toks):
        if start >= cursor:
            break
        if cursor < end or (ttype == kNAME and cursor == end):
            if ttype == kCOMMENT:
                return CPoint(kNone, why="in a comment")
            if ttype == kSTRING:
                for exp in logical.GetExpLogicals() or ():
                    spans = _Tokens(exp)
                    if spans and spans[0][2] <= cursor <= spans[-1][3]:
                        return PointInLogical(exp, row, col)
                return CPoint(kNone, why="in a string")
            if ttype == kNAME:
                typed = text.encode("utf-8")[:col - start[1]] if start[0] == row else b""
                prefix = typed.decode("utf-8", "ignore")
                break
        if ttype not in (kCOMMENT, kBACKSLASH):
            before.append(toks[i])
    return _PointAfter([(t[0], t[1]) for t in before], prefix)


def _PointAfter(before, prefix):
    """The CPoint after the tokens `before` ((text, type) pairs)."""
    if before and before[-1][0] == ".":
        expr = _ExprEndingAt(before, len(before) - 2)
        if expr is None:
            return CPoint(kNone, prefix=prefix, why="no expression before the dot")
        return CPoint(kAttribute, expr, prefix)
    if before and before[-1][0] in ("(", ","):
        stack = []
        for i, (text, _) in enumerate(before):
            if text in kOpeners:
                stack.append(i)
            elif text in kOpenOf and stack:
                stack.pop()
        if stack and before[stack[-1]][0] == "(":
            opened = stack[-1]
            head = _HeadIndex(before, opened - 1)
            if head is not None and (head == 0 or before[head - 1][0] not in kDefiningKeywords):
                return CPoint(kKeyword, _Text(before[head:opened]), prefix)
    return CPoint(kNames, "", prefix)


def _IsOperandName(tok):
    text, ttype = tok
    return ttype == kNAME and (text in kValueKeywords or not keyword.iskeyword(text))


def _HeadIndex(toks, j):
    """The index of the first token of the expression of names, dots and balanced
    bracket groups (calls, subscripts, a literal at its head) that ends at index `j`,
    or None when no such expression ends there."""
    head = None
    while j >= 0:
        text, ttype = toks[j]
        if _IsOperandName(toks[j]):
            head = j
            if j >= 2 and toks[j - 1][0] == ".":
                j -= 2
                continue
            return head
        if ttype == kSTRING:
            # Strings written one after another are one literal.
            while j > 0 and toks[j - 1][1] == kSTRING:
                j -= 1
            return j
        if ttype == kNUMBER:
            return j
        if text in kOpenOf:
            depth, k = 0, j
            while k >= 0:
                if toks[k][0] in kOpenOf:
                    depth += 1
                elif toks[k][0] in kOpeners:
                    depth -= 1
                    if depth == 0:
                        break
                k -= 1
            if k < 0:
                return head
            head = k
            # A call or a subscript goes on with what it applies to; a brace, or a
            # group after anything else, is the head.
            if toks[k][0] in "([" and k > 0 and (_IsOperandName(toks[k - 1])
                                                 or toks[k - 1][0] in kOpenOf
                                                 or toks[k - 1][1] == kSTRING):
                j = k - 1
                continue
            return head
        return head
    return head


def _ExprEndingAt(toks, j):
    head = _HeadIndex(toks, j)
    return None if head is None else _Text(toks[head:j + 1])


def _Text(toks):
    """The tokens written out on one line, a blank between two words."""
    out = []
    for text, ttype in toks:
        if out and (out[-1][-1:].isalnum() or out[-1][-1:] == "_") and \
                (text[:1].isalnum() or text[:1] in "_'\""):
            out.append(" ")
        out.append(text)
    return "".join(out)


def PointInText(logicals, line_count, lineno, col):
    """The CPoint at line `lineno` (1-based), byte column `col` of a file of
    `line_count` lines whose logical lines are `logicals`."""
    lineno, col = _Position(lineno, col)
    if lineno > line_count:
        return CPoint(kNone, why="past the end of the file")
    logical = LogicalAt(logicals, lineno - 1)
    if logical is None:  # a blank line
        return CPoint(kNames)
    return PointInLogical(logical, lineno - 1, col)


def LineCount(text):
    """The lines of `text` (str or bytes) a cursor can stand on: the one after its
    last line break too."""
    return text.count("\n" if isinstance(text, str) else b"\n") + 1


def _Position(lineno, col):
    if not isinstance(lineno, int) or not isinstance(col, int) or \
            isinstance(lineno, bool) or isinstance(col, bool):
        raise TypeError("the line and the column must be integers")
    if lineno < 1 or col < 0:
        raise ValueError("no cursor at line %d, column %d" % (lineno, col))
    return lineno, col


def CompleteAt(loc, lineno, col, mgr=None):
    """The CCompletion at line `lineno` (1-based), byte column `col` of the file at
    `loc`, on its current text, through the analysis manager `mgr` (the current one by
    default)."""
    t0 = time.perf_counter()
    lineno, col = _Position(lineno, col)
    if mgr is None:
        from pysource import manager
        mgr = manager.GetAnalysisMgr()
    ana = mgr.fCacheMgr.GetAnalysis(loc)
    if ana is None:
        point = CPoint(kNone, why="no such file")
        return CCompletion(point, seconds=time.perf_counter() - t0)
    if not ana.UpdateFromCache():
        point = CPoint(kNone, why="the file cannot be read")
        return CCompletion(point, seconds=time.perf_counter() - t0)
    lines = ana.fLogicalCache
    point = PointInText(lines._fLogicalList, LineCount(lines._fContent), lineno, col)
    if point.mode == kNone:
        return CCompletion(point, seconds=time.perf_counter() - t0)
    scope = ana.FindScopeContainingLine(lineno)
    engine = mgr.CreateDeduceEngine()._fTurboEngine
    names, reason = _Names(engine, loc, scope, point)
    return CCompletion(point, scope, names, reason, time.perf_counter() - t0)


def _Names(engine, loc, scope, point):
    """(completion dictionary, incomplete reason or None) of `point` in `scope`."""
    ctx = engine.NewContext()
    try:
        if point.mode == kNames and scope == "":
            resolved = {symrec.CreateSingleResolvedForModule(loc)}
        else:
            term = (symrec.FullyScopedForScopeName(loc, scope) if point.mode == kNames
                    else symrec.Scope(loc, scope).ExprIn(point.expr))
            resolved = engine.ResolveToResult(term, ctx).resolved or ()
        options = {"for_attrib": False} if point.mode == kNames else \
            {"invocation_keyword_args_only": point.mode == kKeyword}
        b = suggestbuilder.CSuggestBuilder(
            engine, visible_from=_VisibleFrom(engine, loc, scope, ctx), **options)
        try:
            b.Build(resolved, ctx)
            names = dict(b.GetCompletionsDict())
        finally:
            b.destroy()
        reason = ctx.fReasonIncomplete if ctx.fIncomplete else None
    finally:
        ctx.Done()
    return names, reason


def _VisibleFrom(engine, loc, scope, ctx):
    """The position private names are offered from: in the file's primary location (its
    stub when it has one), where the records of its classes are, so that a class's
    private names are offered in its own methods. A stub need not declare every method:
    the defs around the cursor are left in the file itself, and the scope around them
    (the class, normally) is placed in the primary location."""
    primary = engine._fLocCache.GetPrimaryLocation(loc)
    if primary != loc:
        while scope and engine.GetIsDef(symrec.Scope(loc, scope), ctx):
            scope = symrec.ParentScopeName(scope)
    return symrec.FullyScopedForScopeName(primary, scope)
