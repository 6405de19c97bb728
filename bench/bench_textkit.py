"""UTF-8 measures and the encoded byte format against plain Python equivalents."""
import pathlib
import struct
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from common import report  # noqa: E402

from pysource import octetbuf, textkit  # noqa: E402

# A large sample: the standard library's own sources with some non-ASCII text.
lib = pathlib.Path(struct.__file__).parent
sample = "".join(p.read_text("utf-8", "replace") for p in sorted(lib.glob("*.py"))[:60])
sample += "Grüße — ½ € 😀\n" * 2000
data = sample.encode()
half = len(data) // 2
while data[half] & 0xC0 == 0x80:
    half += 1
ints = [i * 7919 % (1 << 40) for i in range(20000)]
print(f"sample: {len(data)} bytes, {len(sample)} characters")

# len(s.encode()) builds a new bytes object; Utf8Len reads the str's cached form.
report("Utf8Len(str)", (lambda: textkit.Utf8Len(sample), 200),
       (lambda: len(sample.encode()), 200), "len(s.encode())")
report("CharOffsetForUtf8Offset(bytes, mid)",
       (lambda: textkit.CharOffsetForUtf8Offset(data, half), 200),
       (lambda: len(data[:half].decode()), 200), "len(b[:off].decode())")


def write_ours():
    buf = octetbuf.ObtainWritableOctetBuf()
    w = buf.WriteEncodedInt
    for v in ints:
        w(v)
    out = buf.ToBytes()
    octetbuf.ReleaseWritableOctetBuf(buf)
    return out


pack = struct.Struct("<Q").pack


def write_peer():
    return b"".join([pack(v) for v in ints])


encoded = write_ours()
packed = write_peer()
report("WriteEncodedInt x20000", (write_ours, 20), (write_peer, 20), "struct.pack + join")

reader = octetbuf.CEncodedOctetBufReader()
# Token list of zero tokens, then the integers.
stream = b"\x80" + encoded


def read_ours():
    reader.InitWithBytes(stream)
    r = reader.ReadInt
    return [r() for _ in range(len(ints))]


unpack_from = struct.Struct("<Q").unpack_from


def read_peer():
    return [unpack_from(packed, 8 * i)[0] for i in range(len(ints))]


assert read_ours() == read_peer() == ints
report("ReadInt x20000", (read_ours, 20), (read_peer, 20), "struct.unpack_from")
