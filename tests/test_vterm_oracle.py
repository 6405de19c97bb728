"""The terminal object against a real terminal: the same bytes into a tmux pane of the
same size, its screen and history against ours.

Allowed differences, each with its reason:
- tabs: the pane's capture keeps a tab as one character, our texts hold the blank
  cells it moved over, so captured lines are compared with their tabs expanded;
- wide East Asian characters in the history: our scrollback texts pad each with a
  space (the console's own form, as in spans), the capture does not;
- trailing blanks: the pane's capture and our row texts both drop them, so rows are
  compared stripped of trailing whitespace on both sides;
- the pane's option that moves the screen into the history on a clear (ED 2) is
  off: the library erases without saving, as a plain terminal does;
- the generated streams set no scroll region that starts at the top row without
  reaching the bottom one: the library saves lines scrolled out of such a region,
  tmux saves only those of a full-screen region; for the same reason they delete no
  line (DL) with the cursor on the top row, whose line the library saves as well;
  and where streams set scroll regions at all, only the screens are compared: with
  the cursor moving outside a region the two save different lines;
- the corpus holds no characters whose width the two terminals' tables disagree on
  (emoji presentation sequences, recent Unicode additions): the library uses its own
  width tables, fixed at its release, and the system's unpatched build of the same
  release gives the same widths there.
"""
import os
import random
import re
import shutil
import subprocess
import sys
import time
import unicodedata
from pathlib import Path

import pytest

from guiutils.qvtconsole import _vterm as vt

pytestmark = pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")

ROWS, COLS = 24, 80
HISTORY = 200000
STDLIB = Path(os.__file__).parent


def clean_env():
    """The environment without the sanitizer's variables, so tmux runs as itself."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("ASAN_", "UBSAN_", "LSAN_", "MSAN_")) and k != "LD_PRELOAD"}
    env["TERM"] = "xterm-256color"
    env.pop("TMUX", None)
    return env


class Tmux:
    def __init__(self, workdir):
        self.sock = str(workdir / "sock")
        self.workdir = workdir
        self.env = clean_env()
        self.n = 0

    def cmd(self, *args, check=True):
        return subprocess.run(["tmux", "-f", "/dev/null", "-S", self.sock, *args], env=self.env,
                              capture_output=True, text=True, check=check).stdout

    def start(self):
        self.cmd("new-session", "-d", "-s", "idle", "-x", str(COLS), "-y", str(ROWS), "sleep 100000")
        self.cmd("set-option", "-g", "history-limit", str(HISTORY))
        # A clear of the screen moves nothing into the history, as in a plain terminal.
        self.cmd("set-option", "-g", "scroll-on-clear", "off")

    def stop(self):
        self.cmd("kill-server", check=False)

    def run(self, data, styled=False):
        """Feeds `data` to a new pane; its (screen, history) lines once all arrived
        (the screen with its attributes as SGR sequences when `styled`)."""
        self.n += 1
        name = f"s{self.n}"
        src = self.workdir / f"{name}.bin"
        done = self.workdir / f"{name}.done"
        src.write_bytes(data)
        script = f"stty raw -echo; cat {src}; touch {done}; exec sleep 100000"
        self.cmd("new-session", "-d", "-s", name, "-x", str(COLS), "-y", str(ROWS), "sh", "-c", script)
        deadline = time.monotonic() + 60
        while not done.exists():
            assert time.monotonic() < deadline, "the pane never finished"
            time.sleep(0.02)
        # The pane's reads of the terminal device lag behind cat; wait until stable.
        previous = None
        while True:
            state = self.cmd("display-message", "-p", "-t", name,
                             "#{history_size} #{cursor_x} #{cursor_y}")
            full = self.cmd("capture-pane", "-p", "-t", name, "-S", "-", "-E", "-")
            if (state, full) == previous:
                break
            previous = (state, full)
            time.sleep(0.1)
        history_size = int(state.split()[0])
        lines = full.split("\n")[:-1]
        if styled:
            screen = self.cmd("capture-pane", "-p", "-e", "-t", name).split("\n")[:-1]
            self.cmd("kill-session", "-t", name)
            return screen, lines[:history_size]
        self.cmd("kill-session", "-t", name)
        return lines[history_size:], lines[:history_size]


@pytest.fixture(scope="module")
def tmux(tmp_path_factory):
    t = Tmux(tmp_path_factory.mktemp("tmux"))
    t.start()
    yield t
    t.stop()


def ours(data):
    t = vt.VTerminal(ROWS, COLS)
    history = []
    for i in range(0, len(data), 4096):
        t.feed(data[i:i + 4096])
        history.extend(e[0] for e in t.take_scrollback())
    return t.get_screen_text(), history


def as_terminal_text(text):
    """Text as a program writes it to a terminal in raw mode: CR LF line ends."""
    return text.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def stdlib_sources():
    names = ["textwrap.py", "string/__init__.py", "colorsys.py", "bisect.py", "shlex.py",
             "heapq.py", "fnmatch.py", "json/decoder.py", "json/encoder.py", "calendar.py"]
    return b"".join(as_terminal_text((STDLIB / n).read_bytes()) for n in names)


def colour_listing():
    out = subprocess.run(["ls", "--color=always", "-lR", str(STDLIB / "email"), str(STDLIB / "json"),
                          str(STDLIB / "asyncio")],
                         capture_output=True, env={**os.environ, "LC_ALL": "C.UTF-8", "TZ": "UTC"})
    return as_terminal_text(out.stdout)


def generated(seed, regions=True):
    rng = random.Random(seed)
    parts = []
    words = ["alpha", "beta", "中文字", "e\u0301", "日本", "x" * 90]
    for _ in range(3000):
        k = rng.randrange(9)
        if k == 0:
            parts.append(f"\x1b[{rng.randrange(1, ROWS + 1)};{rng.randrange(1, COLS + 1)}H")
        elif k == 1:
            parts.append(f"\x1b[{rng.randrange(3)}K")
        elif k == 2:
            parts.append(f"\x1b[{rng.randrange(2)}J")
        elif k == 3 and regions:
            top = rng.randrange(2, ROWS)
            parts.append(f"\x1b[{top};{rng.randrange(top + 1, ROWS + 1)}r")
        elif k == 4 and regions:
            parts.append("\x1b[r")
        elif k == 5:
            parts.append(f"\x1b[{rng.randrange(1, 4)}{rng.choice('ABCDP@X')}")
        else:
            parts.append(rng.choice(words) + rng.choice([" ", "\r\n", ""]))
    return "".join(parts).encode()


CORPUS = [
    pytest.param(stdlib_sources, id="stdlib-sources"),
    pytest.param(colour_listing, id="ls-colour"),
    pytest.param(lambda: generated(1, False), id="generated-1"),
    pytest.param(lambda: generated(2, False), id="generated-2"),
    pytest.param(lambda: ("中" * 50 + "\r\n" + "a\u0300b\u0301" * 30 + "\r\n").encode() * 40,
                 id="wide-combining"),
]


@pytest.mark.parametrize("seed", [3, 4, 5])
def test_screen_with_scroll_regions_matches_tmux(tmux, seed):
    data = generated(seed)
    screen, _ = tmux.run(data)
    assert [r.rstrip() for r in ours(data)[0]] == [r.expandtabs().rstrip() for r in screen]


def padded(text):
    """A captured line in the form of our scrollback texts: a wide East Asian
    character followed by a space, as it takes two columns."""
    return "".join(ch + " " if ord(ch) >= 0x2E80 and unicodedata.east_asian_width(ch) == "W" else ch
                   for ch in text)


@pytest.mark.parametrize("make", CORPUS)
def test_screen_and_history_match_tmux(tmux, make):
    data = make()
    screen, history = tmux.run(data)
    our_screen, our_history = ours(data)
    assert [r.rstrip() for r in our_screen] == [r.expandtabs().rstrip() for r in screen]
    assert [r.rstrip() for r in our_history] == [padded(r.expandtabs()).rstrip() for r in history]


SGR = re.compile(r"\x1b\[([0-9;:]*)m")


def styled_cells(line):
    """(coloured, bold) of every column of a line captured with its SGR sequences."""
    cells, fg, bold = [], False, False
    pos = 0
    for m in SGR.finditer(line + "\x1b[m"):
        cells.extend((fg, bold) for _ in line[pos:m.start()])
        pos = m.end()
        params = [int(p or 0) for p in m.group(1).replace(":", ";").split(";")]
        k = 0
        while k < len(params):
            p = params[k]
            if p == 0:
                fg = bold = False
            elif p == 1:
                bold = True
            elif p == 22:
                bold = False
            elif 30 <= p <= 37 or 90 <= p <= 97:
                fg = True
            elif p == 39:
                fg = False
            elif p in (38, 48):
                if p == 38:
                    fg = True
                k += 2 if params[k + 1:k + 2] == [5] else 4
            k += 1
    return cells


def our_styled_cells(spans):
    return [(s.fg is not None, s.bold) for s in spans for _ in s.text]


def test_colours_and_bold_match_tmux(tmux):
    data = colour_listing()
    screen, _ = tmux.run(data, styled=True)
    t = vt.VTerminal(ROWS, COLS)
    t.feed(data)
    assert any(fg for line in screen for fg, _ in styled_cells(line))
    for row, line in enumerate(screen):
        theirs = styled_cells(line)
        mine = our_styled_cells(t.get_row_spans(row))
        assert mine[:len(theirs)] == theirs, row
        assert not any(fg or bold for fg, bold in mine[len(theirs):]), row
