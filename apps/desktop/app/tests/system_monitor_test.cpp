#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "backend_fixture.hpp"
#include "monitor/system_monitor.hpp"

using namespace tarnwick;
using namespace tarnwick::desktop;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

// Readings under the test's control; counts how often it is read.
class FixedSource final : public MetricsSource {
public:
    explicit FixedSource(std::atomic<int>* reads) : reads_(reads) {}
    MetricsReadings read() override {
        ++*reads_;
        MetricsReadings r;
        r.cpu_usage = {10.0f, 2.0f};
        r.memory.total_bytes = 8 * kGiB;
        r.memory.available_bytes = 3 * kGiB;
        return r;
    }

private:
    std::atomic<int>* reads_;
};

// Records events and lets the test wait for the n-th one.
class Events {
public:
    AppHandle handle() {
        return [this](std::string_view name, std::string payload) {
            std::lock_guard lock(mutex_);
            if (throw_on_first_ && names_.empty()) {
                names_.push_back("(failed)");
                changed_.notify_all();
                throw std::runtime_error("page gone");
            }
            names_.push_back(std::string(name));
            payloads_.push_back(std::move(payload));
            changed_.notify_all();
        };
    }
    // Waits (a generous bound, only so that a broken loop fails instead of hanging) until
    // `n` events have come.
    bool wait_for(size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return names_.size() >= n; });
    }
    size_t count() {
        std::lock_guard lock(mutex_);
        return names_.size();
    }
    std::vector<std::string> names() {
        std::lock_guard lock(mutex_);
        return names_;
    }
    void throw_on_first() { throw_on_first_ = true; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> names_;
    std::vector<std::string> payloads_;
    bool throw_on_first_ = false;
};

SystemMonitor::Options options(std::chrono::milliseconds period, std::atomic<int>* sources_made,
                               std::atomic<int>* reads) {
    SystemMonitor::Options o;
    o.period = period;
    o.make_source = [=] {
        ++*sources_made;
        return std::make_unique<FixedSource>(reads);
    };
    return o;
}

}  // namespace

TEST(SystemMetricsFigures, FromReadings) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        MetricsReadings readings;
        uint64_t active, total;
        float cpu;  // NaN: not a number
        uint64_t used_mb, total_mb;
        float memory_percent;  // NaN: not finite
    };
    auto readings = [](std::vector<float> cpu, uint64_t total, uint64_t available) {
        MetricsReadings r;
        r.cpu_usage = std::move(cpu);
        r.memory.total_bytes = total;
        r.memory.available_bytes = available;
        return r;
    };
    const Case cases[] = {
        {"exactly 5 percent is idle", readings({5.0f, 5.01f, 0.0f, 100.0f}, 8 * kGiB, 3 * kGiB), 2, 4, 27.5025f, 5120,
         8192, 62.5f},
        {"no processors listed", readings({}, 8 * kGiB, 8 * kGiB), 0, 0, nan, 0, 8192, 0.0f},
        {"no memory reported", readings({50.0f}, 0, 0), 1, 1, 50.0f, 0, 0, nan},
        {"MB are truncated", readings({}, 3 * kMiB - 1, kMiB), 0, 0, nan, 1, 2, 50.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SystemMetrics m = compute_system_metrics(c.readings, std::nullopt);
        EXPECT_EQ(m.cpu_cores_active, c.active);
        EXPECT_EQ(m.cpu_cores_total, c.total);
        if (std::isnan(c.cpu)) EXPECT_TRUE(std::isnan(m.cpu_usage_percent));
        else EXPECT_FLOAT_EQ(m.cpu_usage_percent, c.cpu);
        EXPECT_EQ(m.memory_used_mb, c.used_mb);
        EXPECT_EQ(m.memory_total_mb, c.total_mb);
        if (std::isnan(c.memory_percent)) EXPECT_FALSE(std::isfinite(m.memory_percent));
        else EXPECT_FLOAT_EQ(m.memory_percent, c.memory_percent);
    }
}

TEST(SystemMetricsFigures, ProcessSwapAndGpu) {
    MetricsReadings r;
    r.memory.total_bytes = 8 * kGiB;
    r.memory.available_bytes = 8 * kGiB;
    r.memory.swap_total_bytes = 2 * kGiB;
    r.memory.swap_free_bytes = 2 * kGiB - 300 * kMiB - 5;
    r.process_memory_bytes = 123 * kMiB + kMiB - 1;
    SystemMetrics m = compute_system_metrics(r, std::string("AI Models Not Available"));
    EXPECT_EQ(m.process_memory_mb, 123u);
    EXPECT_EQ(m.vm_total_mb, 2048u);
    EXPECT_EQ(m.vm_used_mb, 300u);
    // Without the GPU tool the name is still the start's; the two figures are null together.
    EXPECT_EQ(m.gpu_name, "AI Models Not Available");
    EXPECT_FALSE(m.gpu_usage_percent);
    EXPECT_FALSE(m.gpu_memory_mb);

    r.gpu = GpuUsage{2048, 37.5f};
    m = compute_system_metrics(r, std::nullopt);
    EXPECT_FALSE(m.gpu_name);
    EXPECT_EQ(m.gpu_usage_percent, 37.5f);
    EXPECT_EQ(m.gpu_memory_mb, 2048u);
}

TEST(SystemMetricsFigures, PayloadKeysInOrderWithNullForNonFinite) {
    MetricsReadings r;
    r.cpu_usage = {10.0f, 2.0f};
    r.memory.total_bytes = 8 * kGiB;
    r.memory.available_bytes = 3 * kGiB;
    EXPECT_EQ(system_metrics_json(compute_system_metrics(r, std::string("CPU (8 threads)"))),
              R"j({"cpu_cores_active":1,"cpu_cores_total":2,"cpu_usage_percent":6.0,"memory_used_mb":5120,)j"
              R"j("memory_total_mb":8192,"memory_percent":62.5,"process_memory_mb":0,"vm_used_mb":0,"vm_total_mb":0,)j"
              R"j("gpu_name":"CPU (8 threads)","gpu_usage_percent":null,"gpu_memory_mb":null})j");
    EXPECT_EQ(system_metrics_json(compute_system_metrics(MetricsReadings{}, std::nullopt)),
              R"j({"cpu_cores_active":0,"cpu_cores_total":0,"cpu_usage_percent":null,"memory_used_mb":0,)j"
              R"j("memory_total_mb":0,"memory_percent":null,"process_memory_mb":0,"vm_used_mb":0,"vm_total_mb":0,)j"
              R"j("gpu_name":null,"gpu_usage_percent":null,"gpu_memory_mb":null})j");
}

TEST(SystemMetricsProbe, ReadsThisMachine) {
    auto source = make_system_metrics_source();
    const MetricsReadings r = source->read();
    EXPECT_FALSE(r.cpu_usage.empty());
    EXPECT_GT(r.memory.total_bytes, 0u);
    EXPECT_GT(r.process_memory_bytes, 0u);
}

// A very long period: only the first, immediate sample can come. Stopping must then end the
// loop at once rather than after the period (the shutdown would otherwise hang).
TEST(SystemMonitorLoop, FirstSampleAtOnceAndStopWakesTheLoop) {
    std::atomic<int> made{0}, reads{0};
    SystemMonitor monitor(options(24h, &made, &reads));
    Events events;
    ASSERT_TRUE(monitor.start(events.handle(), std::string("GPU")));
    EXPECT_TRUE(monitor.active());
    ASSERT_TRUE(events.wait_for(1));
    monitor.shutdown();
    EXPECT_FALSE(monitor.active());
    EXPECT_EQ(events.names(), std::vector<std::string>{"system-metrics"});
    EXPECT_EQ(made.load(), 1);
}

TEST(SystemMonitorLoop, ASecondStartDoesNotAddALoop) {
    std::atomic<int> made{0}, reads{0};
    SystemMonitor monitor(options(24h, &made, &reads));
    Events events;
    ASSERT_TRUE(monitor.start(events.handle(), std::nullopt));
    ASSERT_TRUE(events.wait_for(1));
    EXPECT_FALSE(monitor.start(events.handle(), std::nullopt));
    EXPECT_FALSE(monitor.start(events.handle(), std::nullopt));
    monitor.shutdown();
    EXPECT_EQ(made.load(), 1);  // one probe, one loop
    EXPECT_EQ(events.count(), 1u);
}

TEST(SystemMonitorLoop, NothingIsSentOnceStopHasReturned) {
    std::atomic<int> made{0}, reads{0};
    SystemMonitor monitor(options(1ms, &made, &reads));
    Events events;
    ASSERT_TRUE(monitor.start(events.handle(), std::nullopt));
    ASSERT_TRUE(events.wait_for(5));
    monitor.stop();
    const size_t at_stop = events.count();
    monitor.shutdown();  // the loop's thread has ended
    EXPECT_EQ(events.count(), at_stop);
}

TEST(SystemMonitorLoop, StopThenStartRunsOneFreshLoop) {
    std::atomic<int> made{0}, reads{0};
    SystemMonitor monitor(options(24h, &made, &reads));
    Events events;
    monitor.stop();  // stopping what does not run is harmless
    ASSERT_TRUE(monitor.start(events.handle(), std::nullopt));
    ASSERT_TRUE(events.wait_for(1));
    monitor.stop();
    monitor.stop();
    ASSERT_TRUE(monitor.start(events.handle(), std::nullopt));  // the old loop is gone first
    ASSERT_TRUE(events.wait_for(2));
    monitor.shutdown();
    EXPECT_EQ(made.load(), 2);
    EXPECT_EQ(events.count(), 2u);
}

TEST(SystemMonitorLoop, AFailedEmissionDropsOnlyThatSample) {
    std::atomic<int> made{0}, reads{0};
    SystemMonitor monitor(options(1ms, &made, &reads));
    Events events;
    events.throw_on_first();
    ASSERT_TRUE(monitor.start(events.handle(), std::nullopt));
    ASSERT_TRUE(events.wait_for(3));
    monitor.shutdown();
    const auto names = events.names();
    EXPECT_EQ(names[0], "(failed)");
    EXPECT_EQ(names[1], "system-metrics");
}

// The commands over a monitor of the test's own (fast period, fixed readings).
TEST(SystemMonitorChannel, StartAndStopCommands) {
    std::atomic<int> made{0}, reads{0};
    auto monitor = std::make_shared<SystemMonitor>(options(1ms, &made, &reads));
    twk_test::BackendSetup setup;
    setup.table = [&](CommandTable& t) { register_monitor_commands(t, monitor); };
    twk_test::TestBackend b(std::move(setup));
    // Declared after the back end: the loop ends before the shell it sends to goes.
    struct Shutdown {
        SystemMonitor& m;
        ~Shutdown() { m.shutdown(); }
    } shutdown{*monitor};

    auto start = b.call("start_system_monitoring");
    ASSERT_TRUE(start.ok) << start.text;
    EXPECT_EQ(start.text, "null");
    EXPECT_TRUE(monitor->active());
    ASSERT_TRUE(b.shell().wait_for_events("system-metrics", 3, 30s));
    auto first = nlohmann::json::parse(b.shell().events_named("system-metrics")[0].payload);
    // The processor without models hands its own device name, not a GPU's.
    EXPECT_EQ(first["gpu_name"], "AI Models Not Available");
    EXPECT_EQ(first["memory_total_mb"], 8192);
    EXPECT_EQ(first["cpu_cores_total"], 2);

    // A second start while the loop runs adds no loop.
    EXPECT_EQ(b.call("start_system_monitoring").text, "null");
    EXPECT_EQ(made.load(), 1);

    auto stop = b.call("stop_system_monitoring");
    EXPECT_TRUE(stop.ok);
    EXPECT_EQ(stop.text, "null");
    EXPECT_FALSE(monitor->active());
    const size_t at_stop = b.shell().events_named("system-metrics").size();
    monitor->shutdown();
    EXPECT_EQ(b.shell().events_named("system-metrics").size(), at_stop);
    EXPECT_EQ(b.call("stop_system_monitoring").text, "null");  // nothing running: still null

    // Started again after a stop: a fresh loop sends again.
    EXPECT_EQ(b.call("start_system_monitoring").text, "null");
    ASSERT_TRUE(b.shell().wait_for_events("system-metrics", at_stop + 1, 30s));
    EXPECT_EQ(made.load(), 2);
}

// The program's own table: real readings of this machine reach the page, and a back end that
// goes away while its monitor runs ends the loop before its shell goes (no stop was called).
TEST(SystemMonitorChannel, TheProgramsMonitorSendsThisMachinesFigures) {
    twk_test::TestBackend b;
    ASSERT_EQ(b.call("start_system_monitoring").text, "null");
    ASSERT_TRUE(b.shell().wait_for_events("system-metrics", 2, 30s));
    const auto events = b.shell().events_named("system-metrics");
    for (const auto& e : events) {
        auto m = nlohmann::json::parse(e.payload);
        EXPECT_GT(m["cpu_cores_total"].get<uint64_t>(), 0u);
        EXPECT_GE(m["cpu_cores_total"].get<uint64_t>(), m["cpu_cores_active"].get<uint64_t>());
        EXPECT_GT(m["memory_total_mb"].get<uint64_t>(), 0u);
        EXPECT_GT(m["memory_used_mb"].get<uint64_t>(), 0u);
        EXPECT_GT(m["process_memory_mb"].get<uint64_t>(), 0u);
        EXPECT_TRUE(m["cpu_usage_percent"].is_number());
        EXPECT_EQ(m["gpu_name"], "AI Models Not Available");
    }
}
