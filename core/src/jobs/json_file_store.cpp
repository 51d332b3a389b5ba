/*
 * Manages a folder of JSON files: it maps names to paths, reads, writes, removes and lists the
 * files, and wraps failures in the messages of its config. checked_path is the step that refuses a
 * name whose stem is not a plain file name, and remove goes through it; path_of builds the same
 * path without that check.
 */
#include "tarnwick/jobs/json_file_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "tarnwick/base/text.hpp"
#include "tarnwick/platform/paths.hpp"

namespace tarnwick {
namespace {

// Follows links, so a link whose target is gone counts as missing, as does a path that cannot be
// examined.
bool attributes_readable(const std::filesystem::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// The pattern comes from the config at run time, hence fmt::runtime; one without {} comes out
// unchanged, and a malformed one throws.
std::string with_quoted(const std::string& pattern, const std::string& quoted) {
    return fmt::format(fmt::runtime(pattern), quoted);
}

}  // namespace

Result<JsonFileFolder> JsonFileFolder::create(std::filesystem::path folder, JsonFileStoreConfig config) {
    if (!attributes_readable(folder)) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return Error(os_error_text(ec.value())).context(with_quoted(config.create_failed, quote_path(folder)));
    }
    return JsonFileFolder(std::move(folder), std::move(config));
}

std::string JsonFileFolder::message(const std::string& operation, const std::filesystem::path& path) const {
    return with_quoted(operation, quote_path(path));
}

std::string JsonFileFolder::stem_of(std::string_view name) const {
    return config_.stem ? config_.stem(name) : std::string(name);
}

std::filesystem::path JsonFileFolder::path_of(std::string_view name) const {
    return folder_ / (stem_of(name) + ".json");
}

Result<std::filesystem::path> JsonFileFolder::checked_path(std::string_view name, const std::string& operation) const {
    const std::string stem = stem_of(name);
    std::filesystem::path path = folder_ / (stem + ".json");
    // Tests the stem rather than the name, since the stem is what becomes part of the path.
    if (!is_plain_file_name(stem))
        return Error(with_quoted(config_.invalid_name, quote_string(name))).context(message(operation, path));
    return path;
}

Result<std::string> JsonFileFolder::read_text(const std::filesystem::path& path) const {
    auto text = read_utf8_file(path);
    if (!text.ok()) return std::move(text).error().context(message(config_.read_failed, path));
    return text;
}

Status JsonFileFolder::write_text(const std::filesystem::path& path, const std::string& text) const {
    return atomic_write(path, text).context(message(config_.write_failed, path));
}

Result<bool> JsonFileFolder::remove(std::string_view name) const {
    TRY_ASSIGN(const std::filesystem::path path, checked_path(name, config_.delete_failed));
    // False tells the caller there was nothing to delete, which is not an error.
    if (!attributes_readable(path)) return false;
    // unlink never follows a link: a file that is a link loses only the link.
    if (::unlink(path.c_str()) != 0) return Error(os_error_text(errno)).context(message(config_.delete_failed, path));
    return true;
}

Result<std::vector<std::filesystem::path>> JsonFileFolder::json_files() const {
    std::vector<std::filesystem::path> paths;
    // A folder that has disappeared since create lists as empty.
    if (!attributes_readable(folder_)) return paths;
    Status listed = for_each_dir_entry(folder_.string(), [&](std::string_view name) -> Status {
        if (has_json_extension(name)) paths.push_back(folder_ / std::string(name));
        return {};
    });
    if (!listed.ok()) {
        if (config_.list_failed.empty()) return std::move(listed).error();
        return std::move(listed).error().context(message(config_.list_failed, folder_));
    }
    return paths;
}

// Calls `work` from several threads in no fixed order, so it must not touch shared state
// unguarded; writing only to slot i is fine. Ranges of 16 or fewer are not split, so a short list
// stays in one task.
void JsonFileFolder::for_each_index(size_t count, const std::function<void(size_t)>& work) {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, count, 16), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t i = r.begin(); i != r.end(); ++i) work(i);
    });
}

}  // namespace tarnwick
