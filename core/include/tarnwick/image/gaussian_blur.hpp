#pragma once
// The one Gaussian blur of the code base, on raw interleaved pixel buffers. Separable:
// rows, then columns, each sample a sum over the kernel of radius ceil(2*sigma) (at least
// 1) with weights exp(-i^2 / (2 sigma^2)) normalised to sum 1 over the whole kernel; the
// samples beyond an edge repeat the edge sample. Intermediate values are floats; integer
// results are rounded to nearest (ties to even) and limited to the sample range.
//
// Taps that fall beyond an edge all read the same edge sample, so their weights are added
// up once per output position: a kernel wider than the image costs no more than one as
// wide as the image, and the result is still that of the full kernel. The work runs on
// oneTBB's pool (rows, then column strips, in parallel).

#include <cstdint>

#include "tarnwick/base/cancel.hpp"

namespace tarnwick::img {

// Radius of the kernel for sigma (sigma must be above 0; a huge or infinite sigma is held
// at a radius of kMaxGaussianRadius, beyond which the kernel is flat to float precision
// over any image).
inline constexpr int64_t kMaxGaussianRadius = int64_t(1) << 24;
int64_t gaussian_radius(double sigma);

// Blurs `src` (width x height pixels of `channels` interleaved samples, rows packed) into
// `dst` (same shape; may not overlap `src`). A sigma that is not above 0 copies. Once
// `cancel` is raised the column strips not yet begun are left undone: a caller that sees
// the token raised discards `dst`.
void gaussian_blur_u8(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t height, uint32_t channels,
                      double sigma, const CancelToken* cancel = nullptr);
void gaussian_blur_u16(const uint16_t* src, uint16_t* dst, uint32_t width, uint32_t height, uint32_t channels,
                       double sigma);
void gaussian_blur_f32(const float* src, float* dst, uint32_t width, uint32_t height, uint32_t channels,
                       double sigma);

}  // namespace tarnwick::img
