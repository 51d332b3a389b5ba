#pragma once
// Unicode text helpers for option values that are compared without regard to case.

#include <string>
#include <string_view>

namespace tarnwick::cli {

// Full Unicode lower-casing (locale-independent); invalid UTF-8 is replaced.
std::string to_lower_unicode(std::string_view text);
// The text without leading and trailing Unicode white space.
std::string trim_unicode(std::string_view text);

}  // namespace tarnwick::cli
