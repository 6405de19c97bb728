"""The terminal library's own suite (its harness and .test files, as released) against
our patched build of it.

The perl driver is not instrumented: under the sanitizer build it starts without the
sanitizer's variables, and a wrapper hands them on to the instrumented harness only,
whose runtime is linked in (the preloaded one would clash with it).
"""
import os
import shlex
import subprocess

import pytest

from conftest import BUILD, TEST_EXT

TREE = BUILD / "libvterm-0.3.3"
HARNESS = TEST_EXT / "vterm_harness"
SANITIZER_VARS = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")
TESTS = sorted(p.name for p in (TREE / "t").glob("[0-9]*.test")) if TREE.is_dir() else []


@pytest.fixture(scope="module")
def harness(tmp_path_factory):
    """The harness, with the sanitizer's settings of this run if there are any."""
    handed = {k: os.environ[k] for k in SANITIZER_VARS[1:] if k in os.environ}
    if not handed:
        return str(HARNESS)
    wrapper = tmp_path_factory.mktemp("vterm") / "harness"
    assigns = " ".join(f"{k}={shlex.quote(v)}" for k, v in handed.items())
    wrapper.write_text(f"#!/bin/sh\nexec env {assigns} {shlex.quote(str(HARNESS))} \"$@\"\n")
    wrapper.chmod(0o755)
    return str(wrapper)


def test_the_suite_is_there():
    assert len(TESTS) > 40 and HARNESS.exists()


@pytest.mark.parametrize("name", TESTS)
def test_vendored_suite(name, harness):
    env = {k: v for k, v in os.environ.items() if k not in SANITIZER_VARS}
    r = subprocess.run(["perl", "t/run-test.pl", "-e", harness, f"t/{name}"], cwd=TREE, env=env,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
