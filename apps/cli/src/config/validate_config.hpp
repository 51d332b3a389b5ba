#pragma once
// The `validate` subcommand's view of the configuration files: the settings it checks (seven
// keys, every other key skipped unread) as a whole batch configuration file and as the
// settings of each job of a jobs file. The jobs and their filters read exactly as for `job`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/jobs_config.hpp"

namespace tarnwick::cli::config::validate {

// One description under two record names (the names appear in messages).
template <class Name>
struct SettingsRecord {
    std::string target_format;
    uint8_t quality = 0;
    std::optional<uint32_t> max_width;
    std::optional<uint32_t> max_height;
    bool preserve_exif = false;
    bool auto_rotate = true;
    std::optional<TransparencyMode> transparency_mode;

    bool operator==(const SettingsRecord&) const = default;
};

template <class Name>
void tarnwick_describe(rec::Fields<SettingsRecord<Name>>& f) {
    f.name(Name::text);
    describe_conversion_keys(f);
}

struct BatchConfigName {
    static constexpr std::string_view text = "BatchConfig";
};
struct JobSettingsName {
    static constexpr std::string_view text = "JobSettingsConfig";
};

using BatchConfig = SettingsRecord<BatchConfigName>;
using JobSettingsConfig = SettingsRecord<JobSettingsName>;
using JobFiltersConfig = config::JobFiltersConfig;
using JobDefinition = BasicJobDefinition<JobSettingsConfig>;
using JobsConfig = BasicJobsConfig<JobSettingsConfig>;

Result<JobsConfig> parse_validate_jobs_config_yaml(std::string_view text);
Result<JobsConfig> parse_validate_jobs_config_json(std::string_view text);
Result<JobsConfig> parse_validate_jobs_config_toml(std::string_view text);

Result<BatchConfig> parse_validate_batch_config_yaml(std::string_view text);
Result<BatchConfig> parse_validate_batch_config_json(std::string_view text);
Result<BatchConfig> parse_validate_batch_config_toml(std::string_view text);

}  // namespace tarnwick::cli::config::validate
