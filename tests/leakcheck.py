"""Growth measures for the leak tests.

Each measure warms up over as many runs as it measures, then takes the smallest growth
of several windows of `rounds` runs: a leak grows in every window, while a one-off cost
(a cache filled late, a table of the interpreter's that happens to double inside a
window) shows in one window only.  Memory totals take three windows, as a process that
ran many tests before holds many tables that may each double once; reference totals,
which no table's size moves, take two."""
import gc
import sys
import tracemalloc
from importlib.machinery import EXTENSION_SUFFIXES


def counts_references(module):
    """Whether reference totals see `module`: only one built for this debug interpreter."""
    return hasattr(sys, "gettotalrefcount") and module.__file__.endswith(EXTENSION_SUFFIXES[0])


def _warm_up(workload, rounds):
    for _ in range(rounds):
        workload()


def _least_growth(workload, rounds, measure, windows=2):
    growths = []
    for _ in range(windows):
        gc.collect()
        before = measure()
        for _ in range(rounds):
            workload()
        gc.collect()
        growths.append(measure() - before)
    return min(growths)


def reference_growth(workload, rounds, warm_up=None):
    """Growth of the reference total over `rounds` runs (see the module's note), after
    `warm_up` runs (as many as measured by default)."""
    _warm_up(workload, rounds if warm_up is None else warm_up)
    return _least_growth(workload, rounds, sys.gettotalrefcount)


def memory_growth(workload, rounds):
    """Bytes still traced after `rounds` runs that were not before (see the module's
    note)."""
    # Tracing from before the warm-up: a bounded table that replaces its entries (a
    # cache of recent keys) frees what it made in the warm-up, which is then counted.
    tracemalloc.start()
    try:
        _warm_up(workload, rounds)
        return _least_growth(workload, rounds, lambda: tracemalloc.get_traced_memory()[0],
                             windows=3)
    finally:
        tracemalloc.stop()
