"""pysource.symrec: fully scoped names, resolved records with their factories and
predicates, and the sets that start out as None."""
import os
import subprocess
import sys

import pytest

from conftest import PYTHON_TREE, TEST_EXT
from pysource import symrec
from zirkbase import location

LOC = location.CreateFromUrl("file:///work/m.py")
OTHER = location.CreateFromUrl("file:///work/n.py")
FSN = symrec.CFullyScopedName
SRI = symrec.CSingleResolvedInfo


def run_optimized(code):
    """Runs `code` in a new interpreter started with -O (assertion checks off)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PYTHON_TREE), str(TEST_EXT)]))
    return subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True,
                          env=env)


# ---------------------------------------------------------------------------
# Fully scoped names


@pytest.mark.parametrize("scope_name, name, want_scope_name, want_name", [
    ("", "x", "", "x"),
    ("*", "x", "*", "x"),
    ("<dir>", "x", "<dir>", "x"),
    ("C.f", "x", "C|0|.f|0|", "x"),
    ("C|0|.f|1|", "x", "C|0|.f|1|", "x"),
    (b"C|0|", b"x", "C|0|", "x"),
    ("C", "", "C|0|", ""),
    ("C", None, "C|0|", None),
    ("C", 3, "C|0|", None),
    ("C", "(a.b) ", "C|0|", "(a.b) "),
])
def test_fully_scoped_name_fields(scope_name, name, want_scope_name, want_name):
    f = symrec.FullyScopedName(LOC, scope_name, name)
    assert (f.scope_name, f.name, f.type_hint) == (want_scope_name, want_name, False)
    assert f.scope is symrec.Scope(LOC, want_scope_name)
    assert f.loc is f.scope.loc and f.scope_name is f.scope.name


@pytest.mark.parametrize("flag, expected", [(1, True), ("yes", True), ("", False), (0, False)])
def test_fully_scoped_name_type_hint_flag(flag, expected):
    assert symrec.FullyScopedName(LOC, "", "x", flag).type_hint is expected
    assert symrec.FullyScopedNameWithScope(symrec.Scope(LOC, ""), "x", flag).type_hint is expected
    assert symrec.FullyScopedName(LOC, "", "x").ReplaceTypeHint(flag).type_hint is expected


def test_fully_scoped_names_share_their_scope_and_location():
    loc2 = location.CreateFromUrl("file:///work/m.py")
    a = symrec.FullyScopedName(LOC, "C", "x")
    b = symrec.FullyScopedName(loc2, "C", "x")
    assert a is not b and a.scope is b.scope and b.loc is LOC


def test_constructor_and_factory_agree():
    f = FSN(LOC, "C|0|", b"x")
    g = symrec.FullyScopedNameWithScope(symrec.Scope(LOC, "C|0|"), "x")
    assert f == g and hash(f) == hash(g) and f.name == "x" and f.type_hint is False
    with pytest.raises(TypeError):
        FSN(LOC, "C|0|")
    with pytest.raises(TypeError):
        FSN(LOC, "C|0|", "x", bogus=1)


@pytest.mark.parametrize("scope_name, want_scope_name, want_name", [
    ("", "", ""),
    ("a", "", "a"),
    ("*", "", "*"),
    ("C|0|.f|0|", "C|0|", "f|0|"),
    ("C.f", "C|0|", "f"),
    ("a.b[c.d]", "a|0|", "b[c.d]"),
])
def test_fully_scoped_for_scope_name(scope_name, want_scope_name, want_name):
    f = symrec.FullyScopedForScopeName(LOC, scope_name)
    assert (f.scope_name, f.name, f.type_hint) == (want_scope_name, want_name, False)


def test_scope_expression_forms():
    scope = symrec.Scope(LOC, "C|0|.g|0|")
    assert scope.ExprIn("x", True) == symrec.FullyScopedNameWithScope(scope, "x", True)
    assert scope.AsExpr() == symrec.FullyScopedName(LOC, "C|0|", "g|0|")


def test_replace_name_and_type_hint_make_new_names():
    f = symrec.FullyScopedName(LOC, "C", "x", True)
    g = f.ReplaceName("y")
    assert (g.name, g.type_hint, f.name) == ("y", True, "x")
    assert g.scope is f.scope and g.loc is f.loc and g.scope_name is f.scope_name
    h = f.ReplaceTypeHint(True)
    assert h is not f and h == f


def test_hash_is_cached_and_reset_by_init():
    f = symrec.FullyScopedName(LOC, "C", "x")
    h = hash(f)
    assert h == hash((LOC, "C|0|", "x", False)) and hash(f) == h
    f._Init(symrec.Scope(LOC, "D"), "y", False)
    assert hash(f) == hash((LOC, "D|0|", "y", False))
    assert hash(f.ReplaceTypeHint(True)) == hash((LOC, "D|0|", "y", True))


def test_a_field_whose_hash_sets_the_name_anew(fresh):
    # The location's hash re-initialises the name while its other fields wait to be
    # hashed: those must stay alive, and the hash of the old fields is not kept.
    code = """if 1:
        from pysource import symrec
        from zirkbase import location
        LOC = location.CreateFromUrl("file:///work/m.py")
        class Loc:
            armed = False
            def __hash__(self):
                if Loc.armed:
                    Loc.armed = False
                    f._Init(symrec.Scope(LOC, "Z"), "q", False)
                return 11
        loc = Loc()
        f = symrec.FullyScopedName(loc, "".join(["S", str(id(loc))]), "".join(["n", str(id(loc))]))
        Loc.armed = True
        hash(f)
        assert hash(f) == hash((LOC, "Z|0|", "q", False)), "stale hash kept"
        print("ok")
    """
    # The debugging allocator, unless the process runs under another that finds such
    # reads itself (the sanitizer build's).
    env = dict(os.environ)
    env.setdefault("PYTHONMALLOC", "debug")
    done = fresh(code, env=env)
    assert (done.returncode, done.stdout.strip()) == (0, "ok"), done.stderr


def test_equality_and_ordering():
    a = symrec.FullyScopedName(LOC, "A", "a")
    b = symrec.FullyScopedName(OTHER, "B", "b")
    assert a != a.ReplaceTypeHint(True)
    assert (a == 5, a != 5, a < 5) == (False, True, False)
    hint_b = b.ReplaceTypeHint(True)
    # Every field must be less, the flag included: not a lexicographic order.
    assert not a < b
    assert (a < hint_b) == (LOC < OTHER)
    assert (hint_b > a) == (a < hint_b)
    assert not (a < symrec.FullyScopedName(OTHER, "A", "b", True))  # same scope name
    with pytest.raises(TypeError):
        a <= a


def test_repr():
    f = symrec.FullyScopedName(LOC, "C", "x", True)
    assert repr(f) == f"CFullyScopedName({f.scope!r}, 'x', type_hint=True)"


@pytest.mark.parametrize("attr", ["loc", "scope_name", "name", "scope", "type_hint"])
def test_attributes_are_read_only(attr):
    f = symrec.FullyScopedName(LOC, "C", "x")
    with pytest.raises(AttributeError):
        setattr(f, attr, None)


def test_init_with_none_scope():
    f = symrec.FullyScopedName(LOC, "C", "x")
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'loc'"):
        f._Init(None, "y", True)
    assert f.scope is None
    with pytest.raises(AttributeError, match="no attribute 'loc'"):
        symrec.FullyScopedNameWithScope(None, "x")


@pytest.mark.parametrize("call, message", [
    (lambda: symrec.FullyScopedNameWithScope("C", "x"),
     "Argument 'scope' has incorrect type (expected pysource.symrec.CScope, got str)"),
    (lambda: symrec.FullyScopedNameWithScope(symrec.Scope(LOC, ""), b"x"),
     "Argument 'name' has incorrect type (expected str, got bytes)"),
    (lambda: symrec.FullyScopedName(LOC, "", "x").ReplaceName(3),
     "Argument 'name' has incorrect type (expected str, got int)"),
    (lambda: symrec.FullyScopedName(LOC, "", "x")._Init(symrec.Scope(LOC, ""), 1, False),
     "Argument 'name' has incorrect type (expected str, got int)"),
    (lambda: symrec.FullyScopedForScopeName(LOC, None),
     "object of type 'NoneType' has no len()"),
])
def test_fully_scoped_name_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


class Traced(FSN):
    """A subclass whose overrides are reached from native calls."""
    calls = []

    def _Init(self, scope, name, type_hint):
        Traced.calls.append((name, type_hint))
        super()._Init(scope, name.upper(), type_hint)

    def ReplaceName(self, name):
        return None if name == "none" else super().ReplaceName(name)


class BadReplace(FSN):
    def ReplaceName(self, name):
        return "not a name"


def test_subclass_overrides():
    Traced.calls.clear()
    t = Traced(LOC, "C", "x")
    assert Traced.calls == [("x", False)] and t.name == "X" and type(t) is Traced
    assert t.ReplaceName("none") is None
    # The native copy is of the base class and does not run the override.
    r = t.ReplaceName("y")
    assert type(r) is FSN and r.name == "y" and Traced.calls == [("x", False)]
    assert BadReplace(LOC, "", "x").ReplaceName("y") == "not a name"


# ---------------------------------------------------------------------------
# Resolved records


def record(ibytes, scope_name="", conditional=None, **kw):
    return symrec.SingleResolvedInfo(ibytes, LOC, scope_name, conditional, **kw)


@pytest.mark.parametrize("ibytes, kind", [
    (b":cA|0|", "c"), (b":", "!"), (b"", "!"), (b"a.b", "!"), (b":M", "M"), (b":\x00x", "!"),
])
def test_kind_letter(ibytes, kind):
    assert chr(record(ibytes).kind) == kind


def test_record_fields_and_shared_scope():
    a = record(b":cA", "C", b"cond", logical_i=4)
    b = record(b":cA", "C", b"cond")
    assert (a.ibytes, a.scope_name, a.loc, a.conditional, a.logical_i) == (
        b":cA", "C|0|", LOC, b"cond", 4)
    assert b.logical_i == symrec.kUnknownLogicalIndex == -10
    assert a.scope is b.scope
    assert a == b and hash(a) == hash(b) and len({a, b}) == 1
    assert {a, b}.pop().logical_i == 4
    # A record hashes as its tuple does, with or without a condition.
    for r in (a, record(b":iA")):
        assert hash(r) == hash((r.ibytes, r.scope, r.conditional))


def test_record_comparisons():
    a = record(b":cA")
    b = record(b":cB")
    assert (a == "x", a != "x", a < None) == (False, True, False)
    assert a < b and b > a and not b < a
    with pytest.raises(TypeError):
        a <= b
    assert sorted([b, a]) == [a, b]
    with pytest.raises(TypeError):
        record(b":cA", conditional=b"c") < a


def test_record_repr_and_read_only_fields():
    m = symrec.CreateSingleResolvedForModule(LOC)
    assert repr(m) == f"CSingleResolvedInfo(b':M', {LOC!r}, '', None)"
    for attr in ("kind", "ibytes", "scope", "loc", "scope_name", "conditional", "logical_i"):
        with pytest.raises(AttributeError):
            setattr(m, attr, None)


def test_synthetic_records():
    m = symrec.CreateSingleResolvedForModule(LOC)
    assert (m.ibytes, chr(m.kind), m.scope_name, m.logical_i) == (b":M", "M", "", -10)
    c = symrec.CreateSingleResolvedForClass(LOC, "A|0|.B|0|")
    assert (c.ibytes, c.scope_name, c.loc) == (b":cA|0|.B|0|", "A|0|", LOC)
    assert symrec.CreateSingleResolvedForClass(symrec.Scope(LOC, "A|0|")).scope_name == ""
    plain = symrec.CreateSingleResolvedForClass(LOC, "A.B")
    assert (plain.ibytes, plain.scope_name) == (b":cA.B", "A|0|")
    scope = symrec.Scope(LOC, "A|0|.B|0|")
    i = symrec.CreateSingleResolvedForInstance(LOC, "A|0|.B|0|")
    assert (i.ibytes, chr(i.kind)) == (b":i", "i") and i.scope is scope
    assert symrec.CreateSingleResolvedForInstance(scope).scope is scope


@pytest.mark.parametrize("call", [
    lambda: symrec.CreateSingleResolvedForInstance(LOC, ""),
    lambda: symrec.CreateSingleResolvedForInstance(LOC, "A|0|:"),
    lambda: record(b":cA :L3"),
    lambda: record(None),
    lambda: SRI(b":cA", LOC, "", None),
])
def test_debug_checks(call):
    with pytest.raises(AssertionError):
        call()


def test_without_debug_checks():
    r = run_optimized(
        "from pysource import symrec\n"
        "from zirkbase import location\n"
        "L = location.CreateFromUrl('file:///work/m.py')\n"
        "print(symrec.SingleResolvedInfo(b':cA :L3', L, '', None).ibytes)\n"
        "print(symrec.CSingleResolvedInfo(b':cA', L, 'C', None).scope_name)\n"
        "try:\n"
        "    symrec.SingleResolvedInfo(None, L, '', None)\n"
        "except TypeError as e:\n"
        "    print(e)\n")
    assert r.stdout.splitlines() == ["b':cA :L3'", "C|0|", "expected bytes, NoneType found"]


@pytest.mark.parametrize("call, exc, message", [
    (lambda: record("s"), TypeError,
     "Argument 'ibytes' has incorrect type (expected bytes, got str)"),
    (lambda: record(b":c", conditional="c"), TypeError,
     "Argument 'conditional' has incorrect type (expected bytes, got str)"),
    (lambda: symrec.SingleResolvedInfoWithScope(b":c", "scope"), TypeError,
     "Cannot convert str to pysource.symrec.CScope"),
    (lambda: symrec.SingleResolvedInfoWithScope(b":c", None), AttributeError,
     "'NoneType' object has no attribute 'name'"),
    (lambda: record(b":c", logical_i="3"), TypeError, None),
    (lambda: record(b":c", logical_i=2**70), OverflowError, None),
    (lambda: record(b":c").Replace(b":d", "scope"), TypeError,
     "Argument 'scope' has incorrect type (expected pysource.symrec.CScope, got str)"),
    (lambda: record(b":c").Prefix(1), TypeError, None),
    (lambda: symrec.SingleResolvedInfo(b":c", LOC), TypeError, None),
])
def test_record_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message


def test_replace_family():
    r = record(b":cA", "C", b"cond", logical_i=7)
    same = r.Replace(None)
    assert same == r and same is not r and same.logical_i == -10
    other = symrec.Scope(LOC, "D")
    moved = r.Replace(b":dF", other)
    assert (moved.ibytes, moved.scope, moved.conditional) == (b":dF", other, b"cond")
    assert r.ReplaceInfoBytes(b":M").ibytes == b":M"
    assert r.ReplaceScope(r.scope) is r
    assert r.ReplaceScope(other) == r.Replace(None, other)
    copy = r._replace()
    assert copy == r and copy.logical_i == -10
    assert r._replace(conditional=None).conditional is None
    assert r._replace(scope_name="E").scope_name == "E|0|"
    with pytest.raises(TypeError):
        r._replace(b":c")


@pytest.mark.parametrize("ibytes, prefix, is_def, is_module, is_hint, is_plain", [
    (b":dF", b":d", True, False, False, False),
    (b":mF", b":m", True, False, False, False),
    (b":UF", b":U", True, False, False, False),
    (b":M", b":M", False, True, False, False),
    (b":yint", b":y", False, False, True, False),
    (b":Yint", b":Y", False, False, True, False),
    (b":!a.b", b":!", False, False, False, True),
    (b"a.b", b":!", False, False, False, True),
    (b"", b":!", False, False, False, True),
    (b":", b":", False, False, False, False),
])
def test_prefix_predicates(ibytes, prefix, is_def, is_module, is_hint, is_plain):
    r = record(ibytes)
    assert r.Prefix() == prefix
    assert (r.IsDef(), r.IsModule(), r.IsTypeHint(), r.IsPlainEquiv()) == (
        is_def, is_module, is_hint, is_plain)


def test_has_prefix():
    r = record(b":cA")
    assert r._HasPrefix(b":c") is True
    assert r._HasPrefix((b":d", b":c")) is True
    assert r._HasPrefix(b":d") is False


# ---------------------------------------------------------------------------
# Sets that start out as None


def test_possibly_none_sets():
    s = symrec.AddToPossiblyNoneSet(None, 1)
    assert s == {1}
    assert symrec.AddToPossiblyNoneSet(s, 2) is s and s == {1, 2}
    assert symrec.UpdatePossiblyNoneSet(None, []) == set()
    assert symrec.UpdatePossiblyNoneSet(s, [3, 4]) is s and s == {1, 2, 3, 4}
    with pytest.raises(TypeError):
        symrec.AddToPossiblyNoneSet(None, [])
    with pytest.raises(AttributeError):
        symrec.AddToPossiblyNoneSet(frozenset(), 1)
    with pytest.raises(TypeError):
        symrec.AddToPossiblyNoneSet(None)


# ---------------------------------------------------------------------------
# Kind predicates and class names


@pytest.mark.parametrize("ibytes, true_ones", [
    (b":mF", {"IsMethod", "IsBoundMethod"}),
    (b":UF", {"IsMethod", "IsUnboundMethod"}),
    (b":dF", {"IsFunction"}),
    (b":DF", {"IsDefLineScope"}),
    (b":tint|0|: 3", {"IsLiteral"}),
    (b":@0 deco", {"IsDecorator"}),
    (b":pos", {"IsImportInfo"}),
    (b":fos path", {"IsImportInfo"}),
    (b":Aos", set()),
    (b":cA", set()),
])
def test_kind_predicates(ibytes, true_ones):
    names = ["IsMethod", "IsBoundMethod", "IsUnboundMethod", "IsFunction", "IsDefLineScope",
             "IsLiteral", "IsDecorator", "IsImportInfo"]
    r = record(ibytes)
    assert {n for n in names if getattr(r, n)()} == true_ones


@pytest.mark.parametrize("ibytes, expected", [
    (b":M", ""),
    (b":dF|0|", "F|0|"),
    (b":dF|0|(a, b=(1, 2))", "F|0|"),
    (b":dF|0|[x(1)](a)", "F|0|[x(1)]"),
    (b":dF|0|['('](a)", "F|0|['(']"),
    (b":cA|0|.B|0|", "A|0|.B|0|"),
    (b":DF", "F"),
    (b":yint", None),
    (b"a.b", None),
    (b":i", None),
])
def test_defined_scope_name(ibytes, expected):
    r = record(ibytes)
    assert r.GetDefinedScopeName() == expected
    scope = r.GetDefinedScope()
    assert (scope is None) if expected is None else scope is symrec.Scope(LOC, expected)


@pytest.mark.parametrize("make, cls_name, inst_name", [
    (lambda: symrec.CreateSingleResolvedForInstance(LOC, "Foo|0|"), "Foo|0|", "Foo|0|:"),
    (lambda: record(b"Foo|0|:"), "Foo|0|", "Foo|0|:"),
    (lambda: record(b"Foo|0|: :L3"[:-4]), "Foo|0|", "Foo|0|:"),
    (lambda: record(b":tint|0|: 3"), "int|0|", "int|0|:"),
    (lambda: record(b":cFoo|0|"), None, None),
    (lambda: record(b"a.b"), None, None),
])
def test_instance_names(make, cls_name, inst_name):
    r = make()
    assert r.GetClassNameOfInstance() == cls_name
    assert r.GetInstanceName() == inst_name
    assert r.IsInstance() is (cls_name is not None)


def test_typed_literal_counts_as_instance_only_when_asked():
    lit = record(b":tint|0|: 3")
    assert lit.IsInstance(False) is False
    assert lit.IsInstanceWithName("int") is True
    assert lit.IsLiteral("int") is True and lit.IsLiteral("Foo") is False


INSTANCE = lambda: symrec.CreateSingleResolvedForInstance(LOC, "Foo|0|")
SPECIALIZED = lambda: symrec.CreateSingleResolvedForClass(LOC, "Foo|0|[int]")
PLAIN_CLASS = lambda: symrec.CreateSingleResolvedForClass(LOC, "Foo|0|")


@pytest.mark.parametrize("make, cls_name, exact, expected", [
    (INSTANCE, "Foo", False, True),
    (INSTANCE, "Foo|0|", False, True),
    (INSTANCE, "Fo", False, False),
    (INSTANCE, "Foo|0|.Bar", False, False),
    (SPECIALIZED, "Foo", False, True),
    (SPECIALIZED, "Foo|0|", False, True),
    (SPECIALIZED, "Foo", True, False),
    (SPECIALIZED, "Foo|0|", True, False),
    (SPECIALIZED, "Foo|0|[int]", True, True),
    (SPECIALIZED, "Foo[int]", True, False),
    (SPECIALIZED, "Foo|0|[str]", True, False),
    (PLAIN_CLASS, "Foo", True, True),
    (lambda: symrec.CreateSingleResolvedForClass(LOC, "Outer|0|.Foo|0|"), "Foo", False, False),
    (lambda: record(b":tint|0|: 3"), "int", False, True),
    (lambda: record(b":tint|0|: 3"), "Foo", False, False),
    (INSTANCE, ("Bar", "Foo"), False, True),
    (INSTANCE, (), False, False),
    (INSTANCE, ("Foo", 3), False, True),
    (lambda: record(b":dFoo|0|"), "Foo", False, False),
    (lambda: symrec.CreateSingleResolvedForModule(LOC), "", False, False),
    (lambda: record(b":yFoo"), "Foo", False, False),
    (lambda: record(b":bint"), "int", False, False),
])
def test_class_name_matches(make, cls_name, exact, expected):
    r = make()
    assert r.ClassNameMatches(cls_name, exact) is expected
    if isinstance(cls_name, str):
        assert r._SingleClassNameMatches(cls_name, need_exact_subscripts=exact) is expected
    if r.IsClass():
        assert r.IsClass(cls_name, exact) is expected
    if r.kind == ord("i"):
        assert r.IsInstance(cls_name=cls_name) is r.ClassNameMatches(cls_name)


class Name(str):
    pass


@pytest.mark.parametrize("cls_name, message", [
    (["Foo"], "The cls_name arg must be a str or tuple[str]: cls_name=['Foo']"),
    (None, "The cls_name arg must be a str or tuple[str]: cls_name=None"),
    (("Bar", 3), "The cls_name arg must be a str or tuple[str]: cls_name=('Bar', 3)"),
    (Name("Foo"), "Expected str, got Name"),
    (("Bar", Name("Foo")), "Expected str, got Name"),
])
def test_class_name_argument_errors(cls_name, message):
    with pytest.raises(TypeError) as info:
        INSTANCE().ClassNameMatches(cls_name)
    assert str(info.value) == message


def test_single_class_name_argument():
    with pytest.raises(TypeError, match="Argument 'cls_name' has incorrect type"):
        INSTANCE()._SingleClassNameMatches(3)
    with pytest.raises(TypeError):
        INSTANCE()._SingleClassNameMatches(None)
    assert record(b":dF")._SingleClassNameMatches(None) is False


@pytest.mark.parametrize("ibytes, hint, inner", [
    (b":yType[Foo[int]]", b"Type[Foo[int]]", b"Foo[int]"),
    (b":Y().Type[A]", b"().Type[A]", b"A"),
    (b":yType[A", b"Type[A", None),
    (b":yList[A]", b"List[A]", None),
    (b":cType[A]", None, None),
])
def test_type_hint_accessors(ibytes, hint, inner):
    r = record(ibytes)
    assert r.GetTypeHintBytes() == hint
    assert r.GetInstanceHintFromClassHint() == inner
    assert r.IsClassHint() is (inner is not None)


@pytest.mark.parametrize("ibytes, name, kwargs, expected", [
    (b":dA|0|.f|1|", "A|0|.f|1|", {}, True),
    (b":dA|0|.f|1|", "A.f", {}, False),
    (b":dA|0|.f|1|", "A.f", {"ignore_indicies": True}, True),
    (b":dA|0|.f|1|", "A|2|.f|0|", {"ignore_indicies": True}, True),
    (b":dA|0|.f|1|", ("x", "A.f"), {"ignore_indicies": True}, True),
    (b":cA|0|[int]", "A|0|", {}, False),
    (b":cA|0|[int]", "A|0|", {"ignore_subscripts": True}, True),
    (b":yA", "A", {}, False),
])
def test_defined_name_matches(ibytes, name, kwargs, expected):
    assert record(ibytes).DefinedNameMatches(name, **kwargs) is expected


# ---------------------------------------------------------------------------
# Location URLs


@pytest.mark.parametrize("url, encoded", [
    ("", b""),
    ("file:", b""),
    ("file:/home/u/a b.py", b"/home/u/a+b.py"),
    ("file:C:/x/a.py", b"file!C!/x/a.py"),
    ("FILE:/x", b"FILE!/x"),
    ("file:/a:b", b"file!/a!b"),
    ("a%b+c!d", b"a%25b%2bc%21d"),
    (b"\x05\xff", b"%05%ff"),
    ("file:/\u00e4", b"/%c3%a4"),
    ("a\nb", b"a%0ab"),
])
def test_encode_url(url, encoded):
    assert symrec.EncodeUrl(url) == encoded


def test_encode_url_keeps_unescaped_bytes_object():
    url = b"/tmp/x-1.py"
    assert symrec.EncodeUrl(url) is url


@pytest.mark.parametrize("encoded, url", [
    (b"", b"file:"),
    (b"file!C!/x/a+b.py", b"file:C:/x/a b.py"),
    (b"/home/u/a+b.py", b"file:/home/u/a b.py"),
    ("x:y", b"x:y"),
    (b"a%25b%2bc%21d", b"file:a%b+c!d"),
    (b"x!%41BC", b"x:ABC"),
    ("%41BC", b"file:ABC"),
    (b"x!%a", b"x:\n"),
])
def test_decode_url(encoded, url):
    assert symrec.DecodeUrl(encoded) == url


@pytest.mark.parametrize("encoded", [b"abc%", b"%zz", b"%%41", b"%ag"])
def test_decode_url_malformed(encoded):
    with pytest.raises(ValueError):
        symrec.DecodeUrl(encoded)


def test_url_round_trip_over_every_byte():
    for value in range(256):
        url = b"x:" + bytes([value]) + b"/y"
        encoded = symrec.EncodeUrl(url)
        assert not set(encoded) & set(b" :[](){}'\"")
        assert symrec.DecodeUrl(encoded) == url


@pytest.mark.parametrize("fn, message", [
    (symrec.EncodeUrl, "'NoneType' object has no attribute 'startswith'"),
    (symrec.DecodeUrl, "'NoneType' object has no attribute 'replace'"),
])
def test_url_none(fn, message):
    with pytest.raises(AttributeError) as info:
        fn(None)
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# Trailers, arguments and subscripts


@pytest.mark.parametrize("text, parts", [
    ("a.b(c)[d]", ["a", ".b", "(c)", "[d]"]),
    ("f(x).y", ["f", "(x)", ".y"]),
    ("'s'.join(x)", ["'s'", ".join", "(x)"]),
    ("(a)", ["(a)"]),
    ("(a).b", ["(a)", ".b"]),
    ("{}.keys()", ["{}", ".keys", "()"]),
    ("[1][0]", ["[1]", "[0]"]),
    (" a . b ", ["a", ".b"]),
    ("f( x , y )", ["f", "(x , y )"]),
    ("a + b.c", ["a + b", ".c"]),
    ("-x.y", ["-x", ".y"]),
    ("x[1:2].real", ["x", "[1:2]", ".real"]),
    ("a.1", ["a.1"]),
    ("a...b", ["a...b"]),
    ("a)", ["a)"]),
    ("a).b", ["a).b"]),
    ("f(a))", ["f", "(a))"]),
    ("f'{a.b}'.c", ["f'{a.b}'", ".c"]),
    ("\u00e4.\u00f6", ["\u00e4", ".\u00f6"]),
    (b"a.b", ["a", ".b"]),
    ("x.y_2.z", ["x", ".y_2", ".z"]),
    (".a", [".a"]),
    ("1.5", ["1.5"]),
    ("", None),
    ("   ", None),
    ("a.", None),
    ("f(", None),
    ("a..b", None),
    ("a.b + c", None),
    ("f(x) + y", None),
    ("(a) + b", None),
])
def test_split_trailers(text, parts):
    assert symrec.SplitTrailers(text) == parts
    # The pooled tokenizer gives the same answer again.
    assert symrec.SplitTrailers(text) == parts


def test_split_trailers_errors():
    with pytest.raises(TypeError, match="object of type 'NoneType' has no len()"):
        symrec.SplitTrailers(None)
    with pytest.raises(TypeError):
        symrec.SplitTrailers(3)


@pytest.mark.parametrize("buf, start, end, expected", [
    (b"a.bc", 2, 4, True),
    (b"a.b c", 2, 5, False),
    (b"a.1", 2, 3, False),
    (b"ab", 1, 1, False),
    (b"ab", -1, 2, False),
    (b"ab", 0, 99, True),
])
def test_is_single_name(buf, start, end, expected):
    assert symrec._IsSingleName(buf, start, end) is expected


@pytest.mark.parametrize("buf, start, end, appended", [
    (b"a.b", 1, 3, [".b"]),
    (b" x ", 0, 3, ["x"]),
    (b"a(b", 1, 3, None),
    (b"a . ", 1, 4, None),
    (b"a b", 1, 3, None),
    (b"ab", 5, 9, None),
])
def test_append_one_trailer(buf, start, end, appended):
    class Sink:
        def __init__(self):
            self.items = []

        def append(self, item):
            self.items.append(item)

    for target in ([], Sink()):
        ok = symrec._AppendOneTrailer(target, buf, start, end)
        items = target if isinstance(target, list) else target.items
        assert ok is (appended is not None) and items == (appended or [])


@pytest.mark.parametrize("fn, text, kwargs, expected", [
    (symrec.SplitArguments, "(a, (b, c), 'x,y')", {}, ["a", "(b, c)", "'x,y'"]),
    (symrec.SplitArguments, "()", {}, []),
    (symrec.SplitArguments, "a", {}, []),
    (symrec.SplitArguments, "(a, b", {}, []),
    (symrec.SplitArguments, "f(a)", {"start": 1}, ["a"]),
    (symrec.SplitArguments, "f(a)x", {"start": -4, "end": -1}, ["a"]),
    (symrec.SplitArguments, "( a , b )", {"strip": False}, [" a ", " b "]),
    (symrec.SplitArguments, "(x=1, *y, **z)", {}, ["x=1", "*y", "**z"]),
    (symrec.SplitArguments, "(a,)", {}, ["a"]),
    (symrec.SplitArguments, "(a, )", {}, ["a", ""]),
    (symrec.SplitArguments, "(,a)", {}, ["", "a"]),
    (symrec.SplitSubscripts, "[1:2, ::3]", {}, ["1:2", "::3"]),
    (symrec.SplitSubscripts, "(a)", {}, []),
])
def test_split_arguments_and_subscripts(fn, text, kwargs, expected):
    assert fn(text, **kwargs) == expected


@pytest.mark.parametrize("text, expected", [
    ("a[1][2]", 4), ("a[b[1]]", 1), ("a['[']", 1), ("a", -1), ("a[1] ", -1), ("", -1),
])
def test_find_end_subscript(text, expected):
    assert symrec.FindEndSubscript(text) == expected


@pytest.mark.parametrize("ibytes, expected", [
    (b"f(a, b)", [b"a", b" b"]),
    (b"f()", []),
    (b"a.b(c)(d)", [b"c"]),
    (b"f", None),
    (b"(a)", None),
    (b"x[f(a)]", None),
    (b"f(a, b", None),
])
def test_get_first_arg_list(ibytes, expected):
    assert symrec.GetFirstArgList(ibytes) == expected


@pytest.mark.parametrize("name, expected", [
    ("a.b.c", ("a.b", ".c")), ("mod", ("mod", None)), (".mod", (".", ".mod")),
    ("..", ("..", ".")), ("a.", ("a", ".")), ("..mod", ("..", ".mod")),
])
def test_split_import_mod_from_attrib(name, expected):
    assert symrec.SplitImportModFromAttrib(name) == expected


@pytest.mark.parametrize("call, exc, message", [
    (lambda: symrec.SplitArguments(None), TypeError, "object of type 'NoneType' has no len()"),
    (lambda: symrec.SplitSubscripts(b"[a]"), TypeError, None),
    (lambda: symrec.FindEndSubscript(None), AttributeError,
     "'NoneType' object has no attribute 'endswith'"),
    (lambda: symrec.GetFirstArgList("f(a)"), TypeError, "Expected bytes, got str"),
    (lambda: symrec.SplitImportModFromAttrib(b"a.b"), TypeError, None),
])
def test_trailer_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message


# ---------------------------------------------------------------------------
# One-term expressions of fully scoped names


@pytest.mark.parametrize("text, parts, sub_name, sub_dotted", [
    ("x", ["x"], True, True),
    ("x[int]", ["x", "[int]"], True, True),
    ("List|0|:", ["List|0|:"], True, True),
    ("List|0|[int]", ["List|0|", "[int]"], True, True),
    ("a.b", ["a", ".b"], False, True),
    ("a.b[c].d", ["a", ".b", "[c]", ".d"], False, True),
    ("f()", ["f", "()"], False, False),
    ("x[a][b]", ["x", "[a]", "[b]"], False, True),
    ("'s'.join", ["'s'", ".join"], False, False),
    ("1.5", ["1.5"], False, False),
    ("(a + b).c", ["(a + b)", ".c"], False, False),
    ("{}.keys()", ["{}", ".keys", "()"], False, False),
    ("a + b", None, False, False),
    ("a + b.c", None, False, False),
    ("-x.y", None, False, False),
    ("a.", None, False, False),
])
def test_one_term_operations(text, parts, sub_name, sub_dotted):
    f = symrec.FullyScopedName(LOC, "C", text)
    assert f.GetOneTermParts() == parts
    assert f.IsOneTerm() is (parts is not None)
    assert f.IsSubscriptedName() is sub_name
    assert f.IsSubscriptedName(require_subscripts=True) is sub_name
    assert f.IsSubscriptedDottedName(True, True) is sub_dotted
    scope = f.GetAsScope()
    if sub_name:
        assert scope is f.scope.ChildScope(text)
    else:
        assert scope is None


def test_one_term_of_a_name_that_is_none():
    f = symrec.FullyScopedName(LOC, "C", None)
    assert f.GetOneTermParts() is None and f.IsOneTerm() is False
    with pytest.raises(TypeError):
        f.IsOneTerm(1)


# ---------------------------------------------------------------------------
# Payload accessors, class scopes and subscripts of records


@pytest.mark.parametrize("ibytes, plain", [
    (b":!a.b", b"a.b"), (b"a.b", b"a.b"), (b":ifoo", None), (b"", b""),
])
def test_plain_equiv_bytes(ibytes, plain):
    assert record(ibytes).GetPlainEquivBytes() == plain


@pytest.mark.parametrize("ibytes, expected", [
    (b":n12", 12), (b":n", None), (b":nx", None), (b":n 1_0 ", 10), (b":cA", None),
])
def test_unpack_set_info(ibytes, expected):
    assert record(ibytes).UnpackSetInfo() == expected


@pytest.mark.parametrize("ibytes, expected", [
    (b":@3 property", (3, b"property")),
    (b":@x property", (None, b"property")),
    (b":@3 f(a, b)", (3, b"f(a, b)")),
    (b":@3 a b", (None, None)),
    (b":@3", (None, None)),
    (b":cA", (None, None)),
])
def test_unpack_decorator_info(ibytes, expected):
    assert record(ibytes).UnpackDecoratorInfo() == expected


@pytest.mark.parametrize("ibytes, name, expected", [
    (b":mC|0|.f|0|(self) @property", "property", True),
    (b":mC|0|.f|0|(self) @property", b"prop", True),  # a prefix of the name matches
    (b":mproperty|0|(self) @property", "property", False),  # first occurrence decides
    (b":dF|0|(a=(@x))", "x", False),
    (b":cC|0| @property", "property", False),
    (b":d@d", "d", False),  # found at offset 1, within the prefix
])
def test_has_decorator(ibytes, name, expected):
    assert record(ibytes).HasDecorator(name) is expected


def test_has_decorator_errors():
    with pytest.raises(TypeError, match="expected bytes, NoneType found"):
        record(b":dF|0|").HasDecorator(None)
    with pytest.raises(ValueError):
        record(b":dF|0|").HasDecorator(3)


@pytest.mark.parametrize("make, scope_name", [
    (lambda: record(b":cA|0|.B|0|"), "A|0|.B|0|"),
    (lambda: symrec.CreateSingleResolvedForInstance(LOC, "A|0|"), "A|0|"),
    (lambda: record(b"A|0|:"), "A|0|"),
    (lambda: record(b":dF|0|"), None),
    (lambda: symrec.CreateSingleResolvedForModule(LOC), None),
    (lambda: record(b":pos"), None),
    (lambda: record(b":yint"), None),
])
def test_class_scope(make, scope_name):
    r = make()
    scope = r.GetClassScope()
    if scope_name is None:
        assert scope is None and r.GetClassAsScopedExpr() is None
    else:
        assert scope is symrec.Scope(LOC, scope_name)
        assert r.GetClassAsScopedExpr() == symrec.FullyScopedForScopeName(LOC, scope_name)


def test_class_scope_of_typed_literal_without_builtins_location(monkeypatch):
    from pysource import manager
    monkeypatch.setattr(manager, "_gAnalysisMgr", None)
    assert record(b":tint|0|: 3").GetClassScope() is symrec.Scope(LOC, "int|0|")


@pytest.fixture
def builtins_loc(tmp_path, monkeypatch):
    """The builtins location of a location cache over a stub tree with builtins."""
    from pysource import manager
    (tmp_path / "stubs").mkdir()
    (tmp_path / "stubs" / "builtins.pyi").write_text("class int: ...\n")
    monkeypatch.setattr(manager, "_gAnalysisMgr", None)
    factory = manager.CAnalysisFactory(project_dirs=[], stubs=[str(tmp_path / "stubs")],
                                       stdlib_dir=None, site_dirs=[])
    mgr = manager.CreateAnalysisMgr(factory, None)
    builtins = mgr.fLocCache.GetBuiltinLoc()
    assert builtins is not None
    yield builtins
    mgr.Destroy()


def test_class_scope_of_typed_literal_in_builtins(builtins_loc):
    scope = record(b":tint|0|: 3").GetClassScope()
    assert scope is symrec.Scope(builtins_loc, "int|0|")


def test_unwrap_builtins_prefix(builtins_loc):
    f = symrec.FullyScopedName(LOC, "C", ":B int").UnwrapAndPopPrefixes()
    assert (f.loc, f.scope_name, f.name) == (builtins_loc, "", " int")


@pytest.mark.parametrize("make, subscripts", [
    (lambda: symrec.CreateSingleResolvedForInstance(LOC, "A|0|[int, B]"), ["int", "B"]),
    (lambda: record(b":cA|0|.B|0|[T]"), ["T"]),
    (lambda: record(b":dF|0|[X](a)"), ["X"]),
    (lambda: record(b":yType[List[int]]"), ["int"]),
    (lambda: record(b":yDict[str, int]"), ["str", "int"]),
    (lambda: record(b":yint"), None),
    (lambda: symrec.CreateSingleResolvedForInstance(LOC, "A|0|"), None),
    (lambda: record(b":pos"), None),
])
def test_fully_scoped_subscripts(make, subscripts):
    r = make()
    got = r.GetFullyScopedSubscripts()
    if subscripts is None:
        assert got is None and r.HasSubscripts() is False
    else:
        assert [f.name for f in got] == subscripts and r.HasSubscripts() is True
        assert all(f.scope is r.scope for f in got)


# ---------------------------------------------------------------------------
# Location and scope prefixes of expression text

URL = symrec.EncodeUrl(LOC.fUrl)


@pytest.mark.parametrize("ibytes", [b":bint", b":tint|0|: 3", b":Bos", b":TList"])
def test_prefix_exempt_kinds(ibytes):
    assert symrec.PrefixWithLocationAndScope(ibytes, LOC, "C|0|") is ibytes


def test_prefix_with_location_and_scope():
    entry = b"a.b"
    assert symrec.PrefixWithLocationAndScope(entry, None, None) is entry
    both = symrec.PrefixWithLocationAndScope(entry, LOC, "C|0|")
    assert both == b":u" + URL + b" :sC|0| a.b"
    inner = b":sD|0| a"
    assert symrec.PrefixWithLocationAndScope(inner, None, "") is inner
    outer = symrec.PrefixWithLocationAndScope(inner, None, "C|0|")
    assert outer == b":sC|0| :sD|0| a"
    assert symrec.FindExplicitLocationAndScope(outer)[1] == "D|0|"
    nested = b"f(:u x)"
    assert symrec.PrefixWithLocationAndScope(nested, LOC, None) is nested


def test_prefix_expr_with_location_and_scope():
    url = URL.decode()
    assert symrec.PrefixExprWithLocationAndScope("a.b", LOC, "C|0|") == f"(:u{url} :sC|0| a.b)"
    assert symrec.PrefixExprWithLocationAndScope("a", None, "C|0|", False) == ":sC|0| a"
    text = "a"
    assert symrec.PrefixExprWithLocationAndScope(text, None, None, False) is text
    assert symrec.PrefixExprWithLocationAndScope("a", None, None) == "(a)"
    with pytest.raises(AssertionError):
        symrec.PrefixExprWithLocationAndScope(":sC|0| a", None, "D|0|")


@pytest.mark.parametrize("ibytes, prefixes, rest", [
    (b"a.b", None, b"a.b"),
    (b":sC|0|", [b":sC|0|"], b""),
    (b":TList", [b":T"], b"List"),
    (b":sC|0|[a, b] x", [b":sC|0|[a, b]"], b"x"),
    (b":uabc :sC|0| :I1 x y", [b":uabc", b":sC|0|", b":I1"], b"x y"),
    (b"x :sC|0|", None, b"x :sC|0|"),
])
def test_pop_leading_prefixes(ibytes, prefixes, rest):
    got = symrec.PopLeadingPrefixes(ibytes)
    assert got == (prefixes, rest)
    if prefixes is None:
        assert got[1] is ibytes


def test_find_explicit_location_and_scope():
    text = "a.b"
    assert symrec.FindExplicitLocationAndScope(text) == (None, None, text)
    assert symrec.FindExplicitLocationAndScope(text)[2] is text
    assert symrec.FindExplicitLocationAndScope(":sA|0| :sB|0| x") == (None, "B|0|", "x")
    assert symrec.FindExplicitLocationAndScope(b":I1 x") == (None, None, b"x")
    assert symrec.FindExplicitLocationAndScope(":s\u00e4|0| \u00f6\u00f6") == (
        None, "\u00e4|0|", "\u00f6\u00f6")
    loc, scope_name, rest = symrec.FindExplicitLocationAndScope(
        b"zz:u" + URL + b" x", start=2, loc_cache=None)
    assert (loc, scope_name, rest) == (LOC, None, b"x")
    with pytest.raises(TypeError):
        symrec.FindExplicitLocationAndScope(None)
    with pytest.raises(TypeError, match="Argument 'loc_cache' has incorrect type"):
        symrec.FindExplicitLocationAndScope("x", loc_cache=3)


@pytest.mark.parametrize("call, exc", [
    (lambda: symrec.PopLeadingPrefixes(None), AttributeError),
    (lambda: symrec.PopLeadingPrefixes("x"), TypeError),
    (lambda: symrec.PrefixWithLocationAndScope(None, None, None), AttributeError),
    (lambda: symrec.PrefixWithLocationAndScope(b"x", object(), None), AttributeError),
    (lambda: symrec.PrefixExprWithLocationAndScope("x", None, b"C"), TypeError),
])
def test_prefix_errors(call, exc):
    with pytest.raises(exc):
        call()


def test_unwrap_and_pop_prefixes(monkeypatch):
    from pysource import manager
    monkeypatch.setattr(manager, "_gAnalysisMgr", None)
    plain = symrec.FullyScopedName(LOC, "C", "a.b", True)
    assert plain.UnwrapAndPopPrefixes() is plain
    unwrapped = symrec.FullyScopedName(LOC, "C", "((a.b))", True).UnwrapAndPopPrefixes()
    assert (unwrapped.name, unwrapped.scope_name, unwrapped.type_hint) == ("a.b", "C|0|", False)
    arg = symrec.FullyScopedName(LOC, "C", ":ax")
    assert arg.UnwrapAndPopPrefixes() is arg
    url = URL.decode()
    moved = symrec.FullyScopedName(OTHER, "C", f"(:u{url} :sD|0| x.y)").UnwrapAndPopPrefixes()
    assert (moved.loc, moved.scope_name, moved.name) == (LOC, "D|0|", "x.y")
    scoped = symrec.FullyScopedName(LOC, "C", ":sD x").UnwrapAndPopPrefixes()
    assert (scoped.scope_name, scoped.name) == ("D|0|", "x")
    with pytest.raises(AssertionError):
        symrec.FullyScopedName(LOC, "C", ":sD :I1 x").UnwrapAndPopPrefixes()


# ---------------------------------------------------------------------------
# Quick questions about info lists


class Kinds:
    """An iterable of kind prefixes that is neither a list nor a tuple."""

    def __init__(self, *kinds):
        self.kinds = kinds

    def __iter__(self):
        return iter(self.kinds)


@pytest.mark.parametrize("ibytes, kinds, expected", [
    (b":c Foo;:m bar", b":m", True),
    (b":c Foo;:m bar", (b":d", b":U"), False),
    (b":c Foo;:m bar", (), False),
    (b":c Foo;:m bar", [b":x", b":c"], True),
    (b":c f(:m)", b":m", True),
    (b":c Foo", Kinds(b":x", b":c"), True),
    (b":c Foo", Kinds(), False),
    (b":c Foo", [ord("c")], True),
])
def test_info_contains(ibytes, kinds, expected):
    assert symrec.InfoContains(ibytes, kinds) is expected


@pytest.mark.parametrize("ibytes, kinds", [(None, b":c"), (b":c", ["s"]), (b":c", 3)])
def test_info_contains_errors(ibytes, kinds):
    with pytest.raises(TypeError):
        symrec.InfoContains(ibytes, kinds)


@pytest.mark.parametrize("ibytes, expected", [
    (b":gx", False), (b":cFoo", True), (b"", True), (b":cA;:h1", False),
])
def test_info_contains_equiv(ibytes, expected):
    assert symrec.InfoContainsEquiv(ibytes) is expected


def test_append_to_possibly_none_list():
    made = symrec.AppendToPossiblyNoneList(None, 1)
    assert made == [1]
    assert symrec.AppendToPossiblyNoneList(made, 2) is made and made == [1, 2]
    with pytest.raises(AttributeError):
        symrec.AppendToPossiblyNoneList((), 1)


# ---------------------------------------------------------------------------
# The expression operations singleton

ops = symrec.exprops


@pytest.mark.parametrize("expr, kwargs, expected", [
    ("os.path", {}, True), ("a1.b_2", {}, True), ("\u00e9.x", {}, True), ("os.path.", {}, True),
    ("", {}, False), (".a", {}, False), ("a..b", {}, False), ("1a", {}, False),
    ("a.1", {}, False), ("a-b", {}, False), ("xx.os.path", {"start": 3, "end": 7}, True),
    ("x.-", {"end": -1}, True),
])
def test_is_dotted_name(expr, kwargs, expected):
    assert ops.IsDottedName(expr, **kwargs) is expected


@pytest.mark.parametrize("expr, expected", [
    ("__init__", True), ("__x__", True), ("_____", True), ("____", False), ("__init", False),
    ("init__", False),
])
def test_is_slot_name(expr, expected):
    assert ops.IsSlotName(expr) is expected


@pytest.mark.parametrize("text, kwargs, names", [
    ("Dict[str, int]", {"start": 4}, ["str", "int"]),
    ("int", {}, []),
    ("[]", {}, []),
    ("[a, (b)]", {}, ["a", "b"]),
])
def test_split_subscripts_into_terms(text, kwargs, names):
    scope = symrec.Scope(LOC, "C")
    got = ops.SplitSubscriptsIntoTerms(text, scope, **kwargs)
    assert [f.name for f in got] == names and all(f.scope is scope for f in got)


def test_exprops_errors():
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'ExprIn'"):
        ops.SplitSubscriptsIntoTerms("[a]", None)
    assert ops.SplitSubscriptsIntoTerms("[]", None) == []
    with pytest.raises(TypeError, match="Argument 'expr' has incorrect type"):
        ops.IsDottedName(b"a")
    with pytest.raises(TypeError, match="has no len"):
        ops.IsSlotName(None)
    with pytest.raises(TypeError, match="Argument 'scope' has incorrect type"):
        ops.SplitSubscriptsIntoTerms("[a]", "C")


@pytest.mark.parametrize("text", [
    "from.os.importer", "import.os", "from.x.importlib.import.y", "from.", "from.os",
])
def test_dot_import_string_that_names_nothing(text, monkeypatch):
    from pysource import manager
    monkeypatch.setattr(manager, "_gAnalysisMgr", None)
    assert ops.GetLocAndScopeFromDotImportStr(text) == (None, None)


@pytest.fixture
def os_locs(tmp_path, monkeypatch):
    """The locations of os and os.path in a location cache over a small tree."""
    from pysource import manager
    lib = tmp_path / "lib"
    (lib / "os").mkdir(parents=True)
    (lib / "os" / "__init__.py").write_text("")
    (lib / "os" / "path.py").write_text("")
    from pysource import placememo
    monkeypatch.setattr(manager, "_gAnalysisMgr", None)
    # Another test's manager may have left its cache in the location cache's slot.
    placememo._InvalidateLocCache(placememo.GetLocCache())
    factory = manager.CAnalysisFactory(project_dirs=[], stubs=[], stdlib_dir=str(lib),
                                       site_dirs=[])
    mgr = manager.CreateAnalysisMgr(factory, None)
    cache = mgr.fLocCache
    yield cache.GetPrimaryLocForImportName("os"), cache.GetPrimaryLocForImportName("os.path")
    mgr.Destroy()


def test_dot_import_string(os_locs):
    os_loc, path_loc = os_locs
    assert os_loc is not None and path_loc is not None
    get = ops.GetLocAndScopeFromDotImportStr
    assert get("from.os.path.import.join") == (path_loc, "join")
    assert get("from|0|.os.import|0|.path") == (os_loc, "path")
    assert get("from.os.import") == (os_loc, "")
    assert get("from.os.import x") == (os_loc, " x")
    assert get("from.os.importer") == (None, None)


# ---------------------------------------------------------------------------
# Token-list operations

TYPES = [1, 7, 1, 12, 1, 8, 12]


@pytest.mark.parametrize("to_find, kwargs, expected", [
    (12, {}, 3),
    (12, {"non_nested": True}, 6),
    (12, {"end_i": 6, "non_nested": True}, -1),
    (8, {"start_i": 2, "non_nested": True}, 5),
    (99, {}, -1),
])
def test_next_matching_tok_type_index(to_find, kwargs, expected):
    assert symrec.NextMatchingTokTypeIndex(TYPES, to_find, **kwargs) == expected
    assert symrec.NextMatchingTokTypeIndex([], to_find, **kwargs) == -1


def test_next_matching_tok_type_index_fstring_pieces_nest():
    assert symrec.NextMatchingTokTypeIndex([61, 12, 63, 12], 12, non_nested=True) == 3


TOKS = ["f", "(", "a", ",", "b", ")", ","]


@pytest.mark.parametrize("toks, tok, start, expected", [
    (TOKS, ",", 0, 6),
    (TOKS, ",", 2, 3),
    (TOKS, "x", 0, 7),
    ([t.encode() for t in TOKS], b",", 0, 6),
    ([t.encode() for t in TOKS], b",", 2, 3),
])
def test_find_non_nested_token_in_list(toks, tok, start, expected):
    assert symrec.FindNonNestedTokenInList(toks, tok, start) == expected


def test_find_non_nested_token_errors():
    with pytest.raises(IndexError, match="string index out of range"):
        symrec.FindNonNestedTokenInList(["(", ""], "x", 0)
    with pytest.raises(OverflowError):
        symrec.FindNonNestedTokenInList(TOKS, ",", 2**40)


@pytest.mark.parametrize("toks, pos, expected", [
    (["f", "(", "g", "(", ")", ")", "x"], 1, 5),
    (["f", "(", "g", "(", ")", ")", "x"], 3, 4),
    (["f", "(", "g", "(", ")", ")", "x"], 0, 0),
    (["(", "a"], 0, 2),
    (["(", "", ")"], 0, 2),
])
def test_find_nesting_end(toks, pos, expected):
    assert symrec.FindNestingEnd(toks, pos) == expected


@pytest.mark.parametrize("toks, message", [
    (["(", b")"], "Expected str, got bytes"),
    (["(", None], "object of type 'NoneType' has no len()"),
])
def test_find_nesting_end_errors(toks, message):
    with pytest.raises(TypeError) as info:
        symrec.FindNestingEnd(toks, 0)
    assert str(info.value) == message


@pytest.mark.parametrize("toks, joined", [
    (["a", ".", "b"], b"a.b"),
    (["not", "x"], b"not x"),
    (["1", "if", "x", "else", "2"], b"1 if x else 2"),
    (["lambda", "x", ":", "x"], b"lambda x: x"),
    (["x", "[", "1", ":", "2", "]"], b"x[1: 2]"),
    ([":", "x"], b":x"),
    (["f", "(", "a", ",", "b", ")"], b"f(a,b)"),
    (["a", "# note", "b"], b"a b"),
    (["a", "<errortoken> $", "b"], b"ab"),
    (["# note"], b""),
    (["<errortoken> x"], b""),
    (["abc"], b"abc"),
    ([], b""),
    (["a", "", "b"], b"a b"),
    (["a", b".", "b"], b"a.b"),
    (iter(["x", "y"]), b"x y"),
])
def test_join_tokens(toks, joined):
    assert symrec.JoinTokens(toks) == joined


@pytest.mark.parametrize("b, expected", [
    (ord("a"), True), (ord("Z"), True), (ord("0"), True), (ord("_"), True),
    (ord("."), False), (ord(" "), False), (ord("$"), False), (-61, False),
])
def test_token_byte_part_of_alnum(b, expected):
    assert symrec._TokenBytePartOfAlnum(b) is expected


def test_token_byte_out_of_range():
    with pytest.raises(OverflowError, match="value too large to convert to char"):
        symrec._TokenBytePartOfAlnum(128)


# ---------------------------------------------------------------------------
# Type-hint splitting and substitution


@pytest.mark.parametrize("hint, members", [
    ("int | None", ["int", "None"]),
    ("int|str", ["int", "str"]),
    ("", [""]),
    ("CFoo|0|", ["CFoo|0|"]),
    ("CFoo|0| | None", ["CFoo|0|", "None"]),
    ("int | CFoo|0|.Bar", ["int", "CFoo|0|.Bar"]),
    ("Outer|0|.Inner|0|", ["Outer|0|.Inner|0|"]),
    ("Outer|0|.Inner|0| | None", ["Outer|0|.Inner|0|", "None"]),
    ("a |0", ["a", "0"]),
    ("Dict[str, int|None]", ["Dict[str, int|None]"]),
    ("Literal['a|b'] | x", ["Literal['a|b']", "x"]),
])
def test_split_union_type_hint(hint, members):
    assert symrec.SplitUnionTypeHint(hint) == members


@pytest.mark.parametrize("hint, mapping, expected", [
    ("List[T]", {"T": "int"}, "List[int]"),
    ("List[T]", {"List": "list"}, "list[T]"),
    ("List[T]", {}, "List[T]"),
    (b"List[T]", {}, "List[T]"),
    ("Literal['T']", {"T": "int"}, "Literal['T']"),
    ("x.T", {"T": "U"}, "x.U"),
    ("Dict[T,  T]", {"T": "int", "Dict": None}, "Dict[int,  int]"),
])
def test_substitute_type_hints(hint, mapping, expected):
    assert symrec.SubstituteTypeHints(hint, mapping) == expected


@pytest.mark.parametrize("call, exc", [
    (lambda: symrec.SplitUnionTypeHint(None), TypeError),
    (lambda: symrec.SplitUnionTypeHint(b"a|b"), TypeError),
    (lambda: symrec.SubstituteTypeHints("T", []), TypeError),
    (lambda: symrec.SubstituteTypeHints("T", None), AttributeError),
    (lambda: symrec.SubstituteTypeHints("T", {"T": 3}), TypeError),
])
def test_type_hint_errors(call, exc):
    with pytest.raises(exc):
        call()


def test_leaf_sub_term_list():
    terms = symrec.Scope(LOC, "C[int, (B)]").LeafSubTermList()
    assert [t.name for t in terms] == ["int", "B"]


def test_matching_info():
    got = symrec.MatchingInfo(":c A;:m b;:c C", ":c")
    assert list(got) == [":c A", ":c C"]
    assert list(symrec.MatchingInfo(":c A;:m b")) == []
    assert list(symrec.MatchingInfo(":c A;:m b", ":x", ":m")) == [":m b"]


def test_matching_info_is_lazy():
    gen = symrec.MatchingInfo(b":c A", b":c")  # bytes fail only in the split
    with pytest.raises(TypeError):
        next(gen)
    with pytest.raises(StopIteration):
        next(gen)
    # A prefix that occurs nowhere ends the walk before any split.
    assert list(symrec.MatchingInfo(b":c A", b":x")) == []
    with pytest.raises(TypeError):
        symrec.MatchingInfo()


class TypingCache:
    """A stand-in location cache that takes one location for the typing module."""

    def __init__(self, typing_loc):
        self.typing_loc = typing_loc

    def IsTypingLoc(self, loc):
        return loc == self.typing_loc


@pytest.mark.parametrize("make, name, kind", [
    (lambda: record(b":cNamedTuple|0|[('Point'),[x]]"), "Point", "c"),
    (lambda: record(b":yNamedTuple|0|[(:sC|0| 'P'), x]"), "P", "i"),
    (lambda: record(b"NamedTuple|0|[('Q')]:"), "Q", "i"),
    (lambda: record(b":cTuple|0|[('Point')]"), None, "c"),
    (lambda: record(b":cNamedTuple|0|"), None, "c"),
    (lambda: record(b":dF"), None, None),
])
def test_named_tuple_display_name(make, name, kind):
    display, code = symrec._GetNamedTupleDisplayName(make(), TypingCache(LOC))
    assert code == (None if kind is None else ord(kind))
    assert (display.name if display is not None else None) == name


def test_named_tuple_display_name_outside_typing():
    r = record(b":cNamedTuple|0|[('Point')]")
    assert symrec._GetNamedTupleDisplayName(r, TypingCache(OTHER)) == (None, None)
    with pytest.raises(TypeError, match="Argument 'single' has incorrect type"):
        symrec._GetNamedTupleDisplayName("x", TypingCache(LOC))


@pytest.fixture
def dummy_cache():
    from pysource import placememo
    return placememo.CPlaceMemo(None)


@pytest.mark.parametrize("make, scope_name, name", [
    (lambda: record(b":mC|0|.m|0|(self)"), "C|0|", "m"),
    (lambda: record(b":mC|1|.m|0|(self)"), "C|0|", "m"),
    (lambda: record(b":cA|0|.B|0|[int]"), "A|0|", "B"),
    (lambda: symrec.CreateSingleResolvedForInstance(LOC, "A|0|.B|0|"), "A|0|", "B"),
    (lambda: symrec.CreateSingleResolvedForModule(LOC), "", ""),
    (lambda: record(b":yType[Foo|0|]", "C"), "C|0|", "Foo"),
    (lambda: record(b":yList|0|[int]"), "", "List"),
    (lambda: record(b":n1"), None, None),
])
def test_definition_fully_scoped(make, scope_name, name, dummy_cache):
    r = make()
    assert r.GetNamedTupleName(dummy_cache) is None
    got = r.GetDefinitionFullyScoped(loc_cache=dummy_cache)
    if name is None:
        assert got is None
    else:
        assert (got.loc, got.scope_name, got.name) == (LOC, scope_name, name)


def test_definition_lookup_arguments():
    with pytest.raises(TypeError, match="Argument 'loc_cache' has incorrect type"):
        record(b":cA").GetDefinitionFullyScoped(3)
    with pytest.raises(TypeError):
        record(b":cA").GetNamedTupleName(None, None)


class Resolved:
    def __init__(self, shown):
        self.shown = shown

    def GetDisplayName(self, flag):
        assert flag is True
        return symrec.FullyScopedName(LOC, "", self.shown), None


class Engine:
    """A stand-in inference engine: 'T' stands for anything, 'X' resolves to nothing."""

    def __init__(self):
        self._fTypingGenericSupport = self

    def NewContext(self):
        return object()

    def IsAnything(self, name, context):
        return name.name == "T"

    def ResolveToResult(self, name, context):
        result = type("Result", (), {})()
        result.resolved = frozenset() if name.name == "X" else frozenset(
            {Resolved("shown_" + name.name)})
        return result


@pytest.fixture
def fake_engine(monkeypatch):
    from pysource import manager
    mgr = type("Mgr", (), {"fDeduceEngine": Engine()})()
    monkeypatch.setattr(manager, "GetAnalysisMgr", lambda: mgr)


@pytest.mark.parametrize("subscripts, shown", [
    ("[int, (X)]", "[shown_int, X]"),
    ("[T, a]", "[Any, shown_a]"),
    ("[T]", ""),
    ("[]", ""),
])
def test_display_subscripts(fake_engine, subscripts, shown):
    assert symrec._GetDisplaySubscripts(subscripts, LOC, "C", None) == shown
