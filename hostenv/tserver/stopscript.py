# Stands in for the environment's debugger side: the stop scripts and records its drivers share.
"""The script that answers a driven program's stops, and the JSON record of the session.

A script is a JSON list of stops; each names the function and line where the program is
expected to stop ("at": [function, line], or a "kind" of stop) and the actions to take
there ("do"), the last normally a stepping command.  Every stop, and whatever else a
driver notes, is written to the log as one JSON line; a stop that the script does not
expect, or a script left over at the end, is written as a "failure" record.  Shared by
the fasttracer and monitoring drivers and by the tests' bdb oracle; the same source
runs under Python 2.7 and 3.x.
"""
import json
import os
import sys
import threading

try:
    import builtins
except ImportError:  # Python 2
    import __builtin__ as builtins


class StopLog(object):
    def __init__(self, log_path, script):
        self.log = open(log_path, "w")
        self.script = list(script)
        self.failed = False
        self.lock = threading.RLock()

    def write(self, record):
        with self.lock:
            self.log.write(json.dumps(record, sort_keys=True) + "\n")
            self.log.flush()

    def fail(self, text):
        self.failed = True
        self.write({"kind": "failure", "text": text})

    def expect(self, kind, record):
        """Writes a stop of `kind` (its facts in `record`); returns the script's actions
        for it, or None when the script did not expect it (noted as a failure, and the
        rest of the script dropped: the caller lets the program run on)."""
        record["kind"] = kind
        self.write(record)
        if not self.script:
            self.fail("unexpected %s stop in %s at line %s" % (kind, record.get("func"),
                                                               record.get("line")))
            return None
        entry = self.script.pop(0)
        want = entry.get("at")
        if entry.get("kind", kind) != kind or (
                want and [record.get("func"), record.get("line")] != list(want)):
            self.fail("expected %s %s, stopped (%s) in %s at line %s"
                      % (entry.get("kind", kind), want, kind, record.get("func"),
                         record.get("line")))
            self.script = []
            return None
        return [a if isinstance(a, list) else [a] for a in entry.get("do", [])]

    def close(self, extra=None):
        """Ends the record; returns whether the session failed."""
        if self.script:
            self.fail("script left over: %r" % (self.script,))
        record = {"kind": "end", "failed": self.failed}
        record.update(extra or {})
        self.write(record)
        self.log.close()
        return self.failed


def own_source(module_file):
    """The source file of a module, also when it was loaded from its compiled form."""
    path = os.path.abspath(module_file)
    return path[:-1] if path[-4:] in (".pyc", ".pyo") else path


def parse_argv(argv, defaults):
    """Reads "--log LOG --script SCRIPT" and "--name VALUE" options up to the program's
    path: a name whose default is a list collects every value given, an int default
    takes an int, any other the text.  Returns (log, script, options, the rest)."""
    options = dict((k, list(v) if isinstance(v, list) else v) for k, v in defaults.items())
    log = script = None
    while argv and argv[0].startswith("--"):
        flag, value = argv[0], argv[1]
        argv = argv[2:]
        if flag == "--log":
            log = value
        elif flag == "--script":
            with open(value) as f:
                script = json.load(f)
        else:
            name = flag[2:].replace("-", "_")
            if name not in options:
                raise SystemExit("unknown option %s" % flag)
            if isinstance(options[name], list):
                options[name].append(value)
            elif isinstance(options[name], int):
                options[name] = int(value)
            else:
                options[name] = value
    return log, script or [], options, argv


def program_code(path, argv):
    """Prepares the process to run `path` as __main__ with `argv`; returns its code and
    its globals."""
    with open(path) as f:
        source = f.read()
    code = compile(source, path, "exec")
    main = {"__name__": "__main__", "__file__": path, "__builtins__": builtins}
    sys.argv = [path] + list(argv)
    sys.path[0] = os.path.dirname(path)
    return code, main


def run_program(path, argv):
    code, main = program_code(path, argv)
    exec(code, main)
