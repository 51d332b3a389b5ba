#include "tarnwick/logging/log.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace tarnwick::log {
namespace {

struct ChannelState {
    std::atomic<int> max_level{0};  // 0: nothing admitted
    std::mutex mu;
    std::shared_ptr<const Sink> sink;
};

ChannelState& state(Channel c) {
    static ChannelState records, events;
    return c == Channel::Record ? records : events;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "INFO";
}

void set_sink(Channel channel, Level max_level, Sink sink) {
    auto& s = state(channel);
    std::lock_guard lock(s.mu);
    s.sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    s.max_level.store(s.sink ? static_cast<int>(max_level) : 0, std::memory_order_release);
}

void clear_sink(Channel channel) { set_sink(channel, Level::Error, nullptr); }

bool enabled(Channel channel, Level level) {
    return static_cast<int>(level) <= state(channel).max_level.load(std::memory_order_acquire);
}

void write(Channel channel, Level level, std::string_view target, const std::string& message) {
    auto& s = state(channel);
    std::shared_ptr<const Sink> sink;
    {
        std::lock_guard lock(s.mu);
        sink = s.sink;
    }
    if (sink && enabled(channel, level)) (*sink)(level, target, message);
}

}  // namespace tarnwick::log
