/*
 * Checks the console log at two levels: the pure formatter gets fixed time points and must return
 * exact strings, while the installed logger is judged by what reaches captured stderr. The second
 * test runs three phases in order, plain, verbose and variable-driven, each installing the logger
 * again before capturing. The filter variable is process-wide state, so it is cleared at the start
 * and again after the last phase.
 */
#include "util/console_log.hpp"

#include <gtest/gtest.h>

namespace tarnwick::cli {
namespace {

using log::Level;

TEST(ConsoleLog, LineFormatIsUtcWithMilliseconds) {
    using namespace std::chrono;
    // 2026-09-17 09:05:03.007 UTC
    sys_days day = year(2026) / 9 / 17;
    // The sum keeps millisecond precision, and the small values prove zero padding: 7 ms must
    // print as 007.
    auto t = day + hours(9) + minutes(5) + seconds(3) + milliseconds(7);
    EXPECT_EQ(cli_log_format(Level::Info, "hello", t),
              "[09:05:03.007] [INFO] [Tarnwick " TARNWICK_VERSION "] hello\n");
    EXPECT_EQ(cli_log_format(Level::Warn, "w", day + hours(23) + minutes(59) + seconds(59) + milliseconds(999)),
              "[23:59:59.999] [WARN] [Tarnwick " TARNWICK_VERSION "] w\n");
    // A bare day is midnight, and an empty message still leaves the space after the last bracket.
    EXPECT_EQ(cli_log_format(Level::Debug, "", day), "[00:00:00.000] [DEBUG] [Tarnwick " TARNWICK_VERSION "] \n");
}

}  // namespace
}  // namespace tarnwick::cli

#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

namespace tarnwick::cli {
namespace {

// The installed logger: default filters, and whole lines from concurrent threads.
TEST(ConsoleLog, InstalledLoggerFiltersAndWritesWholeLines) {
    ::unsetenv(kLogFilterVariable);
    init_console_logger(/*verbose=*/false);
    testing::internal::CaptureStderr();
    TWK_LOG(Info, "tarnwickcli::util", "info {}", 1);
    TWK_LOG(Debug, "tarnwickcli::util", "debug {}", 2);
    std::string plain = testing::internal::GetCapturedStderr();
    EXPECT_NE(plain.find("[INFO] [Tarnwick " TARNWICK_VERSION "] info 1\n"), std::string::npos);
    EXPECT_EQ(plain.find("debug 2"), std::string::npos);

    init_console_logger(/*verbose=*/true);
    testing::internal::CaptureStderr();
    auto worker = [](int id) {
        for (int i = 0; i < 300; ++i)
            TWK_LOG(Debug, "tarnwickcli::test", "thread {} line {} {}", id, i, std::string(40, 'x'));
    };
    // Both threads must be joined before the capture is read, or late lines would be missing from
    // the count.
    std::thread a(worker, 1), b(worker, 2);
    a.join();
    b.join();
    TWK_LOG(Trace, "tarnwickcli::test", "trace never shown");
    std::string mixed = testing::internal::GetCapturedStderr();
    log::clear_sink(log::Channel::Record);

    std::regex line_re(R"(\[\d\d:\d\d:\d\d\.\d{3}\] \[DEBUG\] \[Tarnwick 2026\.1\.33\] thread [12] line \d+ x{40})");
    std::istringstream in(mixed);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        EXPECT_TRUE(std::regex_match(line, line_re)) << line;
        ++count;
    }
    // Two threads write 300 lines each; a leaked trace line would make 601 and also fail the
    // pattern.
    EXPECT_EQ(count, 600);

    ::setenv(kLogFilterVariable, "warn", 1);
    init_console_logger(/*verbose=*/true);  // the variable replaces the verbose default
    testing::internal::CaptureStderr();
    TWK_LOG(Info, "x", "hidden");
    TWK_LOG(Warn, "x", "shown");
    std::string filtered = testing::internal::GetCapturedStderr();
    log::clear_sink(log::Channel::Record);
    ::unsetenv(kLogFilterVariable);
    EXPECT_EQ(filtered.find("hidden"), std::string::npos);
    EXPECT_NE(filtered.find("[WARN] [Tarnwick " TARNWICK_VERSION "] shown\n"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::cli
