// The job record's life cycle and the job store. The text form of a job file lives in
// batch_job_json.cpp.

#include "tarnwick/jobs/batch_job.hpp"

#include "tarnwick/platform/files.hpp"

#include "tarnwick/logging/log.hpp"
#include "tarnwick/platform/paths.hpp"
#include "tarnwick/base/rfc3339.hpp"
#include "tarnwick/base/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace tarnwick {
namespace {

constexpr const char* kTarget = "tarnwick_core::batch_job";

constexpr const char* kCreateFailed = "Failed to create batch job storage directory";
constexpr const char* kSerializeFailed = "Failed to serialize batch job";
constexpr const char* kWriteFailed = "Failed to write batch job file";
constexpr const char* kReadFailed = "Failed to read batch job file";
constexpr const char* kDeserializeFailed = "Failed to deserialize batch job";
constexpr const char* kDeleteFailed = "Failed to delete batch job file";

// A job id becomes a file name; anything that could name another place is refused with
// the operation's own message before any file is touched.
Result<std::filesystem::path> job_path(const std::filesystem::path& folder, std::string_view id,
                                       const char* operation_message) {
    if (!is_plain_file_name(id)) {
        return Error("Invalid batch job id " + quote_string(id) +
                     ": an id must be a single file name")
            .context(operation_message);
    }
    return folder / (std::string(id) + ".json");
}

bool attributes_readable(const std::filesystem::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

namespace {

Result<BatchJob> read_job_file(const std::filesystem::path& path) {
    auto text = read_utf8_file(path);
    if (!text.ok()) return std::move(text).error().context(kReadFailed);
    auto job = batch_job_from_file_json(*text);
    if (!job.ok()) return std::move(job).error().context(kDeserializeFailed);
    return job;
}


}  // namespace

std::string new_uuid_v4() {
    uuid_t raw;
    uuid_generate_random(raw);
    char text[37];
    uuid_unparse_lower(raw, text);
    return text;
}

std::string job_timestamp_now() { return format_rfc3339(UtcDateTime::now(), UtcSuffix::Offset); }

BatchJob BatchJob::create(std::string name, std::string input_directory,
                          std::string output_directory) {
    std::string now = job_timestamp_now();
    BatchJob job;
    job.id = new_uuid_v4();
    job.name = std::move(name);
    job.input_directory = std::move(input_directory);
    job.output_directory = std::move(output_directory);
    job.created_at = now;
    job.last_modified = std::move(now);
    return job;
}

void BatchJob::touch() { last_modified = job_timestamp_now(); }

std::filesystem::path jobs_folder(const std::optional<std::string>& jobs_dir) {
    if (jobs_dir) return std::filesystem::path(*jobs_dir);
    if (auto base = app_data_dir()) return *base / "batch_jobs";
    return std::filesystem::path("Tarnwick") / "batch_jobs";
}

Result<BatchJobManager> BatchJobManager::create(std::filesystem::path folder) {
    if (!attributes_readable(folder)) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return Error(os_error_text(ec.value())).context(kCreateFailed);
    }
    return BatchJobManager(std::move(folder));
}

Status BatchJobManager::save_job(const BatchJob& job) const {
    TRY_ASSIGN(auto path, job_path(folder_, job.id, kWriteFailed));
    auto text = batch_job_to_file_json(job);
    if (!text.ok()) return std::move(text).error().context(kSerializeFailed);
    Status written = atomic_write(path, *text);
    if (!written.ok()) return std::move(written).error().context(kWriteFailed);
    TWK_EVENT(Info, kTarget, "Saved batch job: {} at {}", job.name, quote_path(path));
    return {};
}

Result<BatchJob> BatchJobManager::load_job(std::string_view id) const {
    TRY_ASSIGN(auto path, job_path(folder_, id, kReadFailed));
    return read_job_file(path);
}

Status BatchJobManager::delete_job(std::string_view id) const {
    TRY_ASSIGN(auto path, job_path(folder_, id, kDeleteFailed));
    if (!attributes_readable(path)) return {};
    // unlink never follows a link: a job file that is a link loses only the link.
    if (::unlink(path.c_str()) != 0) return Error(os_error_text(errno)).context(kDeleteFailed);
    TWK_EVENT(Info, kTarget, "Deleted batch job: {}", id);
    return {};
}

Result<std::vector<BatchJob>> BatchJobManager::list_jobs() const {
    std::vector<BatchJob> jobs;
    if (!attributes_readable(folder_)) return jobs;
    std::vector<std::filesystem::path> paths;  // in the order the system lists them
    TRY(for_each_dir_entry(folder_.string(), [&](std::string_view name) -> Status {
        if (has_json_extension(name)) paths.push_back(folder_ / std::string(name));
        return {};
    }));
    // Files are read and parsed in parallel; results are taken in listing order, so the
    // events and the order of equal times do not depend on the threads.
    std::vector<std::optional<Result<BatchJob>>> read(paths.size());
    tbb::parallel_for(tbb::blocked_range<size_t>(0, paths.size(), 16),
                      [&](const tbb::blocked_range<size_t>& r) {
                          for (size_t i = r.begin(); i != r.end(); ++i) read[i].emplace(read_job_file(paths[i]));
                      });
    jobs.reserve(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        Result<BatchJob>& job = *read[i];
        if (!job.ok()) {
            TWK_EVENT(Error, kTarget, "Failed to load job from {}: {}", quote_path(paths[i]),
                      job.error().message());
            continue;
        }
        jobs.push_back(std::move(job).value());
    }
    std::stable_sort(jobs.begin(), jobs.end(), [](const BatchJob& a, const BatchJob& b) {
        return a.last_modified > b.last_modified;
    });
    return jobs;
}

Result<ScanResult> BatchJobManager::scan_job_directory(std::string_view folder,
                                                       const FileFilters& filters) const {
    return tarnwick::scan_job_directory(folder, filters);
}

}  // namespace tarnwick
