#pragma once
// The conversion pipeline: one input image in, one output file per requested format out
// (or, in icon mode, one icon file per size).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "tarnwick/base/cancel.hpp"
#include "tarnwick/base/error.hpp"
#include "tarnwick/base/progress.hpp"
#include "tarnwick/image/exif_handler.hpp"
#include "tarnwick/image/formats.hpp"
#include "tarnwick/convert/icon.hpp"
#include "tarnwick/image/image_ops.hpp"
#include "tarnwick/convert/transparency.hpp"
#include "tarnwick/convert/watermark.hpp"
#include "tarnwick/record/fwd.hpp"

namespace tarnwick {

struct ConversionConfig {
    std::filesystem::path input_path;
    // Base path of the outputs: each output is this path with the format's extension.
    std::filesystem::path output_path;
    std::vector<OutputFormat> target_formats;
    uint8_t quality = kDefaultQuality;
    std::optional<uint32_t> max_width;
    std::optional<uint32_t> max_height;
    std::optional<uint32_t> target_width;
    std::optional<uint32_t> target_height;
    TransparencyMode transparency_mode = TransparencyMode::no_changes();
    std::optional<WatermarkConfig> watermark;
    bool preserve_exif = false;
    bool auto_rotate = false;
    bool icon_mode = false;
    std::vector<uint32_t> icon_sizes;
    IconTransparency icon_transparency = IconTransparency::Preserve;
};

struct ConversionResult {
    std::filesystem::path input_path;
    std::vector<std::filesystem::path> output_paths;
    std::pair<uint32_t, uint32_t> original_dimensions{0, 0};
    std::pair<uint32_t, uint32_t> final_dimensions{0, 0};
    bool success = true;
};
// {"input_path", "output_paths", "original_dimensions": [w, h], "final_dimensions", "success"}
void tarnwick_describe(rec::Fields<ConversionResult>& f);

// Stops with the error "Cancelled" at its checkpoints once `cancel` is requested. Progress
// counts the output files written (an icon set is one step).
Result<ConversionResult> convert_image(const ConversionConfig& config, const CancelToken* cancel,
                                       const ProgressSink& progress = {});
Result<ConversionResult> convert_image_no_cancel(const ConversionConfig& config);
// The same for pixels already in memory and upright (what AI steps made of the input file):
// the size rules, watermark, encoders and writes of convert_image, with `config.input_path`
// naming the source in checks, messages and the EXIF copy (`preserve_exif` carries the
// file's block over without its Orientation, as convert_image does). `original_dimensions`
// is the size of these pixels; `config.auto_rotate` and `config.icon_mode` do not apply.
Result<ConversionResult> convert_decoded_image(const ConversionConfig& config, img::Image upright,
                                               const CancelToken* cancel, const ProgressSink& progress = {});
Status validate_conversion_config(const ConversionConfig& config);

// Decodes a file with the decoder its extension selects; errors "File not found: {}",
// "Could not decode image at: {}" (over the decoder's error), "Invalid image dimensions: {}x{}".
Result<img::Image> load_image(const std::filesystem::path& path);

// `output_path` with its extension replaced by (or extended with) the format's extension.
std::filesystem::path output_path_for(const std::filesystem::path& output_path, OutputFormat format);

// The files convert_image writes for `config`, in order: one per target format, or one per
// icon size in icon mode.
std::vector<std::filesystem::path> planned_output_paths(const ConversionConfig& config);

// Refuses an output that is the input file itself (the same file, whatever the spelling)
// when the output was not named exactly so: an extension rewritten to the input's
// (multi.tif -> multi.tiff, anim.GIF -> anim.gif) or set by the format would otherwise replace
// the input the user meant to keep. `named` is the output path as the user gave it.
Status check_output_is_not_input(const std::filesystem::path& input, const std::filesystem::path& written,
                                 const std::filesystem::path& named);

// The libvips worker threads each conversion may use (0: img::default_worker_threads()).
// Batch callers that run items in parallel set it low so that threads do not multiply.
void set_image_concurrency(int threads);

}  // namespace tarnwick
