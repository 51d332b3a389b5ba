// Smart crop: the main subject's box (a person first) with a 20 % margin per side.

#include <fmt/format.h>

#include <algorithm>

#include "ai/ai_internal.hpp"
#include "tarnwick/logging/log.hpp"
#include "tarnwick/logging/session_log.hpp"

namespace tarnwick {

namespace ai {

// A person (class 0) wins over any other class, even at lower confidence: a person at 0.4 beats
// another object at 0.9. With equal confidence the later detection is taken. The result points
// into the vector, and is null when the vector is empty.
const Detection* choose_subject(const std::vector<Detection>& detections) {
    const Detection* person = nullptr;
    const Detection* any = nullptr;
    for (const auto& d : detections) {
        if (d.class_id == 0 && (!person || d.confidence >= person->confidence)) person = &d;
        if (!any || d.confidence >= any->confidence) any = &d;
    }
    return person ? person : any;
}

// The box is in fractions of the picture. For x 0.3 and width 0.4 in a picture 1000 wide, the left
// edge lands at about (0.3 - 0.08) * 1000 = 220 and the width is about 0.4 * 1.4 * 1000 = 560.
PixelRect smart_crop_rect(const BoundingBox& b, uint32_t width, uint32_t height) {
    PixelRect r;
    r.x = trunc_u32(double(std::max((b.x - 0.2f * b.width) * float(width), 0.0f)));
    r.y = trunc_u32(double(std::max((b.y - 0.2f * b.height) * float(height), 0.0f)));
    // Comparing first keeps the unsigned subtraction from wrapping when the corner lies past the
    // picture. The floor of 1 below can then exceed a room of 0, which cut_out() catches.
    const uint32_t room_x = width > r.x ? width - r.x : 0;
    const uint32_t room_y = height > r.y ? height - r.y : 0;
    r.width = std::max(1u, std::min(trunc_u32(double(b.width * 1.4f * float(width))), room_x));
    r.height = std::max(1u, std::min(trunc_u32(double(b.height * 1.4f * float(height))), room_y));
    return r;
}

Result<vips::VImage> cut_out(const vips::VImage& image, const PixelRect& rect) {
    const auto width = uint32_t(image.width()), height = uint32_t(image.height());
    // Clamping the corner to the picture keeps the two subtractions below from going under zero.
    const uint32_t left = std::min(rect.x, width), top = std::min(rect.y, height);
    const uint32_t cut_w = std::min(width - left, rect.width), cut_h = std::min(height - top, rect.height);
    // An image of the image library cannot be empty: a subject at the very edge yields an
    // error, never a zero-sized request to the image library.
    if (cut_w == 0 || cut_h == 0)
        return Error(fmt::format("Smart crop region is empty ({}x{} at {},{})", cut_w, cut_h, left, top));
    return img::crop(img::convert_layout(image, img::PixelLayout::Rgba8), left, top, cut_w, cut_h).copy_memory();
}

}  // namespace ai

Result<vips::VImage> AIImageProcessor::smart_crop(const vips::VImage& image, const CancelToken* cancel) const {
    using namespace ai;
    if (is_cancelled(cancel)) return Error("Cancelled");
    std::vector<Detection> detections;
    TRY_ASSIGN(detections, detect_objects(image, DetectionOptions{}, cancel));
    if (detections.empty()) {
        TWK_LOG(Info, kTarget, "AI: Smart crop - no objects detected, returning original");
        // Finding nothing counts as success, so the caller gets the whole picture.
        return image.copy();
    }
    // The empty case has returned above, so the pointer is not null. The reference needs
    // detections to stay alive and unchanged.
    const Detection& subject = *choose_subject(detections);
    const auto width = uint32_t(image.width()), height = uint32_t(image.height());
    const PixelRect rect = smart_crop_rect(subject.bbox, width, height);
    append_session_log(fmt::format("AI: Smart crop - subject '{}' ({:.0f}%) bbox=[{:.3f},{:.3f},{:.3f},{:.3f}] -> crop "
                                   "({},{}) {}x{}",
                                   subject.class_name, subject.confidence * 100.0f, subject.bbox.x, subject.bbox.y,
                                   subject.bbox.width, subject.bbox.height, rect.x, rect.y, rect.width, rect.height));
    return cut_out(image, rect);
}

}  // namespace tarnwick
