/*
 * Checks the processor and memory figures taken from the Linux proc text formats. Fixed samples go
 * through the parsers and the usage calculation, so the results can be worked out by hand.
 * Processor usage needs two readings, because the counters only grow and a percentage comes from
 * their difference. The last test runs against the real machine and can only check ranges.
 */
#include <gtest/gtest.h>

#include "tarnwick/platform/system_probe.hpp"

using namespace tarnwick;

namespace {
// Per line the counters are user, nice, system, idle, iowait and so on. Idle and iowait count as
// not busy, so the first line gives 100 + 0 + 100 = 200 busy out of 1000 in total.
const char* kStat1 =
    "cpu  100 0 100 700 100 0 0 0 0 0\n"
    "cpu0 50 0 50 350 50 0 0 0 0 0\n"
    "cpu1 50 0 50 350 50 0 0 0 0 0\n"
    "intr 12345 0 0\n"
    "ctxt 999\n";
// cpu0 fully busy for 100 ticks; cpu1 idle for 100 ticks; cpu2 came online.
const char* kStat2 =
    "cpu  200 0 100 800 100 0 0 0 0 0\n"
    "cpu0 150 0 50 350 50 0 0 0 0 0\n"
    "cpu1 50 0 50 450 50 0 0 0 0 0\n"
    "cpu2 10 0 0 10 0 0 0 0 0 0\n";
}  // namespace

// The summary line and the numbered processors are kept apart, and lines such as intr and ctxt are
// ignored. Each entry carries its processor number, so usage can be matched by number.
TEST(SystemProbe, ParseProcStat) {
    auto c = parse_proc_stat(kStat1);
    EXPECT_EQ(c.all, (CpuTimes{200, 1000}));
    ASSERT_EQ(c.per_cpu.size(), 2u);
    EXPECT_EQ(c.per_cpu[1].first, 1);
    EXPECT_EQ(c.per_cpu[1].second, (CpuTimes{100, 500}));
    // Older kernels list only four counters; broken lines are skipped.
    auto old = parse_proc_stat("cpu 1 2 3 4\ncpu0 1 2 3 4\ncpu1 x y z w\ncpux 1 2 3 4 5\n");
    // With four counters the total is 1 + 2 + 3 + 4 = 10, of which the idle 4 is not busy, leaving
    // 6.
    EXPECT_EQ(old.all, (CpuTimes{6, 10}));
    EXPECT_EQ(old.per_cpu.size(), 1u);
}

// Usage is the growth in busy time divided by the growth in total time: from {100, 500} to {125,
// 600} that is 25 of 100, or 25 percent. An interval that is zero or negative gives 0, which also
// avoids a division by zero.
TEST(SystemProbe, UsageBetweenReadings) {
    struct Case {
        CpuTimes before, after;
        float want;
    } cases[] = {
        {{100, 500}, {200, 600}, 100.0f},
        {{100, 500}, {100, 600}, 0.0f},
        {{100, 500}, {125, 600}, 25.0f},
        {{100, 500}, {100, 500}, 0.0f},  // no time passed
        {{100, 500}, {50, 400}, 0.0f},   // counters went backwards (e.g. a processor reset)
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(cpu_usage_percent(c.before, c.after), c.want);
}

// The first refresh only sets the baseline. Between the samples cpu0 goes from 100 to 200 busy and
// from 500 to 600 in total, which is 100 percent; cpu1 gains 100 ticks, all idle. cpu2 still gets
// an entry, at 0.
TEST(SystemProbe, RefreshGivesUsagePerProcessorSinceTheLastOne) {
    SystemProbe probe;
    probe.refresh_cpu_from(kStat1);
    probe.refresh_cpu_from(kStat2);
    ASSERT_EQ(probe.cpu_usage().size(), 3u);
    EXPECT_FLOAT_EQ(probe.cpu_usage()[0], 100.0f);
    EXPECT_FLOAT_EQ(probe.cpu_usage()[1], 0.0f);
    EXPECT_FLOAT_EQ(probe.cpu_usage()[2], 0.0f);  // no earlier reading for it
}

// The kB figures are multiplied by 1024. MemAvailable is preferred to MemFree, and swap in use is
// total minus free: 2097148 - 1048574 = 1048574 kB.
TEST(SystemProbe, ParseMemoryCounters) {
    auto m = parse_memory_counters(
        "MemTotal:       16000000 kB\nMemFree:  1000 kB\nMemAvailable:    8000000 kB\n"
        "SwapTotal:       2097148 kB\nSwapFree:        1048574 kB\n");
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->total_bytes, 16000000ull * 1024);
    EXPECT_EQ(m->available_bytes, 8000000ull * 1024);
    EXPECT_EQ(m->swap_used_bytes(), 1048574ull * 1024);
    // Without MemAvailable the free figure stands in for it, and missing swap lines mean no swap
    // in use. Only a missing MemTotal makes the result empty, as the last check shows.
    auto no_swap = parse_memory_counters("MemTotal: 1024 kB\nMemFree: 512 kB\n");
    ASSERT_TRUE(no_swap.has_value());
    EXPECT_EQ(no_swap->available_bytes, 512u * 1024);
    EXPECT_EQ(no_swap->swap_used_bytes(), 0u);
    EXPECT_FALSE(parse_memory_counters("SwapTotal: 1 kB\n").has_value());
}

// Real readings vary from run to run, so only bounds that hold on any working machine are checked.
// One refresh is enough for the processors to be listed.
TEST(SystemProbe, ReadsThisMachine) {
    SystemProbe probe;
    probe.refresh_cpu();
    EXPECT_FALSE(probe.cpu_usage().empty());
    for (float u : probe.cpu_usage()) {
        EXPECT_GE(u, 0.0f);
        EXPECT_LE(u, 100.0f);
    }
    EXPECT_GT(probe.memory().total_bytes, 0u);
    EXPECT_LE(probe.memory().available_bytes, probe.memory().total_bytes);
    EXPECT_GT(SystemProbe::process_memory_bytes(), 0u);
    float load = query_cpu_load_percent(std::chrono::milliseconds(20));
    EXPECT_GE(load, 0.0f);
    EXPECT_LE(load, 100.0f);
}
