#pragma once
// Conversions outside the progress batch: one image into one format (optionally through the
// AI steps first), and the plain parallel batch without AI steps, events or cancellation.

#include <optional>
#include <string>
#include <vector>

#include "tarnwick/base/error.hpp"
#include "tarnwick/convert/pipeline.hpp"
#include "tarnwick/record/fwd.hpp"

#include "commands/commands_batch.hpp"
#include "state.hpp"

namespace tarnwick::desktop {

class CommandTable;
void register_convert_commands(CommandTable& table);

// One image into one format: the arguments of convert_single_image, which fits the image within
// the maximum size only (its description has no target size).
struct SingleConversion {
    std::string input_path;
    std::string output_path;
    std::string format;
    uint8_t quality = kDefaultQuality;
    std::optional<uint32_t> max_width, max_height;
    std::optional<uint32_t> target_width, target_height;  // the AI form only
    bool preserve_exif = false;
    bool auto_rotate = false;
    std::optional<TransparencyMode> transparency_mode;
    std::optional<WatermarkConfig> watermark;
    std::optional<UIThumbnailConfig> thumbnail;
};
void tarnwick_describe(rec::Fields<SingleConversion>& f);

// The arguments of convert_single_image_with_ai: a single conversion with a target size, and
// the AI steps run before it.
struct AiConversion : SingleConversion {
    AIConfig ai;
};
void tarnwick_describe(rec::Fields<AiConversion>& f);

// Errors "Invalid format: {}", "Conversion error: {}", "Task join error: {}". A thumbnail
// that fails leaves the answer unchanged.
Result<ConversionResult> convert_single_image(const AppState& state, const SingleConversion& request);

// Errors "Input file not found: {}", "Invalid format: {}", "AI conversion error: {}",
// "Task error: {}".
Result<ConversionResult> convert_single_image_with_ai(const AppState& state, const AiConversion& request);

// The pipeline request of one plain batch item. Errors "Unsupported format: {}",
// "At least one target format must be specified".
Result<ConversionConfig> build_pipeline_job(const BatchItem& item);

// Errors "Lock error: {}", the item errors above, "Batch task error: {}".
Result<BatchResult> convert_batch_images(const AppState& state, const std::vector<BatchItem>& items);

}  // namespace tarnwick::desktop
