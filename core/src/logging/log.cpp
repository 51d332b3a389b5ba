#include "tarnwick/logging/log.hpp"

#include <atomic>
#include <memory>
#include <algorithm>
#include <mutex>

#include <fmt/format.h>

namespace tarnwick::log {
namespace {

struct ChannelState {
    std::atomic<int> max_level{0};  // 0: nothing admitted
    std::atomic<bool> filtered{false};
    std::mutex mu;
    std::shared_ptr<const Sink> sink;
    std::shared_ptr<const LogFilter> filter;
};

ChannelState& state(Channel c) {
    static ChannelState records, events;
    return c == Channel::Record ? records : events;
}

// 0 for "off", a Level value for a level name, -1 otherwise. Case is ignored.
int parse_level(std::string_view s) {
    std::string l(s);
    for (auto& c : l)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (l == "off") return 0;
    for (Level level : enum_values<Level>()) {
        std::string name(enum_name(level));
        for (auto& c : name) c = static_cast<char>(c - 'A' + 'a');
        if (l == name) return static_cast<int>(level);
    }
    return -1;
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
            else f.directives_.push_back({std::string(part), static_cast<int>(Level::Trace)});
            continue;
        }
        std::string_view target = part.substr(0, eq), level = part.substr(eq + 1);
        if (level.find('=') != std::string_view::npos || target.empty()) {
            warn(part);
            continue;
        }
        if (level.empty()) {
            f.directives_.push_back({std::string(target), static_cast<int>(Level::Trace)});
            continue;
        }
        int lv = parse_level(level);
        if (lv < 0) {
            warn(level);
            continue;
        }
        f.directives_.push_back({std::string(target), lv});
    }
    if (f.directives_.empty()) f.directives_.push_back({"", static_cast<int>(Level::Error)});
    std::stable_sort(f.directives_.begin(), f.directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() < b.target.size(); });
    return f;
}

bool LogFilter::allows(Level level, std::string_view target) const {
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

std::string_view level_name(Level level) {
    const std::string_view name = enum_name(level);
    return name.empty() ? "INFO" : name;
}

namespace {
void install(Channel channel, int max_level, std::shared_ptr<const LogFilter> filter, Sink sink) {
    auto& s = state(channel);
    std::lock_guard lock(s.mu);
    s.sink = sink && max_level > 0 ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    s.filter = s.sink ? std::move(filter) : nullptr;
    s.filtered.store(s.filter != nullptr, std::memory_order_release);
    s.max_level.store(s.sink ? max_level : 0, std::memory_order_release);
}
}  // namespace

void set_sink(Channel channel, Level max_level, Sink sink) {
    install(channel, static_cast<int>(max_level), nullptr, std::move(sink));
}

void set_sink(Channel channel, LogFilter filter, Sink sink) {
    const int max = filter.max_level();
    install(channel, max, std::make_shared<const LogFilter>(std::move(filter)), std::move(sink));
}

void clear_sink(Channel channel) { set_sink(channel, Level::Error, nullptr); }

bool enabled(Channel channel, Level level) {
    return static_cast<int>(level) <= state(channel).max_level.load(std::memory_order_acquire);
}

bool enabled(Channel channel, Level level, std::string_view target) {
    if (!enabled(channel, level)) return false;
    auto& s = state(channel);
    if (!s.filtered.load(std::memory_order_acquire)) return true;
    std::shared_ptr<const LogFilter> filter;
    {
        std::lock_guard lock(s.mu);
        filter = s.filter;
    }
    return !filter || filter->allows(level, target);
}

void write(Channel channel, Level level, std::string_view target, const std::string& message) {
    auto& s = state(channel);
    std::shared_ptr<const Sink> sink;
    std::shared_ptr<const LogFilter> filter;
    {
        std::lock_guard lock(s.mu);
        sink = s.sink;
        filter = s.filter;
    }
    if (!sink || !enabled(channel, level)) return;
    if (filter && !filter->allows(level, target)) return;
    (*sink)(level, target, message);
}

}  // namespace tarnwick::log
