"""Our additions to the terminal library, through the test-only probe over the same
static build: the URI table against a model of it, the references that pens and cells
hold, OSC 8, faint, the extended cell and the push-line callbacks."""
import random
import struct

import pytest

import _vterm_probe as vp

ESC = b"\x1b"


def osc8(uri, end=b"\x07"):
    return ESC + b"]8;;" + uri + end


CLOSE = osc8(b"")


def cell(t, row, col):
    """(first code point, width, reserved bytes, attrs, uri_id) of a cell."""
    raw = vp.cell(t, row, col)
    ch, = struct.unpack_from("<I", raw, 0)
    return ch, raw[24], raw[25:28], struct.unpack_from("<I", raw, 28)[0], struct.unpack_from("<i", raw, 40)[0]


def row_ids(t, row, cols):
    return [cell(t, row, c)[4] for c in range(cols)]


def uri_of(t, row, col):
    return vp.id_call(t, cell(t, row, col)[4], "get")


def check_counts(t):
    """Every live id is held exactly as often as counted, and nothing holds a dead one."""
    table, holders = vp.table(t), vp.holders(t)
    for i, held in enumerate(holders):
        if table["strings"][i] is None:
            assert held == 0, f"id {i} is free but held {held} times"
        else:
            assert table["refcounts"][i] == held, f"id {i}"
    assert table["index_used"] == vp.active_count(t)


# ---------------------------------------------------------------------------
# The table against a model of its algorithm


def fnv1a(s):
    h = 0x811C9DC5
    for b in s.encode():
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h or 1


class ModelTable:
    def __init__(self):
        self.strings, self.counts, self.gens = [], [], []
        self.next_id = self.capacity = self.free_head = 0
        self.index, self.used = [], 0

    def _grow(self):
        new = 16 if self.capacity == 0 else self.capacity * 2
        for arr, fill in ((self.strings, None), (self.counts, 0), (self.gens, 0)):
            arr.extend([fill] * (new - self.capacity))
        self.capacity = new

    def _home(self, s):
        return fnv1a(s) & (len(self.index) - 1)

    def _insert(self, i):
        slot = self._home(self.strings[i])
        while self.index[slot]:
            slot = (slot + 1) % len(self.index)
        self.index[slot] = i
        self.used += 1

    def _rebuild(self, n):
        self.index, self.used = [0] * n, 0
        for i in range(1, self.next_id):
            if self.strings[i] is not None:
                self._insert(i)

    def live(self, i):
        return 0 < i < self.next_id and self.strings[i] is not None

    def intern(self, s):
        if not s:
            return 0
        if self.capacity == 0:
            self._grow()
            self.next_id = 1
        if not self.index:
            self._rebuild(32)
        elif 2 * self.used + 2 >= len(self.index):
            self._rebuild(2 * len(self.index))
        slot = self._home(s)
        while self.index[slot]:
            i = self.index[slot]
            if self.strings[i] == s:
                self.counts[i] += 1
                return i
            slot = (slot + 1) % len(self.index)
        if self.free_head:
            i = self.free_head
            self.free_head = self.counts[i]
        else:
            if self.next_id >= self.capacity:
                self._grow()
            i = self.next_id
            self.next_id += 1
        self.strings[i], self.counts[i] = s, 1
        self.index[slot] = i
        self.used += 1
        return i

    def addref(self, i):
        if self.live(i):
            self.counts[i] += 1

    def release(self, i):
        if not self.live(i):
            return
        self.counts[i] -= 1
        if self.counts[i] > 0:
            return
        n = len(self.index)
        slot = self._home(self.strings[i])
        while self.index[slot] != i:
            slot = (slot + 1) % n
        self.index[slot] = 0
        self.used -= 1
        slot = (slot + 1) % n
        while self.index[slot]:
            moved, self.index[slot] = self.index[slot], 0
            self.used -= 1
            self._insert(moved)
            slot = (slot + 1) % n
        self.strings[i] = None
        self.counts[i] = self.free_head
        self.free_head = i
        self.gens[i] = (self.gens[i] + 1) & 0xFFFFFF

    def fields(self):
        return {"next_id": self.next_id, "capacity": self.capacity, "free_head": self.free_head,
                "index_size": len(self.index), "index_used": self.used, "index": self.index,
                "strings": self.strings, "generations": self.gens,
                # a free id's count entry is the free list's link
                "refcounts": self.counts}


@pytest.mark.parametrize("seed", range(6))
def test_table_follows_the_model(seed):
    rnd = random.Random(seed)
    pool = [f"https://host/{rnd.randrange(10**6)}/{i}" for i in range(60)] + ["a;b", "é"]
    t, model = vp.new(4, 10), ModelTable()
    for step in range(1500):
        op = rnd.random()
        if op < 0.45:
            s = rnd.choice(pool + ["", None])
            assert vp.intern(t, s) == model.intern(s), step
        else:
            i = rnd.choice([rnd.randrange(-2, model.next_id + 3), model.free_head or 0])
            name = "addref" if op < 0.6 else "release"
            vp.id_call(t, i, name)
            getattr(model, name)(i)
        if step % 25 == 0 or step > 1400:
            assert vp.table(t) == model.fields(), step
            assert vp.active_count(t) == sum(s is not None for s in model.strings[1:model.next_id])
            assert 2 * model.used < len(model.index) or not model.index


def test_growth_at_the_sixteenth_live_uri():
    t = vp.new(4, 10)
    ids = [vp.intern(t, f"u{i}") for i in range(15)]
    assert ids == list(range(1, 16))
    assert (vp.table(t)["index_size"], vp.table(t)["capacity"]) == (32, 16)
    assert vp.intern(t, "u15") == 16
    assert (vp.table(t)["index_size"], vp.table(t)["capacity"]) == (64, 32)


def test_freed_ids_are_reused_most_recent_first_with_a_new_generation():
    t = vp.new(4, 10)
    for i in range(5):
        vp.intern(t, f"u{i}")
    vp.id_call(t, 2, "release")
    vp.id_call(t, 4, "release")
    assert [vp.id_call(t, i, "get") for i in (2, 4)] == [None, None]
    assert [vp.id_call(t, i, "generation") for i in (2, 3, 4)] == [1, 0, 1]
    assert vp.intern(t, "new1") == 4 and vp.intern(t, "new2") == 2 and vp.intern(t, "new3") == 6
    assert vp.id_call(t, 2, "dup") == b"new2" and vp.id_call(t, 9, "dup") is None


@pytest.mark.parametrize("uri,expected", [(None, 0), ("", 0), ("x", 1)])
def test_intern_of_nothing_is_zero(uri, expected):
    t = vp.new(4, 10)
    assert vp.intern(t, uri) == expected


def test_failed_allocations_leave_text_unlinked():
    t = vp.new(3, 20)
    for i in range(15):
        vp.intern(t, f"u{i}")
    vp.fail_alloc(t, True)
    # A new URI needs memory for its copy (and here a larger index and arrays);
    # one already there needs none.
    assert vp.intern(t, "fresh") == 0
    assert vp.intern(t, "u3") == 4
    vp.feed(t, osc8(b"http://other") + b"ab")
    vp.fail_alloc(t, False)
    assert row_ids(t, 0, 2) == [0, 0]
    vp.feed(t, osc8(b"http://other") + b"cd" + CLOSE)
    assert uri_of(t, 0, 2) == "http://other"
    for i in list(range(1, 16)) + [4]:  # what the test itself holds
        vp.id_call(t, i, "release")
    check_counts(t)


# ---------------------------------------------------------------------------
# OSC 8 and the references of pens and cells

LINK = osc8(b"http://x")
LINK2 = osc8(b"http://y")

# (bytes fed to a 4x10 screen, ids of row 0, live ids afterwards)
REFERENCE_CASES = [
    ("linked text", LINK + b"ab" + CLOSE + b"c", [1, 1, 0, 0], 1),
    ("open link, no text", LINK, [0, 0, 0, 0], 1),
    ("the same URI twice", LINK + b"a" + LINK + b"b" + CLOSE, [1, 1, 0, 0], 1),
    ("ST ends the sequence", osc8(b"http://x", ESC + b"\\") + b"a" + CLOSE, [1, 0, 0, 0], 1),
    ("two links", LINK + b"a" + LINK2 + b"b" + CLOSE, [1, 2, 0, 0], 2),
    ("overwritten", LINK + b"ab" + CLOSE + b"\rxy", [0, 0, 0, 0], 0),
    ("erased line", LINK + b"ab" + CLOSE + ESC + b"[2K", [0, 0, 0, 0], 0),
    ("erased characters", LINK + b"ab" + CLOSE + b"\r" + ESC + b"[1X", [0, 1, 0, 0], 1),
    ("erased display", LINK + b"ab" + CLOSE + ESC + b"[2J", [0, 0, 0, 0], 0),
    ("erase with the link open", LINK + b"ab" + ESC + b"[2K", [0, 0, 0, 0], 1),
    ("SGR 0 keeps the link", LINK + ESC + b"[0mab" + CLOSE, [1, 1, 0, 0], 1),
    ("soft reset ends it", LINK + ESC + b"[!pab", [0, 0, 0, 0], 0),
    ("hard reset ends it", LINK + b"z" + ESC + b"cab", [0, 0, 0, 0], 0),
    ("inserted characters move it", LINK + b"ab" + CLOSE + b"\r" + ESC + b"[2@", [0, 0, 1, 1], 1),
    ("deleted characters move it", b"x" + LINK + b"ab" + CLOSE + b"\r" + ESC + b"[P", [1, 1, 0, 0], 1),
    ("inserted line moves it", LINK + b"ab" + CLOSE + ESC + b"[L", [0, 0, 0, 0], 1),
    ("deleted line moves it", b"\n" + LINK + b"ab" + CLOSE + b"\x1b[H" + ESC + b"[M", [1, 1, 0, 0], 1),
    ("DECRC restores the link", LINK + ESC + b"7" + CLOSE + ESC + b"8ab" + CLOSE, [1, 1, 0, 0], 1),
    ("DECSC keeps it after a reset", LINK + ESC + b"7" + CLOSE + ESC + b"c", [0, 0, 0, 0], 1),
    ("DECSC of no link frees it", LINK + ESC + b"7" + CLOSE + ESC + b"7", [0, 0, 0, 0], 0),
    ("wide glyph", LINK + "日".encode() + CLOSE, [1, 0, 0, 0], 1),
    ("combining character", LINK + b"e\xcc\x81" + CLOSE, [1, 0, 0, 0], 1),
    ("scrolled region", b"\x1b[2;3r" + LINK + b"\x1b[3Hab" + CLOSE + b"\n\n", [0, 0, 0, 0], 0),
    ("left on the alternate screen", b"\x1b[?1049h" + LINK + b"ab" + CLOSE + b"\x1b[?1049l",
     [0, 0, 0, 0], 1),
    ("alternate screen erased again", b"\x1b[?1049h" + LINK + b"ab" + CLOSE + b"\x1b[?1049l"
     b"\x1b[?1049h\x1b[?1049l", [0, 0, 0, 0], 0),
    ("params before the URI", ESC + b"]8;id=7;http://a;b\x07z" + CLOSE, [1, 0, 0, 0], 1),
]


@pytest.mark.parametrize("data,ids,live", [c[1:] for c in REFERENCE_CASES],
                         ids=[c[0] for c in REFERENCE_CASES])
def test_references(data, ids, live):
    t = vp.new(4, 10)
    vp.feed(t, data)
    assert row_ids(t, 0, 4) == ids
    assert vp.active_count(t) == live
    check_counts(t)


@pytest.mark.parametrize("payload,uri", [
    (b";http://a", "http://a"),
    (b"id=7;http://a;b;c", "http://a;b;c"),
    (b"http://whole", "http://whole"),
    (b"id=7;", None),
])
def test_uri_is_what_follows_the_first_semicolon(payload, uri):
    t = vp.new(2, 10)
    vp.feed(t, ESC + b"]8;" + payload + b"\x07a" + CLOSE)
    assert uri_of(t, 0, 0) == uri


def test_payload_in_fragments():
    t = vp.new(2, 10)
    for chunk in (ESC + b"]8;;http:/", b"/exa", b"mple\x07", b"a", CLOSE):
        vp.feed(t, chunk)
    assert uri_of(t, 0, 0) == "http://example"


def test_scrolled_off_text_keeps_its_id_in_the_pushed_cells():
    t = vp.new(2, 10)
    vp.feed(t, LINK + b"ab" + CLOSE + b"\r\n\r\n")
    (cols, cells, cont, four), = vp.scrollback(t)
    assert (cols, len(cells), cont, four) == (10, 440, False, True)
    assert struct.unpack_from("<i", cells, 40)[0] == 1 and cells[25:28] == b"\0\0\0"
    assert vp.active_count(t) == 0  # released once pushed


def test_resize_keeps_the_references():
    t = vp.new(3, 10)
    vp.feed(t, LINK + b"0123456789abcd" + CLOSE + b"\r\nxy")
    for rows, cols in ((3, 5), (2, 4), (5, 20), (3, 3), (6, 12)):
        vp.resize(t, rows, cols)
        check_counts(t)
    vp.feed(t, ESC + b"c" + ESC + b"[3J")
    assert vp.active_count(t) == 0


def test_pulled_back_cells_drop_ids_handed_out_again():
    t = vp.new(2, 10)
    vp.feed(t, LINK + b"old" + CLOSE + b"\r\n\r\n")
    assert vp.active_count(t) == 0
    cells = vp.scrollback(t)[0][1]
    assert struct.unpack_from("<i", cells, 40)[0] == 1 and cells[25] == 0
    vp.feed(t, LINK2 + b"new")  # takes the freed id 1 again, now generation 1
    assert vp.id_call(t, 1, "get") == "http://y"
    vp.resize(t, 4, 10)
    assert [chr(cell(t, 0, c)[0]) for c in range(3)] == list("old")
    assert row_ids(t, 0, 3) == [0, 0, 0]
    check_counts(t)


def test_pulled_back_cells_keep_live_ids():
    t = vp.new(2, 10)
    vp.feed(t, LINK + b"old\r\n\r\n")  # the pen keeps the link alive
    assert vp.scrollback(t)[0][1][25:28] == b"\0\0\0"
    vp.resize(t, 4, 10)
    assert row_ids(t, 0, 3) == [1, 1, 1]
    check_counts(t)


def raw_cell(ch=0x41, width=1, gen=b"\0\0\0", attrs=0, uri_id=0):
    return struct.pack("<IIIIIIB3sIIIi", ch, 0, 0, 0, 0, 0, width, gen, attrs, 0x02, 0x04, uri_id)


@pytest.mark.parametrize("cells", [
    [raw_cell(width=0)] * 6,
    [raw_cell(width=255)] * 6,
    [raw_cell(width=2), raw_cell(ch=0xFFFFFFFF)] * 3,
    [raw_cell(ch=0xFFFFFFFF, uri_id=-7)] * 6,
    [raw_cell(uri_id=1, gen=b"\1\0\0")] * 6,  # live, but not of that generation
    [raw_cell(uri_id=1)] * 6,
    [raw_cell(uri_id=999), raw_cell(uri_id=2, gen=b"\1\0\0")] * 3,
    [raw_cell(uri_id=0x7FFFFFFF)] * 6,
])
def test_pulled_back_cells_from_outside(cells):
    t = vp.new(2, 6)
    vp.intern(t, "first")  # id 1, generation 0, held by the test
    vp.intern(t, "second")
    vp.id_call(t, 2, "release")  # id 2 is free with generation 1
    line = b"".join(cells)
    vp.set_scrollback(t, [(6, line)] * 3)
    vp.resize(t, 5, 8)
    ids = {i for r in range(5) for i in row_ids(t, r, 8)}
    # only the live id 1 at generation 0 may come back
    expected = {0, 1} if cells[0][40:44] == struct.pack("<i", 1) and cells[0][25] == 0 else {0}
    assert ids == expected
    vp.id_call(t, 1, "release")
    check_counts(t)


def test_a_line_wider_than_the_screen_stays_in_the_scrollback():
    t = vp.new(2, 4)
    vp.set_scrollback(t, [(8, raw_cell() * 8)])
    vp.resize(t, 4, 4)
    assert len(vp.scrollback(t)) == 1


def test_every_reference_is_freed_with_the_terminal():
    # Under the sanitizer build a string left behind would show as a leak.
    t = vp.new(3, 10)
    vp.feed(t, LINK + b"ab" + ESC + b"7" + b"\x1b[?1049h" + LINK2 + b"cd")
    assert vp.active_count(t) == 2
    del t


# ---------------------------------------------------------------------------
# Faults of the released library that output from the child reached (found by the
# fuzz harness): each step list runs on a 6x12 screen; the cursor must stay on it.

FAULT_CASES = [
    ("more than 16 CSI arguments", [b"\x1b[" + b";" * 100 + b"1mab"]),
    ("huge cursor counts", [b"\x1b[99999999999C\x1b[99999999999Bx\x1b[99999999999a"]),
    ("REP before any glyph", [b"\x1b[5b"]),
    ("REP of a zero-width glyph", ["\u200b".encode() + b"\x1b[5b"]),
    ("REP of a wide glyph up to the row's end", [b"a" + "\u65e5".encode() + b"\x1b[20b"]),
    ("UTF-8 encoded C1 control", [b"\xc2\x9e", b"a\xc2\x85"]),
    ("string ended by a chunk after ESC and a control", [LINK[:-1] + b"\x1b\x01", b"\x07x" + CLOSE]),
    ("huge OSC command number", [b"\x1b]99999999999999;x\x07y"]),
    ("DECRC after the screen shrank", [b"\x1b[6;12H\x1b7", (2, 4), b"\x1b8xy"]),
    ("margins the screen shrank past", [b"\x1b[5;6r", (3, 12), b"\x1b[3H\r\n\r\n"]),
    ("top row flagged as a continuation", [b"0123456789abcdef\r\n" * 7, (6, 5), (6, 20)]),
]


@pytest.mark.parametrize("steps", [c[1] for c in FAULT_CASES], ids=[c[0] for c in FAULT_CASES])
def test_released_library_faults(steps):
    t = vp.new(6, 12)
    rows, cols = 6, 12
    for step in steps:
        if isinstance(step, tuple):
            rows, cols = step
            vp.resize(t, rows, cols)
        else:
            vp.feed(t, step)
        row, col = vp.cursor(t)
        assert 0 <= row < rows and 0 <= col <= cols
    check_counts(t)


def test_more_than_16_csi_arguments_keep_the_last():
    t = vp.new(2, 10)
    vp.feed(t, b"\x1b[" + b"0;" * 30 + b"1mA")
    assert cell(t, 0, 0)[3] == 1


# ---------------------------------------------------------------------------
# Faint, the cell's attribute bits and the DECRQSS reply

BOLD, FAINT, ITALIC = 1 << 0, 1 << 18, 1 << 3


@pytest.mark.parametrize("sgr,attrs", [
    (b"\x1b[2m", FAINT),
    (b"\x1b[1;2m", BOLD | FAINT),
    (b"\x1b[2;22m", 0),
    (b"\x1b[1;2m\x1b[22m", 0),
    (b"\x1b[2;3m\x1b[0m", 0),
    (b"\x1b[2;3m\x1b[22m", ITALIC),
    (b"\x1b[2m\x1b7\x1b[0m\x1b8", FAINT),
])
def test_faint(sgr, attrs):
    t = vp.new(2, 10)
    vp.feed(t, sgr + b"A")
    assert cell(t, 0, 0)[3] == attrs


@pytest.mark.parametrize("sgr,reply", [
    (b"", b""),
    (b"\x1b[1;2m", b"1;2"),
    (b"\x1b[2;3m", b"2;3"),
    (b"\x1b[2;22m", b""),
])
def test_decrqss_lists_faint_after_bold(sgr, reply):
    t = vp.new(2, 10)
    vp.feed(t, sgr + b"\x1bP$qm\x1b\\")
    assert vp.output(t) == b"\x1bP1$r" + reply + b"m\x1b\\"


def test_cell_layout():
    t = vp.new(2, 10)
    vp.feed(t, b"\x1b[1;4;31;42m" + LINK + "日".encode())
    raw = vp.cell(t, 0, 0)
    assert vp.CELL_SIZE == len(raw) == 44
    ch, width, reserved, attrs, uri_id = cell(t, 0, 0)
    assert (ch, width, reserved, attrs, uri_id) == (0x65E5, 2, b"\0\0\0", BOLD | 1 << 1, 1)
    assert raw[4:8] == b"\0\0\0\0"  # the code points end at the first 0
    assert raw[32:34] == b"\x01\x01" and raw[36:38] == b"\x01\x02"  # palette colours
    assert cell(t, 0, 1)[0] == 0xFFFFFFFF


# ---------------------------------------------------------------------------
# The push-line callbacks

def test_three_argument_callback_without_the_declaration():
    t = vp.new(2, 10, pushline4=False)
    vp.feed(t, b"a\r\nb\r\nc")
    assert [(e[0], e[2], e[3]) for e in vp.scrollback(t)] == [(10, False, False)]


def test_continuation_flag():
    t = vp.new(2, 10)
    vp.feed(t, b"0123456789abc\r\nx\r\ny")
    assert [(chr(e[1][0]), e[2], e[3]) for e in vp.scrollback(t)] == [
        ("0", False, True), ("a", True, True)]


def test_resize_pushes_the_main_screen_under_the_alternate_one():
    t = vp.new(4, 10)
    vp.feed(t, b"m1\r\nm2\r\nm3\r\nm4\x1b[?1049halt")
    vp.resize(t, 2, 10)
    assert [e[1][0:1] + e[1][44:45] for e in vp.scrollback(t)] == [b"m1", b"m2"]
