#pragma once
// File and folder commands: showing a folder (or a web page) in the desktop's browser,
// reading and writing whole text files where the user pointed, finding a free output name
// and probing an image.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/base/error.hpp"

namespace tarnwick::desktop {

class CommandTable;
// The file and folder commands, request_cancel and ai_get_device_info. The text-file
// commands need a FileAccessGrants in the managed state (added at set-up when missing).
void register_file_commands(CommandTable& table);

// The places the page may read or write text files: what the user chose in the page's own
// open and save dialogs during this run, and the per-user folder. The dialog routing records
// every answer here; the text-file commands consult it, so a page (or a script injected into
// it) cannot name an arbitrary file of the machine.
class FileAccessGrants {
public:
    // Files picked in an open dialog: readable.
    void grant_read(const std::filesystem::path& file);
    // A file named in a save dialog: writable (and readable).
    void grant_write(const std::filesystem::path& file);
    // A folder picked in a folder dialog: everything below it readable and writable.
    void grant_folder(const std::filesystem::path& folder);

    bool may_read(const std::filesystem::path& file) const;
    bool may_write(const std::filesystem::path& file) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> read_files_;
    std::vector<std::filesystem::path> write_files_;
    std::vector<std::filesystem::path> folders_;
};

// The largest text file read_text_file returns.
inline constexpr uint64_t kTextFileCap = 16u << 20;

// Shows an existing folder, or opens an https address, with "xdg-open" (one argument, no
// shell, not waited for). Anything else is refused. Error: "Failed to open folder: {}".
Status open_folder(std::string_view path);

// The whole file as UTF-8 text (a byte-order mark is kept). Error "Failed to read file: {}";
// the same reason is logged as "[FileIO] Failed to read text file: {}".
Result<std::string> read_text_file(const FileAccessGrants& grants, const std::string& path);
// Creates the missing parent folders, then replaces the file atomically with `content`.
// Errors "Failed to create directory: {}", "Failed to write file: {}" (each logged).
Status write_text_file(const FileAccessGrants& grants, const std::string& path, const std::string& content);

// `base` unchanged when nothing exists there; else the first of "<stem>_2.<ext>" ...
// "<stem>_9999.<ext>" in the same folder at which nothing exists. Errors "Invalid path",
// "Invalid filename", "Could not generate unique filename (tried 9999 variants)".
Result<std::string> generate_unique_output_path(const std::string& base);

// What probe_image finds out about an image file.
struct ProbeFacts {
    uint32_t width = 0;
    uint32_t height = 0;
    std::string format;  // the extension in lower case, or "unknown"
    bool has_exif = false;
};
// Errors "File not found: {}" (the path as given), "Could not open image: {}".
Result<ProbeFacts> probe_image_file(const std::string& path);

}  // namespace tarnwick::desktop
