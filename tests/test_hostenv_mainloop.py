"""The main-loop stand-in that tests pump to run deferred work."""
import pytest

from zirkbase import dlog, timeout


@pytest.fixture(autouse=True)
def clean_loop():
    timeout.Reset()
    yield
    timeout.Reset()


def test_idle_turns_follow_priority_and_repeat_while_true():
    ran = []
    counts = {"b": 2}

    def a():
        ran.append("a")

    def b():
        ran.append("b")
        counts["b"] -= 1
        return counts["b"] > 0

    def c():
        ran.append("c")

    timeout.idle_add(a, priority=timeout.PRIORITY_LOW_IDLE)
    timeout.idle_add(b)
    timeout.idle_add(c)
    assert timeout.RunIdleTurn() == 3
    assert ran == ["b", "c", "a"]
    assert timeout.PendingIdle() == [b]
    assert timeout.RunUntilIdle() == 1
    assert ran == ["b", "c", "a", "b"]


def test_registrations_made_or_withdrawn_during_a_turn():
    ran = []
    tags = {}

    def first():
        ran.append("first")
        timeout.idle_remove(tags["second"])
        timeout.idle_add(lambda: ran.append("late"))

    tags["first"] = timeout.idle_add(first)
    tags["second"] = timeout.idle_add(lambda: ran.append("second"))
    timeout.RunIdleTurn()
    assert ran == ["first"]
    timeout.RunIdleTurn()
    assert ran == ["first", "late"]
    timeout.idle_remove(tags["first"])  # spent tags are ignored


def test_a_raising_callback_is_dropped_and_its_error_leaves_the_pump():
    def bad():
        raise KeyError("x")

    timeout.idle_add(bad)
    with pytest.raises(KeyError):
        timeout.RunIdleTurn()
    assert timeout.PendingIdle() == []


def test_timeouts_fire_once_when_due():
    fired = []
    timeout.timeout_add(500, lambda: fired.append(500))
    gone = timeout.timeout_add(100, lambda: fired.append("removed"))
    timeout.timeout_add(200, lambda: fired.append(200))
    timeout.timeout_remove(gone)
    assert timeout.AdvanceClock(199) == 0
    assert timeout.AdvanceClock(1) == 1
    assert timeout.AdvanceClock(1000) == 1
    assert fired == [200, 500]
    assert timeout.PendingTimeouts() == []


def test_runaway_idle_work_is_reported():
    timeout.idle_add(lambda: True)
    with pytest.raises(RuntimeError):
        timeout.RunUntilIdle(max_turns=5)


def test_no_arg_callback_and_dlog_records():
    assert timeout.NoArgCallback(lambda: 7)(1, 2, k=3) == 7
    dlog.Clear()
    dlog.Log("a", 1)
    try:
        raise ValueError("v")
    except ValueError:
        dlog.LogException("b")
    assert [r[:2] for r in dlog.gRecords] == [("Log", ("a", 1)), ("LogException", ("b",))]
    assert isinstance(dlog.gRecords[1][2], ValueError)
