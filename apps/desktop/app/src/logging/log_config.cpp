/*
 * Keeps the minimum level between runs as a small JSON file and offers the level and the page's
 * own lines as commands. Reading falls back to info on failure, while saving returns a Status,
 * which Logger::set_min_level drops. A level command acts on the logger given at registration; a
 * page line goes through the facade instead, so it reaches whichever logger is routed at that
 * moment.
 */
#include "logging/log_config.hpp"

#include "dispatch.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <system_error>

#include "tarnwick/base/unicode_text.hpp"
#include "tarnwick/platform/files.hpp"
#include "tarnwick/platform/paths.hpp"
#include "tarnwick/record/writer.hpp"

namespace tarnwick::desktop {
namespace fs = std::filesystem;

Result<fs::path> log_config_path() {
    auto folder = app_data_dir();
    if (!folder) return Error("The per-user folder could not be determined");
    std::error_code ec;
    // An existing folder is no error, so loading and saving can both call this each time.
    fs::create_directories(*folder, ec);
    if (ec) return Error(fmt::format("Failed to create {}: {}", folder->string(), ec.message()));
    return *folder / "log_config.json";
}

log::Level parse_log_config(std::string_view text) {
    // With exceptions off, broken text yields a discarded value, which is not an object, so the
    // next test covers it together with arrays and plain values.
    const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return log::Level::Info;
    const auto it = doc.find("min_level");
    // The type is tested first because get_ref throws on a member that is not a string.
    if (it == doc.end() || !it->is_string()) return log::Level::Info;
    return parse_enum<log::Level>(it->get_ref<const std::string&>()).value_or(log::Level::Info);
}

// Runs inside Logger's constructor, possibly while logger_instance() is still initialising its
// static, so nothing here may call logger_instance().
log::Level load_log_config_level() {
    auto path = log_config_path();
    if (!path) return log::Level::Info;
    std::string text;
    if (!read_whole_file(*path, text, kStateFileCap)) return log::Level::Info;
    return parse_log_config(text);
}

std::string log_config_text(log::Level level) {
    rec::JsonWriter w(rec::JsonStyle::Pretty);
    w.begin_object();
    w.key("min_level");
    // enum_name, not the upper-case log::level_name: parse_log_config matches exactly, so "warn"
    // reads back as warn but "WARN" would read back as info.
    w.string(enum_name(level));
    w.end_object();
    auto text = std::move(w).take();
    return text ? std::move(*text) : std::string();
}

Status save_log_config(log::Level level) {
    TRY_ASSIGN(const fs::path path, log_config_path());
    return atomic_write(path, log_config_text(level));
}

std::string get_log_level(const Logger& logger) { return std::string(enum_name(logger.min_level())); }

// Parsing comes before the logger is touched, so a bad name changes nothing. Success means the
// level is applied, not that it was saved.
Status set_log_level(Logger& logger, std::string_view level) {
    const auto parsed = parse_enum<log::Level>(to_lower_unicode(level));
    if (!parsed)
        return Error(fmt::format(
            "Invalid log level: {}. Valid levels are: trace, debug, info, warn, error, fatal", level));
    logger.set_min_level(*parsed);
    return {};
}

// The message is an argument and not the format string, so braces in page text, such as "{0}", are
// printed as they are.
void log_from_page(log::Level level, std::string_view message) { TWK_LOG(level, kAppLog, "{}", message); }

namespace {

struct LevelArgs {
    std::string level;
};
void tarnwick_describe(rec::Fields<LevelArgs>& f) { f.name("LevelArgs").required("level", &LevelArgs::level); }

struct PageLineArgs {
    std::string message;
};
void tarnwick_describe(rec::Fields<PageLineArgs>& f) { f.name("PageLineArgs").required("message", &PageLineArgs::message); }

}  // namespace

// The level handlers keep a reference to `logger`, which must outlive the table's use of them.
void register_log_commands(CommandTable& table, Logger& logger) {
    table.add("get_log_level", CommandKind::Sync,
              [&logger](CommandContext&) -> Result<std::string> { return get_log_level(logger); });
    table.add("set_log_level", CommandKind::Sync,
              [&logger](CommandContext&, LevelArgs a) -> Status { return set_log_level(logger, a.level); });
    // The page's own lines, one command per level.
    static constexpr std::pair<const char*, log::Level> kPageLevels[] = {
        {"log_trace", log::Level::Trace}, {"log_debug", log::Level::Debug}, {"log_info", log::Level::Info},
        {"log_warn", log::Level::Warn},   {"log_error", log::Level::Error}, {"log_fatal", log::Level::Fatal},
    };
    // Each handler copies its own level, so one loop yields six commands that differ only in name
    // and level.
    for (const auto& [name, level] : kPageLevels)
        table.add(name, CommandKind::Sync, [level = level](CommandContext&, PageLineArgs a) -> Status {
            log_from_page(level, a.message);
            return {};
        });
}

}  // namespace tarnwick::desktop
