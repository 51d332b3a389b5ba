#pragma once
// Stamps an image file (a logo) onto an image: scaled, anchored with a margin, blended.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The watermark a command asks for when it is given only the mark's image: in the
// bottom-right corner, fully opaque, a tenth of the base width.
inline constexpr WatermarkAnchor kDefaultWatermarkAnchor = WatermarkAnchor::BottomRight;
inline constexpr std::string_view kDefaultWatermarkPosition = enum_name(kDefaultWatermarkAnchor);
inline constexpr uint8_t kDefaultWatermarkOpacity = 100;
inline constexpr uint8_t kDefaultWatermarkScale = 10;
// The watermark that new settings and a new job start with: lighter and larger.
inline constexpr uint8_t kPresetWatermarkOpacity = 80;
inline constexpr uint8_t kPresetWatermarkScale = 20;

struct WatermarkConfig {
    std::string image_path;
    WatermarkAnchor position = kDefaultWatermarkAnchor;
    uint8_t opacity = kDefaultWatermarkOpacity;  // percent, 0..100
    std::optional<uint8_t> scale_percent;  // 1..100 of the base width; none: own size

    bool operator==(const WatermarkConfig&) const = default;
};
// {"image_path": .., "position": .., "opacity": .., "scale_percent": ..|null}
void tarnwick_describe(rec::Fields<WatermarkConfig>& f);

Status validate_watermark(const WatermarkConfig& config);
// Modifies `base` in place on success; on failure `base` is untouched.
Status apply_watermark(img::Image& base, const WatermarkConfig& config);

}  // namespace tarnwick
