#pragma once
// The per-user folder and the user settings file.
//
// Per-user folder: "<base>/Tarnwick", where <base> is LOCALAPPDATA when set (non-empty,
// valid UTF-8), else XDG_DATA_HOME (when absolute), else $HOME/.local/share. The previous
// release's folder "<base>/Tarnwick 2026.1" is migrated into it on every lookup (copying only
// what is missing; never changing the old folder).

#include <filesystem>
#include <optional>

namespace tarnwick {

// The per-user folder (not created here, except by the migration). None when no base folder
// can be determined. Runs migrate_app_data_dir first.
std::optional<std::filesystem::path> app_data_dir();

// app_data_dir() / "settings.json"; None in the same cases. Runs the migration.
std::optional<std::filesystem::path> settings_path();

// Copies "settings.json", "log_config.json" and the files of "logs" from the legacy folder
// into `folder` where they are missing. Every failure is ignored.
void migrate_app_data_dir(const std::filesystem::path& folder);

}  // namespace tarnwick
