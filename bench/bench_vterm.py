"""The console's terminal object against its peers, in one run.

(a) 20 MB of coloured standard-library text in 64 KB chunks to a 50x200 terminal,
    polled after each chunk as the console polls (damage, the spans of the dirty rows,
    the scrollback, the raw lines trimmed to a bounded history), against pyte doing the same job (a ByteStream into a HistoryScreen,
    reading its dirty lines) and against the unpatched system library through ctypes
    with no callbacks; the memory each scrollback line costs.
(b) Reading a full coloured screen (all row texts and all rows' spans) against pyte's
    display and a plain Python run builder over pyte's buffer."""
import keyword
import pathlib
import re
import sys
import time
import tracemalloc

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "build" / "python"))
sys.path.insert(0, str(ROOT / "bench"))

import pyte  # noqa: E402

import bench_vterm_lib  # noqa: E402

from common import best, stdlib_sources  # noqa: E402
from guiutils.qvtconsole import _vterm as vt  # noqa: E402

ROWS, COLS = 50, 200
SIZE = 20 * 1024 * 1024
PYTE_SIZE = 1024 * 1024  # pyte is measured over less and compared by throughput
CHUNK = 64 * 1024
HISTORY = 10000  # raw lines kept, as a console with a bounded history keeps them
WORD = re.compile(r"\b(" + "|".join(keyword.kwlist) + r")\b")


def coloured_text(size):
    sources = [WORD.sub(lambda m: f"\x1b[3{1 + len(m.group(1)) % 7}m{m.group(1)}\x1b[0m", src)
               .replace("\n", "\r\n").encode() for src in stdlib_sources()]
    out, total = [], 0
    while total < size:
        for data in sources:
            out.append(data)
            total += len(data)
            if total >= size:
                break
    return b"".join(out)[:size]


def ours(data):
    t = vt.VTerminal(ROWS, COLS)
    lines = 0
    t0 = time.perf_counter()
    for off in range(0, len(data), CHUNK):
        t.feed(data[off:off + CHUNK])
        for row in t.take_damage():
            t.get_row_spans(row)
        lines += len(t.take_scrollback())
        excess = len(t._scrollback_cells) - HISTORY
        if excess > 0:
            t.trim_scrollback_cells(excess)
    return time.perf_counter() - t0, lines


def with_pyte(data):
    screen = pyte.HistoryScreen(COLS, ROWS, history=10 ** 9)
    stream = pyte.ByteStream(screen)
    t0 = time.perf_counter()
    for off in range(0, len(data), CHUNK):
        stream.feed(data[off:off + CHUNK])
        for row in screen.dirty:
            screen.buffer[row]
        screen.dirty.clear()
    return time.perf_counter() - t0


def bare_library(data):
    return bench_vterm_lib.feed_all(bench_vterm_lib.load(bench_vterm_lib.SYSTEM), data, ROWS, COLS, CHUNK)


def scrollback_memory(data):
    tracemalloc.start()
    t = vt.VTerminal(ROWS, COLS)
    before = tracemalloc.get_traced_memory()[0]
    for off in range(0, min(len(data), 4 * 1024 * 1024), CHUNK):
        t.feed(data[off:off + CHUNK])
    lines = len(t._pending_scrollback)
    used = tracemalloc.get_traced_memory()[0] - before
    tracemalloc.stop()
    return used / max(lines, 1)


def pyte_runs(screen):
    rows = []
    for y in range(screen.lines):
        line = screen.buffer[y]
        runs, text, key = [], [], None
        for x in range(screen.columns):
            ch = line[x]
            k = (ch.fg, ch.bg, ch.bold, ch.italics, ch.underscore, ch.strikethrough, ch.reverse)
            if key is not None and k != key:
                runs.append(("".join(text), key))
                text = []
            text.append(ch.data)
            key = k
        runs.append(("".join(text), key))
        rows.append(runs)
    return rows


def main():
    data = coloured_text(SIZE)
    t_ours, lines = min(ours(data) for _ in range(2))
    t_pyte = with_pyte(data[:PYTE_SIZE])
    t_bare = min(bare_library(data) for _ in range(2))
    mb = len(data) / 1e6
    print(f"(a) feed and poll {mb:.0f} MB: ours {mb / t_ours:7.1f} MB/s, pyte "
          f"{PYTE_SIZE / 1e6 / t_pyte:7.2f} MB/s (ratio {(len(data) / t_ours) / (PYTE_SIZE / t_pyte):6.1f}x, "
          f"target 20x), bare system library {mb / t_bare:7.1f} MB/s "
          f"(ratio {t_bare / t_ours:5.2f}x, target 0.33x)")
    print(f"    {lines} scrollback lines, {scrollback_memory(data):.0f} bytes per line")

    screen_data = data[: 64 * 1024]
    t = vt.VTerminal(ROWS, COLS)
    t.feed(screen_data)
    pscreen = pyte.Screen(COLS, ROWS)
    pyte.ByteStream(pscreen).feed(screen_data)

    def read_ours():
        t.get_screen_text()
        for r in range(ROWS):
            t.get_row_spans(r)

    t_read = best(read_ours, 20)
    t_display = best(lambda: pscreen.display, 20)
    t_runs = best(lambda: pyte_runs(pscreen), 5)
    print(f"(b) read a full screen: ours {t_read * 1e3:7.3f} ms, pyte display {t_display * 1e3:7.3f} ms "
          f"(ratio {t_display / t_read:5.1f}x), pyte display + runs {(t_display + t_runs) * 1e3:7.3f} ms "
          f"(ratio {(t_display + t_runs) / t_read:5.1f}x, target 5x)")


main()
