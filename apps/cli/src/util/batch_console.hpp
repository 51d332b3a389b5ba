#pragma once
// The console of a folder run (`batch`, `job`): its lines, routed through the progress bar
// while the bar is on screen so that it is not torn; Ctrl+C, which lets the files under way
// finish and starts no more; the failure line of a file; the notes of the output plan; and
// the results block.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "tarnwick/base/cancel.hpp"
#include "tarnwick/base/error.hpp"
#include "tarnwick/batch/output_plan.hpp"

namespace tarnwick::cli {

class ProgressBar;

class BatchConsole {
public:
    explicit BatchConsole(bool quiet);
    ~BatchConsole();
    BatchConsole(const BatchConsole&) = delete;
    BatchConsole& operator=(const BatchConsole&) = delete;

    bool quiet() const { return quiet_; }
    // One line on standard output or standard error (nothing is left out when quiet: the
    // caller decides).
    void out(std::string_view line) const;
    void err(std::string_view line) const;

    // From now on Ctrl+C raises the returned token and, unless quiet, says so; the handler
    // stays for the rest of the process. Errors: "Failed to set Ctrl+C handler".
    Result<std::shared_ptr<CancelToken>> cancel_on_ctrl_c();

    // The bar over `files` files, when asked for and not quiet.
    void show_bar(const BatchOutputPlan& plan, bool wanted);
    void show_bar(std::uint64_t files, bool wanted);
    void advance_bar();
    // Leaves the bar on screen with "Complete"; later lines go below it.
    void finish_bar();

    // "Error: {file} - {error}"; the error with its causes or its own message alone. A file
    // that Ctrl+C stopped gets no line; nothing when quiet.
    void file_failed(const std::filesystem::path& file, const Error& error, bool with_causes) const;

    // One note per file of the plan that is left out (its own output) or got another name
    // than its natural one.
    void plan_notes(const std::vector<std::filesystem::path>& files, const BatchOutputPlan& plan,
                    const DerivedOutputPlan* thumbnails) const;

    // The results block: successes, failures, elapsed time and throughput. Scripts read it,
    // so it stays the same after Ctrl+C: files that never started are in neither count.
    void results(std::uint64_t succeeded, std::uint64_t failed, double seconds) const;

private:
    struct Shared;
    bool quiet_;
    // Shared with the Ctrl+C thread, which may outlive the run.
    std::shared_ptr<Shared> shared_;
};

// Seconds between two instants as whole seconds plus nanoseconds / 10^9.
double elapsed_seconds(std::chrono::steady_clock::time_point since);

}  // namespace tarnwick::cli
