#pragma once
// Pieces of the orientation step that the pipeline uses apart: it decides the orientation
// before decoding (to resize first and turn the smaller image), then turns the pixels.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "tarnwick/base/cancel.hpp"
#include "tarnwick/image/image_ops.hpp"

namespace tarnwick::detail {

// The orientation step's reading and its events for an image of w x h; returns 1..8
// (1 when there is nothing to apply).
uint32_t plan_exif_orientation(const std::filesystem::path& input_path, uint32_t w, uint32_t h);
// The same from the file's bytes already in memory (the path only names it in events).
uint32_t plan_exif_orientation(const std::filesystem::path& input_path, const uint8_t* data, size_t size, uint32_t w,
                               uint32_t h);
// The orientation an image file's bytes record (1..8), with the reading's events; none
// when there is no EXIF block, no usable Orientation field or a value outside 1..8.
std::optional<uint32_t> exif_orientation_in(const uint8_t* data, size_t size, const std::filesystem::path& path);
// The transform of an orientation (1 to 8; others leave the image as it is), without
// events: the flips and rotations it stands for, in one pass into a new image in memory.
// Once `cancel` is raised the rows not yet turned are left undone: a caller that sees the
// token raised discards the result.
img::Image orient_pixels(const img::Image& image, uint32_t orientation, const CancelToken* cancel = nullptr);

}  // namespace tarnwick::detail
