#pragma once
// Pixel helpers of the AI operations: images as interleaved 8-bit RGBA buffers, plus the
// resampling and blurring the model pre-processing and the privacy blur need.

#include <vips/vips8>

#include <cstdint>
#include <vector>

namespace tarnwick::ai {

struct Rgba8 {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;  // width * height * 4, row by row

    uint8_t* at(uint32_t x, uint32_t y) { return pixels.data() + (size_t(y) * width + x) * 4; }
    const uint8_t* at(uint32_t x, uint32_t y) const { return pixels.data() + (size_t(y) * width + x) * 4; }
};

// Starts libvips once per process.
void ensure_vips();

// The image in 8-bit RGBA, whatever its layout: grey is spread to three channels, 16-bit
// samples are scaled down (v / 257, rounded), a missing alpha is opaque, extra bands dropped.
vips::VImage as_rgba8_image(const vips::VImage& image);
Rgba8 to_rgba8(const vips::VImage& image);
vips::VImage from_rgba8(const Rgba8& image);

// Resamples 8-bit RGBA to exactly width x height with Lanczos-3 (all four channels alike,
// no premultiplication). Sizes of 0 yield an empty buffer and never reach the resampler.
Rgba8 resize_lanczos3(const vips::VImage& rgba8, uint32_t width, uint32_t height);

// Gaussian blur of sigma over all four channels: kernel radius ceil(2 sigma), weights
// exp(-i^2 / (2 sigma^2)) normalised to 1, rows then columns, border pixels extended.
// Sigma must be positive and finite.
void gaussian_blur_rgba8(Rgba8& image, float sigma);

// Cut-out and paste-back of a rectangle that lies inside the image.
Rgba8 crop_rgba8(const Rgba8& image, uint32_t x, uint32_t y, uint32_t width, uint32_t height);
void paste_rgba8(Rgba8& target, const Rgba8& piece, uint32_t x, uint32_t y);

// Horizontal mirror: (x, y) goes to (W - 1 - x, y).
Rgba8 mirror_rgba8(const Rgba8& image);

}  // namespace tarnwick::ai
