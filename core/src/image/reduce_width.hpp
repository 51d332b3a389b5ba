#pragma once
// The horizontal half of a Lanczos-3 downsize of 8-bit pixels, done with vector instructions.
//
// libvips' own horizontal reduce runs one multiply per tap, band and pixel in plain C and was
// the largest cost of a photo resize after the encoder. This one computes the same fixed-point
// sums (the same coefficient table, sample positions, edge copies and rounding), so its
// output is the same bytes as libvips' `reduceh`; it only takes the cases it is written for
// and says so, leaving every other one to libvips.

#include <optional>

#include "tarnwick/image/layout.hpp"

namespace tarnwick::img::detail {

// Which code does the sums: the vector kernel where the processor has AVX2 (the default), or
// the plain loop every x86-64 processor runs (asked for by the tests, which check both).
enum class ReduceCode { Best, Plain };

// `in` reduced in width by `hshrink` (at least 1) as libvips' reduceh with the Lanczos-3
// kernel and a reducing gap of 2 computes it; nullopt when `in` is not 8-bit with 1 to 4
// bands, or the reduce would start with libvips' integer pre-shrink (a factor of 4 or more).
std::optional<vips::VImage> lanczos3_reduce_width(const vips::VImage& in, double hshrink,
                                                  ReduceCode code = ReduceCode::Best);

// libvips' resize of 8-bit pixels to a smaller size with Lanczos-3, step for step (height
// first, then width, each with its reducing gap of 2), the width step done by the reducer
// above where it takes the case: the same pixels in less time. `hscale` and `vscale` are
// libvips' resize scales (output over input size). Nullopt where the image or the scales are
// not that case (not 8-bit with 1 to 4 bands, or not narrower and at most as tall); the
// caller then asks libvips for the whole resize.
std::optional<vips::VImage> lanczos3_downsize(const vips::VImage& in, double hscale, double vscale);

}  // namespace tarnwick::img::detail
