# Stands in for the environment's module pysource.utils.
"""Reading a text into logical lines, for the analysis engine's own small texts (type
hints written in comments or strings), and finding a file's analysis object."""
import io
import tokenize

from pysource import _quickget
from pysource import stmtline

_kSkipped = {tokenize.NL, tokenize.INDENT, tokenize.DEDENT, tokenize.ENDMARKER,
             tokenize.NEWLINE}


def _ByteCol(line, col):
    return len(line[:col].encode("utf-8"))


def GetLogicalsFromText(text):
    """The logical lines (CStmtLine) of text, in order.  Positions are (row, byte
    column) pairs, rows counted from each line's first physical line; a text the
    tokenizer cannot finish gives the lines read before the failure."""
    logicals = []
    toks, positions, first_row, lines = [], [], None, text.splitlines(True) or [""]

    def finish(end_row):
        nonlocal toks, positions, first_row
        if toks:
            ttypes = tuple(_quickget.GetTokenType(tok) for tok in toks)
            line_text = "".join(lines[first_row - 1:end_row])
            indent = len(line_text) - len(line_text.lstrip(" \t"))
            logicals.append(stmtline.CStmtLine(
                indent, first_row, end_row - first_row + 1, tuple(toks), ttypes,
                tuple(positions), line_text[:indent].count(" "), line_text[:indent].count("\t"),
                False, line_text))
        toks, positions, first_row = [], [], None

    try:
        for tok in tokenize.generate_tokens(io.StringIO(text).readline):
            if tok.type == tokenize.NEWLINE:
                finish(tok.start[0])
            if tok.type in _kSkipped:
                continue
            if first_row is None:
                first_row = tok.start[0]
            row, col = tok.start
            toks.append(tok.string)
            positions.append((row - first_row, _ByteCol(lines[row - 1], col)))
    except (tokenize.TokenError, SyntaxError):
        pass
    if toks:
        finish(len(lines))
    return logicals


def GetAnalysisForLoc(loc):
    """The per-file analysis object of `loc`, or None: there is none without an
    analysis manager, without a cache manager (the analysis helper process), or when
    the cache manager cannot analyse the file."""
    from pysource import manager
    mgr = manager.GetAnalysisMgr()
    if mgr is None or mgr.fCacheMgr is None:
        return None
    return mgr.fCacheMgr.GetAnalysis(loc)


def IsPythonSource(loc):
    """Whether the file of loc is Python source whatever its name: here, a file whose
    first line starts a script run by a Python interpreter."""
    from zirkbase import location
    try:
        with open(location.PathOf(loc), "rb") as f:
            first = f.readline(200)
    except (OSError, ValueError):
        return False
    return first.startswith(b"#!") and b"python" in first
