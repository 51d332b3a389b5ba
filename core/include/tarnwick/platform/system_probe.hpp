#pragma once
// Readings of the machine's load from /proc: processor usage per logical processor (from
// the time counters of /proc/stat between two refreshes), physical memory, swap and the
// memory of this process. Used by the desktop system monitor and the command line's
// performance report in place of the Windows tools.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tarnwick {

// Time counters of one processor line of /proc/stat, in clock ticks.
struct CpuTimes {
    uint64_t busy = 0;   // everything but idle and iowait
    uint64_t total = 0;  // user + nice + system + idle + iowait + irq + softirq + steal
    bool operator==(const CpuTimes&) const = default;
};

struct CpuCounters {
    CpuTimes all;                                   // the "cpu" line
    std::vector<std::pair<int, CpuTimes>> per_cpu;  // "cpuN" lines: (N, times), in file order
};

// Reads /proc/stat text; lines it cannot read are skipped.
CpuCounters parse_proc_stat(std::string_view text);

// Percent of the time between two readings that the processor was busy (0 to 100);
// 0 when no time passed or the counters went backwards.
float cpu_usage_percent(const CpuTimes& before, const CpuTimes& after);

struct MemoryCounters {
    uint64_t total_bytes = 0;
    uint64_t available_bytes = 0;  // MemAvailable (MemFree when the kernel has no MemAvailable)
    uint64_t swap_total_bytes = 0;
    uint64_t swap_free_bytes = 0;
    uint64_t swap_used_bytes() const {
        return swap_total_bytes > swap_free_bytes ? swap_total_bytes - swap_free_bytes : 0;
    }
    bool operator==(const MemoryCounters&) const = default;
};

// Reads /proc/meminfo text; none without MemTotal.
std::optional<MemoryCounters> parse_memory_counters(std::string_view text);

// A probe that keeps the previous processor counters so each refresh yields the usage
// since the one before (the first usage after construction covers the time since then).
// Not thread-safe: one owner, or behind a lock.
class SystemProbe {
public:
    SystemProbe();  // takes the first readings

    void refresh_cpu();
    void refresh_memory();

    // Usage of each logical processor listed, in percent.
    const std::vector<float>& cpu_usage() const { return cpu_usage_; }
    const MemoryCounters& memory() const { return memory_; }
    // Resident memory of this process in bytes, read now; 0 when unreadable.
    static uint64_t process_memory_bytes();

    // For tests: feeds /proc/stat text instead of reading the file.
    void refresh_cpu_from(std::string_view proc_stat_text);

private:
    std::vector<std::pair<int, CpuTimes>> last_;
    std::vector<float> cpu_usage_;
    MemoryCounters memory_;
};

// Usage of all processors together over `window` (the calling thread sleeps that long),
// in percent; 0 when /proc/stat cannot be read.
float query_cpu_load_percent(std::chrono::milliseconds window = std::chrono::milliseconds(250));

// The processors this process may run on: its affinity mask (as taskset or a container's
// cpuset leave it), else the processors online; at least 1. Every default thread count (the
// batch pool, the image library's workers, the model sessions, the desktop's pools) starts
// from this one number, so that a process limited to three processors starts no more.
std::size_t usable_processor_count();

}  // namespace tarnwick
