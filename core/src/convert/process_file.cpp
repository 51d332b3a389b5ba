#include "tarnwick/convert/process_file.hpp"

#include <fmt/format.h>

#include "tarnwick/image/decode.hpp"
#include "tarnwick/image/exif_handler.hpp"
#include "tarnwick/logging/log.hpp"
#include "tarnwick/base/text.hpp"

namespace tarnwick {
namespace {

constexpr const char* kTarget = "tarnwick_core::process_file";

struct Stages {
    FileStageSink* sink;
    void started(FileStage s) const {
        if (sink) sink->started(s);
    }
    void finished(FileStage s) const {
        if (sink) sink->finished(s);
    }
    Error stopped() const {
        if (sink) sink->stopped();
        return Error("Cancelled");
    }
};

// True when the size limits leave the output no larger than the input, so an upscale's
// detail would be downsampled away.
bool upscale_is_wasted(const ConversionConfig& c, uint32_t w, uint32_t h) {
    if (!c.max_width && !c.max_height) return false;
    return (!c.max_width || *c.max_width <= w) && (!c.max_height || *c.max_height <= h);
}

class AiRun {
public:
    AiRun(const ProcessFileHooks& hooks, const CancelToken* cancel, img::Image& image)
        : hooks_(hooks), cancel_(cancel), image_(image), stages_{hooks.stages} {}

    // One step under the device lock; its image replaces the current one. A step that saw
    // the cancel request fails with its own text; a request made during a step that still
    // finished stops the file before the next stage.
    template <class Op>
    Status step(FileStage stage, const char* failure, Op&& op) {
        std::shared_ptr<void> held;
        if (hooks_.lock_ai_device) {
            TRY_ASSIGN(held, hooks_.lock_ai_device());
        }
        stages_.started(stage);
        Result<img::Image> out = op(*hooks_.ai);
        if (!out.ok()) return failure ? Error(fmt::format("{}: {}", failure, out.error().full())) : out.error();
        image_ = std::move(out).value();
        stages_.finished(stage);
        if (is_cancelled(cancel_)) return stages_.stopped();
        return {};
    }

private:
    const ProcessFileHooks& hooks_;
    const CancelToken* cancel_;
    img::Image& image_;
    Stages stages_;
};

Status run_ai_steps(const ProcessFileRequest& r, const CancelToken* cancel, const ProcessFileHooks& hooks,
                    img::Image& image) {
    const AiSteps& a = r.ai;
    const StepFailureTexts& texts = r.failures;
    if (!hooks.ai) return Error("AI steps were asked for without AI models");
    AiRun run(hooks, cancel, image);
    if (a.upscale_factor) {
        const uint32_t w = img::width_of(image), h = img::height_of(image);
        if (a.upscale_only_when_enlarged && upscale_is_wasted(r.conversion, w, h)) {
            const auto& c = r.conversion;
            TWK_LOG(Info, kTarget,
                    "AI: Upscale skipped - target ({}x{}) does not exceed input ({}x{}). No quality benefit when "
                    "output is downsampled.",
                    debug_optional(c.max_width), debug_optional(c.max_height), w, h);
        } else {
            FileStageSink* sink = hooks.stages;
            const ProgressSink tiles = [sink](uint64_t done, uint64_t total) {
                if (sink) sink->progress(FileStage::Upscaling, done, total);
            };
            TRY(run.step(FileStage::Upscaling, texts.upscale,
                         [&](const FileAi& ai) { return ai.upscale(image, *a.upscale_factor, cancel, tiles); }));
        }
    }
    if (a.background == BackgroundEffect::Blur || a.background == BackgroundEffect::BlurThenRemove)
        TRY(run.step(FileStage::BackgroundBlur, texts.background_blur,
                     [&](const FileAi& ai) { return ai.blur_background(image, a.background_blur_strength, cancel); }));
    if (a.background == BackgroundEffect::Remove || a.background == BackgroundEffect::BlurThenRemove)
        TRY(run.step(FileStage::BackgroundRemove, texts.background_remove, [&](const FileAi& ai) {
            return ai.remove_background(image, a.background_removal_threshold, cancel);
        }));
    if (a.smart_crop)
        TRY(run.step(FileStage::SmartCrop, texts.smart_crop,
                     [&](const FileAi& ai) { return ai.smart_crop(image, cancel); }));
    if (a.privacy_blur)
        TRY(run.step(FileStage::PrivacyBlur, texts.privacy_blur, [&](const FileAi& ai) {
            return ai.privacy_blur(image, a.privacy_blur_strength, a.face_confidence, cancel);
        }));
    return {};
}

Result<ConversionResult> process_decoded(const ProcessFileRequest& r, const CancelToken* cancel,
                                         const ProcessFileHooks& hooks) {
    const ConversionConfig& c = r.conversion;
    auto file = img::Source::open(c.input_path);
    auto decoded = file.ok() ? img::decode_whole(*file, {1, cancel}) : Result<img::Image>(std::move(file).error());
    // Stopped before anything of the file was made: as at a check between its stages.
    if (!decoded.ok() && is_cancelled(cancel)) return Stages{hooks.stages}.stopped();
    if (!decoded.ok()) {
        if (!r.failures.load) return std::move(decoded).error();
        return std::move(decoded).error().context(fmt::format("{}: {}", r.failures.load, display_path(c.input_path)));
    }
    img::Image image = std::move(decoded).value();
    // The steps see the photo as it is meant to be seen: a model finds faces and objects
    // upright, and what they make of it is not turned again afterwards.
    if (c.auto_rotate) image = apply_exif_orientation(c.input_path, image);
    if (r.ai.any()) TRY(run_ai_steps(r, cancel, hooks, image));
    if (is_cancelled(cancel)) return Stages{hooks.stages}.stopped();
    if (hooks.before_conversion) TRY(hooks.before_conversion(image));
    Stages{hooks.stages}.started(FileStage::Converting);
    // The result's original size is that of the picture the conversion starts from: upright
    // and after the steps (an upscale by 2 of 480x320 reads 960x640).
    TRY_ASSIGN(ConversionResult result, convert_decoded_image(c, std::move(image), cancel));
    Stages{hooks.stages}.finished(FileStage::Converting);
    return result;
}

}  // namespace

BackgroundEffect background_effect_from_name(std::string_view name) {
    if (name == "blur") return BackgroundEffect::Blur;
    if (name == "remove") return BackgroundEffect::Remove;
    return BackgroundEffect::None;
}

Result<ConversionResult> process_file(const ProcessFileRequest& request, const CancelToken* cancel,
                                      const ProcessFileHooks& hooks) {
    if (is_cancelled(cancel)) return Stages{hooks.stages}.stopped();
    if (request.ai.any() || request.from_pixels || hooks.before_conversion) {
        try {
            return process_decoded(request, cancel, hooks);
        } catch (const vips::VError& e) {
            return Error(e.what()).context("Image operation failed");
        } catch (const std::bad_alloc&) {
            return Error("Out of memory").context("Image operation failed");
        }
    }
    Stages{hooks.stages}.started(FileStage::Converting);
    TRY_ASSIGN(ConversionResult result, convert_image(request.conversion, cancel));
    Stages{hooks.stages}.finished(FileStage::Converting);
    return result;
}

}  // namespace tarnwick
