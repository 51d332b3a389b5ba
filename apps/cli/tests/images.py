"""Small readers for checking written images without another image library."""
import struct

MAGIC = {
    "png": [b"\x89PNG\r\n\x1a\n"],
    "jpg": [b"\xff\xd8\xff"],
    "webp": [b"RIFF"],
    "tiff": [b"II*\x00", b"MM\x00*"],
    "bmp": [b"BM"],
    "gif": [b"GIF87a", b"GIF89a"],
    "ico": [b"\x00\x00\x01\x00"],
}


def kind(path):
    data = open(path, "rb").read(16)
    for name, magics in MAGIC.items():
        if any(data.startswith(m) for m in magics):
            if name == "webp" and data[8:12] != b"WEBP":
                continue
            return name
    return None


def png_size(path):
    data = open(path, "rb").read(24)
    assert data[:8] == MAGIC["png"][0], path
    return struct.unpack(">II", data[16:24])


def jpeg_size(path):
    data = open(path, "rb").read()
    i = 2
    while i < len(data):
        assert data[i] == 0xFF
        marker = data[i + 1]
        length = struct.unpack(">H", data[i + 2:i + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            h, w = struct.unpack(">HH", data[i + 5:i + 9])
            return w, h
        i += 2 + length
    raise AssertionError("no frame header in " + str(path))


def jpeg_has_exif(path):
    data = open(path, "rb").read()
    i = 2
    while i + 4 <= len(data) and data[i] == 0xFF and data[i + 1] != 0xDA:
        length = struct.unpack(">H", data[i + 2:i + 4])[0]
        if data[i + 1] == 0xE1 and data[i + 4:i + 10] == b"Exif\x00\x00":
            return True
        i += 2 + length
    return False


def exif_tiff(entries):
    """A big-endian TIFF block with one IFD: (tag, text) for ASCII values that fit in four bytes
    with their NUL, (tag, number) for SHORT values."""
    body = struct.pack(">H", len(entries))
    for tag, value in sorted(entries):
        if isinstance(value, str):
            raw = value.encode() + b"\x00"
            assert len(raw) <= 4, value
            body += struct.pack(">HHI", tag, 2, len(raw)) + raw.ljust(4, b"\x00")
        else:
            body += struct.pack(">HHIH", tag, 3, 1, value) + b"\x00\x00"
    return b"MM\x00*" + struct.pack(">I", 8) + body + struct.pack(">I", 0)


def with_exif(jpeg_bytes, tiff):
    """The JPEG with an APP1 EXIF segment holding `tiff` right after its SOI."""
    segment = b"Exif\x00\x00" + tiff
    return jpeg_bytes[:2] + b"\xff\xe1" + struct.pack(">H", len(segment) + 2) + segment + jpeg_bytes[2:]


def jpeg_exif_ifd0(path):
    """Tag -> value of the primary IFD of a JPEG's EXIF block (ASCII as text, else the first
    number); {} when the file has no EXIF block."""
    data = open(path, "rb").read()
    i = 2
    while i + 4 <= len(data) and data[i] == 0xFF and data[i + 1] != 0xDA:
        length = struct.unpack(">H", data[i + 2:i + 4])[0]
        if data[i + 1] == 0xE1 and data[i + 4:i + 10] == b"Exif\x00\x00":
            t = data[i + 10:i + 2 + length]
            e = ">" if t[:2] == b"MM" else "<"
            off = struct.unpack(e + "I", t[4:8])[0]
            fields = {}
            for n in range(struct.unpack(e + "H", t[off:off + 2])[0]):
                at = off + 2 + 12 * n
                tag, kind_, count = struct.unpack(e + "HHI", t[at:at + 8])
                if kind_ == 2:
                    start = at + 8 if count <= 4 else struct.unpack(e + "I", t[at + 8:at + 12])[0]
                    fields[tag] = t[start:start + count].rstrip(b"\x00").decode("latin-1")
                elif kind_ == 3:
                    fields[tag] = struct.unpack(e + "H", t[at + 8:at + 10])[0]
                else:
                    fields[tag] = struct.unpack(e + "I", t[at + 8:at + 12])[0]
            return fields
        i += 2 + length
    return {}


def ico_sizes(path):
    """(width, height) of each entry of an ICO directory (0 stands for 256)."""
    data = open(path, "rb").read()
    count = struct.unpack("<H", data[4:6])[0]
    sizes = []
    for k in range(count):
        w, h = data[6 + 16 * k], data[7 + 16 * k]
        sizes.append((w or 256, h or 256))
    return sizes
