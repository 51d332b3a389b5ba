#pragma once
// The file filters of a saved batch job and the folder scan that applies them.

#include "tarnwick/base/error.hpp"
#include "tarnwick/record/fwd.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// Which files of a job's input folder take part. A value-initialised record holds the
// values of a fresh job.
struct FileFilters {
    // Extensions without the leading dot, compared without regard to case.
    std::vector<std::string> extensions{"jpg", "jpeg", "png", "webp"};
    bool include_subdirectories = false;
    std::optional<std::uint64_t> min_file_size_kb;  // inclusive, KiB
    std::optional<std::uint64_t> max_file_size_kb;  // inclusive, KiB

    bool operator==(const FileFilters&) const = default;
};
void tarnwick_describe(rec::Fields<FileFilters>& f);

// One file that passed the filters.
struct FileEntry {
    std::string path;       // the folder as passed, "/", the name (lossy UTF-8)
    std::string file_name;  // the entry's name, or "unknown" when it is not UTF-8
    std::uint64_t size_bytes = 0;
    std::string modified;  // 2024-05-01T12:34:56+00:00, or "unknown"

    bool operator==(const FileEntry&) const = default;
};
void tarnwick_describe(rec::Fields<FileEntry>& f);

struct ScanResult {
    std::vector<FileEntry> files;        // in the order the file system listed them
    std::uint64_t total_count = 0;       // every regular file seen, kept or not
    std::uint64_t total_size_bytes = 0;  // their sizes added up
    std::uint64_t filtered_count = 0;    // files.size()
};
void tarnwick_describe(rec::Fields<ScanResult>& f);

// Lists the files of `folder` that pass `filters`, descending into subfolders when the
// filters ask for it. Symbolic links are followed, except into a folder that is already
// being walked (a link loop), which is ignored. Errors: "Directory does not exist: {}",
// "Path is not a directory: {}", or the system's message for a folder that cannot be read.
// `leave_out`, a folder below `folder` (by identity), is not walked and its files are not
// counted: a job whose output folder lies inside its input folder never reads its outputs.
Result<ScanResult> scan_job_directory(std::string_view folder, const FileFilters& filters,
                                      const std::optional<std::string>& leave_out = std::nullopt);

// The walk behind it, for one folder: appends kept files and adds every regular file to the
// totals; `recursive` descends into subfolders.
Status scan_directory_recursive(std::string_view folder, const FileFilters& filters, std::vector<FileEntry>& files,
                                std::uint64_t& total_size, std::uint64_t& total_count, bool recursive,
                                const std::optional<std::string>& leave_out = std::nullopt);

// The result as compact JSON for the desktop program (keys in declaration order).
Result<std::string> scan_result_to_json(const ScanResult& result);

}  // namespace tarnwick
