/*
 * Decides which records of a channel go where and hands them over. A channel's ChannelState holds
 * a sink with a level or a filter, plus routes that take the targets at or below their own away
 * from that sink. Setters change it under its mutex and then publish two atomics, so enabled() can
 * often answer without a lock. Writers copy a Snapshot under the mutex and call the sink after
 * releasing it, repeating the full check, so write() need not be preceded by enabled().
 */
#include "tarnwick/logging/log.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "tarnwick/base/text.hpp"

namespace tarnwick::log {
namespace {

// How much of a channel is let through, as one number for the cheap check: 0 lets nothing
// through, 1 only fatal records, ... 6 every record.
constexpr int kNothing = 0;
// Turns the scale round so that a larger number admits more: Warn gives 3, and an Info record,
// which needs 4, is then refused by within().
int admitted_by(Level min_level) { return static_cast<int>(Level::Fatal) + 1 - static_cast<int>(min_level); }
int admitted_by(std::optional<Level> min_level) { return min_level ? admitted_by(*min_level) : kNothing; }
bool within(Level level, int admitted) { return admitted_by(level) <= admitted; }

struct Route {
    std::string target;
    std::function<bool(Level)> accepts;
    Sink sink;
};
using Routes = std::vector<std::shared_ptr<const Route>>;

struct ChannelState {
    std::atomic<int> admitted{kNothing};  // the sink's, or everything while a route is installed
    std::atomic<bool> checked{false};     // a filter or a route has a say beyond the level
    std::mutex mu;
    int sink_admitted = kNothing;
    // The pointees are const and are replaced whole, so a copied pointer stays usable after a
    // setter has installed something else.
    std::shared_ptr<const Sink> sink;
    std::shared_ptr<const LogFilter> filter;
    std::shared_ptr<const Routes> routes = std::make_shared<const Routes>();
};

ChannelState& state(Channel c) {
    static ChannelState records, events;
    return c == Channel::Record ? records : events;
}

// Call under s.mu.
void publish_locked(ChannelState& s) {
    const bool routed = !s.routes->empty();
    // Stored before admitted: enabled() reads admitted first, so a reader that sees the raised
    // number also sees that the filter or routes must be asked.
    s.checked.store(s.filter != nullptr || routed, std::memory_order_release);
    s.admitted.store(routed ? admitted_by(Level::Trace) : s.sink_admitted, std::memory_order_release);
}

// A level's name, or "off" (`out` then none); false for anything else. Case is ignored.
bool parse_level(std::string_view s, std::optional<Level>& out) {
    const std::string l = ascii_lower(s);
    out = parse_enum<Level>(l);
    return out || l == "off";
}

// Matches on whole "::" segments: "a::b" is below "a", "ab" is not.
bool is_at_or_below(std::string_view target, std::string_view route) {
    if (!target.starts_with(route)) return false;
    return target.size() == route.size() || target.substr(route.size()).starts_with("::");
}

// The route with the longest target that `target` is at or below; null when none.
const Route* route_of(const Routes& routes, std::string_view target) {
    const Route* best = nullptr;
    for (const auto& r : routes)
        if (is_at_or_below(target, r->target) && (!best || r->target.size() > best->target.size())) best = r.get();
    return best;
}

struct Snapshot {
    int sink_admitted;
    std::shared_ptr<const Sink> sink;
    std::shared_ptr<const LogFilter> filter;
    std::shared_ptr<const Routes> routes;
};

Snapshot snapshot(ChannelState& s) {
    std::lock_guard lock(s.mu);
    return {s.sink_admitted, s.sink, s.filter, s.routes};
}

bool sink_takes(const Snapshot& snap, Level level, std::string_view target) {
    if (!snap.sink || !within(level, snap.sink_admitted)) return false;
    return !snap.filter || snap.filter->allows(level, target);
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
            // A lone word is a default level if it names one, otherwise a target let through at
            // every level: "warn,net" gives warn for the rest and trace for net.
            std::optional<Level> lv;
            if (parse_level(part, lv))
                f.directives_.push_back({"", lv});
            else
                f.directives_.push_back({std::string(part), Level::Trace});
            continue;
        }
        std::string_view target = part.substr(0, eq), level = part.substr(eq + 1);
        if (level.find('=') != std::string_view::npos || target.empty()) {
            warn(part);
            continue;
        }
        if (level.empty()) {
            f.directives_.push_back({std::string(target), Level::Trace});
            continue;
        }
        std::optional<Level> lv;
        if (!parse_level(level, lv)) {
            warn(level);
            continue;
        }
        f.directives_.push_back({std::string(target), lv});
    }
    // Empty text, or text with only invalid directives, falls back to errors and above for every
    // target.
    if (f.directives_.empty()) f.directives_.push_back({"", Level::Error});
    // Shortest target first, since allows() searches from the back and so meets the most specific
    // one first. The stable sort keeps equal targets in written order, which makes the later of
    // two duplicates win.
    std::stable_sort(f.directives_.begin(), f.directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() < b.target.size(); });
    return f;
}

bool LogFilter::allows(Level level, std::string_view target) const {
    for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
        // A plain prefix test, unlike is_at_or_below(): "net" also matches "network".
        if (!it->target.empty() && target.substr(0, it->target.size()) != it->target) continue;
        // The first match settles it, so "net=off" silences net even when the default level would
        // let the record through.
        return it->level && level >= *it->level;
    }
    return false;
}

// The most permissive level of the directives, which lets the cheap check pass whatever some
// directive may allow; none when they are all off.
std::optional<Level> LogFilter::min_level() const {
    std::optional<Level> m;
    for (auto& d : directives_)
        if (d.level && (!m || *d.level < *m)) m = d.level;
    return m;
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
        case Level::Fatal: return "FATAL";
    }
    return "INFO";
}

namespace {
void install(Channel channel, int admitted, std::shared_ptr<const LogFilter> filter, Sink sink) {
    auto& s = state(channel);
    std::lock_guard lock(s.mu);
    // A sink that could receive nothing is stored as null, and its filter goes with it. Routes are
    // left alone.
    s.sink = sink && admitted > kNothing ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    s.filter = s.sink ? std::move(filter) : nullptr;
    s.sink_admitted = s.sink ? admitted : kNothing;
    publish_locked(s);
}
}  // namespace

void set_sink(Channel channel, Level min_level, Sink sink) {
    install(channel, admitted_by(min_level), nullptr, std::move(sink));
}

void set_sink(Channel channel, LogFilter filter, Sink sink) {
    const int admitted = admitted_by(filter.min_level());
    install(channel, admitted, std::make_shared<const LogFilter>(std::move(filter)), std::move(sink));
}

void clear_sink(Channel channel) { set_sink(channel, Level::Error, nullptr); }

void set_route(Channel channel, std::string target, std::function<bool(Level)> accepts, Sink sink) {
    auto& s = state(channel);
    std::lock_guard lock(s.mu);
    auto routes = std::make_shared<Routes>();
    // The list is copied instead of edited because snapshots may still be reading the old one.
    // Dropping the same target first means a new route replaces it, and a null sink merely removes
    // it.
    for (const auto& r : *s.routes)
        if (r->target != target) routes->push_back(r);
    if (sink)
        routes->push_back(std::make_shared<const Route>(
            Route{std::move(target), accepts ? std::move(accepts) : [](Level) { return true; }, std::move(sink)}));
    s.routes = std::move(routes);
    publish_locked(s);
}

void clear_route(Channel channel, std::string_view target) {
    set_route(channel, std::string(target), nullptr, nullptr);
}

bool enabled(Channel channel, Level level) {
    return within(level, state(channel).admitted.load(std::memory_order_acquire));
}

bool enabled(Channel channel, Level level, std::string_view target) {
    if (!enabled(channel, level)) return false;
    auto& s = state(channel);
    // With no filter or route the level alone decides, and the mutex is not touched.
    if (!s.checked.load(std::memory_order_acquire)) return true;
    const Snapshot snap = snapshot(s);
    if (const Route* route = route_of(*snap.routes, target)) return route->accepts(level);
    return sink_takes(snap, level, target);
}

void write(Channel channel, Level level, std::string_view target, const std::string& message) {
    const Snapshot snap = snapshot(state(channel));
    // A matching route owns the record: when it refuses the level, the record is dropped, not
    // passed to the channel's sink.
    if (const Route* route = route_of(*snap.routes, target)) {
        if (route->accepts(level)) route->sink(level, target, message);
        return;
    }
    if (sink_takes(snap, level, target)) (*snap.sink)(level, target, message);
}

// Passes over the routes, so a record whose target has a route can still reach the channel's sink;
// the level and filter apply as usual.
void write_to_sink(Channel channel, Level level, std::string_view target, const std::string& message) {
    const Snapshot snap = snapshot(state(channel));
    if (sink_takes(snap, level, target)) (*snap.sink)(level, target, message);
}

}  // namespace tarnwick::log
