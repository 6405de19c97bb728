"""Logical lines named by the change finder, for the tests, the fuzz harness's
companion checks and the benchmark: reading a text, a fresh whole-list naming, the
names `ast` gives, and the edit model that stands in for the environment's edits."""
import ast
import re

from pysource import regionbodycache, stmtline

CODE_KINDS_EXCLUDED = ("comment", "blank line")


def read(text):
    return stmtline.LogicalsForText(text)


def is_code(line):
    return line.fType not in CODE_KINDS_EXCLUDED


def is_def(line):
    return line.fType in ("class definition", "function definition")


def name_all(lines):
    """Names every line of `lines` with a whole-list run; returns the run's sets."""
    finder = regionbodycache.CChangeFinder(lines)
    try:
        return finder.FindChanges(list(lines), [])
    finally:
        finder.destroy()


def fresh(text):
    lines = read(text)
    name_all(lines)
    return lines


def code_names(lines):
    """(first line, containing name, local name) of every code line; the local name
    only for definitions."""
    return [(l.fFirstLine, l.fScopeName, l.fLocalScopeName if is_def(l) else None)
            for l in lines if is_code(l)]


def ast_names(text):
    """What `ast` says the names of definition and code lines are, keyed by 0-based
    first row: {row: (containing name, local name or None)} for the definitions, and a
    function giving the containing name of any other row."""
    tree = ast.parse(text)
    defs = {}
    spans = []  # (def row, last row, full name)

    def visit(node, parent_name):
        counts = {}
        for child in _children_in_order(node):
            if isinstance(child, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                index = counts.get(child.name, -1) + 1
                counts[child.name] = index
                local = f"{child.name}|{index}|"
                full = f"{parent_name}.{local}" if parent_name else local
                defs[child.lineno - 1] = (parent_name, local)
                spans.append((child.lineno - 1, child.end_lineno - 1, full))
                visit_body(child, full)
            # nested statements of if/for/with/try/match stay in this scope
        return counts

    def visit_body(node, name):
        visit(node, name)

    def _children_in_order(node):
        # Statements reachable without crossing a definition, in source order.
        out = []
        stack = list(ast.iter_child_nodes(node))
        while stack:
            child = stack.pop(0)
            if isinstance(child, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                out.append(child)
            elif isinstance(child, ast.stmt) or isinstance(child, (ast.excepthandler, ast.match_case)):
                stack[0:0] = [c for c in ast.iter_child_nodes(child)]
        out.sort(key=lambda n: (n.lineno, n.col_offset))
        return out

    visit(tree, "")

    def containing(row):
        best = ""
        best_start = -1
        for start, end, full in spans:
            if start < row <= end and start > best_start:
                best, best_start = full, start
        return best

    return defs, containing


def split_rows(text):
    """The rows of `text`, each with its newline; only a newline ends a row."""
    return [row for row in re.split("(?<=\n)", text) if row]


class Buffer:
    """A text with its logical lines, named and kept current through edits of whole
    rows.  An edit keeps the objects of the unchanged leading and trailing lines (same
    kind, indentation and tokens), renumbers the kept lines after it, gives each removed
    line the first row of the edit in the new text, splices the new lines in and hands
    both to the change finder."""

    def __init__(self, text):
        self.rows = split_rows(text)
        self.lines = read(text)
        self.finder = regionbodycache.CChangeFinder(self.lines)
        self.last = self.finder.FindChanges(list(self.lines), [])

    @property
    def text(self):
        return "".join(self.rows)

    def replace(self, first, count, new_rows):
        """Replaces rows [first, first + count) by `new_rows`; returns the change sets."""
        added, removed = self.splice(first, count, new_rows)
        self.last = self.finder.FindChanges(added, removed)
        return self.last

    def splice(self, first, count, new_rows):
        """The edit without the change finder: the list holds the new state; returns
        the added and the removed lines."""
        self.rows[first:first + count] = new_rows
        new = read(self.text)
        old = self.lines
        shift = len(new_rows) - count

        def same(a, b):
            return (a.fType == b.fType and a.fIndentLevel == b.fIndentLevel
                    and tuple(a.fToks) == tuple(b.fToks) and a.fLineCount == b.fLineCount)

        lead = 0
        while (lead < len(old) and lead < len(new) and same(old[lead], new[lead])
               and old[lead].fFirstLine == new[lead].fFirstLine
               and old[lead].fFirstLine + old[lead].fLineCount <= first):
            lead += 1
        trail = 0
        while (trail < len(old) - lead and trail < len(new) - lead
               and same(old[-1 - trail], new[-1 - trail])
               and old[-1 - trail].fFirstLine >= first + count
               and old[-1 - trail].fFirstLine + shift == new[-1 - trail].fFirstLine):
            trail += 1
        removed = old[lead:len(old) - trail]
        added = new[lead:len(new) - trail]
        for k in range(trail):
            kept, fresh_line = old[len(old) - trail + k], new[len(new) - trail + k]
            kept.SetLineRange(fresh_line.fFirstLine, fresh_line.fLineCount)
        for line in removed:
            line.SetLineRange(first, line.fLineCount)
        old[lead:len(old) - trail] = added
        return added, removed

    def close(self):
        self.finder.destroy()
