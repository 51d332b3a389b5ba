#pragma once
// This run's session log: one text file per run in the "logs" folder of the per-user
// folder, named "Tarnwick_<UTC start time>.log". Its path is published process-wide in the
// environment variable TARNWICK_SESSION_LOG so that every writer of the process (the core's
// AI operations, the programs' loggers) appends to the same file.
//
// The path is kept in a guarded global as well; the environment variable is written only
// under that guard, once, and readers in this process go through session_log_path() rather
// than getenv, so no thread reads the environment while another one changes it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

inline constexpr const char* kSessionLogEnv = "TARNWICK_SESSION_LOG";

// app_data_dir() / "logs"; none when the per-user folder cannot be determined. Neither
// created nor checked.
std::optional<std::filesystem::path> logs_dir();

// This run's session log file, created (with its five-line header) on first use. When a
// session log is already known (published by this process, or TARNWICK_SESSION_LOG holds a
// non-empty UTF-8 value) that path is returned and nothing is created. None when there is
// no per-user folder or the logs folder cannot be created. Concurrent first calls create
// one file.
std::optional<std::filesystem::path> init_session_log();

// Appends "<UTC time> [INFO] <message>\n" to the session log (creating it through
// init_session_log when none is known yet), after emitting the message as an info record
// with target "tarnwick_core::performance". Never fails towards the caller.
void append_session_log(std::string_view message);

// The file half of append_session_log, without the record: for writers that emit their
// own record under another target (the AI processor's "tarnwick_core::ai_pipeline").
void write_session_log_line(std::string_view message);

// The session log known to this process (published here, or inherited through the
// environment variable), without creating anything.
std::optional<std::filesystem::path> session_log_path();

// For a program's logger that creates the run's file itself: makes `path` this process's
// session log and sets TARNWICK_SESSION_LOG to it (when it is valid UTF-8).
void publish_session_log(const std::filesystem::path& path);

// For programs that name and head the run's file themselves: creates `file_name` in `folder`
// (which must exist) exclusively, headed by `header(name actually created)`, so that a run
// never writes into another run's file; when the name is taken, the same name with "_2",
// "_3", ... before its extension. Returns the path created; when none could be made, the
// path of the first name (later appends then try to create it).
std::filesystem::path create_log_file_exclusively(
    const std::filesystem::path& folder, std::string_view file_name,
    const std::function<std::string(const std::string& created_name)>& header);

// Appends `text` to the file at `path`, creating it when missing, in as few writes as the
// system allows (one for a line), so that lines of writers that share the file through
// O_APPEND do not interleave. False when it cannot be opened or written.
bool append_to_log_file(const std::filesystem::path& path, std::string_view text);

// ---- Formats (exposed for the loggers that share the file, and for tests) ----

// "2026-01-05T13:03:22.123Z" (UTC, milliseconds truncated).
std::string format_utc_millis(std::chrono::system_clock::time_point t);
// "Tarnwick_2026-01-05_13-03-22.log" from the UTC clock reading.
std::string session_log_file_name(std::chrono::system_clock::time_point utc_now);
// The five header lines, "Started: " with the local time of `now`.
std::string session_log_header(std::chrono::system_clock::time_point now);
// One appended line, line feed included; the message is written unchanged.
std::string session_log_line(std::chrono::system_clock::time_point t, std::string_view message);

namespace detail {
// Creates the session log for `now` in `folder` (which must exist) exclusively, with its
// header: session_log_file_name(now), or when that is taken the same name with "_2",
// "_3", ... before ".log". Returns its path. No publishing.
std::filesystem::path create_session_log_file(const std::filesystem::path& folder,
                                              std::chrono::system_clock::time_point now);
// Forgets the path this process published (the environment variable is left alone).
void reset_session_log_for_tests();
}  // namespace detail

}  // namespace tarnwick
