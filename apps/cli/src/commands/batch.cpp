// `batch`: the checks of the folders, the configuration file and the format, then the core's
// folder batch (the scan, object filter, output plan, AI processor, conversion and thumbnails
// pass) with its events shown on the console, and the reports.

#include "commands/batch.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "tarnwick/ai/performance.hpp"
#include "tarnwick/base/text.hpp"
#include "tarnwick/batch/batch_run.hpp"
#include "tarnwick/batch/performance_monitor.hpp"
#include "tarnwick/settings/settings.hpp"
#include "util/batch_console.hpp"
#include "util/console.hpp"
#include "util/models_dir.hpp"

namespace fs = std::filesystem;

namespace tarnwick::cli {

namespace {

using term::paint;
using term::Stream;
using term::Style;

// A function without arguments, because the thumbnails pass is handed the function itself, while
// the object filter calls it at once and keeps the result.
DetectionOptions detection_options_from_settings() { return detection_options_from(load_settings_or_default().ai); }

// A file's name in a line of the run; a control character in it (a line feed, an escape
// sequence) is written escaped so that it can neither split the line nor move the cursor.
std::string display_name(const fs::path& p) { return display_path(p.filename()); }

// "{class} ({percent:.0}%)" of every detection whose class is wanted, in detection order.
std::vector<std::string> format_detections(const std::vector<Detection>& found,
                                           const std::vector<std::string>& wanted) {
    // Confidence is a fraction and is rounded to a whole percent: a person at 0.876 gives "person
    // (88%)".
    std::vector<std::string> out;
    for (const auto& d : matching_detections(found, wanted))
        out.push_back(fmt::format("{} ({:.0f}%)", d.class_name, d.confidence * 100.0f));
    return out;
}

// Each AI step is timed in the session log, as every AI operation of the program is.
class StepTimer : public FileStageSink {
public:
    // Starts a tracker for the AI stages only. Converting has no name, so no tracker is made and
    // the matching finished call does nothing.
    void started(FileStage stage) override {
        if (const char* name = ai_op_name(stage)) tracker_.emplace(AiOpTracker::start(name));
    }
    void finished(FileStage) override {
        // Finishing uses the tracker up; the reset then empties the optional, so a further
        // finished call without a new start finds nothing to end.
        if (tracker_) std::move(*tracker_).finish();
        tracker_.reset();
    }

private:
    static const char* ai_op_name(FileStage stage) {
        // The switch has no default, so compilers that check enum switches can point out a stage
        // added later without a case here. The return after it covers a value outside the listed
        // ones.
        switch (stage) {
            case FileStage::Upscaling: return "AI Upscale";
            case FileStage::BackgroundBlur: return "Background Blur";
            case FileStage::BackgroundRemove: return "Background Remove";
            case FileStage::SmartCrop: return "Smart Crop";
            case FileStage::PrivacyBlur: return "Privacy Blur";
            case FileStage::Converting: return nullptr;
        }
        return nullptr;
    }
    // Holds one stage at a time. BatchLines::stages makes a new StepTimer on each call, so files
    // converted side by side do not share a tracker.
    std::optional<AiOpTracker> tracker_;
};

// The run's events as the lines of the console, and the measures of its phases.
class BatchLines final : public FolderBatchSink, public FolderThumbnailSink {
public:
    // The console and the class list are kept as references, so both must outlive this object.
    BatchLines(BatchConsole& con, const std::vector<std::string>& classes, bool progress)
        : con_(con), classes_(classes), progress_(progress) {}

    // -- the files and the object filter
    void found(const std::vector<fs::path>& files) override {
        // Copied because the filter events that follow give only an index into this list.
        files_ = files;
        if (con_.quiet()) return;
        if (files.empty()) return con_.out(paint("No matching files found", Style::Yellow));
        con_.out(paint(fmt::format("Found {} files to process", files.size()), Style::CyanBold));
        con_.out("");
    }
    void filter_started(const std::vector<std::string>& classes) override {
        if (!con_.quiet()) {
            std::string joined;
            // Puts the separator before each name but the first: person and dog become "person,
            // dog".
            for (std::size_t i = 0; i < classes.size(); ++i) joined += (i ? ", " : "") + classes[i];
            con_.out(paint(fmt::format("Filtering by object classes: {}", joined), Style::Cyan));
            con_.out("");
        }
        // Started outside the quiet test, because matched and filter_finished use the monitor
        // without checking that it exists. This event must therefore come before both.
        filter_monitor_.emplace(PerformanceMonitor::start("object_detection_filtering"));
    }
    // This overload takes an index and belongs to the object filter; the load_failed that takes a
    // label belongs to the thumbnails pass. The same split holds for detection_failed.
    void load_failed(std::size_t i, const Error& e) override {
        if (!con_.quiet())
            con_.err(fmt::format("  {} Failed to load {}: {}", paint("✗", Style::Red, Stream::Err),
                                 display_name(files_[i]), display_text(e.message())));
    }
    void detection_failed(std::size_t i, const Error& e) override {
        if (!con_.quiet())
            con_.err(fmt::format("  {} Object detection failed for {}: {}", paint("⚠", Style::Yellow, Stream::Err),
                                 display_name(files_[i]), display_text(e.message())));
    }
    // Goes to standard output, as a file without the wanted objects is a normal outcome and not a
    // failure.
    void not_matched(std::size_t i) override {
        if (!con_.quiet())
            con_.out(fmt::format("  {} {} - No target objects", paint("✗", Style::Red), display_name(files_[i])));
    }
    void matched(std::size_t i, const std::vector<Detection>& found) override {
        auto texts = format_detections(found, classes_);
        // One sample for each matched file, taken in quiet mode too; files that failed or did not
        // match add none.
        filter_monitor_->sample();
        if (!con_.quiet())
            con_.out(fmt::format("  {} {} - Found: {}", paint("✓", Style::Green), display_name(files_[i]),
                                 fmt::join(texts, ", ")));
    }
    void filter_finished(std::size_t matched) override {
        // finish uses the monitor up, so its result is kept for summary and the optional is
        // emptied. This comes before the early returns, so it happens in quiet mode as well.
        filter_metrics_ = std::move(*filter_monitor_).finish();
        filter_monitor_.reset();
        if (con_.quiet()) return;
        if (matched == 0) return con_.out(paint("No files matched object detection filter", Style::Yellow));
        con_.out(paint(fmt::format("Matched {} files after filtering", matched), Style::CyanBold));
        con_.out("");
    }

    // -- the conversion
    void planned(const std::vector<fs::path>& files, const BatchOutputPlan& plan, const DerivedOutputPlan*) override {
        // Indexes in the conversion events refer to this list, not to the one from found. If the
        // filter kept only the third and sixth files, index 0 now means the third. The copy is
        // made in quiet mode too, because finished looks up the path of a failed file either way.
        files_ = files;
        con_.plan_notes(files, plan, nullptr);
        con_.show_bar(plan, progress_);
    }
    // Sets the start time and the monitor that finished and conversion_finished rely on without
    // checking, so it must come before both.
    void conversion_started() override {
        started_at_ = std::chrono::steady_clock::now();
        monitor_.emplace(PerformanceMonitor::start("batch_image_conversion"));
    }
    void ai_ready(const Result<std::shared_ptr<AIImageProcessor>>& processor,
                  const std::function<Result<std::shared_ptr<void>>()>&) override {
        // A failed load is shown as a warning, and this event has no way to stop the run. The
        // function passed as second parameter is not used.
        if (processor.ok() || con_.quiet()) return;
        con_.err(fmt::format("{}: Failed to load AI models: {}", paint("Warning", Style::YellowBold, Stream::Err),
                             display_text(processor.error().message())));
        con_.err("Proceeding without AI enhancement...");
    }
    void threads_chosen(std::size_t, std::optional<std::uint64_t> asked, bool with_ai) override {
        // Shown only when AI is in use and the user asked for a thread count other than 1. Asking
        // for 8 prints the note; asking for 1 or for nothing does not, as no wish is overridden
        // then.
        if (with_ai && asked && *asked != 1 && !con_.quiet())
            con_.out(fmt::format("{}: Using single-threaded processing for AI operations to avoid GPU driver conflicts",
                                 paint("Info", Style::Cyan)));
    }
    std::unique_ptr<FileStageSink> stages(std::size_t) override { return std::make_unique<StepTimer>(); }
    void finished(std::size_t i, const Result<ConversionResult>& outcome) override {
        if (outcome.ok()) {
            // The counters are atomic, so calls arriving from several threads lose no count.
            succeeded.fetch_add(1);
            monitor_->sample();
            con_.advance_bar();
            return;
        }
        failed.fetch_add(1);
        // The bar moves on for a failed file too, so it shows files handled and not files
        // converted. Failures take no sample from the monitor.
        con_.advance_bar();
        // Not guarded by a quiet test, unlike most lines of this class: the console is told of a
        // failed file in either mode.
        con_.file_failed(files_[i], outcome.error(), true);
    }
    void conversion_finished(const BatchRunTotals&) override {
        // The bar is ended first, so that the report below is not printed into it.
        con_.finish_bar();
        // Read before the monitor is finished, so the time spent closing the measurement is not
        // counted.
        const double seconds = elapsed_seconds(started_at_);
        // Kept before the quiet return. The totals passed in are ignored; the report uses this
        // object's own counters.
        conversion_metrics_ = std::move(*monitor_).finish();
        monitor_.reset();
        if (con_.quiet()) return;
        con_.results(succeeded.load(), failed.load(), seconds);
        const PerformanceMetrics& m = *conversion_metrics_;
        con_.out("");
        con_.out(fmt::format("{}:", paint("Performance Metrics", Style::CyanBold)));
        con_.out(fmt::format("  CPU Usage: {:.1f}%", m.cpu_load_percent));
        con_.out(fmt::format("  Memory: {} MB (Peak: {} MB)", m.memory_delta_mb, m.peak_memory_mb));
        if (m.gpu_utilization_percent) con_.out(fmt::format("  GPU Usage: {:.1f}%", *m.gpu_utilization_percent));
        // The GPU figures are optional and are left out when they were not measured. Without a
        // peak the change stands in for it: 300 MB and no peak prints "300 MB (Peak: 300 MB)".
        if (m.gpu_memory_delta_mb)
            con_.out(fmt::format("  GPU Memory: {} MB (Peak: {} MB)", *m.gpu_memory_delta_mb,
                                 m.peak_gpu_memory_mb.value_or(*m.gpu_memory_delta_mb)));
    }
    void processor_still_referenced() override {
        if (!con_.quiet())
            con_.err(fmt::format("{}: AI processor still has active references during cleanup",
                                 paint("Warning", Style::Yellow, Stream::Err)));
    }

    // -- the thumbnails pass
    void thumbnails_started() override {
        if (!con_.quiet()) {
            con_.out("");
            con_.out(fmt::format("{}...", paint("Generating thumbnails", Style::CyanBold)));
        }
        // Started in quiet mode too, since written and thumbnails_finished use the monitor without
        // a check.
        thumb_monitor_.emplace(PerformanceMonitor::start("thumbnail_generation"));
    }
    void load_failed(const std::string& label, const Error& e) override {
        thumb_line(Stream::Err, "✗", Style::Red, fmt::format("{} - Load failed: {}", label, display_text(e.message())));
    }
    // Marked as a warning and not as a failure, because the thumbnail is still attempted with the
    // fallback.
    void detection_failed(const std::string& label, const Error& e) override {
        thumb_line(Stream::Err, "⚠", Style::Yellow,
                   fmt::format("{} - Detection failed, using fallback: {}", label, display_text(e.message())));
    }
    void render_failed(const std::string& label, const Error& e) override {
        thumb_line(Stream::Err, "✗", Style::Red,
                   fmt::format("{} - Generation failed: {}", label, display_text(e.message())));
    }
    void save_failed(const std::string& label, const Error& e) override {
        thumb_line(Stream::Err, "✗", Style::Red, fmt::format("{} - Save failed: {}", label, display_text(e.message())));
    }
    // The count tells how the thumbnail was framed: 0 gives "[center]" and 3 gives "[smart (3
    // objects)]".
    void written(const std::string& label, std::size_t detections) override {
        thumb_monitor_->sample();
        thumb_line(
            Stream::Out, "✓", Style::Green,
            fmt::format("{} [{}]", label,
                        detections == 0 ? std::string("center") : fmt::format("smart ({} objects)", detections)));
    }
    // The monitor is closed on both outcomes, but its figures are kept only on success, so summary
    // leaves out a pass that failed. Such a failure is printed as a warning here.
    void thumbnails_finished(const Result<std::size_t>& made) override {
        auto m = std::move(*thumb_monitor_).finish();
        thumb_monitor_.reset();
        if (made.ok()) {
            if (!con_.quiet())
                con_.out(fmt::format("{}: {} thumbnails created", paint("Success", Style::GreenBold), *made));
            thumb_metrics_ = std::move(m);
        } else if (!con_.quiet()) {
            con_.err(fmt::format("{}: {}",
                                 paint("Warning: Thumbnail generation failed", Style::YellowBold, Stream::Err),
                                 display_text(made.error().message())));
        }
    }

    // The overall summary, when a phase besides the conversion was measured.
    void summary() const {
        // The last test guards the dereference on the next line: the conversion figures stay empty
        // until conversion_finished has run.
        if (con_.quiet() || (!filter_metrics_ && !thumb_metrics_) || !conversion_metrics_) return;
        std::vector<PerformanceMetrics> all{*conversion_metrics_};
        if (filter_metrics_) all.push_back(*filter_metrics_);
        if (thumb_metrics_) all.push_back(*thumb_metrics_);
        auto s = summarize_metrics(std::move(all));
        con_.out("");
        con_.out(fmt::format("{}:", paint("Overall Performance Summary", Style::CyanBold)));
        // The duration is held in milliseconds: 2500 prints as "2.50s".
        con_.out(fmt::format("  Total Duration: {:.2f}s", static_cast<float>(s.total_duration_ms) / 1000.0f));
        con_.out(fmt::format("  Total Items: {}", s.total_items));
        con_.out(fmt::format("  Overall Throughput: {:.2f} items/sec", s.overall_items_per_second));
    }

    // Public because run_batch_command reads the failure count after the run to choose its return
    // value.
    std::atomic<std::uint64_t> succeeded{0}, failed{0};

private:
    // The quiet test for the lines about single thumbnails stands here once, so the events above
    // need none. The mark is painted for the stream the line goes to.
    void thumb_line(Stream s, const char* mark, Style style, const std::string& rest) const {
        if (con_.quiet()) return;
        const std::string line = fmt::format("  {} {}", paint(mark, style, s), rest);
        s == Stream::Out ? con_.out(line) : con_.err(line);
    }

    BatchConsole& con_;
    // Refers to the filter_classes of the request in run_batch_command, which therefore has to
    // stay alive and in place during the run.
    const std::vector<std::string>& classes_;
    bool progress_;
    std::vector<fs::path> files_;
    std::chrono::steady_clock::time_point started_at_;
    // Each monitor is filled by the event that starts its phase and emptied by the one that ends
    // it.
    std::optional<PerformanceMonitor> filter_monitor_, monitor_, thumb_monitor_;
    // An empty value means that the phase did not run or, for thumbnails, that it failed.
    std::optional<PerformanceMetrics> filter_metrics_, conversion_metrics_, thumb_metrics_;
};

// What each file of the run asks for. Without AI steps a configuration file's sizes, EXIF
// and rotation settings stand over the flags (which fill in what it leaves unset); with them
// the flags alone set the conversion and the file gives only the format and quality. A
// transparency flag stands over the file. A saved job's request replaces all of it.
FolderBatchRequest batch_run_request(const BatchArgs& a, const std::optional<BatchFileSettings>& cfg,
                                     const ProcessFileRequest* file_request) {
    FolderBatchRequest r;
    r.input_dir = a.input;
    // Dereferenced without a test, so the caller must have made sure that an output folder is set;
    // run_batch_command does this first.
    r.output_dir = *a.output;
    r.threads = a.threads;
    r.models_dir = resolve_models_dir();
    // Both the flag and at least one class are needed. The flag with an empty list adds no filter
    // classes to the request.
    if (a.filter_by_objects && !a.object_classes.empty()) {
        r.filter_classes = a.object_classes;
        r.filter_options = detection_options_from_settings();
    }
    if (file_request) {
        // Both variants start as the same request, and the second then loses its AI steps. Sizes,
        // quality and the rest thus stay the same when a file is converted without AI.
        r.with_ai = *file_request;
        r.without_ai = *file_request;
        r.without_ai.ai = {};
        const AiSteps& s = file_request->ai;
        // Models are asked for only where a step needs them: upscaling, a background effect, and a
        // third flag shared by smart crop and privacy blur. A job with privacy blur alone sets
        // just the third.
        r.models = {s.upscale_factor.has_value(), s.background != BackgroundEffect::None,
                    s.smart_crop || s.privacy_blur};
    } else {
        r.models = {a.ai_upscale, a.ai_background_effect != "none", a.ai_smart_crop || a.ai_privacy_blur};
        ConversionConfig& c = r.with_ai.conversion;
        // The quality is the one setting here that a configuration file overrides; the sizes and
        // EXIF choice below come from the flags.
        c.quality = cfg ? cfg->quality : a.quality;
        c.max_width = a.max_width, c.max_height = a.max_height;
        c.target_width = a.target_width, c.target_height = a.target_height;
        c.preserve_exif = a.preserve_exif;
        c.auto_rotate = true;
        c.transparency_mode = a.transparency_mode.value_or(TransparencyMode::preserve());
        // Copied before the AI steps are filled in further down. Moving this line below them would
        // carry the steps into the variant meant to run without AI.
        r.without_ai = r.with_ai;
        if (cfg) {
            ConversionConfig& d = r.without_ai.conversion;
            // Each size falls back on its own. With 800 in the file and 1024 as the flag the
            // result is 800; with the file's value unset it is 1024.
            d.max_width = cfg->max_width ? cfg->max_width : a.max_width;
            d.max_height = cfg->max_height ? cfg->max_height : a.max_height;
            d.target_width = cfg->target_width ? cfg->target_width : a.target_width;
            d.target_height = cfg->target_height ? cfg->target_height : a.target_height;
            // This value and auto_rotate are taken straight from the file, with no fallback to a
            // flag as the sizes have.
            d.preserve_exif = cfg->preserve_exif;
            d.auto_rotate = cfg->auto_rotate;
            // The flag is asked first, then the file, and preserve is used when neither gives a
            // mode.
            d.transparency_mode = a.transparency_mode      ? *a.transparency_mode
                                  : cfg->transparency_mode ? *cfg->transparency_mode
                                                           : TransparencyMode::preserve();
        }
        AiSteps& s = r.with_ai.ai;
        // The factor is set only when upscaling was asked for, because its presence is what
        // switches the step on.
        if (a.ai_upscale) s.upscale_factor = a.ai_upscale_factor;
        s.upscale_only_when_enlarged = true;
        s.background = background_effect_from_name(a.ai_background_effect);
        s.background_blur_strength = a.ai_blur_strength;
        s.background_removal_threshold = a.ai_background_removal_threshold;
        s.smart_crop = a.ai_smart_crop;
        s.privacy_blur = a.ai_privacy_blur;
        s.privacy_blur_strength = a.ai_privacy_blur_strength;
        s.face_confidence = a.ai_face_confidence;
    }
    if (cfg) r.with_ai.conversion.quality = r.without_ai.conversion.quality = cfg->quality;
    r.with_ai.failures.upscale = r.without_ai.failures.upscale = "AI upscaling failed";
    return r;
}

}  // namespace

Status run_batch_command(const BatchArgs& args, bool quiet, const ProcessFileRequest* file_request) {
    BatchConsole con(quiet);
    // Must stay the first check, because the lines below and batch_run_request dereference the
    // output path.
    if (!args.output)
        return Error(
            "No output directory specified. Use --output or configure a custom output folder in the desktop "
            "settings.");
    const fs::path& output_dir = *args.output;

    std::error_code ec;
    const auto in_status = fs::status(args.input, ec);
    // The overload with an error code does not throw, so a path that cannot be examined gets the
    // same message as a missing one.
    if (ec || !fs::exists(in_status))
        return Error(fmt::format("Input directory does not exist: {}", display_path(args.input)));
    if (!fs::is_directory(in_status))
        return Error(fmt::format("Input path is not a directory: {}", display_path(args.input)));

    const auto out_status = fs::status(output_dir, ec);
    // A missing output folder is no error, unlike a missing input folder: it is created together
    // with any missing parents.
    if (ec || !fs::exists(out_status)) {
        // A separate code, so that the message describes the failed creation and not the earlier
        // status query.
        std::error_code mk;
        fs::create_directories(output_dir, mk);
        if (mk) return Error(mk.message()).context("Failed to create output directory");
    }

    std::optional<BatchFileSettings> config;
    // Read even when a format is given on the command line, as the file can also set quality and
    // sizes. A file that cannot be read ends the run here, before any scan.
    if (args.config) {
        TRY_ASSIGN(config, read_batch_config_file(*args.config));
    }
    std::string format_text;
    // The command line wins over the file, so a format of png with a file naming webp gives png.
    if (args.format)
        format_text = *args.format;
    else if (config)
        format_text = config->target_format;
    else
        return Error("Target format must be specified via --format or config file");
    TRY_ASSIGN(const ImageFormat format, parse_target_format(format_text));

    // Ctrl+C from here on ends the run as "Cancelled", whichever of its passes is under way.
    TRY_ASSIGN(const std::shared_ptr<CancelToken> cancel, con.cancel_on_ctrl_c());

    FolderBatchRequest request = batch_run_request(args, config, file_request);
    // These fields are set here and not in batch_run_request because they apply alike to a saved
    // job and to a run described by flags.
    request.scan = FolderScan{args.recursive, args.pattern};
    request.format = format;
    // A raw pointer, so the shared pointer above has to live until the run has returned.
    request.cancel = cancel.get();
    // Keeps a reference to the request's class list. The request must therefore be declared before
    // this object, and its list must not be replaced afterwards.
    BatchLines lines(con, request.filter_classes, args.progress);
    // The same object also receives the thumbnail events, which lets summary combine the figures
    // of all phases. It can only be attached now, as its constructor needed the request first.
    if (args.generate_thumbnails)
        request.folder_thumbnails = FolderThumbnailPass{args.thumbnail_max_width, args.thumbnail_max_height,
                                                        detection_options_from_settings, &lines};
    TRY_ASSIGN(const FolderBatchResult run, run_folder_batch(request, lines));
    // Finding or matching no files counts as success. BatchLines has already told the user, so
    // nothing more is printed.
    if (run.nothing_found || run.nothing_matched) return {};

    // A single failed file makes the whole command return an error, even though other files may
    // have been converted, and the overall summary is then skipped.
    if (const auto failed = lines.failed.load()) return Error(fmt::format("{} files failed to process", failed));
    lines.summary();
    return {};
}

}  // namespace tarnwick::cli
