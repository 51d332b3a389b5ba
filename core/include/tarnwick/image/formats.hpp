#pragma once
// The seven raster formats, the output format of a conversion and the capability table
// that both programs consult (what each format can read, write, carry and limit).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarnwick/base/enum_table.hpp"
#include "tarnwick/record/fwd.hpp"

namespace tarnwick {

// Key of the capability table. Order matters (it is the declaration order users see).
enum class ImageFormat { Jpeg, Png, WebP, Tiff, Bmp, Gif, Ico };

// The encoding quality when nobody asks for another (every conversion, job and settings
// record starts from it); formats without a quality setting warn only when a different one
// is requested.
inline constexpr uint8_t kDefaultQuality = 80;

// Format of an output file. The first seven values are written; the rest exist because the
// image layer knows them, and the conversion's validation refuses them.
enum class OutputFormat {
    Png, Jpeg, Gif, WebP, Tiff, Bmp, Ico,
    Pnm, Tga, Dds, Hdr, OpenExr, Farbfeld, Avif, Qoi, Pcx
};

// What a format can read, write and carry; its capability record adds the format and its
// limitations. Every format is read, written, watermarked and resized, and none is animated on
// output, so those are defaults that a row only names when it differs.
struct FormatTraits {
    bool can_read = true;
    bool can_write = true;
    bool supports_transparency = false;
    bool supports_quality = false;
    bool supports_animation = false;
    bool supports_exif = false;
    bool supports_lossless = false;
    bool supports_lossy = false;
    bool supports_watermark = true;
    bool supports_resize = true;
    std::optional<std::array<uint8_t, 3>> quality_range = std::nullopt;  // (min, max, recommended)
    std::optional<std::pair<uint32_t, uint32_t>> max_dimensions = std::nullopt;  // (width, height)
    float typical_compression = 1.0f;

    bool operator==(const FormatTraits&) const = default;
};

// The one table of formats: every name, form and capability of each of the seven formats.
struct FormatInfo {
    ImageFormat format;
    OutputFormat output;
    std::string_view serialized;  // "jpeg" (JSON form)
    std::string_view extension;   // "jpg" (written files)
    std::string_view display;     // "JPEG"
    std::string_view value;       // "Jpeg" (the variant's name in messages)
    std::string_view mime;        // "image/jpeg"
    std::string_view alias;       // another accepted name ("jpg", "tif"), or ""
    FormatTraits traits;
    std::array<std::string_view, 5> limitations;  // in the order shown; unused entries empty
};
namespace format_table_detail {
using QualityRange = std::array<uint8_t, 3>;
using Dimensions = std::pair<uint32_t, uint32_t>;
}  // namespace format_table_detail
inline constexpr std::array<FormatInfo, 7> kFormatTable = [] {
    using format_table_detail::Dimensions;
    using format_table_detail::QualityRange;
    return std::array<FormatInfo, 7>{{
        {ImageFormat::Jpeg, OutputFormat::Jpeg, "jpeg", "jpg", "JPEG", "Jpeg", "image/jpeg", "jpg",
         {.supports_quality = true, .supports_exif = true, .supports_lossy = true,
          .quality_range = QualityRange{1, 100, 80}, .max_dimensions = Dimensions{65535, 65535},
          .typical_compression = 0.1f},
         {"No transparency support", "Lossy compression only", "Quality degrades with re-encoding"}},
        {ImageFormat::Png, OutputFormat::Png, "png", "png", "PNG", "Png", "image/png", "",
         {.supports_transparency = true, .supports_exif = true, .supports_lossless = true,
          .typical_compression = 0.5f},
         {"No quality setting (lossless only)", "Larger file sizes than JPEG/WebP",
          "Animation not supported (APNG future)"}},
        {ImageFormat::WebP, OutputFormat::WebP, "webp", "webp", "WebP", "WebP", "image/webp", "",
         {.supports_transparency = true, .supports_quality = true, .supports_exif = true,
          .supports_lossless = true, .supports_lossy = true,
          .quality_range = QualityRange{1, 100, 80}, .max_dimensions = Dimensions{16383, 16383},
          .typical_compression = 0.08f},
         {"Animation not yet supported", "Older browsers may not display"}},
        {ImageFormat::Tiff, OutputFormat::Tiff, "tiff", "tiff", "TIFF", "Tiff", "image/tiff", "tif",
         {.supports_transparency = true, .supports_exif = true, .supports_lossless = true,
          .typical_compression = 0.9f},
         {"Very large file sizes", "Not web-friendly", "Professional/archival use only"}},
        {ImageFormat::Bmp, OutputFormat::Bmp, "bmp", "bmp", "BMP", "Bmp", "image/bmp", "",
         {.supports_lossless = true, .typical_compression = 1.0f},
         {"No compression", "Extremely large files", "No transparency", "No EXIF support",
          "Legacy format - not recommended"}},
        {ImageFormat::Gif, OutputFormat::Gif, "gif", "gif", "GIF", "Gif", "image/gif", "",
         {.supports_transparency = true, .supports_lossless = true,
          .max_dimensions = Dimensions{65535, 65535}, .typical_compression = 0.3f},
         {"256 colors maximum", "Animation write not yet supported (reads animations)",
          "No EXIF support", "Best for simple graphics, not photos"}},
        {ImageFormat::Ico, OutputFormat::Ico, "ico", "ico", "ICO", "Ico", "image/x-icon", "",
         {.supports_transparency = true, .supports_lossless = true,
          .max_dimensions = Dimensions{256, 256}, .typical_compression = 1.0f},
         {"Small dimensions only (max 256x256)", "Windows icon format only",
          "Best for favicons and desktop icons"}},
    }};
}();
const FormatInfo& format_info(ImageFormat f);

inline constexpr std::array<ImageFormat, kFormatTable.size()> kAllImageFormats = [] {
    std::array<ImageFormat, kFormatTable.size()> all{};
    for (std::size_t k = 0; k < all.size(); ++k) all[k] = kFormatTable[k].format;
    return all;
}();

std::string_view serialized_name(ImageFormat f);  // "jpeg", "png", ... (JSON form)
std::string_view extension_name(ImageFormat f);   // "jpg", "png", "webp", "tiff", ...
std::string_view display_name(ImageFormat f);     // "JPEG", "PNG", "WebP", ...
std::string_view value_name(ImageFormat f);       // "Jpeg", "Png", "WebP", ...

// Lower-cases the whole text, then matches exactly ("jpeg"/"jpg", "tiff"/"tif", ...).
// Blanks are not trimmed.
std::optional<ImageFormat> parse_image_format(std::string_view text);

inline constexpr std::array<OutputFormat, 7> kWritableOutputFormats = {
    OutputFormat::Png, OutputFormat::Jpeg, OutputFormat::Gif, OutputFormat::WebP,
    OutputFormat::Tiff, OutputFormat::Bmp, OutputFormat::Ico};

// Name in messages: "Png", "Jpeg", "Gif", "WebP", "Tiff", "Bmp", "Ico", "Pnm", ...
std::string_view output_format_name(OutputFormat f);
// File extension of a written format ("png", "jpg", ...); for the others a lower-case name.
std::string_view output_format_extension(OutputFormat f);
// The capability record a written format uses; nothing for the others.
std::optional<ImageFormat> capability_key(OutputFormat f);
// The output format of a table key (Jpeg -> OutputFormat::Jpeg, ...).
OutputFormat to_output_format(ImageFormat f);

// The capability record of a format, as both programs report it.
struct FormatCapabilities : FormatTraits {
    ImageFormat format = ImageFormat::Png;
    std::vector<std::string> limitations;

    bool operator==(const FormatCapabilities&) const = default;
};

// JSON form, keys in field order, the format by its serialized name; `typical_compression`
// printed as its shortest float text.
void tarnwick_describe(rec::Fields<FormatCapabilities>& f);
void tarnwick_describe(rec::Variants<ImageFormat>& v);

enum class FormatOperation { Read, Write, Transparency, Quality, Watermark, Resize, Animation, Exif };
inline constexpr auto kFormatOperationTable = make_enum_table<FormatOperation>(
    "FormatOperation", {{FormatOperation::Read, "read"},
                        {FormatOperation::Write, "write"},
                        {FormatOperation::Transparency, "transparency"},
                        {FormatOperation::Quality, "quality"},
                        {FormatOperation::Watermark, "watermark"},
                        {FormatOperation::Resize, "resize"},
                        {FormatOperation::Animation, "animation"},
                        {FormatOperation::Exif, "exif"}});
constexpr const auto& tarnwick_enum(FormatOperation) { return kFormatOperationTable; }

using FormatCapabilityTable = std::unordered_map<ImageFormat, FormatCapabilities>;

// Builds a fresh table holding the seven records.
FormatCapabilityTable build_format_capability_table();
// The process-wide table: built once by the first reader (thread-safe), read-only after.
const FormatCapabilityTable& format_capability_table();
// Lookup in the process-wide table; nullptr when the format has no record.
const FormatCapabilities* find_format_capabilities(ImageFormat f);

// Nothing when the format can do `op`, else the user-facing message naming the format.
std::optional<std::string> capability_error(const FormatCapabilities& caps, FormatOperation op);

}  // namespace tarnwick
