#pragma once
// The console progress bar of the batch subcommands, drawn on standard error and redrawn in
// place:
//
//   ⠁ [00:00:07] [████████████▓                           ] 31/100 (4.43/s) 
//
// spinner (green), elapsed time, a 40-cell bar (cyan done, blue rest, "█▓▒░ " as the done,
// leading-edge and empty cells), position/length, rate per second and a message. It draws
// nothing when standard error is not a terminal. Any thread may advance it or print a line
// above it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "util/console.hpp"

namespace tarnwick::cli {

class ProgressBar {
public:
    explicit ProgressBar(std::uint64_t length);
    // For tests: draw whatever the terminal says.
    ProgressBar(std::uint64_t length, bool visible);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void inc(std::uint64_t delta = 1);
    // Draws the final state with `message` and leaves the bar on screen on its own line.
    void finish_with_message(std::string_view message);
    // Writes a line to the stream without tearing the bar: the bar is cleared, the line
    // written, and the bar drawn again below it.
    void println(term::Stream stream, std::string_view line);

    bool visible() const { return visible_; }
    std::uint64_t position() const { return pos_.load(); }

    // The bar's line for the given state (no line end), as drawn.
    static std::string render(std::uint64_t pos, std::uint64_t len, std::chrono::nanoseconds elapsed,
                              std::size_t tick, bool finished, std::string_view message, bool color);

private:
    void draw_locked(bool finished);
    void ticker();

    const std::uint64_t len_;
    const bool visible_;
    const std::chrono::steady_clock::time_point start_;
    std::atomic<std::uint64_t> pos_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string message_;
    std::size_t tick_ = 0;
    bool finished_ = false;
    bool stop_ = false;
    std::chrono::steady_clock::time_point last_draw_{};
    std::thread ticker_;
};

}  // namespace tarnwick::cli
