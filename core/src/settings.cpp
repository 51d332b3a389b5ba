/*
 * Finds the per-user data folder and the settings file path inside it, bringing files over from
 * the legacy folder on the way. Each settings_path call goes through app_data_dir, which picks a
 * base folder from the environment and runs the migration before it returns. Filesystem errors
 * during the migration are swallowed, so the caller gets a path even when nothing could be created
 * or copied.
 */
#include "tarnwick/settings.hpp"

#include "tarnwick/text.hpp"

#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

namespace tarnwick {
namespace fs = std::filesystem;

namespace {

constexpr const char* kFolderName = "Tarnwick";
constexpr const char* kLegacyFolderName = "Tarnwick 2026.1";

// A variable that is unset, empty or not valid UTF-8 counts as absent.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

// The folder that holds the per-user folder and the legacy folder.
std::optional<fs::path> base_data_dir() {
    if (auto v = env_text("LOCALAPPDATA")) return fs::path(*v);
    // A relative XDG_DATA_HOME is skipped, and the lookup falls through to HOME.
    if (auto v = env_text("XDG_DATA_HOME"); v && fs::path(*v).is_absolute()) return fs::path(*v);
    if (auto v = env_text("HOME")) return fs::path(*v) / ".local" / "share";
    return std::nullopt;
}

// A dangling link counts as existing here, so copy_if_missing leaves it alone.
bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

void copy_if_missing(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (!fs::is_regular_file(from, ec) || exists_no_follow(to)) return;
    fs::copy_file(from, to, fs::copy_options::skip_existing, ec);
}

}  // namespace

// Copies rather than moves: the legacy folder stays, so this work is repeated on every lookup, and
// files already in the new folder are kept.
void migrate_app_data_dir(const fs::path& folder) {
    auto base = base_data_dir();
    if (!base) return;
    const fs::path legacy = *base / kLegacyFolderName;
    std::error_code ec;
    if (!fs::exists(legacy, ec)) return;

    fs::create_directories(folder, ec);
    for (const char* name : {"settings.json", "log_config.json"}) copy_if_missing(legacy / name, folder / name);

    const fs::path legacy_logs = legacy / "logs";
    if (!fs::is_directory(legacy_logs, ec)) return;
    const fs::path logs = folder / "logs";
    if (fs::is_directory(logs, ec)) {
        fs::directory_iterator it(logs, ec);
        // One entry in the new logs folder is enough to skip the log copy.
        if (!ec && it != fs::directory_iterator()) return;
    }
    fs::create_directories(logs, ec);
    fs::directory_iterator it(legacy_logs, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code ec2;
        if (!it->is_regular_file(ec2)) continue;
        copy_if_missing(it->path(), logs / it->path().filename());
    }
}

std::optional<fs::path> app_data_dir() {
    auto base = base_data_dir();
    if (!base) return std::nullopt;
    fs::path folder = *base / kFolderName;
    migrate_app_data_dir(folder);
    return folder;
}

std::optional<fs::path> settings_path() {
    auto dir = app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / "settings.json";
}

}  // namespace tarnwick
