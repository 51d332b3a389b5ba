#include "commands/commands_convert.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>

#include "commands/commands_common.hpp"
#include "commands/commands_formats.hpp"
#include "commands/commands_item_thumbnail.hpp"
#include "commands/commands_log.hpp"
#include "dispatch.hpp"
#include "tarnwick/convert/icon.hpp"
#include "tarnwick/image/image_ops.hpp"
#include "tarnwick/platform/paths.hpp"

namespace tarnwick::desktop {
namespace {

// The thumbnail of a single-image conversion: made from the output path as the caller
// named it; its outcome is not part of the answer.
void single_thumbnail(const AppState& state, const SingleConversion& r,
                      std::shared_ptr<const AIImageProcessor> processor) {
    if (!r.thumbnail || !r.thumbnail->enabled) return;
    DetectionOptions options;
    {
        auto guard = state.settings->lock();
        if (!guard.ok()) {
            command_log(CmdLogLevel::Warn, fmt::format("Thumbnail skipped for {}: settings lock: {}", r.output_path,
                                                       guard.error().message()));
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
    c.transparency_mode = r.transparency_mode.value_or(TransparencyMode::preserve());
    c.watermark = r.watermark;
    c.preserve_exif = r.preserve_exif;
    c.auto_rotate = r.auto_rotate;
    return c;
}

}  // namespace

Result<ConversionResult> convert_single_image(const AppState& state, const SingleConversion& request) {
    command_log(CmdLogLevel::Info, fmt::format("Converting: {} -> {}", request.input_path, request.output_path));
    auto format = parse_output_format(request.format);
    if (!format.ok()) return Error(fmt::format("Invalid format: {}", format.error().message()));
    std::shared_ptr<const AIImageProcessor> processor = state.ai_processor;

    SingleConversion plain = request;
    plain.target_width.reset();
    plain.target_height.reset();
    Result<ConversionResult> converted = Error("");
    try {
        converted = convert_image_no_cancel(single_request(plain, *format));
    } catch (const std::exception& e) {
        return Error(fmt::format("Task join error: {}", e.what()));
    }
    if (!converted.ok()) return Error(fmt::format("Conversion error: {}", converted.error().message()));

    single_thumbnail(state, request, std::move(processor));
    command_log(CmdLogLevel::Info, fmt::format("Conversion complete: {}", request.output_path));
    return converted;
}

namespace {

// The AI steps and the conversion of convert_single_image_with_ai, on the worker.
Result<ConversionResult> ai_convert_work(const SingleConversion& r, OutputFormat format, const AIConfig& ai,
                                         const AIImageProcessor& processor) {
    auto decoded = img::decode_file(r.input_path);
    if (!decoded.ok()) return Error(fmt::format("Failed to load image: {}", decoded.error().full()));
    img::Image image = std::move(decoded).value();

    auto apply = [&](const char* failure, Result<vips::VImage> out) -> Status {
        if (!out.ok()) return Error(fmt::format(fmt::runtime(failure), out.error().message()));
        image = std::move(out).value();
        return {};
    };
    if (ai.upscale_factor && (*ai.upscale_factor == 2 || *ai.upscale_factor == 4))
        TRY(apply("AI upscale failed: {}", processor.upscale(image, *ai.upscale_factor)));
    const std::string effect = ai.background_effect.value_or("");
    if (effect == "blur")
        TRY(apply("Background blur failed: {}", processor.blur_background(image, ai.blur_strength.value_or(10.0f))));
    else if (effect == "remove")
        TRY(apply("Background removal failed: {}", processor.remove_background(image, std::nullopt)));
    if (ai.smart_crop) TRY(apply("Smart crop failed: {}", processor.smart_crop(image)));
    if (ai.privacy_blur)
        TRY(apply("Privacy blur failed: {}",
                  processor.privacy_blur(image, ai.blur_strength.value_or(20.0f), std::nullopt)));

    // The intermediate PNG lives in a private folder of this call and goes with it.
    auto dir = TempDir::create("tarnwick-ai-");
    if (!dir.ok()) return Error(fmt::format("Failed to save temp image: {}", dir.error().full()));
    const auto temp = dir->path() / fmt::format("tarnwick_ai_temp_{}.png", ::getpid());
    auto png = img::encode_png(image);
    if (!png.ok()) return Error(fmt::format("Failed to save temp image: {}", png.error().full()));
    if (auto w = img::write_file_atomic(temp, *png); !w.ok())
        return Error(fmt::format("Failed to save temp image: {}", w.error().full()));

    ConversionConfig request = single_request(r, format);
    request.input_path = temp;
    auto converted = convert_image_no_cancel(request);
    if (!converted.ok()) return Error(converted.error().message());
    converted->input_path = r.input_path;
    return converted;
}

}  // namespace

Result<ConversionResult> convert_single_image_with_ai(const AppState& state, const SingleConversion& request,
                                                      const AIConfig& ai) {
    command_log(CmdLogLevel::Info, fmt::format("AI Converting: {} -> {}", request.input_path, request.output_path));
    if (!entry_exists(request.input_path)) return Error(fmt::format("Input file not found: {}", request.input_path));
    std::shared_ptr<const AIImageProcessor> worker_processor = state.ai_processor;
    std::shared_ptr<const AIImageProcessor> thumb_processor = state.ai_processor;
    auto format = parse_output_format(request.format);
    if (!format.ok()) return Error(fmt::format("Invalid format: {}", format.error().message()));

    Result<ConversionResult> converted = Error("");
    try {
        converted = ai_convert_work(request, *format, ai, *worker_processor);
    } catch (const std::exception& e) {
        return Error(fmt::format("Task error: {}", e.what()));
    }
    if (!converted.ok()) return Error(fmt::format("AI conversion error: {}", converted.error().message()));

    single_thumbnail(state, request, std::move(thumb_processor));
    command_log(CmdLogLevel::Info, fmt::format("AI conversion complete: {}", request.output_path));
    return converted;
}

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

Result<BatchResult> convert_batch_images(const AppState& state, const std::vector<BatchItem>& items) {
    command_log(CmdLogLevel::Debug, fmt::format("Batch: {} items", items.size()));
    uint64_t max_threads = 0;
    {
        auto guard = state.settings->lock();
        if (!guard.ok()) return Error(fmt::format("Lock error: {}", guard.error().message()));
        max_threads = (*guard)->max_threads;
    }
    // Every request is built before the first conversion, so a bad item costs none.
    std::vector<ConversionConfig> requests;
    requests.reserve(items.size());
    for (const auto& item : items) {
        auto job = build_pipeline_job(item);
        if (!job.ok()) return std::move(job).error();
        requests.push_back(std::move(job).value());
    }

    std::vector<std::optional<ItemOutcome>> outcomes(requests.size());
    try {
        auto pool = run_item_pool(requests.size(), static_cast<std::size_t>(max_threads), [&](std::size_t i) {
            auto converted = convert_image_no_cancel(requests[i]);
            outcomes[i] = converted.ok() ? ItemOutcome(std::move(converted).value())
                                         : ItemOutcome(Error(converted.error().message()));
            return ItemFlow::Continue;
        });
        if (!pool.ok()) return Error(fmt::format("Batch task error: {}", pool.error().message()));
    } catch (const std::exception& e) {
        return Error(fmt::format("Batch task error: {}", e.what()));
    }

    BatchResult result;
    result.total = outcomes.size();
    for (auto& o : outcomes) {
        ItemOutcome outcome = o ? std::move(*o) : ItemOutcome(Error("Cancelled"));
        (outcome.ok() ? result.successes : result.failures)++;
        result.results.push_back(std::move(outcome));
    }
    return result;
}

void register_convert_commands(CommandTable& table) {
    table.add("convert_single_image", CommandKind::Async,
              args(required<std::string>("inputPath"), required<std::string>("outputPath"),
                   required<std::string>("format"), required<uint8_t>("quality"), optional<uint32_t>("maxWidth"),
                   optional<uint32_t>("maxHeight"), required<bool>("preserveExif"), required<bool>("autoRotate"),
                   optional<TransparencyMode>("transparencyMode"), optional<WatermarkConfig>("watermark"),
                   optional<UIThumbnailConfig>("thumbnailConfig")),
              [](CommandContext& ctx, std::string in, std::string out, std::string format, uint8_t quality,
                 std::optional<uint32_t> mw, std::optional<uint32_t> mh, bool exif, bool rotate,
                 std::optional<TransparencyMode> mode, std::optional<WatermarkConfig> wm,
                 std::optional<UIThumbnailConfig> thumb) {
                  SingleConversion r{std::move(in), std::move(out), std::move(format), quality, mw, mh,
                                     std::nullopt, std::nullopt, exif, rotate, std::move(mode), std::move(wm),
                                     std::move(thumb)};
                  return convert_single_image(ctx.state<AppState>(), r);
              });
    table.add("convert_single_image_with_ai", CommandKind::Async,
              args(required<std::string>("inputPath"), required<std::string>("outputPath"),
                   required<std::string>("format"), required<uint8_t>("quality"), optional<uint32_t>("maxWidth"),
                   optional<uint32_t>("maxHeight"), optional<uint32_t>("targetWidth"),
                   optional<uint32_t>("targetHeight"), required<bool>("preserveExif"), required<bool>("autoRotate"),
                   optional<TransparencyMode>("transparencyMode"), optional<WatermarkConfig>("watermark"),
                   required<AIConfig>("aiConfig"), optional<UIThumbnailConfig>("thumbnailConfig")),
              [](CommandContext& ctx, std::string in, std::string out, std::string format, uint8_t quality,
                 std::optional<uint32_t> mw, std::optional<uint32_t> mh, std::optional<uint32_t> tw,
                 std::optional<uint32_t> th, bool exif, bool rotate, std::optional<TransparencyMode> mode,
                 std::optional<WatermarkConfig> wm, AIConfig ai, std::optional<UIThumbnailConfig> thumb) {
                  SingleConversion r{std::move(in), std::move(out), std::move(format), quality, mw, mh, tw, th,
                                     exif, rotate, std::move(mode), std::move(wm), std::move(thumb)};
                  return convert_single_image_with_ai(ctx.state<AppState>(), r, ai);
              });
    table.add("convert_batch_images", CommandKind::Async, args(required<std::vector<BatchItem>>("items")),
              [](CommandContext& ctx, std::vector<BatchItem> items) {
                  return convert_batch_images(ctx.state<AppState>(), items);
              });
}

}  // namespace tarnwick::desktop
