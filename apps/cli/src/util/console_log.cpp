#include "util/console_log.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "tarnwick/base/text.hpp"
#include "tarnwick/base/version.hpp"

namespace tarnwick::cli {
std::string cli_log_format(log::Level level, std::string_view message,
                           std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
    auto day_ms = ((ms % 86'400'000) + 86'400'000) % 86'400'000;
    unsigned h = static_cast<unsigned>(day_ms / 3'600'000), m = static_cast<unsigned>(day_ms / 60'000 % 60),
             s = static_cast<unsigned>(day_ms / 1000 % 60), milli = static_cast<unsigned>(day_ms % 1000);
    // One record, one line: a file name in the message can neither split it nor move the cursor.
    return fmt::format("[{:02}:{:02}:{:02}.{:03}] [{}] [Tarnwick {}] {}\n", h, m, s, milli,
                       log::level_name(level), version(), display_text(message));
}

void init_console_logger(bool verbose) {
    std::string text = verbose ? "debug" : "info";
    if (const char* v = std::getenv(kLogFilterVariable); v && is_valid_utf8(v)) text = v;
    std::vector<std::string> warnings;
    auto filter = log::LogFilter::parse(text, &warnings);
    for (auto& w : warnings) {
        std::string line = w + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    // The facility checks the filter before a record is formatted; what reaches the sink passed.
    log::set_sink(log::Channel::Record, std::move(filter),
                  [](log::Level level, std::string_view, const std::string& message) {
                      // One write per line: stdio holds the stream's lock for the call.
                      std::string line = cli_log_format(level, message, std::chrono::system_clock::now());
                      std::fwrite(line.data(), 1, line.size(), stderr);
                      std::fflush(stderr);
                  });
}

}  // namespace tarnwick::cli
