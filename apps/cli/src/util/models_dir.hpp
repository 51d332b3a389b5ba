#pragma once
// Where the command line finds the AI model files.

#include <filesystem>
#include <optional>


namespace tarnwick::cli {

// The folder that holds the AI model files. Tries, in order: TARNWICK_MODELS_DIR, "models"
// beside the program, "../Resources/models" beside it, "models" in up to six folders above
// the program's folder, and finally the relative "models". Never fails and caches nothing:
// every call looks at the environment and the file system again.
std::filesystem::path resolve_models_dir();

}  // namespace tarnwick::cli
