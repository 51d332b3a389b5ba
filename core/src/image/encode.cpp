#include "tarnwick/image/encode.hpp"

#include <webp/encode.h>

#include <fmt/format.h>

#include <algorithm>

#include "image/vips_detail.hpp"
#include "tarnwick/logging/log.hpp"
#include "tarnwick/platform/paths.hpp"

namespace tarnwick::img {
namespace fs = std::filesystem;
using vips::VImage;
using vips::VError;
using namespace detail;

namespace {

void put16(std::vector<uint8_t>& v, uint32_t x) { v.push_back(x & 0xff); v.push_back((x >> 8) & 0xff); }
void put32(std::vector<uint8_t>& v, uint32_t x) { put16(v, x & 0xffff); put16(v, x >> 16); }

}  // namespace

Result<std::vector<uint8_t>> encode_tiff(const Image& im, const CancelToken* cancel) {
    return guarded([&] {
        return save_watched(tag(im, layout_of(im)), cancel, [](const VImage& watched) {
            return watched.tiffsave_buffer(VImage::option()->set("strip", true));
        });
    });
}

Result<std::vector<uint8_t>> encode_bmp(const Image& im, const CancelToken* cancel) {
    return guarded([&]() -> Result<std::vector<uint8_t>> {
        const PixelLayout l = layout_of(im);
        const bool gray = l == PixelLayout::L8 || l == PixelLayout::L16;
        const bool alpha = has_alpha(l);
        const PixelLayout target = gray ? PixelLayout::L8 : alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
        const uint32_t w = width_of(im), h = height_of(im);
        TWK_LOG(Debug, "tarnwick_core::bmp_writer", "BMP: writing {}x{} rows", w, h);
        TRY_ASSIGN(const PixelBlock block, pixel_block(l == target ? im : convert_layout(im, target), cancel));
        const uint8_t* const px = block.data;
        const uint32_t bpp = gray ? 8 : alpha ? 32 : 24;
        const uint64_t row = (uint64_t(w) * bpp / 8 + 3) / 4 * 4;
        const uint32_t header = alpha ? 108 : 40;  // BITMAPV4HEADER carries the alpha mask
        const uint32_t palette = gray ? 256 * 4 : 0;
        const uint64_t offset = 14 + header + palette;
        const uint64_t total = offset + row * h;
        if (total > 0xffffffffull) throw VError("Image too large for BMP");
        std::vector<uint8_t> out;
        out.reserve(total);
        out.push_back('B'); out.push_back('M');
        put32(out, uint32_t(total)); put32(out, 0); put32(out, uint32_t(offset));
        put32(out, header); put32(out, w); put32(out, h);  // positive height: bottom-up rows
        put16(out, 1); put16(out, bpp);
        put32(out, alpha ? 3 : 0);  // BI_BITFIELDS : BI_RGB
        put32(out, uint32_t(row * h)); put32(out, 2835); put32(out, 2835);
        put32(out, gray ? 256 : 0); put32(out, 0);
        if (alpha) {
            put32(out, 0x00ff0000); put32(out, 0x0000ff00); put32(out, 0x000000ff); put32(out, 0xff000000);
            put32(out, 0x73524742);  // 'sRGB'
            for (int i = 0; i < 12; ++i) put32(out, 0);  // endpoints and gamma (unused for sRGB)
        }
        if (gray)
            for (int i = 0; i < 256; ++i) { out.push_back(i); out.push_back(i); out.push_back(i); out.push_back(0); }
        const int ch = gray ? 1 : alpha ? 4 : 3;
        for (uint32_t y = h; y-- > 0;) {
            if (y % 64 == 0 && is_cancelled(cancel)) return Error("Cancelled");
            const uint8_t* src = px + size_t(y) * w * ch;
            size_t written = 0;
            for (uint32_t x = 0; x < w; ++x, src += ch) {
                if (ch == 1) { out.push_back(src[0]); written += 1; continue; }
                out.push_back(src[2]); out.push_back(src[1]); out.push_back(src[0]);
                if (ch == 4) out.push_back(src[3]);
                written += ch;
            }
            for (; written < row; ++written) out.push_back(0);
        }
        return out;
    });
}

Result<std::vector<uint8_t>> encode_ico(const Image& im, const CancelToken* cancel) {
    const uint32_t w = width_of(im), h = height_of(im);
    if (w < 1 || w > 256 || h < 1 || h > 256)
        return Error(fmt::format("Invalid ICO dimensions {}x{}: each side must be 1 to 256 pixels", w, h));
    TRY_ASSIGN(std::vector<uint8_t> png, encode_png(im, cancel));
    const PixelLayout l = layout_of(png_storable(im));
    const uint32_t bits = uint32_t(channel_count(l)) * (format_of(l) == VIPS_FORMAT_UCHAR ? 8 : 16);
    std::vector<uint8_t> out;
    out.reserve(22 + png.size());
    put16(out, 0); put16(out, 1); put16(out, 1);  // reserved, type icon, one image
    out.push_back(uint8_t(w == 256 ? 0 : w)); out.push_back(uint8_t(h == 256 ? 0 : h));
    out.push_back(0); out.push_back(0);           // no palette, reserved
    put16(out, 1); put16(out, bits);              // planes, bits per pixel
    put32(out, uint32_t(png.size())); put32(out, 22);
    out.insert(out.end(), png.begin(), png.end());
    return out;
}

namespace {

// libwebp directly rather than libvips' saver: the saver adds an EXIF chunk of its own (even
// when told to strip), and nothing of the source may ride along into a WebP output.
// libwebp asks between its passes and rows whether to go on: a raised token ends a large
// encode within moments instead of after its many seconds.
int webp_keep_going(int /*percent*/, const WebPPicture* picture) {
    return is_cancelled(static_cast<const CancelToken*>(picture->user_data)) ? 0 : 1;
}

Result<std::vector<uint8_t>> encode_webp_with(const Image& im, const WebPConfig& config, const CancelToken* cancel) {
    ensure_vips();
    const uint32_t w = width_of(im), h = height_of(im);
    if (w > WEBP_MAX_DIMENSION || h > WEBP_MAX_DIMENSION)
        return Error(fmt::format("WebP cannot store an image of {}x{} (largest side {} pixels)", w, h,
                                 WEBP_MAX_DIMENSION));
    PixelBlock px;
    const PixelLayout layout = layout_of(im);
    const bool rgba = has_alpha(layout);
    try {
        // Any image with an alpha channel (gray or colour, 8- or 16-bit or float) goes in as
        // 8-bit RGBA so its transparency survives; the rest as 8-bit RGB. An image already
        // in memory in that layout is read where it is.
        const PixelLayout target = rgba ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
        TRY_ASSIGN(px, pixel_block(layout == target ? im : convert_layout(im, target), cancel));
    } catch (const VError& e) {
        return Error(vips_message(e));
    }
    WebPPicture pic;
    if (!WebPPictureInit(&pic)) return Error("WebP encoder version mismatch");
    // The lossless coder works on ARGB; the lossy one on YUV.
    pic.use_argb = config.lossless ? 1 : 0;
    pic.width = int(w);
    pic.height = int(h);
    const int ok = rgba ? WebPPictureImportRGBA(&pic, px.data, int(w) * 4)
                        : WebPPictureImportRGB(&pic, px.data, int(w) * 3);
    if (!ok) {
        WebPPictureFree(&pic);
        return Error(fmt::format("WebP could not take the pixels of a {}x{} image (out of memory)", w, h));
    }
    px = {};
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    pic.writer = WebPMemoryWrite;
    pic.custom_ptr = &writer;
    if (cancel) {
        pic.progress_hook = webp_keep_going;
        pic.user_data = const_cast<CancelToken*>(cancel);
    }
    const int enc = WebPEncode(&config, &pic);
    const int code = pic.error_code;
    WebPPictureFree(&pic);
    if (!enc) {
        WebPMemoryWriterClear(&writer);
        if (code == VP8_ENC_ERROR_USER_ABORT) return Error("Cancelled");
        return Error(fmt::format("WebP encoding failed (libwebp error {})", code));
    }
    std::vector<uint8_t> out(writer.mem, writer.mem + writer.size);
    WebPMemoryWriterClear(&writer);
    return out;
}

}  // namespace

Result<std::vector<uint8_t>> encode_webp(const Image& im, float quality, const CancelToken* cancel) {
    WebPConfig config;
    if (!WebPConfigInit(&config)) return Error("WebP encoder version mismatch");
    config.lossless = 0;
    config.quality = std::clamp(quality, 0.0f, 100.0f);
    // A second thread for the encoder's analysis pass (and the alpha plane): the same bytes
    // come out, sooner.
    config.thread_level = 1;
    return encode_webp_with(im, config, cancel);
}

Result<std::vector<uint8_t>> encode_webp_lossless(const Image& im, const CancelToken* cancel) {
    WebPConfig config;
    if (!WebPConfigInit(&config)) return Error("WebP encoder version mismatch");
    config.lossless = 1;
    // The lossless coder's default effort (quality 75, method 4).
    config.quality = 75.0f;
    config.method = 4;
    config.thread_level = 1;
    return encode_webp_with(im, config, cancel);
}

Status write_file_atomic(const fs::path& target, const std::vector<uint8_t>& bytes) {
    return atomic_write(target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace tarnwick::img
