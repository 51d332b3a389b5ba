#pragma once
// Image operations on libvips, shared by the conversion pipeline and the AI steps.
// Images are vips::VImage values in one of the pixel layouts below; every operation here
// returns an image in a known layout. Call ensure_vips() (done by every entry point here)
// before touching vips yourself.

#include <vips/vips8>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/base/error.hpp"

namespace tarnwick::img {

using Image = vips::VImage;

// Starts libvips once per process; safe to call from any thread, any number of times.
void ensure_vips();

// The pixel layouts the core works with (gray "L", gray+alpha "La", RGB, RGBA; 8-bit,
// 16-bit or 32-bit float samples).
enum class PixelLayout { L8, La8, Rgb8, Rgba8, L16, La16, Rgb16, Rgba16, Rgb32F, Rgba32F };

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

// Largest decoded image (bytes of its pixels in the decoded layout) a decoder may produce.
inline constexpr uint64_t kDecodeLimitBytes = 512ull * 1024 * 1024;

// The decoder a file name selects, by its extension compared without regard to case.
enum class Decoder { Jpeg, Png, WebP, Tiff, Gif, Bmp, Ico };
std::optional<Decoder> decoder_for(const std::filesystem::path& path);

struct DecodeOptions {
    // JPEG/WebP shrink-on-load: decode at 1/shrink of the size (1, 2, 4 or 8). Callers
    // pick it so that the decoded image is still at least as large as their target.
    int shrink = 1;
};

// Header of a file: its size as stored, without decoding pixels.
struct Header {
    uint32_t width = 0;
    uint32_t height = 0;
};
Result<Header> read_header(const std::filesystem::path& path);

// Opens the file with the decoder its extension selects (no content sniffing), checks
// the decode limit from the header, and returns a lazy image in a normalised layout.
// Pixels are read when the image is first evaluated (see materialize()).
Result<Image> open_image(const std::filesystem::path& path, const DecodeOptions& options = {});
// Evaluates an image into memory once; decoder failures (truncated data, ...) surface here.
Result<Image> materialize(const Image& image);
// open_image + materialize.
Result<Image> decode_file(const std::filesystem::path& path);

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
// radius ceil(2*sigma) (bounded by the image's reach), weights summing to 1, edge pixels
// repeated, integer samples rounded to nearest. A sigma that is not above 0 returns the
// image unchanged. The one Gaussian of the code base: the AI blurs go through it too.
Image gaussian_blur(const Image& image, double sigma);

// Raw pixel buffers, row by row, channels interleaved.
std::vector<uint8_t> to_rgba8(const Image& image);
std::vector<uint8_t> to_rgb8(const Image& image);
std::vector<float> to_rgb_f32(const Image& image);  // 0..1
Image from_rgba8(const uint8_t* data, uint32_t width, uint32_t height);
Image from_rgb8(const uint8_t* data, uint32_t width, uint32_t height);
Image from_rgb_f32(const float* data, uint32_t width, uint32_t height);  // 0..1
// Any layout: the image's own samples (uint8_t, uint16_t or float) as raw bytes.
std::vector<uint8_t> raw_bytes(const Image& image);
Image from_raw(const void* data, uint32_t width, uint32_t height, PixelLayout layout);

uint32_t width_of(const Image& image);
uint32_t height_of(const Image& image);

// Encoders; each returns the encoded file bytes. They convert a layout they cannot store.
Result<std::vector<uint8_t>> encode_png(const Image& image);     // default level, Sub filter
Result<std::vector<uint8_t>> encode_jpeg(const Image& image, uint8_t quality);  // 0 read as 1
Result<std::vector<uint8_t>> encode_gif(const Image& image);     // at most 256 colours
Result<std::vector<uint8_t>> encode_tiff(const Image& image);
Result<std::vector<uint8_t>> encode_bmp(const Image& image);
Result<std::vector<uint8_t>> encode_ico(const Image& image);     // one PNG entry, edges 1..256
// Lossy WebP through libwebp (default preset, float quality 0..100).
Result<std::vector<uint8_t>> encode_webp(const Image& image, float quality);

// Writes bytes to `target` through a new private file beside it and a rename, so the
// target is either its old self or the whole new content. Errors carry the system text.
Status write_file_atomic(const std::filesystem::path& target, const std::vector<uint8_t>& bytes);

}  // namespace tarnwick::img
