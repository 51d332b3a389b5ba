#pragma once
// The system monitor: once started it samples the machine (processors, memory, swap, this
// process, the GPU) at once and then every 500 ms, and sends each sample to the page as the
// event "system-metrics", until it is stopped.
//
// One loop at a time: a start while the loop runs leaves it as it is, and a stop wakes the
// loop at once (it waits on a condition variable, not in a sleep), so that no sample is sent
// once `stop` has returned. The loop runs on a thread of its own and never on the event loop.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logging/app_log.hpp"
#include "tarnwick/ai/performance.hpp"
#include "tarnwick/platform/system_probe.hpp"
#include "tarnwick/record/fwd.hpp"

namespace tarnwick::desktop {

class CommandTable;

// One sample, the payload of "system-metrics". MB are 2^20 bytes, truncated.
struct SystemMetrics {
    uint64_t cpu_cores_active = 0;  // logical processors above 5.0 percent
    uint64_t cpu_cores_total = 0;
    float cpu_usage_percent = 0;  // mean over the processors; NaN (sent as null) without any
    uint64_t memory_used_mb = 0;
    uint64_t memory_total_mb = 0;
    float memory_percent = 0;  // from the two MB figures; not finite (null) without memory
    uint64_t process_memory_mb = 0;
    uint64_t vm_used_mb = 0;
    uint64_t vm_total_mb = 0;
    std::optional<std::string> gpu_name;
    std::optional<float> gpu_usage_percent;  // both GPU figures present or both null
    std::optional<uint64_t> gpu_memory_mb;
    bool operator==(const SystemMetrics&) const = default;
};
void tarnwick_describe(rec::Fields<SystemMetrics>& f);

// The payload text: compact JSON, non-finite numbers as null.
std::string system_metrics_json(const SystemMetrics& metrics);

// What one sample reads from the machine.
struct MetricsReadings {
    std::vector<float> cpu_usage;  // percent per logical processor
    MemoryCounters memory;
    uint64_t process_memory_bytes = 0;
    std::optional<GpuUsage> gpu;
};

// The sample's figures from the readings.
SystemMetrics compute_system_metrics(const MetricsReadings& readings, const std::optional<std::string>& gpu_name);

// Where readings come from. Each start creates one and refreshes it on every tick.
class MetricsSource {
public:
    virtual ~MetricsSource() = default;
    virtual MetricsReadings read() = 0;
};
// /proc (processors, memory, swap, this process) and nvidia-smi when present.
std::unique_ptr<MetricsSource> make_system_metrics_source();

// What one monitor loop owns.
struct MonitorContext {
    std::optional<std::string> gpu_name;
    std::mutex system_mutex;
    std::unique_ptr<MetricsSource> system;
};

// Takes one sample under the context's lock.
SystemMetrics collect_system_metrics(MonitorContext& context);

class SystemMonitor {
public:
    struct Options {
        std::chrono::milliseconds period{500};
        std::function<std::unique_ptr<MetricsSource>()> make_source = make_system_metrics_source;
    };

    SystemMonitor();
    explicit SystemMonitor(Options options);
    SystemMonitor(const SystemMonitor&) = delete;
    SystemMonitor& operator=(const SystemMonitor&) = delete;
    // Stops the loop and waits for its thread.
    ~SystemMonitor();

    // Starts the loop: the first sample at once, then one per period, each sent through
    // `handle` as "system-metrics". False (and nothing changes) when a loop already runs.
    bool start(AppHandle handle, std::optional<std::string> gpu_name);
    // Clears the flag and wakes the loop; returns without waiting for its thread, but no
    // sample is sent after it returns. Harmless when nothing runs.
    void stop();
    // stop(), then waits for the loop's thread to end (shutdown, tests).
    void shutdown();

    // Whether monitoring is on (set by start, cleared by stop).
    bool active() const { return active_.load(); }

private:
    void monitor_loop(AppHandle handle, std::shared_ptr<MonitorContext> context);
    void join_finished_loop();

    Options options_;
    std::mutex lifecycle_mutex_;  // serialises start/shutdown; never taken by the loop
    std::mutex mutex_;            // with wake_: the loop's wait, the flag change, emission
    std::condition_variable wake_;
    std::atomic<bool> active_{false};
    std::thread loop_;
};

// Registers start_system_monitoring and stop_system_monitoring over `monitor`, and stops the
// loop when the main window closes (its page is gone). The table keeps the monitor: the loop
// ends, at the latest, when the back end that owns the table goes, so it never outlives the
// shell it sends through.
void register_monitor_commands(CommandTable& table,
                               std::shared_ptr<SystemMonitor> monitor = std::make_shared<SystemMonitor>());

}  // namespace tarnwick::desktop
