#include "tarnwick/image/encode.hpp"

#include <zlib.h>

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <filesystem>
#include <cstring>

#include "image/vips_detail.hpp"

namespace tarnwick::img {
namespace fs = std::filesystem;
using vips::VImage;
using vips::VError;
using namespace detail;

// PNG stores every integer layout; float samples become 16-bit.
VImage detail::png_storable(const VImage& im) {
    switch (layout_of(im)) {
        case PixelLayout::Rgb32F: return convert_layout(im, PixelLayout::Rgb16);
        case PixelLayout::Rgba32F: return convert_layout(im, PixelLayout::Rgba16);
        default: return tag(im, layout_of(im));
    }
}

namespace {

void put_be32(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(uint8_t(x >> 24)); v.push_back(uint8_t(x >> 16)); v.push_back(uint8_t(x >> 8)); v.push_back(uint8_t(x));
}

void png_chunk(std::vector<uint8_t>& out, const char* type, const uint8_t* data, size_t n) {
    put_be32(out, uint32_t(n));
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data, data + n);
    put_be32(out, uint32_t(crc32(0L, out.data() + start, uInt(n + 4))));
}

// Deflate at zlib's default level 6, cut into pieces compressed side by side: each piece
// is primed with the 32 KiB before it and ends on a byte boundary (sync flush), so the
// pieces join into one zlib stream that any inflater reads as usual.
Result<std::vector<uint8_t>> deflate_parallel(const std::vector<uint8_t>& data) {
    constexpr size_t kPiece = 1 << 20, kWindow = 32768;
    const size_t pieces = std::max<size_t>(1, (data.size() + kPiece - 1) / kPiece);
    std::vector<std::vector<uint8_t>> out(pieces);
    std::vector<uLong> adlers(pieces);
    std::vector<int> failed(pieces, 0);
    tbb::parallel_for(size_t(0), pieces, [&](size_t i) {
        const size_t begin = i * kPiece, end = std::min(data.size(), begin + kPiece);
        adlers[i] = adler32(adler32(0L, Z_NULL, 0), data.data() + begin, uInt(end - begin));
        z_stream z{};
        if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            failed[i] = 1;
            return;
        }
        if (begin > 0) {
            const size_t dict = std::min(kWindow, begin);
            deflateSetDictionary(&z, data.data() + begin - dict, uInt(dict));
        }
        out[i].resize(deflateBound(&z, uLong(end - begin)) + 16);
        z.next_in = const_cast<Bytef*>(data.data() + begin);
        z.avail_in = uInt(end - begin);
        z.next_out = out[i].data();
        z.avail_out = uInt(out[i].size());
        const int rc = deflate(&z, i + 1 == pieces ? Z_FINISH : Z_SYNC_FLUSH);
        if ((i + 1 == pieces && rc != Z_STREAM_END) || (i + 1 != pieces && rc != Z_OK) || z.avail_in != 0)
            failed[i] = 1;
        out[i].resize(out[i].size() - z.avail_out);
        deflateEnd(&z);
    });
    for (int f : failed)
        if (f) return Error("PNG compression failed");
    std::vector<uint8_t> stream = {0x78, 0x9C};  // zlib header: deflate, 32 KiB window, default level
    uLong adler = adler32(0L, Z_NULL, 0);
    for (size_t i = 0; i < pieces; ++i) {
        stream.insert(stream.end(), out[i].begin(), out[i].end());
        const size_t len = std::min(data.size(), (i + 1) * kPiece) - i * kPiece;
        adler = adler32_combine(adler, adlers[i], z_off_t(len));
    }
    put_be32(stream, uint32_t(adler));
    return stream;
}

}  // namespace

Result<std::vector<uint8_t>> encode_png(const Image& im) {
    ensure_vips();
    VImage src;
    PixelBlock raw;
    try {
        // Integer layouts are stored as they are: their pixels are read where they lie.
        const PixelLayout l = layout_of(im);
        src = l == PixelLayout::Rgb32F || l == PixelLayout::Rgba32F ? png_storable(im) : im;
        raw = pixel_block(src);
    } catch (const VError& e) {
        return Error(vips_message(e));
    }
    const PixelLayout l = layout_of(src);
    const bool deep = format_of(l) == VIPS_FORMAT_USHORT;
    const size_t ch = size_t(channel_count(l)), bpp = ch * (deep ? 2 : 1);
    const uint32_t w = width_of(src), h = height_of(src);
    const size_t row = size_t(w) * bpp;
    // Every row with the Sub filter: each byte minus the byte one pixel to its left.
    std::vector<uint8_t> filtered(size_t(h) * (row + 1));
    tbb::parallel_for(uint32_t(0), h, [&](uint32_t y) {
        const uint8_t* in = raw.data + size_t(y) * row;
        uint8_t* out = filtered.data() + size_t(y) * (row + 1);
        out[0] = 1;
        uint8_t* cur = out + 1;
        if (deep) {
            for (size_t i = 0; i < row; i += 2) {  // PNG samples are big-endian
                cur[i] = in[i + 1];
                cur[i + 1] = in[i];
            }
        } else {
            std::memcpy(cur, in, row);
        }
        for (size_t i = row; i-- > bpp;) cur[i] = uint8_t(cur[i] - cur[i - bpp]);
    });
    raw = {};
    TRY_ASSIGN(std::vector<uint8_t> zdata, deflate_parallel(filtered));
    filtered.clear();
    filtered.shrink_to_fit();

    static const uint8_t colour_type[] = {0, 4, 2, 6};  // gray, gray+alpha, RGB, RGBA
    const int kind = int(ch) - 1;  // 1, 2, 3 or 4 channels
    std::vector<uint8_t> ihdr;
    put_be32(ihdr, w);
    put_be32(ihdr, h);
    ihdr.push_back(deep ? 16 : 8);
    ihdr.push_back(colour_type[kind]);
    ihdr.push_back(0);  // deflate
    ihdr.push_back(0);  // adaptive filtering (here: Sub on every row)
    ihdr.push_back(0);  // no interlace
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    png.reserve(zdata.size() + 64 + zdata.size() / (8 << 20) * 12);
    png_chunk(png, "IHDR", ihdr.data(), ihdr.size());
    constexpr size_t kIdat = 8 << 20;
    for (size_t off = 0; off < zdata.size(); off += kIdat)
        png_chunk(png, "IDAT", zdata.data() + off, std::min(kIdat, zdata.size() - off));
    png_chunk(png, "IEND", nullptr, 0);
    return png;
}

}  // namespace tarnwick::img
