"""The cost of one first-callback decision: CInitialCallback.Callback of
tserver.xquickmonitor and of quickmonitor, called through xquickmonitor's
_bench_callback loop, against a Python function making the same decision over the
same kind of records, called through the same loop.  Two roads: a PY_START event
passed over at the second-callback test (every record found, the thread's from the
cache), and a LINE event off the breakpoints (passed over by the quick line test)."""
import os
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from common import best  # noqa: E402

import quickmonitor  # noqa: E402
from tserver import xquickmonitor  # noqa: E402

EV = sys.monitoring.events
N = 20000


def target():
    return 1


CODE = target.__code__


class PyPerCode:
    fIsInternal = False
    fSteppingEventsNeededCount = 0
    fReturnEventsNeededCount = 0
    fEnabledBpLinenos = {10}


class PyPerThread:
    fDebugPolicy = 1
    fSteppingEventsNeeded = False


class PyCallback:
    """The same decision in Python, over a dict of records and a thread-local cache."""

    def __init__(self, event):
        self.event = event
        self.records = {CODE: PyPerCode()}
        self.threads = {}
        self.pid = os.getpid()

    def Callback(self, code, *args):
        if os.getpid() != self.pid:
            return None
        rec = self.records.get(code)
        if rec.fIsInternal:
            return sys.monitoring.DISABLE
        if self.event == EV.LINE and rec.fSteppingEventsNeededCount == 0:
            lines = rec.fEnabledBpLinenos
            if lines is not None and (args[0] if args else None) not in lines:
                return None
        pt = self.threads.get(0)
        if pt is None:
            pt = self.threads[0] = PyPerThread()
        if pt.fDebugPolicy == 0:
            return None
        if pt.fSteppingEventsNeeded or rec.fSteppingEventsNeededCount or rec.fEnabledBpLinenos is None:
            return "second"
        return None


def setup(module, event):
    rec = module.CPerCodeObject.GetPerCodeObject(CODE, True, sys._getframe())
    rec.fEnabledBpLinenos = {10}
    cb = module.CInitialCallback(event, lambda *a: "second", 1 if module is quickmonitor else True)
    module.CPerThread.GetPerThread().fDebugPolicy = 1
    return cb


def measure(label, event):
    loop = xquickmonitor._bench_callback
    ours = setup(xquickmonitor, event)
    peer = setup(quickmonitor, event)
    plain = PyCallback(event)
    for cb in (ours, peer, plain):
        assert cb.Callback(CODE) is None
    bound = {name: cb.Callback for name, cb in
             [("xquickmonitor", ours), ("quickmonitor", peer), ("python", plain)]}
    # Called with the code object alone: a LINE event then has no line (None is in no
    # line set), which takes the same road as a line off the breakpoints.
    times = {name: best(lambda f=f: loop(f, CODE, N), 1) / N for name, f in bound.items()}
    print(f"{label:36} xquickmonitor {times['xquickmonitor'] * 1e9:7.0f} ns  "
          f"quickmonitor {times['quickmonitor'] * 1e9:7.0f} ns  python {times['python'] * 1e9:7.0f} ns  "
          f"ratios vs python {times['python'] / times['xquickmonitor']:5.2f}x / "
          f"{times['python'] / times['quickmonitor']:5.2f}x")


measure("PY_START passed over (full road)", EV.PY_START)
measure("LINE off the breakpoints", EV.LINE)
