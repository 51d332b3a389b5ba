/*
 * Measures one phase of a batch: how long it took, how many items it handled and what memory,
 * processor and GPU it used. start takes the opening readings through a set of replaceable probe
 * functions, sample is called once per item and raises the peaks, and finish takes the closing
 * readings and turns the differences into metrics. Counts and peaks live in a shared block guarded
 * by one mutex each, so samples may come from several threads. summarize_metrics then adds up the
 * finished phases.
 */
#include "tarnwick/batch/performance_monitor.hpp"

#include <fstream>
#include <sstream>

#include "tarnwick/ai/performance.hpp"
#include "tarnwick/platform/system_probe.hpp"

namespace tarnwick {

namespace {

// Returns busy and total time as counted since boot, so one reading means nothing alone and a load
// needs two. Where /proc/stat cannot be opened, or its total is zero, there is no reading.
std::optional<std::pair<std::uint64_t, std::uint64_t>> read_cpu_counters() {
    std::ifstream in("/proc/stat");
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    auto counters = parse_proc_stat(ss.str());
    if (counters.all.total == 0) return std::nullopt;
    return std::make_pair(counters.all.busy, counters.all.total);
}

// A missing reading on either side gives 0, so a reported load of 0 can also mean that it was not
// measured.
float cpu_load_between(const std::optional<std::pair<std::uint64_t, std::uint64_t>>& before,
                       const std::optional<std::pair<std::uint64_t, std::uint64_t>>& after) {
    if (!before || !after) return 0.0f;
    return cpu_usage_percent(CpuTimes{before->first, before->second},
                             CpuTimes{after->first, after->second});
}

}  // namespace

PerformanceProbe PerformanceProbe::system() {
    PerformanceProbe p;
    p.process_memory_mb = [] { return query_process_memory_mb(); };
    p.gpu_memory_mb = [] { return query_gpu_memory_used(); };
    p.gpu_utilization_percent = []() -> std::optional<float> {
        auto usage = query_gpu_usage();
        if (!usage) return std::nullopt;
        return usage->utilization;
    };
    p.cpu_counters = [] { return read_cpu_counters(); };
    return p;
}

std::uint64_t PerformanceMonitor::process_memory_mb() { return query_process_memory_mb(); }
std::optional<std::uint64_t> PerformanceMonitor::gpu_memory_mb() { return query_gpu_memory_used(); }

PerformanceMonitor PerformanceMonitor::start(std::string phase) {
    return start(std::move(phase), PerformanceProbe::system());
}

// Any probe function may be empty. Without a process memory probe the start value is 0; without
// the others the matching start readings stay unset.
PerformanceMonitor PerformanceMonitor::start(std::string phase, PerformanceProbe probe) {
    PerformanceMonitor m;
    m.probe_ = std::move(probe);
    m.start_memory_mb_ = m.probe_.process_memory_mb ? m.probe_.process_memory_mb() : 0;
    if (m.probe_.gpu_memory_mb) m.start_gpu_memory_mb_ = m.probe_.gpu_memory_mb();
    if (m.probe_.cpu_counters) m.start_cpu_ = m.probe_.cpu_counters();
    m.phase_ = std::move(phase);
    // Kept on the heap because mutexes cannot be moved, while the monitor itself is returned and
    // handed on by value.
    m.shared_ = std::make_unique<Shared>();
    // The peaks begin at the opening readings, so a phase without any sample still reports a peak.
    m.shared_->peak_memory_mb = m.start_memory_mb_;
    m.shared_->peak_gpu_memory_mb = m.start_gpu_memory_mb_;
    // Last, so that the readings above are not part of the phase's time.
    m.start_time_ = std::chrono::steady_clock::now();
    return m;
}

// Each call counts one item, whether or not a probe answers. Concurrent calls run the probe
// functions at the same time, so those must allow it.
void PerformanceMonitor::sample() const {
    {
        std::lock_guard lock(shared_->count_mutex);
        ++shared_->items_processed;
    }
    // Readings are taken with no lock held; each peak is updated under its own lock.
    if (probe_.process_memory_mb) {
        const std::uint64_t mem = probe_.process_memory_mb();
        std::lock_guard lock(shared_->peak_mutex);
        if (mem > shared_->peak_memory_mb) shared_->peak_memory_mb = mem;
    }
    if (probe_.gpu_memory_mb) {
        if (auto gpu = probe_.gpu_memory_mb()) {
            std::lock_guard lock(shared_->gpu_mutex);
            // The first GPU reading is taken as the peak if none was available at the start.
            if (!shared_->peak_gpu_memory_mb || *shared_->peak_gpu_memory_mb < *gpu)
                shared_->peak_gpu_memory_mb = gpu;
        }
    }
}

// Consumes the monitor: the shared block is released at the end, so no sample may be running or
// follow. The clock is read first to keep the closing readings out of the phase's time.
PerformanceMetrics PerformanceMonitor::finish() && {
    const auto elapsed = std::chrono::steady_clock::now() - start_time_;
    PerformanceMetrics m;
    {
        std::lock_guard lock(shared_->count_mutex);
        m.items_processed = shared_->items_processed;
    }
    {
        std::lock_guard lock(shared_->peak_mutex);
        m.peak_memory_mb = shared_->peak_memory_mb;
    }
    {
        std::lock_guard lock(shared_->gpu_mutex);
        m.peak_gpu_memory_mb = shared_->peak_gpu_memory_mb;
    }
    const std::uint64_t end_memory = probe_.process_memory_mb ? probe_.process_memory_mb() : 0;
    // The values are unsigned, so a drop is reported as 0 instead of wrapping round: 500 MB at the
    // start and 450 MB at the end give 0.
    m.memory_delta_mb = end_memory > start_memory_mb_ ? end_memory - start_memory_mb_ : 0;
    m.cpu_load_percent =
        cpu_load_between(start_cpu_, probe_.cpu_counters ? probe_.cpu_counters() : std::nullopt);
    if (probe_.gpu_utilization_percent) m.gpu_utilization_percent = probe_.gpu_utilization_percent();
    std::optional<std::uint64_t> end_gpu;
    if (probe_.gpu_memory_mb) end_gpu = probe_.gpu_memory_mb();
    // The GPU difference stays unset unless both ends were read, which keeps "unknown" apart from
    // "no growth".
    if (start_gpu_memory_mb_ && end_gpu)
        m.gpu_memory_delta_mb = *end_gpu > *start_gpu_memory_mb_ ? *end_gpu - *start_gpu_memory_mb_ : 0;

    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    m.duration_ms = static_cast<std::uint64_t>(ns / 1000000);
    // Whole seconds and the remainder are converted separately: 2500000000 ns gives 2 + 0.5 = 2.5
    // s, and 10 items then make 4 per second. A phase of zero length keeps the default rate.
    const float seconds = static_cast<float>(ns / 1000000000) + static_cast<float>(ns % 1000000000) / 1e9f;
    if (seconds > 0.0f) m.items_per_second = static_cast<float>(m.items_processed) / seconds;
    m.phase = std::move(phase_);
    shared_.reset();
    return m;
}

// The overall rate comes from the totals, not from averaging the phases: 10 items in 1000 ms and
// 10 in 4000 ms give 20 / 5 s = 4 per second, not 6.25. With no time measured the rate keeps its
// default.
PerformanceSummary summarize_metrics(std::vector<PerformanceMetrics> metrics) {
    PerformanceSummary s;
    for (const auto& m : metrics) {
        s.total_duration_ms += m.duration_ms;
        s.total_items += m.items_processed;
    }
    if (s.total_duration_ms > 0)
        s.overall_items_per_second =
            static_cast<float>(double(s.total_items) / (double(s.total_duration_ms) / 1000.0));
    s.phases = std::move(metrics);
    return s;
}

}  // namespace tarnwick
