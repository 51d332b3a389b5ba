#pragma once
// The desktop program's application logger: one per process (`logger_instance`), plugged into
// the log facade as the route of the application's lines (route_app_log), so that every part
// of the program writes a line with TWK_LOG(level, kAppLog, ...). Every line passes the
// minimum level, goes to the console as a record of the process's log (target
// "tarnwick_desktop"; the window's log plugin prints warnings and errors), is appended to
// this run's session log and, once the window has handed over its event channel
// (`Logger::init`), is sent to the page as "log-entry".
//
// The session log is shared with the core's writers: the logger creates the run's file at
// start-up and publishes its path (TARNWICK_SESSION_LOG), after which every writer of the
// process appends to it. Lines of every writer carry the same UTC stamp
// ("2026-01-05T13:03:22.517Z"), so the file reads in one time line.
//
// Locks: the three cells (minimum level, session file, event channel) each have their own
// mutex, held only for its own step of `log` and never together with another.

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/app_log_target.hpp"
#include "startup.hpp"
#include "tarnwick/logging/log.hpp"
#include "tarnwick/record/fwd.hpp"

namespace tarnwick::desktop {

// Levels are the log facade's (log::Level): lower-case names in JSON, "log_config.json" and
// the log-level commands; upper-case (log::level_name) in session-file lines and in "Log
// level changed to: {}".

// What every logger line's message starts with: "[Tarnwick <version>] ".
const std::string& log_message_prefix();

// Where events go: the event's name and its compact JSON payload. The window shell's
// emit-to-every-window, or a recorder in tests. Must be callable from any thread.
using AppHandle = std::function<void(std::string_view event, std::string payload_json)>;

// Payload of "log-entry".
struct LogEntry {
    std::string timestamp;  // local time of day, "14:03:22.517"
    log::Level level = log::Level::Info;
    std::string message;  // prefix + the caller's message
    std::optional<std::string> context;
};
void tarnwick_describe(rec::Fields<LogEntry>& f);

// The session-file cell of a logger: this run's file once session_log_init has made it.
struct SessionFileCell {
    std::mutex mutex;
    std::optional<std::filesystem::path> path;
};

class Logger {
public:
    // Minimum level from "log_config.json" (info when missing or unreadable); creating the
    // logger creates the per-user folder when it is missing.
    Logger();
    explicit Logger(log::Level min_level);
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Makes sure the run's session file exists (session_log_init on this logger's cell),
    // then sends later lines through `handle` as well, replacing any earlier handle.
    void init(AppHandle handle);
    // Sends later lines through `handle` as well, replacing any earlier handle, without
    // touching the session file (a logger that only reports to its handle).
    void attach(AppHandle handle);
    // Stops sending events (the window is going away). Once this returns, no event is
    // being sent through the old handle.
    void detach();

    // The route's sink: writes one line. Never fails towards the caller: file and event
    // failures are dropped.
    void log(log::Level level, std::string_view message, std::optional<std::string_view> context = std::nullopt);

    // Whether a line of `level` passes the minimum level (the route's check, run before a
    // message is formatted).
    bool enabled(log::Level level) const { return level >= min_level(); }

    log::Level min_level() const;
    // Applies the level at once in every thread, saves it to "log_config.json" (a failed
    // save is dropped: the level then lasts for this run), then logs "Log level changed to:
    // {}" at info.
    void set_min_level(log::Level level);

    SessionFileCell& session_file() { return session_file_; }
    // The session file once known (a copy, read under its lock).
    std::optional<std::filesystem::path> session_file_path();

private:
    mutable std::mutex level_mutex_;
    log::Level min_level_;
    SessionFileCell session_file_;
    std::mutex handle_mutex_;
    AppHandle handle_;
};

// The process's logger, created on first use (thread-safe).
Logger& logger_instance();

// Plugs the application log into the log facade: lines of kAppLog go to `logger` (its
// minimum level decides before they are formatted), lines of kSessionTrace to session_trace.
// Replaces the routes installed before; `logger` must outlive them (unroute_app_log).
void route_app_log(Logger& logger = logger_instance());
// Takes both routes out: the application's lines then reach only the console's sink.
void unroute_app_log();

// Creates this run's session file once per cell: "Tarnwick_<local time
// %Y-%m-%d_%H-%M-%S>.log" in the logs folder (created when missing), exclusively (a run
// started in the same second gets "_2", ...), with its six-line header; publishes the path
// (TARNWICK_SESSION_LOG) and stores it in the cell. Does nothing when the cell already holds
// a path, when there is no per-user folder, or when the logs folder cannot be created.
void session_log_init(SessionFileCell& cell);

// Appends "<stamp> [TRACE] <text>" to the published session log, unfiltered; nothing when
// no session log is known. The sink of kSessionTrace, and the panic hook's writer (which
// must not wait on the facade's locks).
void session_trace(std::string_view text);

// Keeps the three newest session logs (by last-modification time, listing order among
// equals) in the logs folder and deletes the rest; failures are ignored.
void prune_session_logs();
void prune_session_logs_in(const std::filesystem::path& folder, size_t keep = 3);

// A regular file (links followed) whose extension is exactly "log" and whose name starts
// with "Tarnwick_".
bool is_session_log_file(const std::filesystem::directory_entry& entry);

// The window's event channel as an AppHandle (the shell must outlive its use).
AppHandle app_handle_of(Shell& shell);

// What start-up's set-up step and close handler use of the application logger: the hand-over
// of the window (Logger::init) and the session-log pruning.
StartupLogging application_startup_logging(Logger& logger = logger_instance());

// ---- Formats, exposed for tests ----
std::string format_session_file_name(std::chrono::system_clock::time_point now);  // local time
std::string format_session_header(std::chrono::system_clock::time_point now, std::string_view file_name);
std::string format_logger_line(std::chrono::system_clock::time_point now, log::Level level,
                               std::string_view prefixed_message, std::optional<std::string_view> context);
std::string format_entry_time(std::chrono::system_clock::time_point now);  // local "14:03:22.517"

}  // namespace tarnwick::desktop
