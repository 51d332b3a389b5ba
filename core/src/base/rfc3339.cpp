#include "tarnwick/base/rfc3339.hpp"

#include <fmt/format.h>

#include <climits>
#include <cstdint>
#include <cstdlib>

namespace tarnwick {
namespace {

using namespace std::chrono;

constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kTooLong = "trailing input";

// The calendar's range: wide enough for any date a person writes, small enough that
// seconds since the epoch never overflow.
constexpr long long kMinYear = -262144;
constexpr long long kMaxYear = 262143;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A cursor over the text with the small scanners the grammar needs.
struct Scanner {
    // The text not yet consumed; the scanners shorten it from the front only after a successful
    // match.
    std::string_view s;

    void skip_spaces() {
        while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    }
    // Between `min` and `max` digits; fewer than `min` is "premature end" when the text
    // has ended, "invalid" otherwise.
    Result<long long> number(size_t min, size_t max) {
        if (s.size() < min) return Error(kTooShort);
        long long n = 0;
        size_t i = 0;
        for (; i < max && i < s.size(); ++i) {
            char c = s[i];
            if (!is_digit(c)) {
                // A non-digit is an error only while digits are still owed. Later it just ends the
                // number and stays in the text for the next scanner, like the "-" after a month.
                if (i < min) return Error(kInvalid);
                break;
            }
            // Tested before multiplying, so that n * 10 + 9 still fits; a signed year may have any
            // number of digits.
            if (n > (LLONG_MAX - 9) / 10) return Error(kOutOfRange);
            n = n * 10 + (c - '0');
        }
        s.remove_prefix(i);
        return n;
    }
    Status literal(char c) {
        if (s.empty()) return Error(kTooShort);
        if (s.front() != c) return Error(kInvalid);
        s.remove_prefix(1);
        return {};
    }
};

// UTF-8 of U+2212 MINUS SIGN, accepted in offsets like an ASCII hyphen.
constexpr std::string_view kMinusSign = "\xE2\x88\x92";

// Returns the offset in seconds east of UTC: "+05:30" gives 5 * 3600 + 30 * 60 = 19800, and
// "-05:30" gives -19800. It advances the caller's scanner through a reference, so whatever follows
// the offset is left for the caller to judge.
Result<int> parse_offset(Scanner& sc) {
    std::string_view& s = sc.s;
    if (s.size() >= 3) {
        auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
        if (lower(s[0]) == 'u' && lower(s[1]) == 't' && lower(s[2]) == 'c') {
            s.remove_prefix(3);
            return 0;
        }
    }
    if (s.empty()) return Error(kTooShort);
    if (s.front() == 'Z' || s.front() == 'z') {
        s.remove_prefix(1);
        return 0;
    }
    bool negative;
    if (s.front() == '+') {
        negative = false;
        s.remove_prefix(1);
    } else if (s.front() == '-') {
        negative = true;
        s.remove_prefix(1);
    } else if (s.starts_with(kMinusSign)) {
        negative = true;
        s.remove_prefix(kMinusSign.size());
    } else {
        return Error(kInvalid);
    }
    // Hours need exactly two digits: "+5:30" is invalid because the second character is a colon.
    if (s.size() < 2) return Error(kTooShort);
    if (!is_digit(s[0]) || !is_digit(s[1])) return Error(kInvalid);
    int hours = (s[0] - '0') * 10 + (s[1] - '0');
    s.remove_prefix(2);
    while (!s.empty() && (s.front() == ':' || is_space(s.front()))) s.remove_prefix(1);
    // The separator before the minutes is optional, so "+0530" and "+05 30" read like "+05:30".
    // The minutes themselves are required, and "+05" alone ends too early.
    if (s.size() < 2) return Error(kTooShort);
    if (!is_digit(s[0]) || !is_digit(s[1])) return Error(kInvalid);
    // A first digit of 6 or more means at least 60 minutes.
    if (s[0] >= '6') return Error(kOutOfRange);
    int minutes = (s[0] - '0') * 10 + (s[1] - '0');
    s.remove_prefix(2);
    int seconds = hours * 3600 + minutes * 60;
    // Keeps the offset below one day: "+23:59" is 86340 and passes, while "+24:00" is 86400 and
    // fails.
    if (seconds >= 86400) return Error(kOutOfRange);
    return negative ? -seconds : seconds;
}

// Years outside 0 to 9999 carry a sign, which the parser needs in order to read more than four
// digits: 12345 becomes "+12345" and -5 becomes "-0005".
std::string format_year(long long y) {
    if (y >= 0 && y <= 9999) return fmt::format("{:04}", y);
    return fmt::format("{}{:04}", y < 0 ? '-' : '+', y < 0 ? -y : y);
}

// Picks the shortest of three, six or nine digits that loses nothing: 500000000 gives ".500",
// 250000 gives ".000250" and 1500 gives ".000001500". Zero gives no fraction at all, not even the
// point.
std::string format_fraction(std::uint32_t nanos) {
    if (nanos == 0) return {};
    if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
    if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
    return fmt::format(".{:09}", nanos);
}

std::string format_civil(sys_seconds t) {
    // Rounds towards the past, so the time of day stays non-negative for instants before 1970 as
    // well.
    auto day = floor<days>(t);
    year_month_day ymd{day};
    hh_mm_ss<seconds> hms{t - day};
    return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}", format_year(int(ymd.year())),
                       unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count());
}

}  // namespace

// Splits with floor so that nanos is never negative: a quarter second before the epoch becomes
// second -1 with 750000000 nanoseconds.
UtcDateTime UtcDateTime::from_time_point(system_clock::time_point tp) {
    auto ns = time_point_cast<nanoseconds>(tp);
    auto secs = floor<std::chrono::seconds>(ns);
    return UtcDateTime{secs, static_cast<std::uint32_t>((ns - secs).count())};
}

UtcDateTime UtcDateTime::now() { return from_time_point(system_clock::now()); }

std::string format_rfc3339(const UtcDateTime& t, UtcSuffix suffix) {
    return format_civil(t.seconds) + format_fraction(t.nanos) +
           (suffix == UtcSuffix::Z ? "Z" : "+00:00");
}

std::string format_rfc3339_seconds(sys_seconds t) { return format_civil(t) + "+00:00"; }

Result<UtcDateTime> parse_rfc3339(std::string_view text) {
    Scanner sc{text};

    // Date: a year of up to four digits, or a signed year of any length.
    sc.skip_spaces();
    long long year;
    // The sign is taken off first because number() reads digits only. It also lifts the four-digit
    // limit on the year.
    if (!sc.s.empty() && (sc.s.front() == '+' || sc.s.front() == '-')) {
        bool neg = sc.s.front() == '-';
        sc.s.remove_prefix(1);
        TRY_ASSIGN(long long v, sc.number(1, SIZE_MAX));
        year = neg ? -v : v;
    } else {
        TRY_ASSIGN(year, sc.number(1, 4));
    }
    sc.skip_spaces();
    TRY(sc.literal('-'));
    sc.skip_spaces();
    TRY_ASSIGN(long long month, sc.number(1, 2));
    TRY(sc.literal('-'));
    sc.skip_spaces();
    TRY_ASSIGN(long long day, sc.number(1, 2));

    if (sc.s.empty()) return Error(kTooShort);
    char sep = sc.s.front();
    if (sep != 'T' && sep != 't' && sep != ' ') return Error(kInvalid);
    sc.s.remove_prefix(1);

    sc.skip_spaces();
    TRY_ASSIGN(long long hour, sc.number(1, 2));
    TRY(sc.literal(':'));
    sc.skip_spaces();
    TRY_ASSIGN(long long minute, sc.number(1, 2));
    TRY(sc.literal(':'));
    sc.skip_spaces();
    TRY_ASSIGN(long long second, sc.number(1, 2));
    long long nanos = 0;
    if (!sc.s.empty() && sc.s.front() == '.') {
        sc.s.remove_prefix(1);
        size_t before = sc.s.size();
        TRY_ASSIGN(long long frac, sc.number(1, 9));
        // The digits used tell how far to scale: ".5" reads as 5 with one digit, and eight
        // multiplications by ten make it 500000000. Leading zeros count too, so ".05" becomes
        // 50000000.
        size_t used = before - sc.s.size();
        for (size_t i = used; i < 9; ++i) frac *= 10;
        nanos = frac;
        while (!sc.s.empty() && is_digit(sc.s.front())) sc.s.remove_prefix(1);  // beyond ns
    }
    sc.skip_spaces();
    TRY_ASSIGN(int offset, parse_offset(sc));
    sc.skip_spaces();
    // The whole text must be used up; only spaces may follow the offset.
    if (!sc.s.empty()) return Error(kTooLong);

    if (year < kMinYear || year > kMaxYear || month < 1 || month > 12 || day < 1 || day > 31 ||
        hour > 23 || minute > 59 || second > 60)
        return Error(kOutOfRange);
    year_month_day ymd{std::chrono::year{int(year)}, std::chrono::month{unsigned(month)},
                       std::chrono::day{unsigned(day)}};
    // The test above lets every month have 31 days; this one refuses dates such as February 30, or
    // February 29 outside a leap year.
    if (!ymd.ok()) return Error(kOutOfRange);
    // A leap second (second 60) is kept as the last nanosecond-resolution instant of its
    // minute: the clock here has no place for it.
    if (second == 60) {
        second = 59;
        nanos = 999'999'999;
    }
    // The fields are local time, so the offset is subtracted: 12:00 at +05:30 is 06:30 UTC.
    sys_seconds local = sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second};
    return UtcDateTime{local - seconds{offset}, static_cast<std::uint32_t>(nanos)};
}

}  // namespace tarnwick
