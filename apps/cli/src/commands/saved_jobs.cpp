// `job-ui` and `job-file`: the desktop program's saved batch jobs, run as batches.

#include "commands/saved_jobs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "cli_args.hpp"
#include "tarnwick/base/text.hpp"
#include "tarnwick/platform/files.hpp"
#include "tarnwick/platform/process.hpp"
#include "tarnwick/settings/settings.hpp"
#include "util/console.hpp"
#include "tarnwick/base/unicode_text.hpp"

namespace fs = std::filesystem;

namespace tarnwick::cli {

fs::path resolve_jobs_dir() {
    // Tries the per-user folder first. A HOME that is unset, empty or not valid UTF-8 is passed
    // over, and the last choice depends on the current folder.
    if (auto dir = app_data_dir()) return *dir / "batch_jobs";
    const char* home = std::getenv("HOME");
    if (home && *home && is_valid_utf8(home)) return fs::path(home) / ".tarnwick" / "batch_jobs";
    return fs::path("batch_jobs");
}

Result<std::vector<BatchJob>> list_ui_jobs(const fs::path& folder) {
    std::error_code ec;
    const auto st = fs::status(folder, ec);
    // A folder whose status cannot be read is treated like one that does not exist and gives an
    // empty list. Only a folder that is there but cannot be opened or read through becomes an
    // error.
    if (ec || !fs::exists(st)) return std::vector<BatchJob>{};
    fs::directory_iterator it(folder, ec);
    if (ec) return Error(ec.message());
    std::vector<BatchJob> jobs;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return Error(ec.message());
        const fs::path& p = it->path();
        if (p.extension() != ".json" || p.stem().empty()) continue;  // case-sensitive, as saved
        auto text = read_utf8_file(p);
        // One damaged file must not hide the other jobs, so a failure to read or parse skips that
        // file only. load_job_file, which is given a single file, reports the same failures.
        if (!text.ok()) continue;
        auto job = batch_job_from_file_json(*text);
        if (!job.ok()) continue;
        jobs.push_back(std::move(job).value());
    }
    // Needed after the loop because an increment that fails turns the iterator into the end
    // iterator. The loop then stops as if it were finished, and a partial list would pass for a
    // complete one.
    if (ec) return Error(ec.message());
    // The times are compared as text, so the order is one of time only while the texts share a
    // layout that puts the largest unit first. Jobs with equal texts keep the order in which the
    // folder gave them.
    std::stable_sort(jobs.begin(), jobs.end(),
                     [](const BatchJob& a, const BatchJob& b) { return a.last_modified > b.last_modified; });
    return jobs;
}

Result<std::optional<BatchJob>> find_job(const fs::path& folder, const std::optional<std::string>& id,
                                         const std::optional<std::string>& name) {
    // Starts from the sorted list, so when several jobs share an id or a name, the most recently
    // modified one is chosen.
    TRY_ASSIGN(std::vector<BatchJob> jobs, list_ui_jobs(folder));
    // Compared exactly with the id in the job's own text; the parser is not given the file name.
    // If no id matches and a name was passed as well, the search goes on with the name.
    if (id) {
        for (auto& j : jobs)
            if (j.id == *id) return std::optional<BatchJob>(std::move(j));
    }
    if (name) {
        const std::string wanted = to_lower_unicode(*name);
        for (auto& j : jobs)
            if (to_lower_unicode(j.name) == wanted) return std::optional<BatchJob>(std::move(j));
    }
    return std::optional<BatchJob>{};
}

// Copies the settings field by field, so a setting added to saved jobs has no effect on the batch
// until it is copied here too.
BatchArgs batch_args_for_job(const BatchJob& job, bool progress) {
    const JobSettings& s = job.settings;
    BatchArgs a;
    a.input = job.input_directory;
    a.output = job.output_directory;
    a.format = s.target_format;
    a.quality = s.quality;
    a.recursive = job.filters.include_subdirectories;
    a.progress = progress;
    a.filter_by_objects = s.filter_by_objects;
    a.object_classes = s.selected_object_classes;
    a.generate_thumbnails = s.generate_thumbnails;
    a.thumbnail_max_width = s.thumbnail_max_width;
    a.thumbnail_max_height = s.thumbnail_max_height;
    a.ai_upscale = s.ai_upscale_enabled;
    a.ai_upscale_factor = s.ai_upscale_factor;
    a.ai_background_effect = s.ai_background_effect;
    a.ai_blur_strength = s.ai_blur_strength;
    a.ai_smart_crop = s.ai_smart_crop;
    a.ai_privacy_blur = s.ai_privacy_blur;
    a.ai_privacy_blur_strength = s.ai_privacy_blur_strength;
    a.ai_face_confidence = s.ai_face_confidence;
    a.ai_background_removal_threshold = s.ai_background_removal_threshold;
    a.max_width = s.max_width;
    a.max_height = s.max_height;
    // The stored width may remain in a job whose resizing is switched off, so it is passed on only
    // when the switch is set.
    if (s.enable_target_resize) a.target_width = s.target_resize_width;
    a.preserve_exif = s.preserve_exif;
    a.transparency_mode = s.transparency_mode;
    return a;
}

// The shared last step of both commands: whether a job was found in the folder or read from a
// named file, it runs through the ordinary batch command.
Status run_ui_job(const BatchJob& job, bool progress, bool quiet) {
    return run_batch_command(batch_args_for_job(job, progress), quiet);
}

// Needs no jobs folder, since the file is named directly. Each failure keeps its cause and gains a
// context that tells reading from parsing.
Status load_job_file(const fs::path& file, bool progress, bool quiet) {
    auto text = read_utf8_file(file);
    if (!text.ok()) return std::move(text).error().context(fmt::format("Failed to read job file: {}", display_path(file)));
    auto job = batch_job_from_file_json(*text);
    if (!job.ok()) return std::move(job).error().context("Failed to parse job file JSON");
    return run_ui_job(*job, progress, quiet);
}

namespace {

struct JobUiArgs {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<fs::path> jobs_dir;
    bool list = false;
    bool progress = false;
};

struct JobFileArgs {
    fs::path file;
    bool progress = false;
};

void tarnwick_describe(rec::Fields<JobUiArgs>& f) {
    using A = JobUiArgs;
    f.name("JobUiArgs");
    // The id and the name exclude each other on the command line, although find_job itself could
    // take both.
    f.optional("id", &A::id).conflicts_with("name").help("Job ID to run (matches JSON filename without extension)");
    f.optional("name", &A::name).conflicts_with("id").help("Job name to run (case-insensitive match)");
    f.optional("jobs_dir", &A::jobs_dir).help("Jobs directory (defaults to LOCALAPPDATA/Tarnwick/batch_jobs)");
    f.defaulted("list", &A::list).flag().help("List available jobs in the directory");
    f.defaulted("progress", &A::progress).flag().help("Show progress bar while running");
}

void tarnwick_describe(rec::Fields<JobFileArgs>& f) {
    using A = JobFileArgs;
    f.name("JobFileArgs");
    f.required("file", &A::file).positional().help("Path to batch job JSON file (e.g., <jobs_dir>/<id>.json)");
    f.defaulted("progress", &A::progress).flag().help("Show progress bar");
}

// Listing comes first and ignores any id or name. Its output is not affected by quiet, which is
// handed only to the run of a job.
Status run_job_ui(const JobUiArgs& a, const GlobalFlags& g) {
    const fs::path folder = a.jobs_dir.value_or(resolve_jobs_dir());
    const std::string shown = display_path(folder);
    if (a.list) {
        TRY_ASSIGN(std::vector<BatchJob> jobs, list_ui_jobs(folder));
        if (jobs.empty()) {
            term::out_line(fmt::format("No jobs found in {}", shown));
            return {};
        }
        term::out_line(fmt::format("Available jobs in {}:", shown));
        term::out_line("");
        // Prints the id before the name, so that it can be copied into the `id` option when
        // several jobs have the same name.
        for (const auto& j : jobs) term::out_line(fmt::format("{}  -  {}", display_text(j.id), display_text(j.name)));
        return {};
    }
    TRY_ASSIGN(std::optional<BatchJob> job, find_job(folder, a.id, a.name));
    // Also reached when neither an id nor a name was given, because find_job then has nothing to
    // match and returns no job.
    if (!job) return Error("Job not found (id/name)");
    return run_ui_job(*job, a.progress, g.quiet);
}

// run_job_ui already takes the arguments and the global flags in the form a command handler needs,
// so it is passed directly; `job-file` below uses a lambda to unpack them.
CommandSpec job_ui_command() {
    return command<JobUiArgs>("job-ui", "Execute or list UI batch jobs by ID or name from a jobs directory", run_job_ui);
}

CommandSpec job_file_command() {
    return command<JobFileArgs>(
        "job-file", "Execute a saved batch job from a UI job JSON file (same format as the desktop app)",
        [](const JobFileArgs& a, const GlobalFlags& g) { return load_job_file(a.file, a.progress, g.quiet); });
}

}  // namespace

TWK_CLI_COMMAND(order::job_ui, job_ui_command);
TWK_CLI_COMMAND(order::job_file, job_file_command);

}  // namespace tarnwick::cli
