#pragma once
// File helpers of the image modules.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tarnwick/error.hpp"

namespace tarnwick {

// The system's text for errno `err`.
std::string system_error_text(int err);

Status read_whole_file(const std::filesystem::path& path, std::vector<uint8_t>& out);

}  // namespace tarnwick
