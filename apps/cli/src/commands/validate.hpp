#pragma once
// `validate`: the checks of a jobs file and of a batch configuration file.

#include <filesystem>
#include <string>
#include <vector>

#include "config/validate_config.hpp"
#include "tarnwick/base/error.hpp"

namespace tarnwick::cli {

// Per job, in file order: the format, the quality, the input folder, the extensions and
// repeated ids. An empty list is only a warning.
void validate_jobs(const config::validate::JobsConfig& config, std::vector<std::string>& errors,
                   std::vector<std::string>& warnings);
// The format, the quality (and a warning below 50) and very small or zero sizes.
void validate_job_settings(const config::validate::BatchConfig& settings, std::vector<std::string>& errors,
                           std::vector<std::string>& warnings);

Status run_validate(const std::filesystem::path& path, const std::string& output, bool quiet);

}  // namespace tarnwick::cli
