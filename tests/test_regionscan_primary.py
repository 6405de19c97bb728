"""pysource.regionscan: the single-scope primary scanner, from the text of one scope
to its record.  Scans run over real files through the stand-in analysis manager; facts
set by hand on lines marked parsed give exact record bytes, the real analyzer the road
from source text."""
import sqlite3

import pytest

import _regionscan_probe as probe
import leakcheck
from regionscan_support import OneCall, env  # noqa: F401  (a fixture)
from pysource import analysisdb, regionscan as rs, scoperec, stmtline, symrec
from zirkbase import location

NEVER = 1e300  # a deadline that never passes
PAST = 0.0     # a deadline that has passed: one unit of work per call

PRIVATE = "_CSingleScopePrimaryScanner__"


def scan(loc, name="", **kw):
    """A standalone scanner of the scope `name`, scanned to the end."""
    s = rs.CSingleScopePrimaryScanner(symrec.Scope(loc, name), **kw)
    assert s.Scan(NEVER) is rs.kFinishedScanning
    return s


def record(env, text, name="", file="m.py"):
    s = scan(env[1](file, text), name)
    rec = s.fInfo
    s.destroy()
    return rec


def fields(s):
    return probe.primary_fields(s)


def analysis(env, loc):
    """The file's analysis object with its lines read."""
    ana = env[0].fCacheMgr.GetAnalysis(loc, create=True)
    assert ana.UpdateFromCache()
    return ana


def lines_of(ana):
    return ana.fLogicalCache._fLogicalList


def by_hand(line, equivs=(), arg_equivs=()):
    """Marks the line parsed and gives it the facts `equivs` and `arg_equivs`."""
    line.SetParsed(1)
    for name, ibytes in equivs:
        line.AppendTypeEquiv(name, ibytes)
    for name, ibytes in arg_equivs:
        line.AppendArgTypeEquiv(name, ibytes)


def fresh(env, text="x = 1\n", name="", file="m.py", **kw):
    """A scanner that has not scanned yet."""
    return rs.CSingleScopePrimaryScanner(symrec.Scope(env[1](file, text), name), **kw)


# ---------------------------------------------------------------------------
# Finalisation of the per-name dictionaries.

@pytest.mark.parametrize("values, first_set, first_get, first_hint, expected", [
    ({"a": b"x"}, {}, {}, {}, {"a": b"x"}),
    ({"a": {b"y", b"x"}}, {}, {}, {}, {"a": b"x;y"}),
    ({"a": {b"x"}}, {}, {}, {}, {"a": b"x"}),
    # Bytes order: a prefix before what it begins, a byte above 0x7f after the others.
    ({"a": {b"ab", b"\xff", b"abc", b"b", b"a", b"a\x80"}}, {}, {}, {},
     {"a": b"a;ab;abc;a\x80;b;\xff"}),
    ({"a": {b"", b"x"}}, {}, {}, {}, {"a": b";x"}),
    ({"a": frozenset({b"y", b"x"})}, {}, {}, {}, {"a": b"x;y"}),
    ({"a": b"x"}, {"a": b"3"}, {"a": b"5"}, {"a": b"4"}, {"a": b"x;:n3;:g5;:H4"}),
    ({"a": {b":z", b":b"}}, {"a": b"0"}, {}, {"a": b"1"}, {"a": b":b;:z;:n0;:H1"}),
    ({}, {"a": b"3"}, {"a": b"5"}, {}, {"a": b":n3;:g5"}),
    ({}, {}, {"a": b"5"}, {}, {"a": b":g5"}),
    ({}, {}, {}, {"a": b"4"}, {"a": b":H4"}),
    ({}, {"a": -1}, None, None, {"a": b":n-1"}),
    ({}, {"a": b"-1", "b": b"07"}, {"c": b"+3"}, {"d": 5}, {"a": b":n-1", "b": b":n7", "c": b":g3",
                                                            "d": b":H5"}),
    ({"a": b"x"}, {"b": b"2"}, {"a": b"1", "c": b"7"}, None,
     {"a": b"x;:g1", "b": b":n2", "c": b":g7"}),
    ({"a": b"x"}, None, None, None, {"a": b"x"}),
])
def test_finalize_name_dict(env, values, first_set, first_get, first_hint, expected):
    s = fresh(env)
    positions = [first_set, first_get, first_hint]
    named = set(values)
    getattr(s, PRIVATE + "FinalizeNameDict")(values, *positions)
    assert values == expected
    assert list(values) == list(expected)
    # Positions of names with entries are consumed; the others stay behind.
    for d in positions:
        assert d is None or not named & set(d)


def test_finalize_refuses_an_integer_position_of_a_name_with_entries(env):
    s = fresh(env)
    with pytest.raises(ValueError, match="Not bytes or unicode"):
        getattr(s, PRIVATE + "FinalizeNameDict")({"a": b"x"}, {"a": -1}, None, None)


# ---------------------------------------------------------------------------
# Adding per name: subscripts, sets, conditionals.

@pytest.mark.parametrize("names, expected", [
    (["a[k]"], {"a[k]": b"e", "a[]": b"e"}),
    (["a[]"], {"a[]": b"e"}),
    (["a[k].b"], {}),
    (["a[0][1]"], {}),
    (["a["], {}),
    (["a[f(x[1])]"], {"a[f(x[1])]": b"e", "a[]": b"e"}),
    (["a", "a"], {"a": {b"e"}}),
])
def test_add_per_name(env, names, expected):
    s = fresh(env)
    d = {}
    for name in names:
        getattr(s, PRIVATE + "AddPerName")(d, name, b"e")
    assert d == expected


def test_add_per_name_sets_and_conditionals(env):
    s = fresh(env)
    add = getattr(s, PRIVATE + "AddPerName")
    d = {}
    add(d, "a", b"x")
    add(d, "a", b"y")
    assert d == {"a": {b"x", b"y"}}
    probe.primary_set(s, "_fInSimpleConditional", (b"sys.version_info>=(3,8)", 0, ()))
    add(d, "b[i]", b"z")
    wrapped = b":I(sys.version_info>=(3,8)) z"
    assert d["b[i]"] == wrapped and d["b[]"] == wrapped
    with pytest.raises(TypeError):
        add({"c": 1}, "c", b"x")
    with pytest.raises(AssertionError, match=r"name is None for b'x' in .*m\.py.*: "):
        add({}, None, b"x")


@pytest.mark.parametrize("prefix, name, expected", [
    ("self.", "self.x", "x"),
    ("self.", "self.x.y", None),
    ("self.", "self", None),
    ("self.", "self.", ""),
    ("self.", "other.x", None),
    (None, "self.x", None),
])
def test_inst_attrib_name(env, prefix, name, expected):
    s = fresh(env)
    probe.primary_set(s, "__fSelfDotName", prefix)
    assert s._GetInstAttribName(name) == expected


def test_process_single_info_str(env):
    s = fresh(env, name="C.m", text="class C:\n    def m(self):\n        pass\n")
    probe.primary_set(s, "__fSelfDotName", "self.")
    process = getattr(s, PRIVATE + "ProcessSingleInfoStr")
    probe.primary_set(s, "__fLogicalIndex", 4)
    process("self.x", b":yint", b"4")
    process("self.x", b"1", b"5")
    process("y", b":yint")
    f = fields(s)
    assert f["__fTypeEquivs"] == {"self.x": {b":yint :L4", b"1 :L5"}, "y": b":yint :L"}
    assert f["__fInstTypeEquivs"] == {"x": {b":sC|0|.m|0| :yint :L4", b":sC|0|.m|0| 1 :L5"}}
    assert f["__fFirstTypeHintSet"] == {"self.x": b"4", "y": b"4"}
    assert f["__fInstFirstTypeHintSet"] == {"x": b"4"}
    with pytest.raises(TypeError):
        process("z", None)


def test_add_to_first_dict_keeps_the_first(env):
    s = fresh(env)
    d = {}
    probe.primary_set(s, "__fLogicalIndex", 3)
    s._AddToFirstDict(b"n", d)
    probe.primary_set(s, "__fLogicalIndex", 5)
    s._AddToFirstDict("n", d)
    s._AddToFirstDict("m", d)
    assert d == {"n": b"3", "m": b"5"}


# ---------------------------------------------------------------------------
# The body: facts given by hand to lines marked parsed.

def test_body_routing_by_kind(env):
    loc = env[1]("m.py", "import os\nfrom a import *\nx = y\n# note\nz = 1\n")
    ana = analysis(env, loc)
    imp, star, assign, comment, last = lines_of(ana)
    by_hand(imp, [(b"os", b":n"), (b"os", b":pos")])
    by_hand(star, [(b"*", b":n"), (b"q", b":nq")])
    by_hand(assign, [(b"x", b":n"), (b"y", b":g"), (b"x", b"y")])
    by_hand(comment, [("c", b":yint")])
    by_hand(last, [("z", b":n"), ("x", b":g"), ("z", b"1")])
    rec = scan(loc).fInfo
    equivs = {k: v for k, v in rec.type_equivs.items() if not k.startswith("__")}
    assert equivs == {
        "os": b":pos :L0;:n0",
        "x": b"y :L2;:n2;:g4",
        "y": b":g2",
        "c": b":yint :L3;:H3",
        "z": b"1 :L4;:n4",
        "*": b":n1",
        "q": b":n1",
    }
    assert rec._domains == {"os": b"imported"}
    assert not rec.incomplete


def test_self_attributes_go_to_the_instance_dict(env):
    text = "class C:\n    def m(self, v):\n        self.a = v\n        self.a.b = v\n"
    loc = env[1]("m.py", text)
    ana = analysis(env, loc)
    _, m, set_a, set_ab = lines_of(ana)
    by_hand(m, arg_equivs=[(b"self", b":n"), (b"v", b":n"), (b"v", b":yint")])
    by_hand(set_a, [(b"self.a", b":n"), (b"self.a", b"v"), (b"v", b":g")])
    by_hand(set_ab, [(b"self.a.b", b":n"), (b"self.a.b", b"v")])
    s = scan(loc, "C.m")
    rec = s.fInfo
    assert rec.inst_type_equivs == {"a": b":sC|0|.m|0| v :L0;:n0"}
    assert rec.type_equivs["self.a"] == b"v :L0"
    assert rec.type_equivs["self.a.b"] == b"v :L1"
    assert rec.type_equivs["self"] == b":a0;:l;:n-1"
    assert rec.type_equivs["v"] == b":a1;:sC|0|.<def-line-m>|0| :yint;:n-1;:g0"
    assert rec._domains == {"self": b"argument", "v": b"argument"}
    assert rec.scope_ibytes == b":UC|0|.m|0|(self,v: int)"
    assert fields(s)["__fSelfDotName"] == "self."


@pytest.mark.parametrize("decorator, self_value, dot_name", [
    ("", b":a0;:l;:n-1", "self."),
    ("@staticmethod\n    ", b":a0;:n-1", None),
    ("@classmethod\n    ", b":a0;C|0|;:n-1", None),
])
def test_first_argument_of_a_method(env, decorator, self_value, dot_name):
    text = "class C:\n    %sdef m(self):\n        pass\n" % decorator
    s = scan(env[1]("m.py", text), "C.m")
    assert s.fInfo.type_equivs["self"] == self_value
    assert fields(s)["__fSelfDotName"] == dot_name


def test_new_takes_the_class_as_first_argument(env):
    s = scan(env[1]("m.py", "class C:\n    def __new__(cls):\n        pass\n"), "C.__new__")
    assert s.fInfo.type_equivs["cls"] == b":a0;C|0|;:n-1"


def test_standard_module_names(env):
    rec = record(env, "__doc__ = 'x'\n")
    assert rec.type_equivs["__name__"] == b":tstr|0|:"
    assert rec.type_equivs["__builtins__"] == b":tdict|0|:"
    assert rec.type_equivs["__doc__"].endswith(b":n0")
    assert rec.inst_type_equivs == {n: b":n-1" for n in
                                    ["__name__", "__builtins__", "__file__", "__package__"]}
    assert record(env, "def f():\n    pass\n", "f").inst_type_equivs == {}


# ---------------------------------------------------------------------------
# Def and class entries.

@pytest.mark.parametrize("text, name, expected", [
    ("class C:\n    pass\n", "C", b":cC|0|()"),
    ("class C(Base, metaclass=M):\n    pass\n", "C", b":cC|0|(Base,metaclass=M)"),
    ("class C[T](B):\n    pass\n", "C", b":cC|0|([T],B)"),
    ("class C[T]:\n    pass\n", "C", b":cC|0|([T])"),
    ("def f[T](x) -> T:\n    pass\n", "f", b":df|0|([T],x)->T"),
    ("async def f(x) -> int:\n    pass\n", "f", b":df|0|(x)->int"),
    ("def f(a: int, b=1, *c, **d) -> str:\n    pass\n", "f", b":df|0|(a: int,b=1,*c,**d)->str"),
    ("@a\n@b.c\n@d(1)\ndef f():\n    pass\n", "f", b":df|0|() @b.c @a"),
    ("def area(width, height=2, *rest):\n    # type: (float, int, str) -> float\n    pass\n",
     "area", b":darea|0|(width: float,height: int=2,*rest)->float"),
    ("def f(a):\n    # type: (int) -> None\n    pass\n", "f", b":df|0|(a: int)->None"),
    ("class C:\n    def scale(self, factor):\n        # type: (float) -> None\n"
     "        pass\n", "C.scale", b":UC|0|.scale|0|(self,factor: float)->None"),
    ("class C:\n    @staticmethod\n    def s(a):\n        # type: (int) -> None\n"
     "        pass\n", "C.s", b":UC|0|.s|0|(a: int)->None @staticmethod"),
    ("def f(x=(b, c), b=1):\n    # type: (int, str) -> None\n    pass\n", "f",
     b":df|0|(x: int=(b,c),b: str=1)->None"),
])
def test_scope_def_entries(env, text, name, expected):
    loc = env[1]("m.py", text)
    inner = scan(loc, name)
    assert inner.fInfo.scope_ibytes == expected
    # Once the scope's lines are analysed, the enclosing scope files the same entry
    # under the plain name.
    outer = scan(loc, symrec.ParentScopeName(inner.fScope.name))
    assert outer.fInfo.type_equivs[name.rsplit(".", 1)[-1]].split(b";")[0] == expected
    inner.destroy()
    outer.destroy()


def test_decorators_under_the_empty_name(env):
    rec = record(env, "@a\n@b.c\n@d(1)\ndef f():\n    pass\n", "f")
    assert rec.type_equivs[""] == b":@0 a;:@1 b.c"
    rec = record(env, "@dec\nclass C:\n    pass\n", "C")
    assert rec.type_equivs[""] == b":@0 dec"
    assert rec.type_equivs["return"] == b":i"


def test_nested_definitions_in_a_body(env):
    text = ("def f():\n    g = 1\n    x = 2\n    y = 3\n    def g():\n        pass\n"
            "    def h(a):\n        pass\n    def h(b):\n        pass\n")
    rec = record(env, text, "f")
    entries = rec.type_equivs["g"].split(b";")
    assert b":df|0|.g|0|()" in entries and entries[-1] == b":n0"
    assert rec.type_equivs["h"] == b":df|0|.h|0|(a);:df|0|.h|1|(b);:n4"


@pytest.mark.parametrize("toks, lpar, rpar, hints, expected", [
    (["def", "area", "(", "width", ",", "height", "=", "2", ",", "*", "rest", ")", ":"], 2, 11,
     {"width": "float", "height": "int", "rest": "str", "return": "float"},
     "(width: float,height: int=2,*rest)"),
    (["def", "f", "(", "width", ":", "Real", ",", "height", ")", ":"], 2, 8,
     {"width": "float", "height": "int"}, "(width: Real,height: int)"),
    (["def", "f", "(", ")", ":"], 2, 3, {"a": "int"}, "()"),
    (["def", "f", "(", ")", ":"], 2, 3, None, "()"),
    (["def", "f", "(", "a", "=", "(", "b", ",", "c", ")", ",", "b", ")"], 2, 12, {"b": "int"},
     "(a=(b,c),b: int)"),
    (["def", "f", "(", "*", "args", ",", "**", "kw", ")"], 2, 8, {"args": "A", "kw": "K"},
     "(*args,**kw)"),
    # Positions counted from the end, the token after a name too.
    (["def", "f", "(", "a", ")"], -3, -1, {"a": "int"}, "(a: int)"),
    (["def", "f", "(", "a", ":", "T", ")"], -5, -1, {"a": "int"}, "(a: T)"),
])
def test_args_decl_with_hints(toks, lpar, rpar, hints, expected):
    cls = rs.CSingleScopePrimaryScanner
    assert cls._GetFunctionDefArgsDeclWithHints(toks, lpar, rpar, hints) == expected


def test_args_decl_with_hints_failures():
    f = rs.CSingleScopePrimaryScanner._GetFunctionDefArgsDeclWithHints
    with pytest.raises(TypeError):
        f(None, 0, 1, {})
    with pytest.raises(IndexError):
        f(["("], 0, 3, {})
    with pytest.raises(AttributeError):
        f(["(", "a", ")"], 0, 2, None)


@pytest.mark.parametrize("text, expected", [
    ("@staticmethod", "staticmethod"),
    ("@a.b.c", "a.b.c"),
    ("@d(1)", None),
    ("@", None),
    ("@_x", "_x"),
])
def test_decorator_dotted_name(text, expected):
    line, = stmtline.LogicalsForText(text + "\n")
    assert rs.CSingleScopePrimaryScanner._FindDecoratorDottedName(line) == expected


def test_hints_from_function_def(env):
    text = "class C:\n    def scale(self, factor):\n        # type: (float) -> None\n        pass\n"
    ana = analysis(env, env[1]("m.py", text))
    _, d, comment, _ = lines_of(ana)
    s = scan(ana.fLocation, "C.scale")
    get = rs.CSingleScopePrimaryScanner._GetHintsFromFunctionDef
    assert get(d, comment) == {"self": "float", "return": "None"}
    assert get(d, comment, True) == {"factor": "float", "return": "None"}
    assert get(d, None) == {}
    assert get(lines_of(ana)[0], comment) == {}
    s.destroy()


@pytest.mark.parametrize("name, istr, expected", [
    (":a0", b":yint", (":a1", b":yint")),
    (":a0 x", b":yint", (":a1", b":yint")),
    (":a2", b":s<def-line-f> :yint", (":a3", b":s<def-line-f> :yint")),
    (":a0", b"int", (":a0", b"int")),
    ("return", b":yint", ("return", b":yint")),
])
def test_rewrite_comment_info_for_method(name, istr, expected):
    assert rs.CSingleScopePrimaryScanner._RewriteCommentInfoForMethod(None, name, istr) == expected


@pytest.mark.parametrize("text, name, pair", [
    ("def f(a):\n    # type: (int) -> str\n    pass\n", "f", (":a0", b":s<def-line-f>|0| :yint")),
    ("def f(a):\n    # type: int\n    pass\n", "f", (":a0", b":yint")),
    ("class C:\n    def m(self, a):\n        # type: (int) -> str\n        pass\n", "C.m",
     (":a1", b":sC|0|.<def-line-m>|0| :yint")),
    ("class C:\n    @staticmethod\n    def m(a):\n        # type: (int) -> str\n"
     "        pass\n", "C.m", (":a0", b":sC|0|.<def-line-m>|0| :yint")),
    ("# type: (int) -> str\n", "", (":a0", b":yint")),
])
def test_rewrite_comment_info(env, text, name, pair):
    loc = env[1]("m.py", text)
    ana = analysis(env, loc)
    comment = next(l for l in lines_of(ana) if l.fType == stmtline.kComment)
    s = scan(loc, name)
    assert s._RewriteCommentInfo(comment, ":a0", b":yint") == pair
    other = lines_of(ana)[-1]
    assert s._RewriteCommentInfo(other, ":a0", b":yint") == (":a0", b":yint")
    s.destroy()


# ---------------------------------------------------------------------------
# Simple conditionals in stub files.

STUB_TEXT = ("import sys\n"
             "if sys.version_info >= (3, 8):\n"
             "    def f(): ...\n"
             "else:\n"
             "    def g(): ...\n"
             "x: int\n")


def test_conditionals_wrap_the_facts_of_stubs(env):
    rec = record(env, STUB_TEXT, file="m.pyi")
    cond = b"sys.version_info>=(3,8)"
    assert rec.type_equivs["f"] == b":I(" + cond + b") :df|0|();:n2"
    assert rec.type_equivs["g"] == b":I(not " + cond + b") :dg|0|();:n4"
    assert rec.type_equivs["x"] == b":yint :L5;:H5"
    # Still active at the end of the body, a conditional would wrap the module names.
    assert rec.type_equivs["__doc__"] == b":tstr|0|:"


def test_conditionals_only_in_stubs(env):
    rec = record(env, STUB_TEXT)
    assert rec.type_equivs["f"] == b":df|0|();:n2"
    assert rec.type_equivs["g"] == b":dg|0|();:n4"


def test_a_compound_version_test_is_negated_whole(env):
    text = ("import sys\n"
            "if sys.version_info >= (3, 8) and sys.version_info < (3, 10):\n"
            "    def f(): ...\n"
            "else:\n"
            "    def g(): ...\n")
    rec = record(env, text, file="m.pyi")
    cond = b"sys.version_info>=(3,8)and sys.version_info<(3,10)"
    assert rec.type_equivs["f"] == b":I(" + cond + b") :df|0|();:n2"
    assert rec.type_equivs["g"] == b":I(not (" + cond + b")) :dg|0|();:n4"


@pytest.mark.parametrize("lines, states", [
    # (indent, line) in order; the state after each line: None or (text, indent).
    ([(0, "if sys.version_info >= (3, 8):"), (1, "x = 1"), (0, "y = 2")],
     [(b"sys.version_info>=(3,8)", 0), (b"sys.version_info>=(3,8)", 0), None]),
    ([(0, "if sys.version_info[:2] >= (3, 8):"), (0, "else:"), (1, "z = 1")],
     [(b"sys.version_info[: 2]>=(3,8)", 0), (b"not sys.version_info[: 2]>=(3,8)", 0),
      (b"not sys.version_info[: 2]>=(3,8)", 0)]),
    ([(0, "if sys.version_info >= (3, 8):"), (1, "if TYPE_CHECKING:"), (1, "else:"),
      (2, "# note"), (0, "# note")],
     [(b"sys.version_info>=(3,8)", 0)] * 5),
    ([(0, "if sys.version_info >= (3, 8):"), (0, "elif sys.version_info >= (3, 6):"),
      (0, "else:")],
     [(b"sys.version_info>=(3,8)", 0), None, None]),
    ([(0, "if sys.version_info >= (3, 8): x = 1")], [None]),
    ([(0, "if sys.version_info >= (3, 8):"), (0, "if TYPE_CHECKING:")],
     [(b"sys.version_info>=(3,8)", 0), None]),
    ([(1, "if hasattr(os, 'getuid'):"), (0, "x = 1")],
     [(b"hasattr(os,'getuid')", 1), None]),
    ([(0, "else:")], [None]),
])
def test_update_simple_conditional(env, lines, states):
    s = fresh(env, file="m.pyi")
    for (indent, text), state in zip(lines, states):
        line, = stmtline.LogicalsForText(text + "\n")
        line = stmtline.CreateLogical(indent, 1, 1, line.fToks, [0] * line.fTokenCount,
                                      [(0, 0)] * line.fTokenCount, False, False, False, text)
        s._UpdateSimpleConditional(line)
        expected = None if state is None else state + ((),)
        assert s._fInSimpleConditional == expected, text


@pytest.mark.parametrize("cond, simple", [
    ("sys.version_info >= (3, 8)", True),
    ("sys.version_info[:2] >= (3, 8)", True),
    ("sys.version_info[0] >= 3", False),
    ("sys.version_info >= 3", False),
    ("sys.version_info >= [3, 8]", True),
    ("sys.version_info[0", False),
    ("sys.platform == 'win32'", False),
    ("not hasattr(os, 'x')", False),
    ("TYPE_CHECKING", False),
    ("hasattr(os, 'getuid')", True),
    ("hasattr(os.path, 'x')", False),
    ("hasattr(a, 'b') or hasattr(c, 'd')", False),
    ("(sys.version_info >= (3, 8))", False),
    ("sys.version_info >= (3, 8) ; x", False),
    ("", False),
])
def test_is_simple_condition(env, cond, simple):
    s = fresh(env, file="m.pyi")
    toks = list(stmtline.LogicalsForText(cond + "\n")[0].fToks) if cond else []
    assert s._IsSimpleCondition(toks) is simple


def test_condition_parse_failures_are_not_simple(env):
    s = fresh(env, file="m.pyi")
    assert s._IsSimpleConditionParsable(["sys", ".", "version_info", ">=", "(", "3", ","]) is False
    assert s._IsSimpleConditionParsable(["a", ";", "b"]) is False
    assert s._IsSimpleConditionParsable(["a", "<", "(", "1", ")"]) is True


# ---------------------------------------------------------------------------
# The scan in slices, and the standalone path's lookups.

@pytest.mark.parametrize("body_lines", [1, 3])
def test_resumes_one_unit_per_call(env, body_lines):
    text = "def f():\n" + "    x = 1\n" * body_lines
    s = fresh(env, text, name="f")
    assert type(fields(s)["__fAnalysis"]) is object  # the not-fetched sentinel
    not_looked_up = s.fScopeDef
    assert not_looked_up.fToks == () and s.fContainingClassDef is not_looked_up
    steps = []
    while True:
        state = s.Scan(PAST)
        f = fields(s)
        steps.append((state, f["fScopeDef"] is not not_looked_up, f["__fScopeDefScanned"],
                      f["fBody"] is not None, f["__fLogicalIndex"]))
        if state is not rs.kTimedOut:
            break
        assert s.fScanState is rs.kReadyToScan
    n = body_lines
    expected = [(rs.kTimedOut, False, False, False, 0), (rs.kTimedOut, True, False, False, 0),
                (rs.kTimedOut, True, True, True, 0)]
    expected += [(rs.kTimedOut, True, True, True, i) for i in range(1, n + 1)]
    expected.append((rs.kFinishedScanning, True, True, True, n))
    assert steps == expected
    assert s.Scan(PAST) is rs.kFinishedScanning
    s.destroy()


def many_names(count):
    """A module binding, hinting, reading and only reading `count` names each, and
    importing some, so every kind of name dict and position has many entries."""
    return "".join("a%d: int = %d\nb%d = a%d\nprint(c%d)\n" % (i, i, i, i, i)
                   for i in range(count)) + "".join("import m%d\n" % i for i in range(count // 4))


def finishing_slices(s):
    """Scan calls with a passed deadline from the end of the body's lines to the record."""
    calls = 0
    while (state := s.Scan(PAST)) is rs.kTimedOut:
        calls += fields(s)["__fBodyLogicalsScanned"]
    assert state is rs.kFinishedScanning
    return calls


def test_a_record_of_many_names_is_finished_over_several_slices_as_in_one(env):
    # Each slice finalizes a bounded number of names: four times the names take about
    # four times the slices, and the record is the one a single call gives.
    calls = {}
    for count in (3000, 12000):
        loc = env[1]("m%d.py" % count, many_names(count))
        whole = scan(loc).fInfo
        s = rs.CSingleScopePrimaryScanner(symrec.Scope(loc, ""))
        calls[count] = finishing_slices(s)
        rec = s.fInfo
        assert rec.type_equivs == whole.type_equivs and len(rec.type_equivs) > 3 * count
        assert rec.inst_type_equivs == whole.inst_type_equivs
        assert rec._domains == whole._domains and rec._domains
        assert rec.incomplete == whole.incomplete
        s.destroy()
    assert calls[3000] >= 2 and calls[12000] >= 3 * calls[3000]


@pytest.mark.parametrize("bound", [2048, 4096])
def test_a_phase_ending_on_a_slice_s_last_step_leaves_the_next_phase_bounded(env, bound):
    # Names whose first dict ends just at, before or past a slice's bound of steps: the
    # next dict is still finalized a bounded number at a time, so more names never take
    # fewer slices.
    counts = []
    for count in range(bound - 8, bound + 1):
        loc = env[1]("v%d.py" % count, "".join("v%d = w%d\n" % (i, i) for i in range(count)))
        s = rs.CSingleScopePrimaryScanner(symrec.Scope(loc, ""))
        counts.append(finishing_slices(s))
        s.destroy()
    assert counts == sorted(counts) and counts[0] >= bound // 2048


def long_params(count):
    """`count` parameters whose texts need a blank after a name and after a colon, so a
    join cut anywhere between two of their tokens shows in the text."""
    return ", ".join("a%d: int = not x" % i for i in range(count))


def calls_to_finish(s):
    calls = 1
    while s.Scan(PAST) is rs.kTimedOut:
        calls += 1
    return calls


@pytest.mark.parametrize("text, body, name", [
    ("def f(%s):\n    pass\n", "", "f"),
    ("class C:\n    @staticmethod\n    def m(%s) -> int:\n        pass\n", "C", "C.m"),
    ("class C:\n    def m(self, %s):\n        pass\n", "C", "C.m"),
    ("async def f(%s):\n    # type: (...) -> str\n    pass\n", "", "f"),
    ("class C(%s):\n    pass\n", "", "C"),
    ("def f[T](%s) -> T:\n    return 1\n", "", "f"),
    ("def f(\n%s\n):\n    pass\n", "", "f"),
])
def test_a_long_definition_line_gives_the_info_bytes_of_one_call_over_several_slices(
        env, text, body, name):
    # The entry of the line in the body it is in and the scope's own record are built
    # in steps when the deadline passes: more parameters take more slices, the bytes
    # unchanged.
    calls = {}
    for count in (100, 8_000):
        loc = env[1]("m%d.py" % count, text % long_params(count))
        for scope in (body, name):
            one = OneCall(symrec.Scope(loc, scope))
            assert one.Scan(NEVER) is rs.kFinishedScanning
            whole = one.fInfo
            one.destroy()
            s = rs.CSingleScopePrimaryScanner(symrec.Scope(loc, scope))
            calls[count, scope] = calls_to_finish(s)
            rec = s.fInfo
            assert rec.scope_ibytes == whole.scope_ibytes
            assert rec.type_equivs == whole.type_equivs and rec.incomplete == whole.incomplete
            s.destroy()
        # The one-call bytes hold every parameter.
        assert b"a%d: int=not x" % (count - 1) in whole.scope_ibytes
    for scope in (body, name):
        assert calls[8_000, scope] >= calls[100, scope] + 4, calls


def test_an_empty_body_finishes_in_the_body_step(env):
    s = fresh(env, "x = 1\n")
    probe.primary_set(s, "fBody", [])
    assert getattr(s, PRIVATE + "ScanBodyLogicals")(PAST) is False
    assert fields(s)["__fBodyLogicalsScanned"]
    s2 = fresh(env, "x = 1\n", file="n.py")
    assert getattr(s2, PRIVATE + "ScanBodyLogicals")(PAST) is False
    assert not fields(s2)["__fBodyLogicalsScanned"] and fields(s2)["__fLogicalIndex"] == 0


class SlowAnalysis:
    """Stands in for a file's analysis whose lines arrive later: UpdateFromCache answers
    False until `ready`."""

    def __init__(self, real):
        self.real = real
        self.ready = False
        self.fLogicalCache = real.fLogicalCache
        self.fActiveEditLineno = -1
        self.updates = 0

    def UpdateFromCache(self):
        self.updates += 1
        return self.real.UpdateFromCache() if self.ready else False

    def __getattr__(self, name):
        return getattr(self.real, name)


def test_waits_for_data_and_resumes_on_modified(env):
    mgr, write = env
    loc = write("m.py", "x = 1\n")
    slow = SlowAnalysis(mgr.fCacheMgr.GetAnalysis(loc))
    mgr.fCacheMgr._fAnalyses[loc] = slow
    s = rs.CSingleScopePrimaryScanner(symrec.Scope(loc, ""))
    seen = []
    s.connect("scan-state-changed", lambda scanner: seen.append(scanner.fScanState))
    assert s.Scan(NEVER) is rs.kWaitingForData
    assert s.Scan(NEVER) is rs.kWaitingForData and slow.updates == 1
    slow.ready = True
    slow.real.fLogicalCache.Update()  # emits "modified"
    assert seen == [rs.kWaitingForData, rs.kReadyToScan]
    info = probe.perfile_fields(fields(s)["fPerFileInfo"])
    assert info["fMatchedDiskMTime"] == slow.fLogicalCache.fMatchedDiskMTime
    assert s.Scan(NEVER) is rs.kFinishedScanning
    assert fields(s)["__fAnalysis"] is slow
    assert s.fInfo.type_equivs["x"] == b":tint|0|: 1 :L0;:n0"
    s.destroy()


def test_a_scope_not_found(env):
    mgr, write = env
    loc = write("m.py", "x = 1\n")
    s = scan(loc, "nope")
    rec = s.fInfo
    assert (rec.scope_ibytes, rec.incomplete, rec.does_not_exist) == (b"", False, True)
    assert s._fNotFound and not s.fFileDoesntExist and fields(s)["fEntireScopeScanned"]
    assert s.fScopeDef is None and s.fContainingClassDef is None
    assert rec.disk_mtime == mgr.fCacheMgr.GetAnalysis(loc).fLogicalCache.fMatchedDiskMTime


def test_a_missing_file(env, tmp_path):
    loc = location.CreateFromPath(str(tmp_path / "gone.py"))
    s = scan(loc, "f")
    assert s.fFileDoesntExist and s._fNotFound
    rec = s.fInfo
    assert (rec.scope_ibytes, rec.incomplete, rec.does_not_exist, rec.disk_mtime) == \
        (b"", False, True, None)


def test_standalone_without_a_cache_manager(env):
    env[0].fCacheMgr = None
    s = fresh(env)
    with pytest.raises(AssertionError, match="standalone path requires fCacheMgr"):
        s.Scan(NEVER)


def test_module_scope_lookups(env):
    s = scan(env[1]("m.py", "x = 1\n"))
    f = fields(s)
    assert (s.fScopeDef, s.fContainingClassDef, f["fDecoratorLogicals"], f["fIsAsyncDef"]) == \
        (None, None, [], False)


@pytest.mark.parametrize("text, name, cls_line", [
    ("class C:\n    def m(self):\n        pass\n", "C.m", 0),
    ("def f():\n    def g():\n        pass\n", "f.g", None),
    ("def f():\n    pass\n", "f", None),
])
def test_containing_class(env, text, name, cls_line):
    loc = env[1]("m.py", text)
    s = scan(loc, name)
    expected = None if cls_line is None else lines_of(analysis(env, loc))[cls_line]
    assert s.fContainingClassDef is expected


def test_async_def_scope(env):
    s = scan(env[1]("m.py", "async def f():\n    await x\n"), "f")
    assert fields(s)["fIsAsyncDef"]
    assert s.fInfo.type_equivs["x"] == b":g0"


def test_the_active_edit_line_stays_unparsed(env):
    mgr, write = env
    loc = write("m.py", "x = 1\ny = 2\n")
    ana = analysis(env, loc)
    ana.SetActiveEditLineno(1)  # lines count from 0
    incomplete = set()
    s = scan(loc, "", incomplete_scope_set=incomplete)
    assert fields(s)["__fNotParsedCount"] == 1 and not fields(s)["fEntireScopeScanned"]
    assert s.fInfo.incomplete and "y" not in s.fInfo.type_equivs
    assert not lines_of(ana)[1].fParsed
    assert s.SaveToInfoCache() == 2 and incomplete == {""}
    ana.SetActiveEditLineno(-1)
    again = scan(loc, "", incomplete_scope_set=incomplete)
    assert not again.fInfo.incomplete and again.fInfo.type_equivs["y"] == b":tint|0|: 2 :L1;:n1"
    assert again.SaveToInfoCache(True) == 2 and incomplete == set()
    assert [w for _, w in mgr.fInfoCache.added] == [False, True]


def test_save_into_a_real_facts_cache(env, tmp_path):
    # Over the SQLite stand-in: a complete scan takes the scope out of the incomplete
    # set, the same record again changes nothing, and writing puts its row on disk.
    mgr, write = env
    loc = write("m.py", "x = 1\ndef f():\n    pass\n")
    path = tmp_path / "analysis.db"
    db = mgr.fAnalysisDb = analysisdb.CAnalysisDb(path)
    cache = mgr.fInfoCache = scoperec.CInfoCacheImpl(mgr, mgr.fLocCache, 150)
    try:
        cache.SetScanNames([mgr.fPrimaryScanName, ":derived"], [mgr.fPrimaryScanName])
        incomplete = {""}
        for expected in (scoperec.kAddChanged, scoperec.kAddUnchanged):
            s = scan(loc, "", incomplete_scope_set=incomplete)
            assert s.SaveToInfoCache() == expected and incomplete == set()
            s.destroy()
        cache.WriteToDatabase([loc])
        con = sqlite3.connect(path)
        try:
            rows = con.execute("SELECT scan_name, for_scope FROM records").fetchall()
        finally:
            con.close()
        assert (mgr.fPrimaryScanName, "") in rows
    finally:
        cache.destroy()
        db.destroy()


def test_parse_errors_are_saved(env):
    loc = env[1]("m.py", "x = = 1\ny = 2\n")
    ana = analysis(env, loc)
    s = scan(loc)
    (pairs,) = ana.fSavedParseErrors
    assert len(pairs) == 1 and pairs[0][0] is lines_of(ana)[0]
    assert isinstance(pairs[0][1], SyntaxError)
    assert not s.fInfo.incomplete and s.fInfo.type_equivs["y"] == b":tint|0|: 2 :L1;:n1"


def test_lines_that_cannot_be_brought_up_to_date_make_the_record_incomplete(env):
    mgr, write = env
    loc = write("m.py", "x = 1\n")
    slow = SlowAnalysis(mgr.fCacheMgr.GetAnalysis(loc))
    slow.ready = True
    mgr.fCacheMgr._fAnalyses[loc] = slow
    s = rs.CSingleScopePrimaryScanner(symrec.Scope(loc, ""))
    assert s._CSingleScopePrimaryScanner__GetAnalysis(NEVER) is False
    slow.ready = False
    assert s.Scan(NEVER) is rs.kFinishedScanning
    assert s.fInfo.incomplete and not fields(s)["fEntireScopeScanned"]
    assert fields(s)["fBody"] is None


# ---------------------------------------------------------------------------
# Saving, construction, the whole-file path and overrides.

def test_save_before_finishing_touches_nothing(env):
    mgr, write = env
    incomplete = {"x"}
    s = rs.CSingleScopePrimaryScanner(symrec.Scope(write("m.py", "x = 1\n"), ""),
                                      incomplete_scope_set=incomplete)
    assert s.SaveToInfoCache() == scoperec.kAddDiscarded == 0
    assert s.Scan(PAST) is rs.kTimedOut
    assert s.SaveToInfoCache(can_write=True) == 0
    assert mgr.fInfoCache.added == [] and incomplete == {"x"}


@pytest.mark.parametrize("answer", [0, 1, 2])
def test_save_answers_the_cache(env, answer):
    env[0].fInfoCache.answer = answer
    s = scan(env[1]("m.py", "x = 1\n"))
    assert s.SaveToInfoCache(True) == answer
    assert env[0].fInfoCache.added == [(s.fInfo, True)]


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((1, 2, 3, 4, 5), {}),
])
def test_constructor_argument_counts(env, args, kwargs):
    with pytest.raises(TypeError):
        rs.CSingleScopePrimaryScanner(*args, **kwargs)


def test_constructor_argument_types(env):
    scope = symrec.Scope(env[1]("m.py", "x = 1\n"), "")
    for kwargs in [dict(per_file_info=object()), dict(stack_item=object()),
                   dict(incomplete_scope_set=[])]:
        with pytest.raises(TypeError):
            rs.CSingleScopePrimaryScanner(scope, **kwargs)
    with pytest.raises(TypeError):
        rs.CSingleScopePrimaryScanner("scope")


def test_an_own_per_file_info_is_destroyed_with_the_scanner(env):
    scope = symrec.Scope(env[1]("m.py", "x = 1\n"), "")
    s = rs.CSingleScopePrimaryScanner(scope)
    own = fields(s)["fPerFileInfo"]
    s.destroy()
    assert own.destroyed()
    shared = rs._CPerFileInfo(scope.loc)
    s = rs.CSingleScopePrimaryScanner(scope, per_file_info=shared)
    assert s.fScanName == ":primary"
    s.destroy()
    assert not shared.destroyed()
    shared.destroy()


def test_scan_of_a_stack_item(env):
    mgr, write = env
    loc = write("m.py", "def f(a):\n    b = a\n")
    ana = analysis(env, loc)
    ana.SetActiveEditLineno(1)  # not consulted without an analysis object
    lines = lines_of(ana)
    finder = rs._CScopeBodyFinder(lines, 0, True)
    finder.ProcessUntilEnd()
    item = probe.finder_fields(finder)["fCompletedScopeList"][0]
    info = rs._CPerFileInfo(loc)
    s = rs.CSingleScopePrimaryScanner(symrec.Scope(loc, "f"), None, info, item)
    assert s.Scan(NEVER) is rs.kFinishedScanning
    f = fields(s)
    assert f["_fStackItem"] is item and f["fBody"] is item_body(item)
    assert s.fInfo.scope_ibytes == b":df|0|(a)"
    assert s.fInfo.type_equivs["b"] == b"a :L0;:n0" and not s.fInfo.incomplete
    assert ana.fSavedParseErrors == [] and ana.fUpdateCount == 1
    s.destroy()
    info.destroy()
    finder.destroy()


def item_body(item):
    return probe.item_fields(item)["body"]


class Recording(rs.CSingleScopePrimaryScanner):
    """Records the calls that reach its overrides through the method table."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.calls = []

    def _CSingleScopePrimaryScanner__AddPerName(self, d, name, value):
        self.calls.append(("add", name))
        return super()._CSingleScopePrimaryScanner__AddPerName(d, name, value + b"!")

    def _GetScopeDefInfoBytes(self):
        self.calls.append(("scope-def",))
        return b":dX"

    def _IsSimpleCondition(self, tok_list):
        self.calls.append(("simple", tuple(tok_list)))
        return False


def test_overrides_are_reached_natively(env):
    loc = env[1]("m.py", "def f(a):\n    b = a\n")
    s = Recording(symrec.Scope(loc, "f"))
    assert probe.primary_scan(s, NEVER) is rs.kFinishedScanning
    assert ("scope-def",) in s.calls and ("add", "b") in s.calls
    assert s.fInfo.scope_ibytes == b":dX"
    assert s.fInfo.type_equivs["b"] == b"a :L0!;:n0"
    d = {}
    probe.primary_add_per_name(s, d, "q", b"v")
    assert d == {"q": b"v!"}
    s.destroy()
    stub = Recording(symrec.Scope(env[1]("m.pyi", "import sys\nif sys.version_info >= (3,):\n"
                                                  "    x: int\n"), ""))
    stub.Scan(NEVER)
    assert ("simple", ("sys", ".", "version_info", ">=", "(", "3", ",", ")")) in stub.calls
    assert stub.fInfo.type_equivs["x"] == b":yint :L2!;:H2"
    stub.destroy()


def test_no_leaks(env):
    loc = env[1]("m.py", "class C:\n    def m(self, a):\n        # type: (int) -> str\n"
                         "        self.x = a[0]\n")
    ana = analysis(env, loc)

    def workload():
        for name in ["", "C", "C.m", "nope"]:
            s = rs.CSingleScopePrimaryScanner(symrec.Scope(loc, name))
            s.Scan(NEVER)
            s.SaveToInfoCache()
            s.destroy()
        env[0].fInfoCache.added.clear()
        del ana.fSavedParseErrors[:]

    if leakcheck.counts_references(rs):
        assert leakcheck.reference_growth(workload, 100) < 100
    else:
        # A leak of anything a round makes shows hundreds of KB over 400 rounds; a
        # one-off growth of the interpreter's own tables (seen up to 18 KB) does not.
        assert leakcheck.memory_growth(workload, 400) < 32 * 1024


@pytest.mark.parametrize("call", [
    lambda s: s._CB_LogicalCacheModified(None, None),
    lambda s: s._GetBodyOfNamedScope(None),
    lambda s: s._UpdateSimpleConditional(None),
    lambda s: s._IsSimpleConditionParsable([]),
    lambda s: s._AddStandardModuleNames(),
    lambda s: s._GetScopeDefInfoBytes(),
])
def test_a_scanner_never_constructed_raises(call):
    s = rs.CSingleScopePrimaryScanner.__new__(rs.CSingleScopePrimaryScanner)
    with pytest.raises((TypeError, AttributeError)):
        call(s)
    assert s.Scan(NEVER) is None  # no state: nothing is done
    assert s.SaveToInfoCache() == 0
