#pragma once
// Pieces of the orientation step that the pipeline uses apart: it decides the orientation
// before decoding (to resize first and turn the smaller image), then turns the pixels.

#include <cstdint>
#include <filesystem>

#include "tarnwick/image/image_ops.hpp"

namespace tarnwick::detail {

// The orientation step's reading and its events for an image of w x h; returns 1..8
// (1 when there is nothing to apply).
uint32_t plan_exif_orientation(const std::filesystem::path& input_path, uint32_t w, uint32_t h);
// The transform of an orientation, without events.
img::Image orient_pixels(const img::Image& image, uint32_t orientation);

}  // namespace tarnwick::detail
