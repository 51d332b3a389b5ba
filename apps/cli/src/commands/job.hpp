#pragma once
// `job`: one named job of a jobs file run over its input folder.

#include <filesystem>
#include <string>

#include "tarnwick/base/error.hpp"

namespace tarnwick::cli {

// Lists the jobs of the file, or runs the first job whose name or id equals `name` (ASCII
// letters compared without case); `dry_run` only shows what would be processed.
Status run_job(const std::string& name, const std::filesystem::path& config, bool list, bool dry_run, bool progress,
               bool quiet);

}  // namespace tarnwick::cli
