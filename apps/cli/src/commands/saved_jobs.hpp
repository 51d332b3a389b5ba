#pragma once
// Saved desktop batch jobs from the command line: finding and listing the jobs folder,
// choosing a job by id or name, and running a job as a `batch` run.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/batch.hpp"
#include "tarnwick/jobs/batch_job.hpp"

namespace tarnwick::cli {

// The desktop program's jobs folder: "batch_jobs" in the per-user folder, else
// $HOME/.tarnwick/batch_jobs, else the relative "batch_jobs".
std::filesystem::path resolve_jobs_dir();

// The readable jobs of `folder`, most recently modified first (a stable sort of the
// `last_modified` texts). A folder that does not exist gives an empty list; one that cannot
// be listed fails with the system's error. Files that cannot be read or parsed are skipped.
Result<std::vector<BatchJob>> list_ui_jobs(const std::filesystem::path& folder);

// The first job with exactly this id, else the first whose name equals `name` after full
// Unicode lower-casing of both.
Result<std::optional<BatchJob>> find_job(const std::filesystem::path& folder, const std::optional<std::string>& id,
                                         const std::optional<std::string>& name);

// The batch a saved job stands for: its folders, format, file choice and thumbnails; what
// each file asks for is the job's request (saved_job_request).
BatchArgs batch_args_for_job(const BatchJob& job, bool progress);

Status run_ui_job(const BatchJob& job, bool progress, bool quiet);
Status load_job_file(const std::filesystem::path& file, bool progress, bool quiet);

}  // namespace tarnwick::cli
