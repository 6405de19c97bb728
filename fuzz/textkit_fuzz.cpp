// Fuzz harness of pysource.textkit's integer and range conversions, in an embedded
// interpreter: the decimal parsers over bytes and str slices, the integer's text, the
// position clamp and the measures of a str range in UTF-8 bytes and back.  The input's
// first 16 bytes are two positions (a byte each picks an edge of the machine range or
// a small value, or takes the next seven bytes as its value); the rest is the text,
// decoded with surrogate escapes when the first byte is odd (so that a lone surrogate,
// which has no UTF-8 form, reaches the str forms) and with replacement otherwise.
//
// Invariants: every result equals the one of a model written with Python's own slices,
// int() and encoder: positions clamp as slice indices, a decimal beyond 64 bits wraps
// around, anything but an optional sign and ASCII digits is ValueError("Invalid
// integer"), and a str holding a lone surrogate raises UnicodeEncodeError.  No other
// exception and no SystemError.
#include "pyembed.h"

namespace {

constexpr char kChecks[] = R"PY(
import re
import sys
from pysource import textkit as tk

BIG = sys.maxsize
SMALL = -sys.maxsize - 1
EDGES = (0, 1, -1, 2, -2, BIG, SMALL, BIG - 1, SMALL + 1, 5, -5, 64)
_DECIMAL = re.compile(rb"[+-]?[0-9]*\Z")


def position(raw):
    pick = raw[0]
    if pick < 2 * len(EDGES):
        return EDGES[pick % len(EDGES)]
    return int.from_bytes(raw, "little", signed=True)


def clamp(pos, n):
    return range(n)[slice(pos, None)].start if n else 0


def wrapped(value):
    value &= (1 << 64) - 1
    return value - (1 << 64) if value >> 63 else value


def decimal(b):
    if not _DECIMAL.match(b):
        return ValueError
    digits = b.lstrip(b"+-")
    value = int(digits) if digits else 0
    return wrapped(-value if b.startswith(b"-") else value)


def outcome(call):
    try:
        return call()
    except (ValueError, UnicodeEncodeError) as e:
        if isinstance(e, ValueError) and not isinstance(e, UnicodeEncodeError):
            assert str(e) == "Invalid integer", e
        return type(e)


def encodable(s):
    try:
        s.encode()
        return True
    except UnicodeEncodeError:
        return False


def check(data):
    if len(data) < 16:
        return
    start, end = position(data[:8]), position(data[8:16])
    raw = data[16:]
    text = raw.decode("utf-8", "surrogateescape" if data[0] & 1 else "replace")

    assert tk.AdjustPosArg(start, len(raw)) == clamp(start, len(raw))
    lo, hi = clamp(start, len(raw)), clamp(end, len(raw))
    expected = decimal(raw[lo:hi]) if lo < hi else 0
    assert outcome(lambda: tk.IntegerForBytes(raw, start, end)) == expected, (raw, start, end)

    ok = encodable(text)
    lo, hi = clamp(start, len(text)), clamp(end, len(text))
    part = text[lo:hi].encode() if ok else b""
    expected = (decimal(part) if lo < hi else 0) if ok else UnicodeEncodeError
    assert outcome(lambda: tk.IntegerForStr(text, start, end)) == expected, (text, start, end)

    expected = len(text[lo:hi].encode()) if ok else UnicodeEncodeError
    assert outcome(lambda: tk.Utf8Len(text, start, end)) == expected, (text, start, end)
    if ok:
        utf8 = text.encode()
        off = clamp(start, len(utf8))
        got = tk.CharOffsetForUtf8Offset(text, start)
        # A character counts from its lead byte on: an offset inside one counts it.
        leads = sum(1 for b in utf8[:off] if not 0x80 <= b <= 0xBF)
        assert got == leads, (text, start, got)

    for i in (start, end):
        assert tk.BytesForInteger(i) == str(i).encode()
        assert tk.IntegerForBytes(str(i).encode()) == i
)PY";

}  // namespace

FUZZEMBED_CHECKS_HARNESS(kChecks, 4096, "textkit conversion invariant broken")
