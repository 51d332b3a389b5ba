#include "tarnwick/image/geometry.hpp"

#include <algorithm>
#include <filesystem>
#include <cmath>
#include <vector>

#include "image/vips_detail.hpp"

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

Image resize_exact(const Image& im, uint32_t w, uint32_t h, Filter filter) {
    ensure_vips();
    if (width_of(im) == w && height_of(im) == h) return im;
    const double hs = double(w) / im.width();
    const double vs = double(h) / im.height();
    const VipsKernel k = filter == Filter::Lanczos3 ? VIPS_KERNEL_LANCZOS3 : VIPS_KERNEL_LINEAR;
    VImage out = im.resize(hs, VImage::option()->set("vscale", vs)->set("kernel", k));
    // Rounding inside the resampler can leave the result a pixel off the exact size.
    if (out.width() != int(w) || out.height() != int(h)) {
        if (out.width() > int(w) || out.height() > int(h))
            out = out.extract_area(0, 0, std::min(out.width(), int(w)), std::min(out.height(), int(h)));
        if (out.width() < int(w) || out.height() < int(h))
            out = out.embed(0, 0, int(w), int(h), VImage::option()->set("extend", VIPS_EXTEND_COPY));
    }
    return tag(out, layout_of(im));
}

Image resize_fit(const Image& im, uint32_t bw, uint32_t bh) {
    auto [w, h] = fit_size(width_of(im), height_of(im), bw, bh);
    return resize_exact(im, w, h, Filter::Lanczos3);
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
