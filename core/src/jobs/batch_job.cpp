// The job record's life cycle and the job store. The text form of a job file lives in
// batch_job_json.cpp.

#include "tarnwick/jobs/batch_job.hpp"

#include "tarnwick/platform/files.hpp"

#include "tarnwick/logging/log.hpp"
#include "tarnwick/platform/paths.hpp"
#include "tarnwick/base/rfc3339.hpp"
#include "tarnwick/base/text.hpp"

#include <uuid/uuid.h>

#include <algorithm>

namespace tarnwick {
namespace {

constexpr const char* kTarget = "tarnwick_core::batch_job";

// None of these texts has a {} placeholder, so the path the store passes when it formats them does
// not show in the message; only invalid_name shows its argument, the quoted id.
constexpr const char* kCreateFailed = "Failed to create batch job storage directory";
constexpr const char* kSerializeFailed = "Failed to serialize batch job";
constexpr const char* kWriteFailed = "Failed to write batch job file";
constexpr const char* kReadFailed = "Failed to read batch job file";
constexpr const char* kDeserializeFailed = "Failed to deserialize batch job";
constexpr const char* kDeleteFailed = "Failed to delete batch job file";

// A job id becomes a file name; anything that could name another place is refused with
// the operation's own message before any file is touched.
JsonFileStoreConfig job_store_config() {
    // Two settings are not assigned here: the folder code passes a listing error on unchanged when
    // list_failed is empty, and uses the id itself as the file's stem when there is no stem
    // function.
    JsonFileStoreConfig c;
    c.invalid_name = "Invalid batch job id {}: an id must be a single file name";
    c.create_failed = kCreateFailed;
    c.read_failed = kReadFailed;
    c.parse_failed = kDeserializeFailed;
    c.serialize_failed = kSerializeFailed;
    c.write_failed = kWriteFailed;
    c.delete_failed = kDeleteFailed;
    return c;
}

}  // namespace

std::string new_uuid_v4() {
    uuid_t raw;
    uuid_generate_random(raw);
    // 36 characters (32 hex digits and 4 hyphens) and the terminating zero that uuid_unparse_lower
    // writes.
    char text[37];
    uuid_unparse_lower(raw, text);
    return text;
}

std::string job_timestamp_now() { return format_rfc3339(UtcDateTime::now(), UtcSuffix::Offset); }

BatchJob BatchJob::create(std::string name, std::string input_directory,
                          std::string output_directory) {
    // The clock is read once, so a new job has created_at equal to last_modified; two reads could
    // differ.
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

// save_job writes the record as it stands and does not call this, so code that changes a job calls
// it before saving, or the job keeps its old place in list_jobs.
void BatchJob::touch() { last_modified = job_timestamp_now(); }

// A given folder wins over the app's data folder; with neither, the path is relative and so
// depends on the process's working directory.
std::filesystem::path jobs_folder(const std::optional<std::string>& jobs_dir) {
    if (jobs_dir) return std::filesystem::path(*jobs_dir);
    if (auto base = app_data_dir()) return *base / "batch_jobs";
    return std::filesystem::path("Tarnwick") / "batch_jobs";
}

Result<BatchJobManager> BatchJobManager::create(std::filesystem::path folder) {
    TRY_ASSIGN(auto store, JsonFileStore<BatchJob>::create(std::move(folder), job_store_config()));
    return BatchJobManager(std::move(store));
}

Status BatchJobManager::save_job(const BatchJob& job) const {
    TRY_ASSIGN(const auto path, store_.save(job.id, job));
    TWK_EVENT(Info, kTarget, "Saved batch job: {} at {}", job.name, quote_path(path));
    return {};
}

Result<BatchJob> BatchJobManager::load_job(std::string_view id) const { return store_.load(id); }

// Deleting an id that has no file succeeds; only a real removal is logged.
Status BatchJobManager::delete_job(std::string_view id) const {
    TRY_ASSIGN(const bool removed, store_.remove(id));
    if (removed) TWK_EVENT(Info, kTarget, "Deleted batch job: {}", id);
    return {};
}

Result<std::vector<BatchJob>> BatchJobManager::list_jobs() const {
    TRY_ASSIGN(JsonFileListing<BatchJob> listing, store_.list());
    // A file that fails to load costs only its own entry: it is logged and the remaining jobs are
    // still returned.
    for (const JsonFileError& e : listing.errors)
        TWK_EVENT(Error, kTarget, "Failed to load job from {}: {}", quote_path(e.path), store_.message_for(e));
    // Newest first by comparing the timestamps as text, so "2031-05-02..." comes before
    // "2031-05-01..."; this relies on them sharing one form and offset. Jobs with equal times keep
    // the listing's order.
    std::stable_sort(listing.records.begin(), listing.records.end(),
                     [](const BatchJob& a, const BatchJob& b) { return a.last_modified > b.last_modified; });
    // A member of a local is not moved implicitly on return, so without std::move every record
    // would be copied.
    return std::move(listing.records);
}

Result<ScanResult> BatchJobManager::scan_job_directory(std::string_view folder, const FileFilters& filters,
                                                       const std::optional<std::string>& leave_out) const {
    // The qualifier is needed: inside this method the bare name finds the method itself, not the
    // free function.
    return tarnwick::scan_job_directory(folder, filters, leave_out);
}

}  // namespace tarnwick
