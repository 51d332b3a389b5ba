#pragma once
// Reading the input image and writing result images for the AI and thumbnail subcommands.
// Every write goes through a private file beside the target and a rename, so a failed
// write, or an output that names its own input, never leaves a damaged file behind.

#include <vips/vips8>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "tarnwick/base/error.hpp"

namespace tarnwick::cli {

// Decodes the whole file into memory with the decoder its extension selects, pixels as
// stored (no EXIF orientation applied).
Result<vips::VImage> load_image_file(const std::filesystem::path& path);

// Encodes by the extension of `path` (png, jpg/jpeg, webp, tif/tiff, gif, bmp, ico); an
// extension that names no image format fails before anything is written.
Result<std::vector<std::uint8_t>> encode_for_path(const vips::VImage& image,
                                                  const std::filesystem::path& path);

// The thumbnail encoders.
Result<std::vector<std::uint8_t>> encode_png_bytes(const vips::VImage& image);
Result<std::vector<std::uint8_t>> encode_jpeg_bytes(const vips::VImage& image, std::uint8_t quality);
Result<std::vector<std::uint8_t>> encode_webp_lossless_bytes(const vips::VImage& image);

// Fails, without leaving anything behind, when `target` cannot be written: its extension
// names no image format, or no file can be created in its folder (missing, not a folder,
// not writable). Run before long work so that the work is not thrown away at the end.
Status check_output_writable(const std::filesystem::path& target);

// Writes the bytes to `target` through a new private file beside it and a rename.
Status write_bytes_atomic(const std::filesystem::path& target, const std::vector<std::uint8_t>& bytes);

}  // namespace tarnwick::cli
