#pragma once
// Logging facade with targets. Two channels:
//  - Record: the process-wide log records (targets such as "tarnwick_core::ai_pipeline"),
//    routed to whatever logger the program installed (console logger, desktop bridge).
//  - Event: diagnostic events of the core (targets such as "tarnwick_core::pipeline"),
//    seen only when a program installs a collector for them.
// The level check, and the installed filter's check of the record's target, run before the
// message is formatted: use the TWK_LOG / TWK_EVENT macros.

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/base/enum_table.hpp"

namespace tarnwick::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };
inline constexpr auto kLevelTable = make_enum_table<Level>(
    "Level", {{Level::Error, "ERROR"}, {Level::Warn, "WARN"}, {Level::Info, "INFO"}, {Level::Debug, "DEBUG"},
              {Level::Trace, "TRACE"}});
constexpr const auto& tarnwick_enum(Level) { return kLevelTable; }
enum class Channel { Record, Event };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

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
    // The least severe level that any directive lets through; 0 when none passes.
    int max_level() const;

private:
    struct Directive {
        std::string target;  // empty: every target
        int level;           // 0: off, else a Level value
    };
    std::vector<Directive> directives_;  // stable-sorted by target length
};

// Installs the sink of a channel; only messages at `max_level` or more severe reach it.
// A null sink (or none installed) drops everything without formatting.
void set_sink(Channel channel, Level max_level, Sink sink);
// Installs the sink behind a filter: a record reaches it only when the filter allows its
// level and target. Nothing is installed (the channel stays closed) when no record can pass.
void set_sink(Channel channel, LogFilter filter, Sink sink);
void clear_sink(Channel channel);

// Whether a record at `level` can pass at all (the cheap check of the level alone).
bool enabled(Channel channel, Level level);
// Whether a record at `level` from `target` reaches the sink.
bool enabled(Channel channel, Level level, std::string_view target);
void write(Channel channel, Level level, std::string_view target, const std::string& message);

}  // namespace tarnwick::log

#define TWK_LOG_IMPL(channel, level, target, ...)                                         \
    do {                                                                                  \
        if (::tarnwick::log::enabled(channel, level, target))                             \
            ::tarnwick::log::write(channel, level, target, ::fmt::format(__VA_ARGS__));    \
    } while (0)

// TWK_LOG(Level::Info, "tarnwick_core::ai_pipeline", "Loaded {}", name);
#define TWK_LOG(level, target, ...) \
    TWK_LOG_IMPL(::tarnwick::log::Channel::Record, ::tarnwick::log::Level::level, target, __VA_ARGS__)
// TWK_EVENT(Debug, "tarnwick_core::pipeline", "Resized to {}x{}", w, h);
#define TWK_EVENT(level, target, ...) \
    TWK_LOG_IMPL(::tarnwick::log::Channel::Event, ::tarnwick::log::Level::level, target, __VA_ARGS__)
