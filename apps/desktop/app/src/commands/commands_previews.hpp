#pragma once
// Previews for the page: small JPEG data URLs of queued images, the cached WebP thumbnails
// of the thumbnail commands, and the size and clearing of their cache.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick/base/error.hpp"

namespace tarnwick::desktop {

class CommandTable;
void register_preview_commands(CommandTable& table);

// The preview size that fits a `box` x `box` square keeping the aspect ratio (rounded half
// away from zero, at least 1 each); small images grow to touch the square.
std::pair<uint32_t, uint32_t> preview_size(uint32_t width, uint32_t height, uint32_t box);

// "data:image/jpeg;base64,..." of an RGB JPEG (quality 60) that fits `max_size` (100 when
// absent). Errors "Failed to load image: {}", "Failed to encode thumbnail: {}".
Result<std::string> get_thumbnail_data_url(const std::string& path, std::optional<uint32_t> max_size);

// The paths that name a regular file (links followed), in their order; the rest are dropped.
std::vector<std::filesystem::path> existing_image_paths(const std::vector<std::string>& paths);

// Empties the desktop thumbnail cache folder (leaving it in place, empty). Errors "Failed to
// create thumbnail generator: {}", "Failed to clear cache: {}".
Status clear_thumbnail_cache();
// Bytes of the files directly in the desktop thumbnail cache folder (sub-folders and links are
// not counted). Errors "Failed to create thumbnail generator: {}", "Failed to get cache size: {}".
Result<uint64_t> get_thumbnail_cache_size();

}  // namespace tarnwick::desktop
