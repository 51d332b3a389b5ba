#pragma once
// One file, start to finish: decode once, turn upright, the AI steps in memory, then the
// resize, watermark, encoders and atomic writes of the conversion pipeline. Every route that
// converts a file (the command line's batch and job, the desktop's batch items and single
// conversions) maps its own record to a ProcessFileRequest and calls process_file; the AI
// steps come in through FileAi so that this module does not depend on the model code
// (tarnwick/ai/file_ai.hpp gives the model-backed one).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "tarnwick/base/cancel.hpp"
#include "tarnwick/base/error.hpp"
#include "tarnwick/base/progress.hpp"
#include "tarnwick/convert/defaults.hpp"
#include "tarnwick/convert/pipeline.hpp"
#include "tarnwick/image/layout.hpp"

namespace tarnwick {

// BlurThenRemove: both, the blur first (a jobs file may switch both on).
enum class BackgroundEffect { None, Blur, Remove, BlurThenRemove };

// The effect that a record's text names, as the page, the command line and job files write
// it: "blur" or "remove", in lower case. Any other text ("none", empty, unknown, another case)
// asks for no background step.
BackgroundEffect background_effect_from_name(std::string_view name);

// The AI steps of one file, run in this order: upscale, background, smart crop, privacy blur.
struct AiSteps {
    std::optional<uint32_t> upscale_factor;  // unset: no upscale
    // Leave the upscale out when the size limits would shrink the result to no more than the
    // input anyway: the model's detail would be thrown away by the downsampling.
    bool upscale_only_when_enlarged = false;
    BackgroundEffect background = BackgroundEffect::None;
    float background_blur_strength = kDefaultBackgroundBlurStrength;
    std::optional<float> background_removal_threshold;
    bool smart_crop = false;
    bool privacy_blur = false;
    float privacy_blur_strength = kDefaultPrivacyBlurStrength;
    std::optional<float> face_confidence;

    bool any() const {
        return upscale_factor || background != BackgroundEffect::None || smart_crop || privacy_blur;
    }
};

// How a file's failure to load or an AI step's failure is told: each program words them as
// its own users read them. A text fails the file with "{text}: {the operation's error}" (the
// load adds the input's path and keeps the decoder's error as the cause); none fails it with
// the operation's own error, unchanged.
struct StepFailureTexts {
    const char* load = "Failed to load image";
    const char* upscale = "AI upscale failed";
    const char* background_blur = "Background blur failed";
    const char* background_remove = "Background removal failed";
    const char* smart_crop = "Smart crop failed";
    const char* privacy_blur = "Privacy blur failed";
};

struct ProcessFileRequest {
    ConversionConfig conversion;
    AiSteps ai;
    StepFailureTexts failures;
    // Convert the decoded pixels even without AI steps, as a file that went through AI steps
    // is: the result's original size is that of the upright pixels, the outputs get the
    // density of a file without one, the decoder never shrinks on load, and a file that
    // cannot be decoded fails as "Failed to load image: ..." before any check of the request.
    // The file's EXIF block is copied as on every route when `preserve_exif` asks for it.
    bool from_pixels = false;
};

// The AI operations a file may need. Each answers a new image or the operation's error
// ("Cancelled" once `cancel` is raised).
class FileAi {
public:
    virtual ~FileAi() = default;
    virtual Result<img::Image> upscale(const img::Image& image, uint32_t factor, const CancelToken* cancel,
                                       const ProgressSink& tiles) const = 0;
    virtual Result<img::Image> blur_background(const img::Image& image, float strength,
                                               const CancelToken* cancel) const = 0;
    virtual Result<img::Image> remove_background(const img::Image& image, std::optional<float> threshold,
                                                 const CancelToken* cancel) const = 0;
    virtual Result<img::Image> smart_crop(const img::Image& image, const CancelToken* cancel) const = 0;
    virtual Result<img::Image> privacy_blur(const img::Image& image, float strength, std::optional<float> confidence,
                                            const CancelToken* cancel) const = 0;
};

// The stages of one file, as the apps show them.
enum class FileStage { Upscaling, BackgroundBlur, BackgroundRemove, SmartCrop, PrivacyBlur, Converting };

// Told about each stage as it starts, the progress within it (an upscale's tiles), and its
// successful end. Runs on the thread of the file.
class FileStageSink {
public:
    virtual ~FileStageSink() = default;
    virtual void started(FileStage) {}
    virtual void progress(FileStage, uint64_t /*done*/, uint64_t /*total*/) {}
    virtual void finished(FileStage) {}
    // The file stopped at a cancel check between its stages (it then fails with a plain
    // "Cancelled"); a stage that saw the request fails with its own error instead.
    virtual void stopped() {}
};

struct ProcessFileHooks {
    // Needed when the request has AI steps; without it they fail.
    const FileAi* ai = nullptr;
    // Taken around each AI step (the AI device serves one step at a time); the returned
    // holder releases it. An error ends the file with that error.
    std::function<Result<std::shared_ptr<void>>()> lock_ai_device;
    FileStageSink* stages = nullptr;
    // Sees the pixels about to be converted (upright, after the AI steps) before the size
    // rules apply, for work made from them, such as a thumbnail; an error ends the file
    // before its conversion. With it the file is decoded here even without AI steps.
    std::function<Status(const img::Image&)> before_conversion;
};

// Errors: an AI step's failure as one text, "AI upscale failed: {cause}" (likewise "Background
// blur failed", "Background removal failed", "Smart crop failed", "Privacy blur failed", or
// as the request's failure texts say); the pipeline's own errors otherwise; a plain
// "Cancelled" when `cancel` was raised between the stages. The result names the request's input file.
Result<ConversionResult> process_file(const ProcessFileRequest& request, const CancelToken* cancel,
                                      const ProcessFileHooks& hooks = {});

}  // namespace tarnwick
