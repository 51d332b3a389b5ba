/*
 * Reads and replaces the settings held in AppState and passes changes on to the settings file. Its
 * three public operations reach the shared settings through the lock in state.settings and turn a
 * failed lock into a "Lock error" result. The two writers take their save step as a parameter,
 * which the registered commands fill with save_to_user_folder. They work in opposite orders:
 * update_settings saves first and then replaces the memory, while mark_onboarding_seen changes the
 * memory first and saves under the lock.
 */
#include "commands/commands_settings.hpp"

#include <fmt/format.h>

#include "dispatch.hpp"
#include "logging/app_log_target.hpp"
#include "tarnwick/settings/settings.hpp"

namespace tarnwick::desktop {
namespace {

// Gives save_settings the one-argument shape of a SettingsSaver; no path is passed, so
// save_settings decides where the file goes.
Status save_to_user_folder(const TarnwickSettings& s) { return save_settings(s); }

}  // namespace

Result<AppSettings> get_settings(const AppState& state) {
    auto guard = state.settings->lock();
    if (!guard.ok()) {
        TWK_LOG(Error, kAppLog, "[Settings] Failed to acquire settings lock: {}", guard.error().message());
        return Error(fmt::format("Lock error: {}", guard.error().message()));
    }
    TWK_LOG(Info, kAppLog, "[Settings] get_settings called - has_seen_onboarding = {}",
            (*guard)->settings.has_seen_onboarding);
    // The first star opens the Result, the second the guard; the copy is made before the guard is
    // destroyed, so it is taken under the lock.
    return **guard;
}

Status update_settings(const AppState& state, AppSettings new_settings, const SettingsSaver& save) {
    // Both limits are tested before any lock or save, so a refused request leaves file and memory
    // untouched. A quality of 100 passes, 101 does not.
    if (new_settings.max_threads == 0) return Error("max_threads must be > 0");
    if (new_settings.settings.output.quality > 100) return Error("quality must be 0-100");

    auto lock_failed = [](const Error& e) {
        TWK_LOG(Error, kAppLog, "[Settings] Failed to acquire settings lock: {}", e.message());
        return Error(fmt::format("Lock error: {}", e.message()));
    };
    {
        // This guard ends with the block, so the file is written without holding the lock. If
        // memory holds true and the page sends false, true is both saved and stored.
        auto guard = state.settings->lock();
        if (!guard.ok()) return lock_failed(guard.error());
        // Once seen, the onboarding stays seen for the rest of the run.
        if ((*guard)->settings.has_seen_onboarding) new_settings.settings.has_seen_onboarding = true;
    }
    // Only the inner TarnwickSettings goes to the saver; max_threads lies outside it and reaches
    // memory alone.
    if (auto saved = save(new_settings.settings); !saved.ok()) {
        TWK_LOG(Error, kAppLog, "[Settings] Failed to save settings: {}", saved.error().message());
        return Error(fmt::format("Failed to save settings: {}", saved.error().message()));
    }
    auto guard = state.settings->lock();
    if (!guard.ok()) return lock_failed(guard.error());
    **guard = std::move(new_settings);
    return {};
}

// After a failed save the flag is still true in memory, so the next update_settings that succeeds
// carries it into the file.
Status mark_onboarding_seen(const AppState& state, const SettingsSaver& save) {
    TWK_LOG(Info, kAppLog, "[Onboarding] mark_onboarding_seen called - attempting to save");
    auto guard = state.settings->lock();
    if (!guard.ok()) {
        TWK_LOG(Error, kAppLog, "[Onboarding] Failed to acquire settings lock: {}", guard.error().message());
        return Error(fmt::format("Lock error: {}", guard.error().message()));
    }
    TWK_LOG(Info, kAppLog, "[Onboarding] Settings lock acquired, current value: {}",
            (*guard)->settings.has_seen_onboarding);
    (*guard)->settings.has_seen_onboarding = true;
    TWK_LOG(Info, kAppLog, "[Onboarding] Set has_seen_onboarding to true, now saving to disk...");
    // Saved while the lock is held, so that a concurrent update cannot slip in between.
    if (auto saved = save((*guard)->settings); !saved.ok()) {
        TWK_LOG(Error, kAppLog, "[Onboarding] Failed to save onboarding status: {}", saved.error().message());
        return Error(fmt::format("Failed to save settings: {}", saved.error().message()));
    }
    TWK_LOG(Info, kAppLog, "[Onboarding] Successfully saved has_seen_onboarding=true to disk");
    return {};
}

namespace {

struct SettingsArgs {
    AppSettings new_settings;
};
// The value under "newSettings" is read by way of AppSettingsFromChannel, not directly as
// AppSettings.
void tarnwick_describe(rec::Fields<SettingsArgs>& f) {
    f.name("SettingsArgs").required_as<AppSettingsFromChannel>("newSettings", &SettingsArgs::new_settings);
}

}  // namespace

void register_settings_commands(CommandTable& table) {
    table.add("get_settings", CommandKind::Sync,
              [](CommandContext& ctx) { return get_settings(ctx.state<AppState>()); });
    table.add("update_settings", CommandKind::Sync, [](CommandContext& ctx, SettingsArgs a) {
        return update_settings(ctx.state<AppState>(), std::move(a.new_settings), save_to_user_folder);
    });
    table.add("mark_onboarding_seen", CommandKind::Sync, [](CommandContext& ctx) {
        return mark_onboarding_seen(ctx.state<AppState>(), save_to_user_folder);
    });
}

}  // namespace tarnwick::desktop
