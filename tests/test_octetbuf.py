"""pysource.octetbuf: the writable byte buffer, its pool and the encoded string reader."""

import gc
import os
import subprocess
import sys
import weakref

import pytest

from pysource import octetbuf
from pysource.octetbuf import (
    CEncodedOctetBufReader,
    CWritableOctetBuf,
    ObtainWritableOctetBuf,
    ReleaseWritableOctetBuf,
)

READ_INT_SHORT = "Invalid encoded byte string: buffer too short in ReadInt"
READ_BYTES_SHORT = "Invalid encoded byte string: buffer too short in ReadBytes"
BASIC_SIZE = CWritableOctetBuf.__basicsize__


def capacity(buf):
    """The capacity of `buf`: its heap block, or the 4096-byte inline array."""
    heap = buf.__sizeof__() - BASIC_SIZE
    return heap if heap else 4096


def is_inline(buf):
    return buf.__sizeof__() == BASIC_SIZE


def written(*calls):
    """The bytes a new buffer holds after calls (method name, args...)."""
    buf = CWritableOctetBuf()
    for name, *args in calls:
        assert getattr(buf, name)(*args) is None
    return buf.ToBytes()


def reader_on(data):
    r = CEncodedOctetBufReader()
    assert r.InitWithBytes(data) is None
    return r


class BytesSub(bytes):
    pass


class StrSub(str):
    pass


class DictSub(dict):
    pass


# ---------------------------------------------------------------------------
# CWritableOctetBuf: construction and writes


def test_new_buffer_is_empty_and_inline():
    buf = CWritableOctetBuf()
    assert buf.ToBytes() == b""
    assert is_inline(buf) and capacity(buf) == 4096


@pytest.mark.parametrize("args, kwargs, message", [
    ((1,), {}, "CWritableOctetBuf() takes no arguments (1 given)"),
    ((), {"size": 1}, "CWritableOctetBuf() got an unexpected keyword argument 'size'"),
])
def test_constructor_takes_no_arguments(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        CWritableOctetBuf(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("calls, expected", [
    ([("WriteSingleByte", 0), ("WriteSingleByte", 255)], b"\x00\xff"),
    ([("WriteBytes", b"ab"), ("WriteBytes", b""), ("WriteBytes", b"c")], b"abc"),
    ([("WriteStr", "\u00e9"), ("WriteStr", "x")], b"\xc3\xa9x"),
    ([("WriteObject", "\u00e9")], b"\xc3\xa9"),
    ([("WriteObject", b"\x07")], b"\x07"),
    ([("WriteObject", None)], b"None"),
    ([("WriteObject", 12)], b"12"),
    ([("WriteObject", 1.5)], b"1.5"),
    ([("WriteCharPtrAndLen", b"abcdef", 3)], b"abc"),
    ([("WriteCharPtrAndLen", bytearray(b"xyz"), 3)], b"xyz"),
    ([("WriteCharPtrAndLen", b"abc", 0)], b""),
    ([("WriteBytes", b"a"), ("Reset",), ("WriteBytes", b"b")], b"b"),
])
def test_writes(calls, expected):
    assert written(*calls) == expected


def test_methods_take_keywords():
    buf = CWritableOctetBuf()
    buf.WriteSingleByte(val=1)
    buf.WriteBytes(s=b"b")
    buf.WriteStr(s="s")
    buf.WriteObject(o=3)
    buf.WriteCharPtrAndLen(ptr=b"pq", length=1)
    buf.WriteEncodedInt(value=5)
    assert buf.ToBytes() == b"\x01bs3p\x85"
    assert buf.ToBytesWithTail(tail=buf) == b"\x01bs3p\x85" * 2


@pytest.mark.parametrize("method, arg, error, message", [
    ("WriteSingleByte", 256, OverflowError, "value too large to convert to unsigned char"),
    ("WriteSingleByte", -1, OverflowError, "can't convert negative value to unsigned char"),
    ("WriteEncodedInt", 2**64, OverflowError, "value too large to convert to uint64_t"),
    ("WriteEncodedInt", -1, OverflowError, "can't convert negative value to uint64_t"),
    ("WriteBytes", BytesSub(b"a"), TypeError,
     "Argument 's' has incorrect type (expected bytes, got BytesSub)"),
    ("WriteBytes", None, TypeError, "Argument 's' has incorrect type (expected bytes, got NoneType)"),
    ("WriteBytes", "a", TypeError, "Argument 's' has incorrect type (expected bytes, got str)"),
    ("WriteBytes", bytearray(b"a"), TypeError,
     "Argument 's' has incorrect type (expected bytes, got bytearray)"),
    ("WriteStr", StrSub("a"), TypeError, "Argument 's' has incorrect type (expected str, got StrSub)"),
    ("WriteStr", None, TypeError, "Argument 's' has incorrect type (expected str, got NoneType)"),
    ("WriteStr", b"a", TypeError, "Argument 's' has incorrect type (expected str, got bytes)"),
    ("WriteObject", BytesSub(b"a"), TypeError,
     "Argument 's' has incorrect type (expected bytes, got BytesSub)"),
    ("WriteObject", StrSub("a"), TypeError,
     "Argument 's' has incorrect type (expected str, got StrSub)"),
])
def test_write_argument_errors_change_nothing(method, arg, error, message):
    buf = CWritableOctetBuf()
    buf.WriteBytes(b"kept")
    with pytest.raises(error) as info:
        getattr(buf, method)(arg)
    assert str(info.value) == message
    assert buf.ToBytes() == b"kept"


def test_write_str_with_lone_surrogate_appends_nothing():
    buf = CWritableOctetBuf()
    buf.WriteBytes(b"kept")
    with pytest.raises(UnicodeEncodeError):
        buf.WriteStr("a\ud800")
    with pytest.raises(UnicodeEncodeError):
        buf.WriteObject("\udfff")
    assert buf.ToBytes() == b"kept"


@pytest.mark.parametrize("ptr, length, error, message", [
    (b"abc", -1, ValueError, "length -1 outside the data (0 to 3)"),
    (b"abc", 4, ValueError, "length 4 outside the data (0 to 3)"),
    (bytearray(b"ab"), 3, ValueError, "length 3 outside the data (0 to 2)"),
    (b"", 1, ValueError, "length 1 outside the data (0 to 0)"),
    ("abc", 1, TypeError, "expected bytes, str found"),
    (None, 0, TypeError, "expected bytes, NoneType found"),
    (b"abc", 2**63, OverflowError, None),
    (b"abc", "1", TypeError, None),
])
def test_write_char_ptr_and_len_never_reads_outside_ptr(ptr, length, error, message):
    buf = CWritableOctetBuf()
    with pytest.raises(error) as info:
        buf.WriteCharPtrAndLen(ptr, length)
    if message is not None:
        assert str(info.value) == message
    assert buf.ToBytes() == b""


@pytest.mark.parametrize("call, message", [
    (lambda b: b.WriteBytes(), "WriteBytes() takes exactly 1 positional argument (0 given)"),
    (lambda b: b.WriteBytes(b"", b""), "WriteBytes() takes exactly 1 positional argument (2 given)"),
    (lambda b: b.WriteStr(t="a"), "WriteStr() got an unexpected keyword argument 't'"),
    (lambda b: b.ToBytes(1), "ToBytes() takes no arguments (1 given)"),
    (lambda b: b.Reset(x=1), "Reset() got an unexpected keyword argument 'x'"),
])
def test_wrong_calls(call, message):
    with pytest.raises(TypeError) as info:
        call(CWritableOctetBuf())
    assert str(info.value) == message


def test_grow_is_not_visible_from_python():
    assert not any("Grow" in name for name in dir(CWritableOctetBuf))


# ---------------------------------------------------------------------------
# Growth


def test_4095_bytes_stay_inline_and_one_more_moves_to_8192():
    buf = CWritableOctetBuf()
    buf.WriteBytes(b"a" * 4095)
    assert is_inline(buf)
    buf.WriteSingleByte(ord("b"))
    assert not is_inline(buf) and capacity(buf) == 8192
    assert buf.ToBytes() == b"a" * 4095 + b"b"


@pytest.mark.parametrize("writes, expected_capacity", [
    ([10000], 14096),                # one growth, to the need plus 4096
    ([4096], 8192),                  # a write that would fill the buffer exactly grows it
    ([4095, 4096], 12287),           # the heap block grows by the same rule
    ([5000, 3000], 9096),            # 8000 < 9096: no second growth
    ([5000, 4096], 13192),
])
def test_growth_capacities(writes, expected_capacity):
    buf = CWritableOctetBuf()
    for n in writes:
        buf.WriteBytes(b"x" * n)
    assert capacity(buf) == expected_capacity
    assert buf.ToBytes() == b"x" * sum(writes)


def test_write_encoded_int_grows_byte_by_byte():
    buf = CWritableOctetBuf()
    buf.WriteBytes(b"x" * 4094)
    buf.WriteEncodedInt(128)         # 40 fits inline, C2 needs 4096 bytes
    assert capacity(buf) == 8192
    assert buf.ToBytes() == b"x" * 4094 + b"\x40\xc2"


def test_reset_after_growth_keeps_capacity():
    buf = CWritableOctetBuf()
    buf.WriteBytes(b"x" * 10000)
    assert buf.Reset() is None
    assert buf.ToBytes() == b""
    assert capacity(buf) == 14096
    buf.WriteBytes(b"y")
    assert buf.ToBytes() == b"y" and capacity(buf) == 14096


# ---------------------------------------------------------------------------
# Allocation failures


try:
    import _testcapi as testcapi
except ImportError:  # pragma: no cover - the interpreter is built without it
    testcapi = None
needs_testcapi = pytest.mark.skipif(testcapi is None, reason="needs _testcapi")


def with_next_allocation_failing(call, *args):
    """Runs call(*args) with the interpreter's next memory allocation failing.

    The collector is kept off meanwhile: a collection scheduled by an earlier
    allocation runs at the next call and would take the failing allocation.  `call` is
    a bound method, no Python function: once a profiler or tracer has run in the
    process, entering a function's code may allocate first (its instrumentation is
    brought up to date), which would take the failing allocation.
    """
    was_enabled = gc.isenabled()
    gc.disable()
    testcapi.set_nomemory(0, 1)
    try:
        call(*args)
    except MemoryError as e:
        return e
    finally:
        testcapi.remove_mem_hooks()
        if was_enabled:
            gc.enable()
    return None


@needs_testcapi
@pytest.mark.parametrize("before", [0, 100, 5000])   # inline, inline, heap
def test_failed_growth_keeps_previous_state(before):
    buf = CWritableOctetBuf()
    buf.WriteBytes(b"k" * before)
    size_before = buf.__sizeof__()
    big = b"x" * 20000
    error = with_next_allocation_failing(buf.WriteBytes, big)
    assert error is not None and str(error) == "malloc failed"
    assert buf.ToBytes() == b"k" * before
    assert buf.__sizeof__() == size_before
    buf.WriteBytes(b"z")
    assert buf.ToBytes() == b"k" * before + b"z"


@needs_testcapi
def test_write_encoded_int_failing_on_a_later_byte_keeps_earlier_bytes():
    buf = CWritableOctetBuf()
    buf.WriteBytes(b"x" * 4094)
    error = with_next_allocation_failing(buf.WriteEncodedInt, 4096)
    assert str(error) == "malloc failed"
    assert buf.ToBytes() == b"x" * 4094 + b"\x40"
    assert is_inline(buf)


@needs_testcapi
def test_failed_join_raises_malloc_failed():
    token = b"t" * 3000
    r = reader_on(b"\x81" + encoded_ints(3000) + token + b"\x80\x81")
    error = with_next_allocation_failing(r.ReadTokenizedBytes)
    assert str(error) == "malloc failed"


# ---------------------------------------------------------------------------
# ToBytesWithTail


@pytest.mark.parametrize("head, tail, expected", [
    (b"", b"", b""),
    (b"head", b"", b"head"),
    (b"", b"tail", b"tail"),
    (b"ab", b"cd", b"abcd"),
    (b"h" * 5000, b"t" * 5000, b"h" * 5000 + b"t" * 5000),
])
def test_to_bytes_with_tail(head, tail, expected):
    h, t = CWritableOctetBuf(), CWritableOctetBuf()
    h.WriteBytes(head)
    t.WriteBytes(tail)
    assert h.ToBytesWithTail(t) == expected
    assert h.ToBytes() == head and t.ToBytes() == tail


def test_to_bytes_with_itself_as_tail_doubles():
    buf = CWritableOctetBuf()
    buf.WriteBytes(b"abc")
    assert buf.ToBytesWithTail(buf) == b"abcabc"


@pytest.mark.parametrize("tail, error, message", [
    (None, AttributeError, "'NoneType' object has no attribute 'fLength'"),
    (b"abc", TypeError,
     "Argument 'tail' has incorrect type (expected pysource.octetbuf.CWritableOctetBuf, got bytes)"),
    (CEncodedOctetBufReader(), TypeError,
     "Argument 'tail' has incorrect type "
     "(expected pysource.octetbuf.CWritableOctetBuf, got pysource.octetbuf.CEncodedOctetBufReader)"),
])
def test_to_bytes_with_tail_errors(tail, error, message):
    with pytest.raises(error) as info:
        CWritableOctetBuf().ToBytesWithTail(tail)
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# The pool


def test_release_then_obtain_returns_the_same_buffer_empty():
    buf = CWritableOctetBuf()
    buf.WriteBytes(b"x" * 10000)
    assert ReleaseWritableOctetBuf(buf) is None
    assert buf.ToBytes() == b""
    got = ObtainWritableOctetBuf()
    assert got is buf
    assert got.ToBytes() == b"" and capacity(got) == 14096


def test_pool_is_last_in_first_out():
    a, b = CWritableOctetBuf(), CWritableOctetBuf()
    ReleaseWritableOctetBuf(a)
    ReleaseWritableOctetBuf(buffer=b)
    assert ObtainWritableOctetBuf() is b
    assert ObtainWritableOctetBuf() is a


def test_pool_has_no_limit():
    bufs = [CWritableOctetBuf() for _ in range(1000)]
    for buf in bufs:
        ReleaseWritableOctetBuf(buf)
    assert [ObtainWritableOctetBuf() for _ in bufs] == bufs[::-1]


def test_obtain_on_an_empty_pool_returns_a_new_buffer():
    # A fresh interpreter, so that the pool is known to be empty.
    code = (
        "from pysource.octetbuf import ObtainWritableOctetBuf as O, CWritableOctetBuf as C\n"
        "a = O(); b = O()\n"
        "print(type(a) is C, a is not b, a.ToBytes(), a.__sizeof__() == C.__basicsize__)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=dict(os.environ), check=True).stdout
    assert out.split() == ["True", "True", "b''", "True"]


@pytest.mark.parametrize("call, error, message", [
    (lambda: ReleaseWritableOctetBuf(None), AttributeError,
     "'NoneType' object has no attribute 'Reset'"),
    (lambda: ReleaseWritableOctetBuf(1), TypeError,
     "Argument 'buffer' has incorrect type (expected pysource.octetbuf.CWritableOctetBuf, got int)"),
    (lambda: ReleaseWritableOctetBuf(), TypeError,
     "ReleaseWritableOctetBuf() takes exactly 1 positional argument (0 given)"),
    (lambda: ObtainWritableOctetBuf(1), TypeError,
     "ObtainWritableOctetBuf() takes no arguments (1 given)"),
])
def test_pool_function_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# The encoded integer format


def encoded_ints(*values):
    buf = CWritableOctetBuf()
    for v in values:
        buf.WriteEncodedInt(v)
    return buf.ToBytes()


ENCODED_INTS = [
    (0, "80"),
    (5, "85"),
    (63, "BF"),
    (64, "C0"),
    (127, "FF"),
    (128, "40 C2"),
    (300, "6C C4"),
    (4095, "7F FF"),
    (4096, "40 40 C1"),
    (262143, "7F 7F FF"),
    (262144, "40 40 40 C1"),
    (100000, "60 5A D8"),
    (2**32, "40 40 40 40 40 C4"),
    (2**60 - 1, "7F " * 9 + "FF"),
    (2**60, "40 " * 10 + "C1"),
    (2**63, "40 " * 10 + "C8"),
    (2**64 - 2, "7E " + "7F " * 9 + "CF"),
]


@pytest.mark.parametrize("value, hexbytes", ENCODED_INTS)
def test_encoded_int_table(value, hexbytes):
    data = bytes.fromhex(hexbytes)
    assert encoded_ints(value) == data
    r = reader_on(b"\x80" + data)
    assert r.ReadInt() == value
    with pytest.raises(ValueError, match=READ_INT_SHORT):
        r.ReadInt()


def test_encoded_ints_in_sequence_round_trip():
    values = [v for v, _ in ENCODED_INTS]
    r = reader_on(b"\x80" + encoded_ints(*values))
    assert [r.ReadInt() for _ in values] == values


@pytest.mark.parametrize("hexbytes, value", [
    ("40 85", 320),                  # only bit 7 ends an integer
    ("40 C5", 320),
    ("7F 7F 3F BF", 63 + (63 << 6) + (63 << 12) + (63 << 18)),
    ("7F " * 10 + "CF", 2**64 - 1),  # readable, although never written
    ("40 " * 10 + "C0", 0),          # eleven bytes: the longest accepted
])
def test_read_int_accepts(hexbytes, value):
    assert reader_on(b"\x80" + bytes.fromhex(hexbytes)).ReadInt() == value


@pytest.mark.parametrize("hexbytes", [
    "",
    "40",
    "7F 7F",
    "40 " * 10,
    "40 " * 11 + "C0",               # twelve bytes do not fit in 64 bits
    "40 " * 20,
])
def test_read_int_rejects(hexbytes):
    r = reader_on(b"\x80" + bytes.fromhex(hexbytes))
    with pytest.raises(ValueError) as info:
        r.ReadInt()
    assert str(info.value) == READ_INT_SHORT


def test_read_int_rejects_overlong_integer_after_its_eleventh_byte():
    r = reader_on(b"\x80" + b"\x40" * 11 + b"\x85")
    with pytest.raises(ValueError, match=READ_INT_SHORT):
        r.ReadInt()
    assert r.ReadInt() == 5


# ---------------------------------------------------------------------------
# CEncodedOctetBufReader

WORKED_EXAMPLE = bytes.fromhex(
    "83 82 6F 73 81 2E 84 70 61 74 68"  # token list: os, ".", path
    "80 82 85"                          # tokenized value os.path
    "81 81 85"                          # string dictionary {os: path}
)


def test_worked_example_is_what_the_writer_produces():
    buf = ObtainWritableOctetBuf()
    tokens = [b"os", b".", b"path"]
    buf.WriteEncodedInt(len(tokens))
    for t in tokens:
        buf.WriteEncodedInt(len(t))
        buf.WriteBytes(t)
    for ref in (0, 2, 5, 1, 1, 5):
        buf.WriteEncodedInt(ref)
    assert buf.ToBytes() == WORKED_EXAMPLE
    ReleaseWritableOctetBuf(buf)


@pytest.mark.parametrize("str_keys, expected", [
    (True, {"os": b"path"}),
    (False, {b"os": b"path"}),
    (1, {"os": b"path"}),
    ([], {b"os": b"path"}),
])
def test_worked_example_reads_back(str_keys, expected):
    r = reader_on(WORKED_EXAMPLE)
    assert r.ReadTokenizedBytes() == b"os.path"
    d = {}
    assert r.ReadStrDictInto(d, str_keys) is d
    assert d == expected
    with pytest.raises(ValueError, match=READ_INT_SHORT):
        r.ReadInt()


def test_reader_methods_take_keywords():
    r = CEncodedOctetBufReader()
    r.InitWithBytes(s=WORKED_EXAMPLE + b"\x85xy")
    assert r.ReadTokenizedBytes() == b"os.path"
    assert r.ReadStrDictInto(d={}, str_keys=True) == {"os": b"path"}
    assert r.ReadInt() == 5
    assert r.ReadBytes(length=2) == b"xy"


def test_init_with_empty_bytes_fails():
    with pytest.raises(ValueError) as info:
        CEncodedOctetBufReader().InitWithBytes(b"")
    assert str(info.value) == READ_INT_SHORT


def test_empty_token_list_and_nothing_after():
    r = reader_on(b"\x80")
    with pytest.raises(ValueError, match=READ_INT_SHORT):
        r.ReadInt()
    assert r.ReadBytes(0) == b""


@pytest.mark.parametrize("method, args", [
    ("ReadInt", ()),
    ("ReadTokenizedBytes", ()),
    ("ReadTokens", ()),
    ("ReadStrDictInto", ({}, False)),
])
def test_uninitialised_reader_fails_with_read_int_message(method, args):
    with pytest.raises(ValueError) as info:
        getattr(CEncodedOctetBufReader(), method)(*args)
    assert str(info.value) == READ_INT_SHORT


@pytest.mark.parametrize("length, message", [(1, READ_BYTES_SHORT), (2**64 - 1, READ_BYTES_SHORT)])
def test_uninitialised_reader_read_bytes(length, message):
    r = CEncodedOctetBufReader()
    assert r.ReadBytes(0) == b""
    with pytest.raises(ValueError) as info:
        r.ReadBytes(length)
    assert str(info.value) == message


def test_read_tokens_keeps_tokens_as_read():
    r = reader_on(bytes.fromhex("82 80 83") + b"abc" + bytes.fromhex("81 83 80 83 81"))
    tokens = gc.get_referents(r)[1]
    assert tokens == [b"", b"abc"]
    assert r.ReadTokenizedBytes() is tokens[0]    # reference 1: token 0, the empty bytes
    assert r.ReadTokenizedBytes() is tokens[1]
    assert r.ReadTokenizedBytes() == b"abc"       # references 0, 3: empty + abc
    assert r.ReadTokenizedBytes() is tokens[0]


def test_single_reference_returns_the_token_object_itself():
    r = reader_on(bytes.fromhex("81 83") + b"abc" + bytes.fromhex("81 81 80 80 81"))
    first = r.ReadTokenizedBytes()
    assert first == b"abc"
    assert r.ReadTokenizedBytes() is first
    joined = r.ReadTokenizedBytes()
    assert joined == b"abcabcabc"
    assert joined is not first


def test_joined_values_reuse_the_join_buffer():
    r = reader_on(bytes.fromhex("82 81") + b"a" + bytes.fromhex("81") + b"b"
                  + bytes.fromhex("80 83 82 81 82 82 83"))
    assert [r.ReadTokenizedBytes() for _ in range(3)] == [b"ab", b"ba", b"bbb"]


def test_long_joined_value_grows_the_join_buffer():
    token = b"t" * 3000
    r = reader_on(b"\x81" + encoded_ints(3000) + token + b"\x80\x80\x81")
    assert r.ReadTokenizedBytes() == token * 3


@pytest.mark.parametrize("data, message", [
    (bytes.fromhex("83 81 61 81 62 81 63 8B"), "Bad token reference: = 5, token list len = 3"),
    (bytes.fromhex("80 81"), "Bad token reference: = 0, token list len = 0"),
    (bytes.fromhex("81 81 61 80 82"), "Bad token reference: = 1, token list len = 1"),
    (b"\x81\x81a" + encoded_ints(2**64 - 2), "Bad token reference: = 9223372036854775807, "
                                            "token list len = 1"),
    (bytes.fromhex("81 81 61 80"), READ_INT_SHORT),
    (bytes.fromhex("81 81 61"), READ_INT_SHORT),
])
def test_read_tokenized_bytes_errors(data, message):
    r = reader_on(data)
    with pytest.raises(ValueError) as info:
        r.ReadTokenizedBytes()
    assert str(info.value) == message


@pytest.mark.parametrize("data, message", [
    (bytes.fromhex("81"), READ_INT_SHORT),                 # count without its token
    (bytes.fromhex("82 81 61"), READ_INT_SHORT),           # second token's length missing
    (bytes.fromhex("81 83 61 62"), READ_BYTES_SHORT),      # token shorter than its length
    (bytes.fromhex("81 40"), READ_INT_SHORT),              # length cut in its middle
    (bytes.fromhex("7F"), READ_INT_SHORT),                 # count cut in its middle
    (bytes.fromhex("40 40 40 40 40 C4"), READ_INT_SHORT),  # 2**32 tokens, none there
])
def test_init_with_bytes_token_list_errors(data, message):
    with pytest.raises(ValueError) as info:
        CEncodedOctetBufReader().InitWithBytes(data)
    assert str(info.value) == message


@pytest.mark.parametrize("arg, message", [
    (None, "Argument 's' has incorrect type (expected bytes, got NoneType)"),
    (BytesSub(b"\x80"), "Argument 's' has incorrect type (expected bytes, got BytesSub)"),
    (bytearray(b"\x80"), "Argument 's' has incorrect type (expected bytes, got bytearray)"),
    ("\x80", "Argument 's' has incorrect type (expected bytes, got str)"),
])
def test_init_with_bytes_type_errors(arg, message):
    r = reader_on(b"\x80\x85")
    with pytest.raises(TypeError) as info:
        r.InitWithBytes(arg)
    assert str(info.value) == message
    assert r.ReadInt() == 5


def test_read_bytes():
    r = reader_on(b"\x80abcdef")
    assert r.ReadBytes(0) == b""
    assert r.ReadBytes(2) == b"ab"
    with pytest.raises(ValueError) as info:
        r.ReadBytes(5)
    assert str(info.value) == READ_BYTES_SHORT
    assert r.ReadBytes(4) == b"cdef"              # the failure did not advance
    assert r.ReadBytes(0) == b""
    with pytest.raises(ValueError, match=READ_BYTES_SHORT):
        r.ReadBytes(1)


@pytest.mark.parametrize("length, error", [
    (-1, OverflowError),
    (2**64, OverflowError),
    ("1", TypeError),
    (None, TypeError),
])
def test_read_bytes_argument_errors(length, error):
    r = reader_on(b"\x80ab")
    with pytest.raises(error):
        r.ReadBytes(length)
    assert r.ReadBytes(2) == b"ab"


def test_init_with_bytes_resets_everything():
    r = reader_on(bytes.fromhex("81 81 61 80"))  # an interrupted joined value
    with pytest.raises(ValueError):
        r.ReadTokenizedBytes()
    r.InitWithBytes(bytes.fromhex("81 81 62 80 81 85"))
    assert r.ReadTokenizedBytes() == b"bb"       # nothing left of the interrupted join
    assert r.ReadInt() == 5
    r.InitWithBytes(bytes.fromhex("80 81"))
    with pytest.raises(ValueError, match="token list len = 0"):
        r.ReadTokenizedBytes()


def test_read_tokens_appends_to_the_token_list():
    r = reader_on(bytes.fromhex("81 81 61 81 81 62 83"))
    assert r.ReadTokens() is None
    assert r.ReadTokenizedBytes() == b"b"        # reference 3: token 1


# ---------------------------------------------------------------------------
# String dictionaries


def test_str_dict_without_pairs_leaves_d_unchanged():
    d = {"x": 1}
    assert reader_on(b"\x80\x80").ReadStrDictInto(d, True) is d
    assert d == {"x": 1}


def test_str_dict_replaces_and_keeps_entries():
    data = bytes.fromhex("83 81 61 81 62 81 63" "82 81 83 83 85")  # {a: b, b: c}
    d = {"a": 0, "z": 9}
    reader_on(data).ReadStrDictInto(d, True)
    assert d == {"a": b"b", "z": 9, "b": b"c"}


def test_str_dict_keys_and_values_may_be_joined():
    data = bytes.fromhex("82 81 61 81 62" "81 80 83 82 81")  # {ab: ba}
    assert reader_on(data).ReadStrDictInto({}, True) == {"ab": b"ba"}


def test_str_dict_keys_with_invalid_utf8_are_replaced():
    data = bytes.fromhex("82 82 C3 28 81 76" "81 81 83")
    assert reader_on(data).ReadStrDictInto({}, True) == {"\ufffd(": b"v"}
    assert reader_on(data).ReadStrDictInto({}, False) == {b"\xc3(": b"v"}


def test_str_dict_failing_in_the_middle_keeps_earlier_pairs():
    data = bytes.fromhex("82 81 61 81 62" "83 81 83 83 85")  # second value: no token 2
    d = {}
    with pytest.raises(ValueError) as info:
        reader_on(data).ReadStrDictInto(d, True)
    assert str(info.value) == "Bad token reference: = 2, token list len = 2"
    assert d == {"a": b"b"}


class Falsy:
    def __bool__(self):
        raise RuntimeError("no truth")


@pytest.mark.parametrize("d, str_keys, error, message", [
    (None, True, TypeError, "Argument 'd' has incorrect type (expected dict, got NoneType)"),
    (DictSub(), True, TypeError, "Argument 'd' has incorrect type (expected dict, got DictSub)"),
    ([], True, TypeError, "Argument 'd' has incorrect type (expected dict, got list)"),
    ({}, Falsy(), RuntimeError, "no truth"),
])
def test_str_dict_argument_errors(d, str_keys, error, message):
    r = reader_on(WORKED_EXAMPLE[:11] + b"\x81\x81\x85")
    with pytest.raises(error) as info:
        r.ReadStrDictInto(d, str_keys)
    assert str(info.value) == message
    assert r.ReadStrDictInto({}, True) == {"os": b"path"}


# ---------------------------------------------------------------------------
# Garbage collection and classes


def test_reader_reports_its_buffer_and_token_list():
    r = reader_on(b"\x81\x81x")
    referents = gc.get_referents(r)
    assert [type(o) for o in referents] == [CWritableOctetBuf, list]
    assert referents[1] == [b"x"]
    assert gc.is_tracked(r)
    assert not gc.is_tracked(CWritableOctetBuf())


class Marker:
    pass


def test_reader_in_a_cycle_through_its_token_list_is_collected():
    r = reader_on(b"\x81\x81x")
    token_list = gc.get_referents(r)[1]
    marker = Marker()
    alive = weakref.ref(marker)
    token_list.append(r)
    token_list.append(marker)
    del r, token_list, marker
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("cls", [CWritableOctetBuf, CEncodedOctetBufReader])
def test_classes_cannot_be_subclassed(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("cls", [CWritableOctetBuf, CEncodedOctetBufReader])
def test_classes_belong_to_the_module(cls):
    assert cls.__module__ == "pysource.octetbuf"
    assert getattr(octetbuf, cls.__name__) is cls


def test_reader_constructor_takes_no_arguments():
    with pytest.raises(TypeError, match=r"takes no arguments \(1 given\)"):
        CEncodedOctetBufReader(b"")
    with pytest.raises(TypeError, match="unexpected keyword argument 's'"):
        CEncodedOctetBufReader(s=b"")


INLINE_NAMES = ["OrdAt", "Utf8Concat2", "Utf8Concat3", "Utf8Concat4", "GetUtf8Ptr",
                "AdjustUtf8Pos", "Ucs4CharAtUtf8Pos", "IsSpaceAtUtf8Pos", "IsDigitAtUtf8Pos",
                "IsAlnumAtUtf8Pos", "IsIdentifierChar", "IsIdentifierCharAtUtf8Pos",
                "PtrFindByte", "BytesFindByte", "AdjustPosArg"]


@pytest.mark.parametrize("name", INLINE_NAMES)
def test_text_inline_functions_are_offered_as_textkit_functions(name):
    assert getattr(octetbuf, name).__module__ == "pysource.textkit"


def test_inline_functions_work_here():
    assert octetbuf.OrdAt(b"abc", -1) == 0x63
    assert octetbuf.Utf8Concat2("\u00e9", b"x") == b"\xc3\xa9x"
