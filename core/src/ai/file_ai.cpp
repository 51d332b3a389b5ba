/*
 * Passes each picture operation on to the processor with its arguments unchanged, and hands back
 * the processor's result or error as it is.
 */
#include "tarnwick/ai/file_ai.hpp"

namespace tarnwick {

// processor_ is followed without a check here and in the other methods, so it must be set before
// the first call.
Result<img::Image> ProcessorFileAi::upscale(const img::Image& image, uint32_t factor, const CancelToken* cancel,
                                            const ProgressSink& tiles) const {
    return processor_->upscale(image, factor, cancel, tiles);
}

Result<img::Image> ProcessorFileAi::blur_background(const img::Image& image, float strength,
                                                    const CancelToken* cancel) const {
    return processor_->blur_background(image, strength, cancel);
}

// An unset threshold is passed on unset, which leaves the default to the processor. The confidence
// of privacy_blur() is treated likewise.
Result<img::Image> ProcessorFileAi::remove_background(const img::Image& image, std::optional<float> threshold,
                                                      const CancelToken* cancel) const {
    return processor_->remove_background(image, threshold, cancel);
}

Result<img::Image> ProcessorFileAi::smart_crop(const img::Image& image, const CancelToken* cancel) const {
    return processor_->smart_crop(image, cancel);
}

Result<img::Image> ProcessorFileAi::privacy_blur(const img::Image& image, float strength,
                                                 std::optional<float> confidence, const CancelToken* cancel) const {
    return processor_->privacy_blur(image, strength, confidence, cancel);
}

}  // namespace tarnwick
