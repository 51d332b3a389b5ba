/*
 * Turns a configuration file's path or text into a record by choosing a reader from the file's
 * extension. The load functions read the whole file before looking at the extension, then pass the
 * text to a parse function, which picks the YAML, JSON or TOML reader and adds the format's name
 * to a failure. The readers for validate take the same route but hand back the reader's own error.
 * No state is kept between calls.
 */
#include "config/config_file.hpp"

#include <sys/stat.h>

#include "tarnwick/base/text.hpp"
#include "tarnwick/platform/files.hpp"
#include "tarnwick/record/toml_source.hpp"
#include "tarnwick/record/yaml_source.hpp"

namespace tarnwick::cli::config {

namespace {

// The text after the last dot of the last component; none for a name without a dot or
// whose only dot starts it ("jobs" and ".yaml"), empty for a name ending in a dot.
std::optional<std::string> extension_of(const std::filesystem::path& path) {
    // Only the last component is looked at, so a dot in a folder name does not count, and a path
    // ending in a slash has an empty name and no extension.
    const std::string name = path.filename().string();
    // The last dot decides: "jobs.old.json" gives "json".
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string ext = name.substr(dot + 1);
    // The extension ends up in an error message, so one that is not UTF-8 is treated as absent
    // instead of putting broken bytes there.
    if (!is_valid_utf8(ext)) return std::nullopt;
    return ext;
}

template <class T>
Result<T> read_config(std::string_view text, ConfigFormat format) {
    switch (format) {
        case ConfigFormat::Yaml: return rec::read_yaml<T>(text);
        case ConfigFormat::Json: return rec::read_json<T>(text);
        case ConfigFormat::Toml: return rec::read_toml<T>(text);
    }
    // Reached only by a value outside the enumerators; each listed format returns above.
    return Error("unknown configuration format");
}

template <class T>
Result<T> wrap(Result<T> r, ConfigFormat format) {
    // Success passes through untouched; only a failure gains the outer text, with the reader's
    // message beneath it.
    if (r.ok()) return r;
    return std::move(r).error().context("Failed to parse " + std::string(config_format_label(format)) + " config");
}

}  // namespace

Result<ConfigFormat> config_format_of(const std::filesystem::path& path) {
    const std::optional<std::string> ext = extension_of(path);
    // An absent extension compares unequal to every name, so it falls through to the error. Case
    // matters: "YAML" is not accepted.
    if (ext == "yaml" || ext == "yml") return ConfigFormat::Yaml;
    if (ext == "json") return ConfigFormat::Json;
    if (ext == "toml") return ConfigFormat::Toml;
    // A missing extension and an empty one give the same message, with nothing after the colon.
    return Error("Unsupported config file format: " + ext.value_or(""));
}

std::string_view config_format_label(ConfigFormat format) {
    switch (format) {
        case ConfigFormat::Yaml: return "YAML";
        case ConfigFormat::Json: return "JSON";
        case ConfigFormat::Toml: return "TOML";
    }
    return "YAML";
}

Result<BatchConfig> parse_batch_config(std::string_view text, ConfigFormat format) {
    return wrap(read_config<BatchConfig>(text, format), format);
}

Result<JobsConfig> parse_jobs_config(std::string_view text, ConfigFormat format) {
    return wrap(read_config<JobsConfig>(text, format), format);
}

Result<validate::JobsConfig> parse_validate_jobs_config(std::string_view text, ConfigFormat format) {
    return read_config<validate::JobsConfig>(text, format);
}

Result<validate::BatchConfig> parse_validate_batch_config(std::string_view text, ConfigFormat format) {
    return read_config<validate::BatchConfig>(text, format);
}

Result<BatchConfig> load_batch_config(const std::filesystem::path& path) {
    auto text = read_utf8_file(path, kConfigFileCap);
    // The read comes before the extension check, so a missing file with an unsupported extension
    // is reported as a failed read.
    if (!text.ok()) return std::move(text).error().context("Failed to read config file");
    TRY_ASSIGN(const ConfigFormat format, config_format_of(path));
    return parse_batch_config(*text, format);
}

Result<JobsConfig> load_jobs_config(const std::filesystem::path& path) {
    struct stat st;
    // Asked first, so that a missing path gets this message and not the read step's.
    if (::stat(path.c_str(), &st) != 0) return Error("Config file does not exist: " + display_path(path));
    auto text = read_utf8_file(path, kConfigFileCap);
    if (!text.ok()) return std::move(text).error().context("Failed to read jobs config file");
    TRY_ASSIGN(const ConfigFormat format, config_format_of(path));
    // The parser works on a view into text, which stays alive until this call has returned.
    return parse_jobs_config(*text, format);
}

Result<BatchJob> parse_batch_job_json(std::string_view text) { return batch_job_from_file_json(text); }

}  // namespace tarnwick::cli::config
