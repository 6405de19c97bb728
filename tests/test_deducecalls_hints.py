"""pysource.deducecalls' hint and parameter records made by the call support from hint
text: the hint resolved once with its type variables and its builtin slice flag,
a record refused when type variables are not allowed, a parameter's hint read in
its def-line scope, and the builtin slice test over resolved sets, over scanned
sources with the standard library's builtins."""
import re

import _deduceiter_probe as probe
import leakcheck
import pytest

from pysource import deducecalls, deducectx, deduceengine, srccodetools, symrec
from zirkbase import location

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

LOC = location.CreateFromUrl("file:///work/m.py")
TOP_M = symrec.Scope(LOC, "")
SOURCES = {
    "m.py": "from typing import TypeVar\nT = TypeVar('T')\nx = slice(1, 2)\n",
    "own.py": "class slice:\n    pass\ns = slice()\n",
}


class Typing(probe.TypingSupport):
    """Names the hint texts use that are among `typevars` are its type variables."""

    def __init__(self, typevars):
        self.typevars = typevars

    def _AddTypeVarNamesFromTypeExpr(self, hint, scope, names, seen, ctx):
        for name in re.findall(r"[A-Za-z_]\w*", hint):
            if name in self.typevars and name not in seen:
                seen.add(name)
                names.append(name)


@pytest.fixture
def folder(scanned):
    return scanned(SOURCES)


@pytest.fixture
def support(folder):
    support = folder.fEngine._fCallableSupport
    real = support._fTypingSupportImpl
    # With the engine's fields: resolving a subscripted hint reaches the overload group
    # of a `__getitem__`, which asks the typing support for the def's definitions in
    # its files.
    typing = Typing({"T", "U"})
    probe.TypingSupport.__init__(typing, folder.fEngine, folder.fMgr)
    probe.set_support_member(support, "_fTypingSupportImpl", typing)
    yield support
    probe.set_support_member(support, "_fTypingSupportImpl", real)


@pytest.fixture
def ctx(folder, generous_inference_budget):
    # A test's own fixtures make the context before the module's mark raises the budget.
    ctx = folder.fEngine.NewContext()
    yield ctx
    ctx.Done()


@pytest.fixture
def typevars_found(support, folder, ctx):
    """The hint records need the type-variable search of the call support."""
    try:
        support._FindTypeVars(symrec.FullyScopedName(folder.Loc("m.py"), "", "T"), ctx)
    except NotImplementedError:
        pytest.skip("the call support's type-variable search is not built on this tree")


def term(folder, module, text, type_hint=False):
    return symrec.FullyScopedName(folder.Loc(module), "", text, type_hint)


def class_names(resolved):
    return sorted(s.GetDefinedScopeName() for s in resolved)


@pytest.mark.usefixtures("typevars_found")
@pytest.mark.parametrize("module, text, allow, classes, is_slice, typevars", [
    ("m.py", "int", True, ["int|0|"], False, None),
    ("m.py", "int", False, ["int|0|"], False, None),
    ("m.py", "slice", True, ["slice|0|"], True, None),
    ("own.py", "slice", True, ["slice|0|"], False, None),
    ("m.py", "list[T]", True, None, False, ["T"]),
    ("m.py", "dict[U, T]", True, None, False, ["U", "T"]),
])
def test_a_hint_is_resolved_once_with_its_type_variables(folder, support, ctx, module, text,
                                                         allow, classes, is_slice, typevars):
    given = term(folder, module, text, type_hint=True)
    made = support._CreateHintInfo(given, allow, ctx)
    assert type(made) is deducecalls._CHintInfo
    assert made.term == given.ReplaceTypeHint(False) and made.term.type_hint is False
    assert given.type_hint is True
    assert type(made.resolved) is frozenset
    if classes is not None:
        assert class_names(made.resolved) == classes
    assert made.is_slice is is_slice
    assert made.typevar_names == typevars
    assert made.details_set is None


@pytest.mark.usefixtures("typevars_found")
@pytest.mark.parametrize("text", ["T", "list[T]", "dict[str, U]"])
def test_a_hint_with_type_variables_is_refused_when_they_are_not_allowed(folder, support, ctx,
                                                                        text):
    assert support._CreateHintInfo(term(folder, "m.py", text), False, ctx) is None
    assert support._CreateHintInfo(term(folder, "m.py", text), True, ctx) is not None


@pytest.mark.usefixtures("typevars_found")
@pytest.mark.parametrize("hint_text, typevars, classes", [
    ("int", None, ["int|0|"]),
    ("T", ["T"], None),
    ("slice", None, ["slice|0|"]),
])
def test_a_parameters_hint_is_read_in_its_def_line_scope(folder, support, ctx, hint_text,
                                                        typevars, classes):
    arg = srccodetools.CArgTextInfo("a", 0, type_hint=hint_text)
    scope = symrec.Scope(folder.Loc("m.py"), "")
    made = support._CreateSingleOverloadArgData(arg, scope, ctx)
    assert type(made) is deducecalls._CSingleOverloadArgData and made.arg_info is arg
    hint = made.hint_info
    assert hint.term == scope.ExprIn(hint_text)
    assert hint.typevar_names == typevars
    if classes is not None:
        assert class_names(hint.resolved) == classes
    assert hint.is_slice is (hint_text == "slice")


def test_a_parameter_without_a_hint_is_not_resolved(support, ctx):
    arg = srccodetools.CArgTextInfo("a", 0, value="1")
    made = support._CreateSingleOverloadArgData(arg, None, ctx)
    assert made.arg_info is arg and made.hint_info is None


@pytest.mark.parametrize("call, error", [
    (lambda s, scope: s._CreateHintInfo(None, True, None), AttributeError),
    (lambda s, scope: s._CreateHintInfo("int", True, None), TypeError),
    (lambda s, scope: s._CreateHintInfo(scope.ExprIn("int"), True, "ctx"), TypeError),
    (lambda s, scope: s._CreateSingleOverloadArgData(None, scope, None), AttributeError),
    (lambda s, scope: s._CreateSingleOverloadArgData(
        srccodetools.CArgTextInfo("a", 0, type_hint="int"), None, None), AttributeError),
    (lambda s, scope: s._CreateSingleOverloadArgData("a", scope, None), TypeError),
    (lambda s, scope: s._CreateSingleOverloadArgData(
        srccodetools.CArgTextInfo("a", 0), "scope", None), TypeError),
    (lambda s, scope: s._AnyBuiltinSliceInResolved(None, True, True), TypeError),
    (lambda s, scope: s._AnyBuiltinSliceInResolved({None}, True, True), AttributeError),
    (lambda s, scope: s._AnyBuiltinSliceInResolved(frozenset(), True), TypeError),
])
def test_bad_arguments_raise(folder, support, call, error):
    with pytest.raises(error):
        call(support, symrec.Scope(folder.Loc("m.py"), ""))


# ---------------------------------------------------------------------------
# The builtin slice among resolved records.

def records(folder):
    """Named records: the builtin class slice and an instance of it, a class named
    slice outside the builtins and its instance, the builtin class int."""
    builtins = folder.fEngine._fLocCache.GetBuiltinLoc()
    (builtin_slice,) = folder.Resolve("m.py", "", "slice")
    (own_slice,) = folder.Resolve("own.py", "", "slice")
    (builtin_int,) = folder.Resolve("m.py", "", "int")
    return {
        "slice": builtin_slice,
        "slice()": symrec.CreateSingleResolvedForInstance(builtins, "slice|0|"),
        "own slice": own_slice,
        "own slice()": symrec.CreateSingleResolvedForInstance(own_slice.loc, "slice|0|"),
        "int": builtin_int,
    }


@pytest.mark.parametrize("names, find_class, find_instance, expected", [
    (["slice"], True, False, True),
    (["slice"], False, True, False),
    (["slice()"], False, True, True),
    (["slice()"], True, False, False),
    (["slice", "slice()"], False, False, False),
    (["own slice", "own slice()"], True, True, False),
    (["int", "own slice"], True, True, False),
    (["int", "own slice", "slice"], True, False, True),
    ([], True, True, False),
])
def test_only_the_builtin_slice_counts(folder, support, names, find_class, find_instance,
                                       expected):
    known = records(folder)
    assert known["slice"].loc == folder.fEngine._fLocCache.GetBuiltinLoc()
    resolved = frozenset(known[n] for n in names)
    assert support._AnyBuiltinSliceInResolved(resolved, find_class, find_instance) is expected
    assert support._AnyBuiltinSliceInResolved(set(resolved), find_class, find_instance) is expected


# ---------------------------------------------------------------------------
# Over an engine that answers every resolution with a scripted result: what the hint
# asks of the engine, and an answer that resolves to nothing.

class Engine(deduceengine.CTurboDeduceEngineImpl):
    def __init__(self, py_engine, mgr):
        super().__init__(py_engine, mgr)
        self.answer = None
        self.asked = []

    def ResolveToResult(self, fully_scoped, ctx=None):
        self.asked.append(fully_scoped)
        return self.answer


@pytest.fixture
def scripted(folder):
    """(engine, support): a call support over an engine whose answers a test sets."""
    engine = Engine(folder.fMgr.fDeduceEngine, folder.fMgr)
    support = deducecalls.CCallableSupport(engine, Typing({"T"}), None)
    try:
        support._FindTypeVars(symrec.FullyScopedName(LOC, "", "T"), None)
    except NotImplementedError:
        pytest.skip("the call support's type-variable search is not built on this tree")
    yield engine, support
    engine.destroy()


@pytest.mark.parametrize("text, allow, asked", [
    ("int", True, 1), ("int", False, 1), ("T", True, 1), ("list[T]", False, 0),
])
def test_a_hint_is_resolved_only_when_it_makes_a_record(scripted, text, allow, asked):
    engine, support = scripted
    engine.answer = deducectx.ResolveResult(frozenset(), None)
    given = symrec.FullyScopedName(LOC, "", text, True)
    made = support._CreateHintInfo(given, allow, None)
    assert (made is None) is (asked == 0)
    assert engine.asked == [given.ReplaceTypeHint(False)] * asked
    assert all(name.type_hint is False for name in engine.asked)


def test_a_hint_that_resolves_to_nothing_names_no_slice(scripted):
    engine, support = scripted
    engine.answer = deducectx.CResolveResult()
    made = support._CreateHintInfo(symrec.FullyScopedName(LOC, "", "slice"), True, None)
    assert made.resolved is None and made.is_slice is False


@pytest.mark.parametrize("answer, error", [(None, AttributeError), ("result", TypeError)])
def test_an_answer_that_is_no_result_raises(scripted, answer, error):
    engine, support = scripted
    engine.answer = answer
    with pytest.raises(error):
        support._CreateHintInfo(symrec.FullyScopedName(LOC, "", "int"), True, None)


def test_the_slice_test_and_bad_parameters_keep_nothing(folder, support):
    known = records(folder)
    resolved = frozenset(known.values())
    scope = symrec.Scope(folder.Loc("m.py"), "")
    plain = srccodetools.CArgTextInfo("a", 0)
    hinted = srccodetools.CArgTextInfo("a", 0, type_hint="int")

    def workload():
        assert support._AnyBuiltinSliceInResolved(resolved, True, True)
        assert not support._AnyBuiltinSliceInResolved(resolved, False, False)
        assert support._CreateSingleOverloadArgData(plain, scope, None).hint_info is None
        for call in (lambda: support._AnyBuiltinSliceInResolved({None}, True, True),
                     lambda: support._CreateSingleOverloadArgData(hinted, None, None),
                     lambda: support._CreateHintInfo(None, True, None)):
            with pytest.raises(AttributeError):
                call()

    if leakcheck.counts_references(deducecalls):
        assert leakcheck.reference_growth(workload, 200) < 100
    else:
        assert leakcheck.memory_growth(workload, 200) < 20000


def test_hint_records_keep_nothing(scripted):
    engine, support = scripted
    engine.answer = deducectx.ResolveResult(frozenset(), None)
    typed = symrec.FullyScopedName(LOC, "", "list[T]", True)

    def workload():
        engine.asked.clear()
        assert support._CreateHintInfo(typed, True, None).typevar_names == ["T"]
        assert support._CreateHintInfo(typed, False, None) is None
        arg = srccodetools.CArgTextInfo("a", 0, type_hint="T")
        assert support._CreateSingleOverloadArgData(arg, TOP_M, None).hint_info is not None

    if leakcheck.counts_references(deducecalls):
        assert leakcheck.reference_growth(workload, 200) < 100
    else:
        assert leakcheck.memory_growth(workload, 200) < 20000
