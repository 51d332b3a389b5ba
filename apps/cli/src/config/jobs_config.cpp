/*
 * Describes the keys of the batch and jobs files once per record and offers a reader for each
 * format built on those descriptions. A reader looks up the description of the record it is asked
 * for and goes on to those of nested records, so one change here reaches YAML, JSON and TOML
 * alike. The order of the calls in a description is also the order of the record's array form, so
 * moving a field changes what a positional value means.
 */
#include "config/jobs_config.hpp"

#include "config/validate_config.hpp"
#include "tarnwick/record/toml_source.hpp"
#include "tarnwick/record/yaml_source.hpp"
#include "tarnwick/settings/settings.hpp"

namespace tarnwick::cli::config {

void tarnwick_describe(rec::Fields<BatchConfig>& f) {
    f.name("BatchConfig");
    describe_conversion_keys(f);
}

// A filters section has to name its extensions, though the list may be empty; both size limits
// stay absent when left out, which differs from a limit of 0.
void tarnwick_describe(rec::Fields<JobFiltersConfig>& f) {
    using C = JobFiltersConfig;
    f.name("JobFiltersConfig");
    f.required("extensions", &C::extensions);
    f.defaulted("include_subdirectories", &C::include_subdirectories);
    f.optional("min_file_size_kb", &C::min_file_size_kb);
    f.optional("max_file_size_kb", &C::max_file_size_kb);
}

void tarnwick_describe(rec::Fields<AIUpscaleConfig>& f) {
    f.name("AIUpscaleConfig");
    // Required, so the 0 in the struct is only a starting value and does not stand in for a
    // missing scale.
    f.required("scale", &AIUpscaleConfig::scale);
}

void tarnwick_describe(rec::Fields<AIBlurConfig>& f) {
    f.name("AIBlurConfig");
    // An empty blur section is enough to ask for the step and takes the struct's strength of 20.
    f.defaulted("strength", &AIBlurConfig::strength);
}

void tarnwick_describe(rec::Fields<AIOperationsConfig>& f) {
    using C = AIOperationsConfig;
    f.name("AIOperationsConfig");
    // The member is an optional, so leaving the key out means no such step. It is defaulted so
    // that a short array form may end before it.
    f.defaulted("upscale", &C::upscale);
    f.defaulted("blur_background", &C::blur_background);
    f.defaulted("remove_background", &C::remove_background);
}

void tarnwick_describe(rec::Fields<SmartThumbnailConfig>& f) {
    using C = SmartThumbnailConfig;
    f.name("SmartThumbnailConfig");
    f.defaulted("enabled", &C::enabled);
    f.defaulted("target_classes", &C::target_classes);
    f.defaulted("min_confidence", &C::min_confidence);
    f.defaulted("require_detection", &C::require_detection);
    f.defaulted("focus_on_object", &C::focus_on_object);
}

void tarnwick_describe(rec::Fields<ThumbnailConfig>& f) {
    using C = ThumbnailConfig;
    f.name("ThumbnailConfig");
    f.defaulted("enabled", &C::enabled);
    f.optional("width", &C::width);
    f.optional("height", &C::height);
    // The struct leaves this string empty, so the default has to be given here. Taking it from
    // ThumbnailSettings keeps jobs in step with the settings file if that default changes.
    f.defaulted("crop_mode", &C::crop_mode, ThumbnailSettings{}.crop_mode);
    f.defaulted("output_suffix", &C::output_suffix, std::string("_thumbnails"));
    f.defaulted("smart", &C::smart);
}

void tarnwick_describe(rec::Fields<WatermarkConfig>& f) {
    using C = WatermarkConfig;
    f.name("WatermarkConfig");
    f.required("image_path", &C::image_path);
    // Supplied here for the same reason as crop_mode: the struct's own starting value is an empty
    // string.
    f.defaulted("position", &C::position, WatermarkSettings{}.position);
    f.defaulted("opacity", &C::opacity);
    f.defaulted("scale", &C::scale);
}

void tarnwick_describe(rec::Fields<JobSettingsConfig>& f) {
    using C = JobSettingsConfig;
    f.name("JobSettingsConfig");
    // Must stay first: the shared keys fill the first nine places of the array form, so
    // ai_operations is the tenth. New job keys belong after the existing ones to keep those
    // places.
    describe_conversion_keys(f);
    f.defaulted("ai_operations", &C::ai_operations);
    f.defaulted("thumbnail", &C::thumbnail);
    f.defaulted("watermark", &C::watermark);
}

// These readers return the reader's error as it is, without the "Failed to parse" text that
// parse_batch_config adds.
Result<BatchConfig> parse_batch_config_yaml(std::string_view text) { return rec::read_yaml<BatchConfig>(text); }
Result<BatchConfig> parse_batch_config_json(std::string_view text) { return rec::read_json<BatchConfig>(text); }
Result<BatchConfig> parse_batch_config_toml(std::string_view text) { return rec::read_toml<BatchConfig>(text); }

Result<JobsConfig> parse_jobs_config_yaml(std::string_view text) { return rec::read_yaml<JobsConfig>(text); }
Result<JobsConfig> parse_jobs_config_json(std::string_view text) { return rec::read_json<JobsConfig>(text); }
Result<JobsConfig> parse_jobs_config_toml(std::string_view text) { return rec::read_toml<JobsConfig>(text); }

namespace validate {

// Inside this namespace JobsConfig and BatchConfig mean validate's own records, so these calls
// read through different descriptions than the ones above despite the matching names.
Result<JobsConfig> parse_validate_jobs_config_yaml(std::string_view text) { return rec::read_yaml<JobsConfig>(text); }
Result<JobsConfig> parse_validate_jobs_config_json(std::string_view text) { return rec::read_json<JobsConfig>(text); }
Result<JobsConfig> parse_validate_jobs_config_toml(std::string_view text) { return rec::read_toml<JobsConfig>(text); }

Result<BatchConfig> parse_validate_batch_config_yaml(std::string_view text) { return rec::read_yaml<BatchConfig>(text); }
Result<BatchConfig> parse_validate_batch_config_json(std::string_view text) { return rec::read_json<BatchConfig>(text); }
Result<BatchConfig> parse_validate_batch_config_toml(std::string_view text) { return rec::read_toml<BatchConfig>(text); }

}  // namespace validate

}  // namespace tarnwick::cli::config
