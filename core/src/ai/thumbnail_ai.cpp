/*
 * Builds the two AI steps of thumbnail making, object detection and upscaling, as callables that
 * carry their own settings. Each call opens a new processor from the models directory, runs one
 * operation on it and lets its reference go at the end. A raised cancel token takes precedence
 * over both the result and the error of the operation.
 */
#include "tarnwick/ai/thumbnail_ai.hpp"

#include <memory>

#include "tarnwick/ai/ai_pipeline.hpp"
#include "tarnwick/platform/paths.hpp"

namespace tarnwick {
namespace {

// Uses the given directory, or else "models" beside the executable: a program at /opt/app/run
// looks in /opt/app/models. `purpose` becomes the context of a creation error, so the message
// tells which step needed the models.
Result<std::shared_ptr<AIImageProcessor>> open_processor(const std::optional<std::filesystem::path>& models_dir,
                                                         const char* purpose) {
    std::filesystem::path dir;
    if (models_dir) {
        dir = *models_dir;
    } else {
        auto exe = executable_path();
        if (!exe) return Error("Cannot determine the path of the running program");
        dir = exe->parent_path() / "models";
    }
    auto created = AIImageProcessor::create(dir, true, true, true);
    if (!created.ok()) return std::move(created).error().context(purpose);
    return std::move(created).value();
}

}  // namespace

ThumbnailAi thumbnail_ai_from_models(const AiSettings& ai, std::optional<std::filesystem::path> models_dir) {
    ThumbnailAi steps;
    // A cancelled step answers "Cancelled" as it is, so that the run reads as stopped, not failed.
    steps.detect_objects = [ai, models_dir](const img::Image& image, float confidence,
                                            const CancelToken* cancel) -> Result<std::vector<Detection>> {
        TRY_ASSIGN(std::shared_ptr<AIImageProcessor> processor,
                   open_processor(models_dir, "Failed to load AI models for detection"));
        if (is_cancelled(cancel)) return Error("Cancelled");
        DetectionOptions options = detection_options_from(ai);
        // Set after the conversion, so the caller's threshold replaces whatever the settings gave.
        options.confidence_threshold = confidence;
        auto found = processor->detect_objects(image, options, cancel);
        // Tested before the result: an error from a stopped run would otherwise be reported as a
        // failed detection. A result that was finished when the token was raised is dropped as
        // well.
        if (is_cancelled(cancel)) return Error("Cancelled");
        if (!found.ok()) return std::move(found).error().context("Object detection failed");
        return std::move(found).value();
    };
    steps.upscale = [models_dir](const img::Image& image, std::uint8_t factor,
                                 const CancelToken* cancel) -> Result<img::Image> {
        TRY_ASSIGN(std::shared_ptr<AIImageProcessor> processor,
                   open_processor(models_dir, "Failed to load AI models for upscaling"));
        // Opening the processor takes no token, so a cancellation raised during loading is first
        // noticed here.
        if (is_cancelled(cancel)) return Error("Cancelled");
        auto upscaled = processor->upscale(image, factor, cancel);
        if (is_cancelled(cancel)) return Error("Cancelled");
        if (!upscaled.ok()) return std::move(upscaled).error().context("AI upscaling failed");
        return std::move(upscaled).value();
    };
    return steps;
}

}  // namespace tarnwick
