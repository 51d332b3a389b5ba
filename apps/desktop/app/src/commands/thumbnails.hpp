#pragma once
// Cached preview thumbnails of the user's source images for the page.
//
// A thumbnail is fitted into a box (enlarging small sources), encoded and written atomically
// into the cache folder under a name derived from the source path's text and the box and
// quality (two SipHash-1-3 hashes, stable across runs and builds). It is reused while it is
// not older than its source. The desktop program keeps its cache in the per-user cache
// folder, never in the shared temporary folder.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/base/enum_table.hpp"
#include "tarnwick/base/error.hpp"
#include "tarnwick/record/fwd.hpp"

namespace tarnwick::desktop {

enum class ThumbnailFormat { WebP = 0, Jpeg = 1, Png = 2 };
inline constexpr auto kThumbnailFormatTable = make_enum_table<ThumbnailFormat>(
    "ThumbnailFormat",
    {{ThumbnailFormat::WebP, "WebP"}, {ThumbnailFormat::Jpeg, "Jpeg"}, {ThumbnailFormat::Png, "Png"}});
constexpr const auto& tarnwick_enum(ThumbnailFormat) { return kThumbnailFormatTable; }

struct ThumbnailGeneratorConfig {
    std::filesystem::path cache_dir;
    uint32_t max_width = 150;
    uint32_t max_height = 150;
    ThumbnailFormat format = ThumbnailFormat::WebP;
    uint8_t quality = 60;  // 1 to 100
};

struct ThumbnailResult {
    std::string thumbnail_path;  // cache folder joined with the cache name
    uint32_t original_width = 0;
    uint32_t original_height = 0;
    uint32_t thumb_width = 0;
    uint32_t thumb_height = 0;
    uint64_t file_size = 0;  // bytes of the thumbnail file; 0 when unreadable
    bool operator==(const ThumbnailResult&) const = default;
};
void tarnwick_describe(rec::Fields<ThumbnailResult>& f);

// The cache file name: "<h1>_<h2>" in lower-case hexadecimal without leading zeros, where
// h1 is SipHash-1-3 (zero keys) of the path text (UTF-8, ill-formed parts replaced by
// U+FFFD) followed by the byte 0xFF, and h2 of the box width and height (4 bytes each,
// little-endian) and the quality byte. The format is not part of it; the path is not
// normalised, so two spellings of one path are two names.
std::string thumbnail_cache_key(std::string_view source_path, uint32_t max_width, uint32_t max_height,
                                uint8_t quality);

class ThumbnailGenerator {
public:
    // "Thumbnail dimensions must be > 0", "Quality must be between 1 and 100", "Failed to
    // create cache directory: {}". A cache_dir that exists as anything is accepted.
    static Result<ThumbnailGenerator> create(ThumbnailGeneratorConfig config);

    const ThumbnailGeneratorConfig& config() const { return config_; }

    // The thumbnail of one source: the cached file while it is not older than the source,
    // else a new one. Errors: "Image file does not exist: {}", "Path is not a file: {}",
    // "Failed to open image: {}", "Failed to save <format> thumbnail: {}", or a cached
    // file's decoder message.
    Result<ThumbnailResult> generate(const std::filesystem::path& source) const;
    // One result per path, in order; a failure does not stop the others. Once `stop` (when
    // given) answers true, no further item starts: each one left is the error "Cancelled".
    std::vector<Result<ThumbnailResult>> generate_batch(const std::vector<std::filesystem::path>& sources,
                                                        const std::function<bool()>& stop = {}) const;

private:
    explicit ThumbnailGenerator(ThumbnailGeneratorConfig config) : config_(std::move(config)) {}
    ThumbnailGeneratorConfig config_;
};

// The desktop program's cache folder: "tarnwick_thumbnails" in the per-user cache folder;
// none when no cache folder can be determined (neither XDG_CACHE_HOME nor HOME).
std::optional<std::filesystem::path> desktop_thumbnail_cache_dir();
// A requested side when it lies in 1..8192, else 150.
uint32_t desktop_thumbnail_side(std::optional<uint32_t> requested);
// The desktop configuration: that folder, the box from the two requested sides, WebP at 60.
// Fails when there is no per-user cache folder.
Result<ThumbnailGeneratorConfig> desktop_thumbnail_config(std::optional<uint32_t> max_width,
                                                          std::optional<uint32_t> max_height);

// Blocking bodies of the thumbnail commands; every error is its outermost message alone.
// "Failed to create thumbnail generator: {}", "Failed to generate thumbnail: {}".
Result<ThumbnailResult> generate_thumbnail_blocking(const Result<ThumbnailGeneratorConfig>& config,
                                                    const std::filesystem::path& source);
// One entry per path (a result, or that path's error text), or one error for the whole call
// when the generator cannot be built. `stop` as for ThumbnailGenerator::generate_batch (the
// command passes the window's closing, so that a long list does not hold up the close).
Result<std::vector<Result<ThumbnailResult>>> generate_thumbnails_batch_blocking(
    const Result<ThumbnailGeneratorConfig>& config, const std::vector<std::filesystem::path>& sources,
    const std::function<bool()>& stop = {});

}  // namespace tarnwick::desktop
