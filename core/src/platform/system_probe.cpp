/*
 * Turns the text of Linux's /proc files into CPU percentages and byte counts. The CPU counters
 * there only accumulate, so a usage figure needs two snapshots: SystemProbe keeps the previous one
 * in last_ and replaces it on each refresh, while query_cpu_load_percent takes both itself and
 * sleeps in between. The parsers work on plain text and skip lines they can't read. A file that
 * can't be opened reads as empty text, which ends in zeros, an empty list or the old value rather
 * than an error.
 */
#include "tarnwick/platform/system_probe.hpp"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tarnwick/platform/process.hpp"

namespace tarnwick {

namespace {

std::string read_proc(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream ss;
    // Streamed to the end instead of sized first, because /proc files report a size of zero.
    ss << in.rdbuf();
    return ss.str();
}

// The whole view must be decimal digits that fit 64 bits: "12kB", "-1" and an overflowing number
// all give nullopt.
std::optional<uint64_t> parse_u64(std::string_view s) {
    uint64_t v = 0;
    if (s.empty()) return std::nullopt;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Splits at runs of blanks.
std::vector<std::string_view> fields(std::string_view line) {
    // The views point into the caller's text, which must outlive them.
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// f[0] is the label, so at least four numbers, up to idle, are required; later columns that are
// absent count as zero. For "cpu0 100 0 50 800 50" total is 1000, idle plus iowait 850 and busy
// 150.
std::optional<CpuTimes> parse_cpu_fields(const std::vector<std::string_view>& f) {
    // user nice system idle iowait irq softirq steal (guest time is already in user/nice)
    if (f.size() < 5) return std::nullopt;
    uint64_t v[8] = {};
    size_t n = std::min<size_t>(f.size() - 1, 8);
    for (size_t i = 0; i < n; ++i) {
        auto x = parse_u64(f[i + 1]);
        if (!x) return std::nullopt;
        v[i] = *x;
    }
    CpuTimes t;
    for (size_t i = 0; i < 8; ++i) t.total += v[i];
    uint64_t idle = v[3] + v[4];
    t.busy = t.total - idle;
    return t;
}

}  // namespace

CpuCounters parse_proc_stat(std::string_view text) {
    CpuCounters out;
    for (const auto& line : split_lines(text)) {
        auto f = fields(line);
        if (f.empty() || f[0].rfind("cpu", 0) != 0) continue;
        auto times = parse_cpu_fields(f);
        if (!times) continue;
        // "cpu" alone is the sum over the machine and "cpu3" is processor 3; a suffix that is not
        // a number is dropped.
        std::string_view id = f[0].substr(3);
        if (id.empty()) {
            out.all = *times;
        } else if (auto n = parse_u64(id)) {
            out.per_cpu.emplace_back(static_cast<int>(*n), *times);
        }
    }
    return out;
}

float cpu_usage_percent(const CpuTimes& before, const CpuTimes& after) {
    // Guards the unsigned subtractions below against wrapping and the division against zero. With
    // total going from 1000 to 1200 and busy from 150 to 200, the result is 50 / 200, or 25
    // percent.
    if (after.total <= before.total || after.busy < before.busy) return 0.0f;
    uint64_t total = after.total - before.total;
    uint64_t busy = after.busy - before.busy;
    // Busy is total minus idle, so if the idle count falls between snapshots, busy grows by more
    // than total.
    if (busy > total) busy = total;
    return static_cast<float>(static_cast<double>(busy) * 100.0 / static_cast<double>(total));
}

std::optional<MemoryCounters> parse_memory_counters(std::string_view text) {
    std::optional<uint64_t> total, available, free, swap_total, swap_free;
    for (const auto& line : split_lines(text)) {
        auto f = fields(line);
        if (f.size() < 2) continue;
        auto v = parse_u64(f[1]);
        if (!v) continue;
        uint64_t bytes = (f.size() >= 3 && f[2] == "kB") ? *v * 1024 : *v;
        if (f[0] == "MemTotal:") total = bytes;
        else if (f[0] == "MemAvailable:") available = bytes;
        else if (f[0] == "MemFree:") free = bytes;
        else if (f[0] == "SwapTotal:") swap_total = bytes;
        else if (f[0] == "SwapFree:") swap_free = bytes;
    }
    if (!total) return std::nullopt;
    MemoryCounters m;
    m.total_bytes = *total;
    // Without a MemAvailable line, free memory stands in for it; only MemTotal is required.
    m.available_bytes = available ? *available : free.value_or(0);
    m.swap_total_bytes = swap_total.value_or(0);
    m.swap_free_bytes = swap_free.value_or(0);
    return m;
}

SystemProbe::SystemProbe() {
    last_ = parse_proc_stat(read_proc("/proc/stat")).per_cpu;
    // Usage stays at zero until the first refresh has a baseline to compare with.
    cpu_usage_.assign(last_.size(), 0.0f);
    refresh_memory();
}

void SystemProbe::refresh_cpu() { refresh_cpu_from(read_proc("/proc/stat")); }

void SystemProbe::refresh_cpu_from(std::string_view proc_stat_text) {
    auto now = parse_proc_stat(proc_stat_text).per_cpu;
    std::vector<float> usage;
    usage.reserve(now.size());
    for (const auto& [id, times] : now) {
        float u = 0.0f;
        // Matched by id, not position, since processors can go on or offline between refreshes; a
        // newly seen one reports 0.
        for (const auto& [old_id, old_times] : last_)
            if (old_id == id) {
                u = cpu_usage_percent(old_times, times);
                break;
            }
        usage.push_back(u);
    }
    // Both lists are replaced together, so that the same index means the same processor in each.
    last_ = std::move(now);
    cpu_usage_ = std::move(usage);
}

void SystemProbe::refresh_memory() {
    if (auto m = parse_memory_counters(read_proc("/proc/meminfo"))) memory_ = *m;
}

uint64_t SystemProbe::process_memory_bytes() {
    std::string status = read_proc("/proc/self/status");
    for (const auto& line : split_lines(status)) {
        auto f = fields(line);
        if (f.size() >= 2 && f[0] == "VmRSS:") {
            auto v = parse_u64(f[1]);
            return v ? *v * 1024 : 0;
        }
    }
    return 0;
}

float query_cpu_load_percent(std::chrono::milliseconds window) {
    std::string first = read_proc("/proc/stat");
    if (first.empty()) return 0.0f;
    CpuTimes before = parse_proc_stat(first).all;
    std::this_thread::sleep_for(window);
    // If this second read fails, the totals are zero and the result is 0.
    CpuTimes after = parse_proc_stat(read_proc("/proc/stat")).all;
    return cpu_usage_percent(before, after);
}

std::size_t usable_processor_count() {
    // The mask is sized for the machine's processors; a larger one is tried when the kernel
    // has more than the default set holds.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 4) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) break;
        const size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const int rc = ::sched_getaffinity(0, size, set);
        const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        // Saved before CPU_FREE, which may change errno.
        const int err = rc == 0 ? 0 : errno;
        CPU_FREE(set);
        if (rc == 0 && count > 0) return static_cast<std::size_t>(count);
        // EINVAL means the mask was too small; another failure would not be cured by a larger one.
        if (err != EINVAL) break;
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::size_t>(online) : 1;
}

}  // namespace tarnwick
