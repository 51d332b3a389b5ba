/*
 * Walks a folder and collects the files that pass a job's extension and size filters, while
 * counting the number and bytes of all regular files met. scan_job_directory checks the folder and
 * builds the result; scan_directory_recursive notes the identities of the start folder and the
 * left-out folder; walk then recurses, adding to the caller's list and counters by reference.
 * Folders are compared by device and inode rather than by path, so another spelling or a link
 * still counts as the same folder.
 */
#include "tarnwick/jobs/job_scan.hpp"

#include "tarnwick/base/rfc3339.hpp"
#include "tarnwick/base/text.hpp"

#include "tarnwick/platform/files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

namespace tarnwick {
namespace {

// Text after the last dot; none for a name without a dot or whose only dot leads.
std::optional<std::string_view> extension_of(std::string_view name) {
    // "a.tar.gz" gives "gz", ".profile" gives none, and "photo." gives an empty extension.
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// Changes only the bytes A to Z ('A' 65 becomes 'a' 97), whatever the locale, so multi-byte UTF-8
// characters pass through intact.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// Wanted extensions are compared without a dot: "JPG" matches "a.jpg", ".jpg" matches nothing. An
// empty list lets no file through.
bool extension_matches(std::string_view name, const std::vector<std::string>& extensions) {
    auto ext = extension_of(name);
    if (!ext) return false;
    if (!is_valid_utf8(*ext)) return false;
    std::string lower = ascii_lower(*ext);
    for (const auto& wanted : extensions)
        if (ascii_lower(wanted) == lower) return true;
    return false;
}

std::string modified_text(const struct stat& st) {
    // Whole seconds only; a time before 1970 has no text.
    if (st.st_mtim.tv_sec < 0) return "unknown";
    // Beyond the calendar's last year (262143) the date has no text either.
    constexpr long long kMaxSeconds = 8'210'298'412'799LL;
    if (st.st_mtim.tv_sec > kMaxSeconds) return "unknown";
    return format_rfc3339_seconds(std::chrono::sys_seconds{std::chrono::seconds{st.st_mtim.tv_sec}});
}

std::string join(std::string_view folder, std::string_view name) {
    std::string out(folder);
    if (out.empty() || out.back() != '/') out += '/';
    out.append(name);
    return out;
}

using FolderId = std::pair<dev_t, ino_t>;

// `ancestors` holds the folders from the start down to this one, not all folders visited, so a
// folder reached through two sibling links is listed twice. The size comes before the count and
// both have the same type, so swapped arguments would compile.
Status walk(const std::string& folder, const FileFilters& filters, std::vector<FileEntry>& files,
            std::uint64_t& total_size, std::uint64_t& total_count, bool recursive, std::vector<FolderId>& ancestors,
            const std::optional<FolderId>& leave_out) {
    return for_each_dir_entry(folder, [&](std::string_view name) -> Status {
        std::string path = join(folder, name);
        struct stat st;
        if (stat(path.c_str(), &st) != 0) return {};  // a dangling link is neither file nor folder

        if (S_ISREG(st.st_mode)) {
            auto size = static_cast<std::uint64_t>(st.st_size);
            // Counted before the filters, so the totals include files that are then dropped.
            total_count += 1;
            total_size += size;
            if (!extension_matches(name, filters.extensions)) return {};
            // Rounded down to whole KiB: a maximum of 1 still admits 2047 bytes, and a minimum of
            // 1 refuses 1023.
            std::uint64_t kib = size >> 10;
            if (filters.min_file_size_kb && kib < *filters.min_file_size_kb) return {};
            if (filters.max_file_size_kb && kib > *filters.max_file_size_kb) return {};
            files.push_back(FileEntry{utf8_lossy(path), is_valid_utf8(name) ? std::string(name) : std::string("unknown"),
                                      size, modified_text(st)});
        } else if (S_ISDIR(st.st_mode) && recursive) {
            FolderId id{st.st_dev, st.st_ino};
            // With no left-out folder the optional is empty and equals no id.
            if (id == leave_out) return {};
            bool on_the_way_down = false;
            for (const auto& a : ancestors)
                if (a == id) on_the_way_down = true;
            if (on_the_way_down) return {};  // a link back up: walking it would never end
            ancestors.push_back(id);
            Status s = walk(path, filters, files, total_size, total_count, true, ancestors, leave_out);
            // Popped before the error check so that the list is balanced on both ways out.
            ancestors.pop_back();
            if (!s.ok()) return s;
        }
        return {};
    });
}

}  // namespace

Status scan_directory_recursive(std::string_view folder, const FileFilters& filters, std::vector<FileEntry>& files,
                                std::uint64_t& total_size, std::uint64_t& total_count, bool recursive,
                                const std::optional<std::string>& leave_out) {
    std::string path(folder);
    std::vector<FolderId> ancestors;
    struct stat st;
    // The start folder goes in first, so a link back to it is caught too.
    if (stat(path.c_str(), &st) == 0) ancestors.emplace_back(st.st_dev, st.st_ino);
    std::optional<FolderId> left_out;
    // A path with a zero byte would be cut short by c_str() and could name another folder. If the
    // path is missing or not a folder, nothing is left out.
    if (leave_out && leave_out->find('\0') == std::string::npos && stat(leave_out->c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode))
        left_out = FolderId{st.st_dev, st.st_ino};
    return walk(path, filters, files, total_size, total_count, recursive, ancestors, left_out);
}

Result<ScanResult> scan_job_directory(std::string_view folder, const FileFilters& filters,
                                      const std::optional<std::string>& leave_out) {
    std::string path(folder);
    struct stat st;
    if (path.find('\0') != std::string::npos || stat(path.c_str(), &st) != 0)
        return Error("Directory does not exist: " + path);
    if (!S_ISDIR(st.st_mode)) return Error("Path is not a directory: " + path);

    ScanResult result;
    TRY(scan_directory_recursive(path, filters, result.files, result.total_size_bytes, result.total_count,
                                 filters.include_subdirectories, leave_out));
    result.filtered_count = result.files.size();
    return result;
}

}  // namespace tarnwick
