"""Growth measures for the leak tests."""
import gc
import sys
import tracemalloc
from importlib.machinery import EXTENSION_SUFFIXES


def counts_references(module):
    """Whether reference totals see `module`: only one built for this debug interpreter."""
    return hasattr(sys, "gettotalrefcount") and module.__file__.endswith(EXTENSION_SUFFIXES[0])


def reference_growth(workload, rounds):
    """Growth of the reference total over `rounds` runs, after as many runs to warm up:
    the interpreter's own caches and specializations settle only slowly under a debug
    build."""
    for _ in range(rounds):
        workload()
    gc.collect()
    before = sys.gettotalrefcount()
    for _ in range(rounds):
        workload()
    gc.collect()
    return sys.gettotalrefcount() - before


def memory_growth(workload, rounds):
    """Bytes still traced after `rounds` runs of `workload` that were not before, the
    same number of untraced runs first filling the caches that a first run makes."""
    for _ in range(rounds):
        workload()
    tracemalloc.start()
    try:
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(rounds):
            workload()
        gc.collect()
        return tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
