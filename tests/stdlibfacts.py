"""Scope facts records of the standard library's module level, as the scope facts
walker records them: per file, one record per scan, the module-level logical lines
dealt out round robin among the scans."""
import ast
import pathlib
import sys
import tokenize

from pysource import scoperec, stmtline, symrec, textkit, treeprobe
from zirkbase import location


def parsable_stdlib_texts(limit=None):
    """(path, text) of the standard-library modules, in path order, that read as UTF-8
    and that the interpreter's parser accepts; the first `limit` of them."""
    found = []
    for p in sorted(pathlib.Path(tokenize.__file__).parent.rglob("*.py")):
        if limit is not None and len(found) >= limit:
            break
        try:
            text = p.read_text("utf-8")
            ast.parse(text)
        except (UnicodeDecodeError, OSError, SyntaxError, ValueError):
            continue
        found.append((p, text))
    return found


_analyzer = None


def module_records(url, text, scans=4):
    """The records of the module level of `text`, keyed under the file `url`."""
    global _analyzer
    if _analyzer is None:
        _analyzer = treeprobe.CPGenAnalyzerImpl(sys.version_info[:3])
    top = symrec.GlobalScope(location.CreateFromUrl(url))
    records = [scoperec.CScopeRec(scoperec.CScopeRecKey(top, f":scan{i}", top), b"", 2.0, False)
               for i in range(scans)]
    for n, line in enumerate(stmtline.LogicalsForText(text)):
        if line.fIndentLevel != 0:
            continue
        _analyzer.AnalyzeSingleLogical(line, False)
        equivs = records[n % scans].type_equivs
        for name, info in line.fTypeEquivs or ():
            key = textkit.AsStr(name)
            equivs[key] = symrec.JoinInfoBytes(equivs.get(key, b""), info)
    return records
