/*
 * Works out where the program's data, cache and temporary files go, and owns the temporary folders
 * and files themselves. A TempDir or TempFile is created with the cleanup signals blocked, entered
 * in the pending list and then locked, so that another run's sweep leaves it alone while it lives.
 * A TempFile normally goes from beside() through write_all() to commit(), which sets its mode,
 * syncs it if asked, closes it and renames it onto the target. A failed step in commit() discards
 * the file, and so does the destructor of one never committed or released. atomic_write() runs
 * that whole path.
 */
#include "tarnwick/platform/paths.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "platform/leftovers.hpp"
#include "platform/temp_registry.hpp"
#include "tarnwick/base/text.hpp"
#include "tarnwick/platform/files.hpp"
#include "tarnwick/platform/process.hpp"

namespace tarnwick {
namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Blocks the cleanup's signals in this thread for a scope, so that a file or folder is never
// created without its entry in the signal cleanup's list.
class TerminationSignalsBlocked {
public:
    TerminationSignalsBlocked() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : detail::kCleanupSignals) sigaddset(&set, sig);
        ::pthread_sigmask(SIG_BLOCK, &set, &old_);
        detail::begin_pending_creation();
    }
    ~TerminationSignalsBlocked() {
        // The reverse of the constructor's order: the creation is marked as over while the signals
        // are still blocked, and a waiting signal gets through only after that.
        detail::end_pending_creation();
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    TerminationSignalsBlocked(const TerminationSignalsBlocked&) = delete;
    TerminationSignalsBlocked& operator=(const TerminationSignalsBlocked&) = delete;

private:
    // The thread's mask from before, put back as it was, so signals the caller had blocked itself
    // stay blocked.
    sigset_t old_;
};

// Unset, empty and relative values all give nothing, so the caller moves on to its next choice.
std::optional<fs::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v || v[0] != '/') return std::nullopt;
    return fs::path(v);
}

}  // namespace

namespace {

// Both folders sit in base_data_dir(). The names are those on users' disks: with another
// kFolderName, existing settings would no longer be found.
constexpr const char* kFolderName = "Tarnwick";
constexpr const char* kLegacyFolderName = "Tarnwick 2026.1";

// An environment variable's value: none when unset or empty; `invalid` when it is set but
// not valid UTF-8 (such a value names no usable folder, and no other variable is tried).
EnvText folder_env(const char* name) {
    EnvText v = env_value(name);
    if (v.text && v.text->empty()) v.text.reset();
    return v;
}

// The folder that holds the per-user folder and the legacy folder.
std::optional<fs::path> base_data_dir() {
    // With only HOME=/home/u set the result is /home/u/.local/share. A relative XDG_DATA_HOME is
    // passed over in favour of HOME, whereas an invalid one ends the search.
    const EnvText local = folder_env("LOCALAPPDATA");
    if (local.invalid) return std::nullopt;
    if (local.text) return fs::path(*local.text);
    const EnvText xdg = folder_env("XDG_DATA_HOME");
    if (xdg.invalid) return std::nullopt;
    if (xdg.text && fs::path(*xdg.text).is_absolute()) return fs::path(*xdg.text);
    const EnvText home = folder_env("HOME");
    if (home.invalid || !home.text) return std::nullopt;
    return fs::path(*home.text) / ".local" / "share";
}

// Looks at the entry itself, so a dangling link counts as present. A lookup that fails counts as
// absent.
bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Best effort: errors are dropped and the caller is not told. skip_existing covers a file that
// appears between the check and the copy.
void copy_if_missing(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (!fs::is_regular_file(from, ec) || exists_no_follow(to)) return;
    fs::copy_file(from, to, fs::copy_options::skip_existing, ec);
}

}  // namespace

// Copies and never moves or overwrites, so it can run on each app_data_dir() call: a later run
// finds its targets in place. The legacy folder is looked up from the environment again, not
// derived from `folder`.
void migrate_app_data_dir(const fs::path& folder) {
    auto base = base_data_dir();
    if (!base) return;
    const fs::path legacy = *base / kLegacyFolderName;
    std::error_code ec;
    if (!fs::exists(legacy, ec)) return;

    fs::create_directories(folder, ec);
    for (const char* name : {"settings.json", "log_config.json"}) copy_if_missing(legacy / name, folder / name);

    const fs::path legacy_logs = legacy / "logs";
    if (!fs::is_directory(legacy_logs, ec)) return;
    const fs::path logs = folder / "logs";
    // One entry in the new logs folder is enough to stop the log copy, so old logs are not mixed
    // into a folder already in use.
    if (fs::is_directory(logs, ec)) {
        fs::directory_iterator it(logs, ec);
        if (!ec && it != fs::directory_iterator()) return;
    }
    fs::create_directories(logs, ec);
    fs::directory_iterator it(legacy_logs, ec);
    if (ec) return;
    // Stepped with increment(ec) because the ++ of a range-for throws when a listing fails
    // part-way. The files copied up to then stay.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code ec2;
        if (!it->is_regular_file(ec2)) continue;
        copy_if_missing(it->path(), logs / it->path().filename());
    }
}

// The folder itself is created here only when there is a legacy folder to migrate, so a caller
// cannot count on it existing.
std::optional<fs::path> app_data_dir() {
    auto base = base_data_dir();
    if (!base) return std::nullopt;
    fs::path folder = *base / kFolderName;
    migrate_app_data_dir(folder);
    return folder;
}

// Reads the kernel's link, so the answer depends neither on argv[0] nor on the working directory.
std::optional<fs::path> executable_path() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

std::optional<fs::path> executable_dir() {
    auto exe = executable_path();
    if (!exe || !exe->has_parent_path()) return std::nullopt;
    return exe->parent_path();
}

// Only names the folder and creates nothing. A relative XDG_CACHE_HOME falls through to HOME.
std::optional<fs::path> cache_dir() {
    if (auto xdg = absolute_env("XDG_CACHE_HOME")) return *xdg / "tarnwick";
    if (auto home = absolute_env("HOME")) return *home / ".cache" / "tarnwick";
    return std::nullopt;
}

fs::path system_temp_dir() {
    if (auto t = absolute_env("TMPDIR")) return *t;
    return "/tmp";
}

// Read from /proc because umask() reports the mask only by setting a new one, which would briefly
// affect files that other threads create. The digits are octal: "0022" builds up as 0, 0, 2, 18,
// which is 022. An unreadable file, a missing line or a stray character gives 022.
unsigned current_umask() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            std::string_view v = trim(std::string_view(line).substr(6));
            unsigned mask = 0;
            for (char c : v) {
                if (c < '0' || c > '7') return 022;
                mask = mask * 8 + static_cast<unsigned>(c - '0');
            }
            return mask & 0777;
        }
    }
    return 022;
}

// ---- TempDir ----

Result<TempDir> TempDir::create(std::string_view prefix, const fs::path& parent) {
    fs::path base = parent.empty() ? system_temp_dir() : parent;
    detail::sweep_abandoned_temp_folders(base);
    // Starts over only when a sweep got in first. Attempts 0 to 7 may do so, which limits the loop
    // to nine rounds.
    for (int attempt = 0;; ++attempt) {
        // Built anew in each round, because mkdtemp writes the random letters over the XXXXXX in
        // place.
        std::string templ = (base / (std::string(prefix) + "XXXXXX")).string();
        // Lives for one round: it covers the creation and both list entries, and waiting signals
        // get through before the next attempt.
        TerminationSignalsBlocked blocked;
        if (::mkdtemp(templ.data()) == nullptr)
            return Error(fmt::format("Failed to create temporary folder in {}: {}", display_path(base),
                                     errno_text(errno)));
        detail::register_pending_temp_dir(templ.c_str());
        fs::path dir(templ);
        // The folder "tarnwickAb12Cd" gets ".tarnwickAb12Cd.tarnwick-lock" beside it, the name a
        // sweep looks for.
        fs::path lock = base / ("." + dir.filename().string() + std::string(detail::kFolderLockSuffix));
        // O_EXCL refuses a name that already exists, links included, so the lock is always taken
        // on a file made here.
        const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Without its lock file the folder is only never swept by a later run.
        if (fd < 0) return TempDir(std::move(dir), {}, -1, {});
        detail::PendingTemp pending = detail::register_pending_temp(lock.c_str());
        if (detail::hold_in_use_lock(fd) == detail::LockHold::Removed && attempt < 8) {
            // Another run's sweep took the folder between its creation and our lock.
            ::close(fd);
            detail::unregister_pending_temp(pending);
            detail::unregister_pending_temp_dir(templ.c_str());
            continue;
        }
        return TempDir(std::move(dir), std::move(lock), fd, pending);
    }
}

void TempDir::drop_lock() noexcept {
    // Unlinked while the lock is still held, so that the name is gone before anyone else can get
    // the lock.
    if (!lock_path_.empty()) ::unlink(lock_path_.c_str());
    detail::unregister_pending_temp(lock_pending_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
    lock_path_.clear();
}

TempDir::TempDir(TempDir&& other) noexcept
    : path_(std::move(other.path_)),
      lock_path_(std::move(other.lock_path_)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      lock_pending_(std::exchange(other.lock_pending_, {})) {
    // A moved-from path has no guaranteed value, and an empty path_ is what tells the destructor
    // that there is nothing to remove.
    other.path_.clear();
    other.lock_path_.clear();
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    // Without this test a self-assignment would delete the very folder it is meant to keep.
    if (this != &other) {
        if (!path_.empty()) {
            std::error_code ec;
            fs::remove_all(path_, ec);
            detail::unregister_pending_temp_dir(path_.c_str());
        }
        drop_lock();
        path_ = std::move(other.path_);
        other.path_.clear();
        lock_path_ = std::move(other.lock_path_);
        other.lock_path_.clear();
        lock_fd_ = std::exchange(other.lock_fd_, -1);
        lock_pending_ = std::exchange(other.lock_pending_, {});
    }
    return *this;
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        std::error_code ec;
        // The list entry outlives the removal, so a signal that arrives half way still finds the
        // folder in the cleanup's list.
        fs::remove_all(path_, ec);
        detail::unregister_pending_temp_dir(path_.c_str());
    }
    drop_lock();  // after the folder: until it is gone, no sweep may take it
}

// Hands the folder over to the caller, who has to remove it from now on; the destructor then finds
// an empty path_ and leaves it alone.
fs::path TempDir::release() {
    if (!path_.empty()) detail::unregister_pending_temp_dir(path_.c_str());
    drop_lock();  // kept on purpose: without its lock file no later run sweeps it
    fs::path p = std::move(path_);
    path_.clear();
    return p;
}

// ---- TempFile ----

namespace {

// The longest file name `dir` takes (255 on the usual file systems).
size_t name_max_of(const fs::path& dir) {
    // pathconf returns -1 both on failure and for "no limit"; NAME_MAX stands in for either.
    errno = 0;
    const long n = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
    return n > 0 ? size_t(n) : size_t(NAME_MAX);
}

// `text` cut to at most `max` bytes without splitting a UTF-8 sequence.
std::string_view cut_at_char_boundary(std::string_view text, size_t max) {
    if (text.size() <= max) return text;
    // text[end] is the first byte to be dropped; while it is a continuation byte, the cut would
    // fall inside a character. For "aéb" (61 C3 A9 62) and max 2, A9 moves the cut back to 1 and
    // "a" is left.
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}


}  // namespace

Result<TempFile> TempFile::create_in(const fs::path& dir, std::string_view prefix,
                                     std::string_view suffix) {
    constexpr size_t kRandom = 6;  // the XXXXXX
    const size_t name_max = name_max_of(dir);
    const size_t fixed = kRandom + suffix.size();
    // With a limit of 255 and the suffix ".part", 11 bytes are fixed and the prefix may have 244.
    // The comparison keeps the unsigned subtraction from wrapping when the fixed part alone is too
    // long.
    const std::string_view kept = cut_at_char_boundary(prefix, name_max > fixed ? name_max - fixed : 0);
    const std::string templ = (dir / (std::string(kept) + "XXXXXX" + std::string(suffix))).string();
    for (int attempt = 0;; ++attempt) {
        // mkostemps fills in the random letters in place, so each round needs an untouched copy.
        // The suffix length tells it where the XXXXXX ends.
        std::string path = templ;
        TerminationSignalsBlocked blocked;
        const int fd = ::mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
        if (fd < 0)
            return Error(fmt::format("Failed to create temporary file in {}: {}", display_path(dir),
                                     errno_text(errno)));
        detail::PendingTemp pending = detail::register_pending_temp(path.c_str());
        const detail::LockHold held = detail::hold_in_use_lock(fd);
        if (held == detail::LockHold::Removed && attempt < 8) {
            // Another run's sweep took the file between its creation and our lock.
            ::close(fd);
            detail::unregister_pending_temp(pending);
            continue;
        }
        // A second descriptor keeps the lock once the file is closed for writing, until it is
        // renamed onto its target or removed.
        const int lock_fd = held == detail::LockHold::Held ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
        return TempFile(fs::path(std::move(path)), fd, lock_fd, pending);
    }
}

// Uses the target's own folder because rename() does not work across file systems. For "a.png" and
// ".part" the name is ".a.png.tarnwick-XXXXXX.part".
Result<TempFile> TempFile::beside(const fs::path& target, std::string_view suffix) {
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    detail::sweep_abandoned_partial_files(dir);
    // The mark and the random part are never cut: the name stays one a later sweep knows.
    constexpr size_t kRandom = 6;
    const size_t name_max = name_max_of(dir);
    // The leading dot, the 10 bytes of the mark, the random part and the suffix: 22 bytes for
    // ".part", which leaves 233 of 255 for the target's name. The prefix passed on is then at most
    // 244 bytes, just what create_in() accepts uncut.
    const size_t fixed = 1 + detail::kPartialFileMark.size() + kRandom + suffix.size();
    const std::string name = target.filename().native();
    const std::string_view kept = cut_at_char_boundary(name, name_max > fixed ? name_max - fixed : 0);
    return create_in(dir, "." + std::string(kept) + std::string(detail::kPartialFileMark), suffix);
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      pending_(std::exchange(other.pending_, {})) {
    other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        discard();
        path_ = std::move(other.path_);
        other.path_.clear();
        fd_ = std::exchange(other.fd_, -1);
        lock_fd_ = std::exchange(other.lock_fd_, -1);
        pending_ = std::exchange(other.pending_, {});
    }
    return *this;
}

TempFile::~TempFile() { discard(); }

// The name is removed before the lock is dropped, so no sweep meets an unlocked file of ours here.
// With path_ empty nothing is unlinked, which is how a committed or released file survives the
// destructor.
void TempFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) ::unlink(path_.c_str());
    detail::unregister_pending_temp(pending_);
    path_.clear();
    drop_lock();
}

// The lock is on the temporary file itself, so unlike in TempDir there is no lock file to unlink.
void TempFile::drop_lock() noexcept {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
}

Status TempFile::write_all(std::string_view bytes) {
    if (fd_ < 0) return Error("Temporary file is closed");
    while (!bytes.empty()) {
        // write() may take less than it was offered: if 4 of 10 bytes go out, the next round
        // offers the other 6. After an error the part already written stays until the file is
        // discarded.
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(fmt::format("Failed to write {}: {}", display_path(path_), errno_text(errno)));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Status TempFile::sync() {
    if (fd_ < 0) return Error("Temporary file is closed");
    if (::fsync(fd_) != 0)
        return Error(fmt::format("Failed to sync {}: {}", display_path(path_), errno_text(errno)));
    return {};
}

Status TempFile::close() {
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    // Cleared before the result is examined: on Linux the descriptor is gone even if close()
    // fails, and a second close could hit one that another thread has just opened. That is also
    // why EINTR counts as closed.
    fd_ = -1;
    if (rc != 0 && errno != EINTR)
        return Error(fmt::format("Failed to close {}: {}", display_path(path_), errno_text(errno)));
    return {};
}

// Readers of `target` see either the old file or the complete new one. A failure from the
// reopening onwards discards the temporary file, so a failed commit cannot be repeated with the
// same object.
Status TempFile::commit(const fs::path& target, Durability durability) {
    if (path_.empty()) return Error("Temporary file was already used");
    // Only read/write bits, and only from a regular file that the rename replaces: a link
    // at `target` is replaced itself, so what it points to (a setuid program, say) lends
    // nothing.
    mode_t mode;
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // An old mode of 0640 is kept, while 04755 becomes 0644.
        mode = st.st_mode & 0666;
    } else {
        // What a newly created file would get: 0666 with umask 022 gives 0644. It has to be set
        // because mkostemps creates files as 0600.
        mode = 0666 & ~static_cast<mode_t>(current_umask());
    }
    auto fail = [&](Error e) {
        discard();
        return e;
    };
    // The caller may have closed the file already, but fchmod and fsync need a descriptor.
    // O_NOFOLLOW refuses a link found in its place.
    if (fd_ < 0) {
        int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return fail(Error(fmt::format("Failed to open {}: {}", display_path(path_), errno_text(errno))));
        fd_ = fd;
    }
    if (::fchmod(fd_, mode) != 0)
        return fail(Error(fmt::format("Failed to set permissions of {}: {}", display_path(path_), errno_text(errno))));
    // The contents must reach the disk before the rename does; otherwise a crash could leave the
    // target's name on incomplete data.
    if (durability == Durability::Durable) {
        if (auto s = sync(); !s) return fail(std::move(s).error());
    }
    if (auto s = close(); !s) return fail(std::move(s).error());
    if (::rename(path_.c_str(), target.c_str()) != 0)
        return fail(Error(fmt::format("Failed to rename {} to {}: {}", display_path(path_), display_path(target),
                                      errno_text(errno))));
    // The temporary name no longer exists, so neither the signal cleanup nor the destructor may
    // unlink it from here on.
    detail::unregister_pending_temp(pending_);
    path_.clear();
    drop_lock();
    // The rename is done; a failed folder sync only weakens durability after a crash.
    if (durability == Durability::Durable) (void)sync_folder(target.parent_path());
    return {};
}

// The file stays under its temporary name, and removing it becomes the caller's job.
fs::path TempFile::release() {
    detail::unregister_pending_temp(pending_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    drop_lock();
    fs::path p = std::move(path_);
    path_.clear();
    return p;
}

// If the write fails, tmp's destructor removes the partial file and the target is left as it was.
Status atomic_write(const fs::path& target, std::string_view bytes, std::string_view temp_suffix,
                    Durability durability) {
    TRY_ASSIGN(TempFile tmp, TempFile::beside(target, temp_suffix));
    TRY(tmp.write_all(bytes));
    return tmp.commit(target, durability);
}

}  // namespace tarnwick
