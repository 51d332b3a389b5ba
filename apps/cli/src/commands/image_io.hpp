#pragma once
// Output checks of the AI subcommands, made before any work is done.

#include <filesystem>

#include "tarnwick/base/error.hpp"

namespace tarnwick::cli {

// Fails before any work is done when `target` names no image format by its extension, or
// when no file can be created beside it (the folder is missing or not writable).
Status check_output_writable(const std::filesystem::path& target);

}  // namespace tarnwick::cli
