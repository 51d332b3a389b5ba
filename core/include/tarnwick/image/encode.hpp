#pragma once
// Encoders, each returning the encoded file bytes, and the atomic file write.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "tarnwick/base/cancel.hpp"
#include "tarnwick/base/error.hpp"
#include "tarnwick/image/formats.hpp"
#include "tarnwick/image/layout.hpp"

namespace tarnwick::img {

// Encoders; each returns the encoded file bytes. They convert a layout they cannot store.
// Every one stops with the error "Cancelled" soon after `cancel` is raised, the evaluation of
// a lazy image's pixels included; the bytes do not depend on whether a token is given.
Result<std::vector<uint8_t>> encode_png(const Image& image, const CancelToken* cancel = nullptr);  // default level, Sub filter
Result<std::vector<uint8_t>> encode_jpeg(const Image& image, uint8_t quality,
                                         const CancelToken* cancel = nullptr);  // 0 read as 1
// At most 255 colours.
Result<std::vector<uint8_t>> encode_gif(const Image& image, const CancelToken* cancel = nullptr);
Result<std::vector<uint8_t>> encode_tiff(const Image& image, const CancelToken* cancel = nullptr);
Result<std::vector<uint8_t>> encode_bmp(const Image& image, const CancelToken* cancel = nullptr);
// One PNG entry, edges 1..256.
Result<std::vector<uint8_t>> encode_ico(const Image& image, const CancelToken* cancel = nullptr);
// Lossy WebP through libwebp (default preset, float quality 0..100).
Result<std::vector<uint8_t>> encode_webp(const Image& image, float quality, const CancelToken* cancel = nullptr);
Result<std::vector<uint8_t>> encode_webp_lossless(const Image& image, const CancelToken* cancel = nullptr);

// ---------------------------------------------------------------------------------------
// One dispatch from an output format (or a file name's extension) to the encoders above.

struct EncodeOptions {
    uint8_t quality = kDefaultQuality;  // JPEG, and lossy WebP
    bool webp_lossless = false;  // WebP without loss (metadata stripped)
    // Every encoder stops with "Cancelled" once it is raised.
    const CancelToken* cancel = nullptr;
};

// The encoded bytes of `image` in `format`. The image must be in one of the core's layouts
// (see normalize); encoder faults come back as errors.
Result<std::vector<uint8_t>> encode_as(const Image& image, OutputFormat format, const EncodeOptions& options);

// The same after bringing any image (the result of another step) into a core layout.
Result<std::vector<uint8_t>> encode_any(const Image& image, OutputFormat format, const EncodeOptions& options);

// The written format named by the extension of `path` (letter case ignored): "The image format
// could not be determined from the path {}" without one, "The file extension .{} was not
// recognized as an image format" for another.
Result<OutputFormat> output_format_of_path(const std::filesystem::path& path);

// encode_any in the format that the extension of `path` names.
Result<std::vector<uint8_t>> encode_for_path(const Image& image, const std::filesystem::path& path,
                                             const EncodeOptions& options);

// The bytes of `image` in the format a file extension names (lower case, without the dot),
// with each encoder's plain settings: png/apng, jpg/jpeg/jfif (quality 75, alpha dropped),
// webp (lossless), gif, tif/tiff, bmp, ico, tga, pbm/pgm/ppm/pnm/pam, hdr, exr, ff
// (farbfeld), qoi, avif. Another extension: "The file extension .{} was not recognized as an
// image format"; none: "The image format could not be determined from the path". Stops with
// "Cancelled" soon after `cancel` is raised.
Result<std::vector<uint8_t>> encode_for_extension(const Image& image, std::string_view extension,
                                                  const CancelToken* cancel = nullptr);

// Writes bytes to `target` through a new private file beside it and a rename, so the
// target is either its old self or the whole new content. Errors carry the system text.
Status write_file_atomic(const std::filesystem::path& target, const std::vector<uint8_t>& bytes);

}  // namespace tarnwick::img
