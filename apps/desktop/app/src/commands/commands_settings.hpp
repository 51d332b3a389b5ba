#pragma once
// The settings commands: read the settings the program holds, replace them (saving their
// file), and record that the user has seen the onboarding.

#include "tarnwick/base/error.hpp"

#include "records/app_settings.hpp"
#include "state.hpp"

namespace tarnwick::desktop {

class CommandTable;
void register_settings_commands(CommandTable& table);

// Saves the settings file; the default is the per-user "settings.json". Tests put their own.
using SettingsSaver = std::function<Status(const TarnwickSettings&)>;

// "Lock error: {}".
Result<AppSettings> get_settings(const AppState& state);
// Errors "max_threads must be > 0", "quality must be 0-100", "Lock error: {}",
// "Failed to save settings: {}". A failed save changes nothing in memory.
Status update_settings(const AppState& state, AppSettings new_settings, const SettingsSaver& save);
// Errors "Lock error: {}", "Failed to save settings: {}" (the flag stays set in memory).
Status mark_onboarding_seen(const AppState& state, const SettingsSaver& save);

}  // namespace tarnwick::desktop
