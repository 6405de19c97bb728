"""Runs a snippet in a fresh interpreter, so that a crash or a hang of the code under
test fails one test instead of the whole run."""
import os
import subprocess
import sys

import pytest


def run_isolated(code, timeout=60):
    """The snippet's stdout; a crash, an exception or a hang fails the calling test."""
    try:
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              env=dict(os.environ), timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"no result within {timeout} s")
    if done.returncode != 0:
        pytest.fail(f"exit status {done.returncode}:\n{done.stderr[-3000:]}")
    return done.stdout
