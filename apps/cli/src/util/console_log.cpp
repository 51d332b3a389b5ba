#include "util/console_log.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "tarnwick/base/version.hpp"

namespace tarnwick::cli {
namespace {

// 0 for "off", a log::Level value for a level name, -1 otherwise. Case is ignored.
int parse_level(std::string_view s) {
    std::string l(s);
    for (auto& c : l)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (l == "off") return 0;
    if (l == "error") return static_cast<int>(log::Level::Error);
    if (l == "warn") return static_cast<int>(log::Level::Warn);
    if (l == "info") return static_cast<int>(log::Level::Info);
    if (l == "debug") return static_cast<int>(log::Level::Debug);
    if (l == "trace") return static_cast<int>(log::Level::Trace);
    return -1;
}

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n;
        unsigned cp;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
        else return false;
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

}  // namespace

LogFilter LogFilter::parse(std::string_view text, std::vector<std::string>* warnings) {
    LogFilter f;
    auto warn = [&](std::string_view directive) {
        if (warnings) warnings->push_back(fmt::format("warning: invalid log filter directive '{}', ignoring it", directive));
    };
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string_view part =
            text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
        // Blanks around a directive are not part of it.
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
        while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
        if (part.empty()) continue;
        size_t eq = part.find('=');
        if (eq == std::string_view::npos) {
            int lv = parse_level(part);
            if (lv >= 0) f.directives_.push_back({"", lv});
            else f.directives_.push_back({std::string(part), static_cast<int>(log::Level::Trace)});
            continue;
        }
        std::string_view target = part.substr(0, eq), level = part.substr(eq + 1);
        if (level.find('=') != std::string_view::npos || target.empty()) {
            warn(part);
            continue;
        }
        if (level.empty()) {
            f.directives_.push_back({std::string(target), static_cast<int>(log::Level::Trace)});
            continue;
        }
        int lv = parse_level(level);
        if (lv < 0) {
            warn(level);
            continue;
        }
        f.directives_.push_back({std::string(target), lv});
    }
    if (f.directives_.empty()) f.directives_.push_back({"", static_cast<int>(log::Level::Error)});
    std::stable_sort(f.directives_.begin(), f.directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() < b.target.size(); });
    return f;
}

bool LogFilter::allows(log::Level level, std::string_view target) const {
    for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
        if (!it->target.empty() && target.substr(0, it->target.size()) != it->target) continue;
        return static_cast<int>(level) <= it->level;
    }
    return false;
}

int LogFilter::max_level() const {
    int m = 0;
    for (auto& d : directives_) m = std::max(m, d.level);
    return m;
}

std::string cli_log_format(log::Level level, std::string_view message,
                           std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
    auto day_ms = ((ms % 86'400'000) + 86'400'000) % 86'400'000;
    unsigned h = static_cast<unsigned>(day_ms / 3'600'000), m = static_cast<unsigned>(day_ms / 60'000 % 60),
             s = static_cast<unsigned>(day_ms / 1000 % 60), milli = static_cast<unsigned>(day_ms % 1000);
    return fmt::format("[{:02}:{:02}:{:02}.{:03}] [{}] [Tarnwick {}] {}\n", h, m, s, milli,
                       log::level_name(level), version(), message);
}

void init_console_logger(bool verbose) {
    std::string text = verbose ? "debug" : "info";
    if (const char* v = std::getenv(kLogFilterVariable); v && valid_utf8(v)) text = v;
    std::vector<std::string> warnings;
    auto filter = LogFilter::parse(text, &warnings);
    for (auto& w : warnings) {
        std::string line = w + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    int max = filter.max_level();
    if (max == 0) return;  // nothing can pass: leave the channel closed
    log::set_sink(log::Channel::Record, static_cast<log::Level>(max),
                  [filter](log::Level level, std::string_view target, const std::string& message) {
                      if (!filter.allows(level, target)) return;
                      // One write per line: stdio holds the stream's lock for the call.
                      std::string line = cli_log_format(level, message, std::chrono::system_clock::now());
                      std::fwrite(line.data(), 1, line.size(), stderr);
                      std::fflush(stderr);
                  });
}

}  // namespace tarnwick::cli
