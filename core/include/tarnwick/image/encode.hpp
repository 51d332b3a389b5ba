#pragma once
// Encoders, each returning the encoded file bytes, and the atomic file write.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "tarnwick/base/error.hpp"
#include "tarnwick/image/layout.hpp"

namespace tarnwick::img {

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
