/*
 * Runs the saved-job, folder-scan and object-filter commands of the desktop program. The commands
 * that work on saved jobs or scan a folder open the job store afresh, at the folder the settings
 * name at that moment, and wrap a failed store operation in a text of their own. A job run chains
 * the steps: scan the input folder, narrow the files with the detector if the job asks for it,
 * build one BatchFile per remaining file, and hand the list to the desktop batch. Both detector
 * paths get one flag per path in the order given, so files and flags are paired by index and
 * neither list may be reordered in between.
 */
#include "commands/commands_jobs.hpp"

#include <fmt/format.h>

#include "commands/commands_common.hpp"
#include "commands/commands_files.hpp"
#include "commands/commands_object_filter.hpp"
#include "dispatch.hpp"
#include "logging/app_log_target.hpp"
#include "tarnwick/base/text.hpp"
#include "tarnwick/base/unicode_text.hpp"
#include "tarnwick/jobs/saved_job_request.hpp"
#include "tarnwick/platform/process.hpp"

namespace tarnwick::desktop {
namespace fs = std::filesystem;

namespace {

// No store is kept between commands, so a changed jobs folder takes effect with the next one.
// Callers pass this error on through TRY_ASSIGN as it is, without adding the prefix of their own
// operation.
Result<BatchJobManager> open_store(const AppState& state) {
    auto store = BatchJobManager::create(batch_jobs_dir(state));
    if (!store.ok()) return Error(fmt::format("Failed to init jobs dir: {}", store.error().message()));
    return store;
}

// The detector values of this moment. A poisoned settings lock is reported like the batch
// run reports it.
Result<DetectionOptions> current_detection_options(const AppState& state) {
    // The guard lives only until the return: the settings are locked while the options are built,
    // not while the detector later works with them.
    auto guard = state.settings->lock();
    if (!guard.ok()) return Error(fmt::format("Lock error: {}", guard.error().message()));
    return detection_options_from((*guard)->settings.ai);
}

}  // namespace

fs::path batch_jobs_dir(const AppState& state) {
    // Only `jobs_dir` is read, and a half-done change of another setting cannot make it
    // wrong: the rule reads through a poisoned lock rather than leave the job commands
    // without a folder.
    auto guard = state.settings->lock_ignoring_poison();
    // This reference points into the guarded settings, so it may be used only while `guard` lives;
    // jobs_folder gets a string of its own.
    const auto& dir = guard->settings.jobs_dir;
    return jobs_folder(dir ? std::optional<std::string>(dir->string()) : std::nullopt);
}

// A blank id, spaces included, means a new job: BatchJob::create starts it from the name and the
// two folders, and only the settings and filters are carried over, so other fields of the incoming
// job are dropped. A job with an id keeps its fields and is only touched. The caller gets back the
// same object that was handed to the store, and should go on with that one rather than with what
// it sent.
Result<BatchJob> save_batch_job(const AppState& state, BatchJob job) {
    if (trim_unicode(job.id).empty()) {
        BatchJob fresh = BatchJob::create(job.name, job.input_directory, job.output_directory);
        fresh.settings = std::move(job.settings);
        fresh.filters = std::move(job.filters);
        job = std::move(fresh);
    } else {
        job.touch();
    }
    TRY_ASSIGN(BatchJobManager store, open_store(state));
    if (auto saved = store.save_job(job); !saved.ok())
        return Error(fmt::format("Failed to save batch job: {}", saved.error().message()));
    return job;
}

Result<BatchJob> load_batch_job(const AppState& state, const std::string& id) {
    TRY_ASSIGN(BatchJobManager store, open_store(state));
    auto job = store.load_job(id);
    if (!job.ok()) return Error(fmt::format("Failed to load batch job: {}", job.error().message()));
    return job;
}

Result<std::vector<BatchJob>> list_batch_jobs(const AppState& state) {
    TRY_ASSIGN(BatchJobManager store, open_store(state));
    auto jobs = store.list_jobs();
    if (!jobs.ok()) return Error(fmt::format("Failed to list batch jobs: {}", jobs.error().message()));
    return jobs;
}

Status delete_batch_job(const AppState& state, const std::string& id) {
    TRY_ASSIGN(BatchJobManager store, open_store(state));
    if (auto removed = store.delete_job(id); !removed.ok())
        return Error(fmt::format("Failed to delete batch job: {}", removed.error().message()));
    return {};
}

std::string get_batch_jobs_dir(const AppState& state) { return utf8_lossy(batch_jobs_dir(state).string()); }

Status open_batch_jobs_dir(const AppState& state) { return open_folder(get_batch_jobs_dir(state)); }

// The scanned files in which the detector finds one of `classes`, in scan order.
Result<std::vector<FileEntry>> keep_files_with_objects(const AppState& state, std::vector<FileEntry> files,
                                                       std::vector<std::string> classes) {
    // `verbose` stays false here, so the scan and the job run do not report single files to the
    // application log.
    ObjectFilterWork work;
    work.classes = std::move(classes);
    work.gpu_lock = state.gpu_lock;
    work.processor = state.ai_processor;
    // Borrowed from the state, which must outlive the detector run.
    work.cancel = state.stopping.get();
    auto options = current_detection_options(state);
    if (!options.ok()) return Error(fmt::format("Object detection task error: {}", options.error().message()));
    work.options = *options;
    // The detector wants bare paths, while the whole entries are needed afterwards; entry i and
    // path i stay the same file.
    std::vector<std::string> paths;
    paths.reserve(files.size());
    for (const auto& f : files) paths.push_back(f.path);
    // Both ways out of the try block overwrite this starting error, so its text never reaches the
    // caller. A thrown exception ends up in the same message as a returned failure.
    Result<std::vector<bool>> keep = Error("");
    try {
        keep = match_files_by_objects(paths, work);
    } catch (const std::exception& e) {
        keep = Error(e.what());
    }
    if (!keep.ok()) return Error(fmt::format("Object detection task error: {}", keep.error().message()));
    std::vector<FileEntry> kept;
    // Flags true, false, true for three files keep the first and the third, in scan order. The
    // entries can be moved out because this function owns the list.
    for (std::size_t i = 0; i < files.size(); ++i)
        if ((*keep)[i]) kept.push_back(std::move(files[i]));
    return kept;
}

// The store does the scanning, so a jobs folder that cannot be opened fails the command even
// though `directory` is a different folder.
Result<ScanResult> scan_directory(const AppState& state, const std::string& directory, const FileFilters& filters,
                                  std::optional<bool> filter_by_objects,
                                  std::optional<std::vector<std::string>> classes) {
    TRY_ASSIGN(BatchJobManager store, open_store(state));
    auto scanned = store.scan_job_directory(directory, filters);
    if (!scanned.ok()) return Error(fmt::format("Failed to scan directory: {}", scanned.error().message()));
    ScanResult result = std::move(scanned).value();
    // A missing flag counts as off, and a missing or empty class list means no narrowing rather
    // than no files. The detector options and the GPU lock are not touched in these cases.
    if (!filter_by_objects.value_or(false) || !classes || classes->empty()) return result;

    // Only `files` is replaced; the rest of the result stays as the scan filled it.
    TRY_ASSIGN(result.files, keep_files_with_objects(state, std::move(result.files), std::move(*classes)));
    return result;
}

Result<std::vector<std::string>> filter_files_by_objects(const AppState& state, std::vector<std::string> paths,
                                                         std::vector<std::string> classes) {
    TWK_LOG(Debug, kAppLog, "[Filter] Starting object filter: {} files, classes={}", paths.size(),
            quoted_list(classes));
    // With no class chosen the paths come back whole, as in the folder scan, and not as an empty
    // list.
    if (classes.empty() || paths.empty()) return paths;

    ObjectFilterWork work;
    work.classes = std::move(classes);
    work.gpu_lock = state.gpu_lock;
    work.processor = state.ai_processor;
    work.cancel = state.stopping.get();
    // Unlike the scan and the job run, this command reports failures and progress for its files in
    // the log.
    work.verbose = true;
    auto options = current_detection_options(state);
    if (!options.ok()) return Error(fmt::format("Filter task error: {}", options.error().message()));
    work.options = *options;

    Result<std::vector<bool>> keep = Error("");
    try {
        TWK_LOG(Debug, kAppLog, "[Filter] Starting parallel object detection on {} images", paths.size());
        keep = match_files_by_objects(paths, work);
        if (keep.ok()) TWK_LOG(Debug, kAppLog, "[Filter] Parallel detection complete");
    } catch (const std::exception& e) {
        keep = Error(e.what());
    }
    if (!keep.ok()) return Error(fmt::format("Filter task error: {}", keep.error().message()));
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < paths.size(); ++i)
        if ((*keep)[i]) kept.push_back(std::move(paths[i]));
    // Moving strings out leaves the length of `paths` unchanged, so its size is still the number
    // of files asked about.
    TWK_LOG(Debug, kAppLog, "[Filter] Completed object filter: matched {} of {}", kept.size(), paths.size());
    return kept;
}

// Only the last extension is replaced: "/in/photo.raw.png" with output folder "/out" and format
// "webp" gives "/out/photo.raw_optimized.webp". The input's own folder plays no part in the
// result.
std::string job_output_path(const std::string& input_path, const BatchJob& job) {
    const fs::path in(input_path);
    std::string name = in.filename().string();
    std::string stem;
    // A path ending in a slash has an empty file name, and "." and ".." name folders; all three
    // leave the stem empty and so end up as "output".
    if (!name.empty() && name != "." && name != "..") {
        const auto dot = name.rfind('.');
        // A dot in first place does not start an extension: ".hidden" is kept whole, while
        // "a.tar.gz" gives "a.tar".
        stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
    }
    if (stem.empty() || !is_valid_utf8(stem)) stem = "output";
    const fs::path out = fs::path(job.output_directory) / fmt::format("{}_optimized.{}", stem, job.settings.target_format);
    return utf8_lossy(out.string());
}

// Builds what all files share once, then copies it per file and fills in the paths. The result has
// one entry per scanned file, in the same order, even when the target format is not accepted.
std::vector<BatchFile> job_batch_files(const std::vector<FileEntry>& files, const BatchJob& job) {
    const JobSettings& s = job.settings;
    // What every file asks for, as the command line reads the same job.
    const ProcessFileRequest request = saved_job_request(s, SavedJobRunner::Desktop);
    const auto formats = batch_target_formats({s.target_format});
    std::optional<UIThumbnailConfig> thumbnail;
    if (s.generate_thumbnails) {
        UIThumbnailConfig t;
        t.enabled = true;
        t.max_width = s.thumbnail_max_width;
        t.max_height = s.thumbnail_max_height;
        // Smart focus needs both the filter switch and at least one class, the same condition
        // under which a job run narrows its files. Classes left over from a switched-off filter
        // are not passed on.
        t.use_smart_focus = s.filter_by_objects && !s.selected_object_classes.empty();
        if (s.filter_by_objects) t.focus_object_classes = s.selected_object_classes;
        thumbnail = std::move(t);
    }
    std::vector<BatchFile> out;
    out.reserve(files.size());
    for (const auto& f : files) {
        BatchFile file;
        file.input_path = f.path;
        file.output_path = job_output_path(f.path, job);
        file.thumbnail = thumbnail;
        if (formats.ok()) {
            // A copy for each file, because the input and output paths are written into it.
            ProcessFileRequest r = request;
            r.conversion.input_path = file.input_path;
            r.conversion.output_path = file.output_path;
            r.conversion.target_formats = *formats;
            file.request = std::move(r);
        } else {
            // A format that is refused does not stop the list from being built: each file carries
            // the error in place of its request, and the batch run receives it there.
            file.request = formats.error();
        }
        out.push_back(std::move(file));
    }
    return out;
}

// Scans, narrows and converts in that order, and a failure in the first two returns before the
// batch starts. `closing` is handed only to the batch run; during the detector pass the state's
// `stopping` token is what can cancel.
Result<BatchResult> execute_batch_job(const AppState& state, Shell& shell, const BatchJob& job,
                                      std::function<bool()> closing) {
    TRY_ASSIGN(BatchJobManager store, open_store(state));
    // An output folder inside the input folder is never read: a rerun gives the same files.
    auto scanned = store.scan_job_directory(job.input_directory, job.filters, job.output_directory);
    if (!scanned.ok()) return Error(fmt::format("Failed to scan directory: {}", scanned.error().message()));
    std::vector<FileEntry> files = std::move(scanned->files);

    const JobSettings& s = job.settings;
    if (s.filter_by_objects && !s.selected_object_classes.empty()) {
        // The job is const, so the classes are copied, while the file list is moved through the
        // filter and assigned back.
        TRY_ASSIGN(files, keep_files_with_objects(state, std::move(files), s.selected_object_classes));
    }
    // Nothing left: no run, no event, and the cancel flag is left as it is.
    if (files.empty()) return BatchResult{};
    return run_batch_conversion(job_batch_files(files, job), shell, state, std::move(closing));
}

namespace {

struct JobArgs {
    BatchJob job;
};
// Ties the argument name the page sends to the member that receives it.
void tarnwick_describe(rec::Fields<JobArgs>& f) { f.name("JobArgs").required("job", &JobArgs::job); }

struct JobIdArgs {
    std::string job_id;
};
// The argument is called "jobId" although the member is job_id; changing the string breaks
// callers, changing the member does not.
void tarnwick_describe(rec::Fields<JobIdArgs>& f) { f.name("JobIdArgs").required("jobId", &JobIdArgs::job_id); }

struct ScanArgs {
    std::string directory;
    FileFilters filters;
    std::optional<bool> filter_by_objects;
    std::optional<std::vector<std::string>> selected_object_classes;
};
void tarnwick_describe(rec::Fields<ScanArgs>& f) {
    using T = ScanArgs;
    // The two optional arguments may be left out; scan_directory then answers the plain scan.
    f.name("ScanArgs")
        .required("directory", &T::directory)
        .required("filters", &T::filters)
        .optional("filterByObjects", &T::filter_by_objects)
        .optional("selectedObjectClasses", &T::selected_object_classes);
}

struct ObjectFilterArgs {
    std::vector<std::string> paths;
    std::vector<std::string> classes;
};
void tarnwick_describe(rec::Fields<ObjectFilterArgs>& f) {
    f.name("ObjectFilterArgs").required("paths", &ObjectFilterArgs::paths).required("classes", &ObjectFilterArgs::classes);
}

}  // namespace

// The commands that can run the detector or a batch are registered as Async or Long, the short
// store and folder commands as Sync. The names are what callers use to reach them.
void register_job_commands(CommandTable& table) {
    table.add("save_batch_job", CommandKind::Sync,
              [](CommandContext& ctx, JobArgs a) { return save_batch_job(ctx.state<AppState>(), std::move(a.job)); });
    table.add("load_batch_job", CommandKind::Sync,
              [](CommandContext& ctx, JobIdArgs a) { return load_batch_job(ctx.state<AppState>(), a.job_id); });
    table.add("list_batch_jobs", CommandKind::Sync,
              [](CommandContext& ctx) { return list_batch_jobs(ctx.state<AppState>()); });
    table.add("delete_batch_job", CommandKind::Sync,
              [](CommandContext& ctx, JobIdArgs a) { return delete_batch_job(ctx.state<AppState>(), a.job_id); });
    // The return type is spelled out because get_batch_jobs_dir gives a plain string, while the
    // other handlers already return a Result or Status.
    table.add("get_batch_jobs_dir", CommandKind::Sync,
              [](CommandContext& ctx) -> Result<std::string> { return get_batch_jobs_dir(ctx.state<AppState>()); });
    table.add("open_batch_jobs_dir", CommandKind::Sync,
              [](CommandContext& ctx) { return open_batch_jobs_dir(ctx.state<AppState>()); });
    table.add("execute_batch_job", CommandKind::Long, [](CommandContext& ctx, JobArgs a) {
        // The callback holds `ctx` by reference, so it must not be called after this handler has
        // returned.
        return execute_batch_job(ctx.state<AppState>(), ctx.shell(), a.job, [&ctx] { return ctx.closing(); });
    });
    table.add("scan_directory", CommandKind::Async, [](CommandContext& ctx, ScanArgs a) {
        return scan_directory(ctx.state<AppState>(), a.directory, a.filters, a.filter_by_objects,
                              std::move(a.selected_object_classes));
    });
    table.add("filter_files_by_objects", CommandKind::Long, [](CommandContext& ctx, ObjectFilterArgs a) {
        return filter_files_by_objects(ctx.state<AppState>(), std::move(a.paths), std::move(a.classes));
    });
}

}  // namespace tarnwick::desktop
