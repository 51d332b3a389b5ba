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
std::string thread_name() {
    char buf[16] = {};
    ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
    return buf;
}

struct NoSink : BatchSink {};

// While items convert in parallel, each conversion keeps libvips to one thread of its own so
// that threads do not multiply; the last parallel run to end gives libvips its default back.
CountedSwitch& one_image_thread_per_item() {
    static CountedSwitch parallel([] { set_image_concurrency(1); }, [] { set_image_concurrency(0); });
    return parallel;
}

std::string display_name(const std::string& input_path) {
    const std::string name = fs::path(input_path).filename().string();
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return "unknown";
    return name;
}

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
    auto icon = parse_icon_transparency_mode(item.icon_generation.transparency_mode);
    c.icon_transparency = icon.ok() ? *icon : IconTransparency::Preserve;
    return c;
}

// The item's AI choices as the steps of its file: an upscale by 2 or 4 only.
AiSteps batch_item_ai_steps(const BatchItem& item, bool smart_crop) {
    AiSteps s;
    if (item.ai_upscale && (item.ai_upscale_factor == 2 || item.ai_upscale_factor == 4))
        s.upscale_factor = item.ai_upscale_factor;
    s.background = background_effect_from_name(item.ai_background_effect);
    s.background_blur_strength = item.ai_blur_strength;
    s.background_removal_threshold = item.ai_background_removal_threshold;
    s.smart_crop = smart_crop;
    s.privacy_blur = item.ai_privacy_blur;
    s.privacy_blur_strength = item.ai_privacy_blur_strength;
    s.face_confidence = item.ai_face_confidence;
    return s;
}

// The stages of one item as "batch-progress" events (and the upscale's log line).
class ItemStages : public FileStageSink {
public:
    ItemStages(const BatchContext& ctx, const std::string& name, uint32_t upscale_factor)
        : ctx_(ctx), name_(name), upscale_factor_(upscale_factor) {}
    void started(FileStage stage) override {
        if (stage == FileStage::Converting) return ctx_.emit_progress(name_, stage::kConverting, 0, 0, 0.5f);
        if (stage == FileStage::Upscaling) TWK_LOG(Info, kAppLog, "AI upscale {}x: {}", upscale_factor_, name_);
        ctx_.emit_progress(name_, stage_name(stage), 0, 0, 0.0f);
    }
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
        return stage::kNone;
    }
    const BatchContext& ctx_;
    const std::string& name_;
    uint32_t upscale_factor_;
};

}  // namespace

std::string batch_worker_name(std::size_t index) { return fmt::format("batch-worker-{}", index); }

void BatchContext::emit_progress(const std::string& current_file, const char* stage_name, uint32_t tile,
                                 uint32_t tiles, float file_progress) const {
    if (!shell) return;
    BatchProgress p;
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

Result<std::vector<OutputFormat>> batch_target_formats(const std::vector<std::string>& names) {
    auto formats = parse_target_formats(names);
    if (formats.ok() && formats->empty()) return Error("At least one target format must be specified");
    return formats;
}

BatchFile batch_file(const BatchItem& item) {
    BatchFile file;
    file.input_path = item.input_path;
    file.output_path = item.output_path;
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

std::vector<BatchFile> batch_files(const std::vector<BatchItem>& items) {
    std::vector<BatchFile> files;
    files.reserve(items.size());
    for (const auto& item : items) files.push_back(batch_file(item));
    return files;
}

ItemFlow process_batch_file(BatchContext& ctx, std::size_t index, const BatchFile& file) {
    const std::string name = display_name(file.input_path);
    auto cancelled = [&] { return (ctx.cancel && ctx.cancel->is_cancelled()) || (ctx.closing && ctx.closing()); };

    // Every recorded outcome ends here: counters first, then the final event.
    auto finish = [&](ItemOutcome outcome) {
        const bool ok = outcome.ok();
        {
            auto& slot = ctx.slots[index];
            std::lock_guard lock(slot.mutex);
            slot.outcome = std::move(outcome);
        }
        (ok ? ctx.successes : ctx.failures).fetch_add(1);
        ctx.processed.fetch_add(1);
        const uint64_t processed = ctx.processed.load();
        const std::string text =
            processed < ctx.total ? fmt::format("Processing file {}/{}", processed + 1, ctx.total) : std::string();
        ctx.emit_progress(text, stage::kNone, 0, 0, 1.0f);
        return ItemFlow::Continue;
    };
    auto fail = [&](std::string message) { return finish(ItemOutcome(Error(std::move(message)))); };

    if (!file.request.ok()) return fail(file.request.error().message());
    const ProcessFileRequest& request = *file.request;

    // A success writes the thumbnail (when asked for) before it is recorded.
    auto succeed = [&](ConversionResult result) {
        if (file.thumbnail) {
            const UIThumbnailConfig& t = *file.thumbnail;
            ctx.emit_progress(name, stage::kThumbnail, 0, 0, 0.9f);
            const std::string source =
                result.output_paths.empty() ? file.output_path : result.output_paths.front().string();
            const bool smart = t.use_smart_focus && !t.focus_object_classes.empty();
            std::optional<PoisonMutex<>::Guard> gpu;
            if (smart) {
                auto g = ctx.gpu_lock->lock();
                if (g.ok())
                    gpu.emplace(std::move(g).value());
                else
                    TWK_LOG(Warn, kAppLog, "GPU lock unavailable for thumbnail on {}: {}", name, g.error().message());
            }
            auto thumb = generate_item_thumbnail(
                {source, t.max_width, t.max_height, t.use_smart_focus, t.focus_object_classes}, ctx.processor,
                ctx.tuning);
            gpu.reset();
            if (thumb.ok())
                TWK_LOG(Info, kAppLog, "Thumbnail written for {}: {}", name, *thumb);
            else
                TWK_LOG(Warn, kAppLog, "Thumbnail generation failed for {}: {}", name, thumb.error().message());
        }
        return finish(ItemOutcome(std::move(result)));
    };

    ctx.emit_progress(name, stage::kNone, 0, 0, 0.0f);
    if (cancelled()) return ItemFlow::Stop;

    if (file.smart_crop_dropped)
        TWK_LOG(Warn, kAppLog, "Smart crop ignored for {} because smart thumbnails are enabled", name);
    if (request.ai.any()) TWK_LOG(Info, kAppLog, "AI processing: {}", name);

    ItemStages stages(ctx, name, request.ai.upscale_factor.value_or(0));
    ProcessFileHooks hooks;
    std::optional<ProcessorFileAi> ai;
    if (request.ai.any() && ctx.processor) {
        ai.emplace(ctx.processor);
        hooks.ai = &*ai;
    }
    hooks.lock_ai_device = ai_device_lock(ctx.gpu_lock);
    hooks.stages = &stages;
    auto converted = process_file(request, ctx.cancel.get(), hooks);
    if (!converted.ok()) {
        // Stopped between its stages: the item did not run to its end, like one not started.
        if (converted.error().full() == "Cancelled" && cancelled()) return ItemFlow::Stop;
        return fail(converted.error().message());
    }
    return succeed(std::move(converted).value());
}

std::function<Result<std::shared_ptr<void>>()> ai_device_lock(std::shared_ptr<PoisonMutex<>> gpu_lock) {
    return [gpu_lock = std::move(gpu_lock)]() -> Result<std::shared_ptr<void>> {
        auto guard = gpu_lock->lock();
        if (!guard.ok()) return Error(fmt::format("GPU lock error: {}", guard.error().message()));
        return std::shared_ptr<void>(std::make_shared<PoisonMutex<>::Guard>(std::move(guard).value()));
    };
}

Result<bool> run_item_pool(std::size_t count, std::size_t threads, const std::function<ItemFlow(std::size_t)>& work) {
    const auto image_threads = one_image_thread_per_item().hold(count > 1 && batch_pool_threads(threads) > 1);
    CancelToken stop;
    BatchOptions options;
    options.threads = threads;
    options.cancel = &stop;
    // The pool's threads carry the batch's names while they work for it, and get their own
    // names back afterwards (the pool's threads serve other work too).
    std::vector<std::string> saved(batch_pool_threads(threads));
    options.on_worker_start = [&saved](std::size_t w) {
        if (w < saved.size()) saved[w] = thread_name();
        set_thread_name(batch_worker_name(w));
    };
    options.on_worker_end = [&saved](std::size_t w) {
        if (w < saved.size()) set_thread_name(saved[w]);
    };
    NoSink sink;
    auto totals = run_batch(
        count,
        [&](std::size_t i) -> Status {
            if (work(i) == ItemFlow::Stop) stop.request();
            return {};
        },
        options, sink);
    if (!totals.ok()) return Error("Failed to create thread pool");
    return !stop.is_cancelled();
}

Result<PoolOutcome> run_batch_pool(BatchContext& ctx, const std::vector<BatchFile>& files, std::size_t threads) {
    auto completed = run_item_pool(files.size(), threads,
                                   [&](std::size_t i) { return process_batch_file(ctx, i, files[i]); });
    if (!completed.ok()) return std::move(completed).error();
    PoolOutcome out;
    out.completed = *completed;
    out.results.reserve(files.size());
    for (auto& slot : ctx.slots) {
        std::lock_guard lock(slot.mutex);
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

    AppSettings settings;
    {
        auto guard = state.settings->lock();
        if (!guard.ok()) return Error(fmt::format("Lock error: {}", guard.error().message()));
        settings = **guard;
    }
    const uint64_t max_threads = settings.max_threads;
    TWK_LOG(Debug, kAppLog, "Batch: using {} threads", max_threads);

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
        ctx.slots = std::vector<BatchContext::Slot>(files.size());
        const std::size_t threads = max_threads == 0 ? 0 : static_cast<std::size_t>(std::min<uint64_t>(max_threads, kMaxBatchThreads));
        auto outcome = run_batch_pool(ctx, files, threads);
        if (!outcome.ok()) return Error(fmt::format("Batch task error: {}", outcome.error().message()));
        pool = std::move(outcome).value();
    } catch (const std::exception& e) {
        return Error(fmt::format("Batch task error: {}", e.what()));
    }

    TWK_LOG(Info, kAppLog, "Batch complete: {} success, {} failed", pool.successes, pool.failures);
    if (!pool.completed) {
        if (closing && closing())
            TWK_LOG(Warn, kAppLog, "Batch stopped: the window is closing");
        else
            TWK_LOG(Error, kAppLog, "Batch cancelled by user");
    }

    BatchResult result;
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
                  return run_batch_conversion(batch_files(b.items), ctx.shell(), ctx.state<AppState>(),
                                              [&ctx] { return ctx.closing(); });
              });
}

void stop_work_when_closing(CommandTable& table) {
    table.on_stop([](const StateRegistry& state) {
        auto app = state.find<AppState>();
        if (!app) return;
        if (app->cancel_flag) app->cancel_flag->request();
        if (app->stopping) app->stopping->request();
    });
}

}  // namespace tarnwick::desktop
