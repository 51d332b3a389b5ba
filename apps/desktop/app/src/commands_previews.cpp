/*
 * Turns an image file into a small JPEG data URL entirely in memory: decode, fit to a square,
 * resize, encode, then Base64. Nothing is cached, so each call repeats the work, and as a Sync
 * command it occupies the dispatcher's single serial worker meanwhile.
 */
#include "commands_previews.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "dispatch.hpp"
#include "tarnwick/platform/files.hpp"
#include "tarnwick/image/image_ops.hpp"

namespace tarnwick::desktop {

std::pair<uint32_t, uint32_t> preview_size(uint32_t width, uint32_t height, uint32_t box) {
    // The smaller ratio wins so that both sides fit: 4000 x 3000 in a box of 100 gives 0.025 and
    // so 100 x 75.
    const double ratio = std::min(double(box) / double(width), double(box) / double(height));
    auto side = [&](uint32_t v) {
        const double s = std::round(double(v) * ratio);  // halves away from zero
        // A very thin image could round to 0, as 4 x 1000 in a box of 100 does (0.4), so it is
        // raised to 1. The upper bound keeps the conversion to 32 bits in range.
        return static_cast<uint32_t>(std::clamp(s, 1.0, 4294967295.0));
    };
    return {side(width), side(height)};
}

Result<std::string> get_thumbnail_data_url(const std::string& path, std::optional<uint32_t> max_size) {
    auto decoded = img::decode_file(path);
    if (!decoded.ok()) return Error(fmt::format("Failed to load image: {}", decoded.error().full()));
    const uint32_t box = max_size.value_or(100);
    const auto [w, h] = preview_size(img::width_of(*decoded), img::height_of(*decoded), box);
    Result<std::vector<uint8_t>> jpeg = Error("");
    try {
        // The fast resampler: area averaging when shrinking, linear blending when enlarging.
        const img::Image small = img::resize_exact(*decoded, w, h, img::Filter::Triangle);
        // JPEG has no alpha channel, so the pixels are brought to plain RGB first.
        jpeg = img::encode_jpeg(img::convert_layout(small, img::PixelLayout::Rgb8), 60);
    } catch (const std::exception& e) {
        jpeg = Error(e.what());
    }
    if (!jpeg.ok()) return Error(fmt::format("Failed to encode thumbnail: {}", jpeg.error().full()));
    gchar* b64 = g_base64_encode(jpeg->data(), jpeg->size());
    std::string url = std::string("data:image/jpeg;base64,") + b64;
    // GLib allocates the Base64 text and the caller must free it; the URL holds its own copy by
    // now.
    g_free(b64);
    return url;
}

void register_preview_commands(CommandTable& table) {
    // A call without "maxSize" arrives as an empty optional, and the function above supplies the
    // default.
    table.add("get_thumbnail_data_url", CommandKind::Sync,
              args(required<std::string>("path"), optional<uint32_t>("maxSize")),
              [](CommandContext&, std::string path, std::optional<uint32_t> max_size) {
                  return get_thumbnail_data_url(path, max_size);
              });
}

}  // namespace tarnwick::desktop
