#pragma once
// The conversion step of one batch file, kept apart from the AI steps' headers.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "tarnwick/base/error.hpp"
#include "tarnwick/convert/transparency.hpp"
#include "tarnwick/convert/watermark.hpp"
#include "tarnwick/image/formats.hpp"

namespace tarnwick::cli {

struct BatchConversion {
    std::filesystem::path input;
    std::filesystem::path output;  // extension replaced by the format's
    ImageFormat format = ImageFormat::WebP;
    std::uint8_t quality = kDefaultQuality;
    std::optional<std::uint32_t> max_width, max_height, target_width, target_height;
    TransparencyMode transparency_mode = TransparencyMode::preserve();
    bool preserve_exif = false;
    bool auto_rotate = true;
    std::optional<WatermarkConfig> watermark;
};

// One output in one format; the output is written whole or not at all.
Status convert_batch_file(const BatchConversion& c);

// Image threads per conversion (0: the library's default).
void set_batch_image_concurrency(int threads);

}  // namespace tarnwick::cli
