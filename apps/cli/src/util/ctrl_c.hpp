#pragma once
// Ctrl+C for long runs. The signal handler itself only writes one byte to a pipe; a thread
// of its own waits on that pipe and runs the callback, so the callback may print, lock and
// allocate. Once installed, the handler stays for the rest of the process (a second
// installation only replaces the callback), and SIGINT no longer ends the program: the run
// decides what to do with the request.

#include <functional>
#include <memory>

#include "tarnwick/base/cancel.hpp"
#include "tarnwick/base/error.hpp"

namespace tarnwick::cli {

// Errors: the system's error text of the failing step.
Status install_ctrl_c_handler(std::function<void()> on_signal);

// The token of a one-image run that Ctrl+C stops: the handler raises it and, unless `quiet`,
// says so on standard error; the run's steps end at their next check with "Cancelled".
Result<std::shared_ptr<CancelToken>> cancel_on_ctrl_c(bool quiet);

}  // namespace tarnwick::cli
