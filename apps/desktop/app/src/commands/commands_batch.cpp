/*
 * Converts a list of batch items on a pool of worker threads and reports each step as an event.
 * Items are first turned into BatchFile plans, then run_batch_conversion copies the settings,
 * fills a BatchContext and passes both to run_batch_pool. The engine calls back into RunItems by
 * file index, and that index also selects the plan and the result slot, so results come out in
 * input order. Workers share atomic counters and slots with a mutex each, while AI steps take
 * turns on the GPU lock. Each run lowers the cancel flag at its start, and the stop hook
 * registered at the end raises it.
 */
#include "commands/commands_batch.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "commands/commands_common.hpp"
#include "commands/commands_formats.hpp"
#include "commands/commands_item_thumbnail.hpp"
#include "dispatch.hpp"
#include "logging/app_log_target.hpp"
#include "tarnwick/ai/file_ai.hpp"
#include "tarnwick/base/text.hpp"
#include "tarnwick/batch/batch_engine.hpp"
#include "tarnwick/convert/icon.hpp"
#include "tarnwick/convert/process_file.hpp"
#include "tarnwick/image/image_ops.hpp"
#include "tarnwick/platform/paths.hpp"
#include "tarnwick/record/writer.hpp"

namespace tarnwick::desktop {
namespace fs = std::filesystem;

namespace {

// More threads than this per run only make AI items queue on the GPU lock and parallel
// conversions fight over memory bandwidth.
constexpr std::size_t kMaxBatchThreads = 8;

// Linux thread names hold at most 15 bytes.
void set_thread_name(const std::string& name) { ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str()); }
// The buffer holds 15 characters and the terminator, and it starts zeroed, so a failed lookup
// gives an empty name.
std::string thread_name() {
    char buf[16] = {};
    ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
    return buf;
}

// The name goes into a JSON event, so one that is not valid UTF-8 is replaced as a whole.
// "/a/b.png" gives "b.png"; a path ending in a slash has no filename and gives "unknown".
std::string display_name(const std::string& input_path) {
    const std::string name = fs::path(input_path).filename().string();
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return "unknown";
    return name;
}

// Takes the formats separately because the caller has already parsed and checked them; the item's
// own list holds only their names.
ConversionConfig build_request(const BatchItem& item, std::vector<OutputFormat> formats) {
    ConversionConfig c;
    c.input_path = item.input_path;
    c.output_path = item.output_path;
    c.target_formats = std::move(formats);
    c.quality = item.quality;
    c.max_width = item.max_width;
    c.max_height = item.max_height;
    c.target_width = item.target_width;
    c.target_height = item.target_height;
    c.preserve_exif = item.preserve_exif;
    c.auto_rotate = item.auto_rotate;
    c.transparency_mode = item.transparency_mode;
    c.watermark = item.watermark;
    c.icon_mode = item.icon_generation.enabled;
    c.icon_sizes = item.icon_generation.sizes;
    // An unknown transparency name does not fail the item: its icons fall back to Preserve.
    auto icon = parse_icon_transparency_mode(item.icon_generation.transparency_mode);
    c.icon_transparency = icon.ok() ? *icon : IconTransparency::Preserve;
    return c;
}

// The item's AI choices as the steps of its file: an upscale by 2 or 4 only.
AiSteps batch_item_ai_steps(const BatchItem& item, bool smart_crop) {
    AiSteps s;
    // A factor of 3 leaves the step unset, so the item goes on without an upscale and without an
    // error.
    if (item.ai_upscale && (item.ai_upscale_factor == 2 || item.ai_upscale_factor == 4))
        s.upscale_factor = item.ai_upscale_factor;
    s.background = background_effect_from_name(item.ai_background_effect);
    s.background_blur_strength = item.ai_blur_strength;
    s.background_removal_threshold = item.ai_background_removal_threshold;
    // Comes from the parameter and not from the item, because batch_file may have turned the crop
    // off in favour of a thumbnail.
    s.smart_crop = smart_crop;
    s.privacy_blur = item.ai_privacy_blur;
    s.privacy_blur_strength = item.ai_privacy_blur_strength;
    s.face_confidence = item.ai_face_confidence;
    return s;
}

// The stages of one item as "batch-progress" events (and the upscale's log line).
class ItemStages : public FileStageSink {
public:
    // Keeps a reference to the context, which must outlive this object, but its own copy of the
    // name.
    ItemStages(const BatchContext& ctx, std::string name, uint32_t upscale_factor)
        : ctx_(ctx), name_(std::move(name)), upscale_factor_(upscale_factor) {}
    // The conversion comes after the AI steps and is reported as half done when it starts; an AI
    // step starts at 0.
    void started(FileStage stage) override {
        if (stage == FileStage::Converting) return ctx_.emit_progress(name_, stage::kConverting, 0, 0, 0.5f);
        if (stage == FileStage::Upscaling) TWK_LOG(Info, kAppLog, "AI upscale {}x: {}", upscale_factor_, name_);
        ctx_.emit_progress(name_, stage_name(stage), 0, 0, 0.0f);
    }
    // Only the upscale reports tiles. The 64-bit counts are capped to fit the event's 32-bit
    // fields, and a count of 0 gives 0 instead of a division by zero. With 3 of 12 tiles done the
    // file progress is 0.25.
    void progress(FileStage stage, uint64_t done, uint64_t count) override {
        if (stage != FileStage::Upscaling) return;
        const auto t = static_cast<uint32_t>(std::min<uint64_t>(done, UINT32_MAX));
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX));
        ctx_.emit_progress(name_, stage::kUpscaling, t, n, n == 0 ? 0.0f : static_cast<float>(t) / static_cast<float>(n));
    }

private:
    static const char* stage_name(FileStage stage) {
        switch (stage) {
            case FileStage::Upscaling: return stage::kUpscaling;
            case FileStage::BackgroundBlur: return stage::kBgBlur;
            case FileStage::BackgroundRemove: return stage::kBgRemove;
            case FileStage::SmartCrop: return stage::kSmartCrop;
            case FileStage::PrivacyBlur: return stage::kPrivacyBlur;
            case FileStage::Converting: return stage::kConverting;
        }
        // Reached only by a value outside the enumeration, since the switch covers each named
        // stage it knows.
        return stage::kNone;
    }
    const BatchContext& ctx_;
    const std::string name_;
    uint32_t upscale_factor_;
};

}  // namespace

// The prefix takes 13 bytes, so indexes up to 99 still fit into a Linux thread name.
std::string batch_worker_name(std::size_t index) { return fmt::format("batch-worker-{}", index); }

// Does nothing without a shell, so a run can work without events. It is const and reads the
// counters atomically, which lets several workers call it at once.
void BatchContext::emit_progress(const std::string& current_file, const char* stage_name, uint32_t tile,
                                 uint32_t tiles, float file_progress) const {
    if (!shell) return;
    BatchProgress p;
    // Read before the other two counters. RunItems::finished raises them in the opposite order, so
    // an event never shows more processed items than successes and failures together.
    p.processed = processed.load();
    p.total = total;
    p.successes = successes.load();
    p.failures = failures.load();
    p.current_file = current_file;
    p.stage = stage_name;
    p.current_tile = tile;
    p.total_tiles = tiles;
    p.file_progress = file_progress;
    auto text = batch_progress_to_json(p);
    // Progress is for display only: an event that cannot be built or sent is dropped.
    if (text.ok()) shell->emit("batch-progress", std::move(text).value());
}

// A name that does not parse keeps the parser's error; a list that parses to nothing becomes an
// error here.
Result<std::vector<OutputFormat>> batch_target_formats(const std::vector<std::string>& names) {
    auto formats = parse_target_formats(names);
    if (formats.ok() && formats->empty()) return Error("At least one target format must be specified");
    return formats;
}

// Plans one item without touching its file. A format error is stored in the request and not
// returned, so the item keeps its place in the list and fails alone.
BatchFile batch_file(const BatchItem& item) {
    BatchFile file;
    file.input_path = item.input_path;
    file.output_path = item.output_path;
    // A disabled configuration is dropped here, so later code only has to ask whether a thumbnail
    // is present.
    if (item.thumbnail_config && item.thumbnail_config->enabled) file.thumbnail = item.thumbnail_config;
    auto formats = batch_target_formats(item.target_formats);
    if (!formats.ok()) {
        file.request = std::move(formats).error();
        return file;
    }
    ProcessFileRequest request;
    request.conversion = build_request(item, std::move(formats).value());
    // An item's thumbnail frames its picture with the detector's focus: no smart crop then.
    file.smart_crop_dropped = item.ai_smart_crop && file.thumbnail;
    request.ai = batch_item_ai_steps(item, item.ai_smart_crop && !file.thumbnail);
    file.request = std::move(request);
    return file;
}

// Yields one plan per item in the same order; the result slots rely on these indexes.
std::vector<BatchFile> batch_files(const std::vector<BatchItem>& items) {
    std::vector<BatchFile> files;
    files.reserve(items.size());
    for (const auto& item : items) files.push_back(batch_file(item));
    return files;
}

namespace {

// The items of one run: their events, their thumbnails and their result slots.
class RunItems final : public BatchRunSink, public BatchThumbnails {
public:
    // Holds both by reference, so the context and the plans must stay alive and unmoved until the
    // run has ended.
    RunItems(BatchContext& ctx, const std::vector<BatchFile>& files) : ctx_(ctx), files_(files) {}

    // Announces the file by name with an empty stage, before any step of its own reports.
    void started(std::size_t i) override { ctx_.emit_progress(name(i), stage::kNone, 0, 0, 0.0f); }

    std::unique_ptr<FileStageSink> stages(std::size_t i) override {
        const BatchFile& file = files_[i];
        // Read without a check: this must be called only for a file whose request was built, not
        // for one with a format error.
        const ProcessFileRequest& request = *file.request;
        if (file.smart_crop_dropped)
            TWK_LOG(Warn, kAppLog, "Smart crop ignored for {} because smart thumbnails are enabled", name(i));
        if (request.ai.any()) TWK_LOG(Info, kAppLog, "AI processing: {}", name(i));
        // The 0 stands in when no upscale was asked for; the factor is used only in the log line
        // of an upscale.
        return std::make_unique<ItemStages>(ctx_, name(i), request.ai.upscale_factor.value_or(0));
    }

    // A success writes the thumbnail (when asked for) before it is recorded.
    void from_result(std::size_t i, const ConversionResult& result) override {
        const BatchFile& file = files_[i];
        if (!file.thumbnail) return;
        const UIThumbnailConfig& t = *file.thumbnail;
        const std::string n = name(i);
        ctx_.emit_progress(n, stage::kThumbnail, 0, 0, 0.9f);
        // The thumbnail is made from the first file the conversion reports, or from the planned
        // output path when it reports none.
        const std::string source = result.output_paths.empty() ? file.output_path
                                                               : result.output_paths.front().string();
        // Smart focus without any class to look for does not take the GPU lock, so such a
        // thumbnail does not wait behind other items' AI steps.
        const bool smart = t.use_smart_focus && !t.focus_object_classes.empty();
        // An optional guard lets the lock be taken only in the smart case, last through the call
        // below and be released by hand.
        std::optional<PoisonMutex<>::Guard> gpu;
        if (smart) {
            auto g = ctx_.gpu_lock->lock();
            if (g.ok())
                gpu.emplace(std::move(g).value());
            else
                TWK_LOG(Warn, kAppLog, "GPU lock unavailable for thumbnail on {}: {}", n, g.error().message());
        }
        auto thumb = generate_item_thumbnail(
            {source, t.max_width, t.max_height, t.use_smart_focus, t.focus_object_classes}, ctx_.processor,
            ctx_.tuning);
        // Released before logging, so the next item waiting for the device is not held up. A
        // failed thumbnail is only logged and leaves the conversion a success.
        gpu.reset();
        if (thumb.ok())
            TWK_LOG(Info, kAppLog, "Thumbnail written for {}: {}", n, *thumb);
        else
            TWK_LOG(Warn, kAppLog, "Thumbnail generation failed for {}: {}", n, thumb.error().message());
    }

    // Every recorded outcome ends here: counters first, then the final event.
    void finished(std::size_t i, const Result<ConversionResult>& converted) override {
        // The outcome is a copy, since the engine's result is const. Of an error, only its message
        // is carried over.
        ItemOutcome outcome = converted.ok() ? ItemOutcome(*converted)
                                             : ItemOutcome(Error(converted.error().message()));
        // Read now because the outcome is moved into its slot before the counters need the answer.
        const bool ok = outcome.ok();
        {
            // The lock covers only the store, so no slot is held while the event is sent.
            auto& slot = ctx_.slots[i];
            std::lock_guard lock(slot.mutex);
            slot.outcome = std::move(outcome);
        }
        (ok ? ctx_.successes : ctx_.failures).fetch_add(1);
        // Raised after the success or failure counter, the order emit_progress depends on.
        ctx_.processed.fetch_add(1);
        const uint64_t processed = ctx_.processed.load();
        // Names the position of the next file: with 2 of 5 processed it reads "Processing file
        // 3/5". After the last file it is empty.
        const std::string text = processed < ctx_.total
                                     ? fmt::format("Processing file {}/{}", processed + 1, ctx_.total)
                                     : std::string();
        ctx_.emit_progress(text, stage::kNone, 0, 0, 1.0f);
    }

private:
    std::string name(std::size_t i) const { return display_name(files_[i].input_path); }

    BatchContext& ctx_;
    const std::vector<BatchFile>& files_;
};

}  // namespace

// The returned hook shares ownership of the mutex. Each call waits for the lock and moves the
// guard to the heap behind a shared_ptr<void>, which still runs the guard's destructor, so the
// device stays locked until the last copy of that pointer is dropped.
std::function<Result<std::shared_ptr<void>>()> ai_device_lock(std::shared_ptr<PoisonMutex<>> gpu_lock) {
    return [gpu_lock = std::move(gpu_lock)]() -> Result<std::shared_ptr<void>> {
        auto guard = gpu_lock->lock();
        if (!guard.ok()) return Error(fmt::format("GPU lock error: {}", guard.error().message()));
        return std::shared_ptr<void>(std::make_shared<PoisonMutex<>::Guard>(std::move(guard).value()));
    };
}

BatchRunOptions batch_pool_options(std::size_t threads) {
    BatchRunOptions options;
    options.threads = threads;
    // The pool's threads carry the batch's names while they work for it, and get their own
    // names back afterwards (the pool's threads serve other work too).
    auto saved = std::make_shared<std::vector<std::string>>(threads);
    // Both hooks share the saved names, which therefore outlive this function. Each worker touches
    // only the element of its own index, so no lock is needed.
    options.on_worker_start = [saved](std::size_t w) {
        if (w < saved->size()) (*saved)[w] = thread_name();
        set_thread_name(batch_worker_name(w));
    };
    // Uses the same bounds check as the start hook: a name that was not saved is not restored.
    options.on_worker_end = [saved](std::size_t w) {
        if (w < saved->size()) set_thread_name((*saved)[w]);
    };
    return options;
}

// The context must already hold one slot per file, because callbacks index the slots with the
// file's position. Blocks until the engine returns, then gathers the outcomes.
Result<PoolOutcome> run_batch_pool(BatchContext& ctx, const std::vector<BatchFile>& files, std::size_t threads) {
    std::vector<BatchRunFile> run(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        run[i].input = files[i].input_path;
        run[i].request = files[i].request;
        // Sets the failure text for background removal; a file with a format error has no request
        // to set it on.
        if (run[i].request.ok()) run[i].request->failures.background_remove = "Background remove failed";
    }
    RunItems items(ctx, files);
    // The options keep a plain pointer to this adapter, so it must live until run_batch_files
    // returns. Without a processor it stays empty and the pointer is null.
    std::optional<ProcessorFileAi> ai;
    if (ctx.processor) ai.emplace(ctx.processor);
    BatchRunOptions options = batch_pool_options(threads);
    // A plain pointer: the context's shared_ptr keeps the token alive during the run.
    options.cancel = ctx.cancel.get();
    options.stop_starting = ctx.closing;
    options.count_stops_after_start = false;
    options.ai = ai ? &*ai : nullptr;
    options.lock_ai_device = ai_device_lock(ctx.gpu_lock);
    options.thumbnails = &items;
    auto totals = run_batch_files(run, options, items);
    if (!totals.ok()) return Error("Failed to create thread pool");

    PoolOutcome out;
    out.completed = totals->completed();
    out.results.reserve(files.size());
    for (auto& slot : ctx.slots) {
        std::lock_guard lock(slot.mutex);
        // An item that never reached finished() has an empty slot and is answered as "Cancelled"
        // without being counted. If 2 of 5 files finish, there are 5 results, but successes and
        // failures add up to 2.
        if (slot.outcome)
            out.results.push_back(std::move(*slot.outcome));
        else
            out.results.emplace_back(Error("Cancelled"));
    }
    out.successes = ctx.successes.load();
    out.failures = ctx.failures.load();
    return out;
}

Result<BatchResult> run_batch_conversion(const std::vector<BatchFile>& files, Shell& shell, const AppState& state,
                                         std::function<bool()> closing) {
    // A cancel request made before this run is forgotten.
    state.cancel_flag->reset();
    TWK_LOG(Debug, kAppLog, "Batch: processing {} items", files.size());

    // A copy taken under the lock, which is released before any work starts. A long run neither
    // blocks the settings nor changes its own when they are edited.
    AppSettings settings;
    {
        auto guard = state.settings->lock();
        if (!guard.ok()) return Error(fmt::format("Lock error: {}", guard.error().message()));
        settings = **guard;
    }
    const uint64_t max_threads = settings.max_threads;
    TWK_LOG(Debug, kAppLog, "Batch: using {} threads", max_threads);

    // Declared outside the try block because the context ends with that block, while the results
    // are needed after it.
    PoolOutcome pool;
    try {
        BatchContext ctx;
        ctx.shell = &shell;
        ctx.total = files.size();
        ctx.cancel = state.cancel_flag;
        ctx.gpu_lock = state.gpu_lock;
        ctx.processor = state.ai_processor;
        ctx.tuning = detection_options_from(settings.settings.ai);
        ctx.closing = closing;
        // A slot contains a mutex and can be neither copied nor moved, so the vector cannot be
        // resized; it is built at full size and its storage is taken over.
        ctx.slots = std::vector<BatchContext::Slot>(files.size());
        const std::size_t threads = batch_thread_count(max_threads, files.size(), kMaxBatchThreads);
        auto outcome = run_batch_pool(ctx, files, threads);
        if (!outcome.ok()) return Error(fmt::format("Batch task error: {}", outcome.error().message()));
        pool = std::move(outcome).value();
    } catch (const std::exception& e) {
        // Exceptions end here and become an error result, so the command still gives an answer.
        return Error(fmt::format("Batch task error: {}", e.what()));
    }

    TWK_LOG(Info, kAppLog, "Batch complete: {} success, {} failed", pool.successes, pool.failures);
    // A run cut short is still answered with its results; this only picks the log line, asking the
    // window again to tell closing from a cancel request.
    if (!pool.completed) {
        if (closing && closing())
            TWK_LOG(Warn, kAppLog, "Batch stopped: the window is closing");
        else
            TWK_LOG(Error, kAppLog, "Batch cancelled by user");
    }

    BatchResult result;
    // Counts the unstarted items too, so it can exceed successes and failures together.
    result.total = pool.results.size();
    result.successes = pool.successes;
    result.failures = pool.failures;
    result.results = std::move(pool.results);
    return result;
}

void register_batch_commands(CommandTable& table) {
    table.add("convert_files_with_progress", CommandKind::Long,
              [](CommandContext& ctx, BatchItems b) -> Result<BatchResult> {
                  TWK_LOG(Debug, kAppLog, "Quick convert: {} files", b.items.size());
                  // Capturing the context by reference works because the call blocks until the
                  // pool is done with the callback.
                  return run_batch_conversion(batch_files(b.items), ctx.shell(), ctx.state<AppState>(),
                                              [&ctx] { return ctx.closing(); });
              });
}

void stop_work_when_closing(CommandTable& table) {
    // Looks the state up when the stop happens, not at registration, and does nothing if there is
    // none.
    table.on_stop([](const StateRegistry& state) {
        auto app = state.find<AppState>();
        if (!app) return;
        // Two tokens are raised because the batch run watches cancel_flag, while the single
        // conversions and convert_batch_images watch stopping.
        if (app->cancel_flag) app->cancel_flag->request();
        if (app->stopping) app->stopping->request();
    });
}

}  // namespace tarnwick::desktop
