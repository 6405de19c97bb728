"""The patched terminal library against the unpatched system one, both through ctypes:
20 MB of coloured text fed in 4 KB chunks to a 24x80 screen set up as the console sets
it up (alternate screen, reflow, scroll damage merging), then the same with an OSC 8
link on every line (which the system library drops unparsed)."""
import ctypes
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
OURS = ROOT / "build" / "testext" / "libvterm_patched.so"
SYSTEM = "libvterm.so.0"
SIZE = 20 * 1024 * 1024
CHUNK = 4096


def load(path):
    lib = ctypes.CDLL(str(path))
    p = ctypes.c_void_p
    for name, res, args in [
        ("vterm_new", p, [ctypes.c_int, ctypes.c_int]),
        ("vterm_free", None, [p]),
        ("vterm_set_utf8", None, [p, ctypes.c_int]),
        ("vterm_obtain_screen", p, [p]),
        ("vterm_screen_enable_altscreen", None, [p, ctypes.c_int]),
        ("vterm_screen_enable_reflow", None, [p, ctypes.c_bool]),
        ("vterm_screen_set_damage_merge", None, [p, ctypes.c_int]),
        ("vterm_screen_reset", None, [p, ctypes.c_int]),
        ("vterm_screen_flush_damage", None, [p]),
        ("vterm_input_write", ctypes.c_size_t, [p, p, ctypes.c_size_t]),
    ]:
        fn = getattr(lib, name)
        fn.restype, fn.argtypes = res, args
    return lib


def text(linked):
    words = b"lorem ipsum dolor sit amet consectetur adipiscing elit sed do".split()
    lines, size, n = [], 0, 0
    while size < SIZE:
        parts = [b"\x1b[3%dm%s" % (1 + (n + i) % 7, w) for i, w in enumerate(words[: 4 + n % 6])]
        line = b" ".join(parts) + b"\x1b[0m"
        if linked:
            line = b"\x1b]8;;https://example.com/line/%d\x1b\\%s\x1b]8;;\x1b\\" % (n, line)
        line += b"\r\n"
        lines.append(line)
        size += len(line)
        n += 1
    return b"".join(lines)[:SIZE]


def feed_all(lib, data, rows=24, cols=80, chunk=CHUNK):
    vt = lib.vterm_new(rows, cols)
    lib.vterm_set_utf8(vt, 1)
    screen = lib.vterm_obtain_screen(vt)
    lib.vterm_screen_enable_altscreen(screen, 1)
    lib.vterm_screen_enable_reflow(screen, True)
    lib.vterm_screen_set_damage_merge(screen, 3)  # VTERM_DAMAGE_SCROLL
    lib.vterm_screen_reset(screen, 1)
    buf = ctypes.create_string_buffer(data, len(data))
    base = ctypes.addressof(buf)
    t0 = time.perf_counter()
    for off in range(0, len(data), chunk):
        lib.vterm_input_write(vt, base + off, min(chunk, len(data) - off))
        lib.vterm_screen_flush_damage(screen)
    dt = time.perf_counter() - t0
    lib.vterm_free(vt)
    return dt


def main():
    if not OURS.exists():
        sys.exit(f"no {OURS}: make build first")
    ours, system = load(OURS), load(SYSTEM)
    for name, linked in (("coloured text", False), ("coloured text, a link per line", True)):
        data = text(linked)
        t_ours = min(feed_all(ours, data) for _ in range(3))
        t_peer = min(feed_all(system, data) for _ in range(3))
        print(f"{name:40} {len(data) / t_ours / 1e6:8.1f} MB/s  vs system libvterm "
              f"{len(data) / t_peer / 1e6:8.1f} MB/s  ratio {t_peer / t_ours:6.2f}x")


if __name__ == "__main__":
    main()
