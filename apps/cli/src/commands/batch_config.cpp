// Reading the batch configuration file.

#include "commands/batch.hpp"
#include "config/config_file.hpp"

namespace tarnwick::cli {

// Copies the loaded configuration into the command's own record, so callers need only batch.hpp. A
// load error returns before anything is copied.
Result<BatchFileSettings> read_batch_config_file(const std::filesystem::path& path) {
    TRY_ASSIGN(config::BatchConfig c, config::load_batch_config(path));
    BatchFileSettings s;
    // Moving is fine because `c` is local and its format is not read again.
    s.target_format = std::move(c.target_format);
    s.quality = c.quality;
    s.max_width = c.max_width;
    s.max_height = c.max_height;
    s.target_width = c.target_width;
    s.target_height = c.target_height;
    s.preserve_exif = c.preserve_exif;
    s.auto_rotate = c.auto_rotate;
    s.transparency_mode = c.transparency_mode;
    return s;
}

}  // namespace tarnwick::cli
