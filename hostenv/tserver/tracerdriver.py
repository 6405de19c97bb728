# Stands in for the environment's debugger side that drives fasttracer in the debugged process.
"""Runs a program as __main__ under fasttracer and answers every stop from a script.

    tracerdriver.py --log LOG --script SCRIPT [options] PROGRAM [ARGS...]

Every callback the tracer makes is written to LOG as one JSON line: its kind, the
thread's tstate id and name, the frame's function, file and line, the value or
exception, whether the debug-server lock is held and what get_curr_frame answers.
SCRIPT answers the stops (stopscript.py says how); a stop that the script does not
expect, or a script left over at the end, makes the driver exit with status 3.  The
same source runs under Python 2.7 and 3.x.
"""
import atexit
import hashlib
import json
import os
import sys
import threading
import time

try:
    import builtins
except ImportError:  # Python 2
    import __builtin__ as builtins

import fasttracer as ft
import stopscript

STEP_COMMANDS = ("step_into", "step_over", "step_over_line", "step_out", "continue_run", "stop")


class Driver(object):
    def __init__(self, log_path, script, options):
        self.io = stopscript.StopLog(log_path, script)
        self.write = self.io.write
        self.fail = self.io.fail
        self.options = options
        self.finished = False
        self.real_import = builtins.__import__

    def frame_facts(self, frame):
        tid = ft.get_current_tstate_id()
        facts = {"tid": tid, "thread": ft.get_thread_name(tid),
                 "held": ft.is_dbgserver_mutex_held()}
        if frame is not None:
            facts.update({"func": frame.f_code.co_name, "line": frame.f_lineno,
                          "file": os.path.basename(ft.get_frame_file(frame) or "")})
            curr = ft.get_curr_frame(tid)
            facts["curr"] = curr is frame
            # Inside a sub-language, a key frame's position in the sub-language's file.
            hook = ft.sub_language_get_active_hook(tid)
            if hook is not None and ft.sub_language_get_frame_category(tid, frame) == 1:
                where = hook._TranslateFrame(frame, 0)
                facts["where"] = [os.path.basename(where[0]), where[1]]
        return facts

    # -- stops ------------------------------------------------------------------

    def stop(self, kind, frame, extra):
        record = self.frame_facts(frame)
        record.update(extra)
        actions = self.io.expect(kind, record)
        if actions is None:
            ft.continue_run()
            return
        for action in actions:
            self.act(action, frame, record["tid"])

    def act(self, action, frame, tid):
        name, args = action[0], action[1:]
        if name in STEP_COMMANDS:
            getattr(ft, name)()
        elif name == "step_over_line_range":
            ft.step_over_line_range(args[0], args[1])
        elif name == "step_out_to_frame":
            target = frame
            for _ in range(args[0]):
                target = target.f_back
            ft.step_out_to_frame(target)
        elif name == "raise_exception":
            ft.raise_exception(tid, getattr(builtins, args[0])(*args[1:]))
        elif name == "exception_mode":
            ft.set_exception_mode(args[0])
        elif name == "autoquit":
            ft.set_autoquit(args[0])
        elif name == "new_imports":
            self.write({"kind": "new_imports",
                        "files": [os.path.basename(f) for f in ft.get_new_imports()]})
        elif name == "exiting":
            self.write({"kind": "exiting", "value": ft.exiting_on_exception()})
        elif name == "watch":
            # How far the program's own counter moves while this thread stays stopped.
            counter = frame.f_globals[args[0]]
            before = counter[0]
            time.sleep(args[1])
            self.write({"kind": "watch", "moved": counter[0] - before})
        elif name == "set_break":
            self.write({"kind": "set_break", "id": self.set_break(args[0])})
        elif name == "clear_breaks":
            ft.clear_breaks(args[0], args[1])
        elif name == "changed":
            deleted, changed = ft.get_changed_bps_lists()
            self.write({"kind": "changed", "deleted": list(deleted),
                        "changed": [[os.path.basename(c[0])] + list(c[1:]) for c in changed]})
        elif name == "local":
            self.write({"kind": "local", "name": args[0], "value": repr(frame.f_locals[args[0]])})
        elif name == "f_trace":
            # Whether the frame `args[0]` levels up runs under the tracer's trace function.
            target = frame
            for _ in range(args[0]):
                target = target.f_back
            self.write({"kind": "f_trace", "func": target.f_code.co_name,
                        "traced": target.f_trace is not None})
        elif name == "ignore_exc":
            # A location as JSON gives its position as a list.
            where = tuple(args[1]) if isinstance(args[1], list) else args[1]
            ft.ignore_exception_loc(args[0], where, args[2])
        elif name == "drop_record":
            # The record of a thread that holds the lock leaves the table meanwhile.
            ft.acquire_dbgserver_mutex()
            before = tid in ft.get_threads()
            ft.thread_exiting()
            after = tid in ft.get_threads()
            ft.release_dbgserver_mutex()
            self.write({"kind": "drop_record", "before": before, "after": after})
        else:
            self.fail("unknown action %r" % (name,))

    def set_break(self, bp):
        """Sets one breakpoint given as a dict: file, line and optionally checksum,
        enabled, temporary, cond and ignore."""
        return ft.set_break(bp["file"], bp.get("checksum", ""), bp["line"], bp.get("enabled", 1),
                            bp.get("temporary", 0), bp.get("cond"), bp.get("ignore", 0))

    # -- the tracer's callbacks ---------------------------------------------------

    def install_thread_hooks(self, flag):
        self.write({"kind": "thread_hooks", "value": flag})
        threading.settrace(ft.bootstrap_new_thread if flag else None)

    def checksum(self, filename):
        try:
            with open(filename, "rb") as f:
                return hashlib.md5(f.read()).hexdigest()
        except (IOError, OSError):
            return None

    def idle(self):
        pass

    def line(self, frame):
        self.stop("line", frame, {})

    def ret(self, frame, value):
        self.stop("return", frame, {"value": repr(value)})

    def exception(self, frame, exc_info):
        self.stop("exception", frame, {"exc": exc_info[0].__name__,
                                       "exiting": ft.exiting_on_exception()})

    def catch_info(self):
        """The catch-info objects of the options, as objects with their attributes."""
        class CatchInfo(object):
            def __init__(self, fields):
                self.__dict__.update(fields)
        return [CatchInfo(fields) for fields in self.options["catch_info"]]

    def quit(self):
        self.write(dict(self.frame_facts(None), kind="quit", left=sys._getframe(1).f_code.co_name))
        # The main thread's bottom frame is the driver's own: the session ends with it.
        # (A thread that is ending is asked by its tstate id: the threading module
        # would make a stand-in thread object for it.)
        if ft.get_current_tstate_id() == self.main_tid:
            self.finish()

    def imported(self, module):
        self.write({"kind": "import", "module": getattr(module, "__name__", None)})

    def policy(self, tstate_id):
        # Where the frame evaluation function arms tracing, a thread is asked about at
        # its first frame, before the threading module has registered it: it is then
        # the one thread still starting.
        thread = threading._active.get(ft.get_thread_ident_for_tstate_id(tstate_id))
        if thread is None:
            starting = list(threading._limbo)
            thread = starting[0] if len(starting) == 1 else threading.current_thread()
        return 0 if thread.name in self.options["ignore_thread"] else 1

    # -- the run ------------------------------------------------------------------

    def internal_files(self):
        return dict((stopscript.own_source(f), 1) for f in (__file__, stopscript.__file__))

    def start(self):
        ft.set_use_canonical_pathnames(self.options["canonical"])
        ft.init(0.0, self.options["exception_mode"], self.install_thread_hooks, self.checksum,
                self.idle, self.line, self.ret, self.exception, self.quit,
                self.imported if self.options["import_cb"] else None, self.real_import,
                self.internal_files())
        ft.set_autoquit(self.options["autoquit"])
        ft.enable_checksums(self.options["checksums"])
        for bp in self.options["breaks"]:
            self.set_break(bp)
        ft.set_exc_catch_info_list(self.catch_info())
        ft.set_debug_all_threads(self.options["debug_all_threads"])
        if self.options["ignore_thread"]:
            ft.set_debug_thread_cb(self.policy)
        sys.breakpointhook = ft.breakpointhook
        if not hasattr(builtins, "breakpoint"):
            builtins.breakpoint = ft.breakpointhook
        atexit.register(self.finish)
        self.main_tid = ft.get_current_tstate_id()
        ft.start_trace()

    def finish(self):
        if self.finished:
            return
        self.finished = True
        ft.stop_trace()
        if self.io.close():
            os._exit(3)


def main(argv):
    log, script, options, rest = stopscript.parse_argv(argv, {
        "autoquit": 1, "exception_mode": 2, "debug_all_threads": 1, "import_cb": 1,
        "ignore_thread": [], "breaks": [], "canonical": 1, "checksums": 1, "catch_info": []})
    # --breaks names a JSON list of set_break's dicts (breakpoints set before tracing
    # starts), --catch-info one of catch-info objects as dicts of their attributes.
    for name in ("breaks", "catch_info"):
        items = []
        for path in options[name]:
            with open(path) as f:
                items.extend(json.load(f))
        options[name] = items
    driver = Driver(log, script, options)
    driver.start()
    stopscript.run_program(os.path.abspath(rest[0]), rest[1:])
    driver.finish()


main(sys.argv[1:])
