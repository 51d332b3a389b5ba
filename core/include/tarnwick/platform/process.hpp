#pragma once
// Child processes: started from an argument vector (never through a shell), found on PATH,
// with standard output and error captured, and killed when they outlive a time limit.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/base/error.hpp"
#include "tarnwick/base/text.hpp"  // is_valid_utf8

namespace tarnwick {

struct ProcessOptions {
    // After this the child (and its process group) is killed and `timed_out` is set.
    std::chrono::milliseconds timeout{std::chrono::seconds(10)};
    // Bytes kept per stream; the rest is read and dropped so the child never blocks.
    std::size_t max_output_bytes = 16u << 20;
    // Working folder of the child; the caller's when absent.
    std::optional<std::filesystem::path> working_dir;
};

struct ProcessOutput {
    // Exit status when the child ended normally; absent when a signal ended it.
    std::optional<int> exit_code;
    // The signal that ended the child, 0 when it exited normally.
    int term_signal = 0;
    bool timed_out = false;
    std::string stdout_bytes;
    std::string stderr_bytes;

    // Exited by itself with status 0.
    bool success() const { return !timed_out && exit_code && *exit_code == 0; }
};

// Finds a program: a name holding "/" is taken as a path as it stands; a bare name is
// searched in the absolute folders of PATH, in order. Empty and relative PATH entries are
// skipped, so a bare name never resolves to a file of the current folder.
std::optional<std::filesystem::path> find_program(std::string_view name);
inline bool program_on_path(std::string_view name) { return find_program(name).has_value(); }

// Runs `program` (found with find_program) with `args` (argv[1..]) and waits for it, at
// most options.timeout. Standard input reads from /dev/null. The child runs in a process
// group of its own so that a kill on time-out also reaches its children. Fails only when
// the program cannot be found or started: "Failed to start {}: {}".
Result<ProcessOutput> run_process(std::string_view program, const std::vector<std::string>& args,
                                  const ProcessOptions& options = {});

// Starts `program` with `args` and does not wait for it (a file browser, for instance).
// Its standard streams are /dev/null; it is reaped in the background when it ends, so no
// zombie remains. Fails only when it cannot be started: "Failed to start {}: {}".
Status spawn_detached(std::string_view program, const std::vector<std::string>& args);

// A write past the file-size limit (ulimit -f) then fails with "File too large" instead of
// ending the program with SIGXFSZ: the file being written fails as on a full disk, its
// temporary file is removed, and the run goes on and reports. Each program calls this first
// thing; the children it starts get the signal's default action back.
void fail_writes_past_file_size_limit();

}  // namespace tarnwick
