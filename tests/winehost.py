"""Windows programs under wine: one wine prefix per test process.

`winehost` (session scope) gives a `WineHost` over the prefix build/wine/<worker> (one
per xdist worker, "main" without xdist), made on first use with mono and gecko turned
off, so that nothing is downloaded; `winedisplay` one over build/wine/<worker>-display,
whose programs run on the X server of `xdisplay`.  Its wine server runs persistently (`wineserver -p`)
for the session, so each program run is quick, is up before the first program and stops
with the session.  Wine and its server start without the sanitizer's variables
(`plain_env`).

Tests that need it skip, with the reason, when the root has no wine, and always when
ZK_NO_WINE gives a reason (the sanitizer build sets it).
"""
import os
import pathlib
import resource
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from xserver import plain_env

ROOT = pathlib.Path(__file__).resolve().parent.parent
# The Windows programs are built by the plain build only.
WIN_BUILD = ROOT / "build" / "win-x86_64"
WINE_DIR = ROOT / "build" / "wine"
SCREENSHOTS = ROOT / "build" / "screenshots"
_WINE_LIBEXEC = pathlib.Path("/usr/lib/wine")


def _tool(name):
    found = shutil.which(name)
    if found:
        return found
    path = _WINE_LIBEXEC / name
    return str(path) if path.exists() else None


def windows_build_missing():
    """Why the Windows programs' tests cannot run here, or None."""
    reason = os.environ.get("ZK_NO_WINE")
    if reason:
        return reason
    if not WIN_BUILD.is_dir():
        return "the Windows programs are not built (make build)"
    return None


def wine_missing():
    """Why the tests that run Windows programs cannot run here, or None."""
    if _tool("wine64") is None or _tool("wineserver") is None:
        return "wine is not installed in the root"
    return windows_build_missing()


class WineHost:
    def __init__(self, prefix, display=None):
        self.prefix = pathlib.Path(prefix)
        self.display = display
        self.wine = _tool("wine64")
        self.wineserver = _tool("wineserver")
        self.env = plain_env(WINEPREFIX=str(self.prefix), WINEDEBUG="-all",
                             WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=")
        self.env.pop("DISPLAY", None)
        if display:
            self.env["DISPLAY"] = display
        self.server = False  # whether the session's server runs

    # -- the prefix and its server

    def start(self):
        # A prefix whose making did not finish is made anew; a finished one is kept
        # from session to session (making one takes seconds).  Making one failed now and
        # then on a loaded machine (wineboot exit code 1): it is tried a second time
        # from scratch, and a second failure shows wineboot's output.
        ready = self.prefix / ".zk-ready"
        for attempt in (1, 2):
            if not ready.exists():
                shutil.rmtree(self.prefix, ignore_errors=True)
            self.prefix.mkdir(parents=True, exist_ok=True)
            self._start_server()
            if ready.exists():
                break
            log = self.prefix.parent / (self.prefix.name + "-wineboot.log")
            with open(log, "wb") as out:
                booted = subprocess.run([self.wine, "wineboot", "--init"], env=self.env,
                                        timeout=300, stdout=out, stderr=subprocess.STDOUT)
            if booted.returncode == 0:
                ready.touch()
                break
            self.stop()
            if attempt == 2:
                raise RuntimeError("wineboot --init failed with %d twice: %s"
                                   % (booted.returncode, log.read_text(errors="replace")[-2000:]))
        # Wine's own background processes start with the first program and inherit its
        # output; they start here, on no pipe of a test.
        subprocess.run([self.wine, "cmd", "/c", "exit"], env=self.env, timeout=120,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def _start_server(self):
        # Run in the background (no -f), the server's first process returns only once
        # the server takes requests, or with 2 when another server holds the prefix.
        # A program started before that would start a server of its own, one that ends
        # with its last program, and the session's server would end with 2 unseen.  A
        # server already there (left by a run that was killed) serves the session and
        # ends with it.
        log = self.prefix.parent / (self.prefix.name + "-server.log")
        with open(log, "wb") as out:
            done = subprocess.run([self.wineserver, "-p"], env=self.env, timeout=60,
                                  stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        if done.returncode not in (0, 2):
            raise RuntimeError("the wine server of %s ended with %d at its start; its output: %r"
                               % (self.prefix, done.returncode, log.read_text(errors="replace")))
        self.server = True

    def stop(self):
        if self.server:
            subprocess.run([self.wineserver, "-k"], env=self.env, timeout=60,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.server = False

    # -- running programs

    def run(self, program, *args, env=None, cwd=None, timeout=60, wait=True, file_size_limit=None,
            started=None):
        """Runs a Windows program (a host path or a Windows name) with `args`.

        `env` adds variables; `file_size_limit` (bytes) makes every write that would
        grow a file past it fail, as on a full disk.  Returns the finished process
        (exit codes as wine gives them: -1 shows as 255), or with wait=False the
        running one.

        On a loaded machine wine now and then ends a program it is starting with 1,
        before any of the program's code runs and printing nothing (seen within 10
        ms of the start, and in `reg`, whose child start.exe then reports an internal
        error).  `started`, given the finished process, tells whether the program
        itself ran, by what it leaves behind; when it did not, the run is made once
        more.
        """
        full = dict(self.env)
        full.update(env or {})
        argv = [self.wine, str(program), *map(str, args)]
        if not wait:
            return subprocess.Popen(argv, env=full, cwd=cwd, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        limit = None
        if file_size_limit is not None:
            def limit():
                # The write fails with EFBIG instead of the signal ending the process.
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))
        # The output goes through files, not pipes: a background process of wine that
        # a run starts would hold a pipe open past the program's end.
        for _ in range(2):
            with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
                proc = subprocess.run(argv, env=full, cwd=cwd, stdout=out, stderr=err,
                                      timeout=timeout, preexec_fn=limit)
                out.seek(0)
                err.seek(0)
                proc.stdout, proc.stderr = out.read(), err.read()
            if started is None or started(proc):
                break
        return proc

    def answer_box(self, title, program, *args, name):
        """Runs `program` on the prefix's display, finds its message box by the title
        (an X window of that name), saves a screenshot of it as
        build/screenshots/<name>.png, presses Enter and returns the exit code."""
        display = self.display
        proc = None
        try:
            for _ in range(2):
                proc = self.run(program, *args, wait=False)
                window = _find_window(display, title, proc, time.monotonic() + 30)
                # Wine's failed start (see `run`) ends the program with 1 before any box;
                # a run that ended so is over and is made once more.
                if window or proc.poll() != 1:
                    break
            assert window, "no window titled %r (exit code %r)" % (title, proc.poll())
            SCREENSHOTS.mkdir(parents=True, exist_ok=True)
            shot = SCREENSHOTS / (name + ".png")
            _grab_window(display, window, shot, time.monotonic() + 30)
            subprocess.run(["xdotool", "windowfocus", "--sync", window, "key", "Return"],
                           env={"DISPLAY": display}, check=True, timeout=30)
            return proc.wait(timeout=30)
        finally:
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()

    # -- paths and drives

    @staticmethod
    def winpath(path):
        """The Windows name of a host path (through the Z: drive)."""
        return "Z:" + str(path).replace("/", "\\")

    def drive(self, letter, target):
        """Maps drive `letter` (a-y) to the host folder `target`; returns "X:"."""
        link = self.prefix / "dosdevices" / (letter.lower() + ":")
        if link.is_symlink() or link.exists():
            link.unlink()
        link.symlink_to(pathlib.Path(target).resolve())
        return letter.upper() + ":"

    # -- the registry

    def reg(self, *args):
        # The commands it runs can be repeated.
        done = self.run("reg", *args, started=lambda done: done.returncode == 0)
        if done.returncode != 0:
            raise RuntimeError("reg %s failed with %d: %r %r"
                               % (" ".join(args), done.returncode, done.stdout, done.stderr))
        return done

    def reg_set(self, key, name, data, kind="REG_SZ"):
        """Sets value `name` under `key` ("HKCU\\...") to `data` (text, or hex for
        REG_BINARY)."""
        self.reg("add", key, "/v", name, "/t", kind, "/d", data, "/f")

    def reg_delete_key(self, key):
        """Deletes `key` and all under it; a missing key is no error."""
        self.run("reg", "delete", key, "/f", started=reg_ran)


def reg_ran(done):
    """Whether `reg` itself ran: it prints a line of its own ("reg: ...") whatever it
    does, also when it ends with 1 for a missing key."""
    return done.stdout.startswith(b"reg: ")


def _grab_window(display, window, shot, deadline):
    """Saves a screenshot of `window` as `shot`.  A window found by its name may not be
    viewable yet (the grab then fails), so the grab is repeated until `deadline`."""
    while True:
        done = subprocess.run(["import", "-window", window, str(shot)], env={"DISPLAY": display},
                              capture_output=True, text=True, timeout=30)
        if done.returncode == 0 and shot.exists() and shot.stat().st_size > 0:
            return
        if time.monotonic() > deadline:
            raise AssertionError("no screenshot of window %s: %s" % (window, done.stderr.strip()))
        time.sleep(0.1)


def _find_window(display, title, proc, deadline):
    """The id of the X window named `title`, waiting until `deadline` while `proc` runs."""
    while time.monotonic() < deadline and proc.poll() is None:
        tree = subprocess.run(["xwininfo", "-root", "-tree"], env={"DISPLAY": display},
                              capture_output=True, text=True).stdout
        for line in tree.splitlines():
            parts = line.split(None, 1)
            if len(parts) == 2 and parts[1].startswith('"%s"' % title):
                return parts[0]
        time.sleep(0.1)
    return None


def registry_fixture(key, name):
    """A fixture yielding a function (hive, data, kind="REG_SZ") that sets value `name`
    of `key` (a path below the hive) in "HKCU" or "HKLM"; the key is gone from both
    hives before and after the test."""
    keys = {hive: hive + "\\" + key for hive in ("HKCU", "HKLM")}

    @pytest.fixture
    def registry(winehost):
        for full in keys.values():
            winehost.reg_delete_key(full)
        yield lambda hive, data, kind="REG_SZ": winehost.reg_set(keys[hive], name, data, kind)
        for full in keys.values():
            winehost.reg_delete_key(full)

    return registry


def read_boxes(path):
    """The message boxes a recording build wrote to `path`: (title, text, style, owner)
    per box, the style and the owner as numbers."""
    if not os.path.exists(path):
        return []
    boxes = []
    for record in pathlib.Path(path).read_bytes().decode("utf-8").split("\x1e")[:-1]:
        title, text, style, owner, _ = record.split("\x1f")
        boxes.append((title, text, int(style, 16), int(owner, 16)))
    return boxes


def _session(name, display=None):
    reason = wine_missing()
    if reason:
        pytest.skip(reason)
    host = WineHost(WINE_DIR / (os.environ.get("PYTEST_XDIST_WORKER", "main") + name), display)
    try:
        host.start()
        yield host
    finally:
        host.stop()


@pytest.fixture(scope="session")
def winehost():
    """A wine prefix with no display: a message box there returns at once."""
    yield from _session("")


@pytest.fixture(scope="session")
def winedisplay(xdisplay):
    """A wine prefix of its own on the X server `xdisplay` from its start: wine's
    desktop process, which the first program of a prefix starts, decides for every
    later program whether there is a display."""
    yield from _session("-display", xdisplay)
