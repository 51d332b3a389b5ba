/*
 * Converts many image files side by side and adds up how each one ended. A folder run collects the
 * files, optionally keeps those with wanted objects, plans the outputs, creates the AI processor
 * and turns each file into a prepared entry. Those entries go to run_batch_files, which passes
 * them to process_file on the engine's workers. A file keeps one index in the file list, the plan
 * and the sink's calls, so the list must not change once planned. Thumbnails of the output folder
 * can follow as a last, separate pass.
 */
#include "tarnwick/batch/batch_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "tarnwick/ai/file_ai.hpp"
#include "tarnwick/base/sync.hpp"
#include "tarnwick/base/text.hpp"
#include "tarnwick/batch/batch_engine.hpp"
#include "tarnwick/batch/file_walk.hpp"
#include "tarnwick/convert/thumbnail.hpp"
#include "tarnwick/image/decode.hpp"
#include "tarnwick/image/encode.hpp"
#include "tarnwick/logging/log.hpp"
#include "tarnwick/platform/system_probe.hpp"

namespace fs = std::filesystem;

namespace tarnwick {
namespace {

constexpr const char* kLogTarget = "tarnwick_core::batch";

// While files convert side by side, each conversion keeps libvips to one thread of its own so
// that threads do not multiply; the last such run to end gives libvips its default back.
CountedSwitch& one_image_thread_per_file() {
    static CountedSwitch parallel([] { set_image_concurrency(1); }, [] { set_image_concurrency(0); });
    return parallel;
}

// The app's stages of one file, and whether the file stopped at a cancel check.
class FileStages final : public FileStageSink {
public:
    explicit FileStages(std::unique_ptr<FileStageSink> outer) : outer_(std::move(outer)) {}
    void started(FileStage s) override {
        if (outer_) outer_->started(s);
    }
    void progress(FileStage s, uint64_t done, uint64_t total) override {
        if (outer_) outer_->progress(s, done, total);
    }
    void finished(FileStage s) override {
        if (outer_) outer_->finished(s);
    }
    // The stop is remembered even without an outer sink, because run_batch_files asks
    // was_stopped() to tell a cancelled conversion from a failed one.
    void stopped() override {
        stopped_ = true;
        if (outer_) outer_->stopped();
    }
    bool was_stopped() const { return stopped_; }

private:
    std::unique_ptr<FileStageSink> outer_;
    bool stopped_ = false;
};

// The engine's own item events are dropped here, since run_batch_files reports each file through
// its BatchRunSink.
struct NoEngineSink : BatchSink {};

}  // namespace

// Zero requested means one thread per processor, and a cap of zero means no cap. On 8 processors,
// a request for 12 with 3 files goes from 12 to 8 to 3. An empty file list counts as one file, so
// the result is at least 1.
std::size_t batch_thread_count(std::uint64_t requested, std::size_t files, std::size_t cap) {
    // More threads than the processors or the files only cost memory and switching.
    const std::uint64_t processors = std::max<std::size_t>(usable_processor_count(), 1);
    std::uint64_t threads = requested == 0 ? processors : std::min(requested, processors);
    if (cap > 0) threads = std::min<std::uint64_t>(threads, cap);
    threads = std::min<std::uint64_t>(threads, std::max<std::size_t>(files, 1));
    return static_cast<std::size_t>(std::max<std::uint64_t>(threads, 1));
}

// Items run on pool threads, so with several workers the sink's per-file calls can come at the
// same time and must cope with that. Files marked skip are passed over without an event.
Result<BatchRunTotals> run_batch_files(const std::vector<BatchRunFile>& files, const BatchRunOptions& options,
                                       BatchRunSink& sink) {
    std::atomic<std::uint64_t> succeeded{0}, failed{0}, stopped{0}, began{0};
    // Raised by the first file that stops: no pool worker starts another one.
    CancelToken stop;
    // Ends the batch quietly: workers finish the file they hold, and the files no one has taken
    // are counted as not started.
    auto stop_file = [&](std::size_t index) {
        stopped.fetch_add(1);
        stop.request();
        sink.stopped(index);
    };
    auto finish = [&](std::size_t index, const Result<ConversionResult>& outcome) {
        (outcome.ok() ? succeeded : failed).fetch_add(1);
        sink.finished(index, outcome);
    };

    std::size_t skipped = 0;
    for (const auto& f : files) skipped += f.skip;
    auto one = [&](std::size_t i) {
        const BatchRunFile& file = files[i];
        if (file.skip) return;
        began.fetch_add(1);
        // A request that already carries an error is reported as finished and failed without a
        // started event. This comes before the cancel check, so such a file counts as failed even
        // if a cancel has just come in.
        if (!file.request.ok()) return finish(i, file.request.error());
        sink.started(i);
        // The caller's cancel flag is looked at here and not by the engine, so the file that meets
        // it is reported as stopped and then holds back the rest.
        if (is_cancelled(options.cancel) || (options.stop_starting && options.stop_starting())) return stop_file(i);

        if (file.make_folder) {
            std::error_code ec;
            // A folder that is already there is no error, which matters when several files share
            // one output folder.
            fs::create_directories(*file.make_folder, ec);
            if (ec) return finish(i, Error(ec.message()));
        }
        const ProcessFileRequest& request = *file.request;
        FileStages stages(sink.stages(i));
        ProcessFileHooks hooks;
        hooks.ai = options.ai;
        hooks.lock_ai_device = options.lock_ai_device;
        hooks.stages = &stages;
        // The hook captures this call's locals by reference, so it is only valid while
        // process_file below is running.
        if (options.thumbnails && options.thumbnails->wants_pixels(i))
            hooks.before_conversion = [&](const img::Image& pixels) {
                return options.thumbnails->from_pixels(i, pixels);
            };
        auto converted = process_file(request, options.cancel, hooks);
        // Both conditions are needed: a file that passed a stop but still converted counts as a
        // success, and a plain failure must not end the batch.
        if (!converted.ok() && stages.was_stopped()) {
            if (!options.count_stops_after_start) return stop_file(i);
            // Counted this way, the file is a failure and does not raise the stop token itself;
            // the next file to be taken sees the caller's flag and does so.
            return finish(i, Error("Cancelled"));
        }
        // Runs before finish, so the thumbnail step for this file is over by the time the sink
        // hears that the file has finished.
        if (converted.ok() && options.thumbnails) options.thumbnails->from_result(i, *converted);
        finish(i, converted);
    };

    // The hold lasts until this function returns, which is after the workers are done. With a
    // single file or a single worker nothing is held, and libvips may spread one image over
    // several threads.
    const auto image_threads = one_image_thread_per_file().hold(files.size() > 1 && options.threads > 1);
    BatchOptions engine;
    engine.threads = options.threads;
    // The engine watches the local token, not the caller's; otherwise a cancel could end the run
    // without any file being reported as stopped.
    engine.cancel = &stop;
    engine.on_worker_start = options.on_worker_start;
    engine.on_worker_end = options.on_worker_end;
    NoEngineSink none;
    auto ran = run_batch(
        files.size(),
        [&](std::size_t i) -> Status {
            // The engine is told that every item went well. Its totals are not used: the counts
            // come from the atomics above, which also know stopped and skipped files.
            one(i);
            return {};
        },
        engine, none);
    if (!ran.ok()) return std::move(ran).error();

    BatchRunTotals totals;
    totals.succeeded = succeeded.load();
    totals.failed = failed.load();
    totals.stopped = stopped.load();
    // Skipped files are not missing ones: of 10 files with 2 skipped and 5 begun, 3 were not
    // started.
    totals.not_started = files.size() - skipped - began.load();
    return totals;
}

// ---- a folder into an output folder ------------------------------------------------------

Result<FolderBatchResult> run_folder_batch(const FolderBatchRequest& r, FolderBatchSink& sink) {
    // The early returns for an empty folder and for a filter without matches are successes with a
    // flag set, not errors, and their totals stay untouched.
    FolderBatchResult result;
    std::vector<fs::path> files = r.files;
    if (r.scan) {
        // The output folder is left out of the walk, so that results of an earlier run lying
        // inside the input folder are not converted again.
        TRY_ASSIGN(files, collect_image_files(r.input_dir, r.scan->recursive, r.scan->pattern, r.output_dir));
        if (is_cancelled(r.cancel)) return Error("Cancelled");
        sink.found(files);
        if (files.empty()) {
            result.nothing_found = true;
            return result;
        }
    }

    if (!r.filter_classes.empty()) {
        sink.filter_started(r.filter_classes);
        ObjectFilter filter;
        filter.classes = r.filter_classes;
        filter.options = r.filter_options;
        { TRY_ASSIGN(filter.detector, create_filter_detector(r.models_dir)); }
        auto keep = filter_files_by_objects(files, filter, r.cancel, sink);
        // The detector goes before the conversion's processor comes.
        filter.detector.reset();
        if (!keep.ok()) return std::move(keep).error();
        // The answers in keep line up with files by index, and the files that stay keep their
        // order.
        std::vector<fs::path> kept;
        for (std::size_t i = 0; i < files.size(); ++i)
            if ((*keep)[i]) kept.push_back(files[i]);
        sink.filter_finished(kept.size());
        if (kept.empty()) {
            result.nothing_matched = true;
            return result;
        }
        files = std::move(kept);
    }

    // Planned only after filtering, because outputs, refused and skipped are looked up by position
    // in this exact list.
    const BatchOutputPlan plan = plan_batch_outputs(r.input_dir, r.output_dir, files, r.format);
    std::optional<DerivedOutputPlan> thumbnails;
    if (r.thumbnail_root) thumbnails = plan_derived_outputs(plan, files, r.output_dir, *r.thumbnail_root);
    // The sink gets references and a pointer to locals of this function, so it must not hold on to
    // them after the run.
    sink.planned(files, plan, thumbnails ? &*thumbnails : nullptr);
    sink.conversion_started();

    // One processor serves the run's AI steps (and its thumbnails' detections), one use at a
    // time.
    std::shared_ptr<AIImageProcessor> processor;
    std::optional<Error> unavailable;
    auto device = std::make_shared<std::mutex>();
    // The returned handle holds the lock until its last copy is gone. It must be dropped on the
    // thread that took it, as std::mutex demands, and that thread must not ask for a second one
    // meanwhile. The handle does not own the mutex; the copies of lock_device keep it alive.
    std::function<Result<std::shared_ptr<void>>()> lock_device = [device]() -> Result<std::shared_ptr<void>> {
        return std::shared_ptr<void>(std::make_shared<std::lock_guard<std::mutex>>(*device));
    };
    if (r.models.any()) {
        auto created = AIImageProcessor::create(r.models_dir, r.models.upscale, r.models.segmentation,
                                                r.models.detection);
        // A run that cannot do without the detector ends here. In other runs a failed creation is
        // kept in unavailable, and what it means is decided for each file below.
        if (r.detector_required) {
            created = with_ready_detector(std::move(created));
            if (!created.ok()) return std::move(created).error();
        }
        // The sink sees the outcome, good or bad, before the processor or the error is moved out
        // of it.
        sink.ai_ready(created, lock_device);
        if (created.ok())
            processor = std::move(created).value();
        else
            unavailable = std::move(created).error();
    }
    std::optional<ProcessorFileAi> file_ai;
    if (processor) file_ai.emplace(processor);

    const std::size_t threads = processor && r.one_thread_with_ai
                                    ? 1
                                    : batch_thread_count(r.threads.value_or(0), files.size());
    sink.threads_chosen(threads, r.threads, processor != nullptr);
    TWK_LOG(Debug, kLogTarget, "Batch: {} worker threads", threads);

    // The request without AI is used only when there is no processor and the caller allows that
    // fallback. With no processor and no fallback, the AI request stays, and each file whose
    // request has AI steps fails with the reason kept above.
    const bool use_ai_request = processor || !r.convert_without_ai_when_unavailable;
    const ProcessFileRequest& base = use_ai_request ? r.with_ai : r.without_ai;
    std::vector<BatchRunFile> run_files(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        BatchRunFile& f = run_files[i];
        f.input = files[i];
        // A refused output becomes a failed file in the totals, while a skipped one is left out of
        // them.
        if (plan.refused[i]) {
            f.request = *plan.refused[i];
            continue;
        }
        f.skip = plan.skipped[i];
        // The skip mark is set before this check and is looked at first when the file runs, so a
        // skipped file stays skipped even if it gets an error here.
        if (!processor && base.ai.any()) {
            f.request = unavailable ? *unavailable : Error("AI steps were asked for without AI models");
            continue;
        }
        ProcessFileRequest request = base;
        request.conversion.input_path = files[i];
        request.conversion.output_path = plan.outputs[i];
        request.conversion.target_formats = {to_output_format(r.format)};
        f.request = std::move(request);
        // A bare file name has no parent path, and creating an empty path would be an error.
        if (plan.outputs[i].has_parent_path()) f.make_folder = plan.outputs[i].parent_path();
    }

    BatchRunOptions options;
    options.threads = threads;
    options.cancel = r.cancel;
    // A file cancelled in the middle of its conversion therefore counts as failed with
    // "Cancelled"; only files caught before their conversion count as stopped.
    options.count_stops_after_start = true;
    options.ai = file_ai ? &*file_ai : nullptr;
    if (processor) options.lock_ai_device = lock_device;
    options.thumbnails = r.thumbnails;
    TRY_ASSIGN(result.totals, run_batch_files(run_files, options, sink));
    sink.conversion_finished(result.totals);

    // Built from the processor, so it goes first: a reference it kept would make the count below
    // more than one.
    file_ai.reset();
    if (processor && r.shut_down_processor) {
        // Shut down only when this is the last reference. The sink saw the processor in ai_ready
        // and may have kept a copy; then only this reference is dropped and the sink is told.
        if (processor.use_count() == 1) {
            processor->shutdown();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            processor.reset();
        } else {
            processor.reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            sink.processor_still_referenced();
        }
    }

    const BatchRunTotals& t = result.totals;
    // The pass needs a run without failures: 8 files converted and 1 failed gives no folder
    // thumbnails.
    if (const auto& pass = r.folder_thumbnails;
        pass && t.failed == 0 && t.succeeded > 0 && !is_cancelled(r.cancel)) {
        sink.thumbnails_started();
        FolderThumbnailSink quiet;
        auto made = make_folder_thumbnails(r.output_dir, pass->width, pass->height, pass->options, r.models_dir,
                                           r.cancel, pass->sink ? *pass->sink : quiet);
        // Only a cancel turns the run into an error here. Other thumbnail errors go to the sink,
        // and the conversion totals are still returned.
        if (!made.ok() && is_cancelled(r.cancel)) return Error("Cancelled");
        sink.thumbnails_finished(made);
    }
    return result;
}

// ---- thumbnails of a folder --------------------------------------------------------------

Result<std::size_t> make_folder_thumbnails(const fs::path& folder, std::uint32_t width, std::uint32_t height,
                                           const std::function<DetectionOptions()>& options, const fs::path& models_dir,
                                           const CancelToken* cancel, FolderThumbnailSink& sink) {
    // Works through the images one by one. A file that cannot be loaded, rendered or saved is
    // reported to the sink and passed over, so the returned count can be lower than the number of
    // images found.
    const fs::path thumbs = folder / "thumbnails";
    std::error_code ec;
    fs::create_directories(thumbs, ec);
    if (ec) return Error(ec.message()).context("Failed to create thumbnails directory");

    std::vector<fs::path> images;
    TRY(walk_folder(folder, std::nullopt, [&](const fs::directory_entry& entry) {
        std::error_code kind;
        if (!entry.is_regular_file(kind)) return;
        // Thumbnails of an earlier run are not images of this batch.
        if (entry.path().parent_path() == thumbs) return;
        auto ext = lower_extension(entry.path());
        if (ext && is_batch_image_extension(*ext)) images.push_back(entry.path());
    }));
    // Leaves before the models are loaded, since without images there is nothing to detect.
    if (images.empty()) return std::size_t{0};

    const DetectionOptions detection = options();
    auto created = AIImageProcessor::create(models_dir, false, false, true);
    if (!created.ok())
        return std::move(created).error().context("Failed to initialize AI processor for smart thumbnails");
    std::shared_ptr<AIImageProcessor> detector = std::move(created).value();

    const Error cancelled("Cancelled");
    std::size_t count = 0;
    for (const auto& path : images) {
        if (is_cancelled(cancel)) return cancelled;
        std::string stem = path.stem().string();
        // "IMG_7.png" gives "IMG_7_thumb.jpg"; a stem that is empty or not valid UTF-8 gives
        // "thumb_thumb.jpg".
        if (stem.empty() || !is_valid_utf8(stem)) stem = "thumb";
        const std::string label = display_text(stem);
        const fs::path target = thumbs / (stem + "_thumb.jpg");
        auto image = img::decode_file(path);
        if (!image.ok()) {
            sink.load_failed(label, image.error());
            continue;
        }
        std::vector<Detection> found;
        auto detected = detector->detect_objects(*image, detection, cancel);
        // Checked before the outcome, so that a cancelled detection is not reported as a failed
        // one.
        if (is_cancelled(cancel)) return cancelled;
        if (detected.ok())
            found = std::move(detected).value();
        else
            sink.detection_failed(label, detected.error());
        ThumbnailParams params;
        params.width = width;
        params.height = height;
        // A failed detection leaves found empty, just like an image without objects, and both get
        // the centre crop.
        params.crop_mode = found.empty() ? CropMode::Center : CropMode::Smart;
        auto thumb = render_smart_thumbnail(*image, params, found);
        if (!thumb.ok()) {
            sink.render_failed(label, thumb.error());
            continue;
        }
        auto bytes = img::encode_any(*thumb, OutputFormat::Jpeg, {75, false, cancel});
        // An encoding error and a writing error both reach the sink as save_failed.
        Status saved = bytes.ok() ? img::write_file_atomic(target, *bytes) : Status(bytes.error());
        if (!saved.ok()) {
            sink.save_failed(label, saved.error());
            continue;
        }
        ++count;
        sink.written(label, found.size());
    }
    return count;
}

}  // namespace tarnwick
