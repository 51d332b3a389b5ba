/*
 * Passes the command bodies' log lines to the application logger on one channel and under one
 * fixed target, translating their own level type on the way.
 */
#include "commands_log.hpp"

#include "tarnwick/logging/log.hpp"

namespace tarnwick::desktop {
namespace {

constexpr const char* kTarget = "tarnwick_desktop::commands";

log::Level to_core(CmdLogLevel level) {
    switch (level) {
        case CmdLogLevel::Trace: return log::Level::Trace;
        case CmdLogLevel::Debug: return log::Level::Debug;
        case CmdLogLevel::Info: return log::Level::Info;
        case CmdLogLevel::Warn: return log::Level::Warn;
        case CmdLogLevel::Error: return log::Level::Error;
    }
    // Reached only by a value outside the enumeration, which is logged as Info.
    return log::Level::Info;
}

}  // namespace

void command_log(CmdLogLevel level, const std::string& message) {
    if (log::enabled(log::Channel::Record, to_core(level), kTarget))
        log::write(log::Channel::Record, to_core(level), kTarget, message);
}

// Asks with the same channel, level and target as command_log, so the two agree on whether a line
// is written.
bool command_log_enabled(CmdLogLevel level) { return log::enabled(log::Channel::Record, to_core(level), kTarget); }

}  // namespace tarnwick::desktop
