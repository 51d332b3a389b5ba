#pragma once
// The output size of a conversion, worked out from the stored size, the orientation and the
// size options alone: no pixels are touched, so every rule can be checked from a table.

#include <cstdint>
#include <optional>

#include "tarnwick/base/error.hpp"
#include "tarnwick/convert/pipeline.hpp"

namespace tarnwick::detail {

// One resize rule that applied: the size before it, the box it asked for, the size after.
struct SizeStep {
    uint32_t from_w = 0, from_h = 0;
    uint32_t box_w = 0, box_h = 0;
    uint32_t to_w = 0, to_h = 0;
};

struct SizePlan {
    uint32_t stored_w = 0, stored_h = 0;  // as decoded
    uint32_t orientation = 1;             // 1..8; 5..8 swap the sides
    std::optional<SizeStep> target;       // target_width / target_height
    std::optional<SizeStep> limit;        // max_width / max_height
    uint32_t width = 0, height = 0;       // the upright output
    // The resize runs in the stored orientation, before the (smaller) result is turned;
    // `shrink` is the shrink-on-load factor the decoder may use for it.
    uint32_t resize_w = 0, resize_h = 0;
    int shrink = 1;
    bool resizes() const { return resize_w != stored_w || resize_h != stored_h; }
};

// Errors: "Calculated invalid target dimensions: WxH" and a size beyond the decode limit,
// both under "Resize operation failed".
Result<SizePlan> plan_size(const ConversionConfig& config, uint32_t stored_w, uint32_t stored_h,
                           uint32_t orientation, uint64_t bytes_per_pixel);
// The plan's events, in the order the rules applied.
void log_size_plan(const SizePlan& plan);

}  // namespace tarnwick::detail
