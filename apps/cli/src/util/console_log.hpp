#pragma once
// The console logger: the process's log records, filtered, as one line each on standard
// error: "[HH:MM:SS.mmm] [LEVEL] [Tarnwick 2026.1.33] message" (UTC time of day).
//
// The filter comes from the environment variable TARNWICK_LOG when it is set (and valid
// UTF-8), else "debug" with --verbose and "info" without. Its syntax: comma-separated
// directives, each a level ("warn"), a target prefix ("tarnwick_core::ai_pipeline") or both
// ("tarnwick_core=debug"); the directive with the longest matching target prefix decides.
// A filter without directives lets only errors through. The filter is the log facility's
// (log::LogFilter), checked before a record is formatted.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/logging/log.hpp"

namespace tarnwick::cli {

inline constexpr const char* kLogFilterVariable = "TARNWICK_LOG";

// One formatted line, line end included.
std::string cli_log_format(log::Level level, std::string_view message,
                           std::chrono::system_clock::time_point now);

// Builds the logger and installs it as the sink of the record channel. Once per process.
void init_console_logger(bool verbose);

}  // namespace tarnwick::cli
