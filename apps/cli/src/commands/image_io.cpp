#include "commands/image_io.hpp"

#include "tarnwick/image/encode.hpp"
#include "tarnwick/platform/paths.hpp"

namespace tarnwick::cli {

Status check_output_writable(const std::filesystem::path& target) {
    TRY(img::output_format_of_path(target));
    // The probe is created exclusively under a private name and removed when it goes.
    TRY_ASSIGN(TempFile probe, TempFile::beside(target));
    return {};
}

}  // namespace tarnwick::cli
