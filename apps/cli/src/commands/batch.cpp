// `batch`: checks, configuration, file collection, the optional object filter, conversion on
// the batch engine with the console bar and Ctrl+C, the reports, and the thumbnails pass.

#include "commands/batch.hpp"

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "tarnwick/image/decode.hpp"
#include "tarnwick/image/encode.hpp"
#include "tarnwick/ai/file_ai.hpp"
#include "tarnwick/ai/performance.hpp"
#include "tarnwick/base/text.hpp"
#include "tarnwick/batch/batch_engine.hpp"
#include "tarnwick/batch/file_walk.hpp"
#include "tarnwick/batch/performance_monitor.hpp"
#include "tarnwick/convert/process_file.hpp"
#include "commands/batch_convert.hpp"
#include "tarnwick/convert/thumbnail.hpp"
#include "tarnwick/image/image_ops.hpp"
#include "tarnwick/logging/log.hpp"
#include "tarnwick/platform/files.hpp"
#include "tarnwick/platform/paths.hpp"
#include "tarnwick/platform/process.hpp"
#include "tarnwick/platform/system_probe.hpp"
#include "tarnwick/settings/settings.hpp"
#include "util/console.hpp"
#include "util/ctrl_c.hpp"
#include "util/models_dir.hpp"
#include "util/progress_bar.hpp"

namespace fs = std::filesystem;

namespace tarnwick::cli {

namespace {

constexpr const char* kLogTarget = "tarnwickcli::commands::batch";

using term::paint;
using term::Stream;
using term::Style;

// Lines of the run, routed through the bar while it is on screen so that it is not torn.
class Console {
public:
    explicit Console(bool quiet) : quiet_(quiet) {}
    bool quiet() const { return quiet_; }
    void set_bar(ProgressBar* bar) {
        std::lock_guard lock(mutex_);
        bar_ = bar;
    }
    void out(std::string_view line) const { write(Stream::Out, line); }
    void err(std::string_view line) const { write(Stream::Err, line); }

private:
    void write(Stream s, std::string_view line) const {
        std::lock_guard lock(mutex_);
        if (bar_ && bar_->visible()) return bar_->println(s, line);
        std::string text(line);
        text += '\n';
        FILE* f = s == Stream::Out ? stdout : stderr;
        std::fwrite(text.data(), 1, text.size(), f);
        std::fflush(f);
    }
    bool quiet_;
    mutable std::mutex mutex_;
    ProgressBar* bar_ = nullptr;
};

// A file's name in a line of the run; a control character in it (a line feed, an escape
// sequence) is written escaped so that it can neither split the line nor move the cursor.
std::string display_name(const fs::path& p) { return display_path(p.filename()); }

DetectionOptions detection_options_from_settings() {
    auto loaded = load_settings();
    const TarnwickSettings settings = loaded.ok() ? std::move(loaded).value() : default_settings();
    return detection_options_from(settings.ai);
}

// ---- object filter --------------------------------------------------------------------

struct FilterOutcome {
    std::vector<fs::path> matched;
    PerformanceMetrics metrics;
};

// Ctrl+C ends the pass: no further file is looked at, the detections under way stop at their
// next check, and the pass answers "Cancelled".
Result<FilterOutcome> run_object_filter(const std::vector<fs::path>& files, const std::vector<std::string>& wanted,
                                        const Console& con, const CancelToken* cancel) {
    std::string joined;
    for (size_t i = 0; i < wanted.size(); ++i) joined += (i ? ", " : "") + wanted[i];
    if (!con.quiet()) {
        con.out(paint(fmt::format("Filtering by object classes: {}", joined), Style::Cyan));
        con.out("");
    }
    auto monitor = PerformanceMonitor::start("object_detection_filtering");
    const DetectionOptions options = detection_options_from_settings();
    auto created = AIImageProcessor::create(resolve_models_dir(), false, false, true);
    if (!created.ok())
        return std::move(created).error().context("Failed to initialize AI processor for object detection");
    std::shared_ptr<AIImageProcessor> detector = std::move(created).value();

    std::vector<char> keep(files.size(), 0);
    tbb::parallel_for(size_t(0), files.size(), [&](size_t i) {
        if (is_cancelled(cancel)) return;
        const std::string label = display_name(files[i]);
        auto image = img::decode_file(files[i]);
        if (!image.ok()) {
            if (!con.quiet())
                con.err(fmt::format("  {} Failed to load {}: {}", paint("✗", Style::Red, Stream::Err), label,
                                    display_text(image.error().message())));
            return;
        }
        auto found = detector->detect_objects(*image, options, cancel);
        if (is_cancelled(cancel)) return;
        if (!found.ok()) {
            if (!con.quiet())
                con.err(fmt::format("  {} Object detection failed for {}: {}",
                                    paint("⚠", Style::Yellow, Stream::Err), label, display_text(found.error().message())));
            return;
        }
        bool match = false;
        for (const auto& d : *found) {
            for (const auto& w : wanted)
                if (class_name_matches(d.class_name, w)) match = true;
            if (match) break;
        }
        if (!match) {
            if (!con.quiet())
                con.out(fmt::format("  {} {} - No target objects", paint("✗", Style::Red), label));
            return;
        }
        auto texts = format_detections(*found, wanted);
        monitor.sample();
        if (!con.quiet())
            con.out(fmt::format("  {} {} - Found: {}", paint("✓", Style::Green), label, fmt::join(texts, ", ")));
        keep[i] = 1;
    });
    detector.reset();
    if (is_cancelled(cancel)) return Error("Cancelled");
    FilterOutcome out;
    out.metrics = std::move(monitor).finish();
    for (size_t i = 0; i < files.size(); ++i)
        if (keep[i]) out.matched.push_back(files[i]);
    return out;
}

// ---- one file ---------------------------------------------------------------------------

struct RunShared {
    const BatchArgs* args = nullptr;
    ImageFormat format = ImageFormat::WebP;
    std::uint8_t quality = kDefaultQuality;
    const std::optional<BatchFileSettings>* config = nullptr;
    std::shared_ptr<AIImageProcessor> processor;  // null: no AI steps (none asked, or no models)
    std::unique_ptr<ProcessorFileAi> ai;
    const CancelToken* cancel = nullptr;
    const ProcessFileRequest* file_request = nullptr;
};

// The run's settings as the request of one file. Without AI steps a configuration file's
// sizes, EXIF and rotation settings stand over the flags (which fill in what it leaves
// unset); with them the flags alone set the conversion and the file gives only the format
// and quality. A transparency flag stands over the file.
ProcessFileRequest batch_request(const RunShared& run, const fs::path& file, const fs::path& output_path) {
    if (run.file_request) {
        ProcessFileRequest r = *run.file_request;
        r.conversion.input_path = file;
        r.conversion.output_path = output_path;
        r.conversion.target_formats = {to_output_format(run.format)};
        if (!run.processor) r.ai = {};
        return r;
    }
    const BatchArgs& a = *run.args;
    const auto& cfg = *run.config;
    ProcessFileRequest r;
    ConversionConfig& c = r.conversion;
    c.input_path = file;
    c.output_path = output_path;
    c.target_formats = {to_output_format(run.format)};
    c.quality = run.quality;
    if (cfg && !run.processor) {
        c.max_width = cfg->max_width ? cfg->max_width : a.max_width;
        c.max_height = cfg->max_height ? cfg->max_height : a.max_height;
        c.target_width = cfg->target_width ? cfg->target_width : a.target_width;
        c.target_height = cfg->target_height ? cfg->target_height : a.target_height;
        c.preserve_exif = cfg->preserve_exif;
        c.auto_rotate = cfg->auto_rotate;
        c.transparency_mode = a.transparency_mode    ? *a.transparency_mode
                              : cfg->transparency_mode ? *cfg->transparency_mode
                                                       : TransparencyMode::preserve();
    } else {
        c.max_width = a.max_width, c.max_height = a.max_height;
        c.target_width = a.target_width, c.target_height = a.target_height;
        c.preserve_exif = a.preserve_exif;
        c.auto_rotate = true;
        c.transparency_mode = a.transparency_mode.value_or(TransparencyMode::preserve());
    }
    if (run.processor) {
        AiSteps& s = r.ai;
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
    return r;
}

// Each AI step is timed in the session log, as every AI operation of the program is.
class StepTimer : public FileStageSink {
public:
    void started(FileStage stage) override {
        if (const char* name = ai_op_name(stage)) tracker_.emplace(AiOpTracker::start(name));
    }
    void finished(FileStage) override {
        if (tracker_) std::move(*tracker_).finish();
        tracker_.reset();
    }

private:
    static const char* ai_op_name(FileStage stage) {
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
    std::optional<AiOpTracker> tracker_;
};

Status process_batch_file(const RunShared& run, const fs::path& file, const fs::path& output_path) {
    std::error_code ec;
    if (output_path.has_parent_path()) {
        fs::create_directories(output_path.parent_path(), ec);
        if (ec) return Error(ec.message());
    }
    StepTimer timer;
    ProcessFileHooks hooks;
    hooks.ai = run.ai.get();
    hooks.stages = &timer;
    auto done = process_file(batch_request(run, file, output_path), run.cancel, hooks);
    if (!done.ok()) return std::move(done).error();
    return {};
}

// Records each file's outcome: counters, the monitor, the bar and the failure line.
class ConsoleSink : public BatchSink {
public:
    ConsoleSink(const std::vector<fs::path>& files, const PerformanceMonitor& monitor, ProgressBar* bar,
                const Console& con)
        : files_(files), monitor_(monitor), bar_(bar), con_(con) {}

    void item_finished(std::size_t index, const Status& outcome) override {
        if (outcome.ok()) {
            succeeded.fetch_add(1);
            monitor_.sample();
            if (bar_) bar_->inc();
            return;
        }
        failed.fetch_add(1);
        if (bar_) bar_->inc();
        const Error& e = outcome.error();
        if (e.message().find("Cancelled") != std::string::npos || con_.quiet()) return;
        con_.err(fmt::format("{}: {} - {}", paint("Error", Style::RedBold, Stream::Err), display_path(files_[index]),
                             display_text(e.full())));
    }

    std::atomic<std::uint64_t> succeeded{0}, failed{0};

private:
    const std::vector<fs::path>& files_;
    const PerformanceMonitor& monitor_;
    ProgressBar* bar_;
    const Console& con_;
};

// ---- thumbnails -------------------------------------------------------------------------

// Ctrl+C ends the pass with "Cancelled" at its next file or detection check; thumbnails
// already written stay.
Result<std::size_t> generate_batch_thumbnails(const fs::path& output_dir, std::uint32_t width,
                                              std::uint32_t height, const Console& con,
                                              const PerformanceMonitor& monitor, const CancelToken* cancel) {
    const fs::path thumbs = output_dir / "thumbnails";
    std::error_code ec;
    fs::create_directories(thumbs, ec);
    if (ec) return Error(ec.message()).context("Failed to create thumbnails directory");

    std::vector<fs::path> images;
    TRY(walk_folder(output_dir, std::nullopt, [&](const fs::directory_entry& entry) {
        std::error_code kind;
        if (!entry.is_regular_file(kind)) return;
        // Thumbnails of an earlier run are not images of this batch.
        if (entry.path().parent_path() == thumbs) return;
        auto ext = lower_extension(entry.path());
        if (ext && is_batch_image_extension(*ext)) images.push_back(entry.path());
    }));
    if (images.empty()) return std::size_t{0};

    const DetectionOptions options = detection_options_from_settings();
    auto created = AIImageProcessor::create(resolve_models_dir(), false, false, true);
    if (!created.ok())
        return std::move(created).error().context("Failed to initialize AI processor for smart thumbnails");
    std::shared_ptr<AIImageProcessor> detector = std::move(created).value();

    const Error cancelled("Cancelled");
    std::size_t count = 0;
    for (const auto& path : images) {
        if (is_cancelled(cancel)) return cancelled;
        std::string stem = path.stem().string();
        if (stem.empty() || !is_valid_utf8(stem)) stem = "thumb";
        const std::string label = display_text(stem);
        const fs::path target = thumbs / (stem + "_thumb.jpg");
        auto image = img::decode_file(path);
        if (!image.ok()) {
            if (!con.quiet())
                con.err(fmt::format("  {} {} - Load failed: {}", paint("✗", Style::Red, Stream::Err), label,
                                    display_text(image.error().message())));
            continue;
        }
        std::vector<Detection> found;
        auto detected = detector->detect_objects(*image, options, cancel);
        if (is_cancelled(cancel)) return cancelled;
        if (detected.ok()) {
            found = std::move(detected).value();
        } else if (!con.quiet()) {
            con.err(fmt::format("  {} {} - Detection failed, using fallback: {}",
                                paint("⚠", Style::Yellow, Stream::Err), label, display_text(detected.error().message())));
        }
        ThumbnailParams params;
        params.width = width;
        params.height = height;
        params.crop_mode = found.empty() ? CropMode::Center : CropMode::Smart;
        auto thumb = render_smart_thumbnail(*image, params, found);
        if (!thumb.ok()) {
            if (!con.quiet())
                con.err(fmt::format("  {} {} - Generation failed: {}", paint("✗", Style::Red, Stream::Err), label,
                                    display_text(thumb.error().message())));
            continue;
        }
        auto bytes = img::encode_any(*thumb, OutputFormat::Jpeg, {75, false, cancel});
        Status saved = bytes.ok() ? img::write_file_atomic(target, *bytes) : Status(bytes.error());
        if (!saved.ok()) {
            if (!con.quiet())
                con.err(fmt::format("  {} {} - Save failed: {}", paint("✗", Style::Red, Stream::Err), label,
                                    display_text(saved.error().message())));
            continue;
        }
        monitor.sample();
        ++count;
        if (!con.quiet())
            con.out(fmt::format("  {} {} [{}]", paint("✓", Style::Green), label,
                                found.empty() ? std::string("center") : fmt::format("smart ({} objects)", found.size())));
    }
    return count;
}

// The model groups the run's AI steps need; none wanted: no models are loaded.
struct ModelGroups {
    bool upscale = false, segmentation = false, detection = false;
    bool any() const { return upscale || segmentation || detection; }
};

ModelGroups models_wanted(const BatchArgs& a, const ProcessFileRequest* file_request) {
    if (file_request) {
        const AiSteps& s = file_request->ai;
        return {s.upscale_factor.has_value(), s.background != BackgroundEffect::None, s.smart_crop || s.privacy_blur};
    }
    return {a.ai_upscale, a.ai_background_effect != "none", a.ai_smart_crop || a.ai_privacy_blur};
}

// Scripts read this block, so it stays the same after Ctrl+C: files that never started are
// neither successes nor failures and get no line of their own.
void print_results(const Console& con, std::uint64_t ok, std::uint64_t failed, double seconds,
                   const PerformanceMetrics& m) {
    con.out("");
    con.out(fmt::format("{}:", paint("Results", Style::GreenBold)));
    con.out(fmt::format("  {} files processed successfully", paint(std::to_string(ok), Style::Green)));
    if (failed) con.out(fmt::format("  {} files failed", paint(std::to_string(failed), Style::Red)));
    con.out(fmt::format("  Elapsed time: {:.2f}s", seconds));
    if (ok) con.out(fmt::format("  Throughput: {:.2f} files/sec", double(ok) / seconds));
    con.out("");
    con.out(fmt::format("{}:", paint("Performance Metrics", Style::CyanBold)));
    con.out(fmt::format("  CPU Usage: {:.1f}%", m.cpu_load_percent));
    con.out(fmt::format("  Memory: {} MB (Peak: {} MB)", m.memory_delta_mb, m.peak_memory_mb));
    if (m.gpu_utilization_percent) con.out(fmt::format("  GPU Usage: {:.1f}%", *m.gpu_utilization_percent));
    if (m.gpu_memory_delta_mb)
        con.out(fmt::format("  GPU Memory: {} MB (Peak: {} MB)", *m.gpu_memory_delta_mb,
                            m.peak_gpu_memory_mb.value_or(*m.gpu_memory_delta_mb)));
}

}  // namespace

// ---- public helpers ---------------------------------------------------------------------

Result<ImageFormat> parse_target_format(std::string_view text) {
    std::string lower(text);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "jpg" || lower == "jpeg") return ImageFormat::Jpeg;
    if (lower == "png") return ImageFormat::Png;
    if (lower == "tif" || lower == "tiff") return ImageFormat::Tiff;
    if (lower == "webp") return ImageFormat::WebP;
    if (lower == "bmp") return ImageFormat::Bmp;
    if (lower == "gif") return ImageFormat::Gif;
    if (lower == "ico") return ImageFormat::Ico;
    return Error(fmt::format("Unsupported format: {}", display_text(text)));
}

Result<fs::path> batch_output_path(const fs::path& input_dir, const fs::path& output_dir, const fs::path& file,
                                   ImageFormat format) {
    auto in = input_dir.begin(), f = file.begin();
    for (; in != input_dir.end(); ++in, ++f) {
        if (in->empty()) continue;  // a trailing separator
        if (f == file.end() || *in != *f) return Error("Failed to calculate relative path");
    }
    fs::path rel;
    for (; f != file.end(); ++f) rel /= *f;
    if (rel.empty()) return Error("Failed to calculate relative path");
    fs::path out = output_dir / rel;
    out.replace_extension(extension_name(format));
    return out;
}

namespace {

// Names compared as the same file however they were spelled ("out/./a.webp", "out/a.webp").
fs::path name_key(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    return (ec ? p : abs).lexically_normal();
}

}  // namespace

BatchOutputPlan plan_batch_outputs(const fs::path& input_dir, const fs::path& output_dir,
                                   const std::vector<fs::path>& files, ImageFormat format) {
    BatchOutputPlan plan;
    plan.outputs.assign(files.size(), fs::path());
    plan.refused.assign(files.size(), std::nullopt);
    const auto& key = name_key;
    std::map<fs::path, std::size_t> inputs, natural_owner, claimed;
    for (std::size_t i = 0; i < files.size(); ++i) inputs.emplace(key(files[i]), i);
    std::vector<fs::path> natural(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto out = batch_output_path(input_dir, output_dir, files[i], format);
        if (!out.ok()) {
            plan.refused[i] = std::move(out).error();
            continue;
        }
        natural[i] = std::move(out).value();
        std::error_code same_ec;
        if (fs::equivalent(files[i], natural[i], same_ec)) {
            plan.refused[i] =
                Error(fmt::format("Output {} is the input file itself; not converted", display_path(natural[i])));
            continue;
        }
        natural_owner.emplace(key(natural[i]), i);
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (plan.refused[i]) continue;
        const fs::path own = key(natural[i]);
        // A name is taken when an earlier file has it, when it is a file of the list (which must
        // not be overwritten), or when it is another file's natural name (which that file keeps
        // even though it comes later).
        auto taken = [&](const fs::path& candidate) {
            const fs::path k = key(candidate);
            return claimed.count(k) || inputs.count(k) || (k != own && natural_owner.count(k));
        };
        auto chosen = unique_output_path(natural[i], taken);
        if (!chosen.ok()) {
            plan.refused[i] = std::move(chosen).error().context(
                fmt::format("Output {} is also the output of another file; not converted", display_path(natural[i])));
            continue;
        }
        plan.outputs[i] = std::move(chosen).value();
        claimed.emplace(key(plan.outputs[i]), i);
        if (plan.outputs[i] != natural[i]) {
            std::optional<std::size_t> owner;
            if (auto it = claimed.find(own); it != claimed.end()) owner = it->second;
            else if (auto in = inputs.find(own); in != inputs.end()) owner = in->second;
            plan.renamed.push_back({i, natural[i], owner});
        }
    }
    return plan;
}

DerivedOutputPlan plan_derived_outputs(const BatchOutputPlan& plan, const std::vector<fs::path>& files,
                                       const fs::path& output_dir, const fs::path& root) {
    DerivedOutputPlan derived;
    derived.outputs.assign(files.size(), fs::path());
    std::vector<fs::path> natural(files.size());
    std::map<fs::path, std::size_t> outputs, inputs, natural_owner, claimed;
    for (std::size_t i = 0; i < files.size(); ++i) {
        inputs.emplace(name_key(files[i]), i);
        if (plan.refused[i]) continue;
        outputs.emplace(name_key(plan.outputs[i]), i);
        natural[i] = root / plan.outputs[i].lexically_relative(output_dir);
        natural_owner.emplace(name_key(natural[i]), i);
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (plan.refused[i]) continue;
        const fs::path own = name_key(natural[i]);
        auto owner_of = [&](const fs::path& k) -> std::optional<std::pair<DerivedOutputPlan::Renamed::Owner, std::size_t>> {
            using O = DerivedOutputPlan::Renamed::Owner;
            if (auto it = outputs.find(k); it != outputs.end() && it->second != i) return std::pair{O::Output, it->second};
            if (auto it = inputs.find(k); it != inputs.end()) return std::pair{O::Input, it->second};
            if (auto it = claimed.find(k); it != claimed.end()) return std::pair{O::Derived, it->second};
            if (auto it = natural_owner.find(k); it != natural_owner.end() && k != own)
                return std::pair{O::Derived, it->second};
            return std::nullopt;
        };
        auto chosen = unique_output_path(natural[i], [&](const fs::path& c) { return owner_of(name_key(c)).has_value(); });
        // Past every free name: the natural one, as before planning.
        derived.outputs[i] = chosen.ok() ? std::move(chosen).value() : natural[i];
        claimed.emplace(name_key(derived.outputs[i]), i);
        if (derived.outputs[i] != natural[i])
            if (auto owner = owner_of(own)) derived.renamed.push_back({i, natural[i], owner->first, owner->second});
    }
    return derived;
}

std::string renamed_thumbnail_line(const DerivedOutputPlan& thumbs,
                                   const DerivedOutputPlan::Renamed& r, const std::vector<fs::path>& files) {
    using O = DerivedOutputPlan::Renamed::Owner;
    std::string why;
    switch (r.kind) {
        case O::Output: why = fmt::format("the output of {}", display_path(files[r.owner])); break;
        case O::Input: why = "an input file"; break;
        case O::Derived: why = fmt::format("the thumbnail of {}", display_path(files[r.owner])); break;
    }
    return fmt::format("{}: the thumbnail of {} is written to {} ({} is {})", paint("Note", Style::Yellow),
                       display_path(files[r.index]), display_path(thumbs.outputs[r.index]), display_path(r.natural),
                       why);
}

std::string renamed_output_line(const BatchOutputPlan& plan, const BatchOutputPlan::Renamed& r,
                                const std::vector<fs::path>& files) {
    std::string why;
    if (r.owner && plan.outputs[*r.owner] == r.natural)
        why = fmt::format("{} is the output of {}", display_path(r.natural), display_path(files[*r.owner]));
    else
        why = fmt::format("{} is an input file", display_path(r.natural));
    return fmt::format("{}: {} is written to {} ({})", paint("Note", Style::Yellow), display_path(files[r.index]),
                       display_path(plan.outputs[r.index]), why);
}

bool class_name_matches(std::string_view detected, std::string_view wanted) {
    if (detected.size() != wanted.size()) return false;
    for (size_t i = 0; i < detected.size(); ++i) {
        char a = detected[i], b = wanted[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

std::vector<std::string> format_detections(const std::vector<Detection>& detections,
                                           const std::vector<std::string>& wanted) {
    std::vector<std::string> out;
    for (const auto& d : detections) {
        bool match = false;
        for (const auto& w : wanted) match = match || class_name_matches(d.class_name, w);
        if (match) out.push_back(fmt::format("{} ({:.0f}%)", d.class_name, d.confidence * 100.0f));
    }
    return out;
}

// ---- the run ----------------------------------------------------------------------------

Status run_batch_command(const BatchArgs& args, bool quiet, const ProcessFileRequest* file_request) {
    // Shared with the Ctrl+C thread, which may outlive this call.
    auto console = std::make_shared<Console>(quiet);
    Console& con = *console;
    std::error_code ec;
    if (!args.output)
        return Error("No output directory specified. Use --output or configure a custom output folder in the desktop "
                     "settings.");
    const fs::path& output_dir = *args.output;

    const auto in_status = fs::status(args.input, ec);
    if (ec || !fs::exists(in_status)) return Error(fmt::format("Input directory does not exist: {}", display_path(args.input)));
    if (!fs::is_directory(in_status)) return Error(fmt::format("Input path is not a directory: {}", display_path(args.input)));

    const auto out_status = fs::status(output_dir, ec);
    if (ec || !fs::exists(out_status)) {
        std::error_code mk;
        fs::create_directories(output_dir, mk);
        if (mk) return Error(mk.message()).context("Failed to create output directory");
    }

    std::optional<BatchFileSettings> config;
    if (args.config) {
        TRY_ASSIGN(config, read_batch_config_file(*args.config));
    }

    std::string format_text;
    if (args.format) format_text = *args.format;
    else if (config) format_text = config->target_format;
    else return Error("Target format must be specified via --format or config file");
    TRY_ASSIGN(const ImageFormat format, parse_target_format(format_text));
    const std::uint8_t quality = config ? config->quality : file_request ? file_request->conversion.quality : args.quality;

    TRY_ASSIGN(std::vector<fs::path> files, collect_image_files(args.input, args.recursive, args.pattern));
    if (files.empty()) {
        if (!quiet) con.out(paint("No matching files found", Style::Yellow));
        return {};
    }
    if (!quiet) {
        con.out(paint(fmt::format("Found {} files to process", files.size()), Style::CyanBold));
        con.out("");
    }

    // From here on every pass of the run stops at Ctrl+C.
    auto cancel = std::make_shared<CancelToken>();
    // The notice is made now: the callback may run while the process exits.
    const std::string notice =
        "\n" + paint("\n⚠ Cancellation requested (Ctrl+C). Finishing current file...", Style::Yellow, Stream::Err);
    if (auto st = install_ctrl_c_handler([cancel, quiet, console, notice] {
            if (!quiet) console->err(notice);
            cancel->request();
        });
        !st.ok())
        return std::move(st).error().context("Failed to set Ctrl+C handler");

    std::optional<PerformanceMetrics> filter_metrics;
    if (args.filter_by_objects && !args.object_classes.empty()) {
        TRY_ASSIGN(FilterOutcome filtered, run_object_filter(files, args.object_classes, con, cancel.get()));
        filter_metrics = std::move(filtered.metrics);
        if (filtered.matched.empty()) {
            if (!quiet) con.out(paint("No files matched object detection filter", Style::Yellow));
            return {};
        }
        files = std::move(filtered.matched);
        if (!quiet) {
            con.out(paint(fmt::format("Matched {} files after filtering", files.size()), Style::CyanBold));
            con.out("");
        }
    }

    const BatchOutputPlan plan = plan_batch_outputs(args.input, output_dir, files, format);
    if (!quiet)
        for (const auto& r : plan.renamed) con.out(renamed_output_line(plan, r, files));

    std::unique_ptr<ProgressBar> bar;
    if (args.progress && !quiet) bar = std::make_unique<ProgressBar>(files.size());
    con.set_bar(bar.get());
    struct BarRelease {
        Console& con;
        ~BarRelease() { con.set_bar(nullptr); }
    } bar_release{con};

    const auto started_at = std::chrono::steady_clock::now();
    auto monitor = PerformanceMonitor::start("batch_image_conversion");

    RunShared run;
    run.args = &args;
    run.format = format;
    run.quality = quality;
    run.config = &config;
    run.cancel = cancel.get();
    run.file_request = file_request;
    if (const ModelGroups wanted = models_wanted(args, file_request); wanted.any()) {
        auto created = AIImageProcessor::create(resolve_models_dir(), wanted.upscale, wanted.segmentation,
                                                wanted.detection);
        if (created.ok()) {
            run.processor = std::move(created).value();
        } else if (!quiet) {
            con.err(fmt::format("{}: Failed to load AI models: {}", paint("Warning", Style::YellowBold, Stream::Err),
                                display_text(created.error().message())));
            con.err("Proceeding without AI enhancement...");
        }
    }
    if (run.processor) run.ai = std::make_unique<ProcessorFileAi>(run.processor);

    std::size_t threads;
    if (run.processor) {
        threads = 1;
        if (args.threads && *args.threads != 1 && !quiet)
            con.out(fmt::format("{}: Using single-threaded processing for AI operations to avoid GPU driver conflicts",
                                paint("Info", Style::Cyan)));
    } else if (args.threads) {
        threads = static_cast<std::size_t>(*args.threads);
    } else {
        threads = usable_processor_count();
    }
    // Files run side by side; each conversion keeps to one image thread so that threads do
    // not multiply.
    TWK_LOG(Debug, kLogTarget, "Batch: {} worker threads", batch_pool_threads(threads));
    set_batch_image_concurrency(batch_pool_threads(threads) > 1 ? 1 : 0);

    ConsoleSink sink(files, monitor, bar.get(), con);
    BatchOptions options;
    options.threads = threads;
    options.cancel = cancel.get();
    auto totals = run_batch(
        files.size(),
        [&](std::size_t i) -> Status {
            if (plan.refused[i]) return *plan.refused[i];
            return process_batch_file(run, files[i], plan.outputs[i]);
        },
        options, sink);
    set_batch_image_concurrency(0);
    if (!totals.ok()) return std::move(totals).error();

    if (bar) bar->finish_with_message("Complete");
    con.set_bar(nullptr);

    const auto elapsed = std::chrono::steady_clock::now() - started_at;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    const double seconds = double(ns / 1000000000) + double(ns % 1000000000) / 1e9;
    const std::uint64_t ok = sink.succeeded.load(), failed = sink.failed.load();
    PerformanceMetrics conversion = std::move(monitor).finish();
    if (!quiet) print_results(con, ok, failed, seconds, conversion);

    run.ai.reset();
    if (run.processor) {
        if (run.processor.use_count() == 1) {
            run.processor->shutdown();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            run.processor.reset();
        } else {
            run.processor.reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!quiet)
                con.err(fmt::format("{}: AI processor still has active references during cleanup",
                                paint("Warning", Style::Yellow, Stream::Err)));
        }
    }

    if (failed) return Error(fmt::format("{} files failed to process", failed));

    // A run stopped by Ctrl+C makes no thumbnails of what it converted.
    std::optional<PerformanceMetrics> thumb_metrics;
    if (args.generate_thumbnails && ok && !cancel->is_cancelled()) {
        if (!quiet) {
            con.out("");
            con.out(fmt::format("{}...", paint("Generating thumbnails", Style::CyanBold)));
        }
        auto thumb_monitor = PerformanceMonitor::start("thumbnail_generation");
        auto made = generate_batch_thumbnails(output_dir, args.thumbnail_max_width, args.thumbnail_max_height, con,
                                              thumb_monitor, cancel.get());
        auto m = std::move(thumb_monitor).finish();
        if (!made.ok() && cancel->is_cancelled()) return Error("Cancelled");
        if (made.ok()) {
            if (!quiet) con.out(fmt::format("{}: {} thumbnails created", paint("Success", Style::GreenBold), *made));
            thumb_metrics = std::move(m);
        } else if (!quiet) {
            con.err(fmt::format("{}: {}", paint("Warning: Thumbnail generation failed", Style::YellowBold, Stream::Err),
                                display_text(made.error().message())));
        }
    }

    if (!quiet && (filter_metrics || thumb_metrics)) {
        std::vector<PerformanceMetrics> all{conversion};
        if (filter_metrics) all.push_back(*filter_metrics);
        if (thumb_metrics) all.push_back(*thumb_metrics);
        auto summary = summarize_metrics(std::move(all));
        con.out("");
        con.out(fmt::format("{}:", paint("Overall Performance Summary", Style::CyanBold)));
        con.out(fmt::format("  Total Duration: {:.2f}s", static_cast<float>(summary.total_duration_ms) / 1000.0f));
        con.out(fmt::format("  Total Items: {}", summary.total_items));
        con.out(fmt::format("  Overall Throughput: {:.2f} items/sec", summary.overall_items_per_second));
    }
    return {};
}

}  // namespace tarnwick::cli
