/*
 * Keeps the store as one JSON object in memory and moves it to and from its file. Each public
 * operation takes the mutex and then calls load_locked, so the first one to run reads the file and
 * a failed read stops the operation before it touches the data. Changes set a dirty flag, and save
 * writes only when that flag is set.
 */
#include "plugins/kv_store.hpp"

#include "tarnwick/platform/files.hpp"
#include "tarnwick/platform/paths.hpp"

#include <cerrno>
#include <cmath>
#include <system_error>

namespace tarnwick::desktop {

namespace {

// A number that JSON cannot carry would be written as null and come back different.
bool has_non_finite(const nlohmann::json& v) {
    if (v.is_number_float()) return !std::isfinite(v.get<double>());
    // Nested values are searched too: an object holding the array [1, NaN] is refused because of
    // its inner element.
    if (v.is_structured())
        for (const auto& item : v)
            if (has_non_finite(item)) return true;
    return false;
}

}  // namespace

// The caller must already hold mutex_, which is not recursive, so this must not lock it again.
// `loaded_` stays false on a failure, so the next operation tries the file again and a repaired
// file is picked up without a restart.
Status KvStore::load_locked() {
    if (loaded_) return {};
    std::error_code ec;
    if (!std::filesystem::exists(file_, ec)) {
        loaded_ = true;
        return {};
    }
    auto text = read_utf8_file(file_, kStateFileCap);
    if (!text.ok()) return Error("Failed to read store " + file_.string() + ": " + text.error().message());
    // With exceptions turned off, the parser reports bad text as a discarded value, which is
    // tested below.
    auto parsed = nlohmann::json::parse(text.value(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return Error("Failed to read store " + file_.string() + ": not a JSON object");
    data_ = std::move(parsed);
    loaded_ = true;
    return {};
}

Result<std::optional<nlohmann::json>> KvStore::get(std::string_view key) {
    std::lock_guard lock(mutex_);
    TRY(load_locked());
    auto it = data_.find(key);
    if (it == data_.end()) return std::optional<nlohmann::json>();
    return std::optional<nlohmann::json>(*it);
}

Status KvStore::set(std::string_view key, nlohmann::json value) {
    // Checked before anything is loaded or changed, so a refused value leaves the store as it was.
    if (has_non_finite(value)) return Error("Store values cannot hold NaN or infinite numbers");
    std::lock_guard lock(mutex_);
    TRY(load_locked());
    data_[std::string(key)] = std::move(value);
    dirty_ = true;
    return {};
}

Result<bool> KvStore::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    TRY(load_locked());
    bool had = data_.erase(std::string(key)) > 0;
    // Removing an absent key does not cause a write, but it must not clear the mark left by an
    // earlier change either.
    dirty_ = dirty_ || had;
    return had;
}

Result<std::vector<std::string>> KvStore::keys() {
    std::lock_guard lock(mutex_);
    TRY(load_locked());
    std::vector<std::string> out;
    for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back(it.key());
    return out;  // nlohmann::json keeps its members sorted
}

Status KvStore::clear() {
    std::lock_guard lock(mutex_);
    TRY(load_locked());
    // Must come before the reset below, which would make the store look empty already.
    dirty_ = dirty_ || !data_.empty();
    data_ = nlohmann::json::object();
    return {};
}

Status KvStore::save() {
    std::lock_guard lock(mutex_);
    TRY(load_locked());
    if (!dirty_) return {};
    std::error_code ec;
    if (file_.has_parent_path()) std::filesystem::create_directories(file_.parent_path(), ec);
    if (ec) return Error("Failed to save store " + file_.string() + ": " + os_error_text(ec.value()));
    auto written = atomic_write(file_, data_.dump(2));
    if (!written.ok()) return Error("Failed to save store " + file_.string() + ": " + written.error().message());
    // Cleared only after the write succeeded, so a failed save can be tried again with the changes
    // still pending.
    dirty_ = false;
    return {};
}

}  // namespace tarnwick::desktop
