#pragma once
// From a configuration file's path to its record: the format chosen by the file's extension,
// the whole file read as UTF-8 text, the text handed to the reader of that format, and each
// failure wrapped in the text that names its step.

#include <filesystem>
#include <string_view>

#include "config/jobs_config.hpp"
#include "config/validate_config.hpp"
#include "tarnwick/base/error.hpp"
#include "tarnwick/jobs/batch_job.hpp"

namespace tarnwick::cli::config {

enum class ConfigFormat { Yaml, Json, Toml };

// By the extension of the path's last component, compared exactly: "yaml" and "yml", "json",
// "toml"; anything else (or none) fails with "Unsupported config file format: {extension}".
Result<ConfigFormat> config_format_of(const std::filesystem::path& path);
// "YAML", "JSON", "TOML".
std::string_view config_format_label(ConfigFormat format);

// The reader of the format; a failure is wrapped in "Failed to parse YAML config" (JSON,
// TOML), the reader's message being its cause.
Result<BatchConfig> parse_batch_config(std::string_view text, ConfigFormat format);
Result<JobsConfig> parse_jobs_config(std::string_view text, ConfigFormat format);
// The `validate` subcommand's readers, unwrapped: it only asks whether a text reads.
Result<validate::JobsConfig> parse_validate_jobs_config(std::string_view text, ConfigFormat format);
Result<validate::BatchConfig> parse_validate_batch_config(std::string_view text, ConfigFormat format);

// `batch --config`: read ("Failed to read config file"), then the extension, then the parse.
Result<BatchConfig> load_batch_config(const std::filesystem::path& path);
// `job --config`: the path must exist ("Config file does not exist: {path}"), then read
// ("Failed to read jobs config file"), the extension and the parse.
Result<JobsConfig> load_jobs_config(const std::filesystem::path& path);

// A saved batch job file of the desktop program (JSON only).
Result<BatchJob> parse_batch_job_json(std::string_view text);

}  // namespace tarnwick::cli::config
