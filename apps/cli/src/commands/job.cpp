// `job`: one named job of a jobs file, run over its input folder with its filters, AI steps,
// thumbnails and watermark.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "cli_args.hpp"
#include "commands/job.hpp"
#include "config/config_file.hpp"
#include "tarnwick/ai/ai_pipeline.hpp"
#include "tarnwick/base/text.hpp"
#include "tarnwick/batch/batch_run.hpp"
#include "tarnwick/batch/file_walk.hpp"
#include "tarnwick/convert/process_file.hpp"
#include "tarnwick/convert/thumbnail.hpp"
#include "tarnwick/image/decode.hpp"
#include "tarnwick/image/encode.hpp"
#include "tarnwick/image/geometry.hpp"
#include "tarnwick/image/image_ops.hpp"
#include "tarnwick/platform/paths.hpp"
#include "tarnwick/settings/settings.hpp"
#include "util/batch_console.hpp"
#include "util/console.hpp"
#include "util/models_dir.hpp"

namespace fs = std::filesystem;

namespace tarnwick::cli {

namespace {

using config::JobDefinition;
using config::JobsConfig;
using term::paint;
using term::Stream;
using term::Style;

// Flushes after each text so that it appears at once, even when standard output is a pipe or a
// file and the C library would otherwise hold it in its buffer.
void out(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Accepts each corner with or without the hyphen and in any ASCII case, so "Top-Left" and
// "topleft" agree. Everything else falls to the bottom right without an error, so "top_left" lands
// there too.
WatermarkAnchor job_watermark_anchor(const std::string& position) {
    const std::string p = ascii_lower(position);
    if (p == "center") return WatermarkAnchor::Center;
    if (p == "top-left" || p == "topleft") return WatermarkAnchor::TopLeft;
    if (p == "top-right" || p == "topright") return WatermarkAnchor::TopRight;
    if (p == "bottom-left" || p == "bottomleft") return WatermarkAnchor::BottomLeft;
    return WatermarkAnchor::BottomRight;
}

// The files of the job's input folder that pass its filters, in the order of the walk.
Result<std::vector<fs::path>> scan_job_files(const JobDefinition& job) {
    const auto& f = job.filters;
    std::vector<fs::path> files;
    // The depth limit is 1 when subfolders are left out, and absent when they are included.
    TRY(walk_folder(
        job.input_directory, f.include_subdirectories ? std::nullopt : std::optional<std::size_t>(1),
        [&](const fs::directory_entry& entry) {
            // The error code keeps a file that vanishes during the walk from throwing. Its type
            // then reads as not regular and the file is passed over.
            std::error_code ec;
            if (!entry.is_regular_file(ec)) return;
            auto ext = lower_extension(entry.path());
            if (!ext) return;
            // At least one extension must match, so a job with an empty extension list selects no
            // files.
            bool wanted = false;
            for (const auto& e : f.extensions) wanted = wanted || ascii_iequals(*ext, e);
            if (!wanted) return;
            const auto size = entry.file_size(ec);
            // The size limits apply only when the size could be read. A file whose size is unknown
            // stays in the list.
            if (!ec) {
                // Sizes are rounded down to whole kilobytes and both limits are inclusive. With a
                // maximum of 1, a file of 2047 bytes passes and one of 2048 does not; with a
                // minimum of 1, a file of 1023 bytes counts as 0 and is dropped.
                const std::uint64_t kb = size / 1024;
                if (f.min_file_size_kb && kb < *f.min_file_size_kb) return;
                if (f.max_file_size_kb && kb > *f.max_file_size_kb) return;
            }
            files.push_back(entry.path());
        },
        // An output folder inside the input folder is never read.
        fs::path(job.output_directory)));
    return files;
}

// The settings of a job as the request of one file. A job's outputs are made from the
// decoded pixels whatever its steps, so that they do not depend on which steps it has. The
// job's upscale factor goes to the model as written (one it cannot take fails each file
// with the model's own message).
ProcessFileRequest job_request(const JobDefinition& job, ImageFormat format, const fs::path& file,
                               const fs::path& output_path) {
    const auto& s = job.settings;
    ProcessFileRequest r;
    r.from_pixels = true;
    // A file that cannot be read, or an AI step that fails, fails with the decoder's or the
    // model's own error.
    r.failures = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    ConversionConfig& c = r.conversion;
    c.input_path = file;
    c.output_path = output_path;
    c.target_formats = {to_output_format(format)};
    c.quality = s.quality;
    c.max_width = s.max_width;
    c.max_height = s.max_height;
    c.target_width = s.target_width;
    c.target_height = s.target_height;
    c.preserve_exif = s.preserve_exif;
    c.auto_rotate = s.auto_rotate;
    // A job that does not mention transparency keeps it.
    c.transparency_mode = s.transparency_mode.value_or(TransparencyMode::preserve());
    if (s.watermark) {
        WatermarkConfig w;
        w.image_path = s.watermark->image_path;
        w.position = job_watermark_anchor(s.watermark->position);
        w.opacity = s.watermark->opacity;
        w.scale_percent = s.watermark->scale;
        c.watermark = w;
    }
    // Upscaling and the background effect are independent of each other. The blur strength is set
    // whenever blurring is asked for, also when removal follows it, since BlurThenRemove still
    // blurs.
    if (s.ai_operations) {
        const auto& ai = *s.ai_operations;
        if (ai.upscale) r.ai.upscale_factor = ai.upscale->scale;
        if (ai.blur_background) r.ai.background_blur_strength = ai.blur_background->strength;
        r.ai.background = ai.blur_background && ai.remove_background ? BackgroundEffect::BlurThenRemove
                          : ai.blur_background                       ? BackgroundEffect::Blur
                          : ai.remove_background                     ? BackgroundEffect::Remove
                                                                     : BackgroundEffect::None;
    }
    return r;
}

// An enabled gate with no target classes counts as off. Otherwise no detection could ever match,
// and a job that requires one would lose all its thumbnails.
bool smart_gate_on(const config::ThumbnailConfig& t) {
    return t.smart && t.smart->enabled && !t.smart->target_classes.empty();
}

// A job's thumbnails: made from the pixels about to be converted, where the job's detection
// gate lets them (the run's processor, under the run's device lock).
class JobThumbnails final : public BatchThumbnails {
public:
    // The pointer is null for a job without thumbnail settings. It is not owned, so the settings
    // must outlive this object.
    explicit JobThumbnails(const config::ThumbnailConfig* t) : t_(t) {}

    // One path per planned file, in the order of the file indexes, because from_pixels looks its
    // path up by index. JobLines hands them over when the plan is known, which has to come before
    // the first image.
    void set_paths(std::vector<fs::path> paths) { paths_ = std::move(paths); }
    // Stores the processor or the error that its creation gave. The error is kept, not raised, so
    // that it comes back from the gate for each image that needs a detection.
    void set_processor(const Result<std::shared_ptr<AIImageProcessor>>& processor,
                       std::function<Result<std::shared_ptr<void>>()> lock) {
        processor_ = processor;
        lock_ = std::move(lock);
        // The user's settings are loaded only when the gate will use them.
        if (t_ && smart_gate_on(*t_)) detection_ = detection_options_from(load_settings_or_default().ai);
    }

    bool wants_pixels(std::size_t) const override { return t_ && t_->enabled; }
    // Relies on `t_` being set: run_job gives this object to the batch only when the thumbnail
    // settings exist and are enabled. An image the gate turns down is a success without a
    // thumbnail, while a detection that fails is an error.
    Status from_pixels(std::size_t index, const img::Image& image) override {
        TRY_ASSIGN(const bool wanted, gate(image));
        if (!wanted) return {};
        return write_thumbnail(paths_[index], image);
    }

private:
    // Whether the detection gate lets this image have a thumbnail.
    Result<bool> gate(const img::Image& image) const {
        // Without a working gate every image passes, and no processor is needed.
        if (!smart_gate_on(*t_)) return true;
        // Tells apart a processor that was never handed over, this line, from one that could not
        // be created, the next line, which passes on its own error.
        if (!processor_) return Error("AI steps were asked for without AI models");
        if (!processor_->ok()) return processor_->error();
        std::vector<Detection> found;
        {
            // The lock lasts to the end of this block, so it covers the detection alone. Comparing
            // the results and writing the thumbnail happen after it is released and do not hold up
            // other users of the device.
            TRY_ASSIGN(auto held, lock_());
            TRY_ASSIGN(found, (**processor_)->detect_objects(image, detection_));
        }
        // One detection that is confident enough and of a wanted class decides for the thumbnail.
        // With a minimum of 0.5 and the class "dog", a dog found at 0.4 does not count, while one
        // at exactly 0.5 does.
        for (const auto& d : found)
            for (const auto& c : t_->smart->target_classes)
                if (d.confidence >= t_->smart->min_confidence && class_name_matches(d.class_name, c)) return true;
        // Without a match, the thumbnail is made unless the job requires a detection. A job that
        // does not require one therefore gets a thumbnail for each image whose detection ran
        // without error.
        return !t_->smart->require_detection;
    }

    // Every crop mode scales to fit the box, enlarging a smaller image; a box too large to
    // make fails this file only.
    Status write_thumbnail(const fs::path& thumb_path, const img::Image& image) const {
        std::error_code ec;
        // A bare file name has no parent, and creating an empty path would fail. A folder that
        // already exists is not an error, so files sharing one folder can each make this call.
        if (thumb_path.has_parent_path()) {
            fs::create_directories(thumb_path.parent_path(), ec);
            if (ec) return Error(ec.message());
        }
        vips::VImage thumb;
        try {
            // Each side has its own default of 400, so a job that sets only a width of 200 gets a
            // box of 200x400.
            thumb = img::resize_fit(image, t_->width.value_or(400), t_->height.value_or(400));
        } catch (const vips::VError& e) {
            return Error(fmt::format("Failed to make thumbnail {}: {}", thumb_path.string(), e.what()));
        }
        // The encoding follows the extension of the thumbnail's own path, with default options;
        // the job's quality setting is not applied to thumbnails.
        TRY_ASSIGN(auto bytes, img::encode_for_path(thumb, thumb_path, img::EncodeOptions{}));
        return img::write_file_atomic(thumb_path, bytes);
    }

    const config::ThumbnailConfig* t_;
    std::vector<fs::path> paths_;
    // Empty until set_processor is called. Once filled, the inner result holds either the
    // processor or its creation error, and gate() needs all three states.
    std::optional<Result<std::shared_ptr<AIImageProcessor>>> processor_;
    // Taken around each detection; the returned handle holds the device for as long as it lives.
    std::function<Result<std::shared_ptr<void>>()> lock_;
    DetectionOptions detection_;
};

// The run's events as the lines of the console.
class JobLines final : public FolderBatchSink {
public:
    JobLines(BatchConsole& con, bool progress, JobThumbnails& thumbnails)
        : con_(con), progress_(progress), thumbnails_(thumbnails) {}

    // Keeps a copy of the file list so that finished() can name a file from its index, and passes
    // the thumbnail paths on. The notes about the plan are printed before the bar is shown.
    void planned(const std::vector<fs::path>& files, const BatchOutputPlan& plan,
                 const DerivedOutputPlan* thumbnails) override {
        files_ = files;
        con_.plan_notes(files, plan, thumbnails);
        if (thumbnails) thumbnails_.set_paths(thumbnails->outputs);
        con_.show_bar(plan, progress_);
    }
    // Starts the clock for the closing summary, so the time spent on planning before this call is
    // not counted.
    void conversion_started() override { started_ = std::chrono::steady_clock::now(); }
    void ai_ready(const Result<std::shared_ptr<AIImageProcessor>>& processor,
                  const std::function<Result<std::shared_ptr<void>>()>& lock) override {
        thumbnails_.set_processor(processor, lock);
    }
    // The outcome is counted before the failure line is printed, so the totals include files that
    // get no line of their own.
    void finished(std::size_t index, const Result<ConversionResult>& outcome) override {
        (outcome.ok() ? succeeded : failed).fetch_add(1);
        con_.advance_bar();
        // A file that Ctrl+C stopped (its conversion or AI step) is counted as a failure but
        // gets no line of its own. A line keeps the causes: a write refused for a full disk
        // or a size limit says so only there.
        if (!outcome.ok()) con_.file_failed(files_[index], outcome.error(), true);
    }
    // The bar is closed before the summary is printed. The figures are this object's own counters
    // and not the totals passed in.
    void conversion_finished(const BatchRunTotals&) override {
        con_.finish_bar();
        if (!con_.quiet()) con_.results(succeeded.load(), failed.load(), elapsed_seconds(started_));
    }

    // Atomic so that files finishing on different threads can be counted without a lock. Public
    // because run_job reads `failed` after the run to decide the result of the command.
    std::atomic<std::uint64_t> succeeded{0}, failed{0};

private:
    BatchConsole& con_;
    bool progress_;
    JobThumbnails& thumbnails_;
    std::vector<fs::path> files_;
    std::chrono::steady_clock::time_point started_;
};

// Quiet removes the heading and the note about an empty file, but the jobs themselves are still
// printed, since they are what the caller asked for.
void print_job_list(const JobsConfig& cfg, bool quiet) {
    if (cfg.jobs.empty()) {
        if (!quiet) out(paint("No jobs defined in config file", Style::Yellow) + "\n");
        return;
    }
    if (!quiet) out(fmt::format("{}:\n\n", paint("Available Jobs", Style::CyanBold)));
    for (const auto& j : cfg.jobs) {
        out(paint(fmt::format("• {}", display_text(j.name)), Style::GreenBold) + "\n");
        if (j.description) out(fmt::format("  {}\n", display_text(*j.description)));
        out(fmt::format("  ID: {}\n", paint(display_text(j.id), Style::Dimmed)));
        out(fmt::format("  Input: {}\n", display_text(j.input_directory)));
        out(fmt::format("  Output: {}\n", display_text(j.output_directory)));
        out(fmt::format("  Format: {} @ {}% quality\n", display_text(j.settings.target_format), j.settings.quality));
        out("\n");
    }
}

void print_dry_run(const JobDefinition& job, const std::vector<fs::path>& files) {
    out(fmt::format("{}:\n", paint("Dry run - files that would be processed", Style::YellowBold)));
    // Shows at most ten names and gives the rest as a number: for 25 files, ten lines and then
    // "... and 15 more".
    for (std::size_t i = 0; i < files.size() && i < 10; ++i) out(fmt::format("  {}: {}\n", i + 1, display_path(files[i])));
    if (files.size() > 10) out(fmt::format("  ... and {} more\n", files.size() - 10));
    const auto& s = job.settings;
    out(fmt::format("\n{}\n", paint("Settings:", Style::YellowBold)));
    out(fmt::format("  Format: {}\n", display_text(s.target_format)));
    out(fmt::format("  Quality: {}\n", s.quality));
    if (s.max_width) out(fmt::format("  Max width: {}px\n", *s.max_width));
    if (s.max_height) out(fmt::format("  Max height: {}px\n", *s.max_height));
    out(fmt::format("  Preserve EXIF: {}\n", s.preserve_exif));
    out(fmt::format("  Auto-rotate: {}\n", s.auto_rotate));
}

}  // namespace

// Goes from the cheapest step to the dearest: load the file, list or choose a job, check and scan
// the input folder, stop there for a dry run, and only then set up the console, the models and the
// batch. A listing returns before the name is looked at, so it needs none.
Status run_job(const std::string& name, const fs::path& config_path, bool list, bool dry_run, bool progress,
               bool quiet) {
    TRY_ASSIGN(JobsConfig cfg, config::load_jobs_config(config_path));
    if (list) {
        print_job_list(cfg, quiet);
        return {};
    }
    // Points into `cfg.jobs`, as do the thumbnail settings used later. `cfg` must therefore stay
    // alive and unchanged until the batch has ended.
    const JobDefinition* job = nullptr;
    // Goes by the order of the jobs file, with name and id on equal terms: an earlier job whose id
    // matches wins over a later one whose name does.
    for (const auto& j : cfg.jobs)
        if (ascii_iequals(j.name, name) || ascii_iequals(j.id, name)) {
            job = &j;
            break;
        }
    if (!job) return Error(fmt::format("Job not found: {}", display_text(name)));
    if (!quiet) {
        out(fmt::format("{}\n\n", paint(fmt::format("Job: {}", display_text(job->name)), Style::CyanBold)));
        if (job->description) out(fmt::format("Description: {}\n\n", display_text(*job->description)));
    }
    std::error_code ec;
    const auto in_status = fs::status(job->input_directory, ec);
    if (ec || !fs::exists(in_status))
        return Error(fmt::format("Input directory does not exist: {}", display_text(job->input_directory)));

    TRY_ASSIGN(std::vector<fs::path> files, scan_job_files(*job));
    // Finding nothing to do is a success, so a scheduled job over an empty folder does not report
    // failure.
    if (files.empty()) {
        if (!quiet) out(paint("No matching files found", Style::Yellow) + "\n");
        return {};
    }
    // A dry run prints the count even under quiet, because its whole result is this text.
    if (!quiet || dry_run) out(paint(fmt::format("Found {} files to process", files.size()), Style::Cyan) + "\n\n");
    if (dry_run) {
        print_dry_run(*job, files);
        return {};
    }
    // Parsed after the dry run has returned, so a dry run shows the format as written and does not
    // fail on an unknown one.
    auto format = parse_target_format(job->settings.target_format);
    if (!format.ok()) return std::move(format).error();

    BatchConsole con(quiet);
    // Owns the token for the rest of this function. The request gets only a raw pointer to it,
    // which is valid because the batch ends before this goes out of scope.
    TRY_ASSIGN(const std::shared_ptr<CancelToken> cancel, con.cancel_on_ctrl_c());

    FolderBatchRequest request;
    request.input_dir = job->input_directory;
    request.output_dir = job->output_directory;
    // Empties `files`, so the count and the dry-run list have to be printed before this point.
    request.files = std::move(files);
    request.format = *format;
    // The paths are left empty because this one request stands for all files of the job.
    request.with_ai = job_request(*job, *format, {}, {});
    request.without_ai = request.with_ai;
    // One processor with every model group serves the run's AI steps and detections; its
    // creation error fails each file that needs it.
    const auto& thumbnail = job->settings.thumbnail;
    // A detection gate needs the models even when the job has no AI step of its own, so it is
    // weighed separately below.
    const bool smart_thumbnails = thumbnail && thumbnail->enabled && smart_gate_on(*thumbnail);
    if (request.with_ai.ai.any() || smart_thumbnails) request.models = {true, true, true};
    request.models_dir = resolve_models_dir();
    // Rules out falling back to a plain conversion when the models are missing, which would give
    // outputs that lack the steps the job names.
    request.convert_without_ai_when_unavailable = false;
    // A detection gate that cannot detect anything would drop every thumbnail.
    request.detector_required = smart_thumbnails;
    request.one_thread_with_ai = false;
    request.shut_down_processor = false;
    JobThumbnails thumbnails(thumbnail ? &*thumbnail : nullptr);
    if (thumbnail && thumbnail->enabled) {
        std::string root = thumbnail->output_suffix;
        // Removes leading underscores so that a file-name suffix can serve as a folder name:
        // "_thumbs" becomes "thumbs". For a text of underscores only, the search returns npos, and
        // the minimum turns that into the full length, so the name becomes empty and the
        // thumbnails go under the output folder itself.
        root.erase(0, std::min(root.find_first_not_of('_'), root.size()));
        request.thumbnail_root = fs::path(job->output_directory) / root;
        request.thumbnails = &thumbnails;
    }
    request.cancel = cancel.get();

    JobLines lines(con, progress, thumbnails);
    // Returns at once when the run as a whole fails. Failures of single files do not end up here;
    // they are counted in `lines` and turned into one error below, so the command fails if even
    // one file did.
    TRY(run_folder_batch(request, lines));
    if (const auto failed = lines.failed.load()) return Error(fmt::format("{} files failed to process", failed));
    return {};
}

namespace {

struct JobArgs {
    std::optional<std::string> name;
    // A relative path, so by default the jobs file is looked for in the current folder.
    fs::path config = "jobs.yaml";
    bool list = false;
    bool dry_run = false;
    bool progress = false;
};

void tarnwick_describe(rec::Fields<JobArgs>& f) {
    using A = JobArgs;
    f.name("JobArgs");
    // The parser insists on a name unless a listing is asked for, which is why the command below
    // can replace a missing name with an empty text.
    f.optional("name", &A::name).positional().required_unless("list").help("Job name or ID (required unless --list is used)");
    f.defaulted("config", &A::config).short_name('c').help("Configuration file containing job definitions");
    f.defaulted("list", &A::list).flag().short_name('l').help("List available jobs");
    f.defaulted("dry_run", &A::dry_run).flag().help("Show what would be processed without executing");
    f.defaulted("progress", &A::progress).flag().help("Show progress bar");
}

CommandSpec job_command() {
    return command<JobArgs>("job", "Execute a saved batch job", [](const JobArgs& a, const GlobalFlags& g) {
        return run_job(a.name.value_or(""), a.config, a.list, a.dry_run, a.progress, g.quiet);
    });
}

}  // namespace

TWK_CLI_COMMAND(order::job, job_command);

}  // namespace tarnwick::cli
