#pragma once
// File helpers of the image modules: whole-file reads and writes that replace a file only
// once its new content is complete (a private file beside the target, then a rename).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tarnwick/error.hpp"

namespace tarnwick {

// The system's text for errno `err`.
std::string system_error_text(int err);

Status read_whole_file(const std::filesystem::path& path, std::vector<uint8_t>& out);

// A file created exclusively beside its target (same folder, so the rename stays on one file
// system). Removed on destruction unless committed.
class TempFile {
public:
    // Errors carry the system's text only; callers put their own message in front.
    static Result<TempFile> create_beside(const std::filesystem::path& target);

    TempFile(TempFile&& o) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    ~TempFile();

    const std::filesystem::path& path() const { return tmp_; }
    Status write_all(const void* data, size_t size);
    // Closes the file and renames it over the target.
    Status commit();

private:
    TempFile(std::filesystem::path target, std::filesystem::path tmp, int fd)
        : target_(std::move(target)), tmp_(std::move(tmp)), fd_(fd) {}
    std::filesystem::path target_, tmp_;
    int fd_ = -1;
    bool done_ = false;
};

}  // namespace tarnwick
