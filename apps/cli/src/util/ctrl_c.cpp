#include "util/ctrl_c.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace tarnwick::cli {

namespace {

int g_pipe[2] = {-1, -1};
std::mutex g_mutex;
std::function<void()> g_callback;
bool g_installed = false;

extern "C" void on_sigint(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(g_pipe[1], &byte, 1);  // full pipe: a request is pending anyway
    errno = saved;
}

void wait_loop() {
    for (;;) {
        char byte;
        const auto n = ::read(g_pipe[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        std::function<void()> callback;
        {
            std::lock_guard lock(g_mutex);
            callback = g_callback;
        }
        if (callback) callback();
    }
}

Error os_error(const char* step) {
    return Error(std::string(step) + ": " + std::strerror(errno));
}

}  // namespace

Status install_ctrl_c_handler(std::function<void()> on_signal) {
    std::lock_guard lock(g_mutex);
    g_callback = std::move(on_signal);
    if (g_installed) return {};
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) return os_error("pipe");
    ::fcntl(g_pipe[1], F_SETFL, ::fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK);
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &sa, nullptr) != 0) return os_error("sigaction");
    std::thread(wait_loop).detach();
    g_installed = true;
    return {};
}

}  // namespace tarnwick::cli
