#pragma once
// The console logger: the process's log records, filtered, as one line each on standard
// error: "[HH:MM:SS.mmm] [LEVEL] [Tarnwick 2026.1.33] message" (UTC time of day).
//
// The filter comes from the environment variable TARNWICK_LOG when it is set (and valid
// UTF-8), else "debug" with --verbose and "info" without. Its syntax: comma-separated
// directives, each a level ("warn"), a target prefix ("tarnwick_core::ai_pipeline") or both
// ("tarnwick_core=debug"); the directive with the longest matching target prefix decides.
// A filter without directives lets only errors through.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/logging/log.hpp"

namespace tarnwick::cli {

inline constexpr const char* kLogFilterVariable = "TARNWICK_LOG";

class LogFilter {
public:
    // Unparsable directives are skipped; a warning text for each is added to `warnings`.
    static LogFilter parse(std::string_view text, std::vector<std::string>* warnings = nullptr);

    bool allows(log::Level level, std::string_view target) const;
    // The least severe level that any directive lets through; 0 when none passes.
    int max_level() const;

private:
    struct Directive {
        std::string target;  // empty: every target
        int level;           // 0: off, else a log::Level value
    };
    std::vector<Directive> directives_;  // stable-sorted by target length
};

// One formatted line, line end included.
std::string cli_log_format(log::Level level, std::string_view message,
                           std::chrono::system_clock::time_point now);

// Builds the logger and installs it as the sink of the record channel. Once per process.
void init_console_logger(bool verbose);

}  // namespace tarnwick::cli
