"""Draws the launcher's icon: writes an .ico file of four images (16, 32, 48 and 256
pixels square, 32-bit colour with alpha), a blue disc bearing a white "Z".

    python3 drawicon.py OUTPUT.ico
"""
import struct
import sys

SIZES = (16, 32, 48, 256)


def pixel(x, y, n):
    """The BGRA colour at pixel (x, y) of an n-by-n image (y from the top)."""
    u, v = (x + 0.5) / n, (y + 0.5) / n
    if (u - 0.5) ** 2 + (v - 0.5) ** 2 > 0.25:
        return (0, 0, 0, 0)
    stroke = 0.13
    top = 0.25 <= v <= 0.25 + stroke and 0.27 <= u <= 0.73
    bottom = 0.75 - stroke <= v <= 0.75 and 0.27 <= u <= 0.73
    # the diagonal from the top bar's right end to the bottom bar's left end
    on_diagonal = 0.25 <= v <= 0.75 and abs((u - 0.27) - (0.75 - v) * 0.92) <= stroke * 0.6
    if top or bottom or on_diagonal:
        return (255, 255, 255, 255)
    return (200, 110, 30, 255)


def image(n):
    """A DIB as icon files hold it: the header (twice the height, for the mask), the
    colour rows from the bottom up, then the AND mask (all zero, alpha decides)."""
    header = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = b"".join(bytes(c for x in range(n) for c in pixel(x, y, n)) for y in reversed(range(n)))
    mask_row = ((n + 31) // 32) * 4
    return header + rows + bytes(mask_row * n)


def main(out):
    images = [image(n) for n in SIZES]
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for n, data in zip(SIZES, images):
        entries += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(out, "wb") as f:
        f.write(head + entries + b"".join(images))


if __name__ == "__main__":
    main(sys.argv[1])
