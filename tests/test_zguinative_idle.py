"""ZGuiNative's idle callbacks on the real Qt event loop: priority groups, ids, the
dispatch and its guards against re-entry, blocking, the debug traces and the timers."""
import sys
import weakref

import pytest

from conftest import BUILD
from xserver import import_zguinative, run_until

ZGuiNative = import_zguinative()

from PyQt6 import sip  # noqa: E402
from PyQt6.QtCore import QEvent, QObject, QTimer  # noqa: E402
from PyQt6.QtGui import QFont  # noqa: E402
from PyQt6.QtWidgets import QDialog, QLabel  # noqa: E402


class CountingSupport(ZGuiNative.ZGuiIdleCallbackSupport):
    """Counts the timer events that reach the dispatcher."""

    def __init__(self, removed):
        super().__init__(removed)
        self.timer_events = 0

    def timerEvent(self, event):
        self.timer_events += 1
        super().timerEvent(event)


@pytest.fixture
def idle(qapp):
    """A support object whose removal callback logs ("removed", id) into its `log`."""
    log = []
    support = CountingSupport(lambda idle_id: log.append(("removed", idle_id)))
    support.log = log
    yield support
    sip.delete(support)


def step(log, name, *results):
    """A callable that logs `name` at each call and returns `results` in turn, then True."""
    pending = iter(results)

    def call():
        log.append(name)
        return next(pending, True)
    return call


class Boom(Exception):
    pass


class BadTruth:
    def __bool__(self):
        raise Boom("truth")


def elapse(ms):
    """Runs the event loop for `ms` milliseconds of a timer of its own."""
    done = []
    QTimer.singleShot(ms, lambda: done.append(True))
    assert run_until(lambda: done)


def test_lower_priority_runs_alone_until_dropped(idle):
    log = idle.log
    first = idle.AddCallback(step(log, "p5", True, True, False), 5)
    second = idle.AddCallback(step(log, "p10"), 10)
    assert (first, second) == (1, 2)
    assert run_until(lambda: "p10" in log)
    assert log[:5] == ["p5", "p5", "p5", ("removed", first), "p10"]


def test_equal_priorities_run_in_registration_order_once_per_tick(idle):
    log = idle.log
    for name in "abc":
        idle.AddCallback(step(log, name), 7)
    idle.AddCallback(step(log, "higher"), 8)
    assert run_until(lambda: log.count("a") >= 3)
    assert log[:7] == ["a", "b", "c", "a", "b", "c", "a"]


def test_callable_added_during_a_pass_waits_for_the_next_tick(idle):
    log = idle.log

    def first():
        log.append("first")
        if log.count("first") == 1:
            idle.AddCallback(step(log, "added"), 3)
        return True
    idle.AddCallback(first, 3)
    idle.AddCallback(step(log, "second"), 3)
    assert run_until(lambda: "added" in log)
    assert log[:5] == ["first", "second", "first", "second", "added"]


def test_callable_removing_itself(idle):
    log = idle.log
    ids = {}

    def remover():
        log.append(("RemoveCallback", idle.RemoveCallback(ids["me"])))
        return True
    ids["me"] = idle.AddCallback(remover, 1)
    idle.AddCallback(step(log, "other"), 1)
    assert run_until(lambda: log.count("other") >= 3)
    assert log[:3] == [("removed", ids["me"]), ("RemoveCallback", True), "other"]
    assert log.count(("removed", ids["me"])) == 1
    assert idle.RemoveCallback(ids["me"]) is False


def _returns_false():
    return False


def _raises():
    raise Boom("call")


def _bad_truth():
    return BadTruth()


@pytest.mark.parametrize("how", ["false result", "exception", "truth test raises", "removed",
                                 "never handed out", "zero"])
def test_remove_callback_without_an_entry_is_false(idle, how, capsys):
    log = idle.log
    dropping = {"false result": _returns_false, "exception": _raises,
                "truth test raises": _bad_truth}
    idle_id = idle.AddCallback(dropping.get(how, step(log, "kept")), 0)
    if how in dropping:
        assert run_until(lambda: ("removed", idle_id) in log)
    elif how == "removed":
        assert idle.RemoveCallback(idle_id) is True
    elif how == "never handed out":
        idle_id += 100
    else:
        idle_id = 0
    assert idle.RemoveCallback(idle_id) is False
    capsys.readouterr()


@pytest.mark.parametrize("where, message", [
    ("call", "Boom: call"),
    ("truth test", "Boom: truth"),
    ("not callable", "TypeError: 'int' object is not callable"),
    ("removal callback", "Boom: removal"),
])
def test_exceptions_are_printed_recorded_and_kept_from_qt(qapp, where, message, capsys, monkeypatch):
    for name in ("last_exc", "last_type", "last_value", "last_traceback"):
        monkeypatch.setattr(sys, name, None, raising=False)
    log = []

    def removed(idle_id):
        log.append(("removed", idle_id))
        if where == "removal callback":
            raise Boom("removal")
    support = ZGuiNative.ZGuiIdleCallbackSupport(removed)
    callables = {"call": _raises, "truth test": _bad_truth, "not callable": 5,
                 "removal callback": _returns_false}
    failing = support.AddCallback(callables[where], 0)
    support.AddCallback(step(log, "next group"), 1)
    assert run_until(lambda: "next group" in log)
    assert log[0] == ("removed", failing)
    assert message in capsys.readouterr().err
    assert f"{type(sys.last_exc).__name__}: {sys.last_exc}" == message
    sip.delete(support)


@pytest.mark.parametrize("result, enabled, shown", [
    (True, True, 1),
    (False, True, 0),
    (Boom, True, -1),
    (True, False, None),
])
def test_debug_traces(idle, capsys, result, enabled, shown):
    def traced():
        if result is Boom:
            raise Boom("traced")
        return result
    idle.SetEnableDebugLogging(enabled)
    assert idle.GetEnableDebugLogging() is enabled
    calls = idle.log
    idle.AddCallback(lambda: calls.append(1) or traced(), 0)
    assert run_until(lambda: calls)
    idle.SetEnableDebugLogging(False)
    out = capsys.readouterr().out
    if shown is None:
        assert out == ""
    else:
        first = out.splitlines()[:2]
        assert first[0].startswith("Calling idle: <function test_debug_traces.<locals>.<lambda>")
        assert first[1] == f"Idle returned {shown}"


class BrokenStream:
    def write(self, text):
        raise Boom("write")


@pytest.mark.parametrize("stdout, error", [(None, ""), (BrokenStream(), "Boom: write")])
def test_debug_traces_without_a_working_stdout(idle, capsys, monkeypatch, stdout, error):
    monkeypatch.setattr(sys, "stdout", stdout)
    monkeypatch.setattr(sys, "last_exc", None, raising=False)
    idle.SetEnableDebugLogging(True)
    idle.AddCallback(step(idle.log, "traced", False), 0)
    assert run_until(lambda: len(idle.log) == 2)
    idle.SetEnableDebugLogging(False)
    assert idle.log[0] == "traced" and idle.log[1][0] == "removed"
    assert error in capsys.readouterr().err
    if error:
        assert str(sys.last_exc) == "write"


def test_blocked_support_calls_nothing_while_its_timers_run(idle):
    log = idle.log
    idle.SetBlocked(True)
    assert idle.GetBlocked() is True
    idle.AddCallback(step(log, "a"), 0)
    before = idle.timer_events
    assert run_until(lambda: idle.timer_events >= before + 20)
    assert log == []
    idle.SetBlocked(False)
    assert idle.GetBlocked() is False
    assert run_until(lambda: "a" in log)


def test_timers_run_only_while_entries_exist(idle):
    elapse(100)
    assert idle.timer_events == 0
    idle.AddCallback(step(idle.log, "once", False), 0)
    assert run_until(lambda: len(idle.log) == 2)
    quiet = idle.timer_events
    elapse(200)
    assert idle.timer_events == quiet
    idle.AddCallback(step(idle.log, "again"), 0)
    assert run_until(lambda: "again" in idle.log)
    assert idle.timer_events > quiet


def test_support_dropped_inside_its_callable_lives_until_the_dispatch_returns(qapp):
    log = []
    holder = [ZGuiNative.ZGuiIdleCallbackSupport(lambda idle_id: log.append(("removed", idle_id)))]
    ref = weakref.ref(holder[0])

    def dropper():
        holder.clear()
        log.append("dropped")
        return True

    def after():
        log.append(("alive", ref() is not None))
        return True
    holder[0].AddCallback(dropper, 0)
    holder[0].AddCallback(after, 0)
    assert run_until(lambda: ref() is None)
    assert log == ["dropped", ("alive", True)]


class PaintCounter(QObject):
    def __init__(self):
        super().__init__()
        self.paints = 0

    def eventFilter(self, watched, event):
        if event.type() == QEvent.Type.Paint:
            self.paints += 1
        return False


def test_modal_dialog_keeps_its_group_running_as_seen_on_screen(idle, qapp):
    """A callable opens a modal dialog; another callable of its group advances the
    dialog's label, and the screen shows it advancing."""
    dialog = QDialog()
    label = QLabel("0", dialog)
    label.setFont(QFont("Sans", 28))
    label.setGeometry(10, 10, 240, 60)
    dialog.resize(260, 80)
    counter = PaintCounter()
    label.installEventFilter(counter)
    state = {"opener": 0, "value": 0, "painted": -1, "shots": [], "opener during": set()}

    def opener():
        state["opener"] += 1
        if state["opener"] == 1:
            dialog.exec()
        return True

    def advancer():
        # The label moves on once its current text has been painted.
        state["opener during"].add(state["opener"])
        exposed = dialog.windowHandle() is not None and dialog.windowHandle().isExposed()
        if not exposed or counter.paints == state["painted"]:
            return True
        if state["value"] in (1, 5):
            state["shots"].append(qapp.primaryScreen().grabWindow(dialog.winId()).toImage())
        if state["value"] == 5:
            dialog.accept()
            return False
        state["value"] += 1
        state["painted"] = counter.paints
        label.setText(str(state["value"]))
        return True
    idle.AddCallback(opener, 5)
    idle.AddCallback(advancer, 5)
    assert run_until(lambda: len(state["shots"]) == 2 and state["opener"] >= 2)
    assert state["opener during"] == {1}
    shots = [shot.copy(label.geometry()) for shot in state["shots"]]
    folder = BUILD / "screenshots"
    folder.mkdir(exist_ok=True)
    for n, shot in enumerate(state["shots"], 1):
        assert shot.save(str(folder / f"idle-modal-{n}.png"))
    assert shots[0] != shots[1]
    for shot in shots:
        colours = {shot.pixel(x, y) for x in range(shot.width()) for y in range(shot.height())}
        assert len(colours) > 1


@pytest.mark.parametrize("call", [
    lambda s: s.AddCallback(print),
    lambda s: s.AddCallback(print, "5"),
    lambda s: s.RemoveCallback("1"),
    lambda s: s.SetBlocked(),
    lambda s: ZGuiNative.ZGuiIdleCallbackSupport(),
])
def test_argument_errors(idle, call):
    with pytest.raises(TypeError):
        call(idle)
