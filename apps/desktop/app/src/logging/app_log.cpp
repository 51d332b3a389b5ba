/*
 * Takes an application line from the log facade to its three outputs and looks after the file that
 * holds one run's lines. route_app_log connects the facade to a Logger, whose log() checks the
 * level, builds the prefixed text once, then serves the console, the session file and the page in
 * that order. session_log_init has to run before anything reaches the file: Logger lines find it
 * through the cell, while session_trace finds it through the published path. Console output and
 * page events do not depend on that file.
 */
#include "logging/app_log.hpp"

#include <algorithm>
#include <ctime>
#include <system_error>

#include "logging/log_config.hpp"
#include "shell.hpp"
#include "tarnwick/base/version.hpp"
#include "tarnwick/logging/log.hpp"
#include "tarnwick/logging/session_log.hpp"
#include "tarnwick/record/record.hpp"

namespace tarnwick::desktop {
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// Flooring, where a plain conversion could truncate, keeps times before 1970 in step with
// millis_of: -500 ms becomes second -1 plus 500 ms. localtime_r fills the caller's struct, so
// threads that log at once share no static buffer.
struct tm local_tm(Clock::time_point t) {
    const std::time_t secs = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    struct tm out {};
    ::localtime_r(&secs, &out);
    return out;
}

int millis_of(Clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    // In C++ the remainder takes the sign of the dividend, so -1 ms gives -1 here and is lifted to
    // 999.
    return static_cast<int>(ms < 0 ? ms + 1000 : ms);
}

// The console's records stop at error, as the process's other records do: a fatal line is
// printed as an error.
log::Level console_level(log::Level level) { return level == log::Level::Fatal ? log::Level::Error : level; }

}  // namespace

const std::string& log_message_prefix() {
    static const std::string prefix = fmt::format("[Tarnwick {}] ", version());
    return prefix;
}

void tarnwick_describe(rec::Fields<LogEntry>& f) {
    f.name("LogEntry")
        .required("timestamp", &LogEntry::timestamp)
        .required("level", &LogEntry::level)
        .required("message", &LogEntry::message)
        .optional("context", &LogEntry::context);
}

// ---- Formats ----

std::string format_session_file_name(Clock::time_point now) {
    const struct tm tm = local_tm(now);
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 0 print as "2026-01". The "Tarnwick_"
    // start and ".log" ending are what is_session_log_file looks for: change them together, or
    // pruning passes over the new files.
    return fmt::format("Tarnwick_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}.log", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The file name is a parameter because exclusive creation may settle on a suffixed name that `now`
// alone does not give.
std::string format_session_header(Clock::time_point now, std::string_view file_name) {
    const struct tm tm = local_tm(now);
    const std::string rule(38, '=');
    return fmt::format(
        "{}\nTarnwick {} - Session started\nTimestamp: {:04}-{:02}-{:02} {:02}:{:02}:{:02}\nLog file: {}\n{}\n\n", rule,
        version(), tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, file_name, rule);
}

// Gives "<UTC stamp> [LEVEL] <prefixed message> | <context>" with its line feed included, so one
// append writes the whole line. A context that is present but empty still adds the " | ".
std::string format_logger_line(Clock::time_point now, log::Level level, std::string_view prefixed_message,
                               std::optional<std::string_view> context) {
    std::string line = format_utc_millis(now);
    line += " [";
    line += log::level_name(level);
    line += "] ";
    line += prefixed_message;
    if (context) {
        line += " | ";
        line += *context;
    }
    line += '\n';
    return line;
}

std::string format_entry_time(Clock::time_point now) {
    const struct tm tm = local_tm(now);
    return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, millis_of(now));
}

// ---- Logger ----

Logger::Logger() : min_level_(load_log_config_level()) {}

Logger::Logger(log::Level min_level) : min_level_(min_level) {}

// A second call leaves the existing file alone and only swaps the handle.
void Logger::init(AppHandle handle) {
    session_log_init(session_file_);
    attach(std::move(handle));
}

void Logger::attach(AppHandle handle) {
    std::lock_guard lock(handle_mutex_);
    handle_ = std::move(handle);
}

void Logger::detach() {
    // log() keeps this mutex for the whole send, so taking it here waits for a send in progress.
    std::lock_guard lock(handle_mutex_);
    handle_ = nullptr;
}

log::Level Logger::min_level() const {
    std::lock_guard lock(level_mutex_);
    return min_level_;
}

void Logger::set_min_level(log::Level level) {
    {
        // Released before log() below, which takes the same non-recursive mutex again through
        // min_level().
        std::lock_guard lock(level_mutex_);
        min_level_ = level;
    }
    (void)save_log_config(level);
    // This line passes the new filter like any other: after a change to warn it is dropped, after
    // a change to debug it is written.
    log(log::Level::Info, fmt::format("Log level changed to: {}", log::level_name(level)));
}

std::optional<fs::path> Logger::session_file_path() {
    std::lock_guard lock(session_file_.mutex);
    return session_file_.path;
}

void Logger::log(log::Level level, std::string_view message, std::optional<std::string_view> context) {
    // The route has already asked enabled(), but direct callers such as set_min_level have not,
    // and the level may have changed since.
    if (level < min_level()) return;
    std::string text = log_message_prefix();
    text += message;

    LogEntry entry;
    // The page gets local time and the file a UTC stamp from a later clock reading, so the two can
    // differ by more than the zone offset.
    entry.timestamp = format_entry_time(Clock::now());
    entry.level = level;
    entry.message = text;
    if (context) entry.context = std::string(*context);

    // The console line: a record of the process's log, which the window's log plugin prints;
    // past the routes, which brought the line here.
    log::write_to_sink(log::Channel::Record, console_level(level), kAppLog, text);

    {
        std::lock_guard lock(session_file_.mutex);
        if (session_file_.path)
            (void)append_to_log_file(*session_file_.path, format_logger_line(Clock::now(), level, text, context));
    }

    // Held until the handle returns, which is what detach relies on. The handle must therefore not
    // log through this logger on the same thread.
    std::lock_guard lock(handle_mutex_);
    if (!handle_) return;
    // A message that is not valid UTF-8 cannot travel as JSON; the line is in the file.
    auto payload = rec::write_json(entry);
    if (!payload) return;
    try {
        handle_("log-entry", std::move(*payload));
    } catch (...) {
        // A failed send is dropped: logging never fails its caller.
    }
}

Logger& logger_instance() {
    static Logger instance;
    return instance;
}

// The sink lambda ignores the target and passes no context, so lines arriving through the facade
// have none; only direct calls to Logger::log can supply it. The null filter lets session trace
// lines through at every level.
void route_app_log(Logger& logger) {
    log::set_route(
        log::Channel::Record, kAppLog, [&logger](log::Level level) { return logger.enabled(level); },
        [&logger](log::Level level, std::string_view, const std::string& message) { logger.log(level, message); });
    log::set_route(log::Channel::Record, kSessionTrace, nullptr,
                   [](log::Level, std::string_view, const std::string& text) { session_trace(text); });
}

void unroute_app_log() {
    log::clear_route(log::Channel::Record, kAppLog);
    log::clear_route(log::Channel::Record, kSessionTrace);
}

AppHandle app_handle_of(Shell& shell) {
    return [&shell](std::string_view event, std::string payload) { shell.emit(event, std::move(payload)); };
}

StartupLogging application_startup_logging(Logger& logger) {
    StartupLogging s;
    // The session file is created when start-up runs this callback, not when the struct is built.
    // The lambda refers to the logger, which must outlive it.
    s.attach_window = [&logger](Shell& shell) { logger.init(app_handle_of(shell)); };
    s.prune_session_logs = [] { prune_session_logs(); };
    return s;
}

// ---- Session file ----

void session_log_init(SessionFileCell& cell) {
    auto folder = logs_dir();
    if (!folder) return;
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (ec || !fs::is_directory(*folder, ec)) return;

    // Held across the check, the creation and the store, so two concurrent calls make one file and
    // the second returns at the check.
    std::lock_guard lock(cell.mutex);
    if (cell.path) return;
    const auto now = Clock::now();
    // One clock reading serves both the name and the header, so they show the same second. The
    // header is built by callback because it quotes the name actually created.
    const fs::path path = create_log_file_exclusively(
        *folder, format_session_file_name(now),
        [&](const std::string& created_name) { return format_session_header(now, created_name); });
    publish_session_log(path);
    cell.path = path;
}

// Uses the published path and no Logger, hence no message prefix, no level check and none of the
// logger's mutexes.
void session_trace(std::string_view text) {
    auto path = session_log_path();
    if (!path || path->empty()) return;
    std::string line = format_utc_millis(Clock::now());
    line += " [TRACE] ";
    line += text;
    line += '\n';
    (void)append_to_log_file(*path, line);
}

bool is_session_log_file(const fs::directory_entry& entry) {
    std::error_code ec;
    if (!entry.is_regular_file(ec) || ec) return false;
    const fs::path& p = entry.path();
    // Only the last extension counts, case included: "Tarnwick_a.log.gz" and "Tarnwick_a.LOG" are
    // both refused.
    if (p.extension().native() != ".log") return false;
    return p.filename().native().starts_with("Tarnwick_");
}

// Collects first and deletes afterwards, so the listing is not disturbed by removals. A file whose
// time cannot be read is neither counted nor deleted, and a failed removal does not stop the later
// ones.
void prune_session_logs_in(const fs::path& folder, size_t keep) {
    struct Candidate {
        fs::path path;
        fs::file_time_type modified;
    };
    std::vector<Candidate> logs;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        if (!is_session_log_file(*it)) continue;
        std::error_code time_ec;
        const auto modified = it->last_write_time(time_ec);
        if (time_ec) continue;
        logs.push_back({it->path(), modified});
    }
    std::stable_sort(logs.begin(), logs.end(),
                     [](const Candidate& a, const Candidate& b) { return a.modified > b.modified; });
    // Newest first, so with keep = 3 and five logs, indexes 3 and 4 go; with three or fewer the
    // loop does not run.
    for (size_t i = keep; i < logs.size(); ++i) {
        std::error_code rm_ec;
        fs::remove(logs[i].path, rm_ec);
    }
}

void prune_session_logs() {
    if (auto folder = logs_dir()) prune_session_logs_in(*folder);
}

}  // namespace tarnwick::desktop
