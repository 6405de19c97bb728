"""pysource.regionscan: the scope-body finder in its two modes, its recycled stack
items, the module-level scope helpers, and the finder's bodies against `ast` over
the standard library."""
import ast
import textwrap

import pytest

import _regionscan_probe as probe
import stdlibfiles
from pysource import regionscan as rs
from scopenames import fresh, is_code, is_def


def completed(finder):
    """(scope name, first rows of the body) of every completed scope, in completion
    order."""
    items = probe.finder_fields(finder)["fCompletedScopeList"]
    return [(item.scope_name, [l.fFirstLine for l in probe.item_fields(item)["body"]])
            for item in items]


def run(text, scope_def_i=-1, top_only=False):
    lines = fresh(textwrap.dedent(text))
    finder = rs._CScopeBodyFinder(lines, scope_def_i, top_only)
    finder.ProcessUntilEnd()
    return lines, finder


NESTED = "def f():\n    def g():\n        a\n"


@pytest.mark.parametrize("text, expected", [
    ("", [("", [])]),
    ("def f():\n    x\ny\n", [("f|0|", [1]), ("", [0, 2])]),
    (NESTED + "    b\n", [("f|0|.g|0|", [2]), ("f|0|", [1, 3]), ("", [0])]),
    (NESTED + "        # c8\n    b\n", [("f|0|.g|0|", [2, 3]), ("f|0|", [1, 4]), ("", [0])]),
    (NESTED + "    # c4\n    b\n", [("f|0|.g|0|", [2]), ("f|0|", [1, 3, 4]), ("", [0])]),
    (NESTED + "# c0\n    b\n", [("f|0|.g|0|", [2]), ("f|0|", [1, 3, 4]), ("", [0])]),
    (NESTED + "    # c4\n        # c8\n# c0\n    b\n",
     [("f|0|.g|0|", [2, 3, 4]), ("f|0|", [1, 5, 6]), ("", [0])]),
    ("@d\n# between\ndef f():\n    x\n", [("f|0|", [3]), ("", [0, 1, 2])]),
    ("def f(): pass\nx\n", [("f|0|", []), ("", [0, 1])]),
    ("class A:\n    def m(self):\n        a\n# tail\n",
     [("A|0|.m|0|", [2]), ("A|0|", [1]), ("", [0, 3])]),
    ("x\n    # odd\n  y\nz\n", [("", [0, 1, 2, 3])]),
    ("@d\n", [("", [0])]),
])
def test_whole_file_bodies(text, expected):
    _, finder = run(text)
    assert completed(finder) == expected
    assert finder.ProcessNextLogical() is None
    finder.destroy()


CLASS = ("class A:\n"
         "    def m(self):\n"
         "        a\n"
         "        # inside m\n"
         "    @d\n"
         "    def n(self): pass\n"
         "    y\n"
         "z\n")


@pytest.mark.parametrize("top_only, expected", [
    (True, [("A|0|", [1, 4, 5, 6])]),
    (False, [("A|0|.m|0|", [2, 3]), ("A|0|.n|0|", []), ("A|0|", [1, 4, 5, 6])]),
])
def test_single_scope_mode(top_only, expected):
    lines, finder = run(CLASS, 0, top_only)
    assert completed(finder) == expected
    assert probe.finder_fields(finder)["_fScanPos"] == 8
    assert finder.ProcessNextLogical() is None
    assert finder.PopCompletedScopeBody() == [lines[i] for i in expected[-1][1]]


def test_single_scope_stops_at_the_first_shallower_line():
    lines = fresh("def m():\n    a\n        # c8\n# c0\nz\ny\n")
    finder = rs._CScopeBodyFinder(lines, 0, True)
    got = [finder.ProcessNextLogical() for _ in range(6)]
    assert got == [lines[1], lines[2], lines[3], None, None, None]
    assert finder.PopCompletedScopeBody() == [lines[1], lines[2]]
    # The comment not deeper than the definition stays undistributed.
    assert probe.finder_fields(finder)["_fPendingCommentLogicals"] == [lines[3]]


def test_decorators_are_recorded_on_the_item():
    lines = fresh("@a\n# c\n@b\ndef f():\n    pass\n")
    finder = rs._CScopeBodyFinder(lines, -1, False)
    for _ in range(4):
        finder.ProcessNextLogical()
    stack = probe.finder_fields(finder)["_fScopeStack"]
    fields = probe.item_fields(stack[-1])
    assert fields["decorator_logicals"] == [lines[0], lines[2]]
    assert (fields["scope_def"], fields["scope_name"], fields["is_async_def"]) == (
        lines[3], "f|0|", False)
    assert probe.item_fields(stack[0])["body"] == lines[:4]


@pytest.mark.parametrize("index", [-5, -1, 7, 1000])
def test_start_index_outside_the_list_is_the_top_level(index):
    lines = fresh("def f():\n    x\n")
    finder = rs._CScopeBodyFinder(lines, index, False)
    assert probe.finder_fields(finder)["_fScanPos"] == 0
    finder.ProcessUntilEnd()
    assert [name for name, _ in completed(finder)] == ["f|0|", ""]


@pytest.mark.parametrize("args, error, message", [
    ((None, -1, False), None, None),
    (("text", -1, False), TypeError, "logical_list"),
    (([], "0", False), TypeError, None),
    (([], 2 ** 40, False), OverflowError, None),
    (([], -1), TypeError, None),
])
def test_construction_arguments(args, error, message):
    if error is None:
        finder = rs._CScopeBodyFinder(*args)
        assert finder.ProcessNextLogical() is None
        assert finder.PopCompletedScopeBody() == []
        return
    with pytest.raises(error, match=message):
        rs._CScopeBodyFinder(*args)


def test_start_line_that_opens_no_scope():
    lines = fresh("x = 1\ndef f(): pass\n")
    with pytest.raises(ValueError, match=r"^Logical at \[0\] does not start scope: <pysource"):
        rs._CScopeBodyFinder(lines, 0, True)


@pytest.mark.parametrize("pos, expected", [
    (0, -1), (-1, -1), (6, -1), (99, -1), (3, -1), (2, 1), (4, 3), (5, 3),
])
def test_find_prior_scope_def_index(pos, expected):
    lines = fresh("x\ndef f():\n    a\nclass B:\n    b\n    def m(self): pass\n")
    finder = rs._CScopeBodyFinder(lines, -1, False)
    assert finder._FindPriorScopeDefIndex(pos) == expected


def test_pending_comment_search():
    lines = fresh("def f():\n    x\n        # c8\n    # c4\n")
    finder = rs._CScopeBodyFinder(lines, -1, False)
    assert finder._FindLastPendingCommentForIndent(0) == -1
    for _ in range(4):
        finder.ProcessNextLogical()
    assert [finder._FindLastPendingCommentForIndent(k) for k in (0, 4, 8)] == [1, 0, -1]


def test_end_nested_scope_without_current():
    lines = fresh("x\n")
    finder = rs._CScopeBodyFinder(lines, -1, False)
    with pytest.raises(AttributeError, match="scope_def"):
        finder._MaybeEndNestedScope(None, lines[0])


def test_python_overrides_change_the_finder():
    calls = []

    class Finder(rs._CScopeBodyFinder):
        def _CompleteScope(self):
            calls.append("complete")
            return super()._CompleteScope()

        def _MaybeStartNestedScope(self, current, logical):
            calls.append(logical.fFirstLine)
            return super()._MaybeStartNestedScope(current, logical)

    lines = fresh("def f():\n    x\n")
    finder = Finder(lines, -1, False)
    probe.process_until_end(finder)
    assert calls == [0, 1, "complete", "complete"]
    assert completed(finder) == [("f|0|", [1]), ("", [0])]

    class Wrong(rs._CScopeBodyFinder):
        def _NewStackItemForScopeDef(self, parent, logical, logical_i):
            return "item"

    with pytest.raises(TypeError, match="_CScopeStackItem"):
        Wrong(lines, -1, False)


@pytest.mark.parametrize("items, error", [
    ([1, 2], AttributeError),
    (["def"], AttributeError),
    ([None], AttributeError),
])
def test_non_logical_items(items, error):
    finder = rs._CScopeBodyFinder(list(items), -1, False)
    with pytest.raises(error):
        finder.ProcessUntilEnd()
    finder.destroy()


def test_destroy_releases_the_open_items():
    lines = fresh("def f():\n    def g():\n        x\n")
    finder = rs._CScopeBodyFinder(lines, -1, False)
    for _ in range(2):
        finder.ProcessNextLogical()
    stack = list(probe.finder_fields(finder)["_fScopeStack"])
    assert len(stack) == 3
    finder.destroy()
    assert finder.destroyed()
    # The released items have left the finder: used again, it shares none of them
    # with the finder that takes them from the free list next.
    assert probe.finder_fields(finder)["_fScopeStack"] == []
    reused = [rs._NewStackItem() for _ in stack]
    assert {id(i) for i in reused} == {id(i) for i in stack}
    for item in reused:
        assert probe.item_fields(item)["body"] == []
        rs._DelStackItem(item)
    other = rs._CScopeBodyFinder(lines, -1, False)
    assert finder.ProcessNextLogical() is None and finder.ProcessUntilEnd() is None
    finder.destroy()
    other.ProcessUntilEnd()
    assert completed(other) == [("f|0|.g|0|", [2]), ("f|0|", [1]), ("", [0])]


def test_is_scope_def_is_looked_up_at_each_call(monkeypatch):
    lines = fresh("def f():\n    def g():\n        x\n")
    asked = []

    def only_f(logical):
        asked.append(logical.fFirstLine)
        return logical.fFirstLine == 0

    monkeypatch.setattr(rs, "IsScopeDef", only_f)
    finder = rs._CScopeBodyFinder(lines, -1, False)
    assert finder._FindPriorScopeDefIndex(2) == 0
    assert asked == [1, 0]
    finder.ProcessUntilEnd()
    assert asked == [1, 0, 0, 1, 2]
    assert completed(finder) == [("f|0|", [1, 2]), ("", [0])]
    monkeypatch.setattr(rs, "IsScopeDef", lambda logical: 0)
    with pytest.raises(ValueError, match=r"Logical at \[0\] does not start scope"):
        rs._CScopeBodyFinder(lines, 0, False)
    monkeypatch.delattr(rs, "IsScopeDef")
    with pytest.raises(NameError, match="IsScopeDef"):
        rs._CScopeBodyFinder(lines, 0, False)


# ---------------------------------------------------------------------------
# Stack items and the free list.

def test_stack_item_fields_and_clear():
    item = rs._CScopeStackItem()
    fields = probe.item_fields(item)
    assert fields == {"scope_name": "", "scope_def": None, "decorator_logicals": [],
                      "body": [], "scanner": None, "child_method_list": [],
                      "is_async_def": False, "not_parsed_count": 0,
                      "containing_class_def": None, "scope_index": -1}
    item.scope_name = "A.f"
    assert item.scope_name == "A.f"
    del item.scope_name
    assert item.scope_name is None
    with pytest.raises(TypeError):
        item.scope_name = 3
    with pytest.raises(TypeError):
        rs._CScopeStackItem(1)
    with pytest.raises(TypeError):
        type("Sub", (rs._CScopeStackItem,), {})
    with pytest.raises(AttributeError):
        item.body


def test_clear_keeps_the_lists_and_destroys_the_scanner():
    lines, finder = run("def f():\n    x\n")
    item = probe.finder_fields(finder)["fCompletedScopeList"][0]
    body = probe.item_fields(item)["body"]
    assert body == [lines[1]]
    assert item.Clear() is None
    fields = probe.item_fields(item)
    assert fields["body"] is body and body == []
    assert (fields["scope_name"], fields["scope_def"]) == ("", None)


def test_free_list_returns_the_last_released_item():
    a, b = rs._NewStackItem(), rs._NewStackItem()
    a.scope_name = "x"
    rs._DelStackItem(a)
    rs._DelStackItem(b)
    assert rs._NewStackItem() is b
    again = rs._NewStackItem()
    assert again is a and again.scope_name == ""
    with pytest.raises(AttributeError):
        rs._DelStackItem(None)
    with pytest.raises(TypeError):
        rs._DelStackItem("item")


def test_repeated_scans_reuse_items():
    text = "class A:\n    def m(self):\n        x\n"
    seen = set()
    for _ in range(3):
        lines, finder = run(text)
        seen.update(id(i) for i in probe.finder_fields(finder)["fCompletedScopeList"])
        while finder.PopCompletedScopeBody() is not None:
            pass
    assert len(seen) == 3


def test_popped_body_survives_recycling():
    lines, finder = run("def f():\n    x\n")
    top = finder.PopCompletedScopeBody()
    f_body = finder.PopCompletedScopeBody()
    assert (top, f_body) == ([lines[0]], [lines[1]])
    assert finder.PopCompletedScopeBody() is None
    run("def g():\n    y\n    z\n")
    assert (top, f_body) == ([lines[0]], [lines[1]])


# ---------------------------------------------------------------------------
# Module-level scope helpers.

@pytest.mark.parametrize("name, expected", [
    ("", None), ("A", ""), ("A.f.g", "A.f"), ("A[x.y].f", "A[x.y]"), ("A.f[x.y]", "A.f[x"), (".", ""),
])
def test_parent_scope(name, expected):
    assert rs.ParentScope(name) == expected


@pytest.mark.parametrize("text, expected", [
    ("async def f():\n    pass\n", True),
    ("def f():\n    pass\n", False),
    ("@d\nasync def f(): pass\n", True),
    ("class async_(x): pass\n", False),
    ("x = 1\n", False),
])
def test_is_async_def(text, expected):
    defs = [l for l in fresh(text) if is_def(l)] or fresh(text)
    assert rs.IsAsyncDef(defs[0]) is expected


def test_is_async_def_of_none_and_is_scope_def_of_kinds():
    assert rs.IsAsyncDef(None) is False
    lines = fresh("# c\nx = 1\nclass A:\n    def f(self): pass\nimport os\n")
    assert [rs.IsScopeDef(l) for l in lines] == [False, False, True, True, False]
    with pytest.raises(AttributeError):
        rs.IsScopeDef(None)


@pytest.mark.parametrize("text, index, expected_rows", [
    ("@a\n# c\n@b\ndef f(): pass\n", 3, [0, 2]),
    ("@a\nx = 1\n@b\ndef f(): pass\n", 3, [2]),
    ("def f(): pass\n", 0, []),
    ("x\ndef f(): pass\n", 1, []),
    ("@a\n@b\n", 2, [0, 1]),
])
def test_find_decorator_logicals(text, index, expected_rows):
    lines = fresh(text)
    assert [l.fFirstLine for l in rs.FindDecoratorLogicals(index, lines)] == expected_rows


@pytest.mark.parametrize("args, error", [
    ((1, None), TypeError),
    ((5, []), IndexError),
    (("1", []), TypeError),
    ((1, ()), TypeError),
])
def test_find_decorator_logicals_errors(args, error):
    with pytest.raises(error):
        rs.FindDecoratorLogicals(*args)
    assert rs.FindDecoratorLogicals(0, None) == []


def test_logical_contains_lineno():
    line = fresh("x = (1,\n     2)\n")[0]
    assert [rs.LogicalContainsLineno(line, n) for n in (-1, 0, 1, 2)] == [
        False, True, True, False]
    assert rs.LogicalContainsLineno(logical=line, lineno=2 ** 40) is False
    with pytest.raises(AttributeError):
        rs.LogicalContainsLineno(None, 0)
    with pytest.raises(TypeError):
        rs.LogicalContainsLineno(line, "0")


def test_method_info_sort_key_errors():
    with pytest.raises(AttributeError, match="key"):
        rs._MethodInfoSortKey(None)
    with pytest.raises(TypeError):
        rs._MethodInfoSortKey("rec")


# ---------------------------------------------------------------------------
# The oracle: every parsable standard-library file, in slices spread over workers.

SLICES = 8


def ast_defs(text):
    """{def row (0-based, of the def/class keyword): (last row, enclosing def row or
    -1)} from `ast`."""
    found = {}

    def visit(node, parent):
        for child in ast.iter_child_nodes(node):
            if isinstance(child, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                row = child.lineno - 1
                found[row] = (child.end_lineno - 1, parent)
                visit(child, row)
            else:
                visit(child, parent)

    visit(ast.parse(text), -1)
    return found


def innermost(defs, row):
    best = -1
    for start, (end, _) in defs.items():
        if start < row <= end and start > best:
            best = start
    return best


@pytest.mark.parametrize("part", range(SLICES))
def test_bodies_match_ast(part):
    for k, (path, text) in enumerate(stdlibfiles.parsable_sources()):
        if k % SLICES != part:
            continue
        lines = fresh(text)
        defs = ast_defs(text)
        finder = rs._CScopeBodyFinder(lines, -1, False)
        finder.ProcessUntilEnd()
        items = probe.finder_fields(finder)["fCompletedScopeList"]
        order = {}
        owner = {}
        for n, item in enumerate(items):
            fields = probe.item_fields(item)
            row = fields["scope_def"].fFirstLine if fields["scope_def"] is not None else -1
            order[row] = n
            for line in fields["body"]:
                owner[id(line)] = row
        assert set(order) == set(defs) | {-1}, path
        for row, (_, parent) in defs.items():
            assert order[row] < order[parent], (path, row)
        for line in lines:
            if is_code(line):
                assert owner[id(line)] == innermost(defs, line.fFirstLine), (path, line.fFirstLine)
        finder.destroy()
        while finder.PopCompletedScopeBody() is not None:
            pass


# ---------------------------------------------------------------------------
# The class instance record.

from pysource import scoperec, symrec  # noqa: E402
from zirkbase import location  # noqa: E402

LOC = location.CreateFromUrl("file:///w/inst.py")


def class_record(name, ibytes=b":cA x", incomplete=False, **fields):
    scope = symrec.Scope(LOC, name)
    rec = scoperec.CScopeRec(scoperec.CScopeRecKey(scope, ":p", scope), ibytes, 7.0, incomplete)
    for field, value in fields.items():
        setattr(rec, field, value)
    return rec


@pytest.mark.parametrize("cls_name, parent", [("A", ""), ("Outer.A", "Outer|0|")])
def test_instance_record(cls_name, parent):
    cls = class_record(cls_name, incomplete=True)
    full = cls.key.for_scope.name
    methods = [class_record(f"{cls_name}.m2", inst_type_equivs={"y": b":n"}),
               class_record(f"{cls_name}.m1", inst_type_equivs={"x": b":n"})]
    first, second = methods
    inst = rs.CreateClassInstInfo(cls, methods, ":p")
    assert methods == [second, first]  # sorted in place by scope name
    inst_scope = symrec.Scope(LOC, symrec.GetInstanceNameForClass(cls_name))
    assert inst.key == scoperec.CScopeRecKey(inst_scope, ":p", inst_scope)
    assert inst.scope_ibytes == b":iA x"
    assert (inst.disk_mtime, inst.incomplete) == (7.0, True)
    hint = (symrec.kTypeHintPrefix
            + (symrec.kTypingModuleSymbolDotStr + f"Type[{full}]").encode())
    assert inst.inst_type_equivs["__class__"] == (
        symrec.kSetPrefix + b";" + symrec.PrefixWithLocationAndScope(hint, None, parent))
    assert {"x", "y"} <= set(inst.inst_type_equivs)
    assert [rs._MethodInfoSortKey(m) for m in methods] == [f"{full}.m1|0|", f"{full}.m2|0|"]


@pytest.mark.parametrize("args, error, message", [
    ((None, [], ":p"), AttributeError, "key"),
    ((class_record("A"), None, ":p"), AttributeError, "sort"),
    ((class_record("A"), (), ":p"), TypeError, "method_info_list"),
    (("rec", [], ":p"), TypeError, "cls_info"),
    ((class_record("A"), [None], ":p"), AttributeError, "key"),
])
def test_instance_record_errors(args, error, message):
    with pytest.raises(error, match=message):
        rs.CreateClassInstInfo(*args)
