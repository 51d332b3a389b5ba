#pragma once
// The logger's minimum level across runs ("log_config.json" in the per-user folder) and the
// bodies of the log commands of the command channel.

#include <filesystem>
#include <string>
#include <string_view>

#include "logging/app_log.hpp"
#include "tarnwick/base/error.hpp"

namespace tarnwick::desktop {

class CommandTable;

// The per-user folder joined with "log_config.json"; creates the per-user folder first.
// Fails when there is no per-user folder or it cannot be created.
Result<std::filesystem::path> log_config_path();

// The level stored in the file's text: the string member "min_level" holding one of the six
// lower-case names exactly; info for anything else (not JSON, no such member, another
// type, another name).
log::Level parse_log_config(std::string_view text);
// The level stored in "log_config.json"; info when the file is missing or unreadable.
log::Level load_log_config_level();

// The file's text for a level: {"min_level": "<name>"} pretty-printed, no final line feed.
std::string log_config_text(log::Level level);
// Replaces "log_config.json" atomically; other members of the old file are not kept.
Status save_log_config(log::Level level);

// ---- Command bodies ----

// The minimum level's lower-case name.
std::string get_log_level(const Logger& logger);
// Lower-cases the text (full Unicode lower-casing, no trimming) and sets that level; fails
// with "Invalid log level: {}. Valid levels are: trace, debug, info, warn, error, fatal"
// (the text as received) and changes nothing when it names none of the six.
Status set_log_level(Logger& logger, std::string_view level);
// The page's own lines, written to the application log: the message unchanged, no context.
void log_from_page(log::Level level, std::string_view message);

// Registers get_log_level and set_log_level over `logger`, and log_trace ... log_fatal, whose
// lines go to the application log (the logger routed by route_app_log).
void register_log_commands(CommandTable& table, Logger& logger = logger_instance());

}  // namespace tarnwick::desktop
