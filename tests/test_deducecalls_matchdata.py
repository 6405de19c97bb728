"""pysource.deducecalls' match data of one invocation: the call support's parsing of
the argument text (once per match data, the unparsable mark), the per-overload data
kept by overload identity, the pairing of an overload's parameters with the
invocation's arguments, the folding of argument codes, the resolution of an argument
(once per argument record, a slice as an instance of the builtin class) and the slice
tests."""
import itertools
import textwrap

import leakcheck
import pytest

import deduceengine_support
from deduceengine_support import module_scope, scripted_engine  # noqa: F401
from pysource import deducecalls as dc, deducectx, srccodetools, symrec

CODES = [dc.kUnknownIfMatches, dc.kMatches, dc.kCouldMatches, dc.kDoesNotMatch]


def bare_support():
    """A call support with every field None: enough for what needs no engine."""
    return dc.CCallableSupport.__new__(dc.CCallableSupport)


def with_state(cls, **fields):
    """An object of a data class made without its constructor, the given fields set
    and the others None, 0 or False."""
    obj = cls.__new__(cls)
    state = list(obj.__reduce__()[2])
    names = [n for n, v in vars(cls).items() if type(v).__name__ == "getset_descriptor"]
    for name, value in fields.items():
        state[names.index(name)] = value
    obj.__setstate__(tuple(state))
    return obj


def hint(is_slice):
    return with_state(dc._CHintInfo, is_slice=is_slice)


def overload_of(def_args, hints=None):
    """An overload whose all_arg_list holds the named parameters of the def's parameter
    text, each with the hint info `hints` gives its name (none by default)."""
    hints = hints or {}
    params = [with_state(dc._CSingleOverloadArgData, arg_info=a, hint_info=hints.get(a.name))
              for a in srccodetools.ParseDefArgs(def_args) if a.prefix is None]
    return with_state(dc._COverload, all_arg_list=params)


def parsed(call_args):
    return bare_support()._ParseInvokeArgs(call_args, None, None)


def arg_text(arg):
    if arg is None:
        return None
    return arg.value if arg.name is None else f"{arg.name}={arg.value}"


def pair_texts(pairs):
    return [(None if p is None else p.arg_info.name, arg_text(a)) for p, a in pairs]


# ---------------------------------------------------------------------------
# Construction

def test_a_new_match_data_holds_its_support_and_empty_caches():
    support = bare_support()
    md = dc._CCallableMatchData(support)
    other = dc._CCallableMatchData(callable_support=None)
    assert md._fCallableSupport is support and other._fCallableSupport is None
    assert (md.invoke_arg_list, md.invoke_kw_dict, md.invoke_args_unparsable) == (None, None, False)
    caches = [md.value_list_for_invoke_arg, md.resolved_for_invoke_arg, md.per_overload_dict]
    assert caches == [{}, {}, {}] and len({id(c) for c in caches}) == 3
    assert md.per_overload_dict is not other.per_overload_dict


def test_a_new_per_overload_data_holds_its_overload_and_no_bindings():
    overload = overload_of("()")
    per = dc._CPerOverloadMatchData(overload)
    assert per.overload is overload and per.match_code == dc.kUnknownIfMatches
    assert per.typevar_binding_dict == {}
    assert dc._CPerOverloadMatchData(None).typevar_binding_dict is not per.typevar_binding_dict


@pytest.mark.parametrize("make", [
    lambda: dc._CCallableMatchData("support"),
    lambda: dc._CCallableMatchData(),
    lambda: dc._CPerOverloadMatchData(object()),
    lambda: dc._CPerOverloadMatchData(dc._COverload.__new__(dc._COverload), 1),
])
def test_constructors_refuse_wrong_arguments(make):
    with pytest.raises(TypeError):
        make()


# ---------------------------------------------------------------------------
# Parsing the invocation's arguments

@pytest.mark.parametrize("text, positional, keywords", [
    ("()", [], {}),
    ("(1)", ["1"], {}),
    ("(1, a=2, x, b=3)", ["1", "x"], {"a": "2", "b": "3"}),
    ("(b=1, a=2)", [], {"b": "1", "a": "2"}),
    ("(a=1, a=2)", [], {"a": "2"}),                 # the later one kept
    ("(*xs, **kw)", ["xs", "kw"], {}),              # unpacked arguments have no name
    ("(", [], {}),                                  # no closing parenthesis: no arguments
])
def test_parse_splits_positional_from_keyword_arguments(text, positional, keywords):
    md = parsed(text)
    assert [a.value for a in md.invoke_arg_list] == positional
    assert list(md.invoke_kw_dict) == list(keywords)
    assert {k: a.value for k, a in md.invoke_kw_dict.items()} == keywords
    assert md.invoke_args_unparsable is False


def test_parse_makes_match_data_for_its_support_and_parses_once():
    support = bare_support()
    md = support._ParseInvokeArgs("(1, k=2)", None, None)
    assert type(md) is dc._CCallableMatchData and md._fCallableSupport is support
    first, keywords = md.invoke_arg_list, md.invoke_kw_dict
    assert support._ParseInvokeArgs(invoke_args="(3, 4, 5)", match_data=md, ctx=None) is md
    assert md.invoke_arg_list is first and md.invoke_kw_dict is keywords
    assert bare_support()._ParseInvokeArgs(None, md, None) is md


@pytest.mark.parametrize("text", [None, b"(1)", 7])
def test_unparsable_text_is_marked_and_raises_while_debug_checks_are_on(text):
    support = bare_support()
    md = dc._CCallableMatchData(support)
    with pytest.raises(TypeError):
        support._ParseInvokeArgs(text, md, None)
    assert md.invoke_args_unparsable is True and md.invoke_arg_list is None
    assert support._ParseInvokeArgs("(1)", md, None) is md
    assert md.invoke_arg_list is None and md.invoke_kw_dict is None


def test_unparsable_text_is_only_marked_without_debug_checks(fresh):
    r = fresh(textwrap.dedent("""
        from pysource import deducecalls as dc
        support = dc.CCallableSupport.__new__(dc.CCallableSupport)
        md = support._ParseInvokeArgs(None, None, None)
        print(md.invoke_args_unparsable, md.invoke_arg_list, md.invoke_kw_dict)
        print(support._ParseInvokeArgs("(1)", md, None) is md, md.invoke_arg_list)
        """), "-O")
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True", "None", "None", "True", "None"]


@pytest.mark.parametrize("args, error", [
    (("()", "not match data", None), TypeError),
    (("()", None, "not a context"), TypeError),
    (("()", None), TypeError),
])
def test_parse_refuses_wrong_arguments(args, error):
    with pytest.raises(error):
        bare_support()._ParseInvokeArgs(*args)


# ---------------------------------------------------------------------------
# Per-overload data

def test_per_overload_data_is_made_once_per_overload_object():
    md = dc._CCallableMatchData(None)
    one, other = overload_of("(a)"), overload_of("(a)")
    assert md.GetPerOverloadData(one, False) is None and md.per_overload_dict == {}
    per = md.GetPerOverloadData(one)
    assert type(per) is dc._CPerOverloadMatchData and per.overload is one
    assert per.match_code == dc.kUnknownIfMatches
    assert md.GetPerOverloadData(one, create=False) is per
    assert md.GetPerOverloadData(one, True) is per
    assert md.GetPerOverloadData(other) is not per
    assert list(md.per_overload_dict.values()) == [per, md.GetPerOverloadData(other)]


def test_per_overload_data_refuses_what_is_no_overload():
    with pytest.raises(TypeError):
        dc._CCallableMatchData(None).GetPerOverloadData("overload")


# ---------------------------------------------------------------------------
# Pairing parameters with arguments

@pytest.mark.parametrize("params, call, pairs", [
    ("()", "()", []),
    ("(a)", "(1, a=2)", [("a", "1"), (None, "a=2")]),
    ("(a, /)", "(a=1)", [("a", None), (None, "a=1")]),
    ("(a, b, /)", "(1)", [("a", "1"), ("b", None)]),
    ("(*, k)", "(1, k=2)", [("k", "k=2"), (None, "1")]),
    ("(*, k)", "(1)", [("k", None), (None, "1")]),
    ("(a, b)", "(1, 2, 3)", [("a", "1"), ("b", "2"), (None, "3")]),
    ("(a, b)", "(b=2, a=1)", [("a", "a=1"), ("b", "b=2")]),
    ("(a)", "(1, 2, y=3, x=4)", [("a", "1"), (None, "2"), (None, "y=3"), (None, "x=4")]),
    ("(a, b=0, *, c, d=1)", "(1, d=2, e=3)",
     [("a", "1"), ("b", None), ("c", None), ("d", "d=2"), (None, "e=3")]),
    ("(a, b=0)", "(*xs)", [("a", "xs"), ("b", None)]),      # the prefix is not read
    ("(a, *rest, k)", "(1, 2, k=3)", [("a", "1"), ("k", "k=3"), (None, "2")]),
    # More arguments taken than a few: each extra one still left over once.
    ("(" + ", ".join(f"p{i}" for i in range(20)) + ")", "(" + ", ".join(map(str, range(22))) + ")",
     [(f"p{i}", str(i)) for i in range(20)] + [(None, "20"), (None, "21")]),
])
def test_arg_pairs(params, call, pairs):
    md = parsed(call)
    per = dc._CPerOverloadMatchData(overload_of(params))
    got = per.GetArgPairs(md)
    assert pair_texts(got) == pairs
    assert per.GetArgPairs(match_data=md) is not got


def test_arg_pairs_tell_arguments_apart_by_identity():
    first, second = (srccodetools.CArgTextInfo(None, value="1") for _ in range(2))
    assert first == second and first is not second
    md = with_state(dc._CCallableMatchData, invoke_arg_list=[first, second], invoke_kw_dict={})
    (p, a), (none, b) = dc._CPerOverloadMatchData(overload_of("(a)")).GetArgPairs(md)
    assert a is first and none is None and b is second


def test_a_parameter_without_a_position_takes_no_positional_argument():
    param = srccodetools.CArgTextInfo("a", -1)
    overload = with_state(dc._COverload, all_arg_list=[
        with_state(dc._CSingleOverloadArgData, arg_info=param)])
    pairs = dc._CPerOverloadMatchData(overload).GetArgPairs(parsed("(1, 2)"))
    assert pair_texts(pairs) == [("a", None), (None, "1"), (None, "2")]


def blank_param_overload():
    return with_state(dc._COverload, all_arg_list=[with_state(dc._CSingleOverloadArgData)])


@pytest.mark.parametrize("overload, arg_list, kw_dict, error, text", [
    (lambda: overload_of("(a)"), None, {}, TypeError, "has no len"),
    (lambda: overload_of("()"), None, {}, TypeError, "not iterable"),
    (lambda: overload_of("(*, k)"), [], None, AttributeError, "'get'"),
    (lambda: overload_of("(a, /)"), [], None, AttributeError, "'values'"),
    (blank_param_overload, [], {}, AttributeError, "no attribute 'kw_only'"),
])
def test_arg_pairs_need_parsed_arguments(overload, arg_list, kw_dict, error, text):
    md = with_state(dc._CCallableMatchData, invoke_arg_list=arg_list, invoke_kw_dict=kw_dict)
    with pytest.raises(error, match=text):
        dc._CPerOverloadMatchData(overload()).GetArgPairs(md)


@pytest.mark.parametrize("per, md, error", [
    (lambda: dc._CPerOverloadMatchData(None), lambda: parsed("()"), AttributeError),
    (lambda: dc._CPerOverloadMatchData(overload_of("()")), lambda: None, AttributeError),
    (lambda: dc._CPerOverloadMatchData(overload_of("()")), lambda: "md", TypeError),
    (lambda: dc._CPerOverloadMatchData(with_state(dc._COverload)), lambda: parsed("()"),
     TypeError),
])
def test_arg_pairs_refuse_what_they_cannot_read(per, md, error):
    with pytest.raises(error):
        per().GetArgPairs(md())


# ---------------------------------------------------------------------------
# Folding argument codes

@pytest.mark.parametrize("current, code", list(itertools.product(CODES, CODES)))
def test_folding_table(current, code):
    per = dc._CPerOverloadMatchData(None)
    per.AddArgMatchCode(current, None, None)
    assert per.match_code == current
    assert per.AddArgMatchCode(code, None, None) is None
    assert per.match_code == max(current, code)


@pytest.mark.parametrize("codes, final", [
    ([], dc.kUnknownIfMatches),
    ([1, 0, 2, 1], dc.kCouldMatches),
    ([1, 1, 0], dc.kMatches),
    ([3, 0, 1, 2], dc.kDoesNotMatch),
    ([2, 1, 3, 1], dc.kDoesNotMatch),
])
def test_folding_sequences(codes, final):
    per = dc._CPerOverloadMatchData(None)
    arg = srccodetools.CArgTextInfo(None, value="1")
    param = with_state(dc._CSingleOverloadArgData)
    for code in codes:
        per.AddArgMatchCode(code, param, arg)
    assert per.match_code == final


@pytest.mark.parametrize("code, error, text", [
    (4, ValueError, "Unknown match code value: match_code=4"),
    (-1, ValueError, "Unknown match code value: match_code=-1"),
    (True, None, None),
    (2 ** 70, OverflowError, None),
    (1.0, TypeError, None),
    ("1", TypeError, None),
])
def test_folding_refuses_unknown_codes(code, error, text):
    per = dc._CPerOverloadMatchData(None)
    per.AddArgMatchCode(dc.kMatches, None, None)
    if error is None:
        per.AddArgMatchCode(code, None, None)
        return
    with pytest.raises(error, match=text):
        per.AddArgMatchCode(code, None, None)
    assert per.match_code == dc.kMatches


@pytest.mark.parametrize("args", [
    (1, "param", None),
    (1, None, "arg"),
    (1, None),
])
def test_folding_refuses_wrong_arguments(args):
    with pytest.raises(TypeError):
        dc._CPerOverloadMatchData(None).AddArgMatchCode(*args)


# ---------------------------------------------------------------------------
# Resolving arguments, over scanned sources

SOURCES = {
    "m.py": "import n\nx = 1\ns = slice(1, 2)\nu = n.slice()\nc = n.slice\n",
    "n.py": "class slice:\n    pass\n",
}


@pytest.fixture
def folder(scanned, generous_inference_budget):
    return scanned(SOURCES)


@pytest.fixture
def ctx(folder):
    c = folder.fEngine.NewContext()
    c.SetWholeExpr(symrec.FullyScopedName(folder.Loc("m.py"), "", "f(x)"), False)
    yield c
    c.Done()


@pytest.fixture
def match_data(folder):
    return dc._CCallableMatchData(folder.fEngine._fCallableSupport)


def value_arg(text):
    return srccodetools.CArgTextInfo(None, value=text)


def slice_arg(text="1:2"):
    return srccodetools.CArgTextInfo(None, slice_value=text)


@pytest.mark.parametrize("name", ["x", "s", "u", "n.slice"])
def test_an_argument_resolves_in_the_scope_of_the_whole_expression(folder, match_data, ctx,
                                                                    name):
    resolved = match_data._ResolveInvokeArg(value_arg(name), ctx)
    assert resolved == folder.Resolve("m.py", "", name) and resolved
    assert match_data.resolved_for_invoke_arg == {value_arg(name): resolved}


def test_an_argument_is_resolved_once_whatever_the_context(match_data, ctx):
    resolved = match_data._ResolveInvokeArg(value_arg("x"), ctx)
    assert match_data._ResolveInvokeArg(value_arg("x"), None) is resolved


def test_a_slice_argument_is_an_instance_of_the_builtin_slice(folder, match_data):
    (single,) = match_data._ResolveInvokeArg(slice_arg(), None)
    assert single.IsInstance(cls_name="slice")
    assert single.loc == folder.fEngine._fLocCache.GetBuiltinLoc()
    assert single.GetClassNameOfInstance() == "slice|0|"
    assert match_data._ResolveInvokeArg(slice_arg(), None) == {single}


def test_without_builtins_a_slice_argument_resolves_to_the_empty_set(scanned):
    folder = scanned({"m.py": "x = 1\n"}, stubs={"other.pyi": "y: int\n"})
    assert folder.fEngine._fLocCache.GetBuiltinLoc() is None
    md = dc._CCallableMatchData(folder.fEngine._fCallableSupport)
    assert md._ResolveInvokeArg(slice_arg(), None) == frozenset()
    assert md.resolved_for_invoke_arg == {slice_arg(): frozenset()}


@pytest.mark.parametrize("arg, ctx_of, error", [
    (None, lambda c: c, AttributeError),
    (value_arg("x"), lambda c: None, AttributeError),
    (value_arg("x"), lambda c: "ctx", TypeError),
    ("x", lambda c: c, TypeError),
])
def test_a_failed_resolution_stores_nothing(match_data, ctx, arg, ctx_of, error):
    with pytest.raises(error):
        match_data._ResolveInvokeArg(arg, ctx_of(ctx))
    assert match_data.resolved_for_invoke_arg == {}


def test_a_context_without_a_whole_expression_fails_the_resolution(folder, match_data):
    c = folder.fEngine.NewContext()
    try:
        with pytest.raises(AttributeError, match="scope"):
            match_data._ResolveInvokeArg(value_arg("x"), c)
    finally:
        c.Done()


@pytest.mark.parametrize("support, error", [
    (None, "_fEngine"),
    (bare_support(), "ResolveToResult"),
])
def test_resolution_needs_the_supports_engine(ctx, support, error):
    md = dc._CCallableMatchData(support)
    with pytest.raises(AttributeError, match=error):
        md._ResolveInvokeArg(value_arg("x"), ctx)
    with pytest.raises(AttributeError):
        md._ResolveInvokeArg(slice_arg(), ctx)


class AnsweringEngine(deduceengine_support.ScriptedEngine):
    """An engine answering each expression text with the resolved set in `answers`
    (None when absent; an error class is raised), recording each question."""

    def ResolveToResult(self, fully_scoped, ctx=None):
        self.asked.append((fully_scoped.name, fully_scoped.scope))
        answer = self.answers.get(fully_scoped.name)
        if isinstance(answer, type):
            raise answer("cannot")
        return deducectx.ResolveResult(answer, None)


@pytest.fixture
def answering(scripted_engine, monkeypatch):
    """answering(answers) -> (an AnsweringEngine, match data of a call support over it,
    a context of it whose whole expression stands in the class C of /proj/m.py)."""
    monkeypatch.setattr(deduceengine_support, "ScriptedEngine", AnsweringEngine)
    contexts = []

    def make(answers):
        engine = scripted_engine(answers)
        ctx = engine.NewContext()
        contexts.append(ctx)
        ctx.SetWholeExpr(module_scope(name="C").ExprIn("f(a.b, c)"), False)
        return engine, dc._CCallableMatchData(dc.CCallableSupport(engine, None, None)), ctx
    yield make
    for ctx in contexts:
        ctx.Done()


def test_an_argument_is_resolved_once_as_text_of_the_whole_expressions_scope(answering):
    engine, md, ctx = answering({"a.b": frozenset({1}), "c": frozenset()})
    other = engine.NewContext()
    try:
        assert md._ResolveInvokeArg(value_arg("a.b"), ctx) == {1}
        assert md._ResolveInvokeArg(value_arg("a.b"), other) == {1}
        assert md._ResolveInvokeArg(value_arg("c"), ctx) == frozenset()
    finally:
        other.Done()
    assert engine.asked == [("a.b", module_scope(name="C")), ("c", module_scope(name="C"))]


def test_a_failed_resolution_is_tried_again(answering):
    engine, md, ctx = answering({"a": ValueError})
    for _ in range(2):
        with pytest.raises(ValueError, match="cannot"):
            md._ResolveInvokeArg(value_arg("a"), ctx)
    assert len(engine.asked) == 2 and md.resolved_for_invoke_arg == {}


def test_a_name_that_resolves_to_nothing_is_no_slice(answering):
    engine, md, ctx = answering({})
    assert md._ResolveInvokeArg(value_arg("a"), ctx) is None
    assert md._IsInvokeArgSlice(value_arg("b"), ctx) is False
    assert md._IsInvokeArgSlice(value_arg("c"), ctx) is False
    assert [name for name, _ in engine.asked] == ["a", "b", "c"]


# ---------------------------------------------------------------------------
# Slice tests

@pytest.mark.parametrize("arg", [
    slice_arg(), slice_arg(""), srccodetools.CArgTextInfo(None, value="x", slice_value="1:"),
])
def test_slice_text_makes_a_slice_without_resolving(arg):
    md = dc._CCallableMatchData(None)
    assert md._IsInvokeArgSlice(arg, None) is True
    assert md.resolved_for_invoke_arg == {}


@pytest.mark.parametrize("text", ["1", ".5", "(x)", "[s]", "'s'", "rb's'", "-s", ""])
def test_value_text_not_starting_with_a_name_is_no_slice_and_is_not_resolved(text):
    md = dc._CCallableMatchData(None)
    assert md._IsInvokeArgSlice(value_arg(text), None) is False
    assert md._IsInvokeArgSlice(srccodetools.CArgTextInfo("k"), None) is False
    assert md.resolved_for_invoke_arg == {}


@pytest.mark.parametrize("text, expected", [
    ("s", True),               # an instance of the builtin slice
    ("x", False),
    ("u", False),              # an instance of another class called slice
    ("slice", False),          # the builtin class itself
    ("n.slice", False),
])
def test_value_text_starting_with_a_name_is_a_slice_when_it_resolves_to_one(match_data, ctx,
                                                                            text, expected):
    assert match_data._IsInvokeArgSlice(value_arg(text), ctx) is expected
    resolved = match_data.resolved_for_invoke_arg[value_arg(text)]
    assert match_data._IsInvokeArgSlice(invoke_arg=value_arg(text), ctx=None) is expected
    assert match_data.resolved_for_invoke_arg == {value_arg(text): resolved}


def test_slice_args_match_resolves_names_once(match_data, ctx):
    overload = overload_of("(a, b)", {"a": hint(True), "b": hint(False)})
    match_data.GetPerOverloadData(overload)
    md = match_data._fCallableSupport._ParseInvokeArgs("(s, x)", match_data, ctx)
    assert md is match_data and md.SliceArgsMatch(overload, ctx) is True
    assert set(md.resolved_for_invoke_arg) == set(md.invoke_arg_list)
    assert md.SliceArgsMatch(overload, None) is True
    swapped = overload_of("(a, b)", {"a": hint(False), "b": hint(False)})
    assert md.SliceArgsMatch(swapped, None) is False


@pytest.mark.parametrize("arg, error", [(None, AttributeError), ("s", TypeError)])
def test_slice_test_refuses_what_is_no_argument(arg, error):
    with pytest.raises(error):
        dc._CCallableMatchData(None)._IsInvokeArgSlice(arg, None)


@pytest.mark.parametrize("hinted, call, expected", [
    ({}, "()", True),
    ({"a": True}, "()", True),                      # a parameter without an argument
    ({"a": True}, "(1)", False),
    ({"a": False}, "(1)", True),
    ({}, "(1, 2)", True),                           # no hint, and an argument no one takes
    ({"a": True, "b": False}, "(b=2)", True),
    ({"a": False, "b": False}, "(1, b=2)", True),
    ({"b": True}, "(1, b='x')", False),
])
def test_slice_args_match_over_value_texts(hinted, call, expected):
    overload = overload_of("(a=0, b=0)", {name: hint(s) for name, s in hinted.items()})
    md = parsed(call)
    assert md.SliceArgsMatch(overload, None) is expected
    assert md.per_overload_dict[overload].overload is overload


@pytest.mark.parametrize("hinted, expected", [(True, True), (False, False), (None, True)])
def test_slice_args_match_over_slice_texts(hinted, expected):
    hints = {} if hinted is None else {"a": hint(hinted)}
    overload = overload_of("(a)", hints)
    md = with_state(dc._CCallableMatchData, invoke_arg_list=[slice_arg()], invoke_kw_dict={},
                    per_overload_dict={})
    assert md.SliceArgsMatch(overload=overload, ctx=None) is expected


def test_slice_args_match_needs_parsed_arguments():
    md = dc._CCallableMatchData(None)
    with pytest.raises(TypeError):
        md.SliceArgsMatch(overload_of("(a)"), None)
    assert list(md.per_overload_dict) != []


# ---------------------------------------------------------------------------
# Nothing kept

def assert_keeps_nothing(workload):
    if leakcheck.counts_references(dc):
        assert leakcheck.reference_growth(workload, 200) < 100
    else:
        assert leakcheck.memory_growth(workload, 200) < 20000


def test_matching_data_and_its_failures_keep_nothing():
    support = bare_support()
    overload = overload_of("(a, b=0, /, c=1, *, d)", {"a": hint(True), "c": hint(False)})

    def workload():
        md = support._ParseInvokeArgs("(1, 2, d=3, e=4)", None, None)
        per = md.GetPerOverloadData(overload)
        assert len(per.GetArgPairs(md)) == 5
        assert md.SliceArgsMatch(overload, None) is False
        per.AddArgMatchCode(2, None, None)
        with pytest.raises(ValueError):
            per.AddArgMatchCode(9, None, None)
        with pytest.raises(TypeError):
            support._ParseInvokeArgs(None, None, None)
        with pytest.raises(TypeError):
            per.GetArgPairs(dc._CCallableMatchData(None))
        with pytest.raises(AttributeError):
            md._ResolveInvokeArg(slice_arg(), None)
    assert_keeps_nothing(workload)


def test_resolving_arguments_and_its_failures_keep_nothing(answering):
    engine, md, ctx = answering({"a": frozenset({1}), "bad": ValueError})

    def workload():
        engine.asked.clear()
        fresh_md = dc._CCallableMatchData(md._fCallableSupport)
        assert fresh_md._ResolveInvokeArg(value_arg("a"), ctx) == {1}
        assert fresh_md._IsInvokeArgSlice(value_arg("none"), ctx) is False
        with pytest.raises(ValueError):
            fresh_md._ResolveInvokeArg(value_arg("bad"), ctx)
    assert_keeps_nothing(workload)
