"""The main-loop stand-in that tests pump to run deferred work."""
import sys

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


class Owner:
    """A destroyable owner of registrations."""

    def __new__(cls):
        from zirkbase import destroyable
        return destroyable.CDestroyable(())


def test_periodic_timeout_repeats_while_true_and_ends_with_owner():
    owner, ticks = Owner(), []
    timeout.timeout_add_while_alive(100, lambda: ticks.append(1) or len(ticks) < 3, owner)
    timeout.AdvanceClock(50)
    assert ticks == []
    timeout.AdvanceClock(1000)
    assert ticks == [1, 1, 1] and timeout.PendingTimeouts() == []
    other = []
    timeout.timeout_add_while_alive(100, lambda: other.append(1) or True, owner)
    timeout.AdvanceClock(250)
    owner.destroy()
    timeout.AdvanceClock(1000)
    assert other == [1, 1]


def test_idle_while_alive_ends_with_owner():
    owner, ran = Owner(), []
    timeout.idle_add_while_alive(lambda: ran.append(1) or True, owner,
                                 priority=timeout.PRIORITY_HIGH_IDLE)
    timeout.RunIdleTurn()
    owner.destroy()
    assert timeout.RunIdleTurn() == 0 and ran == [1]


# Each live "destroy" handler of a while-alive registration holds the function that
# ends it: a registration that ended by itself must not leave its handler on an owner
# that outlives it.
@pytest.mark.parametrize("end", ["spent", "withdrawn", "raised", "fired", "timeout withdrawn"])
def test_an_ended_registration_leaves_no_handler_on_its_owner(end):
    owner = Owner()
    remove = timeout.timeout_remove if end.startswith(("fired", "timeout")) else timeout.idle_remove
    before = sys.getrefcount(remove)

    def fail():
        raise ValueError("x")

    for _ in range(50):
        if end == "spent":
            timeout.idle_add_while_alive(lambda: False, owner)
            timeout.RunIdleTurn()
        elif end == "withdrawn":
            timeout.idle_remove(timeout.idle_add_while_alive(lambda: True, owner))
        elif end == "raised":
            timeout.idle_add_while_alive(fail, owner)
            with pytest.raises(ValueError):
                timeout.RunIdleTurn()
        elif end == "fired":
            timeout.timeout_add_while_alive(10, lambda: False, owner)
            timeout.AdvanceClock(10)
        else:
            timeout.timeout_remove(timeout.timeout_add_while_alive(10, lambda: True, owner))
    assert sys.getrefcount(remove) == before
    owner.destroy()


def test_spent_ids_are_ignored_and_durations_recorded():
    tag = timeout.idle_add(lambda: False)
    timeout.RunIdleTurn()
    timeout.idle_remove(tag)
    tag = timeout.timeout_add(10, lambda: None)
    timeout.AdvanceClock(10)
    timeout.timeout_remove(tag)
    assert len(timeout.gDurations) == 2 and all(d >= 0 for _, d in timeout.gDurations)


def test_no_obj_callback_drops_the_emitter():
    got = []
    handler = timeout.NoObjCallback(lambda *args: got.append(args))
    handler("emitter", 1, 2)
    assert got == [(1, 2)]
