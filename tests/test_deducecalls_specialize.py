"""pysource.deducecalls' specialization and bound methods: leaf subscripts put into a
def record's info bytes, an overload's def specialized by the values bound to its
type variables, the type variables of a hint, the bound-method entry of an unbound
def, and a method found through an instance made a bound method, over hand-made
records with a Python details store and typing double, and over a scanned project
with the engine's own store."""
import pytest

import _deduceiter_probe as probe
from pysource import _quickget, deducecalls, deduceddetails as dd, deduceengine, symrec
from zirkbase import location

LOC = location.CreateFromUrl("file:///w/m.py")
ELSEWHERE = location.CreateFromUrl("file:///w/other.py")
Scope = symrec.Scope
SELF = symrec.kSelfTypeVarName
SAME = object()  # the record given comes back itself


def record(ibytes, scope_name="C|0|", loc=LOC):
    return symrec.SingleResolvedInfoWithScope(ibytes, Scope(loc, scope_name))


def name(text, scope_name="", loc=LOC):
    return symrec.FullyScopedName(loc, scope_name, text)


def instance(cls_name, loc=LOC):
    return Scope(loc, symrec.GetInstanceNameForClass(cls_name))


class Typing(probe.TypingSupport):
    """Type variables are the names listed in `typevars`; a value's text as seen from a
    scope is its name followed by "@" and the scope's name, so a test sees where it
    was read."""

    def __init__(self, typevars=("T", "U", "V")):
        # The double stands in for the support's fields: nothing of the base is built.
        self.typevars = typevars
        self.asked = []

    def _AddTypeVarNamesFromTypeExpr(self, hint, parent_scope, ordered, seen, ctx):
        self.asked.append((hint, parent_scope, ctx))
        for word in "".join(c if c.isalnum() else " " for c in hint).split():
            if word in self.typevars and word not in seen:
                ordered.append(word)
                seen.add(word)

    def _PrefixSingleExpr(self, expr, to_scope, ctx, in_literal=False):
        return f"{expr.name}@{to_scope.name}"


class Store(dd.CDetailsStore):
    """Answers the details that `answers` holds for a record (None for any other)."""

    def __init__(self, answers=None):
        self.answers = answers or {}
        self.asked = []

    def GetDetails(self, arg, ctx):
        self.asked.append((arg, ctx))
        return self.answers.get(arg)


def make_support(store=None, typing=None):
    return deducecalls.CCallableSupport(deduceengine.CDeduceEngine(),
                                        Typing() if typing is None else typing,
                                        Store() if store is None else store)


@pytest.fixture
def support():
    return make_support()


def check(got, given, expected):
    if expected is SAME:
        assert got is given
    else:
        assert got is not given and got.ibytes == expected
        assert (got.scope, got.loc, got.conditional) == (given.scope, given.loc,
                                                          given.conditional)


# ---------------------------------------------------------------------------
# Leaf subscripts put into a def record.

SPECIALIZE_CASES = [
    (b":UC|0|.f|0|(self,a)", None, SAME),
    (b":UC|0|.f|0|(self,a)", "[int]", b":UC|0|.f|0|[int](self,a)"),
    (b":UC|0|.f|0|", "[int]", b":UC|0|.f|0|[int]"),                # no signature: at the end
    (b":df|0|(a='(')", "[int,str]", b":df|0|[int,str](a='(')"),
    (b":UC|0|.f|0|(self) @staticmethod", "[T]", b":UC|0|.f|0|[T](self) @staticmethod"),
    (b":df|0|[int,str](a)", "[int,str]", SAME),                     # already carried
    (b":df|0|[,str](a)", "[int,str]", b":df|0|[int,str](a)"),       # an empty term filled
    (b":df|0|[,str](a)", "[,str,bytes]", b":df|0|[,str,bytes](a)"),
    (b":df|0|[int](a)", "[int,str]", b":df|0|[int,str](a)"),
    (b":df|0|[,int]", "[str,int]", b":df|0|[str,int]"),             # no signature, subscripts last
    (b":dx](a)", "[int]", b":dx](a)[int]"),                         # a "]" that closes nothing
    (b":df|0|[(x),]", "[(x),str]", b":df|0|[(x),str]"),             # a "(" inside brackets
    (b":df|0|[dict[int, str]](a)", "[dict[int, str]]", SAME),       # the last top-level "["
    (b":df|0|(a)", "[\u00dcber]", ":df|0|[\u00dcber](a)".encode()),
]


@pytest.mark.parametrize("ibytes, leaf, expected", SPECIALIZE_CASES)
def test_specialize_def_single(support, ibytes, leaf, expected):
    given = record(ibytes)
    check(support.SpecializeDefSingle(given, leaf), given, expected)
    assert given.ibytes == ibytes
    check(support.SpecializeDefSingle(single=given, leaf_subscripts=leaf), given, expected)


@pytest.mark.parametrize("ibytes, leaf, message", [
    (b":df|0|[int,str](a)", "[int,bytes]", "UNIMPLEMENTED existing='str' leaf='bytes'"),
    (b":df|0|[int](a)", "[str,bytes]", "UNIMPLEMENTED existing='int' leaf='str'"),
    (b":df|0|[int]", "[,str]", "UNIMPLEMENTED existing='int' leaf=''"),
    (b":dx]", "[int]", ""),                                        # no "[" opens the "]"
])
def test_specialize_def_single_checks_what_it_replaces(support, ibytes, leaf, message):
    with pytest.raises(AssertionError) as info:
        support.SpecializeDefSingle(record(ibytes), leaf)
    assert str(info.value) == message


def test_specialize_def_single_without_checks_replaces_or_keeps(fresh):
    script = """
from pysource import deducecalls, symrec
from zirkbase import location
support = deducecalls.CCallableSupport.__new__(deducecalls.CCallableSupport)
scope = symrec.Scope(location.CreateFromUrl("file:///w/m.py"), "")
for ibytes in (b":df|0|[int,str](a)", b":dx]", b":df|0|[int]"):
    given = symrec.SingleResolvedInfoWithScope(ibytes, scope)
    got = support.SpecializeDefSingle(given, "[int,bytes]")
    print(got.ibytes, got is given)
print(support._BuildBoundMethodInfoBytes(b":Uf|0|[int](self)", "[D]"))
"""
    run = fresh(script, "-O")
    assert run.stdout.splitlines() == ["b':df|0|[int,bytes](a)' False", "b':dx]' True",
                                       "b':df|0|[int,bytes]' False",
                                       "b':mf|0|[int][D](self)'"], run.stderr


@pytest.mark.parametrize("single, leaf, error, text", [
    ("def", "[int]", TypeError, "'single'"),
    (None, "[int]", AttributeError, "'ibytes'"),
    (record(b":df|0|(a)"), 1, TypeError, "'leaf_subscripts'"),
    (record(b":df|0|(a)"), b"[int]", TypeError, "'leaf_subscripts'"),
])
def test_specialize_def_single_refuses_bad_arguments(support, single, leaf, error, text):
    with pytest.raises(error, match=text):
        support.SpecializeDefSingle(single, leaf)


def test_specialize_def_single_with_none_returns_what_it_was_given(support):
    assert support.SpecializeDefSingle(None, None) is None


# ---------------------------------------------------------------------------
# An overload's def specialized by its bindings.

DEF = record(b":UC|0|.f|0|(self,a)")


def overload(single=DEF):
    info = symrec.UnpackDefInfoStr(single.ibytes, parse_args=True)
    return deducecalls._COverload(single, info, [], {}, False, False, None, None)


def callable_details(names, subscripts=None, cls=dd.CCallableDetails):
    parent = dd.CClassDetails(Scope(LOC, "C|0|"),
                              symrec.CreateSingleResolvedForClass(Scope(LOC, "C|0|")), None,
                              None)
    parent._AddSingleFileDetails(dd._CSingleFileTypeVarInfo(LOC, [], False, None, None))
    details = cls(Scope(LOC, "C|0|.f|0|"), DEF, parent, None)
    details._AddSingleFileDetails(dd._CSingleFileTypeVarInfo(LOC, list(names), False, parent,
                                                             subscripts))
    return details


INT, STR = name("int"), name("str")


@pytest.mark.parametrize("names, bindings, expected", [
    (["T", "U", "V"], {"T": INT}, b"[int@C|0|]"),
    (["T", "U", "V"], {"U": INT}, b"[,int@C|0|]"),
    (["T", "U", "V"], {"V": STR, "T": INT}, b"[int@C|0|,,str@C|0|]"),
    (["T", "U", "V"], {}, SAME),
    (["T", "U", "V"], {"T": None, "U": None}, SAME),               # None is no value
    (["T", "U", "V"], {"W": INT}, SAME),                           # not one of its variables
    ([], {"T": INT}, SAME),
    ([], None, SAME),                                              # nothing to look up
    ([SELF, "T"], {"T": INT}, b"[,int@C|0|]"),                      # Self only by default
    ([SELF, "T"], {SELF: STR, "T": INT}, b"[str@C|0|,int@C|0|]"),
])
def test_specialize_overload(names, bindings, expected):
    store = Store({DEF: callable_details(names)})
    support = make_support(store)
    got = support.SpecializeOverload(overload(), bindings, None)
    if expected is not SAME:
        expected = b":UC|0|.f|0|" + expected + b"(self,a)"
    check(got, DEF, expected)
    assert store.asked == [(DEF, None)]


def test_specialize_overload_takes_self_from_the_details_own_subscripts():
    store = Store({DEF: callable_details([SELF, "T"], "[D]")})
    got = make_support(store).SpecializeOverload(overload(), {}, None)
    assert got.ibytes == b":UC|0|.f|0|[D@C|0|](self,a)"


def test_specialize_overload_reads_values_where_the_def_stands():
    single = record(b":dg|0|(a)", "")
    details = dd.CCallableDetails(Scope(LOC, "g|0|"), single, None, None)
    details._AddSingleFileDetails(dd._CSingleFileTypeVarInfo(LOC, ["T"], False, None, None))
    support = make_support(Store({single: details}))
    got = support.SpecializeOverload(overload(single), {"T": name("int", "C|0|")}, None)
    assert got.ibytes == b":dg|0|[int@](a)"


@pytest.mark.parametrize("answer", [None, "class"])
def test_specialize_overload_without_callable_details_keeps_the_def(answer):
    details = None if answer is None else dd.CClassDetails(Scope(LOC, "C|0|"), None, None, None)
    support = make_support(Store({DEF: details}))
    assert support.SpecializeOverload(overload(), {"T": INT}, None) is DEF


def test_specialize_overload_of_an_already_specialized_def_is_the_same_record():
    single = record(b":UC|0|.f|0|[int@C|0|](self,a)")
    support = make_support(Store({single: callable_details(["T"])}))
    assert support.SpecializeOverload(overload(single), {"T": INT}, None) is single


@pytest.mark.parametrize("args, error, text", [
    ((None, {"T": INT}, None), AttributeError, "'def_single'"),
    (("overload", {"T": INT}, None), TypeError, "'overload'"),
    ((DEF, {"T": INT}, None), TypeError, "'overload'"),   # a record, not its overload
    ((overload(), None, None), AttributeError, "'get'"),  # bindings looked up
    ((overload(), [("T", INT)], None), TypeError, "'typevar_bindings'"),
    ((overload(), {"T": "int"}, None), TypeError, "CFullyScopedName"),  # no name
    ((overload(), {"T": INT}, "ctx"), TypeError, "'ctx'"),
])
def test_specialize_overload_refuses_bad_arguments(args, error, text):
    support = make_support(Store({DEF: callable_details(["T", "U"])}))
    with pytest.raises(error, match=text):
        support.SpecializeOverload(*args)


def test_specialize_overload_needs_a_store_and_a_typing_support():
    engine = deduceengine.CDeduceEngine()
    with pytest.raises(AttributeError):
        deducecalls.CCallableSupport(engine, Typing(), None).SpecializeOverload(
            overload(), {"T": INT}, None)
    no_typing = deducecalls.CCallableSupport(engine, None,
                                             Store({DEF: callable_details(["T"])}))
    with pytest.raises(AttributeError):
        no_typing.SpecializeOverload(overload(), {"T": INT}, None)
    assert no_typing.SpecializeOverload(overload(), {}, None) is DEF


# ---------------------------------------------------------------------------
# The type variables of a hint.

@pytest.mark.parametrize("hint, expected", [
    ("int", None),                         # none: None, never an empty list
    ("T", ["T"]),
    ("dict[T, U]", ["T", "U"]),
    ("dict[U, T | U]", ["U", "T"]),        # once each, in the order met
])
def test_find_type_vars(hint, expected):
    typing = Typing()
    support = make_support(typing=typing)
    term = name(hint, "C|0|")
    assert support._FindTypeVars(term, None) == expected
    assert typing.asked == [(hint, term.scope, None)]


@pytest.mark.parametrize("hint, expected", [
    ("T", ["T"]), ("dict[int, T]", ["T"]), ("int", None), ("Item", None)])
def test_find_type_vars_with_the_engines_typing_support(scanned, hint, expected):
    folder = scanned({"m.py": "from typing import TypeVar\nT = TypeVar('T')\nclass Item: pass\n"})
    support = folder.fEngine._fCallableSupport
    # No deadline: a first resolution of a TypeVar call outlasts the default budget on
    # the sanitizer build.
    ctx = folder.fEngine.NewContext(end_time=_quickget.GetNowTime() + 3600.0)
    try:
        assert support._FindTypeVars(name(hint, loc=folder.Loc("m.py")), ctx) == expected
        # Resolving names needs a context.
        with pytest.raises(AttributeError, match="SubContext"):
            support._FindTypeVars(name(hint, loc=folder.Loc("m.py")), None)
    finally:
        ctx.Done()


@pytest.mark.parametrize("term, typing, error, text", [
    (None, Typing(), AttributeError, "'name'"),
    ("T", Typing(), TypeError, "'hint_term'"),
    (name("T"), None, AttributeError, "'_AddTypeVarNamesFromTypeExpr'"),
])
def test_find_type_vars_refuses_bad_arguments(term, typing, error, text):
    support = deducecalls.CCallableSupport(deduceengine.CDeduceEngine(), typing, None)
    with pytest.raises(error, match=text):
        support._FindTypeVars(term, None)


def test_find_type_vars_passes_on_the_typing_supports_error():
    class Failing(Typing):
        def _AddTypeVarNamesFromTypeExpr(self, *args):
            raise KeyError("typing")
    with pytest.raises(KeyError):
        make_support(typing=Failing())._FindTypeVars(name("T"), None)


# ---------------------------------------------------------------------------
# Bound-method entries.

@pytest.mark.parametrize("unbound, leaf, expected", [
    (b":UC|0|.f|0|(self,a)", None, b":mC|0|.f|0|(self,a)"),
    (b":dg|0|(a)", None, b":mg|0|(a)"),
    (b":UC|0|.f|0|(self,a)", "[D]", b":mC|0|.f|0|[D](self,a)"),
    (b":UC|0|.f|0|(self) @classmethod", "[T]", b":mC|0|.f|0|[T](self) @classmethod"),
    (b":UC|0|.f|0|", "[D]", b":mC|0|.f|0|[D]"),                    # no signature: at the end
    (b":UC|0|.f|0|(a=[1])", "[(:s D)]", b":mC|0|.f|0|[(:s D)](a=[1])"),
    (b":Uf|0|(self)", "[\u00dcber]", ":mf|0|[\u00dcber](self)".encode()),
    (b"", None, b":m"),
    (b"", "[D]", b":m[D]"),
    (b":(x)", "[D]", b":m[D](x)"),                                  # the "(" inside the prefix
])
def test_bound_method_info_bytes(support, unbound, leaf, expected):
    assert support._BuildBoundMethodInfoBytes(unbound, leaf) == expected
    assert support._BuildBoundMethodInfoBytes(unbound_ibytes=unbound,
                                              leaf_subscripts=leaf) == expected


def test_bound_method_info_bytes_refuse_a_def_already_subscripted(support):
    with pytest.raises(AssertionError, match="^UNIMPLEMENTED$"):
        support._BuildBoundMethodInfoBytes(b":Uf|0|[int](self)", "[D]")
    assert support._BuildBoundMethodInfoBytes(b":Uf|0|[int](self)", None) == b":mf|0|[int](self)"


@pytest.mark.parametrize("unbound, leaf", [(None, None), (None, "[D]"), ("text", None),
                                           (b":Uf|0|(self)", 1)])
def test_bound_method_info_bytes_refuse_bad_arguments(support, unbound, leaf):
    with pytest.raises(TypeError):
        support._BuildBoundMethodInfoBytes(unbound, leaf)


# ---------------------------------------------------------------------------
# Bound methods, with a Python details store.

METHOD = record(b":UC|0|.f|0|(self,a)")
CLS = Scope(LOC, "C|0|")
SUB = Scope(LOC, "D|0|")


def method_details(flags, parent=True, cls=dd.CCallableDetails, cls_loc=LOC):
    parent_details = None
    if parent:
        primary = symrec.CreateSingleResolvedForClass(Scope(cls_loc, "C|0|"))
        parent_details = dd.CClassDetails(Scope(cls_loc, "C|0|"), primary, None, None)
    details = cls(Scope(LOC, "C|0|.f|0|"), METHOD, parent_details, None)
    details._SetMethodFlags(flags)
    return details


M, CM, SM = dd.kIsMethodFlag, dd.kIsMethodFlag | dd.kIsClassMethodFlag, \
    dd.kIsMethodFlag | dd.kIsStaticMethodFlag


def hint(support, before):
    return ("[" + support._GetTypeHintForScope(before, CLS) + "]").encode()


@pytest.mark.parametrize("flags, before, subscripted", [
    (0, instance("C|0|"), SAME),                       # a function
    (dd.kIsClassMethodFlag, CLS, SAME),                # flags without the method bit
    (SM, instance("C|0|"), SAME),                      # a static method
    (SM, CLS, SAME),
    (M, CLS, SAME),                                    # a method reached through its class
    (M, SUB, SAME),
    (M, instance("C|0|"), False),                      # through an instance of its class
    (M, instance("C|3|"), False),                      # scope indices are not compared
    (M, instance("D|0|"), True),                       # through a subclass instance
    (M, instance("C|0|[int]"), True),                  # subscripts are compared
    (M, instance("C|0|", ELSEWHERE), True),            # the same name in another file
    (CM, CLS, False),                                  # a class method through its class
    (CM, instance("C|0|"), False),                     # or an instance of it
    (CM, SUB, True),                                   # through a subclass
    (CM, instance("D|0|"), True),                      # or an instance of one
])
def test_make_bound_method(flags, before, subscripted):
    store = Store({METHOD: method_details(flags)})
    support = make_support(store)
    got = support.MakeBoundMethod(METHOD, before, None)
    if subscripted is SAME:
        check(got, METHOD, SAME)
        return
    if not subscripted:
        expected = b":mC|0|.f|0|(self,a)"
    else:
        as_class = Scope(before.loc, symrec.GetClassForInstanceName(before.name)) \
            if flags & dd.kIsClassMethodFlag and before.name.endswith(":") else before
        expected = b":mC|0|.f|0|" + hint(support, as_class) + b"(self,a)"
    check(got, METHOD, expected)
    assert got.kind == symrec.kMethodKind
    assert store.asked == [(METHOD, None)]


@pytest.mark.parametrize("before, expected", [
    (instance("D|0|"), b"[(:s D)]"),
    (SUB, b"[(:s ().Type[D])]"),
])
def test_make_bound_method_names_the_subclass_from_where_the_def_was_found(before, expected):
    flags = M if before is not SUB else CM
    got = make_support(Store({METHOD: method_details(flags)})).MakeBoundMethod(METHOD, before,
                                                                              None)
    assert got.ibytes == b":mC|0|.f|0|" + expected + b"(self,a)"


@pytest.mark.parametrize("details", [
    None,                                                          # no details
    "class",                                                       # a class claims the scope
    method_details(M, parent=False),                               # nothing holds the def
])
def test_make_bound_method_without_method_details_keeps_the_record(details):
    if details == "class":
        details = dd.CClassDetails(Scope(LOC, "C|0|.f|0|"), None, None, None)
    support = make_support(Store({METHOD: details}))
    assert support.MakeBoundMethod(METHOD, instance("D|0|"), None) is METHOD


def test_make_bound_method_reads_the_flags_by_name_at_each_call(monkeypatch):
    support = make_support(Store({METHOD: method_details(M)}))
    monkeypatch.setattr(dd, "kIsMethodFlag", 16)
    assert support.MakeBoundMethod(METHOD, instance("C|0|"), None) is METHOD
    monkeypatch.setattr(dd, "kIsMethodFlag", 1)
    monkeypatch.setattr(dd, "kIsStaticMethodFlag", 1)
    assert support.MakeBoundMethod(METHOD, instance("C|0|"), None) is METHOD


@pytest.mark.parametrize("single, before, error, text", [
    (METHOD, None, AttributeError, "'name'"),
    (METHOD, "D", TypeError, "'before_scope'"),
    ("def", instance("D|0|"), TypeError, "'single'"),
])
def test_make_bound_method_refuses_bad_arguments(single, before, error, text):
    support = make_support(Store({METHOD: method_details(M)}))
    with pytest.raises(error, match=text):
        support.MakeBoundMethod(single, before, None)


def test_make_bound_method_passes_on_the_stores_error():
    class Failing(Store):
        def GetDetails(self, arg, ctx):
            raise KeyError(arg)
    with pytest.raises(KeyError):
        make_support(Failing()).MakeBoundMethod(METHOD, instance("D|0|"), None)


def test_make_bound_method_needs_a_store():
    support = deducecalls.CCallableSupport(deduceengine.CDeduceEngine(), Typing(), None)
    with pytest.raises(AttributeError):
        support.MakeBoundMethod(METHOD, instance("C|0|"), None)


# ---------------------------------------------------------------------------
# Bound methods over a scanned project, with the engine's own store.

PROJECT = {
    "m.py": (
        "class C:\n"
        "    def f(self, a): pass\n"
        "    @classmethod\n"
        "    def c(cls): pass\n"
        "    @staticmethod\n"
        "    def s(): pass\n"
        "class D(C): pass\n"
        "def g(): pass\n"
    ),
}


@pytest.mark.parametrize("scope, attr, before, expected", [
    ("C", ".f", instance("C|0|"), b":mC|0|.f|0|(self,a)"),
    ("C", ".f", instance("D|0|"), b":mC|0|.f|0|[(:s D)](self,a)"),
    ("C", ".f", Scope(LOC, "D|0|"), SAME),
    ("C", ".c", Scope(LOC, "C|0|"), b":mC|0|.c|0|(cls) @classmethod"),
    ("C", ".c", instance("D|0|"), b":mC|0|.c|0|[(:s ().Type[D])](cls) @classmethod"),
    ("C", ".s", instance("D|0|"), SAME),
    ("", "g", instance("C|0|"), SAME),
])
def test_make_bound_method_with_the_engines_store(scanned, generous_inference_budget, scope,
                                                  attr, before, expected):
    folder = scanned(PROJECT)
    (single,) = folder.Resolve("m.py", scope, attr)
    before = Scope(folder.Loc("m.py"), before.name)
    ctx = folder.fEngine.NewContext()
    try:
        got = folder.fEngine._fCallableSupport.MakeBoundMethod(single, before, ctx)
    finally:
        ctx.Done()
    check(got, single, expected)


STUBBED = {
    "m.py": "class C:\n    def f(self, a): pass\nclass D(C): pass\n",
    "m.pyi": "class C:\n    def f(self, a): ...\n",
}


@pytest.mark.parametrize("cls_file, cls_name, expected", [
    ("m.py", "C|0|", b":mC|0|.f|0|(self,a)"),
    ("m.pyi", "C|0|", b":mC|0|.f|0|(self,a)"),     # the stub's class is the same class
    ("m.py", "D|0|", b":mC|0|.f|0|[(:s D)](self,a)"),
])
def test_a_method_through_its_class_in_the_modules_stub_is_bound_without_subscripts(
        scanned, generous_inference_budget, cls_file, cls_name, expected):
    folder = scanned(STUBBED)
    (single,) = [s for s in folder.Resolve("m.py", "C", ".f") if s.loc == folder.Loc("m.py")]
    ctx = folder.fEngine.NewContext()
    try:
        got = folder.fEngine._fCallableSupport.MakeBoundMethod(
            single, instance(cls_name, folder.Loc(cls_file)), ctx)
    finally:
        ctx.Done()
    check(got, single, expected)
