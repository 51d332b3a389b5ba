/*
 * Converts a single image, with or without AI steps, and also a list of images without progress
 * events. Each request record becomes a ConversionConfig; the single conversions call the
 * converter directly, and the list goes through the batch engine with a sink that stores outcomes
 * by index. All of them watch the application's stopping token and not the batch's cancel flag.
 * Errors and exceptions are turned into error texts with a prefix for the step that failed. A
 * thumbnail follows only a successful single conversion and cannot change its answer.
 */
#include "commands/commands_convert.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>

#include "commands/commands_batch.hpp"
#include "commands/commands_common.hpp"
#include "commands/commands_formats.hpp"
#include "commands/commands_item_thumbnail.hpp"
#include "dispatch.hpp"
#include "logging/app_log_target.hpp"
#include "tarnwick/ai/file_ai.hpp"
#include "tarnwick/convert/icon.hpp"
#include "tarnwick/convert/process_file.hpp"
#include "tarnwick/image/image_ops.hpp"
#include "tarnwick/platform/paths.hpp"
#include "tarnwick/record/describe.hpp"

namespace tarnwick::desktop {
namespace {

// The thumbnail of a single-image conversion: made from the output path as the caller
// named it; its outcome is not part of the answer.
void single_thumbnail(const AppState& state, const SingleConversion& r,
                      std::shared_ptr<const AIImageProcessor> processor) {
    // An absent configuration and a disabled one are treated alike: nothing is made or logged.
    if (!r.thumbnail || !r.thumbnail->enabled) return;
    DetectionOptions options;
    {
        // The detection options are copied out in this block, so the settings lock is released
        // before the image work begins.
        auto guard = state.settings->lock();
        // Without the settings there are no options to detect with, so the thumbnail is skipped
        // with a warning and the conversion still counts as a success.
        if (!guard.ok()) {
            TWK_LOG(Warn, kAppLog, "Thumbnail skipped for {}: settings lock: {}", r.output_path,
                    guard.error().message());
            return;
        }
        options = detection_options_from((*guard)->settings.ai);
    }
    try {
        const UIThumbnailConfig& t = *r.thumbnail;
        (void)generate_item_thumbnail({r.output_path, t.max_width, t.max_height, t.use_smart_focus, t.focus_object_classes},
                                      std::move(processor), options);
    } catch (const std::exception&) {
        // Whatever happened to the thumbnail, the conversion stands.
    }
}

// Shared by both single conversions. It copies the target size as it finds it, so a caller that
// wants none must clear it first, as convert_single_image does.
ConversionConfig single_request(const SingleConversion& r, OutputFormat format) {
    ConversionConfig c;
    c.input_path = r.input_path;
    c.output_path = r.output_path;
    c.target_formats = {format};
    c.quality = r.quality;
    c.max_width = r.max_width;
    c.max_height = r.max_height;
    c.target_width = r.target_width;
    c.target_height = r.target_height;
    // A page that names no transparency mode gets the one that preserves it.
    c.transparency_mode = r.transparency_mode.value_or(TransparencyMode::preserve());
    c.watermark = r.watermark;
    c.preserve_exif = r.preserve_exif;
    c.auto_rotate = r.auto_rotate;
    return c;
}

}  // namespace

// The format is checked before the input is opened, so a bad name costs no decoding. Returns the
// converter's own result; the thumbnail's outcome is not in it.
Result<ConversionResult> convert_single_image(const AppState& state, const SingleConversion& request) {
    TWK_LOG(Info, kAppLog, "Converting: {} -> {}", request.input_path, request.output_path);
    auto format = parse_output_format(request.format);
    if (!format.ok()) return Error(fmt::format("Invalid format: {}", format.error().message()));
    std::shared_ptr<const AIImageProcessor> processor = state.ai_processor;

    // Works on a copy because the request is const. With the target size cleared, only the maximum
    // width and height limit a plain conversion; the AI conversion keeps its target size.
    SingleConversion plain = request;
    plain.target_width.reset();
    plain.target_height.reset();
    // Holds an error until the try block assigns the real result, which is needed after that
    // block.
    Result<ConversionResult> converted = Error("");
    try {
        // The cancel button of a batch does not reach a single conversion; the window
        // closing does, so the program need not finish a long conversion nobody will see.
        converted = convert_image(single_request(plain, *format), state.stopping.get());
    } catch (const std::exception& e) {
        return Error(fmt::format("Task join error: {}", e.what()));
    }
    if (!converted.ok()) return Error(fmt::format("Conversion error: {}", converted.error().message()));

    // Uses the request as received, and the processor is moved because nothing after this needs
    // it.
    single_thumbnail(state, request, std::move(processor));
    TWK_LOG(Info, kAppLog, "Conversion complete: {}", request.output_path);
    return converted;
}

namespace {

// The page's AI choices for one image: an upscale by 2 or 4 only; one strength for both
// blurs, 10 for the background and 20 for faces when the page gives none.
AiSteps single_ai_steps(const AIConfig& ai) {
    AiSteps s;
    // A factor of 3 leaves the upscale unset, without an error.
    if (ai.upscale_factor && (*ai.upscale_factor == 2 || *ai.upscale_factor == 4)) s.upscale_factor = *ai.upscale_factor;
    if (ai.background_effect) s.background = background_effect_from_name(*ai.background_effect);
    // A strength of 15 from the page sets this and the privacy blur to 15; the two differ only in
    // their defaults.
    s.background_blur_strength = ai.blur_strength.value_or(10.0f);
    s.smart_crop = ai.smart_crop;
    s.privacy_blur = ai.privacy_blur;
    s.privacy_blur_strength = ai.blur_strength.value_or(20.0f);
    // The removal threshold and the face confidence are not set here, so they keep the defaults of
    // AiSteps.
    return s;
}

// The AI steps and the conversion of convert_single_image_with_ai, on the worker.
Result<ConversionResult> ai_convert_work(const SingleConversion& r, OutputFormat format, const AIConfig& ai,
                                         std::shared_ptr<const AIImageProcessor> processor,
                                         std::shared_ptr<PoisonMutex<>> gpu_lock, const CancelToken* stopping) {
    ProcessFileRequest request;
    request.conversion = single_request(r, format);
    request.ai = single_ai_steps(ai);
    // Every call converts the picture its steps made, also when it asks for none that runs
    // (no effect, "Blur", an upscale by 3): the same load errors and result sizes either way.
    request.from_pixels = true;
    // The hooks hold a plain pointer to this adapter, so it must stay in scope until process_file
    // returns.
    const ProcessorFileAi steps(std::move(processor));
    ProcessFileHooks hooks;
    hooks.ai = &steps;
    // The batch items share the AI device with this conversion.
    hooks.lock_ai_device = ai_device_lock(std::move(gpu_lock));
    auto converted = process_file(request, stopping, hooks);
    // Only the message is kept; the caller puts its own prefix in front of it.
    if (!converted.ok()) return Error(converted.error().message());
    return converted;
}

}  // namespace

// The order of the checks decides which error is seen: with a missing file and a bad format, the
// missing file is reported. Both checks come before any AI step, so neither error waits for the
// GPU lock.
Result<ConversionResult> convert_single_image_with_ai(const AppState& state, const AiConversion& request) {
    TWK_LOG(Info, kAppLog, "AI Converting: {} -> {}", request.input_path, request.output_path);
    // Tests existence only, so a folder passes here and has to fail later, when it is loaded.
    if (!entry_exists(request.input_path)) return Error(fmt::format("Input file not found: {}", request.input_path));
    std::shared_ptr<const AIImageProcessor> worker_processor = state.ai_processor;
    std::shared_ptr<const AIImageProcessor> thumb_processor = state.ai_processor;
    auto format = parse_output_format(request.format);
    if (!format.ok()) return Error(fmt::format("Invalid format: {}", format.error().message()));

    Result<ConversionResult> converted = Error("");
    try {
        // The request serves as its own conversion part, including the target size that the plain
        // conversion clears.
        converted = ai_convert_work(request, *format, request.ai, std::move(worker_processor), state.gpu_lock,
                                    state.stopping.get());
    } catch (const std::exception& e) {
        return Error(fmt::format("Task error: {}", e.what()));
    }
    if (!converted.ok()) return Error(fmt::format("AI conversion error: {}", converted.error().message()));

    single_thumbnail(state, request, std::move(thumb_processor));
    TWK_LOG(Info, kAppLog, "AI conversion complete: {}", request.output_path);
    return converted;
}

// Turns one item into a conversion without touching its file. The item's AI choices and thumbnail
// are not carried over, so this path converts only. Unlike batch_file, it returns a format error
// to the caller, which gives up the whole list.
Result<ConversionConfig> build_pipeline_job(const BatchItem& item) {
    TRY_ASSIGN(std::vector<OutputFormat> formats, parse_target_formats(item.target_formats));
    if (formats.empty()) return Error("At least one target format must be specified");
    ConversionConfig c;
    c.input_path = item.input_path;
    c.output_path = item.output_path;
    c.target_formats = std::move(formats);
    c.icon_mode = item.icon_generation.enabled;
    c.icon_sizes = item.icon_generation.sizes;
    auto icon = parse_icon_transparency_mode(item.icon_generation.transparency_mode);
    // An unknown icon transparency name falls back to Preserve and does not reject the item.
    c.icon_transparency = icon.ok() ? *icon : IconTransparency::Preserve;
    c.watermark = item.watermark;
    c.max_width = item.max_width;
    c.max_height = item.max_height;
    c.target_width = item.target_width;
    c.target_height = item.target_height;
    c.transparency_mode = item.transparency_mode;
    c.preserve_exif = item.preserve_exif;
    c.auto_rotate = item.auto_rotate;
    c.quality = item.quality;
    return c;
}

// Unlike run_batch_conversion it sends no events and leaves the batch's cancel flag alone. One
// item with a bad format makes the whole call fail, while an item that fails during conversion
// only fills its own result.
Result<BatchResult> convert_batch_images(const AppState& state, const std::vector<BatchItem>& items) {
    TWK_LOG(Debug, kAppLog, "Batch: {} items", items.size());
    uint64_t max_threads = 0;
    {
        auto guard = state.settings->lock();
        if (!guard.ok()) return Error(fmt::format("Lock error: {}", guard.error().message()));
        // Only the thread limit is needed, so the lock is released before any request is built.
        max_threads = (*guard)->max_threads;
    }
    // Every request is built before the first conversion, so a bad item costs none.
    std::vector<ConversionConfig> requests;
    requests.reserve(items.size());
    for (const auto& item : items) {
        auto job = build_pipeline_job(item);
        // Returns the first error as it is, without saying which item caused it.
        if (!job.ok()) return std::move(job).error();
        requests.push_back(std::move(job).value());
    }

    // Cut short by the window closing: answered like the items that never started.
    class Outcomes final : public BatchRunSink {
    public:
        // One empty slot per request, created up front, so workers never resize the vector while
        // others write to it.
        explicit Outcomes(std::size_t n) : slots(n) {}
        // Each index has its own slot, so the stores need no lock. A conversion stopped midway
        // arrives as the error "Cancelled"; its slot stays empty, which makes it count as not
        // converted and not as a failure.
        void finished(std::size_t i, const Result<ConversionResult>& converted) override {
            if (!converted.ok() && converted.error().full() == "Cancelled") {
                cut = true;
                return;
            }
            slots[i] = converted.ok() ? ItemOutcome(*converted) : ItemOutcome(Error(converted.error().message()));
        }
        std::vector<std::optional<ItemOutcome>> slots;
        // Atomic because several workers may be cut short at the same moment.
        std::atomic<bool> cut{false};
    } outcomes(requests.size());
    std::vector<BatchRunFile> files(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        // The input path must be copied before the request is moved two lines further down, which
        // leaves requests[i] emptied.
        files[i].input = requests[i].input_path;
        ProcessFileRequest r;
        r.conversion = std::move(requests[i]);
        files[i].request = std::move(r);
    }
    bool completed = true;
    try {
        BatchRunOptions options = batch_pool_options(batch_thread_count(max_threads, files.size()));
        // Only the stopping token is given, so a cancel request meant for the other batch does not
        // end this one.
        options.cancel = state.stopping.get();
        options.count_stops_after_start = false;
        auto pool = run_batch_files(files, options, outcomes);
        if (!pool.ok()) return Error("Batch task error: Failed to create thread pool");
        // Both tests are needed: the engine tells whether the run was complete, and the flag adds
        // items that ended with "Cancelled" after they had started.
        completed = pool->completed() && !outcomes.cut;
    } catch (const std::exception& e) {
        return Error(fmt::format("Batch task error: {}", e.what()));
    }

    BatchResult result;
    result.total = outcomes.slots.size();
    uint64_t not_started = 0;
    // The workers are done by now, so the slots can be read without a lock. With 3 converted, 1
    // failed and 1 cut short, the total is 5, successes 3 and failures 1, and the fifth result is
    // "Cancelled".
    for (auto& o : outcomes.slots) {
        if (!o) {
            ++not_started;
            result.results.emplace_back(Error("Cancelled"));
            continue;
        }
        (o->ok() ? result.successes : result.failures)++;
        result.results.push_back(std::move(*o));
    }
    // Stopping early is not an error for the caller: the results gathered so far are still
    // returned, and only the log mentions it.
    if (!completed)
        TWK_LOG(Warn, kAppLog, "Batch stopped: the window is closing ({} of {} items not converted)", not_started,
                result.total);
    return result;
}

namespace {

// The keys both single conversions share, in the order the page's calls are checked.
template <class T>
void source_and_format(rec::Fields<T>& f) {
    // The member pointers are taken from T itself, so a record that inherits these fields can use
    // the same list.
    f.required("inputPath", &T::input_path)
        .required("outputPath", &T::output_path)
        .required("format", &T::format)
        .required("quality", &T::quality)
        .optional("maxWidth", &T::max_width)
        .optional("maxHeight", &T::max_height);
}
// Kept apart from the first group because the AI conversion reads its target size between the two.
template <class T>
void orientation_and_marks(rec::Fields<T>& f) {
    f.required("preserveExif", &T::preserve_exif)
        .required("autoRotate", &T::auto_rotate)
        .optional("transparencyMode", &T::transparency_mode)
        .optional("watermark", &T::watermark);
}

}  // namespace

// Has no keys for a target size, in line with convert_single_image, which clears those fields.
void tarnwick_describe(rec::Fields<SingleConversion>& f) {
    f.name("SingleConversion");
    source_and_format(f);
    orientation_and_marks(f);
    f.optional("thumbnailConfig", &SingleConversion::thumbnail);
}

void tarnwick_describe(rec::Fields<AiConversion>& f) {
    using T = AiConversion;
    f.name("AiConversion");
    source_and_format(f);
    f.optional("targetWidth", &T::target_width).optional("targetHeight", &T::target_height);
    orientation_and_marks(f);
    // The AI choices are required even when none is switched on; the thumbnail may be left out.
    f.required("aiConfig", &T::ai).optional("thumbnailConfig", &T::thumbnail);
}

// All three are registered as long commands and take the application state from the context at the
// time of the call.
void register_convert_commands(CommandTable& table) {
    table.add("convert_single_image", CommandKind::Long, [](CommandContext& ctx, SingleConversion r) {
        return convert_single_image(ctx.state<AppState>(), r);
    });
    table.add("convert_single_image_with_ai", CommandKind::Long, [](CommandContext& ctx, AiConversion r) {
        return convert_single_image_with_ai(ctx.state<AppState>(), r);
    });
    table.add("convert_batch_images", CommandKind::Long, [](CommandContext& ctx, BatchItems b) {
        return convert_batch_images(ctx.state<AppState>(), b.items);
    });
}

}  // namespace tarnwick::desktop
