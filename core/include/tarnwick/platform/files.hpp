#pragma once
// Reading user files and naming files in a folder: the one whole-file reader (regular files
// only, opened without blocking, with a size cap), the system's error texts, folder listing
// and folder sync, and the checks for names that become file names.
//
// Writing files atomically lives in paths.hpp (TempFile, atomic_write).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/base/error.hpp"

namespace tarnwick {

// Size caps of the user files we read whole. A file above its cap is refused instead of
// read: a mistaken path (a disk image, a video) must not exhaust memory.
inline constexpr uint64_t kNoSizeCap = std::numeric_limits<uint64_t>::max();
inline constexpr uint64_t kStateFileCap = 16u << 20;             // settings, jobs, templates, log configuration
inline constexpr uint64_t kConfigFileCap = 16u << 20;            // configuration files
inline constexpr uint64_t kModelFileCap = uint64_t(4) << 30;     // ONNX models
inline constexpr uint64_t kWatermarkFileCap = uint64_t(256) << 20;  // watermark images

// Text of a system error number: "<strerror text> (os error <n>)".
std::string os_error_text(int error_number);

// Checks that `path` names a regular file (links followed) of at most `max_bytes`, without
// blocking on a named pipe or a device. Errors: the system's text when it cannot be opened
// or is a folder ("Is a directory (os error 21)"), "Not a regular file: {path}", "File too large: {path} ({size} bytes, at most {cap})".
// For files that a library opens itself after us (models, images).
Status check_regular_file(const std::filesystem::path& path, uint64_t max_bytes);

// The whole of a regular file (with the checks of check_regular_file) into `out`, its old
// content replaced. The file is read from the descriptor the check was made on, and never
// beyond the cap even when it grows meanwhile.
Status read_whole_file(const std::filesystem::path& path, std::vector<uint8_t>& out,
                       uint64_t max_bytes = kNoSizeCap);
Status read_whole_file(const std::filesystem::path& path, std::string& out, uint64_t max_bytes = kNoSizeCap);

// The whole file as text; also fails ("stream did not contain valid UTF-8") when it is not
// UTF-8.
Result<std::string> read_utf8_file(const std::filesystem::path& path, uint64_t max_bytes = kStateFileCap);

// Calls `visit` with the name of every entry of `folder` but "." and "..", in the order the
// system lists them, while the folder stays open. A folder that cannot be opened or read
// fails with os_error_text; a failure of `visit` ends the listing and is returned.
Status for_each_dir_entry(const std::string& folder, const std::function<Status(std::string_view name)>& visit);

// Flushes a folder's entries (a rename or a new file in it) to the disk. "" is ".".
Status sync_folder(const std::filesystem::path& folder);

// True for a text usable as one file name inside a folder: not empty, not "." or "..",
// no "/", "\\", ":" or NUL.
bool is_plain_file_name(std::string_view name);

// A free name for an output: `base` unchanged when `taken(base)` is false; else, in the same
// folder, the first of "<stem>_2.<ext>" ... "<stem>_9999.<ext>" that is not taken (the suffix
// goes before the last dot of the file name, unless that dot starts it: archive.tar_2.gz,
// .hidden_2, notes_2; "dir/" names "dir"). `taken` says whether a name is in use: something
// on disk for a one-off save, or the names a run has handed out already. The bytes of the
// name are kept as they are. Errors "Invalid path" (no file name at all), "Invalid filename"
// ("." or ".."), "Could not generate unique filename (tried 9999 variants)".
Result<std::filesystem::path> unique_output_path(const std::filesystem::path& base,
                                                 const std::function<bool(const std::filesystem::path&)>& taken);

// Whether a folder entry is a ".json" file: an extension after a dot that does not start
// the name.
bool has_json_extension(std::string_view name);

}  // namespace tarnwick
