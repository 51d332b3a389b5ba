#pragma once
// Small helpers shared by the desktop command bodies.

#include <sys/stat.h>

#include <filesystem>
#include <string_view>
#include <vector>

#include "tarnwick/settings/settings.hpp"

namespace tarnwick::desktop {

// Whether anything exists at the path (links followed): a folder passes too.
inline bool entry_exists(const std::filesystem::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace tarnwick::desktop
