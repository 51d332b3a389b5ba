#include "image/bmp_reader.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>

namespace tarnwick::img::detail {
namespace {

uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8); }
uint32_t le32(const uint8_t* p) { return le16(p) | (le16(p + 2) << 16); }

constexpr uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3, kJpeg = 4, kPng = 5, kAlphaBitFields = 6;

// One colour channel held under a bit mask, widened to 8 bits the way ImageMagick's reader
// (which the converter used before) does: the field is moved to the top of 16 bits, a 5-bit
// field repeats its top three bits below itself, a field of at most 8 bits repeats its top
// byte, and the top byte is the result. So 5-bit values spread over the whole 0-255 range,
// 8-bit values stay as they are.
struct Channel {
    uint32_t mask = 0;
    int shift = 0;
    int bits = 0;
    explicit Channel(uint32_t m) : mask(m), shift(m ? std::countl_zero(m) : 0), bits(std::popcount(m)) {}
    uint8_t operator()(uint32_t pixel) const {
        if (!mask) return 0;
        uint32_t v = ((pixel & mask) << shift) >> 16;
        if (bits == 5) v |= (v & 0xe000) >> 5;
        if (bits == 6) v |= (v & 0xc000) >> 6;
        if (bits <= 8) v |= (v & 0xff00) >> 8;
        return uint8_t(v >> 8);
    }
};

// Many writers store 32-bit pixels with a zero fourth byte that means nothing: a fourth byte
// that is zero everywhere is no alpha channel (a fully transparent image would be no use).
bool any_alpha(const uint8_t* d, const BmpLayout& b) {
    const size_t step = size_t(b.bits / 8);
    for (uint32_t y = 0; y < b.height; ++y) {
        const uint8_t* row = d + b.pixels_at + size_t(y) * b.row_bytes;
        for (uint32_t x = 0; x < b.width; ++x, row += step)
            if (((step == 2 ? le16(row) : le32(row)) & b.masks[3]) != 0) return true;
    }
    return false;
}

size_t mask_row_bytes(const BmpLayout& b) { return (size_t(b.width) + 31) / 32 * 4; }

Error truncated() { return Error("BMP pixel data ends before the image is complete"); }

}  // namespace

namespace {

// The headers and palette from the DIB header at `at`; a file names where its pixels start,
// an icon's follow its palette.
Result<BmpLayout> scan_dib(const uint8_t* d, size_t n, size_t at, bool icon) {
    if (n < at + 4) return Error("BMP header ends before it is complete");
    BmpLayout b;
    b.icon = icon;
    const uint32_t header = le32(d + at);
    const size_t header_end = at + size_t(header);
    if (header != 12 && header != 40 && header != 52 && header != 56 && header != 108 && header != 124)
        return Error(fmt::format("BMP header of {} bytes is not supported", header));
    if (n < header_end) return Error("BMP header ends before it is complete");
    int64_t width = 0, height = 0;
    uint32_t planes = 0, colours_used = 0;
    size_t palette_at = header_end;
    if (header == 12) {
        // The oldest form: 16-bit sizes, 3-byte palette entries, no compression.
        width = le16(d + at + 4);
        height = le16(d + at + 6);
        planes = le16(d + at + 8);
        b.bits = int(le16(d + at + 10));
        b.palette_entry = 3;
    } else {
        width = int32_t(le32(d + at + 4));
        height = int32_t(le32(d + at + 8));
        planes = le16(d + at + 12);
        b.bits = int(le16(d + at + 14));
        b.compression = le32(d + at + 16);
        colours_used = le32(d + at + 32);
        if (header >= 52)
            b.masks = {le32(d + at + 40), le32(d + at + 44), le32(d + at + 48), header >= 56 ? le32(d + at + 52) : 0};
        if (header == 40 && (b.compression == kBitFields || b.compression == kAlphaBitFields)) {
            // The masks follow the header.
            const size_t count = b.compression == kAlphaBitFields ? 4 : 3;
            if (n < header_end + 4 * count) return Error("BMP header ends before it is complete");
            for (size_t k = 0; k < count; ++k) b.masks[k] = le32(d + header_end + 4 * k);
            palette_at += 4 * count;
        }
    }
    // An icon's stored height covers its colours and, below them, its 1-bit transparency mask.
    if (icon) height /= 2;
    if (width <= 0 || height == 0) return Error(fmt::format("BMP image has no pixels ({}x{})", width, height));
    if (height < 0) {
        b.top_down = true;
        height = -height;
    }
    b.width = uint32_t(width);
    b.height = uint32_t(height);
    if (planes != 1) return Error(fmt::format("BMP image has {} planes, not 1", planes));
    if (b.bits != 1 && b.bits != 4 && b.bits != 8 && b.bits != 16 && b.bits != 24 && b.bits != 32)
        return Error(fmt::format("BMP images of {} bits per pixel are not supported", b.bits));
    switch (b.compression) {
        case kRgb: break;
        case kRle8:
        case kRle4:
            if (b.bits != (b.compression == kRle8 ? 8 : 4))
                return Error(fmt::format("BMP run-length compression does not fit {} bits per pixel", b.bits));
            if (b.top_down) return Error("BMP run-length compressed image stored top-down is not valid");
            break;
        case kBitFields:
        case kAlphaBitFields:
            if (b.bits != 16 && b.bits != 32)
                return Error(fmt::format("BMP bit masks do not fit {} bits per pixel", b.bits));
            break;
        case kJpeg:
        case kPng: return Error("BMP files holding JPEG or PNG data are not supported");
        default: return Error(fmt::format("BMP compression {} is not supported", b.compression));
    }
    // Alpha comes from an alpha mask the file says it uses. Without masks in use, 32-bit
    // pixels of the older headers carry alpha in their fourth byte unless it is zero
    // everywhere (see any_alpha); a V4/V5 header that says no masks means no alpha. So
    // ImageMagick's reader, which the converter used before, read them.
    bool alpha_if_any = false;
    if (b.compression == kRgb) {
        if (b.bits == 16) b.masks = {0x7C00, 0x03E0, 0x001F, 0};
        if (b.bits == 32) {
            alpha_if_any = header == 12 || header == 40;
            b.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, alpha_if_any ? 0xFF000000 : 0};
        }
    }
    b.bands = (b.bits == 16 || b.bits == 32) && b.masks[3] != 0 ? 4 : 3;

    if (b.bits <= 8) {
        const uint32_t most = 1u << b.bits;
        b.palette_count = colours_used == 0 || colours_used > most ? most : colours_used;
        if (palette_at + size_t(b.palette_count) * size_t(b.palette_entry) > n)
            return Error("BMP palette ends before it is complete");
        b.palette = d + palette_at;
    }

    b.pixels_at = icon ? palette_at + size_t(b.palette_count) * size_t(b.palette_entry) : le32(d + 10);
    if (b.pixels_at < header_end || b.pixels_at >= n)
        return Error(fmt::format("BMP pixel data offset {} lies outside the file", b.pixels_at));
    if (icon && b.compression != kRgb) return Error("Compressed icon images are not supported");
    if (b.compression == kRgb || b.compression == kBitFields || b.compression == kAlphaBitFields) {
        const uint64_t bits_per_row = uint64_t(b.width) * uint64_t(b.bits);
        b.row_bytes = size_t((bits_per_row + 31) / 32 * 4);
        // Every row whole; the last one may leave out its padding.
        const uint64_t needed = uint64_t(b.row_bytes) * (b.height - 1) + (bits_per_row + 7) / 8;
        if (needed > n - b.pixels_at) return truncated();
        if (alpha_if_any && !any_alpha(d, b)) b.bands = 3;
    }
    if (icon) {
        // Transparency comes from the 1-bit mask below the colours, or at 32 bits from the
        // fourth byte alone (as ImageMagick's icon reader takes it, even when it is zero
        // everywhere); so an icon always has alpha.
        const bool own_alpha = b.bits == 32;
        b.bands = 4;
        b.mask_alpha = !own_alpha;
        b.masks[3] = own_alpha ? 0xFF000000 : 0;
        b.mask_at = b.pixels_at + b.row_bytes * b.height;
        if (b.mask_alpha && uint64_t(mask_row_bytes(b)) * b.height > n - std::min(n, b.mask_at))
            return Error("Icon transparency mask ends before it is complete");
    }
    return b;
}

}  // namespace

Result<BmpLayout> scan_bmp(const uint8_t* d, size_t n) {
    if (n < 2 || d[0] != 'B' || d[1] != 'M') return Error("Not a BMP file (no BM signature)");
    if (n < 18) return Error("BMP header ends before it is complete");
    return scan_dib(d, n, 14, false);
}

Result<BmpLayout> scan_icon_dib(const uint8_t* d, size_t n, size_t at) { return scan_dib(d, n, at, true); }

namespace {

struct Palette {
    std::array<std::array<uint8_t, 3>, 256> rgb{};
    uint32_t count = 0;
    Palette(const BmpLayout& b) : count(b.palette_count) {
        for (uint32_t k = 0; k < count; ++k) {
            const uint8_t* e = b.palette + size_t(k) * size_t(b.palette_entry);
            rgb[k] = {e[2], e[1], e[0]};
        }
    }
};

// How far behind the decoder the file's bytes are given back.
constexpr size_t kReleaseStep = size_t(8) << 20;

Error bad_index(uint32_t index, uint32_t count) {
    return Error(fmt::format("BMP pixel uses colour {} of a {}-colour palette", index, count));
}

// One stored row (uncompressed) into one output row.
Status convert_row(const uint8_t* in, const BmpLayout& b, const Palette& pal, const std::array<Channel, 4>& ch,
                   uint8_t* out) {
    const uint32_t w = b.width;
    const size_t bands = size_t(b.bands);
    switch (b.bits) {
        case 1:
        case 4:
        case 8: {
            const int per_byte = 8 / b.bits;
            const uint32_t low = (1u << b.bits) - 1;
            for (uint32_t x = 0; x < w; ++x, out += bands) {
                const int slot = int(x % uint32_t(per_byte));
                const uint32_t index = (in[x / uint32_t(per_byte)] >> (8 - b.bits * (slot + 1))) & low;
                if (index >= pal.count) return bad_index(index, pal.count);
                std::memcpy(out, pal.rgb[index].data(), 3);
            }
            return {};
        }
        case 24:
            for (uint32_t x = 0; x < w; ++x, in += 3, out += bands) out[0] = in[2], out[1] = in[1], out[2] = in[0];
            return {};
        case 16:
        case 32: {
            const size_t step = size_t(b.bits / 8);
            for (uint32_t x = 0; x < w; ++x, in += step, out += bands) {
                const uint32_t px = step == 2 ? le16(in) : le32(in);
                out[0] = ch[0](px), out[1] = ch[1](px), out[2] = ch[2](px);
                if (bands == 4) out[3] = ch[3](px);
            }
            return {};
        }
    }
    return Error("BMP depth not handled");
}

// Run-length compressed indexes (8 or 4 bits). Rows are stored bottom-up; pixels that the
// data skips (with a move, an early end of a line or of the image) keep the first palette
// colour.
Status decode_rle(const uint8_t* d, size_t n, const BmpLayout& b, const Palette& pal, uint8_t* out,
                  const std::function<void(size_t, size_t)>& done_with) {
    if (pal.count == 0) return Error("BMP palette is empty");
    const size_t stride = size_t(b.width) * 3;
    for (size_t k = 0; k < size_t(b.height) * b.width; ++k) std::memcpy(out + 3 * k, pal.rgb[0].data(), 3);
    const bool four = b.compression == kRle4;
    const Error past_row("BMP compressed data runs past the end of a row");
    uint32_t x = 0, row = 0;  // row counted from the bottom
    auto put = [&](uint32_t index) -> Status {
        if (x >= b.width) return past_row;
        if (index >= pal.count) return bad_index(index, pal.count);
        std::memcpy(out + size_t(b.height - 1 - row) * stride + size_t(x) * 3, pal.rgb[index].data(), 3);
        ++x;
        return {};
    };
    size_t at = b.pixels_at, released = 0;
    while (row < b.height) {
        if (done_with && at - released >= kReleaseStep) {
            done_with(released, at);
            released = at;
        }
        if (at + 2 > n) return Error("BMP compressed data ends before the image is complete");
        const uint32_t count = d[at], value = d[at + 1];
        at += 2;
        if (count > 0) {
            // A run: `count` pixels of one index (two alternating indexes at 4 bits).
            for (uint32_t k = 0; k < count; ++k)
                TRY(put(four ? ((k & 1) ? value & 0x0F : value >> 4) : value));
            continue;
        }
        if (value == 0) {  // end of line
            x = 0;
            ++row;
        } else if (value == 1) {  // end of image
            break;
        } else if (value == 2) {  // move right and up
            if (at + 2 > n) return Error("BMP compressed data ends before the image is complete");
            x += d[at];
            row += d[at + 1];
            at += 2;
            if (x > b.width || (row >= b.height && (row > b.height || x > 0)))
                return Error("BMP compressed data moves outside the image");
        } else {  // `value` indexes stored as they are, padded to a 16-bit boundary
            const size_t bytes = four ? (value + 1) / 2 : value;
            if (at + bytes > n) return Error("BMP compressed data ends before the image is complete");
            for (uint32_t k = 0; k < value; ++k)
                TRY(put(four ? ((k & 1) ? d[at + k / 2] & 0x0F : d[at + k / 2] >> 4) : d[at + k]));
            at += bytes + (bytes & 1);
        }
    }
    return {};
}

}  // namespace

Status decode_bmp(const uint8_t* d, size_t n, const BmpLayout& b, uint8_t* out,
                  const std::function<void(size_t, size_t)>& done_with) {
    const Palette pal(b);
    if (b.compression == kRle8 || b.compression == kRle4) return decode_rle(d, n, b, pal, out, done_with);
    const std::array<Channel, 4> ch = {Channel(b.masks[0]), Channel(b.masks[1]), Channel(b.masks[2]),
                                       Channel(b.masks[3])};
    const size_t stride = size_t(b.width) * size_t(b.bands);
    // Stored rows in file order, so that the bytes behind can be given back as they are done.
    size_t released = 0;
    for (uint32_t stored = 0; stored < b.height; ++stored) {
        const uint32_t y = b.top_down ? stored : b.height - 1 - stored;
        const size_t at = b.pixels_at + size_t(stored) * b.row_bytes;
        TRY(convert_row(d + at, b, pal, ch, out + size_t(y) * stride));
        if (done_with && at - released >= kReleaseStep) {
            done_with(released, at);
            released = at;
        }
    }
    if (b.mask_alpha) {
        // A set bit of the mask is a transparent pixel.
        const size_t mask_row = mask_row_bytes(b);
        for (uint32_t stored = 0; stored < b.height; ++stored) {
            const uint8_t* m = d + b.mask_at + size_t(stored) * mask_row;
            uint8_t* px = out + size_t(b.top_down ? stored : b.height - 1 - stored) * stride + 3;
            for (uint32_t x = 0; x < b.width; ++x, px += 4) *px = (m[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
        }
    }
    return {};
}

}  // namespace tarnwick::img::detail
