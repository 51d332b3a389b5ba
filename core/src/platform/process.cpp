/*
 * Starts other programs and collects what they print. find_program() turns a name into the path of
 * an executable, and spawn_child() starts it in a process group of its own. spawn_detached() lets
 * it run and leaves a thread to reap it, while run_process() reads both output pipes until they
 * close or the time is up, then waits for the exit status. Because the child leads its group, a
 * timeout can also kill the descendants that stayed in it.
 */
#include "tarnwick/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace tarnwick {
namespace fs = std::filesystem;

namespace {

bool is_executable_file(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return false;
    // Folders can pass the X_OK test too, since there it means search permission, hence the check
    // for a regular file. stat follows links, so a link to a program is accepted.
    return S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Owns one descriptor, with -1 for none. It cannot be copied, because two owners would close the
// same number twice.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read, write;
    bool open() {
        int fds[2];
        // Close-on-exec keeps the original ends out of the child, which gets only the copies made
        // on 1 and 2. A spare write end left open there would hold back the end of file.
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read.reset(fds[0]);
        write.reset(fds[1]);
        return true;
    }
};

// Ties both posix_spawn objects to a scope, so that the early returns of spawn_child() release
// them too.
class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attr);
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

std::optional<fs::path> find_program(std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        fs::path p(name);
        if (is_executable_file(p)) return p;
        return std::nullopt;
    }
    const char* path_env = std::getenv("PATH");
    std::string_view path = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // For "/a:/b" (5 bytes) the entries are bytes 0 to 2 and 3 to 5; start then becomes 6 and the
    // loop ends.
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view entry = path.substr(start, end - start);
        // Empty and relative entries are passed over; a shell would look them up from the working
        // directory.
        if (!entry.empty() && entry.front() == '/') {
            fs::path candidate = fs::path(entry) / fs::path(name);
            if (is_executable_file(candidate)) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

namespace {

// Starts the resolved program with stdin from /dev/null and stdout/stderr on the given
// descriptors (-1: /dev/null), in a process group of its own, with default signal handling.
Result<pid_t> spawn_child(std::string_view program, const std::vector<std::string>& args, int out_fd,
                          int err_fd, const std::optional<fs::path>& working_dir) {
    auto fail = [&](const std::string& why) {
        return Error(fmt::format("Failed to start {}: {}", program, why));
    };
    auto resolved = find_program(program);
    if (!resolved) return fail("program not found");

    // The child carries out the file actions in the order they are added. The copies onto 1 and 2
    // must therefore come before the closing of everything from 3 up, which includes the
    // descriptors they are made from.
    SpawnSetup setup;
    ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) ::posix_spawn_file_actions_adddup2(&setup.actions, out_fd, 1);
    else ::posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    if (err_fd >= 0) ::posix_spawn_file_actions_adddup2(&setup.actions, err_fd, 2);
    else ::posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors the program opened without close-on-exec stay out of the child.
    ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#endif
    // Takes effect in the child only; this process's working directory is shared by all its
    // threads and stays as it is.
    if (working_dir) ::posix_spawn_file_actions_addchdir_np(&setup.actions, working_dir->c_str());

    // Blocked and ignored signals both carry over into a new program. The child therefore starts
    // with an empty mask and with these signals at their defaults, SIGXFSZ among them because
    // fail_writes_past_file_size_limit() may have it ignored here.
    sigset_t no_signals, default_signals;
    sigemptyset(&no_signals);
    sigemptyset(&default_signals);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGCHLD, SIGXFSZ}) sigaddset(&default_signals, s);
    ::posix_spawnattr_setsigmask(&setup.attr, &no_signals);
    ::posix_spawnattr_setsigdefault(&setup.attr, &default_signals);
    ::posix_spawnattr_setpgroup(&setup.attr, 0);
    ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                POSIX_SPAWN_SETSIGDEF);

    std::string exe = resolved->string();
    // argv[0] is the name as the caller gave it, not the resolved path. All strings are in place
    // before their pointers are taken, since a vector that grows would move them.
    std::vector<std::string> strings;
    strings.reserve(args.size() + 1);
    strings.emplace_back(program);
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : strings) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, exe.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) return fail(errno_text(rc));
    return pid;
}

}  // namespace

Status spawn_detached(std::string_view program, const std::vector<std::string>& args) {
    TRY_ASSIGN(pid_t pid, spawn_child(program, args, -1, -1, std::nullopt));
    // Someone has to wait for the child or it stays a zombie after it ends. The exit status is
    // dropped: success here means only that the program was started.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

Result<ProcessOutput> run_process(std::string_view program, const std::vector<std::string>& args,
                                  const ProcessOptions& options) {
    Pipe out, err;
    if (!out.open() || !err.open())
        return Error(fmt::format("Failed to start {}: {}", program, errno_text(errno)));
    TRY_ASSIGN(pid_t pid, spawn_child(program, args, out.write.get(), err.write.get(), options.working_dir));
    // Our own write ends must be closed, or read() would never report the end of file and the loop
    // below would run until the timeout.
    out.write.reset();
    err.write.reset();

    ProcessOutput result;
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    struct Stream {
        int fd;
        std::string* sink;
        bool open;
    } streams[2] = {{out.read.get(), &result.stdout_bytes, true},
                    {err.read.get(), &result.stderr_bytes, true}};
    char buf[8192];
    // Both pipes are watched together: if one were read to its end first, a child that filled the
    // other would block. A descendant that keeps an output open also keeps this loop going, up to
    // the deadline.
    while (streams[0].open || streams[1].open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            break;
        }
        pollfd fds[2];
        nfds_t n = 0;
        Stream* order[2];
        for (auto& s : streams) {
            if (!s.open) continue;
            fds[n] = {s.fd, POLLIN, 0};
            order[n++] = &s;
        }
        // The remaining time was rounded down, so 2.7 ms counts as 2 and waits 3; without the
        // extra one the loop could wake just short of the deadline. The cap keeps the value within
        // int, and a wake-up with nothing ready simply goes round again.
        int timeout_ms = left.count() > 60000 ? 60000 : static_cast<int>(left.count()) + 1;
        int ready = ::poll(fds, n, timeout_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            result.timed_out = true;  // cannot watch the child any more: stop it
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            // A closed pipe with no data left may report POLLHUP alone; the read then returns 0
            // and marks the stream as finished.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::read(order[i]->fd, buf, sizeof buf);
            if (got > 0) {
                // Output beyond the limit is still read and thrown away, so that the child does
                // not stall on a full pipe. The limit holds for each stream: with 10000 allowed
                // and 8192 stored, another 8192 bytes add 1808.
                size_t room = options.max_output_bytes > order[i]->sink->size()
                                  ? options.max_output_bytes - order[i]->sink->size()
                                  : 0;
                order[i]->sink->append(buf, std::min(room, static_cast<size_t>(got)));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                order[i]->open = false;
            }
        }
    }

    // A negative number addresses a process group, and spawn_child() made the child's pid the id
    // of its group.
    if (result.timed_out) ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return Error(fmt::format("Failed to wait for {}: {}", program, errno_text(errno)));
    }
    if (result.timed_out) ::kill(-pid, SIGKILL);  // stragglers of the group
    // A child killed for running over time normally shows SIGKILL as its signal; timed_out tells
    // that the kill came from here.
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.term_signal = WTERMSIG(status);
    }
    return result;
}

// With the signal ignored, a write past the limit fails with EFBIG instead of ending the process,
// and TempFile::write_all() can report it. The setting holds for the whole process.
void fail_writes_past_file_size_limit() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace tarnwick
