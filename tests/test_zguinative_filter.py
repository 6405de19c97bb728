"""ZGuiNative's by-type event filter: the chosen event types reach the upstream
object's eventFilter and its verdict comes back; real input through the X server."""
import pytest

from xserver import import_zguinative, run_until, xdotool

ZGuiNative = import_zguinative()

from PyQt6 import sip  # noqa: E402
from PyQt6.QtCore import QEvent, QObject  # noqa: E402
from PyQt6.QtWidgets import QLineEdit, QPushButton  # noqa: E402

PRESS, RELEASE, KEY = 2, 3, 6


class Upstream(QObject):
    """Records the events it is asked about and gives a fixed verdict."""

    def __init__(self, verdict):
        super().__init__()
        self.verdict = verdict
        self.seen = []

    def eventFilter(self, watched, event):
        self.seen.append(event.type().value)
        return self.verdict


class Arrivals(QObject):
    """An application-wide observer of the event types each object is sent."""

    def __init__(self):
        super().__init__()
        self.types = {}

    def eventFilter(self, watched, event):
        self.types.setdefault(id(watched), []).append(event.type().value)
        return False

    def of(self, o):
        return self.types.get(id(o), [])


@pytest.fixture
def arrivals(qapp):
    observer = Arrivals()
    qapp.installEventFilter(observer)
    yield observer
    qapp.removeEventFilter(observer)


def shown(widget):
    widget.move(60, 60)
    widget.resize(160, 40)
    widget.show()
    assert run_until(lambda: widget.windowHandle() is not None and widget.windowHandle().isExposed())
    return widget


def click(display, widget):
    centre = widget.mapToGlobal(widget.rect().center())
    xdotool(display, "mousemove", str(centre.x()), str(centre.y()), "click", "1")


@pytest.mark.parametrize("types, verdict, forwarded, clicked", [
    ([PRESS, RELEASE], True, [PRESS, RELEASE], False),
    ([PRESS, RELEASE], False, [PRESS, RELEASE], True),
    ([], True, [], True),
])
def test_real_click_on_a_filtered_button(qapp, xdisplay, arrivals, types, verdict, forwarded,
                                         clicked):
    button = shown(QPushButton("press"))
    upstream = Upstream(verdict)
    event_filter = ZGuiNative.ZGuiByTypeEventFilter(upstream, button)
    event_filter.SetValidEventTypes(types)
    button.installEventFilter(event_filter)
    clicks = []
    button.clicked.connect(lambda: clicks.append(True))
    click(xdisplay, button)
    assert run_until(lambda: RELEASE in arrivals.of(button))
    assert upstream.seen == forwarded
    assert bool(clicks) is clicked
    button.close()


def test_real_key_press_is_not_forwarded(qapp, xdisplay, arrivals):
    line = shown(QLineEdit())
    upstream = Upstream(False)
    event_filter = ZGuiNative.ZGuiByTypeEventFilter(upstream, line)
    event_filter.SetValidEventTypes([PRESS, RELEASE])
    line.installEventFilter(event_filter)
    click(xdisplay, line)
    assert run_until(lambda: RELEASE in arrivals.of(line))
    xdotool(xdisplay, "key", "x")
    assert run_until(lambda: line.text() == "x")
    assert KEY in arrivals.of(line)
    assert upstream.seen == [PRESS, RELEASE]
    line.close()


@pytest.mark.parametrize("types, event_type, verdict, result, forwarded", [
    ([PRESS, RELEASE], PRESS, True, True, [PRESS]),
    ([PRESS, RELEASE], RELEASE, False, False, [RELEASE]),
    ([PRESS, RELEASE], KEY, True, False, []),
    ([], PRESS, True, False, []),
    ([KEY, KEY], KEY, True, True, [KEY]),
])
def test_verdicts(qapp, types, event_type, verdict, result, forwarded):
    upstream = Upstream(verdict)
    event_filter = ZGuiNative.ZGuiByTypeEventFilter(upstream)
    event_filter.SetValidEventTypes(types)
    assert event_filter.eventFilter(QObject(), QEvent(QEvent.Type(event_type))) is result
    assert upstream.seen == forwarded


def test_set_valid_event_types_replaces_the_set(qapp):
    upstream = Upstream(True)
    event_filter = ZGuiNative.ZGuiByTypeEventFilter(upstream)
    event_filter.SetValidEventTypes([PRESS])
    event_filter.SetValidEventTypes([RELEASE])
    watched = QObject()
    results = [event_filter.eventFilter(watched, QEvent(QEvent.Type(t))) for t in (PRESS, RELEASE)]
    assert results == [False, True]
    event_filter.SetValidEventTypes([])
    assert event_filter.eventFilter(watched, QEvent(QEvent.Type(RELEASE))) is False
    assert upstream.seen == [RELEASE]


@pytest.mark.parametrize("upstream", ["destroyed", "none"])
def test_missing_upstream_is_never_called(qapp, upstream):
    target = Upstream(True) if upstream == "destroyed" else None
    event_filter = ZGuiNative.ZGuiByTypeEventFilter(target)
    event_filter.SetValidEventTypes([PRESS])
    if target is not None:
        sip.delete(target)
    assert event_filter.eventFilter(QObject(), QEvent(QEvent.Type(PRESS))) is False


@pytest.mark.parametrize("with_parent", [True, False])
def test_create_instance(qapp, with_parent):
    upstream = Upstream(True)
    parent = QObject() if with_parent else None
    event_filter = ZGuiNative.ZGuiByTypeEventFilter.CreateInstance(upstream, parent)
    assert type(event_filter) is ZGuiNative.ZGuiByTypeEventFilter
    assert event_filter.parent() is parent
    assert sip.ispyowned(event_filter) is not with_parent
    event_filter.SetValidEventTypes([PRESS])
    assert event_filter.eventFilter(QObject(), QEvent(QEvent.Type(PRESS))) is True
    if with_parent:
        sip.delete(parent)
        assert sip.isdeleted(event_filter)


def test_constructor_parent_owns_the_filter(qapp):
    parent = QObject()
    event_filter = ZGuiNative.ZGuiByTypeEventFilter(None, parent)
    assert event_filter.parent() is parent
    assert not sip.ispyowned(event_filter)


@pytest.mark.parametrize("call", [
    lambda: ZGuiNative.ZGuiByTypeEventFilter(),
    lambda: ZGuiNative.ZGuiByTypeEventFilter("upstream"),
    lambda: ZGuiNative.ZGuiByTypeEventFilter(None).SetValidEventTypes(["2"]),
    lambda: ZGuiNative.ZGuiByTypeEventFilter(None).SetValidEventTypes(2),
    lambda: ZGuiNative.ZGuiByTypeEventFilter.CreateInstance(None),
])
def test_argument_errors(qapp, call):
    with pytest.raises(TypeError):
        call()
