"""An X server for the tests that need a display: one Xvfb per test process.

`xdisplay` (session scope) starts Xvfb on a display number it picks, waits until it
accepts clients and yields the display name (":N"); the server stops with the session.
Tests that need it skip, with the reason, when Xvfb is not installed.

`qapp` (session scope) is the process's QApplication on that display; `run_until`
runs its event loop until a condition holds; `import_zguinative` gives the Qt support
library.  conftest.py registers the fixtures once for the whole suite, so every test
shares one server and one application.
"""
import os
import select
import shutil
import subprocess
import sys
import time

import pytest

# Variables of the sanitizer run that must not reach programs we did not build.
_SANITIZER_VARS = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")


def plain_env(**extra):
    """The environment for a program outside the build: no sanitizer variables."""
    env = {k: v for k, v in os.environ.items() if k not in _SANITIZER_VARS}
    env.update(extra)
    return env


def _read_display(fd, proc, seconds):
    """The display number Xvfb writes to `fd` once it accepts clients, or None when it
    ends or `seconds` pass first."""
    deadline = time.monotonic() + seconds
    text = b""
    while time.monotonic() < deadline and proc.poll() is None:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            chunk = os.read(fd, 64)
            if not chunk:
                break
            text += chunk
            if text.endswith(b"\n"):
                return int(text)
    return None


@pytest.fixture(scope="session")
def xdisplay():
    if shutil.which("Xvfb") is None:
        pytest.skip("Xvfb is not installed")
    # Xvfb picks a free display number itself (-displayfd), so that test processes
    # started together never race for one.
    read_end, write_end = os.pipe()
    try:
        proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24",
                                 "-nolisten", "tcp"], pass_fds=(write_end,),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=plain_env())
        os.close(write_end)
        n = _read_display(read_end, proc, 10)
    finally:
        os.close(read_end)
    if n is None:
        proc.kill()
        proc.wait()
        pytest.fail("Xvfb did not start")
    try:
        yield ":%d" % n
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def import_zguinative():
    """The module ZGuiNative."""
    import ZGuiNative
    return ZGuiNative


def qt_env(display, **extra):
    """The environment for a fresh interpreter running Qt on `display`: the test
    process's own, with the sanitizer's variables for the modules it imports."""
    return dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb", **extra)


@pytest.fixture(scope="session")
def qapp(xdisplay):
    os.environ.update(DISPLAY=xdisplay, QT_QPA_PLATFORM="xcb")
    from PyQt6.QtWidgets import QApplication
    app = QApplication.instance() or QApplication(["pytest"])
    yield app
    for w in app.topLevelWidgets():
        w.close()
    app.processEvents()


def run_until(condition, seconds=10.0):
    """Runs the Qt event loop until condition() is true; False after `seconds`."""
    from PyQt6.QtCore import QCoreApplication, QEventLoop, QTimer
    # A heartbeat, so that waiting for events never outlasts the deadline.
    heartbeat = QTimer()
    heartbeat.start(5)
    deadline = time.monotonic() + seconds
    try:
        while not condition():
            if time.monotonic() > deadline:
                return False
            QCoreApplication.processEvents(QEventLoop.ProcessEventsFlag.WaitForMoreEvents)
    finally:
        heartbeat.stop()
    return True


def xdotool(display, *args):
    """Runs xdotool on `display`: real input events through the X server."""
    if shutil.which("xdotool") is None:
        pytest.skip("xdotool is not installed")
    subprocess.run(["xdotool", *args], env=plain_env(DISPLAY=display), check=True,
                   capture_output=True)
