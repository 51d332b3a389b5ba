#include "commands/commands_previews.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <system_error>

#include "dispatch.hpp"
#include "commands/thumbnails.hpp"
#include "tarnwick/platform/files.hpp"
#include "tarnwick/image/exif_handler.hpp"
#include "tarnwick/image/image_ops.hpp"

namespace tarnwick::desktop {

namespace {

// A preview has no alpha channel: transparent parts are laid over light and mid grey
// squares, as image editors show them, so that they neither vanish into black nor show
// colours the file only stores.
img::Image over_checkerboard(const img::Image& image) {
    constexpr uint32_t kSquare = 8;
    const uint32_t w = img::width_of(image), h = img::height_of(image);
    const std::vector<uint8_t> rgba = img::to_rgba8(image);
    std::vector<uint8_t> rgb(std::size_t(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            const std::size_t i = std::size_t(y) * w + x;
            const uint32_t back = ((x / kSquare + y / kSquare) % 2 == 0) ? 255 : 204;
            const uint32_t a = rgba[i * 4 + 3];
            for (int c = 0; c < 3; ++c)
                rgb[i * 3 + c] = static_cast<uint8_t>((rgba[i * 4 + c] * a + back * (255 - a) + 127) / 255);
        }
    }
    return img::from_rgb8(rgb.data(), w, h);
}

// A decode at a reduced size for a preview in a `box` square, and the size the whole image
// fits the box at.
struct ReducedDecode {
    int shrink = 1;
    uint32_t width = 0, height = 0;
};

// The largest shrink-on-load factor whose decode is still at least twice the preview on each
// side, so that the final resample averages enough pixels to stay sharp and free of aliasing.
// None (a full decode) for a format that cannot decode smaller, an image too small to gain,
// or a header that cannot be read: the decode then reports what is wrong with the file.
std::optional<ReducedDecode> reduced_decode(const img::Source& source, uint32_t box) {
    if (source.decoder() != img::Decoder::Jpeg && source.decoder() != img::Decoder::WebP) return std::nullopt;
    std::optional<img::Header> header = img::plain_jpeg_header(source);
    if (!header) {
        auto read = img::read_header(source);
        if (!read.ok()) return std::nullopt;
        header = *read;
    }
    const auto [w, h] = img::fit_size(header->width, header->height, box, box);
    const double room = std::min(double(header->width) / w, double(header->height) / h);
    for (int s : {8, 4, 2})
        if (room >= 2.0 * s) return ReducedDecode{s, w, h};
    return std::nullopt;
}

}  // namespace

Result<std::string> get_thumbnail_data_url(const std::string& path, std::optional<uint32_t> max_size) {
    const uint32_t box = max_size.value_or(100);
    auto source = img::Source::open(path);
    if (!source.ok()) return Error(fmt::format("Failed to load image: {}", source.error().full()));
    // A photo is decoded at a fraction of its size where the format allows: the preview needs
    // a few thousand pixels, not the file's millions.
    const std::optional<ReducedDecode> reduced = reduced_decode(*source, box);
    auto decoded = img::decode_whole(*source, img::DecodeOptions{reduced ? reduced->shrink : 1});
    if (!decoded.ok()) return Error(fmt::format("Failed to load image: {}", decoded.error().full()));
    // A photo stored sideways is shown upright, as every conversion writes it.
    const auto orientation = read_exif_orientation(path);
    Result<std::vector<uint8_t>> jpeg = Error("");
    try {
        // The fast resampler: area averaging when shrinking, linear blending when enlarging. A
        // reduced decode is resampled to the size the whole image would fit to, so that the
        // preview's size does not depend on how the decoder rounded.
        img::Image small = reduced ? img::resize_exact(*decoded, reduced->width, reduced->height, img::Filter::Triangle)
                                   : img::resize_fit(*decoded, box, box, img::Filter::Triangle);
        if (orientation.ok() && orientation->has_value()) small = apply_orientation(small, **orientation);
        small = img::has_alpha(img::layout_of(small)) ? over_checkerboard(small)
                                                       : img::convert_layout(small, img::PixelLayout::Rgb8);
        jpeg = img::encode_jpeg(small, 60);
    } catch (const std::exception& e) {
        jpeg = Error(e.what());
    }
    if (!jpeg.ok()) return Error(fmt::format("Failed to encode thumbnail: {}", jpeg.error().full()));
    gchar* b64 = g_base64_encode(jpeg->data(), jpeg->size());
    std::string url = std::string("data:image/jpeg;base64,") + b64;
    g_free(b64);
    return url;
}

std::vector<std::filesystem::path> existing_image_paths(const std::vector<std::string>& paths) {
    std::vector<std::filesystem::path> out;
    for (const auto& p : paths) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(p, ec) && !ec) out.emplace_back(p);
    }
    return out;
}

namespace {

// The desktop cache folder, made when missing, as the generator that fills it would make it.
Result<std::filesystem::path> ready_cache_folder() {
    auto config = desktop_thumbnail_config(std::nullopt, std::nullopt);
    if (!config) return Error(fmt::format("Failed to create thumbnail generator: {}", config.error().message()));
    auto generator = ThumbnailGenerator::create(*config);
    if (!generator) return Error(fmt::format("Failed to create thumbnail generator: {}", generator.error().message()));
    return generator->config().cache_dir;
}

// The blocking part of a thumbnail command; anything it throws is the task's failure.
template <class T>
Result<T> run_thumbnail_task(std::string_view failure, const std::function<Result<T>()>& work) {
    try {
        return work();
    } catch (const std::exception& e) {
        return Error(fmt::format(fmt::runtime(failure), e.what()));
    }
}

Result<ThumbnailResult> generate_thumbnail_command(const std::string& image_path, std::optional<uint32_t> max_width,
                                                   std::optional<uint32_t> max_height) {
    std::error_code ec;
    const auto status = std::filesystem::status(image_path, ec);
    if (ec || !std::filesystem::exists(status)) return Error(fmt::format("Image file does not exist: {}", image_path));
    if (!std::filesystem::is_regular_file(status)) return Error(fmt::format("Path is not a file: {}", image_path));
    const auto config = desktop_thumbnail_config(max_width, max_height);
    return run_thumbnail_task<ThumbnailResult>(
        "Thumbnail task failed: {}", [&] { return generate_thumbnail_blocking(config, image_path); });
}

Result<std::vector<Result<ThumbnailResult>>> generate_thumbnails_batch_command(
    const CommandContext& ctx, const std::vector<std::string>& image_paths, std::optional<uint32_t> max_width,
    std::optional<uint32_t> max_height) {
    const auto sources = existing_image_paths(image_paths);
    if (sources.empty()) return Error("No valid image paths provided");
    const auto config = desktop_thumbnail_config(max_width, max_height);
    return run_thumbnail_task<std::vector<Result<ThumbnailResult>>>(
        "Thumbnail batch task failed: {}", [&] { return generate_thumbnails_batch_blocking(config, sources, [&ctx] { return ctx.closing(); }); });
}

}  // namespace

Status clear_thumbnail_cache() {
    TRY_ASSIGN(const std::filesystem::path folder, ready_cache_folder());
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(folder, ec)) || ec) return {};
    // A link in the folder's place is removed as a link: nothing outside the cache is touched.
    std::filesystem::remove_all(folder, ec);
    if (ec) return Error(fmt::format("Failed to clear cache: Failed to clear cache: {}", folder.string()));
    std::filesystem::create_directories(folder, ec);
    if (ec) return Error(fmt::format("Failed to clear cache: Failed to recreate cache directory: {}", folder.string()));
    return {};
}

Result<uint64_t> get_thumbnail_cache_size() {
    TRY_ASSIGN(const std::filesystem::path folder, ready_cache_folder());
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec) || ec) return uint64_t{0};
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return Error(fmt::format("Failed to get cache size: {}", ec.message()));
    uint64_t total = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code entry_ec;
        const auto kind = it->symlink_status(entry_ec);
        if (entry_ec || std::filesystem::is_directory(kind) || std::filesystem::is_symlink(kind)) continue;
        const auto size = it->file_size(entry_ec);
        if (!entry_ec) total += size;
    }
    return total;
}

namespace {

struct ThumbnailArgs {
    std::string image_path;
    std::optional<uint32_t> max_width, max_height;
};
void tarnwick_describe(rec::Fields<ThumbnailArgs>& f) {
    f.name("ThumbnailArgs")
        .required("imagePath", &ThumbnailArgs::image_path)
        .optional("maxWidth", &ThumbnailArgs::max_width)
        .optional("maxHeight", &ThumbnailArgs::max_height);
}

struct ThumbnailsArgs {
    std::vector<std::string> image_paths;
    std::optional<uint32_t> max_width, max_height;
};
void tarnwick_describe(rec::Fields<ThumbnailsArgs>& f) {
    f.name("ThumbnailsArgs")
        .required("imagePaths", &ThumbnailsArgs::image_paths)
        .optional("maxWidth", &ThumbnailsArgs::max_width)
        .optional("maxHeight", &ThumbnailsArgs::max_height);
}

struct DataUrlArgs {
    std::string path;
    std::optional<uint32_t> max_size;
};
void tarnwick_describe(rec::Fields<DataUrlArgs>& f) {
    f.name("DataUrlArgs").required("path", &DataUrlArgs::path).optional("maxSize", &DataUrlArgs::max_size);
}

}  // namespace

void register_preview_commands(CommandTable& table) {
    // Generation decodes and encodes: it runs on the worker pool, never on the window's thread.
    table.add("generate_thumbnail", CommandKind::Async, [](CommandContext&, ThumbnailArgs a) {
        return generate_thumbnail_command(a.image_path, a.max_width, a.max_height);
    });
    table.add("generate_thumbnails_batch", CommandKind::Long, [](CommandContext& ctx, ThumbnailsArgs a) {
        return generate_thumbnails_batch_command(ctx, a.image_paths, a.max_width, a.max_height);
    });
    table.add("clear_thumbnail_cache", CommandKind::Sync,
              [](CommandContext&) { return clear_thumbnail_cache(); });
    table.add("get_thumbnail_cache_size", CommandKind::Sync,
              [](CommandContext&) { return get_thumbnail_cache_size(); });
    table.add("get_thumbnail_data_url", CommandKind::Sync, [](CommandContext&, DataUrlArgs a) {
        return get_thumbnail_data_url(a.path, a.max_size);
    });
}

}  // namespace tarnwick::desktop
