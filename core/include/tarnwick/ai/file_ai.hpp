/*
 * Adapts a shared AIImageProcessor to the FileAi interface, so code written against that interface
 * can run upscaling, background, crop and blur steps on the loaded models. The adapter's only
 * state is its pointer to the processor.
 */
#pragma once
// The AI steps of process_file backed by an AI image processor.

#include <memory>

#include "tarnwick/ai/ai_pipeline.hpp"
#include "tarnwick/convert/process_file.hpp"

namespace tarnwick {

class ProcessorFileAi final : public FileAi {
public:
    // Shares ownership, so the processor and its model sessions live at least as long as this
    // object. The pointer is to const, which rules out calling shutdown() through it.
    explicit ProcessorFileAi(std::shared_ptr<const AIImageProcessor> processor) : processor_(std::move(processor)) {}

    Result<img::Image> upscale(const img::Image& image, uint32_t factor, const CancelToken* cancel,
                               const ProgressSink& tiles) const override;
    Result<img::Image> blur_background(const img::Image& image, float strength,
                                       const CancelToken* cancel) const override;
    Result<img::Image> remove_background(const img::Image& image, std::optional<float> threshold,
                                         const CancelToken* cancel) const override;
    Result<img::Image> smart_crop(const img::Image& image, const CancelToken* cancel) const override;
    Result<img::Image> privacy_blur(const img::Image& image, float strength, std::optional<float> confidence,
                                    const CancelToken* cancel) const override;

private:
    std::shared_ptr<const AIImageProcessor> processor_;
};

}  // namespace tarnwick
