#pragma once
// The image type of the core and its pixel layouts. Images are vips::VImage values in one
// of the layouts below; every operation of the image module returns an image in a known
// layout. Call ensure_vips() (done by every entry point of the module) before touching
// vips yourself.

#include <vips/vips8>

#include <cstdint>
#include <string_view>
#include <vector>

#include "tarnwick/base/cancel.hpp"
#include "tarnwick/base/enum_table.hpp"
#include "tarnwick/base/error.hpp"

namespace tarnwick::img {

using Image = vips::VImage;

// Starts libvips once per process; safe to call from any thread, any number of times.
void ensure_vips();
// The libvips worker threads an image operation uses unless a caller asks otherwise:
// VIPS_CONCURRENCY when the user set it, else two (see ensure_vips()).
int default_worker_threads();
// Makes libvips' ImageMagick loaders available (BMP, ICO); they are not loaded at start-up.
void load_magick_module();

// The pixel layouts the core works with (gray "L", gray+alpha "La", RGB, RGBA; 8-bit,
// 16-bit or 32-bit float samples).
enum class PixelLayout { L8, La8, Rgb8, Rgba8, L16, La16, Rgb16, Rgba16, Rgb32F, Rgba32F };
inline constexpr auto kPixelLayoutTable = make_enum_table<PixelLayout>(
    "PixelLayout", {{PixelLayout::L8, "L8"},
                    {PixelLayout::La8, "La8"},
                    {PixelLayout::Rgb8, "Rgb8"},
                    {PixelLayout::Rgba8, "Rgba8"},
                    {PixelLayout::L16, "L16"},
                    {PixelLayout::La16, "La16"},
                    {PixelLayout::Rgb16, "Rgb16"},
                    {PixelLayout::Rgba16, "Rgba16"},
                    {PixelLayout::Rgb32F, "Rgb32F"},
                    {PixelLayout::Rgba32F, "Rgba32F"}});
constexpr const auto& tarnwick_enum(PixelLayout) { return kPixelLayoutTable; }

std::string_view layout_name(PixelLayout layout);  // "L8", "Rgba16", ...
PixelLayout layout_of(const Image& image);          // image must be normalised (see below)
bool has_alpha(PixelLayout layout);
int channel_count(PixelLayout layout);

// Turns whatever a decoder produced into one of the layouts above (CMYK and other colour
// spaces to sRGB, odd sample formats cast, extra bands dropped).
Image normalize(Image image);
// Converts between layouts: 16->8 rounds v/257, 8->16 multiplies by 257, float is 0..1,
// colour->gray uses Rec. 709 luma, alpha is dropped (not composited) or added opaque.
Image convert_layout(const Image& image, PixelLayout target);

// Raw pixel buffers, row by row, channels interleaved.
std::vector<uint8_t> to_rgba8(const Image& image);
std::vector<uint8_t> to_rgb8(const Image& image);
std::vector<float> to_rgb_f32(const Image& image);  // 0..1
Image from_rgba8(const uint8_t* data, uint32_t width, uint32_t height);
Image from_rgb8(const uint8_t* data, uint32_t width, uint32_t height);
Image from_rgb_f32(const float* data, uint32_t width, uint32_t height);  // 0..1
// Any layout: the image's own samples (uint8_t, uint16_t or float) as raw bytes.
std::vector<uint8_t> raw_bytes(const Image& image);
// The same, for an evaluation that may take seconds (a large decode or resize): it stops
// with the error "Cancelled" soon after `cancel` is raised. libvips' failures throw, as
// raw_bytes' do.
Result<std::vector<uint8_t>> raw_bytes(const Image& image, const CancelToken* cancel);
Image from_raw(const void* data, uint32_t width, uint32_t height, PixelLayout layout);
// The pixels of `image` (evaluated once) in a new image in memory of the same layout that
// carries none of its metadata, only the resolution given (pixels per millimetre). Encoders
// read it where it lies. Stops with the error "Cancelled" soon after `cancel` is raised;
// libvips' failures throw, as raw_bytes' do.
Result<Image> fresh_copy(const Image& image, double xres, double yres, const CancelToken* cancel);

uint32_t width_of(const Image& image);
uint32_t height_of(const Image& image);

}  // namespace tarnwick::img
