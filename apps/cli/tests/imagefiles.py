"""Tiny PNG writer/reader and header probes for the whole-program tests (no imaging
library is needed: PNG is zlib plus a filter byte per row)."""

import pathlib
import random
import struct
import zlib


def _chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def write_png(path, width, height, pixel, channels=3):
    """pixel(x, y) -> tuple of `channels` 8-bit values."""
    colour_type = {1: 0, 2: 4, 3: 2, 4: 6}[channels]
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(pixel(x, y))
    data = b"\x89PNG\r\n\x1a\n"
    data += _chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0))
    data += _chunk(b"IDAT", zlib.compress(bytes(rows)))
    data += _chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def fast_png(path, width, height):
    """A large RGB PNG made quickly: every row the same gradient, compressed at level 1."""
    row = b"\x00" + bytes((x * 7 + c * 50) % 256 for x in range(width) for c in range(3))
    data = b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    data += _chunk(b"IDAT", zlib.compress(row * height, 1)) + _chunk(b"IEND", b"")
    pathlib.Path(path).write_bytes(data)


def noise_bmp(path, width, height, seed=1):
    """A 24-bit BMP of random pixels: decoded in no time, and the slowest kind of picture for
    every encoder (nothing repeats, nothing is smooth)."""
    row = (width * 3 + 3) // 4 * 4
    header = b"BM" + struct.pack("<IHHI", 54 + row * height, 0, 0, 54)
    header += struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, row * height, 2835, 2835, 0, 0)
    pixels = random.Random(seed).randbytes(row * height)
    pathlib.Path(path).write_bytes(header + pixels)


def write_flat_png(path, width, height, colour):
    """One colour everywhere: a large picture in a small file (deflate packs each run of
    identical rows about a thousand to one)."""
    row = b"\x00" + bytes(colour) * width
    data = b"\x89PNG\r\n\x1a\n"
    data += _chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, {1: 0, 3: 2, 4: 6}[len(colour)], 0, 0, 0))
    data += _chunk(b"IDAT", zlib.compress(row * height, 9))
    data += _chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def gradient_folder(tmp_path):
    """A folder "in" holding one 200x100 PNG, a.png, whose pixels follow their position."""
    d = tmp_path / "in"
    d.mkdir()
    write_png(d / "a.png", 200, 100, lambda x, y: (x % 256, y % 256, 0))
    return d


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def read_png(path):
    """Returns (width, height, channels, rows) for 8-bit non-interlaced PNGs; rows[y][x] is a tuple."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour_type, _, _, interlace = header
    assert depth == 8 and interlace == 0, (depth, interlace)
    channels = {0: 1, 4: 2, 2: 3, 6: 4}[colour_type]
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev, pos = [], bytearray(stride), 0
    for _ in range(height):
        ftype = raw[pos]
        line = bytearray(raw[pos + 1:pos + 1 + stride])
        pos += 1 + stride
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if ftype == 1:
                line[i] = (line[i] + a) & 0xFF
            elif ftype == 2:
                line[i] = (line[i] + b) & 0xFF
            elif ftype == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif ftype == 4:
                line[i] = (line[i] + _paeth(a, b, c)) & 0xFF
        rows.append([tuple(line[x * channels:(x + 1) * channels]) for x in range(width)])
        prev = line
    return width, height, channels, rows


def sniff(path):
    """'png', 'jpeg', 'webp' or None, from the file's first bytes."""
    with open(path, "rb") as f:
        head = f.read(16)
    if head.startswith(b"\x89PNG"):
        return "png"
    if head.startswith(b"\xff\xd8\xff"):
        return "jpeg"
    if head[:4] == b"RIFF" and head[8:12] == b"WEBP":
        return "webp"
    return None


def webp_size(path):
    """Width and height of a WebP file (lossless VP8L, lossy VP8 or extended VP8X)."""
    with open(path, "rb") as f:
        data = f.read(64)
    kind = data[12:16]
    if kind == b"VP8L":
        b = data[21:25]
        bits = b[0] | (b[1] << 8) | (b[2] << 16) | (b[3] << 24)
        return (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1
    if kind == b"VP8 ":
        w, h = struct.unpack("<HH", data[26:30])
        return w & 0x3FFF, h & 0x3FFF
    if kind == b"VP8X":
        w = int.from_bytes(data[24:27], "little") + 1
        h = int.from_bytes(data[27:30], "little") + 1
        return w, h
    raise AssertionError("unknown WebP chunk %r" % kind)


def jpeg_size(path):
    with open(path, "rb") as f:
        data = f.read()
    pos = 2
    while pos < len(data):
        marker = data[pos + 1]
        length = struct.unpack(">H", data[pos + 2:pos + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            h, w = struct.unpack(">HH", data[pos + 5:pos + 9])
            return w, h
        pos += 2 + length
    raise AssertionError("no SOF marker")


def _lzw_literals(codes):
    """9-bit LZW codes packed least significant bit first."""
    acc = nbits = 0
    out = bytearray()
    for c in codes:
        acc |= c << nbits
        nbits += 9
        while nbits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8
    if nbits:
        out.append(acc & 0xFF)
    return bytes(out)


def animated_gif(path, width, height, frames, delay_cs=10):
    """A large animated GIF made quickly: each frame diagonal stripes of a 256-colour
    palette, shifted from frame to frame, stored without compression (literal codes only,
    a clear code before every 254 so the codes stay 9 bits wide; eight such runs fill whole
    bytes, so one packed run is repeated for the body of the frame)."""
    clear, end, run = 256, 257, 254
    palette = bytes(v for i in range(256) for v in ((i * 37) % 256, (i * 91 + 40) % 256, 255 - i))
    out = bytearray(b"GIF89a" + struct.pack("<HHBBB", width, height, 0xF7, 0, 0) + palette)
    out += b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"
    for f in range(frames):
        value = lambda i: (i // 5 + f * 13) % 256
        block = _lzw_literals([c for r in range(8) for c in [clear] + [value(r * run + k) for k in range(run)]])
        reps, rest = divmod(width * height, 8 * run)
        tail = [c for k in range(rest) for c in ([clear] if k % run == 0 else []) + [value(k)]]
        data = block * reps + _lzw_literals(tail + [end])
        out += b"\x21\xF9\x04" + struct.pack("<BHBB", 0x04, delay_cs, 0, 0)
        out += b"\x2C" + struct.pack("<HHHHB", 0, 0, width, height, 0) + b"\x08"
        for i in range(0, len(data), 255):
            out += bytes([len(data[i:i + 255])]) + data[i:i + 255]
        out += b"\x00"
    out += b"\x3B"
    pathlib.Path(path).write_bytes(bytes(out))
