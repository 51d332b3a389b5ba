#include "tarnwick/platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "tarnwick/base/text.hpp"

namespace tarnwick {
namespace fs = std::filesystem;

std::string os_error_text(int error_number) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* s = strerror_r(error_number, buf, sizeof buf);
    return fmt::format("{} (os error {})", s, error_number);
}

namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Opens without blocking (a named pipe with no writer would otherwise block the open, and
// its reads) and checks the kind and size on the open descriptor. Returns the size.
Result<uint64_t> open_regular(const fs::path& path, uint64_t max_bytes, int& fd_out) {
    fd_out = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd_out < 0) return Error(os_error_text(errno));
    struct stat st {};
    if (::fstat(fd_out, &st) != 0) return Error(os_error_text(errno));
    if (S_ISDIR(st.st_mode)) return Error(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return Error(fmt::format("Not a regular file: {}", display_path(path)));
    const uint64_t size = st.st_size > 0 ? uint64_t(st.st_size) : 0;
    if (size > max_bytes)
        return Error(fmt::format("File too large: {} ({} bytes, at most {})", display_path(path), size, max_bytes));
    return size;
}

template <class Buffer>
Status read_into(const fs::path& path, Buffer& out, uint64_t max_bytes) {
    out.clear();
    int raw = -1;
    auto size = open_regular(path, max_bytes, raw);
    Fd fd(raw);
    if (!size.ok()) return std::move(size).error();
    out.reserve(size_t(*size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(os_error_text(errno));
        }
        if (n == 0) break;
        // A file that grows while it is read is held to the same cap.
        if (uint64_t(out.size()) + uint64_t(n) > max_bytes)
            return Error(fmt::format("File too large: {} (more than {} bytes)", display_path(path), max_bytes));
        out.insert(out.end(), buf, buf + n);
    }
    return {};
}

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

Status check_regular_file(const fs::path& path, uint64_t max_bytes) {
    int raw = -1;
    auto size = open_regular(path, max_bytes, raw);
    Fd fd(raw);
    if (!size.ok()) return std::move(size).error();
    return {};
}

Status read_whole_file(const fs::path& path, std::vector<uint8_t>& out, uint64_t max_bytes) {
    return read_into(path, out, max_bytes);
}

Status read_whole_file(const fs::path& path, std::string& out, uint64_t max_bytes) {
    return read_into(path, out, max_bytes);
}

Result<std::string> read_utf8_file(const fs::path& path, uint64_t max_bytes) {
    std::string out;
    TRY(read_whole_file(path, out, max_bytes));
    if (!is_valid_utf8(out)) return Error("stream did not contain valid UTF-8");
    return out;
}

Status for_each_dir_entry(const std::string& folder, const std::function<Status(std::string_view name)>& visit) {
    std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
    if (!dir) return Error(os_error_text(errno));
    for (;;) {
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

Status sync_folder(const fs::path& folder) {
    Fd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return Error(os_error_text(errno));
    // Some file systems cannot sync a folder (EINVAL); their entries are then as durable as
    // they can be.
    if (::fsync(fd.get()) != 0 && errno != EINVAL) return Error(os_error_text(errno));
    return {};
}

bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

Result<fs::path> unique_output_path(const fs::path& base, const std::function<bool(const fs::path&)>& taken) {
    if (!taken(base)) return base;

    // Split as a path library that ignores trailing separators does: "dir/" names "dir".
    std::string trimmed = base.native();
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    if (trimmed.find_first_not_of('/') == std::string::npos) return Error("Invalid path");
    const fs::path p(trimmed);
    const std::string name = p.filename().native();
    if (name.empty() || name == "." || name == "..") return Error("Invalid filename");
    const fs::path parent = p.parent_path();

    // The extension is what follows the last dot, unless that dot starts the name.
    std::string stem = name, ext;
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
        if (ext == ".") ext.clear();  // "trail." has no extension to keep: trail_2
    }
    for (int n = 2; n <= 9999; ++n) {
        const std::string candidate_name = fmt::format("{}_{}{}", stem, n, ext);
        fs::path candidate = parent.empty() ? fs::path(candidate_name) : parent / candidate_name;
        if (!taken(candidate)) return candidate;
    }
    return Error("Could not generate unique filename (tried 9999 variants)");
}

bool has_json_extension(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return name.substr(dot + 1) == "json";
}

}  // namespace tarnwick
