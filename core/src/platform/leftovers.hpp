#pragma once
// Files and folders of ours that a killed run left behind. A temporary file or folder is held
// locked (flock) for as long as it exists, so "nobody holds its lock" is what tells an
// abandoned one from a live one, in this process or another; a name of ours tells it from a
// user's file. A later run removes the abandoned ones where it writes.

#include <filesystem>
#include <string_view>

namespace tarnwick::detail {

// Hidden partial files beside a target: ".<target file name>.tarnwick-XXXXXX<suffix>".
inline constexpr std::string_view kPartialFileMark = ".tarnwick-";
// The lock file of a private folder "<name>", beside it: ".<name>.tarnwick-lock".
inline constexpr std::string_view kFolderLockSuffix = ".tarnwick-lock";

enum class LockHold {
    Held,         // the lock is ours until the descriptor (and its duplicates) close
    Unsupported,  // the file system takes no locks: the entry can never be swept
    Removed,      // a sweep removed the entry before the lock was taken: make another
};
// Takes the in-use lock on a descriptor just created, waiting for a sweep that holds it.
LockHold hold_in_use_lock(int fd) noexcept;

// Once per process and folder: removes the hidden partial files of ours in `folder` whose lock
// nobody holds (regular files of this user only; links are not followed).
void sweep_abandoned_partial_files(const std::filesystem::path& folder);
// Once per process and folder: removes the private folders of ours in `parent` (names that
// start with "tarnwick", with their lock file beside them) whose lock nobody holds.
void sweep_abandoned_temp_folders(const std::filesystem::path& parent);

}  // namespace tarnwick::detail
