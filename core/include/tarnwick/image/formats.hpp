#pragma once
// The seven raster formats, the output format of a conversion and the capability table
// that both programs consult (what each format can read, write, carry and limit).

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarnwick {

// Key of the capability table. Order matters (it is the declaration order users see).
enum class ImageFormat { Jpeg, Png, WebP, Tiff, Bmp, Gif, Ico };

inline constexpr std::array<ImageFormat, 7> kAllImageFormats = {
    ImageFormat::Jpeg, ImageFormat::Png, ImageFormat::WebP, ImageFormat::Tiff,
    ImageFormat::Bmp,  ImageFormat::Gif, ImageFormat::Ico};

std::string_view serialized_name(ImageFormat f);  // "jpeg", "png", ... (JSON form)
std::string_view extension_name(ImageFormat f);   // "jpg", "png", "webp", "tiff", ...
std::string_view display_name(ImageFormat f);     // "JPEG", "PNG", "WebP", ...
std::string_view value_name(ImageFormat f);       // "Jpeg", "Png", "WebP", ...

// Lower-cases the whole text, then matches exactly ("jpeg"/"jpg", "tiff"/"tif", ...).
// Blanks are not trimmed.
std::optional<ImageFormat> parse_image_format(std::string_view text);

// Format of an output file. The first seven values are written; the rest exist because the
// image layer knows them, and the conversion's validation refuses them.
enum class OutputFormat {
    Png, Jpeg, Gif, WebP, Tiff, Bmp, Ico,
    Pnm, Tga, Dds, Hdr, OpenExr, Farbfeld, Avif, Qoi, Pcx
};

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

struct FormatCapabilities {
    ImageFormat format = ImageFormat::Png;
    bool can_read = false;
    bool can_write = false;
    bool supports_transparency = false;
    bool supports_quality = false;
    std::optional<std::array<uint8_t, 3>> quality_range;  // (min, max, recommended)
    bool supports_animation = false;
    bool supports_exif = false;
    bool supports_lossless = false;
    bool supports_lossy = false;
    bool supports_watermark = false;
    bool supports_resize = false;
    std::optional<std::pair<uint32_t, uint32_t>> max_dimensions;  // (width, height)
    float typical_compression = 1.0f;
    std::vector<std::string> limitations;

    bool operator==(const FormatCapabilities&) const = default;
};

// JSON form, keys in field order; `typical_compression` printed as its shortest float text.
nlohmann::ordered_json to_json(const FormatCapabilities& caps);

enum class FormatOperation { Read, Write, Transparency, Quality, Watermark, Resize, Animation, Exif };

inline constexpr std::array<FormatOperation, 8> kAllFormatOperations = {
    FormatOperation::Read,      FormatOperation::Write,  FormatOperation::Transparency,
    FormatOperation::Quality,   FormatOperation::Watermark, FormatOperation::Resize,
    FormatOperation::Animation, FormatOperation::Exif};

std::string_view operation_name(FormatOperation op);  // "read", "write", "transparency", ...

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
