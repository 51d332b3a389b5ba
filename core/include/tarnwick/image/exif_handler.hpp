#pragma once
// EXIF services of a conversion: turning the decoded image upright from its Orientation
// tag, and carrying the input's EXIF block over into a JPEG output.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "tarnwick/base/error.hpp"
#include "tarnwick/image/formats.hpp"
#include "tarnwick/image/image_ops.hpp"

namespace tarnwick {

// "Normal (no rotation)", "Mirrored horizontally", ... for 1..8; empty otherwise.
std::string_view orientation_description(uint32_t orientation);

// The Orientation (tag 274) of the primary image, when it holds 1..8.
Result<std::optional<uint32_t>> read_exif_orientation(const std::filesystem::path& path);
// Whether a regular file holds an EXIF block that can be parsed (JPEG, TIFF, PNG, WebP and
// HEIF containers); any problem on the way answers false.
bool has_exif_block(const std::filesystem::path& path);
// Applies the transform of an orientation 1..8 (1: unchanged).
img::Image apply_orientation(const img::Image& image, uint32_t orientation);
// Reads the file's orientation and applies it; never fails (problems become events).
img::Image apply_exif_orientation(const std::filesystem::path& input_path, const img::Image& image);

// Copies the input's EXIF block (without Orientation) into a written JPEG output; never
// fails the caller: problems become warning events. Other formats: nothing copied.
void copy_exif_metadata(const std::filesystem::path& input_path,
                        const std::filesystem::path& output_path, OutputFormat format);

// The JPEG rewrite itself, for callers that want its error: the whole error chain on failure.
Status inject_exif_into_jpeg(const std::filesystem::path& input_path,
                             const std::filesystem::path& output_path);

}  // namespace tarnwick
