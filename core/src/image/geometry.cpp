#include "tarnwick/image/geometry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "image/exif_detail.hpp"
#include "image/reduce_width.hpp"
#include "image/vips_detail.hpp"
#include "tarnwick/image/decode.hpp"

namespace tarnwick::img {
namespace fs = std::filesystem;
using vips::VImage;
using vips::VError;
using namespace detail;

std::pair<uint32_t, uint32_t> fit_size(uint32_t w, uint32_t h, uint32_t bw, uint32_t bh) {
    if (w == bw && h == bh) return {w, h};
    const double r = std::min(double(bw) / double(w), double(bh) / double(h));
    auto side = [r](uint32_t s) {
        double v = std::round(double(s) * r);  // std::round: halves away from zero
        if (v < 1) v = 1;
        if (v > 4294967295.0) v = 4294967295.0;
        return static_cast<uint32_t>(v);
    };
    return {side(w), side(h)};
}

namespace {

std::optional<std::string> side_problem(uint32_t w, uint32_t h) {
    if (w >= 1 && h >= 1 && w <= kMaxResizeSide && h <= kMaxResizeSide) return std::nullopt;
    return fmt::format("Cannot resize to {}x{}: each side must be 1 to {} pixels", w, h, kMaxResizeSide);
}

}  // namespace

Status check_resize_size(uint32_t w, uint32_t h, uint64_t bytes_per_pixel) {
    if (auto problem = side_problem(w, h)) return Error(std::move(*problem));
    // At most 10^7 x 10^7 x 32 here: no overflow.
    const uint64_t bytes = uint64_t(w) * h * bytes_per_pixel;
    if (bytes > kDecodeLimitBytes)
        return Error(fmt::format("Resized image of {}x{} would need {} bytes, more than the limit of {} bytes", w, h,
                                 bytes, kDecodeLimitBytes));
    return {};
}

void require_resize_side(uint32_t w, uint32_t h) {
    if (auto problem = side_problem(w, h)) throw VError(*problem);
}

uint64_t bytes_per_pixel(const Image& im) {
    return uint64_t(VIPS_IMAGE_SIZEOF_PEL(im.get_image()));
}

Image resample_exact(const Image& im, uint32_t w, uint32_t h, Filter filter) {
    ensure_vips();
    if (width_of(im) == w && height_of(im) == h) return im;
    require_resize_side(w, h);
    const double hs = double(w) / im.width();
    const double vs = double(h) / im.height();
    const VipsKernel k = filter == Filter::Lanczos3 ? VIPS_KERNEL_LANCZOS3 : VIPS_KERNEL_LINEAR;
    // A Lanczos-3 downsize of 8-bit pixels takes the vector width reducer: libvips' pixels, sooner.
    std::optional<VImage> fast;
    if (filter == Filter::Lanczos3) fast = lanczos3_downsize(im, hs, vs);
    VImage out = fast ? *fast : im.resize(hs, VImage::option()->set("vscale", vs)->set("kernel", k));
    // Rounding inside the resampler can leave the result a pixel off the exact size.
    if (out.width() != int(w) || out.height() != int(h)) {
        if (out.width() > int(w) || out.height() > int(h))
            out = out.extract_area(0, 0, std::min(out.width(), int(w)), std::min(out.height(), int(h)));
        if (out.width() < int(w) || out.height() < int(h))
            out = out.embed(0, 0, int(w), int(h), VImage::option()->set("extend", VIPS_EXTEND_COPY));
    }
    return out;
}

Image resize_exact(const Image& im, uint32_t w, uint32_t h, Filter filter) {
    if (width_of(im) == w && height_of(im) == h) return im;
    return tag(resample_exact(im, w, h, filter), layout_of(im));
}

Image resize_fit(const Image& im, uint32_t bw, uint32_t bh, Filter filter) {
    auto [w, h] = fit_size(width_of(im), height_of(im), bw, bh);
    if (w == width_of(im) && h == height_of(im)) return im;
    if (auto st = check_resize_size(w, h, bytes_per_pixel(im)); !st.ok()) throw VError(st.error().message());
    return resize_exact(im, w, h, filter);
}

Image flip_horizontal(const Image& im) { return im.flip(VIPS_DIRECTION_HORIZONTAL); }
Image flip_vertical(const Image& im) { return im.flip(VIPS_DIRECTION_VERTICAL); }
Image rotate90(const Image& im) { return im.rot(VIPS_ANGLE_D90); }
Image rotate180(const Image& im) { return im.rot(VIPS_ANGLE_D180); }
Image rotate270(const Image& im) { return im.rot(VIPS_ANGLE_D270); }

Image crop(const Image& im, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    return im.extract_area(int(x), int(y), int(w), int(h));
}

}  // namespace tarnwick::img

namespace tarnwick::detail {
namespace {

// Copies one row of pixels of `Bytes` bytes each, `step` bytes apart in the source.
template <size_t Bytes>
void copy_row(uint8_t* dst, const uint8_t* src, ptrdiff_t step, int count) {
    for (int x = 0; x < count; ++x, dst += Bytes, src += step) std::memcpy(dst, src, Bytes);
}

void copy_row_any(uint8_t* dst, const uint8_t* src, ptrdiff_t step, int count, size_t bytes) {
    switch (bytes) {
        case 1: return copy_row<1>(dst, src, step, count);
        case 2: return copy_row<2>(dst, src, step, count);
        case 3: return copy_row<3>(dst, src, step, count);
        case 4: return copy_row<4>(dst, src, step, count);
        case 6: return copy_row<6>(dst, src, step, count);
        case 8: return copy_row<8>(dst, src, step, count);
        default:
            for (int x = 0; x < count; ++x, dst += bytes, src += step) std::memcpy(dst, src, bytes);
    }
}

}  // namespace

using img::detail::PixelBlock;
using img::detail::pixel_block;
using vips::VError;

// One pass in memory, with the pixels, fields and metadata of libvips' flips and rotations,
// rather than those operations: they would be evaluated later through libvips' worker
// threads, which for a small photo costs more than the turn itself.
img::Image orient_pixels(const img::Image& image, uint32_t o, const CancelToken* cancel) {
    if (o < 2 || o > 8) return image;
    const PixelBlock px = pixel_block(image);
    VipsImage* in = px.holder.get_image();
    const int w = in->Xsize, h = in->Ysize;
    const ptrdiff_t pel = ptrdiff_t(VIPS_IMAGE_SIZEOF_PEL(in)), row = ptrdiff_t(w) * pel;
    const bool swap = o >= 5;
    const int ow = swap ? h : w, oh = swap ? w : h;
    // The fields and metadata of the input (as libvips' own turns keep them), at the new size.
    VipsImage* raw = vips_image_new_memory();
    if (vips_image_pipelinev(raw, VIPS_DEMAND_STYLE_ANY, in, nullptr) != 0) {
        g_object_unref(raw);
        throw VError();
    }
    raw->Xsize = ow;
    raw->Ysize = oh;
    if (vips_image_write_prepare(raw) != 0) {
        g_object_unref(raw);
        throw VError();
    }
    img::Image out(raw);
    auto* dst = reinterpret_cast<uint8_t*>(VIPS_IMAGE_ADDR(raw, 0, 0));
    // Output row y walks the source from (sx0, sy0) in steps of (dx, dy) pixels.
    for (int y = 0; y < oh; ++y) {
        if (y % 64 == 0 && is_cancelled(cancel)) break;
        int sx = 0, sy = 0, dx = 0, dy = 0;
        switch (o) {
            case 2: sx = w - 1, sy = y, dx = -1; break;          // mirrored
            case 3: sx = w - 1, sy = h - 1 - y, dx = -1; break;  // half turn
            case 4: sx = 0, sy = h - 1 - y, dx = 1; break;       // upside down
            case 5: sx = y, sy = 0, dy = 1; break;               // transposed
            case 6: sx = y, sy = h - 1, dy = -1; break;          // quarter turn clockwise
            case 7: sx = w - 1 - y, sy = h - 1, dy = -1; break;  // transversed
            default: sx = w - 1 - y, sy = 0, dy = 1; break;      // quarter turn anticlockwise
        }
        copy_row_any(dst + ptrdiff_t(y) * ow * pel, px.data + sy * row + sx * pel, dx * pel + dy * row, ow,
                     size_t(pel));
    }
    return out;
}

}  // namespace tarnwick::detail
