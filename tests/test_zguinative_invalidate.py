"""ZGuiNative's wrapper invalidation: marking objects and trees, the wrappers of an
object's descendants, and the deleter that marks a wrapper deleted."""
import textwrap

import pytest

from xserver import import_zguinative, qt_env

ZGuiNative = import_zguinative()

from PyQt6 import sip  # noqa: E402
from PyQt6.QtCore import QObject  # noqa: E402
from PyQt6.QtWidgets import QTabWidget, QWidget  # noqa: E402

PROPERTY = "ZIRK_ENSURE_WRAPPER_INVALIDATION"


def marked(o):
    return PROPERTY.encode() in [bytes(n) for n in o.dynamicPropertyNames()]


def tree():
    """root -> (a -> (a1 -> a11), b): three levels below the root, in creation order."""
    root = QObject()
    root.setObjectName("root")
    made = {"root": root}
    for name, parent in [("a", "root"), ("a1", "a"), ("a11", "a1"), ("b", "root")]:
        made[name] = QObject(made[parent])
        made[name].setObjectName(name)
    return made


@pytest.mark.parametrize("times", [1, 2])
def test_marking_once_or_twice_leaves_one_property_and_a_live_wrapper(qapp, times, capsys):
    w = QWidget()
    for _ in range(times):
        assert ZGuiNative.EnsureInvalidateOnDelete(w, False) is None
    assert [bytes(n) for n in w.dynamicPropertyNames()] == [PROPERTY.encode()]
    assert not sip.isdeleted(w)
    w.setObjectName("still usable")
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("descendants, expected", [
    (False, {"root"}),
    (True, {"root", "a", "a1", "a11", "b"}),
])
def test_marking_a_tree(qapp, descendants, expected):
    made = tree()
    ZGuiNative.EnsureInvalidateOnDelete(made["root"], descendants)
    assert {name for name, o in made.items() if marked(o)} == expected


def test_wrapped_descendants_in_walk_order_are_marked(qapp):
    made = tree()
    found = ZGuiNative.GetWrappedDescendents(made["root"])
    assert [o.objectName() for o in found] == ["a", "a1", "a11", "b"]
    assert all(o is made[o.objectName()] for o in found)
    assert {name for name, o in made.items() if marked(o)} == {"a", "a1", "a11", "b"}


def test_descendants_made_by_qt_have_no_wrappers_yet_are_marked(qapp):
    tabs = QTabWidget()
    tabs.addTab(QWidget(), "one")  # the page's wrapper exists; Qt's own parts have none
    found = ZGuiNative.GetWrappedDescendents(tabs)
    assert [type(o).__name__ for o in found] == ["QWidget"]
    internals = tabs.findChildren(QObject)
    assert len(internals) > 2 and all(marked(o) for o in internals)
    assert not marked(tabs)


def test_marked_tab_bar_destroyed_from_cpp_reads_as_deleted(qapp):
    tabs = QTabWidget()
    bar = tabs.tabBar()
    ZGuiNative.EnsureInvalidateOnDelete(tabs, True)
    sip.delete(tabs)
    with pytest.raises(RuntimeError, match="has been deleted"):
        bar.count()


@pytest.mark.parametrize("value", [None, "replaced"])
def test_replacing_or_removing_the_property_runs_the_deleter(qapp, value, capsys):
    tabs = QTabWidget()
    bar = tabs.tabBar()
    ZGuiNative.EnsureInvalidateOnDelete(bar, False)
    bar.setProperty(PROPERTY, value)
    assert capsys.readouterr().out == "Calling InvalidatSipWrapper on QTabBar\n"
    assert sip.isdeleted(bar)
    assert not sip.isdeleted(tabs)


def test_none_is_a_no_op(qapp):
    assert ZGuiNative.EnsureInvalidateOnDelete(None, True) is None
    assert ZGuiNative.GetWrappedDescendents(None) == []


@pytest.mark.parametrize("call", [
    lambda: ZGuiNative.EnsureInvalidateOnDelete(QObject()),
    lambda: ZGuiNative.EnsureInvalidateOnDelete("w", True),
    lambda: ZGuiNative.GetWrappedDescendents(5),
])
def test_argument_errors(qapp, call):
    with pytest.raises(TypeError):
        call()


def test_process_exiting_with_marked_trees_and_idle_callables_exits_cleanly(xdisplay, fresh):
    r = fresh(textwrap.dedent("""
        import ZGuiNative
        from PyQt6.QtWidgets import QApplication, QTabWidget, QWidget, QLabel
        app = QApplication([])
        window = QWidget()
        tabs = QTabWidget(window)
        tabs.addTab(QLabel("page"), "page")
        window.show()
        app.processEvents()
        ZGuiNative.EnsureInvalidateOnDelete(window, True)
        wrapped = ZGuiNative.GetWrappedDescendents(window)
        idle = ZGuiNative.ZGuiIdleCallbackSupport(print)
        idle.AddCallback(lambda: True, 0)
        print("exiting")
    """), env=qt_env(xdisplay))
    assert (r.returncode, r.stdout, r.stderr) == (0, "exiting\n", "")



# Run in a namespace of their own, so that nothing of them keeps __main__ alive.
LATE_DELETION = """
class Noisy:
    def __init__(self, name):
        self.name, self.write = name, os.write

    def __call__(self, *args):
        return True

    def __del__(self):
        self.write(1, b"released %s\\n" % self.name)


class DeleteAtTeardown:
    def __init__(self, support):
        self.support, self.delete, self.write = support, sip.delete, os.write

    def __del__(self):
        self.write(1, b"finalizing %d\\n" % finalizing())
        self.delete(self.support)
"""


def test_support_destroyed_while_the_interpreter_finalises_runs_no_python(xdisplay, fresh):
    # The support is the C++ side's (the exit's clean-up leaves it); a module that the
    # interpreter clears late deletes it.  Its callables are not released then: their
    # release would run Python code in an interpreter that is going away.
    r = fresh(textwrap.dedent("""
        import os, sys
        import ZGuiNative
        from PyQt6 import sip
        from PyQt6.QtWidgets import QApplication
        app = QApplication([])
        ns = {"os": os, "sip": sip, "finalizing": sys.is_finalizing}
        exec(%r, ns)
        support = ZGuiNative.ZGuiIdleCallbackSupport(ns["Noisy"](b"removal callback"))
        support.AddCallback(ns["Noisy"](b"idle callable"), 0)
        sip.transferto(support, None)
        sys.modules["late"] = type(sys)("late")
        sys.modules["late"].teardown = ns["DeleteAtTeardown"](support)
        del support, ns
        print("exiting", flush=True)
    """) % LATE_DELETION, env=qt_env(xdisplay))
    assert (r.returncode, r.stdout, r.stderr) == (0, "exiting\nfinalizing 1\n", "")
