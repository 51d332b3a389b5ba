#pragma once
// Where the desktop program's own lines go. Every part of the program writes a line the
// same way, through the log facade: TWK_LOG(Info, kAppLog, "Converting: {}", path).

#include "tarnwick/logging/log.hpp"

namespace tarnwick::desktop {

// The application log: lines below the minimum level of "log_config.json" are dropped; the
// others reach the session file, the page ("log-entry") and, for warnings and errors, the
// console (see route_app_log).
inline constexpr const char* kAppLog = "tarnwick_desktop";
// Start-up's trace lines: the session file only, whatever the minimum level.
inline constexpr const char* kSessionTrace = "tarnwick_desktop::session";

}  // namespace tarnwick::desktop
