// Reading the batch configuration file.

#include "commands/batch.hpp"

namespace tarnwick::cli {

Result<BatchFileSettings> read_batch_config_file(const std::filesystem::path&) {
    return Error("configuration files are not read yet");  // TEMP until the readers land
}

}  // namespace tarnwick::cli
