/*
 * Makes preview images on disk and reuses them while they are fresh. ThumbnailGenerator::create
 * checks the settings and makes the cache folder; generate derives the cache name, answers from
 * the stored file's header when it can, and otherwise decodes, resizes, encodes and writes. A
 * generator holds nothing but its configuration, so the cache folder is what calls have in common.
 * The blocking functions build a generator for each call and reduce errors to their outermost
 * message.
 */
#include "commands/thumbnails.hpp"

#include <fmt/format.h>

#include <array>
#include <system_error>

#include "tarnwick/base/siphash.hpp"
#include "tarnwick/platform/process.hpp"
#include "tarnwick/convert/thumbnail.hpp"
#include "tarnwick/image/decode.hpp"
#include "tarnwick/image/encode.hpp"
#include "tarnwick/image/geometry.hpp"
#include "tarnwick/platform/paths.hpp"
#include "tarnwick/record/record.hpp"

namespace tarnwick::desktop {
namespace fs = std::filesystem;

void tarnwick_describe(rec::Fields<ThumbnailResult>& f) {
    f.name("ThumbnailResult")
        .required("thumbnail_path", &ThumbnailResult::thumbnail_path)
        .required("original_width", &ThumbnailResult::original_width)
        .required("original_height", &ThumbnailResult::original_height)
        .required("thumb_width", &ThumbnailResult::thumb_width)
        .required("thumb_height", &ThumbnailResult::thumb_height)
        .required("file_size", &ThumbnailResult::file_size);
}

// Hashes the path and the settings separately, so all thumbnails of one path share the first half
// of the name. A change to the bytes fed in here renames every entry, and existing files are then
// no longer found.
std::string thumbnail_cache_key(std::string_view source_path, uint32_t max_width, uint32_t max_height,
                                uint8_t quality) {
    std::string path_bytes = utf8_lossy(source_path);
    // The byte 0xFF never occurs in UTF-8 text, so it marks the end of the path unambiguously.
    path_bytes.push_back(static_cast<char>(0xFF));
    std::array<uint8_t, 9> box{};
    // Shifting the bytes out by hand gives the same order on any machine. A width of 150 (0x96)
    // becomes 96 00 00 00, the height fills the next four places and the quality takes the ninth.
    for (int i = 0; i < 4; ++i) {
        box[i] = static_cast<uint8_t>(max_width >> (8 * i));
        box[4 + i] = static_cast<uint8_t>(max_height >> (8 * i));
    }
    box[8] = quality;
    // The hashes are printed without padding, so their lengths vary and the underscore is what
    // keeps the halves apart.
    return fmt::format("{:x}_{:x}", siphash_1_3(path_bytes), siphash_1_3(std::span<const uint8_t>(box)));
}

namespace {

// The cache name has no extension, so the header reader has to be told the decoder from the
// configured format.
img::Decoder decoder_of(ThumbnailFormat format) {
    switch (format) {
        case ThumbnailFormat::Jpeg: return img::Decoder::Jpeg;
        case ThumbnailFormat::Png: return img::Decoder::Png;
        // WebP leaves the switch for the final return, which also gives a value outside the
        // enumeration a defined answer. The two functions below follow the same pattern.
        case ThumbnailFormat::WebP: break;
    }
    return img::Decoder::WebP;
}

OutputFormat output_format_of(ThumbnailFormat format) {
    switch (format) {
        case ThumbnailFormat::Jpeg: return OutputFormat::Jpeg;
        case ThumbnailFormat::Png: return OutputFormat::Png;
        case ThumbnailFormat::WebP: break;
    }
    return OutputFormat::WebP;
}

std::string_view save_label(ThumbnailFormat format) {
    switch (format) {
        case ThumbnailFormat::Jpeg: return "JPEG";
        case ThumbnailFormat::Png: return "PNG";
        case ThumbnailFormat::WebP: break;
    }
    return "WebP";
}

// The error-code overload does not throw, so a size that cannot be read is reported as 0 and does
// not fail the thumbnail.
uint64_t size_or_zero(const fs::path& p) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    return ec ? 0 : size;
}

// The cached file is fresh when it is not older than its source; unreadable times are stale.
bool is_fresh(const fs::path& cached, const fs::path& source) {
    std::error_code ec;
    if (!fs::exists(cached, ec) || ec) return false;
    const auto cached_time = fs::last_write_time(cached, ec);
    if (ec) return false;
    const auto source_time = fs::last_write_time(source, ec);
    if (ec) return false;
    // Equal times count as fresh, which matters on file systems with coarse time stamps, where a
    // thumbnail made right after its source may carry the same time.
    return cached_time >= source_time;
}

// The JPEG/WebP decode reduction that keeps the decoded image at least twice the thumbnail
// on each side, so the resampler still has real pixels to average.
int shrink_for(uint32_t w, uint32_t h, uint32_t tw, uint32_t th) {
    // Tries the strongest reduction first. For 4000 x 3000 shown at 150 x 112, dividing by 8
    // leaves 500 x 375, which covers the needed 300 x 224, so 8 is returned. For 1000 x 750, 8 and
    // 4 leave too little width (125 and 250) and 2 is chosen. Doubling in 64 bits keeps a large
    // side from wrapping.
    for (int s : {8, 4, 2})
        if (w / s >= 2 * uint64_t(tw) && h / s >= 2 * uint64_t(th)) return s;
    return 1;
}

}  // namespace

// The constructor is private, so each generator starts from settings checked here, and generate
// relies on a non-zero box without testing it again.
Result<ThumbnailGenerator> ThumbnailGenerator::create(ThumbnailGeneratorConfig config) {
    if (config.max_width == 0 || config.max_height == 0) return Error("Thumbnail dimensions must be > 0");
    if (config.quality == 0 || config.quality > 100) return Error("Quality must be between 1 and 100");
    std::error_code ec;
    if (!fs::exists(config.cache_dir, ec)) {
        // This call sets ec afresh, so an error left by the existence test is not the one
        // reported.
        fs::create_directories(config.cache_dir, ec);
        if (ec)
            return Error(ec.message()).context(
                fmt::format("Failed to create cache directory: {}", config.cache_dir.string()));
    }
    return ThumbnailGenerator(std::move(config));
}

Result<ThumbnailResult> ThumbnailGenerator::generate(const fs::path& source) const {
    const std::string source_text = source.string();
    std::error_code ec;
    const auto status = fs::status(source, ec);
    // Any failure to read the status gets this answer, not just a missing file. The status is
    // fetched once and serves both checks.
    if (ec || !fs::exists(status)) return Error(fmt::format("Image file does not exist: {}", source_text));
    if (!fs::is_regular_file(status)) return Error(fmt::format("Path is not a file: {}", source_text));

    const fs::path cached = config_.cache_dir / thumbnail_cache_key(source.native(), config_.max_width,
                                                                    config_.max_height, config_.quality);
    ThumbnailResult result;
    // The reported path is made valid UTF-8 for the result, while `cached` keeps the native bytes
    // for the file access below.
    result.thumbnail_path = utf8_lossy(cached.native());

    if (is_fresh(cached, source)) {
        // A cache hit reads just the two headers and decodes no pixels.
        TRY_ASSIGN(const img::Header original, img::read_header(source));
        TRY_ASSIGN(const img::Header thumb, img::read_header_as(cached, decoder_of(config_.format)));
        result.original_width = original.width;
        result.original_height = original.height;
        result.thumb_width = thumb.width;
        result.thumb_height = thumb.height;
        result.file_size = size_or_zero(cached);
        return result;
    }

    const std::string open_failed = fmt::format("Failed to open image: {}", source_text);
    auto header = img::read_header(source);
    if (!header) return std::move(header).error().context(open_failed);
    // The target size comes from the header because it must be known before decoding, to choose
    // the reduction.
    const FitGeometry fit =
        thumbnail_fit_geometry(header->width, header->height, config_.max_width, config_.max_height);
    // Small thumbnails keep their detail with Lanczos; larger ones are smooth enough with the
    // cheaper linear filter.
    const img::Filter filter = fit.width <= 64 && fit.height <= 64 ? img::Filter::Lanczos3 : img::Filter::Triangle;

    img::DecodeOptions options;
    options.shrink = shrink_for(header->width, header->height, fit.width, fit.height);
    auto opened = img::open_image(source, options);
    if (!opened) return std::move(opened).error().context(open_failed);
    auto decoded = img::materialize(*opened);
    if (!decoded) return std::move(decoded).error().context(open_failed);

    const std::string save_failed = fmt::format("Failed to save {} thumbnail: {}", save_label(config_.format),
                                                cached.string());
    // A placeholder, replaced either by the encoder's result or by the text of a caught exception.
    Result<std::vector<uint8_t>> encoded = Error("not encoded");
    // Exceptions from resizing and encoding become an error value here, so one bad image does not
    // end a batch.
    try {
        const img::Image resized = img::resize_exact(*decoded, fit.width, fit.height, filter);
        img::EncodeOptions encode;
        encode.quality = config_.quality;
        encoded = img::encode_any(resized, output_format_of(config_.format), encode);
    } catch (const std::exception& e) {
        encoded = Error(e.what());
    }
    if (!encoded) return std::move(encoded).error().context(save_failed);
    const std::string_view bytes(reinterpret_cast<const char*>(encoded->data()), encoded->size());
    // is_fresh looks only at existence and times and would accept a half-written file under this
    // name, so the write has to be atomic.
    if (auto written = atomic_write(cached, bytes, ".tmp", Durability::AtomicOnly); !written)
        return std::move(written).error().context(save_failed);

    // Taken from the header, since the decoded image may already be reduced by options.shrink.
    result.original_width = header->width;
    result.original_height = header->height;
    result.thumb_width = fit.width;
    result.thumb_height = fit.height;
    result.file_size = size_or_zero(cached);
    return result;
}

std::vector<Result<ThumbnailResult>> ThumbnailGenerator::generate_batch(const std::vector<fs::path>& sources,
                                                                       const std::function<bool()>& stop) const {
    std::vector<Result<ThumbnailResult>> out;
    out.reserve(sources.size());
    for (const auto& source : sources) {
        // `stop` is asked again before each source, so it has to stay true once it has answered
        // true. A thumbnail already under way is finished. With three sources and a stop after the
        // first, the list holds one result and two "Cancelled" errors.
        if (stop && stop())
            out.emplace_back(Error("Cancelled"));
        else
            out.push_back(generate(source));
    }
    return out;
}

std::optional<fs::path> desktop_thumbnail_cache_dir() {
    auto base = cache_dir();
    if (!base) return std::nullopt;
    return *base / "tarnwick_thumbnails";
}

uint32_t desktop_thumbnail_side(std::optional<uint32_t> requested) {
    // A side out of range is replaced by the default, not clamped to the nearest limit: a request
    // for 0 gives 150.
    return requested && *requested >= 1 && *requested <= kMaxThumbnailSide ? *requested : 150;
}

Result<ThumbnailGeneratorConfig> desktop_thumbnail_config(std::optional<uint32_t> max_width,
                                                          std::optional<uint32_t> max_height) {
    auto folder = desktop_thumbnail_cache_dir();
    if (!folder) return Error("No per-user cache folder: neither XDG_CACHE_HOME nor HOME is set");
    ThumbnailGeneratorConfig config;
    config.cache_dir = std::move(*folder);
    // Each side falls back on its own, so a width of 300 without a height gives a box of 300 x
    // 150.
    config.max_width = desktop_thumbnail_side(max_width);
    config.max_height = desktop_thumbnail_side(max_height);
    config.format = ThumbnailFormat::WebP;
    config.quality = 60;
    return config;
}

namespace {

// Takes the configuration as a Result so that a missing cache folder and a refused setting reach
// the caller under the same prefix.
Result<ThumbnailGenerator> build_generator(const Result<ThumbnailGeneratorConfig>& config) {
    const std::string_view prefix = "Failed to create thumbnail generator: ";
    if (!config) return Error(fmt::format("{}{}", prefix, config.error().message()));
    auto generator = ThumbnailGenerator::create(*config);
    if (!generator) return Error(fmt::format("{}{}", prefix, generator.error().message()));
    return generator;
}

}  // namespace

Result<ThumbnailResult> generate_thumbnail_blocking(const Result<ThumbnailGeneratorConfig>& config,
                                                    const fs::path& source) {
    TRY_ASSIGN(const ThumbnailGenerator generator, build_generator(config));
    auto result = generator.generate(source);
    // The message names the failed step, such as "Failed to open image", and leaves out the deeper
    // causes.
    if (!result) return Error(fmt::format("Failed to generate thumbnail: {}", result.error().message()));
    return result;
}

Result<std::vector<Result<ThumbnailResult>>> generate_thumbnails_batch_blocking(
    const Result<ThumbnailGeneratorConfig>& config, const std::vector<fs::path>& sources,
    const std::function<bool()>& stop) {
    // One generator serves the whole list. Failing to build it fails the call, while a failing
    // source only fills its own entry.
    TRY_ASSIGN(const ThumbnailGenerator generator, build_generator(config));
    std::vector<Result<ThumbnailResult>> results = generator.generate_batch(sources, stop);
    // Only the outermost message of each failure travels.
    for (auto& r : results)
        if (!r) r = Error(r.error().message());
    return results;
}

}  // namespace tarnwick::desktop
