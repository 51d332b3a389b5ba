#pragma once
// Measurement of AI operations: each model run is bracketed by a start and a done line in
// the session log showing the GPU memory in use and the GPU utilisation (read from
// nvidia-smi when it is present; every reading is None without it), plus the memory of
// this process.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

struct GpuUsage {
    uint64_t memory_used_mb = 0;
    float utilization = 0.0f;  // percent
    bool operator==(const GpuUsage&) const = default;
};

// Create immediately before an inference, finish right after it:
//   auto op = AiOpTracker::start("YOLOX-S Inference (640x640)");
//   ... run ...
//   std::move(op).finish();
class AiOpTracker {
public:
    // Reads the GPU usage and appends "AI-OP START: ..." to the session log.
    static AiOpTracker start(std::string name);
    // Reads the GPU usage again and appends "AI-OP DONE: ..." with the memory change.
    void finish() &&;

    const std::string& name() const { return name_; }
    std::optional<uint64_t> vram_before_mb() const { return vram_before_mb_; }

private:
    AiOpTracker(std::string name, std::optional<uint64_t> before)
        : name_(std::move(name)), vram_before_mb_(before) {}
    std::string name_;
    std::optional<uint64_t> vram_before_mb_;
};

// nvidia-smi --query-gpu=memory.used,utilization.gpu: first card only; none when the tool
// is missing, fails, times out or prints something else.
std::optional<GpuUsage> query_gpu_usage();
// nvidia-smi --query-gpu=memory.used, in MB.
std::optional<uint64_t> query_gpu_memory_used();
// Resident memory of this process in MB (VmRSS of /proc/self/status), 0 when unreadable.
uint64_t query_process_memory_mb();

// ---- Pieces, taking text so they can be checked without the tools ----

// "AI-OP START: {label} | VRAM: {Some(n)|None}MB, GPU Util: {Some(x.y)|None}%"
std::string ai_op_start_line(std::string_view label, const std::optional<GpuUsage>& usage);
// "AI-OP DONE: {label} | VRAM: {}MB (delta={Some(+n)|None}MB), GPU Util: {}%"
std::string ai_op_done_line(std::string_view label, std::optional<uint64_t> vram_before_mb,
                            const std::optional<GpuUsage>& usage);

// The first line of the memory/utilisation query's output: "1234, 5".
std::optional<GpuUsage> parse_gpu_usage(std::string_view output);
// The first line of the memory query's output: "1234".
std::optional<uint64_t> parse_gpu_memory_used(std::string_view output);
// /proc/<pid>/status text: VmRSS in MB (kB / 1024, rounded down), 0 when missing.
uint64_t parse_process_memory_mb(std::string_view status_text);

}  // namespace tarnwick
