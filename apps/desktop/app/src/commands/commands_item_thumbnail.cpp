#include "commands/commands_item_thumbnail.hpp"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>

#include "commands/commands_common.hpp"
#include "tarnwick/base/text.hpp"
#include "tarnwick/batch/object_filter.hpp"
#include "tarnwick/convert/thumbnail.hpp"
#include "tarnwick/image/image_ops.hpp"

namespace tarnwick::desktop {
namespace fs = std::filesystem;

namespace {

// Float to pixel count as the preview geometry has always been computed: truncated,
// negative and NaN to 0, overflow to the largest value.
uint32_t to_u32(float v) { return saturating_cast<uint32_t>(v); }

// The matching detection with the highest confidence; the later one among equals.
const Detection* best_match(const std::vector<Detection>& detections, const std::vector<std::string>& classes) {
    const Detection* best = nullptr;
    for (const auto& d : detections) {
        if (!matches_any_class(d.class_name, classes)) continue;
        if (!best || d.confidence >= best->confidence) best = &d;
    }
    return best;
}

img::Image crop_to_box(const img::Image& image, const BoundingBox& box) {
    const uint32_t W = img::width_of(image), H = img::height_of(image);
    const float wf = static_cast<float>(W), hf = static_cast<float>(H);
    const uint32_t x = to_u32(std::max(box.x * wf, 0.0f));
    const uint32_t y = to_u32(std::max(box.y * hf, 0.0f));
    const uint32_t room_w = x > W ? 0 : W - x;
    const uint32_t room_h = y > H ? 0 : H - y;
    uint32_t cw = std::max<uint32_t>(std::min(room_w, to_u32(box.width * wf)), 1);
    uint32_t ch = std::max<uint32_t>(std::min(room_h, to_u32(box.height * hf)), 1);
    // A box starting at (or past) the far edge still yields one pixel: keep it inside.
    const uint32_t cx = std::min(x, W - 1), cy = std::min(y, H - 1);
    cw = std::min(cw, W - cx);
    ch = std::min(ch, H - cy);
    return img::crop(image, cx, cy, cw, ch);
}

// What JPEG can hold: 8-bit grey or 8-bit RGB; alpha dropped without compositing.
img::Image jpeg_layout(const img::Image& image) {
    switch (img::layout_of(image)) {
        case img::PixelLayout::L8: return image;
        case img::PixelLayout::La8:
        case img::PixelLayout::L16:
        case img::PixelLayout::La16: return img::convert_layout(image, img::PixelLayout::L8);
        case img::PixelLayout::Rgb8: return image;
        default: return img::convert_layout(image, img::PixelLayout::Rgb8);
    }
}

}  // namespace

std::string item_thumbnail_path(const std::string& source) {
    const fs::path src(source);
    std::string stem = src.stem().string();
    if (!is_valid_utf8(stem)) stem = "image";
    return (src.parent_path() / (stem + "_thumb.jpg")).string();
}

Result<std::string> generate_item_thumbnail(const ItemThumbnailRequest& request,
                                            std::shared_ptr<const AIImageProcessor> processor,
                                            const DetectionOptions& options) {
    if (request.max_width == 0 || request.max_height == 0) return Error("Thumbnail dimensions must be > 0");
    if (request.max_width > kMaxThumbnailSide || request.max_height > kMaxThumbnailSide)
        return Error("Thumbnail dimensions must be <= 8192");
    if (!entry_exists(request.source)) return Error("Source image not found");

    auto decoded = img::decode_file(request.source);
    if (!decoded.ok()) return Error(fmt::format("Failed to load image: {}", decoded.error().full()));
    img::Image image = *decoded;

    const bool smart_focus = request.use_smart_focus && !request.focus_classes.empty();
    if (smart_focus && processor) {
        auto detections = processor->detect_objects(image, options, nullptr);
        if (detections.ok()) {
            if (const Detection* best = best_match(*detections, request.focus_classes))
                image = crop_to_box(image, best->bbox);
        }
    }
    processor.reset();

    const uint32_t w = img::width_of(image), h = img::height_of(image);
    float s = std::min(static_cast<float>(request.max_width) / static_cast<float>(w),
                       static_cast<float>(request.max_height) / static_cast<float>(h));
    if (!smart_focus) s = std::min(s, 1.0f);
    const uint32_t bw = std::max<uint32_t>(to_u32(static_cast<float>(w) * s), 1);
    const uint32_t bh = std::max<uint32_t>(to_u32(static_cast<float>(h) * s), 1);
    // The box already has the image's proportions; fitting into it again would take the
    // side that truncation shortened as the limit and lose a pixel on the other one.
    img::Image resized = img::resize_exact(image, bw, bh, img::Filter::Lanczos3);

    const std::string path = item_thumbnail_path(request.source);
    auto bytes = img::encode_jpeg(jpeg_layout(resized), 75);
    if (!bytes.ok()) return Error(fmt::format("Failed to save thumbnail {}: {}", path, bytes.error().full()));
    auto written = img::write_file_atomic(path, *bytes);
    if (!written.ok()) return Error(fmt::format("Failed to save thumbnail {}: {}", path, written.error().full()));
    return path;
}

}  // namespace tarnwick::desktop
