#pragma once
// The temporary files being written right now, kept where a signal handler can reach them
// without allocating or locking, so that SIGINT and SIGTERM do not leave hidden partial
// files behind. (SIGKILL cannot be caught: a kill -9 during a write still leaves one.)

#include "tarnwick/platform/paths.hpp"

namespace tarnwick::detail {

// Registers a temporary file's path and, on first use, installs the cleanup handler for
// SIGINT and SIGTERM where the program left their default action in place.
PendingTemp register_pending_temp(const char* path) noexcept;
// Forgets a registration (after the file was renamed or removed). A registration the
// signal cleanup already took is left to it.
void unregister_pending_temp(PendingTemp& pending) noexcept;

}  // namespace tarnwick::detail
