/*
 * Measures GPU and process memory for AI work and writes the figures to the session log. The query
 * functions fetch raw text, from nvidia-smi or /proc/self/status, and hand it to separate parse
 * functions that do no I/O. AiOpTracker ties this together: start logs a first reading and keeps
 * its memory figure, and finish takes a second reading and logs the difference. A GPU query that
 * fails yields an empty optional, and the log line is still written.
 */
#include "tarnwick/ai/performance.hpp"

#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include "tarnwick/platform/process.hpp"
#include "tarnwick/logging/session_log.hpp"
#include "tarnwick/base/text.hpp"

namespace tarnwick {

namespace {

// Applies to each nvidia-smi run separately; a tracker makes one run in start and another in
// finish.
constexpr auto kToolTimeout = std::chrono::seconds(10);

// Unsigned decimal with an optional leading "+"; overflow or any other character fails.
std::optional<uint64_t> parse_u64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}


// Runs nvidia-smi with the query and returns its output when it exited with status 0.
std::optional<std::string> run_nvidia_smi(const char* query) {
    ProcessOptions opts;
    opts.timeout = kToolTimeout;
    // With noheader and nounits the first output line is already data, such as "1234, 56", which
    // the parsers below rely on.
    auto r = run_process("nvidia-smi", {query, "--format=csv,noheader,nounits"}, opts);
    if (!r || !r->success()) return std::nullopt;
    return utf8_lossy(r->stdout_bytes);
}

// Keeps the plus sign on growth: 512 becomes "+512" and -512 stays "-512".
std::string signed_text(int64_t v) { return fmt::format("{:+}", v); }

}  // namespace

// Reads the first line only, so with several GPUs the first one listed counts: "1234, 56" gives
// 1234 MB and 56 percent. Further columns are ignored; a missing or non-numeric one of the first
// two gives nullopt.
std::optional<GpuUsage> parse_gpu_usage(std::string_view output) {
    // Must stay a named local, because the pieces are views into it.
    std::string line = first_line(output);
    std::vector<std::string_view> pieces;
    std::string_view rest = line;
    while (true) {
        size_t comma = rest.find(',');
        pieces.push_back(trim(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (pieces.size() < 2) return std::nullopt;
    auto mem = parse_u64(pieces[0]);
    auto util = parse_f32(pieces[1]);
    if (!mem || !util) return std::nullopt;
    return GpuUsage{*mem, *util};
}

std::optional<uint64_t> parse_gpu_memory_used(std::string_view output) {
    return parse_u64(trim(first_line(output)));
}

// Turns "VmRSS:  204800 kB" into 200. The division rounds down, so 1023 kB gives 0, the same
// answer as for a missing or unreadable entry.
uint64_t parse_process_memory_mb(std::string_view status_text) {
    for (const auto& line : split_lines(status_text)) {
        std::string_view l = line;
        if (l.rfind("VmRSS:", 0) != 0) continue;
        std::string_view v = trim(l.substr(6));
        if (v.size() >= 2 && v.substr(v.size() - 2) == "kB") v = trim(v.substr(0, v.size() - 2));
        auto kb = parse_u64(v);
        return kb ? *kb / 1024 : 0;
    }
    return 0;
}

std::optional<GpuUsage> query_gpu_usage() {
    auto out = run_nvidia_smi("--query-gpu=memory.used,utilization.gpu");
    return out ? parse_gpu_usage(*out) : std::nullopt;
}

std::optional<uint64_t> query_gpu_memory_used() {
    auto out = run_nvidia_smi("--query-gpu=memory.used");
    return out ? parse_gpu_memory_used(*out) : std::nullopt;
}

// Where /proc/self/status cannot be opened, the answer is 0 instead of an error.
uint64_t query_process_memory_mb() {
    std::ifstream in("/proc/self/status");
    if (!in) return 0;
    std::ostringstream ss;
    ss << in.rdbuf();
    return parse_process_memory_mb(ss.str());
}

std::string ai_op_start_line(std::string_view label, const std::optional<GpuUsage>& usage) {
    std::optional<uint64_t> mem;
    std::optional<float> util;
    if (usage) mem = usage->memory_used_mb, util = usage->utilization;
    return fmt::format("AI-OP START: {} | VRAM: {}MB, GPU Util: {}%", label, debug_optional(mem),
                       debug_optional(util));
}

std::string ai_op_done_line(std::string_view label, std::optional<uint64_t> vram_before_mb,
                            const std::optional<GpuUsage>& usage) {
    std::optional<uint64_t> mem;
    std::optional<float> util;
    if (usage) mem = usage->memory_used_mb, util = usage->utilization;
    std::optional<int64_t> delta;
    // A difference needs both readings. Going from 3000 to 2000 wraps in unsigned arithmetic, and
    // the cast brings it back to -1000.
    if (mem && vram_before_mb)
        delta = static_cast<int64_t>(*mem - *vram_before_mb);  // modular: exact for any real change
    return fmt::format("AI-OP DONE: {} | VRAM: {}MB (delta={}MB), GPU Util: {}%", label, debug_optional(mem),
                       debug_optional(delta, signed_text), debug_optional(util));
}

AiOpTracker AiOpTracker::start(std::string name) {
    auto usage = query_gpu_usage();
    append_session_log(ai_op_start_line(name, usage));
    std::optional<uint64_t> before;
    if (usage) before = usage->memory_used_mb;
    // The name is moved only here, after the start line has used it.
    return AiOpTracker(std::move(name), before);
}

void AiOpTracker::finish() && {
    auto usage = query_gpu_usage();
    append_session_log(ai_op_done_line(name_, vram_before_mb_, usage));
}

}  // namespace tarnwick
