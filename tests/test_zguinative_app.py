"""ZGuiNative's application class: the single application made from an argument
list, and the file-open callback.  Each case needs an application of its own, so it
runs in a fresh interpreter on the suite's X server."""
import json
import textwrap

import pytest

from xserver import import_zguinative, qt_env

ZGuiNative = import_zguinative()

PRELUDE = """
import json, sys
import ZGuiNative
from PyQt6.QtCore import QCoreApplication
from PyQt6.QtWidgets import QApplication
App = ZGuiNative.ZGuiApplication

class Boom(Exception):
    pass

class Unprintable:
    def __str__(self):
        raise Boom("str")
"""


@pytest.fixture
def run_app(xdisplay, fresh):
    """Runs a script after PRELUDE in a fresh interpreter; the JSON of its last line."""
    def run(code):
        r = fresh(PRELUDE + textwrap.dedent(code), env=qt_env(xdisplay))
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout.splitlines()[-1]), r.stderr
    return run


def test_create_instance_hands_its_arguments_to_qt_once(run_app):
    result, _ = run_app("""
        app = App.CreateInstance(["prog", b"bytes-arg", 42])
        first = QCoreApplication.arguments()
        again = App.CreateInstance(["other", "list"])
        print(json.dumps([type(app).__name__, first, again is app,
                          QCoreApplication.instance() is app, QCoreApplication.arguments()]))
    """)
    assert result == ["ZGuiApplication", ["prog", "bytes-arg", "42"], True, True,
                      ["prog", "bytes-arg", "42"]]


@pytest.mark.parametrize("argv, error", [
    ("None", "TypeError"),
    ("['prog', Unprintable()]", "Boom"),
    ("iter(['prog'])", "TypeError"),
])
def test_create_instance_failing_on_its_arguments_makes_nothing(run_app, argv, error):
    result, _ = run_app(f"""
        try:
            App.CreateInstance({argv})
        except Exception as e:
            raised = type(e).__name__
        made = QCoreApplication.instance() is not None
        app = App.CreateInstance(["after"])
        print(json.dumps([raised, made, QCoreApplication.arguments()]))
    """)
    assert result == [error, False, ["after"]]


@pytest.mark.parametrize("existing", ["QApplication([])", "App()"])
def test_create_instance_refuses_an_application_it_did_not_make(run_app, existing):
    result, _ = run_app(f"""
        other = {existing}
        try:
            App.CreateInstance(["prog"])
        except RuntimeError as e:
            raised = str(e)
        print(json.dumps([raised, QCoreApplication.instance() is other]))
    """)
    assert result == ["an application object exists already", True]


def test_file_open_reaches_the_callback_as_str(run_app):
    result, _ = run_app("""
        import _qtevent_probe
        app = App.CreateInstance(["prog"])
        opened = []
        app.SetFileOpenCallback(opened.append)
        verdicts = [_qtevent_probe.SendFileOpen("/tmp/a b/\u00fcber.py")]
        app.SetFileOpenCallback("not callable")
        verdicts.append(_qtevent_probe.SendFileOpen("/tmp/ignored.py"))
        print(json.dumps([opened, verdicts]))
    """)
    assert result == [["/tmp/a b/\u00fcber.py"], [False, False]]


@pytest.mark.parametrize("failure", ["raise Boom('file')", "return BadTruth()"])
def test_failing_file_open_callback_still_reaches_qapplication(run_app, failure):
    result, err = run_app(f"""
        import _qtevent_probe
        class BadTruth:
            def __bool__(self):
                raise Boom("truth")
        app = App.CreateInstance(["prog"])
        def callback(name):
            {failure}
        app.SetFileOpenCallback(callback)
        verdict = _qtevent_probe.SendFileOpen("/tmp/x.py")
        recorded = str(sys.last_exc)
        app.SetFileOpenCallback(None)
        print(json.dumps([verdict, recorded, _qtevent_probe.SendFileOpen("/tmp/x.py")]))
    """)
    expected = "file" if "file" in failure else "truth"
    assert result == [False, expected, False]
    assert f"Boom: {expected}" in err


def test_callbacks_are_held_once_and_released(run_app):
    result, _ = run_app("""
        from PyQt6 import sip
        app = App()
        def callback(*args):
            pass
        counts = [sys.getrefcount(callback)]
        app.SetFileOpenCallback(callback)
        app.SetNativeKeyEventCallback(callback)
        counts.append(sys.getrefcount(callback))
        app.SetFileOpenCallback(callback)
        counts.append(sys.getrefcount(callback))
        app.SetNativeKeyEventCallback(5)
        counts.append(sys.getrefcount(callback))
        sip.delete(app)
        counts.append(sys.getrefcount(callback))
        print(json.dumps([c - counts[0] for c in counts]))
    """)
    assert result == [0, 2, 2, 1, 0]


def test_create_instance_in_the_suite_process_refuses(qapp):
    with pytest.raises(RuntimeError, match="an application object exists already"):
        ZGuiNative.ZGuiApplication.CreateInstance(["prog"])


@pytest.mark.parametrize("call", [
    lambda: ZGuiNative.ZGuiApplication.CreateInstance(),
    lambda: ZGuiNative.ZGuiApplication("argv"),
])
def test_argument_errors(qapp, call):
    with pytest.raises(TypeError):
        call()
