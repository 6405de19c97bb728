"""pysource.deducecalls' matching of an invocation against overload groups: the count
and slice filters, the lone-overload shortcut, the codes of parameter and argument
pairs (a * or ** parameter taking what no named parameter took), the loose and strict
choices, which chosen overloads are specialized, an unparsable invocation, the
bindings an overload starts from (written to a copy, never to the details' own
dictionary), the single-argument test, and the classes and matched defs of a call,
over hand-made overloads and over scanned projects with the engine's own store."""
import textwrap

import pytest

from pysource import deducecalls as dc, deduceengine, srccodetools, symrec
from test_deducecalls_matchdata import assert_keeps_nothing
from test_deducecalls_overloads import Store  # a store without details, recording its calls
from zirkbase import location

LOC = location.CreateFromUrl("file:///work/m.py")
TOP = symrec.Scope(LOC, "")
MAXSIZE = 9223372036854775807

NOTHING = dc._CHintInfo(None, frozenset(), False, None)       # resolves to nothing
SLICE_NOTHING = dc._CHintInfo(None, frozenset(), True, None)
UNRESOLVED = dc._CHintInfo(None, None, False, None)           # no usable hint


def def_record(signature, index=0, name="f"):
    return symrec.SingleResolvedInfoWithScope(b":d%s|%d|%s" % (name.encode(), index,
                                                                signature.encode()), TOP)


def overload_of(signature, hints=None, index=0, return_typevars=None):
    """The overload of `signature` as the overload builder makes it: a hint record for
    each hinted parameter from `hints` (NOTHING by default)."""
    hints = hints or {}
    args = [a for a in srccodetools.ParseDefArgs(signature) if a.name is not None]
    params = {a.name: dc._CSingleOverloadArgData(
        a, hints.get(a.name, NOTHING) if a.type_hint else None)
        for a in args if a.prefix is None}
    pos = [params[a.name] for a in args if a.prefix is None and not a.kw_only]
    kw = {a.name: params[a.name] for a in args if a.prefix is None and not a.pos_only}
    single = def_record(signature, index)
    return dc._COverload(single, symrec.UnpackDefInfoStr(single.ibytes, True), pos, kw,
                         any(a.prefix == "*" for a in args), any(a.prefix == "**" for a in args),
                         None, return_typevars)


def group_of(*signatures):
    return dc._COverloadGroup([overload_of(s, index=i) for i, s in enumerate(signatures)])


@pytest.fixture
def store():
    return Store()


@pytest.fixture
def support(store):
    return dc.CCallableSupport(deduceengine.CDeduceEngine(), None, store)


def indices(records):
    return [int(r.ibytes.split(b"|")[1]) for r in records]


# ---------------------------------------------------------------------------
# The code of one overload for one invocation.

@pytest.mark.parametrize("signature, call, code", [
    ("()", "()", dc.kMatches),                       # nothing to visit
    ("(a)", "()", dc.kDoesNotMatch),                 # a parameter without default left out
    ("(a=1)", "()", dc.kMatches),
    ("(*, k=1)", "()", dc.kMatches),
    ("(a)", "(1)", dc.kCouldMatches),                # no hint
    ("(a: X)", "(1)", dc.kCouldMatches),             # a hint that resolves to nothing
    ("(a: X, b=2)", "(1)", dc.kCouldMatches),
    ("(a)", "(1, 2)", dc.kDoesNotMatch),             # an argument no parameter takes
    ("(a=1, b=2)", "(x=1)", dc.kDoesNotMatch),
    ("(a, /)", "(a=1)", dc.kDoesNotMatch),           # positional only: no keyword
    ("(*, k)", "(1)", dc.kDoesNotMatch),             # keyword only: no position
    ("(*, k)", "(k=1)", dc.kCouldMatches),
    ("(a, b)", "(1, a=2)", dc.kDoesNotMatch),        # a taken by position, the keyword left
    # A * parameter takes the positional arguments no named parameter took, a **
    # parameter the keyword ones; neither takes the other kind.
    ("(a, *args)", "(1, 2, 3)", dc.kCouldMatches),
    ("(*args)", "(*xs)", dc.kCouldMatches),
    ("(a, *args)", "(1, k=2)", dc.kDoesNotMatch),
    ("(a, **kw)", "(1, k=2)", dc.kCouldMatches),
    ("(a, **kw)", "(1, **d)", dc.kCouldMatches),
    ("(a, **kw)", "(1, 2)", dc.kDoesNotMatch),
    ("(*args, **kw)", "(1, k=2)", dc.kCouldMatches),
    ("(a=1, *args)", "()", dc.kMatches),
])
def test_the_code_of_an_overload(support, signature, call, code):
    md = support._ParseInvokeArgs(call, None, None)
    per = support.GetMatchForInvocation(overload_of(signature), md, None)
    assert type(per) is dc._CPerOverloadMatchData and per.match_code == code
    assert md.per_overload_dict == {per.overload: per}


@pytest.mark.parametrize("hint, call, code", [
    (UNRESOLVED, "(1)", dc.kCouldMatches),
    (NOTHING, "(1)", dc.kCouldMatches),
    (SLICE_NOTHING, "(1:2)", dc.kCouldMatches),      # nothing to test the slice against
])
def test_parameters_without_a_usable_hint_could_match(support, hint, call, code):
    md = support._ParseInvokeArgs(call, None, None)
    got = support.GetMatchForInvocation(overload_of("(a: X)", {"a": hint}), md, None)
    assert got.match_code == code


def test_an_overload_is_matched_once_per_invocation(support, store):
    overload = overload_of("(a, b=1)")
    md = support._ParseInvokeArgs("(1)", None, None)
    first = support.GetMatchForInvocation(overload, md, None, False)
    assert store.asked == [overload.def_single]
    again = support.GetMatchForInvocation(overload=overload, all_overload_data=md, ctx=None)
    assert again is first and first.match_code == dc.kCouldMatches
    assert store.asked == [overload.def_single]      # not matched again
    other = support._ParseInvokeArgs("(1)", None, None)
    assert support.GetMatchForInvocation(overload, other, None) is not first


def test_a_finished_code_is_kept_as_it_is(support, store):
    overload = overload_of("()")
    md = support._ParseInvokeArgs("(1)", None, None)
    per = md.GetPerOverloadData(overload)
    per.AddArgMatchCode(dc.kCouldMatches, None, None)
    assert support.GetMatchForInvocation(overload, md, None) is per
    assert per.match_code == dc.kCouldMatches and store.asked == []


@pytest.mark.parametrize("overload_arg, invoke_arg, varargs, kwargs, code", [
    (None, "1", False, False, dc.kDoesNotMatch),
    (None, "1", True, False, dc.kCouldMatches),
    (None, "k=1", True, False, dc.kDoesNotMatch),
    (None, "k=1", False, True, dc.kCouldMatches),
    (None, "**d", False, True, dc.kCouldMatches),
    (None, "*xs", True, False, dc.kCouldMatches),
    (None, None, True, True, dc.kDoesNotMatch),       # a pair of nothing
    ("a", None, False, False, dc.kDoesNotMatch),
    ("a=1", None, False, False, dc.kMatches),
    ("a", "1", False, False, dc.kCouldMatches),
    ("a: X", "1", False, False, dc.kCouldMatches),
])
def test_visiting_one_pair(support, overload_arg, invoke_arg, varargs, kwargs, code):
    overload = dc._COverload(def_record("()"), symrec.UnpackDefInfoStr(b":df|0|()", True), [],
                             {}, varargs, kwargs, None, None)
    per = dc._CPerOverloadMatchData(overload)
    param = None
    if overload_arg is not None:
        (info,) = srccodetools.ParseDefArgs(f"({overload_arg})")
        param = dc._CSingleOverloadArgData(info, NOTHING if info.type_hint else None)
    arg = None if invoke_arg is None else srccodetools.ParseInvokeArgs(f"({invoke_arg})")[0]
    md = support._ParseInvokeArgs("()", None, None)
    assert support._VisitArgDuringMatch(per, md, param, arg, None) is None
    assert per.match_code == code
    assert support._VisitArgDuringMatch(per_overload_data=per, match_data=md, overload_arg=param,
                                        invoke_arg=arg, ctx=None) is None
    assert per.match_code == code


@pytest.mark.parametrize("signature, call, verdict", [
    ("()", "()", 1),
    ("(a)", "(1)", 0),
    ("(a)", "()", -1),
])
def test_the_verdict_on_an_overload(support, signature, call, verdict):
    md = support._ParseInvokeArgs(call, None, None)
    for mismatch_type_ok in (True, False):
        assert support._ArgListMatchOverload(overload_of(signature), md, mismatch_type_ok,
                                             None) == verdict


# ---------------------------------------------------------------------------
# Choosing the overloads of a group.

@pytest.mark.parametrize("signatures, call, loose, strict", [
    ((), "(1)", [], []),
    # A lone overload: taken without matching under the loose rules.
    (("(a)",), "(1, 2, 3)", [0], []),
    (("(a)",), "()", [0], []),
    (("()",), "()", [0], [0]),
    (("(a)",), "(1)", [0], []),                      # could match only
    # The count filter; none left gives the whole group.
    (("(a)", "(a, b)"), "(1)", [0], []),
    (("(a)", "(a, b)"), "(1, 2)", [1], []),
    (("(a)", "(a, b)"), "(1, 2, 3)", [0, 1], []),
    (("(a, *args)", "(a, b)"), "(1, 2, 3)", [0], []),
    (("()", "(a=1)"), "()", [0, 1], [0, 1]),
    # The type matching: matches first, then possible matches, then the whole group.
    (("(a=1)", "(a=1, b=2)", "(a, b=2)"), "()", [0, 1], [0, 1]),
    (("(a, b=2)", "(a=1, c=3)", "(a=1, *, k)"), "(x=1)", [0, 1, 2], []),
    (("(a, b=2)", "(*, x=1)", "(**kw)"), "(x=1)", [1, 2], []),
    (("(x)", "(a=1)", "(a=1, **kw)"), "(x=1)", [0, 2], []),
])
def test_the_overloads_a_group_gives(support, signatures, call, loose, strict):
    group = group_of(*signatures)
    assert indices(support._FindMatchingFromOverloadGroup(group, call, True, None)) == loose
    assert indices(support._FindMatchingFromOverloadGroup(
        overload_group=group, trailer=call, arg_mismatches_ok=False, ctx=None)) == strict


def test_a_lone_overload_is_taken_without_parsing(support, store):
    group = group_of("(a)")
    (got,) = support._FindMatchingFromOverloadGroup(group, None, True, None)
    assert got is group.overload_list[0].def_single and store.asked == []


def test_a_lone_survivor_of_the_count_is_not_matched(support, store):
    group = group_of("(a)", "(a, b)", "(a, b, c)")
    chosen, md = support._FindMatchingTwoPlusOverloads(group, "(1, 2)", True, None)
    assert chosen == [group.overload_list[1]] and md.per_overload_dict == {}
    assert store.asked == []
    assert [a.value for a in md.invoke_arg_list] == ["1", "2"]


def test_the_slice_filter_keeps_the_overloads_that_agree_on_slices(support, store):
    slice_hint = dc._CHintInfo(None, frozenset(), True, None)
    group = dc._COverloadGroup([overload_of("(i: int)", index=0),
                                overload_of("(s: slice)", {"s": slice_hint}, index=1),
                                overload_of("(i: int, j=1)", index=2)])
    chosen, md = support._FindMatchingTwoPlusOverloads(group, "(1:2)", True, None)
    assert chosen == [group.overload_list[1]] and store.asked == []
    chosen, _ = support._FindMatchingTwoPlusOverloads(group, "(1)", True, None)
    assert chosen == [group.overload_list[0], group.overload_list[2]]
    # The strict rules skip the slice filter: every overload is type matched.
    chosen, md = support._FindMatchingTwoPlusOverloads(group, "(1:2)", False, None)
    assert chosen == [] and len(md.per_overload_dict) == 3


def test_every_result_list_is_new(support):
    group = group_of("(a)", "(a, b)")
    chosen, _ = support._FindMatchingTwoPlusOverloads(group, "(1, 2, 3)", True, None)
    assert chosen == group.overload_list and chosen is not group.overload_list


TYPEVAR = dc._CHintInfo(None, frozenset(), False, ["T"])


# The store is asked for the def once for the bindings the overload starts from and once
# more when the overload is specialized.
@pytest.mark.parametrize("return_typevars, loose, chosen, asked", [
    (None, True, [0], 0),              # the lone overload, taken as it is
    ({"U"}, True, [0], 0),             # no parameter binds the return hint's variable
    ({"T"}, True, [0], 2),             # specialized by what the call binds: nothing
    (None, False, [], 1),              # the parameter's variable left unbound
])
def test_the_chosen_overloads_specialized(support, store, return_typevars, loose, chosen, asked):
    overload = overload_of("(b: T = None)", {"b": TYPEVAR}, return_typevars=return_typevars)
    got = support._FindMatchingFromOverloadGroup(dc._COverloadGroup([overload]), "()", loose,
                                                 None)
    assert indices(got) == chosen and all(r is overload.def_single for r in got)
    assert store.asked == [overload.def_single] * asked


# ---------------------------------------------------------------------------
# An invocation whose argument text cannot be parsed.

def test_an_unparsable_invocation_raises_while_debug_checks_are_on(support):
    with pytest.raises(TypeError):
        support._FindMatchingFromOverloadGroup(group_of("(a)", "(b)"), None, True, None)
    with pytest.raises(TypeError):
        support._FindMatchingFromOverloadGroup(group_of("(a)"), None, False, None)


def test_an_unparsable_invocation_gives_the_whole_group_or_nothing(fresh):
    run = fresh(textwrap.dedent("""
        from pysource import deducecalls as dc, deduceddetails, deduceengine, srccodetools, symrec
        from zirkbase import location
        class Store(deduceddetails.CDetailsStore):
            def GetDetails(self, arg, ctx):
                return None
        top = symrec.Scope(location.CreateFromUrl("file:///work/m.py"), "")
        def overload(i, sig):
            single = symrec.SingleResolvedInfoWithScope(b":df|%d|%s" % (i, sig), top)
            args = [dc._CSingleOverloadArgData(a, None)
                    for a in srccodetools.ParseDefArgs(sig.decode())]
            return dc._COverload(single, symrec.UnpackDefInfoStr(single.ibytes, True), args,
                                 {a.arg_info.name: a for a in args}, 0, 0, None, None)
        support = dc.CCallableSupport(deduceengine.CDeduceEngine(), None, Store())
        two = dc._COverloadGroup([overload(0, b"(a)"), overload(1, b"(a, b)")])
        one = dc._COverloadGroup([overload(0, b"(a)")])
        for group in (two, one):
            for loose in (True, False):
                got = support._FindMatchingFromOverloadGroup(group, None, loose, None)
                print(len(group.overload_list), loose, [r.ibytes for r in got])
        chosen, md = support._FindMatchingTwoPlusOverloads(two, None, True, None)
        print(chosen == two.overload_list, md.invoke_args_unparsable)
        per = support.GetMatchForInvocation(two.overload_list[1], md, None)
        print(per.match_code, support._ArgListMatchOverload(two.overload_list[0], md, 1, None))
        """), "-O")
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "2 True [b':df|0|(a)', b':df|1|(a, b)']", "2 False []",
        "1 True [b':df|0|(a)']", "1 False []",
        "True True",
        f"{dc.kCouldMatches} 0"]


# ---------------------------------------------------------------------------
# Bad arguments.

GROUP = group_of("(a)", "(b)")
OVERLOAD = GROUP.overload_list[0]


@pytest.mark.parametrize("call, error", [
    (lambda s: s._FindMatchingFromOverloadGroup(OVERLOAD, "()", True, None), TypeError),
    (lambda s: s._FindMatchingFromOverloadGroup(GROUP, b"()", True, None), TypeError),
    (lambda s: s._FindMatchingFromOverloadGroup(None, "()", True, None), AttributeError),
    (lambda s: s._FindMatchingFromOverloadGroup(GROUP, "()", True), TypeError),
    (lambda s: s._FindMatchingTwoPlusOverloads(GROUP, "()", True, "ctx"), TypeError),
    (lambda s: s._FindMatchingTwoPlusOverloads(None, "()", True, None), AttributeError),
    (lambda s: s.GetMatchForInvocation(GROUP, dc._CCallableMatchData(s), None), TypeError),
    (lambda s: s.GetMatchForInvocation(OVERLOAD, {}, None), TypeError),
    (lambda s: s.GetMatchForInvocation(OVERLOAD, None, None), AttributeError),
    (lambda s: s.GetMatchForInvocation(OVERLOAD, dc._CCallableMatchData(s), None),
     TypeError),                                     # arguments never parsed
    (lambda s: s.GetMatchForInvocation(None, s._ParseInvokeArgs("()", None, None), None),
     AttributeError),
    (lambda s: s._VisitArgDuringMatch(None, None, None, None, None), AttributeError),
    (lambda s: s._VisitArgDuringMatch(OVERLOAD, None, None, None, None), TypeError),
    (lambda s: s._VisitArgDuringMatch(dc._CPerOverloadMatchData(OVERLOAD), None, "a", None,
                                      None), TypeError),
    (lambda s: s._VisitArgDuringMatch(dc._CPerOverloadMatchData(None), None, None,
                                      srccodetools.ParseInvokeArgs("(1)")[0], None),
     AttributeError),
    (lambda s: s._ArgListMatchOverload(OVERLOAD, "md", True, None), TypeError),
    (lambda s: s._ArgListMatchOverload(None, None, True, None), AttributeError),
    (lambda s: s._MatchSingleArg("1", None, None, None, {}, None), TypeError),
    (lambda s: s._MatchSingleArg(None, None, "p", None, {}, None), TypeError),
    (lambda s: s._MatchSingleArg(None, None, None, None, {}, None), AttributeError),
    (lambda s: s._GetBaseTypeVarSubstitutionDict(GROUP, None), TypeError),
    (lambda s: s._GetBaseTypeVarSubstitutionDict(None, None), AttributeError),
    (lambda s: s.FindMatchingCallables({OVERLOAD.def_single}, "()", True, None), TypeError),
    (lambda s: s.FindMatchingCallables(frozenset({"f"}), "()", True, None), TypeError),
    (lambda s: s.FindMatchingCallables(frozenset(), 1, True, None), TypeError),
    (lambda s: s.FindMatchingCallables(None, "()", True, None), TypeError),
])
def test_bad_arguments_raise(support, call, error):
    with pytest.raises(error):
        call(support)


def test_a_parameter_without_a_hint_is_not_resolved(support):
    md = support._ParseInvokeArgs("(x)", None, None)
    (arg,) = md.invoke_arg_list
    for hint in (None, NOTHING):
        param = dc._CSingleOverloadArgData(srccodetools.CArgTextInfo("a", 0), hint)
        assert support._MatchSingleArg(arg, None, param, md, {}, None) == 0
        assert support._MatchSingleArg(invoke_arg=arg, overload=None, overload_arg=param,
                                       match_data=md, new_typevar_bindings={}, ctx=None) == 0
    assert md.resolved_for_invoke_arg == {}


def test_the_base_bindings_without_details_are_a_new_empty_dict(support, store):
    first = support._GetBaseTypeVarSubstitutionDict(OVERLOAD, None)
    second = support._GetBaseTypeVarSubstitutionDict(overload=OVERLOAD, ctx=None)
    assert first == {} == second and first is not second
    assert store.asked == [OVERLOAD.def_single] * 2


def test_matching_keeps_no_references(support, store):
    group = group_of("(a)", "(a, b)", "(a=1, *args)")

    def run():
        for call in ("(1, 2)", "(1, 2, 3)", "(1, x=2)", "()"):
            for loose in (True, False):
                support._FindMatchingFromOverloadGroup(group, call, loose, None)
        support._FindMatchingTwoPlusOverloads(group, "(1)", False, None)
        try:
            support._FindMatchingFromOverloadGroup(group, None, True, None)
        except TypeError:
            pass
        store.asked.clear()                          # what the store records is its own
    assert_keeps_nothing(run)


# ---------------------------------------------------------------------------
# Over a scanned project, with the engine's own store.

SOURCES = {
    "m.py": (
        "from typing import TypeVar, overload\n"
        "T = TypeVar('T')\n"
        "@overload\n"
        "def g(a): ...\n"
        "@overload\n"
        "def g(a, b): ...\n"
        "def g(a, b=None, *, k=None): pass\n"
        "def f(a, b=1): pass\n"
        "class C:\n"
        "    def m(self: T, x) -> T: pass\n"
        "c = C()\n"
    ),
    "n.py": "def g(x, y, z): pass\n",
}


@pytest.fixture
def folder(scanned, generous_inference_budget):
    return scanned(SOURCES)


@pytest.fixture
def ctx(folder):
    made = []

    def new():
        made.append(folder.fEngine.NewContext())
        made[-1].SetWholeExpr(symrec.FullyScopedName(folder.Loc("m.py"), "", "g()"), False)
        return made[-1]
    yield new
    for c in made:
        c.Done()


def texts(records):
    """The info bytes of the records without their decorators, sorted."""
    return sorted(s.ibytes.split(b" @")[0] for s in records)


def defs_of(folder, module, name, scope=""):
    return sorted((s for s in folder.Resolve(module, scope, name) if s.IsDef()),
                  key=lambda s: s.ibytes)


@pytest.mark.parametrize("call, expected", [
    ("(1)", [b":dg|0|(a)", b":dg|2|(a,b=None,*,k=None)"]),
    ("(1, 2)", [b":dg|1|(a,b)", b":dg|2|(a,b=None,*,k=None)"]),
    ("(1, k=2)", [b":dg|2|(a,b=None,*,k=None)"]),    # the count singles it out
    ("(1, 2, 3, 4)", [b":dg|0|(a)", b":dg|1|(a,b)", b":dg|2|(a,b=None,*,k=None)"]),
    ("(1, x=2)", [b":dg|0|(a)", b":dg|1|(a,b)", b":dg|2|(a,b=None,*,k=None)"]),
])
def test_the_variants_of_a_def_that_a_call_reaches(folder, ctx, call, expected):
    support = folder.fEngine._fCallableSupport
    got = support.FindMatchingCallables(frozenset(defs_of(folder, "m.py", "g")), call, True,
                                        ctx())
    assert type(got) is set and texts(got) == expected


def test_a_call_keeps_the_classes_and_matches_each_group(folder, ctx):
    support = folder.fEngine._fCallableSupport
    cls = [s for s in folder.Resolve("m.py", "", "C") if s.IsClass()]
    instance = [s for s in folder.Resolve("m.py", "", "c")]
    other = defs_of(folder, "n.py", "g")
    callables = frozenset(cls + instance + other + defs_of(folder, "m.py", "g"))
    got = support.FindMatchingCallables(callables, "(1, 2, 3)", True, ctx())
    # Each group on its own: n.g takes three arguments, and of m.g's variants only the
    # last one counts three among its parameters.
    assert texts(got) == texts(cls) + [b":dg|0|(x,y,z)", b":dg|2|(a,b=None,*,k=None)"]
    strict = support.FindMatchingCallables(callables=callables, arg_text="(1, 2, 3)",
                                           arg_mismatches_ok=False, ctx=ctx())
    assert strict == set(cls)                       # unhinted parameters only could match
    assert support.FindMatchingCallables(frozenset(), "()", True, ctx()) == set()
    assert support.FindMatchingCallables(frozenset(cls + instance), "()", False, ctx()) == set(cls)


def test_the_base_bindings_of_a_plain_def_are_its_own(folder, ctx):
    support = folder.fEngine._fCallableSupport
    (f,) = defs_of(folder, "m.py", "f")
    c = ctx()
    (group,) = support.FindOverloadGroups(frozenset({f}), c)
    details = folder.fEngine._fDetailsStore.GetDetails(f, c)
    got = support._GetBaseTypeVarSubstitutionDict(group.overload_list[0], c)
    assert got == {} and got is details.GetTypeVarSubstitionDict(f.loc, None)


def test_the_base_bindings_follow_details_made_again(folder, ctx):
    # Once the store's cache forgot the def's details, the bindings are those of the
    # details it makes anew, for the same overload.
    support = folder.fEngine._fCallableSupport
    store = folder.fEngine._fDetailsStore
    (f,) = defs_of(folder, "m.py", "f")
    (group,) = support.FindOverloadGroups(frozenset({f}), ctx())
    before = support._GetBaseTypeVarSubstitutionDict(group.overload_list[0], ctx())
    store._fClassDetailsCache.Clear()
    after = support._GetBaseTypeVarSubstitutionDict(group.overload_list[0], ctx())
    assert after is not before
    assert after is store.GetDetails(f, ctx()).GetTypeVarSubstitionDict(f.loc, None)


def test_the_self_binding_goes_into_a_copy(folder, ctx):
    # A method whose self parameter is hinted with a bare type variable binds it to the
    # Self value; the details' own dictionary, which every later reader of the def
    # gets, stays without the binding.
    support = folder.fEngine._fCallableSupport
    (m,) = defs_of(folder, "m.py", "m", "C|0|")
    c = ctx()
    (group,) = support.FindOverloadGroups(frozenset({m}), c)
    plain = group.overload_list[0]
    self_hint = dc._CHintInfo(symrec.FullyScopedName(m.loc, "C|0|", "T"), frozenset(), False,
                              ["T"])
    self_arg = dc._CSingleOverloadArgData(srccodetools.CArgTextInfo("self", 0, type_hint="T"),
                                          self_hint)
    bound = dc._COverload(m, plain.def_unpacked, plain.pos_arg_list[1:], {}, False, False,
                          self_arg, None)
    details = folder.fEngine._fDetailsStore.GetDetails(m, c)
    own = details.GetTypeVarSubstitionDict(m.loc, None)
    got = support._GetBaseTypeVarSubstitutionDict(bound, c)
    assert got == {"T": details.GetSelfTypeVarValue()} and got is not own
    assert own == {} and details.GetTypeVarSubstitionDict(m.loc, None) is own
    again = support._GetBaseTypeVarSubstitutionDict(bound, ctx())
    assert again == got and again is not got
    md = support._ParseInvokeArgs("(1)", None, c)
    assert support.GetMatchForInvocation(bound, md, c).typevar_binding_dict == got
    assert support.SpecializeOverload(plain, {}, ctx()) is plain.def_single


@pytest.mark.parametrize("is_slice, expected", [(True, -1), (False, 0)])
def test_an_argument_of_nothing(folder, ctx, is_slice, expected):
    # A name that resolves to nothing fails a slice parameter and could fit another.
    support = folder.fEngine._fCallableSupport
    (cls,) = [s for s in folder.Resolve("m.py", "", "C") if s.IsClass()]
    hint = dc._CHintInfo(symrec.FullyScopedName(folder.Loc("m.py"), "", "C"), frozenset({cls}),
                         is_slice, None)
    param = dc._CSingleOverloadArgData(srccodetools.CArgTextInfo("a", 0, type_hint="C"), hint)
    md = support._ParseInvokeArgs("(undefined_name)", None, None)
    (arg,) = md.invoke_arg_list
    assert support._MatchSingleArg(arg, None, param, md, {}, ctx()) == expected
    assert arg in md.resolved_for_invoke_arg
