#pragma once
// Encoding an image into a file format: one dispatch from the output format (or a file name's
// extension) to the encoders of image_ops.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "tarnwick/base/error.hpp"
#include "tarnwick/image/formats.hpp"
#include "tarnwick/image/image_ops.hpp"

namespace tarnwick::img {

struct EncodeOptions {
    uint8_t quality = 80;        // JPEG, and lossy WebP
    bool webp_lossless = false;  // WebP without loss (metadata stripped)
};

// The encoded bytes of `image` in `format`. The image must be in one of the core's layouts
// (see normalize); encoder faults come back as errors.
Result<std::vector<uint8_t>> encode_as(const Image& image, OutputFormat format, const EncodeOptions& options);

// The same after bringing any image (the result of another step) into a core layout.
Result<std::vector<uint8_t>> encode_any(const Image& image, OutputFormat format, const EncodeOptions& options);

// The written format named by the extension of `path` (letter case ignored): "The image format
// could not be determined from the path {}" without one, "The file extension .{} was not
// recognized as an image format" for another.
Result<OutputFormat> output_format_of_path(const std::filesystem::path& path);

// encode_any in the format that the extension of `path` names.
Result<std::vector<uint8_t>> encode_for_path(const Image& image, const std::filesystem::path& path,
                                             const EncodeOptions& options);

}  // namespace tarnwick::img
