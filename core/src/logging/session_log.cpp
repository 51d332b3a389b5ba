/*
 * Keeps one session log per process and shares its path with child processes through an
 * environment variable. init_session_log() settles the path, taking the first of: the path already
 * known, the one in the variable, a newly created file under logs_dir(). A line write goes through
 * it each time, then opens, appends and closes the file, so no descriptor is kept between lines.
 * Times in file names and lines are UTC, those in the header local.
 */
#include "tarnwick/logging/session_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>

#include "tarnwick/logging/log.hpp"
#include "tarnwick/platform/paths.hpp"
#include "tarnwick/base/text.hpp"

namespace tarnwick {
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

std::mutex g_mutex;                  // guards g_path and every write of the variable
std::optional<fs::path> g_path;      // this process's session log, once known

// The variable's value when it counts: set, not empty, valid UTF-8. Call under g_mutex.
std::optional<fs::path> env_session_log_locked() {
    auto v = env_text(kSessionLogEnv);
    if (!v || v->empty()) return std::nullopt;
    return fs::path(*v);
}

// Call under g_mutex.
void publish_locked(const fs::path& path) {
    g_path = path;
    const std::string& text = path.native();
    // A path that is not valid UTF-8 is kept in g_path alone and leaves the variable as it was.
    if (is_valid_utf8(text)) ::setenv(kSessionLogEnv, text.c_str(), 1);
}

// Writes all of `bytes` with as few write calls as the system allows (one for a line), so
// lines of concurrent writers, each appending with O_APPEND, do not interleave.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// O_CREAT brings back a log that was deleted during the run, though without its header.
int open_append(const fs::path& p) {
    return ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

struct tm utc_tm(Clock::time_point t) {
    std::time_t secs = Clock::to_time_t(t);
    struct tm out {};
    ::gmtime_r(&secs, &out);
    return out;
}

}  // namespace

std::string format_utc_millis(Clock::time_point t) {
    auto since = t.time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
    // Before the epoch the remainder is negative: -1 ms becomes 999, which fits the seconds
    // rounded down to -1, giving 23:59:59.999.
    if (ms < 0) ms += 1000;
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    struct tm tm = utc_tm(secs);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

std::string session_log_file_name(Clock::time_point utc_now) {
    struct tm tm = utc_tm(std::chrono::floor<std::chrono::seconds>(utc_now));
    return fmt::format("Tarnwick_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}.log", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string session_log_header(Clock::time_point now) {
    std::time_t secs = Clock::to_time_t(now);
    struct tm tm {};
    ::localtime_r(&secs, &tm);
    const std::string rule(40, '=');
    return fmt::format("{}\nTarnwick Session Log\nStarted: {:04}-{:02}-{:02} {:02}:{:02}:{:02}\n{}\n\n", rule,
                       tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, rule);
}

std::string session_log_line(Clock::time_point t, std::string_view message) {
    std::string line = format_utc_millis(t);
    line += " [INFO] ";
    line += message;
    line += '\n';
    return line;
}

std::optional<fs::path> logs_dir() {
    auto base = app_data_dir();
    if (!base) return std::nullopt;
    return *base / "logs";
}

namespace detail {

fs::path create_session_log_file(const fs::path& folder, Clock::time_point now) {
    return create_log_file_exclusively(folder, session_log_file_name(now),
                                       [&](const std::string&) { return session_log_header(now); });
}

// Forgets only g_path. The environment variable stays, so if it is set the next init_session_log()
// takes its path up again.
void reset_session_log_for_tests() {
    std::lock_guard lock(g_mutex);
    g_path.reset();
}

}  // namespace detail

fs::path create_log_file_exclusively(const fs::path& folder, std::string_view file_name,
                                     const std::function<std::string(const std::string& created_name)>& header) {
    // Each run gets a file of its own, created exclusively: a run started in the same second
    // as another takes the next free "_2", "_3", ... name instead of writing into its log.
    const fs::path first = folder / fs::path(std::string(file_name));
    // "a.log" splits into "a" and ".log", so the second try is "a_2.log".
    const std::string stem = first.stem().string();
    const std::string ext = first.extension().string();
    constexpr int kMaxSuffix = 1000;
    for (int n = 1; n <= kMaxSuffix; ++n) {
        const std::string name = n == 1 ? std::string(file_name) : fmt::format("{}_{}{}", stem, n, ext);
        const fs::path path = folder / name;
        // O_EXCL makes the check and the creation one step, so two processes cannot both get the
        // same name; an existing symbolic link counts as taken.
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            // Write failures only cost the header.
            (void)write_all(fd, header(name));
            ::close(fd);
            return path;
        }
        // Only a taken name is worth another try; with a missing folder or no permission the next
        // name would fail too.
        if (errno != EEXIST) break;
    }
    // Nothing was created here, yet the caller still gets the plain name to use for appends.
    return first;
}

bool append_to_log_file(const fs::path& path, std::string_view text) {
    const int fd = open_append(path);
    if (fd < 0) return false;
    const bool ok = write_all(fd, text);
    ::close(fd);
    return ok;
}

// Only looks: unlike init_session_log() it creates no file and does not store a path found in the
// variable.
std::optional<fs::path> session_log_path() {
    std::lock_guard lock(g_mutex);
    if (g_path) return g_path;
    return env_session_log_locked();
}

void publish_session_log(const fs::path& path) {
    std::lock_guard lock(g_mutex);
    publish_locked(path);
}

std::optional<fs::path> init_session_log() {
    std::lock_guard lock(g_mutex);
    if (g_path) return g_path;
    // An inherited path puts this process's lines into the log named there; the file is neither
    // created nor given a header here.
    if (auto inherited = env_session_log_locked()) {
        g_path = inherited;
        return g_path;
    }
    auto folder = logs_dir();
    if (!folder) return std::nullopt;
    std::error_code ec;
    fs::create_directories(*folder, ec);
    // An existing folder is no error for create_directories. A path that is still no folder ends
    // the attempt, and as g_path stays unset the next call tries again.
    if (ec || !fs::is_directory(*folder, ec)) return std::nullopt;
    fs::path path = detail::create_session_log_file(*folder, Clock::now());
    // Published even when the file could not be opened, so later appends try again.
    publish_locked(path);
    return path;
}

void append_session_log(std::string_view message) {
    TWK_LOG(Info, "tarnwick_core::performance", "{}", message);
    write_session_log_line(message);
}

void write_session_log_line(std::string_view message) {
    auto path = init_session_log();
    if (!path || !is_valid_utf8(path->native())) return;
    std::error_code ec;
    // The folder may have been removed since the path was settled, or never made for an inherited
    // path. An error here is left to show as a failed append.
    if (path->has_parent_path()) fs::create_directories(path->parent_path(), ec);
    (void)append_to_log_file(*path, session_log_line(Clock::now(), message));
}

}  // namespace tarnwick
