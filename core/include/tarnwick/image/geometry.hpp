#pragma once
// Resampling, flips, rotations, crops and the Gaussian blur; each keeps the layout.

#include <cstdint>
#include <utility>

#include "tarnwick/image/layout.hpp"

namespace tarnwick::img {

// Resampling.
enum class Filter { Lanczos3, Triangle };
// Resamples to exactly width x height, whatever the aspect ratio. Keeps the layout.
Image resize_exact(const Image& image, uint32_t width, uint32_t height,
                   Filter filter = Filter::Lanczos3);
// The size fit_resize produces: r = min(W/w, H/h), each side round(side * r) (halves away
// from zero), at least 1. The box itself when it equals the image size.
std::pair<uint32_t, uint32_t> fit_size(uint32_t w, uint32_t h, uint32_t box_w, uint32_t box_h);
// Fits into the box keeping the aspect ratio (Lanczos-3); unchanged when the box is the size.
Image resize_fit(const Image& image, uint32_t box_w, uint32_t box_h);

// Geometry. Rotations are clockwise.
Image flip_horizontal(const Image& image);
Image flip_vertical(const Image& image);
Image rotate90(const Image& image);
Image rotate180(const Image& image);
Image rotate270(const Image& image);
Image crop(const Image& image, uint32_t x, uint32_t y, uint32_t width, uint32_t height);
// Gaussian blur with standard deviation sigma; keeps the layout. Separable kernel of
// radius ceil(2*sigma), weights summing to 1, edge pixels repeated, integer samples rounded
// to nearest. A sigma that is not above 0 returns the image unchanged. The one Gaussian of
// the code base (gaussian_blur.hpp, where it is defined, has the raw-buffer forms that the
// AI blurs use).
Image gaussian_blur(const Image& image, double sigma);

}  // namespace tarnwick::img
