/*
 * Moves pixels between the image module's img::Image and the packed 8-bit Image8, and does
 * rectangle work on such buffers. One table ties a channel count to a layout for both directions.
 * Resampling goes through an img::Image and back, while crop, paste and mirror copy bytes
 * directly. Overloads without a cancel token pass a null one to the cancellable form and unwrap
 * its result.
 */
#include "ai/ai_image.hpp"

#include <algorithm>
#include <cstring>

#include "tarnwick/image/gaussian_blur.hpp"

namespace tarnwick::ai {

namespace {

img::PixelLayout layout_of_channels(uint32_t channels) {
    static constexpr img::PixelLayout kLayouts[] = {img::PixelLayout::L8, img::PixelLayout::La8,
                                                    img::PixelLayout::Rgb8, img::PixelLayout::Rgba8};
    // Counts outside 1 to 4 are clamped to keep the index inside the table, so 0 reads as gray and
    // 7 as RGBA.
    return kLayouts[std::clamp<uint32_t>(channels, 1, 4) - 1];
}

}  // namespace

img::Image image_of(const Image8& buffer) {
    // Only a pointer and the sizes are handed over, so px must hold width * height * channels
    // bytes.
    return img::from_raw(buffer.px.data(), buffer.width, buffer.height, layout_of_channels(buffer.channels));
}

Result<Image8> image8_of(const img::Image& image, uint32_t channels, const CancelToken* cancel) {
    Image8 out;
    out.width = img::width_of(image);
    out.height = img::height_of(image);
    out.channels = channels;
    // The layout is converted before the bytes are taken, so their number matches out.channels.
    TRY_ASSIGN(out.px, img::raw_bytes(img::convert_layout(image, layout_of_channels(channels)), cancel));
    return out;
}

// Without a token nothing can stop the copy, so there is no failure to pass on.
Image8 image8_of(const img::Image& image, uint32_t channels) { return image8_of(image, channels, nullptr).value(); }

Image8 resized_image8(const img::Image& image, uint32_t channels, uint32_t width, uint32_t height,
                      img::Filter filter) {
    if (width == 0 || height == 0) return Image8(width, height, channels);
    const img::Image converted = img::convert_layout(image, layout_of_channels(channels));
    return image8_of(img::resize_exact(converted, width, height, filter), channels);
}

Result<Image8> resize(const Image8& buffer, uint32_t width, uint32_t height, img::Filter filter,
                      const CancelToken* cancel) {
    if (width == 0 || height == 0) return Image8(width, height, buffer.channels);
    // An unchanged size skips the resampler and returns an exact copy.
    if (width == buffer.width && height == buffer.height) return buffer;
    return image8_of(img::resize_exact(image_of(buffer), width, height, filter), buffer.channels, cancel);
}

Image8 resize(const Image8& buffer, uint32_t width, uint32_t height, img::Filter filter) {
    return resize(buffer, width, height, filter, nullptr).value();
}

Image8 crop(const Image8& buffer, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    Image8 out(width, height, buffer.channels);
    const size_t row_bytes = size_t(width) * buffer.channels;
    // Nothing checks the rectangle here; one that reaches past the buffer would read outside it.
    for (uint32_t row = 0; row < height; ++row) std::memcpy(out.at(0, row), buffer.at(x, y + row), row_bytes);
    return out;
}

void paste(Image8& target, const Image8& piece, uint32_t x, uint32_t y) {
    const size_t row_bytes = size_t(piece.width) * piece.channels;
    // The row length comes from the piece, so a target with another channel count would be filled
    // with shifted samples.
    for (uint32_t row = 0; row < piece.height; ++row) std::memcpy(target.at(x, y + row), piece.at(0, row), row_bytes);
}

Image8 mirror(const Image8& buffer) {
    Image8 out(buffer.width, buffer.height, buffer.channels);
    for (uint32_t y = 0; y < buffer.height; ++y)
        for (uint32_t x = 0; x < buffer.width; ++x)
            std::memcpy(out.at(buffer.width - 1 - x, y), buffer.at(x, y), buffer.channels);
    return out;
}

Image8 gaussian_blur(const Image8& buffer, float sigma, const CancelToken* cancel) {
    // Written as a negated comparison so that a NaN sigma also returns the buffer unchanged.
    if (buffer.empty() || !(sigma > 0.0f)) return buffer;
    Image8 out(buffer.width, buffer.height, buffer.channels);
    img::gaussian_blur_u8(buffer.px.data(), out.px.data(), buffer.width, buffer.height, buffer.channels, sigma,
                          cancel);
    return out;
}

}  // namespace tarnwick::ai
