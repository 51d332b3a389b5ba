#pragma once
// The thumbnail subcommand: its parsed record, its body and the services it calls
// (focus classes, smart-crop detection, watermark, saving).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/ai/ai_pipeline.hpp"
#include "tarnwick/base/error.hpp"
#include "tarnwick/image/image_ops.hpp"
#include "tarnwick/convert/thumbnail.hpp"

namespace tarnwick::cli {

struct ThumbnailCommand {
    std::filesystem::path input;
    std::filesystem::path output;
    std::optional<std::uint32_t> size;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::string> crop;
    std::optional<std::string> format;
    std::optional<std::uint8_t> quality;
    std::optional<std::filesystem::path> watermark;
    std::string wm_position = "bottom-right";
    std::uint8_t wm_opacity = 100;
    std::uint8_t wm_scale = 10;
    std::optional<std::string> fill_color;
    bool ai_preprocess = false;
    std::optional<std::uint8_t> ai_upscale;
    std::optional<bool> detect_objects;
    std::optional<std::string> focus_on;
    std::optional<float> confidence;
    std::optional<bool> require_focus;
    bool verbose = false;
};

Status run_thumbnail(const ThumbnailCommand& command);

// "scale", "center", "smart", "face", "fill" and "pad", in any letter case.
Result<CropMode> parse_crop_mode(const std::string& text);
// "RRGGBB" after any number of leading "#".
Result<Rgb8> parse_fill_color(const std::string& text);
Result<img::Image> apply_ai_preprocessing(img::Image image, const ThumbnailCommand& command);

// Focus names: split at commas, trimmed, lower-cased; empty names are kept.
std::vector<std::string> parse_focus_classes(const std::string& text);
bool class_matches_focus(const std::string& class_name, const std::vector<std::string>& names);
std::vector<Detection> retain_focus_matches(std::vector<Detection> detections,
                                            const std::vector<std::string>& names);

Result<std::vector<Detection>> smart_crop_detect(const img::Image& image,
                                                 const std::optional<std::string>& focus,
                                                 float confidence, bool require_focus);
Result<img::Image> apply_thumbnail_watermark(img::Image image, const std::string& position,
                                             std::uint8_t opacity, std::uint8_t scale,
                                             const std::filesystem::path& watermark_path);
Status save_output_image(const std::filesystem::path& output, const img::Image& image,
                         const std::string& format, std::uint8_t quality);

// Writes diagnostic events (DEBUG and above, every target) to standard output, one line each.
void install_event_printer();

}  // namespace tarnwick::cli
