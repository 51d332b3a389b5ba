#pragma once
// Small helpers shared by the desktop command bodies.

#include <sys/stat.h>

#include <filesystem>
#include <string_view>
#include <vector>

#include "tarnwick/ai/ai_pipeline.hpp"
#include "tarnwick/settings/settings.hpp"

namespace tarnwick::desktop {

// Class names as the detector reports them are matched without regard to ASCII letter
// case: same length, equal after mapping A-Z onto a-z; nothing else is folded.
inline bool class_name_equals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

inline bool matches_any_class(std::string_view name, const std::vector<std::string>& classes) {
    for (const auto& c : classes)
        if (class_name_equals(name, c)) return true;
    return false;
}

// Whether anything exists at the path (links followed): a folder passes too.
inline bool entry_exists(const std::filesystem::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace tarnwick::desktop
