// Face detection with the YuNet model and the privacy blur of faces and vehicles.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "ai/ai_internal.hpp"
#include "tarnwick/logging/log.hpp"
#include "tarnwick/ai/performance.hpp"
#include "tarnwick/logging/session_log.hpp"

namespace tarnwick {

namespace ai {

namespace {
constexpr const ModelSpec& kModel = model_spec(ModelKind::Face);
// The input tensor is sized by kModelSide and decode_yunet derives its grids from the same
// constant, so a model entry with another side has to stop the build instead of shifting the
// boxes.
static_assert(kModel.input.side == kModelSide, "the face canvas is the detector's");

// Grows one edge of a face box: 20 % of its size on the low side, 1.4 times its size in
// all; the low edge is raised to 0 (and the size not shortened for it).
void grow_axis(float centre, float size, float pad, float scale, float extent, float& pos, float& len) {
    // Undoes the letterbox on one axis: the low edge in canvas pixels loses the pad, is divided by
    // the scale, then by the picture's side. With centre 320, size 100, pad 0, scale 0.5 and
    // extent 1280 the edge is at 540 px, less a margin of 40 px gives 500, so pos is 0.390625 and
    // len is 280 / 1280 = 0.21875.
    pos = ((centre - size / 2.0f - pad) / scale - 0.2f * size / scale) / extent;
    if (pos < 0.0f || std::isnan(pos)) pos = 0.0f;
    len = 1.4f * size / scale / extent;
    // A NaN length becomes the whole rest of the axis. This relies on pos already being free of
    // NaN.
    len = std::isnan(len) ? 1.0f - pos : std::min(len, 1.0f - pos);
    // A box that starts past the far edge has a negative remainder: pos 1.2 gives len -0.2, which
    // becomes 0 here before pos is brought back to 1.
    len = std::max(len, 0.0f);
    pos = std::min(pos, 1.0f);
    len = std::min(len, 1.0f);
}
}  // namespace

Letterbox yunet_letterbox(uint32_t width, uint32_t height) {
    Letterbox b;
    // The cap at 1 means a small picture is centred at its own size and never enlarged. If
    // kModelSide were 640, a 1280x960 picture would get scale 0.5, a 640x480 area and pad_y 80.
    b.scale = std::min(float(kModelSide) / float(std::max(width, height)), 1.0f);
    b.width = trunc_u32(double(float(width) * b.scale));
    b.height = trunc_u32(double(float(height) * b.scale));
    // The min keeps the unsigned subtraction from wrapping should rounding ever push a side past
    // the canvas. An odd remainder leaves its extra pixel on the right or bottom.
    b.pad_x = (kModelSide - std::min(b.width, kModelSide)) / 2;
    b.pad_y = (kModelSide - std::min(b.height, kModelSide)) / 2;
    b.dx = float(b.pad_x);
    b.dy = float(b.pad_y);
    return b;
}

float face_threshold(std::optional<float> face_confidence) {
    // The argument order matters for NaN: std::max returns its first argument when the comparison
    // is false, so a NaN confidence ends as kFaceConfidenceMin.
    return std::min(kFaceConfidenceMax, std::max(kFaceConfidenceMin, face_confidence.value_or(kFaceConfidence)));
}

// Turns the raw tensors into boxes given as fractions of the original picture, already enlarged by
// grow_axis. `box` must be the letterbox the input was built with, or pads and scale are undone
// wrongly. The result still holds overlapping boxes for suppress_faces to thin out.
Result<std::vector<BoundingBox>> decode_yunet(const std::vector<FloatTensor>& outputs, const Letterbox& box,
                                              uint32_t width, uint32_t height, float threshold) {
    if (outputs.size() < kFaceOutputsRead)
        return Error(fmt::format("Unexpected YuNet face model outputs: {} outputs, expected at least {}",
                                 outputs.size(), kFaceOutputsRead));
    TWK_LOG(Debug, kTarget, "YuNet: pad_w={}, pad_h={}", kModelSide, kModelSide);
    std::vector<BoundingBox> candidates;
    for (size_t k = 0; k < 3; ++k) {
        const uint32_t stride = kFaceStrides[k];
        // Each stride lays a square grid over the canvas with one anchor per cell, numbered row by
        // row; on a 640 canvas, stride 32 would give 20 x 20 = 400 anchors.
        const uint32_t cols = kModelSide / stride, rows = cols;
        const size_t anchors = size_t(rows) * cols;
        TWK_LOG(Debug, kTarget, "YuNet scale {}: stride={}, rows={}, cols={}", k, stride, rows, cols);
        // The outputs are grouped by kind, not by stride: three class scores, three object scores,
        // then three box tensors, so scale k reads entries k, k + 3 and k + 6.
        const FloatTensor& cls = outputs[k];
        const FloatTensor& obj = outputs[k + 3];
        const FloatTensor& reg = outputs[k + 6];
        for (const FloatTensor* t : {&cls, &obj, &reg}) {
            const size_t per = t == &reg ? 4 : 1;
            // The loops below index the data without further checks, so one value per anchor for
            // the scores and four for the boxes must be present before they start.
            if (t->shape.size() != 3 || t->data.size() < anchors * per)
                return Error(fmt::format("Unexpected YuNet output shape {} at stride {}", shape_text(t->shape),
                                         stride));
        }
        // Finding the ranges means scanning the whole grid again, so it is done only when debug
        // records are wanted, and for the first scale alone.
        if (k == 0 && log::enabled(log::Channel::Record, log::Level::Debug)) {
            auto [cmin, cmax] = std::minmax_element(cls.data.begin(), cls.data.begin() + long(anchors));
            auto [omin, omax] = std::minmax_element(obj.data.begin(), obj.data.begin() + long(anchors));
            float best = 0.0f;
            for (size_t a = 0; a < anchors; ++a)
                best = std::max(best, std::sqrt(std::clamp(cls.data[a], 0.0f, 1.0f) *
                                                std::clamp(obj.data[a], 0.0f, 1.0f)));
            TWK_LOG(Debug, kTarget, "  Scale 0 raw ranges: cls=[{:.4f}, {:.4f}], obj=[{:.4f}, {:.4f}]", *cmin, *cmax,
                    *omin, *omax);
            TWK_LOG(Debug, kTarget, "  Max combined score={:.4f}", best);
            TWK_LOG(Debug, kTarget, "  Output shapes: cls={}, obj={}, bbox={}", shape_text(cls.shape),
                    shape_text(obj.shape), shape_text(reg.shape));
        }
        size_t kept = 0;
        for (uint32_t row = 0; row < rows; ++row) {
            for (uint32_t col = 0; col < cols; ++col) {
                const size_t a = size_t(row) * cols + col;
                // The score is the geometric mean of the two values, for example 0.9 and 0.4 give
                // sqrt(0.36) = 0.6. Clamping first keeps the product within what sqrt accepts.
                const float score =
                    std::sqrt(std::clamp(cls.data[a], 0.0f, 1.0f) * std::clamp(obj.data[a], 0.0f, 1.0f));
                // A score equal to the threshold is kept, and since comparisons with NaN are
                // false, a NaN score passes as well.
                if (threshold > score) continue;
                const float* r = reg.data.data() + a * 4;
                // Sizes are stored as logarithms in units of the stride, centres as offsets from
                // the cell. At stride 16 and column 10, r[0] = 0.5 puts the centre at 168 px and
                // r[2] = 0 makes the width 16 px.
                const float w = std::exp(r[2]) * float(stride);
                const float h = std::exp(r[3]) * float(stride);
                const float cx = (float(col) + r[0]) * float(stride);
                const float cy = (float(row) + r[1]) * float(stride);
                BoundingBox bb;
                grow_axis(cx, w, float(box.pad_x), box.scale, float(width), bb.x, bb.width);
                grow_axis(cy, h, float(box.pad_y), box.scale, float(height), bb.y, bb.height);
                // The score is not stored with the box, which is why suppress_faces ranks by area.
                candidates.push_back(bb);
                ++kept;
            }
        }
        TWK_LOG(Debug, kTarget, "YuNet scale {}: {} raw detections (before NMS)", k, kept);
    }
    return candidates;
}

// Greedy suppression that starts from the largest box, so of two overlapping candidates the one
// covering more of the picture survives. The sort is stable, so equal areas stay in decode order
// and the result is repeatable. Its ordering needs areas without NaN, which grow_axis provides.
std::vector<BoundingBox> suppress_faces(std::vector<BoundingBox> candidates) {
    std::stable_sort(candidates.begin(), candidates.end(), [](const BoundingBox& a, const BoundingBox& b) {
        return a.width * a.height > b.width * b.height;
    });
    std::vector<BoundingBox> kept;
    for (const auto& c : candidates) {
        bool drop = false;
        for (const auto& k : kept) {
            const float iou = box_iou(c, k);
            // An overlap that cannot be computed counts as a duplicate; an overlap of exactly
            // kFaceOverlap does not.
            if (iou > kFaceOverlap || std::isnan(iou)) {
                drop = true;
                break;
            }
        }
        if (!drop) kept.push_back(c);
    }
    return kept;
}

PixelRect blur_region(const BoundingBox& box, uint32_t width, uint32_t height) {
    // Products in single precision, as the boxes are: 0.9 x 1000 is 900, not 899.99997.
    const uint32_t x0 = std::min(trunc_u32(double(box.x * float(width))), width);
    const uint32_t y0 = std::min(trunc_u32(double(box.y * float(height))), height);
    // The sum is taken in 64 bits so that start plus length cannot wrap before it is cut to the
    // picture. As x0 is at most width, x1 is never below x0: x 0.25 and width 0.5 on 1000 px give
    // 250 to 750, and a start at the far edge gives width 0.
    const uint64_t x1 = std::min<uint64_t>(width, uint64_t(x0) + trunc_u32(double(box.width * float(width))));
    const uint64_t y1 = std::min<uint64_t>(height, uint64_t(y0) + trunc_u32(double(box.height * float(height))));
    return PixelRect{x0, y0, uint32_t(x1 - x0), uint32_t(y1 - y0)};
}

}  // namespace ai

Result<std::vector<BoundingBox>> AIImageProcessor::detect_faces(const vips::VImage& image,
                                                                std::optional<float> face_confidence,
                                                                const CancelToken* cancel) const {
    using namespace ai;
    if (is_cancelled(cancel)) return Error("Cancelled");
    if (!face_session_) return Error(fmt::format("{} not loaded", kModel.name));
    const auto start = std::chrono::steady_clock::now();
    const auto width = uint32_t(image.width()), height = uint32_t(image.height());
    const std::string_view ep = enum_name(hardware_config_.execution_provider);
    append_session_log(fmt::format("AI: Detecting faces in {}x{} image (EP={})", width, height, ep));

    const Letterbox box = yunet_letterbox(width, height);
    // The whole canvas starts at the model's fill value; only the area of the resized picture is
    // written over it, so the pads keep that value.
    FloatTensor input{{1, 3, kModelSide, kModelSide},
                      std::vector<float>(size_t(3) * kModelSide * kModelSide, kModel.input.fill)};
    // A side truncated to 0 leaves the canvas empty; the resampler never sees a zero size.
    if (box.width > 0 && box.height > 0) {
        const Image8 resized = resized_image8(image, 4, box.width, box.height, img::Filter::Lanczos3);
        fill_bgr_planar(input.data.data(), resized, box.pad_x, box.pad_y);
    }

    // Started after the resize so that the measurement covers the model run alone; finish is
    // reached only if the run succeeded.
    AiOpTracker tracker = AiOpTracker::start(std::string(kModel.measure_label));
    std::vector<FloatTensor> outputs;
    TRY_ASSIGN(outputs, face_session_->run(input, true, kModel.lock_poisoned, cancel));
    std::move(tracker).finish();

    std::vector<BoundingBox> candidates;
    TRY_ASSIGN(candidates, decode_yunet(outputs, box, width, height, face_threshold(face_confidence)));
    std::vector<BoundingBox> kept = suppress_faces(std::move(candidates));
    for (size_t i = 0; i < kept.size() && i < 5; ++i)
        TWK_LOG(Debug, kTarget, "  Face {}: x={:.3f}, y={:.3f}, w={:.3f}, h={:.3f}", i, kept[i].x, kept[i].y,
                kept[i].width, kept[i].height);
    append_session_log(fmt::format("AI: Detected {} faces in {}ms (EP={})", kept.size(),
                                   std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count(),
                                   ep));
    return kept;
}

// Detects first and blurs afterwards. An error from either detector ends the call, so a picture is
// never returned as blurred when one of the two searches failed.
Result<vips::VImage> AIImageProcessor::privacy_blur(const vips::VImage& image, float strength,
                                                    std::optional<float> face_confidence, const CancelToken* cancel) const {
    using namespace ai;
    if (is_cancelled(cancel)) return Error("Cancelled");
    // A Gaussian is only defined for a positive sigma; refusing here keeps a zero, negative
    // or non-finite strength from silently returning faces unblurred.
    if (!(strength > 0.0f) || !std::isfinite(strength))
        return Error(fmt::format("Privacy blur strength must be a positive number, got {}", strength));

    std::vector<BoundingBox> faces;
    TRY_ASSIGN(faces, detect_faces(image, face_confidence, cancel));
    if (is_cancelled(cancel)) return Error("Cancelled");
    std::vector<Detection> objects;
    TRY_ASSIGN(objects, detect_objects(image, DetectionOptions{}, cancel));
    const std::vector<BoundingBox> vehicles = vehicle_boxes(objects);

    if (faces.empty() && vehicles.empty()) {
        append_session_log("AI: Privacy blur - no targets detected");
        return image.copy();
    }
    append_session_log(
        fmt::format("AI: Privacy blur - blurring {} faces + {} vehicles", faces.size(), vehicles.size()));

    Image8 result = image8_of(image, 4);
    std::vector<BoundingBox> regions = faces;
    regions.insert(regions.end(), vehicles.begin(), vehicles.end());
    for (size_t n = 0; n < regions.size(); ++n) {
        // The blur below gets no token, so cancellation takes effect between regions and the
        // partly blurred buffer is dropped.
        if (is_cancelled(cancel)) return Error("Cancelled");
        const BoundingBox& r = regions[n];
        const PixelRect px = blur_region(r, result.width, result.height);
        TWK_LOG(Debug, kTarget, "  Blurring region {}: bbox=[{:.3f},{:.3f},{:.3f},{:.3f}] -> pixels=[{},{} {}x{}]", n,
                r.x, r.y, r.width, r.height, px.x, px.y, px.width, px.height);
        if (px.width > 0 && px.height > 0) {
            // Blurring a cut-out keeps pixels outside the region from mixing into it. The regions
            // are worked on in the same buffer one after another, so where a face and a vehicle
            // overlap the area is blurred again from its blurred state.
            paste(result, gaussian_blur(crop(result, px.x, px.y, px.width, px.height), strength), px.x, px.y);
        } else {
            TWK_LOG(Warn, kTarget, "  Skipping region {} - zero dimensions", n);
        }
    }
    return image_of(result);
}

}  // namespace tarnwick
