#pragma once
// Logging facade with targets. Two channels:
//  - Record: the process-wide log records (targets such as "tarnwick_core::ai_pipeline"),
//    routed to whatever logger the program installed (console logger, desktop bridge).
//  - Event: diagnostic events of the core (targets such as "tarnwick_core::pipeline"),
//    seen only when a program installs a collector for them.
// The level check runs before the message is formatted: use the TWK_LOG / TWK_EVENT macros.

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace tarnwick::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };
enum class Channel { Record, Event };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

using Sink = std::function<void(Level level, std::string_view target, const std::string& message)>;

// Installs the sink of a channel; only messages at `max_level` or more severe reach it.
// A null sink (or none installed) drops everything without formatting.
void set_sink(Channel channel, Level max_level, Sink sink);
void clear_sink(Channel channel);

bool enabled(Channel channel, Level level);
void write(Channel channel, Level level, std::string_view target, const std::string& message);

}  // namespace tarnwick::log

#define TWK_LOG_IMPL(channel, level, target, ...)                                         \
    do {                                                                                  \
        if (::tarnwick::log::enabled(channel, level))                                     \
            ::tarnwick::log::write(channel, level, target, ::fmt::format(__VA_ARGS__));    \
    } while (0)

// TWK_LOG(Level::Info, "tarnwick_core::ai_pipeline", "Loaded {}", name);
#define TWK_LOG(level, target, ...) \
    TWK_LOG_IMPL(::tarnwick::log::Channel::Record, ::tarnwick::log::Level::level, target, __VA_ARGS__)
// TWK_EVENT(Debug, "tarnwick_core::pipeline", "Resized to {}x{}", w, h);
#define TWK_EVENT(level, target, ...) \
    TWK_LOG_IMPL(::tarnwick::log::Channel::Event, ::tarnwick::log::Level::level, target, __VA_ARGS__)
