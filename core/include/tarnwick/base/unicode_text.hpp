#pragma once
// Unicode text helpers for values that are compared without regard to case (crop modes,
// watermark positions, class names).

#include <string>
#include <string_view>

namespace tarnwick {

// Full Unicode lower-casing (locale-independent); invalid UTF-8 is replaced.
std::string to_lower_unicode(std::string_view text);
// Full Unicode upper-casing (locale-independent: "ß" becomes "SS"); invalid UTF-8 is replaced.
std::string to_upper_unicode(std::string_view text);
// The text without leading and trailing Unicode white space.
std::string trim_unicode(std::string_view text);

}  // namespace tarnwick
