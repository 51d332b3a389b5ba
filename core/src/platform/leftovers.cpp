#include "platform/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace tarnwick::detail {
namespace fs = std::filesystem;

namespace {

std::mutex g_mutex;
std::set<std::string> g_file_folders, g_temp_parents;

// True the first time this process asks for `folder` in `seen`: one listing per folder is
// enough, as what a killed run left there does not come back while we run.
bool first_visit(std::set<std::string>& seen, const fs::path& folder) {
    std::error_code ec;
    fs::path key = fs::absolute(folder, ec);
    if (ec) key = folder;
    std::lock_guard lock(g_mutex);
    return seen.insert(key.lexically_normal().string()).second;
}

bool is_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// ".<target>.tarnwick-XXXXXX<suffix>": six name characters of mkstemp, and a suffix that is
// empty or a dot and a few name characters or dots (".tmp", ".json.tmp").
bool is_partial_file_name(std::string_view name) {
    if (name.empty() || name[0] != '.') return false;
    const size_t mark = name.rfind(kPartialFileMark);
    if (mark == std::string_view::npos || mark < 1) return false;
    const size_t random = mark + kPartialFileMark.size();
    if (name.size() < random + 6) return false;
    for (size_t i = random; i < random + 6; ++i)
        if (!is_name_char(name[i])) return false;
    const std::string_view suffix = name.substr(random + 6);
    if (suffix.empty()) return true;
    if (suffix[0] != '.' || suffix.size() > 16) return false;
    for (char c : suffix)
        if (!is_name_char(c) && c != '.') return false;
    return true;
}

class Folder {
public:
    explicit Folder(const fs::path& path) : dir_(::opendir(path.empty() ? "." : path.c_str())) {}
    ~Folder() {
        if (dir_) ::closedir(dir_);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    bool ok() const { return dir_ != nullptr; }
    int fd() const { return ::dirfd(dir_); }
    template <class Keep>
    std::vector<std::string> names(Keep&& keep) {
        std::vector<std::string> out;
        while (dirent* e = ::readdir(dir_))
            if (keep(std::string_view(e->d_name))) out.emplace_back(e->d_name);
        return out;
    }

private:
    DIR* dir_;
};

// The entry `name` of the folder opened as `dir_fd`, locked, when it is a regular file of this
// user that nobody holds and that the name still leads to; -1 otherwise. The caller removes
// it while the lock is held, then closes the descriptor.
int lock_if_abandoned(int dir_fd, const std::string& name) {
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {}, now {};
    const bool abandoned = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                           ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                           // Still linked (a sweep elsewhere may have removed it meanwhile) and
                           // still the file under that name.
                           ::fstat(fd, &st) == 0 && st.st_nlink > 0 &&
                           ::fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                           now.st_dev == st.st_dev && now.st_ino == st.st_ino;
    if (abandoned) return fd;
    ::close(fd);
    return -1;
}

}  // namespace

LockHold hold_in_use_lock(int fd) noexcept {
    while (::flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) return LockHold::Unsupported;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_nlink == 0) return LockHold::Removed;
    return LockHold::Held;
}

void sweep_abandoned_partial_files(const fs::path& folder) {
    if (!first_visit(g_file_folders, folder)) return;
    Folder dir(folder);
    if (!dir.ok()) return;
    for (const std::string& name : dir.names(is_partial_file_name)) {
        const int fd = lock_if_abandoned(dir.fd(), name);
        if (fd < 0) continue;
        ::unlinkat(dir.fd(), name.c_str(), 0);
        ::close(fd);
    }
}

void sweep_abandoned_temp_folders(const fs::path& parent) {
    if (!first_visit(g_temp_parents, parent)) return;
    Folder dir(parent);
    if (!dir.ok()) return;
    auto is_lock_of_ours = [](std::string_view name) {
        return name.size() > 1 + kFolderLockSuffix.size() && name.starts_with(".tarnwick") &&
               name.ends_with(kFolderLockSuffix);
    };
    for (const std::string& lock_name : dir.names(is_lock_of_ours)) {
        const int fd = lock_if_abandoned(dir.fd(), lock_name);
        if (fd < 0) continue;
        const std::string folder = lock_name.substr(1, lock_name.size() - 1 - kFolderLockSuffix.size());
        struct stat st {};
        if (::fstatat(dir.fd(), folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
            st.st_uid == ::geteuid()) {
            std::error_code ec;
            fs::remove_all(parent / folder, ec);
        }
        ::unlinkat(dir.fd(), lock_name.c_str(), 0);
        ::close(fd);
    }
}

}  // namespace tarnwick::detail
