// Encoding by output format: the dispatch from a format, or a file name's extension, to
// the encoders.
#include "tarnwick/image/encode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "tarnwick/base/text.hpp"

namespace tarnwick::img {
namespace fs = std::filesystem;

namespace {

// A twin of the helper in encode_extension.cpp; each is local to its file, so a change to one does
// not reach the other.
Error vips_error(const vips::VError& e) {
    std::string text = e.what();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return Error(text);
}

}  // namespace

// Hands the image to the encoder without normalizing it; encode_any is the way in for an image
// that still needs that.
Result<std::vector<uint8_t>> encode_as(const Image& image, OutputFormat format, const EncodeOptions& options) {
    try {
        switch (format) {
            case OutputFormat::Png: return encode_png(image, options.cancel);
            case OutputFormat::Jpeg: return encode_jpeg(image, options.quality, options.cancel);
            case OutputFormat::Gif: return encode_gif(image, options.cancel);
            case OutputFormat::WebP:
                // The lossless flag wins: `quality` is then ignored.
                return options.webp_lossless ? encode_webp_lossless(image, options.cancel)
                                             : encode_webp(image, float(options.quality), options.cancel);
            case OutputFormat::Tiff: return encode_tiff(image, options.cancel);
            case OutputFormat::Bmp: return encode_bmp(image, options.cancel);
            case OutputFormat::Ico: return encode_ico(image, options.cancel);
            default: return Error(fmt::format("No encoder for {}", output_format_name(format)));
        }
    } catch (const vips::VError& e) {
        return vips_error(e);
    }
}

Result<std::vector<uint8_t>> encode_any(const Image& image, OutputFormat format, const EncodeOptions& options) {
    Image normal;
    // normalize() may throw as well and runs outside encode_as, so it needs a catch of its own.
    try {
        normal = normalize(image);
    } catch (const vips::VError& e) {
        return vips_error(e);
    }
    return encode_as(normal, format, options);
}

Result<OutputFormat> output_format_of_path(const fs::path& path) {
    // "photo.JPG" gives ".JPG" and ends as "jpg". A name without an extension, or with nothing
    // after its last dot, is an error.
    std::string ext = path.extension().string();
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    if (ext.empty()) return Error("The image format could not be determined from the path " + display_path(path));
    // The parameter is an unsigned char because std::tolower is undefined for the negative values
    // a plain char can hold.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto format = parse_image_format(ext);
    if (!format) return Error("The file extension ." + ext + " was not recognized as an image format");
    return to_output_format(*format);
}

// The path merely names the format; nothing is written to it. A bad extension returns before any
// pixel work.
Result<std::vector<uint8_t>> encode_for_path(const Image& image, const fs::path& path, const EncodeOptions& options) {
    TRY_ASSIGN(const OutputFormat format, output_format_of_path(path));
    return encode_any(image, format, options);
}

}  // namespace tarnwick::img
