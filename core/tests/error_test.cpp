/*
 * Checks how errors gather context on their way up: small functions fail at the bottom, their
 * callers add a message and return early through the TRY macros, and the tests read the resulting
 * chain from the outermost message inwards.
 */
#include <gtest/gtest.h>

#include "tarnwick/base/error.hpp"

using tarnwick::Error;
using tarnwick::Result;
using tarnwick::Status;

namespace {
Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return Error("not a digit");
    return c - '0';
}
// A failed parse leaves the function at the macro, so the multiplication only sees a valid digit:
// '4' gives 8, while 'x' gives "Failed to read: not a digit".
Result<int> twice(char c) {
    TRY_ASSIGN(int d, parse_digit(c).context("Failed to read"));
    return d * 2;
}
Status check(bool good) {
    if (!good) return Error("inner");
    return {};
}
Status outer(bool good) {
    TRY(check(good).context("middle"));
    return {};
}
}  // namespace

TEST(Error, ChainKeepsOutermostFirst) {
    Error e = Error("decoder said no").context("Could not decode image at: a.png").context("Failed to load image");
    EXPECT_EQ(e.message(), "Failed to load image");
    ASSERT_EQ(e.causes().size(), 2u);
    EXPECT_EQ(e.causes()[0], "Could not decode image at: a.png");
    EXPECT_EQ(e.full(), "Failed to load image: Could not decode image at: a.png: decoder said no");
}

TEST(Error, TryPropagatesWithContext) {
    auto good = twice('4');
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 8);
    auto bad = twice('x');
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().full(), "Failed to read: not a digit");
    EXPECT_TRUE(outer(true).ok());
    auto s = outer(false);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().chain(), (std::vector<std::string>{"middle", "inner"}));
}
