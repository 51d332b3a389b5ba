#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "tarnwick/batch/performance_monitor.hpp"

using namespace tarnwick;

namespace {

// Readings handed out in order; the last one repeats.
template <class T>
struct Sequence {
    std::vector<T> values;
    std::size_t next = 0;
    std::mutex m;
    T take() {
        std::lock_guard l(m);
        T v = values[std::min(next, values.size() - 1)];
        ++next;
        return v;
    }
};

}  // namespace

TEST(PerformanceMonitor, PeakComesFromStartAndSamplesDeltaFromFinish) {
    auto mem = std::make_shared<Sequence<std::uint64_t>>();
    mem->values = {100, 180, 150, 90};  // start, sample, sample, finish
    PerformanceProbe probe;
    probe.process_memory_mb = [mem] { return mem->take(); };
    auto monitor = PerformanceMonitor::start("phase", probe);
    monitor.sample();
    monitor.sample();
    auto m = std::move(monitor).finish();
    EXPECT_EQ(m.phase, "phase");
    EXPECT_EQ(m.items_processed, 2u);
    EXPECT_EQ(m.peak_memory_mb, 180u);
    EXPECT_EQ(m.memory_delta_mb, 0u);  // lower at finish than at start
    EXPECT_FALSE(m.gpu_memory_delta_mb);
    EXPECT_FALSE(m.peak_gpu_memory_mb);
    EXPECT_FALSE(m.gpu_utilization_percent);
    EXPECT_EQ(m.cpu_load_percent, 0.0f);
}

TEST(PerformanceMonitor, FinishReadingDoesNotEnterThePeak) {
    auto mem = std::make_shared<Sequence<std::uint64_t>>();
    mem->values = {100, 400};
    PerformanceProbe probe;
    probe.process_memory_mb = [mem] { return mem->take(); };
    auto m = PerformanceMonitor::start("p", probe).finish();
    EXPECT_EQ(m.peak_memory_mb, 100u);
    EXPECT_EQ(m.memory_delta_mb, 300u);
}

TEST(PerformanceMonitor, GpuFigures) {
    struct Case {
        std::vector<std::optional<std::uint64_t>> readings;  // start, samples..., finish
        std::optional<std::uint64_t> delta, peak;
    } cases[] = {
        {{std::nullopt, std::nullopt, std::nullopt}, std::nullopt, std::nullopt},
        {{500, 700, 650}, 150, 700},
        {{std::nullopt, 700, 800}, std::nullopt, 700},  // absent at start: no delta
        {{900, std::nullopt, 800}, 0, 900},
    };
    for (const auto& c : cases) {
        auto gpu = std::make_shared<Sequence<std::optional<std::uint64_t>>>();
        gpu->values = c.readings;
        PerformanceProbe probe;
        probe.gpu_memory_mb = [gpu] { return gpu->take(); };
        probe.gpu_utilization_percent = [] { return std::optional<float>(37.5f); };
        auto monitor = PerformanceMonitor::start("gpu", probe);
        for (std::size_t i = 1; i + 1 < c.readings.size(); ++i) monitor.sample();
        auto m = std::move(monitor).finish();
        EXPECT_EQ(m.gpu_memory_delta_mb, c.delta);
        EXPECT_EQ(m.peak_gpu_memory_mb, c.peak);
        EXPECT_EQ(m.gpu_utilization_percent, std::optional<float>(37.5f));
    }
}

TEST(PerformanceMonitor, CpuLoadIsTheBusyShareBetweenStartAndFinish) {
    auto cpu = std::make_shared<Sequence<std::optional<std::pair<std::uint64_t, std::uint64_t>>>>();
    cpu->values = {std::make_pair(1000ull, 4000ull), std::make_pair(1300ull, 4400ull)};
    PerformanceProbe probe;
    probe.cpu_counters = [cpu] { return cpu->take(); };
    auto m = PerformanceMonitor::start("cpu", probe).finish();
    EXPECT_FLOAT_EQ(m.cpu_load_percent, 75.0f);
}

TEST(PerformanceMonitor, ConcurrentSamplesAreAllCounted) {
    std::atomic<std::uint64_t> counter{0};
    PerformanceProbe probe;
    probe.process_memory_mb = [&] { return ++counter; };
    auto monitor = PerformanceMonitor::start("threads", probe);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 250; ++i) monitor.sample();
        });
    for (auto& t : threads) t.join();
    auto m = std::move(monitor).finish();
    EXPECT_EQ(m.items_processed, 1000u);
    EXPECT_EQ(m.peak_memory_mb, 1001u);  // start reading 1, then 1000 samples
}

TEST(PerformanceMonitor, SummaryAddsPhases) {
    PerformanceMetrics a, b;
    a.duration_ms = 1500, a.items_processed = 30;
    b.duration_ms = 500, b.items_processed = 10;
    auto s = summarize_metrics({a, b});
    EXPECT_EQ(s.total_duration_ms, 2000u);
    EXPECT_EQ(s.total_items, 40u);
    EXPECT_FLOAT_EQ(s.overall_items_per_second, 20.0f);
    EXPECT_EQ(s.phases.size(), 2u);

    PerformanceMetrics zero;
    zero.items_processed = 5;
    auto z = summarize_metrics({zero});
    EXPECT_EQ(z.total_items, 5u);
    EXPECT_EQ(z.overall_items_per_second, 0.0f);
    EXPECT_EQ(summarize_metrics({}).overall_items_per_second, 0.0f);
}
