"""Idle ticks per second of ZGuiIdleCallbackSupport, 50 callables over 5 priorities,
against the same dispatch written in Python over one zero-delay QTimer."""
import bisect
import os
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).parent))

if hasattr(sys, "gettotalrefcount"):
    sys.exit("ZGuiNative is built for the release interpreter only")
os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

import ZGuiNative  # noqa: E402
from PyQt6.QtCore import QEventLoop, QTimer  # noqa: E402
from PyQt6.QtWidgets import QApplication  # noqa: E402

TICKS = 20000
PRIORITIES = (0, 10, 20, 30, 40)
PER_PRIORITY = 10


class PyIdleDispatch:
    """The peer: priority groups of [id, callable, running] entries, one group per
    tick, entries added during a pass waiting a tick, running ones skipped."""

    def __init__(self, removed):
        self.removed = removed
        self.priorities = []
        self.groups = []
        self.next_id = 1
        self.timer = QTimer()
        self.timer.setInterval(0)
        self.timer.timeout.connect(self.tick)

    def AddCallback(self, callback, priority):
        idle_id = self.next_id
        self.next_id += 1
        at = bisect.bisect_left(self.priorities, priority)
        if at == len(self.priorities) or self.priorities[at] != priority:
            self.priorities.insert(at, priority)
            self.groups.insert(at, [])
        self.groups[at].append([idle_id, callback, False])
        if not self.timer.isActive():
            self.timer.start()
        return idle_id

    def tick(self):
        for at, entries in enumerate(self.groups):
            if not entries:
                continue
            last = entries[-1][0]
            calls = 0
            pos = 0
            while pos < len(entries) and entries[pos][0] <= last:
                entry = entries[pos]
                if entry[2]:
                    pos += 1
                    continue
                calls += 1
                entry[2] = True
                try:
                    keep = bool(entry[1]())
                except Exception:
                    sys.excepthook(*sys.exc_info())
                    keep = False
                entry[2] = False
                if keep:
                    pos += 1
                else:
                    del entries[pos]
                    self.removed(entry[0])
            if not entries:
                del self.groups[at], self.priorities[at]
                if not self.groups:
                    self.timer.stop()
            if calls:
                return


def measure(make):
    """Seconds for TICKS ticks of a fresh dispatcher made by `make`, best of three."""
    best = None
    for _ in range(3):
        loop = QEventLoop()
        ticks = [0]

        def counter():
            ticks[0] += 1
            if ticks[0] == TICKS:
                loop.quit()
            return True
        dispatcher = make(lambda idle_id: None)
        for p in PRIORITIES:
            for i in range(PER_PRIORITY):
                dispatcher.AddCallback(counter if (p, i) == (0, 0) else (lambda: True), p)
        t0 = time.perf_counter()
        loop.exec()
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
        if isinstance(dispatcher, PyIdleDispatch):
            dispatcher.timer.stop()
        del dispatcher
    return best


app = QApplication.instance() or QApplication([])
ours = measure(ZGuiNative.ZGuiIdleCallbackSupport)
peer = measure(PyIdleDispatch)
print(f"{'idle ticks, 50 callables / 5 priorities':40} {TICKS / ours:10.0f} /s  vs "
      f"{'Python dispatch on QTimer(0)':28} {TICKS / peer:10.0f} /s  ratio {peer / ours:6.2f}x")
