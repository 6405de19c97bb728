"""The interpreters the tracer modules are tested under, and how a scenario runs in one.

A scenario is a script that 2.7 and every 3.x read alike; it runs in a subprocess of
that interpreter with the test-only modules on its path and prints, as its last line,
one JSON value: what the test compares.  An interpreter that is not installed is
skipped with its reason, never failed.  Under the sanitizer build every child inherits
the ASan runtime and settings from the environment, which the instrumented modules
need to load at all.

The root's own python3.14 and python3.14d, and the host's pyenv interpreters that
tools/devroot mounts at $DEVROOT_PYENV (else $PYENV_ROOT or ~/.pyenv).
"""
import json
import os
import pathlib
import subprocess
import textwrap

import pytest

from conftest import TEST_EXT

PYENV_VERSIONS = ["2.7.18", "3.6.15", "3.7.16", "3.8.18", "3.9.18", "3.10.13", "3.11.7",
                  "3.12.1", "3.13.0"]


def pyenv_root():
    for candidate in (os.environ.get("DEVROOT_PYENV"), os.environ.get("PYENV_ROOT"),
                      os.path.expanduser("~/.pyenv")):
        if candidate and os.path.isdir(os.path.join(candidate, "versions")):
            return pathlib.Path(candidate)
    return None


class Interpreter:
    def __init__(self, name, version, path, debug=False):
        self.name = name          # the test id: "3.14", "3.14d", "2.7"
        self.version = version    # (major, minor)
        self.path = path
        self.debug = debug

    @property
    def missing(self):
        """Why this interpreter cannot run here, or None."""
        if self.path is None:
            return "no pyenv root (DEVROOT_PYENV, PYENV_ROOT or ~/.pyenv)"
        if not os.access(str(self.path), os.X_OK):
            return "%s is not installed" % self.path
        return None

    def __repr__(self):
        return "Interpreter(%s)" % self.name

    def run(self, script, check=True, env=None, timeout=120):
        """Runs a scenario; returns its JSON result (check) or the completed process."""
        prelude = ("from __future__ import print_function\n"
                   "import sys, json\nsys.path.insert(0, %r)\n" % str(TEST_EXT))
        child_env = dict(os.environ)
        for name in ("PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP"):
            child_env.pop(name, None)
        child_env["PYTHONDONTWRITEBYTECODE"] = "1"
        child_env.update(env or {})
        proc = subprocess.run([str(self.path), "-c", prelude + textwrap.dedent(script)],
                              capture_output=True, text=True, env=child_env, timeout=timeout)
        if not check:
            return proc
        if proc.returncode != 0:
            raise AssertionError("%s failed (%d):\n%s%s" % (self.name, proc.returncode,
                                                            proc.stdout, proc.stderr))
        lines = proc.stdout.strip().splitlines()
        if not lines:
            raise AssertionError("%s printed nothing:\n%s" % (self.name, proc.stderr))
        return json.loads(lines[-1])


def _all():
    found = [Interpreter("3.14", (3, 14), pathlib.Path("/usr/bin/python3.14")),
             Interpreter("3.14d", (3, 14), pathlib.Path("/usr/bin/python3.14d"), debug=True)]
    root = pyenv_root()
    for full in PYENV_VERSIONS:
        major, minor = (int(p) for p in full.split(".")[:2])
        path = (root / "versions" / full / "bin" / ("python%d.%d" % (major, minor))
                if root else None)
        found.append(Interpreter("%d.%d" % (major, minor), (major, minor), path))
    return sorted(found, key=lambda i: (i.version, i.debug))


ALL = _all()


def matrix(since=None, until=None, only=None):
    """The interpreters a test needs, as pytest parameters: versions from `since` to
    `until` (inclusive, (major, minor) pairs), or the names in `only`; an absent one is
    marked to skip with its reason."""
    params = []
    for interp in ALL:
        if since and interp.version < since:
            continue
        if until and interp.version > until:
            continue
        if only and interp.name not in only:
            continue
        marks = [pytest.mark.skip(reason=interp.missing)] if interp.missing else []
        params.append(pytest.param(interp, id=interp.name, marks=marks))
    return params


def summary():
    """One line per interpreter of the matrix: present with its path, or why absent."""
    lines = []
    for interp in ALL:
        lines.append("  %-6s %s" % (interp.name, interp.missing and "absent: " + interp.missing
                                    or interp.path))
    return "interpreters:\n" + "\n".join(lines)


SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")


def tool(args, **kw):
    """Runs a program that is no interpreter of the matrix (a compiler, binutils,
    qemu-user, a test program): without the sanitizer build's variables, which only
    the interpreters carrying instrumented modules need."""
    env = {k: v for k, v in os.environ.items() if k not in SANITIZER_VARIABLES}
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    return subprocess.run([str(a) for a in args], env=env, **kw)
