/*
 * Fills the command table with two callbacks: set-up hands the window to the logger, looks at the
 * GPU and titles window "main", and close prunes the session logs. Both may run after the
 * registering function has returned, so they share its logging hooks and one flag through shared
 * pointers. The flag carries a single fact from set-up to close: window "main" was there.
 */
#include "startup.hpp"

#include "dispatch.hpp"
#include "logging/app_log_target.hpp"
#include "state.hpp"

#include "tarnwick/ai/ai_pipeline.hpp"
#include "tarnwick/base/version.hpp"

#include <fmt/format.h>

#include <atomic>
#include <memory>

namespace tarnwick::desktop {

std::string main_window_title() { return "Tarnwick " + std::string(version()); }

void register_startup_steps(CommandTable& table, StartupLogging logging) {
    auto log = std::make_shared<StartupLogging>(std::move(logging));
    // Set by the set-up step when window "main" exists: only then is the close handler
    // attached, and only an attached handler prunes.
    auto attached = std::make_shared<std::atomic<bool>>(false);

    table.on_setup([log, attached](Shell& shell, const StateRegistry& state) {
        TWK_LOG(Trace, kSessionTrace, "SETUP[1]: entered setup closure");
        // Each hook may be left empty, and calling an empty std::function would throw. The
        // hand-over precedes the remaining steps so that their lines can reach the page too.
        if (log->attach_window) log->attach_window(shell);
        TWK_LOG(Trace, kSessionTrace, "SETUP[2]: LOGGER.init() complete");
        TWK_LOG(Trace, kSessionTrace, "SETUP[3]: acquiring AppState");
        // Throws std::logic_error unless AppState was put in the registry before set-up runs.
        AppState& app = state.require<AppState>("setup");
        TWK_LOG(Trace, kSessionTrace, "SETUP[4]: calling get_device_info()");
        // A state built without a processor yields a default DeviceInfo here instead of a null
        // dereference.
        DeviceInfo info = app.ai_processor ? app.ai_processor->device_info() : DeviceInfo{};
        TWK_LOG(Trace, kSessionTrace, "SETUP[5]: device_info type={} provider={} supports_gpu={}", info.device_type,
                info.execution_provider, info.supports_gpu);
        if (!info.supports_gpu) TWK_LOG(Warn, kAppLog, "No GPU acceleration detected - AI operations will run on CPU");
        TWK_LOG(Trace, kSessionTrace, "SETUP[6]: AI state check complete");
        bool found = shell.has_window("main");
        TWK_LOG(Trace, kSessionTrace, "SETUP[7]: main_window found={}", found);
        if (found) attached->store(true);
        TWK_LOG(Trace, kSessionTrace, "SETUP[8]: window close handler registered");
        if (shell.has_window("main")) (void)shell.set_title("main", main_window_title());
        TWK_LOG(Trace, kSessionTrace, "SETUP[9]: window title set - setup complete");
    });

    table.on_close([log, attached](const StateRegistry&) {
        if (attached->load() && log->prune_session_logs) log->prune_session_logs();
    });
}

}  // namespace tarnwick::desktop
