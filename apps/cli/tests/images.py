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


def ico_sizes(path):
    """(width, height) of each entry of an ICO directory (0 stands for 256)."""
    data = open(path, "rb").read()
    count = struct.unpack("<H", data[4:6])[0]
    sizes = []
    for k in range(count):
        w, h = data[6 + 16 * k], data[7 + 16 * k]
        sizes.append((w or 256, h or 256))
    return sizes
