#include "io_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

namespace tarnwick {
namespace fs = std::filesystem;

std::string system_error_text(int err) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* s = strerror_r(err, buf, sizeof buf);
    return fmt::format("{} (os error {})", s, err);
}

Status read_whole_file(const fs::path& path, std::vector<uint8_t>& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error(system_error_text(errno));
    out.clear();
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(size_t(st.st_size));
    uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return Error(system_error_text(err));
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return {};
}

namespace {

// The process's umask, read without changing it (umask(2) would race other threads).
mode_t current_umask() {
    static const mode_t mask = [] {
        std::ifstream in("/proc/self/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("Umask:", 0) == 0) return mode_t(std::strtoul(line.c_str() + 6, nullptr, 8));
        return mode_t(022);
    }();
    return mask;
}

}  // namespace

Result<TempFile> TempFile::create_beside(const fs::path& target) {
    fs::path dir = target.parent_path();
    const std::string name = target.filename().string();
    std::string tmpl = (dir.empty() ? fs::path(".") : dir) / ("." + name + ".tmp-XXXXXX");
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) return Error(system_error_text(errno));
    // mkostemp makes the file private; the output gets the mode a plain create would give.
    mode_t mode = 0666 & ~current_umask();
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
    ::fchmod(fd, mode);
    return TempFile(target, fs::path(buf.data()), fd);
}

TempFile::TempFile(TempFile&& o) noexcept
    : target_(std::move(o.target_)), tmp_(std::move(o.tmp_)), fd_(o.fd_), done_(o.done_) {
    o.fd_ = -1;
    o.done_ = true;
}

TempFile::~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!done_) ::unlink(tmp_.c_str());
}

Status TempFile::write_all(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd_, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(system_error_text(errno));
        }
        p += n;
        size -= size_t(n);
    }
    return {};
}

Status TempFile::commit() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Error(system_error_text(errno));
    if (::rename(tmp_.c_str(), target_.c_str()) != 0) return Error(system_error_text(errno));
    done_ = true;
    return {};
}

}  // namespace tarnwick
