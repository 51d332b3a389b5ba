#include "logging/panic_hook.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <unistd.h>

namespace tarnwick::desktop {

std::string panic_text(std::string_view description) { return "PANIC: " + std::string(description); }

namespace {

std::function<void(std::string_view)>* g_trace = nullptr;
std::atomic<bool> g_panicking{false};

// For the signal path, which may not allocate: the session log opened in advance.
int g_log_fd = -1;
char g_alt_stack[64 * 1024];

void write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void report(std::string_view description) {
    std::string text = panic_text(description);
    if (g_trace && *g_trace) {
        try {
            (*g_trace)(text);
        } catch (...) {
        }
    }
    std::string line = "Tarnwick " + text + "\n";
    std::fflush(stdout);
    write_all(STDERR_FILENO, line.data(), line.size());
}

void on_terminate() {
    std::string description = "std::terminate called without an active exception";
    if (auto e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            description = std::string("uncaught exception: ") + x.what();
        } catch (...) {
            description = "uncaught exception of unknown type";
        }
    }
    if (!g_panicking.exchange(true)) report(description);
    std::_Exit(kPanicExitStatus);
}

// Small formatting without allocation, for the signal path.
struct Buf {
    char data[256];
    size_t len = 0;
    void put(const char* s) {
        while (*s && len < sizeof data) data[len++] = *s++;
    }
    void num(long v, int width) {
        char digits[24];
        int n = 0;
        if (v < 0) {
            put("-");
            v = -v;
        }
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v > 0 && n < 24);
        for (int i = n; i < width; ++i) put("0");
        while (n > 0 && len < sizeof data) data[len++] = digits[--n];
    }
};

// UTC "%Y-%m-%dT%H:%M:%S%.3fZ", the stamp of every session-log line.
void put_stamp(Buf& b) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    long long t = static_cast<long long>(ts.tv_sec);
    long long days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    long secs = static_cast<long>(t - days * 86400);
    // Civil date from a day count (days since 1970-01-01).
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = yoe + era * 400;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long d = doy - (153 * mp + 2) / 5 + 1;
    long long m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    b.num(static_cast<long>(y), 4);
    b.put("-");
    b.num(static_cast<long>(m), 2);
    b.put("-");
    b.num(static_cast<long>(d), 2);
    b.put("T");
    b.num(secs / 3600, 2);
    b.put(":");
    b.num(secs / 60 % 60, 2);
    b.put(":");
    b.num(secs % 60, 2);
    b.put(".");
    b.num(ts.tv_nsec / 1000000, 3);
    b.put("Z");
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        case SIGABRT: return "SIGABRT";
        default: return "signal";
    }
}

void on_fatal_signal(int sig) {
    if (!g_panicking.exchange(true)) {
        Buf text;
        text.put("PANIC: fatal signal ");
        text.num(sig, 1);
        text.put(" (");
        text.put(signal_name(sig));
        text.put(")");
        if (g_log_fd >= 0) {
            Buf line;
            put_stamp(line);
            line.put(" [TRACE] ");
            for (size_t i = 0; i < text.len && line.len < sizeof line.data; ++i) line.data[line.len++] = text.data[i];
            line.put("\n");
            write_all(g_log_fd, line.data, line.len);
        }
        Buf err;
        err.put("Tarnwick ");
        for (size_t i = 0; i < text.len && err.len < sizeof err.data; ++i) err.data[err.len++] = text.data[i];
        err.put("\n");
        write_all(STDERR_FILENO, err.data, err.len);
    }
    _exit(kPanicExitStatus);
}

}  // namespace

void install_panic_hook(std::function<void(std::string_view)> trace, const std::string& session_log) {
    // Installed once per process; the hook outlives every thread, so it is never freed.
    g_trace = new std::function<void(std::string_view)>(std::move(trace));
    std::set_terminate(on_terminate);

    if (!session_log.empty()) g_log_fd = ::open(session_log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);

    // A stack overflow must still reach the handler.
    stack_t alt{};
    alt.ss_sp = g_alt_stack;
    alt.ss_size = sizeof g_alt_stack;
    sigaltstack(&alt, nullptr);
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sa.sa_flags = SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
}

void panic(std::string_view description) {
    if (!g_panicking.exchange(true)) report(description);
    std::_Exit(kPanicExitStatus);
}

}  // namespace tarnwick::desktop
