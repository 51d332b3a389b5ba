#pragma once
// Saved batch jobs in the desktop program: the job-file commands over the jobs folder
// (shared with the command line, which runs the same files), the folder scan with its
// optional object filter, and running a saved job through the desktop batch.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/base/error.hpp"
#include "tarnwick/jobs/batch_job.hpp"

#include "commands/commands_batch.hpp"
#include "state.hpp"

namespace tarnwick::desktop {

class CommandTable;
void register_job_commands(CommandTable& table);

// The jobs folder of this moment: the settings' `jobs_dir` as it stands, else "batch_jobs"
// in the per-user folder (else the relative "Tarnwick/batch_jobs"). Not created here.
std::filesystem::path batch_jobs_dir(const AppState& state);

Result<BatchJob> save_batch_job(const AppState& state, BatchJob job);
Result<BatchJob> load_batch_job(const AppState& state, const std::string& id);
Result<std::vector<BatchJob>> list_batch_jobs(const AppState& state);
Status delete_batch_job(const AppState& state, const std::string& id);
std::string get_batch_jobs_dir(const AppState& state);
Status open_batch_jobs_dir(const AppState& state);

// The files of `directory` that pass `filters`, narrowed to those showing one of `classes`
// when `filter_by_objects` is set and classes are given. Errors "Failed to init jobs dir: {}",
// "Failed to scan directory: {}", "Object detection task error: {}".
Result<ScanResult> scan_directory(const AppState& state, const std::string& directory, const FileFilters& filters,
                                  std::optional<bool> filter_by_objects,
                                  std::optional<std::vector<std::string>> classes);

// The retained paths, as given and in their order. Error "Filter task error: {}".
Result<std::vector<std::string>> filter_files_by_objects(const AppState& state, std::vector<std::string> paths,
                                                         std::vector<std::string> classes);

// Each scanned file with its request, as the job's settings say (saved_job_request), and the
// job's thumbnails.
std::vector<BatchFile> job_batch_files(const std::vector<FileEntry>& files, const BatchJob& job);
// "{output_directory}/{stem}_optimized.{target_format}" ("output" for a missing stem).
std::string job_output_path(const std::string& input_path, const BatchJob& job);

Result<BatchResult> execute_batch_job(const AppState& state, Shell& shell, const BatchJob& job,
                                      std::function<bool()> closing = {});

}  // namespace tarnwick::desktop
