#pragma once
// The one place through which the command bodies write their lines to the application
// logger (session log and the page's "log-entry" event).

#include <string>

namespace tarnwick::desktop {

class Logger;

enum class CmdLogLevel { Trace, Debug, Info, Warn, Error };

void command_log(CmdLogLevel level, const std::string& message);
// Whether a line of this level would be written at all (to skip building costly texts).
bool command_log_enabled(CmdLogLevel level);

// Where the command bodies' lines go: `logger`, or the application logger when null. Tests
// route the lines to a logger of their own to read them.
void set_command_logger(Logger* logger);

}  // namespace tarnwick::desktop
