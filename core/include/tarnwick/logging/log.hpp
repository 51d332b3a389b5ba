#pragma once
// Logging facade with targets: the one way the core and the programs write a log line.
// Two channels:
//  - Record: the process-wide log records (targets such as "tarnwick_core::ai_pipeline"),
//    routed to whatever logger the program installed (console logger, desktop bridge).
//  - Event: diagnostic events of the core (targets such as "tarnwick_core::pipeline"),
//    seen only when a program installs a collector for them.
// A program plugs its writers in as sinks: one sink per channel (the console), and routes
// that take the records of one target (the desktop's application log, its session file).
// The level check, the routes' and the installed filter's check of the record's target run
// before the message is formatted: use the TWK_LOG / TWK_EVENT macros.

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/base/enum_table.hpp"

namespace tarnwick::log {

// Levels in rising severity: a line passes a minimum level when it is at or above it.
enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Fatal = 5 };
// Names as records and files hold them ("log_config.json", the page's log entries, filter
// directives): lower case.
inline constexpr auto kLevelTable = make_enum_table<Level>("LogLevel", {{Level::Trace, "trace"},
                                                                        {Level::Debug, "debug"},
                                                                        {Level::Info, "info"},
                                                                        {Level::Warn, "warn"},
                                                                        {Level::Error, "error"},
                                                                        {Level::Fatal, "fatal"}});
constexpr const auto& tarnwick_enum(Level) { return kLevelTable; }
enum class Channel { Record, Event };

// The name as log lines write it: "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL".
std::string_view level_name(Level level);

using Sink = std::function<void(Level level, std::string_view target, const std::string& message)>;

// Which records pass, by level and target. Syntax: comma-separated directives, each a level
// ("warn"), a target prefix ("tarnwick_core::ai_pipeline", every level of it) or both
// ("tarnwick_core=debug"); "off" is a level below error. The directive with the longest
// matching target prefix decides; a filter without directives lets only errors through.
class LogFilter {
public:
    // Unparsable directives are skipped; a warning text for each is added to `warnings`.
    static LogFilter parse(std::string_view text, std::vector<std::string>* warnings = nullptr);

    bool allows(Level level, std::string_view target) const;
    // The least severe level that any directive lets through; none when nothing passes.
    std::optional<Level> min_level() const;

private:
    struct Directive {
        std::string target;  // empty: every target
        std::optional<Level> level;  // none: off
    };
    std::vector<Directive> directives_;  // stable-sorted by target length
};

// Installs the sink of a channel; only messages at `min_level` or more severe reach it.
// A null sink (or none installed) drops everything without formatting.
void set_sink(Channel channel, Level min_level, Sink sink);
// Installs the sink behind a filter: a record reaches it only when the filter allows its
// level and target. Nothing is installed (the channel stays closed) when no record can pass.
void set_sink(Channel channel, LogFilter filter, Sink sink);
void clear_sink(Channel channel);

// A route takes the records of one target, and of the targets below it ("target::..."),
// away from the channel's sink: each goes to the route's sink when `accepts` its level and
// is dropped otherwise. The route with the longest matching target decides. A program's own
// log is a route: the desktop's application logger takes "tarnwick_desktop" and passes the
// lines on to the console itself (write_to_sink). Installing a route for a target replaces
// the one before; a null sink removes it. `accepts` runs before a message is formatted and
// may be called from any thread.
void set_route(Channel channel, std::string target, std::function<bool(Level)> accepts, Sink sink);
void clear_route(Channel channel, std::string_view target);

// Hands a record to the channel's sink past the routes, under the sink's own level and
// filter: for a route's sink that passes its lines on to the console.
void write_to_sink(Channel channel, Level level, std::string_view target, const std::string& message);

// Whether a record at `level` can pass at all (the cheap check of the level alone).
bool enabled(Channel channel, Level level);
// Whether a record at `level` from `target` reaches the sink.
bool enabled(Channel channel, Level level, std::string_view target);
void write(Channel channel, Level level, std::string_view target, const std::string& message);

}  // namespace tarnwick::log

// The level is a level's name (Info) or an expression of type Level (a level chosen at run
// time); the enumerators are visible only while the level is read, never in the message's
// arguments.
#define TWK_LOG_IMPL(channel, level, target, ...)                                                \
    do {                                                                                         \
        const ::tarnwick::log::Level twk_log_level_ = [&]() -> ::tarnwick::log::Level {          \
            using enum ::tarnwick::log::Level;                                                   \
            return (level);                                                                      \
        }();                                                                                     \
        if (::tarnwick::log::enabled(channel, twk_log_level_, target))                           \
            ::tarnwick::log::write(channel, twk_log_level_, target, ::fmt::format(__VA_ARGS__)); \
    } while (0)

// TWK_LOG(Info, "tarnwick_core::ai_pipeline", "Loaded {}", name);
// TWK_LOG(level, "tarnwick_desktop", "{}", message);   // a level chosen at run time
#define TWK_LOG(level, target, ...) TWK_LOG_IMPL(::tarnwick::log::Channel::Record, level, target, __VA_ARGS__)
// TWK_EVENT(Debug, "tarnwick_core::pipeline", "Resized to {}x{}", w, h);
#define TWK_EVENT(level, target, ...) TWK_LOG_IMPL(::tarnwick::log::Channel::Event, level, target, __VA_ARGS__)
