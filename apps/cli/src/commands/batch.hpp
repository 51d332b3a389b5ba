#pragma once
// The `batch` subcommand: every image of a folder converted to one format, several files at a
// time, with an optional object filter before and a thumbnails pass after, a progress bar,
// Ctrl+C that lets running files finish, and result and performance reports.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/ai/ai_pipeline.hpp"
#include "tarnwick/base/error.hpp"
#include "tarnwick/convert/defaults.hpp"
#include "tarnwick/convert/transparency.hpp"
#include "tarnwick/image/formats.hpp"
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

// "jpg"/"jpeg", "png", "tif"/"tiff", "webp", "bmp", "gif", "ico" in any case;
// else "Unsupported format: {}" with the text as given.
Result<ImageFormat> parse_target_format(std::string_view text);

// Reads a batch configuration file (the reader is chosen by the file's extension).
Result<BatchFileSettings> read_batch_config_file(const std::filesystem::path& path);

Status run_batch_command(const BatchArgs& args, bool quiet);

// Output path of one input: the output folder joined with the input's path below the input
// folder, the last extension replaced by the format's. Errors: "Failed to calculate relative
// path" for a file outside the input folder.
Result<std::filesystem::path> batch_output_path(const std::filesystem::path& input_dir,
                                                const std::filesystem::path& output_dir,
                                                const std::filesystem::path& file, ImageFormat format);

// The output of every file, worked out before anything is written, so that a run over the
// same folder gives the same names every time whatever the files' outcomes.
struct BatchOutputPlan {
    std::vector<std::filesystem::path> outputs;
    // A file whose output would be its own input (or that lies outside the input folder) is
    // refused with this error instead of converted.
    std::vector<std::optional<Error>> refused;
    // A file whose natural output name was the output of an earlier file of the list (a.png
    // and a.gif to webp), or a file of the list itself, and that was given the next free
    // "_2", "_3" name instead.
    struct Renamed {
        std::size_t index;                // the renamed file
        std::filesystem::path natural;    // the name it would have had
        std::optional<std::size_t> owner; // the file whose output that name is, when it is one
    };
    std::vector<Renamed> renamed;
};
BatchOutputPlan plan_batch_outputs(const std::filesystem::path& input_dir, const std::filesystem::path& output_dir,
                                   const std::vector<std::filesystem::path>& files, ImageFormat format);
// The line that tells the user where a renamed file went.
std::string renamed_output_line(const BatchOutputPlan& plan, const BatchOutputPlan::Renamed& renamed,
                                const std::vector<std::filesystem::path>& files);

// Files made beside the outputs (a job's thumbnails): each output's path below `output_dir`
// moved under `root`, given a free name by the rule the outputs follow. A name is taken by
// another file's output, by a file of the list, and by an earlier or another file's natural
// derived name; a file's own output is not in the way (a root equal to the output folder
// gives the output's own name, which the output then replaces). Refused files get none.
struct DerivedOutputPlan {
    std::vector<std::filesystem::path> outputs;
    struct Renamed {
        std::size_t index;
        std::filesystem::path natural;
        enum class Owner { Output, Input, Derived } kind;
        std::size_t owner;  // the file whose output, input or derived file the name is
    };
    std::vector<Renamed> renamed;
};
DerivedOutputPlan plan_derived_outputs(const BatchOutputPlan& plan, const std::vector<std::filesystem::path>& files,
                                       const std::filesystem::path& output_dir, const std::filesystem::path& root);
// The line that tells the user where a renamed thumbnail went.
std::string renamed_thumbnail_line(const DerivedOutputPlan& thumbs,
                                   const DerivedOutputPlan::Renamed& renamed,
                                   const std::vector<std::filesystem::path>& files);

// Class names compared by ASCII case folding, whole names only.
bool class_name_matches(std::string_view detected, std::string_view wanted);
// "{class} ({percent:.0}%)" of every detection whose class is wanted, in detection order.
std::vector<std::string> format_detections(const std::vector<Detection>& detections,
                                           const std::vector<std::string>& wanted);

}  // namespace tarnwick::cli
