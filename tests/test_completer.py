"""Completions at the cursor: the mode and the expression the text gives at a table of
cursors, the names the engine then offers in a scanned project, and cursors that
have nothing to complete or make no sense."""
import os
import sysconfig

import pytest

import scannedfolder
from pysource import completer, stmtline
from zirkbase import location

# The engine's walks end by their own bounds, not the editor's half second, whatever
# the build's speed.
pytestmark = pytest.mark.usefixtures("generous_inference_budget")

kCursor = "‸"
A, K, N, X = completer.kAttribute, completer.kKeyword, completer.kNames, completer.kNone


def point(marked):
    """The point at the cursor mark of `marked` (the mark removed)."""
    before, _, _ = marked.partition(kCursor)
    lineno = before.count("\n") + 1
    col = len(before[before.rfind("\n") + 1:].encode("utf-8"))
    text = marked.replace(kCursor, "")
    return completer.PointInText(stmtline.LogicalsForText(text), completer.LineCount(text),
                                 lineno, col)


@pytest.mark.parametrize("marked, mode, expr", [
    # Strings and comments.
    ('x = "os.‸path"\n', X, "in a string"),
    ("x = '''a\nos.‸b'''\n", X, "in a string"),
    ("x = 1  # os.‸path\n", X, "in a comment"),
    ("# ‸\n", X, "in a comment"),
    # After ")" and "]", calls and subscripts chained, a literal at the head.
    ("f(a).‸\n", A, "f(a)"),
    ("a[0].‸\n", A, "a[0]"),
    ("a.b(c)[d](e).‸\n", A, "a.b(c)[d](e)"),
    ('"x".‸\n', A, '"x"'),
    ('x = "a" "b".‸\n', A, '"a""b"'),
    ("[1, 2].‸\n", A, "[1,2]"),
    ("{}.‸\n", A, "{}"),
    ('"abc"[::-1].‸\n', A, '"abc"[::-1]'),
    ("x = (a + b).‸\n", A, "(a+b)"),
    ("y = not a.b.‸\n", A, "a.b"),
    ("    return self.‸\n", A, "self"),
    ("if (a).‸\n", A, "(a)"),
    ("x = None.‸\n", A, "None"),
    ("x = 1 .‸\n", A, "1"),
    ("x = a.b; c.‸\n", A, "c"),
    ("x = +.‸\n", X, "no expression before the dot"),
    # Continuation lines.
    ("x = (a\n     .b\n     .‸c)\n", A, "a.b"),
    ("x = a.b(1). \\\n    ‸c\n", A, "a.b(1)"),
    ("x = f(a,  # note\n      b).‸\n", A, "f(a,b)"),
    ("foo(a,\n    ‸)\n", K, "foo"),
    # f-string fields.
    ('f"{os.‸path}"\n', A, "os"),
    ('f"{a!r:>{w.‸x}}"\n', A, "w"),
    ('f"{a} and ‸ b"\n', X, "in a string"),
    ('f"""\n{a.b}\n{c.‸d}"""\n', A, "c"),
    # A call's parentheses.
    ("café(‸\n", K, "café"),
    ("obj.m(1, ‸)\n", K, "obj.m"),
    ("f(g(‸))\n", K, "g"),
    ("f(g(1), ‸)\n", K, "f"),
    ("f()(‸)\n", K, "f()"),
    ("f([1, ‸])\n", N, ""),
    ("x = (a, ‸)\n", N, ""),
    ("if (‸\n", N, ""),
    ("def f(a, ‸):\n    pass\n", N, ""),
    ("class C(B, ‸):\n    pass\n", N, ""),
    # Module level and in a body.
    ("x = ‸\n", N, ""),
    ("‸\n", N, ""),
    ("def f():\n    ‸\n", N, ""),
])
def test_mode_and_expression_at_cursor(marked, mode, expr):
    p = point(marked)
    assert (p.mode, p.why if mode == X else p.expr) == (mode, expr)


@pytest.mark.parametrize("marked, mode, prefix", [
    ("os.pa‸\n", A, "pa"),
    ("x = ab‸\n", N, "ab"),
    ("x = ab‸c\n", N, "ab"),
    ("f(ün‸)\n", K, "ün"),
    ("x = ün‸its\n", N, "ün"),
    ("x = é.ñ‸o\n", A, "ñ"),
])
def test_name_partly_typed(marked, mode, prefix):
    p = point(marked)
    assert (p.mode, p.prefix) == (mode, prefix)


@pytest.mark.parametrize("text, lineno, col, mode", [
    ("x = 1\n", 2, 0, N),
    ("x = 1", 2, 0, X),
    ("x = 1\n", 3, 0, X),
    ("x = 1\n", 99, 3, X),
    ("", 1, 0, N),
    ("", 2, 0, X),
    ("x = 1\n", 1, 99, N),
])
def test_cursor_at_the_end(text, lineno, col, mode):
    p = completer.PointInText(stmtline.LogicalsForText(text), completer.LineCount(text),
                              lineno, col)
    assert p.mode == mode and p.why == ("past the end of the file" if mode == X else None)


@pytest.mark.parametrize("lineno, col, error", [
    (0, 0, ValueError),
    (1, -1, ValueError),
    ("1", 0, TypeError),
    (1, 0.5, TypeError),
    (True, 0, TypeError),
])
def test_cursor_that_is_no_position(lineno, col, error):
    with pytest.raises(error):
        completer.PointInText(stmtline.LogicalsForText("x = 1\n"), 2, lineno, col)


def test_every_cursor_of_a_text_answers():
    text = ('import os\nclass C:\n    def m(self, a=(1,\n  2)):\n        return f"{a.b!r}" + \\\n'
            '            os.path.join("é", \'\'\'q\n.r\'\'\')  # c.d\n')
    logicals, count = stmtline.LogicalsForText(text), completer.LineCount(text)
    for lineno, line in enumerate(text.split("\n"), 1):
        for col in range(len(line.encode("utf-8")) + 3):
            assert completer.PointInText(logicals, count, lineno, col).mode in (A, K, N, X)


kFiles = {
    "m.py": '''\
import os


class K:
    kv = 1

    def m(self, arg):
        return self.kv


def f(p, /, r, *s, q=1, **kw):
    return os.path.join(r, p)


x = f(1, 2)
y = "os.path"
''',
    "twice.py": '''\
try:
    def g(a):
        return a
except ImportError:
    def g(b, c):
        return b


class K:
    def m(self):
        return self

    def m(self, z):
        return z
''',
}


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    """The project, with the stubs its os.path resolves through scanned first: scanned on
    demand, they could take longer than a request's budget on a loaded machine."""
    for made in scannedfolder.ScannedTree(tmp_path_factory, "complete", kFiles):
        made.Scan([os.path.join(scannedfolder.kTypeshedStdlib, rel) for rel in
                   ("os/__init__.pyi", "posixpath.pyi", "genericpath.pyi")])
        yield made


def at(project, relpath, line_text, after, lineno=None):
    """CompleteAt just after the text `after` on the first line holding `line_text`."""
    path = os.path.join(project.fFolders[0], relpath)
    with open(path, encoding="utf-8") as fh:
        lines = fh.read().split("\n")
    lineno = lineno or next(i for i, ln in enumerate(lines, 1) if line_text in ln)
    line = lines[lineno - 1]
    col = len(line[:line.index(after) + len(after)].encode("utf-8"))
    return completer.CompleteAt(location.CreateFromPath(path), lineno, col, project.fMgr)


@pytest.mark.parametrize("line_text, after, mode, offered, not_offered, scope", [
    ("return os.path.join", "os.path.", A, {"join", "dirname"}, {"kv", "os"}, "f|0|"),
    ("return os.path.join", "os.", A, {"path", "sep"}, {"join"}, "f|0|"),
    ("return self.kv", "self.", A, {"kv", "m"}, {"os"}, "K|0|.m|0|"),
    ("return self.kv", "return ", N, {"self", "arg", "K", "f", "os", "len"}, {"kv"},
     "K|0|.m|0|"),
    ("x = f(1, 2)", "f(", K, {"r", "q"}, {"p", "s", "kw", "os"}, ""),
    ("x = f(1, 2)", "x = ", N, {"K", "f", "os", "x", "len"}, {"kv", "p"}, ""),
])
def test_names_offered(project, line_text, after, mode, offered, not_offered, scope):
    got = at(project, "m.py", line_text, after)
    assert (got.mode, got.scope) == (mode, scope)
    assert offered <= set(got.names) and not (not_offered & set(got.names))
    assert got.reason is None and got.seconds > 0


@pytest.mark.parametrize("line_text, scope, offered, not_offered", [
    ("return a", "g|0|", {"a"}, {"b", "c"}),
    ("return b", "g|1|", {"b", "c"}, {"a"}),
    ("return self", "K|0|.m|0|", {"self"}, {"z"}),
    ("return z", "K|0|.m|1|", {"self", "z"}, set()),
])
def test_names_of_a_scope_defined_again(project, line_text, scope, offered, not_offered):
    got = at(project, "twice.py", line_text, "return ")
    assert got.scope == scope
    assert offered <= set(got.names) and not (not_offered & set(got.names))


def test_editor_order():
    names = {"b": (), "_a": (), "A": (), "__c": (), "a": (), "B2": ()}
    assert completer.EditorOrder(names) == ["A", "a", "b", "B2", "__c", "_a"]


@pytest.mark.parametrize("lineno, col, why", [
    (999, 0, "past the end of the file"),
    (16, 7, "in a string"),
])
def test_nothing_to_complete(project, lineno, col, why):
    got = completer.CompleteAt(project.Loc("m.py"), lineno, col, project.fMgr)
    assert (got.names, got.why) == ({}, why)


def test_file_deleted_or_changed_since_its_scan(project, tmp_path):
    path = os.path.join(project.fFolders[0], "gone.py")
    with open(path, "w", encoding="utf-8") as fh:
        fh.write("import os\nos.path.join\n")
    project.Scan([path])
    loc = location.CreateFromPath(path)
    first = completer.CompleteAt(loc, 2, 8, project.fMgr)
    assert "join" in first.names, (first.reason, first.mode, first.expr, first.scope)
    with open(path, "w", encoding="utf-8") as fh:
        fh.write("import os\n\n\nz = os.sep\n")
    os.utime(path, (1, 1))
    got = completer.CompleteAt(loc, 4, 7, project.fMgr)
    assert (got.mode, got.expr) == (A, "os")
    assert completer.CompleteAt(loc, 2, 8, project.fMgr).mode == N
    os.remove(path)
    got = completer.CompleteAt(loc, 2, 8, project.fMgr)
    assert got.names == {} and got.mode == X


def test_every_cursor_of_a_scanned_file_answers(project):
    loc = project.Loc("m.py")
    lines = kFiles["m.py"].split("\n")
    for lineno, line in enumerate(lines, 1):
        for col in range(len(line.encode("utf-8")) + 2):
            got = completer.CompleteAt(loc, lineno, col, project.fMgr)
            assert got.mode in (A, K, N, X) and isinstance(got.names, dict)


@pytest.mark.parametrize("line_text, scope", [
    ("self.__lines = []", "_Printer|0|.__init__|0|"),
    # A method the stub does not declare.
    ("if self.__lines:", "_Printer|0|.__setup|0|"),
])
def test_private_names_in_a_method_of_a_module_with_a_stub(tmp_path, line_text, scope):
    """The class's records belong to the stub, the module's primary file: the names private
    to the class are still visible in its own methods in the module's source, the ones the
    stub leaves out too."""
    stdlib = sysconfig.get_path("stdlib")
    path = os.path.join(stdlib, "_sitebuiltins.py")
    made = scannedfolder.CScannedFolder([], str(tmp_path), stdlib_dir=stdlib)
    try:
        made.Scan([path, os.path.join(scannedfolder.kTypeshedStdlib, "_sitebuiltins.pyi")])
        loc = location.CreateFromPath(path)
        assert made.fMgr.fLocCache.GetPrimaryLocation(loc) != loc
        with open(path, encoding="utf-8") as fh:
            lines = fh.read().split("\n")
        lineno = next(i for i, ln in enumerate(lines, 1) if line_text in ln)
        col = len(lines[lineno - 1][:lines[lineno - 1].index("self.") + 5].encode("utf-8"))
        got = completer.CompleteAt(loc, lineno, col, made.fMgr)
        assert got.scope == scope
        assert {"__lines", "__name", "__setup", "MAXLINES"} <= set(got.names)
    finally:
        made.Destroy()
