#pragma once
// The command-line program's configuration records: the batch configuration file of `batch`
// and the jobs file of `job`, each readable from YAML, JSON or TOML text.
//
// Every record is one description; its readers in the three formats follow from it and from
// the format's source (what a format allows, such as YAML's plain scalars or TOML's array
// forms, belongs to the source, not to a record). A reader takes the whole text and returns
// the complete record, every key the text leaves out set to its default or to absent, or one
// error whose message carries the reader's position.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/base/error.hpp"
#include "tarnwick/convert/transparency.hpp"
#include "tarnwick/convert/watermark.hpp"
#include "tarnwick/record/record.hpp"

namespace tarnwick::cli::config {

// The settings of one `batch` run.
struct BatchConfig {
    std::string target_format;
    uint8_t quality = 0;
    std::optional<uint32_t> max_width;
    std::optional<uint32_t> max_height;
    std::optional<uint32_t> target_width;
    std::optional<uint32_t> target_height;
    bool preserve_exif = false;
    bool auto_rotate = true;
    std::optional<TransparencyMode> transparency_mode;

    bool operator==(const BatchConfig&) const = default;
};

// Which files of a job's input folder the job takes; sizes in KB of 1,024 bytes.
struct JobFiltersConfig {
    std::vector<std::string> extensions;
    bool include_subdirectories = false;
    std::optional<uint64_t> min_file_size_kb;
    std::optional<uint64_t> max_file_size_kb;

    bool operator==(const JobFiltersConfig&) const = default;
};

struct AIUpscaleConfig {
    uint32_t scale = 0;

    bool operator==(const AIUpscaleConfig&) const = default;
};

struct AIBlurConfig {
    float strength = 20.0f;

    bool operator==(const AIBlurConfig&) const = default;
};

// The AI steps run on each file before its conversion: upscale, background blur, removal.
struct AIOperationsConfig {
    std::optional<AIUpscaleConfig> upscale;
    std::optional<AIBlurConfig> blur_background;
    bool remove_background = false;

    bool operator==(const AIOperationsConfig&) const = default;
};

struct SmartThumbnailConfig {
    bool enabled = false;
    std::vector<std::string> target_classes;
    float min_confidence = 0.5f;
    bool require_detection = false;
    bool focus_on_object = false;

    bool operator==(const SmartThumbnailConfig&) const = default;
};

struct ThumbnailConfig {
    bool enabled = false;
    std::optional<uint32_t> width;
    std::optional<uint32_t> height;
    std::string crop_mode;      // the settings file's default crop mode when left out
    std::string output_suffix;  // "_thumbnails" when left out
    std::optional<SmartThumbnailConfig> smart;

    bool operator==(const ThumbnailConfig&) const = default;
};

// The jobs file's watermark: `scale` in percent, where the core watermark has
// `scale_percent`; the job turns it into the core record before each conversion.
struct WatermarkConfig {
    std::string image_path;
    std::string position;  // the settings file's default position when left out
    uint8_t opacity = kDefaultWatermarkOpacity;
    uint8_t scale = kDefaultWatermarkScale;

    bool operator==(const WatermarkConfig&) const = default;
};

// The conversion settings of one job.
struct JobSettingsConfig {
    std::string target_format;
    uint8_t quality = 0;
    std::optional<uint32_t> max_width;
    std::optional<uint32_t> max_height;
    std::optional<uint32_t> target_width;
    std::optional<uint32_t> target_height;
    bool preserve_exif = false;
    bool auto_rotate = true;
    std::optional<TransparencyMode> transparency_mode;
    std::optional<AIOperationsConfig> ai_operations;
    std::optional<ThumbnailConfig> thumbnail;
    std::optional<WatermarkConfig> watermark;

    bool operator==(const JobSettingsConfig&) const = default;
};

// The conversion keys shared by a batch configuration and a job's settings (and by
// `validate`'s narrower view of both), in the order of their array forms. A record without
// target sizes leaves those two keys out.
template <class C>
void describe_conversion_keys(rec::Fields<C>& f) {
    f.required("target_format", &C::target_format);
    f.required("quality", &C::quality);
    f.optional("max_width", &C::max_width);
    f.optional("max_height", &C::max_height);
    if constexpr (requires { &C::target_width; }) {
        // Defaulted rather than optional: a short array form may leave them out.
        f.defaulted("target_width", &C::target_width);
        f.defaulted("target_height", &C::target_height);
    }
    f.defaulted("preserve_exif", &C::preserve_exif);
    f.defaulted("auto_rotate", &C::auto_rotate);
    f.optional("transparency_mode", &C::transparency_mode);
}

void tarnwick_describe(rec::Fields<BatchConfig>& f);
void tarnwick_describe(rec::Fields<JobFiltersConfig>& f);
void tarnwick_describe(rec::Fields<AIUpscaleConfig>& f);
void tarnwick_describe(rec::Fields<AIBlurConfig>& f);
void tarnwick_describe(rec::Fields<AIOperationsConfig>& f);
void tarnwick_describe(rec::Fields<SmartThumbnailConfig>& f);
void tarnwick_describe(rec::Fields<ThumbnailConfig>& f);
void tarnwick_describe(rec::Fields<WatermarkConfig>& f);
void tarnwick_describe(rec::Fields<JobSettingsConfig>& f);

// One job of a jobs file; `validate` reads the same job over its own settings record.
template <class Settings>
struct BasicJobDefinition {
    std::string id;
    std::string name;
    std::optional<std::string> description;
    std::string input_directory;
    std::string output_directory;
    Settings settings;
    JobFiltersConfig filters;

    bool operator==(const BasicJobDefinition&) const = default;
};

template <class Settings>
void tarnwick_describe(rec::Fields<BasicJobDefinition<Settings>>& f) {
    using D = BasicJobDefinition<Settings>;
    f.name("JobDefinition");
    f.required("id", &D::id);
    f.required("name", &D::name);
    f.optional("description", &D::description);
    f.required("input_directory", &D::input_directory);
    f.required("output_directory", &D::output_directory);
    f.required("settings", &D::settings);
    f.required("filters", &D::filters);
}

template <class Settings>
struct BasicJobsConfig {
    std::vector<BasicJobDefinition<Settings>> jobs;

    bool operator==(const BasicJobsConfig&) const = default;
};

template <class Settings>
void tarnwick_describe(rec::Fields<BasicJobsConfig<Settings>>& f) {
    f.name("JobsConfig");
    f.required("jobs", &BasicJobsConfig<Settings>::jobs);
}

using JobDefinition = BasicJobDefinition<JobSettingsConfig>;
using JobsConfig = BasicJobsConfig<JobSettingsConfig>;

Result<BatchConfig> parse_batch_config_yaml(std::string_view text);
Result<BatchConfig> parse_batch_config_json(std::string_view text);
Result<BatchConfig> parse_batch_config_toml(std::string_view text);

Result<JobsConfig> parse_jobs_config_yaml(std::string_view text);
Result<JobsConfig> parse_jobs_config_json(std::string_view text);
Result<JobsConfig> parse_jobs_config_toml(std::string_view text);

}  // namespace tarnwick::cli::config
