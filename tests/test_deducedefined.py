"""The is-defined support through its C-level table: the per-kind filters, one step
of the loop flag by flag, the decision rules, the whole test over info bytes mixing a
source file's entries with a stub's, and the class-variable hint test."""
import pytest

import _deduceiter_probe as iterprobe
import _isdefined_probe as probe
import leakcheck
from deduceengine_support import make_engine  # noqa: F401
from pysource import deducedefined, deduceiterators, scoperec, symrec
from zirkbase import location

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

PY = location.CreateFromPath("/proj/m.py")
STUB = location.CreateFromPath("/proj/m.pyi")
OTHER_STUB = location.CreateFromPath("/proj/other.pyi")
OTHER_PY = location.CreateFromPath("/proj/other.py")

FIELDS = ("set_seen", "set_seen_in_pyi", "hint_set_seen", "hint_set_seen_in_pyi",
          "nonlocal_seen", "import_seen", "import_as_seen", "last_was_set_in_pyi",
          "pyi_file_only", "arg_seen")
OPTIONS = ("include_used", "local_only", "pyi_only", "include_names", "include_type_params")


def loop(*names):
    return tuple(int(f in names) for f in FIELDS)


def flags(*names):
    return tuple(int(o in names) for o in OPTIONS)


def record(scope):
    return scoperec.CScopeRec(scoperec.CScopeRecKey(scope, ":x", scope), b"", 2.0, False)


def at(loc, entry):
    """`entry` placed at `loc` by a location prefix."""
    return b":u" + symrec.EncodeUrl(loc.fUrl) + b" " + entry


@pytest.fixture
def support(make_engine):
    return make_engine()._fIsDefinedSupport


def test_layouts_and_fields(support, make_engine):
    e = make_engine()
    s = e._fIsDefinedSupport
    assert (s._fEngine, s._fLocCache) == (e, e._fLocCache)
    fresh = deducedefined.CIsDefinedSupport.__new__(deducedefined.CIsDefinedSupport)
    assert (fresh._fEngine, fresh._fLocCache, fresh._fInfoFilterList) == (None,) * 3
    with pytest.raises(AttributeError):
        s._fEngine = None


@pytest.mark.parametrize("args, message", [
    ((None,), r"takes exactly 2 positional arguments \(1 given\)"),
    ((1, None), "'engine' has incorrect type"),
    ((None, "cache"), "'loc_cache' has incorrect type"),
])
def test_constructor_errors(args, message):
    with pytest.raises(TypeError, match=message):
        deducedefined.CIsDefinedSupport(*args)


@pytest.mark.parametrize("options, completion, index", [
    ((), 0, 0), (("include_names",), 0, 1), (("include_type_params",), 0, 2),
    (("include_used",), 0, 4), (("local_only",), 0, 8), ((), 1, 16),
    (OPTIONS, 1, 31), (("pyi_only",), 0, 0),
])
def test_filter_index_and_lookup(support, options, completion, index):
    f = flags(*options)
    assert probe.filter_slot("_GetInfoFilterIndex", support, f, completion) == index
    stored = probe.filter_slot("_GetInfoFilter", support, f, completion)
    assert stored is support._fInfoFilterList[index]
    built = probe.filter_slot("_BuildInfoFilter", support, f, completion)
    assert built is not stored
    assert ([c for c in range(1, 128) if built.KindMatches(c)]
            == [c for c in range(1, 128) if stored.KindMatches(c)])


def test_filter_errors(make_engine):
    s = deducedefined.CIsDefinedSupport.__new__(deducedefined.CIsDefinedSupport)
    with pytest.raises(TypeError, match="'NoneType' object is not subscriptable"):
        probe.filter_slot("_GetInfoFilter", s, flags(), 0)
    e = make_engine()
    probe.set_filter_list(e._fIsDefinedSupport, [1] * 32)
    with pytest.raises(TypeError, match="Cannot convert int to"):
        probe.filter_slot("_GetInfoFilter", e._fIsDefinedSupport, flags(), 0)


def cursor_on(ibytes, scope, engine=None):
    it = deduceiterators.InfoBytesIter(ibytes, scope, engine, None)
    assert iterprobe.ib_slot("AdvanceToNext", it) is True
    return it


# entry, where the entry is ("primary", "stub" or "source"), primary location, input
# pyi_file_only -> whether the step answers the entry's location, the fields it sets.
@pytest.mark.parametrize("entry, where, primary, pyi_file_only, answers, found", [
    (b":nx", "primary", PY, 0, True, ("set_seen",)),
    (b":gx", "primary", PY, 0, True, ("set_seen",)),
    (b":Px", "primary", PY, 0, True, ("set_seen",)),
    (b":Hx", "primary", PY, 0, True, ("hint_set_seen",)),
    (b":nx", "stub", PY, 0, True, ("set_seen_in_pyi", "last_was_set_in_pyi")),
    (b":Hx", "stub", PY, 0, True, ("hint_set_seen_in_pyi", "last_was_set_in_pyi")),
    (b":nx", "source", PY, 0, True, ("set_seen",)),          # another source file
    (b":nx", "source", PY, 1, False, ()),                    # ignored by a stub-only test
    (b":nx", "primary", STUB, 1, True, ("set_seen",)),       # a primary stub is primary
    (b":Gx", "primary", PY, 0, False, ("nonlocal_seen",)),
    (b":ox", "primary", PY, 0, False, ("nonlocal_seen",)),
    (b":px", "stub", PY, 0, False, ("import_seen",)),
    (b":fx", "primary", PY, 0, False, ("import_seen",)),
    (b":Ax", "primary", PY, 0, False, ("import_as_seen",)),
    (b":ax", "primary", PY, 0, False, ("arg_seen",)),
    (b":dx", "primary", PY, 0, False, ()),                   # a completion kind
    (b"x", "primary", PY, 0, False, ()),
])
def test_one_step(support, entry, where, primary, pyi_file_only, answers, found):
    other = {"primary": None, "stub": OTHER_STUB, "source": OTHER_PY}[where]
    it = cursor_on(at(other, entry) if other else entry, symrec.Scope(primary, ""))
    start = loop("last_was_set_in_pyi", "pyi_file_only" if pyi_file_only else "")
    got, after = probe.process(support, it, primary, start)
    assert got is ((other or primary) if answers else None)
    expected = set(found) | ({"pyi_file_only"} if pyi_file_only else set())
    assert {f for f, v in zip(FIELDS, after) if v} == expected


def test_a_step_keeps_what_earlier_steps_found(support):
    it = cursor_on(b":px", symrec.Scope(PY, ""))
    _, after = probe.process(support, it, PY, loop("set_seen_in_pyi", "arg_seen"))
    assert after == loop("set_seen_in_pyi", "arg_seen", "import_seen")


@pytest.mark.parametrize("matching_iter, error", [
    (None, "'NoneType' object has no attribute 'GetCurrentKind'"),
    (1, "Cannot convert int to"),
])
def test_step_errors(support, matching_iter, error):
    with pytest.raises((TypeError, AttributeError), match=error):
        probe.process(support, matching_iter, PY, loop())


def test_a_step_without_location_cache(make_engine):
    s = deducedefined.CIsDefinedSupport(make_engine(), None)
    with pytest.raises(AttributeError, match="'IsPyiLocation'"):
        probe.process(s, cursor_on(b":nx", symrec.Scope(PY, "")), PY, loop())
    # A kind without a location to test needs no cache.
    assert probe.process(s, cursor_on(b":px", symrec.Scope(PY, "")), PY, loop())[0] is None


BUILTIN_STUB = location.CreateFromPath("/elsewhere/builtins_extra.pyi")


# scope name, name, loop fields, whether the primary location is the builtins module's
# -> "primary", "pyi" (the pyi_loc passed) or None.
@pytest.mark.parametrize("scope, name, found, builtins, expected", [
    ("", "x", ("set_seen", "set_seen_in_pyi"), False, "primary"),
    ("", "x", ("hint_set_seen", "hint_set_seen_in_pyi"), False, "primary"),
    ("", "x", ("import_seen", "arg_seen", "nonlocal_seen"), False, None),
    ("", "x", (), False, None),
    ("", "x", ("set_seen_in_pyi", "import_seen"), False, "pyi"),
    ("", "x", ("set_seen_in_pyi", "import_seen", "import_as_seen"), False, "primary"),
    ("", "x", ("hint_set_seen_in_pyi", "arg_seen"), False, "pyi"),
    ("", "_x", ("set_seen_in_pyi",), False, "pyi"),
    ("", "__x", ("set_seen_in_pyi",), False, "primary"),
    ("", "x", ("set_seen_in_pyi",), False, "primary"),
    ("C", "_x", ("set_seen_in_pyi",), True, "primary"),     # not the module's top level
    ("", "function", ("set_seen_in_pyi",), False, "primary"),
    ("", "function", ("set_seen_in_pyi",), True, "pyi"),
    ("", "ellipsis", ("hint_set_seen_in_pyi",), True, "pyi"),
    ("", "x", ("set_seen_in_pyi",), True, "primary"),
    ("", "_x", ("set_seen_in_pyi",), True, "pyi"),
])
def test_decision_rules(scanned, scope, name, found, builtins, expected):
    e = scanned({"pkg/__init__.py": ""}, scan=False).fEngine
    primary = e._fLocCache.GetBuiltinLoc() if builtins else PY
    assert primary is not None
    info = record(symrec.Scope(primary, scope))
    got = probe.decide(e._fIsDefinedSupport, name, b"ignored", info, BUILTIN_STUB,
                       loop(*found), None)
    assert got is {"primary": primary, "pyi": BUILTIN_STUB, None: None}[expected]


@pytest.mark.parametrize("info, error", [
    (None, "'NoneType' object has no attribute 'key'"),
    ("record", "Cannot convert str to"),
])
def test_decision_errors(support, info, error):
    with pytest.raises((AttributeError, TypeError), match=error):
        probe.decide(support, "x", b"", info, None, loop("set_seen"), None)


NAMES = flags("include_names")
LOCAL = flags("include_names", "local_only")
STUB_ONLY = flags("include_names", "pyi_only")


# entries (each given bare or at a location), options, name -> "primary", "stub", None.
@pytest.mark.parametrize("entries, options, name, expected", [
    ([b":n0"], NAMES, "x", "primary"),
    ([(STUB, b":n0")], NAMES, "x", "primary"),          # "x" at the top level: the source's
    ([(STUB, b":n0")], NAMES, "_x", "stub"),
    ([(STUB, b":n0"), (STUB, b":p0")], NAMES, "x", "stub"),
    ([(STUB, b":n0"), b":p0", b":A0"], NAMES, "x", "primary"),
    ([(STUB, b":n0"), b":a0"], NAMES, "x", "stub"),
    ([(STUB, b":n0"), (OTHER_STUB, b":n0"), b":a0"], NAMES, "x", "stub"),  # the first stub
    ([(STUB, b":n0"), b":n0"], NAMES, "_x", "primary"),
    ([b":n0", b":G0"], NAMES, "x", "primary"),          # the first set ends the search
    ([b":n0", b":G0"], LOCAL, "x", None),               # a declaration anywhere: None
    ([b":G0", b":n0"], LOCAL, "x", None),
    ([b":n0", b":H0"], LOCAL, "x", "primary"),
    ([(OTHER_PY, b":n0")], STUB_ONLY, "x", None),       # a source's set is ignored
    ([(OTHER_PY, b":n0"), (STUB, b":n0")], STUB_ONLY, "_x", "stub"),
    ([b":g0"], NAMES, "x", None),
    ([b":g0"], flags("include_used"), "x", "primary"),
    ([b":P0"], flags("include_type_params"), "x", "primary"),
    ([b":n0", b":H0", b":g0"], flags(), "x", None),     # an empty filter passes nothing
    ([b":d0", b":yint"], NAMES, "x", None),             # completion kinds never pass here
    # a specialised scope name with a space inside its subscripts
    ([b":sC|0|[(:sD|0| Any)] :n0"], NAMES, "x", "primary"),
    ([b":sC|0|[(:sD|0| Any)] :g0"], NAMES, "x", None),
])
def test_is_defined_in_bytes(support, entries, options, name, expected):
    ibytes = b";".join(e if isinstance(e, bytes) else at(*e) for e in entries)
    info = record(symrec.Scope(PY, ""))
    got = probe.is_defined(support, symrec.FullyScopedName(PY, "", name), ibytes, info,
                           options, None)
    assert got is {"primary": PY, "stub": STUB, None: None}[expected]


def test_a_primary_stub_counts_for_a_stub_only_test(support):
    info = record(symrec.Scope(STUB, ""))
    fs = symrec.FullyScopedName(STUB, "", "x")
    assert probe.is_defined(support, fs, b":nx", info, STUB_ONLY, None) is STUB


def released_cursor():
    """A cursor just handed back to the factory's free list."""
    it = deduceiterators.InfoBytesIter(b"x", symrec.Scope(PY, ""), None, None)
    iterprobe.ib_slot("Done", it)
    return it


def test_empty_bytes_make_no_cursor(support):
    it = released_cursor()
    assert probe.is_defined(support, None, b"", None, NAMES, None) is None
    assert deduceiterators.InfoBytesIter(b"x", None, None, None) is it


# A set in a stub needs the cursor, whatever follows.
@pytest.mark.parametrize("ibytes, options", [
    (at(STUB, b":nx") + b";:nx", NAMES),               # an early answer
    (at(STUB, b":nx;:px;:ax"), NAMES),                 # to the end, then the rules
    (at(STUB, b":nx") + b";:Gx", LOCAL),               # an early None
    (at(OTHER_PY, b":nx"), STUB_ONLY),
])
def test_the_cursor_is_handed_back_on_every_path(support, ibytes, options):
    it = released_cursor()
    probe.is_defined(support, symrec.FullyScopedName(PY, "", "x"), ibytes,
                     record(symrec.Scope(PY, "")), options, None)
    assert deduceiterators.InfoBytesIter(b"x", None, None, None) is it


def test_the_cursor_is_handed_back_when_a_step_raises(make_engine):
    s = deducedefined.CIsDefinedSupport(make_engine(), None)
    it = released_cursor()
    with pytest.raises(AttributeError, match="'IsPyiLocation'"):
        probe.is_defined(s, symrec.FullyScopedName(PY, "", "x"), b":px;" + at(OTHER_PY, b":nx"),
                         record(symrec.Scope(PY, "")), NAMES, None)
    assert it._fCompoundInfoBytes is None
    assert deduceiterators.InfoBytesIter(b"x", None, None, None) is it


@pytest.mark.parametrize("ibytes, info, error, message", [
    (None, None, TypeError, "object of type 'NoneType' has no len()"),
    (b":nx", None, AttributeError, "'NoneType' object has no attribute 'key'"),
    (b":nx", "record", TypeError, "Cannot convert str to"),
    (b":nx", "scope", TypeError, "'ctx' has incorrect type"),   # a context of the wrong class
])
def test_is_defined_errors(support, ibytes, info, error, message):
    ctx = None
    if info == "scope":
        info, ctx = record(symrec.Scope(PY, "")), "context"
    with pytest.raises(error, match=message):
        probe.is_defined(support, symrec.FullyScopedName(PY, "", "x"), ibytes, info, NAMES, ctx)


def test_caller_driven_protocol(support):
    # The completion lists' loop: the filter with completion kinds, one step per entry,
    # the record read between steps, then the decision with the caller's stub location.
    f = probe.filter_slot("_GetInfoFilter", support, flags("include_names"), 1)
    ibytes = b";".join([b":dx", at(STUB, b":n_x"), b":yint", b":px"])
    it = deduceiterators.InfoBytesIter(ibytes, symrec.Scope(PY, ""), None, None, f)
    state, steps = loop(), []
    while iterprobe.ib_slot("AdvanceToNext", it):
        got, state = probe.process(support, it, PY, state)
        steps.append((chr(iterprobe.ib_slot("GetCurrentKind", it)), got,
                      state[FIELDS.index("last_was_set_in_pyi")]))
    iterprobe.ib_slot("Done", it)
    assert steps == [("d", None, 0), ("n", STUB, 1), ("y", None, 0), ("p", None, 0)]
    info = record(symrec.Scope(PY, ""))
    assert probe.decide(support, "_x", ibytes, info, OTHER_STUB, state, None) is OTHER_STUB


CLASS_FILE = """\
from typing import ClassVar
import typing
class C:
    a: ClassVar[int] = 1
    b: ClassVar = 2
    c: list[int] = []
    d: typing.ClassVar[str]
    e = 3
"""


@pytest.fixture
def classes(scanned):
    folder = scanned({"pkg/__init__.py": "", "pkg/c.py": CLASS_FILE})
    e = folder.fEngine
    scope = symrec.Scope(folder.Loc("pkg/c.py"), "C")
    return e, scope, e.GetScopeRec(scope).type_equivs


@pytest.mark.parametrize("name, found, expected", [
    ("a", ("hint_set_seen",), True),
    ("a", ("hint_set_seen_in_pyi",), True),
    ("d", ("hint_set_seen",), True),
    ("a", ("set_seen",), False),             # no annotated-assignment flag
    ("b", ("hint_set_seen",), False),        # a bare ClassVar is never reported
    ("c", ("hint_set_seen",), False),
    ("e", ("hint_set_seen",), False),        # no "[" at all
])
def test_class_var_hint(classes, name, found, expected):
    e, scope, equivs = classes
    got = probe.has_classvar_hint(e._fIsDefinedSupport, equivs[name], scope, loop(*found),
                                  e.NewContext())
    assert got is expected


def test_class_var_hint_tests_flags_and_bytes_first():
    # Nothing is resolved before the cheap tests: no engine is needed for them.
    s = deducedefined.CIsDefinedSupport(None, None)
    assert probe.has_classvar_hint(s, None, None, loop("set_seen"), None) is False
    assert probe.has_classvar_hint(s, b":Hx;:yint", None, loop("hint_set_seen"), None) is False
    with pytest.raises(AttributeError, match="'SingleResolvedIter'"):
        probe.has_classvar_hint(s, b":yList[int]", None, loop("hint_set_seen"), None)


class RaisingTyping:
    def GetSpecialFormCanonicalName(self, term, ctx):
        raise LookupError(str(term))


def test_class_var_hint_releases_its_stream_when_typing_raises(classes):
    e, scope, equivs = classes
    saved = e._fTypingGenericSupport
    iterprobe.set_engine_member(e, "_fTypingGenericSupport", RaisingTyping())
    try:
        with pytest.raises(LookupError):
            probe.has_classvar_hint(e._fIsDefinedSupport, equivs["a"], scope,
                                    loop("hint_set_seen"), None)
    finally:
        iterprobe.set_engine_member(e, "_fTypingGenericSupport", saved)
    assert probe.has_classvar_hint(e._fIsDefinedSupport, equivs["a"], scope,
                                   loop("hint_set_seen"), None) is True


def test_an_entry_without_location_is_not_a_stub(support):
    # The builtins module's prefix where no builtins are known gives no location.
    it = cursor_on(b":B:nx", symrec.Scope(PY, ""), support._fEngine)
    assert probe.process(support, it, PY, loop("pyi_file_only")) == (None, loop("pyi_file_only"))
    it = cursor_on(b":B:nx", symrec.Scope(PY, ""), support._fEngine)
    assert probe.process(support, it, PY, loop()) == (None, loop("set_seen"))


def test_the_cursor_is_handed_back_when_it_raises(support):
    it = released_cursor()
    with pytest.raises(ValueError):
        probe.is_defined(support, symrec.FullyScopedName(PY, "", "x"),
                         at(OTHER_STUB, b":n0").replace(b"other", b"%zz"),
                         record(symrec.Scope(PY, "")), NAMES, None)
    assert deduceiterators.InfoBytesIter(b"x", None, None, None) is it


def test_tests_and_steps_leak_nothing(classes):
    e, scope, equivs = classes
    s = e._fIsDefinedSupport
    info = record(symrec.Scope(PY, ""))
    fs = symrec.FullyScopedName(PY, "", "_x")
    mixed = b";".join([at(STUB, b":n0"), b":p0", at(OTHER_PY, b":H0"), b":G0"])
    ctx = e.NewContext()

    def workload():
        for options in (NAMES, LOCAL, STUB_ONLY, flags("include_used")):
            probe.is_defined(s, fs, mixed, info, options, ctx)
        probe.has_classvar_hint(s, equivs["a"], scope, loop("hint_set_seen"), ctx)
        probe.decide(s, "_x", mixed, info, STUB, loop("set_seen_in_pyi"), ctx)

    if leakcheck.counts_references(deducedefined):
        assert leakcheck.reference_growth(workload, 200) < 100
    else:
        assert leakcheck.memory_growth(workload, 200) < 20000


ATOMS = [b":n0", b":H0", b":g0", b":P0", b":p0", b":A0", b":a0", b":G0", b":o0", b":d0",
         b":y(a;b)", b"x", b":sC :n0", b"'q;'", b"[1;2]"]


@pytest.mark.parametrize("seed", range(6))
def test_entries_at_the_scope_location_read_alike_with_and_without_a_prefix(support, seed):
    # Bytes whose entries all lie in the scope's own source file are read in place; the
    # same entries each placed there by a location prefix go through the cursor.
    import random
    rng = random.Random(seed)
    info = record(symrec.Scope(PY, ""))
    fs = symrec.FullyScopedName(PY, "", "x")
    for _ in range(60):
        entries = [rng.choice(ATOMS) for _ in range(rng.randint(1, 6))]
        plain, placed = b";".join(entries), b";".join(at(PY, e) for e in entries)
        for options in range(32):
            f = tuple((options >> i) & 1 for i in range(5))
            if f[2]:
                continue
            assert (probe.is_defined(support, fs, plain, info, f, None)
                    == probe.is_defined(support, fs, placed, info, f, None)), (plain, f)


def stepped(support, fs, ibytes, info, options):
    """The answer of the cursor's loop, driven step by step, for comparison."""
    f = probe.filter_slot("_GetInfoFilter", support, options, 0)
    it = deduceiterators.InfoBytesIter(ibytes, info.key.for_scope, None, None, f)
    state, stub = loop(), None
    try:
        while iterprobe.ib_slot("AdvanceToNext", it):
            got, state = probe.process(support, it, PY, state)
            if not options[1] and state[0]:
                return PY
            if options[1] and state[FIELDS.index("nonlocal_seen")]:
                return None
            if got is not None and stub is None and got is not PY:
                stub = got
    finally:
        iterprobe.ib_slot("Done", it)
    return probe.decide(support, fs.name, ibytes, info, stub, state, None)


PLACES = [None, PY, OTHER_PY, STUB, OTHER_STUB]


@pytest.mark.parametrize("seed", range(6))
def test_entries_placed_in_other_files_read_alike_in_place_and_by_the_cursor(support, seed):
    # Sets placed in source files count as the scope's own without a cursor; a set in
    # another stub hands the bytes to the cursor.
    import random
    rng = random.Random(seed)
    info = record(symrec.Scope(PY, ""))
    for name in ["x", "_x"]:
        fs = symrec.FullyScopedName(PY, "", name)
        for _ in range(40):
            entries = [(rng.choice(PLACES), rng.choice(ATOMS)) for _ in range(rng.randint(1, 5))]
            ibytes = b";".join(e if loc is None else at(loc, e) for loc, e in entries)
            for options in range(32):
                f = tuple((options >> i) & 1 for i in range(5))
                if f[2]:
                    continue
                assert (probe.is_defined(support, fs, ibytes, info, f, None)
                        is stepped(support, fs, ibytes, info, f)), (ibytes, f)
