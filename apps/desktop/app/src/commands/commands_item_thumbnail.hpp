#pragma once
// The JPEG preview written beside a freshly converted image ("<stem>_thumb.jpg"), optionally
// cut to the object of a chosen class that the detector finds in it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tarnwick/ai/ai_pipeline.hpp"
#include "tarnwick/base/error.hpp"

namespace tarnwick::desktop {

struct ItemThumbnailRequest {
    std::string source;  // the image to preview (a converted output)
    uint32_t max_width = 0;
    uint32_t max_height = 0;
    bool use_smart_focus = false;
    std::vector<std::string> focus_classes;
};

// The thumbnail path beside `source`: its parent joined with "<stem>_thumb.jpg" ("image"
// as the stem when the source's stem is not UTF-8).
std::string item_thumbnail_path(const std::string& source);

// Writes the thumbnail and answers its path. Smart focus (flag on and at least one class)
// runs the detector, crops to the best matching box and lets the preview grow to the box;
// without it the preview never exceeds the source. Detector failures fall back to the
// whole image. Errors: "Thumbnail dimensions must be > 0", "Thumbnail dimensions must be
// <= 8192", "Source image not found", "Failed to load image: {}",
// "Failed to save thumbnail {}: {}". The file is replaced atomically.
Result<std::string> generate_item_thumbnail(const ItemThumbnailRequest& request,
                                            std::shared_ptr<const AIImageProcessor> processor,
                                            const DetectionOptions& options);

}  // namespace tarnwick::desktop
