/*
 * Checks RFC 3339 formatting and parsing in both directions against fixed tables of instants and
 * strings. The tests build expected instants from calendar fields, then compare formatted text
 * exactly or compare the parsed UTC seconds and nanoseconds. Accepted input may vary in separator,
 * suffix case and offset, while output keeps one canonical shape per suffix. The last test feeds
 * formatter output back to the parser, tying the two halves together.
 */
#include <gtest/gtest.h>

#include "tarnwick/base/rfc3339.hpp"

#include <regex>

using namespace std::chrono;
using tarnwick::format_rfc3339;
using tarnwick::format_rfc3339_seconds;
using tarnwick::parse_rfc3339;
using tarnwick::UtcDateTime;
using tarnwick::UtcSuffix;

namespace {
// Builds the expected instant from UTC fields, with the nanoseconds kept apart from the whole
// seconds, so no time zone of the machine enters the comparison.
UtcDateTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, std::uint32_t ns = 0) {
    sys_seconds secs = sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
    return UtcDateTime{secs, ns};
}
}  // namespace

TEST(Rfc3339, FractionIsShortestOfThreeSixNine) {
    struct Case {
        std::uint32_t nanos;
        const char* z;
        const char* offset;
    } cases[] = {
        {0, "2025-03-01T10:20:30Z", "2025-03-01T10:20:30+00:00"},
        {123'000'000, "2025-03-01T10:20:30.123Z", "2025-03-01T10:20:30.123+00:00"},
        {120'000'000, "2025-03-01T10:20:30.120Z", "2025-03-01T10:20:30.120+00:00"},
        {123'456'000, "2025-03-01T10:20:30.123456Z", "2025-03-01T10:20:30.123456+00:00"},
        {123'456'700, "2025-03-01T10:20:30.123456700Z", "2025-03-01T10:20:30.123456700+00:00"},
        {1, "2025-03-01T10:20:30.000000001Z", "2025-03-01T10:20:30.000000001+00:00"},
    };
    // The fraction takes the fewest of 0, 3, 6 or 9 digits that lose nothing: 120'000'000 ns
    // prints as .120, not .12, while 123'456'700 ns needs all nine digits. The suffix must not
    // affect that choice.
    for (const auto& c : cases) {
        auto t = at(2025, 3, 1, 10, 20, 30, c.nanos);
        EXPECT_EQ(format_rfc3339(t, UtcSuffix::Z), c.z);
        EXPECT_EQ(format_rfc3339(t, UtcSuffix::Offset), c.offset);
    }
}

TEST(Rfc3339, WholeSecondsForm) {
    EXPECT_EQ(format_rfc3339_seconds(at(2024, 5, 1, 12, 34, 56).seconds), "2024-05-01T12:34:56+00:00");
    EXPECT_EQ(format_rfc3339_seconds(sys_seconds{}), "1970-01-01T00:00:00+00:00");
}

TEST(Rfc3339, NowHasTheWrittenShape) {
    std::string text = format_rfc3339(UtcDateTime::now(), UtcSuffix::Offset);
    // The fraction group is optional because the current time can fall on a whole second, where no
    // fraction is printed.
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << text;
}

TEST(Rfc3339, ReadsAndConvertsToUtc) {
    struct Case {
        const char* text;
        UtcDateTime want;
    } cases[] = {
        {"2026-01-15T10:20:30+01:00", at(2026, 1, 15, 9, 20, 30)},
        {"2026-01-15T10:20:30Z", at(2026, 1, 15, 10, 20, 30)},
        {"2026-01-15t10:20:30z", at(2026, 1, 15, 10, 20, 30)},
        {"2026-01-15 10:20:30 UTC", at(2026, 1, 15, 10, 20, 30)},
        {"2026-01-15T10:20:30utc", at(2026, 1, 15, 10, 20, 30)},
        {"2026-01-15T10:20:30-0230", at(2026, 1, 15, 12, 50, 30)},
        {"2026-01-15T00:20:30+01:00", at(2026, 1, 14, 23, 20, 30)},
        {"2025-03-01T10:20:30.12Z", at(2025, 3, 1, 10, 20, 30, 120'000'000)},
        {"2025-03-01T10:20:30.1234567891Z", at(2025, 3, 1, 10, 20, 30, 123'456'789)},
        {"2025-03-01T10:20:30.5+00:00\n", at(2025, 3, 1, 10, 20, 30, 500'000'000)},
    };
    // An offset is subtracted to reach UTC: 10:20:30-0230 becomes 12:50:30, and 00:20:30+01:00
    // falls back to the previous day. Short fractions scale up, so .12 is 120'000'000 ns, and a
    // tenth digit is dropped.
    for (const auto& c : cases) {
        auto got = parse_rfc3339(c.text);
        ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.text;
    }
    // Written back in the canonical form.
    EXPECT_EQ(format_rfc3339(*parse_rfc3339("2026-01-15T10:20:30+01:00"), UtcSuffix::Z),
              "2026-01-15T09:20:30Z");
}

TEST(Rfc3339, ReadFailuresNameTheReason) {
    struct Case {
        const char* text;
        const char* reason;
    } cases[] = {
        {"", "premature end of input"},
        {"2026-01-15", "premature end of input"},
        {"2026-01-15T10:20", "premature end of input"},
        {"2026-01-15T10:20:30", "premature end of input"},
        {"2026-01-15T10:20:30+01", "premature end of input"},
        {"yesterday", "input contains invalid characters"},
        {"2026/01/15T10:20:30Z", "input contains invalid characters"},
        {"2026-01-15X10:20:30Z", "input contains invalid characters"},
        {"2026-01-15T10:20:30Q", "input contains invalid characters"},
        {"2026-01-15T10:20:30Z junk", "trailing input"},
        {"2026-01-15T10:20:30Z2", "trailing input"},
        {"2026-13-15T10:20:30Z", "input is out of range"},
        {"2026-02-30T10:20:30Z", "input is out of range"},
        {"2026-01-15T24:00:00Z", "input is out of range"},
        {"2026-01-15T10:20:30+24:00", "input is out of range"},
        {"2026-01-15T10:20:30+01:60", "input is out of range"},
    };
    for (const auto& c : cases) {
        auto got = parse_rfc3339(c.text);
        // The assertion leaves the test if parsing succeeded, so error() is read only from a
        // failed result.
        ASSERT_FALSE(got.ok()) << c.text;
        EXPECT_EQ(got.error().message(), c.reason) << c.text;
    }
}

TEST(Rfc3339, RoundTripsEveryFraction) {
    // 5'000'000 and 7'000 print as .005 and .000007, which catches lost leading zeros. With
    // 999'999'999 ns at the last second of 1999, rounding up would change the year.
    for (std::uint32_t ns : {0u, 1u, 999'999'999u, 5'000'000u, 7'000u}) {
        auto t = at(1999, 12, 31, 23, 59, 59, ns);
        auto back = parse_rfc3339(format_rfc3339(t, UtcSuffix::Z));
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, t);
        back = parse_rfc3339(format_rfc3339(t, UtcSuffix::Offset));
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, t);
    }
}
