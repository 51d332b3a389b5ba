#pragma once
// The desktop program's panic hook: how a fault that cannot be answered (an uncaught
// exception, a fatal signal) is reported before the process ends.

#include <functional>
#include <string>
#include <string_view>

namespace tarnwick::desktop {

// "PANIC: {}"
std::string panic_text(std::string_view description);

// Installs the hook for the rest of the process: an uncaught exception (std::terminate) or a
// fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) writes "PANIC: {}" to the session
// log as a trace line and "Tarnwick PANIC: {}" to standard error, and ends the process with
// status 101. The runtime's own report (the abort message) is not printed.
// `session_log` is the file the signal path appends to; it is opened here, since a signal
// handler may not allocate. Empty: the signal path writes only to standard error.
void install_panic_hook(std::function<void(std::string_view)> trace, const std::string& session_log);

// Reports a panic through the installed hook and ends the process with status 101: for
// start-up failures that leave the program unable to run.
[[noreturn]] void panic(std::string_view description);

inline constexpr int kPanicExitStatus = 101;

}  // namespace tarnwick::desktop
