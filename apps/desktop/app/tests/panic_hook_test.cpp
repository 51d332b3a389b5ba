#include "logging/panic_hook.hpp"

#include "file_test_util.hpp"

#include "tarnwick/platform/paths.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

namespace tarnwick::desktop {
namespace {

struct PanicHookTest : ::testing::Test {
    TempDir dir = std::move(TempDir::create("panic-hook-test-").value());
    std::filesystem::path log = dir.path() / "session.log";

    void SetUp() override { twk_test::write(log, "header\n"); }

    // What the trace writer of the program does: one line per text.
    void install() {
        std::string path = log.string();
        install_panic_hook(
            [path](std::string_view text) { std::ofstream(path, std::ios::app) << "TRACE " << text << "\n"; }, path);
    }
};

using PanicHookDeathTest = PanicHookTest;

TEST_F(PanicHookDeathTest, AnUncaughtExceptionOnAnyThreadIsReportedOnceAndEndsWith101) {
    EXPECT_EXIT(
        {
            install();
            std::thread([] { throw std::runtime_error("boom"); }).join();
        },
        ::testing::ExitedWithCode(kPanicExitStatus), "^Tarnwick PANIC: uncaught exception: boom\n$");
    EXPECT_EQ(twk_test::slurp(log), "header\nTRACE PANIC: uncaught exception: boom\n");
}

TEST_F(PanicHookDeathTest, AFatalSignalWritesAStampedTraceLine) {
    EXPECT_EXIT(
        {
            install();
            std::raise(SIGSEGV);
        },
        ::testing::ExitedWithCode(kPanicExitStatus), "^Tarnwick PANIC: fatal signal 11 \\(SIGSEGV\\)\n$");
    std::string text = twk_test::slurp(log);
    EXPECT_TRUE(std::regex_match(
        text, std::regex("header\n\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z \\[TRACE\\] "
                         "PANIC: fatal signal 11 \\(SIGSEGV\\)\n")))
        << text;
}

TEST_F(PanicHookDeathTest, AStartUpFailureEndsWith101) {
    EXPECT_EXIT(
        {
            install();
            panic("Failed to initialize batch job manager: denied");
        },
        ::testing::ExitedWithCode(kPanicExitStatus), "^Tarnwick PANIC: Failed to initialize batch job manager: denied\n$");
    EXPECT_EQ(twk_test::slurp(log), "header\nTRACE PANIC: Failed to initialize batch job manager: denied\n");
}

}  // namespace
}  // namespace tarnwick::desktop
