# Stands in for the environment's zirkbase.timeout.
"""Main-loop scheduling: idle callbacks and timeouts over a loop that tests pump.

The environment's loop runs on its main thread; here nothing runs by itself.  A test
calls `RunIdleTurn` (one turn of idle time) and `AdvanceClock` (time passing) and so
decides exactly when deferred work happens.  Idle callbacks run in priority order
(smaller numbers first, registration order among equals), again in later turns while
they return a true value.  A callback that raises is dropped and its exception leaves
the pump, so a test sees it.

Callbacks registered "while alive" also end when their owner (a destroyable) is
destroyed; the periodic timeouts among them run again every period while they return
a true value.  The pump records how long the latest callbacks ran, in `gDurations`.
"""
import collections
import itertools
import time

PRIORITY_HIGH_IDLE = 100
PRIORITY_DEFAULT_IDLE = 200
PRIORITY_LOW_IDLE = 300

_gTags = itertools.count(1)
_gIdle = {}       # tag -> (priority, order, callable)
_gTimeouts = {}   # tag -> (due time in ms, order, callable)
_gNow = 0
_gPeriods = {}    # tag -> period in ms, for the timeouts that repeat
_gOwners = {}     # tag -> (owner, handler) of a registration that ends with its owner
# (callback's qualified name, seconds) of the latest callbacks the pump ran, in
# order: bounded, as a long pump runs many, and holding no callback alive.
gDurations = collections.deque(maxlen=1024)


def NoArgCallback(callback):
    """A callable that calls `callback` with no arguments, whatever it is given."""
    def call(*args, **kwargs):
        return callback()
    return call


def NoObjCallback(callback):
    """A signal handler that calls `callback` with the signal's arguments, the
    emitting object left out."""
    def call(obj, *args, **kwargs):
        return callback(*args, **kwargs)
    return call


def _EndWithOwner(tag, owner, remove):
    _gOwners[tag] = (owner, owner.connect("destroy", lambda *args: remove(tag)))


def _Ended(tag):
    """A registration is over: its owner's "destroy" handler goes with it, so that an
    owner outliving many registrations does not collect their handlers."""
    link = _gOwners.pop(tag, None)
    if link is not None:
        owner, handler = link
        try:
            owner.disconnect(handler)
        except Exception:
            pass  # the owner is being destroyed, or already was


def idle_add_while_alive(callback, owner, priority=PRIORITY_DEFAULT_IDLE):
    """`idle_add`, the registration also ending when `owner` is destroyed."""
    tag = idle_add(callback, priority=priority)
    _EndWithOwner(tag, owner, idle_remove)
    return tag


def timeout_add_while_alive(ms, callback, owner):
    """Registers `callback` to run every `ms` while it returns a true value and
    `owner` is not destroyed; returns its tag."""
    tag = timeout_add(ms, callback)
    _gPeriods[tag] = ms
    _EndWithOwner(tag, owner, timeout_remove)
    return tag


def _Timed(callback):
    start = time.perf_counter()
    try:
        return callback()
    finally:
        name = getattr(callback, "__qualname__", type(callback).__qualname__)
        gDurations.append((name, time.perf_counter() - start))


def idle_add(callback, priority=PRIORITY_DEFAULT_IDLE):
    """Registers `callback` for idle time; returns its tag."""
    if not callable(callback):
        raise TypeError("idle_add(): callback must be callable")
    tag = next(_gTags)
    _gIdle[tag] = (priority, tag, callback)
    return tag


def idle_remove(tag):
    """Withdraws an idle registration; an unknown or spent tag is ignored."""
    _gIdle.pop(tag, None)
    _Ended(tag)


def timeout_add(ms, callback):
    """Registers `callback` to run once when the clock has advanced by `ms`."""
    if not callable(callback):
        raise TypeError("timeout_add(): callback must be callable")
    tag = next(_gTags)
    _gTimeouts[tag] = (_gNow + ms, tag, callback)
    return tag


def timeout_remove(tag):
    """Withdraws a timeout; an unknown or fired tag is ignored."""
    _gTimeouts.pop(tag, None)
    _gPeriods.pop(tag, None)
    _Ended(tag)


def RunIdleTurn():
    """Runs every idle registration present at the start of the turn once, in
    priority order; returns how many ran.  Registrations made during the turn wait
    for the next one."""
    ran = 0
    for priority, tag, callback in sorted(_gIdle.values()):
        if tag not in _gIdle:
            continue  # withdrawn by an earlier callback of this turn
        ran += 1
        try:
            keep = _Timed(callback)
        except BaseException:
            idle_remove(tag)
            raise
        if not keep:
            idle_remove(tag)
    return ran


def RunUntilIdle(max_turns=10000):
    """Runs idle turns until no registration is left; returns the number of turns.
    Raises RuntimeError when work is still registered after `max_turns`."""
    turns = 0
    while _gIdle:
        if turns == max_turns:
            raise RuntimeError("idle work still registered after %d turns" % max_turns)
        RunIdleTurn()
        turns += 1
    return turns


def AdvanceClock(ms):
    """Moves the loop's clock on by `ms` and fires the timeouts now due, earliest
    first; returns how many fired."""
    global _gNow
    _gNow += ms
    fired = 0
    while True:
        due = [entry for entry in _gTimeouts.values() if entry[0] <= _gNow]
        if not due:
            return fired
        when, tag, callback = min(due)
        del _gTimeouts[tag]
        fired += 1
        period = _gPeriods.pop(tag, None)
        keep = _Timed(callback)
        if period is not None and keep:
            _gTimeouts[tag] = (when + period, tag, callback)
            _gPeriods[tag] = period
        else:
            _Ended(tag)


def Now():
    """The loop's clock in milliseconds."""
    return _gNow


def PendingIdle():
    """The idle callbacks registered, in the order a turn would run them."""
    return [entry[2] for entry in sorted(_gIdle.values())]


def PendingTimeouts():
    """The timeout callbacks registered, earliest first."""
    return [entry[2] for entry in sorted(_gTimeouts.values())]


def Reset():
    """Drops every registration (between tests)."""
    _gIdle.clear()
    _gTimeouts.clear()
    _gPeriods.clear()
    _gOwners.clear()
    gDurations.clear()
