"""ZGuiNative as Python sees it: its names and the signatures its binding shows."""
import pytest

from xserver import import_zguinative

ZGuiNative = import_zguinative()

Idle = ZGuiNative.ZGuiIdleCallbackSupport
Filter = ZGuiNative.ZGuiByTypeEventFilter
App = ZGuiNative.ZGuiApplication


@pytest.mark.parametrize("obj, signature", [
    (Idle, "ZGuiIdleCallbackSupport(callback: Any)"),
    (Idle.AddCallback, "AddCallback(self, callback: Any, priority: int) -> int"),
    (Idle.RemoveCallback, "RemoveCallback(self, idle_id: int) -> bool"),
    (Idle.SetBlocked, "SetBlocked(self, blocked: bool)"),
    (Idle.GetBlocked, "GetBlocked(self) -> bool"),
    (Idle.SetEnableDebugLogging, "SetEnableDebugLogging(self, enable_debug_logging: bool)"),
    (Idle.GetEnableDebugLogging, "GetEnableDebugLogging(self) -> bool"),
    (ZGuiNative.EnsureInvalidateOnDelete, "EnsureInvalidateOnDelete(o: QObject|None, descendants: bool)"),
    (ZGuiNative.GetWrappedDescendents, "GetWrappedDescendents(o: QObject|None) -> Any"),
    (Filter, "ZGuiByTypeEventFilter(upStream: QObject|None, aliveObj: QObject|None = None)"),
    (Filter.CreateInstance,
     "CreateInstance(upStream: QObject|None, parent: QObject|None) -> ZGuiByTypeEventFilter|None"),
    (Filter.SetValidEventTypes, "SetValidEventTypes(self, event_types: Iterable[int])"),
    (App, "ZGuiApplication()"),
    (App.CreateInstance, "CreateInstance(argv: Any) -> ZGuiApplication|None"),
    (App.SetFileOpenCallback, "SetFileOpenCallback(self, callback: Any)"),
    (App.SetNativeKeyEventCallback, "SetNativeKeyEventCallback(self, callback: Any)"),
])
def test_signatures(obj, signature):
    assert obj.__doc__ == signature


PROTECTED = ["sender", "receivers", "timerEvent", "childEvent", "customEvent", "connectNotify",
             "disconnectNotify", "senderSignalIndex", "isSignalConnected"]


@pytest.mark.parametrize("cls, extra", [(Idle, []), (Filter, ["eventFilter"]), (App, ["event"])])
def test_qobject_protected_methods_are_offered(cls, extra):
    assert [name for name in PROTECTED + extra if not callable(getattr(cls, name, None))] == []


def test_python_subclass_reaches_protected_methods(qapp):
    class Support(Idle):
        pass
    support = Support(None)
    assert support.sender() is None
    assert support.senderSignalIndex() == -1
