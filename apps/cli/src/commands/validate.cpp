// `validate`: checks a jobs file or a batch configuration file without running it, and
// reports errors and warnings as text or as one JSON object.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cli_args.hpp"
#include "tarnwick/base/text.hpp"
#include "commands/validate.hpp"
#include "config/config_file.hpp"
#include "tarnwick/record/record.hpp"
#include "tarnwick/record/toml_source.hpp"
#include "tarnwick/record/yaml_source.hpp"
#include "tarnwick/jobs/batch_job.hpp"
#include "tarnwick/platform/files.hpp"
#include "util/console.hpp"

namespace fs = std::filesystem;

namespace tarnwick::cli {

namespace {

using term::paint;
using term::Stream;
using term::Style;

// Entries must be lower case, since known_format lowers only the text it is given. The list is
// also printed in this order in the batch configuration's format error.
constexpr const char* kFormats[] = {"jpg", "jpeg", "png", "webp", "tiff", "tif", "bmp", "gif", "ico"};

// Ignores ASCII case, so "JPG" is lowered to "jpg" and accepted. Matching is on the whole text:
// ".jpg" and an empty string are both unknown.
bool known_format(std::string_view text) {
    const std::string lower = ascii_lower(text);
    for (auto f : kFormats)
        if (lower == f) return true;
    return false;
}

void write_out(const std::string& text) {
    // Writes by length rather than up to a terminator, so a zero byte inside the text does not cut
    // the report short.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// A path that is not UTF-8 is shown with replacement characters rather than failing the report.
void write_json(const nlohmann::json& j) {
    write_out(j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

// Whether the text is well-formed in its format, whatever it holds.
Status check_config_syntax(std::string_view text, config::ConfigFormat format) {
    switch (format) {
        case config::ConfigFormat::Json: {
            rec::JsonTextSource src(text);
            // Walks over the value without building a record, so missing or unknown keys do not
            // matter here; finish then gives the verdict on the text as a whole.
            TRY(src.skip_value());
            return src.finish();
        }
        case config::ConfigFormat::Yaml: {
            rec::YamlSource src(text);
            TRY(src.skip_value());
            return src.finish();
        }
        case config::ConfigFormat::Toml: {
            auto parsed = rec::TomlSource::parse(text);
            if (!parsed.ok()) return std::move(parsed).error();
            return (*parsed)->check();
        }
    }
    // Reached only by a value outside the enumerators.
    return {};
}

// The file as validate sees it: a jobs file, else a batch configuration, else a text that is
// well-formed or not.
struct Reading {
    std::optional<config::validate::JobsConfig> jobs;
    std::optional<config::validate::BatchConfig> batch;
    // Stays ok when the text is well-formed but fits neither record; run_validate tells that case
    // from broken syntax by this field.
    Status syntax;
};

// Tries the jobs record first and the batch record second, and fills at most one of them. Why a
// record did not fit is dropped: only a syntax error is kept, so a well-formed file with a missing
// key ends as matching no known schema.
Reading read_config(std::string_view text, config::ConfigFormat format) {
    Reading r;
    if (format == config::ConfigFormat::Toml) {
        // Parsing is most of the work for TOML: the document is parsed once for both records.
        auto src = rec::TomlSource::parse(text);
        if (!src.ok()) {
            r.syntax = std::move(src).error();
            return r;
        }
        if (auto jobs = (*src)->read<config::validate::JobsConfig>(); jobs.ok()) {
            r.jobs = std::move(*jobs);
            return r;
        }
        // The read has parsed the rest of the text by now; a syntax error there was its outcome.
        if (Status whole = (*src)->check(); !whole.ok()) {
            // Checked before the batch read, so that broken text is reported as a syntax error and
            // not as a schema that does not match.
            r.syntax = std::move(whole);
            return r;
        }
        if (auto batch = (*src)->read<config::validate::BatchConfig>(); batch.ok()) r.batch = std::move(*batch);
        return r;
    }
    if (auto jobs = config::parse_validate_jobs_config(text, format); jobs.ok()) {
        r.jobs = std::move(*jobs);
    } else if (auto batch = config::parse_validate_batch_config(text, format); batch.ok()) {
        r.batch = std::move(*batch);
    } else {
        // YAML and JSON text is read again from the start here, but only after both records have
        // failed, so a file that matches does not pay for it.
        r.syntax = check_config_syntax(text, format);
    }
    return r;
}

// JSON carries the message as it is (its own escaping keeps it on one line); on the terminal
// a control character of a file name is written escaped.
Status early_failure(const std::string& message, const std::string& output, bool quiet) {
    // Compared exactly: any other value of the option gets the text form. The JSON object is
    // printed even when quiet is set, since quiet silences only the text.
    if (output == "json") {
        nlohmann::json j;
        j["error"] = message;
        j["valid"] = false;
        write_json(j);
    } else if (!quiet) {
        term::err_line(fmt::format("{}: {}", paint("Error", Style::RedBold, Stream::Err), display_text(message)));
    }
    // Returned in every mode, so the command still fails when quiet has suppressed the message.
    return Error(display_text(message));
}

}  // namespace

void validate_jobs(const config::validate::JobsConfig& config, std::vector<std::string>& errors,
                   std::vector<std::string>& warnings) {
    const auto& jobs = config.jobs;
    // Leaves before the per-job checks with only a warning, so a file with an empty list still
    // counts as valid.
    if (jobs.empty()) {
        warnings.push_back("No jobs defined in configuration");
        return;
    }
    // The keys are views into the ids held by config, which outlives this map, so no id is copied.
    std::unordered_map<std::string_view, std::size_t> ids;  // how many jobs carry each id
    // Counted in a pass of its own, so that the first job with a repeated id is reported as well
    // as the later ones.
    for (const auto& job : jobs) ++ids[job.id];
    for (std::size_t n = 0; n < jobs.size(); ++n) {
        const auto& job = jobs[n];
        // Numbered from 1 in file order, which tells apart jobs that share a name: the first job,
        // named web, gives "Job 'web' (#1):".
        const std::string prefix = fmt::format("Job '{}' (#{}):", job.name, n + 1);
        if (!known_format(job.settings.target_format))
            errors.push_back(fmt::format("{} Invalid target_format: '{}'", prefix, job.settings.target_format));
        if (job.settings.quality == 0 || job.settings.quality > 100)
            errors.push_back(fmt::format("{} Invalid quality: {}", prefix, job.settings.quality));
        std::error_code ec;
        // The error_code overload does not throw, so an unreadable path becomes a warning on this
        // job and the remaining jobs are still checked.
        const auto st = fs::status(job.input_directory, ec);
        if (ec || !fs::exists(st))
            warnings.push_back(fmt::format("{} Input directory does not exist: {}", prefix, job.input_directory));
        if (job.filters.extensions.empty())
            warnings.push_back(fmt::format("{} No file extensions specified in filters", prefix));
        // Each job that carries the id gets its own error: with ids a, b, a, jobs #1 and #3 are
        // reported. The lookup finds an existing entry, since the counting pass has added every
        // id.
        if (ids[job.id] > 1) errors.push_back(fmt::format("{} Duplicate job ID: {}", prefix, job.id));
    }
}

void validate_job_settings(const config::validate::BatchConfig& s, std::vector<std::string>& errors,
                           std::vector<std::string>& warnings) {
    if (!known_format(s.target_format))
        errors.push_back(fmt::format("Invalid target_format: '{}'. Must be one of: {}", s.target_format,
                                     fmt::join(std::begin(kFormats), std::end(kFormats), ", ")));
    if (s.quality == 0 || s.quality > 100)
        errors.push_back(fmt::format("Invalid quality: {}. Must be between 1 and 100", s.quality));
    // Independent of the range check above: 0 gives both an error and this warning, 49 only the
    // warning, 50 to 100 neither, and 101 only the error.
    if (s.quality < 50)
        warnings.push_back(fmt::format("Low quality setting: {}. This may result in poor image quality", s.quality));
    // An absent limit is not checked. When present, 0 gives an error and the warning, 99 only the
    // warning, and 100 nothing.
    if (s.max_width) {
        if (*s.max_width == 0) errors.push_back("max_width must be greater than 0");
        if (*s.max_width < 100) warnings.push_back(fmt::format("Very small max_width: {}px", *s.max_width));
    }
    if (s.max_height) {
        if (*s.max_height == 0) errors.push_back("max_height must be greater than 0");
        if (*s.max_height < 100) warnings.push_back(fmt::format("Very small max_height: {}px", *s.max_height));
    }
}

// Collects all findings before printing, then returns an error if there were any errors, whatever
// the output mode. A path that does not exist or has an unsupported extension is reported through
// early_failure, before the file is read.
Status run_validate(const fs::path& path, const std::string& output, bool quiet) {
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (ec || !fs::exists(st))
        return early_failure(fmt::format("Config file does not exist: {}", path.string()), output, quiet);
    // The format comes from the name alone, so an unsupported extension fails without the content
    // being looked at.
    auto format = config::config_format_of(path);
    if (!format.ok()) return early_failure(format.error().message(), output, quiet);
    const std::string label(config::config_format_label(*format));

    auto text = read_utf8_file(path, kConfigFileCap);
    if (!text.ok()) return std::move(text).error().context("Failed to read config file");

    std::vector<std::string> errors, warnings;
    const Reading reading = read_config(*text, *format);
    if (reading.jobs) {
        validate_jobs(*reading.jobs, errors, warnings);
    } else if (reading.batch) {
        validate_job_settings(*reading.batch, errors, warnings);
    } else if (reading.syntax.ok()) {
        errors.push_back(fmt::format("Valid {} but doesn't match any known config schema", label));
    } else {
        errors.push_back(fmt::format("Invalid {}: {}", label, reading.syntax.error().full()));
    }
    // Warnings do not count: a file with warnings alone is valid and the command succeeds.
    const bool valid = errors.empty();

    if (output == "json") {
        nlohmann::json j;  // keys come out in byte order
        j["config_type"] = label;
        j["errors"] = errors;
        j["file"] = path.string();
        j["valid"] = valid;
        j["warnings"] = warnings;
        write_json(j);
    } else if (!quiet) {
        // The report is gathered in one string and written once, so it reaches stdout as one
        // block.
        std::string o = paint(fmt::format("Validating {} configuration...", label), Style::CyanBold) + "\n\n";
        o += fmt::format("File: {}\n\n", display_path(path));
        if (!valid) {
            o += paint("✖ Configuration has errors:", Style::RedBold) + "\n";
            for (std::size_t i = 0; i < errors.size(); ++i)
                o += fmt::format("  {}. {}\n", i + 1, paint(errors[i], Style::Red));
        } else {
            o += paint("✔ Configuration is valid", Style::GreenBold) + "\n";
        }
        if (!warnings.empty()) {
            o += "\n" + paint("⚠ Warnings:", Style::YellowBold) + "\n";
            for (std::size_t i = 0; i < warnings.size(); ++i)
                o += fmt::format("  {}. {}\n", i + 1, paint(warnings[i], Style::Yellow));
        }
        write_out(o);
    }
    // The findings have already been printed above unless quiet held them back, so the returned
    // error only states the outcome.
    if (!valid) return Error("Configuration validation failed");
    return {};
}

namespace {

struct ValidateArgs {
    fs::path config;
    // Kept as free text: run_validate compares it with "json" and treats the rest as plain.
    std::string output = "plain";
};

void tarnwick_describe(rec::Fields<ValidateArgs>& f) {
    using A = ValidateArgs;
    f.name("ValidateArgs");
    f.required("config", &A::config).positional().help("Configuration file to validate");
    f.defaulted("output", &A::output).short_name('o').help("Output format (plain, json)");
}

CommandSpec validate_command() {
    return command<ValidateArgs>("validate", "Validate a configuration file", [](const ValidateArgs& a, const GlobalFlags& g) {
        return run_validate(a.config, a.output, g.quiet);
    });
}

}  // namespace

TWK_CLI_COMMAND(order::validate, validate_command);

}  // namespace tarnwick::cli
