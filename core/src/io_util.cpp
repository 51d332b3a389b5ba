/*
 * Loads whole files through raw descriptor calls and turns errno values into the text of each
 * error it returns.
 */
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
    // Cleared only once the open has succeeded, so a failed open leaves the caller's bytes as they
    // were.
    out.clear();
    struct stat st {};
    // Only a hint: the loop reads until end of file, so a file that reports size 0 still comes in
    // whole.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(size_t(st.st_size));
    uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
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

}  // namespace tarnwick
