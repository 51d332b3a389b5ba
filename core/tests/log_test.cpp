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
