#pragma once
// RFC 3339 date-times: an instant in UTC with nanosecond precision, its two written forms
// (offset "+00:00" for job files, "Z" for template files) and a lenient reader.

#include "tarnwick/base/error.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick {

// Whole seconds since the epoch plus a sub-second part. Kept apart so that years far from
// 1970 (0001 to 9999 and beyond) stay representable, which 64-bit nanoseconds are not.
struct UtcDateTime {
    std::chrono::sys_seconds seconds{};
    std::uint32_t nanos = 0;  // 0 to 999'999'999

    static UtcDateTime now();
    static UtcDateTime from_time_point(std::chrono::system_clock::time_point tp);

    auto operator<=>(const UtcDateTime&) const = default;
};

enum class UtcSuffix { Offset, Z };  // "+00:00" or "Z"

// "YYYY-MM-DDTHH:MM:SS", then ".fff", ".ffffff" or ".fffffffff" only when the fraction is
// not zero (the shortest of the three that holds it exactly), then the suffix.
std::string format_rfc3339(const UtcDateTime& t, UtcSuffix suffix);

// Whole seconds, "+00:00" offset: 2024-05-01T12:34:56+00:00.
std::string format_rfc3339_seconds(std::chrono::sys_seconds t);

// Reads a date-time: date, "T"/"t"/blank, time with an optional fraction, then "Z", "z",
// "UTC" (any case) or a numeric offset (colon optional; blanks allowed before it). The
// instant is converted to UTC. Failures carry one of the reasons "input is out of range",
// "no possible date and time matching input", "input is not enough for unique date and
// time", "input contains invalid characters", "premature end of input", "trailing input".
Result<UtcDateTime> parse_rfc3339(std::string_view text);

}  // namespace tarnwick
