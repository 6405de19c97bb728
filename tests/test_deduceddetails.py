"""pysource.deduceddetails' details objects over hand-made details: construction and
the base operations (per-file entries, finalizing, name match through a real store's
location cache, the primary file's fallback), the per-file type-variable info
(substitution dictionaries, their memo, the enclosing scopes, specialization), and
Python overrides reached through the native tables."""
import gc
import textwrap
import weakref

import pytest

import _deduceiter_probe
import leakcheck
from pysource import deduceddetails as dd
from pysource import deduceengine, symrec
from zirkbase import location

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

TREE = {
    "stubs/builtins.pyi": "class int: ...\n",
    "stubs/typing.pyi": "",
    "lib/typing.py": "",
    "proj/m.py": "",
    "proj/m.pyi": "",
    "proj/other.py": "",
}

LOC = location.CreateFromUrl("file:///w/m.py")
Scope = symrec.Scope
SF = dd._CSingleFileTypeVarInfo


def details(name="C", loc=LOC, parent=None, store=None, primary=True, cls=dd.CDeducedDetails):
    scope = Scope(loc, name)
    single = symrec.CreateSingleResolvedForClass(scope.Unspecialized()) if primary else None
    return cls(scope, single, parent, store)


def info(names=(), subscripts=None, parent=None, loc=LOC, decl=False):
    return SF(loc, list(names), decl, parent, subscripts)


@pytest.fixture
def store(make_cache):
    cache, _ = make_cache()
    engine = deduceengine.CDeduceEngine()
    _deduceiter_probe.set_engine_member(engine, "_fLocCache", cache)
    s = dd._CDetailsStoreImpl(engine, None)
    yield s
    s.destroy()


# ---------------------------------------------------------------------------
# Construction and text form.

@pytest.mark.parametrize("name, subscripts, plain", [
    ("C", None, "C|0|"),
    ("C[int]", "[int]", "C|0|"),
    ("C.D[KT,VT]", "[KT,VT]", "C|0|.D|0|"),
    ("C[int].f", None, "C|0|.f|0|"),           # only the last part's subscripts count
    ("C|1|[int]", "[int]", "C|1|"),
    ('C["a]"]', '["a]"]', "C|0|"),              # a bracket inside a string is text
])
def test_construction_derives_names_and_subscripts(name, subscripts, plain):
    d = details(name)
    assert d.fDefinedScope == Scope(LOC, name)
    assert d.fNoSubscriptsDefinedScope == Scope(LOC, name).Unspecialized()
    assert (d.fDefinedScopeName, d.fNoSubscriptsDefinedScopeName) == (Scope(LOC, name).name, plain)
    assert d.fSubscripts == subscripts
    assert (d.fFinalized, d._fSingleFileDetailsDict, d.fParentDetails) == (0, {}, None)
    assert repr(d) == f"CDeducedDetails({Scope(LOC, name)!r}, subscripts={subscripts})"


def test_each_details_gets_its_own_per_file_dict():
    a, b = details(), details()
    assert a._fSingleFileDetailsDict is not b._fSingleFileDetailsDict


@pytest.mark.parametrize("args, error", [
    (("C", None, None, None), TypeError),
    ((None, "single", None, None), TypeError),
    ((None, None, "parent", None), TypeError),
    ((None, None, None, "store"), TypeError),
    ((None, None, None), TypeError),
    ((None, None, None, None), AttributeError),   # a None scope has no Unspecialized
])
def test_construction_refuses_bad_arguments(args, error):
    with pytest.raises(error):
        dd.CDeducedDetails(*args)


def test_construction_by_keyword_keeps_parent_and_store(store):
    parent = details("P")
    d = dd.CDeducedDetails(defined_scope=Scope(LOC, "P.C"), primary_single=None,
                           parent_details=parent, details_store=store)
    assert d.fParentDetails is parent and d._fDetailsStore is store and d.fPrimarySingle is None


# ---------------------------------------------------------------------------
# Per-file entries and finalizing.

OTHER = location.CreateFromUrl("file:///w/m.pyi")


def test_entries_by_location_fall_back_to_the_primary_file():
    d = details()
    primary, stub = info(loc=LOC), info(loc=OTHER)
    d._AddSingleFileDetails(primary)
    assert d._GetSingleFileDetails(OTHER) is primary
    d._AddSingleFileDetails(stub)
    assert d._GetSingleFileDetails(OTHER) is stub
    assert d._GetSingleFileDetails(location.CreateFromUrl("file:///w/x.py")) is primary
    assert d._fSingleFileDetailsDict == {LOC: primary, OTHER: stub}


def test_entry_lookup_without_any_entry_is_a_key_error():
    with pytest.raises(KeyError):
        details()._GetSingleFileDetails(OTHER)
    with pytest.raises(AttributeError):
        details(primary=False)._GetSingleFileDetails(OTHER)


@pytest.mark.parametrize("steps", [
    ["add", "add"],          # a second entry for one location
    ["finalize", "add"],
    ["finalize", "finalize"],
])
def test_checks_refuse_a_second_entry_and_late_changes(steps):
    d = details()
    entry = info()
    actions = {"add": lambda: d._AddSingleFileDetails(entry), "finalize": d._Finalize}
    actions[steps[0]]()
    before = (dict(d._fSingleFileDetailsDict), d.fFinalized)
    with pytest.raises(AssertionError) as err:
        actions[steps[1]]()
    assert err.value.args == ()
    assert (d._fSingleFileDetailsDict, d.fFinalized) == before


def test_without_checks_a_second_entry_replaces_the_first(fresh):
    r = fresh(textwrap.dedent("""
        from pysource import deduceddetails as dd, symrec
        from zirkbase import location
        loc = location.CreateFromUrl("file:///w/m.py")
        d = dd.CDeducedDetails(symrec.Scope(loc, "C"), None, None, None)
        first, second = (dd._CSingleFileTypeVarInfo(loc, [], 0, None) for _ in "ab")
        d._AddSingleFileDetails(first)
        d._AddSingleFileDetails(second)
        d._Finalize(); d._Finalize()
        d._AddSingleFileDetails(first)
        print(d._fSingleFileDetailsDict[loc] is first, d.fFinalized)
        """), "-O")
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True", "True"]


@pytest.mark.parametrize("entry", [None, "x", details()])
def test_adding_something_else_than_an_info_fails(entry):
    with pytest.raises((TypeError, AttributeError)):
        details()._AddSingleFileDetails(entry)


# ---------------------------------------------------------------------------
# The name match, through the store's location cache.

@pytest.mark.parametrize("where, cls_name, no_subscript_match, expected", [
    ("proj/m.py", "C|0|[int]", False, True),
    ("proj/m.py", "C|0|", False, False),
    ("proj/m.py", "C|0|", True, True),
    ("proj/m.py", "C|0|[int]", True, False),
    ("proj/m.pyi", "C|0|[int]", False, True),     # the stub shares the primary location
    ("proj/other.py", "C|0|[int]", False, False),  # another module: the name is not read
    ("proj/m.py", "C", True, False),               # no index is added
    ("proj/m.py", None, True, False),
])
def test_name_matches(store, at, where, cls_name, no_subscript_match, expected):
    d = details("C[int]", loc=at("proj/m.py"), store=store)
    assert d._NameMatches(at(where), cls_name, no_subscript_match) is expected


def test_name_match_without_a_store_fails():
    with pytest.raises(AttributeError, match="_fLocCache"):
        details()._NameMatches(LOC, "C|0|", True)


# ---------------------------------------------------------------------------
# The per-file info: substitution dictionaries.

def exprs(mapping):
    """The substitution dictionary as name -> (scope name, term text)."""
    return {k: (v.scope.name, v.name, v.type_hint) for k, v in mapping.items()}


@pytest.mark.parametrize("names, subscripts, expected", [
    (["T"], "[int]", {"T": ("", "int", False)}),
    (["K", "V"], "[str, list[int]]", {"K": ("", "str", False), "V": ("", "list[int]", False)}),
    (["K", "V"], "[str]", {"K": ("", "str", False)}),          # V has no term
    (["T"], "[int, str, bytes]", {"T": ("", "int", False)}),    # surplus terms dropped
    (["T", "U"], "[T, int]", {"U": ("", "int", False)}),        # its own name binds nothing
    (["T", "U"], "[, int]", {"U": ("", "int", False)}),         # an empty term binds nothing
    (["T"], "[]", {}),
    (["T"], "[x", {}),                                          # fewer than 3 characters
    ([], "[int]", {}),
    (["T"], None, {}),
    (["T"], '["a,b"]', {"T": ("", '"a,b"', False)}),
    (["Ts", "P"], "[tuple[int, str], [int]]",                   # every kind takes one term
     {"Ts": ("", "tuple[int, str]", False), "P": ("", "[int]", False)}),
])
def test_own_substitutions(names, subscripts, expected):
    got = info(names, subscripts).GetTypeVarSubstitionDict(None)
    assert exprs(got) == expected
    assert all(v.loc == LOC for v in got.values())


def test_own_dictionary_is_built_once_and_shared():
    sf = info(["T"], "[int]")
    first = sf.GetTypeVarSubstitionDict(None)
    assert sf.fCachedTypeVarSubstitutionDict is first
    assert sf.GetTypeVarSubstitionDict(None) is first
    assert sf.GetTypeVarSubstitionDict("[int]") is first
    assert sf.GetTypeVarSubstitionDict(subscripts=None, leaf_only=False) is first


@pytest.mark.parametrize("call", [
    lambda sf: sf.GetTypeVarSubstitionDict("[str]"),
    lambda sf: sf.GetTypeVarSubstitionDict(None, True),
    lambda sf: sf._BuildTypeVarSubstitionDict("[int]", False),
])
def test_other_dictionaries_are_not_memoized(call):
    sf = info(["T"], "[int]")
    a, b = call(sf), call(sf)
    assert a == b and a is not b
    assert sf.fCachedTypeVarSubstitutionDict is None


def test_other_subscripts_give_their_own_bindings():
    sf = info(["T"], "[int]")
    assert exprs(sf.GetTypeVarSubstitionDict("[str]")) == {"T": ("", "str", False)}


def chain():
    """Outer[T=int] holding Inner[T=str, U=bytes] (the inner info's parent is Outer)."""
    outer = details("Outer[int]")
    outer._AddSingleFileDetails(info(["T"], "[int]"))
    inner = info(["T", "U"], "[str, bytes]", parent=outer)
    return outer, inner


def test_outermost_binding_wins_unless_leaf_only():
    outer, inner = chain()
    scope_name = outer.fDefinedScopeName
    assert exprs(inner.GetTypeVarSubstitionDict(None)) == {
        "T": ("", "int", False), "U": (scope_name, "bytes", False)}
    assert exprs(inner.GetTypeVarSubstitionDict(None, leaf_only=True)) == {
        "T": (scope_name, "str", False), "U": (scope_name, "bytes", False)}


def test_terms_are_read_in_the_enclosing_scope():
    _, inner = chain()
    value = inner.GetTypeVarSubstitionDict(None, True)["U"]
    assert value.scope == Scope(LOC, "Outer[int]")


def test_unspecialized_info_gives_its_parents_entries():
    outer, _ = chain()
    plain = info(["T", "U"], None, parent=outer)
    assert exprs(plain.GetTypeVarSubstitionDict(None)) == {"T": ("", "int", False)}
    assert info(["T"]).GetTypeVarSubstitionDict(None) == {}


@pytest.mark.parametrize("name, leaf_only, expected", [
    ("U", False, True),
    ("T", False, True),
    ("T", True, True),
    ("V", False, True),     # bound by the enclosing scope only
    ("V", True, False),
    ("W", False, False),
])
def test_uses_type_var_walks_the_enclosing_scopes(name, leaf_only, expected):
    outer = details("Outer")
    outer._AddSingleFileDetails(info(["V"]))
    inner = info(["T", "U"], parent=outer)
    assert inner.UsesTypeVar(name, leaf_only) is expected
    assert inner.UsesTypeVar(name=name, leaf_only=leaf_only) is expected


def test_ordered_type_vars_are_a_copy_taken_once():
    names = ["T", "U"]
    sf = SF(LOC, names, True, None)
    names.append("V")
    assert sf.GetOrderedTypeVars() == ["T", "U"] and sf.GetOrderedTypeVars() is sf.fOrderedTypeVars
    assert SF(LOC, iter(("A", "B")), 0, None).fOrderedTypeVars == ["A", "B"]
    assert (sf.fHasDeclTypeParams, sf.fSubscripts, sf.fLoc) == (1, None, LOC)


def test_specialize_once_only():
    outer = details("Outer")
    sf = info(["T"], None, parent=outer, decl=True)
    special = sf.Specialize("[int]")
    assert (special.fLoc, special.fOrderedTypeVars, special.fHasDeclTypeParams,
            special.fParentDetails, special.fSubscripts) == (LOC, ["T"], 1, outer, "[int]")
    assert special.fOrderedTypeVars is not sf.fOrderedTypeVars
    assert special.fCachedTypeVarSubstitutionDict is None
    with pytest.raises(ValueError, match="Cannot specialize single file details for a "
                                         "specialized type: <pysource.deduceddetails."):
        special.Specialize("[str]")
    assert sf.fSubscripts is None and sf.Specialize(None).fSubscripts is None


@pytest.mark.parametrize("call", [
    lambda: SF(LOC, [], 0, None, 1),
    lambda: SF(LOC, [], 0, "parent"),
    lambda: SF(LOC, 5, 0, None),
    lambda: SF(LOC, [], 0),
    lambda: info(["T"]).GetTypeVarSubstitionDict(b"[int]"),
    lambda: info(["T"])._BuildTypeVarSubstitionDict("[int]"),
    lambda: info(["T"]).UsesTypeVar(1),
    lambda: info(["T"]).Specialize(1),
])
def test_info_refuses_bad_arguments(call):
    with pytest.raises(TypeError):
        call()


def test_info_cannot_be_subclassed():
    with pytest.raises(TypeError):
        type("Sub", (SF,), {})


# ---------------------------------------------------------------------------
# The details' type-variable queries forward to the per-file info of a location.

def test_queries_forward_to_the_info_of_the_location():
    d = details("C[int]")
    own, stub = info(["T"], "[int]"), info(["S"], "[str]", loc=OTHER)
    d._AddSingleFileDetails(own)
    d._AddSingleFileDetails(stub)
    assert d.GetOrderedTypeVars(OTHER) is stub.fOrderedTypeVars
    assert d.GetOrderedTypeVars(location.CreateFromUrl("file:///w/x.py")) == ["T"]
    assert d.GetTypeVarSubstitionDict(LOC, None) is own.GetTypeVarSubstitionDict(None)
    assert exprs(d.GetTypeVarSubstitionDict(OTHER, None, leaf_only=True)) == {
        "S": ("", "str", False)}
    assert d.UsesTypeVar("S", OTHER) and not d.UsesTypeVar("S", LOC, True)


# ---------------------------------------------------------------------------
# Python overrides, reached through the native tables.

class Redirect(dd.CDeducedDetails):
    """Answers every per-file look-up with a fixed answer."""
    answer = None

    def _GetSingleFileDetails(self, loc):
        return self.answer


def test_an_override_of_the_entry_lookup_is_reached_natively():
    d = details(cls=Redirect)
    d.answer = info(["X"], "[int]")
    assert d.GetOrderedTypeVars(LOC) == ["X"]
    assert d.UsesTypeVar("X", LOC)
    inner = info(["T"], parent=d)
    assert inner.UsesTypeVar("X") and not inner.UsesTypeVar("X", True)
    assert exprs(inner.GetTypeVarSubstitionDict(None)) == {"X": ("", "int", False)}


@pytest.mark.parametrize("answer, error", [(None, AttributeError), ("info", TypeError),
                                           (1, TypeError)])
def test_a_wrong_override_answer_is_an_error(answer, error):
    d = details(cls=Redirect)
    d.answer = answer
    with pytest.raises(error):
        d.GetOrderedTypeVars(LOC)


class Parent(dd.CDeducedDetails):
    def GetTypeVarSubstitionDict(self, loc, subscripts, leaf_only=False):
        return self.given

    def UsesTypeVar(self, name, loc, leaf_only=False):
        return name == "P"


@pytest.mark.parametrize("given, ok", [({"P": "x"}, True), (None, False), ([], False)])
def test_parent_overrides_answer_the_info(given, ok):
    parent = details(cls=Parent)
    parent.given = given
    inner = info(["T"], "[int]", parent=parent)
    assert inner.UsesTypeVar("P") and not inner.UsesTypeVar("Q")
    if ok:
        assert inner.GetTypeVarSubstitionDict(None)["P"] == "x"
    else:
        with pytest.raises(TypeError):
            inner.GetTypeVarSubstitionDict(None)


# ---------------------------------------------------------------------------
# Cycles: a details and its per-file info refer to each other through the parent.

class Tracked(dd.CDeducedDetails):
    pass


def test_a_details_that_encloses_itself_fails_cleanly():
    d = details()
    d._AddSingleFileDetails(info(["T"], "[int]", parent=d))
    with pytest.raises(RecursionError):
        d.GetTypeVarSubstitionDict(LOC, None)
    with pytest.raises(RecursionError):
        d.UsesTypeVar("X", LOC)


def test_details_cycles_are_collected():
    def workload():
        d = details(cls=Tracked)
        d._AddSingleFileDetails(info(["T"], "[int]", parent=d))
        assert d.UsesTypeVar("T", LOC)
        return weakref.ref(d)

    ref = workload()
    gc.collect()
    assert ref() is None
    if leakcheck.counts_references(dd):
        assert leakcheck.reference_growth(workload, 200) < 100
    else:
        assert leakcheck.memory_growth(workload, 200) < 20000


# ---------------------------------------------------------------------------
# Specializing scope names and singles (the store's location cache tells files of
# one module apart from others).

@pytest.fixture
def cls_at(store, at):
    """Details of a class of proj/m.py made by the real store, by scope name."""
    def make(name, parent=None, cls=dd.CDeducedDetails):
        return details(name, loc=at("proj/m.py"), parent=parent, store=store, cls=cls)
    return make


@pytest.mark.parametrize("defined, where, scope_name, subscripts, default, expected", [
    ("C", "proj/m.py", "", "[int]", "dflt", "dflt"),
    ("C", "proj/m.py", "", None, None, None),
    ("C", "proj/m.py", "C|0|.f|0|", "[int]", None, "C|0|[int].f|0|"),
    ("C", "proj/m.pyi", "C|0|.f|0|.g|0|", "[int]", None, "C|0|[int].f|0|.g|0|"),
    ("C", "proj/other.py", "C|0|.f|0|", "[int]", "dflt", "dflt"),   # another module
    ("C", "proj/m.py", "C|1|.f|0|", "[int]", "dflt", "dflt"),       # another index
    ("C", "proj/m.py", "D|0|.f|0|", "[int]", None, None),
    ("C[int]", "proj/m.py", "C|0|[str].f|0|", None, None, "C|0|[int].f|0|"),
    ("C[int]", "proj/m.py", "C|0|.f|0|", "[int]", None, "C|0|[int].f|0|"),
    ("C[int]", "proj/m.py", "C|0|.f|0|", "[str]", "dflt", "dflt"),  # other subscripts
    ("M.C", "proj/m.py", "C|0|.f|0|", "[int]", "dflt", "dflt"),     # fewer leading parts
    ("M.C", "proj/m.py", "M|0|", "[int]", "dflt", "dflt"),
    ("M.C", "proj/m.py", "M|0|.C|0|", "[int]", None, "M|0|.C|0|[int]"),
    ("C", "proj/m.py", "C|0|.f|0|", None, "dflt", "C|0|.f|0|"),     # nothing to add
])
def test_specialize_scope_name(cls_at, at, defined, where, scope_name, subscripts, default,
                               expected):
    d = cls_at(defined)
    assert d._SpecializeScopeName(at(where), scope_name, subscripts, default) == expected
    assert d._SpecializeScopeName(at(where), scope_name, subscripts=subscripts,
                                  default=default) == expected


def test_specialize_scope_name_asks_the_enclosing_scope(cls_at, at):
    outer = cls_at("Outer[int]")
    inner = cls_at("Outer.f", parent=outer)
    assert inner._SpecializeScopeName(at("proj/m.py"), "Outer|0|.g|0|") == "Outer|0|[int].g|0|"
    assert inner._SpecializeScopeName(at("proj/other.py"), "Outer|0|.g|0|", None, "x") == "x"


@pytest.mark.parametrize("args", [(LOC, None), (LOC, 1), (LOC, "C", 1), (LOC, "C", None, b"d")])
def test_specialize_scope_name_refuses_non_text(args):
    with pytest.raises(TypeError):
        details()._SpecializeScopeName(*args)


def make_single(at, ibytes, scope_name, conditional=None):
    scope = Scope(at("proj/m.py"), scope_name)
    return symrec.SingleResolvedInfoWithScope(ibytes, scope, conditional)


# Scanned info bytes carry indexed names.
@pytest.mark.parametrize("ibytes, scope_name, subscripts, want_ibytes, want_scope", [
    (b":dC|0|.f|0|(x)", "C", "[int]", b":dC|0|[int].f|0|(x)", "C|0|[int]"),
    (b":mC|0|.f|0|(self, y=g(1))", "C", "[int]", b":mC|0|[int].f|0|(self, y=g(1))",
     "C|0|[int]"),
    (b":dC|0|.f|0|", "C", "[int]", b":dC|0|[int].f|0|", "C|0|[int]"),   # no "(": all a name
    (b":cC|0|.D|0|", "C", "[int]", b":cC|0|[int].D|0|", "C|0|[int]"),
    (b":dC|0|.f|0|(a=[x(1)])", "C", "[int]", b":dC|0|[int].f|0|(a=[x(1)])", "C|0|[int]"),
    (b":UC|0|.f|0|(self)", "C", "[int]", b":UC|0|[int].f|0|(self)", "C|0|[int]"),
    (b":iC", "C", "[int]", b":iC", "C|0|[int]"),                    # only the scope name
    (b":dg|0|(x)", "", "[int]", b":dg|0|(x)", ""),                   # outside the class
    (b":EA[T]=list[T]", "C", "[int]", b":EA[int][T]=list[T]", "C|0|[int]"),
    (b":EA=int", "C", "[int]", b":EA[int]=int", "C|0|[int]"),       # no declared parameters
])
def test_specialize_with_given_subscripts(cls_at, at, ibytes, scope_name, subscripts,
                                          want_ibytes, want_scope):
    single = make_single(at, ibytes, scope_name, b"(cond)")
    got = cls_at("C")._SpecializeWithGivenSubscripts(single, subscripts)
    assert (got.ibytes, got.scope_name, got.loc) == (want_ibytes, want_scope, single.loc)
    assert got.conditional == b"(cond)" and got.kind == single.kind


def test_specialize_single_with_own_subscripts(cls_at, at):
    method = make_single(at, b":mC|0|.f|0|(self)", "C")
    assert cls_at("C").SpecializeSingle(method) is method       # nothing to specialize
    special = cls_at("C[int]")
    other = make_single(at, b":aC|0|.x", "C")                  # a kind never specialized
    assert special.SpecializeSingle(other) is other
    func = special.SpecializeSingle(make_single(at, b":dC|0|.f|0|(x)", "C"))
    assert (func.ibytes, func.scope_name) == (b":dC|0|[int].f|0|(x)", "C|0|[int]")


@pytest.mark.parametrize("call", [
    lambda d: d.SpecializeSingle("single"),
    lambda d: d._SpecializeWithGivenSubscripts("single", "[int]"),
    lambda d: d._SpecializeWithGivenSubscripts(d.fPrimarySingle, 1),
    lambda d: d.Specialize(1, None),
])
def test_specialization_refuses_bad_arguments(cls_at, call):
    with pytest.raises(TypeError):
        call(cls_at("C"))


def test_specialize_primary_single(cls_at):
    d = cls_at("C")
    got = d.Specialize("[int]", None)
    assert (got.ibytes, got.scope_name) == (b":cC|0|[int]", "")
    assert d.Specialize(None, None).ibytes == d.fPrimarySingle.ibytes


# ---------------------------------------------------------------------------
# Class details: flags, base lists, the class match.

def cls(name="C", loc=LOC, store=None, parent=None):
    return details(name, loc=loc, store=store, parent=parent, cls=dd.CClassDetails)


def with_bases(d, resolved=True, subscriptable=False):
    d._SetGenericFlags(False, subscriptable)
    if not resolved:
        d._SetImmediateBaseClassList([("X", None)])
    return d


def test_class_construction():
    d = dd.CClassDetails(Scope(LOC, "C"), None, "parent as it comes", None)
    assert (d.fIsTypingGenericName, d.fIsSubscriptable, d.fAllBasesResolved) == (0, 0, 1)
    assert (d.fImmediateBaseList, d.fAllBaseDetailsList) == ([], [])
    assert d.fParentDetails == "parent as it comes" and d.fNoSubscriptsDefinedScopeName == "C|0|"
    with pytest.raises(TypeError):
        dd.CClassDetails("C", None, None, None)


@pytest.mark.parametrize("bases, resolved, subscriptable", [
    ([], True, False),
    ([("B", None)], False, False),
    ([("B", "resolved")], True, False),
    ([("B", "unresolved")], False, False),
    ([("B", "subscriptable")], True, True),
    ([("B", "callable")], True, False),
    ([("B", "callable"), ("C", None), ("D", "subscriptable")], False, True),
])
def test_immediate_bases_lower_resolution_and_raise_subscripts(bases, resolved, subscriptable):
    kinds = {"resolved": lambda: cls("B"), "unresolved": lambda: with_bases(cls("B"), False),
             "subscriptable": lambda: with_bases(cls("B"), True, True),
             "callable": lambda: dd.CCallableDetails.__new__(dd.CCallableDetails)}
    entries = [(n, kinds[k]() if k else None) for n, k in bases]
    d = cls()
    d._SetImmediateBaseClassList(entries)
    assert d.fImmediateBaseList is entries
    assert (bool(d.fAllBasesResolved), bool(d.fIsSubscriptable)) == (resolved, subscriptable)


def test_generic_flags_overwrite_and_bases_only_raise():
    d = cls()
    d._SetGenericFlags(1, 0)
    d._SetImmediateBaseClassList([("B", with_bases(cls("B"), True, True))])
    assert (d.fIsTypingGenericName, d.fIsSubscriptable) == (1, 1)
    d._SetImmediateBaseClassList([("B", cls("B"))])
    assert d.fIsSubscriptable == 1
    d._SetGenericFlags(0, 0)
    assert (d.fIsTypingGenericName, d.fIsSubscriptable) == (0, 0)


@pytest.mark.parametrize("entries", [[("B", "not details")], [("B", details("B"))],
                                     [("B", cls("B")), ("C", 1)]])
def test_ill_typed_base_lists_are_refused_before_anything_is_stored(entries):
    d = cls()
    with pytest.raises(AssertionError, match=r"^self=CClassDetails\(.* immediate_base_list=\["):
        d._SetImmediateBaseClassList(entries)
    assert d.fImmediateBaseList == []


@pytest.mark.parametrize("entries, error", [(None, TypeError), ([("B",)], ValueError),
                                            ([("A", None, None)], ValueError), ((), TypeError)])
def test_base_lists_of_the_wrong_shape(entries, error):
    with pytest.raises((error, AssertionError)):
        cls()._SetImmediateBaseClassList(entries)


def test_without_checks_an_ill_typed_base_list_is_stored_first(fresh):
    r = fresh(textwrap.dedent("""
        from pysource import deduceddetails as dd, symrec
        from zirkbase import location
        loc = location.CreateFromUrl("file:///w/m.py")
        d = dd.CClassDetails(symrec.Scope(loc, "C"), None, None, None)
        entries = [("A", None), ("B", "text")]
        try:
            d._SetImmediateBaseClassList(entries)
        except TypeError:
            print(d.fImmediateBaseList is entries, d.fAllBasesResolved)
        """), "-O")
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True", "False"]


def test_all_bases_list_is_stored_as_given():
    d = cls()
    given = ["anything", None]
    d._SetAllBaseDetailsList(given)
    assert d.fAllBaseDetailsList is given
    d._SetAllBaseDetailsList(None)
    assert d.fAllBaseDetailsList is None


@pytest.fixture
def hierarchy(store, at):
    """D[int](B1, f, B2[str]) of proj/m.py, each made by the real store."""
    loc = at("proj/m.py")
    b1, b2 = cls("B1", loc, store), cls("B2[str]", loc, store)
    func = dd.CCallableDetails.__new__(dd.CCallableDetails)
    d = cls("D[int]", loc, store)
    d._SetAllBaseDetailsList([b1, func, None, b2])
    return d, b1, b2


@pytest.mark.parametrize("spec, no_subscript_match, expand, found", [
    ({"D[int]"}, False, True, "D"),
    ({"D[int]"}, True, True, None),
    ({"D"}, True, True, "D"),
    ({"D", "B1"}, True, True, "D"),             # the class before its bases
    ({"B2", "B1"}, True, True, "B1"),           # bases in list order
    ({"B2"}, True, True, "B2"),
    ({"B2"}, False, True, None),
    ({"B2[str]"}, False, True, "B2"),
    (set(), True, True, None),
    ("B1", True, False, "B1"),                  # a single scope
    ({"stub:D"}, True, True, "D"),              # widened to the primary file
    ({"stub:D"}, True, False, None),            # a set only when asked
    ("stub:D", True, False, "D"),               # a single scope always
    ({"other:D"}, True, True, None),
])
def test_find_matching_class_details(hierarchy, at, spec, no_subscript_match, expand, found):
    d, b1, b2 = hierarchy
    files = {"stub": "proj/m.pyi", "other": "proj/other.py"}

    def scope(text):
        where, _, name = text.rpartition(":")
        return Scope(at(files.get(where, "proj/m.py")), name)

    given = {scope(t) for t in spec} if isinstance(spec, set) else scope(spec)
    before = set(given) if isinstance(given, set) else None
    got = d.FindMatchingClassDetails(given, no_subscript_match, expand)
    assert got is {"D": d, "B1": b1, "B2": b2, None: None}[found]
    if before is not None:
        assert given == before


@pytest.mark.parametrize("spec, error", [
    (type("SubSet", (set,), {})(), "set"), (None, "CScope"), ({"C"}, "CScope")])
def test_find_matching_refuses_other_specs(spec, error):
    with pytest.raises(TypeError, match=error):
        cls().FindMatchingClassDetails(spec, True, False)


def test_widening_needs_a_location_cache():
    assert cls().FindMatchingClassDetails(set(), True, False) is None
    with pytest.raises(AttributeError, match="_fLocCache"):
        cls().FindMatchingClassDetails(Scope(LOC, "C"), True)


def test_methods_specialize_in_the_class_of_the_hierarchy_that_defines_them(hierarchy, at):
    d, _, _ = hierarchy
    loc = at("proj/m.py")

    def method(cls_name):
        return symrec.SingleResolvedInfoWithScope(
            f":m{cls_name}|0|.f|0|(self)".encode(), Scope(loc, cls_name))

    own, in_base, in_b1, elsewhere = (method(n) for n in ("D", "B2", "B1", "E"))
    assert d.SpecializeSingle(own).ibytes == b":mD|0|[int].f|0|(self)"
    assert d.SpecializeSingle(in_base).ibytes == b":mB2|0|[str].f|0|(self)"
    assert d.SpecializeSingle(in_b1) is in_b1              # B1 has no subscripts
    assert d.SpecializeSingle(elsewhere) is elsewhere


def test_only_subscriptable_classes_specialize(cls_at):
    d = cls_at("C", cls=dd.CClassDetails)
    assert d.Specialize("[int]", None) is None
    d._SetGenericFlags(False, True)
    assert d.Specialize("[int]", None).ibytes == b":cC|0|[int]"


def test_bases_specialize_names_inside_them(hierarchy, at):
    d, b1, b2 = hierarchy
    d._SetAllBaseDetailsList([b1, b2])
    loc = at("proj/m.py")
    assert d._SpecializeScopeName(loc, "B2|0|.g|0|") == "B2|0|[str].g|0|"
    assert d._SpecializeScopeName(loc, "B2|0|.g|0|", "[bytes]", "x") == "x"
    assert d._SpecializeScopeName(at("proj/other.py"), "B2|0|.g|0|", None, "x") == "x"


# ---------------------------------------------------------------------------
# Special forms: a Literal form's values, bools apart.

def form(values=None, name="Literal", types=None):
    d = dd.CSpecialFormDetails(Scope(LOC, name), None, None, None)
    if values is not None:
        d._SetConstValuesAndTypes(list(values), types)
    return d


@pytest.mark.parametrize("name, bare", [("Literal", "Literal"), ("typing.Literal[1]", "Literal"),
                                        ("Union|2|", "Union")])
def test_special_form_construction(name, bare):
    d = form(name=name)
    assert d.fSpecialFormName == bare and type(d.fSpecialFormName) is str
    assert (d.fBoolConstValues, d.fNonBoolConstValues, d.fTypeOfDetailsList,
            d.fSubscriptDetailList) == (None,) * 4
    assert (d.fIsSubscriptable, d.fAllBasesResolved) == (0, 1)


@pytest.mark.parametrize("values, bools, others", [
    ([1, 2], None, frozenset({1, 2})),
    ([True], frozenset({True}), None),
    ([True, 1, False, 0], frozenset({True, False}), frozenset({1, 0})),
    ([], None, None),
    (["a", b"a", 1.0, 1], None, frozenset({"a", b"a", 1})),
])
def test_literal_values_split_by_exact_bool(values, bools, others):
    types = [cls("int")]
    d = form(values, types=types)
    assert (d.fBoolConstValues, d.fNonBoolConstValues) == (bools, others)
    assert d.fTypeOfDetailsList is types


@pytest.mark.parametrize("values, probe, expected", [
    ([1], True, False), ([True], 1, False), ([0, False], 0, True), ([0, False], False, True),
    ([1], 1.0, True), (["a"], b"a", False), ([], 1, False), ([None], None, True),
])
def test_contains_literal_value(values, probe, expected):
    assert form(values).ContainsLiteralValue(probe) is expected


def test_unhashable_value_fails_only_where_there_are_values():
    assert form([True]).ContainsLiteralValue([]) is False
    with pytest.raises(TypeError):
        form([1]).ContainsLiteralValue([])


@pytest.mark.parametrize("mine, other, expected", [
    ([1, 2], form([2, 3]), True),
    ([1], form([True]), False),
    ([True, 2], form([True]), True),
    ([1], form(name="Union"), False),
    ([1], cls(), False),
    ([1], None, False),
    ([], form([1]), False),
])
def test_literal_forms_sharing_a_value(mine, other, expected):
    assert form(mine).ContainsLiteralValueFromTypeOfValue(other) is expected


def test_all_const_values_bools_first():
    assert form([1, True]).GetAllConstValues() == [True, 1]
    values = form([1]).GetAllConstValues()
    assert values == [1] and values is not form([1]).GetAllConstValues()
    assert form(name="Union").GetAllConstValues() == []


@pytest.mark.parametrize("setup", [
    lambda d: None,
    lambda d: d._Finalize(),
])
@pytest.mark.parametrize("name", ["Literal", "Union"])
def test_values_only_for_an_unfinalized_literal(setup, name):
    d = form(name=name)
    setup(d)
    if name == "Literal" and not d.fFinalized:
        d._SetConstValuesAndTypes([1], None)
        assert d.fNonBoolConstValues == {1}
    else:
        with pytest.raises(AssertionError):
            d._SetConstValuesAndTypes([1], None)
        assert d.fNonBoolConstValues is None


@pytest.mark.parametrize("args", [(None, None), ((1,), None), ([1], (2,))])
def test_values_refuse_other_containers(args):
    with pytest.raises(TypeError):
        form()._SetConstValuesAndTypes(*args)


class CountingForm(dd.CSpecialFormDetails):
    def ContainsLiteralValue(self, value):
        return "yes"


def test_special_form_overrides_answer_by_truth():
    d = CountingForm(Scope(LOC, "Literal"), None, None, None)
    assert d.ContainsLiteralValue(3) == "yes"
    assert dd.CSpecialFormDetails.ContainsLiteralValueFromTypeOfValue(d, form([3])) is False


# ---------------------------------------------------------------------------
# Details of defs: the implicit Self type variable, method kinds, hinted indexes.

SELF = symrec.kSelfTypeVarName


def callable_details(name="C.f", parent=None, store=None, loc=LOC):
    return details(name, loc=loc, parent=parent, store=store, cls=dd.CCallableDetails)


def test_def_details_construction():
    d = callable_details()
    assert (d.fUsesSelfTypeVar, d.fMethodFlags, d.fHintedArgIndexes) == (False, 0, None)
    w = dd.CDetailsWithSelfVar(Scope(LOC, "C.f"), None, None, None)
    assert (w.fUsesSelfTypeVar, w.fMethodFlags) == (False, 0)
    with pytest.raises(TypeError):
        dd.CCallableDetails(Scope(LOC, "C.f"), None, "parent", None)


@pytest.mark.parametrize("lists, uses", [
    ([[SELF, "T"]], True),
    ([["T", SELF]], False),         # first position only
    ([[]], False),
    ([["T"], [SELF]], True),        # one defining file suffices
    ([[SELF], ["T"]], True),
])
def test_self_type_var_found_in_first_position(lists, uses):
    d = callable_details()
    for i, names in enumerate(lists):
        d._AddSingleFileDetails(info(names, loc=location.CreateFromUrl(f"file:///w/m{i}.py")))
    assert d.fUsesSelfTypeVar is uses and d.UsesSelfTypeVar() is uses


def test_self_detection_refuses_none():
    with pytest.raises(TypeError):
        callable_details()._AddSingleFileDetails(None)


def test_self_detection_runs_before_the_base_checks():
    d = callable_details()
    d._AddSingleFileDetails(info(["T"]))
    with pytest.raises(AssertionError):
        d._AddSingleFileDetails(info([SELF]))
    assert d.fUsesSelfTypeVar


@pytest.fixture
def engine_folder(scanned):
    return scanned({"m.py": "class C:\n    def f(self): pass\n"})


def method_in_class(folder, flags=0, subscripts=None, parent_name="C"):
    store = folder.fEngine._fDetailsStore
    loc = folder.Loc("m.py")
    parent = details(parent_name, loc=loc, store=store, cls=dd.CClassDetails)
    parent._AddSingleFileDetails(info([], loc=loc))
    d = callable_details(f"{parent_name}.f", parent=parent, store=store, loc=loc)
    d._AddSingleFileDetails(info([SELF], subscripts, parent=parent, loc=loc))
    d._SetMethodFlags(flags)
    return d, parent


@pytest.mark.parametrize("flags, hint", [
    (dd.kIsMethodFlag, "C"),
    (dd.kIsMethodFlag | dd.kIsClassMethodFlag, symrec.kTypingModuleSymbolDotStr + "Type[C]"),
])
def test_self_defaults_to_the_enclosing_class(engine_folder, flags, hint):
    d, parent = method_in_class(engine_folder, flags)
    value = d.GetSelfTypeVarValue()
    # Read in the class, the class is named from the module's top level.
    text = "(" + symrec.PrefixWithLocationAndScope(hint.encode(), None, "").decode() + ")"
    assert (value.name, value.scope, value.type_hint) == (
        text, Scope(engine_folder.Loc("m.py"), "C"), False)
    assert d.GetDefaultSelfTypeVarValue() == value
    assert d.GetSelfTypeVarValue(nondefault_only=True) is None


@pytest.mark.parametrize("parent_scope, primary_class, other_loc", [
    ("C", "C", False),
    ("C[int]", "C", False),         # the parent's unspecialized scope is the class's
    ("E", "C", False),              # the primary record decides, not the parent's scope
    ("C", "C", True),               # nor a scope of the same name in another file
])
def test_self_names_the_class_of_the_parents_primary_record(engine_folder, parent_scope,
                                                            primary_class, other_loc):
    store = engine_folder.fEngine._fDetailsStore
    loc = engine_folder.Loc("m.py")
    scope_loc = location.CreateFromUrl("file:///work/other.py") if other_loc else loc
    primary = symrec.CreateSingleResolvedForClass(Scope(loc, primary_class))
    parent = dd.CClassDetails(Scope(scope_loc, parent_scope), primary, None, store)
    parent._AddSingleFileDetails(info([], loc=loc))
    d = callable_details(f"{primary_class}.f", parent=parent, store=store, loc=loc)
    d._AddSingleFileDetails(info([SELF], parent=parent, loc=loc))
    d._SetMethodFlags(dd.kIsMethodFlag)
    value = d.GetDefaultSelfTypeVarValue()
    text = "(" + symrec.PrefixWithLocationAndScope(primary_class.encode(), None, "").decode() + ")"
    assert (value.name, value.scope) == (text, Scope(loc, primary_class))


def test_self_bound_by_subscripts(engine_folder):
    d, _ = method_in_class(engine_folder, dd.kIsMethodFlag, "[D]")
    value = d.GetSelfTypeVarValue(True)
    assert (value.name, value.scope.name) == ("D", "C|0|")


def test_functions_and_orphans_have_no_self_value(engine_folder):
    plain = callable_details("f")
    plain._AddSingleFileDetails(info(["T"]))
    assert plain.GetSelfTypeVarValue() is None and plain.GetDefaultSelfTypeVarValue() is None
    orphan = callable_details("f")
    orphan._AddSingleFileDetails(info([SELF]))
    assert orphan.GetDefaultSelfTypeVarValue() is None
    assert orphan.GetSelfTypeVarValue() is None


class NoSelf(dd.CCallableDetails):
    def UsesSelfTypeVar(self):
        return False


def test_default_self_honours_an_override(engine_folder):
    d = NoSelf(Scope(LOC, "C.f"), None, None, None)
    d._AddSingleFileDetails(info([SELF]))
    assert d.GetDefaultSelfTypeVarValue() is None


class BadBinding(dd.CCallableDetails):
    def GetTypeVarSubstitionDict(self, loc, subscripts, leaf_only=False):
        return {SELF: "not a name"}


def test_self_bound_to_something_else_is_a_type_error():
    d = details("C.f", cls=BadBinding)
    d._AddSingleFileDetails(info([SELF]))
    with pytest.raises(TypeError):
        d.GetSelfTypeVarValue()


def test_method_flags_replace():
    d = callable_details()
    d._SetMethodFlags(3)
    d._SetMethodFlags(4)
    assert d.fMethodFlags == 4
    with pytest.raises(TypeError):
        d._SetMethodFlags("4")


HINTS = {
    "m.py": (
        "class C:\n"
        "    def m(self, x: int, y, *args: int, **kw: str): pass\n"
        "    def s(self: 'C'): pass\n"
        "def f(a, b: int): pass\n"
        "def g(a, b): pass\n"
        "def k(*, a: int): pass\n"
        "def p(a: int, /, b: str): pass\n"
    ),
    "m.pyi": "def f(a: int, b): ...\n",
}


@pytest.fixture
def hint_folder(scanned):
    return scanned(HINTS)


def def_singles(folder, scope, name):
    dotted = scope + name if name.startswith(".") else name
    return [s for s in folder.DefinedRecords("m.py", dotted)]


@pytest.mark.parametrize("scope, name, expected", [
    ("C", ".m", {1}),
    ("C", ".s", {0}),
    ("", "f", {0, 1}),          # a hint in either defining file counts
    ("", "g", None),
    ("", "k", None),            # keyword-only: no positional index
    ("", "p", {0, 1}),
])
def test_hinted_arg_indexes(hint_folder, scope, name, expected):
    singles = def_singles(hint_folder, scope, name)
    assert singles
    d = callable_details(store=hint_folder.fEngine._fDetailsStore)
    d._ComputeHintedArgIndexes(singles)
    assert d.GetHintedArgIndexes() == (frozenset(expected) if expected else None)


def test_hinted_indexes_keep_what_was_set(hint_folder):
    d = callable_details(store=hint_folder.fEngine._fDetailsStore)
    d._ComputeHintedArgIndexes([])
    assert d.fHintedArgIndexes is None
    d._SetHintedArgIndexes(frozenset({2}))
    d._ComputeHintedArgIndexes(def_singles(hint_folder, "", "g"))
    assert d.fHintedArgIndexes == {2}
    for bad in ({2}, [2]):
        with pytest.raises(TypeError):
            d._SetHintedArgIndexes(bad)


def test_hinted_indexes_need_a_call_support():
    d = callable_details()
    d._ComputeHintedArgIndexes([])          # nothing to unpack, nothing asked
    with pytest.raises(AttributeError):
        d._ComputeHintedArgIndexes([symrec.SingleResolvedInfoWithScope(b":df(a)", Scope(LOC, ""))])


# ---------------------------------------------------------------------------
# Pseudo-scope records of type aliases and def lines, over scanned PEP 695 sources.

PEP695 = {
    "g.py": (
        "class G[T, *Ts, **P]:\n"
        "    def m[U: int = str](self): pass\n"
        "class Plain:\n"
        "    pass\n"
        "def f[V](x): pass\n"
        "type A[K, V2] = dict[K, V2]\n"
        "type B = int\n"
    ),
}


@pytest.fixture
def pep695(scanned):
    return scanned(PEP695)


def one(folder, scope, name):
    (single,) = folder.Resolve("g.py", scope, name)
    return single


def def_line(folder, scope_name, name, parent_scope=""):
    store = folder.fEngine._fDetailsStore
    holder = Scope(folder.Loc("g.py"), parent_scope)
    single = one(folder, parent_scope, ("." if parent_scope else "") + name)
    return dd.CDefLineDetails(holder.ChildDefLineScope(scope_name), single, None, store)


def entries(rec):
    return sorted(rec.type_equivs or {})


@pytest.mark.parametrize("parent_scope, name, expected", [
    ("", "G", ["P", "T", "Ts"]),
    ("G", "m", ["U"]),
    ("", "f", ["V"]),
    ("", "Plain", []),
])
def test_def_line_record_names_the_declared_type_parameters(pep695, parent_scope, name,
                                                            expected):
    d = def_line(pep695, name, name, parent_scope)
    ctx = pep695.fEngine.NewContext()
    try:
        rec = d.GetDefLineScopeRec(ctx)
        assert d.GetDefLineScopeRec(None) is rec and d._fDefLineScopeRec is rec
    finally:
        ctx.Done()
    assert entries(rec) == expected
    assert rec.scope_ibytes == d.fPrimarySingle.ibytes
    assert rec.key.for_scope == d.fDefinedScope.Unspecialized()
    assert rec.specialized_cls_name is None


def alias(folder, name, definition):
    store = folder.fEngine._fDetailsStore
    top = Scope(folder.Loc("g.py"), "")
    single = one(folder, "", name)
    return dd.CTypeAliasDetails(symrec.FullyScopedName(folder.Loc("g.py"), "", name, False),
                                top.ChildTypeAliasScope(name), single, None, definition, store)


@pytest.mark.parametrize("name, expected", [("A", ["K", "V2"]), ("B", [])])
def test_type_alias_record_names_its_parameters(pep695, name, expected):
    d = alias(pep695, name, "dict[K, V2]")
    assert d.fDefinition == "dict[K, V2]" and d.fScopedNameDefined.name == name
    rec = d.GetTypeAliasScopeRec(None)
    assert d.GetTypeAliasScopeRec(None) is rec
    assert entries(rec) == expected


def test_pseudo_scope_without_enclosing_facts_builds_nothing(pep695):
    store = pep695.fEngine._fDetailsStore
    nowhere = Scope(location.CreateFromUrl("file:///nowhere/x.py"), "")
    single = one(pep695, "", "G")
    d = dd.CDefLineDetails(nowhere.ChildDefLineScope("G"), single, None, store)
    assert d.GetDefLineScopeRec(None) is None and d._fDefLineScopeRec is None
    top = dd.CDefLineDetails(Scope(LOC, ""), single, None, store)
    assert top.GetDefLineScopeRec(None) is None


@pytest.mark.parametrize("call", [
    lambda: dd.CTypeAliasDetails(None, None, None, None, 1, None),
    lambda: dd.CTypeAliasDetails("A", None, None, None, None, None),
    lambda: dd.CTypeAliasDetails(None, None, None, None, None),
    lambda: dd.CDefLineDetails(None, None, None, "store"),
])
def test_pseudo_scope_details_refuse_bad_arguments(call):
    with pytest.raises(TypeError):
        call()
