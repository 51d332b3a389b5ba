#pragma once
#include <string_view>

namespace tarnwick {
// The release's version text, e.g. "2026.1.33".
std::string_view version();
}  // namespace tarnwick
