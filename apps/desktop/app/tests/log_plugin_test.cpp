/*
 * Installs the log plugin on a temporary file, logs one line at each of five levels and checks
 * that just the warning and the error are written, with time, target and level in brackets.
 */
#include "logging/log_plugin.hpp"

#include "file_test_util.hpp"

#include "tarnwick/logging/log.hpp"
#include "tarnwick/platform/paths.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

namespace tarnwick::desktop {
namespace {

TEST(LogPlugin, OnlyWarningsAndErrorsReachTheOutput) {
    auto dir = std::move(TempDir::create("log-plugin-test-").value());
    auto path = dir.path() / "stdout.txt";
    std::FILE* out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    install_log_plugin(out);
    TWK_LOG(Trace, "tarnwick::page", "trace line");
    TWK_LOG(Debug, "tarnwick::page", "debug line");
    TWK_LOG(Info, "tarnwick::page", "info line");
    TWK_LOG(Warn, "tarnwick::page", "warn line");
    TWK_LOG(Error, "tarnwick_core::ai_pipeline", "error line");
    // The sink must go before the file is closed, or a later log line could write to a closed
    // stream.
    log::clear_sink(log::Channel::Record);
    std::fclose(out);

    std::string text = twk_test::slurp(path);
    std::regex want(
        "\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\]\\[tarnwick::page\\]\\[WARN\\] warn line\n"
        "\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\]\\[tarnwick_core::ai_pipeline\\]\\[ERROR\\] error line\n");
    // The whole text has to match, so an extra line or a changed order fails too.
    EXPECT_TRUE(std::regex_match(text, want)) << text;
}

}  // namespace
}  // namespace tarnwick::desktop
