#pragma once
// The program's one-time set-up step, the close handler of window "main", and the panic
// hook. They hold no window code: the set-up step reaches the window through `Shell`, so the
// whole sequence runs (and is tested) against the headless shell too.

#include <functional>
#include <string>
#include <string_view>

namespace tarnwick::desktop {

class CommandTable;
class Shell;

// What start-up needs of the application logger besides its lines (which it writes through
// the log facade: kSessionTrace and kAppLog).
struct StartupLogging {
    // Hands the window to the logger: from then on every log line is also sent to the page.
    std::function<void(Shell& shell)> attach_window;
    // Keeps the three newest session logs and deletes the others.
    std::function<void()> prune_session_logs;
};

// Registers the set-up step (trace lines, logger hand-over, GPU check, close handler and
// title of window "main") and the close handler (session-log pruning) with the table.
void register_startup_steps(CommandTable& table, StartupLogging logging);

// "Tarnwick 2026.1.33"
std::string main_window_title();

}  // namespace tarnwick::desktop
