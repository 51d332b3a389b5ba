#pragma once
// File helpers of the image modules.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/base/error.hpp"

namespace tarnwick {

// The whole file into `out` (its old content replaced); fails with os_error_text.
// `extra_open_flags` join O_RDONLY | O_CLOEXEC (O_NONBLOCK: a named pipe reads as empty
// instead of blocking).
Status read_whole_file(const std::filesystem::path& path, std::vector<uint8_t>& out, int extra_open_flags = 0);
Status read_whole_file(const std::filesystem::path& path, std::string& out, int extra_open_flags = 0);

// Calls `visit` with the name of every entry of `folder` but "." and "..", in the order the
// system lists them, while the folder stays open. A folder that cannot be opened or read
// fails with os_error_text; a failure of `visit` ends the listing and is returned.
Status for_each_dir_entry(const std::string& folder, const std::function<Status(std::string_view name)>& visit);

}  // namespace tarnwick
