#include "error_report.hpp"

#include <gtest/gtest.h>

namespace tarnwick::cli {
namespace {

TEST(ErrorReport, Layouts) {
    EXPECT_EQ(format_error_report(Error("Unsupported format: avif")),
              "Error: Unsupported format: avif\n");
    EXPECT_EQ(format_error_report(Error("inner").context("outer")),
              "Error: outer\n\nCaused by:\n    inner\n");
    EXPECT_EQ(format_error_report(Error("c").context("b").context("a").context("top")),
              "Error: top\n\nCaused by:\n    0: a\n    1: b\n    2: c\n");
    // Lines of a multi-line cause continue under the text.
    EXPECT_EQ(format_error_report(Error("l1\nl2").context("top")),
              "Error: top\n\nCaused by:\n    l1\n    l2\n");
    EXPECT_EQ(format_error_report(Error("x").context("l1\nl2").context("top")),
              "Error: top\n\nCaused by:\n    0: l1\n       l2\n    1: x\n");
}

TEST(ErrorReport, ExitStatus) {
    EXPECT_EQ(report_main_result(Status{}), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(report_main_result(Status(Error("boom"))), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: boom\n");
}

}  // namespace
}  // namespace tarnwick::cli
