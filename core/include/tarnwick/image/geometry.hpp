#pragma once
// Resampling, flips, rotations, crops and the Gaussian blur; each keeps the layout.

#include <cstdint>
#include <utility>

#include "tarnwick/base/error.hpp"
#include "tarnwick/image/layout.hpp"

namespace tarnwick::img {

// Resampling.
enum class Filter { Lanczos3, Triangle };
// The longest side libvips can address. Asked for more (or for a side of 0), its resampler
// aborts the program or fails with a message about its own parameters, so a resize is
// refused here first.
inline constexpr uint32_t kMaxResizeSide = 10000000;
// An output size that a caller is about to resample to and hold: each side 1 to
// kMaxResizeSide, and width x height x bytes_per_pixel within the decode limit (a resized
// image is held like a decoded one). The errors name the size.
Status check_resize_size(uint32_t width, uint32_t height, uint64_t bytes_per_pixel);
// Throws vips::VError with the size when a side is 0 or above kMaxResizeSide, as a failing
// libvips operation would (for resamplers that call libvips directly).
void require_resize_side(uint32_t width, uint32_t height);
// Bytes of one pixel of the image in its own format.
uint64_t bytes_per_pixel(const Image& image);
// Resamples to exactly width x height, whatever the aspect ratio. Keeps the layout. Throws
// as require_resize_side does for a size libvips cannot make.
Image resize_exact(const Image& image, uint32_t width, uint32_t height,
                   Filter filter = Filter::Lanczos3);
// The same pixels as resize_exact, for an image that is not in a layout yet (CMYK, Lab,
// linear float, multiband): the result keeps the source's interpretation instead of taking
// the layout's, so a later colourspace() still reads the bands as what they are (a 4-band
// CMYK image retagged as sRGB would be taken for RGBA).
Image resample_exact(const Image& image, uint32_t width, uint32_t height,
                     Filter filter = Filter::Lanczos3);
// The size fit_resize produces: r = min(W/w, H/h), each side round(side * r) (halves away
// from zero), at least 1. The box itself when it equals the image size.
std::pair<uint32_t, uint32_t> fit_size(uint32_t w, uint32_t h, uint32_t box_w, uint32_t box_h);
// Fits into the box keeping the aspect ratio; unchanged when the box is the size. The box
// comes from a user, a file or a page, so the fitted size must pass check_resize_size in the
// image's format: otherwise vips::VError with check_resize_size's message.
Image resize_fit(const Image& image, uint32_t box_w, uint32_t box_h, Filter filter = Filter::Lanczos3);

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
