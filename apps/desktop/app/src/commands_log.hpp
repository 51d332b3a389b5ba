#pragma once
// The one place through which the command bodies write their lines to the application
// logger (console, session log and the page's "log-entry" event).

#include <string>

namespace tarnwick::desktop {

enum class CmdLogLevel { Trace, Debug, Info, Warn, Error };

void command_log(CmdLogLevel level, const std::string& message);
// Whether a line of this level would be written at all (to skip building costly texts).
bool command_log_enabled(CmdLogLevel level);

}  // namespace tarnwick::desktop
