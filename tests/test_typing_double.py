"""The test extension's typing-support double: each slot that the engine, the details
store and the call support call reaches the Python subclass's method of its name,
called through the support's own table as C code calls it (optional arguments only
when given, flags as bools, kind codes as ints), else the real support's answer; and
the setter that puts a typing support into a details store or a call support."""
import sys
import weakref

import pytest

import _deduceiter_probe as probe
import leakcheck
from pysource import deducetyping
from zirkbase import destroyable

S, R, CTX, SCOPE, TERM, NAME = (object() for _ in range(6))


class Typing(probe.TypingSupport):
    def __init__(self):
        # The double's answers stand in for the support's fields.
        destroyable.CDestroyable.__init__(self)


# (slot, arguments at C level, what the Python method is called with, result kind)
SLOTS = [
    ("IsTypingGenericName", (S,), (S,), "truth"),
    ("_AddTypeVarNamesFromTypeExpr", ("T | U", SCOPE, [], set(), CTX),
     ("T | U", SCOPE, [], set(), CTX), "none"),
    ("IsTypeVar", (S, CTX), (S, CTX), "truth"),
    ("IsTypeVar", (TERM, CTX, {S}), (TERM, CTX, {S}), "truth"),
    ("GetTypeVarInfo", (TERM, {S}, CTX), (TERM, {S}, CTX), "object"),
    ("ResolveUnboundTypeVar", (TERM, S, CTX), (TERM, S, CTX), "object"),
    ("DoesSingleAllowAnything", (S,), (S,), "truth"),
    ("IsSingleResolvedAny", (S, 1, CTX), (S, True, CTX), "truth"),
    ("IsSingleResolvedAny", (S, 0, CTX), (S, False, CTX), "truth"),
    ("RemoveRedundantSingles", ({S},), ({S},), "none"),
    ("_FindAllClsOrDefSingles", (SCOPE, ord("c"), CTX), (SCOPE, ord("c"), CTX), "object"),
    ("_FindAllClsOrDefSingles", (SCOPE, ord("d"), CTX, 7), (SCOPE, ord("d"), CTX, True),
     "object"),
    ("_AreAllSubscriptsUnboundTypeVars", ("[T]", set(), {}, CTX), ("[T]", set(), {}, CTX),
     "truth"),
    ("_AreAllSubscriptsUnboundTypeVars", ("[T]", {"U"}, {"T": "int"}, CTX, SCOPE),
     ("[T]", {"U"}, {"T": "int"}, CTX, SCOPE), "truth"),
    ("_PrefixSingleExpr", (TERM, SCOPE, CTX), (TERM, SCOPE, CTX), "object"),
    ("_PrefixSingleExpr", (TERM, SCOPE, CTX, 0), (TERM, SCOPE, CTX, False), "object"),
    ("ResolveTypingGetItem", ({S}, "[int]", SCOPE, CTX), ({S}, "[int]", SCOPE, CTX), "object"),
    ("_ResolveGetItemForSpecialForm", ("Union", "[int]", SCOPE, CTX),
     ("Union", "[int]", SCOPE, CTX), "object"),
    ("IsSpecialForm", (SCOPE,), (SCOPE,), "truth"),
    ("IsSpecialForm", (TERM, S), (TERM, S), "truth"),
    ("IsSpecialFormReturnsName", (S,), (S,), "object"),
    ("_ResolveEachSubscript", ("[int]", SCOPE, 1, CTX), ("[int]", SCOPE, True, CTX), "object"),
    ("_ResolveEachSubscript", ("[int]", SCOPE, 0, CTX, 1), ("[int]", SCOPE, False, CTX, 1),
     "object"),
    ("ExpandSpecialForm", (S, CTX), (S, CTX), "object"),
    ("GetSingleForSpecialFormName", (NAME, 0, CTX), (NAME, False, CTX), "object"),
    ("GetSingleForSpecialFormName", (NAME, 1, CTX, ["int"], {"k": "str"}),
     (NAME, True, CTX, ["int"], {"k": "str"}), "object"),
    ("SpecialFormScope", ("Union", [TERM], CTX), ("Union", [TERM], CTX), "object"),
    ("GetTypeOfResolved", ({S}, CTX), ({S}, CTX), "object"),
    ("GetTypeOfResolved", ({S}, CTX, 0), ({S}, CTX, False), "object"),
    ("_GetLiteralHintForSingle", (S, CTX), (S, CTX), "object"),
    ("SubstituteBoundTypeVars", (TERM, {"T": "int"}, CTX), (TERM, {"T": "int"}, CTX), "object"),
]
SLOT_NAMES = sorted({name for name, *_ in SLOTS})

ANSWER = object()
# What the override answers, and what the C caller receives, by the slot's kind.
ANSWERS = {"truth": [(1, True), ("", False), ([S], True)], "none": [(ANSWER, None)],
           "object": [(ANSWER, ANSWER), (None, None)]}


def subclass_answering(name, answer, seen):
    def method(self, *args):
        seen.append(args)
        if isinstance(answer, BaseException):
            raise answer
        return answer
    return type("Scripted", (Typing,), {name: method})()


@pytest.mark.parametrize("name, args, received, kind", SLOTS)
def test_each_slot_reaches_the_subclass_method(name, args, received, kind):
    for answer, expected in ANSWERS[kind]:
        seen = []
        result = probe.typing_slot(subclass_answering(name, answer, seen), name, *args)
        assert result is expected
        assert seen == [received]


@pytest.mark.parametrize("name, args, received, kind", SLOTS)
def test_a_failing_method_fails_the_slot(name, args, received, kind):
    with pytest.raises(LookupError, match="scripted"):
        probe.typing_slot(subclass_answering(name, LookupError("scripted"), []), name, *args)


class Untrue:
    def __bool__(self):
        raise ArithmeticError("no truth")


@pytest.mark.parametrize("name, args", [(n, a) for n, a, _, k in SLOTS if k == "truth"])
def test_a_truth_slot_fails_when_the_answer_has_no_truth(name, args):
    with pytest.raises(ArithmeticError, match="no truth"):
        probe.typing_slot(subclass_answering(name, Untrue(), []), name, *args)


# Slots whose bodies read the support's fields (which the double leaves None) before
# they look at these arguments.
READS_FIELDS_FIRST = {"SpecialFormScope", "ResolveTypingGetItem"}


def outcome(call):
    try:
        return "answer", call()
    except Exception as exc:  # the real support's stubs raise NotImplementedError
        return type(exc), str(exc)


@pytest.fixture
def engine(scanned):
    return scanned({"m.py": "x = 1\n"}).fEngine


@pytest.mark.parametrize("name, args, received, kind", SLOTS)
def test_a_slot_not_defined_answers_as_the_real_support(engine, name, args, received, kind):
    real = outcome(lambda: probe.typing_slot(engine._fTypingSupportImpl, name, *args))
    if name not in READS_FIELDS_FIRST:
        assert outcome(lambda: probe.typing_slot(Typing(), name, *args)) == real
    # The Python form that super() reaches is the real support's own.
    assert getattr(probe.TypingSupport, name) is getattr(deducetyping.CTypingGenericSupport, name)


@pytest.mark.parametrize("call, error", [
    (lambda: probe.typing_slot(Typing(), "NoSuchSlot"), AttributeError),
    (lambda: probe.typing_slot(object(), "IsTypeVar", S, CTX), TypeError),
    (lambda: probe.typing_slot(Typing()), TypeError),
    (lambda: probe.typing_slot(Typing(), "_FindAllClsOrDefSingles", SCOPE, 256, CTX),
     OverflowError),
    (lambda: probe.typing_slot(Typing(), "_FindAllClsOrDefSingles", SCOPE, "c", CTX),
     TypeError),
    (lambda: probe.typing_slot(Typing(), "IsTypeVar", S), TypeError),
    (lambda: probe.typing_slot(Typing(), "IsSingleResolvedAny", S, Untrue(), CTX),
     ArithmeticError),
])
def test_bad_calls_of_the_call_through(call, error):
    with pytest.raises(error):
        call()


# ---------------------------------------------------------------------------
# The setter of the typing field of a details store and of a call support.

HOLDERS = ["_fDetailsStore", "_fCallableSupport"]


def references(o):
    return sys.getrefcount(o)


@pytest.mark.parametrize("holder", HOLDERS)
def test_setter_puts_the_support_in_and_releases_the_old_one(engine, holder):
    target = getattr(engine, holder)
    old, new = target._fTypingSupportImpl, Typing()
    old_refs, new_refs = references(old), references(new)
    assert probe.set_support_member(target, "_fTypingSupportImpl", new) is None
    assert target._fTypingSupportImpl is new
    assert (references(old), references(new)) == (old_refs - 1, new_refs + 1)
    probe.set_support_member(target, "_fTypingSupportImpl", None)
    assert target._fTypingSupportImpl is None
    assert references(new) == new_refs
    probe.set_support_member(target, "_fTypingSupportImpl", old)
    assert target._fTypingSupportImpl is old
    assert references(old) == old_refs
    # A double put in and replaced is freed once the test lets it go.
    probe.set_support_member(target, "_fTypingSupportImpl", new)
    gone = weakref.ref(new)
    del new
    probe.set_support_member(target, "_fTypingSupportImpl", old)
    assert gone() is None


@pytest.mark.parametrize("holder", HOLDERS)
def test_setter_keeps_no_support_it_replaced(engine, holder):
    target = getattr(engine, holder)
    if not leakcheck.counts_references(probe):
        pytest.skip("reference totals need the debug interpreter's build")

    def workload():
        probe.set_support_member(target, "_fTypingSupportImpl", Typing())
    assert leakcheck.reference_growth(workload, 200) < 100


@pytest.mark.parametrize("holder, name, value, error", [
    ("_fDetailsStore", "_fEngine", None, AttributeError),
    ("_fCallableSupport", "_fDetailsStore", None, AttributeError),
    ("_fDetailsStore", "_fTypingSupportImpl", object(), TypeError),
    ("_fCallableSupport", "_fTypingSupportImpl", "typing", TypeError),
    ("_fTypingSupportImpl", "_fTypingSupportImpl", None, TypeError),  # not a holder
    ("_fDetailsStore", 1, None, TypeError),
])
def test_setter_refuses_other_members_values_and_holders(engine, holder, name, value, error):
    target = getattr(engine, holder)
    before = getattr(target, "_fTypingSupportImpl", None)
    with pytest.raises(error):
        probe.set_support_member(target, name, value)
    assert getattr(target, "_fTypingSupportImpl", None) is before
