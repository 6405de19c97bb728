"""The special-cased types dispatcher through its method table: every single support
asked in list order with one consumed list, the union of what they made, and the
records left for the general rules (the caller's own frozenset when none was taken);
Python subclasses of the supports reached through the table."""
import pytest

import _specialcases_probe as probe
from deduceengine_support import make_engine  # noqa: F401
from pysource import deducespecialcases as ds

OPS = ["ResolveGetItem", "ResolveGetAttr", "ResolveCall"]


class Scripted(ds._CSingleSpecialCasedSupport):
    """A support answering `made` for every resolve operation, taking `takes` and
    recording what it was offered in `log`."""

    def setup(self, name, log, made=None, takes=(), completes=()):
        self.name, self.log, self.made, self.takes, self.completes = (
            name, log, made, takes, completes)
        return self

    def _answer(self, op, left_resolved, trailer, ctx, consumed):
        self.log.append((self.name, op, left_resolved, trailer))
        consumed.extend(self.takes)
        return None if self.made is None else set(self.made)

    def ResolveGetItem(self, *a):
        return self._answer("ResolveGetItem", *a)

    def ResolveGetAttr(self, *a):
        return self._answer("ResolveGetAttr", *a)

    def ResolveCall(self, *a):
        return self._answer("ResolveCall", *a)

    def AddCompletions(self, resolved, builder, ctx):
        self.log.append((self.name, set(resolved)))
        resolved.difference_update(self.completes)
        return "ignored"


@pytest.fixture
def rig(make_engine):
    """rig(*specs) -> (dispatcher holding Scripted supports made from the specs,
    the log, a context)."""
    e = make_engine()
    made = []

    def make(*specs):
        d = ds.CSpecialCasedTypesSupport(e, e._fTypingSupportImpl)
        log = []
        d._fSingleSpecialCasedList[:] = [
            Scripted(e, e._fTypingSupportImpl).setup(f"s{i}", log, **spec)
            for i, spec in enumerate(specs)]
        made.append(d)
        return d, log, e.NewContext()

    yield make
    for d in made:
        d.destroy()


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("specs, left, made, rest", [
    # Nothing recognised: None and the very frozenset passed in.
    ([{}, {}], frozenset({1, 2}), None, "same"),
    ([], frozenset({1}), None, "same"),
    # An empty input still reaches every support.
    ([{}, {}], frozenset(), None, "same"),
    # An empty answer turns the result into an empty set.
    ([{"made": set()}, {}], frozenset({1}), set(), "same"),
    # Two answers are merged; one support's take leaves the record offered to the next.
    ([{"made": {"a"}, "takes": [1]}, {"made": {"b"}}], frozenset({1, 2}), {"a", "b"},
     frozenset({2})),
    # A record taken twice is removed once; all taken gives a new empty frozenset.
    ([{"takes": [1, 2]}, {"takes": [1]}], frozenset({1, 2}), None, frozenset()),
])
def test_dispatch_merges_and_takes(rig, op, specs, left, made, rest):
    d, log, ctx = rig(*specs)
    trailer = {"ResolveGetItem": "[0]", "ResolveGetAttr": ".a", "ResolveCall": "()"}[op]
    got_made, got_rest = probe.dispatch(d, op, left, trailer, ctx)
    assert got_made == made and (made is None) == (got_made is None)
    if rest == "same":
        assert got_rest is left
    else:
        assert got_rest == rest and type(got_rest) is frozenset and got_rest is not left
    assert log == [(f"s{i}", op, left, trailer) for i in range(len(specs))]
    assert all(entry[2] is left for entry in log)


def test_dispatch_stops_at_a_raising_support(rig):
    d, log, ctx = rig({}, {})
    first = d._fSingleSpecialCasedList[0]

    class Raising(Scripted):
        def ResolveCall(self, *a):
            raise KeyError("boom")
    d._fSingleSpecialCasedList[0] = Raising(first._fEngine, first._fTypingSupport).setup(
        "r", log)
    with pytest.raises(KeyError, match="boom"):
        probe.dispatch(d, "ResolveCall", frozenset({1}), "()", ctx)
    assert log == []


@pytest.mark.parametrize("answer, error", [(frozenset({1}), "Expected set"), ([1], "Expected set")])
def test_override_answer_must_be_a_set(rig, answer, error):
    d, log, ctx = rig({})

    class Wrong(Scripted):
        def ResolveGetAttr(self, *a):
            return answer
    s = d._fSingleSpecialCasedList[0]
    d._fSingleSpecialCasedList[0] = Wrong(s._fEngine, s._fTypingSupport).setup("w", log)
    with pytest.raises(TypeError, match=error):
        probe.dispatch(d, "ResolveGetAttr", frozenset(), ".a", ctx)


@pytest.mark.parametrize("trailer, ctx, name", [(b"[0]", None, "str"), ("[0]", 1, "CInferContext")])
def test_dispatch_checks_arguments_at_each_support(rig, trailer, ctx, name):
    d, log, _ = rig({})
    with pytest.raises(TypeError, match=name):
        probe.dispatch(d, "ResolveGetItem", frozenset(), trailer, ctx)
    # With no support nothing is checked.
    d._fSingleSpecialCasedList.clear()
    assert probe.dispatch(d, "ResolveGetItem", frozenset(), trailer, ctx)[0] is None


def test_dispatch_without_list():
    d = ds.CSpecialCasedTypesSupport.__new__(ds.CSpecialCasedTypesSupport)
    for op in OPS:
        with pytest.raises(TypeError, match="'NoneType' object is not iterable"):
            probe.dispatch(d, op, frozenset(), "x", None)
    with pytest.raises(TypeError, match="'NoneType' object is not iterable"):
        probe.dispatch_completions(d, set(), None, None)


def test_completions_pass_the_set_along(rig):
    d, log, ctx = rig({"completes": {1}}, {"completes": {2}}, {})
    resolved = {1, 2, 3}
    assert probe.dispatch_completions(d, resolved, None, ctx) is None
    assert log == [("s0", {1, 2, 3}), ("s1", {2, 3}), ("s2", {3})]
    assert resolved == {3}
    with pytest.raises(TypeError, match="set"):
        probe.dispatch_completions(d, frozenset(), None, ctx)
    with pytest.raises(TypeError, match="CSuggestBuilder"):
        probe.dispatch_completions(d, set(), 1, ctx)


@pytest.mark.parametrize("op", OPS)
def test_real_supports_leave_unknown_records(make_engine, op):
    e = make_engine()
    left = frozenset()
    assert probe.dispatch(e._fSpecialCasedTypesSupport, op, left, "x", e.NewContext()) == (
        None, left)
