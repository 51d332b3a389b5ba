/*
 * Pins the exact text that ProgressBar produces. The static render function is given position,
 * length, elapsed time and tick directly, so no clock or terminal takes part, while the last test
 * drives a live bar and captures standard error.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "util/progress_bar.hpp"

using tarnwick::cli::ProgressBar;
using namespace std::chrono_literals;

namespace {
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}
}  // namespace

// The bar is 40 cells wide: 31 of 100 is 12.4 cells, so 12 are full, one partial glyph shows the
// rest and 27 stay blank. A finished bar of length 0 is drawn full, and a finished line has a
// blank in place of the spinner.
TEST(ProgressBar, RendersTheTemplateWithoutColour) {
    struct Case {
        std::uint64_t pos, len;
        std::chrono::nanoseconds elapsed;
        bool finished;
        const char* message;
        std::string expected;
    } cases[] = {
        {0, 100, 0s, false, "", "⠁ [00:00:00] [░" + repeat(" ", 39) + "] 0/100 (0.00/s) "},
        {50, 100, 3725s, false, "", "⠁ [01:02:05] [" + repeat("█", 20) + "░" + repeat(" ", 19) + "] 50/100 (0.01/s) "},
        {31, 100, 7s, false, "", "⠁ [00:00:07] [" + repeat("█", 12) + "▒" + repeat(" ", 27) + "] 31/100 (4.43/s) "},
        {100, 100, 2s, true, "Complete", "  [00:00:02] [" + repeat("█", 40) + "] 100/100 (50.00/s) Complete"},
        {0, 0, 1s, true, "Complete", "  [00:00:01] [" + repeat("█", 40) + "] 0/0 (0.00/s) Complete"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProgressBar::render(c.pos, c.len, c.elapsed, 0, c.finished, c.message, false), c.expected);
}

TEST(ProgressBar, SpinnerAdvancesWithTheTickAndColoursItsParts) {
    // Each braille frame takes three bytes in UTF-8, hence the substr of 3.
    EXPECT_EQ(ProgressBar::render(0, 1, 0s, 1, false, "", false).substr(0, 3), "⠂");
    EXPECT_EQ(ProgressBar::render(0, 1, 0s, 8, false, "", false).substr(0, 3), "⠁");  // wraps past the last frame
    const std::string coloured = ProgressBar::render(1, 2, 1s, 0, false, "", true);
    EXPECT_NE(coloured.find("\x1b[32m⠁\x1b[0m"), std::string::npos);
    EXPECT_NE(coloured.find("\x1b[36m" + repeat("█", 20) + "\x1b[0m\x1b[34m"), std::string::npos);
}

TEST(ProgressBar, HiddenBarCountsButWritesNothing) {
    testing::internal::CaptureStderr();
    {
        // The inner scope destroys the bar before the capture is read, so output from its
        // destructor would be caught too.
        ProgressBar bar(3, false);
        bar.inc();
        bar.inc(2);
        bar.finish_with_message("Complete");
        EXPECT_EQ(bar.position(), 3u);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
