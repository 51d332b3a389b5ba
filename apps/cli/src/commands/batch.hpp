#pragma once
// The `batch` subcommand: every image of a folder converted to one format, several files at a
// time, with an optional object filter before and a thumbnails pass after, a progress bar,
// Ctrl+C that lets running files finish, and result and performance reports.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/base/error.hpp"
#include "tarnwick/convert/defaults.hpp"
#include "tarnwick/convert/process_file.hpp"
#include "tarnwick/convert/transparency.hpp"
#include "tarnwick/record/fwd.hpp"

namespace tarnwick::cli {

// One batch run; also the record the `batch` command line fills (every member but the
// transparency mode is an option).
struct BatchArgs {
    std::filesystem::path input;
    std::optional<std::filesystem::path> output;  // settled before the run
    std::optional<std::filesystem::path> config;
    std::optional<std::string> format;
    std::uint8_t quality = kDefaultQuality;
    bool recursive = false;
    std::optional<std::string> pattern;
    bool progress = false;
    std::optional<std::uint64_t> threads;
    bool filter_by_objects = false;
    std::vector<std::string> object_classes;
    bool generate_thumbnails = false;
    std::uint32_t thumbnail_max_width = kDefaultBatchThumbnailSize;
    std::uint32_t thumbnail_max_height = kDefaultBatchThumbnailSize;
    bool ai_upscale = false;
    std::uint8_t ai_upscale_factor = kDefaultUpscaleFactor;
    std::string ai_background_effect = "none";
    float ai_blur_strength = kDefaultBackgroundBlurStrength;
    bool ai_smart_crop = false;
    bool ai_privacy_blur = false;
    float ai_privacy_blur_strength = kDefaultPrivacyBlurStrength;
    std::optional<float> ai_face_confidence;
    std::optional<float> ai_background_removal_threshold;
    std::optional<std::uint32_t> max_width;
    std::optional<std::uint32_t> max_height;
    std::optional<std::uint32_t> target_width;
    std::optional<std::uint32_t> target_height;
    bool preserve_exif = false;
    std::optional<TransparencyMode> transparency_mode;
};
// The `batch` command line: every member but the transparency mode.
void tarnwick_describe(rec::Fields<BatchArgs>& f);

// What a batch configuration file gives the conversion.
struct BatchFileSettings {
    std::string target_format;
    std::uint8_t quality = kDefaultQuality;
    std::optional<std::uint32_t> max_width;
    std::optional<std::uint32_t> max_height;
    std::optional<std::uint32_t> target_width;
    std::optional<std::uint32_t> target_height;
    bool preserve_exif = false;
    bool auto_rotate = true;
    std::optional<TransparencyMode> transparency_mode;
};

// Reads a batch configuration file (the reader is chosen by the file's extension).
Result<BatchFileSettings> read_batch_config_file(const std::filesystem::path& path);

// `file_request`, when given, is what every file asks for (a saved job's settings) in place of
// the conversion and AI options of `args`; each file's paths and format are filled in.
Status run_batch_command(const BatchArgs& args, bool quiet, const ProcessFileRequest* file_request = nullptr);

}  // namespace tarnwick::cli
