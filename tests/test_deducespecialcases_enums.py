"""Members of enumeration classes through the engine over a scanned folder: a member
read on its class is the Literal type of the member itself; methods, nested classes,
imports, instances and plain classes are left to the general rules, and an analysed
Python 2 gets no enumeration handling."""
import re

import pytest

import _specialcases_probe as probe
import scannedfolder
from pysource import deducespecialcases as ds, symrec

# A sanitizer build resolves many times slower than the editor's half second allows.
pytestmark = pytest.mark.usefixtures("generous_inference_budget")

SOURCES = {"m.py": (
    "import enum\n"
    "from enum import IntEnum\n"
    "class Color(enum.Enum):\n"
    "    import os\n"
    "    from os import path\n"
    "    RED = 1\n"
    "    GREEN = 'g'\n"
    "    def describe(self):\n"
    "        return 1\n"
    "    class Inner:\n"
    "        pass\n"
    "class Shade(Color):\n"
    "    DARK = 3\n"
    "class Level(IntEnum):\n"
    "    LOW = 1\n"
    "class Plain:\n"
    "    RED = 1\n"
    "c = Color.RED\n")}


def scanned(tmp_path_factory, name, **kwargs):
    root = tmp_path_factory.mktemp(name)
    scannedfolder.WriteTree(str(root / "src"), SOURCES)
    return scannedfolder.CScannedFolder([str(root / "src")], str(root), **kwargs)


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    made = scanned(tmp_path_factory, "enums")
    yield made
    made.Destroy()


@pytest.fixture(scope="module")
def folder2(tmp_path_factory):
    made = scanned(tmp_path_factory, "enums2", version_triple=(2, 7, 18))
    yield made
    made.Destroy()


def resolve(folder, text):
    ctx = folder.fEngine.NewContext()
    try:
        expr = symrec.FullyScopedName(folder.Loc("m.py"), "", text, False)
        return folder.fEngine.ResolveToResult(expr, ctx).resolved
    finally:
        ctx.Done()


def described(records):
    """Each record as its kind letter and class scope name (location prefixes
    dropped), or its info bytes."""
    out = []
    for r in records:
        cls = r.GetClassScope() if chr(r.kind) in "ci" else None
        out.append(chr(r.kind) + " " + re.sub(r"\(:u\S+ :s(\S*) (\w+)\)", r"\1.\2", cls.name)
                   if cls else r.ibytes.decode(errors="replace"))
    return sorted(out)


@pytest.mark.parametrize("text, expected", [
    ("Color.RED", ["i Literal|0|[Color|0|.RED]"]),
    ("Color.GREEN", ["i Literal|0|[Color|0|.GREEN]"]),
    ("Shade.RED", ["i Literal|0|[Color|0|.RED]"]),       # a member of an enum base
    ("Shade.DARK", ["i Literal|0|[Shade|0|.DARK]"]),
    ("Level.LOW", ["i Literal|0|[Level|0|.LOW]"]),
    ("Plain.RED", [":tint|0|: 1"]),                       # no enumeration
])
def test_members(folder, text, expected):
    assert described(resolve(folder, text)) == expected


def test_members_stand_at_the_typing_module(folder):
    (member,) = resolve(folder, "Color.RED")
    assert member.loc == folder.fMgr.fLocCache.GetTypingLoc()


@pytest.mark.parametrize("text", ["Color.describe", "Color.Inner", "Color.os", "Color.path",
                                  "c.RED", "Color.BLUE"])
def test_names_that_are_no_members(folder, text):
    # The general rules answer, so no Literal type is made.
    assert not any(chr(r.kind) == "i" and r.GetClassScope().name.startswith("Literal")
                   for r in resolve(folder, text))


@pytest.mark.parametrize("text, expected", [
    ("Color.RED", [":tint|0|: 1"]),       # the value written, as for any class attribute
    ("Color.describe", None),
])
def test_python2_gets_no_members(folder2, text, expected):
    got = described(resolve(folder2, text))
    if expected is not None:
        assert got == expected
    assert not any("Literal" in g for g in got)


def test_dispatcher_consumes_the_enumeration_class_only(folder):
    color = resolve(folder, "Color")
    plain = resolve(folder, "Plain")
    left = frozenset(color | plain)
    support = folder.fEngine._fSpecialCasedTypesSupport
    ctx = folder.fEngine.NewContext()
    made, rest = probe.dispatch(support, "ResolveGetAttr", left, ".RED", ctx)
    assert described(made) == ["i Literal|0|[Color|0|.RED]"] and rest == plain
    made, rest = probe.dispatch(support, "ResolveGetAttr", left, ".describe", ctx)
    assert made is None and rest is left
    ctx.Done()


@pytest.mark.parametrize("name", ["RED", ".RED"])
def test_member_test_with_or_without_dot(folder, name):
    store = folder.fEngine._fDetailsStore
    enum_support = folder.fEngine._fSpecialCasedTypesSupport._fSingleSpecialCasedList[0]
    ctx = folder.fEngine.NewContext()
    (color,) = resolve(folder, "Color")
    details = store.GetClassDetailsIfEnumSubClass(color, ctx)
    found = enum_support._GetFullyScopedForEnumValue(details, name, ctx)
    assert (found.scope_name, found.name) == ("Color|0|", "RED")
    assert enum_support._GetFullyScopedForEnumValue(details, "describe", ctx) is None
    with pytest.raises(TypeError, match="cls_details"):
        enum_support._GetFullyScopedForEnumValue(1, name, ctx)
    ctx.Done()


class ScopeIter:
    def __init__(self, names, log):
        self.fNames = iter(names)
        self.fLog = log

    def __iter__(self):
        return self

    def __next__(self):
        return next(self.fNames)

    def Done(self):
        self.fLog.append("done")


class Recorder(probe.SuggestBuilder):
    """A builder whose scope iterator yields the class's names; it enters each with the
    domain "class"."""

    def __init__(self, engine, names):
        super().__init__(engine)
        self.fNames = names
        self.calls = []

    def _GetScopeIter(self, single, ctx):
        self.calls.append(("iter", single.GetDefinedScopeName()))
        return ScopeIter(self.fNames, self.calls)

    def _AddToCompletionNames(self, scope_iter, ctx):
        for name in scope_iter:
            self._fCompletionsDict.setdefault(name, ("class",))


@pytest.fixture
def enum_support(folder):
    return folder.fEngine._fSpecialCasedTypesSupport._fSingleSpecialCasedList[0]


@pytest.mark.parametrize("keep_resolved", [True, False])
def test_completions_mark_members(folder, enum_support, keep_resolved):
    builder = Recorder(folder.fEngine, ["RED", "GREEN", "describe", "Inner", "__module__"])
    # A member entered before the class was handled is marked as well.
    builder._fCompletionsDict = {"RED": ("earlier",), "__doc__": ("x",), "other": ()}
    builder._fResolvedDict = {} if keep_resolved else None
    (color,) = resolve(folder, "Color")
    plain = resolve(folder, "Plain")
    resolved = {color} | plain
    ctx = folder.fEngine.NewContext()
    assert enum_support.AddCompletions(resolved, builder, ctx) is None
    ctx.Done()
    assert resolved == plain
    assert builder.calls == [("iter", "Color|0|"), "done"]
    assert builder._fCompletionsDict == {
        "RED": ("instance",), "GREEN": ("instance",), "describe": ("class",),
        "Inner": ("class",), "__module__": ("class",), "__doc__": ("x",), "other": ()}
    if keep_resolved:
        member_of = {symrec.CreateSingleResolvedForInstance(folder.Loc("m.py"), "Color|0|")}
        assert builder._fResolvedDict == {"RED": member_of, "GREEN": member_of}


def test_completions_of_a_member_of_a_base(folder, enum_support):
    builder = Recorder(folder.fEngine, ["RED", "DARK"])
    builder._fResolvedDict = {}
    resolved = set(resolve(folder, "Shade"))
    ctx = folder.fEngine.NewContext()
    enum_support.AddCompletions(resolved, builder, ctx)
    ctx.Done()
    assert resolved == set()
    assert builder._fResolvedDict == {
        "RED": {symrec.CreateSingleResolvedForInstance(folder.Loc("m.py"), "Color|0|")},
        "DARK": {symrec.CreateSingleResolvedForInstance(folder.Loc("m.py"), "Shade|0|")}}


def test_completions_need_a_builder_for_an_enumeration(folder, enum_support):
    ctx = folder.fEngine.NewContext()
    with pytest.raises(AttributeError, match="_GetScopeIter"):
        enum_support.AddCompletions(set(resolve(folder, "Color")), None, ctx)
    # Nothing to handle, nothing asked of the builder.
    assert enum_support.AddCompletions(set(resolve(folder, "Plain")), None, ctx) is None
    ctx.Done()


def test_python2_completions_do_nothing(folder2):
    enum_support = folder2.fEngine._fSpecialCasedTypesSupport._fSingleSpecialCasedList[0]
    builder = Recorder(folder2.fEngine, ["RED"])
    resolved = set(resolve(folder2, "Color"))
    before = set(resolved)
    enum_support.AddCompletions(resolved, builder, folder2.fEngine.NewContext())
    assert resolved == before and builder.calls == [] and builder._fCompletionsDict == {}


@pytest.mark.parametrize("text_given", [True, False])
def test_member_without_text_is_left_to_the_general_rules(folder, text_given):
    import _deduceiter_probe
    from pysource import deducetyping

    class Typing(_deduceiter_probe.TypingSupport):
        def __init__(self):
            deducetyping.CTypingGenericSupport.__init__(self, folder.fEngine, folder.fMgr)

        def _PrefixSingleExpr(self, scoped_expr, to_scope, ctx, in_literal=False):
            return "Color.RED" if text_given else None

    support = ds._CEnumSupport(folder.fEngine, Typing())
    color = frozenset(resolve(folder, "Color"))
    consumed = []
    ctx = folder.fEngine.NewContext()
    made = support.ResolveGetAttr(color, ".RED", ctx, consumed)
    ctx.Done()
    if text_given:
        assert described(made) == ["i Literal|0|[Color.RED]"] and consumed == list(color)
    else:
        assert made is None and consumed == []


def test_no_leaks(folder):
    import sys

    import leakcheck
    d = folder.fEngine._fSpecialCasedTypesSupport
    enums = d._fSingleSpecialCasedList[0]
    left = frozenset(resolve(folder, "Color") | resolve(folder, "Shade") | resolve(folder, "c"))
    ctx = folder.fEngine.NewContext()
    held = [left, ctx, enums]

    def workload():
        for trailer in [".RED", ".DARK", ".describe", ".os", ".nothing"]:
            probe.dispatch(d, "ResolveGetAttr", left, trailer, ctx)
        builder = Recorder(folder.fEngine, ["RED", "describe", "__doc__"])
        builder._fResolvedDict = {}
        enums.AddCompletions(set(left), builder, ctx)
        try:
            enums.AddCompletions(set(left), None, ctx)
        except AttributeError:
            pass

    workload()
    before = sum(map(sys.getrefcount, held))
    for _ in range(50):
        workload()
    assert sum(map(sys.getrefcount, held)) - before < 20
    if leakcheck.counts_references(ds):
        assert min(leakcheck.reference_growth(workload, 50) for _ in range(2)) < 100
    else:
        assert min(leakcheck.memory_growth(workload, 50) for _ in range(2)) < 20000
    ctx.Done()
