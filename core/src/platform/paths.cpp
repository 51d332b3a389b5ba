#include "tarnwick/platform/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "tarnwick/platform/process.hpp"

namespace tarnwick {
namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

std::optional<fs::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v || v[0] != '/') return std::nullopt;
    return fs::path(v);
}

Status fsync_dir(const fs::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error(fmt::format("Failed to open folder {}: {}", dir.string(), errno_text(errno)));
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0 && err != EINVAL) return Error(fmt::format("Failed to sync folder {}: {}", dir.string(), errno_text(err)));
    return {};
}

}  // namespace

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

std::optional<fs::path> cache_dir() {
    if (auto xdg = absolute_env("XDG_CACHE_HOME")) return *xdg / "tarnwick";
    if (auto home = absolute_env("HOME")) return *home / ".cache" / "tarnwick";
    return std::nullopt;
}

fs::path system_temp_dir() {
    if (auto t = absolute_env("TMPDIR")) return *t;
    return "/tmp";
}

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
    std::string templ = (base / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr)
        return Error(fmt::format("Failed to create temporary folder in {}: {}", base.string(),
                                 errno_text(errno)));
    return TempDir(fs::path(templ));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        if (!path_.empty()) {
            std::error_code ec;
            fs::remove_all(path_, ec);
        }
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
}

fs::path TempDir::release() {
    fs::path p = std::move(path_);
    path_.clear();
    return p;
}

// ---- TempFile ----

Result<TempFile> TempFile::create_in(const fs::path& dir, std::string_view prefix,
                                     std::string_view suffix) {
    std::string templ = (dir / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
    int fd = ::mkostemps(templ.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0)
        return Error(fmt::format("Failed to create temporary file in {}: {}", dir.string(),
                                 errno_text(errno)));
    return TempFile(fs::path(templ), fd);
}

Result<TempFile> TempFile::beside(const fs::path& target, std::string_view suffix) {
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    return create_in(dir, "." + target.filename().string() + ".", suffix);
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {
    other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        discard();
        path_ = std::move(other.path_);
        other.path_.clear();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

TempFile::~TempFile() { discard(); }

void TempFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

Status TempFile::write_all(std::string_view bytes) {
    if (fd_ < 0) return Error("Temporary file is closed");
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(fmt::format("Failed to write {}: {}", path_.string(), errno_text(errno)));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Status TempFile::sync() {
    if (fd_ < 0) return Error("Temporary file is closed");
    if (::fsync(fd_) != 0)
        return Error(fmt::format("Failed to sync {}: {}", path_.string(), errno_text(errno)));
    return {};
}

Status TempFile::close() {
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0 && errno != EINTR)
        return Error(fmt::format("Failed to close {}: {}", path_.string(), errno_text(errno)));
    return {};
}

Status TempFile::commit(const fs::path& target, Durability durability) {
    if (path_.empty()) return Error("Temporary file was already used");
    mode_t mode;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        mode = 0666 & ~static_cast<mode_t>(current_umask());
    }
    auto fail = [&](Error e) {
        discard();
        return e;
    };
    if (fd_ < 0) {
        int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return fail(Error(fmt::format("Failed to open {}: {}", path_.string(), errno_text(errno))));
        fd_ = fd;
    }
    if (::fchmod(fd_, mode) != 0)
        return fail(Error(fmt::format("Failed to set permissions of {}: {}", path_.string(), errno_text(errno))));
    if (durability == Durability::Durable) {
        if (auto s = sync(); !s) return fail(std::move(s).error());
    }
    if (auto s = close(); !s) return fail(std::move(s).error());
    if (::rename(path_.c_str(), target.c_str()) != 0)
        return fail(Error(fmt::format("Failed to rename {} to {}: {}", path_.string(), target.string(),
                                      errno_text(errno))));
    path_.clear();
    // The rename is done; a failed folder sync only weakens durability after a crash.
    if (durability == Durability::Durable) (void)fsync_dir(target.parent_path());
    return {};
}

fs::path TempFile::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    fs::path p = std::move(path_);
    path_.clear();
    return p;
}

Status atomic_write(const fs::path& target, std::string_view bytes, std::string_view temp_suffix,
                    Durability durability) {
    TRY_ASSIGN(TempFile tmp, TempFile::beside(target, temp_suffix));
    TRY(tmp.write_all(bytes));
    return tmp.commit(target, durability);
}

}  // namespace tarnwick
