/*
 * Installs the console sink for the facade's records, building each line in full before locking,
 * so that the mutex covers only the write and the flush.
 */
#include "logging/log_plugin.hpp"

#include "tarnwick/logging/log.hpp"

#include <chrono>
#include <mutex>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace tarnwick::desktop {

void install_log_plugin(std::FILE* out) {
    // A mutex cannot be copied, so the sink holds it by shared pointer: copies of the lambda share
    // one lock, which lives as long as they do.
    auto lock = std::make_shared<std::mutex>();
    log::set_sink(log::Channel::Record, log::Level::Warn,
                  [out, lock](log::Level level, std::string_view target, const std::string& message) {
                      auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
                      std::string line =
                          fmt::format("[{:%Y-%m-%d %H:%M:%S}][{}][{}] {}\n", now, target, log::level_name(level), message);
                      std::lock_guard guard(*lock);
                      std::fwrite(line.data(), 1, line.size(), out);
                      std::fflush(out);  // a pipe reader sees each record as it happens
                  });
}

}  // namespace tarnwick::desktop
