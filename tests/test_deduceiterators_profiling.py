"""pysource.deduceiterators under profilers: every function and operation is reported
as a frame of its own name (file "deduceiterators"), called from Python or at C level
through the test-only module's calls of the C tables."""
import cProfile
import profile
import pstats
import sys

import pytest

import leakcheck
from deduceiter_support import exhausted, slot
import _deduceiter_probe as probe
from pysource import deduceiterators as di

DATA = b"a;'x;y';c"  # three entries, one string literal


def walk_at_c_level():
    it = probe.c_info_bytes_iter(DATA, None, None, None)
    while slot("GetNext", it) is not exhausted():
        pass
    slot("Done", it)


def walk_from_python():
    it = di.InfoBytesIter(DATA, None, None, None)
    for _ in it:
        pass


def own_stats(prof):
    """{name: (calls, {caller name, ...})} of the module's reported frames."""
    stats = pstats.Stats(prof).stats
    return {name: (nc, {c[2] for c in callers if c[0] == "deduceiterators"})
            for (file, _, name), (_, nc, _, _, callers) in stats.items()
            if file == "deduceiterators"}


# Per walk: the factory and its _Init, four GetNext (three entries and the end), each
# advancing once, the literal's end searched once; Done re-initialises the iterator.
WALK_COUNTS = {"InfoBytesIter": 1, "_Init": 1, "GetNext": 4, "AdvanceToNext": 4,
               "_FindStringLiteralEnd": 1}


@pytest.mark.parametrize("walk, extra", [
    (walk_at_c_level, {"Done": 1, "_Init": 1}),
    (walk_from_python, {}),
])
@pytest.mark.parametrize("profiler", [cProfile.Profile, profile.Profile])
def test_profilers_count_every_call(walk, extra, profiler):
    prof = profiler()
    prof.runcall(lambda: [walk() for _ in range(3)])
    counts = {name: n for name, (n, _) in own_stats(prof).items()}
    expected = dict(WALK_COUNTS)
    for name, n in extra.items():
        expected[name] = expected.get(name, 0) + n
    assert counts == {name: 3 * n for name, n in expected.items()}


def test_cprofile_sees_nested_calls_as_callers():
    prof = cProfile.Profile()
    prof.runcall(walk_at_c_level)
    stats = own_stats(prof)
    assert stats["InfoBytesIter"][1] == set()
    assert stats["_Init"][1] == {"InfoBytesIter", "Done"}
    assert stats["AdvanceToNext"][1] == {"GetNext"}
    assert stats["_FindStringLiteralEnd"][1] == {"AdvanceToNext"}


def record_events(fn):
    events = []

    def hook(frame, event, arg):
        code = frame.f_code
        if code.co_filename == "deduceiterators":
            back = frame.f_back
            events.append((event, code.co_qualname, back.f_code.co_name if back else None))

    sys.setprofile(hook)
    try:
        fn()
    finally:
        sys.setprofile(None)
    return events


def test_setprofile_sees_frames_chained_to_their_callers():
    it = probe.c_info_bytes_iter(DATA, None, None, None)
    events = record_events(lambda: (probe.c_info_bytes_iter(DATA, None, None, None),
                                    probe.ib_slot("GetNext", it)))
    assert events == [
        ("call", "InfoBytesIter", "<lambda>"),
        ("call", "CInfoBytesIter._Init", "InfoBytesIter"),
        ("return", "CInfoBytesIter._Init", "InfoBytesIter"),
        ("return", "InfoBytesIter", "<lambda>"),
        ("call", "CInfoBytesIter.GetNext", "<lambda>"),
        ("call", "CInfoBytesIter.AdvanceToNext", "GetNext"),
        ("return", "CInfoBytesIter.AdvanceToNext", "GetNext"),
        ("return", "CInfoBytesIter.GetNext", "<lambda>"),
    ]


def test_setprofile_frame_and_return_value():
    seen = []

    def hook(frame, event, arg):
        if frame.f_code.co_filename == "deduceiterators":
            seen.append((event, frame.f_code.co_name, frame.f_code.co_firstlineno,
                         frame.f_lineno, arg))

    sys.setprofile(hook)
    try:
        it = di.ClearedSingleResolvedIter()
    finally:
        sys.setprofile(None)
    (_, name, first, line, none), (_, _, _, _, result) = seen
    assert (name, none, result) == ("ClearedSingleResolvedIter", None, it)
    assert first == line > 0


def test_an_error_is_reported_as_a_return():
    def bad():
        with pytest.raises(ValueError, match="Invalid start"):
            next(di.InfoBytesIter(b":u", None, None, None))

    events = record_events(bad)
    assert [e[:2] for e in events[-4:]] == [
        ("call", "CInfoBytesIter.GetNext"), ("call", "CInfoBytesIter.AdvanceToNext"),
        ("return", "CInfoBytesIter.AdvanceToNext"), ("return", "CInfoBytesIter.GetNext")]
    prof = cProfile.Profile()
    prof.runcall(bad)
    assert {n: c for n, (c, _) in own_stats(prof).items()} == {
        "InfoBytesIter": 1, "_Init": 1, "GetNext": 1, "AdvanceToNext": 1}


@pytest.mark.parametrize("event", ["call", "return"])
def test_a_raising_profile_function_fails_the_call(event):
    def hook(frame, ev, arg):
        if frame.f_code.co_name == "InfoBytesIter" and ev == event:
            raise KeyError(event)

    sys.setprofile(hook)
    try:
        with pytest.raises(KeyError, match=event):
            probe.c_info_bytes_iter(DATA, None, None, None)
        assert sys.getprofile() is None  # the interpreter removes a failed function
    finally:
        sys.setprofile(None)


def test_a_raising_profile_function_around_a_call_that_cannot_fail():
    it = probe.c_info_bytes_iter(DATA, None, None, None)
    slot("GetNext", it)
    caught = []
    old = sys.unraisablehook
    sys.unraisablehook = caught.append

    def hook(frame, ev, arg):
        if frame.f_code.co_name == "GetCurrentKind":
            raise KeyError(ev)

    sys.setprofile(hook)
    try:
        assert slot("GetCurrentKind", it) == ord("!")
    finally:
        sys.setprofile(None)
        sys.unraisablehook = old
    assert [type(u.exc_value) for u in caught] == [KeyError]


def test_calls_made_by_a_profiler_callback_are_not_reported():
    events = []

    def hook(frame, event, arg):
        events.append(frame.f_code.co_name)
        if event == "c_call" and arg is probe.ib_slot:
            di.InfoBytesIter(DATA, None, None, None)

    it = probe.c_info_bytes_iter(DATA, None, None, None)
    sys.setprofile(hook)
    try:
        slot("GetNext", it)
    finally:
        sys.setprofile(None)
    assert "InfoBytesIter" not in events and "GetNext" in events


def test_nothing_is_reported_without_a_profiler():
    # A tracer and a monitoring tool other than the profilers' see none of the frames.
    traced, started = [], []

    def tracer(frame, event, arg):
        traced.append(frame.f_code.co_filename)
        return tracer

    mon = sys.monitoring
    tool = mon.COVERAGE_ID
    mon.use_tool_id(tool, "test")
    mon.register_callback(tool, mon.events.PY_START,
                          lambda code, offset: started.append(code.co_filename))
    mon.set_events(tool, mon.events.PY_START)
    sys.settrace(tracer)
    try:
        walk_at_c_level()
        walk_from_python()
    finally:
        sys.settrace(None)
        mon.set_events(tool, 0)
        mon.free_tool_id(tool)
    assert "deduceiterators" not in traced + started
    assert started  # the tool did listen


def test_no_leak_while_profiled():
    prof = cProfile.Profile()

    def workload():
        sys.setprofile(lambda *a: None)
        try:
            walk_at_c_level()
            walk_from_python()
        finally:
            sys.setprofile(None)
        prof.runcall(walk_at_c_level)

    if leakcheck.counts_references(di):
        assert leakcheck.reference_growth(workload, 800) < 200
    else:
        assert leakcheck.memory_growth(workload, 200) < 20000
