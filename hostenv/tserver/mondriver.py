# Stands in for the environment's debugger side that drives a monitoring module in the debuggee.
"""Runs a program as __main__ under sys.monitoring with a monitoring module's first
callback in front of its events and answers every stop from a script.

    mondriver.py --log LOG --script SCRIPT [options] PROGRAM [ARGS...]

The events are LINE, PY_START, PY_RESUME, PY_RETURN and PY_YIELD, whose places the
driver answers DISABLE while nothing needs them, and PY_UNWIND (never disabled), which
ends a step in the frame it leaves.  Breakpoints are kept in the module's CPerFile
records; each code object's record gets the breakpoint lines of its code, or None.

Options:
    --module NAME      the monitoring module: quickmonitor (default) or
                       tserver.xquickmonitor
    --first KIND       "c": the module's CInitialCallback in front of every event
                       (default); "python": the same decisions in Python (the
                       benchmark's peer)
    --break FILE:LINE  a breakpoint (repeatable)
    --tool ID          the monitoring tool id (default: the debugger's)
    --repeat N         run the program N times, a whole session each, noting the
                       memory in use after each one

Stops are lines: breakpoints and the ends of steps.  SCRIPT answers them (stopscript.py
says how) with the actions continue_run, step_into, step_over, step_out, ["break",
FILE, LINE], ["clear", FILE, LINE], suspend (every other thread), resume, and ["watch",
NAME, SECONDS] (how far the program's counter list NAME moves meanwhile).  A stop that
the script does not expect, a script left over, an event of the driver's own code
reaching it, or an event at a place it answered DISABLE for since the last restart, is
a failure and makes the driver exit with status 3.
"""
import gc
import os
import sys
import threading
import time
import tracemalloc

import stopscript

GENERATOR_FLAGS = 0x20 | 0x80 | 0x200  # generator, coroutine, async generator


def code_lines(code):
    return set(line for _, _, line in code.co_lines() if line is not None)


class PythonInitialCallback(object):
    """The decisions of the module's CInitialCallback.Callback, made in Python over the
    module's records."""

    def __init__(self, qm, event_id, second_callback, can_return_disable):
        self.qm = qm
        self.event_id = event_id
        self.second = second_callback
        self.can_return_disable = can_return_disable
        self.fAnySuspendThread = 0
        self.fSteppingEventsNeededEveryThread = 0
        self.pid = os.getpid()
        E = sys.monitoring.events
        self.is_line = event_id == E.LINE
        self.is_return = event_id in (E.PY_RETURN, E.PY_YIELD)
        # Events of other kinds always reach the second callback.
        self.known = event_id in (E.LINE, E.PY_START, E.PY_RESUME, E.PY_RETURN, E.PY_YIELD)
        from zirkbase import dlog
        self.log_exception = dlog.LogException

    def Callback(self, *args):
        try:
            if os.getpid() != self.pid:
                return None
            code = args[0]
            if not isinstance(code, type(PythonInitialCallback.__init__.__code__)):
                return sys.monitoring.DISABLE
            rec = self.qm.CPerCodeObject.GetPerCodeObject(code, True, sys._getframe(1))
            if rec.fIsInternal:
                return sys.monitoring.DISABLE if self.can_return_disable else None
            lines = rec.fEnabledBpLinenos
            if (self.is_line and len(args) > 1 and not self.fAnySuspendThread
                    and not self.fSteppingEventsNeededEveryThread
                    and not rec.fSteppingEventsNeededCount and lines is not None
                    and args[1] not in lines):
                return None
            pt = self.qm.CPerThread.GetPerThread()
            if pt is not None:
                if pt.fThreadName is None:
                    pt.FindThreadName()
                if pt.GetDebugPolicy() == 0:
                    return None
                if self.fAnySuspendThread and pt.fCheckSuspendLock:
                    pt.fSuspendLock.acquire()
                    pt.fSuspendLock.release()
            if self.known and not (pt is not None and pt.fSteppingEventsNeeded) \
                    and not rec.fSteppingEventsNeededCount and lines is not None:
                if self.is_line and len(args) > 1:
                    if args[1] not in lines:
                        return None
                elif not (self.is_return and rec.fReturnEventsNeededCount):
                    return None
            return self.second(*args)
        except Exception:
            try:
                self.log_exception(None, True)
            except Exception:
                pass
            return None


class Driver(object):
    def __init__(self, io, options):
        self.io = io
        self.options = options
        self.qm = __import__(options["module"], fromlist=["*"])
        self.mon = sys.monitoring
        self.E = sys.monitoring.events
        self.tool = options["tool"] if options["tool"] >= 0 else sys.monitoring.DEBUGGER_ID
        # The frame of an event, counted from a second callback's own frame.
        self.depth = 1 if options["first"] == "c" else 2
        self.lock = threading.RLock()
        self.breaks = {}           # canonical pathname -> set of lines
        self.into_count = 0        # threads stepping into whatever runs next
        self.suspended = []        # (per-thread record, its lock) held by the driver
        self.held_locks = []       # every lock ever held, to check at the end
        # (thread, code's id, event, offset) answered DISABLE since a restart, to the code
        # object (kept alive so that its id is not reused); another thread may meet the
        # place before the answer takes effect.  Code objects compare by value: two
        # modules of the same text (two empty packages) have equal ones.
        self.disabled = {}
        self.callbacks = []
        self.stop_count = 0
        self.second_calls = 0

    # -- breakpoints and records --------------------------------------------------

    def canonical(self, path):
        return self.qm.get_canonical_pathname(os.path.abspath(path))

    def set_break(self, path, line, on):
        per_file = self.qm.CPerFile.GetPerFile(self.canonical(path))
        if on:
            per_file.fBpSetByLineno[line] = True
        else:
            per_file.fBpSetByLineno.pop(line, None)
        for rec in list(per_file.fKnownPerCodeObjects):
            self.update_record(rec, per_file)

    def update_record(self, rec, per_file=None):
        """Writes the breakpoint lines of the record's code into the record: their set
        when the code has any, else None."""
        if per_file is None:
            if rec.fCanonicalPathname is None:
                return
            per_file = self.qm.CPerFile.GetPerFile(rec.fCanonicalPathname, False)
            if per_file is None:
                return
        lines = None
        if per_file.fBpSetByLineno:
            code = rec.fCodeObjectWeakRef()
            if code is not None:
                lines = set(per_file.fBpSetByLineno).intersection(code_lines(code)) or None
        rec.fEnabledBpLinenos = lines

    def thread_name(self, per_thread):
        ident = per_thread.fThreadId
        for t in threading.enumerate():
            if t.ident == ident:
                return t.name
        return None

    # -- stepping state -------------------------------------------------------------

    def record_of(self, code):
        return self.qm.CPerCodeObject.GetPerCodeObject(code, True, None)

    def clear_stepping(self, pt):
        if pt.fStopAtNextLine:
            pt.fStopAtNextLine = False
            pt.fSteppingEventsNeeded = False
            self.into_count -= 1
        for rec in pt.fSteppingCodeObjects:
            rec.fSteppingEventsNeededCount -= 1
            rec.fReturnEventsNeededCount -= 1
        pt.fSteppingCodeObjects = set()
        pt.fStopFrame = None
        self.update_flags()

    def step_into(self, pt):
        self.clear_stepping(pt)
        pt.fStopAtNextLine = True
        pt.fSteppingEventsNeeded = True
        self.into_count += 1
        self.update_flags()

    def step_over(self, pt, frame):
        """Stops at the next line of `frame`, or after it returns at the next line
        anywhere on the thread."""
        self.clear_stepping(pt)
        if frame is None:
            return
        rec = self.record_of(frame.f_code)
        rec.fSteppingEventsNeededCount += 1
        rec.fReturnEventsNeededCount += 1
        pt.fSteppingCodeObjects = set([rec])
        pt.fStopFrame = frame

    def update_flags(self):
        every = int(self.into_count > 0)
        suspend = int(bool(self.suspended))
        for cb in self.callbacks:
            cb.fSteppingEventsNeededEveryThread = every
            cb.fAnySuspendThread = suspend

    def restart(self):
        self.disabled.clear()
        self.mon.restart_events()

    # -- suspension -------------------------------------------------------------------

    def suspend_others(self, me):
        names = []
        for t in threading.enumerate():
            if t.ident == me or t.ident is None:
                continue
            pt = self.qm.CPerThread.GetPerThread(t.ident)
            lock = pt.fSuspendLock
            lock.acquire()
            pt.fCheckSuspendLock = 1
            self.suspended.append((pt, lock))
            self.held_locks.append(lock)
            names.append(t.name)
        self.update_flags()
        return sorted(names)

    def resume_others(self):
        names = []
        for pt, lock in self.suspended:
            pt.fCheckSuspendLock = 0
            names.append(self.thread_name(pt))
        suspended, self.suspended = self.suspended, []
        self.update_flags()
        for pt, lock in suspended:
            lock.release()
        return sorted(n for n in names if n)

    # -- the second callbacks ---------------------------------------------------------

    def check(self, code, event, offset):
        self.second_calls += 1
        rec = self.qm.CPerCodeObject.GetPerCodeObject(code, False, None)
        if rec is not None and rec.fIsInternal:
            self.io.fail("the driver's own %s reached the second callback" % code.co_name)
        if (threading.get_ident(), id(code), event, offset) in self.disabled:
            self.io.fail("event %d at %s offset %d after DISABLE" % (event, code.co_name,
                                                                      offset))
        return rec

    def disable(self, code, event, offset):
        self.disabled[(threading.get_ident(), id(code), event, offset)] = code
        return self.mon.DISABLE

    def needed_by_stepping(self, rec):
        return self.into_count or self.suspended or (rec is not None
                                                      and rec.fSteppingEventsNeededCount)

    def on_line(self, code, line):
        frame = sys._getframe(self.depth)
        rec = self.check(code, self.E.LINE, frame.f_lasti)
        pt = self.qm.CPerThread.GetPerThread()
        lines = rec.fEnabledBpLinenos if rec is not None else None
        if pt is not None and ((lines is not None and line in lines) or pt.fStopAtNextLine
                               or (pt.fStopFrame is not None and pt.fStopFrame is frame)):
            self.stop(pt, frame)
            return None
        if self.needed_by_stepping(rec):
            return None
        return self.disable(code, self.E.LINE, frame.f_lasti)

    def on_start(self, code, offset):
        self.check(code, self.E.PY_START, offset)
        return None if self.suspended else self.disable(code, self.E.PY_START, offset)

    def on_resume(self, code, offset):
        self.check(code, self.E.PY_RESUME, offset)
        return None if self.suspended else self.disable(code, self.E.PY_RESUME, offset)

    def on_return(self, code, offset, value, event=None):
        event = self.E.PY_RETURN if event is None else event
        frame = sys._getframe(self.depth + (event == self.E.PY_YIELD))
        rec = self.check(code, event, offset)
        pt = self.qm.CPerThread.GetPerThread()
        if pt is not None and pt.fStopFrame is not None and pt.fStopFrame is frame:
            # The step's frame returns: the step goes on at the next line anywhere.  A
            # generator's frame keeps it, stopping at its next line when it resumes.
            if event == self.E.PY_RETURN and not code.co_flags & GENERATOR_FLAGS:
                with self.lock:
                    self.step_into(pt)
                    self.restart()
            return None
        if self.suspended or (rec is not None and rec.fReturnEventsNeededCount):
            return None
        return self.disable(code, event, offset)

    def on_yield(self, code, offset, value):
        return self.on_return(code, offset, value, self.E.PY_YIELD)

    def on_unwind(self, code, offset, exc):
        # An exception leaves the frame: a step there goes on at the next line anywhere.
        # (A global event: never answered DISABLE.)
        frame = sys._getframe(self.depth)
        self.check(code, self.E.PY_UNWIND, offset)
        pt = self.qm.CPerThread.GetPerThread()
        if pt is not None and pt.fStopFrame is not None and pt.fStopFrame is frame:
            with self.lock:
                self.step_into(pt)
                self.restart()
        return None

    # -- stops -------------------------------------------------------------------------

    def stop(self, pt, frame):
        with self.lock:
            self.stop_count += 1
            record = {"func": frame.f_code.co_name, "line": frame.f_lineno,
                      "file": os.path.basename(frame.f_code.co_filename),
                      "thread": pt.fThreadName, "tid": pt.fThreadId,
                      "locals": self.shown_locals(frame)}
            actions = self.io.expect("line", record)
            self.clear_stepping(pt)
            for action in actions or [["continue_run"]]:
                self.act(action, pt, frame)
            self.restart()

    @staticmethod
    def shown_locals(frame):
        shown = {}
        for name, value in list(frame.f_locals.items()):
            try:
                text = repr(value)
            except Exception as e:
                text = "<repr failed: %s>" % type(e).__name__
            shown[name] = text if len(text) <= 80 else text[:77] + "..."
        return shown

    def act(self, action, pt, frame):
        name, args = action[0], action[1:]
        if name == "continue_run":
            self.clear_stepping(pt)
        elif name == "step_into":
            self.step_into(pt)
        elif name == "step_over":
            self.step_over(pt, frame)
        elif name == "step_out":
            self.step_over(pt, frame.f_back)
        elif name in ("break", "clear"):
            self.set_break(args[0], args[1], name == "break")
            self.restart()
        elif name == "suspend":
            # The others' events must come back for them to meet their locks.
            self.io.write({"kind": "suspend", "threads": self.suspend_others(pt.fThreadId)})
            self.restart()
        elif name == "resume":
            self.io.write({"kind": "resume", "threads": self.resume_others()})
        elif name == "watch":
            counter = frame.f_globals[args[0]]
            before = list(counter)
            time.sleep(args[1])
            self.io.write({"kind": "watch",
                           "moved": [after - b for after, b in zip(list(counter), before)]})
        else:
            self.io.fail("unknown action %r" % (name,))

    # -- the session --------------------------------------------------------------------

    def start(self):
        qm, mon, E = self.qm, self.mon, self.E
        qm.SetInternalPathnameDict(dict(
            (qm.get_canonical_pathname(stopscript.own_source(f)), 1)
            for f in (__file__, stopscript.__file__)))
        qm.CPerCodeObject.SetNewPerCodeObjectCreatedCallback(self.update_record)
        qm.CPerThread.SetGetThreadNameCallback(self.thread_name)
        for spec in self.options["break"]:
            path, line = spec.rsplit(":", 1)
            self.set_break(path, int(line), True)
        mon.use_tool_id(self.tool, "mondriver")
        events = 0
        for event, handler in self.handlers():
            # Only local events may be answered DISABLE.
            can_disable = event != E.PY_UNWIND
            if self.options["first"] == "c":
                cb = qm.CInitialCallback(event, handler, can_disable)
            else:
                cb = PythonInitialCallback(qm, event, handler, can_disable)
            self.callbacks.append(cb)
            mon.register_callback(self.tool, event, cb.Callback)
            events |= event
        mon.set_events(self.tool, events)

    def handlers(self):
        E = self.E
        return [(E.LINE, self.on_line), (E.PY_START, self.on_start),
                (E.PY_RESUME, self.on_resume), (E.PY_RETURN, self.on_return),
                (E.PY_YIELD, self.on_yield), (E.PY_UNWIND, self.on_unwind)]

    def finish(self):
        mon = self.mon
        mon.set_events(self.tool, 0)
        for event, _ in self.handlers():
            mon.register_callback(self.tool, event, None)
        mon.free_tool_id(self.tool)
        if self.suspended:
            self.resume_others()
        free = []
        for lock in self.held_locks:
            free.append(lock.acquire(False))
            if free[-1]:
                lock.release()
        self.callbacks = []
        self.qm.reset()
        return {"stops": self.stop_count, "locks_free": all(free),
                "second_calls": self.second_calls}


def main(argv):
    log, script, options, rest = stopscript.parse_argv(argv, {
        "module": "quickmonitor", "first": "c", "break": [], "tool": -1, "repeat": 1})
    path = os.path.abspath(rest[0])
    io = stopscript.StopLog(log, [])
    if options["repeat"] > 1:
        tracemalloc.start()
    for session in range(options["repeat"]):
        io.script = list(script)
        driver = Driver(io, options)
        driver.start()
        try:
            stopscript.run_program(path, rest[1:])
        finally:
            facts = driver.finish()
        if io.script:
            io.fail("script left over: %r" % (io.script,))
            io.script = []
        del driver
        gc.collect()
        facts.update(kind="session", number=session,
                     memory=tracemalloc.get_traced_memory()[0] if options["repeat"] > 1 else 0)
        io.write(facts)
    if io.close():
        os._exit(3)


main(sys.argv[1:])
