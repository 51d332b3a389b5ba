#include "tarnwick/image/formats.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace tarnwick {

std::string_view serialized_name(ImageFormat f) {
    switch (f) {
        case ImageFormat::Jpeg: return "jpeg";
        case ImageFormat::Png: return "png";
        case ImageFormat::WebP: return "webp";
        case ImageFormat::Tiff: return "tiff";
        case ImageFormat::Bmp: return "bmp";
        case ImageFormat::Gif: return "gif";
        case ImageFormat::Ico: return "ico";
    }
    return "";
}

std::string_view extension_name(ImageFormat f) {
    return f == ImageFormat::Jpeg ? std::string_view("jpg") : serialized_name(f);
}

std::string_view display_name(ImageFormat f) {
    switch (f) {
        case ImageFormat::Jpeg: return "JPEG";
        case ImageFormat::Png: return "PNG";
        case ImageFormat::WebP: return "WebP";
        case ImageFormat::Tiff: return "TIFF";
        case ImageFormat::Bmp: return "BMP";
        case ImageFormat::Gif: return "GIF";
        case ImageFormat::Ico: return "ICO";
    }
    return "";
}

std::string_view value_name(ImageFormat f) {
    switch (f) {
        case ImageFormat::Jpeg: return "Jpeg";
        case ImageFormat::Png: return "Png";
        case ImageFormat::WebP: return "WebP";
        case ImageFormat::Tiff: return "Tiff";
        case ImageFormat::Bmp: return "Bmp";
        case ImageFormat::Gif: return "Gif";
        case ImageFormat::Ico: return "Ico";
    }
    return "";
}

std::optional<ImageFormat> parse_image_format(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "jpeg" || lower == "jpg") return ImageFormat::Jpeg;
    if (lower == "png") return ImageFormat::Png;
    if (lower == "webp") return ImageFormat::WebP;
    if (lower == "tiff" || lower == "tif") return ImageFormat::Tiff;
    if (lower == "bmp") return ImageFormat::Bmp;
    if (lower == "gif") return ImageFormat::Gif;
    if (lower == "ico") return ImageFormat::Ico;
    return std::nullopt;
}

std::string_view output_format_name(OutputFormat f) {
    switch (f) {
        case OutputFormat::Png: return "Png";
        case OutputFormat::Jpeg: return "Jpeg";
        case OutputFormat::Gif: return "Gif";
        case OutputFormat::WebP: return "WebP";
        case OutputFormat::Tiff: return "Tiff";
        case OutputFormat::Bmp: return "Bmp";
        case OutputFormat::Ico: return "Ico";
        case OutputFormat::Pnm: return "Pnm";
        case OutputFormat::Tga: return "Tga";
        case OutputFormat::Dds: return "Dds";
        case OutputFormat::Hdr: return "Hdr";
        case OutputFormat::OpenExr: return "OpenExr";
        case OutputFormat::Farbfeld: return "Farbfeld";
        case OutputFormat::Avif: return "Avif";
        case OutputFormat::Qoi: return "Qoi";
        case OutputFormat::Pcx: return "Pcx";
    }
    return "";
}

std::string_view output_format_extension(OutputFormat f) {
    switch (f) {
        case OutputFormat::Png: return "png";
        case OutputFormat::Jpeg: return "jpg";
        case OutputFormat::Gif: return "gif";
        case OutputFormat::WebP: return "webp";
        case OutputFormat::Tiff: return "tiff";
        case OutputFormat::Bmp: return "bmp";
        case OutputFormat::Ico: return "ico";
        case OutputFormat::Pnm: return "pnm";
        case OutputFormat::Tga: return "tga";
        case OutputFormat::Dds: return "dds";
        case OutputFormat::Hdr: return "hdr";
        case OutputFormat::OpenExr: return "exr";
        case OutputFormat::Farbfeld: return "ff";
        case OutputFormat::Avif: return "avif";
        case OutputFormat::Qoi: return "qoi";
        case OutputFormat::Pcx: return "pcx";
    }
    return "";
}

std::optional<ImageFormat> capability_key(OutputFormat f) {
    switch (f) {
        case OutputFormat::Png: return ImageFormat::Png;
        case OutputFormat::Jpeg: return ImageFormat::Jpeg;
        case OutputFormat::Gif: return ImageFormat::Gif;
        case OutputFormat::WebP: return ImageFormat::WebP;
        case OutputFormat::Tiff: return ImageFormat::Tiff;
        case OutputFormat::Bmp: return ImageFormat::Bmp;
        case OutputFormat::Ico: return ImageFormat::Ico;
        default: return std::nullopt;
    }
}

OutputFormat to_output_format(ImageFormat f) {
    switch (f) {
        case ImageFormat::Jpeg: return OutputFormat::Jpeg;
        case ImageFormat::Png: return OutputFormat::Png;
        case ImageFormat::WebP: return OutputFormat::WebP;
        case ImageFormat::Tiff: return OutputFormat::Tiff;
        case ImageFormat::Bmp: return OutputFormat::Bmp;
        case ImageFormat::Gif: return OutputFormat::Gif;
        case ImageFormat::Ico: return OutputFormat::Ico;
    }
    return OutputFormat::Png;
}

std::string_view operation_name(FormatOperation op) {
    switch (op) {
        case FormatOperation::Read: return "read";
        case FormatOperation::Write: return "write";
        case FormatOperation::Transparency: return "transparency";
        case FormatOperation::Quality: return "quality";
        case FormatOperation::Watermark: return "watermark";
        case FormatOperation::Resize: return "resize";
        case FormatOperation::Animation: return "animation";
        case FormatOperation::Exif: return "exif";
    }
    return "";
}

nlohmann::ordered_json to_json(const FormatCapabilities& c) {
    nlohmann::ordered_json j;
    j["format"] = std::string(serialized_name(c.format));
    j["can_read"] = c.can_read;
    j["can_write"] = c.can_write;
    j["supports_transparency"] = c.supports_transparency;
    j["supports_quality"] = c.supports_quality;
    if (c.quality_range)
        j["quality_range"] = {(*c.quality_range)[0], (*c.quality_range)[1], (*c.quality_range)[2]};
    else
        j["quality_range"] = nullptr;
    j["supports_animation"] = c.supports_animation;
    j["supports_exif"] = c.supports_exif;
    j["supports_lossless"] = c.supports_lossless;
    j["supports_lossy"] = c.supports_lossy;
    j["supports_watermark"] = c.supports_watermark;
    j["supports_resize"] = c.supports_resize;
    if (c.max_dimensions)
        j["max_dimensions"] = {c.max_dimensions->first, c.max_dimensions->second};
    else
        j["max_dimensions"] = nullptr;
    // The 32-bit value's shortest text read back as a double, so 0.1f prints as 0.1.
    j["typical_compression"] = std::strtod(fmt::format("{}", c.typical_compression).c_str(), nullptr);
    j["limitations"] = c.limitations;
    return j;
}

namespace {

FormatCapabilities record(ImageFormat f, bool transparency, bool quality, bool exif, bool lossless,
                          bool lossy, std::optional<std::array<uint8_t, 3>> range,
                          std::optional<std::pair<uint32_t, uint32_t>> max_dims, float compression,
                          std::vector<std::string> limitations) {
    FormatCapabilities c;
    c.format = f;
    c.can_read = true;
    c.can_write = true;
    c.supports_transparency = transparency;
    c.supports_quality = quality;
    c.quality_range = range;
    c.supports_animation = false;
    c.supports_exif = exif;
    c.supports_lossless = lossless;
    c.supports_lossy = lossy;
    c.supports_watermark = true;
    c.supports_resize = true;
    c.max_dimensions = max_dims;
    c.typical_compression = compression;
    c.limitations = std::move(limitations);
    return c;
}

}  // namespace

FormatCapabilityTable build_format_capability_table() {
    using R = std::array<uint8_t, 3>;
    using D = std::pair<uint32_t, uint32_t>;
    FormatCapabilityTable t;
    t[ImageFormat::Jpeg] = record(ImageFormat::Jpeg, false, true, true, false, true, R{1, 100, 80},
                                  D{65535, 65535}, 0.1f,
                                  {"No transparency support", "Lossy compression only",
                                   "Quality degrades with re-encoding"});
    t[ImageFormat::Png] = record(ImageFormat::Png, true, false, true, true, false, std::nullopt,
                                 std::nullopt, 0.5f,
                                 {"No quality setting (lossless only)",
                                  "Larger file sizes than JPEG/WebP",
                                  "Animation not supported (APNG future)"});
    t[ImageFormat::WebP] = record(ImageFormat::WebP, true, true, true, true, true, R{1, 100, 80},
                                  D{16383, 16383}, 0.08f,
                                  {"Animation not yet supported", "Older browsers may not display"});
    t[ImageFormat::Tiff] = record(ImageFormat::Tiff, true, false, true, true, false, std::nullopt,
                                  std::nullopt, 0.9f,
                                  {"Very large file sizes", "Not web-friendly",
                                   "Professional/archival use only"});
    t[ImageFormat::Bmp] = record(ImageFormat::Bmp, false, false, false, true, false, std::nullopt,
                                 std::nullopt, 1.0f,
                                 {"No compression", "Extremely large files", "No transparency",
                                  "No EXIF support", "Legacy format - not recommended"});
    t[ImageFormat::Gif] = record(ImageFormat::Gif, true, false, false, true, false, std::nullopt,
                                 D{65535, 65535}, 0.3f,
                                 {"256 colors maximum",
                                  "Animation write not yet supported (reads animations)",
                                  "No EXIF support", "Best for simple graphics, not photos"});
    t[ImageFormat::Ico] = record(ImageFormat::Ico, true, false, false, true, false, std::nullopt,
                                 D{256, 256}, 1.0f,
                                 {"Small dimensions only (max 256x256)", "Windows icon format only",
                                  "Best for favicons and desktop icons"});
    return t;
}

const FormatCapabilityTable& format_capability_table() {
    // Function-local static: one builder, concurrent first readers wait for it.
    static const FormatCapabilityTable table = build_format_capability_table();
    return table;
}

const FormatCapabilities* find_format_capabilities(ImageFormat f) {
    const auto& t = format_capability_table();
    auto it = t.find(f);
    return it == t.end() ? nullptr : &it->second;
}

std::optional<std::string> capability_error(const FormatCapabilities& c, FormatOperation op) {
    const auto name = display_name(c.format);
    switch (op) {
        case FormatOperation::Read:
            if (c.can_read) return std::nullopt;
            return fmt::format("{} format cannot be read/decoded", name);
        case FormatOperation::Write:
            if (c.can_write) return std::nullopt;
            return fmt::format("{} format cannot be written/encoded", name);
        case FormatOperation::Transparency:
            if (c.supports_transparency) return std::nullopt;
            return fmt::format(
                "{} format does not support transparency. Consider using PNG or WebP instead.", name);
        case FormatOperation::Quality:
            if (c.supports_quality) return std::nullopt;
            return fmt::format(
                "{} format does not support quality settings. It uses fixed compression.", name);
        case FormatOperation::Watermark:
            if (c.supports_watermark) return std::nullopt;
            return fmt::format("{} format does not support watermarking in this version", name);
        case FormatOperation::Resize:
            if (c.supports_resize) return std::nullopt;
            return fmt::format("{} format does not support resizing", name);
        case FormatOperation::Animation:
            if (c.supports_animation) return std::nullopt;
            return fmt::format("{} format does not support animation. Consider using GIF or APNG.",
                               name);
        case FormatOperation::Exif:
            if (c.supports_exif) return std::nullopt;
            return fmt::format(
                "{} format does not support EXIF metadata. Metadata will be stripped.", name);
    }
    return std::nullopt;
}

}  // namespace tarnwick
