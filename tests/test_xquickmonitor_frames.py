"""xquickmonitor's frame and generator types, made by the test-only module _xqm_probe
over the module object's own types: resumption, the end of an iteration, close,
gi_frame, the frame's fields after clear, collection of cycles through both, and the
types' refusals; in the test process and in children of every interpreter it loads on."""
import gc
import weakref

import pytest

from conftest import TEST_EXT
from leakcheck import memory_growth
from xqmon_common import CHILD_PRELUDE, MONITORING_INTERPRETERS, xqm

import _xqm_probe as probe


def frame(limit=3, value=None):
    return probe.make_frame(xqm, limit, value)


def generator(routine="count", limit=3, with_m=True, value=None):
    f = frame(limit, value)
    return f, probe.make_generator(xqm, f, routine, with_m)


def test_type_names_and_refusals():
    f, g = generator()
    assert type(f).__name__ == "_XBare_Frame" and type(f).__module__ == "xquickmonitor"
    assert type(g).__name__ == "_XBare_Generator" and type(g).__module__ == "xquickmonitor"
    for t in (type(f), type(g)):
        with pytest.raises(TypeError):
            t()
        with pytest.raises(TypeError):
            type("Sub", (t,), {})
    assert weakref.ref(f)() is f and weakref.ref(g)() is g


@pytest.mark.parametrize("with_m", [True, False])
def test_resumes_until_the_routine_ends(with_m):
    f, g = generator(limit=3, with_m=with_m)
    assert iter(g) is g
    assert list(g) == [0, 1, 2]
    assert g.gi_frame is None
    # Ended: the routine is not called again (its count stays where it stopped).
    assert next(g, "end") == "end"
    assert probe.frame_state(xqm, f)[3] == 3


def test_gi_frame_is_the_frame_until_the_end():
    f, g = generator(limit=1)
    assert g.gi_frame is f
    assert next(g) == 0
    assert g.gi_frame is f
    with pytest.raises(StopIteration):
        next(g)
    assert g.gi_frame is None


@pytest.mark.parametrize("routine, error", [("end", None), ("raise", ValueError)])
def test_a_null_result_ends_the_iteration(routine, error):
    f, g = generator(routine)
    if error is None:
        assert list(g) == []
    else:
        with pytest.raises(error, match="resume failed"):
            next(g)
    assert g.gi_frame is None
    assert next(g, "end") == "end"


def test_close_drops_the_frame_and_resumes_nothing():
    f, g = generator(limit=5)
    ref = weakref.ref(f)
    assert next(g) == 0
    del f
    assert g.close() is None
    assert g.gi_frame is None and ref() is None
    assert next(g, "end") == "end"
    # Closing again, or an exhausted generator, does nothing.
    assert g.close() is None
    f2, g2 = generator(limit=0)
    assert list(g2) == [] and g2.close() is None and g2.gi_frame is None


def test_a_routine_closing_its_own_generator_keeps_working_on_its_frame():
    # The routine closes the generator (which drops the frame) and then still writes
    # through the frame's storage: the frame must outlive the call.
    f = frame(limit=5)
    g = probe.make_generator(xqm, f, "close_self")
    probe.set_gen(xqm, f, g)
    ref = weakref.ref(f)
    del f
    assert next(g) == 100
    assert g.gi_frame is None and next(g, "end") == "end"
    del g
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("with_members", [True, False])
def test_frame_fields_and_clear(with_members):
    value = object()
    f = probe.make_frame(xqm, 2, value, with_members, 77)
    assert probe.frame_state(xqm, f) == (with_members, True, 77, 0, value)
    probe.clear(f)
    members, stack, thread_id, count, held = probe.frame_state(xqm, f)
    assert (members, stack, thread_id, count) == (with_members, False, 77, 0)
    # Object members are released only through a member table.
    assert (held is None) == with_members


def test_generator_clear_releases_the_frame():
    f, g = generator()
    probe.clear(g)
    assert g.gi_frame is None and next(g, "end") == "end"


class Marker:
    pass


@pytest.mark.parametrize("through", ["frame", "list"])
def test_cycles_are_collected(through):
    held = [Marker()]
    f = frame(value=held)
    g = probe.make_generator(xqm, f, "count")
    if through == "frame":
        probe.set_gen(xqm, f, g)  # frame -> generator -> frame
    else:
        held.append(g)  # frame -> list -> generator -> frame
    refs = [weakref.ref(f), weakref.ref(g), weakref.ref(held[0])]
    del f, g, held
    gc.collect()
    assert [r() for r in refs] == [None, None, None]


def test_the_frame_owns_its_member_objects():
    value = Marker()
    ref = weakref.ref(value)
    f = frame(value=value)
    del value
    assert probe.frame_state(xqm, f)[4] is ref()
    del f
    assert ref() is None


def test_wrong_objects_are_refused():
    f, g = generator()
    # The interpreter's descriptors check the receiver before the type's own check.
    for call in (lambda: type(g).__next__(f), lambda: type(g).close(f),
                 lambda: type(g).gi_frame.__get__(f)):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(TypeError, match="not an xquickmonitor module object"):
        probe.make_frame(weakref, 1)
    # A generator handed something else as its frame: the frame's error ends it.
    bad = probe.make_generator(xqm, object(), "count")
    with pytest.raises(TypeError, match="expected _XBare_Frame instance, got "):
        next(bad)
    assert bad.gi_frame is None


def test_many_generators_leave_no_growth():
    def churn():
        f, g = generator(limit=4, value=[1])
        probe.set_gen(xqm, f, g)
        list(g)
        f2, g2 = generator(limit=2)
        next(g2)
        g2.close()
    # About 1 KB stays whatever the rounds, once near 5 KB under load; a leak of one
    # object a round would show over 60 KB.
    assert memory_growth(churn, 2000) < 16384


SCENARIO = CHILD_PRELUDE + "sys.path.insert(0, %r)\n" % str(TEST_EXT) + """
import gc, weakref
from tserver import xquickmonitor as x
import _xqm_probe as p
out = {}
f = p.make_frame(x, 3, None, True, 5)
g = p.make_generator(x, f, "count", True)
out["values"] = list(g)
out["ended"] = [g.gi_frame is None, next(g, "end")]
f = p.make_frame(x, 2)
g = p.make_generator(x, f, "close_self", False)
p.set_gen(x, f, g)
r = weakref.ref(f)
del f
out["close_self"] = next(g)
try:
    next(p.make_generator(x, p.make_frame(x, 1), "raise"))
except ValueError as e:
    out["raise"] = str(e)
f = p.make_frame(x, 1, [], True, 9)
p.clear(f)
out["cleared"] = p.frame_state(x, f)
del g
gc.collect()
out["collected"] = r() is None
print(json.dumps(out))
"""


@pytest.mark.parametrize("interp", MONITORING_INTERPRETERS)
def test_frames_and_generators_in_each_interpreter(interp):
    out = interp.run(SCENARIO)
    assert out == {"values": [0, 1, 2], "ended": [True, "end"], "close_self": 100,
                   "raise": "resume failed", "cleared": [True, False, 9, 0, None],
                   "collected": True}
