/*
 * Answers lookups about image formats by scanning kFormatTable, so names, extensions, output
 * formats and capabilities come from the same rows. Output formats without a row there fall back
 * to a second, smaller table that holds just a name and an extension. The capability table is
 * built from the rows on first use and then shared read-only. Checking an operation takes one
 * capability record from it and turns a missing trait into a message for the user.
 */
#include "tarnwick/image/formats.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iterator>

#include "tarnwick/record/record.hpp"

namespace tarnwick {

// A value with no row gets the first row rather than an error, so the name lookups below and
// to_output_format always have a result. Code that must tell an unlisted format apart should use
// find_format_capabilities, which gives null.
const FormatInfo& format_info(ImageFormat f) {
    for (const auto& info : kFormatTable)
        if (info.format == f) return info;
    return kFormatTable[0];
}

std::string_view serialized_name(ImageFormat f) { return format_info(f).serialized; }
std::string_view extension_name(ImageFormat f) { return format_info(f).extension; }
std::string_view display_name(ImageFormat f) { return format_info(f).display; }
std::string_view value_name(ImageFormat f) { return format_info(f).value; }

// Matches the serialized name or the alias, ignoring case in the input only, so the table must
// hold both in lower case. Display names and extensions are not tried. The empty-alias test keeps
// empty text from matching a row that has no alias.
std::optional<ImageFormat> parse_image_format(std::string_view text) {
    std::string lower(text);
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes above 127 would become where char is signed.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& info : kFormatTable)
        if (lower == info.serialized || (!info.alias.empty() && lower == info.alias)) return info.format;
    return std::nullopt;
}

namespace {
// The formats the image layer knows but does not write: their names and extensions.
struct OtherOutput {
    OutputFormat format;
    std::string_view name;
    std::string_view extension;
};
constexpr OtherOutput kOtherOutputs[] = {
    {OutputFormat::Pnm, "Pnm", "pnm"}, {OutputFormat::Tga, "Tga", "tga"},
    {OutputFormat::Dds, "Dds", "dds"}, {OutputFormat::Hdr, "Hdr", "hdr"},
    {OutputFormat::OpenExr, "OpenExr", "exr"}, {OutputFormat::Farbfeld, "Farbfeld", "ff"},
    {OutputFormat::Avif, "Avif", "avif"}, {OutputFormat::Qoi, "Qoi", "qoi"},
    {OutputFormat::Pcx, "Pcx", "pcx"},
};
// Null tells the callers to try kOtherOutputs or to report no key. If two rows shared an output
// format, the earlier one would win.
const FormatInfo* written_info(OutputFormat f) {
    for (const auto& info : kFormatTable)
        if (info.output == f) return &info;
    return nullptr;
}
const OtherOutput* other_output(OutputFormat f) {
    for (const auto& o : kOtherOutputs)
        if (o.format == f) return &o;
    return nullptr;
}
}  // namespace

// The written formats are searched first, so their row wins over an entry in kOtherOutputs. A
// format in neither table yields an empty view.
std::string_view output_format_name(OutputFormat f) {
    if (const FormatInfo* info = written_info(f)) return info->value;
    if (const OtherOutput* o = other_output(f)) return o->name;
    return "";
}

std::string_view output_format_extension(OutputFormat f) {
    if (const FormatInfo* info = written_info(f)) return info->extension;
    if (const OtherOutput* o = other_output(f)) return o->extension;
    return "";
}

// A format listed only in kOtherOutputs has no ImageFormat and so no capability record, hence
// nullopt.
std::optional<ImageFormat> capability_key(OutputFormat f) {
    if (const FormatInfo* info = written_info(f)) return info->format;
    return std::nullopt;
}

OutputFormat to_output_format(ImageFormat f) { return format_info(f).output; }

void tarnwick_describe(rec::Variants<ImageFormat>& v) {
    v.name("ImageFormat");
    // Registers the serialized names only; the aliases that parse_image_format accepts are not
    // added here.
    for (ImageFormat f : kAllImageFormats) v.unit(serialized_name(f), f);
}

void tarnwick_describe(rec::Fields<FormatCapabilities>& f) {
    using C = FormatCapabilities;
    f.name("FormatCapabilities")
        .required("format", &C::format)
        .required("can_read", &C::can_read)
        .required("can_write", &C::can_write)
        .required("supports_transparency", &C::supports_transparency)
        .required("supports_quality", &C::supports_quality)
        .optional("quality_range", &C::quality_range)
        .required("supports_animation", &C::supports_animation)
        .required("supports_exif", &C::supports_exif)
        .required("supports_lossless", &C::supports_lossless)
        .required("supports_lossy", &C::supports_lossy)
        .required("supports_watermark", &C::supports_watermark)
        .required("supports_resize", &C::supports_resize)
        .optional("max_dimensions", &C::max_dimensions)
        .required("typical_compression", &C::typical_compression)
        .required("limitations", &C::limitations);
}

FormatCapabilityTable build_format_capability_table() {
    FormatCapabilityTable t;
    for (const FormatInfo& info : kFormatTable) {
        FormatCapabilities c;
        // Assigns just the FormatTraits base part of the record; format and limitations lie
        // outside it and are filled in separately below.
        static_cast<FormatTraits&>(c) = info.traits;
        c.format = info.format;
        // Unused limitation slots are empty strings and are dropped: slots "a", "", "" give a list
        // of one.
        for (std::string_view l : info.limitations)
            if (!l.empty()) c.limitations.emplace_back(l);
        t[info.format] = std::move(c);
    }
    return t;
}

const FormatCapabilityTable& format_capability_table() {
    // Function-local static: one builder, concurrent first readers wait for it.
    static const FormatCapabilityTable table = build_format_capability_table();
    return table;
}

// The pointer refers into the shared static table, so the caller must not free it.
const FormatCapabilities* find_format_capabilities(ImageFormat f) {
    const auto& t = format_capability_table();
    auto it = t.find(f);
    return it == t.end() ? nullptr : &it->second;
}

namespace {
// Each operation, the trait that allows it, and what the message says after the format's name.
struct OperationCheck {
    FormatOperation op;
    // Pointer to member, so one loop can test a different flag for each operation.
    bool FormatTraits::*allowed;
    // Starts with a space because it is appended directly to the display name.
    std::string_view refusal;
};
constexpr OperationCheck kOperationChecks[] = {
    {FormatOperation::Read, &FormatTraits::can_read, " format cannot be read/decoded"},
    {FormatOperation::Write, &FormatTraits::can_write, " format cannot be written/encoded"},
    {FormatOperation::Transparency, &FormatTraits::supports_transparency,
     " format does not support transparency. Consider using PNG or WebP instead."},
    {FormatOperation::Quality, &FormatTraits::supports_quality,
     " format does not support quality settings. It uses fixed compression."},
    {FormatOperation::Watermark, &FormatTraits::supports_watermark,
     " format does not support watermarking in this version"},
    {FormatOperation::Resize, &FormatTraits::supports_resize, " format does not support resizing"},
    {FormatOperation::Animation, &FormatTraits::supports_animation,
     " format does not support animation. Consider using GIF or APNG."},
    {FormatOperation::Exif, &FormatTraits::supports_exif,
     " format does not support EXIF metadata. Metadata will be stripped."},
};
// Compares counts only, so adding an operation without a row here stops the build.
static_assert(std::size(kOperationChecks) == kFormatOperationTable.entries.size(),
              "every operation has its check");
}  // namespace

// Nullopt means the operation is allowed. With supports_quality false and a display name of "X",
// Quality gives "X format does not support quality settings. It uses fixed compression."
std::optional<std::string> capability_error(const FormatCapabilities& c, FormatOperation op) {
    for (const OperationCheck& check : kOperationChecks)
        if (check.op == op) {
            if (c.*check.allowed) return std::nullopt;
            return std::string(display_name(c.format)).append(check.refusal);
        }
    // Reached only for a value with no row, which counts as allowed.
    return std::nullopt;
}

}  // namespace tarnwick
