// Foreground segmentation with the U2-Net model, and the two operations built on its
// mask: background blur and background removal.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>

#include "ai/ai_image_math.hpp"
#include "tarnwick/ai/ai_pipeline.hpp"
#include "tarnwick/image/image_ops.hpp"
#include "tarnwick/logging/log.hpp"
#include "tarnwick/ai/performance.hpp"
#include "tarnwick/logging/session_log.hpp"
#include "tarnwick/base/text.hpp"

namespace tarnwick {

namespace {

constexpr const char* kTarget = "tarnwick_core::ai_pipeline";
// The same table entry the loader uses, so error texts and measurement labels here match those of
// the load.
constexpr const ai::ModelSpec& kModel = ai::model_spec(ai::ModelKind::Segmentation);

Error not_loaded() { return Error(fmt::format("{} not loaded", kModel.name)); }
using Clock = std::chrono::steady_clock;

// The mask of the image's own size, as an 8-bit gray buffer.
Result<ai::Image8> segment_mask(const AIImageProcessor& processor, const vips::VImage& image,
                                    const CancelToken* cancel) {
    // Checked before any pixel work. The token is looked at again inside the run, once the
    // session's lock is held, because another job may have kept this one waiting.
    if (is_cancelled(cancel)) return Error("Cancelled");
    if (!processor.segmentation_session()) return not_loaded();
    const auto start = Clock::now();
    // Kept because the model works on a fixed square; the mask has to be brought back to exactly
    // this size to line up with the image's pixels.
    const uint32_t w = img::width_of(image), h = img::height_of(image);
    append_session_log(fmt::format("AI: Running U2-Net segmentation on {}x{} image (EP={})", w, h,
                                   enum_name(processor.hardware_config().execution_provider)));

    // The model sees the colour channels only; alpha is dropped, not composited.
    const ai::Image8 small =
        ai::resized_image8(image, 4, aimath::kSegSide, aimath::kSegSide, img::Filter::Lanczos3);
    FloatTensor input{{1, 3, aimath::kSegSide, aimath::kSegSide}, aimath::seg_input_tensor(small)};

    // Only the first output is requested. The token also lets a run that has already started be
    // ended early, which comes back as "Cancelled".
    TRY_ASSIGN(auto outputs,
               processor.segmentation_session()->run(input, false, kModel.lock_poisoned, cancel));
    // Guards the front() calls on the next line, which are undefined on an empty list.
    if (outputs.empty()) return Error("Unexpected segmentation output shape: []");
    // The shape travels with the data so that the converter can refuse an output it does not
    // expect; its error goes straight to the caller.
    TRY_ASSIGN(ai::Image8 mask, aimath::seg_output_to_mask(outputs.front().data.data(), outputs.front().shape));
    // Frees the float tensor before the mask grows to the full image size, so that both are not
    // held at once.
    outputs.clear();

    // Width and height are scaled separately. A 4000x3000 image squeezed into the square gets its
    // 4:3 proportions back here.
    mask = ai::resize(mask, w, h, img::Filter::Lanczos3);
    append_session_log(fmt::format("AI: Segmentation complete in {}ms",
                                   std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
    return mask;
}

}  // namespace

// The mask itself is the result: a gray picture of the input's size, not a cut-out of the subject.
Result<vips::VImage> AIImageProcessor::segment_foreground(const vips::VImage& image, const CancelToken* cancel) const {
    TRY_ASSIGN(ai::Image8 mask, segment_mask(*this, image, cancel));
    return ai::image_of(mask);
}

Result<vips::VImage> AIImageProcessor::blur_background(const vips::VImage& image, float strength,
                                                       const CancelToken* cancel) const {
    // segment_mask repeats both checks, but making them here as well returns before the log line
    // and the tracker are started for a job that cannot run.
    if (is_cancelled(cancel)) return Error("Cancelled");
    if (!segmentation_session_) return not_loaded();
    // An infinite strength would ask for a kernel without end. A NaN strength falls to the
    // smallest sigma below, as does any strength under 1 at the working scale.
    if (std::isinf(strength)) return Error(fmt::format("Invalid blur strength: {}", format_float(strength, FloatStyle::Plain)));
    append_session_log(fmt::format("AI: Blurring background (sigma={})", format_float(strength, FloatStyle::Plain)));

    // Covers the segmentation alone, not the blur after it. If the mask fails, the function
    // returns without reaching finish(). Finishing consumes the tracker, so it must not be used
    // afterwards.
    auto tracker = AiOpTracker::start(fmt::format("{} (blur bg)", kModel.measure_label));
    TRY_ASSIGN(ai::Image8 mask, segment_mask(*this, image, cancel));
    std::move(tracker).finish();
    if (is_cancelled(cancel)) return Error("Cancelled");

    const ai::Image8 source = ai::image8_of(image, 4);
    // Picks a working size and the sigma that belongs to it; the two must be used together, as a
    // sigma meant for one scale gives a different blur at another.
    const aimath::BlurPlan plan = aimath::plan_background_blur(source.width, source.height, strength);
    TWK_LOG(Debug, kTarget, "AI: Blur at {}x{} (scale={:.2f}, sigma={:.1f})", plan.work_w, plan.work_h, plan.scale,
            plan.sigma);

    // The blur runs at the working size and is then scaled to the source's size, because the
    // compositing step below combines source, blurred copy and mask pixel by pixel.
    ai::Image8 blurred = ai::resize(source, plan.work_w, plan.work_h, img::Filter::Triangle);
    blurred = ai::gaussian_blur(blurred, plan.sigma);
    blurred = ai::resize(blurred, source.width, source.height, img::Filter::Triangle);

    TRY_ASSIGN(ai::Image8 out, aimath::composite_blurred_background(source, blurred, mask, cancel));
    return ai::image_of(out);
}

Result<vips::VImage> AIImageProcessor::remove_background(const vips::VImage& image, std::optional<float> threshold,
                                                         const CancelToken* cancel) const {
    // Same order as in blur_background: a cancelled job reports "Cancelled" even when the model is
    // also missing.
    if (is_cancelled(cancel)) return Error("Cancelled");
    if (!segmentation_session_) return not_loaded();
    append_session_log("AI: Removing background with edge preservation");

    auto tracker = AiOpTracker::start(fmt::format("{} (remove bg)", kModel.measure_label));
    TRY_ASSIGN(ai::Image8 mask, segment_mask(*this, image, cancel));
    std::move(tracker).finish();
    // The token may have been raised after the run ended, so it is checked before the full-size
    // pixels are fetched.
    if (is_cancelled(cancel)) return Error("Cancelled");

    // Four channels are needed because the result is written into the alpha of this buffer, in
    // place.
    ai::Image8 rgba = ai::image8_of(image, 4);
    // An absent threshold is resolved by removal_threshold before use. On an error or a cancel the
    // half-changed buffer is dropped and no image is returned.
    TRY(aimath::apply_removal_alpha(rgba, mask, aimath::removal_threshold(threshold), cancel));
    append_session_log("AI: Background removed with conservative threshold");
    return ai::image_of(rgba);
}

}  // namespace tarnwick
