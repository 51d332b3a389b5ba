/*
 * Translates the format and operation names sent by the page into the core's enums and answers
 * questions about what each format supports. A query resolves the format name to its capability
 * record first, then the operation name, and finally asks capability_error whether the record
 * allows it. The two operation queries share one name table but treat unknown names differently:
 * one fails, the other answers that there is no warning. No state is kept here, so calls need no
 * particular order.
 */
#include "commands/commands_formats.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "dispatch.hpp"
#include "tarnwick/base/unicode_text.hpp"

namespace tarnwick::desktop {
namespace {

// One accepted spelling of an operation. Several spellings may lead to the same op.
struct OperationName {
    std::string_view name;
    FormatOperation op;
    bool warning_name;  // also known to get_format_warning
};

// Names must be written in lower case, because the search lower-cases the input but not the
// entries. "read" and "write" have no warning form, so a warning query for them finds nothing.
constexpr OperationName kOperationNames[] = {
    {"read", FormatOperation::Read, false},
    {"write", FormatOperation::Write, false},
    {"transparency", FormatOperation::Transparency, true},
    {"set_transparency", FormatOperation::Transparency, false},
    {"quality", FormatOperation::Quality, true},
    {"set_quality", FormatOperation::Quality, false},
    {"watermark", FormatOperation::Watermark, true},
    {"apply_watermark", FormatOperation::Watermark, false},
    {"resize", FormatOperation::Resize, true},
    {"animation", FormatOperation::Animation, true},
    {"preserve_animation", FormatOperation::Animation, false},
    {"exif", FormatOperation::Exif, true},
    {"preserve_exif", FormatOperation::Exif, false},
};

// With warning_only set, an entry without warning_name is passed over as if it were absent:
// "Set_Quality" gives Quality for a check, but nothing for a warning, where "quality" is the
// accepted form.
std::optional<FormatOperation> parse_operation(std::string_view operation, bool warning_only) {
    const std::string lower = to_lower_unicode(operation);
    for (const auto& entry : kOperationNames)
        if (entry.name == lower && (!warning_only || entry.warning_name)) return entry.op;
    return std::nullopt;
}

}  // namespace

Result<OutputFormat> parse_output_format(std::string_view name) {
    // The output names are exactly the capability table's names and aliases.
    if (auto format = parse_image_format(name)) return to_output_format(*format);
    return Error(fmt::format("Unsupported format: {}", name));
}

// All or nothing: an unknown name discards the formats parsed so far. On success, position i of
// the result belongs to position i of the input.
Result<std::vector<OutputFormat>> parse_target_formats(const std::vector<std::string>& names) {
    std::vector<OutputFormat> formats;
    formats.reserve(names.size());
    for (const auto& name : names) {
        auto format = parse_output_format(name);
        if (!format.ok()) return std::move(format).error();
        formats.push_back(*format);
    }
    return formats;
}

std::vector<std::string> supported_input_formats() {
    std::vector<std::string> names;
    for (ImageFormat f : kAllImageFormats) {
        // A format without a capability record yields null and is left out, not reported as an
        // error.
        const FormatCapabilities* caps = find_format_capabilities(f);
        if (caps && caps->can_read) names.emplace_back(extension_name(f));
    }
    // An alias is offered only when its main name made it into the list, so an unreadable TIFF
    // brings no "tif" either. Both aliases come after all main names.
    auto has = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) != names.end(); };
    const bool tiff = has("tiff"), jpg = has("jpg");
    if (tiff) names.emplace_back("tif");
    if (jpg) names.emplace_back("jpeg");
    return names;
}

std::vector<std::string> supported_output_formats() {
    std::vector<std::string> names;
    for (ImageFormat f : kAllImageFormats) {
        if (f == ImageFormat::Ico) continue;
        const FormatCapabilities* caps = find_format_capabilities(f);
        if (caps && caps->can_write) names.emplace_back(extension_name(f));
    }
    return names;
}

// On success the pointer is never null, which lets callers dereference it directly. They read the
// record and do not free it.
Result<const FormatCapabilities*> capabilities_by_name(std::string_view format) {
    auto parsed = parse_image_format(format);
    if (!parsed) return Error(fmt::format("Unknown format: {}", format));
    const FormatCapabilities* caps = find_format_capabilities(*parsed);
    if (!caps) return Error(fmt::format("No capabilities found for format: {}", format));
    return caps;
}

// Optional limits are written as null instead of being dropped, so the object has the same keys
// for every format.
Result<std::string> capabilities_to_json(const FormatCapabilities& caps) {
    // A generic object: nlohmann's std::map orders the keys by their bytes, which is what
    // the page has always received.
    nlohmann::json j = nlohmann::json::object();
    j["format"] = std::string(serialized_name(caps.format));
    j["can_read"] = caps.can_read;
    j["can_write"] = caps.can_write;
    j["supports_transparency"] = caps.supports_transparency;
    j["supports_quality"] = caps.supports_quality;
    // The three numbers become a JSON array. nlohmann would turn a braced list into an object only
    // if every element were itself a pair starting with a string.
    if (caps.quality_range)
        j["quality_range"] = {(*caps.quality_range)[0], (*caps.quality_range)[1], (*caps.quality_range)[2]};
    else
        j["quality_range"] = nullptr;
    j["supports_animation"] = caps.supports_animation;
    j["supports_exif"] = caps.supports_exif;
    j["supports_lossless"] = caps.supports_lossless;
    j["supports_lossy"] = caps.supports_lossy;
    j["supports_watermark"] = caps.supports_watermark;
    j["supports_resize"] = caps.supports_resize;
    if (caps.max_dimensions)
        j["max_dimensions"] = {caps.max_dimensions->first, caps.max_dimensions->second};
    else
        j["max_dimensions"] = nullptr;
    // Widening keeps the exact float value, so a stored 0.1f is printed as 0.10000000149011612 and
    // not as 0.1.
    j["typical_compression"] = static_cast<double>(caps.typical_compression);
    j["limitations"] = caps.limitations;
    // dump throws when a string is not valid UTF-8; catching it here turns that into an ordinary
    // error result.
    try {
        return j.dump();
    } catch (const nlohmann::json::exception& e) {
        return Error(fmt::format("Failed to serialize capabilities: {}", e.what()));
    }
}

std::optional<FormatOperation> parse_check_operation(std::string_view operation) {
    return parse_operation(operation, false);
}

std::optional<FormatOperation> parse_warning_operation(std::string_view operation) {
    return parse_operation(operation, true);
}

Result<std::string> get_format_capabilities(std::string_view format) {
    auto caps = capabilities_by_name(format);
    if (!caps.ok()) return std::move(caps).error();
    // The first star opens the Result, the second follows the pointer to the record.
    return capabilities_to_json(**caps);
}

// The format is resolved before the operation, so when both names are unknown the error speaks of
// the format. A known operation that the format lacks is a successful answer of false, not an
// error.
Result<bool> check_format_operation(std::string_view format, std::string_view operation) {
    auto caps = capabilities_by_name(format);
    if (!caps.ok()) return std::move(caps).error();
    auto op = parse_check_operation(operation);
    if (!op) return Error(fmt::format("Unknown operation: {}", operation));
    return !capability_error(**caps, *op).has_value();
}

// Three outcomes: an error for an unknown format, an empty optional when there is nothing to warn
// about, or the text from capability_error. That is the same test check_format_operation uses, so
// for a name both accept, a warning appears exactly when the check says false.
Result<std::optional<std::string>> get_format_warning(std::string_view format, std::string_view operation) {
    auto caps = capabilities_by_name(format);
    if (!caps.ok()) return std::move(caps).error();
    auto op = parse_warning_operation(operation);
    // Spelled out as an empty optional, so that the Result holds a success without a warning.
    if (!op) return std::optional<std::string>{};
    return capability_error(**caps, *op);
}

namespace {

struct FormatArgs {
    std::string format;
};
void tarnwick_describe(rec::Fields<FormatArgs>& f) { f.name("FormatArgs").required("format", &FormatArgs::format); }

// Shared by check_format_operation and get_format_warning, which take the same two names.
struct FormatOperationArgs {
    std::string format;
    std::string operation;
};
void tarnwick_describe(rec::Fields<FormatOperationArgs>& f) {
    f.name("FormatOperationArgs")
        .required("format", &FormatOperationArgs::format)
        .required("operation", &FormatOperationArgs::operation);
}

}  // namespace

void register_format_commands(CommandTable& table) {
    table.add("get_supported_input_formats", CommandKind::Sync,
              [](CommandContext&) -> Result<std::vector<std::string>> { return supported_input_formats(); });
    table.add("get_supported_output_formats", CommandKind::Sync,
              [](CommandContext&) -> Result<std::vector<std::string>> { return supported_output_formats(); });
    // The text is already serialized JSON, so it is handed on as JsonText and not as a plain
    // string.
    table.add("get_format_capabilities", CommandKind::Sync, [](CommandContext&, FormatArgs a) -> Result<JsonText> {
        TRY_ASSIGN(std::string text, get_format_capabilities(a.format));
        return JsonText{std::move(text)};
    });
    table.add("check_format_operation", CommandKind::Sync, [](CommandContext&, FormatOperationArgs a) {
        return check_format_operation(a.format, a.operation);
    });
    table.add("get_format_warning", CommandKind::Sync, [](CommandContext&, FormatOperationArgs a) {
        return get_format_warning(a.format, a.operation);
    });
}

}  // namespace tarnwick::desktop
