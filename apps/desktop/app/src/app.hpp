#pragma once
// The desktop back end as the window program starts it: managed state, every module's
// commands in one table, and the dispatcher over them.

#include "dispatch.hpp"
#include "shell.hpp"
#include "startup.hpp"
#include "state.hpp"

#include <cstddef>
#include <memory>

namespace tarnwick::desktop {

// Each module adds its commands from its own file; this calls every one of them, once.
void register_all_commands(CommandTable& table);

struct BackendOptions {
    // Managed state given in advance (tests); every kind missing here is built by start-up:
    // AppState (settings, job store, models), HardwareState, TemplateManagerState.
    StateRegistry state;
    // The set-up step's and the close handler's use of the application logger; with none
    // given the set-up step still runs (title, GPU check) and writes no trace.
    StartupLogging startup;
    // Workers of the long lane (conversions, AI, batches); 0 chooses by the processor count.
    std::size_t worker_threads = 0;
};

// Start-up of the back end. A failure that leaves the program unable to run (the job store or
// the template store cannot be created) throws std::runtime_error with its text; the program
// then ends with a failure status before a window is shown.
std::unique_ptr<Backend> make_backend(BackendOptions options = {});

}  // namespace tarnwick::desktop
