#pragma once
// Stamps an image file (a logo) onto an image: scaled, anchored with a margin, blended.

#include <cstdint>
#include <optional>
#include <string>

#include "tarnwick/base/enum_table.hpp"
#include "tarnwick/base/error.hpp"
#include "tarnwick/image/image_ops.hpp"
#include "tarnwick/record/fwd.hpp"

namespace tarnwick {

enum class WatermarkAnchor { Center, TopLeft, TopRight, BottomLeft, BottomRight };
inline constexpr auto kWatermarkAnchorTable = make_enum_table<WatermarkAnchor>(
    "WatermarkAnchor", {{WatermarkAnchor::Center, "center"},
                        {WatermarkAnchor::TopLeft, "top-left"},
                        {WatermarkAnchor::TopRight, "top-right"},
                        {WatermarkAnchor::BottomLeft, "bottom-left"},
                        {WatermarkAnchor::BottomRight, "bottom-right"}});
constexpr const auto& tarnwick_enum(WatermarkAnchor) { return kWatermarkAnchorTable; }

struct WatermarkConfig {
    std::string image_path;
    WatermarkAnchor position = WatermarkAnchor::BottomRight;
    uint8_t opacity = 100;                // percent, 0..100
    std::optional<uint8_t> scale_percent;  // 1..100 of the base width; none: own size

    bool operator==(const WatermarkConfig&) const = default;
};
// {"image_path": .., "position": .., "opacity": .., "scale_percent": ..|null}
void tarnwick_describe(rec::Fields<WatermarkConfig>& f);

Status validate_watermark(const WatermarkConfig& config);
// Modifies `base` in place on success; on failure `base` is untouched.
Status apply_watermark(img::Image& base, const WatermarkConfig& config);

}  // namespace tarnwick
