#include "logging/panic_hook.hpp"

#include "file_test_util.hpp"

#include "tarnwick/platform/paths.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarnwick::desktop {

// Named frames of the program's own code, where a test fails on purpose (outside the anonymous
// namespace, as the program's functions are, so that the backtrace can name them).
[[gnu::noinline]] void panic_test_abort_in_named_frame() {
    std::abort();
    asm volatile("");  // keeps the call from becoming a jump that leaves no frame
}
[[gnu::noinline]] void panic_test_caller_of_abort() {
    panic_test_abort_in_named_frame();
    asm volatile("");
}
[[gnu::noinline]] void panic_test_bad_access() {
    // A member of an object at a null address: the page there is never mapped.
    volatile int* nowhere = reinterpret_cast<volatile int*>(std::uintptr_t{8});
    *nowhere = 1;
    asm volatile("");
}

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
        ::testing::ExitedWithCode(kPanicExitStatus),
        "^Tarnwick PANIC: uncaught exception: boom\n(  #[0-9]+ [^\n]+\n)+$");
    const std::string text = twk_test::slurp(log);
    EXPECT_TRUE(std::regex_match(
        text, std::regex("header\nTRACE PANIC: uncaught exception: boom\n([-0-9T:.Z]+ \\[TRACE\\]   #[0-9]+ .+\n)+")))
        << text;
}

TEST_F(PanicHookDeathTest, AFatalSignalWritesAStampedTraceLine) {
    EXPECT_EXIT(
        {
            install();
            std::raise(SIGSEGV);
        },
        ::testing::ExitedWithCode(kPanicExitStatus), "^Tarnwick PANIC: fatal signal 11 \\(SIGSEGV\\)\n");
    std::string text = twk_test::slurp(log);
    // Every line of the report, the frames' included, is a stamped trace line.
    EXPECT_TRUE(std::regex_match(
        text, std::regex("header\n\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z \\[TRACE\\] "
                         "PANIC: fatal signal 11 \\(SIGSEGV\\)\n"
                         "(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z \\[TRACE\\]   #\\d+ .+\n)+")))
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

namespace tarnwick::desktop {
namespace {

// A fatal signal comes with the stack where it struck, named, on standard error and in the
// session log: from the faulting instruction outwards (the handler's own frames left out), with
// the program's own functions by name.
TEST_F(PanicHookDeathTest, AFatalSignalWritesTheFailingStackByName) {
    struct Case {
        const char* name;
        void (*crash)();
        const char* panic;
        const char* first;                // what frame #0 names
        std::vector<std::string> frames;  // then these, in this order, outwards
    };
    const Case cases[] = {
        {"abort", &panic_test_caller_of_abort, "PANIC: fatal signal 6 \\(SIGABRT\\)", "libc\\.so",
         {"panic_test_abort_in_named_frame", "panic_test_caller_of_abort"}},
        {"bad access", &panic_test_bad_access, "PANIC: fatal signal 11 \\(SIGSEGV\\)", "panic_test_bad_access", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        twk_test::write(log, "header\n");
        std::string stderr_re = std::string("^Tarnwick ") + c.panic + "\n  #0 [^\n]*" + c.first;
        for (const auto& f : c.frames) stderr_re += ".*\n  #[0-9]+ [^\n]*" + f;
        EXPECT_EXIT(
            {
                install();
                c.crash();
            },
            ::testing::ExitedWithCode(kPanicExitStatus), ::testing::ContainsRegex(stderr_re));
        const std::string text = twk_test::slurp(log);
        const std::string line = "[-0-9T:.Z]+ \\[TRACE\\] ";
        std::string log_re = "^header\n" + line + c.panic + "\n" + line + "  #0 .*" + c.first + ".*\n";
        for (const auto& f : c.frames) log_re += "(.*\n)*" + line + "  #[0-9]+ .*" + f + ".*\n";
        EXPECT_TRUE(std::regex_search(text, std::regex(log_re))) << text;
    }
}

}  // namespace
}  // namespace tarnwick::desktop
