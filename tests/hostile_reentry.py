"""What the hostile cache cases share: running a case in its own interpreter under a
time limit, and a handler that calls back into the object under attack a bounded
number of levels deep."""
import pathlib

from conftest import run_fresh

TESTS = pathlib.Path(__file__).resolve().parent


def run_isolated(code, timeout=60):
    """Runs `code` in a new interpreter that also imports from the tests' folder; the
    words it prints, after checking it ended cleanly within `timeout` seconds."""
    done = run_fresh("import sys\nsys.path.insert(0, %r)\n" % str(TESTS) + code,
                     timeout=timeout)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout.split()


DEPTH = [0]


def sometimes_again(op, rnd, chance=0.5, depth=3):
    """Runs `op` once more, with probability `chance` and `depth` levels deep at most:
    the body of a handler that re-enters what called it."""
    if DEPTH[0] < depth and rnd.random() < chance:
        DEPTH[0] += 1
        try:
            op()
        finally:
            DEPTH[0] -= 1
