"""Shared set-up of the xquickmonitor tests: the module imported into the test process,
a fixture that puts its state back after each test, and the interpreters it loads on
(3.12 and later: it needs the interpreter's monitoring interface)."""
import os
import sys

import pytest

from conftest import PYTHON_TREE
from interpreters import matrix

xqm = pytest.importorskip("tserver.xquickmonitor")

# Children of every interpreter the module loads on; older ones have no sys.monitoring.
MONITORING_INTERPRETERS = matrix(since=(3, 12))
# The prelude of a child scenario: the importable tree on the path.
CHILD_PRELUDE = "import sys\nsys.path.insert(0, %r)\n" % str(PYTHON_TREE)


@pytest.fixture
def clean_module():
    """The module as the debugger finds it after `reset`, with the callbacks unset."""
    xqm.reset()
    yield xqm
    xqm.reset()
    xqm.CPerCodeObject._fCodeObjectExtraIndex = _EXTRA_INDEX
    xqm.set_checksum_callback(None)


_EXTRA_INDEX = xqm.CPerCodeObject._fCodeObjectExtraIndex


def fresh_code(name="f", filename="/nowhere/fresh.py"):
    """A code object made for the test alone, so that no record exists for it yet."""
    return compile("def %s():\n    return 1\n" % name, filename, "exec").co_consts[0]


def child_env():
    return {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
