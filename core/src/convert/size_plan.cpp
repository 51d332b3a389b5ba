#include "convert/size_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "tarnwick/image/geometry.hpp"
#include "tarnwick/logging/log.hpp"

namespace tarnwick::detail {
namespace {

constexpr const char* kTarget = "tarnwick_core::pipeline";

// Rounds, then bounds to 1 .. u32 max (the target-size arithmetic).
uint32_t round_side(double v) {
    v = std::round(v);
    if (!(v >= 1)) return 1;
    if (v > 4294967295.0) return 4294967295u;
    return uint32_t(v);
}

// Truncates toward zero, bounded to 0 .. u32 max (the maximum-size arithmetic).
uint32_t trunc_side(double v) {
    if (!(v > 0)) return 0;
    if (v > 4294967295.0) return 4294967295u;
    return uint32_t(v);
}

// JPEG and WebP can decode at 1/2, 1/4 or 1/8 of the size, far cheaper than a full decode.
// Half size comes from a 4x4 inverse transform of each 8x8 block, itself a fair low-pass
// filter, so it is taken whenever the output is at most half the stored size (a 12 MP photo
// to 1920 wide decodes at a quarter of the pixels). The coarser factors come closer to
// averaging whole blocks, so they are taken only where the Lanczos-3 step still reduces by
// at least 1.5 and shapes the result.
int shrink_for(uint32_t w0, uint32_t h0, uint32_t w, uint32_t h) {
    const double factor = std::min(double(w0) / double(w), double(h0) / double(h));
    for (int s : {8, 4})
        if (factor >= 1.5 * s) return s;
    return factor >= 2.0 ? 2 : 1;
}

}  // namespace

Result<SizePlan> plan_size(const ConversionConfig& c, uint32_t w0, uint32_t h0, uint32_t orientation,
                           uint64_t bytes_per_pixel) {
    SizePlan p;
    p.stored_w = w0;
    p.stored_h = h0;
    p.orientation = orientation;
    uint32_t w = w0, h = h0;
    if (orientation >= 5) std::swap(w, h);

    if (c.target_width || c.target_height) {
        uint32_t bw, bh;
        if (c.target_width && c.target_height) {
            bw = *c.target_width;
            bh = *c.target_height;
        } else if (c.target_width) {
            bw = *c.target_width;
            bh = round_side(double(bw) * (double(h) / double(w)));
        } else {
            bh = *c.target_height;
            bw = round_side(double(bh) * (double(w) / double(h)));
        }
        // The box is the output: the missing side was derived from the aspect ratio, and a
        // fit into the box would redo that with a side that was rounded, coming out a pixel
        // (or, for a long thin image, many pixels) short of the size asked for.
        const SizeStep s{w, h, bw, bh, bw, bh};
        std::tie(w, h) = std::pair{bw, bh};
        p.target = s;
    }

    if (c.max_width || c.max_height) {
        const double dw = w, dh = h;
        uint32_t nw, nh;
        if (c.max_width && c.max_height) {
            const double s = std::min({double(*c.max_width) / dw, double(*c.max_height) / dh, 1.0});
            nw = trunc_side(dw * s);
            nh = trunc_side(dh * s);
        } else if (c.max_width) {
            const double mw = *c.max_width;
            nw = trunc_side(std::min(dw, mw));
            nh = trunc_side(std::min(dh, mw / (dw / dh)));
        } else {
            const double mh = *c.max_height;
            nh = trunc_side(std::min(dh, mh));
            nw = trunc_side(std::min(dw, (dw / dh) * mh));
        }
        if (nw == 0 || nh == 0)
            return Error(fmt::format("Calculated invalid target dimensions: {}x{}", nw, nh))
                .context("Resize operation failed");
        // As for the target: both sides already keep the aspect ratio, so they are the size.
        const SizeStep s{w, h, nw, nh, nw, nh};
        std::tie(w, h) = std::pair{nw, nh};
        p.limit = s;
    }

    p.width = w;
    p.height = h;
    p.resize_w = orientation >= 5 ? h : w;
    p.resize_h = orientation >= 5 ? w : h;
    if (!p.resizes()) return p;
    // The resized image must fit the same memory bound as a decode, in sides libvips can make.
    if (auto st = img::check_resize_size(w, h, bytes_per_pixel); !st.ok())
        return std::move(st).error().context("Resize operation failed");
    p.shrink = shrink_for(w0, h0, p.resize_w, p.resize_h);
    return p;
}

void log_size_plan(const SizePlan& p) {
    if (const auto& s = p.target) {
        if (s->box_w == s->from_w && s->box_h == s->from_h)
            TWK_EVENT(Debug, kTarget, "Target resize not needed - already at {}x{}", s->from_w, s->from_h);
        else
            TWK_EVENT(Info, kTarget, "Target resize from {}x{} to {}x{}", s->from_w, s->from_h, s->box_w, s->box_h);
        TWK_EVENT(Debug, kTarget, "Target resized to: {}x{}", s->to_w, s->to_h);
    }
    if (const auto& s = p.limit) {
        if (s->box_w == s->from_w && s->box_h == s->from_h)
            TWK_EVENT(Debug, kTarget, "No resize needed - using original dimensions");
        else
            TWK_EVENT(Debug, kTarget, "Resizing from {}x{} to {}x{}", s->from_w, s->from_h, s->box_w, s->box_h);
        TWK_EVENT(Debug, kTarget, "Constraint resized to: {}x{}", s->to_w, s->to_h);
    }
}

}  // namespace tarnwick::detail
