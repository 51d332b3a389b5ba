#pragma once
// The window's key-value store: one JSON object kept in a file of the per-user folder.
//
// Values are free JSON values under text keys. Changes are held in memory until `save`,
// which replaces the file atomically (a crash mid-save leaves the previous file whole).
// The file is read on first use, not at construction, so an unused store costs nothing at
// start-up. A file that cannot be read as a JSON object is never overwritten silently: the
// store refuses to work until the file is fixed or removed, so a user's data is not lost to a
// save made over it.
//
// Safe to use from several threads.

#include "tarnwick/base/error.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::desktop {

// The store's file name inside the per-user folder.
inline constexpr const char* kKvStoreFileName = "store.json";

class KvStore {
public:
    explicit KvStore(std::filesystem::path file) : file_(std::move(file)) {}

    const std::filesystem::path& file() const { return file_; }

    Result<std::optional<nlohmann::json>> get(std::string_view key);
    Status set(std::string_view key, nlohmann::json value);
    // Whether the key was there.
    Result<bool> remove(std::string_view key);
    Result<std::vector<std::string>> keys();  // sorted
    Status clear();
    // Writes the whole store (pretty JSON) when it has unsaved changes.
    Status save();

private:
    Status load_locked();

    std::filesystem::path file_;
    std::mutex mutex_;
    bool loaded_ = false;
    bool dirty_ = false;
    nlohmann::json data_ = nlohmann::json::object();
};

}  // namespace tarnwick::desktop
