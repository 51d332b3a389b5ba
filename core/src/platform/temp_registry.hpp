#pragma once
// The temporary files being written right now and the private temporary folders that hold
// them, kept where a signal handler can reach them without allocating or locking, so that
// SIGINT, SIGTERM, SIGHUP and SIGQUIT do not leave hidden partial files or empty folders
// behind. (SIGKILL cannot be caught: a kill -9 during a write still leaves one.)

#include <signal.h>

#include "tarnwick/platform/paths.hpp"

namespace tarnwick::detail {

// The signals whose default action ends the program and after which the cleanup runs.
inline constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Registers a temporary file's path and, on first use, installs the cleanup handler for
// the signals above where the program left their default action in place.
PendingTemp register_pending_temp(const char* path) noexcept;
// Registers a temporary folder: when one of the signals above ends the program, the
// cleanup removes it after the files (only when it is empty by then, so a file kept on
// purpose keeps its folder).
void register_pending_temp_dir(const char* path) noexcept;
// Forgets the folder registered under `path`, if any.
void unregister_pending_temp_dir(const char* path) noexcept;

// Bracket the creation of a file or folder together with its registration, on a thread
// that blocks the signals above meanwhile. A signal taken on another thread then waits
// for the bracket to close, so that a file created just before it is not missed.
void begin_pending_creation() noexcept;
void end_pending_creation() noexcept;
// Forgets a registration (after the file was renamed or removed). A registration the
// signal cleanup already took is left to it.
void unregister_pending_temp(PendingTemp& pending) noexcept;

}  // namespace tarnwick::detail
