/*
 * Draws a one-line bar from a shared counter. Workers add to the atomic position without waiting,
 * while a ticker thread redraws at intervals so that clock and spinner move even when no work
 * completes. The mutex guards the rest of the changing state and the terminal output. Finishing
 * draws once more and lets the ticker leave; the destructor joins it.
 */
#include "util/progress_bar.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cstdio>

namespace tarnwick::cli {

namespace {

// The last entry is the blank of a finished bar; a running one cycles through the other eight.
constexpr std::array<std::string_view, 9> kSpinner = {"⠁", "⠂", "⠄", "⡀", "⢀", "⠠", "⠐", "⠈", " "};
constexpr std::array<std::string_view, 5> kBarChars = {"█", "▓", "▒", "░", " "};
constexpr std::size_t kBarWidth = 40;
constexpr auto kTick = std::chrono::milliseconds(100);
constexpr auto kMinRedraw = std::chrono::milliseconds(50);

std::string wrap(std::string_view text, const char* code, bool color) {
    if (!color || text.empty()) return std::string(text);
    return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
}

void write_err(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

std::string ProgressBar::render(std::uint64_t pos, std::uint64_t len, std::chrono::nanoseconds elapsed,
                                std::size_t tick, bool finished, std::string_view message, bool color) {
    const std::string spinner(finished ? kSpinner.back() : kSpinner[tick % (kSpinner.size() - 1)]);

    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    const std::string clock = fmt::format("{:02}:{:02}:{:02}", secs / 3600, (secs / 60) % 60, secs % 60);

    // A zero length counts as complete, which avoids a division by zero. A position past the
    // length fills the bar, though the printed count keeps the real number.
    const double fraction = len == 0 ? 1.0 : std::min(1.0, double(pos) / double(len));
    const double cells = fraction * double(kBarWidth);
    std::size_t full = static_cast<std::size_t>(cells);
    std::string done, rest;
    for (std::size_t i = 0; i < full; ++i) done += kBarChars[0];
    std::size_t used = full;
    if (full < kBarWidth) {
        // The leading cell shows how far into it the progress is, densest shade first.
        const double part = cells - double(full);
        const std::size_t shades = kBarChars.size() - 2;  // ▓▒░
        // At 31/100, cells is 12.4: twelve full cells, then part 0.4 times 3 shades gives 1, so
        // idx is 3 - 1 = 2, the "▒".
        const std::size_t idx = shades - std::min(shades - 1, static_cast<std::size_t>(part * double(shades)));
        rest += kBarChars[std::min(idx, kBarChars.size() - 2)];
        ++used;
    }
    for (std::size_t i = used; i < kBarWidth; ++i) rest += kBarChars.back();

    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double rate = seconds > 0 ? double(pos) / seconds : 0.0;

    return fmt::format("{} [{}] [{}{}] {}/{} ({:.2f}/s) {}", wrap(spinner, "32", color), clock,
                       wrap(done, "36", color), wrap(rest, "34", color), pos, len, rate, message);
}

ProgressBar::ProgressBar(std::uint64_t length) : ProgressBar(length, ::isatty(STDERR_FILENO) == 1) {}

ProgressBar::ProgressBar(std::uint64_t length, bool visible)
    : len_(length), visible_(visible), start_(std::chrono::steady_clock::now()) {
    if (!visible_) return;
    {
        std::lock_guard lock(mutex_);
        draw_locked(false);
    }
    // Started last, after the first draw, when the members it uses are constructed.
    ticker_ = std::thread([this] { ticker(); });
}

ProgressBar::~ProgressBar() {
    {
        // The lock is released before the join, since the ticker needs it to wake up and leave.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (ticker_.joinable()) ticker_.join();
}

void ProgressBar::ticker() {
    std::unique_lock lock(mutex_);
    while (!stop_ && !finished_) {
        wake_.wait_for(lock, kTick);
        // The wait gives up the lock, so the bar may have finished meanwhile; another draw would
        // land below the final line.
        if (stop_ || finished_) break;
        ++tick_;
        draw_locked(false);
    }
}

// The caller must hold mutex_. The trailing escape clears what a longer earlier line left behind.
void ProgressBar::draw_locked(bool finished) {
    if (!visible_) return;
    const auto now = std::chrono::steady_clock::now();
    last_draw_ = now;
    const std::string line = render(pos_.load(), len_, now - start_, tick_, finished, message_,
                                    term::color_enabled(term::Stream::Err));
    write_err("\r" + line + "\x1b[K");
}

void ProgressBar::inc(std::uint64_t delta) {
    // Counted before the visibility check, so position() is right for a hidden bar too.
    pos_.fetch_add(delta);
    if (!visible_) return;
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || finished_) return;  // someone is drawing; the ticker catches up
    if (std::chrono::steady_clock::now() - last_draw_ >= kMinRedraw) draw_locked(false);
}

void ProgressBar::finish_with_message(std::string_view message) {
    std::lock_guard lock(mutex_);
    // The first message wins; later calls change nothing.
    if (finished_) return;
    message_ = std::string(message);
    finished_ = true;
    if (visible_) {
        draw_locked(true);
        write_err("\n");
    }
    wake_.notify_all();
}

void ProgressBar::println(term::Stream stream, std::string_view line) {
    // Held across clearing, writing and redrawing, so the ticker cannot draw in between.
    std::lock_guard lock(mutex_);
    FILE* f = stream == term::Stream::Out ? stdout : stderr;
    const bool redraw = visible_ && !finished_;
    if (redraw) write_err("\r\x1b[2K");
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
    if (redraw) draw_locked(false);
}

}  // namespace tarnwick::cli
