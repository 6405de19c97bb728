"""pysource.factcodec: the token alphabet, a file's token table, the read cursor, the
embedded-table strings, the fine blob, the database rows and the serialized record
of a record."""
import gc
import itertools
import random
import types

import pytest

import _factcodec_probe as probe
from pysource import factcodec, manager, scoperec, symrec
from zirkbase import location

CScopeRec = scoperec.CScopeRec
CScopeRecKey = scoperec.CScopeRecKey
LOC = location.CreateFromUrl("file:///codec.py")
TOP = symrec.GlobalScope(LOC)
KEY = CScopeRecKey(TOP, ":p", TOP)


def serializer():
    return factcodec.CScopeRecSerializer()


def record(ibytes=b"", equivs=None, domains=None, inst=None, inst_domains=None,
           missing=False, key=KEY):
    r = CScopeRec(key, ibytes, 2.0, False)
    if equivs is not None:
        r.type_equivs = equivs
    r._domains, r.inst_type_equivs, r._inst_domains = domains, inst, inst_domains
    r.does_not_exist = missing
    return r


def fields(r):
    return (r.scope_ibytes, r.type_equivs, r._domains, r.inst_type_equivs, r._inst_domains,
            r.does_not_exist)


# ---------------------------------------------------------------------------
# The alphabet and its tables


def test_alphabet_ids():
    a = factcodec._ALPHABET
    assert factcodec._G == len(a) == 57
    assert a[:10] == [b"", b" ", b".", b")", b"(", b",", b"[", b"]", b";", b"|0|"]
    assert a[14:16] == [b"0", b"1"] and a[21:24] == [b"2", b"3", b":"]
    assert a[51:] == [b"4", b"5", b"6", b"7", b"8", b"9"]
    assert a[49:51] == [b":U", b":T"] and a[33] == b":!" and a[40] == b":@"
    assert factcodec._ALPHA_ID == {t: i for i, t in enumerate(a)}
    assert (factcodec._kUnit0Id, factcodec._kEmptyId) == (9, 0)


@pytest.mark.parametrize("table, byte, value", [
    ("_kCharTokId", ":", 23), ("_kCharTokId", "a", 0xFF), ("_kCharTokId", ";", 8),
    ("_kCharTokId", "7", 54), ("_kCharTokId", "|", 0xFF),
    ("_kColon2Id", "a", 12), ("_kColon2Id", ":", 0xFF), ("_kColon2Id", "T", 50),
    ("_kBreakFlag", "|", 1), ("_kSepFlag", "|", 0), ("_kBreakFlag", ":", 1),
    ("_kSepFlag", ":", 0), ("_kSepFlag", " ", 1), ("_kSepFlag", "a", 0), ("_kBreakFlag", "a", 0),
])
def test_byte_tables(table, byte, value):
    t = getattr(factcodec, table)
    assert type(t) is bytes and len(t) == 256 and t[ord(byte)] == value


def test_byte_tables_cover_the_alphabet():
    one = {t[0]: i for i, t in enumerate(factcodec._ALPHABET) if len(t) == 1}
    two = {t[1]: i for i, t in enumerate(factcodec._ALPHABET) if len(t) == 2}
    assert {b: v for b, v in enumerate(factcodec._kCharTokId) if v != 0xFF} == one
    assert {b: v for b, v in enumerate(factcodec._kColon2Id) if v != 0xFF} == two
    assert sum(factcodec._kSepFlag) == 8 and sum(factcodec._kBreakFlag) == 10


# ---------------------------------------------------------------------------
# A file's token table


def test_per_file_tokens_write_state():
    t = factcodec.CPerFileTokens()
    assert t.NeedsWrite() is False and t.TokenList() == factcodec._ALPHABET
    t = factcodec.CPerFileTokens({b"a": 57})
    assert t.fWrittenCount == 1 and t.NeedsWrite() is False
    t.fTokens[b"b"] = 58
    assert t.NeedsWrite() is True
    assert t.MarkWritten() is None and t.NeedsWrite() is False and t.fWrittenCount == 2
    assert t.MarkUnpersisted() is None and t.NeedsWrite() is True and t.fWrittenCount == 0
    empty = factcodec.CPerFileTokens()
    empty.MarkUnpersisted()
    assert empty.fWrittenCount == 0 and empty.NeedsWrite() is False


def test_token_list_is_cached_until_the_table_grows():
    t = factcodec.CPerFileTokens({b"a": 57})
    first = t.TokenList()
    assert t.TokenList() is first and first[57] == b"a" and len(first) == 58
    t.fTokens[b"b"] = 58
    second = t.TokenList()
    assert second is not first and len(second) == 59 and second[-1] == b"b"
    assert t.TokenList() is second


def test_token_list_is_not_the_module_list():
    t = factcodec.CPerFileTokens()
    assert t.TokenList() is not factcodec._ALPHABET


# ---------------------------------------------------------------------------
# The read cursor

TOKS = factcodec.CPerFileTokens({b"x": 57, b"y": 58}).TokenList()


@pytest.mark.parametrize("data, ops, result", [
    (b"\x85", "v", [5]),
    (b"\x80\xff", "vv", [0, 127]),
    (b"\x40\xc2", "v", [128]),
    (b"\x41\xc1", "v", [65]),
    (b"\x41\x81\xc0", "v", [65]),
    (bytes([0x7F] * 10 + [0xCF]), "v", [2 ** 64 - 1]),
    (b"\x82\x81x\x81\x79", "vbb", [2, b"x", b"y"]),
    (b"\x80", "b", [b""]),
    (b"\x81", "t", [b""]),
    (bytes([0x80 + 57 * 2, 0x80 + 2 * 2, 0x80 + 58 * 2 + 1]), "t", [b"x.y"]),
    (bytes([0x80 + 2 * 2 + 1, 0x80 + 2 * 2, 0x80 + 0 * 2 + 1]), "tt", [b".", b"."]),
])
def test_cursor_reads(data, ops, result):
    c = factcodec._CFineCursor()
    assert probe.cursor_read(c, data, TOKS, ops) == result
    assert probe.cursor_pos(c) == len(data) and c._fBuf is data


def test_two_to_the_forty_reads_back():
    s = serializer()
    s.WriteInt(2 ** 40)
    data = s.fWriteBuffer.ToBytes()
    assert len(data) == 7
    assert probe.cursor_read(factcodec._CFineCursor(), data, None, "v") == [2 ** 40]


@pytest.mark.parametrize("data, toks, ops, message", [
    (b"", None, "v", "varint past end of data"),
    (b"\x3f", None, "v", "invalid varint byte"),
    (b"\x45", None, "v", "varint past end of data"),
    (b"\x45\x20", None, "v", "invalid varint byte"),
    # A value past 64 bits: an eleventh byte over four bits, or a twelfth byte.
    (bytes([0x7F] * 10 + [0xD0]), None, "v", "invalid varint byte"),
    (bytes([0x7F] * 10 + [0x40, 0xC0]), None, "v", "invalid varint byte"),
    (bytes([0x7F] * 11 + [0xC0]), None, "v", "invalid varint byte"),
    (b"\x83ab", None, "b", "token text past end of data"),
    (bytes([0x7F] * 10 + [0xCF]) + b"ab", None, "b", "token text past end of data"),
    (b"\x81", None, "t", "cursor has no token list"),
    (bytes([0x80 + 59 * 2 + 1]), TOKS, "t", "token reference out of range"),
    (bytes([0x80 + 57 * 2, 0x40 + 0x3F, 0xFF]), TOKS, "t", "token reference out of range"),
    (bytes([0x80 + 57 * 2]), TOKS, "t", "varint past end of data"),
])
def test_cursor_refuses(data, toks, ops, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        probe.cursor_read(factcodec._CFineCursor(), data, toks, ops)


def test_cursor_init_checks_its_data():
    c = factcodec._CFineCursor()
    probe.cursor_read(c, b"\x85", None, "")
    with pytest.raises(ValueError, match="^no data$"):
        probe.cursor_read(c, None, None, "")
    assert c._fBuf == b"\x85"
    with pytest.raises(TypeError):
        probe.cursor_read(c, "text", None, "")
    with pytest.raises(TypeError):
        probe.cursor_read(c, b"\x83", [b"", "str"], "t")
    with pytest.raises(TypeError):
        probe.cursor_read(c, b"\x80\x83", ["str", b"a"], "t")


def test_one_reference_gives_the_token_object():
    tok = b"shared-token"
    toks = [b""] * 57 + [tok]
    (value,) = probe.cursor_read(factcodec._CFineCursor(), bytes([0x80 + 57 * 2 + 1]), toks, "t")
    assert value is tok


# ---------------------------------------------------------------------------
# Token tables


@pytest.mark.parametrize("tokens, data", [
    ({}, b"\x80"),
    ({b"x": 57, b"y": 58}, b"\x82\x81x\x81y"),
    ({b"": 57, b"\x00\xff": 58}, b"\x82\x80\x82\x00\xff"),
    ({b"a" * 200: 57}, b"\x81\x48\xc3" + b"a" * 200),
])
def test_token_table_bytes(tokens, data):
    s = serializer()
    assert s.EncodeTokenTable(factcodec.CPerFileTokens(tokens)) == data
    decoded = s.DecodeTokenTable(data)
    assert type(decoded) is factcodec.CPerFileTokens
    assert decoded.fTokens == tokens and list(decoded.fTokens) == list(tokens)
    assert decoded.NeedsWrite() is False and decoded.fWrittenCount == len(tokens)
    assert s.fWriteBuffer.ToBytes() == b"" and s.fHeadBuffer.ToBytes() == b""


@pytest.mark.parametrize("data", [None, b"", bytearray(), "", b"\x80"])
def test_empty_token_tables(data):
    t = serializer().DecodeTokenTable(data)
    assert t.fTokens == {} and t.NeedsWrite() is False and t.TokenList() == factcodec._ALPHABET


@pytest.mark.parametrize("data", [b"\x81\x80", b"\x82\x81x\x80", b"\x82\x80\x81x"])
def test_a_decoded_empty_token_encodes_again(data):
    s = serializer()
    assert s.EncodeTokenTable(s.DecodeTokenTable(data)) == data


def test_token_table_ignores_what_follows():
    assert serializer().DecodeTokenTable(b"\x81\x81x\x00\x01").fTokens == {b"x": 57}


@pytest.mark.parametrize("data, message", [
    (b"\x83\x81x\x81y", "varint past end of data"),
    (b"\x82\x81x\x83y", "token text past end of data"),
    (b"\x10", "invalid varint byte"),
    (b"\x81\x45\x20", "invalid varint byte"),
    (b"\x82\x81x\x81x", "duplicate token in token table"),
    (b"\x83\x81x\x81y\x81x", "duplicate token in token table"),
])
def test_corrupt_token_tables(data, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        serializer().DecodeTokenTable(data)


@pytest.mark.parametrize("data", ["text", bytearray(b"\x80"), 5, [b"x"]])
def test_token_table_data_must_be_bytes(data):
    with pytest.raises(TypeError):
        serializer().DecodeTokenTable(data)


def test_token_table_encoding_errors():
    s = serializer()
    with pytest.raises(AttributeError, match="fTokens"):
        s.EncodeTokenTable(None)
    with pytest.raises(TypeError, match="Expected bytes, got str"):
        s.EncodeTokenTable(factcodec.CPerFileTokens({"x": 57}))


def test_token_table_round_trip_after_writes():
    s = serializer()
    t = factcodec.CPerFileTokens()
    for i in range(300):
        s.WriteScopeRec(record(equivs={f"n{i}": f"v{i}.w{i % 7}".encode()}), t)
    again = s.DecodeTokenTable(s.EncodeTokenTable(t))
    assert again.fTokens == t.fTokens and again.TokenList() == t.TokenList()


# ---------------------------------------------------------------------------
# A table's own pieces: a table made without a dict keeps its tokens itself and makes
# its dict only when asked for it; every reader sees the tokens written either way.

def written_pair(make=lambda: factcodec.CPerFileTokens()):
    """A table written into before its dict was asked for, and one whose dict was made
    first, written with the same records."""
    s = serializer()
    own, made = make(), make()
    made.fTokens
    for rec in (record(**SAMPLE), record(equivs={"late": b"x.|4|"})):
        assert s.WriteScopeRec(rec, own) == s.WriteScopeRec(rec, made)
    return s, own, made


@pytest.mark.parametrize("read", [
    lambda s, t: t.TokenList(),
    lambda s, t: t.NeedsWrite(),
    lambda s, t: (t.MarkWritten(), t.fWrittenCount, t.NeedsWrite()),
    lambda s, t: s.EncodeTokenTable(t),
    lambda s, t: fields(s.ReadScopeRec(KEY, 2.0, False, s.WriteScopeRec(record(**SAMPLE), t), t)),
    lambda s, t: list(t.fTokens.items()),
    lambda s, t: s.DecodeTokenTable(s.EncodeTokenTable(t)).TokenList(),
], ids=["token list", "needs write", "marked written", "encoded", "record read", "dict",
        "decoded"])
@pytest.mark.parametrize("make", [
    factcodec.CPerFileTokens,
    lambda: serializer().DecodeTokenTable(b"\x81\x81q"),
], ids=["new", "decoded"])
def test_readers_of_a_table_see_the_pieces_it_kept_itself(read, make):
    s, own, made = written_pair(make)
    assert read(s, own) == read(s, made)


def test_a_tables_dict_is_made_once_in_id_order_and_then_is_the_table():
    s, t, _ = written_pair()
    assert not any(type(o) is dict for o in gc.get_referents(t))
    tokens = t.fTokens
    assert t.fTokens is tokens and tokens in gc.get_referents(t)
    assert list(tokens.values()) == list(range(57, 57 + len(tokens)))
    assert list(tokens) == t.TokenList()[57:]
    s.WriteScopeRec(record(equivs={"more": b"fresh"}), t)
    assert tokens[b"fresh"] == 57 + len(tokens) - 1 and t.NeedsWrite() is True
    tokens[b"given"] = 99
    assert s.WriteScopeRec(record(ibytes=b"given"), t)[:2] == bytes([0x40 + 199 % 64, 0xC0 + 199 // 64])


def test_a_dict_given_to_the_table_is_the_table_from_the_start():
    given = {b"x": 57}
    t = factcodec.CPerFileTokens(given)
    s = serializer()
    blob = s.WriteScopeRec(record(ibytes=b"x.y"), t)
    assert given == {b"x": 57, b"y": 58} and t.fTokens is given
    given[b"z"] = 59
    assert t.NeedsWrite() is True and t.TokenList()[57:] == [b"x", b"y", b"z"]
    assert s.DecodeTokenTable(s.EncodeTokenTable(t)).fTokens == given
    assert fields(s.ReadScopeRec(KEY, 2.0, False, blob, t))[0] == b"x.y"


# ---------------------------------------------------------------------------
# Embedded-table strings


def body_and_head(s):
    return s.fHeadBuffer.ToBytesWithTail(s.fWriteBuffer)


@pytest.mark.parametrize("values, body, tokens", [
    (["f(x)"], [0x80, 0x82, 0x84, 0x87], [b"f", b"(", b"x", b")"]),
    (["a;b"], [0x81], [b"a;b"]),
    ([""], [0x81], [b""]),
    ([b"a."], [0x80, 0x83], [b"a", b"."]),
    (["a.(b"], [0x80, 0x82, 0x84, 0x87], [b"a", b".", b"(", b"b"]),
    (["x x"], [0x80, 0x82, 0x81], [b"x", b" "]),
    (["p|q:r"], [0x81], [b"p|q:r"]),
    (["\u00e9.\u00e9"], [0x80, 0x82, 0x81], ["\u00e9".encode(), b"."]),
])
def test_embedded_table_strings(values, body, tokens):
    s = serializer()
    for v in values:
        probe.write(s, "WriteStr", v)
    assert s.fWriteBuffer.ToBytes() == bytes(body)
    assert list(s.fTokens) == tokens and list(s.fTokens.values()) == list(range(len(tokens)))


def test_write_tokens_heads_the_body():
    s = serializer()
    probe.write(s, "WriteStr", "f(x)")
    assert s.WriteTokens() is None
    assert s.fHeadBuffer.ToBytes() == bytes.fromhex("84 81 66 81 28 81 78 81 29")
    assert body_and_head(s) == bytes.fromhex("84 81 66 81 28 81 78 81 29 80 82 84 87")
    probe.write(s, "_ResetWriteState")
    assert (s.fTokens, s.fWriteBuffer.ToBytes(), s.fHeadBuffer.ToBytes()) == ({}, b"", b"")
    assert probe.write(s, "GetTokenIndex", b"f") == 0 and probe.write(s, "GetTokenIndex", b"g") == 1
    assert probe.write(s, "GetTokenIndex", b"f") == 0


def test_embedded_table_strings_reject_other_values():
    s = serializer()
    for bad in (None, 5):
        with pytest.raises(TypeError):
            probe.write(s, "WriteStr", bad)
    s.fTokens[5] = 0
    with pytest.raises(TypeError, match="Expected bytes, got int"):
        s.WriteTokens()


@pytest.mark.parametrize("value, ok", [(0, True), (127, True), (2 ** 64 - 1, True),
                                       (-1, False), (2 ** 64, False), ("1", False), (1.0, False)])
def test_write_int(value, ok):
    s = serializer()
    if ok:
        assert s.WriteInt(value) is None
        assert probe.cursor_read(factcodec._CFineCursor(), s.fWriteBuffer.ToBytes(), None,
                                 "v") == [value]
    else:
        with pytest.raises((AssertionError, OverflowError, TypeError)):
            s.WriteInt(value)
        assert s.fWriteBuffer.ToBytes() == b""


def test_write_int_without_assertions(fresh):
    r = fresh("from pysource import factcodec\n"
              "s = factcodec.CScopeRecSerializer()\n"
              "try:\n    s.WriteInt(-1)\nexcept OverflowError:\n    print('overflow')\n", "-O")
    assert r.stdout == "overflow\n", r.stderr


def test_clear_depends_cache():
    s = serializer()
    s._fDependsCache["k"] = b"v"
    cache = s._fDependsCache
    assert s.ClearDependsCache() is None and cache == {} and s._fDependsCache is cache


# ---------------------------------------------------------------------------
# The fine blob: splitting values into pieces

N = 0x80 + 57 * 2  # the first NAME reference without the last flag


@pytest.mark.parametrize("value, refs, names", [
    ("", [(0, 1)], []),
    ("x.y", [(57, 0), (2, 0), (58, 1)], [b"x", b"y"]),
    (":c|0|", [(25, 0), (9, 1)], []),
    (":c", [(25, 1)], []),
    ("|12|", [(57, 1)], [b"|12|"]),
    ("|0|", [(9, 1)], []),
    ("|00|", [(57, 1)], [b"|00|"]),
    ("|12", [(57, 0), (58, 1)], [b"|", b"12"]),
    ("|", [(57, 1)], [b"|"]),
    ("||", [(57, 0), (57, 1)], [b"|"]),
    ("|a|", [(57, 0), (58, 0), (57, 1)], [b"|", b"a"]),
    ("|1x|", [(57, 0), (58, 0), (57, 1)], [b"|", b"1x"]),
    ("::", [(57, 1)], [b"::"]),
    (": ", [(57, 1)], [b": "]),
    ("a:", [(57, 0), (23, 1)], [b"a"]),
    (":", [(23, 1)], []),
    (":c:", [(25, 0), (23, 1)], []),
    (":|0|", [(57, 0), (14, 0), (58, 1)], [b":|", b"|"]),
    ("7", [(54, 1)], []),
    ("(7)", [(4, 0), (54, 0), (3, 1)], []),
    (":n7;8", [(17, 0), (54, 0), (8, 0), (55, 1)], []),
    ("72", [(57, 1)], [b"72"]),
    ("a7", [(57, 1)], [b"a7"]),
    ("a b;c", [(57, 0), (1, 0), (58, 0), (8, 0), (59, 1)], [b"a", b"b", b"c"]),
    ("\u00e9t\u00e9:c", [(57, 0), (25, 1)], ["\u00e9t\u00e9".encode()]),
    ("x\u2603|0|", [(57, 0), (9, 1)], ["x\u2603".encode()]),
    (b"\xff\xfe", [(57, 1)], [b"\xff\xfe"]),
    ("a|1|a", [(57, 0), (58, 0), (57, 1)], [b"a", b"|1|"]),
])
def test_splitter(value, refs, names):
    s = serializer()
    tokens = {}
    probe.write(s, "_WriteStr", value, tokens)
    expected = bytearray()
    for id_, last in refs:
        v = id_ * 2 + last
        expected += bytes([0x80 + v]) if v < 128 else bytes([0x40 + (v & 63), 0xC0 + (v >> 6)])
    assert s.fWriteBuffer.ToBytes() == bytes(expected)
    assert tokens == {n: 57 + i for i, n in enumerate(names)}


def test_splitter_ids_continue_the_table():
    s = serializer()
    tokens = {b"a": 57, b"b": 58}
    probe.write(s, "_WriteStr", "b.c", tokens)
    assert s.fWriteBuffer.ToBytes() == bytes([N + 2, 0x80 + 4, 0x80 + 119])
    assert tokens == {b"a": 57, b"b": 58, b"c": 59}


class _AddsOnCompare:
    """A stored key that hashes as b"c" and, compared, adds a key to its table."""

    def __init__(self, table):
        self.table = table

    def __hash__(self):
        return hash(b"c")

    def __eq__(self, other):
        self.table.setdefault(b"added", -1)
        return False


def test_splitter_id_counts_what_the_look_up_added():
    s = serializer()
    tokens = {}
    tokens[_AddsOnCompare(tokens)] = 57
    probe.write(s, "_WriteStr", "c", tokens)
    assert len(tokens) == 3 and tokens[b"c"] == 59
    assert s.fWriteBuffer.ToBytes() == bytes([0x80 + 59 * 2 + 1])


class _EmptiesOnCompare:
    """A stored key that hashes as b"k" and, compared, empties `section` when given,
    then makes objects of the sizes of its values, which take the memory they freed."""

    def __init__(self, section=None):
        self.section = section

    def __hash__(self):
        return hash(b"k")

    def __eq__(self, other):
        if self.section is not None:
            self.section.clear()
            self.made = [("".join(["z" * 30, "9"]), b"q" * 30 + b"9") for _ in range(8)]
        return False


def test_a_section_emptied_by_a_token_key_s_code_is_written_as_read():
    def section(empties):
        # Values made here, so that the section holds their only references.
        d = {"k": "".join(["v" * 30, "1"]), "m": b"w" * 30 + b"2"}
        tokens = {}
        tokens[_EmptiesOnCompare(d if empties else None)] = 57
        s = serializer()
        probe.write(s, "_WriteStrDict", d, tokens)
        return (s.fWriteBuffer.ToBytes(), list(tokens)[1:]), len(d)
    written, left = section(True)
    assert left == 0 and written == section(False)[0]


def test_dict_sections_are_sorted():
    s = serializer()
    tokens = {}
    probe.write(s, "_WriteStrDict", {"b": "1", "a": "2", "ab": ""}, tokens)
    probe.write(s, "_WriteStrDict", None, tokens)
    probe.write(s, "_WriteStrDict", {}, tokens)
    assert s.fWriteBuffer.ToBytes() == bytes([
        0x83, N + 1, 0x80 + 43, N + 3, 0x80 + 1, N + 5, 0x80 + 31, 0x80, 0x80])
    assert list(tokens) == [b"a", b"ab", b"b"]


class _Mapping(dict):
    """A dict subclass: its sections take the general path, keys sorted as objects."""


@pytest.mark.parametrize("d", [
    {"b": b"1", "ab": b"2", "a": b"3", "a\x00": b"4", "": b"5"},
    {"abcdefghj": b"x", "abcdefghi": b"y", "abcdefgh": b"z", "abcdefg": b"w"},
    {"\u00e9": b"x", "z": b"y", "\u20ac": b"", "\U0001f600": b"q", "\uffff": b"r"},
    {"x": "str value", "y": b"bytes value", "\u00e9t\u00e9": "\u00e0 (1)"},
    {f"k{i:03}": f"v.{i}".encode() for i in reversed(range(200))},
], ids=["prefixes", "first eight bytes shared", "code points", "str values", "many"])
def test_dict_sections_of_a_plain_dict_match_the_general_order(d):
    def section(d):
        s, tokens = serializer(), {}
        probe.write(s, "_WriteStrDict", d, tokens)
        return s.fWriteBuffer.ToBytes(), list(tokens.items())
    assert section(d) == section(_Mapping(d))


@pytest.mark.parametrize("d", [{"\ud800": b"x", "a": b"y"}, {"a": b"x", "b": "\udc00"},
                               {"a": b"x", 1: b"y"}, {"a": bytearray(b"x")}])
def test_a_plain_dict_section_fails_as_the_general_one(d):
    def error(d):
        with pytest.raises(Exception) as info:
            probe.write(serializer(), "_WriteStrDict", d, {})
        return type(info.value), str(info.value)
    assert error(d) == error(_Mapping(d))


@pytest.mark.parametrize("d", [{"a": None}, {"a": 5}, {1: "a", "b": "c"}, {None: b"x"}])
def test_dict_sections_refuse_other_values(d):
    with pytest.raises(TypeError):
        probe.write(serializer(), "_WriteStrDict", d, {})


# ---------------------------------------------------------------------------
# The fine blob: records


def test_empty_record_blob():
    t = factcodec.CPerFileTokens()
    assert serializer().WriteScopeRec(record(), t) == bytes.fromhex("81 80 80 80 80 80")
    assert serializer().WriteScopeRec(record(equivs={}, domains={}, inst={}), t) == \
        bytes.fromhex("81 80 80 80 80 80")
    assert serializer().WriteScopeRec(record(missing=True), t) == bytes.fromhex("81 80 80 80 80 81")
    assert t.fTokens == {} and t.NeedsWrite() is False


SAMPLE = dict(ibytes=b":c|0|;:iobject", equivs={"x.y": b":c|0|", "b": b"|12|:f a;:p os",
                                                 "\u00e9": "v(1, 2)".encode()},
              domains={"x": b"arg"}, inst={"self.z": b":n1"}, inst_domains={"q": b""},
              missing=True)


def test_record_round_trip():
    s = serializer()
    t = factcodec.CPerFileTokens()
    original = record(**SAMPLE)
    blob = s.WriteScopeRec(original, t)
    assert min(blob) >= 0x40 and t.NeedsWrite() is True
    back = s.ReadScopeRec(KEY, 3.5, True, blob, t)
    assert type(back) is CScopeRec and fields(back) == fields(original)
    assert back.key is KEY and back.disk_mtime == 3.5 and back.incomplete is True
    assert back.scope_kind == original.scope_kind
    assert s.WriteScopeRec(back, t) == blob
    table = s.DecodeTokenTable(s.EncodeTokenTable(t))
    assert fields(s.ReadScopeRec(KEY, 2.0, False, blob, table)) == fields(original)


def test_read_leaves_empty_sections_as_constructed():
    s = serializer()
    t = factcodec.CPerFileTokens()
    back = s.ReadScopeRec(KEY, 2.0, False, s.WriteScopeRec(record(), t), t)
    assert (back.type_equivs, back._domains, back.inst_type_equivs, back._inst_domains) == \
        ({}, None, None, None)


def test_single_piece_values_are_the_table_tokens():
    s = serializer()
    t = factcodec.CPerFileTokens()
    blob = s.WriteScopeRec(record(ibytes=b"name", equivs={"k": b"v", "d": b"."}), t)
    back = s.ReadScopeRec(KEY, 2.0, False, blob, t)
    toks = t.TokenList()
    assert back.scope_ibytes is toks[t.fTokens[b"name"]]
    assert back.type_equivs["k"] is toks[t.fTokens[b"v"]] and back.type_equivs["d"] is toks[2]


def test_keys_of_one_table_share_their_str_until_the_list_changes():
    s = serializer()
    t = factcodec.CPerFileTokens()
    blob = s.WriteScopeRec(record(equivs={"name": b"v", "a.b": b"w"}), t)
    first, second = ([k for k in s.ReadScopeRec(KEY, 2.0, False, blob, t).type_equivs
                      if k == "name"] for _ in range(2))
    assert first[0] is second[0]
    toks = t.TokenList()
    toks[t.fTokens[b"name"]] = b"other"
    assert s.ReadScopeRec(KEY, 2.0, False, blob, t).type_equivs == {"other": b"v", "a.b": b"w"}
    toks[t.fTokens[b"name"]] = bytearray(b"name")
    with pytest.raises(TypeError, match="bytes"):
        s.ReadScopeRec(KEY, 2.0, False, blob, t)


def test_blob_bytes_do_not_depend_on_dict_order_or_table_growth():
    s = serializer()
    t = factcodec.CPerFileTokens()
    items = list(SAMPLE["equivs"].items())
    first = s.WriteScopeRec(record(**SAMPLE), t)
    for i in range(50):
        s.WriteScopeRec(record(equivs={f"other{i}": f"o{i}|{i}|".encode()}), t)
    reordered = dict(SAMPLE, equivs=dict(reversed(items)))
    assert s.WriteScopeRec(record(**reordered), t) == first
    assert s.WriteScopeRec(record(**SAMPLE), t) == first


def test_every_cut_of_a_blob_reads_as_none():
    s = serializer()
    t = factcodec.CPerFileTokens()
    blob = s.WriteScopeRec(record(**SAMPLE), t)
    for i in range(len(blob)):
        assert s.ReadScopeRec(KEY, 2.0, False, blob[:i], t) is None
    assert s.ReadScopeRec(KEY, 2.0, False, blob + b"\x00\x01", t) is not None


@pytest.mark.parametrize("data", [
    None, b"", b"\x00", b"\x48\xc3", b"\x81\x81\xff\x81\x80\x80\x80\x80",
    b"\x81\x81\x81\x80\x80\x80\x80\x80", b"\x81\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\xcf",
])
def test_malformed_blobs_read_as_none(data):
    t = factcodec.CPerFileTokens()
    assert serializer().ReadScopeRec(KEY, 2.0, False, data, t) is None


def test_a_blob_read_with_a_smaller_table_is_none():
    s = serializer()
    t = factcodec.CPerFileTokens()
    blob = s.WriteScopeRec(record(equivs={"n": b"v"}), t)
    assert s.ReadScopeRec(KEY, 2.0, False, blob, factcodec.CPerFileTokens()) is None


def test_keys_that_are_not_utf8_are_decoded_with_replacement():
    s = serializer()
    t = factcodec.CPerFileTokens({b"\xff": 57})
    blob = bytes([0x81, 0x81, N + 1, 0x81, 0x80, 0x80, 0x80, 0x80])
    back = s.ReadScopeRec(KEY, 2.0, False, blob, t)
    assert back.type_equivs == {"\ufffd": b""}
    again = s.WriteScopeRec(back, t)
    assert fields(s.ReadScopeRec(KEY, 2.0, False, again, t)) == fields(back)


@pytest.mark.parametrize("call, exc, message", [
    (lambda s: s.WriteScopeRec(None, factcodec.CPerFileTokens()), ValueError,
     "^info is required$"),
    (lambda s: s.WriteScopeRec(record(), None), ValueError,
     "^per_file_tokens is required for per-file encoding$"),
    (lambda s: s.ReadScopeRec(KEY, 2.0, False, b"\x81", None), ValueError,
     "^per_file_tokens is required for per-file decoding$"),
    (lambda s: s.ReadScopeRec(KEY, 2.0, False, "\x81", factcodec.CPerFileTokens()), TypeError,
     "bytes"),
    (lambda s: s.WriteScopeRec(record(equivs={"a": None}), factcodec.CPerFileTokens()),
     TypeError, "str or bytes"),
    (lambda s: s.WriteScopeRec(record(domains={"a": 1}), factcodec.CPerFileTokens()), TypeError,
     "str or bytes"),
    (lambda s: s.WriteScopeRec(record(), factcodec.CPerFileTokens(), 1), TypeError, "argument"),
])
def test_record_codec_errors(call, exc, message):
    with pytest.raises(exc, match=message):
        call(serializer())


def test_a_write_after_a_failed_write():
    s = serializer()
    t = factcodec.CPerFileTokens()
    s.fTokens[b"left"] = 0
    with pytest.raises(TypeError):
        s.WriteScopeRec(record(equivs={"a": b"x", "b": None}), t)
    assert s.fWriteBuffer.ToBytes() == b"" and s.fTokens == {}
    assert s.WriteScopeRec(record(), t) == bytes.fromhex("81 80 80 80 80 80")


@pytest.mark.parametrize("leave", [
    lambda s: probe.write(s, "WriteStr", "f(x)"),
    lambda s: s.WriteInt(5),
    lambda s: (probe.write(s, "WriteStr", "f"), s.WriteTokens()),
    lambda s: probe.write(s, "GetTokenIndex", b"g"),
])
def test_a_record_write_ignores_and_empties_what_other_writes_left(leave):
    """Whatever the state's own writes left, a record's blob is the one a fresh
    serializer gives, and the state is empty after it."""
    rec = record(ibytes=b"a.b", equivs={"k": b"f(x)"})
    expected = serializer().WriteScopeRec(rec, factcodec.CPerFileTokens())
    s = serializer()
    leave(s)
    assert s.WriteScopeRec(rec, factcodec.CPerFileTokens()) == expected
    assert (dict(s.fTokens), s.fWriteBuffer.ToBytes(), s.fHeadBuffer.ToBytes()) == ({}, b"", b"")
    assert s.WriteScopeRec(rec, factcodec.CPerFileTokens()) == expected


def test_random_records_round_trip():
    rnd = random.Random(24)
    alphabet = ["a", "b", "x", "0", "1", "7", "42", ":", "|", ".", "(", ")", "[", "]", ",", " ",
                ";", ":c", ":p", ":f", ":q", "|0|", "|3|", "\u00e9", "\u2603", "::"]

    def text():
        return "".join(rnd.choice(alphabet) for _ in range(rnd.randrange(6)))

    def section():
        return {text(): text().encode() for _ in range(rnd.randrange(4))} or None

    s = serializer()
    t = factcodec.CPerFileTokens()
    for _ in range(300):
        original = record(ibytes=text().encode(), equivs=section() or {}, domains=section(),
                          inst=section(), inst_domains=section(), missing=rnd.random() < 0.2)
        blob = s.WriteScopeRec(original, t)
        assert min(blob) >= 0x40
        back = s.ReadScopeRec(KEY, 2.0, False, blob, t)
        assert fields(back) == fields(original)
        assert s.WriteScopeRec(back, t) == blob
    assert t.fTokens == {tok: 57 + i for i, tok in enumerate(t.fTokens)}
    assert not set(t.fTokens) & set(factcodec._ALPHABET)


# ---------------------------------------------------------------------------
# Class and import info


def extract(equivs, key=KEY):
    return serializer()._ExtractClassesAndImports(record(equivs=equivs, key=key))


CLS = symrec.Scope(LOC, "C")


@pytest.mark.parametrize("equivs, key, result", [
    ({}, KEY, (b"", b"")),
    ({"C": b":cobject;:pos"}, KEY, (b":cobject", b":pos")),
    ({"m": b":fpkg.mod"}, KEY, (b"", b":fpkg.mod")),
    ({"C": b":cA", "n": b":n1;:d(a)", "D": b":cB;:cE"}, KEY, (b":cA;:cB;:cE", b"")),
    ({"C": b":cA;:fx"}, CScopeRecKey(TOP, ":p", CLS), (b"", b"")),
    ({"v": b":nx(':c', ':p');:l"}, KEY, (b"", b"")),
    ({"v": b"plain:c;:pm[a;b]"}, KEY, (b"", b":pm[a;b]")),
    ({"v": b":pa", "w": b":pa"}, KEY, (b"", b":pa;:pa")),
    ({"v": b":fx;:q:;:cA"}, KEY, (b":cA", b":fx")),
    ({"v": b":q\0:cA;:pm"}, KEY, (b"", b"")),  # the filter reads no further than a NUL
])
def test_extract_classes_and_imports(equivs, key, result):
    assert extract(equivs, key) == result


# An equivalent that is not exactly bytes fails as the substring test does.
@pytest.mark.parametrize("value", [":cA", bytearray(b":cA"), 1])
def test_extract_refuses_equivalents_not_bytes(value):
    with pytest.raises(TypeError, match="^Both sub and whole must be strings$"):
        extract({"v": value})


def test_extract_needs_the_equivalents():
    r = record()
    r.type_equivs = None
    with pytest.raises(AttributeError):
        serializer()._ExtractClassesAndImports(r)
    r = record(key=CScopeRecKey(TOP, ":p", CLS))
    r.type_equivs = None
    assert serializer()._ExtractClassesAndImports(r) == (b"", b"")


# ---------------------------------------------------------------------------
# Database rows and serialized records

SCANNED = symrec.Scope(LOC, "f")
ROW_KEY = CScopeRecKey(TOP, ":p", SCANNED)


class Cache(scoperec.CInfoCache):
    def __init__(self, serializer):
        super().__init__()
        self.fInfoSerializer = serializer


@pytest.fixture
def codec(monkeypatch):
    """The serializer of the manager's scope facts cache, which records write their
    blobs through, and a recording stand-in for the serialized record factory."""
    s = serializer()
    monkeypatch.setattr(manager, "_gAnalysisMgr", types.SimpleNamespace(fInfoCache=Cache(s)))
    calls = []

    class Record:
        valid = True

        def __init__(self, *args):
            calls.append(args)
            self.args = args

        def DbgValidate(self):
            return Record.valid

    monkeypatch.setattr(scoperec, "_SerializedRecord", Record)
    return types.SimpleNamespace(s=s, calls=calls, Record=Record)


LIVE_KEY = CScopeRecKey(SCANNED, ":p", SCANNED)


def live_record(incomplete=False):
    r = CScopeRec(LIVE_KEY, b":d(a)", 2.0, incomplete)
    r.type_equivs = {"C": b":cobject", "os": b":pos"}
    r.scopes_seen = {TOP, SCANNED}
    r.resolved_imports = frozenset({(LOC, "os", None)})
    r.depends_transient = True
    return r


def test_create_database_record_field_order():
    row = serializer()._CreateDatabaseRecord(ROW_KEY, "seen", "resolved", b"c", b"i", b"d")
    assert row == (LOC, "", ":p", LOC, SCANNED.name, "seen", b"c", b"i", b"d", -1, "resolved")
    with pytest.raises(AttributeError):
        serializer()._CreateDatabaseRecord(CScopeRecKey(TOP, None, None), 1, 2, 3, 4, 5)


@pytest.mark.parametrize("make_key", [
    lambda: ROW_KEY,
    lambda: types.SimpleNamespace(for_scope=TOP, scan_name=":p", scanned_scope=SCANNED),
    lambda: types.SimpleNamespace(
        for_scope=types.SimpleNamespace(loc=LOC, name=""), scan_name=":p",
        scanned_scope=types.SimpleNamespace(loc=LOC, name=SCANNED.name)),
], ids=["key", "key-like", "scope-like"])
def test_a_row_starts_with_the_keys_scopes_and_scan_name(make_key):
    row = serializer()._CreateDatabaseRecord(make_key(), "seen", "resolved", b"c", b"i", b"d")
    assert row[:5] == (LOC, "", ":p", LOC, SCANNED.name) and row[5:] == ("seen", b"c", b"i",
                                                                         b"d", -1, "resolved")


def test_database_record_for_info(codec):
    r = live_record()
    t = factcodec.CPerFileTokens()
    row = codec.s.DatabaseRecordForInfo(r, t)
    blob = r._serialized_data
    assert blob == codec.s.WriteScopeRec(r, t)
    assert row == (LOC, SCANNED.name, ":p", LOC, SCANNED.name, (r.scopes_seen, None), b":cobject", b":pos", blob,
                   -1, r.resolved_imports)
    assert row[5][0] is r.scopes_seen and row[8] is blob
    assert codec.s.DatabaseRecordForInfo(r, None)[8] is blob
    with pytest.raises(ValueError, match="^info is required$"):
        codec.s.DatabaseRecordForInfo(None, t)
    with pytest.raises(ValueError, match="^per_file_tokens is required$"):
        codec.s.DatabaseRecordForInfo(record(), None)


def test_serialized_record_for_info(codec):
    r = live_record()
    t = factcodec.CPerFileTokens()
    rec = codec.s.SerializedRecordForInfo(r, t)
    (args,) = codec.calls
    assert args == (LIVE_KEY, r._serialized_data, b":cobject", b":pos", frozenset(r.scopes_seen),
                    r.resolved_imports, False, True, 2.0, True)
    assert type(args[4]) is frozenset and args[1] is r._serialized_data and rec.args is args
    r = live_record(incomplete=True)
    r.depends_transient = False
    args = codec.s.SerializedRecordForInfo(r, t).args
    assert (args[6], args[7], args[9]) == (True, True, False)
    r.scopes_seen = None
    assert codec.s.SerializedRecordForInfo(r, t).args[4] is None
    assert len(codec.calls) == 3
    with pytest.raises(ValueError, match="^info is required$"):
        codec.s.SerializedRecordForInfo(None, t)


def test_serialized_record_is_validated_with_assertions(codec):
    codec.Record.valid = False
    with pytest.raises(AssertionError):
        codec.s.SerializedRecordForInfo(live_record(), factcodec.CPerFileTokens())


def test_database_tuple_for_serialized_record():
    rec = types.SimpleNamespace(key=ROW_KEY, scopes_seen="seen", dep_mtimes={LOC: 3.0},
                                class_ibytes=b"c", import_ibytes=b"i", serialized_data=b"d",
                                resolved_imports=None)
    row = serializer().DatabaseTupleForSerializedRecord(rec)
    assert row == (LOC, "", ":p", LOC, SCANNED.name, ("seen", {LOC: 3.0}), b"c", b"i", b"d", -1, None)
    del rec.dep_mtimes
    with pytest.raises(AttributeError, match="dep_mtimes"):
        serializer().DatabaseTupleForSerializedRecord(rec)


ROW = (LOC, "", ":p", LOC, SCANNED.name, ("seen", {LOC: 3.0}), b"c", b"i", b"d", -1, "resolved")


def test_serialized_record_for_database_tuple(codec):
    rec = codec.s.SerializedRecordForDatabaseTuple(ROW, 4.5)
    (args,) = codec.calls
    assert args == (ROW_KEY, b"d", b"c", b"i", "seen", "resolved", False, False, 4.5, False,
                    {LOC: 3.0})
    assert args[0].for_scope is TOP and args[0].scanned_scope is SCANNED and rec.args is args
    for reserved in (7, None, "x"):
        assert codec.s.SerializedRecordForDatabaseTuple(ROW[:9] + (reserved,) + ROW[10:],
                                                      4.5).args == args
    assert codec.s.SerializedRecordForDatabaseTuple(list(ROW) + ["more"], 4.5).args == args


def row_with(**changes):
    row = list(ROW)
    for index, value in changes.items():
        row[int(index[1:])] = value
    return tuple(row)


@pytest.mark.parametrize("row, exc", [
    (5, TypeError),
    (ROW[:4], ValueError),
    (row_with(f2=5, f4=5), TypeError),
    (row_with(f2=5), TypeError),
    (ROW[:8], IndexError),
    (row_with(f5=(1, 2, 3), f6=None), ValueError),
    (row_with(f5=(1, 2, 3)), ValueError),
    (row_with(f5=None), TypeError),
    (ROW[:10], IndexError),
])
def test_row_checks_in_order(codec, row, exc):
    with pytest.raises(exc):
        codec.s.SerializedRecordForDatabaseTuple(row, 1.0)
    assert codec.calls == []


def test_row_round_trip_through_the_factory(codec):
    r = live_record()
    t = factcodec.CPerFileTokens()
    row = codec.s.DatabaseRecordForInfo(r, t)
    args = codec.s.SerializedRecordForDatabaseTuple(row, 2.0).args
    assert args[0] == r.key and args[1] is r._serialized_data
    back = codec.s.ReadScopeRec(args[0], 2.0, False, args[1], t)
    assert fields(back) == fields(r)


# ---------------------------------------------------------------------------
# The record's serialization hook over the real writer


def test_blob_kept_by_the_record(codec):
    t = factcodec.CPerFileTokens()
    r = record(equivs={"a": b"x.y"})
    blob = r.GetSerializedData(t)
    assert blob == codec.s.WriteScopeRec(record(equivs={"a": b"x.y"}), t)
    assert r.GetSerializedData() is blob
    r.type_equivs["a"] = b"changed"
    assert r.GetSerializedData(t) is blob


@pytest.mark.parametrize("a, b", list(itertools.combinations(
    [{"x": b"1"}, {"x": b"2"}, {"y": b"1"}, {"x": b"1", "y": b"1"}], 2)))
def test_different_records_give_different_blobs(a, b):
    s = serializer()
    t = factcodec.CPerFileTokens()
    assert s.WriteScopeRec(record(equivs=a), t) != s.WriteScopeRec(record(equivs=b), t)


@pytest.mark.parametrize("change", [
    lambda table: table.__setitem__(b"name", 70),
    lambda table: table.pop(b"name"),
    lambda table: table.clear(),
    lambda table: table.update({b"name": 71, b"other": 72}),
    lambda table: table.setdefault(b"late", 73),
], ids=["new id", "piece dropped", "cleared", "updated", "piece added"])
def test_a_table_changed_between_writes_gives_its_ids_at_the_write(change):
    """The ids a table gave are kept across writes: a change to the table from outside
    the codec must reach the next write, as it does a fresh serializer's."""
    rec = record(ibytes=b"name", equivs={"k": b"name.other", "late": b"|3|name"})
    s, t = serializer(), factcodec.CPerFileTokens()
    s.WriteScopeRec(rec, t)
    change(t.fTokens)
    expected = serializer().WriteScopeRec(rec, factcodec.CPerFileTokens(dict(t.fTokens)))
    assert s.WriteScopeRec(rec, t) == expected


@pytest.mark.parametrize("ids", [
    {b"abcdefg": 60, b"abcdefgh": 61, b"abcdefghi": 62, b"abcdef": 63},
    {b"name": 2 ** 32, b"longer_name": 2 ** 40 + 3, b"x": 2 ** 32 - 1},
    {**{f"common_prefix_{i}".encode(): 100 + i for i in range(40)},
     **{f"pre{i}".encode(): 300 + i for i in range(40)}},
    {b"n" * k: 400 + k for k in (8, 9, 253, 254, 255, 256, 600)},
], ids=["short and long of one prefix", "ids past 32 bits", "many alike",
        "long ones of one prefix"])
def test_pieces_met_again_get_their_table_s_ids(ids):
    """Each piece is written twice per write and the record twice: the ids kept for a
    table given as a dict answer the later ones, and must be the table's own however
    alike the pieces or large the ids."""
    names = sorted(p.decode() for p in ids)
    rec = record(ibytes=".".join(names).encode(), equivs={n: n.encode() for n in names})
    dot = factcodec._ALPHABET.index(b".")
    head = [ref for n in names for ref in (ids[n.encode()] * 2, dot * 2)][:-1]
    head[-1] += 1
    section = [ref for n in names for ref in (ids[n.encode()] * 2 + 1,) * 2]
    expected = head + [len(names)] + section + [0, 0, 0, 0]
    s, t = serializer(), factcodec.CPerFileTokens(dict(ids))
    for _ in range(2):
        blob = s.WriteScopeRec(rec, t)
        c = factcodec._CFineCursor()
        assert probe.cursor_read(c, blob, None, "v" * len(expected)) == expected
        assert probe.cursor_pos(c) == len(blob)


@pytest.mark.parametrize("sizes", [
    (7, 8, 9, 16, 17),
    (253, 254, 255, 256, 257),
    (255, 510, 4000),
], ids=["around a word", "around a length byte", "past a length byte"])
def test_long_pieces_of_one_prefix_are_kept_apart(sizes):
    """Pieces that differ only in length, or only in their last byte, each get an id of
    their own in a table's own pieces, and a piece met again gets the id it was given."""
    names = [n for k in sizes for n in ("p" * k, "p" * (k - 1) + "q")]
    rec = record(ibytes=".".join(names).encode(), equivs={n: f"{n}.x".encode() for n in names})
    s, t = serializer(), factcodec.CPerFileTokens()
    blob = s.WriteScopeRec(rec, t)
    assert s.WriteScopeRec(rec, t) == blob
    assert blob == serializer().WriteScopeRec(rec, factcodec.CPerFileTokens({}))
    assert sorted(t.TokenList()[57:]) == sorted([n.encode() for n in names] + [b"x"])
    assert fields(s.ReadScopeRec(KEY, 2.0, False, blob, t)) == fields(rec)
    again = s.DecodeTokenTable(s.EncodeTokenTable(t))
    assert s.WriteScopeRec(rec, again) == blob


@pytest.mark.parametrize("names", [
    ["p" * k for k in (3, 7, 8, 9, 254, 255, 256, 600)],
    [f"name{i}" for i in range(200)],
    ["p" * k for k in (127, 128, 4095, 4096)],
], ids=["short to long", "past the first index size", "lengths of one, two and three bytes"])
def test_a_table_added_to_after_its_encoding_gives_the_ids_of_one_never_encoded(names):
    """Encoding a table may let it drop its look-up index; pieces met again after that
    get the ids they had, and new ones the next ids, as in a table never encoded."""
    first = record(ibytes=".".join(names).encode())
    later = record(ibytes=".".join(names[::-1] + ["fresh", "q" * 300]).encode())
    s, encoded, plain = serializer(), factcodec.CPerFileTokens(), factcodec.CPerFileTokens()
    assert s.WriteScopeRec(first, encoded) == s.WriteScopeRec(first, plain)
    table = s.EncodeTokenTable(encoded)
    # Read as it was left by the encoding, before anything is added.
    assert s.EncodeTokenTable(encoded) == table and encoded.TokenList() == plain.TokenList()
    assert s.WriteScopeRec(later, encoded) == s.WriteScopeRec(later, plain)
    assert s.EncodeTokenTable(encoded) == s.EncodeTokenTable(plain) != table
    assert encoded.TokenList() == plain.TokenList()
