/*
 * Checks the text helpers by comparing whole output strings against written expectations. The
 * number tests push doubles and floats through the FloatStyle values and then parse the text back,
 * so both the layout and the digits are covered. Quoting and terminal display follow two separate
 * sets of escape rules: the first wraps text in double quotes, the second leaves quotes and
 * backslashes alone. The remaining tests cover UTF-8 checks, clamped number conversion, and
 * Unicode case mapping and trimming. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tarnwick/base/text.hpp"
#include "tarnwick/base/unicode_text.hpp"

using tarnwick::FloatStyle;
using tarnwick::format_float;

// In these rows Plain writes no exponent and drops a zero fraction, so 10.0 becomes "10";
// PlainPoint differs in keeping ".0". Json and Debug both change to an exponent between 1e15 and
// 1e16, but at different points for small values: 1e-5 is "0.00001" in Json and "1e-5" in Debug.
// Negative zero keeps its sign in every style.
TEST(TextForms, DoublesInEveryStyle) {
    struct Case { double v; const char* json; const char* plain; const char* point; const char* debug; };
    const Case cases[] = {
        {10.0, "10.0", "10", "10.0", "10.0"},
        {0.1, "0.1", "0.1", "0.1", "0.1"},
        {12.5, "12.5", "12.5", "12.5", "12.5"},
        {0.0, "0.0", "0", "0.0", "0.0"},
        {-0.0, "-0.0", "-0", "-0.0", "-0.0"},
        {-3.25, "-3.25", "-3.25", "-3.25", "-3.25"},
        {1e-7, "1e-7", "0.0000001", "0.0000001", "1e-7"},
        {1e-5, "0.00001", "0.00001", "0.00001", "1e-5"},
        {1e-6, "1e-6", "0.000001", "0.000001", "1e-6"},
        {1e-4, "0.0001", "0.0001", "0.0001", "0.0001"},
        {1.5e-7, "1.5e-7", "0.00000015", "0.00000015", "1.5e-7"},
        {1e15, "1000000000000000.0", "1000000000000000", "1000000000000000.0", "1000000000000000.0"},
        {1e16, "1e16", "10000000000000000", "10000000000000000.0", "1e16"},
        {1.5e16, "1.5e16", "15000000000000000", "15000000000000000.0", "1.5e16"},
        {1e20, "1e20", "100000000000000000000", "100000000000000000000.0", "1e20"},
        {123456.789, "123456.789", "123456.789", "123456.789", "123456.789"},
        {5e-324, "5e-324", nullptr, nullptr, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308", nullptr, nullptr, "1.7976931348623157e308"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(format_float(c.v, FloatStyle::Json), c.json);
        // A null expectation skips the style: without an exponent, 5e-324 takes over three hundred
        // digits.
        if (c.plain) EXPECT_EQ(format_float(c.v, FloatStyle::Plain), c.plain);
        if (c.point) EXPECT_EQ(format_float(c.v, FloatStyle::PlainPoint), c.point);
        EXPECT_EQ(format_float(c.v, FloatStyle::Debug), c.debug);
    }
}

// A float must be formatted from its own type: widened to double first, 0.45f would need seventeen
// digits. The Json exponent limits also differ from those for double: 1e13f already gets an
// exponent where 1e15 does not, and 1e-6f stays decimal while the double 1e-6 does not.
TEST(TextForms, FloatsUseTheirOwnPrecision) {
    struct Case { float v; const char* json; const char* plain; };
    const Case cases[] = {
        {0.45f, "0.45", "0.45"},  // not 0.44999998807907104
        {0.25f, "0.25", "0.25"},
        {0.5f, "0.5", "0.5"},
        {10.0f, "10.0", "10"},
        {0.1f, "0.1", "0.1"},
        {16777216.0f, "16777216.0", "16777216"},
        {1e12f, "1000000000000.0", "1000000000000"},
        {1e13f, "1e13", "10000000000000"},
        {1e-6f, "0.000001", "0.000001"},
        {1e-7f, "1e-7", "0.0000001"},
        {3.4028235e38f, "3.4028235e38", "340282350000000000000000000000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(format_float(c.v, FloatStyle::Json), c.json);
        EXPECT_EQ(format_float(c.v, FloatStyle::Plain), c.plain);
    }
    EXPECT_EQ(format_float(87.0f, FloatStyle::Debug), "87.0");
}

TEST(TextForms, JsonTextReadsBackToTheSameValue) {
    // Every style's digits are the shortest that round-trip; check a spread of awkward values.
    const double doubles[] = {0.1 + 0.2, 1.0 / 3.0, 2.0 / 3.0 * 1e-9, 6.02214076e23, 4.9406564584124654e-324,
                              2.2250738585072014e-308, 9007199254740993.0, 0.3};
    // 9007199254740993 is 2^53 + 1, which no double can hold, so d is already the neighbouring
    // 9007199254740992 and the text must read back to that.
    for (double d : doubles) {
        EXPECT_EQ(std::strtod(format_float(d, FloatStyle::Json).c_str(), nullptr), d);
        EXPECT_EQ(std::strtod(format_float(d, FloatStyle::Plain).c_str(), nullptr), d);
    }
    const float floats[] = {1.0f / 3.0f, 0.45f, 1e-45f, 1.17549435e-38f, 123456.79f, 0.3f};
    // strtof is needed here, because the shortest digits identify a float only among floats.
    // "0.45" read by strtod gives the double 0.45, which is not equal to 0.45f.
    for (float f : floats) {
        EXPECT_EQ(std::strtof(format_float(f, FloatStyle::Json).c_str(), nullptr), f);
        EXPECT_EQ(std::strtof(format_float(f, FloatStyle::Plain).c_str(), nullptr), f);
    }
}

TEST(TextForms, NonFiniteHaveANameOnly) {
    EXPECT_EQ(format_float(std::nan(""), FloatStyle::Plain), "NaN");
    EXPECT_EQ(format_float(-std::numeric_limits<float>::infinity(), FloatStyle::Json), "-inf");
    EXPECT_EQ(format_float(std::numeric_limits<double>::infinity(), FloatStyle::Debug), "inf");
}

TEST(TextForms, OptionalDebugForm) {
    EXPECT_EQ(tarnwick::debug_optional(std::optional<uint64_t>{8192}), "Some(8192)");
    EXPECT_EQ(tarnwick::debug_optional(std::optional<uint64_t>{}), "None");
    EXPECT_EQ(tarnwick::debug_optional(std::optional<float>{5.0f}), "Some(5.0)");
    EXPECT_EQ(tarnwick::debug_optional(std::optional<double>{12.5}), "Some(12.5)");
    EXPECT_EQ(tarnwick::debug_optional(std::optional<int>{-12}), "Some(-12)");
    EXPECT_EQ(tarnwick::debug_optional(std::optional<std::string>{"a\"b"}), "Some(\"a\\\"b\")");
    // std::to_string already writes a minus sign, so the callback only adds the plus, and zero
    // counts as non-negative. Its result goes between the parentheses without quotes.
    auto signed_form = [](long v) { return (v >= 0 ? "+" : "") + std::to_string(v); };
    EXPECT_EQ(tarnwick::debug_optional(std::optional<long>{66}, signed_form), "Some(+66)");
    EXPECT_EQ(tarnwick::debug_optional(std::optional<long>{0}, signed_form), "Some(+0)");
    EXPECT_EQ(tarnwick::debug_optional(std::optional<long>{}, signed_form), "None");
}

TEST(TextForms, QuotedForms) {
    // The input is a std::string because one case holds a NUL byte: the length 5 given to its
    // constructor keeps the "x" that a plain C string would lose. The "esc" literal is split from
    // "del" because the hex escape would take the d and e as further digits.
    struct Case { std::string in; const char* out; };
    const Case cases[] = {
        {"C:\\out\\logo_32x32.ico", R"("C:\\out\\logo_32x32.ico")"},
        {"/tmp/a \"b\".png", R"("/tmp/a \"b\".png")"},
        {"tab\there\nline\r", R"("tab\there\nline\r")"},
        {std::string("nul\0x", 5), R"("nul\0x")"},
        {"esc\x1b" "del\x7f", R"("esc\u{1b}del\u{7f}")"},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
        {"bad\xff\xc3", R"("bad\xFF\xC3")"},
        {"c1\xc2\x85", R"("c1\u{85}")"},
        {"it's", R"("it's")"},
    };
    // Control characters without a short escape come out as code points in lower-case hex, while
    // bytes that are not valid UTF-8 come out one by one in upper-case hex. The trailing 0xC3 is
    // such a byte because its continuation is absent.
    for (const auto& c : cases) EXPECT_EQ(tarnwick::quote_string(c.in), c.out);
    EXPECT_EQ(tarnwick::quote_path(std::filesystem::path("/a/b\"c")), R"("/a/b\"c")");
}

// Decoded by bit pattern alone, C0 AF would be U+002F, ED A0 80 would be U+D800 and F4 90 80 80
// would be U+110000, so the range of the result has to be checked too.
TEST(TextForms, Utf8Validation) {
    EXPECT_TRUE(tarnwick::is_valid_utf8("plain \xc3\xa9 \xf0\x9f\x98\x80"));
    EXPECT_FALSE(tarnwick::is_valid_utf8("\xc0\xaf"));          // overlong
    EXPECT_FALSE(tarnwick::is_valid_utf8("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(tarnwick::is_valid_utf8("\xe2\x82"));          // truncated
    EXPECT_FALSE(tarnwick::is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
}

// Values out of range clamp to the nearest limit, fractions are cut towards zero and NaN becomes
// 0. A plain cast of NaN or an out-of-range value is undefined behaviour in C++.
TEST(TextForms, SaturatingCasts) {
    using tarnwick::saturating_cast;
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(saturating_cast<uint8_t>(300.0), 255);
    EXPECT_EQ(saturating_cast<uint8_t>(255.9), 255);
    EXPECT_EQ(saturating_cast<uint8_t>(-5.0), 0);
    EXPECT_EQ(saturating_cast<uint8_t>(nan), 0);
    EXPECT_EQ(saturating_cast<uint8_t>(12.99f), 12);
    EXPECT_EQ(saturating_cast<uint32_t>(inf), 4294967295u);
    EXPECT_EQ(saturating_cast<uint32_t>(-inf), 0u);
    EXPECT_EQ(saturating_cast<uint32_t>(4294967296.0), 4294967295u);
    EXPECT_EQ(saturating_cast<uint64_t>(1e30), std::numeric_limits<uint64_t>::max());
    // This is 2^64 - 2048, the largest double below 2^64, so it must convert exactly. The maximum
    // uint64_t rounds up to 2^64 as a double, which makes this the boundary where a wrong limit
    // comparison would show.
    EXPECT_EQ(saturating_cast<uint64_t>(18446744073709549568.0), 18446744073709549568ull);
    EXPECT_EQ(saturating_cast<int32_t>(-1e12), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(saturating_cast<int32_t>(-7.9), -7);
    EXPECT_EQ(saturating_cast<int64_t>(1e19), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(saturating_cast<int32_t>(nan), 0);
}

namespace tarnwick {
namespace {

// Terminal text: control characters of every range and bytes that are not UTF-8 are written
// as escapes; everything else, quotes and backslashes included, stays as typed.
TEST(DisplayText, EscapesWhatCouldSteerATerminal) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"photo.jpg", "photo.jpg"},
        {"dir/ü €.png", "dir/ü €.png"},
        {"a\"b\\c", "a\"b\\c"},
        {"a\x1b[31mb", "a\\u{1b}[31mb"},
        {"line\nbreak\r\t", "line\\nbreak\\r\\t"},
        {std::string("nul\0x", 5), "nul\\0x"},
        {"del\x7f", "del\\u{7f}"},
        {"c1\xc2\x9b", "c1\\u{9b}"},
        {"bad\xff", "bad\\xFF"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(display_text(in), out);
        EXPECT_EQ(display_path(std::filesystem::path(in)), out);
    }
    // A message may span lines, so its newline stays, while display_text writes one as a backslash
    // and an n.
    EXPECT_EQ(display_message("one\ntwo\x1b"), "one\ntwo\\u{1b}");
}

TEST(UnicodeText, LowerCaseAndTrim) {
    EXPECT_EQ(to_lower_unicode("ÉCLAIR Top-Left"), "éclair top-left");
    EXPECT_EQ(to_lower_unicode("ΣΟΦΙΑ"), "σοφια");  // root locale: no final-sigma context rules
    // Upper-casing can add characters: the single ß becomes SS.
    EXPECT_EQ(to_upper_unicode("webp straße"), "WEBP STRASSE");
    // The no-break space U+00A0 and the ideographic space U+3000 are trimmed like the ASCII tab.
    EXPECT_EQ(trim_unicode("\xc2\xa0 Dog\t\u3000"), "Dog");
    EXPECT_EQ(trim_unicode(" "), "");
}

}  // namespace
}  // namespace tarnwick
