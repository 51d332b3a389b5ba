/*
 * Forwards lines to the logger set by set_command_logger, or to the application logger while none
 * is set, after translating their level.
 */
#include "commands/commands_log.hpp"

#include <atomic>

#include "logging/app_log.hpp"

namespace tarnwick::desktop {
namespace {

LogLevel to_app(CmdLogLevel level) {
    switch (level) {
        case CmdLogLevel::Trace: return LogLevel::Trace;
        case CmdLogLevel::Debug: return LogLevel::Debug;
        case CmdLogLevel::Info: return LogLevel::Info;
        case CmdLogLevel::Warn: return LogLevel::Warn;
        case CmdLogLevel::Error: return LogLevel::Error;
    }
    // Reached only by a value outside the enumeration, such as a cast number.
    return LogLevel::Info;
}

// Borrowed, not owned: a logger set here must stay alive until it is replaced.
std::atomic<Logger*> g_override{nullptr};

Logger& target() {
    Logger* chosen = g_override.load(std::memory_order_acquire);
    return chosen ? *chosen : logger_instance();
}

}  // namespace

void command_log(CmdLogLevel level, const std::string& message) { target().log(to_app(level), message); }

bool command_log_enabled(CmdLogLevel level) { return target().enabled(to_app(level)); }

void set_command_logger(Logger* logger) { g_override.store(logger, std::memory_order_release); }

}  // namespace tarnwick::desktop
