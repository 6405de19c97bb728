# Stands in for the environment's guiutils.qt_mainloop.
"""The main loop's thread test and its queue of calls to run later on the main thread.

Nothing drains the queue by itself: DrainPending runs what was queued, as the main
loop would in its next turn."""
import collections
import threading

_pending = collections.deque()


def OnMainThread():
    return threading.current_thread() is threading.main_thread()


# The native objects answer this test themselves, from the thread ids, while it is the
# module's OnMainThread; a test put in its place is called.
_kPlainOnMainThread = OnMainThread


def RunLaterOnMainThread(callable):
    _pending.append(callable)


def DrainPending():
    """Calls every queued callable on the calling thread; returns how many ran."""
    count = 0
    while _pending:
        _pending.popleft()()
        count += 1
    return count
