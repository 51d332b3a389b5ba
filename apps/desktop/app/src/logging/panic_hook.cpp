#include "logging/panic_hook.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace tarnwick::desktop {

std::string panic_text(std::string_view description) { return "PANIC: " + std::string(description); }

namespace {

std::function<void(std::string_view)>* g_trace = nullptr;
std::atomic<bool> g_panicking{false};
// The thread that writes the report (a kernel thread id: readable in a signal handler).
std::atomic<pid_t> g_reporter{0};

// For the signal path, which may not allocate: the session log opened in advance, and a pipe
// through which the frames' names come back as text, to be written line by line.
int g_log_fd = -1;
int g_frames_read = -1;
int g_frames_write = -1;
char g_alt_stack[64 * 1024];

constexpr int kMaxFrames = 64;
void* g_frames[kMaxFrames];
char g_frame_text[64 * 1024];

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

void write_backtrace(const void* fault_pc);

pid_t current_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// This thread writes the report. Standard error may be a pipe that nobody reads any more: a
// write there must not end the process before the report is complete.
void begin_report() {
    g_reporter.store(current_thread());
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
}

// A second failure while a report is being written. The reporting thread itself failed: end
// now. Another thread is reporting: its report must not be cut short, and it ends the process;
// should it never finish, this thread ends the process after a while.
[[noreturn]] void end_during_report() {
    if (g_reporter.load() != current_thread())
        for (int i = 0; i < 100; ++i) {
            timespec pause{0, 100 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    _exit(kPanicExitStatus);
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
    if (g_panicking.exchange(true)) end_during_report();
    begin_report();
    report(description);
    write_backtrace(nullptr);
    std::_Exit(kPanicExitStatus);
}

// Small formatting without allocation, for the signal path.
struct Buf {
    char data[1024];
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

// The frames' lines to one destination: trace lines of the session log, or indented lines on
// standard error.
void write_frame_lines(const char* text, size_t size, bool to_log) {
    size_t start = 0;
    int index = 0;
    for (size_t i = 0; i < size; ++i) {
        if (text[i] != '\n') continue;
        Buf line;
        if (to_log) {
            put_stamp(line);
            line.put(" [TRACE]   #");
        } else {
            line.put("  #");
        }
        line.num(index++, 1);
        line.put(" ");
        for (size_t k = start; k < i && line.len < sizeof line.data - 1; ++k) line.data[line.len++] = text[k];
        line.data[line.len++] = '\n';
        write_all(to_log ? g_log_fd : STDERR_FILENO, line.data, line.len);
        start = i + 1;
    }
}

// The stack of the failing thread, one frame a line, from the faulting instruction (when known)
// outwards: "#N module(symbol+offset) [address]", first to the session log, then to standard
// error. Safe in a signal handler: the unwinder was loaded at installation, the names come from
// the loaded modules' symbol tables through the pre-opened pipe, and nothing allocates.
void write_backtrace(const void* fault_pc) {
    int n = backtrace(g_frames, kMaxFrames);
    int first = 0;
    // The frames of the handler itself are left out: the trace starts where the fault was.
    if (fault_pc)
        for (int i = 0; i < n; ++i)
            if (g_frames[i] == fault_pc) {
                first = i;
                break;
            }
    if (g_frames_write < 0 || n <= first) return;
    // Outer frames hold return addresses, which after a call that never returns (abort) lie
    // in the next function: one byte back names the calling one.
    for (int i = first + 1; i < n; ++i) g_frames[i] = static_cast<char*>(g_frames[i]) - 1;
    backtrace_symbols_fd(g_frames + first, n - first, g_frames_write);
    size_t got = 0;
    while (got < sizeof g_frame_text) {
        ssize_t r = ::read(g_frames_read, g_frame_text + got, sizeof g_frame_text - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    if (g_log_fd >= 0) write_frame_lines(g_frame_text, got, true);
    write_frame_lines(g_frame_text, got, false);
}

void on_fatal_signal(int sig, siginfo_t*, void* context) {
    if (!g_panicking.exchange(true)) {
        begin_report();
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
        const void* pc = nullptr;
#if defined(__x86_64__)
        if (context) pc = reinterpret_cast<const void*>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
        if (context) pc = reinterpret_cast<const void*>(static_cast<ucontext_t*>(context)->uc_mcontext.pc);
#endif
        write_backtrace(pc);
        _exit(kPanicExitStatus);
    }
    end_during_report();
}

}  // namespace

void install_panic_hook(std::function<void(std::string_view)> trace, const std::string& session_log) {
    // Installed once per process; the hook outlives every thread, so it is never freed.
    g_trace = new std::function<void(std::string_view)>(std::move(trace));
    std::set_terminate(on_terminate);

    if (!session_log.empty()) g_log_fd = ::open(session_log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);

    // The first backtrace loads the unwinder, which a signal handler could not do safely.
    void* warm[2];
    (void)backtrace(warm, 2);
    int frames_pipe[2];
    if (::pipe2(frames_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        g_frames_read = frames_pipe[0];
        g_frames_write = frames_pipe[1];
        // Room for every frame's name, so that writing them never waits for the reader.
        (void)::fcntl(g_frames_write, F_SETPIPE_SZ, static_cast<int>(sizeof g_frame_text));
    }

    // A stack overflow must still reach the handler.
    stack_t alt{};
    alt.ss_sp = g_alt_stack;
    alt.ss_size = sizeof g_alt_stack;
    sigaltstack(&alt, nullptr);
    struct sigaction sa {};
    sa.sa_sigaction = on_fatal_signal;
    sa.sa_flags = SA_ONSTACK | SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
}

void panic(std::string_view description) {
    if (!g_panicking.exchange(true)) report(description);
    std::_Exit(kPanicExitStatus);
}

}  // namespace tarnwick::desktop
