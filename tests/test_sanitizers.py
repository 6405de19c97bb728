"""The sanitizer build's own wiring (make test-asan): a fault committed in one of our
modules is reported and fails the run, and only a leak made wholly inside the
interpreter is let through.  Skipped outside the sanitizer build."""
import os
import re
import subprocess
import sys

import pytest

from conftest import ROOT, PYTHON_TREE, TEST_EXT

import _sanitizer_probe as probe

pytestmark = pytest.mark.skipif(not probe.Sanitized(),
                                reason="needs the sanitizer build (make test-asan)")

ASAN_RUN = ROOT / "tools" / "asan-run"
CHECKER = ROOT / "tools" / "sanitizer-reports"


def run_under_sanitizers(code, reports):
    """Runs `code` in a fresh interpreter with the suite's sanitizer settings, its
    reports going to `reports`; returns the interpreter's result and the checker's."""
    env = dict(os.environ, ZK_SANITIZER_REPORTS=str(reports))
    code = f"import sys; sys.path[:0] = [{str(PYTHON_TREE)!r}, {str(TEST_EXT)!r}]\n" + code
    child = subprocess.run([str(ASAN_RUN), sys.executable, "-c", code], capture_output=True,
                           text=True, env=env)
    env.pop("LD_PRELOAD", None)
    check = subprocess.run([sys.executable, str(CHECKER), str(reports)], capture_output=True,
                           text=True, env=env)
    return child, check


def test_a_run_without_faults_passes(tmp_path):
    child, check = run_under_sanitizers("import _sanitizer_probe as p; p.Increment(1)", tmp_path)
    assert child.returncode == 0, child.stderr
    assert check.returncode == 0, check.stdout
    assert "0 counted" in check.stdout


def test_a_leak_in_our_module_fails_the_run(tmp_path):
    child, check = run_under_sanitizers("import _sanitizer_probe as p; p.Leak(48)", tmp_path)
    # The leak is only logged: the run fails on the checker's word.
    assert child.returncode == 0, child.stderr
    assert check.returncode == 1, check.stdout
    assert "Direct leak of 48 byte(s)" in check.stdout
    assert "_sanitizer_probe.cpp" in check.stdout and "1 counted" in check.stdout


@pytest.mark.parametrize("call, report", [
    ("p.OverRead(16)", "heap-buffer-overflow"),
    ("p.Increment(2**31 - 1)", "signed integer overflow"),
])
def test_an_error_aborts_the_interpreter_and_fails_the_run(tmp_path, call, report):
    child, check = run_under_sanitizers(f"import _sanitizer_probe as p; {call}; print('survived')",
                                        tmp_path)
    assert child.returncode != 0 and "survived" not in child.stdout
    assert check.returncode == 1, check.stdout
    assert report in check.stdout and "_sanitizer_probe.cpp" in check.stdout


def test_a_leak_made_inside_the_interpreter_is_let_through(tmp_path):
    # Recreating a loaded module from its spec: the interpreter drops the module state it
    # allocated for the first creation when our creation hook hands back the same module.
    code = ("import importlib.util, pysource.textkit\n"
            "spec = importlib.util.find_spec('pysource.textkit')\n"
            "m = importlib.util.module_from_spec(spec)\n"
            "try:\n"
            "    spec.loader.exec_module(m)\n"
            "except RuntimeError:\n"
            "    pass\n")
    child, check = run_under_sanitizers(code, tmp_path)
    assert child.returncode == 0, child.stderr
    assert check.returncode == 0, check.stdout
    assert re.search(r"0 counted, [1-9][0-9]* interpreter or toolkit", check.stdout), check.stdout
