"""An X server for the tests that need a display: one Xvfb per test process.

`xdisplay` (session scope) starts Xvfb on a free display number, waits until it
accepts clients and yields the display name (":N"); the server stops with the session.
Tests that need it skip, with the reason, when Xvfb is not installed.
"""
import os
import shutil
import subprocess
import time

import pytest

# Variables of the sanitizer run that must not reach programs we did not build.
_SANITIZER_VARS = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")


def plain_env(**extra):
    """The environment for a program outside the build: no sanitizer variables."""
    env = {k: v for k, v in os.environ.items() if k not in _SANITIZER_VARS}
    env.update(extra)
    return env


def _free_display():
    for n in range(90 + os.getpid() % 400, 1000):
        if not os.path.exists("/tmp/.X%d-lock" % n) and not os.path.exists("/tmp/.X11-unix/X%d" % n):
            return n
    raise RuntimeError("no free X display number")


@pytest.fixture(scope="session")
def xdisplay():
    if shutil.which("Xvfb") is None:
        pytest.skip("Xvfb is not installed")
    for _attempt in range(5):
        n = _free_display()
        proc = subprocess.Popen(["Xvfb", ":%d" % n, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=plain_env())
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and proc.poll() is None:
            if os.path.exists("/tmp/.X11-unix/X%d" % n):
                break
            time.sleep(0.05)
        if proc.poll() is None and os.path.exists("/tmp/.X11-unix/X%d" % n):
            break
        proc.kill()
        proc.wait()
    else:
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
