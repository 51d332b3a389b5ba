#pragma once
// The pixel buffer of the AI operations: interleaved 8-bit samples that model pre- and
// post-processing read and write directly. Every AI operation works on this one type; the
// decoded image of the core goes in and comes out through image8_of / image_of, so the
// layout rules (16-bit scaling, gray spread, opaque alpha) are those of the image module.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarnwick/image/geometry.hpp"
#include "tarnwick/image/layout.hpp"

namespace tarnwick::ai {

// Interleaved 8-bit pixels, `channels` per pixel (1 gray, 2 gray+alpha, 3 RGB, 4 RGBA),
// rows top first, packed.
struct Image8 {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t channels = 3;
    std::vector<uint8_t> px;

    Image8() = default;
    Image8(uint32_t w, uint32_t h, uint32_t c) : width(w), height(h), channels(c), px(size_t(w) * h * c, 0) {}
    size_t index(uint32_t x, uint32_t y) const { return (size_t(y) * width + x) * channels; }
    uint8_t* at(uint32_t x, uint32_t y) { return px.data() + index(x, y); }
    const uint8_t* at(uint32_t x, uint32_t y) const { return px.data() + index(x, y); }
    bool empty() const { return width == 0 || height == 0; }
};

// Between decoded images and buffers. A buffer of 1, 2, 3 or 4 channels is an image in the
// 8-bit gray, gray+alpha, RGB or RGBA layout (the image holds its own copy of the pixels);
// an image becomes a buffer of `channels` by converting its layout.
img::Image image_of(const Image8& buffer);
Image8 image8_of(const img::Image& image, uint32_t channels);
// The same for a large image whose evaluation (decode, conversion) takes long: it stops with
// the error "Cancelled" soon after `cancel` is raised (libvips' failures throw, as above).
Result<Image8> image8_of(const img::Image& image, uint32_t channels, const CancelToken* cancel);

// Resamples to exactly width x height (any aspect ratio) with the filter; a side of 0
// gives an empty buffer without reaching the resampler. The first form converts the
// decoded image to `channels` on the way, so no full-size buffer is made first.
Image8 resized_image8(const img::Image& image, uint32_t channels, uint32_t width, uint32_t height,
                      img::Filter filter);
Image8 resize(const Image8& buffer, uint32_t width, uint32_t height, img::Filter filter);
// The same, stopping with the error "Cancelled" soon after `cancel` is raised: shrinking a
// picture of tens of megapixels takes a second or more.
Result<Image8> resize(const Image8& buffer, uint32_t width, uint32_t height, img::Filter filter,
                      const CancelToken* cancel);

// Cut-out and paste-back of a rectangle that lies inside the buffer (same channel count).
Image8 crop(const Image8& buffer, uint32_t x, uint32_t y, uint32_t width, uint32_t height);
void paste(Image8& target, const Image8& piece, uint32_t x, uint32_t y);

// Horizontal mirror: (x, y) goes to (W - 1 - x, y).
Image8 mirror(const Image8& buffer);

// Gaussian blur of sigma over every channel (the image module's kernel: radius
// ceil(2 sigma), edge pixels repeated, results rounded). A sigma that is not above 0, or an
// empty buffer, gives the buffer back unchanged. Once `cancel` is raised the blur stops part
// way: a caller that sees the token raised discards the result.
Image8 gaussian_blur(const Image8& buffer, float sigma, const CancelToken* cancel = nullptr);

}  // namespace tarnwick::ai
