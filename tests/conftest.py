import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
# The build tree under test: build/ unless ZK_BUILD names another (the sanitizer build
# sets it); a relative name is taken from the checkout.
BUILD = ROOT / os.environ.get("ZK_BUILD", "build")
PYTHON_TREE = BUILD / "python"
TEST_EXT = BUILD / "testext"

for p in (str(PYTHON_TREE), str(TEST_EXT)):
    if p not in sys.path:
        sys.path.insert(0, p)


def run_fresh(code):
    """Runs `code` in a new interpreter over the importable tree; returns the result."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PYTHON_TREE), str(TEST_EXT)]))
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)


@pytest.fixture
def fresh():
    return run_fresh


@pytest.fixture(autouse=True)
def _restore_logical_create_function():
    """The tokenizer's creation function is one process-wide setting that some tests
    replace; every test starts with the logical-line module's own."""
    yield
    stmtline = sys.modules.get("pysource.stmtline")
    if stmtline is not None:
        stmtline._stmtline.SetLogicalCreateFunction(stmtline.CreateLogical)
