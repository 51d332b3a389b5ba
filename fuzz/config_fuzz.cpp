// libFuzzer target for the configuration readers: the first byte picks the format (YAML,
// JSON, TOML) and the record (jobs file, batch file, the validate views), the rest is the
// text. Every text must read or fail with an error; nothing may crash, hang or exhaust memory.

#include <cstdint>
#include <string_view>

#include "config/jobs_config.hpp"
#include "config/validate_config.hpp"

using namespace tarnwick::cli::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 12) {
        case 0: (void)parse_jobs_config_yaml(text); break;
        case 1: (void)parse_jobs_config_json(text); break;
        case 2: (void)parse_jobs_config_toml(text); break;
        case 3: (void)parse_batch_config_yaml(text); break;
        case 4: (void)parse_batch_config_json(text); break;
        case 5: (void)parse_batch_config_toml(text); break;
        case 6: (void)validate::parse_validate_jobs_config_yaml(text); break;
        case 7: (void)validate::parse_validate_jobs_config_json(text); break;
        case 8: (void)validate::parse_validate_jobs_config_toml(text); break;
        case 9: (void)validate::parse_validate_batch_config_yaml(text); break;
        case 10: (void)validate::parse_validate_batch_config_json(text); break;
        case 11: (void)validate::parse_validate_batch_config_toml(text); break;
    }
    return 0;
}
