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

// Messages that end in line breaks (a decoder's text, say) end their line like any other,
// and the control characters of a file name reach the terminal as text.
TEST(ErrorReport, TrailingLineBreaksAndControlCharacters) {
    EXPECT_EQ(format_error_report(Error("VipsJpeg: premature end\n").context("top")),
              "Error: top\n\nCaused by:\n    VipsJpeg: premature end\n");
    EXPECT_EQ(format_error_report(Error("x\r\n\n").context("y\n").context("top\n")),
              "Error: top\n\nCaused by:\n    0: y\n    1: x\n");
    EXPECT_EQ(format_error_report(Error("File not found: a\x1b[2Jb\x07.png")),
              "Error: File not found: a\\u{1b}[2Jb\\u{7}.png\n");
}

TEST(ErrorReport, ExitStatus) {
    EXPECT_EQ(report_main_result(Status{}), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(report_main_result(Status(Error("boom"))), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: boom\n");
}

}  // namespace
}  // namespace tarnwick::cli
