#pragma once
// Checks of settings before any image is touched: a set of output settings against one
// format's capabilities, and an AI pipeline described as stages with time estimates.

#include <optional>
#include <string>
#include <vector>

#include "tarnwick/base/error.hpp"
#include "tarnwick/convert/transparency.hpp"
#include "tarnwick/convert/watermark.hpp"
#include "tarnwick/image/formats.hpp"

#include "records/argument_records.hpp"
#include "records/result_records.hpp"

namespace tarnwick::desktop {

class CommandTable;
void register_validation_commands(CommandTable& table);

struct ConversionSettingsCheck {
    std::string format;
    uint8_t quality = kDefaultQuality;
    std::optional<uint32_t> max_width, max_height;
    std::optional<TransparencyMode> transparency_mode;
    bool has_watermark = false;
    bool preserve_exif = false;
};
// Errors "Unknown format: {}", "No capabilities found for format: {}".
Result<ValidationResult> validate_conversion_settings(const ConversionSettingsCheck& check);

// Which models the pipeline may count on.
struct PipelineModels {
    bool yolox_s = false;
    bool modnet = false;
    bool u2net = false;
};
// What the two pipeline commands assume: the U2-Net segmentation model only.
inline constexpr PipelineModels kPipelineModels{false, false, true};

std::vector<PipelineStage> build_pipeline_stages(const PipelineConfig& config, const PipelineModels& models);
PipelineValidation check_pipeline_config(const PipelineConfig& config, const PipelineModels& models);

}  // namespace tarnwick::desktop
