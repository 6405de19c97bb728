"""The trace-function peers of the tracer benchmark, run in the child interpreter:

    tracerpeers.py KIND SCENARIO BREAK_LINE PROGRAM [ARGS...]

KIND is "floor" (the probe module's no-op C trace function), "settrace" (a Python
trace function returning itself), "bdb" or "bdb-monitoring" (a Bdb subclass on its
settrace or sys.monitoring backend).  SCENARIO is "none", "elsewhere" (a breakpoint on
BREAK_LINE, which never runs) or "step" (a breakpoint on BREAK_LINE; each stop there
steps over, the stop that ends the step continues); only bdb looks at it.  The same
source runs under Python 2.7 and 3.x.
"""
import bdb
import os
import sys


class Peer(bdb.Bdb):
    def __init__(self, scenario, backend):
        if backend == "settrace":
            bdb.Bdb.__init__(self)
        else:
            bdb.Bdb.__init__(self, backend=backend)
        self.scenario = scenario
        self.started = False
        self.stepping = False

    def user_line(self, frame):
        # bdb starts by stepping: its first stop, the program's first line, continues.
        if self.started and self.scenario == "step" and not self.stepping:
            self.stepping = True
            self.set_next(frame)
            return
        self.started = True
        self.stepping = False
        self.set_continue()


def noop(frame, event, arg):
    return noop


def main(argv):
    kind, scenario, line, path = argv[0], argv[1], int(argv[2]), os.path.abspath(argv[3])
    with open(path) as f:
        code = compile(f.read(), path, "exec")
    sys.argv = [path] + argv[4:]
    sys.path[0] = os.path.dirname(path)
    main_globals = {"__name__": "__main__", "__file__": path}
    if kind.startswith("bdb"):
        peer = Peer(scenario, "monitoring" if kind == "bdb-monitoring" else "settrace")
        if scenario != "none":
            error = peer.set_break(path, line)
            if error:
                raise SystemExit(error)
        peer.run(code, main_globals)
        return
    if kind == "floor":
        import _xpy_probe
        import threading
        _xpy_probe.noop_trace()
        # A new thread's first call installs the no-op on that thread.
        threading.settrace(lambda frame, event, arg: _xpy_probe.noop_trace())
    elif kind == "settrace":
        sys.settrace(noop)
    else:
        raise SystemExit("unknown peer %s" % kind)
    exec(code, main_globals)


main(sys.argv[1:])
