/*
 * Reads whole files and lists folders through system calls, reporting a failure as an Error with
 * the errno text. The two read_whole_file() overloads share one template, so bytes and text are
 * read alike.
 */
#include "platform/io_util.hpp"

#include "tarnwick/jobs/job_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

namespace tarnwick {
namespace fs = std::filesystem;

std::string os_error_text(int error_number) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* s = strerror_r(error_number, buf, sizeof buf);
    return fmt::format("{} (os error {})", s, error_number);
}

namespace {

template <class Buffer>
Status read_into(const fs::path& path, Buffer& out, int extra_open_flags) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_open_flags);
    if (fd < 0) return Error(os_error_text(errno));
    // Cleared only once the open has succeeded: a failed open leaves the old content, a failed
    // read leaves what was read so far.
    out.clear();
    struct stat st {};
    // The size only saves reallocations. The loop reads to the end whatever it says, so a file
    // that grows or a pipe with no size is still read.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(size_t(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, as close() may change errno.
            const int err = errno;
            ::close(fd);
            return Error(os_error_text(err));
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return {};
}

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

Status read_whole_file(const fs::path& path, std::vector<uint8_t>& out, int extra_open_flags) {
    return read_into(path, out, extra_open_flags);
}

Status read_whole_file(const fs::path& path, std::string& out, int extra_open_flags) {
    return read_into(path, out, extra_open_flags);
}

Status for_each_dir_entry(const std::string& folder, const std::function<Status(std::string_view name)>& visit) {
    std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
    if (!dir) return Error(os_error_text(errno));
    for (;;) {
        // readdir() returns null both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        struct dirent* ent = readdir(dir.get());
        if (!ent) {
            if (errno != 0) return Error(os_error_text(errno));
            return {};
        }
        const std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        TRY(visit(name));
    }
}

}  // namespace tarnwick
