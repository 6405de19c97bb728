"""guiutils.qvtconsole._vterm: the terminal object, its records and callbacks, the
screen read back as texts and spans, scrollback push and pull-back, hyperlinks."""
import gc
import json
import pickle
import struct
import sys

import pytest

import leakcheck
from conftest import PYTHON_TREE
from guiutils.qvtconsole import _vterm as vt

ESC = b"\x1b"
CELL = 44


def osc8(uri):
    return ESC + b"]8;;" + uri + b"\x07"


def term(rows=5, cols=20, data=b""):
    t = vt.VTerminal(rows, cols)
    if data:
        t.feed(data)
    return t


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append((u.exc_type, str(u.exc_value), u.object)))
    return seen


# --- construction, attributes, constants

def test_new_terminal_state():
    t = vt.VTerminal(4, 10)
    assert (t.rows, t.cols, t.cursor_row, t.cursor_col) == (4, 10, 0, 0)
    assert (t.cursor_visible, t.cursor_blink, t.cursor_shape, t.mouse_mode) == (True, True, 1, 0)
    assert t.dirty_rows == {0, 1, 2, 3}
    assert (t._pending_scrollback, t._scrollback_cells, t._popped_count) == ([], [], 0)
    assert (t.title, t._title_changed, t.sync_output, t._sb_clear_pending, t._bell_pending) == (
        "", False, False, False, False)


@pytest.mark.parametrize("rows, cols", [(0, 10), (5, 1), (-1, -1)])
def test_constructor_refuses_too_small_screen(rows, cols):
    with pytest.raises(ValueError):
        vt.VTerminal(rows, cols)


@pytest.mark.parametrize("args, exc", [((5,), TypeError), (("5", 10), TypeError), ((2**40, 10), OverflowError)])
def test_constructor_argument_errors(args, exc):
    with pytest.raises(exc):
        vt.VTerminal(*args)


@pytest.mark.parametrize("name, value, message", [
    ("_dirty_rows", frozenset(), "Expected set, got frozenset"),
    ("_pending_scrollback", (), "Expected list, got tuple"),
    ("_scrollback_cells", {}, "Expected list, got dict"),
    ("title", b"x", "Expected str, got bytes"),
])
def test_object_attributes_are_typed(name, value, message):
    t = term()
    with pytest.raises(TypeError, match=message):
        setattr(t, name, value)


def test_str_subclass_title_refused_and_none_kept():
    class S(str):
        pass
    t = term()
    with pytest.raises(TypeError):
        t.title = S("x")
    del t.title
    assert t.title is None
    del t._dirty_rows
    assert t._dirty_rows is None


@pytest.mark.parametrize("name, value, stored", [
    ("cursor_row", 7, 7), ("mouse_mode", True, 1), ("cursor_visible", 0, False),
    ("sync_output", "x", True), ("_popped_count", -3, -3),
])
def test_scalar_attributes(name, value, stored):
    t = term()
    setattr(t, name, value)
    assert getattr(t, name) == stored and type(getattr(t, name)) is type(stored)


@pytest.mark.parametrize("name", ["cursor_row", "cursor_visible", "_bell_pending"])
def test_scalar_attributes_cannot_be_deleted(name):
    with pytest.raises(NotImplementedError, match="__del__"):
        delattr(term(), name)


@pytest.mark.parametrize("name, value", [("cursor_row", 2**31), ("mouse_mode", 1.5)])
def test_int_attribute_conversion_errors(name, value):
    with pytest.raises((OverflowError, TypeError)):
        setattr(term(), name, value)


def test_read_only_properties():
    t = term()
    for name in ("rows", "cols", "dirty_rows"):
        with pytest.raises(AttributeError):
            setattr(t, name, 1)


@pytest.mark.parametrize("name, value", [
    ("KEY_ENTER", 1), ("KEY_PAGEDOWN", 14), ("KEY_FUNCTION_0", 256), ("MOD_CTRL", 4),
    ("MOUSE_MOVE", 3), ("CURSOR_SHAPE_BAR_LEFT", 3), ("UNDERLINE_CURLY", 3),
])
def test_constants(name, value):
    assert getattr(vt, name) == value


def test_terminal_refuses_pickling():
    with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
        pickle.dumps(term())


# --- feed

@pytest.mark.parametrize("data, control", [
    (b"", False), (b"plain text\tand\r\nlines", False), (b"\x07", True), (b"\x7f", True),
    (b"a\x1b[1mb", True), (b"\x00", True), (b"\x0b", True), (b"\x1f", True), (b"\xc3\xa4", False),
])
def test_feed_reports_control_bytes(data, control):
    assert term().feed(data) is control


@pytest.mark.parametrize("data, sync", [
    (ESC + b"[?2026h", True),
    ((ESC + b"[?2026h")[:7], False),
    (ESC + b"[?2026h" + ESC + b"[?2026l", False),
    (ESC + b"[?2026l" + ESC + b"[?2026h", True),
    (ESC + b"[?2026;25h", False),
])
def test_feed_tracks_synchronized_output(data, sync):
    assert term(data=data).sync_output is sync


def test_sync_marker_reset_in_later_feed():
    t = term(data=ESC + b"[?2026h")
    t.feed(b"x" + ESC + b"[?2026l")
    assert t.sync_output is False


@pytest.mark.parametrize("data, message", [
    (None, "expected bytes, NoneType found"),
    (bytearray(b"x"), "Argument 'data' has incorrect type \\(expected bytes, got bytearray\\)"),
    ("x", "Argument 'data' has incorrect type \\(expected bytes, got str\\)"),
])
def test_feed_refuses_other_types(data, message):
    t = term(data=b"keep")
    with pytest.raises(TypeError, match=message):
        t.feed(data)
    assert t.get_row_text(0) == "keep"


def test_feed_flushes_damage_and_moves_cursor():
    t = term()
    t.clear_dirty()
    t.feed(b"ab\r\ncd")
    assert t.take_damage() == {0, 1}
    assert (t.cursor_row, t.cursor_col) == (1, 2)
    assert t.feed(b"") is False and t.dirty_rows == set()


def test_take_damage_hands_over_the_set():
    t = term()
    seen = t.dirty_rows
    assert t.take_damage() is seen
    assert t.dirty_rows == set() and t.dirty_rows is not seen


@pytest.mark.parametrize("data, title", [
    (ESC + b"]2;hello\x07", "hello"),
    (ESC + b"]2;\xff\xfe\x07", "\ufffd\ufffd"),
    (ESC + b"]2;\x07", ""),
])
def test_titles(data, title):
    t = term(data=data)
    assert (t.title, t._title_changed) == (title, True)


def test_title_in_two_fragments_is_set_once_complete():
    t = term(data=ESC + b"]2;hel")
    assert (t.title, t._title_changed) == ("", False)
    t.feed(b"lo\x07")
    assert (t.title, t._title_changed) == ("hello", True)


@pytest.mark.parametrize("data, name, value", [
    (ESC + b"[?25l", "cursor_visible", False),
    (ESC + b"[?12l", "cursor_blink", False),
    (ESC + b"[4 q", "cursor_shape", vt.CURSOR_SHAPE_UNDERLINE),
    (ESC + b"[?1002h", "mouse_mode", vt.MOUSE_DRAG),
    (b"\x07", "_bell_pending", True),
])
def test_terminal_properties(data, name, value):
    assert getattr(term(data=data), name) == value


# --- resize

@pytest.mark.parametrize("fill, rows, cols, expect", [
    (b"", 0, 1, (1, 2)),
    (b"", 10, 10, (10, 10)),
    (b"x" * 200, 10, 10, (10, 20)),
    (b"x" * 30 + b"\r\n" + b"y" * 5, 3, 5, (3, 10)),
])
def test_resize_clamps_and_keeps_lines_placeable(fill, rows, cols, expect):
    t = term(5, 50, fill)
    assert t.resize(rows, cols) is None
    assert (t.rows, t.cols) == expect


def test_resize_pulls_lines_back():
    t = term(3, 10)
    t.feed(b"one\r\ntwo\r\nthree\r\nfour\r\nfive")
    assert [e[0] for e in t.take_scrollback()] == ["one", "two"]
    t.resize(5, 10)
    assert t.take_popped_count() == 2 and t.take_popped_count() == 0
    assert t.get_screen_text() == ["one", "two", "three", "four", "five"]
    assert t._scrollback_cells == []


# A line pushed at width 10 comes back only when the screen takes all of it: the
# library copies as many cells as the narrower of the old and the new width.
@pytest.mark.parametrize("line, sizes, popped", [
    (b"abcdefgh", [(4, 5)], 0),                  # narrower and taller
    (b"abcdefgh", [(2, 5), (4, 8)], 0),          # taller from a narrower screen
    (b"abcdefgh", [(2, 5), (2, 8), (4, 8)], 1),  # taller at a width that holds it
    (b"abcd", [(4, 5)], 1),
    (b"abcdefgh", [(4, 10)], 1),
])
def test_pulled_back_line_keeps_all_its_text(line, sizes, popped):
    t = term(2, 10, line + b"\r\nx\r\ny")
    entry, = t._scrollback_cells
    for rows, cols in sizes:
        t.resize(rows, cols)
    assert t.take_popped_count() == popped
    if popped:
        assert t._scrollback_cells == [] and t.get_row_text(0) == line.decode()
    else:
        assert t._scrollback_cells == [entry]
        assert line.decode() not in "".join(t.get_screen_text())


def test_wide_raw_entry_is_not_pulled_back():
    t = term(3, 20, b"x" * 20 + b"\r\n\r\n\r\n")
    entry, = t._scrollback_cells
    t.resize(3, 10)
    t.resize(6, 10)
    assert t.take_popped_count() == 0 and t._scrollback_cells == [entry]



# --- screens of absurd sizes (each in a fresh interpreter: the old failure was a crash)

SIZE_CHILD = """
import json, resource
from guiutils.qvtconsole import _vterm as vt

def attempt(call):
    try:
        call()
        return "ok"
    except Exception as e:
        return type(e).__name__

def state(t):
    return [t.rows, t.cols, t.cursor_row, t.cursor_col, t.get_screen_text()]

t = vt.VTerminal(3, 12)
t.feed(b"kept\\r\\nhere")
before = state(t)
if limit:
    with open("/proc/self/status") as f:
        size = [int(l.split()[1]) for l in f if l.startswith("VmSize:")][0] * 1024
    resource.setrlimit(resource.RLIMIT_AS, (size + limit, resource.RLIM_INFINITY))
new = attempt(lambda: vt.VTerminal(rows, cols))
resized = attempt(lambda: t.resize(rows, cols))
after = state(t)
t.feed(b"!")
t.resize(4, 20)
print(json.dumps([new, resized, after == before, t.get_row_text(1)]))
"""


def size_attempt(fresh, rows, cols, limit=0):
    """A new terminal of the size, and a live one resized to it, with `limit` bytes of
    address space left (0: no limit): their answers, whether the live one kept its
    state, and its second row after more text and a resize."""
    proc = fresh("rows, cols, limit = %d, %d, %d\n" % (rows, cols, limit) + SIZE_CHILD,
                 timeout=60)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


@pytest.mark.parametrize("rows, cols, answer", [
    (40000, 40000, "ValueError"),
    (2**31 - 1, 2, "ValueError"),
    (2, 2**31 - 1, "ValueError"),
    (1024, 2049, "ValueError"),   # one row of columns above the cap of 2**21 cells
    (1024, 2048, "ok"),
    (1, 2**21, "ok"),             # a row that wide is read through once per resize
])
def test_screen_size_cap(fresh, rows, cols, answer):
    new, resized, unchanged, row = size_attempt(fresh, rows, cols)
    assert [new, resized] == [answer, answer]
    assert unchanged == (answer != "ok") and row == "here!"


@pytest.mark.skipif("asan" in str(PYTHON_TREE),
                    reason="the sanitizer's runtime maps terabytes up front: no address-space limit fits")
def test_screen_without_memory_raises_and_keeps_the_terminal(fresh):
    # 48 MiB more address space; the screen's two buffers take about 170 MiB.
    assert size_attempt(fresh, 1024, 2048, 48 << 20) == ["MemoryError", "MemoryError", True,
                                                          "here!"]


# --- scrollback records

def test_pushed_line_entries():
    t = term(2, 10, b"plain\r\n" + ESC + b"[31mred" + ESC + b"[0m\r\n" + b"x" * 12 + b"\r\n")
    entries = t.take_scrollback()
    assert [(e[0], e[1] is None, e[2]) for e in entries] == [
        ("plain", True, False), ("red", False, False), ("x" * 10, True, False)]
    assert "".join(s.text for s in entries[1][1]) == "red" + " " * 7
    raw = t._scrollback_cells
    assert [n for n, _ in raw] == [10, 10, 10] and all(len(b) == 10 * CELL for _, b in raw)
    assert struct.unpack_from("<I", raw[0][1], 0)[0] == ord("p")


def test_soft_wrapped_line_is_a_continuation():
    t = term(2, 5, b"abcdefgh\r\n\r\n")
    assert [(e[0], e[2]) for e in t.take_scrollback()] == [("abcde", False), ("fgh", True)]


def test_push_scrollback_goes_in_front():
    t = term(2, 10, b"b\r\n\r\n")
    mine = [("a", None, False)]
    t.push_scrollback(mine)
    assert [e[0] for e in t._pending_scrollback] == ["a", "b"]
    assert t._pending_scrollback is not mine
    with pytest.raises(TypeError, match="Argument 'lines' has incorrect type"):
        t.push_scrollback(())


@pytest.mark.parametrize("n, left", [(0, [0, 1, 2]), (2, [2]), (3, []), (9, []), (-1, [2])])
def test_trim_scrollback_cells(n, left):
    t = term()
    t._scrollback_cells = [0, 1, 2]
    before = t._scrollback_cells
    t.trim_scrollback_cells(n)
    assert t._scrollback_cells == left and t._scrollback_cells is not before


def test_trim_of_none_is_a_type_error():
    t = term()
    t._scrollback_cells = None
    with pytest.raises(TypeError, match="object of type 'NoneType' has no len"):
        t.trim_scrollback_cells(1)


def test_application_clears_scrollback():
    t = term(2, 10, b"a\r\nb\r\nc\r\n")
    t.feed(ESC + b"[3J")
    assert t._sb_clear_pending is True
    assert (t._pending_scrollback, t._scrollback_cells) == ([], [])


@pytest.mark.parametrize("entry", [
    (0, b"\0" * CELL),
    (2, b"\0" * CELL),
    ("1", b"\0" * CELL),
    (1, "x" * CELL),
    (1, b"\0" * CELL, 3),
    (1,),
])
def test_hostile_raw_entries_are_left(entry, unraisable):
    t = term(2, 10)
    t._scrollback_cells = [entry]
    t.resize(4, 10)
    assert t._scrollback_cells == [entry] and t.take_popped_count() == 0
    assert unraisable and unraisable[0][0] is ValueError and unraisable[0][2] == "_vterm._cb_sb_popline"


def test_raw_entry_bytearray_with_odd_widths_pulls_back():
    t = term(2, 10)
    cells = bytearray(CELL * 3)
    for i, ch in enumerate(b"abc"):
        struct.pack_into("<I", cells, i * CELL, ch)
        cells[i * CELL + 24] = 7
    t._scrollback_cells = [(3, cells)]
    t.resize(3, 10)
    assert t.take_popped_count() == 1
    assert t.get_row_text(0) == "abc"


@pytest.mark.parametrize("field, data, name, attribute", [
    ("_dirty_rows", b"x", "_vterm._cb_damage", "add"),
    ("_pending_scrollback", b"\r\n\r\n\r\n", "_vterm._cb_sb_pushline4", "append"),
    ("_scrollback_cells", b"\r\n\r\n\r\n", "_vterm._cb_sb_pushline4", "append"),
])
def test_failing_callbacks_are_unraisable(field, data, name, attribute, unraisable, capsys):
    t = term(2, 10)
    setattr(t, field, None)
    t.feed(data)
    assert unraisable and all(u[0] is AttributeError and u[2] == name for u in unraisable)
    assert f"has no attribute '{attribute}'" in unraisable[0][1]
    assert "AttributeError" in capsys.readouterr().err


def test_push_keeps_earlier_step_when_later_fails(unraisable):
    t = term(2, 10)
    t._scrollback_cells = None
    t.feed(b"a\r\n\r\n")
    assert [e[0] for e in t._pending_scrollback] == ["a"]


def test_hook_cannot_reenter_the_library(monkeypatch):
    t = term(2, 10)
    errors = []

    def hook(u):
        for call in (lambda: t.feed(b"x"), lambda: t.resize(5, 5)):
            try:
                call()
            except RuntimeError as e:
                errors.append(str(e))
    monkeypatch.setattr(sys, "unraisablehook", hook)
    t._dirty_rows = None
    t.feed(b"a")
    assert errors and all("busy" in e for e in errors)
    t._dirty_rows = set()
    assert t.feed(b"b") is False and t.get_row_text(0) == "ab"


def test_pull_back_with_none_reports_pop(unraisable):
    t = term(2, 10, b"a\r\nb\r\nc")
    t._scrollback_cells = None
    t.resize(4, 10)
    assert unraisable[0][2] == "_vterm._cb_sb_popline" and "'pop'" in unraisable[0][1]


# --- keys, mouse, paste, focus

@pytest.mark.parametrize("setup, call, out", [
    (b"", lambda t: t.keyboard_key(vt.KEY_UP), ESC + b"[A"),
    (ESC + b"[?1h", lambda t: t.keyboard_key(vt.KEY_UP), ESC + b"OA"),
    (b"", lambda t: t.keyboard_unichar(ord("a"), vt.MOD_CTRL), b"\x01"),
    (b"", lambda t: t.keyboard_key(vt.KEY_ENTER, mod=0), b"\r"),
    (b"", lambda t: t.start_paste(), b""),
    (ESC + b"[?2004h", lambda t: t.start_paste(), ESC + b"[200~"),
    (ESC + b"[?2004h", lambda t: t.end_paste(), ESC + b"[201~"),
    (b"", lambda t: t.focus_in(), b""),
    (ESC + b"[?1004h", lambda t: t.focus_in(), ESC + b"[I"),
    (ESC + b"[?1004h", lambda t: t.focus_out(), ESC + b"[O"),
    (b"", lambda t: t.mouse_button(1, True), b""),
    (ESC + b"[?1000h" + ESC + b"[?1006h", lambda t: t.mouse_button(1, True), ESC + b"[<0;1;1M"),
])
def test_input_encodings(setup, call, out):
    t = term(data=setup)
    t.get_output()
    assert call(t) == out


def test_replies_and_overridden_get_output():
    t = term(data=ESC + b"[6n")
    assert t.get_output() == ESC + b"[1;1R" and t.get_output() == b""

    class Sub(vt.VTerminal):
        def get_output(self):
            return b"mine"
    assert Sub(2, 10).keyboard_key(vt.KEY_TAB) == b"mine"


# --- spans and text

def span_fields(s):
    return (s.text, s.fg, s.bg, s.bold, s.italic, s.underline, s.strike, s.reverse, s.url,
            s.faint, s.blink, s.conceal)


def test_blank_row():
    t = term(2, 6)
    assert [span_fields(s) for s in t.get_row_spans(0)] == [
        ("      ", None, None, False, False, 0, False, False, None, False, False, False)]
    assert t.get_row_text(0) == "" and t.is_row_default(0) and t.is_all_rows_default()


def test_coloured_letters():
    t = term(1, 6, ESC + b"[31mab" + ESC + b"[0m")
    spans = t.get_row_spans(0)
    assert [(s.text, s.fg) for s in spans] == [("ab", (224, 0, 0)), ("    ", None)]
    assert not t.is_row_default(0) and not t.is_all_rows_default()


@pytest.mark.parametrize("sgr, field, value", [
    (b"1", "bold", True), (b"2", "faint", True), (b"3", "italic", True), (b"4", "underline", 1),
    (b"21", "underline", 2), (b"4:3", "underline", 3), (b"5", "blink", True),
    (b"7", "reverse", True), (b"8", "conceal", True), (b"9", "strike", True),
    (b"38;2;1;2;3", "fg", (1, 2, 3)), (b"48;5;1", "bg", (224, 0, 0)),
])
def test_attributes_reach_spans(sgr, field, value):
    t = term(1, 4, ESC + b"[" + sgr + b"mx")
    assert getattr(t.get_row_spans(0)[0], field) == value


@pytest.mark.parametrize("data, span_text, row_text, default", [
    ("中x".encode(), "中 x", "中x", False),
    ("\U0001F600x".encode(), "\U0001F600x", "\U0001F600x", True),
    ("e\u0301".encode(), "e\u0301", "e\u0301", True),
])
def test_wide_and_combining_characters(data, span_text, row_text, default):
    t = term(1, 6, data)
    assert "".join(s.text for s in t.get_row_spans(0)).rstrip() == span_text
    assert t.get_row_text(0) == row_text and t.is_row_default(0) is default


@pytest.mark.parametrize("data, urls", [
    (osc8(b"http://a") + b"x" + osc8(b"http://b") + b"y" + osc8(b""), ["http://a", "http://b", None]),
    (osc8(b"http://a") + b"xy" + osc8(b""), ["http://a", None]),
    (b"\x1b]8;id=1;http://a;b=c\x07x" + osc8(b""), ["http://a;b=c", None]),
])
def test_links_split_spans(data, urls):
    t = term(1, 6, data)
    assert [s.url for s in t.get_row_spans(0)] == urls


def test_link_queries():
    t = term(3, 10, b"a" + osc8(b"http://x") + b"bc" + osc8(b"") + b"d")
    assert [t.get_cell_url(0, c) for c in range(4)] == [None, "http://x", "http://x", None]
    assert t.get_url_cells_dict() == {(0, 1): "http://x", (0, 2): "http://x"}
    assert (t.has_url_in_row(0), t.has_url_in_row(1), t.has_url_in_row(-1)) == (True, False, False)
    assert t.has_any_urls() and t.uri_active_count() == 1
    assert not t.is_row_default(0)
    for row, col in [(-1, 0), (0, -1), (3, 0), (0, 10)]:
        assert t.get_cell_url(row, col) is None
    t.feed(ESC + b"[2J")
    assert t.uri_active_count() == 0 and not t.has_any_urls() and t.get_url_cells_dict() == {}


def test_link_scrolled_off_keeps_url_in_entry():
    t = term(2, 10, osc8(b"http://x") + b"go" + osc8(b"") + b"\r\n\r\n")
    (text, spans, cont), = t.take_scrollback()
    assert text == "go" and spans[0].url == "http://x"
    assert t.uri_active_count() == 0


def test_has_any_urls_asks_the_method():
    class Sub(vt.VTerminal):
        def has_url_in_row(self, row):
            return row == 1
    assert Sub(3, 4).has_any_urls() is True


def test_long_row_text_is_whole():
    row = "中" * 300 + "e\u0301\u0302" * 800
    assert len(row.encode()) > 4096
    t = term(2, 1400, row.encode())
    assert t.get_row_text(0) == row and t.get_screen_text()[0] == row


def test_invalid_code_point_shows_replacement():
    t = term(1, 4)
    cells = bytearray(CELL)
    struct.pack_into("<I", cells, 0, 0x110000)
    t.resize(1, 4)
    t._scrollback_cells = [(1, bytes(cells))]
    t.resize(2, 4)
    assert t.get_row_spans(0)[0].text.startswith("\ufffd")


@pytest.mark.parametrize("row, col, eol", [(0, 1, False), (0, 2, True), (0, 10, True), (0, 99, True)])
def test_is_eol(row, col, eol):
    assert term(2, 10, b"ab").is_eol(row, col) is eol


@pytest.mark.parametrize("method, args", [
    ("get_row_spans", (5,)), ("get_row_text", (-1,)), ("is_row_default", (5,)),
    ("is_eol", (5, 0)), ("is_eol", (0, -1)),
])
def test_rows_outside_the_screen(method, args):
    with pytest.raises(IndexError):
        getattr(term(5, 10), method)(*args)


def test_make_span_replacement_in_module_globals(monkeypatch):
    made = []
    monkeypatch.setattr(vt, "make_span", lambda *a: made.append(a) or a[0])
    assert term(1, 3, b"ab").get_row_spans(0) == ["ab "]
    assert made[0][3:8] == (False, False, 0, False, False)

    def broken(*a):
        raise KeyError("no")
    monkeypatch.setattr(vt, "make_span", broken)
    with pytest.raises(KeyError):
        term(1, 3).get_row_spans(0)


# --- Span

def test_span_defaults_and_types():
    s = vt.Span()
    assert span_fields(s) == (None, None, None, False, False, 0, False, False, None, False, False, False)
    with pytest.raises(TypeError, match="Expected str, got bytes"):
        s.text = b"x"
    s.fg = [1]
    del s.fg
    assert s.fg is None
    with pytest.raises(NotImplementedError, match="__del__"):
        del s.bold


@pytest.mark.parametrize("kwargs, message", [
    (dict(text=b"x"), "Argument 'text' has incorrect type"),
    (dict(url=1), "Argument 'url' has incorrect type"),
])
def test_make_span_refuses(kwargs, message):
    args = dict(text="t", fg=None, bg=None, bold=0, italic=0, underline=0, strike=0, reverse=0)
    args.update(kwargs)
    with pytest.raises(TypeError, match=message):
        vt.make_span(**args)


def test_span_pickles_with_every_field():
    s = vt.make_span("t", (1, 2, 3), None, 1, 0, 2, 1, 0, "u", faint=1, blink=0, conceal=1)
    assert s.__reduce__()[2] == (None, False, True, True, True, (1, 2, 3), False, False, True, "t", 2, "u")
    assert span_fields(pickle.loads(pickle.dumps(s))) == span_fields(s)


def test_span_free_list_reuses_and_skips_subclasses():
    class Sub(vt.Span):
        pass
    spans = [vt.Span() for _ in range(100)]
    ids = {id(s) for s in spans}
    del spans
    again = [vt.Span() for _ in range(64)]
    assert {id(s) for s in again} <= ids
    sub = Sub()
    sub.fg = sub  # a cycle through a colour
    del sub
    gc.collect()
    assert span_fields(vt.Span())[0] is None


def test_span_cycle_is_collected():
    s = vt.Span()
    s.fg = [s]
    del s
    assert gc.collect() >= 1


# --- leaks

def test_feed_drain_and_spans_leak_nothing():
    t = vt.VTerminal(4, 30)

    def workload():
        t.feed(osc8(b"http://x") + b"\x1b[31mhello\x1b[0m" + osc8(b"") + "中\U0001F600".encode() + b"\r\n" * 3)
        for r in range(t.rows):
            t.get_row_spans(r)
            t.get_row_text(r)
        t.take_damage()
        t.take_scrollback()
        t.trim_scrollback_cells(100)
        t.get_url_cells_dict()
    assert leakcheck.memory_growth(workload, 300) < 20000
    if leakcheck.counts_references(vt):
        assert leakcheck.reference_growth(workload, 300) < 100
    assert t.uri_active_count() <= 1
