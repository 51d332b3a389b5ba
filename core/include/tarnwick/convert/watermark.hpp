#pragma once
// Stamps an image file (a logo) onto an image: scaled, anchored with a margin, blended.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "tarnwick/base/error.hpp"
#include "tarnwick/image/image_ops.hpp"

namespace tarnwick {

enum class WatermarkAnchor { Center, TopLeft, TopRight, BottomLeft, BottomRight };

// "center", "top-left", "top-right", "bottom-left", "bottom-right".
std::string_view watermark_anchor_name(WatermarkAnchor anchor);
std::optional<WatermarkAnchor> parse_watermark_anchor(std::string_view name);  // exact match

struct WatermarkConfig {
    std::string image_path;
    WatermarkAnchor position = WatermarkAnchor::BottomRight;
    uint8_t opacity = 100;                // percent, 0..100
    std::optional<uint8_t> scale_percent;  // 1..100 of the base width; none: own size

    bool operator==(const WatermarkConfig&) const = default;
};

Status validate_watermark(const WatermarkConfig& config);
// Modifies `base` in place on success; on failure `base` is untouched.
Status apply_watermark(img::Image& base, const WatermarkConfig& config);

nlohmann::ordered_json to_json(const WatermarkConfig& config);
Result<WatermarkConfig> watermark_config_from_json(const nlohmann::json& value);
Result<WatermarkAnchor> watermark_anchor_from_json(const nlohmann::json& value);

}  // namespace tarnwick
