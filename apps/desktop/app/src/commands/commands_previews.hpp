#pragma once
// Previews for the page: small JPEG data URLs of queued images, the cached WebP thumbnails
// of the thumbnail commands, and the size and clearing of their cache.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/base/error.hpp"

namespace tarnwick::desktop {

class CommandTable;
void register_preview_commands(CommandTable& table);

// "data:image/jpeg;base64,..." of an RGB JPEG (quality 60) that fits a `max_size` square
// (100 when absent), keeping the aspect ratio (img::fit_size); small images grow to touch
// the square. Errors "Failed to load image: {}", "Failed to encode thumbnail: {}" (also for
// a preview too large to make).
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
