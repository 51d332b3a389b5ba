#pragma once
// What an object detector reports about an image: plain records that image consumers (the
// smart thumbnail crop, filters) take without depending on the model code that fills them.

#include <cstdint>
#include <string>

namespace tarnwick {

// Fractions of the image size; (x, y) is the top-left corner.
struct BoundingBox {
    float x = 0.0f;
    float y = 0.0f;
    float width = 0.0f;
    float height = 0.0f;
    bool operator==(const BoundingBox&) const = default;
};

struct Detection {
    uint64_t class_id = 0;
    std::string class_name;
    float confidence = 0.0f;
    BoundingBox bbox;
    bool operator==(const Detection&) const = default;
};

}  // namespace tarnwick
