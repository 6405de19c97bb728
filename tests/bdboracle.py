"""The oracle of the monitoring driver's sessions: the standard library's bdb runs the
program under the same script and writes its line stops in the same records.

    bdboracle.py TSERVER_DIR --log LOG --script SCRIPT [--break FILE:LINE ...]
                 [--backend settrace|monitoring] PROGRAM [ARGS...]

bdb starts by stepping; its first stop, the program's first line, only continues.  Its
stops at calls, returns and exceptions leave the step as it is, so the script answers
line stops only, as the driver's.  bdb traces the thread that runs the program only.
"""
import bdb
import os
import sys
import threading

sys.path.insert(0, sys.argv[1])
import stopscript  # noqa: E402


class Oracle(bdb.Bdb):
    def __init__(self, io, backend):
        if backend == "settrace":
            bdb.Bdb.__init__(self)
        else:
            bdb.Bdb.__init__(self, backend=backend)
        self.io = io
        self.started = False

    def user_line(self, frame):
        if not self.started:
            self.started = True
            self.set_continue()
            return
        actions = self.io.expect("line", {
            "func": frame.f_code.co_name, "line": frame.f_lineno,
            "file": os.path.basename(frame.f_code.co_filename),
            "thread": threading.current_thread().name})
        if actions is None:
            self.set_continue()
            return
        # Every frame of the stack traces its lines, so that a step goes on in a caller
        # as it returns (bdb before 3.13 leaves a caller without a trace function).
        caller = frame
        while caller is not None and caller is not self.botframe:
            caller.f_trace = self.trace_dispatch
            caller = caller.f_back
        for name, *args in actions or []:
            if name == "step_into":
                self.set_step()
            elif name == "step_over":
                self.set_next(frame)
            elif name == "step_out":
                self.set_return(frame)
            elif name == "continue_run":
                self.set_continue()
            elif name in ("break", "clear"):
                path = os.path.abspath(args[0])
                error = (self.set_break if name == "break" else self.clear_break)(path, args[1])
                if error:
                    self.io.fail(error)
            else:
                self.io.fail("the oracle has no action %r" % (name,))


def main(argv):
    log, script, options, rest = stopscript.parse_argv(argv, {"break": [],
                                                              "backend": "settrace"})
    io = stopscript.StopLog(log, script)
    oracle = Oracle(io, options["backend"])
    for spec in options["break"]:
        path, line = spec.rsplit(":", 1)
        error = oracle.set_break(os.path.abspath(path), int(line))
        if error:
            io.fail(error)
    code, main_globals = stopscript.program_code(os.path.abspath(rest[0]), rest[1:])
    oracle.run(code, main_globals)
    if io.close():
        sys.exit(3)


main(sys.argv[2:])
