/*
 * Blends a watermark image into a base image in place. apply_watermark validates the
 * configuration, decodes the mark, scales it to a share of the base's width if asked, shrinks it
 * if it still exceeds the base, and places it by its anchor. Only the covered region is blended,
 * then put back in the base's own layout. The base is assigned in the last step, so a returned
 * error leaves it unchanged.
 */
#include "tarnwick/convert/watermark.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <tuple>

#include "tarnwick/logging/log.hpp"
#include "tarnwick/platform/files.hpp"
#include "tarnwick/record/record.hpp"

namespace tarnwick {
namespace fs = std::filesystem;
using img::Image;
using img::PixelLayout;

namespace {
constexpr const char* kTarget = "tarnwick_core::watermark";

// Plain unsigned subtraction would wrap to a huge position when the mark and its margin exceed the
// base; here 5 minus 8 gives 0.
uint32_t sat_sub(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }
}  // namespace

void tarnwick_describe(rec::Fields<WatermarkConfig>& f) {
    f.name("WatermarkConfig");
    f.required("image_path", &WatermarkConfig::image_path);
    f.required("position", &WatermarkConfig::position);
    f.required("opacity", &WatermarkConfig::opacity);
    // Without a scale the mark keeps its own size unless it is larger than the base.
    f.optional("scale_percent", &WatermarkConfig::scale_percent);
}

// The number ranges are checked before the disk is touched. Opacity 0 is valid and draws nothing,
// whereas scale 0 is refused.
Status validate_watermark(const WatermarkConfig& c) {
    if (c.opacity > 100) return Error(fmt::format("Watermark opacity must be 0-100, got: {}", c.opacity));
    if (c.scale_percent && (*c.scale_percent == 0 || *c.scale_percent > 100))
        return Error(fmt::format("Watermark scale must be 1-100%, got: {}", *c.scale_percent));
    std::error_code ec;
    const auto st = fs::status(c.image_path, ec);
    // The error_code form of status does not throw, so a path that cannot be examined is reported
    // as not found.
    if (ec || !fs::exists(st)) return Error(fmt::format("Watermark image not found: {}", c.image_path));
    if (!fs::is_regular_file(st)) return Error(fmt::format("Watermark path is not a file: {}", c.image_path));
    if (auto checked = check_regular_file(c.image_path, kWatermarkFileCap); !checked)
        return std::move(checked).error().context(fmt::format("Failed to load watermark: {}", c.image_path));
    return {};
}

Status apply_watermark(Image& base, const WatermarkConfig& c) {
    TWK_EVENT(Debug, kTarget, "Applying watermark from: {}", c.image_path);
    if (auto st = validate_watermark(c); !st.ok())
        return std::move(st).error().context("Watermark configuration validation failed");

    auto loaded = img::decode_file(c.image_path);
    if (!loaded.ok())
        return std::move(loaded).error().context(fmt::format("Failed to load watermark: {}", c.image_path));
    Image mark = std::move(loaded).value();
    // From here mw and mh hold the size the mark is meant to have, which can run ahead of its
    // actual pixels until the shrink step.
    uint32_t mw = img::width_of(mark), mh = img::height_of(mark);
    TWK_EVENT(Debug, kTarget, "Loaded watermark: {}x{}", mw, mh);

    const uint32_t bw = img::width_of(base), bh = img::height_of(base);
    // A tall, thin mark scaled to the base's width can come out far larger than anything
    // that can be made (and is then fitted into the base anyway): such a mark is resampled
    // once, straight to its fitted size, instead of through the oversized intermediate.
    bool scaled_in_sizes_only = false;
    if (c.scale_percent) {
        const uint64_t p = *c.scale_percent;
        // A product below 100 would divide down to width 0, as with a base 40 wide at 2 percent.
        if (uint64_t(bw) * p < 100)
            return Error("Calculated watermark width is 0").context("Failed to scale watermark");
        const uint32_t W = uint32_t(uint64_t(bw) * p / 100);
        // The height follows the mark's own proportions: on a base 1000 wide, a 200x100 mark at 30
        // percent gets W = 300 and H = 150.
        const float hf = float(W) * (float(mh) / float(mw));
        // Capped before the cast, because converting a float beyond the 32-bit range is undefined.
        const uint32_t H = hf >= 4294967295.0f ? 4294967295u : uint32_t(hf);
        if (H == 0) return Error("Calculated watermark height is 0").context("Failed to scale watermark");
        // These sizes become mw and mh, and the blend uses mw as the row length of the mark's
        // pixels, so fit_size must agree with what resize_fit produces.
        const auto [sw, sh] = img::fit_size(mw, mh, W, H);
        if (img::check_resize_size(sw, sh, img::bytes_per_pixel(mark)).ok() || (sw <= bw && sh <= bh)) {
            try {
                mark = img::resize_fit(mark, W, H);
            } catch (const vips::VError& e) {
                return Error(e.what()).context("Failed to scale watermark");
            }
        } else {
            // This branch means the planned size exceeds the base in at least one direction, so
            // the shrink step below surely runs and resizes the pixels.
            scaled_in_sizes_only = true;
        }
        mw = sw;
        mh = sh;
        TWK_EVENT(Debug, kTarget, "Scaled watermark to: {}x{}", mw, mh);
    }
    if (mw > bw || mh > bh) {
        TWK_EVENT(Warn, kTarget, "Watermark is larger than base image, auto-scaling to fit");
        // The target is 80 percent of the base, but only for a mark that exceeds it; one at 90
        // percent is left alone. A 1600x500 mark on a 1000x500 base gets s = min(800/1600,
        // 400/500) = 0.5, so 800x250.
        const uint32_t fw = uint32_t(uint64_t(bw) * 80 / 100), fh = uint32_t(uint64_t(bh) * 80 / 100);
        const float s = std::min(float(fw) / float(mw), float(fh) / float(mh));
        // A very thin mark would otherwise round down to a side of 0.
        const uint32_t nw = std::max<uint32_t>(1, uint32_t(float(mw) * s));
        const uint32_t nh = std::max<uint32_t>(1, uint32_t(s * float(mh)));
        std::tie(mw, mh) = img::fit_size(mw, mh, nw, nh);
        try {
            mark = scaled_in_sizes_only ? img::resize_exact(mark, mw, mh, img::Filter::Lanczos3)
                                        : img::resize_fit(mark, nw, nh);
        } catch (const vips::VError& e) {
            return Error(e.what()).context("Failed to scale watermark");
        }
    }

    // The corners keep a margin of a tenth of the base on each axis. A 200x100 mark at the bottom
    // right of a 1000x500 base lands at (700, 350). When mark and margin do not fit together, a
    // right or bottom position falls back to 0.
    const uint32_t mx = bw / 10, my = bh / 10;
    uint32_t x = 0, y = 0;
    switch (c.position) {
        case WatermarkAnchor::Center: x = sat_sub(bw, mw) / 2; y = sat_sub(bh, mh) / 2; break;
        case WatermarkAnchor::TopLeft: x = mx; y = my; break;
        case WatermarkAnchor::TopRight: x = sat_sub(bw, mw + mx); y = my; break;
        case WatermarkAnchor::BottomLeft: x = mx; y = sat_sub(bh, mh + my); break;
        case WatermarkAnchor::BottomRight: x = sat_sub(bw, mw + mx); y = sat_sub(bh, mh + my); break;
    }
    TWK_EVENT(Debug, kTarget, "Positioning watermark at: ({}, {})", x, y);

    // The part of the base under the mark (the mark is clipped at the right and bottom).
    const uint32_t rw = x < bw ? std::min(mw, bw - x) : 0;
    const uint32_t rh = y < bh ? std::min(mh, bh - y) : 0;
    if (rw > 0 && rh > 0 && c.opacity > 0) {
        const std::vector<uint8_t> mpx = img::to_rgba8(mark);
        const Image region = img::crop(base, x, y, rw, rh);
        std::vector<uint8_t> rpx = img::to_rgba8(region);
        std::vector<uint8_t> mask(size_t(rw) * rh, 0);
        bool any = false;
        const float op = float(c.opacity) / 100.0f;
        for (uint32_t j = 0; j < rh; ++j) {
            for (uint32_t i = 0; i < rw; ++i) {
                // Mark rows are mw pixels long and region rows rw, so the two offsets differ once
                // the mark is clipped.
                const uint8_t* m = &mpx[(size_t(j) * mw + i) * 4];
                const float a = (float(m[3]) / 255.0f) * op;
                // Nearly invisible pixels are skipped and keep the base's exact samples. At
                // opacity 50, an alpha of 4 gives about 0.008 and is skipped, while 6 gives about
                // 0.012 and is blended.
                if (a < 0.01f) continue;
                uint8_t* b = &rpx[(size_t(j) * rw + i) * 4];
                for (int k = 0; k < 3; ++k) {
                    float v = float(m[k]) * a + float(b[k]) * (1.0f - a);
                    b[k] = uint8_t(std::clamp(v, 0.0f, 255.0f));
                }
                // A blended pixel becomes fully opaque, even where the base was transparent.
                b[3] = 255;
                mask[size_t(j) * rw + i] = 255;
                any = true;
            }
        }
        // If no pixel was blended, the base is not rebuilt at all.
        if (any) {
            const PixelLayout l = img::layout_of(base);
            // Blended pixels go back in the base's layout; the others keep their exact samples.
            const Image blended = img::convert_layout(img::from_rgba8(rpx.data(), rw, rh), l);
            const Image sel = img::from_raw(mask.data(), rw, rh, PixelLayout::L8);
            // Takes the blended pixel where the mask is 255 and the original region pixel
            // elsewhere, so a 16-bit base loses precision only under the visible mark.
            const Image merged = img::convert_layout(sel.ifthenelse(blended, region), l);
            // The region was clipped to the base, so the insert stays within its bounds.
            base = img::convert_layout(base.insert(merged, int(x), int(y)), l);
        }
    }
    TWK_EVENT(Debug, kTarget, "Watermark applied successfully");
    return {};
}

}  // namespace tarnwick
