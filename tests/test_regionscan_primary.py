"""pysource.regionscan: the single-scope primary scanner, from the text of one scope
to its record.  Scans run over real files through the stand-in analysis manager; facts
set by hand on lines marked parsed give exact record bytes, the real analyzer the road
from source text."""
import pytest

import _regionscan_probe as probe
import leakcheck
from regionscan_support import env  # noqa: F401  (a fixture)
from pysource import manager, regionbodycache, regionscan as rs, scoperec, stmtline, symrec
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
    mgr, write = env
    s = scan(write(file, text), name)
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
    ({"a": b"x"}, {"a": b"3"}, {"a": b"5"}, {"a": b"4"}, {"a": b"x;:n3;:g5;:H4"}),
    ({"a": {b":z", b":b"}}, {"a": b"0"}, {}, {"a": b"1"}, {"a": b":b;:z;:n0;:H1"}),
    ({}, {"a": b"3"}, {"a": b"5"}, {}, {"a": b":n3;:g5"}),
    ({}, {}, {"a": b"5"}, {}, {"a": b":g5"}),
    ({}, {}, {}, {"a": b"4"}, {"a": b":H4"}),
    ({}, {"a": -1}, None, None, {"a": b":n-1"}),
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
    assert d == {"n": b"3"}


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
