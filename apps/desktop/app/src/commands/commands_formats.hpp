#pragma once
// Format names and capability queries of the desktop commands: the output-format names
// that batch items and the single-image commands carry, and the answers the page gets
// about what each format can read, write and carry. Everything here reads the core's one
// format table and its capability table; nothing is kept between calls.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/base/error.hpp"
#include "tarnwick/image/formats.hpp"

namespace tarnwick::desktop {

class CommandTable;
void register_format_commands(CommandTable& table);

// "png", "jpg"/"jpeg", "gif", "webp", "tif"/"tiff", "bmp", "ico", compared after
// lower-casing. Error: "Unsupported format: {}" with the name as given.
Result<OutputFormat> parse_output_format(std::string_view name);
// Every name in order, duplicates kept; the first unknown name fails. An empty list gives
// an empty list (the callers decide what that means).
Result<std::vector<OutputFormat>> parse_target_formats(const std::vector<std::string>& names);

// The file-type names of the readable formats, then "tif" and "jpeg" as aliases.
std::vector<std::string> supported_input_formats();
// The file-type names of the writable formats, ICO left out (the page offers icons through
// icon generation, not as a target format).
std::vector<std::string> supported_output_formats();

// The capability record of a format by name. Errors: "Unknown format: {}",
// "No capabilities found for format: {}" (the name as the caller wrote it).
Result<const FormatCapabilities*> capabilities_by_name(std::string_view format);

// The record as the page receives it: a generic JSON object (keys in byte order) whose
// compression figure is the single-precision value widened to double.
Result<std::string> capabilities_to_json(const FormatCapabilities& caps);

// Operation names: check_format_operation knows every form ("set_quality", "read", ...),
// get_format_warning only the bare names of the things a format may lack.
std::optional<FormatOperation> parse_check_operation(std::string_view operation);
std::optional<FormatOperation> parse_warning_operation(std::string_view operation);

Result<std::string> get_format_capabilities(std::string_view format);
// Error "Unknown operation: {}" for a name outside the list (after the format checks).
Result<bool> check_format_operation(std::string_view format, std::string_view operation);
// None when the format can do it, or when the operation name is not one it knows.
Result<std::optional<std::string>> get_format_warning(std::string_view format, std::string_view operation);

}  // namespace tarnwick::desktop
