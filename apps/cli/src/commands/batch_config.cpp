// Reading the batch configuration file.

#include "commands/batch.hpp"

namespace tarnwick::cli {

// The configuration readers are added with the command-line configuration records.
Result<BatchFileSettings> read_batch_config_file(const std::filesystem::path&) {
    return Error("Reading batch configuration files is not available yet");
}

}  // namespace tarnwick::cli
