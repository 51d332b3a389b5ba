/*
 * Runs the AI image commands: a handler passes its arguments on, and the work then goes through
 * checking the input, decoding and processing, with encoding and saving added for the image
 * operations. Errors are worded in layers, an inner text for the failed step and an outer prefix
 * for the command. The commands share the processor, settings and stop token held in AppState. The
 * tarnwick_describe overloads give the field names of the argument records.
 */
#include "commands/commands_ai.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "commands/commands_common.hpp"
#include "dispatch.hpp"
#include "tarnwick/base/unicode_text.hpp"
#include "tarnwick/image/image_ops.hpp"
#include "tarnwick/record/describe.hpp"

namespace tarnwick::desktop {
namespace fs = std::filesystem;

namespace {

// failure wraps the processor's message inside operation_work; prefix then wraps the result in
// run_ai_operation. An upscale that fails with "x" reads "Upscale error: AI upscale failed: x".
struct OperationTexts {
    const char* failure;
    const char* prefix;
};

OperationTexts texts_of(AiOperationCommand c) {
    switch (c) {
        case AiOperationCommand::Upscale: return {"AI upscale failed: {}", "Upscale error: {}"};
        case AiOperationCommand::BlurBackground: return {"AI processing failed: {}", "Processing error: {}"};
        case AiOperationCommand::RemoveBackground: return {"AI processing failed: {}", "Processing error: {}"};
        case AiOperationCommand::SmartCrop: return {"Smart crop failed: {}", "Crop error: {}"};
        case AiOperationCommand::PrivacyBlur: return {"Privacy blur failed: {}", "Blur error: {}"};
    }
    // Reached only for a value outside the enum; the bare slots pass the message through
    // unchanged.
    return {"{}", "{}"};
}

// Each operation reads only its own setting: scale_factor for the upscale, blur_strength for the
// two blurs. The cancel token is passed to them all.
Result<vips::VImage> run_operation(const AIImageProcessor& p, const AiOperationRequest& r, const img::Image& image,
                                   const CancelToken* cancel) {
    switch (r.command) {
        case AiOperationCommand::Upscale: return p.upscale(image, r.scale_factor, cancel);
        case AiOperationCommand::BlurBackground: return p.blur_background(image, r.blur_strength, cancel);
        case AiOperationCommand::RemoveBackground: return p.remove_background(image, std::nullopt, cancel);
        case AiOperationCommand::SmartCrop: return p.smart_crop(image, cancel);
        case AiOperationCommand::PrivacyBlur: return p.privacy_blur(image, r.blur_strength, std::nullopt, cancel);
    }
    return Error("unknown operation");
}

Result<std::string> operation_work(const AIImageProcessor& processor, const AiOperationRequest& r,
                                   const CancelToken* cancel) {
    // Load and save errors bring their own wording and skip the failure text, so the caller adds
    // just the prefix to them.
    auto decoded = img::decode_file(r.input_path);
    if (!decoded.ok()) return Error(fmt::format("Failed to load image: {}", decoded.error().full()));
    auto out = run_operation(processor, r, *decoded, cancel);
    // fmt::runtime is needed because this format string is chosen at run time and cannot be
    // checked by the compiler.
    if (!out.ok()) return Error(fmt::format(fmt::runtime(texts_of(r.command).failure), out.error().message()));
    TRY(save_image_by_extension(*out, r.output_path, cancel));
    return r.output_path;
}

}  // namespace

// Encodes the whole image before writing, so a failed encode leaves an existing output file
// untouched. The format follows the path's extension: "photo.PNG" gives ".PNG", then "PNG", then
// "png".
Status save_image_by_extension(const img::Image& image, const std::string& output_path, const CancelToken* cancel) {
    auto fail = [](const std::string& why) { return Error(fmt::format("Failed to save image: {}", why)); };
    std::string ext = fs::path(output_path).extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    ext = to_lower_unicode(ext);
    auto bytes = img::encode_for_extension(image, ext, cancel);
    if (!bytes.ok()) return fail(bytes.error().full());
    if (auto written = img::write_file_atomic(output_path, *bytes); !written.ok()) return fail(written.error().full());
    return {};
}

// The cheap checks come first, and their errors carry no prefix. scale_factor is tested for the
// upscale alone, as the other operations do not use it.
Result<std::string> run_ai_operation(const AppState& state, const AiOperationRequest& request) {
    if (request.command == AiOperationCommand::Upscale && request.scale_factor != 2 && request.scale_factor != 4)
        return Error("Scale factor must be 2 or 4");
    if (!entry_exists(request.input_path)) return Error(fmt::format("Input file not found: {}", request.input_path));
    // A shared_ptr of its own keeps the processor alive until the work ends, whatever happens to
    // the one in state.
    std::shared_ptr<const AIImageProcessor> processor = state.ai_processor;
    const char* prefix = texts_of(request.command).prefix;
    Result<std::string> done = Error("");
    // An exception derived from std::exception ends here as a "Task error" result, without the
    // command's prefix.
    try {
        done = operation_work(*processor, request, state.stopping.get());
    } catch (const std::exception& e) {
        return Error(fmt::format("Task error: {}", e.what()));
    }
    if (!done.ok()) return Error(fmt::format(fmt::runtime(prefix), done.error().message()));
    return done;
}

// Both commands run the same detection with options from the same settings; the command value only
// selects the error texts. For YoloxS a failure "x" reads "Processing error: YOLOX-S detection
// failed: x".
Result<std::vector<Detection>> detect_objects_command(const AppState& state, DetectCommand command,
                                                      const std::string& input_path) {
    const bool yolox = command == DetectCommand::YoloxS;
    const char* prefix = yolox ? "Processing error: {}" : "Detection error: {}";
    const char* failure = yolox ? "YOLOX-S detection failed: {}" : "Object detection failed: {}";
    if (!entry_exists(input_path)) return Error(fmt::format("Input file not found: {}", input_path));
    std::shared_ptr<const AIImageProcessor> processor = state.ai_processor;
    DetectionOptions options;
    {
        // The lock is held just long enough to build the options; the block ends before decoding,
        // so a long detection does not keep the settings locked.
        auto guard = state.settings->lock();
        if (!guard.ok()) return Error(fmt::format("Task error: settings lock: {}", guard.error().message()));
        options = detection_options_from((*guard)->settings.ai);
    }
    Result<std::vector<Detection>> found = Error("");
    try {
        auto decoded = img::decode_file(input_path);
        if (!decoded.ok()) return Error(fmt::format(fmt::runtime(prefix),
                                                    fmt::format("Failed to load image: {}", decoded.error().full())));
        found = processor->detect_objects(*decoded, options, state.stopping.get());
    } catch (const std::exception& e) {
        return Error(fmt::format("Task error: {}", e.what()));
    }
    if (!found.ok())
        return Error(fmt::format(fmt::runtime(prefix), fmt::format(fmt::runtime(failure), found.error().message())));
    return found;
}

namespace {

// Works for any argument record with these two members, so their field names are written in one
// place.
template <class T>
void image_paths(rec::Fields<T>& f) {
    f.required("inputPath", &T::input_path).required("outputPath", &T::output_path);
}

// Sets the command and paths alone; the handler then fills in scale_factor or blur_strength if its
// command needs one.
AiOperationRequest operation(AiOperationCommand command, AiImagePaths paths) {
    return {.command = command, .input_path = std::move(paths.input_path), .output_path = std::move(paths.output_path)};
}

}  // namespace

void tarnwick_describe(rec::Fields<AiImagePaths>& f) {
    f.name("AiImagePaths");
    image_paths(f);
}
void tarnwick_describe(rec::Fields<AiUpscaleArgs>& f) {
    f.name("AiUpscaleArgs");
    image_paths(f);
    f.required("scaleFactor", &AiUpscaleArgs::scale_factor);
}
void tarnwick_describe(rec::Fields<AiBlurArgs>& f) {
    f.name("AiBlurArgs");
    image_paths(f);
    f.required("blurStrength", &AiBlurArgs::blur_strength);
}
void tarnwick_describe(rec::Fields<DetectArgs>& f) { f.name("DetectArgs").required("inputPath", &DetectArgs::input_path); }

// Every command here is of kind Long, since each decodes an image and runs the processor on it.
void register_ai_commands(CommandTable& table) {
    table.add("ai_upscale_image", CommandKind::Long, [](CommandContext& ctx, AiUpscaleArgs a) {
        // a is copied, not moved, since its scale_factor is read on the next line.
        AiOperationRequest r = operation(AiOperationCommand::Upscale, a);
        r.scale_factor = a.scale_factor;
        return run_ai_operation(ctx.state<AppState>(), r);
    });
    table.add("ai_blur_background", CommandKind::Long, [](CommandContext& ctx, AiBlurArgs a) {
        AiOperationRequest r = operation(AiOperationCommand::BlurBackground, a);
        r.blur_strength = a.blur_strength;
        return run_ai_operation(ctx.state<AppState>(), r);
    });
    table.add("ai_remove_background", CommandKind::Long, [](CommandContext& ctx, AiImagePaths a) {
        return run_ai_operation(ctx.state<AppState>(), operation(AiOperationCommand::RemoveBackground, std::move(a)));
    });
    table.add("ai_smart_crop", CommandKind::Long, [](CommandContext& ctx, AiImagePaths a) {
        return run_ai_operation(ctx.state<AppState>(), operation(AiOperationCommand::SmartCrop, std::move(a)));
    });
    table.add("ai_privacy_blur", CommandKind::Long, [](CommandContext& ctx, AiBlurArgs a) {
        AiOperationRequest r = operation(AiOperationCommand::PrivacyBlur, a);
        r.blur_strength = a.blur_strength;
        return run_ai_operation(ctx.state<AppState>(), r);
    });
    table.add("yolox_s_detect", CommandKind::Long, [](CommandContext& ctx, DetectArgs a) {
        return detect_objects_command(ctx.state<AppState>(), DetectCommand::YoloxS, a.input_path);
    });
    table.add("ai_detect_objects", CommandKind::Long, [](CommandContext& ctx, DetectArgs a) {
        return detect_objects_command(ctx.state<AppState>(), DetectCommand::AiDetectObjects, a.input_path);
    });
}

}  // namespace tarnwick::desktop
