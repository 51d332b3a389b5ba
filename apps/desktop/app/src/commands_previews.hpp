#pragma once
// Previews for the page: small JPEG data URLs of queued images, the cached WebP thumbnails
// of the thumbnail commands, and the size and clearing of their cache.

#include <cstdint>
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

}  // namespace tarnwick::desktop
