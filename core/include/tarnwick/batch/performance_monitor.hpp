#pragma once
// Measurement of one phase of a command-line batch run: its duration, the items it handled,
// this process's memory (start, peak over the samples, change by the end), the GPU memory
// and the processor and GPU load. Readings come from /proc and, when it is installed, from
// nvidia-smi (run with a time limit). A reading that cannot be taken is 0 or absent; the
// monitor never reports an error and prints nothing.
//
//   auto monitor = PerformanceMonitor::start("batch_image_conversion");
//   ... workers call monitor.sample() once per item, from any thread ...
//   PerformanceMetrics m = std::move(monitor).finish();

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick {

struct PerformanceMetrics {
    std::string phase;
    std::uint64_t duration_ms = 0;
    std::uint64_t memory_delta_mb = 0;  // finish minus start, never negative
    std::uint64_t peak_memory_mb = 0;   // the start reading and the samples
    std::optional<std::uint64_t> gpu_memory_delta_mb;  // both GPU readings present
    std::optional<std::uint64_t> peak_gpu_memory_mb;
    float cpu_load_percent = 0.0f;
    std::optional<float> gpu_utilization_percent;
    std::uint64_t items_processed = 0;
    std::optional<float> items_per_second;  // when some time passed
};

struct PerformanceSummary {
    std::vector<PerformanceMetrics> phases;
    std::uint64_t total_duration_ms = 0;
    std::uint64_t total_items = 0;
    float overall_items_per_second = 0.0f;
};

// Where the readings come from. The default reads /proc and nvidia-smi; tests give their own.
struct PerformanceProbe {
    std::function<std::uint64_t()> process_memory_mb;
    std::function<std::optional<std::uint64_t>()> gpu_memory_mb;
    std::function<std::optional<float>()> gpu_utilization_percent;
    // Opaque processor counters taken at start and at finish; the load is the busy share of
    // the time between them, in percent. Absent counters give a load of 0.
    std::function<std::optional<std::pair<std::uint64_t, std::uint64_t>>()> cpu_counters;

    static PerformanceProbe system();
};

class PerformanceMonitor {
public:
    static PerformanceMonitor start(std::string phase);
    static PerformanceMonitor start(std::string phase, PerformanceProbe probe);

    PerformanceMonitor(PerformanceMonitor&&) noexcept = default;
    PerformanceMonitor& operator=(PerformanceMonitor&&) noexcept = default;

    // Counts one item and updates the peaks. Safe from many threads at once.
    void sample() const;

    // The phase's figures. Call once, after every sampler has finished.
    PerformanceMetrics finish() &&;

    const std::string& phase() const { return phase_; }

    // The readings of the running system, as the default probe takes them.
    static std::uint64_t process_memory_mb();
    static std::optional<std::uint64_t> gpu_memory_mb();

private:
    struct Shared {
        mutable std::mutex peak_mutex;
        std::uint64_t peak_memory_mb = 0;
        mutable std::mutex gpu_mutex;
        std::optional<std::uint64_t> peak_gpu_memory_mb;
        mutable std::mutex count_mutex;
        std::uint64_t items_processed = 0;
    };

    PerformanceMonitor() = default;

    std::string phase_;
    PerformanceProbe probe_;
    std::chrono::steady_clock::time_point start_time_;
    std::uint64_t start_memory_mb_ = 0;
    std::optional<std::uint64_t> start_gpu_memory_mb_;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> start_cpu_;
    std::unique_ptr<Shared> shared_;
};

// Totals over the phases, which it keeps in order.
PerformanceSummary summarize_metrics(std::vector<PerformanceMetrics> metrics);

}  // namespace tarnwick
