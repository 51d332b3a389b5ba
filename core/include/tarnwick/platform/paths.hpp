#pragma once
// Places on disk: the program's own folder, the per-user cache folder, private temporary
// files and folders (created exclusively, with unique names, removed when dropped) and
// atomic replacement of a file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick/base/error.hpp"

namespace tarnwick {

namespace detail {
// A temporary file's entry in the list the signal cleanup removes; `slot` < 0 when it has
// none (every slot taken, or the path too long), which only costs the cleanup on a signal.
struct PendingTemp {
    int slot = -1;
    uint64_t generation = 0;
};
}  // namespace detail

// The per-user folder "<base>/Tarnwick", where <base> is LOCALAPPDATA when set (non-empty,
// valid UTF-8), else XDG_DATA_HOME (when absolute), else $HOME/.local/share. Not created
// here, except by the migration; none when no base folder can be determined. The previous
// release's folder "<base>/Tarnwick 2026.1" is migrated into it on every lookup.
std::optional<std::filesystem::path> app_data_dir();

// Copies "settings.json", "log_config.json" and the files of "logs" from the legacy folder
// into `folder` where they are missing (copying only what is missing; never changing the old
// folder). Every failure is ignored.
void migrate_app_data_dir(const std::filesystem::path& folder);

// The running program's file (from /proc/self/exe) and its folder.
std::optional<std::filesystem::path> executable_path();
std::optional<std::filesystem::path> executable_dir();

// The per-user cache folder: $XDG_CACHE_HOME/tarnwick when that is an absolute path,
// else $HOME/.cache/tarnwick; none when neither can be found. Not created here.
std::optional<std::filesystem::path> cache_dir();

// The system's folder for temporary files: $TMPDIR when it is an absolute path, else /tmp.
std::filesystem::path system_temp_dir();

// A folder of our own (mode 0700, unique name), removed with its content when dropped; when
// one of the signals named at TempFile ends the program, it is removed after its pending
// files if it is empty by then.
//
// While it exists, a hidden lock file beside it (".<name>.tarnwick-lock") is held locked
// (flock). A program killed outright (SIGKILL, a crash) leaves the folder behind with its
// lock released: the first TempDir a later process creates in the same parent folder removes
// such folders whose name starts with "tarnwick", and their lock files, when it can take the
// lock. A folder without that lock file, or whose lock a live process holds, is never touched.
class TempDir {
public:
    // Creates "<prefix>XXXXXX" inside `parent` (system_temp_dir() when empty).
    static Result<TempDir> create(std::string_view prefix = "tarnwick-",
                                  const std::filesystem::path& parent = {});

    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return path_; }
    // Keeps the folder on disk and returns its path; the object no longer removes it.
    std::filesystem::path release();

private:
    TempDir(std::filesystem::path p, std::filesystem::path lock, int lock_fd, detail::PendingTemp lock_pending)
        : path_(std::move(p)), lock_path_(std::move(lock)), lock_fd_(lock_fd), lock_pending_(lock_pending) {}
    void drop_lock() noexcept;
    std::filesystem::path path_;
    std::filesystem::path lock_path_;
    int lock_fd_ = -1;
    detail::PendingTemp lock_pending_;
};

// Whether a replacement is flushed to the disk before and after the rename. Durable costs a
// few milliseconds per file (fsync); use it for user state (settings, jobs). Without it the
// replacement is still atomic for every reader and against a failing process, only not
// against a power cut: enough for bulk outputs such as converted images.
enum class Durability { Durable, AtomicOnly };

// A file created exclusively (O_EXCL, mode 0600) with a unique name, removed when dropped
// unless committed or released. The file is open for writing until close().
//
// While it exists it is also removed when the program is ended by SIGINT, SIGTERM, SIGHUP or
// SIGQUIT: the first TempFile or TempDir installs a handler for each of them where the
// program left its default action (the handler removes the pending files, then the signal
// takes its default course). A program with its own handler calls
// remove_pending_temp_files(). Nothing can remove them on SIGKILL; for that case the file is
// held locked (flock) for as long as it exists, and a file made by beside() carries a name of
// ours, ".<target file name>.tarnwick-XXXXXX<suffix>": the first beside() of a later process in
// the same folder removes such files that it can lock, which no live process holds. Other
// names, links and other users' files are never touched.
class TempFile {
public:
    // "<prefix>XXXXXX<suffix>" inside `dir`. The suffix lets decoders and encoders that
    // go by the extension see the right one (".png"). The prefix is shortened (at a
    // character boundary) where the name would not fit the folder's name length limit.
    static Result<TempFile> create_in(const std::filesystem::path& dir, std::string_view prefix,
                                      std::string_view suffix = "");
    // In the folder of `target`, named ".<target file name>.tarnwick-XXXXXX<suffix>", so that a
    // rename onto `target` stays within one file system. A name that fits its folder always
    // gets a temporary file: the copy of the name inside is shortened where needed.
    static Result<TempFile> beside(const std::filesystem::path& target,
                                   std::string_view suffix = ".tmp");

    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return fd_; }

    Status write_all(std::string_view bytes);
    // Flushes the content to the disk (fsync).
    Status sync();
    // Closes the descriptor (the file stays until dropped, committed or released).
    Status close();

    // Gives the file the read/write permission bits of `target` when that is a regular file,
    // else those of a new file (0666 less the umask) -- never setuid, setgid, sticky or
    // execute bits, and never the mode of whatever a link at `target` points to -- syncs
    // (Durable) and closes it,
    // renames it onto `target` and syncs the folder (Durable). On failure the file is
    // removed and `target` is left as it was.
    Status commit(const std::filesystem::path& target, Durability durability = Durability::Durable);

    // Keeps the file on disk and returns its path.
    std::filesystem::path release();

private:
    TempFile(std::filesystem::path p, int fd, int lock_fd, detail::PendingTemp pending)
        : path_(std::move(p)), fd_(fd), lock_fd_(lock_fd), pending_(pending) {}
    void discard();
    void drop_lock() noexcept;
    std::filesystem::path path_;
    int fd_ = -1;
    int lock_fd_ = -1;  // holds the lock after close(), until the file is renamed or removed
    detail::PendingTemp pending_;
};

// Replaces `target` with `bytes` atomically: a temporary file beside it is written, synced
// and renamed over it. Readers see either the old or the new content, never a part; a
// failure leaves the old file whole. `temp_suffix` ends the temporary file's name.
Status atomic_write(const std::filesystem::path& target, std::string_view bytes,
                    std::string_view temp_suffix = ".tmp", Durability durability = Durability::Durable);

// Removes (unlink) every TempFile that is still being written. Async-signal-safe: meant for
// signal handlers, such as a Ctrl+C handler that otherwise only requests cancellation. The
// writers of the removed files then fail when they commit.
void remove_pending_temp_files() noexcept;

// The process's file-creation mask (read without changing it).
unsigned current_umask();

}  // namespace tarnwick
