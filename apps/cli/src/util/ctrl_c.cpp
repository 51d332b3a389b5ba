#include "util/ctrl_c.hpp"

#include "util/console.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tarnwick::cli {

namespace {

// Never destroyed: a Ctrl+C that comes while the process is exiting still finds the pipe,
// the lock and the callback whole (destroyed statics crashed the waiting thread then).
struct HandlerState {
    int pipe[2] = {-1, -1};
    std::mutex mutex;
    std::function<void()> callback;
    bool installed = false;
};
HandlerState& state() {
    static HandlerState* s = new HandlerState;
    return *s;
}
int g_write_end = -1;  // what the signal handler may touch

extern "C" void on_sigint(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(g_write_end, &byte, 1);  // full pipe: a request is pending anyway
    errno = saved;
}

void wait_loop(HandlerState& s) {
    for (;;) {
        char byte;
        const auto n = ::read(s.pipe[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        std::function<void()> callback;
        {
            std::lock_guard lock(s.mutex);
            callback = s.callback;
        }
        if (callback) callback();
    }
}

Error os_error(const char* step) {
    return Error(std::string(step) + ": " + std::strerror(errno));
}

}  // namespace

Status install_ctrl_c_handler(std::function<void()> on_signal) {
    HandlerState& s = state();
    std::lock_guard lock(s.mutex);
    s.callback = std::move(on_signal);
    if (s.installed) return {};
    if (::pipe2(s.pipe, O_CLOEXEC) != 0) return os_error("pipe");
    ::fcntl(s.pipe[1], F_SETFL, ::fcntl(s.pipe[1], F_GETFL) | O_NONBLOCK);
    g_write_end = s.pipe[1];
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &sa, nullptr) != 0) return os_error("sigaction");
    std::thread(wait_loop, std::ref(s)).detach();
    s.installed = true;
    return {};
}

Result<std::shared_ptr<CancelToken>> cancel_on_ctrl_c(bool quiet) {
    auto token = std::make_shared<CancelToken>();
    // Made now: the callback may run while the process exits, when the console's settings
    // are gone.
    std::string notice;
    if (!quiet)
        notice = "\n" + term::paint("⚠ Cancellation requested (Ctrl+C). Stopping...", term::Style::Yellow,
                                    term::Stream::Err) + "\n";
    auto installed = install_ctrl_c_handler([token, notice = std::move(notice)] {
        token->request();
        if (!notice.empty()) {
            std::fputs(notice.c_str(), stderr);
            std::fflush(stderr);
        }
    });
    if (!installed.ok()) return std::move(installed).error().context("Failed to set Ctrl+C handler");
    return token;
}

}  // namespace tarnwick::cli
