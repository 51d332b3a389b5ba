#include <gtest/gtest.h>

#include <vector>

#include "tarnwick/logging/log.hpp"

using namespace tarnwick::log;

namespace {
struct Counted {
    int* formats;
};
}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
    auto format(const Counted& c, fmt::format_context& ctx) const {
        ++*c.formats;
        return fmt::formatter<int>::format(*c.formats, ctx);
    }
};

TEST(Log, LevelFilterRunsBeforeFormatting) {
    std::vector<std::string> seen;
    int formats = 0;
    set_sink(Channel::Record, Level::Info, [&](Level, std::string_view target, const std::string& m) {
        seen.push_back(std::string(target) + "|" + m);
    });
    TWK_LOG(Debug, "t", "{}", Counted{&formats});
    EXPECT_EQ(formats, 0);  // filtered out: never formatted
    TWK_LOG(Warn, "tarnwick_core::hardware", "n={}", Counted{&formats});
    EXPECT_EQ(formats, 1);
    // The event channel is independent: no collector installed, nothing formatted.
    TWK_EVENT(Error, "tarnwick_core::pipeline", "{}", Counted{&formats});
    EXPECT_EQ(formats, 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "tarnwick_core::hardware|n=1");
    clear_sink(Channel::Record);
    EXPECT_FALSE(enabled(Channel::Record, Level::Error));
}

TEST(LogFilter, Table) {
    struct Case {
        std::string filter;
        Level level;
        std::string target;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"info", Level::Info, "tarnwickcli::util", true},
        {"info", Level::Debug, "tarnwickcli::util", false},
        {"debug", Level::Debug, "tarnwickcli::util", true},
        {"debug", Level::Trace, "tarnwickcli::util", false},
        {"warn", Level::Info, "x", false},
        {"warn", Level::Warn, "x", true},
        {"", Level::Error, "x", true},  // no directive: errors only
        {"", Level::Warn, "x", false},
        {",,", Level::Warn, "x", false},
        {"off", Level::Error, "x", false},
        {"WARN", Level::Warn, "x", true},  // level names ignore case
        // The longest matching target prefix decides.
        {"warn,tarnwick_core=trace", Level::Trace, "tarnwick_core::ai_pipeline", true},
        {"warn,tarnwick_core=trace", Level::Info, "tarnwickcli::util", false},
        {"trace,tarnwick_core::ai=off", Level::Error, "tarnwick_core::ai_pipeline", false},
        {"trace,tarnwick_core::ai=off", Level::Error, "tarnwick_core::pipeline", true},
        // A bare target admits every level of it, and nothing else.
        {"tarnwickcli", Level::Trace, "tarnwickcli::util", true},
        {"tarnwickcli", Level::Error, "tarnwick_core::x", false},
        // Unparsable directives are dropped; the rest still applies.
        {"a=b=c,info", Level::Info, "x", true},
        {"x=loud,debug", Level::Debug, "x::y", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.filter + " " + c.target);
        EXPECT_EQ(LogFilter::parse(c.filter).allows(c.level, c.target), c.passes);
    }
}

TEST(LogFilter, MaxLevelAndWarnings) {
    EXPECT_EQ(LogFilter::parse("info").min_level(), Level::Info);
    EXPECT_EQ(LogFilter::parse("warn,a=trace").min_level(), Level::Trace);
    EXPECT_EQ(LogFilter::parse("").min_level(), Level::Error);
    EXPECT_EQ(LogFilter::parse("off").min_level(), std::nullopt);
    std::vector<std::string> warnings;
    (void)LogFilter::parse("a=loud,info,b=c=d", &warnings);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("loud"), std::string::npos);
}

// The installed filter decides by target before a message is formatted, so a debug record
// of a target the filter keeps quiet costs no formatting even while another target's pass.
TEST(LogFilter, TargetCheckRunsBeforeFormatting) {
    std::vector<std::string> seen;
    int formats = 0;
    set_sink(Channel::Record, LogFilter::parse("warn,tarnwick_core::ai=debug"),
             [&](Level, std::string_view target, const std::string& m) { seen.push_back(std::string(target) + "|" + m); });
    TWK_LOG(Debug, "tarnwick_core::pipeline", "{}", Counted{&formats});
    EXPECT_EQ(formats, 0);
    TWK_LOG(Debug, "tarnwick_core::ai_pipeline", "{}", Counted{&formats});
    EXPECT_EQ(formats, 1);
    TWK_LOG(Warn, "tarnwickcli::util", "{}", Counted{&formats});
    TWK_LOG(Trace, "tarnwick_core::ai_pipeline", "{}", Counted{&formats});
    EXPECT_EQ(formats, 2);
    EXPECT_EQ(seen, (std::vector<std::string>{"tarnwick_core::ai_pipeline|1", "tarnwickcli::util|2"}));
    // A filter that lets nothing through leaves the channel closed.
    set_sink(Channel::Record, LogFilter::parse("off"), [&](Level, std::string_view, const std::string&) {
        seen.push_back("x");
    });
    EXPECT_FALSE(enabled(Channel::Record, Level::Error));
    clear_sink(Channel::Record);
}

// A route takes its target's records (and those below it) from the channel's sink, decides
// by its own minimum before anything is formatted, and can hand a line on to the sink.
TEST(LogRoute, TakesItsTargetsRecordsBeforeTheSink) {
    std::vector<std::string> sink_seen, route_seen, trace_seen;
    int formats = 0;
    Level route_min = Level::Info;
    set_sink(Channel::Record, Level::Warn, [&](Level level, std::string_view target, const std::string& m) {
        sink_seen.push_back(fmt::format("{} {} {}", level_name(level), target, m));
    });
    set_route(
        Channel::Record, "app", [&](Level level) { return level >= route_min; },
        [&](Level level, std::string_view target, const std::string& m) {
            route_seen.push_back(fmt::format("{} {} {}", level_name(level), target, m));
            write_to_sink(Channel::Record, level, target, "console " + m);
        });
    set_route(Channel::Record, "app::trace", nullptr,
              [&](Level, std::string_view, const std::string& m) { trace_seen.push_back(m); });

    TWK_LOG(Debug, "app", "{}", Counted{&formats});  // below the route's minimum
    EXPECT_EQ(formats, 0);
    TWK_LOG(Info, "app", "a");  // the route takes it; its hand-on is below the sink's warn
    TWK_LOG(Fatal, "app::commands", "b");
    TWK_LOG(Trace, "app::trace", "c");                       // the longer route, which takes every level
    TWK_LOG(Debug, "application", "{}", Counted{&formats});  // not below "app": the sink's, and refused
    EXPECT_EQ(formats, 0);
    TWK_LOG(Warn, "core", "d");
    const Level chosen = Level::Error;
    TWK_LOG(chosen, "core", "e");  // a level chosen at run time
    route_min = Level::Trace;
    TWK_LOG(Trace, "app", "f");

    EXPECT_EQ(route_seen, (std::vector<std::string>{"INFO app a", "FATAL app::commands b", "TRACE app f"}));
    EXPECT_EQ(trace_seen, (std::vector<std::string>{"c"}));
    EXPECT_EQ(sink_seen, (std::vector<std::string>{"FATAL app::commands console b", "WARN core d", "ERROR core e"}));

    clear_route(Channel::Record, "app");
    clear_route(Channel::Record, "app::trace");
    TWK_LOG(Info, "app", "{}", Counted{&formats});  // no route: the sink's warn decides again
    EXPECT_EQ(formats, 0);
    EXPECT_FALSE(enabled(Channel::Record, Level::Info));
    clear_sink(Channel::Record);
}
