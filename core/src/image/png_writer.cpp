#include "tarnwick/image/encode.hpp"

#include <zlib.h>

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>

#include "image/vips_detail.hpp"
#include "tarnwick/logging/log.hpp"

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

// A byte buffer that is not zero-filled first: every byte is written before it is read.
struct Bytes {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
    explicit Bytes(size_t n = 0) : data(n ? new uint8_t[n] : nullptr), size(n) {}
};

// Deflate at zlib's default level 6, cut into pieces compressed side by side: each piece
// is primed with the 32 KiB before it and ends on a byte boundary (sync flush), so the
// pieces join into one zlib stream that any inflater reads as usual. The pieces are
// returned in order, with the stream's two header bytes first and its Adler-32 last. A raised
// `cancel` leaves the pieces not yet begun undone: a large image stops within a piece's time.
Result<std::vector<Bytes>> deflate_parallel(const uint8_t* data, size_t size, const CancelToken* cancel) {
    constexpr size_t kPiece = 1 << 20, kWindow = 32768;
    const size_t pieces = std::max<size_t>(1, (size + kPiece - 1) / kPiece);
    std::vector<Bytes> out(pieces + 2);
    std::vector<uLong> adlers(pieces);
    std::vector<int> failed(pieces, 0);
    tbb::parallel_for(size_t(0), pieces, [&](size_t i) {
        if (is_cancelled(cancel)) return;
        const size_t begin = i * kPiece, end = std::min(size, begin + kPiece);
        adlers[i] = adler32(adler32(0L, Z_NULL, 0), data + begin, uInt(end - begin));
        z_stream z{};
        if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            failed[i] = 1;
            return;
        }
        if (begin > 0) {
            const size_t dict = std::min(kWindow, begin);
            deflateSetDictionary(&z, data + begin - dict, uInt(dict));
        }
        Bytes piece(deflateBound(&z, uLong(end - begin)) + 16);
        z.next_in = const_cast<Bytef*>(data + begin);
        z.avail_in = uInt(end - begin);
        z.next_out = piece.data.get();
        z.avail_out = uInt(piece.size);
        const int rc = deflate(&z, i + 1 == pieces ? Z_FINISH : Z_SYNC_FLUSH);
        if ((i + 1 == pieces && rc != Z_STREAM_END) || (i + 1 != pieces && rc != Z_OK) || z.avail_in != 0)
            failed[i] = 1;
        piece.size -= z.avail_out;
        deflateEnd(&z);
        out[i + 1] = std::move(piece);
    });
    if (is_cancelled(cancel)) return Error("Cancelled");
    for (int f : failed)
        if (f) return Error("PNG compression failed");
    out.front() = Bytes(2);
    out.front().data[0] = 0x78;  // zlib header: deflate, 32 KiB window, default level
    out.front().data[1] = 0x9C;
    uLong adler = adler32(0L, Z_NULL, 0);
    for (size_t i = 0; i < pieces; ++i) {
        const size_t len = std::min(size, (i + 1) * kPiece) - i * kPiece;
        adler = adler32_combine(adler, adlers[i], z_off_t(len));
    }
    out.back() = Bytes(4);
    for (int k = 0; k < 4; ++k) out.back().data[k] = uint8_t(adler >> (24 - 8 * k));
    return out;
}

// The zlib stream as IDAT chunks of at most `limit` bytes each, appended to `png`: the
// stream's pieces are copied once, straight into the file's bytes.
void append_idat_chunks(std::vector<uint8_t>& png, const std::vector<Bytes>& stream, size_t limit) {
    size_t total = 0;
    for (const Bytes& b : stream) total += b.size;
    size_t piece = 0, offset = 0;  // where the next chunk starts in the stream
    for (size_t done = 0; done < total;) {
        const size_t n = std::min(limit, total - done);
        put_be32(png, uint32_t(n));
        const size_t start = png.size();
        png.insert(png.end(), {'I', 'D', 'A', 'T'});
        for (size_t left = n; left > 0;) {
            if (offset == stream[piece].size) {
                ++piece;
                offset = 0;
                continue;
            }
            const size_t take = std::min(left, stream[piece].size - offset);
            png.insert(png.end(), stream[piece].data.get() + offset, stream[piece].data.get() + offset + take);
            offset += take;
            left -= take;
        }
        put_be32(png, uint32_t(crc32(0L, png.data() + start, uInt(n + 4))));
        done += n;
    }
}

}  // namespace

Result<std::vector<uint8_t>> encode_png(const Image& im, const CancelToken* cancel) {
    ensure_vips();
    VImage src;
    PixelBlock raw;
    try {
        // Integer layouts are stored as they are: their pixels are read where they lie.
        const PixelLayout l = layout_of(im);
        src = l == PixelLayout::Rgb32F || l == PixelLayout::Rgba32F ? png_storable(im) : im;
        TRY_ASSIGN(raw, pixel_block(src, cancel));
    } catch (const VError& e) {
        return Error(vips_message(e));
    }
    const PixelLayout l = layout_of(src);
    const bool deep = format_of(l) == VIPS_FORMAT_USHORT;
    const size_t ch = size_t(channel_count(l)), bpp = ch * (deep ? 2 : 1);
    const uint32_t w = width_of(src), h = height_of(src);
    const size_t row = size_t(w) * bpp;
    // Every row with the Sub filter: each byte minus the byte one pixel to its left.
    Bytes filtered(size_t(h) * (row + 1));
    tbb::parallel_for(uint32_t(0), h, [&](uint32_t y) {
        const uint8_t* in = raw.data + size_t(y) * row;
        uint8_t* out = filtered.data.get() + size_t(y) * (row + 1);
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
    TWK_LOG(Debug, "tarnwick_core::png_writer", "PNG: {}x{} rows filtered, compressing", w, h);
    TRY_ASSIGN(std::vector<Bytes> zdata, deflate_parallel(filtered.data.get(), filtered.size, cancel));
    filtered = Bytes();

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
    constexpr size_t kIdat = 8 << 20;
    size_t zsize = 0;
    for (const Bytes& b : zdata) zsize += b.size;
    png.reserve(png.size() + 25 + zsize + (zsize / kIdat + 1) * 12 + 12);
    png_chunk(png, "IHDR", ihdr.data(), ihdr.size());
    append_idat_chunks(png, zdata, kIdat);
    png_chunk(png, "IEND", nullptr, 0);
    return png;
}

}  // namespace tarnwick::img
